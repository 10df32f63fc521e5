// kvt-tool: the command-line face of KVT's core libraries. Each subject
// (datasets, ports, scale, database, money counters) registers its subcommands.
#include "ToolCommon.h"
#include "ToolCommands.h"

#include "CliManual.h"

#include "MessageSystem/UnitFramework.h"
#include "Store/UnitSanitizerDefaults.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

namespace kvt::tool {

namespace {
// Maps each command to its action; being a function-local static, it is constructed on first use
// by any registration.
std::map<const CLI::App*, TAction>& Actions() {
  static std::map<const CLI::App*, TAction> actions;
  return actions;
}

// Follows the first parsed subcommand down the tree and runs the first action it finds on a
// command with no parsed subcommand of its own. At the bottom it runs that command's action if one
// exists. Otherwise it prints that command's help to stderr and returns exitUsage, so `kvt-tool
// db` alone prints the db help.
int RunSelected(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    auto it = Actions().find(sub);
    if (it != Actions().end() && sub->get_subcommands().empty()) return it->second();
    return RunSelected(*sub);
  }
  auto it = Actions().find(&app);
  if (it != Actions().end()) return it->second();
  std::cerr << app.help();
  return exitUsage;
}
}  // namespace

void PrintJson(const nlohmann::json& value, bool compact) {
  std::cout << (compact ? value.dump() : value.dump(2)) << '\n' << std::flush;
}

// A later call for the same command replaces its action.
void SetAction(CLI::App* command, TAction action) { Actions()[command] = std::move(action); }

// Without the JSON library's internal tag ("[json.exception.parse_error.101] ").
std::string UserText(std::string Text) {
  // Removes each tag up to and including its "] ". For example, "[json.exception.type_error.302]
  // type must be number" becomes "type must be number". A tag with no "] " after it is kept and
  // ends the loop.
  for (std::size_t at; (at = Text.find("[json.exception.")) != std::string::npos;) {
    const std::size_t end = Text.find("] ", at);
    if (end == std::string::npos) break;
    Text.erase(at, end + 2 - at);
  }
  return Text;
}

CLI::Validator GreaterThanZero() {
  return CLI::Validator(
      [](std::string& Text) -> std::string {
        double value = 0;
        // CLI11 treats an empty returned string as valid, so every positive number passes and any
        // text that does not parse is reported with that text.
        if (!CLI::detail::lexical_cast(Text, value)) return "not a number: " + Text;
        return value > 0 ? std::string() : "must be greater than 0";
      },
      "> 0", "GREATER_THAN_ZERO");
}

void CheckOutputPath(const std::string& Path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Errors from these filesystem queries are kept in error and read as false.
  if (fs::is_directory(Path, error)) throw TUserError(Path + ": is a directory");
  fs::path directory = fs::path(Path).parent_path();
  // A bare file name is checked against the current directory.
  if (directory.empty()) directory = ".";
  if (!fs::is_directory(directory, error)) throw TUserError(Path + ": the directory " + directory.string() + " does not exist");
  // An unwritable directory is still accepted when the file already exists and is writable.
  if (::access(directory.c_str(), W_OK) != 0 && !(fs::exists(Path, error) && ::access(Path.c_str(), W_OK) == 0))
    throw TUserError(Path + ": the directory " + directory.string() + " is not writable");
  if (fs::exists(Path, error) && ::access(Path.c_str(), W_OK) != 0) throw TUserError(Path + ": not writable");
}

}  // namespace kvt::tool

int main(int argc, char** argv) {
  using namespace kvt::tool;
  CLI::App app{"KVT command-line tool: datasets, ports, scale, count database, money counters"};
  app.set_version_flag("--version", std::string("kvt-tool ") + KVT_VERSION);
  // At most one subject may be given at the top level; with none, RunSelected prints the help.
  app.require_subcommand(0, 1);
  int verbose = 0;
  app.add_flag("--verbose,-v", verbose,
               "Copy the log to stderr, with details (the log goes to $XDG_STATE_HOME/kvt/log); twice: also every "
               "byte on the serial lines");
  RegisterAllCommands(app);
  // Runs before parse, so the generator requests are answered instead of being rejected as unknown
  // options.
  if (auto generated = kvt::manual::ServeGeneratorRequest(app, "kvt-tool", argc, argv)) return *generated;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error. A zero result, as for help or version, stays
    // exitOk, and any other becomes exitUsage.
    int rc = app.exit(e);
    return rc == 0 ? exitOk : exitUsage;
  }
  try {
    // Every subcommand runs with the message system, the timer service and the file logger.
    kvt::TFrameworkOptions options = kvt::TFrameworkOptions::FromCommandLine(argc, argv);
    // Without --verbose the log keeps what a run needs to be understood afterwards; the
    // bytes of a download (thousands of lines) only when asked for.
    options.MirrorLogToStderr = verbose > 0;
    // No -v gives llNormal, one gives llDetails, and two or more give llVerbose.
    options.LogLevel = verbose == 0 ? kvt::llNormal : verbose == 1 ? kvt::llDetails : kvt::llVerbose;
    // The framework is built only after a successful parse and lives only while the selected
    // action runs.
    kvt::TFramework framework(options);
    return RunSelected(app);
  } catch (const TUsageError& e) {
    std::cerr << "kvt-tool: " << e.what() << '\n';
    return exitUsage;
  } catch (const std::exception& e) {
    // Every other exception, TUserError included, becomes one stderr line without the JSON
    // library's tags, with exitUserError.
    std::cerr << "kvt-tool: " << UserText(e.what()) << '\n';
    return exitUserError;
  }
}
