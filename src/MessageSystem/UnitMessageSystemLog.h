#pragma once
// How the message system reports: log lines through a replaceable sink (the file logger
// installs itself; until then lines go to stderr), debugger output lines (stderr unless
// a hook takes them), and the exception classes of the framework.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kvt {

enum TLogLevel : uint8_t { llOff, llMinimal, llNormal, llDetails, llVerbose };
enum TLogCategory : uint8_t { lcSystem, lcLogic, lcWarning, lcError, lcBug };

// The fixed-width texts of a log line: "(SYSTEM) " ... "===BUG===" (9 characters) and
// "OFF    " ... "VERBOSE" (7 characters).
const char* LogCategoryText(TLogCategory Category) noexcept;
const char* LogLevelText(TLogLevel Level) noexcept;

// Receives every log call of the process. May be called from any thread at once; may
// throw (the callers contain it).
class ILogSink {
public:
  virtual ~ILogSink() = default;
  virtual void Write(TLogCategory Category, TLogLevel Level, std::string_view Text, std::string_view Module,
                     std::string_view Function) = 0;
  // Writes out whatever is buffered (called before the process is brought down).
  virtual void Flush() {}
};

// Installs the sink (null: back to stderr). The sink must stay alive until it is
// replaced; install it before other threads log.
void SetLogSink(ILogSink* Sink) noexcept;
ILogSink* GetLogSink() noexcept;
void LogWrite(TLogCategory Category, TLogLevel Level, std::string_view Text, std::string_view Module = {},
              std::string_view Function = {});
void LogFlush();

// One line of debugger output: local time "yyyy-mm-dd hh:nn:ss.zzz", a blank, the text.
// Goes to stderr unless a hook is installed (tests read the lines).
using TDebugOutputHook = void (*)(std::string_view Line);
void SetDebugOutputHook(TDebugOutputHook Hook) noexcept;
void DebugOut(std::string_view Text) noexcept;

// Errors the framework raises to its callers with fixed texts.
class EMessageSystemException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A violated precondition (a programming error): the text names the module.
class EMessageSystemAssertion : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

[[noreturn]] void RaiseAssertion(std::string_view Text, std::string_view Module = "UnitMessageSystem");

// Class name of an exception object as this system writes it ("EDatasetException",
// "std::runtime_error"); the namespace kvt is left out.
std::string ExceptionClassName(const std::exception& E);
std::string TypeName(const std::type_info& Type);
std::string ExceptionClassName(std::exception_ptr E);
std::string ExceptionText(std::exception_ptr E);

}  // namespace kvt
