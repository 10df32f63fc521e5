// The settings and about frames: what they offer, what Save and Undo do, the versions shown,
// texts shown literally, addresses opened, and screenshots in English and German.

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include "App/AppTestSupport.h"
#include "App/UnitAbout.h"
#include "App/UnitDownload.h"
#include "App/UnitSettings.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitTranslate.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt::test {
namespace {

void WriteFile(const QString& Name, const QByteArray& Bytes) {
  QDir().mkpath(QFileInfo(Name).absolutePath());
  QSaveFile file(Name);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(Bytes);
  ASSERT_TRUE(file.commit());
}

class FramesTest : public TAppTest {
protected:
  QTemporaryDir FDir;
  std::unique_ptr<TSettings> FSettings;

  void SetUp() override {
    ResetTranslations();
    ResetRecordedUI();
    FSettings = std::make_unique<TSettings>(FDir.path() + QStringLiteral("/4.ini"));
    SetSettingsInstance(FSettings.get());
    SetDownloadLimits({1, 1, 1024 * 1024});
    WriteFile(DenominationsFile(),
              StoredZip({{QStringLiteral("denoms.mds"), QByteArray(64, '\1')},
                         {QStringLiteral("denoms2_enEN.txt"), "Denomination list 2026-11 (EUR)"},
                         {QStringLiteral("denoms2_deDE.txt"), "Stückelungsliste 2026-11 (EUR)"}}));
    WriteFile(FirmwareFile(), StoredZip({{QStringLiteral("firmwares_enEN.txt"), "Scale firmware 4.20"}}));
  }
  void TearDown() override {
    SetSettingsInstance(nullptr);
    SetTranslationLanguage(QStringLiteral("enEN"));
    ResetTranslations();
    QFile::remove(DenominationsFile());
    QFile::remove(FirmwareFile());
  }
  void UseLanguage(const char* Code) {
    FSettings->FLanguage = QString::fromLatin1(Code);
    SetTranslationLanguage(FSettings->FLanguage);
  }
};

TEST_F(FramesTest, RegionsUpToTheFirstGapSortedByText) {
  UseTranslationTable(MakeTranslationTable({{"Region_1", "Norway", "", ""},
                                            {"Region_2", "Austria", "", ""},
                                            {"Region_3", "Germany", "", ""},
                                            {"Region_5", "Skipped", "", ""}}));
  const auto regions = RegionChoices();
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0], std::make_pair(QStringLiteral("Austria"), 2));
  EXPECT_EQ(regions[2], std::make_pair(QStringLiteral("Norway"), 1));
}

TEST_F(FramesTest, VersionTextsPreferTheLanguage) {
  EXPECT_EQ(ListVersionText(DenominationsFile(), QStringLiteral("denoms2_"), QStringLiteral("deDE"), QStringLiteral("denoms.txt")),
            QStringLiteral("Stückelungsliste 2026-11 (EUR)"));
  EXPECT_EQ(ListVersionText(DenominationsFile(), QStringLiteral("denoms2_"), QStringLiteral("nlNL"), QStringLiteral("denoms.txt")),
            QStringLiteral("Denomination list 2026-11 (EUR)"));
  EXPECT_EQ(ListVersionText(FirmwareFile(), QStringLiteral("nothing_"), QStringLiteral("deDE"), {}), QString());
  EXPECT_EQ(ListVersionText(FDir.path() + QStringLiteral("/none.dat"), QStringLiteral("x_"), QStringLiteral("enEN"), {}),
            std::nullopt);
  WriteFile(FirmwareFile(), "PK\3\4 damaged");
  EXPECT_EQ(ListVersionText(FirmwareFile(), QStringLiteral("firmwares_"), QStringLiteral("enEN"), {}), std::nullopt);
}

TEST_F(FramesTest, SettingsFrameOffersWhatTheTableHolds) {
  UseLanguage("deDE");
  TfraSettings frame;
  EXPECT_EQ(frame.cbLanguage->count(), 3);
  EXPECT_EQ(frame.cbLanguage->currentText(), QStringLiteral("Deutsch"));
  EXPECT_EQ(frame.cbRegions->count(), 6);
  EXPECT_EQ(frame.cbRegions->currentIndex(), -1);
  EXPECT_EQ(frame.cbRegions->itemText(0), QStringLiteral("Dänemark"));
  EXPECT_EQ(frame.lblDenomVersion->text(), QStringLiteral("Stückelungsliste 2026-11 (EUR)"));
  EXPECT_EQ(frame.lblFirmwareversion->text(), QStringLiteral("Scale firmware 4.20"));
  EXPECT_FALSE(frame.btnSave->Enabled());
  EXPECT_FALSE(frame.btnUndo->Enabled());

  EXPECT_TRUE(frame.IsBusy());  // no region yet: the frame must not be left
  EXPECT_EQ(RecordedUI().FMessages, QStringList{QStringLiteral("Bitte wählen Sie zuerst Ihre Region.")});
  frame.cbRegions->setCurrentIndex(frame.cbRegions->findData(4));
  EXPECT_TRUE(frame.btnSave->Enabled());
  EXPECT_TRUE(frame.btnUndo->Enabled());
}

TEST_F(FramesTest, SaveWithTheSameLanguageStoresTheRegion) {
  TfraSettings frame;
  int restarts = 0;
  QList<int> fetched;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  frame.FFetchDenominations = [&](int Region) { fetched << Region; };
  frame.cbRegions->setCurrentIndex(frame.cbRegions->findData(2));
  frame.DoSave();
  EXPECT_EQ(FSettings->FRegion, 2);
  EXPECT_EQ(fetched, QList<int>{2});
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(frame.btnSave->Enabled());
  EXPECT_FALSE(frame.IsBusy());
  TSettings reread(FSettings->Path());
  reread.Load();
  EXPECT_EQ(reread.FRegion, 2);
  EXPECT_TRUE(RecordedUI().FMessages.isEmpty());
}

TEST_F(FramesTest, LanguageChangeSavesAndAsksForARestart) {
  FSettings->FRegion = 1;
  TfraSettings frame;
  int restarts = 0;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  frame.FFetchDenominations = [](int) {};
  frame.cbLanguage->setCurrentIndex(frame.cbLanguage->findData(PackLanguageId(QStringLiteral("nlNL"))));
  frame.DoSave();
  EXPECT_EQ(FSettings->FLanguage, QStringLiteral("nlNL"));
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(RecordedUI().FMessages.size(), 1);
  EXPECT_TRUE(RecordedUI().FMessages[0].contains(QLatin1Char('\n')));  // "<br>" became a line break
}

TEST_F(FramesTest, UndoSelectsTheCurrentLanguageAgain) {
  TfraSettings frame;
  frame.cbLanguage->setCurrentIndex(2);
  EXPECT_TRUE(frame.btnUndo->Enabled());
  frame.DoUndo();
  EXPECT_EQ(frame.cbLanguage->currentData().toInt(), PackLanguageId(QStringLiteral("enEN")));
  EXPECT_FALSE(frame.btnUndo->Enabled());
}

TEST_F(FramesTest, StoredTextIsShownLiterally) {
  WriteFile(FirmwareFile(), StoredZip({{QStringLiteral("firmwares_enEN.txt"), "<b>x</b>"}}));
  TfraSettings frame;
  EXPECT_EQ(frame.lblFirmwareversion->text(), QStringLiteral("<b>x</b>"));
  EXPECT_EQ(frame.lblFirmwareversion->textFormat(), Qt::PlainText);
  QLabel rich(QStringLiteral("<b>x</b>"));
  rich.setFont(frame.lblFirmwareversion->font());
  EXPECT_GT(frame.lblFirmwareversion->sizeHint().width(), rich.sizeHint().width() * 3);
}

TEST_F(FramesTest, AboutOpensOnlyWebAddresses) {
  TfraAbout frame;
  EXPECT_EQ(frame.lblVersionName->text(), QStringLiteral("KVT cash office"));
  EXPECT_TRUE(frame.lblVersionNumber->text().startsWith(QStringLiteral("Version 0.")));
  QTest::mouseClick(frame.FLinks[1], Qt::LeftButton);
  ASSERT_EQ(RecordedUI().FOpened.size(), 1);
  EXPECT_EQ(RecordedUI().FOpened[0].toString(), Translate(QStringLiteral("ManualURL")));
  frame.FLinks[2]->setText(QStringLiteral("ServiceSupportURL"));  // a key that was not translated
  QTest::mouseClick(frame.FLinks[2], Qt::LeftButton);
  frame.FLinks[2]->setText(QStringLiteral("file:///etc/passwd"));
  QTest::mouseClick(frame.FLinks[2], Qt::LeftButton);
  EXPECT_EQ(RecordedUI().FOpened.size(), 1);
}

TEST_F(FramesTest, Screenshots) {
  for (const char* language : {"enEN", "deDE"}) {
    SCOPED_TRACE(language);
    UseLanguage(language);
    TfraSettings settings;
    settings.resize(900, 560);
    EXPECT_TRUE(MatchesGolden(Screenshot(settings), QStringLiteral("app-settings-%1").arg(QLatin1String(language))));
    // Save and Undo sit right under the drop-downs, ending flush with them; the bar's light
    // grey is within the screenshot tolerance, so its place is checked here.
    const auto* panel = settings.findChild<QWidget*>(QStringLiteral("pnlCommands"));
    ASSERT_NE(panel, nullptr);
    const auto* bar = panel->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(bar, nullptr);
    const QRect fields = settings.cbRegions->geometry();
    const QRect commands(bar->mapTo(&settings, QPoint(0, 0)), bar->size());
    EXPECT_EQ(commands.right(), fields.right());
    EXPECT_GE(commands.top(), fields.bottom());
    EXPECT_LT(commands.top(), fields.bottom() + 20);
    FSettings->FRegion = 4;  // with a region the hint on the right goes away
    TfraSettings chosen;
    chosen.resize(900, 560);
    EXPECT_TRUE(MatchesGolden(Screenshot(chosen), QStringLiteral("app-settings-region-%1").arg(QLatin1String(language))));
    FSettings->FRegion = 0;
    TfraAbout about;
    about.resize(900, 560);
    EXPECT_TRUE(MatchesGolden(Screenshot(about), QStringLiteral("app-about-%1").arg(QLatin1String(language))));
  }
}

}  // namespace
}  // namespace kvt::test
