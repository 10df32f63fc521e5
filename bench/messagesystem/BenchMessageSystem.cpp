// Delivery to one worker endpoint, side by side with common ways of feeding a thread:
//   KVT           the message bus: lock-free queue, the endpoint's eventfd written when a
//                 send finds the queue empty (the worker is asleep or about to be)
//   BoostWakeOnEmpty boost::lockfree::queue that blocks the same way: a count of pending
//                 messages, the eventfd written by the send that raises it from zero
//   MutexCondVar  std::mutex + std::condition_variable around a deque, the consumer takes
//                 everything at each wake-up
//   BoostEventFd  boost::lockfree::queue, an eventfd written per message (a system call per
//                 message: weaker by design, kept as the naive form)
// Every variant carries the same heap-allocated message, which the consumer processes
// through a virtual call and destroys.
//   BM_Throughput_<side>/<producers>   messages per second from 1 and 2 producer threads
//   BM_Latency_<side>                  send-to-processing time of single messages to an
//                                      idle worker
#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "MessageSystem/UnitMessageSystem.h"
#include "Platform/UnitFileDescriptor.h"

namespace kvt {
namespace {

bool Smoke() { return std::getenv("KVT_BENCH_SMOKE") != nullptr; }
int64_t MessagesPerRound() { return Smoke() ? 2000 : 400000; }
int LatencySamples() { return Smoke() ? 50 : 4000; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TBenchMessage : public TBaseMessage {
  KVT_MESSAGE(TBenchMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
  int64_t FSent = 0;
};

// What every consumer does with a message. The benchmark thread sleeps until the round's
// last message is processed (it must not spin: producers and consumer need the cores).
struct TSink {
  int64_t Processed = 0;            // consumer's thread only
  std::atomic<int64_t> Target{0};
  std::atomic<bool> Done{false};
  std::vector<int64_t> Latencies;
  bool RecordLatency = false;
  void Take(TBenchMessage& M) {
    if (RecordLatency) Latencies.push_back(NowNs() - M.FSent);
    if (++Processed == Target.load(std::memory_order_acquire)) {
      Done.store(true, std::memory_order_release);
      Done.notify_one();
    }
  }
  void Expect(int64_t Total) {
    Done.store(false, std::memory_order_relaxed);
    Target.store(Total, std::memory_order_release);
  }
  void WaitDone() {
    while (!Done.load(std::memory_order_acquire)) Done.wait(false, std::memory_order_acquire);
  }
};

// ---- the peers ------------------------------------------------------------------------

class IFeed {
public:
  virtual ~IFeed() = default;
  virtual void Push(std::unique_ptr<TBenchMessage> M) = 0;
};

class TMutexFeed : public IFeed {
public:
  explicit TMutexFeed(TSink& Sink) : FSink(Sink), FThread([this] { Run(); }) {}
  ~TMutexFeed() override {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_one();
    FThread.join();
  }
  void Push(std::unique_ptr<TBenchMessage> M) override {
    {
      std::lock_guard lock(FLock);
      FQueue.push_back(M.release());
    }
    FWake.notify_one();
  }

private:
  void Run() {
    std::deque<TBaseMessage*> batch;
    for (;;) {
      {
        std::unique_lock lock(FLock);
        FWake.wait(lock, [this] { return FStop || !FQueue.empty(); });
        if (FQueue.empty()) return;
        batch.swap(FQueue);
      }
      for (TBaseMessage* m : batch) {
        FSink.Take(static_cast<TBenchMessage&>(*m));
        delete m;
      }
      batch.clear();
    }
  }
  TSink& FSink;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TBaseMessage*> FQueue;
  bool FStop = false;
  std::thread FThread;
};

class TBoostFeed : public IFeed {
public:
  explicit TBoostFeed(TSink& Sink) : FSink(Sink), FQueue(1024), FThread([this] { Run(); }) {}
  ~TBoostFeed() override {
    FStop = true;
    FEvent.Signal();
    FThread.join();
  }
  void Push(std::unique_ptr<TBenchMessage> M) override {
    FQueue.push(M.release());
    FEvent.Signal();
  }

private:
  void Run() {
    for (;;) {
      platform::WaitForFd(FEvent.Fd(), POLLIN, std::chrono::milliseconds(-1));
      FEvent.Consume();
      TBaseMessage* m = nullptr;
      while (FQueue.pop(m)) {
        FSink.Take(static_cast<TBenchMessage&>(*m));
        delete m;
      }
      if (FStop) return;
    }
  }
  TSink& FSink;
  platform::TEventFd FEvent;
  boost::lockfree::queue<TBaseMessage*> FQueue;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A lock-free queue that sleeps as the bus does: the worker drains, subtracts what it took
// from the pending count and sleeps only when that brings the count to zero; a producer
// counts its message before pushing it and writes the eventfd only when the count was zero.
class TBoostWakeOnEmptyFeed : public IFeed {
public:
  explicit TBoostWakeOnEmptyFeed(TSink& Sink) : FSink(Sink), FQueue(1024), FThread([this] { Run(); }) {}
  ~TBoostWakeOnEmptyFeed() override {
    FStop = true;
    FEvent.Signal();
    FThread.join();
  }
  void Push(std::unique_ptr<TBenchMessage> M) override {
    const bool wasEmpty = FPending.fetch_add(1, std::memory_order_acq_rel) == 0;
    FQueue.push(M.release());
    if (wasEmpty) FEvent.Signal();
  }

private:
  void Run() {
    for (;;) {
      platform::WaitForFd(FEvent.Fd(), POLLIN, std::chrono::milliseconds(-1));
      FEvent.Consume();
      for (;;) {
        int64_t taken = 0;
        TBaseMessage* m = nullptr;
        while (FQueue.pop(m)) {
          FSink.Take(static_cast<TBenchMessage&>(*m));
          delete m;
          ++taken;
        }
        if (FPending.fetch_sub(taken, std::memory_order_acq_rel) == taken) break;
      }
      if (FStop) return;
    }
  }
  TSink& FSink;
  platform::TEventFd FEvent;
  boost::lockfree::queue<TBaseMessage*> FQueue;
  std::atomic<int64_t> FPending{0};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

class TBenchHandler : public TMessageHandler {
public:
  explicit TBenchHandler(TSink& Sink) : FSink(Sink) { KVT_PROCESS(BenchMessage); }
  void ProcessBenchMessage(TBenchMessage& M) { FSink.Take(M); }

private:
  TSink& FSink;
};

class TBusFeed : public IFeed {
public:
  explicit TBusFeed(TSink& Sink) {
    FHandler = TMessageHandler::CreateAndAttach<TBenchHandler>("BENCH", Sink);
    FID = FHandler->GetID();
  }
  ~TBusFeed() override { FBus.ShutDown(); }
  void Push(std::unique_ptr<TBenchMessage> M) override {
    M->FReceiver = FID;
    FBus.Send(std::move(M));
  }

private:
  TMessageSystem FBus;
  TRef<TBenchHandler> FHandler;
  TGUID FID;
};

enum TPeer { pBus, pBoostWakeOnEmpty, pMutexCondVar, pBoostEventFd };

std::unique_ptr<IFeed> MakeFeed(TPeer Peer, TSink& Sink) {
  switch (Peer) {
    case pBus: return std::make_unique<TBusFeed>(Sink);
    case pBoostWakeOnEmpty: return std::make_unique<TBoostWakeOnEmptyFeed>(Sink);
    case pMutexCondVar: return std::make_unique<TMutexFeed>(Sink);
    case pBoostEventFd: return std::make_unique<TBoostFeed>(Sink);
  }
  return nullptr;
}

// ---- benchmarks -----------------------------------------------------------------------

template <TPeer Peer>
void Throughput(benchmark::State& State) {
  const int producers = static_cast<int>(State.range(0));
  const int64_t perProducer = MessagesPerRound() / producers;
  TSink sink;
  std::unique_ptr<IFeed> feed = MakeFeed(Peer, sink);
  int64_t target = 0;
  for (auto _ : State) {
    target += perProducer * producers;
    sink.Expect(target);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        for (int64_t i = 0; i < perProducer; ++i) feed->Push(std::make_unique<TBenchMessage>());
      });
    for (auto& t : threads) t.join();
    sink.WaitDone();
  }
  State.SetItemsProcessed(target);
}

template <TPeer Peer>
void Latency(benchmark::State& State) {
  TSink sink;
  sink.RecordLatency = true;
  const int samples = LatencySamples();
  sink.Latencies.reserve(std::size_t(samples) * 64);
  std::unique_ptr<IFeed> feed = MakeFeed(Peer, sink);
  int64_t sent = 0;
  for (auto _ : State) {
    for (int i = 0; i < samples; ++i) {
      // Give the worker time to fall asleep: the latency includes its wake-up.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      sink.Expect(++sent);
      auto m = std::make_unique<TBenchMessage>();
      m->FSent = NowNs();
      feed->Push(std::move(m));
      sink.WaitDone();
    }
  }
  std::vector<int64_t> l = sink.Latencies;
  std::sort(l.begin(), l.end());
  auto at = [&](double q) { return double(l[std::min(l.size() - 1, std::size_t(q * double(l.size())))]) / 1000.0; };
  State.counters["p50_us"] = at(0.50);
  State.counters["p99_us"] = at(0.99);
  State.SetItemsProcessed(sent);
}

void ThroughputArguments(benchmark::internal::Benchmark* B) {
  B->ArgName("producers")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
}
void LatencyArguments(benchmark::internal::Benchmark* B) {
  B->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Throughput<pBus>)->Name("BM_Throughput_KVT")->Apply(ThroughputArguments);
BENCHMARK(Throughput<pBoostWakeOnEmpty>)->Name("BM_Throughput_BoostWakeOnEmpty")->Apply(ThroughputArguments);
BENCHMARK(Throughput<pMutexCondVar>)->Name("BM_Throughput_MutexCondVar")->Apply(ThroughputArguments);
BENCHMARK(Throughput<pBoostEventFd>)->Name("BM_Throughput_BoostEventFd")->Apply(ThroughputArguments);
BENCHMARK(Latency<pBus>)->Name("BM_Latency_KVT")->Apply(LatencyArguments);
BENCHMARK(Latency<pBoostWakeOnEmpty>)->Name("BM_Latency_BoostWakeOnEmpty")->Apply(LatencyArguments);
BENCHMARK(Latency<pMutexCondVar>)->Name("BM_Latency_MutexCondVar")->Apply(LatencyArguments);
BENCHMARK(Latency<pBoostEventFd>)->Name("BM_Latency_BoostEventFd")->Apply(LatencyArguments);

}  // namespace
}  // namespace kvt

BENCHMARK_MAIN();
