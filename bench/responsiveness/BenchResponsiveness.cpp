// How long the GUI thread stops answering while long work runs. A watchdog timer on the
// GUI thread ticks every 5 ms and keeps the longest gap between two ticks (max_gap_ms);
// goal: no gap over 50 ms while the work runs in the background.
//
//   ListsAtStartUp/background     the program's start-up (modules, window, first paint),
//                                 then 1 s of the window with both list downloads waiting
//                                 on a server that never answers; the watchdog runs from
//                                 the first paint
//   ListsAtStartUp/onGuiThread    the same, the downloads called on the GUI thread as the
//                                 window did before (their limit here: 1 s each)
//   Report200Pages/background     a table report of 200 pages built and printed on a
//                                 private CUPS queue as background work, beside a shown window
//   Report200Pages/onGuiThread    the same work called on the GUI thread
// KVT_BENCH_SMOKE=1: a report of a few pages.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "App/UnitBackgroundWork.h"
#include "App/UnitDownload.h"
#include "App/UnitMain.h"
#include "App/UnitStartup.h"
#include "App/UnitTranslate.h"
#include "DataSet/UnitDateTime.h"
#include "PDF/Print/UnitPDFPrintingQt.h"
#include "PDF/UnitRawTableReport.h"

namespace {

using namespace kvt;
namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// Ticks every 5 ms on the GUI thread and keeps the longest gap between two ticks.
class TWatchdog {
public:
  TWatchdog() {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
  }
  void Start() {
    FLast = TClock::now();
    FMaxGap = {};
    FTicks = 0;
    FTimer.start();
  }
  void Stop() {
    Tick();
    FTimer.stop();
  }
  double MaxGapMs() const { return std::chrono::duration<double, std::milli>(FMaxGap).count(); }
  int Ticks() const { return FTicks; }

private:
  void Tick() {
    const TClock::time_point now = TClock::now();
    FMaxGap = std::max(FMaxGap, now - FLast);
    FLast = now;
    ++FTicks;
  }
  QTimer FTimer;
  TClock::time_point FLast;
  TClock::duration FMaxGap{};
  int FTicks = 0;
};

// Runs the event loop for Milliseconds, or until Done holds.
void RunEvents(int Milliseconds, const std::function<bool()>& Done = {}) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < Milliseconds && !(Done && Done()))
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

class TPaintWatch : public QObject {
public:
  bool FPainted = false;
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() == QEvent::Paint) FPainted = true;
    return false;
  }
};

void ShowUntilPainted(QWidget& Window) {
  TPaintWatch watch;
  Window.installEventFilter(&watch);
  Window.resize(1206, 751);
  Window.show();
  while (!watch.FPainted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  Window.removeEventFilter(&watch);
}

QTemporaryDir& Home() {
  static QTemporaryDir dir;
  return dir;
}

// A list server that takes connections and never answers.
struct TSilentServer {
  int FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int FPort = 0;
  TSilentServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(FSocket, 8) != 0 ||
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    FPort = ntohs(address.sin_port);
  }
  ~TSilentServer() { close(FSocket); }
  std::string Url(const char* Path) const { return "http://127.0.0.1:" + std::to_string(FPort) + Path; }
};

template <bool Background>
void BM_ListsAtStartUp(benchmark::State& State) {
  SetDownloadLimits({1, 1, 1024 * 1024});
  double worst = 0;
  for (auto _ : State) {
    const TSilentServer silent;
    const std::string denominations = silent.Url("/denoms"), firmware = silent.Url("/firmware");
    IMemDataSet table = CreateMemDataSet("Translations", "Key:str#enEN:str");
    for (const auto& [key, address] : {std::pair{"RegionLink_1", denominations}, std::pair{"FirmwareLink", firmware}}) {
      TMemRecord* row = table->AddRecord();
      row->SetUtf8FieldC(0, key);
      row->SetUtf8FieldC(1, address.c_str());
    }
    UseTranslationTable(table);
    TProgramOptions options;
    options.SettingsPath = Home().filePath(QStringLiteral("4.ini"));
    options.LogBaseName = Home().filePath(QStringLiteral("log/kvt")).toStdString();
    options.ExecutablePath = Home().filePath(QStringLiteral("kvt")).toStdString();
    auto modules = std::make_unique<TProgramModules>(options);
    TMainWindowContext context;
    context.Store = &modules->Store();
    context.Settings = &modules->Settings();
    context.PrinterLink = modules->PrinterLink();
    context.FetchLists = Background;
    auto window = std::make_unique<TfrmMain>(context);
    ShowUntilPainted(*window);
    TWatchdog watchdog;
    watchdog.Start();
    if (!Background)
      QTimer::singleShot(0, [] {
        GetLatestDenominations(1);
        GetLatestFirmware();
      });
    RunEvents(1000);
    watchdog.Stop();
    State.SetIterationTime(watchdog.MaxGapMs() / 1000);
    worst = std::max(worst, watchdog.MaxGapMs());
    window.reset();
    modules->ShutDown();
  }
  State.counters["max_gap_ms"] = worst;
}

// ---- the report --------------------------------------------------------------------

const std::string CupsScript = std::string(KVT_SOURCE_DIR) + "/tests/PDF/private_cups.sh";

int WantedPages() { return std::getenv("KVT_BENCH_SMOKE") ? 4 : 200; }

// The private scheduler with its default queue, started once for the run.
struct TCups {
  std::string Dir;
  TCups() {
    std::string pattern = (fs::temp_directory_path() / "kvt-bench-cups-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Dir = pattern;
    if (std::system((CupsScript + " start " + Dir + " >/dev/null").c_str()) != 0) std::abort();
    setenv("CUPS_SERVER", (Dir + "/cups.sock").c_str(), 1);
  }
  ~TCups() {
    std::system((CupsScript + " stop " + Dir).c_str());
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  // Waits until the queue has written the job's file.
  void AwaitJob() const {
    if (std::system((CupsScript + " wait " + Dir).c_str()) != 0) std::abort();
    fs::remove(Dir + "/out/job.pdf");
  }
};

TCups& Cups() {
  static TCups cups;
  return cups;
}

// What a frame would run to print a list of counts: build the report, then print it.
bool BuildAndPrint(TJobControl* Job) {
  IMemDataSet rows = CreateMemDataSet("Counts", "ID:int;WHEN:str;CURRENCY:str;TOTAL:str;REFERENCE:str");
  for (int r = 1; r <= 55 * WantedPages() - 1; ++r) rows->AddRecord({r, u"2025-03-03 09:30", u"EUR", u"1234.50", u"till 7"});
  TRawTableReportOptions options;
  options.Today = [] { return EncodeDate(2025, 3, 3); };
  TRawTableReport report(options);
  report.SetTitle("Counts");
  report.AddPage(true, true, true);
  report.AddTableFromView(TAllFieldsTableView(rows), 3000, report.PageWidth() - 6000);
  const std::string pdf = report.Finish();
  if (Job) Job->Progress(1, 2);
  const TPopplerDocument document(pdf);
  TCupsPrintDevice printer;
  TPDFPrinting printing(printer);
  printing.SetCollection(&document);
  const bool printed = printing.PrintDocument("Counts", 0, 0, 1, true);
  printing.SetCollection(nullptr);
  if (Job) Job->Progress(2, 2);
  return printed;
}

template <bool Background>
void BM_Report200Pages(benchmark::State& State) {
  Cups();
  double worst = 0;
  for (auto _ : State) {
    QMainWindow window;
    ShowUntilPainted(window);
    TWatchdog watchdog;
    bool done = false, printed = false;
    watchdog.Start();
    if (Background) {
      RunInBackground(&window, [](TJobControl& Job) { return BuildAndPrint(&Job); }).OnDone([&](bool Printed) {
        printed = Printed;
        done = true;
      });
    } else {
      QTimer::singleShot(0, [&] {
        printed = BuildAndPrint(nullptr);
        done = true;
      });
    }
    RunEvents(600000, [&] { return done; });
    watchdog.Stop();
    if (!printed) std::abort();
    Cups().AwaitJob();
    State.SetIterationTime(watchdog.MaxGapMs() / 1000);
    worst = std::max(worst, watchdog.MaxGapMs());
    State.counters["ticks"] = watchdog.Ticks();
  }
  State.counters["max_gap_ms"] = worst;
  State.counters["pages"] = WantedPages();
}

BENCHMARK(BM_ListsAtStartUp<true>)->Name("ListsAtStartUp/background")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListsAtStartUp<false>)->Name("ListsAtStartUp/onGuiThread")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report200Pages<true>)->Name("Report200Pages/background")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report200Pages<false>)->Name("Report200Pages/onGuiThread")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The database engine's client walks thread-local storage of its unloaded plug-in at exit;
// Qt, fontconfig and the engine keep process-lifetime caches. The benchmark measures time;
// the tests look for leaks.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    setenv(variable, Home().path().toLocal8Bit().constData(), 1);
  setenv("KVT_PORTS_DIR", Home().filePath(QStringLiteral("ports")).toLocal8Bit().constData(), 1);
  QSettings(Home().filePath(QStringLiteral("4.ini")), QSettings::IniFormat).setValue(QStringLiteral("Integers/Region"), 1);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Vardane"));
  QCoreApplication::setApplicationName(QStringLiteral("KVT"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
