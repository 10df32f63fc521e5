/*
 * Wakes the main thread endpoint through Qt. WakeMainThread can be called from any thread and
 * posts one custom event to this object. event() answers that event by running the endpoint's
 * ProcessQueues.
 */
#include "MessageSystem/UnitMessageSystemQt.h"

#include <QCoreApplication>

namespace kvt {

QEvent::Type TMainThreadQtDriver::WakeEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

TMainThreadQtDriver::TMainThreadQtDriver(TMainThreadEndpoint& EndPoint) : FEndPoint(EndPoint) {
  // Registers the event type before the hook is installed, so no wake can post before the type
  // exists.
  WakeEventType();
  FEndPoint.SetWakeHook(this);
}

TMainThreadQtDriver::~TMainThreadQtDriver() { FEndPoint.SetWakeHook(nullptr); }

void TMainThreadQtDriver::WakeMainThread() noexcept {
  // postEvent takes ownership of the event and is safe from any thread.
  QCoreApplication::postEvent(this, new QEvent(WakeEventType()));
}

bool TMainThreadQtDriver::event(QEvent* Event) {
  if (Event->type() != WakeEventType()) return QObject::event(Event);
  FEndPoint.ProcessQueues();
  return true;
}

}  // namespace kvt
