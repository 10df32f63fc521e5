// Settings: the round trip through the INI file, list layouts kept in one place, and a
// save that cannot be written being reported.

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "App/AppTestSupport.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"

namespace kvt::test {
namespace {

class SettingsTest : public TAppTest {
protected:
  QTemporaryDir FDir;
  QString Ini() const { return FDir.path() + QStringLiteral("/Vardane/KVT/4.ini"); }
  void TearDown() override { SetTranslationLanguage(QStringLiteral("enEN")); }
};

TEST_F(SettingsTest, DefaultPathFollowsTheConfigHome) {
  EXPECT_EQ(TSettings::DefaultPath(), qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Vardane/KVT/4.ini"));
}

TEST_F(SettingsTest, MissingFileKeepsDefaults) {
  TSettings settings(Ini());
  settings.Load();
  EXPECT_EQ(settings.FDatabase, QStringLiteral("KVT.fdb"));
  EXPECT_EQ(settings.FRegion, 0);
  EXPECT_EQ(settings.FLoggedOn, -1);
  EXPECT_EQ(settings.GetSettingI(QStringLiteral("Anything")), 0);
  EXPECT_EQ(settings.GetSettingS(QStringLiteral("Anything")), QString());
  EXPECT_FALSE(QFile::exists(Ini()));  // loading creates nothing
  EXPECT_EQ(settings.TimeFormats().ShortTimeFormat, "hh:mm");
  EXPECT_EQ(settings.TimeFormats().LongTimeFormat, "hh:mm:ss");
}

TEST_F(SettingsTest, RoundTripKeepsTypesAndSelectsTheLanguage) {
  {
    TSettings settings(Ini());
    settings.FDatabase = QStringLiteral("/srv/kvt/office.fdb");
    settings.FBackup = QStringLiteral("/mnt/backup");
    settings.FLanguage = QStringLiteral("deDE");
    settings.FRegion = 3;
    settings.SetSettingI(QStringLiteral("ScalePort"), 7);
    settings.SetSettingI(QStringLiteral("ScalePort"), 8);  // update, not a second value
    settings.SetSettingS(QStringLiteral("Printer"), QStringLiteral("Desk 2 ünd ß"));
    settings.SetSettingS(QStringLiteral("Number"), QStringLiteral("12"));  // a string that looks like a number
    ASSERT_TRUE(settings.Save());
  }
  TSettings loaded(Ini());
  loaded.Load();
  EXPECT_EQ(loaded.FDatabase, QStringLiteral("/srv/kvt/office.fdb"));
  EXPECT_EQ(loaded.FBackup, QStringLiteral("/mnt/backup"));
  EXPECT_EQ(loaded.FLanguage, QStringLiteral("deDE"));
  EXPECT_EQ(loaded.FRegion, 3);
  EXPECT_EQ(loaded.GetSettingI(QStringLiteral("ScalePort")), 8);
  EXPECT_EQ(loaded.GetSettingS(QStringLiteral("Printer")), QStringLiteral("Desk 2 ünd ß"));
  EXPECT_EQ(loaded.GetSettingS(QStringLiteral("Number")), QStringLiteral("12"));
  EXPECT_EQ(loaded.GetSettingI(QStringLiteral("Number")), 0);  // strings stay strings
  EXPECT_EQ(loaded.FIntValues->GetRecordCount(), 1);          // "Region" has its own field
  EXPECT_EQ(loaded.FStrValues->GetRecordCount(), 2);
  EXPECT_EQ(TranslationLanguage(), QStringLiteral("deDE"));
}

// A layout saved while the program runs must survive the program's later Save, which
// once wrote back the layouts it had loaded at start-up.
TEST_F(SettingsTest, LaterSaveKeepsTheNewestListLayout) {
  TSettings settings(Ini());
  settings.FLanguage = QStringLiteral("enEN");
  ASSERT_TRUE(settings.SetListLayout(20040, QStringLiteral("old")));
  settings.Load();
  ASSERT_TRUE(settings.SetListLayout(20040, QStringLiteral("new")));
  ASSERT_TRUE(settings.Save());
  TSettings again(Ini());
  again.Load();
  EXPECT_EQ(again.GetListLayout(20040), QStringLiteral("new"));
  EXPECT_EQ(again.GetSettingS(QStringLiteral("ListenEN20040")), QString());  // not a generic value
  again.FLanguage = QStringLiteral("deDE");  // layouts are per language
  EXPECT_EQ(again.GetListLayout(20040), QString());
}

TEST_F(SettingsTest, SaveReportsAFileThatCannotBeWritten) {
  const QString blocked = FDir.path() + QStringLiteral("/blocked");
  QFile(blocked).open(QIODevice::WriteOnly);  // a file where the directory should be
  TSettings settings(blocked + QStringLiteral("/4.ini"));
  settings.FRegion = 2;
  EXPECT_FALSE(settings.Save());
  EXPECT_FALSE(settings.SetListLayout(1, QStringLiteral("x")));
}

TEST_F(SettingsTest, DamagedIntegerKeepsItsDefault) {
  QDir().mkpath(QFileInfo(Ini()).absolutePath());
  QFile file(Ini());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[Integers]\nRegion=abc\nDrawer=4\n[Strings]\nDatabase=x.fdb\n");
  file.close();
  TSettings settings(Ini());
  settings.Load();
  EXPECT_EQ(settings.FRegion, 0);
  EXPECT_EQ(settings.GetSettingI(QStringLiteral("Drawer")), 4);
  EXPECT_EQ(settings.FDatabase, QStringLiteral("x.fdb"));
}

}  // namespace
}  // namespace kvt::test
