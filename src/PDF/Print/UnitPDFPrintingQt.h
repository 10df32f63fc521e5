#pragma once
// The platform side of printing: the default printer through QPrinter (CUPS) and PDF pages
// drawn by poppler's QPainter backend as vectors into the printer (a raster of a page at
// printer resolution would take hundreds of megabytes). Needs a QGuiApplication.
// TCupsPrintDevice, the printer the application and kvt-tool use, hands a CUPS queue the
// PDF file itself when the queue accepts PDF and draws pages only for other printers.

#include <QByteArray>
#include <memory>
#include <string>

#include "PDF/Print/UnitPDFPrinting.h"
#include "PDF/UnitPDFPrinter.h"

class QPainter;
class QPrinter;

namespace Poppler {
class Document;
}

namespace kvt {

class TRawTableReport;

// A PDF document held in memory for printing.
class TPopplerDocument : public IPrintableDocument {
public:
  // EPrintError when the bytes are not a readable PDF document.
  explicit TPopplerDocument(const std::string& PDF);
  ~TPopplerDocument() override;
  int PageCount() const override;
  TCropBox CropBox(int PageNo) const override;
  std::string_view PDF() const override;
  void Draw(QPainter& Painter, int PageNo, const TPagePlacement& Placement) const;

private:
  QByteArray FBytes;  // shared with poppler, which reads the document from them
  std::unique_ptr<Poppler::Document> FDocument;
};

// A printer through QPrinter, one copy per job, the full sheet as the drawing area.
class TQtPrintDevice : public IPrintDevice {
public:
  // The printer of that name; empty: the system's default printer.
  explicit TQtPrintDevice(const std::string& PrinterName = {});
  ~TQtPrintDevice() override;
  void SetJobTitle(const std::string& Title) override;
  void SetPortrait() override;
  void BeginDocument() override;
  void NewPage() override;
  void EndDocument() override;
  void AbortDocument() noexcept override;
  TPrinterMetrics Metrics() const override;
  void DrawPage(const IPrintableDocument& Document, int PageNo, const TPagePlacement& Placement) override;

private:
  void CheckState(const char* Step) const;
  std::unique_ptr<QPrinter> FPrinter;
  std::unique_ptr<QPainter> FPainter;
};

// A CUPS queue that accepts application/pdf is handed the document itself with the page
// range, copies and collation as job options, and fits the pages to its paper
// (print-scaling "fit": our pages are made in the printer's paper size, so this only
// matters for foreign documents). Any other printer of that name gets drawn pages through
// a TQtPrintDevice, made only then (a QPrinter asks the print system for the printer's
// whole description, which the PDF route does not need).
class TCupsPrintDevice : public IPrintDevice {
public:
  // "queue" or "queue/instance"; empty: the default queue.
  explicit TCupsPrintDevice(std::string Queue = {});
  ~TCupsPrintDevice() override;
  bool PrintPDF(std::string_view PDF, const TPrintJob& Job) override;
  void SetJobTitle(const std::string& Title) override;
  void SetPortrait() override;
  void BeginDocument() override;
  void NewPage() override;
  void EndDocument() override;
  void AbortDocument() noexcept override;
  TPrinterMetrics Metrics() const override;
  void DrawPage(const IPrintableDocument& Document, int PageNo, const TPagePlacement& Placement) override;

private:
  TQtPrintDevice& Drawn() const;
  std::string FQueue, FTitle;
  bool FPortrait = false;
  mutable std::unique_ptr<TQtPrintDevice> FDrawn;
};

// The page size of the default printer: its paper height in whole millimetres picks A4,
// Letter or Legal; no printer gives A4.
TPDFPageSize DefaultPrinterPageSize();

// Generates the report, opens it as a document and prints it once on the device with the
// report's title as the job title. The document is released whatever happens; failures
// are raised.
void FinishAndPrint(TRawTableReport& Report, IPrintDevice& Device);

}  // namespace kvt
