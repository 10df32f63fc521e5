// TExcelFiller: sheets as preformatted XML, texts in a shared-string table, the package
// parts written once at Finish.
#include "DataSet/Archive/UnitDataXLSX.h"

#include <charconv>
#include <cmath>

namespace kvt {

namespace {

// Sheets smaller than this are deflated in one go (and kept stored if that does not
// make them smaller); larger ones are deflated in pieces of this size.
constexpr std::size_t XlsxSheetPiece = 256 * 1024;

// Prefixed to every package part except the shared-string table, which starts with its root
// element.
constexpr std::string_view XlsxXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view XlsxMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view RelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Each relationship type is this prefix plus a short name such as "worksheet".
constexpr std::string_view RelationshipType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Opens each sheet; cells follow inside sheetData, and XlsxSheetEnd closes it.
constexpr std::string_view XlsxSheetStart =
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
constexpr std::string_view XlsxSheetEnd =
    "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
    "footer=\"0.3\"/></worksheet>";

// One font, fill, border and cell format, each at index 0, which every cell uses since none
// carries a style attribute.
constexpr std::string_view XlsxStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\">"
    "<fonts count=\"1\"><font><sz val=\"10\"/><name val=\"Arial\"/></font></fonts>"
    "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "<dxfs count=\"0\"/></styleSheet>";

void AppendXlsxInt(std::string& Out, int64_t Value) {
  // 24 bytes hold any int64_t, which needs at most 20 characters with its sign.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  Out.append(buffer, result.ptr);
}

void AppendRelationship(std::string& Out, std::string_view Id, std::string_view Type, std::string_view Target) {
  Out.append("<Relationship Id=\"").append(Id).append("\" Type=\"").append(RelationshipType).append(Type);
  Out.append("\" Target=\"").append(Target).append("\"/>");
}

// Blanks at either end are lost unless the element says to keep them.
bool NeedsPreserve(std::u16string_view Text) noexcept {
  // Only space, tab, LF and CR count as blanks.
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
  return !Text.empty() && (blank(Text.front()) || blank(Text.back()));
}

// What spreadsheet programs accept as a sheet name.
bool IsValidSheetName(std::u16string_view Name) noexcept {
  // A sheet name has 1 to 31 UTF-16 units and neither starts nor ends with an apostrophe.
  if (Name.empty() || Name.size() > 31 || Name.front() == u'\'' || Name.back() == u'\'') return false;
  for (char16_t c : Name)
    if (c < 0x20 || std::u16string_view(u":\\/?*[]").find(c) != std::u16string_view::npos) return false;
  return true;
}

bool SameSheetName(std::u16string_view A, std::u16string_view B) noexcept {
  if (A.size() != B.size()) return false;
  // Only ASCII letters are folded, so "Data" and "DATA" clash while accented letters compare
  // exactly.
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  for (std::size_t i = 0; i < A.size(); ++i)
    if (fold(A[i]) != fold(B[i])) return false;
  return true;
}

std::string_view NonFiniteText(double Value) noexcept {
  // NaN is checked first because it compares false to zero; the infinities are then told apart by
  // sign.
  return std::isnan(Value) ? "NaN" : Value > 0 ? "INF" : "-INF";
}

}  // namespace

// Shared strings keep an id in field 0 and the text in field 1; sheets keep their number and name
// the same way.
TExcelFiller::TExcelFiller(TStream& S)
    : FZipFile(S),
      FSharedStrings(CreateMemDataSet("xlsxStrings", "id:int#str:ustr#")),
      FSheets(CreateMemDataSet("xlsxSheets", "id:int#name:ustr")) {}

TExcelFiller::~TExcelFiller() = default;

int TExcelFiller::AddSheet(std::u16string_view Name) {
  // The checks come first, so a refused name leaves the current sheet open.
  if (FFinished) throw EExcelFiller("Workbook already finished.");
  if (!IsValidSheetName(Name)) throw EExcelFiller(Format("Invalid sheet name: %s", Name));
  for (TMemRecord* r : FSheets->All())
    if (SameSheetName(r->ViewUnicodeStringField(1), Name)) throw EExcelFiller(Format("Duplicate sheet name: %s", Name));
  // The previous sheet is closed before the new record is added, because CloseSheet names its part
  // from the record count, which must still be that sheet's number.
  CloseSheet();
  FCurrentSheet.reserve(XlsxSheetPiece + 4096);
  FCurrentSheet.assign(XlsxSheetStart);
  FSheetOpen = true;
  // -1 means no row or cell yet, so row 0 and column 0 pass the ordering checks in BeginCell.
  FCurrentRow = FCurrentCol = FMaxCol = FMaxRow = -1;
  // Sheets are numbered from 1 in the order added; the number names the part sheetN.xml and is the
  // sheet's id in workbook.xml.
  const int number = FSheets->GetRecordCount() + 1;
  FSheets->AddRecord({number, Name});
  return number;
}

void TExcelFiller::CloseSheet() {
  if (!FSheetOpen) return;
  // The last row is still open when any cell was written.
  if (FCurrentRow >= 0) FCurrentSheet += "</row>";
  FCurrentSheet += XlsxSheetEnd;
  const std::string name = Format("xl/worksheets/sheet%d.xml", FSheets->GetRecordCount());
  // When pieces were already passed to the deflater, the rest goes the same way so the sheet stays
  // one stream; small sheets go in one piece through AddPart.
  if (FSheetDeflater) {
    FSheetDeflater->Write(FCurrentSheet.data(), FCurrentSheet.size());
    FZipFile.AddDeflated(*FSheetDeflater, name);
    FSheetDeflater.reset();
  } else {
    AddPart(name, FCurrentSheet);
  }
  FCurrentSheet.clear();
  // Frees the reserved buffer between sheets.
  FCurrentSheet.shrink_to_fit();
  FSheetOpen = false;
}

void TExcelFiller::PassSheetOn() {
  // The deflater is made on the first overflow, at the zip file's compression level.
  if (!FSheetDeflater) FSheetDeflater = std::make_unique<TZipDeflater>(FZipFile.Level());
  FSheetDeflater->Write(FCurrentSheet.data(), FCurrentSheet.size());
  // After each pass the buffer holds only the cells written since, which keeps memory near one
  // piece per sheet.
  FCurrentSheet.clear();
}

void TExcelFiller::BeginCell(int Col, int Row, const char* Type) {
  // Cells are refused before the first AddSheet and after Finish.
  if (!FSheetOpen) throw EExcelFiller(FFinished ? "Workbook already finished." : "No Sheet added.");
  if (Col < 0 || Col > ExcelMaxColumn) throw EExcelFiller("Invalid column number");
  if (Row < 0 || Row > ExcelMaxRow) throw EExcelFiller("Invalid row number");
  // Rows must not go back and, within a row, columns must rise strictly, since rows are written
  // out as they arrive.
  if (Row < FCurrentRow) throw EExcelFiller("Rows must be written in rising order.");
  if (Row == FCurrentRow && Col <= FCurrentCol) throw EExcelFiller("Cells must be written in rising column order.");
  // The buffer is passed on once it reaches a piece, before the next cell goes in.
  if (FCurrentSheet.size() >= XlsxSheetPiece) PassSheetOn();
  if (Row != FCurrentRow) {
    // A new row closes the one before it; row references are 1-based.
    if (FCurrentRow >= 0) FCurrentSheet += "</row>";
    FCurrentSheet += "<row r=\"";
    AppendXlsxInt(FCurrentSheet, Row + 1);
    FCurrentSheet += "\">";
    FCurrentRow = Row;
  }
  FCurrentCol = Col;
  if (Col > FMaxCol) FMaxCol = Col;
  // Rows only rise, so the latest row is also the largest.
  FMaxRow = Row;
  FCurrentSheet += "<c r=\"";
  // Columns from 26 on get a two-letter reference: column 26 is "AA", 27 is "AB" and 52 is "BA".
  if (Col >= 26) FCurrentSheet += char('A' + (Col - 26) / 26);
  FCurrentSheet += char('A' + (Col < 26 ? Col : (Col - 26) % 26));
  AppendXlsxInt(FCurrentSheet, Row + 1);
  // Type closes the r attribute, adds any t attribute and opens the value element.
  FCurrentSheet += Type;
}

void TExcelFiller::AddNumberCell(int Col, int Row, const std::string& Text) {
  BeginCell(Col, Row, "\"><v>");
  FCurrentSheet.append(Text).append("</v></c>");
}

void TExcelFiller::SetCell(int Col, int Row, double Value, std::u16string_view) {
  // NaN and the infinities are no valid number value, so they are written as the strings NaN, INF
  // or -INF.
  if (!std::isfinite(Value)) return SetCell(Col, Row, Utf8ToUtf16(NonFiniteText(Value)));
  AddNumberCell(Col, Row, ExcelNumberText(Value));
}

void TExcelFiller::SetCell(int Col, int Row, float Value, std::u16string_view) {
  if (!std::isfinite(Value)) return SetCell(Col, Row, Utf8ToUtf16(NonFiniteText(Value)));
  AddNumberCell(Col, Row, ExcelNumberText(Value));
}

void TExcelFiller::SetCell(int Col, int Row, int64_t Value, std::u16string_view) {
  BeginCell(Col, Row, "\"><v>");
  AppendXlsxInt(FCurrentSheet, Value);
  FCurrentSheet += "</v></c>";
}

void TExcelFiller::SetCell(int Col, int Row, bool Value, std::u16string_view) {
  // Booleans are stored as 0 or 1 with t="b".
  BeginCell(Col, Row, "\" t=\"b\"><v>");
  FCurrentSheet += Value ? "1</v></c>" : "0</v></c>";
}

void TExcelFiller::SetCell(int Col, int Row, std::u16string_view Value, std::u16string_view) {
  BeginCell(Col, Row, "\" t=\"s\"><v>");
  int id;
  // An equal text reuses its id, so each distinct string appears once in the table.
  if (TMemRecord* known = FSharedStrings->ByUnicodeString(1, Value)) {
    id = known->GetIntField(0);
  } else {
    // Ids run from 0 in order of first use, which is also the order in which the table is written,
    // so an id is its entry's position.
    id = FSharedStrings->GetRecordCount();
    FSharedStrings->AddRecord({id, Value});
  }
  // Counts every use, duplicates included, for the table's count attribute; uniqueCount is the
  // record count.
  ++FStringUsedCount;
  AppendXlsxInt(FCurrentSheet, id);
  FCurrentSheet += "</v></c>";
}

void TExcelFiller::AddPart(std::string_view Name, const std::string& Xml) {
  FZipFile.AddFromBuffer(Xml.data(), Xml.size(), Name, zmDeflated);
}

void TExcelFiller::Finish() {
  // Finish is allowed once and needs at least one sheet.
  if (FFinished) throw EExcelFiller("Workbook already finished.");
  if (FSheets->GetRecordCount() == 0) throw EExcelFiller("No Sheet added.");
  // The open sheet is written before the package parts, whose sheet lists rely on the final sheet
  // count.
  CloseSheet();
  AddPackageParts();
  FZipFile.Finish();
  // Set last, so a Finish that fails does not mark the workbook finished.
  FFinished = true;
}

void TExcelFiller::AddPackageParts() {
  const int sheets = FSheets->GetRecordCount();
  std::string xml(XlsxXmlDeclaration);
  xml += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // The package root points only at the workbook.
  AppendRelationship(xml, "rId1", "officeDocument", "xl/workbook.xml");
  xml += "</Relationships>";
  AddPart("_rels/.rels", xml);

  xml.assign(XlsxXmlDeclaration);
  xml += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  auto addOverride = [&xml](std::string_view Part, std::string_view Type) {
    xml.append("<Override PartName=\"").append(Part).append("\" ContentType=\"application/vnd.openxmlformats-");
    xml.append(Type).append("\"/>");
  };
  // Each of these parts needs its own content type; the rels files are covered by the defaults.
  addOverride("/xl/styles.xml", "officedocument.spreadsheetml.styles+xml");
  addOverride("/xl/sharedStrings.xml", "officedocument.spreadsheetml.sharedStrings+xml");
  addOverride("/xl/workbook.xml", "officedocument.spreadsheetml.sheet.main+xml");
  // Sheet overrides run from 1 to n, the same numbers CloseSheet used for the part names.
  for (int i = 1; i <= sheets; ++i)
    addOverride(Format("/xl/worksheets/sheet%d.xml", i), "officedocument.spreadsheetml.worksheet+xml");
  xml += "</Types>";
  AddPart("[Content_Types].xml", xml);

  xml.assign(XlsxXmlDeclaration);
  xml += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // Shared strings and styles get ids outside the rId1 to rIdn range the sheets use.
  AppendRelationship(xml, "rIdA", "sharedStrings", "sharedStrings.xml");
  AppendRelationship(xml, "rIdB", "styles", "styles.xml");
  for (int i = 1; i <= sheets; ++i)
    AppendRelationship(xml, Format("rId%d", i), "worksheet", Format("worksheets/sheet%d.xml", i));
  xml += "</Relationships>";
  AddPart("xl/_rels/workbook.xml.rels", xml);

  xml.assign(XlsxXmlDeclaration);
  xml.append("<workbook xmlns=\"").append(XlsxMainNamespace).append("\" xmlns:r=\"").append(RelationshipsNamespace);
  xml += "\"><sheets>";
  for (TMemRecord* r : FSheets->All()) {
    xml += "<sheet name=\"";
    AppendExcelText(xml, r->ViewUnicodeStringField(1));
    const int id = r->GetIntField(0);
    // The sheet's number serves as both its sheetId and its relationship id, matching the entries
    // in workbook.xml.rels.
    xml.append("\" sheetId=\"").append(std::to_string(id)).append("\" r:id=\"rId").append(std::to_string(id));
    xml += "\"/>";
  }
  xml += "</sheets></workbook>";
  AddPart("xl/workbook.xml", xml);

  xml.assign("<sst xmlns=\"").append(XlsxMainNamespace).append("\" count=\"");
  AppendXlsxInt(xml, FStringUsedCount);
  xml += "\" uniqueCount=\"";
  AppendXlsxInt(xml, FSharedStrings->GetRecordCount());
  xml += "\">";
  for (TMemRecord* r : FSharedStrings->All()) {
    const std::u16string_view text = r->ViewUnicodeStringField(1);
    // Leading or trailing blanks need xml:space="preserve" to survive being read back.
    xml += NeedsPreserve(text) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
    AppendExcelText(xml, text);
    xml += "</t></si>";
  }
  xml += "</sst>";
  AddPart("xl/sharedStrings.xml", xml);

  xml.assign(XlsxXmlDeclaration).append(XlsxStyles);
  // styles.xml is fixed; nothing written to the cells changes it.
  AddPart("xl/styles.xml", xml);
}

}  // namespace kvt
