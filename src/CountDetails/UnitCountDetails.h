#pragma once
// One count as the details show it: its items grouped by kind (coins, banknotes, packages,
// cards, cheques, vouchers, tokens, coin containers), each group a data view over the
// count, the totals (bank, cash, non cash, total, reference), the currency, and the view of
// its banknote serial numbers. The details frame shows these views in its grids; the
// report, the CSV file and kvt-tool read the same object, so screen, paper and file agree.
//
//   TCountDetails details({.Count = count, .Serials = store.SerialList(id), .When = when},
//                         locale->FormatSettings(), TCountDetailsTexts(translate));
//   details.Totals().Cash;                  // hundredths
//   details.AmountText(details.Totals().Total());   // "20.00", or "20,00" in a comma locale
//   for (const TCountBlock& block : details.Blocks()) if (block.Rows > 0) ...
//
// The count dataset given stays as it is: the details work on a copy sorted by Typ, Denom,
// Version and ID, with two calculated fields, "Value" (the line's amount in hundredths)
// and "Description". Amounts are integer hundredths throughout and only become text at
// the edge, with the locale's decimal separator.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CountDetails/UnitCountDetailsTexts.h"
#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitFormat.h"
#include "DataView/UnitDataView.h"

namespace kvt {

// A count without one of its fixed rows (currency, reference, total, bank).
class ECountDetailsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The item types of a count (the Typ field).
enum TCountItemType : uint8_t {
  citCoin = 1,
  citNote = 2,
  citVoucher = 3,
  citToken = 4,
  citCard = 5,
  citCheque = 6,
  citCup = 247,
  citTillCup = 248,
  citAutoRoll = 249,
  citCoinRoll = 250,
  citCoinBag = 251,
  citAutoBag = 252,
  citNoteBundle = 253,
  citNoteClip = 254,
  citNoteSleeve = 255
};

// A group of items: the title's key, the first column's caption key, the types it holds,
// and whether its amounts are cash.
struct TCountGroup {
  std::string_view CaptionKey;
  std::string_view FirstColumnKey;
  std::span<const uint8_t> Types;
  bool Cash;

  bool Holds(uint8_t Typ) const noexcept;
};

// The groups in display order: coins, banknotes, coin packages, banknote packages, payment
// cards, cheques, vouchers, tokens, coin containers (cups, till cups, automatic rolls and
// bags). Types in none of them have no amount and are shown nowhere.
std::span<const TCountGroup> CountGroups();
// The group of a type, or none.
const TCountGroup* CountGroupOf(uint8_t Typ) noexcept;

// Field numbers of the two calculated fields in the details' copy of a count (after the
// eight fields every count has).
inline constexpr int CountValueField = 8;        // int64, hundredths; null outside the groups
inline constexpr int CountDescriptionField = 9;  // text

// The amount of one item in hundredths, by its type: coins, banknotes, vouchers, tokens
// Denom x Count; cards and cheques Denom; packages Denom x Count x PackageCount; coin
// containers the same when PackageCount is set (live counts), else Denom x Count (stored
// counts). A null number counts as 0. None for the fixed rows and unknown types.
std::optional<int64_t> ItemValue(const TMemRecord& Item);
// What an item is: the denomination ("0.50") for coins and banknotes, the Name for vouchers,
// tokens, cards and cheques, "0.20 x 50" for packages (and coin containers with a
// PackageCount), the denomination for other coin containers, "???" for anything else.
std::u16string ItemDescription(const TMemRecord& Item, char16_t DecimalSeparator);

// Hundredths as "%.2f" with the decimal separator: "-1.05", "0.00" (never "-0.00"), no grouping.
std::string HundredthsText(int64_t Hundredths, char16_t DecimalSeparator);

struct TCountTotals {
  int64_t Bank = 0;     // hundredths
  int64_t Cash = 0;     // coins, banknotes, packages, coin containers
  int64_t NonCash = 0;  // vouchers, tokens, cards, cheques
  int32_t Reference = 0;
  std::string Currency;  // empty while none is known ("???", "@@@")

  int64_t Total() const noexcept { return Cash + NonCash - Bank; }
};

// What the details are made of. Serials: the store's serial list of the count (fields ID,
// CURRENCY, DENOMVALUE in hundredths, SERIAL), or none for a live count.
struct TCountDetailsData {
  IMemDataSet Count{};
  IMemDataSet Serials{};
  TDateTime When = 0;  // shown when above 99 (a real date)
  std::string User{};
  std::string Comment{};
};

// One group of the count: its data view (Description, Quantity, Value; only the group's
// items pass its filter) and what its header shows.
struct TCountBlock {
  const TCountGroup* Group = nullptr;
  std::string Title;
  IMemDataView View;
  int Rows = 0;
  int64_t Pieces = 0;  // the sum of Count
  int64_t Value = 0;   // hundredths
};

class TCountDetails {
public:
  // Raises ECountDetailsError when a fixed row is missing.
  TCountDetails(TCountDetailsData Data, const TFormatSettings& Settings, TCountDetailsTexts Texts = {});
  TCountDetails(const TCountDetails&) = delete;
  TCountDetails& operator=(const TCountDetails&) = delete;

  // The sorted copy of the count with "Value" and "Description".
  const IMemDataSet& Count() const noexcept { return FCount; }
  // The serial numbers sorted by ID (a copy), or none.
  const IMemDataSet& Serials() const noexcept { return FSerials; }
  // True when there are serial numbers to show (a serial list with records).
  bool HasSerials() const noexcept { return FSerials && FSerials->GetRecordCount() > 0; }
  const TCountDetailsData& Data() const noexcept { return FData; }
  const TFormatSettings& Settings() const noexcept { return FSettings; }
  const TCountDetailsTexts& Texts() const noexcept { return FTexts; }

  const TCountTotals& Totals() const noexcept { return FTotals; }
  std::string AmountText(int64_t Hundredths) const { return HundredthsText(Hundredths, FSettings.DecimalSeparator); }
  // "Ref: -" without a reference, "Ref: 4711" with one (the first word translated).
  std::string ReferenceText() const;

  // One block per group, in the groups' order, also those without items.
  const std::vector<TCountBlock>& Blocks() const noexcept { return FBlocks; }
  // Denomination (DENOMVALUE as an amount) and Serial; none without serial numbers.
  const IMemDataView& SerialView() const noexcept { return FSerialView; }
  // The four totals (bank, cash, non cash, total) as label and amount.
  const IMemDataView& SummaryView() const noexcept { return FSummaryView; }
  // Label and value of the report's header: currency, user, when, reference, comment, each
  // only when known.
  std::vector<std::pair<std::string, std::string>> HeaderRows() const;

private:
  void PrepareCount();
  void SumTotals();
  void MakeBlocks();
  void MakeSerialView();
  void MakeSummaryView();
  TMemViewColumn& AddColumn(TMemDataView& View) const;

  TCountDetailsData FData;
  TFormatSettings FSettings;
  TCountDetailsTexts FTexts;
  IMemDataSet FCount;
  IMemDataSet FSerials;
  TCountTotals FTotals;
  std::vector<TCountBlock> FBlocks;
  IMemDataView FSerialView;
  IMemDataView FSummaryView;
};

}  // namespace kvt
