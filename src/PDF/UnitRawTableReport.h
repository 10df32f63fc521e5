#pragma once
// TRawTableReport: the report of this system, with today's date and the page number in
// the top-right corner of every page, the title in the top-left, and tables made of the
// rows a dataset view shows.
//
//   TRawTableReport report({.Report = {.PageSize = printerPage}});
//   report.SetTitle("Counting result");
//   report.AddPage(true, true, true);
//   report.AddTableFromView(view, 3000, report.PageWidth() - 6000);
//   report.FinishAnsSaveToFile("count.pdf");
//
// Cell texts are data: they are escaped, so every cell prints exactly as the grid shows it.

#include <functional>
#include <string>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/Text/UnitLocales.h"
#include "DataSet/UnitFormat.h"
#include "PDF/UnitPDFReport.h"

namespace kvt {

// What a table report reads of a dataset view: its columns in display order with their
// widths and display names, and the display strings of the records the view shows, in
// dataset order (records the view's filter rejects are left out).
class IReportTableView {
public:
  virtual ~IReportTableView() = default;
  virtual int ColumnCount() const = 0;
  virtual int ColumnWidth(int Column) const = 0;
  virtual std::string ColumnName(int Column) const = 0;  // UTF-8
  virtual void ForEachRow(const std::function<void(const std::vector<std::string>& Cells)>& Row) const = 0;
};

// Every field of a dataset as a column of equal width, named by the field, the values as
// text (an empty cell for null).
class TAllFieldsTableView : public IReportTableView {
public:
  explicit TAllFieldsTableView(IMemDataSet DataSet, int Width = 100);
  int ColumnCount() const override;
  int ColumnWidth(int Column) const override;
  std::string ColumnName(int Column) const override;
  void ForEachRow(const std::function<void(const std::vector<std::string>& Cells)>& Row) const override;

private:
  IMemDataSet FDataSet;
  int FWidth;
};

struct TRawTableReportOptions {
  TReportOptions Report;
  // Today's date; empty: the system clock.
  std::function<TDateTime()> Today;
  // The locale whose long date format and month and day names write the date at the top
  // of every page (the application's current locale); null: the environment's locale.
  const TLocale* Locale = nullptr;
};

class TRawTableReport : public TPDFReportBuilder {
public:
  explicit TRawTableReport(TRawTableReportOptions Options = {});

  // The first baseline at a fifteenth of the page height, the same margin at the bottom.
  void SetupPageArea(int& YPos, int& YMax) override;
  // Date and " - n/m" right-aligned at the top, the title left-aligned.
  void DecoratePage(int PageNumber) override;

  // A ruled table of the view between Left and Left + Right (Right is the table's width),
  // columns as wide as the view's relative widths; zero-width columns are left out.
  // EReportError when no column has a width.
  void AddTableFromView(const IReportTableView& View, int Left, int Right);

  // The document in memory (EReportError when there is none); printing is done by the
  // caller's printing service with Title() as the job title.
  std::string Finish();
  // Writes the document to the file (replaced only when the new one is complete); raises
  // on failure.
  void FinishAnsSaveToFile(const std::string& FileName);

  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string Title) { FTitle = std::move(Title); }

private:
  std::string LongDate() const;

  TRawTableReportOptions FRawOptions;
  TFormatSettings FDateSettings;  // the locale's, looked up once (ICU) rather than per page
  std::string FTitle;
};

}  // namespace kvt
