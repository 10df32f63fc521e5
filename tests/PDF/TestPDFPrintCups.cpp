// Printing for real: a private CUPS scheduler with a default queue whose device is a file,
// the Generic PDF printer description of cups-filters, a report printed through QPrinter
// and poppler; the file the queue wrote is read back with poppler's tools.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "PDF/Print/UnitPDFPrintingQt.h"
#include "PDF/UnitRawTableReport.h"
#include "PDFTestSupport.h"

namespace kvt {
namespace {

const std::string CupsScript = std::string(KVT_SOURCE_DIR) + "/tests/PDF/private_cups.sh";

class TPrivateCups : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-cups-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
    const auto started = test::RunTool(CupsScript + " start " + FDir);
    ASSERT_EQ(started.Status, 0) << started.Output;
    setenv("CUPS_SERVER", (FDir + "/cups.sock").c_str(), 1);
  }
  void TearDown() override {
    test::RunTool(CupsScript + " stop " + FDir);
    unsetenv("CUPS_SERVER");
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }
  std::string FDir;
};

std::string ThreePageReport(int& Pages) {
  TRawTableReportOptions options;
  options.Report.Printer = test::FixedOptions();
  options.Today = [] { return EncodeDate(2025, 3, 3); };
  TRawTableReport report(options);
  report.SetTitle("Print test");
  IMemDataSet ds = CreateMemDataSet("Rows", "ID:int;TEXT:str");
  for (int i = 1; i <= 120; ++i) ds->AddRecord({i, u"row"});
  report.AddPage(true, true, true);
  report.AddTableFromView(TAllFieldsTableView(ds), 3000, report.PageWidth() - 6000);
  Pages = report.PageCount();
  return report.Finish();
}

// The black coverage of each page from Ghostscript's inkcov device ("c m y k CMYK OK").
std::vector<double> BlackCoverage(const std::string& Output) {
  std::vector<double> out;
  for (std::size_t end = Output.find("CMYK OK"); end != std::string::npos; end = Output.find("CMYK OK", end + 1)) {
    std::size_t start = Output.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    double c = 0, m = 0, y = 0, k = 0;
    if (std::sscanf(Output.c_str() + start, "%lf %lf %lf %lf", &c, &m, &y, &k) == 4) out.push_back(k);
  }
  return out;
}

TEST_F(TPrivateCups, PagesAndCopiesReachTheQueueInOrder) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "kvt_pdf_print_tests";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  // The Generic PDF printer description's default paper is Letter.
  EXPECT_EQ(DefaultPrinterPageSize().Height, PageLetter.Height);

  int pages = 0;
  const TPopplerDocument document(ThreePageReport(pages));
  ASSERT_EQ(pages, 3);
  TQtPrintDevice printer;
  TPDFPrinting printing(printer);
  printing.SetCollection(&document);
  EXPECT_TRUE(printing.PrintDocument("kvt print test", 2, 3, 2, true));

  const auto waited = test::RunTool(CupsScript + " wait " + FDir);
  ASSERT_EQ(waited.Status, 0) << waited.Output;
  const std::string job = FDir + "/out/job.pdf";
  const auto info = test::RunTool("pdfinfo " + job);
  EXPECT_EQ(test::NumbersAfter(info.Output, "Pages:"), std::vector<long>{4}) << info.Output;
  // The pages arrive as drawings (poppler's painter backend draws glyphs as outlines), so
  // they are told apart by their ink: page 2 is a full table, page 3 a short rest.
  const auto ink = test::RunTool("gs -q -o - -sDEVICE=inkcov " + job);
  const std::vector<double> black = BlackCoverage(ink.Output);
  ASSERT_EQ(black.size(), 4u) << ink.Output;
  EXPECT_GT(black[0], black[1] * 1.5) << ink.Output;
  EXPECT_NEAR(black[0], black[2], black[0] / 100) << ink.Output;
  EXPECT_NEAR(black[1], black[3], black[1] / 100) << ink.Output;
}

}  // namespace
}  // namespace kvt
