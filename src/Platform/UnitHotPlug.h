// Notifications that serial ports came or went: the kernel's device events for ttys (through
// a libudev monitor) and changes of the declared-ports directory (through inotify), behind
// one interface whose descriptor a poll loop watches. Coalescing bursts is the caller's job.
#pragma once

#include "Platform/UnitFileDescriptor.h"
#include "Platform/UnitPortEnumeration.h"

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace kvt::platform {

enum class THotPlugKind {
  Arrival,          // a port appeared at `path`
  Removal,          // the port at `path` is gone
  DeclaredChanged,  // declarations changed without a port coming or going (e.g. a new name)
};

struct THotPlugEvent {
  THotPlugKind kind = THotPlugKind::Arrival;
  std::string path;  // device path; empty for DeclaredChanged
  bool declared = false;

  bool operator==(const THotPlugEvent&) const = default;
};

class IHotPlugSource {
public:
  virtual ~IHotPlugSource() = default;
  // Readable (POLLIN) while events wait; level-triggered, ReadEvents clears it.
  virtual int Fd() const = 0;
  // Everything that arrived since the last call; never blocks.
  virtual std::vector<THotPlugEvent> ReadEvents() = 0;
  // Where the events come from, for the log: "udev", "kernel", "inotify", ...
  virtual std::string Description() const = 0;
};

// Device events of subsystem "tty" from a libudev monitor. Listens to udevd ("udev") when a
// udev daemon runs (/run/udev/control exists), else to the kernel's own events ("kernel"),
// so containers and minimal systems still see ports come and go. Virtual ttys are ignored.
class TUdevHotPlugSource final : public IHotPlugSource {
public:
  // `source` empty: chosen as above. Throws ESystemError when the monitor cannot be set up.
  explicit TUdevHotPlugSource(std::string source = {});

  static std::string DefaultSource(const std::filesystem::path& root = "/");

  int Fd() const override;
  std::vector<THotPlugEvent> ReadEvents() override;
  std::string Description() const override { return FSource; }

private:
  struct TUdevRelease {
    void operator()(struct udev* handle) const noexcept;
    void operator()(struct udev_monitor* handle) const noexcept;
  };

  std::string FSource;
  std::unique_ptr<struct udev, TUdevRelease> FUdev;
  std::unique_ptr<struct udev_monitor, TUdevRelease> FMonitor;
};

// Watches the declared-ports directory (created when missing) and reports declared ports
// appearing and disappearing by comparing the declarations before and after each change.
class TDeclaredPortsWatcher final : public IHotPlugSource {
public:
  explicit TDeclaredPortsWatcher(std::filesystem::path dir, TDiagnostics diagnostics = {});

  int Fd() const override { return FInotify.Get(); }
  std::vector<THotPlugEvent> ReadEvents() override;
  std::string Description() const override { return "inotify " + FDir.string(); }
  const std::filesystem::path& Directory() const noexcept { return FDir; }

private:
  void AddWatch();
  std::map<std::string, TPortInfo> Snapshot() const;

  std::filesystem::path FDir;
  TDiagnostics FDiagnostics;
  TFd FInotify;
  int FWatch = -1;
  std::map<std::string, TPortInfo> FKnown;  // declaration file name -> port
};

// Several sources behind one descriptor (an epoll set of theirs).
class THotPlugMonitor final : public IHotPlugSource {
public:
  explicit THotPlugMonitor(std::vector<std::unique_ptr<IHotPlugSource>> sources);

  int Fd() const override { return FEpoll.Get(); }
  std::vector<THotPlugEvent> ReadEvents() override;
  std::string Description() const override;

private:
  std::vector<std::unique_ptr<IHotPlugSource>> FSources;
  TFd FEpoll;
};

// The machine's hot-plug source: the udev monitor (left out, with a diagnostic, when it
// cannot be set up) and the watcher of `declaredDir`.
std::unique_ptr<IHotPlugSource> CreateHotPlugSource(const std::filesystem::path& declaredDir,
                                                    const TDiagnostics& diagnostics = {});

// A source that tests drive: Push from any thread, read through the descriptor as usual.
class TFakeHotPlugSource final : public IHotPlugSource {
public:
  void Push(THotPlugEvent event);
  // Events pushed and not yet read: 0 once the reader took them all.
  std::size_t Pending() const;

  int Fd() const override { return FSignal.Fd(); }
  std::vector<THotPlugEvent> ReadEvents() override;
  std::string Description() const override { return "fake"; }

private:
  TEventFd FSignal;
  mutable std::mutex FLock;
  std::deque<THotPlugEvent> FPending;
};

}  // namespace kvt::platform
