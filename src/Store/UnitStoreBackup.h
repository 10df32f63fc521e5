#pragma once

// Backups of the count database and restores from them.
//
// A backup is the engine's logical backup (the transportable format its backup service
// writes), streamed out of the engine into a file of the backup folder: for a local file
// from the engine inside this process, for a database on a server over the network, so it
// lands on this desk either way. It is written under a temporary name, synced, then
// verified: restored into a temporary database and validated page by page. Only then does it
// get its name ("KVT-2024-03-01-093000.fbk", see UnitBackupRetention.h), beside a
// verification record ("….fbk.verified": checksum, size, when it was verified, how many
// counts the copy held). Retention then lets go of older backups. A backup that cannot be
// written or verified leaves nothing behind and deletes nothing.
//
// A restore makes a new database file from a backup: the backup's checksum is checked
// against its record, it is restored under a temporary name beside the target, upgraded to
// this program's layout, given a "restore_done" audit row, validated, and renamed to the
// target. An existing target is replaced only when asked for, and only while no program has
// it open.
//
//   TBackupResult made = BackupDatabase({.Database = settings, .Folder = dataDir / "backups"});
//   TRestoreResult back = RestoreBackup({.Backup = made.Backup.File, .Target = dataDir / "KVT-restored.fdb"});
//
// Both run on any thread, each on its own attachments (never the store's), and may run while
// the program works on the database: in the application as a background job (the job's
// cancel flag as Cancel, its progress as Progress), or through TStoreBackupWorker. Failures
// raise EStoreError with a text for the user.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Store/UnitBackupRetention.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

// The verification record's extension, after the backup's own name.
inline constexpr std::string_view VerificationExtension = ".verified";

// A backup in the backup folder.
struct TBackupInfo {
  std::filesystem::path File = {};
  TBackupName Name = {};
  std::uint64_t Size = 0;
  bool Verified = false;          // a verification record goes with it
  TDateTime VerifiedAt = 0;       // local time; 0 when not verified
  std::int64_t Counts = -1;       // counts the verified copy held; -1 when not known
  std::uint32_t Checksum = 0;     // CRC-32 of the file, from the record
};

// The backup's stem for a database name: its file name without the extension ("KVT" for
// "/data/KVT.fdb" and for "server:/db/KVT.fdb").
std::string BackupStem(std::string_view DatabaseName);

// The backups of one database (all databases: an empty stem) in Folder, oldest first.
// Files that are no backups are not listed. A missing folder has none.
std::vector<TBackupInfo> ListBackups(const std::filesystem::path& Folder, std::string_view Stem = {});

// Deletes the backups (and their records) of Stem in Folder that retention lets go, as of
// Now; returns the files deleted.
std::vector<std::filesystem::path> ApplyRetention(const std::filesystem::path& Folder, std::string_view Stem,
                                                  TDateTime Now);

struct TBackupRequest {
  TMSDatabaseSettings Database = {};  // as the store connects
  std::filesystem::path Folder = {};  // created when missing
  TStoreAuditSettings Audit = {};     // names the desk in the "backup_made" row
  const std::atomic<bool>* Cancel = nullptr;  // set: the backup stops soon and leaves nothing
  std::function<TDateTime()> Clock = {};     // local time of the backup's name; empty: now
  // The steps done of BackupSteps (streaming, verifying, recording and retention), on the
  // backup's thread; a job hands them on as its progress.
  std::function<void(int Done, int Total)> Progress = {};
};
inline constexpr int BackupSteps = 3;

struct TBackupResult {
  TBackupInfo Backup;
  double BackupSeconds = 0;   // streaming the backup into its file
  double VerifySeconds = 0;   // restoring and validating it
  std::vector<std::filesystem::path> Deleted = {};  // by retention
  std::string AuditWarning = {};   // why the database has no "backup_made" row (an older layout, ...)
};

// Raises EStoreError: the database is in use by another program (a local file that program
// backs up itself), it cannot be read, the folder cannot be written, the backup does not
// verify, or it was cancelled.
TBackupResult BackupDatabase(const TBackupRequest& Request);

struct TRestoreRequest {
  std::filesystem::path Backup = {};
  std::filesystem::path Target = {};  // a local database file
  bool Replace = false;               // may an existing target be replaced (only while nobody uses it)
  TStoreAuditSettings Audit = {};
};

struct TRestoreResult {
  std::filesystem::path Database = {};
  bool Replaced = false;
  std::int64_t Counts = 0;
  double Seconds = 0;
};

// Raises EStoreError: the backup is missing, damaged (checksum, size, format) or fails
// validation, the target exists (without Replace) or is in use, or its folder is missing.
TRestoreResult RestoreBackup(const TRestoreRequest& Request);

// Restores Backup into a new database file and validates it page by page; returns the
// number of counts it holds. The target must not exist.
std::int64_t RestoreAndValidate(const std::filesystem::path& Backup, const std::string& Target);

}  // namespace kvt
