#pragma once
// Starting and ending the messaging framework of a program, in order: the message system
// (its main endpoint on the calling thread), the timer service, the file logger; at the
// end the bus shuts down (handlers detached in reverse order, the log written out) and
// the pieces go in reverse order.
//
//   int main(int argc, char** argv) {
//     kvt::TFramework framework(kvt::TFrameworkOptions::FromCommandLine(argc, argv));
//     kvt::TLogging::Normal("started");
//     ...  // attach handlers, MessageSystem().Send(...), TMessageTimer::Send(...)
//   }      // shuts down here
//
// Programs with further services (serial port service, scale handler) start them after
// the framework and register them with MessageSystem().AddMessageHandler, so that the
// shutdown detaches them before the logger and the timer service.

#include <memory>
#include <string>

#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

struct TFrameworkOptions {
  std::string FirstParameter;         // the program's first parameter: ".ini" in it switches the file logger off
  std::string ExecutablePath;         // where the ".log" marker is looked for; empty: the running executable
  std::string LogBaseName;            // empty: $XDG_STATE_HOME/kvt/log/<program name>
  bool MirrorLogToStderr = false;     // every log line also on stderr
  bool FileLogging = true;            // false: no file logger (log lines go to stderr)
  bool ExceptionReports = true;       // every exception our code throws is logged with its stack
  // Default level of every thread: what a run needs to be understood afterwards. The
  // ".log" marker raises it to llVerbose (every byte on the serial lines).
  TLogLevel LogLevel = llNormal;
  const ITimerClock* Clock = nullptr;  // tests only

  // The first parameter taken from the command line.
  static TFrameworkOptions FromCommandLine(int argc, char** argv);
};

class TFramework {
public:
  explicit TFramework(const TFrameworkOptions& Options = {});
  ~TFramework();
  TFramework(const TFramework&) = delete;
  TFramework& operator=(const TFramework&) = delete;

  TMessageSystem& Bus() const noexcept { return *FBus; }
  // Null when the file logger was not started.
  TFileLoggingHandler* Logger() const noexcept { return FLogger.get(); }
  TTimerHandler& Timers() const noexcept { return *FTimers; }
  // True when the ".log" marker switched verbose logging on.
  bool VerboseMarker() const noexcept { return FVerboseMarker; }

  // Ends the framework now (the destructor does it otherwise): the bus shuts down, the
  // log is written out and LogWrite goes back to stderr.
  void ShutDown();

private:
  std::unique_ptr<TMessageSystem> FBus;
  TRef<TTimerHandler> FTimers;
  TRef<TFileLoggingHandler> FLogger;
  bool FVerboseMarker = false;
  bool FExceptionReports = false;
};

}  // namespace kvt
