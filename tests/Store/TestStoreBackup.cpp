// Backups and restores on the embedded engine: a backup taken while counts are being stored
// restores to a consistent database (checked by the engine and by gfix); damaged and cut
// backups are refused; a restore never overwrites by default and replaces only a database no
// program holds; a database another program holds is not backed up; retention and the list
// of backups; the worker that runs them off the calling thread.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitStoreBackup.h"
#include "Store/UnitStoreBackupWorker.h"

namespace kvt {
namespace {

using test::CountTime;
using test::MakeCount;
using test::RunProgram;
using test::TChildProcess;
using test::TPostedCalls;

std::vector<std::string> FileNames(const std::filesystem::path& Folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ErrorText(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EStoreError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no EStoreError";
  return {};
}

// Every count whole: its details add up to its total.
void ExpectWholeCounts(const IMemDataSet& Counts) {
  for (TMemRecord* rec : Counts->All()) {
    const IMemDataSet count = DecodeCountDetails(rec->GetAnsiStringFieldN("DETAILS").view());
    int64_t sum = 0;
    for (TMemRecord* item : count->All())
      if (item->GetIntFieldN("ID") >= 0) sum += item->GetInt64FieldN("Denom") * item->GetIntFieldN("Count");
    EXPECT_EQ(sum, rec->GetIntFieldN("TOTAL")) << rec->GetIntFieldN("ID");
  }
}

void ExpectGfixFindsNothing(const std::filesystem::path& Database) {
  const test::TProgramResult check = RunProgram({"/usr/bin/gfix", "-v", "-full", "-user", "SYSDBA", Database});
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(check.Output, "");
}

class StoreBackup : public test::TEmbeddedDatabaseTest {
 protected:
  std::string Live() const { return DatabasePath("KVT.fdb").string(); }
  std::filesystem::path Folder() const { return FDirectory->Path() / "backups"; }
  std::unique_ptr<TMSDatabase4720> MakeStore(const std::string& Name) const {
    return std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{Name, {}, {}});
  }
  // A database with Counts counts, closed again.
  void Fill(int Counts) const {
    auto store = MakeStore(Live());
    for (int i = 0; i < Counts; ++i) StoreCount(*store, MakeCount(CountTime, 1 + i % 5), "4720");
  }
  TBackupResult Backup() const { return BackupDatabase({.Database = {Live(), {}, {}}, .Folder = Folder()}); }
};

TEST_F(StoreBackup, BackupTakenWhileCountsAreStoredRestoresConsistent) {
  // Opens the live database once before the writer thread starts, so the writer and the backup
  // both attach to a database that already exists.
  MakeStore(Live())->OpenDB();
  std::mutex mutex;
  std::vector<int32_t> committed;
  std::atomic<bool> stop{false};
  std::string writerError;
  // A second attachment in this process: a local file admits one program, and the backup
  // runs beside the program's own writes.
  std::thread writer([&] {
    try {
      auto store = MakeStore(Live());
      // Each loop stores one count and appends its id only after StoreCount has returned, so
      // `committed` holds only counts that are fully stored; `stop` is checked before each new
      // count.
      for (int i = 0; !stop; ++i) {
        const int32_t id = StoreCount(*store, MakeCount(Now(), 1 + i % 40), "4720");
        std::lock_guard lock(mutex);
        committed.push_back(id);
      }
    } catch (const std::exception& error) {
      writerError = error.what();
    }
  });
  auto committedCount = [&] {
    std::lock_guard lock(mutex);
    return committed.size();
  };
  while (committedCount() < 20 && writerError.empty()) std::this_thread::yield();
  std::vector<int32_t> before;
  {
    std::lock_guard lock(mutex);
    // This copy is the set the restore must contain in full. Counts stored after it may or may not
    // be in the backup.
    before = committed;
  }
  TBackupResult result;
  // If the backup throws, the writer is stopped and joined before the rethrow: destroying a
  // joinable std::thread calls std::terminate.
  try {
    result = Backup();
  } catch (...) {
    stop = true;
    writer.join();
    throw;
  }
  stop = true;
  writer.join();
  ASSERT_EQ(writerError, "");
  EXPECT_TRUE(result.Backup.Verified);
  // The count can exceed `before` because the writer keeps storing while the backup runs.
  EXPECT_GE(result.Backup.Counts, static_cast<int64_t>(before.size()));

  const std::string restored = DatabasePath("restored.fdb").string();
  // The restore goes to a new file, so no Replace is needed.
  const TRestoreResult back = RestoreBackup({.Backup = result.Backup.File, .Target = restored});
  EXPECT_EQ(back.Counts, result.Backup.Counts);
  {
    auto store = MakeStore(restored);
    const IMemDataSet counts = store->CountList();
    EXPECT_EQ(counts->GetRecordCount(), result.Backup.Counts);
    for (int32_t id : before) EXPECT_NE(counts->ByInteger(0, id), nullptr) << id;  // committed before it began
    // Every restored row must be one the writer stored. A row it never stored means the backup is
    // not consistent.
    for (TMemRecord* rec : counts->All())
      EXPECT_NE(std::find(committed.begin(), committed.end(), rec->GetIntFieldN("ID")), committed.end());
    ExpectWholeCounts(counts);
    EXPECT_EQ(store->CountHistory(before.front())->GetRecordCount(), 1);  // the trail came along
  }
  ExpectGfixFindsNothing(restored);
}

TEST_F(StoreBackup, DamagedOrCutBackupIsRefused) {
  Fill(5);
  // A good backup holding 5 counts; its bytes are the source of both bad copies.
  const std::filesystem::path good = Backup().Backup.File;
  const std::string bytes = [&] {
    std::ifstream in(good, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // Cut in half, without its verification record: the engine finds the end missing.
  const std::filesystem::path cut = FDirectory->Path() / "cut.fbk";
  // The first half of the file goes outside the backups folder and gets no .verified file beside
  // it.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_NE(ErrorText([&] { RestoreBackup({.Backup = cut, .Target = DatabasePath("a.fdb")}); })
                .find("cannot be restored"),
            std::string::npos);
  // One byte changed, with its record: the checksum tells.
  const std::filesystem::path damaged = Folder() / "KVT-2024-03-01-093000.fbk";
  std::string changed = bytes;
  // Flips one bit of the middle byte. The file takes a dated backup name inside the backups
  // folder.
  changed[changed.size() / 2] ^= 0x20;
  std::ofstream(damaged, std::ios::binary) << changed;
  // The good backup's .verified file is copied beside the damaged one, so the restore compares
  // checksums and reports damage rather than a cut.
  std::filesystem::copy_file(good.string() + ".verified", damaged.string() + ".verified");
  EXPECT_EQ(ErrorText([&] { RestoreBackup({.Backup = damaged, .Target = DatabasePath("b.fdb")}); }),
            "The backup \"" + damaged.string() + "\" is damaged: its content is not what was written (its checksum "
            "differs).");
  // Neither refused restore left a.fdb or b.fdb behind; only the live database, the backups folder
  // and the cut file remain.
  EXPECT_EQ(FileNames(FDirectory->Path()), (std::vector<std::string>{"KVT.fdb", "backups", "cut.fbk"}));

  // The untouched backup still restores with all 5 counts.
  EXPECT_EQ(RestoreBackup({.Backup = good, .Target = DatabasePath("c.fdb")}).Counts, 5);
}

TEST_F(StoreBackup, RestoreNeverOverwritesAndReplacesOnlyWhatNoProgramHolds) {
  Fill(1);
  const std::filesystem::path backup = Backup().Backup.File;
  // The backup holds one count and the live database two, so any replacement shows in the count.
  Fill(1);  // the live database has moved on: two counts

  // With nothing holding the database, the restore still refuses, because Replace is not set.
  EXPECT_EQ(ErrorText([&] { RestoreBackup({.Backup = backup, .Target = Live()}); }),
            "The database \"" + Live() + "\" exists already; a restore does not replace it unless asked to.");
  {
    // The helper process attaches to the live database and prints "attached". Reading that line
    // first makes sure the database is held when the restore is tried.
    TChildProcess holder({{KVT_STORE_TEST_HELPER, "hold", Live()}, {}, true, true, {}, true});
    ASSERT_EQ(holder.ReadLine(std::chrono::seconds(20)), "attached");
    EXPECT_EQ(ErrorText([&] { RestoreBackup({.Backup = backup, .Target = Live(), .Replace = true}); }),
              "The database \"" + Live() + "\" is in use by another program; it cannot be replaced now.");
    // Closing the helper's input lets it detach and exit with code 0.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(std::chrono::seconds(20)), 0);
  }
  // Both refusals left the live database with its two counts and left no other files.
  EXPECT_EQ(MakeStore(Live())->CountList()->GetRecordCount(), 2);
  EXPECT_EQ(FileNames(FDirectory->Path()), (std::vector<std::string>{"KVT.fdb", "backups"}));

  // With Replace set and no program holding the database, the replacement goes through.
  const TRestoreResult result = RestoreBackup({.Backup = backup, .Target = Live(), .Replace = true});
  EXPECT_TRUE(result.Replaced);
  auto store = MakeStore(Live());
  EXPECT_EQ(store->CountList()->GetRecordCount(), 1);
  const IMemDataSet trail = store->AuditList();
  // The restored database carries the backup's audit rows plus at least the new restore row. The
  // last row names the backup file in OLD_VALUE.
  ASSERT_GE(trail->GetRecordCount(), 2);
  EXPECT_EQ(trail->Last()->GetAnsiStringFieldN("EVENT").view(), aeRestoreDone);
  EXPECT_EQ(trail->Last()->GetAnsiStringFieldN("OLD_VALUE").view(), backup.filename().string());
}

TEST_F(StoreBackup, DatabaseAnotherProgramHoldsIsNotBackedUp) {
  Fill(1);
  TChildProcess holder({{KVT_STORE_TEST_HELPER, "hold", Live()}, {}, true, true, {}, true});
  ASSERT_EQ(holder.ReadLine(std::chrono::seconds(20)), "attached");
  // The helper holds the database for the whole test; the backup must fail.
  EXPECT_EQ(ErrorText([&] { Backup(); }),
            "The count database \"" + Live() + "\" is in use by another program, which takes its backups itself.");
  // The refusal leaves nothing in the backups folder.
  EXPECT_TRUE(FileNames(Folder()).empty());
}

TEST_F(StoreBackup, BackupIsListedVerifiedAndRetentionLetsOldOnesGo) {
  Fill(3);
  // Plants three KVT-named files, one file with another prefix, and one text file, none of them a
  // real backup, beside the backup about to be made.
  std::filesystem::create_directories(Folder());
  for (const char* name : {"KVT-2023-01-10-100000.fbk", "KVT-2024-02-01-100000.fbk", "KVT-2024-02-02-100000.fbk",
                           "Other-2020-01-01-100000.fbk", "notes.txt"})
    std::ofstream(Folder() / name) << "not a backup";
  std::vector<int> steps;
  // The fixed clock makes the new file's name predictable.
  const TBackupResult result = BackupDatabase({.Database = {Live(), {}, {}},
                                               .Folder = Folder(),
                                               .Clock = [] { return EncodeDateTime(2024, 3, 13, 12, 0, 0); },
                                               .Progress = [&](int Done, int Total) {
                                                 EXPECT_EQ(Total, BackupSteps);
                                                 steps.push_back(Done);
                                               }});
  // Progress is reported once per step, in order, from 0 up to Total.
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(result.Backup.File.filename(), "KVT-2024-03-13-120000.fbk");
  // Only KVT-named files are let go, and the two oldest go. The Other- file and notes.txt stay,
  // whatever their age.
  EXPECT_EQ(result.Deleted, (std::vector<std::filesystem::path>{Folder() / "KVT-2023-01-10-100000.fbk",
                                                                Folder() / "KVT-2024-02-01-100000.fbk"}));
  EXPECT_EQ(FileNames(Folder()),
            (std::vector<std::string>{"KVT-2024-02-02-100000.fbk", "KVT-2024-03-13-120000.fbk",
                                      "KVT-2024-03-13-120000.fbk.verified", "Other-2020-01-01-100000.fbk",
                                      "notes.txt"}));

  // The prefix limits the list to the two KVT .fbk files; the .verified file is not listed as a
  // backup. The planted file has no .verified file, so it reads as unverified.
  const std::vector<TBackupInfo> listed = ListBackups(Folder(), "KVT");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].Verified);
  EXPECT_EQ(listed[1].File, result.Backup.File);
  EXPECT_TRUE(listed[1].Verified);
  EXPECT_EQ(listed[1].Counts, 3);
  EXPECT_EQ(listed[1].Size, std::filesystem::file_size(result.Backup.File));
  EXPECT_EQ(listed[1].Checksum, result.Backup.Checksum);
  // Without a prefix the Other- file is listed too; notes.txt is not.
  EXPECT_EQ(ListBackups(Folder()).size(), 3u);  // every database's

  // A second backup in the same second gets the next number.
  const TBackupResult again = BackupDatabase(
      {.Database = {Live(), {}, {}}, .Folder = Folder(), .Clock = [] { return EncodeDateTime(2024, 3, 13, 12, 0, 0); }});
  // Same clock, same second: "-2" is added before the extension instead of overwriting.
  EXPECT_EQ(again.Backup.File.filename(), "KVT-2024-03-13-120000-2.fbk");
  // This run lets the first 12:00:00 backup go.
  EXPECT_EQ(again.Deleted, (std::vector<std::filesystem::path>{result.Backup.File}));

  // The database got a row for each backup.
  const IMemDataSet trail = MakeStore(Live())->AuditList();
  EXPECT_EQ(trail->Last()->GetAnsiStringFieldN("EVENT").view(), aeBackupMade);
  EXPECT_EQ(trail->Last()->GetAnsiStringFieldN("NEW_VALUE").view(), "KVT-2024-03-13-120000-2.fbk");
}

TEST_F(StoreBackup, CancelledBackupLeavesNothing) {
  Fill(1);
  // The flag is set before the call, so the backup is cancelled at once and must leave no partial
  // file and no .verified file.
  const std::atomic<bool> cancel{true};
  EXPECT_EQ(ErrorText([&] { BackupDatabase({.Database = {Live(), {}, {}}, .Folder = Folder(), .Cancel = &cancel}); }),
            "The backup was cancelled.");
  EXPECT_TRUE(FileNames(Folder()).empty());
}

TEST_F(StoreBackup, WorkerRunsOffTheCallingThreadAndPostsTheOutcome) {
  Fill(2);
  TPostedCalls calls;
  // The worker hands outcomes to calls.Post(). They run only when the test thread drains them in
  // RunUntil, which is why the callback sees the test's thread id.
  TStoreBackupWorker worker(calls.Post());
  std::optional<TBackupOutcome> backup;
  std::thread::id deliveredOn;
  ASSERT_TRUE(worker.StartBackup({.Database = {Live(), {}, {}}, .Folder = Folder()}, [&](const TBackupOutcome& done) {
    backup = done;
    deliveredOn = std::this_thread::get_id();
  }));
  EXPECT_TRUE(worker.Busy());
  // While a job runs, a second one is refused: StartRestore returns false and its callback never
  // runs.
  EXPECT_FALSE(worker.StartRestore({}, [](const TRestoreOutcome&) { ADD_FAILURE() << "a second job ran"; }));
  // Runs posted calls for up to 60 seconds, until the backup outcome has arrived.
  ASSERT_TRUE(calls.RunUntil([&] { return backup.has_value(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(worker.Busy());
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
  ASSERT_TRUE(backup->Result) << backup->Error;
  EXPECT_EQ(backup->Result->Backup.Counts, 2);

  std::optional<TRestoreOutcome> restore;
  // A restore onto the live database without Replace fails. The outcome carries the error text
  // instead of throwing, and it is not marked cancelled.
  ASSERT_TRUE(worker.StartRestore({.Backup = backup->Result->Backup.File, .Target = Live()},
                                  [&](const TRestoreOutcome& done) { restore = done; }));
  ASSERT_TRUE(calls.RunUntil([&] { return restore.has_value(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(restore->Result);
  EXPECT_NE(restore->Error.find("exists already"), std::string::npos) << restore->Error;
  EXPECT_FALSE(restore->Cancelled);
}

}  // namespace
}  // namespace kvt
