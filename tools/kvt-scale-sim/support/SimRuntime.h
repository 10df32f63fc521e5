// The frame around both simulators: their main function and the control commands they
// share.
#pragma once

#include "SimEventLoop.h"
#include "SimPort.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::sim {

// Parses the command line and runs `body`. Exit codes: what `body` returns (0 after a
// clean stop), 1 when it throws, 2 for a command line that was not understood.
int RunSimulatorMain(CLI::App& app, int argc, char** argv, std::string_view name, const std::function<int()>& body);

// The commands every simulator knows: path, plug, fast on|off, quit. nullopt when
// `command` is none of them.
std::optional<std::string> CommonControl(const std::string& command, const std::vector<std::string>& words,
                                         TSimulatedPort& port, TEventLoop& loop);

// Runs one control command; an exception becomes the reply "ERR <text>".
std::string GuardedReply(const std::function<std::string()>& handler);

}  // namespace kvt::sim
