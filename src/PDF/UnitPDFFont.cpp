/*
 * Builds the PDF font objects for the fonts a document uses. The collection hands out one TFontRef
 * for each requested name, bold, italic and composite combination, and reserves an empty object
 * for it at once so that content can refer to it. While pages are written, UseText records which
 * characters and glyphs each font receives. FinishAll then fills every font in object order with
 * its optionally subset program, descriptor, widths and ToUnicode map. Simple fonts use
 * single-byte WinAnsi codes; composite fonts use two-byte glyph ids with Identity-H.
 */
#include "PDF/UnitPDFFont.h"

#include <cmath>
#include <cstdio>

#include "DataSet/UnitStrings.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "PDF/UnitPDFTrueType.h"

namespace kvt {

namespace {

// Upper limit on the entries in one beginbfchar block; longer maps are split into several blocks.
constexpr std::size_t MaxCMapBlock = 100;

int RoundWidth(double Thousandths) { return static_cast<int>(std::lround(Thousandths)); }

// Digits 4 (a 16-bit value) or 2 (a byte).
void AppendHex(std::string& Out, uint32_t Value, int Digits = 4) {
  char buffer[8];
  // The precision pads with zeros to Digits after masking to that width. For example, 0x41 with 2
  // digits gives "41", and with 4 digits gives "0041".
  std::snprintf(buffer, sizeof buffer, "%.*X", Digits, Value & (Digits == 2 ? 0xFF : 0xFFFF));
  Out += buffer;
}

void AppendUtf16Hex(std::string& Out, char32_t Character) {
  // Characters beyond the BMP are written as a surrogate pair of eight hex digits.
  if (Character >= 0x10000 && Character <= 0x10FFFF) {
    AppendHex(Out, 0xD800 + ((Character - 0x10000) >> 10));
    AppendHex(Out, 0xDC00 + ((Character - 0x10000) & 0x3FF));
  } else {
    AppendHex(Out, Character > 0x10FFFF ? 0xFFFD : Character);
  }
}

int DescriptorFlags(const TFontMetrics& M) {
  // PDF descriptor flag bits: 32 is nonsymbolic, 8 is script, 4 is symbolic, 2 is serif, 64 is
  // italic and 1 is fixed pitch. Panose family 0 or 2 counts as text, and 3 as script.
  int flags = M.PanoseFamily == 0 || M.PanoseFamily == 2 ? 32 : M.PanoseFamily == 3 ? 40 : 4;
  if (M.PanoseFamily == 2 && M.PanoseSerif >= 2 && M.PanoseSerif <= 10) flags += 2;
  if (M.ItalicAngle != 0) flags += 64;
  if (M.FixedPitch) flags += 1;
  return flags;
}

// Stem width is not stored in TrueType programs; it follows the weight class closely
// enough for readers that synthesise a substitute font.
int EstimatedStemV(int WeightClass) {
  // For example, weight 400 gives 50 + 6.15² ≈ 87.9, which rounds to 88; weight 700 gives 166.
  const double ratio = WeightClass / 65.0;
  return static_cast<int>(std::lround(50 + ratio * ratio));
}

}  // namespace

std::string TFontKey::Text() const {
  // For example, "Arial,Bold,Composite"; it is used in messages about the font.
  return Face + (Bold ? ",Bold" : "") + (Italic ? ",Italic" : "") + (Composite ? ",Composite" : "");
}

int WinAnsiCode(char32_t Character) {
  // ASCII and 0xA0..0xFF keep their own values.
  if (Character < 0x80 || (Character >= 0xA0 && Character <= 0xFF)) return static_cast<int>(Character);
  // The 0xF000..0xF2FF area maps to its low byte. For example, U+F041 gives code 0x41.
  if (Character >= 0xF000 && Character <= 0xF2FF) return static_cast<int>(Character & 0xFF);
  // The characters WinAnsi keeps at 0x80..0x9F: the euro sign, quotes, dashes, a few letters.
  if (Character >= 0x100 && Character <= 0xFFFF) {
    for (int code = 0x80; code <= 0x9F; ++code)
      if (Windows1252ToUnicode(static_cast<uint8_t>(code)) == Character) return code;
  }
  // Any character without a WinAnsi code, C1 controls 0x80..0x9F among them, gives -1.
  return -1;
}

bool NeedsCompositeFont(std::u32string_view Text) {
  for (const char32_t c : Text) {
    if (WinAnsiCode(c) < 0) return true;
  }
  return false;
}

// Six capital letters, the object number in base 26 with the most significant digit first. For
// example, 1 gives AAAAAB and 27 gives AAAABB.
std::string SubsetTag(int32_t ObjectNumber) {
  std::string tag;
  auto n = static_cast<uint32_t>(ObjectNumber);
  for (int i = 0; i < 6; ++i) {
    tag.insert(tag.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return tag;
}

std::string ToUnicodeCMap(const std::map<uint16_t, char32_t>& Codes, int CodeBytes) {
  std::string out =
      "/CIDInit /ProcSet findresource begin 10 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def "
      "1 begincodespacerange\n";
  out += CodeBytes == 2 ? "<0000> <FFFF>" : "<00> <FF>";
  out += "\nendcodespacerange\n";
  auto it = Codes.begin();
  while (it != Codes.end()) {
    // Splits the map into blocks of at most 100 entries. For example, 250 codes give blocks of
    // 100, 100 and 50, and an empty map gives no block.
    const std::size_t block = std::min<std::size_t>(MaxCMapBlock, static_cast<std::size_t>(std::distance(it, Codes.end())));
    out += std::to_string(block) + " beginbfchar\n";
    for (std::size_t i = 0; i < block; ++i, ++it) {
      out += '<';
      AppendHex(out, it->first, 2 * CodeBytes);
      out += "> <";
      AppendUtf16Hex(out, it->second);
      out += ">\n";
    }
    out += "endbfchar\n";
  }
  out += "endcmap CMapName currentdict /CMap defineresource pop end end";
  return out;
}

TFontRef::TFontRef(TFontKey Key, std::string FontName, std::shared_ptr<const TFontFace> Face, int32_t FontObject)
    : FKey(std::move(Key)), FFontName(std::move(FontName)), FFace(std::move(Face)), FFontObject(FontObject) {}

uint16_t TFontRef::GlyphOf(char32_t Character) const { return FFace->GlyphIndex(Character); }

double TFontRef::Advance(char32_t Character) const { return FFace->ToThousandths(FFace->Advance(GlyphOf(Character))); }

double TFontRef::Kerning(char32_t Left, char32_t Right) const {
  return FFace->ToThousandths(FFace->Kerning(GlyphOf(Left), GlyphOf(Right)));
}

// Returns one code per character and records its use. In a composite font the code is the glyph
// id, and the first character seen for a glyph is the one kept.
std::vector<uint16_t> TFontRef::UseText(std::u32string_view Text) {
  std::vector<uint16_t> codes;
  codes.reserve(Text.size());
  for (const char32_t c : Text) {
    if (Composite()) {
      const uint16_t glyph = GlyphOf(c);
      FUsedGlyphs.emplace(glyph, c);
      codes.push_back(glyph);
    } else {
      const int code = WinAnsiCode(c);
      // A simple font can only show WinAnsi characters; the converter selects a composite font for
      // any other text.
      if (code < 0) throw EPDFError("Character outside WinAnsi given to a simple font");
      // The first character to use a code keeps it. If 'A' and U+F041 both map to 0x41, the one
      // seen first is recorded.
      if (!FUsedCodes.test(static_cast<std::size_t>(code))) {
        FUsedGlyphs.emplace(GlyphOf(c), c);
        FCodeCharacter[static_cast<std::size_t>(code)] = c;
      }
      FUsedCodes.set(static_cast<std::size_t>(code));
      codes.push_back(static_cast<uint16_t>(code));
    }
  }
  return codes;
}

int32_t TFontRef::AddFontProgram(TPDFWriter& Writer, TFontEmbedding Embedding, std::string& BaseName) {
  // Returns 0 when the font is not embedded or the face has no program. BaseName is changed in
  // place when the program is subset.
  if (!(Embedding & feEmbedFont)) return 0;
  if (FFace->Program().empty()) {
    TLogging::Warning("Could not embed font %s", FKey.Text());
    return 0;
  }
  std::vector<uint8_t> program = FFace->Program();
  if ((Embedding & feEmbedSubset) && !FFace->Metrics().SubsettingForbidden) {
    std::set<uint16_t> used;
    for (const auto& entry : FUsedGlyphs) used.insert(entry.first);
    try {
      program = SubsetTrueType(program, used);
    } catch (const EPDFFontError& e) {
      throw EPDFFontError("Could not subset font " + FKey.Text() + ": " + e.what());
    }
    // The subset tag prefix marks the font name as a subset.
    BaseName = SubsetTag(FFontObject) + "+" + BaseName;
  }
  auto stream = std::make_unique<TPDFDictionary>();
  // Length1 is the length of the program itself.
  stream->SetInt("Length1", static_cast<int32_t>(program.size()));
  stream->SetName("Filter", "FlateDecode");
  stream->SetStream(std::string(program.begin(), program.end()));
  return Writer.AddObject(std::move(stream));
}

int32_t TFontRef::AddDescriptor(TPDFWriter& Writer, const std::string& BaseName, int32_t FontFile) {
  const TFontMetrics& m = FFace->Metrics();
  auto d = std::make_unique<TPDFDictionary>();
  d->SetName("Type", "FontDescriptor");
  d->SetName("FontName", BaseName);
  if (FontFile) d->SetRef("FontFile2", FontFile);
  d->SetInt("Ascent", RoundWidth(FFace->ToThousandths(m.WinAscent)));
  // WinDescent is stored as a positive distance, while the descriptor takes the descent below the
  // baseline as a negative value.
  d->SetInt("Descent", -RoundWidth(FFace->ToThousandths(m.WinDescent)));
  d->SetInt("Flags", DescriptorFlags(m));
  // Required by the format for every TrueType descriptor, whatever the flags.
  d->SetInt("StemV", RoundWidth(FFace->ToThousandths(EstimatedStemV(m.WeightClass) * m.UnitsPerEm / 1000.0)));
  d->SetInt("CapHeight", RoundWidth(FFace->ToThousandths(m.CapHeight)));
  d->SetInt("ItalicAngle", static_cast<int32_t>(m.ItalicAngle));
  auto box = std::make_unique<TPDFArray>();
  for (const int v : m.BBox) box->AddInt(RoundWidth(FFace->ToThousandths(v)));
  d->Set("FontBBox", std::move(box));
  return Writer.AddObject(std::move(d));
}

int32_t TFontRef::AddToUnicode(TPDFWriter& Writer, const std::string& CMap) {
  auto toUnicode = std::make_unique<TPDFDictionary>();
  // Only maps longer than 80 bytes are marked for compression.
  if (CMap.size() > 80) toUnicode->SetName("Filter", "FlateDecode");
  toUnicode->SetStream(CMap);
  return Writer.AddObject(std::move(toUnicode));
}

// Widths cover only the span from the lowest used code to the highest one. With no code used, the
// span is the single code 255.
void TFontRef::FinishSimple(TPDFWriter& Writer, TPDFDictionary& Font) const {
  int first = 0;
  while (first < 255 && !FUsedCodes.test(static_cast<std::size_t>(first))) ++first;
  int last = 255;
  while (last > first && !FUsedCodes.test(static_cast<std::size_t>(last))) --last;
  Font.SetInt("FirstChar", first);
  Font.SetInt("LastChar", last);
  auto widths = std::make_unique<TPDFArray>();
  for (int code = first; code <= last; ++code) {
    const bool used = FUsedCodes.test(static_cast<std::size_t>(code));
    // Codes 0x80..0x9F are not their own code points, so their width comes from the character
    // recorded for the code.
    const char32_t character = code >= 0x80 && code < 0xA0 ? FCodeCharacter[static_cast<std::size_t>(code)]
                                                           : static_cast<char32_t>(code);
    // Codes inside the span that are not used get width 0.
    widths->AddInt(used ? RoundWidth(Advance(character)) : 0);
  }
  Font.Set("Widths", std::move(widths));
  // The encoding names the characters, but readers that extract or search text look for a
  // ToUnicode map first (and the symbol area's codes mean nothing without it).
  std::map<uint16_t, char32_t> characters;
  for (int code = first; code <= last; ++code)
    if (FUsedCodes.test(static_cast<std::size_t>(code)))
      characters.emplace(static_cast<uint16_t>(code), FCodeCharacter[static_cast<std::size_t>(code)]);
  Font.SetRef("ToUnicode", AddToUnicode(Writer, ToUnicodeCMap(characters, 1)));
}

void TFontRef::FinishComposite(TPDFWriter& Writer, TPDFDictionary& Font, const std::string& BaseName,
                               int32_t Descriptor) {
  std::map<int, int> frequency;
  std::map<uint16_t, int> widths;
  for (const auto& [glyph, character] : FUsedGlyphs) {
    const int w = RoundWidth(FFace->ToThousandths(FFace->Advance(glyph)));
    widths[glyph] = w;
    ++frequency[w];
  }
  int defaultWidth = 1000, best = 0;
  for (const auto& [w, n] : frequency) {
    // The most frequent width becomes DW, so only glyphs of other widths go into W. The strict
    // comparison keeps the smallest width on a tie, because the map is read in ascending order.
    if (n > best) best = n, defaultWidth = w;
  }
  auto w = std::make_unique<TPDFArray>();
  TPDFArray* run = nullptr;
  int previous = -2;
  // Consecutive glyph ids share one "first [w1 w2 ...]" entry. For example, with DW 556, glyphs 10
  // (722), 11 (667) and 13 (278) give [10 [722 667] 13 [278]]. A glyph with the default width
  // breaks a run.
  for (const auto& [glyph, width] : widths) {
    if (width == defaultWidth) {
      previous = -2;
      continue;
    }
    if (glyph != previous + 1 || !run) {
      w->AddInt(glyph);
      auto fresh = std::make_unique<TPDFArray>();
      run = fresh.get();
      w->Add(std::move(fresh));
    }
    run->AddInt(width);
    previous = glyph;
  }

  auto descendant = std::make_unique<TPDFDictionary>();
  descendant->SetName("Type", "Font");
  descendant->SetName("Subtype", "CIDFontType2");
  descendant->SetName("BaseFont", BaseName);
  auto info = std::make_unique<TPDFDictionary>();
  info->SetString("Registry", "Adobe");
  info->SetString("Ordering", "Identity");
  info->SetInt("Supplement", 0);
  descendant->Set("CIDSystemInfo", std::move(info));
  descendant->SetInt("DW", defaultWidth);
  descendant->Set("W", std::move(w));
  descendant->SetRef("FontDescriptor", Descriptor);
  const int32_t descendantNumber = Writer.AddObject(std::move(descendant));

  const int32_t toUnicodeNumber = AddToUnicode(Writer, ToUnicodeCMap(FUsedGlyphs, 2));

  Font.SetName("Encoding", "Identity-H");
  auto descendants = std::make_unique<TPDFArray>();
  descendants->AddRef(descendantNumber);
  Font.Set("DescendantFonts", std::move(descendants));
  Font.SetRef("ToUnicode", toUnicodeNumber);
}

void TFontRef::Finish(TPDFWriter& Writer, TFontEmbedding Embedding) {
  // Fills in the dictionary that Acquire reserved, so references already written by page content
  // stay valid.
  auto& font = dynamic_cast<TPDFDictionary&>(Writer.Objects(FFontObject));
  std::string baseName = FFace->Metrics().PostScriptName;
  const int32_t fontFile = AddFontProgram(Writer, Embedding, baseName);
  // Identity-H codes are glyph ids of this program, so a composite font cannot be finished without
  // an embedded program.
  if (Composite() && fontFile == 0)
    throw EPDFFontError("Font " + FKey.Text() + " is composite and cannot be shown without its font program");
  const int32_t descriptor = AddDescriptor(Writer, baseName, fontFile);
  font.SetName("Type", "Font");
  font.SetName("Subtype", Composite() ? "Type0" : "TrueType");
  font.SetName("BaseFont", baseName);
  if (Composite()) {
    FinishComposite(Writer, font, baseName, descriptor);
  } else {
    font.SetName("Encoding", "WinAnsiEncoding");
    FinishSimple(Writer, font);
    // A simple font refers to the descriptor directly; in a composite font the descendant refers
    // to it.
    font.SetRef("FontDescriptor", descriptor);
  }
}

TFontRef& TPDFFontCollection::Acquire(const std::shared_ptr<const TFontFace>& Face, const std::string& Request,
                                      bool Bold, bool Italic, bool Composite) {
  TFontKey key{Request, Bold, Italic, Composite};
  // The key uses the requested name, not the face. The face given with the first request for a key
  // is the one kept.
  auto& slot = FFonts[key];
  if (!slot) {
    const int32_t number = FWriter.AddObject(std::make_unique<TPDFDictionary>());
    // The resource name is the map size after insertion, so the first font is F1, the next F2 and
    // so on.
    slot = std::make_unique<TFontRef>(std::move(key), "F" + std::to_string(FFonts.size()), Face, number);
  }
  return *slot;
}

void TPDFFontCollection::FinishAll() {
  std::vector<TFontRef*> inOrder;
  for (auto& [key, font] : FFonts) inOrder.push_back(font.get());
  // Sorting by object number finishes fonts in the order they were first requested, not in key
  // order.
  std::sort(inOrder.begin(), inOrder.end(), [](auto* a, auto* b) { return a->FontObject() < b->FontObject(); });
  for (TFontRef* font : inOrder) font->Finish(FWriter, FEmbedding);
}

}  // namespace kvt
