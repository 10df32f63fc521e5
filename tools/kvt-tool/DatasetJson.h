// Datasets as JSON, the form every kvt-tool subcommand prints a dataset in:
//
//   {"name": text, "tag": integer, "timestamp": number,
//    "fields": [{"name", "type", "flags", "tag"}], "indexes": [{"name", "type", "field"}],
//    "records": [[value, ...], ...]}
//
// "type" is the enumeration name (mftInteger, mitOrderedUnique, ...), "flags" a list of
// flag names (mffNullable, ...), "field" the key field number. Values: null; integers
// (mftCurrency as the stored value x 10000); floats as numbers in shortest round-trip
// form or "NaN", "Infinity", "-Infinity"; booleans; GUIDs as 38-character text; texts
// as strings. What JSON cannot carry exactly becomes {"hex": "<stored bytes>"}: 8-bit
// text that is not UTF-8, UTF-16 text with a lone surrogate (its little-endian code
// units), and NaNs other than the usual quiet NaN (the float's little-endian bytes).
// The timestamp follows the float rules. A dataset converted to JSON and back is
// written to the binary stream byte for byte as before.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "DataSet/UnitDataSet.h"

namespace kvt::tool {

nlohmann::ordered_json DataSetToJson(const IMemDataSet& DataSet);
// Raises TUserError naming the place of a malformed entry; dataset errors (duplicate
// keys, an index on a missing field) pass on as EDatasetException.
IMemDataSet DataSetFromJson(const nlohmann::ordered_json& Json);

// The text of the JSON form for people and diffs: one line per member, and one line per
// field, index and record.
std::string FormatDataSetJson(const nlohmann::ordered_json& Json);

// One value in the form above (the record's field must not be null).
nlohmann::ordered_json FieldToJson(const TMemRecord& Rec, int Field);


}  // namespace kvt::tool
