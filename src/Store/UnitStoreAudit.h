#pragma once

// The audit trail: an append-only table AUDIT with one row per event in a count's life (and
// a user's, and the database's: backups and restores). Every row says when (UTC), at which
// desk, by which operating-system user, what happened, to which count or user, and for a
// changed field its old and new value. The store inserts the rows inside the transaction
// of the change they describe, before its commit: there is no change without its row and no
// row without its change. The program never updates or deletes a row (triggers refuse it).
//
//   TAuditContext who = TAuditContext::ForThisProcess("Kasse 2");
//   InsertAuditRows(transaction, who, {{.Event = aeCountApproved, .CountID = 42,
//                                      .Field = "STATUS", .OldValue = "1", .NewValue = "2"}});
//   transaction.Commit();

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "Store/UnitDatabaseAccess.h"

namespace kvt {

// What happened: the EVENT column.
inline constexpr std::string_view aeCountStored = "count_stored";          // NEW_VALUE: the source
inline constexpr std::string_view aeCountDownloaded = "count_downloaded";  // stored from the scale's memory
inline constexpr std::string_view aeCountApproved = "count_approved";      // STATUS to 2
inline constexpr std::string_view aeCountDeleted = "count_deleted";        // STATUS to 3
inline constexpr std::string_view aeCountStatusChanged = "count_status_changed";  // STATUS to anything else
inline constexpr std::string_view aeCountCommentChanged = "count_comment_changed";
inline constexpr std::string_view aeCountUserChanged = "count_user_changed";
inline constexpr std::string_view aeCountChanged = "count_changed";        // any other column (FIELD names it)
inline constexpr std::string_view aeSerialStored = "serial_stored";        // NEW_VALUE: the serial number
inline constexpr std::string_view aeUserAdded = "user_added";              // NEW_VALUE: the name
inline constexpr std::string_view aeUserRenamed = "user_renamed";          // FIRSTNAME, LASTNAME or EMPLOYEEID
inline constexpr std::string_view aeUserRetired = "user_retired";          // STATE to 1
inline constexpr std::string_view aeUserChanged = "user_changed";          // any other column
inline constexpr std::string_view aeBackupMade = "backup_made";            // NEW_VALUE: the backup file
inline constexpr std::string_view aeRestoreDone = "restore_done";          // OLD_VALUE: the backup file

// The longest text OLD_VALUE and NEW_VALUE hold, in characters; longer values are cut.
inline constexpr std::size_t AuditValueLength = 255;

// Who writes the rows.
struct TAuditContext {
  std::string Desk = {};    // the cash desk: the "Desk" setting, by default the machine's host name
  std::string OsUser = {};  // the operating-system user running the program
  std::function<std::time_t()> Clock = {};  // UTC seconds; empty: the system clock

  // The current process's user and the given desk (empty: the host name).
  static TAuditContext ForThisProcess(std::string Desk = {});
};

// The machine's host name: the desk's name when the settings give none.
std::string DefaultDeskName();
// The account the process runs as.
std::string OperatingSystemUser();

struct TAuditRow {
  std::string_view Event = {};
  std::optional<int32_t> CountID = {};
  std::optional<int32_t> UserID = {};  // the USERS row an event of a user is about
  std::string Field = {};              // the changed column; empty: none
  std::optional<std::string> OldValue = {};
  std::optional<std::string> NewValue = {};
};

// One column of a written record: its value before and after the write, as text (numbers in
// decimal, texts in UTF-8, null as none).
struct TFieldChange {
  std::string Field;
  std::optional<std::string> OldValue;
  std::optional<std::string> NewValue;
};

// The rows an update of a COUNTS or USERS row makes: one per column whose value changed,
// a change of STATUS first. Other tables make none.
std::vector<TAuditRow> AuditRowsForUpdate(std::string_view Table, int32_t Key, std::span<const TFieldChange> Changes);

// The upgrade step: generator AUDITIDS, table AUDIT with its index on COUNTID, and the
// triggers that refuse updates and deletes. Not committed.
void CreateAuditTable(TDBTransaction& Transaction);

// Inserts the rows inside the caller's transaction, without committing it.
void InsertAuditRows(TDBTransaction& Transaction, const TAuditContext& Who, std::span<const TAuditRow> Rows);

// A value of a record field or of a result column as the audit keeps it.
std::optional<std::string> RecordValueText(const TMemRecord& Rec, int Field);
std::optional<std::string> ColumnValueText(const TDBStatement& Statement, unsigned Column);

// Audit rows wanted by a query; moments are local time, both ends included.
struct TAuditFilter {
  std::optional<int32_t> CountID = {};
  std::optional<TDateTime> From = {};
  std::optional<TDateTime> To = {};
};

// The rows in the order they were written: fields ID, MOMENT (local time), DESK, OS_USER,
// EVENT, COUNTID, USERID, FIELD, OLD_VALUE, NEW_VALUE; texts as 8-bit fields holding UTF-8.
// Commits after reading.
IMemDataSet ReadAuditRows(TDBTransaction& Transaction, const TAuditFilter& Filter);

}  // namespace kvt
