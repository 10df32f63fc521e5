#pragma once
// A CUPS print queue that is handed PDF files as they are, the way `lp` prints: the queue's
// own filters select the pages, make the copies, fit the pages to the paper and turn them
// to its orientation. Qt-free; talks to the scheduler CUPS_SERVER (or the client
// configuration) names.
//
//   if (auto queue = TCupsQueue::Find(""); queue && queue->TakesPDF()) queue->Submit(pdf, job);

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "PDF/Print/UnitPDFPrinting.h"
#include "PDF/UnitPDFReport.h"

namespace kvt {

class TCupsQueue {
public:
  // The queue "name" or "name/instance"; an empty name is the default queue. Nothing when
  // the scheduler cannot be reached or does not know the queue.
  static std::optional<TCupsQueue> Find(const std::string& Name);

  const std::string& Name() const { return FName; }
  // True when the queue lists application/pdf among the document formats it accepts.
  bool TakesPDF() const;
  // The length of the queue's default paper in whole millimetres; nothing when it does
  // not say.
  std::optional<int> PaperHeightMm() const;
  // Sends the PDF as one job with the job's title, page range, copies and collation, the
  // pages fitted to the queue's paper. Returns the job's id. EPrintError when the queue
  // refuses the job or the transfer fails; a job already created is then cancelled so that
  // no partial document prints.
  int Submit(std::string_view PDF, const TPrintJob& Job) const;

private:
  TCupsQueue(std::shared_ptr<void> Dest, std::string Name) : FDest(std::move(Dest)), FName(std::move(Name)) {}
  std::shared_ptr<void> FDest;  // the scheduler's cups_dest_t, with the queue's saved options
  std::string FName;
};

// The page size a report for the queue is laid out in (empty name: the default queue):
// its default paper's length picks Letter or Legal, anything else is A4, and so is a queue
// that is not there or a print system that does not answer. Any thread: libcups keeps the
// server it talks to per thread, and this reads the client configuration anew, so pool
// threads follow a change of it.
TPDFPageSize QueuePageSize(const std::string& Queue);

}  // namespace kvt
