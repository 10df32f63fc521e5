/*
 * Runs a private Firebird server for tests from a temporary directory. The constructor first
 * configures that directory: links into the installation, a rewritten firebird.conf, a lock
 * directory and a security database. It then sets a random SYSDBA password through isql and
 * launches the server on a fresh loopback port, with up to LaunchAttempts tries. WriteConfig adds
 * the current port to the stored configuration text before each launch, so FPort must be picked
 * first. A process-wide instance is created on first use and stopped by
 * StopSharedFirebirdTestServer.
 */
#include "Store/FirebirdTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvt::test {

namespace {

constexpr const char* ServerProgram = "/usr/sbin/firebird";
constexpr const char* IsqlProgram = "/usr/bin/isql-fb";
constexpr const char* SystemSecurityDatabase = "/var/lib/firebird/3.0/system/security3.fdb";
constexpr auto StartTimeout = std::chrono::seconds(15);
// The packaged server sometimes ignores SIGTERM that comes soon after a client disconnected;
// its databases here are throw-away, so it is killed when it does not stop at once.
constexpr auto StopTimeout = std::chrono::seconds(1);
constexpr int LaunchAttempts = 3;

// Two random_device draws in hex after "kvt" give a password that differs per server.
std::string RandomPassword() {
  std::random_device device;
  std::ostringstream text;
  text << "kvt" << std::hex << device() << device();
  return text.str();
}

// Port and address are in network byte order; port 0 lets bind choose a free port.
sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// The server may still lose the port to someone else, in which case it fails to start and
// the next attempt takes another.
unsigned short FreeLoopbackPort() {
  // Binds to port 0 so the kernel picks an unused port, reads it back with getsockname, then
  // closes the socket so the server can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port on 127.0.0.1");
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

// The server counts as up once a TCP connect to the port succeeds; the socket is closed at once.
bool Accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// Keys this server sets itself; their lines in the packaged configuration are dropped.
bool IsOverridden(const std::string& line) {
  for (const char* key : {"RemoteServicePort", "RemoteBindAddress", "SecurityDatabase"}) {
    // Leading blanks are skipped before the prefix compare, so indented settings are dropped too,
    // while lines starting with '#' never match and are kept.
    const std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, std::strlen(key), key) == 0) return true;
  }
  return false;
}

}  // namespace

// Order matters: SetPassword's isql run needs the security database from Configure. If every
// launch fails, the error carries server.out and firebird.log.
TFirebirdTestServer::TFirebirdTestServer() : FDirectory(TestRoot(), "server"), FPassword(RandomPassword()) {
  Configure();
  SetPassword();
  for (int attempt = 0; attempt < LaunchAttempts; ++attempt)
    if (Launch()) return;
  throw std::runtime_error("The Firebird test server did not start:\n" + Log());
}

TFirebirdTestServer::~TFirebirdTestServer() { Stop(); }

void TFirebirdTestServer::Configure() {
  const std::filesystem::path dir = FDirectory.Path();
  const std::filesystem::path root = FirebirdRootDirectory();
  // Passed as FIREBIRD_LOCK to isql and the server, so their lock files stay inside this
  // directory.
  std::filesystem::create_directory(dir / "lock");
  std::filesystem::create_directory(DataDirectory());
  // Everything in the installation root is linked in except the two files this server replaces
  // with its own copies.
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "firebird.conf" && name != "security3.fdb") std::filesystem::create_symlink(entry.path(), dir / name);
  }
  std::ifstream packaged(root / "firebird.conf");
  std::ostringstream config;
  for (std::string line; std::getline(packaged, line);)
    if (!IsOverridden(line)) config << line << '\n';
  // The port is left out here; WriteConfig adds it, because each launch attempt picks a new one.
  config << "RemoteBindAddress = 127.0.0.1\n"
         << "SecurityDatabase = " << (dir / "security3.fdb").string() << '\n';
  FConfig = config.str();
  WriteConfig();

  // The packaged security database is readable for root and the firebird group only; a
  // fresh one serves as well (the user manager creates its tables on first use).
  std::error_code copyError;
  // The error_code overload reports a failed copy instead of throwing, so the fallback below can
  // create a fresh database.
  std::filesystem::copy_file(SystemSecurityDatabase, dir / "security3.fdb", copyError);
  if (copyError) {
    // Removes any partial copy before isql creates the database at that path.
    std::filesystem::remove(dir / "security3.fdb");
    const TProgramResult created =
        RunProgram({IsqlProgram, "-q"}, {{"FIREBIRD", dir.string()}, {"FIREBIRD_LOCK", (dir / "lock").string()}},
                   "create database '" + (dir / "security3.fdb").string() + "' user SYSDBA;\n");
    if (created.ExitCode != 0) throw std::runtime_error("Cannot create a security database: " + created.Output);
  }
}

void TFirebirdTestServer::WriteConfig() const {
  std::ofstream config(FDirectory.Path() / "firebird.conf", std::ios::trunc);
  config << FConfig;
  // FPort is 0 until Launch picks one, so the write made during Configure has no port line.
  if (FPort != 0) config << "RemoteServicePort = " << FPort << '\n';
}

void TFirebirdTestServer::SetPassword() {
  const std::filesystem::path dir = FDirectory.Path();
  const TProgramResult result = RunProgram(
      {IsqlProgram, "-q", "-user", "SYSDBA", (dir / "security3.fdb").string()},
      {{"FIREBIRD", dir.string()}, {"FIREBIRD_LOCK", (dir / "lock").string()}},
      "create or alter user SYSDBA password '" + FPassword + "' using plugin Srp;\ncommit;\n");
  // Any output at all is taken as a failure, even with exit code 0.
  if (result.ExitCode != 0 || !result.Output.empty())
    throw std::runtime_error("Cannot set the SYSDBA password of the test server: " + result.Output);
}

bool TFirebirdTestServer::Launch() {
  const std::filesystem::path dir = FDirectory.Path();
  // A new port for every attempt, written into the config before the server reads it.
  FPort = FreeLoopbackPort();
  WriteConfig();
  TChildProcess::TOptions options;
  options.Arguments = {ServerProgram};
  options.Environment = {{"FIREBIRD", dir.string()}, {"FIREBIRD_LOCK", (dir / "lock").string()}};
  options.OutputFile = dir / "server.out";
  options.DieWithParent = true;
  FServer = std::make_unique<TChildProcess>(options);
  const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
  // Polls every 20 ms until the port accepts, the process exits or StartTimeout passes.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(FPort)) return true;
    if (!FServer->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Destroying the TChildProcess kills and reaps a server still running, before the next attempt.
  FServer.reset();
  return false;
}

void TFirebirdTestServer::Stop() {
  if (!FServer) return;
  FServer->Kill(SIGTERM);
  // Wait returns -1 while the server still runs after StopTimeout; SIGKILL follows.
  if (FServer->Wait(StopTimeout) < 0) FServer->Kill(SIGKILL);
  FServer.reset();  // waits for the killed process
}

std::string TFirebirdTestServer::DatabaseName(std::string_view file) const {
  return "127.0.0.1/" + std::to_string(FPort) + ":" + (DataDirectory() / file).string();
}

TDBConnectParams TFirebirdTestServer::Params(std::string_view file) const {
  TDBConnectParams params;
  params.DatabaseName = DatabaseName(file);
  params.User = "SYSDBA";
  params.Password = FPassword;
  return params;
}

std::string TFirebirdTestServer::Log() const {
  std::string text;
  // Both files are read from the server directory; a missing one adds nothing.
  for (const char* name : {"server.out", "firebird.log"}) {
    std::ifstream file(FDirectory.Path() / name);
    text += std::string(std::istreambuf_iterator<char>(file), {});
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Lives until StopSharedFirebirdTestServer or static destruction; either runs the destructor,
// which stops the server.
std::unique_ptr<TFirebirdTestServer> SharedServer;
}

TFirebirdTestServer& SharedFirebirdTestServer() {
  // Created on the first call, so a suite starts the server once and later calls reuse its port
  // and password.
  if (!SharedServer) SharedServer = std::make_unique<TFirebirdTestServer>();
  return *SharedServer;
}

// A later SharedFirebirdTestServer call after this starts a new server with a new port and
// password.
void StopSharedFirebirdTestServer() { SharedServer.reset(); }

}  // namespace kvt::test
