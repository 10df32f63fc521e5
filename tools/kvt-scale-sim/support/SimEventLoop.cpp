/*
 * Runs a single-threaded poll loop. Each round polls the signal descriptor and every watched
 * descriptor with a timeout that reaches at most to the nearest timer, runs the handlers of the
 * ready descriptors, and then fires the timers that are due. Watches are kept in a map by
 * descriptor and timers in a map by increasing id. Both are looked up again before each call, so
 * handlers may add, cancel or unwatch during dispatch. A SIGINT or SIGTERM read from the signalfd
 * ends Run with exit code 0.
 */
#include "SimEventLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace kvt::sim {

TEventLoop::TEventLoop() {
  ::signal(SIGPIPE, SIG_IGN);  // a control client that goes away must not end the simulator
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // The signals must be blocked for signalfd to receive them; otherwise their default action would
  // end the process.
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigprocmask");
  FSignalFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (FSignalFd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
}

TEventLoop::~TEventLoop() {
  if (FSignalFd >= 0) ::close(FSignalFd);
}

void TEventLoop::WatchFd(int fd, short events, TFdHandler handler) {
  // Watching a descriptor again replaces its handler and gives it a new generation, so an event
  // polled under the old watch is skipped.
  FWatches[fd] = TWatch{events, std::move(handler), FNextGeneration++};
}

void TEventLoop::SetFdEvents(int fd, short events) {
  auto it = FWatches.find(fd);
  if (it != FWatches.end()) it->second.events = events;
}

void TEventLoop::UnwatchFd(int fd) { FWatches.erase(fd); }

TEventLoop::TTimerId TEventLoop::After(TMillis delay, TTimerHandler handler) {
  return At(TClock::now() + delay, std::move(handler));
}

TEventLoop::TTimerId TEventLoop::At(TTime when, TTimerHandler handler) {
  TTimerId id = FNextTimer++;
  FTimers.emplace(id, TTimer{when, std::move(handler)});
  return id;
}

void TEventLoop::Cancel(TTimerId id) { FTimers.erase(id); }

void TEventLoop::Quit(int exitCode) {
  FQuit = true;
  FExitCode = exitCode;
}

int TEventLoop::PollTimeoutMs() const {
  if (FTimers.empty()) return -1;
  TTime next = TTime::max();
  for (const auto& [id, timer] : FTimers) next = std::min(next, timer.when);
  // Rounded up so poll does not wake a fraction early and spin; for example, 2.3 ms left gives 3.
  auto wait = std::chrono::ceil<TMillis>(next - TClock::now()).count();
  // Overdue timers give 0, and the 60 s cap only bounds a single wait.
  return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
}

void TEventLoop::RunDueTimers() {
  // Timers that fall due while others run wait for the next round, so a timer that
  // re-arms itself with no delay cannot starve the descriptors.
  TTime now = TClock::now();
  std::vector<TTimerId> due;
  for (const auto& [id, timer] : FTimers)
    if (timer.when <= now) due.push_back(id);
  // Sorts by due time and breaks ties by id, which rises with creation, so timers set for the same
  // moment fire in the order they were set.
  std::sort(due.begin(), due.end(), [this](TTimerId a, TTimerId b) {
    const TTimer& ta = FTimers.at(a);
    const TTimer& tb = FTimers.at(b);
    return ta.when != tb.when ? ta.when < tb.when : a < b;
  });
  for (TTimerId id : due) {
    auto it = FTimers.find(id);
    if (it == FTimers.end()) continue;  // cancelled by an earlier handler
    // The handler is moved out and its entry erased before the call, so the handler can cancel
    // timers or set new ones, including one that runs itself again.
    TTimerHandler handler = std::move(it->second.handler);
    FTimers.erase(it);
    handler();
    // A Quit inside a handler skips the remaining due timers.
    if (FQuit) return;
  }
}

int TEventLoop::Run() {
  while (!FQuit) {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> generations;
    // Slot 0 always holds the signal descriptor, and its generation 0 never matches a watch
    // because generations start at 1.
    fds.push_back({FSignalFd, POLLIN, 0});
    generations.push_back(0);
    for (const auto& [fd, watch] : FWatches) {
      fds.push_back({fd, watch.events, 0});
      generations.push_back(watch.generation);
    }
    int ready = ::poll(fds.data(), fds.size(), PollTimeoutMs());
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    // A termination signal wins: the descriptor events and timers of this round are not handled.
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info;
      // Drains every queued signal record before stopping.
      while (::read(FSignalFd, &info, sizeof info) == sizeof info) {}
      Quit(0);
      break;
    }
    for (std::size_t i = 1; ready > 0 && i < fds.size() && !FQuit; ++i) {
      if (fds[i].revents == 0) continue;
      auto it = FWatches.find(fds[i].fd);
      // A handler may have closed this descriptor, or closed it and watched a new one
      // that got the same number: the generation tells them apart.
      if (it == FWatches.end() || it->second.generation != generations[i]) continue;
      // The handler is copied rather than referenced so it stays alive if it unwatches its own
      // descriptor.
      TFdHandler handler = it->second.handler;
      handler(fds[i].revents);
    }
    // Also runs when poll returned because of the timeout or EINTR.
    if (!FQuit) RunDueTimers();
  }
  return FExitCode;
}

}  // namespace kvt::sim
