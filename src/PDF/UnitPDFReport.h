#pragma once
// The report engine: a builder places paragraphs of lightly marked-up text and ruled tables
// on pages, breaking lines and pages by itself, and draws every page onto the PDF printer's
// canvas when the document is generated.
//
//   TPDFReportBuilder report;
//   report.AddPage(true, true, true);
//   report.Paragraph("<b>Count 17</b> of <i>today</i>", 3000, report.PageWidth() - 3000, -1, true);
//   report.TableBlock({3000, 9000, 20000}, {"Total", "1,250.00"}, -1, 15, false);
//   report.GeneratePDFToFile("count.pdf");
//
// Coordinates and lengths are integers in hundredths of a point (7200 per inch), Y grows
// downwards from the top-left corner of the page. Rich text knows the tags b, i, u, s
// (styles), o and O (overlines), br/BR (line end), super and sub, langXX (language filter)
// and colorRRGGBB, and the character references &#N; and &#xH;. Text that must print as
// written (data from a dataset) goes through EscapeReportText first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PDF/UnitPDFCanvas.h"
#include "PDF/UnitPDFObjects.h"
#include "PDF/UnitPDFPrinter.h"

namespace kvt {

// Layout faults: positions that do not increase, an empty table, coordinates beyond the
// integer range, a report without pages where a document is required, a file not written.
class EReportError : public EPDFError {
public:
  using EPDFError::EPDFError;
};

enum TTextMode { rtmNormal, rtmSuper, rtmSub };
enum TTextDecorationFlag : unsigned { rtdOverlineLower = 1, rtdOverlineUpper = 2 };
using TTextDecoration = unsigned;
enum TPageOrientation { poPortrait, poLandscape };
enum TReportAlign { raLeft = 0, raRight = 1, raCenter = 2 };

// Page sizes, hundredths of a point.
inline constexpr TPDFPageSize PageA4{59527, 84189};
inline constexpr TPDFPageSize PageLetter{61200, 79200};
inline constexpr TPDFPageSize PageLegal{61200, 100800};
// The page size for a printer's physical page height in millimetres (rounded to whole
// millimetres by the caller): Letter for 216 or 279, Legal for 356, A4 for anything else.
TPDFPageSize PageSizeForHeightMm(int HeightMm);

// Report value to device units: Value x DPI / 7200 to the nearest integer; EReportError
// when the result leaves the int range.
int ReportToDevice(int64_t Value, int DPI);
// Sum with overflow check (EReportError).
int CheckedAdd(int64_t A, int64_t B);

// Makes text print exactly as written when it goes through the rich-text reader: "<" and
// "&" become character references.
std::string EscapeReportText(std::string_view Utf8);
// Replaces the character references of a plain run, left to right; the first "&#" that
// does not form a valid reference (1..U+10FFFF, no surrogate, at most 7 digits) stops the
// replacing and the rest stays as written.
std::u32string ReplaceCharacterReferences(std::u32string_view Run);

struct TReportRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

class TPDFReport;

class TReportItem {
public:
  virtual ~TReportItem() = default;
  virtual void Draw(TPDFReport& Report, TPDFCanvas& Canvas) const = 0;
  virtual void Translate(int DX, int DY) = 0;
  // False when the item has no extent.
  virtual bool BoundingBox(TReportRect& Rect) const = 0;
  int FLayer = 0;
};

class TReportLine : public TReportItem {
public:
  void Draw(TPDFReport& Report, TPDFCanvas& Canvas) const override;
  void Translate(int DX, int DY) override;
  bool BoundingBox(TReportRect& Rect) const override;
  int FX2 = 0, FY2 = 0, FX1 = 0, FY1 = 0;
  TCanvasPen FPen;
};

class TReportText : public TReportItem {
public:
  void Draw(TPDFReport& Report, TPDFCanvas& Canvas) const override;
  void Translate(int DX, int DY) override;
  bool BoundingBox(TReportRect& Rect) const override;
  // Advance of the whole text, report units.
  int TextWidth() const;
  int FX = 0, FY = 0;  // top-left corner
  TCanvasFont FFont;   // Size in hundredths of a point
  int FAscent = 0, FDescent = 0;
  std::u32string FText;
  int FSpacing = 0;
  std::vector<int> FDX;
  TTextMode FMode = rtmNormal;
};

// An uncompressed bitmap stretched into a rectangle. The PDF canvas draws no images, so the
// reports of this system use none; drawing one is refused.
class TReportBitmap : public TReportItem {
public:
  void Draw(TPDFReport& Report, TPDFCanvas& Canvas) const override;
  void Translate(int DX, int DY) override;
  bool BoundingBox(TReportRect& Rect) const override;
  int FX = 0, FY = 0, FWidth = 0;
  std::vector<uint8_t> FBitmap;
  int FHeight = 0;
};

class TReportGroup : public TReportItem {
public:
  void Draw(TPDFReport& Report, TPDFCanvas& Canvas) const override;
  void Translate(int DX, int DY) override;
  bool BoundingBox(TReportRect& Rect) const override;
  template <typename T>
  T& Add(std::unique_ptr<T> Item) {
    T& ref = *Item;
    FItems.push_back(std::move(Item));
    return ref;
  }
  std::vector<std::unique_ptr<TReportItem>> FItems;
  std::optional<TReportRect> FExtraBounds;
};

struct TReportPage {
  int FPageNo = 0;
  int FPageWidth = 0, FPageHeight = 0;
  std::unique_ptr<TReportGroup> FGroup = std::make_unique<TReportGroup>();
  int FTag = 0;
  void Draw(TPDFReport& Report, TPDFCanvas& Canvas) const { FGroup->Draw(Report, Canvas); }
};

class TPDFReport {
public:
  TPDFReport(TPDFPageSize PageSize, TPDFPrinterOptions PrinterOptions);
  std::vector<std::unique_ptr<TReportPage>> FPages;
  std::unique_ptr<TPDFPrinter> FPrinter;
  int FPageWidth = 0, FPageHeight = 0;
  int FDPI = TPDFCanvas::PixelsPerInch;
  int ToDevice(int64_t Value) const { return ReportToDevice(Value, FDPI); }
};

// The text layout state: the line being filled, the pen and the current font.
class TReportRenderer {
public:
  TReportRenderer(TCanvasFont DefaultFont, std::string AltFontName);

  // Ends a pending line, then sets the origin to (X, Y), the width to XMax - X and the pen
  // to (0, 0).
  void Reset(int X, int Y, int XMax);
  void AddRichText(TReportGroup& Group, std::string_view Utf8);
  // Plain text with glyph fallback: characters the current font lacks use FAltFontName.
  void AddText(TReportGroup& Group, std::u32string_view Text);
  void AddTextNoSubst(TReportGroup& Group, std::u32string_view Text);
  void NewLine();
  int Height() const { return FYPos; }
  void AddLine(TReportGroup& Group, int X1, int Y1, int X2, int Y2, uint32_t Color, int Width);

  std::vector<TReportText*> FCurrentLine;
  std::vector<TReportLine*> FCurrentDecorations;
  int FXPos = 0, FYPos = 0;
  int FWidth = 0;
  TCanvasFont FFont;
  int FLineHeight = 1200;
  TReportAlign FAlign = raLeft;
  int FSpacing = 0;
  int FX = 0, FY = 0;
  TTextMode FTextMode = rtmNormal;
  TTextDecoration FDecoration = 0;
  std::string FAltFontName;
  std::string FLang;

private:
  void AddPlainRun(TReportGroup& Group, std::u32string_view Run, const std::u32string& LangTag);
  // Measures the item: advances, ascent and descent (with the text mode applied).
  void Measure(TReportText& Item) const;
  // Overlines of a placed item; they move with the line when it is aligned.
  void Decorate(TReportGroup& Group, const TReportText& Item);
  int LineEnd() const;
};

// Pages, line height and the cursor; hooks for the header, footer and page area of
// derived reports.
struct TReportOptions {
  // The page size of the default printer; injected so that documents never depend on the
  // machine.
  TPDFPageSize PageSize = PageA4;
  TPDFPrinterOptions Printer;
  TCanvasFont DefaultFont{.Name = "Arial", .Size = 800};
  std::string AltFontName = "DejaVu Sans";
};

using TNeedToStop = std::function<bool()>;
using TCellFontEvent = std::function<void(class TPDFReportBuilder& Sender, int Row, int Column)>;

class TPDFReportBuilder {
public:
  explicit TPDFReportBuilder(TReportOptions Options = {});
  virtual ~TPDFReportBuilder();
  TPDFReportBuilder(const TPDFReportBuilder&) = delete;
  TPDFReportBuilder& operator=(const TPDFReportBuilder&) = delete;

  // Called for every new page; may move the first baseline and the bottom limit.
  virtual void SetupPageArea(int& YPos, int& YMax);
  // Called for every page at generation time, with ActivePage set to it.
  virtual void DecoratePage(int PageNumber);
  // Style none, letter spacing 0, line height 12 pt, left aligned; name and size stay.
  virtual void SetDefaultFont();
  // Called when a page is finished, with a fresh renderer and group below its content.
  virtual void PageFooter();
  virtual TReportPage* AddPage(bool AddGroup, bool ResetFont, bool AddNewPage);

  void Paragraph(std::string_view Text, int Leftmargin, int Rightmargin, int AddLinePercent, bool UseDefaultFont);
  // Column k spans LeftMargins[k]..LeftMargins[k+1]; RichText holds the cells row after row.
  // LinesBetweenRow[r] is the rule above row r+1, LinesBetweenColumn[k] the rule at
  // LeftMargins[k]; entries beyond the lists are off.
  void TableBlock(std::span<const int> LeftMargins, std::span<const std::string> RichText, int AddLinePercent,
                  int AddCellPercent, int MinimalMargin, int LineWidth, std::span<const bool> LinesBetweenRow,
                  std::span<const bool> LinesBetweenColumn, const TCellFontEvent& OnCellFont = {});
  void TableBlock(std::span<const int> LeftMargins, std::span<const std::string> RichText, int AddLinePercent,
                  int AddCellPercent, bool WithLines);
  void TableBlock(std::initializer_list<int> LeftMargins, std::initializer_list<std::string> RichText,
                  int AddLinePercent, int AddCellPercent, bool WithLines) {
    TableBlock(std::span(LeftMargins.begin(), LeftMargins.size()), std::span(RichText.begin(), RichText.size()),
               AddLinePercent, AddCellPercent, WithLines);
  }
  void ProcessGroup(int AddLinePercent, bool OverwriteCurrentPage);
  void SkipLinePercent(int AddLinePercent);
  void CheckRoomOnPage(int LinePercent);
  void AddYpos(int Shift);
  void Clear();

  // The PDF document of all pages; none when there is no page or NeedToStop said stop.
  std::optional<std::string> GeneratePDF(const TNeedToStop& NeedToStop = {});
  // Appends the document to Stream; false (nothing written) when there is none.
  bool GeneratePDFToStream(std::string& Stream, const TNeedToStop& NeedToStop = {});
  // Writes the document to a temporary file beside the target and renames it over the
  // target; raises EReportError (no document) or the file error, the old file untouched.
  void GeneratePDFToFile(const std::string& FileName, const TNeedToStop& NeedToStop = {});

  int PageWidth() const { return FReport->FPageWidth; }
  int PageHeight() const { return FReport->FPageHeight; }
  TPageOrientation PageOrientation() const { return PageWidth() > PageHeight() ? poLandscape : poPortrait; }
  void SetPageOrientation(TPageOrientation Orientation);
  TPDFReport& Report() { return *FReport; }
  TReportRenderer& Renderer() { return *FRenderer; }
  TReportPage* ActivePage() const { return FActivePage; }
  TReportGroup& ActiveGroup() { return *FActiveGroup; }
  int DefaultLinePercent() const { return FDefaultLinePercent; }
  void SetDefaultLinePercent(int Percent) { FDefaultLinePercent = Percent; }
  const std::string& LanguageCode() const { return FLang; }
  void SetLanguageCode(std::string Code);
  int PageCount() const { return static_cast<int>(FPages.size()); }
  int RoomLeftOnPage() const { return FYMax - FYPos; }
  int YPos() const { return FYPos; }
  int YMax() const { return FYMax; }

protected:
  const TReportOptions& Options() const { return FOptions; }

private:
  void ResetRendererRow();
  void AddVerticalRules(std::span<const int> LeftMargins, std::span<const bool> LinesBetweenColumn, int Top,
                        int Bottom, int Half, int LineWidth);
  void FinishActivePage();

  TReportOptions FOptions;
  std::unique_ptr<TReportRenderer> FRenderer;
  std::unique_ptr<TPDFReport> FReport;
  TReportPage* FActivePage = nullptr;
  std::vector<TReportPage*> FPages;
  std::unique_ptr<TReportGroup> FActiveGroup;
  int FYPos = 0;
  int FYMax = 0;
  int FDefaultLinePercent = 100;
  bool FProcessRecurseLock = false;
  std::string FLang;
};

}  // namespace kvt
