// What the count store's benchmarks share: the scratch directory, the sample count and the
// bulk-filled database.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "DataSet/UnitDataSet.h"
#include "Store/UnitDI4720Database.h"

namespace kvt::bench {

// KVT_BENCH_SMOKE=1: a few iterations on small data (the smoke run of the tests).
bool Smoke();
int CountRows();   // 100,000 (smoke: 1000)
int SerialRows();  // 1,000,000 (smoke: 10,000)

// A fresh directory below $KVT_BENCH_DIR (default: the temporary directory), removed at exit;
// it should be on the disk the application uses.
class TBenchDirectory {
 public:
  TBenchDirectory();
  ~TBenchDirectory();
  TBenchDirectory(const TBenchDirectory&) = delete;
  TBenchDirectory& operator=(const TBenchDirectory&) = delete;
  std::string File(const char* name) const { return (FPath / name).string(); }
  const std::filesystem::path& Path() const { return FPath; }

 private:
  std::filesystem::path FPath;
};
const TBenchDirectory& Directory();

// A count of the scale: twelve items, as a typical count of coins and banknotes.
IMemDataSet BenchCount();

// A new database in the directory, opened (and so made) by the store.
std::unique_ptr<TMSDatabase4720> NewStore(const char* file);

// A new database with CountRows() counts (with the given details) and SerialRows() serials,
// in one transaction; closed again.
void FillFirebird(const char* file, const std::string& details);

}  // namespace kvt::bench
