// TDI4720Handler end to end with kvt-scale-sim on a pseudo-terminal: the scale found by its
// USB identity, every command on the line, the device status, stacked requests, refusals,
// the simulator's faults, unplugging, and the reset with its reconnection.
#include "DataSet/UnitDateTime.h"
#include "Device/ScaleHandlerTestSupport.h"

namespace kvt::test {
namespace {

TEST_F(ScaleHandlerTest, FindsTheScaleByItsUsbIdentityAndRunsEveryCommand) {
  StartScale({.Args = {"--counts", KVT_SOURCE_DIR "/resources/sim/counts-sample.json"}});
  // The connection begins with a stop; nothing is known of the device yet.
  EXPECT_EQ(History(), std::vector<std::string>{"stop"});
  TDI4720Status status = TDI4720DeviceStatus::Snapshot();
  EXPECT_EQ(status.MachineState, msReady);
  EXPECT_EQ(status.DeviceCode, 0u);
  EXPECT_EQ(status.ProtocolMode, pmUnknown);
  EXPECT_EQ(TDI4720::LastCommandDescription(), "") << "the text shows only while busy";
  EXPECT_GT(FHandler->ConnectedPort(), 0);

  TAnswer a = Run(TDI4720::GetSoftwareVersion);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Command(), cmdVersionSoftware);
  EXPECT_DOUBLE_EQ(a->Version(), 2.02);
  EXPECT_EQ(TDI4720::ProtocolMode(), pm4720);
  EXPECT_EQ(TDI4720::ConnectedDeviceCode(), 4720u);

  a = Run(TDI4720::GetWeightTableVersion);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_DOUBLE_EQ(a->Version(), EncodeDateTime(2024, 3, 15, 9, 0, 0));

  // The 4720 protocol knows its hardware id without asking.
  a = Run(TDI4720::GetHardwareID);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Version(), 4720);

  a = Run(TDI4720::GetDisplay);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_TRUE(a->Display().HasOKTrailer());
  const std::string display = Control("display");
  EXPECT_NE(display.find("message=\"" + a->Display().GetMessageText() + "\""), std::string::npos) << display;

  a = Run([](TResponse r) { TDI4720::KeyPress(kOK, std::move(r)); });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);

  a = Run(TDI4720::GetMachineData);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Start(), 0x8000);
  ASSERT_EQ(a->Data().size(), 49u);
  EXPECT_EQ(a->Data()[37] * 256 + a->Data()[38], 1234) << "serial number in the machine data";

  for (auto operation : {TDI4720::Lock, TDI4720::Unlock, TDI4720::ClearCurrentCount, TDI4720::EnableCC,
                         TDI4720::DisableCC, TDI4720::ClearCount}) {
    a = Run(operation);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->State(), csSuccess) << a->Command();
  }
  EXPECT_NE(Control("status").find("counts=0"), std::string::npos) << "clear-counts reached the scale";

  EXPECT_EQ(History(), (std::vector<std::string>{"version", "table-version", "display", "key 4", "read 8000 49",
                                                 "lock", "unlock", "clear-current", "cc-on", "cc-off", "clear"}));

  // Commands the scale has no frame for are answered at once.
  for (TDi4720Command command : {cmdCountLine, cmdRefBank, cmdLiveCountError}) {
    a = Run([command](TResponse r) { TDI4720::Post(command, std::move(r)); });
    ASSERT_TRUE(a);
    EXPECT_EQ(a->State(), csFailedOnDevice);
  }
  EXPECT_TRUE(History().empty());
}

TEST_F(ScaleHandlerTest, OlderProtocolIsAskedItsHardwareIdAndStackedRequestsWaitForIt) {
  // No scale yet: a request that needs the device code is refused, not stacked forever.
  StartHandler();
  WaitUntil([] { return false; }, 100ms);
  EXPECT_EQ(TDI4720::GetState(), msDisconnected);
  TAnswer a = Run(TDI4720::EnableCC);
  ASSERT_TRUE(a) << "a request stacked on a refused command is answered";
  EXPECT_EQ(a->State(), csFailedNotConnected);
  EXPECT_EQ(a->Command(), cmdEnableCC);

  // The scale comes: the handler hears of it from the serial service and connects.
  StartSimulator({.Args = {"--model", "4710"}});
  ASSERT_TRUE(WaitReady());
  History();

  // Mode and device code unknown: the hardware id waits for the software version, and the
  // machine data for the hardware id.
  a = Run(TDI4720::GetMachineData);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Start(), 0x8000);
  EXPECT_EQ(TDI4720::ProtocolMode(), pm4700AndAbove);
  EXPECT_EQ(TDI4720::ConnectedDeviceCode(), 4710u);
  EXPECT_EQ(History(), (std::vector<std::string>{"version", "hwid", "read 8000 49"}));

  // The 4710 has no CC option to switch: answered without a frame.
  a = Run(TDI4720::EnableCC);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_TRUE(History().empty());
}

TEST_F(ScaleHandlerTest, StackedRequestIsAnsweredWithTheFailureOfItsFactFinding) {
  StartScale({.Args = {"--model", "4710"}});
  History();
  Control("fault corrupt-trailer cmd=version count=1");
  TResponse response = NewResponse();
  const int32_t tag = response->FTag;
  TDI4720::GetMachineData(std::move(response));
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedOnDevice);
  EXPECT_EQ(a->Command(), cmdGetMachineData);
  Settle(300ms);
  EXPECT_EQ(FCaller->Tagged(tag).size(), 1u) << "answered once, never stacked again";
  EXPECT_EQ(History(), std::vector<std::string>{"version"});
}

// Each fault of the simulator and the answer it gets; the handler is ready afterwards.
TEST_F(ScaleHandlerTest, RepliesTheScaleGetsWrongAreAnsweredAsFailures) {
  StartScale();
  struct TCase {
    const char* Fault;
    void (*Operation)(TResponse);
    TDI4720CommandState Expected;
  };
  const TCase cases[] = {
      {"corrupt-trailer cmd=version count=1", TDI4720::GetSoftwareVersion, csFailedOnDevice},
      {"bad-table-date cmd=table-version count=1", TDI4720::GetWeightTableVersion, csFailedData},
      {"bad-display-header cmd=display count=1", TDI4720::GetDisplay, csFailedOnDevice},
      {"split-reply cmd=display count=1 arg=5", TDI4720::GetDisplay, csSuccess},
      {"corrupt-trailer cmd=lock count=1", TDI4720::Lock, csFailedOnDevice},
      {"block-out-of-range cmd=read count=1", TDI4720::GetMachineData, csFailedData},
      // Stray bytes ahead of a reply are taken for its start: the reply is wrong, and what
      // is left of it is dropped as stray bytes.
      {"rogue-bytes cmd=version count=1 arg=3", TDI4720::GetSoftwareVersion, csFailedOnDevice},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    ASSERT_EQ(Control(std::string("fault ") + c.Fault).rfind("OK", 0), 0u);
    TAnswer a = Run(c.Operation);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->State(), c.Expected);
    // The memory block's trailer is still taken: the next command finds the handler idle.
    a = Run(TDI4720::Unlock);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->State(), csSuccess);
  }

  // Bytes nobody asked for are logged and dropped.
  Control("rogue 7");
  EXPECT_TRUE(WaitUntil([&] { return Logged("Ignoring incoming rogue bytes: 7"); }, 2s));
  EXPECT_EQ(Run(TDI4720::Unlock)->State(), csSuccess);
}

TEST_F(ScaleHandlerTest, OneCommandAtATimeAndStateResetRecovers) {
  StartScale();
  Control("fault drop-reply cmd=display count=1");
  TResponse display = NewResponse();
  const int32_t displayTag = display->FTag;
  TDI4720::GetDisplay(std::move(display));
  ASSERT_TRUE(WaitUntil([] { return TDI4720::GetState() == msBusy; }, 2s));
  EXPECT_EQ(TDI4720::LastCommandDescription(), "DISP");

  EXPECT_EQ(Run(TDI4720::Lock)->State(), csFailedWrongState);
  EXPECT_EQ(Run([](TResponse r) { TDI4720::GetCount(0, std::move(r)); })->State(), csFailedWrongState);
  // The state reset takes the place of the display, which stays unanswered.
  TAnswer a = Run(TDI4720::ResetState);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(TDI4720::GetState(), msReady);
  EXPECT_TRUE(FCaller->Tagged(displayTag).empty());

  // A reply that never ends keeps the handler waiting until the state reset.
  Control("fault short-reply cmd=version count=1");
  TResponse version = NewResponse();
  const int32_t versionTag = version->FTag;
  TDI4720::GetSoftwareVersion(std::move(version));
  Settle(300ms);
  EXPECT_TRUE(FCaller->Tagged(versionTag).empty());
  EXPECT_EQ(TDI4720::GetState(), msBusy);
  EXPECT_EQ(Run(TDI4720::ResetState)->State(), csSuccess) << "the bytes of the unfinished reply are dropped";
  EXPECT_TRUE(FCaller->Tagged(versionTag).empty());

  EXPECT_EQ(Run(TDI4720::LiveCountStop)->State(), csFailedWrongState) << "no live count runs";
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess);
}

TEST_F(ScaleHandlerTest, UnpluggingAnswersTheCommandInFlightAndPluggingBackConnectsAgain) {
  StartScale();
  Control("fault drop-reply cmd=display count=1");
  TResponse display = NewResponse();
  const int32_t tag = display->FTag;
  TDI4720::GetDisplay(std::move(display));
  ASSERT_TRUE(WaitUntil([] { return TDI4720::GetState() == msBusy; }, 2s));
  Control("unplug");
  TAnswer a = WaitAnswer(tag);
  ASSERT_TRUE(a) << "the command in flight is answered at the disconnect";
  EXPECT_EQ(a->State(), csFailedNotConnected);
  EXPECT_EQ(TDI4720::GetState(), msDisconnected);
  EXPECT_EQ(FHandler->ConnectedPort(), 0);
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csFailedNotConnected);

  ASSERT_EQ(Control("plug").rfind("OK", 0), 0u);
  ASSERT_TRUE(WaitReady());
  EXPECT_EQ(Run(TDI4720::GetSoftwareVersion)->State(), csSuccess);
  Settle(100ms);
  EXPECT_EQ(FCaller->Tagged(tag).size(), 1u) << "the acknowledgement of the new connection answers nothing old";
}

TEST_F(ScaleHandlerTest, ResetIsAnsweredOnceTheRestartedScaleIsBack) {
  StartScale();
  TResponse reset = NewResponse();
  const int32_t tag = reset->FTag;
  const auto sent = std::chrono::steady_clock::now();
  TDI4720::Reset(std::move(reset));
  ASSERT_TRUE(WaitUntil([] { return TDI4720::GetState() == msDisconnected; }, 3s));
  EXPECT_TRUE(FCaller->Tagged(tag).empty()) << "not answered while the scale restarts";
  TAnswer a = WaitAnswer(tag, 8s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Command(), cmdReset);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2s) << "the simulator is away for 2.2 s";
  EXPECT_EQ(TDI4720::GetState(), msReady);
  const auto frames = History();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1], "reset");
  EXPECT_EQ(frames.back(), "stop") << "the new connection's stop";
  EXPECT_EQ(Run(TDI4720::GetSoftwareVersion)->State(), csSuccess);
}

}  // namespace
}  // namespace kvt::test
