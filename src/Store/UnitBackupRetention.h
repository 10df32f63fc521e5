#pragma once

// Names of backup files and which of them to keep (pure: no files are touched here).
//
// A backup is named after its database and the local moment it was taken:
// "KVT-2024-03-01-093000.fbk" for "KVT.fdb" at 2024-03-01 09:30:00; a second backup within the
// same second gets "-2", "-3", ... before the extension.
//
// Retention keeps the newest backup of each of the last 7 calendar days, of each of the last
// 4 ISO weeks and of each of the last 12 calendar months (today, the current week and the
// current month counting as the first of each), and lets the rest go. A backup dated after
// "now" (the clock was set back) is kept: nothing says it is old.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDateTime.h"

namespace kvt {

inline constexpr std::string_view BackupExtension = ".fbk";

struct TBackupName {
  std::string Stem = {};  // the database's file name without its extension
  TDateTime Moment = 0;  // local time, whole seconds
  int Sequence = 1;    // 1 for the first backup of that second, then 2, 3, ...
};

std::string BackupFileName(const TBackupName& Name);
// The parts of a backup's file name; nullopt for any other file.
std::optional<TBackupName> ParseBackupFileName(std::string_view FileName);
// Orders backups by moment, then sequence: the newest last.
bool BackupOlder(const TBackupName& A, const TBackupName& B);

// Which backups to keep: element i answers for Backups[i]. The order of Backups does not
// matter; backups of another stem count as their own set.
std::vector<bool> RetainedBackups(std::span<const TBackupName> Backups, TDateTime Now);

}  // namespace kvt
