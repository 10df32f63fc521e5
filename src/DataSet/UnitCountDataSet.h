#pragma once
// The count dataset: one count of money as every source delivers it (a count stored in
// the scale, a money counter's printed result) and as the count store keeps it. It lives
// beside the dataset so that the sources and the store share it without depending on
// each other.

#include <cstdint>
#include <string_view>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"

namespace kvt {

inline constexpr std::string_view CountDataSetSpecification =
    "ID:int#Name:str;Typ:byte;Version:byte;Denom:i64;Count:int;PackageCount:int;Manual:int";
enum TCountField : int {
  cfID, cfName, cfTyp, cfVersion, cfDenom, cfCount, cfPackageCount, cfManual
};
// IDs of the fixed rows; the records of a stored count use their slot number 0..78.
inline constexpr int32_t CountRowCurrency = -1, CountRowReference = -2, CountRowTotal = -3, CountRowBank = -4;

// The empty count dataset: named "Count", the timestamp given, and the rows -1 "???"
// (later the currency), -2 "Reference", -3 "Total" and -4 "Bank", the last three with
// Count 0. Denom is an amount in hundredths of the currency unit.
IMemDataSet CreateCountDataset(TDateTime Timestamp);

}  // namespace kvt
