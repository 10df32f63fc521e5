// The process-wide hook for caught errors: scoped hooks nest and give the previous one back,
// and a hook that fails cannot throw into the code that is already handling a failure.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/UnitErrorHook.h"

namespace kvt::platform {
namespace {

TEST(ErrorHook, ScopedHooksNestAndTheFailingOneIsContained) {
  std::vector<std::string> seen;
  {
    const TScopedErrorHook outer([&seen](std::string_view Text, std::string_view Location) {
      seen.push_back(std::string(Location) + ": " + std::string(Text));
    });
    ReportCaughtError("first", "Unit.A");
    {
      const TScopedErrorHook inner([](std::string_view, std::string_view) { throw std::runtime_error("hook failed"); });
      EXPECT_NO_THROW(ReportCaughtError("lost", "Unit.B"));
    }
    ReportCaughtError("second", "Unit.C");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Unit.A: first", "Unit.C: second"}));
}

}  // namespace
}  // namespace kvt::platform
