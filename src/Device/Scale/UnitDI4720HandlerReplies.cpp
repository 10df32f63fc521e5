// Command frames and reply parsers of the scale protocol.
#include "Device/Scale/UnitDI4720HandlerReplies.h"

#include <algorithm>

#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

namespace {

constexpr uint8_t FramePrefix[] = {0x24, 0x4D, 0x53};  // "$MS"
constexpr uint8_t StopByte = 0x51;                     // "Q"

// Raises an assertion instead of returning when the span is shorter than Count; each parser calls
// it with the furthest byte it indexes, so the reads after it stay inside the span.
void Require(std::span<const uint8_t> Bytes, std::size_t Count, const char* What) {
  if (Bytes.size() < Count)
    RaiseAssertion(Format("%s needs %d bytes, got %d", What, int(Count), int(Bytes.size())), DI4720Module);
}

// True only when the reply is at least as long as the OK trailer and its last bytes equal it; a
// reply is judged by its end because each kind has a fixed length.
bool EndsWithTrailer(std::span<const uint8_t> Reply) noexcept {
  return Reply.size() >= OKTrailer.size() && std::equal(OKTrailer.begin(), OKTrailer.end(), Reply.end() - 4);
}

// The prefix followed by the opcode and its operands; Frame({0x06}) gives four bytes, with a
// single allocation thanks to the reserve.
std::vector<uint8_t> Frame(std::initializer_list<uint8_t> Tail) {
  // Built byte by byte: GCC 12 at -O2 misreads a vector insert of a short list (-Warray-bounds).
  std::vector<uint8_t> frame;
  frame.reserve(std::size(FramePrefix) + Tail.size());
  for (uint8_t b : FramePrefix) frame.push_back(b);
  for (uint8_t b : Tail) frame.push_back(b);
  return frame;
}

// For each byte value i, i is placed in the high byte and shifted out MSB first through eight
// steps of polynomial 0x1021, all at compile time; for example i = 1 reaches 0x8000 after seven
// shifts and 0x1021 on the eighth.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> CrcTable = MakeCrcTable();

}  // namespace

// ---- replies ------------------------------------------------------------------------------------

std::size_t ReplyLength(TDI4720Reply Reply) noexcept {
  // Indexed by the enumerator's value, so the order must follow TDI4720Reply; a kind past the end
  // gives 0, which CheckReply turns into rsInvalid.
  static constexpr std::size_t lengths[] = {4, 6, 12, 6, 255, 42, 5, 4, 2, 42, 21, 6, 15, 8, 4};
  return Reply < std::size(lengths) ? lengths[Reply] : 0;
}

// Only the first length bytes are judged, so further replies already in the buffer cannot change
// the verdict on this one.
TReplyStatus CheckReply(TDI4720Reply Reply, std::span<const uint8_t> Buffer) noexcept {
  const std::size_t length = ReplyLength(Reply);
  if (length == 0) return rsInvalid;
  if (Buffer.size() < length) return rsNeedMore;
  const std::span<const uint8_t> reply = Buffer.first(length);
  switch (Reply) {
    // Accepted as soon as enough bytes are in; their content is checked later by ParseMemoryBlock
    // or ClassifyLiveHeader.
    case rpMemoryBlock:
    case rpLiveHeader: return rsValid;
    case rpDisplay:
      return reply[0] == 0x02 && reply[1] == 0x00 && EndsWithTrailer(reply) ? rsValid : rsInvalid;
    default: return EndsWithTrailer(reply) ? rsValid : rsInvalid;
  }
}

std::span<const uint8_t> ReplyBytes(TDI4720Reply Reply, std::span<const uint8_t> Buffer) {
  Require(Buffer, ReplyLength(Reply), "Reply");
  return Buffer.first(ReplyLength(Reply));
}

// Word 0x00CA gives pm4720, version 2.02 and device code 4720; word 0x10CA has a top nibble of 1,
// so pm4700AndAbove with device code 0.
TSoftwareVersion ParseSoftwareVersion(std::span<const uint8_t> Reply) {
  Require(Reply, 2, "Software version");
  TSoftwareVersion v;
  v.Word = static_cast<uint16_t>(ReadBE16(Reply.data()));
  v.Mode = (v.Word >> 12) == 0 ? pm4720 : pm4700AndAbove;
  v.Version = static_cast<double>(v.Word & 0x0FFF) / 100.0;
  v.DeviceCode = v.Mode == pm4720 ? 4720 : 0;
  return v;
}

std::optional<TDateTime> ParseWeightTableVersion(std::span<const uint8_t> Reply) {
  Require(Reply, 6, "Weight table version");
  return DecodeBcdDateTime(Reply.first(6));
}

uint32_t ParseHardwareID(std::span<const uint8_t> Reply) {
  Require(Reply, 2, "Hardware ID");
  // Bytes 0x70 0x12 give 0x70 + 256 * 0x12 = 4720.
  return Reply[0] + 256u * Reply[1];
}

std::optional<TMemoryBlock> ParseMemoryBlock(std::span<const uint8_t> Reply) {
  Require(Reply, ReplyLength(rpMemoryBlock), "Memory block");
  TMemoryBlock block;
  block.First = static_cast<uint16_t>(ReadBE16(Reply.data() + 1));
  block.Last = static_cast<uint16_t>(ReadBE16(Reply.data() + 3));
  // Computed in int so that a Last below First becomes zero or negative instead of wrapping; First
  // 0x8031 and Last 0x8067 give 55. Data is a view into Reply, so Reply must outlive the block.
  const int length = int(block.Last) - int(block.First) + 1;
  if (length < 1 || length > MaxMemoryReadLength) return std::nullopt;
  block.Data = Reply.subspan(6, static_cast<std::size_t>(length));
  return block;
}

TDI4720Display ParseDisplayReply(std::span<const uint8_t> Reply) {
  Require(Reply, ReplyLength(rpDisplay), "Display reply");
  return TDI4720Display::FromBytes(Reply.subspan(2));
}

TLivePacket ClassifyLiveHeader(uint16_t Header) noexcept {
  // The exact 0x1000 match comes before the mask, so 0x1000 is a display, while 0x1100 falls
  // through to low byte 0 and is lpUnknown; 0x1101 is a count line.
  if (Header == 0x4F4B) return lpStrayTrailer;
  if (Header == 0x1000) return lpDisplay;
  if ((Header & 0xFE00) != 0x1000) return lpUnknown;  // 0x10nn or 0x11nn
  switch (Header & 0xFF) {
    case 0x01: return lpCountLine;
    case 0x02: return lpReset;
    case 0x03: return lpRefBank;
    case 0x04: return lpError;
    default: return lpUnknown;
  }
}

TLivePacket ClassifyLiveHeader(std::span<const uint8_t> Buffer) noexcept {
  // Fewer than two bytes cannot hold a header and count as lpUnknown.
  return Buffer.size() < 2 ? lpUnknown : ClassifyLiveHeader(static_cast<uint16_t>(ReadBE16(Buffer.data())));
}

TDI4720Reply LivePacketReply(TLivePacket Packet) noexcept {
  switch (Packet) {
    case lpDisplay: return rpLiveDisplay;
    case lpCountLine: return rpLiveCountLine;
    case lpReset: return rpLiveReset;
    case lpRefBank: return rpLiveRefBank;
    case lpError: return rpLiveError;
    case lpStrayTrailer: return rpLiveStrayTrailer;
    default: return rpLiveHeader;
  }
}

std::array<uint8_t, 2> ParseLiveErrorBytes(std::span<const uint8_t> Packet) {
  Require(Packet, 4, "Live error packet");
  return {Packet[2], Packet[3]};
}

uint16_t LiveErrorCode(std::span<const uint8_t> Packet) {
  const auto bytes = ParseLiveErrorBytes(Packet);
  // The first byte is the low one: 0x34 0x12 reads as 0x1234.
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// ---- frames ---------------------------------------------------------------------------------------

uint16_t Crc16Xmodem(std::span<const uint8_t> Bytes) noexcept {
  uint16_t crc = 0;
  // Table-driven MSB-first CRC: the high byte XOR the input selects the entry, which is then XORed
  // with the CRC shifted left by eight.
  for (uint8_t b : Bytes) crc = static_cast<uint16_t>(CrcTable[((crc >> 8) ^ b) & 0xFF] ^ (crc << 8));
  return crc;
}

std::vector<uint8_t> MemoryReadFrame(uint16_t First, uint16_t Length) {
  // The sum is taken in 32 bits so it cannot wrap; First 0x8031 with Length 0x37 ends at 0x8067
  // and the frame carries 04 80 31 80 67 after the prefix.
  if (Length == 0 || uint32_t(First) + Length > 0x10000)
    RaiseAssertion(Format("Memory read out of range: first %4.4X, length %d", First, Length), DI4720Module);
  const auto last = static_cast<uint16_t>(First + Length - 1);
  return Frame({0x04, uint8_t(First >> 8), uint8_t(First), uint8_t(last >> 8), uint8_t(last)});
}

std::vector<uint8_t> MemoryWriteFrame(uint16_t First, std::span<const uint8_t> Data) {
  const std::size_t length = Data.size();
  // The data must be 1 to 55 bytes long, lie inside 64K, and its first and last address must share
  // bit 15: First 0x7FF0 with 0x20 bytes ends at 0x800F and is an assertion.
  if (length < 1 || length > MaxMemoryWriteLength || First + length > 0x10000 ||
      ((First ^ (First + length - 1)) & 0x8000) != 0)
    RaiseAssertion(Format("Memory write out of range: first %4.4X, length %d", First, int(length)), DI4720Module);
  std::vector<uint8_t> frame = Frame({0x14, uint8_t(First >> 8), uint8_t(First), uint8_t(length)});
  frame.insert(frame.end(), Data.begin(), Data.end());
  // Seven header bytes plus at most 55 data bytes are zero-padded to 62, and the big-endian CRC
  // over those 62 makes the 64-byte frame.
  frame.resize(MemoryWriteFrameSize - 2, 0);
  const uint16_t crc = Crc16Xmodem(frame);
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

std::vector<uint8_t> CommandFrame(TDi4720Command Command, TDI4720Key Key, uint16_t Start, uint16_t Length,
                                  std::span<const uint8_t> Data) {
  // Lock and keep-locked on share an opcode; a stop and a reset-state send the bare stop byte
  // without the prefix; any other kind gives an empty frame, which means nothing to write.
  switch (Command) {
    case cmdVersionSoftware: return Frame({0x06});
    case cmdVersionWeightTable: return Frame({0x07});
    case cmdDisplay: return Frame({0x02});
    case cmdLock:
    case cmdKeepLockedOn: return Frame({0x09});
    case cmdUnlock: return Frame({0x0A});
    case cmdClearCount: return Frame({0x0B});
    case cmdEnableCC: return Frame({0x0C});
    case cmdDisableCC: return Frame({0x0D});
    case cmdClearCurrentCount: return Frame({0x0E});
    case cmdReset: return Frame({0x0F});
    case cmdLiveCountStart: return Frame({0x10});
    case cmdHardwareID: return Frame({0xF0});
    case cmdKeyPress: return Frame({0x01, static_cast<uint8_t>(Key)});
    case cmdGetData: return MemoryReadFrame(Start, Length);
    case cmdSetData: return MemoryWriteFrame(Start, Data);
    case cmdLiveCountStop:
    case cmdResetState: return {StopByte};
    default: return {};
  }
}

std::string CommandDescription(TDi4720Command Command, TDI4720Key Key, uint16_t Start, uint16_t Length) {
  // A key becomes "KEY" plus the letter at 'A' + Key; reads and writes show the address in four
  // hex digits and the length in two; a download cancel is also empty, and every unlisted kind is
  // "FAIL".
  switch (Command) {
    case cmdVersionSoftware: return "VERS";
    case cmdVersionWeightTable: return "VERW";
    case cmdDisplay: return "DISP";
    case cmdLock:
    case cmdKeepLockedOn: return "LOCK";
    case cmdUnlock: return "UNLK";
    case cmdClearCount: return "CLRC";
    case cmdClearCurrentCount: return "CLCC";
    case cmdEnableCC: return "ENCC";
    case cmdDisableCC: return "DICC";
    case cmdKeyPress: return std::string("KEY") + static_cast<char>('A' + Key);
    case cmdGetData: return Format("R%4.4X%2.2X", Start, Length);
    case cmdSetData: return Format("W%4.4X%2.2X", Start, Length);
    case cmdReset: return "RESE";
    case cmdLiveCountStart: return "LIVE";
    case cmdLiveCountStop: return "STOP";
    case cmdResetState: return "WAIT";
    case cmdHardwareID: return "HWID";
    case cmdGetCount: return "GCNT";
    case cmdGetWeightTable: return "GWTB";
    case cmdWriteWeightTable: return "WWTB";
    case cmdKeepLockedOff:
    case cmdCancelDownload: return {};
    default: return "FAIL";
  }
}

}  // namespace kvt
