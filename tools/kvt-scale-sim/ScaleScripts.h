// JSON inputs of the scale simulator: the stored counts it holds in memory and the live
// scripts it plays after a live-count start.
#pragma once

#include "ScaleRecords.h"
#include "support/SimCommon.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kvt::sim::scale {

// {"counts": [ {date, time, reference, total, bank, currency, blockId,
//               records: [ {type, currency, denomination, count, packageCount, version,
//                           subtotal, value} ] } ]}  (a bare array of counts as well).
// Missing totals and subtotals are computed; "value" sets the 24-bit value field as is.
std::vector<TStoredCount> ParseCounts(const nlohmann::json& json);
TCountRecord ParseCountRecord(const nlohmann::json& json, const std::string& defaultCurrency);

enum TLiveEventKind {
  leDisplay,  // display packet, from the current state unless fields are given
  leLine,     // count line; updates the current count
  leReset,    // the current count was cleared on the scale
  leRefBank,  // reference and bank
  leError,    // error packet; ends the live count
  leTrailer,  // a stray OK trailer between packets
  leRaw,      // bytes as given
};

struct TDisplayOverride {
  std::optional<std::string> count, value, message, total, currency;
  std::optional<std::uint32_t> symbols;
};

struct TLiveEvent {
  TLiveEventKind kind = leDisplay;
  int delayMs = 0;                        // after the previous event
  std::optional<std::uint16_t> header;    // e.g. 0x1101 instead of 0x1001
  TDisplayOverride display;
  TLiveLine line;
  std::optional<std::uint32_t> subtotal;  // line: running total; computed when absent
  std::uint32_t reference = 0;
  std::uint32_t bank = 0;
  std::uint16_t currency = 0;             // refbank: packed currency, 0 for none
  std::uint16_t errorCode = 0;
  TBytes raw;
};
using TLiveScript = std::vector<TLiveEvent>;

// {"events": [ {"delay": ms, "packet": "display"|"line"|"reset"|"refbank"|"error"|"ok"|"raw", ...} ]}
// or a bare array of events.
TLiveScript ParseLiveScript(const nlohmann::json& json);

}  // namespace kvt::sim::scale
