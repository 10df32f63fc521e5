#pragma once
// Implementation of the weight table: field numbers found by name (a table loaded from
// an older file may have its fields elsewhere than a new one), and the record operations
// in forms that take them, so a loop over a table looks the fields up once.

#include <array>
#include <optional>
#include <span>
#include <string>

#include "Device/Scale/UnitDI4720HandlerDenom.h"

namespace kvt::denom_detail {

struct TPackageFields {
  int Content = -1, WeightRef = -1, SDRef = -1, WeightCal = -1, SDCal = -1, Content2 = -1;
  bool Complete() const noexcept {
    return Content >= 0 && WeightRef >= 0 && SDRef >= 0 && WeightCal >= 0 && SDCal >= 0 && Content2 >= 0;
  }
};

struct TDenom4720Fields {
  int Key = -1, KeyIndex = -1;
  int WeightRef1 = -1, SDRef1 = -1, WeightCal1 = -1, SDCal1 = -1;
  int WeightRef2 = -1, SDRef2 = -1, WeightCal2 = -1, SDCal2 = -1, MoneyValue = -1;
  int Typ = -1, Currency = -1, Value = -1, Active = -1;
  bool DerivedStored = false;  // "Typ" etc. are stored fields (a table read from a file)
  std::array<TPackageFields, PackageKindCount> Packages;

  static TDenom4720Fields Of(const TMemDataSet& DataSet);
  // Key and the nine weight fields are present.
  bool HasWeights() const noexcept;
  const TPackageFields& Package(int Kind) const;  // Kind 247-255 (an assertion otherwise)
};

// Names of the package fields of kind k ("CContent250", "CWeightRef250", ...).
const std::string& ContentName(int Kind);
const std::string& Content2Name(int Kind);
const std::string& WeightRefName(int Kind);
const std::string& SDRefName(int Kind);
const std::string& WeightCalName(int Kind);
const std::string& SDCalName(int Kind);

void CheckKind(int Kind);

// The record's key, or nothing when it is empty.
std::optional<int32_t> KeyOf(const TMemRecord& Record, const TDenom4720Fields& Fields);
uint8_t TypOfKey(int32_t Key) noexcept;
// The record whose key is Key (through the key index; a walk when there is none).
TMemRecord* FindByKey(TMemDataSet& DataSet, const TDenom4720Fields& Fields, int32_t Key);

// A package slot: marker x 1000 + content.
struct TSlot {
  int Marker = 0, Content = 0;
  int Value() const noexcept { return Marker * 1000 + Content; }
};
TSlot ReadSlot(const TMemRecord& Record, int Field);
// Raises EDenom4720Error for a content above 999 or a value above 65535.
void WriteSlot(TMemRecord& Record, int Field, TSlot Slot);
double ReadDouble(const TMemRecord& Record, int Field);

bool ParseEntry(TMemRecord& Record, const TDenom4720Fields& Fields, std::span<const uint8_t> Entry);
bool EncodeEntry(const TMemRecord& Record, const TDenom4720Fields& Fields, int Kind, std::span<uint8_t> Buffer);
bool ApplyPackage(std::span<const uint8_t> Entry, TMemDataSet& DataSet, const TDenom4720Fields& Fields);
// Stores "Typ", "Currency", "Value" and "Active" in a table whose derived fields are stored.
void StoreDerived(TMemRecord& Record, const TDenom4720Fields& Fields);
void SetNewActive(TMemRecord& Record, bool Value);
// The calculated "Active" field (the pending active flag).
void AddActiveField(TMemDataSet& DataSet);

}  // namespace kvt::denom_detail
