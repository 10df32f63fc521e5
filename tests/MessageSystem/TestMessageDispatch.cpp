// Handlers on the main thread endpoint (served by hand): which processing operation a
// message reaches, failures, attach and detach on the endpoint's own thread, nested drains.
#include <gtest/gtest.h>

#include "CaughtErrors.h"
#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

// A message class TRecorder has no specific operation for, so the recorder lists it among Other().
class TOtherMessage : public TBaseMessage {
  KVT_MESSAGE(TOtherMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
};

// Declares an operation for the derived class too: the most specific one wins.
class TSpecificRecorder : public TRecorder {
public:
  // Adds an operation for the derived class on top of TRecorder's operation for the base class. A
  // derived message then goes to this one and never to the inherited one.
  TSpecificRecorder() { KVT_PROCESS(DerivedCountedMessage); }
  void ProcessDerivedCountedMessage(TDerivedCountedMessage&) { ++FDerived; }
  int FDerived = 0;
};

// Serves a caller-chosen identity so that it can share a service with a recorder. It throws only
// for negative counts, which lets one test mix failing and succeeding deliveries.
class TFailing : public TMessageHandler {
public:
  explicit TFailing(TGUID Service) {
    DeclareServiceIDs({Service});
    KVT_PROCESS(CountedMessage);
  }
  void ProcessCountedMessage(TCountedMessage& M) {
    if (M.FNumber < 0) throw std::runtime_error("bad count");
  }
};

using Dispatch = TBusTest;

TEST_F(Dispatch, MessageReachesTheOperationOfItsClassOrOfItsNearestAncestor) {
  auto plain = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  auto specific = TMessageHandler::CreateAndAttach<TSpecificRecorder>(FBus->MainThreadEndPoint());
  for (int round = 0; round < 2; ++round) {  // the second round goes through the cache
    FBus->Send(Counted(plain->GetID(), 1));
    FBus->Send(std::make_unique<TDerivedCountedMessage>(plain->GetID(), 2));
    FBus->Send(std::make_unique<TOtherMessage>(plain->GetID()));
    FBus->Send(std::make_unique<TDerivedCountedMessage>(specific->GetID(), 3));
    Pump();
  }
  // Numbers 2 reached the plain recorder's counted operation although the message is derived: the
  // nearest declared ancestor's operation took it.
  EXPECT_EQ(plain->Numbers(), (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(plain->Seen()[1].Class, "TDerivedCountedMessage");
  // The THandlerAttachedMessage entry was delivered to the recorder when it attached, before any
  // of the sends.
  EXPECT_EQ(plain->Other(), (std::vector<std::string>{"THandlerAttachedMessage", "TOtherMessage", "TOtherMessage"}));
  EXPECT_EQ(specific->FDerived, 2);
  EXPECT_TRUE(specific->Seen().empty());
}

TEST_F(Dispatch, UnservedIdentityDestroysTheMessageAtOnce) {
  // No handler serves the fresh identity, so Send destroys the message before it returns and
  // nothing is queued.
  FBus->Send(Counted(NewGUID()));
  EXPECT_EQ(LiveMessages(), 0);
  EXPECT_FALSE(FBus->MainThreadEndPoint()->HasWork());
}

TEST_F(Dispatch, FailingHandlerDoesNotStopTheNextOneAndIsLoggedAndReported) {
  const TExpectCaughtErrors expected;
  const TGUID service = NewGUID();
  auto failing = TMessageHandler::CreateAndAttach<TFailing>(FBus->MainThreadEndPoint(), service);
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint(), std::vector<TGUID>{service});
  TEndPoint* main = FBus->MainThreadEndPoint();
  // Both handlers serve `service`, so the -1 reaches the failing handler and then the recorder.
  // The exception is logged and delivery goes on to the next handler.
  FBus->Send(Counted(service, -1));
  Pump();
  EXPECT_EQ(recorder->Numbers(), std::vector<int>{-1});
  EXPECT_EQ(FCapture.Log().back(),
            "4:Exception: [std::runtime_error] with message [bad count] while processing a [TCountedMessage] message");
  // The endpoint counts consecutive failures; any successful call sets the count back to zero.
  EXPECT_EQ(main->GetExceptionCount(), 0) << "the next handler's success reset the count";
  FBus->Send(Counted(failing->GetID(), -1));
  FBus->Send(Counted(failing->GetID(), -2));
  Pump();
  EXPECT_EQ(main->GetExceptionCount(), 2) << "consecutive failures";
  // One failure from the shared-service round and two from the direct sends make 3 reports.
  EXPECT_EQ(expected.Count(), 3) << "each failure goes to the process's error hook too";
  FBus->Send(Counted(failing->GetID(), 1));
  Pump();
  EXPECT_EQ(main->GetExceptionCount(), 0) << "a successful call resets the count";
}

TEST_F(Dispatch, ExceptionLimitBringsTheProcessDown) {
  // A threadsafe death test runs the test again in a fresh child process, so the bus and its
  // threads start from scratch there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const TExpectCaughtErrors expected;
        FBus->SetExceptionLimitExitDelay(std::chrono::milliseconds(0));
        FBus->SetExceptionLimit(1);
        auto failing = TMessageHandler::CreateAndAttach<TFailing>(FBus->MainThreadEndPoint(), NewGUID());
        FBus->Send(Counted(failing->GetID(), -1));
        FBus->Send(Counted(failing->GetID(), -2));
        Pump();
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_F(Dispatch, AttachTwiceEntersTheHandlerOnceAndHooksFailuresAreLogged) {
  const TExpectCaughtErrors expected;
  const TGUID service = NewGUID();
  auto recorder = MakeRef<TRecorder>(std::vector<TGUID>{service});
  recorder->FOnAttach = [] { throw std::runtime_error("attach hook"); };
  TEndPoint* main = FBus->MainThreadEndPoint();
  recorder->Attach(main);
  // Attaching a second time, this time synchronously, does not run ProcessAttach again. The
  // recorder's routing keys are its own identity and then its service.
  main->AttachHandler(recorder, hadmSynchronous);
  EXPECT_EQ(recorder->FAttaches, 1);
  EXPECT_EQ(main->RoutingKeys(), (std::vector<TGUID>{recorder->GetID(), service}));
  EXPECT_EQ(FCapture.Log().at(0),
            "4:Exception: [std::runtime_error] with message [attach hook] while ProcessAttach in endpoint [*MAIN*]");
  FBus->Send(Counted(service, 1));
  Pump();
  // The hook threw, yet the handler stayed attached and its routes stayed in place.
  EXPECT_EQ(recorder->Numbers(), std::vector<int>{1}) << "the attach stands";
  recorder->FOnDetach = [] { throw std::runtime_error("detach hook"); };
  recorder->Detach();
  EXPECT_EQ(FCapture.Log().back(),
            "4:Exception: [std::runtime_error] with message [detach hook] while ProcessDetach in endpoint [*MAIN*]");
  // Detach completes even though the hook threw: the service route is gone.
  EXPECT_EQ(FBus->RouteCount(service), 0);
  EXPECT_EQ(expected.Count(), 2) << "both hook failures reported";
}

TEST_F(Dispatch, HandlerDetachingItselfLivesUntilTheDeliveryEndsAndIgnoresTheRest) {
  TRecorder::Destroyed() = 0;
  int calls = 0;
  {
    auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
    TRecorder* raw = recorder.get();
    // Captures the raw pointer because the test's own reference is dropped before delivery. From
    // then on only the endpoint keeps the handler alive.
    raw->FOnMessage = [raw, &calls](TCountedMessage&) {
      ++calls;
      raw->Detach();
      EXPECT_EQ(TRecorder::Destroyed(), 0) << "still alive inside its own delivery";
    };
    const TGUID id = recorder->GetID();
    recorder.reset();
    FBus->Send(Counted(id, 1));
    FBus->Send(Counted(id, 2));
    Pump();
  }
  // The second message arrives after the detach, and the detached handler ignores it.
  EXPECT_EQ(calls, 1);
  // Destroyed exactly once, after the delivery that detached it returned.
  EXPECT_EQ(TRecorder::Destroyed(), 1);
  EXPECT_EQ(LiveMessages(), 0);
}

TEST_F(Dispatch, TopologyMessagesAnnounceAttachAndDetach) {
  struct TTopologyWatcher : TMessageHandler {
    TTopologyWatcher() {
      // Serving SID_TOPOLOGY makes the watcher get the announcement of its own attach, which is
      // why the first Seen entry is its own identity.
      DeclareServiceIDs({SID_TOPOLOGY});
      KVT_PROCESS(TopologyChangedMessage);
    }
    void ProcessTopologyChangedMessage(TTopologyChangedMessage& M) { Seen.emplace_back(M.FSender, M.FAction); }
    std::vector<std::pair<TGUID, TTopologyAction>> Seen;
  };
  auto watcher = TMessageHandler::CreateAndAttach<TTopologyWatcher>(FBus->MainThreadEndPoint());
  // Delivers the watcher's own announcement before the other handler is attached.
  Pump();
  auto other = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  other->Detach();
  Pump();
  ASSERT_EQ(watcher->Seen.size(), 3u);
  EXPECT_EQ(watcher->Seen[0], std::make_pair(watcher->GetID(), taAdded));
  EXPECT_EQ(watcher->Seen[1], std::make_pair(other->GetID(), taAdded));
  EXPECT_EQ(watcher->Seen[2], std::make_pair(other->GetID(), taDeleted));
}

TEST_F(Dispatch, NestedDrainParksMessagesUntilTheRunningDeliveryReturns) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  const TGUID id = recorder->GetID();
  int depth = 0, deepest = 0;
  recorder->FOnMessage = [&](TCountedMessage& M) {
    deepest = std::max(deepest, ++depth);
    // Only message 1 triggers the nested pump. Messages 2 to 4 go through the plain path, so the
    // depth never exceeds the outer one.
    if (M.FNumber == 1) {
      // Stands for a modal dialog: another thread sends while this operation pumps.
      std::thread([id] {
        for (int n = 2; n <= 4; ++n) MessageSystem().Send(Counted(id, n));
      }).join();
      AlertableSleep(std::chrono::milliseconds(20));
      // The nested ProcessQueues delivers nothing while an operation is running. Messages 2 to 4
      // are delivered only after this delivery returns, behind 5, which was queued earlier.
      FBus->MainThreadEndPoint()->ProcessQueues();
    }
    --depth;
  };
  FBus->Send(Counted(id, 1));
  FBus->Send(Counted(id, 5));
  Pump();
  EXPECT_EQ(recorder->Numbers(), (std::vector<int>{1, 5, 2, 3, 4}));
  EXPECT_EQ(deepest, 1) << "no processing operation ran inside another";
}

TEST_F(Dispatch, TakenMessageSurvivesItsDelivery) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  std::unique_ptr<TBaseMessage> kept;
  std::string second;
  recorder->FOnMessage = [&](TCountedMessage&) {
    // Moves the message out of the endpoint, so it is not destroyed when the delivery ends. A
    // second take finds nothing to move and throws.
    kept = FBus->MainThreadEndPoint()->TakeOwnershipOfMessage();
    try {
      FBus->MainThreadEndPoint()->TakeOwnershipOfMessage();
    } catch (const EMessageSystemException& e) {
      second = e.what();
    }
  };
  FBus->Send(Counted(recorder->GetID(), 9));
  Pump();
  ASSERT_TRUE(kept);
  EXPECT_EQ(static_cast<TCountedMessage&>(*kept).FNumber, 9);
  EXPECT_EQ(second, "Ownership already transferred");
  // The one live message is the kept one; everything else has been destroyed.
  EXPECT_EQ(LiveMessages(), 1);
}

TEST_F(Dispatch, ProcessMessageDirectDeliversAtOnce) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  // Delivers on the calling thread without the queue, so the operation has run and the message is
  // destroyed before the call returns.
  FBus->MainThreadEndPoint()->ProcessMessageDirect(Counted(recorder->GetID(), 3));
  EXPECT_EQ(recorder->Numbers(), std::vector<int>{3});
  EXPECT_EQ(LiveMessages(), 0);
}

TEST_F(Dispatch, SetEventAndTrackedMessages) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  auto done = MakeRef<TWaitableEvent>(true);
  FBus->SendAndSetEvent(Counted(recorder->GetID(), 4), done);
  // The event is set only after the message is processed, so it is still clear until Pump delivers
  // it.
  EXPECT_FALSE(done->IsSignalled());
  Pump();
  EXPECT_TRUE(done->IsSignalled());
  EXPECT_EQ(recorder->Numbers(), std::vector<int>{4});

  auto nobody = MakeRef<TWaitableEvent>(true);
  // No route exists, so the event is set inside SendAndSetEvent.
  FBus->SendAndSetEvent(Counted(NewGUID()), nobody);
  EXPECT_TRUE(nobody->IsSignalled()) << "an undeliverable message signals at once";

  // Registering a name makes the tracking lines show "Recorder" instead of the GUID.
  FBus->RegisterGUIDString(recorder->GetID(), "Recorder");
  FBus->SendTracked(Counted(recorder->GetID(), 5));
  Pump();
  std::vector<std::string> steps;
  for (const std::string& line : FCapture.Debug())
    if (line.starts_with("TRACK: ")) steps.push_back(line);
  // A tracked message logs each stage of its life under its track number, from the send to its
  // destruction.
  EXPECT_EQ(steps, (std::vector<std::string>{"TRACK: SEND [1] Recv[Recorder] Type [TCountedMessage]",
                                             "TRACK: EP_ADD [1] Recv[Recorder] Type [TCountedMessage]",
                                             "TRACK: EP_PROCESS [1] Recv[Recorder] Type [TCountedMessage]",
                                             "TRACK: PROCESSING [1] Recv[Recorder] Type [TCountedMessage]",
                                             "TRACK: PROCESSED [1] Recv[Recorder] Type [TCountedMessage]",
                                             "TRACK: DESTROYED [1] Recv[Recorder] Type [TCountedMessage]"}));
  EXPECT_EQ(recorder->Numbers(), (std::vector<int>{4, 5}));
  FBus->SendTracked(Counted(NewGUID()));
  // The second tracked send takes track number 2 and, with no route, stops at NO_RECEIVERS.
  EXPECT_TRUE(FCapture.DebugContains("TRACK: NO_RECEIVERS [2]"));
}

TEST_F(Dispatch, MainEndpointRefusesHandles) {
  platform::TEventFd fd;
  try {
    // The main thread endpoint has no descriptor loop, so adding and removing handles both throw.
    FBus->MainThreadEndPoint()->AddHandleAndMsg(fd.Fd(), Counted(NewGUID()));
    FAIL();
  } catch (const EMessageSystemException& e) {
    EXPECT_STREQ(e.what(), "AddHandleAndMsg: not supported for Main Thread endpoint.");
  }
  try {
    FBus->MainThreadEndPoint()->RemoveHandleAndMsg(fd.Fd());
    FAIL();
  } catch (const EMessageSystemException& e) {
    EXPECT_STREQ(e.what(), "RemoveHandleAndMsg: not supported for Main Thread endpoint.");
  }
}

}  // namespace
}  // namespace kvt::test
