// Worker endpoints: control requests from other threads and their failures, registered
// descriptors, names, readiness events and the orderly shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

using Threads = TBusTest;

// Reports an endpoint it was never given: attaching it fails on the endpoint.
TEST_F(Threads, FailedRequestIsHandedBackToItsWaiter) {
  // The recorder is attached to the main-thread endpoint first, so each attach request sent to the
  // worker fails there. Both synchronous and reentrant modes must bring that exception back to
  // this thread instead of leaving the caller blocked.
  TEndPoint* worker = Worker("WORKER");
  auto recorder = MakeRef<TRecorder>();
  recorder->Attach(FBus->MainThreadEndPoint());
  for (THandlerAttachDetachMode mode : {hadmSynchronous, hadmReentrant}) {
    try {
      worker->AttachHandler(recorder, mode);
      FAIL() << "the caller must learn the failure instead of hanging";
    } catch (const EMessageSystemException& e) {
      EXPECT_STREQ(e.what(), "Endpoint already assigned!");
    }
  }
  // The failed requests leave the earlier attachment untouched.
  EXPECT_EQ(recorder->GetEndPoint(), FBus->MainThreadEndPoint());
}

TEST_F(Threads, ServiceListChangesOnlyOnTheEndpointsThread) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>("WORKER");
  try {
    // The handler belongs to WORKER, but this call runs on the test thread, so the endpoint must
    // refuse it with an assertion.
    recorder->GetEndPoint()->ServiceListChanged(recorder);
    FAIL();
  } catch (const EMessageSystemAssertion& e) {
    EXPECT_STREQ(e.what(), "Cannot update the Handler service list from another thread. (UnitMessageSystem)");
  }
}

TEST_F(Threads, DetachFromAnotherThreadIsCompleteWhenItReturns) {
  // The destroy counter is shared by all recorders, so it is reset here. Only the two recorders
  // made by the loop, one per mode, are counted.
  TRecorder::Destroyed() = 0;
  for (THandlerAttachDetachMode mode : {hadmSynchronous, hadmReentrant}) {
    auto recorder = MakeRef<TRecorder>();
    recorder->SetAttachDetachMode(mode);
    recorder->Attach(Worker("WORKER"));
    const TGUID id = recorder->GetID();
    EXPECT_EQ(FBus->RouteCount(id), 1);
    // A detach from another thread returns only after the worker has dropped the routes and its
    // references, so the checks below need no waiting.
    recorder->Detach();
    // No message reaches the idle endpoint, yet its references are gone.
    EXPECT_EQ(recorder->RefCount(), 1);
    EXPECT_EQ(FBus->RouteCount(id), 0);
    EXPECT_EQ(recorder->FDetaches, 1);
    EXPECT_EQ(recorder->GetEndPoint(), nullptr);
  }
  // Each iteration's recorder is destroyed when its reference leaves scope at the end of the loop
  // body.
  EXPECT_EQ(TRecorder::Destroyed(), 2);
}

// In asynchronous mode, Attach and Detach return before the worker acts, so every step is polled
// instead of checked at once.
TEST_F(Threads, AsynchronousAttachAndDetach) {
  auto recorder = MakeRef<TRecorder>();
  recorder->SetAttachDetachMode(hadmAsynchronous);
  recorder->Attach(Worker("WORKER"));
  ASSERT_TRUE(WaitUntil([&] { return FBus->RouteCount(recorder->GetID()) == 1; }));
  FBus->Send(Counted(recorder->GetID(), 1));
  ASSERT_TRUE(WaitUntil([&] { return recorder->Count() == 1; }));
  recorder->Detach();
  // The worker's release of its reference shows the detach has been carried out.
  ASSERT_TRUE(WaitUntil([&] { return recorder->RefCount() == 1; }));
  EXPECT_EQ(FBus->RouteCount(recorder->GetID()), 0);
}

TEST_F(Threads, EndingThreadReleasesWaitersAndDestroysQueuedWork) {
  auto blocker = TMessageHandler::CreateAndAttach<TRecorder>("WORKER");
  // The endpoint is cast to a thread endpoint to reach MarkDestroying and HasEnded.
  auto* worker = static_cast<TThreadEndPoint*>(blocker->GetEndPoint());
  auto release = MakeRef<TWaitableEvent>(true);
  std::atomic<bool> inside{false};
  // The handler holds the worker thread inside a delivery until release is signalled, so the
  // requests made next queue up behind it.
  blocker->FOnMessage = [&](TCountedMessage&) {
    inside = true;
    release->Wait(std::chrono::milliseconds(-1));
  };
  FBus->Send(Counted(blocker->GetID()));
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  // Work queued while the thread is busy and about to end.
  platform::TEventFd fd;
  // This registration's message goes to a fresh GUID that nothing serves; it must be destroyed
  // with the endpoint.
  worker->AddHandleAndMsg(fd.Fd(), Counted(NewGUID()));
  auto late = MakeRef<TRecorder>();
  std::string error;
  // The attach blocks while the worker is busy; it must be woken with an error once the endpoint
  // ends.
  std::thread waiter([&] {
    try {
      late->Attach(worker);
    } catch (const EMessageSystemException& e) {
      error = e.what();
    }
  });
  // The pause gives the waiter time to issue its attach before the endpoint is marked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The endpoint is marked before the handler is released, so the thread ends on leaving the
  // delivery instead of serving the queued requests.
  worker->MarkDestroying();
  release->Signal();
  waiter.join();
  EXPECT_EQ(error, "Endpoint [WORKER] has ended.");
  EXPECT_EQ(late->GetEndPoint(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return worker->HasEnded(); }));
  // The blocker's delivered message, the registration's message and the refused request are all
  // gone by now.
  EXPECT_EQ(LiveMessages(), 0) << "queued messages and registrations are destroyed";
  // Requests after the end return at once.
  late->SetAttachDetachMode(hadmReentrant);
  // After the end, even a reentrant attach fails immediately.
  EXPECT_THROW(late->Attach(worker), EMessageSystemException);
}

TEST_F(Threads, RegisteredDescriptorDeliversOncePerSignal) {
  struct TTick : TCountedMessage {
    KVT_MESSAGE(TTick, TCountedMessage)
    using TCountedMessage::TCountedMessage;
  };
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>("WORKER");
  TEndPoint* worker = recorder->GetEndPoint();
  platform::TEventFd fd;
  // The endpoint keeps this message and delivers the same instance each time the descriptor
  // becomes readable.
  worker->AddHandleAndMsg(fd.Fd(), std::make_unique<TTick>(recorder->GetID(), 1));
  for (std::size_t n = 1; n <= 3; ++n) {
    // Each signal is awaited before the next, so three signals are not merged into one readiness
    // of the eventfd.
    fd.Signal();
    ASSERT_TRUE(WaitUntil([&] { return recorder->Count() == n; }));
  }
  std::vector<TRecorder::TSeen> seen = recorder->Seen();
  EXPECT_EQ(seen[0].Instance, seen[2].Instance) << "the registered message is delivered, not consumed";
  // The one live message is the registered message that the endpoint holds.
  EXPECT_EQ(LiveMessages(), 1);
  worker->RemoveHandleAndMsg(fd.Fd());
  // Removal destroys the held message on the worker thread, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return LiveMessages() == 0; }));
  fd.Signal();
  // A signal after removal must deliver nothing; the short sleep gives a stray delivery the chance
  // to show.
  AlertableSleep(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder->Count(), 3u);
}

TEST_F(Threads, HandlerReadsItsDescriptorAndOwnedDescriptorsAreClosed) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>("WORKER");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  platform::TFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // The number is saved before readEnd is moved, so the handler and the removal can still name the
  // descriptor.
  const int readFd = readEnd.Get();
  std::string received;
  recorder->FOnMessage = [&](TCountedMessage&) {
    char buffer[16];
    // The handler drains the pipe itself: one read of up to 16 bytes takes all 5 bytes of "scale".
    ssize_t n = read(readFd, buffer, sizeof buffer);
    if (n > 0) received.append(buffer, std::size_t(n));
  };
  // With hrHandlerReads, the endpoint only wakes the handler and leaves the reading to it. The
  // moved TFd makes the endpoint the descriptor's owner.
  recorder->GetEndPoint()->AddHandleAndMsg(std::move(readEnd), Counted(recorder->GetID()), hrHandlerReads);
  ASSERT_EQ(write(writeEnd.Get(), "scale", 5), 5);
  ASSERT_TRUE(WaitUntil([&] { return recorder->Count() >= 1; }));
  // The pipe is empty after the handler's read, so a second delivery here would mean a wake on
  // data nobody read.
  AlertableSleep(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder->Count(), 1u) << "read data does not wake the endpoint again";
  EXPECT_EQ(received, "scale");
  // Watched from the other end: a pipe whose last read end is closed reports an error to its
  // writer. Looking at the read end's number here would race with the endpoint closing it,
  // and the number may be handed out again.
  const auto readEndClosed = [&] {
    pollfd writer{writeEnd.Get(), POLLOUT, 0};
    // A zero timeout makes poll return at once, so the lambda can be polled repeatedly by
    // WaitUntil.
    return ::poll(&writer, 1, 0) == 1 && (writer.revents & POLLERR) != 0;
  };
  ASSERT_FALSE(readEndClosed());
  // The endpoint owns the read end, so removing the registration closes it.
  recorder->GetEndPoint()->RemoveHandleAndMsg(readFd);
  ASSERT_TRUE(WaitUntil(readEndClosed)) << "the endpoint closes a descriptor it owns";
}

TEST_F(Threads, RemovingItsOwnRegistrationDuringTheDeliveryIsSafe) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>("WORKER");
  platform::TEventFd fd;
  TEndPoint* worker = recorder->GetEndPoint();
  // The handler removes the very registration being delivered. M must stay valid until the handler
  // returns.
  recorder->FOnMessage = [&](TCountedMessage& M) {
    worker->RemoveHandleAndMsg(fd.Fd());
    EXPECT_EQ(M.FNumber, 8);  // still alive after its removal
  };
  worker->AddHandleAndMsg(fd.Fd(), Counted(recorder->GetID(), 8));
  fd.Signal();
  // Both conditions must hold: one delivery, and the held message destroyed after it.
  ASSERT_TRUE(WaitUntil([&] { return recorder->Count() == 1 && LiveMessages() == 0; }));
}

TEST_F(Threads, DescriptorClosedWhileRegisteredIsDropped) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>("WORKER");
  auto fd = std::make_unique<platform::TEventFd>();
  recorder->GetEndPoint()->AddHandleAndMsg(fd->Fd(), Counted(recorder->GetID()));
  // The pause gives the worker time to take the descriptor into its poll set before the descriptor
  // is closed.
  AlertableSleep(std::chrono::milliseconds(10));
  fd.reset();  // closed behind the endpoint's back: poll reports POLLNVAL from now on
  FBus->Send(Counted(recorder->GetID(), 1));  // wakes the loop
  ASSERT_TRUE(WaitUntil([&] { return FCapture.DebugContains("was closed while registered; dropped"); }));
  // Dropping the registration also destroys its message.
  EXPECT_TRUE(WaitUntil([&] { return LiveMessages() == 0; }));
}

TEST_F(Threads, SendersRacingShutDownLoseNothingToFreedEndpoints) {
  const TGUID shared = NewGUID();
  std::vector<TGUID> services{shared};
  // Two endpoints declare the same service, so every Send makes a copy for each of them.
  auto one = TMessageHandler::CreateAndAttach<TRecorder>("ONE", services);
  auto two = TMessageHandler::CreateAndAttach<TRecorder>("TWO", services);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i)
    senders.emplace_back([&] {
      while (!stop) MessageSystem().Send(Counted(shared));
    });
  AlertableSleep(std::chrono::milliseconds(20));
  // ShutDown runs while both senders are still sending; they are stopped only afterwards.
  FBus->ShutDown();
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(LiveMessages(), 0) << "copies pushed to ending endpoints are destroyed with them";
}

TEST_F(Threads, NamesOfThreadsAndIdentities) {
  // An unnamed thread is shown as its number, padded with spaces to seven characters.
  EXPECT_EQ(FBus->GetThreadName(1234), "1234   ");
  // The short form cuts the number to seven characters: 123456789 becomes "1234567".
  EXPECT_EQ(FBus->GetThreadNameShort(123456789), "1234567");
  EXPECT_EQ(FBus->GetThreadName(CurrentThreadId()), "*MAIN*");
  EXPECT_EQ(FBus->GetThreadNameShort(CurrentThreadId()), "*MAIN* ");
  TEndPoint* worker = Worker("TIMEOUT");
  // Asking for an existing name returns the same endpoint.
  EXPECT_EQ(Worker("TIMEOUT"), worker);
  EXPECT_EQ(FBus->GetThreadName(worker->ThreadID()), "TIMEOUT");
  char comm[32] = {};
  // The kernel's name for the thread is read from /proc; the file ends in a newline.
  std::string path = "/proc/self/task/" + std::to_string(worker->ThreadID()) + "/comm";
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(comm, sizeof comm, f), nullptr);
  fclose(f);
  EXPECT_STREQ(comm, "TIMEOUT\n");
  FBus->SetThreadName(777, "A NAME LONGER THAN SEVEN");
  // The short form keeps the first seven characters, the space included.
  EXPECT_EQ(FBus->GetThreadNameShort(777), "A NAME ");
  IMemDataSet threads = FBus->GetThreads();
  EXPECT_EQ(threads->GetName(), "Threads");
  EXPECT_EQ(threads->GetRecordCount(), 3);
  FBus->SetThreadName(777, "");
  // An empty name removes the entry, so the padded number comes back.
  EXPECT_EQ(FBus->GetThreadName(777), "777    ");

  const TGUID id = NewGUID();
  EXPECT_EQ(FBus->GUIDToString(id), GUIDToString(id));
  FBus->RegisterGUIDString(id, "Scale");
  EXPECT_EQ(FBus->GUIDToString(id), "Scale");
  // Registering an empty string removes the name again.
  FBus->RegisterGUIDString(id, "");
  EXPECT_EQ(FBus->GUIDToString(id), GUIDToString(id));

  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(worker);
  pid_t seen = 0;
  // Inside a delivery, the current endpoint is the worker's; on the test thread it is the main
  // endpoint.
  recorder->FOnMessage = [&](TCountedMessage&) { seen = FBus->CurrentThreadEndpoint()->ThreadID(); };
  FBus->Send(Counted(recorder->GetID()));
  ASSERT_TRUE(WaitUntil([&] { return recorder->Count() == 1; }));
  EXPECT_EQ(seen, worker->ThreadID());
  EXPECT_EQ(FBus->CurrentThreadEndpoint(), FBus->MainThreadEndPoint());
}

TEST_F(Threads, RequireWaitsForReady) {
  // Nothing has called Ready yet, so the 10 ms wait ends with false.
  EXPECT_FALSE(FBus->Require("TIMER", 10));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FBus->Ready("TIMER");
  });
  // A timeout of -1 waits until the other thread calls Ready.
  EXPECT_TRUE(FBus->Require("TIMER", -1));
  later.join();
  EXPECT_TRUE(FBus->Require("TIMER", 0)) << "a readiness event stays signalled";
  // The same name yields the same event object each time.
  EXPECT_EQ(FBus->ComponentEvent("TIMER"), FBus->ComponentEvent("TIMER"));
}

TEST_F(Threads, RequireOnAWorkerKeepsItsControlRequestsGoing) {
  // The worker waits for readiness inside a delivery; a synchronous attach from the main
  // thread is still carried out meanwhile.
  auto waiting = TMessageHandler::CreateAndAttach<TRecorder>("WORKER");
  std::atomic<bool> ready{false};
  // The delivery blocks the worker until LATE is ready.
  waiting->FOnMessage = [&](TCountedMessage&) { ready = FBus->Require("LATE", -1); };
  FBus->Send(Counted(waiting->GetID()));
  // This synchronous attach to the blocked worker can complete only if the waiting Require keeps
  // serving control requests.
  auto second = TMessageHandler::CreateAndAttach<TRecorder>(waiting->GetEndPoint());
  EXPECT_EQ(FBus->RouteCount(second->GetID()), 1);
  FBus->Ready("LATE");
  ASSERT_TRUE(WaitUntil([&] { return ready.load(); }));
}

class TStubborn : public TRecorder {
public:
  // Overriding Detach with nothing keeps shutdown's detach from ever completing, so the per-handle
  // timeout has to end the wait.
  void Detach() override {}  // never lets go
};

TEST_F(Threads, ShutDownDetachesRegisteredHandlersLastFirstThenStopsEndpoints) {
  std::vector<std::string> order;
  std::mutex lock;
  auto first = TMessageHandler::CreateAndAttach<TRecorder>("ONE");
  auto second = TMessageHandler::CreateAndAttach<TRecorder>("TWO");
  // This handler is attached but never added with AddMessageHandler.
  auto unregistered = TMessageHandler::CreateAndAttach<TRecorder>("TWO");
  first->FOnDetach = [&] {
    std::lock_guard l(lock);
    order.push_back("first");
  };
  second->FOnDetach = [&] {
    std::lock_guard l(lock);
    order.push_back("second");
  };
  // Registration order is first, second, then stubborn; shutdown detaches in the reverse order.
  FBus->AddMessageHandler(first);
  FBus->AddMessageHandler(second);
  auto stubborn = TMessageHandler::CreateAndAttach<TStubborn>("ONE");
  FBus->AddMessageHandler(stubborn);
  FBus->SetTerminateTimeoutPerHandle(50);
  auto* one = static_cast<TThreadEndPoint*>(first->GetEndPoint());
  FBus->ShutDown();
  // The stubborn handler is detached first but records nothing, so only the two recorders appear.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(FCapture.DebugContains("MessageHandler in endpoint [ONE] did not shutdown in time..."));
  EXPECT_EQ(unregistered->FDetaches, 1) << "the rest is detached with its endpoint";
  EXPECT_EQ(unregistered->GetEndPoint(), nullptr);
  // After shutdown, only the test still holds the first recorder.
  EXPECT_EQ(first->RefCount(), 1);
  (void)one;
}

TEST_F(Threads, DelayedShutDownAnnouncesItself) {
  struct TListener : TMessageHandler {
    TListener() {
      // Declaring SID_BEFORE_TERMINATE is what brings the shutdown announcement to this handler.
      DeclareServiceIDs({SID_BEFORE_TERMINATE});
      KVT_PROCESS(BeforeTerminateMessage);
    }
    void ProcessBeforeTerminateMessage(TBeforeTerminateMessage& M) { Delay = M.FDelay; }
    // The field is atomic because the worker writes it and the test thread reads it.
    std::atomic<uint32_t> Delay{0};
  };
  auto listener = TMessageHandler::CreateAndAttach<TListener>("WORKER");
  FBus->SetTerminateDelay(30);
  auto start = std::chrono::steady_clock::now();
  FBus->ShutDown();
  // ShutDown waits at least the configured delay before it goes on.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(listener->Delay, 30u);
}

TEST_F(Threads, PublishingNeverWaitsForItsOwnSends) {
  // A handler whose service list is computed by sending (it logs through the bus).
  struct TChatty : TRecorder {
    std::vector<TGUID> GetServiceIDs() const override {
      // Publishing the service list calls this method, which sends through the bus. If publishing
      // waited for that send on the same thread, attach or detach would hang.
      if (Target) MessageSystem().Send(Counted(Target->GetID(), 1));
      return TRecorder::GetServiceIDs();
    }
    TRecorder* Target = nullptr;
  };
  auto target = TMessageHandler::CreateAndAttach<TRecorder>("SINK");
  for (const char* name : {"WORKER", ""}) {
    auto chatty = MakeRef<TChatty>();
    chatty->Target = target.get();
    // An empty name selects the main-thread endpoint, so both kinds of endpoint are covered.
    chatty->Attach(*name ? Worker(name) : FBus->MainThreadEndPoint());
    chatty->Detach();
  }
  ASSERT_TRUE(WaitUntil([&] { return target->Count() >= 2; }));
}

}  // namespace
}  // namespace kvt::test
