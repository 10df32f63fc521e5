#pragma once
// The serial port service: the one owner of every serial port the scale link uses.
//
// TSerialHandler runs on its own worker endpoint "SERIAL" and serves SID_SERIAL. Other
// handlers never touch a port: they send it a connect, write or disconnect message, and
// the service answers the connect's sender with TSerialMessage events that carry the
// connection identifier chosen by the requester:
//
//   // The port number comes from EnumerateComPorts (found by its USB identifiers).
//   MessageSystem().Send(TSerialConnectMessage::CreateDefault(port, 17, GetID(), "9600/8N1"));
//   ...
//   void ProcessSerialMessage(TSerialMessage& M) {      // M.ID() == 17
//     switch (M.Event()) {
//       case seConnected: TSerialWriteMessage::SendWriteMessage(frame, 17); break;
//       case seRXData: Feed(M.Data()); break;           // every byte that arrived
//       case seConnectFailed: Retry(M.LastOSError()); break;  // an errno value
//       case seDisconnect: ...                          // closed; exactly once
//       case seTXData: break;                           // a write has left the port
//     }
//   }
//
// Ports are device nodes driven through termios (src/Platform). A port number stands for
// a device path in the process-wide table of platform::TPortNumbers; enumeration assigns
// the numbers. Each open port's descriptor is registered with the endpoint, so received
// bytes are read as soon as they arrive; the hot-plug source's descriptor is registered
// too, and a burst of device changes becomes one TSerialListMessage to
// SID_SERIAL_LISTENER, sent through a 350 ms one-shot timer.
//
// See docs/SerialService.md.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitGUID.h"
#include "MessageSystem/UnitMessageSystem.h"
#include "Platform/UnitHotPlug.h"
#include "Platform/UnitPortEnumeration.h"
#include "Device/Serial/UnitProtocolTrace.h"
#include "Platform/UnitTermios.h"

namespace kvt {

// Receiver of connect, disconnect and write messages.
inline constexpr TGUID SID_SERIAL{0xC51BDAF9, 0xE4FC, 0x476F, {0xBB, 0xEF, 0xE9, 0x24, 0x51, 0x35, 0x63, 0x7B}};
// Served by whoever wants to hear that the set of ports may have changed.
inline constexpr TGUID SID_SERIAL_LISTENER{0xCAC2ED22, 0x1BDA, 0x47C1, {0x97, 0x98, 0x94, 0xEC, 0xE0, 0x11, 0x2F, 0xF2}};

// ---- settings ---------------------------------------------------------------------------

enum TSerialParity : uint8_t { spEven, spMark, spNone, spOdd };
enum TSerialStopBits : uint8_t { ssOne, ssOneAndHalf, ssTwo };
enum TSerialDTR : uint8_t { sDTRDisable, sDTREnable, sDTRHandshake };
enum TSerialRTS : uint8_t { sRTSDisable, sRTSEnable, sRTSHandshake, sRTSToggle };
enum TSerialOption : uint8_t {
  soParityChecking,
  soOutxCtsFlow,
  soOutxDsrFlow,
  soDsrSensitivity,
  soTXContinueOnXoff,
  soOutX,
  soInX,
  soErrorChar,
  soDiscardNullBytes,
  soAbortOnError
};
// Data bits, 5..8.
using TSerialBits = int32_t;
enum TSerialEvent : uint8_t { seConnectFailed, seConnected, seDisconnect, seRXData, seTXData };

// A set of TSerialOption.
class TSerialOptions {
public:
  constexpr TSerialOptions() noexcept = default;
  constexpr TSerialOptions(std::initializer_list<TSerialOption> Options) noexcept {
    for (TSerialOption option : Options) Include(option);
  }
  constexpr bool Contains(TSerialOption Option) const noexcept { return (FBits >> Option) & 1u; }
  constexpr void Include(TSerialOption Option) noexcept { FBits = uint16_t(FBits | (1u << Option)); }
  constexpr void Exclude(TSerialOption Option) noexcept { FBits = uint16_t(FBits & ~(1u << Option)); }
  constexpr bool Empty() const noexcept { return FBits == 0; }
  constexpr bool operator==(const TSerialOptions&) const noexcept = default;

private:
  uint16_t FBits = 0;
};

// One serial line as both serial stacks ask for it (the service's connect message, and
// TSerial's properties and flag word), with the one set of defaults: 9600 baud, 8N1, DTR
// and RTS off, no options.
struct TSerialLine {
  int32_t BaudRate = 9600;
  TSerialBits ByteSize = 8;
  TSerialParity Parity = spNone;
  TSerialStopBits StopBits = ssOne;
  TSerialDTR DTR = sDTRDisable;
  TSerialRTS RTS = sRTSDisable;
  TSerialOptions Options;
};

// The termios settings of a line, and its options that have no Linux counterpart, named
// for the log ("TXContinueOnXoff ErrorChar DiscardNullBytes AbortOnError"; empty when none).
struct TSerialLineRequest {
  platform::TLineSettings Settings;
  std::string Unsupported;
};
TSerialLineRequest SerialLineRequest(const TSerialLine& Line);

// "seConnected", ... for logs and tools.
const char* SerialEventName(TSerialEvent Event) noexcept;

// An invalid COM string: "Invalid serial COM string: [%s]".
class ESerialException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Data bits outside 5..8.
class ESerialRangeError : public std::range_error {
public:
  using std::range_error::range_error;
};

// ---- messages ---------------------------------------------------------------------------

// Opens a port for FSender, who receives the events of the connection. The plain
// constructor sets the defaults: port 1, 9600 baud, 8N1, DTR and RTS off, queues of 8192
// bytes, XOn limit 6144, XOff limit 4096, no options.
class TSerialConnectMessage : public TSenderMessage {
  KVT_MESSAGE(TSerialConnectMessage, TSenderMessage)
  TSerialConnectMessage() noexcept : TSenderMessage(SID_SERIAL, TGUID{}) {}
  // The defaults, then the identifier, sender and port, then the COM string (which may
  // raise ESerialException, ESerialRangeError or EConvertError).
  static std::unique_ptr<TSerialConnectMessage> CreateDefault(int32_t COMPort, int64_t ID, const TGUID& Sender,
                                                              std::string_view COMString);

  int32_t FCOMPort = 1;
  int32_t FXOnLimit = 6144;
  int32_t FTxBufferSize = 8192;
  int32_t FBaudRate = TSerialLine{}.BaudRate;
  int32_t FXOffLimit = 4096;
  int32_t FRxBufferSize = 8192;
  TSerialParity FParity = TSerialLine{}.Parity;
  TSerialStopBits FStopBits = TSerialLine{}.StopBits;
  TSerialDTR FDTR = TSerialLine{}.DTR;
  TSerialRTS FRTS = TSerialLine{}.RTS;
  TSerialOptions FOptions;
  TSerialBits FBits = TSerialLine{}.ByteSize;
  int64_t FID = 0;  // chosen by the requester, echoed in every event

  int64_t ID() const noexcept { return FID; }
  int32_t COMPort() const noexcept { return FCOMPort; }
  int32_t BaudRate() const noexcept { return FBaudRate; }
  TSerialBits ByteSize() const noexcept { return FBits; }
  // Raises ESerialRangeError outside 5..8.
  void SetByteSize(TSerialBits Bits);
  TSerialParity Parity() const noexcept { return FParity; }
  TSerialStopBits Stopbits() const noexcept { return FStopBits; }
  TSerialDTR DTR() const noexcept { return FDTR; }
  TSerialRTS RTS() const noexcept { return FRTS; }
  int32_t RxBufferSize() const noexcept { return FRxBufferSize; }
  int32_t TxBufferSize() const noexcept { return FTxBufferSize; }
  int32_t XOnLimit() const noexcept { return FXOnLimit; }
  int32_t XOffLimit() const noexcept { return FXOffLimit; }
  TSerialOptions Options() const noexcept { return FOptions; }

  // "9600 8N1": baud rate, data bits, parity letter (E M N O), stop bits (1, 1.5, 2).
  std::string COMString() const;
  // Parses "9600/8N1", "9600,8N1" or "9600 8N1" (see docs/SerialService.md). Nothing is
  // changed when the text is refused.
  void SetCOMString(std::string_view Text);
};

// Closes the connection on FCOMPort; an unknown port is ignored.
class TSerialDisconnectMessage : public TSenderMessage {
  KVT_MESSAGE(TSerialDisconnectMessage, TSenderMessage)
  TSerialDisconnectMessage() noexcept : TSenderMessage(SID_SERIAL, TGUID{}) {}
  static std::unique_ptr<TSerialDisconnectMessage> CreateDefault(int32_t COMPort, const TGUID& Sender);

  int32_t FCOMPort = 0;
};

// Bytes for the connection FID; dropped without an event when there is none.
class TSerialWriteMessage : public TBaseMessage {
  KVT_MESSAGE(TSerialWriteMessage, TBaseMessage)
  TSerialWriteMessage() noexcept : TBaseMessage(SID_SERIAL) {}

  std::vector<uint8_t> FData;
  int64_t FID = 0;

  const std::vector<uint8_t>& Data() const noexcept { return FData; }
  int64_t ID() const noexcept { return FID; }

  // Sends the bytes (a copy) for connection ID; an empty payload sends nothing.
  static void SendWriteMessage(std::span<const uint8_t> Data, int64_t ID);
  // The bytes of a single-byte string, as they are.
  static void SendWriteMessage(std::string_view Data, int64_t ID);
};

// An event of one connection, sent to the sender of its connect message.
class TSerialMessage : public TBaseMessage {
  KVT_MESSAGE(TSerialMessage, TBaseMessage)
  TSerialMessage() noexcept = default;

  int64_t FID = 0;
  TSerialEvent FEvent = seConnectFailed;
  uint32_t FLastError = 0;    // errno of the failing call; seConnectFailed only
  std::vector<uint8_t> FData; // received bytes; seRXData only

  int64_t ID() const noexcept { return FID; }
  TSerialEvent Event() const noexcept { return FEvent; }
  uint32_t LastOSError() const noexcept { return FLastError; }
  const std::vector<uint8_t>& Data() const noexcept { return FData; }

  // Builds one event for Receiver and sends it. Error is the errno captured at the
  // failing call (seConnectFailed), never read here after other calls could change it.
  static void SendEventMessage(const TGUID& Receiver, TSerialEvent Event, std::vector<uint8_t> Data, int64_t ID,
                               uint32_t Error = 0);
};

// The set of ports may have changed: enumerate them again.
class TSerialListMessage : public TBaseMessage {
  KVT_MESSAGE(TSerialListMessage, TBaseMessage)
  TSerialListMessage() noexcept : TBaseMessage(SID_SERIAL_LISTENER) {}
};

// Internal: the endpoint delivers it to the service whenever the port's descriptor
// FHandle is readable or reports a hang-up or an error.
class TEventMessage : public TBaseMessage {
  KVT_MESSAGE(TEventMessage, TBaseMessage)
  TEventMessage() noexcept = default;
  TEventMessage(const TGUID& Receiver, int Handle) noexcept : TBaseMessage(Receiver), FHandle(Handle) {}
  int FHandle = -1;
};

// Internal: the hot-plug source's descriptor is readable.
class THotPlugMessage : public TBaseMessage {
  KVT_MESSAGE(THotPlugMessage, TBaseMessage)
  using TBaseMessage::TBaseMessage;
};

// ---- the port list ----------------------------------------------------------------------

// A record of the "COMPorts" dataset.
class TComportRecord : public TMemRecord {
public:
  int32_t COMPort() const;
  std::string Filename() const;      // the device path
  std::string PortName() const;
  std::string Manufacturer() const;
  std::string HardwareID() const;    // "USB\VID_04D8&PID_000A", upper case, or empty
  std::string VID() const;           // the four characters after "VID_" in HardwareID
  std::string PID() const;           // the four characters after "PID_" in HardwareID
};

inline constexpr std::string_view ComPortsSpecification = "COM:int#FILE:str;PortName:str;Manufacturer:str;HardwareID:str";

// The ports present now, as a new "COMPorts" dataset of TComportRecord, in the order of
// platform::EnumeratePorts (sysfs ports, then declared ports); COM is the port number
// the service takes in a connect message. Skipped declaration files are logged. Any
// thread.
IMemDataSet EnumerateComPorts(const platform::TEnumerationOptions& Options = {});

// The four characters after Marker ("VID_", "PID_") in a hardware id, or empty.
std::string HardwareIDPart(std::string_view HardwareID, std::string_view Marker);

// Two upper-case digits per byte, separated by one space: "4F 4B 0D 0A".
std::string SerialHexText(std::span<const uint8_t> Bytes);

// ---- the service ------------------------------------------------------------------------

// A record of the connection table ("COM connections": ComPort, ID, Handle).
class TConnectionRecord : public TMemRecord {
public:
  std::unique_ptr<platform::TSerialDevice> FDevice;
  TGUID FSender;
  bool FDiscardNullBytes = false;

  int FileHandle() const noexcept { return FDevice ? FDevice->Fd() : -1; }
  const std::string& Path() const noexcept;
};

inline constexpr std::string_view ConnectionsSpecification = "ComPort:int#ID:i64#Handle:i64#";

class TSerialHandler : public TMessageHandler {
public:
  using THotPlugFactory = std::function<std::unique_ptr<platform::IHotPlugSource>()>;

  // Delay of the port-list message after a device change; later changes within it are
  // covered by the same message.
  static constexpr uint32_t ListMessageDelayMs = 350;
  // Bound of one write: the constant plus the per-byte part for each byte.
  static constexpr std::chrono::milliseconds WriteTimeoutConstant{1000};
  static constexpr std::chrono::milliseconds WriteTimeoutPerByte{100};

  // With the machine's hot-plug source (udev monitor and the declared-ports directory).
  TSerialHandler();
  // With the source HotPlug makes on attach (null: no device-change notifications).
  explicit TSerialHandler(THotPlugFactory HotPlug);
  ~TSerialHandler() override;

  void ProcessAttach() override;
  void ProcessDetach() override;
  void ProcessSerialConnectMessage(TSerialConnectMessage& M);
  void ProcessSerialDisconnectMessage(TSerialDisconnectMessage& M);
  void ProcessSerialWriteMessage(TSerialWriteMessage& M);
  void ProcessEventMessage(TEventMessage& M);
  void ProcessHotPlugMessage(THotPlugMessage& M);

  // Other bounds for writes (tests); call before attaching.
  void SetWriteTimeouts(std::chrono::milliseconds Constant, std::chrono::milliseconds PerByte) noexcept {
    FWriteTimeoutConstant = Constant;
    FWriteTimeoutPerByte = PerByte;
  }

  // "SERIAL" thread, or once detached.
  int ConnectionCount() const noexcept { return FConnections->GetRecordCount(); }

private:
  TConnectionRecord* ByPort(int32_t Port) const;
  TConnectionRecord* ByID(int64_t ID) const;
  TConnectionRecord* ByHandle(int Handle) const;
  TConnectionRecord* ByPath(const std::string& Path) const;
  void ConnectFailed(const TSerialConnectMessage& M, int Error, const std::string& Text);
  void Open(const TSerialConnectMessage& M, const std::string& Path);
  void Close(TConnectionRecord* Connection);
  // A connection that failed (hang-up, read or write error, removal): logged, noted in the
  // protocol trace as a failure, closed.
  void CloseFailed(TConnectionRecord* Connection, const std::string& Why);
  void ScheduleListMessage();

  THotPlugFactory FHotPlugFactory;
  std::unique_ptr<platform::IHotPlugSource> FHotPlug;
  IMemDataSet FConnections;
  int FPortIndex = -1;
  int FIDIndex = -1;
  int FHandleIndex = -1;
  std::chrono::milliseconds FWriteTimeoutConstant = WriteTimeoutConstant;
  std::chrono::milliseconds FWriteTimeoutPerByte = WriteTimeoutPerByte;
  TGUID FListTimerID;
  int64_t FListDue = 0;  // a list message is on its way until then (timer clock, TimerNow)
  // The protocol trace's section for this service's bytes: it serves the scale's link.
  TTraceChannel FTraceChannel = TTraceChannel::Scale;
};

// Attaches a TSerialHandler to "SERIAL" and registers it for the orderly shutdown.
// Needs the timer service for the port-list messages.
TRef<TSerialHandler> StartSerialService();

}  // namespace kvt
