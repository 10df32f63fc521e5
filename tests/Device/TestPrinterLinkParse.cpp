// The pure parts of the printer link: how a received line is made comparable, masks, the
// two tokenisers, number tokens, each model's count-line reader, and the count dataset a
// printer result becomes.
#include "Device/Scale/UnitDI4720HandlerModel.h"
#include "PrinterLinkTestSupport.h"

namespace kvt::test {
namespace {

using namespace std::string_view_literals;

// A CR followed by more text drops everything up to it, a trailing CR and outer control characters
// are trimmed, but after ESC "D" the CR stays; hex escapes are split before a following letter,
// and the sv literal keeps the embedded NUL.
TEST(PrinterLine, IsTrimmedUpperCasedAndCutAfterACarriageReturn) {
  struct TCase {
    std::string_view Raw, Text;
  } cases[] = {
      {"  50      10         500\r", "50      10         500"},
      {"eur", "EUR"},
      {"\t \r", ""},
      // Noise ending in CR before the line: only what follows the CR counts, trimmed.
      {"\x11\x1b@  ** PAPER OK **\r  Denomination  PCS\r", "DENOMINATION  PCS"},
      // With ESC "D" the CR belongs to the printer command and the line stays whole.
      {"AB\x1b" "DCD\rEF", "AB\x1b" "DCD\rEF"},
      {"\x1b" "E\x01TOTAL:       235.06 EUR\x1b" "E\x00\r"sv, "E\x01TOTAL:       235.06 EUR\x1b" "E"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Raw));
    EXPECT_EQ(NormalisePrinterLine(c.Raw).Text, c.Text);
  }
}

TEST(PrinterLine, KeepsTheEscapeOfThePrintModeMarkerUntrimmed) {
  // The explicit length 21 keeps the embedded NUL, where a plain char literal would end.
  const std::string raw("\x1b!0   CASH REPORT\x1b!\x00\r", 21);
  TPrinterLine line = NormalisePrinterLine(raw);
  EXPECT_EQ(line.Text.substr(0, 2), "!0");  // trimming took the ESC
  // Untrimmed is cut after a CR the same way but keeps leading control characters, so the ESC "!"
  // print-mode marker stays visible.
  EXPECT_EQ(line.Untrimmed.substr(0, 2), "\x1b!");
  // Noise before it ends in CR; the marker still starts what follows.
  EXPECT_EQ(NormalisePrinterLine("\x11\x1b@ ** PAPER OK **\r" + raw).Untrimmed.substr(0, 2), "\x1b!");
}

// A "9" in the mask accepts only a digit, every other character must be equal, and the lengths
// must match.
TEST(PrinterLine, MasksMatchDigitsWhereTheyHaveNines) {
  struct TCase {
    std::string_view Text, Mask;
    bool Match;
  } cases[] = {
      {"2024-05-21 10:30", "9999-99-99 99:99", true},
      {"2024-05-21 10:3", "9999-99-99 99:99", false},
      {"2024-05-21 1O:30", "9999-99-99 99:99", false},
      {"2024/05/21 10:30", "9999-99-99 99:99", false},
      {"DATE:        21/05/2024         TIME:        10:30", "DATE:        99/99/9999         TIME:        99:99", true},
      {"", "", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(MatchesMask(c.Text, c.Mask), c.Match) << c.Text;
}

// Splits at whitespace, tab and CR included, and between letters and digits, keeps "." inside a
// number, stops at ":" or "-", and keeps at most ten tokens.
TEST(PrinterTokens, CountLinesSplitIntoNumbersAndWords) {
  using V = std::vector<std::string>;
  struct TCase {
    std::string_view Line;
    V Tokens;
  } cases[] = {
      {"SUM0 12 3400", {"SUM", "0", "12", "3400"}},
      {"EUR\t50  10\r500", {"EUR", "50", "10", "500"}},
      {" 1   0.01      312       3.12", {"1", "0.01", "312", "3.12"}},
      {"SUM:               217          7580", {"SUM"}},  // ":" ends the line
      {"1.2.3 AB-5", {"1.2.3", "AB"}},
      {"------", {}},
      {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"EUR50", {"EUR", "50"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(CountLineTokens(c.Line), c.Tokens) << c.Line;
}

// Letters, digits and "*" stay in one token; a "-" makes the kind slDash and other punctuation
// slInvalid, keeping the tokens read before it.
TEST(PrinterTokens, SerialLinesKeepLettersDigitsAndStarsTogether) {
  using K = TSerialLineTokens::TKind;
  struct TCase {
    std::string_view Line;
    K Kind;
    std::vector<std::string> Tokens;
  } cases[] = {
      {"EUR    200  WA1837264509", K::slTokens, {"EUR", "200", "WA1837264509"}},
      {"EUR 50 AB*12*", K::slTokens, {"EUR", "50", "AB*12*"}},
      {"--------------------------------", K::slDash, {}},
      {"EUR 100 X-1", K::slDash, {"EUR", "100", "X"}},
      {"!0 CASH REPORT", K::slInvalid, {}},
      {"SERIAL NO.", K::slInvalid, {"SERIAL", "NO"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Line));
    const TSerialLineTokens t = SerialLineTokens(c.Line);
    EXPECT_EQ(t.Kind, c.Kind);
    EXPECT_EQ(t.Tokens, c.Tokens);
  }
}

// Anything but plain digits gives -1; too many digits give the separate value TokenTooLarge.
TEST(PrinterTokens, NumbersReadAsMinusOneWhenTheyAreNone) {
  EXPECT_EQ(IntegerToken("0"), 0);
  EXPECT_EQ(IntegerToken("600"), 600);
  EXPECT_EQ(IntegerToken("12.5"), -1);
  EXPECT_EQ(IntegerToken("EUR"), -1);
  EXPECT_EQ(IntegerToken(""), -1);
  EXPECT_EQ(IntegerToken("123456789012345678901234567890"), TokenTooLarge);
}

// Exact halves go to the even hundredth (0.125 to 12, 0.135 to 14), anything past half goes up;
// 2.675 gives 268, which a detour through double would not, as that double lies just below 2.675.
TEST(PrinterTokens, DecimalsBecomeHundredthsRoundedHalfToEven) {
  struct TCase {
    std::string_view Token;
    int64_t Hundredths;
  } cases[] = {
      {"0.01", 1},  {"3.12", 312}, {"235.06", 23506}, {"12", 1200},    {"5.", 500},
      {"0.125", 12}, {"0.135", 14}, {"2.675", 268},    {"0.1251", 13},  {"0.12500", 12},
      {"1.2.3", -1}, {"DENO", -1},  {"", -1},
  };
  for (const TCase& c : cases) EXPECT_EQ(DecimalHundredthsToken(c.Token), c.Hundredths) << c.Token;
}

// InContent and Currency are the context the model's reader gets with the tokens.
TCountLineReading Read(std::string_view Model, std::string_view Line, bool InContent = true,
                       std::string_view Currency = "EUR") {
  return CounterModelOf(Model).ReadCountLine(CountLineTokens(Line), {InContent, Currency});
}

void ExpectRow(const TCountLineReading& R, std::string_view Currency, int64_t Denom, int64_t Count, int64_t Value) {
  EXPECT_EQ(R.Action, TCountLineReading::clRow);
  EXPECT_EQ(R.Currency, Currency);
  EXPECT_EQ(R.Denom, Denom);
  EXPECT_EQ(R.Count, Count);
  EXPECT_EQ(R.Value, Value);
}

TEST(CounterModels, EachModelReadsItsOwnLines) {
  ExpectRow(Read("736-R", "50 10 500"), "EUR", 5000, 10, 50000);
  // Outside the content, a SUM line becomes a row with currency SUM and denomination 0.
  ExpectRow(Read("736-R", "SUM       15         600", false), "SUM", 0, 15, 60000);
  EXPECT_EQ(Read("736-R", "EUR 50 10 500").Action, TCountLineReading::clNotParsed);
  ExpectRow(Read("3170", " 7   1.00       58      58.00"), "EUR", 100, 58, 5800);
  // A heading without numbers still gives a row, every number -1.
  ExpectRow(Read("3170", "NO   DENO      PCS     AMOUNT"), "EUR", -1, -1, -1);
  // With an empty context currency, the currency comes from the line.
  ExpectRow(Read("3680", "EUR    200       3           600", true, ""), "EUR", 20000, 3, 60000);
  ExpectRow(Read("3590", "SUM0           26        1070", false), "SUM", 0, 26, 107000);
  ExpectRow(Read("no such model", "GBP 20 2 40"), "GBP", 2000, 2, 4000);
  EXPECT_EQ(Read("3590", "50 10 500").Action, TCountLineReading::clNotParsed);
}

TEST(CounterModels, The3390NamesItsCurrencyAndEndsWithOneWord) {
  ExpectRow(Read("3390", "1000                 2          2000", false, "CHF"), "CHF", 100000, 2, 200000);
  const TCountLineReading heading = Read("3390", "CHF           QUANTITY        AMOUNT");
  EXPECT_EQ(heading.Action, TCountLineReading::clCurrency);
  EXPECT_EQ(heading.Currency, "CHF");
  // ":" ends tokenising, so the reader sees the single word SUM, which ends the report with Sum
  // set; another single word ends it without.
  const TCountLineReading sum = Read("3390", "SUM:               217          7580");
  EXPECT_EQ(sum.Action, TCountLineReading::clReportEnd);
  EXPECT_TRUE(sum.Sum);
  EXPECT_FALSE(Read("3390", "THANKS").Sum);
  EXPECT_EQ(Read("3390", "-----------").Action, TCountLineReading::clNothing);
  EXPECT_EQ(Read("3390", "NO 77 DATE 22").Action, TCountLineReading::clNothing);
}

TEST(CounterModels, OnlyTheCoinCounterIsStoredAsCoins) {
  // Coins is set exactly for the model whose Source is 3170.
  for (const TCounterModel& model : CounterModels()) EXPECT_EQ(model.Coins, model.Source == "3170") << model.Source;
  EXPECT_TRUE(CounterModelOf("736-R").DeliversAtSum);
  EXPECT_EQ(CounterModelOf("4720").Source, "3590");
}

IMemDataSet Lines(std::initializer_list<TRow> Rows) {
  IMemDataSet lines = CreateMemDataSet("Count", PrinterLinesSpecification);
  for (const TRow& r : Rows) lines->AddRecord({r.Denom, r.Count, r.Value});
  return lines;
}

TEST(PrinterCountDataset, BecomesACountOfNotesOrCoinsWithItsTotal) {
  const TDateTime when = EncodeDate(2024, 5, 21) + EncodeTime(10, 30, 0, 0);
  // The first pair is spelled std::pair so the braced list can deduce its element type; typ is 2
  // for the note counters and 1 for the coin counter.
  for (auto [source, typ] : {std::pair{"3590", 2}, {"736-R", 2}, {"3170", 1}}) {
    SCOPED_TRACE(source);
    IMemDataSet count = PrinterCountDataset(source, "EUR", Lines({{5000, 10, 50000}, {1, 312, 312}}), when);
    EXPECT_EQ(count->GetTimestamp(), when);
    EXPECT_EQ(count->ByInteger(0, CountRowCurrency)->GetUtf8FieldC(cfName), "EUR");
    // The total row sums the values in hundredths: 50000 + 312 = 50312.
    EXPECT_EQ(count->ByInteger(0, CountRowTotal)->GetIntField(cfCount), 50312);
    EXPECT_EQ(count->ByInteger(0, CountRowBank)->GetIntField(cfCount), 0);
    EXPECT_EQ(count->ByInteger(0, CountRowReference)->GetIntField(cfCount), 0);
    TMemRecord* first = count->ByInteger(0, 0);
    ASSERT_NE(first, nullptr);
    // Rows keep the line order and are named from their hundredths, 5000 as 50.00 and 1 as 0.01.
    EXPECT_EQ(first->GetUtf8FieldC(cfName), "50.00");
    EXPECT_EQ(first->GetByteField(cfTyp), typ);
    EXPECT_EQ(first->GetByteField(cfVersion), 0);
    EXPECT_EQ(first->GetInt64Field(cfDenom), 5000);
    EXPECT_EQ(first->GetIntField(cfCount), 10);
    EXPECT_EQ(count->ByInteger(0, 1)->GetUtf8FieldC(cfName), "0.01");
  }
}

}  // namespace
}  // namespace kvt::test
