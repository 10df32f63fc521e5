// The write plan on its own: which bytes of a weight-table image it writes, in which
// frames, and the firmware each model needs before it is written.
#include <gtest/gtest.h>

#include "Device/Scale/UnitDI4720WritePlan.h"
#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

struct TWriteCase {
  const char* Name;
  std::vector<int> Changed;                      // offsets whose byte differs
  std::vector<std::pair<int, int>> Writes;       // (start, length) expected
};

std::vector<uint8_t> ScaleImage() {
  std::vector<uint8_t> image(WeightTableImageSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + 5);
  return image;
}

TEST(DI4720WritePlan, WritesTheChangedBytesInBlocksOfAtMost55InsideTheir64ByteBlock) {
  std::vector<int> run;  // 0x100 to 0x1FF changed: four blocks of 64, each 55 then 9
  for (int i = 0x100; i < 0x200; ++i) run.push_back(i);
  const TWriteCase cases[] = {
      {"nothing changed", {}, {}},
      {"one byte", {100}, {{100, 1}}},
      {"trailing unchanged bytes are not sent", {60, 70}, {{60, 1}, {70, 1}}},
      {"unchanged bytes inside a write are sent", {10, 12, 20}, {{10, 11}}},
      {"a 64-byte boundary ends a write", {62, 63, 64, 65}, {{62, 2}, {64, 2}}},
      {"55 bytes at most", {0, 54, 55}, {{0, 55}, {55, 1}}},
      {"two 64-byte blocks", {0x40, 0x7F, 0x80, 0xA0}, {{0x40, 1}, {0x7F, 1}, {0x80, 33}}},
      {"a whole region", run, {{0x100, 55}, {0x137, 9}, {0x140, 55}, {0x177, 9}, {0x180, 55}, {0x1B7, 9},
                               {0x1C0, 55}, {0x1F7, 9}}},
      {"the date's last byte is written", {0x7FFD}, {{0x7FFD, 1}}},
      {"bytes from 32766 on never are", {0x7FFE, 0x7FFF}, {}},
      {"a write stops before 32766", {0x7FC8, 0x7FFD, 0x7FFE}, {{0x7FC8, 54}}},
  };
  for (const TWriteCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<uint8_t> scale = ScaleImage();
    std::vector<uint8_t> table = scale;
    for (int at : c.Changed) table[std::size_t(at)] ^= 0x5A;
    const std::optional<TWritePlan> plan = TWritePlan::Make(scale, table);
    ASSERT_TRUE(plan);
    std::vector<std::pair<int, int>> writes;
    std::vector<uint8_t> written = scale;
    for (const TMemoryWrite& w : plan->Writes()) {
      writes.emplace_back(w.Start, int(w.Data.size()));
      // The data is the new image's, and the frame is the scale's memory write carrying it.
      EXPECT_TRUE(std::equal(w.Data.begin(), w.Data.end(), table.begin() + w.Start));
      EXPECT_EQ(w.Frame, MemoryWriteFrame(w.Start, w.Data));
      std::copy(w.Data.begin(), w.Data.end(), written.begin() + w.Start);
    }
    EXPECT_EQ(writes, c.Writes);
    EXPECT_EQ(plan->Empty(), c.Writes.empty());
    // What the writes leave is the new table, but for the two bytes never written.
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + TWritePlan::WritableEnd, table.begin()));
  }
}

TEST(DI4720WritePlan, OneChangedNoteOfTheSimulatorsTableIsOneFrameWithItsCrc) {
  const std::vector<uint8_t> scale = SimImage(4720);
  const IMemDataSet table = TDenom4720::LoadFromImage(scale);
  ASSERT_TRUE(table);
  // The calibrated weight of the first note, version 1.
  TDenom4720* note = nullptr;
  for (TMemRecord* r : table->All())
    if (!note && static_cast<TDenom4720*>(r)->GetTyp() == ItemNote) note = static_cast<TDenom4720*>(r);
  ASSERT_NE(note, nullptr);
  note->SetDoubleFieldNC("WeightCal1", note->GetDoubleFieldNC("WeightCal1") + 0.01);
  const std::vector<uint8_t> image = TDenom4720::ToBytes(table, table->GetTimestamp(), 4720);

  std::optional<TWritePlan> plan = TWritePlan::Make(scale, image);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->BlocksTotal(), 1);
  const TMemoryWrite& write = plan->Writes().front();
  EXPECT_EQ(write.Data.size(), 1u);  // the low byte of the weight only
  ASSERT_EQ(write.Frame.size(), MemoryWriteFrameSize);
  EXPECT_EQ(ReadBE16(write.Frame.data() + 62), Crc16Xmodem(std::span(write.Frame).first(62)));
  EXPECT_EQ(ReadBE16(write.Frame.data() + 4), write.Start);
  EXPECT_EQ(write.Frame[6], 1);

  // Running it: one write, then done.
  EXPECT_FALSE(plan->Done());
  EXPECT_EQ(plan->Next().Start, write.Start);
  plan->Accepted();
  EXPECT_TRUE(plan->Done());
  EXPECT_EQ(plan->BlocksDone(), 1);
}

TEST(DI4720WritePlan, RefusesImagesThatAreNotWhole) {
  const std::vector<uint8_t> whole(WeightTableImageSize), shorter(WeightTableImageSize - 1), none;
  EXPECT_FALSE(TWritePlan::Make(shorter, whole));
  EXPECT_FALSE(TWritePlan::Make(whole, shorter));
  EXPECT_FALSE(TWritePlan::Make(none, whole));
  EXPECT_TRUE(TWritePlan::Make(whole, whole));
}

TEST(DI4720WritePlan, MinimumFirmwarePerModelComparedInHundredths) {
  EXPECT_DOUBLE_EQ(MinWriteVersion(4720), 2.0);
  EXPECT_DOUBLE_EQ(MinWriteVersion(1234), 1.0);  // a model without a row
  EXPECT_TRUE(FirmwareCanWrite(4720, 2.02));
  EXPECT_TRUE(FirmwareCanWrite(4720, 0x00C8 * 0.01));  // 2.00 as the version word gives it
  EXPECT_FALSE(FirmwareCanWrite(4720, 1.99));
  EXPECT_FALSE(FirmwareCanWrite(4700, 1.5));
  EXPECT_TRUE(FirmwareCanWrite(1234, 1.0));
  EXPECT_FALSE(FirmwareCanWrite(1234, 0.99));
}

}  // namespace
}  // namespace kvt::test
