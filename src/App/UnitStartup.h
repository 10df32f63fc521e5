#pragma once
// The program's modules, started in a fixed order before the main window exists and torn
// down in reverse after it is gone. Every frame relies on the message system, the device
// handlers, the settings and the count store being there when it is created, so nothing
// of the window runs before the last step and nothing of it after the first step down.
//
//   QApplication app(argc, argv);           // before the message system's main endpoint
//   TProgramModules modules(options);       // the fourteen steps
//   { TfrmMain window(modules.MainContext()); ...; app.exec(); }
//   modules.ShutDown();                     // the message system first, then the modules in reverse
//
// Start-up order: locale list; message system with its main endpoint (driven by the Qt
// event loop), timer service "TIMEOUT", exception reports, file logger "LOGGING"; serial
// port service "SERIAL"; scale protocol handler "DI4720"; report machinery; icon document;
// settings; GUI router; count store; count intake (what the last run left in its spool is
// stored first); money-counter printer link (unless the ".noprinter" marker is next to the
// program), which hands every report to the intake; code-page tables.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QString>

#include "App/UnitDatabaseSettings.h"
#include "App/UnitSupportBundleAction.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitRefCount.h"

namespace kvt {

class EStoreOpenError;
class TCountIntake;
class TDI4720Handler;
class TFramework;
class TGUIHandler;
class TNoticeList;
class TQtIntakeTimer;
class TScaleConnectWatch;
class TStoreCountTarget;
class TLocales;
class TMainThreadQtDriver;
class TMSDatabase4720;
class TPrinterLinkQtDriver;
class TRuzezEzudavaPrinterLink;
class TSettings;

struct TProgramOptions {
  std::string FirstParameter;   // the program's first parameter (".ini" in it: no file logger)
  std::string ExecutablePath;   // where the marker files are looked for; empty: the running program
  std::string LogBaseName;      // empty: the standard log directory
  QString SettingsPath;         // empty: the standard place
  std::string SpoolDirectory;   // the count intake's spool; empty: "spool" in the data directory
  std::function<TDateTime()> WallClock;  // dates the counts as they arrive; empty: Now()
  // Told the name of each step as it is done, and of each module as it is torn down.
  std::function<void(std::string_view Step)> OnStep;
};

// "<program>.noprinter" next to the program switches the printer link off.
std::string NoPrinterMarkerPath(std::string_view ExecutablePath);

// The count intake's spool: "spool" in the program's data directory.
std::string SpoolDirectory();

class TProgramModules {
public:
  // Needs the QApplication. A failing step tears down what was started and raises.
  explicit TProgramModules(const TProgramOptions& Options);
  ~TProgramModules();
  TProgramModules(const TProgramModules&) = delete;
  TProgramModules& operator=(const TProgramModules&) = delete;

  // The message system shuts down (handlers detached, worker threads stopped), then the
  // modules go in the reverse order of start-up. Runs once.
  void ShutDown() noexcept;

  TSettings& Settings() const noexcept { return *FSettings; }
  TMSDatabase4720& Store() const noexcept { return *FStore; }
  // Null when the ".noprinter" marker switched the link off.
  TRuzezEzudavaPrinterLink* PrinterLink() const noexcept { return FPrinterLink.get(); }
  TCountIntake& Intake() const noexcept { return *FIntake; }
  TNoticeList& Notices() const noexcept { return *FNotices; }
  const TLocales& Locales() const noexcept { return *FLocales; }
  TGUIHandler* Router() const noexcept;
  // Where the log files are written.
  std::string LogDirectory() const;
  // Where the protocol trace files are written, beside the log folder.
  std::string TraceDirectory() const;
  // The data directory for the database could not be created: the store cannot open, and
  // this says why (the main window raises it where the store's own failures arise).
  const EStoreOpenError* DataFolderError() const noexcept { return FDataFolderError.get(); }

private:
  void Step(std::string_view Name) const;
  void StartUp(const TProgramOptions& Options);

  std::function<void(std::string_view)> FOnStep;
  std::string FLogBaseName;
  std::unique_ptr<EStoreOpenError> FDataFolderError;
  std::unique_ptr<TLocales> FLocales;
  std::unique_ptr<TFramework> FFramework;
  std::unique_ptr<TMainThreadQtDriver> FMainDriver;
  std::unique_ptr<TSettings> FSettings;
  bool FRouting = false;
  std::unique_ptr<TNoticeList> FNotices;
  std::unique_ptr<TTraceKeeper> FTraceKeeper;
  TRef<TDI4720Handler> FScaleHandler;  // read for its failed connects
  std::unique_ptr<TScaleConnectWatch> FScaleWatch;
  std::unique_ptr<TMSDatabase4720> FStore;
  std::unique_ptr<TStoreCountTarget> FIntakeTarget;
  std::unique_ptr<TQtIntakeTimer> FIntakeTimer;
  std::unique_ptr<TCountIntake> FIntake;
  QtMessageHandler FPreviousQtHandler = nullptr;
  bool FQtHandlerInstalled = false;
  std::unique_ptr<TRuzezEzudavaPrinterLink> FPrinterLink;
  std::unique_ptr<TPrinterLinkQtDriver> FPrinterDriver;
  bool FDown = true;
};

}  // namespace kvt
