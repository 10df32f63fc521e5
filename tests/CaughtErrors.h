#pragma once
// Every test program fails the running test when an error is caught and reported (a
// message handler that threw, a failing attach hook): such an error is a fault unless the
// test provokes it. A test that does declares it for its duration:
//
//   const TExpectCaughtErrors expected;
//   ...                                   // a handler throws on purpose
//   EXPECT_EQ(expected.Count(), 1);
//
// Reports from any thread count while an expectation lives.

#include <cstdint>

namespace kvt {

class TExpectCaughtErrors {
public:
  TExpectCaughtErrors();
  ~TExpectCaughtErrors();
  TExpectCaughtErrors(const TExpectCaughtErrors&) = delete;
  TExpectCaughtErrors& operator=(const TExpectCaughtErrors&) = delete;
  // The errors reported since this expectation began.
  int64_t Count() const;

private:
  int64_t FStart;
};

}  // namespace kvt
