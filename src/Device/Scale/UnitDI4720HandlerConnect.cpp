// TDI4720Handler: the scale's port, found by its USB identity, and the connection to it.
#include <cerrno>
#include <filesystem>

#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerProtocol.h"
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

uint32_t ConnectMilliseconds(std::chrono::milliseconds Duration) noexcept {
  return static_cast<uint32_t>(std::max<int64_t>(Duration.count(), 0));
}

}  // namespace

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
                                      ConnectMilliseconds(Delay));
}

void TDI4720Handler::ProcessSerialMessage(TSerialMessage& M) {
  switch (M.Event()) {
    case seRXData:
      FAssembler.Feed(M.Data());
      ParseBuffer();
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
  FAssembler.Clear();
  FStatus.DeviceCode = 0;
  FStatus.ProtocolMode = pmUnknown;
  FStatus.LastCommand = "CONNECT";
  SendStop();
  PublishStatus();
}

void TDI4720Handler::Disconnected(int64_t ID) {
  Log(llNormal, lcLogic, Format("Disconnected from MC on COM%d", ID), "TDI4720Handler.ProcessSerialMessage");
  FConnected = false;
  FConnectedPort.store(0, std::memory_order_release);
  if (FWrite) WriteDisconnected();
  if (FComplexResponseMessage) EndDownload(csFailedNotConnected);
  DropOwedStop(csFailedNotConnected);
  // A command still waiting for its reply is answered now: the acknowledgement of the
  // next connection is not its reply. The reset is the exception: its answer comes once
  // the restarted scale has been found and has acknowledged.
  if (FResponseMessage && FPendingCommand != cmdReset) {
    // A live count's response carries the last packet's command: the answer names the live
    // count instead, so it is not taken for one more packet.
    if (InLiveCount(State())) FResponseMessage->FCommand = cmdLiveCountStart;
    TDI4720ResponseMessage::Answer(std::move(FResponseMessage), csFailedNotConnected);
  }
  FCOMPort = -1;
  FStatus.DeviceCode = 0;
  FStatus.ProtocolMode = pmUnknown;
  FStatus.LastCommand.clear();
  PublishStatus();
}

}  // namespace kvt
