// The serial ports of the machine: device nodes found through sysfs (with the identity of
// their USB device) and ports declared in small files (simulators, network bridges), each
// with a port number that stays the same for its device path while the process lives.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::platform {

struct TPortInfo {
  int number = 0;            // from TPortNumbers, starting at 1
  std::string path;          // device node, e.g. /dev/ttyACM0
  std::string name;          // USB product text, the declared name, else the tty name
  std::string manufacturer;  // USB manufacturer text or the declared one; may be empty
  std::string vid;           // four upper-case hex digits or empty
  std::string pid;           // four upper-case hex digits or empty
  std::string serial;        // USB serial number text or the declared one; may be empty
  std::string hardwareId;    // "USB\VID_04D8&PID_000A" when vid and pid are known, else empty
  std::string driver;        // kernel driver (cdc_acm, ftdi_sio, pl2303, serial, ...); empty if declared
  bool declared = false;     // from a declaration file rather than sysfs
  int ownerPid = 0;          // the declaring process ("owner_pid"); 0: none recorded (a bridge set up by hand)
  bool stale = false;        // the declaring process is gone: what it declared is gone with it

  bool operator==(const TPortInfo&) const = default;
};

// Device path -> port number, shared by the whole process. A path gets the next number the
// first time it is seen; numbers are never reused, so a number held by a requester keeps
// meaning the same device even after it was unplugged.
class TPortNumbers {
public:
  static TPortNumbers& Global();

  int NumberFor(const std::string& path);
  std::optional<int> Find(const std::string& path) const;
  std::optional<std::string> PathOf(int number) const;
  // Forgets every assignment; for tests only.
  void ResetForTests();

private:
  mutable std::mutex FLock;
  std::map<std::string, int> FNumbers;
  std::map<int, std::string> FPaths;
  int FNext = 1;
};

using TDiagnostics = std::function<void(const std::string&)>;

struct TEnumerationOptions {
  std::filesystem::path root = "/";               // holds sys/ and dev/; tests pass a fixture tree
  std::optional<std::filesystem::path> declaredDir;  // empty: DeclaredPortsDirectory()
  TDiagnostics diagnostics;                       // told about skipped declaration files
  TPortNumbers* numbers = nullptr;                // empty: TPortNumbers::Global()
  bool includeStale = false;                      // also list stale declarations (marked), for people to see
};

// sysfs ports (sorted by tty name, ttyUSB2 before ttyUSB10), then declared ports (sorted by
// file name); numbers are assigned in that order. A declaration whose declaring process is
// gone (a simulator that was killed) is left out unless `includeStale`.
std::vector<TPortInfo> EnumeratePorts(const TEnumerationOptions& options = {});

// The ports sysfs shows under `root`, without numbers.
std::vector<TPortInfo> ReadSysfsPorts(const std::filesystem::path& root);

// Declared ports: KVT_PORTS_DIR, else $XDG_RUNTIME_DIR/kvt/ports.d, else /tmp/kvt-<uid>/ports.d.
std::filesystem::path DeclaredPortsDirectory();

// One "*.port" file: key=value lines (path required; vid, pid, manufacturer, name, serial,
// owner_pid; other keys ignored; '#' starts a comment line). Empty when the file has no usable path
// (an absolute one); `diagnostics` is told why.
std::optional<TPortInfo> ParsePortDeclaration(std::string_view text, const std::string& fileName,
                                              const TDiagnostics& diagnostics = {});

// True for names of declaration files: "*.port", not hidden (writers use hidden temporary
// files and rename them into place).
bool IsPortDeclarationName(std::string_view fileName);

struct TDeclaredPort {
  std::string fileName;  // e.g. scale.port
  TPortInfo port;
};

// Every "*.port" file of `dir` with a usable path, sorted by file name. Hidden files and other
// names are not declarations. A missing directory holds none. Declarations whose owner_pid
// names no running process are marked stale.
std::vector<TDeclaredPort> ReadDeclaredPorts(const std::filesystem::path& dir,
                                             const TDiagnostics& diagnostics = {});

// "USB\VID_xxxx&PID_xxxx" in upper case, or empty unless both parts are known.
std::string MakeHardwareId(std::string_view vid, std::string_view pid);

// `text` trimmed and upper-cased when it is four hex digits, else empty.
std::string NormalizeUsbId(std::string_view text);

// True while process `pid` exists (also one of another user).
bool ProcessAlive(int pid);

// `text` without leading and trailing blanks and line ends.
std::string_view TrimText(std::string_view text);

}  // namespace kvt::platform
