#pragma once
// Errors that were caught so the program carries on: a message handler that threw, an
// attach or detach hook that failed. The code that contains such an exception logs it and
// also hands it to one process-wide hook, so that the program can tell someone: the
// application shows it to the user, the test programs fail the running test. Without a
// hook (the default) the report ends with the log.
//
//   platform::TScopedErrorHook hook([](std::string_view Text, std::string_view Location) { ... });
//
// The hook runs on the thread that caught the exception; it must marshal anything that
// belongs to another thread itself. Reports and installs may come from any thread.

#include <functional>
#include <string_view>

namespace kvt::platform {

// Text: what failed and why; Location: "Unit.Function" of the code that caught it.
using TErrorHook = std::function<void(std::string_view Text, std::string_view Location)>;

// Installs Hook (empty: none) and returns the one it replaces. A report running meanwhile
// finishes with the hook it started with.
TErrorHook SetErrorHook(TErrorHook Hook);

// Hands a caught error to the hook, if any. Never throws: a hook that fails is ignored, as
// the caller is already handling a failure.
void ReportCaughtError(std::string_view Text, std::string_view Location) noexcept;

// Installs a hook for its lifetime and puts the previous one back.
class TScopedErrorHook {
public:
  explicit TScopedErrorHook(TErrorHook Hook) : FPrevious(SetErrorHook(std::move(Hook))) {}
  ~TScopedErrorHook() { SetErrorHook(std::move(FPrevious)); }
  TScopedErrorHook(const TScopedErrorHook&) = delete;
  TScopedErrorHook& operator=(const TScopedErrorHook&) = delete;

private:
  TErrorHook FPrevious;
};

}  // namespace kvt::platform
