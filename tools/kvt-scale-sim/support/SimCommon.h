// Pieces both simulators share: their common command-line options, the text helpers of
// the control interface, and the run-time frame (port, control socket, loop).
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::sim {

struct TCommonOptions {
  bool fast = false;          // write replies at once instead of at 9600 baud
  std::string control;        // path of the control socket; empty: none
  std::string portsDir;       // declared-ports directory; empty: the default
  bool noDeclare = false;     // do not declare the port (print the path only)
};

void AddCommonOptions(CLI::App& app, TCommonOptions& options);

// "24 4D 53 06", "244d5306" and "24:4d" all give the same bytes; throws on bad input.
std::vector<std::uint8_t> ParseHex(std::string_view text);
// Upper-case hex bytes separated by single spaces.
std::string ToHex(std::span<const std::uint8_t> bytes);

// C-style escapes (\r \n \t \e \\ \xNN) to bytes; throws on a bad escape.
std::string Unescape(std::string_view text);

// Splits a control line into the command word and the rest (leading blanks removed).
std::pair<std::string, std::string> SplitCommand(std::string_view line);
// Splits on blanks.
std::vector<std::string> SplitWords(std::string_view text);

// Parses an unsigned number in decimal or, with a 0x prefix, hex; throws when it is not one.
std::uint32_t ParseNumber(std::string_view text);

// "name=value" words into a value lookup: nullopt when the key is absent.
std::optional<std::string> WordValue(const std::vector<std::string>& words, std::string_view key);

// Text starting with "{" or "[" is JSON itself; anything else names a JSON file.
nlohmann::json LoadJsonArgument(const std::string& fileOrJson);

}  // namespace kvt::sim
