#pragma once
// TLumoDateEdit: a one-line date edit with a drop-down month calendar. The text follows
// the short date format of the format settings it is given (the invariant "dd-mm-yyyy"
// until a locale's settings are handed in), typing is limited to what can make a date,
// Up and Down step the day, month or year under the caret, and Enter or leaving the edit
// commits the text as the date.

#include <QCalendarWidget>
#include <QLineEdit>

#include <functional>

#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitFormat.h"

namespace kvt {

class TComboContainer;

// A month calendar with ISO week numbers, weeks from Monday, and today's date circled.
class TLumoMonthCalendar : public QCalendarWidget {
public:
  explicit TLumoMonthCalendar(QWidget* Owner = nullptr);
  void SetToday(const QDate& Today);
  const QDate& Today() const { return FToday; }

protected:
  void paintCell(QPainter* Painter, const QRect& Rect, QDate Date) const override;

private:
  QDate FToday;
};

class TLumoDateEdit : public QLineEdit {
public:
  using TChangeHandler = std::function<void(TLumoDateEdit& Sender)>;
  using TTodaySource = std::function<TDateTime()>;

  explicit TLumoDateEdit(QWidget* Owner = nullptr);
  ~TLumoDateEdit() override;

  // The date the text stands for: the text parsed with the format settings, or the last
  // committed date when the text is no date. 0 is the empty date.
  TDateTime GetDate() const;
  // Sets the date and rewrites the text; OnChange runs when the text changes.
  void SetDate(TDateTime Date);
  bool GetEmpty() const;
  void SetEmpty(bool Empty);

  // The short date format and separator of the text. Rewrites the text.
  void SetFormatSettings(const TFormatSettings& Settings);
  const TFormatSettings& FormatSettings() const { return FFormat; }
  // Where "today" comes from (the local clock unless a test sets another). Sets the
  // date to today.
  void SetTodaySource(TTodaySource Source);

  // Takes the text as the date if it is one (an empty text gives 0 when empty dates are
  // allowed), rewrites the text from the date and runs OnChange.
  void Commit();

  void DropDown();
  void CloseUp();
  bool DroppedDown() const;
  TLumoMonthCalendar& Calendar() const { return *FCalendar; }
  TComboContainer& Container() const { return *FContainer; }

  bool FAutoSelect = true;
  bool FValidationAllowEmpty = false;
  TChangeHandler FOnChange;

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;

private:
  bool TryParse(const QString& Text, TDateTime& Date) const;
  QString DateText(TDateTime Date) const;
  void ShowDate();
  // Steps the day, month or year under the caret; the caret stays.
  void StepPartUnderCaret(int Delta);
  // Pastes, and undoes the paste when it leaves no valid date.
  void PasteChecked(QKeyEvent* Event);
  void Pick(const QDate& Date);

  TDateTime FEnterDate = 0;
  TFormatSettings FFormat;
  TTodaySource FToday;
  TComboContainer* FContainer = nullptr;
  TLumoMonthCalendar* FCalendar = nullptr;
};

}  // namespace kvt
