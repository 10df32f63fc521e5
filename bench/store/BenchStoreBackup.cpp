// Backups of a database of 100,000 counts (and 1,000,000 serial numbers) beside the engine's
// own command-line tools on the same file, one run each:
//   - the logical backup streamed out of the engine into the backup folder (BackupDatabase's
//     backup step, checksum and sync included) beside gbak writing its file;
//   - its verification (a restore into a new file and a full validation) beside gbak -c and
//     gfix -v -full;
//   - the physical backup (every page, level 0) through the service manager beside nbackup.
// The backup files' sizes are counters. And the audit trail's cost on storing one count:
// StoreCount as the store does it (the identifier, the row and its audit row in one
// transaction) beside the same write without the audit row, and beside the write as the store
// did it before the audit trail (the identifier in a transaction of its own); the pages the
// engine wrote per count are a counter.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataSet/UnitCountDataSet.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitStoreBackup.h"
#include "store/BenchStoreSupport.h"

extern char** environ;

using namespace kvt;
using namespace kvt::bench;

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point Start) { return std::chrono::duration<double>(TClock::now() - Start).count(); }

// The database the backups read, made once and closed: the engine's tools run as programs of
// their own and find it free.
const std::string& BackupSource() {
  static const std::string file = [] {
    FillFirebird("backup.fdb", EncodeCountDetails(BenchCount()));
    return Directory().File("backup.fdb");
  }();
  return file;
}

// Runs one of the engine's tools to its end; its time in seconds.
double RunTool(std::vector<std::string> Arguments) {
  std::vector<char*> argv;
  for (std::string& argument : Arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const auto start = TClock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + Arguments[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(Arguments[0] + " failed");
  return Seconds(start);
}

void Remove(const std::string& File) {
  std::error_code ec;
  std::filesystem::remove(File, ec);
}

double FileSize(const std::string& File) { return static_cast<double>(std::filesystem::file_size(File)); }

void BM_Backup_Logical(benchmark::State& state) {
  const std::string database = BackupSource();
  const std::filesystem::path folder = Directory().Path() / "backups";
  for (auto _ : state) {
    const TBackupResult result = BackupDatabase({.Database = {database, {}, {}}, .Folder = folder});
    state.SetIterationTime(result.BackupSeconds);
    state.counters["size_mb"] = static_cast<double>(result.Backup.Size) / 1e6;
    state.counters["verify_s"] = result.VerifySeconds;
    state.counters["counts"] = static_cast<double>(result.Backup.Counts);
  }
}

void BM_Backup_Gbak(benchmark::State& state) {
  const std::string database = BackupSource();
  const std::string file = Directory().File("gbak.fbk");
  for (auto _ : state) {
    Remove(file);
    state.SetIterationTime(RunTool({"/usr/bin/gbak", "-b", "-user", "SYSDBA", database, file}));
    state.counters["size_mb"] = FileSize(file) / 1e6;
  }
}

// The verification of the logical backup as its own step: the restore into a new file and the
// full validation.
void BM_Verify_Logical(benchmark::State& state) {
  const std::string file = Directory().File("gbak.fbk");
  const std::string target = Directory().File("verify.fdb");
  if (!std::filesystem::exists(file)) RunTool({"/usr/bin/gbak", "-b", "-user", "SYSDBA", BackupSource(), file});
  for (auto _ : state) {
    Remove(target);
    const auto start = TClock::now();
    benchmark::DoNotOptimize(RestoreAndValidate(file, target));
    state.SetIterationTime(Seconds(start));
  }
}

void BM_Verify_GbakAndGfix(benchmark::State& state) {
  const std::string file = Directory().File("gbak.fbk");
  const std::string target = Directory().File("verify-tools.fdb");
  if (!std::filesystem::exists(file)) RunTool({"/usr/bin/gbak", "-b", "-user", "SYSDBA", BackupSource(), file});
  for (auto _ : state) {
    Remove(target);
    state.SetIterationTime(RunTool({"/usr/bin/gbak", "-c", "-user", "SYSDBA", file, target}) +
                           RunTool({"/usr/bin/gfix", "-v", "-full", "-user", "SYSDBA", target}));
  }
}

void BM_Backup_Physical(benchmark::State& state) {
  const std::string database = BackupSource();
  const std::string file = Directory().File("physical.nbk");
  for (auto _ : state) {
    Remove(file);
    const auto start = TClock::now();
    {
      TDBConnectParams params;
      params.DatabaseName = database;
      TDBServices(params).PhysicalBackup(database, file);
    }
    state.SetIterationTime(Seconds(start));
    state.counters["size_mb"] = FileSize(file) / 1e6;
  }
}

void BM_Backup_Nbackup(benchmark::State& state) {
  const std::string database = BackupSource();
  const std::string file = Directory().File("nbackup.nbk");
  for (auto _ : state) {
    Remove(file);
    state.SetIterationTime(RunTool({"/usr/bin/nbackup", "-U", "SYSDBA", "-B", "0", database, file}));
    state.counters["size_mb"] = FileSize(file) / 1e6;
  }
}

// ---- the audit trail's cost ----------------------------------------------------------------

// The pages the engine has written to a database so far (all attachments): with forced
// writes, each is a write the disk must finish before the commit returns. A counter that the
// load of the machine does not blur.
int64_t PageWrites(const char* File) {
  TDBConnectParams params;
  params.DatabaseName = Directory().File(File);
  TDBDatabase db(params);
  db.Attach();
  TDBTransaction transaction(db);
  return ExecuteSQL(transaction, "select MON$PAGE_WRITES from MON$IO_STATS where MON$STAT_GROUP = 0")
      ->First()
      ->GetInt64Field(0);
}

void BM_StoreCount_WithAuditRow(benchmark::State& state) {
  const auto store = NewStore("audited.fdb");
  const IMemDataSet count = BenchCount();
  const int64_t before = PageWrites("audited.fdb");
  for (auto _ : state) benchmark::DoNotOptimize(StoreCount(*store, count, "4720"));
  state.counters["page_writes"] = static_cast<double>(PageWrites("audited.fdb") - before) / state.iterations();
  state.SetItemsProcessed(state.iterations());
}

// The same count written without its audit row, with the store's statements: the row's
// columns from the count, an identifier, the insert, the commit. TwoTransactions: the
// identifier in a transaction of its own (as the store did before it kept an audit trail);
// else in the insert's (as it does now).
void StoreCountWithoutAuditRow(benchmark::State& state, const char* File, bool TwoTransactions) {
  const auto store = NewStore(File);
  const IMemDataSet count = BenchCount();
  TDBConnectParams params;
  params.DatabaseName = Directory().File(File);
  TDBDatabase db(params);
  db.Attach();
  TDBTransaction transaction(db);
  const IMemDataSet rows = store->CountListEmpty();
  TMemRecord* rec = rows->AddRecord();
  const std::vector<int> fields = {0, 1, 2, 3, 4, 5, 6, 10, 11};  // ID ... REFERENCE, DETAILS, SOURCE
  const std::string insert =
      "insert into COUNTS (\"ID\", \"STATUS\", \"WHEN\", \"TOTAL\", \"CURRENCY\", \"BANK\", \"REFERENCE\", "
      "\"DETAILS\", \"SOURCE\") values ( ?, ?, ?, ?, ?, ?, ?, ?, ? )";
  const int64_t before = PageWrites(File);
  for (auto _ : state) {
    rec->SetIntFieldN("WHEN", EncodeWhen(count->GetTimestamp()));
    rec->SetIntFieldN("TOTAL", count->ByInteger(0, CountRowTotal)->GetIntField(cfCount));
    rec->SetUtf8FieldNC("CURRENCY", count->ByInteger(0, CountRowCurrency)->GetUtf8FieldC(cfName));
    rec->SetIntFieldN("BANK", count->ByInteger(0, CountRowBank)->GetIntField(cfCount));
    rec->SetUtf8FieldNC("REFERENCE", std::to_string(count->ByInteger(0, CountRowReference)->GetIntField(cfCount)));
    rec->SetUtf8FieldNC("DETAILS", EncodeCountDetails(count));
    rec->SetUtf8FieldNC("SOURCE", "4720");
    rec->SetIntFieldN("STATUS", 1);
    TDBStatement next(transaction, "select gen_id( NEWIDS, 1 ) as ID from RDB$DATABASE");
    next.Execute();
    next.Fetch();
    rec->SetIntFieldN("ID", next.AsInt32(0));
    next.Close();
    if (TwoTransactions) transaction.Commit();
    ExecuteRecordSQL(transaction, insert, *rec, NoLengthLimit, fields);
  }
  state.counters["page_writes"] = static_cast<double>(PageWrites(File) - before) / state.iterations();
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreCount_WithoutAuditRow(benchmark::State& state) { StoreCountWithoutAuditRow(state, "plain1.fdb", false); }
void BM_StoreCount_BeforeTheAuditTrail(benchmark::State& state) {
  StoreCountWithoutAuditRow(state, "plain2.fdb", true);
}

}  // namespace

BENCHMARK(BM_Backup_Logical)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Gbak)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify_Logical)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify_GbakAndGfix)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Physical)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Nbackup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreCount_WithAuditRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreCount_WithoutAuditRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreCount_BeforeTheAuditTrail)->Unit(benchmark::kMillisecond);
