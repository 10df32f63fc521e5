// The serial port service on its "SERIAL" worker against real pseudo-terminals: the test
// plays the device on the master end and a requester on the main thread.
#include <gtest/gtest.h>

#include <termios.h>

#include <thread>

#include "Device/SerialTestSupport.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

// Connection 11 at "19200/8N1". The device side checks the slave's termios, then carries all byte
// values each way and checks the hex log lines.
TEST_F(SerialService, ConnectAppliesTheSettingsAndCarriesEveryByteBothWays) {
  TPty pty;
  Start();
  Connect(NumberOf(pty.Path()), 11, "19200/8N1");
  ASSERT_TRUE(WaitFor(seConnected, 11));
  // seConnected is the first event the peer records.
  EXPECT_EQ(FPeer->Events().front().Event, seConnected);

  termios tio{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &tio), 0);
  EXPECT_EQ(::cfgetospeed(&tio), B19200);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // Raw mode: no line editing, echo or signal characters, so control bytes reach the peer
  // unchanged.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
  EXPECT_EQ(tio.c_oflag & OPOST, 0u) << "no output processing";

  const auto bytes = AllByteValues();
  pty.WriteMaster(bytes);
  // The wait stops at the expected size, and the equality check then proves that no byte was
  // added, dropped or altered.
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Received(11).size() >= bytes.size(); }));
  EXPECT_EQ(FPeer->Received(11), bytes);

  // The write is addressed by connection ID on the bus. seTXData follows once the bytes are
  // written.
  TSerialWriteMessage::SendWriteMessage(bytes, 11);
  EXPECT_EQ(pty.ReadMaster(bytes.size(), 5s), bytes);
  EXPECT_TRUE(WaitFor(seTXData, 11));
  EXPECT_TRUE(Logged("RX: 00 01 02 03"));
  EXPECT_TRUE(Logged("TX: 00 01 02 03"));
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 0);
}

TEST_F(SerialService, LineOptionsReachTheTerminalAndNullBytesAreDiscarded) {
  TPty pty;
  Start();
  auto connect = TSerialConnectMessage::CreateDefault(NumberOf(pty.Path()), 11, FPeer->GetID(), "9600/8N1");
  // The options are set on the message directly. The three line options become IXON, IXOFF and
  // INPCK, while null bytes are dropped before reaching the peer, although the flag-word test
  // lists DiscardNullBytes as having no line setting.
  connect->FOptions = {soDiscardNullBytes, soOutX, soInX, soParityChecking};
  FBus->Send(std::move(connect));
  ASSERT_TRUE(WaitFor(seConnected, 11));

  termios tio{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &tio), 0);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | INPCK), static_cast<tcflag_t>(IXON | IXOFF | INPCK));
  pty.WriteMaster({0, 'A', 0, 0, 'B', 0});
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Received(11).size() >= 2; }));
  // The extra 100 ms gives late zero bytes time to arrive before the exact comparison.
  Settle(100ms);
  EXPECT_EQ(FPeer->Received(11), (std::vector<uint8_t>{'A', 'B'}));
}

TEST_F(SerialService, WriteForAnUnknownIdentifierIsDropped) {
  TPty pty;
  Start();
  Connected(pty, 11);

  // ID 99 has no connection, so this write is dropped without any event. Only the following 'K'
  // reaches the master.
  TSerialWriteMessage::SendWriteMessage(std::string_view("lost"), 99);
  TSerialWriteMessage::SendWriteMessage(std::string_view("K"), 11);
  EXPECT_EQ(pty.ReadMaster(1, 5s), std::vector<uint8_t>{'K'});
  // A short read finds nothing more, so "lost" did not go out through connection 11.
  EXPECT_TRUE(pty.ReadMaster(1, 100ms).empty()) << "nothing but the connection's own bytes";
  Settle();
  EXPECT_FALSE(FPeer->Last(99).has_value());
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 0);
}

// Bytes received before the hang-up still reach the peer, then a single seDisconnect follows. A
// later Disconnect adds no second one.
TEST_F(SerialService, HangUpDeliversTheLastBytesThenExactlyOneDisconnect) {
  TPty pty;
  Start();
  const int port = Connected(pty, 11);

  pty.WriteMaster({'O', 'K', '\r', '\n'});
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Received(11).size() >= 4; }));
  pty.HangUp();
  ASSERT_TRUE(WaitFor(seDisconnect, 11));
  Disconnect(port);  // already closed: nothing more
  Settle(300ms);
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 1);
  EXPECT_EQ(FPeer->Received(11), (std::vector<uint8_t>{'O', 'K', '\r', '\n'}));
  EXPECT_EQ(FPeer->Last(11)->Event, seDisconnect);
}

// Connecting ID 12 to the port held by 11 fails with EBUSY, and connection 11 keeps working both
// ways.
TEST_F(SerialService, SecondConnectToAHeldPortIsRefusedAndTheFirstStays) {
  TPty pty;
  Start();
  const int port = Connected(pty, 11);
  Connect(port, 12);
  ASSERT_TRUE(WaitFor(seConnectFailed, 12));
  EXPECT_EQ(FPeer->Last(12)->Error, static_cast<uint32_t>(EBUSY));
  EXPECT_TRUE(Logged("open, Error 16"));

  TSerialWriteMessage::SendWriteMessage(std::string_view("first"), 11);
  EXPECT_EQ(pty.ReadMaster(5, 5s), (std::vector<uint8_t>{'f', 'i', 'r', 's', 't'}));
  pty.WriteMaster({0x42});
  ASSERT_TRUE(WaitUntil([&] { return !FPeer->Received(11).empty(); }));
  EXPECT_EQ(FPeer->Received(11), std::vector<uint8_t>{0x42});
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 0);
  EXPECT_EQ(FPeer->Count(seConnected, 12), 0);
}

// Each case fails at a different step (lookup, open, ioctl, identifier check, tcsetattr), and
// seConnectFailed carries that step's errno. Afterwards nothing is left half-open.
TEST_F(SerialService, FailedConnectsCarryTheErrnoOfTheFailingCall) {
  TTempDir temp;
  const std::string plainFile = (temp.Path() / "not-a-tty").string();
  // Creates the empty plain file that the "not a terminal" case opens. The open succeeds, but
  // TIOCEXCL fails with ENOTTY.
  DeclarePort(plainFile, "");
  TPty held;
  Start();
  // ID 50 is held by a live connection, so the "identifier in use" case is refused even on a free
  // pty.
  Connected(held, 50);
  TPty other;

  struct TCase {
    const char* title;
    int port;
    int64_t id;
    std::string_view comString;
    int error;
    std::string log;
  };
  const TCase cases[] = {
      {"port number never assigned", 1 << 30, 1, "9600/8N1", ENOENT, "open, Error 2. COM1073741824 is not a known port"},
      {"device node missing", NumberOf("/dev/kvt-no-such-port"), 2, "9600/8N1", ENOENT,
       "open, Error 2 [/dev/kvt-no-such-port]"},
      {"not a terminal", NumberOf(plainFile), 3, "9600/8N1", ENOTTY, "ioctl(TIOCEXCL), Error 25"},
      {"identifier in use", NumberOf(other.Path()), 50, "9600/8N1", EEXIST, "identifier 50 is already in use"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    Connect(c.port, c.id, c.comString);
    // Exactly one failure per ID, so each refused connect is reported once.
    ASSERT_TRUE(WaitUntil([&] { return FPeer->Count(seConnectFailed, c.id) == 1; }));
    EXPECT_EQ(FPeer->Last(c.id)->Error, static_cast<uint32_t>(c.error));
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }

  // A rate of 0 set on the message skips the COM string check, and tcsetattr refuses it with
  // EINVAL (22).
  auto zeroBaud = TSerialConnectMessage::CreateDefault(NumberOf(other.Path()), 4, FPeer->GetID(), "9600/8N1");
  zeroBaud->FBaudRate = 0;
  FBus->Send(std::move(zeroBaud));
  ASSERT_TRUE(WaitFor(seConnectFailed, 4));
  EXPECT_EQ(FPeer->Last(4)->Error, static_cast<uint32_t>(EINVAL));
  EXPECT_TRUE(Logged("tcsetattr, Error 22"));

  // Nothing failed half-way: the port refused for a used identifier opens, the first
  // connection is still there.
  Connect(NumberOf(other.Path()), 5);
  EXPECT_TRUE(WaitFor(seConnected, 5));
  Settle();
  EXPECT_EQ(FPeer->Count(seDisconnect, 50), 0);
  // None of the failed IDs 1 to 4 ever saw a connect or a disconnect event.
  for (int64_t id : {1, 2, 3, 4}) EXPECT_EQ(FPeer->Count(seConnected, id) + FPeer->Count(seDisconnect, id), 0);
}

// A Disconnect for a port that is not connected is ignored. The real one gives one seDisconnect
// and frees the port, so ID 12 can open it, and later bytes go to 12 only.
TEST_F(SerialService, DisconnectClosesOnceAndReleasesThePort) {
  TPty pty;
  Start();
  const int port = Connected(pty, 11);
  Disconnect(port + 1000);  // not connected: ignored
  Disconnect(port);
  ASSERT_TRUE(WaitFor(seDisconnect, 11));

  Connect(port, 12);
  ASSERT_TRUE(WaitFor(seConnected, 12));
  pty.WriteMaster({7});
  ASSERT_TRUE(WaitUntil([&] { return !FPeer->Received(12).empty(); }));
  Settle();
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 1);
  EXPECT_TRUE(FPeer->Received(11).empty());
}

TEST_F(SerialService, LongWriteGoesOutWholeWhileThePeerReads) {
  TPty pty;
  Start();
  Connected(pty, 11);

  std::vector<uint8_t> data(256 * 1024);
  // The i / 251 term breaks the 256-byte period of i * 7, so a repeated or skipped block does not
  // compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> received;
  // The master is drained on its own thread, because the terminal buffers far less than 256 KiB
  // and the write can only finish while someone reads.
  std::thread reader([&] { received = pty.ReadMaster(data.size(), 20s); });
  TSerialWriteMessage::SendWriteMessage(data, 11);
  reader.join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  EXPECT_TRUE(WaitFor(seTXData, 11));
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 0);
}

TEST_F(SerialService, WriteThatDoesNotFinishInTimeClosesTheConnection) {
  TPty pty;
  // The second argument bounds how long a write may take. Here that is 200 ms, while 1 MiB with no
  // reader cannot finish.
  Start(nullptr, 200ms);
  Connected(pty, 11);

  const std::vector<uint8_t> data(1 << 20, 0x55);  // far more than the terminal buffers; nobody reads
  TSerialWriteMessage::SendWriteMessage(data, 11);
  ASSERT_TRUE(WaitFor(seDisconnect, 11, 10s));
  // No seTXData: the write never completed before the connection closed.
  EXPECT_EQ(FPeer->Count(seTXData, 11), 0);
  EXPECT_TRUE(Logged("write, time-out after"));
}

TEST_F(SerialService, DetachClosesEveryConnection) {
  TPty first, second;
  Start();
  Connected(first, 1);
  Connected(second, 2);
  FService->Detach();
  EXPECT_TRUE(WaitFor(seDisconnect, 1));
  EXPECT_TRUE(WaitFor(seDisconnect, 2));
  // Detach leaves no connection counted.
  EXPECT_EQ(FService->ConnectionCount(), 0);
}

// ---- device changes -----------------------------------------------------------------------------

// The service with its list timer on the test's clock and device changes the test makes.
class SerialServiceTimed : public SerialService {
protected:
  // Set in the constructor, before SetUp starts the service, so its list timer runs on the test's
  // manual clock.
  SerialServiceTimed() { FTimerClock = &FClock; }
  void SetUp() override {
    SerialService::SetUp();
    // The factory hands ownership of the fake source to the service. FSource keeps a raw pointer
    // to push events through.
    Start([this] {
      auto fake = std::make_unique<platform::TFakeHotPlugSource>();
      FSource = fake.get();
      return fake;
    });
  }
  // A device change, taken by the service before this returns: the source is empty, and a
  // ping behind the change on the service's thread comes back once it acted on it (any
  // list timer it started is with the timer service ahead of the test's next ping).
  void Change(platform::THotPlugEvent Event) {
    FSource->Push(std::move(Event));
    ASSERT_TRUE(WaitUntil([&] { return FSource->Pending() == 0; }));
    ASSERT_TRUE(PingThrough(*FBus, FService->GetID()));
  }
  // Moves the clock; a list message that fell due has reached the requester on return.
  void Advance(std::chrono::milliseconds Time) {
    AdvanceTimers(*FBus, FClock, *FTimers, Time);
    Pump();
  }

  TManualTimerClock FClock;
  // Points into the source the service owns; set when the service starts.
  platform::TFakeHotPlugSource* FSource = nullptr;
};

TEST_F(SerialServiceTimed, DeviceChangesBecomeOneListMessageAndRemovalClosesFirst) {
  TPty pty;
  Connected(pty, 11);
  ASSERT_NE(FSource, nullptr);

  // A burst within the delay is one list message, 350 ms after its first change.
  Change({platform::THotPlugKind::Arrival, "/dev/ttyACM7", false});
  Advance(200ms);
  Change({platform::THotPlugKind::Arrival, "/dev/ttyACM8", false});
  Advance(149ms);
  // At 200 + 149 = 349 ms this change is still inside the burst and does not push the list back.
  Change({platform::THotPlugKind::DeclaredChanged, "", true});
  // 1 ms short of the 350 ms delay after the first change, so no list yet.
  EXPECT_EQ(FPeer->Lists(), 0);
  Advance(1ms);
  EXPECT_EQ(FPeer->Lists(), 1);
  Advance(1s);
  EXPECT_EQ(FPeer->Lists(), 1) << "the burst is not listed again";

  // Removal of another device closes nothing.
  Change({platform::THotPlugKind::Removal, "/dev/ttyACM7", false});
  Advance(350ms);
  EXPECT_EQ(FPeer->Lists(), 2);
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 0);

  // Removal of the connected pty's own path closes connection 11, and that seDisconnect goes out
  // before the list.
  Change({platform::THotPlugKind::Removal, pty.Path(), false});
  Advance(350ms);
  EXPECT_EQ(FPeer->Lists(), 3);
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 1);
  const std::vector<std::string> order = FPeer->Order();
  // The last two entries recorded by the peer.
  const std::vector<std::string> tail(order.end() - 2, order.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"seDisconnect", "list"})) << "the port is closed before the list goes out";
}

// The real watcher of a declared-ports directory: a new .port file sends a list, a listener
// enumerates and connects, and removing the file sends a second list and closes the connection.
TEST_F(SerialService, DeclaredPortsAppearAndDisappear) {
  TTempDir temp;
  const auto declared = temp.Path() / "ports.d";
  // An enumeration root with no device tree below it, so the only record found is the declared
  // port.
  const auto noSysfs = temp.Path() / "root";
  TPty pty;
  Start([declared] { return std::make_unique<platform::TDeclaredPortsWatcher>(declared); });
  // The watcher creates the directory itself. The test waits for it before writing a file into it.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_directory(declared); }));

  DeclarePort(declared / "scale-sim.port", "path=" + pty.Path() + "\nvid=04D8\npid=000A\nname=Scale simulator\n");
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Lists() == 1; }));

  // What a listener does with the message: enumerate, find the scale, connect.
  platform::TEnumerationOptions options;
  options.root = noSysfs;
  options.declaredDir = declared;
  const IMemDataSet ports = EnumerateComPorts(options);
  ASSERT_EQ(ports->GetRecordCount(), 1);
  auto* scale = static_cast<TComportRecord*>(ports->First());
  EXPECT_EQ(scale->Filename(), pty.Path());
  EXPECT_EQ(scale->VID(), "04D8");
  EXPECT_EQ(scale->PID(), "000A");
  Connect(scale->COMPort(), 11);
  ASSERT_TRUE(WaitFor(seConnected, 11));

  // Deleting the file counts as a removal: the connection closes, a second list goes out, and
  // enumeration finds nothing.
  std::filesystem::remove(declared / "scale-sim.port");
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Lists() == 2; }));
  EXPECT_EQ(FPeer->Count(seDisconnect, 11), 1);
  EXPECT_EQ(EnumerateComPorts(options)->GetRecordCount(), 0);
}

}  // namespace
}  // namespace kvt::test
