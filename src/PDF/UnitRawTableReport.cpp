/*
 * Builds the PDF report with a dated, numbered header on every page and ruled tables whose column
 * edges are scaled from a view's relative widths. A view supplies column count, widths, names and
 * rows through callbacks, and TAllFieldsTableView serves every field of an in-memory dataset that
 * way. AddTableFromView turns a view into one flat list of header cells followed by row cells and
 * hands it to TableBlock. DecoratePage runs once per page using the date settings looked up at
 * construction, and Finish or FinishAnsSaveToFile ends the document.
 */
#include "PDF/UnitRawTableReport.h"

#include <limits>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

constexpr int RawCellPercent = 10;
constexpr int RawLinePercent = 15;

// Multiplies two 64-bit coordinates and throws EReportError instead of wrapping when the product
// does not fit.
int64_t CheckedMul(int64_t A, int64_t B) {
  int64_t out = 0;
  if (__builtin_mul_overflow(A, B, &out)) throw EReportError("Report coordinate out of range.");
  return out;
}

}  // namespace

TAllFieldsTableView::TAllFieldsTableView(IMemDataSet DataSet, int Width) : FDataSet(std::move(DataSet)), FWidth(Width) {}

int TAllFieldsTableView::ColumnCount() const { return FDataSet ? FDataSet->GetFieldCount() : 0; }

int TAllFieldsTableView::ColumnWidth(int) const { return FWidth; }

std::string TAllFieldsTableView::ColumnName(int Column) const { return FDataSet->GetFieldName(Column); }

// One cells vector is reused for every record, so the callback sees it overwritten by the next row
// and must copy what it keeps; a null field becomes an empty string.
void TAllFieldsTableView::ForEachRow(const std::function<void(const std::vector<std::string>&)>& Row) const {
  if (!FDataSet) return;
  const int fields = FDataSet->GetFieldCount();
  std::vector<std::string> cells(static_cast<std::size_t>(fields));
  for (TMemRecord* rec : FDataSet->All()) {
    for (int f = 0; f < fields; ++f)
      cells[static_cast<std::size_t>(f)] = rec->GetNull(f) ? std::string() : rec->GetUtf8FieldC(f);
    Row(cells);
  }
}

// The base is built from Options.Report before Options is moved into FRawOptions, and
// FDateSettings is declared after FRawOptions, so it reads the locale already moved in.
TRawTableReport::TRawTableReport(TRawTableReportOptions Options)
    : TPDFReportBuilder(Options.Report),
      FRawOptions(std::move(Options)),
      FDateSettings(FRawOptions.Locale ? FRawOptions.Locale->FormatSettings()
                                       : TLocales::FormatSettingsOf(TLocales::EnvironmentLocaleName())) {}

// Example: a page 30000 high gives YPos 2000 and YMax 28000.
void TRawTableReport::SetupPageArea(int& YPos, int& YMax) {
  YPos = PageHeight() / 15;
  YMax = PageHeight() - YPos;
}

std::string TRawTableReport::LongDate() const {
  // Today, when set, replaces the clock, so the header date can be fixed.
  const TDateTime today = FRawOptions.Today ? FRawOptions.Today() : Now();
  return FormatDateTime(FDateSettings.LongDateFormat, today, FDateSettings);
}

void TRawTableReport::DecoratePage(int PageNumber) {
  TReportRenderer& r = Renderer();
  TReportGroup& group = *ActivePage()->FGroup;
  const int left = PageWidth() / 20;
  const int top = PageHeight() / 20;
  const int right = PageWidth() - PageWidth() / 20;
  // Both texts start from the same box, so the date line sits right-aligned and the title
  // left-aligned on the same top line.
  r.Reset(left, top, right);
  r.FAlign = raRight;
  r.AddRichText(group, EscapeReportText(LongDate()) + " - " + std::to_string(PageNumber) + "/" +
                           std::to_string(PageCount()) + "<br>");
  r.Reset(left, top, right);
  r.FAlign = raLeft;
  r.AddRichText(group, EscapeReportText(FTitle));
  r.Reset(left, top, right);
}

void TRawTableReport::AddTableFromView(const IReportTableView& View, int Left, int Right) {
  std::vector<int> columns;
  int64_t total = 0;
  for (int k = 0; k < View.ColumnCount(); ++k) {
    const int width = View.ColumnWidth(k);
    // Columns with width zero or less are dropped before the total is taken, so they get no edge
    // and no cells.
    if (width <= 0) continue;
    columns.push_back(k);
    total += width;
  }
  if (columns.empty()) throw EReportError("The table has no columns to print.");

  // Example: Left 3000, Right 6000, widths 100, 100, 200 (total 400) give edges 3000, 4500, 6000,
  // 9000: one more edge than kept columns, the last at Left + Right.
  std::vector<int> positions{Left};
  int64_t before = 0;
  for (const int k : columns) {
    before += View.ColumnWidth(k);
    positions.push_back(CheckedAdd(Left, CheckedMul(Right, before) / total));
  }

  // Cells form one flat list: the bold header names, then each row's values in the kept columns'
  // order; a row with no value at a column's index yields an empty cell.
  std::vector<std::string> cells;
  for (const int k : columns) cells.push_back("<b>" + EscapeReportText(View.ColumnName(k)) + "</b>");
  View.ForEachRow([&](const std::vector<std::string>& row) {
    for (const int k : columns) {
      const auto index = static_cast<std::size_t>(k);
      cells.push_back(index < row.size() ? EscapeReportText(row[index]) : std::string());
    }
  });

  // Every rule on, rule width 50, cell margin 300: the ruled form of the table.
  TableBlock(positions, cells, RawLinePercent, RawCellPercent, true);
}

std::string TRawTableReport::Finish() {
  auto pdf = GeneratePDF();
  // GeneratePDF yields nothing when no page was added.
  if (!pdf) throw EReportError("The report has no pages.");
  return std::move(*pdf);
}

void TRawTableReport::FinishAnsSaveToFile(const std::string& FileName) { GeneratePDFToFile(FileName); }

}  // namespace kvt
