// Two cash desks on one database on a server, each a kvt process of its own with its own
// settings, configured as a user would: the server's name and the user in the settings, the
// password in the user's password file (no keyring runs here), never in the settings file.
// The second desk is watched through its status output (`kvt --status`).
//
// A count the money counter prints at the first desk appears in the second desk's overview
// and badge while it runs; a desk with a wrong password ends with the server's refusal in
// words.

#include <signal.h>

#include <QFile>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "App/UnitDatabaseSettings.h"
#include "App/UnitSettings.h"
#include "Platform/UnitSecretStore.h"
#include "Store/FirebirdTestServer.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitDatabaseAccess.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

// One desk: a directory of its own for settings, data, logs and serial ports.
class TDesk {
public:
  TDesk(const std::filesystem::path& Root, std::string Name) : FRoot(Root / Name) {
    std::filesystem::create_directories(PortsDir());
    std::filesystem::create_directories(SettingsPath().parent_path());
  }

  std::filesystem::path PortsDir() const { return FRoot / "ports"; }
  // Where kvt looks for its settings under XDG_CONFIG_HOME.
  std::filesystem::path SettingsPath() const { return FRoot / "config" / "Vardane" / "KVT" / "4.ini"; }

  // The database on the server with its user in the settings; the password where the
  // program keeps it.
  void Configure(const std::string& Database, const std::string& User, const std::string& Password) const {
    TSettings settings(QString::fromStdString(SettingsPath().string()));
    settings.FDatabase = QString::fromStdString(Database);
    settings.FRegion = 1;
    settings.SetSettingS(QStringLiteral("DatabaseUser"), QString::fromStdString(User));
    ASSERT_TRUE(settings.Save());
    platform::TSecretStore({.FallbackFile = DatabasePasswordFile(settings), .UseKeyring = false})
        .Store({Database, User}, Password);
  }
  std::string SettingsText() const {
    QFile file(QString::fromStdString(SettingsPath().string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
  }

  void Start() {
    TChildProcess::TOptions options;
    options.Arguments = {KVT_PROGRAM, "NODOWNLOAD", "--status"};
    options.Environment = {{"QT_QPA_PLATFORM", "offscreen"},
                           {"XDG_CONFIG_HOME", (FRoot / "config").string()},
                           {"XDG_DATA_HOME", (FRoot / "data").string()},
                           {"XDG_STATE_HOME", (FRoot / "state").string()},
                           {"KVT_PORTS_DIR", PortsDir().string()},
                           // The password must come from the settings' password file.
                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                           {"ISC_USER", ""},
                           {"ISC_PASSWORD", ""}};
    options.PipeOutput = true;
    options.DieWithParent = true;
    FProcess = std::make_unique<TChildProcess>(options);
  }
  // Reads the desk's output until Line comes (the lines before it are kept for messages);
  // false when the program ends or is silent for too long first.
  bool WaitFor(const std::string& Line, std::chrono::milliseconds Timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < end) {
      const std::string line = FProcess->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(), 1ms)));
      if (line.empty() && !FProcess->Running()) return false;
      FOutput += line + '\n';
      if (line == Line) return true;
    }
    return false;
  }
  const std::string& Output() const { return FOutput; }
  TChildProcess& Process() { return *FProcess; }

private:
  std::filesystem::path FRoot;
  std::unique_ptr<TChildProcess> FProcess;
  std::string FOutput;
};

class TwoDesks : public TFirebirdServerTest {
protected:
  void SetUp() override {
    FDir = std::make_unique<TTempDirectory>(TestRoot(), "desks");
    // A database of each test's own: the server is the suite's.
    FDatabase = Server().DatabaseName(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".fdb");
    TDBConnectParams params = Server().Params("");
    params.DatabaseName = FDatabase;
    TDBDatabase(params).Create();
  }

  std::unique_ptr<TTempDirectory> FDir;
  std::string FDatabase;
};

TEST_F(TwoDesks, ACountStoredAtOneDeskAppearsInTheOtherDesksOverviewAndBadge) {
  TDesk one(FDir->Path(), "one");
  TDesk two(FDir->Path(), "two");
  for (const TDesk* desk : {&one, &two}) {
    ASSERT_NO_FATAL_FAILURE(desk->Configure(FDatabase, "SYSDBA", Server().Password()));
    EXPECT_EQ(desk->SettingsText().find(Server().Password()), std::string::npos) << "the password is in the settings";
  }

  simtest::TTempDir simDir;
  simtest::TSimProcess counter(KVT_COUNTER_SIM, {"--fast", "--control", (simDir.Path() / "ctl").string(),
                                                 "--ports-dir", one.PortsDir().string()});
  ASSERT_TRUE(counter.ReadLine(15s).has_value());
  simtest::TControlClient control(simDir.Path() / "ctl");

  two.Start();
  ASSERT_TRUE(two.WaitFor("status overview 0 0")) << two.Output();
  one.Start();
  ASSERT_TRUE(one.WaitFor("status overview 0 0")) << one.Output();

  // Printed at the first desk, stored by its intake on the server.
  EXPECT_EQ(control.Command("print " + std::string(KVT_SOURCE_DIR) + "/resources/sim/counter-3680.json").substr(0, 3),
            "OK ");
  ASSERT_TRUE(one.WaitFor("status overview 1 0")) << one.Output();
  // The second desk hears of it from the server, without a restart.
  EXPECT_TRUE(two.WaitFor("status badge 1")) << two.Output();
  EXPECT_TRUE(two.WaitFor("status overview 1 0")) << two.Output();

  for (TDesk* desk : {&one, &two}) {
    desk->Process().Kill(SIGTERM);
    EXPECT_EQ(desk->Process().Wait(30s), 0) << desk->Output();
  }
}

TEST_F(TwoDesks, AWrongPasswordEndsTheStartWithTheServersRefusalInWords) {
  TDesk desk(FDir->Path(), "wrong");
  ASSERT_NO_FATAL_FAILURE(desk.Configure(FDatabase, "SYSDBA", "not-the-password"));
  desk.Start();
  const std::string told = "kvt: The count database \"" + FDatabase +
                           "\" on the server could not be opened: the server refused the user name or password.";
  ASSERT_TRUE(desk.WaitFor(told)) << desk.Output();
  // The same words wait in a box; ending the program closes it.
  desk.Process().Kill(SIGTERM);
  EXPECT_EQ(desk.Process().Wait(30s), 12) << desk.Output();
}

}  // namespace
}  // namespace kvt::test
