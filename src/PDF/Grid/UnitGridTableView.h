#pragma once
// What a grid shows as a report table: the view columns whose header sections are shown,
// in the header's order, and the rows in the grid's sort (and its filter). Header only, so
// the report engine stays free of Qt; frames, which have the grid, include it.
//
//   report.AddTableFromView(GridTableView(*grid), 3000, report.PageWidth() - 6000);

#include <QHeaderView>
#include <algorithm>
#include <utility>
#include <vector>

#include "PDF/UnitDataViewTableView.h"
#include "Visual/UnitDataSetList.h"

namespace kvt {

inline TDataViewTableView GridTableView(const TDataSetList& Grid) {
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
