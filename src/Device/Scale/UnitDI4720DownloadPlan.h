#pragma once
// TDownloadPlan: which memory reads a download makes, and what each block must be.
//
// A stored count is a fixed range read in blocks of 247 bytes. A weight table is read in
// blocks of 240 from address 0 until the block that holds the first entry that is no
// regular one (or up to the model's package area), then the package entries, sized by the
// coins and notes found, then the 16-byte trailer with the table's name and date. Each
// block must be the one asked for (address and length) and must fit the image, or the
// download fails.
//
// The plan is a plain value: it says which read comes next and takes the blocks as they
// come; it knows no line, no bus and no clock. The protocol handler drives it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"

namespace kvt {

struct TMemoryRead {
  uint16_t Start = 0;
  uint16_t Length = 0;
  friend bool operator==(const TMemoryRead&, const TMemoryRead&) = default;
};

enum TPlanStep : uint8_t { psRead, psComplete, psFailed };

class TDownloadPlan {
public:
  static constexpr uint16_t CountReadLength = 247;
  static constexpr uint16_t WeightTableReadLength = 240;
  static constexpr uint16_t WeightTableTrailerLength = 16;

  // Length bytes from First on; nothing for an empty range or one past the memory's end.
  static std::optional<TDownloadPlan> Count(int First, int Length);
  // The weight table of the model with this device code; nothing for an unknown code.
  static std::optional<TDownloadPlan> WeightTable(uint32_t DeviceCode);

  bool IsWeightTable() const noexcept { return FWeightTable; }
  TPlanStep Step() const noexcept { return FStep; }
  // The read to make now (while Step() is psRead).
  TMemoryRead NextRead() const noexcept { return FNext; }
  // The block the scale sent for NextRead(): its first address and its bytes.
  TPlanStep Take(uint16_t Start, std::span<const uint8_t> Data);

  // Reads taken so far, and the reads the download makes in all as far as is known now: a
  // count's from the start; a weight table's are an estimate until its regular entries are
  // in (the package area's size depends on them).
  int BlocksDone() const noexcept { return FDone; }
  int BlocksTotal() const noexcept;

  // Why the download failed, for the log.
  const std::string& Failure() const noexcept { return FFailure; }
  // Notes on entries that were passed over, and where the regular entries ended.
  std::vector<std::string> TakeNotes() { return std::move(FNotes); }

  // The result: the count's bytes (from First on), or the table's memory image with the
  // table read from it, and its date.
  uint16_t First() const noexcept { return FFirst; }
  std::vector<uint8_t>& Data() noexcept { return FData; }
  const IMemDataSet& Dataset() const noexcept { return FDataset; }
  TDateTime Version() const noexcept { return FVersion; }

private:
  TDownloadPlan() = default;
  TPlanStep Fail(std::string Why);
  TPlanStep TakeCountBlock(uint16_t Start, std::span<const uint8_t> Data);
  TPlanStep TakeTableBlock(uint16_t Start, std::span<const uint8_t> Data);
  bool WalkEntries(uint16_t Start, std::span<const uint8_t> Data, int& Position);
  TPlanStep TakeTrailer();

  bool FWeightTable = false;
  TPlanStep FStep = psRead;
  TMemoryRead FNext;
  int FDone = 0;
  uint16_t FFirst = 0;
  std::vector<uint8_t> FData;
  // The weight table: the model, its package area, and the region being read.
  uint32_t FDevice = 0;
  int FPackages = 0;
  int FPosition = 0;
  int FEnd = 0;
  IMemDataSet FDataset;
  TDateTime FVersion = 0;
  std::string FFailure;
  std::vector<std::string> FNotes;
};

}  // namespace kvt
