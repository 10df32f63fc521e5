// Number patterns ("#,##0.00;(#,##0.00)") and money with a locale's currency layout.
#include <charconv>
#include <cmath>
#include <vector>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

// One parsed section: MinInt counts the '0's before the decimal point, MaxFrac every placeholder
// after it and MinFrac the place of the last '0' there, so "#,##0.0#" gives MinInt 1, MinFrac 1,
// MaxFrac 2 and Grouping on.
struct TNumberPattern {
  std::string Prefix, Suffix;
  bool HasDigits = false;
  int MinInt = 0;
  int MinFrac = 0, MaxFrac = 0;
  bool Grouping = false;
  bool Exponent = false;
  bool ExponentPlus = false;
  char ExponentChar = 'E';
  int ExponentDigits = 0;
};

// The digits of an amount: whole part, fraction, and (exponent form) the exponent.
struct TNumberDigits {
  // Zero is true when every digit of both parts is '0', so an amount that rounds to nothing counts
  // as zero.
  std::string Whole, Fraction;
  int Exponent = 0;
  bool Zero = true;
};

std::string PatternSeparator(char16_t c) { return Utf16ToUtf8(std::u16string_view(&c, 1)); }

// Splits at ';' outside quotes; an empty pattern still gives one empty section, and an unclosed
// quote hides every later ';'.
std::vector<std::string_view> PatternSections(std::string_view pattern) {
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      sections.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(pattern.substr(start));
  return sections;
}

// Text before the first placeholder becomes Prefix; text after a placeholder waits in pending and
// is dropped when another placeholder or an exponent follows, so "$0x0 kg" gives Prefix "$" and
// Suffix " kg".
TNumberPattern ParseNumberPattern(std::string_view s) {
  TNumberPattern p;
  std::string pending;  // literal text after the last digit seen so far
  bool fraction = false;
  auto literal = [&](std::string_view text) { (p.HasDigits ? pending : p.Prefix) += text; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      std::size_t end = s.find(c, i + 1);
      if (end == std::string_view::npos) end = s.size();
      literal(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '0' || c == '#') {
      p.HasDigits = true;
      pending.clear();
      if (fraction) {
        ++p.MaxFrac;
        if (c == '0') p.MinFrac = p.MaxFrac;
      } else if (c == '0') {
        ++p.MinInt;
      }
    } else if (c == '.' && !p.Exponent) {
      fraction = true;
    } else if (c == ',') {
      p.Grouping = true;
    } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-') && p.HasDigits) {
      p.Exponent = true;
      p.ExponentChar = c;
      p.ExponentPlus = s[i + 1] == '+';
      i += 2;
      while (i < s.size() && (s[i] == '0' || s[i] == '#')) p.ExponentDigits += s[i++] == '0';
      --i;
      pending.clear();
    } else {
      literal(std::string_view(&s[i], 1));
    }
  }
  p.Suffix = pending;
  return p;
}

// A separator goes before each digit that starts a group of three counted from the right:
// "1234567" gives "1,234,567".
std::string GroupThousands(const std::string& whole, const TFormatSettings& fs) {
  const std::string sep = PatternSeparator(fs.ThousandSeparator);
  std::string out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += sep;
    out.push_back(whole[i]);
  }
  return out;
}

// Works on its own copy: fraction zeros are trimmed to MinFrac and the whole part is stripped of
// zeros, then padded to MinInt, so 0.5 under "#.##" arrives as "0.50" and leaves as ".5". No minus
// is written when all digits are zero.
std::string LayoutNumber(const TNumberPattern& p, bool negative, TNumberDigits d, const TFormatSettings& fs) {
  while (d.Fraction.size() > static_cast<std::size_t>(p.MinFrac) && d.Fraction.back() == '0') d.Fraction.pop_back();
  std::size_t lead = d.Whole.find_first_not_of('0');
  d.Whole.erase(0, lead == std::string::npos ? d.Whole.size() : lead);
  if (d.Whole.size() < static_cast<std::size_t>(p.MinInt)) d.Whole.insert(0, static_cast<std::size_t>(p.MinInt) - d.Whole.size(), '0');
  std::string out = negative && !d.Zero ? "-" : "";
  out += p.Prefix;
  out += p.Grouping ? GroupThousands(d.Whole, fs) : d.Whole;
  if (!d.Fraction.empty()) out += PatternSeparator(fs.DecimalSeparator) + d.Fraction;
  if (p.Exponent) {
    out.push_back(p.ExponentChar);
    if (d.Exponent < 0 || p.ExponentPlus) out.push_back(d.Exponent < 0 ? '-' : '+');
    std::string e = std::to_string(std::abs(d.Exponent));
    if (e.size() < static_cast<std::size_t>(p.ExponentDigits)) e.insert(0, static_cast<std::size_t>(p.ExponentDigits) - e.size(), '0');
    out += e;
  }
  return out + p.Suffix;
}

// The exponent of std::to_chars is a lower-case 'e' with a sign; the '+' is stepped over because
// std::from_chars does not take it. "1.50e+03" gives Whole "1", Fraction "50", Exponent 3.
TNumberDigits SplitDigits(std::string_view text) {
  TNumberDigits d;
  std::size_t e = text.find('e');
  if (e != std::string_view::npos) {
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), d.Exponent);
    text = text.substr(0, e);
  }
  std::size_t dot = text.find('.');
  d.Whole = std::string(text.substr(0, dot));
  if (dot != std::string_view::npos) d.Fraction = std::string(text.substr(dot + 1));
  d.Zero = (d.Whole + d.Fraction).find_first_not_of('0') == std::string::npos;
  return d;
}

// With a precision std::to_chars rounds the exact binary value; the scientific form keeps one
// digit before the point and MaxFrac after it.
TNumberDigits FloatDigits(double magnitude, const TNumberPattern& p) {
  char buf[400];
  auto res = p.Exponent ? std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, p.MaxFrac)
                        : std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::fixed, p.MaxFrac);
  return SplitDigits(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// Exact digits of |value| with Decimals decimals (at most 4 are significant), rounded to
// nearest with ties to even.
TNumberDigits CurrencyDigits(TCurrency value, int decimals) {
  // Negating in unsigned arithmetic keeps the most negative Value in range.
  uint64_t m = value.Value < 0 ? 0 - static_cast<uint64_t>(value.Value) : static_cast<uint64_t>(value.Value);
  int keep = std::min(decimals, 4);
  uint64_t div = 1;
  for (int i = keep; i < 4; ++i) div *= 10;
  uint64_t q = m / div, r = m % div;
  // Value 12345 with 3 decimals gives div 10, q 1234, r 5: a tie on an even q, so 1.234; Value
  // 12355 rounds up to 1.236.
  if (r * 2 > div || (r * 2 == div && (q & 1))) ++q;
  std::string digits = std::to_string(q);
  // Keeps one whole digit: q 5 with keep 2 becomes "005", then "0.05".
  if (digits.size() <= static_cast<std::size_t>(keep)) digits.insert(0, static_cast<std::size_t>(keep) - digits.size() + 1, '0');
  std::string text = digits.substr(0, digits.size() - static_cast<std::size_t>(keep));
  if (decimals > 0) text += "." + digits.substr(digits.size() - static_cast<std::size_t>(keep)) + std::string(static_cast<std::size_t>(decimals - keep), '0');
  return SplitDigits(text);
}

// Rounds under the first section to learn whether the amount is zero, then takes the zero or
// negative section, rounding again to its own placeholders; an empty section falls back to the
// first. Other sections get the bare magnitude, so "#,##0.00;(#,##0.00)" shows -1234.5 as
// "(1,234.50)".
template <class DigitsOf>
std::string FormatWithPattern(std::string_view pattern, bool negative, const TFormatSettings& fs, DigitsOf digitsOf) {
  std::vector<std::string_view> sections = PatternSections(pattern);
  TNumberPattern p = ParseNumberPattern(sections[0]);
  TNumberDigits d = digitsOf(p);
  if (sections.size() >= 3 && !sections[2].empty() && d.Zero) {
    TNumberPattern z = ParseNumberPattern(sections[2]);
    return LayoutNumber(z, false, digitsOf(z), fs);
  }
  if (negative && sections.size() >= 2 && !sections[1].empty()) {
    TNumberPattern n = ParseNumberPattern(sections[1]);
    return LayoutNumber(n, false, digitsOf(n), fs);
  }
  if (!p.HasDigits) return p.Prefix;
  return LayoutNumber(p, negative, std::move(d), fs);
}

}  // namespace

// -0.0 is not below zero, so it takes the positive section.
std::string FormatFloat(std::string_view pattern, double value, const TFormatSettings& fs) {
  if (pattern.empty() || !std::isfinite(value)) return FloatToStr(value, fs);
  return FormatWithPattern(pattern, value < 0, fs, [&](const TNumberPattern& p) { return FloatDigits(std::fabs(value), p); });
}

// Exponent patterns go through a double; others round the exact stored amount to the section's
// MaxFrac.
std::string FormatCurr(std::string_view pattern, TCurrency value, const TFormatSettings& fs) {
  if (pattern.empty()) return CurrToStr(value, fs);
  return FormatWithPattern(pattern, value.Value < 0, fs, [&](const TNumberPattern& p) {
    return p.Exponent ? FloatDigits(std::fabs(value.ToDouble()), p) : CurrencyDigits(value, p.MaxFrac);
  });
}

// Lays the amount out unsigned with grouping and CurrencyDecimals decimals, then places the
// symbol; unknown CurrencyFormat values act as 0, and NegCurrFormat 1 or unknown values give
// minus, symbol, amount.
std::string FormatMoney(TCurrency value, const TFormatSettings& fs) {
  TNumberPattern p;
  p.Grouping = true;
  p.MinInt = 1;
  p.MinFrac = p.MaxFrac = fs.CurrencyDecimals;
  const std::string amount = LayoutNumber(p, false, CurrencyDigits(value, fs.CurrencyDecimals), fs);
  const std::string& cur = fs.CurrencyString;
  // A negative amount whose text holds only '0', '.' and ',' takes the positive layout: -0.001
  // with two decimals shows no minus.
  if (value.Value >= 0 || amount.find_first_not_of("0.,") == std::string::npos) {
    switch (fs.CurrencyFormat) {
      case 1: return amount + cur;
      case 2: return cur + " " + amount;
      case 3: return amount + " " + cur;
      default: return cur + amount;
    }
  }
  switch (fs.NegCurrFormat) {
    case 0: return "(" + cur + amount + ")";
    case 2: return cur + "-" + amount;
    case 3: return cur + amount + "-";
    case 4: return "(" + amount + cur + ")";
    case 5: return "-" + amount + cur;
    case 6: return amount + "-" + cur;
    case 7: return amount + cur + "-";
    case 8: return "-" + amount + " " + cur;
    case 9: return "-" + cur + " " + amount;
    case 10: return amount + " " + cur + "-";
    case 11: return cur + " " + amount + "-";
    case 12: return cur + " -" + amount;
    case 13: return amount + "- " + cur;
    case 14: return "(" + cur + " " + amount + ")";
    case 15: return "(" + amount + " " + cur + ")";
    default: return "-" + cur + amount;
  }
}

}  // namespace kvt
