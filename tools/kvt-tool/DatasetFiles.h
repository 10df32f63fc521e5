// Dataset files by their name's ending: the binary dataset stream (any other name),
// ".json", ".csv"; writers for further formats are one row of the table in
// DatasetFiles.cpp.
#pragma once

#include <string>

#include "DataSet/UnitDataSet.h"

namespace kvt::tool {

// Options of delimited text (and of other text formats that want them).
struct TDatasetFileOptions {
  char Delimiter = ';';
  std::string Encoding = "utf-8";  // "utf-8", "utf-16" or a code page name ("latin9")
  bool Header = true;              // first line: column names
};

using TDatasetReader = IMemDataSet (*)(const std::string& Path, const TDatasetFileOptions& Options);
using TDatasetWriter = void (*)(const IMemDataSet& DataSet, const std::string& Path, const TDatasetFileOptions& Options);

// One file format: the name ending it is chosen by, and what it can do (null: cannot).
struct TDatasetFileFormat {
  const char* Extension;
  TDatasetReader Read;
  TDatasetWriter Write;
};

// Failures are TUserError texts that start with the path.
IMemDataSet ReadDatasetFile(const std::string& Path, const TDatasetFileOptions& Options = {});
void WriteDatasetFile(const IMemDataSet& DataSet, const std::string& Path, const TDatasetFileOptions& Options = {});

}  // namespace kvt::tool
