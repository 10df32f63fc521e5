/*
 * PlacePage turns printer metrics into a resolution and offset that stretch a crop box over the
 * whole sheet. PrintDocument selects pages and first offers the whole PDF to the device. Otherwise
 * it spells out copies and collation as a page sequence and draws it through RenderPage, tracking
 * the open job in FJobOpen and aborting it on any exception.
 */
#include "PDF/Print/UnitPDFPrinting.h"

#include <algorithm>
#include <vector>

namespace kvt {

TPagePlacement PlacePage(const TCropBox& Crop, const TPrinterMetrics& Printer) {
  if (Printer.ResolutionX < 1 || Printer.ResolutionY < 1) throw EPrintError("The printer reports no resolution.");
  if (Crop.Width <= 0 || Crop.Height <= 0) throw EPrintError("The page has an empty crop box.");
  // Converts device pixels to points: 4960 pixels at 600 dpi gives 595.2 points.
  const double paperWidth = Printer.PhysicalWidth * 72.0 / Printer.ResolutionX;
  const double paperHeight = Printer.PhysicalHeight * 72.0 / Printer.ResolutionY;
  TPagePlacement out;
  // The page is turned when exactly one of page and paper is landscape; a square counts as
  // portrait on both sides.
  out.Rotate = (Crop.Height <= Crop.Width) != (paperHeight <= paperWidth);
  // The negative offset moves the origin from the printable area's corner to the sheet's corner.
  out.X = -Printer.OffsetLeft;
  out.Y = -Printer.OffsetTop;
  // The crop box fills the whole sheet; turned, the page's width runs down the sheet.
  const double across = out.Rotate ? Crop.Height : Crop.Width;
  const double down = out.Rotate ? Crop.Width : Crop.Height;
  // Chosen so that the page's extent fills the sheet: a 4960-pixel sheet and a 595-point page give
  // about 600.2 dpi.
  out.ResolutionX = Printer.PhysicalWidth * 72.0 / across;
  out.ResolutionY = Printer.PhysicalHeight * 72.0 / down;
  return out;
}

bool TPDFPrinting::PrintDocument(const std::string& Title, int FromPage, int ToPage, int Copies, bool Collate) {
  if (!FCollection) throw EPrintError("TPDFPrinting: No PDF document assigned.");
  FDevice.SetJobTitle(Title);
  FDevice.SetPortrait();
  std::vector<int> selected;
  for (int p = 1; p <= FCollection->PageCount(); ++p)
    if ((FromPage == 0 || p >= FromPage) && (ToPage == 0 || p <= ToPage)) selected.push_back(p);
  // Returns before any job is started.
  if (selected.empty() || Copies < 1) return false;
  if (const std::string_view pdf = FCollection->PDF(); !pdf.empty()) {
    const TPrintJob job{Title, selected.front(), selected.back(), Copies, Collate};
    // When the device declines, the code goes on to draw the pages.
    if (FDevice.PrintPDF(pdf, job)) return true;
  }
  std::vector<int> sequence;
  // For pages 2 and 3 with 2 copies, collated gives 2 3 2 3 and uncollated gives 2 2 3 3.
  if (Collate) {
    for (int copy = 0; copy < Copies; ++copy) sequence.insert(sequence.end(), selected.begin(), selected.end());
  } else {
    for (const int p : selected) sequence.insert(sequence.end(), static_cast<std::size_t>(Copies), p);
  }
  bool printed = false;
  try {
    for (const int p : sequence) {
      // The first page opens the job; every later page needs NewPage.
      if (!FJobOpen) {
        FDevice.BeginDocument();
        FJobOpen = true;
      } else {
        FDevice.NewPage();
      }
      FPageNumberToPrint = p;
      RenderPage(p);
      printed = true;
    }
    if (printed && FJobOpen) {
      FDevice.EndDocument();
      FJobOpen = false;
    }
  } catch (...) {
    if (FJobOpen) FDevice.AbortDocument();
    FJobOpen = false;
    throw;
  }
  return printed;
}

void TPDFPrinting::RenderPage(int PageNo) {
  if (!FJobOpen) return;
  if (!FCollection) throw EPrintError("TPDFPrinting: No PDF document assigned.");
  FDevice.DrawPage(*FCollection, PageNo, PlacePage(FCollection->CropBox(PageNo), FDevice.Metrics()));
}

}  // namespace kvt
