// The count dataset shared by the count sources and the count store.
#include "DataSet/UnitCountDataSet.h"

#include <utility>

namespace kvt {

IMemDataSet CreateCountDataset(TDateTime Timestamp) {
  IMemDataSet ds = CreateMemDataSet("Count", CountDataSetSpecification, nullptr, Timestamp);
  ds->AddRecord({CountRowCurrency, u"???"});
  for (auto [id, name] : {std::pair{CountRowReference, u"Reference"}, {CountRowTotal, u"Total"}, {CountRowBank, u"Bank"}})
    ds->AddRecord({id, name})->SetIntField(cfCount, 0);
  return ds;
}

}  // namespace kvt
