#pragma once
// TMemDataSet: the typed in-memory table that carries every list of the system.
//
// A dataset has a fixed list of fields (declared before the first record, usually by
// a field specification string such as "ThreadName:astr#ThreadID:int#LogLevel:byte"),
// a doubly linked list of records in insertion order, and optional single-field
// indexes (hash, AVL tree, static sorted array) kept current by the field setters.
// Datasets are shared through IMemDataSet (an atomic intrusive reference); records
// live inside their dataset and are reached by raw pointer:
//
//   IMemDataSet ds = CreateMemDataSet("Ports", "COM:int#FILE:str;PortName:str");
//   TMemRecord* r = ds->AddRecord({3, u"/dev/ttyACM0", u"Scale"});
//   if (TMemRecord* p = ds->ByInteger(0, 3)) p->SetUnicodeStringField(2, u"Scale 4720");
//   for (TMemRecord* rec : ds->All()) ...       // natural order; All(i): order of index i
//   r->Free();                                  // removes the record
//
// A dataset has no lock: one thread uses it at a time; only the reference count is
// atomic. All errors are EDatasetException with fixed texts (UTF-8 what()).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "DataSet/UnitCurrency.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitEvents.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitGUID.h"
#include "DataSet/UnitRefCount.h"
#include "DataSet/UnitStrings.h"

namespace kvt {

// ---- enumerations -------------------------------------------------------------

// Field types (0..10); mftNone (11) stands where no single field type applies.
enum TMemAnyType : uint8_t {
  mftInteger,
  mftInt64,
  mftAnsiString,
  mftUnicodeString,
  mftSingle,
  mftDouble,
  mftCurrency,
  mftBoolean,
  mftGUID,
  mftWord,
  mftByte,
  mftNone
};
using TMemFieldType = TMemAnyType;
inline constexpr int MemFieldTypeCount = 11;
// The field type that holds a native pointer ("ptr" in a specification): a 64-bit
// integer on 64-bit targets.
inline constexpr TMemFieldType mftPointer = sizeof(void*) == 8 ? mftInt64 : mftInteger;

enum TMemFieldFlags : uint8_t {
  mffNone = 0,
  mffNullable = 1,
  mffCalculated = 2,
  mffPrimaryKey = 4,
  mffCollateNatural = 8
};

enum TMemIndexType : uint8_t {
  mitNone,
  mitUnorderedUnique,         // hash table
  mitOrderedUnique,           // AVL tree
  mitOrderedNonUnique,        // AVL tree
  mitOrderedUniqueStatic,     // sorted array, rebuilt on demand, uniqueness not enforced
  mitOrderedNonUniqueStatic   // sorted array, rebuilt on demand
};

enum TMemSearchMethod : uint8_t { msfPointQuery, msfNearestNext, msfNearestPrevious };

enum TMemCopyFlags : uint8_t { mcfNone = 0, mcfNoMetaDataCheck = 1, mcfCopyData = 2 };

enum TDataSetAsArrayFlags : uint8_t { dsaafNone = 0, dsaafSkipNulls = 1, dsaafReverseOrder = 2 };

#define KVT_DATASET_FLAG_OPERATORS(E)                                                        \
  constexpr E operator|(E a, E b) noexcept { return E(uint8_t(a) | uint8_t(b)); }            \
  constexpr E operator&(E a, E b) noexcept { return E(uint8_t(a) & uint8_t(b)); }            \
  constexpr E operator~(E a) noexcept { return E(uint8_t(~uint8_t(a))); }                   \
  constexpr E& operator|=(E& a, E b) noexcept { return a = a | b; }                          \
  constexpr E& operator&=(E& a, E b) noexcept { return a = a & b; }
KVT_DATASET_FLAG_OPERATORS(TMemFieldFlags)
KVT_DATASET_FLAG_OPERATORS(TMemCopyFlags)
KVT_DATASET_FLAG_OPERATORS(TDataSetAsArrayFlags)
#undef KVT_DATASET_FLAG_OPERATORS

// Enumerator names as they appear in error texts ("mftInteger", "mitOrderedUnique").
const char* MemFieldTypeName(TMemAnyType type) noexcept;
const char* MemIndexTypeName(TMemIndexType type) noexcept;
// Storage width of a field type in a record (string references and, through
// mftPointer, pointers are 8 bytes on 64-bit targets).
int MemFieldTypeSize(TMemFieldType type) noexcept;

// ---- errors -----------------------------------------------------------------

class EDatasetException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// ---- forward declarations -----------------------------------------------------

class TMemRecord;
class TMemDataSet;
class TMemIndex;
class TMemRecordEnumerator;
using IMemDataSet = TRef<TMemDataSet>;

// ---- record classes -------------------------------------------------------------

// Describes the class of the record objects of a dataset. The record block is zero
// filled, the class is constructed in place at its start, and the field storage
// follows the object. Make one with MemRecordClass<T>().
struct TMemRecordClass {
  std::size_t InstanceSize;
  void (*Construct)(void* block);
  void (*Destroy)(TMemRecord* record) noexcept;
  const char* Name;
};

template <class T>
const TMemRecordClass* MemRecordClass() noexcept;

// ---- events -------------------------------------------------------------------

// Calculated fields: called as (Sender, Field, IsNull, Value); IsNull comes in false
// and Value zero or empty; the event sets either.
using TMemCalcIntegerEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, int32_t& Value)>;
using TMemCalcInt64Event = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, int64_t& Value)>;
using TMemCalcAnsiStringEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, TAnsiString& Value)>;
using TMemCalcUnicodeStringEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, TUnicodeString& Value)>;
using TMemCalcSingleEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, float& Value)>;
using TMemCalcDoubleEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, double& Value)>;
using TMemCalcCurrencyEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, TCurrency& Value)>;
using TMemCalcBooleanEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, bool& Value)>;
using TMemCalcGUIDEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, TGUID& Value)>;
using TMemCalcWordEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, uint16_t& Value)>;
using TMemCalcByteEvent = TEvent<void(TMemRecord* Sender, int Field, bool& IsNull, uint8_t& Value)>;
// In the order of TMemFieldType (index 0 = none).
using TMemCalcEvent =
    std::variant<std::monostate, TMemCalcIntegerEvent, TMemCalcInt64Event, TMemCalcAnsiStringEvent,
                 TMemCalcUnicodeStringEvent, TMemCalcSingleEvent, TMemCalcDoubleEvent, TMemCalcCurrencyEvent,
                 TMemCalcBooleanEvent, TMemCalcGUIDEvent, TMemCalcWordEvent, TMemCalcByteEvent>;

// CopyRecords: set Continue to false to skip the record.
using TMemFilterEvent = TEvent<void(TMemRecord* Rec, bool& Continue)>;
// Sort: true when Item1 may stand before Item2 (less or equal).
using TComparator = TEvent<bool(TMemRecord* Item1, TMemRecord* Item2)>;

// ---- value lists --------------------------------------------------------------

// One entry of a value list (AddRecord, SetFields, ByMany) or of a field list (Sort,
// AddIndex: numbers and names). A parameter type: it refers to the caller's text and
// must not outlive the call. A default-constructed value is of no supported kind.
class TMemValue {
public:
  enum class TKind : uint8_t {
    Unsupported,
    Int32,
    Bool,
    Int64,
    Float,
    Currency,
    AnsiChar,
    AnsiString,     // 8-bit text (a view or a shared handle)
    UnicodeChar,
    UnicodeString,  // UTF-16 text (a view or a shared handle)
    Pointer,        // a nil pointer sets the field null
    GUID
  };

  constexpr TMemValue() noexcept : FKind(TKind::Unsupported) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, char16_t> && !std::is_same_v<T, char8_t> &&
                                          !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>,
                                      int> = 0>
  constexpr TMemValue(T v) noexcept
      : FKind((std::is_signed_v<T> ? sizeof(T) <= 4 : sizeof(T) < 4) ? TKind::Int32 : TKind::Int64),
        FInt(static_cast<int64_t>(v)) {}
  constexpr TMemValue(bool v) noexcept : FKind(TKind::Bool), FInt(v) {}
  constexpr TMemValue(double v) noexcept : FKind(TKind::Float), FFloat(v) {}
  constexpr TMemValue(float v) noexcept : FKind(TKind::Float), FFloat(v) {}
  constexpr TMemValue(TCurrency v) noexcept : FKind(TKind::Currency), FInt(v.Value) {}
  constexpr TMemValue(char v) noexcept : FKind(TKind::AnsiChar), FInt(static_cast<uint8_t>(v)) {}
  constexpr TMemValue(char16_t v) noexcept : FKind(TKind::UnicodeChar), FInt(v) {}
  TMemValue(const char* v) noexcept : TMemValue(std::string_view(v ? v : "")) {}
  TMemValue(std::string_view v) noexcept : FKind(TKind::AnsiString), FText{v.data(), v.size()} {}
  TMemValue(const std::string& v) noexcept : TMemValue(std::string_view(v)) {}
  TMemValue(const TAnsiString& v) noexcept : FKind(TKind::AnsiString), FText{v.data(), v.size()}, FHandle(v.Raw()) {}
  TMemValue(const char16_t* v) noexcept : TMemValue(std::u16string_view(v ? v : u"")) {}
  TMemValue(std::u16string_view v) noexcept : FKind(TKind::UnicodeString), FText{v.data(), v.size()} {}
  TMemValue(const std::u16string& v) noexcept : TMemValue(std::u16string_view(v)) {}
  TMemValue(const TUnicodeString& v) noexcept
      : FKind(TKind::UnicodeString), FText{v.data(), v.size()}, FHandle(v.Raw()) {}
  constexpr TMemValue(std::nullptr_t) noexcept : FKind(TKind::Pointer), FPointer(nullptr) {}
  template <class T>
  TMemValue(T* v) noexcept : FKind(TKind::Pointer), FPointer(v) {}
  TMemValue(const TGUID& v) noexcept : FKind(TKind::GUID), FGUID(v) {}

  TKind Kind() const noexcept { return FKind; }
  int64_t AsInt() const noexcept { return FInt; }  // Int32, Int64, Bool, chars, Currency (scaled)
  double AsFloat() const noexcept { return FFloat; }
  const void* AsPointer() const noexcept { return FPointer; }
  const TGUID& AsGUID() const noexcept { return FGUID; }
  std::string_view AsAnsiView() const noexcept { return {static_cast<const char*>(FText.Data), FText.Length}; }
  std::u16string_view AsUnicodeView() const noexcept {
    return {static_cast<const char16_t*>(FText.Data), FText.Length};
  }
  // The shared handle the text came from, if any (saves a copy when it is stored).
  void* Handle() const noexcept { return FHandle; }

private:
  struct TText {
    const void* Data;
    std::size_t Length;
  };
  TKind FKind;
  union {
    int64_t FInt;
    double FFloat;
    const void* FPointer;
    TGUID FGUID;
    TText FText;
  };
  void* FHandle = nullptr;
};

// ---- field descriptors ----------------------------------------------------------

// One per field, in field order. Read-only for users (GetFieldDescriptor).
struct TMemFieldDescriptor {
  TMemFieldType FieldType = mftNone;
  TMemFieldFlags FieldFlags = mffNone;
  uint8_t NullMask = 0;             // this field's assigned-bit within its null byte
  TMemIndexType IndexType = mitNone;  // the single-field index on this field
  int32_t FieldOffset = -1;         // value offset from the record start; -1: calculated
  int32_t NullOffset = 0;           // offset of the null byte
  int32_t Index = 0;                // the field's own number
  int32_t Tag = 0;
  std::vector<int32_t> IndexDependecies;  // indexes to update when the field changes
  TMemCalcEvent Calculation;
  IMemDataSet LookupDataSet;
  int32_t LookupLookupID = -1, LookupSourceID = -1, LookupIndexID = -1;
  std::string Name;                 // UTF-8; may be empty
  int32_t NameNextIndex = 0;        // next field (number + 1) in the name hash chain

  bool IsCalculated() const noexcept { return FieldOffset < 0; }
  bool IsLookup() const noexcept { return LookupDataSet.get() != nullptr; }
};

// ---- records --------------------------------------------------------------------

// Storage type of each field type inside the record block.
template <TMemFieldType FT>
struct TMemFieldStorage;
template <> struct TMemFieldStorage<mftInteger> { using Type = int32_t; };
template <> struct TMemFieldStorage<mftInt64> { using Type = int64_t; };
template <> struct TMemFieldStorage<mftAnsiString> { using Type = void*; };
template <> struct TMemFieldStorage<mftUnicodeString> { using Type = void*; };
template <> struct TMemFieldStorage<mftSingle> { using Type = float; };
template <> struct TMemFieldStorage<mftDouble> { using Type = double; };
template <> struct TMemFieldStorage<mftCurrency> { using Type = TCurrency; };
template <> struct TMemFieldStorage<mftBoolean> { using Type = bool; };
template <> struct TMemFieldStorage<mftGUID> { using Type = TGUID; };
template <> struct TMemFieldStorage<mftWord> { using Type = uint16_t; };
template <> struct TMemFieldStorage<mftByte> { using Type = uint8_t; };

// Field access family: Get/Set + type part + Field + variant:
//   (none) typed, by number    C  converting, by number    D  defaulting read, by number
//   N      typed, by name      NC converting, by name      ND defaulting read, by name
#define KVT_MEM_FIELD_ACCESS(Name, T)                                          \
  T Get##Name##Field(int Field) const;                                         \
  void Set##Name##Field(int Field, T Value);                                   \
  T Get##Name##FieldC(int Field) const;                                        \
  void Set##Name##FieldC(int Field, T Value);                                  \
  T Get##Name##FieldD(int Field, T Default) const noexcept;                    \
  T Get##Name##FieldN(std::string_view FieldName) const;                       \
  void Set##Name##FieldN(std::string_view FieldName, T Value);                 \
  T Get##Name##FieldNC(std::string_view FieldName) const;                      \
  void Set##Name##FieldNC(std::string_view FieldName, T Value);                \
  T Get##Name##FieldND(std::string_view FieldName, T Default) const;

#define KVT_MEM_STRING_FIELD_ACCESS(Name, S, V)                                \
  S Get##Name##Field(int Field) const;                                         \
  void Set##Name##Field(int Field, const S& Value);                            \
  void Set##Name##Field(int Field, V Value);                                   \
  S Get##Name##FieldC(int Field) const;                                        \
  void Set##Name##FieldC(int Field, const S& Value);                           \
  void Set##Name##FieldC(int Field, V Value);                                  \
  S Get##Name##FieldD(int Field, const S& Default) const noexcept;             \
  S Get##Name##FieldD(int Field, V Default) const;                             \
  S Get##Name##FieldN(std::string_view FieldName) const;                       \
  void Set##Name##FieldN(std::string_view FieldName, const S& Value);          \
  void Set##Name##FieldN(std::string_view FieldName, V Value);                 \
  S Get##Name##FieldNC(std::string_view FieldName) const;                      \
  void Set##Name##FieldNC(std::string_view FieldName, const S& Value);         \
  void Set##Name##FieldNC(std::string_view FieldName, V Value);                \
  S Get##Name##FieldND(std::string_view FieldName, const S& Default) const;    \
  S Get##Name##FieldND(std::string_view FieldName, V Default) const;

// A record of a dataset. Created by the dataset only (AddRecord, CopyRecord); freed
// by Free(), Clear or the dataset's destruction. Subclasses (SetRecordClass) add
// native members; they must be default-constructible.
class TMemRecord {
public:
  TMemRecord(const TMemRecord&) = delete;
  TMemRecord& operator=(const TMemRecord&) = delete;
  virtual ~TMemRecord() = default;

  // True when every non-nullable field is assigned.
  virtual bool Validate() const;

  // Natural (insertion) order; nullptr at the ends.
  TMemRecord* Next() const noexcept { return FNext; }
  TMemRecord* Previous() const noexcept { return FPrevious; }
  // Order of index Index; a negative Index means natural order.
  TMemRecord* Next(int Index) const;
  TMemRecord* Previous(int Index) const;

  TMemDataSet* DataSet() const noexcept { return FDataset; }
  IMemDataSet GetDataset() const;

  // Takes the record out of its indexes and its dataset and frees it.
  void Free();

  // Three-way comparison of one field: -1 when this record's field is null (also
  // when both are null), 1 when Other is nil or its field is null, else the field's
  // comparator (strings locale-aware and case-sensitive, or natural collation).
  // Not a strict weak ordering when nulls occur: never hand it to std::sort.
  int Compare(const TMemRecord* Other, int Field) const;

  // Assigns Values[i] to field StartFieldIndex + i with the converting setters.
  void SetFields(std::initializer_list<TMemValue> Values, int StartFieldIndex = 0);
  void SetFields(std::span<const TMemValue> Values, int StartFieldIndex = 0);

  bool GetNull(int Field) const;
  void SetNull(int Field, bool Value = true);
  bool GetNullN(std::string_view FieldName) const;
  void SetNullN(std::string_view FieldName, bool Value = true);

  KVT_MEM_FIELD_ACCESS(Int, int32_t)
  KVT_MEM_FIELD_ACCESS(Int64, int64_t)
  KVT_MEM_STRING_FIELD_ACCESS(UnicodeString, TUnicodeString, std::u16string_view)
  KVT_MEM_STRING_FIELD_ACCESS(AnsiString, TAnsiString, std::string_view)
  KVT_MEM_FIELD_ACCESS(Single, float)
  KVT_MEM_FIELD_ACCESS(Double, double)
  KVT_MEM_FIELD_ACCESS(Currency, TCurrency)
  KVT_MEM_FIELD_ACCESS(Bool, bool)
  KVT_MEM_FIELD_ACCESS(GUID, TGUID)
  KVT_MEM_FIELD_ACCESS(Word, uint16_t)
  KVT_MEM_FIELD_ACCESS(Byte, uint8_t)

  // A native pointer in an mftPointer field, with the checks of the typed access.
  void* GetPointerField(int Field) const;
  void SetPointerField(int Field, const void* Value);
  void* GetPointerFieldN(std::string_view FieldName) const;
  void SetPointerFieldN(std::string_view FieldName, const void* Value);
  template <class T>
  T* GetPointerFieldAs(int Field) const { return static_cast<T*>(GetPointerField(Field)); }

  // Typed string reads without touching the reference count; valid while the field
  // keeps its value (for a calculated field: until the next such call on the thread).
  std::u16string_view ViewUnicodeStringField(int Field) const;
  std::string_view ViewAnsiStringField(int Field) const;
  // Converting access through UTF-8 text (the same rules as the UnicodeString forms).
  std::string GetUtf8FieldC(int Field) const;
  void SetUtf8FieldC(int Field, std::string_view Value);
  std::string GetUtf8FieldNC(std::string_view FieldName) const;
  void SetUtf8FieldNC(std::string_view FieldName, std::string_view Value);

  // The record block: the record object followed by the field storage.
  const uint8_t* RecordData() const noexcept { return reinterpret_cast<const uint8_t*>(this); }

protected:
  TMemRecord() noexcept {}

private:
  friend class TMemDataSet;
  friend class TMemIndex;
  friend struct TMemDataSetAccess;
  template <class T>
  friend const TMemRecordClass* MemRecordClass() noexcept;

  uint8_t* Bytes() noexcept { return reinterpret_cast<uint8_t*>(this); }
  bool IsAssigned(const TMemFieldDescriptor& d) const noexcept {
    return (RecordData()[d.NullOffset] & d.NullMask) != 0;
  }
  template <TMemFieldType FT>
  const TMemFieldDescriptor& TypedDescriptor(int Field) const;
  template <TMemFieldType FT>
  typename TMemFieldStorage<FT>::Type ReadTyped(int Field) const;
  template <TMemFieldType FT>
  void WriteTyped(int Field, typename TMemFieldStorage<FT>::Type Value);
  // Value of a calculated (or lookup) field of a non-string type (defined for each
  // such type in the implementation); strings: the two functions below.
  template <TMemFieldType FT>
  typename TMemFieldStorage<FT>::Type ReadCalculated(int Field) const;
  TUnicodeString CalculatedUnicodeString(int Field) const;
  TAnsiString CalculatedAnsiString(int Field) const;
  void WriteSlow(int Field, TMemFieldType AccessType, const void* Value);

  TMemDataSet* FDataset;
  TMemRecord* FNext;
  TMemRecord* FPrevious;
};

#undef KVT_MEM_FIELD_ACCESS
#undef KVT_MEM_STRING_FIELD_ACCESS

// Three-way comparison that accepts a nil first record (nil or null ranks first).
int CompareRecords(const TMemRecord* A, const TMemRecord* B, int Field);

template <class T>
const TMemRecordClass* MemRecordClass() noexcept {
  static_assert(std::is_base_of_v<TMemRecord, T>, "a record class derives from TMemRecord");
  static_assert(alignof(T) <= 8, "record classes are aligned to at most 8 bytes");
  static const TMemRecordClass recordClass{
      sizeof(T), [](void* block) { ::new (block) T(); },
      [](TMemRecord* record) noexcept { static_cast<T*>(record)->~T(); }, typeid(T).name()};
  return &recordClass;
}

// ---- enumeration ------------------------------------------------------------------

// Walks the records in the order of one index (negative: natural order). The next
// record is fetched ahead, so the current record may be freed inside the loop; the
// dataset also repairs the fetched-ahead record when that one is freed, and ends the
// walk when the dataset is cleared. Each enumerator is independent.
class TMemRecordEnumerator {
public:
  using value_type = TMemRecord*;
  using difference_type = std::ptrdiff_t;

  TMemRecordEnumerator() noexcept = default;
  TMemRecordEnumerator(TMemDataSet* DataSet, int Index);  // positioned on the first record
  TMemRecordEnumerator(const TMemRecordEnumerator& other);
  TMemRecordEnumerator& operator=(const TMemRecordEnumerator& other);
  ~TMemRecordEnumerator();

  TMemRecord* Current() const noexcept { return FCurrent; }
  // Makes the fetched-ahead record current; false at the end.
  bool MoveNext();

  TMemRecord* operator*() const noexcept { return FCurrent; }
  TMemRecordEnumerator& operator++() {
    MoveNext();
    return *this;
  }
  void operator++(int) { MoveNext(); }
  friend bool operator==(const TMemRecordEnumerator& e, std::default_sentinel_t) noexcept {
    return e.FCurrent == nullptr;
  }

private:
  friend class TMemDataSet;
  void Attach(TMemDataSet* DataSet);
  void Detach() noexcept;

  TMemDataSet* FDataSet = nullptr;
  int FIndex = -1;
  TMemRecord* FCurrent = nullptr;
  TMemRecord* FNext = nullptr;
  TMemRecordEnumerator* FPrevLive = nullptr;
  TMemRecordEnumerator* FNextLive = nullptr;
};

// What All(Index) returns: usable in range-for, each begin() an independent walk.
class TMemRecordRange {
public:
  TMemRecordRange(TMemDataSet* DataSet, int Index) noexcept : FDataSet(DataSet), FIndex(Index) {}
  TMemRecordEnumerator begin() const { return TMemRecordEnumerator(FDataSet, FIndex); }
  std::default_sentinel_t end() const noexcept { return {}; }

private:
  TMemDataSet* FDataSet;
  int FIndex;
};

// ---- the dataset -----------------------------------------------------------------

class TMemDataSet : public TRefCounted {
public:
  TMemDataSet();
  ~TMemDataSet() override;
  TMemDataSet(const TMemDataSet&) = delete;
  TMemDataSet& operator=(const TMemDataSet&) = delete;

  // ---- metadata
  void SetRecordClass(const TMemRecordClass* AClass);
  const TMemRecordClass* GetRecordClass() const noexcept { return FRecordClass; }
  int AddField(TMemFieldType FieldType, std::string_view FieldName, TMemFieldFlags Flags = mffNone);
  // Adds the fields and indexes of a field specification string.
  void AddFields(std::string_view Specification);
  int AddCalcIntegerField(std::string_view FieldName, const TMemCalcIntegerEvent& Event);
  int AddCalcInt64Field(std::string_view FieldName, const TMemCalcInt64Event& Event);
  int AddCalcAnsiStringField(std::string_view FieldName, const TMemCalcAnsiStringEvent& Event);
  int AddCalcUnicodeStringField(std::string_view FieldName, const TMemCalcUnicodeStringEvent& Event);
  int AddCalcStringField(std::string_view FieldName, const TMemCalcUnicodeStringEvent& Event);
  int AddCalcSingleField(std::string_view FieldName, const TMemCalcSingleEvent& Event);
  int AddCalcDoubleField(std::string_view FieldName, const TMemCalcDoubleEvent& Event);
  int AddCalcCurrencyField(std::string_view FieldName, const TMemCalcCurrencyEvent& Event);
  int AddCalcBooleanField(std::string_view FieldName, const TMemCalcBooleanEvent& Event);
  int AddCalcGUIDField(std::string_view FieldName, const TMemCalcGUIDEvent& Event);
  int AddCalcWordField(std::string_view FieldName, const TMemCalcWordEvent& Event);
  int AddCalcByteField(std::string_view FieldName, const TMemCalcByteEvent& Event);
  // A calculated field whose value is LookupField of the record of Lookup found in
  // its index LookupIndex by this record's SourceField (converted to the key type).
  int AddLookupField(std::string_view FieldName, const IMemDataSet& Lookup, int SourceField, int LookupIndex,
                     int LookupField);

  int GetFieldCount() const noexcept { return FFieldCount; }
  TMemFieldType GetFieldType(int Field) const;
  TMemFieldFlags GetFieldFlags(int Field) const;
  const std::string& GetFieldName(int Field) const;
  int32_t GetFieldTag(int Field) const;
  void SetFieldTag(int Field, int32_t Value);
  const TMemFieldDescriptor& GetFieldDescriptor(int Field) const;
  // Exact, case-sensitive; -1 for none and for the empty name.
  int GetFieldIndex(std::string_view FieldName) const noexcept;
  int GetFieldIndexRaise(std::string_view FieldName) const;
  bool IsMetaDataEqual(const TMemDataSet* ADataset) const noexcept;
  bool IsMetaDataEqual(const IMemDataSet& ADataset) const noexcept { return IsMetaDataEqual(ADataset.get()); }
  // Size in bytes of one record block (record object, values, null bytes, index nodes).
  int GetDataSize() const noexcept { return FDataSize; }

  const std::string& GetName() const noexcept { return FName; }
  void SetName(std::string_view Value) { FName = Value; }
  TDateTime GetTimestamp() const noexcept { return FTimestamp; }
  void SetTimestamp(TDateTime Value) noexcept { FTimestamp = Value; }
  int32_t GetTag() const noexcept { return FTag; }
  void SetTag(int32_t Value) noexcept { FTag = Value; }

  // ---- records
  int GetRecordCount() const noexcept { return FRecordCount; }
  TMemRecord* AddRecord(TMemRecord* Before = nullptr);
  TMemRecord* AddRecord(std::initializer_list<TMemValue> Values, TMemRecord* Before = nullptr);
  TMemRecord* AddRecord(std::span<const TMemValue> Values, TMemRecord* Before = nullptr);
  void Clear();
  // A new empty dataset with the same metadata.
  IMemDataSet Clone(TMemCopyFlags Flags = mcfNone) const;
  TMemRecord* CopyRecord(const TMemRecord* Rec, TMemCopyFlags Flags = mcfNone);
  TMemRecord* CopyRecord(const TMemRecord* Rec, TMemRecord* Before, TMemCopyFlags Flags);
  int CopyRecords(const TMemDataSet* DataSet, const TMemFilterEvent& Filter = {});
  int CopyRecords(const IMemDataSet& DataSet, const TMemFilterEvent& Filter = {}) {
    return CopyRecords(DataSet.get(), Filter);
  }

  TMemRecord* First() const noexcept { return FFirst; }
  TMemRecord* Last() const noexcept { return FLast; }

  // ---- sorting the natural order (stable; indexes are not touched)
  template <class F, std::enable_if_t<std::is_invocable_r_v<bool, F&, TMemRecord*, TMemRecord*>, int> = 0>
  void Sort(F&& LessOrEqual) {
    SortWith([](void* context, TMemRecord* a, TMemRecord* b) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(context))(a, b)); },
             const_cast<void*>(static_cast<const void*>(std::addressof(LessOrEqual))));
  }
  // Strings in ordinal order of their code units (or natural collation).
  void Sort(int Field);
  void Sort(std::string_view FieldName);
  // Numbers and names; several fields compare as Compare does, a null equal to a null.
  void Sort(std::initializer_list<TMemValue> Fields) { Sort(std::span<const TMemValue>(Fields.begin(), Fields.size())); }
  void Sort(std::span<const TMemValue> Fields);

  // ---- indexes
  int AddIndex(std::string_view IndexName, int Field, TMemIndexType IndexType);
  int AddIndex(int Field, TMemIndexType IndexType) { return AddIndex(std::string_view(), Field, IndexType); }
  int AddIndex(std::string_view IndexName, std::string_view FieldName, TMemIndexType IndexType);
  int AddIndex(std::string_view FieldName, TMemIndexType IndexType) {
    return AddIndex(std::string_view(), FieldName, IndexType);
  }
  // Field lists: one entry as the forms above; indexes over several fields are not
  // supported and raise.
  int AddIndex(std::string_view IndexName, std::span<const TMemValue> Fields, TMemIndexType IndexType);
  int AddIndex(std::string_view IndexName, std::initializer_list<TMemValue> Fields, TMemIndexType IndexType) {
    return AddIndex(IndexName, std::span<const TMemValue>(Fields.begin(), Fields.size()), IndexType);
  }
  int GetPrimaryKeyIndex() const noexcept;
  void RebuildIndexes();
  void RebuildIndex(int Index);

  int GetIndexCount() const noexcept { return FIndexCount; }
  TMemIndexType GetIndexType(int Index) const;
  TMemFieldType GetIndexFieldType(int Index) const;
  int GetIndexField(int Index) const;
  const std::string& GetIndexName(int Index) const;
  int GetIndexOfIndexName(std::string_view IndexName) const noexcept;
  int GetIndexByField(int Field) const noexcept;
  int GetIndexByFieldName(std::string_view FieldName) const noexcept;
  // Records in the index, and its bucket count (hash) or array length (static; AVL 0).
  int GetIndexRecordCount(int Index) const;
  int GetIndexCapacity(int Index) const;

  // Traversal in index order; a negative Index means natural order.
  TMemRecord* First(int Index);
  TMemRecord* Last(int Index);
  TMemRecordRange All(int Index = -1) noexcept { return TMemRecordRange(this, Index); }

  // ---- lookups (a hash index always answers the point query)
  TMemRecord* ByInteger(int Index, int32_t Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByInt64(int Index, int64_t Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByAnsiString(int Index, std::string_view Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByUnicodeString(int Index, std::u16string_view Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByString(int Index, std::u16string_view Value, TMemSearchMethod Search = msfPointQuery) {
    return ByUnicodeString(Index, Value, Search);
  }
  TMemRecord* BySingle(int Index, float Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByDouble(int Index, double Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByCurrency(int Index, TCurrency Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByBoolean(int Index, bool Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByGUID(int Index, const TGUID& Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByWord(int Index, uint16_t Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByByte(int Index, uint8_t Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByPointer(int Index, const void* Value, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByAnsiBuffer(int Index, const void* Value, std::size_t Length, TMemSearchMethod Search = msfPointQuery);
  // One value per key field, converted to the key type.
  TMemRecord* ByMany(int Index, std::span<const TMemValue> Values, TMemSearchMethod Search = msfPointQuery);
  TMemRecord* ByMany(int Index, std::initializer_list<TMemValue> Values, TMemSearchMethod Search = msfPointQuery) {
    return ByMany(Index, std::span<const TMemValue>(Values.begin(), Values.size()), Search);
  }

  // ---- arrays of one field in the order of an index (negative: natural order)
  std::vector<int32_t> AsIntegerArray(int Field, int Index = -1, TDataSetAsArrayFlags Flags = dsaafNone);
  std::vector<TUnicodeString> AsStringArray(int Field, int Index = -1, TDataSetAsArrayFlags Flags = dsaafNone);
  std::vector<TMemRecord*> AsRecordArray(int Field, int Index = -1, TDataSetAsArrayFlags Flags = dsaafNone);

  // ---- used by the record accessors
  [[noreturn]] void RaiseFieldIndexOutOfRange(int Field) const;
  [[noreturn]] void RaiseInvalidFieldType(int Field, TMemAnyType AccessedAs) const;
  [[noreturn]] void RaiseCalculatedWrite(int Field) const;
  [[noreturn]] void RaiseIndexOutOfRange(int Index) const;

private:
  friend class TMemRecord;
  friend class TMemRecordEnumerator;
  friend class TMemIndex;
  friend struct TMemDataSetAccess;

  void SortWith(bool (*lessOrEqual)(void* context, TMemRecord* a, TMemRecord* b), void* context);
  template <class Less>
  void MergeSort(Less lessOrEqual);
  template <class Entry, class Less>
  void SortEntries(std::vector<Entry>& Entries, Less Before);

  const TMemFieldDescriptor& CheckedField(int Field) const;
  TMemIndex& CheckedIndex(int Index) const;
  void CheckNoRecords() const;
  int32_t Allocate(int32_t Size);
  TMemFieldDescriptor& AppendField(TMemFieldType FieldType, std::string_view FieldName, TMemFieldFlags Flags);
  int AddCalcField(std::string_view FieldName, TMemFieldType FieldType, TMemCalcEvent Event, bool Assigned);
  void EnterName(int Field);
  void ResizeNames(uint32_t Buckets);
  int AddIndexChecked(std::string_view IndexName, int Field, TMemIndexType IndexType);
  TMemRecord* NewRecord(TMemRecord* Before);
  void FreeRecord(TMemRecord* Rec) noexcept;
  void DestroyRecord(TMemRecord* Rec) noexcept;
  void WriteKeyed(TMemRecord* Rec, const TMemFieldDescriptor& Field, const void* Value);
  void SetNullKeyed(TMemRecord* Rec, const TMemFieldDescriptor& Field, bool Null);
  [[noreturn]] void RaiseDuplicate(const TMemFieldDescriptor& Field, const TMemIndex& Index, TMemRecord* Holder) const;
  TMemRecord* NextInOrder(const TMemRecord* Rec, int Index) const;
  TMemRecord* PreviousInOrder(const TMemRecord* Rec, int Index) const;
  void RepairEnumerators(TMemRecord* Freed) noexcept;
  TMemRecord* Lookup(int Index, TMemFieldType KeyType, const void* Key, TMemSearchMethod Search);

  TMemRecord* FFirst = nullptr;
  TMemRecord* FLast = nullptr;
  int32_t FRecordCount = 0;
  int32_t FFieldCount = 0;
  int32_t FIndexCount = 0;
  std::vector<int32_t> FNames;  // buckets: field number + 1, 0 = empty
  uint32_t FNamesAndMask = 0;
  int32_t FNamesCount = 0;
  int32_t FDataSize = 0;
  std::vector<TMemFieldDescriptor> FFieldDescriptors;
  std::vector<int32_t> FFreeAsAnsiStringOffsets;
  std::vector<int32_t> FFreeAsUnicodeStringOffsets;
  int32_t FNullOffset = 0;
  uint8_t FNullBitMask = 0;
  bool FClearing = false;
  std::vector<int32_t> FNullCheckOffset;
  std::vector<uint8_t> FNullCheckMask;
  std::vector<std::unique_ptr<TMemIndex>> FIndexes;
  const TMemRecordClass* FRecordClass = nullptr;
  std::string FName;
  TDateTime FTimestamp = 0;
  int32_t FTag = 0;
  TMemRecordEnumerator* FLiveEnumerators = nullptr;
  int32_t FFreeByte = 0;
  int32_t FFreeWord = 0;
  int32_t FFreeLong = 0;
};

// ---- factories ------------------------------------------------------------------

IMemDataSet CreateMemDataSet();
IMemDataSet CreateMemDataSet(std::string_view Name, TDateTime Timestamp = 0);
// Sets the record class (if given), then adds the fields and indexes of Specification.
IMemDataSet CreateMemDataSet(std::string_view Name, std::string_view Specification,
                             const TMemRecordClass* RecordClass = nullptr, TDateTime Timestamp = 0);

// Check value of a type keyword of a field specification.
uint32_t MemFieldTypeCheckValue(std::u16string_view Keyword) noexcept;

// Separators used by the converting accessors (invariant unless set at start-up,
// before other threads use datasets).
const TFormatSettings& DataSetFormatSettings() noexcept;
void SetDataSetFormatSettings(const TFormatSettings& Settings);
// Locale of the locale-aware string comparison (Compare); default: the user's locale
// from the environment. Set at start-up.
void SetDataSetCollationLocale(std::string_view LocaleName);

// Natural collation of two strings (digit runs by value, letters folded).
int NaturalCompare(std::u16string_view A, std::u16string_view B);
int NaturalCompareAnsi(std::string_view A, std::string_view B);
// Locale-aware, case-sensitive comparison (-1, 0, 1).
int LocaleCompare(std::u16string_view A, std::u16string_view B);

// ---- inline fast paths -------------------------------------------------------------

template <TMemFieldType FT>
inline const TMemFieldDescriptor& TMemRecord::TypedDescriptor(int Field) const {
  const TMemDataSet* ds = FDataset;
  if (static_cast<unsigned>(Field) >= static_cast<unsigned>(ds->FFieldCount)) [[unlikely]]
    ds->RaiseFieldIndexOutOfRange(Field);
  const TMemFieldDescriptor& d = ds->FFieldDescriptors[static_cast<std::size_t>(Field)];
  if (d.FieldType != FT) [[unlikely]]
    ds->RaiseInvalidFieldType(Field, FT);
  return d;
}

// Stored fields only for the string types (see GetUnicodeStringField).
template <TMemFieldType FT>
inline typename TMemFieldStorage<FT>::Type TMemRecord::ReadTyped(int Field) const {
  const TMemFieldDescriptor& d = TypedDescriptor<FT>(Field);
  if constexpr (FT != mftAnsiString && FT != mftUnicodeString) {
    if (d.FieldOffset < 0) [[unlikely]]
      return ReadCalculated<FT>(Field);
  }
  typename TMemFieldStorage<FT>::Type v;
  std::memcpy(&v, RecordData() + d.FieldOffset, sizeof v);
  return v;
}

template <TMemFieldType FT>
inline void TMemRecord::WriteTyped(int Field, typename TMemFieldStorage<FT>::Type Value) {
  TMemDataSet* ds = FDataset;
  if (static_cast<unsigned>(Field) >= static_cast<unsigned>(ds->FFieldCount)) [[unlikely]]
    ds->RaiseFieldIndexOutOfRange(Field);
  const TMemFieldDescriptor& d = ds->FFieldDescriptors[static_cast<std::size_t>(Field)];
  if (d.FieldType != FT || d.FieldOffset < 0 || !d.IndexDependecies.empty()) [[unlikely]] {
    WriteSlow(Field, FT, &Value);
    return;
  }
  uint8_t* slot = Bytes() + d.FieldOffset;
  if constexpr (FT == mftAnsiString || FT == mftUnicodeString) {
    void* old;
    std::memcpy(&old, slot, sizeof old);
    TSharedString<char>::AddRefRaw(Value);  // both string kinds share the header layout
    std::memcpy(slot, &Value, sizeof Value);
    TSharedString<char>::ReleaseRaw(old);
  } else {
    std::memcpy(slot, &Value, sizeof Value);
  }
  Bytes()[d.NullOffset] |= d.NullMask;
}

inline int32_t TMemRecord::GetIntField(int Field) const { return ReadTyped<mftInteger>(Field); }
inline void TMemRecord::SetIntField(int Field, int32_t Value) { WriteTyped<mftInteger>(Field, Value); }
inline int64_t TMemRecord::GetInt64Field(int Field) const { return ReadTyped<mftInt64>(Field); }
inline void TMemRecord::SetInt64Field(int Field, int64_t Value) { WriteTyped<mftInt64>(Field, Value); }
inline float TMemRecord::GetSingleField(int Field) const { return ReadTyped<mftSingle>(Field); }
inline void TMemRecord::SetSingleField(int Field, float Value) { WriteTyped<mftSingle>(Field, Value); }
inline double TMemRecord::GetDoubleField(int Field) const { return ReadTyped<mftDouble>(Field); }
inline void TMemRecord::SetDoubleField(int Field, double Value) { WriteTyped<mftDouble>(Field, Value); }
inline TCurrency TMemRecord::GetCurrencyField(int Field) const { return ReadTyped<mftCurrency>(Field); }
inline void TMemRecord::SetCurrencyField(int Field, TCurrency Value) { WriteTyped<mftCurrency>(Field, Value); }
inline bool TMemRecord::GetBoolField(int Field) const { return ReadTyped<mftBoolean>(Field); }
inline void TMemRecord::SetBoolField(int Field, bool Value) { WriteTyped<mftBoolean>(Field, Value); }
inline TGUID TMemRecord::GetGUIDField(int Field) const { return ReadTyped<mftGUID>(Field); }
inline void TMemRecord::SetGUIDField(int Field, TGUID Value) { WriteTyped<mftGUID>(Field, Value); }
inline uint16_t TMemRecord::GetWordField(int Field) const { return ReadTyped<mftWord>(Field); }
inline void TMemRecord::SetWordField(int Field, uint16_t Value) { WriteTyped<mftWord>(Field, Value); }
inline uint8_t TMemRecord::GetByteField(int Field) const { return ReadTyped<mftByte>(Field); }
inline void TMemRecord::SetByteField(int Field, uint8_t Value) { WriteTyped<mftByte>(Field, Value); }
inline TUnicodeString TMemRecord::GetUnicodeStringField(int Field) const {
  const TMemFieldDescriptor& d = TypedDescriptor<mftUnicodeString>(Field);
  if (d.FieldOffset < 0) [[unlikely]]
    return CalculatedUnicodeString(Field);
  void* raw;
  std::memcpy(&raw, RecordData() + d.FieldOffset, sizeof raw);
  return TUnicodeString::FromRaw(raw);
}
inline void TMemRecord::SetUnicodeStringField(int Field, const TUnicodeString& Value) {
  WriteTyped<mftUnicodeString>(Field, Value.Raw());
}
inline void TMemRecord::SetUnicodeStringField(int Field, std::u16string_view Value) {
  SetUnicodeStringField(Field, TUnicodeString(Value));
}
inline TAnsiString TMemRecord::GetAnsiStringField(int Field) const {
  const TMemFieldDescriptor& d = TypedDescriptor<mftAnsiString>(Field);
  if (d.FieldOffset < 0) [[unlikely]]
    return CalculatedAnsiString(Field);
  void* raw;
  std::memcpy(&raw, RecordData() + d.FieldOffset, sizeof raw);
  return TAnsiString::FromRaw(raw);
}
inline void TMemRecord::SetAnsiStringField(int Field, const TAnsiString& Value) {
  WriteTyped<mftAnsiString>(Field, Value.Raw());
}
inline void TMemRecord::SetAnsiStringField(int Field, std::string_view Value) {
  SetAnsiStringField(Field, TAnsiString(Value));
}

}  // namespace kvt
