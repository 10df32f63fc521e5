/*
 * Finds a CUPS destination by name, asks the scheduler whether it accepts PDF and what its default
 * paper is, and submits a PDF as one job. Find wraps the cups_dest_t in a shared_ptr whose deleter
 * calls cupsFreeDests, so copies of a TCupsQueue share one destination. TakesPDF and PaperHeightMm
 * each copy the destination's description and free it before returning. Submit opens its own
 * connection, merges the queue's saved options with the job's, creates the job, streams the
 * document in chunks and cancels the job on any failure after it exists. QueuePageSize falls back
 * to A4 whenever the paper length is unknown.
 */
#include "PDF/Print/UnitCupsQueue.h"

#include <cups/cups.h>

#include <algorithm>

namespace kvt {

namespace {

// FDest is only ever made by Find, where it wraps a cups_dest_t, so this cast back is the only way
// the destination is read.
cups_dest_t* DestOf(const std::shared_ptr<void>& Dest) { return static_cast<cups_dest_t*>(Dest.get()); }

// Job options: the queue's saved options (lpoptions), then the caller's choices over them.
class TJobOptions {
public:
  // The saved options go in first, so a later Set of the same name replaces them, because
  // cupsAddOption overwrites an existing option.
  explicit TJobOptions(const cups_dest_t& Dest) {
    for (int i = 0; i < Dest.num_options; ++i) Set(Dest.options[i].name, Dest.options[i].value);
  }
  // Copying is deleted because two objects would free the same option array.
  ~TJobOptions() { cupsFreeOptions(FCount, FOptions); }
  TJobOptions(const TJobOptions&) = delete;
  TJobOptions& operator=(const TJobOptions&) = delete;

  void Set(const char* Name, const std::string& Value) { FCount = cupsAddOption(Name, Value.c_str(), FCount, &FOptions); }
  int Count() const { return FCount; }
  cups_option_t* Options() const { return FOptions; }

private:
  int FCount = 0;
  cups_option_t* FOptions = nullptr;
};

std::string LastCupsError() {
  const char* text = cupsLastErrorString();
  // Used when libcups has no error text at all, or only an empty one.
  return text && *text ? text : "no answer from the print server";
}

// A connection of the job's own, so that withdrawing a job after a failed transfer does
// not depend on the state of the connection that failed.
struct THttpClose {
  void operator()(http_t* Http) const noexcept { httpClose(Http); }
};
using THttp = std::unique_ptr<http_t, THttpClose>;

}  // namespace

// For "office/duplex" the queue is "office" and the instance "duplex". For "office", find gives
// npos, substr takes the whole name and the instance stays empty. An empty part is passed as null,
// so "" asks for the default destination.
std::optional<TCupsQueue> TCupsQueue::Find(const std::string& Name) {
  const std::size_t slash = Name.find('/');
  const std::string queue = Name.substr(0, slash);
  const std::string instance = slash == std::string::npos ? std::string() : Name.substr(slash + 1);
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.empty() ? nullptr : queue.c_str(),
                                       instance.empty() ? nullptr : instance.c_str());
  if (!dest) return std::nullopt;
  std::string name = dest->name;
  // cupsGetNamedDest returns a single destination, so the deleter frees a count of 1.
  return TCupsQueue(std::shared_ptr<void>(dest, [](void* d) { cupsFreeDests(1, static_cast<cups_dest_t*>(d)); }),
                    std::move(name));
}

bool TCupsQueue::TakesPDF() const {
  cups_dest_t* dest = DestOf(FDest);
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  // A scheduler that cannot describe the queue counts as not taking PDF, so the caller falls back
  // to drawn pages.
  if (!info) return false;
  const bool takes = cupsCheckDestSupported(CUPS_HTTP_DEFAULT, dest, info, "document-format", CUPS_FORMAT_PDF) != 0;
  cupsFreeDestInfo(info);
  return takes;
}

std::optional<int> TCupsQueue::PaperHeightMm() const {
  cups_dest_t* dest = DestOf(FDest);
  cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  if (!info) return std::nullopt;
  cups_size_t size{};
  const bool known = cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, 0, &size) != 0;
  cupsFreeDestInfo(info);
  if (!known || size.length <= 0) return std::nullopt;
  // For a length of 27940 this gives (27940 + 50) / 100 = 279; adding 50 rounds to the nearest
  // millimetre.
  return (size.length + 50) / 100;  // hundredths of a millimetre
}

TPDFPageSize QueuePageSize(const std::string& Queue) {
  // Clears this thread's server choice, so the next call looks up the server from the
  // configuration again.
  cupsSetServer(nullptr);
  const std::optional<TCupsQueue> queue = TCupsQueue::Find(Queue);
  const std::optional<int> height = queue ? queue->PaperHeightMm() : std::nullopt;
  return height ? PageSizeForHeightMm(*height) : PageA4;
}

int TCupsQueue::Submit(std::string_view PDF, const TPrintJob& Job) const {
  const cups_dest_t& dest = *DestOf(FDest);
  const auto refused = [&](const std::string& What) {
    return EPrintError("The printer \"" + FName + "\" " + What + ": " + LastCupsError() + ".");
  };
  // A blocking connection with a 30-second timeout; null means the scheduler did not answer,
  // before any job exists.
  THttp http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) throw refused("cannot be reached");

  TJobOptions options(dest);
  // For FirstPage 3 and LastPage 5 this sends "3-5".
  options.Set("page-ranges", std::to_string(Job.FirstPage) + "-" + std::to_string(Job.LastPage));
  options.Set("copies", std::to_string(Job.Copies));
  options.Set("multiple-document-handling",
              Job.Collate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
  options.Set("print-scaling", "fit");

  const int id = cupsCreateJob(http.get(), FName.c_str(), Job.Title.c_str(), options.Count(), options.Options());
  // cupsCreateJob returns 0 when no job was created, so there is nothing to cancel yet.
  if (id == 0) throw refused("refused the job");
  const auto withdraw = [&](const std::string& What) {
    // The error is built before the cancel, because cupsCancelJob2 replaces the last error text
    // that refused reads.
    const EPrintError error = refused(What);
    // The cancel goes over the default connection, not over http, whose request may have been left
    // half sent.
    cupsCancelJob2(CUPS_HTTP_DEFAULT, FName.c_str(), id, 0);
    return error;
  };
  // The final 1 marks this as the job's last and only document.
  if (cupsStartDocument(http.get(), FName.c_str(), id, Job.Title.c_str(), CUPS_FORMAT_PDF, 1) !=
      HTTP_STATUS_CONTINUE)
    throw withdraw("did not take the document");
  // A 150 KiB document goes out as writes of 64, 64 and 22 KiB.
  constexpr std::size_t Chunk = 64 * 1024;
  for (std::size_t at = 0; at < PDF.size(); at += Chunk) {
    const std::size_t size = std::min(Chunk, PDF.size() - at);
    if (cupsWriteRequestData(http.get(), PDF.data() + at, size) != HTTP_STATUS_CONTINUE) {
      // Ends the started request on this connection before the job is withdrawn.
      cupsFinishDocument(http.get(), FName.c_str());
      throw withdraw("stopped taking the document");
    }
  }
  // Any status other than IPP_STATUS_OK withdraws the job.
  if (cupsFinishDocument(http.get(), FName.c_str()) != IPP_STATUS_OK) throw withdraw("did not accept the document");
  return id;
}

}  // namespace kvt
