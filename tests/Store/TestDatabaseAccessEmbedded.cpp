// The embedded engine: files checked by Firebird's own tools, a second program on the same
// file, and files that are no database.

#include "Store/FirebirdTestSupport.h"
#include "Store/UnitDatabaseAccess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace kvt {
namespace {

using test::RunIsql;
using test::RunProgram;
using test::TChildProcess;

// Tests the embedded engine through the access layer on files that the TEmbeddedDatabaseTest base
// places and connects. The results are checked with Firebird's own fbstat and isql, a helper
// program (KVT_STORE_TEST_HELPER) contends for the same file, a child process runs under a
// configuration that lists only network providers, and damaged or foreign files must give clear
// errors. Further tests cover creating over an existing file, creation options, and the service
// manager's backup, restore and validation. AttachError opens a fresh connection on a path and
// returns the error its Attach throws, and WriteFile replaces a file with given bytes. Tests
// detach before another program or tool opens a file.
class EmbeddedDatabase : public test::TEmbeddedDatabaseTest {
 protected:
  static EDatabaseError AttachError(const std::filesystem::path& path) {
    TDBConnectParams params;
    params.DatabaseName = path.string();
    TDBDatabase db(params);
    // CaptureDatabaseError hands back the EDatabaseError thrown by the call, so its kind and text
    // can be checked.
    return test::CaptureDatabaseError([&] { db.Attach(); });
  }

  static void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode truncates any existing file, so an empty string leaves a zero-length file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(EmbeddedDatabase, FirebirdToolsSeePageSizeForcedWritesCharsetAndUtf8Text) {
  {
    auto db = CreateDatabase();
    TDBTransaction transaction(*db);
    TDBStatement(transaction, "create table T (V varchar(20), BL blob sub_type text)").Execute();
    transaction.Commit();
    TDBStatement insert(transaction, "insert into T values (?, ?)");
    insert.SetText(0, "Zürich – 東京 €");
    insert.SetBlobText(1, "Grüße");
    insert.Execute();
    transaction.Commit();
  }  // the engine keeps the file locked while connected

  // fbstat -h prints the header page; the matched texts include the tabs it uses between label and
  // value.
  const test::TProgramResult header = RunProgram({"/usr/bin/fbstat", "-h", DatabasePath().string()});
  ASSERT_EQ(header.ExitCode, 0) << header.Output;
  EXPECT_NE(header.Output.find("Page size\t\t4096"), std::string::npos) << header.Output;
  EXPECT_NE(header.Output.find("Attributes\t\tforce write"), std::string::npos) << header.Output;
  EXPECT_NE(header.Output.find("Database dialect\t3"), std::string::npos) << header.Output;

  const std::string shown = RunIsql(DatabasePath(), "show database;\n");
  EXPECT_NE(shown.find("Default Character set: UTF8"), std::string::npos) << shown;
  // Runs isql with UTF8 as the connection character set and the query on standard input; the blob
  // is cast to VARCHAR so it prints inline.
  const test::TProgramResult rows =
      RunProgram({"/usr/bin/isql-fb", "-q", "-ch", "UTF8", "-user", "SYSDBA", DatabasePath().string()}, {},
                 "set list on; select V, cast(BL as varchar(20)) as B from T;\n");
  EXPECT_NE(rows.Output.find("Zürich – 東京 €"), std::string::npos) << rows.Output;
  EXPECT_NE(rows.Output.find("Grüße"), std::string::npos) << rows.Output;
}

TEST_F(EmbeddedDatabase, SecondProgramOnTheSameFileGetsInUse) {
  CreateDatabase()->Detach();
  const std::string path = DatabasePath().string();

  // Another program holds the file: this one is refused.
  {
    TChildProcess other({{KVT_STORE_TEST_HELPER, "hold", path}, {}, true, true, {}, true});
    // The helper prints "attached" once connected and keeps the file until its input is closed.
    ASSERT_EQ(other.ReadLine(std::chrono::seconds(20)), "attached");
    const EDatabaseError error = AttachError(DatabasePath());
    EXPECT_EQ(error.Kind(), TDBErrorKind::dekInUse);
    EXPECT_TRUE(error.Has(335545107L));  // isc_already_opened
    EXPECT_NE(std::string(error.what()).find("Database already opened with engine instance, incompatible with current"),
              std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos);
    other.CloseInput();
    // Closing its input lets the helper detach and exit with 0.
    EXPECT_EQ(other.Wait(std::chrono::seconds(20)), 0);
  }

  // This program holds the file: the other one is refused, and the file stays usable here.
  TDBDatabase db(LocalParams());
  db.Attach();
  // Input is closed at once: the helper fails to attach, prints "error" followed by the numeric
  // in-use kind, and exits with 1.
  TChildProcess other({{KVT_STORE_TEST_HELPER, "hold", path}, {}, true, true, {}, true});
  other.CloseInput();
  const std::string line = other.ReadLine(std::chrono::seconds(20));
  // rfind starting at position 0 checks that the line begins with the prefix.
  EXPECT_EQ(line.rfind("error " + std::to_string(static_cast<int>(TDBErrorKind::dekInUse)) + " ", 0), 0u) << line;
  EXPECT_EQ(other.Wait(std::chrono::seconds(20)), 1);
  TDBTransaction transaction(db);
  // This process's connection still works after the other program's refused attempt.
  TDBStatement(transaction, "select 1 from RDB$DATABASE").Execute();
}

TEST_F(EmbeddedDatabase, LocalFilesStayInTheProcessWhateverTheConfiguration) {
  CreateDatabase()->Detach();
  // An installation whose configuration lists only the network providers: a plain attach
  // would go to a server on localhost.
  test::TTempDirectory installation(test::TestRoot(), "config");
  // The FIREBIRD variable points the child at this directory; the helper still attaches, so local
  // paths stay with the embedded engine.
  std::ofstream(installation.Path() / "firebird.conf") << "Providers = Remote, Loopback\n";
  TChildProcess other({{KVT_STORE_TEST_HELPER, "hold", DatabasePath().string()},
                       {{"FIREBIRD", installation.Path().string()}},
                       true,
                       true,
                       {},
                       true});
  other.CloseInput();
  EXPECT_EQ(other.ReadLine(std::chrono::seconds(20)), "attached");
  EXPECT_EQ(other.Wait(std::chrono::seconds(20)), 0);
}

TEST_F(EmbeddedDatabase, FilesThatAreNoDatabaseGiveClearErrors) {
  std::string truncated;
  {
    CreateDatabase("real.fdb")->Detach();
    std::ifstream real(DatabasePath("real.fdb"), std::ios::binary);
    // Takes only the first 1000 bytes of a real database file.
    truncated.resize(1000);
    real.read(truncated.data(), static_cast<std::streamsize>(truncated.size()));
  }
  std::string noise(8192, '\0');
  // The fixed seed gives the same noise on every run.
  std::mt19937 random(42);
  for (char& c : noise) c = static_cast<char>(random());

  struct TCase {
    const char* File;
    std::string Bytes;
    const char* Text;
  };
  // The three short files share one message, while the 8192 bytes of noise fail with a different
  // one.
  const std::vector<TCase> cases = {
      {"empty.fdb", "", "File size is less than expected"},
      {"truncated.fdb", truncated, "File size is less than expected"},
      {"text.fdb", "just some text\n", "File size is less than expected"},
      {"noise.fdb", noise, "is not a valid database"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    WriteFile(DatabasePath(c.File), c.Bytes);
    const EDatabaseError error = AttachError(DatabasePath(c.File));
    EXPECT_EQ(error.Kind(), TDBErrorKind::dekBadDatabaseFile) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.Text), std::string::npos) << error.what();
    // Each message also names the file's path.
    EXPECT_NE(std::string(error.what()).find(DatabasePath(c.File).string()), std::string::npos) << error.what();
  }

  const EDatabaseError missing = AttachError(DatabasePath("missing.fdb"));
  EXPECT_EQ(missing.Kind(), TDBErrorKind::dekFileNotFound) << missing.what();
  // Besides its kind, a missing file reports the OS error ENOENT and SQL code -902.
  EXPECT_EQ(missing.OsError(), ENOENT);
  EXPECT_EQ(missing.SqlCode(), -902);

  // Create in a directory that does not exist also counts as file not found.
  TDBDatabase inMissingDirectory(LocalParams("no-such-directory/new.fdb"));
  const EDatabaseError noDirectory = test::CaptureDatabaseError([&] { inMissingDirectory.Create(); });
  EXPECT_EQ(noDirectory.Kind(), TDBErrorKind::dekFileNotFound) << noDirectory.what();

  // The engine is unharmed: a real database still opens.
  TDBDatabase real(LocalParams("real.fdb"));
  real.Attach();
  EXPECT_EQ(real.Info().PageSize, 4096u);
}

TEST_F(EmbeddedDatabase, CreatingOverAnExistingFileFailsAndKeepsIt) {
  CreateDatabase()->Detach();
  // The size is taken before the failing Create to show the file is left unchanged; Attach then
  // shows it is still a database.
  const auto size = std::filesystem::file_size(DatabasePath());
  TDBDatabase again(LocalParams());
  EXPECT_THROW(again.Create(), EDatabaseError);
  EXPECT_EQ(std::filesystem::file_size(DatabasePath()), size);
  again.Attach();
}

TEST_F(EmbeddedDatabase, DatabaseWithoutDefaultCharacterSetOrForcedWrites) {
  TDBDatabase db(LocalParams());
  TDBCreateParams params;
  // An empty DefaultCharacterSet gives a database with no default set, read as NONE through
  // coalesce; forced writes are also turned off.
  params.DefaultCharacterSet.clear();
  params.ForcedWrites = false;
  db.Create(params);
  EXPECT_FALSE(db.Info().ForcedWrites);
  TDBTransaction transaction(db);
  TDBStatement statement(transaction, "select coalesce(RDB$CHARACTER_SET_NAME, 'NONE') from RDB$DATABASE");
  statement.Execute();
  ASSERT_TRUE(statement.Fetch());
  // Only the first four characters are compared because the value comes back padded.
  EXPECT_EQ(statement.AsText(0).substr(0, 4), "NONE");
}

// The service manager: a backup streamed out and back in gives the same rows; the full
// validation passes a sound file and names a damaged one; a cut backup does not restore.
TEST_F(EmbeddedDatabase, ServicesStreamBackupsAndValidate) {
  std::int32_t relation = 0;
  {
    auto db = CreateDatabase();
    TDBTransaction transaction(*db);
    TDBStatement(transaction, "create table T (ID integer not null primary key, V varchar(20))").Execute();
    transaction.Commit();
    TDBStatement insert(transaction, "insert into T values (?, ?)");
    for (int i = 1; i <= 100; ++i) {
      insert.SetInt32(0, i);
      insert.SetText(1, "Zeile " + std::to_string(i));
      insert.Execute();
    }
    TDBStatement id(transaction, "select RDB$RELATION_ID from RDB$RELATIONS where RDB$RELATION_NAME = 'T'");
    id.Execute();
    id.Fetch();
    // Keeps T's relation ID to find T's pages in the raw file below.
    relation = id.AsInt32(0);
    transaction.Commit();
  }
  std::string backup;
  // The backup arrives in chunks through the callback and is joined into one string.
  TDBServices(LocalParams()).Backup(DatabasePath().string(), [&](std::span<const unsigned char> bytes) {
    backup.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  auto restoreFrom = [&](std::string_view bytes, const std::string& target) {
    std::size_t at = 0;
    TDBServices(LocalParams(target)).Restore([&](std::span<unsigned char> buffer) {
      // Each call copies up to the buffer's size from position at and returns the count, which
      // becomes 0 once every byte is given.
      const std::size_t n = std::min(buffer.size(), bytes.size() - at);
      std::copy_n(bytes.data() + at, n, buffer.data());
      at += n;
      return n;
    }, DatabasePath(target).string());
  };
  restoreFrom(backup, "copy.fdb");
  {
    TDBDatabase copy(LocalParams("copy.fdb"));
    copy.Attach();
    TDBTransaction transaction(copy);
    TDBStatement rows(transaction, "select count(*), max(V) from T");
    rows.Execute();
    ASSERT_TRUE(rows.Fetch());
    EXPECT_EQ(rows.AsInt32(0), 100);
    // max(V) compares text, so "Zeile 99" sorts above "Zeile 100".
    EXPECT_EQ(rows.AsText(1), "Zeile 99");
  }
  EXPECT_NO_THROW(TDBServices(LocalParams("copy.fdb")).Validate(DatabasePath("copy.fdb").string()));

  // A data page of T with a broken record index: the first slot points far out of the page.
  std::string file;
  {
    std::ifstream in(DatabasePath("copy.fdb"), std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Offsets within a page, as the loop uses them: byte 0 is compared with dataPage, bytes 20 and
  // 21 are read low byte first as a relation ID, and four bytes at firstSlotAt are overwritten.
  constexpr std::size_t pageSize = 4096, dataPage = 5, relationAt = 20, firstSlotAt = 24;
  bool broken = false;
  // Walks the file in 4096-byte steps and changes every page that matches; broken records that at
  // least one did.
  for (std::size_t page = 0; page + pageSize <= file.size(); page += pageSize) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + page);
    if (p[0] != dataPage || (p[relationAt] | p[relationAt + 1] << 8) != relation) continue;
    file.replace(page + firstSlotAt, 4, "\xff\xff\xff\x7f");
    broken = true;
  }
  ASSERT_TRUE(broken);
  WriteFile(DatabasePath("broken.fdb"), file);
  // Validating the changed copy throws with the bad-database kind and the validation summary in
  // its message.
  const EDatabaseError damaged = test::CaptureDatabaseError(
      [&] { TDBServices(LocalParams("broken.fdb")).Validate(DatabasePath("broken.fdb").string()); });
  EXPECT_EQ(damaged.Kind(), TDBErrorKind::dekBadDatabaseFile);
  EXPECT_NE(std::string(damaged.what()).find("Summary of validation errors"), std::string::npos) << damaged.what();

  const EDatabaseError cut =
      test::CaptureDatabaseError([&] { restoreFrom(std::string_view(backup).substr(0, backup.size() / 2), "cut.fdb"); });
  EXPECT_NE(cut.Kind(), TDBErrorKind::dekUsage) << cut.what();
}

}  // namespace
}  // namespace kvt
