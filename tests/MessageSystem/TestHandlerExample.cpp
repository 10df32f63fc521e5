// The handler of docs/MessageSystem.md ("Writing a handler"), as written there: a message
// with a shared dataset answered to its sender, and a timerfd registered with the
// endpoint that delivers ticks until the handler detaches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/timerfd.h>

#include "DescriptorIdentity.h"
#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

// Serves as both the request and the answer: the dataset travels in FPorts and the sender's
// identity in the inherited FSender.
class TPortListMessage : public TSenderMessage {
  KVT_MESSAGE(TPortListMessage, TSenderMessage)
  TPortListMessage() = default;
  IMemDataSet FPorts;
  TUnicodeString FReason;
};

class TTickMessage : public TBaseMessage {
  KVT_MESSAGE(TTickMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
};

inline constexpr TGUID SID_EXAMPLE{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Serves SID_EXAMPLE as well as its own identity. Each KVT_PROCESS line names the operation a
// message class is delivered to.
class TExampleHandler : public TMessageHandler {
public:
  TExampleHandler() {
    DeclareServiceIDs({SID_EXAMPLE});
    KVT_PROCESS(PortListMessage);
    KVT_PROCESS(TickMessage);
  }
  // The answer is addressed back to the request's sender. It carries the same dataset handle, so
  // the catcher sees the very dataset the test created, not a copy.
  void ProcessPortListMessage(TPortListMessage& M) {
    auto answer = std::make_unique<TPortListMessage>();
    answer->FReceiver = M.FSender;
    answer->FPorts = M.FPorts;
    MessageSystem().Send(std::move(answer));
  }
  void ProcessTickMessage(TTickMessage&) { ++Ticks; }
  void ProcessAttach() override {
    // Both the first expiry and the interval are 5'000'000 ns, so a tick arrives every 5 ms.
    platform::TFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    itimerspec period{{0, 5'000'000}, {0, 5'000'000}};
    timerfd_settime(timer.Get(), 0, &period, nullptr);
    // The descriptor number is saved before the TFd is moved into the endpoint, because
    // ProcessDetach names the handle by that number.
    TimerFd = timer.Get();
    // The endpoint takes the descriptor. Each time the timer fires, it delivers a TTickMessage
    // addressed to this handler.
    GetEndPoint()->AddHandleAndMsg(std::move(timer), std::make_unique<TTickMessage>(GetID()), hrReadCounter);
  }
  void ProcessDetach() override { GetEndPoint()->RemoveHandleAndMsg(TimerFd); }

  // Atomic, because the test thread reads these while the handler's endpoint thread writes them.
  std::atomic<int> Ticks{0};
  std::atomic<int> TimerFd{-1};
};

class TAnswerCatcher : public TMessageHandler {
public:
  TAnswerCatcher() { KVT_PROCESS(PortListMessage); }
  // Keeps only the dataset's raw pointer, which is enough to compare identity with the one the
  // request carried.
  void ProcessPortListMessage(TPortListMessage& M) { Ports = M.FPorts.get(); }
  TMemDataSet* Ports = nullptr;
};

using HandlerExample = TBusTest;

TEST_F(HandlerExample, AnswersItsSenderAndTicksUntilDetached) {
  auto handler = TMessageHandler::CreateAndAttach<TExampleHandler>("EXAMPLE");
  FBus->AddMessageHandler(handler);
  auto catcher = TMessageHandler::CreateAndAttach<TAnswerCatcher>(FBus->MainThreadEndPoint());

  auto request = std::make_unique<TPortListMessage>();
  request->FReceiver = SID_EXAMPLE;
  request->FSender = catcher->GetID();
  request->FPorts = CreateMemDataSet("Ports", "COM:int#");
  TMemDataSet* ports = request->FPorts.get();
  FBus->Send(std::move(request));
  // The catcher lives on the main thread endpoint, so the answer is only delivered while WaitUntil
  // runs.
  ASSERT_TRUE(WaitUntil([&] { return catcher->Ports != nullptr; }));
  EXPECT_EQ(catcher->Ports, ports);

  ASSERT_TRUE(WaitUntil([&] { return handler->Ticks >= 3; }));
  const int timerFd = handler->TimerFd;
  // The descriptor's identity is taken while the timer is still open. After shutdown, StillOpen
  // can then tell the same descriptor apart from an unrelated one that reused the number.
  const std::optional<TDescriptorIdentity> timerIdentity = DescriptorIdentity(timerFd);
  ASSERT_TRUE(timerIdentity);
  FBus->ShutDown();
  EXPECT_FALSE(StillOpen(timerFd, *timerIdentity)) << "the endpoint closed the timer it was given";
  const int ticks = handler->Ticks;
  // Waits four timer periods. An unchanged count shows the timer no longer delivers after the
  // handler detached.
  AlertableSleep(std::chrono::milliseconds(20));
  EXPECT_EQ(handler->Ticks, ticks);
}

}  // namespace
}  // namespace kvt::test
