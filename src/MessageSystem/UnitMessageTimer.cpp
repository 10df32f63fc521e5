// Clocks, time conversions and the static operations of TMessageTimer.
#include "MessageSystem/UnitMessageTimer.h"

#include <time.h>

#include <atomic>
#include <cstring>

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

namespace {

constexpr int64_t FileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 as a file time
constexpr int64_t TicksPerSecond = 10000000;

std::atomic<const ITimerClock*> GTimerClock{nullptr};
std::atomic<uint32_t> GMinPingInterval{0};

int64_t ClockTicks(clockid_t Clock) noexcept {
  timespec now{};
  clock_gettime(Clock, &now);
  // Converts the clock to 100-ns ticks and truncates the leftover nanoseconds: 2 s and 550 ns
  // gives 20000000 + 5 = 20000005 ticks.
  return int64_t(now.tv_sec) * TicksPerSecond + now.tv_nsec / 100;
}

// A random version-4 identity from a generator of the calling thread, seeded once from
// the kernel: scheduling a timer makes no system call for its identity.
TGUID NewTimeoutID() noexcept {
  struct TGenerator {
    uint64_t State[2];
    TGenerator() noexcept {
      const TGUID seed = NewGUID();
      std::memcpy(State, &seed, sizeof State);
      // Forces the state to be nonzero, because an all-zero xorshift state would only ever yield
      // zeros.
      State[0] |= 1;
    }
    uint64_t Next() noexcept {  // xorshift128+
      uint64_t a = State[0];
      const uint64_t b = State[1];
      State[0] = b;
      a ^= a << 23;
      State[1] = a ^ b ^ (a >> 17) ^ (b >> 26);
      return State[1] + b;
    }
  };
  // Each thread seeds its own generator once, on first use, so drawing an identity needs no lock.
  thread_local TGenerator generator;
  uint8_t bytes[16];
  const uint64_t high = generator.Next(), low = generator.Next();
  std::memcpy(bytes, &high, 8);
  std::memcpy(bytes + 8, &low, 8);
  TGUID id = GUIDFromBytes(bytes);
  // Marks the identity as version 4 and sets the top two bits of Data4[0] to binary 10. The
  // remaining bits stay random.
  id.Data3 = static_cast<uint16_t>((id.Data3 & 0x0FFF) | 0x4000);
  id.Data4[0] = static_cast<uint8_t>((id.Data4[0] & 0x3F) | 0x80);
  return id;
}

std::unique_ptr<TTimerMessage> Request(TTimerAction Action, const TGUID& TimeoutID, int64_t Time) {
  auto request = std::make_unique<TTimerMessage>();
  request->FAction = Action;
  request->FTimeoutID = TimeoutID;
  request->FTime = Time;
  return request;
}

// A repeating entry with no interval would be due again at once, for ever: refused here,
// where the caller learns about it, and logged.
void CheckRepeat(int32_t RepeatCount, int64_t Interval, const TBaseMessage& Message) {
  // Only RepeatCount 1 may go without an interval. Every other count needs Interval above zero, so
  // RepeatCount 0 with Interval 0 throws.
  if (RepeatCount == 1 || Interval > 0) return;
  std::string text = Format("Repeating timer without an interval refused: message [%s], RepeatCount [%d]",
                            Message.ClassName(), RepeatCount);
  TLogging::Error(text);
  throw EMessageSystemException(text);
}

TGUID Schedule(std::unique_ptr<TBaseMessage> Message, int64_t Due, int32_t RepeatCount, int64_t Interval,
               TGUID* TimeoutID) {
  if (!Message) RaiseAssertion("TMessageTimer: no message to deliver", "UnitMessageTimer");
  CheckRepeat(RepeatCount, Interval, *Message);
  TGUID id = NewTimeoutID();
  // TimeoutID, when given, receives the same identity that is returned.
  if (TimeoutID) *TimeoutID = id;
  auto request = Request(toaAdd, id, Due);
  request->FMessage = std::move(Message);
  request->FRepeat = RepeatCount;
  request->FRTimeout = Interval;
  TBaseMessage::Send(std::move(request));
  return id;
}

}  // namespace

// ---- clocks -------------------------------------------------------------------------------

int64_t MonotonicNow() noexcept { return ClockTicks(CLOCK_MONOTONIC); }
int64_t FileTimeNow() noexcept { return FileTimeUnixEpoch + ClockTicks(CLOCK_REALTIME); }
int64_t UnixToFileTime(int64_t Seconds) noexcept { return FileTimeUnixEpoch + Seconds * TicksPerSecond; }

int64_t FileTimeToUnix(int64_t FileTime) noexcept {
  int64_t ticks = FileTime - FileTimeUnixEpoch;
  // Rounds toward minus infinity for moments before 1970. For example, -1 tick gives -((1 +
  // 9999999) / 10000000) = -1 s, while 15000000 ticks give 1 s.
  return ticks >= 0 ? ticks / TicksPerSecond : -((-ticks + TicksPerSecond - 1) / TicksPerSecond);
}

int64_t LocalDateTimeToFileTime(TDateTime Value) {
  // The time zone conversion yields whole seconds, so the milliseconds are added back as ticks:
  // 250 ms adds 2500000.
  return UnixToFileTime(LocalDateTimeToUtcUnix(Value)) + DecodeTime(Value).MilliSecond * TicksPerMillisecond;
}

void SetTimerClock(const ITimerClock* Clock) noexcept { GTimerClock.store(Clock, std::memory_order_release); }

int64_t TimerNow() noexcept {
  const ITimerClock* clock = GTimerClock.load(std::memory_order_acquire);
  // With no clock installed, due times come from CLOCK_MONOTONIC.
  return clock ? clock->Now() : MonotonicNow();
}

// Keeps the distance between now and the wall-clock moment and applies it to the timer clock. A
// file time 5 s ahead gives TimerNow() + 50000000; a moment already past gives a due time in the
// past.
int64_t DueFromFileTime(int64_t FileTime) noexcept { return TimerNow() + (FileTime - FileTimeNow()); }

// ---- TMessageTimer ----------------------------------------------------------------------------

TGUID TMessageTimer::Send(std::unique_ptr<TBaseMessage> Message, uint32_t Timeout, int32_t RepeatCount,
                          uint32_t RepeatTimeout, TGUID* TimeoutID) {
  // RepeatTimeout 0 falls back to Timeout: Timeout 250 gives an interval of 2500000 ticks. With
  // Timeout 0 as well, the interval is 0, which CheckRepeat refuses unless RepeatCount is 1.
  const int64_t interval = int64_t(RepeatTimeout ? RepeatTimeout : Timeout) * TicksPerMillisecond;
  return Schedule(std::move(Message), TimerNow() + int64_t(Timeout) * TicksPerMillisecond, RepeatCount, interval,
                  TimeoutID);
}

TGUID TMessageTimer::SendDue(std::unique_ptr<TBaseMessage> Message, int64_t Due, int32_t RepeatCount,
                             uint32_t RepeatTimeout) {
  // Unlike Send, there is no fallback here: a repeating SendDue with RepeatTimeout 0 has interval
  // 0 and is refused.
  return Schedule(std::move(Message), DueFromFileTime(Due), RepeatCount, int64_t(RepeatTimeout) * TicksPerMillisecond,
                  nullptr);
}

TGUID TMessageTimer::SendPing(const TGUID& Receiver, uint32_t Timeout, int32_t RepeatCount, uint32_t RepeatTimeout) {
  uint32_t interval = RepeatTimeout ? RepeatTimeout : Timeout;
  // Only the repeat interval is raised to the minimum; the first delay stays Timeout. Passing the
  // result as RepeatTimeout makes Send use it directly.
  interval = std::max(interval, MinPingInterval());
  return Send(std::make_unique<TPingMessage>(Receiver), Timeout, RepeatCount, interval);
}

void TMessageTimer::Cancel(const TGUID& TimeoutID) { TBaseMessage::Send(Request(toaDelete, TimeoutID, 0)); }

void TMessageTimer::SetDue(const TGUID& TimeoutID, int64_t Due) {
  // Due 0 goes through as 0, which leaves the entry's due time unchanged.
  TBaseMessage::Send(Request(toaEdit, TimeoutID, Due == 0 ? 0 : DueFromFileTime(Due)));
}

void TMessageTimer::SetDue(const TGUID& TimeoutID, TDateTime Due) {
  // A date of 0 or less maps to file time 0, which the other overload passes on as "leave
  // unchanged".
  SetDue(TimeoutID, Due <= 0 ? int64_t(0) : LocalDateTimeToFileTime(Due));
}

void TMessageTimer::AdjustTimeout(const TGUID& TimeoutID, uint32_t NewTimeout) {
  // The new due time counts from now on the timer clock, not from the entry's original schedule.
  TBaseMessage::Send(Request(toaEdit, TimeoutID, TimerNow() + int64_t(NewTimeout) * TicksPerMillisecond));
}

uint32_t TMessageTimer::MinPingInterval() noexcept { return GMinPingInterval.load(std::memory_order_relaxed); }
void TMessageTimer::SetMinPingInterval(uint32_t Milliseconds) noexcept {
  GMinPingInterval.store(Milliseconds, std::memory_order_relaxed);
}

}  // namespace kvt
