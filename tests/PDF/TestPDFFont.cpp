// Font references: which texts need composite fonts, subset tags, the ToUnicode map and
// the choice of installed fonts.
#include <gtest/gtest.h>

#include "PDFTestSupport.h"
#include "PDF/UnitPDFFont.h"
#include "PDF/UnitPDFTrueType.h"

namespace kvt {
namespace {

using namespace kvt::test;

// Each pair is a text and whether NeedsCompositeFont should say it needs a composite font.
// Latin-1, the euro and typographic quotes fit WinAnsi, while Greek and characters beyond the BMP
// do not.
TEST(PDFFont, CompositeFontsServeTextsBeyondWinAnsi) {
  const std::pair<std::u32string, bool> cases[] = {
      {U"Total 12,50", false}, {U"Z\u00e4hlung \u00ff", false}, {U"\uF041 symbol", false},
      {U"\u03A3 sum", true},   {U"5 \u20AC \u201Eq\u201C", false}, {U"\u0085", true},  // C1 control: other glyph in WinAnsi
      {U"\U0001F600", true}};
  for (const auto& [text, composite] : cases) EXPECT_EQ(NeedsCompositeFont(text), composite) << text.size();
}

// Tags are six base-26 letters counted from A: 27 = 1·26 + 1 gives "AAAABB", and 26·26 carries
// into the fourth place.
TEST(PDFFont, SubsetTagsCountFromTheFontObjectNumber) {
  const std::pair<int, const char*> cases[] = {{0, "AAAAAA"}, {1, "AAAAAB"}, {25, "AAAAAZ"}, {27, "AAAABB"}, {26 * 26, "AAABAA"}};
  for (const auto& [n, tag] : cases) EXPECT_EQ(SubsetTag(n), tag) << n;
}

// The 251 mapped glyphs split into blocks of 100, 100 and 51. With width 2, codes are four hex
// digits, and glyph 300 (012C) maps to U+1F600 as the surrogate pair D83D DE00.
TEST(PDFFont, ToUnicodeUsesBlocksOfAtMostHundredAndSurrogatePairs) {
  std::map<uint16_t, char32_t> glyphs;
  for (uint16_t g = 1; g <= 250; ++g) glyphs[g] = 0x400 + g;
  glyphs[300] = 0x1F600;
  const std::string cmap = ToUnicodeCMap(glyphs, 2);
  EXPECT_NE(cmap.find("1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n100 beginbfchar\n<0001> <0401>\n"), std::string::npos);
  EXPECT_NE(cmap.find("endbfchar\n100 beginbfchar\n"), std::string::npos);
  EXPECT_NE(cmap.find("endbfchar\n51 beginbfchar\n"), std::string::npos);
  EXPECT_NE(cmap.find("<012C> <D83DDE00>\nendbfchar\nendcmap"), std::string::npos);

  // A simple font's codes are single bytes.
  const std::string simple = ToUnicodeCMap({{0x41, U'A'}, {0x80, U'\u20AC'}}, 1);
  EXPECT_NE(simple.find("<00> <FF>\nendcodespacerange\n2 beginbfchar\n<41> <0041>\n<80> <20AC>\nendbfchar"),
            std::string::npos);
}

TEST(PDFFont, WinAnsiCodesOfTheCharactersItKeepsAt80To9F) {
  const std::pair<char32_t, int> cases[] = {{U'\u20AC', 0x80}, {U'\u201E', 0x84}, {U'\u0178', 0x9F},
                                             {U'\u00E9', 0xE9}, {U'\u0081', -1},    {U'\u2200', -1}};
  // -1 marks characters that have no WinAnsi code, including the unused slot U+0081.
  for (const auto& [character, code] : cases) EXPECT_EQ(WinAnsiCode(character), code) << int(character);
}

// The test font setup holds only Liberation and DejaVu fonts, so Arial and Times New Roman resolve
// to Liberation families, and bold is judged by a weight class of 600 or more.
TEST(PDFFont, RequestsResolveToInstalledFamiliesOrTheFallback) {
  const struct {
    const char* Request;
    bool Bold;
    const char* Family;
  } cases[] = {{"Arial", false, "Liberation Sans"},
               {"Arial", true, "Liberation Sans"},
               {"Times New Roman", false, "Liberation Serif"},
               {"DejaVu Sans", false, "DejaVu Sans"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    const auto face = AcquireFontFace(c.Request, c.Bold, false);
    EXPECT_EQ(face->Family(), c.Family);
    EXPECT_EQ(face->Metrics().WeightClass >= 600, c.Bold);
  }
  EXPECT_EQ(AcquireFontFace("Arial", false, false)->Metrics().PostScriptName, "LiberationSans");
}

TEST(PDFFont, RefusedProgramsNeverBecomeFaces) {
  std::vector<uint8_t> cff = ReadBytes(LiberationSans);
  // Overwriting the first four bytes with "OTTO" gives the program a CFF signature, which is
  // refused just as empty data is.
  std::copy_n("OTTO", 4, cff.begin());
  EXPECT_THROW(TFontFace("cff", cff), EPDFFontError);
  EXPECT_THROW(TFontFace("empty", {}), EPDFFontError);
}

}  // namespace
}  // namespace kvt
