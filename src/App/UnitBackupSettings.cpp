/*
 * Builds the backups section's widgets and ties them to the backup service. The buttons call
 * DoBackupNow and DoRestore, which start jobs on the service; the service's events come back
 * through Changed, which drives the progress bar, the state label and the buttons' enabled state.
 * Refresh fills the list: it lists the backup files in a worker job and hands the result to Show
 * on the GUI thread. FAskedHere marks a job started from this section, so that only such a job
 * opens an error box or reaches FOnRestored. Each use of the service is guarded, because FService
 * may be null.
 */
#include "App/UnitBackupSettings.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>

#include "App/UnitBackups.h"
#include "App/UnitFrameParts.h"
#include "App/UnitQtText.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "Store/UnitDatabaseAccess.h"

namespace kvt {

namespace {

// Only the last path component, for the short "done" text; the list's tooltip shows the full path.
QString FileNameOf(const std::filesystem::path& File) { return QString::fromStdString(File.filename().string()); }

}  // namespace

TBackupSection::TBackupSection(QWidget* Parent, const TFrameContext& Context)
    : QWidget(Parent), FContext(Context), FService(Context.Backups) {
  setObjectName(QStringLiteral("pnlBackups"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  lvBackups = new QTreeWidget(this);
  lvBackups->setObjectName(QStringLiteral("lvBackups"));
  lvBackups->setRootIsDecorated(false);
  lvBackups->setUniformRowHeights(true);
  lvBackups->setSelectionMode(QAbstractItemView::SingleSelection);
  lvBackups->setHeaderLabels(
      {QStringLiteral("[Backup_Moment]"), QStringLiteral("[Backup_Size]"), QStringLiteral("[Backup_State]")});
  lvBackups->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  lvBackups->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  lvBackups->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  lvBackups->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lvBackups->setMinimumHeight(120);
  btnBackupNow = new QPushButton(QStringLiteral("[Backup_Now]"), this);
  btnBackupNow->setObjectName(QStringLiteral("btnBackupNow"));
  btnRestore = new QPushButton(QStringLiteral("[Backup_Restore]"), this);
  btnRestore->setObjectName(QStringLiteral("btnRestore"));
  pbBackup = new QProgressBar(this);
  pbBackup->setObjectName(QStringLiteral("pbBackup"));
  pbBackup->setTextVisible(false);
  pbBackup->setMaximumHeight(8);
  pbBackup->hide();
  lblBackupState = PlainLabel(this);
  lblBackupState->setObjectName(QStringLiteral("lblBackupState"));
  lblBackupState->setWordWrap(true);
  grid->addWidget(lvBackups, 0, 0, 1, 3);
  grid->addWidget(btnBackupNow, 1, 0);
  grid->addWidget(btnRestore, 1, 1);
  grid->addWidget(pbBackup, 2, 0, 1, 3);
  grid->addWidget(lblBackupState, 3, 0, 1, 3);
  grid->setColumnStretch(2, 1);
  setTabOrder(lvBackups, btnBackupNow);
  setTabOrder(btnBackupNow, btnRestore);

  connect(btnBackupNow, &QPushButton::clicked, this, [this] { DoBackupNow(); });
  connect(btnRestore, &QPushButton::clicked, this, [this] { DoRestore(); });
  // Subscribing first and then checking Busy lets a section made during a running job catch up: a
  // beStarted event is built here, so the progress bar and the running text appear at once.
  if (FService) {
    FSubscription = FService->Subscribe([this](const TBackupEvent& Event) { Changed(Event); });
    if (FService->Busy()) Changed({.Kind = TBackupEvent::beStarted, .Restoring = FService->Restoring()});
  }
  // UpdateEnabled runs after that catch-up event, so the buttons reflect Busy; Refresh starts the
  // first listing job.
  UpdateEnabled();
  Refresh();
}

// Skipped when the service has already gone (the QPointer is null), since it then calls no
// listener.
TBackupSection::~TBackupSection() {
  if (FService) FService->Unsubscribe(FSubscription);
}

bool TBackupSection::Busy() const { return FService && FService->Busy(); }
bool TBackupSection::Restoring() const { return FService && FService->Restoring(); }

// A restore makes a local file: a desk on a server's database leaves restores to the server.
bool TBackupSection::CanRestore() const {
  return FService && !ParseDatabaseName(FService->Options().Database.DatabaseName).Remote;
}

void TBackupSection::UpdateEnabled() {
  // Both buttons stay off while any job runs, whichever section started it: the service runs one
  // job at a time.
  btnBackupNow->setEnabled(FService && !Busy());
  btnRestore->setEnabled(CanRestore() && !Busy());
}

void TBackupSection::Refresh() {
  if (!FService) {
    // An empty list makes Show set the "no database" text, if the label is empty.
    Show({});
    return;
  }
  // Cancelling the earlier listing first keeps a slower, older listing from overwriting a newer
  // one, since a cancelled job delivers nothing. On a job never started, Cancel does nothing.
  FListJob.Cancel();
  // The folder and stem are copied into the work, so the worker never reads the service.
  FListJob = RunInBackground(this, [folder = FService->Options().Folder, stem = FService->Stem()](TJobControl&) {
    return ListBackups(folder, stem);
  });
  // Setting the callbacks after the start is enough: nothing is delivered before the GUI thread
  // returns to its event loop.
  FListJob.OnDone([this](std::vector<TBackupInfo> Backups) { Show(Backups); });
  FListJob.OnFailed([this](const QString& Why) { lblBackupState->setText(Why); });
}

void TBackupSection::Show(const std::vector<TBackupInfo>& Backups) {
  // FBackups holds the listing in reverse order, and the rows are added in that order.
  FBackups.assign(Backups.rbegin(), Backups.rend());
  lvBackups->clear();
  const QLocale locale;
  for (const TBackupInfo& backup : FBackups) {
    // A verified backup shows its count number through the translated text's placeholder.
    const QString state = backup.Verified ? Translate(QStringLiteral("Backup_Verified")).arg(backup.Counts)
                                          : Translate(QStringLiteral("Backup_NotVerified"));
    auto* item = new QTreeWidgetItem(lvBackups, {LocalMomentText(backup.Name.Moment),
                                                 locale.formattedDataSize(qint64(backup.Size)), state});
    item->setToolTip(0, QString::fromStdString(backup.File.string()));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
  // The "none" text only fills an empty label while idle, so a result, failure or listing error
  // shown earlier is not overwritten by a later refresh.
  if (!Busy() && FBackups.empty() && lblBackupState->text().isEmpty())
    lblBackupState->setText(Translate(QString::fromLatin1(FService ? "Backup_None" : "Backup_NoDatabase")));
}

void TBackupSection::DoBackupNow() {
  // BackupNow returns false while another job runs; the user then hears a beep.
  if (!FService || !FService->BackupNow()) {
    FContext.Services().Beep();
    return;
  }
  // Set only after a successful start. The beStarted event has already arrived inside BackupNow,
  // and that case does not read the flag.
  FAskedHere = true;
}

void TBackupSection::DoRestore() {
  if (!CanRestore() || Busy()) {
    FContext.Services().Beep();
    return;
  }
  TFileChoice choice;
  choice.Mode = TFileChoice::TMode::Open;
  choice.Title = Translate(QStringLiteral("Restore_Choose"));
  // One filter of the form "<translated name> (*<BackupExtension>)"; the extension is a string
  // view, hence the explicit size.
  choice.Filters = {Translate(QStringLiteral("Backup_Files")) + QStringLiteral(" (*") +
                    QString::fromLatin1(BackupExtension.data(), qsizetype(BackupExtension.size())) + QLatin1Char(')')};
  choice.Start = QString::fromStdString(FService->Options().Folder.string());
  const QString chosen = FContext.Services().ChooseFile(this, choice);
  // An empty result means the dialog was cancelled.
  if (chosen.isEmpty()) return;
  // Beside the database in use, under a name of its own: the live file is never replaced.
  const std::filesystem::path live = FService->Options().Database.DatabaseName;
  // The target is a name in the live database's folder that no file has yet.
  const std::filesystem::path target = RestoreTargetFor(chosen.toStdString(), live.parent_path());
  if (!FContext.Services().Confirm(this, TranslateText(QStringLiteral("Restore_Confirm"))
                                             .arg(QFileInfo(chosen).fileName(), QString::fromStdString(target.string()))))
    return;
  // When the service refuses (another job runs), FAskedHere stays false.
  if (FService->Restore(chosen.toStdString(), target)) FAskedHere = true;
}

void TBackupSection::Changed(const TBackupEvent& Event) {
  // Read before the switch, because each ending case clears FAskedHere before it decides on the
  // error box or FOnRestored.
  const bool asked = FAskedHere;
  switch (Event.Kind) {
    case TBackupEvent::beStarted:
      pbBackup->setRange(0, 0);  // busy until the first step is told
      pbBackup->show();
      lblBackupState->setText(Translate(QString::fromLatin1(Event.Restoring ? "Restore_Running" : "Backup_Running")));
      break;
    case TBackupEvent::beProgress:
      // The max keeps a Total of 0 from giving the range (0, 0), which would show the busy bar
      // again.
      pbBackup->setRange(0, std::max(Event.Total, 1));
      pbBackup->setValue(Event.Done);
      break;
    case TBackupEvent::beSkipped:
      FAskedHere = false;
      pbBackup->hide();
      lblBackupState->clear();
      // A backup that was not due may still leave the listing stale, so the list is read again.
      Refresh();
      break;
    case TBackupEvent::beBackedUp:
      FAskedHere = false;
      pbBackup->hide();
      lblBackupState->setText(Translate(QStringLiteral("Backup_Done")).arg(FileNameOf(Event.Backup->Backup.File)));
      Refresh();
      break;
    case TBackupEvent::beRestored:
      FAskedHere = false;
      pbBackup->hide();
      lblBackupState->setText(
          Translate(QStringLiteral("Restore_Made")).arg(QString::fromStdString(Event.Restore->Database.string())));
      // Only a restore started here reaches FOnRestored.
      if (asked && FOnRestored) FOnRestored(Event.Restore->Database);
      break;
    case TBackupEvent::beFailed: {
      FAskedHere = false;
      pbBackup->hide();
      const QString text =
          Translate(QString::fromLatin1(Event.Restoring ? "Restore_Failed" : "Backup_Failed")).arg(Event.Error);
      lblBackupState->setText(text);
      // What the user asked for fails in a box; an automatic backup's failure is a notice.
      if (asked) FContext.Services().ShowError(this, text);
      break;
    }
  }
  // Runs after every event, so the buttons come back once the job ends.
  UpdateEnabled();
}

}  // namespace kvt
