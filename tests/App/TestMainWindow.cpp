// The program as it runs: its modules started in order before the main window and torn down
// in reverse after it, the window's frames, status bar and badge, the money counter's
// reports stored while any frame is shown, a database that cannot be opened, and SIGTERM.
// The modules are the real ones (message system, serial service, scale handler, embedded
// database, printer link); the devices are the simulators on declared pseudo-terminals.

#include <signal.h>
#include <unistd.h>

#include <QAccessible>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "App/AppTestSupport.h"
#include "App/ProgramTestSupport.h"
#include "App/UnitAbout.h"
#include "App/UnitAppErrors.h"
#include "App/UnitBackgroundWork.h"
#include "App/UnitBackups.h"
#include "App/UnitDownload.h"
#include "App/UnitImages.h"
#include "App/UnitMain.h"
#include "App/UnitMasterTableFrame.h"
#include "App/UnitProgram.h"
#include "App/UnitSettings.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitSingleInstance.h"
#include "App/UnitStartup.h"
#include "App/UnitStatusPanels.h"
#include "App/UnitSupportBundleAction.h"
#include "Intake/UnitCountIntake.h"
#include "Store/UnitStoreAudit.h"
#include "Intake/UnitNotices.h"
#include "DataSet/Archive/UnitZip.h"
#include "Support/UnitSupportBundle.h"
#include "App/UnitTranslate.h"
#include "DataSet/UnitDateTime.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Platform/UnitQuitSignals.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Visual/UnitFlatStyle.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> StartUpSteps = {
    "locales", "message system", "timers",     "exception reports", "logging", "serial",
    "scale",   "icons",          "settings",   "gui router",        "store",   "intake",
    "printer link", "code pages"};
const std::vector<std::string> ShutDownSteps = {
    "printer link down", "intake down", "message system stopped", "code pages down", "store down", "gui router down",
    "settings down",          "icons down",      "framework down",    "locales down"};

// Runs the event loop until Done holds (false after Timeout).
bool RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// The names of this process's threads.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::string ReadLogs(const std::filesystem::path& Directory) {
  std::string text;
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(Directory, error)) {
    std::ifstream in(file.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

// A fresh program per test: its settings file, database and log directory in a temporary
// directory, the ports it sees declared in another.
class MainProgram : public TAppTest {
protected:
  static void SetUpTestSuite() { SetUpProgramTestSuite(); }

  void SetUp() override {
    ResetRecordedUI();
    ResetTranslations();
    TDI4720DeviceStatus::Reset();
    FDir = std::make_unique<TTempDirectory>(TestRoot(), "main");
    std::filesystem::create_directories(PortsDir());
    qputenv("KVT_PORTS_DIR", QByteArray::fromStdString(PortsDir().string()));
    SetDatabase((FDir->Path() / "KVT.fdb").string());
    SetRegion(1);
  }
  void TearDown() override {
    FSim.reset();
    qunsetenv("KVT_PORTS_DIR");
    TDI4720DeviceStatus::Reset();
  }

  std::filesystem::path PortsDir() const { return FSimDir.Path() / "ports"; }
  std::filesystem::path LogDir() const { return FDir->Path() / "log"; }
  QString SettingsPath() const { return QString::fromStdString((FDir->Path() / "4.ini").string()); }

  void SetRegion(int Region) {
    QSettings ini(SettingsPath(), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Integers/Region"), Region);
  }
  void SetDatabase(const std::string& Path) {
    QSettings ini(SettingsPath(), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Strings/Database"), QString::fromStdString(Path));
  }

  TProgramOptions ModuleOptions() {
    TProgramOptions options;
    options.SettingsPath = SettingsPath();
    options.LogBaseName = (LogDir() / "kvt").string();
    options.ExecutablePath = (FDir->Path() / "kvt").string();  // its marker files
    options.SpoolDirectory = (FDir->Path() / "spool").string();
    options.OnStep = [this](std::string_view Step) { FSteps.emplace_back(Step); };
    return options;
  }
  TRunOptions RunOptions() {
    TRunOptions options;
    options.Modules = ModuleOptions();
    options.FetchLists = false;
    options.Maximised = false;
    return options;
  }
  static TMainWindowContext Context(TProgramModules& Modules) {
    TMainWindowContext context;
    context.Store = &Modules.Store();
    context.PrinterLink = Modules.PrinterLink();
    context.Intake = &Modules.Intake();
    context.Notices = &Modules.Notices();
    context.Settings = &Modules.Settings();
    context.FetchLists = false;
    return context;
  }

  void StartCounter() {
    FSim = std::make_unique<simtest::TSimProcess>(
        KVT_COUNTER_SIM, std::vector<std::string>{"--fast", "--control", (FSimDir.Path() / "ctl").string(),
                                                  "--ports-dir", PortsDir().string()});
    ASSERT_TRUE(FSim->ReadLine(15s).has_value());
    FControl = std::make_unique<simtest::TControlClient>(FSimDir.Path() / "ctl");
  }

  std::unique_ptr<TTempDirectory> FDir;
  simtest::TTempDir FSimDir;
  std::vector<std::string> FSteps;
  std::unique_ptr<simtest::TSimProcess> FSim;
  std::unique_ptr<simtest::TControlClient> FControl;
};

TEST_F(MainProgram, EveryModuleIsUpBeforeTheWindowAndDownInReverseAfterIt) {
  const std::set<std::string> workers = {"TIMEOUT", "LOGGING", "SERIAL", "DI4720"};
  std::vector<std::string> stepsAtWindow;
  std::multiset<std::string> threadsAtWindow;
  TRunOptions options = RunOptions();
  options.OnShown = [&](TfrmMain& Window, TProgramModules& Modules) {
    stepsAtWindow = FSteps;
    threadsAtWindow = ThreadNames();
    EXPECT_EQ(Settings(), &Modules.Settings());
    EXPECT_TRUE(Modules.Store().Connected());  // the badge asked the store
    EXPECT_NE(Modules.PrinterLink(), nullptr);
    Window.close();
  };
  EXPECT_EQ(RunProgram(options), 0);
  EXPECT_EQ(stepsAtWindow, StartUpSteps);
  for (const std::string& name : workers) EXPECT_EQ(threadsAtWindow.count(name), 1u) << name;
  const std::vector<std::string> down(FSteps.begin() + std::ptrdiff_t(StartUpSteps.size()), FSteps.end());
  EXPECT_EQ(down, ShutDownSteps);
  for (const std::string& name : ThreadNames()) EXPECT_EQ(workers.count(name), 0u) << name << " still runs";
  EXPECT_EQ(Settings(), nullptr);
  const std::string log = ReadLogs(LogDir());
  EXPECT_EQ(log.find("==ERROR=="), std::string::npos) << log;
  EXPECT_EQ(log.find("===BUG==="), std::string::npos) << log;
}

TEST_F(MainProgram, TheNoPrinterMarkerLeavesTheLinkOut) {
  std::ofstream((FDir->Path() / "kvt.noprinter").string()).put('\n');
  TProgramModules modules(ModuleOptions());
  EXPECT_EQ(modules.PrinterLink(), nullptr);
  EXPECT_EQ(std::count(FSteps.begin(), FSteps.end(), "printer link"), 0);
  EXPECT_EQ(FSteps.back(), "code pages");
}

// The desk's name from the settings reaches the store. With no backup yet, the window backs
// the database up once it is up, in the background; a backup that fails there (its folder is
// a file) is an operator notice, never a box.
TEST_F(MainProgram, TheWindowBacksUpOnceItIsUpAndTellsAFailureAsANotice) {
  QSettings(SettingsPath(), QSettings::IniFormat).setValue(QStringLiteral("Strings/Desk"), QStringLiteral("Kasse 7"));
  TProgramModules modules(ModuleOptions());
  // The audit trail names the desk as the settings do, and the user the program runs as.
  EXPECT_EQ(modules.Store().AuditContext().Desk, "Kasse 7");
  EXPECT_EQ(modules.Store().AuditContext().OsUser, OperatingSystemUser());
  TMainWindowContext context = Context(modules);
  context.AutomaticBackups = true;
  const std::filesystem::path folder = FDir->Path() / "backups";
  modules.Settings().FBackup = QString::fromStdString(folder.string());
  {
    TfrmMain window(context);
    window.show();
    ASSERT_TRUE(RunEventsUntil([&] { return ListBackups(folder, "KVT").size() == 1; }, 60s));
    ASSERT_TRUE(RunEventsUntil([] { return BackgroundJobsRunning() == 0; }));
  }
  const std::filesystem::path file = FDir->Path() / "not-a-folder";
  std::ofstream(file.string()) << "x";
  modules.Settings().FBackup = QString::fromStdString(file.string());
  const auto failed = [&] {
    const std::deque<TNotice>& notices = modules.Notices().All();
    return std::any_of(notices.begin(), notices.end(), [](const TNotice& n) { return n.Key == "Notice_BackupFailed"; });
  };
  {
    TfrmMain window(context);
    window.show();
    ASSERT_TRUE(RunEventsUntil(failed, 60s));
  }
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
  EXPECT_EQ(ListBackups(folder, "KVT").size(), 1u);
  modules.ShutDown();
}

// A database folder that does not exist: the user is told, the modules go down in order,
// and the program ends with the store's exit code.
TEST_F(MainProgram, AMissingDatabaseFolderIsShownAndEndsWithItsCode) {
  SetDatabase((FDir->Path() / "no-such-folder" / "KVT.fdb").string());
  TRunOptions options = RunOptions();
  bool shown = false;
  options.OnShown = [&](TfrmMain&, TProgramModules&) { shown = true; };
  EXPECT_EQ(RunProgram(options), ecDatabaseNoFolder);
  EXPECT_FALSE(shown);
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_TRUE(RecordedUI().FErrors[0].contains(QStringLiteral("no-such-folder"))) << RecordedUI().FErrors[0].toStdString();
  const std::vector<std::string> down(FSteps.begin() + std::ptrdiff_t(StartUpSteps.size()), FSteps.end());
  EXPECT_EQ(down, ShutDownSteps);
}

// SIGTERM (as a desktop session or `kill` sends it) closes the window and the program ends
// in order. The database engine, loaded as the window opened the store, must not take the
// signal for itself: it would shut its connection under the store.
TEST_F(MainProgram, SigtermClosesTheWindowAndTheProgramEndsInOrder) {
  platform::QuitSignalDescriptor();
  struct sigaction ours {}, shown {};
  ::sigaction(SIGTERM, nullptr, &ours);
  TRunOptions options = RunOptions();
  bool closed = false;
  options.OnShown = [&](TfrmMain& Window, TProgramModules&) {
    ::sigaction(SIGTERM, nullptr, &shown);
    QObject::connect(&Window, &QObject::destroyed, [&] { closed = true; });
    ::kill(::getpid(), SIGTERM);
  };
  EXPECT_EQ(RunProgram(options), 0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(shown.sa_handler, ours.sa_handler) << "the database engine's handler took the place of ours";
  const std::vector<std::string> down(FSteps.begin() + std::ptrdiff_t(StartUpSteps.size()), FSteps.end());
  EXPECT_EQ(down, ShutDownSteps);
  const std::string log = ReadLogs(LogDir());
  EXPECT_NE(log.find("Asked to end by a signal"), std::string::npos);
  EXPECT_EQ(log.find("==ERROR=="), std::string::npos) << log;
}

QAction* ActionOf(const QWidget& Window, const char* Name) { return Window.findChild<QAction*>(QString::fromLatin1(Name)); }

// The bar item at a place, clicked with the mouse as a user does.
void ClickBarItem(TModernBar& Bar, int Index) {
  QTest::mouseClick(&Bar, Qt::LeftButton, {}, Bar.ItemRect(Bar.GetItem(Index)).center());
}

// The place of the bar item with this name (its caption as shown), so the tests do not change
// with every frame the table gains.
int BarIndex(TModernBar& Bar, const QString& Name) {
  for (int i = 0; i < Bar.GetItemCount(); ++i)
    if (Bar.GetItem(i).AccessibleName() == Name) return i;
  ADD_FAILURE() << "no bar item " << Name.toStdString();
  return 0;
}

// Without a region the settings come first and cannot be left; with one no frame is shown
// until the user picks one, and picking the frame shown again makes nothing new. The bar's
// mark stays on the frame on screen, also when About is clicked before a region is chosen
// (the bar marks a clicked button before its click runs).
TEST_F(MainProgram, FramesFollowTheRegionAndTheBusySettings) {
  SetRegion(0);
  TProgramModules modules(ModuleOptions());
  {
    TfrmMain window(Context(modules));
    window.show();
    ASSERT_NE(dynamic_cast<TfraSettings*>(window.ActiveFrame()), nullptr);
    TModernBarItem* settingsButton = &window.Bar()->GetItem(BarIndex(*window.Bar(), QStringLiteral("Settings")));
    EXPECT_EQ(window.Bar()->ActiveItem(), settingsButton);
    QWidget* settings = window.ActiveFrame();
    ClickBarItem(*window.Bar(), BarIndex(*window.Bar(), QStringLiteral("About")));
    ActionOf(window, "miAbout")->trigger();
    EXPECT_EQ(RecordedUI().FBeeps, 2);
    EXPECT_EQ(RecordedUI().FMessages.size(), 2);  // "Please choose your region first."
    EXPECT_EQ(window.ActiveFrame(), settings);
    EXPECT_EQ(window.Bar()->ActiveItem(), settingsButton);
  }
  modules.Settings().FRegion = 3;
  TfrmMain window(Context(modules));
  window.show();
  EXPECT_EQ(window.ActiveFrame(), nullptr);
  EXPECT_EQ(window.Bar()->ActiveItem(), nullptr);
  const int aboutIndex = BarIndex(*window.Bar(), QStringLiteral("About"));
  ClickBarItem(*window.Bar(), aboutIndex);
  QWidget* about = window.ActiveFrame();
  ASSERT_NE(dynamic_cast<TfraAbout*>(about), nullptr);
  EXPECT_EQ(window.Bar()->ActiveItem(), &window.Bar()->GetItem(aboutIndex));
  ActionOf(window, "miAbout")->trigger();
  EXPECT_EQ(window.ActiveFrame(), about);
  ActionOf(window, "miPreferences")->trigger();
  EXPECT_NE(dynamic_cast<TfraSettings*>(window.ActiveFrame()), nullptr);
  EXPECT_EQ(window.Bar()->ActiveItem(), &window.Bar()->GetItem(BarIndex(*window.Bar(), QStringLiteral("Settings"))));
  EXPECT_EQ(RecordedUI().FBeeps, 2);
}

class TFailingFrame : public QWidget {
public:
  explicit TFailingFrame(QWidget* Owner) : QWidget(Owner) { throw std::runtime_error("the frame could not be made"); }
};

// A frame whose constructor fails leaves the current frame shown and working; the error is
// shown once the handler that failed has returned, and the next change of frame goes on
// from the frame that stayed.
TEST_F(MainProgram, AFrameThatFailsToBeMadeLeavesTheCurrentOneShown) {
  TProgramModules modules(ModuleOptions());
  TMainWindowContext context = Context(modules);
  context.Frames = ProgramFrames();
  context.Frames.push_back(FrameOf<TFailingFrame>({.CaptionKey = "Failing", .Icon = Icon::About, .BarPosition = 99}));
  TfrmMain window(std::move(context));
  ActionOf(window, "miAbout")->trigger();
  QWidget* about = window.ActiveFrame();
  EXPECT_FALSE(window.ShowFrame(typeid(TFailingFrame)));
  EXPECT_EQ(window.ActiveFrame(), about);
  EXPECT_FALSE(about->isHidden());
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty()) << "never shown inside the handler that failed";
  FlushEvents();
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_EQ(RecordedUI().FErrors[0], QStringLiteral("the frame could not be made"));
  ActionOf(window, "miPreferences")->trigger();
  EXPECT_NE(dynamic_cast<TfraSettings*>(window.ActiveFrame()), nullptr);
}

class TThrowingObject : public QObject {
public:
  int FEvents = 0;
  bool event(QEvent* Event) override {
    if (Event->type() != QEvent::User) return QObject::event(Event);
    ++FEvents;
    throw std::runtime_error("a slot failed");
  }
};

// An exception out of an event handler would end a Qt program: it is shown, and events go on
// being delivered.
TEST_F(MainProgram, AnExceptionOutOfAnEventHandlerIsShownAndTheProgramGoesOn) {
  ASSERT_NE(dynamic_cast<TKvtApplication*>(qApp), nullptr);
  TThrowingObject target;
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  ASSERT_TRUE(RunUntil([&] { return target.FEvents == 2 && RecordedUI().FErrors.size() == 2; }));
  EXPECT_EQ(RecordedUI().FErrors, QStringList({QStringLiteral("a slot failed"), QStringLiteral("a slot failed")}));
}

// Each device has its own panel: a lost scale shows whatever the money counter does, and
// the counter's panel is left out when its link is switched off.
TEST(DeviceStatus, EachDeviceShowsItsOwnState) {
  using enum TCounterLinkStatus;
  struct TCase {
    TDI4720MachineState Scale;
    TCounterLinkStatus Counter;
    TDevicePanel ScalePanel, CounterPanel;
  } cases[] = {
      {msDisconnected, clsDisconnected, {"Status_ScaleDisconnected", TPanelMark::pmOff}, {"Status_CounterDisconnected", TPanelMark::pmOff}},
      {msDisconnected, clsConnected, {"Status_ScaleDisconnected", TPanelMark::pmOff}, {"Status_CounterConnected", TPanelMark::pmReady}},
      {msDisconnected, clsReading, {"Status_ScaleDisconnected", TPanelMark::pmOff}, {"Status_CounterReading", TPanelMark::pmBusy}},
      {msReady, clsDisconnected, {"Status_ScaleReady", TPanelMark::pmReady}, {"Status_CounterDisconnected", TPanelMark::pmOff}},
      {msReady, clsReading, {"Status_ScaleReady", TPanelMark::pmReady}, {"Status_CounterReading", TPanelMark::pmBusy}},
      {msBusy, clsConnected, {"Status_ScaleBusy", TPanelMark::pmBusy}, {"Status_CounterConnected", TPanelMark::pmReady}},
      {msBusy, clsOff, {"Status_ScaleBusy", TPanelMark::pmBusy}, {}},
      {msDisconnected, clsOff, {"Status_ScaleDisconnected", TPanelMark::pmOff}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(MachineStateName(c.Scale)) + " / " + std::to_string(int(c.Counter)));
    EXPECT_EQ(DevicePanels(c.Scale, c.Counter), (TDevicePanels{c.ScalePanel, c.CounterPanel}));
  }
  EXPECT_EQ(CounterLinkStatus(nullptr), clsOff);
}

// The status bar as the 250 ms refresh leaves it: the clock, the scale's state in words and
// the command the scale runs (only while it is busy).
TEST_F(MainProgram, StatusPanelsShowClockStateAndCommand) {
  UseTranslationTable(MakeTranslationTable({{"Status_ScaleDisconnected", "Scale: not connected", "", ""},
                                            {"Status_ScaleReady", "Scale: ready", "", ""},
                                            {"Status_ScaleBusy", "Scale: busy", "", ""}}));
  TMainWindowContext context;
  context.FetchLists = false;
  context.Clock = [] { return QDateTime(QDate(2026, 12, 13), QTime(9, 5, 59)); };
  TfrmMain window(context);
  struct TCase {
    TDI4720MachineState State;
    const char* Command;
    const char* Panel1;
    const char* Panel2;
  } cases[] = {
      {msDisconnected, "", "Scale: not connected", ""},
      {msReady, "GetSoftwareVersion", "Scale: ready", ""},
      {msBusy, "GetCount", "Scale: busy", "GetCount"},
  };
  for (const TCase& c : cases) {
    TDI4720DeviceStatus::SetLastCommand(c.Command);
    TDI4720DeviceStatus::SetMachineState(c.State);
    window.tmrCheckTimeoutTimer();
    EXPECT_EQ(window.StatusText(0), QStringLiteral("09:05"));
    EXPECT_EQ(window.StatusText(1), QString::fromLatin1(c.Panel1)) << c.Panel1;
    EXPECT_EQ(window.StatusText(2).toStdString(), c.Panel2) << c.Panel1;
    EXPECT_FALSE(window.DeviceStatus().CounterShown()) << "no link: no counter panel";
  }
}

// The debug menu comes with the Ctrl key held or --debug-menu, and it is not empty: it
// opens the log folder and lists the texts the translation table lacks.
TEST_F(MainProgram, TheDebugMenuAndTheSupportEntryShowOnlyWhenAskedFor) {
  struct TCase {
    bool ControlDown, Flag, Expected;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (const TCase& c : cases) {
    RecordedUI().FControlDown = c.ControlDown;
    TMainWindowContext context;
    context.FetchLists = false;
    context.DebugMenu = c.Flag;
    context.LogDirectory = LogDir().string();
    TfrmMain window(context);
    auto* debug = window.findChild<QMenu*>(QStringLiteral("miDebug"));
    EXPECT_EQ(debug != nullptr, c.Expected) << c.ControlDown << c.Flag;
    EXPECT_EQ(ActionOf(window, "miSupport"), nullptr);
    if (!debug) continue;
    EXPECT_EQ(debug->actions().size(), 2);
    ActionOf(window, "miDebugLogFolder")->trigger();
    ASSERT_EQ(RecordedUI().FOpened.size(), 1);
    EXPECT_EQ(RecordedUI().FOpened[0], QUrl::fromLocalFile(QString::fromStdString(LogDir().string())));
    Translate(QStringLiteral("No_Such_Key_Here"));
    ActionOf(window, "miDebugMissingTranslations")->trigger();
    ASSERT_FALSE(RecordedUI().FMessages.isEmpty());
    EXPECT_TRUE(RecordedUI().FMessages.back().contains(QStringLiteral("No_Such_Key_Here")));
    ResetRecordedUI();
  }
  RecordedUI().FControlDown = false;
  TSettings settings(SettingsPath());
  settings.SetSettingS(QStringLiteral("SupportProgram"), QStringLiteral("/usr/bin/true"));
  TMainWindowContext context;
  context.FetchLists = false;
  context.Settings = &settings;
  TfrmMain window(context);
  EXPECT_NE(ActionOf(window, "miSupport"), nullptr);
}

IMemDataSet OneLineCount() {
  IMemDataSet lines = CreateMemDataSet("Lines", std::string(PrinterLinesSpecification));
  TMemRecord* line = lines->AddRecord();
  line->SetIntFieldN("Denom", 1000);
  line->SetIntFieldN("Count", 3);
  line->SetIntFieldN("Value", 3000);
  return PrinterCountDataset("736-R", "EUR", lines, Now());
}

TEST_F(MainProgram, TheBadgeFollowsTheCountsWaitingForApproval) {
  TProgramModules modules(ModuleOptions());
  TfrmMain window(Context(modules));
  EXPECT_EQ(window.CountsWaiting(), 0);
  const int32_t first = StoreCount(modules.Store(), OneLineCount(), "736-R");
  StoreCount(modules.Store(), OneLineCount(), "736-R");
  EXPECT_EQ(window.CountsWaiting(), 2);
  IMemDataSet counts = modules.Store().CountList();
  for (TMemRecord* rec : counts->All())
    if (rec->GetIntFieldN("ID") == first) {
      rec->SetIntFieldN("STATUS", 2);  // approved
      modules.Store().CountUpdate(rec, true);
    }
  EXPECT_EQ(window.CountsWaiting(), 1);
  window.close();  // no longer told: the window has stopped listening
  StoreCount(modules.Store(), OneLineCount(), "736-R");
  EXPECT_EQ(window.CountsWaiting(), 1);
  // A window destroyed without being closed stops listening too (the address sanitizer
  // would see the store call into freed memory).
  { const TfrmMain unclosed(Context(modules)); }
  StoreCount(modules.Store(), OneLineCount(), "736-R");
  EXPECT_EQ(modules.Store().GetCountNew(), 3);
}

// A money counter's report printed while the settings frame is shown reaches the database
// once, with its serial numbers, and the badge counts it; the status bar shows the counter.
TEST_F(MainProgram, ACounterReportIsStoredOnceWhileAnyFrameIsShown) {
  UseTranslationTable(MakeTranslationTable({{"Status_CounterConnected", "Money counter: connected", "", ""},
                                            {"Status_ScaleDisconnected", "Scale: not connected", "", ""}}));
  TProgramModules modules(ModuleOptions());
  TfrmMain window(Context(modules));
  ActionOf(window, "miPreferences")->trigger();
  ASSERT_NE(dynamic_cast<TfraSettings*>(window.ActiveFrame()), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  TRuzezEzudavaPrinterLink& link = *modules.PrinterLink();
  ASSERT_TRUE(RunUntil([&] { return link.Connected(); }));
  window.tmrCheckTimeoutTimer();
  EXPECT_EQ(window.DeviceStatus().CounterText(), QStringLiteral("Money counter: connected"));
  EXPECT_EQ(window.StatusText(1), QStringLiteral("Scale: not connected")) << "the counter does not hide the scale";

  const std::string report = std::string(KVT_SOURCE_DIR) + "/resources/sim/counter-3680.json";
  EXPECT_EQ(FControl->Command("print " + report).substr(0, 3), "OK ");
  ASSERT_TRUE(RunUntil([&] { return window.CountsWaiting() == 1; }));
  // The serial numbers follow the total; the report is over once the link waits for the next.
  const auto storedSerials = [&] {
    std::vector<std::string> serials;
    const IMemDataSet counts = modules.Store().CountList();
    if (counts->GetRecordCount() == 0) return serials;
    const IMemDataSet list = modules.Store().SerialList(counts->First()->GetIntFieldN("ID"));
    for (TMemRecord* r : list->All()) serials.push_back(r->GetUtf8FieldNC("SERIAL"));
    return serials;
  };
  ASSERT_TRUE(RunUntil([&] { return !link.Busy() && storedSerials().size() == 4; }));

  const IMemDataSet counts = modules.Store().CountList();
  ASSERT_EQ(counts->GetRecordCount(), 1);
  TMemRecord* count = counts->First();
  EXPECT_EQ(count->GetUtf8FieldNC("SOURCE"), "3680");
  EXPECT_EQ(count->GetIntFieldN("STATUS"), 1);
  EXPECT_EQ(storedSerials(), (std::vector<std::string>{"WA1837264509", "WA1837264518", "WA1837264527", "UA3108726514"}));
  EXPECT_EQ(link.PendingDeliveries(), 0u);
  EXPECT_EQ(modules.Intake().Waiting(), 0u);
  EXPECT_EQ(window.CountsWaiting(), 1);
  EXPECT_NE(dynamic_cast<TfraSettings*>(window.ActiveFrame()), nullptr);
}

// The money counter's port is closed while the log file still takes lines: what the link
// reports at the end (closing, counts it could not store) must not go to stderr only.
TEST_F(MainProgram, TheCounterPortIsClosedIntoTheLogFile) {
  TProgramModules modules(ModuleOptions());
  {
    TfrmMain window(Context(modules));
    ASSERT_NO_FATAL_FAILURE(StartCounter());
    ASSERT_TRUE(RunUntil([&] { return modules.PrinterLink()->Connected(); }));
  }
  modules.ShutDown();
  const std::string log = ReadLogs(LogDir());
  EXPECT_NE(log.find("Printer link: connected to"), std::string::npos) << log;
  EXPECT_NE(log.find(" closed\tUnitSerial\tTSerial.Close"), std::string::npos) << log;
}

// Frames as rows: distinct classes that remember the context they were made with.
template <int N>
class TRowFrame : public QWidget {
public:
  TRowFrame(QWidget* Owner, const TFrameContext& Context) : QWidget(Owner) { Made = Context; }
  static inline TFrameContext Made;
};

// The rows of the complete program, given in no order: the bar follows the positions, each
// menu its places, Ctrl+1... the bar; the badge sits on the row that asks for it, and every
// frame gets the window's context.
std::vector<TFrameRow> SixFrames() {
  return {
      FrameOf<TfraAbout>({.CaptionKey = "About", .Icon = Icon::About, .BarPosition = 6, .Menu = TMenuName::Help,
                          .MenuPosition = 1}),
      FrameOf<TRowFrame<5>>({.CaptionKey = "Currencies", .Icon = Icon::Currencies, .BarPosition = 5,
                             .Menu = TMenuName::Edit, .MenuPosition = 1}),
      FrameOf<TRowFrame<1>>({.CaptionKey = "LiveCount", .MenuKey = "Live_Count", .Icon = Icon::LiveCount,
                             .BarPosition = 1, .Menu = TMenuName::View, .MenuPosition = 2}),
      FrameOf<TfraSettings>({.CaptionKey = "Preferences", .Icon = Icon::Preferences, .BarPosition = 4,
                             .Menu = TMenuName::File, .MenuPosition = 1}),
      FrameOf<TRowFrame<2>>({.CaptionKey = "CountData", .MenuKey = "Count_Overview", .Icon = Icon::CountData,
                             .BarPosition = 2, .Menu = TMenuName::View, .MenuPosition = 1, .Badge = true}),
      FrameOf<TRowFrame<3>>({.CaptionKey = "Users", .Icon = Icon::Users, .BarPosition = 3, .Menu = TMenuName::Edit,
                             .MenuPosition = 2}),
  };
}

QStringList MenuTexts(const QList<QAction*>& Actions) {
  QStringList texts;
  for (const QAction* action : Actions)
    if (!action->isSeparator()) texts << action->text();
  return texts;
}

TEST_F(MainProgram, TheBarMenusAndShortcutsComeFromTheTable) {
  TProgramModules modules(ModuleOptions());
  TMainWindowContext context = Context(modules);
  context.Frames = SixFrames();
  TfrmMain window(context);
  QStringList captions;
  for (int i = 0; i < window.Bar()->GetItemCount(); ++i) captions << window.Bar()->GetItem(i).AccessibleName();
  EXPECT_EQ(captions, (QStringList{"Live count", "Count data", "Users", "Settings", "Currencies", "About"}));

  EXPECT_EQ(MenuTexts(window.menuBar()->actions()), (QStringList{"&File", "&Edit", "&View", "&Help"}));
  EXPECT_EQ(MenuTexts(window.findChild<QMenu*>(QStringLiteral("miFile"))->actions()), (QStringList{"&Settings", "&Exit"}));
  EXPECT_EQ(MenuTexts(window.findChild<QMenu*>(QStringLiteral("miEdit"))->actions()), (QStringList{"&Currencies", "&Users"}));
  EXPECT_EQ(MenuTexts(window.findChild<QMenu*>(QStringLiteral("miView"))->actions()),
            (QStringList{"&Count overview", "&Live count"}));
  const char* const inBarOrder[] = {"miLiveCount", "miCountData", "miUsers", "miPreferences", "miCurrencies", "miAbout"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(ActionOf(window, inBarOrder[i])->shortcut(), QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i))) << inBarOrder[i];

  StoreCount(modules.Store(), OneLineCount(), "736-R");
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(static_cast<TModernBarButton&>(window.Bar()->GetItem(i)).Number(), i == 1 ? 1 : 0) << i;

  ActionOf(window, "miUsers")->trigger();
  ASSERT_NE(dynamic_cast<TRowFrame<3>*>(window.ActiveFrame()), nullptr);
  EXPECT_EQ(TRowFrame<3>::Made.Store, &modules.Store());
  EXPECT_EQ(TRowFrame<3>::Made.Settings, &modules.Settings());
  EXPECT_EQ(&TRowFrame<3>::Made.Services(), &UIServices());
  EXPECT_EQ(window.Bar()->ActiveItem(), &window.Bar()->GetItem(2));
}

// Names of the buttons in the accessibility tree below Root, and their interfaces.
void CollectButtons(QAccessibleInterface* Root, std::map<QString, QAccessibleInterface*>& Buttons) {
  for (int i = 0; i < Root->childCount(); ++i) {
    QAccessibleInterface* child = Root->child(i);
    if (!child) continue;
    if (child->role() == QAccessible::Button) Buttons[child->text(QAccessible::Name)] = child;
    CollectButtons(child, Buttons);
  }
}

// A screen reader finds every bar item in the window's accessibility tree, named, and can
// press it; the keyboard reaches every frame by its shortcut.
TEST_F(MainProgram, EveryFrameIsReachableByScreenReaderAndShortcut) {
  TProgramModules modules(ModuleOptions());
  TfrmMain window(Context(modules));
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  std::map<QString, QAccessibleInterface*> buttons;
  CollectButtons(QAccessible::queryAccessibleInterface(&window), buttons);
  ASSERT_EQ(buttons.count(QStringLiteral("Settings")), 1u);
  ASSERT_EQ(buttons.count(QStringLiteral("About")), 1u);
  buttons[QStringLiteral("About")]->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_NE(dynamic_cast<TfraAbout*>(window.ActiveFrame()), nullptr);
  EXPECT_TRUE(buttons[QStringLiteral("About")]->state().checked);
  EXPECT_FALSE(buttons[QStringLiteral("Settings")]->state().checked);

  // Ctrl and the item's place on the bar, counted from 1.
  const int settingsIndex = BarIndex(*window.Bar(), QStringLiteral("Settings"));
  const int aboutIndex = BarIndex(*window.Bar(), QStringLiteral("About"));
  QTest::keyClick(&window, Qt::Key(Qt::Key_1 + settingsIndex), Qt::ControlModifier);
  EXPECT_NE(dynamic_cast<TfraSettings*>(window.ActiveFrame()), nullptr);
  QTest::keyClick(&window, Qt::Key(Qt::Key_1 + aboutIndex), Qt::ControlModifier);
  EXPECT_NE(dynamic_cast<TfraAbout*>(window.ActiveFrame()), nullptr);
  EXPECT_EQ(window.Bar()->ActiveItem(), &window.Bar()->GetItem(aboutIndex));
  ASSERT_EQ(buttons.count(QStringLiteral("Users")), 1u);
  QTest::keyClick(&window, Qt::Key(Qt::Key_1 + BarIndex(*window.Bar(), QStringLiteral("Users"))), Qt::ControlModifier);
  EXPECT_NE(dynamic_cast<TfraMasterTables*>(window.ActiveFrame()), nullptr);
  EXPECT_TRUE(buttons[QStringLiteral("Users")]->state().checked);
  // The keyboard goes on inside the frame that came: Tab walks its own controls.
  EXPECT_TRUE(window.ActiveFrame()->isAncestorOf(QApplication::focusWidget()) ||
              QApplication::focusWidget() == window.ActiveFrame());
  QTest::keyClick(&window, Qt::Key_Tab);
  EXPECT_TRUE(window.ActiveFrame()->isAncestorOf(QApplication::focusWidget()));
}

// The list downloads at start-up wait on a server that never answers, and the window goes
// on: its events are served while both downloads are under way; closing it cancels them.
TEST_F(MainProgram, StartUpDownloadsDoNotHoldTheWindow) {
  TSilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  UseTranslationTable(MakeTranslationTable({{"RegionLink_1", silent.Url("/denoms").toUtf8().constData(), "", ""},
                                            {"FirmwareLink", silent.Url("/firmware").toUtf8().constData(), "", ""}}));
  const TDownloadLimits before = DownloadLimits();
  SetDownloadLimits({60, 60, 1024 * 1024});
  QFile::remove(DenominationsFile());
  TRunOptions options = RunOptions();
  options.FetchLists = true;
  int running = -1;
  options.OnShown = [&](TfrmMain& Window, TProgramModules&) {
    EXPECT_TRUE(silent.AwaitConnection());
    EXPECT_TRUE(silent.AwaitConnection());
    running = BackgroundJobsRunning();
    Window.close();
  };
  EXPECT_EQ(RunProgram(options), 0);
  SetDownloadLimits(before);
  EXPECT_EQ(running, 2);
  EXPECT_EQ(BackgroundJobsRunning(), 0);
  EXPECT_FALSE(QFile::exists(DenominationsFile()));
}

// A data folder that cannot be created is named with the reason, not as missing.
TEST_F(MainProgram, ADataFolderThatCannotBeCreatedSaysWhy) {
  const std::filesystem::path blocker = FDir->Path() / "a-file";
  std::ofstream(blocker.string()).put('\n');
  const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((blocker / "data").string()));
  SetDatabase("KVT.fdb");
  const int code = RunProgram(RunOptions());
  qputenv("XDG_DATA_HOME", dataHome);
  EXPECT_EQ(code, ecDatabaseNoFolder);
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  const QString error = RecordedUI().FErrors[0];
  EXPECT_TRUE(error.contains(QStringLiteral("cannot be created"))) << error.toStdString();
  EXPECT_TRUE(error.contains(QString::fromStdString(blocker.string()))) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("Not a directory"))) << error.toStdString();
}

// Services that open real boxes and wait in them, and send SIGTERM to the process as each
// box opens: a signal must end whatever box is open, and the program with it.
class TBoxesAndSignal final : public IUIServices {
public:
  QStringList FShown;
  void ShowMessage(QWidget* Parent, const QString& Text) override { Box(Parent, Text); }
  void ShowError(QWidget* Parent, const QString& Text) override { Box(Parent, Text); }
  bool Confirm(QWidget* Parent, const QString& Text) override { return Box(Parent, Text) == QMessageBox::Yes; }
  void Beep() override {}
  bool OpenUrl(const QUrl&) override { return false; }
  bool IsShiftDown() override { return false; }
  bool IsControlDown() override { return false; }
  QString ChooseFile(QWidget*, const TFileChoice&) override { return {}; }
  bool ChoosePrint(QWidget*, TPrintChoice&) override { return false; }
  int RunDialog(QDialog&) override { return QDialog::Rejected; }

private:
  int Box(QWidget* Parent, const QString& Text) {
    FShown << Text;
    QMessageBox box(QMessageBox::Information, QStringLiteral("KVT"), Text, QMessageBox::Yes | QMessageBox::No, Parent);
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    // Only a fault leaves the box open this long.
    QTimer::singleShot(20000, &box, [&box] { box.done(-2); });
    const int answer = box.exec();
    EXPECT_NE(answer, -2) << "the signal did not end the box: " << Text.toStdString();
    return answer;
  }
};

class SignalsAndBoxes : public MainProgram {
protected:
  void SetUp() override {
    MainProgram::SetUp();
    FRecorder = SetUIServices(std::make_unique<TBoxesAndSignal>());
  }
  void TearDown() override {
    SetUIServices(std::move(FRecorder));
    MainProgram::TearDown();
  }
  TBoxesAndSignal& Boxes() { return static_cast<TBoxesAndSignal&>(UIServices()); }
  std::unique_ptr<IUIServices> FRecorder;
};

TEST_F(SignalsAndBoxes, ASignalEndsTheStartUpErrorBox) {
  SetDatabase((FDir->Path() / "no-such-folder" / "KVT.fdb").string());
  EXPECT_EQ(RunProgram(RunOptions()), ecDatabaseNoFolder);
  ASSERT_EQ(Boxes().FShown.size(), 1);
  EXPECT_TRUE(Boxes().FShown[0].contains(QStringLiteral("no-such-folder")));
}

TEST_F(SignalsAndBoxes, ASignalEndsABoxOverTheWindowAndTheProgram) {
  TRunOptions options = RunOptions();
  bool closed = false;
  options.OnShown = [&](TfrmMain& Window, TProgramModules&) {
    QObject::connect(&Window, &QObject::destroyed, [&] { closed = true; });
    EXPECT_FALSE(UIServices().Confirm(&Window, QStringLiteral("Leave the count?")));
  };
  EXPECT_EQ(RunProgram(options), 0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Boxes().FShown, QStringList{QStringLiteral("Leave the count?")});
  const std::vector<std::string> down(FSteps.begin() + std::ptrdiff_t(StartUpSteps.size()), FSteps.end());
  EXPECT_EQ(down, ShutDownSteps);
}

TEST_F(MainProgram, OneProgramPerSettingsFile) {
  const QString path = SettingsPath();
  auto first = std::make_unique<TSingleInstance>(path);
  ASSERT_TRUE(first->First());
  int asked = 0;
  first->FOnActivate = [&] { ++asked; };
  {
    const TSingleInstance second(path);
    EXPECT_FALSE(second.First());
    EXPECT_TRUE(second.ActivateFirst());
    ASSERT_TRUE(RunEventsUntil([&] { return asked == 1; }));
    const TSingleInstance elsewhere(path + QStringLiteral(".other"));
    EXPECT_TRUE(elsewhere.First());
  }
  first.reset();
  const TSingleInstance next(path);
  EXPECT_TRUE(next.First());
}

// The program as a shell starts it: an environment of its own under the test's directory.
QProcessEnvironment ProgramEnvironment(const std::filesystem::path& Home, const std::filesystem::path& Ports) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((Home / "config").string()));
  environment.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((Home / "data").string()));
  environment.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString((Home / "state").string()));
  environment.insert(QStringLiteral("KVT_PORTS_DIR"), QString::fromStdString(Ports.string()));
  return environment;
}

// Waits (serving events) until the process wrote Text on stderr; returns what it wrote.
QString AwaitStderr(QProcess& Process, const QString& Text) {
  QString seen;
  RunEventsUntil([&] {
    seen += QString::fromUtf8(Process.readAllStandardError());
    return seen.contains(Text) || Process.state() == QProcess::NotRunning;
  });
  return seen;
}

// The store's failures end the program with a code a shell sees as it is (not 1003 as 235),
// and SIGTERM ends the box that tells the user why.
TEST_F(MainProgram, TheProgramsExitCodeReachesTheShell) {
  const std::filesystem::path home = FDir->Path() / "home";
  QSettings ini(QString::fromStdString((home / "config/Vardane/KVT/4.ini").string()), QSettings::IniFormat);
  ini.setValue(QStringLiteral("Strings/Database"), QString::fromStdString((FDir->Path() / "no-such-folder/KVT.fdb").string()));
  ini.setValue(QStringLiteral("Integers/Region"), 1);
  ini.sync();
  QProcess kvt;
  kvt.setProcessEnvironment(ProgramEnvironment(home, PortsDir()));
  kvt.start(QStringLiteral(KVT_PROGRAM), {QStringLiteral("NODOWNLOAD")});
  ASSERT_TRUE(kvt.waitForStarted());
  const QString told = AwaitStderr(kvt, QStringLiteral("kvt: The count database"));
  EXPECT_TRUE(told.contains(QStringLiteral("no-such-folder"))) << told.toStdString();
  ::kill(pid_t(kvt.processId()), SIGTERM);
  ASSERT_TRUE(kvt.waitForFinished(20000));
  EXPECT_EQ(kvt.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(kvt.exitCode(), ecDatabaseNoFolder);
}

// A second start on the same settings raises the first's window, says that KVT runs
// already and ends, without touching the database.
TEST_F(MainProgram, ASecondStartRaisesTheFirstAndEnds) {
  const std::filesystem::path home = FDir->Path() / "home";
  TRunOptions options = RunOptions();
  options.Modules.SettingsPath = QString::fromStdString((home / "config/Vardane/KVT/4.ini").string());
  QSettings(options.Modules.SettingsPath, QSettings::IniFormat).setValue(QStringLiteral("Integers/Region"), 1);
  options.OnShown = [&](TfrmMain& Window, TProgramModules&) {
    Window.showMinimized();
    QProcess second;
    second.setProcessEnvironment(ProgramEnvironment(home, PortsDir()));
    second.start(QStringLiteral(KVT_PROGRAM), {QStringLiteral("NODOWNLOAD")});
    const QString told = AwaitStderr(second, QStringLiteral("already running"));
    EXPECT_TRUE(told.contains(QStringLiteral("kvt: KVT is already running"))) << told.toStdString();
    EXPECT_TRUE(RunEventsUntil([&] { return !Window.isMinimized(); }));
    ::kill(pid_t(second.processId()), SIGTERM);
    EXPECT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), ecAlreadyRunning);
    Window.close();
  };
  EXPECT_EQ(RunProgram(options), 0);
}

// The window at its design size, with the settings frame, as the user first sees it.
TEST_F(MainProgram, ScreenshotAtDesignSize) {
  SetRegion(0);
  TProgramModules modules(ModuleOptions());
  TMainWindowContext context = Context(modules);
  context.Clock = [] { return QDateTime(QDate(2026, 12, 13), QTime(9, 5)); };
  TfrmMain window(context);
  TDI4720DeviceStatus::SetMachineState(msReady);
  window.resize(1206, 751);
  window.show();
  window.tmrCheckTimeoutTimer();
  FlushEvents();
  const QImage shot = Screenshot(window);
  EXPECT_EQ(shot.size(), QSize(1206, 751));
  const QString screens = QStringLiteral(KVT_BINARY_DIR "/visual-screens");
  QDir().mkpath(screens);
  EXPECT_TRUE(shot.save(screens + QStringLiteral("/main-window.png")));
  // About clicked before a region is chosen: Settings stay on screen and marked.
  ClickBarItem(*window.Bar(), BarIndex(*window.Bar(), QStringLiteral("About")));
  FlushEvents();
  EXPECT_TRUE(Screenshot(window).save(screens + QStringLiteral("/main-window-about-refused.png")));
  // The same window in German with the debug menu, a region chosen and About shown.
  SetTranslationLanguage(QStringLiteral("deDE"));
  modules.Settings().FRegion = 1;
  context.DebugMenu = true;
  TfrmMain german(context);
  german.resize(1206, 751);
  german.show();
  german.tmrCheckTimeoutTimer();
  ActionOf(german, "miAbout")->trigger();
  FlushEvents();
  EXPECT_TRUE(Screenshot(german).save(screens + QStringLiteral("/main-window-about-deDE.png")));
  ActionOf(german, "miUsers")->trigger();
  FlushEvents();
  EXPECT_TRUE(Screenshot(german).save(screens + QStringLiteral("/main-window-users-deDE.png")));
  SetTranslationLanguage(QStringLiteral("enEN"));
}


// Help > Support bundle on the running program: a failing link left a trace file, the ring
// goes in, the counts' bytes are masked unless ticked, and unzip accepts the archive.
TEST_F(MainProgram, TheSupportBundleHoldsTheRingAndTheTraceFilesMaskedUnlessTicked) {
  TProgramModules modules(ModuleOptions());
  ProtocolTrace().Clear();
  const std::vector<uint8_t> request = {0x24, 0x4D, 0x53, 0x06}, reply = {0x00, 0xCA, 0x12, 0x34, 0x4F, 0x4B, 0x0D, 0x0A};
  ProtocolTrace().Record(TTraceChannel::Scale, TTraceDirection::HostToDevice, request);
  ProtocolTrace().Record(TTraceChannel::Scale, TTraceDirection::DeviceToHost, reply);
  ProtocolTrace().Failure(TTraceChannel::Scale, "the scale did not answer");
  ASSERT_TRUE(RunEventsUntil([&] { return TTraceArchive::Files(modules.TraceDirectory()).size() == 1; }));

  TMainWindowContext context = Context(modules);
  context.LogDirectory = modules.LogDirectory();
  context.TraceDirectory = modules.TraceDirectory();
  TfrmMain window(context);
  for (const bool tick : {false, true}) {
    ResetRecordedUI();
    const QString bundle = QString::fromStdString((FDir->Path() / (tick ? "ticked.zip" : "plain.zip")).string());
    RecordedUI().FDialogHandlers << [tick](QDialog& Dialog) {
      Dialog.findChild<QCheckBox*>(QStringLiteral("cbIncludeCounts"))->setChecked(tick);
      return int(QDialog::Accepted);
    };
    RecordedUI().FFileAnswers << bundle;
    ActionOf(window, "miSupportBundle")->trigger();
    ASSERT_TRUE(RunEventsUntil([] { return !RecordedUI().FMessages.isEmpty() || !RecordedUI().FErrors.isEmpty(); }));
    ASSERT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(RecordedUI().FMessages[0].contains(bundle));
    EXPECT_EQ(RunProgram({"/usr/bin/unzip", "-tq", bundle.toStdString()}).ExitCode, 0);
    const TZipFileReader zip(bundle.toStdString());
    const std::vector<uint8_t> ringBytes = zip.GetFile("traces/ring.txt");
    const std::string ring(ringBytes.begin(), ringBytes.end());
    EXPECT_NE(ring.find("> 24 4D 53 06\n"), std::string::npos) << ring;
    EXPECT_EQ(ring.find("< 00 CA 12 34 4F 4B 0D 0A\n") != std::string::npos, tick) << ring;
    const auto summary = SupportBundleSummary(bundle.toStdString());
    EXPECT_EQ(summary["counts_included"], tick);
    EXPECT_EQ(summary["trace_files"], 2);  // the ring and the failure's file
    EXPECT_GE(summary["log_files"], 1);
    EXPECT_EQ(summary["database_error"], "");
    EXPECT_TRUE(summary["versions"].contains("qt"));
  }
  // Cancelled at the question: nothing is written.
  ResetRecordedUI();
  ActionOf(window, "miSupportBundle")->trigger();
  EXPECT_EQ(RecordedUI().FDialogs, 1);
  EXPECT_TRUE(RecordedUI().FFileChoices.isEmpty());
}

}  // namespace
}  // namespace kvt::test
