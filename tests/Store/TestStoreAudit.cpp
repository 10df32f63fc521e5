// The audit trail on the embedded engine: the row every write makes, in the write's own
// transaction (a refused row takes its change with it, a failed change leaves no row), the
// append-only table, its upgrade step, and the queries by count and moment.

#include <gtest/gtest.h>

#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {
namespace {

using test::CountTime;
using test::MakeCount;

// One audit row as "event field old->new" with "-" for null.
std::string RowText(const TMemRecord& Rec) {
  // Each column is looked up by name on every call, which raises if the column is missing; a null
  // cell prints as "-".
  auto cell = [&](const char* name) {
    const int f = Rec.DataSet()->GetFieldIndexRaise(name);
    return Rec.GetNull(f) ? std::string("-") : Rec.GetUtf8FieldC(f);
  };
  return cell("EVENT") + " " + cell("FIELD") + " " + cell("OLD_VALUE") + "->" + cell("NEW_VALUE");
}

// Collects the text of every row in the dataset's order.
std::vector<std::string> Rows(const IMemDataSet& Rows) {
  std::vector<std::string> texts;
  for (TMemRecord* rec : Rows->All()) texts.push_back(RowText(*rec));
  return texts;
}

class StoreAudit : public test::TEmbeddedDatabaseTest {
 protected:
  // The clock lambda reads FClock through this on every call, so a test can move FClock after the
  // store exists and later rows take the new time.
  std::unique_ptr<TMSDatabase4720> MakeStore(std::string Desk = "Kasse 1") const {
    return std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{DatabasePath("KVT.fdb").string(), {}, {}},
                                             TStoreAuditSettings{std::move(Desk), [this] { return FClock; }});
  }

  // Statements on the file through a connection of its own (the store keeps its own).
  void Execute(std::initializer_list<std::string_view> Statements, bool Create = false) const {
    // Create makes a new file for tests that build an older schema themselves; otherwise the call
    // attaches to the file the store uses.
    TDBDatabase db(LocalParams("KVT.fdb"));
    if (Create)
      db.Create();
    else
      db.Attach();
    TDBTransaction transaction(db);
    for (std::string_view sql : Statements) {
      ExecuteSQL(transaction, sql);
      // Committing after each statement lets a later statement use what an earlier one created,
      // such as the trigger raising the exception.
      transaction.Commit();
    }
  }

  std::time_t FClock = 1709285400;  // 2024-03-01 09:30:00 UTC
};

TEST_F(StoreAudit, EveryOverviewOperationWritesExactlyItsRow) {
  auto store = MakeStore();
  IMemDataSet counts = store->CountList();
  const int32_t id = StoreCount(*store, MakeCount(CountTime), "3170", counts);
  const IMemDataSet stored = store->CountHistory(id);
  ASSERT_EQ(Rows(stored), std::vector<std::string>{"count_stored SOURCE -->3170"});
  const TMemRecord& first = *stored->First();
  EXPECT_EQ(first.GetAnsiStringFieldN("DESK").view(), "Kasse 1");
  EXPECT_EQ(first.GetAnsiStringFieldN("OS_USER").view(), OperatingSystemUser());
  EXPECT_EQ(first.GetIntFieldN("COUNTID"), id);
  // MOMENT is the clock's UTC seconds converted to a local date-time.
  EXPECT_EQ(first.GetDoubleFieldN("MOMENT"), UtcUnixToLocalDateTime(FClock));

  // The overview hands over the whole row; only what an operation changes is written down.
  TMemRecord* rec = counts->ByInteger(counts->GetIndexOfIndexName("OnID"), id);
  // Each step changes one field of the same record, so earlier values carry over: the second
  // comment change shows the first comment as its old value.
  const struct {
    const char* Operation;
    const char* Field;
    TMemValue Value;
    const char* Row;
  } operations[] = {
      {"approve", "STATUS", 2, "count_approved STATUS 1->2"},
      {"comment", "COMMENT", "geprüft", "count_comment_changed COMMENT -->geprüft"},
      {"assign a user", "USERID", 7, "count_user_changed USERID -->7"},
      {"change the comment", "COMMENT", "ok", "count_comment_changed COMMENT geprüft->ok"},
      {"delete", "STATUS", 3, "count_deleted STATUS 2->3"},
      {"back to new", "STATUS", 1, "count_status_changed STATUS 3->1"},
  };
  // Starts at 1 for the count_stored row; each operation must add exactly one row, and the newest
  // comes last.
  std::size_t expected = 1;
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.Operation);
    rec->SetFields({operation.Value}, counts->GetFieldIndexRaise(operation.Field));
    store->CountUpdate(rec, true);
    const std::vector<std::string> history = Rows(store->CountHistory(id));
    ASSERT_EQ(history.size(), ++expected);
    EXPECT_EQ(history.back(), operation.Row);
  }
  store->CountUpdate(rec, true);  // nothing changed: nothing to write down
  EXPECT_EQ(Rows(store->CountHistory(id)).size(), expected);
}

TEST_F(StoreAudit, FailedUpdateLeavesNeitherChangeNorRow) {
  auto store = MakeStore();
  const int32_t id = StoreCount(*store, MakeCount(CountTime), "4720");
  IMemDataSet counts = store->CountListEmpty();
  TMemRecord* missing = counts->AddRecord();
  // No count has this ID, so the update throws EStoreError, and neither that ID nor the trail gets
  // a row.
  missing->SetIntFieldN("ID", id + 100);
  missing->SetIntFieldN("STATUS", 2);
  EXPECT_THROW(store->CountUpdate(missing, true), EStoreError);
  EXPECT_EQ(store->CountHistory(id + 100)->GetRecordCount(), 0);
  EXPECT_EQ(store->AuditList()->GetRecordCount(), 1);  // the stored count's row only
}

// A row the database refuses takes its change with it: they are one transaction.
TEST_F(StoreAudit, RefusedRowTakesItsChangeWithIt) {
  auto store = MakeStore();
  IMemDataSet counts = store->CountList();
  const int32_t id = StoreCount(*store, MakeCount(CountTime), "4720", counts);
  // The trigger is added through a separate connection after the store is open, and it raises
  // whenever an audit row's new value is 'boom'.
  Execute({"CREATE EXCEPTION TEST_REFUSED 'refused'",
           "CREATE TRIGGER TEST_REFUSE FOR AUDIT BEFORE INSERT AS BEGIN IF (NEW.NEW_VALUE = 'boom') THEN "
           "EXCEPTION TEST_REFUSED; END"});

  TMemRecord* rec = counts->First();
  rec->SetAnsiStringFieldN("COMMENT", "boom");
  // Each write whose audited new value is 'boom' throws, and the check after it shows its change
  // was not kept: the comment is still null, there is no serial, there is still one count and
  // there are no users.
  EXPECT_THROW(store->CountUpdate(rec, true), EDatabaseError);
  EXPECT_TRUE(store->CountList()->First()->GetNullN("COMMENT"));
  EXPECT_THROW(store->SerialInsert(id, "EUR", "boom", 2000), EDatabaseError);
  EXPECT_EQ(store->SerialList(id)->GetRecordCount(), 0);
  EXPECT_THROW(StoreCount(*store, MakeCount(CountTime), "boom"), EDatabaseError);
  EXPECT_EQ(store->CountList()->GetRecordCount(), 1);
  IMemDataSet users = store->UserList();
  TMemRecord* user = users->AddRecord({store->GetNextID(), "boom", "", "", 0});
  EXPECT_THROW(store->UserInsOrUpd(user), EDatabaseError);
  EXPECT_EQ(store->UserList()->GetRecordCount(), 0);
  // Only the first count's row remains, so no failed write left a row.
  EXPECT_EQ(Rows(store->AuditList()), std::vector<std::string>{"count_stored SOURCE -->4720"});
}

TEST_F(StoreAudit, SerialsUsersAndDownloadsWriteTheirRows) {
  auto store = MakeStore("Kasse 2");
  // aeCountDownloaded makes the first row's event count_downloaded instead of count_stored.
  const int32_t id = StoreCount(*store, MakeCount(CountTime), "4720", {}, aeCountDownloaded);
  store->SerialInsert(id, "EUR", "XA1234", 2000);
  EXPECT_EQ(Rows(store->CountHistory(id)),
            (std::vector<std::string>{"count_downloaded SOURCE -->4720", "serial_stored SERIAL -->XA1234"}));

  IMemDataSet users = store->UserList();
  // The user is then renamed, given a privilege and retired, each by one call that writes one row.
  TMemRecord* user = users->AddRecord({store->GetNextID(), "Anna", "Berg", "E-100", 0});
  store->UserInsOrUpd(user);
  user->SetAnsiStringFieldN("LASTNAME", "Lind");
  store->UserInsOrUpd(user);
  user->SetIntFieldN("PRIVILEGE", 1);
  store->UserInsOrUpd(user);
  user->SetIntFieldN("STATE", 1);
  store->UserInsOrUpd(user);
  const IMemDataSet all = store->AuditList();
  std::vector<std::string> rows;
  // User rows have USERID set and no COUNTID; the count and serial rows fail the USERID check and
  // are skipped.
  for (TMemRecord* rec : all->All())
    if (!rec->GetNullN("USERID")) {
      EXPECT_EQ(rec->GetIntFieldN("USERID"), user->GetIntFieldN("ID"));
      EXPECT_TRUE(rec->GetNullN("COUNTID"));
      rows.push_back(RowText(*rec));
    }
  EXPECT_EQ(rows, (std::vector<std::string>{"user_added - -->Anna Berg (E-100)", "user_renamed LASTNAME Berg->Lind",
                                            "user_changed PRIVILEGE 0->1", "user_retired STATE -->1"}));
  // Every row's DESK comes from the store's settings.
  for (TMemRecord* rec : all->All()) EXPECT_EQ(rec->GetAnsiStringFieldN("DESK").view(), "Kasse 2");
}

TEST_F(StoreAudit, TrailTakesNewRowsOnly) {
  StoreCount(*MakeStore(), MakeCount(CountTime), "4720");
  // Both the update and the delete are refused through a separate connection, with the same
  // message.
  for (const char* sql : {"update AUDIT set DESK = 'x'", "delete from AUDIT"}) {
    SCOPED_TRACE(sql);
    const EDatabaseError error = test::CaptureDatabaseError([&] { Execute({sql}); });
    EXPECT_NE(std::string(error.what()).find("The audit trail only takes new rows."), std::string::npos)
        << error.what();
  }
  // A new store still finds the single row.
  EXPECT_EQ(MakeStore()->AuditList()->GetRecordCount(), 1);
}

TEST_F(StoreAudit, RowsSurviveTheUpgradesOfAnOlderDatabase) {
  // Builds a schema without SERIALS, USERS.STATE or AUDIT, with the generator at 40 and one count
  // with ID 40 and status 1.
  Execute({"CREATE GENERATOR NEWIDS",
           "CREATE TABLE COUNTS (\r\nID INTEGER NOT NULL,\r\nSTATUS INTEGER NOT NULL,\r\n\"WHEN\" INTEGER NOT NULL,\r\n"
           "TOTAL INTEGER NOT NULL,\r\nCURRENCY VARCHAR(10) NOT NULL,\r\nBANK INTEGER,\r\nREFERENCE VARCHAR(10),\r\n"
           "COMMENT VARCHAR(255),\r\nDRAWERID INTEGER,\r\nUSERID INTEGER,\r\nDETAILS VARCHAR(4096) NOT NULL,\r\n"
           "SOURCE VARCHAR(20))",
           "CREATE TABLE USERS (\r\nID INTEGER NOT NULL,\r\nFIRSTNAME VARCHAR(80),\r\nLASTNAME VARCHAR(80),\r\n"
           "EMPLOYEEID VARCHAR(80),\r\nPRIVILEGE INTEGER)",
           "CREATE TABLE DRAWERS (\r\nID INTEGER NOT NULL,\r\nNAME VARCHAR(80),\r\nDESCRIPTION VARCHAR(255))",
           "CREATE TABLE LOCATIONS (\r\nID INTEGER NOT NULL,\r\nNAME VARCHAR(80),\r\nDESCRIPTION VARCHAR(255))",
           "SET GENERATOR NEWIDS TO 40",
           "insert into COUNTS (ID, STATUS, \"WHEN\", TOTAL, CURRENCY, DETAILS) values (40, 1, 100, 500, 'EUR', 'x')"},
          true);
  {
    // Opening the store runs all three upgrade steps, and the inner scope closes this store before
    // the schema is altered below.
    auto store = MakeStore();
    IMemDataSet counts = store->CountList();
    const TStoreSchemaSteps steps = store->SchemaSteps();
    EXPECT_TRUE(steps.SerialsCreated && steps.UserStateAdded && steps.AuditCreated);
    counts->First()->SetIntFieldN("STATUS", 2);
    store->CountUpdate(counts->First(), true);  // the count from before the audit trail
  }
  // A later upgrade step (here: USERS.STATE again, as if a newer version added it) keeps them.
  Execute({"ALTER TABLE USERS DROP STATE"});
  // The reopened store reruns only the USERS.STATE step, and the audit table keeps the row written
  // by the first store.
  auto store = MakeStore();
  EXPECT_EQ(Rows(store->CountHistory(40)), std::vector<std::string>{"count_approved STATUS 1->2"});
  const TStoreSchemaSteps steps = store->SchemaSteps();
  EXPECT_TRUE(steps.UserStateAdded);
  EXPECT_FALSE(steps.AuditCreated || steps.SerialsCreated);
  // A count stored after the upgrade adds a second row to the trail.
  StoreCount(*store, MakeCount(CountTime), "4720");
  EXPECT_EQ(store->AuditList()->GetRecordCount(), 2);
}

TEST_F(StoreAudit, QueriesByCountAndByMoment) {
  auto store = MakeStore();
  std::vector<int32_t> ids;
  for (int day = 0; day < 3; ++day) {
    FClock = 1709285400 + day * 86400;  // 2024-03-01, 03-02, 03-03 at 09:30 UTC
    ids.push_back(StoreCount(*store, MakeCount(CountTime), "4720"));
  }
  // Filtering by count returns only that count's row.
  EXPECT_EQ(store->AuditList({.CountID = ids[1]})->GetRecordCount(), 1);
  auto idsBetween = [&](std::time_t From, std::time_t To) {
    const IMemDataSet rows =
        store->AuditList({.From = UtcUnixToLocalDateTime(From), .To = UtcUnixToLocalDateTime(To)});
    std::vector<int32_t> found;
    for (TMemRecord* rec : rows->All()) found.push_back(rec->GetIntFieldN("COUNTID"));
    return found;
  };
  EXPECT_EQ(idsBetween(1709285400, 1709285400 + 86400), (std::vector<int32_t>{ids[0], ids[1]}));  // both ends
  // Starting one second after the first row leaves it out, while the end point is still included.
  EXPECT_EQ(idsBetween(1709285401, 1709285400 + 2 * 86400), (std::vector<int32_t>{ids[1], ids[2]}));
  // A window after the last row is empty.
  EXPECT_TRUE(idsBetween(1709285400 + 3 * 86400, 1709285400 + 4 * 86400).empty());
}

}  // namespace
}  // namespace kvt
