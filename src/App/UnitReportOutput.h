#pragma once
// Printing a report off the GUI thread: the report is laid out in the paper of the chosen
// printer, filled, finished and printed by a worker, with the pages, copies and collation
// the print dialog answered. The fill runs on the worker too, so it gets everything it
// needs by value (copies of the datasets it reads).
//
//   TPrintChoice choice;
//   if (!Context.Services().ChoosePrint(this, choice)) return;
//   FPrintJob = PrintReportInBackground(this, title, [data](TRawTableReport& Report) { ... }, choice);
//   FPrintJob.OnFailed([this](const QString& Why) { Context.Services().ShowError(this, Why); });

#include <functional>
#include <string>

#include "App/UnitBackgroundWork.h"
#include "App/UnitUIServices.h"
#include "PDF/UnitRawTableReport.h"

namespace kvt {

// Appends pages to a report; runs on a worker thread.
using TReportFill = std::function<void(TRawTableReport& Report)>;

// Makes a report titled Title in the paper of Choice's queue, lets Fill add its pages and
// prints the document on that queue (the default queue when none is named): pages
// FromPage..ToPage, Copies times, collated or not. Failures arrive at the job's OnFailed.
TJob<void> PrintReportInBackground(QObject* Owner, std::string Title, TReportFill Fill, const TPrintChoice& Choice);

}  // namespace kvt
