// A simulated device on a pseudo-terminal: the terminal pair, the port declaration that
// lets KVT's port enumeration find it, and the paced output. Plug() and Unplug() model
// the USB cable.
#pragma once

#include "SimEventLoop.h"
#include "SimPacedWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kvt::sim {

// What the port declaration says about the device besides its path.
struct TPortIdentity {
  std::string vid;           // four hex digits, e.g. 04D8
  std::string pid;           // four hex digits, e.g. 000A
  std::string manufacturer;
  std::string name;
  std::string serial;
};

// The directory of declared ports: `override` if given, else $KVT_PORTS_DIR, else
// $XDG_RUNTIME_DIR/kvt/ports.d, else /tmp/kvt-<uid>/ports.d. Created when missing.
std::filesystem::path DeclaredPortsDir(const std::string& override = {});

// The text of a "*.port" file: key=value lines.
std::string PortDeclarationText(const std::string& path, const TPortIdentity& identity);

// Writes `text` to `file` through a temporary file in the same directory and a rename,
// so that a directory watcher never sees half a file.
void WriteFileAtomically(const std::filesystem::path& file, const std::string& text);

// One pseudo-terminal pair in raw mode. The simulator keeps both ends open, so the
// master never reports a hang-up while no client has the device open.
class TPseudoTerminal {
public:
  // Opens a new pair whose device path differs from `avoidPath` (the kernel reuses
  // freed numbers; a re-plugged device must show up under a new name).
  explicit TPseudoTerminal(const std::string& avoidPath = {});
  ~TPseudoTerminal();
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  int MasterFd() const { return FMaster; }
  const std::string& Path() const { return FPath; }

private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FPath;
};

class TSimulatedPort {
public:
  // `declareDir` empty: the port is not declared (only its path is printed).
  TSimulatedPort(TEventLoop& loop, TPortIdentity identity, std::string fileStem,
                 std::optional<std::filesystem::path> declareDir);
  ~TSimulatedPort();
  TSimulatedPort(const TSimulatedPort&) = delete;
  TSimulatedPort& operator=(const TSimulatedPort&) = delete;

  std::function<void(std::span<const std::uint8_t>)> OnReceive;
  // Called after every plug (with the new path) and unplug (with the old one).
  std::function<void(bool plugged, const std::string& path)> OnPlugChange;

  // Opens a new terminal, declares it and prints its path on stdout.
  void Plug();
  // Removes the declaration and closes the terminal; queued output is lost.
  void Unplug();
  bool Plugged() const { return FTerminal.has_value(); }
  const std::string& Path() const { return FPath; }
  std::optional<std::filesystem::path> DeclarationFile() const { return FDeclaration; }

  TPacedWriter& Writer() { return FWriter; }

private:
  void OnReadable(short revents);
  void WantWritable(bool on);

  TEventLoop& FLoop;
  TPortIdentity FIdentity;
  std::string FFileStem;
  std::optional<std::filesystem::path> FDeclareDir;
  std::optional<TPseudoTerminal> FTerminal;
  std::optional<std::filesystem::path> FDeclaration;
  std::string FPath;
  TPacedWriter FWriter;
};

}  // namespace kvt::sim
