// Routing across endpoints: copies for several endpoints, what a copy shares, a message
// that cannot be copied, the other ways of sending, and sending after shutdown.
#include <gtest/gtest.h>

#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

// A local message that raises the live-message count when built and lowers it when destroyed, so a
// test can tell whether the bus destroyed it; the routing test expects sending it to two endpoints
// to fail cloning.
class TLocalCountedMessage : public TLocalMessage {
  KVT_MESSAGE(TLocalCountedMessage, TLocalMessage)
  explicit TLocalCountedMessage(const TGUID& Receiver) : TLocalMessage(Receiver) { ++LiveMessages(); }
  ~TLocalCountedMessage() override { --LiveMessages(); }
};

// Carries a dataset and an owned inner message so a test can compare what a copy for another
// endpoint shares with the original.
class TDataMessage : public TCountedMessage {
  KVT_MESSAGE(TDataMessage, TCountedMessage)
  using TCountedMessage::TCountedMessage;
  IMemDataSet FData;
  TOwned<TCountedMessage> FInner;
};

class TDataRecorder : public TRecorder {
public:
  TDataRecorder(std::vector<TGUID> Services) : TRecorder(std::move(Services)) { KVT_PROCESS(DataMessage); }
  // Stores the addresses it received so the test can compare them with those of other handlers;
  // for a worker endpoint these writes happen on that worker's thread while the test thread polls,
  // hence the atomics.
  void ProcessDataMessage(TDataMessage& M) {
    Data = M.FData.get();
    Inner = M.FInner.get();
    Instance = &M;
  }
  std::atomic<TMemDataSet*> Data{nullptr};
  std::atomic<TCountedMessage*> Inner{nullptr};
  std::atomic<TBaseMessage*> Instance{nullptr};
};

using Routing = TBusTest;

TEST_F(Routing, SameEndpointSharesOneInstanceAnotherEndpointGetsACopy) {
  const TGUID service = NewGUID();
  std::vector<TGUID> services{service};
  auto first = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint(), services);
  auto second = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint(), services);
  auto remote = TMessageHandler::CreateAndAttach<TRecorder>("WORKER", services);
  // Three handlers serve the service on two endpoints, and the test expects two routes, one per
  // endpoint.
  EXPECT_EQ(FBus->RouteCount(service), 2);
  std::vector<std::string> order;
  first->FOnMessage = [&](TCountedMessage&) { order.push_back("first"); };
  second->FOnMessage = [&](TCountedMessage&) { order.push_back("second"); };
  FBus->Send(Counted(service, 7));
  Pump();
  // Pump delivers only the main thread's work; the worker endpoint runs on its own thread, so the
  // test waits for it.
  ASSERT_TRUE(WaitUntil([&] { return remote->Count() == 1; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"})) << "attach order";
  // Both main-thread handlers receive the same object; only the worker endpoint needed a copy.
  EXPECT_EQ(first->Seen()[0].Instance, second->Seen()[0].Instance);
  EXPECT_NE(remote->Seen()[0].Thread, CurrentThreadId());
  EXPECT_EQ(remote->Seen()[0].Number, 7);
  EXPECT_EQ(Copies(), 1) << "n endpoints, n - 1 copies";
}

TEST_F(Routing, CopiesShareDatasetsAndCloneOwnedMessages) {
  const TGUID service = NewGUID();
  std::vector<TGUID> services{service};
  auto local = TMessageHandler::CreateAndAttach<TDataRecorder>(FBus->MainThreadEndPoint(), services);
  auto remote = TMessageHandler::CreateAndAttach<TDataRecorder>("WORKER", services);
  auto m = std::make_unique<TDataMessage>(service, 1);
  m->FData = CreateMemDataSet("Counts", "ID:int#");
  m->FInner = Counted(service, 2);
  // The dataset address is taken before the move, since m is empty after Send.
  TMemDataSet* data = m->FData.get();
  FBus->Send(std::move(m));
  Pump();
  ASSERT_TRUE(WaitUntil([&] { return remote->Instance != nullptr; }));
  EXPECT_EQ(local->Data, data);
  EXPECT_EQ(remote->Data, data);
  EXPECT_NE(local->Inner.load(), nullptr);
  // The inner message differs between the two endpoints while the dataset pointer matched, so a
  // copy clones owned messages but shares datasets.
  EXPECT_NE(local->Inner.load(), remote->Inner.load());
}

TEST_F(Routing, MessageThatCannotBeCopiedReachesNoEndpoint) {
  const TGUID service = NewGUID();
  std::vector<TGUID> services{service};
  auto local = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint(), services);
  auto remote = TMessageHandler::CreateAndAttach<TRecorder>("WORKER", services);
  // Pumping first clears the main thread's pending work, so the HasWork check below reflects only
  // the failed send.
  Pump();
  try {
    FBus->Send(std::make_unique<TLocalCountedMessage>(service));
    FAIL() << "the sender learns that the message could not be copied";
  } catch (const EMessageSystemException& e) {
    EXPECT_STREQ(e.what(), "Local message could not be cloned.");
  }
  EXPECT_EQ(LiveMessages(), 0) << "the original is destroyed too";
  EXPECT_FALSE(FBus->MainThreadEndPoint()->HasWork());
  // The worker got nothing either: a later message arrives alone.
  FBus->Send(Counted(remote->GetID(), 1));
  ASSERT_TRUE(WaitUntil([&] { return remote->Count() == 1; }));
  // The worker recorded only its attach notice and the later message, so nothing from the failed
  // send reached it.
  EXPECT_EQ(remote->Other(), std::vector<std::string>{"THandlerAttachedMessage"});
}

TEST_F(Routing, SendToManyAndSendAvoidEndpoint) {
  auto a = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  auto b = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  // The third GUID has no handler; the two real receivers must still each get the message.
  std::vector<TGUID> receivers{a->GetID(), b->GetID(), NewGUID()};
  FBus->SendToMany(Counted(NewGUID(), 3), receivers);
  Pump();
  EXPECT_EQ(a->Numbers(), std::vector<int>{3});
  EXPECT_EQ(b->Numbers(), std::vector<int>{3});
  // Unlike a service send, each receiver of SendToMany gets its own instance.
  EXPECT_NE(a->Seen()[0].Instance, b->Seen()[0].Instance);

  const TGUID service = NewGUID();
  std::vector<TGUID> services{service};
  auto local = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint(), services);
  auto remote = TMessageHandler::CreateAndAttach<TRecorder>("WORKER", services);
  // The main-thread endpoint is skipped, so only the worker's handler receives; pumping after the
  // wait shows the local one got nothing.
  FBus->SendAvoidEndpoint(Counted(service, 4), FBus->MainThreadEndPoint());
  ASSERT_TRUE(WaitUntil([&] { return remote->Count() == 1; }));
  Pump();
  EXPECT_TRUE(local->Seen().empty());
  // The only handler lives on the avoided endpoint, so no endpoint remains and the message is
  // dropped.
  FBus->SendAvoidEndpoint(Counted(local->GetID(), 5), FBus->MainThreadEndPoint());
  EXPECT_EQ(LiveMessages(), 0) << "a message whose only endpoint is avoided is destroyed";
}

TEST_F(Routing, AfterShutDownEverySendDestroysItsMessage) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  bool called = false;
  // The callback runs before ShutDown returns and receives the bus itself.
  FBus->ShutDown([&](TMessageSystem& bus) { called = &bus == FBus.get(); });
  EXPECT_TRUE(called);
  EXPECT_TRUE(FBus->Terminated());
  FBus->Send(Counted(recorder->GetID()));
  FBus->SendToMany(Counted(recorder->GetID()), std::vector<TGUID>{recorder->GetID()});
  EXPECT_EQ(LiveMessages(), 0);
  try {
    FBus->GetThreadEndPoint("LATE");
    FAIL();
  } catch (const EMessageSystemException& e) {
    EXPECT_STREQ(e.what(), "Cannot get thread endpoint while terminating (LATE)");
  }
  FBus->ShutDown([&](TMessageSystem&) { called = false; });
  // The second callback never ran, so called keeps its earlier value.
  EXPECT_TRUE(called) << "a second shutdown does nothing";
  FBus->WaitForShutDown();
}

}  // namespace
}  // namespace kvt::test
