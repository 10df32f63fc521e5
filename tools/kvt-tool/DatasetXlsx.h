// A dataset as an XLSX workbook: what `kvt-tool dataset convert IN OUT.xlsx` writes.
#pragma once

#include <string>

#include "DataSet/UnitDataSet.h"

namespace kvt::tool {

// One sheet "Data": the field names in row 1, then one row per record in natural
// order. Numbers stay numbers (currency as its decimal value), booleans booleans,
// texts and GUIDs texts; null fields leave their cell empty. The file is replaced only
// when the whole workbook is written. Raises TUserError naming the path.
void WriteDataSetXlsx(const IMemDataSet& DataSet, const std::string& Path);

}  // namespace kvt::tool
