#include "App/UnitUIServices.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>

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
};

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
