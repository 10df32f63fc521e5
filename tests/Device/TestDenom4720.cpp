// The weight table's records: parsing and encoding entries, package slots, derived values.
#include <gtest/gtest.h>

#include <cmath>

#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

// The eight 16-bit values are read in fixed point: weights in thousandths (7800 → 7.8) and
// deviations in hundred-thousandths (7800 → 0.078, 8580 → 0.0858).
const TDenom4720Entry Coin050 = Regular(EurCoin050, {7800, 7800, 7831, 8580, 0, 0, 0, 0});

TEST(Denom4720, WorkedExampleEntry) {
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Coin050}), dbfNone);
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->GetName(), "Denominations");
  ASSERT_EQ(ds->GetRecordCount(), 1);
  auto* d = static_cast<TDenom4720*>(ds->First());
  // The key is the entry's 32-bit word stored as a signed int: 0x8196B215 reads as −2120830443.
  EXPECT_EQ(d->GetKey(), -2120830443);
  EXPECT_EQ(uint32_t(d->GetKey()), 0x8196B215u);
  EXPECT_EQ(d->GetTyp(), 1);
  EXPECT_TRUE(d->GetActive());
  // FNewActive is set from the word on load, so a freshly loaded active entry has its pending flag
  // on.
  EXPECT_TRUE(d->FNewActive);
  EXPECT_EQ(d->GetCurrency(), "EUR");
  EXPECT_EQ(d->GetDenomValue(), 0.5);
  EXPECT_EQ(d->GetDoubleFieldN("WeightRef1"), 7.8);
  EXPECT_EQ(d->GetDoubleFieldN("SDRef1"), 0.078);
  EXPECT_EQ(d->GetDoubleFieldN("SDCal1"), 0.0858);
  // The calculated fields.
  EXPECT_EQ(d->GetByteFieldN("Typ"), 1);
  EXPECT_EQ(d->GetUtf8FieldNC("Currency"), "EUR");
  EXPECT_EQ(d->GetDoubleFieldN("Value"), 0.5);
  EXPECT_TRUE(d->GetBoolFieldN("Active"));
  EXPECT_EQ(d->GetDesc(), "EUR Coin 0.5");
}

// The first byte alone selects the class: 1–6 regular, 7–246 not valid, 247–252 coin package,
// 253–255 note package. Byte 0 is not valid either.
TEST(Denom4720, EntryClasses) {
  struct TCase {
    uint8_t Byte0;
    TDenom4720Type Type;
  };
  for (const TCase& c : {TCase{0, dtNotValid}, {1, dtValidRegular}, {6, dtValidRegular}, {7, dtNotValid},
                         {246, dtNotValid}, {247, dtValidContainerCoin}, {252, dtValidContainerCoin},
                         {253, dtValidContainerNote}, {255, dtValidContainerNote}}) {
    SCOPED_TRACE(int(c.Byte0));
    TDenom4720Entry e{};
    e[0] = c.Byte0;
    EXPECT_EQ(TDenom4720::GetDenomType(e), c.Type);
  }
  // A span one byte too short counts as not valid rather than being read past its end.
  EXPECT_EQ(TDenom4720::GetDenomType(std::span(Coin050).first(19)), dtNotValid);  // a missing entry
  EXPECT_EQ(TDenom4720::GetKey(Coin050), -2120830443);
}

TEST(Denom4720, ParseRefusals) {
  struct TCase {
    const char* Name;
    TDenom4720Entry Entry;
  };
  // Returns a copy of e with bytes B overwritten from offset At, so each case changes only the
  // field it names.
  auto withBytes = [](TDenom4720Entry e, std::size_t At, std::initializer_list<uint8_t> B) {
    std::copy(B.begin(), B.end(), e.begin() + At);
    return e;
  };
  const TCase cases[] = {
      {"word all zero", withBytes(Coin050, 0, {0, 0, 0, 0})},
      {"word all 0xFF", withBytes(Coin050, 0, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"type 7", withBytes(Coin050, 0, {7})},
      {"type 0", withBytes(Coin050, 0, {0})},
      {"reference pair zero", withBytes(Coin050, 4, {0, 0, 0, 0})},
      {"reference pair 0xFF", withBytes(Coin050, 4, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"key already in the table", Coin050},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case parses into a new record of a dataset that already holds Coin050. Parsing Coin050
    // itself therefore fails as a duplicate key.
    IMemDataSet ds = TDenom4720::LoadFromBin(Join({Coin050}), dbfNone);
    auto* fresh = static_cast<TDenom4720*>(ds->AddRecord());
    EXPECT_FALSE(fresh->Parse(c.Entry));
    // A refused parse must leave the key null, so a failed record cannot collide with or shadow an
    // existing one.
    EXPECT_TRUE(fresh->GetNullN("Key"));  // a refused entry leaves no key behind
  }
  IMemDataSet ds = TDenom4720::CreateDataset();
  // A span shorter than an entry is refused even in an empty dataset.
  EXPECT_FALSE(static_cast<TDenom4720*>(ds->AddRecord())->Parse(std::span(Coin050).first(19)));
}

TEST(Denom4720, OtherRegularTypesCarryAMoneyValue) {
  // Type 3 is a regular type that is neither coin nor note. Its second version block holds a money
  // value instead of weights.
  const uint32_t w = Word(3, true, "EUR", 7);  // a voucher, item sequence 7
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Regular(w, {1000, 100, 1000, 100, 0x0001, 0x0203, 0, 0})}), dbfNone);
  ASSERT_TRUE(ds);
  TDenom4720* d = Denom(ds, w);
  // The bytes 00 01 02 03 are read as 0x000102 = 258 hundredths, times 256, plus the last byte:
  // 2.58 × 256 + 3 = 663.48.
  EXPECT_DOUBLE_EQ(d->GetDoubleFieldN("MoneyValue"), (0x000102 * 0.01) * 256 + 3);
  // Version 2 fields are null because those bytes hold the money value.
  EXPECT_TRUE(d->GetNullN("WeightRef2"));
  EXPECT_EQ(d->GetItemSeq(), 7);
  EXPECT_TRUE(d->GetNullN("Currency"));  // only coins and notes show currency and value
  EXPECT_TRUE(d->GetNullN("Value"));
  TDenom4720Entry out;
  ASSERT_TRUE(d->ToBlob(0, out));
  // Encoding such an entry writes zeros from byte 12 on.
  EXPECT_TRUE(std::all_of(out.begin() + 12, out.end(), [](uint8_t b) { return b == 0; }));
  // GetItemSeq throws for a coin.
  EXPECT_THROW(Denom(TDenom4720::LoadFromBin(Join({Coin050}), dbfNone), EurCoin050)->GetItemSeq(), EDenom4720Error);
}

TEST(Denom4720, LoadRefusesBadTables) {
  const TDenom4720Entry invalid = [] {
    TDenom4720Entry e = Coin050;
    e[0] = 7;
    return e;
  }();
  // An entry of an invalid class is skipped and the load goes on. Only the valid coin becomes a
  // record.
  IMemDataSet skipped = TDenom4720::LoadFromBin(Join({invalid, Coin050}), dbfNone);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->GetRecordCount(), 1);

  // A duplicate word fails the whole load. The inactive copy differs in bit 0x800000, so its key
  // is distinct and the load succeeds.
  EXPECT_FALSE(TDenom4720::LoadFromBin(Join({Coin050, Coin050}), dbfNone));  // the same word twice
  const uint32_t inactive = EurCoin050 & ~0x800000u;
  EXPECT_TRUE(TDenom4720::LoadFromBin(Join({Coin050, Regular(inactive, {1, 1, 1, 1, 0, 0, 0, 0})}), dbfNone));
  // A zero reference pair in a valid regular entry fails the load rather than being skipped.
  EXPECT_FALSE(TDenom4720::LoadFromBin(Join({Regular(EurCoin050, {0, 0, 5, 5, 0, 0, 0, 0})}), dbfNone));
  // A package without its parent fails the load.
  EXPECT_FALSE(TDenom4720::LoadFromBin(Join({Package(250, Word(1, true, "GBP", 0x15), {1, 1, 1, 1}, 0, 40, 0, 40)}), dbfNone));
  // Without the timestamp format nothing may follow the entries.
  EXPECT_FALSE(TDenom4720::LoadFromBin(Join({Coin050}, std::vector<uint8_t>(8, 0)), dbfNone));
}

// Package entries are not records of their own: loading one stores its contents and weights in the
// slot of its parent, found by the parent's word.
TEST(Denom4720, PackageEntriesUpdateTheirParent) {
  IMemDataSet ds = TDenom4720::LoadFromBin(
      Join({Coin050, Package(250, EurCoin050, {1800, 15000, 1850, 16000}, 1, 40, 2, 50)}), dbfNone);
  ASSERT_TRUE(ds);
  TDenom4720* d = Denom(ds, EurCoin050);
  EXPECT_EQ(d->GetPackageContent1(250), 40);
  EXPECT_EQ(d->GetPackageSubText1(250), 1);
  EXPECT_EQ(d->GetPackageContent2(250), 50);
  EXPECT_EQ(d->GetPackageSubText2(250), 2);
  // A slot packs the marker and the content as marker × 1000 + content: 1 × 1000 + 40 = 1040.
  EXPECT_EQ(d->GetWordFieldN("CContent250"), 1040);
  // Package values use the same scaling as regular entries: 1800 → 1.8 kg-style thousandths, and
  // 15000 → 0.15.
  EXPECT_EQ(d->GetPackageWeight1(250), 1.8);
  EXPECT_EQ(d->GetPackageSD1(250), 0.15);
  EXPECT_EQ(d->GetPackageWeight2(250), 1.85);
  EXPECT_EQ(d->GetPackageSD2(250), 0.16);
  // A slot no package filled reads as 0.
  EXPECT_EQ(d->GetPackageContent1(251), 0);
}

// Each case fails to update the parent, and the parent's slot 250 keeps the values loaded before.
TEST(Denom4720, RefusedPackageChangesNothing) {
  IMemDataSet ds = TDenom4720::LoadFromBin(
      Join({Coin050, Package(250, EurCoin050, {1800, 15000, 1800, 15000}, 0, 40, 0, 40)}), dbfNone);
  ASSERT_TRUE(ds);
  struct TCase {
    const char* Name;
    TDenom4720Entry Entry;
  };
  // A marker above 0xFF and a content of 1000 are out of range. Marker 66 gives 66 × 1000 = 66000,
  // which does not fit the 16-bit slot.
  const TCase cases[] = {
      {"marker 1 high byte", Package(250, EurCoin050, {9000, 9000, 9000, 9000}, 0x0100, 10, 0, 10)},
      {"marker 2 high byte", Package(250, EurCoin050, {9000, 9000, 9000, 9000}, 0, 10, 0x0100, 10)},
      {"content 1000", Package(250, EurCoin050, {9000, 9000, 9000, 9000}, 0, 1000, 0, 10)},
      {"slot beyond 16 bits", Package(250, EurCoin050, {9000, 9000, 9000, 9000}, 66, 10, 0, 10)},
      {"no parent", Package(250, Word(1, true, "EUR", 0x25), {9000, 9000, 9000, 9000}, 0, 10, 0, 10)},
      {"parent inactive", Package(250, EurCoin050 & ~0x800000u, {9000, 9000, 9000, 9000}, 0, 10, 0, 10)},
      {"note package of a coin", Package(253, EurCoin050, {9000, 9000, 9000, 9000}, 0, 10, 0, 10)},
      {"regular entry", Coin050},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(TDenom4720::UpdateParent(c.Entry, ds));
    TDenom4720* d = Denom(ds, EurCoin050);
    EXPECT_EQ(d->GetPackageWeight1(250), 1.8);
    EXPECT_EQ(d->GetPackageContent1(250), 40);
    EXPECT_EQ(d->GetPackageContent2(250), 40);
  }
  // A null dataset is refused rather than dereferenced.
  EXPECT_FALSE(TDenom4720::UpdateParent(Coin050, nullptr));
}

TEST(Denom4720, EncodingRegularEntries) {
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Regular(EurCoin050, {7800, 7800, 7831, 8580, 7500, 7000, 7530, 7700})}), dbfNone);
  TDenom4720* d = Denom(ds, EurCoin050);
  TDenom4720Entry out;
  ASSERT_TRUE(d->ToBlob(0, out));
  // Decoding and re-encoding reproduces the same 16-bit values byte for byte.
  EXPECT_EQ(out, Regular(EurCoin050, {7800, 7800, 7831, 8580, 7500, 7000, 7530, 7700}));

  // The limits: weight 50 and deviation 0.5 are the largest values written.
  d->SetDoubleFieldN("WeightRef1", 50.0);
  d->SetDoubleFieldN("SDRef1", 0.5);
  ASSERT_TRUE(d->ToBlob(0, out));
  // 50.0 × 1000 and 0.5 × 100000 both give 50000 = 0xC350. These are the largest values ToBlob
  // accepts.
  EXPECT_EQ(ReadBE16(&out[4]), 0xC350u);
  EXPECT_EQ(ReadBE16(&out[6]), 0xC350u);

  struct TCase {
    const char* Field;
    double Value;
  };
  // Each value lies beyond a limit: above 50 or 0.5, negative, or NaN. Encoding fails instead of
  // writing a clipped value.
  for (const TCase& c : {TCase{"WeightRef1", 50.001}, {"SDRef1", 0.50001}, {"WeightCal1", -0.001},
                         {"SDCal2", std::nan("")}, {"WeightRef2", 51}}) {
    SCOPED_TRACE(c.Field);
    IMemDataSet copy = TDenom4720::LoadFromBin(Join({Coin050}), dbfNone);
    Denom(copy, EurCoin050)->SetDoubleFieldN(c.Field, c.Value);
    EXPECT_FALSE(Denom(copy, EurCoin050)->ToBlob(0, out));
  }
  // Only 0 and the package types 247–255 are valid slot arguments, so 246 and 256 are refused.
  EXPECT_FALSE(d->ToBlob(246, out));
  EXPECT_FALSE(d->ToBlob(256, out));

  // An entry without reference weight cannot be read back: it is not produced.
  d->SetDoubleFieldN("WeightRef1", 0);
  d->SetDoubleFieldN("SDRef1", 0);
  // A zero reference pair would be refused on load, so ToBlob produces no entry and leaves an
  // all-zero block.
  EXPECT_FALSE(d->ToBlob(0, out));
  EXPECT_EQ(out, TDenom4720Entry{});
}

TEST(Denom4720, EncodingPackageEntries) {
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Coin050}), dbfNone);
  TDenom4720* d = Denom(ds, EurCoin050);
  TDenom4720Entry out;
  // An empty package slot encodes nothing and leaves out zeroed.
  EXPECT_FALSE(d->ToBlob(250, out));  // no contents: nothing to write
  EXPECT_EQ(out, TDenom4720Entry{});
  d->SetPackageContent1(250, 40);
  d->SetPackageSubText1(250, 1);
  d->SetPackageContent2(250, 50);
  d->SetPackageSubText2(250, 2);
  d->SetPackageWeight1(250, 1.8);
  d->SetPackageSD1(250, 0.15);
  d->SetPackageWeight2(250, 1.85);
  d->SetPackageSD2(250, 0.16);
  ASSERT_TRUE(d->ToBlob(250, out));
  // Setting the eight slot values gives back exactly the package entry that loads into them.
  EXPECT_EQ(out, Package(250, EurCoin050, {1800, 15000, 1850, 16000}, 1, 40, 2, 50));
  EXPECT_FALSE(d->ToBlob(253, out));  // a note package of a coin
  d->SetPackageSD2(250, 0.6);
  // An SD of 0.6 exceeds the 0.5 limit. The whole entry is zeroed, not just that pair.
  EXPECT_FALSE(d->ToBlob(250, out));  // an invalid pair zeroes the whole entry
  EXPECT_EQ(out, TDenom4720Entry{});
}

TEST(Denom4720, PackageSlotsKeepMarkerAndContentApart) {
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Coin050}), dbfNone);
  TDenom4720* d = Denom(ds, EurCoin050);
  d->SetPackageSubText1(251, 3);
  d->SetPackageContent1(251, 999);
  // Marker 3 and content 999 share one word: 3 × 1000 + 999 = 3999.
  EXPECT_EQ(d->GetWordFieldN("CContent251"), 3999);
  d->SetPackageSubText1(251, 1);
  // Setting the marker keeps the content, and setting the content keeps the marker.
  EXPECT_EQ(d->GetPackageContent1(251), 999);
  d->SetPackageContent1(251, 0);
  EXPECT_EQ(d->GetPackageSubText1(251), 1);
  try {
    d->SetPackageContent2(251, 1000);
    FAIL() << "a content of 1000 was accepted";
  } catch (const EDenom4720Error& e) {
    EXPECT_STREQ(e.what(), "Package content 1000 out of range: a package holds at most 999 pieces");
  }
  // The refused set leaves the earlier content of 0 in place.
  EXPECT_EQ(d->GetPackageContent2(251), 0);
  // 66 × 1000 = 66000 exceeds 65535.
  EXPECT_THROW(d->SetPackageSubText2(251, 66), EDenom4720Error);  // 66 x 1000 does not fit 16 bits
  // Slot numbers outside 247–255 break a precondition and assert, for getters as well as setters.
  EXPECT_THROW(d->SetPackageContent1(246, 1), EMessageSystemAssertion);
  EXPECT_THROW(d->GetPackageWeight1(0), EMessageSystemAssertion);
}

TEST(Denom4720, ActiveFlagAndValue) {
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Coin050}), dbfNone);
  TDenom4720* d = Denom(ds, EurCoin050);
  d->FNewActive = false;
  // The Active field shows the pending flag. GetActive still reads bit 0x800000 of the key until
  // SetActive rewrites it.
  EXPECT_FALSE(d->GetBoolFieldN("Active"));  // the pending flag
  EXPECT_TRUE(d->GetActive());                // the key still says active
  d->SetActive(false);
  // SetActive clears bit 0x800000 of the word, which changes the key. The record is then found
  // under the new key.
  EXPECT_EQ(d->GetWord(), EurCoin050 & ~0x800000u);
  EXPECT_EQ(Denom(ds, EurCoin050 & ~0x800000u), d);  // found by its new key
  // The value is derived from the word, so setting it directly asserts.
  EXPECT_THROW(d->SetDenomValue(1), EMessageSystemAssertion);
  // A currency code of two letters is refused when building a key.
  EXPECT_THROW(TDenom4720::MakeKey(1, true, "EU", 0x15), EDenom4720Error);
}

TEST(Denom4720, DenominationValuesByType) {
  struct TCase {
    uint8_t Typ, Code;
    double Value;
  };
  // The value depends on both type and code. Code 0x15 gives 0.5 for a coin and for coin package
  // 250, but 5 for type 3. For notes, 0x25 gives 500 and 0x22 gives 200.
  for (const TCase& c : {TCase{1, 0x15, 0.5}, {2, 0x25, 500}, {250, 0x15, 0.5}, {253, 0x22, 200}, {1, 0x1A, 0.125},
                         {2, 0x19, 25}, {3, 0x15, 5}}) {
    SCOPED_TRACE(int(c.Typ));
    IMemDataSet ds = TDenom4720::CreateDataset();
    auto* d = static_cast<TDenom4720*>(ds->AddRecord({TDenom4720::MakeKey(c.Typ, true, "EUR", c.Code)}));
    EXPECT_DOUBLE_EQ(d->GetDenomValue(), c.Value);
  }
}

TEST(Denom4720, DetailRowsOfAVersion) {
  const uint32_t note = Word(2, true, "EUR", 0x12);  // 20
  IMemDataSet ds = TDenom4720::LoadFromBin(
      Join({Regular(note, {1000, 1000, 1004, 1100, 1050, 1000, 1054, 1100}),
            Package(253, note, {6500, 30000, 6500, 30000}, 1, 100, 2, 90),
            Package(254, note, {900, 1000, 900, 1000}, 3, 50, 0, 0)}),
      dbfNone);
  ASSERT_TRUE(ds);
  TDenom4720* d = Denom(ds, note);
  // The detail dataset of a version holds one row for the denomination itself, then one per
  // package type of its kind. A note gets 253, 254 and 255.
  IMemDataSet one = d->GetDetailDataset(1);
  EXPECT_EQ(one->GetName(), "EUR Note 20");
  ASSERT_EQ(one->GetRecordCount(), 4);
  TMemRecord* own = one->First();
  EXPECT_EQ(own->GetIntField(0), 1);
  EXPECT_EQ(own->GetUtf8FieldC(1), "EUR Note 20 Version 1");
  // Column 3 is the calibrated weight 1004 → 1.004, and column 4 the calibrated deviation 1100 →
  // 0.011.
  EXPECT_EQ(own->GetDoubleField(3), 1.004);
  EXPECT_EQ(own->GetDoubleField(4), 0.011);
  std::vector<std::pair<int, std::string>> packages;
  for (TMemRecord* r = own->Next(); r; r = r->Next()) packages.emplace_back(r->GetIntField(0), r->GetUtf8FieldC(1));
  EXPECT_EQ(packages, (std::vector<std::pair<int, std::string>>{{253, "Bundle"}, {254, "Clip"}, {255, "Sleeve"}}));
  EXPECT_EQ(own->Next()->GetWordField(2), 100);
  // Type 255 has no package entry, so its content is null rather than 0.
  EXPECT_TRUE(one->Last()->GetNull(2));  // no sleeves: empty, not 0

  IMemDataSet two = d->GetDetailDataset(2);
  EXPECT_EQ(two->First()->GetUtf8FieldC(1), "EUR Note 20 Version 2");
  EXPECT_EQ(two->First()->GetDoubleField(3), 1.054);
  // Version 2 shows the bundle's second slot, 90.
  EXPECT_EQ(two->First()->Next()->GetWordField(2), 90);        // slot 2
  // The clip was written with marker 3 and a second content of 0. Version 2 still shows 50,
  // because marker 3 applies slot 1 to both versions.
  EXPECT_EQ(two->First()->Next()->Next()->GetWordField(2), 50);  // marker 3: slot 1 for both versions
  // Only versions 1 and 2 exist, so 3 asserts.
  EXPECT_THROW(d->GetDetailDataset(3), EMessageSystemAssertion);

  IMemDataSet coins = TDenom4720::LoadFromBin(Join({Coin050}), dbfNone);
  IMemDataSet single = Denom(coins, EurCoin050)->GetDetailDataset(1);
  // A denomination with a single version gets no "Version n" suffix on its own row.
  EXPECT_EQ(single->First()->GetUtf8FieldC(1), "EUR Coin 0.5");  // one version: no suffix
  EXPECT_EQ(single->GetRecordCount(), 3);
  const uint32_t voucher = Word(3, true, "EUR", 1);
  IMemDataSet other = TDenom4720::LoadFromBin(Join({Regular(voucher, {1, 1, 1, 1, 0, 0, 0, 0})}), dbfNone);
  // A type that is neither coin nor note has no detail rows at all.
  EXPECT_EQ(Denom(other, voucher)->GetDetailDataset(1)->GetRecordCount(), 0);
}

}  // namespace
}  // namespace kvt::test
