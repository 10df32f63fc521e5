#pragma once
// Runs a TSerial's notifications on the thread of a Qt event loop: a socket notifier on the
// component's notification eventfd calls ProcessNotifications, so OnDataRecieved,
// OnDataTransmitted and OnReaderEnded run on the thread that owns this object.

#include <QObject>
#include <QSocketNotifier>

#include "Device/Serial/UnitSerial.h"

namespace kvt {

class TSerialQtNotifier final : public QObject {
public:
  explicit TSerialQtNotifier(TSerial& Serial, QObject* Parent = nullptr);

private:
  void Activated();

  TSerial& FSerial;
  QSocketNotifier FNotifier;
};

}  // namespace kvt
