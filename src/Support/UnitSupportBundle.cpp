// Writing a support bundle and reading one back.
#include "Support/UnitSupportBundle.h"

#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DataSet/Archive/UnitZip.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Written into every manifest and compared by SupportBundleSummary, which rejects an archive whose
// manifest carries another value.
constexpr std::string_view BundleFormat = "kvt-support-bundle 1";
// 64 << 20 is 64 MiB, which is ReadText's default limit.
constexpr std::size_t MaxLogFileBytes = 64u << 20;  // a runaway log is cut to its newest part

// Reads at most Limit bytes from the end of the file. For a 100 MiB log and the 64 MiB default,
// skip is 36 MiB and the newest 64 MiB come back. It throws runtime_error when the file cannot be
// opened, and WriteSupportBundle turns that into a manifest note for log files.
std::string ReadText(const fs::path& Path, std::size_t Limit = MaxLogFileBytes) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + Path.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  const std::size_t skip = size > Limit ? size - Limit : 0;
  in.seekg(static_cast<std::streamoff>(skip));
  std::string text(size - skip, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// Formats the moment as local ISO 8601 with a colon in the offset. Here strftime's %z gives
// "+0130", which is five characters long and becomes "+01:30"; an offset of any other length is
// appended as it is.
std::string LocalMoment(std::chrono::system_clock::time_point Moment) {
  const time_t seconds = std::chrono::system_clock::to_time_t(Moment);
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[40], zone[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  const std::string offset = zone;
  return std::string(stamp) + (offset.size() == 5 ? offset.substr(0, 3) + ":" + offset.substr(3) : offset);
}

// The hourly log files of the folders written within the last Days, oldest first.
std::vector<fs::path> RecentLogFiles(const TSupportSources& Sources) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  // Files written at or after this point are kept; with LogDays 3 that covers the last 72 hours
  // before now.
  const auto limit = fs::file_time_type::clock::now() - std::chrono::hours(24) * Sources.LogDays;
  for (const std::string& directory : Sources.LogDirectories) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder yield no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      if (!entry.is_regular_file(error) || entry.path().extension() != ".log") continue;
      const auto written = entry.last_write_time(error);
      if (!error && written >= limit) files.emplace_back(written, entry.path());
    }
  }
  // Sorting the pairs orders them by write time first, so the list runs oldest first; equal times
  // fall back to the path.
  std::sort(files.begin(), files.end());
  std::vector<fs::path> paths;
  for (auto& [written, path] : files) paths.push_back(std::move(path));
  return paths;
}

// A trace as the bundle holds it: masked unless the counts may go in.
std::string TraceText(std::vector<TTraceChunk> Chunks, const TSupportSources& Sources, const std::string& Reason) {
  // Chunks is the caller's copy, taken by value, so masking it here leaves the caller's ring or
  // trace untouched.
  if (!Sources.IncludeCounts) MaskTraceData(Chunks);
  TTraceTextOptions text;
  text.Program = Sources.Program;
  text.Reason = Reason;
  text.Masked = !Sources.IncludeCounts;
  return FormatTrace(Chunks, text);
}

json DatabaseFacts(const TMSDatabaseSettings& Settings) {
  const TDBName name = ParseDatabaseName(Settings.DatabaseName);
  // A local database is checked first so that the store is never opened on a missing file; remote
  // names skip the check.
  if (!name.Remote && !fs::exists(Settings.DatabaseName))
    return {{"database", Settings.DatabaseName}, {"error", "the database file does not exist"}};
  try {
    TMSDatabase4720 store(Settings);
    return StoreFactsJson(store.Facts());
  } catch (const EStoreOpenError& error) {
    return {{"database", Settings.DatabaseName}, {"error", std::string(error.what())}, {"engine_text", error.EngineText()}};
  } catch (const std::exception& error) {
    return {{"database", Settings.DatabaseName}, {"error", std::string(error.what())}};
  }
}

// Collects the ZIP entries and the manifest's entry list together. It holds Sources by reference,
// so the sources must outlive it.
class TBundle {
public:
  // FOut is declared before FZip, so it is built first and the ZIP writer gets a live stream.
  TBundle(const std::string& Path, const TSupportSources& Sources) : FSources(Sources), FOut(Path), FZip(FOut) {}

  void Add(const std::string& Name, std::string_view Kind, std::string_view Content) {
    // Checked before each entry, so a cancel stops the bundle at the next Add with a
    // runtime_error.
    if (FSources.Cancel && FSources.Cancel->load()) throw std::runtime_error("the support bundle was cancelled");
    FZip.AddFromBuffer(Content.data(), Content.size(), Name);
    FEntries.push_back({{"name", Name}, {"kind", Kind}, {"size", Content.size()}});
  }
  void Note(std::string Text) { FNotes.push_back(std::move(Text)); }

  std::vector<std::string> Finish() {
    json manifest = {{"format", BundleFormat},
                     {"program", FSources.Program},
                     {"created", LocalMoment(FSources.Now)},
                     {"counts_included", FSources.IncludeCounts},
                     {"entries", FEntries},
                     {"notes", FNotes}};
    const std::string text = manifest.dump(2) + "\n";
    // The manifest is added last because it lists every entry added before it.
    FZip.AddFromBuffer(text.data(), text.size(), "manifest.json");
    FZip.Finish();
    // Checked again after the archive is complete, so a cancel that arrives during the last
    // entries still keeps Commit from running.
    if (FSources.Cancel && FSources.Cancel->load()) throw std::runtime_error("the support bundle was cancelled");
    // Only here does the archive take its place at Path; any throw before this line leaves no
    // bundle there.
    FOut.Commit();
    std::vector<std::string> names;
    for (const json& entry : FEntries) names.push_back(entry["name"]);
    names.push_back("manifest.json");
    return names;
  }

private:
  const TSupportSources& FSources;
  TAtomicFileStream FOut;
  TZipFileWriter FZip;
  json FEntries = json::array();
  std::vector<std::string> FNotes;
};

}  // namespace

// Entries go in a fixed order: logs, the ring, trace files, settings, database facts, ports,
// versions, and then the manifest from Finish. A log or trace file that fails is left out and
// named in the manifest's notes, while failures elsewhere propagate to the caller.
std::vector<std::string> WriteSupportBundle(const std::string& Path, const TSupportSources& Sources) {
  TBundle bundle(Path, Sources);
  for (const fs::path& file : RecentLogFiles(Sources)) {
    try {
      const std::string text = ReadText(file);
      // With counts excluded, each log's serial numbers and RX/TX bytes are masked before the log
      // is stored.
      bundle.Add("logs/" + file.filename().string(), "log", Sources.IncludeCounts ? text : MaskLogText(text));
    } catch (const std::runtime_error& error) {
      bundle.Note(error.what());
    }
  }
  if (Sources.Ring)
    bundle.Add("traces/ring.txt", "trace", TraceText(*Sources.Ring, Sources, "the running program's ring"));
  if (!Sources.TraceDirectory.empty()) {
    for (const std::string& file : TTraceArchive::Files(Sources.TraceDirectory)) {
      try {
        const TTraceFile trace = ParseTrace(ReadText(file));
        const auto reason = trace.Header.find("reason");
        bundle.Add("traces/" + fs::path(file).filename().string(), "trace",
                   TraceText(trace.Chunks, Sources, reason == trace.Header.end() ? "" : reason->second));
      } catch (const std::exception& error) {
        bundle.Note(fs::path(file).filename().string() + " left out: " + error.what());
      }
    }
  }
  if (!Sources.SettingsFile.empty() && fs::exists(Sources.SettingsFile))
    bundle.Add("settings/" + fs::path(Sources.SettingsFile).filename().string(), "settings",
               SettingsWithoutPasswords(ReadText(Sources.SettingsFile)));
  if (Sources.Database) bundle.Add("database.json", "database", DatabaseFacts(*Sources.Database).dump(2) + "\n");

  platform::TEnumerationOptions enumeration;
  // Stale ports are listed as well.
  enumeration.includeStale = true;
  json ports = json::array();
  for (const platform::TPortInfo& port : platform::EnumeratePorts(enumeration)) ports.push_back(PortJson(port));
  bundle.Add("ports.json", "ports", ports.dump(2) + "\n");

  json versions = json::object();
  versions["program"] = Sources.Program;
  // Sources.Versions are written after the library versions, so an equal name replaces the
  // library's value; "program" itself can be overwritten this way too.
  for (const auto& [name, version] : LibraryVersions()) versions[name] = version;
  for (const auto& [name, version] : Sources.Versions) versions[name] = version;
  bundle.Add("versions.json", "versions", versions.dump(2) + "\n");
  return bundle.Finish();
}

// Reads the manifest, counts the log and trace entries by kind, and takes the database name and
// error, the port count and the versions from their own entries. Each of these defaults to empty
// when its entry is absent, and json::parse throws on an entry that is not valid JSON.
nlohmann::ordered_json SupportBundleSummary(const std::string& Path) {
  const TZipFileReader zip(Path);
  auto entry = [&](std::string_view Name) -> std::optional<json> {
    if (!zip.FileInfo(Name)) return std::nullopt;
    const std::vector<uint8_t> bytes = zip.GetFile(Name);
    return json::parse(bytes.begin(), bytes.end());
  };
  const std::optional<json> manifest = entry("manifest.json");
  if (!manifest || manifest->value("format", "") != BundleFormat)
    throw std::runtime_error(Path + " is no support bundle of this program (it has no manifest.json)");
  int logs = 0, traces = 0;
  json entries = json::array();
  for (const json& e : (*manifest)["entries"]) {
    // The bool result of each comparison adds 1 or 0 to its counter.
    logs += e["kind"] == "log";
    traces += e["kind"] == "trace";
    entries.push_back({{"name", e["name"]}, {"kind", e["kind"]}, {"size", e["size"]}});
  }
  const json database = entry("database.json").value_or(json::object());
  return {{"file", Path},
          {"format", (*manifest)["format"]},
          {"program", (*manifest)["program"]},
          {"created", (*manifest)["created"]},
          {"counts_included", (*manifest)["counts_included"]},
          {"log_files", logs},
          {"trace_files", traces},
          {"database", database.value("database", "")},
          {"database_error", database.value("error", "")},
          {"port_count", entry("ports.json").value_or(json::array()).size()},
          {"versions", entry("versions.json").value_or(json::object())},
          {"notes", (*manifest)["notes"]},
          {"entries", entries}};
}

}  // namespace kvt
