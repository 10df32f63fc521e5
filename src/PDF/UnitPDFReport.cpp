/*
 * Lays out report text and draws it. Checked integer helpers convert report units and reject
 * overflow, and items (line, text, bitmap, group) draw themselves by converting their coordinates
 * with TPDFReport::ToDevice. TReportRenderer parses tags into plain runs, filters them by
 * language, resolves character references and splits runs by glyph availability. It then measures
 * the runs with font metrics and breaks them into lines at blanks. Text items of the line being
 * filled and their overlines are kept as pointers into the group, so NewLine can shift them for
 * right or centred alignment before the line is closed.
 */
#include "PDF/UnitPDFReport.h"

#include <algorithm>
#include <limits>

#include "DataSet/UnitStreams.h"
#include "PDF/UnitPDFFontFace.h"

namespace kvt {

namespace {

constexpr int BoldWeightLimit = 700;

int ToIntChecked(int64_t Value) {
  if (Value < std::numeric_limits<int>::min() || Value > std::numeric_limits<int>::max())
    throw EReportError("Report coordinate out of range.");
  return static_cast<int>(Value);
}

// Nearest-integer division of a non-negative or negative numerator by a positive divisor.
int64_t DivRound(int64_t Numerator, int64_t Divisor) {
  // Rounds half away from zero: 7/2 gives 4, -7/2 gives -4.
  return Numerator >= 0 ? (Numerator + Divisor / 2) / Divisor : -((-Numerator + Divisor / 2) / Divisor);
}

// Superscript and subscript print at 60 % of the font size.
int ModePercent(TTextMode Mode) { return Mode == rtmNormal ? 100 : 60; }

std::shared_ptr<const TFontFace> FaceOf(const TCanvasFont& Font) {
  return AcquireFontFace(Font.Name, Font.Bold, Font.Italic);
}

// Glyph index 0 is taken as a missing glyph.
bool HasGlyph(const TFontFace& Face, char32_t Character) { return Face.GlyphIndex(Character) != 0; }

int HexValue(char32_t C) {
  if (C >= U'0' && C <= U'9') return static_cast<int>(C - U'0');
  if (C >= U'a' && C <= U'f') return static_cast<int>(C - U'a' + 10);
  if (C >= U'A' && C <= U'F') return static_cast<int>(C - U'A' + 10);
  return -1;
}

// The reference that starts at From ("&#..."); its length, 0 when it is not a valid one.
std::size_t ParseReference(std::u32string_view Run, std::size_t From, char32_t& Character) {
  constexpr std::size_t MaxDigits = 7;
  // Skips the "&#"; for "&#x41;" at From 0 the digits end at 5, ';' is there and the length is 6,
  // while "&#65;" gives 5.
  std::size_t at = From + 2;
  const bool hex = at < Run.size() && (Run[at] == U'x' || Run[at] == U'X');
  if (hex) ++at;
  const int base = hex ? 16 : 10;
  const std::size_t first = at;
  uint32_t value = 0;
  // Up to MaxDigits + 1 digits are read so that an eighth digit makes the reference invalid
  // instead of ending it early; eight hex digits still fit in uint32_t.
  while (at < Run.size() && at - first < MaxDigits + 1) {
    const int digit = HexValue(Run[at]);
    if (digit < 0 || digit >= base) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    ++at;
  }
  const std::size_t digits = at - first;
  if (digits == 0 || digits > MaxDigits || at >= Run.size() || Run[at] != U';') return 0;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  Character = static_cast<char32_t>(value);
  return at + 1 - From;
}

}  // namespace

// ---- numbers and text -------------------------------------------------------------------

TPDFPageSize PageSizeForHeightMm(int HeightMm) {
  if (HeightMm == 216 || HeightMm == 279) return PageLetter;
  if (HeightMm == 356) return PageLegal;
  return PageA4;
}

int ReportToDevice(int64_t Value, int DPI) {
  // Checking Value against Limit / DPI keeps Value * DPI inside int64 before the division; 7200 at
  // 300 DPI gives 300.
  constexpr int64_t Limit = std::numeric_limits<int64_t>::max() / 2;
  if (DPI < 1) throw EReportError("Invalid device resolution.");
  if (Value > Limit / DPI || Value < -Limit / DPI) throw EReportError("Report coordinate out of range.");
  return ToIntChecked(DivRound(Value * DPI, TPDFCanvas::PixelsPerInch));
}

int CheckedAdd(int64_t A, int64_t B) { return ToIntChecked(A + B); }

std::string EscapeReportText(std::string_view Utf8) {
  std::string out;
  out.reserve(Utf8.size());
  // Byte by byte is enough on UTF-8, since '<' and '&' never occur inside a multibyte sequence;
  // escaping '&' keeps a literal "&#" in data from being read as a reference.
  for (const char c : Utf8) {
    if (c == '<')
      out += "&#60;";
    else if (c == '&')
      out += "&#38;";
    else
      out += c;
  }
  return out;
}

std::u32string ReplaceCharacterReferences(std::u32string_view Run) {
  std::u32string out;
  out.reserve(Run.size());
  std::size_t at = 0;
  while (at < Run.size()) {
    const std::size_t amp = Run.find(U"&#", at);
    if (amp == std::u32string_view::npos) break;
    out.append(Run.substr(at, amp - at));
    char32_t character = 0;
    const std::size_t length = ParseReference(Run, amp, character);
    // At the first invalid reference the rest, later valid references included, is copied as it
    // is: "a&#;b&#65;" stays unchanged.
    if (length == 0) {
      at = amp;
      break;
    }
    out += character;
    at = amp + length;
  }
  out.append(Run.substr(std::min(at, Run.size())));
  return out;
}

// ---- items ------------------------------------------------------------------------------

void TReportLine::Draw(TPDFReport& Report, TPDFCanvas& Canvas) const {
  // Layer 0 leaves the canvas on whatever layer it is on.
  if (FLayer != 0) Canvas.SetLayer(FLayer);
  TCanvasPen pen = FPen;
  // The pen width is in report units too and is converted like the coordinates.
  pen.Width = Report.ToDevice(FPen.Width);
  Canvas.SetPen(pen);
  Canvas.MoveTo(Report.ToDevice(FX1), Report.ToDevice(FY1));
  Canvas.LineTo(Report.ToDevice(FX2), Report.ToDevice(FY2));
}

void TReportLine::Translate(int DX, int DY) {
  FX1 = CheckedAdd(FX1, DX);
  FX2 = CheckedAdd(FX2, DX);
  FY1 = CheckedAdd(FY1, DY);
  FY2 = CheckedAdd(FY2, DY);
}

bool TReportLine::BoundingBox(TReportRect& Rect) const {
  Rect = {std::min(FX1, FX2), std::min(FY1, FY2), std::max(FX1, FX2), std::max(FY1, FY2)};
  // A line always has an extent, even a zero-length one.
  return true;
}

int TReportText::TextWidth() const {
  int64_t sum = 0;
  // Summed in int64 so a long run fails in ToIntChecked instead of overflowing.
  for (const int dx : FDX) sum += dx;
  return ToIntChecked(sum);
}

void TReportText::Draw(TPDFReport& Report, TPDFCanvas& Canvas) const {
  if (FText.empty()) return;
  if (FLayer != 0) Canvas.SetLayer(FLayer);
  TCanvasFont font = FFont;
  // The size is scaled by the text mode before conversion: 800 in super or sub mode becomes 480.
  font.Size = Report.ToDevice(static_cast<int64_t>(FFont.Size) * ModePercent(FMode) / 100);
  Canvas.SetFont(font);
  // FY is the item's top edge, so text is aligned by its top.
  Canvas.SetTextAlign(taTop);
  std::vector<int> advances;
  advances.reserve(FDX.size());
  for (const int dx : FDX) advances.push_back(Report.ToDevice(dx));
  Canvas.TextOut(Report.ToDevice(FX), Report.ToDevice(FY), FText, advances);
}

void TReportText::Translate(int DX, int DY) {
  FX = CheckedAdd(FX, DX);
  FY = CheckedAdd(FY, DY);
}

bool TReportText::BoundingBox(TReportRect& Rect) const {
  Rect = {FX, FY, CheckedAdd(FX, TextWidth()), CheckedAdd(FY, static_cast<int64_t>(FAscent) + FDescent)};
  // Rect is filled even for empty text, but then false says it has no extent.
  return !FText.empty();
}

void TReportBitmap::Draw(TPDFReport&, TPDFCanvas&) const {
  throw EReportError("Bitmaps are not supported by the PDF canvas.");
}

void TReportBitmap::Translate(int DX, int DY) {
  FX = CheckedAdd(FX, DX);
  FY = CheckedAdd(FY, DY);
}

bool TReportBitmap::BoundingBox(TReportRect& Rect) const {
  Rect = {FX, FY, CheckedAdd(FX, FWidth), CheckedAdd(FY, FHeight)};
  return FWidth > 0 && FHeight > 0;
}

void TReportGroup::Draw(TPDFReport& Report, TPDFCanvas& Canvas) const {
  for (const auto& item : FItems) item->Draw(Report, Canvas);
}

void TReportGroup::Translate(int DX, int DY) {
  for (const auto& item : FItems) item->Translate(DX, DY);
  // The extra bounds move with the items so the group's box stays consistent.
  if (FExtraBounds) {
    FExtraBounds->Left = CheckedAdd(FExtraBounds->Left, DX);
    FExtraBounds->Right = CheckedAdd(FExtraBounds->Right, DX);
    FExtraBounds->Top = CheckedAdd(FExtraBounds->Top, DY);
    FExtraBounds->Bottom = CheckedAdd(FExtraBounds->Bottom, DY);
  }
}

bool TReportGroup::BoundingBox(TReportRect& Rect) const {
  // Items without extent are skipped; with none and no extra bounds the result is false and Rect
  // is left unchanged.
  bool any = false;
  const auto unite = [&](const TReportRect& r) {
    if (!any) {
      Rect = r;
      any = true;
      return;
    }
    Rect = {std::min(Rect.Left, r.Left), std::min(Rect.Top, r.Top), std::max(Rect.Right, r.Right),
            std::max(Rect.Bottom, r.Bottom)};
  };
  for (const auto& item : FItems) {
    TReportRect r;
    if (item->BoundingBox(r)) unite(r);
  }
  if (FExtraBounds) unite(*FExtraBounds);
  return any;
}

TPDFReport::TPDFReport(TPDFPageSize PageSize, TPDFPrinterOptions PrinterOptions)
    : FPrinter(std::make_unique<TPDFPrinter>(std::move(PrinterOptions))) {
  // A non-positive size keeps the printer's default page size.
  if (PageSize.Width > 0 && PageSize.Height > 0) FPrinter->FNextPageSize = PageSize;
  FPageWidth = FPrinter->FNextPageSize.Width;
  FPageHeight = FPrinter->FNextPageSize.Height;
  FPrinter->SetFontEmbedding(feUseStandardFonts | feEmbedFont | feEmbedSubset);
}

// ---- renderer ---------------------------------------------------------------------------

TReportRenderer::TReportRenderer(TCanvasFont DefaultFont, std::string AltFontName)
    : FFont(std::move(DefaultFont)), FAltFontName(std::move(AltFontName)) {}

void TReportRenderer::Reset(int X, int Y, int XMax) {
  // The pending line is closed with the old origin and width, so its alignment is not computed
  // against the new ones.
  if (!FCurrentLine.empty()) NewLine();
  FX = X;
  FY = Y;
  FWidth = CheckedAdd(XMax, -static_cast<int64_t>(X));
  FXPos = 0;
  FYPos = 0;
}

void TReportRenderer::AddRichText(TReportGroup& Group, std::string_view Utf8) {
  const std::u32string text = Utf8ToUtf32(Utf8);
  // The text mode and the language restart with every call; bold, italic, underline, strikeout,
  // colour and overlines live in FFont and FDecoration and carry over to the next call.
  FTextMode = rtmNormal;
  std::u32string lang;
  std::u32string run;
  const auto flush = [&] {
    if (!run.empty()) AddPlainRun(Group, run, lang);
    run.clear();
  };
  const std::size_t n = text.size();
  std::size_t at = 0;
  while (at < n) {
    if (text[at] != U'<') {
      run += text[at++];
      continue;
    }
    if (at + 1 == n) break;  // a "<" at the very end is dropped
    const bool closing = text[at + 1] == U'/';
    const std::size_t tag = at + (closing ? 2 : 1);
    if (n - tag <= 1) {  // "<" or "</" and one character: the text ends after "<" or "</"
      run.append(text, at, tag - at);
      break;
    }
    const auto is = [&](std::u32string_view name) { return text.compare(tag, name.size(), name) == 0; };
    std::size_t length = 0;
    // Every style change first flushes the run so each run is added in one style; opening sets the
    // flag, closing clears it, and nesting is not counted.
    const auto style = [&](bool& flag, std::size_t tagLength) {
      flush();
      flag = !closing;
      length = tagLength;
    };
    if (is(U"b>")) {
      style(FFont.Bold, 2);
    } else if (is(U"i>")) {
      style(FFont.Italic, 2);
    } else if (is(U"u>")) {
      style(FFont.Underline, 2);
    } else if (is(U"s>")) {
      style(FFont.StrikeOut, 2);
    } else if (is(U"o>") || is(U"O>")) {
      flush();
      // o sets the lower overline, drawn at x-height, and O the upper one, drawn at cap height.
      const unsigned bit = text[tag] == U'o' ? rtdOverlineLower : rtdOverlineUpper;
      FDecoration = closing ? (FDecoration & ~bit) : (FDecoration | bit);
      length = 2;
    } else if (is(U"br>") || is(U"BR>")) {
      flush();
      NewLine();
      length = 3;
    } else if (is(U"lang") && tag + 6 < n && text[tag + 6] == U'>') {
      flush();
      lang = closing ? std::u32string() : text.substr(tag + 4, 2);
      length = 7;
    } else if (is(U"color") && tag + 11 < n && text[tag + 11] == U'>' &&
               std::all_of(text.begin() + static_cast<std::ptrdiff_t>(tag + 5),
                           text.begin() + static_cast<std::ptrdiff_t>(tag + 11),
                           [](char32_t c) { return HexValue(c) >= 0; })) {
      flush();
      uint32_t color = 0;
      // The six hex digits are packed in reading order, so "color1A2B3C" gives 0x1A2B3C; the whole
      // tag is 12 characters long.
      for (std::size_t k = tag + 5; k < tag + 11; ++k) color = (color << 4) | static_cast<uint32_t>(HexValue(text[k]));
      FFont.Color = color;
      length = 12;
    } else if (is(U"super>")) {
      flush();
      FTextMode = closing ? rtmNormal : rtmSuper;
      length = 6;
    } else if (is(U"sub>")) {
      flush();
      FTextMode = closing ? rtmNormal : rtmSub;
      length = 4;
    }
    if (length == 0) {  // not a tag: "<" or "</" is text and reading goes on after it
      run.append(text, at, tag - at);
      at = tag;
      continue;
    }
    at = tag + length;
  }
  flush();
}

void TReportRenderer::AddPlainRun(TReportGroup& Group, std::u32string_view Run, const std::u32string& LangTag) {
  // A run is dropped only when both the builder's language and the run's tag are set and differ;
  // untagged runs always print.
  if (!FLang.empty() && !LangTag.empty() && Utf32ToUtf8(LangTag) != FLang) return;
  AddText(Group, ReplaceCharacterReferences(Run));
}

void TReportRenderer::AddText(TReportGroup& Group, std::u32string_view Text) {
  const auto face = FaceOf(FFont);
  // When the current face has every glyph, the text is added in one piece.
  if (std::all_of(Text.begin(), Text.end(), [&](char32_t c) { return HasGlyph(*face, c); })) {
    AddTextNoSubst(Group, Text);
    return;
  }
  const std::string name = FFont.Name;
  std::size_t from = 0;
  try {
    while (from < Text.size()) {
      // Splits into maximal runs that all have or all lack glyphs in the current face; runs that
      // lack them use FAltFontName, whose own glyphs are not checked.
      const bool has = HasGlyph(*face, Text[from]);
      std::size_t to = from + 1;
      while (to < Text.size() && HasGlyph(*face, Text[to]) == has) ++to;
      FFont.Name = has ? name : FAltFontName;
      AddTextNoSubst(Group, Text.substr(from, to - from));
      from = to;
    }
  } catch (...) {
    // The name is restored even on failure, since FFont carries over into later text.
    FFont.Name = name;
    throw;
  }
  FFont.Name = name;
}

void TReportRenderer::Measure(TReportText& Item) const {
  const auto face = FaceOf(Item.FFont);
  const TFontMetrics& m = face->Metrics();
  const int64_t size = Item.FFont.Size;
  // At least 1, so a font reporting no units per em cannot divide by zero.
  const int64_t upm = std::max(1, m.UnitsPerEm);
  const int64_t percent = ModePercent(Item.FMode);
  Item.FDX.clear();
  Item.FDX.reserve(Item.FText.size());
  for (const char32_t c : Item.FText) {
    const int64_t advance = face->Advance(face->GlyphIndex(c));
    // Each advance is glyph advance x size x mode percent / (units per em x 100), plus letter
    // spacing: advance 1000, 2048 units per em, size 800 in normal mode gives 391.
    Item.FDX.push_back(CheckedAdd(DivRound(advance * size * percent, upm * 100), Item.FSpacing));
  }
  int ascent = ToIntChecked(DivRound(m.WinAscent * size, upm));
  int descent = ToIntChecked(DivRound(m.WinDescent * size, upm));
  // Super and sub keep 60 % of the height, with the ascent at 110 % or 40 %. Items are placed with
  // their top at the baseline minus FAscent, so ascent 700 and descent 200 give 770/-230 for
  // super, lifting it, and 280/260 for sub, lowering it.
  if (Item.FMode != rtmNormal) {
    const int total = (ascent + descent) * 60 / 100;
    ascent = ascent * (Item.FMode == rtmSuper ? 110 : 40) / 100;
    descent = total - ascent;
  }
  Item.FAscent = ascent;
  Item.FDescent = descent;
}

void TReportRenderer::Decorate(TReportGroup& Group, const TReportText& Item) {
  if (FDecoration == 0 || Item.FText.empty()) return;
  const auto face = FaceOf(Item.FFont);
  const TFontMetrics& m = face->Metrics();
  const int64_t size = Item.FFont.Size;
  const int64_t upm = std::max(1, m.UnitsPerEm);
  const int baseline = CheckedAdd(Item.FY, Item.FAscent);
  const int width = ToIntChecked(DivRound(m.UnderlineThickness * size, upm));
  const auto rule = [&](int64_t Height) {
    auto line = std::make_unique<TReportLine>();
    line->FX1 = Item.FX;
    line->FX2 = CheckedAdd(Item.FX, Item.TextWidth());
    // Rules sit 120 % of the metric above the baseline: cap height 1434, 2048 units per em and
    // size 800 give 672.
    line->FY1 = line->FY2 = CheckedAdd(baseline, -DivRound(Height * size * 120, upm * 100));
    line->FPen = {.Color = Item.FFont.Color, .Width = width, .Style = psSolid};
    // Kept so NewLine can shift the rule along with its text when aligning.
    FCurrentDecorations.push_back(&Group.Add(std::move(line)));
  };
  if (FDecoration & rtdOverlineUpper) rule(m.CapHeight);
  if (FDecoration & rtdOverlineLower) rule(m.XHeight);
}

void TReportRenderer::AddTextNoSubst(TReportGroup& Group, std::u32string_view Text) {
  std::u32string rest(Text);
  while (!rest.empty()) {
    // Each pass measures the whole remaining text, so FDX covers every character of rest.
    const int startX = FXPos;
    auto item = std::make_unique<TReportText>();
    item->FText = rest;
    item->FFont = FFont;
    item->FSpacing = FSpacing;
    item->FMode = FTextMode;
    Measure(*item);
    item->FX = CheckedAdd(FX, FXPos);
    item->FY = CheckedAdd(static_cast<int64_t>(FY) + FYPos, -static_cast<int64_t>(item->FAscent));
    // The letter spacing after the last character may run past the width.
    const int limit = CheckedAdd(FWidth, FSpacing);
    std::size_t fit = 0;
    while (fit < rest.size()) {
      FXPos = CheckedAdd(FXPos, item->FDX[fit]);
      if (FXPos > limit) break;
      ++fit;
    }
    if (fit == rest.size()) {
      FCurrentLine.push_back(&Group.Add(std::move(item)));
      Decorate(Group, *FCurrentLine.back());
      return;
    }
    // The search starts at the overflowing character and goes back, wrapping to size_t(-1) when no
    // blank is found. With width 1000 and 300 per character, "ab cd" overflows at 'c', finds the
    // blank at 2, keeps "ab" and carries "cd" to the next line.
    std::size_t blank = fit + 1;
    while (blank-- > 0 && rest[blank] != U' ') {
    }
    std::u32string remaining;
    if (blank != static_cast<std::size_t>(-1)) {
      int64_t x = startX;
      for (std::size_t k = 0; k <= blank; ++k) x += item->FDX[k];
      FXPos = ToIntChecked(x);
      remaining = rest.substr(blank + 1);
      item->FText.resize(blank);
      item->FDX.resize(blank);
    } else if (startX > 0) {
      // The word does not fit behind what the line already holds: it starts the next line
      // whole, and is split only when it is wider than a line by itself.
      FXPos = startX;
      NewLine();
      continue;
    } else if (fit >= 2) {
      FXPos = CheckedAdd(FXPos, -static_cast<int64_t>(item->FDX[fit]));
      remaining = rest.substr(fit);
      item->FText.resize(fit);
      item->FDX.resize(fit);
    } else {
      // Not even two characters fit on an empty line: the text sticks out on the right.
      FCurrentLine.push_back(&Group.Add(std::move(item)));
      Decorate(Group, *FCurrentLine.back());
      return;
    }
    // A blank at index 0 leaves an empty item, which is not added.
    if (!item->FText.empty()) {
      FCurrentLine.push_back(&Group.Add(std::move(item)));
      Decorate(Group, *FCurrentLine.back());
    }
    NewLine();
    rest = std::move(remaining);
  }
}

// Where the line's text ends, relative to the origin; trailing blanks do not count.
int TReportRenderer::LineEnd() const {
  // Only the last item's trailing blanks are trimmed; NewLine calls this only when the line is not
  // empty.
  const TReportText& last = *FCurrentLine.back();
  std::size_t length = last.FText.size();
  while (length > 0 && last.FText[length - 1] == U' ') --length;
  int64_t end = static_cast<int64_t>(last.FX) - FX;
  for (std::size_t k = 0; k < length; ++k) end += last.FDX[k];
  return ToIntChecked(end);
}

void TReportRenderer::NewLine() {
  if (!FCurrentLine.empty() && FAlign != raLeft) {
    // With width 10000, spacing 0 and the text ending at 6000, right alignment shifts by 4000 and
    // centring by 2000.
    int shift = CheckedAdd(static_cast<int64_t>(FWidth) + FCurrentLine.back()->FSpacing, -static_cast<int64_t>(LineEnd()));
    if (FAlign == raCenter) shift /= 2;
    for (TReportText* item : FCurrentLine) item->Translate(shift, 0);
    for (TReportLine* line : FCurrentDecorations) line->Translate(shift, 0);
  }
  FCurrentLine.clear();
  FCurrentDecorations.clear();
  FXPos = 0;
  // The line height is added even for an empty line, so a br on an empty line leaves a blank line.
  FYPos = CheckedAdd(FYPos, FLineHeight);
}

void TReportRenderer::AddLine(TReportGroup& Group, int X1, int Y1, int X2, int Y2, uint32_t Color, int Width) {
  auto line = std::make_unique<TReportLine>();
  line->FX1 = X1;
  line->FY1 = Y1;
  line->FX2 = X2;
  line->FY2 = Y2;
  line->FPen = {.Color = Color, .Width = Width, .Style = psSolid};
  // Unlike decorations, this line is not tracked for alignment and its coordinates are used as
  // given.
  Group.Add(std::move(line));
}

}  // namespace kvt
