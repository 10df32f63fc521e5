#pragma once
// The support bundle: one ZIP a cash office sends its supplier when something went wrong,
// without a technician on site. It holds the last days of the log files (the exception
// reports are in them), the protocol trace files already written and, from the running
// application, the trace ring; the settings file; the database facts; the serial ports
// with their USB identities; the versions of the program and its libraries; and
// "manifest.json", which says what is inside.
//
//   TSupportSources sources;
//   sources.Program = "kvt 1.2.0";
//   sources.LogDirectories = {logDir};
//   sources.Ring = ProtocolTrace().Snapshot();
//   WriteSupportBundle("/home/k/kvt-support.zip", sources);   // a temporary file, then renamed
//
// Nothing with counts' contents goes in unless IncludeCounts is set (the user's tick):
// without it the traces' data bytes are masked (MaskTraceData: frame headers and lengths
// stay) and so are the serial numbers and the received bytes the log lines hold. Passwords
// never go in: the settings file holds none, and a line whose key names one is left out.
// See docs/SupportBundle.md.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Device/Serial/UnitProtocolTrace.h"
#include "Platform/UnitPortEnumeration.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

struct TSupportSources {
  std::string Program;                      // "kvt 1.2.0"
  std::vector<std::string> LogDirectories;  // the hourly log files written there in the last LogDays
  int LogDays = 3;
  std::string TraceDirectory;               // trace files already written
  std::optional<std::vector<TTraceChunk>> Ring;  // the running application's ring
  std::string SettingsFile;                 // empty or missing: none
  std::optional<TMSDatabaseSettings> Database;   // its facts are read (a missing local file is not created)
  std::vector<std::pair<std::string, std::string>> Versions;  // added to the libraries' own
  bool IncludeCounts = false;
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
  const std::atomic<bool>* Cancel = nullptr;  // set: stops before the archive is renamed into place
};

// Writes the bundle through a temporary file in Path's folder renamed over Path; returns
// the names of its entries. Raises what the files raise; a cancelled bundle leaves nothing.
std::vector<std::string> WriteSupportBundle(const std::string& Path, const TSupportSources& Sources);

// What a bundle holds, for `kvt-tool support show` (docs/ToolJson.md has the form).
// Raises when the file is no support bundle.
nlohmann::ordered_json SupportBundleSummary(const std::string& Path);

// ---- the parts, also used by kvt-tool's own commands

// Log text with the serial numbers ("serial number WA1837264509") and the bytes of "RX:"
// and "TX:" lines masked.
std::string MaskLogText(std::string_view Text);
// The settings file without a line whose key names a password.
std::string SettingsWithoutPasswords(std::string_view Text);
// The database facts as `kvt-tool db check --json` prints them.
nlohmann::ordered_json StoreFactsJson(const TStoreFacts& Facts);
// One port as `kvt-tool ports --json` prints it.
nlohmann::ordered_json PortJson(const platform::TPortInfo& Port);
// The operating system's and the libraries' versions ("linux", "glibc", "zlib", "icu").
std::vector<std::pair<std::string, std::string>> LibraryVersions();

}  // namespace kvt
