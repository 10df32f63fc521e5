// The lock-free queue: order, one signal per empty-to-non-empty transition, and no loss
// with several producers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "MessageSystem/UnitFastFifo.h"

namespace kvt {
namespace {

// Each item records the producer that pushed it and its place in that producer's sequence, so the
// consumer can check both that nothing was lost and that order was kept. The FNext link inherited
// from TFastFifoItem is what chains the items that TakeAll hands back.
struct TItem : TFastFifoItem {
  explicit TItem(int P, int N) : Producer(P), Number(N) {}
  int Producer;
  int Number;
};

class TCountingFifo : public TFastFifo {
public:
  std::atomic<int> FSignals{0};

protected:
  // Counts wake-ups instead of waking anyone, so the tests can check that a burst of pushes
  // signals once.
  void Signal() noexcept override { ++FSignals; }
};

// Detaches the whole chain in one TakeAll call and copies it out in the order the links give,
// oldest first. The queue never owns the items, so callers keep them alive in their own
// containers. An empty queue makes TakeAll return null and yields an empty vector.
std::vector<TItem*> Drain(TFastFifo& Fifo) {
  std::vector<TItem*> items;
  for (TFastFifoItem* i = Fifo.TakeAll(); i;) {
    TFastFifoItem* next = i->FNext;
    items.push_back(static_cast<TItem*>(i));
    i = next;
  }
  return items;
}

TEST(FastFifo, TakesOldestFirstAndSignalsOncePerBurst) {
  TCountingFifo fifo;
  EXPECT_FALSE(fifo.HasItems());
  EXPECT_EQ(fifo.TakeAll(), nullptr);
  std::vector<std::unique_ptr<TItem>> owned;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(std::make_unique<TItem>(0, i));
    fifo.Push(owned.back().get());
  }
  // Only the first of the three pushes found the queue empty, so one signal covers the whole
  // burst.
  EXPECT_EQ(fifo.FSignals, 1);
  EXPECT_TRUE(fifo.HasItems());
  std::vector<TItem*> items = Drain(fifo);
  ASSERT_EQ(items.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(items[std::size_t(i)]->Number, i);
  EXPECT_FALSE(fifo.HasItems());
  owned.push_back(std::make_unique<TItem>(0, 3));
  fifo.Push(owned.back().get());
  EXPECT_EQ(fifo.FSignals, 2) << "a queue that was emptied signals again";
  // Empties the queue before the owned items are destroyed at the end of the test.
  Drain(fifo);
}

TEST(FastFifo, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int Producers = 4, PerProducer = 20000;
  TCountingFifo fifo;
  std::vector<std::vector<TItem>> items(Producers);
  for (int p = 0; p < Producers; ++p)
    for (int n = 0; n < PerProducer; ++n) items[std::size_t(p)].emplace_back(p, n);
  std::atomic<bool> done{false};
  std::vector<int> next(Producers, 0);
  int received = 0;
  std::thread consumer([&] {
    for (;;) {
      // `done` is read before the drain, not after it. If the producers had all finished at this
      // read, then this drain and the HasItems check see every push. If the flag were read after
      // the drain, items pushed between the drain and the read could be left behind.
      bool finished = done.load();
      for (TItem* item : Drain(fifo)) {
        // Order only holds within each producer. Items from different producers may interleave in
        // any way, so each producer keeps its own expected next number.
        EXPECT_EQ(item->Number, next[std::size_t(item->Producer)]++);
        ++received;
      }
      if (finished && !fifo.HasItems()) break;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < Producers; ++p)
    producers.emplace_back([&, p] {
      for (TItem& item : items[std::size_t(p)]) fifo.Push(&item);
    });
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  EXPECT_EQ(received, Producers * PerProducer);
  // At most one signal per item, since a signal needs an empty-to-non-empty transition and each
  // push makes at most one.
  EXPECT_LE(fifo.FSignals.load(), received);
}

}  // namespace
}  // namespace kvt
