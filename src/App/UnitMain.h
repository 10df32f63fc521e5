#pragma once
// TfrmMain: the program's only top-level window. A menu, the navigation bar across the
// top, one exchangeable frame in the client area and a three-panel status bar (clock,
// connection state of the scale and the money counter, the scale command running).
//
// It decides which frame is shown and refuses to leave a frame that says it is busy; it
// keeps the number of counts waiting for approval (the store's "COUNT" event); it shows the
// newest operator notice in a bar above the frame; and it observes the count intake (the
// counts waiting for the database) without relaying any count itself. Frames not built
// into this program have no button and no menu entry.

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

class TCountIntake;
class TDeviceStatusPanels;
class TModernBar;
class TNoticeBar;
class TNoticeList;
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

struct TMainWindowContext {
  TMSDatabase4720* Store = nullptr;
  TRuzezEzudavaPrinterLink* PrinterLink = nullptr;  // null: switched off
  TCountIntake* Intake = nullptr;                   // observed: the counts waiting for the database
  TNoticeList* Notices = nullptr;                   // null: the window keeps a list of its own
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

  QWidget* ActiveFrame() const { return FActiveControl; }
  TModernBar* Bar() const { return FModernBar; }
  int CountsWaiting() const { return FCountsWaiting; }
  // 0: the clock, 1: the scale's state in words, 2: the scale command running.
  QString StatusText(int Panel) const;
  const TDeviceStatusPanels& DeviceStatus() const { return *FDevicePanels; }
  TNoticeBar* NoticeBar() const { return FNoticeBar; }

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
  QLabel* FPanels[3] = {};  // the clock and the scale command (panel 1 is the scale's, below)
  std::unique_ptr<TDeviceStatusPanels> FDevicePanels;
  std::unique_ptr<TNoticeList> FOwnNotices;
  TNoticeBar* FNoticeBar = nullptr;
  QTimer tmrCheckTimeout;
  int FCountsWaiting = 0;
  bool FCountRegistered = false;
};

}  // namespace kvt
