/*
 * Adapts a dataset view to the report table interface so that a report can print it as a table.
 * The constructor fixes the printed columns, either from the given layout or from the view's shown
 * columns, and checks each one. ColumnCount, ColumnWidth and ColumnName index into that list, not
 * into the view. ForEachRow produces the display strings of each record, either from the given
 * rows or from the view's own enumeration.
 */
#include "PDF/UnitDataViewTableView.h"

#include "DataSet/UnitStrings.h"

namespace kvt {

namespace {

// Keeps view column numbers in view order and skips any column flagged invisible or hidden.
std::vector<int> ShownColumns(const TMemDataView& View) {
  std::vector<int> shown;
  for (int c = 0; c < View.GetColumnCount(); ++c) {
    const TMemViewColumn& column = *View.GetColumn(c);
    if (!column.Has(cfInvisible) && !column.Has(cfHidden)) shown.push_back(c);
  }
  return shown;
}

}  // namespace

TDataViewTableView::TDataViewTableView(IMemDataView View, TDataViewTableLayout Layout)
    : FView(std::move(View)), FRows(std::move(Layout.Rows)) {
  // A layout column list is taken as given, even if it is empty, and is never replaced by the
  // shown columns.
  FColumns = Layout.Columns ? std::move(*Layout.Columns) : ShownColumns(*FView);
  // Checks every number once here, so that later calls can index the view without checking again.
  for (const int c : FColumns)
    if (c < 0 || c >= FView->GetColumnCount())
      throw EReportError("The view has no column " + std::to_string(c) + " to print.");
}

const TMemViewColumn& TDataViewTableView::Column(int Column) const {
  // Column is a position in FColumns, not a view column number; at() throws for a position outside
  // the printed columns.
  return *FView->GetColumn(FColumns.at(static_cast<std::size_t>(Column)));
}

int TDataViewTableView::ColumnCount() const { return static_cast<int>(FColumns.size()); }

int TDataViewTableView::ColumnWidth(int Column) const { return this->Column(Column).ColumnWidth(); }

std::string TDataViewTableView::ColumnName(int Column) const { return Utf16ToUtf8(this->Column(Column).DisplayName()); }

void TDataViewTableView::ForEachRow(const std::function<void(const std::vector<std::string>&)>& Row) const {
  // One vector is reused for every row, so Row must copy the cells if it needs them after it
  // returns.
  std::vector<std::string> cells(FColumns.size());
  auto emit = [&](TMemRecord* Rec) {
    for (std::size_t k = 0; k < FColumns.size(); ++k) cells[k] = Utf16ToUtf8(FView->GetDisplayString(Rec, FColumns[k]));
    Row(cells);
  };
  if (FRows) {
    for (TMemRecord* rec : *FRows) emit(rec);
    return;
  }
  // The stop flag that the enumeration passes in is never set, so every record the view enumerates
  // is emitted.
  FView->EnumerateIDs([&](TMemRecord* Rec, bool&) { emit(Rec); });
}

}  // namespace kvt
