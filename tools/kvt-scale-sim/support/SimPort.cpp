/*
 * Models a plug-in serial device on a pseudo-terminal pair. Plug opens a raw pair under a new
 * path, has the event loop watch the master, attaches the paced writer, writes the declaration
 * file and prints the path. Unplug undoes this: it removes the declaration, detaches the writer,
 * stops the watch and closes the terminal. The loop callback sends POLLOUT to the writer's Pump
 * and input, hang-up or error to OnReadable, which forwards bytes to OnReceive. The writer turns
 * POLLOUT interest on and off through WantWritable, which acts only while plugged.
 */
#include "SimPort.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <system_error>
#include <vector>

namespace kvt::sim {

namespace fs = std::filesystem;

fs::path DeclaredPortsDir(const std::string& override) {
  fs::path dir;
  if (!override.empty()) {
    dir = override;
  } else if (const char* env = std::getenv("KVT_PORTS_DIR"); env && *env) {
    dir = env;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    dir = fs::path(runtime) / "kvt" / "ports.d";
  } else {
    dir = fs::path("/tmp") / ("kvt-" + std::to_string(::getuid())) / "ports.d";
  }
  // create_directories does nothing for an existing directory and throws on failure, so callers
  // get either a usable directory or an exception.
  fs::create_directories(dir);
  return dir;
}

std::string PortDeclarationText(const std::string& path, const TPortIdentity& identity) {
  // The path line always comes first; an empty identity field adds no line, so an empty serial
  // gives no "serial=" key.
  std::string text = "path=" + path + "\n";
  auto add = [&text](const char* key, const std::string& value) {
    if (!value.empty()) text += std::string(key) + "=" + value + "\n";
  };
  add("vid", identity.vid);
  add("pid", identity.pid);
  add("manufacturer", identity.manufacturer);
  add("name", identity.name);
  add("serial", identity.serial);
  // A simulator that is killed leaves its declaration behind; readers ignore it once this
  // process is gone.
  add("owner_pid", std::to_string(::getpid()));
  return text;
}

void WriteFileAtomically(const fs::path& file, const std::string& text) {
  // The temporary file sits in the same directory so the rename stays on one filesystem; for
  // "a.port" it is ".a.port.tmp", which does not end in ".port".
  fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // The stream is checked after the flush, so a failed write throws before the rename and the
    // target keeps its old content.
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  // rename replaces an existing file of the same name in one step.
  fs::rename(temp, file);
}

namespace {

void MakeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  cfmakeraw(&tio);
  // CLOCAL ignores modem control lines and CREAD enables the receiver; VMIN and VTIME of 0 make
  // reads on the slave return at once.
  tio.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

struct TPair {
  int master = -1;
  int slave = -1;
  std::string path;
};

TPair OpenPair() {
  TPair pair;
  char name[256] = {};
  if (openpty(&pair.master, &pair.slave, name, nullptr, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  pair.path = name;
  return pair;
}

void ClosePair(TPair& pair) {
  if (pair.master >= 0) ::close(pair.master);
  if (pair.slave >= 0) ::close(pair.slave);
  pair = TPair{};
}

}  // namespace

TPseudoTerminal::TPseudoTerminal(const std::string& avoidPath) {
  TPair pair = OpenPair();
  if (!avoidPath.empty() && pair.path == avoidPath) {
    TPair second = OpenPair();  // the first pair holds the old number while we take another
    ClosePair(pair);
    pair = second;
  }
  FMaster = pair.master;
  FSlave = pair.slave;
  FPath = pair.path;
  try {
    // The master is non-blocking so that OnReadable's read loop ends with EAGAIN instead of
    // stalling the event loop; FD_CLOEXEC keeps child processes from inheriting either end.
    MakeRaw(FSlave);
    ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK);
    ::fcntl(FMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(FSlave, F_SETFD, FD_CLOEXEC);
  } catch (...) {
    ::close(FMaster);
    ::close(FSlave);
    // The destructor does not run for a constructor that throws, so both descriptors are closed
    // here before rethrowing.
    throw;
  }
}

TPseudoTerminal::~TPseudoTerminal() {
  ::close(FMaster);
  ::close(FSlave);
}

TSimulatedPort::TSimulatedPort(TEventLoop& loop, TPortIdentity identity, std::string fileStem,
                               std::optional<fs::path> declareDir)
    : FLoop(loop),
      FIdentity(std::move(identity)),
      FFileStem(std::move(fileStem)),
      FDeclareDir(std::move(declareDir)),
      FWriter(loop, [this](bool on) { WantWritable(on); }) {}

TSimulatedPort::~TSimulatedPort() { Unplug(); }

void TSimulatedPort::Plug() {
  // A second Plug while plugged does nothing.
  if (FTerminal) return;
  // FPath still holds the previous path, which is empty on the first plug, so a re-plug avoids the
  // old device name.
  FTerminal.emplace(FPath);
  FPath = FTerminal->Path();
  int fd = FTerminal->MasterFd();
  // Only POLLIN is watched at first; WantWritable adds POLLOUT while the writer has output
  // waiting.
  FLoop.WatchFd(fd, POLLIN, [this](short revents) {
    if (revents & POLLOUT) FWriter.Pump();
    if (revents & (POLLIN | POLLHUP | POLLERR)) OnReadable(revents);
  });
  FWriter.Attach(fd);
  if (FDeclareDir) {
    std::string base = fs::path(FPath).filename().string();
    // Example: stem "scale", pid 1234 and path /dev/pts/5 give "scale-1234-pts5.port".
    fs::path file = *FDeclareDir / (FFileStem + "-" + std::to_string(::getpid()) + "-pts" + base + ".port");
    WriteFileAtomically(file, PortDeclarationText(FPath, FIdentity));
    FDeclaration = file;
  }
  std::cout << FPath << std::endl;  // flushed: a test or script waits for this line
  if (OnPlugChange) OnPlugChange(true, FPath);
}

void TSimulatedPort::Unplug() {
  if (!FTerminal) return;
  if (FDeclaration) {
    std::error_code ignored;
    // Errors are ignored so that Unplug, which the destructor also calls, does not throw when the
    // file is already gone.
    fs::remove(*FDeclaration, ignored);
    FDeclaration.reset();
  }
  // The writer is detached before the terminal is reset, so it stops touching the master before
  // that descriptor is closed.
  FWriter.Detach();
  FLoop.UnwatchFd(FTerminal->MasterFd());
  FTerminal.reset();
  // FPath is kept after the reset, so the callback receives the path that was just unplugged.
  if (OnPlugChange) OnPlugChange(false, FPath);
}

void TSimulatedPort::WantWritable(bool on) {
  if (FTerminal) FLoop.SetFdEvents(FTerminal->MasterFd(), on ? POLLIN | POLLOUT : POLLIN);
}

void TSimulatedPort::OnReadable(short) {
  // The loop repeats until read returns 0 or -1, draining all input available at this readiness
  // event.
  std::vector<std::uint8_t> buffer(4096);
  while (FTerminal) {
    ssize_t n = ::read(FTerminal->MasterFd(), buffer.data(), buffer.size());
    if (n <= 0) return;  // EAGAIN; the slave end stays open, so no hang-up reaches us
    if (OnReceive) OnReceive(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace kvt::sim
