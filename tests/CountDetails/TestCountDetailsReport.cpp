// The report of counts, read back by poppler: each count on its own pages with its header,
// the groups that have items, the summary and the serial numbers; "n/m" on every page.
#include <gtest/gtest.h>

#include "CountDetails/UnitCountDetailsReport.h"
#include "CountDetailsTestSupport.h"
#include "PDF/PDFTestSupport.h"

namespace kvt {
namespace {

using test::MakeCount;
using test::MakeSerials;

const TLocales& LocaleTable() {
  // One table serves every use; it is built on the first call.
  static const TLocales table;
  return table;
}

TRawTableReportOptions FixedReportOptions() {
  TRawTableReportOptions options;
  // Fixed printer options and a fixed Today make each run's page header the same, so the texts can
  // be matched literally.
  options.Report.Printer = test::FixedOptions();
  options.Today = [] { return EncodeDate(2025, 3, 3); };
  options.Locale = LocaleTable().GetLocaleByNameInt("enUS");
  return options;
}

// Passing the same number to -f and -l extracts that page alone, and "-" sends the text to
// standard output.
std::string PageText(const std::string& Path, int Page) {
  const auto text = test::RunTool("pdftotext -layout -f " + std::to_string(Page) + " -l " + std::to_string(Page) +
                                  " " + Path + " -");
  // A failure is reported, but the output is still returned so the caller's later checks show what
  // came back.
  EXPECT_EQ(text.Status, 0) << text.Output;
  return text.Output;
}

// Each expected piece appears, in this order.
void ExpectInOrder(const std::string& Text, std::initializer_list<std::string> Pieces) {
  // Each search starts after the end of the previous match, so a piece that repeats, such as "3",
  // must appear again further on.
  std::size_t at = 0;
  for (const std::string& piece : Pieces) {
    const std::size_t found = Text.find(piece, at);
    // ASSERT_NE returns only from this helper; the calling test goes on with its remaining checks.
    ASSERT_NE(found, std::string::npos) << "\"" << piece << "\" missing after offset " << at << " in\n" << Text;
    at = found + piece.size();
  }
}

TEST(CountDetailsReport, EveryCountOnItsOwnPage) {
  const TFormatSettings& settings = LocaleTable().GetLocaleByNameInt("enUS")->FormatSettings();
  // Cash is 100.00 + 60.00 + 30.00 = 190.00 and the cheque adds 70.00 to non-cash, so 190.00 +
  // 70.00 - 150.00 gives the total 110.00. "C-1 <b>" must come out as plain text.
  const TCountDetails first({.Count = MakeCount({.Reference = 4711, .Bank = 15000},
                                                {{0, citCoin, 100, 100},
                                                 {1, citNote, 2000, 3},
                                                 {2, citCoinRoll, 20, 3, 50},
                                                 {3, citCheque, 7000, std::nullopt, {}, u"C-1 <b>"}}),
                             .Serials = MakeSerials({{1, "EUR", 2000, "AB1234567"}, {2, "EUR", 2000, "AB1234568"}}),
                             .When = EncodeDateTime(2024, 3, 1, 9, 30, 0),
                             .User = "Anna",
                             .Comment = "till 3"},
                            settings);
  const TCountDetails second({.Count = MakeCount({.Currency = u"???"}, {{0, citToken, 250, 4, {}, u"T-2.50"}})},
                             settings);
  TRawTableReport report(FixedReportOptions());
  report.SetTitle(first.Texts()["Counting_Result"]);
  // The page checks below expect each count to start on a page of its own, giving "1/2" and "2/2".
  BuildReport(report, first);
  BuildReport(report, second);
  const std::string pdf = report.Finish();
  test::ExpectValidPDF(pdf, "count-details-report");
  const std::string path = test::WriteScratch("count-details-report.pdf", pdf);

  const std::string page1 = PageText(path, 1);
  ExpectInOrder(page1, {"Counting result", "March 3, 2025 - 1/2", "Currency", "EUR", "User", "Anna", "When",
                        "Reference", "4711", "Comment", "till 3", "Coins", "Denomination", "Quantity", "Value", "1.00",
                        "100", "100.00", "Banknotes", "20.00", "3", "60.00", "Coin packages", "Package",
                        "0.20 x 50", "3", "30.00", "Cheques", "ID", "C-1 <b>", "70.00", "Summary", "Bank", "150.00",
                        "Cash", "190.00", "Non cash", "70.00", "Total", "110.00", "Serial numbers", "Denomination",
                        "Serial", "20.00", "AB1234567", "20.00", "AB1234568"});
  // Groups without items, and the second count's token, must not appear on the first page.
  for (const char* absent : {"Tokens", "Vouchers", "Payment cards", "Coin containers", "T-2.50"})
    EXPECT_EQ(page1.find(absent), std::string::npos) << absent;

  const std::string page2 = PageText(path, 2);
  ExpectInOrder(page2, {"Counting result", "March 3, 2025 - 2/2", "Tokens", "T-2.50", "4", "10.00", "Summary",
                        "Non cash", "10.00", "Total", "10.00"});
  for (const char* absent : {"Currency", "Serial numbers", "Coins", "Reference"})
    EXPECT_EQ(page2.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace kvt
