// The money counters' reports through the count intake: dated by the wall clock when the
// report is complete, on disk while the link still waits for serial numbers, stored with
// every serial number (also the late ones of a 736-R), and the reports and ports that did not
// become a count told as operator notices.

#include <gtest/gtest.h>

#include "DataSet/UnitDateTime.h"
#include "Device/PrinterLinkTestSupport.h"
#include "Intake/IntakeTestSupport.h"
#include "Intake/UnitCountIntake.h"
#include "Intake/UnitNotices.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"

namespace kvt::test {
namespace {

const std::string Report3680 = std::string("\x1b!0   CASH REPORT\x1b!\x00\r\n", 23) +
                               Printout({"EUR", "DENO           PCS        AMOUNT", "--------------------------------",
                                         "EUR    200       3           600", "EUR     50      40          2000",
                                         "--------------------------------", "TOTAL           43          2600"});
const std::string Serials3680 =
    Printout({"", "SERIAL NO.", "EUR    200  WA1837264509", "EUR    200  WA1837264518"});
const std::string Report736R = Printout({"2019-05-21 10:30", "EUR", "DENO     PCS       VALUE", "----",
                                         "  50      10         500", "  20       5         100", "----",
                                         "TOT       15         600"});

class IntakePrinter : public TEmbeddedDatabaseTest {
protected:
  void SetUp() override {
    TEmbeddedDatabaseTest::SetUp();
    FStore = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{DatabasePath().string(), {}, {}});
    FTarget = std::make_unique<TStoreCountTarget>(*FStore);
    FIntake = std::make_unique<TCountIntake>(TCountIntakeOptions{SpoolDir(), FTarget.get(), &FTimer, &FNotices});
    TPrinterLinkOptions options;
    options.Clock = FClock.Function();
    options.WallClock = [this] { return FWall; };
    options.Reports = FIntake->PrinterHooks();
    options.OnNotice = [this](const TPrinterReportNotice& Notice) { TellPrinterReport(FNotices, Notice); };
    options.OnOpenFailed = [this](const std::string& Path, int Errno) {
      TellPortOpenFailed(FNotices, NoticeSourceCounter, Path, Errno);
    };
    FLink = std::make_unique<TRuzezEzudavaPrinterLink>(std::move(options));
  }
  void TearDown() override {
    FLink.reset();
    FIntake.reset();
    FStore.reset();
    TEmbeddedDatabaseTest::TearDown();
  }

  std::filesystem::path SpoolDir() const { return FDirectory->Path() / "spool"; }
  void Feed(std::string_view Bytes, TDateTime Wall) {
    FWall = Wall;
    FLink->ProcessCapture(Bytes);
  }
  void Advance(std::chrono::milliseconds By) {
    FClock.Now += By;
    FLink->Tick();
  }
  std::vector<std::string> SerialsOf(int32_t ID) {
    std::vector<std::string> serials;
    for (const TCountSerial& s : FTarget->SerialsOf(ID)) serials.push_back(s.Serial);
    return serials;
  }
  TSpooledCount OnlySpooled() {
    const std::vector<std::string> files = FilesWith(SpoolDir(), ".count");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? TSpooledCount{} : FIntake->Spool().Read(files[0]);
  }

  TFakeClock FClock;
  TDateTime FWall = 0;
  TManualTimer FTimer;
  TNoticeList FNotices;
  std::unique_ptr<TMSDatabase4720> FStore;
  std::unique_ptr<TStoreCountTarget> FTarget;
  std::unique_ptr<TCountIntake> FIntake;
  std::unique_ptr<TRuzezEzudavaPrinterLink> FLink;
};

// A 3680 report: complete at its total, dated then, on disk and in the database while the
// link waits out its delivery delay; its serial numbers join the spooled count as they are
// read; the spool file goes once the report is delivered and everything is committed.
TEST_F(IntakePrinter, AReportIsDatedWhenCompleteAndSpooledThroughItsDeliveryDelay) {
  const TDateTime atTotal = EncodeDateTime(2025, 6, 2, 11, 2, 7);
  const TDateTime later = EncodeDateTime(2025, 6, 2, 11, 2, 9);
  Feed(Report3680, atTotal);
  const TIntakeTicket ticket = FIntake->TicketOfReport(1);
  ASSERT_NE(ticket, 0u);
  EXPECT_EQ(OnlySpooled().Moment, atTotal);
  EXPECT_EQ(FIntake->State(ticket), isStored);
  EXPECT_FALSE(FIntake->Committed(ticket) && FilesWith(SpoolDir(), ".count").empty());

  Feed(Serials3680, later);
  EXPECT_EQ(OnlySpooled().Serials.size(), 2u);
  Advance(1900ms);
  EXPECT_EQ(FilesWith(SpoolDir(), ".count").size(), 1u);  // still waiting for more serial numbers
  Advance(200ms);
  EXPECT_TRUE(FilesWith(SpoolDir(), ".count").empty());
  EXPECT_TRUE(FIntake->Committed(ticket));

  const IMemDataSet counts = FStore->CountList();
  ASSERT_EQ(counts->GetRecordCount(), 1);
  TMemRecord* row = counts->First();
  EXPECT_EQ(row->GetIntFieldN("WHEN"), EncodeWhen(atTotal));
  EXPECT_EQ(row->GetUtf8FieldNC("SOURCE"), "3680");
  EXPECT_EQ(row->GetIntFieldN("TOTAL"), 260000);
  EXPECT_EQ(SerialsOf(row->GetIntFieldN("ID")), (std::vector<std::string>{"WA1837264509", "WA1837264518"}));
}

// A 736-R delivers with its total; serial numbers printed after it still belong to it: its
// spool file comes back for them and goes again once they are stored under the same count.
TEST_F(IntakePrinter, LateSerialNumbersOfA736RJoinTheirStoredCount) {
  Feed(Report736R, EncodeDateTime(2025, 6, 2, 10, 30, 0));
  const TIntakeTicket ticket = FIntake->TicketOfReport(1);
  EXPECT_TRUE(FIntake->Committed(ticket));
  EXPECT_TRUE(FilesWith(SpoolDir(), ".count").empty());

  Feed(Printout({"SERIAL NUMBERS", "EUR 50 SE0412378869", "EUR 20 SE0412378870"}), EncodeDateTime(2025, 6, 2, 10, 30, 4));
  Advance(2100ms);
  EXPECT_TRUE(FIntake->Committed(ticket));
  EXPECT_TRUE(FilesWith(SpoolDir(), ".count").empty());
  const IMemDataSet counts = FStore->CountList();
  ASSERT_EQ(counts->GetRecordCount(), 1);
  EXPECT_EQ(SerialsOf(counts->First()->GetIntFieldN("ID")), (std::vector<std::string>{"SE0412378869", "SE0412378870"}));
}

// A total that does not add up, a report cut short by the next one, and an adapter held by
// another program each reach the operator as a notice; nothing is stored or spooled.
TEST_F(IntakePrinter, WhatDidNotBecomeACountIsToldAsANotice) {
  const TDateTime when = EncodeDateTime(2025, 6, 2, 9, 0, 0);
  std::string mismatch = Report3680;
  mismatch.replace(mismatch.find("2600"), 4, "2601");
  Feed(mismatch, when);
  Feed(Printout({"DENO", "----", "EUR 50 10 500"}) + Report736R, when);  // cut short by the 736-R's header

  TPseudoTerminal adapter;
  TSerial holder;  // another program has the adapter open
  holder.SetCOMPort(adapter.Number());
  holder.SetActive(true);
  TPrinterLinkOptions options;
  options.Port = adapter.Path();
  options.Clock = FClock.Function();
  options.OnOpenFailed = [this](const std::string& Path, int Errno) {
    TellPortOpenFailed(FNotices, NoticeSourceCounter, Path, Errno);
  };
  TRuzezEzudavaPrinterLink second(std::move(options));
  second.DeviceChange();
  FClock.Now += TRuzezEzudavaPrinterLink::ConnectDelay;
  second.Tick();

  std::vector<std::vector<std::string>> told;
  for (const TNotice& n : FNotices.All()) {
    told.push_back({n.Key});
    told.back().insert(told.back().end(), n.Args.begin(), n.Args.end());
  }
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"Notice_TotalMismatch", "3680", "EUR", "2"},
                                                           {"Notice_ReportCutShort", "3590", "EUR", "1"},
                                                           {"Notice_CounterPortInUse", adapter.Path()}}));
  EXPECT_EQ(FStore->CountList()->GetRecordCount(), 1);  // the 736-R that followed
}

TEST(PortNotices, EachFailureHasItsWords) {
  struct TCase {
    std::string_view Device;
    int Errno;
    std::vector<std::string> Expected;  // key and arguments
    TNoticeSeverity Severity;
  } cases[] = {
      {NoticeSourceCounter, EBUSY, {"Notice_CounterPortInUse", "/dev/ttyUSB0"}, nsError},
      {NoticeSourceCounter, EACCES, {"Notice_CounterPortDenied", "/dev/ttyUSB0"}, nsError},
      {NoticeSourceScale, EPERM, {"Notice_ScalePortDenied", "/dev/ttyUSB0"}, nsError},
      {NoticeSourceScale, ENOENT, {"Notice_ScalePortGone", "/dev/ttyUSB0"}, nsWarning},
      {NoticeSourceCounter, EIO, {"Notice_CounterPortFailed", "/dev/ttyUSB0", std::strerror(EIO)}, nsError},
  };
  for (const TCase& c : cases) {
    TNoticeList notices([] { return 45000.5; });
    TellPortOpenFailed(notices, c.Device, "/dev/ttyUSB0", c.Errno);
    ASSERT_EQ(notices.Size(), 1u);
    const TNotice& n = *notices.Newest();
    std::vector<std::string> told{n.Key};
    told.insert(told.end(), n.Args.begin(), n.Args.end());
    EXPECT_EQ(told, c.Expected);
    EXPECT_EQ(n.Severity, c.Severity);
    EXPECT_EQ(n.Source, c.Device);
    EXPECT_EQ(n.Moment, 45000.5);
  }
}

TEST(NoticeList, KeepsThisRunsNoticesAndTellsItsListeners) {
  TNoticeList notices;
  std::vector<uint64_t> heard;
  const int id = notices.Subscribe([&](const TNotice& n) { heard.push_back(n.Number); });
  bool failed = false;
  notices.Subscribe([&](const TNotice&) {
    if (!std::exchange(failed, true)) throw std::runtime_error("a listener that fails");
  });
  for (std::size_t i = 0; i < TNoticeList::MaxNotices + 2; ++i) notices.Add(nsInformation, NoticeSourceLists, "Key");
  EXPECT_EQ(notices.Size(), TNoticeList::MaxNotices);
  EXPECT_EQ(notices.All().front().Number, 3u);
  EXPECT_EQ(heard.size(), TNoticeList::MaxNotices + 2) << "the others are told all the same";
  notices.Unsubscribe(id);
  notices.Add(nsWarning, NoticeSourceLists, "Key");
  EXPECT_EQ(heard.size(), TNoticeList::MaxNotices + 2);
}

}  // namespace
}  // namespace kvt::test
