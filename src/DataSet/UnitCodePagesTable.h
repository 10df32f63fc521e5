#pragma once
// The generated code page table (UnitCodePagesTable.cpp, written by
// scripts/gen-codepages.py). Internal to UnitCodePages.

#include <cstdint>

namespace kvt::detail {

inline constexpr int CodePageCount = 98;

struct TCodePageSource {
  const char* Names;     // aliases separated by "|"; empty for an unnamed page
  uint32_t WordOffset;   // first word of the page in CodePageWords
  uint32_t WordCount;
};

// Per page, 16-bit words: n in 1..256 followed by a start value gives n consecutive
// code points; n in 257..512 is followed by n - 256 code points; n in 513..768 gives
// n - 512 bytes without a character.
extern const TCodePageSource CodePageSources[CodePageCount];
extern const uint16_t CodePageWords[];

}  // namespace kvt::detail
