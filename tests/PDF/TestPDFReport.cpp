// The report engine: rich text to items, line filling, pages, tables and generation.
// Line filling runs in a monospaced font (600 hundredths of a point per character at 10 pt),
// so widths read as character counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PDF/UnitPDFReport.h"
#include "PDFTestSupport.h"

namespace kvt {
namespace {

constexpr int MonoAdvance = 600;

struct TPlaced {
  std::string Text;
  // Y holds the baseline (FY + FAscent); Top keeps FY, the top of the item.
  int X = 0, Y = 0;
  bool Bold = false;
  TTextMode Mode = rtmNormal;
  std::string Font;
  uint32_t Color = 0;
  int Top = 0;
};

// Collects text items depth-first in item order, flattening nested groups and skipping lines and
// other items.
std::vector<TPlaced> TextsOf(const TReportGroup& Group) {
  std::vector<TPlaced> out;
  for (const auto& item : Group.FItems) {
    if (const auto* text = dynamic_cast<const TReportText*>(item.get()))
      out.push_back({Utf32ToUtf8(text->FText), text->FX, text->FY + text->FAscent, text->FFont.Bold, text->FMode,
                     text->FFont.Name, text->FFont.Color, text->FY});
    else if (const auto* group = dynamic_cast<const TReportGroup*>(item.get()))
      for (auto& t : TextsOf(*group)) out.push_back(t);
  }
  return out;
}

// The texts of each baseline, joined, with the X of the line's first item.
struct TLine {
  int X;
  std::string Text;
  bool operator==(const TLine&) const = default;
};
// Starts a new line whenever the baseline changes, so it relies on each line's items being
// adjacent in item order.
std::vector<TLine> LinesOf(const TReportGroup& Group) {
  std::vector<TLine> lines;
  int y = 0;
  for (const auto& t : TextsOf(Group)) {
    if (lines.empty() || t.Y != y) lines.push_back({t.X, ""});
    lines.back().Text += t.Text;
    y = t.Y;
  }
  return lines;
}

TReportRenderer MonoRenderer(int Chars, TReportAlign Align = raLeft) {
  TReportRenderer r({.Name = "Liberation Mono", .Size = 1000}, "DejaVu Sans");
  r.FAlign = Align;
  // The line width is Chars monospaced advances, e.g. 10 characters gives 6000.
  r.Reset(0, 0, Chars * MonoAdvance);
  return r;
}

TEST(ReportRichText, TagsAndReferencesBecomeItems) {
  struct TCase {
    std::string Input;
    std::vector<std::string> Texts;
  };
  const TCase cases[] = {
      {"a <b>word</b> b", {"a ", "word", " b"}},
      {"x</q>y", {"x</q>y"}},
      {"&#65;&#x42;", {"AB"}},
      {"&#65;&#x4G;&#66;", {"A&#x4G;&#66;"}},
      {"&#1114112;&#65;", {"&#1114112;&#65;"}},
      {"&#55296;", {"&#55296;"}},
      {"&#0;", {"&#0;"}},
      {"&#00000065;", {"&#00000065;"}},
      {"&#0000065;", {"A"}},
      {"&#x1F600;", {"\xF0\x9F\x98\x80"}},
      {"tail<", {"tail"}},
      {"a<b", {"a<"}},
      {"a</b", {"a</"}},
      {"<colorXYZ>z", {"<colorXYZ>z"}},
      {"<lang>x", {"<lang>x"}},
      {"1<br>2<BR>3", {"1", "2", "3"}},
      {"E = mc<super>2</super>, H<sub>2</sub>O", {"E = mc", "2", ", H", "2", "O"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    TReportRenderer r = MonoRenderer(80);
    TReportGroup group;
    r.AddRichText(group, c.Input);
    std::vector<std::string> texts;
    for (const auto& t : TextsOf(group)) texts.push_back(t.Text);
    EXPECT_EQ(texts, c.Texts);
  }
}

TEST(ReportRichText, StylesModesColoursAndLanguage) {
  TReportRenderer r = MonoRenderer(80);
  TReportGroup group;
  r.AddRichText(group, "<b>B</b>n<super>up</super><sub>dn</sub><color0000FF>blue");
  const auto t = TextsOf(group);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_TRUE(t[0].Bold);
  EXPECT_FALSE(t[1].Bold);
  EXPECT_EQ(t[2].Mode, rtmSuper);
  EXPECT_EQ(t[3].Mode, rtmSub);
  EXPECT_EQ(t[4].Color, 0x0000FFu);
  // Raised and lowered text: the smaller font's top lies above / below the line's.
  EXPECT_LT(t[2].Top, t[1].Top);
  EXPECT_GT(t[3].Top, t[1].Top);
  // A new call starts in normal mode; colour carries over.
  TReportGroup next;
  r.AddRichText(next, "<super>x");
  // Each AddRichText call resets the mode, but the renderer keeps the colour between calls.
  r.AddRichText(next, "y");
  EXPECT_EQ(TextsOf(next)[1].Mode, rtmNormal);
  EXPECT_EQ(TextsOf(next)[1].Color, 0x0000FFu);

  TReportRenderer german = MonoRenderer(80);
  german.FLang = "de";
  TReportGroup filtered;
  // With FLang "de", text inside a language tag for another language is dropped.
  german.AddRichText(filtered, "<langen>hello</langen><langde>hallo</langde> all");
  std::vector<std::string> texts;
  for (const auto& p : TextsOf(filtered)) texts.push_back(p.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"hallo", " all"}));
}

TEST(ReportRichText, MissingGlyphsFallBackPieceByPiece) {
  TReportRenderer r({.Name = "Arial", .Size = 800}, "DejaVu Sans");
  r.Reset(0, 0, 50000);
  TReportGroup group;
  // The snowman has no Arial glyph, so only that run falls back to DejaVu Sans. Arial resumes
  // afterwards, and the renderer's font is restored.
  r.AddRichText(group, "snow \u2603\u2603 man");
  const auto t = TextsOf(group);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Font, "Arial");
  EXPECT_EQ(t[1].Font, "DejaVu Sans");
  EXPECT_EQ(t[1].Text, "\u2603\u2603");
  EXPECT_EQ(t[2].Font, "Arial");
  EXPECT_EQ(r.FFont.Name, "Arial");
  // Each piece starts where the previous one ended.
  EXPECT_GT(t[1].X, t[0].X);
  EXPECT_GT(t[2].X, t[1].X);
}

TEST(ReportRichText, EscapedDataPrintsAsWritten) {
  const std::string data = "a<b>c &#65; <5 <";
  TReportRenderer r = MonoRenderer(80);
  TReportGroup group;
  // After escaping, markup-like characters and references in the data print literally on one line
  // in the normal style.
  r.AddRichText(group, EscapeReportText(data));
  const auto lines = LinesOf(group);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, data);
  EXPECT_FALSE(TextsOf(group)[0].Bold);
}

TEST(ReportLineFilling, WrapCases) {
  struct TCase {
    std::string Input;
    int Chars;
    TReportAlign Align;
    std::vector<TLine> Lines;
  };
  const int a = MonoAdvance;
  const TCase cases[] = {
      {"aaaa bbbb cccc", 10, raLeft, {{0, "aaaa bbbb"}, {0, "cccc"}}},
      {"aaaaaaaaaa bb", 10, raLeft, {{0, "aaaaaaaaaa"}, {0, "bb"}}},
      {"abcdefghijklmno", 10, raLeft, {{0, "abcdefghij"}, {0, "klmno"}}},
      // A word that only lacks room behind the text already on the line moves down whole.
      {"text <b>Word</b>", 8, raLeft, {{0, "text "}, {0, "Word"}}},
      // A word made of several runs may break between its runs.
      {"ab <b>c</b>defghijkl", 6, raLeft, {{0, "ab c"}, {0, "defghi"}, {0, "jkl"}}},
      // Fewer than two characters fit on an empty line: the text sticks out.
      {"WW", 1, raLeft, {{0, "WW"}}},
      {"ab cd", 10, raRight, {{5 * a, "ab cd"}}},
      // The blank a line was broken at does not count for right alignment.
      {"aaaa bbbb cccc", 10, raRight, {{a, "aaaa bbbb"}, {6 * a, "cccc"}}},
      {"ab", 10, raCenter, {{4 * a, "ab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input + " in " + std::to_string(c.Chars));
    TReportRenderer r = MonoRenderer(c.Chars, c.Align);
    TReportGroup group;
    // The closing <br> ends the last line, so Height counts every line at FLineHeight.
    r.AddRichText(group, c.Input + "<br>");
    EXPECT_EQ(LinesOf(group), c.Lines);
    EXPECT_EQ(r.Height(), static_cast<int>(c.Lines.size()) * r.FLineHeight);
  }
}

TEST(ReportLineFilling, OverlinesFollowAlignedText) {
  TReportRenderer r = MonoRenderer(10, raRight);
  TReportGroup group;
  r.AddRichText(group, "<O>ab</O><br>");
  const TReportText* text = nullptr;
  const TReportLine* line = nullptr;
  for (const auto& item : group.FItems) {
    if (auto* t = dynamic_cast<const TReportText*>(item.get())) text = t;
    if (auto* l = dynamic_cast<const TReportLine*>(item.get())) line = l;
  }
  ASSERT_TRUE(text && line);
  // The overline spans the two characters of text from their aligned X and lies above the
  // baseline.
  EXPECT_EQ(line->FX1, text->FX);
  EXPECT_EQ(line->FX2, text->FX + 2 * MonoAdvance);
  EXPECT_LT(line->FY1, text->FY + text->FAscent);
}

TEST(ReportNumbers, DeviceConversionAndPageSizes) {
  // 7200 report units map to 600 device units at 600 per inch, so one report unit is 1/7200 inch.
  EXPECT_EQ(ReportToDevice(7200, 600), 600);
  // 13 * 600 / 7200 is about 1.08, which rounds to 1.
  EXPECT_EQ(ReportToDevice(13, 600), 1);  // 1.08
  EXPECT_EQ(ReportToDevice(-18, 600), -2);  // -1.5 rounds away from zero
  // A value this large overflows on conversion at 1200 per inch and raises EReportError.
  EXPECT_THROW(ReportToDevice(int64_t{1} << 40, 1200), EReportError);
  EXPECT_THROW(CheckedAdd(std::numeric_limits<int>::max(), 1), EReportError);
  // Page heights in millimetres select Letter, Legal or A4; an unmatched height such as 0 falls
  // back to A4.
  EXPECT_EQ(PageSizeForHeightMm(279).Height, PageLetter.Height);
  EXPECT_EQ(PageSizeForHeightMm(356).Height, PageLegal.Height);
  EXPECT_EQ(PageSizeForHeightMm(297).Height, PageA4.Height);
  EXPECT_EQ(PageSizeForHeightMm(0).Height, PageA4.Height);
}

// A builder on small pages with a fixed clock, counting its hooks.
class TSmallReport : public TPDFReportBuilder {
public:
  // Pages of 20000 by 12000 units with the fixed printer options, so output is deterministic.
  TSmallReport() : TPDFReportBuilder({.PageSize = {20000, 12000}, .Printer = test::FixedOptions()}) {}
  void SetupPageArea(int& YPos, int& YMax) override {
    // The usable area loses 1000 units at the top and at the bottom.
    YPos += 1000;
    YMax -= 1000;
  }
  // Runs once per page at generation, when PageCount is final. It writes a right-aligned "-
  // n/total" line at the page's top margin and then restores left alignment for later text.
  void DecoratePage(int PageNumber) override {
    Decorated.push_back(PageNumber);
    Renderer().Reset(1000, 1000, PageWidth() - 1000);
    Renderer().FAlign = raRight;
    Renderer().AddRichText(*ActivePage()->FGroup,
                           " - " + std::to_string(PageNumber) + "/" + std::to_string(PageCount()) + "<br>");
    Renderer().FAlign = raLeft;
  }
  std::vector<int> Decorated;
};

int LowestY(const TReportGroup& Group) {
  TReportRect box;
  // An empty group has no bounding box and counts as 0.
  return Group.BoundingBox(box) ? box.Bottom : 0;
}

TEST(ReportBuilder, ParagraphsRunAcrossPagesAsWholeGroups) {
  TSmallReport report;
  report.AddPage(true, true, true);
  for (int i = 1; i <= 6; ++i)
    report.Paragraph("Paragraph " + std::to_string(i) + " has two lines<br>second line", 1000, 19000, -1, true);
  // Six two-line paragraphs on these small pages fill three pages.
  EXPECT_EQ(report.PageCount(), 3);
  EXPECT_EQ(report.ActivePage()->FPageNo, 3);
  const auto pdf = report.GeneratePDF();
  ASSERT_TRUE(pdf);
  EXPECT_EQ(report.Decorated, (std::vector<int>{1, 2, 3}));
  for (const auto& page : report.Report().FPages) {
    // The lowest item may reach 400 past the usable bottom of 11000.
    EXPECT_LE(LowestY(*page->FGroup), 12000 - 1000 + 400) << "page " << page->FPageNo;
    // No paragraph is split: both lines of each are on the same page.
    const auto texts = TextsOf(*page->FGroup);
    int firsts = 0, seconds = 0;
    for (const auto& t : texts) {
      firsts += t.Text.rfind("Paragraph", 0) == 0;
      seconds += t.Text == "second line";
    }
    // A page with a first line but without its second would break this equality.
    EXPECT_EQ(firsts, seconds);
  }
  test::ExpectValidPDF(*pdf, "builder-pages");
  const std::string text = test::PdfToText(*pdf);
  EXPECT_NE(text.find("- 3/3"), std::string::npos);
  EXPECT_NE(text.find("Paragraph 6 has two lines"), std::string::npos);
}

TEST(ReportBuilder, TableRowsMoveToTheNextPageWithTheirRules) {
  TSmallReport report;
  report.AddPage(true, true, true);
  std::vector<std::string> cells;
  for (int i = 1; i <= 10; ++i) {
    cells.push_back("row " + std::to_string(i));
    // Row 7 is three lines tall, so it is the likeliest row to be pushed to the next page.
    cells.push_back(i == 7 ? "tall<br>tall<br>tall" : "x");
  }
  const int positions[] = {1000, 6000, 19000};
  const bool rows[] = {true};  // only the rule above the first row; the rest unstated
  // Rules at the outer edges only, with none between the two columns.
  const bool columns[] = {true, false, true};
  report.TableBlock(positions, cells, 0, 10, 300, 50, rows, columns);
  ASSERT_GE(report.PageCount(), 2);
  // Every row is whole on one page, within the page area.
  for (const auto& page : report.Report().FPages) {
    const auto texts = TextsOf(*page->FGroup);
    // 11000 is the page height less the bottom margin set in SetupPageArea.
    for (const auto& t : texts) EXPECT_LE(t.Y, 11000) << t.Text;
  }
  const auto& second = *report.Report().FPages[1]->FGroup;
  bool tallOnSecond = false;
  for (const auto& t : TextsOf(second)) tallOnSecond |= t.Text == "tall";
  int firstRows = 0;
  for (const auto& t : TextsOf(*report.Report().FPages[0]->FGroup)) firstRows += t.Text.rfind("row", 0) == 0;
  // Either the tall row moved to page two, or page one ended before reaching row 7.
  EXPECT_TRUE(tallOnSecond || firstRows < 7);
  // The vertical rules of the first page stop at its last row; the second page has its own.
  int verticalsOnFirst = 0;
  for (const auto& item : report.Report().FPages[0]->FGroup->FItems)
    if (auto* l = dynamic_cast<const TReportLine*>(item.get()); l && l->FX1 == l->FX2) ++verticalsOnFirst;
  // With one page's rows closed off, page one has exactly its two outer vertical rules.
  EXPECT_EQ(verticalsOnFirst, 2);
}

TEST(ReportBuilder, TableErrors) {
  TSmallReport report;
  report.AddPage(true, true, true);
  const std::vector<std::string> cells{"a", "b"};
  const int same[] = {1000, 1000, 5000};
  const int one[] = {1000};
  // Column positions must be distinct, and at least two are needed.
  EXPECT_THROW(report.TableBlock(same, cells, 0, 10, true), EReportError);
  EXPECT_THROW(report.TableBlock(one, cells, 0, 10, true), EReportError);
  const int ok[] = {1000, 5000, 9000};
  const int before = report.YPos();
  // An empty cell list adds nothing and leaves the vertical position unchanged.
  report.TableBlock(ok, {}, 0, 10, true);
  EXPECT_EQ(report.YPos(), before);
}

TEST(ReportBuilder, GeneratingToFiles) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "report-files";
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "out.pdf").string();
  {
    std::ofstream old(target);
    old << "previous";
  }
  TSmallReport empty;
  // A report with no pages fails before opening the target, so the 8-byte previous file survives.
  EXPECT_THROW(empty.GeneratePDFToFile(target), EReportError);
  EXPECT_EQ(test::ReadBytes(target).size(), 8u);  // the previous file is untouched

  TSmallReport report;
  report.AddPage(true, true, true);
  report.Paragraph("saved", 1000, 19000, 0, true);
  // A target in a missing directory raises an exception.
  EXPECT_THROW(report.GeneratePDFToFile((dir / "missing" / "out.pdf").string()), std::exception);
  TSmallReport again;
  again.AddPage(true, true, true);
  again.Paragraph("saved", 1000, 19000, 0, true);
  again.GeneratePDFToFile(target);
  const auto bytes = test::ReadBytes(target);
  const std::string pdf(bytes.begin(), bytes.end());
  EXPECT_EQ(pdf.rfind("%PDF-1.5", 0), 0u);
  EXPECT_NE(test::PdfToText(pdf).find("saved"), std::string::npos);
  // Only out.pdf remains in the directory, so the successful write left no other file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left

  TSmallReport stopped;
  stopped.AddPage(true, true, true);
  stopped.Paragraph("never", 1000, 19000, 0, true);
  std::string stream;
  // A callback returning true stops generation: the call returns false and the stream stays empty.
  EXPECT_FALSE(stopped.GeneratePDFToStream(stream, [] { return true; }));
  EXPECT_TRUE(stream.empty());
}

}  // namespace
}  // namespace kvt
