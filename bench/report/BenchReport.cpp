// A table report of 10,000 rows (KVT_BENCH_SMOKE=1: 200) from the rows to the finished PDF
// document, made three ways in one run: by our report builder (a ruled table laid out with
// line and page breaks, fonts embedded as subsets), as an HTML table in a QTextDocument
// printed through QPdfWriter, and with pango layouts on a cairo PDF surface (cells wrapped
// to their column, rules drawn between rows and columns, pages broken by hand, one layout
// per column reused from row to row, each cell shaped once). Every peer lays out the same
// five columns in 8 pt Liberation Sans (Arial) on A4.
// Counters: rows_per_s, pages and bytes of the document.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "OffscreenBenchMain.h"
#include "PDF/UnitRawTableReport.h"
#include "QtBenchSanitizer.h"

namespace {

using namespace kvt;

int Rows() { return std::getenv("KVT_BENCH_SMOKE") ? 200 : 10000; }

const char* const Titles[] = {"ID", "WHEN", "CURRENCY", "TOTAL", "REFERENCE"};
constexpr int ColumnCount = 5;

// The cells of a count list: number, moment, currency, amount, a reference of one to
// three words (some rows wrap in the narrow column).
std::string Cell(int Row, int Column) {
  switch (Column) {
    case 0: return std::to_string(Row + 1);
    case 1: return "2025-03-" + std::to_string(Row % 28 + 10) + " 09:" + std::to_string(Row % 50 + 10);
    case 2: return Row % 3 ? "EUR" : "USD";
    case 3: return std::to_string((Row * 1234) % 100000) + "." + std::to_string(Row % 90 + 10);
    default: return Row % 7 ? "till " + std::to_string(Row % 12) : "drawer refill after the cash check";
  }
}

IMemDataSet MakeRows() {
  IMemDataSet rows = CreateMemDataSet("Counts", "ID:str;WHEN:str;CURRENCY:str;TOTAL:str;REFERENCE:str");
  for (int r = 0; r < Rows(); ++r) {
    TMemRecord* rec = rows->AddRecord();
    for (int c = 0; c < ColumnCount; ++c) rec->SetUtf8FieldC(c, Cell(r, c));
  }
  return rows;
}

void Report(benchmark::State& State, std::size_t Bytes, int Pages) {
  State.counters["rows_per_s"] = benchmark::Counter(double(Rows()) * double(State.iterations()), benchmark::Counter::kIsRate);
  State.counters["pages"] = Pages;
  State.counters["bytes"] = double(Bytes);
}

void BM_TableReport_KVT(benchmark::State& State) {
  const IMemDataSet rows = MakeRows();
  std::size_t bytes = 0;
  int pages = 0;
  for (auto _ : State) {
    TRawTableReportOptions options;
    options.Today = [] { return EncodeDate(2025, 3, 3); };
    TRawTableReport report(options);
    report.SetTitle("Counts");
    report.AddPage(true, true, true);
    const int margin = report.PageWidth() / 20;
    report.AddTableFromView(TAllFieldsTableView(rows), margin, report.PageWidth() - 2 * margin);
    pages = report.PageCount();
    bytes = report.Finish().size();
    benchmark::DoNotOptimize(bytes);
  }
  Report(State, bytes, pages);
}

// The pages of a document QPdfWriter made (its page objects are written uncompressed).
int PdfPageCount(const QByteArray& Pdf) {
  int pages = 0;
  for (qsizetype at = Pdf.indexOf("/Type /Page"); at >= 0; at = Pdf.indexOf("/Type /Page", at + 1))
    if (Pdf.mid(at + 11, 1) != "s") ++pages;
  return pages;
}

QString HtmlEscaped(const std::string& Text) { return QString::fromStdString(Text).toHtmlEscaped(); }

void BM_TableReport_QTextDocument(benchmark::State& State) {
  std::size_t bytes = 0;
  int pages = 0;
  for (auto _ : State) {
    QString html = "<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\"><tr>";
    for (const char* title : Titles) html += QString("<th>%1</th>").arg(title);
    html += "</tr>";
    for (int r = 0; r < Rows(); ++r) {
      html += "<tr>";
      for (int c = 0; c < ColumnCount; ++c) html += "<td>" + HtmlEscaped(Cell(r, c)) + "</td>";
      html += "</tr>";
    }
    html += "</table>";
    QTextDocument document;
    QFont font("Liberation Sans");
    font.setPointSizeF(8);
    document.setDefaultFont(font);
    document.setHtml(html);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(15, 20, 15, 20), QPageLayout::Millimeter);
    document.print(&writer);  // lays the document out again for the writer's pages
    bytes = static_cast<std::size_t>(buffer.size());
    pages = PdfPageCount(buffer.data());
    benchmark::DoNotOptimize(bytes);
  }
  Report(State, bytes, pages);
}

cairo_status_t CountBytes(void* Closure, const unsigned char*, unsigned int Length) {
  *static_cast<std::size_t*>(Closure) += Length;
  return CAIRO_STATUS_SUCCESS;
}

void BM_TableReport_PangoCairo(benchmark::State& State) {
  constexpr double PageWidth = 595.27, PageHeight = 841.89, Margin = PageWidth / 20, Top = PageHeight / 15;
  constexpr double Padding = 3;
  const double width = PageWidth - 2 * Margin;
  std::vector<double> x{Margin};
  for (int c = 1; c <= ColumnCount; ++c) x.push_back(Margin + width * c / ColumnCount);
  std::size_t bytes = 0;
  int pages = 0;
  for (auto _ : State) {
    bytes = 0;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(CountBytes, &bytes, PageWidth, PageHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_line_width(cr, 0.5);
    // One layout per column, each wrapped to its column once: every cell's text is set and
    // shaped once, measured, then drawn from the same layout.
    PangoFontDescription* regular = pango_font_description_from_string("Liberation Sans 8");
    PangoFontDescription* bold = pango_font_description_from_string("Liberation Sans Bold 8");
    std::vector<PangoLayout*> layouts;
    for (int c = 0; c < ColumnCount; ++c) {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      pango_layout_set_width(layout, int((x[c + 1] - x[c] - 2 * Padding) * PANGO_SCALE));
      layouts.push_back(layout);
    }
    pages = 1;
    double y = Top, tableTop = Top;
    auto verticalRules = [&] {
      for (double at : x) {
        cairo_move_to(cr, at, tableTop);
        cairo_line_to(cr, at, y);
      }
      cairo_stroke(cr);
    };
    for (int r = -1; r < Rows(); ++r) {
      // Lay the row out first: it moves to the next page whole when it does not fit.
      double height = 0;
      for (int c = 0; c < ColumnCount; ++c) {
        PangoLayout* layout = layouts[std::size_t(c)];
        if (r <= 0) pango_layout_set_font_description(layout, r < 0 ? bold : regular);
        const std::string cell = r < 0 ? Titles[c] : Cell(r, c);
        pango_layout_set_text(layout, cell.c_str(), -1);
        int w = 0, h = 0;
        pango_layout_get_size(layout, &w, &h);
        height = std::max(height, double(h) / PANGO_SCALE + 2 * Padding);
      }
      if (y + height > PageHeight - Top) {
        verticalRules();
        cairo_show_page(cr);
        ++pages;
        y = tableTop = Top;
        cairo_move_to(cr, x.front(), y);
        cairo_line_to(cr, x.back(), y);
        cairo_stroke(cr);
      }
      if (r < 0) {
        cairo_move_to(cr, x.front(), y);
        cairo_line_to(cr, x.back(), y);
      }
      for (int c = 0; c < ColumnCount; ++c) {
        cairo_move_to(cr, x[c] + Padding, y + Padding);
        pango_cairo_show_layout(cr, layouts[std::size_t(c)]);
      }
      y += height;
      cairo_move_to(cr, x.front(), y);
      cairo_line_to(cr, x.back(), y);
      cairo_stroke(cr);
    }
    verticalRules();
    pango_font_description_free(regular);
    pango_font_description_free(bold);
    for (PangoLayout* layout : layouts) g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    benchmark::DoNotOptimize(bytes);
  }
  Report(State, bytes, pages);
}

BENCHMARK(BM_TableReport_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableReport_QTextDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableReport_PangoCairo)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return kvt::bench::RunOffscreenBenchmarks(argc, argv); }
