// kvt-tool dataset convert: a dataset file from one form into another, each chosen by
// its name's ending (DatasetFileFormats below; any other ending is the binary stream).
//
//   kvt-tool dataset convert weights.mds weights.json
//   kvt-tool dataset convert export.csv export.mds --delimiter ';' --encoding latin1
//   kvt-tool dataset convert Translations.dat Translations.csv --delimiter tab
#include "DatasetFiles.h"

#include <fstream>

#include "DataSet/Text/UnitCSVDataSet.h"
#include "DataSet/UnitCodePages.h"
#include "DataSet/UnitDataSetIO.h"
#include "DatasetJson.h"
#include "DatasetXlsx.h"
#include "ToolCommands.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

IMemDataSet ReadBinaryFile(const std::string& path, const TDatasetFileOptions&) { return LoadDataSetFromFile(path); }

void WriteBinaryFile(const IMemDataSet& ds, const std::string& path, const TDatasetFileOptions&) {
  SaveDataSetToFile(ds, path);
}

// The path is not in these messages; ReadDatasetFile runs every reader inside WithPath, which puts
// the path in front of the message of any std::exception that escapes.
IMemDataSet ReadJsonFile(const std::string& path, const TDatasetFileOptions&) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TUserError("cannot be opened");
  nlohmann::ordered_json json;
  try {
    json = nlohmann::ordered_json::parse(in);
  } catch (const nlohmann::json::parse_error& e) {
    throw TUserError(e.what());
  }
  return DataSetFromJson(json);
}

void WriteJsonFile(const IMemDataSet& ds, const std::string& path, const TDatasetFileOptions&) {
  WriteAnsiStringToFile(path, FormatDataSetJson(DataSetToJson(ds)));
}

// -1 UTF-8, -2 UTF-16, else the code page of the name.
int TextEncoding(const std::string& name) {
  // An empty name counts as UTF-8, so leaving out --encoding gives UTF-8. Only the exact spellings
  // listed match, so "Utf-8" is passed on to CodePageByName.
  if (name.empty() || name == "utf-8" || name == "UTF-8" || name == "utf8") return -1;
  if (name == "utf-16" || name == "UTF-16" || name == "utf16") return -2;
  // CodePageByName returns a negative number for an unknown name. A known code page is therefore
  // never negative and cannot clash with the -1 and -2 markers.
  int cp = CodePageByName(name);
  if (cp < 0) throw TUserError("unknown encoding \"" + name + "\" (utf-8, utf-16 or a code page name)");
  return cp;
}

IMemDataSet ReadCsvFile(const std::string& path, const TDatasetFileOptions& options) {
  TCSVLoadOptions o;
  o.Separator = options.Delimiter;
  o.Quotes = "\"";
  o.HasHeader = options.Header;
  const int encoding = TextEncoding(options.Encoding);
  o.CodePage = encoding >= 0 ? encoding : -1;  // UTF-16 is told by its byte-order mark
  return LoadCSVDataSet(path, true, o);
}

void WriteCsvFile(const IMemDataSet& ds, const std::string& path, const TDatasetFileOptions& options) {
  TCSVSaveOptions o;
  o.Separator = options.Delimiter;
  o.Header = options.Header;
  // Unlike reading, writing passes -2 through, so the saver is told to write UTF-16.
  o.CodePage = TextEncoding(options.Encoding);
  // The buffer is closed inside the inner block before Commit, so everything buffered reaches the
  // file stream first. If SaveCSVDataSet throws, Commit is never reached.
  TAtomicFileStream file(path);
  {
    TWriteOnlyBufferStream out(file);
    SaveCSVDataSet(ds, out, o);
    out.Close();
  }
  file.Commit();
}

// Workbooks are output only. The format table gives .xlsx no reader, and ReadDatasetFile turns
// that into an error.
void WriteXlsxFile(const IMemDataSet& ds, const std::string& path, const TDatasetFileOptions&) {
  WriteDataSetXlsx(ds, path);
}

// The formats by name ending; a name that ends in none of them is a binary dataset stream.
const TDatasetFileFormat DatasetFileFormats[] = {
    {".json", ReadJsonFile, WriteJsonFile},
    {".csv", ReadCsvFile, WriteCsvFile},
    {".xlsx", nullptr, WriteXlsxFile},
};
// The empty extension is not in DatasetFileFormats, so the loop never matches it. FormatOfPath
// returns it only as the fallback.
const TDatasetFileFormat BinaryDatasetFormat = {"", ReadBinaryFile, WriteBinaryFile};

const TDatasetFileFormat& FormatOfPath(const std::string& path) {
  for (const TDatasetFileFormat& f : DatasetFileFormats) {
    const std::string ext = f.Extension;
    // A case-sensitive suffix test, and the first match wins. "a.json" is JSON, while "a.JSON" and
    // "a.json.bak" fall through to the binary format.
    if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) return f;
  }
  return BinaryDatasetFormat;
}

// Returns whatever the action returns. A std::exception is rethrown as TUserError with the path in
// front, for example "in.json: cannot be opened".
template <class F>
auto WithPath(const std::string& path, F action) {
  try {
    return action();
  } catch (const std::exception& e) {
    throw TUserError(path + ": " + e.what());
  }
}

}  // namespace

IMemDataSet ReadDatasetFile(const std::string& Path, const TDatasetFileOptions& Options) {
  const TDatasetFileFormat& f = FormatOfPath(Path);
  // The reader is checked before WithPath, so "x.xlsx" as input gives "x.xlsx: files ending in
  // .xlsx cannot be read". The JSON, CSV and binary formats all have readers.
  if (!f.Read) throw TUserError(Path + ": files ending in " + f.Extension + " cannot be read");
  return WithPath(Path, [&] { return f.Read(Path, Options); });
}

void WriteDatasetFile(const IMemDataSet& DataSet, const std::string& Path, const TDatasetFileOptions& Options) {
  const TDatasetFileFormat& f = FormatOfPath(Path);
  // Every format in the table, binary included, has a writer.
  if (!f.Write) throw TUserError(Path + ": files ending in " + f.Extension + " cannot be written");
  WithPath(Path, [&] { f.Write(DataSet, Path, Options); });
}

void RegisterDatasetConvertCommand(CLI::App& dataset) {
  CLI::App* convert = dataset.add_subcommand(
      "convert", "Convert IN to OUT, each by its name: .json, .csv, .xlsx (output only), or else the binary dataset stream");
  // These are shared pointers because CLI11 stores references to the values. The action lambda
  // copies the pointers, so the values outlive this function until the command runs.
  auto in = std::make_shared<std::string>(), out = std::make_shared<std::string>();
  auto options = std::make_shared<TDatasetFileOptions>();
  auto delimiter = std::make_shared<std::string>(";");
  auto noHeader = std::make_shared<bool>(false);
  convert->add_option("IN", *in, "Dataset to read")->required();
  convert->add_option("OUT", *out, "File to write (replaced whole)")->required();
  convert->add_option("--delimiter", *delimiter, "Delimited text: field separator, one character or \"tab\" (default ;)");
  convert->add_option("--encoding", options->Encoding, "Delimited text: utf-8 (default), utf-16 or a code page name");
  convert->add_flag("--no-header", *noHeader, "Delimited text: no line of column names");
  SetAction(convert, [in, out, options, delimiter, noHeader] {
    // "tab" and a typed backslash-t both become a real tab before the length check.
    if (*delimiter == "tab" || *delimiter == "\\t") *delimiter = "\t";
    // An empty value or one of several characters, such as ";;", is refused.
    if (delimiter->size() != 1) throw TUserError("--delimiter: one character, or \"tab\"");
    options->Delimiter = (*delimiter)[0];
    options->Header = !*noHeader;
    CheckOutputPath(*out);
    // The whole input is read before the output is written. One options object serves both sides,
    // so delimiter, encoding and header apply to whichever side is CSV.
    WriteDatasetFile(ReadDatasetFile(*in, *options), *out, *options);
    return int(exitOk);
  });
}

}  // namespace kvt::tool
