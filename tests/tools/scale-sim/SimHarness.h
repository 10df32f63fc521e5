// Test harness for the simulators: start one as a child process, read the device path it
// prints, talk to its control socket and to its pseudo-terminal with raw bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::simtest {

using TBytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

TBytes Bytes(std::string_view text);
std::string Text(std::span<const std::uint8_t> bytes);

// A fresh directory under /tmp (short enough for a Unix socket path), removed at the end.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

class TSimProcess {
public:
  TSimProcess(const std::string& executable, const std::vector<std::string>& args);
  ~TSimProcess();
  TSimProcess(const TSimProcess&) = delete;
  TSimProcess& operator=(const TSimProcess&) = delete;

  // One line of the simulator's stdout, without the line end; nullopt on time-out or EOF.
  std::optional<std::string> ReadLine(milliseconds timeout);
  // Sends `signal` and waits: the exit code, or 128 + the signal that ended it.
  int Stop(int signal);
  // The exit code once the process has ended by itself; -1 if it still runs.
  int WaitExit(milliseconds timeout);
  bool Running();

private:
  pid_t FPid = -1;
  int FExitCode = -1;
  int FStdout = -1;
  std::string FPending;
};

class TControlClient {
public:
  explicit TControlClient(const std::filesystem::path& socket);
  ~TControlClient();
  TControlClient(const TControlClient&) = delete;
  TControlClient& operator=(const TControlClient&) = delete;

  // Sends one command and gives its reply line ("OK ..." or "ERR ..."); events that
  // arrive meanwhile are kept for WaitEvent.
  std::string Command(const std::string& line, milliseconds timeout = milliseconds(5000));
  // The text of the next event starting with `prefix` (earlier other events are dropped).
  std::optional<std::string> WaitEvent(std::string_view prefix, milliseconds timeout);

private:
  std::optional<std::string> NextLine(milliseconds timeout);

  int FFd = -1;
  std::string FPending;
  std::deque<std::string> FEvents;
};

// The host's end of a simulated device: the pseudo-terminal opened like a serial port.
class TTerminal {
public:
  explicit TTerminal(const std::string& path);
  ~TTerminal();
  TTerminal(const TTerminal&) = delete;
  TTerminal& operator=(const TTerminal&) = delete;

  void Write(std::span<const std::uint8_t> bytes);
  void Write(std::string_view text) { Write(Bytes(text)); }
  // Up to `count` bytes, fewer when the time runs out first.
  TBytes Read(std::size_t count, milliseconds timeout);
  // What one read() gives once data is there (empty on time-out).
  TBytes ReadOnce(milliseconds timeout);
  // Everything that arrives until the line stays quiet for `quiet`.
  TBytes ReadUntilQuiet(milliseconds quiet, milliseconds limit = milliseconds(10000));
  // True when the device goes away (hang-up, end of file or I/O error) within `timeout`.
  bool WaitHangup(milliseconds timeout);

private:
  int FFd = -1;
};

// A simulator started in a fresh temporary directory with its control socket and its
// declared-ports directory there; the terminal it prints is open.
class TSimSession {
public:
  TSimSession(const std::string& executable, std::vector<std::string> args);

  TSimProcess& Process() { return *FProcess; }
  TControlClient& Control() { return *FControl; }
  TTerminal& Terminal() { return *FTerminal; }
  const std::string& Path() const { return FPath; }
  std::filesystem::path PortsDir() const { return FDir.Path() / "ports"; }
  std::filesystem::path Socket() const { return FDir.Path() / "ctl"; }

private:
  TTempDir FDir;
  std::unique_ptr<TSimProcess> FProcess;
  std::unique_ptr<TControlClient> FControl;
  std::unique_ptr<TTerminal> FTerminal;
  std::string FPath;
};

// The key=value lines of a port declaration file.
std::optional<std::string> DeclarationValue(const std::filesystem::path& file, const std::string& key);
// The declaration files ("*.port") in a directory.
std::vector<std::filesystem::path> Declarations(const std::filesystem::path& dir);

}  // namespace kvt::simtest
