/*
 * Connects the count intake to the Qt event loop. TQtIntakeTimer keeps one pending callback and
 * fires it once. PostToGuiThread queues calls onto the application object's thread.
 * TScaleConnectWatch polls the scale handler's last connect failure every second and passes each
 * new one to the notice list.
 */
#include "App/UnitIntakeQt.h"

#include <QCoreApplication>

#include "Device/Scale/UnitDI4720Handler.h"
#include "Intake/UnitNotices.h"
#include "Platform/UnitPortEnumeration.h"

namespace kvt {

TQtIntakeTimer::TQtIntakeTimer() {
  FTimer.setSingleShot(true);
  // The callback is moved out and cleared before it runs, so a Start made inside it keeps its new
  // callback.
  QObject::connect(&FTimer, &QTimer::timeout, [this] {
    // The call may start the timer again.
    std::function<void()> fire = std::move(FFire);
    FFire = nullptr;
    if (fire) fire();
  });
}

// Starting replaces any pending callback and restarts the delay, which is cut to int milliseconds.
void TQtIntakeTimer::Start(std::chrono::milliseconds Delay, std::function<void()> Fire) {
  FFire = std::move(Fire);
  FTimer.start(static_cast<int>(Delay.count()));
}

void TQtIntakeTimer::Stop() {
  FTimer.stop();
  FFire = nullptr;
}

void PostToGuiThread(std::function<void()> Call) {
  // Without an application object the call is dropped.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(Call), Qt::QueuedConnection);
}

TScaleConnectWatch::TScaleConnectWatch(const TDI4720Handler& Handler, TNoticeList& Notices)
    : FHandler(Handler), FNotices(Notices) {
  QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Check(); });
  FTimer.start(PeriodMs);
}

void TScaleConnectWatch::Check() {
  const auto failure = FHandler.LastConnectFailure();
  // An unchanged port and error pair is told once. Recording a port of 0 or below lets the same
  // failure be told again when it returns later.
  if (failure.Port == FPort && failure.Error == FErrno) return;
  FPort = failure.Port;
  FErrno = failure.Error;
  if (failure.Port <= 0) return;  // connected meanwhile
  const std::string path =
      platform::TPortNumbers::Global().PathOf(failure.Port).value_or("#" + std::to_string(failure.Port));
  TellPortOpenFailed(FNotices, NoticeSourceScale, path, failure.Error);
}

}  // namespace kvt
