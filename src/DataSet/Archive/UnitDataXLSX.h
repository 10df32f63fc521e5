#pragma once
// TExcelFiller writes a minimal XLSX workbook into a stream: sheets filled cell by cell
// with numbers, booleans and texts, one default style, texts in a shared-string table.
//
//   TAtomicFileStream file("/tmp/counts.xlsx");
//   TExcelFiller xlsx(file);
//   xlsx.AddSheet(u"Data");
//   xlsx.SetCell(0, 0, u"Amount");
//   xlsx.SetCell(0, 1, 12.5);
//   xlsx.Finish();
//   file.Commit();     // a failed export leaves the previous file
//
// Cells are given row by row with rising row numbers and, within a row, rising column
// numbers; anything else raises (it would make a workbook spreadsheet programs refuse).
// A sheet is built as XML in memory and deflated in pieces of 256 KiB as it grows, so
// only its compressed form is kept whole. Errors are
// EExcelFiller with fixed texts; ZIP and stream errors pass through.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "DataSet/Archive/UnitZip.h"
#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

class EExcelFiller : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr int ExcelMaxColumn = 701;      // "ZZ"
inline constexpr int ExcelMaxRow = 1048575;     // row 1,048,576 counted from 1

// "A".."Z", "AA".."ZZ" for 0..701; raises "Invalid column number" beyond.
std::string ExcelColumnName(int Col);
// A number as a cell value: up to 15 significant digits (Single: its shortest exact
// form), "." as decimal point, no trailing zeros, "12E3" for integers ending in three
// or more zeros, "2.5E-3" below 0.01. Only for finite values.
std::string ExcelNumberText(double Value);
std::string ExcelNumberText(float Value);
// Text as element content: UTF-8 with "&", "<", ">" and CR as character references,
// control characters as "_xHHHH_" (and a literal "_xHHHH_" guarded as "_x005F_xHHHH_"),
// lone surrogates as U+FFFD. Appends to Out.
void AppendExcelText(std::string& Out, std::u16string_view Text);

class TExcelFiller {
public:
  // S stays the caller's and must outlive the filler.
  explicit TExcelFiller(TStream& S);
  ~TExcelFiller();
  TExcelFiller(const TExcelFiller&) = delete;
  TExcelFiller& operator=(const TExcelFiller&) = delete;

  // zlib level of the parts (default 9).
  void SetLevel(int Level) { FZipFile.SetLevel(Level); }

  // Closes the current sheet and starts a new one; returns its number (1, 2, ...).
  // Names are 1 to 31 characters without : \ / ? * [ ] or control characters, unique
  // regardless of letter case.
  int AddSheet(std::u16string_view Name);

  // One cell of the current sheet (Formula is accepted and ignored). Non-finite numbers
  // have no cell form and are written as the texts "NaN", "INF", "-INF".
  void SetCell(int Col, int Row, double Value, std::u16string_view Formula = {});
  void SetCell(int Col, int Row, float Value, std::u16string_view Formula = {});
  void SetCell(int Col, int Row, int64_t Value, std::u16string_view Formula = {});
  void SetCell(int Col, int Row, int32_t Value, std::u16string_view Formula = {}) {
    SetCell(Col, Row, int64_t(Value), Formula);
  }
  void SetCell(int Col, int Row, std::u16string_view Value, std::u16string_view Formula = {});
  void SetCell(int Col, int Row, const char16_t* Value, std::u16string_view Formula = {}) {
    SetCell(Col, Row, std::u16string_view(Value ? Value : u""), Formula);
  }
  void SetCell(int Col, int Row, bool Value, std::u16string_view Formula = {});

  // Closes the current sheet, writes the remaining parts and the ZIP directory.
  void Finish();

  // "xlsxStrings" (id:int#str:ustr#) and "xlsxSheets" (id:int#name:ustr).
  const IMemDataSet& SharedStrings() const noexcept { return FSharedStrings; }
  const IMemDataSet& Sheets() const noexcept { return FSheets; }
  int StringUsedCount() const noexcept { return FStringUsedCount; }

private:
  void CloseSheet();
  // Opens the row when needed and writes the cell's start tag up to the value.
  void BeginCell(int Col, int Row, const char* Type);
  void AddNumberCell(int Col, int Row, const std::string& Text);
  // Passes the sheet's XML so far to its deflater once it has grown past a piece.
  void PassSheetOn();
  void AddPart(std::string_view Name, const std::string& Xml);
  void AddPackageParts();

  TZipFileWriter FZipFile;
  IMemDataSet FSharedStrings;
  IMemDataSet FSheets;
  std::string FCurrentSheet;                  // XML not yet deflated
  std::unique_ptr<TZipDeflater> FSheetDeflater;  // from the first full piece on
  bool FSheetOpen = false;
  bool FFinished = false;
  int FMaxCol = -1;
  int FMaxRow = -1;
  int FCurrentRow = -1;
  int FCurrentCol = -1;  // last column written in the open row
  int FStringUsedCount = 0;
};

}  // namespace kvt
