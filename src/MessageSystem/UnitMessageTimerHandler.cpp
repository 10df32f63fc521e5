// The timer service's handler: the timer table, the timerfd and the firing pass.
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageSystemThreads.h"
#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

namespace {

// Fields of the timer table.
constexpr int DueField = 0, IDField = 1, MessageField = 2, RepeatField = 3, IntervalField = 4;
constexpr int HighestPriority = 2;

// A row of the timer table; it owns the message to deliver, so freeing the row (cancel,
// last delivery, the table's end) destroys a message still held.
class TTimerEntry : public TMemRecord {
public:
  std::unique_ptr<TBaseMessage> FMessage;
};

TTimerEntry* Entry(TMemRecord* Row) noexcept { return static_cast<TTimerEntry*>(Row); }

// Raising a thread needs CAP_SYS_NICE or a nice limit that allows it; without either the
// service keeps normal priority (its timerfd is exact anyway) and says nothing.
bool MayRaisePriority() noexcept {
  if (geteuid() == 0) return true;
  rlimit limit{};
  return getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= rlim_t(20 + 5 * HighestPriority);
}

}  // namespace

TTimerHandler::TTimerHandler()
    : FTimeoutTable(CreateMemDataSet("TimeoutTable", "", MemRecordClass<TTimerEntry>())) {
  FTimeoutTable->AddField(mftInt64, "");
  FDueIndex = FTimeoutTable->AddIndex(DueField, mitOrderedNonUnique);
  FTimeoutTable->AddField(mftGUID, "");
  FIDIndex = FTimeoutTable->AddIndex(IDField, mitUnorderedUnique);
  FTimeoutTable->AddField(mftPointer, "");
  FTimeoutTable->AddField(mftInteger, "");
  FTimeoutTable->AddField(mftInt64, "");
  DeclareServiceIDs({SID_TIMEOUTMANAGER});
  KVT_PROCESS(TimerMessage);
  KVT_PROCESS(TimerBlibMessage);
}

// The table and the messages it still holds go with the handler, after it was detached.
TTimerHandler::~TTimerHandler() = default;

void TTimerHandler::Attach(TEndPoint* EndPoint) {
  if (!dynamic_cast<TThreadEndPoint*>(EndPoint))
    RaiseAssertion("The timer service needs a worker endpoint", "UnitMessageTimer");
  if (MayRaisePriority()) EndPoint->SetPriority(HighestPriority);
  TMessageHandler::Attach(EndPoint);
}

void TTimerHandler::ProcessAttach() {
  // Made on the endpoint's thread and handed to the endpoint, which reads its counter on
  // every wake-up and closes it on this thread once it no longer waits on it.
  platform::TFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) platform::ThrowLastError("timerfd_create");
  FTimerFd = timer.Get();
  FArmedDue = -1;
  GetEndPoint()->AddHandleAndMsg(std::move(timer), std::make_unique<TTimerBlibMessage>(GetID()), hrReadCounter);
  Rearm();
  MessageSystem().Ready(TMessageTimer::ComponentName());
}

void TTimerHandler::ProcessDetach() {
  if (FTimerFd < 0) return;
  GetEndPoint()->RemoveHandleAndMsg(FTimerFd);
  FTimerFd = -1;
  FArmedDue = -1;
}

void TTimerHandler::ProcessTimerMessage(TTimerMessage& M) {
  struct TRearm {
    TTimerHandler* Self;
    ~TRearm() { Self->Rearm(); }
  } rearm{this};
  switch (M.Action()) {
    case toaAdd: Add(M); break;
    case toaEdit:
      if (TMemRecord* row = FTimeoutTable->ByGUID(FIDIndex, M.TimeoutID()); row && M.DeliveryTime() != 0)
        row->SetInt64Field(DueField, M.DeliveryTime());
      break;
    case toaDelete:
      if (TMemRecord* row = FTimeoutTable->ByGUID(FIDIndex, M.TimeoutID())) row->Free();
      break;
  }
}

void TTimerHandler::Add(TTimerMessage& M) {
  if (M.RepeatCount() < 0)
    throw std::out_of_range(Format("Timer repeat count out of range: [%d]", M.RepeatCount()));
  if (M.RepeatCount() != 1 && M.RepeatTimeout() <= 0) {
    // Built by hand past the checks of TMessageTimer: it would fire again and again in one pass.
    TLogging::Error("Repeating timer without an interval refused: message [%s], RepeatCount [%d]",
                    M.DeliveryMessage() ? M.DeliveryMessage()->ClassName() : "", M.RepeatCount());
    return;
  }
  std::unique_ptr<TBaseMessage> message = M.ExtractDeliveryMessage();
  if (!message) RaiseAssertion("Timer request without a message to deliver", "UnitMessageTimer");
  TMemRecord* row = FTimeoutTable->AddRecord(
      {M.DeliveryTime(), M.TimeoutID(), message.get(), M.RepeatCount(), M.RepeatTimeout()});
  Entry(row)->FMessage = std::move(message);
}

void TTimerHandler::ProcessTimerBlibMessage(TTimerBlibMessage&) {
  // The timerfd fired (its counter was read by the endpoint): it is no longer armed.
  FArmedDue = -1;
  struct TRearm {
    TTimerHandler* Self;
    ~TRearm() { Self->Rearm(); }
  } rearm{this};
  FireDue();
}

void TTimerHandler::FireDue() {
  const int64_t now = TimerNow();
  while (TMemRecord* row = FTimeoutTable->First(FDueIndex)) {
    const int64_t due = row->GetInt64Field(DueField);
    if (due > now) return;
    const int32_t repeat = row->GetIntField(RepeatField);
    if (repeat == 1) {
      std::unique_ptr<TBaseMessage> message = std::move(Entry(row)->FMessage);
      row->Free();
      TBaseMessage::Send(std::move(message));
      continue;
    }
    std::unique_ptr<TBaseMessage> copy;
    try {
      copy = Entry(row)->FMessage->Clone();
    } catch (const std::exception& e) {
      // Its due time would never advance: the entry would fail on every pass for ever.
      TLogging::Error("Timer message [%s] could not be cloned, repeating timer dropped: %s",
                      Entry(row)->FMessage->ClassName(), e.what());
      row->Free();
      continue;
    }
    if (repeat > 1) row->SetIntField(RepeatField, repeat - 1);
    // Counted from the old due time: a late pass delivers every missed interval.
    row->SetInt64Field(DueField, due + row->GetInt64Field(IntervalField));
    TBaseMessage::Send(std::move(copy));
  }
}

void TTimerHandler::Rearm() noexcept {
  if (FTimerFd < 0) return;
  TMemRecord* first = FTimeoutTable->First(FDueIndex);
  if (!first) return;
  const int64_t due = first->GetInt64Field(DueField);
  // Armed for the same or an earlier time: it fires in time. When the earliest entry was
  // cancelled or moved later, the timerfd fires early once and the pass re-arms; a
  // batch of requests thus makes no system call per request.
  if (FArmedDue >= 0 && FArmedDue <= due) return;
  // Relative to the timer clock, so that a clock of the tests arms a real delay too;
  // a due time already past fires at once (a zero value would disarm).
  const int64_t delay = std::max<int64_t>(due - TimerNow(), 1);
  itimerspec when{};
  when.it_value.tv_sec = delay / 10000000;
  when.it_value.tv_nsec = (delay % 10000000) * 100;
  if (timerfd_settime(FTimerFd, 0, &when, nullptr) != 0) {
    DebugOut(Format("Timer service: timerfd_settime failed (errno %d)", errno));
    FArmedDue = -1;
    return;
  }
  FArmedDue = due;
}

TRef<TTimerHandler> StartTimerService(const ITimerClock* Clock) {
  SetTimerClock(Clock);
  auto handler = TMessageHandler::CreateAndAttach<TTimerHandler>("TIMEOUT");
  MessageSystem().AddMessageHandler(handler);
  return handler;
}

}  // namespace kvt
