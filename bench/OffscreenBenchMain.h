#pragma once
// The main of a benchmark program that draws with Qt but shows nothing: an offscreen
// QGuiApplication (unless the caller chose a platform) around Google Benchmark's run.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <cstdlib>

namespace kvt::bench {

inline int RunOffscreenBenchmarks(int& argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kvt::bench
