/*
 * Checks the descriptor wrapper, the system error type, the event counter and the poll set against
 * real kernel objects: a pipe, an event descriptor and a failed open. TFd ownership is traced
 * through moves, release and reset by asking whether each pipe end is still open. The event tests
 * count signals and wait through WaitForFd or TPollSet, one of them signalled from a second
 * thread.
 */
#include "Platform/UnitFileDescriptor.h"

#include <gtest/gtest.h>

#include "DescriptorIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileDescriptor, ClosesOnDestructionAndFollowsMoves) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  // The two ends share the pipe's inode; their access modes tell them apart.
  const std::optional<kvt::test::TDescriptorIdentity> readEnd = kvt::test::DescriptorIdentity(raw[0]);
  const std::optional<kvt::test::TDescriptorIdentity> writeEnd = kvt::test::DescriptorIdentity(raw[1]);
  ASSERT_TRUE(readEnd && writeEnd);
  // Compares against the identity recorded while the end was open, so a number reused by a later
  // open is not taken for the pipe end.
  const auto IsOpen = [&](int Fd) { return kvt::test::StillOpen(Fd, Fd == raw[0] ? *readEnd : *writeEnd); };
  {
    TFd reader(raw[0]);
    TFd writer(raw[1]);
    TFd moved(std::move(reader));
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(moved.Get(), raw[0]);
    writer = std::move(moved);  // closes the write end, takes the read end
    EXPECT_FALSE(IsOpen(raw[1]));
    EXPECT_TRUE(IsOpen(raw[0]));
    // Release hands the number back without closing it. Reset takes it again, so leaving the scope
    // closes the read end.
    const int released = writer.Release();
    EXPECT_FALSE(writer.Valid());
    writer.Reset(released);
  }
  EXPECT_FALSE(IsOpen(raw[0]));
}

TEST(FileDescriptor, OpenFailureCarriesErrnoCallAndPath) {
  try {
    OpenFd("/nonexistent/kvt/device", O_RDONLY);
    FAIL() << "no exception";
  } catch (const ESystemError& error) {
    EXPECT_EQ(error.Errno(), ENOENT);
    EXPECT_EQ(error.Call(), "open");
    EXPECT_EQ(error.Subject(), "/nonexistent/kvt/device");
    EXPECT_TRUE(error.Hint().empty());
    // The message carries the numeric errno; ENOENT is 2 on Linux.
    EXPECT_NE(std::string(error.what()).find("errno 2"), std::string::npos);
  }
}

TEST(FileDescriptor, OnlyPermissionErrorsNameTheDialoutGroup) {
  const struct {
    int error;
    bool hint;
  } cases[] = {{EACCES, true}, {EPERM, false}, {EBUSY, false}, {ENOENT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ESystemError error(c.error, "open", "/dev/ttyACM0");
    // Only EACCES adds a hint, and that hint names the dialout group in the message.
    EXPECT_EQ(!error.Hint().empty(), c.hint);
    EXPECT_EQ(std::string(error.what()).find("dialout") != std::string::npos, c.hint);
  }
}

TEST(EventFd, SignalsAccumulateUntilConsumed) {
  TEventFd event;
  EXPECT_EQ(WaitForFd(event.Fd(), POLLIN, 0ms), 0);
  EXPECT_EQ(event.Consume(), 0u);
  event.Signal();
  event.Signal(2);
  EXPECT_TRUE(WaitForFd(event.Fd(), POLLIN, 0ms) & POLLIN);
  // Signals add up, 1 + 2 = 3, and Consume takes them all, leaving the descriptor unreadable. With
  // nothing pending, Consume returns 0 at once.
  EXPECT_EQ(event.Consume(), 3u);
  EXPECT_EQ(WaitForFd(event.Fd(), POLLIN, 0ms), 0);
}

TEST(EventFd, WakesAPollInAnotherThread) {
  TEventFd event;
  TPollSet set;
  TEventFd unrelated;
  set.Add(unrelated.Fd(), POLLIN);
  const auto index = set.Add(event.Fd(), POLLIN);
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    event.Signal();
  });
  // A negative timeout waits without limit; one ready descriptor is reported.
  EXPECT_EQ(set.Wait(std::chrono::milliseconds(-1)), 1);
  signaller.join();
  EXPECT_TRUE(set.Revents(index) & POLLIN);
  // The unrelated event, added first at index 0, stays quiet.
  EXPECT_EQ(set.Revents(0), 0);
  EXPECT_EQ(set.FdAt(index), event.Fd());
}

TEST(PollSet, TimesOutWithNothingReady) {
  TEventFd event;
  TPollSet set;
  set.Add(event.Fd(), POLLIN);
  EXPECT_EQ(set.Wait(10ms), 0);
  EXPECT_EQ(set.Revents(0), 0);
}

}  // namespace
}  // namespace kvt::platform
