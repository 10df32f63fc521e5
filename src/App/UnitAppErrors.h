#pragma once
// Errors that reach the GUI. An exception escaping a Qt event handler ends a Qt program;
// the program catches it instead, logs it and shows it through the UI services, and
// carries on: at the application's event dispatch (TKvtApplication::notify) and in every
// slot that calls into the core (Guarded).

#include <QApplication>

#include <functional>
#include <string_view>

namespace kvt {

// Logs the error (where it was caught) and shows Text to the user once the event loop runs
// again, outside the handler that failed.
void ReportError(QWidget* Parent, std::string_view Where, std::string_view Text) noexcept;

// Runs Call; an exception it raises is reported and goes no further.
void Guarded(std::string_view Where, const std::function<void()>& Call, QWidget* Parent = nullptr) noexcept;

// Sends qWarning and qCritical (Qt's own and ours) to the log file as well; they go on to the
// handler installed before (stderr). Installed for the program's lifetime; returns the
// previous handler.
QtMessageHandler InstallQtMessageLog();

class TKvtApplication : public QApplication {
public:
  TKvtApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* Receiver, QEvent* Event) override;
};

}  // namespace kvt
