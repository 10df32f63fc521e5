// The count store on the embedded engine: creation and upgrade of the schema (checked with
// Firebird's own tools), every operation and event, searches, writes from records, stored
// counts, opening failures, and a writer killed in the middle of its work.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "DataSet/UnitDataSetIO.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {
namespace {

using test::CountTime;
using test::MakeCount;
using test::RunIsql;
using test::RunProgram;
using test::TChildProcess;
using test::TEventRecorder;

// Each test opens its database under DatabasePath, so a file name such as "KVT.fdb" or "noise.fdb"
// picks the file the test works on.
class CountStore : public test::TEmbeddedDatabaseTest {
 protected:
  // Building the store does not connect: the first test shows Connected() false until the first
  // operation opens the file.
  std::unique_ptr<TMSDatabase4720> MakeStore(std::string_view file = "KVT.fdb") const {
    return std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{DatabasePath(file).string(), {}, {}});
  }

  // Runs statements on the file with the access layer alone (an older program's database).
  void Prepare(std::initializer_list<std::string_view> statements, bool create = true) const {
    // Goes through the access layer directly, so the store's schema creation and upgrade do not
    // run. Create makes a new file; Attach (create == false) opens a file the store already made,
    // as the 32-bit identifier test does to move the generator.
    auto db = std::make_unique<TDBDatabase>(LocalParams("KVT.fdb"));
    if (create)
      db->Create();
    else
      db->Attach();
    // One transaction object serves every statement and is committed after each, so a generator or
    // table is committed before a later statement of the list uses it (the inserts at the end need
    // COUNTS, USERS and NEWIDS).
    TDBTransaction transaction(*db);
    for (std::string_view sql : statements) {
      ExecuteSQL(transaction, sql);
      transaction.Commit();
    }
  }

  // Returns the EStoreOpenError that OpenDB throws. If OpenDB succeeds, it records a test failure
  // and returns an error made from sofConnectFailed and dekOther with empty texts, so the caller's
  // checks still run.
  static EStoreOpenError OpenError(TMSDatabase4720& store) {
    try {
      store.OpenDB();
    } catch (const EStoreOpenError& error) {
      return error;
    }
    ADD_FAILURE() << "no EStoreOpenError";
    return EStoreOpenError(sofConnectFailed, TDBErrorKind::dekOther, "", "");
  }
};

// Field names in their dataset order, for comparing a dataset's layout with a list.
std::vector<std::string> Names(const IMemDataSet& ds) {
  std::vector<std::string> names;
  for (int i = 0; i < ds->GetFieldCount(); ++i) names.push_back(ds->GetFieldName(i));
  return names;
}

// The values of field 0, sorted, so a comparison does not depend on the order the database returns
// rows in.
std::vector<int32_t> IDs(const IMemDataSet& ds) {
  std::vector<int32_t> ids = ds->AsIntegerArray(0);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(CountStore, FirstListCreatesTheDatabaseThatFirebirdToolsSee) {
  {
    auto store = MakeStore();
    // No connection before the first operation.
    EXPECT_FALSE(store->Connected());
    // The first list connects and, on a missing file, creates the database with its whole schema.
    IMemDataSet counts = store->CountList();
    EXPECT_TRUE(store->Connected());
    EXPECT_EQ(counts->GetRecordCount(), 0);
    EXPECT_EQ(Names(counts), (std::vector<std::string>{"ID", "STATUS", "WHEN", "TOTAL", "CURRENCY", "BANK",
                                                        "REFERENCE", "COMMENT", "DRAWERID", "USERID", "DETAILS",
                                                        "SOURCE"}));
    // ID is the integer primary key, CURRENCY (field 4) an ANSI string with natural collation, and
    // BANK (field 5) the first nullable column.
    EXPECT_EQ(counts->GetFieldType(0), mftInteger);
    EXPECT_EQ(counts->GetFieldFlags(0), mffPrimaryKey);
    EXPECT_EQ(counts->GetFieldType(4), mftAnsiString);
    EXPECT_EQ(counts->GetFieldFlags(4), mffCollateNatural);
    EXPECT_EQ(counts->GetFieldFlags(5), mffNullable);
    // No counts yet, so none are new.
    EXPECT_EQ(store->GetCountNew(), 0);
    // On a new file every schema step reports that it ran, the later upgrade steps included.
    const TStoreSchemaSteps steps = store->SchemaSteps();
    EXPECT_TRUE(steps.DatabaseCreated && steps.CountsCreated && steps.UsersCreated && steps.SerialsCreated &&
                steps.UserStateAdded);
    EXPECT_EQ(Names(store->UserList()),
              (std::vector<std::string>{"ID", "FIRSTNAME", "LASTNAME", "EMPLOYEEID", "PRIVILEGE", "STATE"}));
    // The NEWIDS generator starts so the first ID is 1, and each call takes the next value.
    EXPECT_EQ(store->GetNextID(), 1);
    EXPECT_EQ(store->GetNextID(), 2);
  }  // the engine keeps the file locked while connected

  // The closing brace above destroys the store, freeing the file so that isql can open it.
  const std::string tables = RunIsql(DatabasePath("KVT.fdb"), "show tables;\n");
  for (const char* table : {"COUNTS", "DRAWERS", "LOCATIONS", "SERIALS", "USERS"})
    EXPECT_NE(tables.find(table), std::string::npos) << tables;
  const std::string database = RunIsql(DatabasePath("KVT.fdb"), "show database;\nshow generators;\n");
  // The database is created with UTF8 as its default character set, and with the NEWIDS generator
  // that GetNextID reads.
  EXPECT_NE(database.find("Default Character set: UTF8"), std::string::npos) << database;
  EXPECT_NE(database.find("NEWIDS"), std::string::npos) << database;
  const std::string counts = RunIsql(DatabasePath("KVT.fdb"), "show table COUNTS;\n");
  // The spacing matches isql's column output: DETAILS is a VARCHAR(4096) that cannot be null.
  EXPECT_NE(counts.find("DETAILS                         VARCHAR(4096) Not Null"), std::string::npos) << counts;
  EXPECT_NE(counts.find("CONSTRAINT PK_COUNTS"), std::string::npos) << counts;
  // fbstat -h reads the header page, which shows the page size the store created the file with.
  const test::TProgramResult header = RunProgram({"/usr/bin/fbstat", "-h", DatabasePath("KVT.fdb").string()});
  EXPECT_NE(header.Output.find("Page size\t\t4096"), std::string::npos) << header.Output;
}

// Builds the older layout without a SERIALS table and without USERS.STATE, holding one count (ID
// 40) and one user (ID 41), with NEWIDS at 41.
TEST_F(CountStore, OlderLayoutGainsSerialsAndUserStateKeepingItsRows) {
  Prepare({"CREATE GENERATOR NEWIDS",
           "CREATE TABLE COUNTS (\r\nID INTEGER NOT NULL,\r\nSTATUS INTEGER NOT NULL,\r\n\"WHEN\" INTEGER NOT NULL,\r\n"
           "TOTAL INTEGER NOT NULL,\r\nCURRENCY VARCHAR(10) NOT NULL,\r\nBANK INTEGER,\r\nREFERENCE VARCHAR(10),\r\n"
           "COMMENT VARCHAR(255),\r\nDRAWERID INTEGER,\r\nUSERID INTEGER,\r\nDETAILS VARCHAR(4096) NOT NULL,\r\n"
           "SOURCE VARCHAR(20))",
           "ALTER TABLE COUNTS ADD CONSTRAINT PK_COUNTS PRIMARY KEY (ID)",
           "CREATE TABLE USERS (\r\nID INTEGER NOT NULL,\r\nFIRSTNAME VARCHAR(80),\r\nLASTNAME VARCHAR(80),\r\n"
           "EMPLOYEEID VARCHAR(80),\r\nPRIVILEGE INTEGER)",
           "CREATE TABLE DRAWERS (\r\nID INTEGER NOT NULL,\r\nNAME VARCHAR(80),\r\nDESCRIPTION VARCHAR(255))",
           "CREATE TABLE LOCATIONS (\r\nID INTEGER NOT NULL,\r\nNAME VARCHAR(80),\r\nDESCRIPTION VARCHAR(255))",
           "SET GENERATOR NEWIDS TO 41",
           "insert into COUNTS (ID, STATUS, \"WHEN\", TOTAL, CURRENCY, DETAILS) values (40, 1, 100, 500, 'EUR', 'x')",
           "insert into USERS (ID, FIRSTNAME, LASTNAME, PRIVILEGE) values (41, 'Anna', 'Berg', 1)"});

  auto store = MakeStore();
  IMemDataSet users = store->UserList();
  const TStoreSchemaSteps steps = store->SchemaSteps();
  // On an existing file only the two upgrade steps run; nothing is created anew.
  EXPECT_FALSE(steps.DatabaseCreated || steps.CountsCreated || steps.UsersCreated);
  EXPECT_TRUE(steps.SerialsCreated && steps.UserStateAdded);
  ASSERT_EQ(users->GetRecordCount(), 1);
  EXPECT_EQ(users->First()->GetAnsiStringFieldN("LASTNAME").view(), "Berg");
  // The added STATE column is null in the row that was already there.
  EXPECT_TRUE(users->First()->GetNullN("STATE"));
  EXPECT_EQ(store->CountList()->First()->GetIntFieldN("TOTAL"), 500);
  // The old count has STATUS 1, and it is counted as new, just as a freshly stored count is.
  EXPECT_EQ(store->GetCountNew(), 1);
  // The upgrade leaves the generator where it was, so the next ID follows 41.
  EXPECT_EQ(store->GetNextID(), 42);
  // The SERIALS table made by the upgrade starts empty, and an inserted serial comes back under
  // its count's ID with the ID SerialInsert returned.
  EXPECT_EQ(store->SerialList(40)->GetRecordCount(), 0);
  const int32_t serial = store->SerialInsert(40, "EUR", "AB123", 2000);
  EXPECT_EQ(store->SerialList(40)->First()->GetIntFieldN("ID"), serial);
}

TEST_F(CountStore, StoredCountComesBackWithItsColumnsAndDetails) {
  auto store = MakeStore();
  IMemDataSet count = MakeCount(CountTime, 4, u"EUR", 123, 700);
  // StoreCount returns the new row's ID. The string argument ends up in SOURCE.
  const int32_t id = StoreCount(*store, count, "3170");
  EXPECT_EQ(store->GetCountNew(), 1);

  IMemDataSet counts = store->CountList();
  // Looks the row up through the dataset's "OnID" index.
  TMemRecord* row = counts->ByInteger(counts->GetIndexOfIndexName("OnID"), id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetIntFieldN("STATUS"), 1);
  EXPECT_EQ(row->GetIntFieldN("WHEN"), EncodeWhen(CountTime));
  // TOTAL is the total that CountTotal computes from the count's rows.
  EXPECT_EQ(row->GetIntFieldN("TOTAL"), test::CountTotal(count));
  EXPECT_EQ(row->GetAnsiStringFieldN("CURRENCY").view(), "EUR");
  EXPECT_EQ(row->GetIntFieldN("BANK"), 700);
  EXPECT_EQ(row->GetAnsiStringFieldN("REFERENCE").view(), "123");
  // Columns that StoreCount does not fill stay null.
  EXPECT_TRUE(row->GetNullN("COMMENT"));
  EXPECT_TRUE(row->GetNullN("USERID"));
  EXPECT_EQ(row->GetAnsiStringFieldN("SOURCE").view(), "3170");
  const std::string details(row->GetAnsiStringFieldN("DETAILS").view());
  EXPECT_EQ(details, EncodeCountDetails(count));
  // The details text holds CRLF line breaks, and decoding it gives a dataset byte-for-byte equal
  // to the stored one, so nothing is lost in the text form.
  EXPECT_NE(details.find("\r\n"), std::string::npos);
  EXPECT_EQ(SaveDataSetToBytes(DecodeCountDetails(details)), SaveDataSetToBytes(count));

  // A reference of 0 is no reference; a currency beyond 8 bits survives as UTF-8.
  const int32_t plain = StoreCount(*store, MakeCount(CountTime, 1, u"₺"), "4720", counts);
  // Given a dataset, StoreCount also adds the new row to it, so a caller's list stays current
  // without a reload.
  EXPECT_NE(counts->ByInteger(counts->GetIndexOfIndexName("OnID"), plain), nullptr);  // added to the given dataset
  const IMemDataSet again = store->CountList();
  // The second stored count is the last row of a fresh list.
  TMemRecord* second = again->Last();
  EXPECT_TRUE(second->GetNullN("REFERENCE"));
  // The bytes are the UTF-8 encoding of "₺", the currency given above.
  EXPECT_EQ(second->GetAnsiStringFieldN("CURRENCY").view(), "\xE2\x82\xBA");
}

// Three handlers listen under COUNT names. The "other" recorder stands in for every unrelated
// name, so each event of another kind shows up as an "other" line.
TEST_F(CountStore, EventsReachHandlersOfTheNameAndOfItsDottedPrefixes) {
  auto store = MakeStore();
  std::vector<std::string> log;
  TEventRecorder count("count", log), insert("insert", log), update("update", log), other("other", log);
  store->RegisterEvent("COUNT", count.Handler());
  store->RegisterEvent("COUNT.INSERT", insert.Handler());
  store->RegisterEvent("COUNT.UPDATE", update.Handler());
  store->RegisterEvent("USER", other.Handler());
  store->RegisterEvent("DRAWER", other.Handler());
  store->RegisterEvent("SERIAL.INSERT", other.Handler());

  IMemDataSet counts = store->CountList();
  const int32_t id = StoreCount(*store, MakeCount(CountTime), "4720", counts);
  // The handler of the full name runs before the handler of its prefix, and both receive the full
  // event name.
  EXPECT_EQ(log, (std::vector<std::string>{"insert:COUNT.INSERT", "count:COUNT.INSERT"}));
  // Handlers receive the store that raised the event as the sender.
  EXPECT_EQ(count.LastSender, store.get());
  log.clear();

  TMemRecord* rec = counts->Last();
  rec->SetIntFieldN("STATUS", 2);
  // The second argument of CountUpdate decides whether an event is raised: false writes silently,
  // true raises COUNT.UPDATE.
  store->CountUpdate(rec, false);
  EXPECT_TRUE(log.empty());
  store->CountUpdate(rec, true);
  EXPECT_EQ(log, (std::vector<std::string>{"update:COUNT.UPDATE", "count:COUNT.UPDATE"}));
  log.clear();

  // The first UserInsOrUpd inserts the new user (USER.INSERT). The second, after the row exists,
  // updates it (USER.UPDATE), which the LASTNAME check below confirms.
  store->SerialInsert(id, "EUR", "X1", 2000);
  IMemDataSet users = store->UserList();
  TMemRecord* user = users->AddRecord();
  user->SetIntFieldN("ID", store->GetNextID());
  store->UserInsOrUpd(user);
  user->SetAnsiStringFieldN("LASTNAME", "Berg");
  store->UserInsOrUpd(user);
  IMemDataSet drawers = store->DrawerList();
  TMemRecord* drawer = drawers->AddRecord({store->GetNextID(), "Drawer 1"});
  store->DrawerInsert(drawer);
  store->DrawerUpdate(drawer);
  EXPECT_EQ(log, (std::vector<std::string>{"other:SERIAL.INSERT", "other:USER.INSERT", "other:USER.UPDATE",
                                           "other:DRAWER.INSERT", "other:DRAWER.UPDATE"}));
  // The second UserInsOrUpd wrote the changed last name.
  EXPECT_EQ(store->UserList()->First()->GetAnsiStringFieldN("LASTNAME").view(), "Berg");
  EXPECT_EQ(store->DrawerList()->First()->GetAnsiStringFieldN("NAME").view(), "Drawer 1");
}

TEST_F(CountStore, UnregisteringRemovesOnlyThatObjectsHandler) {
  auto store = MakeStore();
  std::vector<std::string> log;
  TEventRecorder first("first", log), second("second", log);
  store->RegisterEvent("COUNT", first.Handler());
  store->RegisterEvent("COUNT", second.Handler());
  // The same handler is registered twice under COUNT.
  store->RegisterEvent("COUNT", first.Handler());
  store->UnregisterEvent("COUNT", first.Handler());  // both of its entries, not the other frame's
  // Unregistering under a name that was never registered does nothing and does not throw.
  store->UnregisterEvent("NO.SUCH", second.Handler());
  store->UnregisterEvent("COUNT.INSERT", second.Handler());  // registered under "COUNT", not here
  StoreCount(*store, MakeCount(CountTime), "4720");
  // Only the second recorder, registered once under COUNT, remains and is called once.
  EXPECT_EQ(log, std::vector<std::string>{"second:COUNT.INSERT"});
}

// A handler that unregisters another one (a frame closing another frame) keeps it from being
// called in the same round.
class TUnregisteringHandler {
 public:
  // Keeps a copy of the handler it removes, and a pointer to a log that must outlive it.
  TUnregisteringHandler(TNamedEvent Victim, std::vector<std::string>& Log) : FVictim(Victim), FLog(&Log) {}
  // Logs its own call first, then unregisters the victim from COUNT through the sender.
  void OnEvent(TMSDatabase4720* Sender, std::string_view Event) {
    FLog->push_back("closer:" + std::string(Event));
    Sender->UnregisterEvent("COUNT", FVictim);
  }

 private:
  TNamedEvent FVictim;
  std::vector<std::string>* FLog;
};

// The closer is registered before the victim, so during the first insert it removes the victim
// before the victim's turn comes.
TEST_F(CountStore, HandlerUnregisteredDuringAnEventIsNotCalled) {
  auto store = MakeStore();
  std::vector<std::string> log;
  TEventRecorder victim("victim", log);
  TUnregisteringHandler closer(victim.Handler(), log);
  store->RegisterEvent("COUNT", TNamedEvent(&closer, &TUnregisteringHandler::OnEvent));
  store->RegisterEvent("COUNT", victim.Handler());
  StoreCount(*store, MakeCount(CountTime), "4720");
  StoreCount(*store, MakeCount(CountTime), "4720");
  // The victim is never called, in the first round or later; the closer stays registered and is
  // called on both inserts.
  EXPECT_EQ(log, (std::vector<std::string>{"closer:COUNT.INSERT", "closer:COUNT.INSERT"}));
}

// A frame whose refresh fails (it cannot read the database right now).
class TRefreshFailingHandler {
 public:
  // Throws on every event it receives.
  void OnEvent(TMSDatabase4720*, std::string_view) { throw EStoreError("the overview could not be refreshed"); }
};

// The write is committed before its handlers run: a failing handler must not make a stored
// count look unstored (the printer link would keep it and store it a second time), and the
// handlers after it are still told.
TEST_F(CountStore, FailingHandlerDoesNotTurnAStoredCountIntoAFailure) {
  auto store = MakeStore();
  std::vector<std::string> log;
  TRefreshFailingHandler failing;
  TEventRecorder badge("badge", log);
  // The failing handler comes before the badge under COUNT, and also listens under SERIAL, where
  // it is the only handler.
  store->RegisterEvent("COUNT", TNamedEvent(&failing, &TRefreshFailingHandler::OnEvent));
  store->RegisterEvent("COUNT", badge.Handler());
  store->RegisterEvent("SERIAL", TNamedEvent(&failing, &TRefreshFailingHandler::OnEvent));

  IMemDataSet counts = store->CountList();
  int32_t id = 0;
  // Storing succeeds even though a handler throws, and the caller gets the new ID.
  ASSERT_NO_THROW(id = StoreCount(*store, MakeCount(CountTime), "4720", counts));
  EXPECT_NE(counts->ByInteger(counts->GetIndexOfIndexName("OnID"), id), nullptr);  // kept in the caller's list
  EXPECT_EQ(store->CountList()->GetRecordCount(), 1);
  // A serial insert whose only handler throws is still reported as done.
  EXPECT_NO_THROW(store->SerialInsert(id, "EUR", "AB1", 2000));
  EXPECT_EQ(store->SerialList(id)->GetRecordCount(), 1);
  // The badge handler after the failing one still ran, once. The serial insert has no recorder, so
  // it adds nothing to the log.
  EXPECT_EQ(log, std::vector<std::string>{"badge:COUNT.INSERT"});
}

TEST_F(CountStore, SearchesMatchWildcardsCaseAndLiteralSpecialCharacters) {
  auto store = MakeStore();
  // Each serial belongs to its own count ID, so the IDs a search returns show which serials
  // matched.
  const std::pair<int32_t, const char*> serials[] = {
      {101, "AB1234"}, {102, "ab9994"}, {103, "zz12x4"}, {104, "XY50%Z"}, {105, "XY500Z"},
      {106, "Q_W"},    {107, "QXW"},    {108, "M@IL"},   {109, "MAIL"},   {110, "Ünï1"},
  };
  for (const auto& [count, serial] : serials) store->SerialInsert(count, "EUR", serial, 2000);

  // "*" stands for any run of characters and "?" for one; "%", "_" and "@" match only themselves.
  // Matching ignores case, accented letters included, and finds text anywhere in the serial:
  // "12*4" finds AB1234 and zz12x4. "XY5?0" misses XY50%Z, because after "?" takes the "0" its "0"
  // meets "%".
  const std::pair<const char*, std::vector<int32_t>> cases[] = {
      {"12*4", {101, 103}}, {"ab*4", {101, 102}}, {"50%", {104}},     {"Q_W", {106}}, {"Q?W", {106, 107}},
      {"M@IL", {108}},      {"m@il", {108}},      {"XY5?0", {105}},   {"*", {101, 102, 103, 104, 105, 106, 107, 108, 109, 110}},
      {"ünï", {110}},       {"zz", {103}},        {"nothing", {}},
  };
  for (const auto& [text, expected] : cases) {
    IMemDataSet ids = store->CountIDs(text);
    // A search answers with a dataset of the ID column alone.
    ASSERT_EQ(Names(ids), std::vector<std::string>{"ID"});
    EXPECT_EQ(IDs(ids), expected) << text;
  }

  IMemDataSet users = store->UserList();
  const std::tuple<int, const char*, const char*, const char*> people[] = {
      {1, "Anna", "Berg", "E-100"}, {2, "Bert", "Anders", "E_200"}, {3, "Carl", "Zorn", "E-300"}};
  for (const auto& [id, first, last, employee] : people) {
    // The fields are ID, first name, last name, employee ID and privilege 0.
    TMemRecord* rec = users->AddRecord({id, first, last, employee, 0});
    store->UserInsert(rec);
  }
  // "an" finds Anna by her first name and Bert by his last name Anders, so a user search looks at
  // more than one column.
  EXPECT_EQ(IDs(store->UserIDs("an")), (std::vector<int32_t>{1, 2}));
  // The underscore is literal, so only E_200 matches, although its case differs from "e_".
  EXPECT_EQ(IDs(store->UserIDs("e_")), (std::vector<int32_t>{2}));
  // "?" takes the digit, so E-100 and E-300 match.
  EXPECT_EQ(IDs(store->UserIDs("E-?00")), (std::vector<int32_t>{1, 3}));
}

TEST_F(CountStore, EmptySearchTextsAnswerWithoutTheDatabase) {
  auto store = MakeStore();
  // An empty search text returns an empty ID-only dataset.
  for (IMemDataSet ids : {store->CountIDs(""), store->UserIDs("")}) {
    EXPECT_EQ(Names(ids), std::vector<std::string>{"ID"});
    EXPECT_EQ(ids->GetRecordCount(), 0);
  }
  // Answering those searches neither connected nor created the file.
  EXPECT_FALSE(store->Connected());
  EXPECT_FALSE(std::filesystem::exists(DatabasePath("KVT.fdb")));
  // The privilege list is static and needs no database: key 0 is Default, key 1 is Admin.
  IMemDataSet privileges = TMSDatabase4720::PrivilegesList();
  EXPECT_EQ(privileges->GetName(), "Privileges");
  ASSERT_EQ(privileges->GetRecordCount(), 2);
  EXPECT_EQ(privileges->ByInteger(0, 0)->GetUnicodeStringField(1).view(), u"Default");
  EXPECT_EQ(privileges->ByInteger(0, 1)->GetUnicodeStringField(1).view(), u"Admin");
}

TEST_F(CountStore, WritesLeaveNullFieldsOutAndOnlyTableColumnsIn) {
  auto store = MakeStore();
  IMemDataSet counts = store->CountListEmpty();
  // An empty list has the table's 12 columns, DETAILS included.
  EXPECT_EQ(counts->GetFieldCount(), 12);
  // A frame's own check-box field and a field whose name tries to reach into the statement.
  const int checked = counts->AddField(mftInteger, "CHECKED", mffNullable);
  // The name holds a quote and a fragment of an assignment. If it reached the statement, it would
  // set STATUS and TOTAL.
  const int sneaky = counts->AddField(mftInteger, "STATUS\" = 3, \"TOTAL", mffNullable);

  TMemRecord* rec = counts->AddRecord();
  // SetFields fills the first five fields in order: ID, STATUS, WHEN, TOTAL and CURRENCY.
  rec->SetFields({store->GetNextID(), 1, 1000, 500, "EUR"});
  rec->SetAnsiStringFieldN("COMMENT", "first");
  rec->SetAnsiStringFieldN("DETAILS", "x");
  rec->SetIntField(checked, 1);
  rec->SetIntField(sneaky, 9);
  // Only columns of the table are written: CHECKED and the quoted name are left out, and null
  // fields are not sent.
  store->CountInsert(rec);

  IMemDataSet list = store->CountList();
  TMemRecord* stored = list->First();
  // BANK and SOURCE were null in the record, so nothing was written to them and they read back as
  // null.
  EXPECT_TRUE(stored->GetNullN("BANK"));
  EXPECT_TRUE(stored->GetNullN("SOURCE"));
  EXPECT_EQ(stored->GetAnsiStringFieldN("COMMENT").view(), "first");

  // An update leaves null fields unchanged: the comment stays.
  rec->SetNullN("COMMENT");
  // STATUS changes to 2 while the quoted field is set to 3. The checks show that STATUS becomes 2
  // and TOTAL stays 500, so the field's name never became part of the statement.
  rec->SetIntFieldN("STATUS", 2);
  rec->SetIntField(sneaky, 3);
  store->CountUpdate(rec, false);
  list = store->CountList();
  stored = list->First();
  EXPECT_EQ(stored->GetIntFieldN("STATUS"), 2);
  EXPECT_EQ(stored->GetIntFieldN("TOTAL"), 500);
  EXPECT_EQ(stored->GetAnsiStringFieldN("COMMENT").view(), "first");

  // A record of another shape cannot be written at all.
  IMemDataSet other = CreateMemDataSet("Other", "KEY:int#STATUS:int");
  // A dataset whose fields are not the table's columns (KEY, STATUS) is refused, and no row is
  // written.
  TMemRecord* foreign = other->AddRecord({1, 2});
  EXPECT_THROW(store->CountInsert(foreign), EStoreError);
  // The refused insert left the table with its single row.
  EXPECT_EQ(store->CountList()->GetRecordCount(), 1);
}

// An update whose row is not in the table (a new record given to the update instead of the
// insert, a key that was never stored) changes nothing: the caller must not take its edit for
// saved, and nobody is told of an update.
TEST_F(CountStore, UpdateOfARowThatIsNotStoredIsAnErrorAndRaisesNoEvent) {
  auto store = MakeStore();
  std::vector<std::string> log;
  TEventRecorder recorder("any", log);
  for (const char* name : {"COUNT", "USER", "DRAWER"}) store->RegisterEvent(name, recorder.Handler());

  IMemDataSet users = store->UserList();
  TMemRecord* user = users->AddRecord({store->GetNextID(), "Anna", "Berg", "E-100", 0});
  try {
    // The user was never inserted, so UserUpdate must throw instead of reporting success.
    store->UserUpdate(user);
    ADD_FAILURE() << "reported as updated";
  } catch (const EStoreError& error) {
    // The message names the table and the ID that matched no row.
    EXPECT_EQ(std::string(error.what()), "Nothing was updated: table USERS has no row with ID " +
                                             std::to_string(user->GetIntField(0)) + ".");
  }
  IMemDataSet drawers = store->DrawerList();
  // The same holds for drawers.
  EXPECT_THROW(store->DrawerUpdate(drawers->AddRecord({store->GetNextID(), "Drawer 1"})), EStoreError);

  // No failed update raised an event.
  EXPECT_TRUE(log.empty());

  // A record without its key: "where ID = null" matches no row either.
  StoreCount(*store, MakeCount(CountTime), "4720");
  log.clear();
  // The record has no ID, only a STATUS.
  IMemDataSet fresh = store->CountListEmpty();
  TMemRecord* count = fresh->AddRecord();
  count->SetIntFieldN("STATUS", 3);
  // CountUpdate with events asked for still throws and raises none, because the null ID matches no
  // row.
  EXPECT_THROW(store->CountUpdate(count, true), EStoreError);

  EXPECT_TRUE(log.empty());
  // The failed updates stored nothing: no users, no drawers, and the one stored count still has
  // STATUS 1.
  EXPECT_EQ(store->UserList()->GetRecordCount(), 0);
  EXPECT_EQ(store->DrawerList()->GetRecordCount(), 0);
  EXPECT_EQ(store->CountList()->First()->GetIntFieldN("STATUS"), 1);
}

TEST_F(CountStore, TooLargeCountsAndLateCountTimesAreClearErrors) {
  auto store = MakeStore();
  std::vector<std::string> log;
  TEventRecorder recorder("count", log);
  store->RegisterEvent("COUNT", recorder.Handler());
  IMemDataSet counts = store->CountList();

  try {
    // A count of 200 rows makes a details text longer than the 4096 characters DETAILS holds.
    StoreCount(*store, MakeCount(CountTime, 200), "4720", counts);
    ADD_FAILURE() << "stored";
  } catch (const EStoreError& error) {
    // rfind with position 0 checks that the message begins with this text.
    EXPECT_EQ(std::string(error.what()).rfind("The count is too large to store: its details take ", 0), 0u)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("the database holds at most 4096."), std::string::npos);
  }
  try {
    // WHEN is a 32-bit integer: the check at the end shows that 03:14:07 on this date is stored as
    // 2147483647, so one second later cannot be stored and raises the range error.
    StoreCount(*store, MakeCount(EncodeDateTime(2038, 1, 19, 3, 14, 8)), "4720", counts);
    ADD_FAILURE() << "stored";
  } catch (const EStoreRangeError& error) {
    EXPECT_EQ(std::string(error.what()), "The count time 2038-01-19 03:14:08 cannot be stored: the database holds "
                                         "count times up to 2038-01-19 03:14:07.");
  }
  EXPECT_EQ(counts->GetRecordCount(), 0);  // the failed records were taken out again
  EXPECT_EQ(store->CountList()->GetRecordCount(), 0);
  // Neither failed store raised an event.
  EXPECT_TRUE(log.empty());

  // A count of 100 rows still fits.
  StoreCount(*store, MakeCount(EncodeDateTime(2038, 1, 19, 3, 14, 7), 100), "4720");
  // The latest time that fits is stored as 2147483647, the largest 32-bit value.
  EXPECT_EQ(store->CountList()->First()->GetIntFieldN("WHEN"), 2147483647);
}

TEST_F(CountStore, IdentifiersBeyond32BitsAreARangeError) {
  auto store = MakeStore();
  // Creates the file, then releases it so that Prepare can attach to it.
  store->OpenDB();
  store.reset();
  // With NEWIDS at 2147483646, the next ID is the largest 32-bit value, and the one after it
  // overflows.
  Prepare({"SET GENERATOR NEWIDS TO 2147483646"}, false);
  store = MakeStore();
  EXPECT_EQ(store->GetNextID(), 2147483647);
  // CaptureDatabaseError runs the call and returns the EDatabaseError it threw.
  const EDatabaseError error = test::CaptureDatabaseError([&] { store->GetNextID(); });
  // The overflow is reported as a numeric range error that names the column and the value.
  EXPECT_EQ(error.Kind(), TDBErrorKind::dekNumericRange);
  EXPECT_STREQ(error.what(), "The value 2147483648 of column \"ID\" does not fit a 32-bit integer");
}

TEST_F(CountStore, OpeningFailuresRaiseClearErrorsWithTheirExitCodes) {
  {
    // The file lies in a folder that does not exist.
    auto store = std::make_unique<TMSDatabase4720>(
        TMSDatabaseSettings{(FDirectory->Path() / "missing" / "KVT.fdb").string(), {}, {}});
    const EStoreOpenError error = OpenError(*store);
    // The missing folder has its own exit code, and the message names both the file and the
    // folder.
    EXPECT_EQ(error.ExitCode(), sofNoDirectory);
    EXPECT_STREQ(error.what(), ("The count database \"" + (FDirectory->Path() / "missing" / "KVT.fdb").string() +
                                "\" cannot be opened: its folder \"" + (FDirectory->Path() / "missing").string() +
                                "\" does not exist.")
                                   .c_str());
    EXPECT_THROW(store->CountList(), EStoreOpenError);  // every operation says the same
  }
  // 8192 bytes of one repeated value: a file that exists but is no database.
  std::ofstream(DatabasePath("noise.fdb"), std::ios::binary) << std::string(8192, '\x5A');
  auto store = MakeStore("noise.fdb");
  const EStoreOpenError error = OpenError(*store);
  EXPECT_EQ(error.ExitCode(), sofConnectFailed);
  // The cause is a bad database file, and the engine's own text is kept apart in EngineText.
  EXPECT_EQ(error.Cause(), TDBErrorKind::dekBadDatabaseFile);
  EXPECT_NE(std::string(error.what()).find("the file is no database of this program or it is damaged"),
            std::string::npos)
      << error.what();
  EXPECT_NE(error.EngineText().find("is not a valid database"), std::string::npos) << error.EngineText();
  EXPECT_EQ(std::filesystem::file_size(DatabasePath("noise.fdb")), 8192u);  // never created anew
  // The failed open leaves the store disconnected.
  EXPECT_FALSE(store->Connected());
}

TEST_F(CountStore, SecondProgramOnTheFileIsToldTheDatabaseIsInUse) {
  // Stores one count and releases the file, recording its size to show later that the failed open
  // did not change it.
  auto first = MakeStore();
  StoreCount(*first, MakeCount(CountTime), "4720");
  first.reset();
  const auto size = std::filesystem::file_size(DatabasePath("KVT.fdb"));

  // The helper attaches to the file and reports "attached" while it holds it open.
  TChildProcess other({{KVT_STORE_TEST_HELPER, "hold", DatabasePath("KVT.fdb").string()}, {}, true, true, {}, true});
  ASSERT_EQ(other.ReadLine(std::chrono::seconds(20)), "attached");
  auto second = MakeStore();
  const EStoreOpenError error = OpenError(*second);
  EXPECT_EQ(error.ExitCode(), sofConnectFailed);
  // While another program holds the file, opening fails with dekInUse and a message saying so.
  EXPECT_EQ(error.Cause(), TDBErrorKind::dekInUse);
  EXPECT_EQ(std::string(error.what()),
            "The count database \"" + DatabasePath("KVT.fdb").string() +
                "\" could not be opened: the database is in use by another program.");
  // After its input is closed, the helper must exit with code 0.
  other.CloseInput();
  EXPECT_EQ(other.Wait(std::chrono::seconds(20)), 0);
  // The refused open left the file as it was.
  EXPECT_EQ(std::filesystem::file_size(DatabasePath("KVT.fdb")), size);
  EXPECT_EQ(second->CountList()->GetRecordCount(), 1);  // once the other program is gone
}

// A writer killed at any moment leaves a sound file: every count it reported stored is there,
// and every count there is whole.
TEST_F(CountStore, WriterKilledMidWayLeavesNoCorruptionAndNoHalfCount) {
  const std::string path = DatabasePath("KVT.fdb").string();
  // Creates the database first, so the writer only attaches to it.
  MakeStore()->OpenDB();
  TChildProcess writer({{KVT_STORE_TEST_HELPER, "store-counts", path}, {}, false, true, {}, true});
  std::vector<int32_t> reported;
  // Collects 25 IDs from "stored <id>" lines. Other lines are log output; an empty line or one
  // starting with "error" fails the test.
  while (reported.size() < 25) {
    const std::string line = writer.ReadLine(std::chrono::seconds(20));
    ASSERT_FALSE(line.empty() || line.starts_with("error")) << line;
    if (line.starts_with("stored ")) reported.push_back(std::stoi(line.substr(7)));  // else a log line
  }
  // SIGKILL gives the writer no chance to clean up, so it dies in the middle of its work.
  writer.Kill(SIGKILL);
  // The expected exit code is 128 plus the signal, the code of a process killed by SIGKILL.
  EXPECT_EQ(writer.Wait(std::chrono::seconds(20)), 128 + SIGKILL);

  // gfix -v -full validates the whole file; exit code 0 with no output means it found no damage.
  const test::TProgramResult check = RunProgram({"/usr/bin/gfix", "-v", "-full", "-user", "SYSDBA", path});
  EXPECT_EQ(check.ExitCode, 0) << check.Output;
  EXPECT_EQ(check.Output, "");

  auto store = MakeStore();
  IMemDataSet counts = store->CountList();
  // There may be more rows than reports, because a count can be committed before the killed writer
  // printed its line.
  EXPECT_GE(counts->GetRecordCount(), static_cast<int>(reported.size()));
  for (int32_t id : reported) EXPECT_NE(counts->ByInteger(0, id), nullptr) << id;
  // Every row, reported or not, is whole: its details decode, and the sum of Denom times Count
  // over the items whose ID is not negative, and CountTotal too, equal the stored TOTAL.
  for (TMemRecord* rec : counts->All()) {
    IMemDataSet count = DecodeCountDetails(rec->GetAnsiStringFieldN("DETAILS").view());
    int64_t sum = 0;
    for (TMemRecord* item : count->All())
      if (item->GetIntFieldN("ID") >= 0) sum += item->GetInt64FieldN("Denom") * item->GetIntFieldN("Count");
    EXPECT_EQ(sum, rec->GetIntFieldN("TOTAL"));
    EXPECT_EQ(test::CountTotal(count), rec->GetIntFieldN("TOTAL"));
  }
}

}  // namespace
}  // namespace kvt
