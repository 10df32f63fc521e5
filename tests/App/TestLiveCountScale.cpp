// The live count against kvt-scale-sim and a temporary embedded database, without widgets:
// the start sequence by model and firmware, live scripts folded into the count, Accept (one
// row dated by the injected clock, the scale stopped, cleared and started again), a clear the
// scale garbles, the scale's own reset and error, the cable pulled and put back, a clear owed
// from one frame to the next, counts too large or refused by the store.

#include <QStringList>

#include "App/LiveCountTestSupport.h"
#include "App/UnitLiveCountSession.h"
#include "Intake/UnitNotices.h"
#include "Store/UnitCountStorage.h"

namespace kvt::test {
namespace {

const std::string Coins = R"({"events": [)"
                          R"({"packet": "line", "type": "Coin", "denomination": 0.50, "count": 40},)"
                          R"({"packet": "line", "type": "Coin", "denomination": 2.00, "count": 25},)"
                          R"({"packet": "display"}]})";

class LiveCountScale : public LiveCountProgram {
protected:
  std::unique_ptr<TLiveCountSession> MakeSession() {
    return std::make_unique<TLiveCountSession>(TLiveCountOptions{.Router = FModules->Router(),
                                                                 .Intake = &FModules->Intake(),
                                                                 .Format = InvariantFormatSettings(),
                                                                 .Clock = [this] { return FNow; }});
  }
  // A session whose live count runs (the scale has received the whole start sequence).
  std::unique_ptr<TLiveCountSession> Counting() {
    auto session = MakeSession();
    EXPECT_TRUE(RunEventsUntil([&] { return session->Sequence().State() == lsCounting; }));
    EXPECT_TRUE(History("stop; version; unlock; live"));
    return session;
  }
  bool WaitItems(TLiveCountSession& Session, const std::vector<std::string>& Items) {
    const bool same = RunEventsUntil([&] { return ItemRows(Session.Count().Data()) == Items; });
    EXPECT_EQ(ItemRows(Session.Count().Data()), Items);
    return same;
  }
  IMemDataSet Counts() { return FModules->Store().CountList(); }

  TDateTime FNow = EncodeDateTime(2026, 5, 21, 10, 30, 15);
};

TEST_F(LiveCountScale, TheStartSequenceByModelAndFirmware) {
  ASSERT_NO_FATAL_FAILURE(Start({"--model", "4720", "--firmware", "2.06"}));
  struct TCase {
    const char* Model;
    const char* Firmware;
    const char* Frames;
  } cases[] = {
      {"4720", "2.06", "stop; version; unlock; live"},
      {"4720", "2.07", "stop; version; read FABB 3; unlock; live"},
      {"4710", "2.06", "stop; version; unlock; live"},
      {"4710", "2.07", "stop; version; unlock; live"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Model) + " " + c.Firmware);
    if (c.Model != std::string("4720") || c.Firmware != std::string("2.06")) {
      ASSERT_NO_FATAL_FAILURE(StartScale({"--model", c.Model, "--firmware", c.Firmware}));
      ASSERT_TRUE(WaitScale(msReady));
      Control("history clear");
    }
    auto session = MakeSession();
    EXPECT_TRUE(History(c.Frames));
    EXPECT_EQ(session->Sequence().State(), lsCounting);
    EXPECT_DOUBLE_EQ(session->Sequence().Version(), std::stod(c.Firmware));
  }
}

// Scripts sent with the simulator's "live" command, folded as they come.
TEST_F(LiveCountScale, PacketsAreFoldedIntoTheCount) {
  const std::string script = R"({"events": [)"
                             R"({"packet": "line", "type": "Coin", "denomination": 0.50, "count": 40},)"
                             R"({"packet": "line", "type": "Coin", "denomination": 0.20, "count": 10},)"
                             R"({"packet": "line", "type": "Coin", "denomination": 0.20, "count": 0},)"
                             R"({"packet": "line", "type": "Voucher", "denomination": 20.00, "count": 4},)"
                             R"({"packet": "line", "type": 5, "denomination": 12.50, "count": 7},)"
                             R"({"packet": "line", "type": 5, "denomination": 0, "count": 8},)"
                             R"({"packet": "line", "type": 5, "denomination": 0, "count": 7},)"
                             R"({"packet": "refbank", "reference": 1203, "bank": 300, "currency": "EUR"},)"
                             R"({"packet": "display"}]})";
  struct TCase {
    const char* Firmware;
    const char* Voucher;
  } cases[] = {{"2.01", "2 V-5.00 3/1 2000 x4"}, {"2.02", "2 V-20.00 3/1 2000 x4"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Firmware);
    if (!FModules) {
      ASSERT_NO_FATAL_FAILURE(Start({"--firmware", c.Firmware}));
    } else {
      ASSERT_NO_FATAL_FAILURE(StartScale({"--firmware", c.Firmware}));
      ASSERT_TRUE(WaitScale(msReady));
      Control("history clear");
    }
    auto session = Counting();
    Live(script);
    WaitItems(*session, {"1 0.50 1/1 50 x40", c.Voucher});
    ASSERT_TRUE(RunEventsUntil([&] { return session->Display().ItemType.has_value(); }));
    const std::vector<std::string> rows = CountRows(session->Count().Data());
    const std::vector<std::string> fixed = {"-4 Bank -/- - x300", "-3 Total -/- - x11250", "-2 Reference -/- - x1203",
                                            "-1 EUR -/- - x-"};
    EXPECT_EQ(std::vector(rows.begin(), rows.begin() + 4), fixed);
    EXPECT_TRUE(session->AcceptEnabled());
  }
}

// Accept while the live count runs: one row, the count as shown, dated by the clock; the
// scale stopped, cleared and started again; a second click stores nothing.
TEST_F(LiveCountScale, AcceptStoresOnceAndClearsTheScale) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto session = Counting();
  Live(Coins);
  WaitItems(*session, {"1 0.50 1/1 50 x40", "2 2.00 1/1 200 x25"});
  const std::vector<std::string> shown = CountRows(session->Count().Data());
  ASSERT_TRUE(session->AcceptEnabled());

  EXPECT_TRUE(session->Accept());
  EXPECT_FALSE(session->AcceptEnabled());
  EXPECT_TRUE(session->Busy());
  EXPECT_FALSE(session->Accept());  // the double click
  EXPECT_TRUE(History("stop; clear-current; live"));
  ASSERT_TRUE(RunEventsUntil([&] { return !session->Busy() && session->Sequence().State() == lsCounting; }));
  EXPECT_FALSE(session->Accept());
  EXPECT_TRUE(session->Count().Empty());
  EXPECT_FALSE(ScaleClearOwed());

  const IMemDataSet counts = Counts();
  ASSERT_EQ(counts->GetRecordCount(), 1);
  const TMemRecord* row = counts->First();
  EXPECT_EQ(row->GetIntFieldN("WHEN"), EncodeWhen(FNow));
  EXPECT_EQ(row->GetUtf8FieldNC("SOURCE"), "4720");
  EXPECT_EQ(row->GetIntFieldN("STATUS"), 1);
  EXPECT_EQ(row->GetIntFieldN("TOTAL"), 7000);
  EXPECT_EQ(row->GetUtf8FieldNC("CURRENCY"), "EUR");
  EXPECT_EQ(CountRows(DecodeCountDetails(row->GetAnsiStringFieldN("DETAILS").view())), shown);
  EXPECT_EQ(FModules->Intake().StoredID(session->LastTicket()), row->GetIntFieldN("ID"));
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
}

// The scale garbles the answer to the clear: the count is stored once, the failure is shown,
// and the clear goes out again at the next ping.
TEST_F(LiveCountScale, AFailedClearIsShownAndRetried) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto session = Counting();
  Live(Coins);
  WaitItems(*session, {"1 0.50 1/1 50 x40", "2 2.00 1/1 200 x25"});
  ASSERT_EQ(Control("fault corrupt-trailer cmd=clear-current count=1").substr(0, 2), "OK");
  ASSERT_TRUE(session->Accept());
  EXPECT_TRUE(History("stop; clear-current; clear-current; live"));
  ASSERT_TRUE(RunEventsUntil([&] { return session->Sequence().State() == lsCounting; }));
  EXPECT_EQ(RecordedUI().FErrors, QStringList{TranslateText(QStringLiteral("LiveCount_ClearFailed"))});
  EXPECT_EQ(Counts()->GetRecordCount(), 1);
  EXPECT_FALSE(ScaleClearOwed());
  EXPECT_TRUE(session->Count().Empty());
}

// The scale's own reset empties the count; its error ends the live count, and the sequence
// runs again after a short pause.
TEST_F(LiveCountScale, TheScalesResetAndErrorRestartTheSequence) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto session = Counting();
  Live(KVT_SOURCE_DIR "/resources/sim/live-reset-and-error.json");
  std::vector<std::vector<std::string>> seen;
  session->FOnChange = [&](unsigned Changes) {
    if (Changes & lvCount) seen.push_back(ItemRows(session->Count().Data()));
  };
  EXPECT_TRUE(History("stop; version; unlock; live"));
  ASSERT_TRUE(RunEventsUntil([&] { return session->Sequence().State() == lsCounting; }));
  const std::vector<std::vector<std::string>> expected = {
      {"1 1.00 1/1 100 x12"}, {}, {"1 0.10 1/1 10 x80"}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(session->AcceptEnabled());  // the count after the reset is still there to accept
  EXPECT_EQ(Counts()->GetRecordCount(), 0);
}

// The cable pulled: the next disconnect check blanks the display and the count and turns
// Accept off; put back, the sequence runs again.
TEST_F(LiveCountScale, UnplugBlanksThePlugStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto session = Counting();
  Live(Coins);
  WaitItems(*session, {"1 0.50 1/1 50 x40", "2 2.00 1/1 200 x25"});
  ASSERT_TRUE(RunEventsUntil([&] { return session->Display().ItemType.has_value(); }));
  session->CheckDisconnect();  // connected: nothing changes
  EXPECT_TRUE(session->AcceptEnabled());

  EXPECT_EQ(Control("unplug").substr(0, 2), "OK");
  ASSERT_TRUE(WaitScale(msDisconnected));
  unsigned changes = 0;
  session->FOnChange = [&](unsigned Changes) { changes |= Changes; };
  session->CheckDisconnect();
  EXPECT_EQ(changes, unsigned(lvDisplay | lvCount | lvAccept));
  EXPECT_EQ(session->Display(), TLiveDisplayRows{});
  EXPECT_EQ(session->Display().Quantity, "-");
  EXPECT_EQ(session->Display().Total, "-");
  EXPECT_TRUE(session->Count().Empty());
  EXPECT_FALSE(session->AcceptEnabled());
  ASSERT_TRUE(RunEventsUntil([&] { return session->Sequence().State() == lsNoScale; }));

  Control("history clear");
  EXPECT_EQ(Control("plug").substr(0, 2), "OK");
  EXPECT_TRUE(History("stop; stop; version; unlock; live"));  // the connection's, then the frame's
  EXPECT_TRUE(RunEventsUntil([&] { return session->Sequence().State() == lsCounting; }));
}

// A count accepted by a frame that goes before the scale has cleared it: the next frame's
// start clears it first.
TEST_F(LiveCountScale, AClearOwedPassesToTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    auto session = Counting();
    Live(Coins);
    WaitItems(*session, {"1 0.50 1/1 50 x40", "2 2.00 1/1 200 x25"});
    ASSERT_TRUE(session->Accept());
  }  // gone before the stop's answer
  EXPECT_TRUE(ScaleClearOwed());
  auto next = MakeSession();
  EXPECT_TRUE(History("stop; stop; version; unlock; clear-current; live"));
  ASSERT_TRUE(RunEventsUntil([&] { return next->Sequence().State() == lsCounting; }));
  EXPECT_FALSE(ScaleClearOwed());
  EXPECT_EQ(Counts()->GetRecordCount(), 1);
}

// A running total of 2^31 hundredths or more cannot be stored: Accept says so and keeps the
// scale's count; a count the database refuses (a time it cannot hold) is set aside by the
// intake, which tells the operator, and the scale is cleared all the same.
TEST_F(LiveCountScale, CountsThatCannotBeStoredAreNeverLost) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto session = Counting();
  Live(R"({"events": [{"packet": "line", "type": "Note", "denomination": 500, "count": 60000, "subtotal": 30000000}]})");
  ASSERT_TRUE(RunEventsUntil([&] { return session->AcceptEnabled(); }));
  EXPECT_FALSE(session->Accept());
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_TRUE(RecordedUI().FErrors[0].contains(QStringLiteral("30000000.00"))) << RecordedUI().FErrors[0].toStdString();
  EXPECT_EQ(session->Sequence().State(), lsCounting);
  EXPECT_FALSE(ScaleClearOwed());

  Live(R"({"events": [{"packet": "line", "type": "Note", "denomination": 500, "count": 2, "subtotal": 1000}]})");
  ASSERT_TRUE(RunEventsUntil([&] { return session->AcceptEnabled(); }));
  FNow = EncodeDateTime(2040, 1, 1, 0, 0, 0);  // beyond the last moment WHEN holds
  EXPECT_TRUE(session->Accept());
  EXPECT_TRUE(History("stop; clear-current; live"));
  EXPECT_EQ(FModules->Intake().State(session->LastTicket()), isRefused);
  EXPECT_EQ(FModules->Intake().SetAside(), 1u);
  EXPECT_EQ(Counts()->GetRecordCount(), 0);
  ASSERT_NE(FModules->Notices().Newest(), nullptr);
  EXPECT_EQ(FModules->Notices().Newest()->Key, "Notice_CountRefused");
}

}  // namespace
}  // namespace kvt::test
