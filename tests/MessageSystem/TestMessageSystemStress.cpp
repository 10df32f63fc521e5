// Several producers against two worker endpoints and an identity both serve, while
// routing changes underneath: nothing lost, nothing duplicated, each sender's order kept,
// exactly one copy per message for the shared identity, nothing left at the end.
#include <gtest/gtest.h>

#include <map>

#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

TEST_F(TBusTest, StressManyProducersTwoEndpointsAndASharedIdentity) {
  constexpr int Producers = 4;
  const int perProducer = 3000;
  const TGUID shared = NewGUID();
  std::vector<TGUID> services{shared};
  auto one = TMessageHandler::CreateAndAttach<TRecorder>("ONE", services);
  auto two = TMessageHandler::CreateAndAttach<TRecorder>("TWO", services);
  const TGUID targets[3] = {one->GetID(), two->GetID(), shared};

  std::atomic<bool> stop{false};
  // Routing changes while the producers send: a handler comes and goes on both endpoints.
  std::thread churn([&] {
    while (!stop) {
      auto passer = TMessageHandler::CreateAndAttach<TRecorder>(FBus->GetThreadEndPoint("ONE"), services);
      passer->Attach(FBus->GetThreadEndPoint("TWO"));
      passer->Detach();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < Producers; ++p)
    producers.emplace_back([&, p] {
      for (int n = 0; n < perProducer; ++n) {
        auto m = Counted(targets[n % 3], n);
        m->FProducer = p;
        FBus->Send(std::move(m));
      }
    });
  for (auto& t : producers) t.join();
  stop = true;
  churn.join();

  const std::size_t sharedCount = std::size_t(Producers) * std::size_t((perProducer + 0) / 3);
  const std::size_t expected = std::size_t(Producers) * std::size_t((perProducer + 2) / 3) + sharedCount;
  ASSERT_TRUE(WaitUntil([&] { return one->Count() >= expected && two->Count() >= expected; }, std::chrono::seconds(60)));
  for (TRecorder* r : {one.get(), two.get()}) {
    std::map<int, int> next;  // producer -> expected next number
    std::vector<TRecorder::TSeen> seen = r->Seen();
    EXPECT_EQ(seen.size(), expected);
    const int own = r == one.get() ? 0 : 1;
    for (int p = 0; p < Producers; ++p) next[p] = own;
    for (const TRecorder::TSeen& s : seen) {
      // Each handler gets, per producer, its own numbers and the shared ones, in order.
      int& want = next[s.Producer];
      ASSERT_EQ(s.Number, want) << "producer " << s.Producer;
      want += (want % 3 == own) ? (own == 0 ? 2 : 1) : (own == 0 ? 1 : 2);
    }
  }
  EXPECT_EQ(Copies(), int(sharedCount)) << "one copy per message to the shared identity";
}

}  // namespace
}  // namespace kvt::test
