/*
 * Connects the link to a Qt event loop. The constructor wraps the link's serial component in a
 * notifier, takes the given hot-plug source or builds the default one, and watches that source's
 * descriptor. It also starts a 100 ms timer that calls Tick and queues one DeviceChange to run as
 * soon as the loop starts. Every call into the link goes through Guarded, which logs and reports
 * any std::exception so that none reaches Qt's event loop.
 */
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLinkQt.h"

#include <exception>
#include <string>

#include "MessageSystem/UnitMessageSystemLog.h"
#include "Platform/UnitErrorHook.h"

namespace kvt {

namespace {
// Logged where it was caught, and told to the program's hook for caught errors (the
// application shows it; a test fails).
void LogFault(const char* Function, const std::exception& E) {
  const std::string text = std::string("Printer link: ") + E.what();
  LogWrite(lcBug, llMinimal, text, "UnitRuzezEzudavaPrinterLinkQt", Function);
  platform::ReportCaughtError(text, std::string("UnitRuzezEzudavaPrinterLinkQt.") + Function);
}
}  // namespace

TPrinterLinkQtDriver::TPrinterLinkQtDriver(TRuzezEzudavaPrinterLink& Link,
                                           std::unique_ptr<platform::IHotPlugSource> HotPlug, QObject* Parent)
    : QObject(Parent), FLink(Link), FSerial(Link.Serial(), this), FHotPlug(std::move(HotPlug)) {
  if (!FHotPlug) {
    FHotPlug = platform::CreateHotPlugSource(Link.DeclaredPortsDirectory(), [](const std::string& text) {
      LogWrite(lcWarning, llNormal, "Printer link: " + text, "UnitRuzezEzudavaPrinterLinkQt", "TPrinterLinkQtDriver");
    });
  }
  // The notifier is created only after FHotPlug is settled, so it watches the descriptor of the
  // source actually in use.
  FHotPlugNotifier = std::make_unique<QSocketNotifier>(FHotPlug->Fd(), QSocketNotifier::Read);
  QObject::connect(FHotPlugNotifier.get(), &QSocketNotifier::activated, this, [this] { PortsChanged(); });
  QObject::connect(&FTimer, &QTimer::timeout, this,
                   [this] { Guarded("TPrinterLinkQtDriver.Tick", &TRuzezEzudavaPrinterLink::Tick); });
  FTimer.start(TimerPeriodMs);
  QTimer::singleShot(0, this,
                     [this] { Guarded("TPrinterLinkQtDriver.DeviceChange", &TRuzezEzudavaPrinterLink::DeviceChange); });
}

// Members are destroyed in reverse order of declaration: the timer first, then the notifier before
// the hot-plug source whose descriptor it watches.
TPrinterLinkQtDriver::~TPrinterLinkQtDriver() = default;

void TPrinterLinkQtDriver::Guarded(const char* Function, void (TRuzezEzudavaPrinterLink::*Operation)()) {
  try {
    (FLink.*Operation)();
  } catch (const std::exception& e) {
    LogFault(Function, e);
  }
}

void TPrinterLinkQtDriver::PortsChanged() {
  try {
    // When reading finds no events, nothing more happens. When reading throws, the error is logged
    // and DeviceChange still runs.
    if (FHotPlug->ReadEvents().empty()) return;
  } catch (const std::exception& e) {
    LogFault("TPrinterLinkQtDriver.PortsChanged", e);
  }
  Guarded("TPrinterLinkQtDriver.DeviceChange", &TRuzezEzudavaPrinterLink::DeviceChange);
}

}  // namespace kvt
