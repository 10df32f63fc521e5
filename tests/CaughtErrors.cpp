// Caught errors fail the running test unless the test expects them (see CaughtErrors.h).
// Linked into every test program.
#include "CaughtErrors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Platform/UnitErrorHook.h"

namespace kvt {

namespace {

std::atomic<int> CaughtErrorExpectations{0};
std::atomic<int64_t> CaughtErrorsReported{0};

void FailOnUnexpectedCaughtError(std::string_view Text, std::string_view Location) {
  CaughtErrorsReported.fetch_add(1, std::memory_order_acq_rel);
  if (CaughtErrorExpectations.load(std::memory_order_acquire) > 0) return;
  ADD_FAILURE() << "An error was caught at " << Location << " that no test expected: " << Text;
}

// Installed once the test run starts, removed when it ends: what framework shutdown
// reports after the last test belongs to no test.
class TCaughtErrorsFatal final : public ::testing::Environment {
public:
  void SetUp() override { platform::SetErrorHook(FailOnUnexpectedCaughtError); }
  void TearDown() override { platform::SetErrorHook({}); }
};

[[maybe_unused]] ::testing::Environment* const CaughtErrorsFatalInstalled =
    ::testing::AddGlobalTestEnvironment(new TCaughtErrorsFatal);

}  // namespace

TExpectCaughtErrors::TExpectCaughtErrors() : FStart(CaughtErrorsReported.load(std::memory_order_acquire)) {
  CaughtErrorExpectations.fetch_add(1, std::memory_order_acq_rel);
}

TExpectCaughtErrors::~TExpectCaughtErrors() { CaughtErrorExpectations.fetch_sub(1, std::memory_order_acq_rel); }

int64_t TExpectCaughtErrors::Count() const { return CaughtErrorsReported.load(std::memory_order_acquire) - FStart; }

}  // namespace kvt
