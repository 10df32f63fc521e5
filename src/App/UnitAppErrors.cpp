#include "App/UnitAppErrors.h"

#include <exception>
#include <string>

#include "App/UnitUIServices.h"
#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

void ReportError(QWidget* Parent, std::string_view Where, std::string_view Text) noexcept {
  try {
    TLogging::Error("%s: %s", std::string(Where), std::string(Text));
    UIServices().ShowError(Parent, QString::fromUtf8(Text.data(), qsizetype(Text.size())));
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

void Guarded(std::string_view Where, const std::function<void()>& Call, QWidget* Parent) noexcept {
  try {
    Call();
  } catch (const std::exception& error) {
    ReportError(Parent, Where, error.what());
  } catch (...) {
    ReportError(Parent, Where, "an exception of unknown type");
  }
}

bool TKvtApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (const std::exception& error) {
    ReportError(nullptr, "event handler", error.what());
  } catch (...) {
    ReportError(nullptr, "event handler", "an exception of unknown type");
  }
  return false;
}

}  // namespace kvt
