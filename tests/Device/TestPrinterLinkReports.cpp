// Reports read line by line through the link, without a port: the counters' printouts,
// the checks against the total, the delivery deadline on a clock the test moves, and what
// happens to a count nobody stored.
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/PlatformTestSupport.h"
#include "PrinterLinkTestSupport.h"

namespace kvt::test {
namespace {

class PrinterReports : public ::testing::Test {
protected:
  PrinterReports()
      : FLink({.Ports = {},
               .Clock = FClock.Function(),
               .SerialInsert = FSerials.Function(),
               .Port = {},
               .OnNotice = [this](const TPrinterReportNotice& N) { FNotices.push_back(N); },
               .OnOpenFailed = {},
               .WallClock = {},
               .Reports = {}}) {
    FLink.SetOnCountResult(FResults.Handler());
  }
  void Feed(std::string_view Bytes) { FLink.ProcessCapture(Bytes); }
  void Advance(std::chrono::milliseconds Time) {
    FClock.Now += Time;
    FLink.Tick();
  }
  // Long enough for any armed deadline.
  void Settle() { Advance(5s); }

  TCapture FLog;  // keeps the link's log lines off stderr
  TFakeClock FClock;
  TResultRecorder FResults;
  TSerialRecorder FSerials;
  std::vector<TPrinterReportNotice> FNotices;
  TRuzezEzudavaPrinterLink FLink;
};

// The capture of Model up to the end of the line holding Text.
std::string CaptureUpTo(std::string_view Model, std::string_view Text) {
  const std::string capture = SimCapture(Model);
  return capture.substr(0, capture.find('\n', capture.find(Text)) + 1);
}

const std::string Report736R = Printout({"      736-R  CURRENCY COUNTER", "2019-05-21 10:30", "EUR", "DENO     PCS       VALUE",
                                         "------------------------", "  50      10         500", "  20       5         100",
                                         "------------------------", "TOT       15         600"});

TEST_F(PrinterReports, A736RReportIsDeliveredWithItsTotal) {
  Feed(Report736R);
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FResults.Offers[0].Source, "736-R");
  EXPECT_EQ(FResults.Offers[0].Currency, "EUR");
  EXPECT_EQ(FResults.Offers[0].Rows, (std::vector<TRow>{{5000, 10, 50000}, {2000, 5, 10000}}));
  EXPECT_FALSE(FLink.Busy());
  Settle();
  EXPECT_EQ(FResults.Offers.size(), 1u);
}

TEST_F(PrinterReports, AReportThatDoesNotAddUpIsNotDelivered) {
  struct TCase {
    std::string_view Name, From, To;
  } cases[] = {
      {"total one unit off", "TOT       15         600", "TOT       15         601"},
      {"count total off", "TOT       15         600", "TOT       16         600"},
      {"value is not denomination x count", "  50      10         500", "  50      10         499"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name));
    std::string report = Report736R;
    report.replace(report.find(c.From), c.From.size(), c.To);
    Feed(report);
    Settle();
    EXPECT_TRUE(FResults.Offers.empty());
    EXPECT_EQ(FLink.State(), psHeader);
  }
  // The link reads the next report as usual.
  Feed(Report736R);
  EXPECT_EQ(FResults.Offers.size(), 1u);
}

const std::string Report3680Head = std::string("\x1b!0   CASH REPORT\x1b!\x00\r\n", 23) +
                                   Printout({"EUR", "DENO           PCS        AMOUNT", "--------------------------------",
                                             "EUR    200       3           600", "EUR     50      40          2000",
                                             "--------------------------------", "TOTAL           43          2600"});

TEST_F(PrinterReports, ATotalArmsTheDeadlineAndEverySerialNumberPushesItBack) {
  Feed(Report3680Head);
  EXPECT_EQ(FLink.Source(), "3680");  // recognised by its print-mode header
  EXPECT_EQ(FLink.State(), psWait);
  Advance(1999ms);
  EXPECT_TRUE(FResults.Offers.empty());
  Feed(Printout({"", "SERIAL NO.", "EUR    200  WA1837264509"}));
  Advance(1500ms);
  Feed(Printout({"EUR    200  WA1837264518"}));
  Advance(1999ms);
  EXPECT_TRUE(FResults.Offers.empty());
  Advance(1ms);
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FResults.Offers[0].Source, "3680");
  EXPECT_EQ(FResults.Offers[0].Rows, (std::vector<TRow>{{20000, 3, 60000}, {5000, 40, 200000}}));
  EXPECT_EQ(FSerials.Inserted, (std::vector<TInsertedSerial>{{100, "EUR", "WA1837264509", 20000},
                                                             {100, "EUR", "WA1837264518", 20000}}));
  EXPECT_EQ(FLink.State(), psHeader);
}

// Serial numbers after a total that does not match must not deliver the lines with them.
TEST_F(PrinterReports, ATotalThatDoesNotMatchDropsTheCountAndItsSerialNumbers) {
  std::string report = Report3680Head;
  report.replace(report.find("2600"), 4, "2601");
  Feed(report + Printout({"SERIAL NO.", "EUR    200  WA1837264509"}));
  Settle();
  EXPECT_TRUE(FResults.Offers.empty());
  EXPECT_TRUE(FSerials.Inserted.empty());
  EXPECT_TRUE(LogContains(FLog, "does not add up to its total"));
  Feed(Report3680Head);
  Settle();
  EXPECT_EQ(FResults.Offers.size(), 1u);
}

TEST_F(PrinterReports, WithoutSerialNumbersTheCountArrivesTwoSecondsAfterItsTotal) {
  Feed(Report3680Head);
  Advance(1999ms);
  EXPECT_TRUE(FResults.Offers.empty());
  Advance(1ms);
  EXPECT_EQ(FResults.Offers.size(), 1u);
  EXPECT_TRUE(FSerials.Inserted.empty());
}

TEST_F(PrinterReports, ACurrencyPrintedAsEuroIsDeliveredAsEur) {
  Feed(Printout({"DENOMINATION     PCS      AMOUNT", "-----", "EURO    20         3          60", "-----",
                 "TOTAL              3          60"}));
  Settle();
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FResults.Offers[0].Source, "3590");
  EXPECT_EQ(FResults.Offers[0].Currency, "EUR");
  EXPECT_EQ(FResults.Offers[0].Rows, (std::vector<TRow>{{2000, 3, 6000}}));
}

// The simulator's printouts of every model, replayed from their captures.
TEST_F(PrinterReports, EveryModelsCaptureReplaysToOneCount) {
  struct TCase {
    std::string_view Model, Currency;
    std::vector<TRow> Rows;
    std::size_t Serials;
  } cases[] = {
      {"736-R", "EUR", {{5000, 10, 50000}, {2000, 5, 10000}}, 0},
      {"3680", "EUR", {{20000, 3, 60000}, {10000, 12, 120000}, {5000, 40, 200000}, {500, 18, 9000}}, 4},
      {"3390", "CHF", {{100000, 2, 200000}, {10000, 31, 310000}, {2000, 64, 128000}, {1000, 120, 120000}}, 0},
      {"3170", "EUR", {{1, 312, 312}, {2, 187, 374}, {5, 240, 1200}, {10, 155, 1550}, {20, 96, 1920}, {50, 71, 3550},
                       {100, 58, 5800}, {200, 44, 8800}}, 0},
      {"3590", "EUR", {{10000, 4, 40000}, {5000, 10, 50000}, {2000, 5, 10000}, {1000, 7, 7000}}, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Model));
    FResults.Offers.clear();
    FSerials.Inserted.clear();
    Feed(SimCapture(c.Model));
    Settle();
    ASSERT_EQ(FResults.Offers.size(), 1u);
    EXPECT_EQ(FResults.Offers[0].Source, c.Model);
    EXPECT_EQ(FResults.Offers[0].Currency, c.Currency);
    EXPECT_EQ(FResults.Offers[0].Rows, c.Rows);
    EXPECT_EQ(FSerials.Inserted.size(), c.Serials);
    for (const TInsertedSerial& s : FSerials.Inserted) EXPECT_EQ(s.CountID, FResults.Offers[0].ID);
  }
}

// The model a header named is not carried into the next report: after a coin counter's
// report a banknote report is not read with decimal amounts and stored as coins.
TEST_F(PrinterReports, TheModelIsRecognisedAgainForEveryReport) {
  for (std::string_view before : {"3170", "736-R", "3390", "3680"}) {
    SCOPED_TRACE(std::string(before));
    FResults.Offers.clear();
    Feed(SimCapture(before));
    Settle();
    Feed(SimCapture("3590"));
    Settle();
    ASSERT_EQ(FResults.Offers.size(), 2u);
    EXPECT_EQ(FResults.Offers[1].Source, "3590");
    EXPECT_EQ(FResults.Offers[1].Currency, "EUR");
    EXPECT_EQ(FResults.Offers[1].Rows.size(), 4u);
  }
}

// The next report begins before the deadline of the last one passed: the line that ends
// the serial numbers is its header.
TEST_F(PrinterReports, AReportRightAfterSerialNumbersKeepsItsHeader) {
  Feed(Report3680Head + Printout({"SERIAL NO.", "EUR    200  WA1837264509"}));
  Feed(Report3680Head);
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FLink.Source(), "3680");
  Settle();
  ASSERT_EQ(FResults.Offers.size(), 2u);
  EXPECT_EQ(FResults.Offers[1].Source, "3680");
}

// A report waiting for serial numbers is delivered when the next report begins, and the
// new report is read whole: nothing is lost or joined to the wrong count.
TEST_F(PrinterReports, TheNextReportEndsTheWaitForSerialNumbers) {
  Feed(Report3680Head);
  Feed(Printout({"MACHINE NO. 3680-0021", "DATE 21/05/2024  11:02"}));  // trailer lines keep the wait
  EXPECT_EQ(FLink.State(), psWait);
  Feed(Report736R);
  ASSERT_EQ(FResults.Offers.size(), 2u);
  EXPECT_EQ(FResults.Offers[0].Source, "3680");
  EXPECT_EQ(FResults.Offers[0].Rows, (std::vector<TRow>{{20000, 3, 60000}, {5000, 40, 200000}}));
  EXPECT_EQ(FResults.Offers[1].Source, "736-R");
  EXPECT_EQ(FResults.Offers[1].Rows, (std::vector<TRow>{{5000, 10, 50000}, {2000, 5, 10000}}));
  Settle();
  EXPECT_EQ(FResults.Offers.size(), 2u);
}

// Blank lines and noise ending in CR inside a report change nothing.
TEST_F(PrinterReports, BlankLinesAndNoiseInsideAReportAreSkipped) {
  const std::string noise = "\x11\x1b@  ** PAPER OK **\r";
  Feed("\r\n\r\n" + noise + "2019-05-21 10:30\r\nEUR\r\n\r\nDENO\r\n----\r\n  50  10  500\r\n\r\n \t \r\n");
  Feed(noise + "  20  5  100\r\n----\r\n\r\nTOT  15  600\r\n");
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FResults.Offers[0].Rows, (std::vector<TRow>{{5000, 10, 50000}, {2000, 5, 10000}}));
}

TEST_F(PrinterReports, NumbersBeyond32BitsMakeTheLineNotParsed) {
  struct TCase {
    std::string_view Line, Total;
    bool Delivered;
  } cases[] = {
      {"EUR 21474836 1 21474836", "TOTAL 1 21474836", true},  // the largest denomination that fits
      {"EUR 21474837 1 21474837", "TOTAL 1 21474837", false},
      {"EUR 50000 50000 2500000000", "TOTAL 50000 2500000000", false},
      {"EUR 1 99999999999999999999 1", "TOTAL 99999999999999999999 1", false},
      {"EUR 1 2147483647 2147483647", "TOTAL 2147483647 2147483647", false},  // the value x 100 does not fit
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Line));
    FResults.Offers.clear();
    Feed(Printout({"DENOMINATION", "----", c.Line, "----", c.Total}));
    Settle();
    EXPECT_EQ(FResults.Offers.size(), c.Delivered ? 1u : 0u);
    EXPECT_EQ(FLink.State(), psHeader);
  }
  Feed(SimCapture("3590"));
  Settle();
  EXPECT_EQ(FResults.Offers.size(), 1u);
}

TEST_F(PrinterReports, ADenominationPrintedTwiceAddsToItsRow) {
  Feed(Printout({"DENOMINATION", "----", "EUR 50 10 500", "EUR 20 1 20", "EUR 50 2 100", "----", "TOTAL 13 620"}));
  Settle();
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FResults.Offers[0].Rows, (std::vector<TRow>{{5000, 12, 60000}, {2000, 1, 2000}}));
}

// A 736-R delivers with its total; serial numbers printed after it belong to that count and
// must not make a second, empty count.
TEST_F(PrinterReports, SerialNumbersAfterADeliveredCountJoinIt) {
  Feed(Report736R + Printout({"", "SERIAL NO.", "EUR 50 SE0412378851", "EUR 20 SE0412378860"}));
  Settle();
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FSerials.Inserted, (std::vector<TInsertedSerial>{{100, "EUR", "SE0412378851", 5000},
                                                             {100, "EUR", "SE0412378860", 2000}}));
  // Once another report began, stray serial numbers have no count to join.
  Feed(Report736R);
  Feed(Printout({"DENOMINATION", "PAPER OUT", "SERIAL NUMBERS", "EUR 50 SE0412378869"}));
  Settle();
  EXPECT_EQ(FResults.Offers.size(), 2u);
  EXPECT_EQ(FSerials.Inserted.size(), 2u);
}

// The count is stored; serial numbers the store refuses for a moment are tried again
// later, under the same count, rather than lost.
TEST_F(PrinterReports, SerialNumbersTheStoreRefusedAreTriedAgain) {
  FSerials.Refuse = 2;
  Feed(SimCapture("3590"));
  Settle();
  const std::vector<TDelivered> stored = FResults.Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(FSerials.Inserted.size(), 1u);
  EXPECT_EQ(FLink.UnstoredSerials(), 2u);

  FSerials.Refuse = 1;  // still busy at the first retry
  Advance(TRuzezEzudavaPrinterLink::SerialRetryDelay);
  EXPECT_EQ(FLink.UnstoredSerials(), 1u);
  Advance(TRuzezEzudavaPrinterLink::SerialRetryDelay);
  EXPECT_EQ(FLink.UnstoredSerials(), 0u);
  ASSERT_EQ(FSerials.Inserted.size(), 3u);
  for (const TInsertedSerial& s : FSerials.Inserted) EXPECT_EQ(s.CountID, stored[0].ID);
}

TEST_F(PrinterReports, ACountNobodyStoredIsKeptForTheNextHandler) {
  FLink.SetOnCountResult(nullptr);
  Feed(SimCapture("3590"));
  Settle();
  EXPECT_EQ(FLink.PendingDeliveries(), 1u);
  EXPECT_TRUE(FSerials.Inserted.empty());  // never under a stale or made-up ID

  FResults.Mode = TResultRecorder::rmThrow;
  FLink.SetOnCountResult(FResults.Handler());
  FLink.Tick();
  EXPECT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FLink.PendingDeliveries(), 1u);
  EXPECT_TRUE(FSerials.Inserted.empty());

  FResults.Mode = TResultRecorder::rmRefuse;  // the handler leaves the ID at 0
  Feed(SimCapture("736-R"));
  EXPECT_EQ(FLink.PendingDeliveries(), 2u);
  EXPECT_TRUE(FSerials.Inserted.empty());

  FResults.Mode = TResultRecorder::rmStore;
  FLink.SetOnCountResult(FResults.Handler());
  FLink.Tick();
  EXPECT_EQ(FLink.PendingDeliveries(), 0u);
  const std::vector<TDelivered> stored = FResults.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Source, "3590");
  EXPECT_EQ(stored[1].Source, "736-R");
  ASSERT_EQ(FSerials.Inserted.size(), 3u);
  for (const TInsertedSerial& s : FSerials.Inserted) EXPECT_EQ(s.CountID, stored[0].ID);
}

TEST_F(PrinterReports, BusyWhileAReportIsRead) {
  EXPECT_FALSE(FLink.Busy());
  Feed(Printout({"2019-05-21 10:30", "EUR"}));
  EXPECT_TRUE(FLink.Busy());
  EXPECT_EQ(FLink.State(), psDateTime);
}

TEST(PrinterAdapter, OnlyACountersUsbSerialAdapterIsTaken) {
  struct TCase {
    std::string_view Manufacturer, Vid, Pid;
    bool Taken;
  } cases[] = {
      {"Prolific Technology Inc.", "067B", "2303", true},
      {"Prolific", "", "", true},                          // declared without USB identity
      {"Prolific Technology Inc.", "04D8", "000A", false},  // the scale, whatever it calls itself
      {"", "067B", "2303", true},                          // manufacturer unreadable, still a USB adapter
      {"", "", "", false},                                 // a built-in port
      {"", "04D8", "000B", false},
      {"FTDI", "0403", "6001", false},
      {"prolific", "067B", "2303", false},                 // the text is compared as it is
  };
  for (const TCase& c : cases) {
    platform::TPortInfo port;
    port.manufacturer = c.Manufacturer;
    port.vid = c.Vid;
    port.pid = c.Pid;
    EXPECT_EQ(TRuzezEzudavaPrinterLink::IsCounterAdapter(port), c.Taken) << c.Manufacturer << " " << c.Vid;
  }
}

// The link on a real port: found through its declaration, opened 250 ms later, fed in one
// write, closed when the reader ends.
class PrinterLinkOnPty : public ::testing::Test {
protected:
  PrinterLinkOnPty() {
    std::filesystem::create_directories(FDir.Path() / "ports");
    std::filesystem::create_directories(FDir.Path() / "sys");
    DeclarePort(FPty.Path(), "Prolific Technology Inc.");
    TPrinterLinkOptions options;
    options.Ports.root = FDir.Path();
    options.Ports.declaredDir = FDir.Path() / "ports";
    options.Clock = FClock.Function();
    FLink = std::make_unique<TRuzezEzudavaPrinterLink>(std::move(options));
    FLink->SetOnCountResult(FResults.Handler());
  }
  void DeclarePort(const std::string& Path, std::string_view Manufacturer) {
    std::ofstream(FDir.Path() / "ports" / "adapter.port")
        << "path=" << Path << "\nvid=067B\npid=2303\nmanufacturer=" << Manufacturer << "\n";
  }
  void Connect() {
    FLink->DeviceChange();
    FClock.Now += 249ms;
    FLink->Tick();
    ASSERT_FALSE(FLink->Connected());
    FClock.Now += 1ms;
    FLink->Tick();
    ASSERT_TRUE(FLink->Connected());
  }

  TCapture FLog;
  platform::test::TTempDir FDir;
  TPseudoTerminal FPty;
  TFakeClock FClock;
  TResultRecorder FResults;
  std::unique_ptr<TRuzezEzudavaPrinterLink> FLink;
};

// The total stands behind blank lines: the same receive event reads it, it does not wait
// for more bytes.
TEST_F(PrinterLinkOnPty, LinesBehindABlankLineAreTakenInTheSameRound) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(FLink->PortPath(), FPty.Path());
  std::string report = Report736R;
  report.insert(report.find("TOT"), "\r\n \r\n");
  FPty.Write(report);
  const auto size = static_cast<int32_t>(report.size());
  // Every byte is in the ring before the owner hears of any: one receive event for all.
  for (int i = 0; i < 1000 && FLink->Serial().RxBufferCount() < size; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(FLink->Serial().RxBufferCount(), size);
  FLink->Serial().ProcessNotifications();
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FResults.Offers[0].Rows, (std::vector<TRow>{{5000, 10, 50000}, {2000, 5, 10000}}));
  EXPECT_EQ(FLink->Serial().RxBufferCount(), 0);
}

TEST_F(PrinterLinkOnPty, AnEndedReaderDisconnectsUntilThePortsChange) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  FPty.Unplug();
  // The reader ends first (the link reports itself disconnected at once); the port is closed
  // when its notification reaches this thread.
  ASSERT_TRUE(PumpUntil(FLink->Serial(), [&] { return !FLink->Serial().Active(); }));
  EXPECT_FALSE(FLink->Connected());
  // Plugged in again (a new terminal): the next change of the ports opens it.
  TPseudoTerminal again;
  DeclarePort(again.Path(), "Prolific Technology Inc.");
  FLink->DeviceChange();
  FClock.Now += 250ms;
  FLink->Tick();
  EXPECT_TRUE(FLink->Connected());
  EXPECT_EQ(FLink->PortPath(), again.Path());
}

// A port named by its path is the counter's port even when no enumeration lists it, and
// an adapter found alongside is left alone.
TEST_F(PrinterLinkOnPty, ANamedPortIsOpenedWhateverIsDeclared) {
  TPseudoTerminal plain;
  TPrinterLinkOptions options;
  options.Ports.root = FDir.Path();
  options.Ports.declaredDir = FDir.Path() / "ports";
  options.Clock = FClock.Function();
  options.Port = plain.Path();
  TRuzezEzudavaPrinterLink link(std::move(options));
  link.DeviceChange();
  FClock.Now += 250ms;
  link.Tick();
  EXPECT_TRUE(link.Connected());
  EXPECT_EQ(link.PortPath(), plain.Path());
}

// A report cut short in its count lines (the paper ran out, the counter was switched off)
// leaves nothing behind: the next report, of any model, is recognised by its own header
// and stored under its own model, and the cut one is told as not stored.
TEST_F(PrinterReports, AReportCutShortLeavesNothingThatShapesTheNext) {
  struct TCase {
    std::string_view Cut, CutAfter, Next;
  } cases[] = {
      {"736-R", "  50      10         500", "3680"}, {"3680", "EUR    100      12", "3390"},
      {"3390", "100                 31", "3170"},   {"3170", " 2   0.02", "3590"},
      {"3590", "EUR     50        10", "736-R"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Cut) + " cut, then " + std::string(c.Next));
    FResults.Offers.clear();
    FNotices.clear();
    Feed(CaptureUpTo(c.Cut, c.CutAfter));
    Feed(SimCapture(c.Next));
    Settle();
    ASSERT_EQ(FResults.Offers.size(), 1u);
    EXPECT_EQ(FResults.Offers[0].Source, c.Next);
    ASSERT_EQ(FNotices.size(), 1u);
    EXPECT_EQ(FNotices[0].Kind, TPrinterReportNotice::rnCutShort);
    EXPECT_EQ(FNotices[0].Source, c.Cut);
    EXPECT_GE(FNotices[0].Lines, 1);
  }
}

// The owner stops listening at three moments of a report: what is complete with its total
// is delivered at once (with the serial numbers read so far), what is not is told.
TEST_F(PrinterReports, FinishDeliversACompleteReportAndTellsACutOne) {
  const std::string serials = Report3680Head + Printout({"", "SERIAL NO.", "EUR    200  WA1837264509"});
  struct TCase {
    std::string_view Name;
    std::string Bytes;
    std::size_t Offers, Serials;
    bool CutShort;
  } cases[] = {
      {"during the count lines", CaptureUpTo("3680", "EUR     50"), 0, 0, true},
      {"in the delivery delay after the total", Report3680Head, 1, 0, false},
      {"while serial numbers arrive", serials, 1, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name));
    FResults.Offers.clear();
    FSerials.Inserted.clear();
    FNotices.clear();
    Feed(c.Bytes);
    EXPECT_TRUE(FResults.Offers.empty());
    FLink.Finish();
    EXPECT_EQ(FResults.Offers.size(), c.Offers);
    EXPECT_EQ(FSerials.Inserted.size(), c.Serials);
    EXPECT_EQ(FNotices.size(), c.CutShort ? 1u : 0u);
    if (c.Offers > 0) {
      EXPECT_EQ(FResults.Offers[0].Source, "3680");
    }
    EXPECT_FALSE(FLink.Busy());
    Settle();
    EXPECT_EQ(FResults.Offers.size(), c.Offers);
  }
}

TEST_F(PrinterReports, ATotalThatDoesNotAddUpIsTold) {
  std::string report = Report3680Head;
  report.replace(report.find("2600"), 4, "2601");
  Feed(report);
  Settle();
  EXPECT_TRUE(FResults.Offers.empty());
  ASSERT_EQ(FNotices.size(), 1u);
  EXPECT_EQ(FNotices[0].Kind, TPrinterReportNotice::rnTotalMismatch);
  EXPECT_EQ(FNotices[0].Source, "3680");
  EXPECT_EQ(FNotices[0].Lines, 2);
}

// The adapter goes away while its report waits for serial numbers: the count is stored at
// once and told as possibly incomplete; a report cut in its lines is told as not stored.
TEST_F(PrinterLinkOnPty, AnUnpluggedAdapterEndsItsReport) {
  std::vector<TPrinterReportNotice> notices;
  TPrinterLinkOptions options;
  options.Ports.root = FDir.Path();
  options.Ports.declaredDir = FDir.Path() / "ports";
  options.Clock = FClock.Function();
  options.OnNotice = [&](const TPrinterReportNotice& N) { notices.push_back(N); };
  FLink = std::make_unique<TRuzezEzudavaPrinterLink>(std::move(options));
  FLink->SetOnCountResult(FResults.Handler());
  ASSERT_NO_FATAL_FAILURE(Connect());
  FPty.Write(Report3680Head);
  ASSERT_TRUE(PumpUntil(FLink->Serial(), [&] { return FLink->State() == psWait; }));
  FPty.Unplug();
  ASSERT_TRUE(PumpUntil(FLink->Serial(), [&] { return !FLink->Serial().Active(); }));
  ASSERT_EQ(FResults.Offers.size(), 1u);
  EXPECT_EQ(FResults.Offers[0].Source, "3680");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Kind, TPrinterReportNotice::rnCutAfterTotal);
  EXPECT_FALSE(FLink->Busy());
  EXPECT_EQ(FLink->Source(), "3590");
}

}  // namespace
}  // namespace kvt::test
