// kvt-tool locales: the locale table the program formats numbers, money and dates with.
//
//   kvt-tool locales            one tab-separated line per locale: LCID, code, language,
//                               country, both in the locale's own language, decimal and
//                               thousands separators, currency, short date pattern
//   kvt-tool locales --json     the same with every format setting, as a JSON array
#include <iostream>
#include <string>

#include "DataSet/Text/UnitLocales.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// Reads one text field of the locale record (UTF-16) and returns it as UTF-8 for the table and the
// JSON.
std::string LocaleText(const TLocale& l, int field) { return Utf16ToUtf8(l.GetUnicodeStringField(field).view()); }

// Turns one UTF-16 code unit into UTF-8 by viewing it as a one-character string, so that the
// separators print as text.
std::string CharText(char16_t c) { return Utf16ToUtf8(std::u16string_view(&c, 1)); }

// ordered_json keeps the keys in the order written here, so every locale's object lists its fields
// the same way; money_example formats one fixed negative amount, so the locale's negative-currency
// pattern, separators and decimals all show in one value.
nlohmann::ordered_json LocaleJson(const TLocale& l) {
  const TFormatSettings& fs = l.FormatSettings();
  return {{"lcid", l.LCID()},
          {"code", l.Code()},
          {"language", LocaleText(l, lfLanguage)},
          {"country", LocaleText(l, lfCountry)},
          {"language_native", LocaleText(l, lfLanguageNative)},
          {"country_native", LocaleText(l, lfCountryNative)},
          {"decimal_separator", CharText(fs.DecimalSeparator)},
          {"thousand_separator", CharText(fs.ThousandSeparator)},
          {"currency", fs.CurrencyString},
          {"currency_format", fs.CurrencyFormat},
          {"negative_currency_format", fs.NegCurrFormat},
          {"currency_decimals", fs.CurrencyDecimals},
          {"date_separator", CharText(fs.DateSeparator)},
          {"time_separator", CharText(fs.TimeSeparator)},
          {"short_date", fs.ShortDateFormat},
          {"long_date", fs.LongDateFormat},
          {"short_time", fs.ShortTimeFormat},
          {"long_time", fs.LongTimeFormat},
          {"first_day_of_week", fs.FirstDayOfWeek},
          {"money_example", l.FormatMoney(TCurrency::FromScaled(-12345670))}};
}

}  // namespace

void RegisterLocalesCommands(CLI::App& app) {
  CLI::App* locales = app.add_subcommand("locales", "List the locales with their numbers, codes, names and symbols");
  // The flag writes into *json when CLI11 parses, after this function has returned, so the bool
  // lives on the heap and the action captures the pointer by value.
  auto json = std::make_shared<bool>(false);
  locales->add_flag("--json", *json, "Print a JSON array with every format setting");
  SetAction(locales, [json] {
    TLocales table;
    if (*json) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      // The cast relies on every record in Locales() being a TLocale; the text branch below makes
      // the same cast.
      for (TMemRecord* r : table.Locales()->All(0)) list.push_back(LocaleJson(*static_cast<TLocale*>(r)));
      std::cout << list.dump(2) << '\n';
      // int(exitOk) on both return paths gives the lambda one deduced return type, int.
      return int(exitOk);
    }
    // The header's ten columns match, in order, the ten values written for each locale below.
    std::cout << "LCID\tCode\tLanguage\tCountry\tLanguage Native\tCountry Native\tDecimal\tThousands\tCurrency\tShort date\n";
    for (TMemRecord* r : table.Locales()->All(0)) {
      const auto& l = *static_cast<TLocale*>(r);
      const TFormatSettings& fs = l.FormatSettings();
      std::cout << l.LCID() << '\t' << l.Code() << '\t' << LocaleText(l, lfLanguage) << '\t' << LocaleText(l, lfCountry) << '\t'
                << LocaleText(l, lfLanguageNative) << '\t' << LocaleText(l, lfCountryNative) << '\t'
                << CharText(fs.DecimalSeparator) << '\t' << CharText(fs.ThousandSeparator) << '\t' << fs.CurrencyString << '\t'
                << fs.ShortDateFormat << '\n';
    }
    return int(exitOk);
  });
}

}  // namespace kvt::tool
