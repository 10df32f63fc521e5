#pragma once
// Shared helpers of the PDF tests: a private font configuration (Liberation and DejaVu only,
// set before fontconfig starts), fixed clock and seed, and the independent tools that judge
// the files the tests write (qpdf, Ghostscript, poppler, ots-sanitize, fontTools).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DataView/UnitDataView.h"
#include "PDF/UnitPDFPrinter.h"
#include "PDF/UnitRawTableReport.h"

namespace kvt::test {

inline constexpr char LiberationSans[] = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
inline constexpr char DejaVuSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr uint32_t AllEmbedding = feUseStandardFonts | feEmbedFont | feEmbedSubset;

struct TToolResult {
  int Status = -1;
  std::string Output;  // stdout and stderr together
};

// Runs a shell command line.
TToolResult RunTool(const std::string& Command);
// A fresh file in the test's scratch folder holding the bytes.
std::string WriteScratch(const std::string& Name, const std::string& Bytes);
std::vector<uint8_t> ReadBytes(const std::string& Path);

// Printer options with a fixed creation date (3 March 2025 14:05:09, given offset) and seed.
TPDFPrinterOptions FixedOptions(int OffsetMinutes = 60);
// Draws pages with the given function on a printer with fixed clock and seed; returns the PDF.
std::string MakePDF(const std::function<void(TPDFPrinter&)>& Draw, uint32_t Embedding = AllEmbedding);

// qpdf --check and Ghostscript with -dPDFSTOPONERROR; fails the test with their output.
void ExpectValidPDF(const std::string& PDF, const std::string& Name);
std::string PdfToText(const std::string& PDF, bool Layout = true);
std::string PdfFonts(const std::string& PDF);
// The decoded data of an object's stream.
std::string StreamOf(const std::string& PDF, int Object);
// The object numbers whose dictionaries hold the key (qpdf's JSON view).
std::string QpdfJson(const std::string& PDF);
// The integer that follows each occurrence of Prefix.
std::vector<long> NumbersAfter(const std::string& Text, const std::string& Prefix);

// What a report table hands the report: column names and widths, and the rows' cells.
struct TReadTable {
  std::vector<std::string> Names;
  std::vector<int> Widths;
  std::vector<std::vector<std::string>> Rows;
};
TReadTable ReadTable(const IReportTableView& Table);
// Three tills (ID key, Name, Amount in cents, Secret), and a view of them with Secret hidden.
IMemDataSet Tills();
IMemDataView TillsView(const IMemDataSet& DataSet);

}  // namespace kvt::test
