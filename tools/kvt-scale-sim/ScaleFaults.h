// Named faults of the scale simulator, one per protocol step, armed from the command line
// (--fault) or the control interface (fault ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::sim::scale {

enum TScaleFault {
  sfDropReply,          // the reply is not sent at all
  sfShortReply,         // the reply goes out without its last byte
  sfCorruptTrailer,     // the reply's OK trailer becomes "OX\r\n"
  sfSplitReply,         // the reply or packet goes out in pieces of `arg` bytes (5) with pauses
  sfRogueBytes,         // `arg` stray bytes (3) go out ahead of the reply or packet
  sfBadDisplayHeader,   // the display reply starts 02 01 instead of 02 00
  sfBlockOutOfRange,    // a memory-read block names a last address below its first
  sfBadTableDate,       // the weight-table version reply carries month 13
  sfUnknownLiveHeader,  // a live packet goes out under the header 0x2000
  sfStrayTrailers,      // an extra OK trailer goes out ahead of a live packet
  sfUnplugAfter,        // the cable is pulled after `arg` more bytes (0)
};

struct TFaultInfo {
  TScaleFault fault;
  std::string_view name;
  int defaultArg;
  std::string_view description;
};
const std::vector<TFaultInfo>& FaultTable();
const TFaultInfo& FaultInfo(TScaleFault fault);

// One armed fault. `command` restricts it to the replies to one request (its control
// name, e.g. "read") or to live packets ("packet"); empty means every step it applies to.
struct TFaultArm {
  TScaleFault fault = sfDropReply;
  std::string command;
  int remaining = -1;  // -1: every time
  int skip = 0;        // matching steps to let pass first
  int arg = 0;
};

// "name [cmd=NAME] [count=N|always] [skip=N] [arg=N]"; commas may stand for blanks
// (handy on a command line). Throws std::invalid_argument on anything else.
TFaultArm ParseFaultSpec(std::string_view spec);
std::string DescribeFault(const TFaultArm& arm);

class TFaultSet {
public:
  void Arm(TFaultArm arm) { FArms.push_back(std::move(arm)); }
  void Clear() { FArms.clear(); }
  const std::vector<TFaultArm>& Arms() const { return FArms; }

  // If `fault` is armed for `step` (a request name or "packet"), uses it up once and
  // gives its argument.
  std::optional<int> Take(TScaleFault fault, std::string_view step);

private:
  std::vector<TFaultArm> FArms;
};

}  // namespace kvt::sim::scale
