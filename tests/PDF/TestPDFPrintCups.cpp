// Printing for real: a private CUPS scheduler with a default queue whose device is a file,
// the Generic PDF printer description of cups-filters, a report printed through QPrinter
// and poppler; the file the queue wrote is read back with poppler's tools.
#include <gtest/gtest.h>

#include <QGuiApplication>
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

TEST_F(TPrivateCups, PagesAndCopiesReachTheQueueInOrder) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "kvt_pdf_print_tests";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  EXPECT_EQ(DefaultPrinterPageSize().Height, PageA4.Height);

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
  const auto text = test::RunTool("pdftotext -layout " + job + " -");
  std::vector<long> order = test::NumbersAfter(text.Output, "2025 - ");
  EXPECT_EQ(order, (std::vector<long>{2, 3, 2, 3})) << text.Output;
}

}  // namespace
}  // namespace kvt
