/*
 * Renders a count dataset as JSON and as a text table, both from the same helpers. Count lines are
 * the records whose cfID is zero or more; the head values (currency, reference, bank, total) come
 * from rows fetched by fixed IDs through ByInteger on the first index. Null fields read as 0, and
 * money stays in integer hundredths until AmountText formats it.
 */
#include "CountText.h"

#include <cstdlib>

#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"

namespace kvt::tool {

namespace {

using json = nlohmann::ordered_json;

int64_t IntOf(const TMemRecord& R, int Field) { return R.GetNull(Field) ? 0 : R.GetIntField(Field); }
int64_t DenomOf(const TMemRecord& R) { return R.GetNull(cfDenom) ? 0 : R.GetInt64Field(cfDenom); }

// A fixed row's number; a total beyond 32 bits is kept in the row's Denom.
int64_t RowCount(const IMemDataSet& Count, int32_t ID) {
  TMemRecord* row = Count->ByInteger(0, ID);
  if (row == nullptr) return 0;
  // cfCount wins when it is set; otherwise the total lives in cfDenom. A missing row or a null
  // Denom yields 0.
  if (!row->GetNull(cfCount)) return row->GetIntField(cfCount);
  return DenomOf(*row);
}

std::string TypeName(const TMemRecord& R) { return ItemTypeName(R.GetNull(cfTyp) ? 0 : R.GetByteField(cfTyp)); }

int64_t LineValue(const TMemRecord& R) { return LineAmount(DenomOf(R), IntOf(R, cfCount), IntOf(R, cfPackageCount)); }

std::string CurrencyOf(const IMemDataSet& Count) {
  TMemRecord* row = Count->ByInteger(0, CountRowCurrency);
  return row ? row->GetUtf8FieldC(cfName) : std::string();
}

}  // namespace

// A package content of 0 or less counts as 1: Denom 500 with 3 pieces and content 0 gives 1500;
// with content 100 it gives 150000.
int64_t LineAmount(int64_t Denom, int64_t Pieces, int64_t PackageContent) {
  return Denom * Pieces * (PackageContent > 0 ? PackageContent : 1);
}

std::string IsoMoment(TDateTime Local) {
  // Zero or a negative value means no date and gives an empty string.
  if (Local <= 0) return {};
  const std::time_t utc = LocalDateTimeToUtcUnix(Local);
  // The offset is the local reading minus the UTC reading of the same moment: local 12:00 at 10:00
  // UTC gives 7200 seconds, printed as +02:00, and -5400 prints as -01:30.
  const int64_t offset = DateTimeToUnix(Local) - static_cast<int64_t>(utc);  // seconds east of UTC
  const int64_t minutes = std::llabs(offset) / 60;
  return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", Local) +
         Format("%s%02d:%02d", offset < 0 ? "-" : "+", int(minutes / 60), int(minutes % 60));
}

// Sign and magnitude are formatted apart so the fraction never carries a minus: -1234 gives
// "-12.34" and 5 gives "0.05".
std::string AmountText(int64_t Hundredths) {
  return Format("%s%lld.%02lld", Hundredths < 0 ? "-" : "", static_cast<long long>(std::llabs(Hundredths) / 100),
                static_cast<long long>(std::llabs(Hundredths) % 100));
}

json CountJson(const IMemDataSet& Count) {
  json lines = json::array();
  for (TMemRecord* r : Count->All()) {
    // Records with a negative ID are skipped, so they never appear as lines.
    if (r->GetIntField(cfID) < 0) continue;
    lines.push_back({{"type", TypeName(*r)},
                     {"denom", DenomOf(*r)},
                     {"count", IntOf(*r, cfCount)},
                     {"package_count", IntOf(*r, cfPackageCount)},
                     {"value", LineValue(*r)},
                     {"version", r->GetNull(cfVersion) ? 0 : r->GetByteField(cfVersion)}});
  }
  return {{"when", IsoMoment(Count->GetTimestamp())},
          {"currency", CurrencyOf(Count)},
          {"reference", RowCount(Count, CountRowReference)},
          {"bank", RowCount(Count, CountRowBank)},
          {"total", RowCount(Count, CountRowTotal)},
          {"lines", lines}};
}

void PrintCountTable(const IMemDataSet& Count, std::ostream& Out) {
  const TDateTime when = Count->GetTimestamp();
  Out << Format("%s, %s, reference %d, bank %s\n",
                when > 0 ? FormatDateTime("yyyy-mm-dd hh:nn:ss", when) : std::string("no date"), CurrencyOf(Count),
                RowCount(Count, CountRowReference), AmountText(RowCount(Count, CountRowBank)));
  Out << Format("  %-8s %12s %8s %8s %14s\n", "TYPE", "DENOM", "COUNT", "PACKAGE", "VALUE");
  // pieces sums cfCount only and ignores package content, while the TOTAL value is read from the
  // stored total row, not summed from the line values.
  int64_t pieces = 0;
  for (TMemRecord* r : Count->All()) {
    if (r->GetIntField(cfID) < 0) continue;
    const int64_t count = IntOf(*r, cfCount), package = IntOf(*r, cfPackageCount);
    pieces += count;
    Out << Format("  %-8s %12s %8d %8s %14s\n", TypeName(*r), AmountText(DenomOf(*r)), count,
                  package > 0 ? std::to_string(package) : std::string(),
                  AmountText(LineValue(*r)));
  }
  Out << Format("  %-8s %12s %8d %8s %14s\n", "TOTAL", "", pieces, "", AmountText(RowCount(Count, CountRowTotal)));
}

}  // namespace kvt::tool
