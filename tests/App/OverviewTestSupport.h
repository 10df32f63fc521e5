#pragma once
// The count overview's tests: the program's real modules (message system, serial service,
// scale handler, embedded database in a temporary directory, count intake, printer link)
// with the overview made on them, and the simulators on declared pseudo-terminals.

#include <QCoreApplication>
#include <QSettings>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "App/AppTestSupport.h"
#include "App/ProgramTestSupport.h"
#include "App/UnitAppErrors.h"
#include "App/UnitCountOverview.h"
#include "App/UnitFrameContext.h"
#include "App/UnitStartup.h"
#include "App/UnitTranslate.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Intake/UnitCountIntake.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitDI4720Database.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {

using namespace std::chrono_literals;

class OverviewProgram : public TAppTest {
protected:
  static void SetUpTestSuite() { SetUpProgramTestSuite(); }

  void SetUp() override {
    ResetRecordedUI();
    ResetTranslations();
    SetTranslationLanguage(QStringLiteral("enEN"));
    TDI4720DeviceStatus::Reset();
    FDir = std::make_unique<TTempDirectory>(TestRoot(), "overview");
    DeclarePortsIn(PortsDir());
    WriteProgramSettings(SettingsPath(), DatabaseFile());
  }
  void TearDown() override {
    FSim.reset();
    FControl.reset();
    qunsetenv("KVT_PORTS_DIR");
    TDI4720DeviceStatus::Reset();
  }

  std::filesystem::path PortsDir() const { return FSimDir.Path() / "ports"; }
  QString SettingsPath() const { return QString::fromStdString((FDir->Path() / "4.ini").string()); }
  std::filesystem::path DatabaseFile() const { return FDir->Path() / "KVT.fdb"; }

  TProgramModules& StartModules() {
    TProgramOptions options;
    options.SettingsPath = SettingsPath();
    options.LogBaseName = (FDir->Path() / "log" / "kvt").string();
    options.ExecutablePath = (FDir->Path() / "kvt").string();
    options.SpoolDirectory = (FDir->Path() / "spool").string();
    FModules = std::make_unique<TProgramModules>(options);
    return *FModules;
  }
  TFrameContext Context() const {
    return {&FModules->Store(), &FModules->Intake(), FModules->Router(), nullptr, &FModules->Settings()};
  }
  // A second desk on the same database (the embedded engine takes several connections).
  std::unique_ptr<TMSDatabase4720> OtherDesk() const {
    return std::make_unique<TMSDatabase4720>(FModules->Store().Settings());
  }
  // Waits until the frame shows what the database holds now.
  static bool Settled(const TfraCountOverview& Frame) {
    return RunEventsUntil([&] { return !Frame.Loading(); });
  }

  // kvt-scale-sim on a declared pseudo-terminal, driven through its control socket.
  void StartScale(std::vector<std::string> Args = {}) {
    std::vector<std::string> args = {"--fast", "--control", (FSimDir.Path() / "ctl").string(), "--ports-dir",
                                     PortsDir().string()};
    args.insert(args.end(), Args.begin(), Args.end());
    FSim = std::make_unique<simtest::TSimProcess>(KVT_SCALE_SIM, args);
    ASSERT_TRUE(FSim->ReadLine(15s).has_value()) << "the simulator printed no device path";
    FControl = std::make_unique<simtest::TControlClient>(FSimDir.Path() / "ctl");
  }
  void StartCounter() {
    FSim = std::make_unique<simtest::TSimProcess>(
        KVT_COUNTER_SIM, std::vector<std::string>{"--fast", "--control", (FSimDir.Path() / "ctl").string(),
                                                  "--ports-dir", PortsDir().string()});
    ASSERT_TRUE(FSim->ReadLine(15s).has_value());
    FControl = std::make_unique<simtest::TControlClient>(FSimDir.Path() / "ctl");
  }
  std::string Control(const std::string& Line) { return FControl->Command(Line); }
  // The value of one key of the simulator's status line ("locked", "counts").
  std::string Status(const std::string& Key) {
    const std::string status = Control("status");
    const std::size_t at = status.find(" " + Key + "=");
    if (at == std::string::npos) return {};
    const std::size_t from = at + Key.size() + 2;
    return status.substr(from, status.find(' ', from) - from);
  }
  // The frames the scale received, as it names them ("lock", "read 8031 247", "unlock").
  std::vector<std::string> History() {
    std::string rest = Control("history");
    rest = rest.rfind("OK", 0) == 0 ? rest.substr(std::min<std::size_t>(3, rest.size())) : rest;
    std::vector<std::string> frames;
    std::size_t start = 0;
    while (start < rest.size()) {
      std::size_t end = rest.find(';', start);
      if (end == std::string::npos) end = rest.size();
      std::string frame = rest.substr(start, end - start);
      frame.erase(0, frame.find_first_not_of(' '));
      frame.erase(frame.find_last_not_of(' ') + 1);
      if (!frame.empty()) frames.push_back(frame);
      start = end + 1;
    }
    return frames;
  }
  std::string Sample(const std::string& Name) const { return std::string(KVT_SOURCE_DIR) + "/resources/sim/" + Name; }

  std::unique_ptr<TTempDirectory> FDir;
  simtest::TTempDir FSimDir;
  std::unique_ptr<TProgramModules> FModules;
  std::unique_ptr<simtest::TSimProcess> FSim;
  std::unique_ptr<simtest::TControlClient> FControl;
};

}  // namespace kvt::test
