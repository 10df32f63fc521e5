#pragma once
// TSettings: the program's settings, one object for the whole program, kept in an INI file
// ($XDG_CONFIG_HOME/Vardane/KVT/4.ini). Integer and string values live in separate groups
// because loading sorts them into two tables. List layouts are a third group that is read
// and written directly and never passes through the tables, so a Save cannot put back an
// old layout over a newer one.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "DataSet/Text/UnitLocales.h"
#include "DataSet/UnitDataSet.h"

class QSettings;

namespace kvt {

class TSettings {
public:
  // Path: the INI file (empty: the standard place).
  explicit TSettings(QString Path = {});
  ~TSettings();
  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  static QString DefaultPath();

  // Reads the file when it exists; selects the translation language.
  void Load();
  // Writes every value and flushes the file. False when the file could not be written
  // (the caller tells the user).
  bool Save();

  int32_t GetSettingI(const QString& Name) const;
  QString GetSettingS(const QString& Name) const;
  void SetSettingI(const QString& Name, int32_t Value);
  void SetSettingS(const QString& Name, const QString& Value);

  QString GetListLayout(int Index) const;
  // False when the file could not be written.
  bool SetListLayout(int Index, const QString& Value);

  void SetPrivilege(int Value) { FPrivilege = std::max(FPrivilege, Value); }

  const QString& Path() const { return FPath; }
  // The time formats the program shows times with ("hh:mm", "hh:mm:ss"); Load sets them.
  // They belong to the program, not to a locale other threads format with; the date
  // formats are left empty: dates follow the user's locale.
  const TTimeFormats& TimeFormats() const { return FTimeFormats; }

  QString FLanguage;
  int FLoggedOn = 0;
  bool FNoPassword = false;
  bool FFirstRun = false;
  QString FBackup;
  QString FDatabase = QStringLiteral("KVT.fdb");
  int FPrivilege = 0;
  int FRegion = 0;
  IMemDataSet FIntValues;  // "Name:str#Value:int"
  IMemDataSet FStrValues;  // "Name:str#Value:str"

private:
  QString FPath;
  std::unique_ptr<QSettings> FStore;
  TTimeFormats FTimeFormats;
};

// The table's language the user's environment asks for, for a first start that has no
// language saved: the entries of LANGUAGE (unless the locale is C or POSIX), then the first
// of LC_ALL, LC_MESSAGES and LANG that is set. "de_DE.UTF-8" picks "deDE"; a language the
// table has for another country ("de_AT") picks its first column of that language. Empty
// when nothing matches.
QString EnvironmentLanguage(const QStringList& TableCodes);

// The one settings object of the running program (null before start-up made it).
TSettings* Settings();
void SetSettingsInstance(TSettings* Instance);

}  // namespace kvt
