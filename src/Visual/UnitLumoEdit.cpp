/*
 * Implements the date edit and the month calendar it drops down. The edit keeps the last committed
 * date in FEnterDate and rewrites its text from it through DateText and ShowDate, while GetDate
 * prefers whatever the text parses to. keyPressEvent admits only digits and separators. Up and
 * Down go to StepPartUnderCaret, and Enter or leaving the edit goes to Commit. DropDown sets the
 * calendar's today and selection and opens the TComboContainer. A click or activation in the
 * calendar runs Pick, which closes the container and sets the date. FToday supplies "today" for
 * empty dates and for the calendar's circle.
 */
#include "Visual/UnitLumoEdit.h"

#include <QAction>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTableView>
#include <QToolButton>

#include "Visual/UnitLumoEditComboContainer.h"
#include "Visual/UnitVisualLook.h"

namespace kvt {

namespace {

constexpr int EditIconSize = 16;

// A small calendar sheet: the drop-down button of the date edit.
QIcon CalendarSheetIcon() {
  QImage image(EditIconSize, EditIconSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(96, 96, 96);
  p.setPen(QPen(ink, 1.2));
  p.setBrush(Qt::NoBrush);
  // The sheet's outline; the next lines fill its top band and the two rings standing above it.
  p.drawRoundedRect(QRectF(1.5, 2.5, 13, 12), 1.5, 1.5);
  p.fillRect(QRectF(1.5, 2.5, 13, 3.5), ink);
  p.fillRect(QRectF(4, 1, 1.5, 3), ink);
  p.fillRect(QRectF(10.5, 1, 1.5, 3), ink);
  // A 3 by 2 grid of 2-pixel day dots at x 4, 7 and 10 and y 8 and 11.
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col) p.fillRect(QRectF(4 + col * 3, 8 + row * 3, 2, 2), ink);
  return QIcon(QPixmap::fromImage(image));
}

// The month arrows of the calendar's title: white chevrons on the dark title.
QIcon MonthArrowIcon(bool Back) {
  QImage image(EditIconSize, EditIconSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath path;
  // Back puts the tip at x 5.5 and the tail at 10.5, so the chevron points left; forward mirrors
  // it.
  const double tip = Back ? 5.5 : 10.5, tail = Back ? 10.5 : 5.5;
  path.moveTo(tail, 3.5);
  path.lineTo(tip, 8);
  path.lineTo(tail, 12.5);
  p.drawPath(path);
  return QIcon(QPixmap::fromImage(image));
}

QString CalendarStyleSheet() {
  const QColor back(TopBarBackColor), hot(TopBarHotColor), active(TopBarActiveColor);
  // The arguments fill %1, %2 and %3 in order as #rrggbb names: the bar's back colour, the hover
  // colour and the selection colour.
  return QStringLiteral(
             "QWidget#qt_calendar_navigationbar { background-color: %1; }"
             "QToolButton { color: white; background: transparent; border: none; padding: 3px 6px;"
             " font-weight: bold; }"
             "QToolButton:hover { background-color: %2; border-radius: 3px; }"
             "QToolButton::menu-indicator { image: none; width: 0px; }"
             "QAbstractItemView { selection-background-color: %3; selection-color: white; }")
      .arg(back.name(), hot.name(), active.name());
}

// Date elements of a short date format in order: 'd', 'm' or 'y' per run of letters.
QString DateElementOrder(std::string_view Format) {
  QString order;
  char previous = 0;
  for (char c : Format) {
    // OR-ing 0x20 lowercases ASCII letters, so 'D', 'M' and 'Y' count the same as their lowercase
    // forms.
    const char lower = static_cast<char>(c | 0x20);
    // A letter is added only when it starts a new run: "dd-mm-yyyy" and "d.M.yy" both give "dmy".
    // A separator resets previous, so the order follows the format's runs.
    if ((lower == 'd' || lower == 'm' || lower == 'y') && lower != previous) order += QLatin1Char(lower);
    previous = (lower == 'd' || lower == 'm' || lower == 'y') ? lower : 0;
  }
  return order;
}

// Any of these keys is typed as the format's own separator, not as itself.
bool IsSeparatorKey(const QString& Text) {
  return Text == QLatin1String("-") || Text == QLatin1String(".") || Text == QLatin1String("/") ||
         Text == QLatin1String("\\");
}

}  // namespace

// ---- month calendar -----------------------------------------------------------------

TLumoMonthCalendar::TLumoMonthCalendar(QWidget* Owner) : QCalendarWidget(Owner) {
  setVerticalHeaderFormat(QCalendarWidget::ISOWeekNumbers);
  setFirstDayOfWeek(Qt::Monday);
  setHorizontalHeaderFormat(QCalendarWidget::ShortDayNames);
  setGridVisible(false);
  setStyleSheet(CalendarStyleSheet());
  // The arrows are found by Qt's internal object names; when a name is not found, the default
  // arrow stays.
  if (auto* back = findChild<QToolButton*>(QStringLiteral("qt_calendar_prevmonth"))) back->setIcon(MonthArrowIcon(true));
  if (auto* next = findChild<QToolButton*>(QStringLiteral("qt_calendar_nextmonth"))) next->setIcon(MonthArrowIcon(false));
  FToday = QDate::currentDate();
}

void TLumoMonthCalendar::SetToday(const QDate& Today) {
  // An unchanged date needs no repaint.
  if (Today == FToday) return;
  FToday = Today;
  update();
  // The cells are painted by the inner table view, so its viewport is repainted as well, which
  // moves the circle to the new day.
  if (auto* view = findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"))) view->viewport()->update();
}

void TLumoMonthCalendar::paintCell(QPainter* Painter, const QRect& Rect, QDate Date) const {
  // The standard cell is drawn first, and the circle goes over it only on FToday.
  QCalendarWidget::paintCell(Painter, Rect, Date);
  if (Date != FToday) return;
  Painter->save();
  Painter->setRenderHint(QPainter::Antialiasing);
  Painter->setPen(QPen(QColor(BadgeBackColor), 1.5));
  Painter->setBrush(Qt::NoBrush);
  // For a 40 by 24 cell the circle is 21 pixels across, centred in the cell.
  const int side = std::min(Rect.width(), Rect.height()) - 3;
  QRectF circle(0, 0, side, side);
  circle.moveCenter(QRectF(Rect).center());
  Painter->drawEllipse(circle);
  Painter->restore();
}

// ---- date edit ----------------------------------------------------------------------

TLumoDateEdit::TLumoDateEdit(QWidget* Owner)
    : QLineEdit(Owner), FFormat(InvariantFormatSettings()), FToday([] { return Today(); }) {
  // Starts on today's date from the default today source. FOnChange is still empty here, so no
  // handler runs.
  FEnterDate = FToday();
  ShowDate();
  // The trailing icon inside the edit opens the calendar, like F4 and Alt+Down.
  QAction* drop = addAction(CalendarSheetIcon(), QLineEdit::TrailingPosition);
  QObject::connect(drop, &QAction::triggered, this, [this] { DropDown(); });

  // The container is a child of the edit. SetControl reparents the calendar into it, so both live
  // as long as the edit.
  FContainer = new TComboContainer(this);
  FCalendar = new TLumoMonthCalendar;
  FContainer->SetControl(FCalendar);
  FContainer->setBackgroundRole(QPalette::Window);
  // Both a click and an activation (Enter or a double click) take the date and close the pop-up.
  QObject::connect(FCalendar, &QCalendarWidget::clicked, this, [this](QDate Date) { Pick(Date); });
  QObject::connect(FCalendar, &QCalendarWidget::activated, this, [this](QDate Date) { Pick(Date); });
}

TLumoDateEdit::~TLumoDateEdit() = default;

QString TLumoDateEdit::DateText(TDateTime Date) const {
  // The empty date 0 shows as empty text; any other date is written in FFormat.
  return Date == 0 ? QString() : QString::fromStdString(DateToStr(Date, FFormat));
}

bool TLumoDateEdit::TryParse(const QString& Text, TDateTime& Date) const {
  const std::string text = Text.trimmed().toStdString();
  // Surrounding spaces are ignored, and an empty text never counts as a date.
  return !text.empty() && TryParseDateTime(text, FFormat.ShortDateFormat, Date, FFormat);
}

void TLumoDateEdit::ShowDate() {
  const QString text = DateText(FEnterDate);
  // Writing the same text again would be a change without cause, so OnChange runs only when the
  // text really differs.
  if (text == this->text()) return;
  setText(text);
  if (FOnChange) FOnChange(*this);
}

TDateTime TLumoDateEdit::GetDate() const {
  TDateTime date = 0;
  // Typed text wins even before it is committed; text that is no date falls back to the committed
  // date.
  return TryParse(text(), date) ? date : FEnterDate;
}

void TLumoDateEdit::SetDate(TDateTime Date) {
  FEnterDate = DateOf(Date);
  ShowDate();
}

bool TLumoDateEdit::GetEmpty() const { return text().trimmed().isEmpty(); }

void TLumoDateEdit::SetEmpty(bool Empty) {
  // SetEmpty(false) fills in today only when the edit is empty; an existing date stays.
  if (Empty) SetDate(0);
  else if (FEnterDate == 0) SetDate(FToday());
}

void TLumoDateEdit::SetFormatSettings(const TFormatSettings& Settings) {
  FFormat = Settings;
  ShowDate();
}

void TLumoDateEdit::SetTodaySource(TTodaySource Source) {
  FToday = std::move(Source);
  // Switching the source also moves the edit to the new source's today.
  SetDate(FToday());
}

void TLumoDateEdit::Commit() {
  TDateTime date = 0;
  // Text that parses becomes the date. Text that does not parse, or empty text when empty dates
  // are not allowed, leaves FEnterDate as it was, and the next line writes that date back.
  if (TryParse(text(), date)) FEnterDate = date;
  else if (FValidationAllowEmpty && text().trimmed().isEmpty()) FEnterDate = 0;
  // setText rather than ShowDate, so OnChange runs on every commit even when the text is
  // unchanged.
  setText(DateText(FEnterDate));
  if (FOnChange) FOnChange(*this);
}

void TLumoDateEdit::keyPressEvent(QKeyEvent* Event) {
  // Shortcuts are checked before the character filter below, so Paste goes through PasteChecked,
  // and Copy, Cut and Undo go straight to QLineEdit.
  if (Event->matches(QKeySequence::SelectAll)) {
    selectAll();
    return;
  }
  if (Event->matches(QKeySequence::Paste)) {
    PasteChecked(Event);
    return;
  }
  if (Event->matches(QKeySequence::Copy) || Event->matches(QKeySequence::Cut) ||
      Event->matches(QKeySequence::Undo)) {
    QLineEdit::keyPressEvent(Event);
    return;
  }
  switch (Event->key()) {
    // Up and Down never reach QLineEdit, so the caret is not sent to the start or end of the text.
    case Qt::Key_Up: StepPartUnderCaret(+1); return;
    case Qt::Key_Down:
      if (Event->modifiers() & Qt::AltModifier) DropDown();
      else StepPartUnderCaret(-1);
      return;
    case Qt::Key_F4: DropDown(); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Commit runs before the base handler, so anything QLineEdit signals on Enter already sees
      // the committed text.
      Commit();
      QLineEdit::keyPressEvent(Event);
      return;
    default: break;
  }
  const QString text = Event->text();
  const bool character = !text.isEmpty() && text.at(0).isPrint();
  // Keys without printable text, such as Backspace and the arrows, pass through, and so does a
  // single digit. Printable text longer than one character, or any letter, does not.
  if (!character || (text.size() == 1 && text.at(0).isDigit())) {
    // Digits, and keys that are no characters (caret moves, Backspace, Delete, Tab).
    QLineEdit::keyPressEvent(Event);
  } else if (IsSeparatorKey(text)) {
    // Typing '/' with a "dd-mm-yyyy" format inserts '-'.
    insert(QString(QChar(FFormat.DateSeparator)));
  }
  // Any other character is ignored.
}

void TLumoDateEdit::PasteChecked(QKeyEvent* Event) {
  // The text, caret and selection are saved so a paste that leaves no date can be undone exactly.
  const QString before = text();
  const int caret = cursorPosition();
  const int selStart = selectionStart();
  const int selLength = selectedText().size();
  QLineEdit::keyPressEvent(Event);
  TDateTime date = 0;
  // The paste is kept only if the whole text is then a date. Pasting into half-typed text, or
  // pasting nothing useful, is rolled back.
  if (TryParse(text(), date)) return;
  setText(before);
  // With no selection before the paste, selectionStart was -1, so the caret is put back instead.
  if (selStart >= 0) setSelection(selStart, selLength);
  else setCursorPosition(caret);
}

void TLumoDateEdit::StepPartUnderCaret(int Delta) {
  const int caret = cursorPosition();
  const QString order = DateElementOrder(FFormat.ShortDateFormat);
  // The part is the number of separators left of the caret. With "dd-mm-yyyy", text "05-03-2024"
  // and caret 4, one separator lies before it, so part 1 is 'm' and the month steps.
  const auto part = static_cast<int>(text().left(caret).count(QChar(FFormat.DateSeparator)));
  // A caret after more separators than the format has elements steps nothing.
  if (part >= order.size()) return;
  TDateTime start = GetDate();
  // Empty or unparsable text with no committed date steps from today.
  if (start == 0) start = FToday();
  QDate date = DateTimeToQDate(start);
  // Whole calendar days: on the day the clocks go back a day is 25 hours long, and
  // adding 24 hours would land on the same date.
  switch (order.at(part).toLatin1()) {
    case 'd': date = date.addDays(Delta); break;
    case 'm': date = date.addMonths(Delta); break;
    // A year is 12 months, so QDate clamps 29 February to 28 February in a non-leap year instead
    // of failing.
    default: date = date.addMonths(12 * Delta); break;
  }
  SetDate(QDateToDateTime(date));
  // SetDate rewrote the text, which moves the caret, so it is put back to keep stepping the same
  // part.
  setCursorPosition(caret);
}

void TLumoDateEdit::focusInEvent(QFocusEvent* Event) {
  QLineEdit::focusInEvent(Event);
  // Tabbing in selects all. A mouse click keeps its caret, and focus coming back from the calendar
  // pop-up does not reselect.
  if (FAutoSelect && Event->reason() != Qt::MouseFocusReason && Event->reason() != Qt::PopupFocusReason)
    selectAll();
}

void TLumoDateEdit::focusOutEvent(QFocusEvent* Event) {
  QLineEdit::focusOutEvent(Event);
  // Opening the calendar is no leaving.
  if (Event->reason() != Qt::PopupFocusReason) Commit();
}

void TLumoDateEdit::DropDown() {
  // Today is read on every opening, so the circle follows the date when the program runs past
  // midnight.
  const TDateTime today = FToday();
  FCalendar->SetToday(DateTimeToQDate(today));
  // An empty edit opens the calendar on today's month.
  const TDateTime shown = FEnterDate != 0 ? FEnterDate : today;
  FCalendar->setSelectedDate(DateTimeToQDate(shown));
  FContainer->setPalette(palette());
  // Popup gives the calendar focus with PopupFocusReason, which focusOutEvent recognises, so
  // opening the calendar does not commit half-typed text.
  FContainer->Popup(this);
}

void TLumoDateEdit::CloseUp() { FContainer->hide(); }

bool TLumoDateEdit::DroppedDown() const { return FContainer->isVisible(); }

void TLumoDateEdit::Pick(const QDate& Date) {
  // The container closes first, then the whole-day date is set and OnChange runs if the text
  // changed.
  CloseUp();
  SetDate(QDateToDateTime(Date));
}

}  // namespace kvt
