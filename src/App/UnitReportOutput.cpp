/*
 * Lays out, fills and prints a report on a worker started by RunInBackground. The lambda holds
 * copies of the title, fill, queue name (as a std::string) and choice, so nothing points back to
 * the caller's stack.
 */
#include "App/UnitReportOutput.h"

#include "PDF/Print/UnitCupsQueue.h"
#include "PDF/Print/UnitPDFPrintingQt.h"

namespace kvt {

TJob<void> PrintReportInBackground(QObject* Owner, std::string Title, TReportFill Fill, const TPrintChoice& Choice) {
  return RunInBackground(Owner, [Title = std::move(Title), Fill = std::move(Fill),
                                 Queue = Choice.Queue.toStdString(), Choice](TJobControl& Job) {
    TRawTableReportOptions options;
    options.Report.PageSize = QueuePageSize(Queue);
    TRawTableReport report(std::move(options));
    report.SetTitle(Title);
    Fill(report);
    // Cancellation is checked after the fill and after finishing. A cancelled job skips the steps
    // still ahead and sends nothing to the printer.
    if (Job.Cancelled()) return;
    const TPopplerDocument document(report.Finish());
    if (Job.Cancelled()) return;
    TCupsPrintDevice printer(Queue);
    TPDFPrinting printing(printer);
    printing.SetCollection(&document);
    printing.PrintDocument(Title, Choice.FromPage, Choice.ToPage, Choice.Copies, Choice.Collate);
  });
}

}  // namespace kvt
