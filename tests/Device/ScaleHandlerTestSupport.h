#pragma once
// The scale protocol handler under test: the timer service, the serial port service
// watching a declared-ports directory of its own, kvt-scale-sim declaring its
// pseudo-terminal there, TDI4720Handler finding it by its USB identity, and a caller on
// the main thread that keeps every response it gets.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/Serial/UnitSerialHandler.h"
#include "MessageSystem/MessageSystemTestSupport.h"
#include "MessageSystem/UnitMessageTimer.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {

using namespace std::chrono_literals;
using TResponse = std::unique_ptr<TDI4720ResponseMessage>;
using TAnswer = std::shared_ptr<const TDI4720ResponseMessage>;

// Keeps a copy of every response, in arrival order; live copies included. A download's
// progress reports (state csInProcess) are kept apart from the answers.
class TScaleCaller : public TMessageHandler {
public:
  TScaleCaller() { KVT_PROCESS(DI4720ResponseMessage); }
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
    std::unique_ptr<TBaseMessage> copy = M.Clone();
    std::lock_guard lock(FLock);
    (M.State() == csInProcess ? FProgress : FAnswers).emplace_back(static_cast<TDI4720ResponseMessage*>(copy.release()));
  }
  // The progress reports of the download tagged Tag: (blocks done, blocks in all).
  std::vector<std::pair<int, int>> Progress(int32_t Tag) {
    std::lock_guard lock(FLock);
    std::vector<std::pair<int, int>> found;
    for (const TAnswer& a : FProgress)
      if (a->FTag == Tag) found.emplace_back(a->FBlocksDone, a->FBlocksTotal);
    return found;
  }
  std::vector<TAnswer> Answers() {
    std::lock_guard lock(FLock);
    return FAnswers;
  }
  std::vector<TAnswer> Tagged(int32_t Tag) {
    std::vector<TAnswer> found;
    for (const TAnswer& a : Answers())
      if (a->FTag == Tag) found.push_back(a);
    return found;
  }

private:
  std::mutex FLock;
  std::vector<TAnswer> FAnswers;
  std::vector<TAnswer> FProgress;
};

struct TScaleSimOptions {
  std::vector<std::string> Args;  // besides the ports directory and the control socket
  bool Fast = true;
};

class ScaleHandlerTest : public TBusTest {
protected:
  void SetUp() override {
    TBusTest::SetUp();
    FTimers = StartTimerService(FTimerClock);
    FCaller = TMessageHandler::CreateAndAttach<TScaleCaller>(FBus->MainThreadEndPoint());
    FDeclared = FTemp.Path() / "ports.d";
    std::filesystem::create_directories(FDeclared);
    const std::filesystem::path declared = FDeclared;
    FSerial = MakeRef<TSerialHandler>([declared] { return std::make_unique<platform::TDeclaredPortsWatcher>(declared); });
    FSerial->Attach(FBus->GetThreadEndPoint("SERIAL"));
    FBus->AddMessageHandler(FSerial);
  }
  void TearDown() override {
    // The handlers go with the bus, before the scale they talk to.
    FHandler = nullptr;
    FSerial = nullptr;
    FCaller = nullptr;
    FTimers = nullptr;
    TBusTest::TearDown();
    SetTimerClock(nullptr);
    FControl.reset();
    FSim.reset();
  }

  // Starts the simulator, then the handler, and waits until the scale is ready.
  void StartScale(TScaleSimOptions Options = {}) {
    StartSimulator(std::move(Options));
    StartHandler();
    ASSERT_TRUE(WaitReady()) << "the handler did not get the scale ready";
  }
  void StartSimulator(TScaleSimOptions Options = {}) {
    std::vector<std::string> args = {"--ports-dir", FDeclared.string(), "--control", Socket().string()};
    if (Options.Fast) args.push_back("--fast");
    args.insert(args.end(), Options.Args.begin(), Options.Args.end());
    FSim = std::make_unique<simtest::TSimProcess>(KVT_SCALE_SIM, args);
    ASSERT_TRUE(FSim->ReadLine(10s).has_value()) << "the simulator printed no device path";
    FControl = std::make_unique<simtest::TControlClient>(Socket());
  }
  void StartHandler() {
    TDI4720HandlerOptions options;
    options.Ports.root = FTemp.Path() / "no-sysfs";
    options.Ports.declaredDir = FDeclared;
    options.ConnectDelay = 50ms;
    options.ReconnectDelay = 20ms;
    // Far beyond any reply of a test that is not about time-outs, however loaded the
    // machine; those that are drive a fake clock.
    options.ReplyTimeout = 60s;
    options.ResetReplyTimeout = 120s;
    if (FAdjustOptions) FAdjustOptions(options);
    FHandler = MakeRef<TDI4720Handler>(std::move(options));
    FHandler->Attach(FBus->GetThreadEndPoint("DI4720"));
    FBus->AddMessageHandler(FHandler);
  }
  bool WaitReady(std::chrono::milliseconds Limit = 10s) {
    return WaitUntil([] { return TDI4720::GetState() == msReady; }, Limit);
  }

  // A response addressed to the caller, tagged so that its answer can be told apart.
  TResponse NewResponse() {
    auto response = std::make_unique<TDI4720ResponseMessage>(FCaller->GetID());
    response->FTag = ++FLastTag;
    return response;
  }
  // Runs an operation with a new tagged response; returns the tag.
  int32_t Post(const std::function<void(TResponse)>& Operation) {
    TResponse response = NewResponse();
    const int32_t tag = response->FTag;
    Operation(std::move(response));
    return tag;
  }
  // Runs an operation and waits for its first answer (null when none came in time).
  TAnswer Run(const std::function<void(TResponse)>& Operation, std::chrono::milliseconds Limit = 5s) {
    TResponse response = NewResponse();
    const int32_t tag = response->FTag;
    Operation(std::move(response));
    return WaitAnswer(tag, Limit);
  }
  TAnswer WaitAnswer(int32_t Tag, std::chrono::milliseconds Limit = 5s) {
    TAnswer found;
    WaitUntil(
        [&] {
          const auto answers = FCaller->Tagged(Tag);
          if (!answers.empty()) found = answers.front();
          return found != nullptr;
        },
        Limit);
    return found;
  }
  // Lets whatever is still on its way arrive.
  void Settle(std::chrono::milliseconds Time = 200ms) { WaitUntil([] { return false; }, Time); }

  std::string Control(const std::string& Line) { return FControl->Command(Line); }
  // The frames the simulator received since the last call, as it names them.
  std::vector<std::string> History() {
    const std::string reply = Control("history");
    Control("history clear");
    std::vector<std::string> frames;
    std::string rest = reply.rfind("OK", 0) == 0 ? reply.substr(std::min<std::size_t>(3, reply.size())) : reply;
    std::size_t start = 0;
    while (start < rest.size()) {
      std::size_t end = rest.find(';', start);
      if (end == std::string::npos) end = rest.size();
      std::string frame = rest.substr(start, end - start);
      while (!frame.empty() && frame.front() == ' ') frame.erase(frame.begin());
      while (!frame.empty() && frame.back() == ' ') frame.pop_back();
      if (!frame.empty()) frames.push_back(frame);
      start = end + 1;
    }
    return frames;
  }
  std::vector<uint8_t> Memory(int Address, int Length) {
    const std::string reply = Control("memory " + std::to_string(Address) + " " + std::to_string(Length));
    std::vector<uint8_t> bytes;
    std::string hex;
    for (char c : reply.substr(std::min<std::size_t>(2, reply.size())))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  bool Logged(std::string_view Text) {
    for (const std::string& line : FCapture.Log())
      if (line.find(Text) != std::string::npos) return true;
    return false;
  }
  std::filesystem::path Socket() const { return FTemp.Path() / "ctl"; }

  simtest::TTempDir FTemp;
  std::filesystem::path FDeclared;
  std::unique_ptr<simtest::TSimProcess> FSim;
  std::unique_ptr<simtest::TControlClient> FControl;
  TRef<TScaleCaller> FCaller;
  TRef<TSerialHandler> FSerial;
  TRef<TDI4720Handler> FHandler;
  int32_t FLastTag = 0;
  // Set by a fixture's constructor: the timer service's clock, and changes to the handler's
  // options.
  const ITimerClock* FTimerClock = nullptr;
  TRef<TTimerHandler> FTimers;
  std::function<void(TDI4720HandlerOptions&)> FAdjustOptions;
};

}  // namespace kvt::test
