/*
 * Formats and routes the message system's log and debug output. LogWrite hands each call to an
 * installed sink, or else builds one tab-separated line (local time, category, level, text,
 * module, function) and writes it to stderr. DebugOut writes a timestamped line to a hook or to
 * stderr and never throws. The sink and the hook are atomic pointers, so they can be swapped while
 * other threads log. The remaining helpers raise assertions with the module name appended, and
 * turn exception objects or exception_ptrs into demangled class names (without the kvt prefix) and
 * message texts.
 */
#include "MessageSystem/UnitMessageSystemLog.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

namespace kvt {

namespace {

std::atomic<ILogSink*> GLogSink{nullptr};
std::atomic<TDebugOutputHook> GDebugOutputHook{nullptr};

const char* const CategoryTexts[] = {"(SYSTEM) ", "(LOGIC)  ", "=WARNING=", "==ERROR==", "===BUG==="};
const char* const LevelTexts[] = {"OFF    ", "MINIMAL", "NORMAL ", "DETAILS", "VERBOSE"};

std::string LocalTimeText() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second: for example, an epoch count ending in 12345 ms
  // gives 345.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return buffer;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  std::string result = status == 0 && demangled ? demangled.get() : name;
  // Five characters, the length of "kvt::".
  if (result.starts_with("kvt::")) result.erase(0, 5);
  return result;
}

}  // namespace

// The modulo keeps out-of-range values inside the five-entry tables; for example, 7 maps to index
// 2.
const char* LogCategoryText(TLogCategory Category) noexcept { return CategoryTexts[Category % 5]; }
const char* LogLevelText(TLogLevel Level) noexcept { return LevelTexts[Level % 5]; }

void SetLogSink(ILogSink* Sink) noexcept { GLogSink.store(Sink, std::memory_order_release); }
ILogSink* GetLogSink() noexcept { return GLogSink.load(std::memory_order_acquire); }

void LogWrite(TLogCategory Category, TLogLevel Level, std::string_view Text, std::string_view Module,
              std::string_view Function) {
  if (ILogSink* sink = GetLogSink()) {
    sink->Write(Category, Level, Text, Module, Function);
    return;
  }
  std::string line = LocalTimeText();
  line += '\t';
  line += LogCategoryText(Category);
  line += '\t';
  line += LogLevelText(Level);
  line += '\t';
  line += Text;
  line += '\t';
  line += Module;
  line += '\t';
  line += Function;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogFlush() {
  if (ILogSink* sink = GetLogSink()) sink->Flush();
  // stderr is flushed as well, even when a sink is installed.
  std::fflush(stderr);
}

void SetDebugOutputHook(TDebugOutputHook Hook) noexcept { GDebugOutputHook.store(Hook, std::memory_order_release); }

void DebugOut(std::string_view Text) noexcept {
  try {
    std::string line = LocalTimeText();
    line += ' ';
    line += Text;
    if (TDebugOutputHook hook = GDebugOutputHook.load(std::memory_order_acquire)) {
      // When a hook is installed, it gets the line without the trailing newline.
      hook(line);
      return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Debugger output is the last resort: nothing is left to report a failure to.
  }
}

void RaiseAssertion(std::string_view Text, std::string_view Module) {
  std::string text(Text);
  text += " (";
  text += Module;
  text += ')';
  // The thrown text ends with the module in parentheses, for example "AddMessage: no message
  // (UnitMessageSystem)".
  throw EMessageSystemAssertion(text);
}

std::string ExceptionClassName(const std::exception& E) { return Demangle(typeid(E).name()); }
std::string TypeName(const std::type_info& Type) { return Demangle(Type.name()); }

std::string ExceptionClassName(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return ExceptionClassName(e);
  } catch (...) {
    // For exceptions not derived from std::exception, the type comes from the ABI's
    // current-exception query, made inside the catch block where it is valid.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : "unknown";
  }
}

std::string ExceptionText(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Exceptions not derived from std::exception give empty text.
    return {};
  }
}

}  // namespace kvt
