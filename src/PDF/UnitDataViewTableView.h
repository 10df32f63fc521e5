#pragma once
// A dataset view (the view behind the system's grids) as a report table: a frame prints
// what its grid shows. The columns are the view's shown ones (neither invisible nor
// hidden) in the view's order, or the ones the grid shows in the grid's order; the rows
// are the records the view's filter lets through in the dataset's order, or the grid's
// rows in the grid's sort; every cell is the view's display string.
//
//   TDataViewTableView table(grid->DataView(), {.Rows = grid->AllNodes()});
//   report.AddTableFromView(table, 3000, report.PageWidth() - 6000);
//
// Visual/UnitGridTableView.h takes both from a grid at once.

#include <optional>
#include <vector>

#include "PDF/UnitRawTableReport.h"
#include "DataView/UnitDataView.h"

namespace kvt {

struct TDataViewTableLayout {
  // View column numbers in the order to print; none: the view's shown columns.
  std::optional<std::vector<int>> Columns;
  // The records in the order to print; none: the view's records in dataset order.
  std::optional<std::vector<TMemRecord*>> Rows;
};

class TDataViewTableView : public IReportTableView {
public:
  // EReportError for a view column number the view does not have.
  explicit TDataViewTableView(IMemDataView View, TDataViewTableLayout Layout = {});
  int ColumnCount() const override;
  int ColumnWidth(int Column) const override;
  std::string ColumnName(int Column) const override;
  void ForEachRow(const std::function<void(const std::vector<std::string>& Cells)>& Row) const override;

private:
  const TMemViewColumn& Column(int Column) const;

  IMemDataView FView;
  std::vector<int> FColumns;
  std::optional<std::vector<TMemRecord*>> FRows;
};

}  // namespace kvt
