// TDI4720Handler: writing the weight table, driven by its TWritePlan.
//
// The write keeps the line like a download: the CC option (on a 4720), then each memory
// write as soon as the previous one is acknowledged, so no other command gets in between.
// The caller has locked the scale before it read the table; a write that fails must not
// leave it locked with a half-written table, so the handler unlocks it before it answers:
// after the refused or unclear acknowledgement, after the stop that follows a missing
// reply, or, when the line was lost, as soon as the scale is connected again.
#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerProtocol.h"

namespace kvt {

namespace {

constexpr std::string_view WriteFunction = "TDI4720Handler.WriteWeightTable";
constexpr uint32_t DeviceWithCC = 4720;

}  // namespace

void TDI4720Handler::StartWrite(TDI4720CmdMessage& M) {
  if (State() != csNone || LineTaken()) return M.SendResponse(csFailedWrongState);
  if (!M.FWritePlan) return M.SendResponse(csFailedData);
  if (!M.ResponseMessage()) return;
  // The image was built for a model: without a known one the CC option cannot be set.
  if (MemoryLayoutOf(FStatus.DeviceCode).Packages < 0) {
    Log(llNormal, lcLogic, Format("%d: Unknown device ID", FStatus.DeviceCode), WriteFunction);
    return M.SendResponse(csFailedOnDevice);
  }
  LogCommand(CommandDescription(cmdWriteWeightTable));
  FComplexResponseMessage = M.TakeResponse();
  FComplexResponseMessage->FState = csInProcess;
  FComplexResponseMessage->FCommand = cmdWriteWeightTable;
  FWrite.emplace(TWriteRun{std::move(*M.FWritePlan)});
  Log(llDetails, lcLogic,
      Format("Weighttable write: %d bytes in %d writes", FWrite->Plan.Bytes(), FWrite->Plan.BlocksTotal()),
      WriteFunction);
  if (FStatus.DeviceCode != DeviceWithCC) return SendNextWrite();
  const TDi4720Command cc = M.FEnableCC ? cmdEnableCC : cmdDisableCC;
  SendOwnFrame(cc, csWaitForOK, CommandFrame(cc), CommandDescription(cc));
}

void TDI4720Handler::SendNextWrite() {
  TWritePlan& plan = FWrite->Plan;
  if (plan.Done()) return EndWrite(csSuccess);
  SendProgress(plan.BlocksDone(), plan.BlocksTotal());
  const TMemoryWrite& write = plan.Next();
  FWrite->Sent = true;
  SendOwnFrame(cmdSetData, csWaitForOK, write.Frame,
               CommandDescription(cmdSetData, kMENU, write.Start, static_cast<uint16_t>(write.Data.size())));
}

// The acknowledgement of the write's frame on the line (FPendingCommand names it).
void TDI4720Handler::WriteAcknowledged(const TAssembledReply& Reply) {
  const bool accepted = Reply.Status == rsValid;
  switch (FPendingCommand) {
    case cmdUnlock:
      // The unlock after a failure: the write is answered now.
      if (!accepted) Log(llNormal, lcWarning, "The scale did not acknowledge the unlock", WriteFunction);
      return EndWrite(FWrite->Failure);
    case cmdResetState:
      // The stop after a reply that never came: the line is clean again.
      return SendUnlockAfterWrite();
    case cmdSetData:
      if (!accepted) {
        Log(llNormal, lcWarning, Format("The scale refused the write at %4.4X", FWrite->Plan.Next().Start),
            WriteFunction);
        return FailWrite(csFailedOnDevice);
      }
      FWrite->Plan.Accepted();
      break;
    default:
      // The CC option.
      if (!accepted) return FailWrite(csFailedOnDevice);
      break;
  }
  // Cancelled while the frame was on the line.
  if (FWrite->Failure != csSuccess) return SendUnlockAfterWrite();
  SendNextWrite();
}

void TDI4720Handler::FailWrite(TDI4720CommandState State) {
  FWrite->Failure = State;
  SendUnlockAfterWrite();
}

// The scale is left unlocked, and so it stays: keep-locked is switched off.
void TDI4720Handler::SendUnlockAfterWrite() {
  FKeepLocked = false;
  SendOwnFrame(cmdUnlock, csWaitForOK, CommandFrame(cmdUnlock), CommandDescription(cmdUnlock));
}

// True when the write goes on recovering (a stop, then the unlock); false when it has been
// answered and the handler recovers as after any missing reply.
bool TDI4720Handler::WriteTimedOut(TDi4720Command Command) {
  if (FWrite->Failure == csSuccess) FWrite->Failure = csFailedNoAnswer;
  if (Command == cmdUnlock || Command == cmdResetState || !FConnected || FCOMPort <= 0) {
    EndWrite(FWrite->Failure);
    return false;
  }
  FKeepLocked = false;
  FAssembler.Clear();
  SendOwnFrame(cmdResetState, csWaitForOK, CommandFrame(cmdResetState), CommandDescription(cmdResetState));
  return true;
}

// The line is gone: the caller hears it now, and the scale is unlocked once it is back
// (after the acknowledgement of the next connection's first frame).
void TDI4720Handler::WriteDisconnected() {
  FKeepLocked = false;
  FUnlockPending = true;
  EndWrite(csFailedNotConnected);
}

// The frame on the line is still acknowledged; the write then stops and unlocks.
void TDI4720Handler::CancelWrite(TDI4720CmdMessage& M) {
  if (FWrite->Failure == csSuccess) {
    Log(llNormal, lcLogic, Format("cmdWriteWeightTable cancelled after %d writes", FWrite->Plan.BlocksDone()),
        "TDI4720Handler.ProcessDI4720CmdMessage");
    FWrite->Failure = csFailedCancelled;
  }
  M.SendResponse(csSuccess);
}

void TDI4720Handler::EndWrite(TDI4720CommandState State) {
  std::unique_ptr<TDI4720ResponseMessage> response = std::move(FComplexResponseMessage);
  const TWriteRun run = std::move(*FWrite);
  FWrite.reset();
  response->FBlocksDone = static_cast<uint16_t>(run.Plan.BlocksDone());
  response->FBlocksTotal = static_cast<uint16_t>(run.Plan.BlocksTotal());
  response->FIncomplete = State != csSuccess && run.Sent;
  if (State == csSuccess)
    Log(llDetails, lcLogic, Format("Weighttable write succesful: %d writes", run.Plan.BlocksDone()), WriteFunction);
  else
    Log(llNormal, lcWarning,
        Format("Weighttable write failed (%s) after %d of %d writes%s", CommandStateName(State),
               run.Plan.BlocksDone(), run.Plan.BlocksTotal(), response->FIncomplete ? ": the table is incomplete" : ""),
        WriteFunction);
  TDI4720ResponseMessage::Answer(std::move(response), State);
}

}  // namespace kvt
