#pragma once
// The status bar's device panels: the scale and the money counter each show their own state
// in a word and a coloured mark, so an unplugged scale is seen whatever the counter does, and
// the number of counts waiting for the database shows while there are any.
//
//   const TDevicePanels panels = DevicePanels(TDI4720::GetState(), CounterLinkStatus(link));
//   bar.Show(panels, intake.Waiting());

#include <QString>

#include <cstddef>
#include <string>

#include "Device/Scale/UnitDI4720HandlerModel.h"

class QLabel;
class QStatusBar;

namespace kvt {

class TRuzezEzudavaPrinterLink;

// The money counter's link as the status bar sees it.
enum class TCounterLinkStatus : uint8_t {
  clsOff,           // switched off (the ".noprinter" marker): no panel
  clsDisconnected,  // no adapter open
  clsConnected,     // listening
  clsReading,       // in the middle of a report
};
TCounterLinkStatus CounterLinkStatus(const TRuzezEzudavaPrinterLink* Link);

// The colour of a panel's mark.
enum class TPanelMark : uint8_t { pmNone, pmOff, pmReady, pmBusy };

struct TDevicePanel {
  std::string Key;  // translation key of the word; empty: the panel is not shown
  TPanelMark Mark = TPanelMark::pmNone;
  bool operator==(const TDevicePanel&) const = default;
};
struct TDevicePanels {
  TDevicePanel Scale;
  TDevicePanel Counter;
  bool operator==(const TDevicePanels&) const = default;
};

// Pure: one panel per device, each from its own state only.
TDevicePanels DevicePanels(TDI4720MachineState Scale, TCounterLinkStatus Counter);

// The panels' widgets in a status bar: scale, money counter, counts waiting.
class TDeviceStatusPanels {
public:
  // Adds the three labels to Bar, after what it holds.
  explicit TDeviceStatusPanels(QStatusBar& Bar);
  void Show(const TDevicePanels& Panels, std::size_t CountsWaiting);
  QString ScaleText() const;
  QString CounterText() const;
  QString WaitingText() const;  // empty while none wait
  bool CounterShown() const;

private:
  QLabel* FScale;
  QLabel* FCounter;
  QLabel* FWaiting;
};

}  // namespace kvt
