// TDI4720Handler: what it does with each reply the assembler puts together.
//
// A reply split over several reads is handled when its last byte arrives, and several
// replies in one read are handled in one batch.
#include <algorithm>
#include <utility>

#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerProtocol.h"

namespace kvt {

namespace {

TDI4720CommandState ReplyOutcome(TReplyStatus Status) noexcept {
  return Status == rsValid ? csSuccess : csFailedOnDevice;
}

constexpr std::string_view ReceiveFunction = "TDI4720Handler.ProcessSerialMessage";

}  // namespace

// ---- the parser -----------------------------------------------------------------------------------------

void TDI4720Handler::ParseBuffer() {
  // A keep-locked pause that starts here leaves the rest for after it.
  while (!FPaused) {
    std::optional<TAssembledReply> reply = FAssembler.Next();
    if (!reply) return;
    OnReply(*reply);
  }
}

void TDI4720Handler::OnReply(TAssembledReply& Reply) {
  if (Reply.Kind == akRogueBytes) {
    Log(llDetails, lcLogic, Format("Ignoring incoming rogue bytes: %d", int(Reply.Bytes.size())), ReceiveFunction);
    return;
  }
  if (Reply.Kind == akUnknownLivePacket) return UnknownLivePacket();
  switch (Reply.Reply) {
    case rpVersionSoftware: return VersionSoftware(Reply);
    case rpVersionWeightTable: return VersionWeightTable(Reply);
    case rpHardwareID: return HardwareID(Reply);
    case rpOK: return WaitForOK(Reply);
    case rpMemoryBlock: return MemoryBlock(Reply);
    case rpDisplay: {
      const TDI4720CommandState outcome = ReplyOutcome(Reply.Status);
      if (outcome == csSuccess && FResponseMessage) FResponseMessage->FDisplay = ParseDisplayReply(Reply.Bytes);
      return Finish(outcome);
    }
    case rpKey: return Finish(ReplyOutcome(Reply.Status));
    case rpLiveStart: return;  // whatever the outcome: the pending response becomes the live count's
    default: return LivePacket(Reply);
  }
}

void TDI4720Handler::Finish(TDI4720CommandState Outcome) {
  if (FResponseMessage) TDI4720ResponseMessage::Answer(std::move(FResponseMessage), Outcome);
}

void TDI4720Handler::VersionSoftware(const TAssembledReply& Reply) {
  const TReplyStatus status = Reply.Status;
  // The mode is taken whatever the outcome.
  const TSoftwareVersion version = ParseSoftwareVersion(Reply.Bytes);
  SetProtocolMode(version.Mode);
  if (version.Mode == pm4720) SetDeviceCode(version.DeviceCode);
  Log(llVerbose, lcLogic, Format("Protocol mode: [%s]", ProtocolModeName(version.Mode)), ReceiveFunction);
  const TDI4720CommandState outcome = ReplyOutcome(status);
  if (outcome == csSuccess && FResponseMessage) FResponseMessage->FVersion = version.Version;
  Finish(outcome);
}

void TDI4720Handler::VersionWeightTable(const TAssembledReply& Reply) {
  TDI4720CommandState outcome = ReplyOutcome(Reply.Status);
  if (outcome == csSuccess) {
    const std::optional<TDateTime> date = ParseWeightTableVersion(Reply.Bytes);
    if (!date) outcome = csFailedData;
    else if (FResponseMessage) FResponseMessage->FVersion = *date;
  }
  Finish(outcome);
}

void TDI4720Handler::HardwareID(const TAssembledReply& Reply) {
  const TDI4720CommandState outcome = ReplyOutcome(Reply.Status);
  if (outcome == csSuccess && FResponseMessage) {
    const uint32_t code = ParseHardwareID(Reply.Bytes);
    SetDeviceCode(code);
    FResponseMessage->FVersion = code;
    Log(llVerbose, lcLogic, Format("Hardware ID: [%d]", code), ReceiveFunction);
  }
  Finish(outcome);
}

void TDI4720Handler::WaitForOK(const TAssembledReply& Reply) {
  if (FPendingCommand == cmdReset && FCOMPort < 0) {
    // The scale acknowledges the reset frame before it restarts. The reset is answered
    // by the acknowledgement of the restarted scale on its next connection, so the
    // caller hears of it once the scale can be used again.
    SetState(csWaitForOK);
    return;
  }
  // The trailer of a download's block, or the acknowledgement of a write's frame: the next
  // frame goes out at once; after the last one the line is free again. A plain read is
  // answered only now, with its block's own outcome.
  if (FWrite) WriteAcknowledged(Reply);
  else if (FPlan) DownloadTrailer();
  else if (FPendingCommand == cmdGetData) Finish(ReplyOutcome(Reply.Status) == csSuccess ? FBlockOutcome : csFailedOnDevice);
  else Finish(ReplyOutcome(Reply.Status));
  if (LineTaken()) return;
  if (FUnlockPending) return UnlockAfterCancel();
  if (FKeepLocked) StartPause(KeepLockedPause, dwKeepLockedLock);
}

// The block of a memory read; its OK trailer follows on its own (the assembler waits for
// it next), and the read is answered then.
void TDI4720Handler::MemoryBlock(const TAssembledReply& Reply) {
  std::optional<TMemoryBlock> block = ParseMemoryBlock(Reply.Bytes);
  if (FPlan) return DownloadBlock(block);
  // A block of another address or length is no answer to the read.
  if (block && (block->First != FAskedStart || block->Data.size() != FAskedLength)) {
    Log(llNormal, lcWarning,
        Format("Memory read: asked for %d bytes at %4.4X, the scale sent %d bytes at %4.4X", FAskedLength,
               FAskedStart, int(block->Data.size()), block->First),
        ReceiveFunction);
    block.reset();
  }
  // Answered with its trailer (WaitForOK), as a download's read is: a caller that sends its
  // next command as soon as it has the bytes finds the line free. On a 9600-baud line the
  // trailer comes about 4 ms after the block, often in a read of its own.
  FBlockOutcome = block ? csSuccess : csFailedData;
  if (!block || !FResponseMessage) return;
  FResponseMessage->FData.assign(block->Data.begin(), block->Data.end());
  FResponseMessage->FStart = block->First;
}

// ---- live count ----------------------------------------------------------------------------------------------

void TDI4720Handler::UnknownLivePacket() {
  Log(llMinimal, lcWarning, "Underflow", ReceiveFunction);
  // The scale is still streaming: stop it, and tell the caller the live count failed.
  // The stop's acknowledgement then comes back with nothing to answer.
  if (FResponseMessage) {
    FResponseMessage->FCommand = cmdLiveCountStart;  // not the last packet's command
    TDI4720ResponseMessage::Answer(std::move(FResponseMessage), csFailedOnDevice);
  }
  FPendingCommand = cmdLiveCountStop;
  SendStop();
}

void TDI4720Handler::SendLiveCopy(TDi4720Command Command, TDI4720CommandState State) {
  FResponseMessage->FCommand = Command;
  std::unique_ptr<TBaseMessage> copy = FResponseMessage->Clone();
  static_cast<TDI4720ResponseMessage&>(*copy).FState = State;
  TBaseMessage::Send(std::move(copy));
}

void TDI4720Handler::LivePacket(const TAssembledReply& Reply) {
  const std::span<const uint8_t> body = std::span<const uint8_t>(Reply.Bytes).subspan(2);
  const bool valid = Reply.Status == rsValid;
  // A body whose trailer does not match is dropped; the live count goes on.
  switch (Reply.Reply) {
    case rpLiveError: {
      if (FResponseMessage) {
        const std::array<uint8_t, 2> error = ParseLiveErrorBytes(Reply.Bytes);
        FResponseMessage->FData.assign(error.begin(), error.end());
        FResponseMessage->FCommand = cmdLiveCountError;
      }
      Log(llVerbose, lcLogic, Format("LiveCountError: %4.4x", LiveErrorCode(Reply.Bytes)), ReceiveFunction);
      // The scale has left the live count with an error: a failure, never a success.
      return Finish(csFailedOnDevice);
    }
    case rpLiveDisplay: {
      const TDI4720Display display = TDI4720Display::FromBytes(body);
      if (!valid || !FResponseMessage) break;
      FResponseMessage->FDisplay = display;
      SendLiveCopy(cmdDisplay, csSuccess);
      Log(llVerbose, lcLogic,
          Format("LiveCountDisplay: Count = %s, Value = %s, Message = %s, Total = %s", display.GetCountText(),
                 display.GetValueText(), display.GetMessageText(), display.GetTotalText()),
          ReceiveFunction);
      break;
    }
    case rpLiveCountLine: {
      const TCountRecord4720Live line = TCountRecord4720Live::FromBytes(body);
      if (!valid || !FResponseMessage) break;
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
    case rpLiveReset:
      Log(llVerbose, lcLogic, "LiveCountReset", ReceiveFunction);
      if (FResponseMessage) SendLiveCopy(cmdClearCurrentCount, valid ? csSuccess : csFailedOnDevice);
      break;
    case rpLiveRefBank: {
      const TRefBankRecordLive refBank = TRefBankRecordLive::FromBytes(body);
      if (!valid || !FResponseMessage) break;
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
}

}  // namespace kvt
