// The quit signals as a descriptor, and blocking them for threads to come.
#include "Platform/UnitQuitSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace kvt::platform {

namespace {

// File scope lets the signal handler reach it; it is set before the handler is installed.
int QuitEventFd = -1;

void OnQuitSignal(int) {
  const uint64_t one = 1;
  // Writing 1 adds to the eventfd counter; write is async-signal-safe, and its result is ignored
  // since the handler can do nothing about it.
  [[maybe_unused]] const ssize_t n = ::write(QuitEventFd, &one, sizeof one);
}

sigset_t QuitSignals() {
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  return quitSignals;
}

}  // namespace

const TEventFd& QuitSignalDescriptor() {
  static const TEventFd signalled;
  // The eventfd is created once, but every call installs the handler again, which also overrides
  // an inherited ignore.
  QuitEventFd = signalled.Fd();
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART restarts system calls the signal interrupted instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0)
    ThrowLastError("sigaction");
  return signalled;
}

void RestoreDefaultQuitSignals() noexcept {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

TQuitSignalsBlocked::TQuitSignalsBlocked() {
  const sigset_t quitSignals = QuitSignals();
  // The previous mask is saved so the destructor restores exactly it, which keeps nested guards
  // correct.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &quitSignals, &FPrevious); error != 0)
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
}

TQuitSignalsBlocked::~TQuitSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr); }

}  // namespace kvt::platform
