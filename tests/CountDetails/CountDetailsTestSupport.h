#pragma once
// Counts for the details tests: count datasets with the fixed rows and the given items, and
// serial lists shaped like the store's.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CountDetails/UnitCountDetails.h"
#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"

namespace kvt::test {

struct TCountItem {
  int32_t ID;
  uint8_t Typ;
  int64_t Denom;
  std::optional<int32_t> Count;
  std::optional<int32_t> PackageCount = std::nullopt;
  std::u16string Name = {};
  uint8_t Version = 0;
};

struct TCountHead {
  std::u16string Currency = u"EUR";
  int32_t Reference = 0;
  int32_t Bank = 0;  // hundredths
  TDateTime When = EncodeDateTime(2024, 3, 1, 9, 30, 0);
};

// The count's Total row holds the sum of Denom x Count x PackageCount, as the low 32 bits of
// it (counts made to overflow have no meaningful total).
inline IMemDataSet MakeCount(const TCountHead& Head, std::initializer_list<TCountItem> Items) {
  IMemDataSet count = CreateCountDataset(Head.When);
  uint64_t total = 0;
  for (const TCountItem& item : Items) {
    TMemRecord* rec = count->AddRecord({item.ID, item.Name, item.Typ, item.Version, item.Denom});
    if (item.Count) rec->SetIntField(cfCount, *item.Count);
    if (item.PackageCount) rec->SetIntField(cfPackageCount, *item.PackageCount);
    total += static_cast<uint64_t>(item.Denom) * static_cast<uint64_t>(item.Count.value_or(1)) *
             static_cast<uint64_t>(item.PackageCount.value_or(1));
  }
  count->ByInteger(0, CountRowCurrency)->SetUnicodeStringField(cfName, Head.Currency);
  count->ByInteger(0, CountRowReference)->SetIntField(cfCount, Head.Reference);
  count->ByInteger(0, CountRowTotal)->SetIntField(cfCount, static_cast<int32_t>(total));
  count->ByInteger(0, CountRowBank)->SetIntField(cfCount, Head.Bank);
  return count;
}

struct TSerialItem {
  int32_t ID;
  std::string_view Currency;
  int32_t DenomValue;
  std::string_view Serial;
};

// The store's serial list of a count: 8-bit text fields holding UTF-8.
inline IMemDataSet MakeSerials(std::span<const TSerialItem> Items) {
  IMemDataSet serials = CreateMemDataSet("", "ID:int#COUNTID:int;CURRENCY:astr;DENOMVALUE:int;SERIAL:astr");
  for (const TSerialItem& item : Items) serials->AddRecord({item.ID, 7, item.Currency, item.DenomValue, item.Serial});
  return serials;
}
inline IMemDataSet MakeSerials(std::initializer_list<TSerialItem> Items) {
  return MakeSerials(std::span<const TSerialItem>(Items.begin(), Items.size()));
}

// The counts of the details file's goldens (tests/CountDetails/goldens), which kvt-tool and
// the details frame must both write byte for byte.

// A stored count of every labelled kind the scale and the counters send.
inline IMemDataSet StoredCount() {
  return MakeCount({.Reference = 4711, .Bank = 1000},
                   {{0, citCoin, 50, 25},
                    {1, citNote, 2000, 3, {}, {}, 1},
                    {2, citNote, 5000, 1},
                    {3, citCoinRoll, 200, 1, 25, u"Rolle 2,00 €"},
                    {4, citVoucher, 1000, 2, {}, u"V-10.00"},
                    {5, citCard, 2500, std::nullopt, {}, u"CC1"},
                    {6, citCheque, 7000, std::nullopt, {}, u"C-1"},
                    {7, citNoteBundle, 1000, 2, 100}});
}

// Its serial numbers, stored in this order, so that their IDs do not follow their values.
inline constexpr TSerialItem StoredSerialNumbers[] = {
    {1, "EUR", 5000, "CD7654321"}, {2, "EUR", 2000, "AB1234567"}, {3, "EUR", 2000, "AB1234568"}};

// As the live count fills it: cards with their count, coin containers with the pieces per package.
inline IMemDataSet LiveStyleCount() {
  return MakeCount({}, {{0, citCoin, 200, 10},
                        {1, citNote, 1000, 5},
                        {2, citCard, 4590, 1, {}, u"CC1"},
                        {3, citCup, 100, 2, 20},
                        {4, citTillCup, 50, 1, 40},
                        {5, citAutoRoll, 200, 3, 25},
                        {6, citAutoBag, 100, 1, 500},
                        {7, citNoteSleeve, 500, 1, 100}});
}

}  // namespace kvt::test
