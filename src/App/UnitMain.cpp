#include "App/UnitMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QShortcut>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "App/UnitAppErrors.h"
#include "App/UnitBackgroundWork.h"
#include "App/UnitBackups.h"
#include "App/UnitBusy.h"
#include "App/UnitDownload.h"
#include "App/UnitFrameParts.h"
#include "App/UnitImages.h"
#include "App/UnitNoticeBar.h"
#include "App/UnitSettings.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitStatusPanels.h"
#include "App/UnitSupportBundleAction.h"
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
// How long a signalled close waits for the frame to stop its work (the scale's own reply
// time-outs end every exchange well before).
constexpr int StopForCloseLimitMs = 20000;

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
  FFrameContext = {FContext.Store, FContext.Intake, FContext.Router, &UIServices(), FContext.Settings};
  if (FContext.Store && FContext.Settings) {
    FBackups = new TBackupService(BackupServiceOptionsOf(*FContext.Settings, FContext.Store->Settings()), this);
    FBackups->Subscribe([this](const TBackupEvent& Event) { BackupChanged(Event); });
    FFrameContext.Backups = FBackups;
  }

  std::vector<TFrameRow> rows = FContext.Frames.empty() ? ProgramFrames() : FContext.Frames;
  std::stable_sort(rows.begin(), rows.end(), [](const TFrameRow& A, const TFrameRow& B) { return A.BarPosition < B.BarPosition; });
  for (TFrameRow& row : rows) FFrames.push_back({std::move(row)});

  auto* client = new QWidget(this);
  client->setAutoFillBackground(true);
  client->setPalette(QPalette(Qt::white));
  FClientLayout = new QVBoxLayout(client);
  FClientLayout->setContentsMargins(0, 0, 0, 0);
  FClientLayout->setSpacing(0);
  setCentralWidget(client);

  CreateBar();
  FFrameHost = new QWidget(client);
  FFrameHost->setObjectName(QStringLiteral("pnlFrame"));
  FFrameLayout = new QVBoxLayout(FFrameHost);
  FFrameLayout->setContentsMargins(0, 0, 0, 0);
  FClientLayout->addWidget(FFrameHost, 1);
  auto* pnlBottom = new QWidget(client);  // the white spacer above the status bar
  pnlBottom->setFixedHeight(5);
  FClientLayout->addWidget(pnlBottom);
  // The newest operator notice, above the frame.
  if (!FContext.Notices) {
    FOwnNotices = std::make_unique<TNoticeList>();
    FContext.Notices = FOwnNotices.get();
  }
  FNoticeBar = new TNoticeBar(*FContext.Notices, client);
  InsertAboveFrame(FNoticeBar);
  CreateMenu();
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
  if (FContext.AutomaticBackups && FBackups)
    QTimer::singleShot(0, this, [this] { Guarded("automatic backup", [this] { FBackups->BackupIfDue(); }); });

  // Without a region the scale cannot weigh: the settings come first.
  if (!FContext.Settings || FContext.Settings->FRegion == 0) ShowFrame(typeid(TfraSettings));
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

void TfrmMain::CreateBar() {
  FModernBar = new TModernBar(centralWidget());
  FModernBar->setObjectName(QStringLiteral("barMain"));
  FModernBar->SetStyle("VardaneTop");
  FModernBar->setFixedHeight(88);
  FModernBar->SetKeyboardFocus(false);  // the menus and Ctrl+1... reach every frame
  FModernBar->SetNumberImage(CreateIcon(Icon::NumberBadge, FModernBar->Look().FNumberBackColor, 100));
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 5, 5, 0);
  row->addWidget(FModernBar);
  FClientLayout->addLayout(row);

  for (TFrameEntry& entry : FFrames) {
    entry.Button = &CreateNavButton(*FModernBar, QString::fromLatin1(entry.Row.CaptionKey), entry.Row.Icon, 0, nullptr,
                                    [this, &entry](TModernBarItem&) { entry.Action->trigger(); });
    entry.Button->SetCaption(QString(entry.Button->Caption()).replace(QStringLiteral("<br>"), QStringLiteral("\n")));
  }

  FModernBar->SetRightMargin(36);
  QImage logo = LoadImageResource(QStringLiteral("LOGOWHITE"));
  TintImage(logo, QColor(183, 205, 221));
  FModernBar->SetLogo(logo);
}

void TfrmMain::CreateMenu() {
  // The menus in their order, each with its frames' entries by their place; a menu
  // without entries is left out.
  struct TMenuPlan {
    QString Key;
    std::vector<QAction*> Actions;
  };
  const std::pair<TMenuName, const char*> menuKeys[] = {
      {TMenuName::File, "File"}, {TMenuName::Edit, "Edit"}, {TMenuName::View, "View"}, {TMenuName::Help, "Help"}};
  std::vector<TMenuPlan> menus;
  for (const auto& [name, key] : menuKeys) {
    TMenuPlan& menu = menus.emplace_back(TMenuPlan{QString::fromLatin1(key), {}});
    std::vector<TFrameEntry*> entries;
    for (TFrameEntry& entry : FFrames)
      if (entry.Row.Menu == name) entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TFrameEntry* A, const TFrameEntry* B) { return A->Row.MenuPosition < B->Row.MenuPosition; });
    for (TFrameEntry* entry : entries) {
      const char* key = *entry->Row.MenuKey ? entry->Row.MenuKey : entry->Row.CaptionKey;
      entry->Action = new QAction(Translate(QString::fromLatin1(key)), this);
      entry->Action->setObjectName(QStringLiteral("mi") + QString::fromLatin1(entry->Row.CaptionKey));
      connect(entry->Action, &QAction::triggered, this, [this, entry] { ActivateEntry(*entry); });
      menu.Actions.push_back(entry->Action);
    }
  }
  auto* exit = new QAction(Translate(QStringLiteral("Exit")), this);
  exit->setObjectName(QStringLiteral("miExit"));
  connect(exit, &QAction::triggered, this, [this] { miExitClick(); });
  menus.front().Actions.push_back(exit);
  if (!SupportProgram(FContext.Settings).isEmpty()) {
    auto* support = new QAction(Translate(QStringLiteral("Support")), this);
    support->setObjectName(QStringLiteral("miSupport"));
    connect(support, &QAction::triggered, this, [this] { miSupportClick(); });
    menus.back().Actions.push_back(support);
  }
  auto* bundle = new QAction(Translate(QStringLiteral("Support_Bundle")), this);
  bundle->setObjectName(QStringLiteral("miSupportBundle"));
  connect(bundle, &QAction::triggered, this, [this] { miSupportBundleClick(); });
  menus.back().Actions.push_back(bundle);
  std::erase_if(menus, [](const TMenuPlan& Menu) { return Menu.Actions.empty(); });
  // The debug menu: Ctrl held while the window is made, or asked for on the command line.
  const bool debug = FContext.DebugMenu || UIServices().IsControlDown();
  if (debug) menus.push_back({QStringLiteral("Debug"), CreateDebugActions()});

  // Every title and entry gets a letter of its own to reach it with Alt.
  QStringList titles;
  for (const TMenuPlan& menu : menus) titles << Translate(menu.Key);
  titles = WithMnemonics(titles);
  for (std::size_t m = 0; m < menus.size(); ++m) {
    QMenu* menu = menuBar()->addMenu(titles[qsizetype(m)]);
    menu->setObjectName(QStringLiteral("mi") + menus[m].Key);
    QStringList texts;
    for (QAction* action : menus[m].Actions) texts << action->text();
    texts = WithMnemonics(texts);
    for (std::size_t a = 0; a < menus[m].Actions.size(); ++a) {
      menus[m].Actions[a]->setText(texts[qsizetype(a)]);
      menu->addAction(menus[m].Actions[a]);
    }
  }
  // Ctrl+1, Ctrl+2, ... in bar order; they work while no menu is open.
  for (std::size_t i = 0; i < FFrames.size() && i < 9; ++i) {
    FFrames[i].Action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + int(i))));
    addAction(FFrames[i].Action);
  }
  // F1: the service address, as the help of the program.
  auto* helpKey = new QShortcut(QKeySequence::HelpContents, this);
  connect(helpKey, &QShortcut::activated, this,
          [] { OpenWebAddress(Translate(QStringLiteral("ServiceSupportURL2"))); });
}

// What support asks for when something goes wrong at a desk: the log files, and the texts
// the translation table lacks.
std::vector<QAction*> TfrmMain::CreateDebugActions() {
  const QString logDirectory = QString::fromStdString(FContext.LogDirectory);
  auto* logs = new QAction(Translate(QStringLiteral("Debug_OpenLogFolder")), this);
  logs->setObjectName(QStringLiteral("miDebugLogFolder"));
  logs->setEnabled(!logDirectory.isEmpty());
  connect(logs, &QAction::triggered, this, [logDirectory] {
    TLogging::Flush();
    UIServices().OpenUrl(QUrl::fromLocalFile(logDirectory));
  });
  auto* missing = new QAction(Translate(QStringLiteral("Debug_MissingTranslations")), this);
  missing->setObjectName(QStringLiteral("miDebugMissingTranslations"));
  connect(missing, &QAction::triggered, this, [this] {
    const QStringList keys = MissingTranslationKeys();
    UIServices().ShowMessage(this, keys.isEmpty() ? TranslateText(QStringLiteral("Debug_NoMissingTranslations"))
                                                  : keys.join(QLatin1Char('\n')));
  });
  return {logs, missing};
}

void TfrmMain::CreateStatusBar() {
  statusBar()->setSizeGripEnabled(false);
  AddStatusPanel(60)->setText(QStringLiteral("24:00"));
  // The scale and the money counter, each with its own state, and the counts waiting.
  FDevicePanels = std::make_unique<TDeviceStatusPanels>(*statusBar());
  AddStatusPanel(200);
}

QLabel* TfrmMain::AddStatusPanel(int Width) {
  auto* panel = new QLabel(statusBar());
  panel->setFont(ArialFont(12));
  panel->setStyleSheet(QStringLiteral("color: black;"));
  panel->setFixedWidth(Width);
  statusBar()->addWidget(panel);
  FPanels.push_back(panel);
  return panel;
}

void TfrmMain::InsertAboveFrame(QWidget* Widget) {
  FClientLayout->insertWidget(FClientLayout->indexOf(FFrameHost), Widget);
}

QString TfrmMain::StatusText(int Panel) const {
  if (Panel == 1) return FDevicePanels->ScaleText();
  return FPanels.at(Panel == 0 ? 0 : std::size_t(Panel - 1))->text();
}

TfrmMain::TFrameEntry* TfrmMain::EntryOf(std::type_index Type) {
  for (TFrameEntry& entry : FFrames)
    if (entry.Row.Type == Type) return &entry;
  return nullptr;
}

bool TfrmMain::ShowFrame(std::type_index Type) {
  TFrameEntry* entry = EntryOf(Type);
  return entry && ActivateEntry(*entry);
}

bool TfrmMain::ActivateEntry(TFrameEntry& Entry) {
  // The bar marks a clicked button before its click runs; whatever happens, the mark ends
  // on the button of the frame on screen.
  const bool shown = ReplaceFrame(Entry);
  FModernBar->SetActiveItem(FActiveEntry ? FActiveEntry->Button : nullptr);
  return shown;
}

bool TfrmMain::ReplaceFrame(TFrameEntry& Entry) {
  if (FActiveEntry == &Entry) return true;
  if (FActiveEntry && FActiveEntry->Row.Busy) {
    if (auto* busy = dynamic_cast<IBusy*>(FActiveControl); busy && busy->IsBusy()) {
      UIServices().Beep();
      return false;
    }
  }
  // The new frame is made first: when that fails, the current one stays shown.
  QWidget* frame = nullptr;
  try {
    frame = Entry.Row.Make(FFrameHost, FFrameContext);
  } catch (const std::exception& error) {
    ReportError(this, "ShowFrame", error.what());
    return false;
  }
  if (FActiveControl) {
    FActiveControl->hide();
    FFrameLayout->removeWidget(FActiveControl);
    // A frame may be on the stack (its own button asked for the change).
    FActiveControl->deleteLater();
  }
  FActiveControl = frame;
  FActiveEntry = &Entry;
  FFrameLayout->addWidget(frame);
  TranslateComponent(frame);
  frame->show();
  // The keyboard follows the change: the focus left behind on the outgoing frame would go
  // nowhere once that frame is deleted. A frame that placed the focus itself keeps its choice.
  if (!frame->isAncestorOf(QApplication::focusWidget())) frame->setFocus(Qt::OtherFocusReason);
  return true;
}

void TfrmMain::miExitClick() { close(); }

void TfrmMain::miSupportClick() {
  const QString program = SupportProgram(FContext.Settings);
  if (program.isEmpty()) return;
  // Nothing is told when the helper does not start: it is a convenience of the support desk.
  if (!QProcess::startDetached(program, {}, QFileInfo(program).absolutePath()))
    TLogging::Warning("The support program [%s] could not be started", program.toStdString());
}

void TfrmMain::miSupportBundleClick() {
  TSupportBundleRequest request;
  request.LogDirectory = FContext.LogDirectory;
  request.TraceDirectory = FContext.TraceDirectory;
  if (FContext.Settings) request.SettingsFile = FContext.Settings->Path().toStdString();
  if (FContext.Store) request.Database = FContext.Store->Settings();
  FSupportBundle = RunSupportBundle(this, request);
}

void TfrmMain::tmrCheckTimeoutTimer() {
  const QDateTime now = FContext.Clock ? FContext.Clock() : QDateTime::currentDateTime();
  FPanels[0]->setText(now.toString(QStringLiteral("hh:mm")));
  FDevicePanels->Show(DevicePanels(TDI4720::GetState(), CounterLinkStatus(FContext.PrinterLink)),
                      FContext.Intake ? FContext.Intake->Waiting() : 0);
  FPanels[1]->setText(QString::fromStdString(TDI4720::LastCommandDescription()));
}

void TfrmMain::SetBadge(int Number) {
  FCountsWaiting = Number;
  for (TFrameEntry& entry : FFrames)
    if (entry.Row.Badge) entry.Button->SetNumberOverlay(Number);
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

// Each list on a worker of its own: a server that does not answer keeps its worker waiting
// up to the download limit, never the window. A list that could not be fetched is told: the
// scale's tables may be out of date.
void TfrmMain::FetchLists() {
  std::vector<std::pair<TListDownload, const char*>> lists;
  if (FContext.Settings)
    if (auto list = DenominationsDownload(FContext.Settings->FRegion)) lists.emplace_back(std::move(*list), "List_Denominations");
  if (auto list = FirmwareDownload()) lists.emplace_back(std::move(*list), "List_Firmware");
  for (auto& [list, name] : lists) {
    auto error = std::make_shared<QString>();
    RunInBackground(this, [list = std::move(list), error](TJobControl& Job) {
      return FetchList(list, &Job.CancelFlag(), error.get());
    }).OnDone([this, error, name = name](bool) {
      if (!error->isEmpty())
        FContext.Notices->Add(nsWarning, NoticeSourceLists, "Notice_ListDownloadFailed",
                              {Translate(QString::fromLatin1(name)).toStdString(), error->toStdString()});
    });
  }
}

// A backup the operator did not ask for fails quietly but for a notice: a box would stop
// the work at the desk for something the operator cannot mend there and then.
void TfrmMain::BackupChanged(const TBackupEvent& Event) {
  if (Event.Kind != TBackupEvent::beFailed || !Event.Automatic) return;
  FContext.Notices->Add(nsError, NoticeSourceBackup, "Notice_BackupFailed", {Event.Error.toStdString()});
}

void TfrmMain::closeEvent(QCloseEvent* Event) {
  if (!FCloseNow && !FrameLetsClose()) {
    Event->ignore();
    return;
  }
  UnregisterCountChanged();
  QMainWindow::closeEvent(Event);
}

// A frame in the middle of work that closing would leave half done (a weight table being
// written) keeps the window: the user is told why. When the program must end (a signal),
// the frame stops that work first and the window closes once it has (or after
// StopForCloseLimitMs, should the stop never be confirmed).
bool TfrmMain::FrameLetsClose() {
  auto* busy = dynamic_cast<IBusy*>(FActiveControl);
  if (!busy) return true;
  if (!ProgramEnding()) {
    if (!busy->IsBusyClosing()) return true;
    UIServices().Beep();
    return false;
  }
  if (FFrameStopping) return false;
  const QPointer<TfrmMain> self(this);
  const auto closeNow = [self] {
    if (!self) return;
    self->FCloseNow = true;
    QTimer::singleShot(0, self, [self] {
      if (self) self->close();
    });
  };
  if (!busy->StopForClose(closeNow)) return true;
  FFrameStopping = true;
  QTimer::singleShot(StopForCloseLimitMs, this, closeNow);
  return false;
}

void TfrmMain::showEvent(QShowEvent* Event) {
  QMainWindow::showEvent(Event);
  raise();
  activateWindow();
}

}  // namespace kvt
