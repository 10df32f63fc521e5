/*
 * Converts numbers, currency values and dates to and from text under a TFormatSettings, and
 * implements printf-style formatting over TFormatArg values. Each text-to-value conversion has a
 * Try form that returns false and a throwing form that raises EConvertError built from it. Decimal
 * separators are swapped in and out at the edges: digits are produced or parsed with '.' by
 * std::to_chars/from_chars, then ReplaceDot or NormalizeFloat translates to or from
 * fs.DecimalSeparator. Date patterns are first split by Tokenize into typed tokens, which
 * FormatDateTime renders and TryParseDateTime matches against text.
 */
#include "DataSet/UnitFormat.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kvt {

namespace {

// Separators are single UTF-16 units, but their UTF-8 form may be two or three bytes, so callers
// compare and insert whole strings rather than single chars.
std::string SeparatorText(char16_t c) { return Utf16ToUtf8(std::u16string_view(&c, 1)); }

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a finite non-zero value into its significant digits (trailing zeros removed)
// and the decimal exponent of the first digit.
void SignificantDigits(double v, int precision, std::string& digits, int& exponent) {
  // Sixty-four bytes hold any scientific form with at most 17 significant digits, such as
  // "1.2345678901234567e-308".
  char buf[64];
  // With precision 15, 1234.5 prints as "1.23450000000000e+03"; the digits before 'e' minus the
  // point give "123450000000000", trimmed to "12345", and the exponent is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, precision - 1);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  digits.clear();
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // std::from_chars does not accept a leading '+', so the sign after 'e' is skipped when it is '+'
  // and kept when it is '-'.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
}

// Gives true with the text for NaN and either infinity, so callers can return before any digit
// handling.
bool NonFinite(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NAN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-INF" : "INF";
    return true;
  }
  return false;
}

// Only the first '.' is replaced; the inputs produced here contain at most one.
std::string ReplaceDot(std::string s, const TFormatSettings& fs) {
  if (fs.DecimalSeparator == u'.') return s;
  std::size_t dot = s.find('.');
  if (dot != std::string::npos) s.replace(dot, 1, SeparatorText(fs.DecimalSeparator));
  return s;
}

bool ParseHex(std::string_view s, uint64_t& value) {
  // Sixteen hex digits are at most 64 bits, so the shift below cannot lose bits; empty text fails.
  if (s.empty() || s.size() > 16) return false;
  value = 0;
  for (char c : s) {
    int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (h < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(h);
  }
  return true;
}

// Copies text into an ASCII float literal with "." as decimal point; false when the
// text is not [sign] digits [separator digits] [e [sign] digits].
bool NormalizeFloat(std::string_view text, const TFormatSettings& fs, std::string& out) {
  // The separator is compared as its UTF-8 text, so a multi-byte separator is matched whole.
  const std::string sep = SeparatorText(fs.DecimalSeparator);
  std::string_view s = TrimBlanks(text);
  out.clear();
  std::size_t i = 0;
  // A '+' is dropped rather than copied because std::from_chars rejects it; with ',' as separator,
  // " -1,5e3 " becomes "-1.5e3".
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out.push_back('-');
    ++i;
  }
  int digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') out.push_back(s[i++]), ++digits;
  if (s.substr(i, sep.size()) == sep) {
    out.push_back('.');
    i += sep.size();
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') out.push_back(s[i++]), ++digits;
  }
  // At least one mantissa digit is needed, so "", "+", the separator alone or "e5" fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    out.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.push_back(s[i++]);
    int expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') out.push_back(s[i++]), ++expDigits;
    // An 'e' must be followed by exponent digits: "1e" and "1e+" fail.
    if (expDigits == 0) return false;
  }
  // Anything left after the number other than trimmed blanks makes the whole text invalid.
  return i == s.size();
}

}  // namespace

const TFormatSettings& InvariantFormatSettings() noexcept {
  // A default-constructed TFormatSettings, built once on first use; C++ makes this function-local
  // static initialization thread-safe.
  static const TFormatSettings settings;
  return settings;
}

// ---- numbers to text ------------------------------------------------------------

std::string IntToStr(int64_t value) {
  // Twenty-four bytes fit the longest int64, "-9223372036854775808", which is 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// Uppercase hex, left-padded with zeros to at least digits characters; a longer result is never
// cut, so IntToHex(255, 1) gives "FF".
std::string IntToHex(uint64_t value, int digits) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  std::string s(buf, res.ptr);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (static_cast<int>(s.size()) < digits) s.insert(0, static_cast<std::size_t>(digits) - s.size(), '0');
  return s;
}

std::string FloatToStr(double value, const TFormatSettings& fs) { return FloatToStrPrecision(value, 15, fs); }

std::string FloatToStrPrecision(double value, int precision, const TFormatSettings& fs) {
  std::string out;
  if (NonFinite(value, out)) return out;
  // Zero (and -0.0) is handled here because SignificantDigits expects a non-zero value.
  if (value == 0) return "0";
  // Out-of-range precisions fall back to 15 significant digits.
  if (precision < 1 || precision > 17) precision = 15;
  std::string digits;
  int e = 0;
  SignificantDigits(value, precision, digits, e);
  if (value < 0) out.push_back('-');
  const std::string sep = SeparatorText(fs.DecimalSeparator);
  // Plain notation is used when the first digit's exponent lies in [-5, precision); 0.00012 has e
  // = -4 and prints "0.00012", while 1.2e-6 has e = -6 and prints "1.2E-6".
  if (e >= -5 && e < precision) {
    if (e >= 0) {
      // The integer part has e + 1 digits; for 1234.5, e = 3 gives "1234", the separator, then
      // "5".
      std::size_t intLen = static_cast<std::size_t>(e) + 1;
      if (digits.size() <= intLen) {
        out += digits;
        // Digits run out before the integer part ends, so trailing zeros fill it: 1.2e5 gives "12"
        // plus "0000", i.e. "120000".
        out.append(intLen - digits.size(), '0');
      } else {
        out.append(digits, 0, intLen);
        out += sep;
        out.append(digits, intLen);
      }
    } else {
      out += "0";
      out += sep;
      // Between the separator and the first digit there are -e - 1 zeros: e = -3 gives "0.00"
      // followed by the digits.
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    }
  } else {
    // Scientific form keeps one digit before the separator and uses an uppercase 'E' with a signed
    // decimal exponent, e.g. "1.5E20" or "1.2E-6".
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out += sep;
      out.append(digits, 1);
    }
    out += "E";
    out += IntToStr(e);
  }
  return out;
}

std::string FloatToStrFixed(double value, int decimals, const TFormatSettings& fs) {
  std::string out;
  if (NonFinite(value, out)) return out;
  if (decimals < 0) decimals = 0;
  // 340 characters exceed the longest fixed form of any finite double (about 309 integer digits
  // plus sign and point) before the decimals are added.
  out.resize(340 + static_cast<std::size_t>(decimals));
  auto res = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  // A negative value that rounds to all zeros, such as -0.001 with 2 decimals, would print
  // "-0.00"; removing the sign gives "0.00".
  if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);  // no "-0.00"
  return ReplaceDot(std::move(out), fs);
}

std::string CurrToStr(TCurrency value, const TFormatSettings& fs) {
  // The magnitude is taken in unsigned arithmetic so the most negative Value does not overflow
  // when negated.
  uint64_t magnitude = value.Value < 0 ? 0 - static_cast<uint64_t>(value.Value) : static_cast<uint64_t>(value.Value);
  std::string out = value.Value < 0 ? "-" : "";
  // Value holds four implied decimals: -12500 prints the whole part "1" here after the "-", and
  // the fraction step adds ",25" or ".25".
  out += std::to_string(magnitude / 10000);
  uint64_t frac = magnitude % 10000;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // The fraction is left-padded to four digits and its trailing zeros removed: frac 500 becomes
    // "0500" and then "05"; a zero fraction prints no separator at all.
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += SeparatorText(fs.DecimalSeparator);
    out += f;
  }
  return out;
}

// ---- text to numbers ------------------------------------------------------------

bool TryStrToInt64(std::string_view text, int64_t& result) noexcept {
  std::string_view s = TrimBlanks(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // "$FF" and "0xFF" are hexadecimal; hex text of up to 16 digits is taken as a 64-bit pattern
  // with no range check, so "$FFFFFFFFFFFFFFFF" yields -1.
  if (!s.empty() && s[0] == '$') {
    if (!ParseHex(s.substr(1), magnitude)) return false;
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (!ParseHex(s.substr(2), magnitude)) return false;
  } else {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      // Stops before magnitude * 10 + 9 could exceed UINT64_MAX.
      if (magnitude > (UINT64_MAX - 9) / 10) return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    // A minus sign allows one more than INT64_MAX, so "-9223372036854775808" parses while
    // "9223372036854775808" fails.
    if (magnitude > (negative ? uint64_t(1) << 63 : uint64_t(INT64_MAX))) return false;
  }
  // Negation is done in unsigned arithmetic, so 2^63 with a minus sign becomes INT64_MIN.
  result = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

bool TryStrToInt(std::string_view text, int32_t& result) noexcept {
  int64_t v;
  if (!TryStrToInt64(text, v)) return false;
  // After a successful TryStrToInt64, the characters '$', 'x' or 'X' can only come from a hex
  // prefix, so finding one marks the text as hex.
  std::string_view s = TrimBlanks(text);
  bool hex = s.find_first_of("$xX") != std::string_view::npos;
  // Hex values up to 32 bits are read as a 32-bit pattern: "$FFFFFFFF" gives -1 rather than
  // failing the range test below.
  if (hex && v >= 0 && v <= static_cast<int64_t>(UINT32_MAX)) v = static_cast<int32_t>(static_cast<uint32_t>(v));
  if (v < INT32_MIN || v > INT32_MAX) return false;
  result = static_cast<int32_t>(v);
  return true;
}

bool TryStrToFloat(std::string_view text, double& result, const TFormatSettings& fs) noexcept {
  // The function is noexcept but builds strings, so any exception, such as an allocation failure,
  // is turned into false.
  try {
    std::string normalized;
    if (!NormalizeFloat(text, fs, normalized)) return false;
    double v = 0;
    auto res = std::from_chars(normalized.data(), normalized.data() + normalized.size(), v);
    // from_chars reports both overflow and underflow as result_out_of_range; the sign of the
    // exponent tells which one happened.
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow gives zero; overflow fails.
      std::size_t e = normalized.find('e');
      if (e == std::string::npos || normalized[e + 1] != '-') return false;
      // Underflow keeps the sign of the mantissa: "-1e-400" gives -0.0.
      v = normalized[0] == '-' ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
      return false;
    }
    result = v;
    return true;
  } catch (...) {
    return false;
  }
}

bool TryStrToCurr(std::string_view text, TCurrency& result, const TFormatSettings& fs) noexcept {
  try {
    std::string normalized;
    if (!NormalizeFloat(text, fs, normalized)) return false;
    // An exponent is handled through double and TryFromDouble; plain decimal text is scaled
    // exactly with no binary rounding.
    if (normalized.find('e') != std::string::npos) {
      double v;
      return TryStrToFloat(text, v, fs) && TCurrency::TryFromDouble(v, result);
    }
    // Exact decimal: whole part and fraction, rounded to 4 decimals (ties to even).
    bool negative = normalized[0] == '-';
    std::string_view s(normalized);
    if (negative) s.remove_prefix(1);
    std::size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot), frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
    // A 128-bit accumulator holds the whole part times 10^4 without overflow, because the loop
    // below stops once it passes 2^63 * 10.
    unsigned __int128 scaled = 0;
    for (char c : whole) {
      scaled = scaled * 10 + static_cast<unsigned>(c - '0');
      // Leading zeros cost nothing here, so "000123" still parses; only a value past the limit
      // fails.
      if (scaled > (unsigned __int128)(uint64_t(1) << 63) * 10) return false;
    }
    // The first four fraction digits are appended, padding with zeros: "1.5" gives 15000 and "2"
    // gives 20000.
    for (int i = 0; i < 4; ++i) scaled = scaled * 10 + (i < static_cast<int>(frac.size()) ? static_cast<unsigned>(frac[i] - '0') : 0u);
    if (frac.size() > 4) {
      int first = frac[4] - '0';
      bool rest = frac.find_first_not_of('0', 5) != std::string_view::npos;
      // Ties round to even: "0.00005" stays 0 because 0 is even, "0.00015" becomes 2, and
      // "0.000051" becomes 1 because a non-zero digit follows the 5.
      if (first > 5 || (first == 5 && (rest || (scaled & 1)))) ++scaled;
    }
    // The limits match TryStrToInt64: the negative side allows one unit more than INT64_MAX.
    if (scaled > (negative ? (unsigned __int128)(uint64_t(1) << 63) : (unsigned __int128)INT64_MAX)) return false;
    uint64_t magnitude = static_cast<uint64_t>(scaled);
    result = TCurrency::FromScaled(static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
    return true;
  } catch (...) {
    return false;
  }
}

// The error text contains the original text, blanks included.
int32_t StrToInt(std::string_view text) {
  int32_t v;
  if (!TryStrToInt(text, v)) throw EConvertError(Format("'%s' is not a valid integer value", text));
  return v;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) throw EConvertError(Format("'%s' is not a valid integer value", text));
  return v;
}

double StrToFloat(std::string_view text, const TFormatSettings& fs) {
  double v;
  if (!TryStrToFloat(text, v, fs)) throw EConvertError(Format("'%s' is not a valid floating point value", text));
  return v;
}

TCurrency StrToCurr(std::string_view text, const TFormatSettings& fs) {
  TCurrency v;
  if (!TryStrToCurr(text, v, fs)) throw EConvertError(Format("'%s' is not a valid floating point value", text));
  return v;
}

bool TryRoundToInt64(double value, int64_t& result) noexcept {
  if (std::isnan(value)) return false;
  // std::nearbyint rounds in the current rounding mode, ties to even by default, so 2.5 gives 2
  // and 3.5 gives 4.
  double r = std::nearbyint(value);
  // 2^63 itself is out of range for int64, hence the strict upper bound; -2^63 is exact and
  // allowed. Infinities fail here as well.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
  result = static_cast<int64_t>(r);
  return true;
}

int64_t RoundToInt64(double value) {
  int64_t r;
  if (!TryRoundToInt64(value, r)) throw EConvertError(Format("'%s' is not a valid integer value", FloatToStr(value)));
  return r;
}

// ---- currency ---------------------------------------------------------------------

bool TCurrency::TryFromDouble(double value, TCurrency& result) noexcept {
  // The bound is INT64_MAX divided by 10^4; the negated test also rejects NaN and both infinities.
  if (std::isnan(value) || !(std::fabs(value) < 922337203685477.5)) return false;
  // The exact decimal expansion rounded to 4 places (no double rounding through *10000).
  char buf[48];
  // to_chars with fixed precision 4 rounds the exact binary value once, so 0.125 gives "0.1250"
  // and becomes 1250.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  int64_t scaled = 0;
  bool negative = false;
  // Every character other than '-' and '.' is a digit, so the digits form the value times 10^4.
  for (const char* p = buf; p < res.ptr; ++p) {
    if (*p == '-') negative = true;
    else if (*p != '.') scaled = scaled * 10 + (*p - '0');
  }
  result = FromScaled(negative ? -scaled : scaled);
  return true;
}

TCurrency TCurrency::FromDouble(double value) {
  TCurrency c;
  if (!TryFromDouble(value, c)) throw EConvertError(Format("'%s' is not a valid currency value", FloatToStr(value)));
  return c;
}

int64_t TCurrency::Round() const noexcept {
  // Integer division truncates toward zero and the remainder takes the sign of Value, so a single
  // step on each side rounds half to even: 2.5 units gives 2, 3.5 gives 4, -2.5 gives -2 and -3.5
  // gives -4.
  int64_t q = Value / Scale, r = Value % Scale;
  if (r > Scale / 2 || (r == Scale / 2 && (q & 1))) ++q;
  if (r < -Scale / 2 || (r == -Scale / 2 && (q & 1))) --q;
  return q;
}

// ---- printf-style formatting ---------------------------------------------------------

namespace {

// One parsed conversion such as "%-08.3d": flags, width and precision (-1 when absent), and the
// conversion letter.
struct TConversion {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = -1, precision = -1;
  char conv = 0;
};

// Counts UTF-8 code points by counting bytes that are not continuation bytes (10xxxxxx), so width
// and precision apply to characters rather than bytes.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

void Pad(std::string& out, std::string body, const TConversion& cv, bool numeric) {
  std::size_t len = CodePoints(body);
  // A width of -1 or a body already at least as wide is copied unchanged; nothing is ever cut
  // here.
  if (cv.width < 0 || len >= static_cast<std::size_t>(cv.width)) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(cv.width) - len;
  // Left alignment wins over the '0' flag, as in printf.
  if (cv.left) {
    out += body;
    out.append(fill, ' ');
  } else if (cv.zero && numeric) {
    // Zero padding goes between a leading sign and the digits: "-42" at width 6 becomes "-00042".
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, signLen);
    out.append(fill, '0');
    out.append(body, signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string SignPrefix(bool negative, const TConversion& cv) {
  return negative ? "-" : cv.plus ? "+" : cv.space ? " " : "";
}

std::string FormatInteger(const TFormatArg& arg, const TConversion& cv) {
  bool negative = false;
  uint64_t magnitude;
  // Signed arguments are only negative under 'd' and 'i'; Unsigned arguments never are.
  if (arg.Kind() == TFormatArg::TKind::Signed) {
    int64_t v = arg.Signed();
    if (cv.conv == 'd' || cv.conv == 'i') {
      negative = v < 0;
      magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
      // Unsigned and hexadecimal views of negative numbers use the 32-bit pattern
      // when the value fits into 32 bits.
      magnitude = (v < 0 && v >= INT32_MIN) ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
    }
  } else {
    magnitude = arg.Unsigned();
  }
  char buf[32];
  int base = (cv.conv == 'x' || cv.conv == 'X') ? 16 : 10;
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, res.ptr);
  if (cv.conv == 'X')
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum number of digits, as in printf: "%.5d" of 42 gives "00042".
  if (cv.precision >= 0 && digits.size() < static_cast<std::size_t>(cv.precision))
    digits.insert(0, static_cast<std::size_t>(cv.precision) - digits.size(), '0');
  return SignPrefix(negative, cv) + digits;
}

std::string FormatFloatArg(double v, const TConversion& cv, const TFormatSettings& fs) {
  std::string s;
  if (NonFinite(v, s)) return s;
  // Six digits by default, as in printf; "%g" with precision 0 is treated as 1.
  int precision = cv.precision < 0 ? 6 : cv.precision;
  std::chars_format f = std::chars_format::fixed;
  char conv = static_cast<char>(std::tolower(static_cast<unsigned char>(cv.conv)));
  if (conv == 'e') f = std::chars_format::scientific;
  if (conv == 'g') {
    f = std::chars_format::general;
    if (precision == 0) precision = 1;
  }
  s.resize(340 + static_cast<std::size_t>(precision));
  // The magnitude is formatted and the sign added separately, so the '+' and ' ' flags can apply.
  auto res = std::to_chars(s.data(), s.data() + s.size(), std::fabs(v), f, precision);
  s.resize(static_cast<std::size_t>(res.ptr - s.data()));
  // Uppercase conversions uppercase everything, including the 'e' of the exponent.
  if (std::isupper(static_cast<unsigned char>(cv.conv)))
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // -0.0 prints without a minus sign because v != 0 is false for it.
  return SignPrefix(std::signbit(v) && v != 0, cv) + ReplaceDot(std::move(s), fs);
}

// The argument's default text form, used for "%s" and whenever the conversion does not fit the
// argument's kind.
std::string OwnForm(const TFormatArg& arg) {
  switch (arg.Kind()) {
    case TFormatArg::TKind::Signed: return IntToStr(arg.Signed());
    case TFormatArg::TKind::Unsigned: return std::to_string(arg.Unsigned());
    case TFormatArg::TKind::Float: return FloatToStr(arg.Float());
    case TFormatArg::TKind::Text: return std::string(arg.Text());
  }
  return {};
}

// Sets numeric when the body is a number, which lets Pad apply zero filling; a text argument under
// "%d" or "%f" falls back to its own form and is padded with spaces only.
std::string FormatOne(const TFormatArg& arg, const TConversion& cv, bool& numeric, const TFormatSettings& fs) {
  numeric = false;
  switch (cv.conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X':
      if (arg.Kind() == TFormatArg::TKind::Signed || arg.Kind() == TFormatArg::TKind::Unsigned) {
        numeric = true;
        return FormatInteger(arg, cv);
      }
      return OwnForm(arg);
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
      numeric = arg.Kind() != TFormatArg::TKind::Text;
      if (arg.Kind() == TFormatArg::TKind::Float) return FormatFloatArg(arg.Float(), cv, fs);
      if (arg.Kind() == TFormatArg::TKind::Signed) return FormatFloatArg(static_cast<double>(arg.Signed()), cv, fs);
      if (arg.Kind() == TFormatArg::TKind::Unsigned) return FormatFloatArg(static_cast<double>(arg.Unsigned()), cv, fs);
      return OwnForm(arg);
    case 'c':
      if (arg.Kind() == TFormatArg::TKind::Text) return std::string(arg.Text().substr(0, 1));
      if (arg.Kind() == TFormatArg::TKind::Signed || arg.Kind() == TFormatArg::TKind::Unsigned) {
        // Only one of Signed() and Unsigned() is expected to carry the value, and the combined
        // number is truncated to one UTF-16 unit.
        char16_t c = static_cast<char16_t>(arg.Unsigned() | static_cast<uint64_t>(arg.Signed()));
        return Utf16ToUtf8(std::u16string_view(&c, 1));
      }
      return OwnForm(arg);
    default: {  // 's'
      std::string s = OwnForm(arg);
      if (cv.precision >= 0 && CodePoints(s) > static_cast<std::size_t>(cv.precision)) {
        std::size_t i = 0, n = 0;
        // Walks code points until precision of them have been counted, then keeps going over
        // continuation bytes, so the last kept character is never split.
        while (i < s.size() && (n < static_cast<std::size_t>(cv.precision) || (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80))
          n += (static_cast<uint8_t>(s[i++]) & 0xC0) != 0x80;
        s.resize(i);
      }
      return s;
    }
  }
}

}  // namespace

std::string FormatList(std::string_view format, std::span<const TFormatArg* const> args) {
  return FormatList(format, args, InvariantFormatSettings());
}

std::string FormatList(std::string_view format, std::span<const TFormatArg* const> args, const TFormatSettings& fs) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  // A '*' width or precision takes the next argument; with no argument left the target keeps its
  // default.
  auto takeInt = [&](int& target) {
    if (next < args.size()) {
      const TFormatArg& a = *args[next++];
      target = static_cast<int>(a.Kind() == TFormatArg::TKind::Unsigned ? static_cast<int64_t>(a.Unsigned()) : a.Signed());
    }
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    std::size_t start = i++;
    // "%%" prints one '%'.
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      continue;
    }
    TConversion cv;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') cv.left = true;
      else if (f == '+') cv.plus = true;
      else if (f == ' ') cv.space = true;
      else if (f == '0') cv.zero = true;
      else if (f == '#') cv.alt = true;
      else break;
    }
    if (i < format.size() && format[i] == '*') {
      takeInt(cv.width);
      // A negative '*' width means left alignment with the absolute width, as in printf.
      if (cv.width < 0) cv.left = true, cv.width = -cv.width;
      ++i;
    } else {
      for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
        cv.width = (cv.width < 0 ? 0 : cv.width * 10) + (format[i] - '0');
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      cv.precision = 0;
      if (i < format.size() && format[i] == '*') {
        takeInt(cv.precision);
        ++i;
      } else {
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
          cv.precision = cv.precision * 10 + (format[i] - '0');
      }
    }
    while (i < format.size() && std::strchr("hlLqjzt", format[i])) ++i;
    if (i >= format.size() || !std::strchr("diuxXfFeEgGsc", format[i])) {
      // Text that does not end in a known conversion letter is copied unchanged, up to and
      // including the character that stopped parsing.
      out.append(format.substr(start, i - start + (i < format.size() ? 1 : 0)));  // not a conversion
      continue;
    }
    cv.conv = format[i];
    // A conversion with no argument left prints nothing.
    if (next >= args.size()) continue;
    bool numeric;
    std::string body = FormatOne(*args[next++], cv, numeric, fs);
    Pad(out, std::move(body), cv, numeric);
  }
  return out;
}

// ---- dates ------------------------------------------------------------------------------

namespace {

enum class TTok { Literal, Day, Month, Year, Hour, Minute, Second, MSec, AmPm, DayName, MonthName };

struct TToken {
  TTok kind;
  // A run of the same letter, case-insensitive, forms one element, so "DDDD" has count 4.
  int count;          // letters in the element (dd = 2)
  std::string text;   // literal text, or the am/pm form
};

// Only s is lowercased, so prefix must be given in lowercase.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Splits a date pattern into tokens: letter runs become elements, quoted text and other characters
// become literals, and adjacent literals are merged.
std::vector<TToken> Tokenize(std::string_view pattern, const TFormatSettings& fs, int depth = 0) {
  std::vector<TToken> toks;
  auto literal = [&](std::string text) {
    if (!toks.empty() && toks.back().kind == TTok::Literal) toks.back().text += text;
    else toks.push_back({TTok::Literal, 0, std::move(text)});
  };
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t n = 1;
    while (i + n < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[i + n])) == lc) ++n;
    // A quote with no closing match runs to the end of the pattern.
    if (c == '\'' || c == '"') {
      std::size_t end = pattern.find(c, i + 1);
      if (end == std::string_view::npos) end = pattern.size();
      literal(std::string(pattern.substr(i + 1, end - i - 1)));
      i = end + 1;
      continue;
    }
    // The am/pm forms are checked before the letter switch; 'a' has no case of its own and would
    // otherwise be a literal.
    if (StartsWithNoCase(pattern.substr(i), "am/pm")) {
      toks.push_back({TTok::AmPm, 0, "am/pm"});
      i += 5;
      continue;
    }
    if (StartsWithNoCase(pattern.substr(i), "a/p")) {
      toks.push_back({TTok::AmPm, 0, "a/p"});
      i += 3;
      continue;
    }
    switch (lc) {
      case 'd':
        toks.push_back({n >= 3 ? TTok::DayName : TTok::Day, static_cast<int>(n), {}});
        break;
      case 'm':
        toks.push_back({n >= 3 ? TTok::MonthName : TTok::Month, static_cast<int>(n), {}});
        break;
      case 'y': toks.push_back({TTok::Year, static_cast<int>(n), {}}); break;
      case 'h': toks.push_back({TTok::Hour, static_cast<int>(n), {}}); break;
      case 'n': toks.push_back({TTok::Minute, static_cast<int>(n), {}}); break;
      case 's': toks.push_back({TTok::Second, static_cast<int>(n), {}}); break;
      case 'z': toks.push_back({TTok::MSec, static_cast<int>(n), {}}); break;
      case 'c':
        // "c" expands to the short date, a space and the long time; at depth 1 it expands to
        // nothing, so settings formats that contain "c" cannot recurse.
        if (depth == 0) {
          for (auto& t : Tokenize(fs.ShortDateFormat, fs, 1)) toks.push_back(t);
          literal(" ");
          for (auto& t : Tokenize(fs.LongTimeFormat, fs, 1)) toks.push_back(t);
        }
        n = 1;
        break;
      // '/' and ':' in a pattern become the settings' date and time separators, not literal
      // characters.
      case '/': literal(SeparatorText(fs.DateSeparator)); n = 1; break;
      case ':': literal(SeparatorText(fs.TimeSeparator)); n = 1; break;
      // Each unknown character is a one-character literal, so a run such as "--" is handled one
      // character at a time.
      default: literal(std::string(1, c)); n = 1; break;
    }
    i += n;
  }
  // "m" and "mm" mean minutes right after an hour or right before a second.
  for (std::size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind != TTok::Month) continue;
    int prev = -1, next = -1;
    for (int j = static_cast<int>(k) - 1; j >= 0; --j)
      if (toks[j].kind != TTok::Literal) { prev = j; break; }
    for (std::size_t j = k + 1; j < toks.size(); ++j)
      if (toks[j].kind != TTok::Literal) { next = static_cast<int>(j); break; }
    // In "hh:mm" and "mm:ss" the "mm" becomes minutes; in "dd/mm/yyyy" it stays month, since the
    // nearest non-literal tokens are a day and a year.
    if ((prev >= 0 && toks[prev].kind == TTok::Hour) || (next >= 0 && toks[next].kind == TTok::Second))
      toks[k].kind = TTok::Minute;
  }
  return toks;
}

// Zero-pads to at least width digits; a longer number is kept whole.
std::string Padded(int value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

}  // namespace

std::string FormatDateTime(std::string_view pattern, TDateTime value, const TFormatSettings& fs) {
  const auto toks = Tokenize(pattern, fs);
  TDateParts d = DecodeDate(value);
  TTimeParts t = DecodeTime(value);
  bool twelve = false;
  // Any am/pm token anywhere in the pattern switches every hour element to the 12-hour clock.
  for (auto& tok : toks) twelve = twelve || tok.kind == TTok::AmPm;
  std::string out;
  for (auto& tok : toks) {
    switch (tok.kind) {
      case TTok::Literal: out += tok.text; break;
      case TTok::Day: out += Padded(d.Day, tok.count >= 2 ? 2 : 1); break;
      case TTok::DayName:
        // Three letters select the short name and four or more the long name; DayOfWeek is 1-based
        // from Sunday.
        out += tok.count == 3 ? fs.ShortDayNames[DayOfWeek(value) - 1] : fs.LongDayNames[DayOfWeek(value) - 1];
        break;
      case TTok::Month: out += Padded(d.Month, tok.count >= 2 ? 2 : 1); break;
      case TTok::MonthName:
        out += tok.count == 3 ? fs.ShortMonthNames[d.Month - 1] : fs.LongMonthNames[d.Month - 1];
        break;
      // "y" and "yy" print the last two digits of the year; three or more letters print four or
      // more digits.
      case TTok::Year: out += tok.count <= 2 ? Padded(d.Year % 100, 2) : Padded(d.Year, 4); break;
      case TTok::Hour: {
        int h = t.Hour;
        // Hours 0 and 12 both print as 12.
        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
        out += Padded(h, tok.count >= 2 ? 2 : 1);
        break;
      }
      case TTok::Minute: out += Padded(t.Minute, tok.count >= 2 ? 2 : 1); break;
      case TTok::Second: out += Padded(t.Second, tok.count >= 2 ? 2 : 1); break;
      // "z" prints milliseconds unpadded and "zzz" pads to three digits.
      case TTok::MSec: out += Padded(t.MilliSecond, tok.count >= 3 ? 3 : 1); break;
      case TTok::AmPm:
        // The am/pm text is always lowercase, whatever case the pattern used.
        out += tok.text == "a/p" ? (t.Hour < 12 ? "a" : "p") : (t.Hour < 12 ? "am" : "pm");
        break;
    }
  }
  return out;
}

bool TryParseDateTime(std::string_view text, std::string_view pattern, TDateTime& result,
                      const TFormatSettings& fs) noexcept {
  try {
    const auto toks = Tokenize(pattern, fs);
    // Date parts start at -1 so it can be told whether the pattern contained any date element;
    // time parts default to zero.
    int year = -1, month = -1, day = -1, hour = 0, minute = 0, second = 0, msec = 0;
    bool pm = false, twelve = false;
    std::size_t i = 0;
    // Reads at most maxDigits digits and fails when there is none, so "5/3" and "05/03" both match
    // "d/m".
    auto number = [&](int maxDigits, int& value) {
      int n = 0;
      value = 0;
      while (n < maxDigits && i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0'), ++n;
      return n > 0;
    };
    for (auto& tok : toks) {
      bool ok = true;
      switch (tok.kind) {
        case TTok::Literal:
          // Literals must match byte for byte, case included.
          ok = text.substr(i, tok.text.size()) == tok.text;
          i += tok.text.size();
          break;
        case TTok::Day: ok = number(2, day); break;
        case TTok::Month: ok = number(2, month); break;
        case TTok::Year:
          ok = number(tok.count <= 2 ? 2 : 4, year);
          // Two-digit years are taken as years 2000 to 2099: "24" gives 2024.
          if (ok && tok.count <= 2) year += 2000;
          break;
        case TTok::Hour: ok = number(2, hour); break;
        case TTok::Minute: ok = number(2, minute); break;
        case TTok::Second: ok = number(2, second); break;
        case TTok::MSec: ok = number(3, msec); break;
        case TTok::AmPm:
          twelve = true;
          if (i < text.size() && (text[i] == 'p' || text[i] == 'P')) pm = true;
          else ok = i < text.size() && (text[i] == 'a' || text[i] == 'A');
          // The marker takes one or two characters according to the pattern form; for "am/pm" the
          // second character is skipped unchecked.
          i += tok.text == "a/p" ? 1 : 2;
          break;
        case TTok::DayName:
        // Day and month names cannot be parsed, so any pattern containing them fails.
        case TTok::MonthName: ok = false; break;
      }
      if (!ok) return false;
    }
    // The whole text must be consumed; trailing characters fail.
    if (i != text.size()) return false;
    if (twelve) {
      if (hour < 1 || hour > 12) return false;
      // 12 am becomes hour 0 and 12 pm stays 12; 1 pm becomes 13.
      hour = hour % 12 + (pm ? 12 : 0);
    }
    TDateTime date = 0, time = 0;
    if (year >= 0 || month >= 0 || day >= 0) {
      // A date needs all three of year, month and day once any of them appears in the pattern.
      if (year < 0 || month < 0 || day < 0) return false;
      if (!TryEncodeDate(year, month, day, date)) return false;
    }
    if (!TryEncodeTime(hour, minute, second, msec, time)) return false;
    // Negative dates count time forwards from midnight as the header describes, so date -1 plus
    // 06:00 (0.25) is stored as -1.25; a time-only pattern gives just the fraction.
    result = date >= 0 ? date + time : date - time;
    return true;
  } catch (...) {
    return false;
  }
}

TDateTime ParseDateTime(std::string_view text, std::string_view pattern, const TFormatSettings& fs) {
  TDateTime r;
  if (!TryParseDateTime(text, pattern, r, fs)) throw EConvertError(Format("'%s' is not a valid date and time", text));
  return r;
}

std::string DateToStr(TDateTime value, const TFormatSettings& fs) { return FormatDateTime(fs.ShortDateFormat, value, fs); }
std::string TimeToStr(TDateTime value, const TFormatSettings& fs) { return FormatDateTime(fs.LongTimeFormat, value, fs); }
// "c" expands to ShortDateFormat, a space and LongTimeFormat in Tokenize.
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs) { return FormatDateTime("c", value, fs); }

}  // namespace kvt
