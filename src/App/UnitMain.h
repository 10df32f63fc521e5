#pragma once
// TfrmMain: the program's only top-level window. A menu, the navigation bar across the
// top, one exchangeable frame in the client area and a status bar (clock, connection state
// of the scale and the money counter, the scale command running).
//
// The bar, the frames' menu entries and their shortcuts are made from the table of frames
// (UnitFrameTable): one bar button, one menu entry and one action per row, the action
// carrying Ctrl+1, Ctrl+2, ... in bar order. The window decides which frame is shown and
// refuses to leave a frame that says it is busy; it keeps the number of counts waiting for
// approval (the store's "COUNT" event) on the button of the row that asks for the badge; it
// shows the newest operator notice in a bar above the frame; and it observes the count
// intake (the counts waiting for the database) without relaying any count itself.
//
// Client area, top to bottom: the bar, then whatever is inserted above the frame
// (InsertAboveFrame), the frame itself, a white spacer. Every widget is the window's own;
// tests and assistive tools find the actions by their object names ("mi" + the row's
// caption key, "miExit", "miSupport") and the bar through accessibility.

#include <QDateTime>
#include <QMainWindow>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "App/UnitBackgroundWork.h"
#include "App/UnitFrameTable.h"
#include "DataSet/UnitDataSet.h"

class QAction;
class QLabel;
class QMenu;
class QVBoxLayout;

namespace kvt {

class TBackupService;
struct TBackupEvent;
class TCountIntake;
class TDeviceStatusPanels;
class TGUIHandler;
class TModernBar;
class TModernBarButton;
class TNoticeBar;
class TNoticeList;
class TMSDatabase4720;
class TRuzezEzudavaPrinterLink;
class TSettings;

struct TMainWindowContext {
  TMSDatabase4720* Store = nullptr;
  TRuzezEzudavaPrinterLink* PrinterLink = nullptr;  // null: switched off
  TSettings* Settings = nullptr;
  TCountIntake* Intake = nullptr;   // handed to the frames; the window observes its waiting counts
  TNoticeList* Notices = nullptr;   // null: the window keeps a list of its own
  TGUIHandler* Router = nullptr;    // handed to the frames
  bool DebugMenu = false;      // the "[Debug]" menu also without the Ctrl key held
  bool FetchLists = true;      // fetch the newest denomination and firmware lists after start
  // Back the database up once the window is up when the newest backup is a day old (a
  // download from the scale and the settings' "Backup now" back it up either way).
  bool AutomaticBackups = false;
  std::function<QDateTime()> Clock;  // the status bar's clock; empty: the system's
  std::string LogDirectory;    // opened by the debug menu; empty: none
  std::string TraceDirectory;  // the protocol trace files the support bundle takes
  std::vector<TFrameRow> Frames;  // empty: ProgramFrames()
};

class TfrmMain : public QMainWindow {
public:
  // Raises what the store raises when it cannot be opened (EStoreOpenError).
  explicit TfrmMain(TMainWindowContext Context, QWidget* Parent = nullptr);
  ~TfrmMain() override;

  // Shows the frame of the given class (one of the table's) unless it is shown already;
  // beeps and keeps the current frame when that one is busy; a frame that fails to be made
  // is reported and the current one stays. True when that frame is shown afterwards. The
  // bar marks the button of the frame on screen, whatever happened.
  bool ShowFrame(std::type_index Type);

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

protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  // One row of the table as the window made it.
  struct TFrameEntry {
    TFrameRow Row;
    TModernBarButton* Button = nullptr;
    QAction* Action = nullptr;
  };

  void CreateBar();
  void CreateMenu();
  void miSupportBundleClick();
  std::vector<QAction*> CreateDebugActions();
  void CreateStatusBar();
  // A panel at the right end of the status bar.
  QLabel* AddStatusPanel(int Width);
  // Puts Widget between the bar and the frame (the last one inserted nearest the frame).
  void InsertAboveFrame(QWidget* Widget);
  TFrameEntry* EntryOf(std::type_index Type);
  // Shows the entry's frame and marks the button of the frame on screen.
  bool ActivateEntry(TFrameEntry& Entry);
  bool ReplaceFrame(TFrameEntry& Entry);
  void miExitClick();
  void miSupportClick();
  void SetBadge(int Number);
  void UnregisterCountChanged() noexcept;
  void FetchLists();
  // The backups' outcomes the operator must know of: a failed automatic backup.
  void BackupChanged(const TBackupEvent& Event);
  // Whether the frame on screen lets the window close now (see closeEvent).
  bool FrameLetsClose();

  TMainWindowContext FContext;
  TFrameContext FFrameContext;
  std::vector<TFrameEntry> FFrames;  // in bar order
  TFrameEntry* FActiveEntry = nullptr;
  QWidget* FActiveControl = nullptr;
  QVBoxLayout* FClientLayout = nullptr;
  QWidget* FFrameHost = nullptr;
  QVBoxLayout* FFrameLayout = nullptr;
  TModernBar* FModernBar = nullptr;
  std::vector<QLabel*> FPanels;  // the clock and the scale command; the devices' are FDevicePanels
  std::unique_ptr<TDeviceStatusPanels> FDevicePanels;
  std::unique_ptr<TNoticeList> FOwnNotices;
  TBackupService* FBackups = nullptr;  // a child of the window
  TNoticeBar* FNoticeBar = nullptr;
  QTimer tmrCheckTimeout;
  int FCountsWaiting = 0;
  TJob<std::string> FSupportBundle;
  bool FCountRegistered = false;
  bool FFrameStopping = false;  // a signalled close waits for the frame to stop its work
  bool FCloseNow = false;
};

}  // namespace kvt
