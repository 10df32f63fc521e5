/*
 * Supplies the SQLite side of the store benchmarks: the schema that TSqlite's constructor
 * executes, a filler that writes the sample rows in one transaction, and a converter that steps a
 * prepared select into a dataset. SqliteToDataSet resets the statement before returning, so one
 * prepared statement can be rerun on every benchmark iteration.
 */
#include "store/BenchSqlite.h"

#include <string_view>
#include <vector>

#include "store/BenchStoreSupport.h"

namespace kvt::bench {

// NEWIDS holds a single row starting at 0, which the store benchmark's UPDATE ... RETURNING raises
// by one per count to hand out identifiers.
const char* const SqliteSchema =
    "CREATE TABLE NEWIDS (V INTEGER NOT NULL);"
    "INSERT INTO NEWIDS VALUES (0);"
    "CREATE TABLE COUNTS (ID INTEGER NOT NULL, STATUS INTEGER NOT NULL, \"WHEN\" INTEGER NOT NULL, "
    "TOTAL INTEGER NOT NULL, CURRENCY VARCHAR(10) NOT NULL, BANK INTEGER, REFERENCE VARCHAR(10), "
    "COMMENT VARCHAR(255), DRAWERID INTEGER, USERID INTEGER, DETAILS VARCHAR(4096) NOT NULL, SOURCE VARCHAR(20), "
    "CONSTRAINT PK_COUNTS PRIMARY KEY (ID));"
    "CREATE TABLE SERIALS (ID INTEGER NOT NULL, COUNTID INTEGER NOT NULL, CURRENCY VARCHAR(10) NOT NULL, "
    "DENOMVALUE INTEGER NOT NULL, SERIAL VARCHAR(255));";

IMemDataSet SqliteToDataSet(sqlite3_stmt* statement, TSqlite& db) {
  IMemDataSet ds = CreateMemDataSet();
  const int columns = sqlite3_column_count(statement);
  std::vector<TMemFieldType> types;
  for (int i = 0; i < columns; ++i) {
    const std::string name = sqlite3_column_name(statement, i);
    const char* declared = sqlite3_column_decltype(statement, i);
    // Only columns declared VARCHAR become text; INTEGER columns and columns with no declared type
    // become integers.
    const bool text = declared != nullptr && std::string_view(declared).starts_with("VARCHAR");
    // The serial search aliases COUNTID as ID, so its result is keyed and indexed too.
    const bool key = name == "ID";
    const int field = ds->AddField(text ? mftAnsiString : mftInteger, name,
                                   key ? mffPrimaryKey : (text ? mffNullable | mffCollateNatural : mffNullable));
    if (key) ds->AddIndex("OnID", field, mitUnorderedUnique);
    types.push_back(text ? mftAnsiString : mftInteger);
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    TMemRecord* rec = ds->AddRecord();
    for (int i = 0; i < columns; ++i) {
      // A NULL value leaves the field unset.
      if (sqlite3_column_type(statement, i) == SQLITE_NULL) continue;
      if (types[i] == mftInteger) {
        rec->SetIntField(i, sqlite3_column_int(statement, i));
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        rec->SetAnsiStringField(i, std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
      }
    }
  }
  // After the last row rc is SQLITE_DONE; any other non-row code throws here.
  db.Check(rc);
  sqlite3_reset(statement);
  return ds;
}


void FillSqlite(TSqlite& db, const std::string& details) {
  db.Exec("BEGIN");
  TStatement insert(db.Prepare(
      "insert into COUNTS (ID, STATUS, \"WHEN\", TOTAL, CURRENCY, BANK, REFERENCE, DETAILS, SOURCE) "
      "values (?, 1, ?, ?, 'EUR', 0, '4711', ?, '4720')"));
  for (int i = 1; i <= CountRows(); ++i) {
    sqlite3_bind_int(insert.get(), 1, i);
    // Row 3 gets WHEN 1700000003 and TOTAL 15.
    sqlite3_bind_int(insert.get(), 2, 1700000000 + i);
    sqlite3_bind_int(insert.get(), 3, i * 5);
    // SQLITE_STATIC needs details to outlive each step, which the caller's reference guarantees.
    sqlite3_bind_text(insert.get(), 4, details.data(), static_cast<int>(details.size()), SQLITE_STATIC);
    db.Check(sqlite3_step(insert.get()));
    sqlite3_reset(insert.get());
  }
  db.Exec("WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I + 1 < " +
          std::to_string(SerialRows()) +
          ") INSERT INTO SERIALS SELECT I, I / 10, 'EUR', 2000, printf('XK%08d', (I * 7919) % 100000000) FROM N");
  db.Exec("COMMIT");
}

}  // namespace kvt::bench
