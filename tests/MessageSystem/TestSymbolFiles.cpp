// Compiled symbol files (".cmf"): the tables survive writing and reading, lookups find the
// entry at or below an offset, and every malformed file is rejected whole (run under
// AddressSanitizer, so a read past the end fails the test too).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageSystem/UnitSymbols.h"

namespace kvt {
namespace {

TDebugInfoFile SampleSymbols() {
  TDebugInfoFile symbols;
  symbols.FUnits = {{0x1000, "UnitDataSet"}, {0x3000, "UnitDataSetIO"}, {0x5000, ""}};
  symbols.FFunctions = {{0x1000, "TMemDataSet.Append"}, {0x1400, "TMemDataSet.AppendRecord"}, {0x1800, ""},
                        {0x3000, "SaveDataSetToStream"}};
  symbols.FFilenames = {{0x1000, "UnitDataSet.cpp"}, {0x1200, "UnitDataSet.h"}, {0x1300, "UnitDataSet.cpp"},
                        {0x3000, "UnitDataSetIO.cpp"}};
  symbols.FLineNos = {{0x1000, 120}, {0x1010, 121}, {0x1200, 45}, {0x1300, 7}, {0x3000, 300}, {0x3020, 0}};
  return symbols;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> Values) { return std::vector<uint8_t>(Values.begin(), Values.end()); }

TEST(SymbolFiles, TablesSurviveWritingAndReading) {
  const TDebugInfoFile written = SampleSymbols();
  const std::vector<uint8_t> image = SaveSymbolFile(written);
  TDebugInfoFile read;
  ASSERT_TRUE(LoadSymbolFile(image, read));
  // Equality covers all four tables. The check after it looks for header byte 0x80+18:
  // "TMemDataSet.Append" is 18 characters shared with the next name, so only "Record" is written.
  EXPECT_EQ(read, written);
  // Shared prefixes are written once: "TMemDataSet.AppendRecord" after "TMemDataSet.Append".
  EXPECT_NE(std::string(image.begin(), image.end()).find(char(0x80 + 18) + std::string("Record")), std::string::npos);
}

TEST(SymbolFiles, LookupFindsTheEntryAtOrBelowTheOffset) {
  const TDebugInfoFile symbols = SampleSymbols();
  // Each case looks up the last entry at or below Offset in every table. Displacement is measured
  // from the function's start; for example, 0x17FF in AppendRecord at 0x1400 gives 0x3FF.
  struct TCase {
    uint64_t Offset;
    const char *Unit, *Function, *File;
    int32_t Line;
    uint64_t Displacement;
  } cases[] = {
      {0x0FFF, "", "", "", 0, 0},                                                 // before everything
      {0x1000, "UnitDataSet", "TMemDataSet.Append", "UnitDataSet.cpp", 120, 0},  // an entry's own address
      {0x1011, "UnitDataSet", "TMemDataSet.Append", "UnitDataSet.cpp", 121, 0x11},
      {0x1250, "UnitDataSet", "TMemDataSet.Append", "UnitDataSet.h", 45, 0x250},
      {0x17FF, "UnitDataSet", "TMemDataSet.AppendRecord", "UnitDataSet.cpp", 7, 0x3FF},
      {0x1800, "UnitDataSet", "", "UnitDataSet.cpp", 7, 0},  // the end of a function
      {0x3021, "UnitDataSetIO", "SaveDataSetToStream", "UnitDataSetIO.cpp", 0, 0x21},
      {0x6000, "", "SaveDataSetToStream", "UnitDataSetIO.cpp", 0, 0x3000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Offset);
    // At 0x6000, the empty unit at 0x5000 wins for Unit, while the function entry at 0x3000 still
    // applies, so the displacement is 0x3000.
    const TSymbolFound found = symbols.Lookup(c.Offset);
    EXPECT_EQ(found.Unit, c.Unit);
    EXPECT_EQ(found.Function, c.Function);
    EXPECT_EQ(found.Filename, c.File);
    EXPECT_EQ(found.Line, c.Line);
    EXPECT_EQ(found.Displacement, c.Displacement);
  }
}

TEST(SymbolFiles, MalformedFilesAreRejectedWhole) {
  const std::vector<uint8_t> good = SaveSymbolFile(SampleSymbols());
  // An empty file: four empty tables.
  const std::vector<uint8_t> empty = Bytes({0, 0x80, 0, 0x80, 0, 0x80, 0});
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {"nothing at all", {}},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"a byte too many", [&] { auto b = good; b.push_back(0); return b; }()},
      {"integer longer than 64 bits", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"integer that never ends", Bytes({0x81, 0x81, 0x81})},
      {"count beyond the file", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00})},
      {"address beyond 64 bits", Bytes({2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1, 0x80, 'a',
                                        0x80, 'b', 0x80})},
      {"shared prefix longer than the previous text", Bytes({2, 0, 1, 0x80, 'a', 'b', 0x83, 'c', 0x80})},
      {"first entry shares a prefix", Bytes({1, 0, 0x81, 'a', 0x80})},
      {"entry without header byte", Bytes({1, 0, 'a', 0x80})},
      {"closing byte missing", Bytes({1, 0, 0x80, 'a'})},
      {"wrong closing byte", Bytes({1, 0, 0x80, 'a', 0x81, 0, 0x80, 0, 0x80, 0})},
      {"negative line", Bytes({0, 0x80, 0, 0x80, 0, 0x80, 1, 0, 1})},
      {"line beyond 32 bits", Bytes({0, 0x80, 0, 0x80, 0, 0x80, 1, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x7F})},
  };
  TDebugInfoFile untouched;
  ASSERT_TRUE(LoadSymbolFile(empty, untouched));
  // The empty image is accepted and yields empty tables.
  EXPECT_TRUE(untouched.Empty());
  untouched = SampleSymbols();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case starts from full tables, so a failed load must leave all of them unchanged, not
    // just part of them.
    TDebugInfoFile into = untouched;
    EXPECT_FALSE(LoadSymbolFile(c.Bytes, into));
    EXPECT_EQ(into, untouched);
  }
}

// The log writes function names with the kvt namespace, the anonymous namespace and the parameters
// dropped, and with "::" written as ".". The std namespace and template arguments stay.
TEST(SymbolFiles, FunctionNamesAsTheLogWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"_ZN3kvt11TMemDataSet6AppendEv", "TMemDataSet.Append"},
      {"_ZN3kvt12_GLOBAL__N_110ReadHeaderERKSt6vectorIhSaIhEE", "ReadHeader"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std.vector<int, std.allocator<int> >.push_back"},
      {"main", "main"},
  };
  // The mangled name is printed with any failure to show which case failed.
  for (const auto& [mangled, expected] : cases) EXPECT_EQ(SymbolFunctionName(mangled), expected) << mangled;
}

}  // namespace
}  // namespace kvt
