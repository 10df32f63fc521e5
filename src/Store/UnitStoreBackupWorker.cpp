// The backup worker: one job at a time on its own thread, the outcome posted back.

#include "Store/UnitStoreBackupWorker.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvt {

struct TStoreBackupWorker::TShared {
  std::atomic<bool> Busy{false};
  std::atomic<bool> Cancel{false};
  bool Alive = true;  // read and cleared on the asking thread only
};

namespace {

// Like the application's background workers: five steps nicer than the program, so a backup
// never slows the screen down when the cores are busy (best effort).
void YieldToTheGuiThread() {
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(nice + 5, 19));
}

template <class TResult, class F>
TStoreJobOutcome<TResult> RunJob(F&& Job, const std::atomic<bool>& Cancel) {
  TStoreJobOutcome<TResult> outcome;
  try {
    outcome.Result = Job();
  } catch (const std::exception& error) {
    outcome.Error = error.what();
    outcome.Cancelled = Cancel.load();
  }
  return outcome;
}

}  // namespace

TStoreBackupWorker::TStoreBackupWorker(TStoreThreadPost Post)
    : FPost(std::move(Post)), FShared(std::make_shared<TShared>()) {}

TStoreBackupWorker::~TStoreBackupWorker() {
  FShared->Alive = false;
  FShared->Cancel = true;
  if (FThread.joinable()) FThread.join();
}

bool TStoreBackupWorker::Busy() const { return FShared->Busy.load(); }

void TStoreBackupWorker::Cancel() { FShared->Cancel = true; }

// Job runs on the worker's thread and returns the call that delivers its outcome.
bool TStoreBackupWorker::Start(std::function<std::function<void()>()> Job) {
  if (FShared->Busy.exchange(true)) return false;
  FShared->Cancel = false;
  if (FThread.joinable()) FThread.join();  // the previous job's thread, already done
  FThread = std::thread([Job = std::move(Job), Post = FPost, Shared = FShared] {
    YieldToTheGuiThread();
    std::function<void()> deliver = Job();
    Post([Shared, deliver = std::move(deliver)] {
      if (!Shared->Alive) return;
      Shared->Busy = false;
      deliver();
    });
  });
  return true;
}

bool TStoreBackupWorker::StartBackup(TBackupRequest Request, std::function<void(const TBackupOutcome&)> Done) {
  Request.Cancel = &FShared->Cancel;
  return Start([Request = std::move(Request), Done = std::move(Done), Shared = FShared]() -> std::function<void()> {
    TBackupOutcome outcome = RunJob<TBackupResult>([&] { return BackupDatabase(Request); }, Shared->Cancel);
    return [Done, outcome = std::move(outcome)] { Done(outcome); };
  });
}

bool TStoreBackupWorker::StartRestore(TRestoreRequest Request, std::function<void(const TRestoreOutcome&)> Done) {
  return Start([Request = std::move(Request), Done = std::move(Done), Shared = FShared]() -> std::function<void()> {
    TRestoreOutcome outcome = RunJob<TRestoreResult>([&] { return RestoreBackup(Request); }, Shared->Cancel);
    return [Done, outcome = std::move(outcome)] { Done(outcome); };
  });
}

}  // namespace kvt
