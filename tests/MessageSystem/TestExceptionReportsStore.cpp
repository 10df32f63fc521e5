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
  test::TReportCapture Capture;
  test::TReportSink& Sink = Capture.Sink;
};

TEST_F(ExceptionReportsStore, DuplicateKeyGivesOneReportOfOurErrorAndNoneOfTheEngine) {
  TMSDatabase4720 store(TMSDatabaseSettings{DatabasePath("KVT.fdb").string(), {}, {}});
  IMemDataSet counts = store.CountListEmpty();
  TMemRecord* rec = counts->AddRecord();
  rec->SetFields({store.GetNextID(), 1, 1000, 500, "EUR"});
  rec->SetAnsiStringFieldN("DETAILS", "x");
  store.CountInsert(rec);
  const std::size_t before = Sink.Reports().size();

  EXPECT_THROW(store.CountInsert(rec), EDatabaseError);

  const auto reports = Sink.Reports();
  ASSERT_EQ(reports.size(), before + 1) << (reports.empty() ? "" : reports.back());
  const std::string& report = reports.back();
  EXPECT_NE(report.find("Exception Information: [EDatabaseError <- std::runtime_error <- std::exception]"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("PK_COUNTS"), std::string::npos) << report;
  EXPECT_NE(report.find("TMSDatabase4720.CountInsert in UnitDI4720Database.cpp:"), std::string::npos) << report;
  EXPECT_NE(report.find("TestBody in TestExceptionReportsStore.cpp:"), std::string::npos) << report;
}

}  // namespace
}  // namespace kvt
