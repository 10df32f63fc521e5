#pragma once
// TDateTime: days since 1899-12-30 00:00 as a double, the fraction being the time of
// day, always in local time. Negative values count days before 1899-12-30 while the
// fraction still counts forwards from midnight (-1.25 is 1899-12-29 06:00).

#include <cstdint>
#include <ctime>

namespace kvt {

using TDateTime = double;

// 1970-01-01 as a TDateTime.
inline constexpr double UnixDateDelta = 25569.0;
inline constexpr double SecsPerDay = 86400.0;
inline constexpr double MSecsPerDay = 86400000.0;

struct TDateParts {
  int Year = 0, Month = 0, Day = 0;
};
struct TTimeParts {
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

bool IsValidDate(int year, int month, int day) noexcept;
bool IsValidTime(int hour, int minute, int second, int milliSecond) noexcept;
bool IsLeapYear(int year) noexcept;
int DaysInMonth(int year, int month) noexcept;

// Raise EConvertError ("Invalid argument to date encode" / "... time encode") for
// parts out of range; the Try forms return false instead.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int milliSecond = 0);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond = 0);
bool TryEncodeDate(int year, int month, int day, TDateTime& result) noexcept;
bool TryEncodeTime(int hour, int minute, int second, int milliSecond, TDateTime& result) noexcept;

// Time parts are rounded to the nearest millisecond.
TDateParts DecodeDate(TDateTime value) noexcept;
TTimeParts DecodeTime(TDateTime value) noexcept;
void DecodeDateTime(TDateTime value, TDateParts& date, TTimeParts& time) noexcept;
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value) noexcept;

// Whole days and the time-of-day part.
TDateTime DateOf(TDateTime value) noexcept;
TDateTime TimeOf(TDateTime value) noexcept;

// The current local date and time (millisecond resolution).
TDateTime Now();
TDateTime Today();

// Seconds since 1970-01-01 00:00 of the same clock: local stays local. This is the
// counting used for stored count times ("WHEN"). Rounded to whole seconds.
int64_t DateTimeToUnix(TDateTime value) noexcept;
TDateTime UnixToDateTime(int64_t seconds) noexcept;

// Between a real Unix time (UTC based) and local TDateTime, through the time zone.
TDateTime UtcUnixToLocalDateTime(std::time_t utcSeconds);
std::time_t LocalDateTimeToUtcUnix(TDateTime value);

}  // namespace kvt
