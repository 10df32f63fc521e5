// What tools nobody here wrote make of our archives and workbooks, and what our reader
// makes of archives those tools wrote. Every tool is installed by scripts/install-deps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "DataSet/Archive/UnitDataXLSX.h"
#include "DataSet/Archive/UnitZip.h"

using namespace kvt;

namespace {

// Result of one shell command. Status is its exit code, or -1 when the command could not be
// started or did not exit normally.
struct TRun {
  int Status;
  std::string Output;  // stdout and stderr
};

// Runs Command through the shell with popen and collects everything it prints until fread returns
// 0. It then waits for the command with pclose. A failed popen leaves Status at -1 and Output
// empty.
TRun RunTool(const std::string& Command) {
  TRun run{-1, {}};
  // Standard error is sent into the pipe, so the checks can also search the tools' warnings and
  // errors in Output.
  FILE* pipe = ::popen((Command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Output.append(buffer, n);
  const int status = ::pclose(pipe);
  // WIFEXITED is false for a command ended by a signal, so such a run counts as -1 rather than as
  // an exit code.
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Single quotes keep a path that holds spaces together as one shell word.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The lambda runs once per process, on the first call, and later calls return the same path. Any
// leftover directory of that name is removed first, so old samples never mix in.
std::string Dir() {
  static const std::string dir = [] {
    // One directory per process: CTest may run these tests side by side.
    const std::string d = ::testing::TempDir() + "kvt_archive_tools_" + std::to_string(::getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Fill writes the whole sample to the stream before Commit is called, and the returned path is
// what the tools are run on. Each call writes the sample again under the same name.
template <class F>
std::string WriteSample(const std::string& Name, F Fill) {
  const std::string path = Dir() + "/" + Name;
  TAtomicFileStream file(path);
  Fill(file);
  file.Commit();
  return path;
}

// The fixed samples every tool looks at.
std::string TinyWorkbook() {
  // SetCell takes the column first and then the row, both counted from 0, so (0, 0) is A1.
  return WriteSample("tiny.xlsx", [](TStream& s) {
    TExcelFiller x(s);
    x.AddSheet(u"Data");
    x.SetCell(0, 0, u"abc");
    x.Finish();
  });
}

// Rows 1 to 3 become spreadsheet rows 2 to 4 under the header. Amount is r * 12.5, giving 12.5, 25
// and 37.5, and the whole 25 reads back as an int. Approved is false only for r == 2.
std::string MixedWorkbook() {
  return WriteSample("mixed.xlsx", [](TStream& s) {
    TExcelFiller x(s);
    x.AddSheet(u"Counts");
    const char16_t* header[] = {u"ID", u"Name", u"Amount", u"Approved", u"Ratio"};
    for (int c = 0; c < 5; ++c) x.SetCell(c, 0, header[c]);
    for (int r = 1; r <= 3; ++r) {
      x.SetCell(0, r, int64_t(r * 1000));
      x.SetCell(1, r, r == 2 ? u"Kasse 2" : u"Kasse 1");
      x.SetCell(2, r, r * 12.5);
      x.SetCell(3, r, r != 2);
      x.SetCell(4, r, 0.25f * float(r));
    }
    // The second sheet holds text that needs escaping and a sheet name with & and <. It also
    // places a cell at the edge of the column range: column 701 is ZZ, so (701, 2) is ZZ3.
    x.AddSheet(u"Notes & <more>");
    x.SetCell(0, 0, u" padded ");
    x.SetCell(1, 0, u"line1\nline2");
    x.SetCell(2, 0, u"cr\r\nlf");
    x.SetCell(3, 0, u"ctl\x0001");
    x.SetCell(4, 0, u"_x0041_");
    x.SetCell(5, 0, u"\u20AC\u00FC\U0001F600");
    // A NaN cell is written as the shared text "NaN", not as a number.
    x.SetCell(6, 0, std::numeric_limits<double>::quiet_NaN());
    x.SetCell(7, 0, 1e-3);
    x.SetCell(8, 0, 12000.0);
    x.SetCell(701, 2, int64_t(-5));
    x.Finish();
  });
}

// Large enough for the sheet to be deflated in pieces.
std::string LargeWorkbook() {
  // 12000 rows of three cells each: r as an integer, r * 0.5, and "fizz" on every third row
  // starting with row 0.
  return WriteSample("large.xlsx", [](TStream& s) {
    TExcelFiller x(s);
    x.AddSheet(u"Rows");
    for (int r = 0; r < 12000; ++r) {
      x.SetCell(0, r, int64_t(r));
      x.SetCell(1, r, r * 0.5);
      x.SetCell(2, r, r % 3 == 0 ? u"fizz" : u"plain");
    }
    x.Finish();
  });
}

// Covers four kinds of entry. There is an empty entry and ten bytes that deflate cannot shrink.
// There is a deflated entry in a subdirectory, dated 1975, which lies before the 1980 start of DOS
// dates. Last comes a stored entry whose name has bytes above 0x7F.
std::string MixedArchive() {
  return WriteSample("mixed.zip", [](TStream& s) {
    TZipFileWriter z(s);
    z.AddFromBuffer(nullptr, 0, "empty.txt");
    z.AddFromBuffer("\x3A\x91\x07\xF2\x5C\xE8\x14\xBB\x60\x2D", 10, "random.bin");
    const std::string letters(1000, 'a');
    z.AddFromBuffer(letters.data(), letters.size(), "dir/letters.txt", zmDeflated, EncodeDateTime(1975, 3, 1, 8, 0, 0));
    z.AddFromBuffer("stored", 6, "Gr\xC3\xBC\xC3\x9F" "e.txt", zmStored);
    z.Finish();
  });
}

// One tool run: the command line, plus a phrase its output must contain and one it must not, both
// matched case-sensitively.
struct TToolCheck {
  const char* Tool;
  const char* Command;  // {} stands for the file
  const char* MustContain;
  const char* MustNotContain;
};

// Each "{}" in Command is replaced by the quoted path, and the search starts again from the
// beginning after every replacement.
std::string Expand(std::string Command, const std::string& File) {
  for (std::size_t p; (p = Command.find("{}")) != std::string::npos;) Command.replace(p, 2, Quote(File));
  return Command;
}

}  // namespace

// Each of the four samples is checked by each of the four tools. A run passes with exit code 0,
// the tool's success phrase present and its warning word absent.
TEST(ArchiveTools, SamplesPassEveryChecker) {
  const std::string samples[] = {TinyWorkbook(), MixedWorkbook(), LargeWorkbook(), MixedArchive()};
  const TToolCheck checks[] = {
      {"unzip -t", "unzip -t {}", "No errors detected", "caution"},
      {"zipinfo -v", "zipinfo -v {}", "central directory", "warning"},
      {"7z t", "7z t {}", "Everything is Ok", "WARNING"},
      {"python zipfile", "/usr/bin/python3 -m zipfile -t {}", "Done testing", "Traceback"},
  };
  for (const std::string& sample : samples)
    for (const TToolCheck& check : checks) {
      // Names the sample and the tool in any failure, since one loop body covers all sixteen runs.
      SCOPED_TRACE(sample + " / " + check.Tool);
      const TRun run = RunTool(Expand(check.Command, sample));
      EXPECT_EQ(run.Status, 0) << run.Output;
      EXPECT_NE(run.Output.find(check.MustContain), std::string::npos) << run.Output;
      EXPECT_EQ(run.Output.find(check.MustNotContain), std::string::npos) << run.Output;
    }
}

// Every part of every workbook must parse as XML, shown by exit status 0 and no output from
// xmllint --noout.
TEST(ArchiveTools, EveryWorkbookPartIsWellFormedXml) {
  for (const std::string& book : {TinyWorkbook(), MixedWorkbook(), LargeWorkbook()}) {
    TZipFileReader reader(book);
    // Only the part names come from our reader; the bytes checked are the ones Python extracts.
    for (TMemRecord* r : reader.Files()->All()) {
      const std::string part(static_cast<TZipRecord*>(r)->FileName().view());
      SCOPED_TRACE(book + " / " + part);
      // Extracted by Python so that no byte of ours stands between the file and xmllint.
      const TRun run = RunTool("/usr/bin/python3 -c 'import sys, zipfile; "
                           "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' " +
                           Quote(book) + " " + Quote(part) + " | xmllint --noout -");
      // The pipeline's status is that of xmllint, the last command in it.
      EXPECT_EQ(run.Status, 0) << run.Output;
      EXPECT_EQ(run.Output, "");
    }
  }
}

// xlsx_cells.py is run on each sample and its whole output compared with Cells. Cells holds one
// line per cell, in the form "sheet!reference type value", in sheet and row order.
TEST(ArchiveTools, OpenpyxlReadsValuesTypesAndSharedStrings) {
  const std::string script = KVT_SOURCE_DIR "/tests/DataSet/Archive/xlsx_cells.py";
  // openpyxl keeps a control character in its escaped form "_xHHHH_" (a cell of its own
  // cannot hold one) but turns the guarded "_x005F_xHHHH_" back into the literal text.
  const struct {
    std::string Book;
    std::string Cells;
  } cases[] = {
      {TinyWorkbook(), "Data!A1 str 'abc'\n"},
      {LargeWorkbook(), [] {
         std::string cells;
         for (int r = 0; r < 12000; ++r) {
           // Spreadsheet rows count from 1, so r = 0 is row 1.
           const std::string row = std::to_string(r + 1);
           cells += "Rows!A" + row + " int " + std::to_string(r) + "\n";
           // r * 0.5: halves are floats, and so are whole thousands, written "1E3".
           const int half = r / 2;
           cells += "Rows!B" + row +
                    (r % 2 ? " float " + std::to_string(half) + ".5\n"
                           : half && half % 1000 == 0 ? " float " + std::to_string(half) + ".0\n"
                                                      : " int " + std::to_string(half) + "\n");
           cells += "Rows!C" + row + (r % 3 == 0 ? " str 'fizz'\n" : " str 'plain'\n");
         }
         return cells;
       }()},
      {MixedWorkbook(),
       "Counts!A1 str 'ID'\nCounts!B1 str 'Name'\nCounts!C1 str 'Amount'\nCounts!D1 str 'Approved'\n"
       "Counts!E1 str 'Ratio'\n"
       "Counts!A2 int 1000\nCounts!B2 str 'Kasse 1'\nCounts!C2 float 12.5\nCounts!D2 bool True\nCounts!E2 float 0.25\n"
       "Counts!A3 int 2000\nCounts!B3 str 'Kasse 2'\nCounts!C3 int 25\nCounts!D3 bool False\nCounts!E3 float 0.5\n"
       "Counts!A4 int 3000\nCounts!B4 str 'Kasse 1'\nCounts!C4 float 37.5\nCounts!D4 bool True\nCounts!E4 float 0.75\n"
       "Notes & <more>!A1 str ' padded '\nNotes & <more>!B1 str 'line1\\nline2'\n"
       "Notes & <more>!C1 str 'cr\\r\\nlf'\nNotes & <more>!D1 str 'ctl_x0001_'\nNotes & <more>!E1 str '_x0041_'\n"
       "Notes & <more>!F1 str '\xE2\x82\xAC\xC3\xBC\xF0\x9F\x98\x80'\nNotes & <more>!G1 str 'NaN'\n"
       "Notes & <more>!H1 float 0.001\nNotes & <more>!I1 float 12000.0\nNotes & <more>!ZZ3 int -5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Book);
    // PYTHONIOENCODING makes the script print non-ASCII text, such as cell F1, as UTF-8 whatever
    // the locale.
    const TRun run = RunTool("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + Quote(script) + " " + Quote(c.Book));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Output, c.Cells);
  }
}

// ---- archives written by other tools --------------------------------------------------------

namespace {

// Builds an archive in Dir() with a shell command run there; {} is the archive's path.
struct TForeignArchive {
  // Name labels the case in traces. Build is run in the source directory with {} replaced by the
  // archive path. Error is the message TZipFileReader must raise.
  const char* Name;
  const char* Build;
  const char* Error;  // nullptr: every entry reads back as `unzip -p` gives it
};

}  // namespace

// Each archive is built by another tool from the same small source tree. Every file entry our
// reader returns is then compared byte for byte with what unzip -p prints for it.
TEST(ArchiveTools, ReaderAgreesWithUnzipOnForeignArchives) {
  const std::string src = Dir() + "/src";
  std::filesystem::create_directories(src + "/sub");
  // text.txt holds 3000 'k' bytes plus "end\n", enough for deflate to change the size; empty.txt
  // stays empty.
  std::ofstream(src + "/text.txt") << std::string(3000, 'k') << "end\n";
  std::ofstream(src + "/sub/short.txt") << "short";
  std::ofstream(src + "/empty.txt");
  // The 31- and 32-byte comments match the reader's own fault cases, where 31 is accepted and 32
  // refused.
  const std::string comment31(31, 'c'), comment32(32, 'c');
  // In the data descriptors case zip writes into a pipe and cannot seek back, so the sizes follow
  // each entry's data; -fz- keeps Zip64 fields out.
  const TForeignArchive archives[] = {
      {"zip -0", "zip -q -0 -r {} text.txt sub empty.txt", nullptr},
      {"zip -9", "zip -q -9 -r {} text.txt sub empty.txt", nullptr},
      {"comment of 31 bytes", "zip -q -9 {} text.txt && printf %s $C31 | zip -q -z {}", nullptr},
      {"comment of 32 bytes", "zip -q -9 {} text.txt && printf %s $C32 | zip -q -z {}", "ZIP file is invalid."},
      {"data descriptors", "zip -q -fz- - text.txt sub/short.txt | cat > {}", nullptr},
      {"encrypted", "zip -q -P secret {} text.txt", "File is encrypted: text.txt"},
      {"python zipfile",
       "/usr/bin/python3 -c 'import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
       "  z.write(\"text.txt\", compress_type=zipfile.ZIP_DEFLATED)\n"
       "  z.write(\"sub/short.txt\", compress_type=zipfile.ZIP_STORED)\n"
       "  z.writestr(\"caf\\u00e9.txt\", \"utf-8 name\")\n' {}",
       nullptr},
  };
  for (const TForeignArchive& a : archives) {
    SCOPED_TRACE(a.Name);
    const std::string path = Dir() + "/foreign.zip";
    // zip adds to an existing archive instead of replacing it, so the previous case's archive is
    // removed first.
    std::filesystem::remove(path);
    // The build runs inside src, so entries get names relative to it. C31 and C32 are shell
    // variables that the comment cases print into zip -z.
    const TRun built = RunTool("cd " + Quote(src) + " && C31=" + comment31 + " C32=" + comment32 + " && " +
                           Expand(a.Build, path));
    ASSERT_EQ(built.Status, 0) << built.Output;
    try {
      TZipFileReader reader(path);
      ASSERT_GT(reader.FileCount(), 0);
      for (TMemRecord* r : reader.Files()->All()) {
        const std::string name(static_cast<TZipRecord*>(r)->FileName().view());
        // Directory entries end in '/' and have no content to compare.
        if (name.back() == '/') continue;
        const std::vector<uint8_t> ours = reader.GetFile(static_cast<TZipRecord*>(r));
        // The same password is passed for every archive; unzip uses it only for encrypted entries.
        const TRun theirs = RunTool("unzip -p -P secret " + Quote(path) + " " + Quote(name));
        EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs.Output) << name;
      }
      // Reached only when opening and reading raised nothing.
      EXPECT_EQ(a.Error, nullptr);
    } catch (const EZipException& e) {
      // When no error is expected the message is compared with "no error", so the failure shows
      // what was raised.
      EXPECT_STREQ(e.what(), a.Error ? a.Error : "no error");
    }
  }
}
