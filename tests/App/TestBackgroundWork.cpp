// Background work: the result, the progress and the errors of a job arrive on the GUI
// thread, to an owner that still lives; cancelling, or the owner going, stops the work and
// every callback; the program's end cancels what runs and waits for the workers.

#include <QThread>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "App/AppTestSupport.h"
#include "App/UnitBackgroundWork.h"

namespace kvt::test {
namespace {

// A gate a job waits at until the test opens it; the test can wait until the job is there.
struct TGate {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Arrived = false;
  bool Open = false;

  void Pass() {
    std::unique_lock guard(Lock);
    Arrived = true;
    Changed.notify_all();
    Changed.wait(guard, [this] { return Open; });
  }
  void AwaitArrival() {
    std::unique_lock guard(Lock);
    Changed.wait(guard, [this] { return Arrived; });
  }
  void Release() {
    {
      const std::lock_guard guard(Lock);
      Open = true;
    }
    Changed.notify_all();
  }
};

class BackgroundWork : public TAppTest {
protected:
  void SetUp() override { ResetRecordedUI(); }
  void TearDown() override { StopBackgroundWork(); }
};

TEST_F(BackgroundWork, ResultAndProgressArriveOnTheGuiThread) {
  QObject owner;
  QThread* gui = QThread::currentThread();
  QThread* worker = nullptr;
  std::vector<std::pair<int, int>> progress;
  std::optional<std::string> result;
  RunInBackground(&owner, [&worker](TJobControl& Job) {
    worker = QThread::currentThread();
    for (int page = 1; page <= 3; ++page) Job.Progress(page, 3);
    return std::string("report.pdf");
  })
      .OnProgress([&](int Done, int Total) {
        EXPECT_EQ(QThread::currentThread(), gui);
        progress.emplace_back(Done, Total);
      })
      .OnDone([&](std::string Pdf) {
        EXPECT_EQ(QThread::currentThread(), gui);
        result = std::move(Pdf);
      });
  EXPECT_EQ(BackgroundJobsRunning(), 1);
  ASSERT_TRUE(RunEventsUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, "report.pdf");
  EXPECT_NE(worker, gui);
  // Progress in between may be passed over; what arrives is in order and ends complete.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(3, 3));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(BackgroundJobsRunning(), 0);
}

TEST_F(BackgroundWork, AFailureArrivesAsTextOrIsShown) {
  QWidget owner;
  QString reported;
  bool done = false;
  auto failing = [](TJobControl&) -> int { throw std::runtime_error("the printer is gone"); };
  RunInBackground(&owner, failing).OnDone([&](int) { done = true; }).OnFailed([&](const QString& Why) { reported = Why; });
  ASSERT_TRUE(RunEventsUntil([&] { return !reported.isEmpty(); }));
  EXPECT_EQ(reported, QStringLiteral("the printer is gone"));
  EXPECT_FALSE(done);
  // Without OnFailed the user is shown the error.
  RunInBackground(&owner, failing);
  ASSERT_TRUE(RunEventsUntil([] { return !RecordedUI().FErrors.isEmpty(); }));
  EXPECT_EQ(RecordedUI().FErrors, QStringList{QStringLiteral("the printer is gone")});
}

// Cancel: the work sees it and stops, and nothing it would have delivered arrives.
TEST_F(BackgroundWork, CancelStopsTheWorkAndEveryCallback) {
  QObject owner;
  TGate gate;
  std::atomic<bool> sawCancel = false;
  bool called = false;
  TJob<void> job = RunInBackground(&owner, [&](TJobControl& Job) {
    gate.Pass();
    while (!Job.Cancelled()) QThread::yieldCurrentThread();
    sawCancel = true;
    Job.Progress(1, 1);
  });
  job.OnDone([&] { called = true; }).OnProgress([&](int, int) { called = true; });
  gate.AwaitArrival();
  gate.Release();
  EXPECT_TRUE(job.Running());
  job.Cancel();
  EXPECT_FALSE(job.Running());
  EXPECT_EQ(BackgroundJobsRunning(), 0);
  StopBackgroundWork();  // waits for the worker
  EXPECT_TRUE(sawCancel);
  FlushEvents();
  EXPECT_FALSE(called);
}

// The owner going cancels its job: the work is told, and its result reaches no one.
TEST_F(BackgroundWork, TheOwnerGoingCancelsItsJob) {
  auto owner = std::make_unique<QObject>();
  TGate gate;
  std::atomic<bool> sawCancel = false;
  bool called = false;
  RunInBackground(owner.get(), [&](TJobControl& Job) {
    gate.Pass();
    while (!Job.Cancelled()) QThread::yieldCurrentThread();
    sawCancel = true;
    return 1;
  }).OnDone([&](int) { called = true; });
  gate.AwaitArrival();
  owner.reset();
  gate.Release();
  StopBackgroundWork();
  FlushEvents();
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(called);
}

// The program's end: every job is told to stop and the workers are idle afterwards.
TEST_F(BackgroundWork, StopCancelsWhatRunsAndWaitsForIt) {
  QObject owner;
  std::atomic<int> stopped = 0;
  std::vector<TGate> gates(3);
  for (TGate& gate : gates)
    RunInBackground(&owner, [&gate, &stopped](TJobControl& Job) {
      gate.Pass();
      while (!Job.Cancelled()) QThread::yieldCurrentThread();
      ++stopped;
    });
  for (TGate& gate : gates) {
    gate.AwaitArrival();
    gate.Release();
  }
  EXPECT_EQ(BackgroundJobsRunning(), 3);
  StopBackgroundWork();
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(BackgroundJobsRunning(), 0);
}

}  // namespace
}  // namespace kvt::test
