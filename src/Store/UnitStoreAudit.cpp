// The audit trail: the table and its upgrade step, the rows of a change, their insertion
// inside the change's transaction, and the query that reads them back.

#include "Store/UnitStoreAudit.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cmath>

#include "DataSet/UnitDateTime.h"
#include "Store/UnitDatabaseUtilities.h"

namespace kvt {

namespace {


// MOMENT is UTC: several desks in one database, and the hour that a change of the clocks
// repeats, still give one order. The engine's own clock (CURRENT_TIMESTAMP) is the server's
// local time, without its zone, so the moment comes from the desk.
constexpr std::string_view CreateAudit =
    "CREATE TABLE AUDIT (\r\nID BIGINT NOT NULL,\r\nMOMENT TIMESTAMP NOT NULL,\r\nDESK VARCHAR(80) NOT NULL,\r\n"
    "OS_USER VARCHAR(80) NOT NULL,\r\nEVENT VARCHAR(31) NOT NULL,\r\nCOUNTID INTEGER,\r\nUSERID INTEGER,\r\n"
    "FIELD VARCHAR(31),\r\nOLD_VALUE VARCHAR(255),\r\nNEW_VALUE VARCHAR(255))";
constexpr std::string_view InsertAudit =
    "insert into AUDIT ( ID, MOMENT, DESK, OS_USER, EVENT, COUNTID, USERID, FIELD, OLD_VALUE, NEW_VALUE ) values "
    "( gen_id( AUDITIDS, 1 ), ?, ?, ?, ?, ?, ?, ?, ?, ? )";

// The first Length characters of a UTF-8 text.
std::string FirstCharacters(std::string_view Text, std::size_t Length) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < Text.size() && seen < Length; ++seen) {
    ++end;
    while (end < Text.size() && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(Text.substr(0, end));
}

void SetOptionalText(TDBStatement& Statement, unsigned Index, const std::optional<std::string>& Text,
                     std::size_t Length) {
  if (Text)
    Statement.SetText(Index, FirstCharacters(*Text, Length));
  else
    Statement.SetNull(Index);
}

void SetOptionalInt(TDBStatement& Statement, unsigned Index, const std::optional<int32_t>& Value) {
  if (Value)
    Statement.SetInt32(Index, *Value);
  else
    Statement.SetNull(Index);
}

std::string_view CountEvent(const TFieldChange& Change) {
  if (Change.Field == "STATUS") {
    if (Change.NewValue == "2") return aeCountApproved;
    if (Change.NewValue == "3") return aeCountDeleted;
    return aeCountStatusChanged;
  }
  if (Change.Field == "COMMENT") return aeCountCommentChanged;
  if (Change.Field == "USERID") return aeCountUserChanged;
  return aeCountChanged;
}

std::string_view UserEvent(const TFieldChange& Change) {
  if (Change.Field == "FIRSTNAME" || Change.Field == "LASTNAME" || Change.Field == "EMPLOYEEID")
    return aeUserRenamed;
  if (Change.Field == "STATE" && Change.NewValue == "1") return aeUserRetired;
  return aeUserChanged;
}

TDateTime UtcToDateTime(std::time_t Seconds) { return UnixDateDelta + static_cast<double>(Seconds) / SecsPerDay; }

std::time_t DateTimeToUtc(TDateTime Value) {
  return static_cast<std::time_t>(std::llround((Value - UnixDateDelta) * SecsPerDay));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string DefaultDeskName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

// The account the process runs as (not $USER, which anyone can set).
std::string OperatingSystemUser() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return "uid " + std::to_string(::geteuid());
}

TAuditContext TAuditContext::ForThisProcess(std::string Desk) {
  TAuditContext who;
  who.Desk = Desk.empty() ? DefaultDeskName() : std::move(Desk);
  who.OsUser = OperatingSystemUser();
  return who;
}

std::vector<TAuditRow> AuditRowsForUpdate(std::string_view Table, int32_t Key, std::span<const TFieldChange> Changes) {
  const bool counts = Table == "COUNTS";
  if (!counts && Table != "USERS") return {};
  std::vector<TAuditRow> rows;
  for (const TFieldChange& change : Changes) {
    if (change.OldValue == change.NewValue) continue;
    TAuditRow row{counts ? CountEvent(change) : UserEvent(change), std::nullopt, std::nullopt, change.Field,
                  change.OldValue, change.NewValue};
    (counts ? row.CountID : row.UserID) = Key;
    // The status first: "approved" reads before the comment that came with it.
    if (change.Field == "STATUS")
      rows.insert(rows.begin(), std::move(row));
    else
      rows.push_back(std::move(row));
  }
  return rows;
}

// One index only, for a count's history: every index is one more page the engine writes with
// each audited commit (with forced writes, one more wait for the disk). ID is unique by its
// generator; listing all rows sorts them.
void CreateAuditTable(TDBTransaction& Transaction) {
  ExecuteSQL(Transaction, "CREATE GENERATOR AUDITIDS");
  ExecuteSQL(Transaction, CreateAudit);
  ExecuteSQL(Transaction, "CREATE INDEX AUDIT_COUNTID ON AUDIT (COUNTID)");
  ExecuteSQL(Transaction, "CREATE EXCEPTION AUDIT_APPEND_ONLY 'The audit trail only takes new rows.'");
  ExecuteSQL(Transaction,
             "CREATE TRIGGER AUDIT_APPEND_ONLY FOR AUDIT BEFORE UPDATE OR DELETE AS BEGIN EXCEPTION "
             "AUDIT_APPEND_ONLY; END");
}

void InsertAuditRows(TDBTransaction& Transaction, const TAuditContext& Who, std::span<const TAuditRow> Rows) {
  if (Rows.empty()) return;
  const std::time_t now = Who.Clock ? Who.Clock() : std::time(nullptr);
  TDBStatement insert(Transaction, InsertAudit);
  for (const TAuditRow& row : Rows) {
    insert.SetDateTime(0, UtcToDateTime(now));
    insert.SetText(1, FirstCharacters(Who.Desk, 80));
    insert.SetText(2, FirstCharacters(Who.OsUser, 80));
    insert.SetText(3, row.Event);
    SetOptionalInt(insert, 4, row.CountID);
    SetOptionalInt(insert, 5, row.UserID);
    SetOptionalText(insert, 6, row.Field.empty() ? std::nullopt : std::optional(row.Field), 31);
    SetOptionalText(insert, 7, row.OldValue, AuditValueLength);
    SetOptionalText(insert, 8, row.NewValue, AuditValueLength);
    insert.Execute();
  }
}

std::optional<std::string> RecordValueText(const TMemRecord& Rec, int Field) {
  if (Rec.GetNull(Field)) return std::nullopt;
  switch (Rec.DataSet()->GetFieldType(Field)) {
    case mftAnsiString: return std::string(Rec.ViewAnsiStringField(Field));
    case mftUnicodeString: return EncodeDatabaseText(Rec.ViewUnicodeStringField(Field));
    default: return Rec.GetUtf8FieldC(Field);
  }
}

std::optional<std::string> ColumnValueText(const TDBStatement& Statement, unsigned Column) {
  if (Statement.IsNull(Column)) return std::nullopt;
  switch (Statement.Column(Column).Type) {
    case TDBType::dbtSmallInt:
    case TDBType::dbtInteger:
    case TDBType::dbtBigInt: return std::to_string(Statement.AsInt64(Column));
    case TDBType::dbtChar:
    case TDBType::dbtVarChar:
    case TDBType::dbtBlob: return Statement.AsText(Column);
    default: return std::to_string(Statement.AsDouble(Column));
  }
}

IMemDataSet ReadAuditRows(TDBTransaction& Transaction, const TAuditFilter& Filter) {
  std::string sql =
      "select ID, MOMENT, DESK, OS_USER, EVENT, COUNTID, USERID, FIELD, OLD_VALUE, NEW_VALUE from AUDIT where 1=1";
  std::vector<TMemValue> params;
  if (Filter.CountID) {
    sql += " and COUNTID = ?";
    params.emplace_back(*Filter.CountID);
  }
  if (Filter.From) {
    sql += " and MOMENT >= ?";
    params.emplace_back(UtcToDateTime(LocalDateTimeToUtcUnix(*Filter.From)));
  }
  if (Filter.To) {
    sql += " and MOMENT <= ?";
    params.emplace_back(UtcToDateTime(LocalDateTimeToUtcUnix(*Filter.To)));
  }
  IMemDataSet rows = ExecuteSQL(Transaction, sql + " order by ID", params, esoAnsiStrings);
  const int moment = rows->GetFieldIndexRaise("MOMENT");
  for (TMemRecord* rec : rows->All())
    rec->SetDoubleField(moment, UtcUnixToLocalDateTime(DateTimeToUtc(rec->GetDoubleField(moment))));
  return rows;
}

}  // namespace kvt
