// TDI4720: what each operation posts to the protocol handler, answers at once, or stacks;
// the post pause; the messages' ownership and copies; the published device status.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

// Connected sets the published device code and protocol mode. Pump delivers posted messages.
// FHandler records what reaches the protocol handler, and FCaller records the responses that come
// back.
class DI4720Operations : public TScaleBusTest {};

// Each operation posts one command, in call order, carrying its arguments; SetData's length is the
// size of its data. KeepLocked posts cmdKeepLockedOn with no response, so nothing answers it.
TEST_F(DI4720Operations, SimpleCommandsPostTheirCommand) {
  Connected(4720, pm4720);
  TDI4720::Lock(FCaller->NewResponse());
  TDI4720::KeyPress(kOK, FCaller->NewResponse());
  TDI4720::GetData(0x1234, 240, FCaller->NewResponse());
  TDI4720::SetData(0x0040, Bytes({1, 2, 3}), FCaller->NewResponse());
  TDI4720::KeepLocked(true);
  Pump();
  ASSERT_EQ(FHandler->Commands(), (std::vector{cmdLock, cmdKeyPress, cmdGetData, cmdSetData, cmdKeepLockedOn}));
  const auto& c = FHandler->FCommands;
  EXPECT_EQ(c[0].Response->Command(), cmdLock);  // the post sets the response's command
  EXPECT_EQ(c[0].Response->FReceiver, FCaller->GetID());
  EXPECT_EQ(c[1].Key, kOK);
  EXPECT_EQ(c[2].Start, 0x1234);
  EXPECT_EQ(c[2].Length, 240);
  EXPECT_EQ(c[3].Data, Bytes({1, 2, 3}));
  EXPECT_EQ(c[3].Length, 3);
  EXPECT_EQ(c[4].Response, nullptr);
}

TEST_F(DI4720Operations, CountDownloadAddressesItsSlot) {
  // Count slots run 0 to 29 from 0x8031. Slot 29 starts at 0xF675, and (0xF675 - 0x8031) / 29 =
  // 1044, the length each download asks for. Slot 30 and a null response are asserted.
  EXPECT_EQ(TDI4720::GetStartOfCount(0), 0x8031);
  EXPECT_EQ(TDI4720::GetStartOfCount(29), 0xF675);
  EXPECT_THROW(TDI4720::GetStartOfCount(30), EMessageSystemAssertion);
  TDI4720::GetCount(29, FCaller->NewResponse());
  Pump();
  ASSERT_EQ(FHandler->Commands(), std::vector{cmdGetCount});
  EXPECT_EQ(FHandler->FCommands[0].Start, 0xF675);
  EXPECT_EQ(FHandler->FCommands[0].Length, 1044);
  EXPECT_THROW(TDI4720::GetCount(0, nullptr), EMessageSystemAssertion);
}

TEST_F(DI4720Operations, WeightTableDownloadNeedsTheDevice) {
  // With no device connected the call is asserted. For 4710 the length is 0x36B0, the second field
  // of that model's memory layout.
  EXPECT_THROW(TDI4720::GetWeightTable(FCaller->NewResponse()), EMessageSystemAssertion);
  Connected(4710, pm4700AndAbove);
  EXPECT_THROW(TDI4720::GetWeightTable(nullptr), EMessageSystemAssertion);
  TDI4720::GetWeightTable(FCaller->NewResponse());
  Pump();
  ASSERT_EQ(FHandler->Commands(), std::vector{cmdGetWeightTable});
  EXPECT_EQ(FHandler->FCommands[0].Length, 0x36B0);
}

// Under the 4720 protocol the hardware id is answered at once from the published status, with
// version 4720, and no command goes out. With device code 0 in the older protocol the command is
// sent.
TEST_F(DI4720Operations, HardwareIdIn4720ProtocolNeedsNoScale) {
  Connected(4720, pm4720);
  TDI4720::GetHardwareID(FCaller->NewResponse());
  Pump();
  EXPECT_TRUE(FHandler->FCommands.empty());
  ASSERT_EQ(FCaller->FSeen.size(), 1u);
  EXPECT_EQ(FCaller->FSeen[0].State, csSuccess);
  EXPECT_EQ(FCaller->FSeen[0].Command, cmdHardwareID);
  EXPECT_EQ(FCaller->FSeen[0].Version, 4720);

  Connected(0, pm4700AndAbove);
  TDI4720::GetHardwareID(FCaller->NewResponse());
  Pump();
  EXPECT_EQ(FHandler->Commands(), std::vector{cmdHardwareID});
}

// A scale that answers like the protocol handler would: the version reply tells the
// protocol, the hardware id the device code.
void AnswerLikeAScale(TScaleHandlerFake& Handler, uint32_t DeviceCode, TProtocolMode Mode) {
  // Publishes the facts each reply would carry and answers that command, so a stacked request goes
  // on within the same Pump.
  Handler.FOnCommand = [&Handler, DeviceCode, Mode](TScaleHandlerFake::TCommand& c) {
    if (c.Command == cmdVersionSoftware) {
      TDI4720DeviceStatus::SetProtocolMode(Mode);
      if (Mode == pm4720) TDI4720DeviceStatus::SetDeviceCode(4720);
    } else if (c.Command == cmdHardwareID) {
      TDI4720DeviceStatus::SetDeviceCode(DeviceCode);
      c.Response->FVersion = DeviceCode;
    } else {
      return;  // the test answers the final command itself
    }
    Handler.AnswerLast(csSuccess);
  };
}

// From an unknown protocol the version is asked first. Its pm4720 reply also fixes device code
// 4720, so the stacked hardware-id step needs no command and cmdDisableCC follows; only that last
// command carries the caller's response.
TEST_F(DI4720Operations, DisableCCOnAFreshConnectionEndsInItsFrame) {
  Connected(0, pmUnknown);
  AnswerLikeAScale(*FHandler, 4720, pm4720);
  TDI4720::DisableCC(FCaller->NewResponse());
  Pump();
  // Version (stacked hardware id), answered at once in the 4720 protocol, then the command.
  ASSERT_EQ(FHandler->Commands(), (std::vector{cmdVersionSoftware, cmdDisableCC}));
  EXPECT_EQ(FHandler->FSelfAddressed, 2);
  auto& last = FHandler->FCommands.back();
  ASSERT_NE(last.Response, nullptr);
  EXPECT_EQ(last.Response->FReceiver, FCaller->GetID());
  FHandler->AnswerLast(csSuccess);
  Pump();
  ASSERT_EQ(FCaller->FSeen.size(), 1u);
  EXPECT_EQ(FCaller->FSeen[0].Command, cmdDisableCC);
}

// Under pm4700AndAbove the version reply leaves the device code unknown, so a hardware-id request
// is stacked too before the read. Address 0x7E00 is MachineDataAddressOf(4700), and 49 bytes is
// the machine record's size.
TEST_F(DI4720Operations, MachineDataStacksTwoDeep) {
  Connected(0, pmUnknown);
  AnswerLikeAScale(*FHandler, 4700, pm4700AndAbove);
  TDI4720::GetMachineData(FCaller->NewResponse());
  Pump();
  ASSERT_EQ(FHandler->Commands(), (std::vector{cmdVersionSoftware, cmdHardwareID, cmdGetData}));
  const auto& read = FHandler->FCommands.back();
  EXPECT_EQ(read.Start, 0x7E00);
  EXPECT_EQ(read.Length, 49);
  EXPECT_EQ(read.Response->FReceiver, FCaller->GetID());
  // The stacked carriers were addressed to the handler.
  EXPECT_EQ(FHandler->FSelfAddressed, 2);
}

TEST_F(DI4720Operations, RefusedFactFindingAnswersTheCaller) {
  // The version command is refused (another command waits for its reply): the stacked
  // request is answered with that state instead of being stacked again.
  Connected(0, pmUnknown);
  FHandler->FOnCommand = [this](TScaleHandlerFake::TCommand&) { FHandler->AnswerLast(csFailedWrongState); };
  TDI4720::GetMachineData(FCaller->NewResponse());
  Pump();
  EXPECT_EQ(FHandler->Commands(), std::vector{cmdVersionSoftware});
  ASSERT_EQ(FCaller->FSeen.size(), 1u);
  EXPECT_EQ(FCaller->FSeen[0].State, csFailedWrongState);
  // The caller sees its own command, not the version command that was refused.
  EXPECT_EQ(FCaller->FSeen[0].Command, cmdGetMachineData);
}

TEST_F(DI4720Operations, FactStillUnknownAfterTheAnswerFailsOnce) {
  // A hardware-id reply that leaves the device code 0 must not loop.
  Connected(0, pm4700AndAbove);
  AnswerLikeAScale(*FHandler, 0, pm4700AndAbove);
  TDI4720::EnableCC(FCaller->NewResponse());
  Pump();
  // Only one hardware-id attempt is made; with the code still 0 afterwards, the caller gets
  // csFailedOnDevice.
  EXPECT_EQ(FHandler->Commands(), std::vector{cmdHardwareID});
  ASSERT_EQ(FCaller->FSeen.size(), 1u);
  EXPECT_EQ(FCaller->FSeen[0].State, csFailedOnDevice);
  EXPECT_EQ(FCaller->FSeen[0].Command, cmdEnableCC);
}

// CC does not apply to 4700 and 4710: both calls are answered without a command and logged, the
// first with csSuccess.
TEST_F(DI4720Operations, CCOnOlderModelsIsAnsweredAtOnce) {
  TCapture log;
  Connected(4700, pm4700AndAbove);
  TDI4720::EnableCC(FCaller->NewResponse());
  Connected(4710, pm4700AndAbove);
  TDI4720::DisableCC(FCaller->NewResponse());
  Pump();
  EXPECT_TRUE(FHandler->FCommands.empty());
  ASSERT_EQ(FCaller->FSeen.size(), 2u);
  EXPECT_EQ(FCaller->FSeen[0].State, csSuccess);
  EXPECT_EQ(FCaller->FSeen[0].Command, cmdEnableCC);
  EXPECT_EQ(FCaller->FSeen[1].Command, cmdDisableCC);
  EXPECT_TRUE(Logged(log, "4700: Enable CC not relevant."));
  EXPECT_TRUE(Logged(log, "4710: Disable CC not relevant."));
}

// An unknown device code gets all three operations refused at once with csFailedOnDevice, and
// nothing reaches the handler.
TEST_F(DI4720Operations, UnknownDeviceCodeIsAnsweredAsFailure) {
  Connected(4730, pm4700AndAbove);
  TDI4720::EnableCC(FCaller->NewResponse());
  TDI4720::DisableCC(FCaller->NewResponse());
  TDI4720::GetMachineData(FCaller->NewResponse());
  Pump();
  EXPECT_TRUE(FHandler->FCommands.empty());
  ASSERT_EQ(FCaller->FSeen.size(), 3u);
  for (const TSeenResponse& seen : FCaller->FSeen) EXPECT_EQ(seen.State, csFailedOnDevice);
  EXPECT_EQ(FCaller->FSeen[2].Command, cmdGetMachineData);
}

// A response with no stacked command is not resumed and returns false; a successful one naming
// cmdLock as its stacked command is asserted.
TEST_F(DI4720Operations, ResumeIgnoresResponsesWithoutStackedRequest) {
  TDI4720ResponseMessage plain(SID_DI4720);
  EXPECT_FALSE(TDI4720::ResumeStacked(plain));
  TDI4720ResponseMessage odd(SID_DI4720);
  odd.FState = csSuccess;
  odd.FStackedCommand = cmdLock;
  EXPECT_THROW(TDI4720::ResumeStacked(odd), EMessageSystemAssertion);
}

// Clone gives the copy its own response object. SendResponse hands the response off and clears the
// pointer, so the second call sends nothing and the caller sees one answer with the first state.
TEST_F(DI4720Operations, CommandOwnsItsResponseUntilTaken) {
  auto command = std::make_unique<TDI4720CmdMessage>();
  EXPECT_EQ(command->FReceiver, SID_DI4720);
  command->FResponse.reset(FCaller->NewResponse());
  command->FResponse->FCommand = cmdUnlock;
  auto copy = command->Clone();  // the copy owns a copy of the response
  ASSERT_NE(static_cast<TDI4720CmdMessage&>(*copy).ResponseMessage(), nullptr);
  EXPECT_NE(static_cast<TDI4720CmdMessage&>(*copy).ResponseMessage(), command->ResponseMessage());
  command->SendResponse(csFailedNotConnected);
  EXPECT_EQ(command->ResponseMessage(), nullptr);
  command->SendResponse(csSuccess);  // nothing left to send
  Pump();
  ASSERT_EQ(FCaller->FSeen.size(), 1u);
  EXPECT_EQ(FCaller->FSeen[0].State, csFailedNotConnected);
  EXPECT_EQ(FCaller->FSeen[0].Command, cmdUnlock);
}

// Clone shares the dataset (same pointer) and copies the bytes, the stacked command and the tag;
// the stacked response becomes a separate object.
TEST_F(DI4720Operations, ResponseCloneSharesTheDataset) {
  TDI4720ResponseMessage response(FCaller->GetID());
  response.FDataset = CreateCountDataset(0);
  response.FData = Bytes({1, 2});
  response.FStackedCommand = cmdGetMachineData;
  response.FStackedResponse.reset(FCaller->NewResponse());
  response.FTag = 7;
  auto copy = response.Clone();
  auto& clone = static_cast<TDI4720ResponseMessage&>(*copy);
  EXPECT_EQ(clone.DataSet(), response.DataSet());
  EXPECT_EQ(clone.Data(), response.Data());
  EXPECT_EQ(clone.FStackedCommand, cmdGetMachineData);
  ASSERT_NE(clone.FStackedResponse.get(), nullptr);
  EXPECT_NE(clone.FStackedResponse.get(), response.FStackedResponse.get());
  EXPECT_EQ(clone.FTag, 7);
}

// Reset returns the status to disconnected, device code 0, unknown protocol and the empty layout.
// The layout follows the published code: for 4720 the packages region starts at 0x3CF0.
TEST(DI4720DeviceStatus, PublishedAndReadWhole) {
  TDI4720DeviceStatus::Reset();
  EXPECT_EQ(TDI4720::GetState(), msDisconnected);
  EXPECT_EQ(TDI4720::ConnectedDeviceCode(), 0u);
  EXPECT_EQ(TDI4720::ProtocolMode(), pmUnknown);
  EXPECT_EQ(TDI4720::GetMemoryLayout(), TKVTMemoryLayout{});

  TDI4720DeviceStatus::Publish({msReady, 4720, pm4720, "LOCK"});
  EXPECT_EQ(TDI4720::LastCommandDescription(), "");  // only while busy
  TDI4720DeviceStatus::SetMachineState(msBusy);
  EXPECT_EQ(TDI4720::LastCommandDescription(), "LOCK");
  EXPECT_EQ(TDI4720::GetMemoryLayout().Packages, 0x3CF0);

  // A reader on another thread sees one of the texts written, never a mixture.
  const std::string a(200, 'a'), b(300, 'b');
  // The two texts differ in length (200 and 300), so a torn read would show another size, which
  // the failure message prints. LOCK is the value before the writer's first store.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) TDI4720DeviceStatus::SetLastCommand(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string text = TDI4720DeviceStatus::LastCommand();
    ASSERT_TRUE(text == a || text == b || text == "LOCK") << text.size();
  }
  stop = true;
  writer.join();
  // Resets again so the published status does not carry into other tests.
  TDI4720DeviceStatus::Reset();
}

}  // namespace
}  // namespace kvt::test
