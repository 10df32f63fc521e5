// Fuzz target for the TrueType subsetter: installed font files are untrusted, so whatever
// the bytes, checking and subsetting either refuse the program with EPDFFontError or give
// a program that checks again and subsets again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "PDF/UnitPDFTrueType.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace kvt;
  const std::span<const uint8_t> bytes(Data, Size);
  // The glyphs asked for come from the input too, so the search reaches composite glyphs.
  std::set<uint16_t> used = {1, 2, 3};
  for (std::size_t i = 0; i + 1 < Size && i < 16; i += 2) used.insert(static_cast<uint16_t>(Data[i] << 8 | Data[i + 1]) % 512);
  std::vector<uint8_t> subset;
  try {
    subset = SubsetTrueType(bytes, used);
  } catch (const EPDFFontError&) {
    return 0;
  }
  try {
    const TTrueTypeFile again(subset);
    if (SubsetTrueType(subset, used) != subset) std::abort();
  } catch (const EPDFFontError&) {
    std::abort();  // our own output must always be acceptable
  }
  return 0;
}
