// Hash, AVL and static indexes: maintenance by the setters, lookups, traversal and
// the enumerators.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "DataSet/UnitDataSet.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

// Collects one int field from each record, in the traversal order of the given index.
std::vector<int32_t> Walk(TMemDataSet& ds, int index, int field) {
  std::vector<int32_t> out;
  for (TMemRecord* r : ds.All(index)) out.push_back(r->GetIntField(field));
  return out;
}

TEST(MemUniqueIndex, RefusedKeyLeavesTheRecordAsItWas) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#Name:str");
  TMemRecord* a = ds->AddRecord();
  TMemRecord* b = ds->AddRecord();  // two null keys are no conflict
  a->SetIntField(0, 5);
  // The refused write leaves b null, and a is still the record found under 5.
  EXPECT_DS_ERROR(b->SetIntField(0, 5),
                  "Duplicate value in unique index. Dataset: [\"T\"], Field: [0,\"ID\"], Index: [0,\"ID\"], Value: [\"5\"]");
  EXPECT_TRUE(b->GetNull(0));
  EXPECT_EQ(ds->ByInteger(0, 5), a);
  b->SetIntField(0, 6);
  // A refused re-key keeps the old value 6, and b is still found under it.
  EXPECT_DS_ERROR(b->SetIntField(0, 5), "Duplicate value in unique index. Dataset: [\"T\"], Field: [0,\"ID\"], Index: [0,\"ID\"], Value: [\"5\"]");
  EXPECT_EQ(b->GetIntField(0), 6);
  EXPECT_EQ(ds->ByInteger(0, 6), b);  // re-entered under the old key
  a->SetIntField(0, 5);              // the same value again
  // Setting the field null removes a from the index, which frees key 5 for b.
  a->SetNull(0);
  EXPECT_EQ(ds->ByInteger(0, 5), nullptr);
  b->SetIntField(0, 5);
  EXPECT_EQ(ds->ByInteger(0, 5), b);
}

TEST(MemUniqueIndex, SetNullFalseEntersTheZeroValue) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#");
  TMemRecord* a = ds->AddRecord();
  TMemRecord* b = ds->AddRecord();
  // SetNull with false enters the zero value into the index like any write. The second record
  // collides on 0 and stays null.
  a->SetNull(0, false);
  EXPECT_EQ(ds->ByInteger(0, 0), a);
  EXPECT_DS_ERROR(b->SetNull(0, false),
                  "Duplicate value in unique index. Dataset: [\"T\"], Field: [0,\"ID\"], Index: [0,\"ID\"], Value: [\"0\"]");
  EXPECT_TRUE(b->GetNull(0));
}

TEST(MemLookup, SearchMethodsOnEveryIndexKind) {
  // The same queries run on an ordered unique index and an ordered non-unique index, both over
  // keys 10, 30 and 20.
  for (const char* fields : {"ID:int*", "ID:int+"}) {
    SCOPED_TRACE(fields);
    IMemDataSet ds = CreateMemDataSet("T", fields);
    for (int v : {10, 30, 20}) ds->AddRecord({v});
    auto key = [&](TMemRecord* r) { return r ? r->GetIntField(0) : -1; };
    EXPECT_EQ(key(ds->ByInteger(0, 20)), 20);
    EXPECT_EQ(key(ds->ByInteger(0, 25)), -1);
    // Nearest-next returns an exact match or the next greater key, and nearest-previous the next
    // smaller key. A query past either end gives null, which the helper shows as -1.
    EXPECT_EQ(key(ds->ByInteger(0, 25, msfNearestNext)), 30);
    EXPECT_EQ(key(ds->ByInteger(0, 20, msfNearestNext)), 20);
    EXPECT_EQ(key(ds->ByInteger(0, 31, msfNearestNext)), -1);
    EXPECT_EQ(key(ds->ByInteger(0, 25, msfNearestPrevious)), 20);
    EXPECT_EQ(key(ds->ByInteger(0, 9, msfNearestPrevious)), -1);
    // A field carries one index.
    EXPECT_DS_ERROR(ds->AddIndex("S", 0, mitOrderedNonUniqueStatic),
                    "Cannot add fields, indexes, set record class or clone when dataset contains records. Dataset: [\"T\"]");
  }
  IMemDataSet st = CreateMemDataSet("T", "ID:int");
  for (int v : {10, 30, 20, 20}) st->AddRecord({v});
  // Unlike the other kinds, a static index can be added while records already exist.
  st->AddIndex(0, mitOrderedNonUniqueStatic);
  EXPECT_EQ(st->ByInteger(0, 20), st->First()->Next()->Next());  // first of the equal keys
  // Nearest-previous at an existing key returns the last of the equal keys, here the final record.
  EXPECT_EQ(st->ByInteger(0, 20, msfNearestPrevious), st->Last());
  EXPECT_EQ(st->ByInteger(0, 11, msfNearestNext)->GetIntField(0), 20);
  IMemDataSet hash = CreateMemDataSet("T", "ID:int#");
  hash->AddRecord({10});
  EXPECT_EQ(hash->ByInteger(0, 9, msfNearestNext), nullptr);  // hash: point query only
}

TEST(MemLookup, EveryKeyType) {
  // Every field except currency gets a hash index from '#'. Currency's field number is 9, and
  // AddIndex gives it index 9.
  IMemDataSet ds = CreateMemDataSet("T", "I:int#L:i64#A:astr#U:str#S:flt#D:dbl#G:guid#W:word#B:byte#");
  int cur = ds->AddField(mftCurrency, "C");
  ds->AddIndex("C", cur, mitUnorderedUnique);
  TGUID g = NewGUID();
  TMemRecord* r = ds->AddRecord({1, int64_t(2), "three", u"four", 5.5, 6.5, g, 7, 8, TCurrency::FromInt(9)});
  ds->AddRecord({2, int64_t(3), "x", u"y", 1.0, 2.0, NewGUID(), 1, 2, TCurrency::FromInt(1)});
  EXPECT_EQ(ds->ByInteger(0, 1), r);
  EXPECT_EQ(ds->ByInt64(1, 2), r);
  EXPECT_EQ(ds->ByAnsiString(2, "three"), r);
  // The buffer lookup compares only the first 5 bytes, "three", of the longer buffer.
  EXPECT_EQ(ds->ByAnsiBuffer(2, "three!", 5), r);
  EXPECT_EQ(ds->ByUnicodeString(3, u"four"), r);
  EXPECT_EQ(ds->ByString(3, u"four"), r);
  EXPECT_EQ(ds->BySingle(4, 5.5f), r);
  EXPECT_EQ(ds->ByDouble(5, 6.5), r);
  EXPECT_EQ(ds->ByGUID(6, g), r);
  EXPECT_EQ(ds->ByWord(7, 7), r);
  EXPECT_EQ(ds->ByByte(8, 8), r);
  EXPECT_EQ(ds->ByCurrency(9, TCurrency::FromInt(9)), r);
  EXPECT_EQ(ds->ByMany(3, {u"four"}), r);
  EXPECT_EQ(ds->ByMany(0, {"1"}), r);  // converted to the key type
  // An Int64 key inside the 32-bit range is accepted for an int index and simply not found. One
  // past the maximum raises.
  EXPECT_EQ(ds->ByInt64(0, 2147483647), nullptr);
  EXPECT_DS_ERROR(ds->ByInt64(0, 2147483648LL), "Value out of range.");
  // A double key for an int index and a buffer for a Unicode index are refused. ByPointer on the
  // 8-bit string index reports its type as mitNone.
  EXPECT_DS_ERROR(ds->ByDouble(0, 1), "Invalid field/index type.");
  EXPECT_DS_ERROR(ds->ByAnsiBuffer(3, "x", 1), "Invalid field/index type.");
  EXPECT_DS_ERROR(ds->ByPointer(2, nullptr),
                  "Invalid index type for given field type. Dataset: [\"T\"], Index: [\"A\"], Type: [\"mitNone\"], Field: [2,\"A\"]");
  // ByMany needs exactly as many values as the index has fields.
  EXPECT_DS_ERROR(ds->ByMany(0, {1, 2}),
                  "Invalid number of fields in multifield lookup (ByMany). Dataset: [\"T\"], Expected: [1], Given: [2]");
  EXPECT_DS_ERROR(ds->ByInteger(10, 1), "Index index out of range. Dataset: [\"T\"], Index: [10]");
  EXPECT_DS_ERROR(ds->ByInteger(-1, 1), "Index index out of range. Dataset: [\"T\"], Index: [-1]");

  IMemDataSet st = CreateMemDataSet("T", "A:astr");
  st->AddIndex(0, mitOrderedUniqueStatic);
  // Static indexes do not support buffer lookups. An ordered index matches the first 3 bytes,
  // "abc", of "abcd".
  EXPECT_DS_ERROR(st->ByAnsiBuffer(0, "x", 1), "FindByBuffer not supported.");
  IMemDataSet avl = CreateMemDataSet("T", "A:astr*");
  avl->AddRecord({"abc"});
  EXPECT_NE(avl->ByAnsiBuffer(0, "abcd", 3), nullptr);
}

// On 64-bit targets pointer fields hold all 64 bits, and the hash takes all of them.
TEST(MemLookup, PointersDifferingInTheHighHalfAreDistinctKeys) {
  IMemDataSet ds = CreateMemDataSet("T", "P:ptr#");
  auto* p1 = reinterpret_cast<void*>(uintptr_t(0x0000000100001000));
  auto* p2 = reinterpret_cast<void*>(uintptr_t(0x0000000200001000));
  TMemRecord* a = ds->AddRecord({p1});
  TMemRecord* b = ds->AddRecord({p2});
  EXPECT_EQ(ds->ByPointer(0, p1), a);
  EXPECT_EQ(ds->ByPointer(0, p2), b);
  // An Int64 key with the same bits as the pointer finds the same record.
  EXPECT_EQ(ds->ByInt64(0, int64_t(0x0000000200001000)), b);
}

TEST(MemAddIndex, RulesAndErrors) {
  IMemDataSet ds = CreateMemDataSet("T", "I:int;G:guid");
  int flag = ds->AddField(mftBoolean, "Flag");
  // Boolean fields take no hash index, and GUID fields no static index.
  EXPECT_DS_ERROR(ds->AddIndex("B", flag, mitUnorderedUnique),
                  "Invalid index type for given field type. Dataset: [\"T\"], Index: [\"B\"], Type: [\"mitUnorderedUnique\"], Field: [2,\"Flag\"]");
  EXPECT_DS_ERROR(ds->AddIndex("G", 1, mitOrderedUniqueStatic),
                  "Invalid index type for given field type. Dataset: [\"T\"], Index: [\"G\"], Type: [\"mitOrderedUniqueStatic\"], Field: [1,\"G\"]");
  // mitNone is not an index kind. A bad field number and an unknown field name both report out of
  // range, the name as -1.
  EXPECT_DS_ERROR(ds->AddIndex("X", 0, mitNone), "Invalid field/index type.");
  EXPECT_DS_ERROR(ds->AddIndex("X", 7, mitOrderedUnique), "Field index out of range. Dataset: [\"T\"], Field: [7]");
  EXPECT_DS_ERROR(ds->AddIndex("X", "Nope", mitOrderedUnique), "Field index out of range. Dataset: [\"T\"], Field: [-1]");
  // An empty field list raises, and so does a list of two fields. A double is not a field
  // reference.
  EXPECT_DS_ERROR(ds->AddIndex("X", {}, mitOrderedUnique), "No index field specified. Dataset: [\"T\"], Index: [\"X\"].");
  EXPECT_THROW(ds->AddIndex("X", {0, "G"}, mitOrderedUnique), EDatasetException);
  EXPECT_DS_ERROR(ds->AddIndex("X", {2.5}, mitOrderedUnique), "Unsupported array element type.");
  // The first index gets number 0. A second index on the same field is refused with the records
  // text, although the dataset is still empty.
  EXPECT_EQ(ds->AddIndex("ByI", {"I"}, mitOrderedUnique), 0);
  EXPECT_DS_ERROR(ds->AddIndex("Again", 0, mitUnorderedUnique),
                  "Cannot add fields, indexes, set record class or clone when dataset contains records. Dataset: [\"T\"]");
  EXPECT_EQ(ds->AddIndex("G", "G", mitUnorderedUnique), 1);
  // The primary key index is 0 here, the ordered unique one. A dataset whose only index is
  // non-unique has none, -1.
  EXPECT_EQ(ds->GetPrimaryKeyIndex(), 0);
  EXPECT_EQ(ds->GetIndexOfIndexName("G"), 1);
  // Index names are case-sensitive.
  EXPECT_EQ(ds->GetIndexOfIndexName("g"), -1);
  EXPECT_EQ(ds->GetIndexByField(1), 1);
  EXPECT_EQ(ds->GetIndexByFieldName("Flag"), -1);
  EXPECT_EQ(ds->GetIndexFieldType(1), mftGUID);
  EXPECT_EQ(CreateMemDataSet("T", "A:int+")->GetPrimaryKeyIndex(), -1);
  // Once a record exists, a non-static index can no longer be added.
  ds->AddRecord();
  EXPECT_DS_ERROR(ds->AddIndex(flag, mitOrderedNonUnique),
                  "Cannot add fields, indexes, set record class or clone when dataset contains records. Dataset: [\"T\"]");
}

TEST(MemNonUniqueIndex, EqualKeysNumbersInEntryOrderTextNewestFirst) {
  IMemDataSet ds = CreateMemDataSet("T", "K:int+S:str+N:int");
  // Records 0..3 get K 1, 0, 1, 0 and S "b", "a", "b", "a", and N holds the record number.
  for (int i = 0; i < 4; ++i) ds->AddRecord({i % 2 == 0 ? 1 : 0, i % 2 == 0 ? u"b" : u"a", i});
  // Equal number keys keep entry order (key 0: 1, 3; key 1: 0, 2). Equal text keys come newest
  // first ("a": 3, 1; "b": 2, 0).
  EXPECT_EQ(Walk(*ds, 0, 2), (std::vector<int32_t>{1, 3, 0, 2}));
  EXPECT_EQ(Walk(*ds, 1, 2), (std::vector<int32_t>{3, 1, 2, 0}));
  // Re-keying a record moves it behind (numbers) the others of its new key.
  ds->First()->SetIntField(0, 1);
  // Record 0, re-keyed to 1, now follows record 2.
  EXPECT_EQ(Walk(*ds, 0, 2), (std::vector<int32_t>{1, 3, 2, 0}));
  // An exact lookup returns the first of the equal keys in index order. With nearest-previous it
  // returns the last of them, here record 1 for "a".
  EXPECT_EQ(ds->ByInteger(0, 1)->GetIntField(2), 2);
  EXPECT_EQ(ds->ByUnicodeString(1, u"b")->GetIntField(2), 2);
  EXPECT_EQ(ds->ByUnicodeString(1, u"a", msfNearestPrevious)->GetIntField(2), 1);
}

TEST(MemOrderedIndex, KeyOrderPerType) {
  // UTF-16 keys compare as signed 16-bit units: from 0x8000 up before the rest.
  IMemDataSet u = CreateMemDataSet("T", "S:str*N:int");
  u->AddRecord({u"B", 1});
  u->AddRecord({u"\uE000", 2});
  u->AddRecord({u"A", 3});
  u->AddRecord({u"AB", 4});
  EXPECT_EQ(Walk(*u, 0, 1), (std::vector<int32_t>{2, 3, 4, 1}));
  // 8-bit keys compare as unsigned bytes.
  IMemDataSet a = CreateMemDataSet("T", "S:astr*N:int");
  // The byte 0xE9 sorts after 'z'.
  a->AddRecord({"\xE9", 1});
  a->AddRecord({"z", 2});
  EXPECT_EQ(Walk(*a, 0, 1), (std::vector<int32_t>{2, 1}));
  // Floats by value: -0.0 equals 0.0 in an ordered index, NaN sorts last.
  IMemDataSet d = CreateMemDataSet("T", "D:dbl*N:int");
  d->AddRecord({0.0, 1});
  // -0.0 collides with 0.0, and the message shows the value as "0".
  EXPECT_DS_ERROR(d->AddRecord({-0.0, 2}),
                  "Duplicate value in unique index. Dataset: [\"T\"], Field: [0,\"D\"], Index: [0,\"D\"], Value: [\"0\"]");
  d->AddRecord({std::nan(""), 3});
  d->AddRecord({-INFINITY, 4});
  d->AddRecord({1e300, 5});
  // The order is -infinity, 0, 1e300, then NaN.
  EXPECT_EQ(Walk(*d, 0, 1), (std::vector<int32_t>{4, 1, 5, 3}));
  // A hash index compares bit patterns: 0.0 and -0.0 are two keys.
  IMemDataSet h = CreateMemDataSet("T", "D:dbl#N:int");
  h->AddRecord({0.0, 1});
  h->AddRecord({-0.0, 2});
  // Looking up -0.0 finds only record 2.
  EXPECT_EQ(h->ByDouble(0, -0.0)->GetIntField(1), 2);
  // GUIDs by Data1 unsigned first.
  IMemDataSet g = CreateMemDataSet("T", "G:guid*N:int");
  // Data1 decides first: 0x80000000 sorts after 1, whatever the other members hold.
  g->AddRecord({TGUID{0x80000000, 0, 0, {}}, 1});
  g->AddRecord({TGUID{1, 0xFFFF, 0, {}}, 2});
  EXPECT_EQ(Walk(*g, 0, 1), (std::vector<int32_t>{2, 1}));
  // Booleans: false before true, kept current by the setter.
  IMemDataSet b = CreateMemDataSet("T", "N:int");
  int flag = b->AddField(mftBoolean, "F");
  // The boolean index is the dataset's only index, so it is index 0.
  b->AddIndex(flag, mitOrderedNonUnique);
  TMemRecord* first = b->AddRecord({1, true});
  b->AddRecord({2, false});
  EXPECT_EQ(Walk(*b, 0, 0), (std::vector<int32_t>{2, 1}));
  // Record 1, re-keyed to false, goes after record 2 by entry order, and no true key is left.
  first->SetBoolField(flag, false);
  EXPECT_EQ(Walk(*b, 0, 0), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(b->ByBoolean(0, true), nullptr);
}

// Random inserts, re-keys, nulls and frees against an ordered model.
TEST(MemOrderedIndex, StaysSortedAndBalancedUnderRandomChanges) {
  for (bool unique : {true, false}) {
    IMemDataSet ds = CreateMemDataSet("T", unique ? "K:int*" : "K:int+");
    std::mt19937 rng(unique ? 1 : 2);
    std::vector<TMemRecord*> records;
    std::multiset<int> model;
    for (int step = 0; step < 4000; ++step) {
      // Op 0 adds a record, 1 re-keys, 2 sets null and 3 frees. Keys fall in 0..499, so repeated
      // keys are frequent.
      int op = static_cast<int>(rng() % 4);
      int key = static_cast<int>(rng() % 500);
      if (op == 0 || records.empty()) {
        TMemRecord* r = ds->AddRecord();
        records.push_back(r);
        // In the unique case a taken key leaves the new record null instead of raising. The model
        // holds only keys actually set.
        if (unique && model.count(key)) continue;
        r->SetIntField(0, key);
        model.insert(key);
      } else {
        std::size_t i = rng() % records.size();
        TMemRecord* r = records[i];
        // Null keys are not in the index, so the model changes only when the record had a key.
        bool had = !r->GetNull(0);
        if (op == 1) {
          if (unique && model.count(key)) continue;
          if (had) model.erase(model.find(r->GetIntField(0)));
          r->SetIntField(0, key);
          model.insert(key);
        } else {
          if (had) model.erase(model.find(r->GetIntField(0)));
          if (op == 2) r->SetNull(0);
          else r->Free(), records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    // The index count must equal the number of non-null keys, and forward and backward walks must
    // both match the sorted model.
    EXPECT_EQ(ds->GetIndexRecordCount(0), static_cast<int>(model.size()));
    std::vector<int32_t> forward = Walk(*ds, 0, 0), backward;
    EXPECT_EQ(forward, std::vector<int32_t>(model.begin(), model.end()));
    for (TMemRecord* r = ds->Last(0); r; r = r->Previous(0)) backward.push_back(r->GetIntField(0));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
  }
}

TEST(MemHashIndex, GrowsAndShrinksByTheTableRules) {
  IMemDataSet ds = CreateMemDataSet("T", "K:int#");
  std::vector<TMemRecord*> records;
  // 256 records fit capacity 256. The 257th doubles it to 512, and 1025 records raise it to 2048.
  for (int i = 0; i < 256; ++i) records.push_back(ds->AddRecord({i}));
  EXPECT_EQ(ds->GetIndexCapacity(0), 256);
  records.push_back(ds->AddRecord({256}));
  EXPECT_EQ(ds->GetIndexCapacity(0), 512);
  for (int i = 257; i < 1025; ++i) records.push_back(ds->AddRecord({i}));
  EXPECT_EQ(ds->GetIndexCapacity(0), 2048);
  while (ds->GetRecordCount() > 512) records.back()->Free(), records.pop_back();
  EXPECT_EQ(ds->GetIndexCapacity(0), 2048);
  records.back()->Free();
  records.pop_back();
  EXPECT_EQ(ds->GetIndexCapacity(0), 512);
  while (!records.empty()) records.back()->Free(), records.pop_back();
  EXPECT_EQ(ds->GetIndexCapacity(0), 512);  // 256, 512 and 1024 never shrink
  // 1000 records grow the table only to 1024, and freeing all of them keeps 1024. Clear resets it
  // to 256 with no entries.
  for (int i = 0; i < 1000; ++i) ds->AddRecord({i});
  EXPECT_EQ(ds->GetIndexCapacity(0), 1024);
  for (int i = 0; i < 1000; ++i) ds->ByInteger(0, i)->Free();
  EXPECT_EQ(ds->GetIndexCapacity(0), 1024);
  ds->AddRecord({1});
  ds->Clear();
  EXPECT_EQ(ds->GetIndexCapacity(0), 256);
  EXPECT_EQ(ds->GetIndexRecordCount(0), 0);

  // A byte hash index holds all 256 values at capacity 256. A repeated key then raises, and
  // lookups still work afterwards.
  IMemDataSet bytes = CreateMemDataSet("T", "B:byte#");
  for (int i = 0; i < 256; ++i) bytes->AddRecord({i});
  EXPECT_EQ(bytes->GetIndexCapacity(0), 256);
  EXPECT_THROW(bytes->AddRecord({7}), EDatasetException);
  EXPECT_EQ(bytes->ByByte(0, 200)->GetByteField(0), 200);
}

TEST(MemHashIndex, TraversalIsTheNaturalOrderIncludingNullKeys) {
  IMemDataSet ds = CreateMemDataSet("T", "K:int#N:int");
  ds->AddRecord({5, 0});
  // nullptr makes K null. The record still appears in the hash index walk, which follows record
  // order.
  ds->AddRecord({nullptr, 1});
  ds->AddRecord({2, 2});
  EXPECT_EQ(Walk(*ds, 0, 1), (std::vector<int32_t>{0, 1, 2}));
  // First(-1) and First() both use record order. Last on the hash index equals Last() as well.
  EXPECT_EQ(ds->First(-1), ds->First());
  EXPECT_EQ(ds->Last(0), ds->Last());
  EXPECT_DS_ERROR(ds->First(5), "Index index out of range. Dataset: [\"T\"], Index: [5]");
}

TEST(MemStaticIndex, BuiltOnUseWithEqualKeysVisitedExactlyOnce) {
  IMemDataSet ds = CreateMemDataSet("T", "K:int;N:int");
  // Records 0..4 get key 1, and record 5 gets key 0.
  for (int i = 0; i < 6; ++i) ds->AddRecord({i < 5 ? 1 : 0, i});
  int st = ds->AddIndex(0, mitOrderedUniqueStatic);  // uniqueness is not enforced
  EXPECT_EQ(ds->GetIndexRecordCount(st), 6);
  // Key 0 comes first, then the key-1 records in record order.
  EXPECT_EQ(Walk(*ds, st, 1), (std::vector<int32_t>{5, 0, 1, 2, 3, 4}));
  // Nested walks over the same static index: each visits every record once.
  int pairs = 0;
  std::set<std::pair<TMemRecord*, TMemRecord*>> seen;
  for (TMemRecord* a : ds->All(st))
    for (TMemRecord* b : ds->All(st)) seen.insert({a, b}), ++pairs;
  EXPECT_EQ(pairs, 36);
  EXPECT_EQ(seen.size(), 36u);
  // Walking backwards through equal keys ends too.
  int count = 0;
  for (TMemRecord* r = ds->Last(st); r; r = r->Previous(st)) ++count;
  EXPECT_EQ(count, 6);
  // Changes make the array stale; the next use rebuilds it.
  ds->AddRecord({-1, 6});
  // The first record's key becomes null, so it leaves the index. The new key -1 sorts first.
  ds->First()->SetNull(0);
  EXPECT_EQ(Walk(*ds, st, 1), (std::vector<int32_t>{6, 5, 1, 2, 3, 4}));
  EXPECT_EQ(ds->First()->Next(st), nullptr);  // not in the index while its key is null
  // An explicit rebuild gives a capacity equal to the records with a key, 6 of 7.
  ds->RebuildIndexes();
  ds->RebuildIndex(st);
  EXPECT_EQ(ds->GetIndexCapacity(st), 6);
}

TEST(MemEnumerator, FreeingTheCurrentRecordInsideTheLoop) {
  for (const char* fields : {"K:int#", "K:int*", "K:int+"}) {
    SCOPED_TRACE(fields);
    IMemDataSet ds = CreateMemDataSet("T", fields);
    for (int i = 0; i < 10; ++i) ds->AddRecord({i});
    int visited = 0;
    for (TMemRecord* r : ds->All(0)) {
      ++visited;
      // An odd-keyed record is freed during its own iteration, and the walk still reaches all ten.
      if (r->GetIntField(0) % 2) r->Free();
    }
    EXPECT_EQ(visited, 10);
    EXPECT_EQ(Walk(*ds, 0, 0), (std::vector<int32_t>{0, 2, 4, 6, 8}));
  }
}

// The record fetched ahead may be freed in the loop body: the walk goes on after it.
TEST(MemEnumerator, FreeingTheFetchedAheadRecordInsideTheLoop) {
  // Index -1 walks record order, 0 the ordered index on K, and 1 the static index on N.
  for (int index : {-1, 0, 1}) {
    SCOPED_TRACE(index);
    IMemDataSet ds = CreateMemDataSet("T", "K:int*N:int");
    ds->AddIndex(1, mitOrderedNonUniqueStatic);
    for (int i = 0; i < 10; ++i) ds->AddRecord({i, i});
    std::vector<int32_t> visited;
    for (TMemRecord* r : ds->All(index)) {
      visited.push_back(r->GetIntField(0));
      // After each multiple of 3 the following record is freed before the loop reaches it, so 1, 4
      // and 7 are skipped.
      if (TMemRecord* next = r->Next(index); next && r->GetIntField(0) % 3 == 0) next->Free();
    }
    EXPECT_EQ(visited, (std::vector<int32_t>{0, 2, 3, 5, 6, 8, 9}));
  }
}

TEST(MemEnumerator, ClearInsideTheLoopEndsIt) {
  IMemDataSet ds = CreateMemDataSet("T", "K:int*");
  for (int i = 0; i < 5; ++i) ds->AddRecord({i});
  int visited = 0;
  for (TMemRecord* r : ds->All(0)) {
    (void)r;
    ++visited;
    // Clearing in the body ends the loop after the first record.
    ds->Clear();
  }
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(ds->GetRecordCount(), 0);
}

TEST(MemEnumerator, NestedLoopsOverDifferentIndexesAreIndependent) {
  IMemDataSet ds = CreateMemDataSet("T", "A:int*B:int*");
  for (int i = 0; i < 4; ++i) ds->AddRecord({i, 10 - i});
  std::vector<std::pair<int, int>> pairs;
  for (TMemRecord* a : ds->All(0))
    for (TMemRecord* b : ds->All(1)) pairs.emplace_back(a->GetIntField(0), b->GetIntField(0));
  ASSERT_EQ(pairs.size(), 16u);
  EXPECT_EQ(pairs.front(), std::make_pair(0, 3));
  EXPECT_EQ(pairs[4], std::make_pair(1, 3));
  EXPECT_EQ(pairs.back(), std::make_pair(3, 0));
  // An enumerator can also be driven by hand and outlive its dataset safely.
  TMemRecordEnumerator e = ds->All().begin();
  EXPECT_EQ(e.Current(), ds->First());
  // The copy advances on its own while e stays at First.
  TMemRecordEnumerator copy = e;
  EXPECT_TRUE(copy.MoveNext());
  EXPECT_EQ(copy.Current(), ds->First()->Next());
  // Once ds is released, MoveNext on the remaining enumerator returns false.
  ds = nullptr;
  EXPECT_FALSE(e.MoveNext());
}

TEST(MemEnumerator, BadIndexRaisesAndLeavesNoEnumeratorBehind) {
  IMemDataSet ds = CreateMemDataSet("T", "A:int*");
  ds->AddRecord({1});
  // Asking for a missing index raises before the loop body runs.
  EXPECT_DS_ERROR(for (TMemRecord* r : ds->All(3)) (void)r, "Index index out of range. Dataset: [\"T\"], Index: [3]");
  ds->First()->Free();  // would touch a dangling registration
  EXPECT_EQ(ds->GetRecordCount(), 0);
}

}  // namespace
