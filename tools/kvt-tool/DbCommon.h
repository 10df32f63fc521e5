// What the `kvt-tool db` subcommands share: the database options, the store they open, and
// database rows as JSON. Each group of subcommands lives in its own CommandDb*.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "DataSet/UnitDataSet.h"
#include "Store/UnitDI4720Database.h"

namespace kvt::tool {

struct TDbOptions {
  std::string Database;  // empty: the application's database
  bool Json = false;
};

// Where the application keeps its data: the per-user data location of organisation "Vardane",
// application "KVT" ($XDG_DATA_HOME, else ~/.local/share; a relative XDG_DATA_HOME counts as unset).
std::filesystem::path ApplicationDataDirectory();

// The database the options name: --database, else "KVT.fdb" in the application's data
// directory (made when MayCreate).
std::string DatabaseName(const TDbOptions& Options, bool MayCreate);

// The store for the chosen database. Commands that only read want an existing database;
// the others may create it (and the application's data directory with it).
std::unique_ptr<TMSDatabase4720> OpenStore(const TDbOptions& Options, bool MayCreate);

// In the order built (columns in table order, the dataset in the order of its JSON form).
void Print(const nlohmann::ordered_json& Value);

// A column's key: its name in lower case, except the denomination, which is `denom` in
// every JSON form of the tool (SERIALS.DENOMVALUE holds hundredths like the others).
std::string RowKey(const std::string& Column);

// A database row as a JSON object: the column names in lower case, WHEN (seconds of local
// time) and MOMENT (a local date-time) as ISO 8601 moments, amounts (TOTAL, BANK,
// DENOMVALUE) in integer hundredths as stored.
nlohmann::ordered_json RowJson(const TMemRecord& Rec, bool WithDetails = true);

extern const char* const DatabaseHelp;

// A db subcommand with --database and --json.
CLI::App* AddSubcommand(CLI::App* db, const char* name, const char* description,
                        const std::shared_ptr<TDbOptions>& options);

// The subcommands of their own files.
void RegisterDbBackupCommands(CLI::App* db, const std::shared_ptr<TDbOptions>& options);
void RegisterDbAuditCommand(CLI::App* db, const std::shared_ptr<TDbOptions>& options);
// add, rename and delete under `db users` (the list itself).
void RegisterDbUserCommands(CLI::App* users, const std::shared_ptr<TDbOptions>& options);

}  // namespace kvt::tool
