// The print loop against a recording printer: page selection, copies, collation, failures.
#include <gtest/gtest.h>

#include "PDF/Print/UnitPDFPrinting.h"

namespace kvt {
namespace {

class TPages : public IPrintableDocument {
public:
  explicit TPages(int Count, TCropBox Box = {595.28, 841.89}) : FCount(Count), FBox(Box) {}
  int PageCount() const override { return FCount; }
  TCropBox CropBox(int) const override { return FBox; }
  // The PDF bytes offered to printers that accept a whole document.
  std::string_view PDF() const override { return Bytes; }
  std::string Bytes;  // empty: a document that can only be drawn

private:
  int FCount;
  TCropBox FBox;
};

// Records the calls as text: "begin", "new", "p2", "end", "abort"; fails where told.
class TRecordingPrinter : public IPrintDevice {
public:
  std::string Log;
  // Step throws for a step equal to this name, or for a step starting with this name followed by
  // ':'. Empty means no step fails.
  std::string FailAt;  // "begin", "new", "end", "draw" or "pdf"
  bool TakesPDF = false;
  std::string Title;
  TPagePlacement LastPlacement;
  TPrinterMetrics PrinterMetrics{600, 600, 0, 0, 4960, 7016, 4960, 7016};

  void SetJobTitle(const std::string& T) override { Title = T; }
  void SetPortrait() override {}
  void BeginDocument() override { Step("begin"); }
  void NewPage() override { Step("new"); }
  void EndDocument() override { Step("end"); }
  // Abort bypasses Step, so it cannot fail and is always logged.
  void AbortDocument() noexcept override { Log += "abort "; }
  TPrinterMetrics Metrics() const override { return PrinterMetrics; }
  void DrawPage(const IPrintableDocument&, int PageNo, const TPagePlacement& Placement) override {
    // The page is logged before the "draw" failure is thrown, so a failing page still appears in
    // the log.
    LastPlacement = Placement;
    Step("p" + std::to_string(PageNo));
    if (FailAt == "draw") throw EPrintError("draw failed");
  }

  bool PrintPDF(std::string_view PDF, const TPrintJob& Job) override {
    // Returning false makes the print loop draw the pages itself.
    if (!TakesPDF) return false;
    Title = Job.Title;
    // Logs the bytes, page range, copy count and collation, e.g. "pdf:%PDF 2-3 x2 collated ".
    Step("pdf:" + std::string(PDF) + " " + std::to_string(Job.FirstPage) + "-" + std::to_string(Job.LastPage) + " x" +
         std::to_string(Job.Copies) + (Job.Collate ? " collated" : ""));
    return true;
  }

private:
  void Step(const std::string& What) {
    // With FailAt "pdf" this matches the "pdf:..." step, which carries the job details after the
    // colon.
    if (What.starts_with(FailAt + ":")) throw EPrintError(What + " failed");
    if (What == FailAt) throw EPrintError(What + " failed");
    Log += What + " ";
  }
};

TEST(PDFPrinting, PageSelectionCopiesAndCollation) {
  struct TCase {
    int From, To, Copies;
    bool Collate;
    std::string Log;
  };
  const TCase cases[] = {
      {0, 0, 1, true, "begin p1 new p2 new p3 end "},
      {2, 0, 1, true, "begin p2 new p3 end "},
      {0, 2, 1, true, "begin p1 new p2 end "},
      {2, 2, 1, false, "begin p2 end "},
      {0, 0, 2, true, "begin p1 new p2 new p3 new p1 new p2 new p3 end "},
      {0, 0, 2, false, "begin p1 new p1 new p2 new p2 new p3 new p3 end "},
      {3, 1, 1, true, ""},
      {4, 0, 1, true, ""},
      {0, 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.From << "-" << c.To << " x" << c.Copies << (c.Collate ? " collated" : ""));
    const TPages document(3);
    TRecordingPrinter printer;
    TPDFPrinting printing(printer);
    printing.SetCollection(&document);
    // The return value is true exactly when something reached the printer.
    EXPECT_EQ(printing.PrintDocument("Counts", c.From, c.To, c.Copies, c.Collate), !c.Log.empty());
    EXPECT_EQ(printer.Log, c.Log);
    EXPECT_EQ(printer.Title, "Counts");
  }
}

// A printer that takes the PDF itself gets one job carrying the selection; the pages are
// drawn when either side cannot do that.
TEST(PDFPrinting, WholeDocumentToPrintersThatTakeIt) {
  struct TCase {
    bool TakesPDF;
    std::string Bytes;
    int From, To, Copies;
    bool Collate;
    std::string Log;
  };
  const TCase cases[] = {
      {true, "%PDF", 0, 0, 1, true, "pdf:%PDF 1-3 x1 collated "},
      {true, "%PDF", 2, 9, 2, true, "pdf:%PDF 2-3 x2 collated "},
      {true, "%PDF", 2, 2, 3, false, "pdf:%PDF 2-2 x3 "},
      {true, "%PDF", 4, 0, 1, true, ""},
      {true, "%PDF", 0, 0, 0, true, ""},
      {true, "", 2, 3, 1, true, "begin p2 new p3 end "},
      {false, "%PDF", 2, 3, 2, false, "begin p2 new p2 new p3 new p3 end "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Log);
    TPages document(3);
    document.Bytes = c.Bytes;
    TRecordingPrinter printer;
    printer.TakesPDF = c.TakesPDF;
    TPDFPrinting printing(printer);
    printing.SetCollection(&document);
    EXPECT_EQ(printing.PrintDocument("Counts", c.From, c.To, c.Copies, c.Collate), !c.Log.empty());
    EXPECT_EQ(printer.Log, c.Log);
  }
  // A refused whole-document job is a failure, never a silent switch to drawing.
  TPages document(2);
  document.Bytes = "%PDF";
  TRecordingPrinter printer;
  printer.TakesPDF = true;
  printer.FailAt = "pdf";
  TPDFPrinting printing(printer);
  printing.SetCollection(&document);
  // PrintPDF throws before anything is logged; the error reaches the caller and no drawing
  // follows.
  EXPECT_THROW(printing.PrintDocument("x", 0, 0, 1, true), EPrintError);
  EXPECT_EQ(printer.Log, "");
}

TEST(PDFPrinting, EmptyOrMissingDocument) {
  TRecordingPrinter printer;
  TPDFPrinting printing(printer);
  // Printing before any document is set is an error.
  EXPECT_THROW(printing.PrintDocument("x", 0, 0, 1, true), EPrintError);
  const TPages none(0);
  printing.SetCollection(&none);
  // A document of zero pages returns false without touching the printer.
  EXPECT_FALSE(printing.PrintDocument("x", 0, 0, 1, true));
  EXPECT_EQ(printer.Log, "");
  printing.RenderPage(1);  // no open job: nothing drawn
  EXPECT_EQ(printer.Log, "");
}

TEST(PDFPrinting, PrinterFailuresAbortTheJobAndReachTheCaller) {
  const struct {
    std::string FailAt, Log;
  } cases[] = {
      {"begin", ""},
      {"new", "begin p1 abort "},
      {"draw", "begin p1 abort "},
      {"end", "begin p1 new p2 abort "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FailAt);
    const TPages document(2);
    TRecordingPrinter printer;
    printer.FailAt = c.FailAt;
    TPDFPrinting printing(printer);
    printing.SetCollection(&document);
    EXPECT_THROW(printing.PrintDocument("x", 0, 0, 1, true), EPrintError);
    EXPECT_EQ(printer.Log, c.Log);
    // The next job starts afresh.
    printer.FailAt.clear();
    printer.Log.clear();
    // The same TPDFPrinting must print normally after a failure, so no state from the aborted job
    // may remain.
    EXPECT_TRUE(printing.PrintDocument("x", 1, 1, 1, true));
    EXPECT_EQ(printer.Log, "begin p1 end ");
  }
}

TEST(PDFPrinting, PagePlacement) {
  // The third and fourth values match the offsets the placement negates below.
  TPrinterMetrics a4{600, 600, 50, 40, 4860, 6936, 4960, 7016};
  const TPagePlacement portrait = PlacePage({595.28, 841.89}, a4);
  EXPECT_FALSE(portrait.Rotate);
  // Negating the printable-area offsets puts the page origin at the paper corner rather than at
  // the edge of the printable area.
  EXPECT_EQ(portrait.X, -50);
  EXPECT_EQ(portrait.Y, -40);
  EXPECT_NEAR(portrait.ResolutionX, 600, 1);
  EXPECT_NEAR(portrait.ResolutionY, 600, 1);
  const TPagePlacement landscape = PlacePage({841.89, 595.28}, a4);
  // A crop box wider than tall is rotated onto the portrait paper, keeping the same resolution.
  EXPECT_TRUE(landscape.Rotate);
  EXPECT_NEAR(landscape.ResolutionX, 600, 1);
  // A zero resolution cannot scale the page and is rejected.
  a4.ResolutionX = 0;
  EXPECT_THROW(PlacePage({595.28, 841.89}, a4), EPrintError);
}

}  // namespace
}  // namespace kvt
