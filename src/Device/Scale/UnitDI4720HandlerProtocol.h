#pragma once
// TDI4720Handler: the scale protocol handler, the only component that talks to the scale.
//
// It runs on its own worker endpoint "DI4720", serves SID_DI4720 (commands, posted by the
// TDI4720 operations) and SID_SERIAL_LISTENER (port-list notifications), and reaches the
// port only through the serial port service:
//
//   StartSerialService();
//   StartDI4720Handler();                     // finds the scale by USB 04D8:000A/000B
//   ...
//   TDI4720::GetSoftwareVersion(std::make_unique<TDI4720ResponseMessage>(GetID()));
//
// One command at a time: a command turns into a frame on the line, the handler waits for
// the reply whose length the command fixes, decodes it and sends the caller's response
// back. The bytes that come in are put together into replies by a TReplyAssembler; a
// download of a stored count or of the weight table follows a TDownloadPlan, each read
// going out as soon as the previous block's trailer is in, so nothing else gets onto the
// line in between; a write of the weight table follows a TWritePlan the same way. A live count streams clones of its response until it ends. The device
// status (machine state, device code, protocol mode, last command) is kept in one place
// and published whole through TDI4720DeviceStatus for every thread to read.
//
// Pauses never block the thread: the 500 ms before a reset frame and before each
// keep-locked lock frame are timer wake-ups, and whatever reaches the handler meanwhile
// waits in arrival order until the pause is over, exactly as it would behind a sleep, so
// the order of frames on the line is kept. See docs/ScaleHandler.md.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Device/Scale/UnitDI4720DownloadPlan.h"
#include "Device/Scale/UnitDI4720HandlerMessages.h"
#include "Device/Scale/UnitDI4720ReplyAssembler.h"
#include "Device/Scale/UnitDI4720WritePlan.h"
#include "Device/Serial/UnitSerialHandler.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "Platform/UnitPortEnumeration.h"

namespace kvt {

// The handler's own wake-ups, sent to itself through the timer service.
enum TDI4720Wake : uint8_t {
  dwResetFrame,      // the pause before the reset frame is over
  dwKeepLockedLock,  // the pause before a keep-locked lock frame is over
  dwRestartSearch,   // the scale has had the time to restart after a reset: look for it
  dwReplyTimeout     // the command on the line has waited its time-out for its reply
};

class TDI4720WakeMessage : public TBaseMessage {
  KVT_MESSAGE(TDI4720WakeMessage, TBaseMessage)
  TDI4720WakeMessage() noexcept = default;
  TDI4720WakeMessage(const TGUID& Receiver, TDI4720Wake Wake, uint32_t Generation) noexcept
      : TBaseMessage(Receiver), FWake(Wake), FGeneration(Generation) {}
  TDI4720Wake FWake = dwResetFrame;
  uint32_t FGeneration = 0;  // wake-ups of an earlier pause, block or command are ignored
};

struct TDI4720HandlerOptions {
  // Where the scale's port is looked for (sysfs root, declared-ports directory).
  platform::TEnumerationOptions Ports;
  // Between finding the scale's port and connecting to it, and between connection
  // attempts that failed because the device was not there yet.
  std::chrono::milliseconds ConnectDelay{1000};
  // Connecting again to the port already known, after a port-list message.
  std::chrono::milliseconds ReconnectDelay{100};
  // After a reset frame: the disconnect, then the port search once the scale has restarted.
  std::chrono::milliseconds ResetDisconnectDelay{100};
  std::chrono::milliseconds ResetSearchDelay{2500};
  // How long a command on the line waits for its reply before it is answered
  // csFailedNoAnswer; a reset waits for the restarted scale as well. A running live count
  // has none (it streams until it is stopped).
  std::chrono::milliseconds ReplyTimeout{3000};
  std::chrono::milliseconds ResetReplyTimeout{10000};
};

class TDI4720Handler : public TMessageHandler {
public:
  // At least this long before a reset frame and before every keep-locked lock frame.
  static constexpr std::chrono::milliseconds ResetPause{500};
  static constexpr std::chrono::milliseconds KeepLockedPause{500};

  TDI4720Handler();
  explicit TDI4720Handler(TDI4720HandlerOptions Options);
  ~TDI4720Handler() override;

  void ProcessAttach() override;
  void ProcessDetach() override;
  // Holds back everything that arrives during a pause, and releases it afterwards.
  void HandleMessage(TBaseMessage& Message) override;

  void ProcessDI4720CmdMessage(TDI4720CmdMessage& M);
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M);
  void ProcessSerialListMessage(TSerialListMessage& M);
  void ProcessSerialMessage(TSerialMessage& M);
  void ProcessDI4720WakeMessage(TDI4720WakeMessage& M);

  // Any thread: the port number of the scale while connected, else 0.
  int32_t ConnectedPort() const noexcept { return FConnectedPort.load(std::memory_order_acquire); }
  // Any thread: the last port the search found but could not open, and why (an errno
  // value), since the last connection; Error 0: no attempt failed. Lets a caller that gives
  // up waiting say why instead of only that no scale answered.
  struct TConnectFailure {
    int32_t Port = 0;
    int Error = 0;
  };
  TConnectFailure LastConnectFailure() const noexcept {
    const uint64_t packed = FConnectFailure.load(std::memory_order_acquire);
    return {static_cast<int32_t>(packed >> 32), static_cast<int>(packed & 0xFFFFFFFFu)};
  }

private:
  // ---- commands, pauses, time-outs, status (UnitDI4720HandlerProtocol.cpp)
  void ExecuteCommand(TDI4720CmdMessage& M);
  void SendSimpleCommand(TDI4720CmdMessage& M, TCommandState4720 Required, TCommandState4720 Next);
  void ResetState(TDI4720CmdMessage& M);
  void Write(std::span<const uint8_t> Frame);
  // Puts a frame the handler makes itself on the line, awaiting Awaiting.
  void SendOwnFrame(TDi4720Command Command, TCommandState4720 Awaiting, std::span<const uint8_t> Frame,
                    const std::string& Description);
  void SendStop();
  void ArmReplyTimeout(std::chrono::milliseconds Timeout);
  bool AwaitsReply() const noexcept;
  void ReplyTimedOut();
  void LogCommand(const std::string& Text);
  TCommandState4720 State() const noexcept { return FAssembler.Expected(); }
  void SetState(TCommandState4720 State) noexcept { FAssembler.Expect(State); }
  TDI4720MachineState MachineState() const noexcept;
  void PublishStatus();
  void SetProtocolMode(TProtocolMode Mode);
  void SetDeviceCode(uint32_t Code);

  void StartPause(std::chrono::milliseconds Duration, TDI4720Wake Action);
  bool EndsPause(const TBaseMessage& Message) const noexcept;
  void EndPause(TDI4720Wake Action);
  void Dispatch(TBaseMessage& Message);
  void ReleaseDeferred();
  void SendResetFrame();
  void SendKeepLockedLock();

  // ---- port and connection (UnitDI4720HandlerConnect.cpp)
  void SearchPort();
  void ScheduleConnect(std::chrono::milliseconds Delay);
  void Connected();
  void Disconnected(int64_t ID);

  // ---- replies (UnitDI4720HandlerReceive.cpp)
  void ParseBuffer();
  void OnReply(TAssembledReply& Reply);
  void Finish(TDI4720CommandState Outcome);
  void VersionSoftware(const TAssembledReply& Reply);
  void VersionWeightTable(const TAssembledReply& Reply);
  void HardwareID(const TAssembledReply& Reply);
  void WaitForOK(const TAssembledReply& Reply);
  void MemoryBlock(const TAssembledReply& Reply);
  void LivePacket(const TAssembledReply& Reply);
  void UnknownLivePacket();
  void SendLiveCopy(TDi4720Command Command, TDI4720CommandState State);

  // ---- downloads (UnitDI4720HandlerDownload.cpp)
  void StartDownload(TDI4720CmdMessage& M);
  void SendNextRead();
  void DownloadBlock(std::optional<TMemoryBlock> Block);
  void DownloadTrailer();
  void SendProgress(int Done, int Total);
  void CancelDownload(TDI4720CmdMessage& M);
  void UnlockAfterCancel();
  void EndDownload(TDI4720CommandState State);

  // ---- writing the weight table (UnitDI4720HandlerWrite.cpp)
  void StartWrite(TDI4720CmdMessage& M);
  void SendNextWrite();
  void WriteAcknowledged(const TAssembledReply& Reply);
  void FailWrite(TDI4720CommandState State);
  void SendUnlockAfterWrite();
  bool WriteTimedOut(TDi4720Command Command);
  void WriteDisconnected();
  void CancelWrite(TDI4720CmdMessage& M);
  void EndWrite(TDI4720CommandState State);
  // A download or a write keeps the line from its first frame to its last reply.
  bool LineTaken() const noexcept { return FPlan || FWrite; }

  static void Log(TLogLevel Level, TLogCategory Category, std::string_view Text, std::string_view Function);

  // Fields the protocol names.
  int32_t FCOMPort = 0;  // 0: none found yet; -1: forgotten after a disconnect or reset
  bool FConnected = false;
  TReplyAssembler FAssembler;  // the receive buffer, and the state the handler waits in
  std::unique_ptr<TDI4720ResponseMessage> FResponseMessage;         // simple command or live count
  std::unique_ptr<TDI4720ResponseMessage> FComplexResponseMessage;  // download
  bool FKeepLocked = false;
  // After a reset frame, until the scale has had the time to restart: the port it is
  // leaving must not be taken for the restarted scale.
  bool FAwaitingRestart = false;

  // Bookkeeping of this implementation.
  TDI4720HandlerOptions FOptions;
  TDi4720Command FPendingCommand = cmdVersionSoftware;  // the command on the line
  // The download in progress (with FComplexResponseMessage), and how its last block went.
  std::optional<TDownloadPlan> FPlan;
  TDI4720CommandState FBlockOutcome = csSuccess;
  // The weight-table write in progress (with FComplexResponseMessage): its plan, why it
  // failed (csSuccess while it goes well), and whether a memory write has gone out.
  struct TWriteRun {
    TWritePlan Plan;
    TDI4720CommandState Failure = csSuccess;
    bool Sent = false;
  };
  std::optional<TWriteRun> FWrite;
  // The memory read a plain cmdGetData asked for; how its block went is FBlockOutcome, and
  // the read is answered once its trailer is in, so the caller's next command finds the line free.
  uint16_t FAskedStart = 0;
  uint16_t FAskedLength = 0;
  // The reply time-out of the frame on the line: wake-ups of an earlier frame are ignored.
  uint32_t FReplyGeneration = 0;
  // A cancelled download leaves the scale unlocked once the read in flight is done.
  bool FUnlockPending = false;
  // A pause in progress, and what arrived meanwhile.
  bool FPaused = false;
  uint32_t FPauseGeneration = 0;
  std::deque<std::unique_ptr<TBaseMessage>> FDeferred;
  int FDispatchDepth = 0;
  TGUID FConnectTimer;
  // The device status as the handler knows it, and as it last published it.
  TDI4720Status FStatus;
  TDI4720Status FPublished;
  bool FPublishedOnce = false;
  std::atomic<int32_t> FConnectedPort{0};
  std::atomic<uint64_t> FConnectFailure{0};  // port << 32 | errno, as LastConnectFailure reads it
};

// Attaches a TDI4720Handler to "DI4720" and registers it for the orderly shutdown. Needs
// the timer service and the serial port service.
TRef<TDI4720Handler> StartDI4720Handler(TDI4720HandlerOptions Options = {});

}  // namespace kvt
