#pragma once
// The program's backups of its count database: one service that runs them off the GUI thread
// and tells whoever listens (the settings frame's backups section, the main window's notices)
// how they go. A backup or a restore runs as background work (UnitBackgroundWork) on
// attachments of its own, never the store's; one at a time.
//
//   TBackupService backups(BackupServiceOptionsOf(settings, store), window);
//   backups.Subscribe([](const TBackupEvent& Event) { ... });        // the GUI thread
//   backups.BackupIfDue();           // the window is up: a backup when the newest is a day old
//   backups.BackupNow(true);         // after a download from the scale
//
// When: the window is up and the newest backup of the database is older than a day (or there
// is none); after every download that took counts from the scale; when the user asks.
//
// Settings: "Backup" (the folder; empty: "backups" in the program's data directory), "Desk"
// (the name the audit trail gives this desk; empty: the host name).

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "App/UnitBackgroundWork.h"
#include "Store/UnitStoreBackup.h"

namespace kvt {

class TSettings;

// The folder backups go to.
std::filesystem::path BackupFolder(const TSettings& Settings);
// The desk's name as the settings give it (empty: none given).
QString DeskSetting(const TSettings& Settings);
void SetDeskSetting(TSettings& Settings, const QString& Desk);
// What the store writes into the audit trail about this desk.
TStoreAuditSettings AuditSettingsOf(const TSettings& Settings);

// A day after the newest backup (or with none at all) an automatic backup is due.
bool AutomaticBackupDue(const std::vector<TBackupInfo>& Backups, TDateTime Now);

// A new database file for a restore of Backup, in Folder: the backup's name with the
// database's extension, "-2", "-3", ... added while such a file exists. Never an existing file.
std::filesystem::path RestoreTargetFor(const std::filesystem::path& Backup, const std::filesystem::path& Folder);

struct TBackupServiceOptions {
  TMSDatabaseSettings Database = {};  // as the store connects (a second attachment is made from it)
  std::filesystem::path Folder = {};
  TStoreAuditSettings Audit = {};
  std::function<TDateTime()> Clock = {};  // local time; empty: now
};
// The options for the program's store with the settings' folder and desk.
TBackupServiceOptions BackupServiceOptionsOf(const TSettings& Settings, const TMSDatabaseSettings& Database);

struct TBackupEvent {
  enum TKind {
    beStarted,   // a backup or restore began
    beProgress,  // Done of Total steps
    beSkipped,   // an automatic backup was not due
    beBackedUp,  // Backup holds the result
    beRestored,  // Restore holds the result
    beFailed,    // Error says why
  } Kind = beStarted;
  bool Restoring = false;   // the event is about a restore
  bool Automatic = false;   // the backup was not asked for by the user
  int Done = 0, Total = 0;
  std::optional<TBackupResult> Backup = {};
  std::optional<TRestoreResult> Restore = {};
  QString Error = {};
};

class TBackupService : public QObject {
public:
  explicit TBackupService(TBackupServiceOptions Options, QObject* Parent = nullptr);

  const TBackupServiceOptions& Options() const noexcept { return FOptions; }
  // The stem of this database's backups.
  std::string Stem() const;
  // A backup or restore runs.
  bool Busy() const { return FJob.Running(); }
  bool Restoring() const { return Busy() && FRestoring; }

  // Each returns false (and starts nothing) while another job runs.
  bool BackupNow(bool Automatic = false);
  // Lists the backups on the worker and backs up only when one is due.
  bool BackupIfDue();
  // Restores into Target (a new local file; an existing one is refused).
  bool Restore(const std::filesystem::path& Backup, const std::filesystem::path& Target);

  // The listeners get every event on the GUI thread, in the order they subscribed.
  int Subscribe(std::function<void(const TBackupEvent&)> Listener);
  void Unsubscribe(int Id) noexcept;

  // The job running or run last.
  const TJob<TBackupEvent>& Job() const noexcept { return FJob; }

private:
  bool Start(bool Restoring, bool Automatic, std::function<TBackupEvent(TJobControl&)> Work);
  static TBackupEvent Backup(const TBackupServiceOptions& Options, TJobControl& Job, bool OnlyWhenDue);
  void Tell(const TBackupEvent& Event);

  TBackupServiceOptions FOptions;
  TJob<TBackupEvent> FJob;
  bool FRestoring = false;
  std::vector<std::pair<int, std::function<void(const TBackupEvent&)>>> FListeners;
  int FNextListener = 1;
};

}  // namespace kvt
