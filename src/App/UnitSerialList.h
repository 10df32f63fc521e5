#pragma once
// TfraSerialList: the block of the count details that lists the banknote serial numbers of a
// count, under the header "Serial numbers". It starts closed and opens and closes at once
// (a long list would take long to slide).

#include "App/UnitCountDetailBlock.h"

namespace kvt {

class TfraSerialList : public TCountBlockFrame {
public:
  explicit TfraSerialList(QWidget* Owner);

  // The details' serial view (denomination and serial number, in ID order); the block
  // closes.
  void SetData(const TCountDetails& Details);
};

}  // namespace kvt
