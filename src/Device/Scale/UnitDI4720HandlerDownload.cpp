// TDI4720Handler: the two downloads, driven by their TDownloadPlan.
//
// The handler keeps the line for the whole download: each read goes out as soon as the
// OK trailer of the previous block is in, and a command that arrives meanwhile is refused
// (csFailedWrongState) instead of slipping in between two reads. Before each read the
// receiver hears how far the download is.
#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerProtocol.h"

namespace kvt {

namespace {

constexpr std::string_view DownloadFunction = "TDI4720Handler.ProcessDI4720ResponseMessage";

}  // namespace

void TDI4720Handler::ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
  // The carrier of a stacked request comes back here to be resumed; anything else is an
  // answer nobody waits for.
  TDI4720::ResumeStacked(M);
}

void TDI4720Handler::StartDownload(TDI4720CmdMessage& M) {
  // One download at a time, and only on an idle line.
  if (State() != csNone || LineTaken()) return M.SendResponse(csFailedWrongState);
  if (!M.ResponseMessage()) return;  // nobody to hand the result to
  LogCommand(CommandDescription(M.Command()));
  if (M.Command() == cmdGetCount) {
    FPlan = TDownloadPlan::Count(M.Start(), M.Length());
    if (!FPlan) return M.SendResponse(csFailedData);
  } else {
    FPlan = TDownloadPlan::WeightTable(FStatus.DeviceCode);
    if (!FPlan) {
      Log(llNormal, lcLogic, Format("%d: Unknown device ID", FStatus.DeviceCode), DownloadFunction);
      return M.SendResponse(csFailedOnDevice);
    }
  }
  FComplexResponseMessage = M.TakeResponse();
  FComplexResponseMessage->FState = csInProcess;
  FComplexResponseMessage->FCommand = M.Command();
  FComplexResponseMessage->FStart = FPlan->First();
  FBlockOutcome = csSuccess;
  SendNextRead();
}

void TDI4720Handler::SendNextRead() {
  SendProgress(FPlan->BlocksDone(), FPlan->BlocksTotal());
  const TMemoryRead read = FPlan->NextRead();
  SendOwnFrame(cmdGetData, csGetData, MemoryReadFrame(read.Start, read.Length),
               CommandDescription(cmdGetData, kMENU, read.Start, read.Length));
}

// The block is checked now; what follows (the next read, the end) waits for its trailer,
// so the line is free when it happens.
void TDI4720Handler::DownloadBlock(std::optional<TMemoryBlock> Block) {
  if (!Block) {
    FBlockOutcome = csFailedData;
    return;
  }
  const TPlanStep step = FPlan->Take(Block->First, Block->Data);
  for (const std::string& note : FPlan->TakeNotes()) Log(llDetails, lcLogic, note, DownloadFunction);
  if (step == psFailed) {
    Log(llNormal, lcWarning, "Download: " + FPlan->Failure(), DownloadFunction);
    FBlockOutcome = csFailedData;
  }
}

void TDI4720Handler::DownloadTrailer() {
  if (FBlockOutcome != csSuccess) return EndDownload(FBlockOutcome);
  if (FPlan->Step() == psRead) return SendNextRead();
  EndDownload(csSuccess);
}

// A light copy of the download's (or write's) response, without bytes or table, tells its
// receiver how far it is; the response itself stays with the handler until the end.
void TDI4720Handler::SendProgress(int Done, int Total) {
  const TDI4720ResponseMessage& download = *FComplexResponseMessage;
  auto progress = std::make_unique<TDI4720ResponseMessage>(download.FReceiver);
  progress->FState = csInProcess;
  progress->FCommand = download.FCommand;
  progress->FStart = download.FStart;
  progress->FTag = download.FTag;
  progress->FBlocksDone = static_cast<uint16_t>(Done);
  progress->FBlocksTotal = static_cast<uint16_t>(Total);
  TBaseMessage::Send(std::move(progress));
}

void TDI4720Handler::CancelDownload(TDI4720CmdMessage& M) {
  if (FWrite) return CancelWrite(M);
  if (!FComplexResponseMessage) return M.SendResponse(csFailedWrongState);
  Log(llNormal, lcLogic,
      Format("%s cancelled after %d reads", CommandName(FComplexResponseMessage->FCommand), FPlan->BlocksDone()),
      "TDI4720Handler.ProcessDI4720CmdMessage");
  EndDownload(csFailedCancelled);
  M.SendResponse(csSuccess);
  // The scale is left unlocked, kept locked or not: at once when the line is free, else
  // once the read on the line has been answered.
  FKeepLocked = false;
  if (State() == csNone && !FPaused) return UnlockAfterCancel();
  FUnlockPending = true;
}

void TDI4720Handler::UnlockAfterCancel() {
  FUnlockPending = false;
  SendOwnFrame(cmdUnlock, csWaitForOK, CommandFrame(cmdUnlock), CommandDescription(cmdUnlock));
}

// Answers the download with State and what it has read so far. The read on the line, if
// any, is still taken in (its trailer frees the line) and then dropped.
void TDI4720Handler::EndDownload(TDI4720CommandState State) {
  std::unique_ptr<TDI4720ResponseMessage> response = std::move(FComplexResponseMessage);
  TDownloadPlan plan = std::move(*FPlan);
  FPlan.reset();
  response->FBlocksDone = static_cast<uint16_t>(plan.BlocksDone());
  response->FBlocksTotal = static_cast<uint16_t>(plan.BlocksDone());
  response->FData = std::move(plan.Data());
  if (plan.IsWeightTable()) {
    response->FDataset = plan.Dataset();
    response->FVersion = plan.Version();
    if (State == csSuccess)
      Log(llDetails, lcLogic, "Weighttable download succesful. " + DateTimeToStr(plan.Version()), DownloadFunction);
  }
  TDI4720ResponseMessage::Answer(std::move(response), State);
}

}  // namespace kvt
