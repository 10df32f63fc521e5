// The count overview: its rules without widgets (periods in the locale's weeks, WHEN bounds,
// the search, totals beyond 32 bits), and the frame on the program's real modules with a
// temporary embedded database: the lists after a table of periods and searches, checks kept
// across reloads, Approve of a row another desk changed, an edit that writes only its
// column, a count stored meanwhile, its place in the table of frames, and its screenshots.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <set>

#include "App/OverviewTestSupport.h"
#include "App/UnitCountOverviewLogic.h"
#include "App/UnitFrameTable.h"
#include "App/UnitImages.h"
#include "CountDetails/UnitCountDetails.h"
#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitFlatStyle.h"
#include "Visual/UnitLumoEdit.h"

namespace kvt::test {
namespace {

// Sunday, 15 March 2026.
const TDateTime Sunday = EncodeDateTime(2026, 3, 15, 14, 20, 0);

TFormatSettings MondayFirst() {
  TFormatSettings settings = InvariantFormatSettings();
  settings.FirstDayOfWeek = 2;
  settings.ShortDateFormat = "dd.mm.yyyy";
  settings.DateSeparator = u'.';
  settings.DecimalSeparator = u',';
  return settings;
}

TDayRange Days(int Y1, int M1, int D1, int Y2, int M2, int D2) {
  return {EncodeDate(Y1, M1, D1), EncodeDate(Y2, M2, D2)};
}

// ---- the rules --------------------------------------------------------------------------------

TEST(CountOverviewRules, PeriodsFollowTheCalendarAndTheLocalesWeek) {
  const struct {
    const char* Name;
    TCountPeriod Period;
    TDateTime Today;
    int FirstDay;  // 1 Sunday ... 7 Saturday
    TDayRange Expected;
  } cases[] = {
      {"today", TCountPeriod::Today, Sunday, 2, Days(2026, 3, 15, 2026, 3, 15)},
      {"yesterday over a month's end", TCountPeriod::Yesterday, EncodeDate(2026, 3, 1), 2, Days(2026, 2, 28, 2026, 2, 28)},
      {"this week on a Sunday, Monday first", TCountPeriod::ThisWeek, Sunday, 2, Days(2026, 3, 9, 2026, 3, 15)},
      {"last week on a Sunday, Monday first", TCountPeriod::LastWeek, Sunday, 2, Days(2026, 3, 2, 2026, 3, 8)},
      {"this week on a Sunday, Sunday first", TCountPeriod::ThisWeek, Sunday, 1, Days(2026, 3, 15, 2026, 3, 21)},
      {"this week on a Monday, Monday first", TCountPeriod::ThisWeek, EncodeDate(2026, 3, 9), 2,
       Days(2026, 3, 9, 2026, 3, 15)},
      {"this week on a Wednesday, Saturday first", TCountPeriod::ThisWeek, EncodeDate(2026, 3, 11), 7,
       Days(2026, 3, 7, 2026, 3, 13)},
      {"a first day out of range counts as Sunday", TCountPeriod::ThisWeek, Sunday, 0, Days(2026, 3, 15, 2026, 3, 21)},
      {"this month, February of a leap year", TCountPeriod::ThisMonth, EncodeDate(2028, 2, 10), 2,
       Days(2028, 2, 1, 2028, 2, 29)},
      {"last month in January", TCountPeriod::LastMonth, EncodeDate(2026, 1, 5), 2, Days(2025, 12, 1, 2025, 12, 31)},
      {"this month in December", TCountPeriod::ThisMonth, EncodeDate(2025, 12, 5), 2, Days(2025, 12, 1, 2025, 12, 31)},
      {"this year", TCountPeriod::ThisYear, Sunday, 2, Days(2026, 1, 1, 2026, 12, 31)},
      {"last year", TCountPeriod::LastYear, Sunday, 2, Days(2025, 1, 1, 2025, 12, 31)},
  };
  for (const auto& c : cases) {
    const std::optional<TDayRange> days = PeriodDays(c.Period, c.Today, c.FirstDay);
    ASSERT_TRUE(days.has_value()) << c.Name;
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd", days->From) + " " + FormatDateTime("yyyy-mm-dd", days->To),
              FormatDateTime("yyyy-mm-dd", c.Expected.From) + " " + FormatDateTime("yyyy-mm-dd", c.Expected.To))
        << c.Name;
  }
  EXPECT_FALSE(PeriodDays(TCountPeriod::Select, Sunday, 2).has_value());
}

// A count made at midnight belongs to the day it starts, never to two periods.
TEST(CountOverviewRules, TheLastDayEndsBeforeMidnight) {
  const TWhenRange today = WhenRangeOf(Days(2026, 3, 15, 2026, 3, 15));
  const TWhenRange monday = WhenRangeOf(Days(2026, 3, 16, 2026, 3, 16));
  const int64_t midnight = DateTimeToUnix(EncodeDate(2026, 3, 16));
  EXPECT_FALSE(today.Contains(midnight));
  EXPECT_TRUE(monday.Contains(midnight));
  EXPECT_TRUE(today.Contains(midnight - 1));
  EXPECT_TRUE(today.Contains(DateTimeToUnix(EncodeDate(2026, 3, 15))));
  // Dates typed the wrong way round show nothing.
  const TWhenRange reversed = WhenRangeOf(Days(2026, 3, 16, 2026, 3, 10));
  EXPECT_FALSE(reversed.Contains(DateTimeToUnix(EncodeDate(2026, 3, 12))));
}

TEST(CountOverviewRules, TotalsAreExactBeyondThirtyTwoBits) {
  const struct {
    int64_t Value;
    char16_t Separator;
    const char* Text;
  } cases[] = {{0, u'.', "0.00"},
               {-5, u'.', "-0.05"},
               {2147483647LL + 2147483647LL, u',', "42949672,94"},
               {std::numeric_limits<int64_t>::max(), u'.', "92233720368547758.07"},
               {std::numeric_limits<int64_t>::min(), u'.', "-92233720368547758.08"}};
  for (const auto& c : cases) EXPECT_EQ(HundredthsText(c.Value, c.Separator), c.Text);
}

// The search against rows of a list: comment (any letter case, also beyond ASCII), a currency
// only for a text of three characters, the counts with a matching serial number and the
// counts of matching users.
TEST(CountOverviewRules, TheSearchMatchesCommentCurrencySerialsAndUsers) {
  IMemDataSet list = CreateMemDataSet();
  list->AddFields("ID:int#STATUS:int;WHEN:int;TOTAL:int;CURRENCY:astr;COMMENT:astr;USERID:int");
  list->AddFields(CountListExtraFields);
  const auto add = [&](int32_t ID, const char* Currency, const char* Comment, int32_t User) {
    TMemRecord* rec = list->AddRecord({ID, 2, 0, 100, Currency});
    if (Comment) rec->SetAnsiStringFieldN("COMMENT", Comment);
    if (User) rec->SetIntFieldN("USERID", User);
  };
  add(1, "EUR", "Kasse 2 Frühschicht", 0);
  add(2, "GBP", "eur float", 7);
  add(3, "CHF", nullptr, 8);
  PrepareCountList(list);
  const TCountListFields fields(*list);
  const struct {
    const char* Text;
    std::vector<int32_t> Serials, Users;
    std::vector<int32_t> Expected;
  } cases[] = {{"", {}, {}, {1, 2, 3}},
               {" eur ", {}, {}, {1, 2}},
               {"EU", {}, {}, {2}},
               {"FRÜH", {}, {}, {1}},
               {"früh", {}, {}, {1}},
               {"chf", {}, {}, {3}},
               {"WA18*", {3}, {}, {3}},
               {"berg", {}, {7}, {2}},
               {"nothing", {}, {}, {}}};
  for (const auto& c : cases) {
    TCountSearch search;
    search.SetText(QString::fromUtf8(c.Text));
    search.SetMatches(c.Serials, c.Users);
    std::vector<int32_t> found;
    for (TMemRecord* rec : list->All())
      if (search.Matches(*rec, fields)) found.push_back(rec->GetIntField(fields.ID));
    EXPECT_EQ(found, c.Expected) << c.Text;
  }
}

TEST(CountOverviewRules, TheOverviewIsTheSecondFrameWithTheBadgeAndFirstInView) {
  const auto& frames = ProgramFrames();
  const auto row = std::find_if(frames.begin(), frames.end(),
                                [](const TFrameRow& Row) { return Row.Type == typeid(TfraCountOverview); });
  ASSERT_NE(row, frames.end());
  EXPECT_STREQ(row->CaptionKey, "CountData");
  EXPECT_STREQ(row->MenuKey, "Count_Overview");
  EXPECT_EQ(row->Icon, Icon::CountData);
  EXPECT_EQ(row->BarPosition, 2);
  EXPECT_EQ(row->Menu, TMenuName::View);
  EXPECT_EQ(row->MenuPosition, 1);
  EXPECT_TRUE(row->Badge);
  EXPECT_TRUE(row->Busy);
  for (const TFrameRow& other : frames) {
    if (&other != &*row) {
      EXPECT_FALSE(other.Badge) << other.CaptionKey;
    }
  }
}

// ---- the frame on a database ------------------------------------------------------------------

class CountOverview : public OverviewProgram {
protected:
  // A count of Items banknotes at When, stored as the intake stores it, then given its status
  // and columns as a desk would.
  int32_t Add(TDateTime When, int32_t Status, const char* Currency = "EUR", const char* Comment = nullptr,
              int32_t User = 0, int32_t Total = 0) {
    IMemDataSet count = MakeCount(When, 2, QString::fromLatin1(Currency).toStdU16String());
    if (Total != 0) count->ByInteger(0, CountRowTotal)->SetIntField(cfCount, Total);
    TMSDatabase4720& store = FModules->Store();
    const int32_t id = StoreCount(store, count, "3590");
    const IMemDataSet rows = store.CountListEmpty();
    TMemRecord* rec = rows->AddRecord();
    rec->SetIntFieldN("ID", id);
    rec->SetIntFieldN("STATUS", Status);
    if (Comment) rec->SetAnsiStringFieldN("COMMENT", Comment);
    if (User) rec->SetIntFieldN("USERID", User);
    store.CountUpdate(rec, false);
    return id;
  }
  int32_t AddUser(const char* First, const char* Last, int32_t State = 0) {
    TMSDatabase4720& store = FModules->Store();
    const IMemDataSet users = store.UserList();
    const int32_t id = store.GetNextID();
    users->AddRecord({id, First, Last, "E-" + std::to_string(id), 0, State});
    store.UserInsert(users->Last());
    return id;
  }
  std::unique_ptr<TfraCountOverview> MakeFrame(const TFormatSettings& Format = MondayFirst()) {
    auto frame = std::make_unique<TfraCountOverview>(nullptr, Context());
    frame->SetFormatSettings(Format);
    frame->SetTodaySource([] { return Sunday; });
    EXPECT_TRUE(Settled(*frame));
    return frame;
  }
  // Chooses a period and a search as the user does, and waits for the list.
  static std::vector<int32_t> Shown(TfraCountOverview& Frame, TCountPeriod Period, const char* Search) {
    Frame.cmbRangeMethod->setCurrentIndex(int(Period));
    const QString text = QString::fromUtf8(Search);
    if (Frame.edSearch->text() != text) {
      Frame.edSearch->setText(text);
      EXPECT_TRUE(Frame.tmrRefreshFilter.isActive());  // the search waits for the typing to end
    }
    Frame.tmrRefreshFilterTimer();
    EXPECT_TRUE(Settled(Frame));
    std::vector<int32_t> ids = Frame.ApprovedIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(CountOverview, TheApprovedListFollowsPeriodAndSearch) {
  StartModules();
  const int32_t anna = AddUser("Anna", "Berg"), bert = AddUser("Bert", "Olsen");
  const int32_t a = Add(EncodeDateTime(2026, 3, 9, 8, 0, 0), 2, "EUR", "Kasse 2 Frühschicht", anna);
  const int32_t b = Add(EncodeDateTime(2026, 3, 15, 23, 59, 59), 2, "GBP", "late", bert);
  const int32_t c = Add(EncodeDate(2026, 3, 16), 2, "EUR");  // 00:00 of the next day
  const int32_t d = Add(EncodeDateTime(2026, 3, 8, 12, 0, 0), 2, "EUR");
  FModules->Store().SerialInsert(d, "EUR", "WA1837264509", 2000);
  const int32_t waiting = Add(EncodeDate(2026, 3, 10), 1);
  Add(EncodeDate(2026, 3, 11), 3);  // deleted: in neither list
  const int32_t g = Add(EncodeDate(2026, 2, 27), 2, "CHF", "eur float");
  auto frame = MakeFrame();
  EXPECT_EQ(frame->WaitingIDs(), std::vector<int32_t>{waiting});

  using P = TCountPeriod;
  const struct {
    P Period;
    const char* Search;
    std::vector<int32_t> Expected;
  } cases[] = {{P::ThisWeek, "", {a, b}},
               {P::Today, "", {b}},
               {P::Yesterday, "", {}},
               {P::LastWeek, "", {d}},
               {P::ThisMonth, "", {a, b, c, d}},
               {P::LastMonth, "", {g}},
               {P::ThisYear, "", {a, b, c, d, g}},
               {P::ThisYear, "eur", {a, c, d, g}},
               {P::ThisYear, "EU", {g}},
               {P::ThisYear, "frühschicht", {a}},
               {P::ThisYear, "wa1837*", {d}},
               {P::ThisYear, "olsen", {b}},
               {P::LastYear, "", {}}};
  for (const auto& c : cases)
    EXPECT_EQ(Shown(*frame, c.Period, c.Search), c.Expected) << int(c.Period) << " " << c.Search;

  // Dates chosen by hand, the wrong way round: nothing.
  frame->cmbRangeMethod->setCurrentIndex(int(P::Select));
  EXPECT_TRUE(frame->dtpReportFrom->isEnabled());
  frame->dtpReportFrom->SetDate(EncodeDate(2026, 3, 16));
  frame->dtpReportTo->SetDate(EncodeDate(2026, 3, 9));
  frame->edSearch->clear();
  frame->tmrRefreshFilterTimer();
  EXPECT_TRUE(frame->ApprovedIDs().empty());

  // The same Sunday in a locale whose weeks begin on Sunday.
  TFormatSettings sundayFirst = MondayFirst();
  sundayFirst.FirstDayOfWeek = 1;
  frame->SetFormatSettings(sundayFirst);
  EXPECT_EQ(Shown(*frame, P::ThisWeek, ""), (std::vector<int32_t>{b, c}));
  EXPECT_EQ(frame->dtpReportFrom->text(), QStringLiteral("15.03.2026"));
  EXPECT_EQ(frame->dtpReportTo->text(), QStringLiteral("21.03.2026"));
}

// Checks are kept by count across every rebuild: a reload after another desk's count, a
// search that hides a checked count and shows it again. The total is that of the checked
// counts shown, summed in 64 bits.
TEST_F(CountOverview, ChecksSurviveReloadsAndTheTotalIsExact) {
  StartModules();
  const int32_t big1 = Add(EncodeDate(2026, 3, 2), 2, "EUR", "big", 0, 1'500'000'000);
  const int32_t big2 = Add(EncodeDate(2026, 3, 3), 2, "EUR", "big", 0, 1'500'000'000);
  const int32_t small = Add(EncodeDate(2026, 3, 4), 2, "EUR", "small", 0, 1'005);
  auto frame = MakeFrame();
  // Approved counts start checked.
  EXPECT_EQ(frame->CheckedApprovedIDs().size(), 3u);
  EXPECT_EQ(frame->edTotalSum->text(), QStringLiteral("30000010,05"));
  EXPECT_TRUE(frame->FExport->Enabled());

  TDataSetList& grid = *frame->FCountsListDone;
  for (TMemRecord* rec : grid.AllNodes())
    if (rec->GetIntFieldN("ID") == small) grid.SetChecked(rec, dlUnchecked);
  EXPECT_EQ(frame->edTotalSum->text(), QStringLiteral("30000000,00"));

  // Another desk approves a count: the lists are read again, the checks stay.
  const int32_t more = Add(EncodeDate(2026, 3, 5), 1, "EUR", "more", 0, 10);
  SetCountsStatus(*OtherDesk(), std::vector<int32_t>{more}, 2);
  const int loads = frame->LoadCount();
  Add(EncodeDate(2026, 3, 6), 1);  // this desk's intake: an event the frame hears
  ASSERT_TRUE(RunEventsUntil([&] { return frame->LoadCount() > loads && !frame->Loading(); }));
  std::vector<int32_t> checked = frame->CheckedApprovedIDs();
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(checked, (std::vector<int32_t>{big1, big2, more}));
  EXPECT_EQ(frame->edTotalSum->text(), QStringLiteral("30000000,10"));

  // A search hides big1 and small; clearing it shows them again as they were.
  EXPECT_EQ(Shown(*frame, TCountPeriod::ThisMonth, "more"), std::vector<int32_t>{more});
  EXPECT_EQ(frame->edTotalSum->text(), QStringLiteral("0,10"));
  EXPECT_EQ(Shown(*frame, TCountPeriod::ThisMonth, "").size(), 4u);
  checked = frame->CheckedApprovedIDs();
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(checked, (std::vector<int32_t>{big1, big2, more}));

  // Unchecking all with the header box leaves nothing to export.
  grid.SetAllChecked(false);
  EXPECT_EQ(frame->edTotalSum->text(), QStringLiteral("0,00"));
  EXPECT_FALSE(frame->FExport->Enabled());
  EXPECT_FALSE(frame->FPrint->Enabled());
}

// Approve of counts read before another desk commented one of them: the comment stays (only
// STATUS is written), both move to the approved list, and the batch is told once.
TEST_F(CountOverview, ApproveWritesOnlyTheStatusAndTellsOnce) {
  StartModules();
  const int32_t first = Add(EncodeDate(2026, 3, 10), 1);
  const int32_t second = Add(EncodeDate(2026, 3, 11), 1);
  const int32_t third = Add(EncodeDate(2026, 3, 12), 1);
  auto frame = MakeFrame();
  EXPECT_FALSE(frame->FApprove->Enabled());
  {
    auto desk = OtherDesk();
    const IMemDataSet rows = desk->CountListEmpty();
    TMemRecord* rec = rows->AddRecord();
    rec->SetIntFieldN("ID", first);
    rec->SetAnsiStringFieldN("COMMENT", "drawer 4 was short");
    desk->CountUpdate(rec, false);  // no event: this desk's lists are stale
  }
  std::vector<std::string> events;
  TEventRecorder recorder("count", events);
  FModules->Store().RegisterEvent("COUNT", recorder.Handler());

  TDataSetList& waiting = *frame->FCountsListNew;
  for (TMemRecord* rec : waiting.AllNodes())
    if (rec->GetIntFieldN("ID") != third) waiting.SetChecked(rec, dlChecked);
  EXPECT_TRUE(frame->FApprove->Enabled());
  EXPECT_TRUE(frame->FDelete->Enabled());
  frame->FApproveBar->Press(*frame->FApprove);
  EXPECT_FALSE(frame->FApprove->Enabled());
  EXPECT_EQ(events, std::vector<std::string>{"count:COUNT.UPDATE"});
  ASSERT_TRUE(Settled(*frame));
  FModules->Store().UnregisterEvent("COUNT", recorder.Handler());

  EXPECT_EQ(frame->WaitingIDs(), std::vector<int32_t>{third});
  std::vector<int32_t> approved = frame->ApprovedIDs();
  std::sort(approved.begin(), approved.end());
  EXPECT_EQ(approved, (std::vector<int32_t>{first, second}));
  const IMemDataSet stored = FModules->Store().CountList();
  for (TMemRecord* rec : stored->All()) {
    if (rec->GetIntFieldN("ID") == first) {
      EXPECT_EQ(rec->GetAnsiStringFieldN("COMMENT").view(), "drawer 4 was short");
    }
  }
  EXPECT_EQ(FModules->Store().GetCountNew(), 1);
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty());

  // Delete: the count is in neither list, and stays in the database with STATUS 3.
  for (TMemRecord* rec : waiting.AllNodes()) waiting.SetChecked(rec, dlChecked);
  frame->DoDelete();
  ASSERT_TRUE(Settled(*frame));
  EXPECT_TRUE(frame->WaitingIDs().empty());
  EXPECT_EQ(frame->ApprovedIDs().size(), 2u);
  EXPECT_EQ(FModules->Store().CountList()->GetRecordCount(), 3);
}

// A comment typed in the list of counts waiting writes that column alone: the user another
// desk gave the count meanwhile stays.
TEST_F(CountOverview, AnEditWritesOnlyItsColumn) {
  StartModules();
  const int32_t anna = AddUser("Anna", "Berg");
  const int32_t id = Add(EncodeDate(2026, 3, 10), 1);
  auto frame = MakeFrame();
  {
    auto desk = OtherDesk();
    const IMemDataSet rows = desk->CountListEmpty();
    TMemRecord* rec = rows->AddRecord();
    rec->SetIntFieldN("ID", id);
    rec->SetIntFieldN("USERID", anna);
    desk->CountUpdate(rec, false);
  }
  TDataSetList& waiting = *frame->FCountsListNew;
  ASSERT_EQ(waiting.RowCount(), 1);
  const IMemDataView view = waiting.DataView();
  int comment = -1;
  for (int c = 0; c < view->GetColumnCount(); ++c)
    if (view->GetColumn(c)->FieldName() == u"COMMENT") comment = c;
  ASSERT_GE(comment, 0);
  view->SetEditString(waiting.GetRecordFromRow(0), comment, u"recounted by Bert");
  ASSERT_TRUE(Settled(*frame));
  const IMemDataSet stored = FModules->Store().CountList();
  ASSERT_EQ(stored->GetRecordCount(), 1);
  EXPECT_EQ(stored->First()->GetAnsiStringFieldN("COMMENT").view(), "recounted by Bert");
  EXPECT_EQ(stored->First()->GetIntFieldN("USERID"), anna);
  EXPECT_EQ(stored->First()->GetIntFieldN("STATUS"), 1);
}

// A count the intake stores while the frame is shown (the money counter's, another desk's)
// opens the list of counts waiting and shows up in it.
TEST_F(CountOverview, ACountStoredMeanwhileOpensTheListOfCountsWaiting) {
  StartModules();
  auto frame = MakeFrame();
  frame->show();
  frame->pnlToBeApprovedHeaderDblClick();
  EXPECT_FALSE(frame->pnlNew->isVisible());
  const TIntakeTicket ticket =
      FModules->Intake().Submit({MakeCount(EncodeDate(2026, 3, 15), 2), "3590", EncodeDate(2026, 3, 15), {}});
  const int32_t id = FModules->Intake().StoredID(ticket);
  ASSERT_TRUE(RunEventsUntil([&] { return frame->WaitingIDs() == std::vector<int32_t>{id}; }));
  EXPECT_TRUE(frame->pnlNew->isVisible());
}

// The frame as the operator sees it, in English and German: a count waiting, approved
// counts of the week, two of three checked.
TEST_F(CountOverview, Screenshots) {
  StartModules();
  const int32_t anna = AddUser("Anna", "Berg");
  Add(EncodeDateTime(2026, 3, 15, 9, 12, 40), 1, "EUR", "Frühschicht", anna);
  Add(EncodeDateTime(2026, 3, 9, 8, 0, 0), 2, "EUR", "Kasse 2", anna, 125'050);
  Add(EncodeDateTime(2026, 3, 12, 16, 5, 0), 2, "GBP", nullptr, 0, 9'900);
  const int32_t unchecked = Add(EncodeDateTime(2026, 3, 13, 10, 30, 15), 2, "EUR", "Tresor", 0, 70'000);
  for (const char* language : {"enEN", "deDE"}) {
    SetTranslationLanguage(QString::fromLatin1(language));
    auto frame = MakeFrame();
    frame->cmbRangeMethod->setCurrentIndex(int(TCountPeriod::ThisWeek));
    for (TMemRecord* rec : frame->FCountsListDone->AllNodes())
      if (rec->GetIntFieldN("ID") == unchecked) frame->FCountsListDone->SetChecked(rec, dlUnchecked);
    frame->resize(1200, 640);
    frame->show();
    FlushEvents();
    EXPECT_TRUE(MatchesGolden(Screenshot(*frame), QStringLiteral("app-overview-%1").arg(QLatin1String(language))));
  }
}

}  // namespace
}  // namespace kvt::test
