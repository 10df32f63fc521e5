#pragma once
// The count intake and the operator notices on the Qt event loop: the intake's retry timer,
// the hand-over of the count store's shared events onto the GUI thread, and the scale's
// failed connects turned into notices.

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

#include "Intake/UnitCountIntake.h"

namespace kvt {

class TDI4720Handler;
class TNoticeList;

// A single-shot QTimer on the thread that makes it.
class TQtIntakeTimer : public IIntakeTimer {
public:
  TQtIntakeTimer();
  void Start(std::chrono::milliseconds Delay, std::function<void()> Fire) override;
  void Stop() override;

private:
  QTimer FTimer;
  std::function<void()> FFire;
};

// Runs Call later on the GUI thread (the count store's poster for other desks' events): it
// never blocks the engine thread it is called on.
void PostToGuiThread(std::function<void()> Call);

// Polls the scale handler for a failed connect and tells each new failure once (the handler
// retries by itself; the operator needs to hear of a port held by another program or one
// this user may not open).
class TScaleConnectWatch : public QObject {
public:
  static constexpr int PeriodMs = 1000;
  TScaleConnectWatch(const TDI4720Handler& Handler, TNoticeList& Notices);
  void Check();

private:
  const TDI4720Handler& FHandler;
  TNoticeList& FNotices;
  QTimer FTimer;
  int32_t FPort = 0;
  int FErrno = 0;
};

}  // namespace kvt
