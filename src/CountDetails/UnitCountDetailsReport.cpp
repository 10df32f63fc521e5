/*
 * Turns one count's details into report pages and into export rows, then hands those rows to the
 * export writer for the semicolon text file or the workbook. BuildReport draws a header table from
 * the details' header pairs, then one ruled table per block that has rows, then the summary and,
 * when present, the serial numbers. CountDetailsRows builds the item rows and appends the serial
 * block. The CSV and XLSX savers share the same rows and options, so both files hold the same
 * cells; the PDF saver checks the target before it builds anything.
 */
#include "CountDetails/UnitCountDetailsReport.h"

#include "DataSet/UnitCountDataSet.h"
#include "PDF/UnitDataViewTableView.h"

namespace kvt {

namespace {

// Report layout, hundredths of a point: a 30 pt margin on the left, the header's values
// from 90 pt, group tables half a page wide.
constexpr int ReportMargin = 3000;
constexpr int HeaderValueColumn = 9000;
constexpr int HeaderCellPercent = 15;

// Used as the cell separator by both CountDetailsCSV and FileOptions, so the returned text and the
// saved file match.
constexpr char Separator = ';';

// The label and value of each header pair become two consecutive cells, filling the two columns
// row by row; both are escaped for the report's text, in which "<br>" is a line break.
void HeaderTable(TRawTableReport& Report, const TCountDetails& Details) {
  std::vector<std::string> cells;
  for (const auto& [label, value] : Details.HeaderRows()) {
    cells.push_back(EscapeReportText(label));
    cells.push_back(EscapeReportText(value));
  }
  // Details without header pairs add no table at all, rather than an empty one.
  if (cells.empty()) return;
  // Three edges make two columns: labels from the margin to HeaderValueColumn, values from there
  // to the right margin.
  const int positions[] = {ReportMargin, HeaderValueColumn, Report.PageWidth() - ReportMargin};
  Report.TableBlock(positions, cells, -1, HeaderCellPercent, false);
}

// A section title and the view as a ruled table, right-aligned, half a page wide.
void ViewTable(TRawTableReport& Report, std::string_view Before, const std::string& Title, const IMemDataView& View) {
  // Before is passed through unescaped, so callers put line breaks in it; only the title is
  // escaped.
  Report.Paragraph(std::string(Before) + EscapeReportText(Title) + "<br>", ReportMargin, Report.PageWidth(), 0, true);
  Report.Renderer().FAlign = raRight;
  Report.AddTableFromView(TDataViewTableView(View), ReportMargin, Report.PageWidth() / 2);
}

// Text cells never become numbers in the workbook; Number cells do whenever their text reads as
// one.
TExportCell Text(std::string Value) { return {std::move(Value), TExportCellKind::Text}; }
TExportCell Number(std::string Value) { return {std::move(Value), TExportCellKind::Number}; }

// A null field gives an empty cell instead of being read from the record.
std::string Utf8Field(const TMemRecord& Rec, int Field) { return Rec.GetNull(Field) ? std::string() : Rec.GetUtf8FieldC(Field); }

void AddSerialRows(std::vector<TExportRow>& Rows, const TCountDetails& Details) {
  if (!Details.HasSerials()) return;
  const TMemDataSet& serials = *Details.Serials();
  // Field indexes are looked up once, before the loop, and used for every record.
  const int currency = serials.GetFieldIndexRaise("CURRENCY");
  const int denom = serials.GetFieldIndexRaise("DENOMVALUE");
  const int serial = serials.GetFieldIndexRaise("SERIAL");
  // An empty row separates the item rows from the serial block; in the text file it becomes a bare
  // CR LF.
  Rows.emplace_back();
  Rows.push_back({Text("CURRENCY"), Text("VALUE"), Text("SERIAL")});
  for (TMemRecord* rec : Details.Serials()->All()) {
    // The denomination value in hundredths; a null one is shown as a zero amount, so every serial
    // still gets a line.
    const int64_t hundredths = rec->GetNull(denom) ? 0 : rec->GetInt64FieldC(denom);
    Rows.push_back({Text(Utf8Field(*rec, currency)), Number(Details.AmountText(hundredths)), Text(Utf8Field(*rec, serial))});
  }
}

// The workbook uses only Format and DecimalSeparator, the text file Separator and Encoding. Number
// cells are parsed with this decimal separator, so an amount written with another one stays a text
// cell in the workbook.
TExportFileOptions FileOptions(const TCountDetails& Details, TExportFileFormat Format) {
  TExportFileOptions options;
  options.Format = Format;
  options.Separator = Separator;
  options.Encoding = "UTF-8";
  options.DecimalSeparator = Details.Settings().DecimalSeparator;
  return options;
}

}  // namespace

void BuildReport(TRawTableReport& Report, const TCountDetails& Details) {
  const TCountDetailsTexts& texts = Details.Texts();
  // Every count starts on a page of its own, which lets several counts share one report.
  Report.AddPage(true, true, true);
  Report.Paragraph("<br><br>", ReportMargin, Report.PageWidth() - ReportMargin, -1, true);
  HeaderTable(Report, Details);
  // Blocks without rows are left out; the summary is always drawn, the serials only when the
  // details have them.
  for (const TCountBlock& block : Details.Blocks())
    if (block.Rows > 0) ViewTable(Report, "<br>", block.Title, block.View);
  ViewTable(Report, "<br><br>", texts["Summary"], Details.SummaryView());
  if (Details.HasSerials()) ViewTable(Report, "<br><br>", texts["Serial_Numbers"], Details.SerialView());
}

// Types without a label return an empty view, which CountDetailsRows takes as the signal to drop
// the item.
std::string_view CountItemLabel(uint8_t Typ) noexcept {
  switch (Typ) {
    case citCoin: return "COIN";
    case citNote: return "NOTE";
    case citVoucher: return "VOUCHER";
    case citToken: return "TOKEN";
    case citCard: return "CC";
    case citCheque: return "CHEQUE";
    case citCoinRoll: return "COINROLL";
    case citCoinBag: return "COINBAG";
    case citNoteBundle: return "NOTEBUNDLE";
    case citNoteClip: return "NOTECLIP";
    case citNoteSleeve: return "NOTESLEEVE";
    default: return {};
  }
}

std::vector<TExportRow> CountDetailsRows(const TCountDetails& Details) {
  std::vector<TExportRow> rows;
  rows.push_back({Text("TYPE"), Text("ID"), Text("QUANTITY"), Text("VALUE")});
  for (TMemRecord* item : Details.Count()->All()) {
    // Items with a null type are skipped before the label lookup, just as types CountItemLabel
    // does not know are skipped after it.
    if (item->GetNull(cfTyp)) continue;
    const std::string_view label = CountItemLabel(item->GetByteField(cfTyp));
    if (label.empty()) continue;
    // A null count is written as 0, and an item without a value as a zero amount.
    const int32_t count = item->GetNull(cfCount) ? 0 : item->GetIntField(cfCount);
    rows.push_back({Text(std::string(label)), Text(Utf8Field(*item, CountDescriptionField)),
                    Number(std::to_string(count)), Number(Details.AmountText(ItemValue(*item).value_or(0)))});
  }
  AddSerialRows(rows, Details);
  return rows;
}

std::string CountDetailsCSV(const TCountDetails& Details) {
  // The CSV text is already UTF-8; encoding it as UTF-8 passes it through the UTF-16 round trip of
  // EncodeExportText. No header or footer is added.
  return EncodeExportText(ExportCSVText(CountDetailsRows(Details), Separator), "UTF-8");
}

void SaveCountDetailsCSV(const TCountDetails& Details, const std::string& FileName) {
  SaveToFile(FileName, CountDetailsRows(Details), FileOptions(Details, TExportFileFormat::CSV));
}

void SaveCountDetailsXLSX(const TCountDetails& Details, const std::string& FileName) {
  SaveToFile(FileName, CountDetailsRows(Details), FileOptions(Details, TExportFileFormat::Excel));
}

void SaveCountDetailsPDF(const TCountDetails& Details, const std::string& FileName, TRawTableReportOptions Options) {
  // The target is checked before the report is built, so a folder or a read-only file is refused
  // without rendering anything.
  CheckReplaceable(FileName);
  TRawTableReport report(std::move(Options));
  report.SetTitle(Details.Texts()["Counting_Result"]);
  BuildReport(report, Details);
  report.FinishAnsSaveToFile(FileName);
}

}  // namespace kvt
