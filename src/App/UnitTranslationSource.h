#pragma once
// The editable form of the translation table: tab-separated text, one header row with the
// column names (the key column first, then one column per language code such as "enEN"),
// no quote characters. Used at build time to make the binary table compiled into the
// program, and in developer builds to load the table straight from the source tree.
// Needs only the dataset library, so the build-time converter does not pull in Qt.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "DataSet/UnitDataSet.h"

namespace kvt {

// The encodings a source file may be written in (a byte-order mark tells UTF-16).
enum class TTranslationSourceEncoding { Utf8, Utf16LE };

TTranslationSourceEncoding DetectTranslationSourceEncoding(std::span<const uint8_t> Bytes) noexcept;

// Parses the source into a dataset "Translations": every column text, the first one indexed
// (unique). Empty lines are skipped, a missing trailing cell reads as empty, a repeated key
// keeps its first row. Throws EDatasetException on a missing header or an empty key column name.
IMemDataSet ParseTranslationSource(std::span<const uint8_t> Bytes);

// One more row in the source's own encoding and line ending, ready to be appended.
std::string TranslationSourceLine(std::span<const uint8_t> Existing, std::string_view Key, std::string_view Text);

}  // namespace kvt
