#include "App/UnitBackgroundWork.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QWidget>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "App/UnitUIServices.h"

namespace kvt {

namespace {

// The workers: downloads wait on the network, so a few more than the cores; a worker idle
// for half a minute ends.
QThreadPool& Pool() {
  static QThreadPool pool;
  static const bool once = [] {
    pool.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    pool.setObjectName(QStringLiteral("WORK"));
    return true;
  }();
  (void)once;
  return pool;
}

// The jobs not finished yet (GUI thread only).
std::vector<detail::TJobStateBase*>& Unfinished() {
  static std::vector<detail::TJobStateBase*> jobs;
  return jobs;
}

// A worker yields to the GUI thread when the cores are busy: five steps nicer than the
// program (once per worker thread).
void LowerWorkerPriority() {
  thread_local const bool lowered = [] {
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    return errno == 0 && ::setpriority(PRIO_PROCESS, thread, std::min(nice + 5, 19)) == 0;
  }();
  (void)lowered;
}

void PostToGui(std::function<void()> Call) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(Call), Qt::QueuedConnection);
}

// A callback that throws must not end the program; the user learns of it.
void Contained(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const std::exception& error) {
    qWarning("A background job's callback failed: %s", error.what());
    UIServices().ShowError(nullptr, QString::fromUtf8(error.what()));
  } catch (...) {
    qWarning("A background job's callback failed");
    UIServices().ShowError(nullptr, QStringLiteral("an exception of unknown type"));
  }
}

QString ErrorText(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  } catch (...) {
    return QStringLiteral("an exception of unknown type");
  }
}

}  // namespace

void TJobControl::Progress(int Done, int Total) {
  FProgress = (uint64_t(uint32_t(Done)) << 32) | uint32_t(Total);
  if (!FProgressPosted.exchange(true) && FPostProgress) FPostProgress();
}

namespace detail {

TJobStateBase::~TJobStateBase() {
  auto& jobs = Unfinished();
  jobs.erase(std::remove(jobs.begin(), jobs.end(), this), jobs.end());
}

void TJobStateBase::Finish() {
  if (Finished) return;
  Finished = true;
  QObject::disconnect(OwnerGone);
  auto& jobs = Unfinished();
  jobs.erase(std::remove(jobs.begin(), jobs.end(), this), jobs.end());
}

void TJobStateBase::DeliverProgress() {
  Control.FProgressPosted = false;
  if (!Wanted() || !OnProgress) return;
  const uint64_t progress = Control.FProgress;
  OnProgress(int(uint32_t(progress >> 32)), int(uint32_t(progress)));
}

void TJobStateBase::DeliverFailure(const QString& Error) {
  qWarning("A background job failed: %s", qPrintable(Error));
  if (OnFailed) OnFailed(Error);
  else UIServices().ShowError(qobject_cast<QWidget*>(Owner.data()), Error);
}

void StartJob(const std::shared_ptr<TJobStateBase>& State, std::function<std::function<void()>()> Work) {
  Unfinished().push_back(State.get());
  State->SetProgressPoster([weak = std::weak_ptr<TJobStateBase>(State)] {
    PostToGui([weak] {
      if (const auto state = weak.lock()) Contained([&] { state->DeliverProgress(); });
    });
  });
  Pool().start([State, Work = std::move(Work)]() mutable {
    LowerWorkerPriority();
    std::function<void()> deliver;
    std::exception_ptr error;
    if (!State->Control.Cancelled()) {
      try {
        deliver = Work();
      } catch (...) {
        error = std::current_exception();
      }
    }
    // What the work held goes here, on its own thread; the GUI thread gets the rest.
    Work = nullptr;
    PostToGui([state = std::move(State), deliver = std::move(deliver), error] {
      const bool wanted = state->Wanted();
      state->Finish();
      if (!wanted) return;
      if (error) Contained([&] { state->DeliverFailure(ErrorText(error)); });
      else if (deliver) Contained(deliver);
    });
  });
}

}  // namespace detail

int BackgroundJobsRunning() { return int(Unfinished().size()); }

void StopBackgroundWork() {
  // Finish() takes the job out of the list.
  while (!Unfinished().empty()) {
    detail::TJobStateBase* job = Unfinished().back();
    job->RequestCancel();
    job->Finish();
  }
  Pool().waitForDone();
}

}  // namespace kvt
