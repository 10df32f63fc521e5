// The scale protocol handler against kvt-scale-sim paced like the scale's 9600-baud line,
// side by side with the shortest possible client: the same memory reads written and read
// back to back on the pseudo-terminal by one thread, without bus, handler or service.
//
//   - Downloads of all 30 stored counts (five reads each) and of the weight table of each
//     model: wall time and its ratio to the wire-time lower bound (the bytes on the line in
//     both directions x 10 bits / 9600).
//   - Writes of the weight table (one changed note, every entry changed): wall time over
//     wire time, beside a peer sending the same frames back to back on the raw terminal.
//   - CPU time of the handler's thread ("DI4720") during a live count that streams a
//     display and a count line every 100 ms.
//
// KVT_BENCH_SMOKE=1: one count, the 4720's table and a 1 s live count, the simulator unpaced.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/Serial/UnitProtocolTrace.h"
#include "Device/Serial/UnitSerialHandler.h"
#include "Platform/UnitFileDescriptor.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "MessageSystem/UnitMessageTimer.h"

using namespace kvt;
using namespace std::chrono_literals;

namespace {

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }
constexpr double BitsPerByte = 10, Baud = 9600;
constexpr int ReadFrameBytes = 8, ReadReplyBytes = 255 + 4;
constexpr int WriteFrameBytes = 64, ShortFrameBytes = 4, TrailerBytes = 4;

double WireSeconds(long Bytes) { return double(Bytes) * BitsPerByte / Baud; }

// kvt-scale-sim in a directory of its own, declaring its terminal there.
class TScaleSimulator {
public:
  explicit TScaleSimulator(std::vector<std::string> Args) {
    char pattern[] = "/tmp/kvt-bench-scale-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    FDir = pattern;
    std::filesystem::create_directories(FDir / "ports.d");
    Args.insert(Args.begin(), {KVT_SCALE_SIM, "--ports-dir", (FDir / "ports.d").string(), "--control", Socket()});
    if (Smoke()) Args.push_back("--fast");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::vector<char*> argv;
      for (std::string& a : Args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the simulator printed no device path");
    FPath = line;
  }
  ~TScaleSimulator() {
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
  std::filesystem::path PortsDir() const { return FDir / "ports.d"; }
  const std::string& Path() const { return FPath; }
  std::string Socket() const { return (FDir / "ctl").string(); }

  // One control command and its reply line.
  std::string Control(const std::string& Command) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Socket().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("control socket");
    }
    const std::string line = Command + "\n";
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("control write");
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
  }
  // Bytes on the line for the memory reads, memory writes and CC frames the scale received
  // since the last call.
  long ReadBytesSinceLast() const {
    const std::string history = Control("history");
    Control("history clear");
    const auto count = [&](const std::string& What) {
      long n = 0;
      for (std::size_t at = history.find(What); at != std::string::npos; at = history.find(What, at + 1)) ++n;
      return n;
    };
    return count("read ") * (ReadFrameBytes + ReadReplyBytes) + count("write ") * (WriteFrameBytes + TrailerBytes) +
           count("cc-") * (ShortFrameBytes + TrailerBytes);
  }

private:
  std::filesystem::path FDir;
  std::string FPath;
  pid_t FPid = -1;
};

// Log lines are formatted by the handler as always, and then dropped.
class TDroppingLogSink : public ILogSink {
public:
  void Write(TLogCategory, TLogLevel, std::string_view, std::string_view, std::string_view) override {}
};

class TBenchCaller : public TMessageHandler {
public:
  TBenchCaller() { KVT_PROCESS(DI4720ResponseMessage); }
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
    if (M.State() == csInProcess) return;  // a download's progress, not its answer
    ++FAnswers;
    FLastState = M.State();
    FLastData = M.Data();
    FArrived.Signal();
  }
  // Readable once an answer has arrived: the main thread waits on it instead of polling.
  platform::TEventFd FArrived;
  int FAnswers = 0;  // main thread only
  TDI4720CommandState FLastState = csInProcess;
  std::vector<uint8_t> FLastData;
};

// The message system with the timer and serial services and the handler, finding Sim.
class TScaleStack {
public:
  explicit TScaleStack(const TScaleSimulator& Sim) : FBus(std::make_unique<TMessageSystem>()) {
    SetLogSink(&FLogSink);
    StartTimerService();
    const std::filesystem::path declared = Sim.PortsDir();
    auto serial = MakeRef<TSerialHandler>([declared] { return std::make_unique<platform::TDeclaredPortsWatcher>(declared); });
    serial->Attach(FBus->GetThreadEndPoint("SERIAL"));
    FBus->AddMessageHandler(serial);
    TDI4720HandlerOptions options;
    options.Ports.root = "/nonexistent";
    options.Ports.declaredDir = declared;
    options.ConnectDelay = 10ms;
    StartDI4720Handler(options);
    FCaller = TMessageHandler::CreateAndAttach<TBenchCaller>(FBus->MainThreadEndPoint());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (TDI4720::GetState() != msReady) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no scale");
      AlertableSleep(10ms);
    }
  }
  ~TScaleStack() {
    FCaller = nullptr;
    FBus.reset();
    SetLogSink(nullptr);
  }

  // Serves the main thread's messages until Condition holds, waking on every answer.
  bool WaitFor(const std::function<bool()>& Condition, std::chrono::milliseconds Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Condition()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      AlertableWait({FCaller->FArrived.Fd()}, std::min<std::chrono::milliseconds>(left, 100ms));
      FCaller->FArrived.Consume();
    }
    return true;
  }
  // Runs Operation and waits for its answer.
  TDI4720CommandState Run(const std::function<void(std::unique_ptr<TDI4720ResponseMessage>)>& Operation) {
    const int before = FCaller->FAnswers;
    Operation(std::make_unique<TDI4720ResponseMessage>(FCaller->GetID()));
    if (!WaitFor([&] { return FCaller->FAnswers > before; }, 120s)) throw std::runtime_error("no answer");
    return FCaller->FLastState;
  }
  TBenchCaller& Caller() { return *FCaller; }

private:
  TDroppingLogSink FLogSink;
  std::unique_ptr<TMessageSystem> FBus;
  TRef<TBenchCaller> FCaller;
};

void ReportWire(benchmark::State& State, double Wall, long Bytes) {
  State.SetIterationTime(Wall);
  State.counters["wall_s"] = Wall;
  State.counters["wire_s"] = WireSeconds(Bytes);
  State.counters["ratio"] = Wall / WireSeconds(Bytes);
}

double Seconds(std::chrono::steady_clock::time_point Since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

int CountsToDownload() { return Smoke() ? 1 : MSCountPositionCount; }

// ---- count downloads ----------------------------------------------------------------------------------

void BM_CountDownloads_Handler(benchmark::State& State) {
  TScaleSimulator sim({"--counts", KVT_SOURCE_DIR "/resources/sim/counts-sample.json"});
  TScaleStack stack(sim);
  for (auto _ : State) {
    sim.ReadBytesSinceLast();
    const auto start = std::chrono::steady_clock::now();
    for (int slot = 0; slot < CountsToDownload(); ++slot)
      if (stack.Run([slot](auto r) { TDI4720::GetCount(slot, std::move(r)); }) != csSuccess)
        State.SkipWithError("a count download failed");
    ReportWire(State, Seconds(start), sim.ReadBytesSinceLast());
  }
}
BENCHMARK(BM_CountDownloads_Handler)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same downloads with the protocol trace's ring switched off (0) and on (1, as the
// program always runs): what recording every byte costs on the wire-time ratio.
void BM_CountDownloads_Handler_Trace(benchmark::State& State) {
  ProtocolTrace().SetEnabled(State.range(0) != 0);
  ProtocolTrace().Clear();
  BM_CountDownloads_Handler(State);
  State.counters["ring_bytes"] = double(ProtocolTrace().UsedBytes());
  ProtocolTrace().SetEnabled(true);
}
BENCHMARK(BM_CountDownloads_Handler_Trace)->ArgName("trace")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// What one tap costs: a reply of a memory read (259 bytes) recorded into a full ring, which
// drops its oldest chunks to make room, as in a long session.
void BM_TraceRecord_Reply(benchmark::State& State) {
  TProtocolTrace trace;
  const std::vector<uint8_t> reply(ReadReplyBytes, 0x5A);
  while (trace.UsedBytes() + reply.size() + TProtocolTrace::ChunkOverhead <= trace.Limits().Bytes)
    trace.Record(TTraceChannel::Scale, TTraceDirection::DeviceToHost, reply);
  for (auto _ : State) trace.Record(TTraceChannel::Scale, TTraceDirection::DeviceToHost, reply);
  State.SetBytesProcessed(int64_t(State.iterations()) * ReadReplyBytes);
}
BENCHMARK(BM_TraceRecord_Reply);

// The peer: the same five reads per count, one after the other, on a raw terminal.
class TRawScaleLink {
public:
  explicit TRawScaleLink(const std::string& Path) : FFd(::open(Path.c_str(), O_RDWR | O_NOCTTY)) {
    if (FFd < 0) throw std::runtime_error("open " + Path);
    termios t{};
    ::tcgetattr(FFd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    ::tcsetattr(FFd, TCSANOW, &t);
  }
  ~TRawScaleLink() { ::close(FFd); }
  void Exchange(const std::vector<uint8_t>& Frame, std::size_t ReplyLength) {
    if (::write(FFd, Frame.data(), Frame.size()) != ssize_t(Frame.size())) throw std::runtime_error("write");
    uint8_t buffer[512];
    for (std::size_t got = 0; got < ReplyLength;) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no reply");
      const ssize_t n = ::read(FFd, buffer, std::min(sizeof buffer, ReplyLength - got));
      if (n <= 0) throw std::runtime_error("read");
      got += std::size_t(n);
    }
  }

private:
  int FFd;
};

void BM_CountDownloads_RawTerminal(benchmark::State& State) {
  TScaleSimulator sim({"--counts", KVT_SOURCE_DIR "/resources/sim/counts-sample.json"});
  TRawScaleLink link(sim.Path());
  link.Exchange({'Q'}, 4);
  for (auto _ : State) {
    sim.ReadBytesSinceLast();
    const auto start = std::chrono::steady_clock::now();
    for (int slot = 0; slot < CountsToDownload(); ++slot) {
      const int first = TDI4720::GetStartOfCount(slot);
      for (int offset = 0; offset < CountBlockLength; offset += 247) {
        const int from = first + offset, to = from + std::min(247, CountBlockLength - offset) - 1;
        link.Exchange({'$', 'M', 'S', 0x04, uint8_t(from >> 8), uint8_t(from), uint8_t(to >> 8), uint8_t(to)}, 259);
      }
    }
    ReportWire(State, Seconds(start), sim.ReadBytesSinceLast());
  }
}
BENCHMARK(BM_CountDownloads_RawTerminal)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- weight tables ---------------------------------------------------------------------------------------

// Downloads Sim's weight table once the device code is known.
void MeasureTableDownload(benchmark::State& State, const TScaleSimulator& Sim) {
  TScaleStack stack(Sim);
  if (stack.Run(TDI4720::GetHardwareID) != csSuccess) return State.SkipWithError("no hardware id");
  for (auto _ : State) {
    Sim.ReadBytesSinceLast();
    const auto start = std::chrono::steady_clock::now();
    if (stack.Run(TDI4720::GetWeightTable) != csSuccess) State.SkipWithError("the download failed");
    ReportWire(State, Seconds(start), Sim.ReadBytesSinceLast());
  }
}

void BM_WeightTable_Handler(benchmark::State& State) {
  const int model = int(State.range(0));
  if (Smoke() && model != 4720) {
    // The smoke run downloads the 4720's table only.
    for (auto _ : State) State.SetIterationTime(0);
    return;
  }
  TScaleSimulator sim({"--model", std::to_string(model)});
  MeasureTableDownload(State, sim);
}
BENCHMARK(BM_WeightTable_Handler)->Arg(4700)->Arg(4710)->Arg(4720)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A 4710 table whose regular entries fill their whole region up to Packages (the
// scale's own denominations, then vouchers of made-up currencies): 58 reads of 240 bytes
// and one of 80 before the package entries, some 17 KB on the wire.
void BM_WeightTable_Handler_FullRegion(benchmark::State& State) {
  std::ifstream in(KVT_SOURCE_DIR "/resources/sim/weight-table-4710.bin", std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  constexpr int Packages = 0x36B0;
  int entry = 0;
  while (image[std::size_t(entry) * 20] >= 1 && image[std::size_t(entry) * 20] <= 6) ++entry;
  for (int n = 0; entry * 20 < Packages; ++entry, ++n) {
    const std::string currency = {char('A' + n / 26 % 26), char('A' + n % 26), 'Q'};
    const uint32_t word = TDenom4720::KeyToWord(TDenom4720::MakeKey(3, true, currency, 0x15));
    uint8_t* e = image.data() + entry * 20;
    e[0] = uint8_t(word >> 24), e[1] = uint8_t(word >> 16), e[2] = uint8_t(word >> 8), e[3] = uint8_t(word);
    for (int b = 4; b < 20; ++b) e[b] = uint8_t(0x20 + b);
  }
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "kvt-bench-full-4710.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  TScaleSimulator sim({"--model", "4710", "--table", file.string()});
  MeasureTableDownload(State, sim);
  std::filesystem::remove(file);
}
BENCHMARK(BM_WeightTable_Handler_FullRegion)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- weight-table writes -----------------------------------------------------------------------------------

// The 4720's table with one note changed (All false) or every entry changed, regular and
// package entries alike (All true), written over the scale's image.
TWritePlan ChangedTablePlan(const std::vector<uint8_t>& ScaleImage, bool All) {
  const IMemDataSet table = TDenom4720::LoadFromImage(ScaleImage);
  bool first = true;
  for (TMemRecord* r : table->All()) {
    auto& d = static_cast<TDenom4720&>(*r);
    if (!All && !(d.GetTyp() == ItemNote && std::exchange(first, false))) continue;
    d.SetDoubleFieldNC("WeightCal1", d.GetDoubleFieldNC("WeightCal1") + 0.001);
    if (!All) continue;
    for (uint8_t kind : TDenom4720::PackageKinds(d.GetTyp(), 4720))
      if (d.GetPackageWeight2(int(kind)) > 0) d.SetPackageWeight2(int(kind), d.GetPackageWeight2(int(kind)) + 0.001);
  }
  return *TWritePlan::Make(ScaleImage, TDenom4720::ToBytes(table, table->GetTimestamp(), 4720));
}

void BM_WeightTableWrite_Handler(benchmark::State& State) {
  TScaleSimulator sim({"--model", "4720"});
  TScaleStack stack(sim);
  if (stack.Run(TDI4720::GetHardwareID) != csSuccess) return State.SkipWithError("no hardware id");
  if (stack.Run(TDI4720::GetWeightTable) != csSuccess) return State.SkipWithError("the download failed");
  const TWritePlan plan = ChangedTablePlan(stack.Caller().FLastData, State.range(0) != 0);
  for (auto _ : State) {
    sim.ReadBytesSinceLast();
    const auto start = std::chrono::steady_clock::now();
    if (stack.Run([&](auto r) { TDI4720::WriteWeightTable(plan, false, std::move(r)); }) != csSuccess)
      State.SkipWithError("the write failed");
    ReportWire(State, Seconds(start), sim.ReadBytesSinceLast());
    State.counters["writes"] = plan.BlocksTotal();
  }
}
BENCHMARK(BM_WeightTableWrite_Handler)->ArgName("all")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The peer: the CC frame and the same write frames, each sent as soon as the previous
// acknowledgement is in.
void BM_WeightTableWrite_RawTerminal(benchmark::State& State) {
  TScaleSimulator sim({"--model", "4720"});
  std::ifstream in(KVT_SOURCE_DIR "/resources/sim/weight-table-4720.bin", std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  const TWritePlan plan = ChangedTablePlan(image, State.range(0) != 0);
  TRawScaleLink link(sim.Path());
  link.Exchange({'Q'}, TrailerBytes);
  for (auto _ : State) {
    sim.ReadBytesSinceLast();
    const auto start = std::chrono::steady_clock::now();
    link.Exchange({'$', 'M', 'S', 0x0D}, TrailerBytes);
    for (const TMemoryWrite& write : plan.Writes()) link.Exchange(write.Frame, TrailerBytes);
    ReportWire(State, Seconds(start), sim.ReadBytesSinceLast());
    State.counters["writes"] = plan.BlocksTotal();
  }
}
BENCHMARK(BM_WeightTableWrite_RawTerminal)->ArgName("all")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- live count ------------------------------------------------------------------------------------------

// CPU time of this process's thread named Name, in seconds (the scheduler's nanoseconds).
double ThreadCpuSeconds(const std::string& Name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != Name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long onCpu = 0;
    schedstat >> onCpu;
    return double(onCpu) * 1e-9;
  }
  return 0;
}

void BM_LiveCount_HandlerThreadCpu(benchmark::State& State) {
  const int seconds = Smoke() ? 1 : 60;
  // A display and a count line every 100 ms, for longer than the measurement.
  const std::filesystem::path script = std::filesystem::temp_directory_path() / "kvt-bench-live.json";
  {
    std::ofstream out(script);
    out << R"({"events":[)";
    for (int i = 0; i < 10 * (seconds + 2); ++i) {
      out << (i ? "," : "") << R"({"delay":50,"packet":"display"},)"
          << R"({"delay":50,"packet":"line","type":"Coin","currency":"EUR","denomination":0.50,"count":)" << i + 1
          << R"(,"version":1})";
    }
    out << "]}";
  }
  TScaleSimulator sim({"--live-script", script.string()});
  TScaleStack stack(sim);
  for (auto _ : State) {
    const int before = stack.Caller().FAnswers;
    const double cpuBefore = ThreadCpuSeconds("DI4720");
    const auto start = std::chrono::steady_clock::now();
    TDI4720::LiveCountStart(std::make_unique<TDI4720ResponseMessage>(stack.Caller().GetID()));
    AlertableSleep(std::chrono::seconds(seconds));
    const double wall = Seconds(start), cpu = ThreadCpuSeconds("DI4720") - cpuBefore;
    const int packets = stack.Caller().FAnswers - before;
    stack.Run(TDI4720::LiveCountStop);
    State.SetIterationTime(wall);
    State.counters["packets"] = packets;
    State.counters["cpu_ms"] = cpu * 1000;
    State.counters["cpu_percent"] = 100 * cpu / wall;
    State.counters["cpu_us_per_packet"] = packets ? cpu * 1e6 / packets : 0;
  }
  std::filesystem::remove(script);
}
BENCHMARK(BM_LiveCount_HandlerThreadCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
