// kvt-tool db count ID --csv FILE --xlsx FILE --pdf FILE: a stored count written as the
// details frame exports and prints it, in the environment's locale and in English.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "DataSet/UnitDataSet.h"
#include "Store/UnitDI4720Database.h"

namespace kvt::tool {

struct TCountExportFiles {
  std::string Csv, Xlsx, Pdf;
  bool Any() const { return !Csv.empty() || !Xlsx.empty() || !Pdf.empty(); }
};

// Adds --csv, --xlsx and --pdf to the count subcommand.
void AddCountExportOptions(CLI::App* Count, TCountExportFiles& Files);
// Refuses, before any work, files that cannot be written.
void CheckCountExportPaths(const TCountExportFiles& Files);
// Writes the files of the count in Row (a COUNTS row) with its count dataset.
void ExportCount(TMSDatabase4720& Store, const TMemRecord& Row, const IMemDataSet& Count,
                 const TCountExportFiles& Files);

}  // namespace kvt::tool
