/*
 * Gives the PDF tests shared helpers: a scratch directory, a font setup, shell tools and small
 * data fixtures. ScratchRoot makes one temporary directory per process, and every helper writes
 * its files there. A static TFontEnvironment writes a fontconfig file into that directory at load
 * time and removes the directory at exit. RunTool captures a command's combined output and exit
 * code. The checking helpers write the PDF under a fixed name, then run qpdf, Ghostscript or a
 * poppler tool on it, so each call overwrites the previous file of that name.
 */
#include "PDFTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace kvt::test {

namespace {

std::filesystem::path ScratchRoot() {
  // The lambda runs only on the first call; later calls return the same path. mkdtemp fills in the
  // XXXXXX in place, which is why it is given the string's writable buffer, and a failure throws.
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvt-pdf-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  return root;
}

// Points fontconfig at the project's fixture fonts before anything starts it, so tests see
// the same fonts on every machine.
struct TFontEnvironment {
  // Runs during static initialisation, before any test, so fontconfig first reads this file, which
  // lists the two font directories and a cache directory inside the scratch folder.
  TFontEnvironment() {
    const auto dir = ScratchRoot();
    std::ofstream conf(dir / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
         << "  <dir>/usr/share/fonts/truetype/liberation2</dir>\n"
         << "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
         << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n"
         << "</fontconfig>\n";
    // Closing flushes the file before FONTCONFIG_FILE points at it; the final argument 1
    // overwrites any value already in the environment.
    conf.close();
    setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
  }
  // At program exit this removes the scratch folder and everything the tests wrote there; the
  // error_code overload keeps a failed removal from throwing out of a destructor.
  ~TFontEnvironment() {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchRoot(), ignored);
  }
};
const TFontEnvironment FontEnvironment;

// Single quotes keep a path with blanks as one shell argument.
std::string Quote(const std::string& Path) { return "'" + Path + "'"; }

}  // namespace

TToolResult RunTool(const std::string& Command) {
  TToolResult result;
  // Appending 2>&1 merges stderr into Output, so failure messages reach the test's diagnostics.
  FILE* pipe = popen((Command + " 2>&1").c_str(), "r");
  // If popen fails, the result keeps Status -1 and an empty Output.
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.Output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // Only a normal exit yields its code, for example 2 when a command exits with 2; a command ended
  // by a signal gives -1.
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string WriteScratch(const std::string& Name, const std::string& Bytes) {
  const auto path = ScratchRoot() / Name;
  // Truncating means writing a name again replaces the earlier content instead of appending to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  return path.string();
}

std::vector<uint8_t> ReadBytes(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  // istreambuf_iterator copies every byte without skipping whitespace; a file that cannot be
  // opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TPDFPrinterOptions FixedOptions(int OffsetMinutes) {
  TPDFPrinterOptions options;
  // Every call of the clock returns the same moment, so the creation date in the output only
  // changes with OffsetMinutes.
  options.Clock = [OffsetMinutes] { return TPDFTime{2025, 3, 3, 14, 5, 9, OffsetMinutes}; };
  options.Seed = 4720;
  return options;
}

// The printer is driven in its required order: BeginDoc, the caller's drawing, EndDoc, and then
// the finished stream.
std::string MakePDF(const std::function<void(TPDFPrinter&)>& Draw, uint32_t Embedding) {
  TPDFPrinter printer(FixedOptions());
  printer.SetFontEmbedding(Embedding);
  printer.BeginDoc();
  Draw(printer);
  printer.EndDoc();
  return printer.GetPDFStream();
}

// The file passes only if qpdf exits with 0 and prints its success phrase, and Ghostscript renders
// it to the nullpage device with exit 0 and no output at all. With -q any warning still counts as
// a failure.
void ExpectValidPDF(const std::string& PDF, const std::string& Name) {
  const std::string path = WriteScratch(Name + ".pdf", PDF);
  const TToolResult qpdf = RunTool("qpdf --check " + Quote(path));
  EXPECT_EQ(qpdf.Status, 0) << qpdf.Output;
  EXPECT_NE(qpdf.Output.find("No syntax or stream encoding errors found"), std::string::npos) << qpdf.Output;
  const TToolResult gs = RunTool("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=nullpage -dPDFSTOPONERROR " + Quote(path));
  EXPECT_EQ(gs.Status, 0) << gs.Output;
  EXPECT_EQ(gs.Output, "") << "Ghostscript complained about " << Name;
}

std::string PdfToText(const std::string& PDF, bool Layout) {
  const std::string path = WriteScratch("text.pdf", PDF);
  // The "-" sends the text to stdout, where RunTool captures it; -layout keeps each line's column
  // positions.
  return RunTool(std::string("pdftotext -q ") + (Layout ? "-layout " : "") + Quote(path) + " -").Output;
}

std::string PdfFonts(const std::string& PDF) { return RunTool("pdffonts " + Quote(WriteScratch("fonts.pdf", PDF))).Output; }

std::string StreamOf(const std::string& PDF, int Object) {
  const std::string path = WriteScratch("stream.pdf", PDF);
  const std::string out = (ScratchRoot() / "stream.bin").string();
  // qpdf's stderr is discarded inside the subshell and the stream goes to a file, so only the
  // decoded stream bytes are read back.
  RunTool("(qpdf --show-object=" + std::to_string(Object) + " --filtered-stream-data " + Quote(path) + " 2>/dev/null) > " +
          Quote(out));
  const std::vector<uint8_t> bytes = ReadBytes(out);
  return std::string(bytes.begin(), bytes.end());
}

// --json-stream-data=none leaves stream contents out; the whole JSON text is returned for the
// caller to search.
std::string QpdfJson(const std::string& PDF) {
  return RunTool("qpdf --json --json-stream-data=none " + Quote(WriteScratch("json.pdf", PDF))).Output;
}

std::vector<long> NumbersAfter(const std::string& Text, const std::string& Prefix) {
  std::vector<long> found;
  // Each search resumes one character after the last match. strtol skips leading blanks, takes a
  // sign and gives 0 when no digits follow; for example, "Pages:          4" with Prefix "Pages:"
  // yields 4.
  for (std::size_t at = Text.find(Prefix); at != std::string::npos; at = Text.find(Prefix, at + 1))
    found.push_back(std::strtol(Text.c_str() + at + Prefix.size(), nullptr, 10));
  return found;
}

// Column names and widths are read first, then each row's cells through the table's callback, in
// the order the table hands them over.
TReadTable ReadTable(const IReportTableView& Table) {
  TReadTable out;
  for (int c = 0; c < Table.ColumnCount(); ++c) {
    out.Names.push_back(Table.ColumnName(c));
    out.Widths.push_back(Table.ColumnWidth(c));
  }
  Table.ForEachRow([&](const std::vector<std::string>& Cells) { out.Rows.push_back(Cells); });
  return out;
}

IMemDataSet Tills() {
  // The three records are not in name order when taken by ID, one name holds "<" and ">", and the
  // amounts span two to six digits.
  IMemDataSet ds = CreateMemDataSet("Tills", "ID:int#Name:str;Amount:int;Secret:str");
  ds->AddRecord({1, u"beta", 1250, u"x"});
  ds->AddRecord({2, u"alpha <b>", 99, u"y"});
  ds->AddRecord({3, u"gamma", 100000, u"z"});
  return ds;
}

IMemDataView TillsView(const IMemDataSet& DataSet) {
  IMemDataView view = CreateDataView(DataSet);
  // Each column gets a title, a field index, a width, optional flags and an alignment; Amount is
  // shown as cents (1250 as "12.50") and Secret is hidden.
  view->AddColumn()->Initialize(u"ID", 0, 40, TMemViewColumnFlags(), taRightJustify);
  view->AddColumn()->Initialize(u"Name", 1, 120);
  view->AddColumn()->Initialize(u"Amount", 2, 80, cfValueInCents, taRightJustify);
  view->AddColumn()->Initialize(u"Secret", 3, 50, cfHidden);
  return view;
}

}  // namespace kvt::test
