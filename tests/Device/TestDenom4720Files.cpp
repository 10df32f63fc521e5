// Weight tables as dataset files: new and older files, normalised package markers, and
// the check of a loaded table.
#include <gtest/gtest.h>

#include <filesystem>

#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

std::string TempFile(const char* Name) {
  return (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + Name)).string();
}

// A file written before the second package slot existed: its fields end with the
// one-slot package fields (fixtures/denominations-one-slot.json is its readable form).
TEST(Denom4720Files, OneSlotFileLoadsAndIsNormalised) {
  IMemDataSet ds = TDenom4720::LoadFromFile(ResourcePath("tests/Device/fixtures/denominations-one-slot.mds"));
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->GetRecordClass(), MemRecordClass<TDenom4720>());
  EXPECT_GE(ds->GetFieldIndex("CContent2255"), 0);
  ASSERT_EQ(ds->GetRecordCount(), 3);

  // One version, a roll with both weights: slot 2 gets the content of slot 1.
  TDenom4720* coin = Denom(ds, EurCoin050);
  EXPECT_EQ(coin->GetWordFieldN("CContent250"), 40);
  EXPECT_EQ(coin->GetWordFieldN("CContent2250"), 40);
  // Two versions: marker 0 becomes 1; slot 2 gets the content.
  TDenom4720* note = Denom(ds, Word(2, true, "EUR", 0x12));
  EXPECT_EQ(note->GetWordFieldN("CContent253"), 1100);
  EXPECT_EQ(note->GetWordFieldN("CContent2253"), 100);
  // One version with a version-1 package (marker 1): slot 1 is cleared, slot 2 stays.
  TDenom4720* inactive = Denom(ds, Word(1, false, "EUR", 0x21));
  EXPECT_EQ(inactive->GetWordFieldN("CContent250"), 0);
  EXPECT_EQ(inactive->GetPackageWeight1(250), 0);
  EXPECT_EQ(inactive->GetPackageContent2(250), 25);
  // Pending flags as the keys have them.
  EXPECT_TRUE(coin->FNewActive);
  EXPECT_FALSE(inactive->FNewActive);
  // And it makes an image like any table.
  EXPECT_EQ(TDenom4720::ToBytes(ds, ds->GetTimestamp(), 4720).size(), WeightTableImageSize);
}

TEST(Denom4720Files, SavedTableLoadsBackWithTheSameImage) {
  const std::vector<uint8_t> image = ReadFile(ResourcePath("resources/sim/weight-table-4720.bin"));
  IMemDataSet ds = TDenom4720::LoadFromImage(image);
  ASSERT_TRUE(ds);
  const std::string path = TempFile("denominations.mds");
  SaveDataSetToFile(ds, path);
  IMemDataSet back = TDenom4720::LoadFromFile(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetName(), "  EUROPE");
  EXPECT_EQ(back->GetRecordCount(), ds->GetRecordCount());
  // The derived fields are stored fields of the file now; the image is the same.
  EXPECT_FALSE(back->GetFieldDescriptor(back->GetFieldIndex("Typ")).IsCalculated());
  EXPECT_EQ(TDenom4720::ToBytes(back, back->GetTimestamp(), 4720), image);
  EXPECT_EQ(TDenom4720::LoadFromBytes(SaveDataSetToBytes(ds))->GetRecordCount(), ds->GetRecordCount());
  EXPECT_FALSE(TDenom4720::LoadFromBytes({}));
}

TEST(Denom4720Files, ParseIntoALoadedTableStoresTheDerivedFields) {
  IMemDataSet ds = TDenom4720::LoadFromBytes(SaveDataSetToBytes(TDenom4720::CreateDataset()));
  ASSERT_TRUE(ds);
  auto* d = static_cast<TDenom4720*>(ds->AddRecord());
  ASSERT_TRUE(d->Parse(Regular(EurCoin050, {7800, 7800, 7831, 8580, 0, 0, 0, 0})));
  EXPECT_EQ(d->GetByteFieldN("Typ"), 1);
  EXPECT_EQ(d->GetUtf8FieldNC("Currency"), "EUR");
  EXPECT_EQ(d->GetDoubleFieldN("Value"), 0.5);
  EXPECT_TRUE(d->GetBoolFieldN("Active"));
  d->SetActive(false);
  EXPECT_FALSE(d->GetBoolFieldN("Active"));
}

TEST(Denom4720Files, FilesThatAreNoWeightTable) {
  IMemDataSet other = CreateMemDataSet("Ports", "COM:int#FILE:str");
  try {
    TDenom4720::LoadFromBytes(SaveDataSetToBytes(other));
    FAIL() << "a port list was taken for a weight table";
  } catch (const EDenom4720Error& e) {
    EXPECT_STREQ(e.what(), "Not a weight table: field [Key] missing");
  }
  EXPECT_THROW(TDenom4720::LoadFromBytes(Bytes({1, 2, 3})), EDataSetIOException);
  EXPECT_THROW(TDenom4720::LoadFromFile(TempFile("missing.mds")), EStreamError);
}

// One record with a single package of kind 250 as (marker 1, content 1, weight 1),
// (marker 2, content 2, weight 2).
struct TSlots {
  int Marker1, Content1;
  double Weight1;
  int Marker2, Content2;
  double Weight2;
  bool operator==(const TSlots&) const = default;
};

TSlots Corrected(bool TwoVersions, TSlots In, double WeightRef1 = 7.8) {
  IMemDataSet ds = TDenom4720::CreateDataset();
  auto* d = static_cast<TDenom4720*>(ds->AddRecord({TDenom4720::MakeKey(1, true, "EUR", 0x15), WeightRef1}));
  if (TwoVersions) d->SetDoubleFieldN("WeightRef2", 7.5);
  d->SetPackageSubText1(250, In.Marker1);
  d->SetPackageContent1(250, In.Content1);
  d->SetPackageWeight1(250, In.Weight1);
  d->SetPackageSubText2(250, In.Marker2);
  d->SetPackageContent2(250, In.Content2);
  d->SetPackageWeight2(250, In.Weight2);
  TDenom4720::CorrectPackages(ds);
  return {d->GetPackageSubText1(250), d->GetPackageContent1(250), d->GetPackageWeight1(250),
          d->GetPackageSubText2(250), d->GetPackageContent2(250), d->GetPackageWeight2(250)};
}

TEST(Denom4720Files, CorrectPackages) {
  // One version: a version-1 package goes, a version-2 package moves into slot 1.
  EXPECT_EQ(Corrected(false, {1, 40, 1.8, 0, 0, 0}), (TSlots{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Corrected(false, {1, 40, 1.8, 2, 50, 1.9}), (TSlots{0, 50, 1.9, 0, 0, 0}));
  EXPECT_EQ(Corrected(false, {3, 40, 1.8, 0, 40, 1.8}), (TSlots{0, 40, 1.8, 0, 40, 1.8}));
  EXPECT_EQ(Corrected(false, {0, 40, 1.8, 0, 40, 1.8}), (TSlots{0, 40, 1.8, 0, 40, 1.8}));
  // Two versions: an unmarked slot 1 belongs to version 1.
  EXPECT_EQ(Corrected(true, {0, 40, 1.8, 2, 50, 1.9}), (TSlots{1, 40, 1.8, 2, 50, 1.9}));
  EXPECT_EQ(Corrected(true, {0, 0, 0, 2, 50, 1.9}), (TSlots{0, 0, 0, 2, 50, 1.9}));
  // Without a reference weight nothing is touched.
  EXPECT_EQ(Corrected(false, {1, 40, 1.8, 2, 50, 1.9}, 0), (TSlots{1, 40, 1.8, 2, 50, 1.9}));
  EXPECT_THROW(TDenom4720::CorrectPackages(nullptr), EMessageSystemAssertion);
}

TEST(Denom4720Files, CheckDataset) {
  EXPECT_FALSE(TDenom4720::CheckDataset(nullptr));
  EXPECT_FALSE(TDenom4720::CheckDataset(CreateMemDataSet("x", Denom4720Specification)));
  // A table of the right class without the "Active" field gets it.
  IMemDataSet ds = CreateMemDataSet("x", Denom4720Specification, MemRecordClass<TDenom4720>());
  auto* d = static_cast<TDenom4720*>(ds->AddRecord({TDenom4720::MakeKey(1, true, "EUR", 0x15)}));
  ASSERT_TRUE(TDenom4720::CheckDataset(ds));
  EXPECT_TRUE(d->FNewActive);
  EXPECT_TRUE(d->GetBoolFieldN("Active"));
  d->FNewActive = false;
  ASSERT_TRUE(TDenom4720::CheckDataset(ds));  // the pending flags start again from the keys
  EXPECT_TRUE(d->FNewActive);
}


TEST(Denom4720Files, OfficialDateFromTheVersionText) {
  const std::pair<const char*, TDateTime> cases[] = {
      {"2016-03-01 official list", EncodeDate(2016, 3, 1)},
      {"2016/03/01", EncodeDate(2016, 3, 1)},
      {"2039\\12\\31 x", EncodeDate(2039, 12, 31)},
      {"2013-12-31", 0},   // not after 2013
      {"2040-01-01", 0},   // not before 2040
      {"2016-13-01", 0},   // in range, but month 13
      {"2015-02-29", 0},   // no leap year
      {"2016-3-1", 0},     // seven digits
      {"2016-03-0a", 0},
      {"", 0},
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(OfficialTableDate(text), date) << text;
}

TEST(Denom4720Files, ValuesAnEditorMaySet) {
  EXPECT_TRUE(TDenom4720::IsValidPackageContent(0));
  EXPECT_TRUE(TDenom4720::IsValidPackageContent(999));
  EXPECT_FALSE(TDenom4720::IsValidPackageContent(1000));
  EXPECT_FALSE(TDenom4720::IsValidPackageContent(-1));
  EXPECT_FALSE(TDenom4720::IsValidPackageContent(12.5));
  EXPECT_TRUE(TDenom4720::IsValidWeight(50.0));
  EXPECT_FALSE(TDenom4720::IsValidWeight(50.01));
  EXPECT_TRUE(TDenom4720::IsValidDeviation(0.5));
  EXPECT_FALSE(TDenom4720::IsValidDeviation(0.6));
  // What the check refuses is what setting it would raise.
  IMemDataSet table = TDenom4720::CreateDataset();
  auto* coin = static_cast<TDenom4720*>(table->AddRecord({TDenom4720::MakeKey(ItemCoin, true, "EUR", 0x15)}));
  EXPECT_NO_THROW(coin->SetPackageContent1(250, 999));
  EXPECT_THROW(coin->SetPackageContent1(250, 1000), EDenom4720Error);
}
}  // namespace
}  // namespace kvt::test
