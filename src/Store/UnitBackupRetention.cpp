// Backup file names and the retention rule.

#include "Store/UnitBackupRetention.h"

#include <charconv>
#include <cmath>
#include <map>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

// Passed as Count to KeepNewestPerPeriod, one call for each kind of period.
constexpr int KeptDays = 7;
constexpr int KeptWeeks = 4;
constexpr int KeptMonths = 12;

// "-YYYY-MM-DD-HHMMSS": the moment's part of a name.
constexpr std::size_t MomentLength = 18;

// Accepts only a non-empty run of decimal digits filling the whole text. from_chars would take a
// leading '-', so the sign checks reject "-5".
bool Digits(std::string_view Text, int& Value) {
  const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  return error == std::errc() && end == Text.data() + Text.size() && !Text.empty() && Text.front() != '-' &&
         Text.front() != '+';
}

// "<stem>-YYYY-MM-DD-HHMMSS" with a stem of at least one character.
std::optional<TBackupName> ParseStemAndMoment(std::string_view Text) {
  // The stem needs at least one character, so a text of exactly 18 characters is rejected.
  if (Text.size() <= MomentLength) return std::nullopt;
  const std::string_view moment = Text.substr(Text.size() - MomentLength);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The dashes sit at offsets 0, 5, 8 and 11; hour, minute and second follow at 12, 14 and 16 with
  // no separators.
  if (moment[0] != '-' || moment[5] != '-' || moment[8] != '-' || moment[11] != '-' ||
      !Digits(moment.substr(1, 4), year) || !Digits(moment.substr(6, 2), month) || !Digits(moment.substr(9, 2), day) ||
      !Digits(moment.substr(12, 2), hour) || !Digits(moment.substr(14, 2), minute) ||
      !Digits(moment.substr(16, 2), second))
    return std::nullopt;
  TDateTime date = 0, time = 0;
  // A date or time that fails to encode makes the name unrecognized.
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return std::nullopt;
  // Sequence starts at 1; ParseBackupFileName raises it for a "-N" suffix.
  return TBackupName{std::string(Text.substr(0, Text.size() - MomentLength)), date + time, 1};
}

// Every time of one day maps to the same number.
long DayNumber(TDateTime Value) { return static_cast<long>(std::floor(Value)); }

// Consecutive numbers for consecutive ISO weeks: the day number of the week's Monday, in
// weeks (every Monday has the same remainder).
long WeekNumber(TDateTime Value) { return (DayNumber(Value) - (DayOfWeek(Value) + 5) % 7) / 7; }

// Months counted from year 0, so December and the next January are consecutive: 2024-12 gives
// 24299 and 2025-01 gives 24300.
long MonthNumber(TDateTime Value) {
  const TDateParts date = DecodeDate(Value);
  return date.Year * 12L + date.Month - 1;
}

// Marks the newest backup of each of the `Count` periods that end with the current one.
template <class PeriodOf>
void KeepNewestPerPeriod(std::span<const TBackupName> Backups, std::span<const std::size_t> Set, TDateTime Now,
                         long Count, PeriodOf Period, std::vector<bool>& Keep) {
  // When one period holds several backups, this keeps the index of the one BackupOlder ranks
  // newest.
  std::map<long, std::size_t> newest;  // period -> index of its newest backup
  const long current = Period(Now);
  for (const std::size_t i : Set) {
    const long period = Period(Backups[i].Moment);
    // Skips periods after the current one and periods Count or more back: with Count 7 on days,
    // today minus 6 counts, and today minus 7 does not.
    if (current - period < 0 || current - period >= Count) continue;
    const auto found = newest.find(period);
    if (found == newest.end() || BackupOlder(Backups[found->second], Backups[i])) newest[period] = i;
  }
  for (const auto& [period, index] : newest) Keep[index] = true;
}

}  // namespace

std::string BackupFileName(const TBackupName& Name) {
  // The format writes the moment in the layout that ParseStemAndMoment reads back.
  std::string name = Name.Stem + FormatDateTime("-yyyy-mm-dd-hhnnss", Name.Moment);
  // Sequence 1 adds no suffix, so the first backup of a second parses back through the plain form.
  if (Name.Sequence > 1) name += "-" + std::to_string(Name.Sequence);
  return name + std::string(BackupExtension);
}

std::optional<TBackupName> ParseBackupFileName(std::string_view FileName) {
  if (!FileName.ends_with(BackupExtension)) return std::nullopt;
  const std::string_view rest = FileName.substr(0, FileName.size() - BackupExtension.size());
  if (auto name = ParseStemAndMoment(rest)) return name;
  // "-2", "-3", ...: a further backup of the same second.
  const std::size_t dash = rest.rfind('-');
  int sequence = 0;
  // "-0" and "-1" are refused because sequence 1 is never written as a suffix, which keeps a
  // single name for each backup.
  if (dash == std::string_view::npos || !Digits(rest.substr(dash + 1), sequence) || sequence < 2) return std::nullopt;
  auto name = ParseStemAndMoment(rest.substr(0, dash));
  if (name) name->Sequence = sequence;
  return name;
}

bool BackupOlder(const TBackupName& A, const TBackupName& B) {
  // Moments are compared in whole seconds, so floating-point noise within one second cannot
  // override the sequence order.
  const long long a = std::llround(A.Moment * 86400.0), b = std::llround(B.Moment * 86400.0);
  return a != b ? a < b : A.Sequence < B.Sequence;
}

std::vector<bool> RetainedBackups(std::span<const TBackupName> Backups, TDateTime Now) {
  std::vector<bool> keep(Backups.size(), false);
  std::map<std::string, std::vector<std::size_t>> sets;
  for (std::size_t i = 0; i < Backups.size(); ++i) {
    // A backup dated after Now is kept and left out of the per-stem sets.
    if (Backups[i].Moment > Now)
      keep[i] = true;
    else
      sets[Backups[i].Stem].push_back(i);
  }
  // The three passes only set entries, so a backup kept by several rules is simply kept.
  for (const auto& [stem, set] : sets) {
    KeepNewestPerPeriod(Backups, set, Now, KeptDays, DayNumber, keep);
    KeepNewestPerPeriod(Backups, set, Now, KeptWeeks, WeekNumber, keep);
    KeepNewestPerPeriod(Backups, set, Now, KeptMonths, MonthNumber, keep);
  }
  return keep;
}

}  // namespace kvt
