#pragma once
// TReplyAssembler: the scale's replies put together from the bytes the line delivers.
//
// Replies carry no length field: what the host waits for (a TCommandState4720) fixes the
// length of the next reply. The assembler keeps the bytes that have arrived and, told what
// is expected, hands out each reply once it is whole, with the framing verdict of its
// check (CheckReply). It knows the live count's packets (a 2-byte header names the body
// that follows) and the block-then-trailer shape of a memory read, and nothing else: no
// bus, no clock, no answers to anyone. The protocol handler feeds it and acts on what
// comes out; the fuzzer feeds it anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Device/Scale/UnitDI4720HandlerReplies.h"

namespace kvt {

// What the host waits for. Byte counts are those of the complete reply.
enum TCommandState4720 : uint8_t {
  csNone,              // 0: idle; bytes that arrive are discarded
  csVersionSw,         // 1: 6 bytes
  csVersionWt,         // 2: 12 bytes
  csHardwareID,        // 3: 6 bytes
  csWaitForOK,         // 4: the OK trailer alone
  csUpdateWeight,      // 5: never entered
  csGetData,           // 6: a 255-byte memory block, then csWaitForOK for its trailer
  csDisplay,           // 7: 42 bytes
  csKey,               // 8: 5 bytes
  csLiveCountStart,    // 9: 4 bytes
  csLiveCountHeader,   // 10: a 2-byte live packet header
  csLiveCountDisplay,  // 11: 40 bytes
  csLiveCountLine,     // 12: 19 bytes
  csLiveCountReset,    // 13: 4 bytes
  csLiveCountRefBank   // 14: 13 bytes
};
const char* HandlerStateName(TCommandState4720 State) noexcept;

// Whether the state is one of the live count's (its start included).
bool InLiveCount(TCommandState4720 State) noexcept;

enum TAssembledKind : uint8_t {
  akReply,              // a whole reply of kind Reply
  akRogueBytes,         // bytes nobody waits for (idle): all of them, discarded
  akUnknownLivePacket   // a live header the protocol does not know: the buffer is dropped
};

struct TAssembledReply {
  TAssembledKind Kind = akReply;
  TDI4720Reply Reply = rpOK;
  TReplyStatus Status = rsValid;  // rsValid or rsInvalid (framing)
  TCommandState4720 From = csNone;  // what was expected when it came
  std::vector<uint8_t> Bytes;     // the whole reply (a live packet with its header)
};

class TReplyAssembler {
public:
  // What the host waits for from now on.
  void Expect(TCommandState4720 State) noexcept { FState = State; }
  TCommandState4720 Expected() const noexcept { return FState; }

  void Feed(std::span<const uint8_t> Bytes);
  // The next whole reply, or nothing until more bytes come. After a reply the assembler
  // expects what follows it: nothing after a simple reply or a live error, the trailer after
  // a memory block, the next packet header within a live count.
  std::optional<TAssembledReply> Next();

  void Clear() noexcept { FBuffer.clear(); }
  std::size_t Buffered() const noexcept { return FBuffer.size(); }

private:
  TAssembledReply Take(TDI4720Reply Reply, TReplyStatus Status, TCommandState4720 After);
  std::optional<TAssembledReply> LivePacket();

  TCommandState4720 FState = csNone;
  std::vector<uint8_t> FBuffer;
};

}  // namespace kvt
