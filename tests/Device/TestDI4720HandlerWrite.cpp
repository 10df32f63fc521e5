// Writing the weight table end to end with kvt-scale-sim, as the write-back does it: lock,
// read the table, write the changed bytes in one command, reset. Only the changed bytes go
// out; an unchanged table writes nothing; a write that fails (a reply the scale garbles, the
// cable pulled) leaves the scale unlocked and says the table is incomplete, and a second
// write completes it.
#include "Device/DeviceTestSupport.h"
#include "Device/ScaleHandlerTestSupport.h"

namespace kvt::test {
namespace {

class ScaleWrite : public ScaleHandlerTest {
protected:
  // Locks the scale and reads its table; the history is cleared after.
  TAnswer LockAndRead() {
    EXPECT_EQ(Run(TDI4720::GetHardwareID)->State(), csSuccess);
    EXPECT_EQ(Run(TDI4720::Lock)->State(), csSuccess);
    TAnswer read = Run(TDI4720::GetWeightTable, 20s);
    EXPECT_TRUE(read && read->State() == csSuccess);
    History();
    return read;
  }
  // The image of the table read, with the calibrated weight of version 1 raised by 0.01 for
  // the records Change picks.
  static std::vector<uint8_t> Changed(const TAnswer& Read, const std::function<bool(TDenom4720&, int)>& Change) {
    const IMemDataSet table = TDenom4720::LoadFromImage(Read->Data());
    int n = 0;
    for (TMemRecord* r : table->All()) {
      auto& d = static_cast<TDenom4720&>(*r);
      if (Change(d, n++)) d.SetDoubleFieldNC("WeightCal1", d.GetDoubleFieldNC("WeightCal1") + 0.01);
    }
    return TDenom4720::ToBytes(table, table->GetTimestamp(), TDI4720::ConnectedDeviceCode());
  }
  TAnswer Write(const TAnswer& Read, const std::vector<uint8_t>& Image, bool EnableCC = false) {
    std::optional<TWritePlan> plan = TWritePlan::Make(Read->Data(), Image);
    EXPECT_TRUE(plan);
    if (!plan) return nullptr;
    return Run([&](TResponse r) { TDI4720::WriteWeightTable(std::move(*plan), EnableCC, std::move(r)); }, 20s);
  }
  // The table as the scale holds it now, read afresh.
  std::vector<uint8_t> ReadAgain() {
    EXPECT_EQ(Run(TDI4720::GetHardwareID)->State(), csSuccess);
    TAnswer read = Run(TDI4720::GetWeightTable, 20s);
    return read ? read->Data() : std::vector<uint8_t>{};
  }
  bool ScaleLocked() { return Control("status").find("locked=yes") != std::string::npos; }
  static bool SameTable(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
    return A.size() == B.size() && std::equal(A.begin(), A.begin() + TWritePlan::WritableEnd, B.begin());
  }
};

TEST_F(ScaleWrite, OneChangedNoteIsWrittenAloneAndTheResetTakesIt) {
  StartScale();
  const TAnswer read = LockAndRead();
  ASSERT_TRUE(read);
  // The first note only.
  const std::vector<uint8_t> one =
      Changed(read, [first = true](TDenom4720& d, int) mutable { return d.GetTyp() == ItemNote && std::exchange(first, false); });
  const std::optional<TWritePlan> plan = TWritePlan::Make(read->Data(), one);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->BlocksTotal(), 1);
  const TMemoryWrite expected = plan->Writes().front();

  const TAnswer written = Write(read, one);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->State(), csSuccess);
  EXPECT_EQ(written->Command(), cmdWriteWeightTable);
  EXPECT_EQ(written->FBlocksDone, 1);
  EXPECT_FALSE(written->FIncomplete);
  EXPECT_EQ(FCaller->Progress(written->FTag), (std::vector<std::pair<int, int>>{{0, 1}}));
  EXPECT_EQ(History(), (std::vector<std::string>{"cc-off", Format("write %4.4X %d accepted", expected.Start,
                                                                   int(expected.Data.size()))}));
  EXPECT_EQ(Memory(expected.Start, int(expected.Data.size())), expected.Data) << "the bit reached the scale's memory";

  ASSERT_EQ(Run(TDI4720::Reset, 30s)->State(), csSuccess);
  EXPECT_EQ(History().front(), "reset");
  EXPECT_FALSE(ScaleLocked());
  EXPECT_TRUE(SameTable(ReadAgain(), one)) << "a fresh read shows no difference";
}

TEST_F(ScaleWrite, UnchangedTableWritesNothingButTheCCOption) {
  StartScale();
  const TAnswer read = LockAndRead();
  ASSERT_TRUE(read);
  const std::vector<uint8_t> same = Changed(read, [](TDenom4720&, int) { return false; });
  ASSERT_TRUE(TWritePlan::Make(read->Data(), same)->Empty()) << "the table rebuilt is the scale's image";
  const TAnswer written = Write(read, same, true);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->State(), csSuccess);
  EXPECT_EQ(written->FBlocksTotal, 0);
  EXPECT_EQ(History(), std::vector<std::string>{"cc-on"});
  EXPECT_NE(Control("status").find("cc=on"), std::string::npos);
  EXPECT_TRUE(ScaleLocked()) << "the caller resets or unlocks after a write that went well";
}

TEST_F(ScaleWrite, FailedWriteUnlocksTheScaleAndASecondWriteCompletesIt) {
  StartScale();
  struct TCase {
    const char* Fault;
    TDI4720CommandState State;
  };
  const TCase cases[] = {
      {"fault corrupt-trailer cmd=write skip=1 count=1", csFailedOnDevice},
      {"fault unplug-after cmd=write skip=1 arg=0", csFailedNotConnected},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    ASSERT_EQ(Control("table " + ResourcePath("resources/sim/weight-table-4720.bin")).rfind("OK", 0), 0u);
    const TAnswer read = LockAndRead();
    ASSERT_TRUE(read);
    // The first entry and the fifth: two writes in two 64-byte blocks.
    const std::vector<uint8_t> image = Changed(read, [](TDenom4720&, int n) { return n == 0 || n == 4; });
    ASSERT_EQ(TWritePlan::Make(read->Data(), image)->BlocksTotal(), 2);
    ASSERT_EQ(Control(c.Fault).rfind("OK", 0), 0u);

    const TAnswer failed = Write(read, image);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->State(), c.State);
    EXPECT_TRUE(failed->FIncomplete) << "the caller learns the table is incomplete";
    EXPECT_EQ(failed->FBlocksDone, 1);
    EXPECT_EQ(failed->FBlocksTotal, 2);
    if (c.State == csFailedNotConnected) {
      EXPECT_TRUE(ScaleLocked()) << "nobody could unlock it while the cable was out";
      ASSERT_EQ(Control("plug").rfind("OK", 0), 0u);
      ASSERT_TRUE(WaitReady());
    }
    // Unlocked: at once, or as soon as the scale was back.
    EXPECT_TRUE(WaitUntil([&] { return !ScaleLocked(); }, 5s));
    const std::vector<std::string> history = History();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back(), "unlock");

    const TAnswer again = LockAndRead();
    ASSERT_TRUE(again);
    const TAnswer completed = Write(again, image);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->State(), csSuccess);
    EXPECT_EQ(Run(TDI4720::Unlock)->State(), csSuccess);
    EXPECT_TRUE(SameTable(ReadAgain(), image));
  }
}

TEST_F(ScaleWrite, WriteWithoutAKnownModelOrWithAnImageCutShortIsRefused) {
  StartScale({{"--version-family", "1"}});  // the model is known only once asked
  const std::vector<uint8_t> image = SimImage(4720);
  History();
  TAnswer a = Run([&](TResponse r) { TDI4720::WriteWeightTable(*TWritePlan::Make(image, image), false, std::move(r)); });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), csFailedOnDevice);
  EXPECT_FALSE(TWritePlan::Make(std::span(image).first(image.size() - 20), image))
      << "a read cut short never becomes a plan";
  EXPECT_TRUE(History().empty()) << "nothing reached the scale";
}

}  // namespace
}  // namespace kvt::test
