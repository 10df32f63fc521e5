// A count table of 10,000 rows (KVT_BENCH_SMOKE=1: 200) as a PDF document, made by our
// printer, by cairo's PDF surface with cairo-ft fonts and by QPdfWriter. Counters:
// pages_per_s and bytes_per_page. Every peer draws the same rows: four text cells and a
// rule per row, 10 pt Liberation Sans (Arial), 50 rows to an A4 page, fonts embedded as
// subsets by each library.
#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>

#include <cstdlib>
#include <string>

#include "OffscreenBenchMain.h"
#include "PDF/UnitPDFPrinter.h"

namespace {

using namespace kvt;

constexpr int RowsPerPage = 50;
constexpr int RowHeight = 1500;  // hundredths of a point
constexpr int Left = 5000, Top = 5000;
constexpr int Columns[] = {5000, 12000, 30000, 42000};

int Rows() { return std::getenv("KVT_BENCH_SMOKE") ? 200 : 10000; }

std::string Cell(int Row, int Column) {
  switch (Column) {
    case 0: return std::to_string(Row + 1);
    case 1: return "Denomination " + std::to_string(Row % 27 + 1);
    case 2: return std::to_string((Row * 37) % 1000);
    default: return std::to_string((Row * 1234) % 100000) + "," + std::to_string(Row % 100 / 10) + std::to_string(Row % 10);
  }
}

void Report(benchmark::State& State, std::size_t Bytes, int Pages) {
  State.counters["pages_per_s"] = benchmark::Counter(double(Pages) * double(State.iterations()), benchmark::Counter::kIsRate);
  State.counters["bytes_per_page"] = double(Bytes) / Pages;
}

void BM_KvtPrinter(benchmark::State& State) {
  std::size_t bytes = 0;
  int pages = 0;
  for (auto _ : State) {
    TPDFPrinter printer;
    printer.SetFontEmbedding(feUseStandardFonts | feEmbedFont | feEmbedSubset);
    printer.BeginDoc();
    pages = 1;
    for (int row = 0; row < Rows(); ++row) {
      if (row > 0 && row % RowsPerPage == 0) {
        printer.NewPage();
        ++pages;
      }
      TPDFCanvas& canvas = printer.GetCanvas();
      if (row % RowsPerPage == 0) {
        canvas.SetFont({.Name = "Arial", .Size = 1000});
        canvas.SetPen({0x808080, 50, psSolid});
      }
      const int y = Top + (row % RowsPerPage) * RowHeight;
      for (int column = 0; column < 4; ++column) canvas.TextOut(Columns[column], y, Cell(row, column));
      canvas.MoveTo(Left, y + RowHeight - 100);
      canvas.LineTo(55000, y + RowHeight - 100);
    }
    printer.EndDoc();
    bytes = printer.GetPDFStream().size();
    benchmark::DoNotOptimize(bytes);
  }
  Report(State, bytes, pages);
}

cairo_status_t CountBytes(void* Closure, const unsigned char*, unsigned int Length) {
  *static_cast<std::size_t*>(Closure) += Length;
  return CAIRO_STATUS_SUCCESS;
}

void BM_CairoPdfSurface(benchmark::State& State) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Liberation Sans"));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(match);
  std::size_t bytes = 0;
  int pages = 0;
  for (auto _ : State) {
    bytes = 0;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(CountBytes, &bytes, 595.27, 841.89);
    cairo_t* cr = cairo_create(surface);
    cairo_set_font_face(cr, face);
    cairo_set_font_size(cr, 10);
    cairo_set_line_width(cr, 0.5);
    pages = 1;
    for (int row = 0; row < Rows(); ++row) {
      if (row > 0 && row % RowsPerPage == 0) {
        cairo_show_page(cr);
        ++pages;
      }
      const double y = (Top + (row % RowsPerPage) * RowHeight) / 100.0;
      cairo_set_source_rgb(cr, 0, 0, 0);
      for (int column = 0; column < 4; ++column) {
        cairo_move_to(cr, Columns[column] / 100.0, y + 9.05);
        cairo_show_text(cr, Cell(row, column).c_str());
      }
      cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
      cairo_move_to(cr, Left / 100.0, y + 14);
      cairo_line_to(cr, 550, y + 14);
      cairo_stroke(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    benchmark::DoNotOptimize(bytes);
  }
  cairo_font_face_destroy(face);
  FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  Report(State, bytes, pages);
}

void BM_QPdfWriter(benchmark::State& State) {
  std::size_t bytes = 0;
  int pages = 0;
  for (auto _ : State) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(7200);
    QPainter painter(&writer);
    QFont font("Liberation Sans");
    font.setPointSizeF(10);
    painter.setFont(font);
    pages = 1;
    for (int row = 0; row < Rows(); ++row) {
      if (row > 0 && row % RowsPerPage == 0) {
        writer.newPage();
        ++pages;
      }
      const int y = Top + (row % RowsPerPage) * RowHeight;
      painter.setPen(QPen(Qt::black));
      for (int column = 0; column < 4; ++column)
        painter.drawText(Columns[column], y + 905, QString::fromStdString(Cell(row, column)));
      painter.setPen(QPen(Qt::gray, 50));
      painter.drawLine(Left, y + RowHeight - 100, 55000, y + RowHeight - 100);
    }
    painter.end();
    bytes = static_cast<std::size_t>(buffer.size());
  }
  Report(State, bytes, pages);
}

BENCHMARK(BM_KvtPrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoPdfSurface)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QPdfWriter)->Unit(benchmark::kMillisecond);

}  // namespace

// fontconfig, cairo and Qt keep process-lifetime caches that a sanitized smoke run would
// report as leaks at exit; the benchmark measures speed, the tests look for leaks.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) { return kvt::bench::RunOffscreenBenchmarks(argc, argv); }
