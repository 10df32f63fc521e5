// Replaying a protocol trace: the scale answers the host's requests with the replies a
// trace recorded (a fault seen at a customer becomes a test here). The simulator reads the
// trace itself: it shares no code with the device library that wrote it.
#pragma once

#include "ScaleProtocol.h"
#include "support/SimEventLoop.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::sim::scale {

// One request of the trace's scale section and the device's bytes that followed it, each
// chunk with the pause before it (from the request, then from the chunk before).
struct TReplayExchange {
  TBytes request;
  TScaleRequest kind = rqUnknown;
  struct TReply {
    TMillis pause{0};
    TBytes bytes;
  };
  std::vector<TReply> replies;
};

// The exchanges of a trace's "[scale]" section, in order. Throws std::invalid_argument
// naming a line that cannot be read.
std::vector<TReplayExchange> ReadReplayTrace(std::string_view text);

// Answers requests in the recorded order: the next recorded exchange when the request is
// the recorded one; otherwise (the note says so) the next recorded exchange of the same
// command, or nothing when none is left.
class TReplay {
public:
  explicit TReplay(std::vector<TReplayExchange> exchanges) : FExchanges(std::move(exchanges)) {}
  struct TAnswer {
    const TReplayExchange* exchange = nullptr;
    std::string note;
  };
  TAnswer Answer(TScaleRequest kind, std::span<const std::uint8_t> frame);
  std::size_t Left() const { return FExchanges.size() - FNext; }

private:
  std::vector<TReplayExchange> FExchanges;
  std::size_t FNext = 0;
};

}  // namespace kvt::sim::scale
