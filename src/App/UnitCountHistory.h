#pragma once
// TfraCountHistory: the block of the count details that lists what happened to a count, from
// the database's audit trail: when (local time), at which desk, by which operating-system
// user, what (stored, downloaded, approved, a comment changed, ...), and for a changed field
// its old and new value. Opens with its rows and opens and closes at once, like the serial
// numbers.

#include "App/UnitCountDetailBlock.h"
#include "DataSet/UnitDataSet.h"

namespace kvt {

// The rows as the block shows them: "Moment", "Desk", "User", "Event", "Field", "Change" as
// texts, from the store's audit rows (TMSDatabase4720::CountHistory), oldest first.
IMemDataSet CountHistoryRows(const IMemDataSet& AuditRows);

class TfraCountHistory : public TCountBlockFrame {
public:
  explicit TfraCountHistory(QWidget* Owner);

  // The count's audit rows (none: the block is hidden).
  void SetData(const IMemDataSet& AuditRows);
  const IMemDataSet& Rows() const noexcept { return FRows; }

private:
  IMemDataSet FRows;
};

}  // namespace kvt
