/*
 * The Qt and poppler side of printing. TPopplerDocument keeps the PDF bytes and a poppler document
 * read from them, and draws pages as vectors into a QPainter. TQtPrintDevice drives a QPrinter
 * through its own QPainter and turns a QPrinter error state into EPrintError. TCupsPrintDevice
 * first tries to hand the PDF to a CUPS queue. Only when pages must be drawn does it create a
 * TQtPrintDevice, replaying the title and orientation it stored. FinishAndPrint connects a
 * finished report to this printing path.
 */
#include "PDF/Print/UnitPDFPrintingQt.h"

#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <cmath>
#include <utility>
#include <poppler-qt6.h>

#include "PDF/Print/UnitCupsQueue.h"
#include "PDF/UnitRawTableReport.h"

namespace kvt {

TPopplerDocument::TPopplerDocument(const std::string& PDF)
    : FBytes(PDF.data(), static_cast<qsizetype>(PDF.size())), FDocument(Poppler::Document::loadFromData(FBytes)) {
  // A locked, password-protected document is refused as well as an unreadable one.
  if (!FDocument || FDocument->isLocked()) throw EPrintError("The document to print cannot be read.");
  FDocument->setRenderBackend(Poppler::Document::QPainterBackend);
  FDocument->setRenderHint(Poppler::Document::Antialiasing, true);
  FDocument->setRenderHint(Poppler::Document::TextAntialiasing, true);
}

TPopplerDocument::~TPopplerDocument() = default;

int TPopplerDocument::PageCount() const { return FDocument->numPages(); }

TCropBox TPopplerDocument::CropBox(int PageNo) const {
  // Poppler counts pages from 0 and PageNo from 1; an out-of-range number gives null.
  const auto page = FDocument->page(PageNo - 1);
  if (!page) throw EPrintError("The document has no page " + std::to_string(PageNo) + ".");
  // Poppler reports the size in points, the unit PlacePage expects.
  const QSizeF size = page->pageSizeF();
  return {size.width(), size.height()};
}

std::string_view TPopplerDocument::PDF() const {
  return {FBytes.constData(), static_cast<std::size_t>(FBytes.size())};
}

void TPopplerDocument::Draw(QPainter& Painter, int PageNo, const TPagePlacement& Placement) const {
  const auto page = FDocument->page(PageNo - 1);
  if (!page) throw EPrintError("The document has no page " + std::to_string(PageNo) + ".");
  // save and restore keep the translation from carrying over to the next page, even when drawing
  // fails.
  Painter.save();
  Painter.translate(Placement.X, Placement.Y);
  // The -1 arguments render the whole page.
  const bool drawn = page->renderToPainter(&Painter, Placement.ResolutionX, Placement.ResolutionY, -1, -1, -1, -1,
                                           Placement.Rotate ? Poppler::Page::Rotate90 : Poppler::Page::Rotate0);
  Painter.restore();
  if (!drawn) throw EPrintError("Page " + std::to_string(PageNo) + " could not be drawn.");
}

TQtPrintDevice::TQtPrintDevice(const std::string& PrinterName)
    : FPrinter(std::make_unique<QPrinter>(QPrinter::HighResolution)), FPainter(std::make_unique<QPainter>()) {
  if (!PrinterName.empty()) FPrinter->setPrinterName(QString::fromStdString(PrinterName));
  FPrinter->setFullPage(true);
  // One copy, uncollated, because TPDFPrinting repeats the pages itself.
  FPrinter->setCopyCount(1);
  FPrinter->setCollateCopies(false);
}

// Cancels a job still open when the device is destroyed.
TQtPrintDevice::~TQtPrintDevice() { AbortDocument(); }

void TQtPrintDevice::SetJobTitle(const std::string& Title) { FPrinter->setDocName(QString::fromStdString(Title)); }

void TQtPrintDevice::SetPortrait() { FPrinter->setPageOrientation(QPageLayout::Portrait); }

void TQtPrintDevice::CheckState(const char* Step) const {
  if (FPrinter->printerState() == QPrinter::Error)
    throw EPrintError(std::string("The printer \"") + FPrinter->printerName().toStdString() + "\" failed to " + Step +
                      ".");
}

void TQtPrintDevice::BeginDocument() {
  if (!FPrinter->isValid()) throw EPrintError("There is no printer to print on.");
  if (!FPainter->begin(FPrinter.get()))
    throw EPrintError("Cannot start printing on \"" + FPrinter->printerName().toStdString() + "\".");
  CheckState("start the job");
}

void TQtPrintDevice::NewPage() {
  if (!FPrinter->newPage()) throw EPrintError("The printer refused a new page.");
  CheckState("start a page");
}

void TQtPrintDevice::EndDocument() {
  if (!FPainter->end()) throw EPrintError("The print job could not be finished.");
  CheckState("finish the job");
}

void TQtPrintDevice::AbortDocument() noexcept {
  // Does nothing unless a job is painting, so repeated calls are harmless. abort comes before end,
  // so the run is cancelled rather than finished.
  if (FPainter->isActive()) {
    FPrinter->abort();
    FPainter->end();
  }
}

TPrinterMetrics TQtPrintDevice::Metrics() const {
  const QRect paper = FPrinter->paperRect(QPrinter::DevicePixel).toRect();
  const QRect printable = FPrinter->pageRect(QPrinter::DevicePixel).toRect();
  TPrinterMetrics m;
  m.ResolutionX = m.ResolutionY = FPrinter->resolution();
  // The offsets are the printable corner minus the paper corner, in device pixels.
  m.OffsetLeft = printable.left() - paper.left();
  m.OffsetTop = printable.top() - paper.top();
  m.PrintableWidth = printable.width();
  m.PrintableHeight = printable.height();
  m.PhysicalWidth = paper.width();
  m.PhysicalHeight = paper.height();
  return m;
}

void TQtPrintDevice::DrawPage(const IPrintableDocument& Document, int PageNo, const TPagePlacement& Placement) {
  // Only a TPopplerDocument can be drawn, because drawing needs its poppler page.
  const auto* pdf = dynamic_cast<const TPopplerDocument*>(&Document);
  if (!pdf) throw EPrintError("Only PDF documents can be printed.");
  pdf->Draw(*FPainter, PageNo, Placement);
  CheckState("draw a page");
}

TCupsPrintDevice::TCupsPrintDevice(std::string Queue) : FQueue(std::move(Queue)) {}

TCupsPrintDevice::~TCupsPrintDevice() = default;

bool TCupsPrintDevice::PrintPDF(std::string_view PDF, const TPrintJob& Job) {
  const std::optional<TCupsQueue> queue = TCupsQueue::Find(FQueue);
  // Returns false before anything is sent. Errors from Submit are raised to the caller.
  if (!queue || !queue->TakesPDF()) return false;
  queue->Submit(PDF, Job);
  return true;
}

// const so that Metrics can use it; FDrawn is mutable so it can be created here.
TQtPrintDevice& TCupsPrintDevice::Drawn() const {
  if (!FDrawn) {
    FDrawn = std::make_unique<TQtPrintDevice>(FQueue);
    // Replays the title and orientation set before the device existed.
    FDrawn->SetJobTitle(FTitle);
    if (FPortrait) FDrawn->SetPortrait();
  }
  return *FDrawn;
}

void TCupsPrintDevice::SetJobTitle(const std::string& Title) {
  FTitle = Title;
  if (FDrawn) FDrawn->SetJobTitle(Title);
}

void TCupsPrintDevice::SetPortrait() {
  FPortrait = true;
  if (FDrawn) FDrawn->SetPortrait();
}

void TCupsPrintDevice::BeginDocument() { Drawn().BeginDocument(); }
void TCupsPrintDevice::NewPage() { Drawn().NewPage(); }
void TCupsPrintDevice::EndDocument() { Drawn().EndDocument(); }

void TCupsPrintDevice::AbortDocument() noexcept {
  // Without a drawn device no job was opened, so there is nothing to abort.
  if (FDrawn) FDrawn->AbortDocument();
}

TPrinterMetrics TCupsPrintDevice::Metrics() const { return Drawn().Metrics(); }

void TCupsPrintDevice::DrawPage(const IPrintableDocument& Document, int PageNo, const TPagePlacement& Placement) {
  Drawn().DrawPage(Document, PageNo, Placement);
}

TPDFPageSize DefaultPrinterPageSize() {
  const QPrinterInfo info = QPrinterInfo::defaultPrinter();
  if (info.isNull()) return PageA4;
  const QPageSize size = info.defaultPageSize();
  if (!size.isValid()) return PageA4;
  // The height is rounded to whole millimetres, for example 297.0 to 297, before it picks the
  // size.
  return PageSizeForHeightMm(static_cast<int>(std::lround(size.size(QPageSize::Millimeter).height())));
}

void FinishAndPrint(TRawTableReport& Report, IPrintDevice& Device) {
  const TPopplerDocument document(Report.Finish());
  TPDFPrinting printing(Device);
  printing.SetCollection(&document);
  try {
    // 0 and 0 print every page, as one collated copy.
    printing.PrintDocument(Report.Title(), 0, 0, 1, true);
  } catch (...) {
    // The collection is cleared on both the normal and the exception path.
    printing.SetCollection(nullptr);
    throw;
  }
  printing.SetCollection(nullptr);
}

}  // namespace kvt
