/*
 * A closed-at-start details block for serial numbers. SetData sets its header, its view and its
 * row count (zero without serials), then closes it.
 */
#include "App/UnitSerialList.h"

namespace kvt {

TfraSerialList::TfraSerialList(QWidget* Owner) : TCountBlockFrame(Owner, false) {
  setObjectName(QStringLiteral("fraSerialList"));
}

void TfraSerialList::SetData(const TCountDetails& Details) {
  SetTexts(QString::fromStdString(Details.Texts()["Serials"]), {}, {});
  SetView(Details.SerialView(), Details.HasSerials() ? Details.Serials()->GetRecordCount() : 0);
  OpenClose(false);
}

}  // namespace kvt
