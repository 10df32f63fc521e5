#pragma once
// The official weight table and the merge of a table with it.
//
// The official table is the region's denomination list the settings download keeps
// (DenominationsFile(), a ZIP archive of at most 1 MB): its entry "denoms.mds" is the table,
// "denoms.txt" the version text whose first word is the table's date. A table read from the
// scale or from a file is merged with it before the operator edits it: reference weights and
// deviations are brought up to date, denominations the list has and the table lacks are
// added, package contents the table lacks are taken over, and denominations the list does
// not know are removed. Nothing changes until the operator agrees once (the merge question);
// taking over package contents is asked separately. Declining the first question leaves the
// table exactly as it was loaded.

#include <QString>

#include <cstdint>
#include <functional>

#include "DataSet/UnitDataSet.h"

namespace kvt {

// How a table is installed in the currency frame (bit n is option n).
enum TSetDataOption : uint8_t {
  sdoMergeWithOfficial,   // merge it with the official table when there is one
  sdoUpdateMessage,       // the status tells where the table came from
  sdoReadFromFile,
  sdoReadFromDevice,
  sdoMergedWithOfficial,  // set by the merge: the operator agreed and the table was merged
  sdoMergedPackages250,   // set by the merge: the package question was asked
  sdoNoMergePackages250   // set by the merge: the operator declined the package contents
};

class TSetDataOptions {
public:
  constexpr TSetDataOptions() noexcept = default;
  constexpr TSetDataOptions(std::initializer_list<TSetDataOption> Options) noexcept {
    for (TSetDataOption o : Options) FMask = uint8_t(FMask | (1u << o));
  }
  constexpr bool Has(TSetDataOption O) const noexcept { return (FMask >> O) & 1u; }
  constexpr void Add(TSetDataOption O) noexcept { FMask = uint8_t(FMask | (1u << O)); }

private:
  uint8_t FMask = 0;
};

struct TOfficialTable {
  IMemDataSet Table;     // none when the list is missing, too large or damaged
  TDateTime Date = 0;    // from the version text; 0 when it names no valid date
};

// The official table kept in FileName (at most 1 MB, read through the checked ZIP reader).
// Any failure gives an empty table: loads are then not merged.
TOfficialTable LoadOfficialTable(const QString& FileName);

// The operator's answers: whether to merge at all (asked once, before the first change),
// and whether to take over the package contents (asked once).
struct TMergeQuestions {
  std::function<bool()> ConfirmMerge;
  std::function<bool()> ConfirmMergePackages;
};

// Merges Data with Official in place, in the official table's order. Sets
// sdoMergedWithOfficial when the operator agreed, sdoMergedPackages250 and
// sdoNoMergePackages250 as the package question went. Returns false when the operator
// declined the merge: Data is then unchanged. Otherwise the packages are normalised
// (TDenom4720::CorrectPackages) and, once merged, Data takes the official date and the
// official region name (when it has eight characters).
bool MergeWithOfficial(const IMemDataSet& Data, const TOfficialTable& Official, TSetDataOptions& Options,
                       const TMergeQuestions& Questions);

}  // namespace kvt
