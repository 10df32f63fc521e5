// A grid's view as a report table: the columns the grid shows in its header's order, the
// rows in its sort, the view's display strings; and a view on its own (shown columns,
// filter, dataset order).
#include <QHeaderView>

#include "DataSet/UnitStrings.h"
#include "PDF/Grid/UnitGridTableView.h"
#include "PDFTestSupport.h"
#include "Visual/VisualTestSupport.h"

namespace kvt::test {
namespace {

struct TPrinted {
  std::vector<std::string> Names;
  std::vector<int> Widths;
  std::vector<std::vector<std::string>> Rows;
};

TPrinted Read(const IReportTableView& Table) {
  TPrinted out;
  for (int c = 0; c < Table.ColumnCount(); ++c) {
    out.Names.push_back(Table.ColumnName(c));
    out.Widths.push_back(Table.ColumnWidth(c));
  }
  Table.ForEachRow([&](const std::vector<std::string>& Cells) { out.Rows.push_back(Cells); });
  return out;
}

IMemDataSet Tills() {
  IMemDataSet ds = CreateMemDataSet("Tills", "ID:int#Name:str;Amount:int;Secret:str");
  ds->AddRecord({1, u"beta", 1250, u"x"});
  ds->AddRecord({2, u"alpha <b>", 99, u"y"});
  ds->AddRecord({3, u"gamma", 100000, u"z"});
  return ds;
}

IMemDataView TillsView(const IMemDataSet& ds) {
  IMemDataView view = CreateDataView(ds);
  view->AddColumn()->Initialize(u"ID", 0, 40, TMemViewColumnFlags(), taRightJustify);
  view->AddColumn()->Initialize(u"Name", 1, 120);
  view->AddColumn()->Initialize(u"Amount", 2, 80, cfValueInCents, taRightJustify);
  view->AddColumn()->Initialize(u"Secret", 3, 50, cfHidden);
  return view;
}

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

  const TPrinted printed = Read(kvt::GridTableView(grid));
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

TEST(DataViewTableView, AViewOnItsOwn) {
  const IMemDataSet ds = Tills();
  const IMemDataView view = TillsView(ds);
  view->SetFilterEvent([](TMemRecord* Rec, bool& Continue) { Continue = Rec->GetIntField(0) != 2; });
  const TPrinted printed = Read(TDataViewTableView(view));
  EXPECT_EQ(printed.Names, (std::vector<std::string>{"ID", "Name", "Amount"}));
  const std::vector<std::vector<std::string>> rows = {{"1", "beta", "12.50"}, {"3", "gamma", "1000.00"}};
  EXPECT_EQ(printed.Rows, rows);

  // Stated columns and rows are taken as they are; a column the view lacks is refused.
  TMemRecord* third = ds->ByInteger(0, 3);
  const TPrinted chosen = Read(TDataViewTableView(view, {.Columns = std::vector<int>{3, 1}, .Rows = std::vector{third}}));
  EXPECT_EQ(chosen.Rows, (std::vector<std::vector<std::string>>{{"z", "gamma"}}));
  EXPECT_THROW(TDataViewTableView(view, {.Columns = std::vector<int>{4}, .Rows = std::nullopt}), EReportError);
}

}  // namespace
}  // namespace kvt::test
