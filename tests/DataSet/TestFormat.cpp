// Number and date formatting and parsing, and the printf-style formatter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DataSet/UnitFormat.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

// The '/' in ShortDateFormat stands for DateSeparator, so dates format and parse here with dots,
// for example "05.03.2024".
TFormatSettings GermanSettings() {
  TFormatSettings fs;
  fs.DecimalSeparator = u',';
  fs.ThousandSeparator = u'.';
  fs.DateSeparator = u'.';
  fs.ShortDateFormat = "dd/mm/yyyy";
  return fs;
}

TEST(FormatText, PrintfConversions) {
  // Width and precision count characters, not bytes: "\xC3\xA9" pads to five characters with four
  // spaces. %x of -1 prints all 32 bits, a missing argument prints as nothing, a single '%' at the
  // end prints as it is, and %c writes the code point as UTF-8.
  struct Case {
    std::string got, expected;
  } cases[] = {
      {Format("%.2f", 1.005), "1.00"},  // 1.005 is slightly below in binary
      {Format("%.2f", 0.125), "0.12"},  // exact tie: to even
      {Format("%.2f", 0.375), "0.38"},
      {Format("%.2f", -0.001), "-0.00"},
      {Format("%d|%i", -5, int64_t(1) << 40), "-5|1099511627776"},
      {Format("%4.4X", 0xAB), "00AB"},
      {Format("%x %X", 255u, 255), "ff FF"},
      {Format("%x", -1), "ffffffff"},
      {Format("%u", 7u), "7"},
      {Format("%05d|%-4d|%+d", -42, 7, 3), "-0042|7   |+3"},
      {Format("[%5s][%-5s]", "ab", "\xC3\xA9"), "[   ab][\xC3\xA9    ]"},
      {Format("%s and %s", std::u16string_view(u"\u00E9"), TAnsiString("x")), "\xC3\xA9 and x"},
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%s|%d", 5, "text"), "5|text"},  // other kinds in their own form
      {Format("%d%%", 50), "50%"},
      {Format("%d and %d", 1), "1 and "},
      {Format("%e|%g|%g", 12345.678, 0.0001, 1e20), "1.234568e+04|0.0001|1e+20"},
      {Format("%c%c", 'A', 0x20AC), "A\xE2\x82\xAC"},
      {Format("Field: [%d,\"%s\"]", 3, std::string("Name")), "Field: [3,\"Name\"]"},
      {Format("100%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(FormatText, GeneralFloatFormat) {
  // FloatToStr keeps 15 significant digits: 1/3 prints fifteen 3s. It switches to E notation from
  // 1e15 upward and below 0.00001. Negative zero prints as "0", and NaN and infinity print as
  // "NAN" and "-INF".
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e20, "1E20"},
      {0.00001, "0.00001"},
      {0.000001, "1E-6"},
      {1e-7, "1E-7"},
      {1.5e-7, "1.5E-7"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.value;
  EXPECT_EQ(FloatToStr(2.5, GermanSettings()), "2,5");
  // The fixed format uses the decimal comma but inserts no thousand separators.
  EXPECT_EQ(FloatToStrFixed(1234.5, 2, GermanSettings()), "1234,50");
  // At 7 digits the float's binary error in 0.1 does not show.
  EXPECT_EQ(FloatToStrPrecision(0.1f, 7), "0.1");
  // TCurrency holds the value times 10000, so -15000 is -1.5; trailing zeros are dropped, and
  // INT64_MIN prints all four decimals.
  EXPECT_EQ(CurrToStr(TCurrency::FromScaled(-15000)), "-1.5");
  EXPECT_EQ(CurrToStr(TCurrency::FromScaled(20000)), "2");
  EXPECT_EQ(CurrToStr(TCurrency::FromScaled(INT64_MIN)), "-922337203685477.5808");
  EXPECT_EQ(IntToHex(0x1F, 4), "001F");
}

TEST(FormatText, ParsingNumbers) {
  int32_t i;
  int64_t l;
  double d;
  TCurrency c;
  EXPECT_TRUE(TryStrToInt(" -12 ", i) && i == -12);
  // Both "$" and "0x" mark hex, and hex wraps into 32 bits, so "$FFFFFFFF" is -1 while decimal
  // 2147483648 is out of range.
  EXPECT_TRUE(TryStrToInt("$FF", i) && i == 255);
  EXPECT_TRUE(TryStrToInt("0x10", i) && i == 16);
  EXPECT_TRUE(TryStrToInt("$FFFFFFFF", i) && i == -1);
  EXPECT_FALSE(TryStrToInt("2147483648", i));
  EXPECT_TRUE(TryStrToInt64("2147483648", l) && l == 2147483648LL);
  EXPECT_TRUE(TryStrToInt64("-9223372036854775808", l) && l == INT64_MIN);
  EXPECT_FALSE(TryStrToInt64("9223372036854775808", l));
  // Leading and trailing spaces are allowed, but a space inside the number, a fraction or trailing
  // letters make the parse fail.
  for (const char* bad : {"", "1.5", "12a", "- 1", "$"}) EXPECT_FALSE(TryStrToInt(bad, i)) << bad;
  EXPECT_TRUE(TryStrToFloat(" 2.5e3 ", d) && d == 2500);
  EXPECT_TRUE(TryStrToFloat("-.5", d) && d == -0.5);
  EXPECT_TRUE(TryStrToFloat("1,5", d, GermanSettings()) && d == 1.5);
  EXPECT_FALSE(TryStrToFloat("1.5", d, GermanSettings()));
  // Underflow parses to 0, while "INF" is rejected.
  EXPECT_TRUE(TryStrToFloat("1e-400", d) && d == 0);
  for (const char* bad : {"", ".", "1e", "1e+", "abc", "1.5.2", "INF"}) EXPECT_FALSE(TryStrToFloat(bad, d)) << bad;
  // Currency text rounds to four decimals with ties to even: 0.5 units becomes 0, 1.5 becomes 2,
  // and -123456.7 becomes -123457.
  EXPECT_TRUE(TryStrToCurr("0.00005", c) && c.Value == 0);   // tie to even
  EXPECT_TRUE(TryStrToCurr("0.00015", c) && c.Value == 2);
  EXPECT_TRUE(TryStrToCurr("-12.34567", c) && c.Value == -123457);
  EXPECT_RAISES(EConvertError, StrToInt("abc"), "'abc' is not a valid integer value");
  EXPECT_RAISES(EConvertError, StrToFloat("1x"), "'1x' is not a valid floating point value");
  int64_t r;
  // Rounding sends halves to the even integer: 2.5 gives 2 and -3.5 gives -4.
  EXPECT_TRUE(TryRoundToInt64(2.5, r) && r == 2);
  EXPECT_TRUE(TryRoundToInt64(-3.5, r) && r == -4);
  EXPECT_RAISES(EConvertError, RoundToInt64(std::nan("")), "'NAN' is not a valid integer value");
  // 1e19 is beyond the int64 range, so rounding it raises an error.
  EXPECT_THROW(RoundToInt64(1e19), EConvertError);
}

TEST(FormatText, DatesAndTimes) {
  // With default settings the date separator prints as '-', and "c" writes the short date followed
  // by the time.
  TDateTime dt = EncodeDateTime(2024, 3, 5, 7, 8, 9, 45);
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"dd-mm-yyyy", "05-03-2024"},
      {"hh:nn:ss", "07:08:09"},
      {"hh:mm", "07:08"},          // minutes after an hour
      {"mm:ss", "08:09"},          // minutes before a second
      {"d/m/yy", "5-3-24"},
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.045"},
      {"ddd d mmm, mmmm", "Tue 5 Mar, March"},
      {"h:nn am/pm", "7:08 am"},
      {"'mm' mm \"dd\"", "mm 03 dd"},
      {"c", "05-03-2024 07:08:09"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.pattern, dt), c.text) << c.pattern;
  // The a/p marker prints "p" for 15:04, and hh then counts in 12-hour form, giving "03".
  EXPECT_EQ(FormatDateTime("hh:nn a/p", EncodeTime(15, 4, 0)), "03:04 p");
  EXPECT_EQ(DateToStr(dt, GermanSettings()), "05.03.2024");

  TDateTime parsed;
  EXPECT_TRUE(TryParseDateTime("05-03-2024 07:08:09", "dd-mm-yyyy hh:nn:ss", parsed));
  // Comparing through Unix time checks the parsed value at whole-second resolution.
  EXPECT_EQ(DateTimeToUnix(parsed), DateTimeToUnix(EncodeDateTime(2024, 3, 5, 7, 8, 9)));
  // The '/' in the pattern matches the German '.' separator.
  EXPECT_TRUE(TryParseDateTime("5.3.24", "d/m/yy", parsed, GermanSettings()));
  EXPECT_EQ(parsed, EncodeDate(2024, 3, 5));
  EXPECT_TRUE(TryParseDateTime("07:08:09.045", "hh:nn:ss.zzz", parsed));
  EXPECT_EQ(DecodeTime(parsed).MilliSecond, 45);
  EXPECT_TRUE(TryParseDateTime("3:04 pm", "h:nn am/pm", parsed));
  EXPECT_EQ(DecodeTime(parsed).Hour, 15);
  // The parse rejects an impossible day, hour 25, trailing text and a separator that differs from
  // the pattern.
  for (const char* bad : {"31-02-2024", "05-03-2024 25:00:00", "05-03-2024x", "05/03/2024"})
    EXPECT_FALSE(TryParseDateTime(bad, "dd-mm-yyyy", parsed)) << bad;
  EXPECT_THROW(ParseDateTime("x", "dd-mm-yyyy"), EConvertError);
}

}  // namespace
