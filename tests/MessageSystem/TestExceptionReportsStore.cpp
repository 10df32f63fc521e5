// A duplicate key written through the count store: the engine throws and catches its own
// exceptions on our thread and on its threads while it refuses the row; only the error our
// store raises to its caller is reported, once.

#include <gtest/gtest.h>

#include <algorithm>

#include "MessageSystem/ExceptionReportTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {
namespace {

class ExceptionReportsStore : public test::TEmbeddedDatabaseTest {
protected:
  void SetUp() override {
    test::TEmbeddedDatabaseTest::SetUp();
    FPreviousSink = GetLogSink();
    SetLogSink(&Sink);
    TExceptionHandler::Install();
  }
  void TearDown() override {
    TExceptionHandler::Uninstall();
    SetLogSink(FPreviousSink);
    test::TEmbeddedDatabaseTest::TearDown();
  }

  test::TReportSink Sink;
  ILogSink* FPreviousSink = nullptr;
};

TEST_F(ExceptionReportsStore, DuplicateKeyGivesOneReportOfOurErrorAndNoneOfTheEngine) {
  TMSDatabase4720 store(TMSDatabaseSettings{DatabasePath("KVT.fdb").string(), {}, {}});
  IMemDataSet counts = store.CountListEmpty();
  TMemRecord* rec = counts->AddRecord();
  rec->SetFields({store.GetNextID(), 1, 1000, 500, "EUR"});
  store.CountInsert(rec);
  const std::size_t before = Sink.Reports().size();

  EXPECT_THROW(store.CountInsert(rec), EStoreError);

  const auto reports = Sink.Reports();
  ASSERT_EQ(reports.size(), before + 1) << (reports.empty() ? "" : reports.back());
  EXPECT_NE(reports.back().find("Exception Information: [EStoreError <- "), std::string::npos) << reports.back();
  EXPECT_NE(reports.back().find("TestExceptionReportsStore.cpp:"), std::string::npos) << reports.back();
}

}  // namespace
}  // namespace kvt
