// The timer service: one-shot, n-times and endless timers, edits and cancels, the catch-up
// of a late service (on a clock of the test's own), and the requests it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "CaughtErrors.h"
#include "MessageSystem/UnitMessageTimer.h"
#include "MessageSystemTestSupport.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when the test moves it.
class TFakeClock : public ITimerClock {
public:
  int64_t Now() const noexcept override { return FNow.load(); }
  void Advance(int64_t Milliseconds) { FNow += Milliseconds * TicksPerMillisecond; }

private:
  std::atomic<int64_t> FNow{1'000'000'000'000};
};

// A message that cannot be copied: a repeating timer can never clone it.
class TUncopyableMessage : public TLocalMessage {
  KVT_MESSAGE(TUncopyableMessage, TLocalMessage)
  using TLocalMessage::TLocalMessage;
};

class TimerService : public TBusTest {
protected:
  void Start(const ITimerClock* Clock = nullptr) {
    FTimers = StartTimerService(Clock);
    FRecorder = TMessageHandler::CreateAndAttach<TRecorder>(Worker("RECORDER"));
  }
  void TearDown() override {
    // The entries still held are destroyed with the handler, before the count of live
    // messages is checked.
    FBus->ShutDown();
    FTimers.reset();
    SetTimerClock(nullptr);
    TBusTest::TearDown();
  }
  // Every request this thread sent before has been carried out.
  void Sync() {
    auto done = MakeRef<TWaitableEvent>(false);
    FBus->SendAndSetEvent(std::make_unique<TPingMessage>(SID_TIMEOUTMANAGER), done);
    ASSERT_TRUE(done->Wait(10s));
  }
  // Delivers every entry that is due by the service's clock now.
  void FirePass() { FBus->Send(std::make_unique<TTimerBlibMessage>(FTimers->GetID())); }
  bool LogContains(std::string_view Text) {
    for (const std::string& line : FCapture.Log())
      if (line.find(Text) != std::string::npos) return true;
    return false;
  }
  TGUID To() const { return FRecorder->GetID(); }
  std::size_t Pings() {
    auto other = FRecorder->Other();
    return std::size_t(std::count(other.begin(), other.end(), "TPingMessage"));
  }

  TRef<TTimerHandler> FTimers;
  TRef<TRecorder> FRecorder;
  TFakeClock FClock;  // outlives the service, which reads it on its own thread
};

TEST_F(TimerService, OneShotDeliversTheMessageItselfOnceAfterItsTimeout) {
  Start();
  auto message = Counted(To(), 7);
  const TBaseMessage* original = message.get();
  const auto sent = std::chrono::steady_clock::now();
  TMessageTimer::Send(std::move(message), 30);
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 30ms);
  std::this_thread::sleep_for(60ms);
  auto seen = FRecorder->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Instance, original);
  EXPECT_EQ(seen[0].Number, 7);
  EXPECT_EQ(Copies().load(), 0);
}

TEST_F(TimerService, RepeatCountThreeDeliversTwoClonesAndThenTheMessage) {
  Start();
  auto message = Counted(To(), 3);
  const TBaseMessage* original = message.get();
  const auto sent = std::chrono::steady_clock::now();
  TMessageTimer::Send(std::move(message), 20, 3);
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 60ms) << "deliveries are Timeout apart";
  std::this_thread::sleep_for(60ms);
  auto seen = FRecorder->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].Instance, original);
  EXPECT_NE(seen[1].Instance, original);
  EXPECT_EQ(seen[2].Instance, original);
  EXPECT_EQ(Copies().load(), 2);
}

TEST_F(TimerService, EndlessTimerDeliversClonesUntilCancelledAndCancelDestroysItsMessage) {
  Start();
  const TGUID id = TMessageTimer::Send(Counted(To(), 1), 5, 0, 5);
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() >= 4; }));
  TMessageTimer::Cancel(id);
  // The held message goes with the entry; clones already on their way still arrive.
  ASSERT_TRUE(WaitUntil([&] { return LiveMessages().load() == 0; }));
  const std::size_t count = FRecorder->Count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(FRecorder->Count(), count);
  for (const auto& s : FRecorder->Seen()) EXPECT_EQ(s.Number, 1);
}

TEST_F(TimerService, CancelRightAfterSendRemovesTheEntryBeforeItFires) {
  Start();
  TGUID id;
  TMessageTimer::Send(Counted(To()), 20, 1, 0, &id);
  TMessageTimer::Cancel(id);
  ASSERT_TRUE(WaitUntil([&] { return LiveMessages().load() == 0; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(FRecorder->Count(), 0u);
}

TEST_F(TimerService, EditsMoveTheDueTime) {
  Start();
  // AdjustTimeout brings a far timer near; SetDue with a wall-clock moment likewise.
  const TGUID adjusted = TMessageTimer::Send(Counted(To(), 1), 600000);
  TMessageTimer::AdjustTimeout(adjusted, 10);
  const TGUID wall = TMessageTimer::Send(Counted(To(), 2), 600000);
  TMessageTimer::SetDue(wall, FileTimeNow() + 20 * TicksPerMillisecond);
  const TGUID local = TMessageTimer::Send(Counted(To(), 3), 600000);
  TMessageTimer::SetDue(local, Now());
  // A due time of 0 leaves the entry as it is.
  const TGUID kept = TMessageTimer::Send(Counted(To(), 4), 600000);
  TMessageTimer::SetDue(kept, int64_t(0));
  TMessageTimer::SetDue(kept, TDateTime(0));
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() == 3; }));
  std::vector<int> numbers = FRecorder->Numbers();
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  // Edits of an entry that has fired for the last time do nothing.
  TMessageTimer::AdjustTimeout(adjusted, 0);
  TMessageTimer::Cancel(wall);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(FRecorder->Count(), 3u);
  FBus->ShutDown();
  EXPECT_EQ(FTimers->EntryCount(), 1) << "the untouched entry is still waiting";
}

TEST_F(TimerService, PingsReachTheirReceiver) {
  Start();
  const TGUID id = TMessageTimer::SendPing(To(), 5, 0);
  ASSERT_TRUE(WaitUntil([&] { return Pings() >= 3; }));
  TMessageTimer::Cancel(id);
}

TEST_F(TimerService, LateServiceCatchesUpWithEveryMissedInterval) {
  TFakeClock& clock = FClock;
  Start(&clock);
  const TGUID id = TMessageTimer::Send(Counted(To(), 1), 100, 0);
  // The service reads no other clock: however long real time runs, nothing is due.
  std::this_thread::sleep_for(150ms);
  FirePass();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FRecorder->Count(), 0u);
  // 5.5 intervals late: one delivery per missed interval, in one pass.
  clock.Advance(550);
  FirePass();
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() == 5; }));
  // The next due time counts from the missed ones, not from the late pass.
  clock.Advance(50);
  FirePass();
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() == 6; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(FRecorder->Count(), 6u);
  TMessageTimer::Cancel(id);
}

TEST_F(TimerService, EntriesWithTheSameDueTimeFireInOnePassInTheOrderTheyGotIt) {
  TFakeClock& clock = FClock;
  Start(&clock);
  for (int i = 1; i <= 3; ++i) TMessageTimer::Send(Counted(To(), i), 50);
  clock.Advance(50);
  FirePass();
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() == 3; }));
  EXPECT_EQ(FRecorder->Numbers(), (std::vector<int>{1, 2, 3}));
}

TEST_F(TimerService, RepeatingTimerWithoutIntervalIsRefusedToTheCaller) {
  Start();
  for (int32_t repeat : {0, 2}) {
    SCOPED_TRACE(repeat);
    EXPECT_THROW(TMessageTimer::Send(Counted(To()), 0, repeat, 0), EMessageSystemException);
    EXPECT_THROW(TMessageTimer::SendDue(Counted(To()), FileTimeNow(), repeat, 0), EMessageSystemException);
  }
  EXPECT_EQ(LiveMessages().load(), 0);
  EXPECT_TRUE(LogContains("3:Repeating timer without an interval refused: message [TCountedMessage], RepeatCount [0]"));
  // A request built by hand past these checks is refused by the service.
  auto request = std::make_unique<TTimerMessage>();
  request->FMessage = Counted(To());
  request->FRepeat = 0;
  request->FTimeoutID = NewGUID();
  request->FTime = TimerNow();
  FBus->Send(std::move(request));
  ASSERT_TRUE(WaitUntil([&] { return LiveMessages().load() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(FRecorder->Count(), 0u);
}

TEST_F(TimerService, NegativeRepeatCountIsARangeErrorOfTheService) {
  const TExpectCaughtErrors expected;
  Start();
  TMessageTimer::Send(Counted(To()), 5, -1, 5);
  ASSERT_TRUE(WaitUntil([&] { return LiveMessages().load() == 0; }));
  EXPECT_TRUE(LogContains("Timer repeat count out of range: [-1]"));
  EXPECT_EQ(expected.Count(), 1);
  EXPECT_EQ(FRecorder->Count(), 0u);
}

TEST_F(TimerService, RepeatingMessageThatCannotBeClonedIsDroppedAfterOneError) {
  Start();
  TMessageTimer::Send(std::make_unique<TUncopyableMessage>(To()), 5, 0);
  // The service goes on serving the others.
  TMessageTimer::Send(Counted(To(), 9), 40);
  ASSERT_TRUE(WaitUntil([&] { return FRecorder->Count() == 1; }));
  int errors = 0;
  for (const std::string& line : FCapture.Log())
    if (line.find("could not be cloned, repeating timer dropped") != std::string::npos) ++errors;
  EXPECT_EQ(errors, 1);
  for (const std::string& other : FRecorder->Other()) EXPECT_NE(other, "TUncopyableMessage");
  FBus->ShutDown();
  EXPECT_EQ(FTimers->EntryCount(), 0);
}

TEST_F(TimerService, MainThreadEndpointIsRefused) {
  auto handler = MakeRef<TTimerHandler>();
  EXPECT_THROW(handler->Attach(FBus->MainThreadEndPoint()), EMessageSystemAssertion);
}

int TimerFds() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().find("timerfd") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(TimerService, ShutdownClosesTheTimerfdAndDestroysWaitingMessages) {
  const int before = TimerFds();
  Start();
  EXPECT_EQ(TimerFds(), before + 1);
  TMessageTimer::Send(Counted(To()), 600000);
  TMessageTimer::Send(Counted(To()), 600000, 0);
  Sync();
  FBus->ShutDown();
  EXPECT_EQ(TimerFds(), before);
  EXPECT_EQ(FTimers->EntryCount(), 2);
  FTimers.reset();
  EXPECT_EQ(LiveMessages().load(), 0);
}

}  // namespace
}  // namespace kvt::test
