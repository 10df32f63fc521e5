// kvt-counter-sim's run-time: a money counter's printer output on a simulated
// USB-serial adapter, and its control commands.
#pragma once

#include "CounterReport.h"
#include "support/SimCommon.h"
#include "support/SimControl.h"
#include "support/SimEventLoop.h"
#include "support/SimPort.h"

#include <memory>
#include <optional>
#include <string>

namespace kvt::sim::counter {

// The adapter a counter's printer cable hangs on.
inline constexpr std::string_view kAdapterVendorId = "067B";
inline constexpr std::string_view kAdapterProductId = "2303";
inline constexpr std::string_view kAdapterManufacturer = "Prolific Technology Inc.";
inline constexpr std::string_view kAdapterName = "USB-Serial Controller D (simulated)";

// With --exit-when-done: time for the host to read the last bytes before the adapter goes.
inline constexpr TMillis kExitSettle{1000};

struct TCounterOptions {
  std::string model = "3590";
  std::string report;        // JSON file or inline JSON; printed at start
  bool print = false;        // print the report (or the model's sample) at start
  int repeat = 1;
  int intervalMs = 3000;     // between the end of one print and the next
  bool exitWhenDone = false;
  bool dump = false;         // write the printout to stdout instead of a terminal
  TPrintOptions printOptions;
  TCommonOptions common;
};

// The report named by a control argument or option: a model name (its sample), inline
// JSON or a JSON file.
TCounterReport LoadReport(const std::string& source, TPrintOptions& options);
// Print flags of the control interface: wrong-total, euro, no-serials, split, noise, gap=MS.
void ApplyPrintFlag(const std::string& word, TPrintOptions& options);

class TCounterSimulator {
public:
  TCounterSimulator(TEventLoop& loop, const TCounterOptions& options);
  ~TCounterSimulator();

  void Start();
  std::string Control(const std::string& line);

private:
  void Print(const TCounterReport& report, const TPrintOptions& options);
  void OnIdle();
  void Broadcast(const std::string& text);
  std::string Status();

  TEventLoop& FLoop;
  TCounterOptions FOptions;
  TSimulatedPort FPort;
  std::unique_ptr<TControlServer> FControl;
  std::size_t FPrintBytes = 0;
  bool FPrinting = false;
  std::size_t FSendBytes = 0;  // bytes of `send` commands still going out; told as "sent" once out
  int FPrintsLeft = 0;
  int FPrinted = 0;
  std::optional<TEventLoop::TTimerId> FRepeatTimer;
};

}  // namespace kvt::sim::counter
