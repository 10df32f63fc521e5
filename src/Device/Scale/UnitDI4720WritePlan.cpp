// TWritePlan: the changed bytes of a weight-table image, cut into memory writes.
#include "Device/Scale/UnitDI4720WritePlan.h"

#include <algorithm>
#include <cmath>

#include "Device/Scale/UnitDI4720HandlerModel.h"
#include "Device/Scale/UnitDI4720HandlerReplies.h"

namespace kvt {

namespace {

// Looks up the device code in MinWriteVersions and takes the first matching row; a model with no
// row gets DefaultMinWriteHundredths. For example, 4720 gives 200 and an unlisted model gives 100.
int MinWriteHundredths(uint32_t DeviceCode) noexcept {
  for (const TMinWriteVersion& row : MinWriteVersions)
    if (row.DeviceCode == DeviceCode) return row.Hundredths;
  return DefaultMinWriteHundredths;
}

}  // namespace

// Stops at the first changed byte, cuts one write from there, and resumes after it. Both spans are
// read by index up to WritableEnd, so their size check must come first.
std::optional<TWritePlan> TWritePlan::Make(std::span<const uint8_t> ScaleImage, std::span<const uint8_t> NewImage) {
  if (ScaleImage.size() != WeightTableImageSize || NewImage.size() != WeightTableImageSize) return std::nullopt;
  TWritePlan plan;
  const auto differs = [&](std::size_t At) { return ScaleImage[At] != NewImage[At]; };
  std::size_t position = 0;
  for (;;) {
    while (position < WritableEnd && !differs(position)) ++position;
    if (position >= WritableEnd) break;
    const std::size_t start = position;
    // At most 55 bytes, inside start's 64-byte block, before the bytes never written.
    std::size_t end = std::min({start + MaxMemoryWriteLength - 1, std::size_t(WritableEnd) - 1,
                                start | (WriteBlockSize - 1)});
    while (end > start && !differs(end)) --end;
    // Trimming backwards stops at start, which differs, so each write holds 1 or more bytes and
    // ends on a changed byte. For example, with start 0x7FF0 the bound 0x7FFD wins over start|63 =
    // 0x7FFF.
    TMemoryWrite write;
    write.Start = static_cast<uint16_t>(start);
    write.Data.assign(NewImage.begin() + std::ptrdiff_t(start), NewImage.begin() + std::ptrdiff_t(end) + 1);
    write.Frame = MemoryWriteFrame(write.Start, write.Data);
    plan.FWrites.push_back(std::move(write));
    position = end + 1;
  }
  return plan;
}

int TWritePlan::Bytes() const noexcept {
  int bytes = 0;
  for (const TMemoryWrite& write : FWrites) bytes += static_cast<int>(write.Data.size());
  return bytes;
}

double MinWriteVersion(uint32_t DeviceCode) noexcept { return MinWriteHundredths(DeviceCode) / 100.0; }

bool FirmwareCanWrite(uint32_t DeviceCode, double Version) noexcept {
  // Rounds to whole hundredths so a version such as 1.9999999 counts as 200. For a 4720, version
  // 2.0 passes and 1.99 (199) does not.
  return std::lround(Version * 100) >= MinWriteHundredths(DeviceCode);
}

}  // namespace kvt
