#include "App/UnitLiveCountSequence.h"

#include <atomic>

namespace kvt {

namespace {

std::atomic<bool> ClearOwed{false};

}  // namespace

bool ScaleClearOwed() noexcept { return ClearOwed.load(); }
void SetScaleClearOwed(bool Owed) noexcept { ClearOwed.store(Owed); }

TLiveCountSequence::TLiveCountSequence(TSend Send, int BackOffPings)
    : FSend(std::move(Send)), FBackOffPings(BackOffPings) {}

std::optional<TDi4720Command> TLiveCountSequence::Waiting() const noexcept {
  if (FWaiting) return FWaiting;
  if (FLiveTag != 0) return cmdLiveCountStart;
  return std::nullopt;
}

void TLiveCountSequence::Send(TDi4720Command Command, uint16_t Start, uint8_t Length) {
  FWaiting = Command;
  FWaitingTag = ++FLastTag;
  FSend({Command, FWaitingTag, Start, Length});
}

void TLiveCountSequence::Reset() {
  FState = lsResetting;
  FBackOff = 0;
  FLiveTag = 0;
  Send(cmdResetState);
}

// The scale is unlocked and idle: a count accepted earlier is cleared first, then the live
// count starts. The start is answered only when the live count ends; its packets carry its tag.
void TLiveCountSequence::StartOrClear() {
  FState = lsReady;
  if (ScaleClearOwed()) return Send(cmdClearCurrentCount);
  FState = lsCounting;
  Send(cmdLiveCountStart);
  FLiveTag = FWaitingTag;
  FWaiting.reset();
  FWaitingTag = 0;
}

TLiveAnswer TLiveCountSequence::Restart() {
  FState = lsResetting;
  FWaiting.reset();
  FWaitingTag = 0;
  FLiveTag = 0;
  FAccepting = false;
  FBackOff = FBackOffPings;
  if (FBackOff <= 0) Reset();
  return TLiveAnswer::Restarting;
}

void TLiveCountSequence::Lost() {
  FState = lsNoScale;
  FWaiting.reset();
  FWaitingTag = 0;
  FLiveTag = 0;
  FBackOff = 0;
  FAccepting = false;
}

void TLiveCountSequence::Ping(TDI4720MachineState Machine) {
  if (Machine == msDisconnected) return Lost();
  if (FState == lsNoScale) {
    if (Machine == msReady) Reset();
    return;
  }
  if (FBackOff > 0) {
    if (--FBackOff == 0) Reset();
    return;
  }
  // A clear that failed is sent again until it goes through or the scale goes.
  if (FState == lsReady && !FWaiting && ScaleClearOwed()) Send(cmdClearCurrentCount);
}

TLiveAnswer TLiveCountSequence::Answer(TDi4720Command Command, TDI4720CommandState State, int32_t Tag,
                                       double Version, uint32_t DeviceCode) {
  if (FLiveTag != 0 && Tag == FLiveTag) return LivePacket(Command, State);
  if (!FWaiting || Tag != FWaitingTag) return TLiveAnswer::Ignored;
  const TDi4720Command step = *FWaiting;
  FWaiting.reset();
  FWaitingTag = 0;
  return Step(step, State, Version, DeviceCode);
}

TLiveAnswer TLiveCountSequence::LivePacket(TDi4720Command Command, TDI4720CommandState State) {
  const bool ok = State == csSuccess;
  switch (Command) {
    case cmdDisplay: return ok ? TLiveAnswer::Display : TLiveAnswer::Ignored;
    case cmdCountLine: return ok ? TLiveAnswer::CountLine : TLiveAnswer::Ignored;
    case cmdRefBank: return ok ? TLiveAnswer::RefBank : TLiveAnswer::Ignored;
    case cmdClearCurrentCount: return ok ? TLiveAnswer::ScaleReset : TLiveAnswer::Ignored;
    default:
      // The start's own answer: the live count ended (an error packet, a garbled header,
      // the line lost, or a start the handler refused).
      return Restart();
  }
}

TLiveAnswer TLiveCountSequence::Step(TDi4720Command Command, TDI4720CommandState State, double Version,
                                     uint32_t DeviceCode) {
  const bool ok = State == csSuccess;
  switch (Command) {
    case cmdResetState:
      // A garbled acknowledgement still means the scale left whatever it was doing.
      if (!ok && State != csFailedOnDevice) return Restart();
      Send(cmdVersionSoftware);
      return TLiveAnswer::Step;
    case cmdVersionSoftware:
      if (!ok) return Restart();
      FVersion = Version;
      if (DeviceCode == 4720 && Version >= 2.069) Send(cmdGetData, ProbeAddress, ProbeLength);
      else Send(cmdUnlock);
      return TLiveAnswer::Step;
    case cmdGetData:
      if (!ok) return Restart();
      Send(cmdUnlock);
      return TLiveAnswer::Step;
    case cmdUnlock:
    case cmdLiveCountStop:
      if (!ok) return Restart();
      StartOrClear();
      return TLiveAnswer::Step;
    case cmdClearCurrentCount:
      FAccepting = false;
      if (!ok) return TLiveAnswer::ClearFailed;
      SetScaleClearOwed(false);
      StartOrClear();
      return TLiveAnswer::Cleared;
    default: return TLiveAnswer::Ignored;
  }
}

void TLiveCountSequence::Accept() {
  SetScaleClearOwed(true);
  if (FState == lsNoScale) return;  // the next start clears it
  FAccepting = true;
  if (FState == lsCounting) {
    // Packets still on their way belong to the count just accepted: they are dropped.
    FLiveTag = 0;
    FState = lsReady;
    return Send(cmdLiveCountStop);
  }
  if (FState == lsReady && !FWaiting) Send(cmdClearCurrentCount);
  // Otherwise the start sequence runs: it clears before it starts.
}

}  // namespace kvt
