/*
 * Fixed signatures, record sizes, compression methods and flag bits of the classic ZIP format,
 * plus little-endian byte helpers that the writer and reader use to fill and parse header bytes in
 * place. Put32 and Get32 work through two 16-bit halves, with the low half at the lower address.
 */
#pragma once
// Record layouts and byte helpers shared by the ZIP writer and reader.

#include <cstddef>
#include <cstdint>

namespace kvt::zipformat {

inline constexpr uint32_t LocalHeaderSignature = 0x04034B50;
inline constexpr uint32_t CentralHeaderSignature = 0x02014B50;
inline constexpr uint32_t EndRecordSignature = 0x06054B50;
inline constexpr std::size_t LocalHeaderSize = 30;
inline constexpr std::size_t CentralHeaderSize = 46;
inline constexpr std::size_t EndRecordSize = 22;
inline constexpr uint16_t MethodStored = 0;
inline constexpr uint16_t MethodDeflated = 8;
inline constexpr uint16_t FlagEncrypted = 0x0001;
inline constexpr uint16_t FlagStrongEncryption = 0x0040;
inline constexpr uint16_t FlagUtf8Names = 0x0800;
// These are the largest entry count and the largest size or offset that the 16-bit and 32-bit
// fields of the classic records can hold.
inline constexpr uint64_t MaxEntries = 0xFFFF;
inline constexpr uint64_t Max32 = 0xFFFFFFFF;

inline void Put16(uint8_t* p, uint16_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) noexcept {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}
inline uint16_t Get16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) noexcept { return uint32_t(Get16(p)) | (uint32_t(Get16(p + 2)) << 16); }

}  // namespace kvt::zipformat
