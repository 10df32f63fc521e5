// The counter printouts, read back by an independent reader of the printer link's rules.
#include "CounterReport.h"
#include "support/SimCommon.h"
#include "tools/counter-sim/ReportReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kvt::sim::counter {
namespace {

using simtest::TReadResult;
using simtest::TReadRow;
using simtest::TReportReader;

// Each rendered line already carries its own CR LF, so plain concatenation gives the byte stream
// the printer link would see.
std::string Joined(const TPrintout& printout) {
  std::string text;
  for (const std::string& line : printout.lines) text += line;
  return text;
}

// Finish after Feed stands for the end of input, so a round whose delivery waits only on a
// deadline is still delivered.
std::vector<TReadResult> Read(std::string_view bytes) {
  TReportReader reader;
  reader.Feed(bytes);
  reader.Finish();
  return reader.Results();
}

// The expected rows in the reader's form. Value() supplies the value in hundredths, so a mismatch
// means the printout's value differs from the report's own.
std::vector<TReadRow> Rows(const TCounterReport& report) {
  std::vector<TReadRow> rows;
  for (const TCounterLine& line : report.lines) rows.push_back({line.denomination, line.count, line.Value()});
  return rows;
}

std::string Resource(const std::string& name) { return std::string(KVT_SOURCE_DIR) + "/resources/sim/" + name; }

TEST(CounterReport, EveryModelsPrintoutIsReadAsThatModelsCount) {
  for (TCounterModel model : {cm736R, cm3680, cm3390, cm3170, cm3590}) {
    SCOPED_TRACE(std::string(ModelName(model)));
    TCounterReport report = SampleReport(model);
    auto results = Read(Joined(RenderReport(report)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].source, ModelName(model));
    EXPECT_EQ(results[0].currency, "EUR");
    EXPECT_EQ(results[0].rows, Rows(report));
    // Only the 3680 and the 3590 print serial lines, so the other models must yield none.
    bool printsSerials = model == cm3680 || model == cm3590;
    EXPECT_EQ(results[0].serials.size(), printsSerials ? report.serials.size() : 0u);
  }
}

TEST(CounterReport, PrintoutLinesEndWithCrLf) {
  for (TCounterModel model : {cm736R, cm3680, cm3390, cm3170, cm3590}) {
    SCOPED_TRACE(std::string(ModelName(model)));
    TPrintout printout = RenderReport(SampleReport(model));
    for (const std::string& line : printout.lines) {
      // The length check gives the CR LF check something to compare. The find check then proves
      // that the only LF is the last byte, so no line holds two.
      ASSERT_GE(line.size(), 2u);
      EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
      EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
  }
}

TEST(CounterReport, SampleDescriptionsRenderToTheCommittedPrintouts) {
  for (const char* model : {"736-R", "3680", "3390", "3170", "3590"}) {
    SCOPED_TRACE(model);
    TPrintOptions options;
    TCounterReport report = ParseReport(LoadJsonArgument(Resource(std::string("counter-") + model + ".json")), options);
    std::string printed = Joined(RenderReport(WithOptions(report, options)));
    // Read in binary mode so that the CR LF bytes are compared unchanged.
    std::ifstream in(Resource(std::string("counter-") + model + ".prn"), std::ios::binary);
    EXPECT_EQ(printed, std::string(std::istreambuf_iterator<char>(in), {}));
    // Reading the committed printout back also checks that it names its model and carries the
    // report's rows.
    auto results = Read(printed);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].source, model);
    EXPECT_EQ(results[0].rows, Rows(report));
  }
}

TEST(CounterReport, WrongTotalIsNotDeliveredWhereTheModelChecksIt) {
  struct Case {
    TCounterModel model;
    bool delivered;  // the 3390 and the 3170 carry no total that is checked
  };
  for (const Case& c : {Case{cm736R, false}, Case{cm3680, false}, Case{cm3590, false}, Case{cm3390, true}, Case{cm3170, true}}) {
    SCOPED_TRACE(std::string(ModelName(c.model)));
    TPrintOptions options;
    options.wrongTotal = true;
    options.noSerials = true;  // a serial line would deliver the lines anyway
    TCounterReport report = WithOptions(SampleReport(c.model), options);
    // wrongTotal raises the printed total by 100 hundredths, one unit, over the sample's own
    // total.
    EXPECT_EQ(report.TotalValue(), SampleReport(c.model).TotalValue() + 100);
    EXPECT_EQ(Read(Joined(RenderReport(report))).size(), c.delivered ? 1u : 0u);
  }
}

TEST(CounterReport, EuroIsPrintedAndReadAsEur) {
  for (TCounterModel model : {cm736R, cm3680, cm3590}) {
    SCOPED_TRACE(std::string(ModelName(model)));
    TPrintOptions options;
    options.euro = true;
    std::string printed = Joined(RenderReport(WithOptions(SampleReport(model), options)));
    // The printout spells EURO while the reader reports the code EUR.
    EXPECT_NE(printed.find("EURO"), std::string::npos);
    auto results = Read(printed);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].currency, "EUR");
  }
}

TEST(CounterReport, SplitLinesAndNoiseLeaveTheCountIntact) {
  for (TCounterModel model : {cm736R, cm3680, cm3390, cm3170, cm3590}) {
    SCOPED_TRACE(std::string(ModelName(model)));
    TPrintOptions options;
    options.split = true;
    options.noise = true;
    TPrintout printout = RenderReport(SampleReport(model));
    auto pieces = PrintPieces(printout, options);
    std::string bytes;
    std::size_t noise = 0;
    for (const TPrintPiece& piece : pieces) {
      // Noise arrives as pieces of its own and is counted by exact match; a printout with a
      // non-zero keyLine carries a second burst.
      if (piece.bytes == kPrinterNoise) ++noise;
      bytes += piece.bytes;
    }
    EXPECT_EQ(noise, printout.keyLine == 0 ? 1u : 2u);
    // The noise has no LF, so it sticks to the front of the next line, and the reader must still
    // find its markers there.
    EXPECT_EQ(kPrinterNoise.find('\n'), std::string_view::npos);
    EXPECT_GT(pieces.size(), printout.lines.size() + noise);  // lines went out in halves
    auto results = Read(bytes);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rows, Rows(SampleReport(model)));
  }
}

TEST(CounterReport, DescriptionsAreChecked) {
  TPrintOptions options;
  auto report = ParseReport(nlohmann::json::parse(R"({"model": "3170", "lines": [{"denomination": "0.05", "count": 3}],
                                                      "total": {"value": 1.5}, "euro": true, "lineGap": 4})"),
                            options);
  // The string "0.05" becomes 5 hundredths and the total 1.5 becomes 150; euro and lineGap land in
  // the options, not in the report.
  EXPECT_EQ(report.lines.at(0).denomination, 5);
  EXPECT_EQ(report.TotalValue(), 150);
  EXPECT_TRUE(options.euro);
  EXPECT_EQ(options.lineGapMs, 4);
  // An unknown model and a date written as 21.05.2024 are both refused with invalid_argument.
  EXPECT_THROW(ParseReport(nlohmann::json::parse(R"({"model": "9999"})"), options), std::invalid_argument);
  EXPECT_THROW(ParseReport(nlohmann::json::parse(R"({"date": "21.05.2024"})"), options), std::invalid_argument);
}

}  // namespace
}  // namespace kvt::sim::counter
