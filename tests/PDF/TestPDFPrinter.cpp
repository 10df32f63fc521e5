// Whole documents, judged by qpdf, Ghostscript, poppler, ots-sanitize and fontTools.
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "PDFTestSupport.h"
#include "DataSet/UnitStrings.h"
#include "PDF/UnitPDFTrueType.h"

namespace kvt {
namespace {

using namespace kvt::test;

// A small report: a title, a ruled table with Latin and Greek text, two pages.
void DrawReport(TPDFPrinter& P) {
  TPDFCanvas& c = P.GetCanvas();
  // Each font change picks the face for the text that follows. This bold face only ever writes the
  // title, and the font count in the first test expects it as a "bold simple" font.
  c.SetFont({.Name = "Arial", .Size = 1400, .Bold = true});
  // The en dash and a-umlaut both have WinAnsi codes, so this title needs no composite font.
  c.TextOut(5000, 5000, U"Count 17 \u2013 Z\u00e4hlung");
  c.SetFont({.Name = "Arial", .Size = 1000});
  c.SetPen({0, 50, psSolid});
  for (int row = 0; row < 4; ++row) {
    // Rows are 1500 apart, starting at 8000. Each rule is drawn 1300 below its row's text
    // position, so for row 3 the text is at 12500 and the rule at 13800.
    const int y = 8000 + row * 1500;
    c.MoveTo(5000, y + 1300);
    c.LineTo(50000, y + 1300);
    c.TextOut(5000, y, "Denomination " + std::to_string(row + 1));
    // Only row 2 writes the Greek Sigma, which has no WinAnsi code. That forces a composite
    // Identity-H font for regular Arial beside its simple one, which is why four embedded fonts
    // are expected.
    c.TextOut(30000, y, row == 2 ? U"\u03A3 (sum)" : U"12,50");
  }
  // The canvas is fetched again after NewPage rather than reusing the reference taken at the top.
  P.NewPage();
  // The italic DejaVu face on page two is the fourth embedded font.
  P.GetCanvas().SetFont({.Name = "DejaVu Sans", .Size = 1000, .Italic = true});
  P.GetCanvas().TextOut(5000, 5000, U"Page two");
}

// Font descriptors sit in compressed object streams: they are read through qpdf's JSON.
std::vector<int> FontFileObjects(const std::string& PDF) {
  std::vector<int> objects;
  // Every number that qpdf prints after a /FontFile2 key is taken as the object number of an
  // embedded TrueType program.
  for (const long number : NumbersAfter(QpdfJson(PDF), "\"/FontFile2\": \"")) objects.push_back(static_cast<int>(number));
  return objects;
}

TEST(PDFPrinter, ReportPassesStrictReadersAndKeepsItsText) {
  const std::string pdf = MakePDF(DrawReport);
  ExpectValidPDF(pdf, "report");
  const std::string text = PdfToText(pdf);
  // Each string must come back from pdftotext exactly as drawn, including the non-ASCII title and
  // the Sigma written through the composite font.
  for (const char* expected : {"Count 17 \u2013 Z\u00e4hlung", "Denomination 3", "\u03A3 (sum)", "12,50", "Page two"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // pdftotext ends each page with a form feed, so finding one shows the second page was emitted.
  EXPECT_NE(text.find('\f'), std::string::npos) << "two pages";

  const std::string fonts = PdfFonts(pdf);
  // name, type, encoding, emb, sub, uni for every font
  std::size_t rows = 0;
  std::istringstream lines(fonts);
  // pdffonts prefixes a subset font's name with a six-letter tag and '+', so character 6 being '+'
  // selects subset fonts. " yes yes " then matches the emb and sub columns.
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 7 && line[6] == '+' && line.find(" yes yes ") != std::string::npos) ++rows;
  // The four fonts expected by the trailing comment, each embedded as a subset.
  EXPECT_EQ(rows, 4u) << fonts;  // bold simple, regular simple, regular composite, DejaVu italic
  // The composite font must show Identity-H with emb, sub and uni all "yes".
  EXPECT_NE(fonts.find("Identity-H       yes yes yes"), std::string::npos) << fonts;
}

TEST(PDFPrinter, EmbeddedSubsetsAreSoundFontPrograms) {
  const std::string pdf = MakePDF(DrawReport);
  const auto objects = FontFileObjects(pdf);
  // One font program per font counted by the previous test.
  ASSERT_EQ(objects.size(), 4u);
  for (const int object : objects) {
    SCOPED_TRACE(object);
    const std::string program = StreamOf(pdf, object);
    const std::vector<uint8_t> bytes(program.begin(), program.end());
    // Parsing the extracted stream as a TrueType file and finding a cmap table shows the subset
    // kept its character map.
    const TTrueTypeFile file(bytes);
    EXPECT_TRUE(file.HasTable("cmap"));
    // The scratch path is single-quoted for the shell. ots-sanitize exits with 0 only when it
    // accepts the font program.
    const TToolResult ots = RunTool("ots-sanitize '" + WriteScratch("embedded.ttf", program) + "' /dev/null");
    EXPECT_EQ(ots.Status, 0) << ots.Output;
  }
}

TEST(PDFPrinter, SameDrawingSameBytes) {
  const std::string first = MakePDF(DrawReport);
  // A second run of the same drawing must give byte-identical output, so nothing in the file may
  // depend on the real clock or on random state.
  EXPECT_EQ(MakePDF(DrawReport), first);
  const std::string info = QpdfJson(first);
  // The creation date and producer come from FixedOptions rather than the environment.
  EXPECT_NE(info.find("\"/CreationDate\": \"u:D:20250303140509+01'00'\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"/Producer\": \"u:Helmary PDF Printer\""), std::string::npos);
  // An offset of -300 is five hours behind, which the date string shows as -05'00' at the same
  // fixed time.
  TPDFPrinterOptions other = FixedOptions(-300);
  // A different seed must change the document identity; the last check compares it against a
  // printer using the default fixed options.
  other.Seed = 1;
  TPDFPrinter printer(other);
  printer.BeginDoc();
  printer.EndDoc();
  // GetPDFStream is read after EndDoc, when the printer is no longer printing.
  const std::string& second = printer.GetPDFStream();
  EXPECT_NE(QpdfJson(second).find("D:20250303140509-05'00'"), std::string::npos);
  EXPECT_NE(printer.Identity(0), TPDFPrinter(FixedOptions()).Identity(0));
}

TEST(PDFPrinter, EmptyPageHasATinyUncompressedContentStream) {
  // A drawer that does nothing still yields one page.
  const std::string pdf = MakePDF([](TPDFPrinter&) {});
  ExpectValidPDF(pdf, "empty");
  // A zero-length content stream with no /Filter entry shows that empty pages are not compressed.
  EXPECT_NE(pdf.find("<<\n/Length 0\n>>\nstream\n\nendstream\n"), std::string::npos);
  EXPECT_EQ(pdf.find("/Font"), std::string::npos);
}

TEST(PDFPrinter, EmptyTextOutputsRegisterNoFont) {
  const std::string pdf = MakePDF([](TPDFPrinter& p) {
    // An empty string with the default font and then with DejaVu must register neither font; only
    // the final "x" does.
    p.GetCanvas().TextOut(0, 0, U"");
    p.GetCanvas().SetFont({.Name = "DejaVu Sans"});
    p.GetCanvas().TextOut(0, 0, U"");
    p.GetCanvas().TextOut(0, 0, U"x");
  });
  ExpectValidPDF(pdf, "empty-text");
  const std::string fonts = PdfFonts(pdf);
  // Exactly one subset tag means exactly one font was embedded.
  EXPECT_EQ(std::count(fonts.begin(), fonts.end(), '+'), 1) << fonts;
  EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
}

TEST(PDFPrinter, FontsWithoutEmbeddingOnlyForSimpleText) {
  // The second argument 0 turns font embedding off, as in the embedding loop further down.
  const std::string simple = MakePDF([](TPDFPrinter& p) { p.GetCanvas().TextOut(0, 0, U"Total"); }, 0);
  ExpectValidPDF(simple, "not-embedded");
  // With embedding off, the default font appears as a non-embedded, non-subset TrueType font with
  // WinAnsi encoding.
  EXPECT_NE(PdfFonts(simple).find("LiberationSans                       TrueType          WinAnsi          no  no "),
            std::string::npos)
      << PdfFonts(simple);
  // Glyph ids mean nothing without the program they index.
  EXPECT_THROW(MakePDF([](TPDFPrinter& p) { p.GetCanvas().TextOut(0, 0, U"\u03A3"); }, 0), EPDFFontError);
}

// Every font, simple or composite, embedded or not, maps its codes to Unicode: pdffonts says
// "uni yes" on each, and WinAnsi's upper half (its 0x80..0x9F characters too) comes back from
// pdftotext as written.
TEST(PDFPrinter, EveryFontCarriesAToUnicodeMap) {
  // The loop runs once with every font embedded and once with none.
  for (const uint32_t embedding : {AllEmbedding, 0u}) {
    SCOPED_TRACE(embedding);
    const std::string pdf = MakePDF(
        [&](TPDFPrinter& p) {
          p.GetCanvas().TextOut(1000, 1000, U"Caf\u00e9 5 \u20AC \u201Eq\u201C \u2013 \u0160");
          p.GetCanvas().SetFont({.Name = "Arial", .Size = 1000, .Bold = true});
          p.GetCanvas().TextOut(1000, 3000, U"\u00c4\u00d6\u00dc");
          // Sigma needs the composite font, which cannot exist without embedding, so it is drawn
          // only in the embedded pass.
          if (embedding) p.GetCanvas().TextOut(1000, 5000, U"\u03A3 sum");
        },
        embedding);
    ExpectValidPDF(pdf, "to-unicode");
    const std::string text = PdfToText(pdf);
    for (const char* written : {"Caf\u00e9 5 \u20AC \u201Eq\u201C \u2013 \u0160", "\u00c4\u00d6\u00dc"})
      EXPECT_NE(text.find(written), std::string::npos) << written << "\n" << text;
    if (embedding) {
      EXPECT_NE(text.find("\u03A3 sum"), std::string::npos) << text;
    }

    // name, type, encoding, emb, sub, uni, object number, generation
    const std::string fonts = PdfFonts(pdf);
    std::istringstream lines(fonts);
    std::vector<std::string> uni;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      // Splitting on whitespace makes "CID TrueType" two words, so row[1] is "CID" for composite
      // fonts.
      std::vector<std::string> row{std::istream_iterator<std::string>(words), {}};
      // The last two words are the object number and generation, so the uni column is third from
      // the end.
      if (row.size() >= 7 && (row[1] == "TrueType" || row[1] == "CID")) uni.push_back(row[row.size() - 3]);
    }
    // Embedded: regular simple, bold simple and regular composite give three fonts. Unembedded:
    // only the two simple fonts.
    EXPECT_EQ(uni, std::vector<std::string>(embedding ? 3 : 2, "yes")) << fonts;
  }
}

TEST(PDFPrinter, ManyGlyphsAndCharactersOutsideTheBasicPlane) {
  std::u32string text;
  // 64 Cyrillic, 25 Greek and 64 Latin Extended-A letters give 153 characters, far more glyphs
  // than one simple font can index.
  for (char32_t c = 0x410; c < 0x450; ++c) text += c;  // Cyrillic
  for (char32_t c = 0x3B1; c < 0x3CA; ++c) text += c;  // Greek
  for (char32_t c = 0x100; c < 0x140; ++c) text += c;  // Latin Extended-A
  const std::string pdf = MakePDF([&](TPDFPrinter& p) {
    p.GetCanvas().SetFont({.Name = "DejaVu Sans", .Size = 600});
    // 40 characters per TextOut gives four calls, at y = 2000, 3200, 4400 and 5600 (i * 30 steps
    // by 1200).
    for (std::size_t i = 0; i < text.size(); i += 40) p.GetCanvas().TextOut(1000, 2000 + static_cast<int>(i) * 30, text.substr(i, 40));
  });
  ExpectValidPDF(pdf, "many-glyphs");
  const std::string extracted = PdfToText(pdf, false);
  std::u32string missing;
  const std::u16string wide = Utf8ToUtf16(extracted);
  for (const char32_t c : text)
    if (wide.find(static_cast<char16_t>(c)) == std::u16string::npos) missing += c;
  EXPECT_TRUE(missing.empty()) << missing.size() << " characters not extracted";
}

TEST(PDFPrinter, OperationsCheckThePrinterState) {
  TPDFPrinter printer(FixedOptions());
  // Fails the test if the call returns normally, and requires the EPDFError message to match
  // exactly. Any other exception type is not caught.
  const auto expectError = [](const std::function<void()>& Call, const char* Text) {
    try {
      Call();
      ADD_FAILURE() << Text;
    } catch (const EPDFError& e) {
      EXPECT_STREQ(e.what(), Text);
    }
  };
  // Before BeginDoc, all three calls are rejected with the same message.
  expectError([&] { printer.GetCanvas(); }, "TPDFPrinter: Printing.");
  expectError([&] { printer.NewPage(); }, "TPDFPrinter: Printing.");
  expectError([&] { printer.EndDoc(); }, "TPDFPrinter: Printing.");
  printer.BeginDoc();
  // Once printing, a second BeginDoc, a change of embedding, or reading the stream are all
  // rejected.
  expectError([&] { printer.BeginDoc(); }, "TPDFPrinter: Not Printing.");
  expectError([&] { printer.SetFontEmbedding(0); }, "TPDFPrinter: Not Printing.");
  expectError([&] { printer.GetPDFStream(); }, "TPDFPrinter: Not Printing.");
  // 7200 units per inch is 100 per point, the unit used for positions and font sizes here.
  EXPECT_EQ(printer.GetPixelsPerInch(), 7200);
  // Abort ends the job without producing a document.
  printer.Abort();
  EXPECT_EQ(printer.GetPDFStream(), "");
  EXPECT_FALSE(printer.Printing());
}

TEST(PDFPrinter, PageSizesFollowTheNextPageSize) {
  const std::string pdf = MakePDF([](TPDFPrinter& p) {
    // The next page size takes effect at NewPage: 61200 by 79200 units is 612 by 792 points on the
    // second page.
    p.FNextPageSize = {61200, 79200};
    p.NewPage();
  });
  ExpectValidPDF(pdf, "sizes");
  const std::string json = QpdfJson(pdf);
  // The first page keeps the default size, whose width of 595.27 points must still appear.
  EXPECT_NE(json.find("595.27"), std::string::npos);
  EXPECT_NE(json.find("792"), std::string::npos);
  EXPECT_NE(json.find("/Count\": 2"), std::string::npos);
}

}  // namespace
}  // namespace kvt
