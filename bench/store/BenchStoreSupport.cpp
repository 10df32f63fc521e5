// The count store's benchmarks' shared parts.
#include "store/BenchStoreSupport.h"

#include <cstdlib>
#include <stdexcept>

#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDateTime.h"

namespace kvt::bench {

// Only the presence of the variable is checked, so any value, even an empty one or "0", switches
// every benchmark to the small sizes.
bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }
int CountRows() { return Smoke() ? 1000 : 100000; }
int SerialRows() { return Smoke() ? 10000 : 1000000; }

// mkdtemp replaces the six trailing X characters in place with a unique suffix and creates the
// directory, so FPath only ever holds a directory this process made; if mkdtemp fails, the
// constructor throws.
TBenchDirectory::TBenchDirectory() {
  const char* base = std::getenv("KVT_BENCH_DIR");
  std::string pattern = (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                        "kvt-bench-store-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
  FPath = pattern;
}

// Errors go into ec and are ignored, so the destructor never throws, even if files in the tree are
// still open or already gone.
TBenchDirectory::~TBenchDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

// The static is built on first use and destroyed at exit, so every benchmark shares one directory
// and it is removed once, after all runs.
const TBenchDirectory& Directory() {
  static const TBenchDirectory directory;
  return directory;
}

IMemDataSet BenchCount() {
  IMemDataSet count = CreateCountDataset(EncodeDateTime(2024, 3, 1, 9, 30, 0));
  int32_t total = 0;
  // The denominations go 5, 10, 20 … 2560 for items 0 to 9, then repeat 5 and 10, with quantities
  // 3 to 14, so the total is 15 + 40 + … + 140 = 56520.
  for (int i = 0; i < 12; ++i) {
    const int64_t denom = int64_t(5) << (i % 10);
    count->AddRecord({i, u"Item", uint8_t(1 + i % 2), uint8_t(0), denom, 3 + i});
    total += static_cast<int32_t>(denom) * (3 + i);
  }
  count->ByInteger(0, CountRowCurrency)->SetUnicodeStringField(cfName, u"EUR");
  count->ByInteger(0, CountRowTotal)->SetIntField(cfCount, total);
  count->ByInteger(0, CountRowReference)->SetIntField(cfCount, 4711);
  return count;
}

std::unique_ptr<TMSDatabase4720> NewStore(const char* file) {
  // Deleting first makes OpenDB build a new database with an empty schema rather than reopen an
  // earlier run's file.
  std::filesystem::remove(Directory().File(file));
  auto store = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{Directory().File(file), {}, {}});
  store->OpenDB();
  return store;
}

void FillFirebird(const char* file, const std::string& details) {
  // The returned store is a temporary destroyed at the end of this statement, so only the created
  // schema remains when the attach below runs.
  NewStore(file);  // creates the schema
  TDBConnectParams params;
  params.DatabaseName = Directory().File(file);
  TDBDatabase db(params);
  db.Attach();
  TDBTransaction transaction(db);
  TDBStatement insert(transaction,
                      "insert into COUNTS (ID, STATUS, \"WHEN\", TOTAL, CURRENCY, BANK, REFERENCE, DETAILS, SOURCE) "
                      "values (?, 1, ?, ?, 'EUR', 0, '4711', ?, '4720')");
  // Row i gets ID i, WHEN 1700000000 + i and TOTAL i * 5, so row 3 has WHEN 1700000003 and TOTAL
  // 15; the one prepared statement is reused for every row.
  for (int i = 1; i <= CountRows(); ++i) {
    insert.SetInt32(0, i);
    insert.SetInt32(1, 1700000000 + i);
    insert.SetInt32(2, i * 5);
    insert.SetText(3, details);
    insert.Execute();
  }
  TDBStatement(transaction,
               "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(SerialRows()) +
                   ") DO BEGIN INSERT INTO SERIALS VALUES (:I, :I / 10, 'EUR', 2000, 'XK' || "
                   "LPAD(CAST(MOD(:I * 7919, 100000000) AS VARCHAR(8)), 8, '0')); I = I + 1; END END")
      .Execute();
  transaction.Commit();
}

}  // namespace kvt::bench
