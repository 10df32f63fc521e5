/*
 * Merges a denomination table in place with an official one that is read from a size-checked ZIP
 * archive. LoadOfficialTable gives an empty table on any failure, and MergeWithOfficial then
 * returns at once. Otherwise a TMerge walks the official records: it updates reference fields,
 * adds missing records and fills empty package slots, then frees table records the official one
 * lacks. Every change first passes through Agreed, so a No can only come before anything changed.
 * Options carries the answers out, and a merge flag already set in it skips the question.
 */
#include "App/UnitCurrencyMerge.h"

#include <QFile>

#include <array>
#include <set>
#include <string>

#include "App/UnitListArchive.h"
#include "Device/Scale/UnitDI4720HandlerDenom.h"

namespace kvt {

namespace {

constexpr qint64 MaxOfficialFileSize = 1024 * 1024;
// Keys that differ only in this bit match the same denomination. The merge either masks the bit
// off or flips it when it matches keys.
constexpr int32_t ActiveBit = 0x00800000;
// The package kinds the merge takes over, in this order.
constexpr std::array<int, 5> MergedPackageKinds = {250, 251, 253, 254, 255};
constexpr std::array<const char*, 4> ReferenceFields = {"WeightRef1", "WeightRef2", "SDRef1", "SDRef2"};

TDenom4720* ByKey(const IMemDataSet& Table, int32_t Key) {
  return static_cast<TDenom4720*>(Table->ByInteger(Table->GetPrimaryKeyIndex(), Key));
}

// The record of Table with Key, or with Key of the other active state.
TDenom4720* ByKeyEitherState(const IMemDataSet& Table, int32_t Key) {
  if (TDenom4720* found = ByKey(Table, Key)) return found;
  return ByKey(Table, Key ^ ActiveBit);
}

// Equal only when all four reference fields compare equal as doubles. Any difference makes Run
// copy all four.
bool SameReferences(const TDenom4720& A, const TDenom4720& B) {
  for (const char* field : ReferenceFields)
    if (A.GetDoubleFieldNC(field) != B.GetDoubleFieldNC(field)) return false;
  return true;
}

// One merge: asks before the first change and stops for good on No.
class TMerge {
public:
  TMerge(const IMemDataSet& Data, const IMemDataSet& Official, TSetDataOptions& Options, const TMergeQuestions& Questions)
      : FData(Data), FOfficial(Official), FOptions(Options), FQuestions(Questions) {}

  bool Run() {
    // Currencies of newly active denominations whose type is at most ItemNote. An added official
    // record is active only when its currency is among them.
    std::set<std::string> activeCurrencies;
    for (TMemRecord* r : FData->All()) {
      const auto& d = static_cast<const TDenom4720&>(*r);
      if (d.GetNewActive() && d.GetTyp() <= ItemNote) activeCurrencies.insert(d.GetCurrency());
    }
    std::set<int32_t> officialKeys;
    for (TMemRecord* r : FOfficial->All()) {
      auto& official = static_cast<TDenom4720&>(*r);
      // Stored without ActiveBit, so the removal pass below matches a table record in either
      // active state.
      officialKeys.insert(official.GetKey() & ~ActiveBit);
      TDenom4720* own = ByKeyEitherState(FData, official.GetKey());
      if (own && !SameReferences(*own, official)) {
        if (!Agreed()) return false;
        for (const char* field : ReferenceFields) own->SetDoubleFieldNC(field, official.GetDoubleFieldNC(field));
      } else if (!own) {
        if (!Agreed()) return false;
        own = AddCopy(official, activeCurrencies.contains(official.GetCurrency()));
        // A record that fails to encode or parse is skipped after the operator has already agreed.
        // Its key stays in officialKeys.
        if (!own) continue;
      }
      // Runs for every matched or added record, even when its references already agree.
      if (!MergePackages(*own, official)) return false;
    }
    // Frees each table record whose masked key no official record has, again only after agreement.
    for (TMemRecord* r : FData->All()) {
      if (officialKeys.contains(static_cast<TDenom4720&>(*r).GetKey() & ~ActiveBit)) continue;
      if (!Agreed()) return false;
      r->Free();
    }
    return true;
  }

private:
  bool Agreed() {
    if (FOptions.Has(sdoMergedWithOfficial)) return true;
    // A missing callback counts as No.
    if (!FQuestions.ConfirmMerge || !FQuestions.ConfirmMerge()) return false;
    FOptions.Add(sdoMergedWithOfficial);
    return true;
  }

  // The official denomination as a new record of the table (its entry encoded and parsed
  // again, as the scale would hold it), active when its currency is one the table uses.
  TDenom4720* AddCopy(const TDenom4720& Official, bool Active) {
    TDenom4720Entry entry{};
    if (!Official.ToBlob(0, entry)) return nullptr;
    auto* added = static_cast<TDenom4720*>(FData->AddRecord());
    if (!added->Parse(entry)) {
      added->Free();
      return nullptr;
    }
    added->SetActive(Active);
    return added;
  }

  bool MergePackages(TDenom4720& Own, const TDenom4720& Official) {
    for (int kind : MergedPackageKinds) {
      // A slot is filled only when the table's content is 0 and the official one's is not, so
      // existing contents are never overwritten. The merge question comes before the package
      // question.
      if (Own.GetPackageContent1(kind) == 0 && Official.GetPackageContent1(kind) != 0) {
        if (!Agreed()) return false;
        if (TakePackages()) {
          Own.SetPackageContent1(kind, Official.GetPackageContent1(kind));
          Own.SetPackageSubText1(kind, Official.GetPackageSubText1(kind));
          Own.SetPackageWeight1(kind, Official.GetPackageWeight1(kind));
          Own.SetPackageSD1(kind, Official.GetPackageSD1(kind));
        }
      }
      if (Own.GetPackageContent2(kind) == 0 && Official.GetPackageContent2(kind) != 0) {
        if (!Agreed()) return false;
        if (TakePackages()) {
          Own.SetPackageContent2(kind, Official.GetPackageContent2(kind));
          Own.SetPackageSubText2(kind, Official.GetPackageSubText2(kind));
          Own.SetPackageWeight2(kind, Official.GetPackageWeight2(kind));
          Own.SetPackageSD2(kind, Official.GetPackageSD2(kind));
        }
      }
    }
    return true;
  }

  // Asks the package question once; the answer holds for the rest of the merge.
  bool TakePackages() {
    if (!FOptions.Has(sdoMergedPackages250)) {
      // A missing callback or a No records the refusal. The asked flag is set either way, so the
      // question comes at most once.
      if (!FQuestions.ConfirmMergePackages || !FQuestions.ConfirmMergePackages()) FOptions.Add(sdoNoMergePackages250);
      FOptions.Add(sdoMergedPackages250);
    }
    return !FOptions.Has(sdoNoMergePackages250);
  }

  const IMemDataSet& FData;
  const IMemDataSet& FOfficial;
  TSetDataOptions& FOptions;
  const TMergeQuestions& FQuestions;
};

}  // namespace

TOfficialTable LoadOfficialTable(const QString& FileName) {
  TOfficialTable official;
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly) || file.size() > MaxOfficialFileSize) return official;
  // Reading one byte past the limit catches a file that grew after the size check above.
  const QByteArray archive = file.read(MaxOfficialFileSize + 1);
  if (archive.size() > MaxOfficialFileSize) return official;
  const std::optional<QByteArray> table = ReadZipEntry(archive, QStringLiteral("denoms.mds"));
  if (!table) return official;
  try {
    official.Table = TDenom4720::LoadFromBytes(
        {reinterpret_cast<const uint8_t*>(table->constData()), static_cast<std::size_t>(table->size())});
  } catch (const std::exception&) {
    // A table that fails to parse gives an empty result, not a partly filled one.
    return {};
  }
  if (!TDenom4720::CheckDataset(official.Table)) return {};
  if (const std::optional<QByteArray> version = ReadZipEntry(archive, QStringLiteral("denoms.txt")))
    official.Date = OfficialTableDate(version->toStdString());
  return official;
}

bool MergeWithOfficial(const IMemDataSet& Data, const TOfficialTable& Official, TSetDataOptions& Options,
                       const TMergeQuestions& Questions) {
  // Nothing to merge counts as success, not as a decline.
  if (!Data || !Official.Table) return true;
  if (!TMerge(Data, Official.Table, Options, Questions).Run()) return false;
  const bool merged = Options.Has(sdoMergedWithOfficial);
  if (merged && Official.Date > 0) Data->SetTimestamp(Official.Date);
  // Runs whenever the operator did not decline, even when no question was asked.
  TDenom4720::CorrectPackages(Data);
  // The official name is taken only after an agreed merge, and only when it has exactly eight
  // characters.
  if (merged && Official.Table->GetName().size() == 8) Data->SetName(Official.Table->GetName());
  return true;
}

}  // namespace kvt
