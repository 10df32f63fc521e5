#pragma once
// How the live count frame drives the scale, without widgets or the bus: when the scale is
// ready it resets the scale's protocol state, asks the firmware version, reads three bytes
// at 0xFABB on a 4720 from firmware 2.07, unlocks the keyboard and starts the live count;
// Accept stops it, clears the scale's current count and starts it again.
//
//   TLiveCountSequence sequence([&](const TScaleRequest& r) { Post(r); });   // TDI4720 op, FTag = r.Tag
//   sequence.Ping(TDI4720::GetState());                                     // every 250 ms
//   switch (sequence.Answer(response.Command(), response.State(), response.FTag,
//                           response.Version(), TDI4720::ConnectedDeviceCode())) { ... }
//   sequence.Accept();                                                      // the count is spooled
//
// The scale takes one command at a time (another is refused with csFailedWrongState), so
// every command goes out after the answer to the one before. Each command carries a tag of
// its own and only the answer with the tag waited for moves the sequence on: the live count's
// packets carry the tag of its start, so a packet still on its way after the stop, the
// scale's own reset packet and the answers of an abandoned round are told apart from the
// answer to the frame's own clear.
//
// Failures restart: any step that fails, a live count error or a live count that ends
// otherwise sends the scale back to the reset after a short back-off (counted in pings).
// The count accepted and not yet cleared is remembered for the whole process (ScaleClearOwed):
// whoever starts the next live count clears it first, also a frame made after this one.

#include <cstdint>
#include <functional>
#include <optional>

#include "Device/Scale/UnitDI4720HandlerModel.h"

namespace kvt {

// The scale's current count holds a count that was accepted (it is in the spool) and must
// be cleared before the next live count starts. One scale per process; GUI thread.
bool ScaleClearOwed() noexcept;
void SetScaleClearOwed(bool Owed) noexcept;

// The frame's connection state.
enum TLiveCountState : uint8_t {
  lsNoScale,    // 0: no scale
  lsResetting,  // 1: resetting, asking the version, unlocking (or backing off before that)
  lsReady,      // 2: ready to count: clearing an accepted count, about to start
  lsCounting,   // 3: the live count runs
};

// One command to send; the response must carry Tag (TDI4720ResponseMessage::FTag).
struct TScaleRequest {
  TDi4720Command Command = cmdResetState;
  int32_t Tag = 0;
  uint16_t Start = 0;  // cmdGetData
  uint8_t Length = 0;
  friend bool operator==(const TScaleRequest&, const TScaleRequest&) = default;
};

// What an answer means for the frame.
enum class TLiveAnswer : uint8_t {
  Ignored,      // not waited for: an earlier round's, or a live packet sent before the stop
  Step,         // a step of the start sequence went through
  Display,      // live packets (successful copies of the start's response)
  CountLine,
  RefBank,
  ScaleReset,   // the scale reset its current count itself
  Restarting,   // a step failed or the live count ended: the reset follows after the back-off
  Cleared,      // the frame's own clear went through: the live count starts again
  ClearFailed,  // the clear failed: it is sent again at the next ping
};

class TLiveCountSequence {
public:
  using TSend = std::function<void(const TScaleRequest&)>;
  // Address and length of the 4720's read before the unlock.
  static constexpr uint16_t ProbeAddress = 0xFABB;
  static constexpr uint8_t ProbeLength = 3;
  // Pings to wait after a failure before the scale is reset again (one second).
  static constexpr int DefaultBackOffPings = 4;

  explicit TLiveCountSequence(TSend Send, int BackOffPings = DefaultBackOffPings);

  // The ping: the scale's machine state now.
  void Ping(TDI4720MachineState Machine);
  // An answer addressed to the frame. DeviceCode: the connected device code (read when the
  // version is answered).
  TLiveAnswer Answer(TDi4720Command Command, TDI4720CommandState State, int32_t Tag, double Version,
                     uint32_t DeviceCode);
  // The shown count was accepted and is in the spool: the scale's current count is owed a
  // clear. While counting the live count stops first; the clear goes out at the stop's answer
  // (or, in the middle of the start sequence, before the start).
  void Accept();
  // The frame goes: the command that stops the live count, when it runs.
  bool NeedsStop() const noexcept { return FState == lsCounting; }

  TLiveCountState State() const noexcept { return FState; }
  // From Accept until the answer to its clear (bounded by the scale's reply time-outs, and
  // over when the scale goes).
  bool Busy() const noexcept { return FAccepting; }
  // The firmware version the scale reported (0 before).
  double Version() const noexcept { return FVersion; }
  // The command waited for, cmdLiveCountStart while the live count runs; nothing when idle.
  std::optional<TDi4720Command> Waiting() const noexcept;

private:
  void Send(TDi4720Command Command, uint16_t Start = 0, uint8_t Length = 0);
  void Reset();
  void StartOrClear();
  TLiveAnswer Restart();
  void Lost();
  TLiveAnswer Step(TDi4720Command Command, TDI4720CommandState State, double Version, uint32_t DeviceCode);
  TLiveAnswer LivePacket(TDi4720Command Command, TDI4720CommandState State);

  TSend FSend;
  int FBackOffPings;
  TLiveCountState FState = lsNoScale;
  std::optional<TDi4720Command> FWaiting;  // the command whose answer moves the sequence on
  int32_t FWaitingTag = 0;
  int32_t FLiveTag = 0;                    // the running live count's start
  int32_t FLastTag = 0;
  int FBackOff = 0;                        // pings left before the reset
  bool FAccepting = false;
  double FVersion = 0;
};

}  // namespace kvt
