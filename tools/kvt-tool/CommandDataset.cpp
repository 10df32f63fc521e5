// kvt-tool dataset: show a dataset file as JSON, convert between the binary dataset
// stream and JSON (a path ending in ".json" is JSON, any other the binary stream).
//
//   kvt-tool dataset dump Translations.dat
//   kvt-tool dataset convert weights.mds weights.json
//   kvt-tool dataset convert weights.json weights.mds
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "DataSet/UnitDataSetIO.h"
#include "DatasetJson.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// The match is case-sensitive: "a.json" is JSON, while "a.JSON" and a bare "json" are read as the
// binary stream.
bool IsJsonPath(const std::string& path) { return path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0; }

}  // namespace

// Every failure, from opening, JSON parsing or building the dataset, is rethrown as a TUserError
// whose text starts with the path.
IMemDataSet ReadDataSet(const std::string& path) {
  if (!IsJsonPath(path)) {
    try {
      return LoadDataSetFromFile(path);
    } catch (const std::exception& e) {
      throw TUserError(path + ": " + e.what());
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TUserError(path + ": cannot be opened");
  nlohmann::ordered_json json;
  try {
    // parse consumes the whole stream; malformed JSON throws parse_error, which is rewrapped with
    // the path.
    json = nlohmann::ordered_json::parse(in);
  } catch (const nlohmann::json::parse_error& e) {
    throw TUserError(path + ": " + e.what());
  }
  try {
    // Both TUserError and EDatasetException from the conversion are rewrapped, so the message
    // names the file.
    return DataSetFromJson(json);
  } catch (const TUserError& e) {
    throw TUserError(path + ": " + e.what());
  } catch (const EDatasetException& e) {
    throw TUserError(path + ": " + e.what());
  }
}

namespace {

void WriteDataSet(const IMemDataSet& ds, const std::string& path) {
  try {
    // The output format is chosen by the output name alone, independent of how the input was read.
    if (IsJsonPath(path))
      WriteAnsiStringToFile(path, FormatDataSetJson(DataSetToJson(ds)));
    else
      SaveDataSetToFile(ds, path);
  } catch (const std::exception& e) {
    throw TUserError(path + ": " + e.what());
  }
}

}  // namespace

void RegisterDatasetCommands(CLI::App& app) {
  CLI::App* dataset = app.add_subcommand("dataset", "Binary dataset files (.dat, .mds, DETAILS values) as JSON");
  dataset->require_subcommand(1);

  CLI::App* dump = dataset->add_subcommand("dump", "Print the dataset in FILE as JSON");
  // The option binds a reference to the string, so a shared_ptr captured by the action keeps it
  // alive after registration returns.
  auto dumpFile = std::make_shared<std::string>();
  dump->add_option("FILE", *dumpFile, "Binary dataset stream, or JSON when the name ends in .json")->required();
  SetAction(dump, [dumpFile] {
    std::cout << FormatDataSetJson(DataSetToJson(ReadDataSet(*dumpFile))) << std::flush;
    return int(exitOk);
  });

  CLI::App* convert = dataset->add_subcommand(
      "convert", "Convert IN to OUT (a name ending in .json is JSON, any other the binary stream)");
  auto in = std::make_shared<std::string>(), out = std::make_shared<std::string>();
  convert->add_option("IN", *in, "Dataset to read")->required();
  convert->add_option("OUT", *out, "File to write (replaced whole)")->required();
  SetAction(convert, [in, out] {
    // ReadDataSet returns the whole dataset before WriteDataSet starts, so the input is fully read
    // before the output file is written.
    WriteDataSet(ReadDataSet(*in), *out);
    return int(exitOk);
  });
}

}  // namespace kvt::tool
