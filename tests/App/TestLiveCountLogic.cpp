// The live count's logic without the scale: count lines and reference/bank packets folded
// into the count dataset, display packets turned into the frame's rows, and the sequence of
// commands with the answers it waits for (the start, Accept, failures, a lost scale).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "App/UnitLiveCountFold.h"
#include "App/UnitLiveCountSequence.h"
#include "DataSet/UnitCountDataSet.h"

namespace kvt {
// Commands by name in failure messages.
inline void PrintTo(TDi4720Command Command, std::ostream* Out) { *Out << CommandName(Command); }
}  // namespace kvt

namespace kvt::test {
namespace {

// ---- folding --------------------------------------------------------------------------------

struct TLine {
  // One count line as the scale sends it; the fields after Count have defaults, so a case can give
  // only type, denomination and count in aggregate order.
  uint8_t Typ;
  uint32_t Denom;  // hundredths
  uint16_t Count;
  // The running total in hundredths that the line carries. The Total row takes it from the latest
  // line folded, so a line with 2000 leaves Total at 2000.
  uint32_t SubTotal = 0;
  uint8_t Version = 1;
  // The package content. Two rolls that differ only here (40 and 50) become two rows, shown as
  // "[40]" and "[50]".
  uint16_t Content = 0;
  const char* Currency = "EUR";
};

// Builds the wire record from a zeroed value and sets each field. The currency must be one
// PackCurrency can pack, because its result is dereferenced without a check.
TCountRecord4720Live LiveLine(const TLine& L) {
  TCountRecord4720Live line{};
  line.Typ = L.Typ;
  line.Item.SetValue(*PackCurrency(L.Currency));
  line.DenomValue.SetValue(L.Denom);
  line.SubTotal.SetValue(L.SubTotal);
  line.Count.SetValue(L.Count);
  line.Version = L.Version;
  line.Content.SetValue(L.Content);
  return line;
}

// The item rows as "ID Name Typ/Version Denom xCount [PackageCount]", in ID order.
std::vector<std::string> Items(const TLiveCount& Count) {
  // Keyed by ID, so the rows come out in ID order whatever order the dataset holds the records in.
  std::map<int32_t, std::string> rows;
  for (TMemRecord* rec = Count.Data()->First(); rec; rec = rec->Next()) {
    const int32_t id = rec->GetIntField(cfID);
    // Skips IDs of 0 and below, where the fixed bank, total, reference and currency rows sit, so
    // only item rows are listed.
    if (id <= 0) continue;
    std::string row = std::to_string(id) + " " + rec->GetUtf8FieldC(cfName) + " " + std::to_string(rec->GetByteField(cfTyp)) +
                      "/" + std::to_string(rec->GetByteField(cfVersion)) + " " + std::to_string(rec->GetInt64Field(cfDenom)) +
                      " x" + std::to_string(rec->GetIntField(cfCount));
    // The bracket appears only for a non-zero package count, so plain coins and notes show none.
    if (rec->GetIntField(cfPackageCount) != 0) row += " [" + std::to_string(rec->GetIntField(cfPackageCount)) + "]";
    rows[id] = row;
  }
  std::vector<std::string> list;
  for (auto& [id, row] : rows) list.push_back(row);
  return list;
}

const TMemRecord& Fixed(const TLiveCount& Count, int32_t ID) { return *Count.Data()->ByInteger(0, ID); }

// Firmware is part of the case because it changes how voucher and token lines are read.
struct TFoldCase {
  const char* Name;
  double Firmware;
  std::vector<TLine> Lines;
  std::vector<std::string> Expected;
};

TEST(LiveCountFold, LinesBecomeOneRowPerItem) {
  // IDs are never renumbered: removing the 0.50 coin leaves the note at ID 2. Up to 2.01 a voucher
  // line carries the sum for its item, and the name divides it by the count: 2000/4 gives "V-5.00"
  // and 300/3 gives "T-1.00". For cards and cheques the count is the number, so "CC12" and "C-03"
  // each show x1. A 0 amount with number 5 removes card 5's row, while number 9 matches no row.
  const TFoldCase cases[] = {
      {"a coin's count is replaced by its next line", 2.02,
       {{ItemCoin, 50, 40, 2000}, {ItemCoin, 200, 25, 7000}, {ItemCoin, 50, 60, 8000}},
       {"1 0.50 1/1 50 x60", "2 2.00 1/1 200 x25"}},
      {"a coin with count 0 goes", 2.02, {{ItemCoin, 50, 40}, {ItemNote, 2000, 3}, {ItemCoin, 50, 0}},
       {"2 20.00 2/1 2000 x3"}},
      {"versions and package contents are items of their own", 2.02,
       {{ItemNote, 2000, 3, 0, 1}, {ItemNote, 2000, 2, 0, 2}, {ItemRoll, 20, 2, 0, 1, 40}, {ItemRoll, 20, 1, 0, 1, 50}},
       {"1 20.00 2/1 2000 x3", "2 20.00 2/2 2000 x2", "3 0.20 250/1 20 x2 [40]", "4 0.20 250/1 20 x1 [50]"}},
      {"vouchers up to 2.01 report the sum of their count", 2.01,
       {{ItemVoucher, 1000, 2}, {ItemVoucher, 2000, 4}, {ItemToken, 300, 3}},
       {"1 V-5.00 3/1 1000 x4", "2 T-1.00 4/1 300 x3"}},
      {"vouchers from 2.02 report their value", 2.02, {{ItemVoucher, 1000, 2}, {ItemVoucher, 2000, 4}},
       {"1 V-10.00 3/1 1000 x2", "2 V-20.00 3/1 2000 x4"}},
      {"a voucher with count 0 on old firmware divides by 1 and goes", 2.01, {{ItemVoucher, 1000, 0}}, {}},
      {"each card and cheque number is a row while its amount is not 0", 2.02,
       {{ItemCC, 1250, 5}, {ItemCC, 800, 12}, {ItemCC2, 7000, 3}, {ItemCC, 0, 5}, {ItemCC, 0, 9}},
       {"2 CC12 5/1 800 x1", "3 C-03 6/1 7000 x1"}},
      {"type 0 is no line", 2.02, {{0, 50, 40}}, {}},
  };
  for (const TFoldCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLiveCount count;
    // FoldLine answers true for every line except type 0, which it rejects.
    for (const TLine& line : c.Lines) EXPECT_EQ(count.FoldLine(LiveLine(line), c.Firmware), line.Typ != 0);
    EXPECT_EQ(Items(count), c.Expected);
  }
}

// Empty() turns false after the first folded line, while the fixed rows were present from the
// start.
TEST(LiveCountFold, TotalCurrencyReferenceAndBank) {
  TLiveCount count;
  EXPECT_TRUE(count.Empty());
  EXPECT_EQ(Fixed(count, CountRowCurrency).GetUtf8FieldC(cfName), "???");
  // The line's currency names the currency row, and its SubTotal of 2000 becomes the Total row's
  // count.
  count.FoldLine(LiveLine({ItemCoin, 50, 40, 2000, 1, 0, "GBP"}), 2.02);
  EXPECT_FALSE(count.Empty());
  EXPECT_EQ(Fixed(count, CountRowTotal).GetIntField(cfCount), 2000);
  EXPECT_EQ(Fixed(count, CountRowCurrency).GetUtf8FieldC(cfName), "GBP");

  TRefBankRecordLive refBank{};
  refBank.Reference.SetValue(1203);
  refBank.Bank.SetValue(300);
  count.FoldRefBank(refBank);  // no currency: the lines' stays
  EXPECT_EQ(Fixed(count, CountRowReference).GetIntField(cfCount), 1203);
  EXPECT_EQ(Fixed(count, CountRowBank).GetIntField(cfCount), 300);
  EXPECT_EQ(Fixed(count, CountRowCurrency).GetUtf8FieldC(cfName), "GBP");
  // A reference/bank packet that does carry a currency overrides the one taken from the lines.
  refBank.Item.SetValue(*PackCurrency("EUR"));
  count.FoldRefBank(refBank);
  EXPECT_EQ(Fixed(count, CountRowCurrency).GetUtf8FieldC(cfName), "EUR");
  EXPECT_FALSE(count.AmountTooLarge());

  // Snapshot hands back a dataset of its own, stamped with the time it is given, so later folds
  // leave the copy untouched.
  const IMemDataSet snapshot = count.Snapshot(45000.5);
  EXPECT_EQ(snapshot->GetTimestamp(), 45000.5);
  EXPECT_NE(snapshot.get(), count.Data().get());
}

// The scale's running total and bank are unsigned 32-bit numbers: 2^31 hundredths and more
// never become a negative Count.
TEST(LiveCountFold, AmountsBeyondTheCountFieldAreKeptAndFlagged) {
  TLiveCount count;
  // A SubTotal of 0x80000000 is one past the largest positive 32-bit count. AmountTooLarge reports
  // it as 2147483648, and the Total row's count becomes null instead of wrapping negative.
  count.FoldLine(LiveLine({ItemNote, 50000, 0xFFFF, 0x80000000u}), 2.02);
  ASSERT_TRUE(count.AmountTooLarge());
  EXPECT_EQ(*count.AmountTooLarge(), 2147483648);
  EXPECT_TRUE(Fixed(count, CountRowTotal).GetNull(cfCount));
  // A later line with a total that fits clears the flag and fills the Total row again.
  count.FoldLine(LiveLine({ItemNote, 50000, 10, 500000}), 2.02);
  EXPECT_FALSE(count.AmountTooLarge());
  EXPECT_EQ(Fixed(count, CountRowTotal).GetIntField(cfCount), 500000);

  TRefBankRecordLive refBank{};
  // The flag covers the bank as well: 0xFFFFFFFF is reported as 4294967295 and nulls the Bank
  // row's count.
  refBank.Bank.SetValue(0xFFFFFFFFu);
  count.FoldRefBank(refBank);
  EXPECT_EQ(count.AmountTooLarge(), 4294967295);
  EXPECT_TRUE(Fixed(count, CountRowBank).GetNull(cfCount));
}

// ---- the display ------------------------------------------------------------------------------

TDI4720Display MakeDisplay(const char* CountText, const char* Value, const char* Message, const char* Total,
                           uint32_t Symbols) {
  // The display's texts are fixed-width byte fields. fill pads a short text with spaces and cuts a
  // long one at the field size, and the currency is always "EUR".
  TDI4720Display d{};
  auto fill = [](uint8_t* Target, std::size_t Size, const char* Text) {
    const std::string text(Text);
    for (std::size_t i = 0; i < Size; ++i) Target[i] = i < text.size() ? uint8_t(text[i]) : ' ';
  };
  fill(d.CountText, sizeof d.CountText, CountText);
  fill(d.ValueText, sizeof d.ValueText, Value);
  fill(d.MessageText, sizeof d.MessageText, Message);
  fill(d.TotalText, sizeof d.TotalText, Total);
  fill(d.CurrText, sizeof d.CurrText, "EUR");
  d.Symbols.SetValue(Symbols);
  return d;
}

TEST(LiveCountDisplay, RowsByItemTypeWithTheLocalesSeparator) {
  // The item type sits from bit 20 up: ItemType comes back as type for type << 20. With these
  // bits, the expected rows show the texts with two decimals.
  constexpr uint32_t decimals = 1u << 17 | 1u << 13 | 1u << 9;
  TFormatSettings comma = InvariantFormatSettings();
  comma.DecimalSeparator = ',';

  // Worked example for notes: the value text "  30000" becomes the ID "300,00", the count text "
  // 15" the quantity "15", the message "2000" the value "20,00", and the total "31550" becomes
  // "315,50", all with the comma separator.
  const TLiveDisplayRows notes = LiveDisplayRows(MakeDisplay("  15", "  30000", "     2000", "   31550", decimals | 1u << 20), comma);
  EXPECT_EQ(notes.ItemType, 1);
  EXPECT_EQ(notes.ID, "300,00");
  EXPECT_EQ(notes.Quantity, "15");
  EXPECT_EQ(notes.Value, "20,00");
  EXPECT_EQ(notes.Total, "315,50");

  // Cheques, and the types from tokens on, show the count text as their ID.
  for (uint32_t type : {10u, 12u, 15u}) {
    // For types 10, 12 and 15 the trimmed count text "07" is the ID, Quantity is "-", and the
    // message "READY" stands as the value unchanged.
    const TLiveDisplayRows rows = LiveDisplayRows(MakeDisplay("  07", "  30000", "READY", "    7000", 1u << 13 | type << 20),
                                                  InvariantFormatSettings());
    EXPECT_EQ(rows.ItemType, int(type));
    EXPECT_EQ(rows.ID, "07");
    EXPECT_EQ(rows.Quantity, "-");
    EXPECT_EQ(rows.Value, "READY");
    EXPECT_EQ(rows.Total, "70.00");
  }
  // Vouchers (11) are counted like coins.
  EXPECT_EQ(LiveDisplayRows(MakeDisplay("   4", "   1000", "", "", 11u << 20), InvariantFormatSettings()).Quantity, "4");
}

TEST(LiveCountDisplay, SeriesMarkFromTheFirstSymbolWordAsStored) {
  // Symbols are bytes 33..35; the word is byte 33 + 256 x byte 34, its top two bits the mark.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x000000, ""}, {0x003F00, ""}, {0x004000, "1"}, {0x007FFF, "1"}, {0x008000, "2"}, {0x00BF00, "2"},
      {0x00C000, ""}, {0xF00000, ""},  // the item type's bits are not the mark
  };
  // Tracing the symbols value names the failing case. 0x3F00 and 0xC000 give no mark, which puts
  // the boundaries at 0x4000 for "1" and 0x8000 for "2".
  for (const auto& [symbols, mark] : cases) {
    SCOPED_TRACE(symbols);
    EXPECT_EQ(LiveDisplayRows(MakeDisplay("", "", "", "", symbols), InvariantFormatSettings()).VersionMark, mark);
  }
}

// ---- the sequence ------------------------------------------------------------------------------

class LiveCountSequence : public ::testing::Test {
protected:
  // The clear owed is a flag held outside any sequence, so a new sequence finds it. It is reset
  // before and after each case so that no case inherits a debt.
  void SetUp() override { SetScaleClearOwed(false); }
  void TearDown() override { SetScaleClearOwed(false); }

  // The commands sent since the last call.
  std::vector<TDi4720Command> Sent() {
    // Draining FSent on each call lets consecutive checks see only the requests sent in between.
    std::vector<TDi4720Command> commands;
    for (const TScaleRequest& r : FSent) commands.push_back(r.Command);
    FSent.clear();
    return commands;
  }
  // Answers the command sent last.
  TLiveAnswer Answer(TDI4720CommandState State = csSuccess, double Version = 2.02, uint32_t Code = 4720) {
    // Answers with version 2.02 and code 4720 by default, which lets the start skip the FABB read.
    return Answer(FLast, State, Version, Code);
  }
  TLiveAnswer Answer(const TScaleRequest& Request, TDI4720CommandState State = csSuccess, double Version = 2.02,
                     uint32_t Code = 4720) {
    // The request's tag goes with the answer. An answer under a tag the sequence no longer waits
    // on is Ignored, as a second answer to the stop shows.
    return FSequence.Answer(Request.Command, State, Request.Tag, Version, Code);
  }
  // A live packet (a copy of the start's response).
  TLiveAnswer Packet(TDi4720Command Command, TDI4720CommandState State = csSuccess) {
    // Live packets reuse the start request's tag, with version 0, as copies of its response.
    return FSequence.Answer(Command, State, FLive.Tag, 0, 4720);
  }
  // From a ready scale to the running live count.
  void StartCounting() {
    // The ready ping sends the reset, and each answer sends the next request, ending with the live
    // start.
    FSequence.Ping(msReady);
    for (int i = 0; i < 3; ++i) Answer();  // reset, version (2.02: no read), unlock
    ASSERT_EQ(FSequence.State(), lsCounting);
    // Keeps the start request so Packet can tag live packets with it.
    FLive = FLast;
    FSent.clear();
  }

  std::vector<TScaleRequest> FSent;
  TScaleRequest FLast, FLive;
  // Every request is recorded and remembered as the last one. The sequence is built with 2 here
  // and in the back-off cases, where after a failure the first ready ping sends nothing and the
  // second sends the reset.
  TLiveCountSequence FSequence{[this](const TScaleRequest& r) {
                                 FSent.push_back(r);
                                 FLast = r;
                               },
                               2};
};

TEST_F(LiveCountSequence, EachCommandAfterTheAnswerBefore) {
  struct TCase {
    double Version;
    uint32_t Code;
    bool Reads;
  } cases[] = {{2.07, 4720, true}, {2.06, 4720, false}, {2.07, 0, false}, {2.50, 4720, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Version);
    TLiveCountSequence sequence([this](const TScaleRequest& r) { FSent.push_back(FLast = r); });
    // A busy scale gets nothing: the reset waits for a ready ping.
    sequence.Ping(msBusy);  // not ready yet
    EXPECT_TRUE(Sent().empty());
    sequence.Ping(msReady);
    EXPECT_EQ(sequence.State(), lsResetting);
    EXPECT_EQ(Sent(), std::vector{cmdResetState});
    sequence.Ping(msBusy);  // waiting for the answer: nothing more
    EXPECT_TRUE(Sent().empty());
    // A reset the device fails still steps on to the version request.
    EXPECT_EQ(sequence.Answer(cmdResetState, csFailedOnDevice, FLast.Tag, 0, 0), TLiveAnswer::Step);
    EXPECT_EQ(Sent(), std::vector{cmdVersionSoftware});
    sequence.Answer(cmdVersionSoftware, csSuccess, FLast.Tag, c.Version, c.Code);
    EXPECT_EQ(sequence.Version(), c.Version);
    if (c.Reads) {
      // The whole request is compared: command, the tag just used, address 0xFABB and length 3.
      EXPECT_EQ(FLast, (TScaleRequest{cmdGetData, FLast.Tag, 0xFABB, 3}));
      sequence.Answer(cmdGetData, csSuccess, FSent.back().Tag, 0, c.Code);
      // Answering the read sends the unlock. Erasing the read leaves only the unlock in FSent.
      FSent.erase(FSent.begin());
    }
    EXPECT_EQ(Sent(), std::vector{cmdUnlock});
    sequence.Answer(cmdUnlock, csSuccess, FLast.Tag, 0, c.Code);
    EXPECT_EQ(Sent(), std::vector{cmdLiveCountStart});
    EXPECT_EQ(sequence.State(), lsCounting);
    // After the start the sequence counts but still waits for that start's answer.
    EXPECT_EQ(sequence.Waiting(), cmdLiveCountStart);
  }
}

TEST_F(LiveCountSequence, AcceptStopsClearsAndStartsAgain) {
  StartCounting();
  EXPECT_EQ(Packet(cmdCountLine), TLiveAnswer::CountLine);
  EXPECT_EQ(Packet(cmdDisplay), TLiveAnswer::Display);
  EXPECT_EQ(Packet(cmdRefBank), TLiveAnswer::RefBank);
  // The scale's own reset packet is a successful cmdClearCurrentCount too: it empties the
  // count, and is no answer to a clear of the frame.
  EXPECT_EQ(Packet(cmdClearCurrentCount), TLiveAnswer::ScaleReset);
  EXPECT_EQ(FSequence.State(), lsCounting);

  // Accept records the clear owed at once and turns Busy, so the debt survives even if the frame
  // goes now.
  FSequence.Accept();
  EXPECT_TRUE(ScaleClearOwed());
  EXPECT_TRUE(FSequence.Busy());
  EXPECT_EQ(Sent(), std::vector{cmdLiveCountStop});
  const TScaleRequest stop = FLast;
  // Packets sent before the stop still arrive: they neither clear nor start anything.
  EXPECT_EQ(Packet(cmdCountLine), TLiveAnswer::Ignored);
  EXPECT_EQ(Packet(cmdClearCurrentCount), TLiveAnswer::Ignored);
  EXPECT_EQ(Packet(cmdDisplay), TLiveAnswer::Ignored);
  EXPECT_TRUE(Sent().empty());
  // Only the stop's own answer moves on, to the clear.
  EXPECT_EQ(Answer(stop), TLiveAnswer::Step);
  EXPECT_EQ(Sent(), std::vector{cmdClearCurrentCount});
  EXPECT_TRUE(FSequence.Busy());
  // The clear's success pays the debt, ends Busy and restarts the live count.
  EXPECT_EQ(Answer(), TLiveAnswer::Cleared);
  EXPECT_FALSE(ScaleClearOwed());
  EXPECT_FALSE(FSequence.Busy());
  EXPECT_EQ(Sent(), std::vector{cmdLiveCountStart});
  EXPECT_EQ(FSequence.State(), lsCounting);
  EXPECT_EQ(Answer(stop), TLiveAnswer::Ignored);  // an answer twice moves nothing
}

TEST_F(LiveCountSequence, AFailedClearIsSentAgainAtEachPingUntilItGoesThrough) {
  StartCounting();
  FSequence.Accept();
  EXPECT_EQ(Sent(), std::vector{cmdLiveCountStop});
  Answer();
  EXPECT_EQ(Sent(), std::vector{cmdClearCurrentCount});
  // A device failure of the clear ends the wait without paying the debt.
  EXPECT_EQ(Answer(csFailedOnDevice), TLiveAnswer::ClearFailed);
  EXPECT_FALSE(FSequence.Busy());  // answered: the frame may be left, the record keeps the debt
  EXPECT_TRUE(ScaleClearOwed());
  EXPECT_TRUE(Sent().empty());
  // Each ready ping resends the owed clear, but only while no clear is awaiting its answer.
  FSequence.Ping(msReady);
  EXPECT_EQ(Sent(), std::vector{cmdClearCurrentCount});
  FSequence.Ping(msBusy);  // still waiting for it
  EXPECT_TRUE(Sent().empty());
  // An unanswered clear counts as failed as well.
  EXPECT_EQ(Answer(csFailedNoAnswer), TLiveAnswer::ClearFailed);
  FSequence.Ping(msReady);
  EXPECT_EQ(Answer(), TLiveAnswer::Cleared);
  // The clear resent at the last ping goes through, so the start follows it, and a further ping
  // has nothing to send.
  EXPECT_EQ(Sent(), (std::vector{cmdClearCurrentCount, cmdLiveCountStart}));
  FSequence.Ping(msReady);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(LiveCountSequence, FailuresGoBackToTheResetAfterTheBackOff) {
  struct TCase {
    const char* Name;
    // Each Fail drives a fresh sequence into one failure: a refused or unanswered step, a
    // disconnected reset, a live error, or a refused start or stop.
    std::function<void()> Fail;
  } cases[] = {
      {"version refused", [&] { FSequence.Ping(msReady), Answer(), Answer(csFailedWrongState); }},
      {"unlock unanswered", [&] { FSequence.Ping(msReady), Answer(), Answer(), Answer(csFailedNoAnswer); }},
      {"reset not connected", [&] { FSequence.Ping(msReady), Answer(csFailedNotConnected); }},
      {"live count error", [&] { StartCounting(), Packet(cmdLiveCountError, csFailedOnDevice); }},
      {"live start refused", [&] { StartCounting(), Packet(cmdLiveCountStart, csFailedWrongState); }},
      {"stop refused", [&] { StartCounting(), FSequence.Accept(), Answer(csFailedWrongState); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new sequence per case, so no case starts in another's state.
    FSequence = TLiveCountSequence([this](const TScaleRequest& r) { FSent.push_back(FLast = r); }, 2);
    c.Fail();
    EXPECT_EQ(FSequence.State(), lsResetting);
    EXPECT_FALSE(FSequence.Busy());
    FSent.clear();
    // The back-off: the first ready ping after the failure sends nothing, and the second starts
    // over with the reset.
    FSequence.Ping(msReady);
    EXPECT_TRUE(Sent().empty());
    FSequence.Ping(msReady);
    EXPECT_EQ(Sent(), std::vector{cmdResetState});
    // The stop-refused case leaves the debt from its Accept, so it is reset before the next case.
    SetScaleClearOwed(false);
  }
}

TEST_F(LiveCountSequence, AClearOwedIsPaidBeforeTheNextStartWhoeverStartsIt) {
  StartCounting();
  FSequence.Accept();
  Sent();
  // Losing the scale drops the wait for the stop, so the stop's late answer is Ignored and the
  // debt stays.
  FSequence.Ping(msDisconnected);  // the scale goes before the stop is answered
  EXPECT_EQ(FSequence.State(), lsNoScale);
  EXPECT_FALSE(FSequence.Busy());
  EXPECT_EQ(Answer(), TLiveAnswer::Ignored);

  // Another frame (a new sequence) finds the record.
  TLiveCountSequence next([this](const TScaleRequest& r) { FSent.push_back(FLast = r); });
  next.Ping(msReady);
  // Answers reset, version (2.02, so no read) and unlock. Because the debt is found, the clear
  // goes out in place of the start and the state is lsReady.
  for (int i = 0; i < 3; ++i) next.Answer(FLast.Command, csSuccess, FLast.Tag, 2.02, 4720);
  EXPECT_EQ(Sent(), (std::vector{cmdResetState, cmdVersionSoftware, cmdUnlock, cmdClearCurrentCount}));
  EXPECT_EQ(next.State(), lsReady);
  // The clear's answer pays the debt, and only then is the start sent.
  next.Answer(FLast.Command, csSuccess, FLast.Tag, 0, 4720);
  EXPECT_FALSE(ScaleClearOwed());
  EXPECT_EQ(Sent(), std::vector{cmdLiveCountStart});
}

TEST_F(LiveCountSequence, AcceptWithoutARunningLiveCountClearsBeforeTheStart) {
  StartCounting();
  // A live error puts the sequence into back-off while the count stays shown.
  Packet(cmdLiveCountError, csFailedOnDevice);  // backing off: the count stays shown
  // Accept is taken and turns Busy, but the owed clear waits until the restarted sequence reaches
  // it.
  FSequence.Accept();
  EXPECT_TRUE(FSequence.Busy());
  EXPECT_TRUE(Sent().empty());  // nothing may go out while the sequence restarts
  // The first ping is spent on the back-off, and the second sends the reset.
  FSequence.Ping(msReady);
  FSequence.Ping(msReady);
  for (int i = 0; i < 3; ++i) Answer();
  EXPECT_EQ(Sent(), (std::vector{cmdResetState, cmdVersionSoftware, cmdUnlock, cmdClearCurrentCount}));
  // The clear sent in place of the start is answered, which ends Busy and leaves the sequence
  // counting.
  EXPECT_EQ(Answer(), TLiveAnswer::Cleared);
  EXPECT_FALSE(FSequence.Busy());
  EXPECT_EQ(FSequence.State(), lsCounting);
}

}  // namespace
}  // namespace kvt::test
