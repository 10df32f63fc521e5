/*
 * Implements the desktop's UI services and lets another implementation replace them. UIServices
 * returns the installed replacement, or else one shared desktop object. Each desktop dialog first
 * reads the Ending flag, which SetProgramEnding sets and nothing clears. From then on, boxes stay
 * shut, questions answer no and dialogs report Rejected.
 */
#include "App/UnitUIServices.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>

#include <atomic>

#include "App/UnitFrameContext.h"

namespace kvt {

namespace {

std::atomic<bool> Ending{false};

// Once the program is asked to end, no new box keeps it: questions answer no.
class TDesktopServices final : public IUIServices {
public:
  void ShowMessage(QWidget* Parent, const QString& Text) override {
    if (!Ending) QMessageBox::information(Parent, QApplication::applicationDisplayName(), Text);
  }
  void ShowError(QWidget* Parent, const QString& Text) override {
    if (!Ending) QMessageBox::critical(Parent, QApplication::applicationDisplayName(), Text);
  }
  bool Confirm(QWidget* Parent, const QString& Text) override {
    return !Ending && QMessageBox::question(Parent, QApplication::applicationDisplayName(), Text) == QMessageBox::Yes;
  }
  void Beep() override { QApplication::beep(); }
  bool OpenUrl(const QUrl& Address) override { return QDesktopServices::openUrl(Address); }
  bool IsShiftDown() override { return QApplication::queryKeyboardModifiers() & Qt::ShiftModifier; }
  bool IsControlDown() override { return QApplication::queryKeyboardModifiers() & Qt::ControlModifier; }
  QString ChooseFile(QWidget* Parent, const TFileChoice& Choice) override;
  bool ChoosePrint(QWidget* Parent, TPrintChoice& Choice) override;
  int RunDialog(QDialog& Dialog) override { return Ending ? int(QDialog::Rejected) : Dialog.exec(); }
};

QString TDesktopServices::ChooseFile(QWidget* Parent, const TFileChoice& Choice) {
  if (Ending) return {};
  const bool save = Choice.Mode == TFileChoice::TMode::Save;
  QFileDialog dialog(Parent, Choice.Title, Choice.Start);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Save accepts a name that does not exist yet; open accepts only existing files.
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setNameFilters(Choice.Filters);
  dialog.setDefaultSuffix(Choice.DefaultSuffix);
  // A cancelled dialog and an empty selection both give an empty path.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

bool TDesktopServices::ChoosePrint(QWidget* Parent, TPrintChoice& Choice) {
  if (Ending) return false;
  QPrinter printer;
  if (!Choice.Queue.isEmpty()) printer.setPrinterName(Choice.Queue);
  printer.setCopyCount(Choice.Copies);
  printer.setCollateCopies(Choice.Collate);
  // A page range is set only for a positive FromPage, and ToPage is raised to at least FromPage,
  // so FromPage 3 with ToPage 0 asks for pages 3 to 3.
  if (Choice.FromPage > 0) {
    printer.setPrintRange(QPrinter::PageRange);
    printer.setFromTo(Choice.FromPage, std::max(Choice.FromPage, Choice.ToPage));
  }
  QPrintDialog dialog(&printer, Parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  Choice.Queue = printer.printerName();
  // Copies is kept at 1 or more; without a chosen range, both page numbers come back as 0, meaning
  // no limit.
  Choice.Copies = std::max(1, printer.copyCount());
  Choice.Collate = printer.collateCopies();
  const bool range = printer.printRange() == QPrinter::PageRange;
  Choice.FromPage = range ? printer.fromPage() : 0;
  Choice.ToPage = range ? printer.toPage() : 0;
  return true;
}

// A function-local static, created on its first call, holds the installed replacement; null means
// the desktop services are used.
std::unique_ptr<IUIServices>& Replacement() {
  static std::unique_ptr<IUIServices> services;
  return services;
}

}  // namespace

IUIServices& UIServices() {
  static TDesktopServices desktop;
  if (Replacement()) return *Replacement();
  return desktop;
}

std::unique_ptr<IUIServices> SetUIServices(std::unique_ptr<IUIServices> Services) {
  // The swap leaves the new services installed and puts the old replacement, possibly null, in the
  // parameter that is returned.
  std::swap(Replacement(), Services);
  return Services;
}

void SetProgramEnding() { Ending = true; }
bool ProgramEnding() { return Ending; }

bool OpenWebAddress(const QString& Address) {
  const QUrl url(Address.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return false;
  return UIServices().OpenUrl(url);
}

IUIServices& TFrameContext::Services() const { return UI ? *UI : UIServices(); }

}  // namespace kvt
