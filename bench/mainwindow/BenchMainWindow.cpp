// Start-up to the first painted main window, and shut-down, of the program with its real
// modules (message system and its threads, serial service, scale handler, settings, GUI
// router, embedded database opened by the window, printer link), beside a bare QMainWindow
// of the same size shown and closed in the same application. Goal: shut-down under 500 ms.
// No peer does the same work: the bare window is a floor (what Qt alone costs), not a peer;
// its rows say so in their label, and a ratio against it is no performance claim.
//
// StartUpAgainstItsParts times, in each iteration, the program's start-up to its first
// paint and then, one after the other, the parts no start-up can do without: opening the
// embedded database (an existing file, as the program opens it), the locale table, the
// icons of the bar (drawn anew: their cache is cleared), a bare window shown until painted.
// Goal: the start-up at most 1.3 times the sum of those parts.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "App/UnitImages.h"
#include "App/UnitMain.h"
#include "App/UnitStartup.h"
#include "DataSet/Text/UnitLocales.h"
#include "Store/UnitDI4720Database.h"

namespace {

// Set once the watched window has painted.
class TPaintWatch : public QObject {
public:
  bool FPainted = false;
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() == QEvent::Paint) FPainted = true;
    return false;
  }
};

// Shows Window at the main window's size and returns once it has painted.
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

kvt::TProgramOptions ModuleOptions() {
  kvt::TProgramOptions options;
  options.SettingsPath = Home().filePath(QStringLiteral("4.ini"));
  options.LogBaseName = Home().filePath(QStringLiteral("log/kvt")).toStdString();
  options.ExecutablePath = Home().filePath(QStringLiteral("kvt")).toStdString();
  return options;
}

struct TTimes {
  double StartUp = 0, ShutDown = 0;
  // Parts of the program's start-up: the modules, the window (it opens the database), the paint.
  double Modules = 0, Window = 0;
};

TTimes RunKvtOnce() {
  TTimes times;
  QElapsedTimer clock;
  clock.start();
  auto modules = std::make_unique<kvt::TProgramModules>(ModuleOptions());
  times.Modules = double(clock.nsecsElapsed()) / 1e9;
  kvt::TMainWindowContext context;
  context.Store = &modules->Store();
  context.PrinterLink = modules->PrinterLink();
  context.Settings = &modules->Settings();
  context.FetchLists = false;
  auto window = std::make_unique<kvt::TfrmMain>(context);
  times.Window = double(clock.nsecsElapsed()) / 1e9 - times.Modules;
  ShowUntilPainted(*window);
  times.StartUp = double(clock.nsecsElapsed()) / 1e9;
  clock.restart();
  window->close();
  window.reset();
  modules->ShutDown();
  modules.reset();
  times.ShutDown = double(clock.nsecsElapsed()) / 1e9;
  return times;
}

TTimes RunBareOnce() {
  TTimes times;
  QElapsedTimer clock;
  clock.start();
  auto window = std::make_unique<QMainWindow>();
  ShowUntilPainted(*window);
  times.StartUp = double(clock.nsecsElapsed()) / 1e9;
  clock.restart();
  window->close();
  window.reset();
  QCoreApplication::processEvents();
  times.ShutDown = double(clock.nsecsElapsed()) / 1e9;
  return times;
}

double Seconds(const QElapsedTimer& Clock) { return double(Clock.nsecsElapsed()) / 1e9; }

// The necessary parts of a start-up, each timed on its own.
struct TParts {
  double Database = 0, Locales = 0, Icons = 0, Window = 0;
  double Sum() const { return Database + Locales + Icons + Window; }
};

TParts RunPartsOnce() {
  TParts parts;
  QElapsedTimer clock;
  clock.start();
  {
    kvt::TMSDatabase4720 store(kvt::TMSDatabaseSettings{kvt::DatabasePath({}), {}, {}});
    store.GetCountNew();
  }
  parts.Database = Seconds(clock);
  clock.restart();
  { const kvt::TLocales locales; }
  parts.Locales = Seconds(clock);
  kvt::ClearIconCache();
  clock.restart();
  // The top bar's pictures: each frame's icon white and grey-blue, the badge, the logo.
  for (int page : {kvt::Icon::Preferences, kvt::Icon::About}) {
    kvt::CreateIcon(page, Qt::white, 100);
    kvt::CreateIcon(page, QColor(117, 151, 172), 100);
  }
  kvt::CreateIcon(kvt::Icon::NumberBadge, QColor(229, 35, 34), 100);
  kvt::LoadImageResource(QStringLiteral("LOGOWHITE"));
  parts.Icons = Seconds(clock);
  parts.Window = RunBareOnce().StartUp;
  return parts;
}

void BM_StartUpAgainstItsParts(benchmark::State& State) {
  double program = 0;
  TParts parts;
  for (auto _ : State) {
    const TTimes times = RunKvtOnce();
    const TParts each = RunPartsOnce();
    State.SetIterationTime(times.StartUp);
    program += times.StartUp;
    parts.Database += each.Database;
    parts.Locales += each.Locales;
    parts.Icons += each.Icons;
    parts.Window += each.Window;
  }
  const auto average = [&](double Total) {
    return benchmark::Counter(Total * 1000, benchmark::Counter::kAvgIterations);
  };
  State.counters["parts_ms"] = average(parts.Sum());
  State.counters["database_ms"] = average(parts.Database);
  State.counters["locales_ms"] = average(parts.Locales);
  State.counters["icons_ms"] = average(parts.Icons);
  State.counters["bare_window_ms"] = average(parts.Window);
  State.counters["ratio"] = parts.Sum() > 0 ? program / parts.Sum() : 0;
}

template <TTimes (*Run)(), bool StartUp>
void BM_Phase(benchmark::State& State) {
  double modules = 0, window = 0;
  for (auto _ : State) {
    const TTimes times = Run();
    State.SetIterationTime(StartUp ? times.StartUp : times.ShutDown);
    modules += times.Modules;
    window += times.Window;
  }
  if constexpr (Run == &RunBareOnce) State.SetLabel("floor, not a peer: an empty window does none of the work");
  if (StartUp && modules > 0) {
    State.counters["modules_ms"] = benchmark::Counter(modules * 1000, benchmark::Counter::kAvgIterations);
    State.counters["window_ms"] = benchmark::Counter(window * 1000, benchmark::Counter::kAvgIterations);
  }
}

BENCHMARK(BM_Phase<RunKvtOnce, true>)->Name("StartUpToFirstPaint/kvt")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phase<RunBareOnce, true>)->Name("StartUpToFirstPaint/QMainWindow")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpAgainstItsParts)->Name("StartUpAgainstItsParts")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phase<RunKvtOnce, false>)->Name("ShutDown/kvt")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phase<RunBareOnce, false>)->Name("ShutDown/QMainWindow")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The database engine's client walks thread-local storage of its unloaded plug-in at exit;
// Qt, fontconfig and the engine keep process-lifetime caches. The benchmark measures time;
// the tests look for leaks.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // A private home: settings with a region (no first-run frame), the database, the logs, and
  // an empty ports directory (no devices appear while measuring).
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
