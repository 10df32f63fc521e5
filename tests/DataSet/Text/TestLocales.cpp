// The locale table over ICU, the number patterns it formats with, and the program's own
// time formats. TestLocalesPeer.cpp checks a few locales against ICU's Python binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "DataSet/Text/UnitLocales.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

// Built once: filling the table walks every ICU locale.
const TLocales& Table() {
  static const TLocales locales;
  return locales;
}

TEST(Locales, TableShapeAndLookups) {
  const IMemDataSet& ds = Table().Locales();
  EXPECT_EQ(ds->GetName(), "Locales");
  EXPECT_EQ(ds->GetFieldName(0), "LCID");
  EXPECT_EQ(ds->GetFieldName(5), "Country Native");
  EXPECT_EQ(ds->GetIndexType(ds->GetIndexOfIndexName("Code")), mitOrderedUnique);
  EXPECT_GT(ds->GetRecordCount(), 100);

  EXPECT_EQ(Table().EnUsLocale()->Code(), "enUS");
  EXPECT_EQ(Table().NlNlLocale()->LCID(), 1043);
  EXPECT_EQ(Table().GetLocaleByName("deDE")->LCID(), 1031);
  EXPECT_EQ(Table().GetLocaleByName("dede"), nullptr);  // case-sensitive
  EXPECT_RAISES(ELocaleException, Table().GetLocaleByNameInt("xxYY"), "Unknown locale: xxYY");
  // Neutral locales (no country) are not in the table.
  EXPECT_EQ(Table().GetLocaleByName("de"), nullptr);
}

TEST(Locales, LcidFallbackChain) {
  EXPECT_EQ(Table().GetLocaleByLCID(2057)->Code(), "enGB");
  // 0x0C07 (de-AT) exists; a made-up sublanguage of German falls back to de-DE (0x407).
  EXPECT_EQ(Table().GetLocaleByLCID(0x7C07)->Code(), "deDE");
  // A primary language nobody has: en-US.
  EXPECT_EQ(Table().GetLocaleByLCID(0x7FFF), Table().EnUsLocale());
}

TEST(Locales, CurrentLocaleFromTheEnvironment) {
  struct Case {
    const char *lcAll, *lcNumeric, *lang, *code;
  } cases[] = {
      {"", "", "de_DE.UTF-8", "deDE"},
      {"nl_NL.UTF-8", "", "de_DE.UTF-8", "nlNL"},
      {"", "fr_FR", "de_DE.UTF-8", "frFR"},
      {"C", "", "de_DE.UTF-8", "enUS"},
      {"", "", "POSIX", "enUS"},
      {"", "", "", "enUS"},
      {"", "", "sv", "svSE"},  // language only: its likely country
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll) + "|" + c.lcNumeric + "|" + c.lang);
    setenv("LC_ALL", c.lcAll, 1);
    setenv("LC_NUMERIC", c.lcNumeric, 1);
    unsetenv("LC_TIME");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(Table().GetCurrentLocale()->Code(), c.code);
  }
  unsetenv("LC_ALL");
  unsetenv("LC_NUMERIC");
  setenv("LANG", "C.UTF-8", 1);
}

TEST(Locales, FormatSettingsOfKnownLocales) {
  const TFormatSettings& us = Table().GetLocaleByNameInt("enUS")->FormatSettings();
  EXPECT_EQ(us.ShortDateFormat, "m/d/yyyy");  // ICU's "M/d/yy" with four-digit years
  EXPECT_EQ(us.DateSeparator, u'/');
  EXPECT_EQ(us.LongMonthNames[0], "January");
  EXPECT_EQ(us.ShortDayNames[0], "Sun");
  EXPECT_EQ(us.FirstDayOfWeek, 1);
  EXPECT_EQ(us.LongTimeFormat, "h:nn:ss\"\xE2\x80\xAF\"am/pm");  // ICU puts a narrow no-break space there
  const TFormatSettings& de = Table().GetLocaleByNameInt("deDE")->FormatSettings();
  EXPECT_EQ(de.ShortDateFormat, "dd/mm/yyyy");
  EXPECT_EQ(de.DateSeparator, u'.');
  EXPECT_EQ(de.LongTimeFormat, "hh:nn:ss");
  EXPECT_EQ(de.LongDayNames[1], "Montag");
  EXPECT_EQ(de.FirstDayOfWeek, 2);
  EXPECT_EQ(FormatDateTime(de.ShortDateFormat, EncodeDate(2026, 3, 7), de), "07.03.2026");
  EXPECT_EQ(FormatDateTime(de.LongDateFormat, EncodeDate(2026, 3, 7), de), "7. M\xC3\xA4rz 2026");
  // Every short date is numeric with four-digit years, so the date edit can take it.
  for (TMemRecord* r : Table().Locales()->All()) {
    const std::string& f = static_cast<TLocale*>(r)->FormatSettings().ShortDateFormat;
    EXPECT_NE(f.find("yyyy"), std::string::npos) << static_cast<TLocale*>(r)->Code() << ": " << f;
    EXPECT_EQ(f.find_first_not_of("dmy/"), std::string::npos) << static_cast<TLocale*>(r)->Code() << ": " << f;
  }
}

TEST(Locales, LocaleFormattingAndParsing) {
  const TLocale* de = Table().GetLocaleByNameInt("deDE");
  EXPECT_EQ(de->Format("%.2f / %d / %s", 1234.5, 7, "x"), "1234,50 / 7 / x");
  EXPECT_EQ(de->FormatFloat("#,##0.00", 1234567.891), "1.234.567,89");
  EXPECT_EQ(de->FormatCurr("#,##0.00;(#,##0.00)", TCurrency::FromScaled(-12345)), "(1,23)");
  EXPECT_EQ(de->FloatToStr(0.1f), "0,1");
  EXPECT_EQ(de->FloatToStr(2.0 / 3.0, 4), "0,6667");
  EXPECT_EQ(de->StrToCurr(" 12,345 "), TCurrency::FromScaled(123450));
  EXPECT_EQ(de->StrToCurrDef("12.5", TCurrency::FromInt(-1)), TCurrency::FromInt(-1));
  EXPECT_DOUBLE_EQ(de->StrToFloatDef("abc", 2.5), 2.5);
  float f = 0;
  EXPECT_TRUE(de->TryStrToFloat("1,5", f));
  EXPECT_EQ(f, 1.5f);
  EXPECT_FALSE(de->TryStrToFloat("1e39", f));  // beyond single precision
  long double ld = 0;
  EXPECT_TRUE(de->TryStrToFloat("-2,25", ld));
  EXPECT_EQ(ld, -2.25L);
  EXPECT_THROW(de->StrToFloat("1.5"), EConvertError);
}

TEST(Locales, NumberPatterns) {
  TFormatSettings fs;
  struct Case {
    const char* pattern;
    double value;
    const char* expected;
  } cases[] = {
      {"0.00", 1.005, "1.00"},           // binary value below the tie
      {"0.00", -0.001, "0.00"},          // no "-0.00"
      {"#,##0.00", -1234567.5, "-1,234,567.50"},
      {"#.##", 0.5, ".5"},
      {"000", 7, "007"},
      {"0.0#", 2, "2.0"},
      {"0.0#", 2.345, "2.35"},
      {"'EUR' 0.00 \"net\"", 3.5, "EUR 3.50 net"},
      {"0.00;(0.00);'zero'", -2.5, "(2.50)"},
      {"0.00;(0.00);'zero'", 0.001, "zero"},
      {"0.00E+00", 12345, "1.23E+04"},
      {"0.0e-0", 0.00012, "1.2e-4"},
      {"", 0.1, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.pattern, c.value, fs), c.expected) << c.pattern << " " << c.value;
  // Money stays exact beyond double precision.
  EXPECT_EQ(FormatCurr("#,##0.0000", TCurrency::FromScaled(INT64_MAX), fs), "922,337,203,685,477.5807");
  EXPECT_EQ(FormatCurr("0.00", TCurrency::FromScaled(125), fs), "0.01");   // tie: to even
  EXPECT_EQ(FormatCurr("0.00", TCurrency::FromScaled(135), fs), "0.01");
  EXPECT_EQ(FormatCurr("0.00", TCurrency::FromScaled(136), fs), "0.01");
  EXPECT_EQ(FormatCurr("0", TCurrency::FromScaled(-25000), fs), "-2");
}

TEST(Locales, ProgramTimeFormatsAreSwappedWhole) {
  TLocales& table = const_cast<TLocales&>(Table());
  std::shared_ptr<const TTimeFormats> before = table.TimeFormats();
  ASSERT_TRUE(before);
  // Readers on other threads see either the old or the new value, never a mix.
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      auto t = table.TimeFormats();
      ASSERT_EQ(t->ShortDateFormat == "yyyy-mm-dd", t->LongTimeFormat == "hh.nn.ss");
    }
  });
  for (int i = 0; i < 200; ++i)
    table.SetTimeFormats(i % 2 ? TTimeFormats{"yyyy-mm-dd", "d mmmm yyyy", "hh.nn", "hh.nn.ss"} : *before);
  reader.join();
  table.SetTimeFormats(*before);
  EXPECT_EQ(before->ShortDateFormat, table.TimeFormats()->ShortDateFormat);  // the snapshot was not touched
}

}  // namespace
