// Printing for real: a private CUPS scheduler with a default queue whose device is a file,
// the Generic PDF printer description of cups-filters, a report printed both ways (the PDF
// handed to the queue, and pages drawn through QPrinter and poppler); the file the queue
// wrote is read back with poppler's tools and Ghostscript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "PDF/Print/UnitPDFPrintingQt.h"
#include "PDF/UnitRawTableReport.h"
#include "PDFTestSupport.h"

namespace kvt {
namespace {

const std::string CupsScript = std::string(KVT_SOURCE_DIR) + "/tests/PDF/private_cups.sh";

class TPrivateCups : public testing::Test {
protected:
  void SetUp() override { Start(""); }
  void Start(const std::string& ConfLine) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-cups-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
    const auto started = test::RunTool(CupsScript + " start " + FDir + " '" + ConfLine + "'");
    ASSERT_EQ(started.Status, 0) << started.Output;
    setenv("CUPS_SERVER", (FDir + "/cups.sock").c_str(), 1);
    cupsSetServer(nullptr);  // libcups keeps the server it read first; this test's is new
  }
  void TearDown() override {
    test::RunTool(CupsScript + " stop " + FDir);
    unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }
  std::string FDir;
};

// A table report of numbered rows (three pages for 120).
std::string TableReport(int& Pages, int Rows = 120) {
  TRawTableReportOptions options;
  options.Report.Printer = test::FixedOptions();
  options.Today = [] { return EncodeDate(2025, 3, 3); };
  TRawTableReport report(options);
  report.SetTitle("Print test");
  IMemDataSet ds = CreateMemDataSet("Rows", "ID:int;TEXT:str");
  for (int i = 1; i <= Rows; ++i) ds->AddRecord({i, u"row"});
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

// The page numbers of the report's footers ("... - 2/3"), page by page.
std::vector<int> FooterNumbers(const std::string& Text) {
  std::vector<int> out;
  std::stringstream pages(Text);
  for (std::string page; std::getline(pages, page, '\f');) {
    const std::vector<long> numbers = test::NumbersAfter(page, " - ");
    if (!numbers.empty()) out.push_back(static_cast<int>(numbers.front()));
  }
  return out;
}

// The title of the queue's latest job.
std::string LastJobTitle() {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "kvt", 0, CUPS_WHICHJOBS_ALL);
  std::string title;
  for (int i = 0; i < count; ++i)
    if (i == 0 || jobs[i].id > jobs[0].id) title = jobs[i].title;
  cupsFreeJobs(count, jobs);
  return title;
}

void StartGuiApplication() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "kvt_pdf_print_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

// Pages 2-3 of a three-page report, two copies, on the default queue through both devices:
// the queue's file holds the pages in the order collation asks for.
TEST_F(TPrivateCups, PagesAndCopiesReachTheQueueInOrder) {
  StartGuiApplication();
  // The Generic PDF printer description's default paper is Letter.
  EXPECT_EQ(DefaultPrinterPageSize().Height, PageLetter.Height);
  int pages = 0;
  const TPopplerDocument document(TableReport(pages));
  ASSERT_EQ(pages, 3);

  const struct {
    bool Whole;  // TCupsPrintDevice (the PDF itself) or TQtPrintDevice (drawn pages)
    bool Collate;
    std::vector<int> Pages;
  } cases[] = {
      {true, true, {2, 3, 2, 3}},
      {true, false, {2, 2, 3, 3}},
      {false, true, {2, 3, 2, 3}},
  };
  const std::string job = FDir + "/out/job.pdf";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.Whole ? "whole document" : "drawn pages")
                                    << (c.Collate ? ", collated" : ", not collated"));
    std::filesystem::remove(job);
    std::unique_ptr<IPrintDevice> printer;
    if (c.Whole)
      printer = std::make_unique<TCupsPrintDevice>();
    else
      printer = std::make_unique<TQtPrintDevice>();
    TPDFPrinting printing(*printer);
    printing.SetCollection(&document);
    const std::string title = c.Collate ? "Counts, collated" : "Counts, one page at a time";
    EXPECT_TRUE(printing.PrintDocument(title, 2, 3, 2, c.Collate));

    const auto waited = test::RunTool(CupsScript + " wait " + FDir);
    ASSERT_EQ(waited.Status, 0) << waited.Output;
    EXPECT_EQ(LastJobTitle(), title);
    const auto info = test::RunTool("pdfinfo " + job);
    EXPECT_EQ(test::NumbersAfter(info.Output, "Pages:"), std::vector<long>{4}) << info.Output;
    // Told apart by their ink as well (drawn pages carry glyphs as outlines, no text):
    // page 2 is a full table, page 3 a short rest.
    const auto ink = test::RunTool("gs -q -o - -sDEVICE=inkcov " + job);
    const std::vector<double> black = BlackCoverage(ink.Output);
    ASSERT_EQ(black.size(), c.Pages.size()) << ink.Output;
    const auto inkOf = [&](int Page) { return black[std::find(c.Pages.begin(), c.Pages.end(), Page) - c.Pages.begin()]; };
    const double full = inkOf(2), rest = inkOf(3);
    EXPECT_GT(full, rest * 1.5) << ink.Output;
    for (std::size_t i = 0; i < black.size(); ++i) {
      const double expected = c.Pages[i] == 2 ? full : rest;
      EXPECT_NEAR(black[i], expected, expected / 100) << "sheet " << i << ": " << ink.Output;
    }
    if (c.Whole) {
      // The document itself reached the queue: its text is there, page by page.
      EXPECT_EQ(FooterNumbers(test::RunTool("pdftotext -layout " + job + " -").Output), c.Pages);
    }
  }
}

// A queue that does not accept jobs: the failure reaches the caller, nothing is printed.
TEST_F(TPrivateCups, ARefusingQueueIsAFailure) {
  StartGuiApplication();
  const auto rejected = test::RunTool("cupsreject kvt");
  ASSERT_EQ(rejected.Status, 0) << rejected.Output;
  int pages = 0;
  const TPopplerDocument document(TableReport(pages));
  TCupsPrintDevice printer;
  TPDFPrinting printing(printer);
  printing.SetCollection(&document);
  try {
    printing.PrintDocument("kvt print test", 0, 0, 1, true);
    ADD_FAILURE() << "printed on a queue that refuses jobs";
  } catch (const EPrintError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("\"kvt\" refused the job")) << e.what();
  }
  EXPECT_EQ(test::RunTool("lpstat -o").Output, "");
  EXPECT_FALSE(std::filesystem::exists(FDir + "/out/job.pdf"));
}

// A scheduler that takes the job but not the document (too large for it): the job is
// withdrawn from the queue, not left waiting for a document, and the caller hears of it.
class TSmallRequestCups : public TPrivateCups {
protected:
  void SetUp() override { Start("MaxRequestSize 20k"); }
};

TEST_F(TSmallRequestCups, ADocumentTheQueueStopsTakingWithdrawsTheJob) {
  StartGuiApplication();
  int pages = 0;
  const TPopplerDocument document(TableReport(pages, 1200));
  ASSERT_GT(document.PDF().size(), 20u * 1024) << "the document must exceed the scheduler's limit";
  TCupsPrintDevice printer;
  TPDFPrinting printing(printer);
  printing.SetCollection(&document);
  EXPECT_THROW(printing.PrintDocument("kvt print test", 0, 0, 1, true), EPrintError);
  EXPECT_EQ(test::RunTool("lpstat -o").Output, "");
  EXPECT_NE(test::RunTool("lpstat -W completed -o").Output, "");  // the job was made, then cancelled
  EXPECT_FALSE(std::filesystem::exists(FDir + "/out/job.pdf"));
}

}  // namespace
}  // namespace kvt
