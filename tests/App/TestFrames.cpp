// The settings and about frames: what they offer, what Save and Undo do, the versions shown,
// texts shown literally, addresses opened, Tab in reading order, and screenshots in English
// and German. Also the first start's language and the drop-down lists' look.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "App/AppTestSupport.h"
#include "App/UnitAbout.h"
#include "App/UnitDownload.h"
#include "App/UnitFrameParts.h"
#include "App/UnitSettings.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitTranslate.h"
#include "App/UnitBackgroundWork.h"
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
  TFrameContext Context() const { return {nullptr, nullptr, nullptr, nullptr, FSettings.get()}; }
  // A fetch that stores nothing and says so, run where the frame runs it.
  static bool NoFetch(int, const std::atomic<bool>&) { return false; }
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
  TfraSettings frame(nullptr, Context());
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
  TfraSettings frame(nullptr, Context());
  int restarts = 0;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  std::atomic<int> fetched = 0;
  frame.FFetchDenominations = [&](int Region, const std::atomic<bool>&) {
    fetched = Region;
    return false;
  };
  frame.cbRegions->setCurrentIndex(frame.cbRegions->findData(2));
  frame.DoSave();
  EXPECT_EQ(FSettings->FRegion, 2);
  ASSERT_TRUE(RunEventsUntil([&] { return !frame.DenominationsJob().Running(); }));
  EXPECT_EQ(fetched, 2);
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
  TfraSettings frame(nullptr, Context());
  int restarts = 0;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  frame.FFetchDenominations = NoFetch;
  frame.cbLanguage->setCurrentIndex(frame.cbLanguage->findData(PackLanguageId(QStringLiteral("nlNL"))));
  frame.DoSave();
  EXPECT_EQ(FSettings->FLanguage, QStringLiteral("nlNL"));
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(RecordedUI().FMessages.size(), 1);
  EXPECT_TRUE(RecordedUI().FMessages[0].contains(QLatin1Char('\n')));  // "<br>" became a line break
}

TEST_F(FramesTest, UndoPutsTheSavedLanguageAndRegionBack) {
  FSettings->FRegion = 3;
  TfraSettings frame(nullptr, Context());
  frame.cbLanguage->setCurrentIndex(2);
  frame.cbRegions->setCurrentIndex(frame.cbRegions->findData(5));
  EXPECT_TRUE(frame.btnUndo->Enabled());
  frame.DoUndo();
  EXPECT_EQ(frame.cbLanguage->currentData().toInt(), PackLanguageId(QStringLiteral("enEN")));
  EXPECT_EQ(frame.cbRegions->currentData().toInt(), 3);
  EXPECT_FALSE(frame.btnUndo->Enabled());
  EXPECT_FALSE(frame.btnSave->Enabled());
}

// A configuration that cannot be written: the user is told, nothing restarts, and the
// choice stays on screen to be saved again; the language in effect stays the old one.
TEST_F(FramesTest, ALanguageChangeThatCannotBeSavedAsksForNoRestart) {
  QFile blocker(FDir.path() + QStringLiteral("/not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  TSettings unwritable(blocker.fileName() + QStringLiteral("/4.ini"));
  unwritable.FRegion = 1;
  TfraSettings frame(nullptr, {nullptr, nullptr, nullptr, nullptr, &unwritable});
  int restarts = 0;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  frame.FFetchDenominations = NoFetch;
  const int dutch = frame.cbLanguage->findData(PackLanguageId(QStringLiteral("nlNL")));
  frame.cbLanguage->setCurrentIndex(dutch);
  frame.DoSave();
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(RecordedUI().FMessages, QStringList{QStringLiteral("The settings could not be saved.")});
  EXPECT_NE(unwritable.FLanguage, QStringLiteral("nlNL"));
  EXPECT_EQ(frame.cbLanguage->currentIndex(), dutch);
  EXPECT_TRUE(frame.btnSave->Enabled());
  EXPECT_FALSE(frame.DenominationsJob().Running());
}

// Save returns at once; the list arrives on a worker while the frame goes on answering,
// and the version shown is then read again. The fetch here waits until the test lets it go.
TEST_F(FramesTest, SaveFetchesTheListInTheBackgroundAndShowsItsVersion) {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false, released = false;
  TfraSettings frame(nullptr, Context());
  frame.FFetchDenominations = [&](int, const std::atomic<bool>&) {
    std::unique_lock guard(lock);
    started = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
    WriteFile(DenominationsFile(), StoredZip({{QStringLiteral("denoms.mds"), QByteArray(64, '\2')},
                                              {QStringLiteral("denoms2_enEN.txt"), "Denomination list 2027-01"}}));
    return true;
  };
  frame.cbRegions->setCurrentIndex(frame.cbRegions->findData(4));
  frame.DoSave();
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return started; });
  }
  // The fetch is under way and waits: the frame still takes input.
  EXPECT_TRUE(frame.DenominationsJob().Running());
  frame.cbRegions->setCurrentIndex(frame.cbRegions->findData(2));
  EXPECT_TRUE(frame.btnSave->Enabled());
  EXPECT_EQ(frame.lblDenomVersion->text(), QStringLiteral("Denomination list 2026-11 (EUR)"));
  {
    const std::lock_guard guard(lock);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(RunEventsUntil([&] { return !frame.DenominationsJob().Running(); }));
  EXPECT_EQ(frame.lblDenomVersion->text(), QStringLiteral("Denomination list 2027-01"));
}

// Tab goes through every control of a frame in reading order: in the settings the two
// choices, Save and Undo under them, then the firmware button; in the about frame the four
// addresses, which Enter opens.
TEST_F(FramesTest, TabFollowsTheReadingOrder) {
  FSettings->FRegion = 2;
  TfraSettings settings(nullptr, Context());
  settings.cbRegions->setCurrentIndex(settings.cbRegions->findData(3));  // Save and Undo can be pressed
  settings.show();
  settings.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&settings));
  settings.cbLanguage->setFocus(Qt::TabFocusReason);
  const auto* bar = dynamic_cast<TModernBar*>(&settings.btnSave->Owner());
  QStringList order;
  for (int i = 0; i < 11; ++i) {
    QWidget* focus = QApplication::focusWidget();
    if (focus == bar) order << bar->FocusItem()->AccessibleName();
    else if (auto* combo = qobject_cast<QComboBox*>(focus)) order << combo->currentText();
    else if (auto* button = qobject_cast<QAbstractButton*>(focus)) order << button->text();
    else order << focus->objectName();
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  // The database section between Save/Undo and the versions: the chosen kind, its field
  // (the server's fields are off while a local file is chosen), Test connection; after the
  // versions the right-hand column: the backups (their buttons are off without a
  // database) and the desk's name.
  EXPECT_EQ(order, (QStringList{QStringLiteral("English"), QStringLiteral("United Kingdom"), QStringLiteral("Save"),
                                QStringLiteral("Undo"), QStringLiteral("File on this computer"), QStringLiteral("edFile"),
                                QStringLiteral("Test connection"), QStringLiteral("Download firmware"),
                                QStringLiteral("lvBackups"), QStringLiteral("edDesk"), QStringLiteral("English")}));
  settings.close();

  TfraAbout about;
  about.show();
  about.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&about));
  about.FLinks[0]->setFocus(Qt::TabFocusReason);
  for (QLabel* link : about.FLinks) {
    EXPECT_EQ(QApplication::focusWidget(), link);
    QTest::keyClick(link, Qt::Key_Return);
    QTest::keyClick(link, Qt::Key_Tab);
  }
  ASSERT_EQ(RecordedUI().FOpened.size(), 4);
  EXPECT_EQ(RecordedUI().FOpened[3].toString(), Translate(QStringLiteral("CheckForUpdatesURL")));
}

// The highlighted entry of an open drop-down list stands out from the others and its text
// from its background (both were white).
TEST_F(FramesTest, TheHighlightedEntryOfADropDownIsReadable) {
  QComboBox combo;
  combo.addItems({QStringLiteral("Euro area"), QStringLiteral("Switzerland"), QStringLiteral("Denmark")});
  combo.resize(260, 26);
  combo.show();
  combo.showPopup();
  QAbstractItemView* list = combo.view();
  ASSERT_TRUE(RunEventsUntil([&] { return list->isVisible(); }));
  list->setCurrentIndex(list->model()->index(1, 0));
  FlushEvents();
  const QImage shot = list->viewport()->grab().toImage();
  shot.save(QStringLiteral(KVT_BINARY_DIR "/visual-screens/app-combo-popup.png"));
  const QRect row = list->visualRect(list->model()->index(1, 0)).intersected(shot.rect());
  ASSERT_FALSE(row.isEmpty());
  // The row's most common colour is its background; enough pixels must differ from it
  // clearly to be its text.
  std::map<QRgb, int> colours;
  for (int y = row.top(); y <= row.bottom(); ++y)
    for (int x = row.left(); x <= row.right(); ++x) ++colours[shot.pixel(x, y)];
  const QColor background(std::max_element(colours.begin(), colours.end(), [](auto& A, auto& B) {
                            return A.second < B.second;
                          })->first);
  EXPECT_NE(background, QColor(Qt::white)) << "the highlight is not painted";
  int text = 0;
  for (int y = row.top(); y <= row.bottom(); ++y)
    for (int x = row.left(); x <= row.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.lightness() - background.lightness()) > 100) ++text;
    }
  EXPECT_GT(text, 20) << "no readable text on the highlight";
  combo.hidePopup();
}

// A first start without a saved language speaks the environment's when the table has it.
TEST_F(FramesTest, AFirstStartTakesTheLanguageOfTheEnvironment) {
  struct TCase {
    const char* Language;  // LANGUAGE
    const char* All;       // LC_ALL
    const char* Lang;      // LANG
    const char* Expected;
  } cases[] = {
      {"", "", "de_DE.UTF-8", "deDE"},
      {"", "", "de_AT.UTF-8@euro", "deDE"},
      {"", "nl_BE", "de_DE.UTF-8", "nlNL"},
      {"nl:de", "", "en_GB.UTF-8", "nlNL"},
      {"fr", "", "de_CH.UTF-8", "deDE"},
      {"de", "C", "de_DE.UTF-8", ""},
      {"", "", "fr_FR.UTF-8", ""},
      {"", "", "C.UTF-8", ""},
  };
  const QStringList table = {QStringLiteral("enEN"), QStringLiteral("deDE"), QStringLiteral("nlNL")};
  for (const TCase& c : cases) {
    qputenv("LANGUAGE", c.Language);
    qputenv("LC_ALL", c.All);
    qputenv("LANG", c.Lang);
    EXPECT_EQ(EnvironmentLanguage(table), QString::fromLatin1(c.Expected)) << c.Language << "|" << c.All << "|" << c.Lang;
  }
  qputenv("LANGUAGE", "");
  qputenv("LC_ALL", "");
  qputenv("LANG", "de_DE.UTF-8");
  TSettings first(FDir.path() + QStringLiteral("/first.ini"));
  first.Load();
  EXPECT_EQ(first.FLanguage, QStringLiteral("deDE"));
  EXPECT_EQ(Translate(QStringLiteral("Save")), QStringLiteral("Speichern"));
  // A language once saved stays, whatever the environment says.
  QSettings(FDir.path() + QStringLiteral("/saved.ini"), QSettings::IniFormat).setValue(QStringLiteral("Strings/Language"), QStringLiteral("nlNL"));
  TSettings saved(FDir.path() + QStringLiteral("/saved.ini"));
  saved.Load();
  EXPECT_EQ(saved.FLanguage, QStringLiteral("nlNL"));
  qputenv("LANG", "C");
  for (const char* variable : {"LC_ALL", "LANGUAGE"}) qunsetenv(variable);
}

TEST(Mnemonics, EachTextGetsALetterOfItsOwn) {
  EXPECT_EQ(WithMnemonics({QStringLiteral("File"), QStringLiteral("Edit"), QStringLiteral("View"), QStringLiteral("Help")}),
            (QStringList{QStringLiteral("&File"), QStringLiteral("&Edit"), QStringLiteral("&View"), QStringLiteral("&Help")}));
  // Taken initials move to the next word's, then to any free letter; "&" stays text.
  EXPECT_EQ(WithMnemonics({QStringLiteral("Datei"), QStringLiteral("Debug"), QStringLiteral("Open log folder"),
                           QStringLiteral("D&D"), QStringLiteral("..")}),
            (QStringList{QStringLiteral("&Datei"), QStringLiteral("D&ebug"), QStringLiteral("&Open log folder"),
                         QStringLiteral("D&&D"), QStringLiteral("..")}));
}

// The bar's button and the frame's title say one word for the settings in every language.
TEST_F(FramesTest, TheSettingsAreCalledOneThingEverywhere) {
  for (const char* language : {"enEN", "deDE", "nlNL"}) {
    UseLanguage(language);
    EXPECT_EQ(Translate(QStringLiteral("Preferences")), Translate(QStringLiteral("Settings"))) << language;
  }
}

TEST_F(FramesTest, StoredTextIsShownLiterally) {
  WriteFile(FirmwareFile(), StoredZip({{QStringLiteral("firmwares_enEN.txt"), "<b>x</b>"}}));
  TfraSettings frame(nullptr, Context());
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
    TfraSettings settings(nullptr, Context());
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
    TfraSettings chosen(nullptr, Context());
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
