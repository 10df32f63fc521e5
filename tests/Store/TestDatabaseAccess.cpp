// The access layer's main paths, each run against the embedded engine and against a private
// server on 127.0.0.1.

#include "Store/FirebirdTestServer.h"
#include "Store/UnitDatabaseAccess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <thread>

namespace kvt {
namespace {

using test::CaptureDatabaseError;
using test::TestRoot;
using test::TTempDirectory;

// Runs every test of the database access layer twice, chosen by TTarget: once on a file for the
// embedded engine in a per-test temporary directory, and once on the shared private Firebird
// server on the loopback address. Params derives each database name from the test name without its
// parameter suffix plus a file name, and Create and Attach wrap a TDBDatabase around that name.
// TEventCollector records each event delivery and the thread it ran on under one mutex, so tests
// can wait for work done on the engine's thread. The tests cover creation settings, DDL, parameter
// and column types, date conversion, error kinds, transactions, events and connections that go
// away under their objects.
enum class TTarget { Embedded, Server };

class DatabaseAccess : public ::testing::TestWithParam<TTarget> {
 protected:
  // Stopped once for the whole suite rather than per test, since the server-targeted tests all
  // share one server.
  static void TearDownTestSuite() { test::StopSharedFirebirdTestServer(); }
  // A fresh temporary directory for each test holds the embedded files; server runs create it as
  // well but leave it unused.
  void SetUp() override { FDirectory = std::make_unique<TTempDirectory>(TestRoot(), "test"); }

  // Every test names its own database files, so tests can share a server.
  TDBConnectParams Params(std::string_view file = "test.fdb") const {
    const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Parameterised test names look like "UncommittedWorkIsRolledBack/Server"; cutting at the
    // slash and adding the file gives "UncommittedWorkIsRolledBack-test.fdb", the same for both
    // targets.
    std::string unique = name.substr(0, name.find('/')) + "-" + std::string(file);
    if (GetParam() == TTarget::Server) return test::SharedFirebirdTestServer().Params(unique);
    TDBConnectParams params;
    // Embedded runs get default parameters with only a plain file path set.
    params.DatabaseName = (FDirectory->Path() / unique).string();
    return params;
  }

  std::unique_ptr<TDBDatabase> Create(std::string_view file = "test.fdb") const {
    auto db = std::make_unique<TDBDatabase>(Params(file));
    // Create makes a new file and leaves it connected; tests that need a second connection call
    // Attach with the same file name afterwards.
    db->Create();
    return db;
  }

  std::unique_ptr<TDBDatabase> Attach(std::string_view file = "test.fdb") const {
    auto db = std::make_unique<TDBDatabase>(Params(file));
    db->Attach();
    return db;
  }

  static void Execute(TDBTransaction& transaction, std::string_view sql) {
    TDBStatement statement(transaction, sql);
    statement.Execute();
  }

  static std::int64_t CountRows(TDBDatabase& db, std::string_view table) {
    // Uses a transaction of its own, so it counts only rows committed before the call, whatever
    // other transactions hold.
    TDBTransaction transaction(db);
    TDBStatement statement(transaction, "select count(*) from " + QuoteIdentifier(table));
    statement.Execute();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(statement.Fetch());
    return statement.AsInt64(0);
  }

  std::unique_ptr<TTempDirectory> FDirectory;
};

// Removes trailing spaces only, because CHAR columns come back padded.
std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Collects event deliveries from the engine's thread.
class TEventCollector {
 public:
  TDBEventHandler Handler() {
    // Runs on the engine's event thread: the lock covers both vectors, and notify_all wakes any
    // WaitFor.
    return [this](const std::vector<std::string>& names) {
      std::lock_guard lock(FMutex);
      FDeliveries.push_back(names);
      FThreads.push_back(::gettid());
      FChanged.notify_all();
    };
  }
  // The deliveries once there are at least `count` (or after ten seconds).
  std::vector<std::vector<std::string>> WaitFor(std::size_t count) {
    std::unique_lock lock(FMutex);
    // When the ten seconds run out it returns whatever has arrived, so a late delivery shows up as
    // a failed comparison rather than a hang.
    FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FDeliveries.size() >= count; });
    return FDeliveries;
  }
  std::size_t Count() {
    std::lock_guard lock(FMutex);
    return FDeliveries.size();
  }
  std::vector<pid_t> Threads() {
    std::lock_guard lock(FMutex);
    return FThreads;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::vector<std::string>> FDeliveries;
  std::vector<pid_t> FThreads;
};

using TNames = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------

TEST_P(DatabaseAccess, CreatesDatabaseWithPageSize4096ForcedWritesAndUtf8) {
  auto db = Create();
  const TDBDatabaseInfo info = db->Info();
  EXPECT_EQ(info.PageSize, 4096u);
  EXPECT_TRUE(info.ForcedWrites);
  EXPECT_EQ(info.Dialect, 3u);
  EXPECT_EQ(info.OdsMajor, 12u);
  // Matched as a substring of the engine's version text.
  EXPECT_NE(info.EngineVersion.find("Firebird 3"), std::string::npos) << info.EngineVersion;

  TDBTransaction transaction(*db);
  TDBStatement statement(transaction, "select RDB$CHARACTER_SET_NAME from RDB$DATABASE");
  EXPECT_EQ(statement.Column(0).Type, TDBType::dbtChar);
  EXPECT_EQ(statement.Column(0).CharLength(), 31u);
  statement.Execute();
  ASSERT_TRUE(statement.Fetch());
  const std::string name = statement.AsText(0);
  EXPECT_EQ(name.size(), 31u);  // CHAR(31): padded to its characters, not to its bytes
  EXPECT_EQ(TrimRight(name), "UTF8");
  EXPECT_FALSE(statement.Fetch());
}

TEST_P(DatabaseAccess, SchemaStepsInOneTransactionTakeEffectOnCommit) {
  auto db = Create();
  TDBTransaction transaction(*db);
  {
    // CRLF line breaks and the quoted keyword column "WHEN" must both pass through; a DDL
    // statement prepares without a cursor.
    TDBStatement create(transaction, "CREATE TABLE COUNTS (\r\nID INTEGER NOT NULL,\r\n\"WHEN\" INTEGER NOT NULL)");
    EXPECT_EQ(create.Kind(), TDBStatementKind::dskDDL);
    EXPECT_FALSE(create.HasCursor());
    create.Execute();
  }
  // These steps join the CREATE TABLE in the same open transaction; nothing is committed until
  // Commit below.
  Execute(transaction, "CREATE GENERATOR NEWIDS");
  Execute(transaction, "ALTER TABLE COUNTS ADD CONSTRAINT PK_COUNTS PRIMARY KEY (ID)");
  Execute(transaction, "ALTER TABLE " + QuoteIdentifier("COUNTS") + " ADD " + QuoteIdentifier("STATE") + " INTEGER");
  transaction.Commit();

  // The transaction object stays usable after Commit and reads the system table from here on.
  TDBStatement fields(transaction,
                      "select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ? and RDB$FIELD_NAME = ?");
  EXPECT_EQ(fields.Kind(), TDBStatementKind::dskSelect);
  EXPECT_TRUE(fields.HasCursor());
  // Parameter indexes are zero-based.
  fields.SetText(0, "COUNTS");
  fields.SetText(1, "STATE");
  fields.Execute();
  ASSERT_TRUE(fields.Fetch());
  EXPECT_EQ(fields.AsInt32(0), 1);
  fields.Close();

  // ID comes from the generator; parameter 0 fills WHEN with 7 and parameter 1 leaves STATE NULL.
  TDBStatement insert(transaction, "insert into COUNTS (\"ID\", \"WHEN\", \"STATE\") values (gen_id(NEWIDS, 1), ?, ?)");
  EXPECT_EQ(insert.Kind(), TDBStatementKind::dskInsert);
  insert.SetInt32(0, 7);
  insert.SetNull(1);
  insert.Execute();
  EXPECT_EQ(insert.RowsAffected(), 1u);
  transaction.Commit();
  EXPECT_EQ(CountRows(*db, "COUNTS"), 1);
}

TEST_P(DatabaseAccess, ParametersOfEveryTypeRoundTripWithNulls) {
  auto db = Create();
  TDBTransaction transaction(*db);
  Execute(transaction,
          "create table T (ID integer not null primary key, SI smallint, I integer, B bigint, D double precision, "
          "F float, BO boolean, V varchar(20), C char(5), TS timestamp, DT date, TM time, "
          "BL blob sub_type text, N numeric(10,2))");
  transaction.Commit();

  std::string longText;
  while (longText.size() < 200000) longText += "Grüße aus Zürich – 東京 € ";
  const std::string utf8 = "Zürich – 東京 €";
  {
    TDBStatement insert(transaction, "insert into T values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ASSERT_EQ(insert.ParamCount(), 14u);
    insert.SetInt32(0, 1);
    // SetInt32 also binds the SMALLINT column; -12345 lies within its range.
    insert.SetInt32(1, -12345);
    insert.SetInt32(2, std::numeric_limits<std::int32_t>::min());
    insert.SetInt64(3, std::numeric_limits<std::int64_t>::max());
    insert.SetDouble(4, 1.0 / 3.0);
    insert.SetSingle(5, 0.5f);
    insert.SetBoolean(6, true);
    insert.SetText(7, utf8);
    insert.SetText(8, "äb");
    insert.SetDateTime(9, 45000.75);   // 2023-03-15 18:00
    insert.SetDateTime(10, 45000.0);
    insert.SetDateTime(11, 0.5);
    insert.SetBlobText(12, longText);
    insert.SetDouble(13, 1234.56);
    insert.Execute();
    // Clears the first row's values, then sets ID 2 and NULL for every other parameter.
    insert.ClearParams();
    insert.SetInt32(0, 2);
    for (unsigned i = 1; i < insert.ParamCount(); ++i) insert.SetNull(i);
    insert.Execute();
  }
  transaction.Commit();

  TDBStatement select(transaction, "select * from T order by ID");
  ASSERT_EQ(select.ColumnCount(), 14u);
  const std::vector<TDBType> types = {TDBType::dbtInteger, TDBType::dbtSmallInt, TDBType::dbtInteger,
                                      TDBType::dbtBigInt,  TDBType::dbtDouble,   TDBType::dbtFloat,
                                      TDBType::dbtBoolean, TDBType::dbtVarChar,  TDBType::dbtChar,
                                      TDBType::dbtTimestamp, TDBType::dbtDate,   TDBType::dbtTime,
                                      TDBType::dbtBlob,    TDBType::dbtNumeric};
  for (unsigned i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(select.Column(i).Name);
    EXPECT_EQ(select.Column(i).Type, types[i]);
    EXPECT_EQ(select.Column(i).Relation, "T");
    // Only ID is declared not null.
    EXPECT_EQ(select.Column(i).Nullable, i != 0);
  }
  EXPECT_EQ(select.Column(7).Name, "V");
  EXPECT_EQ(select.Column(7).CharLength(), 20u);
  EXPECT_EQ(select.Column(7).CharSet, DBCharSetUtf8);
  EXPECT_EQ(select.Column(12).SubType, 1);
  EXPECT_EQ(select.Column(13).Scale, -2);
  EXPECT_EQ(select.FindColumn("TS"), 9u);
  // FindColumn matches names by exact case, so "ts" is not found.
  EXPECT_FALSE(select.FindColumn("ts").has_value());

  select.Execute();
  ASSERT_TRUE(select.Fetch());
  EXPECT_EQ(select.AsInt32(0), 1);
  EXPECT_EQ(select.AsInt32(1), -12345);
  EXPECT_EQ(select.AsInt32(2), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(select.AsInt64(3), std::numeric_limits<std::int64_t>::max());
  EXPECT_DOUBLE_EQ(select.AsDouble(4), 1.0 / 3.0);
  // 0.5 is exact in single precision, so the FLOAT read as a double can be compared exactly.
  EXPECT_EQ(select.AsDouble(5), 0.5);
  EXPECT_TRUE(select.AsBoolean(6));
  EXPECT_EQ(select.AsText(7), utf8);
  // CHAR(5) pads "äb" to five characters with three spaces, counted in characters rather than
  // bytes.
  EXPECT_EQ(select.AsText(8), "äb   ");
  EXPECT_DOUBLE_EQ(select.AsDateTime(9), 45000.75);
  EXPECT_DOUBLE_EQ(select.AsDateTime(10), 45000.0);
  EXPECT_DOUBLE_EQ(select.AsDateTime(11), 0.5);
  EXPECT_EQ(select.AsText(12), longText);
  EXPECT_DOUBLE_EQ(select.AsDouble(13), 1234.56);
  for (unsigned i = 0; i < select.ColumnCount(); ++i) EXPECT_FALSE(select.IsNull(i));

  ASSERT_TRUE(select.Fetch());
  for (unsigned i = 1; i < select.ColumnCount(); ++i) EXPECT_TRUE(select.IsNull(i)) << select.Column(i).Name;
  // Typed readers on a NULL column return zero or empty text rather than throwing.
  EXPECT_EQ(select.AsInt32(2), 0);
  EXPECT_EQ(select.AsText(7), "");
  EXPECT_EQ(select.AsText(12), "");
  EXPECT_FALSE(select.Fetch());
}

TEST_P(DatabaseAccess, DateTimesMatchTheEnginesOwnReadingOfTheSameMoment) {
  auto db = Create();
  TDBTransaction transaction(*db);
  // The second column comes from the engine's text parser, independent of our encoding.
  TDBStatement statement(transaction, "select cast(? as timestamp), cast(? as timestamp) from RDB$DATABASE");
  // Values count days from day zero, and the fraction is the time of day; for example 25569 +
  // 1/86400 is one second past midnight of day 25569.
  const std::vector<std::pair<double, std::string>> cases = {
      {-1.25, "1899-12-29 06:00:00"},  // days count backwards, the time of day forwards
      {0.0, "1899-12-30 00:00:00"},
      {25569.0 + 1.0 / 86400.0, "1970-01-01 00:00:01"},
      {45000.0 + (1.0 - 1e-11), "2023-03-16 00:00:00"},  // rounds up into the next day
      {-693593.0, "0001-01-01 00:00:00"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    statement.SetDateTime(0, value);
    statement.SetText(1, text);
    statement.Execute();
    ASSERT_TRUE(statement.Fetch());
    // NEAR allows for the engine's time resolution, while the next check requires the layer's
    // encoding and the engine's own text parser to agree exactly.
    EXPECT_NEAR(statement.AsDateTime(0), value, 1e-9);
    EXPECT_EQ(statement.AsDateTime(0), statement.AsDateTime(1));
    // Closing the cursor lets the same prepared statement run again with new values.
    statement.Close();
  }
  // Three million days passes the binding but fails on Execute with the numeric range kind.
  EXPECT_EQ(CaptureDatabaseError([&] { statement.SetDateTime(0, 3.0e6); statement.Execute(); }).Kind(),
            TDBErrorKind::dekNumericRange);
}

TEST_P(DatabaseAccess, ValuesThatDoNotFitAreRecognisableErrors) {
  auto db = Create();
  TDBTransaction transaction(*db);
  Execute(transaction, "create table T (ID integer not null primary key, I integer, V varchar(5))");
  transaction.Commit();  // a table is usable once its creation is committed
  Execute(transaction, "insert into T (ID) values (1)");
  transaction.Commit();

  struct TCase {
    const char* Name;
    std::function<void(TDBStatement&)> Bind;  // binds (ID, I, V)
    TDBErrorKind Expected;
  };
  // Cases expecting dekOther are the ones meant to succeed: the euro signs fit and "42" converts;
  // the others fail with the kind listed.
  const std::vector<TCase> cases = {
      {"five euro signs fit VARCHAR(5)", [](TDBStatement& s) { s.SetInt32(0, 2); s.SetNull(1); s.SetText(2, "€€€€€"); },
       TDBErrorKind::dekOther},
      {"a text for an integer column", [](TDBStatement& s) { s.SetInt32(0, 3); s.SetText(1, "42"); s.SetNull(2); },
       TDBErrorKind::dekOther},
      {"six characters", [](TDBStatement& s) { s.SetInt32(0, 4); s.SetNull(1); s.SetText(2, "abcdef"); },
       TDBErrorKind::dekTruncation},
      {"malformed UTF-8", [](TDBStatement& s) { s.SetInt32(0, 5); s.SetNull(1); s.SetText(2, "a\xC3("); },
       TDBErrorKind::dekMalformedText},
      {"64-bit value for an integer column", [](TDBStatement& s) { s.SetInt32(0, 6); s.SetInt64(1, 1LL << 40); s.SetNull(2); },
       TDBErrorKind::dekNumericRange},
      {"duplicate key", [](TDBStatement& s) { s.SetInt32(0, 1); s.SetNull(1); s.SetNull(2); },
       TDBErrorKind::dekUniqueViolation},
      {"parameter left without value", [](TDBStatement& s) { s.SetInt32(0, 7); s.SetNull(1); },
       TDBErrorKind::dekUsage},
  };
  TDBStatement insert(transaction, "insert into T (ID, I, V) values (?, ?, ?)");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clearing first stops the previous case's values from leaking in, so the last case really
    // leaves V without a value.
    insert.ClearParams();
    try {
      TDBTransactionGuard guard(transaction);
      c.Bind(insert);
      insert.Execute();
      guard.Commit();
      // A success is accepted only for cases whose expected kind is dekOther.
      EXPECT_EQ(c.Expected, TDBErrorKind::dekOther) << "succeeded";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.Kind(), c.Expected) << error.what();
      EXPECT_FALSE(transaction.Active());  // the guard rolled back
    }
  }
  // Three rows remain: the seed row and the two cases that succeeded, since each failing case was
  // rolled back by its guard.
  EXPECT_EQ(CountRows(*db, "T"), 3);
  TDBStatement read(transaction, "select I, V from T where ID = ?");
  read.SetInt32(0, 3);
  read.Execute();
  ASSERT_TRUE(read.Fetch());
  // The text "42" bound for the integer column was stored as 42.
  EXPECT_EQ(read.AsInt32(0), 42);

  // 40000 characters bound to the integer parameter fail with truncation at SetText, before any
  // Execute.
  EXPECT_EQ(CaptureDatabaseError([&] { read.SetText(0, std::string(40000, 'x')); }).Kind(), TDBErrorKind::dekTruncation);
  // There is only one parameter, so index 1 is a usage error; the typed readers below do not
  // convert between text and integer columns.
  EXPECT_EQ(CaptureDatabaseError([&] { read.SetInt32(1, 0); }).Kind(), TDBErrorKind::dekUsage);
  EXPECT_EQ(CaptureDatabaseError([&] { read.AsInt32(1); }).Kind(), TDBErrorKind::dekUsage);
  EXPECT_EQ(CaptureDatabaseError([&] { read.AsText(0); }).Kind(), TDBErrorKind::dekUsage);
}

TEST_P(DatabaseAccess, CountsAndGeneratorValuesReadAs32BitWhereTheyFit) {
  auto db = Create();
  TDBTransaction transaction(*db);
  Execute(transaction, "create table T (ID integer, B bigint)");
  Execute(transaction, "create generator NEWIDS");
  transaction.Commit();
  Execute(transaction, "insert into T values (1, 5000000000)");
  Execute(transaction, "insert into T values (2, 1)");
  // Restarting at 2147483646 makes the next gen_id return the largest 32-bit value and the one
  // after it 2147483648.
  Execute(transaction, "alter sequence NEWIDS restart with 2147483646");
  transaction.Commit();

  TDBStatement count(transaction, "select count(*) from T where ID > ?");
  // The layer describes COUNT(*) as a 32-bit column named COUNT.
  EXPECT_EQ(count.Column(0).Type, TDBType::dbtInteger);
  EXPECT_EQ(count.Column(0).Name, "COUNT");
  count.SetInt32(0, 0);
  count.Execute();
  ASSERT_TRUE(count.Fetch());
  EXPECT_EQ(count.AsInt32(0), 2);
  count.Close();

  TDBStatement next(transaction, "select gen_id( NEWIDS, 1 ) as ID from RDB$DATABASE");
  EXPECT_EQ(next.Column(0).Type, TDBType::dbtInteger);
  EXPECT_EQ(next.Column(0).Name, "ID");
  next.Execute();
  ASSERT_TRUE(next.Fetch());
  EXPECT_EQ(next.AsInt32(0), std::numeric_limits<std::int32_t>::max());
  next.Execute();
  ASSERT_TRUE(next.Fetch());
  // Reading 2147483648 as 32-bit fails with numeric range and a message naming the value and the
  // column, while AsInt64 still returns it.
  const EDatabaseError error = CaptureDatabaseError([&] { next.AsInt32(0); });
  EXPECT_EQ(error.Kind(), TDBErrorKind::dekNumericRange);
  EXPECT_STREQ(error.what(), "The value 2147483648 of column \"ID\" does not fit a 32-bit integer");
  EXPECT_EQ(next.AsInt64(0), 2147483648LL);
  next.Close();

  // Real 64-bit values stay 64-bit: a BIGINT column and sums.
  TDBStatement wide(transaction, "select B, sum(B) from T group by B");
  EXPECT_EQ(wide.Column(0).Type, TDBType::dbtBigInt);
  EXPECT_EQ(wide.Column(1).Type, TDBType::dbtBigInt);
  // The statement is only prepared and described, never executed; Commit ends the transaction.
  transaction.Commit();
}

TEST_P(DatabaseAccess, UncommittedWorkIsRolledBack) {
  auto db = Create();
  {
    TDBTransaction transaction(*db);
    Execute(transaction, "create table T (ID integer)");
    transaction.Commit();
    Execute(transaction, "insert into T values (1)");
    EXPECT_TRUE(transaction.Active());
  }  // destroyed without commit
  EXPECT_EQ(CountRows(*db, "T"), 0);

  TDBTransaction transaction(*db);
  // The guard rolls back when the second insert fails, so row 2 is lost as well and the
  // transaction ends up inactive.
  EXPECT_THROW(
      {
        TDBTransactionGuard guard(transaction);
        Execute(transaction, "insert into T values (2)");
        Execute(transaction, "insert into NO_SUCH_TABLE values (3)");
        guard.Commit();
      },
      EDatabaseError);
  EXPECT_FALSE(transaction.Active());
  EXPECT_EQ(CountRows(*db, "T"), 0);

  // The same transaction object carries on; a second connection sees committed rows only.
  Execute(transaction, "insert into T values (4)");
  auto other = Attach();
  // The second connection sees no row 4 until the commit.
  EXPECT_EQ(CountRows(*other, "T"), 0);
  transaction.Commit();
  EXPECT_EQ(CountRows(*other, "T"), 1);
}

TEST_P(DatabaseAccess, CommittedEventsReachListenersOnTheEngineThread) {
  auto db = Create();
  auto other = Attach();
  TEventCollector own;
  TEventCollector remote;
  // Both listeners wait for the same two names, one on the posting connection and one on a second
  // attachment.
  TDBEventListener ownListener(*db, {"COUNT.INSERT", "USER.UPDATE"}, own.Handler());
  TDBEventListener remoteListener(*other, {"COUNT.INSERT", "USER.UPDATE"}, remote.Handler());
  EXPECT_TRUE(ownListener.Active());

  TDBTransaction transaction(*db);
  PostEvent(transaction, "COUNT.INSERT");
  transaction.Rollback();  // never delivered
  PostEvent(transaction, "USER.UPDATE");
  transaction.Commit();
  EXPECT_EQ(own.WaitFor(1), (std::vector<TNames>{{"USER.UPDATE"}}));
  EXPECT_EQ(remote.WaitFor(1), (std::vector<TNames>{{"USER.UPDATE"}}));

  PostEvent(transaction, "COUNT.INSERT");
  // Two posts of one name in one commit arrive as a single delivery naming it once; neither
  // listener waits for DRAWER.INSERT.
  PostEvent(transaction, "COUNT.INSERT");
  PostEvent(transaction, "DRAWER.INSERT");  // nobody listens
  transaction.Commit();
  EXPECT_EQ(own.WaitFor(2), (std::vector<TNames>{{"USER.UPDATE"}, {"COUNT.INSERT"}}));
  EXPECT_EQ(remote.WaitFor(2), (std::vector<TNames>{{"USER.UPDATE"}, {"COUNT.INSERT"}}));

  // Every delivery ran on a thread other than the test's own.
  for (pid_t thread : own.Threads()) EXPECT_NE(thread, ::gettid());
  // An event name of 128 characters is refused with EDatabaseError.
  EXPECT_THROW(PostEvent(transaction, std::string(128, 'E')), EDatabaseError);
}

TEST_P(DatabaseAccess, CancelledListenersAndDetachedDatabasesGetNoMoreEvents) {
  auto db = Create();
  auto poster = Attach();
  TEventCollector kept;
  TEventCollector cancelled;
  TEventCollector detached;
  TDBEventListener keptListener(*poster, {"COUNT.UPDATE"}, kept.Handler());
  auto cancelledListener = std::make_unique<TDBEventListener>(*poster, TNames{"COUNT.UPDATE"}, cancelled.Handler());
  TDBEventListener detachedListener(*db, {"COUNT.UPDATE"}, detached.Handler());
  // Cancel and Detach make two listeners inactive before the post, so only keptListener may
  // deliver.
  cancelledListener->Cancel();
  EXPECT_FALSE(cancelledListener->Active());
  db->Detach();
  EXPECT_FALSE(detachedListener.Active());

  TDBTransaction transaction(*poster);
  PostEvent(transaction, "COUNT.UPDATE");
  transaction.Commit();
  EXPECT_EQ(kept.WaitFor(1).size(), 1u);
  // Count reads without waiting: once the kept listener has its delivery, the other two must still
  // have none.
  EXPECT_EQ(cancelled.Count(), 0u);
  EXPECT_EQ(detached.Count(), 0u);
  cancelledListener.reset();
}

TEST_P(DatabaseAccess, CancelWaitsForAHandlerThatIsRunning) {
  auto db = Create();
  std::atomic<bool> inHandler{false};
  std::promise<void> entered;
  // The handler raises the flag, signals that it has been entered and sleeps 300 ms, so Cancel is
  // called while it is still running.
  TDBEventListener listener(*db, {"COUNT.INSERT"}, [&](const std::vector<std::string>&) {
    inHandler = true;
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    inHandler = false;
  });
  TDBTransaction transaction(*db);
  PostEvent(transaction, "COUNT.INSERT");
  transaction.Commit();
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  listener.Cancel();
  // Cancel returns only after the running handler has cleared the flag.
  EXPECT_FALSE(inHandler);
}

TEST_P(DatabaseAccess, ObjectsOutlivingTheirConnectionFailCleanly) {
  auto db = Create();
  TDBTransaction transaction(*db);
  TDBStatement statement(transaction, "select 1 from RDB$DATABASE");
  statement.Execute();
  // Detaching ends the transaction and leaves the statement, still alive in C++, without a
  // connection.
  db->Detach();
  EXPECT_FALSE(db->Connected());
  EXPECT_FALSE(transaction.Active());
  EXPECT_THROW(statement.Execute(), EDatabaseError);
  // Starting a transaction on a detached database is a usage error.
  EXPECT_EQ(CaptureDatabaseError([&] { transaction.Start(); }).Kind(), TDBErrorKind::dekUsage);
  db->Attach();  // the same object connects again
  EXPECT_TRUE(db->Connected());
  // Attaching a database that is already connected is a usage error as well.
  EXPECT_EQ(CaptureDatabaseError([&] { db->Attach(); }).Kind(), TDBErrorKind::dekUsage);
}

INSTANTIATE_TEST_SUITE_P(Targets, DatabaseAccess, ::testing::Values(TTarget::Embedded, TTarget::Server),
                         [](const ::testing::TestParamInfo<TTarget>& info) {
                           // Gives test names ending in "/Embedded" or "/Server", which Params
                           // cuts off at the slash.
                           return info.param == TTarget::Embedded ? "Embedded" : "Server";
                         });

}  // namespace
}  // namespace kvt
