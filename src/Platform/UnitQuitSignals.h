// SIGINT and SIGTERM for the commands that run until interrupted (ports --watch, counter
// listen): the signals become a readable descriptor that the command's loop waits on.
#pragma once

#include <signal.h>

#include "Platform/UnitFileDescriptor.h"

namespace kvt::tool {

// An eventfd that becomes readable on SIGINT or SIGTERM. A handler rather than signalfd:
// the framework's threads run with the signals unblocked, and any of them may be the one
// that receives the signal; the handler only writes the eventfd. Installed on the first
// call (also where a shell started us in the background with SIGINT ignored).
const platform::TEventFd& QuitSignalDescriptor();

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

}  // namespace kvt::tool
