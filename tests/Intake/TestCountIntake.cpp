// The count intake against the real embedded database: spooled before it is stored, removed
// once committed, retried with back-off while the database is away, never stored twice after
// a commit that went through unseen or after a crash, set aside when refused for good.

#include <gtest/gtest.h>

#include <fstream>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitDateTime.h"
#include "Intake/IntakeTestSupport.h"
#include "Intake/UnitCountIntake.h"
#include "Intake/UnitNotices.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

const TDateTime Moment = EncodeDateTime(2025, 6, 2, 14, 7, 31);

class CountIntake : public TEmbeddedDatabaseTest {
protected:
  void SetUp() override {
    TEmbeddedDatabaseTest::SetUp();
    FStore = std::make_unique<TMSDatabase4720>(TMSDatabaseSettings{DatabasePath().string(), {}, {}});
    FStoreTarget = std::make_unique<TStoreCountTarget>(*FStore);
    FTarget = std::make_unique<TFlakyTarget>(*FStoreTarget);
  }
  void TearDown() override {
    FIntake.reset();
    FStore.reset();
    TEmbeddedDatabaseTest::TearDown();
  }

  std::filesystem::path SpoolDir() const { return FDirectory->Path() / "spool"; }
  TCountIntake& StartIntake() {
    FIntake.reset();
    FIntake = std::make_unique<TCountIntake>(
        TCountIntakeOptions{SpoolDir(), FTarget.get(), &FTimer, &FNotices});
    FIntake->Subscribe([this](const TIntakeEvent& Event) { FEvents.push_back(Event); });
    return *FIntake;
  }
  TCountSubmission Submission(std::vector<TCountSerial> Serials = {}, int Items = 3) const {
    return {MakeCount(CountTime, Items), "3680", Moment, std::move(Serials)};
  }
  std::vector<std::string> NoticeKeys() const {
    std::vector<std::string> keys;
    for (const TNotice& n : FNotices.All()) keys.push_back(n.Key);
    return keys;
  }
  int Rows() { return FStore->CountList()->GetRecordCount(); }
  std::vector<std::string> StoredSerials(int32_t ID) {
    std::vector<std::string> serials;
    for (const TCountSerial& s : FStoreTarget->SerialsOf(ID)) serials.push_back(s.Serial);
    std::sort(serials.begin(), serials.end());
    return serials;
  }

  std::unique_ptr<TMSDatabase4720> FStore;
  std::unique_ptr<TStoreCountTarget> FStoreTarget;
  std::unique_ptr<TFlakyTarget> FTarget;
  TManualTimer FTimer;
  TNoticeList FNotices;
  std::vector<TIntakeEvent> FEvents;
  std::unique_ptr<TCountIntake> FIntake;
};

const std::vector<TCountSerial> ThreeSerials = {
    {"EUR", 20000, "WA1837264509"}, {"EUR", 20000, "WA1837264518"}, {"EUR", 10000, "UA3108726514"}};

TEST_F(CountIntake, ACountIsOnDiskBeforeItIsStoredAndItsFileGoesOnceCommitted) {
  TCountIntake& intake = StartIntake();
  std::vector<std::string> spooledWhileStoring;
  TSpooledCount seen;
  FTarget->BeforeStore = [&] {
    spooledWhileStoring = FilesWith(SpoolDir(), ".count");
    seen = intake.Spool().Read(spooledWhileStoring.at(0));
  };
  const TIntakeTicket ticket = intake.Submit(Submission(ThreeSerials));

  ASSERT_EQ(spooledWhileStoring.size(), 1u);
  EXPECT_EQ(seen.Source, "3680");
  EXPECT_EQ(seen.Moment, Moment);
  EXPECT_EQ(seen.Serials, ThreeSerials);
  IMemDataSet expected = MakeCount(CountTime);
  expected->SetTimestamp(Moment);  // dated by the submitter
  EXPECT_EQ(EncodeCountDetails(seen.Count), EncodeCountDetails(expected));
  EXPECT_TRUE(FilesWith(SpoolDir(), ".count").empty());
  EXPECT_TRUE(intake.Committed(ticket));
  EXPECT_EQ(intake.State(ticket), isStored);
  EXPECT_EQ(intake.Waiting(), 0u);

  const IMemDataSet rows = FStore->CountList();
  ASSERT_EQ(rows->GetRecordCount(), 1);
  EXPECT_EQ(rows->First()->GetIntFieldN("WHEN"), EncodeWhen(Moment));  // the submitter's moment, not now
  EXPECT_EQ(rows->First()->GetIntFieldN("ID"), intake.StoredID(ticket));
  EXPECT_EQ(StoredSerials(intake.StoredID(ticket)),
            (std::vector<std::string>{"UA3108726514", "WA1837264509", "WA1837264518"}));
  std::vector<TIntakeEvent::TKind> kinds;
  for (const TIntakeEvent& e : FEvents) kinds.push_back(e.Kind);
  // One count waits, is stored, is committed with its serial numbers, and none waits.
  EXPECT_EQ(kinds, (std::vector<TIntakeEvent::TKind>{TIntakeEvent::ieWaiting, TIntakeEvent::ieStored,
                                                      TIntakeEvent::ieCommitted, TIntakeEvent::ieWaiting}));
  EXPECT_TRUE(FNotices.All().empty());
}

// The database refuses writes: the counts wait in the spool, the operator is told once, the
// timer tries again after 1 s, 2 s, 4 s ... up to 60 s, and once the database takes them
// each is stored once, without anything else arriving.
TEST_F(CountIntake, WhileTheDatabaseIsAwayCountsWaitAndAreStoredOnceItIsBack) {
  TCountIntake& intake = StartIntake();
  FTarget->Away = true;
  const TIntakeTicket first = intake.Submit(Submission(ThreeSerials));
  const TIntakeTicket second = intake.Submit(Submission({}, 2));
  EXPECT_EQ(intake.Waiting(), 2u);
  EXPECT_EQ(intake.State(first), isWaiting);
  EXPECT_EQ(FilesWith(SpoolDir(), ".count").size(), 2u);
  EXPECT_EQ(NoticeKeys(), std::vector<std::string>{"Notice_CountsWait"});
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(FTimer.Pending());
    FTimer.Fire();
  }
  EXPECT_EQ(FTimer.Delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(NoticeKeys().size(), 1u);

  FTarget->Away = false;
  FTimer.Fire();
  EXPECT_FALSE(FTimer.Pending());
  EXPECT_EQ(Rows(), 2);
  EXPECT_TRUE(intake.AllCommitted(std::vector<TIntakeTicket>{first, second}));
  EXPECT_EQ(StoredSerials(intake.StoredID(first)).size(), 3u);
  EXPECT_TRUE(FilesWith(SpoolDir(), ".count").empty());
  EXPECT_EQ(NoticeKeys(), (std::vector<std::string>{"Notice_CountsWait", "Notice_CountsStoredAfterWait"}));
  EXPECT_EQ(FNotices.Newest()->Args, std::vector<std::string>{"2"});

  // The back-off starts again at 1 s after the database took a count.
  FTarget->Away = true;
  intake.Submit(Submission());
  EXPECT_EQ(FTimer.Delays.back(), 1s);
}

// A write whose commit went through although the call reported a lost connection: the next
// attempt finds the row (and the serial number) and does not write them again.
TEST_F(CountIntake, AWriteCommittedUnseenIsNotRepeated) {
  TCountIntake& intake = StartIntake();
  FTarget->LoseAfterCommit = 1;
  const TIntakeTicket ticket = intake.Submit(Submission(ThreeSerials));
  EXPECT_EQ(intake.State(ticket), isWaiting);
  FTimer.Fire();
  EXPECT_TRUE(intake.Committed(ticket));
  EXPECT_EQ(Rows(), 1);

  FTarget->LoseAfterCommit = 1;  // now the first serial number's insert
  const TIntakeTicket next = intake.Submit(Submission(ThreeSerials, 2));
  EXPECT_FALSE(intake.Committed(next));
  FTimer.Fire();
  EXPECT_TRUE(intake.Committed(next));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(StoredSerials(intake.StoredID(next)).size(), 3u);
}

// A count the scale still holds after a download that stored it and then failed comes again
// with the next download: the same columns and rows, its details written anew (here its
// time stamp a fraction of a second later, the same WHEN). It keeps its one row. The rule is
// the scale's: a money counter's count is never downloaded twice, and its rows alone prove
// nothing.
TEST_F(CountIntake, AScaleCountDownloadedAgainIsNotStoredTwice) {
  TCountIntake& intake = StartIntake();
  const auto submit = [&](const char* Source, TDateTime When) {
    return intake.Submit({MakeCount(CountTime, 3, u"EUR", 12), Source, When, {}, true});
  };
  const TIntakeTicket first = submit("4720", Moment);
  const TIntakeTicket again = submit("4720", Moment + 0.4 / 86400);
  EXPECT_TRUE(intake.AllCommitted(std::vector<TIntakeTicket>{first, again}));
  EXPECT_EQ(intake.StoredID(again), intake.StoredID(first));
  EXPECT_EQ(Rows(), 1);

  submit("3680", Moment);
  submit("3680", Moment + 0.4 / 86400);
  EXPECT_EQ(Rows(), 3);
}

// What a killed program left in the spool is stored first at the next start: a count the
// database does not have yet is stored, one it has gets only the serial numbers it lacks,
// and one complete already is only removed from the spool.
TEST_F(CountIntake, ReplayStoresWhatTheLastRunLeftWithoutDuplicates) {
  struct TCase {
    const char* Name;
    bool CountStored;
    std::size_t SerialsStored;
  } cases[] = {{"never stored", false, 0}, {"stored, one serial number of three", true, 1}, {"all stored", true, 3}};
  int rows = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FIntake.reset();
    {
      TCountSpool spool(SpoolDir());  // as the killed program left it
      TSpooledCount left{"736-R", Moment, MakeCount(CountTime, 2 + rows), ThreeSerials, {}};
      left.Count->SetTimestamp(Moment);
      spool.Write(spool.NewName(), left);
      if (c.CountStored) {
        const int32_t id = FStoreTarget->StoreCount(left.Count, left.Source, left.Arrival);
        for (std::size_t i = 0; i < c.SerialsStored; ++i) FStoreTarget->InsertSerial(id, ThreeSerials[i]);
      }
    }
    FNotices = TNoticeList();
    TCountIntake& intake = StartIntake();
    EXPECT_EQ(intake.Replay(), 1u);
    ++rows;
    const IMemDataSet counts = FStore->CountList();
    ASSERT_EQ(counts->GetRecordCount(), rows);
    const int32_t id = counts->Last()->GetIntFieldN("ID");
    EXPECT_EQ(counts->Last()->GetIntFieldN("WHEN"), EncodeWhen(Moment));
    EXPECT_EQ(StoredSerials(id), (std::vector<std::string>{"UA3108726514", "WA1837264509", "WA1837264518"}));
    EXPECT_TRUE(FilesWith(SpoolDir(), ".count").empty());
    EXPECT_EQ(NoticeKeys(), std::vector<std::string>{"Notice_SpoolReplay"});
  }
}

// A count taken from the scale's memory is recorded as downloaded, also when it comes back
// from the spool of a killed run; a spool file of the ordinary kind is written exactly as
// earlier versions wrote it (nothing after the dataset), so both versions read each other's
// stored counts, and a file that ends in bytes nobody wrote is set aside as damaged.
TEST_F(CountIntake, TheArrivalOfACountReachesItsAuditRowThroughTheSpool) {
  TSpooledCount stored{"736-R", Moment, MakeCount(CountTime, 2), {}, {}};
  TSpooledCount downloaded{std::string(ScaleCountSource), Moment, MakeCount(CountTime, 3), {}, {},
                           TCountArrival::caDownloaded};
  const std::vector<uint8_t> plain = EncodeSpooledCount(stored), marked = EncodeSpooledCount(downloaded);
  const std::vector<uint8_t> plainDataset = SaveDataSetToBytes(stored.Count);
  ASSERT_GT(plain.size(), plainDataset.size());
  EXPECT_TRUE(std::equal(plainDataset.begin(), plainDataset.end(), plain.end() - plainDataset.size()));
  EXPECT_EQ(DecodeSpooledCount(plain).Arrival, TCountArrival::caStored);
  EXPECT_EQ(DecodeSpooledCount(marked).Arrival, TCountArrival::caDownloaded);
  std::vector<uint8_t> garbled = marked;
  garbled.push_back(0);
  EXPECT_THROW(DecodeSpooledCount(garbled), ESpoolError);

  {
    TCountSpool spool(SpoolDir());  // as a killed program left it
    downloaded.Count->SetTimestamp(Moment);
    spool.Write(spool.NewName(), downloaded);
  }
  TCountIntake& intake = StartIntake();
  EXPECT_EQ(intake.Replay(), 1u);
  TCountSubmission live = Submission();
  const TIntakeTicket ticket = intake.Submit(std::move(live));
  const IMemDataSet audit = FStore->AuditList();
  std::vector<std::pair<int32_t, std::string>> events;
  for (TMemRecord* rec : audit->All()) events.emplace_back(rec->GetIntFieldN("COUNTID"), rec->GetUtf8FieldNC("EVENT"));
  const IMemDataSet counts = FStore->CountList();
  ASSERT_EQ(counts->GetRecordCount(), 2);
  EXPECT_EQ(events, (std::vector<std::pair<int32_t, std::string>>{
                        {counts->First()->GetIntFieldN("ID"), "count_downloaded"},
                        {intake.StoredID(ticket), "count_stored"}}));
}

// A power cut may undo the rename of a synced spool file (its directory is synced only when a
// count has to wait): the count is taken back from its temporary file; a write that never
// finished is dropped.
TEST_F(CountIntake, ACountWhoseRenameWasLostIsReplayedFromItsTemporaryFile) {
  {
    TCountSpool spool(SpoolDir());
    const std::string name = spool.NewName();
    spool.Write(name, {"3390", Moment, MakeCount(CountTime), {}, {}});
    std::filesystem::rename(SpoolDir() / name, SpoolDir() / (name + ".3.tmp"));
    std::ofstream(SpoolDir() / "0000000000000002-1-000002.count.4.tmp") << "KVTSPOOL";
  }
  TCountIntake& intake = StartIntake();
  EXPECT_EQ(intake.Replay(), 1u);
  EXPECT_EQ(Rows(), 1);
  EXPECT_TRUE(FilesWith(SpoolDir(), ".tmp").empty());
  EXPECT_TRUE(FilesWith(SpoolDir(), ".count").empty());
  EXPECT_EQ(intake.SetAside(), 0u);
}

// A count the database refuses for good (too large for its DETAILS column) is set aside in
// the spool with the reason, the operator is told (with a beep), and nothing is retried; the
// counts after it are stored. A spool file that cannot be read is set aside as well.
TEST_F(CountIntake, ARefusedCountIsSetAsideNeverRetriedNorDeleted) {
  TCountIntake& intake = StartIntake();
  const TIntakeTicket refused = intake.Submit(Submission({}, 200));
  const TIntakeTicket stored = intake.Submit(Submission());
  EXPECT_EQ(intake.State(refused), isRefused);
  EXPECT_EQ(intake.State(stored), isStored);
  EXPECT_FALSE(FTimer.Pending());
  EXPECT_EQ(Rows(), 1);
  const std::vector<std::string> aside = FilesWith(SpoolDir(), ".refused");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(intake.SetAside(), 1u);
  const TSpooledCount kept = DecodeSpooledCount(ReadFileToBytes((SpoolDir() / aside[0]).string()));
  EXPECT_NE(kept.Refusal.find("too large"), std::string::npos) << kept.Refusal;
  ASSERT_EQ(FNotices.Size(), 1u);
  EXPECT_EQ(FNotices.Newest()->Key, "Notice_CountRefused");
  EXPECT_TRUE(FNotices.Newest()->Beep);
  EXPECT_EQ(FNotices.Newest()->Severity, nsError);

  // At the next start neither the refused count nor a damaged file is replayed.
  { std::ofstream(SpoolDir() / "0000000000000001-1-000001.count") << "KVTSPOOL and then nothing sensible"; }
  TCountIntake& next = StartIntake();
  EXPECT_EQ(next.Replay(), 0u);
  EXPECT_EQ(FilesWith(SpoolDir(), ".damaged").size(), 1u);
  EXPECT_EQ(next.SetAside(), 2u);
  EXPECT_EQ(FNotices.Newest()->Key, "Notice_SpoolDamaged");
  EXPECT_EQ(Rows(), 1);
}

TEST(CountIntakeFailures, WaitingHelpsOnlyWhereTheDatabaseIsAway) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    bool Permanent;
  } cases[] = {
      {"connection lost", [] { throw EDatabaseError(TDBErrorKind::dekConnection, "lost"); }, false},
      {"lock conflict", [] { throw EDatabaseError(TDBErrorKind::dekUpdateConflict, "lock"); }, false},
      {"file in use", [] { throw EDatabaseError(TDBErrorKind::dekInUse, "in use"); }, false},
      {"other engine error", [] { throw EDatabaseError(TDBErrorKind::dekOther, "disk full"); }, false},
      {"text too long", [] { throw EDatabaseError(TDBErrorKind::dekTruncation, "truncation"); }, true},
      {"not UTF-8", [] { throw EDatabaseError(TDBErrorKind::dekMalformedText, "malformed"); }, true},
      {"count too large", [] { throw EStoreError("The count is too large to store"); }, true},
      {"time beyond 2038", [] { throw EStoreRangeError("The count time cannot be stored"); }, true},
      {"database not opened", [] { throw EStoreOpenError(sofServerFailed, TDBErrorKind::dekConnection, "away", ""); }, false},
  };
  for (const TCase& c : cases) {
    try {
      c.Raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(IsPermanentRefusal(e), c.Permanent) << c.Name;
    }
  }
}

TEST(CountSpoolFormat, ACountSurvivesItsFileAndDamageIsRecognised) {
  TSpooledCount count{"3170", Moment, MakeCount(CountTime, 2), ThreeSerials, "why not"};
  const std::vector<uint8_t> bytes = EncodeSpooledCount(count);
  const TSpooledCount back = DecodeSpooledCount(bytes);
  EXPECT_EQ(back.Source, "3170");
  EXPECT_EQ(back.Moment, Moment);
  EXPECT_EQ(back.Serials, ThreeSerials);
  EXPECT_EQ(back.Refusal, "why not");
  EXPECT_EQ(EncodeCountDetails(back.Count), EncodeCountDetails(count.Count));
  for (std::size_t cut : {std::size_t(0), std::size_t(7), std::size_t(20), bytes.size() - 1}) {
    const std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(DecodeSpooledCount(shorter), std::exception) << cut;
  }
}

}  // namespace
}  // namespace kvt::test
