#pragma once
// The count overview's rules, free of widgets: the periods of its list of approved counts,
// the search, and which counts are checked with the total of those shown. The frame
// (UnitCountOverview) shows what these decide; tests drive them directly.
//
//   TCountSearch search;
//   search.SetText(u" eur ");                              // "EUR"
//   search.SetMatches(serialMatches, userMatches);         // the store's answers for "EUR"
//   const TWhenRange period = WhenRangeOf(*PeriodDays(TCountPeriod::ThisWeek, Today(), 2));
//   bool shown = ApprovedCountShown(*rec, fields, period, search);
//
// The list is the store's counts without DETAILS (CountListWithoutDetails) with the two
// fields of CountListExtraFields, filled by PrepareCountList on the worker that listed them.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"

namespace kvt {

// ---- periods ------------------------------------------------------------------------------------

// The period choices, in the order of their list.
enum class TCountPeriod : int { Today, Yesterday, ThisWeek, LastWeek, ThisMonth, LastMonth, ThisYear, LastYear, Select };
inline constexpr int CountPeriodCount = 9;
// Their translation keys, in the same order ("Today" ... "Select...").
const std::array<const char*, CountPeriodCount>& CountPeriodKeys();

// Whole days, both shown.
struct TDayRange {
  TDateTime From = 0;
  TDateTime To = 0;
  friend bool operator==(const TDayRange&, const TDayRange&) = default;
};

// The days of a period as seen on Today; none for Select (the date edits keep theirs). Weeks
// begin on FirstDayOfWeek (1 Sunday ... 7 Saturday, as TFormatSettings has it).
std::optional<TDayRange> PeriodDays(TCountPeriod Period, TDateTime Today, int FirstDayOfWeek);

// WHEN seconds (since 1970-01-01 00:00, local time): From is the first day at 00:00, To the
// day after the last at 00:00, and a count is in the range when From <= WHEN < To, so a count
// made at midnight belongs to one day only. A last day before the first gives an empty range.
struct TWhenRange {
  int64_t From = 0;
  int64_t To = 0;
  bool Contains(int64_t When) const noexcept { return From <= When && When < To; }
};
TWhenRange WhenRangeOf(TDayRange Days);

// ---- the list -------------------------------------------------------------------------------------

// The overview's own fields after the store's columns: CHECKED (the grids' check boxes) and
// SEARCH (the comment as the search compares it).
inline constexpr std::string_view CountListExtraFields = "CHECKED:int;SEARCH:astr";

// Field numbers of a list, looked up once (a filter runs for every row).
struct TCountListFields {
  explicit TCountListFields(const TMemDataSet& List);
  int ID, Status, When, Total, Currency, Comment, User, Checked, Search;
};

// Text as the search compares it: trimmed and upper-cased, UTF-8.
std::string SearchKey(const QString& Text);
// Fills SEARCH of every row from COMMENT (the work of a worker thread: the filter then only
// compares bytes). CHECKED is left to TCheckedCounts::Apply.
void PrepareCountList(const IMemDataSet& List);

// ---- search -----------------------------------------------------------------------------------

// What the search box asks for: its text (SearchKey), and the store's answers for it, the
// counts with a matching banknote serial number and the users with a matching first name,
// last name or employee ID. An empty text lets every count through.
class TCountSearch {
public:
  void SetText(const QString& Text);
  const std::string& Text() const noexcept { return FText; }
  void SetMatches(std::span<const int32_t> CountIDs, std::span<const int32_t> UserIDs);

  // The comment holds the text (any letter case), or the text is three characters and the
  // currency, or the count or its user is among the matches.
  bool Matches(const TMemRecord& Rec, const TCountListFields& F) const;

private:
  std::string FText;
  bool FCurrencyLength = false;
  std::unordered_set<int32_t> FCounts;
  std::unordered_set<int32_t> FUsers;
};

// The first list's rows: the counts waiting for approval.
bool WaitingCountShown(const TMemRecord& Rec, const TCountListFields& F);
// The second list's rows: approved counts of the period that the search lets through.
bool ApprovedCountShown(const TMemRecord& Rec, const TCountListFields& F, const TWhenRange& Period,
                        const TCountSearch& Search);

// ---- checks and the total ---------------------------------------------------------------------

// Which counts are checked, by ID, across every rebuild of the lists (a reload, the search,
// another desk's change): a count the user has not touched is checked when it is approved
// and unchecked otherwise; one the user checked or unchecked stays so.
class TCheckedCounts {
public:
  bool IsChecked(int32_t ID, int32_t Status) const;
  void Set(int32_t ID, bool Checked) { FChoices[ID] = Checked; }
  // Back to the default (a count that moved to the other list).
  void Forget(std::span<const int32_t> IDs);
  // Writes CHECKED of every row.
  void Apply(TMemDataSet& List, const TCountListFields& F) const;

private:
  std::unordered_map<int32_t, bool> FChoices;
};

// The sum of TOTAL over the rows, in hundredths, in 64 bits.
int64_t TotalOf(std::span<TMemRecord* const> Rows, const TCountListFields& F);
// The IDs of the rows, in their order.
std::vector<int32_t> IDsOf(std::span<TMemRecord* const> Rows, const TCountListFields& F);

}  // namespace kvt
