// Weight-table files as `kvt-tool weights` and `kvt-tool scale write-weights` read them,
// and what of a table a model's memory image cannot hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Device/Scale/UnitDI4720HandlerDenom.h"

namespace kvt::tool {

bool EndsWith(const std::string& Path, std::string_view Suffix);

// A table from a memory image (".bin": 32768 bytes, or a weight-table file of entries and
// a date), its JSON form (".json") or a table dataset file (any other name). Failures are
// TUserError texts that start with the path.
IMemDataSet ReadWeightTable(const std::string& Path);

// What of Table the image does not hold: entries whose numbers it cannot carry
// (TDenom4720Image::LeftOut), and packages the model has no room for. Found by reading
// the image back, so whatever the layout drops is named.
std::vector<std::string> LostInImage(const IMemDataSet& Table, const TDenom4720Image& Image);

}  // namespace kvt::tool
