#pragma once
// The live count as the scale streams it, without widgets or the bus: the count lines and
// the reference/bank packets folded into a count dataset, and a display packet turned into
// the rows the live count frame shows.
//
//   TLiveCount count(Now());
//   count.FoldLine(response.CountLine(), firmwareVersion);   // cmdCountLine
//   count.FoldRefBank(response.RefBank());                   // cmdRefBank
//   details->SetData({.Count = CopyDataSet(count.Data())});
//   TLiveDisplayRows rows = LiveDisplayRows(response.Display(), CurrentFormatSettings());
//
// Item names are written with "." whatever the locale ("0.50", "V-5.00"), as the names of
// stored counts are, so a count exports the same descriptions whichever way it came.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"

namespace kvt {

// The module name the live count's log lines and assertions carry.
inline constexpr std::string_view LiveCountModule = "UnitLiveCount";

// The translation keys of the item types the display names (its 4-bit item type).
inline constexpr std::array<std::string_view, 16> LiveItemTypeKeys = {
    "Coins",      "Notes",      "AutoRollCoins", "CoinRolls",   "CoinBags",   "AutoCoinBags", "NoteBundles", "NoteClips",
    "NoteSleeves", "CreditCards", "Checks",       "Vouchers",    "Tokens",     "Weighing",     "FreeCount",   "Item_0F"};

// The rows of the display area. ItemType is nothing while the display is blank.
struct TLiveDisplayRows {
  std::optional<int> ItemType;  // 0..15, an index into LiveItemTypeKeys
  std::string ID;
  std::string Quantity = "-";
  std::string Value;
  std::string Total = "-";
  std::string VersionMark;      // "", "1" or "2": the series of the item counted
  friend bool operator==(const TLiveDisplayRows&, const TLiveDisplayRows&) = default;
};

// The rows of a display packet; the amounts take Settings' decimal separator.
TLiveDisplayRows LiveDisplayRows(const TDI4720Display& Display, const TFormatSettings& Settings);

// The count being built from the live count's packets (a count dataset of
// CreateCountDataset).
class TLiveCount {
public:
  explicit TLiveCount(TDateTime Created = 0);

  const IMemDataSet& Data() const noexcept { return FData; }
  // Folds a count line; FirmwareVersion decides how vouchers and tokens are named. A line of
  // type 0 changes nothing and answers false.
  bool FoldLine(const TCountRecord4720Live& Line, double FirmwareVersion);
  void FoldRefBank(const TRefBankRecordLive& RefBank);

  // The scale's running total and bank are 32 bits unsigned, the Count field is signed: an
  // amount of 2^31 hundredths or more is kept in the row's Denom (Count empty), and the
  // count cannot be stored. The amount that does not fit, if any.
  std::optional<int64_t> AmountTooLarge() const;
  // Nothing folded in since it was made.
  bool Empty() const noexcept { return FEmpty; }
  // A copy of the count dated Moment: what Accept hands on.
  IMemDataSet Snapshot(TDateTime Moment) const;

private:
  TMemRecord& Fixed(int32_t ID) const;
  TMemRecord& ItemRecord(const TCountRecord4720Live& Line, const std::string& Name, bool ByName);

  IMemDataSet FData;
  bool FEmpty = true;
};

}  // namespace kvt
