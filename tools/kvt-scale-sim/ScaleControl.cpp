// The scale simulator's control commands (see docs/Simulators.md for the list).
#include "ScaleSimulator.h"
#include "support/SimRuntime.h"

#include <cstdio>
#include <sstream>

namespace kvt::sim::scale {

namespace {

// The separator goes only between items; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// display uses this so that empty fields still show as "".
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string TScaleSimulator::Help() const {
  return "OK help status path plug unplug reset live live-stop counts table memory poke fault faults "
         "clear-faults rogue send history display fast quit";
}

// One line of key=value pairs, each read from the device, port or writer at the moment of the
// call.
std::string TScaleSimulator::Status() {
  std::ostringstream out;
  out << "OK model=" << FDevice.Model().code << " plugged=" << (FPort.Plugged() ? "yes" : "no")
      << " path=" << FPort.Path() << " live=" << (FDevice.Live() ? "yes" : "no")
      << " locked=" << (FDevice.Locked() ? "yes" : "no") << " cc=" << (FDevice.CcOn() ? "on" : "off")
      << " counts=" << FDevice.StoredCounts() << " fast=" << (FPort.Writer().Fast() ? "yes" : "no")
      << " script=" << (FScript ? "armed" : "none");
  return out.str();
}

std::string TScaleSimulator::Control(const std::string& line) {
  auto [command, rest] = SplitCommand(line);
  std::vector<std::string> words = SplitWords(rest);
  return GuardedReply([&]() -> std::string {
    if (command == "help") return Help();
    if (command == "status") return Status();
    // Shared commands are tried after help and status; only what they do not handle falls through
    // to the scale's own commands.
    if (auto reply = CommonControl(command, words, FPort, FLoop)) return *reply;
    if (command == "unplug") {
      // Live reporting is stopped first, so unplugging also ends it.
      StopLive();
      FPort.Unplug();
      return "OK";
    }
    if (command == "reset") {
      BeginRestart();
      return "OK";
    }
    if (command == "live") {
      if (rest.empty()) throw std::invalid_argument("live needs a script file or JSON");
      FScript = ParseLiveScript(LoadJsonArgument(rest));
      // A script loaded here plays once.
      FScriptRepeats = false;
      // When the scale is not live, the script waits, armed, until it is.
      if (!FDevice.Live()) return "OK armed";
      // A running script's timer is cancelled, and the new script starts from its first step.
      if (FScriptTimer) FLoop.Cancel(*FScriptTimer);
      FScriptIndex = 0;
      PlayNext();
      return "OK started";
    }
    if (command == "live-stop") {
      if (FScriptTimer) FLoop.Cancel(*FScriptTimer);
      FScriptTimer.reset();
      FScript.reset();
      // Live bytes still queued are dropped by their tag; other queued bytes stay.
      FPort.Writer().DropQueued(kTagLive);
      return "OK";
    }
    if (command == "counts") {
      if (rest.empty()) throw std::invalid_argument("counts needs a file or JSON");
      FDevice.LoadCounts(ParseCounts(LoadJsonArgument(rest)));
      return "OK " + std::to_string(FDevice.StoredCounts());
    }
    if (command == "table") {
      if (words.size() != 1) throw std::invalid_argument("table needs one image file");
      LoadTableFile(words[0]);
      return "OK";
    }
    if (command == "memory") {
      if (words.size() != 2) throw std::invalid_argument("memory needs an address and a length");
      std::uint32_t address = ParseNumber(words[0]);
      std::uint32_t length = ParseNumber(words[1]);
      // The whole range must lie within kMemorySize: address 16 with length 16 reads bytes 16 to
      // 31.
      if (address + length > kMemorySize) throw std::invalid_argument("beyond the scale's memory");
      return "OK " + ToHex(FDevice.Memory().subspan(address, length));
    }
    if (command == "poke") {
      if (words.size() < 2) throw std::invalid_argument("poke needs an address and hex bytes");
      std::uint32_t address = ParseNumber(words[0]);
      // The hex is read from where the second word starts in rest, so the bytes may be written
      // with spaces between them.
      TBytes bytes = ParseHex(rest.substr(rest.find(words[1])));
      if (address + bytes.size() > kMemorySize) throw std::invalid_argument("beyond the scale's memory");
      FDevice.Write(static_cast<std::uint16_t>(address), bytes);
      return "OK";
    }
    if (command == "fault") {
      TFaultArm arm = ParseFaultSpec(rest);
      // Described before ArmFault takes the arm by move.
      std::string description = DescribeFault(arm);
      ArmFault(std::move(arm));
      return "OK " + description;
    }
    if (command == "faults") {
      std::vector<std::string> armed;
      for (const TFaultArm& arm : FFaults.Arms()) armed.push_back(DescribeFault(arm));
      return "OK " + Join(armed, "; ");
    }
    if (command == "clear-faults") {
      FFaults.Clear();
      // Clearing faults also removes the writer's byte limit.
      FPort.Writer().LimitBytes(std::nullopt);
      return "OK";
    }
    if (command == "rogue") {
      // Without a count, RogueBytes is asked for 3.
      int count = words.empty() ? 3 : static_cast<int>(ParseNumber(words[0]));
      FPort.Writer().Queue(RogueBytes(count));
      return "OK";
    }
    if (command == "send") {
      // Queued without the live tag, so live-stop leaves these bytes in place.
      FPort.Writer().Queue(ParseHex(rest));
      return "OK";
    }
    if (command == "history") {
      // "history clear" empties the record; any other form lists it.
      if (!words.empty() && words[0] == "clear") {
        FHistory.clear();
        return "OK";
      }
      return "OK " + Join(FHistory, "; ");
    }
    if (command == "display") {
      TDisplay d = FDevice.CurrentDisplay();
      char symbols[16];
      // At least six hex digits, e.g. "0x0000A1"; the 16-byte buffer has room for "0x" plus eight
      // digits.
      std::snprintf(symbols, sizeof symbols, "0x%06X", d.symbols);
      return "OK count=" + Quoted(d.count) + " value=" + Quoted(d.value) + " message=" + Quoted(d.message) +
             " total=" + Quoted(d.total) + " currency=" + Quoted(d.currency) + " symbols=" + symbols;
    }
    return "ERR unknown command: " + command;
  });
}

}  // namespace kvt::sim::scale
