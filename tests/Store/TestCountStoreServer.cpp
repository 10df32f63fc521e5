// The count store against a private Firebird server on 127.0.0.1: several cash desks sharing
// one database, each desk's writes reaching the others as events.

#include <gtest/gtest.h>

#include "DataSet/UnitDataSetIO.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestServer.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Store/UnitStoreBackup.h"

namespace kvt {
namespace {

using test::CountTime;
using test::MakeCount;
using test::TEventRecorder;
using test::TPostedCalls;

// Runs the count store (TMSDatabase4720) against databases on a private Firebird server that the
// TFirebirdServerTest base provides, so several store objects can act as cash desks on one file.
// Name puts the running test's name in front of each file name, so tests that share the server
// never share a database. CreateDatabase makes that file as the server administrator, and
// MakeStore or a direct TMSDatabase4720 then opens it; every test calls CreateDatabase before any
// store touches the file. The tests cover the main count paths, events passed between desks, open
// errors, the per-desk audit trail, and backup and restore.
class CountStoreServer : public test::TFirebirdServerTest {
 protected:
  // Builds the server-side name for this test's file: in test MainPathsOnADatabaseOnAServer with
  // the default file, DatabaseName receives "MainPathsOnADatabaseOnAServer-KVT.fdb".
  std::string Name(std::string_view file) const {
    return Server().DatabaseName(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                                 std::string(file));
  }
  // Databases on a server are made by its administrator; the store adds the tables.
  void CreateDatabase(std::string_view file = "KVT.fdb") const {
    // Starts from the server's parameters for an empty name, then replaces the name with this
    // test's file before creating it.
    TDBConnectParams params = Server().Params("");
    params.DatabaseName = Name(file);
    TDBDatabase(params).Create();
  }
  // Each call returns a separate store on the same file, logged in as SYSDBA with the server's
  // password; the event test relies on this to play two desks.
  std::unique_ptr<TMSDatabase4720> MakeStore(std::string_view file = "KVT.fdb") const {
    return std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{Name(file), "SYSDBA", Server().Password()});
  }
};

TEST_F(CountStoreServer, MainPathsOnADatabaseOnAServer) {
  CreateDatabase();
  auto store = MakeStore();
  std::vector<std::string> log;
  TEventRecorder recorder("desk", log);
  store->RegisterEvent("COUNT", recorder.Handler());

  // The first CountList on the new file shows the schema work: the store added the count tables
  // and user state, but did not create the database, since CreateDatabase already had.
  IMemDataSet counts = store->CountList();
  EXPECT_EQ(counts->GetRecordCount(), 0);
  EXPECT_TRUE(store->SchemaSteps().CountsCreated && store->SchemaSteps().UserStateAdded);
  EXPECT_FALSE(store->SchemaSteps().DatabaseCreated);

  IMemDataSet count = MakeCount(CountTime, 3, u"EUR", 77, 100);
  // GetCountNew reads 1 after this insert and is expected back at 0 once the lists below have been
  // read again.
  const int32_t id = StoreCount(*store, count, "4720", counts);
  EXPECT_EQ(store->GetCountNew(), 1);
  store->SerialInsert(id, "EUR", "ZX4711", 2000);
  // The lower-case pattern "x47*1" finds serial "ZX4711" although it starts one character in, so
  // the search ignores case and is not anchored at the start.
  EXPECT_EQ(store->CountIDs("x47*1")->AsIntegerArray(0), std::vector<int32_t>{id});

  TMemRecord* rec = counts->First();
  rec->SetIntFieldN("STATUS", 2);
  // The comment holds an en dash and an umlaut; the read-back below checks that they come back
  // unchanged.
  rec->SetAnsiStringFieldN("COMMENT", "Kasse 2 – geprüft");
  // Passing true posts an update event, so the local recorder logs INSERT and then UPDATE, in that
  // order.
  store->CountUpdate(rec, true);
  EXPECT_EQ(log, (std::vector<std::string>{"desk:COUNT.INSERT", "desk:COUNT.UPDATE"}));

  const IMemDataSet list = store->CountList();
  TMemRecord* stored = list->First();
  EXPECT_EQ(stored->GetIntFieldN("STATUS"), 2);
  EXPECT_EQ(stored->GetAnsiStringFieldN("COMMENT").view(), "Kasse 2 – geprüft");
  EXPECT_EQ(stored->GetAnsiStringFieldN("REFERENCE").view(), "77");
  // DETAILS holds the count's dataset in encoded form; decoding it and serialising both sides
  // compares the whole dataset byte for byte.
  EXPECT_EQ(SaveDataSetToBytes(DecodeCountDetails(stored->GetAnsiStringFieldN("DETAILS").view())),
            SaveDataSetToBytes(count));
  EXPECT_EQ(store->SerialList(id)->First()->GetAnsiStringFieldN("SERIAL").view(), "ZX4711");
  EXPECT_EQ(store->GetCountNew(), 0);
}

TEST_F(CountStoreServer, OtherDesksWritesArriveAsEventsAndOwnWritesOnlyOnce) {
  CreateDatabase();
  TPostedCalls calls;
  auto first = MakeStore();
  auto second = MakeStore();
  // Both stores share one TPostedCalls, so events from the other desk are handled only while
  // calls.RunUntil runs the posted calls.
  first->ShareEvents(calls.Post());  // before opening
  first->OpenDB();
  second->OpenDB();
  second->ShareEvents(calls.Post());  // after opening
  std::vector<std::string> log;
  TEventRecorder one("first", log), two("second", log);
  first->RegisterEvent("COUNT", one.Handler());
  second->RegisterEvent("COUNT", two.Handler());
  second->RegisterEvent("USER", two.Handler());

  StoreCount(*first, MakeCount(CountTime), "4720");
  EXPECT_EQ(log, std::vector<std::string>{"first:COUNT.INSERT"});  // own write: at once
  // Runs posted calls for up to ten seconds until the second desk's handler has logged the insert
  // written by the first desk.
  ASSERT_TRUE(calls.RunUntil([&] { return log.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(log[1], "second:COUNT.INSERT");
  // The sender passed to the handler is the store that receives the event, not the one that wrote
  // the count.
  EXPECT_EQ(two.LastSender, second.get());

  IMemDataSet counts = second->CountList();
  counts->First()->SetIntFieldN("STATUS", 2);
  second->CountUpdate(counts->First(), false);  // no event here, but the other desk must learn of it
  IMemDataSet users = second->UserList();
  // The user insert reaches only the second desk's own USER handler, and at once; the first desk
  // has no USER handler, so only the count update travels across.
  second->UserInsert(users->AddRecord({second->GetNextID(), "Anna"}));
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], "second:USER.INSERT");
  ASSERT_TRUE(calls.RunUntil([&] { return log.size() == 4; }, std::chrono::seconds(10)));
  EXPECT_EQ(log[3], "first:COUNT.UPDATE");

  // Nothing else arrives: neither desk hears its own writes a second time.
  calls.RunUntil([] { return false; }, std::chrono::milliseconds(700));
  // The 700 ms drain gives a duplicate delivery time to appear, and streaming log.back() names the
  // extra entry if one came.
  EXPECT_EQ(log.size(), 4u) << log.back();
}

TEST_F(CountStoreServer, UnreachableServersAndRefusedLoginsAreClearErrors) {
  CreateDatabase();
  struct TCase {
    std::string Name;
    std::string Password;
    const char* Reason;
  };
  // A wrong password on the real database, and a loopback port found free, so nothing listens on
  // it.
  const TCase cases[] = {
      {Name("KVT.fdb"), "wrong", "the server refused the user name or password"},
      {"127.0.0.1/" + std::to_string(test::FreeLoopbackPort()) + ":/tmp/KVT.fdb", Server().Password(),
       "the database server cannot be reached"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMSDatabase4720 store({c.Name, "SYSDBA", c.Password});
    try {
      // OpenDB must throw EStoreOpenError; reaching ADD_FAILURE means the store opened.
      store.OpenDB();
      ADD_FAILURE() << "opened";
    } catch (const EStoreOpenError& error) {
      // Both kinds of failure map to exit code sofServerFailed, and the message quotes the
      // database name and ends with the reason and a period.
      EXPECT_EQ(error.ExitCode(), sofServerFailed);
      EXPECT_EQ(std::string(error.what()),
                "The count database \"" + c.Name + "\" on the server could not be opened: " + c.Reason + ".");
    }
  }
}

// Two cash desks on one database: each audit row names the desk that wrote it.
TEST_F(CountStoreServer, TwoDesksAreEachNamedInTheAuditTrail) {
  CreateDatabase();
  // The second argument names the desk, and each store writes that name into every audit row it
  // causes.
  TMSDatabase4720 first({Name("KVT.fdb"), "SYSDBA", Server().Password()}, {.Desk = "Kasse 1"});
  TMSDatabase4720 second({Name("KVT.fdb"), "SYSDBA", Server().Password()}, {.Desk = "Kasse 2"});
  const int32_t one = StoreCount(first, MakeCount(CountTime), "4720");
  const int32_t two = StoreCount(second, MakeCount(CountTime), "3170");
  IMemDataSet counts = second.CountList();
  // Looks up the first desk's count in the second desk's list through the OnID index, so the
  // approval comes from a desk other than the writer.
  TMemRecord* rec = counts->ByInteger(counts->GetIndexOfIndexName("OnID"), one);
  rec->SetIntFieldN("STATUS", 2);
  second.CountUpdate(rec, true);  // the second desk approves the first desk's count

  std::vector<std::string> rows;
  const IMemDataSet trail = first.AuditList();
  // Each row becomes "desk id event"; the expected list also fixes the order: both stores first,
  // then the approval.
  for (TMemRecord* row : trail->All())
    rows.push_back(std::string(row->GetAnsiStringFieldN("DESK").view()) + " " + row->GetUtf8FieldNC("COUNTID") +
                   " " + std::string(row->GetAnsiStringFieldN("EVENT").view()));
  EXPECT_EQ(rows, (std::vector<std::string>{"Kasse 1 " + std::to_string(one) + " count_stored",
                                            "Kasse 2 " + std::to_string(two) + " count_stored",
                                            "Kasse 2 " + std::to_string(one) + " count_approved"}));
}

// A database on a server is backed up at any time, over the network into this desk's folder.
TEST_F(CountStoreServer, BackupOfADatabaseOnTheServerLandsOnThisDesk) {
  CreateDatabase();
  TMSDatabase4720 store({Name("KVT.fdb"), "SYSDBA", Server().Password()});
  for (int i = 0; i < 3; ++i) StoreCount(store, MakeCount(CountTime), "4720");
  test::TTempDirectory folder(test::TestRoot(), "backups");
  // BackupDatabase gets its own connection settings, apart from the open store, and writes its
  // file into the temporary folder.
  const TBackupResult result =
      BackupDatabase({.Database = {Name("KVT.fdb"), "SYSDBA", Server().Password()}, .Folder = folder.Path()});
  EXPECT_EQ(result.Backup.File.parent_path(), folder.Path());
  EXPECT_TRUE(result.Backup.Verified);
  EXPECT_EQ(result.Backup.Counts, 3);
  // The backup is also recorded in the audit trail as its last event, read here through the store.
  EXPECT_EQ(store.AuditList()->Last()->GetAnsiStringFieldN("EVENT").view(), aeBackupMade);

  // Restoring into a local file in the same folder brings back all three counts.
  const TRestoreResult back = RestoreBackup({.Backup = result.Backup.File, .Target = folder.Path() / "KVT.fdb"});
  EXPECT_EQ(back.Counts, 3);
}

}  // namespace
}  // namespace kvt
