#pragma once
// TfrmMain: the program's only top-level window. A menu, the navigation bar across the
// top, one exchangeable frame in the client area and a three-panel status bar (clock,
// connection state of the scale and the money counter, the scale command running).
//
// It decides which frame is shown and refuses to leave a frame that says it is busy; it
// keeps the number of counts waiting for approval (the store's "COUNT" event); and it is
// the money-counter printer link's result handler for the whole run, so a count printed
// while any frame is shown is stored exactly once. Frames not built into this program
// have no button and no menu entry.

#include <QDateTime>
#include <QMainWindow>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "DataSet/UnitDataSet.h"

class QAction;
class QLabel;
class QMenu;
class QVBoxLayout;

namespace kvt {

class TModernBar;
class TModernBarButton;
class TMSDatabase4720;
class TRuzezEzudavaPrinterLink;
class TSettings;

// A frame class the window can show: its type (to tell "already shown") and its maker.
struct TFrameClass {
  std::type_index Type;
  std::function<QWidget*(QWidget* Owner)> Create;

  template <class T>
  static TFrameClass Of() {
    return {typeid(T), [](QWidget* Owner) -> QWidget* { return new T(Owner); }};
  }
};

// The connection state panel 1 shows: 0 disconnected, 1 connected, 2 busy. The scale's
// machine state, raised to connected when the money counter's link is connected, and to
// busy when the link is in the middle of a report. No link: the scale's state alone.
struct TCounterLinkState {
  bool Connected = false;
  bool Busy = false;
};
int CombinedConnectionState(int ScaleState, std::optional<TCounterLinkState> Link);

struct TMainWindowContext {
  TMSDatabase4720* Store = nullptr;
  TRuzezEzudavaPrinterLink* PrinterLink = nullptr;  // null: switched off
  TSettings* Settings = nullptr;
  bool DebugMenu = false;      // the "[Debug]" menu also without the Ctrl key held
  bool FetchLists = true;      // fetch the newest denomination and firmware lists after start
  std::function<QDateTime()> Clock;  // the status bar's clock; empty: the system's
};

class TfrmMain : public QMainWindow {
public:
  // Raises what the store raises when it cannot be opened (EStoreOpenError).
  explicit TfrmMain(TMainWindowContext Context, QWidget* Parent = nullptr);
  ~TfrmMain() override;

  // Shows a frame of the class unless it is shown already; beeps and keeps the current
  // frame when that one is busy; a frame that fails to be made is reported and the
  // current one stays. True when a frame of the class is shown afterwards.
  bool DoActivateClass(const TFrameClass& Class);

  // The click handlers of the menu entries and bar buttons.
  void miPreferencesClick();
  void miAboutClick();
  void miExitClick();
  void miSupportClick();

  // The 250 ms refresh of the status bar.
  void tmrCheckTimeoutTimer();
  // The store's "COUNT" event.
  void CountChanged(TMSDatabase4720* Sender, std::string_view Event);
  // The printer link's result: stores the count, sets its ID.
  void DoPrinterResult(const std::string& Source, const std::string& Currency, int32_t& ID,
                       const IMemDataSet& Counts);

  QWidget* ActiveFrame() const { return FActiveControl; }
  TModernBar* Bar() const { return FModernBar; }
  int CountsWaiting() const { return FCountsWaiting; }
  QString StatusText(int Panel) const;

  TModernBarButton* FPreferences = nullptr;
  TModernBarButton* FAbout = nullptr;
  // The count overview's button carries the badge; null until that frame is built in.
  TModernBarButton* FCountOverview = nullptr;
  QAction* miPreferences = nullptr;
  QAction* miAbout = nullptr;
  QAction* miSupport = nullptr;
  QAction* miExit = nullptr;
  QMenu* miDebug = nullptr;

protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  void CreateMenu();
  void CreateBar();
  void CreateStatusBar();
  // Marks the button active only once its frame is shown.
  void ActivateFromButton(TModernBarButton* Button, const TFrameClass& Class);
  void SetBadge(int Number);
  void UnregisterCountChanged() noexcept;
  void FetchLists();

  TMainWindowContext FContext;
  QWidget* FActiveControl = nullptr;
  QVBoxLayout* FClientLayout = nullptr;
  TModernBar* FModernBar = nullptr;
  QLabel* FPanels[3] = {};
  QTimer tmrCheckTimeout;
  int FCountsWaiting = 0;
  bool FCountRegistered = false;
  bool FResultHandlerSet = false;
};

}  // namespace kvt
