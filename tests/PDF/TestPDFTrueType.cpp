// Cutting TrueType programs down to the glyphs used, on real fonts and on small built fonts
// that show each kind of damage an installed file may carry.
#include <gtest/gtest.h>

#include "PDFTestSupport.h"
#include "PDF/UnitPDFFontFace.h"
#include "PDF/UnitPDFTrueType.h"

namespace kvt {
namespace {

using namespace kvt::test;
using TBytes = std::vector<uint8_t>;

// Writes the low 16 bits of V big-endian, the byte order of every sfnt field; any higher bits are
// dropped.
void Put16(TBytes& B, uint32_t V) {
  B.push_back(static_cast<uint8_t>(V >> 8));
  B.push_back(static_cast<uint8_t>(V));
}
void Put32(TBytes& B, uint32_t V) {
  Put16(B, V >> 16);
  Put16(B, V & 0xFFFF);
}
// Overwrites a big-endian field in place, so At + 1 must already lie inside B.
void Set16(TBytes& B, std::size_t At, uint32_t V) {
  B[At] = static_cast<uint8_t>(V >> 8);
  B[At + 1] = static_cast<uint8_t>(V);
}

// One contour of one on-curve point: 19 bytes, odd on purpose.
TBytes SimpleGlyph(int16_t X) {
  TBytes g;
  for (const int v : {1, 0, 0, 0, 0}) Put16(g, static_cast<uint16_t>(v));
  Put16(g, 0);  // end point of contour 0
  Put16(g, 0);  // no instructions
  // Flag 0x01 marks the point on-curve with neither short-vector bit set, so x and y follow as
  // full 16-bit values; X only makes each glyph's bytes differ.
  g.push_back(0x01);
  Put16(g, static_cast<uint16_t>(X));
  Put16(g, 0);
  return g;
}

TBytes CompositeGlyph(std::initializer_list<uint16_t> Components) {
  TBytes g;
  // A contour count of 0xFFFF (-1) marks a composite; the bounding box is left zero.
  for (const int v : {0xFFFF, 0, 0, 0, 0}) Put16(g, static_cast<uint16_t>(v));
  std::size_t left = Components.size();
  for (const uint16_t id : Components) {
    // Flags 0x0003 ask for 16-bit x/y offset arguments, and 0x0020 (more components) is set on
    // every record but the last. CompositeGlyph({1, 4}) therefore writes 0x0023 and then 0x0003.
    // Each record is 8 bytes, so a composite's length, 10 + 8n, is always even.
    Put16(g, 0x0003 | (--left ? 0x0020 : 0));
    Put16(g, id);
    Put16(g, 0);
    Put16(g, 0);
  }
  return g;
}

struct TBuiltFont {
  std::vector<TBytes> Glyphs;
  bool LongLoca = false;
  int HMetrics = -1;  // -1: one per glyph
};

// Lays out an sfnt with six tables. Each glyph gets a loca entry holding its start in glyf, and
// one final entry marks the end of the last glyph.
TBytes BuildFont(const TBuiltFont& F) {
  const auto count = static_cast<uint16_t>(F.Glyphs.size());
  TBytes glyf, loca;
  for (const auto& g : F.Glyphs) {
    // Short loca stores offsets halved, which is exact only because each glyph is padded to an
    // even length below. The 19-byte simple glyphs thus start at 0, 20 and 40.
    F.LongLoca ? Put32(loca, static_cast<uint32_t>(glyf.size())) : Put16(loca, static_cast<uint32_t>(glyf.size() / 2));
    glyf.insert(glyf.end(), g.begin(), g.end());
    if (glyf.size() % 2) glyf.push_back(0);
  }
  F.LongLoca ? Put32(loca, static_cast<uint32_t>(glyf.size())) : Put16(loca, static_cast<uint32_t>(glyf.size() / 2));
  // head: version 1.0 at 0, the magic number field at 12, 1000 units per em at 18 and the loca
  // format at 50; all other bytes stay zero.
  TBytes head(54, 0);
  Set16(head, 0, 1);
  head[12] = 0x5F, head[13] = 0x0F, head[14] = 0x3C, head[15] = 0xF5;
  Set16(head, 18, 1000);
  Set16(head, 50, F.LongLoca ? 1 : 0);
  // A stated HMetrics may exceed the glyph count, but the loop below writes at most one entry per
  // glyph. hhea then claims more metrics than hmtx holds.
  const uint16_t metrics = F.HMetrics < 0 ? count : static_cast<uint16_t>(F.HMetrics);
  TBytes hhea(36, 0);
  Set16(hhea, 0, 1);
  Set16(hhea, 34, metrics);
  TBytes maxp;
  Put32(maxp, 0x00005000);
  Put16(maxp, count);
  TBytes hmtx;
  for (uint16_t i = 0; i < count; ++i) {
    // The first numberOfHMetrics glyphs get an advance of 500 + id and a side bearing; any later
    // glyph gets only a side bearing.
    if (i < metrics) Put16(hmtx, 500 + i);
    Put16(hmtx, 0);
  }
  // Tags are listed in ascending order, as the table directory requires.
  const std::pair<const char*, const TBytes*> tables[] = {{"glyf", &glyf}, {"head", &head}, {"hhea", &hhea},
                                                          {"hmtx", &hmtx}, {"loca", &loca}, {"maxp", &maxp}};
  TBytes font;
  Put32(font, 0x00010000);
  Put16(font, 6);
  // These are the binary search fields for six tables. searchRange 64 = 16 × 4, where 4 is the
  // largest power of two not above 6. entrySelector 2 = log2 4, and rangeShift 32 = 6 × 16 − 64.
  Put16(font, 64);
  Put16(font, 2);
  Put16(font, 32);
  // Table data starts after the 12-byte header and six 16-byte records, at 108. Each table is
  // padded to a multiple of four, so the 54-byte head takes 56 bytes.
  std::size_t offset = 12 + 6 * 16;
  for (const auto& [tag, data] : tables) {
    font.insert(font.end(), tag, tag + 4);
    Put32(font, TrueTypeChecksum(*data));
    Put32(font, static_cast<uint32_t>(offset));
    Put32(font, static_cast<uint32_t>(data->size()));
    offset += (data->size() + 3) & ~std::size_t{3};
  }
  for (const auto& [tag, data] : tables) {
    font.insert(font.end(), data->begin(), data->end());
    // Pads each table exactly as the offsets above were computed, so each record points at its
    // table.
    font.resize((font.size() + 3) & ~std::size_t{3}, 0);
  }
  return font;
}

// Returns the big-endian offset field (bytes 8 to 11) of the directory record whose tag matches,
// or 0 when none does.
std::size_t TableOffset(const TBytes& Font, const char* Tag) {
  for (std::size_t at = 12; at + 16 <= Font.size(); at += 16) {
    if (std::equal(Tag, Tag + 4, Font.begin() + static_cast<std::ptrdiff_t>(at)))
      return (std::size_t{Font[at + 8]} << 24) | (std::size_t{Font[at + 9]} << 16) | (std::size_t{Font[at + 10]} << 8) | Font[at + 11];
  }
  return 0;
}

// Writes the subset to a scratch file and runs the Python checker with the original,
// comma-separated glyph ids to keep and to drop, and an optional text. The tests expect exactly
// "OK".
std::string CheckWithFontTools(const TBytes& Subset, const std::string& Original, const std::string& Kept,
                               const std::string& Dropped, const std::string& Chars = "") {
  const std::string subsetPath = WriteScratch("subset.ttf", std::string(Subset.begin(), Subset.end()));
  return RunTool("/usr/bin/python3 " KVT_SOURCE_DIR "/tests/PDF/check_font.py '" + subsetPath + "' '" + Original + "' '" +
                 Kept + "' '" + Dropped + "' '" + Chars + "'")
      .Output;
}

TEST(TrueTypeSubset, KeepsGlyphIdsAndComponentsOfABuiltFont) {
  for (const bool longLoca : {false, true}) {
    SCOPED_TRACE(longLoca);
    // Glyph 2 is a composite of glyphs 1 and 4. Asking for glyph 2 alone must therefore also keep
    // 1, 4 and glyph 0, while 3 and 5 are dropped.
    const TBytes font = BuildFont({{SimpleGlyph(0), SimpleGlyph(1), CompositeGlyph({1, 4}), SimpleGlyph(3), SimpleGlyph(4),
                                    SimpleGlyph(5)},
                                   longLoca});
    const TBytes subset = SubsetTrueType(font, {2});
    const std::string original = WriteScratch("built.ttf", std::string(font.begin(), font.end()));
    EXPECT_EQ(CheckWithFontTools(subset, original, "0,1,2,4", "3,5"), "OK\n");
    const TTrueTypeFile parsed(subset);
    // Ids are not renumbered, so the subset still counts six glyphs; nor is a kern table added.
    EXPECT_EQ(parsed.NumGlyphs(), 6);
    EXPECT_FALSE(parsed.HasTable("kern"));
  }
}

TEST(TrueTypeSubset, RealFontsPassTheSanitiserAndKeepTheirGlyphs) {
  // The same text in UTF-8 for the checker; the loop walks it as UTF-32. The kept list repeats the
  // space's id and ends in a comma.
  const std::string text = "Z\u00e4hlung 123 \u00c4\u00e9";
  for (const char* path : {LiberationSans, DejaVuSans}) {
    SCOPED_TRACE(path);
    const TBytes program = ReadBytes(path);
    const TFontFace face("test", program);
    std::set<uint16_t> used;
    std::string kept;
    for (const char32_t c : std::u32string(U"Z\u00e4hlung 123 \u00c4\u00e9")) {
      used.insert(face.GlyphIndex(c));
      kept += std::to_string(face.GlyphIndex(c)) + ",";
    }
    // Neither Q nor ß occurs in the text, so both glyphs must be gone.
    const std::string dropped = std::to_string(face.GlyphIndex(U'Q')) + "," + std::to_string(face.GlyphIndex(U'\u00df'));
    const TBytes subset = SubsetTrueType(program, used);
    EXPECT_LT(subset.size(), program.size() / 4);
    EXPECT_EQ(CheckWithFontTools(subset, path, kept, dropped, text), "OK\n");
    const std::string file = WriteScratch("sanitise.ttf", std::string(subset.begin(), subset.end()));
    // ots-sanitize must exit with 0; its output is shown on failure.
    const TToolResult ots = RunTool("ots-sanitize '" + file + "' /dev/null");
    EXPECT_EQ(ots.Status, 0) << ots.Output;
  }
}

TEST(TrueTypeSubset, DamagedProgramsAreRefusedWithAReason) {
  // Three 19-byte glyphs, each padded to 20, with long loca: loca reads 0, 20, 40, 60 and glyf is
  // 60 bytes long.
  const TBuiltFont healthy{{SimpleGlyph(0), SimpleGlyph(1), SimpleGlyph(2)}, true};
  const struct {
    const char* Name;
    std::function<TBytes()> Make;
    const char* Reason;
  } cases[] = {
      {"collection", [&] { TBytes f = BuildFont(healthy); f[0] = 't', f[1] = 't', f[2] = 'c', f[3] = 'f'; return f; },
       "Font collections are not supported"},
      {"cff", [&] { TBytes f = BuildFont(healthy); f[0] = 'O', f[1] = 'T', f[2] = 'T', f[3] = 'O'; return f; },
       "CFF font programs are not supported"},
      {"directory cut short", [&] { TBytes f = BuildFont(healthy); f.resize(40); return f; }, "Font table directory is truncated"},
      {"offset plus length wraps", [&] {
         TBytes f = BuildFont(healthy);
         // glyf is the first directory record, so its offset field sits 8 bytes into the record
         // after the 12-byte header. Adding any length to that offset overflows 32 bits.
         for (std::size_t i = 0; i < 4; ++i) f[12 + 8 + i] = 0xFF;  // glyf offset 0xFFFFFFFF
         return f;
       }, "Font table glyf lies outside the file"},
      {"more metrics than glyphs", [&] { TBuiltFont f = healthy; f.HMetrics = 9; return BuildFont(f); },
       "Font numberOfHMetrics does not match its glyph count"},
      {"loca backwards", [&] {
         TBytes f = BuildFont(healthy);
         const std::size_t loca = TableOffset(f, "loca");
         // Byte 7 is the low byte of the second long entry, so loca becomes 0, 50, 40, 60.
         f[loca + 7] = 50;  // glyph 1 starts after glyph 2, still inside glyf
         return f;
       }, "Font loca table goes backwards"},
      {"loca past glyf", [&] {
         TBytes f = BuildFont(healthy);
         const std::size_t loca = TableOffset(f, "loca");
         // Byte 13 is the second byte of the fourth entry. It turns 60 (0x3C) into 0x007F003C,
         // while glyf holds only 60 bytes.
         f[loca + 13] = 0x7F;  // end of the last glyph far beyond the table
         return f;
       }, "Font loca table points past the glyf table"},
      {"composite cycle", [&] { return BuildFont({{SimpleGlyph(0), CompositeGlyph({2}), CompositeGlyph({1})}, true}); },
       "Composite glyph refers to itself"},
      {"composite refers to itself", [&] { return BuildFont({{SimpleGlyph(0), CompositeGlyph({1})}, true}); },
       "Composite glyph refers to itself"},
      {"component out of range", [&] { return BuildFont({{SimpleGlyph(0), CompositeGlyph({7})}, true}); },
       "Composite glyph refers to a missing glyph"},
      {"composites nested too deeply", [&] {
         TBuiltFont f{{SimpleGlyph(0)}, true};
         // Glyphs 1 to 39 each use the next one and glyph 40 is simple, so asking for glyph 1
         // walks a chain 39 composites deep.
         for (uint16_t i = 1; i < 40; ++i) f.Glyphs.push_back(CompositeGlyph({static_cast<uint16_t>(i + 1)}));
         f.Glyphs.push_back(SimpleGlyph(9));
         return BuildFont(f);
       }, "Composite glyphs are nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBytes font = c.Make();
    try {
      // Every case asks for glyph 1 only and must fail with its exact message; being accepted
      // counts as a failure.
      SubsetTrueType(font, {1});
      ADD_FAILURE() << "accepted";
    } catch (const EPDFFontError& e) {
      EXPECT_STREQ(e.what(), c.Reason);
    }
  }
}

}  // namespace
}  // namespace kvt
