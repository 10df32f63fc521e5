// The support bundle: its entries, the masking of what was counted (traces' data bytes,
// serial numbers and received bytes in the logs) unless the user ticked it, no password,
// the database facts of a real database, and an archive unzip -t accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DataSet/Archive/UnitZip.h"
#include "Store/FirebirdTestSupport.h"
#include "Support/UnitSupportBundle.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so nested paths such as log/ can be written. Binary mode
// writes "\n" unchanged.
void WriteText(const fs::path& Path, std::string_view Text) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Text;
}

// Reads one archive entry's bytes into a string, so tests can search it as text.
std::string Entry(const TZipFileReader& Zip, std::string_view Name) {
  const std::vector<uint8_t> bytes = Zip.GetFile(Name);
  return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> Bytes(std::string_view Text) { return {Text.begin(), Text.end()}; }

// Each test gets one log file, one trace archive file, a settings file with a password line, and a
// two-chunk ring in memory. Each test then sets the database and the counts tick itself.
class SupportBundle : public test::TEmbeddedDatabaseTest {
protected:
  void SetUp() override {
    test::TEmbeddedDatabaseTest::SetUp();
    const fs::path root = FDirectory->Path();
    // One log line names a serial number and one holds received bytes. Both are masked unless
    // counts are included.
    WriteText(root / "log" / "kvt 2026-03-14T09.log",
              "2026-03-14\t09:41:00.000\tMAIN\t=WARNING=\tPrinter link: serial number WA1837264509 without a count is "
              "dropped\n2026-03-14\t09:41:01.000\tSERIAL\t(LOGIC)\tRX: 4F 4B 0D 0A\n");
    // The archive gets a single device-to-host chunk whose payload holds the same serial number,
    // plus a reason text.
    TTraceArchive archive({.Directory = (root / "trace").string()});
    archive.Write({{0, TTraceChannel::Counter, TTraceDirection::DeviceToHost, Bytes("EUR 200 WA1837264509\r\n"), {}}},
                  {.Program = {}, .Reason = "the report of the 3680 (2 lines) was cut short; not stored"},
                  std::chrono::steady_clock::now());
    WriteText(root / "4.ini", "[Strings]\nDatabase=KVT.fdb\nDatabaseUser=kasse\nDatabasePassword=hunter2\n"
                              "[Integers]\nRegion=1\n");
    FSources.Program = "kvt 9.9.9";
    FSources.LogDirectories = {(root / "log").string()};
    FSources.TraceDirectory = (root / "trace").string();
    // The ring holds one host-to-device request, which stays readable, and one device-to-host
    // reply, whose middle bytes are masked.
    FSources.Ring = std::vector<TTraceChunk>{
        {0, TTraceChannel::Scale, TTraceDirection::HostToDevice, {0x24, 0x4D, 0x53, 0x06}, {}},
        {1000, TTraceChannel::Scale, TTraceDirection::DeviceToHost, {0x00, 0xCA, 0x12, 0x34, 0x4F, 0x4B, 0x0D, 0x0A}, {}}};
    FSources.SettingsFile = (root / "4.ini").string();
    FSources.Versions = {{"qt", "6.4.2"}};
    FBundle = (root / "support.zip").string();
  }
  TSupportSources FSources;
  std::string FBundle;
};

TEST_F(SupportBundle, HoldsEverythingButWhatWasCountedAndNoPassword) {
  // A database path that does not exist: the bundle records the error instead of failing.
  FSources.Database = TMSDatabaseSettings{(FDirectory->Path() / "missing.fdb").string(), {}, {}};
  const std::vector<std::string> entries = WriteSupportBundle(FBundle, FSources);
  const std::vector<std::string> traces = TTraceArchive::Files((FDirectory->Path() / "trace").string());
  ASSERT_EQ(traces.size(), 1u);
  // The entries come in a fixed order, from logs first to the manifest last.
  EXPECT_EQ(entries, (std::vector<std::string>{"logs/kvt 2026-03-14T09.log", "traces/ring.txt",
                                               "traces/" + fs::path(traces[0]).filename().string(), "settings/4.ini",
                                               "database.json", "ports.json", "versions.json", "manifest.json"}));
  // unzip -t must accept the archive as sound.
  EXPECT_EQ(test::RunProgram({"/usr/bin/unzip", "-t", FBundle}).ExitCode, 0);

  const TZipFileReader zip(FBundle);
  const std::string log = Entry(zip, "logs/kvt 2026-03-14T09.log");
  EXPECT_EQ(log.find("WA1837264509"), std::string::npos) << log;
  // Each character of the serial number becomes one star, and each received byte becomes "..".
  EXPECT_NE(log.find("serial number ************ without a count"), std::string::npos) << log;
  EXPECT_NE(log.find("RX: .. .. .. ..\n"), std::string::npos) << log;
  const std::string ring = Entry(zip, "traces/ring.txt");
  EXPECT_NE(ring.find("> 24 4D 53 06\n"), std::string::npos) << ring;  // the request stays
  EXPECT_NE(ring.find("< 00 CA .. .. 4F 4B 0D 0A\n"), std::string::npos) << ring;
  EXPECT_NE(ring.find("# masked yes\n"), std::string::npos);
  const std::string trace = Entry(zip, entries[2]);
  EXPECT_EQ(trace.find("57 41 31"), std::string::npos) << trace;  // "WA1"
  EXPECT_NE(trace.find("# reason the report of the 3680 (2 lines) was cut short; not stored\n"), std::string::npos);
  const std::string settings = Entry(zip, "settings/4.ini");
  // The password's value is left out of the settings entry, while the other keys stay.
  EXPECT_EQ(settings.find("hunter2"), std::string::npos);
  EXPECT_NE(settings.find("DatabaseUser=kasse\n"), std::string::npos);
  const nlohmann::json versions = nlohmann::json::parse(Entry(zip, "versions.json"));
  EXPECT_EQ(versions["program"], "kvt 9.9.9");
  EXPECT_EQ(versions["qt"], "6.4.2");
  EXPECT_TRUE(versions.contains("zlib") && versions.contains("linux"));

  const nlohmann::ordered_json summary = SupportBundleSummary(FBundle);
  EXPECT_EQ(summary["counts_included"], false);
  EXPECT_EQ(summary["log_files"], 1);
  // Two trace files: the ring text plus the one archive file.
  EXPECT_EQ(summary["trace_files"], 2);
  EXPECT_EQ(summary["database_error"], "the database file does not exist");
  EXPECT_FALSE(fs::exists(FDirectory->Path() / "missing.fdb"));  // a bundle never creates a database
}

TEST_F(SupportBundle, TheTickKeepsTheCountsAndTheFactsOfARealDatabase) {
  const std::string database = (FDirectory->Path() / "KVT.fdb").string();
  // Opening a new database file makes an empty database, so its COUNTS table reports 0 rows.
  TMSDatabase4720(TMSDatabaseSettings{database, {}, {}}).OpenDB();
  FSources.Database = TMSDatabaseSettings{database, {}, {}};
  FSources.IncludeCounts = true;
  WriteSupportBundle(FBundle, FSources);
  const TZipFileReader zip(FBundle);
  // With IncludeCounts set, the serial number and the reply bytes appear unmasked.
  EXPECT_NE(Entry(zip, "logs/kvt 2026-03-14T09.log").find("serial number WA1837264509"), std::string::npos);
  EXPECT_NE(Entry(zip, "traces/ring.txt").find("< 00 CA 12 34 4F 4B 0D 0A\n"), std::string::npos);
  const nlohmann::json facts = nlohmann::json::parse(Entry(zip, "database.json"));
  EXPECT_EQ(facts["database"], database);
  EXPECT_EQ(facts["tables"]["COUNTS"], 0);
  EXPECT_EQ(SupportBundleSummary(FBundle)["database_error"], "");
  EXPECT_EQ(SupportBundleSummary(FBundle)["counts_included"], true);
}

TEST_F(SupportBundle, ACancelledBundleLeavesNothingAndAFileThatIsNoBundleIsRefused) {
  // The cancel flag is set before the call: the bundle throws and leaves neither the bundle nor
  // any .tmp file.
  std::atomic<bool> cancel{true};
  FSources.Cancel = &cancel;
  EXPECT_THROW(WriteSupportBundle(FBundle, FSources), std::runtime_error);
  EXPECT_FALSE(fs::exists(FBundle));
  for (const auto& entry : fs::directory_iterator(FDirectory->Path())) EXPECT_NE(entry.path().extension(), ".tmp");
  {
    // Writes a sound zip holding only a.txt under the bundle's name. The summary must refuse it.
    TAtomicFileStream out(FBundle);
    TZipFileWriter zip(out);
    zip.AddFromBuffer("x", 1, "a.txt");
    zip.Finish();
    out.Commit();
  }
  EXPECT_THROW(SupportBundleSummary(FBundle), std::runtime_error);
}

}  // namespace
}  // namespace kvt
