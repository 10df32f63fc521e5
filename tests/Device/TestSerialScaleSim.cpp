// The serial port service with the scale simulator as its peer: the simulator declares its
// pseudo-terminal, the service's watcher sees it come, the port list finds it by its USB
// identity, a command goes out and its reply comes back; pulling and putting back the
// simulated cable closes the connection once and brings a new port.
#include <gtest/gtest.h>

#include <signal.h>

#include "Device/SerialTestSupport.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

// The port number of the scale (vendor 04D8, product 000A) in the list, or 0.
int FindScale(const std::filesystem::path& Declared, const std::filesystem::path& NoSysfs, std::string* Path = nullptr) {
  platform::TEnumerationOptions options;
  options.root = NoSysfs;
  options.declaredDir = Declared;
  const IMemDataSet ports = EnumerateComPorts(options);
  for (TMemRecord* r : ports->All()) {
    auto* port = static_cast<TComportRecord*>(r);
    if (port->VID() == "04D8" && port->PID() == "000A") {
      if (Path) *Path = port->Filename();
      return port->COMPort();
    }
  }
  return 0;
}

bool EndsWithOK(const std::vector<uint8_t>& Bytes) {
  static const std::vector<uint8_t> ok = {'O', 'K', '\r', '\n'};
  return Bytes.size() >= ok.size() && std::equal(ok.begin(), ok.end(), Bytes.end() - 4);
}

TEST_F(SerialService, ScaleSimulatorIsFoundAnsweredAndSeenUnpluggedAndBack) {
  TTempDir temp;
  const auto declared = temp.Path() / "ports.d";
  const auto noSysfs = temp.Path() / "root";
  Start([declared] { return std::make_unique<platform::TDeclaredPortsWatcher>(declared); });
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_directory(declared); }));

  const auto control = temp.Path() / "ctl";
  simtest::TSimProcess scale(KVT_SCALE_SIM,
                             {"--fast", "--ports-dir", declared.string(), "--control", control.string()});
  const auto printed = scale.ReadLine(10s);
  ASSERT_TRUE(printed.has_value()) << "the simulator printed no device path";
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Lists() >= 1; }));

  std::string path;
  const int port = FindScale(declared, noSysfs, &path);
  ASSERT_GT(port, 0);
  EXPECT_EQ(path, *printed);
  Connect(port, 1, "9600/8N1");
  ASSERT_TRUE(WaitFor(seConnected, 1));
  TSerialWriteMessage::SendWriteMessage(std::string_view("$MS\x06"), 1);  // software version
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Received(1).size() >= 6; }));
  EXPECT_EQ(FPeer->Received(1).size(), 6u);
  EXPECT_TRUE(EndsWithOK(FPeer->Received(1)));
  EXPECT_TRUE(WaitFor(seTXData, 1));

  simtest::TControlClient client(control);
  const int listsBefore = FPeer->Lists();
  EXPECT_EQ(client.Command("unplug").rfind("OK", 0), 0u);
  ASSERT_TRUE(WaitFor(seDisconnect, 1));
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Lists() > listsBefore; }));
  EXPECT_EQ(FindScale(declared, noSysfs), 0);

  const int listsUnplugged = FPeer->Lists();
  const std::string plugged = client.Command("plug");
  ASSERT_EQ(plugged.rfind("OK", 0), 0u) << plugged;
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Lists() > listsUnplugged; }));
  std::string newPath;
  const int newPort = FindScale(declared, noSysfs, &newPath);
  ASSERT_GT(newPort, 0);
  EXPECT_EQ(plugged, "OK " + newPath);
  if (newPath != path) {
    EXPECT_NE(newPort, port) << "a new device path gets a new number";
  }
  Connect(newPort, 2, "9600/8N1");
  ASSERT_TRUE(WaitFor(seConnected, 2));
  TSerialWriteMessage::SendWriteMessage(std::string_view("$MS\x06"), 2);
  ASSERT_TRUE(WaitUntil([&] { return FPeer->Received(2).size() >= 6; }));
  EXPECT_TRUE(EndsWithOK(FPeer->Received(2)));

  EXPECT_EQ(scale.Stop(SIGTERM), 0);
  ASSERT_TRUE(WaitFor(seDisconnect, 2));
  Settle(400ms);
  EXPECT_EQ(FPeer->Count(seDisconnect, 1), 1);
  EXPECT_EQ(FPeer->Count(seDisconnect, 2), 1);
}

}  // namespace
}  // namespace kvt::test
