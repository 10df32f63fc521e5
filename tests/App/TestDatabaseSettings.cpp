// The settings frame's database section: the choice of a file or a server, the password
// kept out of the settings file, "Test connection" on a worker while the frame stays busy,
// and the engine's words for a wrong password from a private server.
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "App/AppTestSupport.h"
#include "App/UnitDatabaseSettings.h"
#include "App/UnitSettings.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitTranslate.h"
#include "Store/FirebirdTestServer.h"
#include "Store/UnitDatabaseAccess.h"
#include "Store/UnitDI4720Database.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt::test {
namespace {

// Each test gets a fresh settings file in its own temporary folder, registered as the global
// settings instance. FDir is declared before FSettings, so the folder is destroyed after the
// settings object that writes into it.
class DatabaseSettingsTest : public TAppTest {
protected:
  // Translations and the recorded messages and beeps are cleared, so the counts a test checks
  // start from zero.
  void SetUp() override {
    ResetTranslations();
    ResetRecordedUI();
    // Passwords go to the file: no keyring in these tests.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    FSettings = std::make_unique<TSettings>(FDir.path() + QStringLiteral("/4.ini"));
    FSettings->FRegion = 1;
    // TearDown clears the global pointer before the fixture destroys FSettings, so no later test
    // sees a dangling instance.
    SetSettingsInstance(FSettings.get());
  }
  void TearDown() override { SetSettingsInstance(nullptr); }
  // Only the settings slot of the frame context is filled; the four other slots are null.
  TFrameContext Context() const { return {nullptr, nullptr, nullptr, nullptr, FSettings.get()}; }
  // QLineEdit::setText emits textChanged but not textEdited, so textEdited is emitted by hand to
  // reach the handlers that react only to the user's typing.
  static void Type(QLineEdit* Edit, const QString& Text) {
    Edit->setText(Text);
    emit Edit->textEdited(Text);
  }
  // Reads the file as it is on disk, or returns an empty string when it cannot be opened. Used to
  // prove that the password never reaches it.
  QString SettingsFileText() const {
    QFile file(FSettings->Path());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  QTemporaryDir FDir;
  std::unique_ptr<TSettings> FSettings;
};

TEST_F(DatabaseSettingsTest, AServerWithItsUserIsSavedThePasswordKeptApartAndARestartAsked) {
  TfraSettings frame(nullptr, Context());
  int restarts = 0;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  // The denomination fetch answers false at once, so saving does no other work.
  frame.FFetchDenominations = [](int, const std::atomic<bool>&) { return false; };
  TDatabaseSection& section = *frame.pnlDatabase;
  EXPECT_TRUE(section.rbLocal->isChecked());  // a file here by default
  EXPECT_EQ(section.edFile->text(), QStringLiteral("KVT.fdb"));
  EXPECT_FALSE(section.edServer->isEnabled());
  EXPECT_FALSE(section.edPassword->isEnabled());
  // Nothing has changed yet, so Save stays disabled until the server choice below.
  EXPECT_FALSE(frame.btnSave->Enabled());

  section.rbServer->setChecked(true);
  EXPECT_TRUE(frame.btnSave->Enabled());
  EXPECT_FALSE(section.edFile->isEnabled());
  Type(section.edServer, QStringLiteral(" cash-server/3051:/srv/kvt/KVT.fdb "));
  Type(section.edUser, QStringLiteral("kasse"));
  Type(section.edPassword, QStringLiteral("hunter2"));
  // DoSave stores the password through a job that finishes later. Events are pumped until that job
  // ends; only then are the settings, the message and the file checked.
  frame.DoSave();
  ASSERT_TRUE(RunEventsUntil([&] { return !section.PasswordJob().Running(); }));

  EXPECT_EQ(FSettings->FDatabase, QStringLiteral("cash-server/3051:/srv/kvt/KVT.fdb"));
  EXPECT_EQ(FSettings->GetSettingS(QStringLiteral("DatabaseUser")), QStringLiteral("kasse"));
  // One save asks for exactly one restart and shows exactly one message, the restart notice.
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(RecordedUI().FMessages.size(), 1);
  EXPECT_EQ(RecordedUI().FMessages[0], TranslateText(QStringLiteral("Database_NeedRestart")));
  EXPECT_TRUE(section.edPassword->text().isEmpty());
  EXPECT_FALSE(SettingsFileText().contains(QStringLiteral("hunter2")));
  EXPECT_TRUE(SettingsFileText().contains(QStringLiteral("cash-server/3051:/srv/kvt/KVT.fdb")));
  // The password is looked up by the pair of trimmed database and user, with a five-second limit
  // on the lookup.
  EXPECT_EQ(DatabasePassword(*FSettings, "cash-server/3051:/srv/kvt/KVT.fdb", "kasse", std::chrono::seconds(5)),
            "hunter2");

  // A new frame shows what was saved; the password is kept, not shown.
  TfraSettings again(nullptr, Context());
  EXPECT_TRUE(again.pnlDatabase->rbServer->isChecked());
  EXPECT_EQ(again.pnlDatabase->edServer->text(), QStringLiteral("cash-server/3051:/srv/kvt/KVT.fdb"));
  EXPECT_EQ(again.pnlDatabase->edUser->text(), QStringLiteral("kasse"));
  EXPECT_TRUE(again.pnlDatabase->edPassword->text().isEmpty());

  // Back to the file: saved, another restart; Undo before a save changes nothing.
  again.pnlDatabase->rbLocal->setChecked(true);
  // The switch back to the file was never saved, so Undo returns to the saved server choice.
  again.DoUndo();
  EXPECT_TRUE(again.pnlDatabase->rbServer->isChecked());
}

TEST_F(DatabaseSettingsTest, TheConnectionTestRunsOnAWorkerWithTheKeptPasswordWhileTheFrameIsBusy) {
  FSettings->FDatabase = QStringLiteral("cash:/srv/kvt/KVT.fdb");
  FSettings->SetSettingS(QStringLiteral("DatabaseUser"), QStringLiteral("kasse"));
  // The password is stored under the pair of database and user before the frame is built. The
  // frame shows an empty field, yet the connection test must receive this value.
  DatabaseSecrets(*FSettings).Store({"cash:/srv/kvt/KVT.fdb", "kasse"}, "kept");
  TfraSettings frame(nullptr, Context());
  TDatabaseSection& section = *frame.pnlDatabase;

  std::mutex lock;
  std::condition_variable released;
  bool go = false;
  std::string seenPassword;
  std::thread::id worker;
  // The test function blocks on the condition variable until the main thread sets go. This holds
  // the worker mid-test, so the busy state can be checked while it runs.
  section.FTest = [&](const TMSDatabaseSettings& Settings) {
    std::unique_lock hold(lock);
    seenPassword = Settings.Password;
    worker = std::this_thread::get_id();
    // The predicate form also covers a notify that arrives before the wait and any spurious
    // wakeup.
    released.wait(hold, [&] { return go; });
    return TConnectionTest{false, QStringLiteral("refused: the engine's words")};
  };
  QTest::mouseClick(section.btnTest, Qt::LeftButton);
  EXPECT_TRUE(section.Testing());
  EXPECT_FALSE(section.btnTest->isEnabled());
  EXPECT_EQ(section.lblTestResult->text(), Translate(QStringLiteral("Database_Testing")));
  EXPECT_TRUE(frame.IsBusy());  // the frame cannot be left meanwhile
  // Starting a test beeps once.
  EXPECT_EQ(RecordedUI().FBeeps, 1);
  {
    std::lock_guard hold(lock);
    go = true;
  }
  // The lock is released before notifying, so the woken worker can take it at once.
  released.notify_all();
  // The worker's result reaches the widgets through the event loop, so events are pumped until the
  // section leaves its testing state.
  ASSERT_TRUE(RunEventsUntil([&] { return !section.Testing(); }));
  EXPECT_EQ(seenPassword, "kept");
  // The test function ran on a thread other than the main one.
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(section.lblTestResult->text(), QStringLiteral("refused: the engine's words"));
  EXPECT_TRUE(section.btnTest->isEnabled());
  EXPECT_FALSE(frame.IsBusy());
}

TEST_F(DatabaseSettingsTest, ALocalFileIsCheckedWithoutBeingCreated) {
  const std::string missing = (FDir.path() + QStringLiteral("/new.fdb")).toStdString();
  // The settings are database, user and password; a local file needs no user or password.
  const TConnectionTest created = TestDatabaseConnection({missing, {}, {}});
  EXPECT_TRUE(created.Connected);
  EXPECT_EQ(created.Text, Translate(QStringLiteral("Database_WillBeCreated")));
  // The check reports that a file in an existing folder would be created, but it does not create
  // it.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(missing)));
  const TConnectionTest noFolder = TestDatabaseConnection({"/nonexistent-kvt-folder/KVT.fdb", {}, {}});
  EXPECT_FALSE(noFolder.Connected);
  // A missing folder fails, and the text names that folder.
  EXPECT_TRUE(noFolder.Text.contains(QStringLiteral("/nonexistent-kvt-folder"))) << noFolder.Text.toStdString();
}

TEST_F(DatabaseSettingsTest, AServerAnswersTheRightPasswordWithItsFactsAndAWrongOneInTheEnginesWords) {
  TFirebirdTestServer server;
  const std::string database = server.DatabaseName("shared.fdb");
  // Databases on a server are made by its administrator; the store adds its tables.
  TDBConnectParams params = server.Params("shared.fdb");
  // The database is created on the test server first; opening it through the store then adds the
  // store's tables.
  TDBDatabase(params).Create();
  TMSDatabase4720({database, "SYSDBA", server.Password()}).OpenDB();

  const TConnectionTest good = TestDatabaseConnection({database, "SYSDBA", server.Password()});
  EXPECT_TRUE(good.Connected) << good.Text.toStdString();
  // A database with tables but no records yet reports zero counts, hence ", 0 " in the text.
  EXPECT_TRUE(good.Text.contains(QStringLiteral(", 0 "))) << good.Text.toStdString();  // no counts yet

  const TConnectionTest wrong = TestDatabaseConnection({database, "SYSDBA", "not-the-password"});
  EXPECT_FALSE(wrong.Connected);
  // The store's words, then the engine's own text.
  EXPECT_TRUE(wrong.Text.contains(QLatin1Char('\n'))) << wrong.Text.toStdString();
  EXPECT_TRUE(wrong.Text.contains(QStringLiteral("password"), Qt::CaseInsensitive)) << wrong.Text.toStdString();
}

}  // namespace
}  // namespace kvt::test
