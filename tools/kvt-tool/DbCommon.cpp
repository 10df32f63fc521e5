// The shared part of the db subcommands: options, the store, rows as JSON.
#include "DbCommon.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <iostream>

#include "CountText.h"
#include "DatasetJson.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "Store/UnitCountStorage.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// The store logs to the application's log; here its errors reach the user as exceptions.
class TQuietLog : public ILogSink {
 public:
  // Discards every entry, so nothing the store logs reaches the terminal; OpenStore installs it.
  void Write(TLogCategory, TLogLevel, std::string_view, std::string_view, std::string_view) override {}
};

// Tries $HOME when it is set and non-empty, then the password-database home of the real user id,
// then the root directory.
std::filesystem::path HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

}  // namespace

const char* const DatabaseHelp =
    "Database file, or host:path on a server (default: KVT.fdb in the application's data directory)";

std::filesystem::path ApplicationDataDirectory() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only when it starts with '/'. For example, with it unset and
  // HOME=/home/u, the base is /home/u/.local/share, followed by the two fixed directory names.
  const std::filesystem::path base = xdg != nullptr && *xdg == '/' ? std::filesystem::path(xdg)
                                                                   : HomeDirectory() / ".local" / "share";
  return base / "Vardane" / "KVT";
}

// An explicit --database is returned as given, with no existence check. Only the default location
// creates the data directory, and only when MayCreate.
std::string DatabaseName(const TDbOptions& Options, bool MayCreate) {
  if (!Options.Database.empty()) return Options.Database;
  const std::filesystem::path directory = ApplicationDataDirectory();
  if (MayCreate) std::filesystem::create_directories(directory);
  return (directory / "KVT.fdb").string();
}

std::unique_ptr<TMSDatabase4720> OpenStore(const TDbOptions& Options, bool MayCreate) {
  // Static, so the sink handed to SetLogSink outlives this call; each call installs the same sink
  // again.
  static TQuietLog quiet;
  SetLogSink(&quiet);
  const std::string name = DatabaseName(Options, MayCreate);
  // When the database may not be created, a missing local file fails early with a hint. Remote
  // host:path names skip this check and are left to the open.
  if (!MayCreate && !ParseDatabaseName(name).Remote && !std::filesystem::exists(name))
    throw TUserError("the count database \"" + name + "\" does not exist (kvt-tool db check creates it)");
  auto store = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{name, {}, {}});
  try {
    store->OpenDB();
  } catch (const EStoreOpenError& error) {
    throw TUserError(error.what());
  }
  return store;
}

void Print(const nlohmann::ordered_json& Value) { std::cout << Value.dump(2) << '\n' << std::flush; }

// For example, TOTAL gives total and DENOMVALUE gives denom. The cast through unsigned char keeps
// std::tolower defined for bytes above 127.
std::string RowKey(const std::string& Column) {
  if (Column == "DENOMVALUE") return "denom";
  std::string key = Column;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Builds the object in field order. A null field becomes JSON null before any special case. WHEN
// goes through DecodeWhen and then IsoMoment, MOMENT is formatted from its double, and every other
// field goes through FieldToJson.
nlohmann::ordered_json RowJson(const TMemRecord& Rec, bool WithDetails) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  const TMemDataSet& ds = *Rec.DataSet();
  for (int f = 0; f < ds.GetFieldCount(); ++f) {
    const std::string name = ds.GetFieldName(f);
    // Without WithDetails the DETAILS column is left out entirely rather than set to null.
    if (!WithDetails && name == "DETAILS") continue;
    const std::string key = RowKey(name);
    if (Rec.GetNull(f))
      row[key] = nullptr;
    else if (name == "WHEN")
      row[key] = IsoMoment(DecodeWhen(Rec.GetIntField(f)));
    else if (name == "MOMENT")
      row[key] = IsoMoment(Rec.GetDoubleField(f));
    else
      row[key] = FieldToJson(Rec, f);
  }
  return row;
}

// Every subcommand added with the same options object binds --database and --json to that object,
// so the action reads whatever the parsed subcommand set.
CLI::App* AddSubcommand(CLI::App* db, const char* name, const char* description,
                        const std::shared_ptr<TDbOptions>& options) {
  CLI::App* sub = db->add_subcommand(name, description);
  sub->add_option("--database", options->Database, DatabaseHelp);
  sub->add_flag("--json", options->Json, "Print JSON");
  return sub;
}

}  // namespace kvt::tool
