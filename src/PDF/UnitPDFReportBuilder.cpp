// TPDFReportBuilder: pages, the page cursor, paragraphs, tables and generation.
#include <algorithm>

#include "DataSet/UnitStreams.h"
#include "PDF/UnitPDFReport.h"

namespace kvt {

namespace {

// Flags of unstated length: entries beyond the list are off.
bool FlagAt(std::span<const bool> Flags, std::size_t Index) { return Index < Flags.size() && Flags[Index]; }

// Adds a solid horizontal line in colour 0 from X1 to X2 at height Y. Y is in the coordinates of
// the group, which is translated onto the page only later.
void AddRule(TReportGroup& Group, int X1, int X2, int Y, int LineWidth) {
  auto line = std::make_unique<TReportLine>();
  line->FX1 = X1;
  line->FX2 = X2;
  line->FY1 = line->FY2 = Y;
  line->FPen = {.Color = 0, .Width = LineWidth, .Style = psSolid};
  Group.Add(std::move(line));
}

}  // namespace

// The report object receives the options' page size and printer, and the renderer receives the
// options' default font. SetDefaultFont is called qualified, so this class's version runs here
// regardless of overrides.
TPDFReportBuilder::TPDFReportBuilder(TReportOptions Options)
    : FOptions(std::move(Options)),
      FRenderer(std::make_unique<TReportRenderer>(FOptions.DefaultFont, FOptions.AltFontName)),
      FReport(std::make_unique<TPDFReport>(FOptions.PageSize, FOptions.Printer)),
      FActiveGroup(std::make_unique<TReportGroup>()) {
  TPDFReportBuilder::SetDefaultFont();
}

TPDFReportBuilder::~TPDFReportBuilder() = default;

// This hook does nothing here. AddPage passes the cursor and the page bottom by reference, so an
// override can narrow the writable area, for example to leave room for a header.
void TPDFReportBuilder::SetupPageArea(int&, int&) {}

// This hook does nothing here. GeneratePDF calls it once per page, with that page active, after
// the whole layout is finished.
void TPDFReportBuilder::DecoratePage(int) {}

// Resets the style flags, spacing and alignment, and sets the line height to 1200. The font's name
// and size are kept. Every percentage-based skip in this builder scales with FLineHeight.
void TPDFReportBuilder::SetDefaultFont() {
  TReportRenderer& r = *FRenderer;
  r.FFont.Bold = r.FFont.Italic = r.FFont.Underline = r.FFont.StrikeOut = false;
  r.FSpacing = 0;
  r.FLineHeight = 1200;
  r.FAlign = raLeft;
}

// This hook does nothing here. FinishActivePage calls it with a fresh renderer and group, and
// whatever it lays out lands on the page being closed.
void TPDFReportBuilder::PageFooter() {}

// Only the report's current size is swapped. Pages already added keep the width and height they
// copied in AddPage.
void TPDFReportBuilder::SetPageOrientation(TPageOrientation Orientation) {
  if (Orientation != PageOrientation()) std::swap(FReport->FPageWidth, FReport->FPageHeight);
}

// The code is also kept in the builder, so Clear can give it to the renderer it recreates.
void TPDFReportBuilder::SetLanguageCode(std::string Code) {
  FLang = std::move(Code);
  FRenderer->FLang = FLang;
}

// Keeps the renderer's column X and width and puts its row Y back to 0, so the next group is
// measured from its own top.
void TPDFReportBuilder::ResetRendererRow() {
  TReportRenderer& r = *FRenderer;
  r.Reset(r.FX, 0, CheckedAdd(r.FX, r.FWidth));
}

// The caller's pending renderer and group are moved aside so the footer cannot mix into them. A
// fresh renderer with the same font and language lays out the footer. The lock keeps ProcessGroup
// from starting another page even if the footer overflows, which would re-enter AddPage and this
// method. restore runs on both the normal and the throwing path.
void TPDFReportBuilder::FinishActivePage() {
  auto savedRenderer = std::move(FRenderer);
  auto savedGroup = std::move(FActiveGroup);
  FRenderer = std::make_unique<TReportRenderer>(savedRenderer->FFont, FOptions.AltFontName);
  FRenderer->FLang = savedRenderer->FLang;
  FRenderer->Reset(savedRenderer->FX, 0, CheckedAdd(savedRenderer->FX, savedRenderer->FWidth));
  FActiveGroup = std::make_unique<TReportGroup>();
  FProcessRecurseLock = true;
  const auto restore = [&] {
    FProcessRecurseLock = false;
    FRenderer = std::move(savedRenderer);
    FActiveGroup = std::move(savedGroup);
  };
  try {
    PageFooter();
    ProcessGroup(0, false);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// With AddNewPage false, only the cursor is reset, to the top of the current page. With AddGroup
// true, the unfinished line is closed first so it is measured. The pending group is then placed
// after the footer and the new page exist.
TReportPage* TPDFReportBuilder::AddPage(bool AddGroup, bool ResetFont, bool AddNewPage) {
  if (AddGroup && !FRenderer->FCurrentLine.empty()) FRenderer->NewLine();
  if (AddNewPage && FActivePage) FinishActivePage();
  if (AddNewPage) {
    auto page = std::make_unique<TReportPage>();
    // Page numbers are 1-based and follow creation order.
    page->FPageNo = PageCount() + 1;
    page->FPageWidth = PageWidth();
    page->FPageHeight = PageHeight();
    FActivePage = page.get();
    // FPages holds non-owning pointers in page order, while FReport->FPages owns the pages. Clear
    // empties both together.
    FPages.push_back(page.get());
    FReport->FPages.push_back(std::move(page));
  }
  if (ResetFont) SetDefaultFont();
  // The cursor starts one line height down. The page bottom starts at the full page height, and
  // the hook may change both.
  FYPos = FRenderer->FLineHeight;
  FYMax = PageHeight();
  SetupPageArea(FYPos, FYMax);
  if (AddGroup) ProcessGroup(0, false);
  return FActivePage;
}

void TPDFReportBuilder::Paragraph(std::string_view Text, int Leftmargin, int Rightmargin, int AddLinePercent,
                                  bool UseDefaultFont) {
  if (UseDefaultFont) SetDefaultFont();
  FRenderer->Reset(Leftmargin, 0, Rightmargin);
  std::string text(Text);
  // The appended break closes the last line, so Height() includes it.
  text += "<br>";
  FRenderer->AddRichText(*FActiveGroup, text);
  // The measured height is carried in the row Y, which ProcessGroup adds to Height() when it
  // measures the group.
  FRenderer->Reset(Leftmargin, FRenderer->Height(), Rightmargin);
  ProcessGroup(AddLinePercent, false);
}

// Places the pending group whole at FYPos and never splits it. If the group does not fit, a new
// page is started first, unless a footer is being laid out. With OverwriteCurrentPage true, the
// cursor returns to the top of the same page instead. An empty group places nothing, but the line
// skip still applies.
void TPDFReportBuilder::ProcessGroup(int AddLinePercent, bool OverwriteCurrentPage) {
  if (!FActiveGroup->FItems.empty()) {
    const int height = CheckedAdd(FRenderer->Height(), FRenderer->FY);
    if (!FActivePage)
      AddPage(false, false, true);
    else if (CheckedAdd(FYPos, height) > FYMax && !FProcessRecurseLock)
      AddPage(false, false, !OverwriteCurrentPage);
    // Shifts the group from its own coordinates to page coordinates.
    FActiveGroup->Translate(0, FYPos);
    FActivePage->FGroup->FItems.push_back(std::move(FActiveGroup));
    FYPos = CheckedAdd(FYPos, height);
  }
  FActiveGroup = std::make_unique<TReportGroup>();
  ResetRendererRow();
  SkipLinePercent(AddLinePercent);
}

void TPDFReportBuilder::SkipLinePercent(int AddLinePercent) {
  // A value of -1 selects FDefaultLinePercent. For example, 50 with line height 1200 moves the
  // cursor 600 down. The product is taken in 64 bits.
  const int64_t percent = AddLinePercent == -1 ? FDefaultLinePercent : AddLinePercent;
  FYPos = CheckedAdd(FYPos, percent * FRenderer->FLineHeight / 100);
  ResetRendererRow();
}

void TPDFReportBuilder::CheckRoomOnPage(int LinePercent) {
  // Starts a page when none exists or when less than LinePercent% of a line remains. For example,
  // 200 needs 2400 of room.
  if (!FActivePage || RoomLeftOnPage() < static_cast<int64_t>(LinePercent) * FRenderer->FLineHeight / 100)
    AddPage(false, false, true);
}

void TPDFReportBuilder::AddYpos(int Shift) { FYPos = CheckedAdd(FYPos, Shift); }

// Drops all pages but keeps the report, options and language. FYPos and FYMax stay 0 until the
// next AddPage.
void TPDFReportBuilder::Clear() {
  FRenderer = std::make_unique<TReportRenderer>(FOptions.DefaultFont, FOptions.AltFontName);
  FRenderer->FLang = FLang;
  SetDefaultFont();
  FActiveGroup = std::make_unique<TReportGroup>();
  FActivePage = nullptr;
  FPages.clear();
  FReport->FPages.clear();
  FYPos = FYMax = 0;
}

void TPDFReportBuilder::AddVerticalRules(std::span<const int> LeftMargins, std::span<const bool> LinesBetweenColumn,
                                         int Top, int Bottom, int Half, int LineWidth) {
  // Each rule spans Top to Bottom, both shifted by Half minus one line height. This is the same
  // offset as the horizontal rules, so the lines meet.
  if (Top >= Bottom || !FActivePage) return;
  const int lineHeight = FRenderer->FLineHeight;
  for (std::size_t k = 0; k < LeftMargins.size(); ++k) {
    if (!FlagAt(LinesBetweenColumn, k)) continue;
    auto line = std::make_unique<TReportLine>();
    line->FX1 = line->FX2 = LeftMargins[k];
    line->FY1 = CheckedAdd(static_cast<int64_t>(Top) + Half, -static_cast<int64_t>(lineHeight));
    line->FY2 = CheckedAdd(static_cast<int64_t>(Bottom) + Half, -static_cast<int64_t>(lineHeight));
    line->FPen = {.Color = 0, .Width = LineWidth, .Style = psSolid};
    FActivePage->FGroup->Add(std::move(line));
  }
}

// Cells fill the table row by row, and there is one column fewer than there are margins. Row flag
// 0 is the top rule, and row flag r is the rule below row r. Column flag k is the left edge of
// column k, and the last flag is the right edge. Each row is its own group, as tall as its tallest
// cell plus AddCellPercent% of a line. A row never splits across pages.
void TPDFReportBuilder::TableBlock(std::span<const int> LeftMargins, std::span<const std::string> RichText,
                                   int AddLinePercent, int AddCellPercent, int MinimalMargin, int LineWidth,
                                   std::span<const bool> LinesBetweenRow, std::span<const bool> LinesBetweenColumn,
                                   const TCellFontEvent& OnCellFont) {
  if (LeftMargins.size() < 2) throw EReportError("A table needs at least two column positions.");
  for (std::size_t k = 1; k < LeftMargins.size(); ++k)
    if (LeftMargins[k] <= LeftMargins[k - 1]) throw EReportError("Table column positions must increase.");
  const std::size_t columns = LeftMargins.size() - 1;
  const int64_t lineHeight = FRenderer->FLineHeight;
  // Half the cell padding. For example, AddCellPercent 50 at 1200 gives 300, and ruleAbove is then
  // 300 - 1200 = -900.
  const int half = CheckedAdd(AddCellPercent * lineHeight / 200, 0);
  const int tableLeft = LeftMargins.front();
  const int tableRight = LeftMargins.back();
  const int ruleAbove = CheckedAdd(half, -lineHeight);
  FRenderer->Reset(tableLeft, 0, tableRight);
  int top = FYPos;
  std::size_t row = 1;
  std::size_t cell = 0;
  while (cell < RichText.size()) {
    auto group = std::make_unique<TReportGroup>();
    int height = 0;
    if (row == 1 && FlagAt(LinesBetweenRow, 0)) AddRule(*group, tableLeft, tableRight, ruleAbove, LineWidth);
    for (std::size_t k = 0; k < columns && cell < RichText.size(); ++k) {
      // Left padding is added only where a column rule is drawn, and right padding always. Margins
      // closer than the padding still give a cell 1 unit wide.
      const int left = CheckedAdd(LeftMargins[k], FlagAt(LinesBetweenColumn, k) ? MinimalMargin : 0);
      int right = CheckedAdd(LeftMargins[k + 1], -static_cast<int64_t>(MinimalMargin));
      if (right < left) right = CheckedAdd(left, 1);
      FRenderer->Reset(left, 0, right);
      // The callback gets the 1-based row and column after the Reset, so the font it sets applies
      // to this cell's text.
      if (OnCellFont) OnCellFont(*this, static_cast<int>(row), static_cast<int>(k + 1));
      FRenderer->AddRichText(*group, RichText[cell] + "<br>");
      ++cell;
      height = std::max(height, FRenderer->Height());
    }
    FRenderer->Reset(tableLeft, 0, tableRight);
    height = CheckedAdd(height, AddCellPercent * lineHeight / 100);
    // The rule below the row sits at height + half - lineHeight in row coordinates, mirroring
    // ruleAbove.
    if (FlagAt(LinesBetweenRow, row))
      AddRule(*group, tableLeft, tableRight, CheckedAdd(static_cast<int64_t>(height) + half, -lineHeight), LineWidth);
    // When the row does not fit, the vertical rules for the part already on the old page are drawn
    // first. The row group is separate from FActiveGroup, so AddPage does not flush it.
    if (!FActivePage || RoomLeftOnPage() < height) {
      AddVerticalRules(LeftMargins, LinesBetweenColumn, top, FYPos, half, LineWidth);
      AddPage(true, false, true);
      // A row continued on a new page gets the separator above it again, as the top rule of that
      // page's part.
      if (row > 1 && FlagAt(LinesBetweenRow, row - 1))
        AddRule(*group, tableLeft, tableRight, ruleAbove, LineWidth);
      top = FYPos;
    }
    group->Translate(0, FYPos);
    FActivePage->FGroup->FItems.push_back(std::move(group));
    FYPos = CheckedAdd(FYPos, height);
    ++row;
  }
  AddVerticalRules(LeftMargins, LinesBetweenColumn, top, FYPos, half, LineWidth);
  // Draws the closing vertical rules and then adds the spacing after the table.
  ProcessGroup(AddLinePercent, false);
}

void TPDFReportBuilder::TableBlock(std::span<const int> LeftMargins, std::span<const std::string> RichText,
                                   int AddLinePercent, int AddCellPercent, bool WithLines) {
  if (LeftMargins.size() < 2) throw EReportError("A table needs at least two column positions.");
  const std::size_t columns = LeftMargins.size() - 1;
  // Rows are rounded up. For example, 7 cells in 3 columns make 3 rows and 4 row flags: the top
  // rule plus one below each row.
  const std::size_t rows = (RichText.size() + columns - 1) / columns;
  // std::vector<bool> has no span view: plain arrays of flags.
  const std::unique_ptr<bool[]> rowLines(new bool[rows + 1]), columnLines(new bool[columns + 1]);
  // Every separator is either on or off. Padding is 300 and line width 50, with no cell font
  // callback.
  std::fill_n(rowLines.get(), rows + 1, WithLines);
  std::fill_n(columnLines.get(), columns + 1, WithLines);
  TableBlock(LeftMargins, RichText, AddLinePercent, AddCellPercent, 300, 50, std::span(rowLines.get(), rows + 1),
             std::span(columnLines.get(), columns + 1));
}

std::optional<std::string> TPDFReportBuilder::GeneratePDF(const TNeedToStop& NeedToStop) {
  // Each page is decorated while it is active, into a fresh group.
  FActiveGroup = std::make_unique<TReportGroup>();
  for (TReportPage* page : FPages) {
    FActivePage = page;
    DecoratePage(page->FPageNo);
  }
  TPDFPrinter& printer = *FReport->FPrinter;
  // A job still running from an earlier call is abandoned before a new one begins.
  if (printer.Printing()) printer.Abort();
  if (FPages.empty()) return std::nullopt;
  const auto stop = [&] { return NeedToStop && NeedToStop(); };
  try {
    for (std::size_t i = 0; i < FPages.size(); ++i) {
      const TReportPage& page = *FPages[i];
      // The size is set before BeginDoc or NewPage, so pages of different sizes each start with
      // their own size.
      printer.FNextPageSize = {page.FPageWidth, page.FPageHeight};
      if (i == 0)
        printer.BeginDoc();
      else
        printer.NewPage();
      // The resolution is read again after each page is started and handed to the report for
      // drawing.
      FReport->FDPI = printer.GetPixelsPerInch();
      page.Draw(*FReport, printer.GetCanvas());
      // Cancelling is checked after each page and once more before EndDoc. It aborts the job and
      // yields no document.
      if (stop()) {
        printer.Abort();
        return std::nullopt;
      }
    }
    if (stop()) {
      printer.Abort();
      return std::nullopt;
    }
    printer.EndDoc();
  } catch (...) {
    // On any exception the job is aborted and the exception is passed on.
    if (printer.Printing()) printer.Abort();
    throw;
  }
  return printer.GetPDFStream();
}

// Appends to Stream rather than replacing it. Returns false when there are no pages or the run was
// cancelled.
bool TPDFReportBuilder::GeneratePDFToStream(std::string& Stream, const TNeedToStop& NeedToStop) {
  const auto pdf = GeneratePDF(NeedToStop);
  if (!pdf) return false;
  Stream += *pdf;
  return true;
}

void TPDFReportBuilder::GeneratePDFToFile(const std::string& FileName, const TNeedToStop& NeedToStop) {
  const auto pdf = GeneratePDF(NeedToStop);
  // No pages or a cancel is an error here, and nothing is written.
  if (!pdf) throw EReportError("No document was generated for \"" + FileName + "\".");
  TAtomicFileStream file(FileName);
  // Commit is reached only after Write reports every byte written.
  if (file.Write(pdf->data(), pdf->size()) != pdf->size())
    throw EReportError("Cannot write \"" + FileName + "\".");
  file.Commit();
}

}  // namespace kvt
