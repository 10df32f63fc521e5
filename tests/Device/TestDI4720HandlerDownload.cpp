// The two downloads end to end with kvt-scale-sim: stored counts in five reads each, the
// weight table of every model in the order of reads its extent gives, written back, and
// every way a download can fail (a bad block, an invalid entry, a second download, the
// cable pulled); commands sent during a download are refused.
#include "DataSet/UnitFormat.h"
#include "Device/DeviceTestSupport.h"
#include "Device/ScaleHandlerTestSupport.h"

namespace kvt::test {
namespace {

class ScaleDownload : public ScaleHandlerTest {
protected:
  TAnswer GetWeightTable() {
    // The table's layout needs the device code.
    EXPECT_EQ(Run(TDI4720::GetHardwareID)->State(), csSuccess);
    History();
    return Run(TDI4720::GetWeightTable);
  }
  TAnswer GetCount(TMSCountPosition Slot) {
    return Run([Slot](TResponse r) { TDI4720::GetCount(Slot, std::move(r)); });
  }
};

TEST_F(ScaleDownload, EveryStoredCountInFiveReads) {
  StartScale({.Args = {"--counts", KVT_SOURCE_DIR "/resources/sim/counts-sample.json"}});
  History();
  TAnswer first = GetCount(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->State(), csSuccess);
  EXPECT_EQ(first->Command(), cmdGetCount);
  EXPECT_EQ(first->Start(), 0x8031);
  EXPECT_EQ(first->Data(), Memory(0x8031, 1044));
  EXPECT_EQ(History(), (std::vector<std::string>{ReadNote(0x8031, 247), ReadNote(0x8128, 247), ReadNote(0x821F, 247),
                                                 ReadNote(0x8316, 247), ReadNote(0x840D, 56)}));
  // Each read is announced to the caller before it goes out, with the total known.
  EXPECT_EQ(FCaller->Progress(FLastTag), (std::vector<std::pair<int, int>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
  EXPECT_EQ(first->FBlocksDone, 5);
  const std::optional<TCountBlock4720> block = first->Count();
  ASSERT_TRUE(block.has_value());
  const IMemDataSet count = block->ToCountResult(2.02);
  EXPECT_GT(count->GetRecordCount(), 4);

  for (TMSCountPosition slot = 1; slot < MSCountPositionCount; ++slot) {
    SCOPED_TRACE(slot);
    TAnswer a = GetCount(slot);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->State(), csSuccess);
    EXPECT_EQ(a->Start(), TDI4720::GetStartOfCount(slot));
    if (slot < 4) {
      EXPECT_EQ(a->Data(), Memory(a->Start(), 1044));
    }
  }
  EXPECT_EQ(History().size(), 29u * 5);
}

TEST_F(ScaleDownload, WeightTableOfEachModelReadAsItsExtentGives) {
  for (uint32_t model : {4700u, 4710u, 4720u}) {
    SCOPED_TRACE(model);
    StartScale({.Args = {"--model", std::to_string(model)}});
    const std::vector<uint8_t> image = SimImage(model);
    TAnswer a = GetWeightTable();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->State(), csSuccess);
    EXPECT_EQ(a->Command(), cmdGetWeightTable);
    const std::vector<std::string> reads = ExpectedTableReads(image, model);
    EXPECT_EQ(History(), reads);
    // One report per read; the total is an estimate until the regular entries are in, and
    // exact from then on.
    const std::vector<std::pair<int, int>> progress = FCaller->Progress(FLastTag);
    ASSERT_EQ(progress.size(), reads.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i].first, int(i));
      EXPECT_GT(progress[i].second, progress[i].first);
    }
    EXPECT_EQ(progress.back().second, int(reads.size()));
    // The table rebuilds the scale's image byte for byte.
    const IMemDataSet expected = TDenom4720::LoadFromImage(image);
    ASSERT_TRUE(a->DataSet());
    EXPECT_EQ(a->DataSet()->GetRecordCount(), expected->GetRecordCount());
    EXPECT_EQ(a->DataSet()->GetName(), expected->GetName());
    EXPECT_GT(a->Version(), 0);
    EXPECT_EQ(TDenom4720::ToBytes(a->DataSet(), a->Version(), model), image);
    ASSERT_EQ(a->Data().size(), 0x8000u);
    EXPECT_TRUE(std::equal(a->Data().begin(), a->Data().begin() + 240, image.begin()));
    EXPECT_TRUE(std::equal(a->Data().begin() + 0x7FF0, a->Data().end(), image.begin() + 0x7FF0));
    FHandler->Detach();
    FHandler = nullptr;
    FControl.reset();
    FSim.reset();
    ASSERT_TRUE(WaitUntil([] { return TDI4720::GetState() == msDisconnected; }, 2s));
  }
}

TEST_F(ScaleDownload, WeightTableWrittenBackIsReadAgain) {
  StartScale();
  TAnswer a = GetWeightTable();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->State(), csSuccess);
  History();
  // A heavier reference weight for the first denomination, in one write of its entry.
  std::vector<uint8_t> entry(a->Data().begin(), a->Data().begin() + 20);
  entry[6] ^= 0x01;
  TAnswer written = Run([&](TResponse r) { TDI4720::SetData(0, entry, std::move(r)); });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->State(), csSuccess);
  EXPECT_EQ(History(), std::vector<std::string>{"write 0000 20 accepted"});
  EXPECT_EQ(Memory(0, 20), entry);

  // Then the rest of the used region, 55 bytes at a time, as the image of the table.
  const std::vector<uint8_t> image = TDenom4720::ToBytes(a->DataSet(), a->Version(), 4720);
  for (int address = 20; address < 600; address += 55) {
    std::vector<uint8_t> chunk(image.begin() + address, image.begin() + address + 55);
    ASSERT_EQ(Run([&](TResponse r) { TDI4720::SetData(uint16_t(address), chunk, std::move(r)); })->State(), csSuccess);
  }
  TAnswer again = Run(TDI4720::GetWeightTable);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->State(), csSuccess);
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), again->Data().begin()));
  EXPECT_TRUE(std::equal(image.begin() + 20, image.begin() + 600, again->Data().begin() + 20));
  EXPECT_EQ(again->DataSet()->GetRecordCount(), a->DataSet()->GetRecordCount());
}

TEST_F(ScaleDownload, PackageWithoutParentIsSkippedAndAnInvalidEntryFailsTheTable) {
  StartScale();
  // The first package entry names a parent the table does not hold; the table has no date.
  Control("poke 0x3CF3 7F");
  Control("poke 0x7FF8 00 00 00 00 00 00");
  TAnswer a = GetWeightTable();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Version(), 0);
  EXPECT_EQ(a->DataSet()->GetName(), "  EUROPE");
  EXPECT_TRUE(Logged("Error parsing dtValidContainer* Offset 3cf0"));
  EXPECT_TRUE(Logged("End of basic weighttable: 021c")) << "27 regular entries end at 0x21C";

  // A regular entry with its weight bytes all zero.
  Control("poke 0x40 00 00 00 00");
  a = Run(TDI4720::GetWeightTable);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedData);
  EXPECT_TRUE(Logged("Error parsing dtValidRegular"));
  EXPECT_EQ(TDI4720::GetState(), msReady);
}

TEST_F(ScaleDownload, FailedReadsEndTheDownloadWithTheirState) {
  StartScale({.Args = {"--counts", KVT_SOURCE_DIR "/resources/sim/counts-sample.json"}});
  ASSERT_EQ(Run(TDI4720::GetHardwareID)->State(), csSuccess);

  // A block whose range the scale got wrong.
  Control("fault block-out-of-range cmd=read skip=1 count=1");
  TAnswer a = GetCount(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedData);
  Control("fault block-out-of-range cmd=read skip=2 count=1");
  a = Run(TDI4720::GetWeightTable);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedData);
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess) << "the block's trailer was taken";

  // A garbled trailer puts its block in doubt: the download's read and a plain read fail.
  Control("fault corrupt-trailer cmd=read skip=2 count=1");
  a = GetCount(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedData);
  Control("fault corrupt-trailer cmd=read count=1");
  a = Run(TDI4720::GetMachineData);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedData);
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess);

  // A second download while one runs is refused; the first one is not disturbed. Its
  // first reads come in pieces, so that it still runs when the second one arrives.
  Control("fault split-reply cmd=read arg=100 count=3");
  TResponse table = NewResponse();
  const int32_t tableTag = table->FTag;
  TDI4720::GetWeightTable(std::move(table));
  TAnswer second = GetCount(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State(), csFailedWrongState);
  a = WaitAnswer(tableTag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
}

// A stacked request's carrier comes back to the handler like a download's block: it is
// resumed, and the download goes on undisturbed.
TEST_F(ScaleDownload, StackedRequestDuringADownloadIsNotTakenForABlock) {
  StartScale({.Args = {"--model", "4710", "--counts", KVT_SOURCE_DIR "/resources/sim/counts-sample.json"}});
  Control("fault split-reply cmd=read arg=100 count=5");
  TResponse count = NewResponse();
  const int32_t countTag = count->FTag;
  TDI4720::GetCount(0, std::move(count));
  ASSERT_TRUE(WaitUntil([] { return TDI4720::GetState() == msBusy; }, 2s));
  // The protocol is not known yet: the hardware id waits for the software version, which
  // is refused while a read is on the line.
  TAnswer hardware = Run(TDI4720::GetHardwareID);
  ASSERT_TRUE(hardware);
  EXPECT_EQ(hardware->State(), csFailedWrongState);
  EXPECT_EQ(hardware->Command(), cmdHardwareID);
  TAnswer a = WaitAnswer(countTag);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Data(), Memory(0x8031, 1044));
  Settle(100ms);
  EXPECT_EQ(FCaller->Answers().size(), 2u) << "each answered once";
}

TEST_F(ScaleDownload, PullingTheCableAnswersTheDownloadNotConnected) {
  StartScale();
  ASSERT_EQ(Run(TDI4720::GetHardwareID)->State(), csSuccess);
  Control("fault unplug-after cmd=read skip=3 arg=100");
  TAnswer a = Run(TDI4720::GetWeightTable);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedNotConnected);
  EXPECT_EQ(TDI4720::GetState(), msDisconnected);

  Control("clear-faults");
  ASSERT_EQ(Control("plug").rfind("OK", 0), 0u);
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(Run(TDI4720::GetHardwareID)->State(), csSuccess);
  a = Run([](TResponse r) { TDI4720::GetCount(2, std::move(r)); });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csSuccess);
}

// The cable pulled in the middle of a count's block: once the scale is back, the download
// that follows (lock, version, machine data, the count) is answered read by read.
TEST_F(ScaleDownload, ACountReadAfterTheCablePulledMidBlockIsAnswered) {
  StartScale({.Args = {"--counts", KVT_SOURCE_DIR "/resources/sim/counts-sample.json"}});
  ASSERT_EQ(Run(TDI4720::GetHardwareID)->State(), csSuccess);
  Control("fault unplug-after cmd=read skip=1 count=1 arg=40");
  TAnswer a = GetCount(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedNotConnected);
  ASSERT_TRUE(WaitUntil([] { return TDI4720::GetState() == msDisconnected; }, 2s));

  ASSERT_EQ(Control("plug").rfind("OK", 0), 0u);
  ASSERT_TRUE(WaitReady());
  History();
  EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess);
  EXPECT_EQ(Run(TDI4720::GetSoftwareVersion)->State(), csSuccess);
  EXPECT_EQ(Run(TDI4720::GetMachineData)->State(), csSuccess);
  a = GetCount(0);
  ASSERT_TRUE(a) << "history: " << ::testing::PrintToString(History());
  EXPECT_EQ(a->State(), csSuccess);
  EXPECT_EQ(a->Data(), Memory(0x8031, 1044));
  EXPECT_EQ(Run(TDI4720::Unlock)->State(), csSuccess);
}

}  // namespace
}  // namespace kvt::test
