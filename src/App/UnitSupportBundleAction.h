#pragma once
// The application's side of the protocol trace and the support bundle:
//
// - TTraceKeeper writes a trace file when a device link fails (at most one a minute, the
//   newest 20 kept, in the trace folder beside the logs), the writing on a worker.
// - RunSupportBundle is "Help > Support bundle": it asks whether the counts' contents may
//   go in (unticked by default), where the ZIP goes, and writes it on a worker with this
//   program's trace ring, telling the user where it went or why it failed.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "App/UnitBackgroundWork.h"
#include "Device/Serial/UnitProtocolTrace.h"
#include "Store/UnitDI4720Database.h"

class QCheckBox;
class QWidget;

namespace kvt {

class TTraceKeeper {
public:
  // Listens to the process's protocol trace from now on.
  TTraceKeeper(std::string Directory, std::string Program);
  ~TTraceKeeper();
  TTraceKeeper(const TTraceKeeper&) = delete;
  TTraceKeeper& operator=(const TTraceKeeper&) = delete;

  const std::string& Directory() const { return FArchive.Options().Directory; }
  // The write a failure started (not running when there was none); for tests.
  const TJob<std::string>& WriteJob() const { return FWrite; }

private:
  void Failed(const std::string& Reason);  // GUI thread
  void Write(const std::string& Reason);

  QObject FOwner;  // the jobs' owner
  std::string FProgram;
  std::mutex FLock;  // the archive: the GUI thread asks, a worker writes
  TTraceArchive FArchive;
  TJob<std::string> FWrite;
  std::shared_ptr<bool> FAlive;
};

// What the bundle is made of, besides the user's answers.
struct TSupportBundleRequest {
  std::string LogDirectory;
  std::string TraceDirectory;
  std::string SettingsFile;
  std::optional<TMSDatabaseSettings> Database;
};

// Asks, then writes the bundle in the background; the returned job reports the written
// path (not running when the user cancelled).
TJob<std::string> RunSupportBundle(QWidget* Parent, const TSupportBundleRequest& Request);

}  // namespace kvt
