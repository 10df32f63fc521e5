#include "App/UnitUIServices.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>

namespace kvt {

namespace {

class TDesktopServices final : public IUIServices {
public:
  void ShowMessage(QWidget* Parent, const QString& Text) override {
    QMessageBox::information(Parent, QApplication::applicationDisplayName(), Text);
  }
  void ShowError(QWidget* Parent, const QString& Text) override {
    QMessageBox::critical(Parent, QApplication::applicationDisplayName(), Text);
  }
  bool Confirm(QWidget* Parent, const QString& Text) override {
    return QMessageBox::question(Parent, QApplication::applicationDisplayName(), Text) == QMessageBox::Yes;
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

bool OpenWebAddress(const QString& Address) {
  const QUrl url(Address.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return false;
  return UIServices().OpenUrl(url);
}

}  // namespace kvt
