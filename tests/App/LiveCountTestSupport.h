#pragma once
// The live count's tests against the real parts: the program's modules (message system,
// serial service, scale handler, GUI router, embedded database in a temporary directory,
// count intake) and kvt-scale-sim on a pseudo-terminal declared in a private ports directory.

#include <QCoreApplication>
#include <QSettings>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "App/AppTestSupport.h"
#include "App/ProgramTestSupport.h"
#include "App/UnitAppErrors.h"
#include "App/UnitLiveCountSequence.h"
#include "App/UnitStartup.h"
#include "App/UnitTranslate.h"
#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Intake/UnitCountIntake.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitDI4720Database.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {

using namespace std::chrono_literals;

// Every row of a count dataset as "ID Name Typ/Version Denom xCount [PackageCount]", in ID
// order; an empty number shows as "-".
inline std::vector<std::string> CountRows(const IMemDataSet& Count) {
  std::map<int32_t, std::string> rows;
  const auto number = [](const TMemRecord* Rec, int Field) {
    return Rec->GetNull(Field) ? std::string("-") : std::to_string(Rec->GetInt64FieldC(Field));
  };
  for (TMemRecord* rec = Count->First(); rec; rec = rec->Next()) {
    std::string row = std::to_string(rec->GetIntField(cfID)) + " " + rec->GetUtf8FieldC(cfName) + " " +
                      number(rec, cfTyp) + "/" + number(rec, cfVersion) + " " + number(rec, cfDenom) + " x" +
                      number(rec, cfCount);
    if (!rec->GetNull(cfPackageCount) && rec->GetIntField(cfPackageCount) != 0)
      row += " [" + number(rec, cfPackageCount) + "]";
    rows[rec->GetIntField(cfID)] = row;
  }
  std::vector<std::string> list;
  for (auto& [id, row] : rows) list.push_back(row);
  return list;
}

// The item rows only (positive IDs).
inline std::vector<std::string> ItemRows(const IMemDataSet& Count) {
  std::vector<std::string> items;
  for (const std::string& row : CountRows(Count))
    if (row[0] != '-') items.push_back(row);
  return items;
}

class LiveCountProgram : public TAppTest {
protected:
  static void SetUpTestSuite() { SetUpProgramTestSuite(); }
  void SetUp() override {
    ResetRecordedUI();
    ResetTranslations();
    TDI4720DeviceStatus::Reset();
    SetScaleClearOwed(false);
    FDir = std::make_unique<TTempDirectory>(TestRoot(), "live");
    DeclarePortsIn(PortsDir());
    WriteProgramSettings(SettingsPath(), FDir->Path() / "KVT.fdb");
  }
  void TearDown() override {
    FModules.reset();
    FControl.reset();
    FSim.reset();
    qunsetenv("KVT_PORTS_DIR");
    TDI4720DeviceStatus::Reset();
    SetScaleClearOwed(false);
    SetTranslationLanguage(QStringLiteral("enEN"));
  }

  std::filesystem::path PortsDir() const { return FSimDir.Path() / "ports"; }
  std::filesystem::path SpoolDir() const { return FDir->Path() / "spool"; }
  QString SettingsPath() const { return QString::fromStdString((FDir->Path() / "4.ini").string()); }

  // kvt-scale-sim with Args (fast), then the program's modules; waits until the scale is
  // ready and forgets what it received so far.
  void Start(std::vector<std::string> Args = {}) {
    StartScale(std::move(Args));
    TProgramOptions options;
    options.SettingsPath = SettingsPath();
    options.LogBaseName = (FDir->Path() / "log" / "kvt").string();
    options.ExecutablePath = (FDir->Path() / "kvt").string();
    options.SpoolDirectory = SpoolDir().string();
    FModules = std::make_unique<TProgramModules>(options);
    ASSERT_TRUE(WaitScale(msReady));
    Control("history clear");
  }
  // A scale of its own (after the one before is gone).
  void StartScale(std::vector<std::string> Args) {
    FControl.reset();
    FSim.reset();
    std::vector<std::string> args = {"--fast", "--control", Socket().string(), "--ports-dir", PortsDir().string()};
    args.insert(args.end(), Args.begin(), Args.end());
    FSim = std::make_unique<simtest::TSimProcess>(KVT_SCALE_SIM, args);
    ASSERT_TRUE(FSim->ReadLine(15s).has_value()) << "the simulator printed no device path";
    FControl = std::make_unique<simtest::TControlClient>(Socket());
  }
  bool WaitScale(TDI4720MachineState State) {
    return RunEventsUntil([&] { return TDI4720::GetState() == State; }, 30s);
  }
  std::string Control(const std::string& Line) { return FControl->Command(Line); }
  // Waits until the scale has received exactly Frames since the last "history clear" (the
  // frames of "history", "; "-separated), then clears its history. False (with the history
  // seen) when it did not come to that.
  ::testing::AssertionResult History(const std::string& Frames) {
    std::string seen;
    const bool same = RunEventsUntil([&] { return (seen = Control("history")) == "OK " + Frames; }, 20s);
    Control("history clear");
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the scale received \"" << seen << "\", not \"OK " << Frames << "\"\n"
                                         << "the program's log ends:\n" << LogTail(60);
  }
  // The last Lines lines of the program's newest log file, written out first: what the
  // program sent and got when the scale's history is not what a test expected.
  std::string LogTail(std::size_t Lines) const {
    TLogging::FlushAndWait(std::chrono::seconds(2));
    std::filesystem::path newest;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(FDir->Path() / "log", ignored))
      if (newest.empty() || entry.last_write_time() > std::filesystem::last_write_time(newest, ignored))
        newest = entry.path();
    if (newest.empty()) return "(no log file)";
    std::ifstream in(newest);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(std::move(line));
      if (tail.size() > Lines) tail.pop_front();
    }
    std::string text;
    for (const std::string& line : tail) text += line + '\n';
    return text;
  }
  // Plays a live script (inline JSON) at once, or at the next start.
  void Live(const std::string& Json) {
    const std::string reply = Control("live " + Json);
    ASSERT_EQ(reply.substr(0, 3), "OK ") << reply;
  }
  std::filesystem::path Socket() const { return FSimDir.Path() / "ctl"; }

  std::unique_ptr<TTempDirectory> FDir;
  simtest::TTempDir FSimDir;
  std::unique_ptr<simtest::TSimProcess> FSim;
  std::unique_ptr<simtest::TControlClient> FControl;
  std::unique_ptr<TProgramModules> FModules;
};

}  // namespace kvt::test
