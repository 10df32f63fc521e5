// Fuzz target for the money counters' printouts: whatever bytes a printer port delivers,
// the printer link reads them line by line without failing or reading out of bounds,
// delivers what it read once the report's deadline has passed, and every count it
// delivers is a dataset of lines (denomination, count, value) that can be walked.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"

namespace {

using namespace kvt;

struct TReceiver {
  void Result(const std::string&, const std::string&, int32_t& ID, const IMemDataSet& Lines) {
    if (!Lines || Lines->GetFieldCount() < 3) std::abort();
    for (TMemRecord* line : Lines->All()) Sum += line->GetIntField(0) + line->GetIntField(1) + line->GetIntField(2);
    ID = ++Stored;
  }
  int32_t Stored = 0;
  int64_t Sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  auto now = std::chrono::steady_clock::time_point{};
  TPrinterLinkOptions options;
  options.Ports.root = "/nonexistent-kvt-fuzz";
  options.Ports.declaredDir = "/nonexistent-kvt-fuzz";
  options.Clock = [&now] { return now; };
  TRuzezEzudavaPrinterLink link(std::move(options));
  TReceiver receiver;
  link.SetOnCountResult(TPrintResultEvent(&receiver, &TReceiver::Result));
  link.ProcessCapture(std::string_view(reinterpret_cast<const char*>(Data), Size));
  // Past every report's deadline: what was read is delivered.
  now += TRuzezEzudavaPrinterLink::DeliveryDelay + std::chrono::seconds(1);
  link.Tick();
  if (link.PendingDeliveries() != 0) std::abort();
  return 0;
}
