#pragma once
// TCountDownload: the counts stored in the scale's memory, taken into the count intake each
// time the scale becomes ready while the count overview is shown. No widgets: the overview
// polls it with the scale's machine state (its 250 ms ping) and shows what it reports.
//
//   auto download = std::make_unique<TCountDownload>(*context.Intake, *context.Router);
//   download->FOnProgress = [this](int Current, int Total) { ShowProgress(Current, Total); };
//   download->FOnFinished = [this](int Counts) { ShowDone(Counts); };
//   ... every ping: download->Poll(TDI4720::GetState());
//   ... the frame goes: TCountDownload::Release(std::move(download));
//
// The steps on a scale that became ready: Lock, the firmware version, the machine data (the
// number of stored counts, at most the 30 slots there are; none on a 4700), each count read,
// then all of them handed to the intake (spooled at once, checked against counts stored by an
// earlier download that the scale still holds): a download that fails part-way stores
// nothing, and the scale keeps them all for the next one. Then ClearCount once every count is
// committed to the database (a count still waiting for the database, or refused, keeps the
// scale's memory), unless KeepMemory says so (the right Ctrl key held), and Unlock.
//
// Failures: any answer but success is followed by Unlock while the scale is there, except a
// failed Unlock (its lost reply ends by the handler's time-out; unlocking again would answer
// a failure with the same failure for ever). A scale that went away stays locked; when it is
// back, the next download unlocks it. Released while a count is read, the read is cancelled
// (the handler unlocks); while another command runs, the object waits for its answer, then
// unlocks, and deletes itself.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/Scale/UnitDI4720Handler.h"
#include "Intake/UnitCountIntake.h"
#include "MessageSystem/UnitMessageGUI.h"

namespace kvt {

class TCountDownload : public QObject, public TGUIMessageTarget {
public:
  // The scale's memory is kept when KeepMemory answers true at the end (null: never).
  TCountDownload(TCountIntake& Intake, TGUIHandler& Router, std::function<bool()> KeepMemory = {});
  ~TCountDownload() override;

  // The scale's machine state, as the owner sees it on its ping.
  void Poll(TDI4720MachineState State);
  void ProcessDI4720ResponseMessage(TDI4720ResponseMessage& M);

  // From the Lock sent until its Unlock was answered: the scale's keys are locked by this
  // download.
  bool Locked() const noexcept { return FLocked; }
  // A download runs (a command is on its way or the scale is locked).
  bool Running() const noexcept { return FLocked || FAwaiting.has_value(); }
  // The download waits for the scale to be ready (it has not started since the scale was
  // last seen disconnected).
  bool AwaitsScale() const noexcept { return !FSeen; }
  // The tickets of the counts of the last download, in slot order.
  const std::vector<TIntakeTicket>& Tickets() const noexcept { return FTickets; }

  // Before each read: Current (0 ...) of Total.
  std::function<void(int Current, int Total)> FOnProgress;
  // Every count of the scale was read and handed to the intake (Counts: how many; 0: the
  // scale held none).
  std::function<void(int Counts)> FOnFinished;
  // A count the intake could not even take (neither spooled nor stored): why.
  std::function<void(const std::string& Why)> FOnFailed;

  // The owner goes: the download ends as the class comment says, then the object deletes
  // itself; one with nothing to end is deleted at once.
  static void Release(std::unique_ptr<TCountDownload> Download);

private:
  // Runs a scale operation with a response addressed to this download, awaiting Answer.
  void Send(TDi4720Command Answer, const std::function<void(TDI4720::TResponse)>& Operation);
  void Failed(const TDI4720ResponseMessage& M);
  void Succeeded(const TDI4720ResponseMessage& M);
  void TakeCount(const TDI4720ResponseMessage& M);
  void SubmitAll();
  void Next();
  void Unlock();
  void Finish();

  TCountIntake& FIntake;
  TGUID FID;
  std::function<bool()> FKeepMemory;
  bool FSeen = false;        // the scale was seen ready and its download started
  bool FLocked = false;
  bool FReleased = false;    // the owner is gone: end, then delete
  std::optional<TDi4720Command> FAwaiting;
  double FVersion = 0;
  int FCounts = 0;
  int FCurrent = 0;
  std::vector<IMemDataSet> FRead;  // the counts read so far, in slot order
  std::vector<TIntakeTicket> FTickets;
};

}  // namespace kvt
