/*
 * Turns the scale's and money counter's states into panel descriptions and shows them in three
 * status bar labels. CounterLinkStatus reduces a link pointer to a status, DevicePanels maps each
 * device state to a translation key and a mark, and TDeviceStatusPanels::Show puts those into the
 * labels. The accessors read back what the last Show set, through the tool tips and the waiting
 * label's text, so they are empty before the first Show.
 */
#include "App/UnitStatusPanels.h"

#include <QLabel>
#include <QStatusBar>

#include "App/UnitTranslate.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"

namespace kvt {

namespace {

QColor MarkColour(TPanelMark Mark) {
  switch (Mark) {
    case TPanelMark::pmReady: return QColor(46, 160, 67);
    case TPanelMark::pmBusy: return QColor(222, 150, 0);
    case TPanelMark::pmOff: return QColor(200, 40, 40);
    // pmNone falls out of the switch to a transparent mark; PanelHtml never draws it anyway, since
    // a panel with no key gets no text.
    case TPanelMark::pmNone: break;
  }
  return Qt::transparent;
}

// The word after a round mark of the state's colour, drawn as rich text so one label holds both.
QString PanelHtml(const TDevicePanel& Panel) {
  // An empty key, as for a switched-off counter, gives an empty label rather than a mark with no
  // word.
  if (Panel.Key.empty()) return {};
  return QStringLiteral("<span style=\"color:%1\">&#9679;</span>&nbsp;%2")
      .arg(MarkColour(Panel.Mark).name(), Translate(QString::fromStdString(Panel.Key)).toHtmlEscaped());
}

// The label is parented to Bar, which owns it; a Width of 0 sets no minimum, as for the waiting
// label.
QLabel* AddPanel(QStatusBar& Bar, int Width) {
  auto* label = new QLabel(&Bar);
  QFont font = Bar.font();
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  font.setPixelSize(12);
  label->setFont(font);
  label->setTextFormat(Qt::RichText);
  label->setMinimumWidth(Width);
  Bar.addWidget(label);
  return label;
}

}  // namespace

TCounterLinkStatus CounterLinkStatus(const TRuzezEzudavaPrinterLink* Link) {
  // A null link is a counter switched off; Connected is asked before Busy, so a disconnected link
  // is never reported as reading.
  if (!Link) return TCounterLinkStatus::clsOff;
  if (!Link->Connected()) return TCounterLinkStatus::clsDisconnected;
  return Link->Busy() ? TCounterLinkStatus::clsReading : TCounterLinkStatus::clsConnected;
}

TDevicePanels DevicePanels(TDI4720MachineState Scale, TCounterLinkStatus Counter) {
  TDevicePanels panels;
  switch (Scale) {
    // A scale state not listed here leaves Scale with an empty key, so its label stays blank.
    case msDisconnected: panels.Scale = {"Status_ScaleDisconnected", TPanelMark::pmOff}; break;
    case msReady: panels.Scale = {"Status_ScaleReady", TPanelMark::pmReady}; break;
    case msBusy: panels.Scale = {"Status_ScaleBusy", TPanelMark::pmBusy}; break;
  }
  switch (Counter) {
    // Off leaves Counter at its defaults, an empty key and pmNone, which Show hides.
    case TCounterLinkStatus::clsOff: break;
    case TCounterLinkStatus::clsDisconnected: panels.Counter = {"Status_CounterDisconnected", TPanelMark::pmOff}; break;
    case TCounterLinkStatus::clsConnected: panels.Counter = {"Status_CounterConnected", TPanelMark::pmReady}; break;
    case TCounterLinkStatus::clsReading: panels.Counter = {"Status_CounterReading", TPanelMark::pmBusy}; break;
  }
  return panels;
}

TDeviceStatusPanels::TDeviceStatusPanels(QStatusBar& Bar)
    : FScale(AddPanel(Bar, 200)), FCounter(AddPanel(Bar, 240)), FWaiting(AddPanel(Bar, 0)) {
  FScale->setObjectName(QStringLiteral("pnlScale"));
  FCounter->setObjectName(QStringLiteral("pnlCounter"));
  FWaiting->setObjectName(QStringLiteral("pnlWaiting"));
  // Plain text, unlike the other two labels, so the translated count is never read as HTML.
  FWaiting->setTextFormat(Qt::PlainText);
  FWaiting->setStyleSheet(QStringLiteral("color: rgb(160, 60, 0); font-weight: bold;"));
}

void TDeviceStatusPanels::Show(const TDevicePanels& Panels, std::size_t CountsWaiting) {
  FScale->setText(PanelHtml(Panels.Scale));
  FCounter->setText(PanelHtml(Panels.Counter));
  // The word alone, for screen readers and for a tool tip.
  FScale->setToolTip(Panels.Scale.Key.empty() ? QString() : Translate(QString::fromStdString(Panels.Scale.Key)));
  FCounter->setToolTip(Panels.Counter.Key.empty() ? QString() : Translate(QString::fromStdString(Panels.Counter.Key)));
  // The accessible names copy the tool tips set just above, so these lines must stay after them.
  FScale->setAccessibleName(FScale->toolTip());
  FCounter->setAccessibleName(FCounter->toolTip());
  FCounter->setVisible(!Panels.Counter.Key.empty());
  // With 3 counts waiting the translated text gets 3 for its %1 and the label shows; with 0 it is
  // emptied and hidden.
  FWaiting->setText(CountsWaiting == 0 ? QString()
                                       : Translate(QStringLiteral("Status_CountsWaiting")).arg(qulonglong(CountsWaiting)));
  FWaiting->setVisible(CountsWaiting != 0);
}

// The tool tip holds the translated word without the mark's HTML, which is what tests compare.
QString TDeviceStatusPanels::ScaleText() const { return FScale->toolTip(); }
QString TDeviceStatusPanels::CounterText() const { return FCounter->toolTip(); }
QString TDeviceStatusPanels::WaitingText() const { return FWaiting->text(); }
// isHidden rather than isVisible, so the answer does not depend on whether the bar itself is on
// screen.
bool TDeviceStatusPanels::CounterShown() const { return !FCounter->isHidden(); }

}  // namespace kvt
