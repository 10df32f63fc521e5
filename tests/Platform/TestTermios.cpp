// TSerialDevice against real pseudo-terminals: the device is opened on the slave node, the
// test plays the other end on the master.
#include "Platform/UnitTermios.h"

#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <numeric>
#include <thread>

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;

// Opens a pseudo-terminal pair; the master is non-blocking so a read after poll never stalls the
// test.
class TPty {
public:
  TPty() {
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    FMaster.Reset(master);
    FSlave.Reset(slave);
    FPath = name;
    SetNonBlocking(master, true);
  }

  int Master() const { return FMaster.Get(); }
  const std::string& Path() const { return FPath; }
  // Closes only the master; the slave held in FSlave stays open.
  void HangUp() { FMaster.Reset(); }

  // Polls in 20 ms slices until count bytes arrive or the deadline passes; on timeout it returns
  // what it has, and each read is capped at the bytes still wanted so it never reads past count.
  std::vector<std::uint8_t> ReadMaster(std::size_t count, std::chrono::milliseconds limit) const {
    std::vector<std::uint8_t> data;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!(WaitForFd(Master(), POLLIN, 20ms) & POLLIN)) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = ReadRetrying(Master(), buffer, std::min(sizeof buffer, count - data.size()));
      if (n > 0) data.insert(data.end(), buffer, buffer + n);
    }
    return data;
  }

private:
  TFd FMaster;
  TFd FSlave;  // held so the master never sees the terminal closed between opens
  std::string FPath;
};

// All 256 byte values in order, 0 to 255.
std::vector<std::uint8_t> AllByteValues() {
  std::vector<std::uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

// Collects count bytes from the device within 2 s; every read is expected to end Drained, having
// emptied what was queued.
std::vector<std::uint8_t> ReadPort(TSerialDevice& port, std::size_t count) {
  std::vector<std::uint8_t> data;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (!(WaitForFd(port.Fd(), POLLIN, 20ms) & POLLIN)) continue;
    auto result = port.ReadAvailable();
    EXPECT_EQ(result.end, TReadEnd::Drained);
    data.insert(data.end(), result.data.begin(), result.data.end());
  }
  return data;
}

// Sets only the character format and rate; every other field keeps its TLineSettings default.
TLineSettings Line(std::uint32_t baud, int bits, TParity parity, TStopBits stop) {
  TLineSettings s;
  s.baudRate = baud;
  s.dataBits = bits;
  s.parity = parity;
  s.stopBits = stop;
  return s;
}

TLineSettings WithFlowControl() {
  TLineSettings s = Line(115200, 8, TParity::None, TStopBits::One);
  s.rts = TRtsControl::Handshake;
  s.ctsFlow = true;  // CRTSCTS is both directions
  s.xonXoffOutput = s.xonXoffInput = s.parityCheck = true;
  return s;
}

// tio starts with cooked-mode flags set so the test can check that encoding clears them, giving
// raw mode.
TEST(TermiosEncoding, SettingsMapToTermiosFlagsAndBack) {
  const struct {
    TLineSettings settings;
    tcflag_t cflags;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS
    tcflag_t iflags;  // of IXON | IXOFF | INPCK
    TStopBits stopBitsBack;
  } cases[] = {
      {Line(9600, 8, TParity::None, TStopBits::One), CS8, 0, TStopBits::One},
      {Line(19200, 7, TParity::Even, TStopBits::Two), CS7 | PARENB | CSTOPB, 0, TStopBits::Two},
      {Line(4800, 8, TParity::Odd, TStopBits::OneAndHalf), CS8 | PARENB | PARODD | CSTOPB, 0, TStopBits::Two},
      {Line(1200, 5, TParity::Mark, TStopBits::One), CS5 | PARENB | PARODD | CMSPAR, 0, TStopBits::One},
      {Line(300, 6, TParity::Space, TStopBits::One), CS6 | PARENB | CMSPAR, 0, TStopBits::One},
      {WithFlowControl(), CS8 | CRTSCTS, IXON | IXOFF | INPCK, TStopBits::One},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cflags);
    termios tio{};
    tio.c_lflag = ICANON | ECHO | ISIG;
    tio.c_iflag = ICRNL | IXANY;
    tio.c_oflag = OPOST | ONLCR;
    EncodeLineSettings(c.settings, tio);
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), c.cflags);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD | HUPCL), CLOCAL | CREAD | HUPCL);
    EXPECT_EQ(tio.c_iflag, c.iflags);  // no CR/LF translation, no IXANY
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // VMIN 1 and VTIME 0: a blocking read returns as soon as one byte is there.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    ::cfsetospeed(&tio, B9600);
    TLineSettings back = c.settings;
    back.baudRate = 9600;
    // termios has only CSTOPB, so OneAndHalf encodes as two stop bits and decodes back as Two
    // (third row).
    back.stopBits = c.stopBitsBack;
    EXPECT_EQ(DecodeLineSettings(tio), back);
  }
}

// Pseudo-terminals keep 8 data bits without parity whatever is asked; the rate, stop bits
// and flow control they take as given.
TEST(SerialDevice, AppliesAndReadsBackLineSettings) {
  const struct {
    TLineSettings wanted;
    std::size_t approximations;
  } cases[] = {
      {Line(9600, 8, TParity::None, TStopBits::One), 0},
      {Line(19200, 7, TParity::Even, TStopBits::Two), 0},
      {Line(4800, 8, TParity::Odd, TStopBits::OneAndHalf), 1},
      {Line(1200, 5, TParity::Mark, TStopBits::One), 0},
      {Line(250000, 8, TParity::None, TStopBits::One), 0},  // no B* constant: BOTHER
      {WithFlowControl(), 0},
  };
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted.baudRate) + " " + std::to_string(c.wanted.dataBits));
    const auto applied = port.Configure(c.wanted);
    const TLineSettings& got = applied.effective;
    TLineSettings expected = c.wanted;
    // A pseudo-terminal takes stop bits as given, so any request other than One reads back as Two.
    expected.stopBits = c.wanted.stopBits == TStopBits::One ? TStopBits::One : TStopBits::Two;
    // Data bits and parity are taken from what the pty kept, since it may refuse them.
    expected.dataBits = got.dataBits;
    expected.parity = got.parity;
    EXPECT_EQ(got, expected);
    // ReadSettings reports the requested rate, including 250000, which has no B* constant.
    EXPECT_EQ(port.ReadSettings().baudRate, c.wanted.baudRate);
    // Each field the pty did not keep must appear once in refused: zero, one or two entries.
    EXPECT_EQ(applied.refused.size(),
              std::size_t(got.dataBits != c.wanted.dataBits) + std::size_t(got.parity != c.wanted.parity));
    EXPECT_FALSE(applied.modemLinesSupported);  // pseudo-terminals have none
    // Only the OneAndHalf row counts an approximation, for being sent as two stop bits.
    EXPECT_EQ(applied.approximations.size(), c.approximations);
  }
}

// Data bits 4 or 9, and rate 0, are rejected with EINVAL rather than passed to the terminal.
TEST(SerialDevice, RejectsImpossibleCharacterFormatsAndRateZero) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  for (const auto& settings : {Line(9600, 4, TParity::None, TStopBits::One), Line(9600, 9, TParity::None, TStopBits::One),
                               Line(0, 8, TParity::None, TStopBits::One)}) {
    SCOPED_TRACE(std::to_string(settings.baudRate) + " " + std::to_string(settings.dataBits));
    try {
      port.Configure(settings);
      // Reached only if Configure did not throw.
      FAIL() << "configured";
    } catch (const ESystemError& error) {
      EXPECT_EQ(error.Errno(), EINVAL);
    }
  }
}

// In raw mode control bytes such as CR, XON or ^C must pass unchanged in both directions.
TEST(SerialDevice, CarriesEveryByteValueBothWaysUnchanged) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  port.Configure(TLineSettings{});
  const auto bytes = AllByteValues();  // CR, LF, XON, XOFF, ^C, ^D included

  const auto written = port.Write(bytes, 1s);
  // Complete(n) holds when all n bytes went out within the time limit.
  EXPECT_TRUE(written.Complete(bytes.size()));
  EXPECT_EQ(pty.ReadMaster(bytes.size(), 2s), bytes);

  ASSERT_EQ(WriteRetrying(pty.Master(), bytes.data(), bytes.size()), 256);
  EXPECT_EQ(ReadPort(port, bytes.size()), bytes);
  EXPECT_EQ(port.ReadAvailable().end, TReadEnd::Drained);
}

TEST(SerialDevice, ReadStopsAtTheLimitAndKeepsTheRest) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  port.Configure(TLineSettings{});
  const auto bytes = AllByteValues();
  ASSERT_EQ(WriteRetrying(pty.Master(), bytes.data(), bytes.size()), 256);
  // All 256 bytes are queued on the port before the first read (they reach it in pieces).
  int queued = 0;
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (queued < 256 && std::chrono::steady_clock::now() < limit) {
    // FIONREAD reports the bytes waiting on the port; the loop yields until all 256 are there or 5
    // s pass.
    ASSERT_EQ(::ioctl(port.Fd(), FIONREAD, &queued), 0);
    if (queued < 256) std::this_thread::yield();
  }
  ASSERT_EQ(queued, 256);
  // A limit of 100 ends the read at Limit; the remaining 156 stay queued and, prepended with the
  // first 100, give back the original bytes.
  const auto first = port.ReadAvailable(100);
  EXPECT_EQ(first.end, TReadEnd::Limit);
  ASSERT_EQ(first.data.size(), 100u);
  auto rest = ReadPort(port, 156);
  rest.insert(rest.begin(), first.data.begin(), first.data.end());
  EXPECT_EQ(rest, bytes);
}

TEST(SerialDevice, WriteStopsAtTheTimeLimitWhenNobodyReads) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  port.Configure(TLineSettings{});
  // 1 MiB with no reader fills the terminal's buffers, so Write must stop at its 100 ms limit.
  const std::vector<std::uint8_t> data(1 << 20, 0x55);
  const auto result = port.Write(data, 100ms);
  EXPECT_TRUE(result.timedOut);
  // A time-out is not an error: error stays 0 and written shows the partial count.
  EXPECT_EQ(result.error, 0);
  EXPECT_GT(result.written, 0u);
  EXPECT_LT(result.written, data.size());
}

TEST(SerialDevice, WriteContinuesPartialWritesUntilAllBytesAreOut) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  port.Configure(TLineSettings{});
  std::vector<std::uint8_t> data(512 * 1024);
  // The pattern (i times 7 plus i divided by 251) keeps shifting, so dropped, repeated or
  // reordered chunks would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

  std::vector<std::uint8_t> received;
  // The master is drained on another thread; without it Write would block on the full buffers.
  std::thread reader([&] { received = pty.ReadMaster(data.size(), 10s); });
  const auto result = port.Write(data, 10s);
  reader.join();
  EXPECT_TRUE(result.Complete(data.size()));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(received, data);
}

TEST(SerialDevice, HangUpOfTheOtherSideIsSeenAsPollHupAndEndOfFile) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  port.Configure(TLineSettings{});
  const std::uint8_t last[] = {'O', 'K'};
  ASSERT_EQ(WriteRetrying(pty.Master(), last, 2), 2);
  // Waits until the bytes are readable before closing the master.
  ASSERT_TRUE(WaitForFd(port.Fd(), POLLIN, 1s) & POLLIN);
  pty.HangUp();

  // After the master closes, poll reports POLLHUP and the read ends HangUp.
  const short revents = WaitForFd(port.Fd(), POLLIN, 1s);
  EXPECT_TRUE(revents & POLLHUP);
  const auto result = port.ReadAvailable();
  EXPECT_EQ(result.end, TReadEnd::HangUp);
  const std::uint8_t more[] = {1, 2, 3};
  // Writing after the hang-up fails at once with an error, not a time-out.
  const auto written = port.Write(more, 100ms);
  EXPECT_NE(written.error, 0);
  EXPECT_FALSE(written.timedOut);
}

TEST(SerialDevice, SecondOpenOfAHeldPortIsRefusedAsBusy) {
  TPty pty;
  {
    auto first = TSerialDevice::Open(pty.Path());
    try {
      TSerialDevice::Open(pty.Path());
      // As root the second open may succeed, so the failure message says so.
      FAIL() << "second open succeeded" << (::geteuid() == 0 ? " (running as root)" : "");
    } catch (const ESystemError& error) {
      EXPECT_EQ(error.Errno(), EBUSY);
      // Busy is reported by flock, the lock taken on top of TIOCEXCL.
      EXPECT_EQ(error.Call(), "flock");
    }
    // TIOCEXCL turns away plain opens by other programs, except root's: hence the lock.
    const int plain = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int plainError = errno;
    if (plain >= 0) ::close(plain);
    if (::geteuid() == 0) {
      EXPECT_GE(plain, 0);
    } else {
      EXPECT_EQ(plainError, EBUSY);
    }
    // The refused open leaves the first one working.
    const std::uint8_t byte[] = {0x42};
    EXPECT_TRUE(first.Write(byte, 1s).Complete(1));
    EXPECT_EQ(pty.ReadMaster(1, 1s), std::vector<std::uint8_t>{0x42});
  }
  // Leaving the scope destroys first, which releases the lock, so a new open succeeds.
  EXPECT_NO_THROW(TSerialDevice::Open(pty.Path()));
}

TEST(SerialDevice, ModemLineCallsAreToleratedOnPseudoTerminals) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  // A pty has no modem lines: setting DTR or RTS returns false and reading them gives no value.
  EXPECT_FALSE(port.SetDtr(true));
  EXPECT_FALSE(port.SetRts(false));
  EXPECT_FALSE(port.ReadModemLines().has_value());
  TLineSettings settings;
  settings.dtr = TDtrControl::Handshake;
  settings.rts = TRtsControl::Toggle;
  const auto applied = port.Configure(settings);
  // The requested DTR and RTS modes are still reported as effective, each counted as an
  // approximation.
  EXPECT_EQ(applied.effective.dtr, TDtrControl::Handshake);
  EXPECT_EQ(applied.effective.rts, TRtsControl::Toggle);
  EXPECT_EQ(applied.approximations.size(), 2u);  // DTR handshake, RTS toggle
}

TEST(SerialDevice, PurgeDropsQueuedInputAndOutputDrains) {
  TPty pty;
  auto port = TSerialDevice::Open(pty.Path());
  port.Configure(TLineSettings{});
  const auto bytes = AllByteValues();
  ASSERT_EQ(WriteRetrying(pty.Master(), bytes.data(), bytes.size()), 256);
  ASSERT_TRUE(WaitForFd(port.Fd(), POLLIN, 1s) & POLLIN);
  // Purging both directions drops the 256 queued input bytes, so the next read is empty.
  port.Purge(TPurge::Both);
  EXPECT_TRUE(port.ReadAvailable().data.empty());
  EXPECT_TRUE(port.Write(bytes, 1s).Complete(bytes.size()));
  // After the write the output queue must drain within 1 s and read back as empty.
  EXPECT_TRUE(port.WaitOutputDrained(1s));
  EXPECT_EQ(port.OutputQueueLength(), 0u);
}

TEST(SerialDevice, OpenFailuresNameTheFailingCall) {
  test::TTempDir dir;
  const auto plain = dir.Path() / "not-a-tty";
  test::WriteFile(plain, "x");
  const struct {
    std::string path;
    int error;
    const char* call;
  } cases[] = {
      {(dir.Path() / "missing").string(), ENOENT, "open"},
      {plain.string(), ENOTTY, "ioctl(TIOCEXCL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      TSerialDevice::Open(c.path);
      FAIL() << "opened";
    } catch (const ESystemError& error) {
      EXPECT_EQ(error.Errno(), c.error);
      EXPECT_EQ(error.Call(), c.call);
      // Subject is the path passed to Open.
      EXPECT_EQ(error.Subject(), c.path);
    }
  }
}

// Runs `body` as an unprivileged user: in a child process switched to nobody when running
// as root (chown `path` to nobody first if given), else directly. Returns body's result.
int RunUnprivileged(const std::function<int()>& body, const std::string& chownPath = {}) {
  if (::geteuid() != 0) return body();
  // 65534 is the uid and gid used for nobody; codes 90 to 93 mark setup failures (chown, fork,
  // dropping rights, abnormal exit) apart from body's own codes.
  if (!chownPath.empty() && ::chown(chownPath.c_str(), 65534, 65534) != 0) return 90;
  const pid_t child = ::fork();
  if (child < 0) return 91;
  if (child == 0) {
    int code = 92;
    // The group is dropped first, since after setuid the process could no longer change it.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) code = body();
    ::_exit(code);
  }
  int status = 0;
  // Any exit other than a normal one, such as a signal, becomes 93.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 93;
  return WEXITSTATUS(status);
}

// The other side keeps the terminal open across our close (as the simulators do): the
// exclusive flag must not outlive our descriptor, or an unprivileged reconnect gets EBUSY.
TEST(SerialDevice, ReopensAfterCloseWhileTheTerminalStaysOpen) {
  TPty pty;
  const int code = RunUnprivileged(
      [&] {
        try {
          // Covers an explicit Close and, on the next line, a close by the destructor; 1 or 2
          // tells which stage failed.
          TSerialDevice::Open(pty.Path()).Close();
          auto scoped = TSerialDevice::Open(pty.Path());  // closed by its destructor
        } catch (const ESystemError&) {
          return 1;
        }
        try {
          TSerialDevice::Open(pty.Path());
        } catch (const ESystemError&) {
          return 2;
        }
        return 0;
      },
      pty.Path());
  EXPECT_EQ(code, 0);
}

// A user outside the group that owns the device gets EACCES and the dialout hint.
TEST(SerialDevice, PermissionDeniedCarriesTheDialoutHint) {
  test::TTempDir dir;
  const auto locked = dir.Path() / "locked";
  // Mode 0 with a readable directory means the file can be reached but not opened, giving EACCES.
  test::WriteFile(locked, "");
  ::chmod(locked.c_str(), 0);
  ::chmod(dir.Path().c_str(), 0755);
  const int code = RunUnprivileged([&] {
    try {
      TSerialDevice::Open(locked.string());
      return 1;
    } catch (const ESystemError& error) {
      // 0 only for EACCES with a hint mentioning dialout; an open that succeeds returns 1, any
      // other error 2.
      return error.Errno() == EACCES && error.Hint().find("dialout") != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kvt::platform
