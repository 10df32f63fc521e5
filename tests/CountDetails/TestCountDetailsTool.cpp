// kvt-tool db count ID --csv/--xlsx/--pdf on a temporary embedded database: the details'
// file byte for byte against committed goldens (with serial numbers, stored without, a count
// as the live count makes it, and in a German environment), the workbook as openpyxl reads
// it, the report as pdftotext reads it, and the files the tool refuses to replace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CountDetails/UnitCountDetails.h"
#include "CountDetailsTestSupport.h"
#include "PDF/PDFTestSupport.h"
#include "Store/FirebirdTestSupport.h"
#include "Store/UnitCountStorage.h"

namespace kvt {
namespace {

using test::LiveStyleCount;
using test::StoredCount;

std::string ReadFile(const std::filesystem::path& Path) {
  // Binary mode keeps the "\r\n" line ends byte for byte; a file that cannot be opened reads as an
  // empty string.
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// KVT_SOURCE_DIR is a string literal joined to the path at compile time, so the goldens are read
// from the source tree.
std::string Golden(const std::string& Name) { return ReadFile(KVT_SOURCE_DIR "/tests/CountDetails/goldens/" + Name); }

class CountDetailsTool : public test::TEmbeddedDatabaseTest {
protected:
  void SetUp() override {
    // The base class runs first, so the embedded database exists before the store opens it.
    test::TEmbeddedDatabaseTest::SetUp();
    TMSDatabase4720 store({DatabasePath().string(), {}, {}});
    // StoredCount is stored twice so that one copy holds serials and the other none. The serials
    // are inserted after storing because they need that count's ID.
    FWithSerials = StoreCount(store, StoredCount(), "4720");
    for (const test::TSerialItem& serial : test::StoredSerialNumbers)
      store.SerialInsert(FWithSerials, serial.Currency, serial.Serial, serial.DenomValue);
    FWithoutSerials = StoreCount(store, StoredCount(), "4720");
    // The live-style count supplies cards counted with a quantity and coin containers carrying
    // their pieces per package.
    FLiveStyle = StoreCount(store, LiveStyleCount(), "4720");
  }

  std::string File(const std::string& Name) const { return (FDirectory->Path() / Name).string(); }

  test::TProgramResult Tool(int32_t ID, std::vector<std::string> Options, const std::string& Locale = "C") const {
    // The count ID and the database come first, then the options. LC_ALL picks the locale while
    // LANG and LC_NUMERIC are emptied, so the test's own environment cannot leak into number
    // formatting.
    std::vector<std::string> arguments = {KVT_TOOL, "db", "count", std::to_string(ID), "--database",
                                          DatabasePath().string()};
    arguments.insert(arguments.end(), Options.begin(), Options.end());
    return test::RunProgram(arguments, {{"LC_ALL", Locale}, {"LANG", ""}, {"LC_NUMERIC", ""}});
  }

  int32_t FWithSerials = 0, FWithoutSerials = 0, FLiveStyle = 0;
};

TEST_F(CountDetailsTool, CsvGoldens) {
  const struct {
    const char* Golden;
    int32_t Count;
    const char* Locale;
  } cases[] = {
      {"stored-with-serials.csv", FWithSerials, "C"},
      {"stored-without-serials.csv", FWithoutSerials, "C"},
      {"live-style.csv", FLiveStyle, "en_US.UTF-8"},
      {"stored-with-serials-de_DE.csv", FWithSerials, "de_DE.UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Golden);
    const std::string out = File(c.Golden);
    const auto result = Tool(c.Count, {"--csv", out}, c.Locale);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    // On success the tool prints nothing, and everything it makes goes into the file.
    EXPECT_EQ(result.Output, "") << "the files are the output";
    EXPECT_EQ(ReadFile(out), Golden(c.Golden));
  }
}

TEST_F(CountDetailsTool, WorkbookOfTheSameRows) {
  const std::string out = File("count.xlsx");
  const auto result = Tool(FWithSerials, {"--xlsx", out}, "de_DE.UTF-8");
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  // The Python script reads the workbook back, and its cell listing is compared with a committed
  // text golden.
  const auto cells = test::RunTool("PYTHONIOENCODING=utf-8 /usr/bin/python3 " KVT_SOURCE_DIR
                                   "/tests/DataSet/Archive/xlsx_cells.py " + out);
  ASSERT_EQ(cells.Status, 0) << cells.Output;
  EXPECT_EQ(cells.Output, Golden("stored-with-serials-de_DE.xlsx.txt"));
}

TEST_F(CountDetailsTool, ReportOfTheCount) {
  const std::string out = File("count.pdf");
  // One run writes both files, and the CSV must still match the golden written by a CSV-only run.
  const auto result = Tool(FWithSerials, {"--pdf", out, "--csv", File("count.csv")});
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(ReadFile(File("count.csv")), Golden("stored-with-serials.csv"));
  const auto text = test::RunTool("pdftotext -layout " + out + " -");
  ASSERT_EQ(text.Status, 0) << text.Output;
  // Each search starts where the previous piece was found, so the pieces must appear in this
  // order.
  std::size_t at = 0;
  // Two pages: the serial numbers' table goes on over the page break.
  for (const char* piece : {"Counting result", " - 1/2", "Currency", "EUR", "When", "Reference", "4711", "Coins",
                            "0.50", "25", "12.50", "Banknotes", "Coin packages", "2.00 x 25", "Banknote packages",
                            "Payment cards", "CC1", "Cheques", "C-1", "Vouchers", "V-10.00", "Summary", "Bank", "10.00",
                            "Cash", "2172.50", "Non cash", "115.00", "Total", "2277.50", "Serial numbers",
                            "50.00", "CD7654321", " - 2/2", "AB1234567", "AB1234568"}) {
    // Cash is 12.50 + 60.00 + 50.00 + 50.00 + 2000.00 = 2172.50 and non-cash is 20.00 + 25.00 +
    // 70.00 = 115.00, so 2172.50 + 115.00 - 10.00 gives 2277.50. The page break falls inside the
    // serial table.
    at = text.Output.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece << " in\n" << text.Output;
  }
}

TEST_F(CountDetailsTool, RefusesFilesItMustNotReplace) {
  const std::string kept = File("kept.csv");
  std::ofstream(kept) << "the user's file";
  // Mode 0444 makes the file read-only; the tool must exit with 1, say why, and leave the content
  // as it was.
  ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
  auto result = Tool(FWithSerials, {"--csv", kept});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Output.find("read-only"), std::string::npos) << result.Output;
  EXPECT_EQ(ReadFile(kept), "the user's file");

  // The folder "missing" does not exist, so the report file cannot be created in it.
  result = Tool(FWithSerials, {"--pdf", File("missing/report.pdf")});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Output.find("does not exist"), std::string::npos) << result.Output;

  // An unknown ID fails before any file is written.
  result = Tool(999, {"--csv", File("none.csv")});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Output.find("there is no count with ID 999"), std::string::npos) << result.Output;
  EXPECT_FALSE(std::filesystem::exists(File("none.csv")));
}

}  // namespace
}  // namespace kvt
