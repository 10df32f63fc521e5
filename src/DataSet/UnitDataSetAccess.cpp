// Field access of TMemRecord: converting, defaulting and by-name forms, calculated and
// lookup fields, value lists, and the conversions between field types.
#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDataSetInternal.h"

namespace kvt {

namespace {

// Process-wide format settings, created on first use. The float, currency and boolean text parsing
// below reads them, and so does the float and currency formatting in AnyToAnsi.
// SetDataSetFormatSettings replaces the whole object.
TFormatSettings& MutableFormatSettings() {
  static TFormatSettings settings;
  return settings;
}

// UTF-8 text of a string any-value. An Ansi payload is copied byte for byte; any other type is
// read as the UTF-16 payload, so callers pass only the two string types.
std::string TextOf(const TAnyValue& v) {
  return v.Type == mftAnsiString ? std::string(v.A.view()) : Utf16ToUtf8(v.U.view());
}

// Value types of the accessors and their passage through TAnyValue.
template <TMemFieldType FT> struct TTypeInfo;
// Integer types: through the 64-bit value, narrowing keeps the low bits.
template <class T>
struct TIntegerInfo {
  using V = T;
  static void Put(TAnyValue& a, V v) { a.I = v; }
  // Narrowing goes through uint64_t, so it wraps modulo the target width. For example, text "300"
  // read as a Byte gives 300 - 256 = 44, and -1 read as a Word gives 65535.
  static V From(const TAnyValue& a, bool w) { return static_cast<V>(static_cast<uint64_t>(AnyToInt64(a, w))); }
};
// Each field type maps to its C++ value type; Put stores that value in the matching TAnyValue
// member and From converts any TAnyValue into it, where w selects raising (writing) or zeroing
// (reading) on bad text.
template <> struct TTypeInfo<mftInteger> : TIntegerInfo<int32_t> {};
template <> struct TTypeInfo<mftInt64> : TIntegerInfo<int64_t> {};
template <> struct TTypeInfo<mftWord> : TIntegerInfo<uint16_t> {};
template <> struct TTypeInfo<mftByte> : TIntegerInfo<uint8_t> {};
template <> struct TTypeInfo<mftBoolean> {
  using V = bool;
  // Booleans are kept as 0 or 1 in the integer member, which is what LoadStored and WriteAny
  // expect.
  static void Put(TAnyValue& a, V v) { a.I = v ? 1 : 0; }
  static V From(const TAnyValue& a, bool w) { return AnyToBool(a, w); }
};
template <> struct TTypeInfo<mftSingle> {
  using V = float;
  static void Put(TAnyValue& a, V v) { a.F = v; }
  // Singles are converted through double and then narrowed by ToSingle.
  static V From(const TAnyValue& a, bool w) { return ToSingle(AnyToDouble(a, w)); }
};
template <> struct TTypeInfo<mftDouble> {
  using V = double;
  static void Put(TAnyValue& a, V v) { a.F = v; }
  static V From(const TAnyValue& a, bool w) { return AnyToDouble(a, w); }
};
template <> struct TTypeInfo<mftCurrency> {
  using V = TCurrency;
  static void Put(TAnyValue& a, V v) { a.I = v.Value; }
  static V From(const TAnyValue& a, bool w) { return AnyToCurrency(a, w); }
};
template <> struct TTypeInfo<mftGUID> {
  using V = TGUID;
  static void Put(TAnyValue& a, const V& v) { a.G = v; }
  // A value with no GUID form, such as a number or a boolean, reads as a value-initialized TGUID
  // instead of raising.
  static V From(const TAnyValue& a, bool) {
    TGUID g;
    return AnyToGUID(a, g) ? g : TGUID{};
  }
};
template <> struct TTypeInfo<mftAnsiString> {
  using V = TAnsiString;
  static void Put(TAnyValue& a, const V& v) { a.A = v; }
  static V From(const TAnyValue& a, bool) { return AnyToAnsi(a); }
};
template <> struct TTypeInfo<mftUnicodeString> {
  using V = TUnicodeString;
  static void Put(TAnyValue& a, const V& v) { a.U = v; }
  static V From(const TAnyValue& a, bool) { return AnyToUnicode(a); }
};

template <TMemFieldType FT>
TAnyValue MakeAny(const typename TTypeInfo<FT>::V& v) {
  // Wraps a typed value as an any-value tagged with FT; Null keeps the value TAnyValue
  // default-initializes it to.
  TAnyValue a;
  a.Type = FT;
  TTypeInfo<FT>::Put(a, v);
  return a;
}

// Loads a stored value of any type into an any-value.
void LoadStored(const uint8_t* slot, TAnyValue& a) {
  // Dispatches on a.Type, which the caller sets from the field descriptor; slot points at the
  // field's bytes inside the record. Currency shares the 64-bit load because its stored form is
  // the scaled integer, and types not listed leave a untouched.
  switch (a.Type) {
    case mftInteger: a.I = TKey<mftInteger>::Load(slot); break;
    case mftInt64: case mftCurrency: a.I = TKey<mftInt64>::Load(slot); break;
    case mftWord: a.I = TKey<mftWord>::Load(slot); break;
    case mftByte: a.I = *slot; break;
    case mftBoolean: a.I = *slot != 0; break;
    case mftSingle: a.F = TKey<mftSingle>::Load(slot); break;
    case mftDouble: a.F = TKey<mftDouble>::Load(slot); break;
    case mftGUID: a.G = TKey<mftGUID>::Load(slot); break;
    case mftAnsiString: {
      void* raw;
      // String slots hold a raw handle, copied with memcpy so the slot need not be aligned;
      // FromRaw then builds the string object from that handle.
      std::memcpy(&raw, slot, sizeof raw);
      a.A = TAnsiString::FromRaw(raw);
      break;
    }
    case mftUnicodeString: {
      void* raw;
      std::memcpy(&raw, slot, sizeof raw);
      a.U = TUnicodeString::FromRaw(raw);
      break;
    }
    default: break;
  }
}

template <TMemFieldType FT>
void Evaluate(const TMemCalcEvent& ev, TMemRecord* rec, int Field, TAnyValue& a) {
  // The value is value-initialized, so a handler that sets nothing yields a zero value with isNull
  // false.
  typename TTypeInfo<FT>::V value{};
  bool isNull = false;
  // TMemCalcEvent keeps one handler per field type, at index FT + 1, so this lookup depends on the
  // numeric values of the enum.
  const auto& event = std::get<static_cast<std::size_t>(FT) + 1>(ev);
  event(rec, Field, isNull, value);
  a.Null = isNull;
  // On null only the flag is set; the payload stays as the caller left it.
  if (!isNull) TTypeInfo<FT>::Put(a, value);
}

void EvaluateCalculated(const TMemFieldDescriptor& d, const TMemRecord* rec, TAnyValue& a) {
  // Calculation handlers take a non-const record, so the const is dropped here.
  auto* r = const_cast<TMemRecord*>(rec);
  // Lookup field: read the source field of this record, convert it to the type of the lookup set's
  // index, point-query that index, and copy the lookup field from the match. The result stays null
  // for a null source, a source that fails conversion, or no match.
  if (d.IsLookup()) {
    TAnyValue source = ReadAny(rec, d.LookupSourceID);
    a.Null = true;
    if (source.Null) return;
    TMemDataSet* lookup = d.LookupDataSet.get();
    TAnyValue key;
    try {
      // ConvertAny runs in writing mode and raises EConvertError on unparsable text. For example,
      // source "abc" against an integer index is caught below and gives null.
      key = ConvertAny(source, lookup->GetIndexFieldType(d.LookupIndexID), lookup, d.LookupSourceID);
    } catch (const EConvertError&) {
      return;  // a source value that is no key finds nothing
    }
    if (TMemRecord* found = FindAny(lookup, d.LookupIndexID, key, msfPointQuery)) {
      a = ReadAny(found, d.LookupLookupID);
      // ReadAny tagged the copy with the lookup field's own type; only the tag is replaced, and
      // the payload stays as read from the found record.
      a.Type = d.FieldType;
    }
    return;
  }
  // Plain calculated field: the handler matching the declared type fills a. Types without a case
  // leave a as the caller built it.
  switch (d.FieldType) {
    case mftInteger: Evaluate<mftInteger>(d.Calculation, r, d.Index, a); break;
    case mftInt64: Evaluate<mftInt64>(d.Calculation, r, d.Index, a); break;
    case mftAnsiString: Evaluate<mftAnsiString>(d.Calculation, r, d.Index, a); break;
    case mftUnicodeString: Evaluate<mftUnicodeString>(d.Calculation, r, d.Index, a); break;
    case mftSingle: Evaluate<mftSingle>(d.Calculation, r, d.Index, a); break;
    case mftDouble: Evaluate<mftDouble>(d.Calculation, r, d.Index, a); break;
    case mftCurrency: Evaluate<mftCurrency>(d.Calculation, r, d.Index, a); break;
    case mftBoolean: Evaluate<mftBoolean>(d.Calculation, r, d.Index, a); break;
    case mftGUID: Evaluate<mftGUID>(d.Calculation, r, d.Index, a); break;
    case mftWord: Evaluate<mftWord>(d.Calculation, r, d.Index, a); break;
    case mftByte: Evaluate<mftByte>(d.Calculation, r, d.Index, a); break;
    default: break;
  }
}

template <TMemFieldType FT>
typename TTypeInfo<FT>::V Extract(const TAnyValue& a) {
  // Reading mode: unparsable text converts to zero instead of raising.
  return TTypeInfo<FT>::From(a, false);
}

}  // namespace

const TFormatSettings& DataSetFormatSettings() noexcept { return MutableFormatSettings(); }
// Copies the whole settings object; later text conversions in this file use it.
void SetDataSetFormatSettings(const TFormatSettings& Settings) { MutableFormatSettings() = Settings; }

// ---- conversions -------------------------------------------------------------------------

int64_t AnyToInt64(const TAnyValue& v, bool Writing) {
  switch (v.Type) {
    case mftSingle: case mftDouble: return RoundToInt64(v.F);
    case mftCurrency: return TCurrency::FromScaled(v.I).Round();
    case mftGUID: return 0;
    case mftAnsiString: case mftUnicodeString: {
      int64_t r = 0;
      std::string text = TextOf(v);
      // For example, "12" gives 12, while "1.5" fails: it raises when writing and reads as 0
      // otherwise.
      if (!TryStrToInt64(text, r)) {
        if (Writing) throw EConvertError(Format("'%s' is not a valid integer value", text));
        return 0;
      }
      return r;
    }
    default: return v.I;
  }
}

double AnyToDouble(const TAnyValue& v, bool Writing) {
  // Text is parsed with DataSetFormatSettings, so the decimal separator follows those settings.
  switch (v.Type) {
    case mftSingle: case mftDouble: return v.F;
    case mftCurrency: return TCurrency::FromScaled(v.I).ToDouble();
    case mftGUID: return 0;
    case mftAnsiString: case mftUnicodeString: {
      double r = 0;
      std::string text = TextOf(v);
      if (!TryStrToFloat(text, r, DataSetFormatSettings())) {
        if (Writing) throw EConvertError(Format("'%s' is not a valid floating point value", text));
        return 0;
      }
      return r;
    }
    default: return static_cast<double>(v.I);
  }
}

TCurrency AnyToCurrency(const TAnyValue& v, bool Writing) {
  switch (v.Type) {
    // Currency already holds the scaled integer, so it is wrapped without rescaling.
    case mftCurrency: return TCurrency::FromScaled(v.I);
    case mftSingle: case mftDouble: return TCurrency::FromDouble(v.F);
    case mftGUID: return {};
    case mftAnsiString: case mftUnicodeString: {
      TCurrency r;
      std::string text = TextOf(v);
      if (!TryStrToCurr(text, r, DataSetFormatSettings())) {
        if (Writing) throw EConvertError(Format("'%s' is not a valid floating point value", text));
        return {};
      }
      return r;
    }
    default: {
      int64_t scaled;
      // Integers are multiplied by TCurrency::Scale with an overflow check. An overflow raises
      // whether or not Writing is set, so even a reading conversion of a large integer can throw.
      if (__builtin_mul_overflow(v.I, TCurrency::Scale, &scaled))
        throw EConvertError(Format("'%d' is not a valid currency value", v.I));
      return TCurrency::FromScaled(scaled);
    }
  }
}

bool AnyToBool(const TAnyValue& v, bool Writing) {
  switch (v.Type) {
    case mftSingle: case mftDouble: return v.F != 0;
    case mftGUID: return false;
    case mftAnsiString: case mftUnicodeString: {
      std::string text = TextOf(v);
      // Writing looks only at the first character, so "true", "T" and "10" are true, while "yes"
      // and "2" are false.
      if (Writing) return !text.empty() && (text[0] == 'T' || text[0] == 't' || text[0] == '1');
      // Reading accepts "true" or "false" in any case; otherwise any text that parses to a nonzero
      // number is true. So "2" reads true here but writes false above, and "yes" is false either
      // way.
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "true") return true;
      if (lower == "false") return false;
      double d;
      return TryStrToFloat(text, d, DataSetFormatSettings()) && d != 0;
    }
    default: return v.I != 0;
  }
}

TUnicodeString AnyToUnicode(const TAnyValue& v) {
  // Null gives an empty string. Non-string types are formatted by AnyToAnsi and then widened.
  if (v.Null) return {};
  switch (v.Type) {
    case mftUnicodeString: return v.U;
    case mftAnsiString: return AnsiToUnicode(v.A.view());
    default: return AnsiToUnicode(AnyToAnsi(v).view());
  }
}

TAnsiString AnyToAnsi(const TAnyValue& v) {
  // Null gives an empty string. Numbers are formatted with the dataset settings, so the text
  // parses back through AnyToDouble and AnyToCurrency.
  if (v.Null) return {};
  const TFormatSettings& fs = DataSetFormatSettings();
  switch (v.Type) {
    case mftAnsiString: return v.A;
    case mftUnicodeString: return UnicodeToAnsi(v.U.view());
    // Singles are written with 7 significant digits.
    case mftSingle: return TAnsiString(FloatToStrPrecision(v.F, 7, fs));
    case mftDouble: return TAnsiString(FloatToStr(v.F, fs));
    case mftCurrency: return TAnsiString(CurrToStr(TCurrency::FromScaled(v.I), fs));
    // "True" and "False" match the case-insensitive parse in AnyToBool, so booleans survive a
    // round trip through text.
    case mftBoolean: return TAnsiString(v.I ? "True" : "False");
    case mftGUID: return TAnsiString(GUIDToString(v.G));
    default: return TAnsiString(IntToStr(v.I));
  }
}

bool AnyToGUID(const TAnyValue& v, TGUID& result) {
  // Empty text gives a value-initialized TGUID without parsing. The result is false only for types
  // that are neither GUID nor string; ConvertAny raises in that case.
  switch (v.Type) {
    case mftGUID: result = v.G; return true;
    case mftAnsiString: result = v.A.empty() ? TGUID{} : StringToGUID(v.A.view()); return true;
    case mftUnicodeString: result = v.U.empty() ? TGUID{} : StringToGUID(v.U.view()); return true;
    default: return false;
  }
}

TAnyValue ConvertAny(const TAnyValue& v, TMemFieldType Target, const TMemDataSet* ds, int Field) {
  // Same type: the value comes back unchanged, null flag included.
  if (v.Type == Target) return v;
  TAnyValue out;
  out.Type = Target;
  // The null flag is carried over, but the payload is still converted, and in writing mode, so bad
  // text raises EConvertError.
  out.Null = v.Null;
  switch (Target) {
    case mftInteger: out.I = TTypeInfo<mftInteger>::From(v, true); break;
    case mftInt64: out.I = AnyToInt64(v, true); break;
    // Narrowing wraps. For example, 70000 written to a Word becomes 70000 - 65536 = 4464.
    case mftWord: out.I = TTypeInfo<mftWord>::From(v, true); break;
    case mftByte: out.I = TTypeInfo<mftByte>::From(v, true); break;
    case mftBoolean: out.I = AnyToBool(v, true); break;
    case mftSingle: out.F = ToSingle(AnyToDouble(v, true)); break;
    case mftDouble: out.F = AnyToDouble(v, true); break;
    case mftCurrency: out.I = AnyToCurrency(v, true).Value; break;
    case mftAnsiString: out.A = AnyToAnsi(v); break;
    case mftUnicodeString: out.U = AnyToUnicode(v); break;
    case mftGUID:
      // Only this case uses ds and Field, to report the mismatch, so callers must pass a dataset
      // whenever the target may be a GUID.
      if (!AnyToGUID(v, out.G)) ds->RaiseInvalidFieldType(Field, v.Type);
      break;
    default: break;
  }
  return out;
}

TAnyValue MemValueToAny(const TMemValue& v) {
  // Maps each TMemValue kind to the closest field type; Null stays at its default except for
  // pointers.
  TAnyValue a;
  switch (v.Kind()) {
    case TMemValue::TKind::Int32: a.Type = mftInteger; a.I = v.AsInt(); break;
    case TMemValue::TKind::Int64: a.Type = mftInt64; a.I = v.AsInt(); break;
    case TMemValue::TKind::Bool: a.Type = mftBoolean; a.I = v.AsInt(); break;
    case TMemValue::TKind::Float: a.Type = mftDouble; a.F = v.AsFloat(); break;
    case TMemValue::TKind::Currency: a.Type = mftCurrency; a.I = v.AsInt(); break;
    case TMemValue::TKind::GUID: a.Type = mftGUID; a.G = v.AsGUID(); break;
    case TMemValue::TKind::AnsiChar: {
      // A single character becomes a one-character string of the matching width.
      char c = static_cast<char>(v.AsInt());
      a.Type = mftAnsiString;
      a.A = TAnsiString(std::string_view(&c, 1));
      break;
    }
    case TMemValue::TKind::UnicodeChar: {
      char16_t c = static_cast<char16_t>(v.AsInt());
      a.Type = mftUnicodeString;
      a.U = TUnicodeString(std::u16string_view(&c, 1));
      break;
    }
    case TMemValue::TKind::AnsiString:
      a.Type = mftAnsiString;
      // A value that carries a string handle is adopted through FromRaw; otherwise the text is
      // copied from the view.
      a.A = v.Handle() ? TAnsiString::FromRaw(v.Handle()) : TAnsiString(v.AsAnsiView());
      break;
    case TMemValue::TKind::UnicodeString:
      a.Type = mftUnicodeString;
      a.U = v.Handle() ? TUnicodeString::FromRaw(v.Handle()) : TUnicodeString(v.AsUnicodeView());
      break;
    case TMemValue::TKind::Pointer:
      a.Type = mftPointer;
      a.I = reinterpret_cast<intptr_t>(v.AsPointer());
      // A null pointer is the null value; its integer form is still stored.
      a.Null = v.AsPointer() == nullptr;
      break;
    default: RaiseDataset(dserr::UnsupportedElement);
  }
  return a;
}

TAnyValue ReadAny(const TMemRecord* rec, int Field) {
  const TMemDataSet* ds = rec->DataSet();
  // The unsigned cast also rejects negative indices: -1 becomes a very large value and fails the
  // check.
  if (static_cast<unsigned>(Field) >= static_cast<unsigned>(ds->GetFieldCount())) ds->RaiseFieldIndexOutOfRange(Field);
  const TMemFieldDescriptor& d = TMemDataSetAccess::Field(ds, Field);
  TAnyValue a;
  a.Type = d.FieldType;
  // Calculated and lookup fields are evaluated again on every read; nothing is cached in the
  // record.
  if (d.IsCalculated()) {
    EvaluateCalculated(d, rec, a);
  } else {
    // Stored fields take their null flag from the assigned state, and the slot is loaded even when
    // it is null.
    a.Null = !TMemDataSetAccess::Assigned(rec, d);
    LoadStored(rec->RecordData() + d.FieldOffset, a);
  }
  return a;
}

void WriteAny(TMemRecord* rec, int Field, const TAnyValue& v) {
  // Null clears the field whatever its type.
  if (v.Null) {
    rec->SetNull(Field, true);
    return;
  }
  // Dispatches on v.Type, not on the field's type, so v must already be converted to the field's
  // type, as ConvertAny output is. Types without a case write nothing.
  switch (v.Type) {
    case mftInteger: rec->SetIntField(Field, static_cast<int32_t>(v.I)); break;
    case mftInt64: rec->SetInt64Field(Field, v.I); break;
    case mftWord: rec->SetWordField(Field, static_cast<uint16_t>(v.I)); break;
    case mftByte: rec->SetByteField(Field, static_cast<uint8_t>(v.I)); break;
    case mftBoolean: rec->SetBoolField(Field, v.I != 0); break;
    case mftSingle: rec->SetSingleField(Field, ToSingle(v.F)); break;
    case mftDouble: rec->SetDoubleField(Field, v.F); break;
    case mftCurrency: rec->SetCurrencyField(Field, TCurrency::FromScaled(v.I)); break;
    case mftGUID: rec->SetGUIDField(Field, v.G); break;
    case mftAnsiString: rec->SetAnsiStringField(Field, v.A); break;
    case mftUnicodeString: rec->SetUnicodeStringField(Field, v.U); break;
    default: break;
  }
}

// ---- calculated fields in the typed getters -----------------------------------------------

template <TMemFieldType FT>
typename TMemFieldStorage<FT>::Type TMemRecord::ReadCalculated(int Field) const {
  // The calculated path of the typed getters: a full ReadAny followed by a reading-mode conversion
  // to the requested type.
  return Extract<FT>(ReadAny(this, Field));
}
// The getters with instantiations here are numeric, boolean and GUID; the string getters use
// CalculatedUnicodeString and CalculatedAnsiString instead.
template int32_t TMemRecord::ReadCalculated<mftInteger>(int) const;
template int64_t TMemRecord::ReadCalculated<mftInt64>(int) const;
template float TMemRecord::ReadCalculated<mftSingle>(int) const;
template double TMemRecord::ReadCalculated<mftDouble>(int) const;
template TCurrency TMemRecord::ReadCalculated<mftCurrency>(int) const;
template bool TMemRecord::ReadCalculated<mftBoolean>(int) const;
template TGUID TMemRecord::ReadCalculated<mftGUID>(int) const;
template uint16_t TMemRecord::ReadCalculated<mftWord>(int) const;
template uint8_t TMemRecord::ReadCalculated<mftByte>(int) const;

// Returns the U payload as ReadAny left it, with no null check.
TUnicodeString TMemRecord::CalculatedUnicodeString(int Field) const { return ReadAny(this, Field).U; }
TAnsiString TMemRecord::CalculatedAnsiString(int Field) const { return ReadAny(this, Field).A; }

std::u16string_view TMemRecord::ViewUnicodeStringField(int Field) const {
  const TMemFieldDescriptor& d = TypedDescriptor<mftUnicodeString>(Field);
  // A calculated value has no storage in the record, so it is kept in a thread-local buffer. The
  // returned view stays valid only until the next calculated Unicode view on the same thread.
  if (d.IsCalculated()) {
    thread_local TUnicodeString last;
    last = CalculatedUnicodeString(Field);
    return last.view();
  }
  // A stored field returns a view of the record's own string, valid while that string is
  // unchanged.
  return TKey<mftUnicodeString>::Load(RecordData() + d.FieldOffset);
}

std::string_view TMemRecord::ViewAnsiStringField(int Field) const {
  const TMemFieldDescriptor& d = TypedDescriptor<mftAnsiString>(Field);
  if (d.IsCalculated()) {
    thread_local TAnsiString last;
    last = CalculatedAnsiString(Field);
    return last.view();
  }
  return TKey<mftAnsiString>::Load(RecordData() + d.FieldOffset);
}

// ---- the access family -------------------------------------------------------------------------

namespace {

// Defaulting read: Default for a bad number, another type or a null; never raises.
template <TMemFieldType FT>
typename TTypeInfo<FT>::V ReadDefault(const TMemRecord* rec, int Field, const typename TTypeInfo<FT>::V& Default) noexcept {
  const TMemDataSet* ds = rec->DataSet();
  // Every failure returns Default. An out-of-range index, a field whose declared type is not
  // exactly FT (an Int64 field read through the Int form, for instance), a null and any exception
  // from evaluation all give Default, which keeps the noexcept promise.
  if (static_cast<unsigned>(Field) >= static_cast<unsigned>(ds->GetFieldCount())) return Default;
  const TMemFieldDescriptor& d = TMemDataSetAccess::Field(ds, Field);
  if (d.FieldType != FT) return Default;
  try {
    TAnyValue a = ReadAny(rec, Field);
    return a.Null ? Default : Extract<FT>(a);
  } catch (...) {
    return Default;
  }
}

template <TMemFieldType FT>
void WriteConverting(TMemRecord* rec, int Field, const typename TTypeInfo<FT>::V& Value) {
  // The value is tagged as its own type, converted to the field's declared type in writing mode,
  // then stored. For example, SetIntFieldC with 300 on a Byte field stores 44, and
  // SetAnsiStringFieldC with "x" on an Integer field raises EConvertError.
  TMemDataSet* ds = rec->DataSet();
  if (static_cast<unsigned>(Field) >= static_cast<unsigned>(ds->GetFieldCount())) ds->RaiseFieldIndexOutOfRange(Field);
  const TMemFieldDescriptor& d = TMemDataSetAccess::Field(ds, Field);
  WriteAny(rec, Field, ConvertAny(MakeAny<FT>(Value), d.FieldType, ds, Field));
}

}  // namespace

// Generates each typed accessor family. C forms convert between types, N forms resolve a name and
// call the strict typed accessor, NC forms resolve a name and convert, and D/ND forms return
// Default on failure. GetFieldIndexRaise raises on an unknown name, so ND forms can throw even
// though D forms are noexcept. C getters read in reading mode, so unparsable text gives zero.
#define KVT_ACCESS_COMMON(Name, FT, T, P)                                                                       \
  T TMemRecord::Get##Name##FieldC(int Field) const { return TTypeInfo<FT>::From(ReadAny(this, Field), false); } \
  void TMemRecord::Set##Name##FieldC(int Field, P Value) { WriteConverting<FT>(this, Field, Value); }           \
  T TMemRecord::Get##Name##FieldN(std::string_view FieldName) const {                                          \
    return Get##Name##Field(FDataset->GetFieldIndexRaise(FieldName));                                          \
  }                                                                                                           \
  void TMemRecord::Set##Name##FieldN(std::string_view FieldName, P Value) {                                    \
    Set##Name##Field(FDataset->GetFieldIndexRaise(FieldName), Value);                                          \
  }                                                                                                           \
  T TMemRecord::Get##Name##FieldNC(std::string_view FieldName) const {                                         \
    return Get##Name##FieldC(FDataset->GetFieldIndexRaise(FieldName));                                         \
  }                                                                                                           \
  void TMemRecord::Set##Name##FieldNC(std::string_view FieldName, P Value) {                                   \
    Set##Name##FieldC(FDataset->GetFieldIndexRaise(FieldName), Value);                                         \
  }                                                                                                           \
  T TMemRecord::Get##Name##FieldD(int Field, P Default) const noexcept { return ReadDefault<FT>(this, Field, Default); } \
  T TMemRecord::Get##Name##FieldND(std::string_view FieldName, P Default) const {                              \
    return Get##Name##FieldD(FDataset->GetFieldIndexRaise(FieldName), Default);                                \
  }

// Pointer fields are left out of these families; they get their own strict accessors below.
KVT_ACCESS_COMMON(Int, mftInteger, int32_t, int32_t)
KVT_ACCESS_COMMON(Int64, mftInt64, int64_t, int64_t)
KVT_ACCESS_COMMON(Single, mftSingle, float, float)
KVT_ACCESS_COMMON(Double, mftDouble, double, double)
KVT_ACCESS_COMMON(Currency, mftCurrency, TCurrency, TCurrency)
KVT_ACCESS_COMMON(Bool, mftBoolean, bool, bool)
KVT_ACCESS_COMMON(GUID, mftGUID, TGUID, TGUID)
KVT_ACCESS_COMMON(Word, mftWord, uint16_t, uint16_t)
KVT_ACCESS_COMMON(Byte, mftByte, uint8_t, uint8_t)
KVT_ACCESS_COMMON(UnicodeString, mftUnicodeString, TUnicodeString, const TUnicodeString&)
KVT_ACCESS_COMMON(AnsiString, mftAnsiString, TAnsiString, const TAnsiString&)
#undef KVT_ACCESS_COMMON

#define KVT_ACCESS_VIEW(Name, S, V)                                                                     \
  void TMemRecord::Set##Name##FieldC(int Field, V Value) { Set##Name##FieldC(Field, S(Value)); }        \
  void TMemRecord::Set##Name##FieldN(std::string_view FieldName, V Value) {                            \
    Set##Name##FieldN(FieldName, S(Value));                                                            \
  }                                                                                                   \
  void TMemRecord::Set##Name##FieldNC(std::string_view FieldName, V Value) {                           \
    Set##Name##FieldNC(FieldName, S(Value));                                                           \
  }                                                                                                   \
  S TMemRecord::Get##Name##FieldD(int Field, V Default) const {                                        \
    const TMemDataSet* ds = FDataset;                                                                  \
    if (static_cast<unsigned>(Field) < static_cast<unsigned>(ds->GetFieldCount()) &&                   \
        TMemDataSetAccess::Field(ds, Field).FieldType == TKindOf##Name && !GetNull(Field))             \
      return Get##Name##Field(Field);                                                                  \
    return S(Default);                                                                                 \
  }                                                                                                   \
  S TMemRecord::Get##Name##FieldND(std::string_view FieldName, V Default) const {                      \
    return Get##Name##FieldD(FDataset->GetFieldIndexRaise(FieldName), Default);                        \
  }

namespace {
// The view macro builds these names with TKindOf##Name to test the field type.
constexpr TMemFieldType TKindOfUnicodeString = mftUnicodeString;
constexpr TMemFieldType TKindOfAnsiString = mftAnsiString;
}  // namespace
// The view overloads copy the view into an owning string and forward. Their defaulting forms check
// range, type and null, then call the strict getter with no catch, so errors from a calculated
// field propagate.
KVT_ACCESS_VIEW(UnicodeString, TUnicodeString, std::u16string_view)
KVT_ACCESS_VIEW(AnsiString, TAnsiString, std::string_view)
#undef KVT_ACCESS_VIEW

void* TMemRecord::GetPointerField(int Field) const {
  // A pointer is stored as its intptr_t value and converted back the same way.
  return reinterpret_cast<void*>(static_cast<intptr_t>(ReadTyped<mftPointer>(Field)));
}
void TMemRecord::SetPointerField(int Field, const void* Value) {
  WriteTyped<mftPointer>(Field, static_cast<typename TMemFieldStorage<mftPointer>::Type>(reinterpret_cast<intptr_t>(Value)));
}
void* TMemRecord::GetPointerFieldN(std::string_view FieldName) const {
  return GetPointerField(FDataset->GetFieldIndexRaise(FieldName));
}
void TMemRecord::SetPointerFieldN(std::string_view FieldName, const void* Value) {
  SetPointerField(FDataset->GetFieldIndexRaise(FieldName), Value);
}

std::string TMemRecord::GetUtf8FieldC(int Field) const {
  TAnyValue a = ReadAny(this, Field);
  // A null Unicode field gives empty text. Other types go through AnyToUnicode, which gives empty
  // text for null and formatted text otherwise: a Double field gives its FloatToStr text.
  if (a.Type == mftUnicodeString) return a.Null ? std::string() : Utf16ToUtf8(a.U.view());
  return Utf16ToUtf8(AnyToUnicode(a).view());
}
void TMemRecord::SetUtf8FieldC(int Field, std::string_view Value) {
  // The UTF-8 text becomes UTF-16 and then passes through the converting Unicode setter, so an
  // Ansi field receives it narrowed by UnicodeToAnsi.
  SetUnicodeStringFieldC(Field, std::u16string_view(Utf8ToUtf16(Value)));
}
std::string TMemRecord::GetUtf8FieldNC(std::string_view FieldName) const {
  return GetUtf8FieldC(FDataset->GetFieldIndexRaise(FieldName));
}
void TMemRecord::SetUtf8FieldNC(std::string_view FieldName, std::string_view Value) {
  SetUtf8FieldC(FDataset->GetFieldIndexRaise(FieldName), Value);
}

// ---- value lists ---------------------------------------------------------------------------------

void TMemRecord::SetFields(std::initializer_list<TMemValue> Values, int StartFieldIndex) {
  SetFields(std::span<const TMemValue>(Values.begin(), Values.size()), StartFieldIndex);
}

void TMemRecord::SetFields(std::span<const TMemValue> Values, int StartFieldIndex) {
  // Values go to consecutive fields starting at StartFieldIndex, each through a converting setter,
  // so it is coerced to the field's type. For example, {7, 2.5} at 3 writes field 3 from an int
  // and field 4 from a double. A raise part way through leaves the earlier fields already written.
  int field = StartFieldIndex;
  for (const TMemValue& v : Values) {
    switch (v.Kind()) {
      case TMemValue::TKind::Int32: SetIntFieldC(field, static_cast<int32_t>(v.AsInt())); break;
      case TMemValue::TKind::Bool: SetBoolFieldC(field, v.AsInt() != 0); break;
      case TMemValue::TKind::Int64: SetInt64FieldC(field, v.AsInt()); break;
      case TMemValue::TKind::Float: SetDoubleFieldC(field, v.AsFloat()); break;
      case TMemValue::TKind::Currency: SetCurrencyFieldC(field, TCurrency::FromScaled(v.AsInt())); break;
      case TMemValue::TKind::GUID: SetGUIDFieldC(field, v.AsGUID()); break;
      case TMemValue::TKind::Pointer:
        // Pointers use the strict setter, and a null pointer marks the field null instead of
        // storing zero.
        if (v.AsPointer()) SetPointerField(field, v.AsPointer());
        else SetNull(field, true);
        break;
      case TMemValue::TKind::AnsiChar:
      case TMemValue::TKind::AnsiString:
      case TMemValue::TKind::UnicodeChar:
      // Characters and strings are turned into string any-values and converted to the field's
      // type, so the character '7' written to an Integer field stores 7.
      case TMemValue::TKind::UnicodeString: WriteAny(this, field, ConvertAny(MemValueToAny(v), FDataset->GetFieldType(field), FDataset, field)); break;
      default: RaiseDataset(dserr::UnsupportedElement);
    }
    ++field;
  }
}

}  // namespace kvt
