// Every count that arrives is kept, dated and told, in the program as it runs: a money
// counter's report dated by the program's wall clock and stored with its serial numbers
// through the count intake; kvt itself killed with SIGKILL while a report waits for its
// delivery and after it, started again, and no count lost or doubled; the notice bar with
// its golden screenshot; a count stored at another desk moving this desk's badge.

#include <signal.h>

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QSettings>
#include <QToolButton>

#include <filesystem>
#include <map>
#include <thread>

#include "App/AppTestSupport.h"
#include "App/ProgramTestSupport.h"
#include "App/UnitAppErrors.h"
#include "App/UnitMain.h"
#include "App/UnitNoticeBar.h"
#include "App/UnitStartup.h"
#include "App/UnitTranslate.h"
#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitDateTime.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Intake/UnitCountIntake.h"
#include "Intake/UnitNotices.h"
#include "Store/FirebirdTestServer.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

bool RunEventsUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Polls without an event loop (a child process does the work).
bool PollUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> SerialsOf(TMSDatabase4720& Store, int32_t ID) {
  std::vector<std::string> serials;
  const IMemDataSet list = Store.SerialList(ID);
  for (TMemRecord* rec : list->All()) serials.push_back(rec->GetUtf8FieldNC("SERIAL"));
  std::sort(serials.begin(), serials.end());
  return serials;
}

const std::vector<std::string> Serials3680 = {"UA3108726514", "WA1837264509", "WA1837264518", "WA1837264527"};

class CountIntakeProgram : public TAppTest {
protected:
  static void SetUpTestSuite() { SetUpProgramTestSuite(); }
  static void TearDownTestSuite() { StopSharedFirebirdTestServer(); }
  void SetUp() override {
    ResetRecordedUI();
    ResetTranslations();
    TDI4720DeviceStatus::Reset();
    FDir = std::make_unique<TTempDirectory>(TestRoot(), "intake");
    DeclarePortsIn(PortsDir());
    SetSetting(QStringLiteral("Strings/Database"), QString::fromStdString(DatabaseFile().string()));
    SetSetting(QStringLiteral("Integers/Region"), 1);
  }
  void TearDown() override {
    FSim.reset();
    qunsetenv("KVT_PORTS_DIR");
    TDI4720DeviceStatus::Reset();
  }

  std::filesystem::path PortsDir() const { return FSimDir.Path() / "ports"; }
  std::filesystem::path DatabaseFile() const { return FDir->Path() / "KVT.fdb"; }
  std::filesystem::path SpoolDir() const { return FDir->Path() / "spool"; }
  QString SettingsPath() const { return QString::fromStdString((FDir->Path() / "4.ini").string()); }
  void SetSetting(const QString& Key, const QVariant& Value) {
    QSettings ini(SettingsPath(), QSettings::IniFormat);
    ini.setValue(Key, Value);
  }
  TProgramOptions ModuleOptions() {
    TProgramOptions options;
    options.SettingsPath = SettingsPath();
    options.LogBaseName = (FDir->Path() / "log" / "kvt").string();
    options.ExecutablePath = (FDir->Path() / "kvt").string();
    options.SpoolDirectory = SpoolDir().string();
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
  std::string Report(std::string_view Model) const {
    return std::string(KVT_SOURCE_DIR) + "/resources/sim/counter-" + std::string(Model) + ".json";
  }

  std::unique_ptr<TTempDirectory> FDir;
  simtest::TTempDir FSimDir;
  std::unique_ptr<simtest::TSimProcess> FSim;
  std::unique_ptr<simtest::TControlClient> FControl;
};

// A report is dated by the program's wall clock at its total, not when it is stored, and
// reaches the database with its serial numbers; the window only observes.
TEST_F(CountIntakeProgram, AReportIsDatedAtReceiptAndStoredWithItsSerialNumbers) {
  const TDateTime received = EncodeDateTime(2026, 3, 14, 15, 9, 26);
  TProgramOptions options = ModuleOptions();
  options.WallClock = [received] { return received; };
  TProgramModules modules(options);
  TfrmMain window(Context(modules));
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  ASSERT_TRUE(RunEventsUntil([&] { return modules.PrinterLink()->Connected(); }));
  EXPECT_EQ(FControl->Command("print " + Report("3680")).substr(0, 3), "OK ");
  ASSERT_TRUE(RunEventsUntil([&] { return window.CountsWaiting() == 1; }));
  const TIntakeTicket ticket = modules.Intake().TicketOfReport(1);
  // Delivered once its wait for serial numbers is over: everything committed, the spool empty.
  ASSERT_TRUE(RunEventsUntil([&] { return !modules.PrinterLink()->Busy() && modules.Intake().Spool().Pending().empty(); }));
  EXPECT_TRUE(modules.Intake().Committed(ticket));

  const IMemDataSet counts = modules.Store().CountList();
  ASSERT_EQ(counts->GetRecordCount(), 1);
  EXPECT_EQ(counts->First()->GetIntFieldN("WHEN"), EncodeWhen(received));
  EXPECT_EQ(SerialsOf(modules.Store(), counts->First()->GetIntFieldN("ID")), Serials3680);
  EXPECT_TRUE(window.NoticeBar()->Text().isEmpty());
}

// The bar with a total that did not add up, as the operator sees it (English), replaced by a
// newer notice, closed, and all of this run's notices listed; a refused count beeps.
TEST_F(CountIntakeProgram, TheNoticeBarShowsTheNewestNoticeUntilClosed) {
  TNoticeList notices([] { return EncodeDateTime(2026, 3, 14, 9, 41, 0); });
  TNoticeBar bar(notices);
  EXPECT_TRUE(bar.isHidden());
  TellPrinterReport(notices, {TPrinterReportNotice::rnTotalMismatch, "3680", "EUR", 4});
  bar.resize(900, bar.sizeHint().height());
  bar.show();
  FlushEvents();
  EXPECT_EQ(bar.Text(), QStringLiteral("A report of the 3680 (EUR, 4 lines) does not add up to its printed total. It was "
                                       "not stored: count again."));
  EXPECT_TRUE(MatchesGolden(Screenshot(bar), QStringLiteral("notice-bar-total-mismatch")));
  EXPECT_EQ(RecordedUI().FBeeps, 0);

  notices.Add(nsError, NoticeSourceIntake, "Notice_CountRefused", {"3590", "too large"}, true);
  EXPECT_TRUE(bar.Text().startsWith(QStringLiteral("A count of the 3590 was refused")));
  EXPECT_EQ(RecordedUI().FBeeps, 1);
  bar.CloseButton()->click();
  EXPECT_TRUE(bar.Text().isEmpty());
  EXPECT_TRUE(bar.isHidden());

  bar.ShowAllButton()->click();
  ASSERT_NE(bar.AllWindow(), nullptr);
  EXPECT_FALSE(bar.AllWindow()->isModal());
  const QStringList lines = bar.AllWindow()->findChild<QPlainTextEdit*>()->toPlainText().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("09:41:00  A report of the 3680")));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("09:41:00  A count of the 3590")));
}

// A count stored at another cash desk sharing the database on a server moves this desk's
// badge: the store's shared events are handed to the GUI thread.
TEST_F(CountIntakeProgram, ACountStoredAtAnotherDeskMovesTheBadge) {
  TFirebirdTestServer& server = SharedFirebirdTestServer();
  const std::string name = server.DatabaseName("desks.fdb");
  {
    TDBConnectParams params = server.Params("");
    params.DatabaseName = name;
    TDBDatabase(params).Create();
  }
  qputenv("ISC_USER", "SYSDBA");
  qputenv("ISC_PASSWORD", QByteArray::fromStdString(server.Password()));
  SetSetting(QStringLiteral("Strings/Database"), QString::fromStdString(name));
  TProgramModules modules(ModuleOptions());
  TfrmMain window(Context(modules));
  EXPECT_EQ(window.CountsWaiting(), 0);

  TMSDatabase4720 otherDesk({name, "SYSDBA", server.Password()});
  StoreCount(otherDesk, PrinterCountDataset("736-R", "EUR", [] {
               IMemDataSet lines = CreateMemDataSet("Lines", std::string(PrinterLinesSpecification));
               lines->AddRecord({int32_t(5000), int32_t(10), int32_t(50000)});
               return lines;
             }(),
                                            Now()),
             "736-R");
  EXPECT_TRUE(RunEventsUntil([&] { return window.CountsWaiting() == 1; }, 20s));
  qunsetenv("ISC_USER");
  qunsetenv("ISC_PASSWORD");
}

// kvt as its own process with kvt-counter-sim: killed with SIGKILL while a report's spool
// file holds its count and serial numbers (inside the delivery delay), and again after a
// delivery; started again, each count is in the database once, with its serial numbers,
// dated when its report was received.
TEST_F(CountIntakeProgram, KillingKvtLosesAndDoublesNothing) {
  const std::filesystem::path data = FDir->Path() / "data";
  const std::filesystem::path spool = data / "Vardane" / "KVT" / "spool";
  const TEnvironment environment = {{"QT_QPA_PLATFORM", "offscreen"},
                                    {"XDG_DATA_HOME", data.string()},
                                    {"XDG_CONFIG_HOME", (FDir->Path() / "config").string()},
                                    {"XDG_STATE_HOME", (FDir->Path() / "state").string()},
                                    {"KVT_PORTS_DIR", PortsDir().string()}};
  const auto startKvt = [&] {
    TChildProcess::TOptions options;
    options.Arguments = {KVT_PROGRAM, "NODOWNLOAD"};
    options.Environment = environment;
    options.OutputFile = FDir->Path() / "kvt.out";
    options.DieWithParent = true;
    return std::make_unique<TChildProcess>(options);
  };
  const auto spooled = [&] {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& f : std::filesystem::directory_iterator(spool, error))
      if (f.path().extension() == ".count") files.push_back(f.path());
    return files;
  };
  const auto spooledSerials = [&]() -> std::size_t {
    const auto files = spooled();
    if (files.size() != 1) return 0;
    try {
      return DecodeSpooledCount(ReadFileToBytes(files[0].string())).Serials.size();
    } catch (const std::exception&) {
      return 0;
    }
  };
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  std::filesystem::create_directories(FDir->Path() / "config" / "Vardane");

  // 1: SIGKILL while the report waits for its delivery, all its serial numbers spooled.
  auto kvt = startKvt();
  const TDateTime beforeFirst = Now();
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(spool); }));
  // What the counter prints before the adapter is opened waits in the terminal for it.
  EXPECT_EQ(FControl->Command("print " + Report("3680")).substr(0, 3), "OK ");
  ASSERT_TRUE(PollUntil([&] { return spooledSerials() == 4; })) << "never spooled whole";
  kvt->Kill(SIGKILL);
  EXPECT_EQ(kvt->Wait(10s), 128 + SIGKILL);
  const TDateTime afterFirst = Now();

  // 2: started again, the spool is stored first; then a second report, delivered, and SIGKILL
  // (nothing may be left to store twice at the next start).
  kvt = startKvt();
  ASSERT_TRUE(PollUntil([&] { return spooled().empty(); })) << "the spool was not replayed";
  EXPECT_EQ(FControl->Command("print " + Report("3590")).substr(0, 3), "OK ");
  ASSERT_TRUE(PollUntil([&] { return !spooled().empty(); }));
  ASSERT_TRUE(PollUntil([&] { return spooled().empty(); })) << "never delivered";
  kvt->Kill(SIGKILL);
  EXPECT_EQ(kvt->Wait(10s), 128 + SIGKILL);

  TMSDatabase4720 store({(data / "Vardane" / "KVT" / "KVT.fdb").string(), {}, {}});
  const IMemDataSet counts = store.CountList();
  ASSERT_EQ(counts->GetRecordCount(), 2);
  std::map<std::string, TMemRecord*> bySource;
  for (TMemRecord* rec : counts->All()) bySource[rec->GetUtf8FieldNC("SOURCE")] = rec;
  ASSERT_TRUE(bySource.count("3680") && bySource.count("3590"));
  EXPECT_EQ(SerialsOf(store, bySource["3680"]->GetIntFieldN("ID")), Serials3680);
  EXPECT_EQ(SerialsOf(store, bySource["3590"]->GetIntFieldN("ID")).size(), 3u);
  const int32_t when = bySource["3680"]->GetIntFieldN("WHEN");
  EXPECT_GE(when, EncodeWhen(beforeFirst) - 1);
  EXPECT_LE(when, EncodeWhen(afterFirst) + 1) << "dated when received, not when stored after the restart";
}

}  // namespace
}  // namespace kvt::test
