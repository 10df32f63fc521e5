// TDI4720: the static scale operations and stacking.
#include "Device/Scale/UnitDI4720HandlerMessages.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

namespace {

using TResponse = TDI4720::TResponse;

// Answers the caller at once, with no frame sent to the scale. It is used where the outcome is
// already known here, or where a stacked request cannot go on.
void Answer(TResponse Response, TDi4720Command Command, TDI4720CommandState State) {
  TDI4720ResponseMessage::Answer(std::move(Response), Command, State);
}

// Entries go to the logic category under the DI4720 module. Function names the public operation,
// so each entry is filed under that operation's name.
void Log(TLogLevel Level, std::string_view Text, std::string_view Function) {
  LogWrite(lcLogic, Level, Text, DI4720Module, Function);
}

// Runs FactFinding with a response addressed to the handler that carries the request;
// the handler resumes it once the answer is in (TDI4720::ResumeStacked).
void Stack(TDi4720Command Stacked, TResponse Caller, void (*FactFinding)(TResponse)) {
  // The carrier is addressed to the handler's service id, so the fact-finding answer goes to the
  // handler and not to the caller. FStackedCommand records what to run again, and FStackedResponse
  // owns the caller's response until then.
  auto carrier = std::make_unique<TDI4720ResponseMessage>(SID_DI4720);
  carrier->FStackedCommand = Stacked;
  carrier->FStackedResponse.reset(std::move(Caller));
  FactFinding(std::move(carrier));
}

// Each operation that may stack takes AllowStack: false when it is being resumed, so a
// fact that is still unknown fails the request instead of stacking it again.
void HardwareID(TResponse Response, bool AllowStack) {
  // Any mode other than the two handled ones counts as not yet known, and the software version is
  // asked for first. On resume this switch runs again with AllowStack false, so a mode that is
  // still unknown fails with csFailedOnDevice.
  switch (TDI4720DeviceStatus::ProtocolMode()) {
    case pm4700AndAbove: TDI4720::Post(cmdHardwareID, std::move(Response)); return;
    case pm4720:
      // The 4720 protocol has no hardware-id command: the answer is known.
      if (Response) Response->FVersion = 4720;
      Answer(std::move(Response), cmdHardwareID, csSuccess);
      return;
    default:
      if (!AllowStack) return Answer(std::move(Response), cmdHardwareID, csFailedOnDevice);
      Stack(cmdHardwareID, std::move(Response), [](TResponse r) { TDI4720::GetSoftwareVersion(std::move(r)); });
  }
}

void MachineData(TResponse Response, bool AllowStack) {
  const uint32_t code = TDI4720DeviceStatus::DeviceCode();
  // A device code of 0 counts as unknown, so the hardware id is fetched first and this request is
  // resumed when it answers.
  if (code == 0) {
    if (!AllowStack) return Answer(std::move(Response), cmdGetMachineData, csFailedOnDevice);
    return Stack(cmdGetMachineData, std::move(Response), [](TResponse r) { TDI4720::GetHardwareID(std::move(r)); });
  }
  // A known code maps to an address, and the machine data is read with a plain GetData of
  // MachineDataLength bytes from it. A code with no address is logged and failed.
  if (auto address = MachineDataAddressOf(code))
    return TDI4720::GetData(*address, static_cast<uint8_t>(MachineDataLength), std::move(Response));
  Log(llNormal, Format("%d: Unknown device ID", code), "TDI4720.GetMachineData");
  Answer(std::move(Response), cmdGetMachineData, csFailedOnDevice);
}

void ChangeCC(bool Enable, TResponse Response, bool AllowStack) {
  // The command is chosen once, so every branch below answers under the same enable or disable
  // command.
  const TDi4720Command command = Enable ? cmdEnableCC : cmdDisableCC;
  const uint32_t code = TDI4720DeviceStatus::DeviceCode();
  switch (code) {
    case 0:
      if (!AllowStack) return Answer(std::move(Response), command, csFailedOnDevice);
      return Stack(command, std::move(Response), [](TResponse r) { TDI4720::GetHardwareID(std::move(r)); });
    // On these codes CC does not apply: no frame is sent, and the caller gets csSuccess. For
    // example, code 4710 logs "4710: Enable CC not relevant." and answers at once.
    case 4700:
    case 4710:
      Log(llVerbose, Format(Enable ? "%d: Enable CC not relevant." : "%d: Disable CC not relevant.", code),
          Enable ? "TDI4720.EnableCC" : "TDI4720.DisableCC");
      return Answer(std::move(Response), command, csSuccess);
    case 4720: return TDI4720::Post(command, std::move(Response));
    default:
      // A device code without the CC option is answered, so the caller is not left waiting.
      Log(llNormal, Format("%d: Unknown device ID", code), Enable ? "TDI4720.EnableCC" : "TDI4720.DisableCC");
      return Answer(std::move(Response), command, csFailedOnDevice);
  }
}

// This guard is for operations whose result travels in the response. A null response raises an
// assertion before anything is posted.
void RequireResponse(const TResponse& Response, std::string_view Operation) {
  if (!Response) RaiseAssertion(Format("%s: response message must be supplied.", Operation), DI4720Module);
}

}  // namespace

// ---- posting ---------------------------------------------------------------------------------------

// Posting never pauses the calling thread (the GUI thread posts): the pauses the scale
// needs (before a reset frame, before each keep-locked lock) are the handler's, and the
// handler sends the frames in the order the commands were posted.
void TDI4720::Post(TDi4720Command Command, TResponse Response, TDI4720Key Key, std::vector<uint8_t> Data,
                   uint16_t Length, uint16_t Start) {
  // The response records its command before it is handed to the message. A null response is
  // allowed, as KeepLocked posts one.
  if (Response) Response->FCommand = Command;
  auto message = std::make_unique<TDI4720CmdMessage>();
  message->FCommand = Command;
  // From here on the message owns the response. The handler answers it through the message.
  message->FResponse.reset(std::move(Response));
  message->FKey = Key;
  message->FData = std::move(Data);
  message->FLength = Length;
  message->FStart = Start;
  TBaseMessage::Send(std::move(message));
}

// ---- operations --------------------------------------------------------------------------------------

void TDI4720::GetSoftwareVersion(TResponse Response) { Post(cmdVersionSoftware, std::move(Response)); }
void TDI4720::GetWeightTableVersion(TResponse Response) { Post(cmdVersionWeightTable, std::move(Response)); }
void TDI4720::GetDisplay(TResponse Response) { Post(cmdDisplay, std::move(Response)); }
void TDI4720::Lock(TResponse Response) { Post(cmdLock, std::move(Response)); }
void TDI4720::Unlock(TResponse Response) { Post(cmdUnlock, std::move(Response)); }
void TDI4720::ClearCount(TResponse Response) { Post(cmdClearCount, std::move(Response)); }
void TDI4720::ClearCurrentCount(TResponse Response) { Post(cmdClearCurrentCount, std::move(Response)); }
void TDI4720::Reset(TResponse Response) { Post(cmdReset, std::move(Response)); }
void TDI4720::LiveCountStart(TResponse Response) { Post(cmdLiveCountStart, std::move(Response)); }
void TDI4720::LiveCountStop(TResponse Response) { Post(cmdLiveCountStop, std::move(Response)); }
void TDI4720::ResetState(TResponse Response) { Post(cmdResetState, std::move(Response)); }
void TDI4720::KeyPress(TDI4720Key Key, TResponse Response) { Post(cmdKeyPress, std::move(Response), Key); }

void TDI4720::GetData(uint16_t Start, uint8_t Length, TResponse Response) {
  // kMENU and the empty data fill the parameters that come before Length and Start in Post's
  // order.
  Post(cmdGetData, std::move(Response), kMENU, {}, Length, Start);
}

void TDI4720::SetData(uint16_t Start, std::vector<uint8_t> Data, TResponse Response) {
  // The size is read before Data is moved into Post, so nothing depends on the order in which the
  // arguments are evaluated.
  const auto length = static_cast<uint16_t>(Data.size());
  Post(cmdSetData, std::move(Response), kMENU, std::move(Data), length, Start);
}

void TDI4720::GetCount(TMSCountPosition Position, TResponse Response) {
  RequireResponse(Response, "GetCount");
  // One count block is read: CountBlockLength bytes from the address that GetStartOfCount gives
  // for the position.
  Post(cmdGetCount, std::move(Response), kMENU, {}, CountBlockLength, GetStartOfCount(Position));
}

void TDI4720::GetWeightTable(TResponse Response) {
  RequireResponse(Response, "GetWeightTable");
  const int32_t packages = GetMemoryLayout().Packages;
  // The package count becomes the 16-bit frame length. A count such as 70000 does not fit, so it
  // raises an assertion naming the connected device code.
  if (packages < 0 || packages > 0xFFFF)
    RaiseAssertion(Format("%d: Unknown device ID", ConnectedDeviceCode()), DI4720Module);
  Post(cmdGetWeightTable, std::move(Response), kMENU, {}, static_cast<uint16_t>(packages), 0);
}

void TDI4720::CancelDownload(TResponse Response) { Post(cmdCancelDownload, std::move(Response)); }

void TDI4720::WriteWeightTable(TWritePlan Plan, bool EnableCC, TResponse Response) {
  RequireResponse(Response, "WriteWeightTable");
  // This message is built by hand, not through Post, because the write plan and the CC flag have
  // no place among Post's parameters.
  Response->FCommand = cmdWriteWeightTable;
  auto message = std::make_unique<TDI4720CmdMessage>();
  message->FCommand = cmdWriteWeightTable;
  message->FResponse.reset(std::move(Response));
  message->FWritePlan = std::move(Plan);
  message->FEnableCC = EnableCC;
  TBaseMessage::Send(std::move(message));
}

// No response is given, so nothing is answered for either keep-locked command.
void TDI4720::KeepLocked(bool Flag) { Post(Flag ? cmdKeepLockedOn : cmdKeepLockedOff, nullptr); }

// Public calls allow stacking. Only ResumeStacked calls these operations with AllowStack false.
void TDI4720::GetHardwareID(TResponse Response) { HardwareID(std::move(Response), true); }
void TDI4720::GetMachineData(TResponse Response) { MachineData(std::move(Response), true); }
void TDI4720::EnableCC(TResponse Response) { ChangeCC(true, std::move(Response), true); }
void TDI4720::DisableCC(TResponse Response) { ChangeCC(false, std::move(Response), true); }

std::string TDI4720::LastCommandDescription() {
  TDI4720Status status = TDI4720DeviceStatus::Snapshot();
  // A description is returned only while the machine is busy. Otherwise the result is empty, even
  // if a command ran earlier.
  return status.MachineState == msBusy ? std::move(status.LastCommand) : std::string();
}

uint16_t TDI4720::GetStartOfCount(TMSCountPosition Position) {
  // Positions run from 0 to MSCountPositionCount minus 1. Position 2, for example, starts at
  // FirstCountAddress + 2 * CountBlockLength.
  if (Position < 0 || Position >= MSCountPositionCount)
    RaiseAssertion(Format("Count position out of range: %d", Position), DI4720Module);
  return static_cast<uint16_t>(FirstCountAddress + CountBlockLength * Position);
}

// ---- stacking -----------------------------------------------------------------------------------------

bool TDI4720::ResumeStacked(TDI4720ResponseMessage& Carrier) {
  // A false result tells the caller that this response was not a stacked carrier.
  if (!Carrier.IsStacked()) return false;
  const TDi4720Command command = *Carrier.FStackedCommand;
  // The stacked command and the caller's response are taken out of the carrier, so they cannot be
  // resumed twice.
  Carrier.FStackedCommand.reset();
  TResponse caller = Carrier.FStackedResponse.release();
  // The fact-finding command was refused or failed: the caller gets that outcome rather
  // than a request stacked again and again.
  if (Carrier.FState != csSuccess) {
    Answer(std::move(caller), command, Carrier.FState);
    return true;
  }
  // Each operation runs again with AllowStack false, so a fact that is still missing fails instead
  // of stacking once more.
  switch (command) {
    case cmdEnableCC: ChangeCC(true, std::move(caller), false); break;
    case cmdDisableCC: ChangeCC(false, std::move(caller), false); break;
    case cmdHardwareID: HardwareID(std::move(caller), false); break;
    case cmdGetMachineData: MachineData(std::move(caller), false); break;
    // Only the four commands that Stack is called with can arrive here. Any other command raises
    // an assertion.
    default: RaiseAssertion("Unknown stacked command type", DI4720Module);
  }
  return true;
}

}  // namespace kvt
