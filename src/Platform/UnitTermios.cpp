/*
 * Drives a serial device node through termios and a few tty ioctls. Open takes an flock and
 * TIOCEXCL. Configure reads the current termios, rewrites it with EncodeLineSettings, sets the
 * speed from the B* table or through SetCustomSpeed, sets DTR/RTS, then reads everything back with
 * ReadSettings to list what the driver did not take. ReadAvailable and Write work on the
 * non-blocking descriptor: reads loop until EAGAIN, and writes poll for POLLOUT between partial
 * writes until a deadline. Failing calls become ESystemError, except ENOTTY and EINVAL on
 * modem-line ioctls, which mean the device has no modem lines.
 */
#include "Platform/UnitTermios.h"

#include "Platform/UnitTermiosSpeed.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kvt::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Pairs a numeric rate with its termios B* constant; the table below is searched in both
// directions.
struct TSpeedCode {
  std::uint32_t rate;
  speed_t code;
};

constexpr TSpeedCode kSpeeds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Linear search of kSpeeds. A rate with no B* constant, such as 250000, gives nullopt, and
// Configure then sends it through SetCustomSpeed.
std::optional<speed_t> SpeedCode(std::uint32_t rate) {
  for (const auto& entry : kSpeeds)
    if (entry.rate == rate) return entry.code;
  return std::nullopt;
}

// Inverse of SpeedCode. A code missing from the table, such as BOTHER, gives 0, and ReadSettings
// then takes the rate from ReadSpeed instead.
std::uint32_t RateOfCode(speed_t code) {
  for (const auto& entry : kSpeeds)
    if (entry.code == code) return entry.rate;
  return 0;
}

// Sizes outside 5..7 fall to CS8, but Configure rejects anything outside 5..8 before this is
// reached.
tcflag_t SizeFlag(int bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Masks with CSIZE first so that other c_cflag bits do not disturb the match.
int BitsOfFlag(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

// Mark and space parity add CMSPAR, with PARODD choosing mark; ParityOfFlags reverses this mapping
// bit for bit.
tcflag_t ParityFlags(TParity parity) {
  switch (parity) {
    case TParity::None: return 0;
    case TParity::Odd: return PARENB | PARODD;
    case TParity::Even: return PARENB;
    case TParity::Mark: return PARENB | CMSPAR | PARODD;
    case TParity::Space: return PARENB | CMSPAR;
  }
  // Reached only for a value outside the enum.
  return 0;
}

// CMSPAR is tested before PARODD because, once CMSPAR is set, PARODD means mark rather than odd.
TParity ParityOfFlags(tcflag_t cflag) {
  if (!(cflag & PARENB)) return TParity::None;
  if (cflag & CMSPAR) return (cflag & PARODD) ? TParity::Mark : TParity::Space;
  return (cflag & PARODD) ? TParity::Odd : TParity::Even;
}

// The errors a modem-line ioctl gives on a device without modem lines, such as a pseudo-terminal;
// callers turn them into false or nullopt instead of throwing.
bool NoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

// Value-initialized, then filled by tcgetattr; a failure throws with the errno of that call.
termios ReadTermios(int fd, const std::string& path) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) ThrowLastError("tcgetattr", path);
  return tio;
}

// Log lines for settings that are mapped loosely rather than refused; EncodeLineSettings and
// Configure do the mapping itself.
std::vector<std::string> Approximations(const TLineSettings& settings) {
  std::vector<std::string> notes;
  if (settings.stopBits == TStopBits::OneAndHalf)
    notes.emplace_back(settings.dataBits == 5
                           ? "1.5 stop bits: set as CSTOPB, which UARTs give as 1.5 with 5 data bits"
                           : "1.5 stop bits: approximated by 2 stop bits");
  // Configure raises DTR for Handshake, because only Disable lowers it.
  if (settings.dtr == TDtrControl::Handshake)
    notes.emplace_back("DTR handshake: not available on Linux, DTR raised instead");
  if (settings.dsrFlow) notes.emplace_back("DSR output flow control: not available on Linux, ignored");
  if (settings.dsrSensitivity) notes.emplace_back("DSR sensitivity: not available on Linux, ignored");
  return notes;
}

// RTS raised only while sending: the driver's RS-485 mode. False when the driver has none.
bool EnableRtsToggle(int fd) {
  // Zeroed first, so only the enable and RTS-on-send flags are set and every delay and other
  // RS-485 option stays 0.
  serial_rs485 rs485{};
  rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  // Any ioctl failure gives false, not only a driver without RS-485 mode.
  return ::ioctl(fd, TIOCSRS485, &rs485) == 0;
}

// Texts for the refusal messages; "?" only for a value outside the enum.
const char* ParityName(TParity parity) {
  switch (parity) {
    case TParity::None: return "none";
    case TParity::Odd: return "odd";
    case TParity::Even: return "even";
    case TParity::Mark: return "mark";
    case TParity::Space: return "space";
  }
  return "?";
}

// Compares the request with what was read back and writes one message per differing setting.
// DTR/RTS and the settings that Approximations reports are not compared.
std::vector<std::string> Refusals(const TLineSettings& wanted, const TLineSettings& got) {
  std::vector<std::string> refused;
  // Two percent of the wanted rate, in integer division: asking for 115200 allows 2304 either way,
  // so 113636 passes and 57600 is refused. A wanted rate below 50 gives a tolerance of 0.
  const auto tolerance = wanted.baudRate / 50;  // drivers round odd rates to their divisors
  // Absolute difference taken without a signed type, since both rates are unsigned.
  const auto delta = wanted.baudRate > got.baudRate ? wanted.baudRate - got.baudRate : got.baudRate - wanted.baudRate;
  if (delta > tolerance)
    refused.push_back("baud rate: " + std::to_string(wanted.baudRate) + " asked, the driver runs at " +
                      std::to_string(got.baudRate));
  if (got.dataBits != wanted.dataBits)
    refused.push_back("data bits: " + std::to_string(wanted.dataBits) + " asked, the driver keeps " +
                      std::to_string(got.dataBits));
  if (got.parity != wanted.parity)
    refused.push_back(std::string("parity: ") + ParityName(wanted.parity) + " asked, the driver keeps " +
                      ParityName(got.parity));
  // OneAndHalf was encoded as CSTOPB too, so it expects the driver to report Two, just as Two
  // does.
  const bool twoStopBits = wanted.stopBits != TStopBits::One;
  if ((got.stopBits == TStopBits::Two) != twoStopBits)
    refused.emplace_back(twoStopBits ? "stop bits: the driver keeps 1" : "stop bits: the driver keeps 2");
  // Handshake RTS is encoded as CRTSCTS, so either request expects ctsFlow back.
  const bool ctsFlow = wanted.ctsFlow || wanted.rts == TRtsControl::Handshake;
  if (got.ctsFlow != ctsFlow) refused.emplace_back("RTS/CTS flow control: not taken by the driver");
  return refused;
}

}  // namespace

TSerialDevice TSerialDevice::Open(const std::string& path) {
  TFd fd = OpenFd(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  // A non-blocking lock that is already held fails with EWOULDBLOCK; it is reported as EBUSY, the
  // same error a TIOCEXCL refusal gives.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before the exception is built, since building it may make calls that change
    // errno.
    const int error = errno;
    throw ESystemError(error == EWOULDBLOCK ? EBUSY : error, "flock", path);
  }
  if (::ioctl(fd.Get(), TIOCEXCL) != 0) ThrowLastError("ioctl(TIOCEXCL)", path);
  return TSerialDevice(std::move(fd), path);
}

// cfmakeraw turns off echo, canonical input and output processing. The size, parity, stop and flow
// bits are then cleared so that the requested ones replace whatever the port held.
void EncodeLineSettings(const TLineSettings& settings, termios& tio) {
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL: a missing carrier must neither block nor hang up the port; HUPCL: closing the
  // port lowers DTR and RTS, as the device expects when its host lets go.
  tio.c_cflag |= CLOCAL | CREAD | HUPCL | SizeFlag(settings.dataBits) | ParityFlags(settings.parity);
  // OneAndHalf and Two both become CSTOPB; Approximations reports the difference.
  if (settings.stopBits != TStopBits::One) tio.c_cflag |= CSTOPB;
  if (settings.ctsFlow || settings.rts == TRtsControl::Handshake) tio.c_cflag |= CRTSCTS;
  // IGNPAR and PARMRK are cleared so that, with INPCK set, a byte with a parity error is delivered
  // as 0 instead of being dropped or marked.
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
  if (settings.xonXoffOutput) tio.c_iflag |= IXON;
  if (settings.xonXoffInput) tio.c_iflag |= IXOFF;
  if (settings.parityCheck) tio.c_iflag |= INPCK;
  // The XON and XOFF characters that IXON and IXOFF act on.
  tio.c_cc[VSTART] = 0x11;
  tio.c_cc[VSTOP] = 0x13;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

// The speed comes from the B* table only, so a custom rate decodes as 0 here. DTR stays at its
// default, and RTS is Handshake exactly when CRTSCTS is set.
TLineSettings DecodeLineSettings(const termios& tio) {
  TLineSettings settings;
  settings.baudRate = RateOfCode(::cfgetospeed(&tio));
  settings.dataBits = BitsOfFlag(tio.c_cflag);
  settings.parity = ParityOfFlags(tio.c_cflag);
  settings.stopBits = (tio.c_cflag & CSTOPB) ? TStopBits::Two : TStopBits::One;
  settings.ctsFlow = (tio.c_cflag & CRTSCTS) != 0;
  settings.rts = settings.ctsFlow ? TRtsControl::Handshake : TRtsControl::Disable;
  settings.xonXoffOutput = (tio.c_iflag & IXON) != 0;
  settings.xonXoffInput = (tio.c_iflag & IXOFF) != 0;
  settings.parityCheck = (tio.c_iflag & INPCK) != 0;
  return settings;
}

// Closes the current device first, so its TIOCEXCL is cleared before the descriptor is replaced.
// Self-assignment does nothing.
TSerialDevice& TSerialDevice::operator=(TSerialDevice&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = std::move(other.FFd);
    FPath = std::move(other.FPath);
  }
  return *this;
}

void TSerialDevice::Close() noexcept {
  // Returns at once on a moved-from or already closed device, so the destructor after an explicit
  // Close does nothing.
  if (!FFd.Valid()) return;
  ::ioctl(FFd.Get(), TIOCNXCL);
  FFd.Reset();
}

TAppliedSettings TSerialDevice::Configure(const TLineSettings& settings) {
  // Rate 0 would mean "hang up the line" to termios.
  if (settings.dataBits < 5 || settings.dataBits > 8 || settings.baudRate == 0)
    throw ESystemError(EINVAL, "tcsetattr", FPath);
  // Starts from the current termios, so fields that EncodeLineSettings does not touch keep their
  // values.
  termios tio = ReadTermios(Fd(), FPath);
  EncodeLineSettings(settings, tio);
  // A rate missing from the table first gets B38400, and SetCustomSpeed replaces it with BOTHER
  // after tcsetattr. That order matters, because a later tcsetattr would set the table speed
  // again.
  const auto code = SpeedCode(settings.baudRate);
  ::cfsetispeed(&tio, code.value_or(B38400));
  ::cfsetospeed(&tio, code.value_or(B38400));
  if (::tcsetattr(Fd(), TCSANOW, &tio) != 0) ThrowLastError("tcsetattr", FPath);
  if (!code) SetCustomSpeed(Fd(), settings.baudRate, FPath);

  TAppliedSettings applied;
  applied.approximations = Approximations(settings);
  // Enable and Handshake raise DTR; only Disable lowers it.
  const bool dtrOn = settings.dtr != TDtrControl::Disable;
  // Toggle starts with RTS low like Disable; the RS-485 mode raises it while sending.
  const bool rtsOn = settings.rts == TRtsControl::Enable || settings.rts == TRtsControl::Handshake;
  if (settings.rts == TRtsControl::Toggle && !EnableRtsToggle(Fd()))
    applied.approximations.emplace_back("RTS toggle: the driver has no RS-485 mode, RTS left low");
  // The && short-circuits: when SetDtr finds no modem lines, SetRts is not tried.
  applied.modemLinesSupported = SetDtr(dtrOn) && SetRts(rtsOn);

  // Read back after the speed and lines are set, so effective shows the driver's rate (a custom
  // one included) and the actual DTR/RTS levels.
  applied.effective = ReadSettings();
  // Without modem lines, ReadSettings cannot report DTR/RTS, so the requested values are copied
  // in; Refusals does not compare them anyway.
  if (!applied.modemLinesSupported) {
    applied.effective.dtr = settings.dtr;
    applied.effective.rts = settings.rts;
  }
  applied.refused = Refusals(settings, applied.effective);
  return applied;
}

// Layers three sources: the termios flags, then the termios2 rate, then the modem-line levels.
TLineSettings TSerialDevice::ReadSettings() const {
  TLineSettings settings = DecodeLineSettings(ReadTermios(Fd(), FPath));
  // A zero from ReadSpeed keeps the rate decoded from the table.
  if (const auto rate = ReadSpeed(Fd(), FPath)) settings.baudRate = rate;
  if (const auto lines = ReadModemLines()) {
    settings.dtr = lines->dtr ? TDtrControl::Enable : TDtrControl::Disable;
    // With CRTSCTS, RTS stays Handshake rather than showing its level at this instant.
    if (!settings.ctsFlow) settings.rts = lines->rts ? TRtsControl::Enable : TRtsControl::Disable;
  }
  return settings;
}

// line is a TIOCM_* bit mask, passed by address as TIOCMBIS and TIOCMBIC take it.
bool TSerialDevice::ChangeModemLine(int line, bool on) {
  if (::ioctl(Fd(), on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
  const int error = errno;
  if (NoModemLines(error)) return false;
  throw ESystemError(error, on ? "ioctl(TIOCMBIS)" : "ioctl(TIOCMBIC)", FPath);
}

bool TSerialDevice::SetDtr(bool on) { return ChangeModemLine(TIOCM_DTR, on); }
bool TSerialDevice::SetRts(bool on) { return ChangeModemLine(TIOCM_RTS, on); }

std::optional<TModemLines> TSerialDevice::ReadModemLines() const {
  int bits = 0;
  if (::ioctl(Fd(), TIOCMGET, &bits) != 0) {
    const int error = errno;
    if (NoModemLines(error)) return std::nullopt;
    throw ESystemError(error, "ioctl(TIOCMGET)", FPath);
  }
  TModemLines lines;
  // Each bool is true when its mask bit is set in the TIOCMGET result.
  lines.dtr = bits & TIOCM_DTR;
  lines.rts = bits & TIOCM_RTS;
  lines.cts = bits & TIOCM_CTS;
  lines.dsr = bits & TIOCM_DSR;
  lines.dcd = bits & TIOCM_CD;
  lines.ri = bits & TIOCM_RI;
  return lines;
}

// Each read asks for at most the remaining limit, so data never grows past limit. A limit of 0
// reads nothing and returns Limit.
TReadResult TSerialDevice::ReadAvailable(std::size_t limit) {
  TReadResult result;
  std::uint8_t buffer[4096];
  while (result.data.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - result.data.size());
    const ssize_t n = ReadRetrying(Fd(), buffer, want);
    if (n > 0) {
      result.data.insert(result.data.end(), buffer, buffer + n);
      continue;
    }
    if (n == 0) {
      result.end = TReadEnd::HangUp;
    } else if (errno == EAGAIN) {
      result.end = TReadEnd::Drained;
    } else {
      result.error = errno;
      result.end = TReadEnd::Error;
    }
    return result;
  }
  result.end = TReadEnd::Limit;
  return result;
}

// The deadline is checked only when the driver stops accepting bytes, so a driver that takes
// everything at once never times out. On EAGAIN or a zero-byte write, the loop polls for POLLOUT
// with the time left.
TWriteResult TSerialDevice::Write(std::span<const std::uint8_t> data, std::chrono::milliseconds limit) {
  TWriteResult result;
  const auto deadline = Clock::now() + limit;
  while (result.written < data.size()) {
    const ssize_t n = WriteRetrying(Fd(), data.data() + result.written, data.size() - result.written);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
      continue;
    }
    // EAGAIN and a zero return both fall through to waiting.
    if (n < 0 && errno != EAGAIN) {
      result.error = errno;
      return result;
    }
    // Rounded up, so 0.3 ms left still polls for 1 ms instead of timing out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      return result;
    }
    pollfd entry{Fd(), POLLOUT, 0};
    const int ready = PollRetrying(std::span<pollfd>(&entry, 1), left);
    if (ready < 0) {
      result.error = errno;
      return result;
    }
    // A revents of 0 means poll timed out; the loop then writes again, and the deadline check ends
    // it.
    if (entry.revents != 0 && !(entry.revents & POLLOUT)) {
      // Hung up or failed without room to write: waiting on would spin until the limit.
      result.error = EIO;
      return result;
    }
  }
  return result;
}

std::size_t TSerialDevice::OutputQueueLength() const {
  int queued = 0;
  if (::ioctl(Fd(), TIOCOUTQ, &queued) != 0) ThrowLastError("ioctl(TIOCOUTQ)", FPath);
  // A negative count is clamped to 0 before the unsigned conversion.
  return static_cast<std::size_t>(std::max(queued, 0));
}

// Checks TIOCOUTQ every 2 ms. The queue is tested before the deadline, so even a limit of 0
// returns true when the queue is already empty.
bool TSerialDevice::WaitOutputDrained(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (OutputQueueLength() == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void TSerialDevice::Purge(TPurge what) {
  // Any value other than Input or Output flushes both queues.
  const int queue = what == TPurge::Input ? TCIFLUSH : what == TPurge::Output ? TCOFLUSH : TCIOFLUSH;
  if (::tcflush(Fd(), queue) != 0) ThrowLastError("tcflush", FPath);
}

}  // namespace kvt::platform
