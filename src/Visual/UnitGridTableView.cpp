// A grid's columns and rows as a report table.
#include "Visual/UnitGridTableView.h"

#include <QHeaderView>

#include <algorithm>
#include <utility>
#include <vector>

#include "Visual/UnitDataSetList.h"

namespace kvt {

TDataViewTableView GridTableView(const TDataSetList& Grid) {
  const QHeaderView& header = *Grid.header();
  std::vector<std::pair<int, int>> shown;  // (position in the header, view column)
  for (int c = 0; c < Grid.DataView()->GetColumnCount(); ++c) {
    const int section = Grid.GetColumnByViewColumn(c);
    if (section >= 0 && !header.isSectionHidden(section)) shown.emplace_back(header.visualIndex(section), c);
  }
  std::sort(shown.begin(), shown.end());
  std::vector<int> columns;
  for (const auto& [position, column] : shown) columns.push_back(column);
  return TDataViewTableView(Grid.DataView(), {.Columns = std::move(columns), .Rows = Grid.AllNodes()});
}

}  // namespace kvt
