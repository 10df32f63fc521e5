#pragma once
// TWritePlan: the memory writes that turn the weight table the scale holds into a new one.
//
// Both tables are compared as 32768-byte memory images (the one read from the scale just
// before writing, and the one built from the table to write). Only bytes that differ are
// sent: from the first differing byte, a write takes at most 55 bytes, never crosses a
// 64-byte block of the scale's memory, and drops unchanged bytes at its end; the next
// write starts at the next differing byte. The last two bytes of the image (32766 and
// 32767, after the table's date) are never written. Each write is one 64-byte frame with
// its CRC, in ascending address order.
//
// The plan is a plain value, like TDownloadPlan: it knows no line, no bus and no clock.
// The protocol handler runs it as one command (cmdWriteWeightTable), each frame going out
// as soon as the previous one is acknowledged.
//
// The firmware a model needs before its table may be written is kept here too
// (MinWriteVersion), so the application and the tools refuse the same scales.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvt {

struct TMemoryWrite {
  uint16_t Start = 0;
  std::vector<uint8_t> Data;   // 1 to 55 bytes of the new image, inside one 64-byte block
  std::vector<uint8_t> Frame;  // the 64-byte memory-write frame with its CRC
};

class TWritePlan {
public:
  static constexpr uint16_t WriteBlockSize = 64;
  // Bytes from here to the image's end are never written.
  static constexpr uint16_t WritableEnd = 0x7FFE;

  // The writes from ScaleImage to NewImage; nothing unless both are whole images (32768
  // bytes), so a short or damaged read never turns into writes.
  static std::optional<TWritePlan> Make(std::span<const uint8_t> ScaleImage, std::span<const uint8_t> NewImage);

  const std::vector<TMemoryWrite>& Writes() const noexcept { return FWrites; }
  // No byte to write: the scale holds the new table already.
  bool Empty() const noexcept { return FWrites.empty(); }
  // Bytes the writes carry in all.
  int Bytes() const noexcept;

  // Running it: the write to send now (while !Done()), and its acknowledgement.
  bool Done() const noexcept { return FDone == FWrites.size(); }
  const TMemoryWrite& Next() const { return FWrites.at(FDone); }
  void Accepted() noexcept {
    if (!Done()) ++FDone;
  }
  int BlocksDone() const noexcept { return static_cast<int>(FDone); }
  int BlocksTotal() const noexcept { return static_cast<int>(FWrites.size()); }

private:
  TWritePlan() = default;
  std::vector<TMemoryWrite> FWrites;
  std::size_t FDone = 0;
};

// ---- firmware that may be written ------------------------------------------------------------

// The oldest firmware of a model that takes its weight table written, in hundredths of
// the version number (200 is 2.00).
struct TMinWriteVersion {
  uint32_t DeviceCode = 0;
  int Hundredths = 0;
};
inline constexpr std::array<TMinWriteVersion, 3> MinWriteVersions{{{4700, 200}, {4710, 200}, {4720, 200}}};
// A model without a row needs 1.00.
inline constexpr int DefaultMinWriteHundredths = 100;

// The minimum version of DeviceCode (2.0 for a 4720).
double MinWriteVersion(uint32_t DeviceCode) noexcept;
// Whether a scale of DeviceCode with firmware Version (as the software-version reply gives
// it, hundredths as a fraction) may be written; compared in whole hundredths.
bool FirmwareCanWrite(uint32_t DeviceCode, double Version) noexcept;

}  // namespace kvt
