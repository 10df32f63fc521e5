// The count overview with the devices and the outputs: the scale's stored counts downloaded
// from kvt-scale-sim (progress, memory cleared once stored, kept on the Ctrl key, failures
// part-way, a pulled cable, a count byte beyond the scale's slots), a money counter's report
// from kvt-counter-sim viewed with its serial numbers, and the export and the print of the
// checked approved counts.

#include <cups/cups.h>

#include <QLabel>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "App/OverviewTestSupport.h"
#include "App/UnitCountDetailsFrame.h"
#include "App/UnitBackups.h"
#include "App/UnitCountDownload.h"
#include "App/UnitExportCSVOptions.h"
#include "App/UnitSerialList.h"
#include "DataSet/UnitFormat.h"
#include "PDF/PDFTestSupport.h"
#include "Store/CountStoreTestSupport.h"
#include "Store/UnitCountStorage.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// The rows the store holds with a SOURCE, counted.
int RowsOf(TMSDatabase4720& Store, std::string_view Source) {
  int rows = 0;
  const IMemDataSet list = Store.CountListWithoutDetails();
  for (TMemRecord* rec : list->All())
    if (rec->GetAnsiStringFieldN("SOURCE").view() == Source) ++rows;
  return rows;
}

class OverviewDownload : public OverviewProgram {
protected:
  // The frame on the modules; the texts its header showed while downloading are kept.
  std::unique_ptr<TfraCountOverview> MakeFrame(TBackupService* Backups = nullptr) {
    TFrameContext context = Context();
    context.Backups = Backups;
    auto frame = std::make_unique<TfraCountOverview>(nullptr, context);
    TCountDownload* download = frame->Download();
    EXPECT_NE(download, nullptr);
    auto shown = download->FOnProgress;
    download->FOnProgress = [this, shown, f = frame.get()](int Current, int Total) {
      shown(Current, Total);
      FHeaders.push_back(f->lblToBeApproved->text().toStdString());
    };
    return frame;
  }
  // Waits until the download started on the scale's last connection has ended.
  static bool Downloaded(const TfraCountOverview& Frame) {
    return RunEventsUntil([&] {
      const TCountDownload& d = *Frame.Download();
      return !d.AwaitsScale() && !d.Running() && !Frame.Loading();
    });
  }
  std::string LastFrames(std::size_t N) {
    const std::vector<std::string> frames = History();
    std::string last;
    for (std::size_t i = frames.size() > N ? frames.size() - N : 0; i < frames.size(); ++i)
      last += (last.empty() ? "" : "; ") + frames[i];
    return last;
  }
  bool HistoryHas(std::string_view Frame) {
    const std::vector<std::string> frames = History();
    return std::find(frames.begin(), frames.end(), Frame) != frames.end();
  }
  std::vector<std::string> FHeaders;
};

// The three counts of the sample: the header counts them, they are stored as the scale's
// with the scale's dates and shown as waiting (their audit rows say they were downloaded),
// and then the scale's memory is cleared and it is unlocked; a backup follows.
TEST_F(OverviewDownload, TheScalesCountsAreStoredThenItsMemoryIsClearedAndItIsUnlocked) {
  ASSERT_NO_FATAL_FAILURE(StartScale({"--counts", Sample("counts-sample.json")}));
  StartModules();
  TBackupServiceOptions options = BackupServiceOptionsOf(FModules->Settings(), FModules->Store().Settings());
  options.Folder = FDir->Path() / "backups";
  TBackupService backups(options);
  auto frame = MakeFrame(&backups);
  ASSERT_TRUE(Downloaded(*frame));
  EXPECT_EQ(FHeaders, (std::vector<std::string>{"To be approved: count 0 of 3", "To be approved: count 1 of 3",
                                                "To be approved: count 2 of 3"}));
  EXPECT_EQ(frame->lblToBeApproved->text(), QStringLiteral("To be approved: the counts of the scale are downloaded"));
  EXPECT_EQ(RowsOf(FModules->Store(), "4720"), 3);
  EXPECT_TRUE(RunEventsUntil([&] { return frame->WaitingIDs().size() == 3; }));
  EXPECT_EQ(LastFrames(2), "clear; unlock");
  EXPECT_EQ(Status("locked"), "no");
  EXPECT_EQ(Status("counts"), "0");
  // The first count is dated as the scale dated it.
  TDateTime first = 0;
  const IMemDataSet list = FModules->Store().CountListWithoutDetails();
  for (TMemRecord* rec : list->All())
    first = first == 0 ? DecodeWhen(rec->GetIntFieldN("WHEN")) : std::min(first, DecodeWhen(rec->GetIntFieldN("WHEN")));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", first), "2024-05-21 10:30:15");
  EXPECT_FALSE(frame->IsBusy());
  std::vector<std::string> events;
  const IMemDataSet audit = FModules->Store().AuditList();
  for (TMemRecord* rec : audit->All()) events.push_back(rec->GetUtf8FieldNC("EVENT"));
  EXPECT_EQ(events, std::vector<std::string>(3, "count_downloaded"));
  ASSERT_TRUE(RunEventsUntil([&] { return !backups.Busy(); }, 60s));
  const std::vector<TBackupInfo> made = ListBackups(backups.Options().Folder, backups.Stem());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Counts, 3);
}

// The Ctrl key held: the counts are stored and the scale keeps them.
TEST_F(OverviewDownload, TheCtrlKeyKeepsTheScalesMemory) {
  RecordedUI().FControlDown = true;
  ASSERT_NO_FATAL_FAILURE(StartScale({"--counts", Sample("counts-sample.json")}));
  StartModules();
  auto frame = MakeFrame();
  ASSERT_TRUE(Downloaded(*frame));
  EXPECT_EQ(RowsOf(FModules->Store(), "4720"), 3);
  EXPECT_FALSE(HistoryHas("clear"));
  EXPECT_EQ(LastFrames(1), "unlock");
  EXPECT_EQ(Status("counts"), "3");
  EXPECT_EQ(Status("locked"), "no");
}

// A read that fails part-way (the third count's block is not the one asked for, a block's trailer
// garbled) stores nothing and unlocks; a failed clear unlocks, and the download after a pulled cable stores no count
// twice.
struct TDownloadFault {
  const char* Name;
  const char* Fault;
  int RowsAfterFault;
  bool Replug;
};

class OverviewDownloadFault : public OverviewDownload, public ::testing::WithParamInterface<TDownloadFault> {};

TEST_P(OverviewDownloadFault, StoresNothingTwiceAndAlwaysUnlocks) {
  const TDownloadFault& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartScale({"--counts", Sample("counts-sample.json")}));
  ASSERT_EQ(Control(std::string("fault ") + c.Fault).substr(0, 2), "OK");
  StartModules();
  auto frame = MakeFrame();
  TCountDownload& download = *frame->Download();
  ASSERT_TRUE(Downloaded(*frame));
  EXPECT_EQ(LastFrames(1), "unlock");
  EXPECT_EQ(Status("locked"), "no");
  EXPECT_EQ(RowsOf(FModules->Store(), "4720"), c.RowsAfterFault);
  if (!c.Replug) {
    EXPECT_EQ(Status("counts"), "3") << "the scale keeps its counts";
    return;
  }
  ASSERT_EQ(Control("unplug").substr(0, 2), "OK");
  ASSERT_TRUE(RunEventsUntil([&] { return download.AwaitsScale(); }));
  ASSERT_EQ(Control("plug").substr(0, 2), "OK");
  ASSERT_TRUE(RunEventsUntil([&] { return !download.AwaitsScale(); }));
  ASSERT_TRUE(Downloaded(*frame)) << LastFrames(12);
  EXPECT_EQ(RowsOf(FModules->Store(), "4720"), 3);
  EXPECT_EQ(LastFrames(1), "unlock");
  EXPECT_EQ(Status("locked"), "no");
  EXPECT_EQ(Status("counts"), "0");
}

INSTANTIATE_TEST_SUITE_P(Faults, OverviewDownloadFault,
                         ::testing::Values(TDownloadFault{"ReadFails", "block-out-of-range cmd=read skip=12 count=1", 0, false},
                                           TDownloadFault{"TrailerGarbled", "corrupt-trailer cmd=read skip=2 count=1", 0, false},
                                           TDownloadFault{"ClearFails", "corrupt-trailer cmd=clear count=1", 3, true}),
                         [](const ::testing::TestParamInfo<TDownloadFault>& Info) { return std::string(Info.param.Name); });

// The cable pulled in the middle of the first count's block (the machine data is the first
// read): the download fails and says so, stores nothing, and the scale stays locked while it
// is away; once it is back the next download stores the three counts, clears and unlocks it.
TEST_F(OverviewDownload, ACablePulledMidReadFailsTheDownloadAndTheScaleIsUnlockedOnceBack) {
  ASSERT_NO_FATAL_FAILURE(StartScale({"--counts", Sample("counts-sample.json")}));
  ASSERT_EQ(Control("fault unplug-after cmd=read skip=1 count=1 arg=40").substr(0, 2), "OK");
  StartModules();
  auto frame = MakeFrame();
  TCountDownload& download = *frame->Download();
  const QString failed = QStringLiteral("To be approved: the counts of the scale could not be downloaded; the scale keeps them");
  ASSERT_TRUE(RunEventsUntil([&] { return frame->lblToBeApproved->text() == failed; })) << LastFrames(8);
  EXPECT_FALSE(download.Running());
  EXPECT_EQ(Status("plugged"), "no");
  EXPECT_EQ(RowsOf(FModules->Store(), "4720"), 0);

  ASSERT_EQ(Control("plug").substr(0, 2), "OK");
  ASSERT_TRUE(RunEventsUntil([&] { return !download.AwaitsScale(); }));
  ASSERT_TRUE(Downloaded(*frame)) << LastFrames(12);
  EXPECT_EQ(RowsOf(FModules->Store(), "4720"), 3);
  EXPECT_EQ(LastFrames(2), "clear; unlock");
  EXPECT_EQ(Status("locked"), "no");
  EXPECT_EQ(Status("counts"), "0");
  EXPECT_EQ(frame->lblToBeApproved->text(), QStringLiteral("To be approved: the counts of the scale are downloaded"));
}

// The scale's count byte says 200: its 30 slots are read, and 30 counts stored.
TEST_F(OverviewDownload, ACountByteBeyondTheSlotsReadsThirtyCounts) {
  std::ostringstream counts;
  counts << R"({"counts":[)";
  for (int i = 0; i < 30; ++i)
    counts << (i ? "," : "") << R"({"date":"2024-05-21","time":"10:)" << (10 + i)
           << R"(:00","reference":)" << (100 + i) << R"(,"records":[{"type":"Coin","denomination":0.50,"count":)"
           << (10 + i) << "}]}";
  counts << "]}";
  ASSERT_NO_FATAL_FAILURE(StartScale());
  ASSERT_EQ(Control("counts " + counts.str()), "OK 30");
  ASSERT_EQ(Control("poke 0x801F C8"), "OK");
  ASSERT_EQ(Status("counts"), "200");
  StartModules();
  auto frame = MakeFrame();
  ASSERT_TRUE(Downloaded(*frame));
  EXPECT_EQ(FHeaders.size(), 30u);
  EXPECT_EQ(FHeaders.back(), "To be approved: count 29 of 30");
  EXPECT_EQ(RowsOf(FModules->Store(), "4720"), 30);
  EXPECT_TRUE(RunEventsUntil([&] { return frame->WaitingIDs().size() == 30; }));
  EXPECT_EQ(LastFrames(2), "clear; unlock");
}

// A money counter's report: one new row, and View shows the count with its serial numbers.
TEST_F(OverviewDownload, AMoneyCountersCountIsViewedWithItsSerials) {
  ASSERT_NO_FATAL_FAILURE(StartCounter());
  StartModules();
  ASSERT_TRUE(RunEventsUntil([&] { return FModules->PrinterLink()->Connected(); }));
  auto frame = std::make_unique<TfraCountOverview>(nullptr, Context());
  frame->resize(1000, 700);
  frame->show();
  ASSERT_TRUE(Settled(*frame));
  EXPECT_TRUE(frame->WaitingIDs().empty());
  EXPECT_EQ(Control("print 3590").substr(0, 3), "OK ");
  ASSERT_TRUE(RunEventsUntil([&] { return frame->WaitingIDs().size() == 1 && !frame->Loading(); }));
  EXPECT_EQ(RowsOf(FModules->Store(), "3590"), 1);

  TDataSetList& waiting = *frame->FCountsListNew;
  waiting.setCurrentIndex(waiting.model()->index(0, 0));
  ASSERT_NE(waiting.FocusedLine(), nullptr);
  ASSERT_TRUE(RunEventsUntil([&] { return frame->FViewAppr->Enabled(); }));
  frame->FApproveBar->Press(*frame->FViewAppr);
  TfraCountDetails* view = frame->DetailsView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(view->geometry(), frame->rect());
  ASSERT_NE(view->FSerials, nullptr);
  EXPECT_EQ(view->FSerials->GetRecordCount(), 3);
  view->DoClose();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(frame->DetailsView(), nullptr);
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
}

// ---- export and print of the checked approved counts -----------------------------------------

class OverviewOutput : public OverviewProgram {
protected:
  // Three approved counts of March 2026 with comments; the frame shows this year.
  void MakeCounts() {
    TMSDatabase4720& store = FModules->Store();
    const char* comments[] = {"first; with a separator", "second", "third"};
    for (int i = 0; i < 3; ++i) {
      IMemDataSet count = MakeCount(EncodeDateTime(2026, 3, 10 + i, 9, 0, 0), 2 + i, u"EUR");
      const int32_t id = StoreCount(store, count, "3590");
      store.SerialInsert(id, "EUR", "SN" + std::to_string(1000 + i), 2000);
      const IMemDataSet rows = store.CountListEmpty();
      TMemRecord* rec = rows->AddRecord();
      rec->SetIntFieldN("ID", id);
      rec->SetIntFieldN("STATUS", 2);
      rec->SetAnsiStringFieldN("COMMENT", comments[i]);
      store.CountUpdate(rec, false);
      FIDs.push_back(id);
    }
  }
  std::unique_ptr<TfraCountOverview> MakeFrame(TBackupService* Backups = nullptr) {
    TFrameContext context = Context();
    context.Backups = Backups;
    auto frame = std::make_unique<TfraCountOverview>(nullptr, context);
    frame->SetTodaySource([] { return EncodeDate(2026, 3, 15); });
    EXPECT_TRUE(Settled(*frame));
    // The second count unchecked.
    for (TMemRecord* rec : frame->FCountsListDone->AllNodes())
      if (rec->GetIntFieldN("ID") == FIDs[1]) frame->FCountsListDone->SetChecked(rec, dlUnchecked);
    return frame;
  }
  std::string Path(const char* Name) const { return (FDir->Path() / Name).string(); }
  static std::string ReadAll(const std::string& File) {
    std::ifstream in(File, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<int32_t> FIDs;
};

// Export writes the checked rows as the list shows them, each cell its own (a ";" in a
// comment stays in its cell), to a text file and to a workbook.
TEST_F(OverviewOutput, ExportHoldsOnlyTheCheckedRows) {
  StartModules();
  MakeCounts();
  auto frame = MakeFrame();
  ASSERT_EQ(frame->CheckedApprovedIDs().size(), 2u);
  const std::string csv = Path("checked.csv"), xlsx = Path("checked.xlsx");
  for (const auto& [format, file] : {std::pair{TExportFileFormat::CSV, csv}, std::pair{TExportFileFormat::Excel, xlsx}}) {
    RecordedUI().FDialogHandlers << [format](QDialog& Dialog) {
      auto& options = dynamic_cast<TfrmExportCSVOptions&>(Dialog);
      options.SetFileFormat(format);
      options.SetSeparator(u';');
      options.SetEncoding("UTF-8");
      return int(QDialog::Accepted);
    };
    RecordedUI().FFileAnswers << QString::fromStdString(file);
    frame->FCountsBar->Press(*frame->FExport);
    ASSERT_TRUE(RunEventsUntil([&] { return !frame->ExportJob().Running(); }));
  }
  ASSERT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
  const std::string text = ReadAll(csv);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "Date;Time;Currency;Bank;Total;Reference;Comment;User");
  EXPECT_NE(text.find("\"first; with a separator\""), std::string::npos) << text;
  EXPECT_NE(text.find(";third;"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;

  // The workbook, read by an independent reader.
  const std::string script = "import openpyxl,sys\n"
                             "ws=openpyxl.load_workbook(sys.argv[1])['Data']\n"
                             "for r in ws.iter_rows(values_only=True): print('|'.join('' if v is None else str(v) for v in r))\n";
  const auto read = RunTool("/usr/bin/python3 -c \"" + script + "\" " + xlsx);
  ASSERT_EQ(read.Status, 0) << read.Output;
  EXPECT_EQ(std::count(read.Output.begin(), read.Output.end(), '\n'), 3) << read.Output;
  EXPECT_NE(read.Output.find("first; with a separator"), std::string::npos) << read.Output;
  EXPECT_EQ(read.Output.find("second"), std::string::npos) << read.Output;
}

// Print sends one document with the details of the checked counts, on the chosen queue of a
// private CUPS scheduler.
TEST_F(OverviewOutput, PrintHoldsOnlyTheCheckedCounts) {
  std::string pattern = (fs::temp_directory_path() / "kvt-cups-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string cups = pattern, script = KVT_SOURCE_DIR "/tests/PDF/private_cups.sh";
  const auto started = RunTool(script + " start " + cups);
  ASSERT_EQ(started.Status, 0) << started.Output;
  setenv("CUPS_SERVER", (cups + "/cups.sock").c_str(), 1);
  cupsSetServer(nullptr);

  StartModules();
  MakeCounts();
  auto frame = MakeFrame();
  TPrintChoice choice;
  choice.Queue = QStringLiteral("kvt");
  RecordedUI().FPrintAnswer = choice;
  frame->FCountsBar->Press(*frame->FPrint);
  EXPECT_EQ(RecordedUI().FPrintDialogs, 1);
  ASSERT_TRUE(RunEventsUntil([&] { return !frame->PrintJob().Running(); }));
  EXPECT_TRUE(RecordedUI().FErrors.isEmpty()) << RecordedUI().FErrors.join(QLatin1Char('\n')).toStdString();
  const auto waited = RunTool(script + " wait " + cups);
  EXPECT_EQ(waited.Status, 0) << waited.Output;
  const auto text = RunTool("pdftotext -layout " + cups + "/out/job.pdf -");
  EXPECT_EQ(text.Status, 0) << text.Output;

  RunTool(script + " stop " + cups);
  unsetenv("CUPS_SERVER");
  cupsSetServer(nullptr);
  std::error_code ignored;
  fs::remove_all(cups, ignored);

  EXPECT_NE(text.Output.find("first; with a separator"), std::string::npos) << text.Output;
  EXPECT_NE(text.Output.find("SN1000"), std::string::npos) << text.Output;
  EXPECT_NE(text.Output.find("third"), std::string::npos) << text.Output;
  EXPECT_NE(text.Output.find("SN1002"), std::string::npos) << text.Output;
  EXPECT_EQ(text.Output.find("SN1001"), std::string::npos) << text.Output;
}

}  // namespace
}  // namespace kvt::test
