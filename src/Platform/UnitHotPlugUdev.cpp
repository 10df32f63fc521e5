// The libudev monitor behind TUdevHotPlugSource.
#include "Platform/UnitHotPlug.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>

namespace kvt::platform {

namespace fs = std::filesystem;

namespace {

// libudev reports failures as negative errno values, or as NULL with errno set.
[[noreturn]] void ThrowUdevError(int error, const char* call, const std::string& source) {
  // Callers pass errno or a negated return value; anything not positive is reported as EIO, so the
  // raised error never carries code 0.
  throw ESystemError(error > 0 ? error : EIO, call, source);
}

// Matches ttys whose devpath lies under /devices/virtual/, which have no hardware device behind
// them; a null devpath counts as not virtual.
bool IsVirtual(const char* devpath) { return devpath && std::strstr(devpath, "/devices/virtual/"); }

}  // namespace

void TUdevHotPlugSource::TUdevRelease::operator()(struct udev* handle) const noexcept { udev_unref(handle); }

void TUdevHotPlugSource::TUdevRelease::operator()(struct udev_monitor* handle) const noexcept {
  udev_monitor_unref(handle);
}

std::string TUdevHotPlugSource::DefaultSource(const fs::path& root) {
  std::error_code error;
  // The udev daemon's control socket under `root` means udevd runs, so the monitor takes "udev"
  // events, which udev sends after its rules ran; otherwise it listens to raw "kernel" uevents. An
  // error from exists counts as absent.
  return fs::exists(root / "run/udev/control", error) ? "udev" : "kernel";
}

TUdevHotPlugSource::TUdevHotPlugSource(std::string source)
    : FSource(source.empty() ? DefaultSource() : std::move(source)) {
  FUdev.reset(udev_new());
  if (!FUdev) ThrowUdevError(errno, "udev_new", FSource);
  FMonitor.reset(udev_monitor_new_from_netlink(FUdev.get(), FSource.c_str()));
  if (!FMonitor) ThrowUdevError(errno, "udev_monitor_new_from_netlink", FSource);
  // Only tty devices pass the socket filter; the null devtype matches any devtype. ReadEvents
  // still checks the subsystem of each device it receives.
  if (const int r = udev_monitor_filter_add_match_subsystem_devtype(FMonitor.get(), "tty", nullptr); r < 0)
    ThrowUdevError(-r, "udev_monitor_filter_add_match_subsystem_devtype", FSource);
  if (const int r = udev_monitor_enable_receiving(FMonitor.get()); r < 0)
    ThrowUdevError(-r, "udev_monitor_enable_receiving", FSource);
  // The socket is non-blocking already; make sure, since ReadEvents loops until empty.
  SetNonBlocking(Fd(), true);
}

// The monitor's netlink socket, for a caller to wait on before calling ReadEvents.
int TUdevHotPlugSource::Fd() const { return udev_monitor_get_fd(FMonitor.get()); }

std::vector<THotPlugEvent> TUdevHotPlugSource::ReadEvents() {
  std::vector<THotPlugEvent> events;
  // On the non-blocking socket, receive returns null once no event is queued, which ends the loop;
  // each pass takes one event.
  while (struct udev_device* raw = udev_monitor_receive_device(FMonitor.get())) {
    // Owning the reference here releases it on every `continue` below as well as at the end of the
    // pass.
    const std::unique_ptr<struct udev_device, struct udev_device* (*)(struct udev_device*)> device(
        raw, udev_device_unref);
    const char* action = udev_device_get_action(raw);
    const char* subsystem = udev_device_get_subsystem(raw);
    if (!action || !subsystem || std::strcmp(subsystem, "tty") != 0) continue;
    if (IsVirtual(udev_device_get_devpath(raw))) continue;
    THotPlugEvent event;
    if (std::strcmp(action, "add") == 0) event.kind = THotPlugKind::Arrival;
    else if (std::strcmp(action, "remove") == 0) event.kind = THotPlugKind::Removal;
    else continue;
    const char* node = udev_device_get_devnode(raw);
    const char* name = udev_device_get_sysname(raw);
    // Without a devnode the path is built from the sysname, e.g. ttyUSB0 gives /dev/ttyUSB0; with
    // neither, the path is just "/dev/".
    event.path = node ? node : std::string("/dev/") + (name ? name : "");
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace kvt::platform
