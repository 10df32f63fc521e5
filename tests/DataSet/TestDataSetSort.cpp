// Sorting the natural order, record comparison and the string collations.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "DataSet/UnitDataSet.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

// Reads the field from every record, front to back, as 32-bit integers, so a whole sort result can
// be checked with one vector comparison.
std::vector<int32_t> Column(TMemDataSet& ds, int field) { return ds.AsIntegerArray(field); }

// A thousand records share only 50 keys, about 20 records per key, so any change in the order of
// equal keys shows up against the std::stable_sort model.
TEST(MemSort, ByOneFieldIsStableAndRelinksBothDirections) {
  IMemDataSet ds = CreateMemDataSet("T", "K:int;N:int");
  std::mt19937 rng(7);
  std::vector<std::pair<int, int>> model;
  for (int i = 0; i < 1000; ++i) {
    // Keys run from -25 to 24, so negative values must sort below positive ones.
    int k = static_cast<int>(rng() % 50) - 25;
    ds->AddRecord({k, i});
    model.emplace_back(k, i);
  }
  ds->Sort(0);
  // N holds each record's insertion index, so after a stable sort by K the expected N column is
  // the model's second members in order.
  std::stable_sort(model.begin(), model.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<int32_t> expected;
  for (auto& m : model) expected.push_back(m.second);
  EXPECT_EQ(Column(*ds, 1), expected);
  // Reading back through the Previous links and reversing must give the forward order, so the sort
  // has to rebuild both link directions.
  std::vector<int32_t> backward = ds->AsIntegerArray(1, -1, dsaafReverseOrder);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);
  EXPECT_EQ(ds->First()->Previous(), nullptr);
  EXPECT_EQ(ds->Last()->Next(), nullptr);
  // Sorting by a field name resolves the name first; N is the insertion index, so record 0 comes
  // first again.
  ds->Sort("N");
  EXPECT_EQ(ds->First()->GetIntField(1), 0);
  // An unknown name resolves to -1, and the error reports that index.
  EXPECT_DS_ERROR(ds->Sort("Nope"), "Field index out of range. Dataset: [\"T\"], Field: [-1]");
}

// Each sort puts the null record first, where it ranks as zero or empty; for example D sorts as
// -1.0 (N=1), null (N=2), 2.5 (N=0).
TEST(MemSort, EveryFieldTypeAndNullsAsZero) {
  IMemDataSet ds = CreateMemDataSet("T", "D:dbl;U:str;A:astr;G:guid;W:word;N:int");
  ds->AddRecord({2.5, u"b", "\xE9", TGUID{2, 0, 0, {}}, 3, 0});
  ds->AddRecord({-1.0, u"\uE000", "a", TGUID{0x80000000, 0, 0, {}}, 1, 1});
  ds->AddRecord({nullptr, nullptr, nullptr, nullptr, nullptr, 2});
  ds->Sort(0);
  EXPECT_EQ(Column(*ds, 5), (std::vector<int32_t>{1, 2, 0}));
  ds->Sort(1);  // ordinal, unsigned code units
  EXPECT_EQ(Column(*ds, 5), (std::vector<int32_t>{2, 0, 1}));
  // ANSI bytes compare unsigned, so 0xE9 sorts after "a".
  ds->Sort(2);
  EXPECT_EQ(Column(*ds, 5), (std::vector<int32_t>{2, 1, 0}));
  // GUID Data1 compares unsigned, so 2 sorts before 0x80000000, and the null GUID sorts before
  // both.
  ds->Sort(3);
  EXPECT_EQ(Column(*ds, 5), (std::vector<int32_t>{2, 0, 1}));
  ds->Sort(4);
  EXPECT_EQ(Column(*ds, 5), (std::vector<int32_t>{2, 1, 0}));
}

TEST(MemSort, NaturalCollationAndCalculatedFields) {
  IMemDataSet ds = CreateMemDataSet("T", "N:int");
  int name = ds->AddField(mftUnicodeString, "Name", mffCollateNatural);
  // The calculated field stores nothing; it yields -N on each read, so sorting by it must give N
  // in descending order.
  int neg = ds->AddCalcIntegerField("Neg", [](TMemRecord* r, int, bool&, int32_t& v) { v = -r->GetIntField(0); });
  const char16_t* names[] = {u"file10", u"File2", u"file1", u"file02b"};
  for (int i = 0; i < 4; ++i) ds->AddRecord({i, names[i]});
  ds->Sort(name);  // "02" equals "2" as a number; the shorter key then comes first
  // "file1" precedes "File2" because the embedded numbers decide before letter case does, and
  // "file10" is last because 10 is compared as a number.
  EXPECT_EQ(Column(*ds, 0), (std::vector<int32_t>{2, 1, 3, 0}));
  ds->Sort(neg);
  EXPECT_EQ(Column(*ds, 0), (std::vector<int32_t>{3, 2, 1, 0}));
}

// Several fields: a null equals a null, so the next field decides between them.
TEST(MemSort, SeveralFieldsFallThroughOnEqualAndNullKeys) {
  // Records in (A, B, N) form: (1,2,0), (null,9,1), (1,1,2), (null,3,3).
  IMemDataSet ds = CreateMemDataSet("T", "A:int;B:int;N:int");
  ds->AddRecord({1, 2, 0});
  ds->AddRecord({nullptr, 9, 1});
  ds->AddRecord({1, 1, 2});
  ds->AddRecord({nullptr, 3, 3});
  // Field keys may mix names and indices; the two null-A records tie on A and order by B (3 before
  // 9), then the A=1 records order by B (1 before 2).
  ds->Sort({"A", 1});
  EXPECT_EQ(Column(*ds, 2), (std::vector<int32_t>{3, 1, 2, 0}));
  ds->Sort({2});
  EXPECT_EQ(Column(*ds, 2), (std::vector<int32_t>{0, 1, 2, 3}));
  // An empty key list is accepted without raising an error.
  ds->Sort(std::span<const TMemValue>());
  // Only names and integer indices are valid keys; a double raises an error.
  EXPECT_DS_ERROR(ds->Sort({"A", 2.0}), "Unsupported array element type.");
  EXPECT_DS_ERROR(ds->Sort({"A", "Nope"}), "Field index out of range. Dataset: [\"T\"], Field: [-1]");
}

TEST(MemSort, ByCallerComparison) {
  IMemDataSet ds = CreateMemDataSet("T", "N:int");
  for (int i = 0; i < 100; ++i) ds->AddRecord({i});
  // The comparison returns true when a may stay before b, so it returns true on equal keys;
  // because equal last digits keep insertion order, 10 follows 0 and 1 starts at position 10.
  ds->Sort([](TMemRecord* a, TMemRecord* b) { return a->GetIntField(0) % 10 <= b->GetIntField(0) % 10; });
  std::vector<int32_t> v = Column(*ds, 0);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 10);
  EXPECT_EQ(v[10], 1);
  // A TComparator object wraps the same kind of function and is passed the same way.
  TComparator descending([](TMemRecord* a, TMemRecord* b) { return a->GetIntField(0) >= b->GetIntField(0); });
  ds->Sort(descending);
  EXPECT_EQ(ds->First()->GetIntField(0), 99);
  // A dataset with a single record must sort without error, and its first record is also its last.
  IMemDataSet one = CreateMemDataSet("T", "N:int");
  one->AddRecord({1});
  one->Sort(0);
  EXPECT_EQ(one->First(), one->Last());
}

// Compare ranks a null below anything and also below another null (-1 both ways);
// it is for the dataset's own merge sort, which stays stable with it.
TEST(MemCompare, NullsRecordsOfOtherDatasetsAndLocaleOrder) {
  IMemDataSet ds = CreateMemDataSet("T", "K:int;S:str;N:int");
  TMemRecord* a = ds->AddRecord({nullptr, u"a", 0});
  TMemRecord* b = ds->AddRecord({nullptr, u"B", 1});
  EXPECT_EQ(a->Compare(b, 0), -1);
  EXPECT_EQ(b->Compare(a, 0), -1);
  b->SetIntField(0, 1);
  EXPECT_EQ(b->Compare(a, 0), 1);
  // A missing record ranks below any record, whichever side it is on.
  EXPECT_EQ(b->Compare(nullptr, 0), 1);
  EXPECT_EQ(CompareRecords(nullptr, b, 0), -1);
  // After this call, string fields compare in the en_US locale order rather than by code unit.
  SetDataSetCollationLocale("en_US");
  EXPECT_EQ(a->Compare(b, 1), -1);  // "a" before "B" in a locale order, unlike ordinal
  EXPECT_EQ(b->Compare(a, 1), 1);
  EXPECT_NE(LocaleCompare(u"a", u"A"), 0);  // case-sensitive
  IMemDataSet other = CreateMemDataSet("O", "K:int;S:str;N:int");
  // Records from two different datasets cannot be compared and raise an error.
  EXPECT_DS_ERROR(b->Compare(other->AddRecord({1, u"x", 0}), 0), "Error.");
  // Forty more null-key records make the sort order many nulls that each compare -1 against one
  // another.
  for (int i = 0; i < 40; ++i) ds->AddRecord({nullptr, u"z", i + 2});
  // Record b is the only one with a non-null key, so it must end up last.
  ds->Sort([](TMemRecord* x, TMemRecord* y) { return x->Compare(y, 0) <= 0; });
  EXPECT_EQ(ds->Last()->GetIntField(2), 1);
  EXPECT_EQ(ds->First()->GetIntField(2), 0);  // nulls keep their order
}

// Each pair is checked both ways, so swapping the arguments must flip the sign.
TEST(MemCollation, NaturalOrderCases) {
  struct Case {
    const char16_t *a, *b;
    int sign;
  } cases[] = {
      {u"a2", u"a10", -1},        {u"a01b", u"a1c", -1},  {u"file9", u"file10", -1},
      {u"x", u"x1", -1},          {u"abc", u"ABC", 1},    {u"ABC", u"abd", -1},
      {u"\u00E9t\u00E9", u"Etude", -1}, {u"Stra\u00DFe", u"strasse", -1}, {u"a1x", u"a12", 1},
      {u"007", u"7", -1},         {u"a.", u"a1", -1},     {u"", u"", 0},
      {u"\u0160", u"X", 1},       // from 256 up: folded like 255, "Y"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.a) + " / " + Utf16ToUtf8(c.b));
    int r = NaturalCompare(c.a, c.b);
    // Only the sign of the result is tested, so it is reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    r = NaturalCompare(c.b, c.a);
    EXPECT_EQ((r > 0) - (r < 0), -c.sign);
  }
  EXPECT_LT(NaturalCompareAnsi("\x8A" "a", "Sb"), 0);  // Windows-1252 letters fold ("S")
  EXPECT_LT(NaturalCompareAnsi("\xC5\xA0" "a", "Sb"), 0);  // the same letter in UTF-8
}

}  // namespace
