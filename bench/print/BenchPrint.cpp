// Printing a table report of 200 pages (KVT_BENCH_SMOKE=1: a few) on a private CUPS queue
// whose device is a file, three ways in one run: through our printing code as the
// application prints (the PDF handed to the queue through libcups), through our code
// drawing each page with poppler's painter backend into QPrinter (the route for printers
// that do not take PDF), and by handing the same PDF to `lp`.
// Each print runs in a child process, so its peak memory is its own (peak_rss_mb), and
// its time runs from the start of the child until the queue has written the job's file,
// so both include the scheduler's filters. The private scheduler is the one the print
// tests use (tests/PDF/private_cups.sh).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "PDF/Print/UnitPDFPrintingQt.h"
#include "PDF/UnitRawTableReport.h"
#include "QtBenchSanitizer.h"

namespace {

using namespace kvt;
namespace fs = std::filesystem;

const std::string CupsScript = std::string(KVT_SOURCE_DIR) + "/tests/PDF/private_cups.sh";

int WantedPages() { return std::getenv("KVT_BENCH_SMOKE") ? 4 : 200; }

// The scheduler, the queue and the document, made once for the whole run.
struct TPrintSetup {
  std::string Dir, Document;
  int Pages = 0;

  TPrintSetup() {
    std::string pattern = (fs::temp_directory_path() / "kvt-bench-cups-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Dir = pattern;
    if (std::system((CupsScript + " start " + Dir + " >/dev/null").c_str()) != 0) std::abort();
    setenv("CUPS_SERVER", (Dir + "/cups.sock").c_str(), 1);
    Document = Dir + "/report.pdf";
    std::ofstream(Document, std::ios::binary) << MakeReport();
  }
  ~TPrintSetup() {
    std::system((CupsScript + " stop " + Dir).c_str());
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }

  std::string MakeReport() {
    IMemDataSet rows = CreateMemDataSet("Counts", "ID:int;WHEN:str;CURRENCY:str;TOTAL:str;REFERENCE:str");
    // 55 rows fill an A4 page of this report; the first page holds one row less.
    for (int r = 1; r <= 55 * WantedPages() - 1; ++r)
      rows->AddRecord({r, u"2025-03-03 09:30", u"EUR", u"1234.50", u"till 7"});
    TRawTableReportOptions options;
    options.Today = [] { return EncodeDate(2025, 3, 3); };
    TRawTableReport report(options);
    report.SetTitle("Counts");
    report.AddPage(true, true, true);
    report.AddTableFromView(TAllFieldsTableView(rows), 3000, report.PageWidth() - 6000);
    Pages = report.PageCount();
    return report.Finish();
  }

  struct TPrintRun {
    double Seconds = 0, ChildSeconds = 0, PeakMB = 0, JobMB = 0;
  };

  // Runs Child in a child process and waits until the queue has written the job.
  TPrintRun Print(const std::function<int()>& Child) {
    const std::string job = Dir + "/out/job.pdf";
    fs::remove(job);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(Child());
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    const std::chrono::duration<double> child = std::chrono::steady_clock::now() - start;
    if (std::system((CupsScript + " wait " + Dir).c_str()) != 0) std::abort();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {took.count(), child.count(), double(usage.ru_maxrss) / 1024, double(fs::file_size(job)) / 1e6};
  }
};

TPrintSetup& Setup() {
  static TPrintSetup setup;
  return setup;
}

void Run(benchmark::State& State, const std::function<int()>& Child) {
  TPrintSetup::TPrintRun last;
  double peak = 0;
  for (auto _ : State) {
    last = Setup().Print(Child);
    State.SetIterationTime(last.Seconds);
    peak = std::max(peak, last.PeakMB);
  }
  // child_s: the printing process alone; the rest is the scheduler's filters. job_mb: the
  // file the queue wrote.
  State.counters["pages"] = Setup().Pages;
  State.counters["peak_rss_mb"] = peak;
  State.counters["child_s"] = last.ChildSeconds;
  State.counters["job_mb"] = last.JobMB;
}

template <class TDevice>
void PrintThrough(benchmark::State& State) {
  Run(State, [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int argc = 1;
    char name[] = "bench_print";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    std::ifstream in(Setup().Document, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const TPopplerDocument document(bytes.str());
    TDevice printer;
    TPDFPrinting printing(printer);
    printing.SetCollection(&document);
    const bool printed = printing.PrintDocument("Counts", 0, 0, 1, true);
    printing.SetCollection(nullptr);
    return printed ? 0 : 1;
  });
}

void BM_KvtPrintDocument(benchmark::State& State) { PrintThrough<TCupsPrintDevice>(State); }
void BM_KvtPrintDocumentDrawn(benchmark::State& State) { PrintThrough<TQtPrintDevice>(State); }

void BM_LpOfTheSamePdf(benchmark::State& State) {
  Run(State, [] {
    execlp("lp", "lp", "-s", "-t", "Counts", Setup().Document.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
}

BENCHMARK(BM_KvtPrintDocument)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_KvtPrintDocumentDrawn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LpOfTheSamePdf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
