/*
 * Shared frame for the simulators: a main wrapper that maps parse errors and exceptions to exit
 * codes, the control commands common to every simulator, and a wrapper that turns a failing
 * command into an "ERR" reply.
 */
#include "SimRuntime.h"

#include "CliManual.h"

#include <iostream>
#include <stdexcept>

namespace kvt::sim {

int RunSimulatorMain(CLI::App& app, int argc, char** argv, std::string_view name, const std::function<int()>& body) {
  // A manual-generator request is answered before normal parsing, and its exit code is returned
  // directly.
  if (auto generated = kvt::manual::ServeGeneratorRequest(app, name, argc, argv)) return *generated;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help or the error; help gives 0, any other parse error becomes 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    return body();
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << '\n';
    return 1;
  }
}

std::optional<std::string> CommonControl(const std::string& command, const std::vector<std::string>& words,
                                         TSimulatedPort& port, TEventLoop& loop) {
  if (command == "path") return port.Plugged() ? "OK " + port.Path() : "ERR unplugged";
  if (command == "plug") {
    port.Plug();
    return "OK " + port.Path();
  }
  if (command == "fast") {
    // The invalid_argument text becomes the reply "ERR fast on|off" when run through GuardedReply.
    if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) throw std::invalid_argument("fast on|off");
    port.Writer().SetFast(words[0] == "on");
    return "OK";
  }
  if (command == "quit") {
    // Quit only asks the loop to stop, so the "OK" reply is still returned to the caller.
    loop.Quit(0);
    return "OK";
  }
  return std::nullopt;
}

std::string GuardedReply(const std::function<std::string()>& handler) {
  try {
    return handler();
  } catch (const std::exception& e) {
    return std::string("ERR ") + e.what();
  }
}

}  // namespace kvt::sim
