#pragma once
// The bytes on the scale's line: command frames the host sends, and the replies it reads.
//
// Replies carry no length field; the host knows the length from the command it waits
// for. Each reply has a pair of pure functions over the received bytes:
//   CheckReply(kind, buffer)  is the reply at the front of the buffer whole, and is its
//                             framing good (OK trailer, display header)?  rsNeedMore /
//                             rsInvalid (answer csFailedOnDevice) / rsValid
//   Parse...(reply)           decode a whole reply; nothing when its content is bad
//                             (answer csFailedData): an impossible date, a memory block
//                             whose range is out of bounds
// Both only read the span they are given, so the protocol handler, the tools and the
// fuzzers use them alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Device/Scale/UnitDI4720HandlerModel.h"

namespace kvt {

// ---- replies --------------------------------------------------------------------------------

enum TReplyStatus : uint8_t { rsNeedMore, rsInvalid, rsValid };

// What the host waits for. Lengths are those of the complete reply, trailer included;
// live packets are counted from their 2-byte header on.
enum TDI4720Reply : uint8_t {
  rpOK,                  // 4: the OK trailer alone (lock, unlock, clear, CC, write, reset, stop)
  rpVersionSoftware,     // 6: version word, OK
  rpVersionWeightTable,  // 12: six BCD bytes, two spare, OK
  rpHardwareID,          // 6: device code little-endian, OK
  rpMemoryBlock,         // 255: a memory-read block (no trailer of its own; an OK follows)
  rpDisplay,             // 42: 02 00, the 40-byte display (with its OK)
  rpKey,                 // 5: a byte, OK
  rpLiveStart,           // 4: OK
  rpLiveHeader,          // 2: the header of a live packet
  rpLiveDisplay,         // 42: header 0x1000, 40-byte display
  rpLiveCountLine,       // 21: header 0x1001/0x1101, 19-byte count line
  rpLiveReset,           // 6: header 0x1002/0x1102, OK
  rpLiveRefBank,         // 15: header 0x1003/0x1103, 13-byte reference and bank
  rpLiveError,           // 8: header 0x1004/0x1104, two error bytes, OK
  rpLiveStrayTrailer     // 4: "OK\r\n" where a header was expected
};

std::size_t ReplyLength(TDI4720Reply Reply) noexcept;

// rsNeedMore while fewer than ReplyLength bytes are buffered; then rsValid when the reply
// ends in the OK trailer (the display also starts 02 00; a memory block and a live header
// have no trailer and are always rsValid), else rsInvalid.
TReplyStatus CheckReply(TDI4720Reply Reply, std::span<const uint8_t> Buffer) noexcept;

// The whole reply of Reply's kind at the front of Buffer (Buffer must hold it).
std::span<const uint8_t> ReplyBytes(TDI4720Reply Reply, std::span<const uint8_t> Buffer);

// Version word W: the top four bits 0 mean a 4720 speaking the 4720 protocol (device
// code 4720), anything else a 4700 or above; the low twelve bits are the firmware
// version in hundredths (0x00CA is 2.02).
struct TSoftwareVersion {
  uint16_t Word = 0;
  TProtocolMode Mode = pmUnknown;
  double Version = 0;
  // 4720 when the word says so, else 0 (the device code is then asked separately).
  uint32_t DeviceCode = 0;
};
TSoftwareVersion ParseSoftwareVersion(std::span<const uint8_t> Reply);

// The weight table's date and time (six BCD bytes), or nothing when they are no valid
// date and time.
std::optional<TDateTime> ParseWeightTableVersion(std::span<const uint8_t> Reply);

// The device code: bytes 0 and 1 little-endian (70 12 is 4720).
uint32_t ParseHardwareID(std::span<const uint8_t> Reply);

// A memory-read block: first and last address big-endian at bytes 1-4, the data from
// byte 6. Nothing when its length (last - first + 1) is below 1 or above 247.
struct TMemoryBlock {
  uint16_t First = 0;
  uint16_t Last = 0;
  std::span<const uint8_t> Data;  // points into the reply
};
inline constexpr uint16_t MaxMemoryReadLength = 247;
std::optional<TMemoryBlock> ParseMemoryBlock(std::span<const uint8_t> Reply);

// The display of a display reply (the 40 bytes after 02 00).
TDI4720Display ParseDisplayReply(std::span<const uint8_t> Reply);

// Live packets by their big-endian header.
enum TLivePacket : uint8_t { lpDisplay, lpCountLine, lpReset, lpRefBank, lpError, lpStrayTrailer, lpUnknown };
TLivePacket ClassifyLiveHeader(uint16_t Header) noexcept;
TLivePacket ClassifyLiveHeader(std::span<const uint8_t> Buffer) noexcept;  // needs 2 bytes
// The reply kind that completes a packet (rpLiveHeader for lpUnknown).
TDI4720Reply LivePacketReply(TLivePacket Packet) noexcept;
// The two error bytes of an error packet (header included in Packet), in the order
// received, and the code they form read little-endian ("LiveCountError: %4.4x").
std::array<uint8_t, 2> ParseLiveErrorBytes(std::span<const uint8_t> Packet);
uint16_t LiveErrorCode(std::span<const uint8_t> Packet);

// ---- command frames ------------------------------------------------------------------------------

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t Crc16Xmodem(std::span<const uint8_t> Bytes) noexcept;

inline constexpr std::size_t MemoryWriteFrameSize = 64;
inline constexpr std::size_t MaxMemoryWriteLength = 55;

// The bytes a command puts on the line ("$MS" and an opcode, "Q" for a stop); empty for
// commands that send nothing themselves (downloads, keep-locked off, and the kinds
// that only answer). A memory read names its first and last address; a memory write is
// the 64-byte frame with its CRC. Out-of-range reads and writes are assertions.
std::vector<uint8_t> CommandFrame(TDi4720Command Command, TDI4720Key Key = kMENU, uint16_t Start = 0,
                                  uint16_t Length = 0, std::span<const uint8_t> Data = {});
std::vector<uint8_t> MemoryReadFrame(uint16_t First, uint16_t Length);
std::vector<uint8_t> MemoryWriteFrame(uint16_t First, std::span<const uint8_t> Data);

// The text shown while a command runs and logged as "Cmd: ...": "VERS", "KEYA",
// "R803137" (address and length in hexadecimal), "FAIL" for the kinds that only answer;
// empty for keep-locked off, which leaves the text as it was.
std::string CommandDescription(TDi4720Command Command, TDI4720Key Key = kMENU, uint16_t Start = 0,
                               uint16_t Length = 0);

}  // namespace kvt
