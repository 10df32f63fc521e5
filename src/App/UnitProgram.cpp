#include "App/UnitProgram.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "App/UnitAppErrors.h"
#include "App/UnitAppStyle.h"
#include "App/UnitMain.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "App/UnitVersion.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "Platform/UnitErrorHook.h"
#include "Platform/UnitQuitSignals.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

namespace {

// The window, made with the modules' parts; nothing when the database could not be opened
// (the user was told, and ExitCode holds the code to end with).
std::unique_ptr<TfrmMain> CreateMainWindow(const TRunOptions& Options, TProgramModules& Modules, int& ExitCode) {
  TMainWindowContext context;
  context.Store = &Modules.Store();
  context.PrinterLink = Modules.PrinterLink();
  context.Intake = &Modules.Intake();
  context.Notices = &Modules.Notices();
  context.Settings = &Modules.Settings();
  context.DebugMenu = Options.DebugMenu;
  context.FetchLists = Options.FetchLists;
  try {
    return std::make_unique<TfrmMain>(std::move(context));
  } catch (const EStoreOpenError& error) {
    TLogging::Error("The database could not be opened (exit code %d): %s; %s", int(error.ExitCode()),
                    std::string(error.what()), error.EngineText());
    UIServices().ShowError(nullptr, QString::fromStdString(error.what()));
    ExitCode = error.ExitCode();
    return nullptr;
  }
}

// Errors the program carried on after (a message handler that threw; already logged) are
// shown to the user from the GUI thread, one dialog at a time: a handler that fails on
// every message does not pile dialogs up.
platform::TErrorHook ShowCaughtErrors(QWidget& Window) {
  auto showing = std::make_shared<std::atomic<bool>>(false);
  return [showing, target = QPointer<QWidget>(&Window)](std::string_view Text, std::string_view) {
    if (showing->exchange(true)) return;
    const QString text = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
    QMetaObject::invokeMethod(
        qApp,
        [showing, target, text] {
          UIServices().ShowError(target.data(), text);
          showing->store(false);
        },
        Qt::QueuedConnection);
  };
}

}  // namespace

int RunProgram(const TRunOptions& Options) {
  // The handler is in place before any thread starts; the framework's threads take the
  // signals and only write the descriptor the event loop watches.
  const platform::TEventFd& quit = platform::QuitSignalDescriptor();
  quit.Consume();
  TProgramModules modules(Options.Modules);
  int exitCode = 0;
  {
    // The database engine's threads start from here on (the store opens with the window)
    // and inherit the block: their waits do not survive a signal.
    const platform::TQuitSignalsBlocked blocked;
    std::unique_ptr<TfrmMain> window = CreateMainWindow(Options, modules, exitCode);
    if (window) {
      // The database engine, loaded as the store opened, sets handlers of its own for these
      // signals that shut it down under the open connection: ours are put back over them.
      platform::QuitSignalDescriptor();
      QSocketNotifier quitNotifier(quit.Fd(), QSocketNotifier::Read);
      QObject::connect(&quitNotifier, &QSocketNotifier::activated, window.get(), [&quit, &window] {
        quit.Consume();
        TLogging::Normal("Asked to end by a signal");
        window->close();
      });
      // The exit procedure: a report complete with its total goes to the intake while the
      // window still shows what happens.
      const QMetaObject::Connection exitProcedure =
          QObject::connect(qApp, &QCoreApplication::aboutToQuit, window.get(), [&modules] {
            if (modules.PrinterLink()) modules.PrinterLink()->Finish();
          });
      if (Options.Maximised) window->showMaximized();
      else window->show();
      if (Options.OnShown) {
        TfrmMain* shown = window.get();
        QTimer::singleShot(0, shown, [&Options, shown, &modules] { Options.OnShown(*shown, modules); });
      }
      {
        const platform::TScopedErrorHook caughtErrors(ShowCaughtErrors(*window));
        QApplication::exec();
      }
      QObject::disconnect(exitProcedure);
      window.reset();
    }
  }
  modules.ShutDown();
  platform::RestoreDefaultQuitSignals();
  return exitCode;
}

int RunKvt(int argc, char** argv) {
  TRunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "kvt " << FileVersionText().toStdString() << '\n';
      return 0;
    }
    if (std::strcmp(argv[i], "--debug-menu") == 0) options.DebugMenu = true;
    else if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << "Usage: kvt [NODOWNLOAD] [--debug-menu] [--version]\n";
      return 0;
    } else if (std::strncmp(argv[i], "--", 2) == 0) {
      std::cerr << "kvt: unknown option " << argv[i] << "\nUsage: kvt [NODOWNLOAD] [--debug-menu] [--version]\n";
      return 2;
    }
  }
  if (argc > 1) options.Modules.FirstParameter = argv[1];

  TKvtApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Vardane"));
  QCoreApplication::setApplicationName(QStringLiteral("KVT"));
  ApplyAppStyle(app);
  try {
    return RunProgram(options);
  } catch (const std::exception& error) {
    std::cerr << "kvt: " << error.what() << '\n';
    UIServices().ShowError(nullptr, QString::fromStdString(error.what()));
    return 1;
  }
}

}  // namespace kvt
