/*
 * Writes protocol trace files when a device link fails, and builds a support bundle ZIP when the
 * user asks. TTraceKeeper's failure listener posts to the GUI thread; Failed asks the archive
 * under FLock whether and when a file is due, and Write snapshots the trace ring and writes it on
 * a background job that takes the same lock. RunSupportBundle asks through a dialog, then a file
 * chooser, then writes on a background job whose outcome reaches the user as a message.
 */
#include "App/UnitSupportBundleAction.h"

#include <QCheckBox>
#include <QDate>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "App/UnitIntakeQt.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "App/UnitVersion.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "Support/UnitSupportBundle.h"

namespace kvt {

namespace {

std::string ProgramText() { return "kvt " + FileVersionText().toStdString(); }

// The question before the bundle: what goes in, and whether the counts' contents may.
class TSupportBundleDialog : public QDialog {
public:
  // The bracketed captions are translated by TranslateComponent at the end, so it must run after
  // every child is added.
  explicit TSupportBundleDialog(QWidget* Parent) : QDialog(Parent) {
    setObjectName(QStringLiteral("dlgSupportBundle"));
    setWindowTitle(QStringLiteral("[Support_Bundle]"));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QStringLiteral("[Support_BundleText]"), this);
    text->setWordWrap(true);
    layout->addWidget(text);
    cbIncludeCounts = new QCheckBox(QStringLiteral("[Support_IncludeCounts]"), this);
    cbIncludeCounts->setObjectName(QStringLiteral("cbIncludeCounts"));
    layout->addWidget(cbIncludeCounts);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    TranslateComponent(this);
  }
  QCheckBox* cbIncludeCounts = nullptr;
};

}  // namespace

// ---- trace files on failures ---------------------------------------------------------------------

TTraceKeeper::TTraceKeeper(std::string Directory, std::string Program)
    : FProgram(std::move(Program)), FArchive({.Directory = std::move(Directory)}), FAlive(std::make_shared<bool>(true)) {
  // The listener runs on the thread that saw the failure: it only hands the work on.
  ProtocolTrace().SetFailureListener([this, alive = std::weak_ptr<bool>(FAlive)](TTraceChannel, const std::string& Reason) {
    // The weak pointer makes calls already posted when the keeper is destroyed do nothing, since
    // the destructor resets FAlive.
    PostToGuiThread([this, alive, Reason] {
      if (alive.lock()) Failed(Reason);
    });
  });
}

// Order matters: the listener goes first so no new posts arrive, FAlive next so posted ones are
// skipped, then the pending write is cancelled.
TTraceKeeper::~TTraceKeeper() {
  ProtocolTrace().SetFailureListener({});
  FAlive.reset();
  FWrite.Cancel();
}

void TTraceKeeper::Failed(const std::string& Reason) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> due;
  {
    std::lock_guard lock(FLock);
    // Under FLock because a worker may be writing the archive at the same moment.
    due = FArchive.Due(now);
  }
  if (!due) return;  // a file is due already: it will hold this failure too
  // A due time now or past writes at once with the reason as given.
  if (*due <= now) return Write(Reason);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
  // Otherwise the write waits, e.g. a due time 40 s ahead gives a 40000 ms timer; FOwner as
  // context means the timer never fires once the keeper is gone.
  QTimer::singleShot(wait, &FOwner, [this, Reason] { Write(Reason + " (and more within the minute)"); });
}

void TTraceKeeper::Write(const std::string& Reason) {
  TTraceTextOptions text;
  text.Program = FProgram;
  text.Reason = Reason;
  // The ring is snapshotted here on the GUI thread and captured by value; a later Write replaces
  // FWrite with its own job.
  FWrite = RunInBackground(&FOwner, [this, chunks = ProtocolTrace().Snapshot(), text](TJobControl&) {
    std::lock_guard lock(FLock);
    return FArchive.Write(chunks, text, std::chrono::steady_clock::now());
  });
  FWrite.OnDone([](const std::string& Path) { TLogging::Normal("Protocol trace written to [%s]", Path); });
  FWrite.OnFailed([](const QString& Why) {
    TLogging::Error("The protocol trace could not be written: %s", Why.toStdString());
  });
}

// ---- the support bundle --------------------------------------------------------------------------

TJob<std::string> RunSupportBundle(QWidget* Parent, const TSupportBundleRequest& Request) {
  TSupportBundleDialog dialog(Parent);
  // A cancelled dialog returns a default job, which is not running.
  if (UIServices().RunDialog(dialog) != QDialog::Accepted) return {};
  const bool includeCounts = dialog.cbIncludeCounts->isChecked();
  TFileChoice choice;
  choice.Title = Translate(QStringLiteral("Support_Bundle"));
  choice.Filters = {Translate(QStringLiteral("Support_ZipFiles")) + QStringLiteral(" (*.zip)")};
  choice.DefaultSuffix = QStringLiteral("zip");
  choice.Start = QDir::home().filePath(QStringLiteral("kvt-support-%1.zip").arg(QDate::currentDate().toString(Qt::ISODate)));
  const QString path = UIServices().ChooseFile(Parent, choice);
  // An empty path means the user cancelled the file chooser.
  if (path.isEmpty()) return {};

  TSupportSources sources;
  sources.Program = ProgramText();
  // An empty log directory leaves LogDirectories unset rather than holding an empty path.
  if (!Request.LogDirectory.empty()) sources.LogDirectories = {Request.LogDirectory};
  sources.TraceDirectory = Request.TraceDirectory;
  sources.Ring = ProtocolTrace().Snapshot();
  sources.SettingsFile = Request.SettingsFile;
  sources.Database = Request.Database;
  sources.Versions = {{"qt", qVersion()}};
  sources.IncludeCounts = includeCounts;
  auto job = RunInBackground(Parent, [sources, target = path.toStdString()](TJobControl& Job) {
    // The captured sources are const in this lambda, so a copy takes the pointer to the job's
    // cancel flag.
    TSupportSources withCancel = sources;
    withCancel.Cancel = &Job.CancelFlag();
    // The log files are read once the logger has written out what happened until now.
    TLogging::FlushAndWait(std::chrono::seconds(5));
    WriteSupportBundle(target, withCancel);
    return target;
  });
  // A QPointer, so a message after the parent is destroyed gets a null parent rather than a
  // dangling one.
  const QPointer<QWidget> parent(Parent);
  job.OnDone([parent](const std::string& Written) {
    UIServices().ShowMessage(parent, Translate(QStringLiteral("Support_BundleWritten"))
                                         .arg(QDir::toNativeSeparators(QString::fromStdString(Written))));
  });
  job.OnFailed([parent](const QString& Why) {
    UIServices().ShowError(parent, Translate(QStringLiteral("Support_BundleFailed")).arg(Why));
  });
  return job;
}

}  // namespace kvt
