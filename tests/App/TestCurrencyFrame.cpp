// The currency frame as the operator uses it: against kvt-scale-sim on a declared
// pseudo-terminal (the real bus, timer service, serial port service, scale handler and GUI
// router), with a private data directory whose official list equals the scale's table.
// Reading, writing back only what changed, the firmware check, failures in the middle of a
// write, the merge with a differing list, files, edits, leaving and closing while busy,
// and screenshots of the three grids.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSaveFile>

#include <filesystem>
#include <fstream>

#include "App/AppTestSupport.h"
#include "App/UnitCurrencyFrame.h"
#include "App/UnitDownload.h"
#include "App/UnitFrameTable.h"
#include "App/UnitImages.h"
#include "App/UnitMain.h"
#include "App/UnitSettingsFrame.h"
#include "App/UnitTranslate.h"
#include "DataSet/UnitDataSetIO.h"
#include "Device/DeviceTestSupport.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "Device/Serial/UnitSerialHandler.h"
#include "MessageSystem/UnitFramework.h"
#include "MessageSystem/UnitMessageSystemQt.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitFlatStyle.h"
#include "tools/scale-sim/SimHarness.h"

namespace kvt::test {
namespace {

using namespace std::chrono_literals;

void WriteBytes(const QString& Name, const QByteArray& Bytes) {
  QDir().mkpath(QFileInfo(Name).absolutePath());
  QSaveFile file(Name);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(Bytes);
  ASSERT_TRUE(file.commit());
}

QByteArray AsBytes(std::span<const uint8_t> Bytes) {
  return QByteArray(reinterpret_cast<const char*>(Bytes.data()), qsizetype(Bytes.size()));
}

// The official list as the settings' download keeps it: the table and its version text.
void WriteOfficialList(const IMemDataSet& Table, const char* Version = "2026-11-01 (EUR, GBP)") {
  WriteBytes(DenominationsFile(), StoredZip({{QStringLiteral("denoms.mds"), AsBytes(SaveDataSetToBytes(Table))},
                                             {QStringLiteral("denoms.txt"), Version}}));
}

bool SameTable(std::span<const uint8_t> A, std::span<const uint8_t> B) {
  return A.size() == B.size() && A.size() >= TWritePlan::WritableEnd &&
         std::equal(A.begin(), A.begin() + TWritePlan::WritableEnd, B.begin());
}

TDenom4720* FindDenom(const IMemDataSet& Table, std::string_view Currency, uint8_t Typ, double Value) {
  for (TMemRecord* r : Table->All()) {
    auto* d = static_cast<TDenom4720*>(r);
    if (d->GetCurrency() == Currency && d->GetTyp() == Typ && std::abs(d->GetDenomValue() - Value) < 1e-9) return d;
  }
  return nullptr;
}

// Every field of every record, in key order, as text.
std::vector<std::string> FieldTexts(const IMemDataSet& Table) {
  std::vector<std::string> texts;
  std::vector<TMemRecord*> records;
  for (TMemRecord* r : Table->All()) records.push_back(r);
  std::sort(records.begin(), records.end(), [](TMemRecord* A, TMemRecord* B) {
    return static_cast<TDenom4720*>(A)->GetKey() < static_cast<TDenom4720*>(B)->GetKey();
  });
  for (TMemRecord* r : records) {
    std::string line;
    for (int f = 0; f < Table->GetFieldCount(); ++f)
      line += Table->GetFieldName(f) + "=" + (r->GetNull(f) ? std::string("null") : r->GetUtf8FieldC(f)) + ";";
    texts.push_back(line);
  }
  return texts;
}

class CurrencyFrameTest : public TAppTest {
protected:
  void SetUp() override {
    ResetRecordedUI();
    ResetTranslations();
    SetTranslationLanguage(QStringLiteral("enEN"));
    TDI4720DeviceStatus::Reset();
    FPorts = FTemp.Path() / "ports.d";
    std::filesystem::create_directories(FPorts);
    WriteOfficialList(TDenom4720::LoadFromImage(SimImage(4720)));
  }
  void TearDown() override {
    FFrame.reset();
    if (FFramework) {
      FFramework->Bus().ShutDown();
      StopGUIRouting();
      FDriver.reset();
      FFramework->ShutDown();
      FFramework.reset();
    }
    FControl.reset();
    FSim.reset();
    QFile::remove(DenominationsFile());
    TDI4720DeviceStatus::Reset();
    SetTranslationLanguage(QStringLiteral("enEN"));
  }

  // The program's modules the frame talks through, and the simulated scale.
  void StartScale(std::vector<std::string> Args = {}, bool Fast = true) {
    std::vector<std::string> args = {"--ports-dir", FPorts.string(), "--control", (FTemp.Path() / "ctl").string()};
    if (Fast) args.push_back("--fast");
    args.insert(args.end(), Args.begin(), Args.end());
    FSim = std::make_unique<simtest::TSimProcess>(KVT_SCALE_SIM, args);
    ASSERT_TRUE(FSim->ReadLine(10s).has_value()) << "the simulator printed no device path";
    FControl = std::make_unique<simtest::TControlClient>(FTemp.Path() / "ctl");

    TFrameworkOptions framework;
    framework.LogBaseName = (FTemp.Path() / "log" / "kvt").string();
    framework.MirrorLogToStderr = qEnvironmentVariableIsSet("KVT_TEST_LOG");
    if (framework.MirrorLogToStderr) framework.LogLevel = llVerbose;
    FFramework = std::make_unique<TFramework>(framework);
    FDriver = std::make_unique<TMainThreadQtDriver>(*FFramework->Bus().MainThreadEndPoint());
    qputenv("KVT_PORTS_DIR", QByteArray::fromStdString(FPorts.string()));
    StartSerialService();
    TDI4720HandlerOptions options;
    options.Ports.root = FTemp.Path() / "no-sysfs";
    options.Ports.declaredDir = FPorts;
    options.ConnectDelay = 50ms;
    options.ReconnectDelay = 20ms;
    options.ReplyTimeout = 60s;
    options.ResetReplyTimeout = FResetReplyTimeout;
    StartDI4720Handler(std::move(options));
    StartGUIRouting();
  }
  TFrameContext Context() const {
    TFrameContext context;
    if (FFramework) context.Router = GUIHandler().get();
    return context;
  }
  void MakeFrame() {
    FFrame = std::make_unique<TfraCurrency>(nullptr, Context());
    FFrame->resize(1200, 610);  // the main window's client area
  }
  // The frame after its automatic first read.
  void ReadByItself() {
    MakeFrame();
    ASSERT_TRUE(RunEventsUntil([&] { return FFrame->State() == dcConnected && FFrame->Denominations(); }, 30s))
        << "no automatic read; state " << int(FFrame->State());
  }
  bool Idle() { return RunEventsUntil([&] { return FFrame->State() == dcConnected; }, 30s); }
  // Writes and waits until the scale, reset, is back.
  bool WriteAndWait() {
    FFrame->DoSaveToMS();
    return RunEventsUntil([&] { return FFrame->State() == dcWriteTable; }, 5s) && Idle();
  }

  std::string Control(const std::string& Line) { return FControl->Command(Line); }
  bool ScaleLocked() { return Control("status").find("locked=yes") != std::string::npos; }
  // The frames the scale received since the last clearing (which Clear does now).
  std::vector<std::string> History(bool Clear = true) {
    const std::string reply = Control("history");
    if (Clear) Control("history clear");
    std::vector<std::string> frames;
    std::stringstream in(reply.substr(std::min<std::size_t>(3, reply.size())));
    for (std::string frame; std::getline(in, frame, ';');) {
      frame.erase(0, frame.find_first_not_of(' '));
      frame.erase(frame.find_last_not_of(' ') + 1);
      if (!frame.empty()) frames.push_back(frame);
    }
    return frames;
  }
  static int Count(const std::vector<std::string>& Frames, std::string_view Prefix) {
    return int(std::count_if(Frames.begin(), Frames.end(), [&](const std::string& F) { return F.rfind(Prefix, 0) == 0; }));
  }
  std::vector<uint8_t> Memory(int Address, int Length) {
    const std::string reply = Control("memory " + std::to_string(Address) + " " + std::to_string(Length));
    std::vector<uint8_t> bytes;
    std::string hex;
    for (char c : reply.substr(std::min<std::size_t>(2, reply.size())))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  // The image the frame would write now.
  std::vector<uint8_t> FrameImage() {
    return TDenom4720::ToBytes(FFrame->Denominations(), FFrame->Denominations()->GetTimestamp(), 4720);
  }
  QString Status() const { return FFrame->lblStatus->text(); }
  bool Marked() const { return Status().contains(TranslateText(QStringLiteral("Changed_Not_Saved"))); }
  // Checks or unchecks a denomination's row as the operator's click does.
  void CheckDenomination(std::string_view Currency, uint8_t Typ, double Value, bool Active) {
    FFrame->FocusCurrency(Currency);
    const TDenom4720* d = FindDenom(FFrame->Denominations(), Currency, Typ, Value);
    ASSERT_NE(d, nullptr);
    for (TMemRecord* row : FFrame->FDenomList->AllNodes())
      if (row->GetIntField(1) == d->GetKey()) return FFrame->FDenomList->SetChecked(row, Active ? dlChecked : dlUnchecked);
    FAIL() << "no row";
  }
  QString TempFile(const char* Name) const { return QString::fromStdString((FTemp.Path() / Name).string()); }

  simtest::TTempDir FTemp;
  // How long the handler waits for the restarted scale's confirmation of a reset.
  std::chrono::milliseconds FResetReplyTimeout = 120s;
  std::filesystem::path FPorts;
  std::unique_ptr<simtest::TSimProcess> FSim;
  std::unique_ptr<simtest::TControlClient> FControl;
  std::unique_ptr<TFramework> FFramework;
  std::unique_ptr<TMainThreadQtDriver> FDriver;
  std::unique_ptr<TfraCurrency> FFrame;
};

// The first read happens by itself once the scale is there; the table equals the official
// list, so nothing is asked and nothing is marked. Saving it to a file keeps it unmarked.
TEST_F(CurrencyFrameTest, AutomaticReadShowsTheScalesTable) {
  StartScale();
  ReadByItself();
  EXPECT_TRUE(RecordedUI().FMessages.isEmpty()) << RecordedUI().FMessages.join(QLatin1Char('|')).toStdString();
  std::vector<std::string> currencies;
  for (TMemRecord* row : FFrame->FCurrencyList->AllNodes()) currencies.emplace_back(row->ViewAnsiStringField(0));
  EXPECT_EQ(currencies, (std::vector<std::string>{"EUR", "GBP"}));
  const TDenom4720* note500 = FindDenom(FFrame->Denominations(), "EUR", ItemNote, 500);
  ASSERT_NE(note500, nullptr);
  EXPECT_FALSE(note500->GetNewActive());
  // EUR has active and inactive denominations: its box is mixed; GBP's all active.
  EXPECT_EQ(FFrame->FCurrencyList->IsChecked(FFrame->FCurrencyList->GetRecordFromRow(0)), dlMixed);
  EXPECT_EQ(FFrame->FCurrencyList->IsChecked(FFrame->FCurrencyList->GetRecordFromRow(1)), dlChecked);
  EXPECT_TRUE(Status().startsWith(TranslateText(QStringLiteral("Load_Status_1")))) << Status().toStdString();
  EXPECT_TRUE(Status().contains(QStringLiteral("15-03-2024")));
  EXPECT_FALSE(Marked());
  EXPECT_FALSE(ScaleLocked());
  EXPECT_TRUE(SameTable(FrameImage(), SimImage(4720))) << "the table read rebuilds the scale's image";
  EXPECT_FALSE(FFrame->pnlSettings->isHidden()) << "the 4720's CC option";
  EXPECT_TRUE(FFrame->FSaveToDevice->Enabled());

  RecordedUI().FFileAnswers << TempFile("backup.mds");
  FFrame->DoBackup();
  EXPECT_TRUE(QFile::exists(TempFile("backup.mds")));
  EXPECT_FALSE(Marked()) << "a backup is no change of the table";
}

// One denomination made active: only the block holding its entry is written, then the
// scale is reset; its memory has the bit, and a fresh read shows no difference.
TEST_F(CurrencyFrameTest, OneChangeIsWrittenAloneThenTheScaleResets) {
  StartScale();
  ReadByItself();
  // The operator's edit of the 500-euro note's calibrated weight (version 1).
  FFrame->FocusCurrency("EUR");
  const TDenom4720* note = FindDenom(FFrame->Denominations(), "EUR", ItemNote, 500);
  ASSERT_NE(note, nullptr);
  for (TMemRecord* row : FFrame->FDenomList->AllNodes())
    if (row->GetIntField(1) == note->GetKey() && row->GetByteField(2) == 1) FFrame->FDenomList->UpdateView(row, false);
  FFrame->FDenomList->ForceOnChange();
  const IMemDataView& details = FFrame->FDetailList->DataView();
  ASSERT_NE(details->GetRecord(int32_t(1)), nullptr);
  details->SetEditString(details->GetRecord(int32_t(1)), 2, u"1.25");
  EXPECT_EQ(note->GetDoubleFieldNC("WeightCal1"), 1.25);
  EXPECT_TRUE(Marked());
  const std::vector<uint8_t> image = FrameImage();
  const std::optional<TWritePlan> plan = TWritePlan::Make(SimImage(4720), image);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->BlocksTotal(), 1);
  const TMemoryWrite expected = plan->Writes().front();
  History();

  ASSERT_TRUE(WriteAndWait());
  const std::vector<std::string> frames = History();
  EXPECT_EQ(Count(frames, "write"), 1);
  EXPECT_EQ(Count(frames, Format("write %4.4X %d accepted", expected.Start, int(expected.Data.size()))), 1)
      << ::testing::PrintToString(frames);
  const auto write = std::find_if(frames.begin(), frames.end(), [](const std::string& F) { return F.rfind("write", 0) == 0; });
  EXPECT_EQ(std::count(write, frames.end(), "reset"), 1) << "the reset follows the write";
  EXPECT_EQ(Memory(expected.Start, int(expected.Data.size())), expected.Data) << "the scale's memory holds the change";
  EXPECT_FALSE(Marked());
  EXPECT_FALSE(ScaleLocked());

  FFrame->DoLoadFromMS();
  ASSERT_TRUE(RunEventsUntil([&] { return FFrame->State() == dcReadTable; }, 5s) && Idle());
  EXPECT_TRUE(SameTable(FrameImage(), image)) << "a fresh read shows no difference";
  EXPECT_FALSE(Marked());
}

// Both models: an unchanged table writes nothing (the 4720 its CC option only) and resets.
TEST_F(CurrencyFrameTest, UnchangedTableWritesNothing) {
  for (const char* model : {"4720", "4710"}) {
    SCOPED_TRACE(model);
    if (FFramework) TearDown(), SetUp();
    if (std::string(model) == "4710") WriteOfficialList(TDenom4720::LoadFromImage(SimImage(4710)));
    StartScale({"--model", model});
    ReadByItself();
    EXPECT_TRUE(RecordedUI().FMessages.isEmpty()) << RecordedUI().FMessages.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(Marked());
    History();
    ASSERT_TRUE(WriteAndWait());
    const std::vector<std::string> frames = History();
    EXPECT_EQ(Count(frames, "write"), 0) << ::testing::PrintToString(frames);
    EXPECT_EQ(Count(frames, "reset"), 1);
    EXPECT_EQ(Count(frames, "cc-"), std::string(model) == "4720" ? 1 : 0);
    EXPECT_FALSE(ScaleLocked());
  }
}

// A scale whose firmware is too old is told so before anything is locked or written.
TEST_F(CurrencyFrameTest, FirmwareBelowTheMinimumWritesNothing) {
  StartScale({"--firmware", "1.50"});
  ReadByItself();
  CheckDenomination("EUR", ItemNote, 500, true);
  History();
  FFrame->DoSaveToMS();
  ASSERT_TRUE(Idle());
  ASSERT_EQ(RecordedUI().FMessages.size(), 1);
  EXPECT_TRUE(RecordedUI().FMessages[0].contains(QStringLiteral("2.00")) &&
              RecordedUI().FMessages[0].contains(QStringLiteral("1.50")))
      << RecordedUI().FMessages[0].toStdString();
  const std::vector<std::string> frames = History();
  EXPECT_EQ(Count(frames, "write"), 0);
  EXPECT_EQ(Count(frames, "lock"), 0) << ::testing::PrintToString(frames);
  EXPECT_FALSE(ScaleLocked());
  EXPECT_TRUE(Marked());
}

// A write that fails after its first block: the scale is unlocked (at once, or once it is
// back), the operator learns the table on the scale is incomplete, and writing again
// completes it: at once on No and a new press, or by itself once the scale is back on Yes.
TEST_F(CurrencyFrameTest, FailedWriteUnlocksTellsAndWritesAgain) {
  struct TCase {
    const char* Fault;
    bool Unplugged;
    bool Retry;
  };
  const TCase cases[] = {
      {"fault corrupt-trailer cmd=write skip=1 count=1", false, false},
      {"fault unplug-after cmd=write skip=1 arg=0", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    if (FFramework) TearDown(), SetUp();
    StartScale();
    ReadByItself();
    // The first entry and the fifth: two writes in two 64-byte blocks.
    const std::vector<uint8_t> image = SimImage(4720);
    for (std::size_t offset : {0u, 80u}) {
      const int32_t key = TDenom4720::GetKey(std::span(image).subspan(offset, 20));
      auto* d = static_cast<TDenom4720*>(FFrame->Denominations()->ByInteger(0, key));
      ASSERT_NE(d, nullptr);
      d->SetDoubleFieldNC("WeightCal1", d->GetDoubleFieldNC("WeightCal1") + 0.01);
    }
    const std::vector<uint8_t> wanted = FrameImage();
    ASSERT_EQ(TWritePlan::Make(image, wanted)->BlocksTotal(), 2);
    ASSERT_EQ(Control(c.Fault).rfind("OK", 0), 0u);
    RecordedUI().FConfirmAnswers << c.Retry;

    FFrame->DoSaveToMS();
    ASSERT_TRUE(RunEventsUntil([&] { return !RecordedUI().FMessages.isEmpty(); }, 30s));
    EXPECT_TRUE(RecordedUI().FMessages[0].contains(QStringLiteral("incomplete"))) << RecordedUI().FMessages[0].toStdString();
    if (c.Unplugged) {
      EXPECT_EQ(FFrame->State(), dcUnconnected);
      EXPECT_TRUE(ScaleLocked()) << "nobody could unlock it while the cable was out";
      ASSERT_EQ(Control("plug").rfind("OK", 0), 0u);
    } else {
      EXPECT_TRUE(RunEventsUntil([&] { return !ScaleLocked(); }, 10s)) << "unlocked after the failure";
      EXPECT_EQ(FFrame->State(), dcConnected);
      FFrame->DoSaveToMS();
    }
    // The second write: by the operator's press, or by itself once the scale was back.
    ASSERT_TRUE(RunEventsUntil([&] { return Count(History(false), "reset") == 1; }, 30s))
        << ::testing::PrintToString(History(false)) << " state " << int(FFrame->State());
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(ScaleLocked());
    EXPECT_TRUE(SameTable(Memory(0, int(WeightTableImageSize)), wanted)) << "a read matches";
    EXPECT_FALSE(Marked());
  }
}

// A denomination whose weight the scale cannot hold would be left out of the image: the
// operator is told which before anything is locked. No writes nothing; Yes writes the
// table without it.
TEST_F(CurrencyFrameTest, DenominationsLeftOutAreNamedBeforeTheWrite) {
  StartScale();
  ReadByItself();
  TDenom4720* coin = FindDenom(FFrame->Denominations(), "EUR", ItemCoin, 0.01);
  ASSERT_NE(coin, nullptr);
  const int32_t key = coin->GetKey();
  coin->SetDoubleFieldNC("WeightRef1", 50.001);  // as a table from a file may hold it
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    ResetRecordedUI();
    RecordedUI().FConfirmAnswers << yes;
    History();
    FFrame->DoSaveToMS();
    ASSERT_TRUE(RunEventsUntil([&] { return !RecordedUI().FMessages.isEmpty(); }, 30s));
    EXPECT_TRUE(RecordedUI().FMessages[0].contains(QString::fromStdString(coin->GetDesc())))
        << RecordedUI().FMessages[0].toStdString();
    if (!yes) {
      ASSERT_TRUE(Idle());
      const std::vector<std::string> frames = History();
      EXPECT_EQ(Count(frames, "lock"), 0) << ::testing::PrintToString(frames);
      EXPECT_EQ(Count(frames, "write"), 0);
      EXPECT_EQ(RecordedUI().FMessages.size(), 1);
      continue;
    }
    ASSERT_TRUE(RunEventsUntil([&] { return Count(History(false), "reset") == 1; }, 30s));
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(ScaleLocked());
    const IMemDataSet written = TDenom4720::LoadFromImage(Memory(0, int(WeightTableImageSize)));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->ByInteger(written->GetPrimaryKeyIndex(), key), nullptr) << "written without it";
    EXPECT_NE(FindDenom(written, "EUR", ItemCoin, 0.02), nullptr);
  }
}

// The table went in whole but the scale's restart was not confirmed: the operator learns the
// table is written and how to put it to use, not that the scale still holds the old one.
TEST_F(CurrencyFrameTest, AFailedResetAfterAWholeWriteSaysTheTableIsWritten) {
  FResetReplyTimeout = 3s;  // the restart is never confirmed: the time-out ends the wait
  StartScale();
  ReadByItself();
  TDenom4720* coin = FindDenom(FFrame->Denominations(), "EUR", ItemCoin, 0.01);
  ASSERT_NE(coin, nullptr);
  coin->SetDoubleFieldNC("WeightCal1", 2.5);
  const std::vector<uint8_t> wanted = FrameImage();
  ASSERT_EQ(Control("fault corrupt-trailer cmd=reset count=1").rfind("OK", 0), 0u);
  FFrame->DoSaveToMS();
  ASSERT_TRUE(RunEventsUntil([&] { return !RecordedUI().FErrors.isEmpty(); }, 30s));
  EXPECT_EQ(RecordedUI().FErrors.join(QLatin1Char('|')).toStdString(), TranslateText(QStringLiteral("Scale_Reset_Failed")).toStdString());
  ASSERT_TRUE(RunEventsUntil([&] { return FFrame->State() < dcReadTable; }, 30s));
  EXPECT_FALSE(Marked());
  ASSERT_TRUE(RunEventsUntil([&] { return !ScaleLocked(); }, 30s));
  EXPECT_TRUE(SameTable(Memory(0, int(WeightTableImageSize)), wanted));
}

// A list that differs (one reference weight, one denomination the list lacks): No keeps the
// table as read; Yes brings it up to date, removes what the list lacks and marks it.
TEST_F(CurrencyFrameTest, MergeWithADifferingListAsksOnce) {
  IMemDataSet official = TDenom4720::LoadFromImage(SimImage(4720));
  TDenom4720* coin = FindDenom(official, "EUR", ItemCoin, 0.01);
  ASSERT_NE(coin, nullptr);
  coin->SetDoubleFieldNC("WeightRef1", 2.31);
  FindDenom(official, "GBP", ItemCoin, 0.02)->Free();
  WriteOfficialList(official, "2026-11-01 (EUR, GBP)");
  WriteBytes(TempFile("scale.bin"), AsBytes(SimImage(4720)));
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    ResetRecordedUI();
    MakeFrame();
    RecordedUI().FConfirmAnswers << yes;
    RecordedUI().FFileAnswers << TempFile("scale.bin");
    FFrame->DoRestore();
    ASSERT_EQ(RecordedUI().FMessages.size(), 1) << "one question";
    EXPECT_TRUE(RecordedUI().FMessages[0].contains(QStringLiteral("01-11-2026")));
    const IMemDataSet& table = FFrame->Denominations();
    ASSERT_TRUE(table);
    if (!yes) {
      EXPECT_TRUE(SameTable(FrameImage(), SimImage(4720))) << "no value copied, nothing added or removed";
      EXPECT_TRUE(Status().startsWith(TranslateText(QStringLiteral("Load_Status_0"))));
    } else {
      EXPECT_DOUBLE_EQ(FindDenom(table, "EUR", ItemCoin, 0.01)->GetDoubleFieldNC("WeightRef1"), 2.31);
      EXPECT_EQ(FindDenom(table, "GBP", ItemCoin, 0.02), nullptr);
      EXPECT_EQ(DateToStr(table->GetTimestamp()), "01-11-2026");
      EXPECT_TRUE(Status().startsWith(TranslateText(QStringLiteral("Load_Status_2"))));
    }
    EXPECT_FALSE(Marked()) << "no scale: the mark waits for one";
  }
}

// Files: an image restored, backed up and restored again holds the same entries field for
// field; files that hold no table are refused and the table shown stays.
TEST_F(CurrencyFrameTest, RestoreBackupRestoreKeepsEveryField) {
  MakeFrame();
  WriteBytes(TempFile("scale.bin"), AsBytes(SimImage(4720)));
  WriteBytes(TempFile("empty.bin"), {});
  WriteBytes(TempFile("junk.mds"), "not a table");
  RecordedUI().FFileAnswers << TempFile("scale.bin") << TempFile("backup.mds") << TempFile("backup.mds")
                            << TempFile("empty.bin") << TempFile("junk.mds");
  FFrame->DoRestore();
  ASSERT_TRUE(FFrame->Denominations());
  EXPECT_EQ(FFrame->Denominations()->GetName(), "  EUROPE");
  const std::vector<std::string> first = FieldTexts(FFrame->Denominations());
  FFrame->DoBackup();
  EXPECT_EQ(RecordedUI().FFileChoices.last().DefaultSuffix, QStringLiteral("mds"));
  FFrame->DoRestore();
  EXPECT_EQ(FieldTexts(FFrame->Denominations()), first);
  EXPECT_TRUE(RecordedUI().FMessages.isEmpty());
  const IMemDataSet shown = FFrame->Denominations();
  FFrame->DoRestore();
  FFrame->DoRestore();
  EXPECT_EQ(RecordedUI().FMessages.size(), 2);
  EXPECT_EQ(FFrame->Denominations().get(), shown.get());
  FFrame->DoRestore();  // cancelled: nothing happens
  EXPECT_EQ(FFrame->Denominations().get(), shown.get());
}

// An image restored into a scale that holds another table is written back byte for byte.
TEST_F(CurrencyFrameTest, ImageRestoredIsWrittenBackByteForByte) {
  StartScale({"--table", "none"});
  ReadByItself();
  WriteBytes(TempFile("scale.bin"), AsBytes(SimImage(4720)));
  RecordedUI().FFileAnswers << TempFile("scale.bin");
  FFrame->DoRestore();
  EXPECT_TRUE(Marked());
  ASSERT_TRUE(WriteAndWait());
  EXPECT_TRUE(SameTable(Memory(0, int(WeightTableImageSize)), SimImage(4720)));
  EXPECT_FALSE(Marked());
}

// Edits in the detail grid: values the scale cannot hold are refused with the message and
// leave 0; package contents above 999 are refused before they reach the table.
TEST_F(CurrencyFrameTest, DetailEditsRefuseWhatTheScaleCannotHold) {
  MakeFrame();
  WriteBytes(TempFile("scale.bin"), AsBytes(SimImage(4720)));
  RecordedUI().FFileAnswers << TempFile("scale.bin");
  FFrame->DoRestore();
  FFrame->FocusCurrency("EUR");
  ASSERT_TRUE(FFrame->FDenomList->SelectFirst());
  FFrame->FDenomList->ForceOnChange();
  const TDenom4720* d = FindDenom(FFrame->Denominations(), "EUR", ItemCoin, 0.01);
  ASSERT_NE(d, nullptr);
  const IMemDataView& view = FFrame->FDetailList->DataView();
  ASSERT_TRUE(view->GetRecord(int32_t(1)) && view->GetRecord(int32_t(250)));
  struct TCase {
    int32_t Row;  // 1: the coin's own calibration; 250: its roll
    int Column;
    const char16_t* Text;
    bool Refused;
  };
  const TCase cases[] = {
      {1, 2, u"50", false}, {1, 2, u"50.01", true}, {1, 3, u"0.6", true}, {250, 1, u"1000", true}, {250, 1, u"60", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(QString::fromStdU16String(c.Text).toStdString());
    ResetRecordedUI();
    view->SetEditString(view->GetRecord(c.Row), c.Column, c.Text);
    EXPECT_EQ(RecordedUI().FMessages.size(), c.Refused ? 1 : 0);
  }
  EXPECT_TRUE(view->GetRecord(int32_t(1))->GetNull(2)) << "the refused cell is emptied";
  EXPECT_EQ(d->GetDoubleFieldNC("WeightCal1"), 0) << "50.01 refused";
  EXPECT_EQ(d->GetDoubleFieldNC("SDCal1"), 0);
  EXPECT_EQ(d->GetPackageContent1(250), 60);
  EXPECT_EQ(d->GetPackageSubText1(250), 0) << "the marker stays";
}

// Leaving or closing while the table is written is refused with the reason; a signalled
// close cancels the write, which unlocks the scale, and then the window closes.
TEST_F(CurrencyFrameTest, ClosingDuringAWriteCancelsAndUnlocksFirst) {
  StartScale({}, false);  // at the line's pace, so the write takes a while
  TMainWindowContext context;
  context.Router = GUIHandler().get();
  context.FetchLists = false;
  context.Frames = {FrameOf<TfraCurrency>({.CaptionKey = "Currencies", .Icon = Icon::Currencies, .BarPosition = 1,
                                            .Menu = TMenuName::Edit, .MenuPosition = 1})};
  auto window = std::make_unique<TfrmMain>(context);
  window->show();
  ASSERT_TRUE(window->ShowFrame(typeid(TfraCurrency)));
  auto* frame = dynamic_cast<TfraCurrency*>(window->ActiveFrame());
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(RunEventsUntil([&] { return frame->State() == dcConnected && frame->Denominations(); }, 60s));
  for (TMemRecord* r : frame->Denominations()->All())  // every entry: many writes
    r->SetDoubleFieldNC("WeightCal1", r->GetDoubleFieldNC("WeightCal1") / 2);
  frame->DoSaveToMS();
  ASSERT_TRUE(RunEventsUntil([&] { return frame->lblStatus->text().contains(QStringLiteral(" 2/")); }, 60s))
      << frame->lblStatus->text().toStdString() << " state " << int(frame->State()) << " "
      << RecordedUI().FMessages.join(QLatin1Char('|')).toStdString() << RecordedUI().FErrors.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(frame->IsBusy());
  window->close();
  EXPECT_TRUE(window->isVisible()) << "an ordinary close waits for the write";
  EXPECT_GE(RecordedUI().FBeeps, 1);

  SetProgramEnding();
  window->close();
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(RunEventsUntil([&] { return !window->isVisible(); }, 30s)) << "closed once the write was cancelled";
  EXPECT_FALSE(ScaleLocked());
}

// Screenshots of the three grids (a table from a file, EUR focused, its first note's
// details) in English and German.
TEST_F(CurrencyFrameTest, Screenshots) {
  WriteBytes(TempFile("scale.bin"), AsBytes(SimImage(4720)));
  for (const char* language : {"enEN", "deDE"}) {
    SCOPED_TRACE(language);
    SetTranslationLanguage(QString::fromLatin1(language));
    MakeFrame();
    RecordedUI().FFileAnswers << TempFile("scale.bin");
    FFrame->DoRestore();
    FFrame->FocusCurrency("EUR");
    const TDenom4720* note = FindDenom(FFrame->Denominations(), "EUR", ItemNote, 5);
    for (TMemRecord* row : FFrame->FDenomList->AllNodes())
      if (row->GetIntField(1) == note->GetKey() && row->GetByteField(2) == 1) FFrame->FDenomList->UpdateView(row, false);
    FFrame->FDenomList->ForceOnChange();
    EXPECT_TRUE(MatchesGolden(Screenshot(*FFrame), QStringLiteral("app-currency-%1").arg(QLatin1String(language))));
  }
}

// The official list as the settings' download left it: the table and its date; a list too
// large, not an archive, without a readable table or with a date that is no date gives no
// table or no date, and then nothing is merged or asked.
TEST(OfficialList, OnlyASoundListOfAtMostOneMegabyteIsTaken) {
  EnsureAppTestEnvironment();
  simtest::TTempDir dir;
  const QString name = QString::fromStdString((dir.Path() / "denoms.zip").string());
  const QByteArray table = AsBytes(SaveDataSetToBytes(TDenom4720::LoadFromImage(SimImage(4720))));
  const QByteArray padded = StoredZip({{QStringLiteral("denoms.mds"), table},
                                 {QStringLiteral("denoms.txt"), "2026-11-01 (EUR, GBP)"},
                                 {QStringLiteral("padding"), QByteArray(1024 * 1024, 'x')}});
  struct TCase {
    const char* Name;
    QByteArray File;
    bool Table;
    const char* Date;
  };
  const TCase cases[] = {
      {"sound", StoredZip({{QStringLiteral("denoms.mds"), table}, {QStringLiteral("denoms.txt"), "2026-11-01 (EUR, GBP)"}}),
       true, "01-11-2026"},
      {"no such date", StoredZip({{QStringLiteral("denoms.mds"), table}, {QStringLiteral("denoms.txt"), "2016-13-01"}}), true,
       nullptr},
      {"over 1 MB", padded, false, nullptr},
      {"not an archive", QByteArray("PK\x03\x04 but nothing more"), false, nullptr},
      {"no table inside", StoredZip({{QStringLiteral("denoms.mds"), "not a table"}}), false, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(name, c.File);
    const TOfficialTable official = LoadOfficialTable(name);
    EXPECT_EQ(static_cast<bool>(official.Table), c.Table);
    if (c.Date) {
      EXPECT_EQ(DateToStr(official.Date), c.Date);
    } else {
      EXPECT_EQ(official.Date, 0);
    }
  }
}

// The frame's row: the bar button after the settings, the first entry of "[Edit]", and busy
// frames are asked before they are left.
TEST(CurrencyFrameRow, FollowsTheSettingsAndLeadsTheEditMenu) {
  const std::vector<TFrameRow>& rows = ProgramFrames();
  const auto row = [&](std::type_index Type) {
    return std::find_if(rows.begin(), rows.end(), [&](const TFrameRow& R) { return R.Type == Type; });
  };
  const auto currencies = row(typeid(TfraCurrency)), settings = row(typeid(TfraSettings));
  ASSERT_NE(currencies, rows.end());
  ASSERT_NE(settings, rows.end());
  EXPECT_STREQ(currencies->CaptionKey, "Currencies");
  EXPECT_EQ(currencies->Icon, Icon::Currencies);
  EXPECT_EQ(currencies->BarPosition, settings->BarPosition + 1);
  EXPECT_EQ(currencies->Menu, TMenuName::Edit);
  for (const TFrameRow& other : rows) {
    if (other.Menu == TMenuName::Edit && other.Type != currencies->Type) {
      EXPECT_GT(other.MenuPosition, currencies->MenuPosition);
    }
  }
  EXPECT_TRUE(currencies->Busy);
}

}  // namespace
}  // namespace kvt::test
