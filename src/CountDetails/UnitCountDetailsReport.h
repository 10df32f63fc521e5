#pragma once
// A count's details on paper and in files: the report pages of one count, and the count as
// rows for the semicolon-separated file and the workbook.
//
//   TRawTableReport report = ...;                // one report, several counts
//   report.SetTitle(texts["Counting_Result"]);
//   for (const TCountDetails& count : checked) BuildReport(report, count);
//   report.FinishAnsSaveToFile("counts.pdf");
//
//   SaveCountDetailsCSV(details, "count.csv");   // UTF-8, CR LF, ";"
//
// Report: every count starts a page of its own with a table of what is known about it
// (currency, user, moment, reference, comment), then one ruled table per group that has
// items, the summary of the totals and the serial numbers.
//
// File rows: "TYPE;ID;QUANTITY;VALUE", then a line per item whose type has a label (1 COIN,
// 2 NOTE, 3 VOUCHER, 4 TOKEN, 5 CC, 6 CHEQUE, 250 COINROLL, 251 COINBAG, 253 NOTEBUNDLE,
// 254 NOTECLIP, 255 NOTESLEEVE) in the details' order: label, description, count (a null
// count as 0), amount. With serial numbers an empty line, "CURRENCY;VALUE;SERIAL" and a line
// per serial number in ID order. Amounts with two decimals and the locale's separator.

#include <string>
#include <string_view>
#include <vector>

#include "CountDetails/UnitCountDetails.h"
#include "CountDetails/UnitExportFile.h"
#include "PDF/UnitRawTableReport.h"

namespace kvt {

// Appends the count's pages to the report.
void BuildReport(TRawTableReport& Report, const TCountDetails& Details);

// The label of an item type in the file ("COIN"), empty for types the file leaves out.
std::string_view CountItemLabel(uint8_t Typ) noexcept;

// The file's rows: labels, the type label and description as text, counts and amounts as
// numbers (for a workbook made of them).
std::vector<TExportRow> CountDetailsRows(const TCountDetails& Details);
// The file's bytes: the rows separated by ";", UTF-8 without byte-order mark, CR LF.
std::string CountDetailsCSV(const TCountDetails& Details);
// Writes the file (replacing an older one only when complete; never a read-only one).
void SaveCountDetailsCSV(const TCountDetails& Details, const std::string& FileName);
// The same rows as a workbook, sheet "Data".
void SaveCountDetailsXLSX(const TCountDetails& Details, const std::string& FileName);
// The count's report alone, written to a file (A4 unless the options say otherwise).
void SaveCountDetailsPDF(const TCountDetails& Details, const std::string& FileName,
                         TRawTableReportOptions Options = {});

}  // namespace kvt
