// Weight tables as dataset files: loading (with the migration of older files), the
// normalisation of package markers, the check of a loaded table, the values an editor may
// set, and the official list's date.
#include <algorithm>
#include <cmath>

#include "DataSet/UnitDataSetIO.h"
#include "Device/Scale/UnitDI4720HandlerDenomInternal.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

using namespace denom_detail;

namespace {

// Files written before the second package slot existed lack "CContent2"k: the fields are
// added while the file is read (after its fields, before its records).
void AddMissingContent2(TDataSetBinaryStreamer& Streamer) {
  TMemDataSet& ds = *Streamer.DataSet();
  if (ds.GetFieldIndex(Content2Name(FirstPackageKind)) >= 0) return;
  for (int k = FirstPackageKind; k <= LastPackageKind; ++k) ds.AddField(mftWord, Content2Name(k));
}

void RequireFields(const TMemDataSet& DataSet, const TDenom4720Fields& Fields) {
  const std::pair<const char*, int> fields[] = {
      {"Key", Fields.Key},           {"WeightRef1", Fields.WeightRef1}, {"SDRef1", Fields.SDRef1},
      {"WeightCal1", Fields.WeightCal1}, {"SDCal1", Fields.SDCal1},   {"WeightRef2", Fields.WeightRef2},
      {"SDRef2", Fields.SDRef2},     {"WeightCal2", Fields.WeightCal2}, {"SDCal2", Fields.SDCal2}};
  for (const auto& [name, field] : fields)
    if (field < 0) throw EDenom4720Error(Format("Not a weight table: field [%s] missing", name));
  if (DataSet.GetFieldType(Fields.Key) != mftInteger) throw EDenom4720Error("Not a weight table: field [Key] is no integer");
  for (int k = FirstPackageKind; k <= LastPackageKind; ++k)
    if (!Fields.Package(k).Complete())
      throw EDenom4720Error(Format("Not a weight table: the fields of package %d are missing", k));
}

// A file of the one-slot era kept the content of a package with two weights in slot 1
// only: slot 2 gets the same content.
void FillSecondSlots(TMemDataSet& DataSet, const TDenom4720Fields& Fields) {
  for (TMemRecord* r = DataSet.First(); r; r = r->Next())
    for (const TPackageFields& p : Fields.Packages) {
      const TSlot slot1 = ReadSlot(*r, p.Content), slot2 = ReadSlot(*r, p.Content2);
      if (slot1.Content != 0 && slot2.Content == 0 && ReadDouble(*r, p.WeightRef) > 0 && ReadDouble(*r, p.WeightCal) > 0)
        WriteSlot(*r, p.Content2, {slot2.Marker, slot1.Content});
    }
}

void TakeActiveFromKeys(TMemDataSet& DataSet, const TDenom4720Fields& Fields) {
  for (TMemRecord* r = DataSet.First(); r; r = r->Next())
    SetNewActive(*r, (TDenom4720::KeyToWord(KeyOf(*r, Fields).value_or(0)) & 0x800000) != 0);
}

void ClearSlot1(TMemRecord& Record, const TPackageFields& P) {
  WriteSlot(Record, P.Content, {});
  Record.SetDoubleFieldC(P.WeightRef, 0);
  Record.SetDoubleFieldC(P.SDRef, 0);
}

// One version only: a slot-1 package of version 1 (marker 1) goes; a slot-2 package of
// version 2 (marker 2) moves into slot 1; a "mixed" marker (3) becomes 0.
void CorrectSingleVersion(TMemRecord& Record, const TPackageFields& P) {
  if (TSlot s1 = ReadSlot(Record, P.Content); s1.Marker == 1 && s1.Content != 0) ClearSlot1(Record, P);
  if (TSlot s2 = ReadSlot(Record, P.Content2); s2.Marker == 2 && s2.Content != 0) {
    WriteSlot(Record, P.Content, {0, s2.Content});
    Record.SetDoubleFieldC(P.WeightRef, ReadDouble(Record, P.WeightCal));
    Record.SetDoubleFieldC(P.SDRef, ReadDouble(Record, P.SDCal));
    WriteSlot(Record, P.Content2, {});
    Record.SetDoubleFieldC(P.WeightCal, 0);
    Record.SetDoubleFieldC(P.SDCal, 0);
  }
  if (TSlot s1 = ReadSlot(Record, P.Content); s1.Marker == 3 && s1.Content != 0) WriteSlot(Record, P.Content, {0, s1.Content});
}

}  // namespace

IMemDataSet TDenom4720::LoadFromStream(TStream& Stream) {
  TDataSetBinaryStreamer streamer(Stream);
  streamer.SetRecordClass(MemRecordClass<TDenom4720>());
  streamer.SetOnEditDataSet(TOnEditDataSetEvent(&AddMissingContent2));
  streamer.LoadFromStream();
  IMemDataSet ds = streamer.DataSet();
  const TDenom4720Fields fields = TDenom4720Fields::Of(*ds);
  RequireFields(*ds, fields);
  FillSecondSlots(*ds, fields);
  CorrectPackages(ds);
  // The pending flags start as the keys have them, as after parsing or checking a table.
  TakeActiveFromKeys(*ds, fields);
  return ds;
}

IMemDataSet TDenom4720::LoadFromFile(const std::string& FileName) {
  TFileStream file(FileName, TFileMode::OpenRead);
  TReadOnlyBufferStream buffer(file, DefaultStreamBufferSize);
  return LoadFromStream(buffer);
}

IMemDataSet TDenom4720::LoadFromBytes(std::span<const uint8_t> Bytes) {
  if (Bytes.empty()) return nullptr;
  TReadOnlyExternalBufferStream stream(Bytes);
  return LoadFromStream(stream);
}

void TDenom4720::CorrectPackages(const IMemDataSet& DataSet) {
  if (!DataSet) RaiseAssertion("Dataset must be supplied.", DI4720Module);
  const TDenom4720Fields fields = TDenom4720Fields::Of(*DataSet);
  for (TMemRecord* r = DataSet->First(); r; r = r->Next()) {
    if (!(ReadDouble(*r, fields.WeightRef1) > 0)) continue;
    const bool twoVersions = ReadDouble(*r, fields.WeightRef2) > 0;
    for (const TPackageFields& p : fields.Packages) {
      if (!p.Complete()) continue;
      if (!twoVersions) {
        CorrectSingleVersion(*r, p);
      } else if (TSlot s1 = ReadSlot(*r, p.Content); s1.Marker == 0 && s1.Content != 0) {
        WriteSlot(*r, p.Content, {1, s1.Content});
      }
    }
  }
}

bool TDenom4720::CheckDataset(const IMemDataSet& DataSet) {
  if (!DataSet || DataSet->GetRecordClass() != MemRecordClass<TDenom4720>()) return false;
  if (DataSet->GetFieldIndex("Active") < 0) AddActiveField(*DataSet);
  TakeActiveFromKeys(*DataSet, TDenom4720Fields::Of(*DataSet));
  return true;
}

bool TDenom4720::IsValidPackageContent(double Value) noexcept {
  return Value >= 0 && Value <= MaxPackageContent && std::floor(Value) == Value;
}

// The version text of the official list names its date first. A date that passes the range
// but is none (month 13) gives no date instead of an exception in the middle of loading.
TDateTime OfficialTableDate(std::string_view VersionText) {
  std::string digits;
  for (char c : VersionText.substr(0, VersionText.find(' ')))
    if (c != '\\' && c != '/' && c != '-') digits += c;
  if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const int value = std::stoi(digits);
  if (value <= 20139999 || value >= 20400000) return 0;
  TDateTime date = 0;
  return TryEncodeDate(value / 10000, value % 10000 / 100, value % 100, date) ? date : 0;
}

}  // namespace kvt
