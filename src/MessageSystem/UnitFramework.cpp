#include "MessageSystem/UnitFramework.h"

#include <filesystem>

#include "DataSet/UnitStreams.h"
#include "MessageSystem/UnitMessageException.h"

namespace kvt {

namespace {
// Stream errors found where nothing can be raised (bytes lost when a buffered stream is
// destroyed) go to the log file while the framework runs, not to a stderr nobody reads.
void LogStreamErrorToFile(std::string_view Text) {
  try {
    TLogging::Error("%s", std::string(Text));
  } catch (...) {
  }
}
}  // namespace

TFrameworkOptions TFrameworkOptions::FromCommandLine(int argc, char** argv) {
  TFrameworkOptions options;
  if (argc > 1 && argv[1]) options.FirstParameter = argv[1];
  return options;
}

TFramework::TFramework(const TFrameworkOptions& Options) : FBus(std::make_unique<TMessageSystem>()) {
  try {
    FTimers = StartTimerService(Options.Clock);
    TFileLoggingOptions logging;
    logging.BaseName = Options.LogBaseName.empty() ? DefaultLogBaseName() : Options.LogBaseName;
    if (Options.ExceptionReports && !TExceptionHandler::Installed()) {
      TExceptionHandler::Install();
      FExceptionReports = true;
      if (Options.FileLogging) TExceptionHandler::SetFaultLogFile(logging.BaseName, logging.Extension);
    }
    if (!Options.FileLogging) return;
    logging.FirstParameter = Options.FirstParameter;
    logging.MirrorToStderr = Options.MirrorLogToStderr;
    logging.Level = Options.LogLevel;
    FLogger = StartFileLogging(logging);
    SetStreamLogHook(&LogStreamErrorToFile);
    // The marker beside the executable switches verbose logging on for every thread
    // (also when the first parameter switched the file logger off).
    const std::string executable = Options.ExecutablePath.empty() ? ExecutablePath() : Options.ExecutablePath;
    std::error_code error;
    if (executable.empty() || !std::filesystem::exists(LogMarkerPath(executable), error)) return;
    FVerboseMarker = true;
    TLogging::Settings(logging.BaseName + logging.Extension, llVerbose, 5000);
    TLogging::LogMessage(llMinimal, lcSystem, Format("Verbose logging switched on by [%s]", LogMarkerPath(executable)));
  } catch (...) {
    ShutDown();
    throw;
  }
}

TFramework::~TFramework() { ShutDown(); }

void TFramework::ShutDown() {
  if (!FBus) return;
  // Handlers are detached in reverse order of their registration: services started
  // after the framework first, then the file logger (which writes its buffer out),
  // then the timer service.
  FBus->ShutDown();
  if (FExceptionReports) TExceptionHandler::Uninstall();
  FExceptionReports = false;
  SetStreamLogHook(nullptr);
  detail::RouteLogInterfaceToFileLogger(false);
  FLogger.reset();
  FTimers.reset();
  FBus.reset();
  SetTimerClock(nullptr);
}

}  // namespace kvt
