// XLSX workbook writer: package layout, cell XML, number and text forms, and the
// misuse that would otherwise produce a workbook spreadsheet programs call damaged.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DataSet/Archive/UnitDataXLSX.h"
#include "DataSet/DataSetTestUtil.h"

using namespace kvt;

namespace {

// Fills a workbook through Fill and gives its parts by name, in archive order.
struct TWorkbook {
  // Names[i] is the archive name of the part whose decompressed bytes are Parts[i].
  std::vector<std::string> Names;
  std::vector<std::string> Parts;

  // Searches the names one by one. An absent part yields "<missing>", so a wrong name fails the
  // comparison with readable text. The static keeps the returned reference valid after the call.
  const std::string& Part(std::string_view Name) const {
    for (std::size_t i = 0; i < Names.size(); ++i)
      if (Names[i] == Name) return Parts[i];
    static const std::string none = "<missing>";
    return none;
  }
};

template <class F>
TWorkbook MakeWorkbook(F Fill) {
  // The workbook is written to memory. Finish is called inside the block, and the filler's scope
  // ends before the bytes are read.
  TMemStream out;
  {
    TExcelFiller xlsx(out);
    Fill(xlsx);
    xlsx.Finish();
  }
  TWorkbook book;
  // Parts are read back through TZipFileReader in the order its record list gives.
  TZipFileReader reader(out.Bytes().data(), out.Size());
  for (TMemRecord* r : reader.Files()->All()) {
    auto* rec = static_cast<TZipRecord*>(r);
    const std::vector<uint8_t> bytes = reader.GetFile(rec);
    book.Names.emplace_back(rec->FileName().view());
    book.Parts.emplace_back(bytes.begin(), bytes.end());
  }
  return book;
}

// The sheetData content of sheet 1.
std::string SheetData(const TWorkbook& Book) {
  // 11 is the length of "<sheetData>", so from points just past that tag.
  const std::string& sheet = Book.Part("xl/worksheets/sheet1.xml");
  const std::size_t from = sheet.find("<sheetData>") + 11, to = sheet.find("</sheetData>");
  return sheet.substr(from, to - from);
}

}  // namespace

// With one sheet and one string, the worksheet and shared-string parts can be compared whole. The
// text cell holds index 0 into the shared strings and is marked t="s".
TEST(ExcelFiller, OneTextCellWorkbook) {
  const TWorkbook book = MakeWorkbook([](TExcelFiller& x) {
    EXPECT_EQ(x.AddSheet(u"Data"), 1);
    x.SetCell(0, 0, u"abc");
  });
  // The worksheet is the first part in the archive, followed by the package and workbook parts.
  const std::vector<std::string> order = {"xl/worksheets/sheet1.xml", "_rels/.rels", "[Content_Types].xml",
                                          "xl/_rels/workbook.xml.rels", "xl/workbook.xml", "xl/sharedStrings.xml",
                                          "xl/styles.xml"};
  EXPECT_EQ(book.Names, order);
  EXPECT_EQ(book.Part("xl/worksheets/sheet1.xml"),
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
            "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
            "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
            "footer=\"0.3\"/></worksheet>");
  EXPECT_EQ(book.Part("xl/sharedStrings.xml"),
            "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"1\" "
            "uniqueCount=\"1\"><si><t>abc</t></si></sst>");
  EXPECT_NE(book.Part("xl/workbook.xml").find("<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"), std::string::npos);
}

// "same" is used twice and "other" once, so StringUsedCount is 3 while the shared table holds 2
// entries. Both "same" cells point to index 0. Cell (3, 4) is D5 on the second sheet. The quotes
// and ampersand in the sheet name become numeric character references.
TEST(ExcelFiller, SharedStringsAndSheetsAcrossTheWorkbook) {
  const TWorkbook book = MakeWorkbook([](TExcelFiller& x) {
    x.AddSheet(u"First");
    x.SetCell(0, 0, u"same");
    x.SetCell(1, 0, u"other");
    EXPECT_EQ(x.AddSheet(u"Second \"quoted\" & more"), 2);
    x.SetCell(3, 4, u"same");
    EXPECT_EQ(x.StringUsedCount(), 3);
    EXPECT_EQ(x.SharedStrings()->GetRecordCount(), 2);
  });
  EXPECT_NE(book.Part("xl/sharedStrings.xml").find("count=\"3\" uniqueCount=\"2\"><si><t>same</t></si><si><t>other</t>"),
            std::string::npos);
  EXPECT_NE(book.Part("xl/worksheets/sheet2.xml").find("<row r=\"5\"><c r=\"D5\" t=\"s\"><v>0</v></c></row>"),
            std::string::npos);
  EXPECT_NE(book.Part("xl/workbook.xml").find("name=\"Second &#34;quoted&#34; &#38; more\" sheetId=\"2\" r:id=\"rId2\""),
            std::string::npos);
  EXPECT_NE(book.Part("[Content_Types].xml").find("<Override PartName=\"/xl/worksheets/sheet2.xml\""), std::string::npos);
  EXPECT_NE(book.Part("xl/_rels/workbook.xml.rels").find("Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/"
                                                         "officeDocument/2006/relationships/worksheet\" "
                                                         "Target=\"worksheets/sheet2.xml\""),
            std::string::npos);
}

// Cells in a row come out in column order, and rows without cells are not written, so only rows 3
// and 1048576 appear. 12000.0 is written 12E3 and 0.1f as 0.1. Booleans get t="b" with 1 or 0, and
// NaN becomes shared string 0, the only text. Row 1048575 is the last allowed, and int64 max is
// written in full.
TEST(ExcelFiller, CellKindsInOneRow) {
  const TWorkbook book = MakeWorkbook([](TExcelFiller& x) {
    x.AddSheet(u"Data");
    x.SetCell(0, 2, 12000.0);
    x.SetCell(1, 2, int64_t(-7));
    x.SetCell(2, 2, true);
    x.SetCell(3, 2, 0.1f);
    x.SetCell(26, 2, std::numeric_limits<double>::quiet_NaN());
    x.SetCell(701, 2, false);
    x.SetCell(0, 1048575, int64_t(9223372036854775807));
  });
  EXPECT_EQ(SheetData(book),
            "<row r=\"3\"><c r=\"A3\"><v>12E3</v></c><c r=\"B3\"><v>-7</v></c><c r=\"C3\" t=\"b\"><v>1</v></c>"
            "<c r=\"D3\"><v>0.1</v></c><c r=\"AA3\" t=\"s\"><v>0</v></c><c r=\"ZZ3\" t=\"b\"><v>0</v></c></row>"
            "<row r=\"1048576\"><c r=\"A1048576\"><v>9223372036854775807</v></c></row>");
  EXPECT_NE(book.Part("xl/sharedStrings.xml").find("<t>NaN</t>"), std::string::npos);
}

// Columns count from 0 in letters without a zero digit: 25 is Z, 26 starts over at AA, and 701 is
// ZZ. 702 would need three letters and is refused, as is any negative number.
TEST(ExcelFiller, ColumnNames) {
  const std::pair<int, const char*> cases[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}};
  for (const auto& [col, name] : cases) EXPECT_EQ(ExcelColumnName(col), name) << col;
  EXPECT_RAISES(EExcelFiller, ExcelColumnName(702), "Invalid column number");
  EXPECT_RAISES(EExcelFiller, ExcelColumnName(-1), "Invalid column number");
}

// In these cases values keep at most 15 significant digits. So 1.0 / 3 ends after 15 threes, 0.1 +
// 0.2 gives 0.3, and 123456789012345678 becomes 123456789012346E3. The E form is used when a whole
// number ends in three or more zeros, as in 12000 but not 1200. It is also used when the first
// digit lies three or more places after the point, as in 0.001 and 0.0025 but not 0.05. Negative
// zero is written 0.
TEST(ExcelFiller, NumberForms) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},          {-0.0, "0"},        {12000, "12E3"},     {1200, "1200"},      {-7, "-7"},
      {0.001, "1E-3"},   {0.0025, "2.5E-3"}, {0.5, "0.5"},        {0.05, "0.05"},      {0.01, "0.01"},
      {123.456, "123.456"}, {1e20, "1E20"},  {-1.5e-10, "-1.5E-10"}, {1.0 / 3, "0.333333333333333"},
      {0.1 + 0.2, "0.3"}, {123456789012345678.0, "123456789012346E3"}, {99.5, "99.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ExcelNumberText(value), text) << value;
  // A float prints its own shortest form, 0.1, not the longer decimal of its value widened to
  // double.
  EXPECT_EQ(ExcelNumberText(0.1f), "0.1");
  EXPECT_EQ(ExcelNumberText(3.25e-5f), "3.25E-5");
  EXPECT_RAISES(EExcelFiller, ExcelNumberText(std::numeric_limits<double>::infinity()), "Invalid number");
}

// Markup characters, carriage return and tab become numeric references, while newline stays
// literal. Other control characters and U+FFFF become _xHHHH_. Text that already looks like
// _xHHHH_ gets _x005F_ in front; patterns without four hex digits stay unchanged. A lone surrogate
// becomes the replacement character. The NUL case passes length 5 because a plain literal would
// end at the NUL.
TEST(ExcelFiller, TextEscapes) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"a<b&c>d", "a&#60;b&#38;c&#62;d"},
      {u"line\nbreak", "line\nbreak"},
      {u"cr\r\n", "cr&#13;\n"},
      {u"tab\tstop", "tab&#9;stop"},
      {u"bell\x0007", "bell_x0007_"},
      {std::u16string(u"nul\0x", 5), "nul_x0000_x"},
      {u"_x0041_", "_x005F_x0041_"},
      {u"_x00zz_ _x1", "_x00zz_ _x1"},
      {u"\u00FCber \u20AC", "\xC3\xBC" "ber \xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"lone \xD800!", "lone \xEF\xBF\xBD!"},
      {u"\xFFFF", "_xFFFF_"},
  };
  for (const auto& [text, xml] : cases) {
    std::string out;
    AppendExcelText(out, text);
    EXPECT_EQ(out, xml) << Utf16ToUtf8(text);
  }
}

// xml:space="preserve" is added only when the text begins or ends with a blank, here a space or a
// newline; a blank inside needs none.
TEST(ExcelFiller, BlanksAtTheEndsArePreserved) {
  const TWorkbook book = MakeWorkbook([](TExcelFiller& x) {
    x.AddSheet(u"Data");
    x.SetCell(0, 0, u" lead");
    x.SetCell(1, 0, u"trail\n");
    x.SetCell(2, 0, u"in side");
  });
  EXPECT_NE(book.Part("xl/sharedStrings.xml")
                .find("<si><t xml:space=\"preserve\"> lead</t></si><si><t xml:space=\"preserve\">trail\n</t></si>"
                      "<si><t>in side</t></si>"),
            std::string::npos);
}

// Cells and Finish are refused before any sheet exists. Sheet names are refused when empty, when
// they contain / ? [ ] or a tab, or when they begin with a quote. A 32-character name is refused
// too, and for it only the exception type is checked.
TEST(ExcelFiller, MisuseRaises) {
  TMemStream out;
  TExcelFiller x(out);
  EXPECT_RAISES(EExcelFiller, x.SetCell(0, 0, 1.0), "No Sheet added.");
  EXPECT_RAISES(EExcelFiller, x.Finish(), "No Sheet added.");
  const std::pair<std::u16string, const char*> names[] = {
      {u"", "Invalid sheet name: "},
      {u"a/b", "Invalid sheet name: a/b"},
      {u"what?", "Invalid sheet name: what?"},
      {u"[x]", "Invalid sheet name: [x]"},
      {u"'quoted'", "Invalid sheet name: 'quoted'"},
      {u"tab\there", "Invalid sheet name: tab\there"},
      {std::u16string(32, u'n'), nullptr},
  };
  for (const auto& [name, text] : names) {
    if (text)
      EXPECT_RAISES(EExcelFiller, x.AddSheet(name), text);
    else
      EXPECT_THROW(x.AddSheet(name), EExcelFiller);
  }
  x.AddSheet(u"Data");
  // Sheet names are compared without regard to case, so "DATA" clashes with "Data".
  EXPECT_RAISES(EExcelFiller, x.AddSheet(u"DATA"), "Duplicate sheet name: DATA");

  // After C6, each later cell must lie further right in row 6 or in a later row. So C6 again, B6
  // and any cell in row 5 are refused. So are columns outside 0..701 and rows outside 0..1048575.
  x.SetCell(2, 5, 1.0);
  const struct {
    int Col, Row;
    const char* Text;
  } cells[] = {
      {2, 5, "Cells must be written in rising column order."},
      {1, 5, "Cells must be written in rising column order."},
      {0, 4, "Rows must be written in rising order."},
      {702, 6, "Invalid column number"},
      {-1, 6, "Invalid column number"},
      {0, 1048576, "Invalid row number"},
      {0, -1, "Invalid row number"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.Text);
    EXPECT_RAISES(EExcelFiller, x.SetCell(c.Col, c.Row, u"x"), c.Text);
  }
  x.SetCell(3, 5, 2.0);  // still usable after refused cells
  x.Finish();
  // After Finish, every further call raises.
  EXPECT_RAISES(EExcelFiller, x.Finish(), "Workbook already finished.");
  EXPECT_RAISES(EExcelFiller, x.SetCell(0, 9, 1.0), "Workbook already finished.");
  EXPECT_EQ(x.StringUsedCount(), 0);  // refused text cells did not count
}
