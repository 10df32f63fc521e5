// The scale simulator's frame handling and encodings, checked against the protocol's
// byte tables without a terminal.
#include "ScaleDevice.h"
#include "ScaleFaults.h"
#include "ScaleProtocol.h"
#include "ScaleRecords.h"
#include "ScaleScripts.h"

#include <gtest/gtest.h>

namespace kvt::sim::scale {
namespace {

TBytes B(std::string_view text) { return TBytes(text.begin(), text.end()); }
std::string Text(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ScaleProtocol, Crc16XmodemGivesTheStandardCheckValue) {
  // 0x31C3 is the well-known check value of CRC-16/XMODEM for "123456789"; empty input leaves the
  // initial value of 0.
  EXPECT_EQ(Crc16Xmodem(B("123456789")), 0x31C3);
  EXPECT_EQ(Crc16Xmodem({}), 0x0000);
}

TEST(ScaleProtocol, ScansHostFramesByTheirOpcodeLengths) {
  struct Case {
    std::string input;
    TFrameStatus status;
    std::size_t length;
    TScaleRequest request;
  };
  // Each case gives the bytes seen so far. A lone Q is a one-byte stop, and "$MS" plus an opcode
  // is four bytes. Opcodes 0x01, 0x04 and 0x14 need 1, 4 and 60 more bytes, so a read frame is 8
  // bytes and a write frame 64. An unknown opcode still ends a four-byte frame, while a bad prefix
  // is junk of length 1, one byte to drop before scanning again.
  const std::vector<Case> cases{
      {"Q", fsFrame, 1, rqStop},
      {"$MS\x06", fsFrame, 4, rqVersion},
      {std::string("$MS\x07", 4), fsFrame, 4, rqTableVersion},
      {std::string("$MS\xF0", 4), fsFrame, 4, rqHardwareId},
      {"$MS\x01", fsNeedMore, 0, rqKeyPress},
      {std::string("$MS\x01\x04", 5), fsFrame, 5, rqKeyPress},
      {std::string("$MS\x04\x80\x31\x81", 7), fsNeedMore, 0, rqRead},
      {std::string("$MS\x04\x80\x31\x81\x27", 8), fsFrame, 8, rqRead},
      {std::string("$MS\x14") + std::string(59, '\0'), fsNeedMore, 0, rqWrite},
      {std::string("$MS\x14") + std::string(60, '\0'), fsFrame, 64, rqWrite},
      {std::string("$MS\x99", 4), fsFrame, 4, rqUnknown},
      {"$M", fsNeedMore, 0, rqUnknown},
      {"$MX", fsJunk, 1, rqUnknown},
      {"x$MS", fsJunk, 1, rqUnknown},
      {"", fsNeedMore, 0, rqUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TFrameScan scan = ScanHostInput(B(c.input));
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.length, c.length);
    // For junk only the length counts; the request is not checked.
    if (c.status != fsJunk) {
      EXPECT_EQ(scan.request, c.request);
    }
  }
}

TEST(ScaleProtocol, RepliesHaveTheirFixedLengthsAndTrailers) {
  const TBytes ok{0x4F, 0x4B, 0x0D, 0x0A};
  std::array<std::uint8_t, 36> display{};
  std::array<std::uint8_t, 8> stamp{0x24, 0x02, 0x29, 0x10, 0x30, 0x00, 0, 0};
  // The version goes out big-endian, 0x10CA as 10 CA, while the hardware id goes out
  // little-endian: 4720 is 0x1270, sent as 70 12. Every reply ends in OK CR LF.
  EXPECT_EQ(VersionReply(0x10CA), (TBytes{0x10, 0xCA, 0x4F, 0x4B, 0x0D, 0x0A}));
  EXPECT_EQ(HardwareIdReply(4720), (TBytes{0x70, 0x12, 0x4F, 0x4B, 0x0D, 0x0A}));
  EXPECT_EQ(TableVersionReply(stamp), (TBytes{0x24, 0x02, 0x29, 0x10, 0x30, 0x00, 0, 0, 0x4F, 0x4B, 0x0D, 0x0A}));
  TBytes displayReply = DisplayReply(display);
  // 42 bytes: two leading bytes, the 36 display bytes and the 4-byte trailer.
  ASSERT_EQ(displayReply.size(), 42u);
  EXPECT_EQ(displayReply[0], 0x02);
  EXPECT_EQ(displayReply[1], 0x00);
  EXPECT_TRUE(std::equal(ok.begin(), ok.end(), displayReply.end() - 4));
  EXPECT_EQ(KeyReply(4), (TBytes{0x04, 0x4F, 0x4B, 0x0D, 0x0A}));
  EXPECT_EQ(OkReply(), ok);
}

TEST(ScaleProtocol, ReadBlockCarriesTheRangeAndTheDataAtByteSix) {
  std::vector<std::uint8_t> memory(0x10000);
  // Each byte is its address times 7, mod 256, so data copied from the wrong offset would not
  // match.
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 7);
  // The range is inclusive: 0x8031 to 0x8127 is 247 bytes, placed from byte 6. That leaves bytes
  // 253 and 254 as padding in the 255-byte block; the range itself stands big-endian in bytes 1 to
  // 4.
  TBytes block = ReadBlock(0x8031, 0x8031 + 246, memory);
  ASSERT_EQ(block.size(), 255u);
  EXPECT_EQ((TBytes{block.begin() + 1, block.begin() + 5}), (TBytes{0x80, 0x31, 0x81, 0x27}));
  EXPECT_TRUE(std::equal(block.begin() + 6, block.begin() + 6 + 247, memory.begin() + 0x8031));
  EXPECT_EQ(block[6 + 247], 0);  // after the data: padding

  TBytes full = ReadBlock(0x0000, 0xFFFF, memory);  // more than fits: the block holds what fits
  ASSERT_EQ(full.size(), 255u);
  // Bytes 6 to 254 give room for 249 data bytes, so the last one holds memory[248].
  EXPECT_EQ(full[254], memory[248]);
}

// A 64-byte write frame: the four-byte prefix, the address big-endian and the length byte. Then
// come 55 data bytes, the first `length` of them `fill` and the rest zero, and finally the CRC of
// those 62 bytes, big-endian.
TBytes WriteFrame(std::uint16_t address, std::uint8_t length, std::uint8_t fill) {
  TBytes frame = B("$MS\x14");
  frame.push_back(static_cast<std::uint8_t>(address >> 8));
  frame.push_back(static_cast<std::uint8_t>(address));
  frame.push_back(length);
  for (int i = 0; i < 55; ++i) frame.push_back(i < length ? fill : 0);
  std::uint16_t crc = Crc16Xmodem(frame);
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc));
  return frame;
}

TEST(ScaleProtocol, WriteFramesAreCheckedForCrcLengthAndAddressRules) {
  struct Case {
    const char* name;
    TBytes frame;
    TWriteVerdict verdict;
  };
  // Flipping the CRC's low bit leaves the frame otherwise valid, so only the CRC check can refuse
  // it.
  TBytes badCrc = WriteFrame(0x8100, 10, 0xAB);
  badCrc.back() ^= 1;
  // 0x7FEC + 20 ends at 0x7FFF and 0xFFC9 + 55 at 0xFFFF, and both are accepted. 0x7FF0 + 20 runs
  // across 0x8000 and 0xFFF0 + 20 past the top of memory. The length must lie from 1 to 55.
  const std::vector<Case> cases{
      {"ordinary", WriteFrame(0x8100, 10, 0xAB), wvAccepted},
      {"55 bytes", WriteFrame(0x0000, 55, 0x11), wvAccepted},
      {"ends at the top of the lower half", WriteFrame(0x7FEC, 20, 1), wvAccepted},
      {"ends at the top of memory", WriteFrame(0xFFC9, 55, 1), wvAccepted},
      {"bad CRC", badCrc, wvBadCrc},
      {"no data", WriteFrame(0x8100, 0, 0), wvBadLength},
      {"56 bytes", WriteFrame(0x8100, 56, 0), wvBadLength},
      {"crosses 0x8000", WriteFrame(0x7FF0, 20, 1), wvCrossesHalf},
      {"beyond memory", WriteFrame(0xFFF0, 20, 1), wvBeyondMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWriteCheck check = CheckWriteFrame(c.frame);
    EXPECT_EQ(check.verdict, c.verdict);
    if (c.verdict == wvAccepted) {
      // Accepted data holds as many bytes as the length byte at offset 6 says, not the full 55.
      EXPECT_EQ(check.data.size(), c.frame[6]);
    }
  }
}

TEST(ScaleRecords, CurrencyAndDenominationCodesFollowTheTables) {
  EXPECT_EQ(PackCurrency("EUR"), 0x16B2);
  EXPECT_EQ(UnpackCurrency(0x16B2), "EUR");
  // Zero unpacks to "@@@" rather than failing, and fewer than three letters cannot be packed.
  EXPECT_EQ(UnpackCurrency(0), "@@@");
  EXPECT_THROW(PackCurrency("EU"), std::invalid_argument);
  struct Case {
    std::uint32_t hundredths;
    bool coin;
    std::optional<std::uint8_t> code;
  };
  // A 7-hundredth coin has no code, and a code is not unique across kinds: 0x25 stands for 500
  // hundredths as a coin and for 50000 as a note.
  const std::vector<Case> cases{
      {50, true, 0x15},      {5, true, 0x05},       {1, true, 0x01},     {25, true, 0x19},
      {200, true, 0x22},     {500, true, 0x25},     {50000, false, 0x25}, {500, false, 0x05},
      {10000, false, 0x21},  {100, false, 0x01},    {7, true, std::nullopt},
      // The power for the high nibble 6 is 10 000 000: one million has no code.
      {10000000, false, 0x51}, {100000000, false, std::nullopt}, {1000000000, false, 0x61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hundredths);
    EXPECT_EQ(DenominationCode(c.hundredths, c.coin), c.code);
  }
}

TEST(ScaleRecords, CountBlocksLieAtTheirAddresses) {
  // Blocks lie 1044 bytes apart from 0x8031, so block 29 starts at 0x8031 + 29 × 1044 = 0xF675;
  // index 30 is refused.
  EXPECT_EQ(CountBlockAddress(0), 0x8031);
  EXPECT_EQ(CountBlockAddress(1), 0x8031 + 1044);
  EXPECT_EQ(CountBlockAddress(29), 0xF675);
  EXPECT_THROW(CountBlockAddress(30), std::invalid_argument);
}

TEST(ScaleRecords, CountBlockEncodesTheWorkedExamples) {
  auto counts = ParseCounts(nlohmann::json::parse(R"({"counts": [{
      "date": "2024-05-21", "time": "10:30:15", "reference": 1201, "bank": 3, "total": 1234.56,
      "records": [
        {"type": "Coin", "denomination": 0.50, "count": 40},
        {"type": "Note", "denomination": 500, "count": 2, "version": 2},
        {"type": "Roll", "denomination": 0.50, "packageCount": 40, "count": 3},
        {"type": 250, "denomination": 0.05, "packageCount": 50, "count": 1},
        {"type": "Voucher", "denomination": 10.00, "count": 2},
        {"type": 5, "denomination": 45.90, "count": 12}
      ]}]})"));
  ASSERT_EQ(counts.size(), 1u);
  auto block = EncodeCountBlock(counts[0]);
  auto at = [&block](std::size_t offset, std::size_t length) {
    return TBytes(block.begin() + static_cast<std::ptrdiff_t>(offset), block.begin() + static_cast<std::ptrdiff_t>(offset + length));
  };
  // Header: date bits 0-6 year - 2000, 7-10 month, 11-15 day (little-endian); time bits
  // 0-5 second, 6-11 minute, 12-16 hour (little-endian); reference big-endian.
  EXPECT_EQ(at(1, 2), (TBytes{0x98, 0xAA}));
  EXPECT_EQ(at(3, 3), (TBytes{0x8F, 0xA7, 0x00}));
  EXPECT_EQ(at(7, 2), (TBytes{0x04, 0xB1}));
  // Records of 13 bytes from offset 9: type, currency, value field, subtotal, count, version.
  auto record = [&at](int i) { return at(9 + 13 * static_cast<std::size_t>(i), 13); };
  // Coin 0.50 × 40: code 0x15 in the last value byte, subtotal 2000 hundredths as 07 D0, count 40,
  // and version 1 where none is given.
  EXPECT_EQ(record(0), (TBytes{1, 0x16, 0xB2, 0, 0, 0x15, 0, 0, 0x07, 0xD0, 0, 40, 1}));
  EXPECT_EQ(record(1)[5], 0x25);
  EXPECT_EQ(record(1)[12], 2);
  // Package records put the package count before the code: 40 is 0x28 beside 0.50's 0x15, and 50
  // is 0x32 beside 0.05's 0x05.
  EXPECT_EQ(at(9 + 13 * 2 + 3, 3), (TBytes{0x00, 0x28, 0x15}));
  EXPECT_EQ(at(9 + 13 * 3 + 3, 3), (TBytes{0x00, 0x32, 0x05}));
  // This record holds the plain value of 1000 hundredths (03 E8) in the value field instead of a
  // code, with the subtotal 2 × 10.00 = 2000.
  EXPECT_EQ(record(4), (TBytes{3, 0x16, 0xB2, 0x00, 0x03, 0xE8, 0, 0, 0x07, 0xD0, 0, 2, 1}));
  // A numeric type is written as given: type 5, with 45.90 as 4590, 0x0011EE, and the count of 12
  // at record offset 10.
  EXPECT_EQ(at(9 + 13 * 5, 6), (TBytes{5, 0x16, 0xB2, 0x00, 0x11, 0xEE}));
  EXPECT_EQ(at(9 + 13 * 5 + 10, 2), (TBytes{0, 12}));
  EXPECT_EQ(record(6), TBytes(13, 0));  // empty slots
  // Footer: total little-endian 32 bits at 1037, bank little-endian 24 bits at 1041.
  EXPECT_EQ(at(1037, 4), (TBytes{0x40, 0xE2, 0x01, 0x00}));
  EXPECT_EQ(at(1041, 3), (TBytes{0x03, 0x00, 0x00}));
}

TEST(ScaleRecords, CountWithoutDateLeavesTheDateFieldsZero) {
  auto counts = ParseCounts(nlohmann::json::parse(R"([{"records": [{"type": "Coin", "denomination": 1, "count": 3}]}])"));
  auto block = EncodeCountBlock(counts.at(0));
  // With no date, time or reference, the five header bytes stay zero; the footer total is still
  // computed from the records.
  EXPECT_EQ(TBytes(block.begin() + 1, block.begin() + 6), TBytes(5, 0));
  // 300 hundredths is 0x012C, stored little-endian.
  EXPECT_EQ(TBytes(block.begin() + 1037, block.begin() + 1041), (TBytes{0x2C, 0x01, 0, 0}));  // 3 × 1.00
}

TEST(ScaleRecords, BadCountDescriptionsAreRefused) {
  // Refused: a denomination with no code, an unknown type name, a currency with a digit in it, and
  // a date in another form.
  for (const char* text : {R"([{"records": [{"type": "Coin", "denomination": 0.07, "count": 1}]}])",
                           R"([{"records": [{"type": "Wampum", "denomination": 1, "count": 1}]}])",
                           R"([{"currency": "E1R", "records": [{"type": "Coin", "denomination": 1}]}])",
                           R"([{"date": "21.05.2024", "records": []}])"}) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(ParseCounts(nlohmann::json::parse(text)));
  }
}

TEST(ScaleRecords, LivePacketsHaveTheirHeadersAndBodyLengths) {
  std::array<std::uint8_t, 36> display{};
  struct Case {
    const char* name;
    TBytes packet;
    std::uint16_t header;
    std::size_t body;  // without the 2-byte header, trailer included
  };
  // The body lengths include the four-byte OK CR LF trailer; a line packet may be given another
  // header, as 0x1101 shows.
  const std::vector<Case> cases{
      {"display", LiveDisplayPacket(display), 0x1000, 40},
      {"line", LiveLinePacket(TLiveLine{}), 0x1001, 19},
      {"line 0x1101", LiveLinePacket(TLiveLine{}, 0x1101), 0x1101, 19},
      {"reset", LiveResetPacket(), 0x1002, 4},
      {"refbank", LiveRefBankPacket(1, 2, 0x16B2), 0x1003, 13},
      {"error", LiveErrorPacket(0x0203), 0x1004, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.packet.size(), 2 + c.body);
    EXPECT_EQ(c.packet[0] << 8 | c.packet[1], c.header);
    EXPECT_EQ(Text(c.packet).substr(c.packet.size() - 4), "OK\r\n");
  }
  TLiveLine line{itRoll, 0x16B2, 50, 0x01020304, 3, 2, 40};
  // A line packet's fields come in order: the type byte, the currency, a three-byte value, a
  // four-byte subtotal and a two-byte count, all big-endian. Then follow the version byte and the
  // last argument in two bytes.
  EXPECT_EQ(LiveLinePacket(line),
            (TBytes{0x10, 0x01, 250, 0x16, 0xB2, 0, 0, 50, 1, 2, 3, 4, 0, 3, 2, 0, 40, 0x4F, 0x4B, 0x0D, 0x0A}));
  // Both numbers are big-endian here, the first in three bytes and the second in four; the error
  // code 0x0203, in contrast, goes out little-endian as 03 02.
  EXPECT_EQ(LiveRefBankPacket(0x010203, 0x0A0B0C0D, 0x16B2),
            (TBytes{0x10, 0x03, 1, 2, 3, 0x0A, 0x0B, 0x0C, 0x0D, 0x16, 0xB2, 0x4F, 0x4B, 0x0D, 0x0A}));
  EXPECT_EQ(LiveErrorPacket(0x0203), (TBytes{0x10, 0x04, 0x03, 0x02, 0x4F, 0x4B, 0x0D, 0x0A}));
}

TEST(ScaleRecords, DisplayFieldsStandAtTheirOffsets) {
  // The fields are right-aligned in 4, 7 and 9 characters, the third is left-aligned in 10, and
  // the currency takes 3. The symbol word follows as three big-endian bytes, filling out the 36.
  auto bytes = EncodeDisplay({"40", "2000", "050", "12345", "EUR", 0x122200});
  std::string text(bytes.begin(), bytes.begin() + 33);
  EXPECT_EQ(text.substr(0, 4), "  40");
  EXPECT_EQ(text.substr(4, 7), "   2000");
  EXPECT_EQ(text.substr(11, 10), "050       ");
  EXPECT_EQ(text.substr(21, 9), "    12345");
  EXPECT_EQ(text.substr(30, 3), "EUR");
  EXPECT_EQ((TBytes{bytes[33], bytes[34], bytes[35]}), (TBytes{0x12, 0x22, 0x00}));
}

TEST(ScaleDevice, LiveLinesFoldIntoTheCurrentCountAndTheDisplay) {
  TScaleDevice device(*FindModel(4720), VersionWord(2.02, 0), 1);
  auto script = ParseLiveScript(nlohmann::json::parse(R"([
      {"packet": "line", "type": "Coin", "denomination": 0.50, "count": 40},
      {"packet": "line", "type": "Roll", "denomination": 0.20, "count": 2, "content": 40},
      {"packet": "line", "type": "Coin", "denomination": 0.50, "count": 42},
      {"packet": "display"}])"));
  TBytes first = device.LivePacket(script[0]);
  // The first line's subtotal is 40 × 0.50 = 2000 hundredths, at packet bytes 8 to 11.
  EXPECT_EQ((TBytes{first[8], first[9], first[10], first[11]}), (TBytes{0, 0, 0x07, 0xD0}));  // 20.00
  device.LivePacket(script[1]);
  // A line with a coin type and denomination already seen replaces the earlier line: 42 × 0.50
  // stands in for 40 × 0.50 instead of adding another 21.00.
  TBytes third = device.LivePacket(script[2]);
  // The subtotal is the running total: 42 × 0.50 + 2 × 40 × 0.20.
  EXPECT_EQ((third[8] << 24 | third[9] << 16 | third[10] << 8 | third[11]), 2100 + 1600);
  TDisplay display = device.CurrentDisplay();
  // The display holds the total in hundredths with the decimal symbols set, and the count of the
  // latest line.
  EXPECT_EQ(display.total, "3700");
  EXPECT_EQ(display.count, "42");
  EXPECT_EQ(display.currency, "EUR");
  EXPECT_EQ(display.symbols & (kSymbolTotalDecimals | kSymbolValueDecimals), kSymbolTotalDecimals | kSymbolValueDecimals);
  EXPECT_EQ(display.symbols >> kSymbolItemTypeShift, 0u);  // the display calls coins 0
}

// The display numbers what it counts in its own four bits, not by the line's item type.
TEST(ScaleDevice, TheDisplayNumbersItemTypesItsOwnWay) {
  // Cup and Tillcup both show as 13.
  const std::pair<const char*, unsigned> cases[] = {
      {"Coin", 0},   {"Note", 1}, {"Autoroll", 2}, {"Roll", 3},    {"Bag", 4},     {"Autobag", 5},
      {"Bundle", 6}, {"Clip", 7}, {"Sleeve", 8},   {"Card", 9},    {"Cheque", 10}, {"Voucher", 11},
      {"Token", 12}, {"Cup", 13}, {"Tillcup", 13},
  };
  for (const auto& [type, shown] : cases) {
    SCOPED_TRACE(type);
    // A fresh device for each type, so the single line alone sets the display's type.
    TScaleDevice device(*FindModel(4720), VersionWord(2.02, 0), 1);
    device.LivePacket(ParseLiveScript(nlohmann::json::parse(std::string(R"([{"packet": "line", "type": ")") + type +
                                                            R"(", "denomination": 1, "count": 1}])"))[0]);
    EXPECT_EQ(device.CurrentDisplay().symbols >> kSymbolItemTypeShift, shown);
  }
}

TEST(ScaleDevice, RefusedWriteLeavesMemoryAsItWas) {
  TScaleDevice device(*FindModel(4720), VersionWord(2.02, 0), 1);
  TBytes frame = WriteFrame(0x8100, 10, 0xAB);
  // Byte 63 is the CRC's low byte, so the frame fails its check and must change nothing.
  frame[63] ^= 0xFF;
  TAnswer answer = device.Answer(rqWrite, frame);
  EXPECT_EQ(Text(answer.reply), "ER\r\n");
  EXPECT_EQ(device.Memory()[0x8100], 0);
  answer = device.Answer(rqWrite, WriteFrame(0x8100, 10, 0xAB));
  EXPECT_EQ(Text(answer.reply), "OK\r\n");
  // The ten bytes from 0x8100 to 0x8109 are written; the zero padding after them is not.
  EXPECT_EQ(device.Memory()[0x8109], 0xAB);
  EXPECT_EQ(device.Memory()[0x810A], 0);
}

TEST(ScaleDevice, TableImageKeepsTheMachineDataOfThe4700) {
  TScaleDevice device(*FindModel(4700), VersionWord(2.19, 1), 4242);
  // A full lower-half image of 0x8000 bytes loads, yet the serial bytes at 0x7E00 + 37 and 38 keep
  // the device's own 4242 (0x1092). The byte just before 0x7E00 takes the image's 0xEE.
  device.LoadTable(std::vector<std::uint8_t>(0x8000, 0xEE));
  EXPECT_EQ(device.Memory()[0x7E00 + 37], 4242 >> 8);  // serial number, big-endian
  EXPECT_EQ(device.Memory()[0x7E00 + 38], 4242 & 0xFF);
  EXPECT_EQ(device.Memory()[0x7DFF], 0xEE);
  // A short image is refused.
  EXPECT_THROW(device.LoadTable(std::vector<std::uint8_t>(100)), std::invalid_argument);
}

TEST(ScaleFaults, SpecsNameAFaultAndWhereItApplies) {
  // Options may follow the fault name after commas or spaces. count sets how many uses fire, and
  // skip how many matching uses pass first.
  TFaultArm arm = ParseFaultSpec("drop-reply,cmd=read,count=1,skip=2");
  EXPECT_EQ(arm.fault, sfDropReply);
  EXPECT_EQ(arm.command, "read");
  EXPECT_EQ(arm.remaining, 1);
  EXPECT_EQ(arm.skip, 2);
  // split-reply takes 5 when no arg is given.
  EXPECT_EQ(ParseFaultSpec("split-reply").arg, 5);
  EXPECT_EQ(ParseFaultSpec("rogue-bytes arg=7").arg, 7);
  // Refused: empty text, an unknown name, an unknown command, a zero count and an unknown option.
  for (const char* bad : {"", "no-such-fault", "drop-reply cmd=fly", "drop-reply count=0", "drop-reply colour=red"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseFaultSpec(bad), std::invalid_argument);
  }
}

TEST(ScaleFaults, ArmedFaultSkipsThenFiresItsCount) {
  TFaultSet faults;
  faults.Arm(ParseFaultSpec("drop-reply cmd=read count=2 skip=1"));
  // A use for another command neither fires nor uses up the skip.
  EXPECT_FALSE(faults.Take(sfDropReply, "version"));
  EXPECT_FALSE(faults.Take(sfDropReply, "read"));  // skipped
  EXPECT_TRUE(faults.Take(sfDropReply, "read"));
  // Asking for another fault leaves this arm untouched.
  EXPECT_FALSE(faults.Take(sfSplitReply, "read"));
  EXPECT_TRUE(faults.Take(sfDropReply, "read"));
  EXPECT_FALSE(faults.Take(sfDropReply, "read"));  // used up
  // A fault whose count runs out is removed from the set.
  EXPECT_TRUE(faults.Arms().empty());
}

}  // namespace
}  // namespace kvt::sim::scale
