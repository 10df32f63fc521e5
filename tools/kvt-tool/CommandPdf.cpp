// kvt-tool pdf: PDF documents from the command line.
//
//   kvt-tool pdf text notes.txt notes.pdf --font "DejaVu Sans" --size 9
//
// `text` lays plain UTF-8 text out on A4 pages in one font: lines are kept, long lines wrap
// at blanks (or anywhere when a word is wider than the line), tabs become blanks and a form
// feed starts a new page. Fonts are embedded as subsets.
#include <cmath>
#include <string>
#include <vector>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitStrings.h"
#include "PDF/UnitPDFPrinter.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// 2 cm is about 56.69 pt. All layout values here are in hundredths of a point, the same unit as
// the font size and the page size.
constexpr int PageMargin = 5669;  // 2 cm in hundredths of a point

struct TTextLayout {
  std::string Font = "Arial";
  double Size = 10;
};

// Combines a high surrogate with the unit after it into one code point: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. Tabs become blanks here, so WrapLine can break at them.
std::u32string ToUtf32(const std::string& Utf8) {
  const std::u16string wide = Utf8ToUtf16(Utf8);
  std::u32string out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size()) c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    out += c == U'\t' ? U' ' : c;
  }
  return out;
}

// Splits one source line into pieces no wider than Width (hundredths of a point).
std::vector<std::u32string> WrapLine(const std::u32string& Line, const TFontFace& Face, int Size, int Width) {
  std::vector<std::u32string> pieces;
  std::size_t start = 0;
  while (start < Line.size()) {
    double x = 0;
    std::size_t end = start, lastBlank = std::u32string::npos;
    while (end < Line.size()) {
      // A glyph's advance in thousandths of an em, times Size in hundredths of a point, over 1000
      // gives hundredths of a point: an advance of 500 at 10 pt (1000) is 500, which is 5 pt.
      x += Face.ToThousandths(Face.Advance(Face.GlyphIndex(Line[end]))) * Size / 1000.0;
      // The end > start test keeps at least one character in each piece, so a glyph wider than the
      // line still moves start on and the loop ends.
      if (x > Width && end > start) break;
      if (Line[end] == U' ') lastBlank = end;
      ++end;
    }
    // The break moves back to just after the last blank only when the line was cut there and a
    // blank lies past start; otherwise the word is cut where it overflowed.
    if (end < Line.size() && lastBlank != std::u32string::npos && lastBlank > start) end = lastBlank + 1;
    std::u32string piece = Line.substr(start, end - start);
    while (!piece.empty() && piece.back() == U' ') piece.pop_back();
    pieces.push_back(std::move(piece));
    start = end;
  }
  // An empty source line still yields one empty piece, so a blank line takes up a line of height.
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::string LayOutText(const std::string& Text, const TTextLayout& Layout) {
  TPDFPrinter printer;
  printer.SetFontEmbedding(feUseStandardFonts | feEmbedFont | feEmbedSubset);
  // Sizes are rounded to hundredths of a point: 9 pt gives 900, and lineHeight is 1080 (1.2 times
  // the size).
  const int size = static_cast<int>(std::lround(Layout.Size * 100));
  const int lineHeight = size * 6 / 5;
  const auto face = AcquireFontFace(Layout.Font, false, false);
  printer.BeginDoc();
  const int width = printer.FNextPageSize.Width - 2 * PageMargin;
  const int bottom = printer.FNextPageSize.Height - PageMargin;
  int y = PageMargin;
  printer.GetCanvas().SetFont({.Name = Layout.Font, .Size = size});
  const auto newPage = [&] {
    printer.NewPage();
    printer.GetCanvas().SetFont({.Name = Layout.Font, .Size = size});
    y = PageMargin;
  };
  std::size_t from = 0;
  // The <= test lets text without a final newline print its last line. The check further down
  // stops at the end only when that last piece is empty, so a closing '\n' adds no blank line.
  while (from <= Text.size()) {
    std::size_t to = Text.find('\n', from);
    if (to == std::string::npos) to = Text.size();
    std::string line = Text.substr(from, to - from);
    // CRLF line ends are handled like LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A form feed counts only as a line's first character. A line holding just the form feed still
    // prints as an empty line at the top of the new page.
    const bool pageBreak = !line.empty() && line.front() == '\f';
    if (pageBreak) {
      newPage();
      line.erase(0, 1);
    }
    if (to == Text.size() && line.empty()) break;
    for (const auto& piece : WrapLine(ToUtf32(line), *face, size, width)) {
      // Checked before each piece, so no line reaches below the bottom margin.
      if (y + lineHeight > bottom) newPage();
      printer.GetCanvas().TextOut(PageMargin, y, piece);
      y += lineHeight;
    }
    from = to + 1;
  }
  printer.EndDoc();
  return printer.GetPDFStream();
}

}  // namespace

void RegisterPdfCommands(CLI::App& app) {
  CLI::App* pdf = app.add_subcommand("pdf", "Make PDF documents");
  // Exactly one subcommand must be given to pdf.
  pdf->require_subcommand(1);

  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  auto layout = std::make_shared<TTextLayout>();
  CLI::App* text = pdf->add_subcommand("text", "Lay out a plain text file on A4 pages");
  text->add_option("IN", *in, "UTF-8 text file")->required();
  text->add_option("OUT", *out, "PDF file to write")->required();
  text->add_option("--font", layout->Font, "font family")->capture_default_str();
  text->add_option("--size", layout->Size, "font size in points")->check(CLI::Range(1.0, 200.0))->capture_default_str();
  SetAction(text, [in, out, layout] {
    std::string source;
    try {
      // A read failure becomes a user error that names the input file.
      const std::vector<uint8_t> bytes = ReadFileToBytes(*in);
      source.assign(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
      throw TUserError(*in + ": " + e.what());
    }
    std::string document;
    try {
      // Only PDF errors are reworded here; a failure in WriteBytesToFile below passes through as
      // it is.
      document = LayOutText(source, *layout);
    } catch (const EPDFError& e) {
      throw TUserError(std::string("cannot make the document: ") + e.what());
    }
    WriteBytesToFile(*out, std::span(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
    return static_cast<int>(exitOk);
  });
}

}  // namespace kvt::tool
