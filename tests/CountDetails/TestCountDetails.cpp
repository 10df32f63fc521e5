// A count's details: groups, amounts in hundredths, totals and their labels, the views the
// grids show, and the rows of the semicolon-separated file.
#include <gtest/gtest.h>

#include <map>

#include "CountDetails/UnitCountDetailsReport.h"
#include "CountDetailsTestSupport.h"
#include "DataSet/UnitStrings.h"

namespace kvt {
namespace {

using test::MakeCount;
using test::MakeSerials;

// Only the decimal separator differs from the default settings, and the amount texts here depend
// on nothing else: 150 hundredths print as "1.50" with u'.' and as "1,50" with u','.
TFormatSettings Separator(char16_t Decimal) {
  TFormatSettings settings;
  settings.DecimalSeparator = Decimal;
  return settings;
}

// The texts of a view: one line per row the view shows, cells joined by "|".
std::vector<std::string> ViewRows(const IMemDataView& View) {
  // Collects each row that the view passes to EnumerateIDs, in the order it passes them; the
  // callback never touches its second argument.
  std::vector<std::string> rows;
  View->EnumerateIDs([&](TMemRecord* Rec, bool&) {
    std::string line;
    // Cells are converted from UTF-16 so the lines can be compared with the tests' UTF-8 literals;
    // the first cell gets no leading "|".
    for (int c = 0; c < View->GetColumnCount(); ++c) line += (c ? "|" : "") + Utf16ToUtf8(View->GetDisplayString(Rec, c));
    rows.push_back(line);
  });
  return rows;
}

// Titles of the blocks with items and their header texts ("Coins: 3 / 0.11").
std::vector<std::string> ShownBlocks(const TCountDetails& Details) {
  // Blocks with no rows are skipped, so each case lists only the groups it fills. A block that has
  // rows can still have 0 pieces, as the cheque case "Cheques: 0 / 70.00" shows.
  std::vector<std::string> shown;
  for (const TCountBlock& block : Details.Blocks())
    if (block.Rows > 0)
      shown.push_back(block.Title + ": " + std::to_string(block.Pieces) + " / " + Details.AmountText(block.Value));
  return shown;
}

// One count, with the texts that its totals, its reference and its non-empty blocks must produce
// under the given decimal separator.
struct TTotalsCase {
  const char* Name;
  IMemDataSet Count;
  char16_t Decimal;
  std::string Currency, Bank, Cash, NonCash, Total, Reference;
  std::vector<std::string> Blocks;
};

TEST(CountDetails, TotalsLabelsAndBlocks) {
  const TTotalsCase cases[] = {
      {"bank 150, coins 100, cheques 70",
       MakeCount({.Bank = 15000}, {{0, citCoin, 100, 100}, {1, citCheque, 7000, std::nullopt, {}, u"C-1"}}),
       u'.', "EUR", "150.00", "100.00", "70.00", "20.00", "Ref: -",
       {"Coins: 100 / 100.00", "Cheques: 0 / 70.00"}},
      {"coin roll 0.20 x 50, three rolls", MakeCount({.Reference = 4711}, {{3, citCoinRoll, 20, 3, 50}}), u'.', "EUR",
       "0.00", "30.00", "0.00", "30.00", "Ref: 4711", {"Coin packages: 3 / 30.00"}},
      {"sum that doubles print as -0.00",
       MakeCount({.Bank = 17}, {{0, citCoin, 1, 1}, {1, citCoin, 2, 3}, {2, citCoin, 5, 2}}), u'.', "EUR", "0.17",
       "0.17", "0.00", "0.00", "Ref: -", {"Coins: 6 / 0.17"}},
      {"no currency yet", MakeCount({.Currency = u"???"}, {{0, citNote, 2000, 1}}), u'.', "", "0.00", "20.00", "0.00",
       "20.00", "Ref: -", {"Banknotes: 1 / 20.00"}},
      {"unpacked currency code", MakeCount({.Currency = u"@@@"}, {}), u'.', "", "0.00", "0.00", "0.00", "0.00",
       "Ref: -", {}},
      // Coin containers: live counts carry the pieces per package, stored counts do not.
      {"cup of a live count and a stored one",
       MakeCount({}, {{0, citCup, 100, 2, 20}, {1, citCup, 500, 3}, {2, citAutoBag, 200, 1, 25}}), u'.', "EUR",
       "0.00", "105.00", "0.00", "105.00", "Ref: -", {"Coin containers: 6 / 105.00"}},
      {"vouchers without a count, tokens, cards",
       MakeCount({.Bank = 100},
                 {{0, citVoucher, 1000, std::nullopt, {}, u"V-10.00"},
                  {1, citToken, 250, 4, {}, u"T-2.50"},
                  {2, citCard, 2500, std::nullopt, {}, u"CC1"}}),
       u'.', "EUR", "1.00", "0.00", "35.00", "34.00", "Ref: -",
       {"Payment cards: 0 / 25.00", "Vouchers: 0 / 0.00", "Tokens: 4 / 10.00"}},
      {"a type outside every group counts nowhere", MakeCount({}, {{0, 7, 5000, 2}, {1, citNote, 1000, 1}}), u'.',
       "EUR", "0.00", "10.00", "0.00", "10.00", "Ref: -", {"Banknotes: 1 / 10.00"}},
      {"comma locale", MakeCount({.Bank = 150}, {{0, citNote, 5000, 2}}), u',', "EUR", "1,50", "100,00", "0,00",
       "98,50", "Ref: -", {"Banknotes: 2 / 100,00"}},
  };
  for (const TTotalsCase& c : cases) {
    // Names the case in every failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.Name);
    // Only the count is given; every other input keeps its default.
    const TCountDetails details({.Count = c.Count}, Separator(c.Decimal));
    const TCountTotals& totals = details.Totals();
    EXPECT_EQ(totals.Currency, c.Currency);
    EXPECT_EQ(details.AmountText(totals.Bank), c.Bank);
    EXPECT_EQ(details.AmountText(totals.Cash), c.Cash);
    EXPECT_EQ(details.AmountText(totals.NonCash), c.NonCash);
    EXPECT_EQ(details.AmountText(totals.Total()), c.Total);
    EXPECT_EQ(details.ReferenceText(), c.Reference);
    EXPECT_EQ(ShownBlocks(details), c.Blocks);
  }
}

TEST(CountDetails, AmountTextsHaveTwoDecimalsAndNoNegativeZero) {
  // The cases cover zero, values under one unit on both sides of zero, and INT64_MIN, whose
  // magnitude has no positive int64_t counterpart.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.00"}, {5, "0.05"}, {-5, "-0.05"}, {-105, "-1.05"}, {123456789, "1234567.89"},
      {INT64_MIN, "-92233720368547758.08"}};
  for (const auto& [hundredths, text] : cases) EXPECT_EQ(HundredthsText(hundredths, u'.'), text);
  EXPECT_EQ(HundredthsText(-1234, u','), "-12,34");
  // The separator is a single char16_t, but it comes out in the text as its multi-byte UTF-8 form.
  EXPECT_EQ(HundredthsText(1234, u'\u066B'), "12\u066B34");  // a separator beyond ASCII
}

TEST(CountDetails, GroupViewsShowWhatTheGridShows) {
  // The texts function wraps each key in brackets, so every title and column name shows which key
  // it was looked up by.
  const TCountDetails details(
      {.Count = MakeCount({}, {{5, citNote, 5000, 1},
                               {3, citCoinRoll, 20, 3, 50},
                               {1, citNote, 2000, 3, {}, {}, 1},
                               {2, citNote, 2000, 2, {}, {}, 0},
                               {4, citCup, 500, 3}})},
      Separator(u','), TCountDetailsTexts([](std::string_view Key) { return "[" + std::string(Key) + "]"; }));
  const auto& blocks = details.Blocks();
  // All nine blocks exist whether or not they have rows; only blocks 1, 2 and 8 hold items here.
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_EQ(blocks[1].Title, "[Banknotes]");
  // Sorted by type, denomination, version and ID; amounts in the locale's form.
  EXPECT_EQ(ViewRows(blocks[1].View), (std::vector<std::string>{"20,00|2|40,00", "20,00|3|60,00", "50,00|1|50,00"}));
  EXPECT_EQ(ViewRows(blocks[2].View), std::vector<std::string>{"0,20 x 50|3|30,00"});
  EXPECT_EQ(ViewRows(blocks[8].View), std::vector<std::string>{"5,00|3|15,00"});
  EXPECT_EQ(Utf16ToUtf8(blocks[2].View->GetColumn(0)->DisplayName()), "[Package]");
  EXPECT_EQ(Utf16ToUtf8(blocks[1].View->GetColumn(1)->DisplayName()), "[Quantity]");
  // Cash is 40,00 + 60,00 + 50,00 + 30,00 + 15,00 = 195,00; with no bank amount and no non-cash
  // items, the total equals the cash.
  EXPECT_EQ(ViewRows(details.SummaryView()),
            (std::vector<std::string>{"[Bank]|0,00", "[Cash]|195,00", "[Non_Cash]|0,00", "[Total]|195,00"}));
  // No serial list was given, so there is no serial view at all.
  EXPECT_FALSE(details.SerialView());
}

TEST(CountDetails, SerialNumbersInIDOrderOnlyWhenThereAreAny) {
  const IMemDataSet count = MakeCount({}, {{0, citNote, 2000, 2}});
  const IMemDataSet serials =
      MakeSerials({{12, "EUR", 2000, "X2"}, {11, "EUR", 2000, "X1"}, {13, "EUR", 50000, "Y9"}});
  // The view sorts the serials by ID (11, 12, 13), while the caller's dataset keeps 12 first.
  const TCountDetails with({.Count = count, .Serials = serials}, Separator(u'.'));
  ASSERT_TRUE(with.HasSerials());
  EXPECT_EQ(ViewRows(with.SerialView()), (std::vector<std::string>{"20.00|X1", "20.00|X2", "500.00|Y9"}));
  EXPECT_EQ(serials->First()->GetIntField(0), 12) << "the caller's list keeps its order";

  // A null dataset and an empty list both count as no serials. The file then ends after the item
  // rows, with no blank line and no serial header.
  for (const IMemDataSet& none : {IMemDataSet(), MakeSerials({})}) {
    const TCountDetails without({.Count = count, .Serials = none}, Separator(u'.'));
    EXPECT_FALSE(without.HasSerials());
    EXPECT_FALSE(without.SerialView());
    EXPECT_EQ(CountDetailsCSV(without), "TYPE;ID;QUANTITY;VALUE\r\nNOTE;20.00;2;40.00\r\n");
  }
}

TEST(CountDetails, TheGivenCountStaysAsItWas) {
  const IMemDataSet count = MakeCount({}, {{1, citNote, 5000, 1}, {0, citCoin, 50, 2}});
  // The IDs are taken before construction so the later check can tell whether rows were added,
  // dropped or reordered.
  const std::vector<int32_t> before = count->AsIntegerArray(0);
  const TCountDetails details({.Count = count}, Separator(u'.'));
  // The Value and Description fields exist only on details.Count(), so the details work on a
  // dataset of their own.
  EXPECT_EQ(count->GetFieldCount(), 8) << "no calculated fields on the caller's dataset (it is stored as it is)";
  EXPECT_EQ(count->AsIntegerArray(0), before);
  EXPECT_EQ(details.Count()->GetFieldName(CountValueField), "Value");
  EXPECT_EQ(details.Count()->GetFieldName(CountDescriptionField), "Description");
}

TEST(CountDetails, RefusesCountsWithoutTheirFixedRows) {
  // Each fixed row is removed on its own from an otherwise complete count, and losing any one of
  // them must throw.
  for (const int32_t fixed : {CountRowCurrency, CountRowReference, CountRowTotal, CountRowBank}) {
    IMemDataSet count = MakeCount({}, {{0, citCoin, 50, 2}});
    count->ByInteger(0, fixed)->Free();
    EXPECT_THROW(TCountDetails({.Count = count}, Separator(u'.')), ECountDetailsError) << fixed;
  }
  // A dataset without the count's layout is refused as well.
  EXPECT_THROW(TCountDetails({.Count = CreateMemDataSet("Count", "ID:int#Name:str")}, Separator(u'.')),
               ECountDetailsError);
  // INT64_MAX / 2 x 3 does not fit in int64_t, so a count whose sum would overflow is refused
  // rather than given a wrong total.
  EXPECT_THROW(TCountDetails({.Count = MakeCount({}, {{0, citCoin, INT64_MAX / 2, 3}})}, Separator(u'.')),
               ECountDetailsError);
}

TEST(CountDetails, HeaderRowsOnlyForWhatIsKnown) {
  const TCountDetails bare({.Count = MakeCount({.Currency = u"???"}, {})}, Separator(u'.'));
  EXPECT_TRUE(bare.HeaderRows().empty());
  const TCountDetails full({.Count = MakeCount({.Reference = 4711}, {}),
                            .When = EncodeDateTime(2024, 3, 1, 9, 30, 5),
                            .User = "Anna",
                            .Comment = "till 3"},
                           Separator(u'.'));
  // The rows come in this fixed order, and the time prints as day-month-year with seconds.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Currency", "EUR"},
                                                                     {"User", "Anna"},
                                                                     {"When", "01-03-2024 09:30:05"},
                                                                     {"Reference", "4711"},
                                                                     {"Comment", "till 3"}};
  EXPECT_EQ(full.HeaderRows(), expected);
}

// The file: labels of the item types, fields that need it in quotes, counts of cards as 0,
// coin containers left out.
TEST(CountDetails, FileRowsLabelsAndQuoting) {
  // The cup and the item of type 7 produce no row. The card with no count shows 0 as its quantity
  // but 25,00 as its value, while the token with no count shows 0 and 0,00.
  const IMemDataSet count =
      MakeCount({}, {{0, citCoin, 50, 25},
                     {1, citVoucher, 1000, 2, {}, u"V-10.00; \"gift\""},
                     {2, citCard, 2500, std::nullopt, {}, u"CC1"},
                     {3, citToken, 250, std::nullopt, {}, u"T\r\n2"},
                     {4, citCup, 100, 2, 20},
                     {5, citNoteSleeve, 1000, 2, 100},
                     {6, 7, 100, 1}});
  const TCountDetails details({.Count = count, .Serials = MakeSerials({{1, "EUR", 1000, "a;b"}})}, Separator(u','));
  // Rows follow the groups, not the IDs: the card (ID 2) comes after the token (ID 3). The note
  // sleeve's value is 1000 x 2 x 100 = 200000 hundredths, which prints as 2000,00. Fields holding
  // ';', '"' or a line break are quoted, with inner quotes doubled.
  EXPECT_EQ(CountDetailsCSV(details),
            "TYPE;ID;QUANTITY;VALUE\r\n"
            "COIN;0,50;25;12,50\r\n"
            "VOUCHER;\"V-10.00; \"\"gift\"\"\";2;20,00\r\n"
            "TOKEN;\"T\r\n2\";0;0,00\r\n"
            "CC;CC1;0;25,00\r\n"
            "NOTESLEEVE;10,00 x 100;2;2000,00\r\n"
            "\r\n"
            "CURRENCY;VALUE;SERIAL\r\n"
            "EUR;10,00;\"a;b\"\r\n");
  // rows[0] is the header, so rows[1] is the coin row. Its "0,50" in column 1 stays text, while
  // the quantity and the value are numbers.
  const auto rows = CountDetailsRows(details);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1][1].Kind, TExportCellKind::Text) << "a description is text, even when it reads as a number";
  EXPECT_EQ(rows[1][2].Kind, TExportCellKind::Number);
  EXPECT_EQ(rows[1][3].Kind, TExportCellKind::Number);
}

}  // namespace
}  // namespace kvt
