// Turning recorded drawing into content operators.
#include <gtest/gtest.h>

#include <cmath>

#include "PDFTestSupport.h"
#include "PDF/UnitPDFCanvas.h"
#include "PDF/UnitPDFNumbers.h"

namespace kvt {
namespace {

using namespace kvt::test;

// Drawing coordinates are hundredths of a point with y measured from the top. The content y is
// (PageHeight - y) / 100, so 205 becomes 997.95.
constexpr int PageHeight = 100000;

struct TConverted {
  std::string Content;
  std::string Resources;
};

// Each conversion gets a fresh writer, font collection and resource dictionary, so font names
// start again at F1. Finish must come before Convert, which throws otherwise, and the resources
// are written only after Convert has filled them.
TConverted Convert(const std::function<void(TPDFCanvas&)>& Draw) {
  TPDFWriter writer;
  TPDFFontCollection fonts(writer, AllEmbedding);
  TPDFDictionary resources;
  TPDFCanvas canvas;
  canvas.BeginPage(60000, PageHeight);
  Draw(canvas);
  canvas.Finish();
  TConverted result{canvas.Convert(fonts, resources), {}};
  resources.Write(result.Resources);
  return result;
}

// Rounds a glyph's advance to thousandths of an em; at the default 10 point size one thousandth
// equals one hundredth of a point, the unit of the drawing coordinates.
int Thousandths(const TFontFace& Face, char32_t C) {
  return static_cast<int>(std::lround(Face.ToThousandths(Face.Advance(Face.GlyphIndex(C)))));
}

TEST(PDFCanvas, LinesWriteColourAndWidthOnlyWhenTheyChange) {
  const auto out = Convert([](TPDFCanvas& c) {
    c.SetPen({0xFF0000, 50, psSolid});
    c.MoveTo(0, 0);
    c.LineTo(100, 0);
    c.LineTo(100, 205);
    c.SetPen({0x808080, 50, psSolid});
    c.LineTo(0, 0);
    c.SetPen({0x808080, 50, psClear});
    c.LineTo(100, 0);
  });
  // Red at width 50 writes "1 0 0 RG" and "0.5 w" once, and the second segment repeats neither.
  // Grey 0x808080 has equal channels and becomes "0.502 G", since 128/255 is about 0.502. The
  // psClear segment writes nothing. Each segment is its own m … l S pair starting at the previous
  // point.
  EXPECT_EQ(out.Content,
            "1 0 0 RG\n0.5 w\n0 1000 m\n1 1000 l S\n"
            "1 1000 m\n1 997.95 l S\n"
            "0.502 G\n1 997.95 m\n0 1000 l S\n");
}

TEST(PDFCanvas, TextPositionsRestartAtEveryTextObject) {
  const auto out = Convert([](TPDFCanvas& c) {
    c.SetTextAlign(taBaseline);
    c.TextOut(1000, 1000, U"A");
    c.TextOut(2000, 3000, U"B");
    c.MoveTo(0, 0);
    c.LineTo(10, 0);
    c.TextOut(1000, 1000, U"C");
  });
  // TextOut(1000,1000) gives 10 990 Td, and the second Td is relative: (2000-1000)/100 = 10 and
  // -(3000-1000)/100 = -20. After the line, a new BT restarts at absolute 10 990, but colour and
  // font are not repeated.
  EXPECT_EQ(out.Content,
            "BT\n0 g\n/F1 10 Tf\n10 990 Td\n(A)Tj\n10 -20 Td\n(B)Tj\nET\n"
            "0 G\n1 w\n0 1000 m\n0.1 1000 l S\n"
            "BT\n10 990 Td\n(C)Tj\nET\n");
  EXPECT_NE(out.Resources.find("/Font <<\n/F1 "), std::string::npos) << out.Resources;
  EXPECT_NE(out.Resources.find("/ProcSet [ /Text ]"), std::string::npos) << out.Resources;
}

// The width of "Count " in thousandths is also its width in hundredths of a point at 10 points, so
// the second word starts 300 hundredths beyond where a blank would put it.
TEST(PDFCanvas, WordsOnOneBaselineShareOneStringWithAnAdjustment) {
  const auto face = AcquireFontFace("Arial", false, false);
  int width = 0;
  for (const char32_t c : std::u32string(U"Count ")) width += Thousandths(*face, c);
  const auto out = Convert([&](TPDFCanvas& c) {
    c.TextOut(1000, 1000, U"Count");
    c.TextOut(1000 + width + 300, 1000, U"17");  // 3 points further than a blank
  });
  const auto adjustments = NumbersAfter(out.Content, "[(Count)");
  ASSERT_EQ(adjustments.size(), 1u) << out.Content;
  // The blank is not written; the gap becomes one negative TJ number, the blank's width plus 300.
  EXPECT_NEAR(adjustments[0], -(Thousandths(*face, U' ') + 300), 1);
  EXPECT_NE(out.Content.find(std::to_string(adjustments[0]) + "(17)]TJ\n"), std::string::npos) << out.Content;
  // Both words share the first Td; a second one would mean a new text start.
  EXPECT_EQ(out.Content.find("Td", out.Content.find("Td") + 1), std::string::npos) << "one text start only";
}

// A's advance is given already reduced by the kerning, and the canvas writes the pair's kerning as
// the opposite-signed TJ adjustment between A and V.
TEST(PDFCanvas, KerningPairsReplaceEqualAdjustments) {
  const auto face = AcquireFontFace("Arial", false, false);
  const int kerning = static_cast<int>(std::lround(face->ToThousandths(face->Kerning(face->GlyphIndex(U'A'), face->GlyphIndex(U'V')))));
  ASSERT_NE(kerning, 0);
  const int advances[] = {Thousandths(*face, U'A') + kerning, Thousandths(*face, U'V')};
  const auto out = Convert([&](TPDFCanvas& c) { c.TextOut(0, 0, U"AV", advances); });
  EXPECT_NE(out.Content.find("[(A)" + std::to_string(-kerning) + "(V)]TJ\n"), std::string::npos) << out.Content;
}

// Carriage return becomes \r, and parentheses and backslash are escaped; other bytes are copied.
TEST(PDFCanvas, SimpleStringsEscapeBytesAsTheFormatDefines) {
  const auto out = Convert([](TPDFCanvas& c) { c.TextOut(0, 0, U"a\r(b)\\"); });
  EXPECT_NE(out.Content.find("(a\\r\\(b\\)\\\\)Tj\n"), std::string::npos) << out.Content;
}

// The sigma is written as its glyph index in four uppercase hex digits under font F2, because it
// is outside WinAnsi. The 0 -10 Td moves down 1000 hundredths from the previous line.
TEST(PDFCanvas, TextBeyondWinAnsiUsesASecondCompositeFont) {
  const auto face = AcquireFontFace("Arial", false, false);
  char sigma[8];
  std::snprintf(sigma, sizeof sigma, "%4.4X", face->GlyphIndex(U'\u03A3'));
  const auto out = Convert([](TPDFCanvas& c) {
    c.SetTextAlign(taBaseline);
    c.TextOut(0, 1000, U"Sum");
    c.TextOut(0, 2000, U"\u03A3");
  });
  EXPECT_NE(out.Content.find(std::string("/F2 10 Tf\n0 -10 Td\n<") + sigma + ">Tj\n"), std::string::npos) << out.Content;
  EXPECT_NE(out.Resources.find("/F2 "), std::string::npos);
}

TEST(PDFCanvas, AlignmentAndDecorationFollowTheFontMetrics) {
  const auto face = AcquireFontFace("Arial", false, false);
  const TFontMetrics& m = face->Metrics();
  // The ascent in hundredths of a point at 20 points; default alignment puts the baseline this far
  // below y 0.
  const long ascent = std::lround(m.WinAscent * 2000.0 / m.UnitsPerEm);
  const auto out = Convert([](TPDFCanvas& c) {
    c.SetFont({.Name = "Arial", .Size = 2000, .Underline = true, .Color = 0x0000FF});
    c.TextOut(0, 0, U"x");
  });
  std::string baseline;
  AppendHundredths(baseline, PageHeight - ascent);
  EXPECT_NE(out.Content.find("0 0 1 rg\n/F1 20 Tf\n0 " + baseline + " Td\n(x)Tj\nET\n0 0 1 RG\n"), std::string::npos)
      << out.Content;
  // The underline is drawn as a stroked line after ET, in the text colour set as a stroke colour.
  EXPECT_NE(out.Content.find(" l S\n"), std::string::npos);
}

// Convert before Finish throws and drawing after Finish throws; a finished page with nothing drawn
// converts to an empty string.
TEST(PDFCanvas, RecordingStateIsEnforced) {
  TPDFWriter writer;
  TPDFFontCollection fonts(writer, AllEmbedding);
  TPDFDictionary resources;
  TPDFCanvas canvas;
  canvas.BeginPage(100, 100);
  try {
    canvas.Convert(fonts, resources);
    ADD_FAILURE();
  } catch (const EPDFError& e) {
    EXPECT_STREQ(e.what(), "Cannot collect metadata when not finalized.");
  }
  canvas.Finish();
  try {
    canvas.LineTo(1, 1);
    ADD_FAILURE();
  } catch (const EPDFError& e) {
    EXPECT_STREQ(e.what(), "Cannot set layer when finalizing PDF page recording.");
  }
  EXPECT_EQ(canvas.Convert(fonts, resources), "");
}

}  // namespace
}  // namespace kvt
