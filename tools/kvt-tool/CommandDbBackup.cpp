// kvt-tool db backup / backups / restore: backups of the count database.
//
//   kvt-tool db backup [--to DIR]            a verified backup into DIR (default: the
//                                           application's "backups" folder), then retention
//   kvt-tool db backups [--folder DIR]       the backups with size, date and verification
//   kvt-tool db restore BACKUP [--database PATH] [--replace]
//                                           into a new file (default: beside the application's
//                                           database, named after the backup); over an
//                                           existing one only with --replace, and only while no
//                                           program uses it
//
// A local database is held by one program at a time: while the application runs, it takes the
// backups itself, and `db backup` says so. A database on a server can be backed up at any
// time; the backup is streamed to this machine.
#include <iostream>

#include "CountText.h"
#include "DataSet/UnitFormat.h"
#include "DbCommon.h"
#include "Store/UnitStoreBackup.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

using json = nlohmann::ordered_json;

std::filesystem::path BackupFolder(const std::string& Given) {
  return Given.empty() ? ApplicationDataDirectory() / "backups" : std::filesystem::path(Given);
}

json BackupJson(const TBackupInfo& Backup) {
  return {{"file", Backup.File.string()},
          {"moment", IsoMoment(Backup.Name.Moment)},
          {"size", Backup.Size},
          {"verified", Backup.Verified},
          {"verified_at", Backup.Verified ? IsoMoment(Backup.VerifiedAt) : std::string()},
          {"counts", Backup.Counts >= 0 ? json(Backup.Counts) : json(nullptr)}};
}

std::string VerificationText(const TBackupInfo& Backup) {
  if (!Backup.Verified) return "not verified";
  return Format("verified %s, %lld counts", FormatDateTime("yyyy-mm-dd hh:nn:ss", Backup.VerifiedAt),
                static_cast<long long>(Backup.Counts));
}

int Backup(const TDbOptions& Options, const std::string& To) {
  const std::string database = DatabaseName(Options, false);
  if (!ParseDatabaseName(database).Remote && !std::filesystem::exists(database))
    throw TUserError("the count database \"" + database + "\" does not exist");
  TBackupResult result;
  try {
    result = BackupDatabase({.Database = {database, {}, {}}, .Folder = BackupFolder(To)});
  } catch (const EStoreError& error) {
    throw TUserError(error.what());
  }
  if (Options.Json) {
    json out = BackupJson(result.Backup);
    out["database"] = database;
    out["backup_seconds"] = result.BackupSeconds;
    out["verify_seconds"] = result.VerifySeconds;
    out["deleted"] = json::array();
    for (const auto& file : result.Deleted) out["deleted"].push_back(file.string());
    Print(out);
    return exitOk;
  }
  std::cout << "backup     " << result.Backup.File.string() << '\n'
            << "size       " << result.Backup.Size << " bytes\n"
            << "verified   " << FormatDateTime("yyyy-mm-dd hh:nn:ss", result.Backup.VerifiedAt) << ", "
            << result.Backup.Counts << " counts\n"
            << Format("took       %.1f s, verification %.1f s\n", result.BackupSeconds, result.VerifySeconds);
  for (const auto& file : result.Deleted) std::cout << "deleted    " << file.string() << '\n';
  if (!result.AuditWarning.empty()) std::cerr << "kvt-tool: no audit row: " << result.AuditWarning << '\n';
  return exitOk;
}

int Backups(const TDbOptions& Options, const std::string& Folder) {
  const std::vector<TBackupInfo> backups =
      ListBackups(BackupFolder(Folder), BackupStem(DatabaseName(Options, false)));
  if (Options.Json) {
    json rows = json::array();
    for (const TBackupInfo& backup : backups) rows.push_back(BackupJson(backup));
    Print(rows);
    return exitOk;
  }
  if (backups.empty()) {
    std::cout << "no backups in " << BackupFolder(Folder).string() << '\n';
    return exitOk;
  }
  for (const TBackupInfo& backup : backups)
    std::cout << Format("%-34s %s %12llu  %s\n", backup.File.filename().string(),
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", backup.Name.Moment),
                        static_cast<unsigned long long>(backup.Size), VerificationText(backup));
  return exitOk;
}

// Without --database a restore makes a new file beside the application's database, named after
// the backup: "KVT-2024-03-01-093000.fbk" becomes "KVT-2024-03-01-093000.fdb".
std::filesystem::path RestoreTarget(const TDbOptions& Options, const std::filesystem::path& Backup) {
  if (!Options.Database.empty()) {
    if (ParseDatabaseName(Options.Database).Remote)
      throw TUsageError("--database: a restore makes a local database file, not one on a server");
    return Options.Database;
  }
  return ApplicationDataDirectory() / Backup.filename().replace_extension(".fdb");
}

int Restore(const TDbOptions& Options, const std::string& Backup, bool Replace) {
  const std::filesystem::path target = RestoreTarget(Options, Backup);
  TRestoreResult result;
  try {
    result = RestoreBackup({.Backup = Backup, .Target = target, .Replace = Replace});
  } catch (const EStoreError& error) {
    const std::string text = error.what();
    throw TUserError(text.find("exists already") != std::string::npos ? text + " (--replace replaces it)" : text);
  }
  if (Options.Json) {
    Print({{"database", result.Database.string()},
           {"backup", Backup},
           {"replaced", result.Replaced},
           {"counts", result.Counts},
           {"seconds", result.Seconds}});
    return exitOk;
  }
  std::cout << "restored   " << Backup << '\n'
            << "into       " << result.Database.string() << (result.Replaced ? " (replaced)" : "") << '\n'
            << "counts     " << result.Counts << '\n';
  if (!result.Replaced)
    std::cout << "The program uses it once its \"Database\" setting names it.\n";
  return exitOk;
}

}  // namespace

void RegisterDbBackupCommands(CLI::App* db, const std::shared_ptr<TDbOptions>& options) {
  CLI::App* backup = AddSubcommand(db, "backup", "Back the database up (verified), then apply retention", options);
  auto to = std::make_shared<std::string>();
  backup->add_option("--to", *to, "Backup folder (default: backups in the application's data directory)");
  SetAction(backup, [=] { return Backup(*options, *to); });

  CLI::App* list = AddSubcommand(db, "backups", "List the database's backups with size, date and verification",
                                 options);
  auto folder = std::make_shared<std::string>();
  list->add_option("--folder", *folder, "Backup folder (default: backups in the application's data directory)");
  SetAction(list, [=] { return Backups(*options, *folder); });

  CLI::App* restore = AddSubcommand(db, "restore", "Restore a backup into a new database file", options);
  auto file = std::make_shared<std::string>();
  auto replace = std::make_shared<bool>(false);
  restore->add_option("BACKUP", *file, "The backup file")->required();
  restore->add_flag("--replace", *replace, "Replace an existing database (only while no program uses it)");
  SetAction(restore, [=] { return Restore(*options, *file, *replace); });
}

}  // namespace kvt::tool
