// The dataset grid against a QTreeView over a plain vector model behind a
// QSortFilterProxyModel, 100,000 rows each, in one run: building the view up to its
// first painted frame, a filter
// that keeps every other row, a natural sort on a text column, checking all rows, and
// scrolling page by page from the top to the end (per-frame times, p99 as a counter).
// Offscreen platform, so painting is measured, not a display server.
#include <benchmark/benchmark.h>

#include "QtBenchSanitizer.h"

#include <QApplication>
#include <QCollator>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "Visual/UnitDataSetList.h"

namespace {

int RowTotal() { return qEnvironmentVariableIsSet("KVT_BENCH_SMOKE") ? 2000 : 100000; }

void EnsureApp() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", "1");
  static int argc = 1;
  static char name[] = "bench_grid";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
}

// Names with numbers in them, in random order, so the natural sort has work to do.
std::vector<int> Shuffled(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[std::size_t(i)] = i;
  std::shuffle(v.begin(), v.end(), std::mt19937(42));
  return v;
}

// ---- our grid -------------------------------------------------------------------------------

kvt::IMemDataSet OurRows() {
  kvt::IMemDataSet ds = kvt::CreateMemDataSet("Rows", "ID:int#Name:str;Amount:int;Checked:int");
  const std::vector<int> order = Shuffled(RowTotal());
  for (int i = 0; i < RowTotal(); ++i)
    ds->AddRecord({i, u"item " + kvt::Utf8ToUtf16(kvt::IntToStr(order[std::size_t(i)])), i * 7, 0});
  return ds;
}

kvt::IMemDataView OurView(const kvt::IMemDataSet& ds) {
  kvt::IMemDataView view = kvt::CreateDataView(ds);
  view->AddColumn()->Initialize(u"ID", 0, 60);
  view->AddColumn()->Initialize(u"Name", 1, 120, kvt::cfNaturalCompare);
  view->AddColumn()->Initialize(u"Amount", 2, 90, kvt::cfValueInCents, kvt::taRightJustify);
  return view;
}

// Made, shown and given the rows; PaintSpy (if any) watches the viewport from the start.
std::unique_ptr<kvt::TDataSetList> OurGrid(const kvt::IMemDataSet& ds, QObject* PaintSpy = nullptr) {
  auto grid = std::make_unique<kvt::TDataSetList>();
  if (PaintSpy) grid->viewport()->installEventFilter(PaintSpy);
  grid->SetChangeDelay(0);
  grid->SetCheckBoxField(3);
  grid->resize(400, 600);
  grid->show();
  grid->SetDataView(OurView(ds));
  return grid;
}

// ---- the peer: a vector model behind a sort/filter proxy --------------------------------------

struct TPlainRow {
  int Id;
  QString Name;
  int Amount;
  bool Checked;
};

class TVectorModel : public QAbstractTableModel {
public:
  std::vector<TPlainRow> Rows;
  int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : int(Rows.size()); }
  int columnCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : 3; }
  QVariant data(const QModelIndex& i, int role) const override {
    const TPlainRow& r = Rows[std::size_t(i.row())];
    if (role == Qt::CheckStateRole && i.column() == 0) return r.Checked ? Qt::Checked : Qt::Unchecked;
    if (role != Qt::DisplayRole) return {};
    switch (i.column()) {
      case 0: return r.Id;
      case 1: return r.Name;
      default: return QString::number(r.Amount / 100.0, 'f', 2);
    }
  }
  bool setData(const QModelIndex& i, const QVariant& v, int role) override {
    if (role != Qt::CheckStateRole) return false;
    Rows[std::size_t(i.row())].Checked = v.value<Qt::CheckState>() == Qt::Checked;
    emit dataChanged(i, i, {role});
    return true;
  }
  // The bulk change an application makes for "check all": every row set, one signal.
  void SetAllChecked(bool On) {
    for (TPlainRow& r : Rows) r.Checked = On;
    if (!Rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
  }
  Qt::ItemFlags flags(const QModelIndex&) const override {
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
  }
};

class TNaturalProxy : public QSortFilterProxyModel {
public:
  TNaturalProxy() {
    FCollator.setNumericMode(true);
    FCollator.setCaseSensitivity(Qt::CaseInsensitive);
  }
  bool OddOnly = false;

  // Sorts on the name column with the collation keys extracted once per sort (source row ->
  // key), as the grid extracts its texts once: comparisons touch neither the model nor a
  // QVariant.
  void SortByNameKeys(const TVectorModel& Model, Qt::SortOrder Order) {
    FKeys.clear();
    FKeys.reserve(Model.Rows.size());
    for (const TPlainRow& r : Model.Rows) FKeys.push_back(FCollator.sortKey(r.Name));
    sort(1, Order);
    FKeys.clear();
  }

protected:
  bool lessThan(const QModelIndex& a, const QModelIndex& b) const override {
    if (a.column() != 1 || FKeys.empty()) return QSortFilterProxyModel::lessThan(a, b);
    return FKeys[std::size_t(a.row())].compare(FKeys[std::size_t(b.row())]) < 0;
  }
  bool filterAcceptsRow(int row, const QModelIndex&) const override { return !OddOnly || row % 2 == 1; }

private:
  QCollator FCollator;
  std::vector<QCollatorSortKey> FKeys;
};

std::unique_ptr<TVectorModel> PlainRows() {
  auto model = std::make_unique<TVectorModel>();
  const std::vector<int> order = Shuffled(RowTotal());
  model->Rows.reserve(std::size_t(RowTotal()));
  for (int i = 0; i < RowTotal(); ++i)
    model->Rows.push_back({i, QStringLiteral("item %1").arg(order[std::size_t(i)]), i * 7, false});
  return model;
}

// The view over the rows, made as an application would: proxy, view, shown.
struct TPeerView {
  TNaturalProxy Proxy;
  QTreeView View;
  explicit TPeerView(TVectorModel& Model) {
    Proxy.setSourceModel(&Model);
    View.setUniformRowHeights(true);
    View.setRootIsDecorated(false);
    View.resize(400, 600);
    View.show();
    View.setModel(&Proxy);
  }
};

struct TPeer {
  std::unique_ptr<TVectorModel> Model = PlainRows();
  TPeerView Shown{*Model};
  TNaturalProxy& Proxy = Shown.Proxy;
  QTreeView& View = Shown.View;
};

// ---- build --------------------------------------------------------------------------------------

// Both rows time the same user-visible work: the rows exist already (our dataset, the
// peer's vector), then the view is made, given the rows, shown, and the events are run until
// its viewport has painted the first frame. Neither side sorts: the grid's columns have no
// default sort, and the peer's proxy is left unsorted. Tearing the view down is not timed.

class TPaintSpy : public QObject {
public:
  bool Painted = false;

protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) Painted = true;
    return false;
  }
};

// Runs the events until the viewport has painted once; false if it never does.
bool UntilPainted(TPaintSpy& spy) {
  for (int round = 0; round < 1000 && !spy.Painted; ++round) QApplication::processEvents();
  return spy.Painted;
}

template <typename TMakeView>
void TimeBuilds(benchmark::State& state, TMakeView make) {
  EnsureApp();
  make(nullptr).reset();  // warm-up: fonts, style and backing store are made once per process
  for (auto _ : state) {
    TPaintSpy spy;
    auto view = make(&spy);
    if (!UntilPainted(spy)) state.SkipWithError("the view never painted");
    state.PauseTiming();
    view.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}

void BM_Build_KVT(benchmark::State& state) {
  kvt::IMemDataSet ds = OurRows();
  TimeBuilds(state, [&](TPaintSpy* spy) { return OurGrid(ds, spy); });
}
BENCHMARK(BM_Build_KVT)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Build_PlainProxy(benchmark::State& state) {
  EnsureApp();
  const std::unique_ptr<TVectorModel> model = PlainRows();
  TimeBuilds(state, [&](TPaintSpy* spy) {
    auto peer = std::make_unique<TPeerView>(*model);
    if (spy) peer->View.viewport()->installEventFilter(spy);
    return peer;
  });
}
BENCHMARK(BM_Build_PlainProxy)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- filter -------------------------------------------------------------------------------------

void BM_Filter_KVT(benchmark::State& state) {
  EnsureApp();
  kvt::IMemDataSet ds = OurRows();
  auto grid = OurGrid(ds);
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    grid->DataView()->SetFilterEvent(
        odd ? kvt::TMemViewFilterEvent([](kvt::TMemRecord* r, bool& go) { go = r->GetIntField(0) % 2 == 1; }) : nullptr);
    grid->UpdateView(nullptr, false);
  }
}
BENCHMARK(BM_Filter_KVT)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_Filter_PlainProxy(benchmark::State& state) {
  EnsureApp();
  TPeer peer;
  for (auto _ : state) {
    peer.Proxy.OddOnly = !peer.Proxy.OddOnly;
    peer.Proxy.invalidate();
    benchmark::DoNotOptimize(peer.Proxy.rowCount());
  }
}
BENCHMARK(BM_Filter_PlainProxy)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- natural sort on the text column ---------------------------------------------------------------

void BM_NaturalSort_KVT(benchmark::State& state) {
  EnsureApp();
  kvt::IMemDataSet ds = OurRows();
  auto grid = OurGrid(ds);
  for (auto _ : state) grid->SortByHeaderClick(1);  // alternates the direction
}
BENCHMARK(BM_NaturalSort_KVT)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_NaturalSort_PlainProxy(benchmark::State& state) {
  EnsureApp();
  TPeer peer;
  bool descending = false;
  for (auto _ : state) {
    peer.Proxy.SortByNameKeys(*peer.Model, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    descending = !descending;
  }
}
BENCHMARK(BM_NaturalSort_PlainProxy)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- check all ------------------------------------------------------------------------------------

void BM_CheckAll_KVT(benchmark::State& state) {
  EnsureApp();
  kvt::IMemDataSet ds = OurRows();
  auto grid = OurGrid(ds);
  bool on = false;
  for (auto _ : state) grid->SetAllChecked(on = !on);
}
BENCHMARK(BM_CheckAll_KVT)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_CheckAll_PlainProxy(benchmark::State& state) {
  EnsureApp();
  TPeer peer;
  bool on = false;
  for (auto _ : state) {
    peer.Model->SetAllChecked(on = !on);
  }
}
BENCHMARK(BM_CheckAll_PlainProxy)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- scrolling -------------------------------------------------------------------------------------

// Pages from the top to the end (at most 300 frames), one full repaint per frame.
void ScrollFrames(benchmark::State& state, QAbstractItemView& view) {
  std::vector<double> frames;
  QApplication::processEvents();  // lays the view out: the scroll range is known after it
  for (auto _ : state) {
    QScrollBar* bar = view.verticalScrollBar();
    bar->setValue(0);
    const int step = std::max({1, bar->pageStep(), (bar->maximum() + 299) / 300});
    for (int v = 0; v <= bar->maximum(); v += step) {
      const auto start = std::chrono::steady_clock::now();
      bar->setValue(v);
      view.viewport()->repaint();
      frames.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(frames.begin(), frames.end());
  state.counters["frames"] = double(frames.size());
  state.counters["p50_ms"] = frames.empty() ? 0 : frames[frames.size() / 2];
  state.counters["p99_ms"] = frames.empty() ? 0 : frames[std::min(frames.size() - 1, frames.size() * 99 / 100)];
}

void BM_Scroll_KVT(benchmark::State& state) {
  EnsureApp();
  kvt::IMemDataSet ds = OurRows();
  auto grid = OurGrid(ds);
  grid->SetStripeColors({kvt::RGBColor(255, 255, 255), kvt::RGBColor(235, 242, 250)});
  ScrollFrames(state, *grid);
}
BENCHMARK(BM_Scroll_KVT)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Scroll_PlainProxy(benchmark::State& state) {
  EnsureApp();
  TPeer peer;
  ScrollFrames(state, peer.View);
}
BENCHMARK(BM_Scroll_PlainProxy)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
