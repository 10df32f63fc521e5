// The locale table against an independent reader of the same ICU data: Python's ICU
// binding, run as a separate program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "DataSet/Text/UnitLocales.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

const TLocales& Table() {
  // The table is built on first use and then shared by every test in this program.
  static const TLocales locales;
  return locales;
}

// The search restarts from the start after each replacement. It ends because no replacement text
// contains a searched sequence.
std::string Plain(std::string s) {  // no-break spaces as blanks, the minus sign as "-"
  for (auto [from, to] : {std::pair{"\xC2\xA0", " "}, {"\xE2\x80\xAF", " "}, {"\xE2\x88\x92", "-"}})
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, std::strlen(from), to);
  return s;
}


// The currency layout codes agree with how ICU itself writes amounts of money.
TEST(Locales, MoneyAndSymbolsAgreeWithIcusPythonBinding) {
  const std::vector<std::string> names = {"en_US", "en_GB", "de_DE", "de_CH", "nl_NL", "fr_FR", "it_IT",
                                          "es_ES", "pl_PL", "sv_SE", "ja_JP", "pt_BR", "cs_CZ", "da_DK"};
  // The script gets every locale name as an argument. Its whole output is parsed as one JSON
  // object keyed by those names.
  std::string command = "/usr/bin/python3 " KVT_SOURCE_DIR "/tests/DataSet/Text/icu_locale_facts.py";
  for (const std::string& n : names) command += " " + n;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose gives the script's exit status; anything but 0 means its output cannot be trusted as
  // facts.
  ASSERT_EQ(pclose(pipe), 0) << "python3-icu is installed by scripts/install-deps";
  const nlohmann::json facts = nlohmann::json::parse(out);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const nlohmann::json& f = facts.at(name);
    // Each locale is looked up by the code the script reports for it; ASSERT_NE stops only this
    // locale's checks.
    const TLocale* l = Table().GetLocaleByName(f.at("code").get<std::string>());
    ASSERT_NE(l, nullptr);
    const TFormatSettings& fs = l->FormatSettings();
    EXPECT_EQ(l->LCID(), f.at("lcid").get<int>());
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, fs.DecimalSeparator)), f.at("decimal").get<std::string>());
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, fs.ThousandSeparator)), f.at("grouping").get<std::string>());
    EXPECT_EQ(fs.CurrencyString, f.at("currency").get<std::string>());
    EXPECT_EQ(fs.FirstDayOfWeek, f.at("firstDay").get<int>());
    EXPECT_EQ(Utf16ToUtf8(l->GetUnicodeStringField(lfLanguageNative).view()), f.at("language").get<std::string>());
    // 12345000 scaled is 1234.5. Both sides go through Plain, so they may differ in no-break
    // spaces or the minus sign and still match.
    EXPECT_EQ(Plain(l->FormatMoney(TCurrency::FromScaled(12345000))), Plain(f.at("positive").get<std::string>()));
    EXPECT_EQ(Plain(l->FormatMoney(TCurrency::FromScaled(-12345000))), Plain(f.at("negative").get<std::string>()));
  }
}

}  // namespace
