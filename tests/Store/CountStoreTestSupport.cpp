/*
 * Builds sample count datasets and records store events for tests. MakeCount adds item rows, then
 * sets the currency, total, bank and reference fields reached through ByInteger(0, ...);
 * CountTotal reads the total back. TEventRecorder appends tagged event names to a caller-owned
 * log.
 */
#include "Store/CountStoreTestSupport.h"

#include "DataSet/UnitCountDataSet.h"

namespace kvt::test {

IMemDataSet MakeCount(TDateTime Timestamp, int Items, std::u16string_view Currency, int32_t Reference, int32_t Bank) {
  IMemDataSet count = CreateCountDataset(Timestamp);
  int32_t total = 0;
  for (int i = 0; i < Items; ++i) {
    count->AddRecord({i, u"20.00", uint8_t(2), uint8_t(0), int64_t(2000), i + 1});
    // Row i carries 2000 times its count i + 1, so Items = 3 gives 2000 + 4000 + 6000 = 12000.
    total += 2000 * (i + 1);
  }
  count->ByInteger(0, CountRowCurrency)->SetUnicodeStringField(cfName, Currency);
  count->ByInteger(0, CountRowTotal)->SetIntField(cfCount, total);
  count->ByInteger(0, CountRowBank)->SetIntField(cfCount, Bank);
  count->ByInteger(0, CountRowReference)->SetIntField(cfCount, Reference);
  return count;
}

int32_t CountTotal(const IMemDataSet& Count) { return Count->ByInteger(0, CountRowTotal)->GetIntField(cfCount); }

void TEventRecorder::OnEvent(TMSDatabase4720* Sender, std::string_view Event) {
  LastSender = Sender;
  // FLog points at the caller's vector, which must outlive the recorder; entries read like
  // "tag:event".
  FLog->push_back(FTag + ":" + std::string(Event));
}

}  // namespace kvt::test
