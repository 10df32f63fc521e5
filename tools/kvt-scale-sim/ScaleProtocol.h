// The scale's side of the serial protocol as pure functions over bytes: recognising the
// host's command frames, building the fixed-length replies, checking memory writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kvt::sim::scale {

using TBytes = std::vector<std::uint8_t>;

inline constexpr std::array<std::uint8_t, 4> kOkTrailer{0x4F, 0x4B, 0x0D, 0x0A};  // "OK\r\n"
// What the scale answers instead of the OK trailer when it refuses a memory write.
inline constexpr std::array<std::uint8_t, 4> kRefusedTrailer{0x45, 0x52, 0x0D, 0x0A};  // "ER\r\n"
inline constexpr std::array<std::uint8_t, 3> kFramePrefix{0x24, 0x4D, 0x53};  // "$MS"
inline constexpr std::uint8_t kStopByte = 0x51;                              // "Q"

inline constexpr std::size_t kReadBlockSize = 255;   // a memory read answers one such block
inline constexpr std::size_t kReadBlockHeader = 6;   // opcode, first (2), last (2), length
inline constexpr std::size_t kReadBlockCapacity = kReadBlockSize - kReadBlockHeader;
inline constexpr std::size_t kWriteFrameSize = 64;
inline constexpr std::size_t kWriteDataCapacity = 55;
inline constexpr std::size_t kDisplaySize = 36;

// What the host asks for; one value per opcode, named as the control interface names them.
enum TScaleRequest {
  rqStop,          // "Q": stop the live count / reset the protocol state
  rqKeyPress,      // 0x01 key
  rqDisplay,       // 0x02
  rqRead,          // 0x04 first(2) last(2)
  rqVersion,       // 0x06 firmware version word
  rqTableVersion,  // 0x07 weight-table date
  rqLock,          // 0x09
  rqUnlock,        // 0x0A
  rqClearCounts,   // 0x0B erase the stored counts
  rqEnableCC,      // 0x0C
  rqDisableCC,     // 0x0D
  rqClearCurrent,  // 0x0E clear the current count
  rqReset,         // 0x0F restart the scale
  rqLiveStart,     // 0x10
  rqWrite,         // 0x14 memory write, 64 bytes with CRC
  rqHardwareId,    // 0xF0
  rqUnknown,       // "$MS" with an opcode the scale does not know
};

struct TRequestInfo {
  TScaleRequest request;
  std::uint8_t opcode;       // 0 for the stop byte and unknown opcodes
  std::size_t frameLength;   // whole frame as the host sends it
  std::string_view name;     // control-interface and history name
};

const TRequestInfo& RequestInfo(TScaleRequest request);
std::optional<TScaleRequest> RequestByName(std::string_view name);

// Result of looking at the front of the host's byte stream.
enum TFrameStatus {
  fsNeedMore,  // a frame has begun but is incomplete
  fsFrame,     // a whole frame of `length` bytes (rqUnknown: an opcode the scale ignores)
  fsJunk,      // `length` bytes that are no frame; drop them and look again
};

struct TFrameScan {
  TFrameStatus status = fsNeedMore;
  std::size_t length = 0;
  TScaleRequest request = rqUnknown;
};

TFrameScan ScanHostInput(std::span<const std::uint8_t> input);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> bytes);

// Replies. Each ends with the OK trailer unless noted.
TBytes VersionReply(std::uint16_t versionWord);                     // 6 bytes
TBytes TableVersionReply(std::span<const std::uint8_t, 8> stamp);   // 12 bytes: BCD date, 2 spare
TBytes HardwareIdReply(std::uint16_t deviceCode);                   // 6 bytes, code little-endian
TBytes DisplayReply(std::span<const std::uint8_t, kDisplaySize> display);  // 42 bytes: 02 00, display
TBytes KeyReply(std::uint8_t key);                                  // 5 bytes: the key, trailer
TBytes OkReply();                                                   // 4 bytes

// A memory read: the 255-byte block (no trailer; the OK trailer follows it separately).
// Byte 0 echoes the opcode, 1-2 first and 3-4 last address (big-endian), byte 5 the low
// byte of the length, then the data; what does not fit the block is left out.
struct TReadRequest {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
TReadRequest ParseReadRequest(std::span<const std::uint8_t> frame);
TBytes ReadBlock(std::uint16_t first, std::uint16_t last, std::span<const std::uint8_t> memory);

// A memory write frame: "$MS" 0x14, address (2), length (1), 55 data bytes, CRC (2) over
// the 62 bytes before it.
enum TWriteVerdict {
  wvAccepted,
  wvBadCrc,
  wvBadLength,       // 0 or more than 55
  wvBeyondMemory,    // address + length above 0x10000
  wvCrossesHalf,     // first and last byte in different 32 KiB halves
};
struct TWriteCheck {
  TWriteVerdict verdict = wvBadCrc;
  std::uint16_t address = 0;
  TBytes data;
};
TWriteCheck CheckWriteFrame(std::span<const std::uint8_t> frame);
std::string_view WriteVerdictName(TWriteVerdict verdict);

}  // namespace kvt::sim::scale
