// Declared ports: "*.port" files of key=value lines in the declared-ports directory.
#include "Platform/UnitPortEnumeration.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvt::platform {

namespace fs = std::filesystem;

namespace {

void Tell(const TDiagnostics& diagnostics, const std::string& text) {
  if (diagnostics) diagnostics(text);
}

void SetUsbId(std::string& field, std::string_view value, const std::string& fileName, const char* key,
              const TDiagnostics& diagnostics) {
  field = NormalizeUsbId(value);
  if (field.empty())
    Tell(diagnostics, fileName + ": " + key + " '" + std::string(value) + "' is not four hex digits; ignored");
}

}  // namespace

// Signal 0 only checks that the process exists; EPERM means it exists but belongs to another user.
// A pid of zero or less is rejected before kill, where it would name process groups.
bool ProcessAlive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool IsPortDeclarationName(std::string_view name) {
  // Needs at least one character before ".port"; names starting with '.', such as hidden temporary
  // files, are excluded.
  return name.size() > 5 && name.front() != '.' && name.ends_with(".port");
}

fs::path DeclaredPortsDirectory() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("KVT_PORTS_DIR"); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return fs::path(runtime) / "kvt" / "ports.d";
  // The user id keeps each user's directory under /tmp apart.
  return fs::path("/tmp") / ("kvt-" + std::to_string(::getuid())) / "ports.d";
}

std::optional<TPortInfo> ParsePortDeclaration(std::string_view text, const std::string& fileName,
                                              const TDiagnostics& diagnostics) {
  TPortInfo port;
  port.declared = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = TrimText(text.substr(0, end));
    // A last line without a newline still gets parsed; then `text` becomes empty and the loop
    // ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto equals = line.find('=');
    // Blank lines, comments and lines without '=' are skipped without a diagnostic.
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string_view key = TrimText(line.substr(0, equals));
    const std::string_view value = TrimText(line.substr(equals + 1));
    // A key given twice keeps its last value.
    if (key == "path") port.path = value;
    else if (key == "vid") SetUsbId(port.vid, value, fileName, "vid", diagnostics);
    else if (key == "pid") SetUsbId(port.pid, value, fileName, "pid", diagnostics);
    else if (key == "manufacturer") port.manufacturer = value;
    else if (key == "name") port.name = value;
    else if (key == "serial") port.serial = value;
    else if (key == "owner_pid") {
      // The whole value must be a positive decimal integer; "12x", "-3" or an out-of-range number
      // resets ownerPid to 0, meaning no owner.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port.ownerPid);
      if (error != std::errc() || end != value.data() + value.size() || port.ownerPid <= 0) {
        port.ownerPid = 0;
        Tell(diagnostics, fileName + ": owner_pid '" + std::string(value) + "' is not a process id; ignored");
      }
    }
  }
  // The path must be absolute; a declaration without one is dropped, with a diagnostic.
  if (port.path.empty() || port.path.front() != '/') {
    Tell(diagnostics, fileName + ": no usable path (an absolute device path is required); skipped");
    return std::nullopt;
  }
  port.hardwareId = MakeHardwareId(port.vid, port.pid);
  // The name defaults to the last path component, e.g. /dev/pts/5 gives "5".
  if (port.name.empty()) port.name = fs::path(port.path).filename().string();
  return port;
}

std::vector<TDeclaredPort> ReadDeclaredPorts(const fs::path& dir, const TDiagnostics& diagnostics) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Entries with the right name that are not regular files, such as directories, are skipped;
    // errors from the type check also drop the entry.
    if (IsPortDeclarationName(name) && it->is_regular_file(error)) names.push_back(name);
  }
  // Sorting by file name fixes the order in which declarations reach EnumeratePorts.
  std::sort(names.begin(), names.end());

  std::vector<TDeclaredPort> ports;
  for (const auto& name : names) {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) continue;  // removed between listing and reading
    std::ostringstream text;
    text << in.rdbuf();
    if (auto port = ParsePortDeclaration(text.str(), name, diagnostics)) {
      // Only a recorded owner can make a declaration stale; an ownerPid of 0 never does.
      port->stale = port->ownerPid > 0 && !ProcessAlive(port->ownerPid);
      ports.push_back(TDeclaredPort{name, std::move(*port)});
    }
  }
  return ports;
}

}  // namespace kvt::platform
