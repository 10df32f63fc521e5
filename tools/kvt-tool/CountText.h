// Counts for people and for scripts: the count dataset (a scale's download, a stored
// count's details) as a table, and as the JSON form every count command prints. The
// dataset's own JSON form stays for `--raw` and `dataset dump`.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"

namespace kvt::tool {

// A local moment as ISO 8601 with its offset ("2024-05-21T10:30:15+02:00"); empty for 0 (no date).
std::string IsoMoment(TDateTime Local);

// Hundredths as an amount with two decimals ("1234.56").
std::string AmountText(int64_t Hundredths);

// A count line's amount: denomination x pieces, x the package content for packages.
int64_t LineAmount(int64_t Denom, int64_t Pieces, int64_t PackageContent);

// {"when", "currency", "reference", "bank", "total", "lines": [{"type", "denom", "count",
// "package_count", "value", "version"}]}; money in integer hundredths.
nlohmann::ordered_json CountJson(const IMemDataSet& Count);

// The count's head line, then one line per record (type, denomination, count, package
// content, value) and the totals.
void PrintCountTable(const IMemDataSet& Count, std::ostream& Out);

}  // namespace kvt::tool
