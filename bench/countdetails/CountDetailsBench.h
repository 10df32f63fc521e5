#pragma once
// The counts of the print benchmarks: 100 checked counts as the count overview prints them,
// and their report made straight from the details, without frames. A benchmark of printing
// through hidden details frames sets its time beside ReportFromDetails of the same counts.
#include <string>
#include <vector>

#include "CountDetails/UnitCountDetailsReport.h"
#include "DataSet/UnitCountDataSet.h"

namespace kvt::bench {

inline constexpr int PrintedCounts = 100;

// Count i: eight coin and six banknote denominations, two coin rolls, a card, a cheque and,
// for every third count, five banknote serial numbers.
inline TCountDetailsData BenchCount(int I) {
  IMemDataSet count = CreateCountDataset(EncodeDateTime(2025, 3, 3, 9, 0, 0) + I / 1440.0);
  const int64_t coins[] = {1, 2, 5, 10, 20, 50, 100, 200};
  const int64_t notes[] = {500, 1000, 2000, 5000, 10000, 20000};
  int32_t id = 0;
  for (const int64_t denom : coins) {
    count->AddRecord({id, nullptr, uint8_t(citCoin), uint8_t(0), denom, 10 + (I + id) % 90});
    ++id;
  }
  for (const int64_t denom : notes) {
    count->AddRecord({id, nullptr, uint8_t(citNote), uint8_t(1), denom, 1 + (I + id) % 40});
    ++id;
  }
  count->AddRecord({id++, nullptr, uint8_t(citCoinRoll), uint8_t(0), int64_t(50), 2, 40});
  count->AddRecord({id++, nullptr, uint8_t(citCoinRoll), uint8_t(0), int64_t(200), 1, 25});
  count->AddRecord({id++, u"CC1", uint8_t(citCard), uint8_t(0), int64_t(4590)});
  count->AddRecord({id++, u"C-1", uint8_t(citCheque), uint8_t(0), int64_t(12000 + I)});
  count->ByInteger(0, CountRowCurrency)->SetUnicodeStringField(cfName, u"EUR");
  count->ByInteger(0, CountRowReference)->SetIntField(cfCount, 1000 + I);
  count->ByInteger(0, CountRowBank)->SetIntField(cfCount, 15000);
  TCountDetailsData data{.Count = count, .When = count->GetTimestamp(), .User = "Anna", .Comment = "till 3"};
  if (I % 3 == 0) {
    data.Serials = CreateMemDataSet("", "ID:int#COUNTID:int;CURRENCY:astr;DENOMVALUE:int;SERIAL:astr");
    for (int s = 0; s < 5; ++s)
      data.Serials->AddRecord({I * 10 + s, I, "EUR", 2000, "EA" + std::to_string(10000000 + I * 10 + s)});
  }
  return data;
}

inline std::vector<TCountDetailsData> BenchCounts() {
  std::vector<TCountDetailsData> counts;
  for (int i = 0; i < PrintedCounts; ++i) counts.push_back(BenchCount(i));
  return counts;
}

// One report of all counts, each from its details, to the finished PDF document.
inline std::string ReportFromDetails(const std::vector<TCountDetailsData>& Counts, const TFormatSettings& Settings) {
  TRawTableReport report;
  report.SetTitle(TCountDetailsTexts()["Counting_Result"]);
  for (const TCountDetailsData& data : Counts) BuildReport(report, TCountDetails(data, Settings));
  return report.Finish();
}

}  // namespace kvt::bench
