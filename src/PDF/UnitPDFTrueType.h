#pragma once
// TrueType programs as bytes: checking the table directory and cutting a program down to
// the glyphs a document uses. Installed font files are untrusted input, so every offset,
// length and glyph reference is checked before use and a damaged program is refused with
// EPDFFontError rather than read past its end.
//
// The subset keeps every glyph at its original id (dropped glyphs become empty), so content
// streams and the font's cmap stay valid without a glyph map; glyph count, metrics count and
// loca format stay consistent, and all checksums are recomputed.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PDF/UnitPDFObjects.h"

namespace kvt {

// A font program or font request that cannot be used.
class EPDFFontError : public EPDFError {
public:
  using EPDFError::EPDFError;
};

struct TTrueTypeTable {
  uint32_t Checksum = 0;
  uint32_t Offset = 0;
  uint32_t Length = 0;
};

// The table directory of a single glyf-flavoured TrueType program ('true' or 0x00010000).
// Collections and CFF-flavoured programs are refused.
class TTrueTypeFile {
public:
  explicit TTrueTypeFile(std::span<const uint8_t> Bytes);

  bool HasTable(std::string_view Tag) const { return FTables.count(std::string(Tag)) != 0; }
  std::span<const uint8_t> Table(std::string_view Tag) const;
  const std::map<std::string, TTrueTypeTable>& Tables() const { return FTables; }
  uint16_t NumGlyphs() const { return FNumGlyphs; }
  // True when the OS/2 table forbids subsetting (fsType bit 8).
  bool SubsettingForbidden() const;

private:
  std::span<const uint8_t> FBytes;
  std::map<std::string, TTrueTypeTable> FTables;
  uint16_t FNumGlyphs = 0;
};

// Glyph 0, the used glyphs and every component of the composite ones among them.
std::set<uint16_t> CloseGlyphSet(const TTrueTypeFile& Font, const std::set<uint16_t>& Used);

// A program holding only the closed glyph set; throws EPDFFontError for a damaged program.
std::vector<uint8_t> SubsetTrueType(std::span<const uint8_t> Program, const std::set<uint16_t>& Used);

// The sum of big-endian 32-bit words over the bytes padded with zeros to a multiple of four.
uint32_t TrueTypeChecksum(std::span<const uint8_t> Bytes);

}  // namespace kvt
