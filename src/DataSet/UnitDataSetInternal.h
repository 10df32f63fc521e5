#pragma once
// Implementation details shared by the UnitDataSet*.cpp files; not for users.

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "DataSet/UnitDataSet.h"

namespace kvt {

// ---- error texts ------------------------------------------------------------------
namespace dserr {
inline constexpr const char* UnknownDatatype = "Unknown datatype: [%s]";
inline constexpr const char* UnknownDatatypeCheck = "Unknown datatype: [%s], [%d]";
inline constexpr const char* FieldnameInUse = "Fieldname already in use. Dataset: [\"%s\"], Field: [%d,\"%s\"]";
inline constexpr const char* FieldNotFound = "Field not found. Dataset: [\"%s\"], Fieldname: [\"%s\"]";
inline constexpr const char* FieldIndexOutOfRange = "Field index out of range. Dataset: [\"%s\"], Field: [%d]";
inline constexpr const char* ContainsRecords =
    "Cannot add fields, indexes, set record class or clone when dataset contains records. Dataset: [\"%s\"]";
inline constexpr const char* InvalidFieldFlags = "Invalid field flags. Dataset: [\"%s\"] Field: [%d,\"%s\"]";
inline constexpr const char* NoEvent =
    "No event specified for field. Dataset: [\"%s\"], Field: [%d,\"%s\"], FieldType: [\"%s\"]";
inline constexpr const char* InvalidFieldType =
    "Invalid field type. Dataset: [\"%s\"], Field: [%d,\"%s\"], FieldType: [\"%s\"], Accessed as: [\"%s\"]";
inline constexpr const char* CalculatedWrite = "Cannot set value of a calculated field. Dataset: [\"%s\"], Field: [%d,\"%s\"]";
inline constexpr const char* UnsupportedFieldType = "Unsupported field type. Dataset: [\"%s\"], Field: [%d,\"%s\"]";
inline constexpr const char* UnsupportedElement = "Unsupported array element type.";
inline constexpr const char* TooManyValues = "Too many values (must be equal or less than number of fields).";
inline constexpr const char* NoRecord = "No record.";
inline constexpr const char* InvalidMetadata = "Invalid metadata.";
inline constexpr const char* UnsupportedOption = "An unsupported option was requested.";
inline constexpr const char* NoLookupSource =
    "Source dataset is not assigned for new lookup field. Dataset: [\"%s\"], Field: [%d,\"%s\"]";
inline constexpr const char* Error = "Error.";
inline constexpr const char* IndexOutOfRange = "Index index out of range. Dataset: [\"%s\"], Index: [%d]";
inline constexpr const char* InvalidFieldIndexType = "Invalid field/index type.";
inline constexpr const char* InvalidIndexForField =
    "Invalid index type for given field type. Dataset: [\"%s\"], Index: [\"%s\"], Type: [\"%s\"], Field: [%d,\"%s\"]";
inline constexpr const char* CalculatedIndex =
    "Indexes on calculated fields are not supported. Dataset: [\"%s\"], Field: [%d,\"%s\"]";
inline constexpr const char* Duplicate =
    "Duplicate value in unique index. Dataset: [\"%s\"], Field: [%d,\"%s\"], Index: [%d,\"%s\"], Value: [\"%s\"]";
inline constexpr const char* ValueOutOfRange = "Value out of range.";
inline constexpr const char* FindByBufferNotSupported = "FindByBuffer not supported.";
inline constexpr const char* NoIndexField = "No index field specified. Dataset: [\"%s\"], Index: [\"%s\"].";
inline constexpr const char* MultiFieldIndex =
    "Indexes over several fields are not supported. Dataset: [\"%s\"], Index: [\"%s\"].";
inline constexpr const char* ByManyCount =
    "Invalid number of fields in multifield lookup (ByMany). Dataset: [\"%s\"], Expected: [%d], Given: [%d]";
}  // namespace dserr

template <class... Args>
[[noreturn]] void RaiseDataset(const char* format, const Args&... args) {
  throw EDatasetException(Format(format, args...));
}

uint32_t MurmurHash32(const void* data, std::size_t length, uint32_t seed = 0) noexcept;

// ---- access to record and dataset internals -------------------------------------------
struct TMemDataSetAccess {
  static uint8_t* Bytes(TMemRecord* r) noexcept { return r->Bytes(); }
  static TMemRecord*& NextOf(TMemRecord* r) noexcept { return r->FNext; }
  static TMemRecord*& PreviousOf(TMemRecord* r) noexcept { return r->FPrevious; }
  static TMemDataSet*& OwnerOf(TMemRecord* r) noexcept { return r->FDataset; }
  static TMemRecord* First(const TMemDataSet* ds) noexcept { return ds->FFirst; }
  static TMemRecord* Last(const TMemDataSet* ds) noexcept { return ds->FLast; }
  static const TMemFieldDescriptor& Field(const TMemDataSet* ds, int f) noexcept {
    return ds->FFieldDescriptors[static_cast<std::size_t>(f)];
  }
  static bool Assigned(const TMemRecord* r, const TMemFieldDescriptor& d) noexcept { return r->IsAssigned(d); }
  static bool Clearing(const TMemDataSet* ds) noexcept { return ds->FClearing; }
  static TMemRecord* Lookup(TMemDataSet* ds, int Index, TMemFieldType KeyType, const void* Key,
                            TMemSearchMethod Search) {
    return ds->Lookup(Index, KeyType, Key, Search);
  }
};

// ---- values of any field type (converting access) ---------------------------------------
struct TAnyValue {
  TMemFieldType Type = mftNone;
  bool Null = false;
  int64_t I = 0;       // integer types, Boolean (0/1), Currency (scaled)
  double F = 0;        // Single, Double
  TGUID G;
  TAnsiString A;
  TUnicodeString U;
};

// Conversions between field types. Reading (Writing = false) turns unparsable text
// into zero; writing raises EConvertError. ToGUID returns false where a GUID cannot
// come from the value (the caller raises the invalid-field-type error when writing).
int64_t AnyToInt64(const TAnyValue& v, bool Writing);
double AnyToDouble(const TAnyValue& v, bool Writing);
TCurrency AnyToCurrency(const TAnyValue& v, bool Writing);
bool AnyToBool(const TAnyValue& v, bool Writing);
TUnicodeString AnyToUnicode(const TAnyValue& v);
TAnsiString AnyToAnsi(const TAnyValue& v);
bool AnyToGUID(const TAnyValue& v, TGUID& result);
// A TMemValue as an any-value ("Unsupported array element type." for other kinds; a
// nil pointer gives Null).
TAnyValue MemValueToAny(const TMemValue& v);

// Converts v to the given field type; raises like the converting setters (the field
// number and dataset are for the invalid-field-type error).
TAnyValue ConvertAny(const TAnyValue& v, TMemFieldType Target, const TMemDataSet* ds, int Field);

// Looks a key of the index's key type up in an index.
TMemRecord* FindAny(TMemDataSet* ds, int Index, const TAnyValue& Key, TMemSearchMethod Search);

// Reads a field (stored or calculated) as an any-value; Null set for null fields.
TAnyValue ReadAny(const TMemRecord* rec, int Field);
// Typed write of an any-value whose type equals the field's (or a null: SetNull).
void WriteAny(TMemRecord* rec, int Field, const TAnyValue& v);

// Double to single precision; values beyond the single range become infinities
// (a plain conversion of those is undefined).
inline float ToSingle(double v) noexcept {
  constexpr double max = 3.4028234663852886e38;
  if (v > max) return INFINITY;
  if (v < -max) return -INFINITY;
  return static_cast<float>(v);
}

// ---- keys of the index structures ------------------------------------------------------
inline int Cmp3(auto a, auto b) noexcept { return (a > b) - (a < b); }

inline int CompareFloat(double a, double b) noexcept {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  bool an = std::isnan(a), bn = std::isnan(b);  // NaN after every number
  return an == bn ? 0 : an ? 1 : -1;
}

inline uint32_t Hash32(uint32_t x) noexcept {
  uint32_t h = x ^ ((x >> 16) << 11) ^ (x >> 16);
  return h + (h >> 11);
}
inline uint32_t Hash64(uint64_t raw) noexcept {
  uint32_t lo = static_cast<uint32_t>(raw), hi = static_cast<uint32_t>(raw >> 32);
  uint32_t mid = static_cast<uint32_t>(raw >> 16);  // the 32 bits from byte 2 on
  uint32_t h = lo ^ (mid << 11) ^ (lo >> 16) ^ hi;
  return h + (h >> 11);
}

template <TMemAnyType KT>
struct TKey;

template <class T, bool After>
struct TPlainKey {
  using Type = T;
  static constexpr bool EqualAfter = After;  // non-unique: equal keys after the present ones
  static T Load(const uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static int Compare(T a, T b) noexcept { return Cmp3(a, b); }
  static bool Less(T a, T b) noexcept { return a < b; }
  static bool Same(T a, T b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }
};

template <> struct TKey<mftInteger> : TPlainKey<int32_t, true> {
  static uint32_t Hash(int32_t x) noexcept { return Hash32(static_cast<uint32_t>(x)); }
};
template <> struct TKey<mftInt64> : TPlainKey<int64_t, true> {
  static uint32_t Hash(int64_t x) noexcept { return Hash64(static_cast<uint64_t>(x)); }
};
template <> struct TKey<mftCurrency> : TPlainKey<int64_t, true> {
  static uint32_t Hash(int64_t x) noexcept { return Hash64(static_cast<uint64_t>(x)); }
};
// Floats: ordered by value (NaN last), hashed and matched by bit pattern.
template <class T, class Raw>
struct TFloatKey : TPlainKey<T, true> {
  static int Compare(T a, T b) noexcept { return CompareFloat(a, b); }
  static bool Less(T a, T b) noexcept { return CompareFloat(a, b) < 0; }
  static uint32_t Hash(T x) noexcept {
    Raw raw;
    std::memcpy(&raw, &x, sizeof raw);
    return sizeof raw == 4 ? Hash32(static_cast<uint32_t>(raw)) : Hash64(raw);
  }
};
template <> struct TKey<mftSingle> : TFloatKey<float, uint32_t> {};
template <> struct TKey<mftDouble> : TFloatKey<double, uint64_t> {};
template <> struct TKey<mftWord> : TPlainKey<uint16_t, true> {
  static uint32_t Hash(uint16_t x) noexcept { return x + (static_cast<uint32_t>(x) >> 11); }
};
template <> struct TKey<mftByte> : TPlainKey<uint8_t, true> {
  static uint32_t Hash(uint8_t x) noexcept { return x; }
};
template <> struct TKey<mftBoolean> : TPlainKey<bool, true> {
  static bool Load(const uint8_t* p) noexcept { return *p != 0; }
  static uint32_t Hash(bool x) noexcept { return x; }
};
template <> struct TKey<mftGUID> : TPlainKey<TGUID, false> {
  static int Compare(const TGUID& a, const TGUID& b) noexcept {
    auto c = a <=> b;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  static bool Less(const TGUID& a, const TGUID& b) noexcept { return a < b; }
  static uint32_t Hash(const TGUID& g) noexcept {
    uint32_t w[4];
    std::memcpy(w, GUIDBytes(g).data(), 16);
    uint32_t h = w[0] ^ w[1] ^ w[2] ^ w[3];
    h ^= h >> 16;
    return h + (h >> 11);
  }
};
template <> struct TKey<mftAnsiString> {
  using Type = std::string_view;
  static constexpr bool EqualAfter = false;
  static Type Load(const uint8_t* p) noexcept {
    void* raw;
    std::memcpy(&raw, p, sizeof raw);
    return TAnsiString::ViewRaw(raw);
  }
  // Bytes unsigned; a proper prefix first.
  static int Compare(Type a, Type b) noexcept {
    int c = a.compare(b);
    return (c > 0) - (c < 0);
  }
  static bool Less(Type a, Type b) noexcept { return a < b; }
  static bool Same(Type a, Type b) noexcept { return a == b; }
  static uint32_t Hash(Type s) noexcept { return MurmurHash32(s.data(), s.size()); }
};
template <> struct TKey<mftUnicodeString> {
  using Type = std::u16string_view;
  static constexpr bool EqualAfter = false;
  static Type Load(const uint8_t* p) noexcept {
    void* raw;
    std::memcpy(&raw, p, sizeof raw);
    return TUnicodeString::ViewRaw(raw);
  }
  // Code units as signed 16-bit numbers; a proper prefix first.
  static int Compare(Type a, Type b) noexcept {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      auto x = static_cast<int16_t>(a[i]), y = static_cast<int16_t>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return Cmp3(a.size(), b.size());
  }
  static bool Less(Type a, Type b) noexcept { return Compare(a, b) < 0; }
  static bool Same(Type a, Type b) noexcept { return a == b; }
  static uint32_t Hash(Type s) noexcept { return MurmurHash32(s.data(), s.size() * 2); }
};

// ---- indexes ---------------------------------------------------------------------------
class TMemIndex {
public:
  TMemIndex(TMemDataSet* Owner, TMemIndexType Type, const TMemFieldDescriptor& Field, int Number,
            std::string_view Name);
  virtual ~TMemIndex() = default;

  // Bytes of the per-record node (0: none).
  virtual int NodeSize() const noexcept = 0;
  virtual std::unique_ptr<TMemIndex> CloneEmpty(TMemDataSet* Owner) const = 0;
  // Enters a record under its stored key; returns the record already holding the key
  // in a unique index (and enters nothing), else nullptr.
  virtual TMemRecord* Add(TMemRecord* Rec) = 0;
  // Takes a record out (it must be in the index).
  virtual void Remove(TMemRecord* Rec) noexcept = 0;
  // Key points at a TKey<IndexFieldType>::Type.
  virtual TMemRecord* Find(const void* Key, TMemSearchMethod Search) = 0;
  virtual TMemRecord* FindBuffer(std::string_view Buffer, TMemSearchMethod Search);
  virtual TMemRecord* First() = 0;
  virtual TMemRecord* Last() = 0;
  virtual TMemRecord* Next(const TMemRecord* Rec) = 0;
  virtual TMemRecord* Previous(const TMemRecord* Rec) = 0;
  // Empties the index after the dataset freed all records without removing them.
  virtual void Reset() noexcept = 0;
  virtual void Rebuild() {}
  virtual int Capacity() const noexcept { return 0; }
  virtual int Count() { return RecordCount; }

  bool IsStatic() const noexcept {
    return IndexType == mitOrderedUniqueStatic || IndexType == mitOrderedNonUniqueStatic;
  }

  TMemDataSet* Owner;
  TMemIndexType IndexType;
  TMemAnyType IndexFieldType;
  int32_t FieldIndex;
  int32_t IndexIndex;
  std::string Name;
  int32_t IndexOffset = 0;  // node offset in the record
  int32_t Record2Data = 0;  // key offset in the record
  int32_t Index2Data = 0;   // from the node to the key
  int32_t RecordCount = 0;

protected:
  uint8_t* Node(const TMemRecord* r) const noexcept {
    return const_cast<uint8_t*>(r->RecordData()) + IndexOffset;
  }
  TMemRecord* RecordOf(const void* node) const noexcept {
    return reinterpret_cast<TMemRecord*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(node)) - IndexOffset);
  }
  const uint8_t* KeyData(const TMemRecord* r) const noexcept { return r->RecordData() + Record2Data; }
  bool KeyAssigned(const TMemRecord* r) const noexcept {
    return r->IsAssigned(TMemDataSetAccess::Field(Owner, FieldIndex));
  }
};

// Makes the index of a type for a key field type (types already checked).
std::unique_ptr<TMemIndex> MakeMemIndex(TMemDataSet* Owner, TMemIndexType Type, const TMemFieldDescriptor& Field,
                                        int Number, std::string_view Name);

}  // namespace kvt
