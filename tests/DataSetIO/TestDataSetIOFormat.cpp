// The binary dataset stream byte for byte, and what loading does with malformed bytes.
#include <gtest/gtest.h>

#include "DataSet/UnitDataSetIO.h"
#include "DataSetIOTestUtil.h"

using namespace kvt;
using namespace kvt::test;

namespace {

// Signature, empty name, tag 0, timestamp 0, empty reserved item.
constexpr std::string_view Head = "C0 E0 80 81 01 00 00 00 00 00 00 00 00 00 00 00";

TEST(DataSetStreamFormat, EmptyDataSetIs19Bytes) {
  const TBytes bytes = SaveDataSetToBytes(CreateMemDataSet());
  // Both sides go through ToHex so that a mismatch prints readable hex. The semicolons only group
  // the bytes, since the 19 bytes match the byte count checked below.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("C0 E0 80 81 01; 00; 00; 00 00 00 00 00 00 00 00; 00; 00; 00; 00")));
  EXPECT_EQ(bytes.size(), 19u);
}

TEST(DataSetStreamFormat, OneIntegerRecordIs33Bytes) {
  IMemDataSet ds = CreateMemDataSet("A", "ID:int#");
  ds->AddRecord({5});
  const TBytes bytes = SaveDataSetToBytes(ds);
  // The final 0A is the stored ID 5. Signed integers fold the sign into the low bit, so 5 is
  // written as 10, and the -1 case below becomes 01.
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("C0 E0 80 81 01; 01 41; 00; 00 00 00 00 00 00 00 00; 00; 01; 00 03 49 44 00 00;"
                                    "01; 01 03 49 44 00; 01; 00 0A")));
  EXPECT_EQ(bytes.size(), 33u);
}

// The bytes of the one record of a one-field dataset after the record count.
TBytes RecordBytes(const char* specification, const TMemValue& value) {
  IMemDataSet ds = CreateMemDataSet("", specification);
  // Everything after the record count, which is the last byte of the empty dataset.
  const TBytes empty = SaveDataSetToBytes(ds);
  // A new record with its one field set, so the leading byte of the result holds the null bits
  // with none set.
  ds->AddRecord()->SetFields({value});
  const TBytes all = SaveDataSetToBytes(ds);
  return TBytes(all.begin() + static_cast<std::ptrdiff_t>(empty.size()), all.end());
}

TEST(DataSetStreamFormat, ValuesAreEncodedByType) {
  const struct {
    const char* Specification;
    TMemValue Value;
    std::string_view Expected;
  } cases[] = {
      {"int", -1, "00 01"},
      {"int", 2147483647, "00 FE FF FF FF 0F"},
      {"int", int32_t(-2147483647 - 1), "00 FF FF FF FF 0F"},
      {"i64", int64_t(300), "00 D8 04"},
      {"str", u"\u20AC", "00 02 AC 20"},  // UTF-16 is shorter than UTF-8
      {"str", u"", "00 00"},
      {"str", u"Ab", "00 03 41 62"},  // UTF-8 is shorter
      {"str", u"\u4E2D\u6587", "00 04 2D 4E 87 65"},
      {"str", u"\u00E9", "00 02 E9 00"},        // equal lengths: UTF-8 only when shorter
      {"astr", "\xE9t\xE9", "00 03 E9 74 E9"},  // 8-bit strings as they are
      {"dbl", 1.5, "00 00 00 00 00 00 00 F8 3F"},
      {"flt", 1.5f, "00 00 00 C0 3F"},
      {"word", 65535, "00 FF FF 03"},
      {"byte", 200, "00 C8"},
      {"guid", StringToGUID("{01020304-0506-0708-090A-0B0C0D0E0F10}"),
       "00 04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10"},
  };
  // Each case is written as a one-field record, and the leading 00 is the null-bit byte. int64 300
  // becomes D8 04, which is 600, i.e. 2*300 under the sign folding, and two 7-bit groups.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Specification) + " " + std::string(c.Expected));
    EXPECT_EQ(ToHex(RecordBytes(c.Specification, c.Value)), ToHex(Hex(c.Expected)));
  }
}

TEST(DataSetStreamFormat, NullBitsAndBooleansFillBytesFromTheLowBit) {
  // Nine nullable fields in a record with all fields null need nine null bits. The first byte is
  // full (FF), and the ninth bit becomes bit 0 of a second byte (01).
  IMemDataSet nine = CreateMemDataSet("", "int;int;int;int;int;int;int;int;int");
  nine->AddRecord();
  const TBytes bytes = SaveDataSetToBytes(nine);
  EXPECT_EQ(ToHex(TBytes(bytes.end() - 2, bytes.end())), "FF 01");

  IMemDataSet flags = CreateMemDataSet("F");
  flags->AddField(mftBoolean, "A", mffNullable);
  flags->AddField(mftInteger, "B", mffNullable);
  flags->AddField(mftBoolean, "C", mffNullable);
  TMemRecord* rec = flags->AddRecord();
  rec->SetBoolField(0, true);   // bits 0, 1
  rec->SetIntField(1, 3);       // bit 0
  rec->SetBoolField(2, false);  // bits 0, 0
  const TBytes record = SaveDataSetToBytes(flags);
  // Booleans put their value bit next to their null bit. A, B and C together give bits 0,1,0,0,0,
  // which is byte 02, and after it comes B's value 3, written as 06.
  EXPECT_EQ(ToHex(TBytes(record.end() - 2, record.end())), "02 06");
}

TEST(DataSetStreamFormat, CurrencyIsTheScaledIntegerAndCalculatedFieldsAreWrittenAsStored) {
  IMemDataSet ds = CreateMemDataSet("C");
  ds->AddField(mftCurrency, "Amount");
  ds->AddCalcIntegerField("Twice", TMemCalcIntegerEvent([](TMemRecord* r, int, bool&, int32_t& v) {
                            // The calculated field must go through the save as a stored value, so
                            // the loaded dataset can return -2 without the handler.
                            v = static_cast<int32_t>(r->GetCurrencyField(0).Value / 5000);
                          }));
  ds->AddRecord()->SetCurrencyField(0, TCurrency::FromInt(-1));
  const TBytes bytes = SaveDataSetToBytes(ds);
  // Field entries: currency (flags 0) and the calculated integer (flags nullable|calculated).
  EXPECT_EQ(ToHex(TBytes(bytes.begin() + 17, bytes.end())),
            "02 06 0B 41 6D 6F 75 6E 74 00 00 00 09 54 77 69 63 65 03 00 00 01 00 9F 9C 01 03");
  IMemDataSet back = LoadDataSetFromBytes(bytes);
  // The loaded calculated field is a plain nullable field whose value was read from the stream.
  EXPECT_EQ(back->GetFieldFlags(1), mffNullable);
  EXPECT_EQ(back->First()->GetIntField(1), -2);
}

// ---- malformed input ------------------------------------------------------------------

TBytes Stream(std::string_view tail) {
  TBytes bytes = Hex(Head);
  const TBytes rest = Hex(tail);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// Each message gives the offset where the bad item starts. For example, field type 11 is reported
// at byte 17, one past the field count stored at byte 16.
TEST(DataSetStreamFormat, MalformedInputIsAFormatErrorNamingTheOffset) {
  const struct {
    const char* What;
    TBytes Bytes;
    const char* Message;
  } cases[] = {
      {"eleven-byte varint", Stream("FF FF FF FF FF FF FF FF FF FF 01"),
       "MemDataSet: Invalid file format: varint longer than 10 bytes at byte 16."},
      {"varint above 64 bits", Stream("FF FF FF FF FF FF FF FF FF 02"),
       "MemDataSet: Invalid file format: varint above 64 bits at byte 16."},
      {"field type 11", Stream("01 0B 00 00 00"), "MemDataSet: Invalid file format: field type 11 at byte 17."},
      {"unknown field flag", Stream("01 00 00 10 00"), "MemDataSet: Invalid file format: field flags 16 at byte 19."},
      {"field tag beyond 32 bits", Stream("01 00 00 00 80 80 80 80 10 00 00"),
       "MemDataSet: Invalid file format: field tag 2147483648 out of range at byte 20."},
      {"index type 6", Stream("01 00 00 00 00 01 06 00 00"),
       "MemDataSet: Invalid file format: index type 6 at byte 22."},
      {"index type 0", Stream("01 00 00 00 00 01 00 00 00"),
       "MemDataSet: Invalid file format: index type 0 at byte 22."},
      {"integer beyond 32 bits", Stream("01 00 00 00 00 00 01 00 80 80 80 80 10"),
       "MemDataSet: Invalid file format: integer 2147483648 out of range at byte 24."},
      {"word beyond 16 bits", Stream("01 09 00 00 00 00 01 00 80 80 04"),
       "MemDataSet: Invalid file format: word 65536 out of range at byte 24."},
      {"text longer than the stream", Stream("01 03 FE FF FF FF 0F 00 00 00 00"),
       "MemDataSet: Invalid file format: text length 2147483647 exceeds the 4 bytes that remain at byte 18."},
      {"huge UTF-16 text", Stream("01 03 FE FF FF FF FF FF FF FF FF 01"),
       "MemDataSet: Invalid file format: text length 9223372036854775807 exceeds the 0 bytes that remain at byte 18."},
      {"8-bit string longer than the stream", Stream("01 02 00 00 00 00 01 00 FF FF 03 41"),
       "MemDataSet: Invalid file format: byte string length 65535 exceeds the 1 bytes that remain at byte 24."},
      {"invalid UTF-8 in a name", Stream("01 00 03 C3 28 00 00"),
       "MemDataSet: Invalid file format: invalid UTF-8 in text at byte 18."},
      {"overlong UTF-8 in a value", Stream("01 03 00 00 00 00 01 00 03 C0 80"),
       "MemDataSet: Invalid file format: invalid UTF-8 in text at byte 24."},
      {"encoded surrogate in a value", Stream("01 03 00 00 00 00 01 00 05 ED A0 80"),
       "MemDataSet: Invalid file format: invalid UTF-8 in text at byte 24."},
      {"lone surrogate in a name", Stream("01 00 02 00 D8 00 00"),
       "MemDataSet: Invalid file format: lone surrogate in a name at byte 18."},
      {"field count beyond the stream", Stream("FF FF FF 07"),
       "MemDataSet: Invalid file format: field count 16777215 exceeds the 0 bytes that remain at byte 16."},
      {"record count beyond the stream", Stream("01 00 00 00 00 00 FF FF 03 00"),
       "MemDataSet: Invalid file format: record count 65535 exceeds the 1 bytes that remain at byte 22."},
      {"records without fields", Stream("00 00 81 08"),
       "MemDataSet: Invalid file format: record count 1025 without fields at byte 18."},
      {"count beyond 31 bits", Stream("00 00 80 80 80 80 08"),
       "MemDataSet: Invalid file format: record count 2147483648 out of range at byte 18."},
      {"reserved item beyond the stream", Hex("C0 E0 80 81 01 00 00 00 00 00 00 00 00 00 00 05 00"),
       "MemDataSet: Invalid file format: reserved length 5 exceeds the 1 bytes that remain at byte 15."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_RAISES(EDataSetIOException, LoadDataSetFromBytes(c.Bytes), c.Message);
    // dsioLoadQuiet turns each of these format errors into a null result.
    EXPECT_EQ(LoadDataSetFromBytes(c.Bytes, dsioLoadQuiet), nullptr);
  }
}

// 1024 records without fields is the most a stream may declare: 1025 is rejected as a format error
// in the cases above.
TEST(DataSetStreamFormat, UpTo1024RecordsWithoutFieldsLoad) {
  IMemDataSet ds = CreateMemDataSet("Nothing");
  for (int i = 0; i < 1024; ++i) ds->AddRecord();
  IMemDataSet back = LoadDataSetFromBytes(SaveDataSetToBytes(ds));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetRecordCount(), 1024);
}

TEST(DataSetStreamFormat, AnythingButTheSignatureIsAnUnknownVersion) {
  // A wrong version byte, a single byte, a shortened signature and an over-long signature all
  // count as an unknown version rather than a read error.
  for (std::string_view start : {"C0 E0 80 81 02", "00", "C0 E0 80", "C0 E0 80 81 81 80 80 80 80 80 80 01"}) {
    SCOPED_TRACE(start);
    EXPECT_RAISES(EDataSetIOException, LoadDataSetFromBytes(Hex(start)),
                  "MemDataSet: Invalid file format: unknown version.");
    EXPECT_EQ(LoadDataSetFromBytes(Hex(start), dsioLoadQuiet), nullptr);
  }
}

TEST(DataSetStreamFormat, AStreamThatEndsEarlyRaisesTheReadError) {
  const TBytes full = SaveDataSetToBytes(CreateMemDataSet("Cut", "ID:int#Name:str;Value:dbl"));
  // Every prefix of at least six bytes must fail with some exception. None may be accepted as a
  // complete dataset.
  for (std::size_t n = 6; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const TBytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(LoadDataSetFromBytes(cut), std::exception);
  }
  // Cutting off only the last byte fails as a plain stream read error.
  EXPECT_RAISES(EReadError, LoadDataSetFromBytes(TBytes(full.begin(), full.end() - 1)), "Stream read error");
}

TEST(DataSetStreamFormat, LengthsBeyondAStreamOfUnknownSizeFailAtItsEndWithoutAllocatingThem) {
  // A source that cannot tell its size: the declared length cannot be checked up front,
  // so the bytes are collected as they arrive and the read fails where they end.
  TPlainStream source(Stream("01 02 00 00 00 00 01 00 FF FF FF FF 07 41 42"));
  // The declared length is far larger than the two bytes that follow, so the read fails where the
  // source ends.
  EXPECT_RAISES(EReadError, LoadDataSetFromStream(&source), "Stream read error");
}

TEST(DataSetStreamFormat, DatasetErrorsWhileReadingAreTheDatasetsOwn) {
  // An index on field 3 of a one-field dataset.
  EXPECT_DS_ERROR(LoadDataSetFromBytes(Stream("01 00 00 00 00 01 01 00 03 00")),
                  "Field index out of range. Dataset: [\"\"], Field: [3]");
  // Two records with the key 5 in a unique index.
  EXPECT_DS_ERROR(LoadDataSetFromBytes(Stream("01 00 00 00 00 01 01 00 00 02 00 0A 00 0A")),
                  "Duplicate value in unique index. Dataset: [\"\"], Field: [0,\"\"], Index: [0,\"\"], Value: [\"5\"]");
}

}  // namespace
