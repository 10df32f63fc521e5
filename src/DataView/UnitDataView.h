#pragma once
// A view over one dataset: the columns a grid or a printed table shows, a row filter,
// the key by which rows are identified, per-row edit states, and the conversion of
// cell values to display text and of edited text back to field values.
//
// This header needs no Qt at all: the grid (UnitDataSetList) and the report builder
// both read a view through it.
//
//   IMemDataView view = CreateDataView(counts);
//   view->AddColumn()->Initialize(u"When", 1, 120, cfIsDateTime | cfDefaultSorted, taLeftJustify)
//       .SetFormatString("dd-mm-yyyy hh:nn");
//   std::u16string text = view->GetDisplayString(rec, 0);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "DataSet/UnitDataSet.h"

class QPainter;

namespace kvt {

// ---- column flags (bit n of the stored mask is the flag of ordinal n) -------------
enum TMemViewColumnFlag : uint8_t {
  cfInvisible,
  cfHidden,
  cfUnsortable,
  cfDefaultDescending,
  cfLookup,
  cfHideZeroValues,
  cfIsDateTime,
  cfIsDateTimeUTC,
  cfIsIdentifier,
  cfEditable,
  cfFixed,
  cfAlwaysOnTop,
  cfDefaultSorted,
  cfAutoSize,
  cfIsSystemTime,
  cfIsSystemTimeUTC,
  cfShowDataAsHint,
  cfValueInCents,
  cfFormatFloat,
  cfAnsiStringIsUTF8,
  cfSortOnValue,
  cfNaturalCompare
};
inline constexpr int MemViewColumnFlagCount = 22;

class TMemViewColumnFlags {
public:
  constexpr TMemViewColumnFlags() noexcept = default;
  constexpr TMemViewColumnFlags(TMemViewColumnFlag f) noexcept : FMask(1u << f) {}
  static constexpr TMemViewColumnFlags FromMask(uint32_t mask) noexcept {
    TMemViewColumnFlags r;
    r.FMask = mask & ((1u << MemViewColumnFlagCount) - 1);
    return r;
  }
  constexpr uint32_t Mask() const noexcept { return FMask; }
  constexpr bool Has(TMemViewColumnFlag f) const noexcept { return (FMask >> f) & 1u; }
  constexpr TMemViewColumnFlags operator|(TMemViewColumnFlags o) const noexcept { return FromMask(FMask | o.FMask); }
  constexpr TMemViewColumnFlags& operator|=(TMemViewColumnFlags o) noexcept { return *this = *this | o; }
  constexpr TMemViewColumnFlags Without(TMemViewColumnFlag f) const noexcept { return FromMask(FMask & ~(1u << f)); }
  friend constexpr bool operator==(TMemViewColumnFlags, TMemViewColumnFlags) noexcept = default;

private:
  uint32_t FMask = 0;
};
constexpr TMemViewColumnFlags operator|(TMemViewColumnFlag a, TMemViewColumnFlag b) noexcept {
  return TMemViewColumnFlags(a) | TMemViewColumnFlags(b);
}

// "Invisible, DefaultSorted" from the set; the parse raises EDatasetException
// ("Unknown name in set [cfX]", "Unknown character in set string").
std::string MemViewColumnFlagsToString(TMemViewColumnFlags flags);
TMemViewColumnFlags MemViewColumnFlagsFromString(std::string_view text);

enum TMemAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };

enum TMemRecordState : uint8_t {
  mrsUnknown,
  mrsUnchanged,
  mrsChanged,
  mrsSaved,
  mrsConflict,
  mrsAdded,
  mrsDeleted
};
using TMemRecordStates = uint8_t;  // bit n = state n
constexpr TMemRecordStates RecordStateSet(std::initializer_list<TMemRecordState> states) noexcept {
  TMemRecordStates s = 0;
  for (TMemRecordState st : states) s = TMemRecordStates(s | (1u << st));
  return s;
}

// A row's check box in a grid.
enum TdlCheckState : uint8_t { dlUnchecked, dlChecked, dlMixed };

// Colours are 0x00RRGGBB; ClNone means "no colour".
using TColor = uint32_t;
inline constexpr TColor ClNone = 0x1FFFFFFF;
constexpr TColor RGBColor(int r, int g, int b) noexcept { return TColor((r << 16) | (g << 8) | b); }
// The background of a row in a state (ClNone for unknown and unchanged).
TColor RecordStateColor(TMemRecordState state) noexcept;

// A cell rectangle for owner drawing (right and bottom exclusive).
struct TCellRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

class TMemViewColumn;

// Events. Plain callables, so owners may bind lambdas that capture their frame.
using TMemDisplayStringEvent = std::function<void(TMemViewColumn& Sender, TMemRecord* Rec, std::u16string& Text)>;
using TMemDisplayImageEvent = std::function<void(TMemViewColumn& Sender, TMemRecord* Rec, int& ImageIndex)>;
using TMemCellBackground = std::function<void(TMemViewColumn& Sender, TMemRecord* Rec, TColor& Color)>;
using TMemCellOwnerDraw = std::function<void(TMemViewColumn& Sender, TMemRecord* Rec, QPainter* Canvas, TCellRect Rect)>;
using TMemViewClickEvent = std::function<void(TMemViewColumn& Sender, TMemRecord* Rec)>;
using TMemDataEvent = std::function<void(TMemRecord* Rec, bool& Continue)>;
using TMemViewFilterEvent = std::function<void(TMemRecord* Rec, bool& Continue)>;
using TMemViewEditEvent = std::function<void(TMemRecord* Rec, int Column)>;
using TMemEnumerateEvent = std::function<void(TMemRecord* Rec, bool& Continue)>;

// One entry of a lookup list: the display text and the lookup record.
struct TMemEnumerationString {
  std::u16string Text;
  TMemRecord* Record = nullptr;
};

// ---- one displayed column ------------------------------------------------------
class TMemViewColumn {
public:
  TMemViewColumn();

  TMemViewColumn& Initialize(std::u16string_view DisplayName, int FieldIndex, int ColumnWidth = 75,
                             TMemViewColumnFlags Flags = {}, TMemAlignment Alignment = taLeftJustify,
                             int ImageFieldIndex = -1, int ImageIndexOffset = 0, int ImageIndexDefault = -1,
                             std::string_view FormatString = {});
  TMemViewColumn& Initialize(std::u16string_view DisplayName, int FieldIndex, int ColumnWidth,
                             std::string_view Flags, TMemAlignment Alignment = taLeftJustify);
  TMemViewColumn& SetEnumDataset(const IMemDataSet& Values, int ValuesDisplayField, int ValuesIndex);
  void AddCoalesceFieldIndex(int AFieldIndex) { FFieldIndexes.push_back(AFieldIndex); }
  // False without a lookup dataset; otherwise the texts of the accepted lookup records.
  bool GetEnumerationStrings(std::vector<TMemEnumerationString>& List) const;
  bool IsEqual(const TMemViewColumn& Other) const;

  int FieldIndex() const noexcept { return FFieldIndexes.front(); }
  void SetFieldIndex(int v) { FFieldIndexes.front() = v; }
  const std::vector<int>& FieldIndexes() const noexcept { return FFieldIndexes; }
  int HintFieldIndex() const noexcept { return FHintFieldIndex; }
  void SetHintFieldIndex(int v) { FHintFieldIndex = v; }
  int ImageFieldIndex() const noexcept { return FImageFieldIndex; }
  int ColumnWidth() const noexcept { return FColumnWidth; }
  void SetColumnWidth(int v) { FColumnWidth = v; }
  TMemAlignment Alignment() const noexcept { return FAlignment; }
  void SetAlignment(TMemAlignment v) { FAlignment = v; }
  int ImageIndexDefault() const noexcept { return FImageIndexDefault; }
  int ImageIndexOffset() const noexcept { return FImageIndexOffset; }
  TMemViewColumnFlags Flags() const noexcept { return FFlags; }
  void SetFlags(TMemViewColumnFlags v) { FFlags = v; }
  bool Has(TMemViewColumnFlag f) const noexcept { return FFlags.Has(f); }
  std::string FlagsAsString() const { return MemViewColumnFlagsToString(FFlags); }
  void SetFlagsAsString(std::string_view v) { FFlags = MemViewColumnFlagsFromString(v); }
  int MaxLength() const noexcept { return FMaxLength; }
  void SetMaxLength(int v) { FMaxLength = v; }
  const std::u16string& DisplayName() const noexcept { return FDisplayName; }
  void SetDisplayName(std::u16string_view v) { FDisplayName = v; }
  const std::u16string& TableName() const noexcept { return FTableName; }
  void SetTableName(std::u16string_view v) { FTableName = v; }
  const std::u16string& FieldName() const noexcept { return FFieldName; }
  void SetFieldName(std::u16string_view v) { FFieldName = v; }
  const std::string& FormatString() const noexcept { return FFormatString; }
  TMemViewColumn& SetFormatString(std::string_view v) {
    FFormatString = v;
    return *this;
  }
  int Tag() const noexcept { return FTag; }
  void SetTag(int v) { FTag = v; }

  // The locale: a code (empty = the program's own settings) and the separators and
  // patterns that format numbers, amounts and dates. Until the locale table is wired
  // in, a code keeps the settings last handed to SetFormatSettings.
  const std::string& Locale() const noexcept { return FLocale; }
  void SetLocale(std::string_view Code) { FLocale = Code; }
  const TFormatSettings& FormatSettings() const noexcept { return FFormatSettings; }
  void SetFormatSettings(const TFormatSettings& v) { FFormatSettings = v; }

  const IMemDataSet& EnumValues() const noexcept { return FEnumValues; }
  int EnumValueIDIndex() const noexcept { return FEnumIDIndex; }
  int EnumValueDisplayField() const noexcept { return FEnumDisplayField; }

  TMemDisplayStringEvent OnGetDisplayString;
  TMemDisplayImageEvent OnGetImageIndex;
  TMemCellBackground OnGetCellBackground;
  TMemCellOwnerDraw OnGetCellOwnerDraw;
  TMemViewClickEvent OnCellDblClick;
  TMemDisplayStringEvent OnFixedHint;
  TMemDataEvent OnEnumFilter;

private:
  friend class TMemDataView;

  std::u16string FDisplayName;
  std::u16string FTableName, FFieldName;
  std::string FLocale;
  TFormatSettings FFormatSettings;
  std::string FFormatString;
  std::vector<int> FFieldIndexes{-1};
  int FHintFieldIndex = -1;
  int FImageFieldIndex = -1;
  int FColumnWidth = 75;
  TMemViewColumnFlags FFlags;
  int FTag = 0;
  TMemAlignment FAlignment = taLeftJustify;
  int FImageIndexDefault = -1;
  int FImageIndexOffset = 0;
  IMemDataSet FEnumValues;
  int FEnumIDIndex = -1;
  int FEnumDisplayField = 0;
  int FMaxLength = 0;
};

// ---- keys -------------------------------------------------------------------------
// The value that identifies a row: the key field's value (integer, word and byte keys
// widened to 64 bits) or, for a view without key, the record's address as a number.
using TMemViewKey = std::variant<std::monostate, int64_t, TAnsiString, TUnicodeString, TGUID>;

enum TMemDataViewOption : uint8_t { mvoUseNoIndex = 1 };
using TMemDataViewOptions = uint8_t;

class TMemDataView;
using IMemDataView = TRef<TMemDataView>;

// ---- the view -----------------------------------------------------------------------
class TMemDataView : public TRefCounted {
public:
  TMemDataView(const IMemDataSet& Source, TMemDataViewOptions Options);
  ~TMemDataView() override;

  void SetSource(const IMemDataSet& ASource, TMemDataViewOptions Options = 0);
  TMemViewColumn* AddColumn();
  void AddAllColumns();
  bool IsEqual(const TMemDataView* Other) const;
  bool UpdateDataset(const IMemDataSet& ADataset);

  std::u16string GetDisplayString(TMemRecord* Rec, int Index) const;
  std::u16string GetEditString(TMemRecord* Rec, int Index) const { return GetDisplayString(Rec, Index); }
  void SetEditString(TMemRecord* Rec, int Index, std::u16string_view Text);
  std::u16string GetHintString(TMemRecord* Rec, int Index) const;
  int GetImageIndex(TMemRecord* Rec, int Index) const;
  TColor GetCellBackground(TMemRecord* Rec, int Index, TColor Default) const;
  bool GetCellOwnerDraw(TMemRecord* Rec, int Index, QPainter* Canvas, TCellRect Rect) const;

  // The source record with that key; none without a key or for another key type.
  TMemRecord* GetRecord(int32_t ID) const;
  TMemRecord* GetRecord(int64_t ID) const;
  TMemRecord* GetRecord(std::string_view ID) const;
  TMemRecord* GetRecord(std::u16string_view ID) const;
  TMemRecord* GetRecord(const TGUID& ID) const;
  // The record a stored key names, or none when it is gone.
  TMemRecord* GetRecordByKey(const TMemViewKey& Key) const;
  // The key of a record (for a view without key, its address).
  TMemViewKey KeyOf(const TMemRecord* Rec) const;

  TMemRecordState GetRecordState(const TMemViewKey& Key) const;
  TMemRecordState GetRecordState(const TMemRecord* Rec) const;
  void SetRecordState(const TMemViewKey& Key, TMemRecordState State);
  void SetRecordState(TMemRecord* Rec, TMemRecordState State);
  TMemRecord* GetRecordByState(TMemRecord* Previous, TMemRecordStates States) const;
  void ClearRecordStates();
  const IMemDataSet& RecordStates() const noexcept { return FRecordStates; }

  const TMemViewFilterEvent& GetFilterEvent() const noexcept { return FFilter; }
  void SetFilterEvent(TMemViewFilterEvent Event) { FFilter = std::move(Event); }
  const TMemViewEditEvent& GetEditEvent() const noexcept { return FEdit; }
  void SetEditEvent(TMemViewEditEvent Event) { FEdit = std::move(Event); }

  TMemViewColumn* GetColumn(int Index) const;
  int GetColumnCount() const noexcept { return static_cast<int>(FColumns.size()); }
  int GetRowCount() const noexcept { return FRowCount; }
  const IMemDataSet& GetDataSet() const noexcept { return FSource; }
  bool GetFiltered() const noexcept { return FSource && FRowCount < FSource->GetRecordCount(); }
  TMemFieldType GetIndexType() const noexcept { return FIndexFieldType; }
  int GetIndexField() const noexcept { return FIndexField; }
  int GetIndexID() const noexcept { return FIndexID; }

  void EnumerateIDs(const TMemEnumerateEvent& OnEnumerate);

  // True when Rec is a record of the source (a view without key checks addresses it
  // kept from an earlier walk).
  bool ContainsRecord(const TMemRecord* Rec) const;

private:
  std::u16string FormatValue(const TMemViewColumn& Column, TMemRecord* Rec, int Field, bool UseLookup) const;
  std::u16string LookupText(const TMemViewColumn& Column, TMemRecord* Rec, int Field) const;
  TMemViewColumn& CheckedColumn(int Index) const;
  void MakeRecordStates();
  TMemRecord* StateEntry(const TMemViewKey& Key) const;
  void RefreshLiveRecords() const;

  IMemDataSet FSource;
  int FIndexID = -1;
  int FIndexField = -1;
  TMemFieldType FIndexFieldType = mftNone;
  int FRowCount = 0;
  std::vector<std::unique_ptr<TMemViewColumn>> FColumns;
  TMemViewFilterEvent FFilter;
  TMemViewEditEvent FEdit;
  IMemDataSet FRecordStates;
  // Keyless views: addresses of the source's records at the last check, refreshed
  // when the record count or the ends of the list moved.
  mutable std::vector<const TMemRecord*> FLiveRecords;
  mutable int FLiveCount = -1;
  mutable const TMemRecord* FLiveFirst = nullptr;
  mutable const TMemRecord* FLiveLast = nullptr;
};

// Raises "DataView: No dataset" without a dataset.
IMemDataView CreateDataView(const IMemDataSet& Source, TMemDataViewOptions Options = 0);

}  // namespace kvt
