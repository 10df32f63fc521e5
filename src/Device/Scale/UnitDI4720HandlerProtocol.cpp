// TDI4720Handler: life cycle, commands, pauses, reply time-outs and the device status.
#include "Device/Scale/UnitDI4720HandlerProtocol.h"

#include <cerrno>
#include <filesystem>

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageTimer.h"
#include "Platform/UnitErrorHook.h"

namespace kvt {

namespace {

uint32_t Milliseconds(std::chrono::milliseconds Duration) noexcept {
  return static_cast<uint32_t>(std::max<int64_t>(Duration.count(), 0));
}

}  // namespace

void TDI4720Handler::Log(TLogLevel Level, TLogCategory Category, std::string_view Text, std::string_view Function) {
  LogWrite(Category, Level, Text, DI4720Module, Function);
}

// ---- life cycle -------------------------------------------------------------------------------------

TDI4720Handler::TDI4720Handler() : TDI4720Handler(TDI4720HandlerOptions{}) {}

TDI4720Handler::TDI4720Handler(TDI4720HandlerOptions Options) : FOptions(std::move(Options)) {
  DeclareServiceIDs({SID_DI4720, SID_SERIAL_LISTENER});
  KVT_PROCESS(DI4720CmdMessage);
  KVT_PROCESS(DI4720ResponseMessage);
  KVT_PROCESS(SerialListMessage);
  KVT_PROCESS(SerialMessage);
  KVT_PROCESS(DI4720WakeMessage);
}

TDI4720Handler::~TDI4720Handler() = default;

void TDI4720Handler::ProcessAttach() {
  MessageSystem().Require(TMessageTimer::ComponentName(), -1);
  SetState(csNone);
  FPublishedOnce = false;
  PublishStatus();
  SearchPort();
}

void TDI4720Handler::ProcessDetach() {
  FPlan.reset();
  FWrite.reset();
  FComplexResponseMessage.reset();
  FResponseMessage.reset();
  FDeferred.clear();
  FPaused = false;
  if (!FConnectTimer.IsNull()) TMessageTimer::Cancel(FConnectTimer);
  FConnectTimer = TGUID{};
  FConnectedPort.store(0, std::memory_order_release);
  TDI4720DeviceStatus::Reset();
}

TRef<TDI4720Handler> StartDI4720Handler(TDI4720HandlerOptions Options) {
  TRef<TDI4720Handler> handler = TMessageHandler::CreateAndAttach<TDI4720Handler>("DI4720", std::move(Options));
  MessageSystem().AddMessageHandler(handler);
  return handler;
}

// ---- pauses ---------------------------------------------------------------------------------------------
//
// A pause stands for a sleep of this thread: whatever arrives meanwhile is kept, in
// arrival order, and handled once the pause is over. The thread itself stays free for the
// endpoint's control requests (a shutdown does not wait for the pause).

void TDI4720Handler::HandleMessage(TBaseMessage& Message) {
  if (FDispatchDepth > 0) return TMessageHandler::HandleMessage(Message);
  if (FPaused && !EndsPause(Message)) {
    FDeferred.push_back(GetEndPoint()->TakeOwnershipOfMessage());
    return;
  }
  Dispatch(Message);
}

// Handles one message, then publishes the status it left (busy, ready, ...).
void TDI4720Handler::Dispatch(TBaseMessage& Message) {
  ++FDispatchDepth;
  try {
    TMessageHandler::HandleMessage(Message);
  } catch (...) {
    --FDispatchDepth;
    PublishStatus();
    throw;
  }
  --FDispatchDepth;
  PublishStatus();
}

bool TDI4720Handler::EndsPause(const TBaseMessage& Message) const noexcept {
  if (&Message.GetClass() != &TDI4720WakeMessage::StaticClass()) return false;
  const auto& wake = static_cast<const TDI4720WakeMessage&>(Message);
  return (wake.FWake == dwResetFrame || wake.FWake == dwKeepLockedLock) && wake.FGeneration == FPauseGeneration;
}

void TDI4720Handler::StartPause(std::chrono::milliseconds Duration, TDI4720Wake Action) {
  FPaused = true;
  ++FPauseGeneration;
  TMessageTimer::Send(std::make_unique<TDI4720WakeMessage>(GetID(), Action, FPauseGeneration), Milliseconds(Duration));
}

void TDI4720Handler::EndPause(TDI4720Wake Action) {
  FPaused = false;
  if (Action == dwResetFrame) SendResetFrame();
  if (Action == dwKeepLockedLock) SendKeepLockedLock();
  // Bytes that were left behind the acknowledgement that started the pause.
  ParseBuffer();
  ReleaseDeferred();
}

void TDI4720Handler::ReleaseDeferred() {
  while (!FPaused && !FDeferred.empty()) {
    std::unique_ptr<TBaseMessage> message = std::move(FDeferred.front());
    FDeferred.pop_front();
    try {
      Dispatch(*message);
    } catch (const std::exception& E) {
      const std::string text =
          Format("%s raised %s: %s", message ? message->ClassName() : "Message", ExceptionClassName(E), E.what());
      Log(llMinimal, lcBug, text, "TDI4720Handler.ReleaseDeferred");
      platform::ReportCaughtError(text, "UnitDI4720Handler.TDI4720Handler.ReleaseDeferred");
    }
  }
}

void TDI4720Handler::ProcessDI4720WakeMessage(TDI4720WakeMessage& M) {
  switch (M.FWake) {
    case dwResetFrame:
    case dwKeepLockedLock:
      if (FPaused && M.FGeneration == FPauseGeneration) EndPause(M.FWake);
      break;
    case dwRestartSearch:
      if (FAwaitingRestart) {
        FAwaitingRestart = false;
        SearchPort();
      }
      break;
    case dwReplyTimeout:
      if (M.FGeneration == FReplyGeneration && AwaitsReply()) ReplyTimedOut();
      break;
  }
}

void TDI4720Handler::SendResetFrame() {
  Write(CommandFrame(cmdReset));
  // The scale restarts: let go of the port, and look for it again once it is back.
  TMessageTimer::Send(TSerialDisconnectMessage::CreateDefault(FCOMPort, GetID()),
                      Milliseconds(FOptions.ResetDisconnectDelay));
  FCOMPort = -1;
  // Everyone who lists ports hears of the change; this handler itself looks again only
  // once the scale has had the time to restart (its old port may linger for a moment).
  FAwaitingRestart = true;
  TMessageTimer::Send(std::make_unique<TSerialListMessage>(), Milliseconds(FOptions.ResetSearchDelay));
  TMessageTimer::Send(std::make_unique<TDI4720WakeMessage>(GetID(), dwRestartSearch, 0),
                      Milliseconds(FOptions.ResetSearchDelay));
}

void TDI4720Handler::SendKeepLockedLock() {
  FStatus.LastCommand = CommandDescription(cmdLock);
  SendOwnFrame(cmdLock, csWaitForOK, CommandFrame(cmdLock), {});
}

// A frame the handler sends of its own accord (a stop, a keep-locked lock, a download's
// read, the unlock after a cancel); Description, when given, is logged as its command.
void TDI4720Handler::SendOwnFrame(TDi4720Command Command, TCommandState4720 Awaiting, std::span<const uint8_t> Frame,
                                  const std::string& Description) {
  SetState(Awaiting);
  FPendingCommand = Command;
  if (!Description.empty()) LogCommand(Description);
  ArmReplyTimeout(FOptions.ReplyTimeout);
  Write(Frame);
}

// ---- reply time-outs ------------------------------------------------------------------------------------
//
// Every frame that expects a reply starts its time-out, just before it goes out (so the
// time-out is on its way before anyone can see the frame); a later frame makes the
// earlier wake-up stale. A reply that never comes would otherwise keep the handler busy
// for good.

void TDI4720Handler::ArmReplyTimeout(std::chrono::milliseconds Timeout) {
  ++FReplyGeneration;
  TMessageTimer::Send(std::make_unique<TDI4720WakeMessage>(GetID(), dwReplyTimeout, FReplyGeneration),
                      Milliseconds(Timeout));
}

// A reply is awaited in every state but idle and the running live count.
bool TDI4720Handler::AwaitsReply() const noexcept {
  switch (State()) {
    case csNone:
    case csUpdateWeight:
    case csLiveCountHeader:
    case csLiveCountDisplay:
    case csLiveCountLine:
    case csLiveCountReset:
    case csLiveCountRefBank: return false;
    default: return true;
  }
}

// The pending response (and a download the read belonged to) is answered csFailedNoAnswer,
// and the receive state is reset as by cmdResetState: a stop, whose acknowledgement
// returns the handler to idle. A stop that goes unanswered is not repeated.
void TDI4720Handler::ReplyTimedOut() {
  const TDi4720Command command = FPendingCommand;
  Log(llNormal, lcWarning, Format("No answer from the scale to %s", CommandName(command)),
      "TDI4720Handler.ProcessDI4720WakeMessage");
  // A write recovers on its own: the stop, then the unlock, then its answer.
  if (FWrite && WriteTimedOut(command)) return;
  if (FComplexResponseMessage) EndDownload(csFailedNoAnswer);
  if (FResponseMessage) TDI4720ResponseMessage::Answer(std::move(FResponseMessage), csFailedNoAnswer);
  FAssembler.Clear();
  if (!FConnected || FCOMPort <= 0 || command == cmdResetState) {
    SetState(csNone);
    FUnlockPending = false;
    return;
  }
  // An unlock still owed after a cancel follows the stop's acknowledgement.
  SendOwnFrame(cmdResetState, csWaitForOK, CommandFrame(cmdResetState), CommandDescription(cmdResetState));
}

// ---- commands -----------------------------------------------------------------------------------------

void TDI4720Handler::Write(std::span<const uint8_t> Frame) { TSerialWriteMessage::SendWriteMessage(Frame, FCOMPort); }

// A stop on behalf of the command already pending (a connection's first frame, the end of
// a live count that went astray): its acknowledgement answers that command.
void TDI4720Handler::SendStop() { SendOwnFrame(FPendingCommand, csWaitForOK, CommandFrame(cmdResetState), {}); }

void TDI4720Handler::LogCommand(const std::string& Text) {
  Log(llDetails, lcLogic, "Cmd: " + Text, "TDI4720Handler.ProcessDI4720CmdMessage");
  FStatus.LastCommand = Text;
  PublishStatus();
}

void TDI4720Handler::ProcessDI4720CmdMessage(TDI4720CmdMessage& M) {
  if (!FConnected || FCOMPort <= 0) return M.SendResponse(csFailedNotConnected);
  ExecuteCommand(M);
}

void TDI4720Handler::ExecuteCommand(TDI4720CmdMessage& M) {
  const TDi4720Command command = M.Command();
  switch (command) {
    case cmdKeepLockedOff:
      FKeepLocked = false;
      return M.SendResponse(csSuccess);
    case cmdKeepLockedOn:
      // Set before the state check: a refused lock still leaves the flag on.
      FKeepLocked = true;
      return SendSimpleCommand(M, csNone, csWaitForOK);
    case cmdLiveCountError:
    case cmdCountLine:
    case cmdRefBank:
    case cmdGetMachineData:
      LogCommand(CommandDescription(command));
      return M.SendResponse(csFailedOnDevice);
    case cmdResetState: return ResetState(M);
    case cmdCancelDownload: return CancelDownload(M);
    case cmdLiveCountStop: return SendSimpleCommand(M, csLiveCountHeader, csWaitForOK);
    case cmdGetCount:
    case cmdGetWeightTable: return StartDownload(M);
    case cmdWriteWeightTable: return StartWrite(M);
    case cmdVersionSoftware: return SendSimpleCommand(M, csNone, csVersionSw);
    case cmdVersionWeightTable: return SendSimpleCommand(M, csNone, csVersionWt);
    case cmdHardwareID: return SendSimpleCommand(M, csNone, csHardwareID);
    case cmdDisplay: return SendSimpleCommand(M, csNone, csDisplay);
    case cmdKeyPress: return SendSimpleCommand(M, csNone, csKey);
    case cmdGetData: return SendSimpleCommand(M, csNone, csGetData);
    case cmdLiveCountStart: return SendSimpleCommand(M, csNone, csLiveCountStart);
    case cmdLock:
    case cmdUnlock:
    case cmdClearCount:
    case cmdClearCurrentCount:
    case cmdEnableCC:
    case cmdDisableCC:
    case cmdSetData:
    case cmdReset: return SendSimpleCommand(M, csNone, csWaitForOK);
  }
  M.SendResponse(csFailedOnDevice);
}

void TDI4720Handler::SendSimpleCommand(TDI4720CmdMessage& M, TCommandState4720 Required, TCommandState4720 Next) {
  // A download keeps the line from its first read to its last trailer, a write from its
  // first frame to its last acknowledgement.
  if (State() != Required || LineTaken()) return M.SendResponse(csFailedWrongState);
  const TDi4720Command command = M.Command();
  std::vector<uint8_t> frame;
  try {
    frame = CommandFrame(command, M.Key(), M.Start(), M.Length(), M.Data());
  } catch (...) {
    // A read or write out of range is the caller's error; the caller still gets an answer.
    M.SendResponse(csFailedData);
    throw;
  }
  // The live count's response is replaced by the stop's own; it goes unanswered.
  if (command == cmdLiveCountStop) FResponseMessage.reset();
  SetState(Next);
  FPendingCommand = command;
  if (command == cmdGetData) {
    FBlockOutcome = csFailedData;  // until its block is in: a bare trailer is no answer
    FAskedStart = M.Start();
    FAskedLength = M.Length();
  }
  FResponseMessage = M.TakeResponse();
  LogCommand(CommandDescription(command, M.Key(), M.Start(), M.Length()));
  if (command == cmdReset) {
    // The time-out runs from here: it covers the pause, the restart and the reconnection.
    ArmReplyTimeout(FOptions.ResetReplyTimeout);
    PublishStatus();
    return StartPause(ResetPause, dwResetFrame);
  }
  ArmReplyTimeout(FOptions.ReplyTimeout);
  Write(frame);
}

void TDI4720Handler::ResetState(TDI4720CmdMessage& M) {
  // Accepted in every state. The download and whatever response was pending are
  // dropped unanswered; bytes of an abandoned reply would be taken for the stop's
  // acknowledgement, so they go as well.
  FPlan.reset();
  FWrite.reset();
  FComplexResponseMessage.reset();
  FUnlockPending = false;
  FResponseMessage = M.TakeResponse();
  FAssembler.Clear();
  SendOwnFrame(cmdResetState, csWaitForOK, CommandFrame(cmdResetState), CommandDescription(cmdResetState));
}

// ---- device status ---------------------------------------------------------------------------------------

// Computed here only: disconnected, busy while a frame awaits its reply or a pause runs
// (a running live count is ready for its stop), else ready.
TDI4720MachineState TDI4720Handler::MachineState() const noexcept {
  if (!FConnected) return msDisconnected;
  return FPaused || (State() != csNone && State() != csLiveCountHeader) ? msBusy : msReady;
}

// The one way the status gets out: whole, and only when it changed.
void TDI4720Handler::PublishStatus() {
  FStatus.MachineState = MachineState();
  if (FPublishedOnce && FStatus == FPublished) return;
  FPublished = FStatus;
  FPublishedOnce = true;
  TDI4720DeviceStatus::Publish(FPublished);
}

void TDI4720Handler::SetProtocolMode(TProtocolMode Mode) {
  FStatus.ProtocolMode = Mode;
  PublishStatus();
}

void TDI4720Handler::SetDeviceCode(uint32_t Code) {
  FStatus.DeviceCode = Code;
  PublishStatus();
}

}  // namespace kvt
