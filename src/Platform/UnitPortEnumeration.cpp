// sysfs side of the port enumeration and the process-wide port numbers.
//
// /sys/class/tty/<name> lists every tty. A tty without a "device" link is virtual (consoles,
// pseudo-terminal multiplexer) and not a port. Serial-core ports also show a "type"
// attribute; type 0 (unknown UART) marks the placeholder ports the 8250 driver registers
// whether or not a UART is there, so those are left out. USB adapters have no "type": their
// identity is read from the first ancestor of the device directory that carries idVendor
// and idProduct (the USB device above the interface, and above the usb-serial port).
#include "Platform/UnitPortEnumeration.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace kvt::platform {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, trimmed; empty when it cannot be read.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  // A missing, unreadable or empty file gives empty; only the first line counts, so "0403\n" reads
  // as "0403".
  if (!in || !std::getline(in, line)) return {};
  return std::string(TrimText(line));
}

std::string LinkTargetName(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  // Only the last component of the link target, e.g. a target ending in drivers/ftdi_sio gives
  // "ftdi_sio"; empty when the link cannot be read.
  return error ? std::string() : target.filename().string();
}

// "ttyUSB10" -> ("ttyUSB", 10): ports sort by prefix, then by number.
std::pair<std::string, long> SortKey(const std::string& name) {
  // Steps back over trailing digits: "ttyUSB10" leaves digits at 6, the prefix is "ttyUSB" and the
  // number is 10.
  std::size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  // A name without trailing digits, such as "console", gets -1 and so sorts before the numbered
  // names of the same prefix.
  const long number = digits < name.size() ? std::stol(name.substr(digits)) : -1;
  return {name.substr(0, digits), number};
}

std::optional<fs::path> UsbDeviceOf(const fs::path& device, const fs::path& devicesRoot) {
  // Walks upward from the resolved device directory, stopping at devicesRoot or once the path has
  // no relative part left (the filesystem root).
  for (fs::path dir = device; dir != devicesRoot && dir.has_relative_path(); dir = dir.parent_path()) {
    std::error_code error;
    // Both files must be present; an error from exists counts as absent.
    if (fs::exists(dir / "idVendor", error) && fs::exists(dir / "idProduct", error)) return dir;
  }
  return std::nullopt;
}

std::optional<TPortInfo> ReadSysfsPort(const fs::path& root, const std::string& ttyName) {
  const fs::path classDir = root / "sys/class/tty" / ttyName;
  std::error_code error;
  // No "device" link marks a virtual tty, which is not a port.
  if (!fs::exists(classDir / "device", error)) return std::nullopt;
  if (fs::exists(classDir / "type", error) && ReadAttribute(classDir / "type") == "0") return std::nullopt;
  // A sysfs entry whose node is absent under root/dev is skipped, so every returned path names an
  // existing node.
  if (!fs::exists(root / "dev" / ttyName, error)) return std::nullopt;
  // Resolving the link gives the real directory under sys/devices, so the parent walk passes
  // through the device's actual ancestors.
  const fs::path device = fs::canonical(classDir / "device", error);
  if (error) return std::nullopt;

  TPortInfo port;
  port.path = "/dev/" + ttyName;
  port.driver = LinkTargetName(device / "driver");
  const fs::path devicesRoot = fs::canonical(root / "sys/devices", error);
  // If sys/devices cannot be resolved, an empty stop path is passed and the walk ends only at the
  // filesystem root.
  if (const auto usb = UsbDeviceOf(device, error ? fs::path() : devicesRoot)) {
    port.vid = NormalizeUsbId(ReadAttribute(*usb / "idVendor"));
    port.pid = NormalizeUsbId(ReadAttribute(*usb / "idProduct"));
    port.manufacturer = ReadAttribute(*usb / "manufacturer");
    port.name = ReadAttribute(*usb / "product");
    port.serial = ReadAttribute(*usb / "serial");
    port.hardwareId = MakeHardwareId(port.vid, port.pid);
  }
  // Non-USB ports, and USB devices without product text, are named after the tty.
  if (port.name.empty()) port.name = ttyName;
  return port;
}

}  // namespace

std::string_view TrimText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  // E.g. "  04d8\r\n" gives "04d8"; an all-blank text gives an empty view. The result points into
  // `text`, which must outlive it.
  return text.substr(first, last - first + 1);
}

TPortNumbers& TPortNumbers::Global() {
  // A function-local static, built on the first call; its initialization is thread-safe.
  static TPortNumbers numbers;
  return numbers;
}

int TPortNumbers::NumberFor(const std::string& path) {
  std::lock_guard lock(FLock);
  // try_emplace inserts only a new path, and only then does FNext advance, so the two maps stay
  // inverse. E.g. /dev/ttyUSB0 gets 1, /dev/ttyACM0 gets 2, and /dev/ttyUSB0 again gets 1.
  const auto [it, added] = FNumbers.try_emplace(path, FNext);
  if (added) FPaths.emplace(FNext++, path);
  return it->second;
}

std::optional<int> TPortNumbers::Find(const std::string& path) const {
  std::lock_guard lock(FLock);
  const auto it = FNumbers.find(path);
  return it == FNumbers.end() ? std::nullopt : std::optional<int>(it->second);
}

std::optional<std::string> TPortNumbers::PathOf(int number) const {
  std::lock_guard lock(FLock);
  const auto it = FPaths.find(number);
  return it == FPaths.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void TPortNumbers::ResetForTests() {
  std::lock_guard lock(FLock);
  FNumbers.clear();
  FPaths.clear();
  // Numbering restarts at 1 once both maps are empty.
  FNext = 1;
}

std::string NormalizeUsbId(std::string_view text) {
  std::string id(TrimText(text));
  // Exactly four hex digits after trimming: " 04d8 " becomes "04D8", while "4d8" or "0x04d8" give
  // empty.
  if (id.size() != 4 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return {};
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  return id;
}

std::string MakeHardwareId(std::string_view vid, std::string_view pid) {
  const std::string v = NormalizeUsbId(vid);
  const std::string p = NormalizeUsbId(pid);
  if (v.empty() || p.empty()) return {};
  // The doubled backslash is one character, giving e.g. "USB\VID_04D8&PID_000A".
  return "USB\\VID_" + v + "&PID_" + p;
}

std::vector<TPortInfo> ReadSysfsPorts(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code error;
  // An error stops the listing, so a missing directory gives no names; names are sorted before any
  // port is read, so the result order does not depend on directory order.
  for (fs::directory_iterator it(root / "sys/class/tty", error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return SortKey(a) < SortKey(b); });

  std::vector<TPortInfo> ports;
  for (const auto& name : names)
    if (auto port = ReadSysfsPort(root, name)) ports.push_back(std::move(*port));
  return ports;
}

std::vector<TPortInfo> EnumeratePorts(const TEnumerationOptions& options) {
  // A null `numbers` uses the process-wide table.
  TPortNumbers& numbers = options.numbers ? *options.numbers : TPortNumbers::Global();
  std::vector<TPortInfo> ports = ReadSysfsPorts(options.root);
  const fs::path dir = options.declaredDir ? *options.declaredDir : DeclaredPortsDirectory();
  for (auto& declared : ReadDeclaredPorts(dir, options.diagnostics)) {
    // A stale declaration is dropped, with a diagnostic, unless stale ones were asked for.
    if (declared.port.stale && !options.includeStale) {
      if (options.diagnostics)
        options.diagnostics(declared.fileName + ": its declaring process " + std::to_string(declared.port.ownerPid) +
                            " is gone; declaration skipped");
      continue;
    }
    // Declared ports pushed earlier are in `ports` too, so on a duplicate path a sysfs port wins
    // over any file, and an earlier file name wins over a later one.
    const bool listed = std::any_of(ports.begin(), ports.end(),
                                    [&](const TPortInfo& port) { return port.path == declared.port.path; });
    if (listed) {
      if (options.diagnostics)
        options.diagnostics(declared.fileName + ": " + declared.port.path + " is already listed; declaration skipped");
      continue;
    }
    ports.push_back(std::move(declared.port));
  }
  // Numbers are assigned only after merging, in list order; a path seen before keeps its earlier
  // number.
  for (auto& port : ports) port.number = numbers.NumberFor(port.path);
  return ports;
}

}  // namespace kvt::platform
