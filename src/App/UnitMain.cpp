#include "App/UnitMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QShortcut>
#include <QStatusBar>
#include <QVBoxLayout>

#include "App/UnitAbout.h"
#include "App/UnitAppErrors.h"
#include "App/UnitBusy.h"
#include "App/UnitDownload.h"
#include "App/UnitImages.h"
#include "App/UnitNoticeBar.h"
#include "App/UnitSettings.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitStatusPanels.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "DataSet/UnitDateTime.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Intake/UnitCountIntake.h"
#include "Intake/UnitNotices.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

namespace {

constexpr int StatusPeriodMs = 250;
// Where the frame goes in the client area: below the navigation bar and the notice bar.
constexpr int FrameSlot = 2;

// The support helper program the settings name ("SupportProgram"); empty: none.
QString SupportProgram(const TSettings* Settings) {
  return Settings ? Settings->GetSettingS(QStringLiteral("SupportProgram")).trimmed() : QString();
}

// Arial where it is installed, else its metric twin.
QFont ArialFont(int PixelSize) {
  QFont font;
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
  font.setPixelSize(PixelSize);
  return font;
}

}  // namespace

TfrmMain::TfrmMain(TMainWindowContext Context, QWidget* Parent)
    : QMainWindow(Parent), FContext(std::move(Context)) {
  setObjectName(QStringLiteral("frmMain"));
  resize(1206, 751);
  setPalette(QPalette(Qt::white));
  setAutoFillBackground(true);
  setFont(ArialFont(11));
  setWindowTitle(Translate(QStringLiteral("Money_Counter_Title")));

  auto* client = new QWidget(this);
  client->setAutoFillBackground(true);
  client->setPalette(QPalette(Qt::white));
  FClientLayout = new QVBoxLayout(client);
  FClientLayout->setContentsMargins(0, 0, 0, 0);
  FClientLayout->setSpacing(0);
  setCentralWidget(client);

  CreateMenu();
  CreateBar();
  // The newest operator notice, above the frame.
  if (!FContext.Notices) {
    FOwnNotices = std::make_unique<TNoticeList>();
    FContext.Notices = FOwnNotices.get();
  }
  FNoticeBar = new TNoticeBar(*FContext.Notices, client);
  FClientLayout->addWidget(FNoticeBar);
  FClientLayout->addStretch(1);
  auto* pnlBottom = new QWidget(client);  // the white spacer above the status bar
  pnlBottom->setFixedHeight(5);
  FClientLayout->addWidget(pnlBottom);
  CreateStatusBar();

  TranslateComponent(this);

  // The count of waiting counts opens the database: a store that cannot be opened ends
  // the start here, before anything is registered.
  if (FContext.Store) {
    SetBadge(FContext.Store->GetCountNew());
    FContext.Store->RegisterEvent("COUNT", TNamedEvent(this, &TfrmMain::CountChanged));
    FCountRegistered = true;
  }

  const QString title = Translate(QStringLiteral("ProductTitle"));
  setWindowTitle(title);
  QApplication::setApplicationDisplayName(title);

  connect(&tmrCheckTimeout, &QTimer::timeout, this, [this] { Guarded("status refresh", [this] { tmrCheckTimeoutTimer(); }); });
  tmrCheckTimeout.start(StatusPeriodMs);
  tmrCheckTimeoutTimer();

  if (FContext.FetchLists) QTimer::singleShot(0, this, [this] { Guarded("list downloads", [this] { FetchLists(); }); });

  // Without a region the scale cannot weigh: the settings come first.
  if (!FContext.Settings || FContext.Settings->FRegion == 0) miPreferencesClick();
}

TfrmMain::~TfrmMain() {
  tmrCheckTimeout.stop();
  UnregisterCountChanged();
  // The frame goes before the window's parts it may use; the notice bar before a list of
  // the window's own.
  delete FActiveControl;
  FActiveControl = nullptr;
  delete FNoticeBar;
  FNoticeBar = nullptr;
}

void TfrmMain::CreateMenu() {
  QMenuBar* menu = menuBar();
  QMenu* file = menu->addMenu(QStringLiteral("[File]"));
  miPreferences = file->addAction(QStringLiteral("[Preferences]"), this, [this] { miPreferencesClick(); });
  miExit = file->addAction(QStringLiteral("[Exit]"), this, [this] { miExitClick(); });
  QMenu* help = menu->addMenu(QStringLiteral("[Help]"));
  miAbout = help->addAction(QStringLiteral("[About]"), this, [this] { miAboutClick(); });
  miSupport = help->addAction(QStringLiteral("[Support]"), this, [this] { miSupportClick(); });
  miSupport->setVisible(!SupportProgram(FContext.Settings).isEmpty());
  // The debug menu: Ctrl held while the window is made, or asked for on the command line.
  miDebug = menu->addMenu(QStringLiteral("[Debug]"));
  miDebug->menuAction()->setVisible(FContext.DebugMenu || UIServices().IsControlDown());
  // F1: the service address, as the help of the program.
  auto* helpKey = new QShortcut(QKeySequence::HelpContents, this);
  connect(helpKey, &QShortcut::activated, this,
          [] { OpenWebAddress(Translate(QStringLiteral("ServiceSupportURL2"))); });
}

void TfrmMain::CreateBar() {
  FModernBar = new TModernBar(centralWidget());
  FModernBar->SetStyle("VardaneTop");
  FModernBar->setFixedHeight(88);
  FModernBar->SetNumberImage(CreateIcon(Icon::NumberBadge, FModernBar->Look().FNumberBackColor, 100));
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 5, 5, 0);
  row->addWidget(FModernBar);
  FClientLayout->addLayout(row);

  FPreferences = &CreateNavButton(*FModernBar, QStringLiteral("Preferences"), Icon::Preferences, 0, nullptr,
                                  [this](TModernBarItem&) { miPreferencesClick(); });
  FAbout = &CreateNavButton(*FModernBar, QStringLiteral("About"), Icon::About, 0, nullptr,
                            [this](TModernBarItem&) { miAboutClick(); });
  for (TModernBarButton* button : {FPreferences, FAbout})
    button->SetCaption(QString(button->Caption()).replace(QStringLiteral("<br>"), QStringLiteral("\n")));

  FModernBar->SetRightMargin(36);
  QImage logo = LoadImageResource(QStringLiteral("LOGOWHITE"));
  TintImage(logo, QColor(183, 205, 221));
  FModernBar->SetLogo(logo);
}

void TfrmMain::CreateStatusBar() {
  QStatusBar* status = statusBar();
  status->setSizeGripEnabled(false);
  const QFont font = ArialFont(12);
  const auto addPanel = [&](int Width) {
    auto* panel = new QLabel(status);
    panel->setFont(font);
    panel->setStyleSheet(QStringLiteral("color: black;"));
    panel->setFixedWidth(Width);
    status->addWidget(panel);
    return panel;
  };
  FPanels[0] = addPanel(60);
  FPanels[0]->setText(QStringLiteral("24:00"));
  // The scale and the money counter, each with its own state, and the counts waiting.
  FDevicePanels = std::make_unique<TDeviceStatusPanels>(*status);
  FPanels[2] = addPanel(200);
}

QString TfrmMain::StatusText(int Panel) const {
  return Panel == 1 ? FDevicePanels->ScaleText() : FPanels[Panel]->text();
}

bool TfrmMain::DoActivateClass(const TFrameClass& Class) {
  if (FActiveControl && std::type_index(typeid(*FActiveControl)) == Class.Type) return true;
  if (auto* busy = dynamic_cast<IBusy*>(FActiveControl); busy && busy->IsBusy()) {
    UIServices().Beep();
    return false;
  }
  // The new frame is made first: when that fails, the current one stays shown.
  QWidget* frame = nullptr;
  try {
    frame = Class.Create(centralWidget());
  } catch (const std::exception& error) {
    ReportError(this, "DoActivateClass", error.what());
    return false;
  }
  if (FActiveControl) {
    FActiveControl->hide();
    FClientLayout->removeWidget(FActiveControl);
    // A frame may be on the stack (its own button asked for the change).
    FActiveControl->deleteLater();
  }
  FActiveControl = frame;
  FClientLayout->insertWidget(FrameSlot, frame, 1);
  FClientLayout->setStretch(FrameSlot + 1, 0);
  TranslateComponent(frame);
  frame->show();
  return true;
}

void TfrmMain::ActivateFromButton(TModernBarButton* Button, const TFrameClass& Class) {
  TModernBarItem* before = FModernBar->ActiveItem();
  if (DoActivateClass(Class)) FModernBar->SetActiveItem(Button);
  else FModernBar->SetActiveItem(before);
}

void TfrmMain::miPreferencesClick() { ActivateFromButton(FPreferences, TFrameClass::Of<TfraSettings>()); }
void TfrmMain::miAboutClick() { ActivateFromButton(FAbout, TFrameClass::Of<TfraAbout>()); }
void TfrmMain::miExitClick() { close(); }

void TfrmMain::miSupportClick() {
  const QString program = SupportProgram(FContext.Settings);
  if (program.isEmpty()) return;
  // Nothing is told when the helper does not start: it is a convenience of the support desk.
  if (!QProcess::startDetached(program, {}, QFileInfo(program).absolutePath()))
    TLogging::Warning("The support program [%s] could not be started", program.toStdString());
}

void TfrmMain::tmrCheckTimeoutTimer() {
  const QDateTime now = FContext.Clock ? FContext.Clock() : QDateTime::currentDateTime();
  FPanels[0]->setText(now.toString(QStringLiteral("hh:mm")));
  FDevicePanels->Show(DevicePanels(TDI4720::GetState(), CounterLinkStatus(FContext.PrinterLink)),
                      FContext.Intake ? FContext.Intake->Waiting() : 0);
  FPanels[2]->setText(QString::fromStdString(TDI4720::LastCommandDescription()));
}

void TfrmMain::SetBadge(int Number) {
  FCountsWaiting = Number;
  if (FCountOverview) FCountOverview->SetNumberOverlay(Number);
}

void TfrmMain::CountChanged(TMSDatabase4720* Sender, std::string_view) {
  // Runs inside the store's write, after its commit: a failure here is only logged.
  try {
    SetBadge(Sender->GetCountNew());
  } catch (const std::exception& error) {
    TLogging::Error("The number of counts waiting for approval could not be read: %s", std::string(error.what()));
  }
}

void TfrmMain::UnregisterCountChanged() noexcept {
  if (!FCountRegistered || !FContext.Store) return;
  FCountRegistered = false;
  try {
    FContext.Store->UnregisterEvent("COUNT", TNamedEvent(this, &TfrmMain::CountChanged));
  } catch (...) {
  }
}

void TfrmMain::FetchLists() {
  // A list that could not be fetched is told: the scale's tables may be out of date.
  const auto tell = [this](const char* List, const QString& Error) {
    if (!Error.isEmpty())
      FContext.Notices->Add(nsWarning, NoticeSourceLists, "Notice_ListDownloadFailed",
                            {Translate(QString::fromLatin1(List)).toStdString(), Error.toStdString()});
  };
  QString error;
  if (FContext.Settings) GetLatestDenominations(FContext.Settings->FRegion, &error);
  tell("List_Denominations", error);
  error.clear();
  GetLatestFirmware(&error);
  tell("List_Firmware", error);
}

void TfrmMain::closeEvent(QCloseEvent* Event) {
  UnregisterCountChanged();
  QMainWindow::closeEvent(Event);
}

void TfrmMain::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  raise();
  activateWindow();
}

}  // namespace kvt
