// One-threaded poll loop shared by the simulators: file descriptors with handlers,
// one-shot timers on the monotonic clock, and a clean stop on SIGINT/SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace kvt::sim {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;
using TMillis = std::chrono::milliseconds;

class TEventLoop {
public:
  using TFdHandler = std::function<void(short revents)>;
  using TTimerHandler = std::function<void()>;
  using TTimerId = std::uint64_t;

  // Blocks SIGINT and SIGTERM for the process and receives them through a signalfd, so
  // a termination request ends Run() and the owners' destructors tidy up.
  TEventLoop();
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  void WatchFd(int fd, short events, TFdHandler handler);
  void SetFdEvents(int fd, short events);
  void UnwatchFd(int fd);

  TTimerId After(TMillis delay, TTimerHandler handler);
  TTimerId At(TTime when, TTimerHandler handler);
  void Cancel(TTimerId id);

  // Runs until Quit() or a termination signal; returns the exit code.
  int Run();
  void Quit(int exitCode = 0);

private:
  struct TWatch {
    short events;
    TFdHandler handler;
    std::uint64_t generation;
  };
  struct TTimer {
    TTime when;
    TTimerHandler handler;
  };

  void RunDueTimers();
  int PollTimeoutMs() const;

  int FSignalFd = -1;
  bool FQuit = false;
  int FExitCode = 0;
  std::uint64_t FNextGeneration = 1;
  TTimerId FNextTimer = 1;
  std::map<int, TWatch> FWatches;
  std::map<TTimerId, TTimer> FTimers;
};

}  // namespace kvt::sim
