#pragma once
// TfraSettings: the user's language and region, the count database (a file here or a
// server) and the desk's name, the database's backups, and the versions of the downloaded
// denomination and firmware lists.

#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "App/UnitBackgroundWork.h"
#include "App/UnitBusy.h"
#include "App/UnitFrameContext.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace kvt {

class TBackupSection;
class TDatabaseSection;
class TModernBarButton;

// The regions the translation table offers: "Region_1", "Region_2", ... up to the first
// key that is not translated, sorted by their texts. Pairs of (text, region number).
std::vector<std::pair<QString, int>> RegionChoices();

// The version text kept in a list archive: the entry Prefix + Language + ".txt", else
// Prefix + "enEN.txt", else Fallback (no entry when empty). Nothing when the file is
// missing, larger than 1 MB, damaged or lacks the entries.
std::optional<QString> ListVersionText(const QString& FileName, const QString& Prefix, const QString& Language,
                                       const QString& Fallback);

class TfraSettings : public QWidget, public IBusy {
public:
  // Uses the context's settings and UI services.
  explicit TfraSettings(QWidget* Owner, const TFrameContext& Context);

  // True (after telling the user) while no region is chosen, a connection test runs, or a
  // backup or restore runs: the frame must not be left.
  bool IsBusy() override;

  // Runs when the language, the database or the desk was changed and saved, and after a
  // restore made a new database; by default closes the main window, so
  // the program ends through its normal shut-down and starts in the new language.
  std::function<void()> FOnRestartNeeded;
  // Fetches the region's denomination list after a save, on a worker thread (by default
  // DenominationsDownload and FetchList); true when the file was replaced, and the
  // versions shown are read again.
  std::function<bool(int Region, const std::atomic<bool>& Cancel)> FFetchDenominations;
  // The fetch started by the last save (not running when there was none).
  const TJob<bool>& DenominationsJob() const { return FDenominationsJob; }

  QComboBox* cbLanguage = nullptr;
  QComboBox* cbRegions = nullptr;
  QLabel* lblDenomVersion = nullptr;
  QLabel* lblFirmwareversion = nullptr;
  TModernBarButton* btnSave = nullptr;
  TModernBarButton* btnUndo = nullptr;
  TDatabaseSection* pnlDatabase = nullptr;
  TBackupSection* pnlBackups = nullptr;
  // The desk's name in the audit trail ("Desk"; empty: the host name).
  QLineEdit* edDesk = nullptr;

  void DoSave();
  void DoUndo();

private:
  void DataChanged();
  // The restore made Database: it becomes the "Database" setting, then the program restarts.
  void UseRestoredDatabase(const QString& Database);
  void FetchDenominations(int Region);
  void SelectRegion();
  void FillRegions();
  void UpdateRegionHint();
  void ShowVersions();
  // The language texts come from now: the chosen one, else the table's first language.
  QString CurrentLanguage() const;

  TFrameContext FContext;
  QWidget* FNoRegion = nullptr;
  TJob<bool> FDenominationsJob;
};

}  // namespace kvt
