// The database password: the user-only file where no keyring runs, and the Secret Service
// (run by CMake's keyring test under a private session bus; skipped elsewhere).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/UnitSecretStore.h"

namespace kvt::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory named by process id and test name, so concurrent runs and
// separate tests never share a file.
class SecretStore : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("kvt-secrets-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier crashed run are removed before the test starts.
    fs::remove_all(FDir);
    // The file sits two levels down in directories that do not yet exist, so Store must create
    // them.
    FFile = (FDir / "config" / "database-passwords").string();
  }
  void TearDown() override { fs::remove_all(FDir); }
  // Reads the raw file bytes; yields an empty string if the file is missing.
  std::string FileText() const {
    std::ifstream in(FFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path FDir;
  std::string FFile;
};

TEST_F(SecretStore, TheFileKeepsPasswordsPerDatabaseAndUserForTheUserOnly) {
  const TSecretStore secrets({.FallbackFile = FFile, .UseKeyring = false});
  EXPECT_FALSE(secrets.KeyringAvailable());
  EXPECT_EQ(secrets.Lookup({"cash:/srv/kvt/KVT.fdb", "kasse"}), std::nullopt);  // no file yet

  const std::string awkward = "p\tä\nß \\ 2";  // tabs, line breaks and UTF-8 survive
  // Entries are keyed by the database and user pair: one database with two users and one user on
  // two databases are stored separately.
  EXPECT_EQ(secrets.Store({"cash:/srv/kvt/KVT.fdb", "kasse"}, awkward), TSecretPlace::File);
  EXPECT_EQ(secrets.Store({"cash:/srv/kvt/KVT.fdb", "chef"}, "second"), TSecretPlace::File);
  EXPECT_EQ(secrets.Store({"other/3051:/data/KVT.fdb", "kasse"}, "third"), TSecretPlace::File);
  // Storing an existing pair again replaces its password.
  EXPECT_EQ(secrets.Store({"cash:/srv/kvt/KVT.fdb", "chef"}, "changed"), TSecretPlace::File);

  struct stat info{};
  ASSERT_EQ(::stat(FFile.c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(FileText().find("changed"), std::string::npos);  // not readable at a glance
  // A successful write leaves no ".tmp" sibling behind.
  EXPECT_FALSE(fs::exists(FFile + ".tmp"));

  // A new instance reads the file afresh, so these lookups prove what was written to disk rather
  // than held in memory.
  const TSecretStore again({.FallbackFile = FFile, .UseKeyring = false});
  EXPECT_EQ(again.Lookup({"cash:/srv/kvt/KVT.fdb", "kasse"}), awkward);
  EXPECT_EQ(again.Lookup({"cash:/srv/kvt/KVT.fdb", "chef"}), "changed");
  EXPECT_EQ(again.Lookup({"other/3051:/data/KVT.fdb", "kasse"}), "third");
  EXPECT_EQ(again.Lookup({"other/3051:/data/KVT.fdb", "chef"}), std::nullopt);

  // Clear removes only the named pair; the other user on the same database survives.
  again.Clear({"cash:/srv/kvt/KVT.fdb", "chef"});
  EXPECT_EQ(again.Lookup({"cash:/srv/kvt/KVT.fdb", "chef"}), std::nullopt);
  EXPECT_EQ(again.Lookup({"cash:/srv/kvt/KVT.fdb", "kasse"}), awkward);
}

TEST_F(SecretStore, WithoutASessionBusTheFileIsUsed) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = bus ? bus : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const TSecretStore secrets({.FallbackFile = FFile});
  EXPECT_FALSE(secrets.KeyringAvailable());
  EXPECT_EQ(secrets.Store({"cash:/srv/kvt/KVT.fdb", "kasse"}, "secret"), TSecretPlace::File);
  EXPECT_EQ(secrets.Lookup({"cash:/srv/kvt/KVT.fdb", "kasse"}), "secret");
  // Restores the variable only if it was set before; otherwise it stays unset.
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

TEST_F(SecretStore, KeyringTakesThePasswordAndTheFileLosesIt) {
  // Runs only where KVT_TEST_KEYRING is set, which the keyring test arranges under a private
  // Secret Service.
  if (std::getenv("KVT_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs a private Secret Service (platform.secrets_keyring)";
  const TSecretStore fileOnly({.FallbackFile = FFile, .UseKeyring = false});
  fileOnly.Store({"cash:/srv/kvt/KVT.fdb", "kasse"}, "old");  // from a start without a keyring

  const TSecretStore secrets({.FallbackFile = FFile});
  ASSERT_TRUE(secrets.KeyringAvailable());
  EXPECT_EQ(secrets.Store({"cash:/srv/kvt/KVT.fdb", "kasse"}, "from the keyring"), TSecretPlace::Keyring);
  EXPECT_EQ(secrets.Lookup({"cash:/srv/kvt/KVT.fdb", "kasse"}), "from the keyring");
  // Storing into the keyring also removes the old entry from the file, so the file-only store no
  // longer finds it.
  EXPECT_EQ(fileOnly.Lookup({"cash:/srv/kvt/KVT.fdb", "kasse"}), std::nullopt);
  EXPECT_EQ(secrets.Lookup({"cash:/srv/kvt/KVT.fdb", "chef"}), std::nullopt);
  secrets.Clear({"cash:/srv/kvt/KVT.fdb", "kasse"});
  EXPECT_EQ(secrets.Lookup({"cash:/srv/kvt/KVT.fdb", "kasse"}), std::nullopt);
}

}  // namespace
}  // namespace kvt::platform
