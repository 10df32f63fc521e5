// Field specifications, record layout, typed and converting access, nulls, calculated
// and lookup fields, value lists, copying and cloning.
#include <gtest/gtest.h>

#include <cmath>

#include "DataSet/UnitDataSet.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

// Each keyword is checked two ways: by its check value, and by the type that the one-field
// specification "F:<keyword>" produces. "str" and "ustr" both give the Unicode string type.
TEST(MemFieldSpecification, KeywordsAreKnownByTheirCheckValues) {
  struct Case {
    const char16_t* keyword;
    uint32_t check;
    TMemFieldType type;
  } cases[] = {{u"int", 373, mftInteger},  {u"ptr", 120, mftPointer},    {u"i64", 117, mftInt64},
               {u"astr", 869, mftAnsiString}, {u"str", 123, mftUnicodeString}, {u"ustr", 889, mftUnicodeString},
               {u"flt", 390, mftSingle},   {u"dbl", 360, mftDouble},     {u"guid", 135, mftGUID},
               {u"word", 391, mftWord},    {u"byte", 364, mftByte}};
  for (const auto& c : cases) {
    // The narrow specification text and the trace label are both built from the UTF-16 keyword.
    std::string keyword = Utf16ToUtf8(c.keyword);
    SCOPED_TRACE(keyword);
    EXPECT_EQ(MemFieldTypeCheckValue(c.keyword), c.check);
    EXPECT_EQ(CreateMemDataSet("T", "F:" + keyword)->GetFieldType(0), c.type);
  }
  // The check value is sensitive to case and to a leading space. These two values differ from that
  // of "int" and come back in the error texts of the Errors test.
  EXPECT_EQ(MemFieldTypeCheckValue(u"Int"), 341u);
  EXPECT_EQ(MemFieldTypeCheckValue(u" int"), 714u);
}

// The character after each type selects the index: '#' unordered unique, '*' ordered unique, '+'
// ordered non-unique, ';' none. Indexes are numbered only among indexed fields.
TEST(MemFieldSpecification, ItemsTerminatorsAndIndexes) {
  // There are five items. The last item needs no terminator, and each index takes its field's
  // name.
  IMemDataSet ds = CreateMemDataSet("T", "ComPort:int#ID:i64*Name:str+Flag:byte;Rest:dbl");
  ASSERT_EQ(ds->GetFieldCount(), 5);
  ASSERT_EQ(ds->GetIndexCount(), 3);
  EXPECT_EQ(ds->GetIndexType(0), mitUnorderedUnique);
  EXPECT_EQ(ds->GetIndexType(1), mitOrderedUnique);
  EXPECT_EQ(ds->GetIndexType(2), mitOrderedNonUnique);
  EXPECT_EQ(ds->GetIndexName(1), "ID");
  // Index 2 maps back to field 2 (Name). Index and field numbers coincide here only because the
  // first three fields all carry an index.
  EXPECT_EQ(ds->GetIndexField(2), 2);
  EXPECT_EQ(ds->GetFieldIndex("Rest"), 4);
  EXPECT_EQ(ds->GetFieldDescriptor(3).IndexType, mitNone);

  // An empty specification gives no fields. A trailing ';' adds no empty item, and a trailing '#'
  // on the last item still creates its index.
  EXPECT_EQ(CreateMemDataSet("T", "")->GetFieldCount(), 0);
  EXPECT_EQ(CreateMemDataSet("T", "ID:int;")->GetFieldCount(), 1);
  EXPECT_EQ(CreateMemDataSet("T", "ID:int#")->GetIndexCount(), 1);
  // A type with no name and no colon makes a field and an index with empty names. Looking up the
  // empty name still returns -1, so such a field is reached only by its number.
  IMemDataSet unnamed = CreateMemDataSet("T", "int#");
  EXPECT_EQ(unnamed->GetFieldName(0), "");
  EXPECT_EQ(unnamed->GetIndexName(0), "");
  EXPECT_EQ(unnamed->GetFieldIndex(""), -1);
  // Names may hold any character but the separators.
  EXPECT_EQ(CreateMemDataSet("T", "Weight (g) \xC3\xA4:dbl")->GetFieldIndex("Weight (g) \xC3\xA4"), 0);
}

TEST(MemFieldSpecification, Errors) {
  IMemDataSet ds = CreateMemDataSet("T");
  // The empty item between ";;" is read as an empty type name. It raises only after A has already
  // been added.
  EXPECT_DS_ERROR(ds->AddFields("A:int;;B:int"), "Unknown datatype: []");
  EXPECT_EQ(ds->GetFieldCount(), 1);  // fields before the failing item stay
  EXPECT_DS_ERROR(CreateMemDataSet("T", "A:"), "Unknown datatype: []");
  // An unknown non-empty type adds its check value to the message, while an empty type shows only
  // the brackets. A duplicate name reports the earlier field's number, 0.
  EXPECT_DS_ERROR(CreateMemDataSet("T", "A: int"), "Unknown datatype: [ int], [714]");
  EXPECT_DS_ERROR(CreateMemDataSet("T", "A:Int"), "Unknown datatype: [Int], [341]");
  EXPECT_DS_ERROR(CreateMemDataSet("T", "A:int;A:str"), "Fieldname already in use. Dataset: [\"T\"], Field: [0,\"A\"]");
}

// Offsets as the allocator places them on a 64-bit target: the record object takes
// 32 bytes (class, dataset, next, previous), holes are filled smallest first.
TEST(MemRecordLayout, OffsetsFillHolesAndKeepBlocksAMultipleOfEight) {
  // On any other pointer size the test stops here instead of comparing offsets worked out for
  // 8-byte pointers.
  ASSERT_EQ(sizeof(void*), 8u);
  // Trace: ID's value is at 32, and the null byte at 36 is shared by both fields, with bit 1 for
  // field 0 and bit 2 for field 1. The hash node for '#' takes 40..51, and the string follows at
  // the next multiple of eight, 56, which ends the block at 64.
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#Name:str");
  EXPECT_EQ(ds->GetFieldDescriptor(0).FieldOffset, 32);
  EXPECT_EQ(ds->GetFieldDescriptor(0).NullOffset, 36);
  EXPECT_EQ(ds->GetFieldDescriptor(0).NullMask, 1);
  EXPECT_EQ(ds->GetFieldDescriptor(1).FieldOffset, 56);  // after the 12-byte hash node at 40
  EXPECT_EQ(ds->GetFieldDescriptor(1).NullOffset, 36);
  EXPECT_EQ(ds->GetFieldDescriptor(1).NullMask, 2);
  EXPECT_EQ(ds->GetDataSize(), 64);

  IMemDataSet small = CreateMemDataSet("T", "A:byte;B:word;C:byte;D:int;E:i64;F:byte;G:byte;H:byte;I:byte;J:byte");
  const int expected[][2] = {{32, 33}, {34, 33}, {36, 33}, {40, 33}, {48, 33},
                             {37, 33}, {38, 33}, {39, 33}, {44, 45}, {46, 45}};
  for (int f = 0; f < 10; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(small->GetFieldDescriptor(f).FieldOffset, expected[f][0]);
    EXPECT_EQ(small->GetFieldDescriptor(f).NullOffset, expected[f][1]);
  }
  EXPECT_EQ(small->GetDataSize(), 56);
}

// The static counter shows how often the destructor runs. Validate adds its own check on top of
// the base class's check.
struct TTaggedRecord : TMemRecord {
  static inline int Destroyed = 0;
  int Extra = 7;
  std::string Note = "native";
  ~TTaggedRecord() override { ++Destroyed; }
  bool Validate() const override { return Extra == 7 && TMemRecord::Validate(); }
};

TEST(MemRecordClass, ConstructedInPlaceBeforeTheFieldStorageAndDestroyedWithTheRecord) {
  TTaggedRecord::Destroyed = 0;
  {
    // The dataset creates each record as this derived type in the record's memory, before the
    // field storage.
    IMemDataSet ds = CreateMemDataSet("T", "ID:int#", MemRecordClass<TTaggedRecord>());
    EXPECT_EQ(ds->GetRecordClass(), MemRecordClass<TTaggedRecord>());
    // Field storage starts past the derived object, so its members and the field values do not
    // overlap.
    EXPECT_GE(ds->GetFieldDescriptor(0).FieldOffset, static_cast<int>(sizeof(TTaggedRecord)));
    // The default member values are present, so the derived constructor ran for a record made by
    // AddRecord.
    auto* r = static_cast<TTaggedRecord*>(ds->AddRecord({42}));
    EXPECT_EQ(r->Extra, 7);
    EXPECT_EQ(r->Note, "native");
    EXPECT_TRUE(r->Validate());
    r->Note = std::string(100, 'x');  // owned heap memory must be released
    // Free runs the derived destructor exactly once.
    r->Free();
    EXPECT_EQ(TTaggedRecord::Destroyed, 1);
    ds->AddRecord();
    ds->AddRecord();
    // Clear destroys both remaining records, which brings the count to 3.
    ds->Clear();
    EXPECT_EQ(TTaggedRecord::Destroyed, 3);
    ds->AddRecord();
    // A class of another size cannot replace it once fields exist.
    ds->Clear();
    // The refusal uses the text about records, although Clear has just removed them all.
    EXPECT_DS_ERROR(ds->SetRecordClass(nullptr),
                    "Cannot add fields, indexes, set record class or clone when dataset contains records. Dataset: [\"T\"]");
  }
  // The fourth destruction comes from the second Clear. Releasing the empty dataset at the end of
  // the scope adds none.
  EXPECT_EQ(TTaggedRecord::Destroyed, 4);
}

// A record whose destructor clears its own dataset: the nested Clear is refused.
struct TClearingRecord : TMemRecord {
  static inline std::string Error;
  // This destructor runs inside Clear, so the nested Clear raises. The caught text is kept for the
  // test to check.
  ~TClearingRecord() override {
    try {
      DataSet()->Clear();
    } catch (const EDatasetException& e) {
      Error = e.what();
    }
  }
};

TEST(MemRecordClass, ClearStartedWhileClearRunsIsRefused) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int", MemRecordClass<TClearingRecord>());
  ds->AddRecord();
  ds->AddRecord();
  // Both records are destroyed. The outer Clear still ends with an empty dataset, and the refusal
  // message is just "Error.".
  ds->Clear();
  EXPECT_EQ(TClearingRecord::Error, "Error.");
  EXPECT_EQ(ds->GetRecordCount(), 0);
}

TEST(MemRecord, NewRecordIsNullUntilEveryFieldIsWritten) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int;Name:str;When:dbl");
  TMemRecord* r = ds->AddRecord();
  // A fresh record has every field null. A typed read of a null field gives the zero value, and a
  // converting read gives empty text.
  for (int f = 0; f < 3; ++f) EXPECT_TRUE(r->GetNull(f));
  EXPECT_EQ(r->GetIntField(0), 0);
  EXPECT_EQ(r->GetUnicodeStringFieldC(1), u"");
  // Validate fails while any non-nullable field is null. It becomes true only once all three
  // fields are written, and false again after one is set null.
  EXPECT_FALSE(r->Validate());
  r->SetIntField(0, 1);
  r->SetUnicodeStringField(1, u"x");
  EXPECT_FALSE(r->Validate());
  r->SetDoubleField(2, 0);
  EXPECT_TRUE(r->Validate());
  r->SetNull(1);
  EXPECT_FALSE(r->Validate());
  // After SetNull, the string reads as empty, not as the earlier "x".
  EXPECT_EQ(r->GetUnicodeStringField(1), u"");

  IMemDataSet nullable = CreateMemDataSet("T");
  // mffNullable exempts the field from the Validate check, so a record with the field null is
  // valid.
  nullable->AddField(mftInteger, "A", mffNullable);
  EXPECT_TRUE(nullable->AddRecord()->Validate());
}

TEST(MemRecord, TypedAccessByNumberAndName) {
  IMemDataSet ds = CreateMemDataSet("T", "I:int;L:i64;A:astr;U:str;S:flt;D:dbl;G:guid;W:word;B:byte");
  // Currency and boolean have no keyword in the specification, so they are added with AddField. It
  // returns the new field numbers, 9 and 10 here.
  int cur = ds->AddField(mftCurrency, "C");
  int flag = ds->AddField(mftBoolean, "F");
  TMemRecord* r = ds->AddRecord();
  TGUID g = NewGUID();
  r->SetIntField(0, -7);
  r->SetInt64Field(1, INT64_MIN);
  // 8-bit strings keep their bytes as given, so the 0xE9 byte comes back unchanged.
  r->SetAnsiStringField(2, "bytes\xE9");
  r->SetUnicodeStringField(3, u"\u20AC");
  r->SetSingleField(4, 1.5f);
  r->SetDoubleField(5, -2.25);
  r->SetGUIDField(6, g);
  r->SetWordField(7, 65535);
  r->SetByteField(8, 255);
  // FromScaled takes the raw scaled integer, and .Value gives it back unchanged.
  r->SetCurrencyField(cur, TCurrency::FromScaled(12345));
  r->SetBoolField(flag, true);
  // The N variants look the field up by name and then behave like the numbered variants.
  EXPECT_EQ(r->GetIntFieldN("I"), -7);
  EXPECT_EQ(r->GetInt64Field(1), INT64_MIN);
  EXPECT_EQ(r->GetAnsiStringField(2), "bytes\xE9");
  EXPECT_EQ(r->ViewAnsiStringField(2), "bytes\xE9");
  EXPECT_EQ(r->GetUnicodeStringFieldN("U"), u"\u20AC");
  EXPECT_EQ(r->ViewUnicodeStringField(3), u"\u20AC");
  EXPECT_EQ(r->GetSingleField(4), 1.5f);
  EXPECT_EQ(r->GetDoubleFieldN("D"), -2.25);
  EXPECT_EQ(r->GetGUIDField(6), g);
  EXPECT_EQ(r->GetWordField(7), 65535);
  EXPECT_EQ(r->GetByteField(8), 255);
  EXPECT_EQ(r->GetCurrencyField(cur).Value, 12345);
  EXPECT_TRUE(r->GetBoolFieldN("F"));
  r->SetIntFieldN("I", 9);
  EXPECT_EQ(r->GetIntField(0), 9);

  // An out-of-range number on either side raises with that number in the message. Typed access to
  // a field of another type raises with both type names, even between the two string types.
  EXPECT_DS_ERROR(r->GetIntField(99), "Field index out of range. Dataset: [\"T\"], Field: [99]");
  EXPECT_DS_ERROR(r->SetIntField(-1, 0), "Field index out of range. Dataset: [\"T\"], Field: [-1]");
  EXPECT_DS_ERROR(r->GetDoubleField(0),
                  "Invalid field type. Dataset: [\"T\"], Field: [0,\"I\"], FieldType: [\"mftInteger\"], "
                  "Accessed as: [\"mftDouble\"]");
  EXPECT_DS_ERROR(r->SetAnsiStringField(3, "x"),
                  "Invalid field type. Dataset: [\"T\"], Field: [3,\"U\"], FieldType: [\"mftUnicodeString\"], "
                  "Accessed as: [\"mftAnsiString\"]");
  EXPECT_DS_ERROR(r->GetIntFieldN("X"), "Field not found. Dataset: [\"T\"], Fieldname: [\"X\"]");
  // A bad number makes GetIntFieldD return its default, but an unknown name makes the by-name
  // defaulting read raise.
  EXPECT_DS_ERROR(r->GetIntFieldND("X", 1), "Field not found. Dataset: [\"T\"], Fieldname: [\"X\"]");
}

TEST(MemRecord, StringsAreSharedNotCopied) {
  IMemDataSet ds = CreateMemDataSet("T", "U:str;A:astr");
  TUnicodeString text(u"shared text");
  TMemRecord* a = ds->AddRecord();
  a->SetUnicodeStringField(0, text);
  TMemRecord* b = ds->CopyRecord(a);
  // Raw compares buffer identity, so the copied record refers to the same string buffer as the
  // source.
  EXPECT_EQ(b->GetUnicodeStringField(0).Raw(), text.Raw());
  b->SetUnicodeStringField(0, u"other");
  // Once b is overwritten and a is freed, the local string still reads its original content.
  a->Free();
  EXPECT_EQ(text, u"shared text");  // the records released their references
  // Overwriting an 8-bit string that is already set replaces the value.
  b->SetAnsiStringField(1, "x");
  b->SetAnsiStringField(1, "y");
  EXPECT_EQ(b->GetAnsiStringField(1), "y");
}

TEST(MemRecord, DefaultingReadsNeverRaise) {
  IMemDataSet ds = CreateMemDataSet("T", "I:int;S:str");
  TMemRecord* r = ds->AddRecord();
  // Out-of-range numbers on both sides, a null field and a field of another type all return the
  // default instead of raising.
  EXPECT_EQ(r->GetIntFieldD(99, 7), 7);
  EXPECT_EQ(r->GetIntFieldD(-1, 7), 7);
  EXPECT_EQ(r->GetIntFieldD(0, 7), 7);  // null
  EXPECT_EQ(r->GetDoubleFieldD(0, 1.5), 1.5);  // another type
  r->SetIntField(0, 3);
  EXPECT_EQ(r->GetIntFieldD(0, 7), 3);
  EXPECT_EQ(r->GetIntFieldND("I", 7), 3);
  EXPECT_EQ(r->GetUnicodeStringFieldD(1, u"none"), u"none");
  r->SetUnicodeStringField(1, u"set");
  EXPECT_EQ(r->GetUnicodeStringFieldD(1, u"none"), u"set");
  EXPECT_EQ(r->GetUnicodeStringFieldND("S", TUnicodeString(u"none")), u"set");
}

TEST(MemRecord, ConvertingAccess) {
  IMemDataSet ds = CreateMemDataSet("T", "I:int;B:byte;U:str;A:astr;D:dbl;G:guid;L:i64;S:flt");
  int cur = ds->AddField(mftCurrency, "C");
  int flag = ds->AddField(mftBoolean, "F");
  TMemRecord* r = ds->AddRecord();
  // Double to integer rounds half to even: 2.5 gives 2 and 3.5 gives 4.
  r->SetDoubleFieldC(0, 2.5);
  EXPECT_EQ(r->GetIntField(0), 2);
  r->SetDoubleFieldC(0, 3.5);
  EXPECT_EQ(r->GetIntField(0), 4);
  // 0x1FF keeps 0xFF in a byte field, and 0x100000005 keeps 5 in a 32-bit field.
  r->SetIntFieldC(1, 0x1FF);  // narrowing keeps the low bits
  EXPECT_EQ(r->GetByteField(1), 0xFF);
  r->SetInt64FieldC(0, 0x100000005LL);
  EXPECT_EQ(r->GetIntField(0), 5);
  // Integers become decimal text, and the text converts back to the same integer.
  r->SetIntFieldC(2, -12);
  EXPECT_EQ(r->GetUnicodeStringField(2), u"-12");
  EXPECT_EQ(r->GetIntFieldC(2), -12);
  // Text to boolean: "true" and "1" give true, and "yes" gives false without raising. A string
  // field read as boolean is true for "2" and false for "FALSE", and a boolean reads as the text
  // "True".
  r->SetUnicodeStringFieldC(flag, u"true");
  EXPECT_TRUE(r->GetBoolField(flag));
  r->SetUnicodeStringFieldC(flag, u"yes");
  EXPECT_FALSE(r->GetBoolField(flag));
  r->SetUnicodeStringFieldC(flag, u"1");
  EXPECT_TRUE(r->GetBoolField(flag));
  r->SetUnicodeStringField(2, u"yes");
  EXPECT_FALSE(r->GetBoolFieldC(2));
  r->SetUnicodeStringField(2, u"2");
  EXPECT_TRUE(r->GetBoolFieldC(2));
  r->SetUnicodeStringField(2, u"FALSE");
  EXPECT_FALSE(r->GetBoolFieldC(2));
  EXPECT_EQ(r->GetUnicodeStringFieldC(flag), u"True");

  // Text that is no number: 0 when reading, the conversion error when writing.
  r->SetUnicodeStringField(2, u"abc");
  // Reading non-numeric text gives 0. Writing it raises EConvertError and leaves the target
  // unchanged, so field 0 still holds 5.
  EXPECT_EQ(r->GetIntFieldC(2), 0);
  EXPECT_EQ(r->GetDoubleFieldC(2), 0);
  EXPECT_RAISES(EConvertError, r->SetUnicodeStringFieldC(0, u"abc"), "'abc' is not a valid integer value");
  // The text "1,5" is refused because only '.' is taken as the decimal separator.
  EXPECT_RAISES(EConvertError, r->SetAnsiStringFieldC(4, "1,5"), "'1,5' is not a valid floating point value");
  EXPECT_EQ(r->GetIntField(0), 5);

  // Floats as text: general format, up to 15 digits (single: 7).
  r->SetDoubleField(4, 1e20);
  // Large values use the exponent form "1E20". 0.1 reads as "0.1" for both a double and a single.
  EXPECT_EQ(r->GetAnsiStringFieldC(4), "1E20");
  r->SetDoubleField(4, 0.1);
  EXPECT_EQ(r->GetUtf8FieldC(4), "0.1");
  r->SetSingleField(7, 0.1f);
  EXPECT_EQ(r->GetUnicodeStringFieldC(7), u"0.1");
  // Currency keeps four decimals: 1.23456 is stored as 12346 and reads as "1.2346". Read as an
  // integer it gives 1.
  r->SetDoubleFieldC(cur, 1.23456);
  EXPECT_EQ(r->GetCurrencyField(cur).Value, 12346);
  EXPECT_EQ(r->GetUnicodeStringFieldC(cur), u"1.2346");
  EXPECT_EQ(r->GetIntFieldC(cur), 1);

  // GUIDs: only from and to text.
  TGUID g = NewGUID();
  // GUID text round-trips through a GUID field. An integer read of a GUID field gives 0, but an
  // integer write raises the type error.
  r->SetUnicodeStringFieldC(5, std::u16string_view(GUIDToUnicode(g)));
  EXPECT_EQ(r->GetGUIDField(5), g);
  EXPECT_EQ(r->GetAnsiStringFieldC(5), GUIDToString(g));
  EXPECT_EQ(r->GetIntFieldC(5), 0);
  EXPECT_RAISES(EConvertError, r->SetUnicodeStringFieldC(5, u"{bad}"), "String is not a valid GUID");
  EXPECT_DS_ERROR(r->SetIntFieldC(5, 1),
                  "Invalid field type. Dataset: [\"T\"], Field: [5,\"G\"], FieldType: [\"mftGUID\"], "
                  "Accessed as: [\"mftInteger\"]");
  // An integer field read as a GUID gives the zero GUID. A string field can hold a GUID as text
  // and give it back.
  EXPECT_EQ(r->GetGUIDFieldC(0), TGUID{});
  r->SetGUIDFieldC(2, g);
  EXPECT_EQ(r->GetGUIDFieldC(2), g);

  // 8-bit and UTF-16 text meet through the system code page.
  r->SetUnicodeStringFieldC(3, u"\u00E9\u20AC");
  EXPECT_EQ(r->GetAnsiStringField(3), "\xC3\xA9\xE2\x82\xAC");
  r->SetAnsiStringField(3, "\xE9");  // a Windows-1252 byte
  EXPECT_EQ(r->GetUnicodeStringFieldC(3), u"\u00E9");

  // A null field reads as the converted zero value, as text as the empty string.
  r->SetNull(5);
  EXPECT_EQ(r->GetUnicodeStringFieldC(5), u"");
  r->SetNull(0);
  // A null integer field reads as empty text and as 0.0.
  EXPECT_EQ(r->GetUnicodeStringFieldC(0), u"");
  EXPECT_EQ(r->GetDoubleFieldC(0), 0);
}

// A NaN or out-of-range float does not silently become an integer.
TEST(MemRecord, FloatToIntegerConversionRaisesForNaNAndOutOfRange) {
  IMemDataSet ds = CreateMemDataSet("T", "I:int;L:i64;D:dbl");
  TMemRecord* r = ds->AddRecord();
  // The error text spells the values as NAN, 1E19 and -INF. The refused write leaves field 0 null.
  EXPECT_RAISES(EConvertError, r->SetDoubleFieldC(0, std::nan("")), "'NAN' is not a valid integer value");
  EXPECT_RAISES(EConvertError, r->SetDoubleFieldC(1, 1e19), "'1E19' is not a valid integer value");
  EXPECT_TRUE(r->GetNull(0));
  r->SetDoubleField(2, -INFINITY);
  // The range check also applies when reading a double as Int64, not only when writing.
  EXPECT_RAISES(EConvertError, r->GetInt64FieldC(2), "'-INF' is not a valid integer value");
  // Beyond the single range a double becomes an infinity, not an undefined value.
  IMemDataSet s = CreateMemDataSet("S", "F:flt");
  // Both the value list and SetDoubleFieldC pass through the double-to-single conversion, giving
  // plus and minus infinity.
  TMemRecord* f = s->AddRecord({1e300});
  EXPECT_EQ(f->GetSingleField(0), INFINITY);
  f->SetDoubleFieldC(0, -1e39);
  EXPECT_EQ(f->GetSingleField(0), -INFINITY);
}

TEST(MemRecord, NullsAndCalculatedFieldWrites) {
  IMemDataSet ds = CreateMemDataSet("T", "S:str;G:guid");
  // This event marks every value null, so the calculated field always reads null.
  int calc = ds->AddCalcIntegerField("C", [](TMemRecord*, int, bool& isNull, int32_t&) { isNull = true; });
  TMemRecord* r = ds->AddRecord();
  r->SetUnicodeStringField(0, u"x");
  r->SetGUIDField(1, NewGUID());
  // SetNull with true also zeroes the stored value. With false it only clears the flag, so the
  // zeroed value becomes the field's value.
  r->SetNull(1, true);
  EXPECT_TRUE(r->GetNull(1));
  EXPECT_EQ(r->GetGUIDField(1), TGUID{});  // storage reset to zero
  r->SetNull(1, false);
  EXPECT_FALSE(r->GetNull(1));
  // The one-argument form sets the field null.
  r->SetNullN("S");
  EXPECT_TRUE(r->GetNullN("S"));
  EXPECT_TRUE(r->GetNull(calc));
  // A calculated field refuses value writes and null writes alike.
  EXPECT_DS_ERROR(r->SetIntField(calc, 1), "Cannot set value of a calculated field. Dataset: [\"T\"], Field: [2,\"C\"]");
  EXPECT_DS_ERROR(r->SetNull(calc), "Cannot set value of a calculated field. Dataset: [\"T\"], Field: [2,\"C\"]");
}

// Calculation object bound through a member pointer. Its result is null whenever Count is null,
// and it scales Count by Rate at read time.
struct TPriceCalc {
  double Rate = 2;
  void Price(TMemRecord* rec, int, bool& isNull, double& value) {
    isNull = rec->GetNull(0);
    value = rec->GetIntField(0) * Rate;
  }
};

TEST(MemCalculatedField, EventsComputeValuesAndMayBeAddedWithRecords) {
  IMemDataSet ds = CreateMemDataSet("T", "Count:int");
  TPriceCalc calc;
  TMemRecord* r = ds->AddRecord({3});
  // Stored fields cannot be added once records exist. Calculated fields can, since they take no
  // storage (FieldOffset -1).
  EXPECT_DS_ERROR(ds->AddField(mftInteger, "X"),
                  "Cannot add fields, indexes, set record class or clone when dataset contains records. Dataset: [\"T\"]");
  int price = ds->AddCalcDoubleField("Price", TMemCalcDoubleEvent(&calc, &TPriceCalc::Price));
  // A calculated field is marked nullable as well as calculated, without the caller passing flags.
  EXPECT_EQ(ds->GetFieldFlags(price), mffNullable | mffCalculated);
  EXPECT_EQ(ds->GetFieldDescriptor(price).FieldOffset, -1);
  EXPECT_EQ(r->GetDoubleField(price), 6);
  EXPECT_EQ(r->GetUnicodeStringFieldC(price), u"6");
  // The value is computed on every read, so a change to Rate shows at the next access: 3 * 0.5 =
  // 1.5.
  calc.Rate = 0.5;
  EXPECT_EQ(r->GetIntFieldC(price), 2);  // 1.5 to even
  // With Count null the event reports null, so the defaulting read returns -1.
  TMemRecord* empty = ds->AddRecord();
  EXPECT_TRUE(empty->GetNull(price));
  EXPECT_EQ(empty->GetDoubleFieldD(price, -1), -1);
  // The event receives the field number, 2 here, so one function can serve several fields.
  int text = ds->AddCalcStringField("Text", [](TMemRecord*, int field, bool&, TUnicodeString& v) {
    v = TUnicodeString(field == 2 ? u"two" : u"?");
  });
  EXPECT_EQ(ds->GetFieldType(text), mftUnicodeString);
  EXPECT_EQ(r->GetUnicodeStringField(text), u"two");
  EXPECT_EQ(r->ViewUnicodeStringField(text), u"two");
  // An empty event is refused when the field is added. The error names the number the field would
  // have had, 3.
  EXPECT_DS_ERROR(ds->AddCalcIntegerField("Z", {}),
                  "No event specified for field. Dataset: [\"T\"], Field: [3,\"Z\"], FieldType: [\"mftInteger\"]");
  EXPECT_DS_ERROR(ds->AddIndex(price, mitOrderedNonUniqueStatic),
                  "Indexes on calculated fields are not supported. Dataset: [\"T\"], Field: [1,\"Price\"]");
}

TEST(MemLookupField, TakesTheValueFromAnotherDatasetByKey) {
  IMemDataSet names = CreateMemDataSet("Names", "ID:int#Name:str");
  names->AddRecord({1, u"one"});
  names->AddRecord({2, u"two"});
  IMemDataSet ds = CreateMemDataSet("T", "Ref:str");
  // The lookup field takes the type of the source's Name field, a Unicode string.
  int name = ds->AddLookupField("Name", names, 0, 0, 1);
  EXPECT_EQ(ds->GetFieldType(name), mftUnicodeString);
  // The text key "2" is converted to the int key of the source index. An unknown key, or text that
  // is no number, gives null instead of raising.
  TMemRecord* r = ds->AddRecord({u"2"});
  EXPECT_EQ(r->GetUnicodeStringField(name), u"two");
  r->SetUnicodeStringField(0, u"7");
  EXPECT_TRUE(r->GetNull(name));
  r->SetUnicodeStringField(0, u"not a number");
  EXPECT_TRUE(r->GetNull(name));
  // A null source is refused, and the error names the field number the lookup field would have
  // taken, 2.
  EXPECT_DS_ERROR(ds->AddLookupField("X", nullptr, 0, 0, 1),
                  "Source dataset is not assigned for new lookup field. Dataset: [\"T\"], Field: [2,\"X\"]");
}

TEST(MemValueList, AddRecordAssignsByKindThroughTheConvertingSetters) {
  IMemDataSet ds = CreateMemDataSet("T", "I:int;L:i64;U:str;A:astr;D:dbl;F:word;P:ptr;G:guid;C:str;X:int");
  int value = 5;
  TGUID g = NewGUID();
  TUnicodeString shared(u"handle");
  // Each value goes through the converting setter of its field's type. The text "7" becomes a
  // word, 'c' becomes one-character text, nullptr leaves X null, and the TUnicodeString is stored
  // as the same buffer.
  TMemRecord* r = ds->AddRecord({1, int64_t(1) << 40, shared, "bytes", 2.5, u"7", &value, g, 'c', nullptr});
  EXPECT_EQ(r->GetIntField(0), 1);
  EXPECT_EQ(r->GetInt64Field(1), int64_t(1) << 40);
  EXPECT_EQ(r->GetUnicodeStringField(2).Raw(), shared.Raw());
  EXPECT_EQ(r->GetAnsiStringField(3), "bytes");
  EXPECT_EQ(r->GetDoubleField(4), 2.5);
  EXPECT_EQ(r->GetWordField(5), 7);
  EXPECT_EQ(r->GetPointerFieldAs<int>(6), &value);
  EXPECT_EQ(r->GetGUIDField(7), g);
  EXPECT_EQ(r->GetUnicodeStringField(8), u"c");
  EXPECT_TRUE(r->GetNull(9));
  // Writing from field 0, true goes into the integer field as 1, so the value is unchanged.
  // Currency 3 goes into the 64-bit field as 3.
  r->SetFields({true, TCurrency::FromInt(3)}, 0);
  EXPECT_EQ(r->GetIntField(0), 1);
  EXPECT_EQ(r->GetInt64Field(1), 3);

  const int before = ds->GetRecordCount();
  // Eleven values for ten fields are refused.
  EXPECT_DS_ERROR(ds->AddRecord({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                  "Too many values (must be equal or less than number of fields).");
  // An empty TMemValue and non-integer text each fail partway through filling a new record.
  EXPECT_DS_ERROR(ds->AddRecord({1, TMemValue()}), "Unsupported array element type.");
  EXPECT_RAISES(EConvertError, ds->AddRecord({u"x"}), "'x' is not a valid integer value");
  EXPECT_EQ(ds->GetRecordCount(), before);  // half-made records are removed
}

TEST(MemPointerField, HoldsNativePointers) {
  IMemDataSet ds = CreateMemDataSet("T", "P:ptr#I:int");
  EXPECT_EQ(ds->GetFieldType(0), mftPointer);
  int a = 0, b = 0;
  TMemRecord* r = ds->AddRecord();
  r->SetPointerField(0, &a);
  r->SetPointerFieldN("P", &b);
  EXPECT_EQ(r->GetPointerFieldN("P"), &b);
  // A pointer write reports its access type as mftInt64 in the type error.
  EXPECT_DS_ERROR(r->SetPointerField(1, &a),
                  "Invalid field type. Dataset: [\"T\"], Field: [1,\"I\"], FieldType: [\"mftInteger\"], "
                  "Accessed as: [\"mftInt64\"]");
}

TEST(MemMetadata, TagsNamesAndEquality) {
  // The fourth argument sets the timestamp that GetTimestamp returns.
  IMemDataSet a = CreateMemDataSet("A", "ID:int#Name:str", nullptr, 45000.5);
  EXPECT_EQ(a->GetName(), "A");
  EXPECT_EQ(a->GetTimestamp(), 45000.5);
  a->SetTag(-3);
  a->SetFieldTag(1, 9);
  EXPECT_EQ(a->GetTag(), -3);
  EXPECT_EQ(a->GetFieldTag(1), 9);
  IMemDataSet b = CreateMemDataSet("B", "ID:int#Name:str");
  // IsMetaDataEqual ignores dataset names and dataset tags. It compares field tags, index kinds
  // and field types, and a null dataset is never equal.
  EXPECT_FALSE(a->IsMetaDataEqual(b));  // tag differs
  b->SetFieldTag(1, 9);
  EXPECT_TRUE(a->IsMetaDataEqual(b));
  EXPECT_FALSE(a->IsMetaDataEqual(CreateMemDataSet("C", "ID:int*Name:str")));
  EXPECT_FALSE(a->IsMetaDataEqual(CreateMemDataSet("C", "ID:int#Name:astr")));
  EXPECT_FALSE(a->IsMetaDataEqual(nullptr));
  // The calculated flag is refused by AddField, and a value outside the known types is refused
  // too.
  EXPECT_DS_ERROR(a->AddField(mftInteger, "X", mffCalculated), "Invalid field flags. Dataset: [\"A\"] Field: [2,\"X\"]");
  EXPECT_DS_ERROR(a->AddField(static_cast<TMemFieldType>(11), "X"), "Unsupported field type. Dataset: [\"A\"], Field: [2,\"X\"]");
  // GetFieldIndexRaise raises in the cases where GetFieldIndex returns -1.
  EXPECT_DS_ERROR(a->GetFieldIndexRaise("x"), "Field not found. Dataset: [\"A\"], Fieldname: [\"x\"]");

  // The name table grows past its first 16 buckets.
  IMemDataSet many = CreateMemDataSet("M");
  // One hundred fields push the name table past 16 buckets, and every name must still resolve to
  // its own number.
  for (int i = 0; i < 100; ++i) many->AddField(mftInteger, "F" + std::to_string(i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(many->GetFieldIndex("F" + std::to_string(i)), i);
  EXPECT_EQ(many->GetFieldIndex("F100"), -1);
}

TEST(MemClone, CopiesMetadataOnlyAndOnlyFromAnEmptyDataset) {
  // The clone copies fields, indexes, name, timestamp and tag, but no records.
  IMemDataSet ds = CreateMemDataSet("T", "ID:int#Name:str*V:dbl+", nullptr, 1.5);
  ds->SetTag(4);
  IMemDataSet copy = ds->Clone();
  EXPECT_TRUE(ds->IsMetaDataEqual(copy));
  EXPECT_EQ(copy->GetName(), "T");
  EXPECT_EQ(copy->GetTimestamp(), 1.5);
  EXPECT_EQ(copy->GetTag(), 4);
  EXPECT_EQ(copy->GetDataSize(), ds->GetDataSize());
  // The clone's hash index starts at capacity 256, the capacity of an empty hash index.
  EXPECT_EQ(copy->GetIndexCapacity(0), 256);
  TMemRecord* r = copy->AddRecord({1, u"a", 2.0});
  EXPECT_EQ(copy->ByInteger(0, 1), r);
  EXPECT_EQ(copy->ByString(1, u"a"), r);
  EXPECT_EQ(ds->GetRecordCount(), 0);
  // mcfCopyData is refused, so only metadata can be cloned, and only while the source has no
  // records.
  EXPECT_DS_ERROR(ds->Clone(mcfCopyData), "An unsupported option was requested.");
  EXPECT_DS_ERROR(copy->Clone(),
                  "Cannot add fields, indexes, set record class or clone when dataset contains records. Dataset: [\"T\"]");
}

TEST(MemCopyRecord, CopiesAssignedValuesAndRemovesHalfMadeRecords) {
  IMemDataSet a = CreateMemDataSet("A", "ID:int#Name:str");
  IMemDataSet b = a->Clone();
  // Name is left null in the source record.
  TMemRecord* src = a->AddRecord({1});
  TMemRecord* copy = b->CopyRecord(src);
  EXPECT_EQ(copy->GetIntField(0), 1);
  EXPECT_TRUE(copy->GetNull(1));  // nulls stay null
  // The record passed second is placed after the new copy, which therefore becomes First.
  TMemRecord* first = b->CopyRecord(a->AddRecord({2, u"x"}), copy, mcfNone);
  EXPECT_EQ(b->First(), first);
  // The message names dataset "A" because the clone kept its source's name. The refused copy
  // leaves the count at 2.
  EXPECT_DS_ERROR(b->CopyRecord(src), "Duplicate value in unique index. Dataset: [\"A\"], Field: [0,\"ID\"], Index: [0,\"ID\"], Value: [\"1\"]");
  EXPECT_EQ(b->GetRecordCount(), 2);
  EXPECT_DS_ERROR(b->CopyRecord(nullptr), "No record.");
  IMemDataSet other = CreateMemDataSet("O", "ID:int;Name:str");
  // Without the matching hash index the metadata check fails. mcfNoMetaDataCheck copies by field
  // number anyway, but a field of another type still raises.
  EXPECT_DS_ERROR(other->CopyRecord(src), "Invalid metadata.");
  EXPECT_EQ(other->CopyRecord(src, mcfNoMetaDataCheck)->GetIntField(0), 1);
  EXPECT_DS_ERROR(CreateMemDataSet("W", "ID:dbl")->CopyRecord(src, mcfNoMetaDataCheck),
                  "Invalid field type. Dataset: [\"W\"], Field: [0,\"ID\"], FieldType: [\"mftDouble\"], "
                  "Accessed as: [\"mftInteger\"]");
}

TEST(MemCopyRecords, FiltersAndStopsAtTheOriginalEndWhenCopyingIntoItself) {
  IMemDataSet a = CreateMemDataSet("A", "ID:int;Name:str");
  IMemDataSet b = a->Clone();
  for (int i = 0; i < 6; ++i) a->AddRecord({i});
  // The filter sets go for each record, so only the even IDs are copied.
  int copied = b->CopyRecords(a, [](TMemRecord* rec, bool& go) { go = rec->GetIntField(0) % 2 == 0; });
  EXPECT_EQ(copied, 3);
  // With no index argument the values come in record order.
  EXPECT_EQ(b->AsIntegerArray(0), (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(b->CopyRecords(nullptr), 0);
  // Copying a dataset into itself copies only the six records present at the start, not the ones
  // it appends.
  EXPECT_EQ(a->CopyRecords(a), 6);
  EXPECT_EQ(a->GetRecordCount(), 12);
  // The target lacks the Name field, so the metadata check fails.
  EXPECT_DS_ERROR(b->CopyRecords(CreateMemDataSet("X", "ID:int")), "Invalid metadata.");
}

TEST(MemArrays, ValuesInIndexOrderSkippingNullsAndReversed) {
  IMemDataSet ds = CreateMemDataSet("T", "ID:int*Name:str");
  ds->AddRecord({3, u"c"});
  ds->AddRecord({1, u"a"});
  TMemRecord* nameless = ds->AddRecord({2});
  // Without an index the values come in record order. Index 0 gives key order, and the reverse
  // flag inverts it.
  EXPECT_EQ(ds->AsIntegerArray(0), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(ds->AsIntegerArray(0, 0), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ds->AsIntegerArray(0, 0, dsaafReverseOrder), (std::vector<int32_t>{3, 2, 1}));
  // Skipping nulls drops the record with no name. Without the flag all three records give an
  // entry.
  auto names = ds->AsStringArray(1, 0, dsaafSkipNulls);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], u"a");
  EXPECT_EQ(ds->AsStringArray(1, 0).size(), 3u);
  // Index -1 means record order. With field -1 there is no field to test, so skipping nulls drops
  // nothing.
  EXPECT_EQ(ds->AsRecordArray(1, -1, dsaafSkipNulls | dsaafReverseOrder).size(), 2u);
  EXPECT_EQ(ds->AsRecordArray(-1, 0, dsaafSkipNulls).size(), 3u);
  // In key order over index 0, the nameless record with ID 2 is second.
  EXPECT_EQ(ds->AsRecordArray(-1, 0)[1], nameless);
  EXPECT_DS_ERROR(ds->AsIntegerArray(5), "Field index out of range. Dataset: [\"T\"], Field: [5]");
}

}  // namespace
