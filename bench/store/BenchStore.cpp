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
#include "store/BenchStoreSupport.h"

using namespace kvt;
using namespace kvt::bench;

namespace {

constexpr const char* SearchText = "1234";

// ---- SQLite ------------------------------------------------------------------------------------

constexpr const char* SqliteSchema =
    "CREATE TABLE NEWIDS (V INTEGER NOT NULL);"
    "INSERT INTO NEWIDS VALUES (0);"
    "CREATE TABLE COUNTS (ID INTEGER NOT NULL, STATUS INTEGER NOT NULL, \"WHEN\" INTEGER NOT NULL, "
    "TOTAL INTEGER NOT NULL, CURRENCY VARCHAR(10) NOT NULL, BANK INTEGER, REFERENCE VARCHAR(10), "
    "COMMENT VARCHAR(255), DRAWERID INTEGER, USERID INTEGER, DETAILS VARCHAR(4096) NOT NULL, SOURCE VARCHAR(20), "
    "CONSTRAINT PK_COUNTS PRIMARY KEY (ID));"
    "CREATE TABLE SERIALS (ID INTEGER NOT NULL, COUNTID INTEGER NOT NULL, CURRENCY VARCHAR(10) NOT NULL, "
    "DENOMVALUE INTEGER NOT NULL, SERIAL VARCHAR(255));";

class TSqlite {
 public:
  TSqlite(const std::string& file, const char* journal) {
    std::filesystem::remove(file);
    Check(sqlite3_open(file.c_str(), &FDb));
    Exec(std::string("PRAGMA journal_mode=") + journal + "; PRAGMA synchronous=FULL;");
    Exec(SqliteSchema);
  }
  ~TSqlite() { sqlite3_close(FDb); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("SQLite: " + text);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(FDb, sql, -1, &statement, nullptr));
    return statement;
  }
  void Check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(FDb));
  }

 private:
  sqlite3* FDb = nullptr;
};

struct TStatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementCloser>;

// The rows of a select as a dataset of the shape the store gives: INTEGER columns as 32-bit
// integers, text as 8-bit text holding UTF-8, "ID" the primary key with its hash index.
IMemDataSet SqliteToDataSet(sqlite3_stmt* statement, TSqlite& db) {
  IMemDataSet ds = CreateMemDataSet();
  const int columns = sqlite3_column_count(statement);
  std::vector<TMemFieldType> types;
  for (int i = 0; i < columns; ++i) {
    const std::string name = sqlite3_column_name(statement, i);
    const char* declared = sqlite3_column_decltype(statement, i);
    const bool text = declared != nullptr && std::string_view(declared).starts_with("VARCHAR");
    const bool key = name == "ID";
    const int field = ds->AddField(text ? mftAnsiString : mftInteger, name,
                                   key ? mffPrimaryKey : (text ? mffNullable | mffCollateNatural : mffNullable));
    if (key) ds->AddIndex("OnID", field, mitUnorderedUnique);
    types.push_back(text ? mftAnsiString : mftInteger);
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    TMemRecord* rec = ds->AddRecord();
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(statement, i) == SQLITE_NULL) continue;
      if (types[i] == mftInteger) {
        rec->SetIntField(i, sqlite3_column_int(statement, i));
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        rec->SetAnsiStringField(i, std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
      }
    }
  }
  db.Check(rc);
  sqlite3_reset(statement);
  return ds;
}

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

void FillSqlite(TSqlite& db, const std::string& details) {
  db.Exec("BEGIN");
  TStatement insert(db.Prepare(
      "insert into COUNTS (ID, STATUS, \"WHEN\", TOTAL, CURRENCY, BANK, REFERENCE, DETAILS, SOURCE) "
      "values (?, 1, ?, ?, 'EUR', 0, '4711', ?, '4720')"));
  for (int i = 1; i <= CountRows(); ++i) {
    sqlite3_bind_int(insert.get(), 1, i);
    sqlite3_bind_int(insert.get(), 2, 1700000000 + i);
    sqlite3_bind_int(insert.get(), 3, i * 5);
    sqlite3_bind_text(insert.get(), 4, details.data(), static_cast<int>(details.size()), SQLITE_STATIC);
    db.Check(sqlite3_step(insert.get()));
    sqlite3_reset(insert.get());
  }
  db.Exec("WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I + 1 < " +
          std::to_string(SerialRows()) +
          ") INSERT INTO SERIALS SELECT I, I / 10, 'EUR', 2000, printf('XK%08d', (I * 7919) % 100000000) FROM N");
  db.Exec("COMMIT");
}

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
