// The dataset side by side with the standard containers (and Boost's intrusive AVL
// set) on the work the system gives it: filling records, reading fields, lookups by
// key, ordered walks and sorting. One row = one record; 1M records (KVT_BENCH_SMOKE=1:
// 1000).
//
// Every benchmark builds its own structures before it starts timing, both sides the same
// way, on a trimmed heap (FreshHeap): what ran before (and in which order, under random
// interleaving) does not decide where the records lie. A walk over records that a busy
// heap handed out in descending addresses is much slower than one over ascending ones.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <boost/intrusive/avl_set.hpp>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "DataSet/UnitDataSet.h"

using namespace kvt;

namespace {

// Static, so the environment is read once and every benchmark uses the same count.
int64_t RowCount() {
  static const int64_t n = std::getenv("KVT_BENCH_SMOKE") ? 1000 : 1000000;
  return n;
}

// A permutation of 0..n-1 shuffled with a fixed seed. Each key occurs once, so unique indexes
// never see duplicates and every probe drawn from a second permutation finds its record. Paired
// benchmarks pass the same seed, so both sides insert the same keys in the same order.
std::vector<int32_t> RandomKeys(int64_t n, uint32_t seed) {
  std::vector<int32_t> keys(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
  return keys;
}

// The standard containers' record, with the same four fields and types as RowFields.
struct TRow {
  int32_t ID = 0;
  int64_t Count = 0;
  double Value = 0;
  std::u16string Name;
};

// Four fields written as name:type and separated by ';'. ID is field 0, Count 1, Value 2 and Name
// 3, the numbers the setters and getters below use.
constexpr const char* RowFields = "ID:int;Count:i64;Value:dbl;Name:str";

// Gives the memory freed by earlier benchmarks back, so that the structure built next
// takes its blocks from one fresh region, in address order, on both sides alike.
void FreshHeap() { malloc_trim(0); }

// Items are iterations times rows, so the reported rate is records per second; the read benchmarks
// pass the actual record count.
void Finish(benchmark::State& state, int64_t rows) {
  state.SetItemsProcessed(state.iterations() * rows);
}

// ---- add records and set 4 fields -------------------------------------------------------

void BM_AddRecords_KVT(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  // Made once outside the loop, so only the assignment of the three-character name is timed.
  const TUnicodeString name(u"Nax");
  for (auto _ : state) {
    // Created inside the loop, so each iteration fills an empty dataset; freeing the previous
    // iteration's dataset also falls in the timed region.
    IMemDataSet ds = CreateMemDataSet("Rows", RowFields);
    for (int64_t i = 0; i < n; ++i) {
      TMemRecord* r = ds->AddRecord();
      r->SetIntField(0, static_cast<int32_t>(i));
      r->SetInt64Field(1, i * 3);
      r->SetDoubleField(2, 0.5 * static_cast<double>(i));
      r->SetUnicodeStringField(3, name);
    }
    benchmark::DoNotOptimize(ds->Last());
    // Counters set inside the loop keep the last iteration's values. malloc_chunk is the usable
    // size of the block at the first record's address plus one pointer.
    state.counters["bytes_per_record"] = ds->GetDataSize();
    state.counters["malloc_chunk"] = static_cast<double>(malloc_usable_size(ds->First()) + sizeof(void*));
  }
  Finish(state, n);
}

void BM_AddRecords_StdList(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  const std::u16string name(u"Nax");
  for (auto _ : state) {
    std::list<TRow> rows;
    for (int64_t i = 0; i < n; ++i) {
      TRow& r = rows.emplace_back();
      r.ID = static_cast<int32_t>(i);
      r.Count = i * 3;
      r.Value = 0.5 * static_cast<double>(i);
      r.Name = name;
    }
    benchmark::DoNotOptimize(&rows.back());
    // Node size taken from the types alone: the TRow plus std::list's two links, with no allocator
    // overhead.
    state.counters["bytes_per_record"] = sizeof(TRow) + 2 * sizeof(void*);  // list node
  }
  Finish(state, n);
}

// ---- read a field by number and by name -------------------------------------------------------

IMemDataSet FilledRows() {
  FreshHeap();
  IMemDataSet ds = CreateMemDataSet("Rows", RowFields);
  const TUnicodeString name(u"Nax");
  // AddRecord takes the values in field order: ID = i, Count = i, Value = 1.0, Name = "Nax".
  for (int64_t i = 0; i < RowCount(); ++i) ds->AddRecord({static_cast<int32_t>(i), i, 1.0, name});
  return ds;
}

std::list<TRow> FilledList() {
  FreshHeap();
  std::list<TRow> rows;
  for (int64_t i = 0; i < RowCount(); ++i) rows.push_back({static_cast<int32_t>(i), i, 1.0, u"Nax"});
  return rows;
}

void BM_ReadByNumber_KVT(benchmark::State& state) {
  IMemDataSet ds = FilledRows();
  for (auto _ : state) {
    int64_t sum = 0;
    for (TMemRecord* r = ds->First(); r; r = r->Next()) sum += r->GetIntField(0);
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, ds->GetRecordCount());
}

void BM_ReadByNumber_StdList(benchmark::State& state) {
  const std::list<TRow> rows = FilledList();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const TRow& r : rows) sum += r.ID;
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, static_cast<int64_t>(rows.size()));
}

void BM_ReadByName_KVT(benchmark::State& state) {
  IMemDataSet ds = FilledRows();
  for (auto _ : state) {
    int64_t sum = 0;
    // Resolves the field name on every record; the std side matches this cost with a hash-map find
    // on every row.
    for (TMemRecord* r = ds->First(); r; r = r->Next()) sum += r->GetIntFieldN("ID");
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, ds->GetRecordCount());
}

// The usual hand-made equivalent: rows of variants, columns found by name in a hash map.
void BM_ReadByName_StdUnorderedMap(benchmark::State& state) {
  using TCell = std::variant<int32_t, int64_t, double, std::u16string>;
  using TVariantRow = std::array<TCell, 4>;
  FreshHeap();
  std::list<TVariantRow> rows;
  for (int64_t i = 0; i < RowCount(); ++i) rows.push_back({static_cast<int32_t>(i), i, 1.0, u"Nax"});
  const std::unordered_map<std::string_view, int> columns{{"ID", 0}, {"Count", 1}, {"Value", 2}, {"Name", 3}};
  for (auto _ : state) {
    int64_t sum = 0;
    // std::get throws std::bad_variant_access if the cell holds another type; column 0 is always
    // built from an int32_t, so the get succeeds.
    for (const TVariantRow& r : rows) sum += std::get<int32_t>(r[static_cast<std::size_t>(columns.find("ID")->second)]);
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, static_cast<int64_t>(rows.size()));
}

// ---- hash index point lookup --------------------------------------------------------------

void BM_HashLookup_KVT(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  IMemDataSet ds = CreateMemDataSet("Keys", "K:int#V:int");
  // Keys are inserted in the random order of seed 1 and probed in the order of seed 2, so each
  // lookup has no relation to where its record was added; V equals K.
  for (int32_t k : RandomKeys(n, 1)) ds->AddRecord({k, k});
  const auto probes = RandomKeys(n, 2);
  for (auto _ : state) {
    int64_t sum = 0;
    // ByInteger's result is used without a check because both permutations cover 0..n-1, so every
    // probe has a record.
    for (int32_t k : probes) sum += ds->ByInteger(0, k)->GetIntField(1);
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n);
}

void BM_HashLookup_StdUnorderedMap(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  std::list<TRow> rows;
  std::unordered_map<int32_t, TRow*> map;
  // The map holds pointers into list nodes, which never move, so the pointers stay valid while the
  // list grows; Count = k mirrors the dataset's V.
  for (int32_t k : RandomKeys(n, 1)) map.emplace(k, &rows.emplace_back(TRow{k, k, 0, {}}));
  const auto probes = RandomKeys(n, 2);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t k : probes) sum += map.find(k)->second->Count;
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n);
}

// ---- AVL insert and ordered walk ---------------------------------------------------------------

void BM_OrderedInsertWalk_KVT(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  const auto keys = RandomKeys(n, 3);
  for (auto _ : state) {
    // The dataset is built, filled and walked inside the timed loop, so its construction and
    // teardown count just as the std::map's do.
    IMemDataSet ds = CreateMemDataSet("Keys", "K:int*V:int");
    for (int32_t k : keys) ds->AddRecord()->SetIntField(0, k);
    int64_t sum = 0;
    for (TMemRecord* r : ds->All(0)) sum += r->GetIntField(0);
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n);
}

void BM_OrderedInsertWalk_StdMap(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  const auto keys = RandomKeys(n, 3);
  struct TPair {
    int32_t K, V;
  };
  for (auto _ : state) {
    std::map<int32_t, TPair> map;
    // The map stores a copy of both ints in each node, like the dataset's two-field record.
    for (int32_t k : keys) map.emplace(k, TPair{k, 0});
    int64_t sum = 0;
    for (auto& [k, v] : map) sum += v.K;
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n);
}

// An intrusive node: the set only links these objects through the hook, while the vector of
// unique_ptr owns them.
struct TAvlNode : boost::intrusive::avl_set_base_hook<> {
  int32_t K = 0, V = 0;
  friend bool operator<(const TAvlNode& a, const TAvlNode& b) { return a.K < b.K; }
};

void BM_OrderedInsertWalk_BoostAvlSet(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  const auto keys = RandomKeys(n, 3);
  for (auto _ : state) {
    std::vector<std::unique_ptr<TAvlNode>> nodes;
    // Reserved so the vector never reallocates while nodes are added.
    nodes.reserve(keys.size());
    boost::intrusive::avl_set<TAvlNode> set;
    for (int32_t k : keys) {
      nodes.push_back(std::make_unique<TAvlNode>());
      nodes.back()->K = k;
      set.insert(*nodes.back());
    }
    int64_t sum = 0;
    for (const TAvlNode& node : set) sum += node.K;
    benchmark::DoNotOptimize(sum);
    // Unlinks every node before their owners are freed at the end of the iteration, which keeps
    // unlinking inside the timed work, like the teardown on the other sides.
    set.clear();
  }
  Finish(state, n);
}

// ---- static index build and lookup ------------------------------------------------------------------

void BM_StaticBuildLookup_KVT(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  IMemDataSet ds = CreateMemDataSet("Keys", "K:int;V:int");
  for (int32_t k : RandomKeys(n, 4)) ds->AddRecord({k, k});
  // Added once after filling. The timed loop rebuilds it on each iteration, so the figure covers
  // one build plus n lookups. A unique index works here because the keys are a permutation.
  const int index = ds->AddIndex(0, mitOrderedUniqueStatic);
  const auto probes = RandomKeys(n, 5);
  for (auto _ : state) {
    ds->RebuildIndex(index);
    int64_t sum = 0;
    for (int32_t k : probes) sum += ds->ByInteger(index, k)->GetIntField(1);
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n);
}

void BM_StaticBuildLookup_StdVector(benchmark::State& state) {
  const int64_t n = RowCount();
  FreshHeap();
  std::list<TRow> rows;
  for (int32_t k : RandomKeys(n, 4)) rows.push_back(TRow{k, k, 0, {}});
  const auto probes = RandomKeys(n, 5);
  for (auto _ : state) {
    std::vector<std::pair<int32_t, TRow*>> sorted;
    sorted.reserve(rows.size());
    for (TRow& r : rows) sorted.emplace_back(r.ID, &r);
    // Sorting (key, pointer) pairs stands in for the index build; the keys are unique, so
    // std::sort's lack of stability does not matter.
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
    int64_t sum = 0;
    for (int32_t k : probes)
      sum += std::lower_bound(sorted.begin(), sorted.end(), k, [](auto& e, int32_t v) { return e.first < v; })->second->Count;
    benchmark::DoNotOptimize(sum);
  }
  Finish(state, n);
}

// ---- sorting ---------------------------------------------------------------------------------------------

IMemDataSet SortRows(int64_t n) {
  FreshHeap();
  IMemDataSet ds = CreateMemDataSet("Sort", "K:int;S:str;Order:int");
  const auto keys = RandomKeys(n, 6);
  for (int64_t i = 0; i < n; ++i) {
    int32_t k = keys[static_cast<std::size_t>(i)];
    // K = k % 1000 gives each value 1000 records at 1M rows but no duplicates in smoke runs, where
    // k < 1000. S is "Name " plus two letters: k = 27 gives "Name Bb" (27 % 26 = 1, 27 / 26 = 1).
    // Order is the insertion position.
    ds->AddRecord({k % 1000, TUnicodeString(u"Name " + std::u16string(1, char16_t(u'A' + k % 26)) +
                                            std::u16string(1, char16_t(u'a' + (k / 26) % 26))),
                   static_cast<int32_t>(i)});
  }
  return ds;
}

void SortKVT(benchmark::State& state, int field) {
  const int64_t n = RowCount();
  IMemDataSet ds = SortRows(n);
  for (auto _ : state) {
    // Only the sort by the chosen field is timed. Sorting by Order, with timing paused, restores
    // the insertion order, so every timed sort starts from the same arrangement.
    ds->Sort(field);
    benchmark::DoNotOptimize(ds->First());
    state.PauseTiming();
    ds->Sort(2);  // back to the random order
    state.ResumeTiming();
  }
  Finish(state, n);
}

void SortVector(benchmark::State& state, int field) {
  const int64_t n = RowCount();
  IMemDataSet ds = SortRows(n);
  // Taken once from the dataset; each iteration sorts a fresh copy of these pointers, and the copy
  // is timed together with the sort.
  std::vector<TMemRecord*> original = ds->AsRecordArray(-1);
  for (auto _ : state) {
    std::vector<TMemRecord*> v = original;
    if (field == 0) {
      // stable_sort keeps records with equal keys in their original order; at 1M rows each K value
      // occurs 1000 times.
      std::stable_sort(v.begin(), v.end(), [](TMemRecord* a, TMemRecord* b) { return a->GetIntField(0) < b->GetIntField(0); });
    } else {
      std::stable_sort(v.begin(), v.end(), [](TMemRecord* a, TMemRecord* b) {
        return a->ViewUnicodeStringField(1) < b->ViewUnicodeStringField(1);
      });
    }
    benchmark::DoNotOptimize(v.front());
  }
  Finish(state, n);
}

// Field 0 is the integer K and field 1 the string S.
void BM_SortInteger_KVT(benchmark::State& state) { SortKVT(state, 0); }
void BM_SortInteger_StdStableSort(benchmark::State& state) { SortVector(state, 0); }
void BM_SortString_KVT(benchmark::State& state) { SortKVT(state, 1); }
void BM_SortString_StdStableSort(benchmark::State& state) { SortVector(state, 1); }

}  // namespace

BENCHMARK(BM_AddRecords_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddRecords_StdList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadByNumber_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadByNumber_StdList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadByName_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadByName_StdUnorderedMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashLookup_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashLookup_StdUnorderedMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedInsertWalk_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedInsertWalk_StdMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedInsertWalk_BoostAvlSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticBuildLookup_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticBuildLookup_StdVector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortInteger_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortInteger_StdStableSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortString_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortString_StdStableSort)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
