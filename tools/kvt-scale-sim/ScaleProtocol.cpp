/*
 * Recognises the host's command frames in a byte stream and builds the scale's fixed-form replies.
 * The kRequests table links each request to its opcode, frame length and control name.
 * ScanHostInput uses it to frame input, and RequestInfo and RequestByName use it for names.
 * CheckWriteFrame validates a 64-byte write, with its CRC, before the device applies it.
 */
#include "ScaleProtocol.h"

#include <algorithm>
#include <stdexcept>

namespace kvt::sim::scale {

namespace {

// rqStop and rqUnknown carry opcode 0 but are never matched by opcode. The stop request is the
// single "Q" byte, and unknown is the fallback entry, which must stay last.
constexpr std::array<TRequestInfo, 17> kRequests{{
    {rqStop, 0x00, 1, "stop"},
    {rqKeyPress, 0x01, 5, "key"},
    {rqDisplay, 0x02, 4, "display"},
    {rqRead, 0x04, 8, "read"},
    {rqVersion, 0x06, 4, "version"},
    {rqTableVersion, 0x07, 4, "table-version"},
    {rqLock, 0x09, 4, "lock"},
    {rqUnlock, 0x0A, 4, "unlock"},
    {rqClearCounts, 0x0B, 4, "clear"},
    {rqEnableCC, 0x0C, 4, "cc-on"},
    {rqDisableCC, 0x0D, 4, "cc-off"},
    {rqClearCurrent, 0x0E, 4, "clear-current"},
    {rqReset, 0x0F, 4, "reset"},
    {rqLiveStart, 0x10, 4, "live"},
    {rqWrite, 0x14, kWriteFrameSize, "write"},
    {rqHardwareId, 0xF0, 4, "hwid"},
    {rqUnknown, 0x00, 4, "unknown"},
}};

const TRequestInfo* FindOpcode(std::uint8_t opcode) {
  for (const TRequestInfo& info : kRequests)
    if (info.opcode == opcode && info.request != rqStop && info.request != rqUnknown) return &info;
  return nullptr;
}

TBytes WithTrailer(TBytes bytes) {
  bytes.insert(bytes.end(), kOkTrailer.begin(), kOkTrailer.end());
  return bytes;
}

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

const TRequestInfo& RequestInfo(TScaleRequest request) {
  for (const TRequestInfo& info : kRequests)
    if (info.request == request) return info;
  // Any request missing from the table falls back to the unknown entry.
  return kRequests.back();
}

std::optional<TScaleRequest> RequestByName(std::string_view name) {
  for (const TRequestInfo& info : kRequests)
    if (info.name == name) return info.request;
  return std::nullopt;
}

TFrameScan ScanHostInput(std::span<const std::uint8_t> input) {
  if (input.empty()) return {fsNeedMore, 0, rqUnknown};
  if (input[0] == kStopByte) return {fsFrame, 1, rqStop};
  // Compares only as many prefix bytes as have arrived, so "$M" alone waits for more input instead
  // of counting as junk.
  std::size_t prefix = std::min(input.size(), kFramePrefix.size());
  if (!std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(prefix), kFramePrefix.begin()))
    return {fsJunk, 1, rqUnknown};  // slide one byte and look for the next frame start
  // Here the prefix is complete, and the opcode is byte 3.
  if (input.size() < 4) return {fsNeedMore, 0, rqUnknown};
  const TRequestInfo* info = FindOpcode(input[3]);
  // An unknown opcode consumes only the 4 header bytes, so any payload bytes that follow are
  // scanned as junk afterwards.
  if (!info) return {fsFrame, 4, rqUnknown};  // answered by silence
  // The request is returned even when incomplete, so the caller knows what it is waiting for.
  if (input.size() < info->frameLength) return {fsNeedMore, 0, info->request};
  return {fsFrame, info->frameLength, info->request};
}

std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

TBytes VersionReply(std::uint16_t versionWord) {
  return WithTrailer({static_cast<std::uint8_t>(versionWord >> 8), static_cast<std::uint8_t>(versionWord)});
}

TBytes TableVersionReply(std::span<const std::uint8_t, 8> stamp) {
  return WithTrailer(TBytes(stamp.begin(), stamp.end()));
}

TBytes HardwareIdReply(std::uint16_t deviceCode) {
  // Little-endian, unlike the other words: code 4710 (0x1266) goes out as 66 12.
  return WithTrailer({static_cast<std::uint8_t>(deviceCode), static_cast<std::uint8_t>(deviceCode >> 8)});
}

TBytes DisplayReply(std::span<const std::uint8_t, kDisplaySize> display) {
  TBytes bytes{0x02, 0x00};
  bytes.insert(bytes.end(), display.begin(), display.end());
  return WithTrailer(std::move(bytes));
}

TBytes KeyReply(std::uint8_t key) { return WithTrailer({key}); }

TBytes OkReply() { return TBytes(kOkTrailer.begin(), kOkTrailer.end()); }

TReadRequest ParseReadRequest(std::span<const std::uint8_t> frame) {
  if (frame.size() < 8) throw std::invalid_argument("read frame too short");
  return {Word(frame, 4), Word(frame, 6)};
}

TBytes ReadBlock(std::uint16_t first, std::uint16_t last, std::span<const std::uint8_t> memory) {
  TBytes block(kReadBlockSize, 0);
  block[0] = 0x04;
  block[1] = static_cast<std::uint8_t>(first >> 8);
  block[2] = static_cast<std::uint8_t>(first);
  block[3] = static_cast<std::uint8_t>(last >> 8);
  block[4] = static_cast<std::uint8_t>(last);
  // Byte 5 holds only the low byte of the true length. For example, first 0x0000 and last 0x0100
  // give length 257, so byte 5 is 0x01 and only 249 data bytes are copied.
  std::size_t length = last >= first ? std::size_t(last - first) + 1 : 0;
  block[5] = static_cast<std::uint8_t>(length);
  // The copy is capped by the block capacity and by the end of memory. Bytes it does not reach
  // stay 0.
  length = std::min({length, kReadBlockCapacity, memory.size() > first ? memory.size() - first : 0});
  std::copy_n(memory.begin() + first, length, block.begin() + kReadBlockHeader);
  return block;
}

TWriteCheck CheckWriteFrame(std::span<const std::uint8_t> frame) {
  TWriteCheck check;
  // A frame of the wrong size returns the default check, whose verdict is bad CRC with address 0.
  if (frame.size() != kWriteFrameSize) return check;
  check.address = Word(frame, 4);
  std::size_t length = frame[6];
  std::uint16_t crc = Word(frame, 62);
  // The CRC covers bytes 0-61 and is stored big-endian in bytes 62-63. It is checked before
  // anything else.
  if (Crc16Xmodem(frame.first(62)) != crc) {
    check.verdict = wvBadCrc;
  } else if (length == 0 || length > kWriteDataCapacity) {
    check.verdict = wvBadLength;
  } else if (check.address + length > 0x10000) {
    check.verdict = wvBeyondMemory;
  } else if ((check.address & 0x8000) != ((check.address + length - 1) & 0x8000)) {
    check.verdict = wvCrossesHalf;
  } else {
    check.verdict = wvAccepted;
    check.data.assign(frame.begin() + 7, frame.begin() + 7 + static_cast<std::ptrdiff_t>(length));
  }
  return check;
}

std::string_view WriteVerdictName(TWriteVerdict verdict) {
  switch (verdict) {
    case wvAccepted: return "accepted";
    case wvBadCrc: return "bad-crc";
    case wvBadLength: return "bad-length";
    case wvBeyondMemory: return "beyond-memory";
    case wvCrossesHalf: return "crosses-half";
  }
  return "?";
}

}  // namespace kvt::sim::scale
