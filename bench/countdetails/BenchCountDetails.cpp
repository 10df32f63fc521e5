// The report of 100 counts straight from their details (data views over each count, from
// the datasets to the finished PDF), beside a peer that lays out the same cell texts,
// computed beforehand, as plain tables in the same report: the difference is what the
// details themselves cost. Counters: counts_per_s, pages and bytes of the document.
#include <benchmark/benchmark.h>

#include "CountDetailsBench.h"
#include "PDF/UnitDataViewTableView.h"

namespace {

using namespace kvt;
using namespace kvt::bench;

void Report(benchmark::State& State, const std::string& Pdf, int Pages) {
  State.counters["counts_per_s"] =
      benchmark::Counter(double(PrintedCounts) * double(State.iterations()), benchmark::Counter::kIsRate);
  State.counters["pages"] = Pages;
  State.counters["bytes"] = double(Pdf.size());
}

int PageCount(const std::vector<TCountDetailsData>& Counts) {
  TRawTableReport report;
  for (const TCountDetailsData& data : Counts) BuildReport(report, TCountDetails(data, InvariantFormatSettings()));
  return report.PageCount();
}

void BM_ReportFromDetails(benchmark::State& State) {
  const std::vector<TCountDetailsData> counts = BenchCounts();
  std::string pdf;
  for (auto _ : State) {
    pdf = ReportFromDetails(counts, InvariantFormatSettings());
    benchmark::DoNotOptimize(pdf.data());
  }
  Report(State, pdf, PageCount(counts));
}
BENCHMARK(BM_ReportFromDetails)->Unit(benchmark::kMillisecond);

// A count's tables as text, taken once from its details: what the peer lays out.
struct TPlainTable {
  std::string Title;
  std::vector<int> Widths;
  std::vector<std::string> Names;
  std::vector<std::vector<std::string>> Rows;
};

class TPlainTableView : public IReportTableView {
public:
  explicit TPlainTableView(const TPlainTable& Table) : FTable(Table) {}
  int ColumnCount() const override { return static_cast<int>(FTable.Names.size()); }
  int ColumnWidth(int Column) const override { return FTable.Widths[static_cast<std::size_t>(Column)]; }
  std::string ColumnName(int Column) const override { return FTable.Names[static_cast<std::size_t>(Column)]; }
  void ForEachRow(const std::function<void(const std::vector<std::string>&)>& Row) const override {
    for (const auto& row : FTable.Rows) Row(row);
  }

private:
  const TPlainTable& FTable;
};

TPlainTable PlainTable(const std::string& Title, const IMemDataView& View) {
  TPlainTable table{Title, {}, {}, {}};
  const TDataViewTableView source(View);
  for (int c = 0; c < source.ColumnCount(); ++c) {
    table.Widths.push_back(source.ColumnWidth(c));
    table.Names.push_back(source.ColumnName(c));
  }
  source.ForEachRow([&](const std::vector<std::string>& Cells) { table.Rows.push_back(Cells); });
  return table;
}

struct TPlainCount {
  std::vector<std::string> Header;  // label, value, label, value, ...
  std::vector<TPlainTable> Tables;
};

TPlainCount PlainCount(const TCountDetailsData& Data) {
  const TCountDetails details(Data, InvariantFormatSettings());
  TPlainCount plain;
  for (const auto& [label, value] : details.HeaderRows()) {
    plain.Header.push_back(EscapeReportText(label));
    plain.Header.push_back(EscapeReportText(value));
  }
  for (const TCountBlock& block : details.Blocks())
    if (block.Rows > 0) plain.Tables.push_back(PlainTable("<br>" + block.Title, block.View));
  plain.Tables.push_back(PlainTable("<br><br>Summary", details.SummaryView()));
  if (details.HasSerials()) plain.Tables.push_back(PlainTable("<br><br>Serial numbers", details.SerialView()));
  return plain;
}

void BM_PrecomputedTablesReport(benchmark::State& State) {
  std::vector<TPlainCount> counts;
  for (const TCountDetailsData& data : BenchCounts()) counts.push_back(PlainCount(data));
  std::string pdf;
  int pages = 0;
  for (auto _ : State) {
    TRawTableReport report;
    report.SetTitle("Counting result");
    for (const TPlainCount& count : counts) {
      report.AddPage(true, true, true);
      report.Paragraph("<br><br>", 3000, report.PageWidth() - 3000, -1, true);
      const int header[] = {3000, 9000, report.PageWidth() - 3000};
      report.TableBlock(header, count.Header, -1, 15, false);
      for (const TPlainTable& table : count.Tables) {
        report.Paragraph(table.Title + "<br>", 3000, report.PageWidth(), 0, true);
        report.Renderer().FAlign = raRight;
        report.AddTableFromView(TPlainTableView(table), 3000, report.PageWidth() / 2);
      }
    }
    pages = report.PageCount();
    pdf = report.Finish();
    benchmark::DoNotOptimize(pdf.data());
  }
  Report(State, pdf, pages);
}
BENCHMARK(BM_PrecomputedTablesReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// fontconfig keeps its configuration and caches for the life of the process; the leak checker
// of the sanitized smoke run would report them at exit.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
