#pragma once
// What a grid shows as a report table: the view columns whose header sections are shown,
// in the header's order, and the rows in the grid's sort (and its filter). Frames, which
// have the grid, print it through this; the report engine itself stays free of Qt.
//
//   report.AddTableFromView(GridTableView(*grid), 3000, report.PageWidth() - 6000);

#include "PDF/UnitDataViewTableView.h"

namespace kvt {

class TDataSetList;

TDataViewTableView GridTableView(const TDataSetList& Grid);

}  // namespace kvt
