// Symbols of a stripped program, as the Debian package installs it: the debug information
// in a separate file under <root>/.build-id, found by the program's build id, and without
// that file the function names of the symbol table the package keeps. The fixture program
// is stripped and split here by binutils (objcopy), and what binutils itself reads from the
// unstripped program (nm, addr2line, readelf) is the truth the lookups are held to.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "MessageSystem/UnitSymbols.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

std::string OutputOf(const std::string& Command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(Command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

void MustRun(const std::string& Command) { ASSERT_EQ(std::system(Command.c_str()), 0) << Command; }

class SymbolsDebugFile : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("kvt-symbols-" + std::to_string(::getpid()));
    fs::remove_all(FDir);
    fs::create_directories(FDir / "root");
    FProgram = KVT_SYMBOL_FIXTURE;
    FStripped = (FDir / "program").string();
    FDebugRoot = (FDir / "root").string();
    // The function's address as the linker laid it out, and its source line, by binutils.
    const std::string symbol = OutputOf("nm " + FProgram + " | grep _ZN3kvt7fixture12SumOfSquaresEi");
    ASSERT_FALSE(symbol.empty());
    FOffset = std::stoull(symbol, nullptr, 16) + 4;  // inside the function, past its entry
    char address[32];
    std::snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(FOffset));
    const std::string where = OutputOf("addr2line -e " + FProgram + " " + address);
    FLine = std::stoi(where.substr(where.rfind(':') + 1));
    ASSERT_GT(FLine, 0) << where;
    const std::string notes = OutputOf("readelf -n " + FProgram + " | sed -n 's/.*Build ID: *//p'");
    FBuildId = notes.substr(0, notes.find('\n'));
    ASSERT_GE(FBuildId.size(), 16u);
    MustRun("objcopy --strip-debug " + FProgram + " " + FStripped);
  }
  void TearDown() override { fs::remove_all(FDir); }

  // Places the program's debug information where the package puts it.
  void InstallDebugFile() {
    const fs::path target = fs::path(FDebugRoot) / ".build-id" / FBuildId.substr(0, 2) / (FBuildId.substr(2) + ".debug");
    fs::create_directories(target.parent_path());
    MustRun("objcopy --only-keep-debug --compress-debug-sections=zlib " + FProgram + " " + target.string());
  }

  fs::path FDir;
  std::string FProgram, FStripped, FDebugRoot, FBuildId;
  uint64_t FOffset = 0;
  int FLine = 0;
};

TEST_F(SymbolsDebugFile, TheBuildIdNamesTheDebugFile) {
  EXPECT_EQ(ModuleBuildId(FStripped), FBuildId);
  EXPECT_EQ(ModuleBuildId(FProgram), FBuildId);
  EXPECT_EQ(BuildIdDebugFile("ab12cd", "/usr/lib/debug"), "/usr/lib/debug/.build-id/ab/12cd.debug");
  EXPECT_EQ(BuildIdDebugFile("", "/usr/lib/debug"), "");
  EXPECT_EQ(ModuleBuildId((FDir / "missing").string()), "");
}

TEST_F(SymbolsDebugFile, AStrippedProgramNamesFileAndLineWithItsDebugFile) {
  ASSERT_EQ(TDwarfSymbols::Open(FStripped, FDebugRoot), nullptr);  // nothing installed yet
  InstallDebugFile();
  auto dwarf = TDwarfSymbols::Open(FStripped, FDebugRoot);
  ASSERT_NE(dwarf, nullptr);
  TDebugInfoFile tables;
  ASSERT_TRUE(dwarf->Fill(FOffset, tables));
  const TSymbolFound found = tables.Lookup(FOffset);
  EXPECT_EQ(found.Function, "fixture.SumOfSquares");
  EXPECT_EQ(found.Unit, "SymbolFixture");
  EXPECT_EQ(found.Filename, "SymbolFixture.cpp");
  EXPECT_EQ(found.Line, FLine);
  EXPECT_EQ(found.Displacement, 4u);
}

TEST_F(SymbolsDebugFile, ADebugFileOfAnotherBuildIsNotTaken) {
  // Another program's debug information under this program's build id (a stale file left
  // by an older version): its addresses would name the wrong code.
  const fs::path target = fs::path(FDebugRoot) / ".build-id" / FBuildId.substr(0, 2) / (FBuildId.substr(2) + ".debug");
  fs::create_directories(target.parent_path());
  MustRun("objcopy --only-keep-debug --compress-debug-sections=zlib " + FProgram + " " + target.string());
  MustRun("objcopy --remove-section=.note.gnu.build-id " + target.string());
  EXPECT_EQ(TDwarfSymbols::Open(FStripped, FDebugRoot), nullptr);
}

TEST_F(SymbolsDebugFile, WithoutDebugInformationTheSymbolTableNamesTheFunction) {
  TDebugInfoFile tables;
  ASSERT_TRUE(LoadElfSymbolTable(FStripped, tables));
  const TSymbolFound found = tables.Lookup(FOffset);
  EXPECT_EQ(found.Function, "fixture.SumOfSquares");
  EXPECT_EQ(found.Displacement, 4u);
  EXPECT_EQ(found.Line, 0);
  // Past the function's end nothing is named after it.
  const std::string size = OutputOf("nm -S " + FProgram + " | grep _ZN3kvt7fixture12SumOfSquaresEi | cut -d' ' -f2");
  EXPECT_NE(tables.Lookup(FOffset - 4 + std::stoull(size, nullptr, 16)).Function, "fixture.SumOfSquares");

  // Stripped of everything, there is nothing to name it by.
  const std::string bare = (FDir / "bare").string();
  MustRun("objcopy --strip-all " + FProgram + " " + bare);
  TDebugInfoFile none;
  EXPECT_FALSE(LoadElfSymbolTable(bare, none));
  EXPECT_TRUE(none.Empty());
}

}  // namespace
}  // namespace kvt
