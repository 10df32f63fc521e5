// What the count intake's write-ahead spool costs: a 736-R report (its count is complete with
// its total, so no delivery delay enters) stored through the intake — the spool file written
// and synced, the count committed, the file removed — against the same count committed
// alone with StoreCount, in one run on the embedded engine with forced writes. The goal: the
// spool adds at most 20 %.
//
// The database and the spool live in a fresh directory below $KVT_BENCH_DIR (default: the
// temporary directory), which should be on the disk the application uses.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "DataSet/UnitDateTime.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Intake/UnitCountIntake.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Store/UnitSanitizerDefaults.h"  // this program loads the database engine

using namespace kvt;

namespace {

class TBenchDirectory {
public:
  TBenchDirectory() {
    const char* base = std::getenv("KVT_BENCH_DIR");
    std::string pattern = (base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                          "kvt-bench-intake-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    FPath = pattern;
  }
  ~TBenchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  std::filesystem::path Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

const TBenchDirectory& Directory() {
  static const TBenchDirectory directory;
  return directory;
}

TMSDatabase4720& Store() {
  static TMSDatabase4720 store({(Directory().Path() / "KVT.fdb").string(), {}, {}});
  static const bool opened = (store.OpenDB(), true);
  (void)opened;
  return store;
}

// The count of a 736-R report of two denominations, as the link hands it over.
IMemDataSet ReportCount() {
  IMemDataSet lines = CreateMemDataSet("Count", std::string(PrinterLinesSpecification));
  lines->AddRecord({int32_t(5000), int32_t(10), int32_t(50000)});
  lines->AddRecord({int32_t(2000), int32_t(5), int32_t(10000)});
  return PrinterCountDataset(CounterModel736R, "EUR", lines, EncodeDateTime(2025, 6, 2, 10, 30, 0));
}

void BM_CommitAlone(benchmark::State& State) {
  TMSDatabase4720& store = Store();
  for (auto _ : State) benchmark::DoNotOptimize(StoreCount(store, ReportCount(), CounterModel736R));
}

void BM_SpoolAndCommit(benchmark::State& State) {
  TStoreCountTarget target(Store());
  TCountIntake intake({Directory().Path() / "spool", &target, nullptr, nullptr});
  for (auto _ : State) {
    TCountSubmission submission;
    submission.Count = ReportCount();
    submission.Source = CounterModel736R;
    submission.Moment = EncodeDateTime(2025, 6, 2, 10, 30, 0);
    const TIntakeTicket ticket = intake.Submit(std::move(submission));
    if (!intake.Committed(ticket)) State.SkipWithError("the count was not committed");
  }
}

}  // namespace

// Interleaved repetitions, so both see the same disk and the same load.
BENCHMARK(BM_CommitAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpoolAndCommit)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
