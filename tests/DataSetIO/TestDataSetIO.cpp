// Saving and loading datasets through streams, bytes and files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "DataSet/UnitDataSetIO.h"
#include "DataSetIOTestUtil.h"

using namespace kvt;
using namespace kvt::test;

namespace {

// One field of every type, all nullable, a unique index on ID, an ordered one on Name.
IMemDataSet MixedDataSet() {
  IMemDataSet ds = CreateMemDataSet("Mixed", 45000.25);
  ds->SetTag(-7);
  const TMemFieldType types[] = {mftInteger,  mftInt64,   mftAnsiString, mftUnicodeString, mftSingle, mftDouble,
                                 mftCurrency, mftBoolean, mftGUID,       mftWord,          mftByte};
  const char* names[] = {"ID", "Big", "Ansi", "Name", "Flt", "Dbl", "Money", "Flag", "Guid", "W", "B"};
  for (int i = 0; i < 11; ++i) {
    ds->AddField(types[i], names[i], mffNullable);
    ds->SetFieldTag(i, i * 100 - 3);
  }
  ds->AddIndex("PK", 0, mitUnorderedUnique);
  ds->AddIndex("ByName", 3, mitOrderedNonUnique);
  // This record pushes fixed-width values to their limits: the smallest int64, negative zero, the
  // smallest negative currency step, a GUID whose bytes all differ, and the largest word and byte
  // values.
  ds->AddRecord({1, std::numeric_limits<int64_t>::min(), "plain", u"Ab", 1.25f, -0.0, TCurrency::FromScaled(-1), true,
                 StringToGUID("{01020304-0506-0708-090A-0B0C0D0E0F10}"), 65535, 255});
  // This record covers an 8-bit string with high bytes, a UTF-16 string with a character outside
  // the BMP (a surrogate pair), a float near its maximum, a NaN double and an all-default GUID.
  ds->AddRecord({2, std::numeric_limits<int64_t>::max(), "\xE9t\xE9", u"\u4E2D\u6587 \U0001F600", 3.25e38f,
                 std::numeric_limits<double>::quiet_NaN(), TCurrency::FromInt(123456789), false, TGUID{}, 0, 0});
  ds->AddRecord();  // every field null
  // Only ID is given, so every other field stays null except the two set below. The empty 8-bit
  // string is set rather than left null, so an empty value must stay distinct from null.
  TMemRecord* lone = ds->AddRecord({4});
  lone->SetUnicodeStringField(3, std::u16string_view(u"x\xD800y", 3));  // a lone surrogate survives
  lone->SetAnsiStringField(2, std::string_view("", 0));
  return ds;
}

// The name, tag, timestamp and metadata are compared first, then the records in both lists in
// step. Record order matters here, so a reordering on load fails even when the sets of values
// match.
void ExpectSameDataSet(const IMemDataSet& a, const IMemDataSet& b) {
  ASSERT_TRUE(b);
  EXPECT_EQ(a->GetName(), b->GetName());
  EXPECT_EQ(a->GetTag(), b->GetTag());
  EXPECT_EQ(a->GetTimestamp(), b->GetTimestamp());
  EXPECT_TRUE(a->IsMetaDataEqual(b));
  ASSERT_EQ(a->GetRecordCount(), b->GetRecordCount());
  // The loop stops on the end of a; b cannot run out first because the record counts were asserted
  // equal just above.
  for (TMemRecord *x = a->First(), *y = b->First(); x; x = x->Next(), y = y->Next()) {
    for (int f = 0; f < a->GetFieldCount(); ++f) {
      SCOPED_TRACE(f);
      ASSERT_EQ(x->GetNull(f), y->GetNull(f));
      // A null field has no value to compare, and its null state already matched on the line
      // above.
      if (x->GetNull(f)) continue;
      switch (a->GetFieldType(f)) {
        case mftAnsiString: EXPECT_EQ(x->GetAnsiStringField(f), y->GetAnsiStringField(f)); break;
        case mftUnicodeString: EXPECT_EQ(x->GetUnicodeStringField(f), y->GetUnicodeStringField(f)); break;
        // Floats are compared by bit pattern because NaN never equals itself under ==, and -0.0 ==
        // 0.0 is true. Comparing bits catches a lost sign and requires the same NaN bits.
        case mftSingle:
          EXPECT_EQ(std::bit_cast<uint32_t>(x->GetSingleField(f)), std::bit_cast<uint32_t>(y->GetSingleField(f)));
          break;
        case mftDouble:
          EXPECT_EQ(std::bit_cast<uint64_t>(x->GetDoubleField(f)), std::bit_cast<uint64_t>(y->GetDoubleField(f)));
          break;
        case mftGUID: EXPECT_EQ(x->GetGUIDField(f), y->GetGUIDField(f)); break;
        // Integers, int64, currency, boolean, word and byte are all compared through their UTF-8
        // text.
        default: EXPECT_EQ(x->GetUtf8FieldC(f), y->GetUtf8FieldC(f)); break;
      }
    }
  }
}

TEST(DataSetIO, EveryFieldTypeSurvivesTheRoundTrip) {
  IMemDataSet ds = MixedDataSet();
  const TBytes bytes = SaveDataSetToBytes(ds);
  IMemDataSet back = LoadDataSetFromBytes(bytes);
  ExpectSameDataSet(ds, back);
  // Saving the loaded copy must give the same bytes again, so for this data nothing is lost or
  // reordered between save and load.
  EXPECT_EQ(SaveDataSetToBytes(back), bytes);
  // Indexes are filled as the records arrive.
  EXPECT_EQ(back->ByInteger(0, 4), back->Last());
  EXPECT_EQ(back->GetIndexName(1), "ByName");
  EXPECT_EQ(back->First(1)->GetIntField(0), 1);  // "Ab"; null names are not in the index
}

TEST(DataSetIO, CopyDataSetIsADeepCopyWithCalculatedFieldsStored) {
  IMemDataSet ds = MixedDataSet();
  // The calculated value is ten times the ID and is null when the ID is null. The copy must hold
  // these values as ordinary stored data.
  ds->AddCalcIntegerField("Calc", TMemCalcIntegerEvent([](TMemRecord* r, int, bool& null, int32_t& v) {
                            null = r->GetNull(0);
                            v = r->GetIntField(0) * 10;
                          }));
  IMemDataSet copy = CopyDataSet(ds);
  ASSERT_TRUE(copy);
  // Field 11 of the copy is the calculated field, and it carries only the nullable flag, so it is
  // an ordinary stored field there.
  EXPECT_EQ(copy->GetFieldFlags(11), mffNullable);
  // The second record has ID 2, giving 2*10 = 20. The third record has a null ID, so its value is
  // null.
  EXPECT_EQ(copy->First()->Next()->GetIntField(11), 20);
  EXPECT_TRUE(copy->First()->Next()->Next()->GetNull(11));
  // Changing the copy leaves the original's first ID at 1, so the copy does not share records with
  // its source.
  copy->First()->SetIntField(0, 99);
  EXPECT_EQ(ds->First()->GetIntField(0), 1);
  // A null dataset is handled without an exception in each direction: copying gives null, saving
  // gives no bytes, and loading no bytes gives null.
  EXPECT_EQ(CopyDataSet(nullptr), nullptr);
  EXPECT_TRUE(SaveDataSetToBytes(nullptr).empty());
  EXPECT_EQ(LoadDataSetFromBytes({}), nullptr);
}

TEST(DataSetIO, FilterAndIndexEventsChooseWhatIsWritten) {
  IMemDataSet ds = MixedDataSet();
  // The records have the IDs 1, 2, null and 4. The null ID reads as 0 and counts as even, so three
  // records are written: 2, the null one, and 4.
  TDataSetRecordEvent evenIds([](TMemRecord* rec, bool& process) { process = rec->GetIntField(0) % 2 == 0; });
  TSaveIndexEvent onlyPK([](std::string_view name, int, bool& save) { save = name == "PK"; });
  TMemStream stream;
  // dsioSaveRewind sets the stream back to position 0 after writing, so the load can start at once
  // without a seek.
  SaveDataSetToStream(ds, &stream, dsioSaveRewind, onlyPK, evenIds);
  EXPECT_EQ(stream.GetPosition(), 0);
  IMemDataSet back = LoadDataSetFromStream(&stream);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetIndexCount(), 1);
  EXPECT_EQ(back->AsIntegerArray(0), (std::vector<int32_t>{2, 0, 4}));  // the null ID reads as 0

  // Each missing argument raises an EDataSetIOException whose text names the operation and the
  // missing object.
  EXPECT_RAISES(EDataSetIOException, SaveDataSetToStream(nullptr, &stream),
                "Cannot save dataset to stream: dataset not assigned");
  EXPECT_RAISES(EDataSetIOException, SaveDataSetToStream(ds, nullptr),
                "Cannot save dataset to stream: stream not assigned");
  EXPECT_RAISES(EDataSetIOException, LoadDataSetFromStream(nullptr),
                "Cannot load dataset from stream: stream not assigned");
  // dsioLoadQuiet turns the missing-stream error into a null result.
  EXPECT_EQ(LoadDataSetFromStream(nullptr, dsioLoadQuiet), nullptr);
}

TEST(DataSetIO, LoadOptionsShapeTheDataSetRead) {
  // Kind holds "k" in both records, and that is allowed only because its index is non-unique. Note
  // holds equal strings so that sharing can be observed.
  IMemDataSet ds = CreateMemDataSet("Opt", "ID:int#Name:str*Kind:astr+Note:astr");
  ds->AddRecord({1, u"b", "k", "same"});
  ds->AddRecord({2, u"a", "k", "same"});
  const TBytes bytes = SaveDataSetToBytes(ds);

  // Without options the stored index type and field flags come back unchanged, and every string
  // gets its own storage.
  IMemDataSet plain = LoadDataSetFromBytes(bytes);
  EXPECT_EQ(plain->GetIndexType(0), mitUnorderedUnique);
  EXPECT_EQ(plain->GetFieldFlags(1), mffNone);
  // Without sharing, each record has its own copy of "same".
  EXPECT_NE(plain->First()->GetAnsiStringField(3).data(), plain->Last()->GetAnsiStringField(3).data());

  // dsioLoadUnDouble makes equal 8-bit strings share one buffer. dsioLoadMakeIndexStatic turns
  // each index into its static ordered counterpart, so the unordered unique index also becomes
  // ordered unique static. dsioLoadCollateNatural marks only the Unicode string field.
  IMemDataSet shaped = LoadDataSetFromBytes(bytes, dsioLoadUnDouble | dsioLoadMakeIndexStatic | dsioLoadCollateNatural);
  EXPECT_EQ(shaped->GetIndexType(0), mitOrderedUniqueStatic);
  EXPECT_EQ(shaped->GetIndexType(1), mitOrderedUniqueStatic);
  EXPECT_EQ(shaped->GetIndexType(2), mitOrderedNonUniqueStatic);
  EXPECT_EQ(shaped->GetFieldFlags(1), mffCollateNatural);
  EXPECT_EQ(shaped->GetFieldFlags(0), mffNone);
  EXPECT_EQ(shaped->First()->GetAnsiStringField(3).data(), shaped->Last()->GetAnsiStringField(3).data());
  // In Name order "a" comes before "b", and "a" belongs to the record with ID 2.
  EXPECT_EQ(shaped->First(1)->GetIntField(0), 2);  // the static index is built at the end
}

TEST(DataSetIO, MakeIndexStaticKeepsMaintainedIndexesOnKeysStaticIndexesCannotHold) {
  IMemDataSet ds = CreateMemDataSet("Routes", "ID:guid#Name:str*");
  ds->AddRecord({NewGUID(), u"a"});
  // The GUID index stays an unordered maintained one, while the string index on Name does become
  // static.
  IMemDataSet loaded = LoadDataSetFromBytes(SaveDataSetToBytes(ds), dsioLoadMakeIndexStatic);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GetIndexType(0), mitUnorderedUnique);
  EXPECT_EQ(loaded->GetIndexType(1), mitOrderedUniqueStatic);
}

TEST(DataSetIO, StaticIndexesAcceptTheDuplicatesAUniqueIndexRefuses) {
  IMemDataSet ds = CreateMemDataSet("Dup", "ID:int");
  // Both records have ID 5. A static unique index accepts them, whereas a maintained unique one
  // refuses the second key.
  ds->AddRecord({5});
  ds->AddRecord({5});
  ds->AddIndex("ID", 0, mitOrderedUniqueStatic);
  TBytes bytes = SaveDataSetToBytes(ds);
  // Turn the stored index into a maintained unique one: the load then fails as a whole.
  const TBytes staticEntry = Hex("04 03 49 44 00");
  // The search finds the stored entry of the static index. The code below overwrites its first
  // byte with a maintained unique index type.
  const auto at = std::search(bytes.begin(), bytes.end(), staticEntry.begin(), staticEntry.end());
  ASSERT_NE(at, bytes.end());
  *at = mitOrderedUnique;
  // The duplicate key surfaces as the dataset's own exception, not as a format error, and no
  // partial dataset is returned.
  EXPECT_THROW(LoadDataSetFromBytes(bytes), EDatasetException);
  // With dsioLoadMakeIndexStatic the patched index is read as static again, so both records with
  // key 5 load.
  IMemDataSet loaded = LoadDataSetFromBytes(bytes, dsioLoadMakeIndexStatic);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GetRecordCount(), 2);
}

// A record type with an extra member. Loaded records are created as this type, so a calculated
// field can read Extra through a downcast.
struct TCountRecord : TMemRecord {
  int Extra = 41;
};

TEST(DataSetIO, RecordClassAndEditEventApplyBeforeTheRecordsArrive) {
  const TBytes bytes = SaveDataSetToBytes(MixedDataSet());
  TReadOnlyExternalBufferStream stream(bytes);
  TDataSetBinaryStreamer streamer(stream);
  // The record class has to be set before LoadFromStream, because records are created as they are
  // read.
  streamer.SetRecordClass(MemRecordClass<TCountRecord>());
  int fieldsSeen = -1;
  struct TEditor {
    int* Seen;
    // This handler runs after all 11 stored fields are defined and before any record is read. A
    // calculated field added here therefore applies to every loaded record.
    void Edit(TDataSetBinaryStreamer& s) {
      *Seen = s.DataSet()->GetFieldCount();
      s.DataSet()->AddCalcIntegerField("Extra", TMemCalcIntegerEvent([](TMemRecord* r, int, bool&, int32_t& v) {
                                         v = static_cast<TCountRecord*>(r)->Extra + 1;
                                       }));
    }
  } editor{&fieldsSeen};
  streamer.SetOnEditDataSet(TOnEditDataSetEvent(&editor, &TEditor::Edit));
  streamer.LoadFromStream();
  ASSERT_TRUE(streamer.DataSet());
  EXPECT_EQ(fieldsSeen, 11);
  EXPECT_EQ(streamer.DataSet()->GetRecordClass(), MemRecordClass<TCountRecord>());
  // Each record is a TCountRecord with Extra 41, so the calculated field 11 gives 41 + 1 = 42.
  EXPECT_EQ(streamer.DataSet()->First()->GetIntField(11), 42);
  // The streamer stops exactly at the end of the dataset's bytes.
  EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(bytes.size()));
}

TEST(DataSetIO, SeveralDataSetsFollowEachOtherInOneStream) {
  IMemDataSet a = MixedDataSet(), b = CreateMemDataSet("B", "X:int#");
  b->AddRecord({3});
  TTempDir dir;
  {
    TMemStream stream;
    SaveDataSetToStream(a, &stream);
    SaveDataSetToStream(b, &stream);
    stream.SaveToFile(dir / "two.dat");
  }
  // A file stream cannot peek: the loader reads ahead and sets it back behind the dataset.
  TFileStream file(dir / "two.dat", TFileMode::OpenRead);
  ExpectSameDataSet(a, LoadDataSetFromStream(&file));
  ExpectSameDataSet(b, LoadDataSetFromStream(&file));
  // After two loads the file sits at its end, so each load left the file exactly behind its own
  // dataset.
  EXPECT_EQ(file.GetPosition(), file.GetSize());
  // The result is the first dataset although the file was at its end, so dsioLoadRewind seeks to
  // the start before reading.
  EXPECT_EQ(LoadDataSetFromStream(&file, dsioLoadRewind)->GetName(), "Mixed");
}

TEST(DataSetIO, FilesAreReplacedWholeOrNotAtAll) {
  TTempDir dir;
  const std::string name = dir / "Translations.dat";
  IMemDataSet ds = MixedDataSet();
  SaveDataSetToFile(ds, name);
  const TBytes first = FileBytes(name);
  // The file holds exactly the bytes that SaveDataSetToBytes produces.
  EXPECT_EQ(first, SaveDataSetToBytes(ds));
  ExpectSameDataSet(ds, LoadDataSetFromFile(name));

  // A failure in the middle of writing (here a calculated field that raises) keeps the
  // old file, and no temporary file is left behind.
  IMemDataSet failing = CreateMemDataSet("F", "ID:int");
  // Only the last of the 70001 records makes the calculation throw, so the failure comes after a
  // large part of the data has been written.
  failing->AddCalcIntegerField("Boom", TMemCalcIntegerEvent([](TMemRecord* r, int, bool&, int32_t& v) {
                                 if (r->GetIntField(0) == 70000) throw std::runtime_error("calculation failed");
                                 v = 0;
                               }));
  for (int i = 0; i <= 70000; ++i) failing->AddRecord({i});
  // The calculation's own exception type reaches the caller unchanged.
  EXPECT_THROW(SaveDataSetToFile(failing, name), std::runtime_error);
  EXPECT_EQ(FileBytes(name), first);
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"Translations.dat"});

  // With dsioSaveFailIfExists an existing file is refused before anything is written.
  EXPECT_RAISES(EDataSetIOException, SaveDataSetToFile(ds, name, dsioSaveFailIfExists),
                "Cannot save dataset to file: file \"" + name + "\" already exists");
  EXPECT_RAISES(EDataSetIOException, SaveDataSetToFile(nullptr, name),
                "Cannot save dataset to file: dataset not assigned");
  EXPECT_EQ(FileBytes(name), first);
}

TEST(DataSetIO, AnExistingTargetThatCannotBeReplacedIsReported) {
  TTempDir dir;
  const std::string folder = dir / "Weights.mds";
  // A directory stands at the file's path and cannot be removed as a file, so the save reports it
  // and leaves no other file behind.
  std::filesystem::create_directory(folder);  // a directory in the file's place
  EXPECT_RAISES(EDataSetIOException, SaveDataSetToFile(MixedDataSet(), folder),
                "Cannot save dataset to file: existing file \"" + folder + "\" could not be deleted");
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"Weights.mds"});
  // The root user ignores the read-only mode, so the rest of the test would not show a refusal.
  if (::geteuid() == 0) GTEST_SKIP() << "write protection does not stop root";
  const std::string name = dir / "ReadOnly.mds";
  WriteFile(name, Hex("01"));
  ::chmod(name.c_str(), 0444);
  EXPECT_RAISES(EDataSetIOException, SaveDataSetToFile(MixedDataSet(), name),
                "Cannot save dataset to file: existing file \"" + name + "\" could not be deleted");
  EXPECT_EQ(FileBytes(name), Hex("01"));
}

TEST(DataSetIO, MissingDirectoriesAreCreatedOnlyWhenAskedFor) {
  TTempDir dir;
  const std::string name = dir / "a/b/weights.mds";
  // Without dsioSaveCreateDirectories a missing parent directory makes file creation fail with
  // EFCreateError.
  EXPECT_THROW(SaveDataSetToFile(MixedDataSet(), name), EFCreateError);
  SaveDataSetToFile(MixedDataSet(), name, dsioSaveCreateDirectories | dsioSaveFailIfExists);
  EXPECT_EQ(LoadDataSetFromFile(name)->GetName(), "Mixed");
  WriteFile(dir / "a/plain", Hex("00"));
  // a/plain is a regular file, so the directory a/plain/x cannot be created, and the message names
  // that directory.
  EXPECT_RAISES(EDataSetIOException,
                SaveDataSetToFile(MixedDataSet(), dir / "a/plain/x/y.mds", dsioSaveCreateDirectories),
                "Cannot save dataset to file: directory \"" + dir / "a/plain/x" + "\" could not be created");
  EXPECT_RAISES(EDataSetIOException, LoadDataSetFromFile(dir / "none.dat"),
                "Cannot load dataset from file: file \"" + dir / "none.dat" + "\" does not exist");
  // dsioLoadQuiet gives null both for a missing file and for a file whose single byte is not a
  // dataset.
  EXPECT_EQ(LoadDataSetFromFile(dir / "none.dat", dsioLoadQuiet), nullptr);
  EXPECT_EQ(LoadDataSetFromFile(dir / "a/plain", dsioLoadQuiet), nullptr);
}

TEST(DataSetIO, FileHelpersReadAndReplaceWholeFiles) {
  TTempDir dir;
  // The text is written as UTF-16 little-endian with no byte order mark, so "A€" becomes 41 00
  // followed by AC 20.
  WriteUnicodeStringToFile(dir / "u.txt", u"A\u20AC");
  EXPECT_EQ(FileBytes(dir / "u.txt"), Hex("41 00 AC 20"));
  WriteAnsiStringToFile(dir / "a.txt", "abc");
  EXPECT_EQ(ReadFileToBytes(dir / "a.txt"), (TBytes{'a', 'b', 'c'}));
  // The optional count limits how many bytes are read from the start of the file.
  EXPECT_EQ(ReadFileToBytes(dir / "a.txt", 2), (TBytes{'a', 'b'}));
  // The two new bytes replace the three old ones completely, with no leftover byte from before.
  WriteBytesToFile(dir / "a.txt", Hex("00 FF"));
  EXPECT_EQ(ReadFileToBytes(dir / "a.txt"), Hex("00 FF"));
  EXPECT_THROW(ReadFileToBytes(dir / "missing"), EFOpenError);
}

}  // namespace
