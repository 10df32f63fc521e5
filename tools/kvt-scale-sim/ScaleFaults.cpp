/*
 * Turns fault specs from the command line or control interface into armed faults and hands them
 * out as protocol steps occur. FaultTable is the single list that ties each fault to its spec
 * name, default argument and help text. ParseFaultSpec and DescribeFault translate between that
 * text form and TFaultArm. TFaultSet::Take is called once per step and fault kind, and it consumes
 * the arm's skips first and then its remaining count.
 */
#include "ScaleFaults.h"

#include "ScaleProtocol.h"
#include "support/SimCommon.h"

#include <algorithm>
#include <stdexcept>

namespace kvt::sim::scale {

const std::vector<TFaultInfo>& FaultTable() {
  // Built once, on first use, as a function-local static. The arg column gives the value
  // ParseFaultSpec starts from when no arg= is given.
  static const std::vector<TFaultInfo> table{
      {sfDropReply, "drop-reply", 0, "the reply is not sent at all"},
      {sfShortReply, "short-reply", 0, "the reply goes out without its last byte"},
      {sfCorruptTrailer, "corrupt-trailer", 0, "the reply's OK trailer becomes \"OX\\r\\n\""},
      {sfSplitReply, "split-reply", 5, "the reply or live packet goes out in pieces of arg bytes, 20 ms apart"},
      {sfRogueBytes, "rogue-bytes", 3, "arg stray bytes go out ahead of the reply or live packet"},
      {sfBadDisplayHeader, "bad-display-header", 0, "the display reply starts 02 01 instead of 02 00"},
      {sfBlockOutOfRange, "block-out-of-range", 0, "a memory-read block names a last address below its first"},
      {sfBadTableDate, "bad-table-date", 0, "the weight-table version reply carries month 13"},
      {sfUnknownLiveHeader, "unknown-live-header", 0, "a live packet goes out under the header 0x2000"},
      {sfStrayTrailers, "stray-trailers", 0, "an extra OK trailer goes out ahead of a live packet"},
      {sfUnplugAfter, "unplug-after", 0, "the cable is pulled after arg more bytes (counted from the reply to cmd when given)"},
  };
  return table;
}

const TFaultInfo& FaultInfo(TScaleFault fault) {
  const auto& table = FaultTable();
  return *std::find_if(table.begin(), table.end(), [fault](const TFaultInfo& i) { return i.fault == fault; });
}

TFaultArm ParseFaultSpec(std::string_view spec) {
  std::string text(spec);
  // Commas become blanks so that "split-reply,cmd=read,arg=2" reads the same as the spaced form.
  std::replace(text.begin(), text.end(), ',', ' ');
  std::vector<std::string> words = SplitWords(text);
  if (words.empty()) throw std::invalid_argument("no fault named");
  const auto& table = FaultTable();
  auto info = std::find_if(table.begin(), table.end(), [&](const TFaultInfo& i) { return i.name == words[0]; });
  if (info == table.end()) throw std::invalid_argument("unknown fault: " + words[0]);
  TFaultArm arm;
  arm.fault = info->fault;
  arm.arg = info->defaultArg;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::size_t eq = word.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("expected key=value: " + word);
    std::string key = word.substr(0, eq);
    std::string value = word.substr(eq + 1);
    if (key == "cmd") {
      // cmd must be a request name from the protocol table or "packet" for live packets. The name
      // is stored as text and compared with the step name in Take.
      if (value != "packet" && !RequestByName(value)) throw std::invalid_argument("unknown command: " + value);
      arm.command = value;
    } else if (key == "count") {
      // "always" becomes -1, which Take never decrements. An explicit 0 is refused, because it
      // would arm a fault that never fires.
      arm.remaining = value == "always" ? -1 : static_cast<int>(ParseNumber(value));
      if (arm.remaining == 0) throw std::invalid_argument("count must be at least 1");
    } else if (key == "skip") {
      arm.skip = static_cast<int>(ParseNumber(value));
    } else if (key == "arg") {
      arm.arg = static_cast<int>(ParseNumber(value));
    } else {
      throw std::invalid_argument("unknown fault setting: " + key);
    }
  }
  return arm;
}

std::string DescribeFault(const TFaultArm& arm) {
  std::string text(FaultInfo(arm.fault).name);
  if (!arm.command.empty()) text += " cmd=" + arm.command;
  // Produces the same key=value form that ParseFaultSpec reads. skip is left out when it is 0.
  text += " count=" + (arm.remaining < 0 ? std::string("always") : std::to_string(arm.remaining));
  if (arm.skip) text += " skip=" + std::to_string(arm.skip);
  text += " arg=" + std::to_string(arm.arg);
  return text;
}

std::optional<int> TFaultSet::Take(TScaleFault fault, std::string_view step) {
  for (auto it = FArms.begin(); it != FArms.end(); ++it) {
    // Arms are tried in the order they were armed. An arm without a command matches every step.
    if (it->fault != fault || (!it->command.empty() && it->command != step)) continue;
    if (it->skip > 0) {
      --it->skip;
      // A skipping arm consumes the step even if a later arm would also match, so later arms for
      // the same fault do not fire on that step.
      return std::nullopt;
    }
    int arg = it->arg;
    // A finite count is decremented and the arm removed when it reaches 0. Erasing is safe here
    // because the loop returns at once.
    if (it->remaining > 0 && --it->remaining == 0) FArms.erase(it);
    return arg;
  }
  return std::nullopt;
}

}  // namespace kvt::sim::scale
