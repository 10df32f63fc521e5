// Fields, record layout, records, copying, metadata and enumeration of TMemDataSet.
#include "DataSet/UnitDataSet.h"

#include <cassert>
#include <cstdlib>

#include "DataSet/UnitDataSetInternal.h"

namespace kvt {

namespace {

// Indexed by the enum value, so the order must follow TMemFieldType; MemFieldTypeName maps
// anything past mftNone to "mftUnknown".
constexpr const char* FieldTypeNames[] = {"mftInteger", "mftInt64",   "mftAnsiString", "mftUnicodeString",
                                          "mftSingle",  "mftDouble",  "mftCurrency",   "mftBoolean",
                                          "mftGUID",    "mftWord",    "mftByte",       "mftNone"};
// Indexed by TMemIndexType in declaration order, the same way.
constexpr const char* IndexTypeNames[] = {"mitNone",          "mitUnorderedUnique",     "mitOrderedUnique",
                                          "mitOrderedNonUnique", "mitOrderedUniqueStatic", "mitOrderedNonUniqueStatic"};

constexpr bool IsStringType(TMemFieldType t) noexcept { return t == mftAnsiString || t == mftUnicodeString; }

}  // namespace

const char* MemFieldTypeName(TMemAnyType type) noexcept {
  return type <= mftNone ? FieldTypeNames[type] : "mftUnknown";
}

const char* MemIndexTypeName(TMemIndexType type) noexcept {
  return type <= mitOrderedNonUniqueStatic ? IndexTypeNames[type] : "mitUnknown";
}

// This size drives both Allocate and every raw byte copy of a field. Strings are stored as one
// pointer. Types without storage give 0.
int MemFieldTypeSize(TMemFieldType type) noexcept {
  switch (type) {
    case mftInteger: case mftSingle: return 4;
    case mftInt64: case mftDouble: case mftCurrency: return 8;
    case mftAnsiString: case mftUnicodeString: return static_cast<int>(sizeof(void*));
    case mftBoolean: case mftByte: return 1;
    case mftWord: return 2;
    case mftGUID: return 16;
    default: return 0;
  }
}

// Mixes 4-byte blocks with multiply and rotate steps, folds in the 1-3 trailing bytes, then mixes
// the length and runs a final avalanche. Field-name buckets are chosen from the low bits of the
// result.
uint32_t MurmurHash32(const void* data, std::size_t length, uint32_t seed) noexcept {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  std::size_t blocks = length / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    uint32_t k;
    std::memcpy(&k, bytes + i * 4, 4);
    k *= c1;
    k = (k << 15) | (k >> 17);
    k *= c2;
    h ^= k;
    h = (h << 13) | (h >> 19);
    h = h * 5 + 0xe6546b64;
  }
  uint32_t k = 0;
  const uint8_t* tail = bytes + blocks * 4;
  switch (length & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = (k << 15) | (k >> 17);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(length);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

// Walks the keyword from its last character to its first, starting from its length. Example, "ab":
// v = 2; then 'b' (98) gives 2 + (98 ^ 2) = 98; then 'a' (97) gives 98 + (97 ^ 98) = 101.
uint32_t MemFieldTypeCheckValue(std::u16string_view Keyword) noexcept {
  uint32_t v = static_cast<uint32_t>(Keyword.size());
  for (std::size_t i = Keyword.size(); i-- > 0;) v += (static_cast<uint32_t>(Keyword[i]) ^ v);
  return v;
}

// ---- records ------------------------------------------------------------------------

bool TMemRecord::Validate() const {
  // Each entry covers one null byte and holds the bits of its non-nullable fields; the record is
  // valid only when all of those bits are set, that is, every required field is assigned.
  const TMemDataSet* ds = FDataset;
  for (std::size_t i = 0; i < ds->FNullCheckOffset.size(); ++i) {
    uint8_t mask = ds->FNullCheckMask[i];
    if ((RecordData()[ds->FNullCheckOffset[i]] & mask) != mask) return false;
  }
  return true;
}

TMemRecord* TMemRecord::Next(int Index) const { return FDataset->NextInOrder(this, Index); }
TMemRecord* TMemRecord::Previous(int Index) const { return FDataset->PreviousInOrder(this, Index); }
IMemDataSet TMemRecord::GetDataset() const { return IMemDataSet(FDataset); }
void TMemRecord::Free() { FDataset->FreeRecord(this); }

// ---- dataset: metadata ------------------------------------------------------------------

TMemDataSet::TMemDataSet() { SetRecordClass(nullptr); }

// Exceptions from Clear are swallowed so destruction finishes. Surviving enumerators then lose
// their dataset pointer, so their later MoveNext or Detach never touches this object.
TMemDataSet::~TMemDataSet() {
  try {
    Clear();
  } catch (...) {
  }
  for (TMemRecordEnumerator* e = FLiveEnumerators; e; e = e->FNextLive) e->FDataSet = nullptr;
}

void TMemDataSet::CheckNoRecords() const {
  if (FRecordCount > 0) RaiseDataset(dserr::ContainsRecords, FName);
}

const TMemFieldDescriptor& TMemDataSet::CheckedField(int Field) const {
  if (static_cast<unsigned>(Field) >= static_cast<unsigned>(FFieldCount)) RaiseFieldIndexOutOfRange(Field);
  return FFieldDescriptors[static_cast<std::size_t>(Field)];
}

void TMemDataSet::RaiseFieldIndexOutOfRange(int Field) const { RaiseDataset(dserr::FieldIndexOutOfRange, FName, Field); }

void TMemDataSet::RaiseInvalidFieldType(int Field, TMemAnyType AccessedAs) const {
  const TMemFieldDescriptor& d = FFieldDescriptors[static_cast<std::size_t>(Field)];
  RaiseDataset(dserr::InvalidFieldType, FName, Field, d.Name, MemFieldTypeName(d.FieldType), MemFieldTypeName(AccessedAs));
}

void TMemDataSet::RaiseCalculatedWrite(int Field) const {
  RaiseDataset(dserr::CalculatedWrite, FName, Field, FFieldDescriptors[static_cast<std::size_t>(Field)].Name);
}

void TMemDataSet::RaiseIndexOutOfRange(int Index) const { RaiseDataset(dserr::IndexOutOfRange, FName, Index); }

// Once fields or indexes exist, only a class of the same instance size may replace the current
// one, because field offsets start after the instance. On an empty layout, the storage begins at
// the instance size, and Allocate(0) rounds it up to 8.
void TMemDataSet::SetRecordClass(const TMemRecordClass* AClass) {
  if (!AClass) AClass = MemRecordClass<TMemRecord>();
  CheckNoRecords();
  if (FFieldCount > 0 || FIndexCount > 0) {
    if (AClass->InstanceSize != FRecordClass->InstanceSize) RaiseDataset(dserr::ContainsRecords, FName);
    FRecordClass = AClass;
    return;
  }
  FRecordClass = AClass;
  FDataSize = static_cast<int32_t>(AClass->InstanceSize);
  FFreeByte = FFreeWord = FFreeLong = 0;
  FNullOffset = 0;
  FNullBitMask = 0;
  Allocate(0);
}

// Storage allocator: keeps the block a multiple of 8 bytes and fills the 1-, 2- and
// 4-byte holes that alignment leaves behind, smallest first.
int32_t TMemDataSet::Allocate(int32_t Size) {
  // Example: with the size at 24 and no holes, Allocate(1) recurses to 2, then 4, then 8.
  // Allocate(8) returns 24 and grows the size to 32. The 4-byte level keeps 28 as a hole, the
  // 2-byte level keeps 26, and the 1-byte level keeps 25 and returns 24.
  if (Size == 1 || Size == 2 || Size == 4) {
    // The hole of this size, else the first half of a slot twice as large, the
    // second half becoming the hole.
    int32_t& hole = Size == 1 ? FFreeByte : Size == 2 ? FFreeWord : FFreeLong;
    // Offset 0 belongs to the record object itself, so 0 can mean that no hole is free.
    if (hole) return std::exchange(hole, 0);
    const int32_t offset = Allocate(Size * 2);
    hole = offset + Size;
    return offset;
  }
  // Because the size is a multiple of 8 after every call, requests of 8 or 16 bytes never create
  // holes; only the first call, with the instance size, can.
  const int32_t offset = FDataSize;
  FDataSize += Size;
  if (FDataSize & 1) FFreeByte = FDataSize++;
  if (FDataSize & 2) {
    FFreeWord = FDataSize;
    FDataSize += 2;
  }
  if (FDataSize & 4) {
    FFreeLong = FDataSize;
    FDataSize += 4;
  }
  assert(FDataSize % 8 == 0 && "UnitDataSet: record layout is not a multiple of 8 bytes");
  return offset;
}

// A duplicate name raises before anything is appended. Unnamed fields skip both the check and the
// name table, so several may exist and none can be found by name.
TMemFieldDescriptor& TMemDataSet::AppendField(TMemFieldType FieldType, std::string_view FieldName, TMemFieldFlags Flags) {
  if (!FieldName.empty()) {
    int existing = GetFieldIndex(FieldName);
    if (existing >= 0) RaiseDataset(dserr::FieldnameInUse, FName, existing, FieldName);
  }
  TMemFieldDescriptor d;
  d.FieldType = FieldType;
  d.FieldFlags = Flags;
  d.Index = FFieldCount;
  d.Name = std::string(FieldName);
  FFieldDescriptors.push_back(std::move(d));
  ++FFieldCount;
  if (!FieldName.empty()) EnterName(FFieldCount - 1);
  return FFieldDescriptors.back();
}

int TMemDataSet::AddField(TMemFieldType FieldType, std::string_view FieldName, TMemFieldFlags Flags) {
  // Calculated fields must come through AddCalcField or AddLookupField, which allocate no storage
  // and no null bit.
  if (Flags & mffCalculated) RaiseDataset(dserr::InvalidFieldFlags, FName, FFieldCount, FieldName);
  CheckNoRecords();
  if (FieldType >= MemFieldTypeCount) RaiseDataset(dserr::UnsupportedFieldType, FName, FFieldCount, FieldName);
  TMemFieldDescriptor& d = AppendField(FieldType, FieldName, Flags);
  const int32_t offset = d.FieldOffset = Allocate(MemFieldTypeSize(FieldType));
  // These offsets let DestroyRecord release string references straight from the raw block.
  if (FieldType == mftAnsiString) FFreeAsAnsiStringOffsets.push_back(offset);
  if (FieldType == mftUnicodeString) FFreeAsUnicodeStringOffsets.push_back(offset);
  // Null bits are handed out eight per byte: the mask shifts left until the uint8_t cast makes it
  // 0, and the next field then allocates a fresh byte.
  if (FNullBitMask == 0) {
    FNullOffset = Allocate(1);
    FNullBitMask = 1;
  }
  d.NullOffset = FNullOffset;
  d.NullMask = FNullBitMask;
  FNullBitMask = static_cast<uint8_t>(FNullBitMask << 1);
  // Bits of consecutive non-nullable fields in the same null byte merge into one mask entry;
  // Validate later checks these entries.
  if (!(Flags & mffNullable)) {
    if (!FNullCheckOffset.empty() && FNullCheckOffset.back() == d.NullOffset) {
      FNullCheckMask.back() |= d.NullMask;
    } else {
      FNullCheckOffset.push_back(d.NullOffset);
      FNullCheckMask.push_back(d.NullMask);
    }
  }
  return d.Index;
}

int TMemDataSet::AddCalcField(std::string_view FieldName, TMemFieldType FieldType, TMemCalcEvent Event, bool Assigned) {
  // Raises when no event is assigned, naming the field and the type it would have had.
  if (!Assigned) RaiseDataset(dserr::NoEvent, FName, FFieldCount, FieldName, MemFieldTypeName(FieldType));
  TMemFieldDescriptor& d = AppendField(FieldType, FieldName, mffNullable | mffCalculated);
  d.Calculation = std::move(Event);
  return d.Index;
}

#define KVT_ADD_CALC(Name, Type, EventType)                                                     \
  int TMemDataSet::AddCalc##Name##Field(std::string_view FieldName, const EventType& Event) { \
    return AddCalcField(FieldName, Type, TMemCalcEvent(Event), Event.Assigned());             \
  }
KVT_ADD_CALC(Integer, mftInteger, TMemCalcIntegerEvent)
KVT_ADD_CALC(Int64, mftInt64, TMemCalcInt64Event)
KVT_ADD_CALC(AnsiString, mftAnsiString, TMemCalcAnsiStringEvent)
KVT_ADD_CALC(UnicodeString, mftUnicodeString, TMemCalcUnicodeStringEvent)
KVT_ADD_CALC(String, mftUnicodeString, TMemCalcUnicodeStringEvent)
KVT_ADD_CALC(Single, mftSingle, TMemCalcSingleEvent)
KVT_ADD_CALC(Double, mftDouble, TMemCalcDoubleEvent)
KVT_ADD_CALC(Currency, mftCurrency, TMemCalcCurrencyEvent)
KVT_ADD_CALC(Boolean, mftBoolean, TMemCalcBooleanEvent)
KVT_ADD_CALC(GUID, mftGUID, TMemCalcGUIDEvent)
KVT_ADD_CALC(Word, mftWord, TMemCalcWordEvent)
KVT_ADD_CALC(Byte, mftByte, TMemCalcByteEvent)
#undef KVT_ADD_CALC

int TMemDataSet::AddLookupField(std::string_view FieldName, const IMemDataSet& Lookup, int SourceField,
                                int LookupIndex, int LookupField) {
  // All checks run before AppendField, so a bad source, index or field leaves no half-added
  // descriptor. The field takes its type from the lookup field.
  if (!Lookup) RaiseDataset(dserr::NoLookupSource, FName, FFieldCount, FieldName);
  CheckedField(SourceField);
  Lookup->CheckedIndex(LookupIndex);
  TMemFieldType type = Lookup->CheckedField(LookupField).FieldType;
  TMemFieldDescriptor& d = AppendField(type, FieldName, mffNullable | mffCalculated);
  d.LookupDataSet = Lookup;
  d.LookupSourceID = SourceField;
  d.LookupIndexID = LookupIndex;
  d.LookupLookupID = LookupField;
  return d.Index;
}

// ---- field names ------------------------------------------------------------------------

void TMemDataSet::ResizeNames(uint32_t Buckets) {
  // Buckets hold field index + 1, with 0 meaning empty. Chains run through NameNextIndex, and each
  // name is pushed at the head of its chain. Buckets must be a power of two for the mask to work.
  FNames.assign(Buckets, 0);
  FNamesAndMask = Buckets - 1;
  for (auto& d : FFieldDescriptors) {
    d.NameNextIndex = 0;
    if (d.Name.empty()) continue;
    uint32_t b = MurmurHash32(d.Name.data(), d.Name.size()) & FNamesAndMask;
    d.NameNextIndex = FNames[b];
    FNames[b] = d.Index + 1;
  }
}

void TMemDataSet::EnterName(int Field) {
  // AppendField has already stored the descriptor, so a first resize to 16 buckets also enters the
  // new name. The table doubles and rehashes when the count reaches the mask: the 15th name grows
  // 16 buckets to 32.
  ++FNamesCount;
  if (FNames.empty()) {
    ResizeNames(16);
  } else if (static_cast<uint32_t>(FNamesCount) >= FNamesAndMask) {
    ResizeNames((FNamesAndMask + 1) * 2);
  } else {
    auto& d = FFieldDescriptors[static_cast<std::size_t>(Field)];
    uint32_t b = MurmurHash32(d.Name.data(), d.Name.size()) & FNamesAndMask;
    d.NameNextIndex = FNames[b];
    FNames[b] = Field + 1;
  }
}

int TMemDataSet::GetFieldIndex(std::string_view FieldName) const noexcept {
  // An empty name never matches, so unnamed fields cannot be found.
  if (FieldName.empty() || FNames.empty()) return -1;
  uint32_t b = MurmurHash32(FieldName.data(), FieldName.size()) & FNamesAndMask;
  for (int32_t i = FNames[b]; i != 0;) {
    const auto& d = FFieldDescriptors[static_cast<std::size_t>(i - 1)];
    if (d.Name == FieldName) return i - 1;
    i = d.NameNextIndex;
  }
  return -1;
}

int TMemDataSet::GetFieldIndexRaise(std::string_view FieldName) const {
  int i = GetFieldIndex(FieldName);
  if (i < 0) RaiseDataset(dserr::FieldNotFound, FName, FieldName);
  return i;
}

TMemFieldType TMemDataSet::GetFieldType(int Field) const { return CheckedField(Field).FieldType; }
TMemFieldFlags TMemDataSet::GetFieldFlags(int Field) const { return CheckedField(Field).FieldFlags; }
const std::string& TMemDataSet::GetFieldName(int Field) const { return CheckedField(Field).Name; }
int32_t TMemDataSet::GetFieldTag(int Field) const { return CheckedField(Field).Tag; }
void TMemDataSet::SetFieldTag(int Field, int32_t Value) {
  CheckedField(Field);
  FFieldDescriptors[static_cast<std::size_t>(Field)].Tag = Value;
}
const TMemFieldDescriptor& TMemDataSet::GetFieldDescriptor(int Field) const { return CheckedField(Field); }

// Compares field types, flags, names and tags, plus index types, names and fields, in order.
// Record offsets, record class and data are not compared.
bool TMemDataSet::IsMetaDataEqual(const TMemDataSet* ADataset) const noexcept {
  if (!ADataset) return false;
  if (ADataset == this) return true;
  if (FFieldCount != ADataset->FFieldCount || FIndexCount != ADataset->FIndexCount) return false;
  for (int i = 0; i < FFieldCount; ++i) {
    const auto &a = FFieldDescriptors[i], &b = ADataset->FFieldDescriptors[i];
    if (a.FieldType != b.FieldType || a.FieldFlags != b.FieldFlags || a.Name != b.Name || a.Tag != b.Tag) return false;
  }
  for (int i = 0; i < FIndexCount; ++i) {
    const auto &a = *FIndexes[i], &b = *ADataset->FIndexes[i];
    if (a.IndexType != b.IndexType || a.Name != b.Name || a.FieldIndex != b.FieldIndex) return false;
  }
  return true;
}

// ---- field specification strings ------------------------------------------------------------

void TMemDataSet::AddFields(std::string_view Specification) {
  struct TKeyword {
    uint32_t Check;
    TMemFieldType Type;
  };
  static constexpr TKeyword Keywords[] = {
      {373, mftInteger},       {120, mftPointer},  {117, mftInt64},    {869, mftAnsiString}, {123, mftUnicodeString},
      {889, mftUnicodeString}, {390, mftSingle},   {360, mftDouble},   {659, mftCurrency},   {124, mftBoolean},
      {135, mftGUID},          {391, mftWord},     {364, mftByte}};
  // Example: "UpperName:astr#Name:astr;CodePage:int" adds UpperName with an unordered unique
  // index, then Name and CodePage with no index. Text before ':' is the field name, and an item
  // without ':' makes an unnamed field. Each index takes the field's name.
  std::size_t pos = 0;
  while (pos < Specification.size()) {
    std::size_t end = Specification.find_first_of("#*+;", pos);
    if (end == std::string_view::npos) end = Specification.size();
    std::string_view item = Specification.substr(pos, end - pos);
    char terminator = end < Specification.size() ? Specification[end] : ';';
    pos = end + 1;
    std::size_t colon = item.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : item.substr(0, colon);
    std::string_view keyword = colon == std::string_view::npos ? item : item.substr(colon + 1);
    if (keyword.empty()) RaiseDataset(dserr::UnknownDatatype, "");
    // The keyword is matched by its check value against the fixed table, not by its text; no match
    // raises with the keyword and its value.
    uint32_t check = MemFieldTypeCheckValue(Utf8ToUtf16(keyword));
    TMemFieldType type = mftNone;
    for (const auto& k : Keywords)
      if (k.Check == check) type = k.Type;
    if (type == mftNone) RaiseDataset(dserr::UnknownDatatypeCheck, keyword, static_cast<int32_t>(check));
    int field = AddField(type, name, mffNone);
    switch (terminator) {
      case '#': AddIndex(name, field, mitUnorderedUnique); break;
      case '*': AddIndex(name, field, mitOrderedUnique); break;
      case '+': AddIndex(name, field, mitOrderedNonUnique); break;
      default: break;
    }
  }
}

IMemDataSet CreateMemDataSet() { return MakeRef<TMemDataSet>(); }

IMemDataSet CreateMemDataSet(std::string_view Name, TDateTime Timestamp) {
  IMemDataSet ds = MakeRef<TMemDataSet>();
  ds->SetName(Name);
  ds->SetTimestamp(Timestamp);
  return ds;
}

IMemDataSet CreateMemDataSet(std::string_view Name, std::string_view Specification, const TMemRecordClass* RecordClass,
                             TDateTime Timestamp) {
  IMemDataSet ds = CreateMemDataSet(Name, Timestamp);
  if (RecordClass) ds->SetRecordClass(RecordClass);
  ds->AddFields(Specification);
  return ds;
}

// ---- records --------------------------------------------------------------------------------

TMemRecord* TMemDataSet::NewRecord(TMemRecord* Before) {
  if (Before && Before->FDataset != this) RaiseDataset(dserr::Error);
  // calloc zeroes the block, so every null bit is clear and every string slot is empty. A new
  // record is therefore in no index, because indexes hold only records whose indexed field is
  // assigned.
  void* block = std::calloc(1, static_cast<std::size_t>(FDataSize));
  if (!block) throw std::bad_alloc();
  try {
    FRecordClass->Construct(block);
  } catch (...) {
    std::free(block);
    throw;
  }
  auto* rec = static_cast<TMemRecord*>(block);
  rec->FDataset = this;
  // Linked just before Before, or at the end of the list; Before must belong to this dataset.
  if (Before) {
    rec->FNext = Before;
    rec->FPrevious = Before->FPrevious;
    (Before->FPrevious ? Before->FPrevious->FNext : FFirst) = rec;
    Before->FPrevious = rec;
  } else {
    rec->FNext = nullptr;
    rec->FPrevious = FLast;
    (FLast ? FLast->FNext : FFirst) = rec;
    FLast = rec;
  }
  ++FRecordCount;
  return rec;
}

TMemRecord* TMemDataSet::AddRecord(TMemRecord* Before) { return NewRecord(Before); }

TMemRecord* TMemDataSet::AddRecord(std::initializer_list<TMemValue> Values, TMemRecord* Before) {
  return AddRecord(std::span<const TMemValue>(Values.begin(), Values.size()), Before);
}

TMemRecord* TMemDataSet::AddRecord(std::span<const TMemValue> Values, TMemRecord* Before) {
  // Too many values raise before any record exists. A failure inside SetFields frees the
  // half-filled record, so it is taken out of every index it had entered.
  if (Values.size() > static_cast<std::size_t>(FFieldCount)) RaiseDataset(dserr::TooManyValues);
  TMemRecord* rec = NewRecord(Before);
  try {
    rec->SetFields(Values, 0);
  } catch (...) {
    FreeRecord(rec);
    throw;
  }
  return rec;
}

void TMemDataSet::DestroyRecord(TMemRecord* Rec) noexcept {
  // The record class's Destroy runs first; the string slots are then released from the raw bytes,
  // and the block is freed last.
  uint8_t* bytes = Rec->Bytes();  // the block outlives the object destroyed in it
  FRecordClass->Destroy(Rec);
  for (int32_t off : FFreeAsAnsiStringOffsets) {
    void* raw;
    std::memcpy(&raw, bytes + off, sizeof raw);
    TAnsiString::ReleaseRaw(raw);
  }
  for (int32_t off : FFreeAsUnicodeStringOffsets) {
    void* raw;
    std::memcpy(&raw, bytes + off, sizeof raw);
    TUnicodeString::ReleaseRaw(raw);
  }
  std::free(bytes);
}

void TMemDataSet::FreeRecord(TMemRecord* Rec) noexcept {
  // Order matters: enumerators are repaired while Rec is still linked and indexed, because
  // NextInOrder needs its links. Only assigned fields are removed from their indexes, which
  // matches how records enter them.
  if (FLiveEnumerators) RepairEnumerators(Rec);
  for (auto& index : FIndexes)
    if (Rec->IsAssigned(FFieldDescriptors[static_cast<std::size_t>(index->FieldIndex)])) index->Remove(Rec);
  (Rec->FPrevious ? Rec->FPrevious->FNext : FFirst) = Rec->FNext;
  (Rec->FNext ? Rec->FNext->FPrevious : FLast) = Rec->FPrevious;
  --FRecordCount;
  DestroyRecord(Rec);
}

void TMemDataSet::Clear() {
  // Clearing again while a clear is running raises. TReset clears the flag even when a destructor
  // throws.
  if (FClearing) RaiseDataset(dserr::Error);
  FClearing = true;
  struct TReset {
    TMemDataSet* ds;
    ~TReset() { ds->FClearing = false; }
  } reset{this};
  // Enumerators are told to stop after their current record. The list is detached before any
  // record is destroyed, and the indexes are reset as a whole rather than one record at a time.
  for (TMemRecordEnumerator* e = FLiveEnumerators; e; e = e->FNextLive) e->FNext = nullptr;
  TMemRecord* rec = FFirst;
  FFirst = FLast = nullptr;
  FRecordCount = 0;
  while (rec) {
    TMemRecord* next = rec->FNext;
    DestroyRecord(rec);
    rec = next;
  }
  for (auto& index : FIndexes) index->Reset();
}

// ---- typed write with index maintenance ---------------------------------------------------

void TMemRecord::WriteSlow(int Field, TMemFieldType AccessType, const void* Value) {
  TMemDataSet* ds = FDataset;
  const TMemFieldDescriptor& d = ds->FFieldDescriptors[static_cast<std::size_t>(Field)];
  // Writing with the wrong accessor type, or writing to a calculated field (negative offset),
  // raises before any state changes.
  if (d.FieldType != AccessType) ds->RaiseInvalidFieldType(Field, AccessType);
  if (d.FieldOffset < 0) ds->RaiseCalculatedWrite(Field);
  ds->WriteKeyed(this, d, Value);
}

void TMemDataSet::WriteKeyed(TMemRecord* Rec, const TMemFieldDescriptor& Field, const void* Value) {
  const std::size_t size = static_cast<std::size_t>(MemFieldTypeSize(Field.FieldType));
  uint8_t* slot = Rec->Bytes() + Field.FieldOffset;
  // 16 bytes covers the largest field type, the GUID.
  uint8_t old[16];
  std::memcpy(old, slot, size);
  const bool wasAssigned = Rec->IsAssigned(Field);
  const auto& deps = Field.IndexDependecies;
  // Rec leaves the indexes on this field only when it was assigned, because only then was it in
  // them.
  if (wasAssigned)
    for (int32_t i : deps) FIndexes[static_cast<std::size_t>(i)]->Remove(Rec);
  std::memcpy(slot, Value, size);
  for (std::size_t k = 0; k < deps.size(); ++k) {
    TMemIndex& index = *FIndexes[static_cast<std::size_t>(deps[k])];
    // Add returns the record that already holds the value when a unique index refuses Rec, and
    // null when Rec was accepted.
    TMemRecord* holder = index.Add(Rec);
    if (!holder) continue;
    // Refused: back out of the indexes entered so far, restore the old value and
    // membership, and report the record that holds the value.
    for (std::size_t j = 0; j < k; ++j) FIndexes[static_cast<std::size_t>(deps[j])]->Remove(Rec);
    std::memcpy(slot, old, size);
    if (wasAssigned)
      for (int32_t i : deps) FIndexes[static_cast<std::size_t>(i)]->Add(Rec);
    RaiseDuplicate(Field, index, holder);
  }
  // Reference counts change only after every index has accepted the new value, so a refused write
  // leaves them as they were. The new string gains a reference and the replaced one loses one.
  if (IsStringType(Field.FieldType)) {
    void *newRaw, *oldRaw;
    std::memcpy(&newRaw, Value, sizeof newRaw);
    std::memcpy(&oldRaw, old, sizeof oldRaw);
    TAnsiString::AddRefRaw(newRaw);
    TAnsiString::ReleaseRaw(oldRaw);
  }
  Rec->Bytes()[Field.NullOffset] |= Field.NullMask;
}

void TMemDataSet::RaiseDuplicate(const TMemFieldDescriptor& Field, const TMemIndex& Index, TMemRecord* Holder) const {
  std::string value = "<No record>";
  if (Holder) value = Holder->GetUtf8FieldC(Field.Index);
  RaiseDataset(dserr::Duplicate, FName, Field.Index, Field.Name, Index.IndexIndex, Index.Name, value);
}

void TMemDataSet::SetNullKeyed(TMemRecord* Rec, const TMemFieldDescriptor& Field, bool Null) {
  const bool assigned = Rec->IsAssigned(Field);
  // Does nothing when the field is already in the requested state.
  if (Null == !assigned) return;
  uint8_t* slot = Rec->Bytes() + Field.FieldOffset;
  const std::size_t size = static_cast<std::size_t>(MemFieldTypeSize(Field.FieldType));
  if (Null) {
    for (int32_t i : Field.IndexDependecies) FIndexes[static_cast<std::size_t>(i)]->Remove(Rec);
    Rec->Bytes()[Field.NullOffset] &= static_cast<uint8_t>(~Field.NullMask);
    if (IsStringType(Field.FieldType)) {
      void* raw;
      std::memcpy(&raw, slot, sizeof raw);
      TAnsiString::ReleaseRaw(raw);
    }
    std::memset(slot, 0, size);
  } else {
    // Un-nulling writes a zeroed value through WriteKeyed, so a unique index that already holds a
    // zero value raises Duplicate.
    const uint8_t zero[16] = {};
    WriteKeyed(Rec, Field, zero);
  }
}

bool TMemRecord::GetNull(int Field) const {
  const TMemFieldDescriptor& d = FDataset->CheckedField(Field);
  // A calculated field is null when its computed value is null, so the event runs.
  if (d.IsCalculated()) return ReadAny(this, Field).Null;
  return !IsAssigned(d);
}

void TMemRecord::SetNull(int Field, bool Value) {
  const TMemFieldDescriptor& d = FDataset->CheckedField(Field);
  if (d.IsCalculated()) FDataset->RaiseCalculatedWrite(Field);
  FDataset->SetNullKeyed(this, d, Value);
}

bool TMemRecord::GetNullN(std::string_view FieldName) const { return GetNull(FDataset->GetFieldIndexRaise(FieldName)); }
void TMemRecord::SetNullN(std::string_view FieldName, bool Value) { SetNull(FDataset->GetFieldIndexRaise(FieldName), Value); }

// ---- clone and copy ------------------------------------------------------------------------

IMemDataSet TMemDataSet::Clone(TMemCopyFlags Flags) const {
  // Raises when this dataset has records. The copy receives the same layout, names, allocator
  // state and null-bit bookkeeping, plus an empty clone of each index. Asking for mcfCopyData
  // raises.
  CheckNoRecords();
  IMemDataSet copy = MakeRef<TMemDataSet>();
  TMemDataSet& c = *copy;
  c.FFieldCount = FFieldCount;
  c.FNames = FNames;
  c.FNamesAndMask = FNamesAndMask;
  c.FNamesCount = FNamesCount;
  c.FDataSize = FDataSize;
  c.FFieldDescriptors = FFieldDescriptors;
  c.FFreeAsAnsiStringOffsets = FFreeAsAnsiStringOffsets;
  c.FFreeAsUnicodeStringOffsets = FFreeAsUnicodeStringOffsets;
  c.FNullOffset = FNullOffset;
  c.FNullBitMask = FNullBitMask;
  c.FNullCheckOffset = FNullCheckOffset;
  c.FNullCheckMask = FNullCheckMask;
  for (const auto& index : FIndexes) c.FIndexes.push_back(index->CloneEmpty(&c));
  c.FIndexCount = FIndexCount;
  c.FRecordClass = FRecordClass;
  c.FName = FName;
  c.FTimestamp = FTimestamp;
  c.FTag = FTag;
  c.FFreeByte = FFreeByte;
  c.FFreeWord = FFreeWord;
  c.FFreeLong = FFreeLong;
  if (Flags & mcfCopyData) RaiseDataset(dserr::UnsupportedOption);
  return copy;
}

TMemRecord* TMemDataSet::CopyRecord(const TMemRecord* Rec, TMemCopyFlags Flags) { return CopyRecord(Rec, nullptr, Flags); }

TMemRecord* TMemDataSet::CopyRecord(const TMemRecord* Rec, TMemRecord* Before, TMemCopyFlags Flags) {
  if (!Rec) RaiseDataset(dserr::NoRecord);
  const TMemDataSet* source = Rec->FDataset;
  if (!(Flags & mcfNoMetaDataCheck) && !IsMetaDataEqual(source)) RaiseDataset(dserr::InvalidMetadata);
  TMemRecord* rec = NewRecord(Before);
  try {
    for (int i = 0; i < source->FFieldCount; ++i) {
      const TMemFieldDescriptor& s = source->FFieldDescriptors[static_cast<std::size_t>(i)];
      // Calculated and null source fields are skipped, so they stay null in the copy.
      if (s.IsCalculated() || !Rec->IsAssigned(s)) continue;
      const TMemFieldDescriptor& d = CheckedField(i);
      if (d.FieldType != s.FieldType) RaiseInvalidFieldType(i, s.FieldType);
      if (d.IsCalculated()) RaiseCalculatedWrite(i);
      const uint8_t* value = Rec->RecordData() + s.FieldOffset;
      // An indexed field goes through WriteKeyed, which checks uniqueness and counts string
      // references. Any other field is copied raw, and a string gains a reference by hand.
      if (!d.IndexDependecies.empty()) {
        WriteKeyed(rec, d, value);
        continue;
      }
      std::memcpy(rec->Bytes() + d.FieldOffset, value, static_cast<std::size_t>(MemFieldTypeSize(d.FieldType)));
      if (IsStringType(d.FieldType)) {
        void* raw;
        std::memcpy(&raw, value, sizeof raw);
        TAnsiString::AddRefRaw(raw);
      }
      rec->Bytes()[d.NullOffset] |= d.NullMask;
    }
  } catch (...) {
    // Any failure frees the partial record, taking it out of the indexes it had entered.
    FreeRecord(rec);
    throw;
  }
  return rec;
}

int TMemDataSet::CopyRecords(const TMemDataSet* DataSet, const TMemFilterEvent& Filter) {
  if (!DataSet) return 0;
  if (!IsMetaDataEqual(DataSet)) RaiseDataset(dserr::InvalidMetadata);
  // Copying a dataset into itself stops at its last original record.
  TMemRecord* last = DataSet->FLast;
  int copied = 0;
  for (TMemRecord* rec = DataSet->FFirst; rec;) {
    // The next record is fetched before the copy, and copying stops at the saved last record.
    // Example: copying a 3-record dataset into itself copies exactly those 3 and never the new
    // copies.
    TMemRecord* next = rec == last ? nullptr : rec->FNext;
    bool accept = true;
    // The filter gets each record with accept set to true and may clear it. The result counts
    // copied records only.
    if (Filter) Filter(rec, accept);
    if (accept) {
      CopyRecord(rec, nullptr, mcfNoMetaDataCheck);
      ++copied;
    }
    rec = next;
  }
  return copied;
}

// ---- arrays -----------------------------------------------------------------------------------

namespace {

template <class Visit>
void WalkForArray(TMemDataSet& ds, int Index, TDataSetAsArrayFlags Flags, Visit visit) {
  // Index selects the order of the walk; dsaafReverseOrder walks it from Last back through
  // Previous.
  bool reverse = Flags & dsaafReverseOrder;
  for (TMemRecord* r = reverse ? ds.Last(Index) : ds.First(Index); r; r = reverse ? r->Previous(Index) : r->Next(Index))
    visit(r);
}

}  // namespace

std::vector<int32_t> TMemDataSet::AsIntegerArray(int Field, int Index, TDataSetAsArrayFlags Flags) {
  CheckedField(Field);
  std::vector<int32_t> out;
  out.reserve(static_cast<std::size_t>(FRecordCount));
  WalkForArray(*this, Index, Flags, [&](TMemRecord* r) {
    if ((Flags & dsaafSkipNulls) && r->GetNull(Field)) return;
    out.push_back(r->GetIntFieldC(Field));
  });
  return out;
}

std::vector<TUnicodeString> TMemDataSet::AsStringArray(int Field, int Index, TDataSetAsArrayFlags Flags) {
  CheckedField(Field);
  std::vector<TUnicodeString> out;
  out.reserve(static_cast<std::size_t>(FRecordCount));
  WalkForArray(*this, Index, Flags, [&](TMemRecord* r) {
    if ((Flags & dsaafSkipNulls) && r->GetNull(Field)) return;
    out.push_back(r->GetUnicodeStringFieldC(Field));
  });
  return out;
}

std::vector<TMemRecord*> TMemDataSet::AsRecordArray(int Field, int Index, TDataSetAsArrayFlags Flags) {
  // A negative Field means all records are collected, with no field check and no null skipping.
  if (Field >= 0) CheckedField(Field);
  std::vector<TMemRecord*> out;
  out.reserve(static_cast<std::size_t>(FRecordCount));
  WalkForArray(*this, Index, Flags, [&](TMemRecord* r) {
    if (Field >= 0 && (Flags & dsaafSkipNulls) && r->GetNull(Field)) return;
    out.push_back(r);
  });
  return out;
}

// ---- enumerators --------------------------------------------------------------------------------

TMemRecordEnumerator::TMemRecordEnumerator(TMemDataSet* DataSet, int Index) : FIndex(Index) {
  // Positioned before registering: a bad index raises without leaving a registration.
  FCurrent = DataSet->First(Index);
  // The following record is computed ahead, so the current one may be freed during iteration;
  // RepairEnumerators keeps FNext correct.
  FNext = FCurrent ? DataSet->NextInOrder(FCurrent, Index) : nullptr;
  Attach(DataSet);
}

TMemRecordEnumerator::TMemRecordEnumerator(const TMemRecordEnumerator& other)
    : FIndex(other.FIndex), FCurrent(other.FCurrent), FNext(other.FNext) {
  // A copy registers on the same dataset, so it is repaired and cut loose independently of the
  // original.
  if (other.FDataSet) Attach(other.FDataSet);
}

TMemRecordEnumerator& TMemRecordEnumerator::operator=(const TMemRecordEnumerator& other) {
  if (this == &other) return *this;
  Detach();
  FIndex = other.FIndex;
  FCurrent = other.FCurrent;
  FNext = other.FNext;
  if (other.FDataSet) Attach(other.FDataSet);
  return *this;
}

TMemRecordEnumerator::~TMemRecordEnumerator() { Detach(); }

// Pushes this enumerator at the head of the dataset's doubly linked list of live enumerators.
void TMemRecordEnumerator::Attach(TMemDataSet* DataSet) {
  FDataSet = DataSet;
  FPrevLive = nullptr;
  FNextLive = DataSet->FLiveEnumerators;
  if (FNextLive) FNextLive->FPrevLive = this;
  DataSet->FLiveEnumerators = this;
}

// Does nothing once the dataset is gone or after an earlier Detach.
void TMemRecordEnumerator::Detach() noexcept {
  if (!FDataSet) return;
  (FPrevLive ? FPrevLive->FNextLive : FDataSet->FLiveEnumerators) = FNextLive;
  if (FNextLive) FNextLive->FPrevLive = FPrevLive;
  FDataSet = nullptr;
  FPrevLive = FNextLive = nullptr;
}

bool TMemRecordEnumerator::MoveNext() {
  FCurrent = FNext;
  // Without a dataset, the enumerator still yields the record it had computed ahead, then ends.
  FNext = (FCurrent && FDataSet) ? FDataSet->NextInOrder(FCurrent, FIndex) : nullptr;
  return FCurrent != nullptr;
}

void TMemDataSet::RepairEnumerators(TMemRecord* Freed) noexcept {
  for (TMemRecordEnumerator* e = FLiveEnumerators; e; e = e->FNextLive) {
    // A freed current record becomes null. A freed next record is replaced by its own successor,
    // found while it is still linked. If that lookup raises, the enumerator simply ends.
    if (e->FCurrent == Freed) e->FCurrent = nullptr;
    if (e->FNext == Freed) {
      try {
        e->FNext = NextInOrder(Freed, e->FIndex);
      } catch (...) {
        e->FNext = nullptr;
      }
    }
  }
}

}  // namespace kvt
