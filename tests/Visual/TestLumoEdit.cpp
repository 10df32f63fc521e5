// The date edit (typing, stepping, committing, the drop-down calendar), its pop-up
// container and the bordered panel.
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <QSizeGrip>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include "Visual/LumoControls.h"
#include "Visual/UnitLumoEdit.h"
#include "Visual/UnitLumoEditComboContainer.h"
#include "Visual/UnitVisualLook.h"
#include "VisualTestSupport.h"

namespace kvt::test {
namespace {

// Builds a TDateTime for a calendar date.
TDateTime Day(int Year, int Month, int DayOfMonth) { return EncodeDate(Year, Month, DayOfMonth); }

// The today source is fixed at 17-05-2023, so expected texts do not depend on the real clock.
class DateEdit : public TVisualTest {
protected:
  void SetUp() override {
    FEdit = std::make_unique<TLumoDateEdit>();
    FEdit->SetTodaySource([] { return Day(2023, 5, 17); });
    FEdit->FOnChange = [this](TLumoDateEdit&) { ++FChanges; };
    FEdit->show();
    FlushEvents();
    // Changes made while showing the edit are not counted.
    FChanges = 0;
  }
  std::unique_ptr<TLumoDateEdit> FEdit;
  int FChanges = 0;
};

TEST_F(DateEdit, StartsWithTodayInTheShortDateFormat) {
  EXPECT_EQ(FEdit->text(), QStringLiteral("17-05-2023"));
  EXPECT_EQ(FEdit->GetDate(), Day(2023, 5, 17));
  // An empty edit shows no text and GetDate returns 0.
  FEdit->SetEmpty(true);
  EXPECT_TRUE(FEdit->GetEmpty());
  EXPECT_EQ(FEdit->text(), QString());
  EXPECT_EQ(FEdit->GetDate(), 0);
}

// Digits are kept, any of the separator signs becomes the format's separator, and everything else
// is dropped as it is typed.
TEST_F(DateEdit, TypingKeepsOnlyWhatCanMakeADate) {
  const struct {
    const char* Keys;
    const char* Text;
  } cases[] = {
      {"15.03/2024", "15-03-2024"},  // any of . / \ - becomes the separator
      {"1\\2-2024", "1-2-2024"},
      {"ab12 x3:4;", "1234"},        // letters, blanks and other signs are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Keys);
    // Clears the text so that each case types into an empty edit.
    FEdit->selectAll();
    QTest::keyClick(FEdit.get(), Qt::Key_Delete);
    QTest::keyClicks(FEdit.get(), QString::fromLatin1(c.Keys));
    EXPECT_EQ(FEdit->text(), QString::fromLatin1(c.Text));
  }
  // Backspace works normally on the filtered text: "1234" becomes "123".
  QTest::keyClick(FEdit.get(), Qt::Key_Backspace);
  EXPECT_EQ(FEdit->text(), QStringLiteral("123"));
  // Ctrl+A selects the whole text.
  QTest::keyClick(FEdit.get(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(FEdit->selectedText(), QStringLiteral("123"));
}

TEST_F(DateEdit, PasteThatLeavesNoDateIsUndone) {
  // Selects the day "17" before pasting over it.
  FEdit->setSelection(0, 2);
  QGuiApplication::clipboard()->setText(QStringLiteral("no date"));
  QTest::keyClick(FEdit.get(), Qt::Key_V, Qt::ControlModifier);
  // The pasted text leaves no date, so the text is rolled back and the selection with it.
  EXPECT_EQ(FEdit->text(), QStringLiteral("17-05-2023"));
  EXPECT_EQ(FEdit->selectedText(), QStringLiteral("17")) << "selection restored";

  FEdit->selectAll();
  QGuiApplication::clipboard()->setText(QStringLiteral("31-12-2024"));
  QTest::keyClick(FEdit.get(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(FEdit->text(), QStringLiteral("31-12-2024"));
  EXPECT_EQ(FEdit->GetDate(), Day(2024, 12, 31));
}

// The day, month or year part under the caret is stepped, the day is clamped to the new month's
// length, and the caret stays where it was.
TEST_F(DateEdit, UpAndDownStepThePartUnderTheCaret) {
  const struct {
    const char* Start;
    int Caret;
    Qt::Key Key;
    const char* Result;
  } cases[] = {
      {"31-01-2023", 3, Qt::Key_Up, "28-02-2023"},    // months clamp to the month's last day
      {"31-01-2023", 5, Qt::Key_Up, "28-02-2023"},    // the caret just before the second separator
      {"31-12-2023", 0, Qt::Key_Up, "01-01-2024"},
      {"01-03-2024", 2, Qt::Key_Down, "29-02-2024"},
      {"29-02-2024", 8, Qt::Key_Up, "28-02-2025"},    // a year is twelve months
      {"15-06-2023", 10, Qt::Key_Down, "15-06-2022"},
      {"29-10-2023", 1, Qt::Key_Up, "30-10-2023"},    // the clocks go back in the night: still one day
      {"26-03-2023", 1, Qt::Key_Up, "27-03-2023"},    // the clocks go forward
  };
  // A zone with daylight-saving changes, so the last two cases check that a step is one calendar
  // day across a clock change.
  qputenv("TZ", "Europe/Berlin");
  tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Start << " caret " << c.Caret);
    FEdit->setText(QString::fromLatin1(c.Start));
    FEdit->setCursorPosition(c.Caret);
    QTest::keyClick(FEdit.get(), c.Key);
    EXPECT_EQ(FEdit->text(), QString::fromLatin1(c.Result));
    EXPECT_EQ(FEdit->cursorPosition(), c.Caret);
  }
  // Restores the process time zone for later tests.
  qunsetenv("TZ");
  tzset();
}

// Return commits: valid text is normalised to the short format, anything else is replaced by the
// old date, and empty text is kept only when allowed. OnChange runs once in every case, including
// the rewrites.
TEST_F(DateEdit, CommitTakesAValidTextAndRewritesAnyOther) {
  const struct {
    const char* Text;
    bool AllowEmpty;
    const char* Shown;
    TDateTime Date;
  } cases[] = {
      {"1-2-2024", false, "01-02-2024", Day(2024, 2, 1)},
      {"31-02-2024", false, "17-05-2023", Day(2023, 5, 17)},  // no such day: the old date stays
      {"12", false, "17-05-2023", Day(2023, 5, 17)},
      {"", false, "17-05-2023", Day(2023, 5, 17)},
      {"", true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    FEdit->SetDate(Day(2023, 5, 17));
    FEdit->FValidationAllowEmpty = c.AllowEmpty;
    FEdit->setText(QString::fromLatin1(c.Text));
    // Reset after setText so that only the commit is counted.
    FChanges = 0;
    QTest::keyClick(FEdit.get(), Qt::Key_Return);
    EXPECT_EQ(FEdit->text(), QString::fromLatin1(c.Shown));
    EXPECT_EQ(FEdit->GetDate(), c.Date);
    EXPECT_EQ(FChanges, 1);
  }
}

// GetDate parses the current text when it holds a full date and falls back to the committed date
// when it does not.
TEST_F(DateEdit, GetDateReadsTheTextBeforeItIsCommitted) {
  FEdit->setText(QStringLiteral("02-03-2021"));
  EXPECT_EQ(FEdit->GetDate(), Day(2021, 3, 2));
  FEdit->setText(QStringLiteral("02-03"));
  EXPECT_EQ(FEdit->GetDate(), Day(2023, 5, 17)) << "no date: the committed one";
}

TEST_F(DateEdit, LeavingTheEditCommits) {
  QWidget window;
  FEdit->setParent(&window);
  auto* other = new QLineEdit(&window);
  window.show();
  FEdit->setFocus();
  FEdit->setText(QStringLiteral("3-4-2022"));
  FChanges = 0;
  // Makes the window active so that moving the focus to the other edit delivers a focus-out event
  // to the date edit.
  QApplication::setActiveWindow(&window);
  other->setFocus(Qt::TabFocusReason);
  FlushEvents();
  EXPECT_EQ(FEdit->text(), QStringLiteral("03-04-2022"));
  EXPECT_EQ(FChanges, 1);
  // Detached before the window is destroyed, since FEdit owns the edit.
  FEdit->setParent(nullptr);
}

TEST_F(DateEdit, CalendarOpensOnTheDatePicksAndCommits) {
  FEdit->SetDate(Day(2024, 2, 10));
  FChanges = 0;
  // Alt+Down opens the calendar.
  QTest::keyClick(FEdit.get(), Qt::Key_Down, Qt::AltModifier);
  ASSERT_TRUE(FEdit->DroppedDown());
  TLumoMonthCalendar& calendar = FEdit->Calendar();
  EXPECT_EQ(calendar.selectedDate(), QDate(2024, 2, 10));
  EXPECT_EQ(calendar.Today(), QDate(2023, 5, 17));
  EXPECT_EQ(calendar.verticalHeaderFormat(), QCalendarWidget::ISOWeekNumbers);
  // Opens directly below the edit's bottom edge, in screen coordinates.
  EXPECT_EQ(FEdit->Container().geometry().topLeft(), FEdit->mapToGlobal(QPoint(0, FEdit->height())));

  // Keyboard: one day on, Enter picks.
  auto* view = calendar.findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"));
  // The inner table is found by the object name Qt gives the calendar's view.
  ASSERT_NE(view, nullptr);
  QTest::keyClick(view, Qt::Key_Right);
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_FALSE(FEdit->DroppedDown());
  EXPECT_EQ(FEdit->text(), QStringLiteral("11-02-2024"));
  EXPECT_EQ(FEdit->GetDate(), Day(2024, 2, 11));
  EXPECT_EQ(FChanges, 1);

  // Mouse: a click on the 20th picks it.
  FEdit->DropDown();
  FlushEvents();
  QModelIndex twentieth;
  // Starts from row 1 and column 1, skipping the day-name header and the week-number column;
  // requiring a row after 2 keeps the match to the shown month's 20th.
  for (int row = 1; row < view->model()->rowCount() && !twentieth.isValid(); ++row)
    for (int col = 1; col < view->model()->columnCount(); ++col) {
      const QModelIndex index = view->model()->index(row, col);
      if (index.data().toInt() == 20 && row > 2) twentieth = index;
    }
  ASSERT_TRUE(twentieth.isValid());
  // A click on the cell's centre picks that day and closes the pop-up.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(twentieth).center());
  EXPECT_FALSE(FEdit->DroppedDown());
  EXPECT_EQ(FEdit->GetDate(), Day(2024, 2, 20));
}

// With no date, the calendar opens on the today source's date.
TEST_F(DateEdit, CalendarOfAnEmptyDateShowsToday) {
  FEdit->SetEmpty(true);
  FEdit->DropDown();
  EXPECT_EQ(FEdit->Calendar().selectedDate(), QDate(2023, 5, 17));
  auto* view = FEdit->Calendar().findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"));
  ASSERT_NE(view, nullptr);
  // Escape closes the calendar without picking a day.
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_FALSE(FEdit->DroppedDown());
  EXPECT_TRUE(FEdit->GetEmpty()) << "closing without a pick changes nothing";
}

TEST_F(DateEdit, ContainerKeepsItsSizeLimitsAndGripCorner) {
  TComboContainer& container = FEdit->Container();
  // The calendar's size hint plus two pixels, which matches the one-pixel border measured by the
  // inner rectangle below.
  const QSize natural = FEdit->Calendar().minimumSizeHint() + QSize(2, 2);
  // Sets the width limits to natural + 40 … natural + 100 and the height limits to 50 … natural −
  // 20. Opening then raises the width to its minimum and caps the height at its maximum.
  container.SetSizeLimits(natural.width() + 40, natural.width() + 100, 50, natural.height() - 20);
  FEdit->DropDown();
  EXPECT_EQ(container.size(), QSize(natural.width() + 40, natural.height() - 20));
  // An oversized resize is clamped to both maxima.
  container.resize(2000, 2000);
  EXPECT_EQ(container.size(), QSize(natural.width() + 100, natural.height() - 20));

  auto* grip = container.findChild<QSizeGrip*>();
  ASSERT_NE(grip, nullptr);
  // The area inside the container's one-pixel border, where the grip must sit.
  const QRect inner = container.rect().adjusted(1, 1, -1, -1);
  const struct {
    TComboContainerResizePosition Position;
    QPoint Corner;
  } corners[] = {
      {TComboContainerResizePosition::TopLeft, inner.topLeft()},
      {TComboContainerResizePosition::TopRight, inner.topRight()},
      {TComboContainerResizePosition::BottomLeft, inner.bottomLeft()},
      {TComboContainerResizePosition::BottomRight, inner.bottomRight()},
  };
  // For each resize position the grip moves to that corner and is visible.
  for (const auto& c : corners) {
    container.SetResizePosition(c.Position);
    EXPECT_TRUE(grip->geometry().contains(c.Corner)) << int(c.Position);
    EXPECT_TRUE(grip->isVisible());
  }
  // None hides the grip.
  container.SetResizePosition(TComboContainerResizePosition::None);
  EXPECT_FALSE(grip->isVisible());
  FEdit->CloseUp();
}

// Only 30 pixels are left below the edit, too few for the calendar, so it must open above.
TEST_F(DateEdit, CalendarOpensAboveAnEditNearTheScreenBottom) {
  const QRect screen = FEdit->screen()->availableGeometry();
  FEdit->setGeometry(screen.left() + 20, screen.bottom() - 30, 150, 24);
  FEdit->DropDown();
  const QRect popup = FEdit->Container().geometry();
  // QRect's bottom is inclusive, so bottom + 1 equals the edit's top: the pop-up touches the edit
  // exactly.
  EXPECT_EQ(popup.bottom() + 1, FEdit->mapToGlobal(QPoint(0, 0)).y());
  EXPECT_GE(popup.top(), screen.top());
  FEdit->CloseUp();
}

TEST_F(DateEdit, EnteringByKeyboardSelectsTheWholeText) {
  QWidget window;
  auto* before = new QLineEdit(&window);
  FEdit->setParent(&window);
  window.show();
  QApplication::setActiveWindow(&window);
  before->setFocus();
  // Entering by Tab selects the whole text, so typing replaces it.
  FEdit->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(FEdit->selectedText(), QStringLiteral("17-05-2023"));
  QTest::keyClicks(FEdit.get(), QStringLiteral("1-1-2020"));
  EXPECT_EQ(FEdit->text(), QStringLiteral("1-1-2020")) << "typing replaces the date";
  FEdit->setParent(nullptr);
}

// The format settings decide the order of the parts and the separator, both for display and for
// parsing.
TEST_F(DateEdit, FollowsTheFormatSettingsItIsGiven) {
  TFormatSettings us = InvariantFormatSettings();
  us.ShortDateFormat = "mm/dd/yyyy";
  us.DateSeparator = u'/';
  FEdit->SetFormatSettings(us);
  EXPECT_EQ(FEdit->text(), QStringLiteral("05/17/2023"));
  FEdit->setCursorPosition(0);
  QTest::keyClick(FEdit.get(), Qt::Key_Up);
  // Caret 0 is in the month here, so Up changes 05 to 06.
  EXPECT_EQ(FEdit->text(), QStringLiteral("06/17/2023")) << "the first part is the month here";
  FEdit->selectAll();
  QTest::keyClicks(FEdit.get(), QStringLiteral("1-2-2020"));
  // Typed dashes become the format's '/'.
  EXPECT_EQ(FEdit->text(), QStringLiteral("1/2/2020"));
  QTest::keyClick(FEdit.get(), Qt::Key_Return);
  // Read as month 1, day 2 under mm/dd/yyyy.
  EXPECT_EQ(FEdit->GetDate(), Day(2020, 1, 2));
}

class LumoPanel : public TVisualTest {};

TEST_F(LumoPanel, ContentsLieInsideTheBorderAndBelowTheTitle) {
  TLumoPanel panel;
  panel.resize(300, 200);
  panel.SetTitleHeight(24);
  // A one-pixel border on each side plus the 24-pixel title: 300 − 2 = 298 wide, and 200 − 25 − 1
  // = 174 high from y = 25.
  EXPECT_EQ(panel.contentsRect(), QRect(1, 25, 298, 174));
  panel.SetTitleVisible(false);
  EXPECT_EQ(panel.contentsRect(), QRect(1, 1, 298, 198)) << "a plain bordered container";
  int clicks = 0;
  // Buttons bring the title row back even though the title is hidden.
  panel.SetButtons({{QStringLiteral("Add"), [&] { ++clicks; }}});
  EXPECT_EQ(panel.contentsRect().top(), 25) << "buttons need the title row";
  panel.show();
  QTest::mouseClick(panel.Button(0), Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  // The button stays inside the right border column at x = 299.
  EXPECT_LE(panel.Button(0)->geometry().right(), 298);
}

TEST_F(LumoPanel, BorderLightsUpUnderTheMouseAndWhilePressed) {
  TLumoPanel panel;
  panel.resize(100, 100);
  panel.SetBorderColor(Qt::gray);
  panel.SetHiliteBorder(Qt::blue);
  panel.SetDownBorder(Qt::red);
  panel.show();
  // Enter is sent directly because the test pointer is not really over the panel.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(&panel, &enter);
  EXPECT_EQ(panel.CurrentBorderColor(), QColor(Qt::blue));
  QTest::mousePress(&panel, Qt::LeftButton, {}, QPoint(50, 50));
  EXPECT_EQ(panel.CurrentBorderColor(), QColor(Qt::red));
  QTest::mouseRelease(&panel, Qt::LeftButton, {}, QPoint(50, 50));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&panel, &leave);
  EXPECT_EQ(panel.CurrentBorderColor(), QColor(Qt::gray));
  // After Leave the painted border column at x = 0 shows the plain colour again.
  EXPECT_EQ(Screenshot(panel).pixelColor(0, 50), QColor(Qt::gray));
}

}  // namespace
}  // namespace kvt::test
