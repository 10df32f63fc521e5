/*
 * Catches exceptions at the GUI's edges and reports them instead of letting Qt end the program.
 * ReportError logs at once and queues the dialog; Guarded wraps one call, and
 * TKvtApplication::notify wraps every event dispatch. LogQtMessage copies Qt warnings and errors
 * into the program log and then chains to the handler installed before it.
 */
#include "App/UnitAppErrors.h"

#include <QPointer>
#include <QWidget>

#include <cstdio>
#include <exception>
#include <string>

#include "App/UnitUIServices.h"
#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

void ReportError(QWidget* Parent, std::string_view Where, std::string_view Text) noexcept {
  try {
    TLogging::Error("%s: %s", std::string(Where), std::string(Text));
    // Text is copied into a QString now because the string_view may not outlive the queued call;
    // the QPointer captured below becomes null if Parent is destroyed before the dialog shows.
    const QString text = QString::fromUtf8(Text.data(), qsizetype(Text.size()));
    // Shown once the failing handler has returned: a dialog's event loop inside it would run
    // other handlers (and maybe this one again) on a half-done state.
    QMetaObject::invokeMethod(
        qApp, [parent = QPointer<QWidget>(Parent), text] { UIServices().ShowError(parent.data(), text); },
        Qt::QueuedConnection);
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

// A std::exception is reported with its what() text and anything else with a fixed text, so
// nothing leaves this noexcept function.
void Guarded(std::string_view Where, const std::function<void()>& Call, QWidget* Parent) noexcept {
  try {
    Call();
  } catch (const std::exception& error) {
    ReportError(Parent, Where, error.what());
  } catch (...) {
    ReportError(Parent, Where, "an exception of unknown type");
  }
}

namespace {

// Stays null when LogQtMessage replaced no handler; messages then go to stderr in Qt's own format.
QtMessageHandler PreviousQtHandler = nullptr;

void LogQtMessage(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
  if (Type == QtWarningMsg || Type == QtCriticalMsg || Type == QtFatalMsg) {
    // A named category is added in brackets, so category "qt.qpa" gives "Qt [qt.qpa]: text"; a
    // null or "default" category adds nothing.
    const std::string where = Context.category && std::string_view(Context.category) != "default"
                                  ? std::string(" [") + Context.category + "]"
                                  : std::string();
    TLogging::LogMessage(llMinimal, Type == QtWarningMsg ? lcWarning : lcError, "Qt" + where + ": " + Text.toStdString());
  }
  if (PreviousQtHandler)
    PreviousQtHandler(Type, Context, Text);
  else
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(Type, Context, Text)));
}

}  // namespace

QtMessageHandler InstallQtMessageLog() {
  QtMessageHandler previous = qInstallMessageHandler(LogQtMessage);
  // Installing twice returns LogQtMessage itself; keeping it out of PreviousQtHandler stops the
  // handler from calling itself without end.
  if (previous != LogQtMessage) PreviousQtHandler = previous;
  return previous;
}

bool TKvtApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (const std::exception& error) {
    ReportError(nullptr, "event handler", error.what());
  } catch (...) {
    ReportError(nullptr, "event handler", "an exception of unknown type");
  }
  // Reached only after a handler threw: the event is reported as not handled.
  return false;
}

}  // namespace kvt
