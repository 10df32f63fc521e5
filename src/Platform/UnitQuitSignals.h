#pragma once
// SIGINT and SIGTERM for programs that end (or cancel what they do) when asked: the
// signals become a readable descriptor that an event loop waits on (kvt-tool's commands
// that run until interrupted and its downloads; the application's main loop).

#include <signal.h>

#include "Platform/UnitFileDescriptor.h"

namespace kvt::platform {

// An eventfd that becomes readable on SIGINT or SIGTERM. A handler rather than signalfd:
// the framework's threads run with the signals unblocked, and any of them may be the one
// that receives the signal; the handler only writes the eventfd. Installed on the first
// call (also where a shell started us in the background with SIGINT ignored).
const TEventFd& QuitSignalDescriptor();
// Gives SIGINT and SIGTERM back their default action (ending the process).
void RestoreDefaultQuitSignals() noexcept;

// Blocks SIGINT and SIGTERM on the calling thread while it lives, so every thread started
// from it meanwhile inherits the block. The database engine's threads must run so: their
// waits do not survive a signal, and detaching afterwards never ends. Threads started
// earlier (the framework's) take the signal instead.
class TQuitSignalsBlocked {
public:
  TQuitSignalsBlocked();
  ~TQuitSignalsBlocked();
  TQuitSignalsBlocked(const TQuitSignalsBlocked&) = delete;
  TQuitSignalsBlocked& operator=(const TQuitSignalsBlocked&) = delete;

private:
  sigset_t FPrevious;
};

}  // namespace kvt::platform
