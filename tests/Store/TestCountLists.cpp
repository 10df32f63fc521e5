// What the count overview asks of the store: the counts without DETAILS (also through a
// second store of a worker thread), one count's details, Approve and Delete as STATUS-only
// updates with one event per batch, and the same scale count told by its rows.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "DataSet/UnitCountDataSet.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Store/UnitStoreReader.h"

namespace kvt {
namespace {

using test::CountTime;
using test::MakeCount;
using test::TEventRecorder;

class CountLists : public test::TEmbeddedDatabaseTest {
protected:
  TMSDatabaseSettings Settings() const { return {DatabasePath("KVT.fdb").string(), {}, {}}; }
  std::unique_ptr<TMSDatabase4720> MakeStore() const { return std::make_unique<TMSDatabase4720>(Settings()); }
  // The row of ID in a list.
  static TMemRecord* Row(const IMemDataSet& List, int32_t ID) {
    for (TMemRecord* rec : List->All())
      if (rec->GetIntFieldN("ID") == ID) return rec;
    return nullptr;
  }
};

TEST_F(CountLists, ListWithoutDetailsHasEveryOtherColumnAndTheCallersFields) {
  auto store = MakeStore();
  const int32_t id = StoreCount(*store, MakeCount(CountTime, 4, u"EUR", 123, 700), "3590");
  StoreCount(*store, MakeCount(CountTime + 1, 2), "4720");

  // Read by a store of a worker thread, a connection of its own.
  TStoreReader reader(store->Settings());
  const IMemDataSet list = std::async(std::launch::async, [&] {
                             return reader.Run([](TMSDatabase4720& Own) {
                               return Own.CountListWithoutDetails("CHECKED:int;SEARCH:astr");
                             });
                           }).get();
  std::vector<std::string> names;
  for (int i = 0; i < list->GetFieldCount(); ++i) names.push_back(list->GetFieldName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "STATUS", "WHEN", "TOTAL", "CURRENCY", "BANK", "REFERENCE",
                                             "COMMENT", "DRAWERID", "USERID", "SOURCE", "CHECKED", "SEARCH"}));
  ASSERT_EQ(list->GetRecordCount(), 2);
  const TMemRecord* row = Row(list, id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetIntFieldN("STATUS"), 1);
  EXPECT_EQ(row->GetIntFieldN("WHEN"), EncodeWhen(CountTime));
  EXPECT_EQ(row->GetIntFieldN("BANK"), 700);
  EXPECT_EQ(row->GetAnsiStringFieldN("REFERENCE").view(), "123");
  EXPECT_EQ(row->GetAnsiStringFieldN("SOURCE").view(), "3590");
  EXPECT_TRUE(row->GetNullN("CHECKED"));
  EXPECT_TRUE(row->GetNullN("SEARCH"));
  // The key the grids look rows up by.
  EXPECT_GE(list->GetPrimaryKeyIndex(), 0);

  // The details are read one count at a time.
  EXPECT_EQ(store->CountDetailsText(id), EncodeCountDetails(MakeCount(CountTime, 4, u"EUR", 123, 700)));
  EXPECT_THROW(store->CountDetailsText(id + 1000), EStoreError);
}

// Approve of a count another desk edited meanwhile: its comment stays, only STATUS is
// written. A count that is gone does not stop the others, and the batch raises one event.
TEST_F(CountLists, StatusUpdatesWriteOnlyTheStatusGoOnAfterFailuresAndTellOnce) {
  auto store = MakeStore();
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(StoreCount(*store, MakeCount(CountTime + i), "4720"));
  {
    auto otherDesk = MakeStore();
    const IMemDataSet rows = otherDesk->CountListEmpty();
    TMemRecord* rec = rows->AddRecord();
    rec->SetIntFieldN("ID", ids[0]);
    rec->SetAnsiStringFieldN("COMMENT", "counted twice, see drawer 4");
    otherDesk->CountUpdate(rec, false);
  }
  std::vector<std::string> log;
  TEventRecorder recorder("count", log);
  store->RegisterEvent("COUNT", recorder.Handler());

  const std::vector<int32_t> batch = {ids[0], 99999, ids[1]};
  const TStatusUpdates result = SetCountsStatus(*store, batch, 2);
  EXPECT_EQ(result.Updated, (std::vector<int32_t>{ids[0], ids[1]}));
  ASSERT_EQ(result.Failed.size(), 1u);
  EXPECT_EQ(result.Failed[0].first, 99999);
  EXPECT_NE(result.Failed[0].second.find("Nothing was updated"), std::string::npos) << result.Failed[0].second;
  EXPECT_EQ(log, (std::vector<std::string>{"count:COUNT.UPDATE"}));

  const IMemDataSet list = store->CountList();
  EXPECT_EQ(Row(list, ids[0])->GetIntFieldN("STATUS"), 2);
  EXPECT_EQ(Row(list, ids[0])->GetAnsiStringFieldN("COMMENT").view(), "counted twice, see drawer 4");
  EXPECT_EQ(Row(list, ids[1])->GetIntFieldN("STATUS"), 2);
  EXPECT_EQ(Row(list, ids[2])->GetIntFieldN("STATUS"), 1);

  // The last of the batch failing: the event still comes, once.
  log.clear();
  const TStatusUpdates deleted = SetCountsStatus(*store, std::vector<int32_t>{ids[2], 99998}, 3);
  EXPECT_EQ(deleted.Updated, std::vector<int32_t>{ids[2]});
  EXPECT_EQ(deleted.Failed.size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"count:COUNT.UPDATE"}));
  EXPECT_EQ(Row(store->CountList(), ids[2])->GetIntFieldN("STATUS"), 3);

  // Nothing went through: nothing to tell.
  log.clear();
  EXPECT_TRUE(SetCountsStatus(*store, std::vector<int32_t>{99997}, 2).Updated.empty());
  EXPECT_TRUE(log.empty());
}

// A count of the scale downloaded again: the same columns and rows, whatever else its details
// hold (here a time stamp a fraction of a second later, the same WHEN), is found; a count that
// differs in a row or a column is not.
TEST_F(CountLists, TheSameScaleCountIsFoundByItsRows) {
  auto store = MakeStore();
  const int32_t id = StoreCount(*store, MakeCount(CountTime, 3, u"EUR", 77, 0), "4720");
  StoreCount(*store, MakeCount(CountTime, 2, u"EUR", 77, 0), "4720");  // same moment, other rows

  const IMemDataSet again = MakeCount(CountTime + 0.3 / 86400, 3, u"EUR", 77, 0);
  ASSERT_NE(EncodeCountDetails(again), store->CountDetailsText(id));
  EXPECT_EQ(FindStoredCount(*store, again, "4720"), 0);
  EXPECT_EQ(FindStoredCountWithSameRows(*store, again, "4720"), id);

  const IMemDataSet otherRow = MakeCount(CountTime, 3, u"EUR", 77, 0);
  otherRow->ByInteger(0, 1)->SetIntField(cfCount, 9);
  const struct {
    const char* Name;
    IMemDataSet Count;
    const char* Source;
  } different[] = {{"another count of a row", otherRow, "4720"},
                   {"another reference", MakeCount(CountTime, 3, u"EUR", 78, 0), "4720"},
                   {"no reference", MakeCount(CountTime, 3, u"EUR", 0, 0), "4720"},
                   {"another bank", MakeCount(CountTime, 3, u"EUR", 77, 5), "4720"},
                   {"another currency", MakeCount(CountTime, 3, u"GBP", 77, 0), "4720"},
                   {"another second", MakeCount(CountTime + 1.0 / 86400, 3, u"EUR", 77, 0), "4720"},
                   {"another source", MakeCount(CountTime, 3, u"EUR", 77, 0), "3590"}};
  for (const auto& d : different) EXPECT_EQ(FindStoredCountWithSameRows(*store, d.Count, d.Source), 0) << d.Name;
}

}  // namespace
}  // namespace kvt
