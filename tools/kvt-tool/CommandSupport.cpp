// kvt-tool support: the support bundle from what is on disk, and what a bundle holds.
//
//   kvt-tool support bundle OUT.zip [--include-counts] [--database NAME] [--settings FILE]
//   kvt-tool support show OUT.zip [--json]
//
// The bundle holds the last days of the log files (the application's and the tool's), the
// protocol trace files the application wrote, the settings file, the database facts, the
// ports and the versions; the trace ring lives in the running application, whose
// "Help > Support bundle" adds it. Without --include-counts the traces' data bytes and
// the serial numbers in the logs are masked.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "MessageSystem/UnitMessageLogging.h"
#include "Support/UnitSupportBundle.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

namespace fs = std::filesystem;

struct TBundleOptions {
  std::string Out;
  std::string Database;  // empty: the settings' database, else the application's default
  std::string Settings;  // empty: the application's settings file
  bool IncludeCounts = false;
  bool Json = false;
};

fs::path ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config";
}

fs::path DataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".local" / "share";
}

// The settings' "Database" value ([Strings] of the INI file), as the application reads it.
std::string ConfiguredDatabase(const std::string& SettingsFile) {
  std::ifstream in(SettingsFile);
  std::string line, group;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) group = line;
    else if (group == "[Strings]" && line.starts_with("Database=")) {
      std::string value = line.substr(9);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return {};
}

int Bundle(const TBundleOptions& Options) {
  CheckOutputPath(Options.Out);
  TSupportSources sources;
  sources.Program = std::string("kvt-tool ") + KVT_VERSION;
  const fs::path logs = fs::path(DefaultLogBaseName()).parent_path();
  sources.LogDirectories = {logs.string()};
  sources.TraceDirectory = TraceDirectoryBeside(DefaultLogBaseName());
  sources.SettingsFile = Options.Settings.empty() ? (ConfigHome() / "Vardane" / "KVT" / "4.ini").string() : Options.Settings;
  std::string database = Options.Database.empty() ? ConfiguredDatabase(sources.SettingsFile) : Options.Database;
  if (database.empty()) database = "KVT.fdb";
  if (!ParseDatabaseName(database).Remote && fs::path(database).is_relative())
    database = (DataHome() / "Vardane" / "KVT" / database).string();
  sources.Database = TMSDatabaseSettings{database, {}, {}};
  sources.IncludeCounts = Options.IncludeCounts;
  const std::vector<std::string> entries = WriteSupportBundle(Options.Out, sources);
  std::cerr << "kvt-tool: " << Options.Out << ": " << entries.size() << " entries"
            << (Options.IncludeCounts ? "" : "; data bytes and serial numbers masked") << '\n';
  return exitOk;
}

int Show(const std::string& File, bool Json) {
  nlohmann::ordered_json summary;
  try {
    summary = SupportBundleSummary(File);
  } catch (const std::exception& error) {
    throw TUserError(File + ": " + UserText(error.what()));
  }
  if (Json) {
    PrintJson(summary);
    return exitOk;
  }
  std::cout << "program          " << summary["program"].get<std::string>() << '\n'
            << "created          " << summary["created"].get<std::string>() << '\n'
            << "counts included  " << (summary["counts_included"].get<bool>() ? "yes" : "no (masked)") << '\n'
            << "log files        " << summary["log_files"] << '\n'
            << "trace files      " << summary["trace_files"] << '\n'
            << "database         " << summary["database"].get<std::string>();
  if (!summary["database_error"].get<std::string>().empty())
    std::cout << " (" << summary["database_error"].get<std::string>() << ")";
  std::cout << '\n' << "ports            " << summary["port_count"] << '\n';
  for (const auto& [name, version] : summary["versions"].items())
    std::cout << "version          " << name << " " << version.get<std::string>() << '\n';
  for (const auto& note : summary["notes"]) std::cout << "note             " << note.get<std::string>() << '\n';
  for (const auto& entry : summary["entries"])
    std::cout << "entry            " << entry["name"].get<std::string>() << " (" << entry["size"] << " bytes)\n";
  std::cout << std::flush;
  return exitOk;
}

}  // namespace

void RegisterSupportCommands(CLI::App& app) {
  CLI::App* support = app.add_subcommand("support", "The support bundle: logs, traces, settings, facts in one ZIP");
  support->require_subcommand(1);
  auto options = std::make_shared<TBundleOptions>();
  CLI::App* bundle = support->add_subcommand("bundle", "Write a support bundle from what is on disk");
  bundle->add_option("OUT", options->Out, "The ZIP file to write")->required();
  bundle->add_flag("--include-counts", options->IncludeCounts,
                   "Keep the counts' contents: the traces' data bytes and the serial numbers in the logs");
  bundle->add_option("--database", options->Database,
                     "Database file, or host:path on a server (default: the settings' database)");
  bundle->add_option("--settings", options->Settings, "Settings file (default: the application's)");
  SetAction(bundle, [options] { return Bundle(*options); });

  CLI::App* show = support->add_subcommand("show", "Summarise a support bundle");
  auto file = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  show->add_option("FILE", *file, "The support bundle")->required()->check(CLI::ExistingFile);
  show->add_flag("--json", *json, "Print JSON");
  SetAction(show, [file, json] { return Show(*file, *json); });
}

}  // namespace kvt::tool
