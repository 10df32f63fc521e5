#include "App/UnitCountDownload.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>

#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

TCountDownload::TCountDownload(TCountIntake& Intake, TGUIHandler& Router, std::function<bool()> KeepMemory)
    : FIntake(Intake), FKeepMemory(std::move(KeepMemory)) {
  KVT_PROCESS(DI4720ResponseMessage);
  FID = Router.AttachComponent(*this);
}

// Detached by TGUIMessageTarget's destructor (when the router is still there).
TCountDownload::~TCountDownload() = default;

void TCountDownload::Poll(TDI4720MachineState State) {
  if (State == msDisconnected) {
    FSeen = false;
    return;
  }
  if (State != msReady || FSeen || FAwaiting) return;
  FSeen = true;
  FTickets.clear();
  FRead.clear();
  FCounts = FCurrent = 0;
  Send(cmdLock, [](TDI4720::TResponse r) { TDI4720::Lock(std::move(r)); });
}

void TCountDownload::Send(TDi4720Command Answer, const std::function<void(TDI4720::TResponse)>& Operation) {
  auto response = std::make_unique<TDI4720ResponseMessage>(FID);
  response->FTag = int32_t(Answer);
  FAwaiting = Answer;
  if (Answer == cmdLock) FLocked = true;
  Operation(std::move(response));
}

void TCountDownload::ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M) {
  // Progress copies of a read, and answers this download no longer waits for, change nothing.
  if (M.State() == csInProcess || !FAwaiting || M.FTag != int32_t(*FAwaiting)) return;
  const TDi4720Command answered = *FAwaiting;
  FAwaiting.reset();
  if (M.State() != csSuccess) {
    Failed(M);
  } else if (FReleased && answered == cmdGetCount) {
    Unlock();  // the read was complete before its cancel reached the handler
  } else {
    Succeeded(M);
  }
  if (FReleased && !FAwaiting) deleteLater();
}

void TCountDownload::Failed(const TDI4720ResponseMessage& M) {
  const TDi4720Command answered = TDi4720Command(M.FTag);
  TLogging::Warning("The count download from the scale ended at %s: %s", CommandName(answered),
                    CommandStateName(M.State()));
  // A failed Unlock comes after the counts were taken; a cancel comes from the owner.
  if (answered != cmdUnlock && M.State() != csFailedCancelled && FOnScaleFailed) FOnScaleFailed();
  if (M.State() == csFailedNotConnected) {
    // The scale is gone and stays locked; once it is back a new download unlocks it.
    FSeen = false;
    FLocked = false;
    return;
  }
  // A cancelled read: the handler unlocks the scale itself.
  if (M.State() == csFailedCancelled) {
    FLocked = false;
    return;
  }
  if (answered == cmdUnlock) {
    FLocked = false;  // never answered with another Unlock: see the class comment
    return;
  }
  if (TDI4720::GetState() != msDisconnected) Unlock();
}

void TCountDownload::Succeeded(const TDI4720ResponseMessage& M) {
  switch (TDi4720Command(M.FTag)) {
    case cmdLock:
      if (FReleased) return Unlock();
      return Send(cmdVersionSoftware, [](TDI4720::TResponse r) { TDI4720::GetSoftwareVersion(std::move(r)); });
    case cmdVersionSoftware:
      FVersion = M.Version();
      if (FReleased) return Unlock();
      return Send(cmdGetData, [](TDI4720::TResponse r) { TDI4720::GetMachineData(std::move(r)); });
    case cmdGetData:
      // A byte counts the stored counts; there are 30 slots (a larger number is no count).
      FCounts = TDI4720::ConnectedDeviceCode() == 4700
                    ? 0
                    : std::min<int>(TDI4720MachineData::FromBytes(M.Data()).SummaryCount, MSCountPositionCount);
      FCurrent = 0;
      if (FReleased) return Unlock();
      return Next();
    case cmdGetCount: return TakeCount(M);
    case cmdClearCount: return Unlock();
    case cmdUnlock: FLocked = false; return;
    default: return;
  }
}

void TCountDownload::TakeCount(const TDI4720ResponseMessage& M) {
  const std::optional<TCountBlock4720> block = M.Count();
  if (!block) {
    if (FOnScaleFailed) FOnScaleFailed();
    return Unlock();
  }
  try {
    FRead.push_back(block->ToCountResult(FVersion));
  } catch (const std::exception& error) {
    TLogging::Error("A count downloaded from the scale could not be read: %s", std::string(error.what()));
    if (FOnFailed) FOnFailed(error.what());
    return Unlock();  // the scale keeps its memory
  }
  ++FCurrent;
  Next();
}

void TCountDownload::Next() {
  if (FCurrent < FCounts) {
    if (FOnProgress) FOnProgress(FCurrent, FCounts);
    const int slot = FCurrent;
    return Send(cmdGetCount, [slot](TDI4720::TResponse r) { TDI4720::GetCount(slot, std::move(r)); });
  }
  SubmitAll();
}

// Every count was read: each goes to the intake, dated where the scale dated it.
void TCountDownload::SubmitAll() {
  for (IMemDataSet& count : std::exchange(FRead, {})) {
    TCountSubmission submission;
    submission.Moment = count->GetTimestamp();
    submission.Count = std::move(count);
    submission.Source = std::string(ScaleCountSource);
    // The scale may still hold a count an earlier download stored.
    submission.CheckDuplicates = true;
    submission.Arrival = TCountArrival::caDownloaded;
    try {
      FTickets.push_back(FIntake.Submit(std::move(submission)));
    } catch (const std::exception& error) {
      TLogging::Error("A count downloaded from the scale could not be taken: %s", std::string(error.what()));
      if (FOnFailed) FOnFailed(error.what());
      return Unlock();  // the scale keeps its memory
    }
  }
  Finish();
}

void TCountDownload::Finish() {
  if (FOnFinished) FOnFinished(FCounts);
  // Cleared only when every count is in the database: the scale's memory is the only other
  // copy of a count that waits for the database or was refused.
  const bool keep = FKeepMemory && FKeepMemory();
  if (FCounts == 0 || keep || !FIntake.AllCommitted(FTickets)) {
    if (FCounts > 0 && !keep) TLogging::Warning("The scale keeps its counts: not every downloaded count is stored yet");
    return Unlock();
  }
  Send(cmdClearCount, [](TDI4720::TResponse r) { TDI4720::ClearCount(std::move(r)); });
}

void TCountDownload::Unlock() {
  Send(cmdUnlock, [](TDI4720::TResponse r) { TDI4720::Unlock(std::move(r)); });
}

void TCountDownload::Release(std::unique_ptr<TCountDownload> Download) {
  if (!Download) return;
  TCountDownload* download = Download.release();
  download->FReleased = true;
  download->FOnProgress = nullptr;
  download->FOnFinished = nullptr;
  download->FOnFailed = nullptr;
  download->FOnScaleFailed = nullptr;
  if (download->FAwaiting == cmdGetCount) {
    // The handler answers the read csFailedCancelled and unlocks once the line is free.
    TDI4720::CancelDownload();
  } else if (!download->FAwaiting && download->FLocked) {
    download->Unlock();
  }
  if (!download->FAwaiting) {
    delete download;
    return;
  }
  // Lives until the scale has answered; deleted with the application at the latest.
  download->setParent(QCoreApplication::instance());
}

}  // namespace kvt
