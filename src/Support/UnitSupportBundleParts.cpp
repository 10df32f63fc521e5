// The parts of a support bundle that kvt-tool's own commands print as well, and the masking
// of text.
#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unicode/uversion.h>
#include <zlib.h>

#include <cctype>

#include "Support/UnitSupportBundle.h"

namespace kvt {

namespace {

// True when two hex digits start at At; the bound check comes first, so At may point at or past
// the end.
bool IsHexPair(std::string_view Text, std::size_t At) {
  return At + 2 <= Text.size() && std::isxdigit(static_cast<unsigned char>(Text[At])) &&
         std::isxdigit(static_cast<unsigned char>(Text[At + 1]));
}

std::string Lower(std::string_view Text) {
  std::string lower(Text);
  // The cast to unsigned char keeps bytes above 127 out of tolower's undefined range.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// One line: the token after every "serial number " and the hex bytes after "RX: "/"TX: ".
std::string MaskLine(std::string Line) {
  // Searching a lowered copy finds "Serial Number " in any case. Lowering keeps the length, so
  // positions carry over to Line.
  const std::string lower = Lower(Line);
  for (std::size_t at = 0; (at = lower.find("serial number ", at)) != std::string::npos;) {
    // Skips the 14 characters of "serial number "; the run of non-space characters that follows is
    // starred, so "Serial Number AB12 ok" becomes "Serial Number **** ok".
    at += 14;
    std::size_t end = at;
    while (end < Line.size() && !std::isspace(static_cast<unsigned char>(Line[end]))) ++end;
    for (std::size_t i = at; i < end; ++i) Line[i] = '*';
  }
  // Only the first RX marker and the first TX marker in a line are masked. Pairs are masked while
  // each is followed by a space: "RX: 02 1F A0" becomes "RX: .. .. ..", and "RX: 02 1FZ" stops
  // after 1F.
  for (const char* marker : {"RX: ", "TX: "}) {
    std::size_t at = Line.find(marker);
    if (at == std::string::npos) continue;
    for (at += 4; IsHexPair(Line, at); at += 3) {
      Line[at] = Line[at + 1] = '.';
      if (at + 2 >= Line.size() || Line[at + 2] != ' ') break;
    }
  }
  return Line;
}

}  // namespace

// Masks line by line and puts each newline back, so "a\nb\n" comes out with both newlines and no
// extra empty line; a carriage return stays part of its line.
std::string MaskLogText(std::string_view Text) {
  std::string masked;
  masked.reserve(Text.size());
  while (!Text.empty()) {
    const std::size_t end = Text.find('\n');
    masked += MaskLine(std::string(Text.substr(0, end)));
    if (end == std::string_view::npos) break;
    masked += '\n';
    Text.remove_prefix(end + 1);
  }
  return masked;
}

std::string SettingsWithoutPasswords(std::string_view Text) {
  std::string kept;
  while (!Text.empty()) {
    const std::size_t end = Text.find('\n');
    const std::string_view line = Text.substr(0, end);
    const std::string key = Lower(line.substr(0, line.find('=')));
    // A line is dropped only when it has '=' and the text before it contains "password" in any
    // case. So "DbPassword=x" goes together with its newline, while "User=x" and any line without
    // '=' stay.
    if (line.find('=') == std::string_view::npos || key.find("password") == std::string::npos) {
      kept += line;
      if (end != std::string_view::npos) kept += '\n';
    }
    if (end == std::string_view::npos) break;
    Text.remove_prefix(end + 1);
  }
  return kept;
}

nlohmann::ordered_json StoreFactsJson(const TStoreFacts& Facts) {
  nlohmann::ordered_json tables = nlohmann::ordered_json::object();
  // at throws out_of_range when a listed table has no row count.
  for (const std::string& table : Facts.Tables) tables[table] = Facts.RowCounts.at(table);
  return {{"database", Facts.DatabaseName},
          {"created", Facts.Steps.DatabaseCreated},
          {"steps",
           {{"counts_created", Facts.Steps.CountsCreated},
            {"users_created", Facts.Steps.UsersCreated},
            {"serials_created", Facts.Steps.SerialsCreated},
            {"user_state_added", Facts.Steps.UserStateAdded},
            {"audit_created", Facts.Steps.AuditCreated}}},
          {"engine", Facts.Info.EngineVersion},
          {"ods", std::to_string(Facts.Info.OdsMajor) + "." + std::to_string(Facts.Info.OdsMinor)},
          {"page_size", Facts.Info.PageSize},
          {"dialect", Facts.Info.Dialect},
          {"forced_writes", Facts.Info.ForcedWrites},
          {"character_set", Facts.DefaultCharacterSet},
          {"last_id", Facts.GeneratorValue},
          {"tables", tables}};
}

nlohmann::ordered_json PortJson(const platform::TPortInfo& Port) {
  nlohmann::ordered_json line = {{"com", Port.number},
                                 {"path", Port.path},
                                 {"name", Port.name},
                                 {"manufacturer", Port.manufacturer},
                                 {"vid", Port.vid},
                                 {"pid", Port.pid},
                                 {"hardware_id", Port.hardwareId},
                                 {"stale", Port.stale}};
  // owner_pid appears only when the owner is positive.
  if (Port.ownerPid > 0) line["owner_pid"] = Port.ownerPid;
  return line;
}

std::vector<std::pair<std::string, std::string>> LibraryVersions() {
  std::vector<std::pair<std::string, std::string>> versions;
  utsname system{};
  // When uname fails the list has no "linux" entry; the other three are always added.
  if (uname(&system) == 0) versions.emplace_back("linux", std::string(system.release) + " " + system.machine);
  versions.emplace_back("glibc", gnu_get_libc_version());
  versions.emplace_back("zlib", zlibVersion());
  UVersionInfo icu;
  u_getVersion(icu);
  char icuText[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(icu, icuText);
  versions.emplace_back("icu", icuText);
  return versions;
}

}  // namespace kvt
