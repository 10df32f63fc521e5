#include "Device/Serial/UnitSerialQt.h"

#include <exception>
#include <string>

#include "MessageSystem/UnitMessageSystemLog.h"
#include "Platform/UnitErrorHook.h"

namespace kvt {

TSerialQtNotifier::TSerialQtNotifier(TSerial& Serial, QObject* Parent)
    : QObject(Parent), FSerial(Serial), FNotifier(Serial.NotifyFd(), QSocketNotifier::Read) {
  QObject::connect(&FNotifier, &QSocketNotifier::activated, this, [this] { Activated(); });
}

// An exception must not unwind through the event loop: it is logged as a fault here.
void TSerialQtNotifier::Activated() {
  try {
    FSerial.ProcessNotifications();
  } catch (const std::exception& e) {
    const std::string text = std::string("TSerial: a notification handler failed: ") + e.what();
    LogWrite(lcBug, llMinimal, text, "UnitSerialQt", "TSerialQtNotifier.Activated");
    platform::ReportCaughtError(text, "UnitSerialQt.TSerialQtNotifier.Activated");
  }
}

}  // namespace kvt
