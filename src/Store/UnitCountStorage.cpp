// Count datasets to COUNTS rows and back: count times, the DETAILS text, and StoreCount.

#include "Store/UnitCountStorage.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

constexpr double LastDateTime = 2958466.0;  // 10000-01-01: later values are shown as numbers

// The COUNTS values of one count, checked before an identifier is taken.
struct TCountColumns {
  // Seconds since the Unix epoch, as EncodeWhen gives them.
  int32_t When = 0;
  int32_t Total = 0;
  std::string Currency;
  std::optional<int32_t> Bank;
  std::string Reference;  // empty: none
  std::string Details;
};

// Linear search for the row whose ID equals Id, skipping rows with a null ID. Throws EStoreError
// naming What when none matches.
const TMemRecord& CountRow(const TMemDataSet& Count, int IdField, int32_t Id, const char* What) {
  for (TMemRecord* rec = Count.First(); rec != nullptr; rec = rec->Next())
    if (!rec->GetNull(IdField) && rec->GetIntFieldC(IdField) == Id) return *rec;
  throw EStoreError(Format("The count cannot be stored: it has no %s row (ID %d).", What, Id));
}

// A null Count gives nullopt; this is allowed for Bank and Reference, but it is an error for
// Total.
std::optional<int32_t> CountOf(const TMemRecord& Row, int CountField) {
  if (Row.GetNull(CountField)) return std::nullopt;
  return Row.GetIntFieldC(CountField);
}

TCountColumns CountColumns(const IMemDataSet& Count) {
  if (!Count) throw EStoreError("The count cannot be stored: there is no count dataset.");
  const TMemDataSet& ds = *Count;
  const int id = ds.GetFieldIndexRaise("ID"), name = ds.GetFieldIndexRaise("Name"),
            count = ds.GetFieldIndexRaise("Count");
  TCountColumns columns;
  // Throws EStoreRangeError for a timestamp beyond the int32 range, before any row is read.
  columns.When = EncodeWhen(ds.GetTimestamp());
  const TMemRecord& total = CountRow(ds, id, CountRowTotal, "Total");
  // A total too large for the Count field is kept in Denom: it does not fit TOTAL either.
  const std::optional<int32_t> totalValue = CountOf(total, count);
  if (!totalValue)
    throw EStoreRangeError(Format("The count cannot be stored: its total %s does not fit the database.",
                                  total.GetUtf8FieldNC("Denom")));
  columns.Total = *totalValue;
  columns.Currency = CountRow(ds, id, CountRowCurrency, "currency").GetUtf8FieldC(name);
  columns.Bank = CountOf(CountRow(ds, id, CountRowBank, "Bank"), count);
  const std::optional<int32_t> reference = CountOf(CountRow(ds, id, CountRowReference, "Reference"), count);
  // A reference of 0 or null becomes an empty string, so FillCountRecord leaves REFERENCE unset.
  if (reference.value_or(0) != 0) columns.Reference = std::to_string(*reference);
  // The whole dataset goes into DETAILS, not only the rows read above.
  columns.Details = EncodeCountDetails(Count);
  return columns;
}

void FillCountRecord(TMemRecord& Rec, const TCountColumns& Columns, std::string_view Source) {
  // Every new count starts with STATUS 1; SetCountsStatus changes it later.
  Rec.SetIntFieldNC("STATUS", 1);
  Rec.SetIntFieldNC("WHEN", Columns.When);
  Rec.SetIntFieldNC("TOTAL", Columns.Total);
  Rec.SetUtf8FieldNC("CURRENCY", Columns.Currency);
  // Bank and Reference are not set when absent.
  if (Columns.Bank) Rec.SetIntFieldNC("BANK", *Columns.Bank);
  if (!Columns.Reference.empty()) Rec.SetUtf8FieldNC("REFERENCE", Columns.Reference);
  Rec.SetUtf8FieldNC("DETAILS", Columns.Details);
  Rec.SetUtf8FieldNC("SOURCE", Source);
}

// The rows of a count dataset by ID, each as the texts of its fields (null: none).
std::map<int32_t, std::vector<std::optional<std::string>>> RowsByID(const TMemDataSet& Count) {
  // Rows with the same ID append to one vector, so duplicate IDs compare as one longer row.
  const int id = Count.GetFieldIndexRaise("ID");
  std::map<int32_t, std::vector<std::optional<std::string>>> rows;
  for (TMemRecord* rec = Count.First(); rec != nullptr; rec = rec->Next()) {
    std::vector<std::optional<std::string>>& fields = rows[rec->GetIntFieldC(id)];
    for (int f = 0; f < Count.GetFieldCount(); ++f)
      fields.push_back(rec->GetNull(f) ? std::nullopt : std::optional(rec->GetUtf8FieldC(f)));
  }
  return rows;
}

}  // namespace

int32_t EncodeWhen(TDateTime Value) {
  // Rounded to the nearest second: UnixDateDelta plus half a day gives 43200.
  const double seconds = std::nearbyint((Value - UnixDateDelta) * SecsPerDay);
  // Times before the epoch are clamped to 0 rather than refused.
  if (seconds < 0) return 0;
  // Written as a negated <= so that a NaN also throws.
  if (!(seconds <= std::numeric_limits<int32_t>::max()))
    throw EStoreRangeError(Format("The count time %s cannot be stored: the database holds count times up to "
                                  "2038-01-19 03:14:07.",
                                  Value < LastDateTime ? FormatDateTime("yyyy-mm-dd hh:nn:ss", Value)
                                                       : FloatToStr(Value)));
  return static_cast<int32_t>(seconds);
}

// Inverse of EncodeWhen, apart from the rounding to whole seconds; it takes int64 so that any
// stored value converts.
TDateTime DecodeWhen(int64_t When) { return UnixDateDelta + static_cast<double>(When) / SecsPerDay; }

std::string EncodeCountDetails(const IMemDataSet& Count) { return EncodeBase64Lines(SaveDataSetToBytes(Count)); }

// Throws when the bytes load as an empty dataset; errors from the base64 or dataset calls pass
// through unchanged.
IMemDataSet DecodeCountDetails(std::string_view Details) {
  const std::vector<uint8_t> bytes = DecodeBase64(Details);
  IMemDataSet count = LoadDataSetFromBytes(bytes);
  if (!count) throw EStoreError("The count's details are empty.");
  return count;
}

int32_t StoreCount(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source,
                   const IMemDataSet& Target) {
  // The audit event defaults to aeCountStored.
  return StoreCount(Store, Count, Source, Target, aeCountStored);
}

int32_t StoreCount(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source,
                   const IMemDataSet& Target, std::string_view AuditEvent) {
  // Columns are computed before a record is added, so a count that cannot be stored leaves Target
  // unchanged.
  const TCountColumns columns = CountColumns(Count);
  // Without Target, the record goes into an empty dataset from the store.
  const IMemDataSet counts = Target ? Target : Store.CountListEmpty();
  TMemRecord* rec = counts->AddRecord();
  try {
    FillCountRecord(*rec, columns, Source);
    return Store.CountInsertNew(rec, AuditEvent);
  } catch (...) {
    rec->Free();
    throw;
  }
}

int32_t FindStoredCount(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source) {
  const TCountColumns columns = CountColumns(Count);
  return Store.FindCount(columns.When, Source, columns.Total, columns.Currency, columns.Details);
}

// Each ID is updated on its own: a failure is recorded with its message, and the remaining IDs
// still go ahead. Only the last ID's update passes Notify.
TStatusUpdates SetCountsStatus(TMSDatabase4720& Store, std::span<const int32_t> IDs, int32_t Status) {
  TStatusUpdates result;
  const IMemDataSet rows = Store.CountListEmpty();
  const int id = rows->GetFieldIndexRaise("ID"), status = rows->GetFieldIndexRaise("STATUS");
  const auto update = [&](int32_t ID, bool Notify) {
    // One scratch record per update, freed whether CountUpdate succeeds or throws.
    TMemRecord* rec = rows->AddRecord();
    rec->SetIntField(id, ID);
    rec->SetIntField(status, Status);
    try {
      Store.CountUpdate(rec, Notify);
      rec->Free();
      return true;
    } catch (const std::exception& error) {
      rec->Free();
      result.Failed.emplace_back(ID, error.what());
      return false;
    }
  };
  for (std::size_t i = 0; i < IDs.size(); ++i)
    if (update(IDs[i], i + 1 == IDs.size())) result.Updated.push_back(IDs[i]);
  // The update meant to tell everyone failed: the last one that went through is written once
  // more (the same STATUS, no change) with the event.
  if (!IDs.empty() && !result.Updated.empty() && result.Updated.back() != IDs.back()) {
    const std::size_t failures = result.Failed.size();
    update(result.Updated.back(), true);
    // Drops any failure of the repeated write, so Failed lists only the caller's IDs, each once.
    result.Failed.resize(failures);
  }
  return result;
}

bool SameCountRows(const IMemDataSet& A, const IMemDataSet& B) {
  // The same field names in the same order are required before any rows are compared; an empty
  // handle never matches.
  if (!A || !B || A->GetFieldCount() != B->GetFieldCount()) return false;
  for (int f = 0; f < A->GetFieldCount(); ++f)
    if (A->GetFieldName(f) != B->GetFieldName(f)) return false;
  // Rows are matched by ID and compared as field texts, so row order does not matter, but values
  // must agree as text.
  return RowsByID(*A) == RowsByID(*B);
}

int32_t FindStoredCountWithSameRows(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source) {
  const TCountColumns columns = CountColumns(Count);
  // The store narrows the candidates by their columns; each candidate's DETAILS are then decoded
  // and compared row by row.
  const IMemDataSet candidates =
      Store.CountsWithColumns(columns.When, Source, columns.Total, columns.Bank, columns.Currency, columns.Reference);
  for (TMemRecord* rec : candidates->All()) {
    IMemDataSet stored;
    try {
      // Field 1 is read as the details text and field 0 as the ID.
      stored = DecodeCountDetails(rec->ViewAnsiStringField(1));
    } catch (const std::exception&) {
      continue;  // a row whose details cannot be read holds no count to compare
    }
    if (SameCountRows(stored, Count)) return rec->GetIntField(0);
  }
  // 0 when no candidate holds the same rows.
  return 0;
}

}  // namespace kvt
