// Backups: streamed out of the engine, verified by a restore and a full validation, recorded,
// named, thinned out by retention; restores into new files or, when asked, over an unused one.

#include "Store/UnitStoreBackup.h"

#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "DataSet/UnitFormat.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

namespace {

// Keys of the verification record, one "key value" pair per line. ReadRecord picks out crc32,
// verified and counts, skips any line without a blank, and passes over keys it does not know.
constexpr std::string_view RecordChecksum = "crc32";
constexpr std::string_view RecordSize = "size";
constexpr std::string_view RecordVerified = "verified";
constexpr std::string_view RecordCounts = "counts";
constexpr std::string_view RecordDatabase = "database";
// WriteRecord formats the moment with this pattern, and ParseRecordMoment reads it back with a
// fixed "%4d-%2d-%2d %2d:%2d:%2d" scan, so the two must change together.
constexpr const char* RecordMomentFormat = "yyyy-mm-dd hh:nn:ss";  // local time
// Buffer size FileChecksum reads the backup with: 65536 bytes per call.
constexpr std::size_t ReadChunk = 64 * 1024;
// Temporary files of a backup that did not finish (a crash, a power cut) are removed by a
// later backup of the same database once they are this old: younger ones may belong to a
// backup that runs right now in another program.
constexpr auto StaleAfter = std::chrono::hours(24);

// Being an EStoreError, it is not caught by BackupDatabase's handlers for EDatabaseError and
// EStreamError, so it reaches the caller and leaves the atomic stream uncommitted.
class EBackupCancelled : public EStoreError {
 public:
  EBackupCancelled() : EStoreError("The backup was cancelled.") {}
};

// Connection parameters with nothing but the database name, for the local files this unit
// restores, validates and counts.
TDBConnectParams LocalDatabase(const std::string& Name) {
  TDBConnectParams params;
  params.DatabaseName = Name;
  return params;
}

// Text up to the first newline; with none, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

// Elapsed seconds on the steady clock, so a change of the wall clock during a backup does not skew
// the timings.
double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Rounds a TDateTime (days) to the nearest second: 12:00:00.6 is 43200.6 s, plus 0.5 gives
// 43201.1, floored to 43201, so 12:00:01. The backup's name moment is thereby a whole second, like
// the file name that shows it.
TDateTime WholeSeconds(TDateTime Value) { return std::floor(Value * 86400.0 + 0.5) / 86400.0; }

// A name no file has, beside Target, for the engine to create a database under.
std::string TemporaryDatabaseName(const std::filesystem::path& Target, std::string_view Purpose) {
  // Eight characters of 36 each, drawn from a generator seeded once per call. The loop retries
  // until no file has the name; an error from exists counts as free.
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device entropy;
  std::minstd_rand random(entropy());
  for (;;) {
    // The name is "<Target>.<Purpose>-xxxxxxxx.tmp". RemoveStaleLeftovers recognises leftovers by
    // this shape: the stem prefix, the backup extension inside, and ".tmp" at the end.
    std::string name = Target.string() + "." + std::string(Purpose) + "-";
    for (int i = 0; i < 8; ++i) name += digits[random() % 36];
    name += ".tmp";
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return name;
  }
}

// Removes a file when the scope is left (a temporary database that did not become the
// target).
class TRemoveOnExit {
 public:
  explicit TRemoveOnExit(std::string Path) : FPath(std::move(Path)) {}
  // Errors while removing are ignored, since this runs during unwinding too; after Keep the path
  // is empty and nothing is removed.
  ~TRemoveOnExit() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove(FPath, ec);
  }
  // Not copyable, so only one object ever removes a given path.
  TRemoveOnExit(const TRemoveOnExit&) = delete;
  TRemoveOnExit& operator=(const TRemoveOnExit&) = delete;
  void Keep() { FPath.clear(); }

 private:
  std::string FPath;
};

// ---- the verification record --------------------------------------------------------------

std::filesystem::path RecordPath(const std::filesystem::path& Backup) {
  // The extension is appended, not substituted: "KVT-….fbk" gets "KVT-….fbk.verified".
  return Backup.string() + std::string(VerificationExtension);
}

void WriteRecord(const std::filesystem::path& Backup, const TBackupInfo& Info, const std::string& Database) {
  std::ostringstream text;
  // The checksum is written as eight lower-case hex digits, which ReadRecord parses back with base
  // 16.
  text << RecordChecksum << ' ' << Format("%08x", Info.Checksum) << '\n'
       << RecordSize << ' ' << Info.Size << '\n'
       << RecordVerified << ' ' << FormatDateTime(RecordMomentFormat, Info.VerifiedAt) << '\n'
       << RecordCounts << ' ' << Info.Counts << '\n'
       << RecordDatabase << ' ' << Database << '\n';
  const std::string bytes = text.str();
  TAtomicFileStream file(RecordPath(Backup).string());
  file.WriteBuffer(bytes.data(), bytes.size());
  // The record reaches its name only on Commit, so a reader never sees half a record.
  file.Commit();
}

// Fails unless all six numbers scan and form a valid date and time. Value is assigned only on
// success, so a bad line leaves the caller's VerifiedAt untouched.
bool ParseRecordMoment(const std::string& Text, TDateTime& Value) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  TDateTime date = 0, time = 0;
  if (std::sscanf(Text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6 ||
      !TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time))
    return false;
  Value = date + time;
  return true;
}

// Fills Info's verification from its record; a missing or unreadable record leaves it
// unverified.
void ReadRecord(TBackupInfo& Info) {
  std::ifstream in(RecordPath(Info.File));
  // No record: Verified keeps its default false and the other fields stay as they were.
  if (!in) return;
  bool checksum = false, verified = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, blank);
    const std::string value = line.substr(blank + 1);
    // stoul and stoll throw on a value that is no number. Returning then leaves the backup
    // unverified, though fields parsed on earlier lines stay set.
    try {
      if (key == RecordChecksum) {
        Info.Checksum = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
        checksum = true;
      } else if (key == RecordVerified) {
        verified = ParseRecordMoment(value, Info.VerifiedAt);
      } else if (key == RecordCounts) {
        Info.Counts = std::stoll(value);
      }
    } catch (const std::exception&) {
      return;
    }
  }
  // Verified needs both the checksum and a readable moment; a missing counts line only leaves
  // Counts at its default.
  Info.Verified = checksum && verified;
}

// CRC-32 and size of a file, read once.
std::pair<std::uint32_t, std::uint64_t> FileChecksum(const std::filesystem::path& File) {
  TFileStream in(File.string(), TFileMode::OpenRead);
  std::vector<unsigned char> buffer(ReadChunk);
  // crc32 called with a null buffer gives zlib's starting value, so the chunks accumulate exactly
  // like the streamed checksum in BackupDatabase.
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  // Reads until Read returns 0, adding each chunk's length to the size.
  for (std::size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0; size += n)
    crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
  return {static_cast<std::uint32_t>(crc), size};
}

// ---- engine work ----------------------------------------------------------------------------

std::int64_t CountRows(const std::string& Database) {
  TDBDatabase db(LocalDatabase(Database));
  db.Attach();
  // Read-only, and waits at most 10 seconds for a lock.
  TDBTransaction transaction(db, {.ReadOnly = true, .LockTimeoutSeconds = 10});
  // A database without a COUNTS table counts as holding 0 counts instead of failing.
  if (!TableExists(transaction, "COUNTS")) return 0;
  return ExecuteSQL(transaction, "select count(*) as N from COUNTS")->First()->GetIntField(0);
}

void RestoreFile(const std::filesystem::path& Backup, const std::string& Target) {
  TFileStream in(Backup.string(), TFileMode::OpenRead);
  TDBServices services(LocalDatabase(Target));
  // The engine pulls the backup in chunks through this callback, each filled straight from the
  // file.
  services.Restore([&](std::span<unsigned char> buffer) { return in.Read(buffer.data(), buffer.size()); }, Target);
}

void ValidateFile(const std::string& Database) {
  TDBServices services(LocalDatabase(Database));
  services.Validate(Database);
}

// The row that says a backup was made, in the database itself when it has the audit trail
// already (a database no program of this version has opened yet is left as it is).
void WriteBackupAuditRow(const TDBConnectParams& Params, const TStoreAuditSettings& Audit, const std::string& File) {
  // Attaches with the store's own parameters and commits its own transaction. Any exception here
  // is caught by BackupDatabase and becomes AuditWarning, so the backup stands without its row.
  TDBDatabase db(Params);
  db.Attach();
  TDBTransaction transaction(db);
  if (!TableExists(transaction, "AUDIT"))
    throw EStoreError("the database has no audit trail yet; the program adds it when it opens the database");
  TAuditContext who = TAuditContext::ForThisProcess(Audit.Desk);
  who.Clock = Audit.Clock;
  // No count, user or field: only NEW_VALUE, holding the backup's file name.
  const TAuditRow row{aeBackupMade, std::nullopt, std::nullopt, {}, std::nullopt, File};
  InsertAuditRows(transaction, who, {&row, 1});
  transaction.Commit();
}

void RemoveStaleLeftovers(const std::filesystem::path& Folder, std::string_view Stem) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(Folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names of this stem ending in ".tmp". The part up to and including the backup extension
    // must parse as a backup name of the same stem, so leftovers of another database whose stem
    // begins the same way are left alone.
    if (!name.starts_with(std::string(Stem) + "-") || !name.ends_with(".tmp")) continue;
    const auto base = ParseBackupFileName(name.substr(0, name.find(BackupExtension) + BackupExtension.size()));
    if (!base || base->Stem != Stem) continue;
    std::error_code timeError;
    // A file whose age cannot be read is kept; removal errors are ignored.
    if (now - entry.last_write_time(timeError) > StaleAfter && !timeError) std::filesystem::remove(entry.path(), ec);
  }
}

[[noreturn]] void BackupFailed(const std::string& Database, const EDatabaseError& Error) {
  // The in-use case gets its own text; any other engine error is reported by its first line.
  if (Error.Kind() == TDBErrorKind::dekInUse)
    throw EStoreError(Format("The count database \"%s\" is in use by another program, which takes its backups "
                             "itself.",
                             Database));
  throw EStoreError(Format("The backup of the count database \"%s\" failed: %s", Database, FirstLine(Error.what())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string BackupStem(std::string_view DatabaseName) {
  // E.g. "server:/db/KVT.fdb" gives path "/db/KVT.fdb" and stem "KVT". A name with no file stem
  // falls back to "KVT".
  const TDBName name = ParseDatabaseName(DatabaseName);
  std::string stem = std::filesystem::path(name.Path).stem().string();
  return stem.empty() ? std::string("KVT") : stem;
}

std::vector<TBackupInfo> ListBackups(const std::filesystem::path& Folder, std::string_view Stem) {
  std::vector<TBackupInfo> backups;
  std::error_code ec;
  // With an error code, a missing or unreadable folder gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(Folder, ec)) {
    std::error_code fileError;
    if (!entry.is_regular_file(fileError)) continue;
    auto name = ParseBackupFileName(entry.path().filename().string());
    if (!name || (!Stem.empty() && name->Stem != Stem)) continue;
    TBackupInfo info;
    info.File = entry.path();
    info.Name = std::move(*name);
    // Size on disk. The record's own size line is not read back, so this is the only size
    // ListBackups gives.
    info.Size = entry.file_size(fileError);
    ReadRecord(info);
    backups.push_back(std::move(info));
  }
  // Sorted by name through BackupOlder, not by the files' dates.
  std::sort(backups.begin(), backups.end(),
            [](const TBackupInfo& a, const TBackupInfo& b) { return BackupOlder(a.Name, b.Name); });
  return backups;
}

std::vector<std::filesystem::path> ApplyRetention(const std::filesystem::path& Folder, std::string_view Stem,
                                                  TDateTime Now) {
  const std::vector<TBackupInfo> backups = ListBackups(Folder, Stem);
  std::vector<TBackupName> names;
  for (const TBackupInfo& backup : backups) names.push_back(backup.Name);
  // keep[i] belongs to backups[i]: names were filled in the same order.
  const std::vector<bool> keep = RetainedBackups(names, Now);
  std::vector<std::filesystem::path> deleted;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    if (keep[i]) continue;
    std::error_code ec;
    // A backup that cannot be removed is neither reported nor stripped of its record.
    if (!std::filesystem::remove(backups[i].File, ec)) continue;
    std::filesystem::remove(RecordPath(backups[i].File), ec);
    deleted.push_back(backups[i].File);
  }
  return deleted;
}

std::int64_t RestoreAndValidate(const std::filesystem::path& Backup, const std::string& Target) {
  // Order matters: validation needs the restored file, and counting attaches to it afterwards.
  RestoreFile(Backup, Target);
  ValidateFile(Target);
  return CountRows(Target);
}

TBackupResult BackupDatabase(const TBackupRequest& Request) {
  const TDBConnectParams params = StoreConnectParams(Request.Database);
  const std::string stem = BackupStem(params.DatabaseName);
  std::error_code ec;
  std::filesystem::create_directories(Request.Folder, ec);
  if (!std::filesystem::is_directory(Request.Folder))
    throw EStoreError(Format("The backup folder \"%s\" cannot be made: %s", Request.Folder.string(), ec.message()));
  RemoveStaleLeftovers(Request.Folder, stem);

  TBackupResult result;
  TBackupInfo& info = result.Backup;
  // Two backups in one second: the first takes sequence 1, the loop moves the second to 2.
  info.Name = {stem, WholeSeconds(Request.Clock ? Request.Clock() : Now()), 1};
  while (std::filesystem::exists(Request.Folder / BackupFileName(info.Name), ec)) ++info.Name.Sequence;
  info.File = Request.Folder / BackupFileName(info.Name);
  // Polled on every streamed chunk and once more before verifying; the verification itself is not
  // interrupted.
  auto cancelled = [&] { return Request.Cancel != nullptr && Request.Cancel->load(); };
  auto progress = [&](int Done) {
    if (Request.Progress) Request.Progress(Done, BackupSteps);
  };

  // Into a temporary file beside the backup's name; it goes when anything below fails.
  std::optional<TAtomicFileStream> out;
  try {
    // TAtomicFileStream writes under a temporary name; the backup gets its real name only at
    // Commit below.
    out.emplace(info.File.string());
  } catch (const EStreamError& error) {
    throw EStoreError(Format("The backup cannot be written to \"%s\": %s", Request.Folder.string(), error.what()));
  }
  const auto started = std::chrono::steady_clock::now();
  progress(0);
  uLong crc = crc32(0, nullptr, 0);
  try {
    TDBServices services(params);
    // Each chunk is written, folded into the CRC-32 and added to the size, so the record describes
    // exactly the streamed bytes.
    services.Backup(params.DatabaseName, [&](std::span<const unsigned char> bytes) {
      if (cancelled()) throw EBackupCancelled();
      out->WriteBuffer(bytes.data(), bytes.size());
      crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
      info.Size += bytes.size();
    });
    // Synced before verifying, so the bytes the restore reads are on disk.
    out->Sync();
  } catch (const EDatabaseError& error) {
    BackupFailed(params.DatabaseName, error);
  } catch (const EStreamError& error) {
    throw EStoreError(Format("The backup cannot be written to \"%s\": %s", Request.Folder.string(), error.what()));
  }
  info.Checksum = static_cast<std::uint32_t>(crc);
  result.BackupSeconds = SecondsSince(started);

  // Verified: restored into a database of its own and validated page by page.
  if (cancelled()) throw EBackupCancelled();
  progress(1);
  const auto verifying = std::chrono::steady_clock::now();
  // Placed beside the backup's own name, where RemoveStaleLeftovers of a later backup finds it if
  // this process dies.
  const std::string check = TemporaryDatabaseName(info.File, "verify");
  {
    // The verification database is removed when the block ends, whether it verified or not.
    TRemoveOnExit remove(check);
    try {
      // Restores from the stream's temporary file, since the backup has no name yet.
      info.Counts = RestoreAndValidate(out->FileName(), check);
    } catch (const EDatabaseError& error) {
      throw EStoreError(Format("The backup of the count database \"%s\" does not verify: %s", params.DatabaseName,
                               FirstLine(error.what())));
    }
  }
  result.VerifySeconds = SecondsSince(verifying);
  info.Verified = true;
  // VerifiedAt is the real local time, not Request.Clock.
  info.VerifiedAt = Now();
  progress(2);

  try {
    // The record is written before the backup is named. If naming fails the record goes again, so
    // a record never stands beside a missing backup.
    WriteRecord(info.File, info, params.DatabaseName);
    out->Commit(true);
  } catch (const EStreamError& error) {
    std::filesystem::remove(RecordPath(info.File), ec);
    throw EStoreError(Format("The backup cannot be written to \"%s\": %s", Request.Folder.string(), error.what()));
  }

  try {
    // The row goes into the live database only after the backup carries its name.
    WriteBackupAuditRow(params, Request.Audit, info.File.filename().string());
  } catch (const std::exception& error) {
    result.AuditWarning = error.what();
  }
  // Retention runs with the new backup among the files and measures age from its name moment.
  result.Deleted = ApplyRetention(Request.Folder, stem, info.Name.Moment);
  progress(BackupSteps);
  return result;
}

TRestoreResult RestoreBackup(const TRestoreRequest& Request) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(Request.Backup, ec))
    throw EStoreError(Format("The backup \"%s\" does not exist.", Request.Backup.string()));
  TBackupInfo info;
  info.File = Request.Backup;
  ReadRecord(info);
  // A backup with no readable record skips the checksum test; one with a record is read in full
  // first.
  if (info.Verified) {
    const auto [crc, size] = FileChecksum(Request.Backup);
    if (crc != info.Checksum)
      throw EStoreError(Format("The backup \"%s\" is damaged: its content is not what was written (%s).",
                               Request.Backup.string(),
                               size != info.Size && info.Size != 0 ? "its size changed" : "its checksum differs"));
  }

  // Absolute and normalised, so the parent folder and the temporary name beside it are well
  // defined.
  const std::filesystem::path target = std::filesystem::absolute(Request.Target, ec).lexically_normal();
  if (!std::filesystem::is_directory(target.parent_path(), ec))
    throw EStoreError(Format("The folder \"%s\" does not exist.", target.parent_path().string()));
  const bool exists = std::filesystem::exists(target, ec);
  if (exists && !Request.Replace)
    throw EStoreError(Format("The database \"%s\" exists already; a restore does not replace it unless asked to.",
                             target.string()));

  TRestoreResult result;
  result.Database = target;
  // Beside the target, in the same folder, so the final rename stays within one directory.
  const std::string restored = TemporaryDatabaseName(target, "restore");
  TRemoveOnExit remove(restored);
  try {
    RestoreFile(Request.Backup, restored);
    {
      // This program's layout, and the row that says where the database came from.
      TMSDatabase4720 store({restored, {}, {}}, Request.Audit);
      store.OpenDB();
      store.AuditEvent({aeRestoreDone, std::nullopt, std::nullopt, {}, Request.Backup.filename().string(),
                        std::nullopt});
    }
    ValidateFile(restored);
    result.Counts = CountRows(restored);
  } catch (const EDatabaseError& error) {
    throw EStoreError(Format("The backup \"%s\" cannot be restored: %s", Request.Backup.string(),
                             FirstLine(error.what())));
  } catch (const EStoreOpenError& error) {
    throw EStoreError(Format("The backup \"%s\" cannot be restored: %s", Request.Backup.string(), error.what()));
  }

  // Replacing: the old file stays open here until the new one has its name, so no program
  // opens it in between; a program that has it open now keeps it.
  std::optional<TDBDatabase> old;
  // The attachment is held until the function returns, through the rename.
  if (exists) {
    old.emplace(LocalDatabase(target.string()));
    try {
      old->Attach();
    } catch (const EDatabaseError& error) {
      // In use by another program: refuse. Any other attach error means the engine cannot open the
      // file, so it is replaced anyway.
      if (error.Kind() == TDBErrorKind::dekInUse)
        throw EStoreError(Format("The database \"%s\" is in use by another program; it cannot be replaced now.",
                                 target.string()));
      // Not a database the engine can open (damaged, truncated): replacing it is the point.
      old.reset();
    }
  }
  try {
    // exists tells the rename that an existing target is to be replaced.
    RenameFileDurably(restored, target.string(), exists);
  } catch (const EStreamError& error) {
    throw EStoreError(Format("The restored database cannot be named \"%s\": %s", target.string(), error.what()));
  }
  // Only after a successful rename; had it failed, leaving scope would remove the restored
  // temporary file.
  remove.Keep();
  result.Replaced = exists;
  result.Seconds = SecondsSince(started);
  return result;
}

}  // namespace kvt
