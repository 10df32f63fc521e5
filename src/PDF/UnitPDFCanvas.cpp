/*
 * Records page drawing calls as a list of operations and turns them into PDF content operators
 * only after the page is finished. TPDFCanvas only appends to the recording, and after Finish any
 * further drawing call throws. Convert then runs a TPageConverter over the recording. The
 * converter keeps the last written colour, line width, font and text position, so it writes an
 * operator only when a value changes. It gathers consecutive text outputs that share a font, style
 * and baseline into one string, and registers the fonts it uses in the page resources.
 */
#include "PDF/UnitPDFCanvas.h"

#include <cmath>

#include "DataSet/UnitStrings.h"
#include "PDF/UnitPDFNumbers.h"

namespace kvt {

// Decodes through UTF-16 and joins each high and low surrogate pair into one code point. A lone
// surrogate is passed through as its own value.
std::u32string Utf8ToUtf32(std::string_view Utf8) {
  const std::u16string wide = Utf8ToUtf16(Utf8);
  std::u32string out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      out += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Utf32ToUtf8(std::u32string_view Text) {
  std::u16string wide;
  wide.reserve(Text.size());
  for (const char32_t c : Text) {
    if (c >= 0x10000 && c <= 0x10FFFF) {
      wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      // Values above 0x10FFFF become U+FFFD. Values in the surrogate range pass through as single
      // units.
      wide += static_cast<char16_t>(c <= 0xFFFF ? c : 0xFFFD);
    }
  }
  return Utf16ToUtf8(wide);
}

namespace {

constexpr char HexDigitsUpper[] = "0123456789ABCDEF";

void AppendPoint(std::string& Out, int64_t X, int64_t Y) {
  AppendHundredths(Out, X);
  Out += ' ';
  AppendHundredths(Out, Y);
  Out += ' ';
}

// Writes the single-value grey operator (G or g) when all three channels are equal, and the RGB
// operator otherwise. Stroke selects the upper-case stroking form.
void AppendColour(std::string& Out, uint32_t Color, bool Stroke) {
  const int r = static_cast<int>(Color >> 16 & 0xFF), g = static_cast<int>(Color >> 8 & 0xFF),
            b = static_cast<int>(Color & 0xFF);
  if (r == g && g == b) {
    AppendColourChannel(Out, r);
    Out += Stroke ? " G\n" : " g\n";
    return;
  }
  for (const int channel : {r, g, b}) {
    AppendColourChannel(Out, channel);
    Out += ' ';
  }
  Out += Stroke ? "RG\n" : "rg\n";
}

// Adds Name to the resources' ProcSet array at most once, and creates the array on first use.
void AddProcSet(TPDFDictionary& Resources, const char* Name) {
  auto* procSet = Resources.GetAs<TPDFArray>("ProcSet");
  if (!procSet) {
    Resources.Set("ProcSet", std::make_unique<TPDFArray>());
    procSet = Resources.GetAs<TPDFArray>("ProcSet");
  }
  for (std::size_t i = 0; i < procSet->Count(); ++i) {
    if (static_cast<TPDFName*>(procSet->Item(i))->Value() == Name) return;
  }
  procSet->AddName(Name);
}

}  // namespace

// Turns a recording into content operators, keeping the graphics state so that unchanged
// colours, widths and fonts are not repeated and text outputs on one baseline share one
// string command.
class TPageConverter {
public:
  TPageConverter(const TPDFCanvas& Canvas, TPDFFontCollection& Fonts, TPDFDictionary& Resources)
      : FCanvas(Canvas), FFonts(Fonts), FResources(Resources) {}

  // After the last operation it writes any pending text run, closes an open text object and ends
  // an open layer, so every BT and BDC written has its matching end.
  std::string Run() {
    for (const auto& op : FCanvas.FRecording) std::visit([this](const auto& o) { Do(o); }, op);
    FlushText();
    CloseText();
    if (FLayer >= 0) FOut += "EMC\n";
    return std::move(FOut);
  }

private:
  struct TRun {
    TFontRef* Font = nullptr;
    TCanvasFont Style;
    // X and Y are in page space, with y counted upward from the bottom edge.
    int64_t X = 0, Y = 0;  // start on the baseline, page coordinates
    std::u32string Text;
    // Positions[i] is where character i starts, measured from X; End is the position after the
    // last character, so it gives the run's width.
    std::vector<int64_t> Positions;  // hundredths of a point from X
    int64_t End = 0;
  };

  // Recorded y counts down from the top of the page, while PDF y counts up from the bottom.
  int64_t PageY(int64_t Y) const { return FCanvas.FHeight - Y; }

  void Do(const TPDFCanvas::TOpLayer& Op) {
    // The pending text is written and its text object closed first, so each layer's BDC and EMC
    // enclose whole text objects.
    FlushText();
    CloseText();
    if (Op.Layer == FLayer) return;
    if (FLayer >= 0) FOut += "EMC\n";
    FLayer = Op.Layer;
    // A layer of -1 means no layer, so nothing is opened for it.
    if (FLayer >= 0) FOut += "/OC /O" + std::to_string(FLayer) + " BDC\n";
  }
  void Do(const TPDFCanvas::TOpFont& Op) { FFont = Op.Font; }
  void Do(const TPDFCanvas::TOpPen& Op) { FPen = Op.Pen; }
  void Do(const TPDFCanvas::TOpAlign& Op) { FAlign = Op.Align; }
  void Do(const TPDFCanvas::TOpMove& Op) {
    FCurrentX = Op.X;
    FCurrentY = Op.Y;
  }
  void Do(const TPDFCanvas::TOpLine& Op) {
    // A clear pen still moves the current point but draws nothing.
    if (FPen.Style != psClear) StrokeLine(FCurrentX, PageY(FCurrentY), Op.X, PageY(Op.Y), FPen.Color, FPen.Width);
    FCurrentX = Op.X;
    FCurrentY = Op.Y;
  }

  void StrokeLine(int64_t X1, int64_t Y1, int64_t X2, int64_t Y2, uint32_t Color, int Width) {
    // Path operators are not allowed inside a text object, so pending text is written and BT is
    // closed before drawing.
    FlushText();
    CloseText();
    // FStroke and FLineWidth start out empty, so the first line always writes its colour and
    // width.
    if (FStroke != Color) {
      AppendColour(FOut, Color, true);
      FStroke = Color;
    }
    if (FLineWidth != Width) {
      AppendHundredths(FOut, Width);
      FOut += " w\n";
      FLineWidth = Width;
    }
    AppendPoint(FOut, X1, Y1);
    FOut += "m\n";
    AppendPoint(FOut, X2, Y2);
    FOut += "l S\n";
  }

  void Do(const TPDFCanvas::TOpText& Op) {
    if (Op.Text.empty()) return;
    // A composite font is chosen when any character has no WinAnsi code. The same face therefore
    // gives separate font objects for plain and wide text.
    const auto face = AcquireFontFace(FFont.Name, FFont.Bold, FFont.Italic);
    TFontRef& font = FFonts.Acquire(face, FFont.Name, FFont.Bold, FFont.Italic, NeedsCompositeFont(Op.Text));
    const TFontMetrics& m = face->Metrics();
    int64_t baseline = Op.Y;
    // Moves the top of the cell down to the baseline by the scaled ascent. For example, WinAscent
    // 1854, UnitsPerEm 2048 and Size 1000 give round(905.3) = 905 hundredths.
    if (FAlign == taTop) baseline += std::llround(static_cast<double>(m.WinAscent) * FFont.Size / m.UnitsPerEm);
    if (FAlign == taBottom) baseline -= std::llround(static_cast<double>(m.WinDescent) * FFont.Size / m.UnitsPerEm);
    const int64_t y = PageY(baseline);

    // The output is added to the current run only when the same font object, an equal style and
    // the same page baseline are all in use. Otherwise the current run is written and a new run
    // starts here.
    const bool joins = FRun.Font == &font && FRun.Style == FFont && FRun.Y == y;
    if (!joins) {
      FlushText();
      FRun = TRun{&font, FFont, Op.X, y, {}, {}, 0};
    }
    int64_t x = Op.X - FRun.X;
    for (std::size_t i = 0; i < Op.Text.size(); ++i) {
      FRun.Text += Op.Text[i];
      FRun.Positions.push_back(x);
      // Without given advances, the font's advance is converted from thousandths of an em to
      // hundredths of a point. For example, 556 at Size 1000 gives 556.
      x += i < Op.Advances.size() ? Op.Advances[i]
                                  : std::llround(font.Advance(Op.Text[i]) * FFont.Size / 1000.0);
    }
    FRun.End = x;
  }

  void OpenText() {
    if (FInText) return;
    FOut += "BT\n";
    FInText = true;
    // Every text object starts with the identity text matrix.
    FTextX = 0;
    FTextY = 0;
  }

  void CloseText() {
    if (!FInText) return;
    FOut += "ET\n";
    FInText = false;
  }

  // Writes the pending run as one text command. Colour and font are written only when they differ
  // from the last ones written, and Tf is kept across text objects because the font is part of the
  // graphics state.
  void FlushText() {
    if (!FRun.Font || FRun.Text.empty()) {
      FRun = {};
      return;
    }
    TFontRef& font = *FRun.Font;
    OpenText();
    auto* fonts = FResources.GetAs<TPDFDictionary>("Font");
    if (!fonts) {
      FResources.Set("Font", std::make_unique<TPDFDictionary>());
      fonts = FResources.GetAs<TPDFDictionary>("Font");
    }
    // Each font used on the page is entered in the page's Font resources once, under its own name,
    // and refers to the font's reserved object.
    if (!fonts->Get(font.FontName())) fonts->SetRef(font.FontName(), font.FontObject());
    AddProcSet(FResources, "Text");
    if (FFill != FRun.Style.Color) {
      AppendColour(FOut, FRun.Style.Color, false);
      FFill = FRun.Style.Color;
    }
    if (FFontName != font.FontName() || FFontSize != FRun.Style.Size) {
      FOut += '/' + font.FontName() + ' ';
      AppendHundredths(FOut, FRun.Style.Size);
      FOut += " Tf\n";
      FFontName = font.FontName();
      FFontSize = FRun.Style.Size;
    }
    // Moves relative to the previous run's start. For example, a run at (7200, 70000) followed by
    // one at (20000, 70000) moves by (12800, 0) hundredths.
    AppendPoint(FOut, FRun.X - FTextX, FRun.Y - FTextY);
    FOut += "Td\n";
    FTextX = FRun.X;
    FTextY = FRun.Y;
    WriteString(font);
    // FRun is cleared before decorating because StrokeLine calls FlushText, which would otherwise
    // write the same run a second time.
    const TRun run = std::move(FRun);
    FRun = {};
    Decorate(run);
  }

  void WriteString(TFontRef& Font) {
    // UseText also records the characters it maps, so the font can later write only the widths,
    // glyphs and ToUnicode entries that the page uses.
    const std::vector<uint16_t> codes = Font.UseText(FRun.Text);
    const double size = FRun.Style.Size;
    std::string body;
    bool adjusted = false;
    double natural = 0;
    const char open = Font.Composite() ? '<' : '(', close = Font.Composite() ? '>' : ')';
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (i > 0) {
        // Compares where the caller placed each character with where the font's advances and the
        // shifts already applied would put it, both in thousandths of an em.
        const double wanted = FRun.Positions[i] * 1000.0 / size;
        const double difference = wanted - natural;
        const double kerning = Font.Kerning(FRun.Text[i - 1], FRun.Text[i]);
        double shift = 0;
        // The font's own kerning value is used when it lies within TextAccuracy (13 thousandths)
        // of the wanted shift. Smaller differences are ignored.
        if (kerning != 0 && std::fabs(kerning - difference) <= TextAccuracy) shift = kerning;
        else if (std::fabs(difference) > TextAccuracy) shift = difference;
        const long rounded = std::lround(shift);
        if (rounded != 0) {
          body += close;
          // A TJ number moves the next glyph back, so a shift to the right is written as a
          // negative number. For example, a difference of 44 gives )-44(.
          body += std::to_string(-rounded);
          body += open;
          adjusted = true;
          natural += static_cast<double>(rounded);
        }
      }
      if (Font.Composite()) {
        // A composite code is a glyph id written as four upper-case hex digits.
        for (const int nibble : {12, 8, 4, 0}) body += HexDigitsUpper[codes[i] >> nibble & 15];
      } else {
        AppendEscapedStringByte(body, static_cast<char>(codes[i]));
      }
      natural += Font.Advance(FRun.Text[i]);
    }
    // The array form TJ is used only when at least one shift was written; otherwise a plain Tj is
    // enough.
    if (adjusted) FOut += '[';
    FOut += open;
    FOut += body;
    FOut += close;
    FOut += adjusted ? "]TJ\n" : "Tj\n";
  }

  void Decorate(const TRun& Run) {
    if (!Run.Style.Underline && !Run.Style.StrikeOut) return;
    const TFontMetrics& m = Run.Font->Face().Metrics();
    // Converts font units to hundredths of a point at the run's size. The line positions are added
    // to the page-space baseline, where y grows upward.
    const auto scale = [&](int Units) { return std::llround(static_cast<double>(Units) * Run.Style.Size / m.UnitsPerEm); };
    const int width = static_cast<int>(scale(m.UnderlineThickness));
    if (Run.Style.Underline) {
      const int64_t y = Run.Y + scale(m.UnderlinePosition);
      StrokeLine(Run.X, y, Run.X + Run.End, y, Run.Style.Color, width);
    }
    if (Run.Style.StrikeOut) {
      const int64_t y = Run.Y + scale(m.StrikeoutPosition);
      StrokeLine(Run.X, y, Run.X + Run.End, y, Run.Style.Color, width);
    }
  }

  const TPDFCanvas& FCanvas;
  TPDFFontCollection& FFonts;
  TPDFDictionary& FResources;
  std::string FOut;
  TCanvasFont FFont;
  TCanvasPen FPen;
  TTextAlign FAlign = taTop;
  int64_t FCurrentX = 0, FCurrentY = 0;
  // These are empty until the first colour is written, so the first stroke or fill colour is
  // always written.
  std::optional<uint32_t> FStroke, FFill;
  std::optional<int> FLineWidth;
  // The layer whose BDC is open, or -1 when no layer is open.
  int FLayer = -1;
  bool FInText = false;
  // Start of the current text line in page space, which is the origin for the next Td.
  int64_t FTextX = 0, FTextY = 0;
  std::string FFontName;
  int FFontSize = 0;
  TRun FRun;
};

void TPDFCanvas::BeginPage(int Width, int Height) {
  // Starts from an empty, unfinished recording and resets the font to its defaults.
  Reset();
  FWidth = Width;
  FHeight = Height;
}

void TPDFCanvas::Record(TOp Op) {
  // Any drawing call made after Finish ends up here and throws.
  if (FFinished) throw EPDFError("Cannot set layer when finalizing PDF page recording.");
  FRecording.push_back(std::move(Op));
}

void TPDFCanvas::SetLayer(int Layer) {
  // -1 ends layering; any lower value is rejected before it is recorded.
  if (Layer < -1) throw EPDFError("Invalid Layer value.");
  Record(TOpLayer{Layer});
}

void TPDFCanvas::SetFont(const TCanvasFont& Font) {
  // The font is kept apart from the recording so that Font() returns the latest one set.
  FFont = Font;
  Record(TOpFont{Font});
}

void TPDFCanvas::SetPen(const TCanvasPen& Pen) { Record(TOpPen{Pen}); }
void TPDFCanvas::SetTextAlign(TTextAlign Align) { Record(TOpAlign{Align}); }
void TPDFCanvas::MoveTo(int X, int Y) { Record(TOpMove{X, Y}); }
void TPDFCanvas::LineTo(int X, int Y) { Record(TOpLine{X, Y}); }

void TPDFCanvas::TextOut(int X, int Y, std::u32string_view Text, std::span<const int> Advances) {
  // The text and advances are copied, because the caller's views need not outlive the recording.
  Record(TOpText{X, Y, std::u32string(Text), std::vector<int>(Advances.begin(), Advances.end())});
}

void TPDFCanvas::TextOut(int X, int Y, std::string_view Utf8, std::span<const int> Advances) {
  TextOut(X, Y, Utf8ToUtf32(Utf8), Advances);
}

void TPDFCanvas::Finish() { FFinished = true; }

std::string TPDFCanvas::Convert(TPDFFontCollection& Fonts, TPDFDictionary& Resources) const {
  // The page must be finished first. Each call uses a new converter, so the graphics state it
  // keeps starts from its defaults on every call.
  if (!FFinished) throw EPDFError("Cannot collect metadata when not finalized.");
  return TPageConverter(*this, Fonts, Resources).Run();
}

void TPDFCanvas::Reset() {
  FRecording.clear();
  FFinished = false;
  FFont = {};
}

}  // namespace kvt
