// The reply assembler on its own: bytes in, whole replies out, in every state the handler
// waits in, whatever way the line cuts the bytes.
#include <gtest/gtest.h>

#include "Device/Scale/UnitDI4720ReplyAssembler.h"
#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

// Joins the parts in order, so one Feed can carry several replies back to back.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> all;
  for (const auto& part : Parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Pads with blanks (0x20) to a fixed packet size, as the display and live packets expect.
std::vector<uint8_t> PaddedTo(std::vector<uint8_t> Head, std::size_t Size) {
  Head.resize(Size, 0x20);
  return Head;
}

// A memory block of Length bytes at First, as the scale frames it (255 bytes, no trailer).
std::vector<uint8_t> MemoryBlockReply(uint16_t First, uint16_t Length) {
  // The 0xA5 filler has no meaning. The assembler must cut the block by length alone, since a
  // block has no trailer.
  std::vector<uint8_t> reply(255, 0xA5);
  reply[0] = 0x02;
  WriteBE16(reply.data() + 1, First);
  // The last address is inclusive and wraps in 16 bits: 0x8031 with 247 bytes gives 0x8031 + 246 =
  // 0x8127.
  WriteBE16(reply.data() + 3, uint16_t(First + Length - 1));
  return reply;
}

// A comparable summary of each assembled reply, keeping only kind, reply, status and size, so
// whole output sequences can be compared with EXPECT_EQ.
struct TAssembled {
  TAssembledKind Kind;
  TDI4720Reply Reply;
  TReplyStatus Status;
  std::size_t Size;
  friend bool operator==(const TAssembled&, const TAssembled&) = default;
};

// Lets gtest print a TAssembled when a comparison fails.
std::ostream& operator<<(std::ostream& Out, const TAssembled& O) {
  return Out << "{kind " << int(O.Kind) << ", reply " << int(O.Reply) << ", status " << int(O.Status) << ", "
             << O.Size << " bytes}";
}

// Calls Next until it returns nothing, so all whole replies buffered so far are collected and
// partial bytes stay behind.
std::vector<TAssembled> DrainReplies(TReplyAssembler& A) {
  std::vector<TAssembled> out;
  while (auto r = A.Next()) out.push_back({r->Kind, r->Reply, r->Status, r->Bytes.size()});
  return out;
}

// Expect is the state set before feeding, After the state expected once all bytes are consumed,
// and Left the number of bytes still buffered.
struct TAssemblyCase {
  const char* Name;
  TCommandState4720 Expect;
  std::vector<uint8_t> Bytes;
  std::vector<TAssembled> Out;
  TCommandState4720 After;
  std::size_t Left = 0;
};

const std::vector<TAssemblyCase>& AssemblyCases() {
  // Built once and shared by both tests. In the live-count case the second bare trailer after the
  // display is a stray one: it is consumed but yields no reply, which is why four replies come out
  // of six parts. A memory block without its trailer moves the state to csWaitForOK.
  static const std::vector<TAssemblyCase> cases = {
      {"version", csVersionSw, WithTrailer(Bytes({0x00, 0xCA})), {{akReply, rpVersionSoftware, rsValid, 6}}, csNone},
      {"version, bad trailer", csVersionSw, Bytes({0x00, 0xCA, 'E', 'R', 0x0D, 0x0A}),
       {{akReply, rpVersionSoftware, rsInvalid, 6}}, csNone},
      {"weight table version", csVersionWt, WithTrailer(Bytes({0x24, 0x05, 0x17, 0x12, 0x30, 0x00, 0, 0})),
       {{akReply, rpVersionWeightTable, rsValid, 12}}, csNone},
      {"hardware id", csHardwareID, WithTrailer(Bytes({0x70, 0x12})), {{akReply, rpHardwareID, rsValid, 6}}, csNone},
      {"ok", csWaitForOK, WithTrailer({}), {{akReply, rpOK, rsValid, 4}}, csNone},
      {"display", csDisplay, WithTrailer(PaddedTo(Bytes({0x02, 0x00}), 38)), {{akReply, rpDisplay, rsValid, 42}}, csNone},
      {"key", csKey, WithTrailer(Bytes({0x04})), {{akReply, rpKey, rsValid, 5}}, csNone},
      {"memory block, then its trailer", csGetData, Concat({MemoryBlockReply(0x8031, 247), WithTrailer({})}),
       {{akReply, rpMemoryBlock, rsValid, 255}, {akReply, rpOK, rsValid, 4}}, csNone},
      {"memory block awaiting its trailer", csGetData, MemoryBlockReply(0, 240), {{akReply, rpMemoryBlock, rsValid, 255}},
       csWaitForOK},
      {"a reply and the start of the next one", csHardwareID, Concat({WithTrailer(Bytes({0x70, 0x12})), Bytes({0x4F})}),
       {{akReply, rpHardwareID, rsValid, 6}, {akRogueBytes, rpOK, rsInvalid, 1}}, csNone},
      {"idle: rogue bytes", csNone, Bytes({1, 2, 3}), {{akRogueBytes, rpOK, rsInvalid, 3}}, csNone},
      {"never entered state: rogue", csUpdateWeight, Bytes({1}), {{akRogueBytes, rpOK, rsInvalid, 1}}, csUpdateWeight},
      {"live count: start, display, stray OK, count line, reset",
       csLiveCountStart,
       Concat({WithTrailer({}), PaddedTo(Bytes({0x10, 0x00}), 38), WithTrailer({}), WithTrailer({}),
             WithTrailer(PaddedTo(Bytes({0x10, 0x01}), 17)), WithTrailer(Bytes({0x11, 0x02}))}),
       {{akReply, rpLiveStart, rsValid, 4},
        {akReply, rpLiveDisplay, rsValid, 42},
        {akReply, rpLiveCountLine, rsValid, 21},
        {akReply, rpLiveReset, rsValid, 6}},
       csLiveCountHeader},
      {"live count: a packet with a bad trailer", csLiveCountHeader, PaddedTo(Bytes({0x10, 0x03}), 15),
       {{akReply, rpLiveRefBank, rsInvalid, 15}}, csLiveCountHeader},
      {"live count: an error ends it", csLiveCountHeader, WithTrailer(Bytes({0x11, 0x04, 0x01, 0x02})),
       {{akReply, rpLiveError, rsValid, 8}}, csNone},
      {"live count: a header nobody knows drops the buffer", csLiveCountHeader, Bytes({0x12, 0x34, 0x10, 0x00}),
       {{akUnknownLivePacket, rpLiveHeader, rsInvalid, 4}}, csNone},
      {"live count: half a packet waits", csLiveCountHeader, Bytes({0x10, 0x01, 0x00}), {}, csLiveCountHeader, 3},
  };
  return cases;
}

// Each case gets a fresh assembler: Expect sets the state, the whole byte string is fed at once,
// and the output, final state and leftover count are then checked.
TEST(DI4720ReplyAssembler, RepliesOfEveryStateInOneRead) {
  for (const TAssemblyCase& c : AssemblyCases()) {
    SCOPED_TRACE(c.Name);
    TReplyAssembler a;
    a.Expect(c.Expect);
    a.Feed(c.Bytes);
    EXPECT_EQ(DrainReplies(a), c.Out);
    EXPECT_EQ(a.Expected(), c.After);
    EXPECT_EQ(a.Buffered(), c.Left);
  }
}

// Cut into single bytes, the same replies come out, each when its last byte arrives.
TEST(DI4720ReplyAssembler, RepliesCutIntoSingleBytes) {
  // The same cases, fed one byte at a time, must give the same sequence. Cases with no output have
  // nothing to compare, so they are skipped.
  for (const TAssemblyCase& c : AssemblyCases()) {
    SCOPED_TRACE(c.Name);
    if (c.Out.empty()) continue;
    // Rogue bytes come out as they arrive, and an unknown live header drops only what is
    // buffered with it: those depend on the cut.
    if (c.Expect == csNone || c.Expect == csUpdateWeight || c.Out.front().Kind == akUnknownLivePacket) continue;
    TReplyAssembler a;
    a.Expect(c.Expect);
    std::vector<TAssembled> out;
    for (uint8_t byte : c.Bytes) {
      // Replies are drained after every byte. Buffered must then be 0, which shows each reply was
      // released on its last byte and not held back.
      a.Feed(std::span(&byte, 1));
      for (const TAssembled& o : DrainReplies(a)) {
        out.push_back(o);
        // Handed out with its last byte, not later.
        EXPECT_EQ(a.Buffered(), 0u);
      }
    }
    // Only the sequence and final state are compared. Leftover bytes are already checked by the
    // all-at-once test.
    EXPECT_EQ(out, c.Out);
    EXPECT_EQ(a.Expected(), c.After);
  }
}

// Without Clear, the 3 buffered bytes would precede the trailer and spoil the OK reply. After
// Clear, the new Expect and the trailer alone make a valid reply.
TEST(DI4720ReplyAssembler, ClearDropsWhatIsBuffered) {
  TReplyAssembler a;
  a.Expect(csVersionSw);
  a.Feed(Bytes({0x00, 0xCA, 0x4F}));
  a.Clear();
  a.Expect(csWaitForOK);
  a.Feed(WithTrailer({}));
  const std::optional<TAssembledReply> r = a.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reply, rpOK);
  EXPECT_EQ(r->Status, rsValid);
  // From records the state the reply was assembled in. That is the state set after Clear, not the
  // earlier csVersionSw.
  EXPECT_EQ(r->From, csWaitForOK);
}

}  // namespace
}  // namespace kvt::test
