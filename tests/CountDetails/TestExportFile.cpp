// The export file writer: encodings to the byte, quoting, which cells become numbers in a
// workbook (read back by openpyxl), and files that must survive a failed or refused export.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CountDetails/UnitExportFile.h"
#include "DataSet/Archive/UnitDataXLSX.h"
#include "DataSet/UnitStreams.h"
#include "PDF/PDFTestSupport.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test.
class ExportFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards the string holds the new folder's name.
    std::string pattern = (fs::temp_directory_path() / "kvt-export-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error-code overloads keep TearDown from throwing. Owner rights come back first, so the
    // folder can be removed even after a test changed its permissions.
    fs::permissions(FDir, fs::perms::owner_all, ignored);
    fs::remove_all(FDir, ignored);
  }
  std::string Path(const std::string& Name) const { return (FDir / Name).string(); }
  static std::string Read(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& Path, const std::string& Bytes) { std::ofstream(Path, std::ios::binary) << Bytes; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FDir)) names.push_back(entry.path().filename().string());
    // The names are sorted because directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path FDir;
};

// One row with one text cell, which is enough for the encoding and failure tests.
std::vector<TExportRow> OneCell(const std::string& Text) { return {TExportRow{TExportCell{Text}}}; }

TEST_F(ExportFile, EncodingsToTheByte) {
  const std::string text = "5 \xE2\x82\xAC \xC3\xA4";  // "5 € ä"
  // Each encoding writes the same text plus the "\r\n" row end. The "Unicode" bytes are built with
  // an explicit length of 14 because they contain zero bytes, which would otherwise end the
  // literal early.
  const struct {
    const char* Encoding;
    std::string Bytes;
  } cases[] = {
      {"Unicode", std::string("5\0 \0\xAC\x20 \0\xE4\0\r\0\n\0", 14)},
      {"UTF-8", "5 \xE2\x82\xAC \xC3\xA4\r\n"},
      {"ISO-8859-1", "5 ? \xE4\r\n"},
      {"ISO-8859-15", "5 \xA4 \xE4\r\n"},
      {"Windows-1250", "5 \x80 \xE4\r\n"},
      {"Windows-1253", "5 \x80 ?\r\n"},
      {"KOI8-R", "5 ? ?\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Encoding);
    const std::string file = Path(std::string(c.Encoding) + ".csv");
    SaveToFile(file, OneCell(text), {.Format = TExportFileFormat::CSV, .Encoding = c.Encoding});
    EXPECT_EQ(Read(file), c.Bytes);
  }
  // The order of the case table is the index order of ExportEncodingName; indexes 7 and -1 fall
  // outside it and come back as "Unicode".
  for (int index = 0; index < 7; ++index) EXPECT_EQ(ExportEncodingName(index), cases[index].Encoding);
  EXPECT_EQ(ExportEncodingName(7), "Unicode");
  EXPECT_EQ(ExportEncodingName(-1), "Unicode");
}

TEST_F(ExportFile, TextQuotesWhatWouldSplitAFieldOrLine) {
  // The first row holds each character that could split a field or a line. The empty middle row
  // and the empty last cell check that nothing is written for them beyond separators and row ends.
  const std::vector<TExportRow> rows = {
      {{"plain"}, {"a;b"}, {"say \"hi\""}, {"two\r\nlines"}, {"a\tb"}, {""}},
      {},
      {{"last"}},
  };
  // With ';' as separator a tab needs no quotes; with a tab, the ';' needs none but the tab does.
  // Quotes inside a field are doubled, and an empty row is just "\r\n".
  EXPECT_EQ(ExportCSVText(rows, u';'), "plain;\"a;b\";\"say \"\"hi\"\"\";\"two\r\nlines\";a\tb;\r\n\r\nlast\r\n");
  EXPECT_EQ(ExportCSVText(rows, u'\t'), "plain\ta;b\t\"say \"\"hi\"\"\"\t\"two\r\nlines\"\t\"a\tb\"\t\r\n\r\nlast\r\n");
  // A separator beyond ASCII triggers quoting just the same.
  EXPECT_EQ(ExportCSVText(std::vector<TExportRow>{TExportRow{{"x§y"}, {"z"}}}, u'§'), "\"x§y\"§z\r\n");

  const std::string file = Path("framed.csv");
  // The header and the footer are written verbatim around the rows, and the footer gets no row end
  // added.
  SaveToFile(file, OneCell("body"),
             {.Format = TExportFileFormat::CSV, .Encoding = "UTF-8", .Header = "head\r\n", .Footer = "foot"});
  EXPECT_EQ(Read(file), "head\r\nbody\r\nfoot");
}

TEST_F(ExportFile, PlainNumbersOnly) {
  // In these cases only digits, an optional leading '-' and the given decimal separator make a
  // number. Leading zeros, '+', "-0", a separator at either end, exponents, grouping and spaces
  // all leave the text as text.
  const struct {
    const char* Text;
    char16_t Decimal;
    std::optional<TExportNumber> Number;
  } cases[] = {
      {"12", u'.', int64_t(12)},
      {"-7", u'.', int64_t(-7)},
      {"0", u'.', int64_t(0)},
      {"0.50", u'.', 0.5},
      {"12,5", u',', 12.5},
      {"12.5", u',', std::nullopt},
      {"12,5", u'.', std::nullopt},
      {"0012", u'.', std::nullopt},
      {"+5", u'.', std::nullopt},
      {"-0", u'.', std::nullopt},
      {"1.", u'.', std::nullopt},
      {".5", u'.', std::nullopt},
      {"1e5", u'.', std::nullopt},
      {"1,000", u'.', std::nullopt},
      {" 12", u'.', std::nullopt},
      {"EUR", u'.', std::nullopt},
      {"a;b", u'.', std::nullopt},
      {"", u'.', std::nullopt},
      {"123456789012345", u'.', int64_t(123456789012345)},
      {"1234567890123456", u'.', std::nullopt},
      {"12345678901234567", u'.', std::nullopt},
      {"0.000000000000001", u'.', 1e-15},
      {"1234567890123.45", u'.', 1234567890123.45},
      {"1234567890123.456", u'.', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Near the size limit, 15 integer digits pass and 16 do not; with decimals, 1234567890123.45
    // passes but one more decimal does not.
    EXPECT_EQ(PlainNumber(c.Text, c.Decimal), c.Number);
  }
}

// openpyxl's view of the workbook, one "cell type value" line per cell.
std::string Cells(const std::string& Path) {
  // The path is single-quoted for the shell, and the listing has no line for an empty cell.
  const auto result = test::RunTool("PYTHONIOENCODING=utf-8 /usr/bin/python3 " KVT_SOURCE_DIR
                                    "/tests/DataSet/Archive/xlsx_cells.py '" + Path + "'");
  EXPECT_EQ(result.Status, 0) << result.Output;
  return result.Output;
}

TEST_F(ExportFile, WorkbookCellsAreNumbersOnlyWhenPlain) {
  // The first row leaves the kind to the number check with ',': "12,5" becomes a float, while
  // "0012" and the 17-digit text stay strings. The third row forces the kinds: Number turns "0012"
  // into 12 and "+2,25" into 2.25, and Text keeps "7" a string.
  const std::vector<TExportRow> rows = {
      {{"12"}, {"12,5"}, {"0012"}, {"EUR"}, {"a;b"}, {"12345678901234567"}, {""}, {"-3"}},
      {},
      {{"0012", TExportCellKind::Number}, {"7", TExportCellKind::Text}, {"+2,25", TExportCellKind::Number}},
  };
  const std::string file = Path("cells.xlsx");
  SaveToFile(file, rows, {.Format = TExportFileFormat::Excel, .DecimalSeparator = u','});
  EXPECT_EQ(Cells(file),
            "Data!A1 int 12\n"
            "Data!B1 float 12.5\n"
            "Data!C1 str '0012'\n"
            "Data!D1 str 'EUR'\n"
            "Data!E1 str 'a;b'\n"
            "Data!F1 str '12345678901234567'\n"
            "Data!H1 int -3\n"
            "Data!A3 int 12\n"
            "Data!B3 str '7'\n"
            "Data!C3 float 2.25\n");
}

TEST_F(ExportFile, UnknownEncodingWritesNothing) {
  const std::string file = Path("x.csv");
  // UTF-7 is not one of the encodings, and the refusal comes before any file, temporary or final,
  // is created.
  EXPECT_THROW(SaveToFile(file, OneCell("x"), {.Format = TExportFileFormat::CSV, .Encoding = "UTF-7"}), EExportError);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(ExportFile, ReadOnlyTargetsAreRefusedNeverReplaced) {
  for (const auto format : {TExportFileFormat::CSV, TExportFileFormat::Excel}) {
    const std::string file = Path(format == TExportFileFormat::CSV ? "old.csv" : "old.xlsx");
    Write(file, "the user's old file");
    // Only the read bits are left, so the owner can no longer write the file.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    try {
      SaveToFile(file, OneCell("new"), {.Format = format, .Encoding = "UTF-8"});
      ADD_FAILURE() << file << " was replaced";
    } catch (const EFCreateError& error) {
      // The message must name the file and the reason it was refused.
      EXPECT_STREQ(error.what(), ("Cannot create file \"" + file + "\". The file is read-only").c_str());
    }
    EXPECT_EQ(Read(file), "the user's old file");
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"old.csv", "old.xlsx"}));
  // A folder as the target is refused as well.
  EXPECT_THROW(WriteFileReplacing(FDir.string(), "x"), EFCreateError) << "a folder is no file";
}

// The file size limit makes the write of the new bytes fail half-way, as a full disk would.
class TFileSizeLimit {
public:
  // SIGXFSZ is ignored so that passing the limit makes the write fail with an error instead of
  // ending the test process. Only the soft limit changes, so the old limits can be set back.
  explicit TFileSizeLimit(rlim_t Bytes) {
    getrlimit(RLIMIT_FSIZE, &FOld);
    FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FOld;
    limit.rlim_cur = Bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    // The limit goes back first and then the handler, the reverse of the constructor's order.
    setrlimit(RLIMIT_FSIZE, &FOld);
    std::signal(SIGXFSZ, FOldHandler);
  }

private:
  rlimit FOld{};
  void (*FOldHandler)(int) = nullptr;
};

TEST_F(ExportFile, AFailedExportLeavesTheOldFile) {
  const std::string csv = Path("counts.csv");
  Write(csv, "old;content\r\n");
  // 2000 rows of about 36 bytes each come to far more than the 4096-byte limit, so the write fails
  // part-way.
  const std::vector<TExportRow> many(2000, TExportRow{{"a line that is long enough"}, {"1234.56"}});
  {
    // The limit ends with this scope, before the old file is read back.
    const TFileSizeLimit limit(4096);
    EXPECT_THROW(SaveToFile(csv, many, {.Format = TExportFileFormat::CSV, .Encoding = "UTF-8"}), EStreamError);
  }
  EXPECT_EQ(Read(csv), "old;content\r\n");

  const std::string xlsx = Path("counts.xlsx");
  Write(xlsx, "old workbook");
  // A row wider than ExcelMaxColumn makes the workbook save fail, and the old bytes must survive
  // that too.
  const std::vector<TExportRow> wide = {TExportRow(ExcelMaxColumn + 2, TExportCell{"x"})};
  EXPECT_THROW(SaveToFile(xlsx, wide, {}), EExcelFiller);
  EXPECT_EQ(Read(xlsx), "old workbook");
  // Only the two original files remain after both failures.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"counts.csv", "counts.xlsx"})) << "no temporary file is left";
}

}  // namespace
}  // namespace kvt
