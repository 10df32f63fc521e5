/*
 * Computes the rules behind the count overview's two lists: period bounds, the search filter,
 * which counts are checked, and totals. PeriodDays turns a period choice into whole days, using a
 * given today and first weekday. WhenRangeOf turns those days into half-open WHEN seconds.
 * PrepareCountList copies COMMENT into SEARCH, so that TCountSearch::Matches only compares bytes.
 * ApprovedCountShown combines status 2, the period and the search. TCheckedCounts keeps the user's
 * choices by ID and writes them into CHECKED. TotalOf and IDsOf read whatever rows a grid passes
 * them.
 */
#include "App/UnitCountOverviewLogic.h"

#include <algorithm>

namespace kvt {

// ---- periods ------------------------------------------------------------------------------------

const std::array<const char*, CountPeriodCount>& CountPeriodKeys() {
  // The order matches TCountPeriod, so an enum value used as an index finds its key.
  static const std::array<const char*, CountPeriodCount> keys = {
      "Today", "Yesterday", "This week", "Last week", "This month", "Last month", "This year", "Last year", "Select..."};
  return keys;
}

namespace {

// Monday 0 ... Sunday 6, from DayOfWeek's or TFormatSettings' 1 Sunday ... 7 Saturday.
int MondayBased(int SundayBased) { return (SundayBased + 5) % 7; }

// Brings a month outside 1 to 12 back into range by moving whole years. For example, (2024, 0)
// becomes December 2023 and (2024, 13) becomes January 2025, so callers can pass Month + 1 or
// Month - 1 freely.
TDateTime FirstOfMonth(int Year, int Month) {
  while (Month < 1) {
    Month += 12;
    --Year;
  }
  while (Month > 12) {
    Month -= 12;
    ++Year;
  }
  return EncodeDate(Year, Month, 1);
}

}  // namespace

std::optional<TDayRange> PeriodDays(TCountPeriod Period, TDateTime Today, int FirstDayOfWeek) {
  const TDateTime today = DateOf(Today);
  const TDateParts date = DecodeDate(today);
  // Today's place in the week, 1 to 7, counted from the locale's first day.
  const int first = FirstDayOfWeek >= 1 && FirstDayOfWeek <= 7 ? MondayBased(FirstDayOfWeek) : MondayBased(1);
  // Example with Monday as the first day (FirstDayOfWeek 2, so first = 0) and today a Wednesday
  // (DayOfWeek 4, Monday-based 2): p = (2 - 0 + 7) % 7 + 1 = 3. An out-of-range FirstDayOfWeek
  // falls back to Sunday.
  const int p = (MondayBased(DayOfWeek(today)) - first + 7) % 7 + 1;
  switch (Period) {
    case TCountPeriod::Today: return TDayRange{today, today};
    case TCountPeriod::Yesterday: return TDayRange{today - 1, today - 1};
    // With p = 3, this week is today-2 to today+4 (Monday to Sunday), and last week is today-9 to
    // today-3.
    case TCountPeriod::ThisWeek: return TDayRange{today - p + 1, today - p + 7};
    case TCountPeriod::LastWeek: return TDayRange{today - p - 6, today - p};
    case TCountPeriod::ThisMonth:
      // The last day is the day before the next month's first, so month lengths, leap years and
      // December need no special case.
      return TDayRange{FirstOfMonth(date.Year, date.Month), FirstOfMonth(date.Year, date.Month + 1) - 1};
    case TCountPeriod::LastMonth:
      return TDayRange{FirstOfMonth(date.Year, date.Month - 1), FirstOfMonth(date.Year, date.Month) - 1};
    case TCountPeriod::ThisYear: return TDayRange{EncodeDate(date.Year, 1, 1), EncodeDate(date.Year + 1, 1, 1) - 1};
    case TCountPeriod::LastYear: return TDayRange{EncodeDate(date.Year - 1, 1, 1), EncodeDate(date.Year, 1, 1) - 1};
    // Select has no computed days; the caller keeps the dates the user picked.
    case TCountPeriod::Select: break;
  }
  return std::nullopt;
}

TWhenRange WhenRangeOf(TDayRange Days) {
  // DateOf drops the time of day on both ends, and To moves to the next midnight. A single day
  // therefore spans From to From + 86400 seconds.
  return {DateTimeToUnix(DateOf(Days.From)), DateTimeToUnix(DateOf(Days.To) + 1)};
}

// ---- the list -------------------------------------------------------------------------------------

TCountListFields::TCountListFields(const TMemDataSet& List)
    : ID(List.GetFieldIndexRaise("ID")),
      Status(List.GetFieldIndexRaise("STATUS")),
      When(List.GetFieldIndexRaise("WHEN")),
      Total(List.GetFieldIndexRaise("TOTAL")),
      Currency(List.GetFieldIndexRaise("CURRENCY")),
      Comment(List.GetFieldIndexRaise("COMMENT")),
      User(List.GetFieldIndexRaise("USERID")),
      Checked(List.GetFieldIndexRaise("CHECKED")),
      Search(List.GetFieldIndexRaise("SEARCH")) {}

std::string SearchKey(const QString& Text) { return Text.trimmed().toUpper().toStdString(); }

// SEARCH is upper-cased but not trimmed, while the search text is trimmed, so the text can match
// anywhere inside the comment. Rows with a null COMMENT are skipped, and their SEARCH is not
// written.
void PrepareCountList(const IMemDataSet& List) {
  const TCountListFields f(*List);
  for (TMemRecord* rec : List->All()) {
    if (rec->GetNull(f.Comment)) continue;
    const std::string_view comment = rec->ViewAnsiStringField(f.Comment);
    // Upper-casing goes through QString, so non-ASCII letters change case too before the result is
    // stored back as UTF-8.
    rec->SetAnsiStringField(f.Search,
                            QString::fromUtf8(comment.data(), qsizetype(comment.size())).toUpper().toStdString());
  }
}

// ---- search -----------------------------------------------------------------------------------

void TCountSearch::SetText(const QString& Text) {
  // Any earlier matches belong to the old text, so they are dropped. The store's answers for the
  // new text must be passed to SetMatches afterwards.
  FText = SearchKey(Text);
  // The length is counted on the trimmed text, so " eur " counts as three characters and can match
  // a currency.
  FCurrencyLength = Text.trimmed().size() == 3;
  FCounts.clear();
  FUsers.clear();
}

void TCountSearch::SetMatches(std::span<const int32_t> CountIDs, std::span<const int32_t> UserIDs) {
  FCounts = {CountIDs.begin(), CountIDs.end()};
  FUsers = {UserIDs.begin(), UserIDs.end()};
}

bool TCountSearch::Matches(const TMemRecord& Rec, const TCountListFields& F) const {
  if (FText.empty()) return true;
  if (!Rec.GetNull(F.Search) && Rec.ViewAnsiStringField(F.Search).find(FText) != std::string_view::npos) return true;
  // This is an exact comparison with the upper-cased key, so "eur" matches a CURRENCY stored as
  // "EUR".
  if (FCurrencyLength && !Rec.GetNull(F.Currency) && Rec.ViewAnsiStringField(F.Currency) == FText) return true;
  if (!FCounts.empty() && FCounts.contains(Rec.GetIntField(F.ID))) return true;
  return !FUsers.empty() && !Rec.GetNull(F.User) && FUsers.contains(Rec.GetIntField(F.User));
}

bool WaitingCountShown(const TMemRecord& Rec, const TCountListFields& F) {
  // A null STATUS keeps a row out of both lists.
  return !Rec.GetNull(F.Status) && Rec.GetIntField(F.Status) == 1;
}

bool ApprovedCountShown(const TMemRecord& Rec, const TCountListFields& F, const TWhenRange& Period,
                        const TCountSearch& Search) {
  return !Rec.GetNull(F.Status) && Rec.GetIntField(F.Status) == 2 && !Rec.GetNull(F.When) &&
         Period.Contains(Rec.GetIntField(F.When)) && Search.Matches(Rec, F);
}

// ---- checks and the total ---------------------------------------------------------------------

bool TCheckedCounts::IsChecked(int32_t ID, int32_t Status) const {
  const auto choice = FChoices.find(ID);
  // Only a count with no recorded choice falls back to the default of checked when approved.
  return choice != FChoices.end() ? choice->second : Status == 2;
}

void TCheckedCounts::Forget(std::span<const int32_t> IDs) {
  for (int32_t id : IDs) FChoices.erase(id);
}

void TCheckedCounts::Apply(TMemDataSet& List, const TCountListFields& F) const {
  for (TMemRecord* rec : List.All()) {
    // A row without a status gets a null CHECKED, and no choice is looked up for it.
    if (rec->GetNull(F.Status)) {
      rec->SetNull(F.Checked);
      continue;
    }
    rec->SetIntField(F.Checked, IsChecked(rec->GetIntField(F.ID), rec->GetIntField(F.Status)) ? 1 : 0);
  }
}

// Null rows and null totals add nothing. The sum is 64-bit, so many large totals do not overflow
// 32 bits.
int64_t TotalOf(std::span<TMemRecord* const> Rows, const TCountListFields& F) {
  int64_t sum = 0;
  for (const TMemRecord* rec : Rows)
    if (rec != nullptr && !rec->GetNull(F.Total)) sum += rec->GetIntField(F.Total);
  return sum;
}

std::vector<int32_t> IDsOf(std::span<TMemRecord* const> Rows, const TCountListFields& F) {
  std::vector<int32_t> ids;
  ids.reserve(Rows.size());
  // Null rows are skipped, so the result can be shorter than Rows.
  for (const TMemRecord* rec : Rows)
    if (rec != nullptr) ids.push_back(rec->GetIntField(F.ID));
  return ids;
}

}  // namespace kvt
