// The store's generic helpers: Base64 with line breaks, search patterns, count times and
// texts as pure functions; result sets as datasets, parameters from values and records, and
// the schema checks against the embedded engine.

#include <gtest/gtest.h>

#include <random>

#include "DataSet/UnitDateTime.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDatabaseUtilities.h"

namespace kvt {
namespace {

// Fills count bytes with seed + 37 * i, wrapping at 256, so the data is the same on every run and
// changes from byte to byte.
std::vector<uint8_t> Bytes(std::size_t count, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 37);
  return bytes;
}

// Runs action and returns the what() text of any std::exception it throws, or "(no error)" if it
// returns normally, so tests can compare whole messages. Other exception types are not caught.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(Base64Lines, LineBreakAfterEveryFullLineOf76Characters) {
  // Output shorter than a full line gets no line break; one and two bytes end with "==" and "="
  // padding.
  EXPECT_EQ(EncodeBase64Lines({}), "");
  EXPECT_EQ(EncodeBase64Lines(std::vector<uint8_t>{'f'}), "Zg==");
  EXPECT_EQ(EncodeBase64Lines(std::vector<uint8_t>{'f', 'o'}), "Zm8=");
  EXPECT_EQ(EncodeBase64Lines(std::vector<uint8_t>{'f', 'o', 'o'}), "Zm9v");

  // 57 bytes are 19 groups of 3, which encode to exactly 76 characters, one full line, so a CRLF
  // follows: 76 + 2 = 78.
  const std::string line57 = EncodeBase64Lines(Bytes(57));
  ASSERT_EQ(line57.size(), 78u);  // one full line, and its break
  EXPECT_EQ(line57.substr(76), "\r\n");
  EXPECT_EQ(line57.find('\r'), 76u);

  // The 58th byte starts a new group that encodes to 2 characters plus "==", giving 76 + 2 + 4 =
  // 82, and the short last line gets no break.
  const std::string line58 = EncodeBase64Lines(Bytes(58));
  ASSERT_EQ(line58.size(), 82u);  // the same line, then 4 characters without a break
  EXPECT_EQ(line58.substr(0, 78), line57);
  EXPECT_EQ(line58.substr(80), "==");

  // 114 bytes encode to 152 characters, two full lines; each line is followed by CRLF, the last
  // one too, so 152 + 4 = 156.
  const std::string two = EncodeBase64Lines(Bytes(114));
  EXPECT_EQ(two.size(), 156u);
  EXPECT_EQ(two.substr(76, 2), "\r\n");
  EXPECT_EQ(two.substr(154), "\r\n");
}

TEST(Base64Lines, DecodingReversesEncodingAndIgnoresLineBreaks) {
  // The fixed seed keeps the random bytes repeatable, and sizes 0 to 299 cover every remainder
  // modulo 3 and several line counts.
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 300; ++size) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    EXPECT_EQ(DecodeBase64(EncodeBase64Lines(bytes)), bytes) << size;
  }
  // Decoding skips CR, LF and blanks anywhere, even inside a group of four, and also line breaks
  // after the padding.
  EXPECT_EQ(DecodeBase64("Zm\r\n9v\nYm Fy"), (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a', 'r'}));
  EXPECT_EQ(DecodeBase64("Zg==\r\n"), std::vector<uint8_t>{'f'});
}

TEST(Base64Lines, MalformedTextIsRefused) {
  // Each text is malformed by its padding, a stray character, a short final group or a byte above
  // 0x7F, and the message must name the position where decoding stopped.
  for (const char* text : {"Zg=", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!", "Zg=a", "Zm9", "Zm9v\x80"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(ErrorOf([&] { DecodeBase64(text); }).find("Invalid Base64 text at character"), std::string::npos);
  }
}

// Each pattern is wrapped in % so the text matches anywhere: * becomes %, ? becomes _, and literal
// %, _ and @ are escaped with @. Neighbouring % collapse, so "*" gives a single % and "**a**"
// gives "%a%".
TEST(SearchPatterns, WildcardsAndLiteralCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"12*4", "%12%4%"},   {"abc", "%abc%"},      {"50%", "%50@%%"},  {"%", "%@%%"},  {"@%", "%@@@%%"},
      {"a_b", "%a@_b%"},    {"x@y", "%x@@y%"},     {"?", "%_%"},       {"*", "%"},     {"**a**", "%a%"},
      {"a*?*b", "%a%_%b%"}, {"%%", "%@%@%%"},      {"@", "%@@%"},
  };
  for (const auto& [text, pattern] : cases) EXPECT_EQ(MakeSearchPattern(text), pattern) << text;
}

TEST(CountTimes, SecondsSince1970InLocalTime) {
  // Count times are whole seconds from 1970-01-01 00:00 on the local calendar, and earlier
  // moments, back to 1900, are clamped to 0.
  EXPECT_EQ(EncodeWhen(EncodeDateTime(1970, 1, 1, 0, 0, 1)), 1);
  EXPECT_EQ(EncodeWhen(EncodeDateTime(1970, 1, 1, 0, 0, 0)), 0);
  EXPECT_EQ(EncodeWhen(EncodeDateTime(1969, 12, 31, 23, 59, 59)), 0);
  EXPECT_EQ(EncodeWhen(EncodeDate(1900, 1, 1)), 0);
  // Milliseconds round to the nearest second: 1.4 s gives 1 and 1.6 s gives 2.
  EXPECT_EQ(EncodeWhen(EncodeDateTime(1970, 1, 1, 0, 0, 1, 400)), 1);
  EXPECT_EQ(EncodeWhen(EncodeDateTime(1970, 1, 1, 0, 0, 1, 600)), 2);
  EXPECT_EQ(EncodeWhen(EncodeDateTime(2024, 2, 29, 13, 45, 10)), 1709214310);
  // 2147483647 is the largest signed 32-bit value, so this is the last moment that can be stored.
  EXPECT_EQ(EncodeWhen(EncodeDateTime(2038, 1, 19, 3, 14, 7)), 2147483647);
  // DecodeWhen returns a date value, adding 1/86400 of a day per second to 25569.0, the day value
  // this test expects for the 1970 origin.
  EXPECT_DOUBLE_EQ(DecodeWhen(1), 25569.0 + 1.0 / 86400);
  EXPECT_DOUBLE_EQ(DecodeWhen(1709214310), EncodeDateTime(2024, 2, 29, 13, 45, 10));
}

TEST(CountTimes, MomentsAfter2038AreAClearError) {
  // One second past the limit already throws, and the message shows both the moment and the limit
  // as local date-times.
  EXPECT_THROW(EncodeWhen(EncodeDateTime(2038, 1, 19, 3, 14, 8)), EStoreRangeError);
  const std::string text = ErrorOf([] { EncodeWhen(EncodeDateTime(2040, 6, 1, 12, 0, 0)); });
  EXPECT_EQ(text, "The count time 2040-06-01 12:00:00 cannot be stored: the database holds count times up to "
                  "2038-01-19 03:14:07.");
  // A value far outside any date still ends in the range error rather than in an integer
  // conversion.
  EXPECT_THROW(EncodeWhen(1e300), EStoreRangeError);
}

TEST(DatabaseText, Utf16GoesAsUtf8AndComesBackTrimmed) {
  // Encoding always yields the multi-byte form for characters outside ASCII.
  EXPECT_EQ(EncodeDatabaseText(u"Zürich"), "Z\xC3\xBCrich");  // not the 8-bit "Z\xFCrich"
  EXPECT_EQ(EncodeDatabaseText(u"東京 €"), "\xE6\x9D\xB1\xE4\xBA\xAC \xE2\x82\xAC");
  // Decoding drops a leading byte-order mark and trims blanks, tabs, line breaks and control
  // characters at both ends. Bytes that are not valid UTF-8 are read as 8-bit text, and text that
  // is only blanks becomes empty.
  EXPECT_EQ(DecodeDatabaseText("\xEF\xBB\xBF\xE6\x9D\xB1\xE4\xBA\xAC").view(), u"東京");
  EXPECT_EQ(DecodeDatabaseText(" \t Z\xC3\xBCrich \r\n\x01").view(), u"Zürich");
  EXPECT_EQ(DecodeDatabaseText("Z\xFCrich").view(), u"Zürich");  // written by an older 8-bit program
  EXPECT_TRUE(DecodeDatabaseText("   ").empty());
}

// ---------------------------------------------------------------------------------------------

class DatabaseUtilities : public test::TEmbeddedDatabaseTest {
 protected:
  // The base set-up runs first because CreateDatabase needs it; then one transaction is opened and
  // reused by every step of a test.
  void SetUp() override {
    TEmbeddedDatabaseTest::SetUp();
    FDB = CreateDatabase();
    FT = std::make_unique<TDBTransaction>(*FDB);
  }
  // Teardown runs in reverse order: the transaction is released before the database it was opened
  // on.
  void TearDown() override {
    FT.reset();
    FDB.reset();
    TEmbeddedDatabaseTest::TearDown();
  }
  // Commits each statement at once so that the next statement sees its effect.
  void Run(std::string_view sql) {
    ExecuteSQL(*FT, sql);
    FT->Commit();
  }

  std::unique_ptr<TDBDatabase> FDB;
  std::unique_ptr<TDBTransaction> FT;
};

TEST_F(DatabaseUtilities, ResultSetsBecomeDatasetsWithTypesFlagsAndNulls) {
  // The columns cover each supported engine type once, and only ID and V are declared not null.
  Run("create table T (ID integer not null, S smallint, I integer, B bigint, F float, D double precision, "
      "DT date, TM time, TS timestamp, C char(3), V varchar(10) not null, BL blob sub_type text)");
  Run("insert into T values (7, -2, 2147483647, 9000000000, 0.5, 0.25, '2024-02-29', '18:00:00', "
      "'2024-02-29 06:00:00', 'ab', ' Zürich ', 'Blob €')");
  // The second row sets only the two not-null columns; every other column stays null.
  Run("insert into T (ID, V) values (8, '')");

  struct TExpected {
    const char* Name;
    TMemFieldType Type;
    TMemFieldFlags Flags;
  };
  // Integers of up to 32 bits become mftInteger, DATE, TIME and TIMESTAMP become doubles, CHAR and
  // VARCHAR become Unicode strings with natural collation, and text blobs stay 8-bit. The not-null
  // ID column is marked as primary key and not as nullable.
  const TExpected expected[] = {
      {"ID", mftInteger, mffPrimaryKey},
      {"S", mftInteger, mffNullable},
      {"I", mftInteger, mffNullable},
      {"B", mftInt64, mffNullable},
      {"F", mftSingle, mffNullable},
      {"D", mftDouble, mffNullable},
      {"DT", mftDouble, mffNullable},
      {"TM", mftDouble, mffNullable},
      {"TS", mftDouble, mffNullable},
      {"C", mftUnicodeString, mffNullable | mffCollateNatural},
      {"V", mftUnicodeString, mffCollateNatural},
      {"BL", mftAnsiString, mffNullable},
  };
  IMemDataSet ds = ExecuteSQL(*FT, "select * from T order by ID");
  EXPECT_FALSE(FT->Active());  // committed after the last row
  ASSERT_EQ(ds->GetFieldCount(), 12);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(ds->GetFieldName(i), expected[i].Name);
    EXPECT_EQ(ds->GetFieldType(i), expected[i].Type);
    EXPECT_EQ(ds->GetFieldFlags(i), expected[i].Flags);
  }
  // The key column brings one unordered unique index, named "On" plus the column name, which
  // ByInteger(0, ...) below searches.
  ASSERT_EQ(ds->GetIndexCount(), 1);
  EXPECT_EQ(ds->GetIndexName(0), "OnID");
  EXPECT_EQ(ds->GetIndexType(0), mitUnorderedUnique);
  ASSERT_EQ(ds->GetRecordCount(), 2);

  TMemRecord* full = ds->ByInteger(0, 7);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->GetIntField(1), -2);
  EXPECT_EQ(full->GetIntField(2), 2147483647);
  EXPECT_EQ(full->GetInt64Field(3), 9000000000);
  EXPECT_EQ(full->GetSingleField(4), 0.5f);
  EXPECT_EQ(full->GetDoubleField(5), 0.25);
  EXPECT_EQ(full->GetDoubleField(6), EncodeDate(2024, 2, 29));
  // TIME 18:00:00 is three quarters of a day, 0.75; the timestamp adds 06:00, or 0.25, to its date
  // value.
  EXPECT_DOUBLE_EQ(full->GetDoubleField(7), 0.75);
  EXPECT_DOUBLE_EQ(full->GetDoubleField(8), EncodeDate(2024, 2, 29) + 0.25);
  EXPECT_EQ(full->GetUnicodeStringField(9).view(), u"ab");  // padding and blanks removed
  EXPECT_EQ(full->GetUnicodeStringField(10).view(), u"Zürich");
  EXPECT_EQ(full->GetAnsiStringField(11).view(), "Blob €");
  TMemRecord* sparse = ds->ByInteger(0, 8);
  // Every column except the not-null V (index 10) is null in the second row; V holds the empty
  // text instead of null.
  for (int i = 1; i < 12; ++i) EXPECT_EQ(sparse->GetNull(i), i != 10) << i;

  // esoAnsiStrings reads text columns as 8-bit strings, and esoIndexFirstField adds an unnamed
  // index on column 0.
  IMemDataSet ansi = ExecuteSQL(*FT, "select V, C, count(*) as N from T group by V, C order by V", {},
                                esoAnsiStrings | esoIndexFirstField);
  EXPECT_EQ(ansi->GetFieldType(0), mftAnsiString);
  // The count column also carries no flags, neither nullable nor key.
  EXPECT_EQ(ansi->GetFieldType(2), mftInteger);  // count(*) is BIGINT in the engine
  EXPECT_EQ(ansi->GetFieldFlags(2), mffNone);
  ASSERT_EQ(ansi->GetIndexCount(), 1);
  EXPECT_EQ(ansi->GetIndexField(0), 0);
  EXPECT_EQ(ansi->GetIndexName(0), "");
  // Ordered by V, the empty text sorts first, so the row with the padded text is last.
  EXPECT_EQ(ansi->Last()->GetAnsiStringField(0).view(), " Zürich ");  // 8-bit fields keep the text whole

  // A NUMERIC column makes ExecuteSQL throw, and the message names the column.
  const std::string unsupported = ErrorOf([&] { ExecuteSQL(*FT, "select cast(1.5 as numeric(10,2)) as N from T"); });
  EXPECT_EQ(unsupported, "Field type not supported: column \"N\" (UnitDatabaseUtilities)");
  EXPECT_FALSE(FT->Active());  // rolled back
}

TEST_F(DatabaseUtilities, ParametersOfEveryKindAndTheInvalidOnes) {
  Run("create table P (I integer, B boolean, L bigint, TS timestamp, D double precision, A varchar(20), "
      "U varchar(20))");
  // One value of each accepted kind, in column order: int, bool, 64-bit int, double, 8-bit string
  // view and UTF-16 text; the double goes into the TIMESTAMP column TS.
  const TMemValue params[] = {-5, true, int64_t(1) << 40, 45000.75, std::string_view("Zürich"), u"東京 é"};
  // A statement without a result set returns a null dataset.
  EXPECT_EQ(ExecuteSQL(*FT, "insert into P (I, B, L, TS, A, U) values (?, ?, ?, ?, ?, ?)", params), nullptr);
  // With esoFloatAsDouble the same double is sent as a plain number into D.
  EXPECT_EQ(ExecuteSQL(*FT, "update P set D = ?", {45000.75}, esoFloatAsDouble), nullptr);
  FT->Commit();

  // The boolean is read back through a CASE expression as 1 or 0.
  IMemDataSet ds = ExecuteSQL(*FT, "select I, L, TS, D, A, U, case when B then 1 else 0 end as B from P", {}, esoAnsiStrings);
  TMemRecord* rec = ds->First();
  EXPECT_EQ(rec->GetIntField(0), -5);
  EXPECT_EQ(rec->GetInt64Field(1), int64_t(1) << 40);
  // TS and D both read back 45000.75, one stored as a date-time and the other as a number.
  EXPECT_DOUBLE_EQ(rec->GetDoubleField(2), 45000.75);
  EXPECT_DOUBLE_EQ(rec->GetDoubleField(3), 45000.75);
  EXPECT_EQ(rec->GetAnsiStringField(4).view(), "Zürich");
  EXPECT_EQ(rec->GetAnsiStringField(5).view(), "東京 é");
  EXPECT_EQ(rec->GetIntField(6), 1);

  // Without esoFloatAsDouble a float is a date-time: 45000.75 is 2023-03-15 18:00.
  IMemDataSet when = ExecuteSQL(*FT, "select extract(hour from cast(? as timestamp)) as H from RDB$DATABASE", {45000.75});
  EXPECT_EQ(when->First()->GetIntField(0), 18);

  // These value kinds are refused as parameters, and the number is the kind code the message
  // carries; each failure leaves the transaction rolled back.
  const TGUID guid{};
  const std::pair<TMemValue, int> invalid[] = {{TMemValue(guid), 11}, {TMemValue(TCurrency::FromScaled(5)), 5},
                                               {TMemValue(nullptr), 10}, {TMemValue('x'), 6}};
  for (const auto& [value, kind] : invalid) {
    const TMemValue one[] = {value};
    EXPECT_EQ(ErrorOf([&] { ExecuteSQL(*FT, "select 1 from RDB$DATABASE where 1 = ?", one); }),
              "Internal error: invalid array of const type: " + std::to_string(kind));
    EXPECT_FALSE(FT->Active());
  }
}

TEST_F(DatabaseUtilities, RecordParametersWithNullsLimitsAndUnsupportedTypes) {
  Run("create table R (I integer, L bigint, S float, D timestamp, A varchar(20), U varchar(20))");
  // The dataset has a boolean Flag field beyond the table's six columns; fields maps record fields
  // 0 to 5 onto the six parameters in order.
  IMemDataSet ds = CreateMemDataSet("R", "I:int;L:i64;S:flt;D:dbl;A:astr;U:str;Flag:bool");
  TMemRecord* nulls = ds->AddRecord();
  const int fields[] = {0, 1, 2, 3, 4, 5};
  // With NoLengthLimit, texts are not cut.
  ExecuteRecordSQL(*FT, "insert into R values (?, ?, ?, ?, ?, ?)", *nulls, NoLengthLimit, fields);
  EXPECT_FALSE(FT->Active());  // committed

  TMemRecord* full = ds->AddRecord({1, int64_t(2), 0.5f, 45000.5, std::string_view("Grüße"), u"Zürich"});
  ExecuteRecordSQL(*FT, "insert into R values (?, ?, ?, ?, ?, ?)", *full, 3, fields);  // texts cut to 3 bytes

  IMemDataSet back = ExecuteSQL(*FT, "select * from R order by I nulls first", {}, esoAnsiStrings);
  TMemRecord* first = back->First();
  // Null integer, 64-bit, float and double fields are sent as SQL NULL.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(first->GetNull(i)) << i;
  EXPECT_FALSE(first->GetNull(4));  // a null text goes as the empty text
  EXPECT_EQ(first->GetAnsiStringField(4).view(), "");
  TMemRecord* second = first->Next();
  EXPECT_EQ(second->GetIntField(0), 1);
  EXPECT_EQ(second->GetInt64Field(1), 2);
  EXPECT_EQ(second->GetSingleField(2), 0.5f);
  EXPECT_DOUBLE_EQ(second->GetDoubleField(3), 45000.5);
  EXPECT_EQ(second->GetAnsiStringField(4).view(), "Gr");  // "ü" would not fit whole
  // The UTF-16 field is limited by the bytes of its database encoding too, so it also comes back
  // with 3 bytes.
  EXPECT_EQ(second->GetAnsiStringField(5).view(), "Z\xC3\xBC");

  // The boolean field is refused with a message naming the field and its type, and the transaction
  // is rolled back.
  full->SetBoolField(6, true);
  const int withFlag[] = {6};
  EXPECT_EQ(ErrorOf([&] { ExecuteRecordSQL(*FT, "insert into R (I) values (?)", *full, NoLengthLimit, withFlag); }),
            "Internal error: field \"Flag\" of type mftBoolean cannot be written to the database "
            "(UnitDatabaseUtilities)");
  EXPECT_FALSE(FT->Active());
}

TEST_F(DatabaseUtilities, TablesAndColumnsAreFoundAndAddedOnce) {
  Run("create table USERS (ID integer not null)");
  EXPECT_TRUE(TableExists(*FT, "USERS"));
  EXPECT_FALSE(TableExists(*FT, "SERIALS"));
  EXPECT_FALSE(FieldExists(*FT, "USERS", "STATE"));
  // AddFieldIfMissing returns true when it added the column and commits; a second call finds the
  // column and returns false.
  EXPECT_TRUE(AddFieldIfMissing(*FT, "USERS", "STATE", "INTEGER"));
  EXPECT_FALSE(FT->Active());  // committed
  EXPECT_TRUE(FieldExists(*FT, "USERS", "STATE"));
  EXPECT_FALSE(AddFieldIfMissing(*FT, "USERS", "STATE", "INTEGER"));
  // A column name that is not a plain identifier, here with a blank and a comma, raises
  // EDatabaseError.
  EXPECT_THROW(AddFieldIfMissing(*FT, "USERS", "X INTEGER, Y", "INTEGER"), EDatabaseError);
}

}  // namespace
}  // namespace kvt
