#pragma once
// TPDFCanvas: the surface a page is drawn on. Drawing operations are recorded in device
// units (7200 per inch, so device units are hundredths of a point and report coordinates
// pass through unchanged, whatever printer or screen the machine has) and turned into a
// PDF content stream when the page is finished.
//
//   canvas.SetFont({.Name = "Arial", .Size = 1000});
//   canvas.TextOut(7200, 7200, U"Total", advances);   // top-left corner, advance per character
//   canvas.SetPen({.Color = 0x000000, .Width = 50});
//   canvas.MoveTo(7200, 9000);
//   canvas.LineTo(50000, 9000);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "PDF/UnitPDFFont.h"

namespace kvt {

struct TCanvasFont {
  std::string Name = "Arial";
  int Size = 1000;  // em height, hundredths of a point
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  uint32_t Color = 0;  // 0xRRGGBB
  bool operator==(const TCanvasFont&) const = default;
};

enum TPenStyle { psSolid, psClear };

struct TCanvasPen {
  uint32_t Color = 0;
  int Width = 100;  // hundredths of a point
  TPenStyle Style = psSolid;
};

// Where the y of a text output lies: the top of the cell, the baseline or the bottom.
enum TTextAlign { taTop, taBaseline, taBottom };

class TPDFCanvas {
public:
  static constexpr int PixelsPerInch = 7200;

  // Starts recording a page of the given size (hundredths of a point).
  void BeginPage(int Width, int Height);
  int PageWidth() const { return FWidth; }
  int PageHeight() const { return FHeight; }

  void SetLayer(int Layer);
  void SetFont(const TCanvasFont& Font);
  const TCanvasFont& Font() const { return FFont; }
  void SetPen(const TCanvasPen& Pen);
  void SetTextAlign(TTextAlign Align);
  void MoveTo(int X, int Y);
  void LineTo(int X, int Y);
  // Draws text with its cell at (X, Y); Advances holds the distance from each character to
  // the next (device units); empty: the font's own advances.
  void TextOut(int X, int Y, std::u32string_view Text, std::span<const int> Advances = {});
  void TextOut(int X, int Y, std::string_view Utf8, std::span<const int> Advances = {});

  // Ends the recording; no more drawing on this page.
  void Finish();
  // The content stream of the finished page; fonts are registered in Resources.
  std::string Convert(TPDFFontCollection& Fonts, TPDFDictionary& Resources) const;
  void Reset();

private:
  struct TOpLayer { int Layer; };
  struct TOpFont { TCanvasFont Font; };
  struct TOpPen { TCanvasPen Pen; };
  struct TOpAlign { TTextAlign Align; };
  struct TOpMove { int X, Y; };
  struct TOpLine { int X, Y; };
  struct TOpText { int X, Y; std::u32string Text; std::vector<int> Advances; };
  using TOp = std::variant<TOpLayer, TOpFont, TOpPen, TOpAlign, TOpMove, TOpLine, TOpText>;

  void Record(TOp Op);

  std::vector<TOp> FRecording;
  TCanvasFont FFont;
  int FWidth = 0, FHeight = 0;
  bool FFinished = false;

  friend class TPageConverter;
};

// UTF-8 to code points (malformed bytes as the replacement character) and back.
std::u32string Utf8ToUtf32(std::string_view Utf8);
std::string Utf32ToUtf8(std::u32string_view Text);

// Resolution-dependent tolerance of text placement: thousandths of the font size.
constexpr int TextAccuracy = 7200 / TPDFCanvas::PixelsPerInch + 12;

}  // namespace kvt
