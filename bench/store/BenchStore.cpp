// The count store on the embedded Firebird engine side by side with SQLite holding the same
// schema and doing the same work:
//   - storing counts one per commit (Firebird with forced writes; SQLite with
//     synchronous=FULL, once with its rollback journal and once with its write-ahead log),
//     each count serialised and Base64-encoded as it is stored;
//   - loading 100,000 counts into a dataset (CountList; SQLite rows into a dataset of the same
//     shape);
//   - a serial-number search ("*1234*") over 1,000,000 serials (CountIDs; the same statement in
//     SQLite), its IDs into a dataset.
// The databases live in a fresh directory below $KVT_BENCH_DIR (default: the temporary
// directory), which should be on the disk the application uses. KVT_BENCH_SMOKE=1: 1000 counts
// and 10,000 serials.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Store/UnitSanitizerDefaults.h"  // this program loads the database engine
#include "store/BenchSqlite.h"
#include "store/BenchStoreSupport.h"

using namespace kvt;
using namespace kvt::bench;

namespace {

constexpr const char* SearchText = "1234";

// ---- SQLite ------------------------------------------------------------------------------------

// The work of StoreCount: the columns from the count, a new identifier, the row, one commit.
int32_t SqliteStoreCount(TSqlite& db, sqlite3_stmt* nextId, sqlite3_stmt* insert, const IMemDataSet& count) {
  const int32_t when = EncodeWhen(count->GetTimestamp());
  const std::string details = EncodeCountDetails(count);
  const int32_t total = count->ByInteger(0, CountRowTotal)->GetIntField(cfCount);
  const std::string currency = count->ByInteger(0, CountRowCurrency)->GetUtf8FieldC(cfName);
  const std::string reference = std::to_string(count->ByInteger(0, CountRowReference)->GetIntField(cfCount));
  db.Exec("BEGIN");
  db.Check(sqlite3_step(nextId));
  const int32_t id = sqlite3_column_int(nextId, 0);
  sqlite3_reset(nextId);
  sqlite3_bind_int(insert, 1, id);
  sqlite3_bind_int(insert, 2, when);
  sqlite3_bind_int(insert, 3, total);
  sqlite3_bind_text(insert, 4, currency.data(), static_cast<int>(currency.size()), SQLITE_STATIC);
  sqlite3_bind_int(insert, 5, count->ByInteger(0, CountRowBank)->GetIntField(cfCount));
  sqlite3_bind_text(insert, 6, reference.data(), static_cast<int>(reference.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 7, details.data(), static_cast<int>(details.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 8, "4720", 4, SQLITE_STATIC);
  db.Check(sqlite3_step(insert));
  sqlite3_reset(insert);
  db.Exec("COMMIT");
  return id;
}

constexpr const char* SqliteNextId = "UPDATE NEWIDS SET V = V + 1 RETURNING V";
constexpr const char* SqliteInsertCount =
    "insert into COUNTS (\"ID\", \"STATUS\", \"WHEN\", \"TOTAL\", \"CURRENCY\", \"BANK\", \"REFERENCE\", "
    "\"DETAILS\", \"SOURCE\") values ( ?, 1, ?, ?, ?, ?, ?, ?, ? )";

// ---- Firebird (the count store) ---------------------------------------------------------------

struct TReadData {
  std::unique_ptr<TMSDatabase4720> Store;
  std::unique_ptr<TSqlite> Sqlite;
};

TReadData& ReadData() {
  static TReadData data = [] {
    const std::string details = EncodeCountDetails(BenchCount());
    FillFirebird("read.fdb", details);
    TReadData d;
    d.Store = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{Directory().File("read.fdb"), {}, {}});
    d.Store->OpenDB();
    d.Sqlite = std::make_unique<TSqlite>(Directory().File("read.sqlite"), "DELETE");
    FillSqlite(*d.Sqlite, details);
    return d;
  }();
  return data;
}

// ---- benchmarks ---------------------------------------------------------------------------------

void BM_StoreCount_Firebird(benchmark::State& state) {
  const auto store = NewStore("store.fdb");
  const IMemDataSet count = BenchCount();
  for (auto _ : state) benchmark::DoNotOptimize(StoreCount(*store, count, "4720"));
  state.SetItemsProcessed(state.iterations());
}

void StoreCountSqlite(benchmark::State& state, const char* journal) {
  TSqlite db(Directory().File("store.sqlite"), journal);
  TStatement nextId(db.Prepare(SqliteNextId)), insert(db.Prepare(SqliteInsertCount));
  const IMemDataSet count = BenchCount();
  for (auto _ : state) benchmark::DoNotOptimize(SqliteStoreCount(db, nextId.get(), insert.get(), count));
  state.SetItemsProcessed(state.iterations());
}
void BM_StoreCount_SQLite_Journal(benchmark::State& state) { StoreCountSqlite(state, "DELETE"); }
void BM_StoreCount_SQLite_WAL(benchmark::State& state) { StoreCountSqlite(state, "WAL"); }

void BM_CountList_Firebird(benchmark::State& state) {
  TMSDatabase4720& store = *ReadData().Store;
  for (auto _ : state) {
    IMemDataSet counts = store.CountList();
    if (counts->GetRecordCount() != CountRows()) state.SkipWithError("wrong number of counts");
  }
  state.SetItemsProcessed(state.iterations() * CountRows());
}

void BM_CountList_SQLite(benchmark::State& state) {
  TSqlite& db = *ReadData().Sqlite;
  TStatement select(db.Prepare("SELECT * FROM COUNTS"));
  for (auto _ : state) {
    IMemDataSet counts = SqliteToDataSet(select.get(), db);
    if (counts->GetRecordCount() != CountRows()) state.SkipWithError("wrong number of counts");
  }
  state.SetItemsProcessed(state.iterations() * CountRows());
}

void BM_SerialSearch_Firebird(benchmark::State& state) {
  TMSDatabase4720& store = *ReadData().Store;
  int found = 0;
  for (auto _ : state) found = store.CountIDs(SearchText)->GetRecordCount();
  state.counters["counts_found"] = found;
  state.SetItemsProcessed(state.iterations() * SerialRows());
}

void BM_SerialSearch_SQLite(benchmark::State& state) {
  TSqlite& db = *ReadData().Sqlite;
  TStatement select(
      db.Prepare("select distinct COUNTID as ID from SERIALS where upper(SERIAL) LIKE Upper(?) ESCAPE '@'"));
  const std::string pattern = MakeSearchPattern(SearchText);
  int found = 0;
  for (auto _ : state) {
    sqlite3_bind_text(select.get(), 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    IMemDataSet ids = SqliteToDataSet(select.get(), db);
    found = ids->GetRecordCount();
  }
  state.counters["counts_found"] = found;
  state.SetItemsProcessed(state.iterations() * SerialRows());
}

// Where CountList's time goes: the same rows read from the engine and dropped, without a
// dataset. The difference to CountList is the dataset's share.
void BM_CountRows_Firebird(benchmark::State& state) {
  TDBConnectParams params;
  params.DatabaseName = ReadData().Store->DatabaseName();
  TDBDatabase db(params);
  db.Attach();
  TDBTransaction transaction(db);
  TDBStatement select(transaction, "SELECT * FROM COUNTS");
  for (auto _ : state) {
    int rows = 0;
    select.Execute();
    while (select.Fetch()) benchmark::DoNotOptimize(select.TextView(10).size() + static_cast<std::size_t>(++rows));
    transaction.Commit();
    if (rows != CountRows()) state.SkipWithError("wrong number of counts");
  }
  state.SetItemsProcessed(state.iterations() * CountRows());
}

void BM_CountRows_SQLite(benchmark::State& state) {
  TSqlite& db = *ReadData().Sqlite;
  TStatement select(db.Prepare("SELECT * FROM COUNTS"));
  for (auto _ : state) {
    int rows = 0;
    while (sqlite3_step(select.get()) == SQLITE_ROW)
      benchmark::DoNotOptimize(static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 10)) +
                               static_cast<std::size_t>(++rows));
    sqlite3_reset(select.get());
    if (rows != CountRows()) state.SkipWithError("wrong number of counts");
  }
  state.SetItemsProcessed(state.iterations() * CountRows());
}

}  // namespace

BENCHMARK(BM_StoreCount_Firebird)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreCount_SQLite_Journal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreCount_SQLite_WAL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountList_Firebird)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountList_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRows_Firebird)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRows_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialSearch_Firebird)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialSearch_SQLite)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
