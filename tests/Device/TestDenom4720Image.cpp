// The weight table as the scale's memory image: realistic images read and rebuilt byte for
// byte, the device order, the trailer, and the images that must be refused.
#include <gtest/gtest.h>

#include <set>

#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

// One simulator image per model: the model number picks the resource file, and Name, Date and
// Regular are the region name, timestamp and record count the loaded table must show.
struct TImageCase {
  uint32_t Model;
  const char* Name;
  TDateTime Date;
  int Regular;
};

class Denom4720Images : public ::testing::TestWithParam<TImageCase> {};

// The simulator's images, written by its own generator: two currencies of coins and notes
// with one or two series, packages per model, inactive denominations.
TEST_P(Denom4720Images, ReadAndRebuiltByteForByte) {
  const TImageCase& c = GetParam();
  const std::vector<uint8_t> image = ReadFile(ResourcePath(Format("resources/sim/weight-table-%d.bin", c.Model)));
  // Every model's image has the same fixed size, so a wrong file fails here before anything is
  // parsed.
  ASSERT_EQ(image.size(), WeightTableImageSize);
  IMemDataSet ds = TDenom4720::LoadFromImage(image);
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->GetName(), c.Name);
  EXPECT_EQ(ds->GetTimestamp(), c.Date);
  EXPECT_EQ(ds->GetRecordCount(), c.Regular);
  // Counts the records whose second package slot has content, using kind 250 for type 1 and 253
  // for any other type; every record of these images is expected to have one.
  int withPackages = 0;
  for (TMemRecord* r : ds->All())
    if (static_cast<TDenom4720*>(r)->GetPackageContent2(r->GetByteFieldN("Typ") == 1 ? 250 : 253) > 0) ++withPackages;
  EXPECT_EQ(withPackages, c.Regular);

  // Rebuilding with the table's own timestamp and model must reproduce the trailer as well as the
  // entries; an empty LeftOut means no record was dropped.
  const TDenom4720Image built = TDenom4720::BuildImage(ds, ds->GetTimestamp(), c.Model);
  EXPECT_TRUE(built.LeftOut.empty());
  ASSERT_EQ(built.Bytes.size(), image.size());
  // Compared byte by byte so a failure stops at the first differing offset, printed in hex,
  // instead of dumping two whole images.
  for (std::size_t i = 0; i < image.size(); ++i)
    ASSERT_EQ(built.Bytes[i], image[i]) << "first difference at " << IntToHex(i, 4);
}

// Each test name ends in the model number; the region names are eight characters, padded with
// leading spaces, as the trailer holds them.
INSTANTIATE_TEST_SUITE_P(
    Models, Denom4720Images,
    ::testing::Values(TImageCase{4700, "     USA", EncodeDateTime(2023, 11, 20, 14, 15, 0), 23},
                      TImageCase{4710, "EAST EUR", EncodeDateTime(2024, 2, 1, 8, 30, 0), 30},
                      TImageCase{4720, "  EUROPE", EncodeDateTime(2024, 3, 15, 9, 0, 0), 27}),
    [](const auto& Info) { return std::to_string(Info.param.Model); });

// In the 4720 image exactly one record is inactive, the EUR 500 note, and only EUR and GBP occur.
TEST(Denom4720Image, ModelTablesAsDescribed) {
  IMemDataSet ds = TDenom4720::LoadFromImage(ReadFile(ResourcePath("resources/sim/weight-table-4720.bin")));
  ASSERT_TRUE(ds);
  int inactive = 0;
  std::set<std::string> currencies;
  for (TMemRecord* r : ds->All()) {
    auto* d = static_cast<TDenom4720*>(r);
    currencies.insert(d->GetCurrency());
    if (!d->GetActive()) {
      ++inactive;
      EXPECT_EQ(d->GetDesc(), "EUR Note 500");
    }
  }
  EXPECT_EQ(inactive, 1);
  EXPECT_EQ(currencies, (std::set<std::string>{"EUR", "GBP"}));
}

TEST(Denom4720Image, WorkedExampleLimits) {
  const uint32_t coin010 = Word(1, true, "EUR", 0x11), coin020 = Word(1, true, "EUR", 0x12);
  IMemDataSet ds = TDenom4720::LoadFromBin(
      Join({Regular(coin010, {4100, 4000, 4100, 4000, 0, 0, 0, 0}), Regular(coin020, {5740, 5000, 5740, 5000, 0, 0, 0, 0}),
            Package(250, coin010, {1000, 1000, 1000, 1000}, 0, 40, 0, 40),
            Package(250, coin020, {1000, 1000, 1000, 1000}, 0, 40, 0, 40)}),
      dbfNone);
  ASSERT_TRUE(ds);
  // Both values pass the editor checks, and both come out as 0xC350 (50000) in the first two
  // big-endian 16-bit values after the 4-byte word of the first entry.
  Denom(ds, coin010)->SetDoubleFieldN("WeightRef1", 50.0);
  Denom(ds, coin010)->SetDoubleFieldN("SDRef1", 0.5);
  std::vector<uint8_t> image = TDenom4720::ToBytes(ds, 0, 4720);
  ASSERT_EQ(image.size(), WeightTableImageSize);
  EXPECT_EQ(ReadBE16(&image[4]), 0xC350u);
  EXPECT_EQ(ReadBE16(&image[6]), 0xC350u);

  // 50.001 leaves the entry out, and its package entries with it; the caller learns which.
  Denom(ds, coin010)->SetDoubleFieldN("WeightRef1", 50.001);
  // LeftOut names the dropped entry by its key from WordToKey, not by its device word.
  const TDenom4720Image built = TDenom4720::BuildImage(ds, 0, 4720);
  EXPECT_EQ(built.LeftOut, std::vector<int32_t>{TDenom4720::WordToKey(coin010)});
  // With coin010 gone, coin020 moves up to offset 0 and the second 20-byte regular slot stays
  // zero.
  EXPECT_EQ(ReadBE32(&built.Bytes[0]), coin020);
  EXPECT_EQ(ReadBE32(&built.Bytes[20]), 0u);
  // Package entries start at 0x3CF0 however few regular entries there are; their word keeps the
  // low 24 bits of the denomination word and puts the package kind 250 in the top byte.
  EXPECT_EQ(ReadBE32(&built.Bytes[0x3CF0]), (coin020 & 0xFFFFFF) | 250u << 24);
  EXPECT_EQ(ReadBE32(&built.Bytes[0x3CF0 + 40]), 0u);
}

// Only the insertion order differs from the device order; all entries carry the same weights, and
// the inactive 0.125 sorts among the active ones.
TEST(Denom4720Image, DeviceOrder) {
  // Inserted 0.2, 0.125 (inactive), 0.1, a note and a GBP coin; the scale wants type,
  // currency, power of ten, then 0.1, 0.125, 0.2.
  const uint32_t w02 = Word(1, true, "EUR", 0x02), w0125 = Word(1, false, "EUR", 0x0A), w01 = Word(1, true, "EUR", 0x01);
  const uint32_t note = Word(2, true, "EUR", 0x01), gbp = Word(1, true, "GBP", 0x01), big = Word(1, true, "EUR", 0x11);
  std::vector<uint8_t> bin;
  for (uint32_t w : {note, big, w02, gbp, w0125, w01}) {
    const TDenom4720Entry e = Regular(w, {1000, 100, 1000, 100, 0, 0, 0, 0});
    bin.insert(bin.end(), e.begin(), e.end());
  }
  IMemDataSet ds = TDenom4720::LoadFromBin(bin, dbfNone);
  ASSERT_TRUE(ds);
  const std::vector<uint8_t> image = TDenom4720::ToBytes(ds, 0, 4720);
  std::vector<uint32_t> order;
  for (int i = 0; i < 6; ++i) order.push_back(ReadBE32(&image[20 * i]));
  EXPECT_EQ(order, (std::vector<uint32_t>{w01, w0125, w02, big, gbp, note}));
  // The dataset itself is left in that order.
  EXPECT_EQ(static_cast<TDenom4720*>(ds->First())->GetWord(), w01);

  TMemRecord* a = Denom(ds, w01);
  TMemRecord* b = Denom(ds, w0125);
  // SortDevice answers "before or equal" and so is no strict weak ordering; only SortDeviceLess
  // may be passed to std::sort.
  EXPECT_TRUE(TDenom4720::SortDevice(a, b));
  EXPECT_TRUE(TDenom4720::SortDevice(a, a));  // before or equal
  EXPECT_TRUE(TDenom4720::SortDeviceLess(a, b));
  EXPECT_FALSE(TDenom4720::SortDeviceLess(a, a));  // strict, for std::sort
  EXPECT_FALSE(TDenom4720::SortDeviceLess(b, a));
}

TEST(Denom4720Image, Trailer) {
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Regular(EurCoin050, {1000, 100, 1000, 100, 0, 0, 0, 0})}), dbfNone);
  ds->SetName("ABCDEFG");  // 7 characters: no region name
  std::vector<uint8_t> image = TDenom4720::ToBytes(ds, EncodeDateTime(2024, 2, 29, 10, 30, 0), 4720);
  // From 0x7FF0: eight name bytes, then two-digit year, month, day, hour, minute and second, each
  // byte holding its two decimal digits as hex digits, then two zero bytes; 2024-02-29 10:30:00
  // gives 24 02 29 10 30 00.
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x7FF0, image.end()),
            Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x24, 0x02, 0x29, 0x10, 0x30, 0x00, 0, 0}));
  ds->SetName("  EUROPE");
  image = TDenom4720::ToBytes(ds, EncodeDate(1999, 12, 31), 4720);  // before 2000: no date
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x7FF0, image.end()),
            Bytes({' ', ' ', 'E', 'U', 'R', 'O', 'P', 'E', 0, 0, 0, 0, 0, 0, 0, 0}));
  // An image without a date loads back (timestamp 0) instead of being refused.
  IMemDataSet back = TDenom4720::LoadFromImage(image);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetTimestamp(), 0);
  EXPECT_EQ(back->GetName(), "  EUROPE");
  EXPECT_EQ(TDenom4720::ToBytes(back, back->GetTimestamp(), 4720), image);

  // Zero bytes after the name are cut, so "EUR" comes back unpadded, while the leading spaces of "
  // EUROPE" stay.
  const TWeightTableTrailer named = TDenom4720::ParseTrailer(Bytes({'E', 'U', 'R', 0, 0, 0, 0, 0, 0x24, 0x03, 0x15, 9, 0, 0, 0, 0}));
  EXPECT_EQ(named.Name, "EUR");
  EXPECT_EQ(named.Version, EncodeDateTime(2024, 3, 15, 9, 0, 0));
  // An erased trailer of 0xFF bytes reads as an empty name and version 0 rather than an error, as
  // an all-zero one does.
  const TWeightTableTrailer blank = TDenom4720::ParseTrailer(std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(blank.Name, "");
  EXPECT_EQ(blank.Version, 0);
  EXPECT_EQ(TDenom4720::ParseTrailer(std::vector<uint8_t>(16, 0)).Version, 0);
}

TEST(Denom4720Image, TimestampTails) {
  const auto entries = Join({Regular(EurCoin050, {1000, 100, 1000, 100, 0, 0, 0, 0})});
  // With dbfWithTimestamp the bytes after the entries must be an 8-byte date or a 16-byte name
  // plus date; every other tested length is refused, even none.
  auto withTail = [&](std::vector<uint8_t> Tail) {
    std::vector<uint8_t> bytes = entries;
    bytes.insert(bytes.end(), Tail.begin(), Tail.end());
    return TDenom4720::LoadFromBin(bytes, dbfWithTimestamp);
  };
  IMemDataSet dated = withTail(Bytes({0x24, 0x02, 0x29, 0x10, 0x30, 0x00, 0, 0}));
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->GetTimestamp(), EncodeDateTime(2024, 2, 29, 10, 30, 0));
  // Day byte 0x30 would be 30 February, so the whole load is refused.
  EXPECT_FALSE(withTail(Bytes({0x24, 0x02, 0x30, 0x10, 0x30, 0x00, 0, 0})));
  IMemDataSet named = withTail(Bytes({'E', 'A', 'S', 'T', ' ', 'E', 'U', 'R', 0x24, 0x02, 0x01, 0x08, 0x30, 0, 0, 0}));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->GetName(), "EAST EUR");
  for (std::size_t size : {0, 4, 9, 15, 17}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(withTail(std::vector<uint8_t>(size, 0)));
  }
}

TEST(Denom4720Image, NothingWithoutTableOrDevice) {
  IMemDataSet ds = TDenom4720::LoadFromBin(Join({Regular(EurCoin050, {1000, 100, 1000, 100, 0, 0, 0, 0})}), dbfNone);
  EXPECT_TRUE(TDenom4720::ToBytes(nullptr, 0, 4720).empty());
  EXPECT_TRUE(TDenom4720::ToBytes(ds, 0, 0).empty());
  EXPECT_TRUE(TDenom4720::ToBytes(ds, 0, 4730).empty());
  // The two-argument ToBytes takes the model from the shared TDI4720DeviceStatus; the final Reset
  // keeps this device code from reaching later tests.
  TDI4720DeviceStatus::Reset();
  EXPECT_TRUE(TDenom4720::ToBytes(ds, 0).empty());  // no scale connected
  TDI4720DeviceStatus::SetDeviceCode(4710);
  EXPECT_EQ(TDenom4720::ToBytes(ds, 0).size(), WeightTableImageSize);
  TDI4720DeviceStatus::Reset();
}

// A table of Count denominations of one type, each with all its package slots filled.
IMemDataSet ManyDenominations(uint8_t Typ, int Count) {
  IMemDataSet ds = TDenom4720::CreateDataset();
  for (int i = 0; i < Count; ++i) {
    // Two letters from i / 144 and a trailing X make the currency, so with 144 codes per currency
    // the keys stay distinct up to 144 * 26 * 26 records.
    const char currency[] = {char('A' + i / 144 % 26), char('A' + i / 144 / 26), 'X', 0};
    // Low nibble 1 to 9 and high nibble 0 to 15 give 144 codes; i = 150 gives currency BAX and
    // code 0x07.
    const auto code = static_cast<uint8_t>((i % 144) / 9 << 4 | ((i % 9) + 1));
    auto* d = static_cast<TDenom4720*>(ds->AddRecord({TDenom4720::MakeKey(Typ, true, currency, code)}));
    d->SetDoubleFieldN("WeightRef1", 5.0);
    d->SetDoubleFieldN("SDRef1", 0.05);
    // Fills slot 1 of every package kind the 4720 has for this type, whichever model the table is
    // built for later.
    for (uint8_t kind : TDenom4720::PackageKinds(Typ, 4720)) {
      d->SetPackageContent1(kind, 50);
      d->SetPackageWeight1(kind, 1.0);
    }
  }
  return ds;
}

TEST(Denom4720Image, EntriesRunningIntoTheTrailerAreRefused) {
  // 286 notes take 858 package entries on a 4720: one more than fits below 0x7FF0.
  EXPECT_NO_THROW(TDenom4720::ToBytes(ManyDenominations(2, 285), 0, 4720));
  try {
    TDenom4720::ToBytes(ManyDenominations(2, 286), 0, 4720);
    FAIL() << "an image running into the trailer was built";
  } catch (const EDenom4720Error& e) {
    EXPECT_STREQ(e.what(), "Weight table too large: the entries take 32760 bytes, the limit is 32752 (0x7FF0)");
  }
}

TEST(Denom4720Image, RegularEntriesBeyondThePackagesAreRefused) {
  // 780 regular entries of 20 bytes end exactly at 0x3CF0 (15600); the 781st is reported with its
  // own limit.
  EXPECT_NO_THROW(TDenom4720::ToBytes(ManyDenominations(3, 780), 0, 4720));
  try {
    TDenom4720::ToBytes(ManyDenominations(3, 781), 0, 4720);
    FAIL() << "regular entries overlapping the packages were written";
  } catch (const EDenom4720Error& e) {
    EXPECT_STREQ(e.what(), "Weight table too large: 781 regular entries take 15620 bytes, the limit is 15600 (0x3CF0)");
  }
}

TEST(Denom4720Image, OlderModelsCutAtTheVoucherRegion) {
  TCapture log;
  // The 4700 does not throw: 601 coins with one package entry each end at 15600 + 601 * 20 =
  // 27620, past its 27600 (0x6BD0), so the excess is logged and cut off.
  const std::vector<uint8_t> image = TDenom4720::ToBytes(ManyDenominations(1, 601), 0, 4700);
  ASSERT_EQ(image.size(), WeightTableImageSize);
  EXPECT_TRUE(Logged(log, "Buffer too large: 27620 > 27600"));
  // A package entry's first byte is its kind, so the entry ending at 0x6BD0 reads 250 and nothing
  // is written from 0x6BD0 on.
  EXPECT_EQ(image[0x6BD0 - 20], 250);  // the last entry that fits
  EXPECT_EQ(image[0x6BD0], 0);
}

TEST(Denom4720Image, PackageExtentFollowsTheModel) {
  // Ten coins and five notes: 700 bytes of package entries on a 4720, 300 on a 4700.
  IMemDataSet ds = ManyDenominations(1, 10);
  IMemDataSet notes = ManyDenominations(2, 5);
  ds->CopyRecords(notes);
  // A 4720 writes two package entries per coin and three per note, 10 * 2 + 5 * 3 = 35 entries of
  // 20 bytes; a 4700 writes one each, 15 entries.
  EXPECT_EQ(TDenom4720::PackageEntriesSize(ds, 4720), 700);
  EXPECT_EQ(TDenom4720::PackageEntriesSize(ds, 4700), 300);
  EXPECT_EQ(TDenom4720::PackageEntriesSize(nullptr, 4720), 0);
}

}  // namespace
}  // namespace kvt::test
