#pragma once
// Drives a TRuzezEzudavaPrinterLink from a Qt event loop (QtCore only): the serial
// component's notifications, changes of the ports from a hot-plug source, the 100 ms timer
// of deadlines and delayed opening, and the first search for an adapter as soon as the loop
// runs. Create it on the thread that owns the link.
//
//   TRuzezEzudavaPrinterLink link(options);
//   TPrinterLinkQtDriver driver(link);   // udev and the declared-ports directory
//   app.exec();

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Device/Serial/UnitSerialQt.h"
#include "Platform/UnitHotPlug.h"

namespace kvt {

class TPrinterLinkQtDriver final : public QObject {
public:
  // HotPlug: where changes of the ports come from; null: the machine's (udev, and the
  // link's declared-ports directory).
  explicit TPrinterLinkQtDriver(TRuzezEzudavaPrinterLink& Link,
                                std::unique_ptr<platform::IHotPlugSource> HotPlug = nullptr,
                                QObject* Parent = nullptr);
  ~TPrinterLinkQtDriver() override;

  static constexpr int TimerPeriodMs = 100;

private:
  void PortsChanged();
  void Guarded(const char* Function, void (TRuzezEzudavaPrinterLink::*Operation)());

  TRuzezEzudavaPrinterLink& FLink;
  TSerialQtNotifier FSerial;
  std::unique_ptr<platform::IHotPlugSource> FHotPlug;
  std::unique_ptr<QSocketNotifier> FHotPlugNotifier;
  QTimer FTimer;
};

}  // namespace kvt
