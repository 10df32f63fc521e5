// TDownloadPlan: the reads of a count and of a weight table, and the checks of each block.
#include "Device/Scale/UnitDI4720DownloadPlan.h"

#include <algorithm>

#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerDenom.h"

namespace kvt {

namespace {

// Gives the smaller of what remains and the limit: 500 remaining with a limit of 247 gives 247,
// and 6 gives 6.
uint16_t PlanReadLength(int Remaining, uint16_t Limit) noexcept {
  return static_cast<uint16_t>(std::min<int>(Remaining, Limit));
}

// A rounded-up division: 500 bytes at 247 per read take 3 reads, and nothing left takes 0.
int PlanReadsFor(int Bytes, int Limit) noexcept { return Bytes <= 0 ? 0 : (Bytes + Limit - 1) / Limit; }

}  // namespace

std::optional<TDownloadPlan> TDownloadPlan::Count(int First, int Length) {
  // The range must lie within the 16-bit address space: First 0xFF00 allows a Length of up to
  // 0x100.
  if (First < 0 || Length <= 0 || First + Length > 0x10000) return std::nullopt;
  TDownloadPlan plan;
  plan.FFirst = static_cast<uint16_t>(First);
  plan.FData.assign(std::size_t(Length), 0);
  plan.FNext = {plan.FFirst, PlanReadLength(Length, CountReadLength)};
  return plan;
}

std::optional<TDownloadPlan> TDownloadPlan::WeightTable(uint32_t DeviceCode) {
  const int32_t packages = MemoryLayoutOf(DeviceCode).Packages;
  if (packages <= 0) return std::nullopt;
  TDownloadPlan plan;
  plan.FWeightTable = true;
  plan.FDevice = DeviceCode;
  plan.FPackages = packages;
  // FEnd first marks the end of the regular area. The reads start at address 0.
  plan.FEnd = packages;
  plan.FData.assign(WeightTableImageSize, 0);
  plan.FDataset = TDenom4720::CreateDataset();
  plan.FNext = {0, PlanReadLength(packages, WeightTableReadLength)};
  return plan;
}

int TDownloadPlan::BlocksTotal() const noexcept {
  // Once the plan is complete or has failed, the total is simply the reads taken.
  if (FStep != psRead) return FDone;
  // For example, with First 0 and Length 500, after one block the next read starts at 247. That
  // leaves 253 bytes, so 2 more reads and a total of 3.
  if (!FWeightTable) return FDone + PlanReadsFor(int(FFirst) + int(FData.size()) - FNext.Start, CountReadLength);
  // The region's reads left, then the trailer.
  if (FNext.Start == RegionNameAddress) return FDone + 1;
  // The reads left in the current region, plus one for the trailer.
  return FDone + PlanReadsFor(FEnd - FNext.Start, WeightTableReadLength) + 1;
}

TPlanStep TDownloadPlan::Fail(std::string Why) {
  FFailure = std::move(Why);
  return FStep = psFailed;
}

TPlanStep TDownloadPlan::Take(uint16_t Start, std::span<const uint8_t> Data) {
  // After a failure or completion, every further block is refused with the same step.
  if (FStep != psRead) return FStep;
  // The address and the length come from the scale.
  if (Start != FNext.Start || Data.size() != FNext.Length)
    return Fail(Format("asked for %d bytes at %4.4X, the scale sent %d bytes at %4.4X", FNext.Length, FNext.Start,
                       int(Data.size()), Start));
  // Only an accepted block counts as done. A mismatched one fails above.
  ++FDone;
  return FWeightTable ? TakeTableBlock(Start, Data) : TakeCountBlock(Start, Data);
}

TPlanStep TDownloadPlan::TakeCountBlock(uint16_t Start, std::span<const uint8_t> Data) {
  // Take has already checked the block against FNext, so offset plus length stays within the
  // image.
  const int offset = int(Start) - int(FFirst);
  const int end = offset + int(Data.size());
  std::copy(Data.begin(), Data.end(), FData.begin() + offset);
  // The count is complete exactly when its last byte has been filled.
  if (end == int(FData.size())) return FStep = psComplete;
  FNext = {static_cast<uint16_t>(FFirst + end), PlanReadLength(int(FData.size()) - end, CountReadLength)};
  return psRead;
}

TPlanStep TDownloadPlan::TakeTableBlock(uint16_t Start, std::span<const uint8_t> Data) {
  if (Start + Data.size() > FData.size()) return Fail(Format("a block at %4.4X does not fit the table's memory", Start));
  std::copy(Data.begin(), Data.end(), FData.begin() + Start);
  // The trailer block is recognised by its address alone.
  if (Start == RegionNameAddress) return TakeTrailer();

  // The walk updates a local copy, so a failed walk leaves FPosition unchanged.
  int position = FPosition;
  // A false result means Fail has already set FStep to psFailed.
  if (!WalkEntries(Start, Data, position)) return FStep;
  position += int(Data.size());
  // This is reached when the regular area has been read up to Packages, or when WalkEntries found
  // its end marker and set the position so that the addition above lands on Packages.
  if (position == FEnd && FEnd == FPackages) {
    // The regular entries are in: the package entries follow, sized by what was found.
    position = FPackages;
    FEnd = FPackages + TDenom4720::PackageEntriesSize(FDataset, FDevice);
    if (FEnd > int(FData.size()))
      return Fail(Format("package entries up to %4.4X do not fit the table's memory", FEnd));
  }
  FPosition = position;
  // When the region is finished, the next read is the trailer. Otherwise the next block of the
  // same region is read.
  if (position == FEnd) FNext = {static_cast<uint16_t>(RegionNameAddress), WeightTableTrailerLength};
  else FNext = {static_cast<uint16_t>(position), PlanReadLength(FEnd - position, WeightTableReadLength)};
  return psRead;
}

// Walks the block's 20-byte entries; false when the download has failed.
bool TDownloadPlan::WalkEntries(uint16_t Start, std::span<const uint8_t> Data, int& Position) {
  // Only whole 20-byte entries are walked: a 240-byte block holds 12. Leftover bytes in a block
  // are not looked at.
  for (std::size_t offset = 0; offset + Denom4720EntrySize <= Data.size(); offset += Denom4720EntrySize) {
    const std::span<const uint8_t> entry = Data.subspan(offset, Denom4720EntrySize);
    const std::size_t address = Start + offset;
    switch (TDenom4720::GetDenomType(entry)) {
      case dtValidRegular:
        if (!static_cast<TDenom4720*>(FDataset->AddRecord())->Parse(entry)) {
          Fail(Format("Error parsing dtValidRegular at %4.4X", address));
          return false;
        }
        break;
      case dtValidContainerCoin:
      case dtValidContainerNote:
        if (!TDenom4720::UpdateParent(entry, FDataset))
          FNotes.push_back(Format("Error parsing dtValidContainer* Offset %x", address));
        break;
      case dtNotValid:
        // An invalid entry ends the walk only in the regular area. In the package area it is
        // passed over.
        if (FEnd != FPackages) break;
        // The end of the regular entries: the caller's step brings the position to Packages.
        FNotes.push_back(Format("End of basic weighttable: %4.4x", address));
        // Chosen so that the caller's addition of Data.size() gives exactly FPackages. The entries
        // after the marker in this block are not walked.
        Position = FPackages - int(Data.size());
        return true;
    }
  }
  return true;
}

TPlanStep TDownloadPlan::TakeTrailer() {
  // The trailer is parsed from the image copy at RegionNameAddress, which the block was just
  // copied into.
  const TWeightTableTrailer trailer =
      TDenom4720::ParseTrailer(std::span<const uint8_t>(FData).subspan(RegionNameAddress, WeightTableTrailerLength));
  FDataset->SetName(trailer.Name);
  FDataset->SetTimestamp(trailer.Version);
  FVersion = trailer.Version;
  return FStep = psComplete;
}

}  // namespace kvt
