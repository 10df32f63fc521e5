#pragma once
// Shared by the UnitDataSetIO*.cpp files: error texts and the text rules of the stream.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"

namespace kvt::dsio_detail {

static_assert(std::endian::native == std::endian::little,
              "the stream is little-endian and copied as it is; a big-endian target needs byte swaps");

inline constexpr const char* UnknownVersion = "MemDataSet: Invalid file format: unknown version.";
inline constexpr const char* InvalidFormat = "MemDataSet: Invalid file format.";

// Maximum field type and index type stored in a stream.
inline constexpr uint64_t MaxFieldType = mftByte;
inline constexpr uint64_t MaxIndexType = mitOrderedNonUniqueStatic;
// A dataset without fields stores its records in no bytes at all; a limit of its own
// keeps a few bytes from asking for millions of records (1024 records: 32 KB).
inline constexpr uint64_t MaxRecordsWithoutFields = 1024;
// Known field flag bits.
inline constexpr uint64_t KnownFieldFlags = mffNullable | mffCalculated | mffPrimaryKey | mffCollateNatural;

constexpr uint64_t ZigZag(int64_t n) noexcept {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
constexpr int64_t UnZigZag(uint64_t z) noexcept { return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1); }

// A strict UTF-8 scan: the number of UTF-16 code units, or -1 for a byte sequence that is
// not UTF-8 (overlong forms, surrogates, code points above U+10FFFF, cut sequences).
int64_t Utf8ToUtf16Length(std::string_view text) noexcept;
// Decodes text that Utf8ToUtf16Length accepted into out (exactly that many units).
void DecodeUtf8(std::string_view text, char16_t* out) noexcept;
// The UTF-8 length of UTF-16 text, or -1 when it holds a lone surrogate.
int64_t Utf16ToUtf8Length(std::u16string_view text) noexcept;
// Encodes text that Utf16ToUtf8Length accepted into out.
void EncodeUtf8(std::u16string_view text, char* out) noexcept;

}  // namespace kvt::dsio_detail
