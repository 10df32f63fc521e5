// The weight table's record class: fields, derived values, package slots, and the
// encoding of one record as a binary entry and back.
#include <algorithm>
#include <cmath>

#include "DataSet/UnitStrings.h"
#include "Device/Scale/UnitDI4720HandlerDenomInternal.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

namespace denom_detail {

namespace {

using TNames = std::array<std::string, PackageKindCount>;

// Appends each kind number to the prefix, so index 0 holds kind 247 and index 8 kind 255; with
// "CContent" the array runs from "CContent247" to "CContent255".
TNames MakeNames(std::string_view Prefix) {
  TNames names;
  for (int k = 0; k < PackageKindCount; ++k) names[k] = std::string(Prefix) + std::to_string(FirstPackageKind + k);
  return names;
}

// CheckKind runs before indexing, so a kind outside 247-255 asserts instead of reading past the
// array; kind 250 maps to index 3.
const std::string& NameOf(const TNames& Names, int Kind) {
  CheckKind(Kind);
  return Names[static_cast<std::size_t>(Kind - FirstPackageKind)];
}

// Also true when Count is 0, because all_of over an empty range is true. Callers use it to spot
// blank (all 0x00) or erased (all 0xFF) byte groups.
bool AllBytes(const uint8_t* Bytes, std::size_t Count, uint8_t Value) noexcept {
  return std::all_of(Bytes, Bytes + Count, [Value](uint8_t b) { return b == Value; });
}

// A (weight, deviation) pair: weight x 1000 and deviation x 100000, rounded to nearest
// (ties to even), big-endian; only for 0 <= weight <= 50 and 0 <= deviation <= 0.5.
bool WritePair(uint8_t* At, double Weight, double Deviation) noexcept {
  // The range check runs before any byte is written. The limits keep both 16-bit values in range:
  // weight 50 gives 50000, deviation 0.5 gives 50000, both below 0xFFFF.
  if (!TDenom4720::IsValidWeight(Weight) || !TDenom4720::IsValidDeviation(Deviation)) return false;
  WriteBE16(At, static_cast<uint32_t>(std::nearbyint(Weight * 1000)));
  WriteBE16(At + 2, static_cast<uint32_t>(std::nearbyint(Deviation * 100000)));
  return true;
}

// Reverses WritePair: a raw 7500 reads as weight 7.5 and a raw 125 as deviation 0.00125.
void ReadPair(TMemRecord& Record, const uint8_t* At, int WeightField, int DeviationField) {
  Record.SetDoubleFieldC(WeightField, ReadBE16(At) / 1000.0);
  Record.SetDoubleFieldC(DeviationField, ReadBE16(At + 2) / 100000.0);
}

bool IsCoinKind(int Kind) noexcept { return Kind >= 247 && Kind <= 252; }

}  // namespace

// Each table is a function-local static built once on first use, so the returned references stay
// valid for the rest of the program.
const std::string& ContentName(int Kind) { static const TNames n = MakeNames("CContent"); return NameOf(n, Kind); }
const std::string& Content2Name(int Kind) { static const TNames n = MakeNames("CContent2"); return NameOf(n, Kind); }
const std::string& WeightRefName(int Kind) { static const TNames n = MakeNames("CWeightRef"); return NameOf(n, Kind); }
const std::string& SDRefName(int Kind) { static const TNames n = MakeNames("CSDRef"); return NameOf(n, Kind); }
const std::string& WeightCalName(int Kind) { static const TNames n = MakeNames("CWeightCal"); return NameOf(n, Kind); }
const std::string& SDCalName(int Kind) { static const TNames n = MakeNames("CSDCal"); return NameOf(n, Kind); }

// A bad kind raises an assertion, unlike a bad value, which raises EDenom4720Error.
void CheckKind(int Kind) {
  if (Kind < FirstPackageKind || Kind > LastPackageKind)
    RaiseAssertion(Format("Package kind out of range: %d", Kind), DI4720Module);
}

// Every field is looked up by name. A negative index marks a field the dataset lacks, and later
// code checks for that (HasWeights, Complete, the >= 0 tests) before using it.
TDenom4720Fields TDenom4720Fields::Of(const TMemDataSet& DataSet) {
  TDenom4720Fields f;
  auto field = [&](std::string_view Name) { return DataSet.GetFieldIndex(Name); };
  f.Key = field("Key");
  // The index on Key is looked up only when the field exists. When it is negative, FindByKey scans
  // the records instead.
  f.KeyIndex = f.Key >= 0 ? DataSet.GetIndexByField(f.Key) : -1;
  f.WeightRef1 = field("WeightRef1"), f.SDRef1 = field("SDRef1"), f.WeightCal1 = field("WeightCal1");
  f.SDCal1 = field("SDCal1"), f.WeightRef2 = field("WeightRef2"), f.SDRef2 = field("SDRef2");
  f.WeightCal2 = field("WeightCal2"), f.SDCal2 = field("SDCal2"), f.MoneyValue = field("MoneyValue");
  f.Typ = field("Typ"), f.Currency = field("Currency"), f.Value = field("Value"), f.Active = field("Active");
  // DerivedStored is true only when Typ is a plain stored field. In that case StoreDerived must
  // write Typ, Currency, Value and Active itself. Datasets from CreateDataset compute these fields
  // from the key instead.
  f.DerivedStored = f.Typ >= 0 && !DataSet.GetFieldDescriptor(f.Typ).IsCalculated();
  for (int k = FirstPackageKind; k <= LastPackageKind; ++k) {
    TPackageFields& p = f.Packages[static_cast<std::size_t>(k - FirstPackageKind)];
    p = {field(ContentName(k)), field(WeightRefName(k)), field(SDRefName(k)),
         field(WeightCalName(k)), field(SDCalName(k)), field(Content2Name(k))};
  }
  return f;
}

// The minimum is non-negative only when every listed field exists. One missing field makes
// ParseEntry refuse every entry.
bool TDenom4720Fields::HasWeights() const noexcept {
  return std::min({Key, WeightRef1, SDRef1, WeightCal1, SDCal1, WeightRef2, SDRef2, WeightCal2, SDCal2, MoneyValue}) >= 0;
}

const TPackageFields& TDenom4720Fields::Package(int Kind) const {
  CheckKind(Kind);
  return Packages[static_cast<std::size_t>(Kind - FirstPackageKind)];
}

// A missing Key field and a null key both give nullopt, so EncodeEntry produces nothing for such a
// record.
std::optional<int32_t> KeyOf(const TMemRecord& Record, const TDenom4720Fields& Fields) {
  if (Fields.Key < 0 || Record.GetNull(Fields.Key)) return std::nullopt;
  return Record.GetIntFieldD(Fields.Key, 0);
}

// The type is the top byte of the word; for example, key 0x81000000 (negative as int32) becomes
// word 0x01000000, which is type 1.
uint8_t TypOfKey(int32_t Key) noexcept { return static_cast<uint8_t>(TDenom4720::KeyToWord(Key) >> 24); }

std::string CurrencyOfKey(int32_t Key) { return UnpackCurrency(TDenom4720::KeyToWord(Key) >> 8); }

// Coins and the types ItemCup to ItemAutobag divide by 10000. Notes and ItemBundle and above
// divide by 100. Anything else divides by 1000. The coin range is tested first. If the code gave
// mantissa 500 and power 10, the product 5000 would give 0.5 for a coin and 50 for a note.
double DenomValueOfKey(int32_t Key) noexcept {
  const auto code = static_cast<uint8_t>(TDenom4720::KeyToWord(Key));
  const uint8_t typ = TypOfKey(Key);
  const auto thousandths = static_cast<double>(CodeMantissaThousandths(code) * CodePower(code));
  if (typ == ItemCoin || (typ >= ItemCup && typ <= ItemAutobag)) return thousandths / 10000.0;
  if (typ == ItemNote || typ >= ItemBundle) return thousandths / 100.0;
  return thousandths / 1000.0;
}

// Without a key index this is a linear scan. Comparing the optional with Key means records with a
// null key never match.
TMemRecord* FindByKey(TMemDataSet& DataSet, const TDenom4720Fields& Fields, int32_t Key) {
  if (Fields.KeyIndex >= 0) return DataSet.ByInteger(Fields.KeyIndex, Key);
  for (TMemRecord* r = DataSet.First(); r; r = r->Next())
    if (KeyOf(*r, Fields) == Key) return r;
  return nullptr;
}

// Splits the stored marker x 1000 + content, so 3250 becomes marker 3 and content 250. A null
// field reads as 0 and gives {0, 0}.
TSlot ReadSlot(const TMemRecord& Record, int Field) {
  const int value = Record.GetWordFieldD(Field, 0);
  return {value / 1000, value % 1000};
}

// Content is capped at 999 so that the division and remainder in ReadSlot give back the same pair.
void WriteSlot(TMemRecord& Record, int Field, TSlot Slot) {
  if (Slot.Content < 0 || Slot.Content > MaxPackageContent)
    throw EDenom4720Error(Format("Package content %d out of range: a package holds at most %d pieces", Slot.Content,
                                 MaxPackageContent));
  // The whole value must fit a 16-bit word, so with content 535 the largest marker is 65 (65 x
  // 1000 + 535 = 65535).
  if (Slot.Marker < 0 || Slot.Value() > 0xFFFF)
    throw EDenom4720Error(Format("Package marker %d out of range with content %d", Slot.Marker, Slot.Content));
  Record.SetWordFieldC(Field, static_cast<uint16_t>(Slot.Value()));
}

// A null field reads as 0, so an empty reference weight encodes as zero bytes and makes
// EncodeEntry leave the regular entry out.
double ReadDouble(const TMemRecord& Record, int Field) { return Record.GetDoubleFieldD(Field, 0); }

// The pending flag of a TDenom4720 record; the key's flag for a record of another class.
bool PendingActive(const TMemRecord& Record, int32_t Key) {
  // The static_cast is made only after confirming the record class. Other classes have no pending
  // flag, so bit 23 of the key answers instead.
  if (Record.DataSet()->GetRecordClass() == MemRecordClass<TDenom4720>())
    return static_cast<const TDenom4720&>(Record).FNewActive;
  return (TDenom4720::KeyToWord(Key) & 0x800000) != 0;
}

// On other record classes nothing is stored, and the flag lives only in the key.
void SetNewActive(TMemRecord& Record, bool Value) {
  if (Record.DataSet()->GetRecordClass() == MemRecordClass<TDenom4720>())
    static_cast<TDenom4720&>(Record).FNewActive = Value;
}

void StoreDerived(TMemRecord& Record, const TDenom4720Fields& Fields) {
  if (!Fields.DerivedStored) return;
  // A null key is treated as key 0, which is word 0x80000000 and type 0x80. That type is above
  // ItemNote, so Currency and Value become null.
  const int32_t key = KeyOf(Record, Fields).value_or(0);
  const uint8_t typ = TypOfKey(key);
  Record.SetByteFieldC(Fields.Typ, typ);
  // Currency and Value exist only up to ItemNote, the same rule CalcCurrency and CalcValue apply.
  const bool coinOrNote = typ <= ItemNote;
  if (Fields.Currency >= 0) {
    if (coinOrNote) Record.SetUtf8FieldC(Fields.Currency, CurrencyOfKey(key));
    else Record.SetNull(Fields.Currency);
  }
  if (Fields.Value >= 0) {
    if (coinOrNote) Record.SetDoubleFieldC(Fields.Value, DenomValueOfKey(key));
    else Record.SetNull(Fields.Value);
  }
  if (Fields.Active >= 0) Record.SetBoolFieldC(Fields.Active, PendingActive(Record, key));
}

bool ParseEntry(TMemRecord& Record, const TDenom4720Fields& Fields, std::span<const uint8_t> Entry) {
  if (!Fields.HasWeights()) return false;
  // The key is cleared first, so every later refusal leaves the record with an empty key, as Parse
  // promises.
  Record.SetNull(Fields.Key);
  if (Entry.size() < Denom4720EntrySize) return false;
  const uint8_t* e = Entry.data();
  // An all-zero or all-0xFF word marks an empty slot of the table.
  if (AllBytes(e, 4, 0x00) || AllBytes(e, 4, 0xFF)) return false;
  const uint32_t word = ReadBE32(e);
  const int32_t key = TDenom4720::WordToKey(word);
  // Duplicates are refused. The record being parsed has a null key by now, so it cannot match
  // itself.
  if (FindByKey(*Record.DataSet(), Fields, key)) return false;
  // Everything is checked before the key is set, so a refused entry leaves no key behind.
  if (e[0] < ItemCoin || e[0] > ItemCC2 || AllBytes(e + 4, 4, 0x00) || AllBytes(e + 4, 4, 0xFF)) return false;
  Record.SetIntFieldC(Fields.Key, key);
  // The pending flag starts as bit 23 of the entry's word.
  SetNewActive(Record, (word & 0x800000) != 0);
  ReadPair(Record, e + 4, Fields.WeightRef1, Fields.SDRef1);
  ReadPair(Record, e + 8, Fields.WeightCal1, Fields.SDCal1);
  // Coins and notes carry the version 2 pairs in bytes 12-19; the other types use bytes 12-15 for
  // MoneyValue.
  if (e[0] <= ItemNote) {
    ReadPair(Record, e + 12, Fields.WeightRef2, Fields.SDRef2);
    ReadPair(Record, e + 16, Fields.WeightCal2, Fields.SDCal2);
  } else {
    Record.SetDoubleFieldC(Fields.MoneyValue, ReadBE24(e + 12) * 0.01 * 256 + e[15]);
  }
  // Runs last because the derived fields are computed from the key just set.
  StoreDerived(Record, Fields);
  return true;
}

bool EncodeEntry(const TMemRecord& Record, const TDenom4720Fields& Fields, int Kind, std::span<uint8_t> Buffer) {
  // A buffer that is too short is a programming error and raises an assertion rather than
  // returning false.
  if (Buffer.size() < Denom4720EntrySize)
    RaiseAssertion(Format("Entry buffer needs %d bytes", int(Denom4720EntrySize)), DI4720Module);
  uint8_t* b = Buffer.data();
  // Zeroing first leaves every byte the entry does not use at zero.
  std::fill_n(b, Denom4720EntrySize, 0);
  // Re-zeroes the buffer, so a refused entry looks blank, the same as an empty slot.
  auto refuse = [b] {
    std::fill_n(b, Denom4720EntrySize, 0);
    return false;
  };
  // Kind is checked before anything is written, so a bad kind leaves the zeroed buffer.
  if (Kind != 0 && (Kind < FirstPackageKind || Kind > LastPackageKind)) return false;
  const std::optional<int32_t> key = KeyOf(Record, Fields);
  if (!key) return false;
  const uint32_t word = TDenom4720::KeyToWord(*key);
  const auto typ = static_cast<uint8_t>(word >> 24);
  // The full word is written first. For package entries byte 0 is then overwritten with the kind,
  // leaving bits 23-0 of the parent's word.
  WriteBE32(b, word);
  if (Kind == 0) {
    // Only types 1 to 6 are read back as regular entries.
    if (typ < ItemCoin || typ > ItemCC2) return refuse();
    const double rd = ReadDouble(Record, Fields.WeightRef1);
    if (!WritePair(b + 4, rd, ReadDouble(Record, Fields.SDRef1))) return false;
    if (!WritePair(b + 8, ReadDouble(Record, Fields.WeightCal1), ReadDouble(Record, Fields.SDCal1))) return false;
    if (typ <= ItemNote) {
      if (!WritePair(b + 12, ReadDouble(Record, Fields.WeightRef2), ReadDouble(Record, Fields.SDRef2))) return false;
      if (!WritePair(b + 16, ReadDouble(Record, Fields.WeightCal2), ReadDouble(Record, Fields.SDCal2))) return false;
    }
    // An entry without a reference weight reads back as invalid and would fail every
    // later download of the table: it is left out instead.
    if (AllBytes(b + 4, 4, 0x00)) return refuse();
    return true;
  }
  b[0] = static_cast<uint8_t>(Kind);
  // A package belongs to a coin (kinds 247-252) or a note (253-255).
  if (typ != (IsCoinKind(Kind) ? ItemCoin : ItemNote)) return refuse();
  // Package cannot assert here because the kind was range-checked above.
  const TPackageFields& p = Fields.Package(Kind);
  if (!p.Complete()) return refuse();
  const TSlot slot1 = ReadSlot(Record, p.Content), slot2 = ReadSlot(Record, p.Content2);
  // A package with both slots empty produces no entry.
  if (slot1.Content == 0 && slot2.Content == 0) return refuse();
  if (!WritePair(b + 4, ReadDouble(Record, p.WeightRef), ReadDouble(Record, p.SDRef)) ||
      !WritePair(b + 8, ReadDouble(Record, p.WeightCal), ReadDouble(Record, p.SDCal)))
    return refuse();
  // Markers take the single bytes 13 and 17, and bytes 12 and 16 stay zero, which ApplyPackage
  // requires when reading back. Slot 3250 gives byte 13 = 3 and bytes 14-15 = 0x00FA.
  b[13] = static_cast<uint8_t>(slot1.Marker);
  WriteBE16(b + 14, static_cast<uint32_t>(slot1.Content));
  b[17] = static_cast<uint8_t>(slot2.Marker);
  WriteBE16(b + 18, static_cast<uint32_t>(slot2.Content));
  return true;
}

bool ApplyPackage(std::span<const uint8_t> Entry, TMemDataSet& DataSet, const TDenom4720Fields& Fields) {
  // Byte 0 is a uint8, so only the lower bound is needed to limit kinds to 247-255.
  if (Entry.size() < Denom4720EntrySize || Entry[0] < FirstPackageKind) return false;
  const uint8_t* e = Entry.data();
  const int kind = e[0];
  // Rebuilds the parent's word from the coin or note type implied by the kind plus bits 23-0 of
  // the entry. A parent is found only if its active bit also matches.
  const uint32_t parentWord = uint32_t(IsCoinKind(kind) ? ItemCoin : ItemNote) << 24 | (ReadBE32(e) & 0xFFFFFF);
  TMemRecord* parent = FindByKey(DataSet, Fields, TDenom4720::WordToKey(parentWord));
  const TPackageFields& p = Fields.Package(kind);
  if (!parent || !p.Complete()) return false;
  // Everything is checked before the first field is written: a refused entry changes nothing.
  if (e[12] != 0 || e[16] != 0) return false;
  const TSlot slot1{e[13], static_cast<int>(ReadBE16(e + 14))}, slot2{e[17], static_cast<int>(ReadBE16(e + 18))};
  // Markers are single bytes, yet marker 66 with content 0 makes 66000, above 0xFFFF, and is
  // refused here.
  for (const TSlot& s : {slot1, slot2})
    if (s.Content > MaxPackageContent || s.Value() > 0xFFFF) return false;
  // The entry writes into the parent record. WriteSlot cannot throw below, because both slots
  // passed its limits above.
  ReadPair(*parent, e + 4, p.WeightRef, p.SDRef);
  ReadPair(*parent, e + 8, p.WeightCal, p.SDCal);
  WriteSlot(*parent, p.Content, slot1);
  WriteSlot(*parent, p.Content2, slot2);
  return true;
}

}  // namespace denom_detail

using namespace denom_detail;

namespace {

// Fields are looked up by name again on every call; nothing is cached between calls.
TDenom4720Fields FieldsOf(const TMemRecord& Record) { return TDenom4720Fields::Of(*Record.DataSet()); }

std::optional<int32_t> CalcKey(const TMemRecord* Sender) {
  const int field = Sender->DataSet()->GetFieldIndex("Key");
  if (field < 0 || Sender->GetNull(field)) return std::nullopt;
  return Sender->GetIntFieldD(field, 0);
}

// Callback of the calculated Typ field: a null key gives a null type.
void CalcTyp(TMemRecord* Sender, int, bool& IsNull, uint8_t& Value) {
  const auto key = CalcKey(Sender);
  if (!key) IsNull = true;
  else Value = TypOfKey(*key);
}

void CalcCurrency(TMemRecord* Sender, int, bool& IsNull, TUnicodeString& Value) {
  const auto key = CalcKey(Sender);
  // Types above ItemNote have no currency, so the field is null for them.
  if (!key || TypOfKey(*key) > ItemNote) IsNull = true;
  else Value = TUnicodeString(Utf8ToUtf16(CurrencyOfKey(*key)));
}

void CalcValue(TMemRecord* Sender, int, bool& IsNull, double& Value) {
  const auto key = CalcKey(Sender);
  if (!key || TypOfKey(*key) > ItemNote) IsNull = true;
  else Value = DenomValueOfKey(*key);
}

// Shows the pending flag, not bit 23 of the key, so the field reflects the operator's choice
// before SetActive writes it. IsNull is never set.
void CalcActive(TMemRecord* Sender, int, bool&, bool& Value) { Value = static_cast<TDenom4720*>(Sender)->FNewActive; }

// The field of one package value, found by name.
int PackageField(const TMemRecord& Record, const std::string& (*Name)(int), int Kind) {
  // Name(Kind) goes through NameOf, so a bad kind asserts before the lookup.
  return Record.DataSet()->GetFieldIndex(Name(Kind));
}

}  // namespace

void denom_detail::AddActiveField(TMemDataSet& DataSet) { DataSet.AddCalcBooleanField("Active", TMemCalcBooleanEvent(&CalcActive)); }

// Typ, Currency, Value and Active are calculated here, so DerivedStored is false for these
// datasets. Package fields come five per kind, and all second-slot content fields are added after
// them.
IMemDataSet TDenom4720::CreateDataset() {
  IMemDataSet ds = CreateMemDataSet(Denom4720DataSetName, Denom4720Specification, MemRecordClass<TDenom4720>(), Now());
  ds->AddCalcByteField("Typ", TMemCalcByteEvent(&CalcTyp));
  ds->AddCalcStringField("Currency", TMemCalcUnicodeStringEvent(&CalcCurrency));
  ds->AddCalcDoubleField("Value", TMemCalcDoubleEvent(&CalcValue));
  AddActiveField(*ds);
  for (int k = FirstPackageKind; k <= LastPackageKind; ++k) {
    ds->AddField(mftWord, ContentName(k));
    ds->AddField(mftDouble, WeightRefName(k));
    ds->AddField(mftDouble, SDRefName(k));
    ds->AddField(mftDouble, WeightCalName(k));
    ds->AddField(mftDouble, SDCalName(k));
  }
  for (int k = FirstPackageKind; k <= LastPackageKind; ++k) ds->AddField(mftWord, Content2Name(k));
  return ds;
}

// Assembles word = type << 24 | active << 23 | packed currency << 8 | code, then flips bit 31 to
// get the key. An unpackable currency throws instead of returning a key.
int32_t TDenom4720::MakeKey(uint8_t Typ, bool Active, std::string_view Currency, uint8_t Code) {
  const std::optional<uint16_t> packed = PackCurrency(Currency);
  if (!packed) throw EDenom4720Error(Format("Invalid currency code: [%s]", Currency));
  return WordToKey(uint32_t(Typ) << 24 | uint32_t(Active) << 23 | uint32_t(*packed) << 8 | Code);
}

// The spans point into static arrays, so they stay valid after return. Types other than coin and
// note get an empty span.
std::span<const uint8_t> TDenom4720::PackageKinds(uint8_t Typ, uint32_t DeviceCode) noexcept {
  static constexpr uint8_t coins[] = {ItemRoll, ItemBag}, notes[] = {ItemBundle, ItemClip, ItemSleeve};
  const std::size_t one = DeviceCode == 4700 || DeviceCode == 4710 ? 1 : 0;
  if (Typ == ItemCoin) return std::span<const uint8_t>(coins).first(one ? 1 : 2);
  if (Typ == ItemNote) return std::span<const uint8_t>(notes).first(one ? 1 : 3);
  return {};
}

// ---- record operations -----------------------------------------------------------------------------

bool TDenom4720::Parse(std::span<const uint8_t> Entry) { return ParseEntry(*this, FieldsOf(*this), Entry); }

bool TDenom4720::ToBlob(int Kind, std::span<uint8_t> Buffer) const {
  return EncodeEntry(*this, FieldsOf(*this), Kind, Buffer);
}

// A null key reads as 0, so GetTyp of a fresh record is 0x80.
int32_t TDenom4720::GetKey() const { return GetIntFieldND("Key", 0); }
uint8_t TDenom4720::GetTyp() const { return TypOfKey(GetKey()); }
// Reads bit 23 of the key, which can differ from FNewActive until SetActive runs.
bool TDenom4720::GetActive() const { return (GetWord() & 0x800000) != 0; }

void TDenom4720::SetActive(bool Value) {
  // Word 0x01000305 becomes 0x01800305 when setting the flag, and turns back when clearing it.
  const uint32_t word = Value ? GetWord() | 0x800000 : GetWord() & ~0x800000u;
  SetIntFieldNC("Key", WordToKey(word));
  FNewActive = Value;
  // The stored derived fields are refreshed because the key they depend on has changed.
  StoreDerived(*this, FieldsOf(*this));
}

std::string TDenom4720::GetCurrency() const { return CurrencyOfKey(GetKey()); }

uint8_t TDenom4720::GetItemSeq() const {
  const uint8_t typ = GetTyp();
  // Coins, notes, ItemTillcup and above carry no sequence number in the low byte.
  if (typ == ItemCoin || typ == ItemNote || typ >= ItemTillcup) throw EDenom4720Error("ItemSeq not for Typ");
  return static_cast<uint8_t>(GetWord());
}

double TDenom4720::GetDenomValue() const { return DenomValueOfKey(GetKey()); }

// The value comes from the key's denomination code, so it can only change through a new key.
void TDenom4720::SetDenomValue(double) { RaiseAssertion("DenomValue cannot be set", DI4720Module); }

// A stored 3250 gives content 250 and subtext (marker) 3.
int TDenom4720::GetPackageContent1(int Kind) const { return ReadSlot(*this, PackageField(*this, ContentName, Kind)).Content; }
int TDenom4720::GetPackageContent2(int Kind) const { return ReadSlot(*this, PackageField(*this, Content2Name, Kind)).Content; }
int TDenom4720::GetPackageSubText1(int Kind) const { return ReadSlot(*this, PackageField(*this, ContentName, Kind)).Marker; }
int TDenom4720::GetPackageSubText2(int Kind) const { return ReadSlot(*this, PackageField(*this, Content2Name, Kind)).Marker; }

void TDenom4720::SetPackageContent1(int Kind, int Value) {
  const int field = PackageField(*this, ContentName, Kind);
  // Read-modify-write keeps the marker, and WriteSlot checks the combined value before storing it.
  WriteSlot(*this, field, {ReadSlot(*this, field).Marker, Value});
}
void TDenom4720::SetPackageContent2(int Kind, int Value) {
  const int field = PackageField(*this, Content2Name, Kind);
  WriteSlot(*this, field, {ReadSlot(*this, field).Marker, Value});
}
void TDenom4720::SetPackageSubText1(int Kind, int Value) {
  const int field = PackageField(*this, ContentName, Kind);
  WriteSlot(*this, field, {Value, ReadSlot(*this, field).Content});
}
void TDenom4720::SetPackageSubText2(int Kind, int Value) {
  const int field = PackageField(*this, Content2Name, Kind);
  WriteSlot(*this, field, {Value, ReadSlot(*this, field).Content});
}

// Weight1 and SD1 are the reference fields; Weight2 and SD2 are the calibrated ones.
double TDenom4720::GetPackageWeight1(int Kind) const { return ReadDouble(*this, PackageField(*this, WeightRefName, Kind)); }
double TDenom4720::GetPackageSD1(int Kind) const { return ReadDouble(*this, PackageField(*this, SDRefName, Kind)); }
double TDenom4720::GetPackageWeight2(int Kind) const { return ReadDouble(*this, PackageField(*this, WeightCalName, Kind)); }
double TDenom4720::GetPackageSD2(int Kind) const { return ReadDouble(*this, PackageField(*this, SDCalName, Kind)); }
void TDenom4720::SetPackageWeight1(int Kind, double Value) { SetDoubleFieldC(PackageField(*this, WeightRefName, Kind), Value); }
void TDenom4720::SetPackageSD1(int Kind, double Value) { SetDoubleFieldC(PackageField(*this, SDRefName, Kind), Value); }
void TDenom4720::SetPackageWeight2(int Kind, double Value) { SetDoubleFieldC(PackageField(*this, WeightCalName, Kind), Value); }
void TDenom4720::SetPackageSD2(int Kind, double Value) { SetDoubleFieldC(PackageField(*this, SDCalName, Kind), Value); }

std::string TDenom4720::GetDesc(const TFormatSettings& Settings) const {
  return GetCurrency() + " " + ItemTypeName(GetTyp()) + " " + FloatToStr(GetDenomValue(), Settings);
}

IMemDataSet TDenom4720::GetDetailDataset(int Version) const {
  if (Version != 1 && Version != 2) RaiseAssertion(Format("Version must be 1 or 2: %d", Version), DI4720Module);
  const std::string desc = GetDesc();
  // The rows use column 0 for ID, 1 for Description, 2 for Content, 3 for Weight and 4 for SD; the
  // indexes below rely on this order.
  IMemDataSet ds = CreateMemDataSet(desc, "ID:int#Description:str;Content:word;Weight:dbl;SD:dbl");
  const uint8_t typ = GetTyp();
  // Other types get the dataset with no rows.
  if (typ != ItemCoin && typ != ItemNote) return ds;
  const TDenom4720Fields f = FieldsOf(*this);
  // A second version exists when WeightRef2 is positive; only then does the version 1 text get its
  // suffix.
  const bool two = ReadDouble(*this, f.WeightRef2) > 0;
  const std::string text = Version == 1 ? desc + (two ? " Version 1" : "") : desc + " Version 2";
  TMemRecord* own = ds->AddRecord({Version, std::string_view(text)});
  // Both versions are gated on WeightCal1 being positive.
  if (ReadDouble(*this, f.WeightCal1) > 0) {
    own->SetDoubleField(3, ReadDouble(*this, Version == 1 ? f.WeightCal1 : f.WeightCal2));
    own->SetDoubleField(4, ReadDouble(*this, Version == 1 ? f.SDCal1 : f.SDCal2));
  }
  // Device code 4720 lists every package kind of the type.
  for (uint8_t kind : PackageKinds(typ, 4720)) {
    TMemRecord* row = ds->AddRecord({int(kind), std::string_view(ItemTypeName(kind))});
    const TPackageFields& p = f.Package(kind);
    const TSlot slot1 = ReadSlot(*this, p.Content);
    // Version 1 shows slot 1. Version 2 also shows slot 1 when its marker is 3, and slot 2
    // otherwise; for example, slot 1 = 3250 shows 250 in both versions.
    const int content = Version == 1 || slot1.Marker == 3 ? slot1.Content : ReadSlot(*this, p.Content2).Content;
    // A zero content stays null in the row.
    if (content != 0) row->SetWordField(2, static_cast<uint16_t>(content));
  }
  return ds;
}

}  // namespace kvt
