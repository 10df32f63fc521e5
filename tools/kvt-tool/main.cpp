// kvt-tool: the command-line face of KVT's core libraries. Each subject
// (datasets, ports, scale, database, money counters) registers its subcommands.
#include "ToolCommon.h"
#include "ToolCommands.h"

#include "MessageSystem/UnitFramework.h"
#include "Store/UnitSanitizerDefaults.h"

#include <cstdio>
#include <iostream>
#include <map>

namespace kvt::tool {

namespace {
std::map<const CLI::App*, TAction>& Actions() {
  static std::map<const CLI::App*, TAction> actions;
  return actions;
}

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

void SetAction(CLI::App* command, TAction action) { Actions()[command] = std::move(action); }

}  // namespace kvt::tool

int main(int argc, char** argv) {
  using namespace kvt::tool;
  CLI::App app{"KVT command-line tool: datasets, ports, scale, count database, money counters"};
  app.set_version_flag("--version", std::string("kvt-tool ") + KVT_VERSION);
  app.require_subcommand(0, 1);
  bool verbose = false;
  app.add_flag("--verbose", verbose, "Copy every log line to stderr (the log goes to $XDG_STATE_HOME/kvt/log)");
  RegisterAllCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? exitOk : exitUsage;
  }
  try {
    // Every subcommand runs with the message system, the timer service and the file logger.
    kvt::TFrameworkOptions options = kvt::TFrameworkOptions::FromCommandLine(argc, argv);
    options.MirrorLogToStderr = verbose;
    kvt::TFramework framework(options);
    return RunSelected(app);
  } catch (const TUserError& e) {
    std::cerr << "kvt-tool: " << e.what() << '\n';
    return exitUserError;
  } catch (const std::exception& e) {
    std::cerr << "kvt-tool: " << e.what() << '\n';
    return exitUserError;
  }
}
