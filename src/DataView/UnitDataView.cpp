// Columns, key choice, record states and row enumeration of a data view. Cell text
// lives in UnitDataViewFormat.cpp.
#include "DataView/UnitDataView.h"

#include <algorithm>
#include <cctype>

namespace kvt {

namespace {

// The position of each name is its flag value: index i names flag i both when flags are written
// and when they are parsed.
const char* const ColumnFlagNames[MemViewColumnFlagCount] = {
    "Invisible",      "Hidden",         "Unsortable",   "DefaultDescending", "Lookup",       "HideZeroValues",
    "IsDateTime",     "IsDateTimeUTC",  "IsIdentifier", "Editable",          "Fixed",        "AlwaysOnTop",
    "DefaultSorted",  "AutoSize",       "IsSystemTime", "IsSystemTimeUTC",   "ShowDataAsHint", "ValueInCents",
    "FormatFloat",    "AnsiStringIsUTF8", "SortOnValue", "NaturalCompare"};

bool IsFlagWordChar(char c) noexcept { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// For example, flags Hidden and Editable give "Hidden, Editable", and an empty set gives an empty
// string.
std::string MemViewColumnFlagsToString(TMemViewColumnFlags flags) {
  std::string text;
  for (int i = 0; i < MemViewColumnFlagCount; ++i) {
    if (!flags.Has(TMemViewColumnFlag(i))) continue;
    if (!text.empty()) text += ", ";
    text += ColumnFlagNames[i];
  }
  return text;
}

// Names may be separated by spaces, commas or semicolons; any other character that is not a
// letter, digit or underscore throws, and empty text gives no flags.
TMemViewColumnFlags MemViewColumnFlagsFromString(std::string_view text) {
  TMemViewColumnFlags flags;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == ',' || c == ';') {
      ++i;
      continue;
    }
    if (!IsFlagWordChar(c)) throw EDatasetException("Unknown character in set string");
    std::size_t end = i;
    while (end < text.size() && IsFlagWordChar(text[end])) ++end;
    // The name gets a "cf" prefix that the comparison then skips with offset 2, so matching uses
    // the bare name, case-sensitively; the prefixed form appears in the error message. For
    // example, "Hidden" matches index 1.
    std::string name = "cf" + std::string(text.substr(i, end - i));
    auto found = std::find_if(std::begin(ColumnFlagNames), std::end(ColumnFlagNames),
                              [&](const char* n) { return name.compare(2, std::string::npos, n) == 0; });
    if (found == std::end(ColumnFlagNames)) throw EDatasetException(Format("Unknown name in set [%s]", name));
    // A repeated name sets the same bit again, so duplicates have no extra effect.
    flags |= TMemViewColumnFlag(found - std::begin(ColumnFlagNames));
    i = end;
  }
  return flags;
}

TColor RecordStateColor(TMemRecordState state) noexcept {
  switch (state) {
    case mrsChanged: return RGBColor(255, 255, 176);
    case mrsSaved: return RGBColor(176, 255, 176);
    case mrsConflict: return RGBColor(255, 128, 128);
    case mrsAdded: return RGBColor(176, 176, 255);
    case mrsDeleted: return RGBColor(255, 176, 176);
    // Only the five listed states get a color; every other state gets ClNone.
    default: return ClNone;
  }
}

// ---- TMemViewColumn ----------------------------------------------------------------

TMemViewColumn::TMemViewColumn() = default;

// Sets only the first entry of FFieldIndexes and leaves fields such as the name, locale and hint
// field unchanged; it returns *this so calls can be chained.
TMemViewColumn& TMemViewColumn::Initialize(std::u16string_view DisplayName, int FieldIndex, int ColumnWidth,
                                           TMemViewColumnFlags Flags, TMemAlignment Alignment, int ImageFieldIndex,
                                           int ImageIndexOffset, int ImageIndexDefault,
                                           std::string_view FormatString) {
  FDisplayName = DisplayName;
  FFieldIndexes.front() = FieldIndex;
  FColumnWidth = ColumnWidth;
  FFlags = Flags;
  FAlignment = Alignment;
  FImageFieldIndex = ImageFieldIndex;
  FImageIndexOffset = ImageIndexOffset;
  FImageIndexDefault = ImageIndexDefault;
  FFormatString = FormatString;
  return *this;
}

TMemViewColumn& TMemViewColumn::Initialize(std::u16string_view DisplayName, int FieldIndex, int ColumnWidth,
                                           std::string_view Flags, TMemAlignment Alignment) {
  // The flag text is parsed before anything is assigned, so an unknown name throws while the
  // column is still unchanged.
  return Initialize(DisplayName, FieldIndex, ColumnWidth, MemViewColumnFlagsFromString(Flags), Alignment);
}

TMemViewColumn& TMemViewColumn::SetEnumDataset(const IMemDataSet& Values, int ValuesDisplayField, int ValuesIndex) {
  FEnumValues = Values;
  FEnumDisplayField = ValuesDisplayField;
  FEnumIDIndex = ValuesIndex;
  return *this;
}

// Returns false with an empty list when no enumeration dataset is set; otherwise it returns true
// even if OnEnumFilter rejects every record.
bool TMemViewColumn::GetEnumerationStrings(std::vector<TMemEnumerationString>& List) const {
  List.clear();
  if (!FEnumValues) return false;
  for (TMemRecord* rec : FEnumValues->All()) {
    bool accept = true;
    if (OnEnumFilter) OnEnumFilter(rec, accept);
    if (accept) List.push_back({std::u16string(rec->GetUnicodeStringFieldC(FEnumDisplayField).view()), rec});
  }
  return true;
}

bool TMemViewColumn::IsEqual(const TMemViewColumn& Other) const {
  // The enumeration dataset and the event handlers are not part of the comparison.
  return FDisplayName == Other.FDisplayName && FFieldName == Other.FFieldName && FLocale == Other.FLocale &&
         FFormatString == Other.FFormatString && FieldIndex() == Other.FieldIndex() &&
         FHintFieldIndex == Other.FHintFieldIndex && FImageFieldIndex == Other.FImageFieldIndex &&
         FColumnWidth == Other.FColumnWidth && FFlags == Other.FFlags && FAlignment == Other.FAlignment &&
         FImageIndexOffset == Other.FImageIndexOffset;
}

// ---- TMemDataView: source and columns -------------------------------------------------

TMemDataView::TMemDataView(const IMemDataSet& Source, TMemDataViewOptions Options) { SetSource(Source, Options); }

TMemDataView::~TMemDataView() = default;

void TMemDataView::SetSource(const IMemDataSet& ASource, TMemDataViewOptions Options) {
  if (!ASource) throw EDatasetException("DataView: No dataset");
  FSource = ASource;
  // With mvoUseNoIndex, or when the source reports a key index below 0, FIndexFieldType becomes
  // mftNone and records are then identified by their address.
  FIndexID = (Options & mvoUseNoIndex) ? -1 : ASource->GetPrimaryKeyIndex();
  FIndexField = FIndexID >= 0 ? ASource->GetIndexField(FIndexID) : -1;
  FIndexFieldType = FIndexID >= 0 ? ASource->GetFieldType(FIndexField) : mftNone;
  // Setting FLiveCount to -1 makes the next RefreshLiveRecords rebuild its cache.
  FLiveCount = -1;
  MakeRecordStates();
}

void TMemDataView::MakeRecordStates() {
  // Always replaces the previous states dataset. With a key, field 0 holds the key in the source's
  // key type and field 1 holds the state, with index 0 unique on field 0; with mftNone the dataset
  // has no fields and stays empty.
  FRecordStates = CreateMemDataSet("RecordStates");
  if (FIndexFieldType == mftNone) return;
  FRecordStates->AddField(FIndexFieldType, "");
  FRecordStates->AddField(mftInteger, "");
  FRecordStates->AddIndex(0, mitUnorderedUnique);
}

TMemViewColumn* TMemDataView::AddColumn() {
  FColumns.push_back(std::make_unique<TMemViewColumn>());
  return FColumns.back().get();
}

void TMemDataView::AddAllColumns() {
  // Adds one column per source field, named by converting the field's 8-bit name from UTF-8.
  for (int f = 0; f < FSource->GetFieldCount(); ++f)
    AddColumn()->Initialize(Utf8ToUtf16(FSource->GetFieldName(f)), f);
}

bool TMemDataView::IsEqual(const TMemDataView* Other) const {
  // A null view or a different column count is unequal; otherwise the columns are compared
  // pairwise in order.
  if (!Other || Other->FColumns.size() != FColumns.size()) return false;
  for (std::size_t i = 0; i < FColumns.size(); ++i)
    if (!FColumns[i]->IsEqual(*Other->FColumns[i])) return false;
  return true;
}

bool TMemDataView::UpdateDataset(const IMemDataSet& ADataset) {
  // The new dataset must match every existing field by position, type, flags and name; extra
  // trailing fields are allowed.
  if (!ADataset || ADataset->GetFieldCount() < FSource->GetFieldCount()) return false;
  for (int f = 0; f < FSource->GetFieldCount(); ++f) {
    if (FSource->GetFieldType(f) != ADataset->GetFieldType(f) ||
        FSource->GetFieldFlags(f) != ADataset->GetFieldFlags(f) ||
        FSource->GetFieldName(f) != ADataset->GetFieldName(f))
      return false;
  }
  // Columns are kept; only the cache and the record states are reset.
  FSource = ADataset;
  FLiveCount = -1;
  ClearRecordStates();
  return true;
}

TMemViewColumn& TMemDataView::CheckedColumn(int Index) const {
  // An out-of-range index throws instead of returning null.
  if (Index < 0 || Index >= GetColumnCount()) throw EDatasetException("Index out of range");
  return *FColumns[static_cast<std::size_t>(Index)];
}

TMemViewColumn* TMemDataView::GetColumn(int Index) const { return &CheckedColumn(Index); }

void TMemDataView::EnumerateIDs(const TMemEnumerateEvent& OnEnumerate) {
  // FRowCount counts passing rows up to and including the one where OnEnumerate sets go to false,
  // so after an early stop it is not the total.
  FRowCount = 0;
  for (TMemRecord* rec : FSource->All()) {
    bool pass = true;
    if (FFilter) FFilter(rec, pass);
    if (!pass) continue;
    ++FRowCount;
    bool go = true;
    OnEnumerate(rec, go);
    if (!go) break;
  }
}

// ---- keys and records -----------------------------------------------------------------

TMemRecord* TMemDataView::GetRecord(int32_t ID) const {
  switch (FIndexFieldType) {
    case mftInteger: return FSource->ByInteger(FIndexID, ID);
    // Word and byte keys outside their range return null instead of wrapping; for example, 70000
    // with a word key does not look up 4464.
    case mftWord: return ID < 0 || ID > 0xFFFF ? nullptr : FSource->ByWord(FIndexID, uint16_t(ID));
    case mftByte: return ID < 0 || ID > 0xFF ? nullptr : FSource->ByByte(FIndexID, uint8_t(ID));
    default: return nullptr;
  }
}

TMemRecord* TMemDataView::GetRecord(int64_t ID) const {
  // Each typed overload returns null unless the view's key type matches exactly.
  return FIndexFieldType == mftInt64 ? FSource->ByInt64(FIndexID, ID) : nullptr;
}
TMemRecord* TMemDataView::GetRecord(std::string_view ID) const {
  return FIndexFieldType == mftAnsiString ? FSource->ByAnsiString(FIndexID, ID) : nullptr;
}
TMemRecord* TMemDataView::GetRecord(std::u16string_view ID) const {
  return FIndexFieldType == mftUnicodeString ? FSource->ByUnicodeString(FIndexID, ID) : nullptr;
}
TMemRecord* TMemDataView::GetRecord(const TGUID& ID) const {
  return FIndexFieldType == mftGUID ? FSource->ByGUID(FIndexID, ID) : nullptr;
}

TMemRecord* TMemDataView::GetRecordByKey(const TMemViewKey& Key) const {
  if (FIndexFieldType == mftNone) {
    // With no key, the int64 holds a record address produced by KeyOf, and it is used only if
    // ContainsRecord finds that record still in the source.
    auto* address = std::get_if<int64_t>(&Key);
    if (!address) return nullptr;
    auto* rec = reinterpret_cast<TMemRecord*>(static_cast<uintptr_t>(*address));
    return ContainsRecord(rec) ? rec : nullptr;
  }
  if (auto* i = std::get_if<int64_t>(&Key)) {
    if (FIndexFieldType == mftInt64) return GetRecord(*i);
    // Narrowing to int32 happens only after this range check; for example, 2^31 returns null.
    if (*i < INT32_MIN || *i > INT32_MAX) return nullptr;
    return GetRecord(static_cast<int32_t>(*i));
  }
  if (auto* a = std::get_if<TAnsiString>(&Key)) return GetRecord(a->view());
  if (auto* u = std::get_if<TUnicodeString>(&Key)) return GetRecord(u->view());
  if (auto* g = std::get_if<TGUID>(&Key)) return GetRecord(*g);
  return nullptr;
}

TMemViewKey TMemDataView::KeyOf(const TMemRecord* Rec) const {
  // A null record gives a default-constructed key.
  if (!Rec) return {};
  switch (FIndexFieldType) {
    case mftNone: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(Rec));
    case mftInteger: return int64_t(Rec->GetIntField(FIndexField));
    case mftInt64: return Rec->GetInt64Field(FIndexField);
    case mftWord: return int64_t(Rec->GetWordField(FIndexField));
    case mftByte: return int64_t(Rec->GetByteField(FIndexField));
    case mftAnsiString: return Rec->GetAnsiStringField(FIndexField);
    case mftUnicodeString: return Rec->GetUnicodeStringField(FIndexField);
    case mftGUID: return Rec->GetGUIDField(FIndexField);
    default: return {};
  }
}

void TMemDataView::RefreshLiveRecords() const {
  const TMemDataSet* ds = FSource.get();
  // The sorted address list is rebuilt only when the count, first record or last record differs
  // from the last snapshot; if all three match, the old list is reused.
  if (FLiveCount == ds->GetRecordCount() && FLiveFirst == ds->First() && FLiveLast == ds->Last()) return;
  FLiveRecords.clear();
  FLiveRecords.reserve(static_cast<std::size_t>(ds->GetRecordCount()));
  for (const TMemRecord* r = ds->First(); r; r = r->Next()) FLiveRecords.push_back(r);
  // Sorting by pointer value makes the binary_search in ContainsRecord possible.
  std::sort(FLiveRecords.begin(), FLiveRecords.end());
  FLiveCount = ds->GetRecordCount();
  FLiveFirst = ds->First();
  FLiveLast = ds->Last();
}

bool TMemDataView::ContainsRecord(const TMemRecord* Rec) const {
  if (!Rec) return false;
  // With a key, a record is contained when a lookup by its own key returns that same record.
  if (FIndexFieldType != mftNone) return GetRecordByKey(KeyOf(Rec)) == Rec;
  RefreshLiveRecords();
  return std::binary_search(FLiveRecords.begin(), FLiveRecords.end(), Rec);
}

// ---- record states ------------------------------------------------------------------------

TMemRecord* TMemDataView::StateEntry(const TMemViewKey& Key) const {
  TMemDataSet* st = FRecordStates.get();
  // Without a key, or when no states are stored, the lookup is skipped and null is returned.
  if (FIndexFieldType == mftNone || st->GetRecordCount() == 0) return nullptr;
  if (auto* i = std::get_if<int64_t>(&Key)) {
    // An int64 key is cast to the width of the view's key type before the lookup.
    switch (FIndexFieldType) {
      case mftInt64: return st->ByInt64(0, *i);
      case mftInteger: return st->ByInteger(0, static_cast<int32_t>(*i));
      case mftWord: return st->ByWord(0, static_cast<uint16_t>(*i));
      case mftByte: return st->ByByte(0, static_cast<uint8_t>(*i));
      default: return nullptr;
    }
  }
  if (auto* a = std::get_if<TAnsiString>(&Key))
    return FIndexFieldType == mftAnsiString ? st->ByAnsiString(0, a->view()) : nullptr;
  if (auto* u = std::get_if<TUnicodeString>(&Key))
    return FIndexFieldType == mftUnicodeString ? st->ByUnicodeString(0, u->view()) : nullptr;
  if (auto* g = std::get_if<TGUID>(&Key)) return FIndexFieldType == mftGUID ? st->ByGUID(0, *g) : nullptr;
  return nullptr;
}

// A stored state takes priority; otherwise the result is mrsUnchanged if the key finds a source
// record and mrsUnknown if it does not.
TMemRecordState TMemDataView::GetRecordState(const TMemViewKey& Key) const {
  if (FIndexFieldType == mftNone) return mrsUnknown;
  if (TMemRecord* e = StateEntry(Key)) return TMemRecordState(e->GetIntField(1));
  return GetRecordByKey(Key) ? mrsUnchanged : mrsUnknown;
}

// The record is not checked against the source, so any record without an entry reports
// mrsUnchanged.
TMemRecordState TMemDataView::GetRecordState(const TMemRecord* Rec) const {
  if (!Rec || FIndexFieldType == mftNone) return mrsUnknown;
  if (TMemRecord* e = StateEntry(KeyOf(Rec))) return TMemRecordState(e->GetIntField(1));
  return mrsUnchanged;
}

void TMemDataView::SetRecordState(const TMemViewKey& Key, TMemRecordState State) {
  // The key's alternative must fit the index type; the int64 alternative serves all four integer
  // key types.
  const bool matches = (std::holds_alternative<int64_t>(Key) &&
                        (FIndexFieldType == mftInteger || FIndexFieldType == mftInt64 || FIndexFieldType == mftWord ||
                         FIndexFieldType == mftByte)) ||
                       (std::holds_alternative<TAnsiString>(Key) && FIndexFieldType == mftAnsiString) ||
                       (std::holds_alternative<TUnicodeString>(Key) && FIndexFieldType == mftUnicodeString) ||
                       (std::holds_alternative<TGUID>(Key) && FIndexFieldType == mftGUID);
  if (!matches) throw EDatasetException("Wrong index type");
  TMemRecord* entry = StateEntry(Key);
  // Unknown and Unchanged are never stored: setting either one removes any entry, so the states
  // dataset holds only marked records.
  if (State == mrsUnknown || State == mrsUnchanged) {
    if (entry) entry->Free();
    return;
  }
  if (!entry) {
    // The key is written only when a new entry is created; an existing entry keeps its key and
    // only field 1 changes.
    entry = FRecordStates->AddRecord({});
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, int64_t>) {
            // Int64 keys are stored whole; the other integer types are cast to int32 and stored
            // through SetIntFieldC.
            if (FIndexFieldType == mftInt64) entry->SetInt64Field(0, k);
            else entry->SetIntFieldC(0, static_cast<int32_t>(k));
          } else if constexpr (std::is_same_v<K, TAnsiString>) {
            entry->SetAnsiStringField(0, k);
          } else if constexpr (std::is_same_v<K, TUnicodeString>) {
            entry->SetUnicodeStringField(0, k);
          } else if constexpr (std::is_same_v<K, TGUID>) {
            entry->SetGUIDField(0, k);
          }
        },
        Key);
  }
  entry->SetIntField(1, State);
}

void TMemDataView::SetRecordState(TMemRecord* Rec, TMemRecordState State) {
  if (!Rec) throw EDatasetException("DataView: No record");
  if (FIndexFieldType == mftNone) throw EDatasetException("Wrong index type");
  SetRecordState(KeyOf(Rec), State);
}

// Walks the state entries in dataset order, starting after Previous's entry. States is a bit mask
// with bit n for state n; for example, (1 << mrsChanged) | (1 << mrsAdded) selects both. The first
// match is returned as a source record.
TMemRecord* TMemDataView::GetRecordByState(TMemRecord* Previous, TMemRecordStates States) const {
  if (FIndexFieldType == mftNone) return nullptr;
  TMemRecord* entry = FRecordStates->First();
  if (Previous) {
    TMemRecord* prev = StateEntry(KeyOf(Previous));
    // If Previous has no state entry, the walk ends and null is returned.
    entry = prev ? prev->Next() : nullptr;
  }
  for (; entry; entry = entry->Next()) {
    if (!(States & (1u << entry->GetIntField(1)))) continue;
    TMemViewKey key;
    switch (FIndexFieldType) {
      case mftInt64: key = entry->GetInt64Field(0); break;
      case mftAnsiString: key = entry->GetAnsiStringField(0); break;
      case mftUnicodeString: key = entry->GetUnicodeStringField(0); break;
      case mftGUID: key = entry->GetGUIDField(0); break;
      // Integer, word and byte keys are read back through GetInt64FieldC into the int64
      // alternative, matching how GetRecordByKey expects them.
      default: key = entry->GetInt64FieldC(0); break;
    }
    return GetRecordByKey(key);
  }
  return nullptr;
}

// Rebuilding the states dataset drops every entry.
void TMemDataView::ClearRecordStates() { MakeRecordStates(); }

IMemDataView CreateDataView(const IMemDataSet& Source, TMemDataViewOptions Options) {
  // A null source throws here, before a view is created.
  if (!Source) throw EDatasetException("DataView: No dataset");
  return MakeRef<TMemDataView>(Source, Options);
}

}  // namespace kvt
