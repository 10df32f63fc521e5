#include "App/UnitSerialList.h"

#include <QLabel>

namespace kvt {

TfraSerialList::TfraSerialList(QWidget* Owner) : TCountBlockFrame(Owner, false) {
  setObjectName(QStringLiteral("fraSerialList"));
}

void TfraSerialList::SetData(const TCountDetails& Details) {
  lblDenominations->setText(QString::fromStdString(Details.Texts()["Serials"]));
  pnlDenominations->setAccessibleName(lblDenominations->text());
  SetView(Details.SerialView(), Details.HasSerials() ? Details.Serials()->GetRecordCount() : 0);
  OpenClose(false);
}

}  // namespace kvt
