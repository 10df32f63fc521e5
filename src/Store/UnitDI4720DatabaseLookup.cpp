// Looking up a count row by its content (the count intake's check for counts stored twice).
#include "Store/UnitDI4720Database.h"

#include <vector>

namespace kvt {

// Returns the smallest ID among rows that match all five values exactly, or 0 when none matches.
// With no match, min() still yields one row whose value is null, so both the nullptr test and the
// null test are needed. A row whose SOURCE or DETAILS is null is never found, because "=" never
// matches null.
int32_t TMSDatabase4720::FindCount(int32_t When, std::string_view Source, int32_t Total, std::string_view Currency,
                                   std::string_view Details) {
  const TMemValue params[] = {When, Source, Total, Currency, Details};
  IMemDataSet ds = Query(
      "select min(ID) as ID from COUNTS where \"WHEN\" = ? and SOURCE = ? and TOTAL = ? and CURRENCY = ? and "
      "DETAILS = ?",
      params, 0);
  const TMemRecord* row = ds->First();
  return row == nullptr || row->GetNull(0) ? 0 : row->GetIntField(0);
}

IMemDataSet TMSDatabase4720::CountsWithColumns(int32_t When, std::string_view Source, int32_t Total,
                                               std::optional<int32_t> Bank, std::string_view Currency,
                                               std::string_view Reference) {
  std::vector<TMemValue> params = {When, Source, Total, Currency};
  std::string sql =
      "select ID, DETAILS from COUNTS where \"WHEN\" = ? and SOURCE = ? and TOTAL = ? and CURRENCY = ? and ";
  // A missing bank or an empty reference becomes an "is null" test, since "= ?" bound to null
  // matches no row. The rows come back in ID order.
  if (Bank) {
    sql += "BANK = ? and ";
    params.push_back(*Bank);
  } else {
    sql += "BANK is null and ";
  }
  if (!Reference.empty()) {
    sql += "REFERENCE = ?";
    params.push_back(Reference);
  } else {
    sql += "REFERENCE is null";
  }
  return Query(sql + " order by ID", params, esoAnsiStrings);
}

}  // namespace kvt
