// The printer link end to end: kvt-counter-sim prints on a declared pseudo-terminal, the
// link finds it by its adapter's manufacturer, reads it through TSerial under a Qt event
// loop, and every report becomes one count in a temporary embedded database with its
// serial numbers, stored as the count overview stores printer results.
#include <QCoreApplication>
#include <QEventLoop>

#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLinkQt.h"
#include "PrinterLinkTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {
namespace {

// Stores what the link delivers, as the count overview does.
class TStoringOwner {
public:
  explicit TStoringOwner(TMSDatabase4720& Store) : FStore(Store) {}
  // StoreCount writes the count and its ID goes back through the reference argument; the link then
  // inserts that count's serial numbers under this ID, and the other tests show that a handler
  // leaving it at 0 keeps the count pending. Stored records the same ID so the tests can look the
  // count up in the store.
  void OnResult(const std::string& Source, const std::string& Currency, int32_t& ID, const IMemDataSet& Counts) {
    ID = StoreCount(FStore, PrinterCountDataset(Source, Currency, Counts, Now()), Source);
    Stored.push_back({Source, Currency, Rows(Counts), ID});
  }
  std::vector<TDelivered> Stored;

private:
  TMSDatabase4720& FStore;
};

class PrinterLinkWithSimulator : public TEmbeddedDatabaseTest {
protected:
  // QCoreApplication keeps references to argc and argv for its whole life, so both are static. The
  // instance check lets it be created once even when several suites run in one process.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "kvt_printerlink_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);  // lives until the process ends
  }

  // The order matters: the store must exist before the owner and the SerialInsert lambda that use
  // it, and the driver comes last because it holds the link by reference.
  void SetUp() override {
    TEmbeddedDatabaseTest::SetUp();
    std::filesystem::create_directories(PortsDir());
    std::filesystem::create_directories(FSimDir.Path() / "sys");  // no machine ports in the way
    FStore = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{DatabasePath("KVT.fdb").string(), {}, {}});
    FOwner = std::make_unique<TStoringOwner>(*FStore);
    TPrinterLinkOptions options;
    options.Ports.root = FSimDir.Path();
    options.Ports.declaredDir = PortsDir();
    // Serial numbers go straight to the embedded database, under the ID the owner's OnResult
    // returned for the count.
    options.SerialInsert = [this](int32_t ID, std::string_view Currency, std::string_view Serial, int32_t Denom) {
      return FStore->SerialInsert(ID, Currency, Serial, Denom);
    };
    FLink = std::make_unique<TRuzezEzudavaPrinterLink>(std::move(options));
    FLink->SetOnCountResult(TPrintResultEvent(FOwner.get(), &TStoringOwner::OnResult));
    FDriver = std::make_unique<TPrinterLinkQtDriver>(*FLink, std::make_unique<platform::TDeclaredPortsWatcher>(PortsDir()));
  }

  // Torn down in reverse of the order of use: the driver refers to the link, and the link's
  // SerialInsert lambda refers to FStore, so each goes before what it uses.
  void TearDown() override {
    FDriver.reset();
    FLink.reset();
    FSim.reset();
    FStore.reset();
    TEmbeddedDatabaseTest::TearDown();
  }

  std::filesystem::path PortsDir() const { return FSimDir.Path() / "ports"; }

  // The simulator's first output line is the path of the pseudo-terminal it declared. The control
  // client is opened only after that line, once the simulator is up. A failed ASSERT here returns
  // only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartSimulator() {
    FSim = std::make_unique<simtest::TSimProcess>(
        KVT_COUNTER_SIM, std::vector<std::string>{"--fast", "--control", (FSimDir.Path() / "ctl").string(),
                                                  "--ports-dir", PortsDir().string()});
    auto path = FSim->ReadLine(15s);  // a sanitized build starts slowly on a busy machine
    ASSERT_TRUE(path.has_value());
    FSimPath = *path;
    FControl = std::make_unique<simtest::TControlClient>(FSimDir.Path() / "ctl");
  }

  // Runs the event loop until Done holds.
  static bool RunUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    return true;
  }

  std::vector<std::string> StoredSerials(int32_t ID) {
    std::vector<std::string> serials;
    const IMemDataSet list = FStore->SerialList(ID);  // held: All() does not keep it alive
    for (TMemRecord* r : list->All()) serials.push_back(r->GetUtf8FieldNC("SERIAL"));
    return serials;
  }

  TCapture FLog;
  simtest::TTempDir FSimDir;
  std::unique_ptr<TMSDatabase4720> FStore;
  std::unique_ptr<TStoringOwner> FOwner;
  std::unique_ptr<TRuzezEzudavaPrinterLink> FLink;
  std::unique_ptr<TPrinterLinkQtDriver> FDriver;
  std::unique_ptr<simtest::TSimProcess> FSim;
  std::unique_ptr<simtest::TControlClient> FControl;
  std::string FSimPath;
};

// Each model's sample report is printed in turn through the control socket and must add exactly
// one stored count.
TEST_F(PrinterLinkWithSimulator, EachModelsReportBecomesOneStoredCount) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  ASSERT_TRUE(RunUntil([&] { return FLink->Connected(); }));
  EXPECT_EQ(FLink->PortPath(), FSimPath);
  struct TCase {
    std::string_view Model, Currency;
    std::size_t Lines;
    std::vector<std::string> Serials;
  } cases[] = {
      {"736-R", "EUR", 2, {}},
      {"3680", "EUR", 4, {"WA1837264509", "WA1837264518", "WA1837264527", "UA3108726514"}},
      {"3390", "CHF", 4, {}},
      {"3170", "EUR", 8, {}},
      {"3590", "EUR", 4, {"UA3108726514", "UA3108726523", "SE0412378851"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Model));
    const std::size_t before = FOwner->Stored.size();
    // The sample reports of resources/sim, the ones the capture tests replay.
    const std::string report = std::string(KVT_SOURCE_DIR) + "/resources/sim/counter-" + std::string(c.Model) + ".json";
    EXPECT_EQ(FControl->Command("print " + report).substr(0, 3), "OK ");
    ASSERT_TRUE(RunUntil([&] { return FOwner->Stored.size() > before; }));
    // The result is not asserted: this only lets serial numbers printed after the total reach the
    // store before they are compared.
    RunUntil([&] { return !FLink->Busy(); }, 3s);
    ASSERT_EQ(FOwner->Stored.size(), before + 1);
    const TDelivered& count = FOwner->Stored.back();
    EXPECT_EQ(count.Source, c.Model);
    EXPECT_EQ(count.Currency, c.Currency);
    EXPECT_EQ(count.Rows.size(), c.Lines);
    EXPECT_EQ(StoredSerials(count.ID), c.Serials);
    IMemDataSet row = FStore->CountList();
    TMemRecord* stored = nullptr;
    for (TMemRecord* r : row->All())
      if (r->GetIntFieldN("ID") == count.ID) stored = r;
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetIntFieldN("STATUS"), 1);
    EXPECT_EQ(stored->GetUtf8FieldNC("SOURCE"), c.Model);
  }
  // Every count found an owner that stored it, so none is left waiting.
  EXPECT_EQ(FLink->PendingDeliveries(), 0u);
}

// The reply to "plug" is "OK " followed by the new terminal's path. The link must reopen that
// path, not the old one, before the next report is printed.
TEST_F(PrinterLinkWithSimulator, AnUnpluggedAdapterIsFoundAgainWhenPluggedIn) {
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  ASSERT_TRUE(RunUntil([&] { return FLink->Connected(); }));
  EXPECT_EQ(FControl->Command("unplug"), "OK");
  ASSERT_TRUE(RunUntil([&] { return !FLink->Connected(); }));
  const std::string reply = FControl->Command("plug");
  ASSERT_EQ(reply.substr(0, 3), "OK ");
  const std::string newPath = reply.substr(3);
  ASSERT_TRUE(RunUntil([&] { return FLink->Connected() && FLink->PortPath() == newPath; }));
  EXPECT_EQ(FControl->Command("print 736-R split noise").substr(0, 3), "OK ");
  ASSERT_TRUE(RunUntil([&] { return FOwner->Stored.size() == 1; }));
  EXPECT_EQ(FOwner->Stored[0].Source, "736-R");
}

// The link starts before the counter is plugged in and finds it when it appears.
TEST_F(PrinterLinkWithSimulator, AnAdapterPluggedInLaterIsFound) {
  // Done never holds, so the event loop just runs for 300 ms with no port declared, to show that
  // the link stays unconnected.
  RunUntil([] { return false; }, 300ms);
  EXPECT_FALSE(FLink->Connected());
  ASSERT_NO_FATAL_FAILURE(StartSimulator());
  ASSERT_TRUE(RunUntil([&] { return FLink->Connected(); }));
  EXPECT_EQ(FLink->PortPath(), FSimPath);
}

}  // namespace
}  // namespace kvt::test
