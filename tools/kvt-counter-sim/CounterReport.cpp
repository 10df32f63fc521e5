/*
 * Turns a TCounterReport into the exact lines each counter model prints, and then into timed
 * pieces for the port. ParseReport or SampleReport build the report, and WithOptions alters its
 * content. RenderReport then picks the model's renderer, which writes CR LF lines through TPrinter
 * and marks the key line. PrintPieces cuts that printout into writes, adding pauses, noise and
 * splits. Amounts stay integer hundredths until Amount or Decimal turn them into text, and totals
 * are sums of the lines unless the report overrides them.
 */
#include "CounterReport.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <stdexcept>

namespace kvt::sim::counter {

namespace {

// Every printed line ends with these two bytes; PrintPieces relies on that when it leaves bare CR
// LF lines unsplit.
constexpr std::string_view kCrLf = "\r\n";
// ModelName and ModelByName both read only this table, so a model missing here can be neither
// named nor parsed.
constexpr std::array<std::pair<TCounterModel, std::string_view>, 5> kModelNames{{
    {cm736R, "736-R"}, {cm3680, "3680"}, {cm3390, "3390"}, {cm3170, "3170"}, {cm3590, "3590"},
}};

// printf-style formatting into a std::string; the attribute lets the compiler check each call's
// arguments against its format. vsnprintf writes at most 511 characters plus the terminator.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Makes int64_t arguments match %lld even where int64_t is long rather than long long.
long long Ll(std::int64_t value) { return static_cast<long long>(value); }

// Whole units as an integer, anything else with two decimals (a counter of banknotes
// prints no decimals; a fractional amount there is what a broken description asks for).
std::string Amount(std::int64_t hundredths) {
  // Whole units print without decimals, e.g. 10000 hundredths gives "100".
  if (hundredths % 100 == 0) return Format("%lld", Ll(hundredths / 100));
  // The sign is written separately because the quotient drops it for small negatives: -50 / 100 is
  // 0, so -50 prints as "-" plus "0.50".
  return Format("%s%lld.%02lld", hundredths < 0 ? "-" : "", Ll(std::llabs(hundredths) / 100), Ll(std::llabs(hundredths) % 100));
}

// Always two decimals, as the coin counter prints them: 100 gives "1.00" and 5 gives "0.05".
std::string Decimal(std::int64_t hundredths) {
  return Format("%s%lld.%02lld", hundredths < 0 ? "-" : "", Ll(std::llabs(hundredths) / 100), Ll(std::llabs(hundredths) % 100));
}

// Accepts a JSON number or a numeric string such as "0.50"; std::stod or nlohmann throw on
// anything else.
std::int64_t Hundredths(const nlohmann::json& value) {
  double amount = value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
  // Rounding instead of truncating matters because 0.29 * 100 is 28.999… in a double; llround
  // gives 29.
  return std::llround(amount * 100);
}

// Collects the lines of one printout and remembers which one is the key line; Take moves the
// result out, so each printer serves one printout.
class TPrinter {
public:
  // With no argument this is an empty line, which is still the CR LF pair.
  void Line(const std::string& text = {}) { FOut.lines.push_back(text + std::string(kCrLf)); }
  void KeyLine(const std::string& text) {
    MarkKey();
    Line(text);
  }
  // The next line is the one that identifies the model.
  void MarkKey() { FOut.keyLine = FOut.lines.size(); }
  // The paper feed at the end of a report; every renderer feeds four empty lines.
  void Feed(int lines) {
    for (int i = 0; i < lines; ++i) Line();
  }
  TPrintout Take() { return std::move(FOut); }

private:
  TPrintout FOut;
};

std::string Dashes(int width) { return std::string(static_cast<std::size_t>(width), '-'); }

// The count table every banknote model prints: heading, dashes, one line per
// denomination, dashes, the total line.
using TLineFormat = std::function<std::string(const TCounterLine&)>;
// Models differ only in the heading, the per-line callback, the total text and the dash width,
// which in every caller equals its heading's length (24, 32 or 36).
void CountTable(TPrinter& p, const TCounterReport& r, const std::string& heading, int width, const TLineFormat& format,
                const std::string& total) {
  p.Line(heading);
  p.Line(Dashes(width));
  for (const TCounterLine& l : r.lines) p.Line(format(l));
  p.Line(Dashes(width));
  p.Line(total);
}

// With no serials nothing is printed, not even the blank line or the heading; each serial falls
// back to the report's currency when its own is empty.
void Serials(TPrinter& p, const TCounterReport& r, const char* heading, int width) {
  if (r.serials.empty()) return;
  p.Line();
  p.Line(heading);
  for (const TSerialNumber& s : r.serials)
    p.Line(Format("%-4s %5s  %s", (s.currency.empty() ? r.currency : s.currency).c_str(), Amount(s.denomination).c_str(), s.serial.c_str()));
  p.Line(Dashes(width));
}

// For 736-R the key line is the date and time, printed before the currency and the count table.
TPrintout Render736R(const TCounterReport& r) {
  TPrinter p;
  p.Line();
  p.Line("      736-R  CURRENCY COUNTER");
  p.Line("   NO. " + r.machine);
  p.Line();
  p.KeyLine(Format("%04d-%02d-%02d %02d:%02d", r.year, r.month, r.day, r.hour, r.minute));
  p.Line(r.currency);
  CountTable(p, r, "DENO     PCS       VALUE", 24,
             [](const TCounterLine& l) {
               // A value wider than its field widens the line rather than being cut, as printf
               // does.
               return Format("%4s  %6lld  %10s", Amount(l.denomination).c_str(), Ll(l.count), Amount(l.Value()).c_str());
             },
             Format("TOT   %6lld  %10s", Ll(r.TotalCount()), Amount(r.TotalValue()).c_str()));
  p.Feed(4);
  return p.Take();
}

// The key line is the very first line here, so keyLine is 0 and PrintPieces sends noise only once.
TPrintout Render3680(const TCounterReport& r) {
  TPrinter p;
  // The NUL is appended as a std::string because a NUL inside the literal would end the text that
  // operator+ reads.
  p.KeyLine("\x1b!0   CASH REPORT\x1b!" + std::string(1, '\0'));  // double size, then normal
  p.Line(r.currency);
  CountTable(p, r, "DENO           PCS        AMOUNT", 32,
             [&r](const TCounterLine& l) {
               // Each count line repeats the currency code in front of the denomination.
               return Format("%-4s %5s  %6lld  %12s", r.currency.c_str(), Amount(l.denomination).c_str(), Ll(l.count),
                             Amount(l.Value()).c_str());
             },
             Format("TOTAL       %6lld  %12s", Ll(r.TotalCount()), Amount(r.TotalValue()).c_str()));
  p.Line();
  p.Line("MACHINE NO. " + r.machine);
  p.Line(Format("DATE %02d/%02d/%04d  %02d:%02d", r.day, r.month, r.year, r.hour, r.minute));
  Serials(p, r, "SERIAL NO.", 32);
  p.Feed(4);
  return p.Take();
}

// For 3590 the key line is the table heading: MarkKey just before CountTable marks the first line
// that CountTable writes.
TPrintout Render3590(const TCounterReport& r) {
  TPrinter p;
  p.Line();
  p.Line("    BANKNOTE COUNTER 3590");
  p.Line("NO. " + r.machine);
  p.Line(Format("DATE %02d.%02d.%04d   TIME %02d:%02d", r.day, r.month, r.year, r.hour, r.minute));
  p.Line();
  p.MarkKey();
  CountTable(p, r, "DENOMINATION     PCS      AMOUNT", 32,
             [&r](const TCounterLine& l) {
               return Format("%-4s %5s    %6lld  %10s", r.currency.c_str(), Amount(l.denomination).c_str(), Ll(l.count),
                             Amount(l.Value()).c_str());
             },
             Format("TOTAL         %6lld  %10s", Ll(r.TotalCount()), Amount(r.TotalValue()).c_str()));
  Serials(p, r, "SERIAL NUMBERS", 32);
  p.Feed(4);
  return p.Take();
}

TPrintout Render3390(const TCounterReport& r) {
  TPrinter p;
  p.Line();
  p.Line("           COUNTING RESULT");
  // The date and time stand in fixed columns at the end of the line.
  p.KeyLine(Format("NO.%-5s DATE:        %02d/%02d/%04d         TIME:        %02d:%02d", r.machine.c_str(), r.day, r.month,
                   r.year, r.hour, r.minute));
  p.Line();
  // The currency code stands in the heading's first column instead of on each count line.
  CountTable(p, r, Format("%-4s          QUANTITY        AMOUNT", r.currency.c_str()), 36,
             [](const TCounterLine& l) {
               return Format("%-6s        %8lld  %12s", Amount(l.denomination).c_str(), Ll(l.count), Amount(l.Value()).c_str());
             },
             Format("SUM:          %8lld  %12s", Ll(r.TotalCount()), Amount(r.TotalValue()).c_str()));
  p.Feed(4);
  return p.Take();
}

// The coin counter prints its total first, on the key line, then a numbered list with two decimals
// per amount.
TPrintout Render3170(const TCounterReport& r) {
  TPrinter p;
  p.Line();
  p.Line("     COIN COUNTER 3170");
  p.Line("NO. " + r.machine);
  // The literal is split after "\x1b" because hex escapes are greedy and "\x1bE" would read as one
  // escape; the NUL is appended for the same reason as in Render3680. The coin sample totals 10100
  // hundredths, which prints "    101.00 EUR".
  p.KeyLine("\x1b" "E\x01TOTAL:   " + Format("%10s", Decimal(r.TotalValue()).c_str()) + " EUR\x1b" "E" + std::string(1, '\0'));
  p.Line();
  p.Line("NO   DENO      PCS     AMOUNT");
  // Numbering starts at 1 and follows the order of r.lines.
  int index = 1;
  for (const TCounterLine& l : r.lines)
    p.Line(Format("%2d %6s  %7lld  %9s", index++, Decimal(l.denomination).c_str(), Ll(l.count), Decimal(l.Value()).c_str()));
  p.Line();
  p.Line(Format("TIME: %02d:%02d   DATE: %02d.%02d.%04d", r.hour, r.minute, r.day, r.month, r.year));
  p.Feed(4);
  return p.Take();
}

// Values are hundredths: 4 × 100, 10 × 50, 5 × 20 and 7 × 10 make 26 notes worth 1070.00.
std::vector<TCounterLine> NoteLines() { return {{10000, 4, {}}, {5000, 10, {}}, {2000, 5, {}}, {1000, 7, {}}}; }

// Eight coins from 0.01 to 2.00, 340 pieces worth 101.00 in all.
std::vector<TCounterLine> CoinLines() {
  return {{1, 100, {}}, {2, 50, {}}, {5, 40, {}}, {10, 40, {}}, {20, 40, {}}, {50, 20, {}}, {100, 25, {}}, {200, 25, {}}};
}

}  // namespace

std::string_view ModelName(TCounterModel model) {
  for (const auto& [m, name] : kModelNames)
    if (m == model) return name;
  // An enum value outside the table reads as "?".
  return "?";
}

std::optional<TCounterModel> ModelByName(std::string_view name) {
  // Exact, case-sensitive match on the table text, so "736r" is not found.
  for (const auto& [m, text] : kModelNames)
    if (text == name) return m;
  return std::nullopt;
}

std::int64_t TCounterReport::TotalCount() const {
  // A set totalCount wins even when it disagrees with the lines; with no lines and no override the
  // result is 0.
  if (totalCount) return *totalCount;
  std::int64_t sum = 0;
  for (const TCounterLine& l : lines) sum += l.count;
  return sum;
}

std::int64_t TCounterReport::TotalValue() const {
  // Same rule as TotalCount, summing each line's Value(), which may itself be a per-line override.
  if (totalValue) return *totalValue;
  std::int64_t sum = 0;
  for (const TCounterLine& l : lines) sum += l.Value();
  return sum;
}

// Date, currency and machine keep the struct defaults; only 3680 and 3590 get serials, and the
// coin model gets coins only.
TCounterReport SampleReport(TCounterModel model) {
  TCounterReport r;
  r.model = model;
  if (model == cm3170) {
    r.lines = CoinLines();
    return r;
  }
  r.lines = NoteLines();
  if (model == cm3680 || model == cm3590)
    r.serials = {{"", 10000, "UA3108726514"}, {"", 10000, "UA3108726523"}, {"", 5000, "SE0412378851"}};
  return r;
}

TCounterReport ParseReport(const nlohmann::json& json, TPrintOptions& options) {
  TCounterReport r;
  // A description without "model" is read as a 3590 report.
  std::string model = json.value("model", std::string("3590"));
  auto known = ModelByName(model);
  if (!known) throw std::invalid_argument("unknown counter model: " + model);
  r.model = *known;
  r.currency = json.value("currency", r.currency);
  // sscanf with %d also takes unpadded fields such as "2024-5-21"; without the key the default
  // date stays.
  if (json.contains("date") && std::sscanf(json.at("date").get<std::string>().c_str(), "%d-%d-%d", &r.year, &r.month, &r.day) != 3)
    throw std::invalid_argument("dates are YYYY-MM-DD");
  if (json.contains("time") && std::sscanf(json.at("time").get<std::string>().c_str(), "%d:%d", &r.hour, &r.minute) != 2)
    throw std::invalid_argument("times are HH:MM");
  r.machine = json.value("machine", r.machine);
  for (const nlohmann::json& line : json.value("lines", nlohmann::json::array())) {
    // "denomination" and "count" are required (at throws when absent); "value" replaces
    // denomination × count for that line alone.
    TCounterLine l{Hundredths(line.at("denomination")), line.at("count").get<std::int64_t>(), {}};
    if (line.contains("value")) l.value = Hundredths(line.at("value"));
    r.lines.push_back(l);
  }
  if (json.contains("total")) {
    const nlohmann::json& total = json.at("total");
    if (total.contains("count")) r.totalCount = total.at("count").get<std::int64_t>();
    if (total.contains("value")) r.totalValue = Hundredths(total.at("value"));
  }
  for (const nlohmann::json& serial : json.value("serials", nlohmann::json::array()))
    r.serials.push_back({serial.value("currency", std::string()), Hundredths(serial.at("denomination")),
                         serial.at("serial").get<std::string>()});
  // JSON can switch an option on, but a false there never clears one already set; "lineGap", when
  // present, replaces the gap.
  options.wrongTotal |= json.value("wrongTotal", false);
  options.euro |= json.value("euro", false);
  options.noSerials |= json.value("noSerials", false);
  options.split |= json.value("split", false);
  options.noise |= json.value("noise", false);
  options.lineGapMs = json.value("lineGap", options.lineGapMs);
  return r;
}

TCounterReport WithOptions(TCounterReport report, const TPrintOptions& options) {
  // Built on whichever total applies, so an explicit total is shifted too: 107000 becomes 107100,
  // one unit more.
  if (options.wrongTotal) report.totalValue = report.TotalValue() + 100;
  // The coin model is skipped; RenderReport forces its currency to EUR anyway.
  if (options.euro && report.model != cm3170) report.currency = "EURO";
  if (options.noSerials) report.serials.clear();
  return report;
}

// Works on a copy, so the caller's report keeps its currency and serials.
TPrintout RenderReport(const TCounterReport& report) {
  TCounterReport r = report;
  if (r.model == cm3170) r.currency = "EUR";  // the coin counter prints euro amounts only
  if (r.model != cm3680 && r.model != cm3590) r.serials.clear();  // the others print none
  switch (r.model) {
    case cm736R: return Render736R(r);
    case cm3680: return Render3680(r);
    case cm3390: return Render3390(r);
    case cm3170: return Render3170(r);
    case cm3590: return Render3590(r);
  }
  // Reached only for a value outside the enum: an empty printout with keyLine 0.
  return {};
}

std::vector<TPrintPiece> PrintPieces(const TPrintout& printout, const TPrintOptions& options) {
  std::vector<TPrintPiece> pieces;
  // The first piece goes out without a pause; after each line the gap becomes lineGapMs, so the
  // pause falls before the next line.
  int gap = 0;
  for (std::size_t i = 0; i < printout.lines.size(); ++i) {
    // Noise precedes the first line and the key line; when keyLine is 0 it goes out once.
    if (options.noise && (i == 0 || i == printout.keyLine)) {
      pieces.push_back({std::string(kPrinterNoise), gap});
      // The pending pause is spent before the noise, so the line right after it follows at once.
      gap = 0;
    }
    const std::string& line = printout.lines[i];
    // A bare CR LF line has size 2 and is never split; a 26-byte line goes out as 13 bytes and
    // then, after kSplitGapMs, the other 13.
    if (options.split && line.size() > 2) {
      std::size_t half = line.size() / 2;
      pieces.push_back({line.substr(0, half), gap});
      pieces.push_back({line.substr(half), kSplitGapMs});
    } else {
      pieces.push_back({line, gap});
    }
    gap = options.lineGapMs;
  }
  return pieces;
}

}  // namespace kvt::sim::counter
