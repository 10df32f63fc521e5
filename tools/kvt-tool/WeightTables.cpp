// Weight-table files for kvt-tool, and what of a table an image leaves out.
#include "WeightTables.h"

#include "DataSet/UnitDataSetIO.h"
#include "DatasetJson.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

IMemDataSet ReadImage(const std::string& Path) {
  // Reads at most one byte more than an image. A file of exactly WeightTableImageSize bytes
  // therefore loads as an image, and any other size is handed to LoadFromBin.
  const std::vector<uint8_t> bytes = ReadFileToBytes(Path, WeightTableImageSize + 1);
  IMemDataSet ds = bytes.size() == WeightTableImageSize ? TDenom4720::LoadFromImage(bytes)
                                                        : TDenom4720::LoadFromBin(bytes, dbfWithTimestamp);
  // A null dataset from either loader means the bytes were not understood.
  if (!ds) throw TUserError(Path + ": not a valid weight table image");
  return ds;
}

IMemDataSet ReadJson(const std::string& Path) {
  const std::vector<uint8_t> bytes = ReadFileToBytes(Path);
  // Goes from JSON to a generic dataset to bytes, and then through TDenom4720::LoadFromBytes, so
  // the result is loaded as a weight table.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
  return TDenom4720::LoadFromBytes(SaveDataSetToBytes(DataSetFromJson(json)));
}

// Names an entry by its description when the table holds the key, else as "key 7" for key 7.
std::string Describe(const IMemDataSet& Table, int32_t Key) {
  TMemRecord* r = Table->ByInteger(Table->GetIndexByField(Table->GetFieldIndex("Key")), Key);
  return r ? static_cast<TDenom4720*>(r)->GetDesc() : Format("key %d", Key);
}

// A package kind counts as present when either of its two content values is non-zero.
bool HasPackage(TDenom4720& D, int Kind) { return D.GetPackageContent1(Kind) != 0 || D.GetPackageContent2(Kind) != 0; }

}  // namespace

// For example, "t.bin" ends with ".bin"; a path shorter than the suffix never matches.
bool EndsWith(const std::string& Path, std::string_view Suffix) {
  return Path.size() >= Suffix.size() && Path.compare(Path.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

// The suffix picks the reader. A TUserError already starts with the path and passes through
// unchanged, while any other exception gets the path prefixed.
IMemDataSet ReadWeightTable(const std::string& Path) {
  try {
    if (EndsWith(Path, ".bin")) return ReadImage(Path);
    if (EndsWith(Path, ".json")) return ReadJson(Path);
    return TDenom4720::LoadFromFile(Path);
  } catch (const TUserError&) {
    throw;
  } catch (const std::exception& e) {
    throw TUserError(Path + ": " + e.what());
  }
}

std::vector<std::string> LostInImage(const IMemDataSet& Table, const TDenom4720Image& Image) {
  std::vector<std::string> lost;
  for (int32_t key : Image.LeftOut) lost.push_back(Describe(Table, key) + " (weights or deviations out of range)");
  // Reading the image back shows what it actually keeps. If it cannot be read back, only the
  // LeftOut entries are reported.
  const IMemDataSet written = TDenom4720::LoadFromImage(Image.Bytes);
  if (!written) return lost;
  const int keyIndex = written->GetIndexByField(written->GetFieldIndex("Key"));
  // Each source entry found in the image is compared kind by kind, from FirstPackageKind to
  // LastPackageKind. A package that is present in the source but absent in the image is reported
  // with the entry's description.
  for (TMemRecord* r : Table->All()) {
    auto& source = static_cast<TDenom4720&>(*r);
    auto* kept = static_cast<TDenom4720*>(written->ByInteger(keyIndex, r->GetIntFieldN("Key")));
    if (kept == nullptr) continue;  // named above
    for (int kind = FirstPackageKind; kind <= LastPackageKind; ++kind)
      if (HasPackage(source, kind) && !HasPackage(*kept, kind))
        lost.push_back(source.GetDesc() + ": its " + ItemTypeName(static_cast<uint8_t>(kind)) + " package");
  }
  return lost;
}

}  // namespace kvt::tool
