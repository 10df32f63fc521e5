/*
 * Runs a simulator as a child process for tests and talks to it over three channels: its stdout
 * pipe, which first carries the device path, a Unix control socket that carries command replies
 * and EVENT lines, and the pseudo-terminal set raw like a serial port. ReadLineFrom serves both
 * line channels. Each owner keeps its own pending buffer, so bytes read past a line end wait for
 * the next call. TSimSession wires them up in order: it prepends the control-socket and
 * ports-directory options, starts the process and waits for the path line. Only then does it
 * connect the control client and open the terminal, because the path is known only from that first
 * line. Every wait runs against a deadline computed once and turned into poll time-outs by
 * RemainingMs.
 */
#include "tools/scale-sim/SimHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kvt::simtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Clamped at 0 so that a deadline already past gives poll an immediate check rather than a
// negative time-out, which poll takes as waiting for ever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// True when poll reports any event, including a hang-up; a time-out or a poll error gives false. A
// hung-up descriptor therefore reads as ready, and the read that follows returns 0 or fails, which
// ends the caller's loop.
bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, RemainingMs(deadline)) > 0;
}

// The next line from `fd` (a pipe or a socket), `pending` holding what came after it.
std::optional<std::string> ReadLineFrom(int fd, std::string& pending, milliseconds timeout) {
  // One deadline for the whole loop, so a line that arrives in many small reads cannot stretch the
  // total wait past `timeout`.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is checked before waiting, so a line already read along with an earlier one comes
    // back without touching the descriptor.
    std::size_t end = pending.find('\n');
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    if (!WaitReadable(fd, deadline)) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file (0) and a read error both end the wait; whatever was buffered stays in
    // `pending`.
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }
std::string Text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TTempDir::TTempDir() {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a literal.
  char name[] = "/tmp/kvt-simtest-XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  FPath = name;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if removal fails.
  fs::remove_all(FPath, ignored);
}

// The simulator ends with the process that started it (PR_SET_PDEATHSIG): a test or a
// benchmark that aborts leaves no simulator behind, which would hold the output pipe of
// whoever ran it (CTest waits for that pipe's end) and its pseudo-terminal open for ever.
TSimProcess::TSimProcess(const std::string& executable, const std::vector<std::string>& args) {
  int pipe[2];
  int failure[2];  // the child's errno when it could not start the simulator
  // O_CLOEXEC on the failure pipe is what signals success: a successful exec closes the child's
  // write end, so the parent's read sees end of file. dup2 gives the stdout copy no close-on-exec
  // flag, so stdout survives the exec.
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(failure, O_CLOEXEC) != 0) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  // The argument vector is built before the fork because the child may only make async-signal-safe
  // calls, and building it allocates.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork so that the child can tell whether the parent died before
  // PR_SET_PDEATHSIG was set.
  const pid_t parent = ::getpid();
  FPid = ::fork();
  if (FPid == 0) {  // only async-signal-safe calls from here to the exec
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) error = errno;
    else if (::getppid() != parent) ::_exit(127);  // the parent went before the prctl
    else if (::dup2(pipe[1], STDOUT_FILENO) < 0) error = errno;
    else ::execve(executable.c_str(), argv.data(), environ);
    // Reached only when prctl, dup2 or execve failed; after a returning execve its error is still
    // in errno.
    if (error == 0) error = errno;
    // The child exits right after this write, so a failed write is not acted on.
    [[maybe_unused]] const ssize_t told = ::write(failure[1], &error, sizeof error);
    ::_exit(127);
  }
  // Saved at once, before the close calls below can overwrite errno.
  const int forkError = errno;
  ::close(pipe[1]);
  ::close(failure[1]);
  FStdout = pipe[0];
  int error = FPid < 0 ? forkError : 0;
  if (FPid > 0) {
    ssize_t got;
    // Blocks until the child either writes its errno or execs, and the exec closes the write end;
    // EINTR restarts the read.
    while ((got = ::read(failure[0], &error, sizeof error)) < 0 && errno == EINTR) {}
    if (got != ssize_t(sizeof error)) error = 0;  // closed by the exec: started
  }
  ::close(failure[0]);
  if (error != 0) {
    // Reaps the child that exited with 127, so it leaves no zombie behind.
    if (FPid > 0) ::waitpid(FPid, nullptr, 0);
    FPid = -1;
    ::close(FStdout);
    throw std::runtime_error("cannot start " + executable + ": " + std::strerror(error));
  }
}

TSimProcess::~TSimProcess() {
  // Stop(SIGKILL) both kills and reaps a simulator that is still running.
  if (FPid > 0 && Running()) Stop(SIGKILL);
  ::close(FStdout);
}

std::optional<std::string> TSimProcess::ReadLine(milliseconds timeout) { return ReadLineFrom(FStdout, FPending, timeout); }

namespace {
// The shell convention: a process ended by SIGTERM (15) gives 143.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
}  // namespace

// waitpid with WNOHANG does not block; once the child is reaped, its code is stored and FPid
// becomes -1, so later calls return false without waiting on a pid that no longer exists.
bool TSimProcess::Running() {
  if (FPid <= 0) return false;
  int status = 0;
  if (::waitpid(FPid, &status, WNOHANG) != FPid) return true;
  FExitCode = ExitCode(status);
  FPid = -1;
  return false;
}

// Checks every 10 ms until the process ends or the deadline passes; gives -1 if it still runs.
int TSimProcess::WaitExit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  return Running() ? -1 : FExitCode;
}

int TSimProcess::Stop(int signal) {
  // An already ended process is not signalled again; its stored code is returned.
  if (!Running()) return FExitCode;
  ::kill(FPid, signal);
  // A sanitized simulator may take a moment to tear down.
  if (int code = WaitExit(milliseconds(10000)); code >= 0) return code;
  ::kill(FPid, SIGKILL);
  // After 10 s without an exit, SIGKILL follows and a blocking waitpid collects the status.
  int status = 0;
  ::waitpid(FPid, &status, 0);
  FPid = -1;
  return FExitCode = ExitCode(status);
}

TControlClient::TControlClient(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most size - 1 bytes are copied, so the path stays terminated; a
  // longer path would be cut, which is why TTempDir stays short under /tmp.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  // Retries for about 5 s (200 × 25 ms) while the simulator has not yet created its socket; each
  // attempt uses a fresh socket, since a failed connect leaves the old one unfit to reuse.
  for (int attempt = 0; attempt < 200; ++attempt) {
    FFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
    ::close(FFd);
    FFd = -1;
    std::this_thread::sleep_for(milliseconds(25));
  }
  throw std::runtime_error("cannot connect to " + socket.string());
}

TControlClient::~TControlClient() {
  if (FFd >= 0) ::close(FFd);
}

std::optional<std::string> TControlClient::NextLine(milliseconds timeout) { return ReadLineFrom(FFd, FPending, timeout); }

std::string TControlClient::Command(const std::string& line, milliseconds timeout) {
  std::string data = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would kill the
  // test process; a short send also counts as closed.
  if (::send(FFd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("control socket closed");
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each wait gets what is left of the one deadline, so a stream of events cannot delay the
    // reply past `timeout`.
    auto reply = NextLine(milliseconds(RemainingMs(deadline)));
    if (!reply) throw std::runtime_error("no reply to: " + line);
    // Event lines arrive interleaved with replies; they are queued without their "EVENT " prefix,
    // and the loop goes on waiting for the reply itself.
    if (reply->rfind("EVENT ", 0) == 0) {
      FEvents.push_back(reply->substr(6));
      continue;
    }
    return *reply;
  }
}

std::optional<std::string> TControlClient::WaitEvent(std::string_view prefix, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Events queued by Command are looked at first; any that do not match are dropped for good.
    while (!FEvents.empty()) {
      std::string event = FEvents.front();
      FEvents.pop_front();
      if (event.rfind(prefix, 0) == 0) return event;
    }
    auto line = NextLine(milliseconds(RemainingMs(deadline)));
    if (!line) return std::nullopt;
    // Non-event lines that arrive here, such as a late reply, are discarded.
    if (line->rfind("EVENT ", 0) == 0) FEvents.push_back(line->substr(6));
  }
}

TTerminal::TTerminal(const std::string& path) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. O_NONBLOCK
  // means a read after poll never blocks.
  FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (FFd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // Raw mode turns off echo and line editing, so CR LF and any other bytes pass through unchanged,
  // as they would on a serial port.
  termios tio{};
  ::tcgetattr(FFd, &tio);
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B9600);
  ::tcsetattr(FFd, TCSANOW, &tio);
}

TTerminal::~TTerminal() { ::close(FFd); }

void TTerminal::Write(std::span<const std::uint8_t> bytes) {
  // The descriptor is non-blocking, so a partial write is possible; it is reported as a failure.
  if (::write(FFd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("write to the terminal failed");
}

TBytes TTerminal::Read(std::size_t count, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  TBytes bytes;
  while (bytes.size() < count && WaitReadable(FFd, deadline)) {
    std::uint8_t buffer[1024];
    // Each read is capped at the bytes still wanted, so the result never exceeds `count`; it ends
    // early at the deadline or on end of file or an error.
    ssize_t n = ::read(FFd, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

TBytes TTerminal::ReadOnce(milliseconds timeout) {
  if (!WaitReadable(FFd, Clock::now() + timeout)) return {};
  std::uint8_t buffer[4096];
  ssize_t n = ::read(FFd, buffer, sizeof buffer);
  return n > 0 ? TBytes(buffer, buffer + n) : TBytes{};
}

TBytes TTerminal::ReadUntilQuiet(milliseconds quiet, milliseconds limit) {
  auto end = Clock::now() + limit;
  TBytes bytes;
  while (Clock::now() < end) {
    // Each pass waits at most `quiet`; the first silent gap ends the read. `limit` is checked only
    // between reads and bounds a line that never falls quiet.
    TBytes more = ReadOnce(quiet);
    if (more.empty()) break;
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return bytes;
}

bool TTerminal::WaitHangup(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{FFd, POLLIN, 0};
    // poll returns early whenever data arrives; that data is read and thrown away, and the wait
    // continues for the hang-up.
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    std::uint8_t buffer[256];
    ssize_t n = ::read(FFd, buffer, sizeof buffer);
    // On Linux, reading a pseudo-terminal whose other end has closed gives EIO rather than 0, so
    // both mean the device went away.
    if (n == 0 || (n < 0 && errno == EIO)) return true;
  }
  return false;
}

TSimSession::TSimSession(const std::string& executable, std::vector<std::string> args) {
  // FDir is the first member, so the temporary directory exists before these paths are taken from
  // it.
  args.insert(args.begin(), {"--control", Socket().string(), "--ports-dir", PortsDir().string()});
  FProcess = std::make_unique<TSimProcess>(executable, args);
  // A sanitized build starts slowly on a busy machine.
  auto path = FProcess->ReadLine(milliseconds(15000));
  if (!path) throw std::runtime_error(executable + " printed no device path");
  // The first stdout line is the terminal path; the control client and the terminal are opened
  // only after it arrives.
  FPath = *path;
  FControl = std::make_unique<TControlClient>(Socket());
  FTerminal = std::make_unique<TTerminal>(FPath);
}

std::optional<std::string> DeclarationValue(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return std::nullopt;
}

std::vector<fs::path> Declarations(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  // The error_code form means a missing directory, for instance after the simulator removed it,
  // yields an empty list instead of throwing.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    if (it->path().extension() == ".port") files.push_back(it->path());
  // Sorted so that the result does not depend on the directory's own order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kvt::simtest
