#pragma once
// The table of locales ("Locales"): one TLocale record per locale the ICU library knows
// with a country, keyed by its Windows-style locale number (LCID) and by its code
// (language and country, "enUS"), each with that locale's number, money and date
// formats. Filled once at start-up and read from any thread afterwards.
//
//   TLocales locales;
//   const TLocale* de = locales.GetLocaleByNameInt("deDE");
//   de->FormatFloat("#,##0.00", 1234.5);           // "1.234,50"
//   const TLocale* user = locales.GetCurrentLocale();  // from LC_ALL, LC_NUMERIC, LANG
//
// A TLocale is immutable once the table is built: worker threads format with it without
// locks. The program's own date and time patterns, which the settings may change while
// other threads format, are a separate value (TTimeFormats) that is replaced whole and
// atomically (TLocales::SetTimeFormats); readers keep the value they took.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitFormat.h"

namespace kvt {

// "Unknown locale: %s".
class ELocaleException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Field numbers of the "Locales" dataset.
enum TLocaleField : int { lfLCID, lfCode, lfLanguage, lfCountry, lfLanguageNative, lfCountryNative };

class TLocale : public TMemRecord {
public:
  const TFormatSettings& FormatSettings() const noexcept { return FFormatSettings; }
  int32_t LCID() const { return GetIntField(lfLCID); }
  std::string Code() const { return GetAnsiStringField(lfCode).str(); }

  template <class... Args>
  std::string Format(std::string_view Fmt, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return FormatList(Fmt, {}, FFormatSettings);
    } else {
      const TFormatArg converted[] = {TFormatArg(args)...};
      const TFormatArg* pointers[sizeof...(Args)];
      for (std::size_t i = 0; i < sizeof...(Args); ++i) pointers[i] = &converted[i];
      return FormatList(Fmt, pointers, FFormatSettings);
    }
  }
  std::string FormatCurr(std::string_view Fmt, TCurrency Value) const { return kvt::FormatCurr(Fmt, Value, FFormatSettings); }
  std::string FormatFloat(std::string_view Fmt, double Value) const { return kvt::FormatFloat(Fmt, Value, FFormatSettings); }
  // The amount with this locale's currency symbol and layout.
  std::string FormatMoney(TCurrency Value) const { return kvt::FormatMoney(Value, FFormatSettings); }

  TCurrency StrToCurr(std::string_view S) const { return kvt::StrToCurr(S, FFormatSettings); }
  TCurrency StrToCurrDef(std::string_view S, TCurrency Default) const;
  double StrToFloat(std::string_view S) const { return kvt::StrToFloat(S, FFormatSettings); }
  double StrToFloatDef(std::string_view S, double Default) const;
  bool TryStrToCurr(std::string_view S, TCurrency& Value) const noexcept { return kvt::TryStrToCurr(S, Value, FFormatSettings); }
  bool TryStrToFloat(std::string_view S, double& Value) const noexcept { return kvt::TryStrToFloat(S, Value, FFormatSettings); }
  bool TryStrToFloat(std::string_view S, float& Value) const noexcept;
  bool TryStrToFloat(std::string_view S, long double& Value) const noexcept;
  // General format with at most Digits significant digits.
  std::string FloatToStr(double Value, int Digits = 15) const { return FloatToStrPrecision(Value, Digits, FFormatSettings); }
  std::string FloatToStr(float Value, int Digits = 7) const { return FloatToStrPrecision(Value, Digits, FFormatSettings); }

private:
  friend class TLocales;
  TFormatSettings FFormatSettings;
};

// The program's own date and time patterns (TFormatSettings pattern language).
struct TTimeFormats {
  std::string ShortDateFormat;
  std::string LongDateFormat;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
};

class TLocales {
public:
  // Fills the table from ICU; en-US (1033) is always present.
  TLocales();
  TLocales(const TLocales&) = delete;
  TLocales& operator=(const TLocales&) = delete;

  // The record of LCID; else of its primary language with the default sublanguage
  // ((LCID & 0xFF) | 0x400); else en-US. Never null.
  const TLocale* GetLocaleByLCID(uint32_t LCID) const;
  // Exact, case-sensitive code ("nlNL"); null when unknown.
  const TLocale* GetLocaleByName(std::string_view Code) const;
  // As GetLocaleByName; raises ELocaleException "Unknown locale: %s" when unknown.
  const TLocale* GetLocaleByNameInt(std::string_view Code) const;
  // The locale of the environment (LC_ALL, then LC_NUMERIC and LC_TIME, then LANG; C and
  // POSIX are en-US), by code, else by LCID with the fallbacks above.
  const TLocale* GetCurrentLocale() const;
  const TLocale* EnUsLocale() const noexcept { return FEnUsLocale; }
  const TLocale* NlNlLocale() const noexcept { return FNlNlLocale; }
  // Read only: shared by every thread.
  const IMemDataSet& Locales() const noexcept { return FLocales; }

  // The program's time formats: a snapshot that stays valid while it is held.
  std::shared_ptr<const TTimeFormats> TimeFormats() const noexcept;
  void SetTimeFormats(TTimeFormats Value);

  // The ICU locale name of the environment ("de_DE"; "en_US" for C and POSIX).
  static std::string EnvironmentLocaleName();
  // The format settings ICU gives for a locale name ("nl_NL").
  static TFormatSettings FormatSettingsOf(const std::string& LocaleName);

private:
  const TLocale* AddLocale(const char* LocaleName, const std::string& DisplayLocale);

  IMemDataSet FLocales;
  const TLocale* FEnUsLocale = nullptr;
  const TLocale* FNlNlLocale = nullptr;
  std::atomic<std::shared_ptr<const TTimeFormats>> FTimeFormats;
};

}  // namespace kvt
