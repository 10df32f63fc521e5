/*
 * Wraps Linux descriptor calls for the platform layer: failures become ESystemError carrying
 * errno, the call and its subject, TFd owns and closes one descriptor, and read, write and poll
 * are repeated after EINTR. PollRetrying keeps one deadline across interruptions; WaitForFd,
 * TPollSet and TEventFd build on it and on ThrowLastError, which has to run straight after the
 * failing call.
 */
#include "Platform/UnitFileDescriptor.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvt::platform {

namespace {

// Example: call "open" and subject "/dev/ttyS0" give "open /dev/ttyS0: " followed by the strerror
// text and " (errno N)"; an empty subject leaves out the space and subject.
std::string Describe(int error, const std::string& call, const std::string& subject) {
  std::string text = call;
  if (!subject.empty()) text += " " + subject;
  text += ": " + std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
  return text;
}

}  // namespace

std::string PermissionHint() {
  return "The user may not use serial ports: add the user to the 'dialout' group "
         "(sudo usermod -aG dialout <user>) and log in again.";
}

// For EACCES the permission hint is appended to the message after ". " and also kept on its own in
// FHint.
ESystemError::ESystemError(int error, std::string call, std::string subject)
    : std::runtime_error(Describe(error, call, subject) +
                         (error == EACCES ? ". " + PermissionHint() : std::string())),
      FErrno(error),
      FCall(std::move(call)),
      FSubject(std::move(subject)),
      FHint(error == EACCES ? PermissionHint() : std::string()) {}

void ThrowLastError(const char* call, std::string_view subject) {
  // errno is copied before any string is built, since building them could change it.
  const int error = errno;
  throw ESystemError(error, call, std::string(subject));
}

TFd& TFd::operator=(TFd&& other) noexcept {
  // The self-move check keeps a descriptor from being released and then reset onto itself;
  // otherwise the current one is closed and the other's taken over.
  if (this != &other) Reset(other.Release());
  return *this;
}

int TFd::Release() noexcept {
  const int fd = FFd;
  FFd = -1;
  return fd;
}

void TFd::Reset(int fd) noexcept {
  // Resetting to the descriptor already held leaves it open instead of closing the value being
  // kept.
  if (FFd >= 0 && FFd != fd) ::close(FFd);
  FFd = fd;
}

TFd OpenFd(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is always added, so the descriptor is not inherited across exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowLastError("open", path);
  return TFd(fd);
}

void SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) ThrowLastError("fcntl");
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  // F_SETFL is only called when the flag actually changes.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) ThrowLastError("fcntl");
}

ssize_t ReadRetrying(int fd, void* buffer, std::size_t size) noexcept {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t WriteRetrying(int fd, const void* buffer, std::size_t size) noexcept {
  ssize_t n;
  do {
    n = ::write(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int PollRetrying(std::span<pollfd> fds, std::chrono::milliseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // The deadline is fixed once, so an EINTR retry waits only what is left. Example: a 100 ms
  // timeout interrupted after 40 ms waits 60 ms next.
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    int wait = -1;
    if (!forever) {
      // Rounding up keeps a fraction of a millisecond left from becoming a zero wait that returns
      // before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int n = ::poll(fds.data(), fds.size(), wait);
    if (n >= 0 || errno != EINTR) return n;
  }
}

short WaitForFd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  const int n = PollRetrying(std::span<pollfd>(&entry, 1), timeout);
  if (n < 0) ThrowLastError("poll");
  // revents can hold POLLERR, POLLHUP or POLLNVAL even when they were not asked for.
  return n == 0 ? 0 : entry.revents;
}

TEventFd::TEventFd() {
  // Non-blocking, so Consume on an unsignalled counter fails with EAGAIN and returns 0 instead of
  // waiting.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) ThrowLastError("eventfd");
  FFd.Reset(fd);
}

void TEventFd::Signal(std::uint64_t count) const noexcept {
  // EAGAIN means the counter is saturated: it is signalled either way.
  (void)WriteRetrying(FFd.Get(), &count, sizeof count);
}

std::uint64_t TEventFd::Consume() const noexcept {
  std::uint64_t value = 0;
  // A failed or short read counts as not signalled.
  if (ReadRetrying(FFd.Get(), &value, sizeof value) != sizeof value) return 0;
  return value;
}

std::size_t TPollSet::Add(int fd, short events) {
  FEntries.push_back(pollfd{fd, events, 0});
  // The returned index is what Revents and FdAt take.
  return FEntries.size() - 1;
}

int TPollSet::Wait(std::chrono::milliseconds timeout) {
  // Cleared first, so that if poll fails no entry still shows the result of an earlier wait.
  for (auto& entry : FEntries) entry.revents = 0;
  const int n = PollRetrying(FEntries, timeout);
  if (n < 0) ThrowLastError("poll");
  return n;
}

}  // namespace kvt::platform
