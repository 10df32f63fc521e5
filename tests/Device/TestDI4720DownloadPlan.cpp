// The download plan on its own, fed blocks cut from the simulator's memory images: the
// reads it asks for, its progress, its result, and the blocks it refuses.
#include <gtest/gtest.h>

#include "Device/Scale/UnitDI4720DownloadPlan.h"
#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

struct TPlanRun {
  std::vector<std::string> Reads;
  std::vector<std::pair<int, int>> Progress;  // before each read: done, total
  TPlanStep End = psRead;
};

// Answers every read with the bytes of Memory (indexed by address) until the plan ends.
TPlanRun DrivePlan(TDownloadPlan& Plan, const std::vector<uint8_t>& Memory) {
  TPlanRun run;
  while (Plan.Step() == psRead && run.Reads.size() < 1000) {
    const TMemoryRead read = Plan.NextRead();
    run.Progress.emplace_back(Plan.BlocksDone(), Plan.BlocksTotal());
    run.Reads.push_back(ReadNote(read.Start, read.Length));
    run.End = Plan.Take(read.Start, std::span(Memory).subspan(read.Start, read.Length));
  }
  return run;
}

TEST(DI4720DownloadPlan, CountIsReadInBlocksOf247WithItsTotalKnownFromTheStart) {
  std::vector<uint8_t> memory(0x10000);
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i * 7 + 3);
  std::optional<TDownloadPlan> plan = TDownloadPlan::Count(0x8031, 1044);
  ASSERT_TRUE(plan);
  const TPlanRun run = DrivePlan(*plan, memory);
  EXPECT_EQ(run.End, psComplete);
  EXPECT_EQ(run.Reads, (std::vector<std::string>{ReadNote(0x8031, 247), ReadNote(0x8128, 247), ReadNote(0x821F, 247),
                                                  ReadNote(0x8316, 247), ReadNote(0x840D, 56)}));
  EXPECT_EQ(run.Progress, (std::vector<std::pair<int, int>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}));
  EXPECT_EQ(plan->BlocksTotal(), 5);
  EXPECT_EQ(plan->First(), 0x8031);
  EXPECT_TRUE(std::equal(plan->Data().begin(), plan->Data().end(), memory.begin() + 0x8031));
  // A range ending at the very top of memory is fine; an empty one or one past it is not.
  EXPECT_TRUE(TDownloadPlan::Count(0xFFFF, 1));
  EXPECT_FALSE(TDownloadPlan::Count(0x8031, 0));
  EXPECT_FALSE(TDownloadPlan::Count(0xFFFF, 2));
}

TEST(DI4720DownloadPlan, WeightTableOfEachModelReadAsItsExtentGives) {
  for (uint32_t model : {4700u, 4710u, 4720u}) {
    SCOPED_TRACE(model);
    const std::vector<uint8_t> image = SimImage(model);
    std::optional<TDownloadPlan> plan = TDownloadPlan::WeightTable(model);
    ASSERT_TRUE(plan);
    const TPlanRun run = DrivePlan(*plan, image);
    ASSERT_EQ(run.End, psComplete) << plan->Failure();
    const std::vector<std::string> reads = ExpectedTableReads(image, model);
    EXPECT_EQ(run.Reads, reads);
    // The total is an estimate until the regular entries are in; never below what is done,
    // exact at the last read.
    for (std::size_t i = 0; i < run.Progress.size(); ++i) {
      EXPECT_EQ(run.Progress[i].first, int(i));
      EXPECT_GT(run.Progress[i].second, run.Progress[i].first);
    }
    EXPECT_EQ(run.Progress.back().second, int(reads.size()));
    const IMemDataSet expected = TDenom4720::LoadFromImage(image);
    EXPECT_EQ(plan->Dataset()->GetRecordCount(), expected->GetRecordCount());
    EXPECT_EQ(plan->Dataset()->GetName(), expected->GetName());
    EXPECT_GT(plan->Version(), 0);
    EXPECT_EQ(TDenom4720::ToBytes(plan->Dataset(), plan->Version(), model), image);
  }
  EXPECT_FALSE(TDownloadPlan::WeightTable(0));
  EXPECT_FALSE(TDownloadPlan::WeightTable(4711));
}

TEST(DI4720DownloadPlan, BlocksThatAreNotTheOneAskedForFailIt) {
  const std::vector<uint8_t> image = SimImage(4720);
  struct TCase {
    const char* Name;
    int StartShift;
    int LengthShift;
  };
  for (const TCase& c : {TCase{"another address", 20, 0}, TCase{"shorter", 0, -1}, TCase{"longer", 0, 1}}) {
    SCOPED_TRACE(c.Name);
    std::optional<TDownloadPlan> plan = TDownloadPlan::WeightTable(4720);
    const TMemoryRead read = plan->NextRead();
    const uint16_t start = uint16_t(read.Start + c.StartShift);
    EXPECT_EQ(plan->Take(start, std::span(image).subspan(start, read.Length + c.LengthShift)), psFailed);
    EXPECT_EQ(plan->Step(), psFailed);
    EXPECT_NE(plan->Failure().find("the scale sent"), std::string::npos) << plan->Failure();
    // A failed plan takes nothing more.
    EXPECT_EQ(plan->Take(read.Start, std::span(image).subspan(read.Start, read.Length)), psFailed);
    EXPECT_EQ(plan->BlocksDone(), 0);
  }
}

TEST(DI4720DownloadPlan, RegularEntryThatDoesNotParseFailsTheTable) {
  std::vector<uint8_t> image = SimImage(4720);
  std::fill_n(image.begin() + 0x40, 4, 0);  // the weight bytes of the fourth entry
  std::optional<TDownloadPlan> plan = TDownloadPlan::WeightTable(4720);
  const TPlanRun run = DrivePlan(*plan, image);
  EXPECT_EQ(run.End, psFailed);
  EXPECT_EQ(run.Reads.size(), 1u);
  EXPECT_NE(plan->Failure().find("Error parsing dtValidRegular"), std::string::npos) << plan->Failure();
}

TEST(DI4720DownloadPlan, PackageWithoutParentIsPassedOverWithANote) {
  std::vector<uint8_t> image = SimImage(4720);
  image[0x3CF3] = 0x7F;
  std::optional<TDownloadPlan> plan = TDownloadPlan::WeightTable(4720);
  std::vector<std::string> notes;
  while (plan->Step() == psRead) {
    const TMemoryRead read = plan->NextRead();
    plan->Take(read.Start, std::span(image).subspan(read.Start, read.Length));
    for (std::string& note : plan->TakeNotes()) notes.push_back(std::move(note));
  }
  EXPECT_EQ(plan->Step(), psComplete);
  EXPECT_EQ(notes, (std::vector<std::string>{"End of basic weighttable: 021c", "Error parsing dtValidContainer* Offset 3cf0"}));
}

}  // namespace
}  // namespace kvt::test
