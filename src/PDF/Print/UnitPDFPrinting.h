#pragma once
// TPDFPrinting sends the pages of a PDF document to a printer: page selection, copies and
// collation are done here, page by page, so the printer itself always prints one copy --
// unless the printer takes the PDF itself (see below).
//
//   TCupsPrintDevice printer;                   // the default printer (CUPS)
//   TPopplerDocument document(pdfBytes);
//   TPDFPrinting printing(printer);
//   printing.SetCollection(&document);
//   printing.PrintDocument("Counting result", 0, 0, 1, true);
//
// The printer and the document are interfaces, so the print loop is tested against a
// recording printer; every printer failure is raised to the caller after the open job has
// been aborted.
//
// A printer that can take the PDF file itself (a CUPS queue accepting application/pdf) is
// handed the whole document with the page range, copies and collation as job options; the
// pages are then neither drawn nor repeated here. Drawing a report page by page into a
// print engine turns every glyph into an outline and makes jobs hundreds of times larger.

#include <stdexcept>
#include <string>
#include <string_view>

namespace kvt {

class EPrintError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A page's crop box in PDF points.
struct TCropBox {
  double Width = 0, Height = 0;
};

class IPrintableDocument {
public:
  virtual ~IPrintableDocument() = default;
  virtual int PageCount() const = 0;
  virtual TCropBox CropBox(int PageNo) const = 0;  // PageNo from 1
  // The document's PDF bytes when it has them (empty otherwise), for printers that take
  // the file itself.
  virtual std::string_view PDF() const { return {}; }
};

// A whole-document job: pages FirstPage..LastPage (from 1, never empty), Copies >= 1.
struct TPrintJob {
  std::string Title;
  int FirstPage = 1, LastPage = 1;
  int Copies = 1;
  bool Collate = true;
};

// What the printer reports, device pixels and pixels per inch.
struct TPrinterMetrics {
  int ResolutionX = 0, ResolutionY = 0;
  int OffsetLeft = 0, OffsetTop = 0;
  int PrintableWidth = 0, PrintableHeight = 0;
  int PhysicalWidth = 0, PhysicalHeight = 0;
};

// Where a page lands: the crop box drawn from (X, Y) (the sheet's corner in the printer's
// coordinates, whose origin is the printable area's corner) at the given resolutions,
// turned by 90 degrees when page and paper orientations differ.
struct TPagePlacement {
  int X = 0, Y = 0;
  double ResolutionX = 0, ResolutionY = 0;
  bool Rotate = false;
};
TPagePlacement PlacePage(const TCropBox& Crop, const TPrinterMetrics& Printer);

class IPrintDevice {
public:
  virtual ~IPrintDevice() = default;
  virtual void SetJobTitle(const std::string& Title) = 0;
  virtual void SetPortrait() = 0;
  // Each raises EPrintError when the printer refuses.
  virtual void BeginDocument() = 0;
  virtual void NewPage() = 0;
  virtual void EndDocument() = 0;
  virtual void AbortDocument() noexcept = 0;
  virtual TPrinterMetrics Metrics() const = 0;
  virtual void DrawPage(const IPrintableDocument& Document, int PageNo, const TPagePlacement& Placement) = 0;
  // Hands the PDF itself to the printer as one job. False when this printer cannot take
  // it (before anything was sent): the pages are then drawn one by one. A job that fails
  // once started is withdrawn from the printer and raises EPrintError.
  virtual bool PrintPDF(std::string_view /*PDF*/, const TPrintJob& /*Job*/) { return false; }
};

class TPDFPrinting {
public:
  explicit TPDFPrinting(IPrintDevice& Device) : FDevice(Device) {}

  void SetCollection(const IPrintableDocument* Document) { FCollection = Document; }
  const IPrintableDocument* Collection() const { return FCollection; }

  // Pages FromPage..ToPage (0: no limit), Copies times, collated or each page Copies times
  // in a row. True when at least one page was printed.
  bool PrintDocument(const std::string& Title, int FromPage, int ToPage, int Copies, bool Collate);
  // Draws one page while a job is open.
  void RenderPage(int PageNo);

private:
  IPrintDevice& FDevice;
  const IPrintableDocument* FCollection = nullptr;
  bool FJobOpen = false;
  int FPageNumberToPrint = 0;
};

}  // namespace kvt
