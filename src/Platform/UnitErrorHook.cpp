// The process-wide hook for caught errors.
#include "Platform/UnitErrorHook.h"

#include <memory>
#include <mutex>
#include <utility>

namespace kvt::platform {

namespace {

// The hook is shared rather than copied under the lock: a report calls it outside the
// lock (the hook may take its time, or report again), while another thread replaces it.
struct THookSlot {
  std::mutex Lock;
  std::shared_ptr<const TErrorHook> Hook;
};

THookSlot& Slot() {
  static THookSlot slot;
  return slot;
}

}  // namespace

TErrorHook SetErrorHook(TErrorHook Hook) {
  auto next = Hook ? std::make_shared<const TErrorHook>(std::move(Hook)) : nullptr;
  std::shared_ptr<const TErrorHook> previous;
  {
    std::lock_guard lock(Slot().Lock);
    previous = std::exchange(Slot().Hook, std::move(next));
  }
  return previous ? *previous : TErrorHook{};
}

void ReportCaughtError(std::string_view Text, std::string_view Location) noexcept {
  std::shared_ptr<const TErrorHook> hook;
  {
    std::lock_guard lock(Slot().Lock);
    hook = Slot().Hook;
  }
  if (!hook) return;
  try {
    (*hook)(Text, Location);
  } catch (...) {
  }
}

}  // namespace kvt::platform
