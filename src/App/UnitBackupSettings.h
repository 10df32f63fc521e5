#pragma once
// The backups section of the settings frame: the database's backups (newest first, with
// their date, size and whether they were verified), "Backup now" and "Restore...". Both run
// through the program's backup service, off the GUI thread, with their progress shown here.
// A restore always makes a new database file beside the one in use (the live file is never
// touched); once it is verified, FOnRestored names the new file, and the frame makes it the
// "Database" setting and restarts the program.
//
// Without a backup service (no database, a test of the frame alone) the section shows an
// empty list and offers nothing.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <vector>

#include "App/UnitBackgroundWork.h"
#include "App/UnitBackups.h"
#include "App/UnitFrameContext.h"
#include "Store/UnitStoreBackup.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace kvt {

struct TBackupEvent;

class TBackupSection : public QWidget {
public:
  TBackupSection(QWidget* Parent, const TFrameContext& Context);
  ~TBackupSection() override;

  // A backup or a restore runs (the frame must not be left meanwhile); Restoring tells which.
  bool Busy() const;
  bool Restoring() const;
  // Lists the backups again, on a worker.
  void Refresh();
  const TJob<std::vector<TBackupInfo>>& ListJob() const noexcept { return FListJob; }
  // The backups shown, newest first.
  const std::vector<TBackupInfo>& Backups() const noexcept { return FBackups; }

  void DoBackupNow();
  void DoRestore();

  // A restore made this new database file.
  std::function<void(const std::filesystem::path& Database)> FOnRestored;

  QTreeWidget* lvBackups = nullptr;
  QPushButton* btnBackupNow = nullptr;
  QPushButton* btnRestore = nullptr;
  QProgressBar* pbBackup = nullptr;
  QLabel* lblBackupState = nullptr;

private:
  void Show(const std::vector<TBackupInfo>& Backups);
  void Changed(const TBackupEvent& Event);
  void UpdateEnabled();
  bool CanRestore() const;

  TFrameContext FContext;
  QPointer<TBackupService> FService;  // the main window's; it may go before this section
  int FSubscription = 0;
  bool FAskedHere = false;  // the running job was started from this section
  std::vector<TBackupInfo> FBackups;
  TJob<std::vector<TBackupInfo>> FListJob;
};

}  // namespace kvt
