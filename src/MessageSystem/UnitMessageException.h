#pragma once
// Exception reports: every exception our own code throws, handled or not, is logged once
// as an error of the raising thread with its class chain, its message and the call stack
// at the throw, resolved to unit, function, source file and line where symbols exist.
// System faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) are written straight to the current
// log file and to stderr before the process ends by the signal.
//
//   TExceptionHandler::Install();    // TFramework does this at its start
//   ...
//   throw EConvertError("...");      // logged:
//
//   Exception Code:        [C++: Exception]
//   Exception Information: [EConvertError <- std::runtime_error <- std::exception]
//   Exception message:     [...]
//   $000055D4C3A0B1F2\tkvt\tUnitDateTime.EncodeDate in UnitDateTime.cpp:76 (+$4e)
//   ...
//
// Language exceptions are seen through the throw hook (UnitThrowHook.cpp), which must be
// linked into the executable itself (CMake target kvt_throw_hook): it stands in front of
// the C++ runtime's throw and hands every throw to the handler before passing it on.
// Without it only system faults are reported.
//
// See docs/ExceptionReports.md.

#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kvt {

class TExceptionHandler {
public:
  // Starts reporting (again); the calling thread gets an alternate signal stack. Warms
  // up the stack capture so that its first use does not load libraries mid-report.
  static void Install();
  // Stops reporting and gives the fault signals back to their previous handlers.
  static void Uninstall();
  static bool Installed() noexcept;
  // True when the executable carries the throw hook.
  static bool ThrowHookLinked() noexcept;

  // The log file a system fault is appended to: the hour's file of this base name and
  // extension (as the file logger names it). Empty: stderr only.
  static void SetFaultLogFile(std::string_view BaseName, std::string_view Extension);
  // Gives the calling thread an alternate signal stack, so that a stack overflow on it is
  // reported too (once per thread; Install does it for its caller).
  static void PrepareThread();
};

// Exceptions of this class and of classes derived from it are not reported.
void IgnoreExceptionClass(const std::type_info& Class);

// The symbol text of one code address: "$<16 hex digits>\t<module>\t" and, where the
// module's symbols know the address, "<unit>.<function> in <file>:<line> (+$<displacement>)".
std::string GetSymbol(uintptr_t Address);
// Unit and function of a code address; false when its module has no symbols for it.
bool GetAddress(uintptr_t Address, std::string& Unit, std::string& Function);

// The exception code of a language exception in a report.
inline constexpr std::string_view ReportLanguageException = "C++: Exception";

namespace detail {
// Reports a throw as the throw hook sees it (tests call it to stand in for the hook).
void ReportThrow(void* Object, const std::type_info* Type, void* RaiseAddress) noexcept;
}  // namespace detail

}  // namespace kvt
