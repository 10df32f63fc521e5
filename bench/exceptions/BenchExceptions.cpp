// What an exception costs the thread that throws it, with and without its report, and
// beside boost::stacktrace taking and formatting the stack at the throw, in one run.
//
//   Throw/Off                 throw and catch through a few frames, reports switched off
//   Throw/Reported            the same with reports on: the stack captured, resolved to
//                             unit, function, file and line, and the report handed to the
//                             file logger (running, writing to a temporary directory)
//   Throw/BoostStacktrace     the peer: the exception carries boost::stacktrace's text of
//                             the stack (function names from the dynamic symbols only)
//
// The difference Reported - Off is the price of one report.
#include <benchmark/benchmark.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "MessageSystem/UnitFramework.h"
#include "MessageSystem/UnitMessageException.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

class EBenchError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class EBenchTraced : public std::runtime_error {
public:
  explicit EBenchTraced(const char* Text)
      : std::runtime_error(Text), FStack(boost::stacktrace::to_string(boost::stacktrace::stacktrace())) {}
  std::string FStack;
};

template <class E>
[[gnu::noinline]] void ThrowAt(int Depth) {
  if (Depth == 0) throw E("benchmark");
  ThrowAt<E>(Depth - 1);
  benchmark::ClobberMemory();
}

constexpr int Depth = 6;

// The framework with its file logger in a directory of its own, for the whole run.
class TBenchFramework {
public:
  TBenchFramework() : FDirectory(fs::temp_directory_path() / ("kvt-bench-exceptions-" + std::to_string(getpid()))) {
    fs::create_directories(FDirectory);
    TFrameworkOptions options;
    options.LogBaseName = (FDirectory / "bench").string();
    FFramework = std::make_unique<TFramework>(options);
  }
  ~TBenchFramework() {
    FFramework.reset();
    std::error_code ignored;
    fs::remove_all(FDirectory, ignored);
  }

private:
  fs::path FDirectory;
  std::unique_ptr<TFramework> FFramework;
};

TBenchFramework& Framework() {
  static TBenchFramework framework;
  return framework;
}

template <class E>
void ThrowAndCatch() {
  try {
    ThrowAt<E>(Depth);
  } catch (const E& e) {
    benchmark::DoNotOptimize(e.what());
  }
}

void BM_ThrowOff(benchmark::State& State) {
  Framework();
  TExceptionHandler::Uninstall();
  for (auto _ : State) ThrowAndCatch<EBenchError>();
}

void BM_ThrowReported(benchmark::State& State) {
  Framework();
  TExceptionHandler::Install();
  ThrowAndCatch<EBenchError>();  // the symbols of these frames are read once, untimed
  for (auto _ : State) ThrowAndCatch<EBenchError>();
  TExceptionHandler::Uninstall();
}

void BM_ThrowBoostStacktrace(benchmark::State& State) {
  Framework();
  TExceptionHandler::Uninstall();
  for (auto _ : State) ThrowAndCatch<EBenchTraced>();
}

BENCHMARK(BM_ThrowOff)->Name("Throw/Off")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThrowReported)->Name("Throw/Reported")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThrowBoostStacktrace)->Name("Throw/BoostStacktrace")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kvt

BENCHMARK_MAIN();
