// Backups and the audit trail in the application, on a temporary embedded database: the
// settings frame's backups section ("Backup now" while the frame stays busy, "Restore..." into
// a new file followed by a restart), the rule of the automatic backups on an injected clock,
// and the count details' block "History".
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "App/AppTestSupport.h"
#include "App/UnitBackupSettings.h"
#include "App/UnitBackups.h"
#include "App/UnitCountDetailBlock.h"
#include "App/UnitCountDetailsFrame.h"
#include "App/UnitCountHistory.h"
#include "App/UnitQtText.h"
#include "App/UnitSettings.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitTranslate.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt::test {
namespace {

const TDateTime Today = EncodeDateTime(2026, 12, 14, 9, 0, 0);
constexpr std::time_t TodayUtc = 1797238800;  // any fixed moment: the rows' MOMENT

class BackupsAppTest : public TFrameTest {
protected:
  static void SetUpTestSuite() {
    TFrameTest::SetUpTestSuite();
    TestRoot();  // the engine's private lock directory, before its first use
  }
  void SetUp() override {
    TFrameTest::SetUp();
    FSettings->FRegion = 1;
    FData = std::make_unique<TTempDirectory>(TestRoot(), "backups-app");
    std::filesystem::create_directories(FData->Path() / "data");
    FSettings->FDatabase = QString::fromStdString(LiveFile().string());
    FStore = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{LiveFile().string(), {}, {}},
                                               TStoreAuditSettings{"Kasse 1", [this] { return FUtc; }});
    for (int i = 0; i < 2; ++i) StoreCount(*FStore, MakeCount(CountTime + i, 2 + i), "3680");
    FService = std::make_unique<TBackupService>(
        TBackupServiceOptions{FStore->Settings(), Folder(), {"Kasse 1", {}}, [this] { return FClock; }});
  }
  void TearDown() override {
    FService.reset();
    FStore.reset();
    TFrameTest::TearDown();
  }

  std::filesystem::path LiveFile() const { return FData->Path() / "data" / "KVT.fdb"; }
  std::filesystem::path Folder() const { return FData->Path() / "backups"; }
  TFrameContext BackupContext() {
    TFrameContext context = Context();
    context.Store = FStore.get();
    context.Backups = FService.get();
    return context;
  }
  // The events the service tells from now on.
  std::vector<TBackupEvent::TKind>& Watch() {
    FService->Subscribe([this](const TBackupEvent& Event) {
      if (Event.Kind != TBackupEvent::beProgress) FKinds.push_back(Event.Kind);
    });
    return FKinds;
  }
  bool Finished() { return RunEventsUntil([&] { return !FService->Busy(); }, std::chrono::seconds(60)); }
  static int Counts(const std::filesystem::path& Database) {
    TMSDatabase4720 store({Database.string(), {}, {}});
    return store.CountList()->GetRecordCount();
  }

  std::unique_ptr<TTempDirectory> FData;
  std::unique_ptr<TMSDatabase4720> FStore;
  std::unique_ptr<TBackupService> FService;
  std::vector<TBackupEvent::TKind> FKinds;
  TDateTime FClock = Today;
  std::time_t FUtc = TodayUtc;
};

// "Backup now": the backup runs on a worker while the frame cannot be left (it says why),
// and lands verified in the list with the number of counts it holds.
TEST_F(BackupsAppTest, BackupNowMakesAVerifiedBackupListedWhileTheFrameIsBusy) {
  TfraSettings frame(nullptr, BackupContext());
  TBackupSection& section = *frame.pnlBackups;
  ASSERT_TRUE(RunEventsUntil([&] { return !section.ListJob().Running(); }));
  EXPECT_EQ(section.lvBackups->topLevelItemCount(), 0);
  EXPECT_EQ(section.lblBackupState->text(), Translate(QStringLiteral("Backup_None")));
  EXPECT_FALSE(frame.IsBusy());

  QTest::mouseClick(section.btnBackupNow, Qt::LeftButton);
  EXPECT_TRUE(FService->Busy());
  EXPECT_FALSE(section.btnBackupNow->isEnabled());
  EXPECT_FALSE(section.btnRestore->isEnabled());
  EXPECT_FALSE(section.pbBackup->isHidden());
  EXPECT_TRUE(frame.IsBusy());
  ASSERT_EQ(RecordedUI().FMessages.size(), 1);
  EXPECT_EQ(RecordedUI().FMessages[0], TranslateText(QStringLiteral("Backup_Busy")));
  QTest::mouseClick(section.btnBackupNow, Qt::LeftButton);  // one at a time
  EXPECT_EQ(RecordedUI().FBeeps, 0);                        // (the button is disabled)

  ASSERT_TRUE(Finished());
  ASSERT_TRUE(RunEventsUntil([&] { return section.lvBackups->topLevelItemCount() == 1; }));
  const std::vector<TBackupInfo> backups = ListBackups(Folder(), "KVT");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].Verified);
  EXPECT_EQ(backups[0].File.filename(), "KVT-2026-12-14-090000.fbk");
  EXPECT_EQ(section.lvBackups->topLevelItem(0)->text(2), QStringLiteral("Verified, 2 counts"));
  EXPECT_EQ(section.lblBackupState->text(), QStringLiteral("Backup KVT-2026-12-14-090000.fbk made and verified."));
  EXPECT_TRUE(section.pbBackup->isHidden());
  EXPECT_TRUE(section.btnBackupNow->isEnabled());
  EXPECT_FALSE(frame.IsBusy());
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
  const IMemDataSet audit = FStore->AuditList();
  ASSERT_GT(audit->GetRecordCount(), 0);
  EXPECT_EQ(audit->Last()->GetUtf8FieldNC("EVENT"), "backup_made");
  EXPECT_EQ(audit->Last()->GetUtf8FieldNC("DESK"), "Kasse 1");
}

// "Restore...": the chosen backup goes into a new file beside the database in use (a file of
// the name it would take is left alone too), the "Database" setting names it, and the
// program restarts; the live database is untouched. A restore the user declines starts nothing.
TEST_F(BackupsAppTest, RestoreGoesIntoANewFileNamedByTheDatabaseSettingThenRestarts) {
  ASSERT_TRUE(FService->BackupNow());
  ASSERT_TRUE(Finished());
  const std::vector<TBackupInfo> backups = ListBackups(Folder(), "KVT");
  ASSERT_EQ(backups.size(), 1u);
  StoreCount(*FStore, MakeCount(CountTime + 5, 4), "3680");  // after the backup
  const std::filesystem::path taken = LiveFile().parent_path() / "KVT-2026-12-14-090000.fdb";
  std::ofstream(taken) << "someone's file";

  TfraSettings frame(nullptr, BackupContext());
  int restarts = 0;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  TBackupSection& section = *frame.pnlBackups;
  const QString chosen = QString::fromStdString(backups[0].File.string());
  RecordedUI().FFileAnswers = {chosen, chosen};
  RecordedUI().FConfirmAnswers = {false, true};
  QTest::mouseClick(section.btnRestore, Qt::LeftButton);  // declined
  EXPECT_FALSE(FService->Busy());
  QTest::mouseClick(section.btnRestore, Qt::LeftButton);
  EXPECT_TRUE(FService->Busy());
  EXPECT_TRUE(frame.IsBusy());
  ASSERT_EQ(RecordedUI().FFileChoices.size(), 2);
  EXPECT_EQ(RecordedUI().FFileChoices[0].Mode, TFileChoice::TMode::Open);
  EXPECT_EQ(RecordedUI().FFileChoices[0].Start, QString::fromStdString(Folder().string()));
  ASSERT_TRUE(Finished());

  const std::filesystem::path target = LiveFile().parent_path() / "KVT-2026-12-14-090000-2.fdb";
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(FSettings->FDatabase, QString::fromStdString(target.string()));
  TSettings saved(FSettings->Path());
  saved.Load();
  EXPECT_EQ(saved.FDatabase, QString::fromStdString(target.string()));
  ASSERT_EQ(RecordedUI().FMessages.size(), 4);  // the question twice, busy, then the restart
  EXPECT_EQ(RecordedUI().FMessages[1], TranslateText(QStringLiteral("Restore_Confirm"))
                                           .arg(QStringLiteral("KVT-2026-12-14-090000.fbk"),
                                                QString::fromStdString(target.string())));
  EXPECT_EQ(RecordedUI().FMessages[2], TranslateText(QStringLiteral("Restore_Busy")));
  EXPECT_EQ(RecordedUI().FMessages.back(),
            TranslateText(QStringLiteral("Restore_NeedRestart")).arg(QString::fromStdString(target.string())));
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
  std::ifstream left(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "someone's file");
  EXPECT_EQ(FStore->CountList()->GetRecordCount(), 3);  // the live database as it was
  FStore.reset();
  EXPECT_EQ(Counts(target), 2);
}

// A backup that fails is told in the section, and in a box only when the user asked for it.
TEST_F(BackupsAppTest, AFailedBackupIsToldInABoxOnlyWhenTheUserAskedForIt) {
  std::ofstream(Folder().string()) << "a file where the folder should be";
  TfraSettings frame(nullptr, BackupContext());
  TBackupSection& section = *frame.pnlBackups;
  ASSERT_TRUE(FService->BackupNow(true));
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(section.lblBackupState->text().startsWith(QStringLiteral("The backup failed: ")));
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());
  QTest::mouseClick(section.btnBackupNow, Qt::LeftButton);
  ASSERT_TRUE(Finished());
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_EQ(RecordedUI().FErrors[0], section.lblBackupState->text());
}

// The desk's name: saved with Save, the store takes it at the next start (a restart is
// asked for); Undo shows what is saved, empty for the host name.
TEST_F(BackupsAppTest, TheDesksNameIsSavedAndAsksForARestart) {
  TfraSettings frame(nullptr, BackupContext());
  int restarts = 0;
  frame.FOnRestartNeeded = [&] { ++restarts; };
  frame.FFetchDenominations = [](int, const std::atomic<bool>&) { return false; };
  EXPECT_TRUE(frame.edDesk->text().isEmpty());
  frame.edDesk->setText(QStringLiteral(" Kasse 7 "));
  emit frame.edDesk->textEdited(frame.edDesk->text());
  EXPECT_TRUE(frame.btnSave->Enabled());
  frame.DoSave();
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(RecordedUI().FMessages.size(), 1);
  EXPECT_EQ(RecordedUI().FMessages[0], TranslateText(QStringLiteral("Desk_NeedRestart")));
  TSettings saved(FSettings->Path());
  saved.Load();
  EXPECT_EQ(DeskSetting(saved), QStringLiteral("Kasse 7"));
  EXPECT_EQ(AuditSettingsOf(saved).Desk, "Kasse 7");
  TfraSettings again(nullptr, BackupContext());
  EXPECT_EQ(again.edDesk->text(), QStringLiteral("Kasse 7"));
}

TEST(AutomaticBackupRule, ADayAfterTheNewestVerifiedBackup) {
  const auto backup = [](TDateTime Moment, bool Verified) {
    TBackupInfo info;
    info.Name = {"KVT", Moment, 1};
    info.Verified = Verified;
    return info;
  };
  const double hour = 1.0 / 24;
  const struct {
    const char* Name;
    std::vector<TBackupInfo> Backups;
    bool Due;
  } cases[] = {
      {"none", {}, true},
      {"23 hours old", {backup(Today - 23 * hour, true)}, false},
      {"25 hours old", {backup(Today - 25 * hour, true)}, true},
      {"an old one and a fresh one", {backup(Today - 30, true), backup(Today - hour, true)}, false},
      {"the fresh one not verified", {backup(Today - 30, true), backup(Today - hour, false)}, true},
      {"made after now (the clock went back)", {backup(Today + hour, true)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AutomaticBackupDue(c.Backups, Today), c.Due) << c.Name;
}

// The automatic backup on the service's clock: the first start backs up, a start an hour
// later does not, one a day and an hour later does.
TEST_F(BackupsAppTest, AnAutomaticBackupIsMadeOnlyWhenTheNewestIsADayOld) {
  std::vector<TBackupEvent::TKind>& kinds = Watch();
  for (const double later : {0.0, 1.0 / 24, 25.0 / 24}) {
    FClock = Today + later;
    ASSERT_TRUE(FService->BackupIfDue());
    ASSERT_TRUE(Finished());
  }
  EXPECT_EQ(kinds, (std::vector<TBackupEvent::TKind>{TBackupEvent::beStarted, TBackupEvent::beBackedUp,
                                                     TBackupEvent::beStarted, TBackupEvent::beSkipped,
                                                     TBackupEvent::beStarted, TBackupEvent::beBackedUp}));
  std::vector<std::string> names;
  for (const TBackupInfo& b : ListBackups(Folder(), "KVT")) names.push_back(b.File.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"KVT-2026-12-14-090000.fbk", "KVT-2026-12-15-100000.fbk"}));
}

// The block "History" of a count: its audit rows as they were written, in local time, with
// the desk, the user, what happened, and the change of a field as "old -> new", all in the
// user's words (a status by its name).
TEST_F(BackupsAppTest, TheHistoryBlockShowsTheCountsAuditRows) {
  const int32_t id = FStore->CountList()->First()->GetIntFieldN("ID");
  FUtc += 60;
  ASSERT_EQ(SetCountsStatus(*FStore, std::vector<int32_t>{id}, 2).Updated.size(), 1u);
  FUtc += 60;
  const IMemDataSet rows = FStore->CountListEmpty();
  TMemRecord* rec = rows->AddRecord();
  rec->SetIntField(rows->GetFieldIndexRaise("ID"), id);
  rec->SetUtf8FieldNC("COMMENT", "checked twice");
  FStore->CountUpdate(rec, false);

  TfraCountDetails frame(nullptr, BackupContext());
  frame.SetData({.Count = DecodeCountDetails(FStore->CountDetailsText(id))});
  frame.SetHistory(FStore->CountHistory(id));
  frame.resize(900, 500);
  frame.show();
  FlushEvents();
  ASSERT_TRUE(RunEventsUntil([&] {
    return std::none_of(frame.FBlocks.begin(), frame.FBlocks.end(),
                        [](const TfraCountDetailBlock* Block) { return Block->SlideTimer().isActive(); });
  }));
  ASSERT_NE(frame.FHistory, nullptr);
  EXPECT_TRUE(frame.FHistory->isVisible());
  EXPECT_EQ(frame.FHistory->GetTitle(), QStringLiteral("History"));
  EXPECT_EQ(frame.FHistory->CountText(), QStringLiteral("3"));
  const IMemDataSet& shown = frame.FHistory->Rows();
  std::vector<std::vector<std::string>> texts;
  for (TMemRecord* row : shown->All()) {
    std::vector<std::string> line;
    for (const char* field : {"Desk", "User", "Event", "Field", "Change"}) line.push_back(row->GetUtf8FieldNC(field));
    texts.push_back(line);
  }
  const std::string user = OperatingSystemUser();
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{
                       {"Kasse 1", user, "Stored", "Source", "3680"},
                       {"Kasse 1", user, "Approved", "Status", "Not approved \u2192 Approved"},
                       {"Kasse 1", user, "Comment changed", "Comment", "checked twice"}}));
  // The moment in local time, as the user's locale writes dates.
  EXPECT_EQ(shown->First()->GetUtf8FieldNC("Moment"),
            LocalMomentText(UtcUnixToLocalDateTime(TodayUtc)).toStdString());
  ASSERT_NE(frame.FHistory->Grid(), nullptr);
  EXPECT_EQ(frame.FHistory->GetRecordCount(), 3);
}

}  // namespace
}  // namespace kvt::test
