// The declared-ports watcher, the combined monitor and the fake source.
#include "Platform/UnitHotPlug.h"

#include <sys/epoll.h>
#include <sys/inotify.h>

#include <cerrno>
#include <set>

namespace kvt::platform {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes the watch fail when the path is not a directory; the self events report the
// directory itself being deleted or moved.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Ports are compared by device path, so two declaration files naming the same path count as one
// port.
std::set<std::string> PathsOf(const std::map<std::string, TPortInfo>& ports) {
  std::set<std::string> paths;
  for (const auto& [file, port] : ports) paths.insert(port.path);
  return paths;
}

void AddDifference(std::vector<THotPlugEvent>& events, THotPlugKind kind, const std::set<std::string>& from,
                   const std::set<std::string>& without) {
  // Every event produced here is marked declared, since both sets come from declarations.
  for (const auto& path : from)
    if (!without.contains(path)) events.push_back(THotPlugEvent{kind, path, true});
}

}  // namespace

TDeclaredPortsWatcher::TDeclaredPortsWatcher(fs::path dir, TDiagnostics diagnostics)
    : FDir(std::move(dir)), FDiagnostics(std::move(diagnostics)) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) ThrowLastError("inotify_init1");
  FInotify.Reset(fd);
  // The watch is added before the first snapshot, so a declaration written in between still raises
  // an event and is compared against it; a failed watch throws with the directory path.
  AddWatch();
  if (FWatch < 0) ThrowLastError("inotify_add_watch", FDir.string());
  FKnown = Snapshot();
}

void TDeclaredPortsWatcher::AddWatch() {
  std::error_code error;
  // A directory that cannot be created is not an error here; the failure shows up as FWatch below
  // zero.
  fs::create_directories(FDir, error);
  FWatch = ::inotify_add_watch(FInotify.Get(), FDir.c_str(), kWatchMask);
}

std::map<std::string, TPortInfo> TDeclaredPortsWatcher::Snapshot() const {
  std::map<std::string, TPortInfo> ports;
  for (auto& declared : ReadDeclaredPorts(FDir, FDiagnostics))
    ports.emplace(std::move(declared.fileName), std::move(declared.port));
  return ports;
}

std::vector<THotPlugEvent> TDeclaredPortsWatcher::ReadEvents() {
  bool changed = false;
  bool moved = false;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    // The descriptor is non-blocking, so the loop drains every queued event and stops once read
    // reports nothing more (EAGAIN) or fails.
    const ssize_t n = ReadRetrying(FInotify.Get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Each record is a fixed header followed by a name of event->len bytes, so the next record
      // starts after both.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An overflowed queue means events were lost, so the directory is read again whatever else
      // happened.
      if (event->mask & IN_Q_OVERFLOW) changed = true;
      if (event->wd != FWatch) continue;  // a watch given up before
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) changed = true;
      if (event->mask & IN_MOVE_SELF) moved = true;
      // IN_IGNORED means the kernel dropped the watch, so a new one is set up below.
      if (event->mask & IN_IGNORED) FWatch = -1;
      if (event->len > 0 && IsPortDeclarationName(event->name)) changed = true;
    }
  }
  // A watch follows the directory's inode to its new name, so after a move it is removed and the
  // configured name is watched anew.
  if (moved && FWatch >= 0) {
    ::inotify_rm_watch(FInotify.Get(), FWatch);  // it follows the directory to its new name
    FWatch = -1;
  }
  if (FWatch < 0) {
    // The directory was removed or renamed: watch a fresh one under the configured name.
    changed = true;
    AddWatch();
    if (FWatch < 0 && FDiagnostics) FDiagnostics("cannot watch " + FDir.string() + " any longer");
  }
  if (!changed) return {};

  // Example: before {/dev/ttyUSB0}, after {/dev/ttyUSB1} gives a Removal of /dev/ttyUSB0 and then
  // an Arrival of /dev/ttyUSB1; removals always come first.
  auto now = Snapshot();
  const auto before = PathsOf(FKnown);
  const auto after = PathsOf(now);
  std::vector<THotPlugEvent> events;
  AddDifference(events, THotPlugKind::Removal, before, after);
  AddDifference(events, THotPlugKind::Arrival, after, before);
  // DeclaredChanged is reported only when no port came or went yet the declarations differ, such
  // as a renamed declaration file.
  if (events.empty() && now != FKnown) events.push_back(THotPlugEvent{THotPlugKind::DeclaredChanged, {}, true});
  FKnown = std::move(now);
  return events;
}

THotPlugMonitor::THotPlugMonitor(std::vector<std::unique_ptr<IHotPlugSource>> sources)
    : FSources(std::move(sources)) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) ThrowLastError("epoll_create1");
  FEpoll.Reset(fd);
  for (const auto& source : FSources) {
    // These epoll registrations are level-triggered, so the monitor's descriptor stays readable
    // while any source still has events.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = source->Fd();
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, source->Fd(), &event) != 0) ThrowLastError("epoll_ctl");
  }
}

std::vector<THotPlugEvent> THotPlugMonitor::ReadEvents() {
  std::vector<THotPlugEvent> events;
  // Every source is asked, ready or not; this relies on ReadEvents never blocking, and events come
  // in the order of the sources.
  for (const auto& source : FSources) {
    auto more = source->ReadEvents();
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return events;
}

std::string THotPlugMonitor::Description() const {
  std::string text;
  for (const auto& source : FSources) text += (text.empty() ? "" : ", ") + source->Description();
  return text;
}

std::unique_ptr<IHotPlugSource> CreateHotPlugSource(const fs::path& declaredDir, const TDiagnostics& diagnostics) {
  std::vector<std::unique_ptr<IHotPlugSource>> sources;
  try {
    // A udev monitor that cannot be set up is left out with a diagnostic, but a failing watcher
    // throws out of this function.
    sources.push_back(std::make_unique<TUdevHotPlugSource>());
  } catch (const ESystemError& error) {
    if (diagnostics) diagnostics(std::string("no device events: ") + error.what());
  }
  sources.push_back(std::make_unique<TDeclaredPortsWatcher>(declaredDir, diagnostics));
  return std::make_unique<THotPlugMonitor>(std::move(sources));
}

void TFakeHotPlugSource::Push(THotPlugEvent event) {
  {
    std::lock_guard lock(FLock);
    FPending.push_back(std::move(event));
  }
  // Signalled only after the event is queued, so a reader woken by it finds the event.
  FSignal.Signal();
}

std::size_t TFakeHotPlugSource::Pending() const {
  std::lock_guard lock(FLock);
  return FPending.size();
}

std::vector<THotPlugEvent> TFakeHotPlugSource::ReadEvents() {
  // Consuming before taking the queue means an event pushed in between is either taken now or
  // still signalled; taking first could leave an event whose signal was already consumed. A later
  // read may then return nothing.
  FSignal.Consume();
  std::lock_guard lock(FLock);
  std::vector<THotPlugEvent> events(std::make_move_iterator(FPending.begin()),
                                    std::make_move_iterator(FPending.end()));
  FPending.clear();
  return events;
}

}  // namespace kvt::platform
