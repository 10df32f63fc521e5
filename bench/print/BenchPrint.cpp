// Printing a table report of 200 pages (KVT_BENCH_SMOKE=1: a few) on a private CUPS queue
// whose device is a file, three ways in one run: through our printing code as the
// application prints (the PDF handed to the queue through libcups), through our code
// drawing each page with poppler's painter backend into QPrinter (the route for printers
// that do not take PDF), and by handing the same PDF to `lp`.
// Each printer runs as a program of its own: ours is this executable started again with
// --print-child=<device> <document>, the peer is `lp`. Both are started by a small launcher
// (kvt_bench_print_launch), so the peak memory the kernel accounts to them is their own
// and not that of the benchmark's image they were forked from. Per print:
//   time         from the start of the printing program until the queue has written the
//                job's file (includes the scheduler's filters; the queue is polled every
//                50 ms, which hides differences below that)
//   print_s      wall time of the printing program alone, print_cpu_s its CPU time
//   peak_rss_mb  the printing program's peak resident set
// The private scheduler is the one the print tests use (tests/PDF/private_cups.sh).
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
#include <string_view>
#include <vector>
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
    double Seconds = 0, ProgramSeconds = 0, ProgramCpuSeconds = 0, PeakMB = 0, JobMB = 0;
  };

  // Runs the printing program through the launcher and waits until the queue has written
  // the job.
  TPrintRun Print(const std::vector<std::string>& Program) {
    const std::string job = Dir + "/out/job.pdf", measured = Dir + "/launch.txt";
    fs::remove(job);
    std::vector<std::string> words{KVT_PRINT_LAUNCHER, measured};
    words.insert(words.end(), Program.begin(), Program.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    const std::chrono::duration<double> program = std::chrono::steady_clock::now() - start;
    if (std::system((CupsScript + " wait " + Dir).c_str()) != 0) std::abort();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    double peakKB = 0, user = 0, system = 0;
    std::ifstream(measured) >> peakKB >> user >> system;
    return {took.count(), program.count(), user + system, peakKB / 1024, double(fs::file_size(job)) / 1e6};
  }
};

TPrintSetup& Setup() {
  static TPrintSetup setup;
  return setup;
}

void Run(benchmark::State& State, const std::vector<std::string>& Program) {
  TPrintSetup::TPrintRun last;
  double peak = 0;
  for (auto _ : State) {
    last = Setup().Print(Program);
    State.SetIterationTime(last.Seconds);
    peak = std::max(peak, last.PeakMB);
  }
  // job_mb: the file the queue wrote.
  State.counters["pages"] = Setup().Pages;
  State.counters["peak_rss_mb"] = peak;
  State.counters["print_s"] = last.ProgramSeconds;
  State.counters["print_cpu_s"] = last.ProgramCpuSeconds;
  State.counters["job_mb"] = last.JobMB;
}

// The printing program of --print-child=<Device>: prints Document as the application does.
template <class TDevice>
int PrintChild(const std::string& Document) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int argc = 1;
  char name[] = "bench_print";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  std::ifstream in(Document, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const TPopplerDocument document(bytes.str());
  TDevice printer;
  TPDFPrinting printing(printer);
  printing.SetCollection(&document);
  const bool printed = printing.PrintDocument("Counts", 0, 0, 1, true);
  printing.SetCollection(nullptr);
  return printed ? 0 : 1;
}

std::vector<std::string> OurPrinter(const char* Device) {
  return {fs::read_symlink("/proc/self/exe").string(), std::string("--print-child=") + Device, Setup().Document};
}

void BM_PrintPdf_KVT(benchmark::State& State) { Run(State, OurPrinter("cups")); }
void BM_PrintPdfDrawn_KVT(benchmark::State& State) { Run(State, OurPrinter("drawn")); }
void BM_PrintPdf_Lp(benchmark::State& State) { Run(State, {"lp", "-s", "-t", "Counts", Setup().Document}); }

BENCHMARK(BM_PrintPdf_KVT)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PrintPdfDrawn_KVT)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PrintPdf_Lp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--print-child=cups") return PrintChild<TCupsPrintDevice>(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--print-child=drawn") return PrintChild<TQtPrintDevice>(argv[2]);
  benchmark::Initialize(&argc, argv);
  Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
