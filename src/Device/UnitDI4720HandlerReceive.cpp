// TDI4720Handler: the receive buffer and the reply parser, live count included.
//
// Each run of the parser looks at the front of the buffer and at the state the handler
// waits in; a reply is decoded once it is whole, so a reply split over several reads is
// decoded when its last byte arrives, and several replies in one read are decoded in one
// batch.
#include <algorithm>
#include <cstring>

#include "DataSet/UnitFormat.h"
#include "Device/UnitDI4720HandlerProtocol.h"

namespace kvt {

namespace {

TDI4720CommandState ReplyOutcome(TReplyStatus Status) noexcept {
  return Status == rsValid ? csSuccess : csFailedOnDevice;
}

// Body lengths of the live packets once their header is taken off.
std::size_t LiveBodyLength(TCommandState4720 State) noexcept {
  switch (State) {
    case csLiveCountDisplay: return sizeof(TDI4720Display);
    case csLiveCountLine: return sizeof(TCountRecord4720Live);
    case csLiveCountReset: return OKTrailer.size();
    case csLiveCountRefBank: return sizeof(TRefBankRecordLive);
    default: return 0;
  }
}

constexpr std::string_view ReceiveFunction = "TDI4720Handler.ProcessSerialMessage";

}  // namespace

// ---- the buffer -----------------------------------------------------------------------------------------

void TDI4720Handler::AppendToBuffer(std::span<const uint8_t> Bytes) {
  if (Bytes.empty()) return;
  if (FBufferStart > 0) {
    std::memmove(FBuffer.data(), FBuffer.data() + FBufferStart, std::size_t(FBufferSize));
    FBufferStart = 0;
  }
  const std::size_t needed = std::size_t(FBufferSize) + Bytes.size();
  if (FBuffer.size() < needed) FBuffer.resize(needed);
  std::memcpy(FBuffer.data() + FBufferSize, Bytes.data(), Bytes.size());
  FBufferSize = static_cast<int32_t>(needed);
}

void TDI4720Handler::Consume(std::size_t Count) noexcept {
  Count = std::min(Count, std::size_t(FBufferSize));
  FBufferStart += Count;
  FBufferSize -= static_cast<int32_t>(Count);
  if (FBufferSize == 0) FBufferStart = 0;
}

void TDI4720Handler::EmptyBuffer() noexcept {
  FBufferStart = 0;
  FBufferSize = 0;
}

// ---- the parser -----------------------------------------------------------------------------------------

void TDI4720Handler::ParseBuffer() {
  // A keep-locked pause that starts here leaves the rest for after it.
  while (FBufferSize > 0 && !FPaused) {
    const int32_t before = FBufferSize;
    ParseOnce();
    if (FBufferSize == before) return;
  }
}

void TDI4720Handler::ParseOnce() {
  switch (FState) {
    case csVersionSw: return VersionSoftware();
    case csVersionWt: return VersionWeightTable();
    case csHardwareID: return HardwareID();
    case csWaitForOK: return WaitForOK();
    case csGetData: return MemoryBlock();
    case csDisplay: return DisplayReply();
    case csKey: return ReplyFinished(rpKey);
    case csLiveCountStart:
      if (CheckReply(rpLiveStart, Buffer()) == rsNeedMore) return;
      // Whatever the outcome: the pending response becomes the live count's.
      Consume(ReplyLength(rpLiveStart));
      FState = csLiveCountHeader;
      return;
    case csLiveCountHeader: return LiveHeader();
    case csLiveCountDisplay:
    case csLiveCountLine:
    case csLiveCountReset:
    case csLiveCountRefBank: return LivePacketBody();
    case csNone:
    case csUpdateWeight: break;
  }
  Log(llDetails, lcLogic, Format("Ignoring incoming rogue bytes: %d", FBufferSize), ReceiveFunction);
  EmptyBuffer();
}

void TDI4720Handler::Finish(std::size_t Length, TDI4720CommandState Outcome) {
  Consume(Length);
  FState = csNone;
  if (FResponseMessage) TDI4720ResponseMessage::Answer(std::move(FResponseMessage), Outcome);
}

void TDI4720Handler::ReplyFinished(TDI4720Reply Reply) {
  const TReplyStatus status = CheckReply(Reply, Buffer());
  if (status != rsNeedMore) Finish(ReplyLength(Reply), ReplyOutcome(status));
}

void TDI4720Handler::VersionSoftware() {
  const TReplyStatus status = CheckReply(rpVersionSoftware, Buffer());
  if (status == rsNeedMore) return;
  // The mode is taken whatever the outcome.
  const TSoftwareVersion version = ParseSoftwareVersion(Buffer());
  SetProtocolMode(version.Mode);
  if (version.Mode == pm4720) SetDeviceCode(version.DeviceCode);
  Log(llVerbose, lcLogic, Format("Protocol mode: [%s]", ProtocolModeName(version.Mode)), ReceiveFunction);
  const TDI4720CommandState outcome = ReplyOutcome(status);
  if (outcome == csSuccess && FResponseMessage) FResponseMessage->FVersion = version.Version;
  Finish(ReplyLength(rpVersionSoftware), outcome);
}

void TDI4720Handler::VersionWeightTable() {
  const TReplyStatus status = CheckReply(rpVersionWeightTable, Buffer());
  if (status == rsNeedMore) return;
  TDI4720CommandState outcome = ReplyOutcome(status);
  if (outcome == csSuccess) {
    const std::optional<TDateTime> date = ParseWeightTableVersion(Buffer());
    if (!date) outcome = csFailedData;
    else if (FResponseMessage) FResponseMessage->FVersion = *date;
  }
  Finish(ReplyLength(rpVersionWeightTable), outcome);
}

void TDI4720Handler::HardwareID() {
  const TReplyStatus status = CheckReply(rpHardwareID, Buffer());
  if (status == rsNeedMore) return;
  const TDI4720CommandState outcome = ReplyOutcome(status);
  if (outcome == csSuccess && FResponseMessage) {
    const uint32_t code = ParseHardwareID(Buffer());
    SetDeviceCode(code);
    FResponseMessage->FVersion = code;
    Log(llVerbose, lcLogic, Format("Hardware ID: [%d]", code), ReceiveFunction);
  }
  Finish(ReplyLength(rpHardwareID), outcome);
}

void TDI4720Handler::WaitForOK() {
  const TReplyStatus status = CheckReply(rpOK, Buffer());
  if (status == rsNeedMore) return;
  if (FPendingCommand == cmdReset && FCOMPort < 0) {
    // The scale acknowledges the reset frame before it restarts. The reset is answered
    // by the acknowledgement of the restarted scale on its next connection, so the
    // caller hears of it once the scale can be used again.
    Consume(ReplyLength(rpOK));
    return;
  }
  Finish(ReplyLength(rpOK), ReplyOutcome(status));
  // The trailer of a download block: the block goes on now, with the line free.
  ReleaseHeldBlock();
  if (FUnlockPending) return UnlockAfterCancel();
  if (FKeepLocked) StartPause(KeepLockedPause, dwKeepLockedLock);
}

void TDI4720Handler::MemoryBlock() {
  if (CheckReply(rpMemoryBlock, Buffer()) == rsNeedMore) return;
  // No trailer check: an OK trailer follows the block on its own.
  std::optional<TMemoryBlock> block = ParseMemoryBlock(Buffer());
  std::unique_ptr<TDI4720ResponseMessage> response = std::move(FResponseMessage);
  // A block of another address or length is no answer to the read. A download's blocks
  // are checked (and logged) when they come back to it; a plain read fails here.
  if (block && !IsCurrentDownloadResponse(response.get()) &&
      (block->First != FAskedStart || block->Data.size() != FAskedLength)) {
    Log(llNormal, lcWarning,
        Format("Memory read: asked for %d bytes at %4.4X, the scale sent %d bytes at %4.4X", FAskedLength,
               FAskedStart, int(block->Data.size()), block->First),
        ReceiveFunction);
    block.reset();
  }
  if (response && block) {
    response->FData.assign(block->Data.begin(), block->Data.end());
    response->FStart = block->First;
  }
  Consume(ReplyLength(rpMemoryBlock));
  FState = csWaitForOK;
  if (!response) return;
  response->FState = block ? csSuccess : csFailedData;
  if (IsCurrentDownloadResponse(response.get())) return HoldBlock(std::move(response));
  TBaseMessage::Send(std::move(response));
}

void TDI4720Handler::DisplayReply() {
  const TReplyStatus status = CheckReply(rpDisplay, Buffer());
  if (status == rsNeedMore) return;
  const TDI4720CommandState outcome = ReplyOutcome(status);
  if (outcome == csSuccess && FResponseMessage) FResponseMessage->FDisplay = ParseDisplayReply(Buffer());
  Finish(ReplyLength(rpDisplay), outcome);
}

// ---- live count ----------------------------------------------------------------------------------------------

void TDI4720Handler::LiveHeader() {
  if (FBufferSize < 2) return;
  switch (ClassifyLiveHeader(Buffer())) {
    case lpDisplay: FState = csLiveCountDisplay; break;
    case lpCountLine: FState = csLiveCountLine; break;
    case lpReset: FState = csLiveCountReset; break;
    case lpRefBank: FState = csLiveCountRefBank; break;
    case lpError: {
      const TReplyStatus status = CheckReply(rpLiveError, Buffer());
      if (status == rsNeedMore) return;
      const std::span<const uint8_t> packet = ReplyBytes(rpLiveError, Buffer());
      if (FResponseMessage) {
        const std::array<uint8_t, 2> error = ParseLiveErrorBytes(packet);
        FResponseMessage->FData.assign(error.begin(), error.end());
        FResponseMessage->FCommand = cmdLiveCountError;
      }
      Log(llVerbose, lcLogic, Format("LiveCountError: %4.4x", LiveErrorCode(packet)), ReceiveFunction);
      // The scale has left the live count with an error: a failure, never a success.
      const TDI4720CommandState outcome = ReplyOutcome(status);
      return Finish(ReplyLength(rpLiveError), outcome == csSuccess ? csFailedOnDevice : outcome);
    }
    case lpStrayTrailer:
      if (CheckReply(rpLiveStrayTrailer, Buffer()) != rsNeedMore) Consume(ReplyLength(rpLiveStrayTrailer));
      return;
    case lpUnknown:
      Log(llMinimal, lcWarning, "Underflow", ReceiveFunction);
      EmptyBuffer();
      // The scale is still streaming: stop it, and tell the caller the live count failed.
      // The stop's acknowledgement then comes back with nothing to answer.
      if (FResponseMessage) {
        FResponseMessage->FCommand = cmdLiveCountStart;  // not the last packet's command
        TDI4720ResponseMessage::Answer(std::move(FResponseMessage), csFailedOnDevice);
      }
      FState = csWaitForOK;
      FPendingCommand = cmdLiveCountStop;
      SendStop();
      return;
  }
  Consume(2);
}

void TDI4720Handler::SendLiveCopy(TDi4720Command Command, TDI4720CommandState State) {
  FResponseMessage->FCommand = Command;
  std::unique_ptr<TBaseMessage> copy = FResponseMessage->Clone();
  static_cast<TDI4720ResponseMessage&>(*copy).FState = State;
  TBaseMessage::Send(std::move(copy));
}

void TDI4720Handler::LivePacketBody() {
  const std::size_t length = LiveBodyLength(FState);
  if (std::size_t(FBufferSize) < length) return;
  const std::span<const uint8_t> body = Buffer().first(length);
  // A body whose trailer does not match is dropped; the live count goes on.
  switch (FState) {
    case csLiveCountDisplay: {
      const TDI4720Display display = TDI4720Display::FromBytes(body);
      if (!display.HasOKTrailer() || !FResponseMessage) break;
      FResponseMessage->FDisplay = display;
      SendLiveCopy(cmdDisplay, csSuccess);
      Log(llVerbose, lcLogic,
          Format("LiveCountDisplay: Count = %s, Value = %s, Message = %s, Total = %s", display.GetCountText(),
                 display.GetValueText(), display.GetMessageText(), display.GetTotalText()),
          ReceiveFunction);
      break;
    }
    case csLiveCountLine: {
      const TCountRecord4720Live line = TCountRecord4720Live::FromBytes(body);
      if (!line.HasOKTrailer() || !FResponseMessage) break;
      FResponseMessage->FCount = line;
      SendLiveCopy(cmdCountLine, csSuccess);
      Log(llVerbose, lcLogic,
          Format("LiveCountLine: Typ = %s, Currency = %s, DenomValue = %d, SubTotal = %d, Count = %d, Version = %d, "
                 "PackageContent = %d",
                 ItemTypeName(line.Typ), line.Currency(), line.DenomValue.Value(), line.SubTotal.Value(),
                 line.Count.Value(), line.Version, line.Content.Value()),
          ReceiveFunction);
      break;
    }
    case csLiveCountReset: {
      const bool trailer = std::equal(OKTrailer.begin(), OKTrailer.end(), body.begin());
      Log(llVerbose, lcLogic, "LiveCountReset", ReceiveFunction);
      if (FResponseMessage) SendLiveCopy(cmdClearCurrentCount, trailer ? csSuccess : csFailedOnDevice);
      break;
    }
    case csLiveCountRefBank: {
      const TRefBankRecordLive refBank = TRefBankRecordLive::FromBytes(body);
      if (!refBank.HasOKTrailer() || !FResponseMessage) break;
      FResponseMessage->FRefBank = refBank;
      SendLiveCopy(cmdRefBank, csSuccess);
      Log(llVerbose, lcLogic,
          Format("LiveCountRefBank: Ref = %d, Value= %d, Currency: %s", refBank.Reference.Value(),
                 refBank.Bank.Value(), refBank.Currency()),
          ReceiveFunction);
      break;
    }
    default: break;
  }
  Consume(length);
  FState = csLiveCountHeader;
}

}  // namespace kvt
