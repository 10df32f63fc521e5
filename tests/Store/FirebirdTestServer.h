#pragma once

// A private Firebird server on 127.0.0.1 for tests of databases shared over the network.
//
// The packaged server runs from a temporary directory with its own firebird.conf (free port,
// loopback only, its own security database), lock directory and SYSDBA password; the other
// entries of the installation (plug-ins, messages, intl) are linked in. It is stopped by its
// process id and dies with the test process.

#include "Store/FirebirdTestSupport.h"

namespace kvt::test {

class TFirebirdTestServer {
 public:
  // Starts the server and waits until it accepts connections; throws std::runtime_error
  // (with the server's log) when it does not come up.
  TFirebirdTestServer();
  ~TFirebirdTestServer();
  TFirebirdTestServer(const TFirebirdTestServer&) = delete;
  TFirebirdTestServer& operator=(const TFirebirdTestServer&) = delete;

  unsigned short Port() const { return FPort; }
  const std::string& Password() const { return FPassword; }  // of SYSDBA
  // The directory for databases; the server process can write there.
  std::filesystem::path DataDirectory() const { return FDirectory.Path() / "data"; }
  // "127.0.0.1/<port>:<data directory>/<file>"
  std::string DatabaseName(std::string_view file) const;
  // User SYSDBA with the password, connection character set UTF8.
  TDBConnectParams Params(std::string_view file) const;
  std::string Log() const;
  void Stop();

 private:
  void Configure();
  void WriteConfig() const;
  void SetPassword();
  bool Launch();

  TTempDirectory FDirectory;
  std::string FPassword;
  std::string FConfig;  // firebird.conf without the port
  unsigned short FPort = 0;
  std::unique_ptr<TChildProcess> FServer;
};

// A port on 127.0.0.1 that nobody listens on right now.
unsigned short FreeLoopbackPort();

// One server shared by the tests of a suite: started on first use, stopped by
// StopSharedFirebirdTestServer (from a suite's TearDownTestSuite).
TFirebirdTestServer& SharedFirebirdTestServer();
void StopSharedFirebirdTestServer();

class TFirebirdServerTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { StopSharedFirebirdTestServer(); }
  static TFirebirdTestServer& Server() { return SharedFirebirdTestServer(); }
};

}  // namespace kvt::test
