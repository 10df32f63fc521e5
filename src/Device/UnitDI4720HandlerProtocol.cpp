// TDI4720Handler: life cycle, commands, pauses, the scale's port and its connection.
#include "Device/UnitDI4720HandlerProtocol.h"

#include <cerrno>
#include <filesystem>

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

namespace {

// Settings of the scale's line.
constexpr std::string_view ScaleLineSettings = "9600/8N1";

// Connection failures after which the device is tried again: it is briefly absent or
// not yet accessible right after it was plugged in or restarted.
bool RetryAfterConnectError(uint32_t Error) noexcept {
  switch (Error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EACCES:
    case EBUSY: return true;
    default: return false;
  }
}

bool InLiveCount(TCommandState4720 State) noexcept {
  switch (State) {
    case csLiveCountStart:
    case csLiveCountHeader:
    case csLiveCountDisplay:
    case csLiveCountLine:
    case csLiveCountReset:
    case csLiveCountRefBank: return true;
    default: return false;
  }
}

uint32_t Milliseconds(std::chrono::milliseconds Duration) noexcept {
  return static_cast<uint32_t>(std::max<int64_t>(Duration.count(), 0));
}

}  // namespace

const char* HandlerStateName(TCommandState4720 State) noexcept {
  static const char* const names[] = {"csNone",           "csVersionSw",        "csVersionWt",
                                      "csHardwareID",     "csWaitForOK",        "csUpdateWeight",
                                      "csGetData",        "csDisplay",          "csKey",
                                      "csLiveCountStart", "csLiveCountHeader",  "csLiveCountDisplay",
                                      "csLiveCountLine",  "csLiveCountReset",   "csLiveCountRefBank"};
  return State < std::size(names) ? names[State] : "?";
}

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
  FState = csNone;
  FPublishedOnce = false;
  PublishStatus();
  SearchPort();
}

void TDI4720Handler::ProcessDetach() {
  DropDownload();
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
  DispatchOwned(Message, nullptr);
}

void TDI4720Handler::DispatchOwned(TBaseMessage& Message, std::unique_ptr<TBaseMessage>* Owner) {
  struct TRestore {
    TDI4720Handler& H;
    std::unique_ptr<TBaseMessage>* Owner;
    ~TRestore() {
      --H.FDispatchDepth;
      H.FCurrentOwner = Owner;
    }
  } restore{*this, FCurrentOwner};
  ++FDispatchDepth;
  FCurrentOwner = Owner;
  TMessageHandler::HandleMessage(Message);
}

std::unique_ptr<TBaseMessage> TDI4720Handler::TakeCurrentMessage() {
  if (FCurrentOwner) return std::move(*FCurrentOwner);
  return GetEndPoint()->TakeOwnershipOfMessage();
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
  UpdateMachineState();
  ReleaseDeferred();
}

void TDI4720Handler::ReleaseDeferred() {
  while (!FPaused && !FDeferred.empty()) {
    std::unique_ptr<TBaseMessage> message = std::move(FDeferred.front());
    FDeferred.pop_front();
    try {
      DispatchOwned(*message, &message);
    } catch (const std::exception& E) {
      Log(llMinimal, lcBug, Format("%s raised %s: %s", message ? message->ClassName() : "Message",
                                   ExceptionClassName(E), E.what()),
          "TDI4720Handler.ReleaseDeferred");
    }
  }
}

void TDI4720Handler::ProcessDI4720WakeMessage(TDI4720WakeMessage& M) {
  switch (M.FWake) {
    case dwResetFrame:
    case dwKeepLockedLock:
      if (FPaused && M.FGeneration == FPauseGeneration) EndPause(M.FWake);
      break;
    case dwBlockTrailer:
      if (FHeldBlock && M.FGeneration == FHeldGeneration) {
        ReleaseHeldBlock();
        UpdateMachineState();
      }
      break;
    case dwRestartSearch:
      if (FAwaitingRestart) {
        FAwaitingRestart = false;
        SearchPort();
      }
      break;
    case dwReplyTimeout:
      if (M.FGeneration == FReplyGeneration && AwaitsReply()) {
        ReplyTimedOut();
        UpdateMachineState();
      }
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
  FState = csWaitForOK;
  FPendingCommand = cmdLock;
  TDI4720DeviceStatus::SetLastCommand(CommandDescription(cmdLock));
  FPublished.LastCommand = CommandDescription(cmdLock);
  ArmReplyTimeout(FOptions.ReplyTimeout);
  Write(CommandFrame(cmdLock));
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
  switch (FState) {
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
  if (FComplexResponseMessage) EndDownload(csFailedNoAnswer);
  DropDownload();
  if (FResponseMessage) TDI4720ResponseMessage::Answer(std::move(FResponseMessage), csFailedNoAnswer);
  EmptyBuffer();
  if (!FConnected || FCOMPort <= 0 || command == cmdResetState) {
    FState = csNone;
    FUnlockPending = false;
    return;
  }
  // An unlock still owed after a cancel follows the stop's acknowledgement.
  FPendingCommand = cmdResetState;
  FState = csWaitForOK;
  LogCommand(CommandDescription(cmdResetState));
  SendStop();
}

// ---- commands -----------------------------------------------------------------------------------------

void TDI4720Handler::Write(std::span<const uint8_t> Frame) { TSerialWriteMessage::SendWriteMessage(Frame, FCOMPort); }

void TDI4720Handler::SendStop() {
  ArmReplyTimeout(FOptions.ReplyTimeout);
  Write(CommandFrame(cmdResetState));
}

void TDI4720Handler::LogCommand(const std::string& Text) {
  Log(llDetails, lcLogic, "Cmd: " + Text, "TDI4720Handler.ProcessDI4720CmdMessage");
  TDI4720DeviceStatus::SetLastCommand(Text);
  FPublished.LastCommand = Text;
}

void TDI4720Handler::ProcessDI4720CmdMessage(TDI4720CmdMessage& M) {
  // A read this handler posted for a download that has been dropped since (a state reset,
  // a disconnect) is not sent: nobody waits for it.
  if (IsStaleDownloadRead(M)) return;
  if (!FConnected || FCOMPort <= 0) return M.SendResponse(csFailedNotConnected);
  ExecuteCommand(M);
  UpdateMachineState();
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
  if (FState != Required) return M.SendResponse(csFailedWrongState);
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
  FState = Next;
  FPendingCommand = command;
  if (command == cmdGetData) {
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
  DropDownload();
  FUnlockPending = false;
  FResponseMessage = M.TakeResponse();
  FPendingCommand = cmdResetState;
  FState = csWaitForOK;
  EmptyBuffer();
  LogCommand(CommandDescription(cmdResetState));
  SendStop();
}

// ---- device status ---------------------------------------------------------------------------------------

void TDI4720Handler::UpdateMachineState() {
  TDI4720MachineState state = msReady;
  if (!FConnected) state = msDisconnected;
  else if (FPaused || (FState != csNone && FState != csLiveCountHeader)) state = msBusy;
  if (state == FPublished.MachineState && FPublishedOnce) return;
  FPublished.MachineState = state;
  TDI4720DeviceStatus::SetMachineState(state);
}

void TDI4720Handler::PublishStatus() {
  if (!FConnected) FPublished.MachineState = msDisconnected;
  else FPublished.MachineState = (FPaused || (FState != csNone && FState != csLiveCountHeader)) ? msBusy : msReady;
  TDI4720DeviceStatus::Publish(FPublished);
  FPublishedOnce = true;
}

void TDI4720Handler::SetProtocolMode(TProtocolMode Mode) {
  FPublished.ProtocolMode = Mode;
  TDI4720DeviceStatus::SetProtocolMode(Mode);
}

void TDI4720Handler::SetDeviceCode(uint32_t Code) {
  FPublished.DeviceCode = Code;
  TDI4720DeviceStatus::SetDeviceCode(Code);
}

// ---- the scale's port ------------------------------------------------------------------------------------

void TDI4720Handler::ProcessSerialListMessage(TSerialListMessage&) {
  if (FAwaitingRestart) {
    Log(llDetails, lcLogic, "Port search deferred: the scale restarts", "TDI4720Handler.ProcessSerialListMessage");
    return;
  }
  SearchPort();
}

void TDI4720Handler::SearchPort() {
  if (FCOMPort > 0) {
    // The port is known; a connection that is up needs nothing.
    if (!FConnected) ScheduleConnect(FOptions.ReconnectDelay);
    return;
  }
  const IMemDataSet ports = EnumerateComPorts(FOptions.Ports);
  // The first scale whose device exists; a listed path that is gone (a declaration left
  // behind) is taken only when no other scale is there.
  const TComportRecord* found = nullptr;
  for (TMemRecord* record : ports->All()) {
    const auto* port = static_cast<TComportRecord*>(record);
    const TScaleUsbProduct* product = ScaleUsbProductOf(port->VID(), port->PID());
    if (!product) continue;
    if (!found) found = port;
    std::error_code error;
    if (std::filesystem::exists(port->Filename(), error)) {
      found = port;
      break;
    }
  }
  if (found) {
    Log(llMinimal, lcLogic, ScaleUsbProductOf(found->VID(), found->PID())->FoundText,
        "TDI4720Handler.ProcessSerialListMessage");
    FCOMPort = found->COMPort();
    ScheduleConnect(FOptions.ConnectDelay);
    return;
  }
  if (FCOMPort != 0) {
    MessageSystem().Send(TSerialDisconnectMessage::CreateDefault(FCOMPort, GetID()));
    FCOMPort = 0;
  }
}

// One connection attempt on its way at a time: a port-list message during a retry does
// not start a second chain of attempts.
void TDI4720Handler::ScheduleConnect(std::chrono::milliseconds Delay) {
  if (!FConnectTimer.IsNull()) TMessageTimer::Cancel(FConnectTimer);
  FConnectTimer = TMessageTimer::Send(TSerialConnectMessage::CreateDefault(FCOMPort, FCOMPort, GetID(), ScaleLineSettings),
                                      Milliseconds(Delay));
}

void TDI4720Handler::ProcessSerialMessage(TSerialMessage& M) {
  switch (M.Event()) {
    case seRXData:
      AppendToBuffer(M.Data());
      ParseBuffer();
      UpdateMachineState();
      break;
    case seConnected: Connected(); break;
    case seDisconnect: Disconnected(M.ID()); break;
    case seConnectFailed:
      Log(llNormal, lcLogic, Format("Connection failed. OS Error: [%d] ", M.LastOSError()),
          "TDI4720Handler.ProcessSerialMessage");
      FConnectFailure.store((uint64_t(uint32_t(M.ID())) << 32) | M.LastOSError(), std::memory_order_release);
      if (M.LastOSError() == ENOENT && !FConnected && M.ID() == FCOMPort && FCOMPort > 0) {
        // The path is gone: another scale may be there under a path of its own.
        FCOMPort = 0;
        SearchPort();  // none: the next change of the ports looks again
      } else if (RetryAfterConnectError(M.LastOSError()) && !FConnected && M.ID() == FCOMPort && FCOMPort > 0) {
        ScheduleConnect(FOptions.ConnectDelay);
      }
      break;
    case seTXData: break;
  }
}

void TDI4720Handler::Connected() {
  Log(llNormal, lcLogic, Format("Connected to MC on COM%d", FCOMPort), "TDI4720Handler.ProcessSerialMessage");
  FConnected = true;
  FConnectedPort.store(FCOMPort, std::memory_order_release);
  FConnectFailure.store(0, std::memory_order_release);
  FState = csWaitForOK;
  EmptyBuffer();
  SendStop();
  FPublished.DeviceCode = 0;
  FPublished.ProtocolMode = pmUnknown;
  FPublished.LastCommand = "CONNECT";
  PublishStatus();
}

void TDI4720Handler::Disconnected(int64_t ID) {
  Log(llNormal, lcLogic, Format("Disconnected from MC on COM%d", ID), "TDI4720Handler.ProcessSerialMessage");
  FConnected = false;
  FConnectedPort.store(0, std::memory_order_release);
  if (FComplexResponseMessage) EndDownload(csFailedNotConnected);
  DropDownload();
  // A command still waiting for its reply is answered now: the acknowledgement of the
  // next connection is not its reply. The reset is the exception: its answer comes once
  // the restarted scale has been found and has acknowledged.
  if (FResponseMessage && FPendingCommand != cmdReset) {
    // A live count's response carries the last packet's command: the answer names the live
    // count instead, so it is not taken for one more packet.
    if (InLiveCount(FState)) FResponseMessage->FCommand = cmdLiveCountStart;
    TDI4720ResponseMessage::Answer(std::move(FResponseMessage), csFailedNotConnected);
  }
  FCOMPort = -1;
  FPublished.DeviceCode = 0;
  FPublished.ProtocolMode = pmUnknown;
  FPublished.LastCommand.clear();
  PublishStatus();
}

}  // namespace kvt
