// kvt-tool dataset: show a dataset file as JSON, convert between the binary dataset
// stream, JSON and delimited text (by the name's ending, see CommandDatasetConvert.cpp).
//
//   kvt-tool dataset dump Translations.dat
//   kvt-tool dataset convert weights.mds weights.json
//   kvt-tool dataset convert weights.json weights.mds
//   kvt-tool dataset convert weights.mds weights.xlsx
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "DataSet/UnitDataSetIO.h"
#include "DatasetFiles.h"
#include "DatasetJson.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

void RegisterDatasetCommands(CLI::App& app) {
  CLI::App* dataset = app.add_subcommand("dataset", "Binary dataset files (.dat, .mds, DETAILS values) as JSON");
  dataset->require_subcommand(1);

  CLI::App* dump = dataset->add_subcommand("dump", "Print the dataset in FILE as JSON");
  auto dumpFile = std::make_shared<std::string>();
  dump->add_option("FILE", *dumpFile, "Binary dataset stream, or JSON when the name ends in .json")->required();
  SetAction(dump, [dumpFile] {
    std::cout << FormatDataSetJson(DataSetToJson(ReadDatasetFile(*dumpFile))) << std::flush;
    return int(exitOk);
  });

  RegisterDatasetConvertCommand(*dataset);
}

}  // namespace kvt::tool
