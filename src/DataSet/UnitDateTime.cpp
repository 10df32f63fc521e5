/*
 * Converts between calendar dates, times of day and TDateTime values, which count days from
 * 1899-12-30 with the fraction as the time of day. For negative values the fraction still counts
 * forwards from midnight, so -1.25 is 1899-12-29 06:00. Split and Combine translate between that
 * form and whole days plus milliseconds, and the decoders all go through Split. Encoders check the
 * proleptic Gregorian calendar for years 1 to 9999, and the Encode* wrappers raise EConvertError
 * on invalid input. Unix-second and local-time conversions rely on the system clock, localtime_r
 * and mktime.
 */
#include "DataSet/UnitDateTime.h"

#include <chrono>
#include <cmath>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

// Days from 0001-01-01 to 1899-12-30 in the proleptic Gregorian calendar.
constexpr int64_t DateDelta = 693593;
constexpr int64_t MSecsPerDayInt = 86400000;

// Counts the days in years 1 to y. For example, DaysBeforeYear(1898) = 692770 + 474 - 18 + 4 =
// 693230.
int64_t DaysBeforeYear(int64_t y) { return y * 365 + y / 4 - y / 100 + y / 400; }

// Splits a TDateTime into whole days and milliseconds of the day, the time part
// counting forwards from midnight also for negative values.
void Split(TDateTime value, int64_t& days, int64_t& msecs) {
  double whole = std::trunc(value);
  double frac = std::fabs(value - whole);
  days = static_cast<int64_t>(whole);
  // Rounds to the nearest millisecond. A fraction within half a millisecond of 1 gives 86400000,
  // which the next lines carry into days.
  msecs = static_cast<int64_t>(std::nearbyint(frac * MSecsPerDay));
  if (msecs >= MSecsPerDayInt) {  // rounding reached the next day
    msecs -= MSecsPerDayInt;
    ++days;
  }
}

// The inverse of Split: for negative days the time is subtracted, so Combine(-1, 21600000) =
// -1.25.
TDateTime Combine(int64_t days, int64_t msecs) {
  double time = static_cast<double>(msecs) / MSecsPerDay;
  return days >= 0 ? days + time : days - time;
}

TDateTime FromTm(const std::tm& t, int ms) {
  return EncodeDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) + EncodeTime(t.tm_hour, t.tm_min, t.tm_sec, ms);
}

}  // namespace

bool IsLeapYear(int year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) noexcept {
  static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return days[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool IsValidDate(int year, int month, int day) noexcept {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int milliSecond) noexcept {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && milliSecond >= 0 &&
         milliSecond < 1000;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) noexcept {
  if (!IsValidDate(year, month, day)) return false;
  int64_t days = DaysBeforeYear(year - 1);
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  days += day - 1;
  // Worked case, 1899-12-30: 693230 + 334 (January to November 1899) + 29 = 693593, which equals
  // DateDelta and gives 0.
  result = static_cast<double>(days - DateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int milliSecond, TDateTime& result) noexcept {
  if (!IsValidTime(hour, minute, second, milliSecond)) return false;
  result = ((hour * 3600000.0) + minute * 60000.0 + second * 1000.0 + milliSecond) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int minute, int second, int milliSecond) {
  TDateTime r;
  if (!TryEncodeTime(hour, minute, second, milliSecond, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond) {
  TDateTime date = EncodeDate(year, month, day);
  TDateTime time = EncodeTime(hour, minute, second, milliSecond);
  // Uses the same sign rule as Combine, so the time counts forwards from midnight on negative
  // dates too.
  return date >= 0 ? date + time : date - time;
}

TDateParts DecodeDate(TDateTime value) noexcept {
  int64_t days, msecs;
  Split(value, days, msecs);
  int64_t n = days + DateDelta;  // days since 0001-01-01
  // Dates before 0001-01-01 give a default TDateParts.
  if (n < 0) return {};
  // 400-year cycles of 146097 days, then centuries, 4-year cycles and years.
  int64_t y400 = n / 146097, r = n % 146097;
  int64_t y100 = r / 36524;
  // The last day of a 400-year cycle (r = 146096) would yield 4 centuries. Clamping to 3 leaves r
  // = 36524, which the next steps place on December 31 of the cycle's final year.
  if (y100 == 4) y100 = 3;
  r -= y100 * 36524;
  int64_t y4 = r / 1461;
  r %= 1461;
  int64_t y1 = r / 365;
  // In a 4-year cycle, r = 1460 would yield 4. Clamping to 3 leaves r = 365, December 31 of the
  // leap year.
  if (y1 == 4) y1 = 3;
  r -= y1 * 365;
  TDateParts p;
  p.Year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  p.Month = 1;
  while (r >= DaysInMonth(p.Year, p.Month)) r -= DaysInMonth(p.Year, p.Month++);
  p.Day = static_cast<int>(r + 1);
  return p;
}

TTimeParts DecodeTime(TDateTime value) noexcept {
  int64_t days, msecs;
  Split(value, days, msecs);
  TTimeParts t;
  t.Hour = static_cast<int>(msecs / 3600000);
  t.Minute = static_cast<int>(msecs / 60000 % 60);
  t.Second = static_cast<int>(msecs / 1000 % 60);
  t.MilliSecond = static_cast<int>(msecs % 1000);
  return t;
}

void DecodeDateTime(TDateTime value, TDateParts& date, TTimeParts& time) noexcept {
  date = DecodeDate(value);
  time = DecodeTime(value);
}

int DayOfWeek(TDateTime value) noexcept {
  int64_t days, msecs;
  Split(value, days, msecs);
  // 1899-12-30 was a Saturday (7).
  int64_t d = (days + 6) % 7;
  if (d < 0) d += 7;
  return static_cast<int>(d + 1);
}

TDateTime DateOf(TDateTime value) noexcept {
  int64_t days, msecs;
  Split(value, days, msecs);
  // Whole days are truncated towards zero, so -1.25 gives -1.
  return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime value) noexcept {
  int64_t days, msecs;
  Split(value, days, msecs);
  return static_cast<double>(msecs) / MSecsPerDay;
}

TDateTime Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  // The local calendar time is broken down to whole seconds; the milliseconds come from the system
  // clock value.
  localtime_r(&secs, &t);
  return FromTm(t, static_cast<int>(ms % 1000));
}

TDateTime Today() { return DateOf(Now()); }

int64_t DateTimeToUnix(TDateTime value) noexcept {
  int64_t days, msecs;
  Split(value, days, msecs);
  int64_t totalMs = days * MSecsPerDayInt + msecs;
  // Round half away from zero to whole seconds.
  int64_t secs = totalMs >= 0 ? (totalMs + 500) / 1000 : -((-totalMs + 500) / 1000);
  return secs - static_cast<int64_t>(UnixDateDelta) * 86400;
}

TDateTime UnixToDateTime(int64_t seconds) noexcept {
  // Floor division, so -1 s gives days -1 and rest 86399 before UnixDateDelta is added.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += static_cast<int64_t>(UnixDateDelta);
  return Combine(days, rest * 1000);
}

TDateTime UtcUnixToLocalDateTime(std::time_t utcSeconds) {
  std::tm t{};
  localtime_r(&utcSeconds, &t);
  return FromTm(t, 0);
}

std::time_t LocalDateTimeToUtcUnix(TDateTime value) {
  TDateParts d = DecodeDate(value);
  TTimeParts t = DecodeTime(value);
  std::tm tm{};
  tm.tm_year = d.Year - 1900;
  tm.tm_mon = d.Month - 1;
  tm.tm_mday = d.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  tm.tm_sec = t.Second;
  // -1 lets mktime decide whether DST applies. Milliseconds are dropped, and mktime returns -1
  // when the time cannot be represented.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace kvt
