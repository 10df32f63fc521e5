/*
 * Builds the settings page in two columns. The left column holds the language and region
 * drop-downs with their Save/Undo bar, the database section and the list versions; the right
 * column holds the missing-region hint, the backups and the desk name. Any edit goes through
 * DataChanged, which only enables the buttons. DoSave writes to the shared TSettings, puts back
 * some values when the file cannot be written, starts the denomination download for the region and
 * closes the window for a restart when the language, database or desk changed. DoUndo loads the
 * widgets again from the settings.
 */
#include "App/UnitSettingsFrame.h"

#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "App/UnitBackupSettings.h"
#include "App/UnitBackups.h"
#include "App/UnitDatabaseSettings.h"
#include "App/UnitDownload.h"
#include "App/UnitImages.h"
#include "App/UnitListArchive.h"
#include "App/UnitQtText.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "App/UnitFrameParts.h"

namespace kvt {

// Translates Region_1, Region_2, ... until a result contains '_', which ends the list. For
// example, with two region names, Region_3 stops the loop. The sort follows the user's locale and
// is stable, so equal names keep their number order.
std::vector<std::pair<QString, int>> RegionChoices() {
  std::vector<std::pair<QString, int>> regions;
  for (int i = 1;; ++i) {
    const QString text = Translate(QStringLiteral("Region_%1").arg(i));
    if (text.contains(QLatin1Char('_'))) break;
    regions.emplace_back(text, i);
  }
  std::stable_sort(regions.begin(), regions.end(),
                   [](const auto& a, const auto& b) { return QString::localeAwareCompare(a.first, b.first) < 0; });
  return regions;
}

// Reads the version text from a zip archive of at most 1 MiB. It tries the Language entry, then
// the enEN entry, then Fallback, and trims the first one found. nullopt means the file was
// unreadable or no entry was found. An empty string comes back only when there is no Fallback and
// CheckZipWithEntry(archive, "*") returns empty.
std::optional<QString> ListVersionText(const QString& FileName, const QString& Prefix, const QString& Language,
                                       const QString& Fallback) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024) return std::nullopt;
  const QByteArray archive = file.readAll();
  QStringList names = {Prefix + Language + QStringLiteral(".txt"), Prefix + QStringLiteral("enEN.txt")};
  if (!Fallback.isEmpty()) names << Fallback;
  for (const QString& name : names)
    if (const std::optional<QByteArray> data = ReadZipEntry(archive, name)) return QString::fromUtf8(*data).trimmed();
  if (Fallback.isEmpty() && CheckZipWithEntry(archive, QStringLiteral("*")).isEmpty()) return QString();
  return std::nullopt;
}

TfraSettings::TfraSettings(QWidget* Owner, const TFrameContext& Context) : QWidget(Owner), FContext(Context) {
  setObjectName(QStringLiteral("fraSettings"));
  // The close is queued, so it happens after the handler that asked for the restart has returned
  // and shown its message.
  FOnRestartNeeded = [this] {
    QWidget* main = window();
    QMetaObject::invokeMethod(main, &QWidget::close, Qt::QueuedConnection);
  };
  // The title spans the frame; below it the settings column and, beside it, the hint about
  // the missing region, whose header lines up with the first section header.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->addWidget(FrameTitle(QStringLiteral("[Settings]"), this));
  auto* outer = new QHBoxLayout;
  page->addLayout(outer, 1);
  auto* left = new QVBoxLayout;
  outer->addLayout(left, 3);
  auto* right = new QVBoxLayout;
  right->setContentsMargins(0, 0, 45, 0);
  outer->addLayout(right, 2);

  left->addWidget(SectionHeader(QStringLiteral("[Software_Settings]"), this));
  auto* choices = new QGridLayout;
  choices->setContentsMargins(45, 4, 45, 4);
  cbLanguage = new QComboBox(this);
  cbRegions = new QComboBox(this);
  cbLanguage->setMinimumWidth(260);
  choices->addWidget(new QLabel(QStringLiteral("[Language]"), this), 0, 0);
  choices->addWidget(cbLanguage, 0, 1);
  choices->addWidget(new QLabel(QStringLiteral("[Region]"), this), 1, 0);
  choices->addWidget(cbRegions, 1, 1);
  // The command panel spans the label and field columns, so the right-aligned Save/Undo bar
  // ends flush with the drop-downs it acts on instead of floating at the column's far edge.
  auto* pnlCommands = new QWidget(this);
  pnlCommands->setObjectName(QStringLiteral("pnlCommands"));
  pnlCommands->setFixedHeight(73);
  choices->addWidget(pnlCommands, 2, 0, 1, 2);
  // Column 2 stays empty and takes the spare width, so the labels and drop-downs keep their
  // natural widths.
  choices->setColumnStretch(2, 1);
  left->addLayout(choices);

  left->addWidget(SectionHeader(QStringLiteral("[Database]"), this));
  pnlDatabase = new TDatabaseSection(this, FContext.Settings);
  pnlDatabase->setContentsMargins(45, 4, 45, 4);
  left->addWidget(pnlDatabase);

  left->addWidget(SectionHeader(QStringLiteral("[Versions]"), this));
  auto* versions = new QGridLayout;
  versions->setContentsMargins(45, 4, 45, 4);
  lblDenomVersion = PlainLabel(this);
  lblFirmwareversion = PlainLabel(this);
  auto* btnFirmwares = new QPushButton(QStringLiteral("[Firmwares]"), this);
  versions->addWidget(new QLabel(QStringLiteral("[Denomination_List]"), this), 0, 0, Qt::AlignTop);
  versions->addWidget(lblDenomVersion, 0, 1);
  versions->addWidget(new QLabel(QStringLiteral("[Firmware]"), this), 1, 0, Qt::AlignTop);
  versions->addWidget(lblFirmwareversion, 1, 1);
  versions->addWidget(btnFirmwares, 2, 1, Qt::AlignLeft);
  versions->setColumnStretch(1, 1);
  left->addLayout(versions);
  left->addStretch(1);

  // The right column: the hint about the missing region (its header lines up with the first
  // section header), then the backups.
  FNoRegion = new QWidget(this);
  auto* hint = new QVBoxLayout(FNoRegion);
  hint->setContentsMargins(0, 0, 0, 0);
  hint->addWidget(SectionHeader(QStringLiteral("[NoRegionTitle]"), FNoRegion));
  auto* text = new QLabel(QStringLiteral("[NoRegionText]"), FNoRegion);
  text->setWordWrap(true);
  text->setContentsMargins(45, 4, 0, 0);  // under its header, as the left column's fields are
  hint->addWidget(text);
  right->addWidget(FNoRegion);
  right->addWidget(SectionHeader(QStringLiteral("[Backups]"), this));
  pnlBackups = new TBackupSection(this, FContext);
  pnlBackups->setContentsMargins(45, 4, 0, 4);
  right->addWidget(pnlBackups);
  right->addWidget(SectionHeader(QStringLiteral("[Desk_Section]"), this));
  auto* desk = new QGridLayout;
  desk->setContentsMargins(45, 4, 0, 4);
  edDesk = new QLineEdit(this);
  edDesk->setObjectName(QStringLiteral("edDesk"));
  edDesk->setPlaceholderText(QStringLiteral("[Desk_Default]"));
  desk->addWidget(new QLabel(QStringLiteral("[Desk]"), this), 0, 0);
  desk->addWidget(edDesk, 0, 1);
  right->addLayout(desk);
  right->addStretch(1);

  // Each item shows the language's text (column 1) and stores its packed id (column 0). DoUndo and
  // CurrentLanguage find items by that id.
  const IMemDataSet languages = LanguagesList();
  for (TMemRecord* rec = languages->First(); rec; rec = rec->Next())
    cbLanguage->addItem(FieldText(rec, 1), rec->GetIntField(0));

  TModernBar* bar = CreateCommandBar(pnlCommands, false);
  btnSave = &CreateCommandButton(*bar, QStringLiteral("Save"), Icon::Save, 50, true, true, [this](auto&) { DoSave(); });
  btnUndo = &CreateCommandButton(*bar, QStringLiteral("Undo"), Icon::Undo, 50, true, true, [this](auto&) { DoUndo(); });
  // Tab follows the reading order: the choices, Save and Undo under them, then the versions.
  // (Set while Save and Undo can take the focus: Qt orders no widget that cannot.)
  setTabOrder(cbLanguage, cbRegions);
  setTabOrder(cbRegions, bar);
  setTabOrder(bar, pnlDatabase->FirstField());
  setTabOrder(pnlDatabase->LastField(), btnFirmwares);
  setTabOrder(btnFirmwares, pnlBackups->lvBackups);
  setTabOrder(pnlBackups->lvBackups, pnlBackups->btnBackupNow);
  setTabOrder(pnlBackups->btnBackupNow, pnlBackups->btnRestore);
  setTabOrder(pnlBackups->btnRestore, edDesk);
  TranslateComponent(this);
  // Regions are filled before DoUndo selects the saved one. Both happen before the change signals
  // are connected below, so setting up the page does not enable Save.
  FillRegions();
  DoUndo();
  UpdateRegionHint();
  ShowVersions();

  connect(cbLanguage, &QComboBox::currentIndexChanged, this, [this] { DataChanged(); });
  connect(cbRegions, &QComboBox::currentIndexChanged, this, [this] { DataChanged(); });
  connect(edDesk, &QLineEdit::textEdited, this, [this] { DataChanged(); });
  pnlDatabase->FOnChanged = [this] { DataChanged(); };
  // A restore hands over the restored database's path, which becomes the database setting.
  pnlBackups->FOnRestored = [this](const std::filesystem::path& Database) {
    UseRestoredDatabase(QString::fromStdString(Database.string()));
  };
  connect(btnFirmwares, &QPushButton::clicked, this,
          [] { OpenWebAddress(Translate(QStringLiteral("FirmwareDownloadLink"))); });
}

void TfraSettings::FillRegions() {
  // Blocked signals keep the refill from counting as an edit; clear also leaves no region
  // selected.
  const QSignalBlocker block(cbRegions);
  cbRegions->clear();
  for (const auto& [text, region] : RegionChoices()) cbRegions->addItem(text, region);
}

void TfraSettings::SelectRegion() {
  const QSignalBlocker block(cbRegions);
  // Nothing is selected (index -1) when there is no settings object or the region is not in the
  // list, 0 included. That keeps Save disabled in DataChanged.
  cbRegions->setCurrentIndex(FContext.Settings ? cbRegions->findData(FContext.Settings->FRegion) : -1);
}

// The hint shows while no region is set, 0 meaning none.
void TfraSettings::UpdateRegionHint() { FNoRegion->setVisible(!FContext.Settings || FContext.Settings->FRegion == 0); }

void TfraSettings::ShowVersions() {
  const QString language = TranslationLanguage();
  const QString unknown = Translate(QStringLiteral("Unknown_Version"));
  // Denominations try denoms2_<language>.txt, then denoms2_enEN.txt, then denoms.txt; firmwares
  // have no fallback name. A nullopt result shows the translated unknown text.
  lblDenomVersion->setText(
      ListVersionText(DenominationsFile(), QStringLiteral("denoms2_"), language, QStringLiteral("denoms.txt")).value_or(unknown));
  lblFirmwareversion->setText(ListVersionText(FirmwareFile(), QStringLiteral("firmwares_"), language, {}).value_or(unknown));
}

void TfraSettings::DataChanged() {
  // Save needs both a language and a region chosen; any change enables Undo.
  btnSave->SetEnabled(cbLanguage->currentIndex() >= 0 && cbRegions->currentIndex() >= 0);
  btnUndo->SetEnabled(true);
}

void TfraSettings::DoSave() {
  TSettings* settings = FContext.Settings;
  if (!settings) return;
  // CurrentLanguage is read before and after FLanguage is set. If the saved code is not in the
  // list and the first item is chosen, both calls give the first item's code, so no restart is
  // asked.
  const QString oldLanguage = CurrentLanguage();
  // The raw value is kept to put back if the save fails.
  const QString oldLanguageValue = settings->FLanguage;
  if (cbLanguage->currentIndex() >= 0) settings->FLanguage = UnpackLanguageId(cbLanguage->currentData().toInt());
  if (cbRegions->currentIndex() >= 0) settings->FRegion = cbRegions->currentData().toInt();
  const bool languageChanged = CurrentLanguage() != oldLanguage;
  const QString oldDatabase = settings->FDatabase, oldDesk = DeskSetting(*settings);
  const bool databaseChanged = pnlDatabase->Apply();
  SetDeskSetting(*settings, edDesk->text());
  const bool deskChanged = DeskSetting(*settings) != oldDesk;
  if (!settings->Save()) {
    // Database and desk go back to their earlier values; the widgets keep the new choice.
    settings->FDatabase = oldDatabase;
    SetDeskSetting(*settings, oldDesk);
    // The choice stays on screen to be saved again. The region holds for this session (the
    // scale needs it); the language would take effect only after a restart, which is not
    // asked for, so it goes back.
    settings->FLanguage = oldLanguageValue;
    UpdateRegionHint();
    FContext.Services().ShowMessage(this, TranslateText(QStringLiteral("Settings_NotSaved")));
    return;
  }
  // Runs only after a successful save: the list for the saved region is fetched in the background.
  FetchDenominations(settings->FRegion);
  UpdateRegionHint();
  // The store takes the desk's name at start-up, as it takes the database.
  if (languageChanged || databaseChanged || deskChanged) {
    // One message even when several things changed, picked with language first, then database,
    // then desk.
    const char* why = languageChanged ? "Need_Restart" : databaseChanged ? "Database_NeedRestart" : "Desk_NeedRestart";
    FContext.Services().ShowMessage(this, TranslateText(QString::fromLatin1(why)));
    if (FOnRestartNeeded) FOnRestartNeeded();
    return;
  }
  btnSave->SetEnabled(false);
  btnUndo->SetEnabled(false);
}

// Only the database changes here. After a successful save the database section is reset with Undo
// and the window closes for the restart.
void TfraSettings::UseRestoredDatabase(const QString& Database) {
  TSettings* settings = FContext.Settings;
  if (!settings) return;
  const QString oldDatabase = settings->FDatabase;
  settings->FDatabase = Database;
  if (!settings->Save()) {
    settings->FDatabase = oldDatabase;
    FContext.Services().ShowMessage(this, TranslateText(QStringLiteral("Settings_NotSaved")));
    return;
  }
  pnlDatabase->Undo();
  FContext.Services().ShowMessage(this, TranslateText(QStringLiteral("Restore_NeedRestart")).arg(Database));
  if (FOnRestartNeeded) FOnRestartNeeded();
}

void TfraSettings::FetchDenominations(int Region) {
  // A fetch still running for an earlier region is cancelled before the new one starts.
  FDenominationsJob.Cancel();
  // FFetchDenominations, when set, replaces the real download. Otherwise a region without a
  // download returns here, leaving no job running.
  std::function<bool(int, const std::atomic<bool>&)> fetch = FFetchDenominations;
  if (!fetch) {
    const std::optional<TListDownload> list = DenominationsDownload(Region);
    if (!list) return;
    fetch = [list = *list](int, const std::atomic<bool>& Cancel) { return FetchList(list, &Cancel); };
  }
  // The worker gets only copies of fetch and Region plus the job's cancel flag. The versions are
  // shown again only when the result says the list was replaced.
  FDenominationsJob = RunInBackground(this, [fetch, Region](TJobControl& Job) { return fetch(Region, Job.CancelFlag()); });
  FDenominationsJob.OnDone([this](bool Replaced) {
    if (Replaced) ShowVersions();
  });
}

void TfraSettings::DoUndo() {
  {
    const QSignalBlocker block(cbLanguage);
    // Selects the saved language, or the first item when the saved code is not in the list.
    // Signals are blocked so this does not count as an edit.
    cbLanguage->setCurrentIndex(cbLanguage->findData(PackLanguageId(CurrentLanguage())));
  }
  SelectRegion();
  pnlDatabase->Undo();
  // Shows the saved desk name, or nothing without a settings object.
  edDesk->setText(FContext.Settings ? DeskSetting(*FContext.Settings) : QString());
  btnSave->SetEnabled(false);
  btnUndo->SetEnabled(false);
}

QString TfraSettings::CurrentLanguage() const {
  const QString language = FContext.Settings ? FContext.Settings->FLanguage : TranslationLanguage();
  // Without settings, the active translation language is used. A code missing from a non-empty
  // list resolves to the first item's code, so the combo always has a match.
  if (cbLanguage->findData(PackLanguageId(language)) >= 0 || cbLanguage->count() == 0) return language;
  return UnpackLanguageId(cbLanguage->itemData(0).toInt());
}

// Checks in order: a running backup or restore (with a message), a database test (a beep), then a
// missing region (with a message). Without a settings object it reports busy with the region
// message.
bool TfraSettings::IsBusy() {
  if (pnlBackups->Busy()) {
    FContext.Services().ShowMessage(
        this, TranslateText(QString::fromLatin1(pnlBackups->Restoring() ? "Restore_Busy" : "Backup_Busy")));
    return true;
  }
  if (pnlDatabase->Testing()) {
    FContext.Services().Beep();
    return true;
  }
  if (FContext.Settings && FContext.Settings->FRegion != 0) return false;
  FContext.Services().ShowMessage(this, TranslateText(QStringLiteral("NoRegion_MustSpecify")));
  return true;
}

}  // namespace kvt
