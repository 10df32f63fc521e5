/*
 * Implements the shared command-line options and the small text parsers the control interface
 * relies on: hex bytes in both directions, C-style escapes, splitting a line into a command word
 * and words, decimal or hex numbers, key=value lookup, and JSON given inline or by file name. The
 * helpers keep no state. A bad hex string, escape, number or unreadable JSON file throws
 * std::invalid_argument, and malformed JSON throws from the parser, so a caller can turn one bad
 * line into an error reply.
 */
#include "SimCommon.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <stdexcept>

namespace kvt::sim {

void AddCommonOptions(CLI::App& app, TCommonOptions& options) {
  app.add_flag("--fast", options.fast, "Write output at once instead of pacing it at 9600 baud (10 bits per byte)");
  app.add_option("--control", options.control, "Unix socket for the line-based control interface");
  app.add_option("--ports-dir", options.portsDir,
                 "Declared-ports directory (default: $KVT_PORTS_DIR, $XDG_RUNTIME_DIR/kvt/ports.d, /tmp/kvt-<uid>/ports.d)");
  app.add_flag("--no-declare", options.noDeclare, "Do not declare the pseudo-terminal as a port");
}

namespace {
// Returns 0 to 15 for a hex digit in either case and -1 for anything else, which callers treat as
// an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::vector<std::uint8_t> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    // A separator may only sit between whole bytes: one after a lone high nibble, as in "2 4",
    // throws instead of joining the digits.
    if (c == ' ' || c == ':' || c == ',' || c == '\t') {
      if (high >= 0) throw std::invalid_argument("odd number of hex digits");
      continue;
    }
    int digit = HexDigit(c);
    if (digit < 0) throw std::invalid_argument(std::string("not a hex digit: ") + c);
    if (high < 0) {
      high = digit;
    } else {
      // Example: "4d" gives high 4 and digit 13, so the byte is 0x4D (77).
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // Catches a trailing lone digit, as in "24 4".
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return bytes;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    // Example: {0x24, 0x0A} gives "24 0A", with no blank before the first byte or after the last.
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Moves past the backslash to the escape letter; a backslash that ends the text has no letter
    // and throws.
    if (++i >= text.size()) throw std::invalid_argument("escape at the end of the text");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'e': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Exactly two hex digits must follow \x, and each index is bounds-checked, so "\x4" at the
        // end of the text throws.
        int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) throw std::invalid_argument("bad \\x escape");
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's ++i this skips both digits; for example, "\x41B" gives 'A' and
        // then 'B'.
        i += 2;
        break;
      }
      default: throw std::invalid_argument(std::string("unknown escape \\") + text[i]);
    }
  }
  return out;
}

std::pair<std::string, std::string> SplitCommand(std::string_view line) {
  std::size_t start = line.find_first_not_of(" \t");
  // A blank or empty line gives two empty strings.
  if (start == std::string_view::npos) return {};
  std::size_t end = line.find_first_of(" \t", start);
  // Example: "  fault  rogue,count=3 " gives the word "fault" and the rest "rogue,count=3 ";
  // trailing blanks stay in the rest.
  std::string word(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  std::string rest;
  if (end != std::string_view::npos) {
    std::size_t restStart = line.find_first_not_of(" \t", end);
    if (restStart != std::string_view::npos) rest = std::string(line.substr(restStart));
  }
  return {word, rest};
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of blanks and tabs count as one separator, so no word is empty.
    std::size_t start = text.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

std::uint32_t ParseNumber(std::string_view text) {
  int base = 10;
  // The prefix only counts with at least one character after it; "0x" alone stays base 10, parses
  // just the "0" and throws on the leftover.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Rejects empty text, values beyond 32 bits (from_chars reports them as out of range), signs,
  // and trailing characters as in "12abc".
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("not a number: " + std::string(text));
  return value;
}

std::optional<std::string> WordValue(const std::vector<std::string>& words, std::string_view key) {
  for (const std::string& word : words) {
    // A bare "key" does not match, "key=" yields an empty string, and "keyx=1" is not taken for
    // "key"; the first matching word wins.
    if (word.size() > key.size() && word.compare(0, key.size(), key) == 0 && word[key.size()] == '=')
      return word.substr(key.size() + 1);
  }
  return std::nullopt;
}

nlohmann::json LoadJsonArgument(const std::string& fileOrJson) {
  std::size_t start = fileOrJson.find_first_not_of(" \t");
  // Only the first non-blank character decides, so an inline value that is not valid JSON throws
  // from the parser and is never tried as a file name.
  if (start != std::string::npos && (fileOrJson[start] == '{' || fileOrJson[start] == '['))
    return nlohmann::json::parse(fileOrJson);
  std::ifstream in(fileOrJson);
  if (!in) throw std::invalid_argument("cannot read " + fileOrJson);
  return nlohmann::json::parse(in);
}

}  // namespace kvt::sim
