// Fuzz target for the scale's replies: whatever bytes the scale sends, in whatever
// pieces, the reply assembler hands out only whole replies of their kind's length and
// never keeps more than one incomplete reply; the reply checks and parsers read only what
// they are given, agree on where a reply ends, and give values inside the protocol's
// bounds (a memory block of 1 to 247 bytes inside its reply, a weight-table date that is
// a real date).
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>

#include "Device/Scale/UnitDI4720ReplyAssembler.h"

namespace {

using namespace kvt;

void Check(bool Condition) {
  if (!Condition) std::abort();
}

void ParseWhole(TDI4720Reply Kind, std::span<const uint8_t> Reply) {
  switch (Kind) {
    case rpVersionSoftware: {
      const TSoftwareVersion version = ParseSoftwareVersion(Reply);
      Check(version.Version >= 0 && version.Version <= 40.95 + 1e-9);
      break;
    }
    case rpVersionWeightTable:
      if (const auto date = ParseWeightTableVersion(Reply)) Check(*date > 0);
      break;
    case rpHardwareID: Check(ParseHardwareID(Reply) <= 0xFFFF); break;
    case rpMemoryBlock:
      if (const auto block = ParseMemoryBlock(Reply)) {
        Check(!block->Data.empty() && block->Data.size() <= MaxMemoryReadLength);
        Check(block->Data.data() >= Reply.data() && block->Data.data() + block->Data.size() <= Reply.data() + Reply.size());
        Check(block->Last - block->First + 1 == int(block->Data.size()));
      }
      break;
    case rpDisplay: ParseDisplayReply(Reply); break;
    case rpLiveError:
      ParseLiveErrorBytes(Reply);
      LiveErrorCode(Reply);
      break;
    default: break;
  }
}

// The first byte picks the state the host waits in, the second the size of the pieces the
// line delivers; the rest is the stream. The handler re-arms the state it needs after each
// reply: here the waiting state is kept, as for a run of identical commands.
void Assemble(std::span<const uint8_t> Input) {
  if (Input.size() < 2) return;
  const auto state = static_cast<TCommandState4720>(Input[0] % (csLiveCountRefBank + 1));
  const std::size_t piece = Input[1] % 64 + 1;
  const std::span<const uint8_t> stream = Input.subspan(2);
  TReplyAssembler assembler;
  assembler.Expect(state);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    assembler.Feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (std::optional<TAssembledReply> reply = assembler.Next()) {
      if (reply->Kind == akReply) {
        Check(reply->Bytes.size() == ReplyLength(reply->Reply));
        Check(reply->Status != rsNeedMore);
        Check(CheckReply(reply->Reply, reply->Bytes) == reply->Status);
        ParseWhole(reply->Reply, reply->Bytes);
      } else {
        Check(!reply->Bytes.empty());
      }
      if (assembler.Expected() == csNone && !InLiveCount(state)) assembler.Expect(state);
    }
    // Nothing whole is left behind: at most one reply is still incomplete.
    Check(assembler.Buffered() < ReplyLength(rpMemoryBlock));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  const std::span<const uint8_t> bytes(Data, Size);
  for (int kind = rpOK; kind <= rpLiveStrayTrailer; ++kind) {
    const auto reply = static_cast<TDI4720Reply>(kind);
    const TReplyStatus status = CheckReply(reply, bytes);
    // Whole exactly when its length is there; and then a prefix of the buffer.
    Check((status == rsNeedMore) == (Size < ReplyLength(reply)));
    if (status == rsNeedMore) continue;
    const std::span<const uint8_t> whole = ReplyBytes(reply, bytes);
    Check(whole.data() == Data && whole.size() == ReplyLength(reply));
    ParseWhole(reply, whole);
  }
  if (Size >= 2) ClassifyLiveHeader(bytes);
  Assemble(bytes);
  return 0;
}
