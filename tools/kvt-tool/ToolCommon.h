// Shared conventions of the kvt-tool subcommands: exit codes, user errors, JSON output.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kvt::tool {

enum ExitCode : int {
  exitOk = 0,
  exitUserError = 1,   // bad input, nothing found, device did not answer
  exitUsage = 2,       // command line not understood
};

// Thrown by a subcommand for a failure the user can act on; main prints its
// text as one line on stderr and exits with exitUserError.
class TUserError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A command line that names something unknown or combines options wrongly, found after
// parsing; main prints its text as one line and exits with exitUsage.
class TUsageError : public TUserError {
public:
  using TUserError::TUserError;
};

// A number option that must be above 0 ("--timeout 0: must be greater than 0").
CLI::Validator GreaterThanZero();

// Refuses, before any work, a file that cannot be written: its directory is missing or
// not writable, or the path is a directory.
void CheckOutputPath(const std::string& Path);

// Prints JSON to stdout, indented for people, one line when `compact`.
void PrintJson(const nlohmann::json& value, bool compact = false);

// A subcommand registers itself on the application and sets the action that
// main runs after parsing. Each action returns an exit code.
using TAction = std::function<int()>;
void SetAction(CLI::App* command, TAction action);

// A library's exception text without its internal tags.
std::string UserText(std::string Text);

// --trace FILE on a command that talks to a device; WithTrace runs the command and then
// writes what the protocol trace holds to the file (also when the command failed).
void AddTraceOption(CLI::App* Command, std::string& File);
TAction WithTrace(const std::shared_ptr<std::string>& File, std::string What, TAction Action);

// One registration function per subject; each adds its subcommands.

}  // namespace kvt::tool
