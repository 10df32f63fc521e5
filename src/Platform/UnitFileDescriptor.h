// File descriptors as owned values, the eventfd used to wake poll loops, a poll set, and
// the error type every platform call reports through. Shared by the endpoint threads and
// the serial device layer.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::platform {

// An operating-system call failed. Carries the errno value captured right at the failing
// call, the call's name ("open", "tcsetattr", ...), what it worked on (usually a path) and,
// where the user can do something about it, a hint.
class ESystemError : public std::runtime_error {
public:
  ESystemError(int error, std::string call, std::string subject = {});

  int Errno() const noexcept { return FErrno; }
  const std::string& Call() const noexcept { return FCall; }
  const std::string& Subject() const noexcept { return FSubject; }
  // Empty unless the error has a known remedy (EACCES on a device: the dialout group).
  const std::string& Hint() const noexcept { return FHint; }

private:
  int FErrno;
  std::string FCall;
  std::string FSubject;
  std::string FHint;
};

// Throws ESystemError with the current errno. Reads errno before anything else runs, so
// call it directly after the failing call.
[[noreturn]] void ThrowLastError(const char* call, std::string_view subject = {});

// The hint shown when a device cannot be opened for lack of permission.
std::string PermissionHint();

// An owned file descriptor: closed on destruction, movable, not copyable.
class TFd {
public:
  TFd() noexcept = default;
  explicit TFd(int fd) noexcept : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : FFd(other.Release()) {}
  TFd& operator=(TFd&& other) noexcept;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }
  explicit operator bool() const noexcept { return Valid(); }
  // Gives up ownership without closing.
  int Release() noexcept;
  // Closes the current descriptor (if any) and takes `fd`. close() is never retried:
  // on Linux the descriptor is gone even when close reports EINTR.
  void Reset(int fd = -1) noexcept;

private:
  int FFd = -1;
};

// open(2) with O_CLOEXEC added; throws ESystemError("open", path) on failure.
TFd OpenFd(const std::string& path, int flags, mode_t mode = 0);
void SetNonBlocking(int fd, bool on);

// read/write/poll that retry after EINTR; results and errno as the plain calls.
ssize_t ReadRetrying(int fd, void* buffer, std::size_t size) noexcept;
ssize_t WriteRetrying(int fd, const void* buffer, std::size_t size) noexcept;
// A negative timeout waits without limit; after EINTR only the remaining time is waited.
int PollRetrying(std::span<pollfd> fds, std::chrono::milliseconds timeout) noexcept;

// Waits until `fd` reports one of `events` or the timeout passes. Returns the revents
// (0 on timeout); throws ESystemError("poll") on failure.
short WaitForFd(int fd, short events, std::chrono::milliseconds timeout);

// An eventfd counter: Signal adds, Consume reads and resets. Non-blocking; readable (POLLIN)
// while the counter is non-zero.
class TEventFd {
public:
  TEventFd();
  int Fd() const noexcept { return FFd.Get(); }
  // Adds `count`; a counter already at its maximum stays signalled.
  void Signal(std::uint64_t count = 1) const noexcept;
  // Returns the counter and resets it; 0 when it was not signalled.
  std::uint64_t Consume() const noexcept;

private:
  TFd FFd;
};

// A set of descriptors for one poll() call. Entries keep the order of Add.
class TPollSet {
public:
  std::size_t Add(int fd, short events);
  void Clear() noexcept { FEntries.clear(); }
  std::size_t Size() const noexcept { return FEntries.size(); }
  // Waits (negative timeout: without limit) and returns how many entries are ready;
  // throws ESystemError("poll") on failure.
  int Wait(std::chrono::milliseconds timeout);
  short Revents(std::size_t index) const { return FEntries.at(index).revents; }
  int FdAt(std::size_t index) const { return FEntries.at(index).fd; }

private:
  std::vector<pollfd> FEntries;
};

}  // namespace kvt::platform
