// The system's table report: header and footer on every page, tables from views, data
// printed as written. The golden report runs over several A4 pages and is judged by
// poppler (pdfinfo, pdftotext -layout and -bbox-layout).
#include <gtest/gtest.h>

#include <limits>

#include "DataSet/UnitStrings.h"
#include "PDF/UnitDataViewTableView.h"
#include "PDF/UnitRawTableReport.h"
#include "PDFTestSupport.h"

namespace kvt {
namespace {

// Markup-like text, an entity and a lone '<'; it must reach the extracted text unchanged.
const std::string Tricky = "a<b>c &#65; <5 <";

// Built once on first use and shared by every test.
const TLocales& LocaleTable() {
  static const TLocales table;
  return table;
}

TRawTableReportOptions FixedReportOptions(const char* Locale = "enUS") {
  TRawTableReportOptions options;
  options.Report.Printer = test::FixedOptions();
  // A fixed today keeps the date line, and so the bytes, the same on each run.
  options.Today = [] { return EncodeDate(2025, 3, 3); };
  options.Locale = LocaleTable().GetLocaleByNameInt(Locale);
  return options;
}

IMemDataSet Counts(int Rows) {
  IMemDataSet ds = CreateMemDataSet("Counts", "ID:int;USERNAME:str;COMMENT:str");
  for (int i = 1; i <= Rows; ++i) {
    // Row 7 carries the tricky text and row 8 a short string with '<'; every other row says "ok".
    const std::u16string comment = i == 7 ? Utf8ToUtf16(Tricky) : i == 8 ? u"short <5" : u"ok";
    ds->AddRecord({i, u"user " + Utf8ToUtf16(std::to_string(i)), comment});
  }
  return ds;
}

std::string GoldenReport(int Rows) {
  TRawTableReport report(FixedReportOptions());
  report.SetTitle("Counting result <draft>");
  report.AddPage(true, true, true);
  // The table starts 3000 units in and is 6000 narrower than the page, leaving equal side margins.
  report.AddTableFromView(TAllFieldsTableView(Counts(Rows)), 3000, report.PageWidth() - 6000);
  return report.Finish();
}

TEST(RawTableReport, GoldenReportAcrossPages) {
  const std::string pdf = GoldenReport(120);
  test::ExpectValidPDF(pdf, "raw-table-report");
  const std::string path = test::WriteScratch("raw-table-report.pdf", pdf);
  const auto info = test::RunTool("pdfinfo " + path);
  // pdfinfo must print a single Pages line; its number bounds the page loop.
  const auto pages = test::NumbersAfter(info.Output, "Pages:");
  ASSERT_EQ(pages.size(), 1u);
  const int count = static_cast<int>(pages[0]);
  EXPECT_GE(count, 2);
  EXPECT_NE(info.Output.find("595.27 x 841.89"), std::string::npos);

  for (int page = 1; page <= count; ++page) {
    // Extracts one page at a time, so header and footer are checked on each page, not just
    // somewhere in the file.
    const auto text = test::RunTool("pdftotext -layout -f " + std::to_string(page) + " -l " +
                                    std::to_string(page) + " " + path + " -");
    SCOPED_TRACE(text.Output);
    // The line carries page number and page count, e.g. "March 3, 2025 - 2/3" on the second of
    // three pages.
    EXPECT_NE(text.Output.find("March 3, 2025 - " + std::to_string(page) + "/" + std::to_string(count)),
              std::string::npos);
    EXPECT_NE(text.Output.find("Counting result <draft>"), std::string::npos);
  }
  const std::string all = test::PdfToText(pdf);
  EXPECT_NE(all.find(Tricky), std::string::npos);
  EXPECT_NE(all.find("short <5"), std::string::npos);
  EXPECT_NE(all.find("user 120"), std::string::npos);

  // Nothing below the bottom margin (a fifteenth of the page height), descenders aside.
  const auto boxes = test::RunTool("pdftotext -bbox-layout " + path + " -");
  // 841.89 − 56.13 + 3 ≈ 788.76 points, measured from the top like the yMax values below.
  const double limit = 841.89 - 841.89 / 15 + 3;
  int words = 0;
  for (std::size_t at = boxes.Output.find("<word "); at != std::string::npos;
       at = boxes.Output.find("<word ", at + 1), ++words) {
    const std::size_t y = boxes.Output.find("yMax=\"", at);
    ASSERT_NE(y, std::string::npos);
    // The 12 characters may run past the number, but stod stops at the closing quote.
    EXPECT_LE(std::stod(boxes.Output.substr(y + 6, 12)), limit);
  }
  // 120 rows of three fields, some of several words, must give more than 360 words, so the loop
  // above covered the table.
  EXPECT_GT(words, 360);
}

// The date at the top of each page is written in the long date form of the locale the
// report is given (the application's current one), with that locale's month names.
TEST(RawTableReport, DateLineInTheLocalesLongDateForm) {
  const struct {
    const char* Locale;
    std::string Line;
  } cases[] = {
      {"enUS", "March 3, 2025 - 1/1"},
      {"deDE", "3. M\xC3\xA4rz 2025 - 1/1"},
      {"nlNL", "3 maart 2025 - 1/1"},
      {"frFR", "3 mars 2025 - 1/1"},
  };
  for (const auto& c : cases) {
    TRawTableReport report(FixedReportOptions(c.Locale));
    report.AddPage(true, true, true);
    report.AddTableFromView(TAllFieldsTableView(Counts(1)), 3000, report.PageWidth() - 6000);
    const std::string text = test::PdfToText(report.Finish());
    EXPECT_NE(text.find(c.Line), std::string::npos) << c.Locale << ": " << text;
  }
}

TEST(RawTableReport, SameInputSameBytes) { EXPECT_EQ(GoldenReport(5), GoldenReport(5)); }

// A view with stated widths; its rows are the column names with the row number.
class TWidthsView : public IReportTableView {
public:
  explicit TWidthsView(std::vector<int> Widths) : FWidths(std::move(Widths)) {}
  int ColumnCount() const override { return static_cast<int>(FWidths.size()); }
  int ColumnWidth(int Column) const override { return FWidths[static_cast<std::size_t>(Column)]; }
  std::string ColumnName(int Column) const override { return "C" + std::to_string(Column); }
  // Calls Row once, so a table from this view has a single row v0, v1, and so on.
  void ForEachRow(const std::function<void(const std::vector<std::string>&)>& Row) const override {
    std::vector<std::string> cells;
    for (std::size_t k = 0; k < FWidths.size(); ++k) cells.push_back("v" + std::to_string(k));
    Row(cells);
  }

private:
  std::vector<int> FWidths;
};

TEST(RawTableReport, ColumnWidths) {
  TRawTableReport report(FixedReportOptions());
  report.AddPage(true, true, true);
  // The zero-width columns 0 and 2 are left out. Widths 30 and 10 share 40000 units from x 1000,
  // so the rules fall at 1000, 1000 + 30000 = 31000 and 41000.
  report.AddTableFromView(TWidthsView({0, 30, 0, 10}), 1000, 40000);
  std::vector<int> verticals;
  // Collects only vertical rules, those whose two x ends are equal, straight from the page's item
  // list.
  for (const auto& item : report.ActivePage()->FGroup->FItems)
    if (auto* l = dynamic_cast<const TReportLine*>(item.get()); l && l->FX1 == l->FX2) verticals.push_back(l->FX1);
  EXPECT_EQ(verticals, (std::vector<int>{1000, 31000, 41000}));
  const std::string text = test::PdfToText(report.Finish());
  EXPECT_NE(text.find("C1"), std::string::npos);
  // Neither a dropped column's header nor its cell may appear.
  EXPECT_EQ(text.find("C0"), std::string::npos);
  EXPECT_EQ(text.find("v2"), std::string::npos);

  TRawTableReport empty(FixedReportOptions());
  empty.AddPage(true, true, true);
  // Three inputs are refused: no column of positive width, no columns at all, and widths whose sum
  // passes the int range.
  EXPECT_THROW(empty.AddTableFromView(TWidthsView({0, 0}), 1000, 40000), EReportError);
  EXPECT_THROW(empty.AddTableFromView(TWidthsView({}), 1000, 40000), EReportError);
  EXPECT_THROW(empty.AddTableFromView(TWidthsView({std::numeric_limits<int>::max(), 1}), 1000,
                                      std::numeric_limits<int>::max()),
               EReportError);
}

// A view on its own: its shown columns, its filter, the dataset's order.
TEST(DataViewTableView, AViewOnItsOwn) {
  using test::ReadTable, test::TReadTable;
  const IMemDataSet ds = test::Tills();
  const IMemDataView view = test::TillsView(ds);
  // The filter passes every record except the one whose first field is 2.
  view->SetFilterEvent([](TMemRecord* Rec, bool& Continue) { Continue = Rec->GetIntField(0) != 2; });
  const TReadTable printed = ReadTable(TDataViewTableView(view));
  EXPECT_EQ(printed.Names, (std::vector<std::string>{"ID", "Name", "Amount"}));
  const std::vector<std::vector<std::string>> rows = {{"1", "beta", "12.50"}, {"3", "gamma", "1000.00"}};
  EXPECT_EQ(printed.Rows, rows);

  // Stated columns and rows are taken as they are; a column the view lacks is refused.
  TMemRecord* third = ds->ByInteger(0, 3);
  // Columns come in the stated order, 3 before 1, and only the given record is printed.
  const TReadTable chosen = ReadTable(TDataViewTableView(view, {.Columns = std::vector<int>{3, 1}, .Rows = std::vector{third}}));
  EXPECT_EQ(chosen.Rows, (std::vector<std::vector<std::string>>{{"z", "gamma"}}));
  EXPECT_THROW(TDataViewTableView(view, {.Columns = std::vector<int>{4}, .Rows = std::nullopt}), EReportError);
}

}  // namespace
}  // namespace kvt
