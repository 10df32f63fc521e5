// What an exception costs the thread that throws it, with and without its report, and
// beside boost::stacktrace taking and formatting the stack at the throw, in one run.
//
//   BM_ThrowOff                 throw and catch through a few frames, reports switched off
//   BM_ThrowWarm_KVT            the same with reports on, thrown again and again from one
//                               site: the stack captured, each frame's text found in the
//                               report's text cache, the report handed to the file logger
//                               (running, writing to a temporary directory)
//   BM_ThrowCold_KVT            each throw from a site never seen before: the texts of the
//                               site's frames are cold (resolved to unit, function, file and
//                               line); the module's symbol tables and this program's line
//                               tables are warm (loaded once per process by an untimed throw)
//   BM_Throw{Warm,Cold}_BoostStacktrace
//                               the peer: the exception carries boost::stacktrace's text of
//                               the stack (function names from the dynamic symbols only; it
//                               keeps no cache, so warm and cold differ only by the site)
//
// A cold site is a chain of SiteDepth functions instantiated for it alone; the pool holds
// ColdSites chains and every cold throw takes the next one, so a process can run the cold
// rows (ColdPerRun throws each) a few times, repetitions included, before it runs out.
// The difference Reported - Off is the price of one report.
#include <benchmark/benchmark.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <utility>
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

// ---- cold throw sites -------------------------------------------------------------------

constexpr int ColdSites = 512;
constexpr int SiteDepth = 4;
constexpr int ColdPerRun = 64;

volatile int GSiteMark = 0;  // makes every site's code differ, so no two are folded into one

template <class E, int Site, int Level>
[[gnu::noinline]] void ThrowFromSite() {
  GSiteMark = Site * SiteDepth + Level;
  if constexpr (Level == 0) {
    throw E("benchmark");
  } else {
    ThrowFromSite<E, Site, Level - 1>();
    benchmark::ClobberMemory();
  }
}

template <class E, int... Sites>
constexpr std::array<void (*)(), sizeof...(Sites)> SiteTable(std::integer_sequence<int, Sites...>) {
  return {&ThrowFromSite<E, Sites, SiteDepth - 1>...};
}

int GNextColdSite = 0;  // shared by both sides: no site is thrown from twice

// Throws once from the next unused site; false when the pool is used up.
template <class E>
bool ThrowFromNewSite() {
  static constexpr auto sites = SiteTable<E>(std::make_integer_sequence<int, ColdSites>());
  if (GNextColdSite >= ColdSites) return false;
  try {
    sites[std::size_t(GNextColdSite++)]();
  } catch (const E& e) {
    benchmark::DoNotOptimize(e.what());
  }
  return true;
}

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

void BM_ThrowWarm_KVT(benchmark::State& State) {
  Framework();
  TExceptionHandler::Install();
  ThrowAndCatch<EBenchError>();  // the symbols of these frames are read once, untimed
  for (auto _ : State) ThrowAndCatch<EBenchError>();
  TExceptionHandler::Uninstall();
}

void BM_ThrowWarm_BoostStacktrace(benchmark::State& State) {
  Framework();
  TExceptionHandler::Uninstall();
  for (auto _ : State) ThrowAndCatch<EBenchTraced>();
}

template <class E>
void ThrowCold(benchmark::State& State) {
  for (auto _ : State)
    if (!ThrowFromNewSite<E>()) {
      State.SkipWithError("the pool of cold throw sites is used up: fewer repetitions");
      break;
    }
}

void BM_ThrowCold_KVT(benchmark::State& State) {
  Framework();
  TExceptionHandler::Install();
  ThrowAndCatch<EBenchError>();  // the module's tables loaded, untimed
  ThrowCold<EBenchError>(State);
  TExceptionHandler::Uninstall();
}

void BM_ThrowCold_BoostStacktrace(benchmark::State& State) {
  Framework();
  TExceptionHandler::Uninstall();
  ThrowAndCatch<EBenchTraced>();
  ThrowCold<EBenchTraced>(State);
}

BENCHMARK(BM_ThrowOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThrowWarm_KVT)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThrowWarm_BoostStacktrace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThrowCold_KVT)->Iterations(ColdPerRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThrowCold_BoostStacktrace)->Iterations(ColdPerRun)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kvt

BENCHMARK_MAIN();
