// The count store's operations: lists, searches, identifiers, and inserts and updates built
// from dataset records.

#include "Store/UnitDI4720Database.h"

#include <algorithm>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

constexpr std::string_view CountsTable = "COUNTS";
constexpr std::string_view UsersTable = "USERS";
constexpr std::string_view DrawersTable = "DRAWERS";
constexpr std::string_view NextIDStatement = "select gen_id( NEWIDS, 1 ) as ID from RDB$DATABASE";

// The tables whose writes the audit trail records.
bool IsAudited(std::string_view Table) { return Table == CountsTable || Table == UsersTable; }

std::size_t Utf8Characters(std::string_view Text) {
  return static_cast<std::size_t>(
      std::count_if(Text.begin(), Text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string RecordText(const TMemRecord& Rec, int Field) {
  if (Rec.DataSet()->GetFieldType(Field) == mftUnicodeString)
    return EncodeDatabaseText(Rec.ViewUnicodeStringField(Field));
  return std::string(Rec.ViewAnsiStringField(Field));
}

std::string InsertStatement(std::string_view Table, const TMemDataSet& DataSet, const std::vector<int>& Fields) {
  std::string sql = "insert into " + std::string(Table) + " (";
  for (std::size_t i = 0; i < Fields.size(); ++i)
    sql += (i == 0 ? "" : ", ") + QuoteIdentifier(DataSet.GetFieldName(Fields[i]));
  sql += ") values ( ?";
  for (std::size_t i = 1; i < Fields.size(); ++i) sql += ", ?";
  return sql + " )";
}

std::string UpdateStatement(std::string_view Table, const TMemDataSet& DataSet, const std::vector<int>& Fields) {
  std::string sql = "update " + QuoteIdentifier(Table) + " set ";
  for (std::size_t i = 0; i < Fields.size(); ++i)
    sql += (i == 0 ? "" : ", ") + QuoteIdentifier(DataSet.GetFieldName(Fields[i])) + " = ?";
  return sql + " where " + QuoteIdentifier(DataSet.GetFieldName(0)) + " = ?";
}

}  // namespace

EStoreOpenError::EStoreOpenError(TStoreOpenFailure ExitCode, TDBErrorKind Cause, const std::string& Text,
                                 std::string EngineText)
    : EStoreError(Text), FExitCode(ExitCode), FCause(Cause), FEngineText(std::move(EngineText)) {}

// Every database operation opens the database first. A lost connection is closed, so that
// the next operation connects again (a server may come back).
template <class F>
auto TMSDatabase4720::Run(F&& Operation) -> decltype(Operation()) {
  OpenDB();
  try {
    return Operation();
  } catch (const EDatabaseError& error) {
    if (error.Kind() == TDBErrorKind::dekConnection) Disconnect();
    throw;
  }
}

IMemDataSet TMSDatabase4720::Query(std::string_view SQL, std::span<const TMemValue> Params, uint32_t Options) {
  return Run([&] { return ExecuteSQL(*FT, SQL, Params, Options); });
}

// ---------------------------------------------------------------------------------------------

int32_t TMSDatabase4720::GetNextID() {
  IMemDataSet ds = Query(NextIDStatement, {}, 0);
  return ds->First()->GetIntField(0);
}

IMemDataSet TMSDatabase4720::CountList() { return Query("SELECT * FROM COUNTS", {}, esoAnsiStrings); }

IMemDataSet TMSDatabase4720::CountListEmpty() {
  return Run([&] {
    // The columns do not change while connected: one query per connection.
    if (!FCountsShape) FCountsShape = ExecuteSQL(*FT, "SELECT * FROM COUNTS WHERE 1=0", {}, esoAnsiStrings);
    return FCountsShape->Clone();
  });
}

IMemDataSet TMSDatabase4720::CountListWithoutDetails(std::string_view ExtraFields) {
  return Run([&] {
    std::string columns;
    for (const TColumnInfo& column : FColumns.at(std::string(CountsTable)))
      if (column.Name != "DETAILS") columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(column.Name);
    try {
      TDBStatement statement(*FT, "select " + columns + " from COUNTS");
      statement.Execute();
      IMemDataSet ds = ResultToDataSet(statement, esoAnsiStrings, ExtraFields);
      FT->Commit();
      return ds;
    } catch (...) {
      FT->Rollback();
      throw;
    }
  });
}

std::string TMSDatabase4720::CountDetailsText(int32_t CountID) {
  const TMemValue params[] = {CountID};
  const IMemDataSet ds = Query("select DETAILS from COUNTS where ID = ?", params, esoAnsiStrings);
  if (ds->First() == nullptr) throw EStoreError(Format("There is no count with ID %d.", CountID));
  return std::string(ds->First()->ViewAnsiStringField(0));
}

void TMSDatabase4720::CountInsert(TMemRecord* Rec) { CountInsert(Rec, aeCountStored); }

void TMSDatabase4720::CountInsert(TMemRecord* Rec, std::string_view AuditEvent) {
  WriteRecord(CountsTable, Rec, TWriteKind::wkInsert, evCountInsert, true, AuditEvent);
}

int32_t TMSDatabase4720::CountInsertNew(TMemRecord* Rec, std::string_view AuditEvent) {
  WriteRecord(CountsTable, Rec, TWriteKind::wkInsertNewID, evCountInsert, true, AuditEvent);
  return Rec->GetIntField(0);
}

void TMSDatabase4720::CountUpdate(TMemRecord* Rec, bool Update) {
  WriteRecord(CountsTable, Rec, TWriteKind::wkUpdate, evCountUpdate, Update);
}

int32_t TMSDatabase4720::GetCountNew() {
  IMemDataSet ds = Query("select count(*) from COUNTS where STATUS = 1", {}, 0);
  return ds->First()->GetIntField(0);
}

IMemDataSet TMSDatabase4720::CountIDs(std::string_view SearchString) {
  return SearchIDs("select distinct COUNTID as ID from SERIALS where upper(SERIAL) LIKE Upper(?) ESCAPE '@'",
                   SearchString, 1);
}

IMemDataSet TMSDatabase4720::DrawerList() { return Query("SELECT * FROM DRAWERS", {}, esoAnsiStrings); }

void TMSDatabase4720::DrawerInsert(TMemRecord* Rec) {
  WriteRecord(DrawersTable, Rec, TWriteKind::wkInsert, evDrawerInsert, true);
}

void TMSDatabase4720::DrawerUpdate(TMemRecord* Rec) {
  WriteRecord(DrawersTable, Rec, TWriteKind::wkUpdate, evDrawerUpdate, true);
}

int32_t TMSDatabase4720::SerialInsert(int32_t CountID, std::string_view Currency, std::string_view Serial,
                                      int32_t DenomValueInCents) {
  const int32_t id = GetNextID();
  Run([&] {
    bool shared = false;
    try {
      shared = PostSharedEvent(evSerialInsert);
      const TMemValue params[] = {id, CountID, Currency, DenomValueInCents, Serial};
      ExecuteSQL(*FT, "insert into SERIALS ( ID, COUNTID, CURRENCY, DENOMVALUE, SERIAL ) values ( ?, ?, ?, ?, ? )",
                 params);
      const TAuditRow row{aeSerialStored, CountID, std::nullopt, "SERIAL", std::nullopt, std::string(Serial)};
      InsertAuditRows(*FT, FAudit, {&row, 1});
      FT->Commit();
    } catch (...) {
      FT->Rollback();
      if (shared) SharedEventFailed(evSerialInsert);
      throw;
    }
  });
  FireEvent(evSerialInsert);
  return id;
}

IMemDataSet TMSDatabase4720::SerialList(int32_t CountID) {
  const TMemValue params[] = {CountID};
  return Query("select * from SERIALS where COUNTID = ?", params, esoAnsiStrings);
}

IMemDataSet TMSDatabase4720::UserList() { return Query("SELECT * FROM USERS", {}, esoAnsiStrings); }

IMemDataSet TMSDatabase4720::UserListEmpty() { return Query("SELECT * FROM USERS WHERE 1=0", {}, esoAnsiStrings); }

IMemDataSet TMSDatabase4720::UserIDs(std::string_view SearchString) {
  return SearchIDs(
      "select ID from USERS where upper(FIRSTNAME) LIKE Upper(?) ESCAPE '@' or upper(LASTNAME) LIKE Upper(?) "
      "ESCAPE '@' or upper(EMPLOYEEID) LIKE Upper(?) ESCAPE '@' ",
      SearchString, 3);
}

void TMSDatabase4720::UserInsert(TMemRecord* Rec) {
  WriteRecord(UsersTable, Rec, TWriteKind::wkInsert, evUserInsert, true, aeUserAdded);
}

void TMSDatabase4720::UserUpdate(TMemRecord* Rec) {
  WriteRecord(UsersTable, Rec, TWriteKind::wkUpdate, evUserUpdate, true);
}

void TMSDatabase4720::UserInsOrUpd(TMemRecord* Rec) {
  const TMemValue params[] = {Rec->GetIntFieldC(0)};
  IMemDataSet ds = Query("SELECT count(*) FROM USERS where ID = ?", params, esoAnsiStrings);
  if (ds->First()->GetInt64FieldC(0) < 1)
    UserInsert(Rec);
  else
    UserUpdate(Rec);
}

IMemDataSet TMSDatabase4720::PrivilegesList() {
  IMemDataSet ds = CreateMemDataSet("Privileges", "ID:int#Name:str");
  ds->AddRecord({0, u"Default"});
  ds->AddRecord({1, u"Admin"});
  return ds;
}

IMemDataSet TMSDatabase4720::SearchIDs(std::string_view SQL, std::string_view SearchString, int Parameters) {
  if (SearchString.empty()) return CreateMemDataSet("", "ID:int#");
  const std::string pattern = MakeSearchPattern(SearchString);
  const std::vector<TMemValue> params(static_cast<std::size_t>(Parameters), TMemValue(pattern));
  return Query(SQL, params, esoIndexFirstField);
}

// ---------------------------------------------------------------------------------------------
// Inserts and updates from records

// The fields that become columns: field 0 (the key) for an insert, then every further field
// that is assigned, not calculated and a column of the table. Helper fields that a caller added
// to its dataset (a check-box field, say) are no columns and stay out; only the table's own
// column names ever reach the statement text.
std::vector<int> TMSDatabase4720::WriteFields(const TMemRecord& Rec, std::string_view Table, bool Update) const {
  const TMemDataSet& ds = *Rec.DataSet();
  const auto& columns = FColumns.at(std::string(Table));
  auto isColumn = [&](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(), [&](const TColumnInfo& c) { return c.Name == name; });
  };
  if (ds.GetFieldCount() == 0 || ds.GetFieldDescriptor(0).IsCalculated() || !isColumn(ds.GetFieldName(0)))
    throw EStoreError("The record cannot be written to table " + std::string(Table) + ": its first field \"" +
                      (ds.GetFieldCount() > 0 ? ds.GetFieldName(0) : std::string()) + "\" is no column of it");
  std::vector<int> fields;
  if (!Update) fields.push_back(0);
  for (int i = 1; i < ds.GetFieldCount(); ++i)
    if (!ds.GetFieldDescriptor(i).IsCalculated() && !Rec.GetNull(i) && isColumn(ds.GetFieldName(i)))
      fields.push_back(i);
  return fields;
}

// Texts longer than their column would fail with the engine's truncation error; say instead
// what does not fit. A count's details are the whole count dataset: too many rows make it
// too large for the column that existing databases have.
void TMSDatabase4720::CheckTextLengths(const TMemRecord& Rec, std::string_view Table,
                                       const std::vector<int>& Fields) const {
  const TMemDataSet& ds = *Rec.DataSet();
  const auto& columns = FColumns.at(std::string(Table));
  for (const int field : Fields) {
    const TMemFieldType type = ds.GetFieldType(field);
    if ((type != mftAnsiString && type != mftUnicodeString) || Rec.GetNull(field)) continue;
    const std::string& name = ds.GetFieldName(field);
    const auto column = std::find_if(columns.begin(), columns.end(), [&](const TColumnInfo& c) { return c.Name == name; });
    if (column == columns.end() || column->CharLength <= 0) continue;
    const std::size_t length = Utf8Characters(RecordText(Rec, field));
    if (length <= static_cast<std::size_t>(column->CharLength)) continue;
    if (Table == CountsTable && name == "DETAILS")
      throw EStoreError(Format("The count is too large to store: its details take %u characters, and the database "
                               "holds at most %d.",
                               length, column->CharLength));
    throw EStoreError(Format("The text for %s.%s is %u characters long; the database holds at most %d.",
                             Table, name, length, column->CharLength));
  }
}

// One transaction: for a new count its ID, the statement, for an update the check that it hit
// a row, the audit rows of the change, then the commit. A failed write leaves neither its
// change nor its rows.
void TMSDatabase4720::WriteRecord(std::string_view Table, TMemRecord* Rec, TWriteKind Kind, std::string_view Event,
                                  bool Fire, std::string_view AuditEvent) {
  if (Rec == nullptr) throw EStoreError("Internal error: no record to write to table " + std::string(Table));
  const bool update = Kind == TWriteKind::wkUpdate;
  const bool written = Run([&] {
    const std::vector<int> fields = WriteFields(*Rec, Table, update);
    if (fields.empty()) return false;  // an update with nothing to set
    CheckTextLengths(*Rec, Table, fields);
    const TMemDataSet& ds = *Rec->DataSet();
    std::vector<int> params = fields;
    if (update) params.push_back(0);
    const std::string sql = update ? UpdateStatement(Table, ds, fields) : InsertStatement(Table, ds, fields);
    bool shared = false;
    try {
      shared = PostSharedEvent(Event);
      if (Kind == TWriteKind::wkInsertNewID) Rec->SetIntField(0, NextIDInTransaction());
      std::vector<TFieldChange> changes;
      if (update && IsAudited(Table)) changes = LockCurrentValues(Table, *Rec, fields);
      const std::uint64_t rows = ExecuteRecordStatement(*FT, sql, *Rec, NoLengthLimit, params);
      // "where ID = ?" found no row: nothing changed, and the caller must not take its edit for
      // saved.
      if (update && rows == 0)
        throw EStoreError(Format("Nothing was updated: table %s has no row with %s %s.", Table, ds.GetFieldName(0),
                                 Rec->GetNull(0) ? std::string("null") : Rec->GetUtf8FieldC(0)));
      const std::vector<TAuditRow> audit = update ? AuditRowsForUpdate(Table, Rec->GetIntFieldC(0), changes)
                                                  : InsertAuditRowsFor(Table, *Rec, AuditEvent);
      InsertAuditRows(*FT, FAudit, audit);
      FT->Commit();
    } catch (...) {
      FT->Rollback();
      if (shared) SharedEventFailed(Event);
      throw;
    }
    return true;
  });
  if (written && Fire) FireEvent(Event);
}

// A new identifier inside the write's transaction (the generator does not roll back: a failed
// write leaves a gap, as a failed write after GetNextID always did).
int32_t TMSDatabase4720::NextIDInTransaction() {
  TDBStatement next(*FT, NextIDStatement);
  next.Execute();
  next.Fetch();
  return next.AsInt32(0);
}

// The values an update is about to replace, read under a lock on the row so that no other
// desk changes them in between; the update then writes the same row. No row: no changes.
std::vector<TFieldChange> TMSDatabase4720::LockCurrentValues(std::string_view Table, const TMemRecord& Rec,
                                                             const std::vector<int>& Fields) {
  const TMemDataSet& ds = *Rec.DataSet();
  std::string sql = "select ";
  for (std::size_t i = 0; i < Fields.size(); ++i)
    sql += (i == 0 ? "" : ", ") + QuoteIdentifier(ds.GetFieldName(Fields[i]));
  sql += " from " + QuoteIdentifier(Table) + " where " + QuoteIdentifier(ds.GetFieldName(0)) + " = ? with lock";
  TDBStatement select(*FT, sql);
  const int key[] = {0};
  BindRecordFields(select, Rec, NoLengthLimit, key);
  select.Execute();
  std::vector<TFieldChange> changes;
  if (!select.Fetch()) return changes;
  for (std::size_t i = 0; i < Fields.size(); ++i)
    changes.push_back({ds.GetFieldName(Fields[i]), ColumnValueText(select, static_cast<unsigned>(i)),
                       RecordValueText(Rec, Fields[i])});
  while (select.Fetch()) {  // a key held twice (USERS has no primary key): lock every row the update hits
  }
  return changes;
}

// The row a new count or user writes: a count with its source, a user with the name.
std::vector<TAuditRow> TMSDatabase4720::InsertAuditRowsFor(std::string_view Table, const TMemRecord& Rec,
                                                            std::string_view AuditEvent) {
  if (!IsAudited(Table) || AuditEvent.empty()) return {};
  const TMemDataSet& ds = *Rec.DataSet();
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const int field = ds.GetFieldIndex(name);
    return field < 0 ? std::nullopt : RecordValueText(Rec, field);
  };
  TAuditRow row{AuditEvent, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt};
  if (Table == CountsTable) {
    row.CountID = Rec.GetIntFieldC(0);
    row.Field = "SOURCE";
    row.NewValue = text("SOURCE");
  } else {
    row.UserID = Rec.GetIntFieldC(0);
    std::string name;
    for (const char* part : {"FIRSTNAME", "LASTNAME"})
      if (const auto value = text(part); value && !value->empty()) name += (name.empty() ? "" : " ") + *value;
    if (const auto employee = text("EMPLOYEEID"); employee && !employee->empty())
      name += (name.empty() ? "(" : " (") + *employee + ")";
    row.NewValue = name;
  }
  return {row};
}

// ---------------------------------------------------------------------------------------------
// The audit trail

IMemDataSet TMSDatabase4720::AuditList(const TAuditFilter& Filter) {
  return Run([&] { return ReadAuditRows(*FT, Filter); });
}

IMemDataSet TMSDatabase4720::CountHistory(int32_t CountID) { return AuditList({.CountID = CountID}); }

void TMSDatabase4720::AuditEvent(const TAuditRow& Row) {
  Run([&] {
    try {
      InsertAuditRows(*FT, FAudit, {&Row, 1});
      FT->Commit();
    } catch (...) {
      FT->Rollback();
      throw;
    }
  });
}

}  // namespace kvt
