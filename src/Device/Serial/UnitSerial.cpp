/*
 * Implements TSerial on a Linux serial device: Open maps the COM number to a device path, applies
 * the line settings and starts a reader thread. That thread polls the device and an event
 * descriptor, copies incoming bytes into a ring guarded by FLock, and wakes callers blocked in
 * Recieve or RecieveLine through FChanged. Events for the owner (bytes received, a write drained,
 * the reader ended) are gathered as bits in FNotifications and signalled on FNotify;
 * ProcessNotifications, run by the owner, turns them into handler calls. Every byte written or
 * read, and each connect, close and failure, is also recorded in the process protocol trace under
 * FTraceChannel.
 */
#include "Device/Serial/UnitSerial.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "DataSet/UnitFormat.h"
#include "Device/Serial/UnitProtocolTrace.h"
#include "Device/Serial/UnitSerialHandlerInternal.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "Platform/UnitErrorHook.h"
#include "Platform/UnitPortEnumeration.h"

namespace kvt {

namespace {

constexpr std::string_view SerialModule = "UnitSerial";
// Masking only wraps correctly when SerialRingSize is a power of two; for example with 8 slots,
// write 3 and read 5 give (3 - 5) & 7 = 6 bytes held.
constexpr int32_t RingMask = SerialRingSize - 1;
// One slot always stays empty, because a full ring would have read == write and Count would then
// report 0.
constexpr int32_t RingCapacity = SerialRingSize - 1;
// How long Open waits for the reader thread to report that it runs.
constexpr std::chrono::milliseconds ThreadSyncTimeout{1000};
// How often the reader looks at the driver's output queue while a write drains.
constexpr std::chrono::milliseconds TransmitPollPeriod{2};

[[noreturn]] void RaiseSystemError(int Errno, const char* Call, const std::string& Device) {
  throw ESerialOSError(Errno, Format("(Low level): %s failed with code %d", Call, Errno), Device);
}

// Bits of the flag word.
constexpr uint32_t OptionBit(TSerialOption Option) {
  // Indexed by the option's numeric value. Bits 4-5 and 12-13 are never used here because the DTR
  // and RTS fields below occupy them; for example option 3 maps to bit 6, which is 0x40.
  constexpr uint8_t bits[] = {1, 2, 3, 6, 7, 8, 9, 10, 11, 14};
  return 1u << bits[Option];
}
constexpr int DtrShift = 4, RtsShift = 12;
constexpr uint32_t DtrMask = 3u << DtrShift, RtsMask = 3u << RtsShift;

}  // namespace

ESerialOSError::ESerialOSError(int Errno, const std::string& Text, std::string Device, std::string Hint)
    : ESerialException(Text), FErrno(Errno), FDevice(std::move(Device)), FHint(std::move(Hint)) {}

TSerialLine SerialLineOf(int32_t BaudRate, int32_t ByteSize, TSerialParity Parity, TSerialStopBits StopBits,
                         uint32_t Flags) {
  TSerialLine line;
  line.BaudRate = BaudRate;
  line.ByteSize = ByteSize;
  line.Parity = Parity;
  line.StopBits = StopBits;
  // The flag word's two-bit DTR field has a fourth value that also means handshake.
  line.DTR = static_cast<TSerialDTR>(std::min<uint32_t>((Flags & DtrMask) >> DtrShift, sDTRHandshake));
  line.RTS = static_cast<TSerialRTS>((Flags & RtsMask) >> RtsShift);
  // Tests each option from soParityChecking through soAbortOnError by its numeric value and
  // includes those whose flag bit is set.
  for (uint8_t option = soParityChecking; option <= soAbortOnError; ++option)
    if ((Flags & OptionBit(TSerialOption(option))) != 0) line.Options.Include(TSerialOption(option));
  return line;
}

// ---- the reader thread ----------------------------------------------------------------------

class TSerialThread {
public:
  // The receive ring is allocated at its full size here, so the reader thread never allocates for
  // it.
  TSerialThread(TSerial& Serial, platform::TSerialDevice& Device)
      : FSerial(Serial), FDevice(Device), FRxBuffer(std::make_unique<uint8_t[]>(SerialRingSize)) {}
  ~TSerialThread() { Terminate(); }

  void Start() { FHandle = std::thread([this] { Execute(); }); }
  // The flag is set before the event is signalled, so the thread sees it as soon as poll returns.
  // Because join only runs while the thread is joinable, the destructor calling this a second time
  // does nothing.
  void Terminate() noexcept {
    FTerminated = true;
    FEvent.Signal();
    if (FHandle.joinable()) FHandle.join();
  }
  // Waking the poll makes the next loop use the short 2 ms timeout instead of waiting forever, so
  // a drained output queue gets noticed.
  void WatchTransmit() noexcept {
    FTxWatch = true;
    FEvent.Signal();
  }
  bool Running() const noexcept { return FRunning; }

  // The ring, the mutex that guards it and the condition variable its waiters sleep on
  // live here together: every member below is used with FLock held, and every change a
  // waiter waits for (bytes, a line end, the start, the end of the reader) is made under
  // FLock before FChanged is notified, so no wake-up is lost.
  int32_t Count() const noexcept { return (FRxWrite - FRxRead) & RingMask; }
  int32_t SearchEOL(std::string_view LineEnd);
  void CopyOut(void* Target, int32_t Size);
  // The search cache counts offsets from FRxRead, so any advance of the read position invalidates
  // it.
  void Discard(int32_t Size) noexcept {
    FRxRead = (FRxRead + Size) & RingMask;
    FLastScanRx = -1;
  }
  void Clear() noexcept { Discard(Count()); }
  // A byte count that is waited for takes precedence over a line end that is waited for. Store
  // uses the result to decide whether notify_all is needed.
  bool WaitSatisfied() { return FBytesNeeded > 0 ? Count() >= FBytesNeeded : !FEOLNeeded.empty() && SearchEOL(FEOLNeeded) >= 0; }

  std::mutex FLock;
  std::condition_variable FChanged;  // wakes a caller waiting for bytes, a line end or the start
  bool FStarted = false;
  int32_t FBytesNeeded = 0;   // a reader waits for this many bytes; 0: none
  std::string FEOLNeeded;     // a reader waits for this line end; empty: none

private:
  uint8_t At(int32_t Offset) const noexcept { return FRxBuffer[static_cast<std::size_t>((FRxRead + Offset) & RingMask)]; }
  void Execute();
  bool ReceiveStep();
  void Store(std::span<const uint8_t> Data);
  void MakeRoom(int32_t Needed);

  TSerial& FSerial;
  platform::TSerialDevice& FDevice;
  platform::TEventFd FEvent;  // wakes the thread: termination, a write to watch
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{true};
  std::atomic<bool> FTxWatch{false};
  std::unique_ptr<uint8_t[]> FRxBuffer;
  int32_t FRxRead = 0, FRxWrite = 0;
  int32_t FLastScanRx = -1;  // bytes already searched for FLastScanEOL; -1: start again
  std::string FLastScanEOL;
  std::thread FHandle;
};

// Searches incrementally. When nothing is found, it remembers how many start positions were
// already checked for this line end; for example 10 bytes and "\r\n" leave 9, and a later call
// after 3 more bytes checks only positions 9 to 11. Store only appends, so the cache stays valid
// until Discard.
int32_t TSerialThread::SearchEOL(std::string_view LineEnd) {
  const int32_t count = Count(), length = static_cast<int32_t>(LineEnd.size());
  int32_t start = FLastScanRx >= 0 && FLastScanEOL == LineEnd ? FLastScanRx : 0;
  for (int32_t p = start; p + length <= count; ++p) {
    int32_t i = 0;
    while (i < length && At(p + i) == static_cast<uint8_t>(LineEnd[static_cast<std::size_t>(i)])) ++i;
    if (i == length) return p;
  }
  // With fewer bytes than the line end, this clamps to 0, so the next search starts again from the
  // beginning.
  FLastScanRx = std::max(0, count - length + 1);
  FLastScanEOL = LineEnd;
  return -1;
}

// The caller must hold FLock and pass Size <= Count(). For a 16-byte ring with read at 14 and Size
// 5, two bytes come from 14-15 and three from 0; when nothing wraps, the second copy moves 0
// bytes.
void TSerialThread::CopyOut(void* Target, int32_t Size) {
  auto* out = static_cast<uint8_t*>(Target);
  const int32_t first = std::min(Size, SerialRingSize - FRxRead);
  std::memcpy(out, &FRxBuffer[static_cast<std::size_t>(FRxRead)], static_cast<std::size_t>(first));
  std::memcpy(out + first, &FRxBuffer[0], static_cast<std::size_t>(Size - first));
  Discard(Size);
}

// A full ring: drop the oldest bytes, at least Needed, up to and including the next line
// feed, so that what stays starts with a line. Without a line feed the whole ring goes.
void TSerialThread::MakeRoom(int32_t Needed) {
  const int32_t count = Count();
  int32_t drop = count;
  // Starting at Needed - 1 guarantees that drop = p + 1 is at least Needed. For example, with 100
  // bytes held, 10 needed and a line feed at 40, 41 bytes go.
  for (int32_t p = std::max(0, Needed - 1); p < count; ++p) {
    if (At(p) == '\n') {
      drop = p + 1;
      break;
    }
  }
  Discard(drop);
  serial::Log(llMinimal, lcWarning,
      Format("TSerial: receive buffer full on %s; %d bytes dropped up to the next line end", FDevice.Path(), drop));
}

void TSerialThread::Store(std::span<const uint8_t> Data) {
  // A read larger than the ring keeps only its newest bytes, which ensures that MakeRoom can
  // always free enough space.
  if (Data.size() > static_cast<std::size_t>(RingCapacity)) Data = Data.last(static_cast<std::size_t>(RingCapacity));
  const auto size = static_cast<int32_t>(Data.size());
  bool wake;
  {
    std::lock_guard lock(FLock);
    if (size > RingCapacity - Count()) MakeRoom(size - (RingCapacity - Count()));
    const int32_t first = std::min(size, SerialRingSize - FRxWrite);
    std::memcpy(&FRxBuffer[static_cast<std::size_t>(FRxWrite)], Data.data(), static_cast<std::size_t>(first));
    std::memcpy(&FRxBuffer[0], Data.data() + first, static_cast<std::size_t>(size - first));
    FRxWrite = (FRxWrite + size) & RingMask;
    // notify_all is called after the lock is released, and only when a waiter's condition is now
    // met, so plain arrivals wake nobody.
    wake = WaitSatisfied();
  }
  if (wake) FChanged.notify_all();
}

// Reads everything the driver holds. False when the device hung up or failed.
bool TSerialThread::ReceiveStep() {
  // The read is capped at the ring's capacity. The bytes are traced before Store, so the trace
  // keeps them even if MakeRoom later drops them.
  platform::TReadResult read = FDevice.ReadAvailable(static_cast<std::size_t>(RingCapacity));
  ProtocolTrace().Record(FSerial.FTraceChannel, TTraceDirection::DeviceToHost, read.data);
  if (!read.data.empty()) {
    Store(read.data);
    FSerial.Notify(TSerial::nfReceived);
  }
  // Data that came together with a hang-up or an error has already been stored and announced
  // before the reader stops.
  if (read.end == platform::TReadEnd::HangUp) {
    serial::Log(llNormal, lcWarning, Format("TSerial: %s hung up", FDevice.Path()));
    ProtocolTrace().Failure(FSerial.FTraceChannel, Format("%s hung up", FDevice.Path()));
    return false;
  }
  if (read.end == platform::TReadEnd::Error) {
    serial::Log(llMinimal, lcError, Format("TSerial: reading %s failed with code %d", FDevice.Path(), read.error));
    ProtocolTrace().Failure(FSerial.FTraceChannel, Format("reading %s failed with code %d", FDevice.Path(), read.error));
    return false;
  }
  return true;
}

void TSerialThread::Execute() {
  pthread_setname_np(pthread_self(), "TSerialThread");
  {
    std::lock_guard lock(FLock);
    // Open holds FLock and waits for this flag, with a limit of one second.
    FStarted = true;
  }
  FChanged.notify_all();
  try {
    while (!FTerminated) {
      pollfd fds[2] = {{FDevice.Fd(), POLLIN, 0}, {FEvent.Fd(), POLLIN, 0}};
      // A negative timeout makes poll wait with no limit; the 2 ms period applies only while a
      // write is being watched.
      const auto timeout = FTxWatch ? TransmitPollPeriod : std::chrono::milliseconds(-1);
      if (platform::PollRetrying(fds, timeout) < 0) platform::ThrowLastError("poll", FDevice.Path());
      // Draining the event descriptor keeps the next poll from returning at once for the same
      // signal.
      if (fds[1].revents != 0) FEvent.Consume();
      if (FTerminated) break;
      if ((fds[0].revents & POLLIN) != 0 && !ReceiveStep()) break;
      // Hang-up or error bits without POLLIN end the loop here. When POLLIN is set, ReceiveStep
      // sees the hang-up itself through the read result.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
        serial::Log(llNormal, lcWarning, Format("TSerial: %s reports a hang-up or an error", FDevice.Path()));
        ProtocolTrace().Failure(FSerial.FTraceChannel, Format("%s reports a hang-up or an error", FDevice.Path()));
        break;
      }
      if (FTxWatch && FDevice.OutputQueueLength() == 0) {
        FTxWatch = false;
        FSerial.Notify(TSerial::nfTransmitted);
      }
    }
  } catch (const std::exception& e) {
    serial::Log(llMinimal, lcError, Format("TSerial: the reader of %s ended: %s", FDevice.Path(), e.what()));
  }
  {
    // Set under FLock so that callers waiting with the !Running() condition cannot miss the
    // change.
    std::lock_guard lock(FLock);
    FRunning = false;
  }
  FChanged.notify_all();
  // nfEnded is sent only when the reader stopped on its own, not when Terminate stopped it.
  if (!FTerminated) FSerial.Notify(TSerial::nfEnded);
}

// ---- the component --------------------------------------------------------------------------

TSerial::TSerial() = default;

TSerial::~TSerial() {
  // The data handlers are cleared before Close; Close still calls the debug handler.
  FDataRecieved = nullptr;
  FDataTransmitted = nullptr;
  Close();
}

void TSerial::CheckActive(const char* Member, bool MustBeActive) const {
  if (Active() != MustBeActive)
    throw ESerialException(Format("TSerial: Cannot change %s while %s.", Member, Active() ? "active" : "inactive"));
}

void TSerial::SetCOMPort(int32_t Value) {
  CheckActive("COMPort property", false);
  FCOMPort = Value;
}

// The reader thread reads FTraceChannel without a lock, so the channel may change only while the
// port is closed.
void TSerial::SetTraceChannel(TTraceChannel Channel) {
  CheckActive("TraceChannel property", false);
  FTraceChannel = Channel;
}

void TSerial::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value)
    Open();
  else
    Close();
}

// The settings are converted into a platform request. A configuration error is raised as
// ESerialOSError under the name SetCommState. Values the driver approximated are logged at the
// details level, values it refused as warnings, and options with no equivalent as details.
void TSerial::ApplySettings(int32_t BaudRate, int32_t ByteSize, TSerialParity Parity, TSerialStopBits StopBits,
                           uint32_t Flags) {
  const TSerialLineRequest request = SerialLineRequest(SerialLineOf(BaudRate, ByteSize, Parity, StopBits, Flags));
  platform::TAppliedSettings applied;
  try {
    applied = FCOMFile->Configure(request.Settings);
  } catch (const platform::ESystemError& e) {
    RaiseSystemError(e.Errno(), "SetCommState", FCOMFile->Path());
  }
  for (const std::string& line : applied.approximations)
    serial::Log(llDetails, lcLogic, "TSerial: " + FCOMFile->Path() + ": " + line);
  for (const std::string& line : applied.refused)
    serial::Log(llNormal, lcWarning, "TSerial: " + FCOMFile->Path() + ": " + line);
  if (!request.Unsupported.empty())
    serial::Log(llDetails, lcLogic, "TSerial: no Linux equivalent, ignored: " + request.Unsupported);
}

template <class T>
void TSerial::ChangeLineSetting(T& Field, T Value) {
  const T old = Field;
  Field = Value;
  if (!Active()) return;
  try {
    ApplySettings(FBaudRate, FByteSize, FParity, FStopBits, FFlags);
  } catch (...) {
    Field = old;
    throw;
  }
}

void TSerial::SetBaudRate(int32_t Value) {
  if (Value < 300) throw ESerialException("TSerial: Baudrate value invalid");
  ChangeLineSetting(FBaudRate, Value);
}

void TSerial::SetByteSize(int32_t Value) {
  if (Value < 5 || Value > 8) throw ESerialException("TSerial: ByteSize value invalid");
  ChangeLineSetting(FByteSize, Value);
}

void TSerial::SetParity(TSerialParity Value) { ChangeLineSetting(FParity, Value); }
void TSerial::SetStopBits(TSerialStopBits Value) { ChangeLineSetting(FStopBits, Value); }

// The limits follow the buffer size, rounding down; 4096 gives XOff 2048 and XOn 3072, and 10
// gives XOff 5 and XOn 6.
void TSerial::SetRxBufferSize(int32_t Value) {
  CheckActive("RxBufferSize property", false);
  if (Value < 1) throw ESerialException("TSerial: RxBufferSize value invalid");
  FRxBufferSize = Value;
  FXOffLimit = Value / 2;
  FXOnLimit = Value / 4 * 3;
}

void TSerial::SetTxBufferSize(int32_t Value) {
  CheckActive("TxBufferSize property", false);
  if (Value <= 0) throw ESerialException("TSerial: TxBufferSize value invalid");
  FTxBufferSize = Value;
}

// The limits size the driver's flow control on Windows; Linux has no such setting, so
// changing them changes nothing on the line.
void TSerial::SetXOnLimit(int32_t Value) { FXOnLimit = Value; }
void TSerial::SetXOffLimit(int32_t Value) { FXOffLimit = Value; }

// Only the bits in Mask change; for example, Mask 0x30 with Bits 0x20 clears bits 4-5 and then
// sets bit 5.
void TSerial::SetFlagBits(uint32_t Mask, uint32_t Bits) { ChangeLineSetting(FFlags, (FFlags & ~Mask) | (Bits & Mask)); }

bool TSerial::Option(TSerialOption Option) const noexcept { return (FFlags & OptionBit(Option)) != 0; }
void TSerial::SetOption(TSerialOption Option, bool Value) { SetFlagBits(OptionBit(Option), Value ? ~0u : 0u); }
// Returns the raw two-bit field, which can be 3, whereas SerialLineOf clamps that value to
// sDTRHandshake.
TSerialDTR TSerial::DTR() const noexcept { return static_cast<TSerialDTR>((FFlags & DtrMask) >> DtrShift); }
void TSerial::SetDTR(TSerialDTR Value) { SetFlagBits(DtrMask, uint32_t(Value) << DtrShift); }
TSerialRTS TSerial::RTS() const noexcept { return static_cast<TSerialRTS>((FFlags & RtsMask) >> RtsShift); }
void TSerial::SetRTS(TSerialRTS Value) { SetFlagBits(RtsMask, uint32_t(Value) << RtsShift); }

int TSerial::Handle() const noexcept { return FCOMFile ? FCOMFile->Fd() : -1; }

const std::string& TSerial::Device() const noexcept {
  // A static empty string keeps the returned reference valid while no device is open.
  static const std::string none;
  return FCOMFile ? FCOMFile->Path() : none;
}

bool TSerial::ReaderRunning() const noexcept { return FThread && FThread->Running(); }

int32_t TSerial::RxBufferCount() const {
  CheckActive("RxBufferCount property", true);
  // The reader thread moves FRxWrite, so the count is read under its lock.
  std::lock_guard lock(FThread->FLock);
  return FThread->Count();
}

// A COM number with no known path fails as ENOENT under the name CreateFile. The settings are
// applied before the reader starts. Stale notification bits from an earlier session are cleared,
// and the lock is taken before Start so the wait below is in place before the thread reports.
void TSerial::Open() {
  if (Active()) RaiseAssertion("TSerial.Open: the port is open already", SerialModule);
  const std::optional<std::string> path = platform::TPortNumbers::Global().PathOf(FCOMPort);
  if (!path) RaiseSystemError(ENOENT, "CreateFile", Format("COM%d", FCOMPort));
  try {
    FCOMFile = std::make_unique<platform::TSerialDevice>(platform::TSerialDevice::Open(*path));
  } catch (const platform::ESystemError& e) {
    throw ESerialOSError(e.Errno(), Format("(Low level): CreateFile failed with code %d", e.Errno()), *path,
                         e.Hint());
  }
  try {
    ApplySettings(FBaudRate, FByteSize, FParity, FStopBits, FFlags);
    FNotifications = 0;
    FThread = std::make_unique<TSerialThread>(*this, *FCOMFile);
    std::unique_lock lock(FThread->FLock);
    FThread->Start();
    if (!FThread->FChanged.wait_for(lock, ThreadSyncTimeout, [this] { return FThread->FStarted; }))
      throw ESerialException("TSerial: Thread sync timeout.");
  } catch (...) {
    // The thread is destroyed, and thereby joined, before the device it refers to is closed.
    FThread.reset();
    FCOMFile.reset();
    throw;
  }
  serial::Log(llNormal, lcLogic, Format("TSerial: %s opened at %d baud", *path, FBaudRate));
  ProtocolTrace().Note(FTraceChannel, Format("connected %s at %d baud", *path, FBaudRate));
  Debug(deConnect, nullptr, 0, 0);
}

// The same order as in Open's failure path: the reader is joined before the device closes. The
// path is copied first for the log and the trace. A failing debug handler is only logged and
// reported, because Close must not throw.
void TSerial::Close() noexcept {
  if (!Active()) return;
  FThread->Terminate();
  FThread.reset();
  const std::string path = FCOMFile->Path();
  FCOMFile.reset();
  FNotifications = 0;
  serial::Log(llNormal, lcLogic, "TSerial: " + path + " closed");
  ProtocolTrace().Note(FTraceChannel, "closed " + path);
  try {
    Debug(deDisconnect, nullptr, 0, 0);
  } catch (const std::exception& e) {
    const std::string text = std::string("TSerial: debug handler failed: ") + e.what();
    serial::Log(llMinimal, lcBug, text);
    platform::ReportCaughtError(text, "UnitSerial.TSerial.Close");
  }
}

// The timeout is clamped to at least 0, and only the bytes actually written are traced. A write
// error is raised after the debug call. A short write either throws or returns written +
// INT32_MIN; for example 3 of 10 bytes gives -2147483645. Transmit watching starts only when a
// transmit handler is set.
int32_t TSerial::Send(const void* Buffer, int32_t BufferSize, int32_t TimeOut, bool RaiseExcept) {
  CheckActive("Send method", true);
  if (BufferSize <= 0) return 0;
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(Buffer), static_cast<std::size_t>(BufferSize));
  const platform::TWriteResult result = FCOMFile->Write(bytes, std::chrono::milliseconds(std::max(TimeOut, 0)));
  ProtocolTrace().Record(FTraceChannel, TTraceDirection::HostToDevice, bytes.first(result.written));
  const auto written = static_cast<int32_t>(result.written);
  Debug(deSend, Buffer, BufferSize, written);
  if (result.error != 0) RaiseSystemError(result.error, "WriteFile", FCOMFile->Path());
  if (written > 0 && FDataTransmitted) FThread->WatchTransmit();
  if (written == BufferSize) return written;
  if (RaiseExcept) throw ESerialException("TSerial: Send method timed out");
  return written + INT32_MIN;
}

// An empty string returns 0 without checking that the port is open. Otherwise a short write always
// throws.
int32_t TSerial::Send(std::string_view S, int32_t TimeOut) {
  if (S.empty()) return 0;
  return Send(S.data(), static_cast<int32_t>(S.size()), TimeOut, true);
}

// If too few bytes are held and Timeout > 0, FBytesNeeded lets Store wake this wait once enough
// have arrived. The wait also ends when the reader stops. With OnlyAll, nothing is taken unless
// BufferSize bytes are there; otherwise as many as there are, up to BufferSize, are taken.
int32_t TSerial::Recieve(void* Buffer, int32_t BufferSize, int32_t Timeout, bool OnlyAll) {
  CheckActive("Recieve method", true);
  if (BufferSize <= 0) return 0;
  int32_t taken = 0;
  {
    std::unique_lock lock(FThread->FLock);
    TSerialThread& t = *FThread;
    if (t.Count() < BufferSize && Timeout > 0) {
      t.FBytesNeeded = BufferSize;
      t.FChanged.wait_for(lock, std::chrono::milliseconds(Timeout), [&] { return t.Count() >= BufferSize || !t.Running(); });
      t.FBytesNeeded = 0;
    }
    const int32_t count = t.Count();
    if (count >= BufferSize || !OnlyAll) {
      taken = std::min(count, BufferSize);
      t.CopyOut(Buffer, taken);
    }
  }
  Debug(deRecv, Buffer, BufferSize, taken);
  return taken;
}

// On success, Line holds the text before the first line end, and the line end itself is discarded.
// False means no line end is buffered yet.
bool TSerial::TakeLine(std::string_view LineEnd, std::string& Line) {
  CheckActive("Recieve method", true);
  if (LineEnd.empty()) RaiseAssertion("TSerial.RecieveLine: empty line end", SerialModule);
  {
    std::lock_guard lock(FThread->FLock);
    const int32_t p = FThread->SearchEOL(LineEnd);
    if (p < 0) return false;
    Line.resize(static_cast<std::size_t>(p));
    FThread->CopyOut(Line.data(), p);
    FThread->Discard(static_cast<int32_t>(LineEnd.size()));
  }
  Debug(deRecv, Line.data(), static_cast<int32_t>(Line.size()), static_cast<int32_t>(Line.size()));
  Debug(dePurge, LineEnd.data(), static_cast<int32_t>(LineEnd.size()), static_cast<int32_t>(LineEnd.size()));
  return true;
}

// A Timeout of 0 or less never waits. While waiting, FEOLNeeded lets Store wake this caller once
// the line end arrives. An empty result means either that no line end came in time or that the
// line was empty.
std::string TSerial::RecieveLine(std::string_view LineEnd, int32_t Timeout) {
  std::string line;
  if (TakeLine(LineEnd, line) || Timeout <= 0) return line;
  {
    std::unique_lock lock(FThread->FLock);
    TSerialThread& t = *FThread;
    t.FEOLNeeded = LineEnd;
    t.FChanged.wait_for(lock, std::chrono::milliseconds(Timeout), [&] { return t.SearchEOL(LineEnd) >= 0 || !t.Running(); });
    t.FEOLNeeded.clear();
  }
  TakeLine(LineEnd, line);
  return line;
}

// The driver's queues are purged first; the ring is then emptied under its lock only when input is
// purged.
void TSerial::Purge(bool RxBuffer, bool TxBuffer) {
  CheckActive("Purge method", true);
  if (!RxBuffer && !TxBuffer) return;
  try {
    FCOMFile->Purge(RxBuffer && TxBuffer ? platform::TPurge::Both
                    : RxBuffer           ? platform::TPurge::Input
                                         : platform::TPurge::Output);
  } catch (const platform::ESystemError& e) {
    RaiseSystemError(e.Errno(), "PurgeComm", FCOMFile->Path());
  }
  if (RxBuffer) {
    std::lock_guard lock(FThread->FLock);
    FThread->Clear();
  }
  Debug(dePurge, nullptr, 0, 0);
}

void TSerial::Notify(TNotification What) noexcept {
  // Callable from any thread; bits accumulate until the owner runs ProcessNotifications.
  FNotifications.fetch_or(What);
  FNotify.Signal();
}

void TSerial::ProcessNotifications() {
  // Consuming the signal before taking the bits ensures that a Notify arriving in between leaves
  // both its bit and a fresh signal.
  FNotify.Consume();
  const uint32_t pending = FNotifications.exchange(0);
  // Received bytes are handled before the end of the reader, so lines that arrived
  // right before a hang-up are still taken.
  if ((pending & nfReceived) != 0 && Active() && FDataRecieved) FDataRecieved(this);
  // Each handler runs only while the port is still open, because an earlier handler may have
  // closed it.
  if ((pending & nfTransmitted) != 0 && Active() && FDataTransmitted) FDataTransmitted(this);
  if ((pending & nfEnded) != 0 && Active() && FReaderEnded) FReaderEnded(this);
}

void TSerial::Debug(TDebugEventType Type, const void* Buffer, int32_t Size, int32_t Transferred) {
  if (FOnDebug) FOnDebug(this, Type, Buffer, Size, Transferred);
}

}  // namespace kvt
