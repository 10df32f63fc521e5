// The count details frame: what SetData shows (a table of counts against the totals and the
// blocks), the blocks sliding on screen and sized at once off screen, the commands, the
// details file written through the frame byte for byte as kvt-tool writes it, the report
// as a PDF file and on a private CUPS queue, files the export must not replace, and
// screenshots in English and German.

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cups/cups.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "App/AppTestSupport.h"
#include "App/UnitCountDetailBlock.h"
#include "App/UnitCountDetailsFrame.h"
#include "App/UnitSerialList.h"
#include "App/UnitSettings.h"
#include "App/UnitTranslate.h"
#include "CountDetails/CountDetailsTestSupport.h"
#include "PDF/PDFTestSupport.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the comparison with a golden is byte for byte with no
// newline translation; a file that cannot be opened yields an empty string rather than an error.
std::string ReadFile(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// KVT_SOURCE_DIR is joined as a literal, so goldens are read from the source tree rather than the
// build folder; the same files serve the tool's own tests under tests/CountDetails.
std::string Golden(const std::string& Name) { return ReadFile(KVT_SOURCE_DIR "/tests/CountDetails/goldens/" + Name); }

// Fixture for the frame tests, adding a helper that drives the export through the recorded file
// dialog and waits for the background write to finish.
class CountDetailsFrameTest : public TFrameTest {
protected:
  // Exports the frame's count to File (the file dialog's answer) and waits for the write.
  static void Export(TfraCountDetails& Frame, const std::string& File) {
    // The answer must be queued before DoExport, which asks the file dialog at once; with no
    // queued answer the dialog counts as cancelled and nothing is written.
    RecordedUI().FFileAnswers << QString::fromStdString(File);
    Frame.DoExport();
    // Fails the test if the export job is still running when RunEventsUntil gives up.
    ASSERT_TRUE(RunEventsUntil([&] { return !Frame.ExportJob().Running(); }));
  }
};

// The page is made when the frame is first shown.
void ShowFrame(TfraCountDetails& Frame, int Height = 700) {
  // A fixed width keeps block layout and screenshots stable; FlushEvents lets the show event build
  // the page before any check reads a label or block.
  Frame.resize(560, Height);
  Frame.show();
  FlushEvents();
}

// The visible blocks' titles, pieces and values: "Coins 50 100.00 | Cheques 0 70.00".
std::string VisibleBlocks(const TfraCountDetails& Frame) {
  // Walks FBlocks in their own order, so the string also checks the order of the groups, not only
  // which ones are shown.
  QStringList shown;
  for (const TfraCountDetailBlock* block : Frame.FBlocks)
    if (!block->isHidden())
      shown << block->GetTitle() + QLatin1Char(' ') + block->CountText() + QLatin1Char(' ') + block->SumText();
  return shown.join(QStringLiteral(" | ")).toStdString();
}

// Amounts are in cents and Total is Cash + NonCash - Bank: in the first case 100.00 + 70.00 -
// 150.00 gives 20.00, and a cheque with no piece count shows 0 pieces.
TEST_F(CountDetailsFrameTest, SetDataShowsTotalsAndTheGroupsThatHaveItems) {
  const struct {
    const char* Name;
    IMemDataSet Count;
    const char* Ref;
    const char* Currency;
    const char* Bank;
    const char* Cash;
    const char* NonCash;
    const char* Total;
    // In the last case the cup comes before the token among the items, yet Tokens is listed first,
    // so blocks follow the groups' fixed order. In the fourth case 1x1 + 2x3 + 5x2 = 17 cents over
    // 6 pieces cancels the bank exactly and must print 0.00.
    const char* Blocks;
  } cases[] = {
      {"bank 150, coins 100, cheques 70",
       MakeCount({.Bank = 15000}, {{0, citCoin, 200, 50}, {1, citCheque, 7000, std::nullopt, {}, u"C-7"}}), "Ref: -",
       "EUR", "150.00", "100.00", "70.00", "20.00", "Coins 50 100.00 | Cheques 0 70.00"},
      {"a coin roll: 0.20 x 50 pieces, 3 rolls", MakeCount({.Reference = 4711}, {{0, citCoinRoll, 20, 3, 50}}),
       "Ref: 4711", "EUR", "0.00", "30.00", "0.00", "30.00", "Coin packages 3 30.00"},
      {"no currency received yet", MakeCount({.Currency = u"???"}, {{0, citNote, 5000, 2}}), "Ref: -", "", "0.00",
       "100.00", "0.00", "100.00", "Banknotes 2 100.00"},
      {"0.17 against a bank of 0.17, never -0.00",
       MakeCount({.Bank = 17}, {{0, citCoin, 1, 1}, {1, citCoin, 2, 3}, {2, citCoin, 5, 2}}), "Ref: -", "EUR", "0.17",
       "0.17", "0.00", "0.00", "Coins 6 0.17"},
      {"a cup of 20 one-euro coins, twice, as the live count has it",
       MakeCount({}, {{0, citCup, 100, 2, 20}, {1, citToken, 250, 4, {}, u"T"}}), "Ref: -", "EUR", "0.00", "40.00",
       "10.00", "50.00", "Tokens 4 10.00 | Coin containers 2 40.00"},
  };
  // One frame serves every case, so each SetData has to replace everything the previous case left
  // on screen.
  TfraCountDetails frame(nullptr, Context());
  ShowFrame(frame);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    frame.SetData({.Count = c.Count});
    EXPECT_EQ(frame.lblRef->text(), QLatin1String(c.Ref));
    EXPECT_EQ(frame.lblCurrency->text(), QLatin1String(c.Currency));
    EXPECT_EQ(frame.lblBankValue->text(), QLatin1String(c.Bank));
    EXPECT_EQ(frame.lblCashValue->text(), QLatin1String(c.Cash));
    EXPECT_EQ(frame.lblNonCashValue->text(), QLatin1String(c.NonCash));
    EXPECT_EQ(frame.lblTotalValue->text(), QLatin1String(c.Total));
    EXPECT_EQ(VisibleBlocks(frame), c.Blocks);
    // A visible block is open and a hidden one is closed; no case leaves a shown block folded.
    for (const TfraCountDetailBlock* block : frame.FBlocks) EXPECT_EQ(block->IsOpen(), !block->isHidden());
  }
}

TEST_F(CountDetailsFrameTest, SetDataFillsTheSameBlocksAgainAndKeepsTheCountOnAnError) {
  TfraCountDetails frame(nullptr, Context());
  ShowFrame(frame);
  frame.SetData({.Count = StoredCount(), .Serials = MakeSerials(StoredSerialNumbers)});
  // Pointers are copied so the next SetData can be checked to refill these same widgets instead of
  // building new ones.
  const std::vector<TfraCountDetailBlock*> blocks = frame.FBlocks;
  ASSERT_NE(frame.FSerials, nullptr);
  EXPECT_FALSE(frame.FSerials->isHidden());
  EXPECT_EQ(frame.FSerials->GetTitle(), QStringLiteral("Serial numbers"));
  EXPECT_EQ(frame.FSerials->GetRecordCount(), 3);
  // The serial list is filled with its 3 records but starts closed.
  EXPECT_FALSE(frame.FSerials->IsOpen());

  // A live count: no serial numbers, other groups.
  frame.SetData({.Count = LiveStyleCount()});
  EXPECT_EQ(frame.FBlocks, blocks);
  EXPECT_TRUE(frame.FSerials->isHidden());
  // Live totals: 20.00 + 50.00 + 500.00 + 45.90 + 710.00 = 1325.90, the total checked next.
  EXPECT_EQ(VisibleBlocks(frame), "Coins 10 20.00 | Banknotes 5 50.00 | Banknote packages 1 500.00 | "
                                  "Payment cards 1 45.90 | Coin containers 7 710.00");
  EXPECT_EQ(frame.lblTotalValue->text(), QStringLiteral("1325.90"));

  // A dataset without its Bank row: refused, and the live count stays on screen.
  IMemDataSet broken = LiveStyleCount();
  // Frees the record ByInteger finds for CountRowBank, which SetData must then refuse.
  broken->ByInteger(0, CountRowBank)->Free();
  EXPECT_THROW(frame.SetData({.Count = broken}), ECountDetailsError);
  EXPECT_EQ(frame.lblTotalValue->text(), QStringLiteral("1325.90"));
  // The stored details keep the previous count as well as the label: 132590 cents is the 1325.90
  // still shown.
  EXPECT_EQ(frame.Details()->Totals().Total(), 132590);
}

TEST_F(CountDetailsFrameTest, BlocksSlideOnScreenAndTakeTheirHeightAtOnceOffScreen) {
  TfraCountDetails frame(nullptr, Context());
  frame.SetData({.Count = StoredCount(), .Serials = MakeSerials(StoredSerialNumbers)});
  // Before the first show SetData only keeps the data; labels and blocks do not exist yet, which
  // is why lblTotalValue is null.
  EXPECT_TRUE(frame.FBlocks.empty()) << "a frame never shown (one that prints) makes no page";
  EXPECT_EQ(frame.lblTotalValue, nullptr);

  ShowFrame(frame);
  // One block per count group, whether or not the group has items.
  ASSERT_EQ(frame.FBlocks.size(), CountGroups().size());
  EXPECT_EQ(frame.lblTotalValue->text(), QStringLiteral("2277.50"));
  TfraCountDetailBlock& coins = *frame.FBlocks[0];
  // A closed block keeps only its header and the gap below it; an open one adds the grid header
  // and one row per record.
  constexpr int Closed = TCountBlockFrame::HeaderHeight + TCountBlockFrame::Gap;
  const int open = Closed + TCountBlockFrame::GridHeaderHeight + TCountBlockFrame::RowHeight;  // one row
  EXPECT_EQ(coins.CurrentHeight(), open) << "the page is made at its size, not slid open";
  EXPECT_FALSE(coins.SlideTimer().isActive());
  ASSERT_NE(coins.Grid(), nullptr);
  EXPECT_EQ(coins.Grid()->RowCount(), 1);
  // Clicking the header starts the slide rather than jumping to the closed height.
  QTest::mouseClick(coins.Header(), Qt::LeftButton);
  EXPECT_FALSE(coins.IsOpen());
  EXPECT_TRUE(coins.SlideTimer().isActive());
  EXPECT_EQ(coins.SlideTimer().interval(), 15);
  int ticks = 0;
  // Ticks are driven by hand instead of waiting on the 15 ms timer; the cap of 100 keeps a timer
  // that never stops from looping forever.
  for (int before = coins.CurrentHeight(); coins.SlideTimer().isActive() && ticks < 100; ++ticks) {
    coins.tmrExpandCollapseTimer();
    EXPECT_LE(before - coins.CurrentHeight(), TCountBlockFrame::SlideStep);
    before = coins.CurrentHeight();
  }
  EXPECT_EQ(coins.CurrentHeight(), Closed);
  // Ceiling division by 15: a 40-pixel difference gives (40 + 14) / 15 = 3 ticks, so the last tick
  // lands on the target and stops the timer.
  EXPECT_EQ(ticks, (open - Closed + 14) / 15) << "the timer stops at the target";

  // The keyboard opens it again.
  coins.Header()->setFocus();
  // Space on the focused header toggles the block like a click.
  QTest::keyClick(coins.Header(), Qt::Key_Space);
  EXPECT_TRUE(coins.IsOpen());
  while (coins.SlideTimer().isActive()) coins.tmrExpandCollapseTimer();
  EXPECT_EQ(coins.CurrentHeight(), open);

  // The serial numbers open at once.
  TfraSerialList& serials = *frame.FSerials;
  // Return on the serial list's header opens it without a slide, so the full height holds at once.
  QTest::keyClick(serials.Header(), Qt::Key_Return);
  EXPECT_TRUE(serials.IsOpen());
  EXPECT_FALSE(serials.SlideTimer().isActive());
  EXPECT_EQ(serials.CurrentHeight(), Closed + TCountBlockFrame::GridHeaderHeight + 3 * TCountBlockFrame::RowHeight);

  // Hidden again (as the overview hides it to print): the next count's blocks take their
  // height at once, and no timer runs.
  frame.hide();
  // SetData on a hidden frame sizes each block to its target at once, so a frame hidden for
  // printing never waits on a slide.
  frame.SetData({.Count = LiveStyleCount()});
  for (const TfraCountDetailBlock* block : frame.FBlocks) {
    EXPECT_EQ(block->CurrentHeight(), block->TargetHeight()) << block->GetTitle().toStdString();
    EXPECT_FALSE(block->SlideTimer().isActive()) << block->GetTitle().toStdString();
  }
}

TEST_F(CountDetailsFrameTest, CommandsAcceptOnlyWhenACallerShowsIt) {
  // Made with new because Close deletes the frame; a stack object would be destroyed twice.
  auto* frame = new TfraCountDetails(nullptr, Context());
  frame->SetData({.Count = LiveStyleCount()});
  EXPECT_TRUE(frame->FExport->Visible() && frame->FExport->Enabled());
  EXPECT_TRUE(frame->FPrint->Visible() && frame->FPrint->Enabled());
  EXPECT_TRUE(frame->FClose->Visible() && frame->FClose->Enabled());
  EXPECT_FALSE(frame->FAccept->Visible());
  EXPECT_FALSE(frame->FAccept->Enabled());
  // Accept is hidden and disabled, so the call only beeps and runs no callback.
  frame->DoAccept();
  EXPECT_EQ(RecordedUI().FBeeps, 1);
  int accepted = 0;
  frame->FOnAccept = [&] { ++accepted; };
  frame->FAccept->SetVisible(true);
  frame->FAccept->SetEnabled(true);
  frame->FAccept->Click();
  EXPECT_EQ(accepted, 1);

  // Cancelled dialogs do nothing.
  frame->DoExport();
  frame->DoPrint();
  EXPECT_FALSE(frame->ExportJob().Running());
  EXPECT_FALSE(frame->PrintJob().Running());
  EXPECT_EQ(RecordedUI().FPrintDialogs, 1);

  int closed = 0;
  frame->FOnClose = [&] { ++closed; };
  // QPointer turns null when the frame is destroyed, which shows whether Close deleted it.
  const QPointer<TfraCountDetails> alive(frame);
  frame->FClose->Click();
  EXPECT_EQ(closed, 1);
  // Handles the deleteLater posted by Close without running a full event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // what the event loop does next
  EXPECT_TRUE(alive.isNull()) << "Close deletes the frame";
}

// The frame writes the details file kvt-tool writes for the same counts: the goldens of
// tests/CountDetails are the tool's output for counts stored in a database.
TEST_F(CountDetailsFrameTest, DetailsFileMatchesTheToolsGoldens) {
  const struct {
    const char* Golden;
    IMemDataSet Count;
    IMemDataSet Serials;
    const char* Locale;
  } cases[] = {
      {"stored-with-serials.csv", StoredCount(), MakeSerials(StoredSerialNumbers), "C"},
      {"stored-without-serials.csv", StoredCount(), MakeSerials({}), "C"},
      {"live-style.csv", LiveStyleCount(), nullptr, "en_US.UTF-8"},
      {"stored-with-serials-de_DE.csv", StoredCount(), MakeSerials(StoredSerialNumbers), "de_DE.UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Golden);
    // The locale is set only for this case; the de_DE golden is separate because the locale
    // changes the file's content.
    const TLocaleEnvironment locale(c.Locale);
    TfraCountDetails frame(nullptr, Context());
    // A fixed When and User make the file match the goldens byte for byte.
    frame.SetData({.Count = c.Count, .Serials = c.Serials, .When = EncodeDateTime(2024, 3, 1, 9, 30, 0), .User = "Anna"});
    const std::string file = Path(c.Golden);
    Export(frame, file);
    EXPECT_EQ(ReadFile(file), Golden(c.Golden));
  }
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
  // The front entry is the dialog of the first export; each later export asks the same way.
  const TFileChoice& asked = RecordedUI().FFileChoices.front();
  EXPECT_EQ(asked.Mode, TFileChoice::TMode::Save);
  EXPECT_EQ(asked.Title, Translate(QStringLiteral("SaveCSVTitle")));
  EXPECT_EQ(asked.Filters, (QStringList{"CSV files (*.csv)", "PDF files (*.pdf)", "All files (*)"}));
  EXPECT_EQ(asked.DefaultSuffix, QStringLiteral("csv"));
}

// Whatever filter was chosen, the name decides: ".pdf" in any letter case is the report.
TEST_F(CountDetailsFrameTest, ExportGoesByTheNamesExtension) {
  TfraCountDetails frame(nullptr, Context());
  frame.SetData({.Count = StoredCount(),
                 .Serials = MakeSerials(StoredSerialNumbers),
                 .When = EncodeDateTime(2024, 3, 1, 9, 30, 0),
                 .User = "Anna",
                 .Comment = "Till 3; evening"});
  // The upper-case extension checks that ".PDF" is recognised regardless of case.
  const std::string pdf = Path("count.PDF");
  Export(frame, pdf);
  // The path is single-quoted for the shell; -layout keeps each report line's fields on one text
  // line.
  const auto text = RunTool("pdftotext -layout '" + pdf + "' -");
  ASSERT_EQ(text.Status, 0) << text.Output;
  // Each search starts where the previous piece was found, so the pieces must appear in this
  // order.
  std::size_t at = 0;
  for (const char* piece : {"Counting result", " - 1/", "Currency", "EUR", "User", "Anna", "When", "Reference", "4711",
                            "Comment", "Till 3; evening", "Coins", "12.50", "Coin packages", "2.00 x 25", "Summary",
                            "Total", "2277.50", "Serial numbers", "CD7654321"}) {
    at = text.Output.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece << " in\n" << text.Output;
  }
  // A name ending in ".txt" and a name without an extension both fall back to the CSV file.
  for (const char* name : {"count.txt", "count"}) {
    SCOPED_TRACE(name);
    Export(frame, Path(name));
    EXPECT_EQ(ReadFile(Path(name)), Golden("stored-with-serials.csv"));
  }
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
}

// Root passes every permission check; as the unprivileged user, a folder without write
// permission stops the temporary file, as it stops a user's export.
class TUnprivileged {
public:
  // Only an effective root uid is dropped; FWasRoot records whether seteuid succeeded, so the
  // destructor restores root just when it was actually given up.
  TUnprivileged() {
    if (geteuid() == 0) FWasRoot = seteuid(65534) == 0;
  }
  ~TUnprivileged() {
    if (FWasRoot) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }
  TUnprivileged(const TUnprivileged&) = delete;
  TUnprivileged& operator=(const TUnprivileged&) = delete;

private:
  bool FWasRoot = false;
};

// Three refusals are expected: one for a read-only file and one each for a CSV and a PDF in a
// folder that cannot be written.
TEST_F(CountDetailsFrameTest, ExportNeverReplacesAFileItMustNot) {
  TfraCountDetails frame(nullptr, Context());
  frame.SetData({.Count = StoredCount()});
  const std::string kept = Path("kept.csv");
  std::ofstream(kept) << "the user's file";
  // Mode 0444 makes the user's file read-only; the export has to stop with an error and leave its
  // content as it was.
  ASSERT_EQ(chmod(kept.c_str(), 0444), 0);
  Export(frame, kept);
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_TRUE(RecordedUI().FErrors[0].contains(QStringLiteral("read-only"))) << RecordedUI().FErrors[0].toStdString();
  EXPECT_EQ(ReadFile(kept), "the user's file");

  const fs::path folder = Path("locked");
  fs::create_directory(folder);
  for (const char* name : {"old.csv", "old.pdf"}) {
    std::ofstream(folder / name) << "the old export";
    // The old exports stay readable and writable by everyone, so only the folder's missing write
    // permission can stop the export.
    fs::permissions(folder / name, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  }
  // Read and search but no write on the folder: no new entry, not even a temporary file, can be
  // made there.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // Opens the fixture's temporary folder to other users so the unprivileged uid can reach the
  // locked folder.
  ASSERT_EQ(chmod(FDir.path().toLocal8Bit().constData(), 0755), 0);
  {
    // The scope puts the effective uid back to root before the checks and before permissions are
    // restored.
    const TUnprivileged user;
    for (const char* name : {"old.csv", "old.pdf"}) Export(frame, (folder / name).string());
  }
  EXPECT_EQ(RecordedUI().FErrors.size(), 3) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
  for (const char* name : {"old.csv", "old.pdf"}) EXPECT_EQ(ReadFile(folder / name), "the old export") << name;
  // Exactly the two old files remain, so a failed export leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "no temporary file is left";
  // Gives the owner full rights again so the temporary folder can be removed afterwards.
  fs::permissions(folder, fs::perms::owner_all);
}

// Several counts in one report, as the overview prints them: hidden frames append their
// pages on the GUI thread, or hand fills to a worker; both give the same document.
TEST_F(CountDetailsFrameTest, HiddenFramesBuildOneReportOfSeveralCounts) {
  // Each report gets the same fixed printer options and a fixed Today, so the two documents can be
  // compared as text.
  const auto report = [] {
    TRawTableReportOptions options;
    options.Report.Printer = FixedOptions();
    options.Today = [] { return EncodeDate(2025, 3, 3); };
    auto made = std::make_unique<TRawTableReport>(options);
    made->SetTitle("Counting result");
    return made;
  };
  const auto direct = report();
  const auto filled = report();
  // A fresh hidden frame for each count writes the same page both ways: directly into one report
  // and through the fill function into the other.
  for (const IMemDataSet& count : {StoredCount(), LiveStyleCount()}) {
    TfraCountDetails hidden(nullptr, Context());
    hidden.SetData({.Count = count, .User = "Anna"});
    hidden.BuildReport(*direct);
    hidden.ReportFill()(*filled);
  }
  const std::string text = PdfToText(direct->Finish());
  EXPECT_EQ(PdfToText(filled->Finish()), text);
  std::size_t at = 0;
  // The form feed between the counts shows that each count starts its own page, numbered within
  // the whole report.
  for (const char* piece : {" - 1/2", "4711", "Coin packages", "2277.50", "\f", " - 2/2", "Coin containers", "1325.90"}) {
    at = text.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece << " in\n" << text;
  }
}

// A private CUPS scheduler with a queue that writes a file.
class CountDetailsPrintTest : public CountDetailsFrameTest {
protected:
  // Folder of the private scheduler; the start script gets it and the socket is made inside it.
  std::string FCups;
  void SetUp() override {
    CountDetailsFrameTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "kvt-cups-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string then holds the folder's real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FCups = pattern;
    const auto started = RunTool(Script() + " start " + FCups);
    ASSERT_EQ(started.Status, 0) << started.Output;
    setenv("CUPS_SERVER", (FCups + "/cups.sock").c_str(), 1);
    // Passing null makes libcups read its server again, now from CUPS_SERVER, so calls in the test
    // reach the private scheduler.
    cupsSetServer(nullptr);
  }
  void TearDown() override {
    // The scheduler is stopped before its folder is removed; errors from the removal are ignored
    // so TearDown still runs to the end.
    RunTool(Script() + " stop " + FCups);
    unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    std::error_code ignored;
    fs::remove_all(FCups, ignored);
    CountDetailsFrameTest::TearDown();
  }
  static std::string Script() { return KVT_SOURCE_DIR "/tests/PDF/private_cups.sh"; }
  // The print answer is queued before DoPrint, which asks the print dialog at once.
  static void Print(TfraCountDetails& Frame, const TPrintChoice& Choice) {
    RecordedUI().FPrintAnswer = Choice;
    Frame.DoPrint();
    ASSERT_TRUE(RunEventsUntil([&] { return !Frame.PrintJob().Running(); }));
  }
};

TEST_F(CountDetailsPrintTest, PrintsTheReportOnTheChosenQueue) {
  TfraCountDetails frame(nullptr, Context());
  frame.SetData({.Count = StoredCount(), .Serials = MakeSerials(StoredSerialNumbers), .User = "Anna"});
  TPrintChoice choice;
  choice.Queue = QStringLiteral("kvt");
  // Two copies mean the sequence of pieces below has to appear twice in the job's file.
  choice.Copies = 2;
  Print(frame, choice);
  ASSERT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
  // The script waits until the queue has written the job, because Print returns once the job is
  // handed to CUPS.
  const auto waited = RunTool(Script() + " wait " + FCups);
  ASSERT_EQ(waited.Status, 0) << waited.Output;
  const std::string job = FCups + "/out/job.pdf";
  const auto text = RunTool("pdftotext -layout " + job + " -");
  ASSERT_EQ(text.Status, 0) << text.Output;
  std::size_t at = 0;
  for (const char* piece : {"Counting result", " - 1/2", "Anna", "Coins", "2277.50", " - 2/2", "AB1234568",  // copy 1
                            " - 1/2", " - 2/2"}) {                                                         // copy 2
    at = text.Output.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece << " in\n" << text.Output;
  }
  // The queue's paper (the Generic PDF description's default is Letter) is the report's.
  const auto info = RunTool("pdfinfo " + job);
  // 612 x 792 points is Letter, the queue's paper, not a size the report chose itself.
  EXPECT_NE(info.Output.find("612 x 792"), std::string::npos) << info.Output;

  // A queue that refuses jobs: the user hears of it.
  ASSERT_EQ(RunTool("cupsreject kvt").Status, 0);
  Print(frame, choice);
  ASSERT_EQ(RecordedUI().FErrors.size(), 1);
  EXPECT_TRUE(RecordedUI().FErrors[0].contains(QStringLiteral("refused the job"))) << RecordedUI().FErrors[0].toStdString();
}

TEST_F(CountDetailsFrameTest, Screenshots) {
  for (const char* language : {"enEN", "deDE"}) {
    SCOPED_TRACE(language);
    UseLanguage(language);
    TfraCountDetails frame(nullptr, Context());
    frame.SetData({.Count = StoredCount(), .Serials = MakeSerials(StoredSerialNumbers)});
    // The taller frame leaves room for the serial list opened next.
    ShowFrame(frame, 980);
    // The serial list opens without a slide, so FlushEvents is enough before the screenshot.
    frame.FSerials->OpenClose(true);
    FlushEvents();
    // Each language has its own golden image, named with the language code.
    EXPECT_TRUE(MatchesGolden(Screenshot(frame), QStringLiteral("app-countdetails-%1").arg(QLatin1String(language))));
  }
}

}  // namespace
}  // namespace kvt::test
