// TDI4720Handler: responses it sent to itself, and the two downloads built from them.
//
// A download is a chain of memory reads that the handler posts to itself. Each read's
// response carries the download's tag, so it is told apart from a stacked request's
// carrier and from the reads of a download that was dropped; each block must be the one
// asked for (address and length) and must fit the download's buffer, or the download
// ends with csFailedData.
#include <algorithm>

#include "DataSet/UnitFormat.h"
#include "Device/UnitDI4720HandlerDenom.h"
#include "Device/UnitDI4720HandlerProtocol.h"
#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

namespace {

constexpr std::string_view DownloadFunction = "TDI4720Handler.ProcessDI4720ResponseMessage";

uint16_t ReadLength(int Remaining, uint16_t Limit) noexcept {
  return static_cast<uint16_t>(std::min<int>(Remaining, Limit));
}

int ReadsFor(int Bytes, int Limit) noexcept { return Bytes <= 0 ? 0 : (Bytes + Limit - 1) / Limit; }

}  // namespace

// ---- self-addressed responses ------------------------------------------------------------------------------

void TDI4720Handler::ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
  // A stacked request is resumed whatever runs: a carrier is never a download block.
  if (TDI4720::ResumeStacked(M)) return;
  if (IsCurrentDownloadResponse(&M)) {
    DownloadBlock(M);
    UpdateMachineState();
  }
  // Anything else is the read of a download that was dropped, or an answer nobody waits for.
}

bool TDI4720Handler::IsCurrentDownloadResponse(const TDI4720ResponseMessage* Response) const noexcept {
  return Response && FComplexResponseMessage && FDownloadTag != 0 && Response->FTag == FDownloadTag &&
         Response->FReceiver == GetID();
}

bool TDI4720Handler::IsDownloadRead(const TDI4720CmdMessage& M) const noexcept {
  return M.Command() == cmdGetData && IsCurrentDownloadResponse(M.ResponseMessage());
}

bool TDI4720Handler::IsStaleDownloadRead(const TDI4720CmdMessage& M) const noexcept {
  const TDI4720ResponseMessage* response = M.ResponseMessage();
  return M.Command() == cmdGetData && response && response->FReceiver == GetID() && response->FTag != 0 &&
         !IsCurrentDownloadResponse(response);
}

// ---- starting ---------------------------------------------------------------------------------------------------

void TDI4720Handler::StartDownload(TDI4720CmdMessage& M) {
  // One download at a time: between two reads the line is idle, but a second download
  // would mix its reads with the first one's.
  if (FState != csNone || FComplexResponseMessage) return M.SendResponse(csFailedWrongState);
  if (!M.ResponseMessage()) return;  // nobody to hand the result to
  LogCommand(CommandDescription(M.Command()));
  if (M.Command() == cmdGetCount) StartCountDownload(M);
  else StartWeightTableDownload(M);
}

bool TDI4720Handler::StartCountDownload(TDI4720CmdMessage& M) {
  const int first = M.Start(), length = M.Length();
  if (length == 0 || first + length > 0x10000) {
    M.SendResponse(csFailedData);
    return false;
  }
  FComplexResponseMessage = M.TakeResponse();
  FComplexResponseMessage->FState = csInProcess;
  FComplexResponseMessage->FCommand = cmdGetCount;
  FComplexResponseMessage->FStart = static_cast<uint16_t>(first);
  FComplexResponseMessage->FData.assign(std::size_t(length), 0);
  FDownloadTag = ++FNextTag > 0 ? FNextTag : (FNextTag = 1);
  FBlocksDone = 0;
  ReadBlock(static_cast<uint16_t>(first), ReadLength(length, CountReadLength));
  return true;
}

bool TDI4720Handler::StartWeightTableDownload(TDI4720CmdMessage& M) {
  const uint32_t device = FPublished.DeviceCode;
  const int32_t packages = MemoryLayoutOf(device).Packages;
  if (packages <= 0) {
    Log(llNormal, lcLogic, Format("%d: Unknown device ID", device), DownloadFunction);
    M.SendResponse(csFailedOnDevice);
    return false;
  }
  FComplexResponseMessage = M.TakeResponse();
  FComplexResponseMessage->FState = csInProcess;
  FComplexResponseMessage->FCommand = cmdGetWeightTable;
  FComplexResponseMessage->FStart = 0;
  FComplexResponseMessage->FDataset = TDenom4720::CreateDataset();
  FComplexResponseMessage->FData.assign(WeightTableImageSize, 0);
  FDownloadTag = ++FNextTag > 0 ? FNextTag : (FNextTag = 1);
  FDownloadDevice = device;
  FDownloadPackages = static_cast<uint16_t>(packages);
  FWeightTableDownloadPosition = 0;
  FWeightTableDownloadEnd = FDownloadPackages;
  FBlocksDone = 0;
  ReadBlock(0, ReadLength(packages, WeightTableReadLength));
  return true;
}

// ---- reads ----------------------------------------------------------------------------------------------------------

void TDI4720Handler::ReadBlock(uint16_t Start, uint16_t Length) {
  FReadStart = Start;
  FReadLength = Length;
  // The reads left, this one included: a count's are known from the start; a weight
  // table's run to the end of its current region, then the 16-byte trailer.
  const TDI4720ResponseMessage& download = *FComplexResponseMessage;
  int left = 1;
  if (download.FCommand == cmdGetCount)
    left = ReadsFor(int(download.FStart) + int(download.FData.size()) - Start, CountReadLength);
  else if (Start != RegionNameAddress)
    left = ReadsFor(FWeightTableDownloadEnd - Start, WeightTableReadLength) + 1;
  SendProgress(FBlocksDone, FBlocksDone + left);
  auto response = std::make_unique<TDI4720ResponseMessage>(GetID());
  response->FTag = FDownloadTag;
  TDI4720::GetData(Start, static_cast<uint8_t>(Length), std::move(response));
}

// The block of a read is complete, but its OK trailer may still be on the way: were the
// block handed on now, the next read would find the line busy. It waits for the trailer,
// and goes on at once when the trailer is in the buffer already.
void TDI4720Handler::HoldBlock(std::unique_ptr<TDI4720ResponseMessage> Block) {
  if (CheckReply(rpOK, Buffer()) != rsNeedMore) return TBaseMessage::Send(std::move(Block));
  FHeldBlock = std::move(Block);
  ++FHeldGeneration;
  TMessageTimer::Send(std::make_unique<TDI4720WakeMessage>(GetID(), dwBlockTrailer, FHeldGeneration),
                      static_cast<uint32_t>(BlockTrailerWait.count()));
}

void TDI4720Handler::ReleaseHeldBlock() {
  if (FHeldBlock) TBaseMessage::Send(std::move(FHeldBlock));
}

void TDI4720Handler::DownloadBlock(TDI4720ResponseMessage& Block) {
  if (Block.FState != csSuccess) return EndDownload(Block.FState);
  // The address and the length come from the scale.
  if (Block.FCommand != cmdGetData || Block.FStart != FReadStart || Block.FData.size() != FReadLength) {
    Log(llNormal, lcWarning,
        Format("Download: asked for %d bytes at %4.4X, the scale sent %d bytes at %4.4X", FReadLength, FReadStart,
               int(Block.FData.size()), Block.FStart),
        DownloadFunction);
    return EndDownload(csFailedData);
  }
  ++FBlocksDone;
  if (FComplexResponseMessage->FCommand == cmdGetCount) CountBlock(Block);
  else WeightTableBlock(Block);
}

void TDI4720Handler::CountBlock(const TDI4720ResponseMessage& Block) {
  std::vector<uint8_t>& data = FComplexResponseMessage->FData;
  const int first = FComplexResponseMessage->FStart;
  const int offset = int(Block.FStart) - first;
  const int end = offset + int(Block.FData.size());
  if (offset < 0 || end > int(data.size())) return EndDownload(csFailedData);
  std::copy(Block.FData.begin(), Block.FData.end(), data.begin() + offset);
  if (end == int(data.size())) return EndDownload(csSuccess);
  ReadBlock(static_cast<uint16_t>(first + end), ReadLength(int(data.size()) - end, CountReadLength));
}

void TDI4720Handler::WeightTableBlock(const TDI4720ResponseMessage& Block) {
  std::vector<uint8_t>& image = FComplexResponseMessage->FData;
  const std::size_t size = Block.FData.size();
  if (Block.FStart + size > image.size()) return EndDownload(csFailedData);
  std::copy(Block.FData.begin(), Block.FData.end(), image.begin() + Block.FStart);
  if (Block.FStart == RegionNameAddress) return WeightTableTrailer();

  int position = FWeightTableDownloadPosition;
  if (!WalkWeightTableEntries(Block, position)) return;
  position += int(size);
  int end = FWeightTableDownloadEnd;
  if (position == end) {
    if (end == FDownloadPackages) {
      // The regular entries are in: the package entries follow, sized by what was found.
      position = FDownloadPackages;
      end = FDownloadPackages + TDenom4720::PackageEntriesSize(FComplexResponseMessage->FDataset, FDownloadDevice);
      if (end > int(image.size())) {
        Log(llNormal, lcWarning, Format("Download: package entries up to %4.4X do not fit the table's memory", end),
            DownloadFunction);
        return EndDownload(csFailedData);
      }
    }
    FWeightTableDownloadPosition = static_cast<uint16_t>(position);
    FWeightTableDownloadEnd = static_cast<uint16_t>(end);
    if (position == end) return ReadBlock(static_cast<uint16_t>(RegionNameAddress), WeightTableTrailerLength);
  }
  FWeightTableDownloadPosition = static_cast<uint16_t>(position);
  FWeightTableDownloadEnd = static_cast<uint16_t>(end);
  ReadBlock(static_cast<uint16_t>(position), ReadLength(end - position, WeightTableReadLength));
}

// Walks the block's 20-byte entries; false when the download has ended.
bool TDI4720Handler::WalkWeightTableEntries(const TDI4720ResponseMessage& Block, int& Position) {
  const IMemDataSet& table = FComplexResponseMessage->FDataset;
  const std::span<const uint8_t> data(Block.FData);
  for (std::size_t offset = 0; offset + Denom4720EntrySize <= data.size(); offset += Denom4720EntrySize) {
    const std::span<const uint8_t> entry = data.subspan(offset, Denom4720EntrySize);
    const std::size_t address = Block.FStart + offset;
    switch (TDenom4720::GetDenomType(entry)) {
      case dtValidRegular:
        if (!static_cast<TDenom4720*>(table->AddRecord())->Parse(entry)) {
          Log(llVerbose, lcLogic, "Error parsing dtValidRegular", DownloadFunction);
          EndDownload(csFailedData);
          return false;
        }
        break;
      case dtValidContainerCoin:
      case dtValidContainerNote:
        if (!TDenom4720::UpdateParent(entry, table))
          Log(llVerbose, lcLogic, Format("Error parsing dtValidContainer* Offset %x", address), DownloadFunction);
        break;
      case dtNotValid:
        if (FWeightTableDownloadEnd != FDownloadPackages) break;
        // The end of the regular entries: the caller's step brings the position to Packages.
        Log(llDetails, lcLogic, Format("End of basic weighttable: %4.4x", address), DownloadFunction);
        Position = FDownloadPackages - int(data.size());
        return true;
    }
  }
  return true;
}

void TDI4720Handler::WeightTableTrailer() {
  TDI4720ResponseMessage& response = *FComplexResponseMessage;
  const TWeightTableTrailer trailer =
      TDenom4720::ParseTrailer(std::span<const uint8_t>(response.FData).subspan(RegionNameAddress, WeightTableTrailerLength));
  response.FDataset->SetName(trailer.Name);
  response.FDataset->SetTimestamp(trailer.Version);
  response.FVersion = trailer.Version;
  Log(llDetails, lcLogic, "Weighttable download succesful. " + DateTimeToStr(trailer.Version), DownloadFunction);
  EndDownload(csSuccess);
}

// ---- progress and ending ---------------------------------------------------------------------------------------------

// A light copy of the download's response (no bytes, no table) tells its receiver how far
// the download is; the response itself stays with the handler until the end.
void TDI4720Handler::SendProgress(int BlocksDone, int BlocksTotal) {
  const TDI4720ResponseMessage& download = *FComplexResponseMessage;
  auto progress = std::make_unique<TDI4720ResponseMessage>(download.FReceiver);
  progress->FState = csInProcess;
  progress->FCommand = download.FCommand;
  progress->FStart = download.FStart;
  progress->FTag = download.FTag;
  progress->FBlocksDone = static_cast<uint16_t>(BlocksDone);
  progress->FBlocksTotal = static_cast<uint16_t>(BlocksTotal);
  TBaseMessage::Send(std::move(progress));
}

void TDI4720Handler::CancelDownload(TDI4720CmdMessage& M) {
  if (!FComplexResponseMessage) return M.SendResponse(csFailedWrongState);
  Log(llNormal, lcLogic, Format("%s cancelled after %d reads", CommandName(FComplexResponseMessage->FCommand), FBlocksDone),
      "TDI4720Handler.ProcessDI4720CmdMessage");
  EndDownload(csFailedCancelled);
  M.SendResponse(csSuccess);
  // The scale is left unlocked, kept locked or not: at once when the line is free, else
  // once the read on the line has been answered.
  FKeepLocked = false;
  if (FState == csNone && !FPaused) return UnlockAfterCancel();
  FUnlockPending = true;
}

void TDI4720Handler::UnlockAfterCancel() {
  FUnlockPending = false;
  FState = csWaitForOK;
  FPendingCommand = cmdUnlock;
  LogCommand(CommandDescription(cmdUnlock));
  ArmReplyTimeout(FOptions.ReplyTimeout);
  Write(CommandFrame(cmdUnlock));
}

void TDI4720Handler::EndDownload(TDI4720CommandState State) {
  std::unique_ptr<TDI4720ResponseMessage> response = std::move(FComplexResponseMessage);
  response->FBlocksDone = static_cast<uint16_t>(FBlocksDone);
  response->FBlocksTotal = static_cast<uint16_t>(FBlocksDone);
  DropDownload();
  TDI4720ResponseMessage::Answer(std::move(response), State);
}

void TDI4720Handler::DropDownload() {
  FComplexResponseMessage.reset();
  FDownloadTag = 0;
  FHeldBlock.reset();
}

}  // namespace kvt
