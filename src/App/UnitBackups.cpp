/*
 * Implements the backup helpers and the backup service. The settings give the backup folder, the
 * desk name and the audit data. The service runs one backup or restore at a time as a TJob and
 * passes its progress, result or failure to the subscribed listeners as TBackupEvent values. Start
 * refuses while a job runs, adds the Restoring and Automatic flags to each event, logs the
 * outcome, and tells beStarted before it returns. The work lambdas capture copies of the options,
 * so the worker never reads the service.
 */
#include "App/UnitBackups.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>

#include "App/UnitSettings.h"
#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

namespace {

const QString DeskSettingName = QStringLiteral("Desk");

}  // namespace

std::filesystem::path BackupFolder(const TSettings& Settings) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  // An empty or blank Backup setting means "backups"; an absolute setting is kept as it is by
  // absoluteFilePath, and a relative one such as "bk" becomes a folder under the data location.
  const QString folder = Settings.FBackup.trimmed().isEmpty() ? QStringLiteral("backups") : Settings.FBackup.trimmed();
  return QDir(data).absoluteFilePath(folder).toStdString();
}

QString DeskSetting(const TSettings& Settings) { return Settings.GetSettingS(DeskSettingName).trimmed(); }

void SetDeskSetting(TSettings& Settings, const QString& Desk) { Settings.SetSettingS(DeskSettingName, Desk.trimmed()); }

TStoreAuditSettings AuditSettingsOf(const TSettings& Settings) { return {DeskSetting(Settings).toStdString(), {}}; }

bool AutomaticBackupDue(const std::vector<TBackupInfo>& Backups, TDateTime Now) {
  std::optional<TDateTime> newest;
  for (const TBackupInfo& backup : Backups)
    if (backup.Verified) newest = std::max(newest.value_or(backup.Name.Moment), backup.Name.Moment);
  // The test is strict: with the newest verified backup at 10.0 and Now at 11.5 the gap is 1.5 and
  // a backup is due; a gap of exactly 1.0 is not.
  return !newest || Now - *newest > 1.0;
}

std::filesystem::path RestoreTargetFor(const std::filesystem::path& Backup, const std::filesystem::path& Folder) {
  const std::string stem = Backup.stem().string();
  std::error_code error;
  for (int n = 1;; ++n) {
    // With stem "night", the candidates are "night.fdb", then "night-2.fdb", "night-3.fdb" and so
    // on.
    std::filesystem::path target = Folder / (stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".fdb");
    // The symlink test also rejects a link whose target is missing, which exists alone would let
    // through.
    if (!std::filesystem::exists(target, error) && !std::filesystem::is_symlink(target, error)) return target;
  }
}

TBackupServiceOptions BackupServiceOptionsOf(const TSettings& Settings, const TMSDatabaseSettings& Database) {
  return {Database, BackupFolder(Settings), AuditSettingsOf(Settings), {}};
}

TBackupService::TBackupService(TBackupServiceOptions Options, QObject* Parent)
    : QObject(Parent), FOptions(std::move(Options)) {}

std::string TBackupService::Stem() const { return BackupStem(FOptions.Database.DatabaseName); }

// The work gets its own copy of the options: the service may go while a job still stops.
TBackupEvent TBackupService::Backup(const TBackupServiceOptions& Options, TJobControl& Job, bool OnlyWhenDue) {
  if (OnlyWhenDue) {
    // Listing and comparing run on the worker, so an automatic check never blocks the GUI thread.
    const TDateTime now = Options.Clock ? Options.Clock() : Now();
    if (!AutomaticBackupDue(ListBackups(Options.Folder, BackupStem(Options.Database.DatabaseName)), now))
      return {.Kind = TBackupEvent::beSkipped};
  }
  TBackupRequest request{Options.Database, Options.Folder, Options.Audit, &Job.CancelFlag(), Options.Clock, {}};
  // Job is captured by reference; BackupDatabase runs and returns inside this call, while the job
  // lives.
  request.Progress = [&Job](int Done, int Total) { Job.Progress(Done, Total); };
  TBackupEvent done{.Kind = TBackupEvent::beBackedUp};
  done.Backup = BackupDatabase(request);
  return done;
}

bool TBackupService::BackupNow(bool Automatic) {
  return Start(false, Automatic, [options = FOptions](TJobControl& Job) { return Backup(options, Job, false); });
}

bool TBackupService::BackupIfDue() {
  return Start(false, true, [options = FOptions](TJobControl& Job) { return Backup(options, Job, true); });
}

bool TBackupService::Restore(const std::filesystem::path& Backup, const std::filesystem::path& Target) {
  return Start(true, false, [Backup, Target, audit = FOptions.Audit](TJobControl&) {
    TBackupEvent done{.Kind = TBackupEvent::beRestored};
    // The restore's work gets no progress callback and does not read the cancel flag.
    done.Restore = RestoreBackup({Backup, Target, false, audit});
    return done;
  });
}

bool TBackupService::Start(bool Restoring, bool Automatic, std::function<TBackupEvent(TJobControl&)> Work) {
  // One job at a time; every public starter returns this false.
  if (Busy()) return false;
  // Restoring() pairs this with Busy, so a stale value after the job ends does no harm.
  FRestoring = Restoring;
  FJob = RunInBackground(this, std::move(Work));
  FJob.OnProgress([this, Restoring, Automatic](int Done, int Total) {
    Tell({.Kind = TBackupEvent::beProgress, .Restoring = Restoring, .Automatic = Automatic, .Done = Done, .Total = Total});
  });
  FJob.OnDone([this, Restoring, Automatic](TBackupEvent Event) {
    // The work's event does not know these flags; they are added on the GUI thread before
    // listeners see it.
    Event.Restoring = Restoring;
    Event.Automatic = Automatic;
    if (Event.Backup)
      TLogging::Normal("Backup %s made (%.1f s, verified in %.1f s)", Event.Backup->Backup.File.string(),
                       Event.Backup->BackupSeconds, Event.Backup->VerifySeconds);
    if (Event.Restore) TLogging::Normal("Backup restored into %s", Event.Restore->Database.string());
    Tell(Event);
  });
  FJob.OnFailed([this, Restoring, Automatic](const QString& Why) {
    TLogging::Error("The %s failed: %s", std::string(Restoring ? "restore" : "backup"), Why.toStdString());
    Tell({.Kind = TBackupEvent::beFailed, .Restoring = Restoring, .Automatic = Automatic, .Error = Why});
  });
  // Told synchronously, so listeners see beStarted before any progress, which can only arrive
  // through the event loop.
  Tell({.Kind = TBackupEvent::beStarted, .Restoring = Restoring, .Automatic = Automatic});
  return true;
}

int TBackupService::Subscribe(std::function<void(const TBackupEvent&)> Listener) {
  FListeners.emplace_back(FNextListener, std::move(Listener));
  // Ids start at 1 and only grow, so an id is never reused and a subscription id of 0 matches
  // none.
  return FNextListener++;
}

void TBackupService::Unsubscribe(int Id) noexcept {
  std::erase_if(FListeners, [Id](const auto& Entry) { return Entry.first == Id; });
}

void TBackupService::Tell(const TBackupEvent& Event) {
  // A listener may unsubscribe (its frame goes) while it is told.
  const auto listeners = FListeners;
  for (const auto& [id, listener] : listeners)
    if (std::any_of(FListeners.begin(), FListeners.end(), [id](const auto& Entry) { return Entry.first == id; }))
      listener(Event);
}

}  // namespace kvt
