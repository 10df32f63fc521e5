// The live count frame while the scale counts, beside the least a Qt program can do with the
// same packets: a bare QWidget with four labels reading the same pseudo-terminal through a
// QSocketNotifier and cutting the packets by their headers.
//
// A count line and a display packet every 100 ms (the scale's pace), 600 of each (60 s);
// the simulator writes each pair as soon as it is asked (--fast), so the moment it is asked
// is the moment of the packets' last byte, give or take the control socket's round trip,
// which both sides pay alike. Reported per side:
//   - cpu_us_per_packet: CPU time of the GUI thread (folding, SetData, repaint, the frame's
//     pings) per packet (count lines and display packets together);
//   - process_cpu_us_per_packet: the same for the whole process (the frame's serial reader and
//     message threads too; the simulator is a process of its own);
//   - p50_ms, p99_ms, max_ms: from the packets written to the display's quantity repainted.
// Between packets the GUI thread sleeps in its event loop (woken by its own events and by a
// timer at the next pace), so its CPU time is the work, not the waiting.
//
// KVT_BENCH_SMOKE=1: 20 pairs, 10 ms apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "App/UnitFrameContext.h"
#include "App/UnitLiveCount.h"
#include "App/UnitStartup.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/Scale/UnitDI4720HandlerReplies.h"
#include "tools/scale-sim/SimHarness.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }
int Pairs() { return Smoke() ? 20 : 600; }
std::chrono::milliseconds Pace() { return Smoke() ? 10ms : 100ms; }

double CpuSeconds(clockid_t Clock) {
  timespec t{};
  clock_gettime(Clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Serves the GUI thread's events until Done or Limit has passed, asleep while there are none.
// Done is looked at whenever an event has been served; Poll > 0 also wakes the thread that
// often, for a Done that no event of this thread changes.
bool ServeUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit,
                std::chrono::milliseconds Poll = 0ms) {
  bool late = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline, &QTimer::timeout, [&] { late = true; });
  deadline.start(Limit);
  QTimer poll;
  if (Poll > 0ms) poll.start(Poll);
  while (!Done()) {
    if (late) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Notes the moment Label is painted.
class TPaintClock : public QObject {
public:
  explicit TPaintClock(QLabel& Label) { Label.installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() == QEvent::Paint) FPainted = TClock::now();
    return false;
  }
  TClock::time_point FPainted{};
};

// kvt-scale-sim with its own temporary directory, control socket and declared ports.
struct TBenchScale {
  TBenchScale() {
    std::filesystem::create_directories(PortsDir());
    Process = std::make_unique<kvt::simtest::TSimProcess>(
        KVT_SCALE_SIM, std::vector<std::string>{"--fast", "--control", (Dir.Path() / "ctl").string(), "--ports-dir",
                                                PortsDir().string()});
    const std::optional<std::string> path = Process->ReadLine(15s);
    if (!path) throw std::runtime_error("the simulator printed no device path");
    Path = *path;
    Control = std::make_unique<kvt::simtest::TControlClient>(Dir.Path() / "ctl");
  }
  std::filesystem::path PortsDir() const { return Dir.Path() / "ports"; }
  bool Live() { return Control->Command("status").find("live=yes") != std::string::npos; }
  bool WaitLive() { return ServeUntil([&] { return Live(); }, 30s, 20ms); }

  kvt::simtest::TTempDir Dir;
  std::unique_ptr<kvt::simtest::TSimProcess> Process;
  std::unique_ptr<kvt::simtest::TControlClient> Control;
  std::string Path;
};

struct TRun {
  double CpuPerPacket = 0;
  double ProcessCpuPerPacket = 0;
  std::vector<double> Latencies;  // ms
};

// Plays the pairs; Painted tells when the quantity was last repainted. Raises when the
// simulator refuses a script or the display is not repainted.
TRun Play(TBenchScale& Scale, const TPaintClock& Quantity) {
  TRun run;
  const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  auto next = TClock::now();
  for (int i = 1; i <= Pairs(); ++i) {
    const std::string script = R"({"events": [{"packet": "line", "type": "Coin", "denomination": 0.50, "count": )" +
                               std::to_string(i) + R"(}, {"packet": "display"}]})";
    const TClock::time_point sent = TClock::now();
    if (Scale.Control->Command("live " + script).rfind("OK", 0) != 0) throw std::runtime_error("live refused");
    if (!ServeUntil([&] { return Quantity.FPainted > sent; }, 5s)) throw std::runtime_error("no repaint");
    run.Latencies.push_back(std::chrono::duration<double, std::milli>(Quantity.FPainted - sent).count());
    next += Pace();
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(next - TClock::now());
    if (rest > 0ms) ServeUntil([] { return false; }, rest);
  }
  run.CpuPerPacket = (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu) / (2.0 * Pairs());
  run.ProcessCpuPerPacket = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpu) / (2.0 * Pairs());
  return run;
}

void Report(benchmark::State& State, TRun Run) {
  std::sort(Run.Latencies.begin(), Run.Latencies.end());
  const auto at = [&](double Q) { return Run.Latencies[std::size_t(Q * double(Run.Latencies.size() - 1))]; };
  State.counters["cpu_us_per_packet"] = Run.CpuPerPacket * 1e6;
  State.counters["process_cpu_us_per_packet"] = Run.ProcessCpuPerPacket * 1e6;
  State.counters["p50_ms"] = at(0.5);
  State.counters["p99_ms"] = at(0.99);
  State.counters["max_ms"] = Run.Latencies.back();
  State.SetIterationTime(double(Run.Latencies.size()) * double(Pace().count()) / 1000.0);
}

// One side's run: what it raises ends the benchmark with the reason, never the program (an
// aborted program would leave nothing of the other side's figures).
template <typename TSide>
void RunSide(benchmark::State& State, TSide Side) {
  for (auto _ : State) {
    try {
      if (std::optional<std::string> failure = Side()) return State.SkipWithError(failure->c_str());
    } catch (const std::exception& Error) {
      return State.SkipWithError(Error.what());
    }
  }
}

// ---- the frame, in the program's modules ----------------------------------------------------------------

void BM_LiveCountFrame(benchmark::State& State) {
  RunSide(State, [&]() -> std::optional<std::string> {
    TBenchScale scale;
    QTemporaryDir home;
    const QString settings = home.filePath(QStringLiteral("4.ini"));
    {
      QSettings ini(settings, QSettings::IniFormat);
      ini.setValue(QStringLiteral("Strings/Database"), home.filePath(QStringLiteral("KVT.fdb")));
      ini.setValue(QStringLiteral("Integers/Region"), 1);
    }
    qputenv("KVT_PORTS_DIR", QByteArray::fromStdString(scale.PortsDir().string()));
    kvt::TProgramOptions options;
    options.SettingsPath = settings;
    options.LogBaseName = home.filePath(QStringLiteral("log/kvt")).toStdString();
    options.ExecutablePath = home.filePath(QStringLiteral("kvt")).toStdString();
    options.SpoolDirectory = home.filePath(QStringLiteral("spool")).toStdString();
    auto modules = std::make_unique<kvt::TProgramModules>(options);
    std::optional<std::string> failure;
    {
      const kvt::TFrameContext context{.Store = &modules->Store(), .Intake = &modules->Intake(),
                                       .Router = modules->Router(), .Settings = &modules->Settings()};
      kvt::TfraLivecount frame(nullptr, context);
      frame.resize(1206, 700);
      frame.show();
      if (scale.WaitLive()) {
        TPaintClock quantity(*frame.lblDisplayQuantity);
        Report(State, Play(scale, quantity));
      } else {
        failure = "the live count did not start";
      }
    }
    modules->ShutDown();
    modules.reset();
    qunsetenv("KVT_PORTS_DIR");
    return failure;
  });
}
BENCHMARK(BM_LiveCountFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- the peer: a bare widget reading the terminal itself -------------------------------------------------

class TBarePeer : public QWidget {
public:
  explicit TBarePeer(const std::string& Path) {
    FFd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (FFd < 0) throw std::runtime_error("cannot open " + Path);
    termios tio{};
    ::tcgetattr(FFd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(FFd, TCSANOW, &tio);
    auto* column = new QVBoxLayout(this);
    for (QLabel*& label : FLabels) column->addWidget(label = new QLabel(this));
    FNotifier = new QSocketNotifier(FFd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { Read(); });
    const std::vector<uint8_t> start = kvt::CommandFrame(kvt::cmdLiveCountStart);
    if (::write(FFd, start.data(), start.size()) != ssize_t(start.size())) throw std::runtime_error("write");
  }
  ~TBarePeer() override {
    const std::vector<uint8_t> stop = kvt::CommandFrame(kvt::cmdLiveCountStop);
    [[maybe_unused]] const ssize_t written = ::write(FFd, stop.data(), stop.size());
    delete FNotifier;
    ::close(FFd);
  }
  QLabel& Quantity() { return *FLabels[0]; }

private:
  // Cuts the live packets off the front of what has arrived by their two-byte headers and
  // shows the displays; the start's acknowledgement ("OK") is passed over like a packet,
  // anything unknown byte by byte.
  void Read() {
    uint8_t chunk[512];
    for (ssize_t n; (n = ::read(FFd, chunk, sizeof chunk)) > 0;) FBuffer.insert(FBuffer.end(), chunk, chunk + n);
    std::size_t at = 0;
    while (FBuffer.size() - at >= 2) {
      const std::span<const uint8_t> rest = std::span(FBuffer).subspan(at);
      const kvt::TLivePacket packet = kvt::ClassifyLiveHeader(rest);
      if (packet == kvt::lpUnknown) {
        ++at;
        continue;
      }
      const std::size_t length = kvt::ReplyLength(kvt::LivePacketReply(packet));
      if (rest.size() < length) break;
      if (packet == kvt::lpDisplay) Show(rest.subspan(2, length - 2));
      at += length;
    }
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + std::ptrdiff_t(at));
  }
  void Show(std::span<const uint8_t> Body) {
    const kvt::TDI4720Display display = kvt::TDI4720Display::FromBytes(Body);
    FLabels[0]->setText(QString::fromStdString(display.GetCountText()));
    FLabels[1]->setText(QString::fromStdString(display.GetValueText()));
    FLabels[2]->setText(QString::fromStdString(display.GetMessageText()));
    FLabels[3]->setText(QString::fromStdString(display.GetTotalText()));
  }

  int FFd = -1;
  QSocketNotifier* FNotifier = nullptr;
  std::vector<uint8_t> FBuffer;
  QLabel* FLabels[4] = {};
};

void BM_LiveCountBarePeer(benchmark::State& State) {
  RunSide(State, [&]() -> std::optional<std::string> {
    TBenchScale scale;
    TBarePeer peer(scale.Path);
    peer.resize(300, 200);
    peer.show();
    if (!scale.WaitLive()) return "the live count did not start";
    TPaintClock quantity(peer.Quantity());
    Report(State, Play(scale, quantity));
    return std::nullopt;
  });
}
BENCHMARK(BM_LiveCountBarePeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
