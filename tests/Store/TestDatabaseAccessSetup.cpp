// Identifier quoting, database names, the private lock directory, and errors of a server that
// cannot be reached or refuses the login.

#include "Store/FirebirdTestServer.h"
#include "Store/UnitDatabaseAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvt {
namespace {

using test::CaptureDatabaseError;
using test::RunProgram;
using test::TestRoot;
using test::TTempDirectory;

TEST(DatabaseIdentifiers, OnlyPlainIdentifiersAreQuoted) {
  // Accepted names come back inside double quotes with their spelling and case unchanged, a
  // reserved word included, and 31 characters is the longest name accepted.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"ID", "\"ID\""}, {"WHEN", "\"WHEN\""}, {"Comment", "\"Comment\""}, {"_X$1", "\"_X$1\""},
      {std::string(31, 'A'), "\"" + std::string(31, 'A') + "\""},
  };
  for (const auto& [name, quoted] : accepted) EXPECT_EQ(QuoteIdentifier(name), quoted);

  // The refused names are: empty, a leading digit, a blank, a quote, a whole injected condition, a
  // semicolon, a non-ASCII letter, a hyphen, 32 characters (one over the accepted 31), and a NUL
  // in the middle, which needs the explicit length 3 to stay in the string.
  const std::vector<std::string> refused = {
      "", "1ST", "A B", "A\"B", "ID\" = 1 or \"X", "A;", "Zürich", "A-B", std::string(32, 'A'), std::string("A\0B", 3),
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    // Every refusal is reported as a usage error, not as a failure of the database.
    EXPECT_EQ(CaptureDatabaseError([&] { QuoteIdentifier(name); }).Kind(), TDBErrorKind::dekUsage);
  }
}

TEST(DatabaseNames, ServerNamesAreTellFromLocalFiles) {
  struct TCase {
    std::string Name;
    bool Remote;
    std::string Server;
    std::string Path;
  };
  // A colon marks a server only after a host, optionally followed by a slash and a port or service
  // name. A drive letter, a colon inside an absolute or dot-relative path, and "host/" with
  // nothing after the slash all stay local.
  const std::vector<TCase> cases = {
      {"KVT.fdb", false, "", "KVT.fdb"},
      {"/home/kasse/KVT.fdb", false, "", "/home/kasse/KVT.fdb"},
      {"C:\\Data\\KVT.fdb", false, "", "C:\\Data\\KVT.fdb"},
      {"/data/a:b.fdb", false, "", "/data/a:b.fdb"},
      {"./x:y.fdb", false, "", "./x:y.fdb"},
      {"server:/srv/kvt/KVT.fdb", true, "server", "/srv/kvt/KVT.fdb"},
      {"kasse-2.example.org:kvt", true, "kasse-2.example.org", "kvt"},
      {"127.0.0.1/3051:/srv/KVT.fdb", true, "127.0.0.1/3051", "/srv/KVT.fdb"},
      {"host/gds_db:/srv/KVT.fdb", true, "host/gds_db", "/srv/KVT.fdb"},
      {"[::1]/3050:/srv/KVT.fdb", true, "[::1]/3050", "/srv/KVT.fdb"},
      {"host/:x", false, "", "host/:x"},
  };
  // Each case checks all three parts, so a local name must keep Server empty and Path equal to the
  // whole input.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDBName name = ParseDatabaseName(c.Name);
    EXPECT_EQ(name.Remote, c.Remote);
    EXPECT_EQ(name.Server, c.Server);
    EXPECT_EQ(name.Path, c.Path);
  }
}

TEST(FirebirdLockDirectory, IsPrivateToTheUser) {
  TTempDirectory runtime(TestRoot(), "runtime");
  // An existing runtime directory gets the lock directory two levels below it. A null, empty or
  // non-existent runtime directory falls back to a directory under /tmp whose name carries the
  // given uid.
  EXPECT_EQ(DefaultFirebirdLockDirectory(runtime.Path().c_str(), 1000), runtime.Path() / "kvt" / "firebird-lock");
  EXPECT_EQ(DefaultFirebirdLockDirectory(nullptr, 1000), "/tmp/kvt-1000/firebird-lock");
  EXPECT_EQ(DefaultFirebirdLockDirectory("", 7), "/tmp/kvt-7/firebird-lock");
  EXPECT_EQ(DefaultFirebirdLockDirectory("/no/such/dir", 7), "/tmp/kvt-7/firebird-lock");

  const auto dir = runtime.Path() / "kvt" / "firebird-lock";
  // Both the kvt level and the lock directory are created with mode 0700; masking with 0777
  // compares only the permission bits.
  EnsurePrivateDirectory(runtime.Path(), dir);
  for (const auto& path : {runtime.Path() / "kvt", dir}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
  }
  ::chmod(dir.c_str(), 0777);  // someone widened it: narrowed again
  // A second call on an existing directory resets the widened permissions instead of accepting
  // them.
  EnsurePrivateDirectory(runtime.Path(), dir);
  struct stat info {};
  ::stat(dir.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::filesystem::create_directory(runtime.Path() / "elsewhere");
  std::filesystem::create_directory_symlink(runtime.Path() / "elsewhere", runtime.Path() / "planted");
  // A symlink in the path makes the call throw, even though it points to a directory inside the
  // same tree.
  EXPECT_THROW(EnsurePrivateDirectory(runtime.Path(), runtime.Path() / "planted" / "firebird-lock"), EDatabaseError);
  if (::geteuid() == 0) {  // only root can hand a directory to another user
    std::filesystem::create_directory(runtime.Path() / "foreign");
    // The directory gets owner and group 65534 so that its owner differs from the effective user
    // running the test.
    ASSERT_EQ(::chown((runtime.Path() / "foreign").c_str(), 65534, 65534), 0);
    const EDatabaseError error = CaptureDatabaseError(
        [&] { EnsurePrivateDirectory(runtime.Path(), runtime.Path() / "foreign" / "firebird-lock"); });
    // A directory owned by another user is a setup error, and its message states that reason.
    EXPECT_EQ(error.Kind(), TDBErrorKind::dekSetup);
    EXPECT_NE(std::string(error.what()).find("belongs to another user"), std::string::npos) << error.what();
  }
}

// The helper runs as a separate process so that its start-up code reads the environment given
// here, not this test's.
TEST(FirebirdLockDirectory, ProcessSetUpUsesTheRuntimeDirectoryUnlessTheVariableIsSet) {
  TTempDirectory runtime(TestRoot(), "runtime");
  // An empty FIREBIRD_LOCK counts as unset: the helper prints the directory below the runtime
  // directory and creates it with mode 0700.
  const auto prepared = RunProgram({KVT_STORE_TEST_HELPER, "lock-dir"},
                                   {{"FIREBIRD_LOCK", ""}, {"XDG_RUNTIME_DIR", runtime.Path().string()}});
  ASSERT_EQ(prepared.ExitCode, 0) << prepared.Output;
  const auto expected = runtime.Path() / "kvt" / "firebird-lock";
  EXPECT_EQ(prepared.Output, expected.string() + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(expected.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A non-empty FIREBIRD_LOCK is printed unchanged; this test does not check whether that path is
  // created.
  const auto kept = RunProgram({KVT_STORE_TEST_HELPER, "lock-dir"},
                               {{"FIREBIRD_LOCK", "/somewhere/else"}, {"XDG_RUNTIME_DIR", runtime.Path().string()}});
  EXPECT_EQ(kept.Output, "/somewhere/else\n");
}

// ---------------------------------------------------------------------------------------------

class ServerDatabase : public test::TFirebirdServerTest {};

TEST_F(ServerDatabase, CreatesTheFileInTheServersDirectory) {
  // Parameters from the test server name a remote database, so Create makes the file in the
  // server's own data directory.
  TDBDatabase db(Server().Params("created.fdb"));
  EXPECT_TRUE(db.Remote());
  db.Create();
  EXPECT_TRUE(std::filesystem::exists(Server().DataDirectory() / "created.fdb"));
  EXPECT_EQ(db.Info().PageSize, 4096u);
}

TEST_F(ServerDatabase, WrongPasswordIsALoginError) {
  // Only the password differs from the parameters the other server tests use, so the error kind
  // shows how a refused login is classified.
  TDBConnectParams params = Server().Params("created.fdb");
  params.Password = "wrong";
  TDBDatabase db(params);
  const EDatabaseError error = CaptureDatabaseError([&] { db.Attach(); });
  EXPECT_EQ(error.Kind(), TDBErrorKind::dekLogin) << error.what();
}

TEST_F(ServerDatabase, MissingDatabaseOnTheServerIsFileNotFound) {
  TDBDatabase db(Server().Params("missing.fdb"));
  const EDatabaseError error = CaptureDatabaseError([&] { db.Attach(); });
  EXPECT_EQ(error.Kind(), TDBErrorKind::dekFileNotFound) << error.what();
  EXPECT_EQ(error.OsError(), ENOENT);  // the server sends it as text
}

TEST(ServerConnection, NoServerListeningIsAConnectionError) {
  TDBConnectParams params;
  // FreeLoopbackPort supplies the port, so nothing is expected to listen on it; the name uses the
  // host/port:path form that ParseDatabaseName reads as remote.
  params.DatabaseName = "127.0.0.1/" + std::to_string(test::FreeLoopbackPort()) + ":/srv/KVT.fdb";
  params.Password = "any";
  TestRoot();
  TDBDatabase db(params);
  const EDatabaseError error = CaptureDatabaseError([&] { db.Attach(); });
  EXPECT_EQ(error.Kind(), TDBErrorKind::dekConnection) << error.what();
}

}  // namespace
}  // namespace kvt
