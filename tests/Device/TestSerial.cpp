// TSerial over a real pseudo-terminal: the ring and its line and block reads, the property
// rules and their texts, the reader thread's notifications, a full ring of noise, hang-up.
#include <thread>

#include "PrinterLinkTestSupport.h"

namespace kvt::test {
namespace {

// Runs Action and returns the what() text of any std::exception it throws, or "(no error)" when it
// returns normally, so tests can compare error messages as plain strings.
std::string ErrorText(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Each test gets a log capture, a fresh pseudo-terminal and a TSerial that SetUp opens on it.
// Members are destroyed in reverse order, so the port closes before the pty and the capture go.
class SerialOnPty : public ::testing::Test {
protected:
  void SetUp() override {
    // The port number is set before activation, because SetCOMPort throws while the port is active
    // (see the test of properties fixed while active).
    FSerial.SetCOMPort(FPty.Number());
    FSerial.SetActive(true);
  }
  // Waits until the ring holds Count bytes.
  bool WaitStored(int32_t Count) {
    return PumpUntil(FSerial, [&] { return FSerial.RxBufferCount() >= Count; });
  }

  TCapture FLog;
  TPseudoTerminal FPty;
  TSerial FSerial;
};

// After "ABC\nDEF" is stored, one line is taken without its "\n", and the three bytes "DEF" stay
// in the ring. A second call finds no line end, returns empty and leaves them there.
TEST_F(SerialOnPty, RecieveLineTakesOneLineAndLeavesTheRest) {
  FPty.Write("ABC\nDEF");
  ASSERT_TRUE(WaitStored(7));
  EXPECT_EQ(FSerial.RecieveLine("\n", 0), "ABC");
  // 7 stored bytes, minus "ABC" and the one-byte ending, leave 3.
  EXPECT_EQ(FSerial.RxBufferCount(), 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FSerial.RecieveLine("\n", 0), "");
  // A zero time-out never waits for the line end; the bound only tells that from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(FSerial.RxBufferCount(), 3);
}

TEST_F(SerialOnPty, RecieveLineWaitsForTheLineEnd) {
  std::thread writer([this] {
    std::this_thread::sleep_for(50ms);
    FPty.Write("late\r\n");
  });
  EXPECT_EQ(FSerial.RecieveLine("\r\n", 5000), "late");
  writer.join();
  // The "\r\n" went with the line, so this call times out after 20 ms with nothing.
  EXPECT_EQ(FSerial.RecieveLine("\r\n", 20), "");
}

TEST_F(SerialOnPty, ALineEndAcrossTheRingsWrapIsFound) {
  // Moves the ring's indices to two bytes before its end.
  const int32_t fill = SerialRingSize - 2;
  // Filling the ring and then draining all of it with OnlyAll leaves it empty, with both positions
  // at SerialRingSize - 2.
  FPty.Write(std::string(static_cast<std::size_t>(fill), 'x'));
  ASSERT_TRUE(WaitStored(fill));
  std::vector<char> sink(static_cast<std::size_t>(fill));
  ASSERT_EQ(FSerial.Recieve(sink.data(), fill, 0, true), fill);
  FPty.Write("A\r\nB");  // A and CR at the ring's end, LF and B at its start
  ASSERT_TRUE(WaitStored(4));
  // The two-byte ending is found even though CR is the ring's last byte and LF its first.
  EXPECT_EQ(FSerial.RecieveLine("\r\n", 0), "A");
  char rest = 0;
  EXPECT_EQ(FSerial.Recieve(&rest, 1, 0, false), 1);
  EXPECT_EQ(rest, 'B');
}

// With OnlyAll true, Recieve takes nothing unless Count bytes are stored. With false, it takes
// whatever is stored, up to Count.
TEST_F(SerialOnPty, RecieveTakesAllOrWhatIsStored) {
  FPty.Write("0123456789");
  ASSERT_TRUE(WaitStored(10));
  char buffer[20] = {};
  // Only 10 of the 20 requested bytes are stored and the time-out is zero, so the call returns 0
  // and leaves all 10 in place.
  EXPECT_EQ(FSerial.Recieve(buffer, 20, 0, true), 0);
  EXPECT_EQ(FSerial.RxBufferCount(), 10);
  EXPECT_EQ(FSerial.Recieve(buffer, 20, 0, false), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");

  std::thread writer([this] {
    std::this_thread::sleep_for(50ms);
    FPty.Write("abcdef");
  });
  // All 6 bytes arrive about 50 ms into the 5000 ms wait, so the full count returns.
  EXPECT_EQ(FSerial.Recieve(buffer, 6, 5000, true), 6);
  writer.join();
  EXPECT_EQ(FSerial.Recieve(buffer, 6, 30, true), 0);  // time-out: nothing with OnlyAll
}

TEST_F(SerialOnPty, SendWritesAndReportsTheDrainedQueue) {
  int transmitted = 0;
  // A local struct whose member is bound as the TSerialNotifyEvent; Count points at transmitted.
  struct TCounter {
    int* Count;
    void On(TSerial*) { ++*Count; }
  } counter{&transmitted};
  FSerial.SetOnDataTransmitted(TSerialNotifyEvent(&counter, &TCounter::On));
  EXPECT_EQ(FSerial.Send("HELLO", 1000), 5);
  EXPECT_EQ(FPty.Read(1s), "HELLO");
  // The transmitted notification only runs while the owner pumps, so the test polls through
  // PumpUntil rather than checking at once.
  EXPECT_TRUE(PumpUntil(FSerial, [&] { return transmitted > 0; }));
  // An empty payload writes nothing and returns 0.
  EXPECT_EQ(FSerial.Send(std::string_view(), 1000), 0);
}

// A line that never ends fills the ring: the oldest bytes go, the reader keeps reading.
TEST_F(SerialOnPty, NoiseWithoutLineEndsDoesNotStopTheReader) {
  // 70000 bytes with no "\n" are more than the ring keeps, so the oldest are dropped while the
  // reader goes on reading.
  FPty.Write("first\n" + std::string(70000, '*'));
  FPty.Write("tail\nnext\n");
  std::string line;
  // Earlier lines such as "first" are taken and passed over until one ends in "tail". That line
  // holds what survived of the noise and must be shorter than 65536 bytes.
  ASSERT_TRUE(PumpUntil(FSerial, [&] { return FSerial.TakeLine("\n", line) && line.ends_with("tail"); }));
  EXPECT_TRUE(FSerial.ReaderRunning());
  EXPECT_LT(line.size(), 65536u);
  ASSERT_TRUE(FSerial.TakeLine("\n", line));
  EXPECT_EQ(line, "next");
  EXPECT_TRUE(LogContains(FLog, "bytes dropped up to the next line end"));
}

// After the hang-up the reader stops and reports it, but the port stays Active until its owner
// closes it.
TEST_F(SerialOnPty, AHangUpEndsTheReaderAndIsReported) {
  bool ended = false;
  struct TFlag {
    bool* Set;
    void On(TSerial*) { *Set = true; }
  } flag{&ended};
  FSerial.SetOnReaderEnded(TSerialNotifyEvent(&flag, &TFlag::On));
  FPty.Unplug();
  EXPECT_TRUE(PumpUntil(FSerial, [&] { return ended; }));
  EXPECT_FALSE(FSerial.ReaderRunning());
  EXPECT_TRUE(FSerial.Active());
  FSerial.SetActive(false);
  EXPECT_FALSE(FSerial.Active());
}

// The reader never waits for the owner's thread, so closing while notifications wait
// cannot deadlock.
TEST_F(SerialOnPty, ClosingWhileNotificationsWaitReturns) {
  // 20 writes of 5 bytes each are the 100 bytes WaitStored expects.
  for (int i = 0; i < 20; ++i) FPty.Write("line\n");
  ASSERT_TRUE(WaitStored(100));
  FSerial.SetActive(false);
  FSerial.ProcessNotifications();  // nothing runs for a closed port
  EXPECT_FALSE(FSerial.Active());
}

// A rate change on an open port reaches the terminal at once: tcgetattr on Handle() reads 19200
// back.
TEST_F(SerialOnPty, LineSettingsChangeWhileActive) {
  FSerial.SetBaudRate(19200);
  EXPECT_EQ(FSerial.BaudRate(), 19200);
  termios tio{};
  ASSERT_EQ(::tcgetattr(FSerial.Handle(), &tio), 0);
  EXPECT_EQ(::cfgetispeed(&tio), B19200);
}

// Without a port: the defaults, limits derived from the queue size, range checks with their exact
// texts, and I/O refused while inactive.
TEST(Serial, PropertiesKeepTheirRulesAndTexts) {
  TSerial serial;
  EXPECT_EQ(serial.Flags(), 0x1011u);
  EXPECT_EQ(serial.DTR(), sDTREnable);
  EXPECT_EQ(serial.RTS(), sRTSEnable);
  // The limits follow the receive size: for 1000, XOffLimit is half (500) and XOnLimit three
  // quarters (750).
  serial.SetRxBufferSize(1000);
  EXPECT_EQ(serial.XOffLimit(), 500);
  EXPECT_EQ(serial.XOnLimit(), 750);
  // Every refused setter leaves its value unchanged: after the failures the rate is still the
  // default 9600.
  EXPECT_EQ(ErrorText([&] { serial.SetBaudRate(299); }), "TSerial: Baudrate value invalid");
  EXPECT_EQ(ErrorText([&] { serial.SetByteSize(9); }), "TSerial: ByteSize value invalid");
  EXPECT_EQ(ErrorText([&] { serial.SetByteSize(4); }), "TSerial: ByteSize value invalid");
  EXPECT_EQ(ErrorText([&] { serial.SetRxBufferSize(0); }), "TSerial: RxBufferSize value invalid");
  EXPECT_EQ(ErrorText([&] { serial.SetTxBufferSize(0); }), "TSerial: TxBufferSize value invalid");
  EXPECT_EQ(serial.BaudRate(), 9600);
  // These texts say "change" even for methods. They are compared word for word, so they must be
  // kept as they are.
  EXPECT_EQ(ErrorText([&] { serial.RecieveLine("\n", 0); }), "TSerial: Cannot change Recieve method while inactive.");
  EXPECT_EQ(ErrorText([&] { serial.Send("x", 10); }), "TSerial: Cannot change Send method while inactive.");
  EXPECT_EQ(ErrorText([&] { serial.Purge(true, true); }), "TSerial: Cannot change Purge method while inactive.");
  EXPECT_EQ(ErrorText([&] { serial.RxBufferCount(); }), "TSerial: Cannot change RxBufferCount property while inactive.");
  serial.SetOption(soOutX, true);
  serial.SetDTR(sDTRHandshake);
  EXPECT_TRUE(serial.Option(soOutX));
  EXPECT_EQ(serial.Flags(), 0x1001u | 0x100u | 0x20u);  // OutX, DTR handshake
}

// The queue sizes and the port number are fixed once the port is active. A second TSerial on the
// same pty fails to open with code 16.
TEST(Serial, QueueSizesAndThePortChangeOnlyWhileInactive) {
  TCapture log;
  TPseudoTerminal pty;
  TSerial serial;
  serial.SetCOMPort(pty.Number());
  serial.SetActive(true);
  EXPECT_EQ(ErrorText([&] { serial.SetRxBufferSize(1000); }), "TSerial: Cannot change RxBufferSize property while active.");
  EXPECT_EQ(ErrorText([&] { serial.SetTxBufferSize(1000); }), "TSerial: Cannot change TxBufferSize property while active.");
  EXPECT_EQ(ErrorText([&] { serial.SetCOMPort(3); }), "TSerial: Cannot change COMPort property while active.");
  // The port is held: a second component is refused as the driver refuses it.
  TSerial second;
  second.SetCOMPort(pty.Number());
  EXPECT_EQ(ErrorText([&] { second.SetActive(true); }), "(Low level): CreateFile failed with code 16");
}

// Port 99999 has no device, so opening throws ESerialOSError with ENOENT (shown as code 2) and the
// port stays inactive.
TEST(Serial, AnUnknownPortCannotBeOpened) {
  TSerial serial;
  serial.SetCOMPort(99999);
  try {
    serial.SetActive(true);
    FAIL() << "opened";
  } catch (const ESerialOSError& e) {
    EXPECT_STREQ(e.what(), "(Low level): CreateFile failed with code 2");
    EXPECT_EQ(e.Errno(), ENOENT);
  }
  EXPECT_FALSE(serial.Active());
}

// SerialLineOf packs the rate, size, parity, stop bits and flag word. SerialLineRequest maps them
// to platform settings and lists in Unsupported the options that get no setting.
TEST(Serial, TheFlagWordBecomesTermiosSettings) {
  using platform::TDtrControl;
  using platform::TRtsControl;
  // 9600 8N1 with flag word 0x0001 gives a default-constructed TLineSettings, with nothing
  // unsupported.
  TSerialLineRequest plain = SerialLineRequest(SerialLineOf(9600, 8, spNone, ssOne, 0x0001));
  EXPECT_EQ(plain.Settings, (platform::TLineSettings{}));
  EXPECT_TRUE(plain.Unsupported.empty());
  // 0x7FFF sets every flag bit. Every mapped flag comes on, and the four options without a mapping
  // are named, space-separated, in this order.
  TSerialLineRequest all = SerialLineRequest(SerialLineOf(2400, 7, spMark, ssTwo, 0x7FFF));
  EXPECT_EQ(all.Settings.baudRate, 2400u);
  EXPECT_EQ(all.Settings.dataBits, 7);
  EXPECT_EQ(all.Settings.parity, platform::TParity::Mark);
  EXPECT_EQ(all.Settings.stopBits, platform::TStopBits::Two);
  EXPECT_TRUE(all.Settings.parityCheck && all.Settings.ctsFlow && all.Settings.dsrFlow && all.Settings.dsrSensitivity &&
              all.Settings.xonXoffOutput && all.Settings.xonXoffInput);
  EXPECT_EQ(all.Settings.dtr, TDtrControl::Handshake);
  EXPECT_EQ(all.Settings.rts, TRtsControl::Toggle);
  EXPECT_EQ(all.Unsupported, "TXContinueOnXoff ErrorChar DiscardNullBytes AbortOnError");
  // 0x1011, the flag word of a new TSerial, maps RTS to Enable.
  EXPECT_EQ(SerialLineRequest(SerialLineOf(9600, 8, spEven, ssOneAndHalf, 0x1011)).Settings.rts, TRtsControl::Enable);
}

}  // namespace
}  // namespace kvt::test
