// The weight table in the scale's binary form: parsing entries, building the memory image.
#include <algorithm>

#include "DataSet/UnitCodePages.h"
#include "DataSet/UnitStrings.h"
#include "Device/Scale/UnitDI4720HandlerDenomInternal.h"
#include "Device/Scale/UnitDI4720HandlerMessages.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

using namespace denom_detail;

namespace {

// Rank of the mantissa nibble, so that 0.1, 0.125, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.8 follow
// each other within a type, currency and power of ten.
constexpr uint8_t MantissaRank[16] = {0, 1, 3, 5, 6, 7, 8, 10, 9, 4, 2, 11, 12, 13, 14, 15};

// Clears the 0x800000 bit, which TakeActiveFromKeys reads as the active flag, so active and
// inactive records of one denomination sort together. The low nibble is then replaced by its rank:
// a word ending in 0xA gets 2 and sorts between nibbles 1 and 2, while nibble 2 becomes 3.
uint32_t DeviceOrder(int32_t Key) noexcept {
  const uint32_t word = TDenom4720::KeyToWord(Key) & ~0x800000u;
  return (word & ~0xFu) | MantissaRank[word & 0xF];
}

// A record with an empty key sorts as key 0.
uint32_t SortKeyOf(const TMemRecord* Record, int KeyField) {
  return DeviceOrder(Record->GetIntFieldD(KeyField, 0));
}

// Six zero bytes: a table without a date (what an image gets for a timestamp before 2000).
bool IsNoDate(std::span<const uint8_t> Bytes) {
  // Reads six bytes without checking the length; every caller passes an 8-byte date block.
  return std::all_of(Bytes.begin(), Bytes.begin() + 6, [](uint8_t b) { return b == 0; });
}

// Bytes 0 and 0xFF are padding and are dropped. Every other byte is read as Windows-1252 and the
// result is returned as UTF-8.
std::string SingleByteName(std::span<const uint8_t> Bytes) {
  std::u16string name;
  for (uint8_t b : Bytes)
    if (b != 0 && b != 0xFF) name.push_back(Windows1252ToUnicode(b));
  return Utf16ToUtf8(name);
}

// The date block after the entries: six BCD bytes and two spare ones.
bool ReadDateBlock(std::span<const uint8_t> Block, TMemDataSet& DataSet) {
  // An all-zero date is a valid "no date" and sets timestamp 0.
  if (IsNoDate(Block)) {
    DataSet.SetTimestamp(0);
    return true;
  }
  // If the BCD date cannot be decoded, the timestamp is left as it was and the load fails.
  const std::optional<TDateTime> date = DecodeBcdDateTime(Block);
  if (date) DataSet.SetTimestamp(*date);
  return date.has_value();
}

// Tail is what is left after the last whole entry. Without dbfWithTimestamp it must be empty. With
// it, 8 bytes are a date block and 16 bytes are an 8-byte name plus a date block; any other length
// fails.
bool ReadTail(std::span<const uint8_t> Tail, TDenom4720BinFormat Format, TMemDataSet& DataSet) {
  if (!(Format & dbfWithTimestamp)) return Tail.empty();
  if (Tail.size() == 8) return ReadDateBlock(Tail, DataSet);
  if (Tail.size() != 16) return false;
  DataSet.SetName(SingleByteName(Tail.first(8)));
  return ReadDateBlock(Tail.subspan(8), DataSet);
}

// Consumes whole entries while at least Denom4720EntrySize bytes remain and leaves Position at the
// remainder for ReadTail. Invalid entries are skipped. A regular entry that fails to parse ends
// the load, and LoadFromBin then discards the table.
bool LoadEntries(std::span<const uint8_t> Data, TMemDataSet& DataSet, const TDenom4720Fields& Fields,
                 std::size_t& Position) {
  for (; Data.size() - Position >= Denom4720EntrySize; Position += Denom4720EntrySize) {
    const std::span<const uint8_t> entry = Data.subspan(Position, Denom4720EntrySize);
    // An entry whose key the table holds already fails the load. Only regular entries can
    // share a key with a record (records are types 1 to 6), and ParseEntry refuses those.
    switch (TDenom4720::GetDenomType(entry)) {
      case dtValidRegular:
        if (!ParseEntry(*DataSet.AddRecord(), Fields, entry)) return false;
        break;
      case dtValidContainerCoin:
      case dtValidContainerNote:
        if (!ApplyPackage(entry, DataSet, Fields)) return false;
        break;
      case dtNotValid: break;
    }
  }
  return true;
}

void Append(std::vector<uint8_t>& Image, const TDenom4720Entry& Entry) {
  Image.insert(Image.end(), Entry.begin(), Entry.end());
}

// Expects an image already at WeightTableImageSize. A timestamp before 2000 writes no date,
// leaving the zero bytes that IsNoDate reads back as "no date". The name is written only at
// exactly 8 UTF-16 units, with characters outside Windows-1252 becoming '?'.
void WriteTrailer(std::vector<uint8_t>& Image, const TMemDataSet& DataSet, TDateTime Timestamp) {
  if (Timestamp >= EncodeDate(2000, 1, 1)) {
    const std::array<uint8_t, 6> date = EncodeBcdDateTime(Timestamp);
    std::copy(date.begin(), date.end(), Image.begin() + DateTimeAddress);
  }
  const std::u16string name = Utf8ToUtf16(DataSet.GetName());
  if (name.size() == 8) {
    static const int windows1252 = CodePageByName("windows-1252");
    const std::string bytes = EncodeText(windows1252, name, '?');
    std::copy(bytes.begin(), bytes.end(), Image.begin() + RegionNameAddress);
  }
}

}  // namespace

// An entry shorter than 4 bytes gives the key of word 0.
int32_t TDenom4720::GetKey(std::span<const uint8_t> Entry) noexcept {
  return Entry.size() < 4 ? WordToKey(0) : WordToKey(ReadBE32(Entry.data()));
}

// The ranges are tested in order: regular kinds, then coin containers, then every kind from
// ItemBundle up as a note container. Short entries and other kinds are dtNotValid.
TDenom4720Type TDenom4720::GetDenomType(std::span<const uint8_t> Entry) noexcept {
  if (Entry.size() < Denom4720EntrySize) return dtNotValid;
  const uint8_t kind = Entry[0];
  if (kind >= ItemCoin && kind <= ItemCC2) return dtValidRegular;
  if (kind >= ItemCup && kind <= ItemAutobag) return dtValidContainerCoin;
  if (kind >= ItemBundle) return dtValidContainerNote;
  return dtNotValid;
}

// Returns false for a null dataset.
bool TDenom4720::UpdateParent(std::span<const uint8_t> Entry, const IMemDataSet& DataSet) {
  return DataSet && ApplyPackage(Entry, *DataSet, TDenom4720Fields::Of(*DataSet));
}

// Looks up the "Key" field on every call, so sorting a whole table repeats the lookup per
// comparison.
uint32_t TDenom4720::SortDeviceKey(const TMemRecord* Record) {
  return SortKeyOf(Record, Record->DataSet()->GetFieldIndex("Key"));
}
// SortDevice also returns true for equal keys; SortDeviceLess only for strictly smaller ones.
bool TDenom4720::SortDevice(const TMemRecord* A, const TMemRecord* B) { return SortDeviceKey(A) <= SortDeviceKey(B); }
bool TDenom4720::SortDeviceLess(const TMemRecord* A, const TMemRecord* B) { return SortDeviceKey(A) < SortDeviceKey(B); }

// Layout: an 8-byte name, then 6 BCD date bytes. An undecodable date gives 0.
TWeightTableTrailer TDenom4720::ParseTrailer(std::span<const uint8_t> Trailer) {
  if (Trailer.size() < 16) RaiseAssertion("Trailer needs 16 bytes", DI4720Module);
  return {SingleByteName(Trailer.first(8)), DecodeBcdDateTime(Trailer.subspan(8, 6)).value_or(0)};
}

// Each coin record adds 20 bytes on device 4700 and 40 otherwise; each note record adds 20 or 60.
// Other types add nothing. For example, 3 coins and 2 notes on another device give 3*40 + 2*60 =
// 240.
int TDenom4720::PackageEntriesSize(const IMemDataSet& DataSet, uint32_t DeviceCode) {
  if (!DataSet) return 0;
  const int key = DataSet->GetFieldIndex("Key");
  int size = 0;
  for (TMemRecord* r = DataSet->First(); r; r = r->Next()) {
    const uint8_t typ = TypOfKey(r->GetIntFieldD(key, 0));
    if (typ == ItemCoin) size += DeviceCode == 4700 ? 20 : 40;
    if (typ == ItemNote) size += DeviceCode == 4700 ? 20 : 60;
  }
  return size;
}

// ---- reading ---------------------------------------------------------------------------------------

IMemDataSet TDenom4720::LoadFromBin(std::span<const uint8_t> Data, TDenom4720BinFormat Format) {
  // An empty span is accepted. With dbfWithTimestamp it still fails, because an empty tail is
  // neither 8 nor 16 bytes. Without the timestamp flag it yields an empty table.
  if (!Data.data() && !Data.empty()) RaiseAssertion("Pointer must be supplied.", DI4720Module);
  IMemDataSet ds = CreateDataset();
  const TDenom4720Fields fields = TDenom4720Fields::Of(*ds);
  std::size_t position = 0;
  if (!LoadEntries(Data, *ds, fields, position)) return nullptr;
  if (!ReadTail(Data.subspan(position), Format, *ds)) return nullptr;
  return ds;
}

// In a full-size image the name in the trailer at RegionNameAddress replaces whatever name
// ReadTail set.
IMemDataSet TDenom4720::LoadFromImage(std::span<const uint8_t> Image) {
  IMemDataSet ds = LoadFromBin(Image, dbfWithTimestamp);
  if (ds && Image.size() == WeightTableImageSize) ds->SetName(ParseTrailer(Image.subspan(RegionNameAddress)).Name);
  return ds;
}

// ---- writing ----------------------------------------------------------------------------------------

std::vector<uint8_t> TDenom4720::ToBytes(const IMemDataSet& DataSet, TDateTime Timestamp) {
  return ToBytes(DataSet, Timestamp, TDI4720::ConnectedDeviceCode());
}

std::vector<uint8_t> TDenom4720::ToBytes(const IMemDataSet& DataSet, TDateTime Timestamp, uint32_t DeviceCode) {
  return BuildImage(DataSet, Timestamp, DeviceCode).Bytes;
}

// Returns an empty image for a null dataset or a device code without a package layout. The image
// is built in regions: regular entries up to layout.Packages, then the package entries, then
// padding to layout.VouchersTokens when the layout has it, then the trailer.
TDenom4720Image TDenom4720::BuildImage(const IMemDataSet& DataSet, TDateTime Timestamp, uint32_t DeviceCode) {
  TDenom4720Image result;
  const TKVTMemoryLayout layout = MemoryLayoutOf(DeviceCode);
  if (!DataSet || layout.Packages < 0) return result;
  const TDenom4720Fields fields = TDenom4720Fields::Of(*DataSet);
  if (fields.Key < 0) throw EDenom4720Error("Not a weight table: field [Key] missing");
  const int keyField = fields.Key;
  // Sorts the caller's table in place, so its record order changes as a side effect.
  DataSet->Sort([keyField](TMemRecord* a, TMemRecord* b) { return SortKeyOf(a, keyField) <= SortKeyOf(b, keyField); });

  std::vector<uint8_t>& image = result.Bytes;
  image.reserve(WeightTableImageSize);
  std::vector<const TMemRecord*> written;
  TDenom4720Entry entry;
  for (const TMemRecord* r = DataSet->First(); r; r = r->Next()) {
    // Kind 0 encodes the regular entry of the record.
    if (EncodeEntry(*r, fields, 0, entry)) {
      Append(image, entry);
      written.push_back(r);
    } else {
      // Its package entries are left out too: they would point at a missing parent.
      result.LeftOut.push_back(r->GetIntFieldD(keyField, 0));
    }
  }
  // Only regular entries are in the image at this point, so this checks the first region alone.
  if (image.size() > std::size_t(layout.Packages))
    throw EDenom4720Error(Format("Weight table too large: %d regular entries take %d bytes, the limit is %d (0x%4.4X)",
                                 int(written.size()), int(image.size()), layout.Packages, layout.Packages));
  // Zero-pads so the package entries start exactly at layout.Packages.
  image.resize(std::size_t(layout.Packages), 0);

  // Package entries follow in the same sorted order as their regular entries. Only records whose
  // regular entry was written are included.
  for (const TMemRecord* r : written)
    for (uint8_t kind : PackageKinds(TypOfKey(r->GetIntFieldD(keyField, 0)), DeviceCode)) {
      EncodeEntry(*r, fields, kind, entry);  // an entry that cannot be encoded is written as zeros
      Append(image, entry);
    }

  if (layout.VouchersTokens >= 0) {
    // An overlong package region is cut to the voucher boundary with only a debug message,
    // dropping the trailing package entries.
    if (image.size() > std::size_t(layout.VouchersTokens)) {
      DebugOut(Format("Buffer too large: %d > %d", int(image.size()), layout.VouchersTokens));
      image.resize(std::size_t(layout.VouchersTokens));
    }
    image.resize(std::size_t(layout.VouchersTokens), 0);
  } else if (image.size() > RegionNameAddress) {
    // Entries beyond 0x7FF0 would be overwritten by the region name and the date.
    throw EDenom4720Error(Format("Weight table too large: the entries take %d bytes, the limit is %d (0x%4.4X)",
                                 int(image.size()), int(RegionNameAddress), RegionNameAddress));
  }
  // WriteTrailer relies on this full size to write at DateTimeAddress and RegionNameAddress.
  image.resize(WeightTableImageSize, 0);
  WriteTrailer(image, *DataSet, Timestamp);
  return result;
}

}  // namespace kvt
