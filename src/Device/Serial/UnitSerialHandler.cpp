// TSerialHandler: connections, reads, writes and device changes on the "SERIAL" thread.
#include "Device/Serial/UnitSerialHandler.h"

#include <poll.h>

#include <cerrno>

#include "DataSet/UnitFormat.h"
#include "Device/Serial/UnitProtocolTrace.h"
#include "Device/Serial/UnitSerialHandlerInternal.h"
#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

namespace {

// Field numbers of the connection table; the constructor builds one index for each, so a
// connection can be found by COM port number, by connection ID or by file descriptor.
enum TConnectionField { cofComPort, cofID, cofHandle };

// The most one read takes in; a port with more queued wakes the loop again at once.
constexpr std::size_t ReadLimit = 64 * 1024;

// Why the settings of a connect message cannot be applied, or empty.
std::string InvalidSettings(const TSerialConnectMessage& M) {
  // The checks run in order and only the first problem is returned: a message with baud rate 0 and
  // 9 data bits reports "baud rate 0" only.
  if (M.FBaudRate <= 0) return Format("baud rate %d", M.FBaudRate);
  if (M.FBits < 5 || M.FBits > 8) return Format("%d data bits", M.FBits);
  // Values beyond the last enumerator of each setting are refused here, before SerialLineRequest
  // sees them.
  if (M.FParity > spOdd || M.FStopBits > ssTwo || M.FDTR > sDTRHandshake || M.FRTS > sRTSToggle)
    return "unknown parity, stop bits, DTR or RTS value";
  // The limits are only range-checked: Linux has nothing to apply them to, and NotApplied reports
  // them as such.
  if (M.FXOnLimit < 0 || M.FXOnLimit > 0xFFFF || M.FXOffLimit < 0 || M.FXOffLimit > 0xFFFF)
    return Format("XOn/XOff limits %d/%d do not fit 16 bits", M.FXOnLimit, M.FXOffLimit);
  return {};
}

// The braces fill TSerialLine by member order, so this list has to follow that struct's
// declaration order.
TSerialLine LineOf(const TSerialConnectMessage& M) {
  return {M.FBaudRate, M.FBits, M.FParity, M.FStopBits, M.FDTR, M.FRTS, M.FOptions};
}

// The settings of a connect message that have no counterpart on Linux.
std::string NotApplied(const TSerialConnectMessage& M, const std::string& Unsupported) {
  // With queue sizes 8192/8192 and limits 6144/4096 this gives "driver queue sizes 8192/8192,
  // XOn/XOff limits 6144/4096". The line request's own unsupported text is appended after ", "
  // when there is any.
  std::string text = Format("driver queue sizes %d/%d, XOn/XOff limits %d/%d", M.FRxBufferSize, M.FTxBufferSize,
                            M.FXOnLimit, M.FXOffLimit);
  if (!Unsupported.empty()) text += ", " + Unsupported;
  return text;
}

std::string Joined(const std::vector<std::string>& Lines) {
  std::string text;
  // A separator goes only between entries: {"a", "b"} becomes "a; b", and an empty vector gives
  // "".
  for (const std::string& line : Lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

// One poll with no waiting. The revents come back only when poll reports the descriptor; a result
// of zero or less yields 0.
short PendingEvents(int Fd) {
  pollfd entry{Fd, POLLIN, 0};
  return platform::PollRetrying(std::span<pollfd>(&entry, 1), std::chrono::milliseconds(0)) > 0 ? entry.revents : 0;
}

}  // namespace

using serial::Log;

// Path hands out a reference, so a record without a device needs a static empty string that
// outlives the call.
const std::string& TConnectionRecord::Path() const noexcept {
  static const std::string none;
  return FDevice ? FDevice->Path() : none;
}

// ---- life cycle -----------------------------------------------------------------------------------

TSerialHandler::TSerialHandler()
    : TSerialHandler([] {
        // The default hot-plug source watches the declared ports directory, and problems it
        // reports are logged as warnings. The factory only runs later, in ProcessAttach.
        return platform::CreateHotPlugSource(platform::DeclaredPortsDirectory(), [](const std::string& Text) {
          Log(llMinimal, lcWarning, "Device changes: " + Text);
        });
      }) {}

// The constructor registers the service ID and the five message handlers, then creates the
// in-memory connection table and looks up its three indexes. The hot-plug source is not created
// yet.
TSerialHandler::TSerialHandler(THotPlugFactory HotPlug) : FHotPlugFactory(std::move(HotPlug)) {
  DeclareServiceIDs({SID_SERIAL});
  KVT_PROCESS(SerialConnectMessage);
  KVT_PROCESS(SerialDisconnectMessage);
  KVT_PROCESS(SerialWriteMessage);
  KVT_PROCESS(EventMessage);
  KVT_PROCESS(HotPlugMessage);
  FConnections = CreateMemDataSet("COM connections", ConnectionsSpecification, MemRecordClass<TConnectionRecord>());
  FPortIndex = FConnections->GetIndexByField(cofComPort);
  FIDIndex = FConnections->GetIndexByField(cofID);
  FHandleIndex = FConnections->GetIndexByField(cofHandle);
}

TSerialHandler::~TSerialHandler() = default;

void TSerialHandler::ProcessAttach() {
  // With no factory, or with a factory that returns null, the service runs without watching device
  // changes. A factory that throws is logged and has the same result, and attaching still
  // succeeds.
  if (!FHotPlugFactory) return;
  try {
    FHotPlug = FHotPlugFactory();
  } catch (const std::exception& E) {
    Log(llMinimal, lcError, std::string("Device changes are not watched: ") + E.what());
    return;
  }
  if (!FHotPlug) return;
  // Readability of the hot-plug descriptor arrives at this handler as a THotPlugMessage.
  GetEndPoint()->AddHandleAndMsg(FHotPlug->Fd(), std::make_unique<THotPlugMessage>(GetID()), hrHandlerReads);
  Log(llNormal, lcLogic, "Watching device changes: " + FHotPlug->Description());
}

void TSerialHandler::ProcessDetach() {
  while (TMemRecord* record = FConnections->First()) Close(static_cast<TConnectionRecord*>(record));
  if (FHotPlug) {
    GetEndPoint()->RemoveHandleAndMsg(FHotPlug->Fd());
    FHotPlug.reset();
  }
  // A pending list timer is cancelled and FListDue is reset, so a later attach can schedule a list
  // message at once.
  if (!FListTimerID.IsNull()) TMessageTimer::Cancel(FListTimerID);
  FListTimerID = TGUID{};
  FListDue = 0;
}

TRef<TSerialHandler> StartSerialService() {
  // The handler named "SERIAL" is created and attached first, and only then registered with the
  // message system.
  TRef<TSerialHandler> handler = TMessageHandler::CreateAndAttach<TSerialHandler>("SERIAL");
  MessageSystem().AddMessageHandler(handler);
  return handler;
}

// ---- the connection table ----------------------------------------------------------------------------

TConnectionRecord* TSerialHandler::ByPort(int32_t Port) const {
  // Each lookup returns null when no record matches.
  return static_cast<TConnectionRecord*>(FConnections->ByInteger(FPortIndex, Port));
}

TConnectionRecord* TSerialHandler::ByID(int64_t ID) const {
  return static_cast<TConnectionRecord*>(FConnections->ByInt64(FIDIndex, ID));
}

TConnectionRecord* TSerialHandler::ByHandle(int Handle) const {
  // The descriptor is stored in an int64 field, so it is looked up through ByInt64.
  return static_cast<TConnectionRecord*>(FConnections->ByInt64(FHandleIndex, Handle));
}

TConnectionRecord* TSerialHandler::ByPath(const std::string& Path) const {
  // The path has no index, so this scans every record. Its cost grows with the number of
  // connections.
  for (TMemRecord* record : FConnections->All())
    if (static_cast<TConnectionRecord*>(record)->Path() == Path) return static_cast<TConnectionRecord*>(record);
  return nullptr;
}

// ---- connect and disconnect --------------------------------------------------------------------------

void TSerialHandler::ConnectFailed(const TSerialConnectMessage& M, int Error, const std::string& Text) {
  Log(llNormal, lcLogic, Text);
  // The failure event carries the connection ID and the errno, so the sender can tell EBUSY from
  // ENOENT or EINVAL.
  TSerialMessage::SendEventMessage(M.FSender, seConnectFailed, {}, M.FID, static_cast<uint32_t>(Error));
}

void TSerialHandler::ProcessSerialConnectMessage(TSerialConnectMessage& M) {
  // Port numbers map to device paths through the process-wide table. An unknown number fails with
  // ENOENT before any device is touched.
  const auto path = platform::TPortNumbers::Global().PathOf(M.FCOMPort);
  if (!path) return ConnectFailed(M, ENOENT, Format("open, Error %d. COM%d is not a known port", ENOENT, M.FCOMPort));
  // As root neither TIOCEXCL nor a second open's flock of another process would stop us
  // from opening a port twice: the table decides, and the first connection stays as it is.
  if (ByPort(M.FCOMPort) || ByPath(*path))
    return ConnectFailed(M, EBUSY, Format("open, Error %d. Port [%s] (COM%d) is already connected", EBUSY, *path,
                                          M.FCOMPort));
  // IDs must be unique because writes find their connection by ID.
  if (ByID(M.FID))
    return ConnectFailed(M, EEXIST, Format("open, Error %d. Connection identifier %d is already in use", EEXIST,
                                           M.FID));
  // Settings are checked only after the busy and ID checks, so a duplicate port with bad settings
  // reports EBUSY.
  const std::string invalid = InvalidSettings(M);
  if (!invalid.empty())
    return ConnectFailed(M, EINVAL, Format("tcsetattr, Error %d. Port [%s]: %s", EINVAL, *path, invalid));
  Open(M, *path);
}

void TSerialHandler::Open(const TSerialConnectMessage& M, const std::string& Path) {
  std::unique_ptr<platform::TSerialDevice> device;
  try {
    // If opening fails, the text names the failed call, the errno and the path, plus the hint when
    // the device gives one.
    device = std::make_unique<platform::TSerialDevice>(platform::TSerialDevice::Open(Path));
  } catch (const platform::ESystemError& E) {
    std::string text = Format("%s, Error %d [%s]", E.Call(), E.Errno(), Path);
    if (!E.Hint().empty()) text += ". " + E.Hint();
    return ConnectFailed(M, E.Errno(), text);
  }
  // SerialLineRequest yields the termios settings and a text naming what cannot be applied.
  const TSerialLineRequest request = SerialLineRequest(LineOf(M));
  platform::TAppliedSettings applied;
  try {
    applied = device->Configure(request.Settings);
  } catch (const platform::ESystemError& E) {
    // The device is closed when `device` goes.
    return ConnectFailed(M, E.Errno(), Format("%s, Error %d. Closing handle [%s]", E.Call(), E.Errno(), Path));
  }
  // Settings the driver refused are logged as a warning and approximations only at detail level.
  // Neither one stops the connect.
  if (!applied.refused.empty()) Log(llNormal, lcWarning, Format("Port [%s]: %s", Path, Joined(applied.refused)));
  if (!applied.approximations.empty())
    Log(llDetails, lcLogic, Format("Port [%s]: %s", Path, Joined(applied.approximations)));
  Log(llDetails, lcLogic, Format("Port [%s]: not applied on Linux: %s", Path, NotApplied(M, request.Unsupported)));

  // The descriptor is taken here because `device` is moved into the record below.
  const int fd = device->Fd();
  // The record is filled before the descriptor is watched, so the first TEventMessage already
  // finds it through ByHandle.
  auto* record = static_cast<TConnectionRecord*>(FConnections->AddRecord());
  record->SetIntField(cofComPort, M.FCOMPort);
  record->SetInt64Field(cofID, M.FID);
  record->SetInt64Field(cofHandle, fd);
  record->FDevice = std::move(device);
  record->FSender = M.FSender;
  // DiscardNullBytes is kept per connection because ProcessEventMessage strips the nulls in
  // software.
  record->FDiscardNullBytes = M.FOptions.Contains(soDiscardNullBytes);
  GetEndPoint()->AddHandleAndMsg(fd, std::make_unique<TEventMessage>(GetID(), fd), hrHandlerReads);

  Log(llNormal, lcLogic, Format("Port [%s] (COM%d) connected at %s, ID %d", Path, M.FCOMPort, M.COMString(), M.FID));
  ProtocolTrace().Note(FTraceChannel, Format("connected %s (COM%d) at %s", Path, M.FCOMPort, M.COMString()));
  // seConnected goes out last, once the connection is in the table and its descriptor is watched.
  TSerialMessage::SendEventMessage(M.FSender, seConnected, {}, M.FID);
}

void TSerialHandler::ProcessSerialDisconnectMessage(TSerialDisconnectMessage& M) {
  // A port that is not connected is ignored, and no event is sent.
  if (TConnectionRecord* connection = ByPort(M.FCOMPort)) Close(connection);
}

// After the reason is logged and traced, the connection closes the normal way, so the owner still
// receives seDisconnect.
void TSerialHandler::CloseFailed(TConnectionRecord* Connection, const std::string& Why) {
  Log(llNormal, lcLogic, Why);
  ProtocolTrace().Failure(FTraceChannel, Why);
  Close(Connection);
}

void TSerialHandler::Close(TConnectionRecord* Connection) {
  // The sender, ID and path are copied first because Free destroys the record they live in.
  const TGUID sender = Connection->FSender;
  const int64_t id = Connection->GetInt64Field(cofID);
  const std::string path = Connection->Path();
  // The endpoint stops waiting on the descriptor before it is closed.
  if (Connection->FileHandle() >= 0 && GetEndPoint()) GetEndPoint()->RemoveHandleAndMsg(Connection->FileHandle());
  Connection->FDevice.reset();
  Connection->Free();
  Log(llNormal, lcLogic, Format("Port [%s] closed, ID %d", path, id));
  ProtocolTrace().Note(FTraceChannel, Format("closed %s", path));
  TSerialMessage::SendEventMessage(sender, seDisconnect, {}, id);
}

// ---- reading and writing -------------------------------------------------------------------------------

void TSerialHandler::ProcessEventMessage(TEventMessage& M) {
  TConnectionRecord* connection = ByHandle(M.FHandle);
  // An event can still arrive for a descriptor whose connection is already closed. The descriptor
  // is then unwatched and the event dropped.
  if (!connection) {
    GetEndPoint()->RemoveHandleAndMsg(M.FHandle);
    return;
  }
  // The poll flags are sampled before reading, so a hang-up or error is known even when the read
  // drains the port.
  const short revents = PendingEvents(M.FHandle);
  // One read takes at most ReadLimit bytes. When more is queued it ends with Limit, and the
  // still-readable descriptor wakes the loop again.
  platform::TReadResult read = connection->FDevice->ReadAvailable(ReadLimit);
  std::vector<uint8_t>& data = read.data;
  // The trace records the bytes before the nulls are removed, so it shows exactly what the device
  // sent.
  ProtocolTrace().Record(FTraceChannel, TTraceDirection::DeviceToHost, data);
  // Bytes 41 00 42 become 41 42. A read of nothing but nulls leaves the vector empty, and then no
  // seRXData is sent.
  if (connection->FDiscardNullBytes) std::erase(data, uint8_t(0));
  if (!data.empty()) {
    Log(llVerbose, lcLogic, "RX: " + SerialHexText(data));
    TSerialMessage::SendEventMessage(connection->FSender, seRXData, std::move(data), connection->GetInt64Field(cofID));
  }
  // A hang-up or an error ends the connection; the descriptor would otherwise report it
  // again and again.
  switch (read.end) {
    case platform::TReadEnd::HangUp:
      return CloseFailed(connection, Format("read, end of file (hang-up). Closing handle [%s]", connection->Path()));
    case platform::TReadEnd::Error:
      return CloseFailed(connection, Format("read, Error %d. Closing handle [%s]", read.error, connection->Path()));
    case platform::TReadEnd::Drained:
      // A drained read closes the port on POLLHUP or POLLERR only when read.data is empty. POLLERR
      // is named when both flags are set.
      if (read.data.empty() && (revents & (POLLHUP | POLLERR)))
        return CloseFailed(connection, Format("poll, %s. Closing handle [%s]",
                                              (revents & POLLERR) ? "POLLERR" : "POLLHUP", connection->Path()));
      break;
    // Limit means more data is waiting, so the connection stays open.
    case platform::TReadEnd::Limit: break;
  }
}

void TSerialHandler::ProcessSerialWriteMessage(TSerialWriteMessage& M) {
  TConnectionRecord* connection = ByID(M.FID);
  // Writes to an unknown ID and empty writes are dropped silently.
  if (!connection || M.FData.empty()) return;
  Log(llVerbose, lcLogic, "TX: " + SerialHexText(M.FData));
  ProtocolTrace().Record(FTraceChannel, TTraceDirection::HostToDevice, M.FData);
  // The budget is a constant plus a per-byte share. With 100 ms and 1 ms per byte, a 50-byte write
  // gets 150 ms.
  const auto limit = FWriteTimeoutConstant + FWriteTimeoutPerByte * static_cast<int64_t>(M.FData.size());
  // The deadline is fixed before writing, so waiting for the drain only uses what the write left
  // of the same budget.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const platform::TWriteResult result = connection->FDevice->Write(M.FData, limit);
  // A short write closes the connection. The message tells a time-out apart from an errno failure.
  if (!result.Complete(M.FData.size()))
    return CloseFailed(connection,
                       result.timedOut ? Format("write, time-out after %d of %d bytes. Closing handle [%s]",
                                                result.written, M.FData.size(), connection->Path())
                                       : Format("write, Error %d after %d of %d bytes. Closing handle [%s]",
                                                result.error, result.written, M.FData.size(), connection->Path()));
  // "Transmit empty" once the driver's output queue has drained.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  try {
    // The wait is never negative. Output that has not drained in time is only logged: the
    // connection stays open but gets no seTXData.
    if (!connection->FDevice->WaitOutputDrained(std::max(left, std::chrono::milliseconds(0)))) {
      Log(llDetails, lcLogic, Format("Port [%s]: output not drained within the write time-out", connection->Path()));
      return;
    }
  } catch (const platform::ESystemError& E) {
    return CloseFailed(connection, Format("%s, Error %d. Closing handle [%s]", E.Call(), E.Errno(), connection->Path()));
  }
  TSerialMessage::SendEventMessage(connection->FSender, seTXData, {}, connection->GetInt64Field(cofID));
}

// ---- device changes ----------------------------------------------------------------------------------

void TSerialHandler::ProcessHotPlugMessage(THotPlugMessage&) {
  // A message may still arrive after the source was dropped, and it is ignored.
  if (!FHotPlug) return;
  std::vector<platform::THotPlugEvent> events;
  try {
    events = FHotPlug->ReadEvents();
  } catch (const std::exception& E) {
    // A source that keeps failing would wake the loop forever: stop listening to it.
    Log(llMinimal, lcError, std::string("Device changes are no longer watched: ") + E.what());
    GetEndPoint()->RemoveHandleAndMsg(FHotPlug->Fd());
    FHotPlug.reset();
    return;
  }
  // Only a removal acts on connections; arrivals and declared-port changes are just logged.
  for (const platform::THotPlugEvent& event : events) {
    switch (event.kind) {
      case platform::THotPlugKind::Arrival: Log(llDetails, lcLogic, Format("Device arrival [%s]", event.path)); break;
      case platform::THotPlugKind::Removal:
        Log(llDetails, lcLogic, Format("Device removal [%s]", event.path));
        // Removing a device closes the connection on that path as a failure, so its owner gets
        // seDisconnect.
        if (TConnectionRecord* connection = ByPath(event.path))
          CloseFailed(connection, Format("Device removal [%s]", event.path));
        break;
      case platform::THotPlugKind::DeclaredChanged: Log(llDetails, lcLogic, "Declared ports changed"); break;
    }
  }
  // Any non-empty batch leads to a port list message, so owners learn the new set of ports.
  if (!events.empty()) ScheduleListMessage();
}

void TSerialHandler::ScheduleListMessage() {
  // A message already on its way enumerates after this change too. The timer service's
  // clock, not the system's: the message is due by that clock.
  const int64_t now = TimerNow();
  // While a scheduled message is not yet due, further changes add none. With a delay D, a change
  // at t schedules one for t+D, and changes before t+D rely on it.
  if (now < FListDue) return;
  // FListDue is kept in timer ticks, the unit TimerNow returns.
  FListDue = now + int64_t{ListMessageDelayMs} * TicksPerMillisecond;
  FListTimerID = TMessageTimer::Send(std::make_unique<TSerialListMessage>(), ListMessageDelayMs);
}

}  // namespace kvt
