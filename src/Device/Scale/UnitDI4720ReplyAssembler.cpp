// TReplyAssembler: one row per state the host waits in, naming the reply that completes it
// and the state that follows.
#include "Device/Scale/UnitDI4720ReplyAssembler.h"

#include <array>
#include <iterator>

namespace kvt {

namespace {

struct TAwaitRow {
  bool Awaits;        // false: nothing is expected (bytes are rogue), or a live packet
  TDI4720Reply Reply;
  TCommandState4720 After;
};

// Indexed by TCommandState4720.
constexpr std::array<TAwaitRow, 15> AwaitRows{{
    {false, rpOK, csNone},                          // csNone
    {true, rpVersionSoftware, csNone},              // csVersionSw
    {true, rpVersionWeightTable, csNone},           // csVersionWt
    {true, rpHardwareID, csNone},                   // csHardwareID
    {true, rpOK, csNone},                           // csWaitForOK
    {false, rpOK, csNone},                          // csUpdateWeight
    {true, rpMemoryBlock, csWaitForOK},             // csGetData: its trailer follows
    {true, rpDisplay, csNone},                      // csDisplay
    {true, rpKey, csNone},                          // csKey
    {true, rpLiveStart, csLiveCountHeader},         // csLiveCountStart
    {false, rpLiveHeader, csLiveCountHeader},       // csLiveCountHeader .. csLiveCountRefBank
    {false, rpLiveHeader, csLiveCountHeader},
    {false, rpLiveHeader, csLiveCountHeader},
    {false, rpLiveHeader, csLiveCountHeader},
    {false, rpLiveHeader, csLiveCountHeader},
}};
static_assert(AwaitRows.size() == csLiveCountRefBank + 1, "one row per state");
static_assert(AwaitRows[csGetData].Reply == rpMemoryBlock && AwaitRows[csGetData].After == csWaitForOK);

}  // namespace

const char* HandlerStateName(TCommandState4720 State) noexcept {
  static const char* const names[] = {"csNone",           "csVersionSw",        "csVersionWt",
                                      "csHardwareID",     "csWaitForOK",        "csUpdateWeight",
                                      "csGetData",        "csDisplay",          "csKey",
                                      "csLiveCountStart", "csLiveCountHeader",  "csLiveCountDisplay",
                                      "csLiveCountLine",  "csLiveCountReset",   "csLiveCountRefBank"};
  static_assert(std::size(names) == AwaitRows.size());
  return State < std::size(names) ? names[State] : "?";
}

bool InLiveCount(TCommandState4720 State) noexcept { return State >= csLiveCountStart && State <= csLiveCountRefBank; }

void TReplyAssembler::Feed(std::span<const uint8_t> Bytes) { FBuffer.insert(FBuffer.end(), Bytes.begin(), Bytes.end()); }

TAssembledReply TReplyAssembler::Take(TDI4720Reply Reply, TReplyStatus Status, TCommandState4720 After) {
  const auto end = FBuffer.begin() + static_cast<std::ptrdiff_t>(ReplyLength(Reply));
  TAssembledReply out{akReply, Reply, Status, FState, std::vector<uint8_t>(FBuffer.begin(), end)};
  FBuffer.erase(FBuffer.begin(), end);
  FState = After;
  return out;
}

std::optional<TAssembledReply> TReplyAssembler::Next() {
  if (FBuffer.empty()) return std::nullopt;
  if (FState >= AwaitRows.size() || FState == csNone || FState == csUpdateWeight) {
    TAssembledReply rogue{akRogueBytes, rpOK, rsInvalid, FState, std::move(FBuffer)};
    FBuffer.clear();
    return rogue;
  }
  const TAwaitRow& row = AwaitRows[FState];
  if (!row.Awaits) return LivePacket();
  const TReplyStatus status = CheckReply(row.Reply, FBuffer);
  if (status == rsNeedMore) return std::nullopt;
  return Take(row.Reply, status, row.After);
}

// A live packet: a header, then the body its kind fixes. An error packet ends the live
// count; an "OK" where a header belongs (the trailer of a stop that crossed the stream) is
// passed over; an unknown header leaves no way to find the next packet, so the buffer goes.
std::optional<TAssembledReply> TReplyAssembler::LivePacket() {
  while (FBuffer.size() >= 2) {
    const TLivePacket packet = ClassifyLiveHeader(FBuffer);
    if (packet == lpUnknown) {
      TAssembledReply unknown{akUnknownLivePacket, rpLiveHeader, rsInvalid, FState, std::move(FBuffer)};
      FBuffer.clear();
      FState = csNone;
      return unknown;
    }
    const TDI4720Reply reply = LivePacketReply(packet);
    const TReplyStatus status = CheckReply(reply, FBuffer);
    if (status == rsNeedMore) return std::nullopt;
    if (packet == lpStrayTrailer) {
      FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(ReplyLength(reply)));
      continue;
    }
    return Take(reply, status, packet == lpError ? csNone : csLiveCountHeader);
  }
  return std::nullopt;
}

}  // namespace kvt
