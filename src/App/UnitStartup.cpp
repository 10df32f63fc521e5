#include "App/UnitStartup.h"

#include <QDir>
#include <QStandardPaths>

#include <filesystem>

#include "App/UnitBackgroundWork.h"
#include "App/UnitBackups.h"
#include "App/UnitDatabaseSettings.h"
#include "App/UnitAppErrors.h"
#include "App/UnitImages.h"
#include "App/UnitIntakeQt.h"
#include "App/UnitVersion.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "DataSet/Text/UnitLocales.h"
#include "DataSet/UnitCodePages.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLinkQt.h"
#include "Device/Serial/UnitSerialHandler.h"
#include "Intake/UnitCountIntake.h"
#include "Intake/UnitNotices.h"
#include "MessageSystem/UnitFramework.h"
#include "MessageSystem/UnitMessageGUI.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageSystemQt.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

std::string NoPrinterMarkerPath(std::string_view ExecutablePath) {
  return std::string(ExecutablePath) + ".noprinter";
}

std::string SpoolDirectory() {
  const QString directory = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  return QDir(directory).filePath(QStringLiteral("spool")).toStdString();
}

TProgramModules::TProgramModules(const TProgramOptions& Options) : FOnStep(Options.OnStep) {
  FDown = false;
  try {
    StartUp(Options);
  } catch (...) {
    ShutDown();
    throw;
  }
}

TProgramModules::~TProgramModules() { ShutDown(); }

void TProgramModules::Step(std::string_view Name) const {
  if (FOnStep) FOnStep(Name);
}

void TProgramModules::StartUp(const TProgramOptions& Options) {
  FLocales = std::make_unique<TLocales>();
  Step("locales");

  // The message system, its main endpoint driven by the Qt event loop, the timer service,
  // the exception reports and the file logger, in this order (TFramework).
  TFrameworkOptions framework;
  framework.FirstParameter = Options.FirstParameter;
  framework.ExecutablePath = Options.ExecutablePath;
  framework.LogBaseName = Options.LogBaseName;
  FLogBaseName = Options.LogBaseName.empty() ? DefaultLogBaseName() : Options.LogBaseName;
  FFramework = std::make_unique<TFramework>(framework);
  FMainDriver = std::make_unique<TMainThreadQtDriver>(*FFramework->Bus().MainThreadEndPoint());
  Step("message system");
  Step("timers");
  Step("exception reports");
  Step("logging");
  // Qt's warnings (and the program's own qWarning) reach the log file from here on.
  FPreviousQtHandler = InstallQtMessageLog();
  FQtHandlerInstalled = true;
  FNotices = std::make_unique<TNoticeList>(Options.WallClock);
  // From here on a failing device link leaves a trace file of what crossed the line.
  FTraceKeeper = std::make_unique<TTraceKeeper>(TraceDirectory(), "kvt " + FileVersionText().toStdString());

  StartSerialService();
  Step("serial");
  FScaleHandler = StartDI4720Handler();
  FScaleWatch = std::make_unique<TScaleConnectWatch>(*FScaleHandler, *FNotices);
  Step("scale");

  // The icon document is read once here, so a damaged resource shows at start-up.
  if (IconPageCount() == 0) TLogging::Error("The icon document could not be read");
  Step("icons");

  FSettings = std::make_unique<TSettings>(Options.SettingsPath);
  FSettings->Load();
  SetSettingsInstance(FSettings.get());
  Step("settings");

  StartGUIRouting();
  FRouting = true;
  Step("gui router");

  // The store connects on first use (the main window's count of waiting counts).
  QString folderError;
  // A database on a server takes the user the settings name and the password the keyring
  // (or the user's password file) keeps for it.
  const TDatabaseChoice database = DatabaseChoiceOf(*FSettings);
  TMSDatabaseSettings storeSettings{DatabasePath(database.Database, &folderError), database.User.toStdString(), {}};
  if (database.Server() && !storeSettings.User.empty())
    storeSettings.Password = DatabasePassword(*FSettings, storeSettings.DatabaseName, storeSettings.User,
                                              std::chrono::seconds(30))
                                 .value_or("");
  // The audit trail names this desk as the settings say and the user the program runs as.
  FStore = std::make_unique<TMSDatabase4720>(std::move(storeSettings), AuditSettingsOf(*FSettings));
  if (!folderError.isEmpty())
    FDataFolderError = std::make_unique<EStoreOpenError>(sofNoDirectory, TDBErrorKind::dekFileNotFound,
                                                         folderError.toStdString(), std::string());
  // Counts stored at other desks sharing a database on a server move this desk's badge.
  FStore->ShareEvents(PostToGuiThread);
  Step("store");

  // Every count goes in through the intake; what a killed run left in its spool comes first.
  FIntakeTarget = std::make_unique<TStoreCountTarget>(*FStore);
  FIntakeTimer = std::make_unique<TQtIntakeTimer>();
  FIntake = std::make_unique<TCountIntake>(
      TCountIntakeOptions{Options.SpoolDirectory.empty() ? SpoolDirectory() : Options.SpoolDirectory,
                          FIntakeTarget.get(), FIntakeTimer.get(), FNotices.get()});
  FIntake->Replay();
  Step("intake");

  const std::string executable = Options.ExecutablePath.empty() ? ExecutablePath() : Options.ExecutablePath;
  std::error_code error;
  if (!std::filesystem::exists(NoPrinterMarkerPath(executable), error)) {
    TPrinterLinkOptions link;
    link.WallClock = Options.WallClock;
    link.Reports = FIntake->PrinterHooks();
    TNoticeList* notices = FNotices.get();
    link.OnNotice = [notices](const TPrinterReportNotice& Notice) { TellPrinterReport(*notices, Notice); };
    link.OnOpenFailed = [notices](const std::string& Path, int Errno) {
      TellPortOpenFailed(*notices, NoticeSourceCounter, Path, Errno);
    };
    FPrinterLink = std::make_unique<TRuzezEzudavaPrinterLink>(std::move(link));
    FPrinterDriver = std::make_unique<TPrinterLinkQtDriver>(*FPrinterLink);
    Step("printer link");
  } else {
    TLogging::Normal("Printer link switched off by [%s]", NoPrinterMarkerPath(executable));
  }

  InitCodePages();
  Step("code pages");
}

TGUIHandler* TProgramModules::Router() const noexcept { return FRouting ? GUIHandler().get() : nullptr; }

std::string TProgramModules::LogDirectory() const {
  return std::filesystem::path(FLogBaseName).parent_path().string();
}

std::string TProgramModules::TraceDirectory() const { return TraceDirectoryBeside(FLogBaseName); }

void TProgramModules::ShutDown() noexcept {
  if (FDown) return;
  FDown = true;
  try {
    // Jobs may still use what goes down below (the log, the settings' files).
    StopBackgroundWork();
    // The printer link is driven by the Qt loop, not the bus, so it goes before the bus: it
    // closes its port and reports counts and serial numbers it could not store while the
    // logger still writes the log file (once the bus is down, lines only reach stderr,
    // which nobody reads for a desktop program).
    if (FPrinterLink) {
      FPrinterDriver.reset();
      FPrinterLink->Finish();  // a report complete with its total goes to the intake
      FPrinterLink.reset();
      Step("printer link down");
    }
    // Counts still waiting stay in the spool for the next start.
    if (FIntake) {
      FIntake.reset();
      FIntakeTimer.reset();
      FIntakeTarget.reset();
      Step("intake down");
    }
    FScaleWatch.reset();
    // Nothing may reach a module while it is torn down: the bus goes before the others.
    if (FFramework) FFramework->Bus().ShutDown();
    FScaleHandler = {};
    Step("message system stopped");
    Step("code pages down");
    if (FStore) {
      FStore.reset();
      Step("store down");
    }
    if (FRouting) {
      StopGUIRouting();
      FRouting = false;
      Step("gui router down");
    }
    if (FSettings) {
      SetSettingsInstance(nullptr);
      FSettings.reset();
      Step("settings down");
    }
    ClearIconCache();
    Step("icons down");
    FMainDriver.reset();
    FTraceKeeper.reset();
    FNotices.reset();
    if (FQtHandlerInstalled) {
      qInstallMessageHandler(FPreviousQtHandler);  // the log file goes with the framework (null: Qt's own)
      FQtHandlerInstalled = false;
    }
    if (FFramework) {
      FFramework->ShutDown();
      FFramework.reset();
      Step("framework down");
    }
    FLocales.reset();
    Step("locales down");
  } catch (const std::exception& error) {
    TLogging::Bug("Shut-down failed: %s", std::string(error.what()));
  } catch (...) {
    TLogging::Bug("Shut-down failed");
  }
}

}  // namespace kvt
