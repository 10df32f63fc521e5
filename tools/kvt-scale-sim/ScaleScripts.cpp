/*
 * Turns JSON into the stored counts and live scripts the scale plays. ParseCounts walks at most 30
 * counts, fills header defaults and passes each record to ParseCountRecord with the count's
 * currency as default; a count without a total gets the sum of its records' subtotals.
 * ParseLiveScript maps each event through ParseEvent by its "packet" name. Hundredths, ItemType
 * and CodeFor convert amounts, type names and denomination codes and throw invalid_argument on
 * values they cannot take, while nlohmann's at and get throw on missing or wrongly typed keys.
 */
#include "ScaleScripts.h"

#include "support/SimCommon.h"

#include <cmath>
#include <stdexcept>

namespace kvt::sim::scale {

using nlohmann::json;

namespace {

// Takes a number or numeric text and rounds to the nearest hundredth: 1.234 gives 123, "2.5" gives
// 250.
std::uint32_t Hundredths(const json& value) {
  double amount = value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
  if (amount < 0) throw std::invalid_argument("amounts are not negative");
  return static_cast<std::uint32_t>(std::llround(amount * 100));
}

// An integer is taken as the type's number whether the scale knows it or not; text goes through
// ItemTypeByName.
std::uint8_t ItemType(const json& value) {
  if (value.is_number_integer()) {
    int type = value.get<int>();
    if (type < 0 || type > 255) throw std::invalid_argument("item types are 0 to 255");
    return static_cast<std::uint8_t>(type);
  }
  std::string name = value.get<std::string>();
  if (auto type = ItemTypeByName(name)) return *type;
  throw std::invalid_argument("unknown item type: " + name);
}

// Package types whose stored value field carries a piece count; cups, tillcups, autorolls and
// autobags are not among them and keep a plain amount.
bool IsPackageInCounts(std::uint8_t type) {
  return type == itRoll || type == itBag || type == itBundle || type == itClip || type == itSleeve;
}

std::uint8_t CodeFor(std::uint32_t hundredths, std::uint8_t type) {
  auto code = DenominationCode(hundredths, IsCoinLike(type));
  if (!code) throw std::invalid_argument("no denomination code for " + std::to_string(hundredths) + " hundredths");
  return *code;
}

const json& Events(const json& json) { return json.is_array() ? json : json.at("events"); }

std::optional<std::string> OptionalText(const json& event, const char* key) {
  if (!event.contains(key)) return std::nullopt;
  return event.at(key).get<std::string>();
}

// A line defaults to type Coin, currency EUR, count 0, version 1 and content 0 but needs
// "denomination"; an error defaults to code 1, a refbank without currency stores 0, and a raw
// event needs "hex".
TLiveEvent ParseEvent(const json& event) {
  TLiveEvent e;
  e.delayMs = event.value("delay", 0);
  if (event.contains("header")) e.header = static_cast<std::uint16_t>(event.at("header").get<int>());
  std::string packet = event.at("packet").get<std::string>();
  if (packet == "display") {
    e.kind = leDisplay;
    // Braced in TDisplayOverride's field order; symbols are set after, and only when given.
    e.display = {OptionalText(event, "count"), OptionalText(event, "value"), OptionalText(event, "message"),
                 OptionalText(event, "total"), OptionalText(event, "currency"), std::nullopt};
    if (event.contains("symbols")) e.display.symbols = event.at("symbols").get<std::uint32_t>();
  } else if (packet == "line") {
    e.kind = leLine;
    e.line.type = ItemType(event.value("type", json("Coin")));
    e.line.currency = PackCurrency(event.value("currency", std::string("EUR")));
    e.line.denomination = Hundredths(event.at("denomination"));
    e.line.count = event.value("count", std::uint16_t(0));
    e.line.version = event.value("version", std::uint8_t(1));
    e.line.content = event.value("content", std::uint16_t(0));
    if (event.contains("subtotal")) e.subtotal = Hundredths(event.at("subtotal"));
  } else if (packet == "reset") {
    e.kind = leReset;
  } else if (packet == "refbank") {
    e.kind = leRefBank;
    e.reference = event.value("reference", 0u);
    e.bank = event.value("bank", 0u);
    std::string currency = event.value("currency", std::string());
    e.currency = currency.empty() ? 0 : PackCurrency(currency);
  } else if (packet == "error") {
    e.kind = leError;
    e.errorCode = event.value("code", std::uint16_t(1));
  } else if (packet == "ok") {
    e.kind = leTrailer;
  } else if (packet == "raw") {
    e.kind = leRaw;
    e.raw = ParseHex(event.at("hex").get<std::string>());
  } else {
    throw std::invalid_argument("unknown live packet: " + packet);
  }
  return e;
}

}  // namespace

// The value field is chosen in order: an explicit "value" masked to 24 bits, the code byte for
// loose coins and notes, the piece count shifted above the code byte for packages (50 pieces give
// 0x3200 | code), else the amount itself.
TCountRecord ParseCountRecord(const json& json, const std::string& defaultCurrency) {
  TCountRecord r;
  r.type = ItemType(json.at("type"));
  r.currency = PackCurrency(json.value("currency", defaultCurrency));
  r.count = json.value("count", std::uint16_t(0));
  r.version = json.value("version", std::uint8_t(1));
  std::uint32_t packageCount = json.value("packageCount", 0u);
  std::uint32_t amount = json.contains("denomination") ? Hundredths(json.at("denomination")) : 0;
  if (json.contains("value")) {
    r.valueField = json.at("value").get<std::uint32_t>() & 0xFFFFFF;
  } else if (r.type == itCoin || r.type == itNote) {
    r.valueField = CodeFor(amount, r.type);
  } else if (IsPackageInCounts(r.type)) {
    // Sixteen bits of count shifted past the eight-bit code fill the 24-bit field exactly.
    if (packageCount > 0xFFFF) throw std::invalid_argument("package counts fit 16 bits");
    r.valueField = packageCount << 8 | CodeFor(amount, r.type);
  } else {
    r.valueField = amount & 0xFFFFFF;
  }
  // Cards and cheques count their amount once; other types multiply the denomination by the pieces
  // per package (1 when loose) and by the count: 0.50 in rolls of 40, count 3, gives 50 * 40 * 3 =
  // 6000.
  if (json.contains("subtotal")) {
    r.subtotal = Hundredths(json.at("subtotal"));
  } else if (r.type == itCard || r.type == itCheque) {
    r.subtotal = amount;
  } else {
    r.subtotal = amount * std::max<std::uint32_t>(packageCount, 1) * r.count;
  }
  return r;
}

std::vector<TStoredCount> ParseCounts(const json& json) {
  const nlohmann::json& list = json.is_array() ? json : json.at("counts");
  if (list.size() > static_cast<std::size_t>(kMaxStoredCounts)) throw std::invalid_argument("the scale stores at most 30 counts");
  std::vector<TStoredCount> counts;
  for (const nlohmann::json& item : list) {
    TStoredCount count;
    // Block ids default to the 1-based position in the list.
    count.blockId = static_cast<std::uint8_t>(item.value("blockId", static_cast<int>(counts.size()) + 1));
    std::string date = item.value("date", std::string());
    // A count without a date keeps no stamp; a date without a time is taken at 00:00.
    if (!date.empty()) count.when = ParseDateTime(date, item.value("time", std::string("00:00")));
    count.reference = item.value("reference", std::uint16_t(0));
    count.bank = item.value("bank", 0u) & 0xFFFFFF;
    std::string currency = item.value("currency", std::string("EUR"));
    std::uint32_t sum = 0;
    for (const nlohmann::json& record : item.value("records", nlohmann::json::array())) {
      count.records.push_back(ParseCountRecord(record, currency));
      sum += count.records.back().subtotal;
    }
    // A given total wins even when the records sum to something else.
    count.total = item.contains("total") ? Hundredths(item.at("total")) : sum;
    counts.push_back(std::move(count));
  }
  return counts;
}

TLiveScript ParseLiveScript(const json& json) {
  TLiveScript script;
  for (const nlohmann::json& event : Events(json)) script.push_back(ParseEvent(event));
  return script;
}

}  // namespace kvt::sim::scale
