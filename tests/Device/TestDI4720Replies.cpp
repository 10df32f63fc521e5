// Reply parsers and command frames against the protocol's byte tables and worked examples.
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

// CheckReply judges a buffer against the reply the caller is waiting for. It returns rsNeedMore
// while the buffer is shorter than that reply's fixed length, rsInvalid when a header or trailer
// does not match, and rsValid otherwise. Memory blocks are the one reply here with no trailer: 255
// bytes are whole and 254 still need more.
TEST(DI4720Replies, WholenessAndFraming) {
  struct TCase {
    const char* Name;
    TDI4720Reply Reply;
    std::vector<uint8_t> Bytes;
    TReplyStatus Status;
  };
  // "ok short" holds three of the trailer's four bytes, so it waits. "ok wrong" has full length
  // with a wrong second byte, so it is refused rather than left waiting.
  const TCase cases[] = {
      {"ok", rpOK, WithTrailer({}), rsValid},
      {"ok short", rpOK, Bytes({0x4F, 0x4B, 0x0D}), rsNeedMore},
      {"ok wrong", rpOK, Bytes({0x4F, 0x58, 0x0D, 0x0A}), rsInvalid},
      {"version", rpVersionSoftware, WithTrailer(Bytes({0x00, 0xCA})), rsValid},
      {"version bad trailer", rpVersionSoftware, Bytes({0x00, 0xCA, 0x45, 0x52, 0x0D, 0x0A}), rsInvalid},
      {"key", rpKey, WithTrailer(Bytes({0x04})), rsValid},
      {"display", rpDisplay, WithTrailer([] { auto b = Bytes({0x02, 0x00}); b.resize(38, 0x20); return b; }()), rsValid},
      {"display bad header", rpDisplay, WithTrailer([] { auto b = Bytes({0x02, 0x01}); b.resize(38, 0x20); return b; }()),
       rsInvalid},
      {"memory block has no trailer", rpMemoryBlock, std::vector<uint8_t>(255, 0xEE), rsValid},
      {"memory block short", rpMemoryBlock, std::vector<uint8_t>(254, 0), rsNeedMore},
      {"live header", rpLiveHeader, Bytes({0x10, 0x01}), rsValid},
      {"live reset", rpLiveReset, WithTrailer(Bytes({0x10, 0x02})), rsValid},
      {"live stray", rpLiveStrayTrailer, WithTrailer({}), rsValid},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckReply(c.Reply, c.Bytes), c.Status);
  }
}

// Each proper prefix, from the empty span up to one byte short of the 6-byte reply, must report
// rsNeedMore. Only the full reply reports rsValid, so a reply cut by the line is never handed out
// early.
TEST(DI4720Replies, SplitReplyIsWholeOnlyWithItsLastByte) {
  const auto reply = WithTrailer(Bytes({0x10, 0xCA}));
  for (std::size_t n = 0; n < reply.size(); ++n)
    EXPECT_EQ(CheckReply(rpVersionSoftware, std::span(reply).first(n)), rsNeedMore) << n;
  EXPECT_EQ(CheckReply(rpVersionSoftware, reply), rsValid);
}

// A single read can carry a reply followed by the start of the next one. CheckReply must accept a
// buffer longer than the reply it expects.
TEST(DI4720Replies, TwoRepliesInOneRead) {
  auto buffer = WithTrailer(Bytes({0x70, 0x12}));  // hardware id
  const auto second = WithTrailer({});             // the OK of a lock
  buffer.insert(buffer.end(), second.begin(), second.end());
  ASSERT_EQ(CheckReply(rpHardwareID, buffer), rsValid);
  EXPECT_EQ(ParseHardwareID(ReplyBytes(rpHardwareID, buffer)), 4720u);
  // ReplyLength gives the fixed size of the first reply: 2 data bytes plus the 4-byte trailer, so
  // 6. Skipping that many bytes leaves exactly the following reply.
  const auto rest = std::span(buffer).subspan(ReplyLength(rpHardwareID));
  EXPECT_EQ(CheckReply(rpOK, rest), rsValid);
}

TEST(DI4720Replies, VersionWords) {
  // The version word is read big-endian. Here the high byte 0x10 selects pm4700AndAbove, which
  // carries no device code. The low byte 0xCA = 202 is read in hundredths, giving 2.02.
  const TSoftwareVersion above = ParseSoftwareVersion(WithTrailer(Bytes({0x10, 0xCA})));
  EXPECT_EQ(above.Mode, pm4700AndAbove);
  EXPECT_DOUBLE_EQ(above.Version, 2.02);
  EXPECT_EQ(above.DeviceCode, 0u);
  // With high byte 0x00 the word means the 4720's own format: DeviceCode becomes 4720 and Word
  // keeps the raw value 0x00CA.
  const TSoftwareVersion own = ParseSoftwareVersion(WithTrailer(Bytes({0x00, 0xCA})));
  EXPECT_EQ(own.Mode, pm4720);
  EXPECT_EQ(own.DeviceCode, 4720u);
  EXPECT_DOUBLE_EQ(own.Version, 2.02);
  EXPECT_EQ(own.Word, 0x00CA);
}

TEST(DI4720Replies, HardwareIdIsLittleEndian) {
  // Low byte first: 0x70 + 0x12 × 256 = 112 + 4608 = 4720. Likewise 0x5C gives 92 + 4608 = 4700,
  // and 0x66 gives 102 + 4608 = 4710.
  EXPECT_EQ(ParseHardwareID(WithTrailer(Bytes({0x70, 0x12}))), 4720u);
  EXPECT_EQ(ParseHardwareID(WithTrailer(Bytes({0x5C, 0x12}))), 4700u);
  EXPECT_EQ(ParseHardwareID(WithTrailer(Bytes({0x66, 0x12}))), 4710u);
}

TEST(DI4720Replies, WeightTableVersionIsBcd) {
  // Each byte is two BCD digits: 0x24 → 24, taken as year 2024, then month 03, day 15, hour 09,
  // minute 00, second 00.
  auto date = ParseWeightTableVersion(WithTrailer(Bytes({0x24, 0x03, 0x15, 0x09, 0x00, 0x00, 0, 0})));
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, EncodeDateTime(2024, 3, 15, 9, 0, 0));
  // Month byte 0x13 reads as 13, which is not a valid month, so the parser returns no date rather
  // than a wrong one.
  EXPECT_FALSE(ParseWeightTableVersion(WithTrailer(Bytes({0x24, 0x13, 0x15, 0x09, 0x00, 0x00, 0, 0}))));
}

// Builds a 255-byte block with the first address big-endian at offset 1 and the last address at
// offset 3. Data starts at offset 6.
std::vector<uint8_t> MemoryBlock(uint16_t First, uint16_t Last) {
  std::vector<uint8_t> block(255, 0);
  block[0] = 0x04;
  WriteBE16(&block[1], First);
  WriteBE16(&block[3], Last);
  // The payload counts 0, 1, 2, … from offset 6. Data[k] == k therefore proves the parsed data
  // starts at offset 6 and its length follows the address range.
  for (std::size_t i = 6; i < 255; ++i) block[i] = static_cast<uint8_t>(i - 6);
  return block;
}

TEST(DI4720Replies, MemoryBlocks) {
  // The range 0x8031 to 0x8031 + 246 is inclusive, so it holds 247 bytes. That is the largest
  // block accepted, since 248 is refused below.
  const std::vector<uint8_t> reply = MemoryBlock(0x8031, 0x8031 + 246);
  auto block = ParseMemoryBlock(reply);  // the data points into the reply
  ASSERT_TRUE(block);
  EXPECT_EQ(block->First, 0x8031);
  ASSERT_EQ(block->Data.size(), 247u);
  EXPECT_EQ(block->Data[0], 0);
  EXPECT_EQ(block->Data[246], 246);
  // 0x7FF0 to 0x7FFF inclusive is 16 bytes. A block shorter than 247 is accepted, and its Data is
  // cut to that length.
  EXPECT_EQ(ParseMemoryBlock(MemoryBlock(0x7FF0, 0x7FFF))->Data.size(), 16u);
  EXPECT_FALSE(ParseMemoryBlock(MemoryBlock(0x8031, 0x8030)));        // last below first
  EXPECT_FALSE(ParseMemoryBlock(MemoryBlock(0x0000, 247)));           // 248 bytes
  EXPECT_FALSE(ParseMemoryBlock(MemoryBlock(0xFFFF, 0x0000)));        // wraps around
  // A buffer short of 255 bytes breaks ParseMemoryBlock's precondition and throws. Only
  // well-formed but out-of-range addresses return an empty result.
  EXPECT_THROW(ParseMemoryBlock(std::vector<uint8_t>(254, 0)), EMessageSystemAssertion);
}

TEST(DI4720Replies, DisplayReply) {
  // The display reply is a 2-byte header plus 36 bytes of text, 38 in all. The trailer brings it
  // to 42. GetCountText drops the trailing blanks of "12  ".
  auto reply = Bytes({0x02, 0x00, '1', '2', ' ', ' '});
  reply.resize(2 + 36, ' ');
  reply = WithTrailer(reply);
  const TDI4720Display display = ParseDisplayReply(reply);
  EXPECT_EQ(display.GetCountText(), "12");
  EXPECT_TRUE(display.HasOKTrailer());
}

TEST(DI4720Replies, LivePacketHeaders) {
  struct TCase {
    uint16_t Header;
    TLivePacket Packet;
    std::size_t Length;
  };
  // Packet types 01 to 04 are recognised under both high bytes 0x10 and 0x11, but display only as
  // 0x1000, so 0x1100 is unknown. An unknown packet's length is just its 2 header bytes.
  const TCase cases[] = {{0x1000, lpDisplay, 42},   {0x1001, lpCountLine, 21}, {0x1101, lpCountLine, 21},
                         {0x1002, lpReset, 6},       {0x1102, lpReset, 6},      {0x1003, lpRefBank, 15},
                         {0x1103, lpRefBank, 15},    {0x1004, lpError, 8},      {0x1104, lpError, 8},
                         {0x4F4B, lpStrayTrailer, 4}, {0x2000, lpUnknown, 2},   {0x1100, lpUnknown, 2},
                         {0x1005, lpUnknown, 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Header);
    EXPECT_EQ(ClassifyLiveHeader(c.Header), c.Packet);
    EXPECT_EQ(ReplyLength(LivePacketReply(c.Packet)), c.Length);
  }
  // A single byte cannot form the 16-bit header, so it classifies as unknown instead of reading
  // past the span.
  EXPECT_EQ(ClassifyLiveHeader(Bytes({0x10})), lpUnknown);
  const auto error = WithTrailer(Bytes({0x10, 0x04, 0x03, 0x02}));
  EXPECT_EQ(CheckReply(rpLiveError, error), rsValid);
  EXPECT_EQ(ParseLiveErrorBytes(error)[0], 0x03);
  // The two error bytes 0x03, 0x02 are taken low byte first: 0x03 + 0x02 × 256 = 0x0203.
  EXPECT_EQ(LiveErrorCode(error), 0x0203);  // read little-endian
}

TEST(DI4720Frames, Crc16Xmodem) {
  const std::string check = "123456789";
  // 0x31C3 is the published check value of CRC-16/XMODEM for the string "123456789". An empty
  // input returns the initial value 0.
  EXPECT_EQ(Crc16Xmodem({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0x31C3);
  EXPECT_EQ(Crc16Xmodem({}), 0);
}

TEST(DI4720Frames, CommandBytes) {
  struct TCase {
    TDi4720Command Command;
    std::vector<uint8_t> Frame;
    const char* Description;
  };
  // Lock and KeepLockedOn send the same frame, and live-count stop and reset-state share one
  // single-byte frame. An empty frame means the command sends nothing on the line; such commands
  // differ only in their description.
  const TCase cases[] = {
      {cmdVersionSoftware, Bytes({0x24, 0x4D, 0x53, 0x06}), "VERS"},
      {cmdVersionWeightTable, Bytes({0x24, 0x4D, 0x53, 0x07}), "VERW"},
      {cmdDisplay, Bytes({0x24, 0x4D, 0x53, 0x02}), "DISP"},
      {cmdLock, Bytes({0x24, 0x4D, 0x53, 0x09}), "LOCK"},
      {cmdKeepLockedOn, Bytes({0x24, 0x4D, 0x53, 0x09}), "LOCK"},
      {cmdUnlock, Bytes({0x24, 0x4D, 0x53, 0x0A}), "UNLK"},
      {cmdClearCount, Bytes({0x24, 0x4D, 0x53, 0x0B}), "CLRC"},
      {cmdClearCurrentCount, Bytes({0x24, 0x4D, 0x53, 0x0E}), "CLCC"},
      {cmdEnableCC, Bytes({0x24, 0x4D, 0x53, 0x0C}), "ENCC"},
      {cmdDisableCC, Bytes({0x24, 0x4D, 0x53, 0x0D}), "DICC"},
      {cmdReset, Bytes({0x24, 0x4D, 0x53, 0x0F}), "RESE"},
      {cmdLiveCountStart, Bytes({0x24, 0x4D, 0x53, 0x10}), "LIVE"},
      {cmdHardwareID, Bytes({0x24, 0x4D, 0x53, 0xF0}), "HWID"},
      {cmdLiveCountStop, Bytes({0x51}), "STOP"},
      {cmdResetState, Bytes({0x51}), "WAIT"},
      {cmdGetCount, {}, "GCNT"},
      {cmdGetWeightTable, {}, "GWTB"},
      {cmdKeepLockedOff, {}, ""},
      {cmdGetMachineData, {}, "FAIL"},
      {cmdCountLine, {}, "FAIL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(CommandName(c.Command));
    EXPECT_EQ(CommandFrame(c.Command), c.Frame);
    EXPECT_EQ(CommandDescription(c.Command), c.Description);
  }
  // A key press appends the key's code as a fifth byte after the command byte. The description
  // names the key, so kMENU and kOK give different texts.
  EXPECT_EQ(CommandFrame(cmdKeyPress, kOK), Bytes({0x24, 0x4D, 0x53, 0x01, 0x04}));
  EXPECT_EQ(CommandDescription(cmdKeyPress, kMENU), "KEYA");
  EXPECT_EQ(CommandDescription(cmdKeyPress, kOK), "KEYE");
}

TEST(DI4720Frames, MemoryReadNamesFirstAndLastAddress) {
  // The frame carries the first and the last address, not a count: 0x8031 + 247 − 1 = 0x8127. The
  // description is the first address followed by the count in hex, 247 = 0xF7.
  EXPECT_EQ(CommandFrame(cmdGetData, kMENU, 0x8031, 247), Bytes({0x24, 0x4D, 0x53, 0x04, 0x80, 0x31, 0x81, 0x27}));
  EXPECT_EQ(CommandDescription(cmdGetData, kMENU, 0x8031, 247), "R8031F7");
  // Reading 1 byte at 0xFFFF makes first and last both 0xFFFF. A count of 0, or a range running
  // past 0xFFFF, throws.
  EXPECT_EQ(MemoryReadFrame(0xFFFF, 1), Bytes({0x24, 0x4D, 0x53, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_THROW(MemoryReadFrame(0x1000, 0), EMessageSystemAssertion);
  EXPECT_THROW(MemoryReadFrame(0xFFFF, 2), EMessageSystemAssertion);
}

TEST(DI4720Frames, MemoryWriteFrameWithCrc) {
  const auto data = Bytes({0xDE, 0xAD, 0xBE, 0xEF});
  // The write frame is always 64 bytes: 4 prefix bytes, start address big-endian at 4–5, the
  // length at 6, then the data, zero padding up to byte 62, and a big-endian CRC over bytes 0–61.
  const auto frame = MemoryWriteFrame(0x0040, data);
  ASSERT_EQ(frame.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 11),
            Bytes({0x24, 0x4D, 0x53, 0x14, 0x00, 0x40, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_TRUE(std::all_of(frame.begin() + 11, frame.begin() + 62, [](uint8_t b) { return b == 0; }));
  const uint16_t crc = Crc16Xmodem(std::span(frame).first(62));
  EXPECT_EQ(frame[62], crc >> 8);
  EXPECT_EQ(frame[63], crc & 0xFF);
  // The description is 'W', the start 0040 in four hex digits and the length 04 in two.
  EXPECT_EQ(CommandDescription(cmdSetData, kMENU, 0x0040, 4), "W004004");

  // 0x7FC9 + 55 − 1 = 0x7FFF, so the write ends exactly at 0x7FFF. Starting one byte later, it
  // would reach 0x8000 and is refused.
  EXPECT_EQ(MemoryWriteFrame(0x7FC9, std::vector<uint8_t>(55, 1)).size(), 64u);  // ends at 0x7FFF
  EXPECT_THROW(MemoryWriteFrame(0x7FCA, std::vector<uint8_t>(55, 1)), EMessageSystemAssertion);  // crosses 0x8000
  // 7 header bytes plus 55 data bytes fill the 62 bytes before the CRC, so 56 do not fit. Empty
  // data and a range wrapping past 0xFFFF are refused as well.
  EXPECT_THROW(MemoryWriteFrame(0x0000, std::vector<uint8_t>(56, 1)), EMessageSystemAssertion);
  EXPECT_THROW(MemoryWriteFrame(0x0000, {}), EMessageSystemAssertion);
  EXPECT_THROW(MemoryWriteFrame(0xFFFF, std::vector<uint8_t>(2, 1)), EMessageSystemAssertion);
}

}  // namespace
}  // namespace kvt::test
