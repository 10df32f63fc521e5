#pragma once

// Counts as the count store keeps them: a count dataset (one count: the rows -1 currency,
// -2 "Reference", -3 "Total", -4 "Bank" and one row per counted item) becomes a COUNTS row
// whose DETAILS column holds the whole dataset, and comes back from it.
//
//   int32_t id = StoreCount(store, countDataset, "4720");   // a new count waiting for approval
//   IMemDataSet count = DecodeCountDetails(row->GetAnsiStringFieldN("DETAILS").view());
//   TDateTime when = DecodeWhen(row->GetIntFieldN("WHEN"));
//
// The scale's downloads, the money counters' printouts and kvt-tool store counts through
// StoreCount, so every stored count is made the same way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

// Count times ("WHEN"): whole seconds since 1970-01-01 00:00 counted in local time, rounded to
// the nearest second (ties to even). Moments before 1970 give 0; moments after
// 2038-01-19 03:14:07, the last the 32-bit column holds, raise EStoreRangeError.
int32_t EncodeWhen(TDateTime Value);
TDateTime DecodeWhen(int64_t When);

// DETAILS: the count dataset in the binary dataset stream, as Base64 with CR LF after every
// full line of 76 characters.
std::string EncodeCountDetails(const IMemDataSet& Count);
// Raises EStoreError for text that is no Base64, the stream's own error for a malformed stream.
IMemDataSet DecodeCountDetails(std::string_view Details);

// Stores a count dataset as a new count waiting for approval (STATUS 1) and returns its ID,
// taken from the generator inside the write's transaction.
// WHEN is the dataset's timestamp; TOTAL, BANK and REFERENCE come from its rows -3, -4 and -2
// (REFERENCE only when not 0), CURRENCY from the Name of row -1; SOURCE is "4720" for the
// scale, else the money counter's model. The record is added to Target (a dataset of COUNTS
// rows, from CountList or CountListEmpty) or, without one, to a new empty COUNTS dataset; a
// record that could not be stored is removed again. Raises "COUNT.INSERT".
int32_t StoreCount(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source,
                   const IMemDataSet& Target = {});
// The same with the event of its audit row: aeCountDownloaded for a count taken from the
// scale's memory (the form above writes aeCountStored).
int32_t StoreCount(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source,
                   const IMemDataSet& Target, std::string_view AuditEvent);

// The ID of a stored count that StoreCount would have written exactly as this one (same
// WHEN, SOURCE, TOTAL, CURRENCY and DETAILS), 0 when there is none.
int32_t FindStoredCount(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source);

// The same count downloaded again: a stored count with the same WHEN, SOURCE, TOTAL, BANK,
// CURRENCY and REFERENCE whose DETAILS hold the same rows (every field of every row, by ID),
// whatever else its DETAILS bytes hold; its ID, 0 when there is none.
int32_t FindStoredCountWithSameRows(TMSDatabase4720& Store, const IMemDataSet& Count, std::string_view Source);
// The outcome of SetCountsStatus: the counts updated and, for each one that was not, why.
struct TStatusUpdates {
  std::vector<int32_t> Updated;
  std::vector<std::pair<int32_t, std::string>> Failed;
};
// Sets STATUS of every count (approving: 2, deleting: 3) and nothing else: each update is a
// record holding only ID and STATUS, so a comment, a user or a status another desk wrote
// meanwhile is never written back over. A failure does not stop the others. The batch raises
// the store's "COUNT.UPDATE" once (and so tells other desks), with its last update that went
// through.
TStatusUpdates SetCountsStatus(TMSDatabase4720& Store, std::span<const int32_t> IDs, int32_t Status);

// Two count datasets with the same fields and the same rows (compared by ID, in any order).
bool SameCountRows(const IMemDataSet& A, const IMemDataSet& B);

}  // namespace kvt
