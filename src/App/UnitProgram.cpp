#include "App/UnitProgram.h"

#include <pthread.h>
#include <signal.h>

#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "App/UnitAppErrors.h"
#include "App/UnitAppStyle.h"
#include "App/UnitMain.h"
#include "App/UnitSettings.h"
#include "App/UnitSingleInstance.h"
#include "App/UnitStatusOutput.h"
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

int ExitCodeOf(const EStoreOpenError& Error) {
  switch (Error.ExitCode()) {
    case sofCreateFailed: return ecDatabaseCreateFailed;
    case sofConnectFailed: return ecDatabaseOpenFailed;
    case sofServerFailed: return ecDatabaseServerFailed;
    case sofNoDirectory: return ecDatabaseNoFolder;
  }
  return ecFailed;
}

// Why the program ends before its window is up: in a box, and on stderr for a start from a
// terminal.
void TellWhyItEnds(const QString& Text) {
  std::cerr << "kvt: " << Text.toStdString() << std::endl;
  UIServices().ShowError(nullptr, Text);
}

// The window, made with the modules' parts; nothing when the database could not be opened
// (the user was told, and ExitCode holds the code to end with).
std::unique_ptr<TfrmMain> CreateMainWindow(const TRunOptions& Options, TProgramModules& Modules, int& ExitCode) {
  TMainWindowContext context;
  context.Store = &Modules.Store();
  context.PrinterLink = Modules.PrinterLink();
  context.Intake = &Modules.Intake();
  context.Notices = &Modules.Notices();
  context.Settings = &Modules.Settings();
  context.Router = Modules.Router();
  context.DebugMenu = Options.DebugMenu;
  context.FetchLists = Options.FetchLists;
  context.AutomaticBackups = Options.AutomaticBackups;
  context.LogDirectory = Modules.LogDirectory();
  context.TraceDirectory = Modules.TraceDirectory();
  try {
    if (const EStoreOpenError* folder = Modules.DataFolderError()) throw *folder;
    return std::make_unique<TfrmMain>(std::move(context));
  } catch (const EStoreOpenError& error) {
    TLogging::Error("The database could not be opened (exit code %d): %s; %s", int(error.ExitCode()),
                    std::string(error.what()), error.EngineText());
    // The database engine, loaded as the store tried to open, set handlers of its own for
    // the quit signals: ours are put back, so a signal ends the box below.
    platform::QuitSignalDescriptor();
    TellWhyItEnds(QString::fromStdString(error.what()));
    ExitCode = ExitCodeOf(error);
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

// Closes what holds the user (and the program) in a loop of its own: open menus and lists,
// then every modal box, innermost first; a question closed this way answers no.
void CloseOpenBoxes() {
  for (int i = 0; i < 16 && QApplication::activePopupWidget(); ++i) QApplication::activePopupWidget()->close();
  for (int i = 0; i < 16; ++i) {
    QWidget* box = QApplication::activeModalWidget();
    if (!box) break;
    if (auto* dialog = qobject_cast<QDialog*>(box)) dialog->reject();
    else box->close();
  }
}

// SIGINT and SIGTERM, from the moment the program installs its handler: whatever box is
// open goes, no new one opens, and the main window (once there is one) closes, so the
// program ends through its ordinary shut-down.
class TQuitWatch {
public:
  explicit TQuitWatch(const platform::TEventFd& Quit) : FQuit(Quit), FNotifier(Quit.Fd(), QSocketNotifier::Read) {
    QObject::connect(&FNotifier, &QSocketNotifier::activated, [this] { OnSignal(); });
  }
  void SetWindow(QWidget* Window) { FWindow = Window; }
  bool Asked() const { return FAsked; }

private:
  void OnSignal() {
    FQuit.Consume();
    FAsked = true;
    TLogging::Normal("Asked to end by a signal");
    SetProgramEnding();
    CloseOpenBoxes();
    if (FWindow) FWindow->close();
  }

  const platform::TEventFd& FQuit;
  QSocketNotifier FNotifier;
  QPointer<QWidget> FWindow;
  bool FAsked = false;
};

// A second start's user learns that KVT runs already (in the language of the settings).
int HandOverToTheFirst(const TSingleInstance& Instance, const QString& SettingsPath) {
  TSettings settings(SettingsPath);
  settings.Load();
  if (!Instance.ActivateFirst()) qWarning("The running KVT could not be asked to show its window");
  TellWhyItEnds(TranslateText(QStringLiteral("Already_Running")));
  return ecAlreadyRunning;
}

// The first start's window comes forward when a second start asks; a box open over it too.
void BringForward(QWidget* Window) {
  if (Window) {
    Window->setWindowState(Window->windowState() & ~Qt::WindowMinimized);
    Window->show();
    Window->raise();
    Window->activateWindow();
  }
  if (QWidget* box = QApplication::activeModalWidget()) {
    box->raise();
    box->activateWindow();
  }
}

}  // namespace

int RunProgram(const TRunOptions& Options) {
  // The handler is in place before any thread starts; the framework's threads take the
  // signals and only write the descriptor the event loop watches. A program that started us
  // with the signals blocked (the mask passes through exec) would keep them from us.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
  const platform::TEventFd& quit = platform::QuitSignalDescriptor();
  quit.Consume();
  TQuitWatch quitWatch(quit);

  const QString settingsPath = Options.Modules.SettingsPath.isEmpty() ? TSettings::DefaultPath() : Options.Modules.SettingsPath;
  std::optional<TSingleInstance> instance;
  if (Options.SingleInstance) {
    instance.emplace(settingsPath);
    if (!instance->First()) return HandOverToTheFirst(*instance, settingsPath);
  }

  TProgramModules modules(Options.Modules);
  int exitCode = ecOk;
  {
    // The database engine's threads start from here on (the store opens with the window)
    // and inherit the block: their waits do not survive a signal.
    const platform::TQuitSignalsBlocked blocked;
    std::unique_ptr<TfrmMain> window = CreateMainWindow(Options, modules, exitCode);
    if (window && !quitWatch.Asked()) {
      // The database engine, loaded as the store opened, sets handlers of its own for these
      // signals that shut it down under the open connection: ours are put back over them.
      platform::QuitSignalDescriptor();
      quitWatch.SetWindow(window.get());
      if (instance) instance->FOnActivate = [target = QPointer<QWidget>(window.get())] { BringForward(target); };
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
      if (instance) instance->FOnActivate = nullptr;
      window.reset();
    }
  }
  modules.ShutDown();
  platform::RestoreDefaultQuitSignals();
  return exitCode;
}

int RunKvt(int argc, char** argv) {
  TRunOptions options;
  options.AutomaticBackups = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "kvt " << FileVersionText().toStdString() << '\n';
      return 0;
    }
    if (std::strcmp(argv[i], "--debug-menu") == 0) options.DebugMenu = true;
    else if (std::strcmp(argv[i], "--status") == 0)
      options.OnShown = [](TfrmMain& Window, TProgramModules&) { StartStatusOutput(Window, std::cout); };
    else if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << "Usage: kvt [NODOWNLOAD] [--debug-menu] [--status] [--version]\n";
      return 0;
    } else if (std::strncmp(argv[i], "--", 2) == 0) {
      std::cerr << "kvt: unknown option " << argv[i] << "\nUsage: kvt [NODOWNLOAD] [--debug-menu] [--status] [--version]\n";
      return ecUsage;
    }
  }
  if (argc > 1) options.Modules.FirstParameter = argv[1];

  TKvtApplication app(argc, argv);
  QCoreApplication::setApplicationVersion(FileVersionText());
  QCoreApplication::setOrganizationName(QStringLiteral("Vardane"));
  QCoreApplication::setApplicationName(QStringLiteral("KVT"));
  ApplyAppStyle(app);
  try {
    return RunProgram(options);
  } catch (const std::exception& error) {
    TellWhyItEnds(QString::fromStdString(error.what()));
    return ecFailed;
  }
}

}  // namespace kvt
