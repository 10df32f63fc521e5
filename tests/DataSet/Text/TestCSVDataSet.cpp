// Delimited text files loaded into the dataset "CSV" and written back.
#include <gtest/gtest.h>

#include <string>

#include "DataSet/Text/UnitCSVDataSet.h"
#include "DataSet/UnitCodePages.h"
#include "DataSet/UnitDataSetIO.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

// Loads through a read-only stream over the string's own bytes; the stream lives only for this
// call, so the string outlives every read of it.
IMemDataSet LoadText(const std::string& text, const TCSVLoadOptions& o) {
  TReadOnlyExternalBufferStream s(text.data(), text.size());
  return LoadCSVDataSet(&s, o);
}

// Joins the names with "|" and no separator before the first, so three fields give "A|B|C" and a
// dataset without fields gives "".
std::string FieldNames(const IMemDataSet& ds) {
  std::string names;
  for (int i = 0; i < ds->GetFieldCount(); ++i) names += (i ? "|" : "") + ds->GetFieldName(i);
  return names;
}

// Takes the row from the array returned by AsRecordArray(0) and gives "<null>" for a null cell, so
// a test can tell null from an empty value; other values are converted from UTF-16 to UTF-8.
std::string Cell(const IMemDataSet& ds, int row, int field) {
  TMemRecord* r = ds->AsRecordArray(0)[static_cast<std::size_t>(row)];
  return r->GetNull(field) ? "<null>" : Utf16ToUtf8(r->GetUnicodeStringField(field).view());
}

TEST(CSVDataSet, TranslationTableWithAndWithoutHeader) {
  // The header ends in a tab, yet only three fields come out (checked just below), so an empty
  // last header name adds no column. " No " is trimmed, a blank-only value becomes null, "extra"
  // has no column, and the "Only" line is short, so its missing values are null.
  const std::string text = "Key\tEN\tNL\t\r\nYes\tYes\tJa\r\n No \t  \tNee\textra\r\nOnly\r\n";
  TCSVLoadOptions o;
  IMemDataSet ds = LoadText(text, o);
  EXPECT_EQ(ds->GetName(), "CSV");
  EXPECT_EQ(FieldNames(ds), "Key|EN|NL");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ds->GetFieldType(i), mftUnicodeString);
    EXPECT_EQ(ds->GetFieldFlags(i), mffNullable);
  }
  // The three records are the Yes, No and Only lines; the header line is not a record.
  ASSERT_EQ(ds->GetRecordCount(), 3);
  EXPECT_EQ(Cell(ds, 1, 0), "No");       // trimmed
  EXPECT_EQ(Cell(ds, 1, 1), "<null>");   // blanks only: null
  EXPECT_EQ(Cell(ds, 1, 2), "Nee");      // the extra value is ignored
  EXPECT_EQ(Cell(ds, 2, 2), "<null>");   // missing: null

  // Without a header, the header line itself becomes record 0, giving 4 records and generated
  // names. There are still three columns, even though the No line carries four values.
  o.HasHeader = false;
  ds = LoadText(text, o);
  EXPECT_EQ(FieldNames(ds), "Column1|Column2|Column3");
  EXPECT_EQ(ds->GetRecordCount(), 4);
  EXPECT_EQ(Cell(ds, 0, 0), "Key");
}

TEST(CSVDataSet, HeaderNamesAreTakenAsTheyAre) {
  TCSVLoadOptions o;
  o.Separator = ';';
  // Field-specification syntax in names, an empty name, a name used twice.
  IMemDataSet ds = LoadText("ID:int#;*x;;Name;Name\r\n1;2;3;4;5", o);
  // An empty name becomes "Column" plus its 1-based position, here Column3. A repeated name gets
  // "_2". A name in field-specification form is kept literally, and its field stays a Unicode
  // string, as the next line checks.
  EXPECT_EQ(FieldNames(ds), "ID:int#|*x|Column3|Name|Name_2");
  EXPECT_EQ(ds->GetFieldType(0), mftUnicodeString);
  EXPECT_EQ(Cell(ds, 0, 4), "5");
}

TEST(CSVDataSet, OptionsQuotesUpperCaseNullTextIndex) {
  TCSVLoadOptions o;
  o.Separator = ',';
  o.Quotes = "\"";
  o.UpperCase = true;
  o.NullText = u"NULL";
  // IndexColumn counts from 1: column 2 puts the index on field 1, as checked below.
  o.IndexColumn = 2;
  // The first field is quoted and holds the separator and doubled quotes. Upper-casing can change
  // a value's length, as the second field's expected "STRASSE" shows.
  IMemDataSet ds = LoadText("a,b\r\n\"x, \"\"y\"\"\",stra\xC3\x9F" "e\r\nnull,k\r\n", o);
  ASSERT_EQ(ds->GetRecordCount(), 2);
  EXPECT_EQ(Cell(ds, 0, 0), "X, \"Y\"");
  EXPECT_EQ(Cell(ds, 0, 1), "STRASSE");
  EXPECT_EQ(Cell(ds, 1, 0), "<null>");  // upper-cased first, then compared with NullText
  ASSERT_EQ(ds->GetIndexCount(), 1);
  EXPECT_EQ(ds->GetIndexType(0), mitOrderedNonUnique);
  EXPECT_EQ(ds->GetIndexField(0), 1);
  // Lookups must use the upper-cased form, because values were upper-cased during the load.
  EXPECT_NE(ds->ByUnicodeString(0, u"K"), nullptr);

  o.IndexColumn = 3;
  // The index column is checked against the column count even when there are no data rows.
  EXPECT_RAISES(EDataSetIOException, LoadText("a,b\r\n", o), "Cannot load dataset: index column 3 is not one of the 2 columns");
}

TEST(CSVDataSet, SourcesAndTheirErrors) {
  EXPECT_RAISES(EDataSetIOException, LoadCSVDataSet(nullptr), "Cannot load dataset from stream: stream not assigned");
  // With true, a missing file raises. With false (next line), the load gives a dataset handle that
  // tests false instead of raising.
  EXPECT_RAISES(EDataSetIOException, LoadCSVDataSet("/nonexistent/t.csv", true),
                "Cannot load dataset from file: file \"/nonexistent/t.csv\" does not exist");
  EXPECT_FALSE(LoadCSVDataSet("/nonexistent/t.csv", false));
  // UTF-16 by its byte-order mark; 8-bit text through a named code page.
  const std::string utf16("\xFF\xFE" "A\0\r\0\n\0\xE9\0", 10);
  // Default options ({}) still detect UTF-16 from the byte-order mark; "A" is the header, so the
  // data row is row 0.
  EXPECT_EQ(Cell(LoadText(utf16, {}), 0, 0), "\xC3\xA9");
  TCSVLoadOptions latin;
  latin.CodePage = CodePageByName("ISO-8859-1");
  EXPECT_EQ(Cell(LoadText("A\r\n\xE9", latin), 0, 0), "\xC3\xA9");
}

TEST(CSVDataSet, WrittenTextReadsBackTheSame) {
  IMemDataSet ds = CreateMemDataSet("T");
  ds->AddField(mftUnicodeString, "Name");
  ds->AddField(mftCurrency, "Amount");
  ds->AddField(mftUnicodeString, "Note", mffNullable);
  // FromScaled(12345) is written as 1.2345 in the expected text, so the scaled value carries four
  // decimals.
  ds->AddRecord({u"plain", TCurrency::FromScaled(12345), u"a;b"});
  ds->AddRecord({u"quote\"d", TCurrency::FromInt(-7), u"two\r\nlines"});
  // Only two values are given here; the Note is then set null explicitly.
  TMemRecord* r = ds->AddRecord({u" padded ", TCurrency::FromInt(0)});
  r->SetNull(2);
  // Both code pages must read back the same; only the -1 output is compared byte for byte.
  for (int codePage : {-1, -2}) {
    SCOPED_TRACE(codePage);
    TMemStream out;
    TCSVSaveOptions so;
    so.CodePage = codePage;
    SaveCSVDataSet(ds, out, so);
    if (codePage == -1) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Buffer()), out.Size()),
                "Name;Amount;Note\r\nplain;1.2345;\"a;b\"\r\n\"quote\"\"d\";-7;\"two\r\nlines\"\r\n\" padded \";0;\r\n");
    }
    TCSVLoadOptions lo;
    lo.Separator = ';';
    lo.Quotes = "\"";
    // The save leaves the position at the end, so the stream is rewound before loading.
    out.SetPosition(0);
    IMemDataSet back = LoadCSVDataSet(&out, lo);
    EXPECT_EQ(FieldNames(back), "Name|Amount|Note");
    ASSERT_EQ(back->GetRecordCount(), 3);
    EXPECT_EQ(Cell(back, 1, 0), "quote\"d");
    EXPECT_EQ(Cell(back, 1, 2), "two\r\nlines");
    // The empty Note reads back as null because a blank value loads as null.
    EXPECT_EQ(Cell(back, 2, 2), "<null>");
  }
}

}  // namespace
