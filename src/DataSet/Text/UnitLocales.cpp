/*
 * Builds a table of locales from ICU and turns each locale's number, currency, date, time and
 * calendar data into a TFormatSettings. A locale is added only when it has a numeric LCID that ICU
 * maps back to the same language and country, and a code made of language plus country ("enUS").
 * ICU date and time patterns are walked once and rewritten into the program's own pattern letters,
 * with 'm' for month, 'n' for minutes and literals in quotes. Currency patterns are reduced to
 * positions and mapped onto numeric layout codes. Lookups go by LCID, falling back to the
 * language's default LCID and then to en_US, or by code. The current locale and the initial time
 * formats come from the POSIX locale environment variables.
 */
#include "DataSet/Text/UnitLocales.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kvt {

namespace {

// The placeholder that ICU currency patterns use where the currency symbol goes.
constexpr char16_t CurrencySign = u'\u00A4';

// ---- ICU calls returning text ---------------------------------------------------------------

template <class F>
std::u16string IcuText(F call) {
  UChar buf[256];
  UErrorCode status = U_ZERO_ERROR;
  // The call follows ICU's convention: it gets the buffer, its capacity and the status, and
  // returns the length the full text needs.
  int32_t n = call(buf, 256, &status);
  // A text longer than 256 units makes ICU set a buffer-overflow failure, so it comes back empty
  // rather than cut; an empty result also means failure.
  if (U_FAILURE(status) || n <= 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buf), static_cast<std::size_t>(std::min(n, 255)));
}

std::string IcuUtf8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Owns one ICU number format. F stays null when opening fails, and Symbol and Pattern then return
// empty text, so callers keep their defaults.
struct TIcuNumberFormat {
  UNumberFormat* F;
  TIcuNumberFormat(UNumberFormatStyle style, const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    // With no pattern given, ICU uses the locale's own pattern for the style.
    F = unum_open(style, nullptr, 0, locale, nullptr, &status);
    if (U_FAILURE(status)) F = nullptr;
  }
  ~TIcuNumberFormat() {
    if (F) unum_close(F);
  }
  std::u16string Symbol(UNumberFormatSymbol s) const {
    return F ? IcuText([&](UChar* b, int32_t c, UErrorCode* st) { return unum_getSymbol(F, s, b, c, st); }) : std::u16string();
  }
  std::u16string Pattern() const {
    return F ? IcuText([&](UChar* b, int32_t c, UErrorCode* st) { return unum_toPattern(F, false, b, c, st); }) : std::u16string();
  }
};

struct TIcuDateFormat {
  UDateFormat* F;
  // Time style comes before date style, in ICU's order; UDAT_NONE leaves that half out, so each
  // pattern holds only dates or only times.
  TIcuDateFormat(UDateFormatStyle time, UDateFormatStyle date, const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    F = udat_open(time, date, locale, nullptr, 0, nullptr, 0, &status);
    if (U_FAILURE(status)) F = nullptr;
  }
  ~TIcuDateFormat() {
    if (F) udat_close(F);
  }
  std::u16string Pattern() const {
    return F ? IcuText([&](UChar* b, int32_t c, UErrorCode* st) { return udat_toPattern(F, false, b, c, st); }) : std::u16string();
  }
  std::string Symbol(UDateFormatSymbolType type, int32_t index) const {
    return F ? IcuUtf8(IcuText([&](UChar* b, int32_t c, UErrorCode* st) { return udat_getSymbols(F, type, index, b, c, st); }))
             : std::string();
  }
};

// ---- currency layout ---------------------------------------------------------------------------

// Blanks, and the direction marks right-to-left locales put into their patterns.
bool IsPatternSpace(char16_t c) {
  return c == u' ' || c == u'\u00A0' || c == u'\u202F' || c == u'\u200E' || c == u'\u200F' || c == u'\u061C';
}

// Where the symbol, the sign and the number stand in one ICU currency subpattern.
struct TCurrencyLayout {
  // Each position is an index into the subpattern, or -1 when that element is absent. NumberStart
  // and NumberEnd are the first and last characters of the number.
  int Symbol = -1, Sign = -1, Parens = -1, NumberStart = -1, NumberEnd = -1;
  bool Space = false;
};

TCurrencyLayout AnalyseCurrencyPattern(std::u16string_view p) {
  TCurrencyLayout l;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char16_t c = p[i];
    const int at = static_cast<int>(i);
    // '.' and ',' extend the number only after it has started and before any currency sign that
    // follows it. For "#,##0.00 ¤" this gives NumberStart 0, NumberEnd 7 and Symbol 9.
    if (c == u'#' || (c >= u'0' && c <= u'9') || ((c == u'.' || c == u',') && l.NumberStart >= 0 && l.Symbol < l.NumberStart)) {
      if (l.NumberStart < 0) l.NumberStart = at;
      l.NumberEnd = at;
    } else if (c == CurrencySign && l.Symbol < 0) {
      l.Symbol = at;
    } else if (c == u'-' && l.Sign < 0) {
      l.Sign = at;
    } else if (c == u'(' && l.Parens < 0) {
      l.Parens = at;
    }
  }
  // Space is true when a blank or direction mark stands between the symbol and the number. For "¤
  // #,##0.00", indices 0 to 1 are checked. For "#,##0.00 ¤", indices 7 to 8 are checked. Both
  // examples find the blank.
  if (l.Symbol >= 0 && l.NumberStart >= 0) {
    const std::size_t from = static_cast<std::size_t>(std::min(l.Symbol, l.NumberEnd));
    const std::size_t to = static_cast<std::size_t>(std::max(l.Symbol, l.NumberStart));
    for (std::size_t i = from; i < to; ++i) l.Space = l.Space || IsPatternSpace(p[i]);
  }
  return l;
}

uint8_t PositiveCurrencyFormat(const TCurrencyLayout& l) {
  // Codes: 0 symbol first with no blank, 1 symbol last with no blank, 2 symbol first with a blank,
  // 3 symbol last with a blank.
  const bool before = l.Symbol < l.NumberStart;
  return before ? (l.Space ? 2 : 0) : (l.Space ? 3 : 1);
}

uint8_t NegativeCurrencyFormat(const TCurrencyLayout& l) {
  const bool before = l.Symbol < l.NumberStart;
  // Parentheses take their own codes, chosen only by the symbol's side and the blank: 0, 4, 14 or
  // 15.
  if (l.Parens >= 0) return before ? (l.Space ? 14 : 0) : (l.Space ? 15 : 4);
  const int sign = l.Sign < 0 ? -1 : l.Sign;  // no sign in the subpattern: in front
  // The sign counts as first when it comes before both the symbol and the number, and as last when
  // it comes after both; otherwise it sits between them. For "-¤#,##0.00", Sign 0, Symbol 1 and
  // NumberStart 2 give symbol-before with the sign first, so the code is 1.
  const bool signFirst = sign < std::min(l.Symbol, l.NumberStart);
  const bool signLast = sign > std::max(l.Symbol, l.NumberEnd);
  if (before) {
    if (signFirst) return l.Space ? 9 : 1;
    if (signLast) return l.Space ? 11 : 3;
    return l.Space ? 12 : 2;
  }
  if (signFirst) return l.Space ? 8 : 5;
  if (signLast) return l.Space ? 10 : 7;
  return l.Space ? 13 : 6;
}

void SetCurrencyFormats(TFormatSettings& fs, std::u16string_view pattern) {
  const std::size_t semi = pattern.find(u';');
  const TCurrencyLayout positive = AnalyseCurrencyPattern(pattern.substr(0, semi));
  // A subpattern with no symbol or no digits leaves both currency codes at their defaults.
  if (positive.Symbol < 0 || positive.NumberStart < 0) return;
  fs.CurrencyFormat = PositiveCurrencyFormat(positive);
  if (semi == std::u16string_view::npos) {
    // Without a negative subpattern the positive layout is reused with the sign forced to the
    // front, as in "-¤1".
    TCurrencyLayout negative = positive;
    negative.Sign = -1;
    fs.NegCurrFormat = NegativeCurrencyFormat(negative);
  } else {
    fs.NegCurrFormat = NegativeCurrencyFormat(AnalyseCurrencyPattern(pattern.substr(semi + 1)));
  }
}

// ---- date and time patterns ------------------------------------------------------------------

std::string QuotedLiteral(const std::u16string& text) {
  if (text.empty()) return {};
  // Double quotes are used unless the text contains one; single quotes are used then. Empty text
  // gives no literal at all.
  const char quote = text.find(u'"') == std::u16string::npos ? '"' : '\'';
  return quote + Utf16ToUtf8(text) + quote;
}

// One pass over an ICU date/time pattern: letter runs go to Element (letter, count), text
// between them (quoted or not) to Literal.
template <class Element, class Literal>
void WalkIcuPattern(std::u16string_view p, Element element, Literal literal) {
  // Literal text gathers across quoted and unquoted pieces and is flushed before each letter run
  // and at the end. The literal callback can therefore get empty text.
  std::u16string text;
  for (std::size_t i = 0; i < p.size();) {
    char16_t c = p[i];
    if (c == u'\'') {
      std::size_t end = p.find(u'\'', i + 1);
      // Two quotes in a row stand for one apostrophe. A quote with no closing partner quotes
      // everything to the end of the pattern.
      if (end == i + 1) {
        text.push_back(u'\'');
        i += 2;
        continue;
      }
      if (end == std::u16string_view::npos) end = p.size();
      text.append(p.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
      // A run of the same letter is one field, and its length picks the form: "MMMM" gives the
      // letter 'M' with count 4.
      std::size_t n = 1;
      while (i + n < p.size() && p[i + n] == c) ++n;
      literal(text);
      text.clear();
      element(c, static_cast<int>(n));
      i += n;
    } else {
      text.push_back(c);
      ++i;
    }
  }
  literal(text);
}

// A numeric day/month/year pattern with one separator and four-digit years: the date
// edit accepts only digits and separators.
void SetShortDate(TFormatSettings& fs, std::u16string_view icu) {
  // The first d, M/L and y/u fields are kept in pattern order, and repeats are ignored. The year
  // is always written as yyyy. "dd.MM.y" gives "dd/mm/yyyy" with separator '.', and "M/d/yy" gives
  // "m/d/yyyy" with separator '/'.
  std::string order;
  std::string parts[3];
  char16_t separator = 0;
  WalkIcuPattern(
      icu,
      [&](char16_t c, int n) {
        std::string part;
        if (c == u'd') part = n >= 2 ? "dd" : "d";
        else if (c == u'M' || c == u'L') part = n >= 2 ? "mm" : "m";
        else if (c == u'y' || c == u'u') part = "yyyy";
        if (!part.empty() && order.size() < 3 && order.find(part[0]) == std::string::npos) {
          parts[order.size()] = part;
          order.push_back(part[0]);
        }
      },
      [&](const std::u16string& text) {
        // The separator is the first non-blank character of a literal found after the first part
        // and before the third.
        if (separator || order.empty() || order.size() >= 3) return;
        for (char16_t c : text)
          if (!IsPatternSpace(c)) {
            separator = c;
            break;
          }
      });
  // A pattern lacking a day, month or year leaves ShortDateFormat and DateSeparator unchanged.
  if (order.size() != 3) return;
  fs.DateSeparator = separator ? separator : u'/';
  fs.ShortDateFormat = parts[0] + "/" + parts[1] + "/" + parts[2];
}

std::string TranslateDatePattern(std::u16string_view icu) {
  // For "EEEE, d MMMM y" the output is dddd", "d" "mmmm" "yyyy: each literal is quoted, and a
  // one-letter year becomes yyyy.
  std::string out;
  WalkIcuPattern(
      icu,
      [&](char16_t c, int n) {
        switch (c) {
          case u'd': out += n >= 2 ? "dd" : "d"; break;
          case u'M': case u'L': out += n >= 4 ? "mmmm" : n == 3 ? "mmm" : n == 2 ? "mm" : "m"; break;
          case u'y': case u'u': out += n == 2 ? "yy" : "yyyy"; break;
          case u'E': case u'c': case u'e': out += n >= 4 ? "dddd" : "ddd"; break;
          // Unknown letters drop out, but the literals around them stay.
          default: break;  // eras, quarters, weeks: not in our pattern language
        }
      },
      [&](const std::u16string& text) { out += QuotedLiteral(text); });
  return out;
}

// Time patterns; also sets the time separator from the first separator.
std::string TranslateTimePattern(std::u16string_view icu, char16_t* separator) {
  std::string out;
  bool inTime = false;
  WalkIcuPattern(
      icu,
      [&](char16_t c, int n) {
        switch (c) {
          // All four hour letters map to h or hh, so 12- or 24-hour style is carried only by
          // whether an am/pm field is present.
          case u'H': case u'k': case u'h': case u'K': out += n >= 2 ? "hh" : "h"; inTime = true; break;
          case u'm': out += n >= 2 ? "nn" : "n"; break;
          case u's': out += n >= 2 ? "ss" : "s"; break;
          // Every day-period letter becomes the am/pm marker.
          case u'a': case u'b': case u'B': out += "am/pm"; break;
          default: break;
        }
      },
      [&](const std::u16string& text) {
        // A bare ":" stays unquoted, so it acts as the separator character.
        if (text == u":") {
          out += ":";
        } else {
          // Only a one-character literal after an hour field can become the separator; a blank
          // after a leading am/pm marker is not taken. "HH.mm.ss" gives hh"."nn"."ss with
          // separator '.'.
          if (inTime && separator && !*separator && text.size() == 1) *separator = text[0];
          out += QuotedLiteral(text);
        }
        if (text == u":" && separator && !*separator) *separator = u':';
      });
  return out;
}

std::string TimeSeparatorPattern(std::string pattern, char16_t separator) {
  // A time separator other than ":" was kept as a literal; the pattern keeps it as the
  // separator character instead, so a changed separator applies.
  if (separator == u':' || separator == 0) return pattern;
  // Continuing the example above, each "." literal becomes ":", so hh"."nn"."ss turns into
  // hh:nn:ss while TimeSeparator keeps '.'.
  const std::string quoted = QuotedLiteral(std::u16string(1, separator));
  for (std::size_t at = pattern.find(quoted); at != std::string::npos; at = pattern.find(quoted, at + 1))
    pattern.replace(at, quoted.size(), ":");
  return pattern;
}

// ---- environment -------------------------------------------------------------------------------

std::string EnvironmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string IcuLocaleFromPosix(std::string name) {
  // The codeset and modifier are stripped, so "de_DE.UTF-8@euro" becomes "de_DE". An empty name,
  // "C" or "POSIX" means en_US.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en_US";
  char full[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  // Likely subtags give a bare language a country: "de" becomes "de_Latn_DE" and then "de_DE". The
  // stripped name is returned unchanged when ICU fails or finds no country.
  uloc_addLikelySubtags(name.c_str(), full, sizeof full, &status);
  if (U_FAILURE(status)) return name;
  char lang[ULOC_LANG_CAPACITY], country[ULOC_COUNTRY_CAPACITY];
  status = U_ZERO_ERROR;
  uloc_getLanguage(full, lang, sizeof lang, &status);
  uloc_getCountry(full, country, sizeof country, &status);
  if (U_FAILURE(status) || !*country) return name;
  return std::string(lang) + "_" + country;
}

std::string LocaleCode(const char* name) {
  char lang[ULOC_LANG_CAPACITY] = {}, country[ULOC_COUNTRY_CAPACITY] = {}, variant[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(name, lang, sizeof lang, &status);
  uloc_getCountry(name, country, sizeof country, &status);
  uloc_getVariant(name, variant, sizeof variant, &status);
  // Variants ("en_US_POSIX") are not the country's locale and must not take its code.
  if (U_FAILURE(status) || !*lang || !*country || *variant) return {};
  // Language and country are joined with no separator: "en_US" gives "enUS".
  return std::string(lang) + country;
}

std::u16string DisplayLanguage(const char* name, const char* in) {
  // The name is given in the language of the locale named by `in`, and is empty when ICU fails or
  // the name needs more than 256 units.
  return IcuText([&](UChar* b, int32_t c, UErrorCode* st) { return uloc_getDisplayLanguage(name, in, b, c, st); });
}

std::u16string DisplayCountry(const char* name, const char* in) {
  return IcuText([&](UChar* b, int32_t c, UErrorCode* st) { return uloc_getDisplayCountry(name, in, b, c, st); });
}

}  // namespace

// ---- TLocale -------------------------------------------------------------------------------------

TCurrency TLocale::StrToCurrDef(std::string_view S, TCurrency Default) const {
  TCurrency v;
  // Any text that TryStrToCurr rejects gives Default; no exception is raised.
  return TryStrToCurr(S, v) ? v : Default;
}

double TLocale::StrToFloatDef(std::string_view S, double Default) const {
  double v;
  return TryStrToFloat(S, v) ? v : Default;
}

bool TLocale::TryStrToFloat(std::string_view S, float& Value) const noexcept {
  double v;
  // Finite values beyond the largest float are refused. Infinities and NaN pass through to the
  // cast.
  if (!TryStrToFloat(S, v) || (std::isfinite(v) && std::fabs(v) > 3.4028234663852886e38)) return false;
  Value = static_cast<float>(v);
  return true;
}

bool TLocale::TryStrToFloat(std::string_view S, long double& Value) const noexcept {
  double v;
  if (!TryStrToFloat(S, v)) return false;
  // The value passes through double, so it carries only double precision.
  Value = v;
  return true;
}

// ---- TLocales -------------------------------------------------------------------------------------

TFormatSettings TLocales::FormatSettingsOf(const std::string& LocaleName) {
  const char* name = LocaleName.c_str();
  // Each block below overwrites a field only when ICU supplies a usable value; otherwise the
  // TFormatSettings default stays.
  TFormatSettings fs;
  {
    TIcuNumberFormat number(UNUM_DECIMAL, name);
    std::u16string s = number.Symbol(UNUM_DECIMAL_SEPARATOR_SYMBOL);
    // Separators are taken only when they are a single UTF-16 unit.
    if (s.size() == 1) fs.DecimalSeparator = s[0];
    s = number.Symbol(UNUM_GROUPING_SEPARATOR_SYMBOL);
    if (s.size() == 1) fs.ThousandSeparator = s[0];
  }
  {
    TIcuNumberFormat currency(UNUM_CURRENCY, name);
    std::u16string symbol = currency.Symbol(UNUM_CURRENCY_SYMBOL);
    if (!symbol.empty()) fs.CurrencyString = Utf16ToUtf8(symbol);
    // The currency's decimal count is the maximum number of fraction digits in the currency
    // format.
    if (currency.F) fs.CurrencyDecimals = static_cast<uint8_t>(unum_getAttribute(currency.F, UNUM_MAX_FRACTION_DIGITS));
    SetCurrencyFormats(fs, currency.Pattern());
  }
  {
    TIcuDateFormat shortDate(UDAT_NONE, UDAT_SHORT, name);
    SetShortDate(fs, shortDate.Pattern());
    TIcuDateFormat longDate(UDAT_NONE, UDAT_LONG, name);
    std::string longPattern = TranslateDatePattern(longDate.Pattern());
    if (!longPattern.empty()) fs.LongDateFormat = longPattern;
    // Month symbols are indexed from 0 (January), and each is empty when ICU gives nothing.
    for (int i = 0; i < 12; ++i) {
      fs.LongMonthNames[i] = longDate.Symbol(UDAT_MONTHS, i);
      fs.ShortMonthNames[i] = longDate.Symbol(UDAT_SHORT_MONTHS, i);
    }
    for (int i = 0; i < 7; ++i) {  // ICU counts the days from 1 (Sunday)
      fs.LongDayNames[i] = longDate.Symbol(UDAT_WEEKDAYS, i + 1);
      fs.ShortDayNames[i] = longDate.Symbol(UDAT_SHORT_WEEKDAYS, i + 1);
    }
  }
  {
    char16_t separator = 0;
    // The medium time style serves as the long time. Only its pattern sets the separator, and the
    // short pattern then uses that same separator.
    TIcuDateFormat longTime(UDAT_MEDIUM, UDAT_NONE, name);
    std::string longTimePattern = TranslateTimePattern(longTime.Pattern(), &separator);
    TIcuDateFormat shortTime(UDAT_SHORT, UDAT_NONE, name);
    std::string shortTimePattern = TranslateTimePattern(shortTime.Pattern(), nullptr);
    if (separator) fs.TimeSeparator = separator;
    if (!longTimePattern.empty()) fs.LongTimeFormat = TimeSeparatorPattern(longTimePattern, separator);
    if (!shortTimePattern.empty()) fs.ShortTimeFormat = TimeSeparatorPattern(shortTimePattern, separator);
  }
  {
    UErrorCode status = U_ZERO_ERROR;
    UCalendar* cal = ucal_open(nullptr, 0, name, UCAL_GREGORIAN, &status);
    // ICU numbers the week days from 1 (Sunday), and the value is stored in that numbering.
    if (U_SUCCESS(status)) fs.FirstDayOfWeek = static_cast<uint8_t>(ucal_getAttribute(cal, UCAL_FIRST_DAY_OF_WEEK));
    if (cal) ucal_close(cal);
  }
  return fs;
}

const TLocale* TLocales::AddLocale(const char* LocaleName, const std::string& DisplayLocale) {
  // A locale is skipped when it yields nullptr: no LCID, no country, a variant, an LCID owned by
  // another locale, or a number or code already taken.
  const uint32_t lcid = uloc_getLCID(LocaleName);
  const std::string code = LocaleCode(LocaleName);
  if (lcid == 0 || code.empty()) return nullptr;  // no number, or no country (a neutral locale)
  // ICU gives locales without a number of their own the number of their language
  // ("en_AS" 1033): only the locale the number stands for may have it.
  char owner[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLocaleForLCID(lcid, owner, sizeof owner, &status);
  if (U_FAILURE(status) || LocaleCode(owner) != code) return nullptr;
  // Index 0 is the LCID and index 1 is the code, in the order the constructor adds them. Both are
  // unique, so the first locale in ICU's list to claim a number or code keeps it.
  if (FLocales->ByInteger(0, static_cast<int32_t>(lcid)) || FLocales->ByAnsiString(1, code)) return nullptr;
  auto* rec = static_cast<TLocale*>(FLocales->AddRecord());
  // Format settings are built only for locales that are actually added, since this step makes many
  // ICU calls.
  rec->FFormatSettings = FormatSettingsOf(LocaleName);
  rec->SetIntField(lfLCID, static_cast<int32_t>(lcid));
  rec->SetAnsiStringField(lfCode, code);
  // The display names are given in the environment's language, and the native names are given in
  // the locale's own language.
  rec->SetUnicodeStringField(lfLanguage, DisplayLanguage(LocaleName, DisplayLocale.c_str()));
  rec->SetUnicodeStringField(lfCountry, DisplayCountry(LocaleName, DisplayLocale.c_str()));
  rec->SetUnicodeStringField(lfLanguageNative, DisplayLanguage(LocaleName, LocaleName));
  rec->SetUnicodeStringField(lfCountryNative, DisplayCountry(LocaleName, LocaleName));
  return rec;
}

TLocales::TLocales() {
  FLocales = CreateMemDataSet("Locales");
  FLocales->SetRecordClass(MemRecordClass<TLocale>());
  FLocales->AddField(mftInteger, "LCID");
  FLocales->AddField(mftAnsiString, "Code");
  FLocales->AddField(mftUnicodeString, "Language");
  FLocales->AddField(mftUnicodeString, "Country");
  FLocales->AddField(mftUnicodeString, "Language Native");
  FLocales->AddField(mftUnicodeString, "Country Native");
  FLocales->AddIndex("LCID", lfLCID, mitOrderedUnique);
  FLocales->AddIndex("Code", lfCode, mitOrderedUnique);

  // Display names for every record use the language of the environment's locale.
  const std::string display = EnvironmentLocaleName();
  const int32_t count = uloc_countAvailable();
  for (int32_t i = 0; i < count; ++i) AddLocale(uloc_getAvailable(i), display);
  // The last resort of every lookup exists whatever ICU offers.
  if (!FLocales->ByInteger(0, 1033)) AddLocale("en_US", display);
  FEnUsLocale = static_cast<const TLocale*>(FLocales->ByInteger(0, 1033));
  if (!FEnUsLocale) throw ELocaleException("Unknown locale: enUS");
  // FEnUsLocale must already be set here, because GetLocaleByLCID returns it when 1043 is absent,
  // so FNlNlLocale is never null.
  FNlNlLocale = GetLocaleByLCID(1043);

  // The initial time formats follow the current environment locale.
  const TFormatSettings& fs = GetCurrentLocale()->FormatSettings();
  FTimeFormats.store(std::make_shared<const TTimeFormats>(
      TTimeFormats{fs.ShortDateFormat, fs.LongDateFormat, fs.ShortTimeFormat, fs.LongTimeFormat}));
}

const TLocale* TLocales::GetLocaleByLCID(uint32_t LCID) const {
  if (TMemRecord* r = FLocales->ByInteger(0, static_cast<int32_t>(LCID))) return static_cast<const TLocale*>(r);
  // The low byte is kept and sublanguage 1 (0x400) is put in its place: 2067 (0x813) falls back to
  // 1043 (0x413).
  if (TMemRecord* r = FLocales->ByInteger(0, static_cast<int32_t>((LCID & 0xFF) | 0x400))) return static_cast<const TLocale*>(r);
  return FEnUsLocale;
}

const TLocale* TLocales::GetLocaleByName(std::string_view Code) const {
  // This returns null for an unknown code, while GetLocaleByNameInt raises an error instead.
  return static_cast<const TLocale*>(FLocales->ByAnsiString(1, Code));
}

const TLocale* TLocales::GetLocaleByNameInt(std::string_view Code) const {
  if (const TLocale* l = GetLocaleByName(Code)) return l;
  throw ELocaleException(Format("Unknown locale: %s", Code));
}

std::string TLocales::EnvironmentLocaleName() {
  // The first variable holding a non-empty value wins, in the order LC_ALL, LC_NUMERIC, LC_TIME,
  // LANG; an empty value counts as unset.
  std::string value = EnvironmentValue("LC_ALL");
  if (value.empty()) value = EnvironmentValue("LC_NUMERIC");
  if (value.empty()) value = EnvironmentValue("LC_TIME");
  if (value.empty()) value = EnvironmentValue("LANG");
  return IcuLocaleFromPosix(value);
}

const TLocale* TLocales::GetCurrentLocale() const {
  // The environment is read again on each call, so later changes are seen. The lookup tries the
  // code, then the LCID, and ends at en_US.
  const std::string name = EnvironmentLocaleName();
  if (const TLocale* l = GetLocaleByName(LocaleCode(name.c_str()))) return l;
  return GetLocaleByLCID(uloc_getLCID(name.c_str()));
}

// A reader keeps the set it loaded, even after a later SetTimeFormats replaces the set as a whole.
std::shared_ptr<const TTimeFormats> TLocales::TimeFormats() const noexcept { return FTimeFormats.load(); }

void TLocales::SetTimeFormats(TTimeFormats Value) {
  FTimeFormats.store(std::make_shared<const TTimeFormats>(std::move(Value)));
}

}  // namespace kvt
