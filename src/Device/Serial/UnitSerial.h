#pragma once
// TSerial: a serial port component with a reader thread of its own, used where a device
// talks plain text and nobody needs the message bus (the money counters' printer output).
//
//   TSerial serial;
//   serial.SetCOMPort(platform::TPortNumbers::Global().NumberFor("/dev/ttyUSB0"));
//   serial.SetOnDataRecieved(TSerialNotifyEvent(this, &TMyLink::DataRecieved));
//   serial.SetActive(true);                  // opens, configures, starts the reader
//   ...
//   void TMyLink::DataRecieved(TSerial* Sender) {   // on the owner's thread
//     std::string line;
//     while (Sender->TakeLine("\n", line)) Process(line);
//   }
//
// The reader thread polls the device and a wake-up eventfd, reads everything that arrived
// into a 64 KiB ring and tells the owner's thread through another eventfd (`NotifyFd`). It
// never waits for the owner: closing the port joins the reader, and a reader that waited
// for the owner's thread would deadlock there. The owner's event loop watches `NotifyFd`
// (a QSocketNotifier in UnitSerialQt) and calls `ProcessNotifications`, which runs
// OnDataRecieved, OnDataTransmitted and OnReaderEnded on that thread.
//
// The ring is shared under a mutex. When bytes arrive for a full ring (a line that never
// ends), the oldest bytes are dropped up to the next line feed and the drop is logged, so
// the reader keeps receiving instead of giving up.
//
// Linux has no COM numbers: `COMPort` is a number of the process-wide table of
// platform::TPortNumbers, which port enumeration fills.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "DataSet/UnitEvents.h"
#include "Device/Serial/UnitProtocolTrace.h"
#include "Device/Serial/UnitSerialHandler.h"
#include "Platform/UnitFileDescriptor.h"
#include "Platform/UnitTermios.h"

namespace kvt {

enum TDebugEventType : uint8_t { deSend, deRecv, dePurge, deConnect, deDisconnect, deMemo };

class TSerial;
class TSerialThread;

using TSerialNotifyEvent = TEvent<void(TSerial* Sender)>;
// Traffic for diagnostics: the bytes concerned and how many of them were transferred.
using TDebugEvent = TEvent<void(TSerial* Sender, TDebugEventType EventType, const void* Buffer,
                                int32_t BufferSize, int32_t TransferSize)>;

// An operating-system call failed. The text keeps the component's wording ("(Low level):
// CreateFile failed with code 2"); Errno, Device and Hint (the dialout group after EACCES)
// carry the facts.
class ESerialOSError : public ESerialException {
public:
  ESerialOSError(int Errno, const std::string& Text, std::string Device, std::string Hint = {});
  int Errno() const noexcept { return FErrno; }
  const std::string& Device() const noexcept { return FDevice; }
  const std::string& Hint() const noexcept { return FHint; }

private:
  int FErrno;
  std::string FDevice;
  std::string FHint;
};

// The initial flag word: binary mode, DTR enabled, RTS enabled.
inline constexpr uint32_t SerialDefaultFlags = 0x1011;
// Bytes the ring holds at most (one slot stays free).
inline constexpr int32_t SerialRingSize = 0x10000;

// The line TSerial's properties ask for: rate, data bits, parity and stop bits, and what the
// flag word asks for (DTR/RTS, the options). SerialLineRequest turns it into termios
// settings, as it does for the serial port service.
TSerialLine SerialLineOf(int32_t BaudRate, int32_t ByteSize, TSerialParity Parity, TSerialStopBits StopBits,
                         uint32_t Flags);

class TSerial {
public:
  TSerial();
  // Clears the notification events, then closes the port.
  ~TSerial();
  TSerial(const TSerial&) = delete;
  TSerial& operator=(const TSerial&) = delete;

  // ---- properties (setters raise ESerialException with the component's texts)
  int32_t COMPort() const noexcept { return FCOMPort; }
  void SetCOMPort(int32_t Value);  // only while inactive
  bool Active() const noexcept { return FThread != nullptr; }
  void SetActive(bool Value);
  int32_t BaudRate() const noexcept { return FBaudRate; }
  void SetBaudRate(int32_t Value);  // at least 300
  int32_t ByteSize() const noexcept { return FByteSize; }
  void SetByteSize(int32_t Value);  // 5..8
  TSerialParity Parity() const noexcept { return FParity; }
  void SetParity(TSerialParity Value);
  TSerialStopBits StopBits() const noexcept { return FStopBits; }
  void SetStopBits(TSerialStopBits Value);
  int32_t RxBufferSize() const noexcept { return FRxBufferSize; }
  // Only while inactive; also sets XOffLimit to half and XOnLimit to three quarters of it.
  void SetRxBufferSize(int32_t Value);
  int32_t TxBufferSize() const noexcept { return FTxBufferSize; }
  void SetTxBufferSize(int32_t Value);  // only while inactive
  int32_t XOnLimit() const noexcept { return FXOnLimit; }
  void SetXOnLimit(int32_t Value);
  int32_t XOffLimit() const noexcept { return FXOffLimit; }
  void SetXOffLimit(int32_t Value);
  // ParityChecking, OutxCtsFlow, OutxDsrFlow, DsrSensitivity, TXContinueOnXoff, OutX, InX,
  // ErrorChar, DiscardNullBytes, AbortOnError: one bit each of the flag word.
  bool Option(TSerialOption Option) const noexcept;
  void SetOption(TSerialOption Option, bool Value);
  TSerialDTR DTR() const noexcept;
  void SetDTR(TSerialDTR Value);
  TSerialRTS RTS() const noexcept;
  void SetRTS(TSerialRTS Value);
  uint32_t Flags() const noexcept { return FFlags; }
  // The protocol trace's section of this port's bytes (the money counter's by default).
  TTraceChannel TraceChannel() const noexcept { return FTraceChannel; }
  void SetTraceChannel(TTraceChannel Channel);  // only while inactive

  // The open device's descriptor, -1 while inactive.
  int Handle() const noexcept;
  // The device path COMPort stands for while active.
  const std::string& Device() const noexcept;
  // Bytes waiting in the ring; only while active.
  int32_t RxBufferCount() const;
  // False once the reader thread has ended (hang-up, device error) while still active.
  bool ReaderRunning() const noexcept;

  // ---- operations (only while active)
  // Writes, waiting at most TimeOut ms. Returns the bytes written; on time-out raises
  // "TSerial: Send method timed out" when RaiseExcept is set, else returns the bytes
  // written plus -2^31. A TimeOut of 0 or less writes what the driver takes at once.
  int32_t Send(const void* Buffer, int32_t BufferSize, int32_t TimeOut, bool RaiseExcept);
  int32_t Send(std::string_view S, int32_t TimeOut);
  // Up to BufferSize bytes: BufferSize when that many arrive within Timeout ms, else what
  // is stored (nothing when OnlyAll is set).
  int32_t Recieve(void* Buffer, int32_t BufferSize, int32_t Timeout, bool OnlyAll);
  // One line ending with LineEnd, without it; empty when none is complete within Timeout ms
  // (0: no waiting).
  std::string RecieveLine(std::string_view LineEnd, int32_t Timeout);
  // One complete line, without waiting; false when none is stored. Unlike RecieveLine it
  // tells an empty line from no line.
  bool TakeLine(std::string_view LineEnd, std::string& Line);
  void Purge(bool RxBuffer, bool TxBuffer);

  // ---- events (run on the thread that calls ProcessNotifications)
  void SetOnDataRecieved(TSerialNotifyEvent Event) { FDataRecieved = Event; }
  void SetOnDataTransmitted(TSerialNotifyEvent Event) { FDataTransmitted = Event; }
  // The reader thread ended while the port was active (the device hung up or failed).
  void SetOnReaderEnded(TSerialNotifyEvent Event) { FReaderEnded = Event; }
  void SetOnDebugInfo(TDebugEvent Event) { FOnDebug = Event; }

  // Readable while notifications wait for the owner's thread.
  int NotifyFd() const noexcept { return FNotify.Fd(); }
  // Runs the waiting notifications: received data, transmit queue empty, reader ended.
  void ProcessNotifications();

private:
  friend class TSerialThread;
  enum TNotification : uint32_t { nfReceived = 1, nfTransmitted = 2, nfEnded = 4 };

  void Open();
  void Close() noexcept;
  void ApplySettings(int32_t BaudRate, int32_t ByteSize, TSerialParity Parity, TSerialStopBits StopBits,
                     uint32_t Flags);
  template <class T>
  void ChangeLineSetting(T& Field, T Value);
  void SetFlagBits(uint32_t Mask, uint32_t Bits);
  void CheckActive(const char* Member, bool MustBeActive) const;
  void Notify(TNotification What) noexcept;
  void Debug(TDebugEventType Type, const void* Buffer, int32_t Size, int32_t Transferred);

  int32_t FCOMPort = 1;
  std::unique_ptr<platform::TSerialDevice> FCOMFile;  // null while inactive
  std::unique_ptr<TSerialThread> FThread;  // the reader, with the ring and what guards it
  int32_t FRxBufferSize = 8192;
  int32_t FTxBufferSize = 8192;
  int32_t FBaudRate = TSerialLine{}.BaudRate;
  int32_t FByteSize = TSerialLine{}.ByteSize;
  uint32_t FFlags = SerialDefaultFlags;
  TSerialParity FParity = TSerialLine{}.Parity;
  TSerialStopBits FStopBits = TSerialLine{}.StopBits;
  int32_t FXOffLimit = 4096;
  int32_t FXOnLimit = 6144;
  TSerialNotifyEvent FDataTransmitted;
  TSerialNotifyEvent FDataRecieved;
  TSerialNotifyEvent FReaderEnded;
  TDebugEvent FOnDebug;
  TTraceChannel FTraceChannel = TTraceChannel::Counter;

  platform::TEventFd FNotify;
  std::atomic<uint32_t> FNotifications{0};
};

}  // namespace kvt
