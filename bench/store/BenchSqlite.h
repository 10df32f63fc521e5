// The count store's benchmarks' peer: SQLite with the store's schema, the same rows, and
// rows read into a dataset of the shape the store gives.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "DataSet/UnitDataSet.h"

namespace kvt::bench {

// COUNTS and SERIALS as the store has them, and the NEWIDS generator.
extern const char* const SqliteSchema;

class TSqlite {
 public:
  // A new database (an older file is removed) with the schema.
  TSqlite(const std::string& file, const char* journal) {
    std::filesystem::remove(file);
    Check(sqlite3_open(file.c_str(), &FDb));
    Exec(std::string("PRAGMA journal_mode=") + journal + "; PRAGMA synchronous=FULL;");
    Exec(SqliteSchema);
  }
  ~TSqlite() { sqlite3_close(FDb); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("SQLite: " + text);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Check(sqlite3_prepare_v2(FDb, sql, -1, &statement, nullptr));
    return statement;
  }
  void Check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(FDb));
  }

 private:
  sqlite3* FDb = nullptr;
};

struct TStatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementCloser>;

// The rows of a select as a dataset of the shape the store gives: INTEGER columns as 32-bit
// integers, text as 8-bit text holding UTF-8, "ID" the primary key with its hash index.
IMemDataSet SqliteToDataSet(sqlite3_stmt* statement, TSqlite& db);

// CountRows() counts (with the given details) and SerialRows() serials, as FillFirebird
// stores them, in one transaction.
void FillSqlite(TSqlite& db, const std::string& details);

}  // namespace kvt::bench
