#pragma once
// The timer service: delivers messages later, once or repeatedly.
//
// A component hands a message and a delay to one of the static operations of
// TMessageTimer; they build a TTimerMessage and send it to SID_TIMEOUTMANAGER, served by
// the TTimerHandler on its own worker endpoint "TIMEOUT". The handler keeps its entries
// in a dataset ordered by due time and arms one timerfd (CLOCK_MONOTONIC) for the
// earliest of them; when it fires, every entry that is due is delivered through the bus.
//
// Due times run on the monotonic clock in 100-ns units, so a step of the wall clock
// (NTP, daylight saving, a user changing the time) neither stalls nor floods repeating
// timers. Wall-clock moments (64-bit file times: 100-ns units since 1601-01-01 UTC, or a
// local TDateTime) appear only where an operation takes one; they are turned into a
// monotonic due time when the operation is called.
//
//   TGUID id = TMessageTimer::SendPing(GetID(), 250, 0);   // a TPingMessage every 250 ms
//   ...
//   TMessageTimer::Cancel(id);
//
// See docs/Timers.md.

#include <cstdint>
#include <memory>
#include <string_view>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitGUID.h"
#include "MessageSystem/UnitMessageSystem.h"

namespace kvt {

inline constexpr TGUID SID_TIMEOUTMANAGER{0x99EAA704, 0xA077, 0x4F02, {0x9F, 0xD8, 0x76, 0xEF, 0xA7, 0xD6, 0xB2, 0x71}};

// ---- clocks -----------------------------------------------------------------------------

// 100-ns units per millisecond.
inline constexpr int64_t TicksPerMillisecond = 10000;

// The clock of the due times: monotonic, in 100-ns units. Tests install a clock of
// their own to show what real time cannot show reliably (a late service catching up).
class ITimerClock {
public:
  virtual ~ITimerClock() = default;
  virtual int64_t Now() const noexcept = 0;
};

// CLOCK_MONOTONIC in 100-ns units.
int64_t MonotonicNow() noexcept;
// The wall clock as a file time: 100-ns units since 1601-01-01 UTC.
int64_t FileTimeNow() noexcept;
// Seconds since 1970-01-01 UTC as a file time, and back (whole seconds, rounded down).
int64_t UnixToFileTime(int64_t Seconds) noexcept;
int64_t FileTimeToUnix(int64_t FileTime) noexcept;
// A local date and time as a file time (through the time zone).
int64_t LocalDateTimeToFileTime(TDateTime Value);

// The clock the timer service and TMessageTimer read (null: the monotonic clock). Set
// by the service's start, before callers schedule; the clock must outlive its use.
void SetTimerClock(const ITimerClock* Clock) noexcept;
int64_t TimerNow() noexcept;
// A wall-clock due time (file time) as a due time of the timer clock.
int64_t DueFromFileTime(int64_t FileTime) noexcept;

// ---- messages ---------------------------------------------------------------------------

enum TTimerAction : uint8_t { toaAdd, toaEdit, toaDelete };

// A request to the timer service. Local: it owns the message to deliver, which must
// reach the service itself and never a copy.
class TTimerMessage : public TLocalMessage {
  KVT_MESSAGE(TTimerMessage, TLocalMessage)
  TTimerMessage() noexcept : TLocalMessage(SID_TIMEOUTMANAGER) {}
  TTimerMessage(const TTimerMessage&) = delete;
  TTimerMessage& operator=(const TTimerMessage&) = delete;

  int64_t DeliveryTime() const noexcept { return FTime; }
  TBaseMessage* DeliveryMessage() const noexcept { return FMessage.get(); }
  const TGUID& TimeoutID() const noexcept { return FTimeoutID; }
  TTimerAction Action() const noexcept { return FAction; }
  int32_t RepeatCount() const noexcept { return FRepeat; }
  int64_t RepeatTimeout() const noexcept { return FRTimeout; }
  // Takes the message to deliver out of the request.
  std::unique_ptr<TBaseMessage> ExtractDeliveryMessage() noexcept { return std::move(FMessage); }

  int64_t FTime = 0;                       // due time of the timer clock (edit: 0 leaves it)
  std::unique_ptr<TBaseMessage> FMessage;  // add only
  TGUID FTimeoutID;
  TTimerAction FAction = toaAdd;
  int32_t FRepeat = 1;                     // 1 once, n > 1 n times, 0 without end
  int64_t FRTimeout = 0;                   // interval in 100-ns units
};

// The wake-up the "TIMEOUT" endpoint delivers to the service whenever its timerfd fires.
class TTimerBlibMessage : public TBaseMessage {
  KVT_MESSAGE(TTimerBlibMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
};

// A plain tick that components schedule to themselves.
class TPingMessage : public TBaseMessage {
  KVT_MESSAGE(TPingMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
};

// ---- the facade ---------------------------------------------------------------------------

// Static operations, callable from any thread; each sends one TTimerMessage to
// SID_TIMEOUTMANAGER and returns at once. The timeout identity is made on the caller's
// thread, so the caller may cancel or edit the entry at once: requests of one thread
// reach the service in the order they were sent. Operations on an identity without an
// entry (delivered for the last time, or cancelled) do nothing.
//
// A repeating timer (RepeatCount other than 1) needs a positive interval: asking for one
// without it raises EMessageSystemException here (and the line is logged) instead of
// leaving the service to fire it without end in one pass.
class TMessageTimer {
public:
  // The readiness name of the service (MessageSystem().Require("TIMER", -1)).
  static constexpr std::string_view ComponentName() noexcept { return "TIMER"; }

  // Delivers Message after Timeout ms, RepeatCount times (0: until cancelled), every
  // RepeatTimeout ms (0: every Timeout ms). The new identity is also stored in
  // *TimeoutID when given.
  static TGUID Send(std::unique_ptr<TBaseMessage> Message, uint32_t Timeout, int32_t RepeatCount = 1,
                    uint32_t RepeatTimeout = 0, TGUID* TimeoutID = nullptr);
  // The same with an absolute first due time (a file time).
  static TGUID SendDue(std::unique_ptr<TBaseMessage> Message, int64_t Due, int32_t RepeatCount = 1,
                       uint32_t RepeatTimeout = 0);
  // A TPingMessage to Receiver (the interval raised to the minimum ping interval).
  static TGUID SendPing(const TGUID& Receiver, uint32_t Timeout, int32_t RepeatCount = 1, uint32_t RepeatTimeout = 0);
  // Deletes the entry and destroys its message.
  static void Cancel(const TGUID& TimeoutID);
  // A new due time: a file time (0 leaves it unchanged) or a local date and time (0 or
  // less leaves it unchanged).
  static void SetDue(const TGUID& TimeoutID, int64_t Due);
  static void SetDue(const TGUID& TimeoutID, TDateTime Due);
  // A new due time NewTimeout ms from now.
  static void AdjustTimeout(const TGUID& TimeoutID, uint32_t NewTimeout);

  // The smallest interval of SendPing in ms (0 unless set at start-up).
  static uint32_t MinPingInterval() noexcept;
  static void SetMinPingInterval(uint32_t Milliseconds) noexcept;
};

// ---- the service ----------------------------------------------------------------------------

// The timer entries and the timerfd; used on the "TIMEOUT" thread only once attached.
class TTimerHandler : public TMessageHandler {
public:
  TTimerHandler();
  ~TTimerHandler() override;

  // Worker endpoints only (assertion otherwise); raises the endpoint's thread to the
  // highest priority where the process may do so.
  void Attach(TEndPoint* EndPoint) override;
  void ProcessAttach() override;
  void ProcessDetach() override;
  void ProcessTimerMessage(TTimerMessage& M);
  void ProcessTimerBlibMessage(TTimerBlibMessage& M);

  // Entries in the table ("TIMEOUT" thread, or once detached).
  int EntryCount() const noexcept { return FTimeoutTable->GetRecordCount(); }

private:
  void Add(TTimerMessage& M);
  void FireDue();
  void Rearm() noexcept;

  IMemDataSet FTimeoutTable;
  int FDueIndex = -1;
  int FIDIndex = -1;
  int FTimerFd = -1;             // owned by the endpoint once registered
  int64_t FArmedDue = -1;        // due time the timerfd is armed for (-1: not armed)
};

// Starts the service: attaches a TTimerHandler to "TIMEOUT" and registers it for the
// orderly shutdown. Clock (null: monotonic) is installed before anything is scheduled.
TRef<TTimerHandler> StartTimerService(const ITimerClock* Clock = nullptr);

}  // namespace kvt
