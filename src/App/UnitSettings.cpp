/*
 * Keeps TSettings in a QSettings INI file. Load sorts the Strings and Integers groups into own
 * fields (Database, Backup, Language, Region) and into two name/value tables; Save writes both
 * back and syncs. List layouts are read and written directly under a per-language key. The file
 * also picks a first-start language from the environment and holds the process-wide settings
 * pointer.
 */
#include "App/UnitSettings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "App/UnitQtText.h"
#include "App/UnitTranslate.h"

namespace kvt {

namespace {

const QString IntGroup = QStringLiteral("Integers");
const QString StrGroup = QStringLiteral("Strings");
const QString LayoutGroup = QStringLiteral("Layouts");

// Values with a field of their own; the tables hold every other one.
const QStringList OwnStrings = {QStringLiteral("Database"), QStringLiteral("Backup"), QStringLiteral("Language")};
const QString RegionName = QStringLiteral("Region");

// The pointer Settings() returns. Only SetSettingsInstance sets it, and this file never deletes
// it.
TSettings* Instance = nullptr;

// Looks the name up in column 0 and appends a record only when none matches, so setting the same
// name twice keeps one row.
TMemRecord* FindOrAdd(const IMemDataSet& Values, const QString& Name) {
  TMemRecord* rec = Values->ByUnicodeString(0, ToU16View(Name));
  if (!rec) {
    rec = Values->AddRecord();
    rec->SetUnicodeStringField(0, ToU16View(Name));
  }
  return rec;
}

// Example: language "deDE" and index 3 give "Layouts/ListdeDE3". Each language keeps its own
// layouts, and the full key carries the group because no group is open here.
QString LayoutKey(const QString& Language, int Index) {
  return LayoutGroup + QStringLiteral("/List") + Language + QString::number(Index);
}

// The language codes of the translation table, in table order.
QStringList TableLanguages() {
  QStringList codes;
  const IMemDataSet languages = LanguagesList();
  for (TMemRecord* rec = languages->First(); rec; rec = rec->Next()) codes << UnpackLanguageId(rec->GetIntField(0));
  return codes;
}

// "de_DE.UTF-8@euro" -> the table's "deDE", else its first "de..".
QString MatchLocale(const QString& Locale, const QStringList& TableCodes) {
  // Trace "de_DE.UTF-8@euro": cutting at '.' leaves "de_DE", and cutting at '@' changes nothing
  // more. That gives language "de" and country "DE".
  const QString name = Locale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  const QString language = name.section(QLatin1Char('_'), 0, 0).toLower();
  // Only a two-letter language part is matched, so "C" or "POSIX" yields no code.
  if (language.size() != 2) return {};
  const QString country = name.section(QLatin1Char('_'), 1, 1).toUpper();
  // The exact language+country code wins. Otherwise the first table code whose first two letters
  // match the language, ignoring case, is chosen in table order.
  if (!country.isEmpty() && TableCodes.contains(language + country)) return language + country;
  for (const QString& code : TableCodes)
    if (code.left(2).toLower() == language) return code;
  return {};
}

}  // namespace

TSettings::TSettings(QString Path)
    : FIntValues(CreateMemDataSet("IntValues", "Name:str#Value:int")),
      FStrValues(CreateMemDataSet("StrValues", "Name:str#Value:str")),
      FPath(Path.isEmpty() ? DefaultPath() : std::move(Path)),
      FStore(std::make_unique<QSettings>(FPath, QSettings::IniFormat)) {}

TSettings::~TSettings() = default;

QString TSettings::DefaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Vardane/KVT/4.ini");
}

void TSettings::Load() {
  // Time formats go back to their defaults on every load, then the two fixed program formats are
  // set.
  FTimeFormats = TTimeFormats{};
  FTimeFormats.ShortTimeFormat = "hh:mm";
  FTimeFormats.LongTimeFormat = "hh:mm:ss";
  FStore->sync();  // pick up changes made by other processes
  FStore->beginGroup(StrGroup);
  for (const QString& name : FStore->childKeys()) {
    const QString value = FStore->value(name).toString();
    // The three own-field names go to members. Any other key goes to FStrValues, overwriting the
    // value of a row with the same name.
    if (name == QLatin1String("Database")) FDatabase = value;
    else if (name == QLatin1String("Backup")) FBackup = value;
    else if (name == QLatin1String("Language")) FLanguage = value;
    else FindOrAdd(FStrValues, name)->SetUnicodeStringField(1, ToU16View(value));
  }
  FStore->endGroup();
  FStore->beginGroup(IntGroup);
  for (const QString& name : FStore->childKeys()) {
    bool ok = false;
    const int value = FStore->value(name).toInt(&ok);
    if (!ok) continue;  // a damaged value keeps its default
    // Region is the only integer with a field of its own.
    if (name == RegionName) FRegion = value;
    else FindOrAdd(FIntValues, name)->SetIntField(1, value);
  }
  FStore->endGroup();
  // A first start speaks the user's language when the table has it.
  if (FLanguage.isEmpty()) FLanguage = EnvironmentLanguage(TableLanguages());
  // The translation language is set on every Load, even when no language could be found.
  SetTranslationLanguage(FLanguage);
  FLoggedOn = -1;
}

bool TSettings::Save() {
  FStore->beginGroup(StrGroup);
  // The own fields are written on every Save, so the file holds all three afterwards.
  FStore->setValue(QStringLiteral("Database"), FDatabase);
  FStore->setValue(QStringLiteral("Backup"), FBackup);
  FStore->setValue(QStringLiteral("Language"), FLanguage);
  // Each table row becomes a key of the group, named by its column 0.
  for (TMemRecord* rec = FStrValues->First(); rec; rec = rec->Next()) FStore->setValue(FieldText(rec, 0), FieldText(rec, 1));
  FStore->endGroup();
  FStore->beginGroup(IntGroup);
  FStore->setValue(RegionName, FRegion);
  for (TMemRecord* rec = FIntValues->First(); rec; rec = rec->Next()) FStore->setValue(FieldText(rec, 0), rec->GetIntField(1));
  FStore->endGroup();
  FStore->sync();
  // sync flushes to disk. Its status then says whether writing failed, for example AccessError for
  // a read-only file.
  return FStore->status() == QSettings::NoError;
}

int32_t TSettings::GetSettingI(const QString& Name) const {
  const TMemRecord* rec = FIntValues->ByUnicodeString(0, ToU16View(Name));
  // An unknown name reads as 0, the same as a stored 0.
  return rec ? rec->GetIntField(1) : 0;
}

QString TSettings::GetSettingS(const QString& Name) const {
  const TMemRecord* rec = FStrValues->ByUnicodeString(0, ToU16View(Name));
  return rec ? FieldText(rec, 1) : QString();
}

void TSettings::SetSettingI(const QString& Name, int32_t Value) { FindOrAdd(FIntValues, Name)->SetIntField(1, Value); }

void TSettings::SetSettingS(const QString& Name, const QString& Value) {
  FindOrAdd(FStrValues, Name)->SetUnicodeStringField(1, ToU16View(Value));
}

QString TSettings::GetListLayout(int Index) const {
  // Syncing first picks up a layout another process wrote. The key uses the in-memory FLanguage,
  // so a language change switches to another set of layouts.
  FStore->sync();
  return FStore->value(LayoutKey(FLanguage, Index)).toString();
}

bool TSettings::SetListLayout(int Index, const QString& Value) {
  // Written and flushed at once, without the tables, so Save never touches layouts.
  FStore->setValue(LayoutKey(FLanguage, Index), Value);
  FStore->sync();
  return FStore->status() == QSettings::NoError;
}

QString EnvironmentLanguage(const QStringList& TableCodes) {
  QString locale;
  // The first non-empty variable wins. For example, an unset LC_ALL and LC_MESSAGES with
  // LANG=de_DE.UTF-8 give "de_DE.UTF-8".
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = qEnvironmentVariable(variable);
    if (!locale.isEmpty()) break;
  }
  // A C or POSIX locale stops the lookup, LANGUAGE included.
  if (locale == QLatin1String("C") || locale.startsWith(QLatin1String("C.")) || locale == QLatin1String("POSIX"))
    return {};
  // LANGUAGE entries are tried in order before the locale, with empty parts dropped. With
  // LANGUAGE=de and locale de_AT, "de" already picks the first "de.." code, so the locale is never
  // tried.
  QStringList candidates = qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts);
  candidates << locale;
  for (const QString& candidate : candidates)
    if (const QString code = MatchLocale(candidate, TableCodes); !code.isEmpty()) return code;
  return {};
}

TSettings* Settings() { return Instance; }
void SetSettingsInstance(TSettings* Value) { Instance = Value; }

}  // namespace kvt
