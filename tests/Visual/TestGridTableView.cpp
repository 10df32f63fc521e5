// A grid's view as a report table: the columns the grid shows in its header's order, the
// rows in its sort, the view's display strings, through the report into the PDF.
#include <QHeaderView>

#include "PDF/PDFTestSupport.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitGridTableView.h"
#include "VisualTestSupport.h"

namespace kvt::test {
namespace {

class GridTableView : public TVisualTest {};

TEST_F(GridTableView, PrintsWhatTheGridShows) {
  const IMemDataSet ds = Tills();
  TDataSetList grid;
  grid.SetDataView(TillsView(ds));
  grid.resize(400, 200);
  grid.show();
  FlushEvents();
  // Sorted by name, descending; the ID column hidden by the user, Amount moved first.
  grid.SortByHeaderClick(grid.GetColumnByViewColumn(1));
  if (!grid.SortDescending()) grid.SortByHeaderClick(grid.GetColumnByViewColumn(1));
  grid.ShowViewColumn(0, false);
  grid.header()->moveSection(grid.header()->visualIndex(grid.GetColumnByViewColumn(2)), 0);

  const TReadTable printed = ReadTable(kvt::GridTableView(grid));
  EXPECT_EQ(printed.Names, (std::vector<std::string>{"Amount", "Name"}));
  EXPECT_EQ(printed.Widths, (std::vector<int>{80, 120}));
  const std::vector<std::vector<std::string>> rows = {{"1000.00", "gamma"}, {"12.50", "beta"}, {"0.99", "alpha <b>"}};
  EXPECT_EQ(printed.Rows, rows);

  // Through the report, in that order and as written.
  TRawTableReportOptions options;
  options.Report.Printer = FixedOptions();
  options.Today = [] { return EncodeDate(2025, 3, 3); };
  TRawTableReport report(options);
  report.AddPage(true, true, true);
  report.AddTableFromView(kvt::GridTableView(grid), 3000, report.PageWidth() - 6000);
  const std::string text = PdfToText(report.Finish());
  const std::size_t gamma = text.find("gamma"), beta = text.find("beta"), alpha = text.find("alpha <b>");
  ASSERT_NE(alpha, std::string::npos) << text;
  EXPECT_LT(gamma, beta);
  EXPECT_LT(beta, alpha);
  EXPECT_EQ(text.find("Secret"), std::string::npos);
}

}  // namespace
}  // namespace kvt::test
