#pragma once
// Shared pieces of the serial port service tests: a pseudo-terminal whose master end the
// test plays, and a peer handler on the main thread that records the events of its
// connections and the port-list messages.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "Device/Serial/UnitSerialHandler.h"
#include "MessageSystem/MessageSystemTestSupport.h"
#include "MessageSystem/UnitMessageTimer.h"
#include "Platform/PlatformTestSupport.h"
#include "Platform/UnitFileDescriptor.h"

namespace kvt::test {

class TPty {
public:
  TPty() {
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    FMaster.Reset(master);
    FSlave.Reset(slave);
    FPath = name;
    platform::SetNonBlocking(master, true);
  }

  int Master() const { return FMaster.Get(); }
  // The terminal's own descriptor: its termios are the port's line settings.
  int Slave() const { return FSlave.Get(); }
  const std::string& Path() const { return FPath; }
  // The device goes away: the port sees a hang-up.
  void HangUp() { FMaster.Reset(); }

  void WriteMaster(const std::vector<uint8_t>& Bytes) const {
    ASSERT_EQ(platform::WriteRetrying(Master(), Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
  }
  std::vector<uint8_t> ReadMaster(std::size_t Count, std::chrono::milliseconds Limit) const {
    std::vector<uint8_t> data;
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (data.size() < Count && std::chrono::steady_clock::now() < deadline) {
      if (!(platform::WaitForFd(Master(), POLLIN, std::chrono::milliseconds(20)) & POLLIN)) continue;
      uint8_t buffer[4096];
      const ssize_t n = platform::ReadRetrying(Master(), buffer, std::min(sizeof buffer, Count - data.size()));
      if (n > 0) data.insert(data.end(), buffer, buffer + n);
    }
    return data;
  }

private:
  platform::TFd FMaster;
  platform::TFd FSlave;  // held so that the terminal stays while the port is closed and opened again
  std::string FPath;
};

using platform::test::TTempDir;

// Written under a hidden name and renamed into place, as the simulators declare ports.
inline void DeclarePort(const std::filesystem::path& File, const std::string& Text) {
  platform::test::WriteFileAtomically(File, Text);
}

// What the service tells a requester, and the port-list messages, in arrival order.
class TSerialPeer : public TMessageHandler {
public:
  struct TEvent {
    int64_t ID;
    TSerialEvent Event;
    uint32_t Error;
    std::vector<uint8_t> Data;
  };

  TSerialPeer() {
    DeclareServiceIDs({SID_SERIAL_LISTENER});
    KVT_PROCESS(SerialMessage);
    KVT_PROCESS(SerialListMessage);
  }
  void ProcessSerialMessage(TSerialMessage& M) {
    std::lock_guard lock(FLock);
    FEvents.push_back({M.ID(), M.Event(), M.LastOSError(), M.Data()});
    FOrder.emplace_back(SerialEventName(M.Event()));
  }
  void ProcessSerialListMessage(TSerialListMessage&) {
    std::lock_guard lock(FLock);
    ++FLists;
    FOrder.emplace_back("list");
  }

  std::vector<TEvent> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  int Count(TSerialEvent Event, int64_t ID) {
    int n = 0;
    for (const TEvent& e : Events()) n += e.Event == Event && e.ID == ID;
    return n;
  }
  // The bytes of every seRXData of connection ID, in order.
  std::vector<uint8_t> Received(int64_t ID) {
    std::vector<uint8_t> bytes;
    for (const TEvent& e : Events())
      if (e.Event == seRXData && e.ID == ID) bytes.insert(bytes.end(), e.Data.begin(), e.Data.end());
    return bytes;
  }
  // The last event of connection ID.
  std::optional<TEvent> Last(int64_t ID) {
    std::optional<TEvent> last;
    for (const TEvent& e : Events())
      if (e.ID == ID) last = e;
    return last;
  }
  int Lists() {
    std::lock_guard lock(FLock);
    return FLists;
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(FLock);
    return FOrder;
  }

private:
  std::mutex FLock;
  std::vector<TEvent> FEvents;
  std::vector<std::string> FOrder;
  int FLists = 0;
};

// ---- timers on a clock of the test's own ---------------------------------------------------------

// A clock that moves only when the test moves it.
class TManualTimerClock : public ITimerClock {
public:
  int64_t Now() const noexcept override { return FNow.load(); }
  void Advance(std::chrono::milliseconds Time) { FNow += Time.count() * TicksPerMillisecond; }

private:
  std::atomic<int64_t> FNow{1'000'000'000'000};
};

// Sends a ping to Receiver and waits until it was delivered: whatever the receiver's
// thread had been given before has been done by then.
inline bool PingThrough(TMessageSystem& Bus, const TGUID& Receiver) {
  auto done = MakeRef<TWaitableEvent>(false);
  Bus.SendAndSetEvent(std::make_unique<TPingMessage>(Receiver), done);
  return done->Wait(std::chrono::seconds(10));
}

// Moves the clock and lets the timer service deliver what is due, before anything the
// test sends afterwards reaches its receiver.
inline void AdvanceTimers(TMessageSystem& Bus, TManualTimerClock& Clock, TTimerHandler& Timers,
                          std::chrono::milliseconds Time) {
  Clock.Advance(Time);
  Bus.Send(std::make_unique<TTimerBlibMessage>(Timers.GetID()));
  ASSERT_TRUE(PingThrough(Bus, SID_TIMEOUTMANAGER));
}

// ---- the service on its worker, a requester on the main thread ---------------------------------

inline std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

inline int NumberOf(const std::string& Path) { return platform::TPortNumbers::Global().NumberFor(Path); }

// A bus with the timer service, the requester on the main thread; Start attaches the service.
class SerialService : public TBusTest {
protected:
  void SetUp() override {
    TBusTest::SetUp();
    FTimers = StartTimerService(FTimerClock);
    FPeer = TMessageHandler::CreateAndAttach<TSerialPeer>(FBus->MainThreadEndPoint());
  }
  void TearDown() override {
    FTimers = nullptr;
    TBusTest::TearDown();
    SetTimerClock(nullptr);
  }

  // The write bound is the service's own unless given.
  void Start(TSerialHandler::THotPlugFactory HotPlug = nullptr, std::chrono::milliseconds WriteTimeout = {}) {
    FService = MakeRef<TSerialHandler>(std::move(HotPlug));
    if (WriteTimeout.count()) FService->SetWriteTimeouts(WriteTimeout, std::chrono::milliseconds(0));
    FService->Attach(FBus->GetThreadEndPoint("SERIAL"));
    FBus->AddMessageHandler(FService);
  }

  void Connect(int Port, int64_t ID, std::string_view COMString = "9600/8N1") {
    FBus->Send(TSerialConnectMessage::CreateDefault(Port, ID, FPeer->GetID(), COMString));
  }
  void Disconnect(int Port) { FBus->Send(TSerialDisconnectMessage::CreateDefault(Port, FPeer->GetID())); }

  // Connects to the pseudo-terminal and waits for seConnected; returns the port number.
  int Connected(const TPty& Pty, int64_t ID) {
    const int port = NumberOf(Pty.Path());
    Connect(port, ID);
    EXPECT_TRUE(WaitFor(seConnected, ID));
    return port;
  }

  bool WaitFor(TSerialEvent Event, int64_t ID, std::chrono::milliseconds Limit = std::chrono::seconds(5)) {
    return WaitUntil([&] { return FPeer->Count(Event, ID) > 0; }, Limit);
  }
  // Lets whatever is still on its way arrive.
  void Settle(std::chrono::milliseconds Time = std::chrono::milliseconds(200)) { WaitUntil([] { return false; }, Time); }

  bool Logged(std::string_view Text) {
    for (const std::string& line : FCapture.Log())
      if (line.find(Text) != std::string::npos) return true;
    return false;
  }

  TRef<TSerialPeer> FPeer;
  TRef<TSerialHandler> FService;
  const ITimerClock* FTimerClock = nullptr;  // set before SetUp: the timer service's clock
  TRef<TTimerHandler> FTimers;
};

}  // namespace kvt::test
