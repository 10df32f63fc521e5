#pragma once
// Drives the main thread endpoint from a Qt event loop. A hidden QObject lives on the GUI
// thread; each time one of the endpoint's queues turns from empty to non-empty, any thread
// posts it one event, and the event's handler (on the GUI thread) carries out the control
// requests and delivers every queued message. A modal dialog's nested event loop runs the
// handler too: the endpoint then parks the messages until the running delivery returns.
//
// Create it on the GUI thread right after the bus, before other threads send, and keep it
// until the bus is gone.

#include <QEvent>
#include <QObject>

#include "MessageSystem/UnitMessageSystem.h"

namespace kvt {

class TMainThreadQtDriver final : public QObject, public TMainThreadEndpoint::IWakeHook {
public:
  explicit TMainThreadQtDriver(TMainThreadEndpoint& EndPoint);
  ~TMainThreadQtDriver() override;

  // The event type posted for a wake-up.
  static QEvent::Type WakeEventType();

  void WakeMainThread() noexcept override;
  bool event(QEvent* Event) override;

private:
  TMainThreadEndpoint& FEndPoint;
};

}  // namespace kvt
