// Printing 100 checked counts the way the count overview does: a hidden details frame per
// count, given the count and asked to append its pages to one report, which is then
// finished to the PDF document; beside the same counts' report made straight from their
// details, without frames (BM_ReportFromDetails of bench_countdetails). Goal: the frames
// cost at most 1.3 times the direct report, and the whole print under a second.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>

#include "App/UnitCountDetailsFrame.h"
#include "CountDetailsBench.h"
#include "QtBenchSanitizer.h"

namespace {

using namespace kvt;
using namespace kvt::bench;

void Counters(benchmark::State& State, const std::string& Pdf) {
  State.counters["counts_per_s"] =
      benchmark::Counter(double(PrintedCounts) * double(State.iterations()), benchmark::Counter::kIsRate);
  State.counters["bytes"] = double(Pdf.size());
}

void BM_ReportThroughHiddenFrames(benchmark::State& State) {
  const std::vector<TCountDetailsData> counts = BenchCounts();
  std::string pdf;
  for (auto _ : State) {
    TRawTableReport report;
    report.SetTitle(TranslatedCountDetailsTexts()["Counting_Result"]);
    for (const TCountDetailsData& data : counts) {
      TfraCountDetails hidden(nullptr, {});
      hidden.SetData(data);
      hidden.BuildReport(report);
    }
    pdf = report.Finish();
    benchmark::DoNotOptimize(pdf.data());
  }
  Counters(State, pdf);
}
BENCHMARK(BM_ReportThroughHiddenFrames)->Unit(benchmark::kMillisecond);

void BM_ReportFromDetails(benchmark::State& State) {
  const std::vector<TCountDetailsData> counts = BenchCounts();
  std::string pdf;
  for (auto _ : State) {
    pdf = ReportFromDetails(counts, CurrentFormatSettings());
    benchmark::DoNotOptimize(pdf.data());
  }
  Counters(State, pdf);
}
BENCHMARK(BM_ReportFromDetails)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  {
    TfraCountDetails warm(nullptr, {});  // the translation table and the icons, loaded once
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
