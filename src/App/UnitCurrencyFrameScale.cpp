// The currency frame's exchange with the scale: following the connection, reading the
// table, writing it back, failures, and stopping for the program's end.
//
// Each request carries a tag; only the answer to the request the frame waits for (and its
// progress copies) is taken, so an answer that arrives after the frame has moved on (the
// scale lost, a stop) changes nothing.
#include <QCheckBox>

#include "App/UnitCurrencyFrame.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageTimer.h"

namespace kvt {

namespace {

// The CC option counts as on when either of these bits of the machine data's CVI
// configuration is set.
constexpr uint8_t CCBits = 0x30;
constexpr std::size_t CVIConfigOffset = 36;

const char* StateText(TDI4720CommandState State) {
  switch (State) {
    case csFailedOnDevice: return "refused by the scale";
    case csFailedWrongState: return "the scale was busy";
    case csFailedNotConnected: return "the scale was disconnected";
    case csFailedData: return "the scale's data did not fit";
    case csFailedNoAnswer: return "the scale did not answer";
    case csFailedCancelled: return "cancelled";
    default: return "failed";
  }
}

}  // namespace

std::unique_ptr<TDI4720ResponseMessage> TfraCurrency::Request(TStep Step) {
  FStep = Step;
  auto response = std::make_unique<TDI4720ResponseMessage>(FID);
  response->FTag = ++FTag;
  return response;
}

void TfraCurrency::ProcessPingMessage(TPingMessage&) {
  const TDI4720MachineState machine = TDI4720::GetState();
  if (machine == msDisconnected && FState == dcConnected) {
    FState = dcUnconnected;
  } else if (machine == msReady && FState == dcUnconnected) {
    FState = dcConnected;
    // A read cut by a lost line left the scale locked (a write's unlock is the handler's).
    if (FUnlockWhenBack) {
      FUnlockWhenBack = false;
      TDI4720::Unlock(nullptr);
    }
    if (FWriteWhenBack) {
      FWriteWhenBack = false;
      DoSaveToMS();
    }
  }
  UpdateCommands();
}

bool TfraCurrency::IsBusy() {
  if (FState < dcReadTable) return false;
  Tell(Translate(QString::fromLatin1(FState == dcReadTable ? "Currency_Busy_Reading" : "Currency_Busy_Writing")));
  return true;
}

bool TfraCurrency::StopForClose(std::function<void()> Stopped) {
  if (FState < dcReadTable) return false;
  FStopped = std::move(Stopped);
  // A write on the line is cancelled: the handler answers once it has unlocked the scale.
  // Any other step (a table read takes a few seconds) stops at its answer, with an unlock
  // when the scale is locked; a cancelled read would be answered before its unlock is on
  // the line, and the program would end in between.
  if (FStep == TStep::Write) TDI4720::CancelDownload();
  return true;
}

// ---- reading --------------------------------------------------------------------------------

void TfraCurrency::DoLoadFromMS() {
  if (FState != dcConnected || !FAttached) return;
  FState = dcReadTable;
  FProgressDone = FProgressTotal = 0;
  TDI4720::Lock(Request(TStep::Lock));
  UpdateCommands();
}

void TfraCurrency::ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
  if (M.FTag != FTag || FStep == TStep::None) return;
  if (M.State() == csInProcess) {
    // A write counts its blocks only (the table read before it is a step of its own).
    if (FState == dcWriteTable && FStep != TStep::Write) return;
    FProgressDone = M.FBlocksDone;
    FProgressTotal = M.FBlocksTotal;
    UpdateCommands();
    return;
  }
  const TStep step = std::exchange(FStep, TStep::None);
  if (M.State() != csSuccess) {
    if (step == TStep::Write) WriteFailed(M);
    else ExchangeFailed(M);
    return;
  }
  const bool stopping = static_cast<bool>(FStopped);
  switch (step) {
    case TStep::Lock:
      FLocked = true;
      if (stopping) Unlock();
      else TDI4720::GetMachineData(Request(TStep::MachineData));
      break;
    case TStep::MachineData:
      FMachineData = M.Data();
      // A read shows the scale's CC option; a write keeps the operator's choice unless the
      // option was never read or chosen (a table from a file written to a new scale).
      if ((FState == dcReadTable || !FCCKnown) && FMachineData.size() > CVIConfigOffset) {
        cbCCChecques->setChecked((FMachineData[CVIConfigOffset] & CCBits) != 0);
        FCCKnown = true;
      }
      if (stopping) Unlock();
      else TDI4720::GetWeightTable(Request(TStep::Download));
      break;
    case TStep::Download:
      if (M.Data().size() != WeightTableImageSize || !M.DataSet()) {
        M.FState = csFailedData;
        ExchangeFailed(M);
      } else if (stopping) {
        Unlock();
      } else if (FState == dcReadTable) {
        TableRead(M);
      } else {
        WriteTable(M);
      }
      break;
    case TStep::Unlock:
      FLocked = false;
      Finish(dcConnected);
      break;
    case TStep::Version:
      FFirmware = M.Version();
      ContinueWrite(false);
      break;
    case TStep::HardwareID:
      ContinueWrite(true);
      break;
    case TStep::Write:
      FNotSaved = false;
      FData = FGeneratedData;
      TDI4720::Reset(Request(TStep::Reset));
      break;
    case TStep::Reset:
      // The scale restarts with the new table; the pings find it again.
      FLocked = false;
      Finish(dcUnconnected);
      break;
    case TStep::None: break;
  }
}

void TfraCurrency::TableRead(TDI4720ResponseMessage& M) {
  IMemDataSet table = M.DataSet();
  table->SetTimestamp(M.Version());
  FData = M.Data();
  SetData(table, {sdoMergeWithOfficial, sdoUpdateMessage, sdoReadFromDevice});
  Unlock();
}

void TfraCurrency::Unlock() { TDI4720::Unlock(Request(TStep::Unlock)); }

// ---- writing --------------------------------------------------------------------------------

// Everything that can be checked without the scale comes before the lock: the firmware (the
// version, and the model when the protocol does not tell it), and the image to write.
void TfraCurrency::DoSaveToMS() {
  if (!FDenoms || FState != dcConnected || !FAttached) return;
  ApplyPendingActive();
  FState = dcWriteTable;
  FProgressDone = FProgressTotal = 0;
  TDI4720::GetSoftwareVersion(Request(TStep::Version));
  UpdateCommands();
}

void TfraCurrency::ContinueWrite(bool AskedModel) {
  if (FStopped) return Finish(dcConnected);
  const uint32_t code = TDI4720::ConnectedDeviceCode();
  if (code == 0 && !AskedModel) {
    // The software version does not name every model: its hardware id does.
    TDI4720::GetHardwareID(Request(TStep::HardwareID));
    return;
  }
  if (code == 0) {
    FContext.Services().ShowError(this, TranslateText(QStringLiteral("Scale_Write_Failed")));
    return Finish(dcConnected);
  }
  if (!FirmwareCanWrite(code, FFirmware)) {
    TLogging::Warning("The %d with firmware %.2f cannot take a weight table (it needs %.2f)", int(code), FFirmware,
                      MinWriteVersion(code));
    Finish(dcConnected);
    Tell(TranslateText(QStringLiteral("Device_%d_YouNeedVersion_%s_YouHave_%s"))
             .arg(code)
             .arg(MinWriteVersion(code), 0, 'f', 2)
             .arg(FFirmware, 0, 'f', 2));
    return;
  }
  if (!BuildImageForWrite()) return Finish(dcConnected);
  TDI4720::Lock(Request(TStep::Lock));
}

bool TfraCurrency::BuildImageForWrite() {
  const auto refuse = [this](const std::string& Why) {
    TLogging::Error("The weight table cannot be built for the scale: %s", Why);
    FContext.Services().ShowError(this, TranslateText(QStringLiteral("Denominations_Cannot_Build")).arg(QString::fromStdString(Why)));
    return false;
  };
  TDenom4720Image image;
  try {
    image = TDenom4720::BuildImage(FDenoms, FDenoms->GetTimestamp(), TDI4720::ConnectedDeviceCode());
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
  // Never written in part: an image of another size has no write plan.
  if (image.Bytes.size() != WeightTableImageSize) return refuse(Format("an image of %d bytes", int(image.Bytes.size())));
  if (!image.LeftOut.empty()) {
    QStringList names;
    for (int32_t key : image.LeftOut)
      if (const auto* d = static_cast<const TDenom4720*>(FDenoms->ByInteger(FDenoms->GetPrimaryKeyIndex(), key)))
        names << QString::fromStdString(d->GetDesc());
    if (!Ask(TranslateText(QStringLiteral("Denominations_Left_Out")).arg(names.join(QStringLiteral(", "))))) return false;
  }
  FGeneratedData = std::move(image.Bytes);
  return true;
}

void TfraCurrency::WriteTable(const TDI4720ResponseMessage& Read) {
  std::optional<TWritePlan> plan = TWritePlan::Make(Read.Data(), FGeneratedData);
  if (!plan) {
    TLogging::Error("No write plan from the table read (%d bytes)", int(Read.Data().size()));
    FContext.Services().ShowError(this, TranslateText(QStringLiteral("Scale_Write_Failed")));
    return Unlock();
  }
  FProgressTotal = plan->BlocksTotal();
  TDI4720::WriteWeightTable(std::move(*plan), cbCCChecques->isChecked(), Request(TStep::Write));
}

// The handler has unlocked the scale after a failed write (or does so once the scale is
// back); a table partly written is the operator's to complete.
void TfraCurrency::WriteFailed(const TDI4720ResponseMessage& M) {
  TLogging::Error("Writing the weight table failed after %d of %d writes: %s", int(M.FBlocksDone),
                  int(M.FBlocksTotal), std::string(StateText(M.State())));
  FLocked = false;
  Finish(M.State() == csFailedNotConnected ? dcUnconnected : dcConnected);
  if (M.State() == csFailedCancelled) return;
  if (!M.FIncomplete) {
    FContext.Services().ShowError(this, TranslateText(QStringLiteral("Scale_Write_Failed")));
    return;
  }
  if (!Ask(TranslateText(QStringLiteral("Scale_Table_Incomplete")).arg(M.FBlocksDone).arg(M.FBlocksTotal))) return;
  if (FState == dcConnected) DoSaveToMS();
  else FWriteWhenBack = true;
}

// ---- failures and the end of an exchange --------------------------------------------------------

void TfraCurrency::ExchangeFailed(const TDI4720ResponseMessage& M) {
  const bool reading = FState == dcReadTable;
  TLogging::Error("%s the weight table: %s", std::string(reading ? "Reading" : "Writing"), std::string(StateText(M.State())));
  const bool cancelled = M.State() == csFailedCancelled;
  const bool stopping = static_cast<bool>(FStopped);
  if (M.Command() == cmdUnlock) {
    // A failed unlock is only logged: it closes an exchange whose outcome the operator has
    // been told (a scale restarting after a failed reset refuses it). It is repeated once a
    // lost scale is back.
    FUnlockWhenBack = M.State() == csFailedNotConnected;
    FLocked = false;
    return Finish(FUnlockWhenBack ? dcUnconnected : dcConnected);
  }
  if (M.State() == csFailedNotConnected) {
    FUnlockWhenBack = FLocked;
    FLocked = false;
    Finish(dcUnconnected);
  } else if (FLocked) {
    Unlock();
  } else {
    Finish(dcConnected);
  }
  if (cancelled || stopping) return;
  // A failed reset comes after a complete write: the table is on the scale, not yet in use.
  const char* key = reading ? "Scale_Read_Failed" : M.Command() == cmdReset ? "Scale_Reset_Failed" : "Scale_Write_Failed";
  FContext.Services().ShowError(this, TranslateText(QString::fromLatin1(key)));
}

void TfraCurrency::Finish(TCurrencyState State) {
  FState = State;
  FStep = TStep::None;
  FProgressDone = FProgressTotal = 0;
  if (FStopped) std::exchange(FStopped, nullptr)();
  UpdateCommands();
}

bool TfraCurrency::Ask(const QString& Text) {
  // A locked scale stays locked while the operator thinks.
  const bool keep = FLocked;
  if (keep) TDI4720::KeepLocked(true);
  const bool yes = FContext.Services().Confirm(this, Text);
  if (keep) TDI4720::KeepLocked(false);
  return yes;
}

}  // namespace kvt
