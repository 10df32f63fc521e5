// The GUI router: components get messages on the main thread through the class chain,
// leave nothing behind when they go (also when they forget to detach or delete
// themselves while processing), and calls from other threads change nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaughtErrors.h"
#include "MessageSystem/UnitMessageGUI.h"
#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

inline constexpr TGUID SID_GUI_PROBES{0x5D1E33A0, 0x61C4, 0x4B7E, {0x91, 0x0A, 0x2F, 0x6B, 0x8C, 0x11, 0xD4, 0x07}};

class TNobodysMessage : public TBaseMessage {
  KVT_MESSAGE(TNobodysMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
};

// Writes "name:number" into a journal shared by the components of a test.
class TProbe : public TGUIMessageTarget {
public:
  // The journal is held by reference and must outlive the probe; each test's fixture owns it.
  TProbe(std::vector<std::string>& Journal, std::string Name) : FJournal(Journal), FName(std::move(Name)) {
    KVT_PROCESS(CountedMessage);
  }
  void ProcessCountedMessage(TCountedMessage& M) {
    FJournal.push_back(FName + ":" + std::to_string(M.FNumber));
    // Records which thread delivered, so a test can check that worker sends arrive on the main
    // thread.
    FThread = CurrentThreadId();
    if (FOnMessage) FOnMessage(M);
  }
  std::function<void(TCountedMessage&)> FOnMessage;
  pid_t FThread = 0;

protected:
  std::vector<std::string>& FJournal;
  std::string FName;
};

// Declares only the derived class: plain counted messages pass it by.
class TDerivedOnly : public TProbe {
public:
  // Keeps the inherited counted operation and adds one for the derived class. Derived messages
  // then go only to the derived operation.
  TDerivedOnly(std::vector<std::string>& Journal, std::string Name) : TProbe(Journal, std::move(Name)) {
    KVT_PROCESS(DerivedCountedMessage);
  }
  void ProcessDerivedCountedMessage(TDerivedCountedMessage& M) { FJournal.push_back(FName + ":derived" + std::to_string(M.FNumber)); }
};

// Declares only the derived class, so plain counted messages pass it by.
class TOnlyDerived : public TGUIMessageTarget {
public:
  explicit TOnlyDerived(std::vector<std::string>& Journal) : FJournal(Journal) { KVT_PROCESS(DerivedCountedMessage); }
  void ProcessDerivedCountedMessage(TDerivedCountedMessage& M) { FJournal.push_back("only:" + std::to_string(M.FNumber)); }
  std::vector<std::string>& FJournal;
};

class GUIRouting : public TBusTest {
protected:
  void SetUp() override {
    TBusTest::SetUp();
    // The router starts after the bus the base SetUp made. TearDown stops it before the bus goes.
    StartGUIRouting();
  }
  void TearDown() override {
    StopGUIRouting();
    TBusTest::TearDown();
  }
  TGUIHandler& Router() { return *GUIHandler(); }
  std::vector<std::string> FJournal;
};

TEST_F(GUIRouting, ComponentsSharingAServiceGetItInAttachOrderAndTheirOwnIdentityAlone) {
  TProbe first(FJournal, "a"), second(FJournal, "b");
  const TGUID services[] = {SID_GUI_PROBES};
  // Each component gets a new identity of its own. The services array adds shared identities it
  // also answers to.
  const TGUID a = Router().AttachComponent(first, services);
  const TGUID b = Router().AttachComponent(second, services);
  EXPECT_NE(a, b);
  EXPECT_EQ(Router().Components()->GetRecordCount(), 2);
  // Two component rows plus one row for the shared service.
  EXPECT_EQ(Router().RoutingTable()->GetRecordCount(), 3) << "a row per component and one for the service";
  const std::vector<TGUID> ids = Router().GetServiceIDs();
  EXPECT_EQ(ids[0], Router().GetID());
  // The router publishes its own identity first, then IID_IGUIHandler.
  EXPECT_EQ(ids[1], IID_IGUIHandler);

  FBus->Send(Counted(SID_GUI_PROBES, 1));
  FBus->Send(Counted(b, 2));
  FBus->Send(Counted(a, 3));
  Pump();
  // The service message reaches both components in attach order; each identity message reaches
  // only its own component.
  EXPECT_EQ(FJournal, (std::vector<std::string>{"a:1", "b:1", "b:2", "a:3"}));
  // No copy was made for the second component: all components of a row get the same message
  // instance.
  EXPECT_EQ(Copies().load(), 0) << "one instance for every component of the row";
}

TEST_F(GUIRouting, DeliveryWalksTheClassChainAndIgnoresWhatNobodyDeclares) {
  TDerivedOnly derived(FJournal, "d");
  TOnlyDerived only(FJournal);
  const TGUID services[] = {SID_GUI_PROBES};
  Router().AttachComponent(derived, services);
  Router().AttachComponent(only, services);
  // Twice each: the second round goes through the dispatch caches.
  for (int round = 0; round < 2; ++round) {
    FBus->Send(Counted(SID_GUI_PROBES, round));
    FBus->Send(std::make_unique<TDerivedCountedMessage>(SID_GUI_PROBES, round));
    FBus->Send(std::make_unique<TNobodysMessage>(SID_GUI_PROBES));
  }
  Pump();
  // In each round, the plain message reaches only "d". The derived message reaches both, each
  // through its most specific declaration. The message nobody declares reaches nobody.
  EXPECT_EQ(FJournal, (std::vector<std::string>{"d:0", "d:derived0", "only:0", "d:1", "d:derived1", "only:1"}));
  EXPECT_EQ(LiveMessages().load(), 0);
}

TEST_F(GUIRouting, MessagesFromWorkersArriveOnTheMainThread) {
  TProbe probe(FJournal, "p");
  const TGUID id = Router().AttachComponent(probe);
  std::thread([id] {
    // Sends from a worker, then joins, so all three messages are queued before Pump delivers them
    // on the main thread.
    for (int n = 0; n < 3; ++n) MessageSystem().Send(Counted(id, n));
  }).join();
  Pump();
  EXPECT_EQ(FJournal, (std::vector<std::string>{"p:0", "p:1", "p:2"}));
  EXPECT_EQ(probe.FThread, CurrentThreadId());
}

TEST_F(GUIRouting, DetachedComponentGetsNeitherQueuedNorLaterMessages) {
  TProbe probe(FJournal, "p");
  const TGUID id = Router().AttachComponent(probe);
  // This message is already queued when the component detaches, and it must still not reach the
  // component.
  FBus->Send(Counted(id, 1));  // queued before the detach
  Router().DetachComponent(probe);
  // The route is already gone when DetachComponent returns, not after a later pump.
  EXPECT_EQ(FBus->RouteCount(id), 0) << "republished before DetachComponent returned";
  FBus->Send(Counted(id, 2));
  Pump();
  EXPECT_TRUE(FJournal.empty());
  EXPECT_EQ(Router().Components()->GetRecordCount(), 0);
  EXPECT_EQ(Router().RoutingTable()->GetRecordCount(), 0);
  // A second detach of a component that is no longer attached has no effect.
  Router().DetachComponent(probe);  // not attached: ignored
}

TEST_F(GUIRouting, DestroyedComponentThatForgotToDetachLeavesNothingBehind) {
  TGUID id;
  {
    TProbe probe(FJournal, "p");
    id = Router().AttachComponent(probe);
    FBus->Send(Counted(id, 1));
  }
  EXPECT_EQ(Router().Components()->GetRecordCount(), 0);
  EXPECT_EQ(FBus->RouteCount(id), 0);
  Pump();
  EXPECT_TRUE(FJournal.empty());
}

TEST_F(GUIRouting, ComponentDeletingItselfWhileProcessing) {
  auto doomed = std::make_unique<TProbe>(FJournal, "doomed");
  TProbe after(FJournal, "after");
  const TGUID services[] = {SID_GUI_PROBES};
  const TGUID doomedID = Router().AttachComponent(*doomed, services);
  Router().AttachComponent(after, services);
  // The component is destroyed inside its own delivery. "after" still gets message 1, and nothing
  // is delivered to the destroyed probe afterwards.
  doomed->FOnMessage = [&doomed](TCountedMessage&) { doomed.reset(); };  // a frame closing itself
  FBus->Send(Counted(SID_GUI_PROBES, 1));
  FBus->Send(Counted(SID_GUI_PROBES, 2));
  Pump();
  EXPECT_EQ(FJournal, (std::vector<std::string>{"doomed:1", "after:1", "after:2"}));
  EXPECT_EQ(Router().Components()->GetRecordCount(), 1);
  EXPECT_EQ(FBus->RouteCount(doomedID), 0);
}

TEST_F(GUIRouting, FailingComponentEndsTheRowButNotTheEndpoint) {
  const TExpectCaughtErrors expected;
  TProbe failing(FJournal, "f"), next(FJournal, "n");
  const TGUID services[] = {SID_GUI_PROBES};
  Router().AttachComponent(failing, services);
  Router().AttachComponent(next, services);
  failing.FOnMessage = [](TCountedMessage& M) {
    if (M.FNumber == 1) throw std::runtime_error("frame failed");
  };
  FBus->Send(Counted(SID_GUI_PROBES, 1));
  FBus->Send(Counted(SID_GUI_PROBES, 2));
  Pump();
  // The throw on 1 ends delivery of that message, so "n" never gets 1. Message 2 then reaches both
  // components.
  EXPECT_EQ(FJournal, (std::vector<std::string>{"f:1", "f:2", "n:2"}));
  bool logged = false;
  for (const std::string& line : FCapture.Log()) logged |= line.find("frame failed") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(expected.Count(), 1);
}

TEST_F(GUIRouting, MisuseIsRefusedAndChangesNothing) {
  TProbe probe(FJournal, "p");
  Router().AttachComponent(probe);
  try {
    Router().AttachComponent(probe);
    ADD_FAILURE() << "a second attach must be refused";
  } catch (const EMessageSystemAssertion& e) {
    // The second attach is refused with an assertion whose text starts with "Component already
    // added.".
    EXPECT_EQ(std::string(e.what()).rfind("Component already added.", 0), 0u) << e.what();
  }
  TProbe other(FJournal, "o");
  std::string attachError, detachError;
  // Attach and detach from a thread other than the main one are refused, and the state after the
  // join shows neither call changed anything.
  std::thread([&] {
    try {
      Router().AttachComponent(other);
    } catch (const EMessageSystemAssertion& e) {
      attachError = e.what();
    }
    try {
      Router().DetachComponent(probe);
    } catch (const EMessageSystemAssertion& e) {
      detachError = e.what();
    }
  }).join();
  EXPECT_NE(attachError.find("AttachComponent cannot be called from another thread"), std::string::npos) << attachError;
  EXPECT_NE(detachError.find("DetachComponent cannot be called from another thread"), std::string::npos) << detachError;
  EXPECT_TRUE(Router().IsAttached(probe));
  EXPECT_FALSE(Router().IsAttached(other));
  EXPECT_EQ(Router().Components()->GetRecordCount(), 1);
}

TEST_F(GUIRouting, ShutdownDetachesEveryComponentAndOutlivesThem) {
  auto probe = std::make_unique<TProbe>(FJournal, "p");
  const TGUID id = Router().AttachComponent(*probe);
  FBus->ShutDown();
  EXPECT_FALSE(Router().IsAttached(*probe));
  EXPECT_EQ(FBus->RouteCount(id), 0);
  // The router is stopped while the probe still exists, so the probe's destruction later finds no
  // router to notify.
  StopGUIRouting();  // the router goes before the frame
  probe.reset();     // and the frame's destruction notice finds nobody
}

}  // namespace
}  // namespace kvt::test
