#pragma once

// Backups and restores away from the thread that asks for them (the GUI thread): one job at a
// time on a thread of its own, each on attachments of its own (never the store's, which
// belongs to its thread). The outcome comes back as a call through Post on the asking
// thread, the way the store's shared events do.
//
//   TStoreBackupWorker worker(PostToMainThread);
//   worker.StartBackup({.Database = settings, .Folder = backups}, [this](const TBackupOutcome& done) {
//     if (done.Result) ShowBackups(); else Notice(done.Error);
//   });
//
// Destroying the worker cancels a running backup and waits for its thread; an outcome that
// had not been delivered yet is dropped (its receiver may be gone as well).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Store/UnitStoreBackup.h"

namespace kvt {

template <class TResult>
struct TStoreJobOutcome {
  std::optional<TResult> Result = {};  // set when the job succeeded
  std::string Error = {};              // why it did not
  bool Cancelled = false;
};
using TBackupOutcome = TStoreJobOutcome<TBackupResult>;
using TRestoreOutcome = TStoreJobOutcome<TRestoreResult>;

class TStoreBackupWorker {
 public:
  explicit TStoreBackupWorker(TStoreThreadPost Post);
  ~TStoreBackupWorker();
  TStoreBackupWorker(const TStoreBackupWorker&) = delete;
  TStoreBackupWorker& operator=(const TStoreBackupWorker&) = delete;

  // True from a start until its outcome has been delivered.
  bool Busy() const;
  // Both return false (and do nothing) while a job is busy. The backup's Cancel is the
  // worker's own.
  bool StartBackup(TBackupRequest Request, std::function<void(const TBackupOutcome&)> Done);
  bool StartRestore(TRestoreRequest Request, std::function<void(const TRestoreOutcome&)> Done);
  // Asks a running backup to stop; its outcome then says Cancelled.
  void Cancel();

 private:
  struct TShared;
  bool Start(std::function<std::function<void()>()> Job);

  TStoreThreadPost FPost;
  std::shared_ptr<TShared> FShared;
  std::thread FThread;
};

}  // namespace kvt
