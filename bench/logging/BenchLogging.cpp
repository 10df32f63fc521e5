// The file logger beside spdlog's asynchronous file logger, and the timer service beside
// boost::asio timers on a worker thread, in one run.
//
//   BM_Caller_<side>/threads:<n>      cost of one logging call on the calling thread:
//                                     bursts of calls timed on each thread (short enough
//                                     that spdlog's queue never blocks them), the queue
//                                     drained untimed; wall time, CPU time as a counter
//   BM_Throughput_<side>/threads:<n>  lines per second from the first call until the file
//                                     holds every line, 1 and 2 logging threads
//   BM_Timers_<side>                  scheduling and then cancelling a batch of timers from
//                                     another thread, until the service has carried out all
//                                     requests; time per operation
// <side> is KVT or the peer (Spdlog, Asio).
//
// Both loggers write the same text with the same formatting work on the caller (a number,
// a text, a fixed-point amount) and lines of the same length: spdlog's pattern copies the
// columns of KVT's line (date, time, thread, category, level, text, unit, function).
#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "MessageSystem/UnitFramework.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }
int BurstSize() { return Smoke() ? 100 : 1000; }
int ThroughputLines() { return Smoke() ? 2000 : 200000; }
int TimerCount() { return Smoke() ? 1000 : 100000; }

const char* const Denominations[] = {"EUR 0.01", "EUR 0.50", "EUR 2.00", "EUR 20.00"};

fs::path BenchDirectory() {
  static const fs::path dir = [] {
    char pattern[] = "/tmp/kvt-bench-logging-XXXXXX";
    const char* made = mkdtemp(pattern);
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

std::uintmax_t SizeOfFiles(const fs::path& Directory) {
  std::error_code error;
  std::uintmax_t size = 0;
  for (const auto& entry : fs::directory_iterator(Directory, error)) size += entry.file_size(error);
  return size;
}

void WaitForSize(const fs::path& Directory, std::uintmax_t Size) {
  while (SizeOfFiles(Directory) < Size) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// ---- the two loggers ----------------------------------------------------------------------

class ILogger {
public:
  virtual ~ILogger() = default;
  virtual void Line(int I) = 0;
  // Every call made so far (by threads that ended or by this one) has left the queue.
  virtual void Drain() = 0;
  // ... and is in the file.
  virtual void Write() = 0;
  virtual fs::path Directory() const = 0;
};

// The bus, the timer service and the file logger, as a program starts them; one for the
// whole run (the process has one message system).
TFramework& Framework() {
  static TFramework framework([] {
    TFrameworkOptions options;
    options.LogBaseName = (BenchDirectory() / "kvt" / "bench").string();
    options.ExecutablePath = (BenchDirectory() / "no-marker").string();
    return options;
  }());
  return framework;
}

class TKvtLogger : public ILogger {
public:
  TKvtLogger() { Framework(); }
  void Line(int I) override {
    TLogging::Normal("Count line %d: denomination %s, %d pieces, %d.%02d", I, Denominations[I & 3], I % 1000, I / 100,
                     I % 100);
  }
  void Drain() override {
    auto done = MakeRef<TWaitableEvent>(false);
    Framework().Bus().SendAndSetEvent(std::make_unique<TLogLevelMessage>(), done);
    done->Wait(std::chrono::milliseconds(-1));
  }
  void Write() override {
    auto done = MakeRef<TWaitableEvent>(false);
    Framework().Bus().SendAndSetEvent(std::make_unique<TLogFlushMessage>(), done);
    done->Wait(std::chrono::milliseconds(-1));
  }
  fs::path Directory() const override { return BenchDirectory() / "kvt"; }
};

class TSpdLogger : public ILogger {
public:
  TSpdLogger() {
    spdlog::init_thread_pool(8192, 1);
    FLogger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", (Directory() / "bench.log").string(), true);
    // KVT's columns: CR LF, date, time, thread (7), category (9), level (7), text, unit, function.
    FLogger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "\r\n%Y-%m-%d\t%H:%M:%S.%e\t%-7!t\t(LOGIC)  \tNORMAL \t%v\tBenchLogging\tTKvtLogger.Line",
        spdlog::pattern_time_type::local, ""));
  }
  ~TSpdLogger() override {
    FLogger.reset();
    spdlog::shutdown();
  }
  void Line(int I) override {
    FLogger->info("Count line {}: denomination {}, {} pieces, {}.{:02}", I, Denominations[I & 3], I % 1000, I / 100,
                  I % 100);
  }
  void Drain() override {
    while (spdlog::thread_pool()->queue_size() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  void Write() override { FLogger->flush(); }
  fs::path Directory() const override { return BenchDirectory() / "spdlog"; }

private:
  std::shared_ptr<spdlog::logger> FLogger;
};

// One logger of each kind for the whole run, made on the benchmark's main thread. They are
// dropped before main returns: spdlog's registry is a static of its own library and may be
// gone by the time statics of this file are destroyed.
std::unique_ptr<ILogger> loggers[2];

ILogger& Logger(int Kind) {
  if (!loggers[Kind]) {
    fs::create_directories(Kind == 0 ? BenchDirectory() / "kvt" : BenchDirectory() / "spdlog");
    loggers[Kind] = Kind == 0 ? std::unique_ptr<ILogger>(std::make_unique<TKvtLogger>())
                              : std::unique_ptr<ILogger>(std::make_unique<TSpdLogger>());
  }
  return *loggers[Kind];
}

// Runs Body on Threads threads started together; returns each thread's result.
template <class F>
std::vector<double> OnThreads(int Threads, F Body) {
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  std::vector<std::future<double>> results;
  for (int t = 0; t < Threads; ++t)
    results.push_back(std::async(std::launch::async, [&, t] {
      go.wait();
      return Body(t);
    }));
  start.set_value();
  std::vector<double> values;
  for (auto& r : results) values.push_back(r.get());
  return values;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Wall-clock time of the burst as the iteration time; the CPU time the calling threads
// spent in it as a counter (the machine is shared: preemption shows in the wall clock).
void Caller(benchmark::State& State, int Kind) {
  ILogger& logger = Logger(Kind);
  const int threads = int(State.range(0));
  const int burst = BurstSize();
  double cpu = 0;
  for (auto _ : State) {
    std::vector<double> cpuSeconds(static_cast<std::size_t>(threads));
    std::vector<double> seconds = OnThreads(threads, [&](int T) {
      const double cpuStart = ThreadCpuSeconds();
      const auto start = Clock::now();
      for (int i = 0; i < burst; ++i) logger.Line(T * burst + i);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      cpuSeconds[std::size_t(T)] = ThreadCpuSeconds() - cpuStart;
      return wall;
    });
    double mean = 0;
    for (int t = 0; t < threads; ++t) {
      mean += seconds[std::size_t(t)] / threads;
      cpu += cpuSeconds[std::size_t(t)] / threads;
    }
    State.SetIterationTime(mean);
    logger.Drain();
  }
  const double calls = double(State.iterations()) * burst;
  State.counters["ns_per_call"] = benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  State.counters["cpu_ns_per_call"] = cpu / calls * 1e9;
  logger.Write();
}

// Waits until the files stop growing; returns their size.
std::uintmax_t SettledSize(const fs::path& Directory) {
  std::uintmax_t before = ~std::uintmax_t(0);
  for (std::uintmax_t now = SizeOfFiles(Directory); now != before; now = SizeOfFiles(Directory)) {
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return before;
}

void LogLines(ILogger& Logger, int Threads, int Lines) {
  OnThreads(Threads, [&](int T) {
    for (int i = T; i < Lines; i += Threads) Logger.Line(i);
    return 0.0;
  });
  Logger.Drain();
  Logger.Write();
}

void Throughput(benchmark::State& State, int Kind) {
  ILogger& logger = Logger(Kind);
  const int threads = int(State.range(0));
  const int lines = ThroughputLines();
  // An untimed round tells how many bytes a round writes.
  logger.Drain();
  logger.Write();
  std::uintmax_t before = SettledSize(logger.Directory());
  LogLines(logger, threads, lines);
  WaitForSize(logger.Directory(), before + 1);
  const std::uintmax_t bytes = SettledSize(logger.Directory()) - before;
  for (auto _ : State) {
    before = SettledSize(logger.Directory());
    const auto start = Clock::now();
    LogLines(logger, threads, lines);
    WaitForSize(logger.Directory(), before + bytes);
    State.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  State.counters["lines_per_s"] =
      benchmark::Counter(double(State.iterations()) * lines, benchmark::Counter::kIsRate);
  State.counters["bytes_per_line"] = double(bytes) / lines;
}

// ---- timers ----------------------------------------------------------------------------------

void BM_Timers_KVT(benchmark::State& State) {
  TFramework& framework = Framework();
  const int count = TimerCount();
  const TGUID receiver = NewGUID();
  std::vector<TGUID> ids(static_cast<std::size_t>(count));
  for (auto _ : State) {
    for (int i = 0; i < count; ++i) ids[std::size_t(i)] = TMessageTimer::SendPing(receiver, 3600000);
    for (const TGUID& id : ids) TMessageTimer::Cancel(id);
    auto done = MakeRef<TWaitableEvent>(false);
    framework.Bus().SendAndSetEvent(std::make_unique<TPingMessage>(SID_TIMEOUTMANAGER), done);
    done->Wait(std::chrono::milliseconds(-1));
  }
  State.counters["ns_per_op"] = benchmark::Counter(double(State.iterations()) * count * 2,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// boost::asio: the timers live on an io_context run by a worker thread; scheduling and
// cancelling are posted to it, as the bus carries requests to the "TIMEOUT" thread.
void BM_Timers_Asio(benchmark::State& State) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  std::unordered_map<uint64_t, std::unique_ptr<asio::steady_timer>> timers;
  const int count = TimerCount();
  uint64_t next = 0;
  for (auto _ : State) {
    std::vector<uint64_t> ids(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const uint64_t id = ++next;
      ids[std::size_t(i)] = id;
      asio::post(io, [&, id] {
        auto timer = std::make_unique<asio::steady_timer>(io, std::chrono::hours(1));
        timer->async_wait([](const boost::system::error_code&) {});
        timers.emplace(id, std::move(timer));
      });
    }
    for (uint64_t id : ids) asio::post(io, [&, id] { timers.erase(id); });
    std::promise<void> done;
    asio::post(io, [&] { done.set_value(); });
    done.get_future().wait();
  }
  work.reset();
  worker.join();
  State.counters["ns_per_op"] = benchmark::Counter(double(State.iterations()) * count * 2,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void LoggerArguments(benchmark::internal::Benchmark* B) {
  B->ArgName("threads")->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void BM_Caller_KVT(benchmark::State& State) { Caller(State, 0); }
void BM_Caller_Spdlog(benchmark::State& State) { Caller(State, 1); }
void BM_Throughput_KVT(benchmark::State& State) { Throughput(State, 0); }
void BM_Throughput_Spdlog(benchmark::State& State) { Throughput(State, 1); }

BENCHMARK(BM_Caller_KVT)->Apply(LoggerArguments);
BENCHMARK(BM_Caller_Spdlog)->Apply(LoggerArguments);
BENCHMARK(BM_Throughput_KVT)->Apply(LoggerArguments)->Iterations(Smoke() ? 1 : 5);
BENCHMARK(BM_Throughput_Spdlog)->Apply(LoggerArguments)->Iterations(Smoke() ? 1 : 5);
BENCHMARK(BM_Timers_KVT)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Timers_Asio)->Unit(benchmark::kMillisecond)->UseRealTime();

void DropLoggers() {
  for (std::unique_ptr<ILogger>& logger : loggers) logger.reset();
}

}  // namespace
}  // namespace kvt

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kvt::DropLoggers();
  std::error_code error;
  std::filesystem::remove_all(kvt::BenchDirectory(), error);
  return 0;
}
