#pragma once
// PDF fonts of a document. One TFontRef per (face, bold, italic, composite): simple fonts
// write WinAnsi bytes and list the widths of the codes used; composite fonts write glyph ids
// (Identity-H) with a W array. Both carry a ToUnicode map so text can be extracted. At the end of
// the document each font gets its final widths and, when embedding, its TrueType program,
// cut down to the glyphs used.

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PDF/UnitPDFFontFace.h"
#include "PDF/UnitPDFWriter.h"

namespace kvt {

enum TFontEmbeddingFlag : unsigned { feUseStandardFonts = 1, feEmbedFont = 2, feEmbedSubset = 4 };
using TFontEmbedding = unsigned;

struct TFontKey {
  std::string Face;
  bool Bold = false;
  bool Italic = false;
  bool Composite = false;
  auto operator<=>(const TFontKey&) const = default;
  std::string Text() const;
};

// True when the text needs a composite font: a character at or above U+0100 outside the
// symbol area U+F000..U+F2FF and not among the characters WinAnsi keeps at 0x80..0x9F (the
// euro sign, typographic quotes and dashes), or a C1 control code that WinAnsi gives other
// glyphs.
bool NeedsCompositeFont(std::u32string_view Text);

// The WinAnsi byte for a character a simple font can show, or -1.
int WinAnsiCode(char32_t Character);

class TFontRef {
public:
  TFontRef(TFontKey Key, std::string FontName, std::shared_ptr<const TFontFace> Face, int32_t FontObject);

  const TFontKey& Key() const { return FKey; }
  const std::string& FontName() const { return FFontName; }
  bool Composite() const { return FKey.Composite; }
  const TFontFace& Face() const { return *FFace; }
  int32_t FontObject() const { return FFontObject; }

  // Registers the characters as used and returns them as the bytes of a string operand:
  // WinAnsi bytes (simple) or two bytes per glyph id (composite).
  std::vector<uint16_t> UseText(std::u32string_view Text);
  // Advance of a character, thousandths of the em.
  double Advance(char32_t Character) const;
  double Kerning(char32_t Left, char32_t Right) const;

  // Writes widths, descriptor and font program into the document.
  void Finish(TPDFWriter& Writer, TFontEmbedding Embedding);

private:
  uint16_t GlyphOf(char32_t Character) const;
  int32_t AddDescriptor(TPDFWriter& Writer, const std::string& BaseName, int32_t FontFile);
  int32_t AddFontProgram(TPDFWriter& Writer, TFontEmbedding Embedding, std::string& BaseName);
  static int32_t AddToUnicode(TPDFWriter& Writer, const std::string& CMap);
  void FinishSimple(TPDFWriter& Writer, TPDFDictionary& Font) const;
  void FinishComposite(TPDFWriter& Writer, TPDFDictionary& Font, const std::string& BaseName, int32_t Descriptor);

  TFontKey FKey;
  std::string FFontName;
  std::shared_ptr<const TFontFace> FFace;
  int32_t FFontObject;
  std::bitset<256> FUsedCodes;
  std::array<char32_t, 256> FCodeCharacter{};  // simple fonts: code -> first character shown with it
  std::map<uint16_t, char32_t> FUsedGlyphs;  // glyph id -> first character shown with it
};

// "ABCDEF+": six capitals derived from the font object's number.
std::string SubsetTag(int32_t ObjectNumber);

// The ToUnicode CMap of codes to characters: glyph ids of a composite font (CodeBytes 2) or
// the byte codes of a simple font (CodeBytes 1); bfchar blocks of at most 100 entries,
// characters beyond the BMP as surrogate pairs.
std::string ToUnicodeCMap(const std::map<uint16_t, char32_t>& Codes, int CodeBytes);

class TPDFFontCollection {
public:
  TPDFFontCollection(TPDFWriter& Writer, TFontEmbedding Embedding) : FWriter(Writer), FEmbedding(Embedding) {}

  // The font reference for a face; a new one gets the next name ("F1", "F2", ...) and its
  // font object in the writer.
  TFontRef& Acquire(const std::shared_ptr<const TFontFace>& Face, const std::string& Request, bool Bold, bool Italic,
                    bool Composite);
  void FinishAll();
  std::size_t Count() const { return FFonts.size(); }

private:
  TPDFWriter& FWriter;
  TFontEmbedding FEmbedding;
  std::map<TFontKey, std::unique_ptr<TFontRef>> FFonts;
};

}  // namespace kvt
