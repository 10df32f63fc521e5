#pragma once
// Number and date formatting and parsing with fixed, explicit rules. Nothing here reads
// the process locale: separators and patterns come from a TFormatSettings passed in
// (the invariant settings unless a caller names others). Rounding, where a precision is
// asked for, is to nearest with ties to even on the exact binary value.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "DataSet/UnitCurrency.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitStrings.h"

namespace kvt {

// The conversion error of text that is not a number, a date or a GUID.
class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'-';
  char16_t TimeSeparator = u':';
  // Patterns: d dd (day), m mm (month; minutes right after an hour or before a
  // second), mmm mmmm (month names), yy yyyy, h hh, n nn (minutes), s ss, z zzz
  // (milliseconds), ddd dddd (day names), am/pm and a/p (12-hour clock), c (date and
  // time), "/" and ":" (the separators above), '...' and "..." literals.
  std::string ShortDateFormat = "dd-mm-yyyy";
  std::string LongDateFormat = "dddd, d mmmm yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  // Money: the currency symbol (UTF-8), its place in positive amounts (0 "$1", 1 "1$",
  // 2 "$ 1", 3 "1 $") and in negative ones (0 "($1)", 1 "-$1", 2 "$-1", 3 "$1-",
  // 4 "(1$)", 5 "-1$", 6 "1-$", 7 "1$-", 8 "-1 $", 9 "-$ 1", 10 "1 $-", 11 "$ 1-",
  // 12 "$ -1", 13 "1- $", 14 "($ 1)", 15 "(1 $)"), and the decimals shown.
  std::string CurrencyString = "\xC2\xA4";
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 1;
  uint8_t CurrencyDecimals = 2;
  // 1 Sunday ... 7 Saturday.
  uint8_t FirstDayOfWeek = 2;
  std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
  // Sunday first (ddd, dddd).
  std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
};

// "." decimal separator, "-" date and ":" time separator, "dd-mm-yyyy" and "hh:nn:ss".
const TFormatSettings& InvariantFormatSettings() noexcept;

// ---- numbers to text --------------------------------------------------------
std::string IntToStr(int64_t value);
// Upper-case hexadecimal, at least `digits` digits ("%4.4X" is IntToHex(v, 4)).
std::string IntToHex(uint64_t value, int digits);
// General format: up to 15 significant digits, trailing zeros removed; fixed notation
// for 1E-5 <= |v| < 1E15, otherwise exponent form ("1E20", "1.5E-7"). "NAN", "INF",
// "-INF". -0 gives "0".
std::string FloatToStr(double value, const TFormatSettings& fs = InvariantFormatSettings());
// The same with another number of significant digits (7 suits single precision).
std::string FloatToStrPrecision(double value, int precision, const TFormatSettings& fs = InvariantFormatSettings());
// Fixed notation with exactly `decimals` decimals ("%.2f").
std::string FloatToStrFixed(double value, int decimals, const TFormatSettings& fs = InvariantFormatSettings());
// Up to 4 decimals, trailing zeros removed.
std::string CurrToStr(TCurrency value, const TFormatSettings& fs = InvariantFormatSettings());

// Number patterns: up to three sections "positive;negative;zero" (a negative section
// shows the amount without its sign); in a section "0" is a digit always shown, "#" a
// digit shown when significant, the first "." the decimal separator, "," anywhere turns
// on thousands grouping, "E+0", "E-0" (or "e") an exponent with at least as many digits
// as zeros; text in '...' or "..." and other characters before the first and after the
// last digit are copied. An empty pattern gives FloatToStr. Rounding as FloatToStrFixed.
std::string FormatFloat(std::string_view pattern, double value, const TFormatSettings& fs = InvariantFormatSettings());
// The same for money, exact to the last of its four decimals.
std::string FormatCurr(std::string_view pattern, TCurrency value, const TFormatSettings& fs = InvariantFormatSettings());
// An amount with the currency symbol, CurrencyDecimals decimals and thousands grouping,
// laid out by CurrencyFormat and NegCurrFormat.
std::string FormatMoney(TCurrency value, const TFormatSettings& fs);

// ---- text to numbers --------------------------------------------------------
// Blanks around the number are ignored. Integers: optional sign, decimal digits, or
// hexadecimal after "$" or "0x". Floats: optional sign, digits with the decimal
// separator, optional exponent. The Str forms raise EConvertError
// ("'%s' is not a valid integer value" / "'%s' is not a valid floating point value").
bool TryStrToInt(std::string_view text, int32_t& result) noexcept;
bool TryStrToInt64(std::string_view text, int64_t& result) noexcept;
bool TryStrToFloat(std::string_view text, double& result, const TFormatSettings& fs = InvariantFormatSettings()) noexcept;
bool TryStrToCurr(std::string_view text, TCurrency& result, const TFormatSettings& fs = InvariantFormatSettings()) noexcept;
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
double StrToFloat(std::string_view text, const TFormatSettings& fs = InvariantFormatSettings());
TCurrency StrToCurr(std::string_view text, const TFormatSettings& fs = InvariantFormatSettings());

// Float to integer, rounded to nearest with ties to even; EConvertError
// ("'%s' is not a valid integer value") for NaN and values outside int64.
int64_t RoundToInt64(double value);
bool TryRoundToInt64(double value, int64_t& result) noexcept;

// ---- dates ------------------------------------------------------------------
std::string FormatDateTime(std::string_view pattern, TDateTime value,
                           const TFormatSettings& fs = InvariantFormatSettings());
// Parses text laid out by a pattern of the numeric elements (d, dd, m, mm, yy, yyyy,
// h, hh, n, nn, s, ss, z, zzz, separators and literals). Two-digit years are 2000+yy.
bool TryParseDateTime(std::string_view text, std::string_view pattern, TDateTime& result,
                      const TFormatSettings& fs = InvariantFormatSettings()) noexcept;
TDateTime ParseDateTime(std::string_view text, std::string_view pattern,
                        const TFormatSettings& fs = InvariantFormatSettings());
std::string DateToStr(TDateTime value, const TFormatSettings& fs = InvariantFormatSettings());
std::string TimeToStr(TDateTime value, const TFormatSettings& fs = InvariantFormatSettings());
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs = InvariantFormatSettings());

// ---- printf-style formatting of fixed texts -----------------------------------
// One argument of Format: integers, floats, booleans (as 0/1), characters and text
// (UTF-8; TAnsiString as it is; UTF-16 converted to UTF-8).
class TFormatArg {
public:
  enum class TKind : uint8_t { Signed, Unsigned, Float, Text };

  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>, int> = 0>
  TFormatArg(T v) noexcept : FKind(TKind::Signed), FSigned(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char16_t>, int> = 0>
  TFormatArg(T v) noexcept : FKind(TKind::Unsigned), FUnsigned(v) {}
  TFormatArg(bool v) noexcept : FKind(TKind::Signed), FSigned(v ? 1 : 0) {}
  TFormatArg(double v) noexcept : FKind(TKind::Float), FFloat(v) {}
  TFormatArg(float v) noexcept : FKind(TKind::Float), FFloat(v) {}
  TFormatArg(char c) : FKind(TKind::Text), FOwned(1, c), FText(FOwned) {}
  TFormatArg(const char* s) noexcept : FKind(TKind::Text), FText(s ? s : "") {}
  TFormatArg(std::string_view s) noexcept : FKind(TKind::Text), FText(s) {}
  TFormatArg(const std::string& s) noexcept : FKind(TKind::Text), FText(s) {}
  TFormatArg(const TAnsiString& s) noexcept : FKind(TKind::Text), FText(s.view()) {}
  TFormatArg(std::u16string_view s) : FKind(TKind::Text), FOwned(Utf16ToUtf8(s)), FText(FOwned) {}
  TFormatArg(const std::u16string& s) : TFormatArg(std::u16string_view(s)) {}
  TFormatArg(const TUnicodeString& s) : TFormatArg(s.view()) {}
  TFormatArg(const TFormatArg&) = delete;
  TFormatArg& operator=(const TFormatArg&) = delete;

  TKind Kind() const noexcept { return FKind; }
  int64_t Signed() const noexcept { return FSigned; }
  uint64_t Unsigned() const noexcept { return FUnsigned; }
  double Float() const noexcept { return FFloat; }
  std::string_view Text() const noexcept { return FText; }

private:
  TKind FKind;
  int64_t FSigned = 0;
  uint64_t FUnsigned = 0;
  double FFloat = 0;
  std::string FOwned;
  std::string_view FText;
};

// printf conversions d i u x X f e E g G s c % with flags "-", "0", "+", " ", width
// and precision; an argument of another kind than the conversion asks for is shown in
// its own form, a missing argument as nothing. Never throws for a bad format.
std::string FormatList(std::string_view format, std::span<const TFormatArg* const> args);
// The same with the decimal separator of fs for the float conversions.
std::string FormatList(std::string_view format, std::span<const TFormatArg* const> args, const TFormatSettings& fs);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatList(format, {});
  } else {
    const TFormatArg converted[] = {TFormatArg(args)...};
    const TFormatArg* pointers[sizeof...(Args)];
    for (std::size_t i = 0; i < sizeof...(Args); ++i) pointers[i] = &converted[i];
    return FormatList(format, pointers);
  }
}

}  // namespace kvt
