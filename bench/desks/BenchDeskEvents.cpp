// Two cash desks on one database on a server: the delay from a count committed at one desk
// to the other desk's badge, side by side with a bare event listener on the same server.
//
// A private Firebird server on 127.0.0.1 (the tests' TFirebirdTestServer) and three
// connections to one database:
//   - the first desk's store writes a count (StoreCount, one commit) on a thread of its own;
//   - the second desk's store shares the server's events as the program does: they are
//     posted to a "GUI thread" (this benchmark's main thread, through a queue), where the
//     store's "COUNT" handler reads the number of counts waiting, as the badge does;
//   - the peer: a TDBEventListener of its own for "COUNT.INSERT", stamped on the engine's
//     thread as it arrives.
// Both are timed from the moment the write starts. Counters (means over the iterations,
// in milliseconds): badge_ms, listener_ms, badge_minus_listener_ms; and the largest of each.
//
// KVT_BENCH_SMOKE=1: three counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestServer.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDatabaseAccess.h"
#include "Store/UnitDI4720Database.h"
#include "Store/UnitSanitizerDefaults.h"  // this program loads the database engine

using namespace kvt;
using namespace std::chrono_literals;

namespace {

using TClock = std::chrono::steady_clock;

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }

double Milliseconds(TClock::duration Span) { return std::chrono::duration<double, std::milli>(Span).count(); }

// The badge of the second desk: the number of counts waiting, read again on every "COUNT".
struct TBadge {
  void CountChanged(TMSDatabase4720* Sender, std::string_view) {
    Number = Sender->GetCountNew();
    Shown = TClock::now();
    Changed = true;
  }
  int Number = 0;
  TClock::time_point Shown;
  bool Changed = false;
};

void BM_CommitToOtherDesk(benchmark::State& State) {
  test::TFirebirdTestServer server;
  const std::string name = server.DatabaseName("desks.fdb");
  {
    TDBConnectParams params = server.Params("");
    params.DatabaseName = name;
    TDBDatabase(params).Create();
  }
  TMSDatabase4720 first({name, "SYSDBA", server.Password()});
  first.OpenDB();

  test::TPostedCalls gui;
  TBadge badge;
  TMSDatabase4720 second({name, "SYSDBA", server.Password()});
  second.OpenDB();
  second.ShareEvents(gui.Post());
  second.RegisterEvent("COUNT", TNamedEvent(&badge, &TBadge::CountChanged));

  std::atomic<bool> waiting{false};
  std::atomic<TClock::rep> heard{0};
  TDBDatabase peer(server.Params("desks.fdb"));
  peer.Attach();
  TDBEventListener listener(peer, {std::string(evCountInsert)}, TDBEventHandler([&](const std::vector<std::string>&) {
                              if (waiting.exchange(false)) heard = TClock::now().time_since_epoch().count();
                            }));

  const IMemDataSet count = test::MakeCount(test::CountTime);
  double badgeSum = 0, listenerSum = 0, badgeMax = 0, listenerMax = 0;
  int n = 0;
  for (auto _ : State) {
    badge.Changed = false;
    heard = 0;
    waiting = true;
    std::atomic<TClock::rep> started{0};
    auto write = std::async(std::launch::async, [&] {
      started = TClock::now().time_since_epoch().count();
      StoreCount(first, count, "4720");
    });
    const bool shown = gui.RunUntil([&] { return badge.Changed; }, 10s);
    write.get();
    // The listener is usually in first; else it is waited for (its stamp is its own).
    const TClock::time_point limit = TClock::now() + 10s;
    while (heard == 0 && TClock::now() < limit) std::this_thread::yield();
    if (!shown || heard == 0) {
      State.SkipWithError(shown ? "the listener heard nothing" : "the badge never changed");
      break;
    }
    const TClock::time_point start{TClock::duration(started.load())};
    const double toBadge = Milliseconds(badge.Shown - start);
    const double toListener = Milliseconds(TClock::time_point{TClock::duration(heard.load())} - start);
    State.SetIterationTime(toBadge / 1000);
    badgeSum += toBadge, listenerSum += toListener, ++n;
    badgeMax = std::max(badgeMax, toBadge), listenerMax = std::max(listenerMax, toListener);
  }
  if (n == 0) return;
  State.counters["badge_ms"] = badgeSum / n;
  State.counters["listener_ms"] = listenerSum / n;
  State.counters["badge_minus_listener_ms"] = (badgeSum - listenerSum) / n;
  State.counters["badge_max_ms"] = badgeMax;
  State.counters["listener_max_ms"] = listenerMax;
  State.counters["waiting"] = badge.Number;
  second.UnregisterEvent("COUNT", TNamedEvent(&badge, &TBadge::CountChanged));
}
BENCHMARK(BM_CommitToOtherDesk)->UseManualTime()->Iterations(Smoke() ? 3 : 50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
