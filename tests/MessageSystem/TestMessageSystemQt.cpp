// The main thread endpoint driven by a Qt event loop: messages from worker threads are
// delivered on the GUI thread, in order, and a nested event loop (a modal dialog) inside
// a delivery parks the messages until the delivery returns.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "MessageSystem/UnitMessageSystemQt.h"
#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

class QtDriver : public TBusTest {
protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "kvt_messagesystem_qt_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);  // lives until the process ends
  }
  void SetUp() override {
    TBusTest::SetUp();
    FDriver = std::make_unique<TMainThreadQtDriver>(*FBus->MainThreadEndPoint());
  }
  void TearDown() override {
    FBus->ShutDown();
    FDriver.reset();
    TBusTest::TearDown();
  }
  // Runs the event loop until Condition holds (or 10 s pass).
  bool RunUntil(const std::function<bool()>& Condition) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (Condition()) loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return Condition();
  }
  std::unique_ptr<TMainThreadQtDriver> FDriver;
};

TEST_F(QtDriver, WorkerMessagesAreDeliveredOnTheGuiThreadInOrder) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  const TGUID id = recorder->GetID();
  std::thread sender([id] {
    for (int n = 0; n < 500; ++n) MessageSystem().Send(Counted(id, n));
  });
  ASSERT_TRUE(RunUntil([&] { return recorder->Count() == 500; }));
  sender.join();
  std::vector<TRecorder::TSeen> seen = recorder->Seen();
  for (int n = 0; n < 500; ++n) {
    EXPECT_EQ(seen[std::size_t(n)].Number, n);
    EXPECT_EQ(seen[std::size_t(n)].Thread, CurrentThreadId());
  }
}

TEST_F(QtDriver, NestedEventLoopParksMessages) {
  auto recorder = TMessageHandler::CreateAndAttach<TRecorder>(FBus->MainThreadEndPoint());
  const TGUID id = recorder->GetID();
  int depth = 0, deepest = 0;
  recorder->FOnMessage = [&](TCountedMessage& M) {
    deepest = std::max(deepest, ++depth);
    if (M.FNumber == 0) {
      std::thread([id] {
        for (int n = 1; n <= 3; ++n) MessageSystem().Send(Counted(id, n));
      }).join();
      QEventLoop modal;  // stands for a modal dialog
      QTimer::singleShot(30, &modal, &QEventLoop::quit);
      modal.exec();
      EXPECT_EQ(recorder->Count(), 0u) << "nothing delivered inside the dialog";
    }
    --depth;
  };
  FBus->Send(Counted(id, 0));
  ASSERT_TRUE(RunUntil([&] { return recorder->Count() == 4; }));
  EXPECT_EQ(recorder->Numbers(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(deepest, 1);
}

TEST_F(QtDriver, SynchronousAttachFromAWorkerIsServedByTheEventLoop) {
  auto recorder = MakeRef<TRecorder>();
  std::atomic<bool> attached{false};
  std::thread worker([&] {
    recorder->Attach(MessageSystem().MainThreadEndPoint());
    attached = true;
  });
  ASSERT_TRUE(RunUntil([&] { return attached.load(); }));
  worker.join();
  EXPECT_EQ(FBus->RouteCount(recorder->GetID()), 1);
  EXPECT_EQ(recorder->FAttaches, 1);
}

}  // namespace
}  // namespace kvt::test
