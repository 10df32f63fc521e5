// Money-counter printouts as pure functions: a report description (from JSON or a
// built-in sample) rendered into the lines a counter of each model prints.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::sim::counter {

// The counter models whose printouts KVT recognises. cm3590 is the plain form that any
// other banknote counter prints.
enum TCounterModel { cm736R, cm3680, cm3390, cm3170, cm3590 };

std::string_view ModelName(TCounterModel model);
std::optional<TCounterModel> ModelByName(std::string_view name);

struct TCounterLine {
  std::int64_t denomination = 0;      // hundredths
  std::int64_t count = 0;
  std::optional<std::int64_t> value;  // hundredths; default denomination × count
  std::int64_t Value() const { return value.value_or(denomination * count); }
};

struct TSerialNumber {
  std::string currency;               // empty: the report's currency
  std::int64_t denomination = 0;      // hundredths
  std::string serial;
};

struct TCounterReport {
  TCounterModel model = cm3590;
  std::string currency = "EUR";
  int year = 2024, month = 5, day = 21, hour = 10, minute = 30;
  std::string machine = "0012";
  std::vector<TCounterLine> lines;
  std::optional<std::int64_t> totalCount;  // default: the sum of the lines
  std::optional<std::int64_t> totalValue;  // hundredths; default: the sum of the lines
  std::vector<TSerialNumber> serials;

  std::int64_t TotalCount() const;
  std::int64_t TotalValue() const;
};

// Variations of one print, from the command line, the control interface or the JSON.
struct TPrintOptions {
  bool wrongTotal = false;  // the printed total value is one unit off
  bool euro = false;        // the currency printed as "EURO"
  bool noSerials = false;
  bool split = false;       // every line reaches the port in two writes
  bool noise = false;       // printer noise ending in CR (no LF) before the report and its key line
  int lineGapMs = 0;        // pause after every line
};

// A built-in report of the model: a few denominations, serial numbers where the model
// prints them.
TCounterReport SampleReport(TCounterModel model);

// {"model", "currency", "date": "2024-05-21", "time": "10:30", "machine",
//  "lines": [{"denomination", "count", "value"}], "total": {"count", "value"},
//  "serials": [{"currency", "denomination", "serial"}],
//  "wrongTotal", "euro", "noSerials", "split", "noise", "lineGap"}
// Amounts are in currency units (e.g. 0.50). Options found in the JSON are merged into
// `options`.
TCounterReport ParseReport(const nlohmann::json& json, TPrintOptions& options);

// Applies the content options (wrong total, EURO, no serials).
TCounterReport WithOptions(TCounterReport report, const TPrintOptions& options);

struct TPrintout {
  std::vector<std::string> lines;  // each ends with CR LF
  std::size_t keyLine = 0;         // the line that identifies the model (noise goes before it)
};
TPrintout RenderReport(const TCounterReport& report);

// Pieces as they go to the port, with the pause before each.
struct TPrintPiece {
  std::string bytes;
  int gapBeforeMs = 0;
};
inline constexpr std::string_view kPrinterNoise = "\x11\x1b@  ** PAPER OK **\r";
inline constexpr int kSplitGapMs = 30;
std::vector<TPrintPiece> PrintPieces(const TPrintout& printout, const TPrintOptions& options);

}  // namespace kvt::sim::counter
