// A serial device node driven through termios: exclusive open, raw line settings, modem
// lines, non-blocking reads of everything queued, writes bounded by a time limit, drain and
// purge. Every failing call raises ESystemError with the errno captured at that call.
#pragma once

#include "Platform/UnitFileDescriptor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct termios;

namespace kvt::platform {

enum class TParity { None, Odd, Even, Mark, Space };
enum class TStopBits { One, OneAndHalf, Two };
// DTR: off, on, or hardware handshake (no Linux equivalent: raised and reported).
enum class TDtrControl { Disable, Enable, Handshake };
// RTS: off, on, RTS/CTS handshake (CRTSCTS), or raised while sending (RS-485 mode where the
// driver has it; otherwise left low and reported).
enum class TRtsControl { Disable, Enable, Handshake, Toggle };

struct TLineSettings {
  std::uint32_t baudRate = 9600;  // any rate; non-standard ones go through BOTHER
  int dataBits = 8;               // 5..8
  TParity parity = TParity::None;
  TStopBits stopBits = TStopBits::One;
  TDtrControl dtr = TDtrControl::Disable;
  TRtsControl rts = TRtsControl::Disable;
  bool ctsFlow = false;         // output waits for CTS (CRTSCTS)
  bool dsrFlow = false;         // output waits for DSR: no Linux equivalent, reported
  bool dsrSensitivity = false;  // drop input while DSR is low: no Linux equivalent, reported
  bool xonXoffOutput = false;   // IXON: stop sending on XOFF from the peer
  bool xonXoffInput = false;    // IXOFF: send XOFF/XON as our input queue fills and drains
  bool parityCheck = false;     // INPCK: bytes with parity errors arrive as 0

  bool operator==(const TLineSettings&) const = default;
};

// Line settings as the driver holds them after Configure.
struct TAppliedSettings {
  TLineSettings effective;
  // False on devices without modem lines (pseudo-terminals): DTR/RTS requests had no effect.
  bool modemLinesSupported = true;
  // One line per requested setting Linux has no exact equivalent for (1.5 stop bits, DTR
  // handshake, ...), for the log.
  std::vector<std::string> approximations;
  // One line per setting the driver did not take (pseudo-terminals, for one, always keep
  // 8 data bits without parity; some USB adapters refuse 5 or 6 data bits). `effective`
  // shows what the line runs at.
  std::vector<std::string> refused;
};

struct TModemLines {
  bool dtr = false, rts = false, cts = false, dsr = false, dcd = false, ri = false;
};

enum class TReadEnd {
  Drained,  // everything queued was read (EAGAIN)
  Limit,    // the byte limit was reached; more may be queued
  HangUp,   // read() returned 0: the other side or the device is gone
  Error,    // read() failed; `error` holds errno
};

struct TReadResult {
  std::vector<std::uint8_t> data;  // the bytes read before `end`, never dropped
  TReadEnd end = TReadEnd::Drained;
  int error = 0;
};

struct TWriteResult {
  std::size_t written = 0;  // bytes handed to the driver
  bool timedOut = false;    // the time limit passed before all bytes went out
  int error = 0;            // errno of a failed write or poll, else 0
  bool Complete(std::size_t size) const noexcept { return written == size && error == 0; }
};

enum class TPurge { Input, Output, Both };

// One open serial device. Move-only; closing releases the lock and the descriptor.
class TSerialDevice {
public:
  // Opens `path` with O_RDWR|O_NOCTTY|O_NONBLOCK and makes it exclusive: an flock that any
  // second open (by this process too, and by root) fails to get, then TIOCEXCL against
  // other programs. A held lock is reported as EBUSY ("flock").
  static TSerialDevice Open(const std::string& path);

  TSerialDevice(TSerialDevice&&) noexcept = default;
  TSerialDevice& operator=(TSerialDevice&& other) noexcept;
  ~TSerialDevice() { Close(); }

  const std::string& Path() const noexcept { return FPath; }
  int Fd() const noexcept { return FFd.Get(); }
  bool IsOpen() const noexcept { return FFd.Valid(); }
  // Clears TIOCEXCL, then closes. The flag belongs to the terminal, not to this descriptor:
  // while anyone else keeps the terminal open (a simulator holding its pseudo-terminal),
  // it would outlive the close and turn away the next unprivileged open with EBUSY.
  void Close() noexcept;

  // Raw mode with the given line settings, then DTR/RTS. Returns the settings read back
  // from the driver, with what it could not take listed. Data bits outside 5..8 and a rate
  // of 0 raise EINVAL ("tcsetattr").
  //
  // VMIN is 1 and VTIME 0: on the non-blocking descriptor a read returns at once with what
  // is queued, fails with EAGAIN when nothing is, and returns 0 only after a hang-up. (With
  // VMIN 0 an empty queue also reads as 0 and could not be told from a hang-up.)
  TAppliedSettings Configure(const TLineSettings& settings);
  // The line settings as the driver reports them (DTR/RTS from the modem lines when the
  // device has them, else Disable).
  TLineSettings ReadSettings() const;

  // Sets or clears one line. Returns false when the device has no modem lines (ENOTTY or
  // EINVAL, as on pseudo-terminals).
  bool SetDtr(bool on);
  bool SetRts(bool on);
  // Empty when the device has no modem lines.
  std::optional<TModemLines> ReadModemLines() const;

  // Reads until the driver has nothing more queued, the other side hangs up, an error
  // occurs or `limit` bytes were read.
  TReadResult ReadAvailable(std::size_t limit = 1u << 20);
  // Writes all of `data`, continuing partial writes while the driver accepts more, until
  // everything is out or `limit` passes.
  TWriteResult Write(std::span<const std::uint8_t> data, std::chrono::milliseconds limit);

  // Bytes still in the driver's output queue (TIOCOUTQ).
  std::size_t OutputQueueLength() const;
  // Waits until the output queue is empty, at most `limit`. Returns true when it is.
  bool WaitOutputDrained(std::chrono::milliseconds limit) const;
  void Purge(TPurge what);

private:
  TSerialDevice(TFd fd, std::string path) : FFd(std::move(fd)), FPath(std::move(path)) {}
  bool ChangeModemLine(int line, bool on);

  TFd FFd;
  std::string FPath;
};

// The termios flags for `settings` on top of `tio` (raw mode, VMIN 1, VTIME 0; the speed is
// set separately), and the settings that termios flags describe. DTR/RTS come out as
// Disable and Handshake follows CRTSCTS: the modem lines are not part of termios.
void EncodeLineSettings(const TLineSettings& settings, struct termios& tio);
TLineSettings DecodeLineSettings(const struct termios& tio);

}  // namespace kvt::platform
