#pragma once
// Long work off the GUI thread. The GUI thread does nothing that can take longer than about
// 50 ms (a download, listing many counts, building a PDF, printing): such work runs as a job
// on a worker of the program's pool, and its progress, its result or its error come back
// on the GUI thread, to the object that started it.
//
//   RunInBackground(this, [rows](TJobControl& Job) {          // a worker thread
//     return BuildReport(rows, [&](int Page, int Pages) { Job.Progress(Page, Pages); },
//                        Job.CancelFlag());
//   })
//       .OnProgress([this](int Done, int Total) { FProgress->setValue(Done * 100 / Total); })
//       .OnDone([this](std::string Pdf) { ShowPreview(Pdf); })   // the GUI thread
//       .OnFailed([this](const QString& Why) { UIServices().ShowError(this, Why); });
//
// Rules for the work function: it gets everything it needs by value when it is made (a
// dataset handed to a job belongs to the job until it ends); it never touches widgets, the
// owner or the GUI thread's store connection; it looks at Cancelled() (or hands CancelFlag()
// to what it calls) often enough to stop within about 50 ms.
//
// The callbacks run on the GUI thread only while the owner lives; destroying the owner
// cancels its jobs. Cancel() asks the work to stop and no callback runs after it. An
// exception the work throws arrives at OnFailed (default: logged and shown to the user).

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kvt {

namespace detail {
struct TJobStateBase;
}

// What the work function sees of its job on the worker thread.
class TJobControl {
public:
  bool Cancelled() const noexcept { return FCancelled.load(std::memory_order_relaxed); }
  const std::atomic<bool>& CancelFlag() const noexcept { return FCancelled; }
  // The GUI thread gets the latest progress; values in between may be passed over.
  void Progress(int Done, int Total);

private:
  friend struct detail::TJobStateBase;
  std::atomic<bool> FCancelled{false};
  std::atomic<uint64_t> FProgress{0};  // done in the high half, total in the low half
  std::atomic<bool> FProgressPosted{false};
  std::function<void()> FPostProgress;  // set before the work starts
};

namespace detail {

// The part of a job's state that does not depend on its result type.
struct TJobStateBase {
  virtual ~TJobStateBase();
  TJobControl Control;
  // Read and written on the GUI thread only.
  QPointer<QObject> Owner;
  QMetaObject::Connection OwnerGone;
  bool Finished = false;
  std::function<void(int Done, int Total)> OnProgress;
  std::function<void(const QString& Error)> OnFailed;

  // Any thread.
  void RequestCancel() noexcept { Control.FCancelled = true; }
  // GUI thread: the job is over (done, failed or cancelled); no callback runs after this.
  void Finish();
  // GUI thread: the callbacks still wanted, and whether they are.
  bool Wanted() const { return !Finished && Owner && !Control.Cancelled(); }
  void DeliverProgress();
  void DeliverFailure(const QString& Error);
  void SetProgressPoster(std::function<void()> Post) { Control.FPostProgress = std::move(Post); }
};

// Runs Work on the pool, then hands Deliver to the GUI thread; an exception becomes a failure.
void StartJob(const std::shared_ptr<TJobStateBase>& State, std::function<std::function<void()>()> Work);

template <class R>
struct TDoneOf {
  using Type = std::function<void(R)>;
};
template <>
struct TDoneOf<void> {
  using Type = std::function<void()>;
};

}  // namespace detail

// A job as its starter holds it: callbacks are set right after the start (nothing can be
// delivered before the GUI thread returns to its event loop). Copies refer to one job.
template <class R>
class TJob {
  using TDone = typename detail::TDoneOf<R>::Type;

  struct TState final : detail::TJobStateBase {
    TDone OnDone;
  };

public:
  TJob() = default;

  TJob& OnDone(TDone Callback) {
    if (FState) FState->OnDone = std::move(Callback);
    return *this;
  }
  TJob& OnFailed(std::function<void(const QString& Error)> Callback) {
    if (FState) FState->OnFailed = std::move(Callback);
    return *this;
  }
  TJob& OnProgress(std::function<void(int Done, int Total)> Callback) {
    if (FState) FState->OnProgress = std::move(Callback);
    return *this;
  }

  // Asks the work to stop; no callback of this job runs afterwards. GUI thread.
  void Cancel() const {
    if (!FState) return;
    FState->RequestCancel();
    FState->Finish();
  }
  // Started and neither finished nor cancelled. GUI thread.
  bool Running() const { return FState && !FState->Finished; }

  template <class W>
  static TJob Start(QObject* Owner, W&& Work);

private:
  std::shared_ptr<TState> FState;
};

template <class R>
template <class W>
TJob<R> TJob<R>::Start(QObject* Owner, W&& Work) {
  TJob job;
  job.FState = std::make_shared<TState>();
  std::shared_ptr<TState> state = job.FState;
  state->Owner = Owner;
  std::weak_ptr<TState> weak = state;
  // The owner going cancels the job: nothing would receive its result.
  state->OwnerGone = QObject::connect(Owner, &QObject::destroyed, [weak] {
    if (const auto alive = weak.lock()) alive->RequestCancel();
  });
  detail::StartJob(state, [state, work = std::forward<W>(Work)]() mutable -> std::function<void()> {
    if constexpr (std::is_void_v<R>) {
      work(state->Control);
      return [state] {
        if (state->OnDone) state->OnDone();
      };
    } else {
      auto result = std::make_shared<R>(work(state->Control));
      return [state, result] {
        if (state->OnDone) state->OnDone(std::move(*result));
      };
    }
  });
  return job;
}

// Starts Work(TJobControl&) on the program's pool for Owner (a QObject of the GUI thread).
template <class W>
auto RunInBackground(QObject* Owner, W&& Work) {
  using R = std::invoke_result_t<W&, TJobControl&>;
  return TJob<R>::Start(Owner, std::forward<W>(Work));
}

// Jobs started and not yet finished (the GUI thread's view).
int BackgroundJobsRunning();
// Cancels every job and waits until the workers are idle (the program's end, before its
// modules go). Later deliveries are dropped.
void StopBackgroundWork();

}  // namespace kvt
