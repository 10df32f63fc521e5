// kvt-tool db count ID --csv/--xlsx/--pdf: the details frame's export and report of a stored
// count, made by the same module the frame uses. Numbers take the decimal separator of the
// environment's locale (LC_ALL, LC_NUMERIC, LANG; C is en-US), texts are English, the page
// is A4 (the tool asks no printer).
#include "CommandDbCount.h"

#include "CountDetails/UnitCountDetailsReport.h"
#include "DataSet/Text/UnitLocales.h"
#include "DataSet/UnitStreams.h"
#include "Store/UnitCountStorage.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

std::string TextOf(const TMemRecord& Rec, std::string_view Field) {
  const int f = Rec.DataSet()->GetFieldIndexRaise(Field);
  return Rec.GetNull(f) ? std::string() : Rec.GetUtf8FieldC(f);
}

// The user as the count overview shows it: the first name of the count's USERID.
std::string UserName(TMSDatabase4720& Store, const TMemRecord& Row) {
  const int field = Row.DataSet()->GetFieldIndexRaise("USERID");
  if (Row.GetNull(field)) return {};
  const IMemDataSet users = Store.UserList();
  const TMemRecord* user = users->ByInteger(users->GetIndexOfIndexName("OnID"), Row.GetIntField(field));
  return user != nullptr ? TextOf(*user, "FIRSTNAME") : std::string();
}

// Runs one export; its failure names the file.
template <class F>
void Write(const std::string& File, F&& Export) {
  if (File.empty()) return;
  try {
    Export();
  } catch (const std::exception& error) {
    throw TUserError(File + ": " + error.what());
  }
}

}  // namespace

void AddCountExportOptions(CLI::App* Count, TCountExportFiles& Files) {
  Count->add_option("--csv", Files.Csv, "Write the count as the details' semicolon-separated file (UTF-8)");
  Count->add_option("--xlsx", Files.Xlsx, "Write the same rows as a workbook (sheet Data)");
  Count->add_option("--pdf", Files.Pdf, "Write the count's report as PDF (A4)");
}

void CheckCountExportPaths(const TCountExportFiles& Files) {
  for (const std::string* file : {&Files.Csv, &Files.Xlsx, &Files.Pdf}) {
    if (file->empty()) continue;
    CheckOutputPath(*file);
    try {
      CheckReplaceable(*file);
    } catch (const EStreamError& error) {
      throw TUserError(error.what());
    }
  }
}

void ExportCount(TMSDatabase4720& Store, const TMemRecord& Row, const IMemDataSet& Count,
                 const TCountExportFiles& Files) {
  const TLocales locales;
  const TLocale* locale = locales.GetCurrentLocale();
  const int32_t id = Row.GetIntFieldN("ID");
  std::optional<TCountDetails> details;
  try {
    details.emplace(TCountDetailsData{.Count = Count,
                                      .Serials = Store.SerialList(id),
                                      .When = DecodeWhen(Row.GetIntFieldN("WHEN")),
                                      .User = UserName(Store, Row),
                                      .Comment = TextOf(Row, "COMMENT")},
                    locale->FormatSettings());
  } catch (const ECountDetailsError& error) {
    throw TUserError("count " + std::to_string(id) + " cannot be shown: " + error.what());
  }
  Write(Files.Csv, [&] { SaveCountDetailsCSV(*details, Files.Csv); });
  Write(Files.Xlsx, [&] { SaveCountDetailsXLSX(*details, Files.Xlsx); });
  TRawTableReportOptions report;
  report.Locale = locale;
  Write(Files.Pdf, [&] { SaveCountDetailsPDF(*details, Files.Pdf, report); });
}

}  // namespace kvt::tool
