// Cell text of a data view: values to display text by field type and column flags,
// edited text back to field values, hints, images and backgrounds.
//
// All divisions that turn stored integers into dates or amounts are done in floating
// point: seconds / 86400 keeps the time of day, cents / 100 keeps the cents.
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "DataView/UnitDataView.h"

namespace kvt {

namespace {

constexpr double FileTimeTicksPerDay = 864000000000.0;
constexpr double FileTimeEpochOffsetDays = 109205.0;  // 1601-01-01 to 1899-12-30

// A UTC date-time shown in local time, the fraction of a second kept.
TDateTime UtcToLocal(TDateTime utc) {
  // The whole seconds go through UtcUnixToLocalDateTime, which takes a time_t. The dropped
  // fraction is added back as days. With 100.25 seconds, 100 is converted and 0.25 / SecsPerDay is
  // added. std::floor keeps the fraction non-negative for times before the epoch: -0.5 gives -1
  // and 0.5.
  const double seconds = (utc - UnixDateDelta) * SecsPerDay;
  const double whole = std::floor(seconds);
  return UtcUnixToLocalDateTime(static_cast<std::time_t>(whole)) + (seconds - whole) / SecsPerDay;
}

// Dates: a format string is a date pattern with the program's settings; without one
// the locale's short date and long time.
std::string FormatDate(const TMemViewColumn& c, TDateTime value) {
  // A format string is applied with the invariant settings, not the column's locale. Only the
  // default date and time text uses the column's FormatSettings.
  if (!c.FormatString().empty()) return FormatDateTime(c.FormatString(), value, InvariantFormatSettings());
  return DateTimeToStr(value, c.FormatSettings());
}

// Number pictures: "0" a required digit, "#" an optional one, "," anywhere before the
// decimal point turns on thousands grouping, "." the decimal point; other characters
// before the first and after the last digit place are copied.
std::string FormatFloatPicture(std::string_view picture, double value, const TFormatSettings& fs) {
  // Example: the picture "#,##0.00" with 1234.5 has intPart "#,##0", fracPart "00", decimals 2,
  // minDecimals 2, group on and minInt 1. The digits "1234.50" are grouped to "1,234", giving
  // "1,234.50" with the separators of fs.
  std::size_t first = picture.find_first_of("0#"), last = picture.find_last_of("0#");
  // A picture without any digit place is returned as it is, and the value is not shown.
  if (first == std::string_view::npos) return std::string(picture);
  const std::string_view body = picture.substr(first, last - first + 1);
  const std::size_t point = body.find('.');
  const std::string_view intPart = body.substr(0, point);
  const std::string_view fracPart = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
  const int decimals = static_cast<int>(fracPart.size());
  // The required decimals run up to the last '0' of the fraction: "0.0#" requires 1 and "0.##"
  // requires 0.
  const int minDecimals = static_cast<int>(fracPart.find_last_of('0') == std::string_view::npos ? 0 : fracPart.find_last_of('0') + 1);
  const bool group = intPart.find(',') != std::string_view::npos;
  const std::size_t firstZero = intPart.find('0');
  // The count includes every '0' or '#' from the first '0' to the end of the integer part, so
  // "00#" requires 3 integer digits.
  int minInt = 0;
  if (firstZero != std::string_view::npos)
    for (char ch : intPart.substr(firstZero)) minInt += ch == '0' || ch == '#';

  // The sign is dropped here and added back below. Rounding to the picture's decimals is done by
  // FloatToStrFixed.
  std::string digits = FloatToStrFixed(std::fabs(value), decimals);  // invariant "." separator
  std::size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot), frac = dot == std::string::npos ? "" : digits.substr(dot + 1);
  while (static_cast<int>(frac.size()) > minDecimals && frac.back() == '0') frac.pop_back();
  // An integer part with no required digit hides a lone zero: "#.##" with 0.5 gives ".5".
  if (whole == "0" && minInt == 0) whole.clear();
  while (static_cast<int>(whole.size()) < minInt) whole.insert(whole.begin(), '0');
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A separator goes before each digit whose remaining count is a multiple of three, never
    // before the first: "1234567" becomes "1,234,567".
    if (group && i > 0 && (whole.size() - i) % 3 == 0) grouped += Utf16ToUtf8(std::u16string(1, fs.ThousandSeparator));
    grouped += whole[i];
  }
  std::string text(picture.substr(0, first));
  // A minus sign is printed only if some digit left after rounding is non-zero. So -0.001 with
  // "0.00" prints "0.00", not "-0.00".
  const bool negative = value < 0 && (grouped.find_first_not_of('0') != std::string::npos ||
                                      frac.find_first_not_of('0') != std::string::npos);
  // The sign follows any literal prefix of the picture, so "$#" with -5 gives "$-5".
  if (negative) text += '-';
  text += grouped;
  if (!frac.empty()) text += Utf16ToUtf8(std::u16string(1, fs.DecimalSeparator)) + frac;
  text += picture.substr(last + 1);
  return text;
}

// A format pattern with one float argument, its decimal point in the locale's form.
std::string FormatFloatPattern(std::string_view pattern, double value, const TFormatSettings& fs) {
  // Format works with '.' as the decimal point. Afterwards only a '.' with a digit on each side is
  // replaced, so dots in the pattern's literal text stay. The loop bounds make sure both
  // neighbours exist.
  std::string text = Format(pattern, value);
  if (fs.DecimalSeparator == u'.') return text;
  const std::string sep = Utf16ToUtf8(std::u16string(1, fs.DecimalSeparator));
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      text.replace(i, 1, sep);
      // This steps past a separator that is more than one byte in UTF-8.
      i += sep.size() - 1;
    }
  }
  return text;
}

// An amount in hundredths. Exact below 2^53 cents, far beyond any amount of money.
std::string FormatCents(const TMemViewColumn& c, int64_t cents) {
  const double amount = static_cast<double>(cents) / 100.0;
  if (c.FormatString().empty()) return FloatToStrFixed(amount, 2, c.FormatSettings());
  return FormatFloatPattern(c.FormatString(), amount, c.FormatSettings());
}

std::string FormatInteger(const TMemViewColumn& c, int64_t v) {
  // Hidden zeros take precedence over cents and format strings.
  if (c.Has(cfHideZeroValues) && v == 0) return {};
  const std::string& f = c.FormatString();
  // Cents take precedence over cfFormatFloat. With no format string, 12345 shows as "123.45".
  if (c.Has(cfValueInCents)) return FormatCents(c, v);
  if (f.empty()) return IntToStr(v);
  // With cfFormatFloat the format string is a number picture. Otherwise it is a Format pattern
  // that takes the integer.
  if (c.Has(cfFormatFloat)) return FormatFloatPicture(f, static_cast<double>(v), InvariantFormatSettings());
  return Format(f, v);
}

std::string FormatReal(const TMemViewColumn& c, double v, int precision) {
  if (c.Has(cfHideZeroValues) && v == 0) return {};
  const std::string& f = c.FormatString();
  // The precision comes from the caller: 7 for single and 15 for double fields.
  if (f.empty()) return FloatToStrPrecision(v, precision, c.FormatSettings());
  if (c.Has(cfFormatFloat)) return FormatFloatPicture(f, v, InvariantFormatSettings());
  return FormatFloatPattern(f, v, c.FormatSettings());
}

}  // namespace

// ---- display text ---------------------------------------------------------------------

std::u16string TMemDataView::LookupText(const TMemViewColumn& c, TMemRecord* Rec, int Field) const {
  // The lookup is chosen by the source field's type. A byte value is searched for under whatever
  // integer type the lookup index has. Any other field type finds nothing, which yields empty
  // text.
  TMemDataSet* values = c.FEnumValues.get();
  const int index = c.FEnumIDIndex;
  TMemRecord* found = nullptr;
  switch (Rec->DataSet()->GetFieldType(Field)) {
    case mftInteger: found = values->ByInteger(index, Rec->GetIntField(Field)); break;
    case mftWord: found = values->ByWord(index, Rec->GetWordField(Field)); break;
    case mftAnsiString: found = values->ByAnsiString(index, Rec->ViewAnsiStringField(Field)); break;
    case mftByte: {
      const uint8_t v = Rec->GetByteField(Field);
      switch (values->GetIndexFieldType(index)) {
        case mftInteger: found = values->ByInteger(index, v); break;
        case mftWord: found = values->ByWord(index, v); break;
        case mftByte: found = values->ByByte(index, v); break;
        default: throw std::logic_error("INVALID FORMAT (UnitDataViewFormat)");
      }
      break;
    }
    default: break;
  }
  // Empty text results when no lookup record matches, when no display field is set, or when the
  // display field is null.
  if (!found || c.FEnumDisplayField < 0 || found->GetNull(c.FEnumDisplayField)) return {};
  // UseLookup is false, so the display value is not looked up again. The column's flags and format
  // string still apply to it.
  return FormatValue(c, found, c.FEnumDisplayField, false);
}

std::u16string TMemDataView::FormatValue(const TMemViewColumn& c, TMemRecord* Rec, int Field, bool UseLookup) const {
  // Only integer, 8-bit string, word and byte fields use the lookup dataset; the other cases
  // ignore it.
  const bool lookup = UseLookup && c.FEnumValues;
  const std::string& f = c.FormatString();
  std::string text;
  switch (Rec->DataSet()->GetFieldType(Field)) {
    case mftInteger: {
      if (lookup) return LookupText(c, Rec, Field);
      const int32_t v = Rec->GetIntField(Field);
      // The integer is Unix seconds: 86400 becomes UnixDateDelta + 1, one day after the Unix
      // epoch.
      if (c.Has(cfIsDateTime) && !(c.Has(cfHideZeroValues) && v == 0))
        text = FormatDate(c, static_cast<double>(v) / SecsPerDay + UnixDateDelta);
      else
        text = FormatInteger(c, v);
      break;
    }
    case mftInt64: {
      const int64_t v = Rec->GetInt64Field(Field);
      if ((c.Has(cfIsSystemTime) || c.Has(cfIsSystemTimeUTC)) && !(c.Has(cfHideZeroValues) && v == 0)) {
        // The tick count is turned into days, then shifted to the TDateTime epoch.
        TDateTime dt = static_cast<double>(v) / FileTimeTicksPerDay - FileTimeEpochOffsetDays;
        text = FormatDate(c, c.Has(cfIsSystemTimeUTC) ? UtcToLocal(dt) : dt);
      } else {
        text = FormatInteger(c, v);
      }
      break;
    }
    case mftAnsiString: {
      if (lookup) return LookupText(c, Rec, Field);
      // 8-bit text is UTF-8 here (the system code page), so both decodings agree.
      std::string_view v = Rec->ViewAnsiStringField(Field);
      // Without a format the text is converted directly and returned early.
      if (f.empty()) return Utf8ToUtf16(v);
      text = Format(f, v);
      break;
    }
    case mftUnicodeString: {
      if (f.empty()) return std::u16string(Rec->ViewUnicodeStringField(Field));
      text = Format(f, Rec->ViewUnicodeStringField(Field));
      break;
    }
    case mftSingle: text = FormatReal(c, Rec->GetSingleField(Field), 7); break;
    case mftDouble: {
      const double v = Rec->GetDoubleField(Field);
      // A double field already holds a TDateTime, so only the UTC flag changes it.
      if ((c.Has(cfIsDateTime) || c.Has(cfIsDateTimeUTC)) && !(c.Has(cfHideZeroValues) && v == 0))
        text = FormatDate(c, c.Has(cfIsDateTimeUTC) ? UtcToLocal(v) : v);
      else
        text = FormatReal(c, v, 15);
      break;
    }
    case mftCurrency: {
      const TCurrency v = Rec->GetCurrencyField(Field);
      const double amount = static_cast<double>(v.Value) / TCurrency::Scale;
      // An amount of zero is hidden by its raw value, before any formatting.
      if (c.Has(cfHideZeroValues) && v.Value == 0) return {};
      text = f.empty() ? FloatToStrFixed(amount, 2, c.FormatSettings()) : FormatFloatPattern(f, amount, c.FormatSettings());
      break;
    }
    case mftBoolean: {
      const bool v = Rec->GetBoolField(Field);
      // Without a format string, booleans show as "1" or "0".
      text = f.empty() ? std::string(v ? "1" : "0") : Format(f, v);
      break;
    }
    case mftGUID: text = GUIDToString(Rec->GetGUIDField(Field)); break;
    case mftWord:
    case mftByte: {
      if (lookup) return LookupText(c, Rec, Field);
      const int v = Rec->GetIntFieldC(Field);
      if (c.Has(cfHideZeroValues) && v == 0) return {};
      text = f.empty() ? IntToStr(v) : Format(f, v);
      break;
    }
    // Any other field type throws, so each new type needs a case here.
    default: throw std::logic_error("NOT IMPLEMENTED YET (UnitDataViewFormat)");
  }
  return Utf8ToUtf16(text);
}

std::u16string TMemDataView::GetDisplayString(TMemRecord* Rec, int Index) const {
  // Bad input returns marker text instead of throwing, unlike the other getters, which use
  // CheckedColumn.
  if (!Rec) return u"*NO RECORD*";
  if (Index < 0 || Index >= GetColumnCount()) return u"Index out of range";
  TMemViewColumn& c = *FColumns[static_cast<std::size_t>(Index)];
  // The event replaces all field formatting, even when it leaves the text empty.
  if (c.OnGetDisplayString) {
    std::u16string text;
    c.OnGetDisplayString(c, Rec, text);
    return text;
  }
  // The fields are coalesced: with indexes {3, 5}, a null field 3 and a set field 5, field 5 is
  // shown. A negative index ends the search with empty text.
  for (int field : c.FFieldIndexes) {
    if (field < 0) return {};
    if (!Rec->GetNull(field)) return FormatValue(c, Rec, field, true);
  }
  return {};
}

std::u16string TMemDataView::GetHintString(TMemRecord* Rec, int Index) const {
  TMemViewColumn& c = CheckedColumn(Index);
  // The fixed hint event is called even without a record.
  if (c.OnFixedHint) {
    std::u16string text;
    c.OnFixedHint(c, Rec, text);
    return text;
  }
  if (!Rec) return {};
  int field = c.FHintFieldIndex;
  // Without a hint field, cfShowDataAsHint shows the first field's value as the hint.
  if (field < 0 && c.Has(cfShowDataAsHint)) field = c.FieldIndex();
  if (field < 0 || Rec->GetNull(field)) return {};
  return FormatValue(c, Rec, field, true);
}

int TMemDataView::GetImageIndex(TMemRecord* Rec, int Index) const {
  TMemViewColumn& c = CheckedColumn(Index);
  if (!Rec) return -1;
  if (c.OnGetImageIndex) {
    int image = -1;
    c.OnGetImageIndex(c, Rec, image);
    return image;
  }
  // Without an image field, the default image is shown only for rows whose first field is not
  // null.
  if (c.FImageFieldIndex < 0) {
    const bool hasValue = c.FieldIndex() >= 0 && !Rec->GetNull(c.FieldIndex());
    return c.FImageIndexDefault >= 0 && hasValue ? c.FImageIndexDefault : -1;
  }
  const int v = Rec->GetIntFieldC(c.FImageFieldIndex);
  // A negative stored value is returned as it is; otherwise the offset is added. Value 2 with
  // offset 10 gives 12, and -1 stays -1.
  return v < 0 ? v : v + c.FImageIndexOffset;
}

TColor TMemDataView::GetCellBackground(TMemRecord* Rec, int Index, TColor Default) const {
  TMemViewColumn& c = CheckedColumn(Index);
  if (!Rec || !c.OnGetCellBackground) return Default;
  TColor color = Default;
  c.OnGetCellBackground(c, Rec, color);
  return color;
}

bool TMemDataView::GetCellOwnerDraw(TMemRecord* Rec, int Index, QPainter* Canvas, TCellRect Rect) const {
  TMemViewColumn& c = CheckedColumn(Index);
  // True tells the caller that the event drew the cell.
  if (!Rec || !c.OnGetCellOwnerDraw) return false;
  c.OnGetCellOwnerDraw(c, Rec, Canvas, Rect);
  return true;
}

// ---- edited text ------------------------------------------------------------------------

void TMemDataView::SetEditString(TMemRecord* Rec, int Index, std::u16string_view Text) {
  if (!Rec) throw EDatasetException("DataView: No record");
  TMemViewColumn& c = CheckedColumn(Index);
  // Only the first field index is written. Coalesce fields added later are never edited.
  const int field = c.FieldIndex();
  const TMemFieldType type = Rec->DataSet()->GetFieldType(field);
  if (type == mftBoolean || type == mftGUID)
    throw std::logic_error("Boolean and GUID columns cannot be edited (UnitDataViewFormat)");
  const std::string text = Utf16ToUtf8(Text);
  const TFormatSettings& fs = c.FormatSettings();
  bool stored = true;
  // Empty text sets the field to null, except in string fields, where it is stored as an empty
  // string.
  if (text.empty() && type != mftAnsiString && type != mftUnicodeString) {
    Rec->SetNull(field);
  } else {
    switch (type) {
      case mftInteger: {
        int32_t v;
        // A failed parse leaves the field unchanged and clears stored, yet the edit event below
        // still fires.
        if ((stored = TryStrToInt(text, v))) Rec->SetIntField(field, v);
        break;
      }
      case mftInt64: {
        int64_t v;
        if ((stored = TryStrToInt64(text, v))) Rec->SetInt64Field(field, v);
        break;
      }
      case mftAnsiString: Rec->SetAnsiStringField(field, UnicodeToAnsi(Text)); break;
      case mftUnicodeString: Rec->SetUnicodeStringField(field, Text); break;
      case mftSingle:
      case mftDouble: {
        double v;
        // The text is parsed with the column's own separators, matching how it was displayed.
        if ((stored = TryStrToFloat(text, v, fs)))
          type == mftSingle ? Rec->SetSingleField(field, static_cast<float>(v)) : Rec->SetDoubleField(field, v);
        break;
      }
      case mftCurrency: {
        TCurrency v;
        if ((stored = TryStrToCurr(text, v, fs))) Rec->SetCurrencyField(field, v);
        break;
      }
      case mftWord:
      case mftByte: {
        int32_t v;
        if ((stored = TryStrToInt(text, v))) {
          // "300" in a byte field throws here, before the edit event and any state change.
          if (v < 0 || v > (type == mftWord ? 0xFFFF : 0xFF)) throw EDatasetException("Range check error");
          type == mftWord ? Rec->SetWordField(field, uint16_t(v)) : Rec->SetByteField(field, uint8_t(v));
        }
        break;
      }
      default: throw std::logic_error("NOT IMPLEMENTED YET (UnitDataViewFormat)");
    }
  }
  // The edit event fires after every edit that did not throw, including nulls and unparsed text.
  if (FEdit) FEdit(Rec, Index);
  // Rows are marked changed only when the key type is integer, int64 or 8-bit string. A row marked
  // added keeps that state.
  const bool trackedKey = FIndexFieldType == mftInteger || FIndexFieldType == mftInt64 || FIndexFieldType == mftAnsiString;
  if (stored && trackedKey && GetRecordState(Rec) != mrsAdded) SetRecordState(Rec, mrsChanged);
}

}  // namespace kvt
