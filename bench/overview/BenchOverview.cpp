// The count overview over 100,000 counts (KVT_BENCH_SMOKE=1: 1000), most of them approved and
// spread over two years, with 1,000,000 serial numbers:
//   - the store's listing without DETAILS (what the frame reads on a worker), beside the same
//     listing in SQLite with the same schema and rows;
//   - opening the frame until both lists are shown and painted;
//   - switching the period (this week, this year) and repainting the approved list;
//   - typing a search (a serial number's digits: the serial search runs on a worker) until
//     the list is shown and painted.
// The frame's work is measured as the user waits for it: from the action to the painted list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

#include "App/UnitCountOverview.h"
#include "App/UnitCountOverviewLogic.h"
#include "DataSet/UnitDateTime.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDatabaseAccess.h"
#include "Store/UnitSanitizerDefaults.h"  // this program loads the database engine
#include "Visual/UnitDataSetList.h"
#include "store/BenchSqlite.h"
#include "store/BenchStoreSupport.h"

using namespace kvt;
using namespace kvt::bench;

namespace {

// WHEN of the counts: ten minutes apart from 14 November 2023 on; one in fifty waits for
// approval.
constexpr const char* SpreadCounts =
    "UPDATE COUNTS SET \"WHEN\" = 1700000000 + ID * 600, STATUS = CASE WHEN MOD(ID, 50) = 0 THEN 1 ELSE 2 END";
constexpr const char* SpreadCountsSqlite =
    "UPDATE COUNTS SET \"WHEN\" = 1700000000 + ID * 600, STATUS = CASE WHEN ID % 50 = 0 THEN 1 ELSE 2 END";
constexpr const char* SqliteListWithoutDetails =
    "SELECT ID, STATUS, \"WHEN\", TOTAL, CURRENCY, BANK, REFERENCE, COMMENT, DRAWERID, USERID, SOURCE FROM COUNTS";

struct TOverviewData {
  std::unique_ptr<TMSDatabase4720> Store;
  std::unique_ptr<TSqlite> Sqlite;
};

TOverviewData& Data() {
  static TOverviewData data = [] {
    const std::string details = EncodeCountDetails(BenchCount());
    FillFirebird("overview.fdb", details);
    {
      TDBConnectParams params;
      params.DatabaseName = Directory().File("overview.fdb");
      TDBDatabase db(params);
      db.Attach();
      TDBTransaction transaction(db);
      TDBStatement(transaction, SpreadCounts).Execute();
      transaction.Commit();
    }
    TOverviewData d;
    d.Store = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{Directory().File("overview.fdb"), {}, {}});
    d.Store->OpenDB();
    d.Sqlite = std::make_unique<TSqlite>(Directory().File("overview.sqlite"), "DELETE");
    FillSqlite(*d.Sqlite, details);
    d.Sqlite->Exec(SpreadCountsSqlite);
    return d;
  }();
  return data;
}

// The day the frame takes for today: within the last of the two years.
TDateTime BenchToday() { return UnixDateDelta + (1700000000.0 + CountRows() * 600.0) / 86400.0 - 3; }

void Settle(const TfraCountOverview& Frame) {
  while (Frame.Loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}
void Paint(TfraCountOverview& Frame) {
  QCoreApplication::processEvents();
  Frame.FCountsListDone->viewport()->repaint();
  Frame.FCountsListNew->viewport()->repaint();
}

std::unique_ptr<TfraCountOverview> OpenFrame() {
  auto frame = std::make_unique<TfraCountOverview>(nullptr, TFrameContext{Data().Store.get()});
  frame->SetTodaySource(BenchToday);
  frame->resize(1200, 700);
  frame->show();
  Settle(*frame);
  Paint(*frame);
  return frame;
}

void BM_ListWithoutDetails_Firebird(benchmark::State& state) {
  TMSDatabase4720& store = *Data().Store;
  for (auto _ : state) {
    IMemDataSet list = store.CountListWithoutDetails(CountListExtraFields);
    PrepareCountList(list);
    if (list->GetRecordCount() != CountRows()) state.SkipWithError("wrong number of counts");
  }
  state.SetItemsProcessed(state.iterations() * CountRows());
}

void BM_ListWithoutDetails_SQLite(benchmark::State& state) {
  TSqlite& db = *Data().Sqlite;
  TStatement select(db.Prepare(SqliteListWithoutDetails));
  for (auto _ : state) {
    IMemDataSet list = SqliteToDataSet(select.get(), db);
    if (list->GetRecordCount() != CountRows()) state.SkipWithError("wrong number of counts");
  }
  state.SetItemsProcessed(state.iterations() * CountRows());
}

void BM_OverviewOpen(benchmark::State& state) {
  Data();
  for (auto _ : state) {
    auto frame = OpenFrame();
    state.PauseTiming();
    if (frame->ApprovedIDs().empty()) state.SkipWithError("no approved counts shown");
    frame.reset();
    state.ResumeTiming();
  }
}

void BM_OverviewSwitchPeriod(benchmark::State& state) {
  auto frame = OpenFrame();
  int shown = 0;
  bool year = false;
  for (auto _ : state) {
    year = !year;
    frame->cmbRangeMethod->setCurrentIndex(int(year ? TCountPeriod::ThisYear : TCountPeriod::ThisWeek));
    Paint(*frame);
    shown = frame->FCountsListDone->RowCount();
  }
  state.counters["rows_shown"] = shown;
}

void BM_OverviewSearch(benchmark::State& state) {
  auto frame = OpenFrame();
  frame->cmbRangeMethod->setCurrentIndex(int(TCountPeriod::ThisYear));
  int shown = 0;
  bool first = false;
  for (auto _ : state) {
    first = !first;
    frame->edSearch->setText(QString::fromLatin1(first ? "1234" : "4321"));
    frame->tmrRefreshFilterTimer();  // as the timer does once the typing ends
    Settle(*frame);
    Paint(*frame);
    shown = frame->FCountsListDone->RowCount();
  }
  state.counters["rows_shown"] = shown;
}

}  // namespace

BENCHMARK(BM_ListWithoutDetails_Firebird)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWithoutDetails_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewSwitchPeriod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewSearch)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const QTemporaryDir home;
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    setenv(variable, home.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
