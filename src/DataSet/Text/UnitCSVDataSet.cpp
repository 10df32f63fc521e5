/*
 * Loads delimited text into a memory dataset and saves a dataset back as delimited text. For
 * loading, the whole input is first put in memory: a file is read whole, a memory-backed stream is
 * parsed in place, and any other stream is copied to its end. The bytes then go to TCSVParser,
 * whose first line builds the columns; every later line, and the first one when there is no
 * header, becomes a record. For saving, each line is built as UTF-16 text with values quoted as
 * needed, then encoded according to the code page option and written.
 */
#include "DataSet/Text/UnitCSVDataSet.h"

#include <unicode/ustring.h>

#include <filesystem>
#include <vector>

#include "DataSet/Text/UnitCSVParser.h"
#include "DataSet/UnitCodePages.h"
#include "DataSet/UnitDataSetIO.h"

namespace kvt {

namespace {

// Everything up to and including space counts as blank, so tab, CR and LF do too; 0x7F to 0x9F
// covers DEL and the C1 controls.
bool CSVBlankOrControl(char16_t c) noexcept { return c <= u' ' || (c >= 0x7F && c <= 0x9F); }

std::u16string_view CSVTrim(std::u16string_view s) noexcept {
  while (!s.empty() && CSVBlankOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && CSVBlankOrControl(s.back())) s.remove_suffix(1);
  return s;
}

// Upper-casing can lengthen text, so the first buffer has 8 spare units. On overflow, ICU returns
// the length it needs, the buffer is resized to that and the second pass fits. If both passes
// fail, the text comes back unchanged.
std::u16string CSVUpper(std::u16string_view s) {
  std::u16string out(s.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToUpper(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), "", &status);
    if (U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR) {
      if (n <= static_cast<int32_t>(out.size())) {
        out.resize(static_cast<std::size_t>(n));
        return out;
      }
      out.assign(static_cast<std::size_t>(n), u'\0');
    }
  }
  return std::u16string(s);
}

// The field's text: UTF-16 data as it is, 8-bit data as UTF-8 or through a code page.
std::u16string CSVFieldText(const TCSVParser& Parser, int Index, int CodePage) {
  // A negative code page or UTF-16 data goes through the parser's own conversion. Otherwise each
  // byte is mapped on its own through the code page, and a byte with no mapping becomes U+FFFD.
  if (CodePage < 0 || Parser.Unicode()) return Parser.GetFieldU(Index).str();
  TAnsiString bytes = Parser.GetFieldA(Index);
  std::u16string text;
  text.reserve(bytes.size());
  for (char b : bytes.view()) text.push_back(CodePageCharacter(CodePage, static_cast<uint8_t>(b)).value_or(u'\uFFFD'));
  return text;
}

// Column is 1-based. A taken name gets the first free "_2", "_3"... suffix, so two headers "Key"
// give "Key" and "Key_2".
std::string UniqueColumnName(const IMemDataSet& DataSet, std::string Name, int Column) {
  if (Name.empty()) Name = Format("Column%d", Column);
  if (DataSet->GetFieldIndex(Name) < 0) return Name;
  for (int n = 2;; ++n) {
    std::string candidate = Format("%s_%d", Name, n);
    if (DataSet->GetFieldIndex(candidate) < 0) return candidate;
  }
}

IMemDataSet MakeCSVColumns(const TCSVParser& Parser, const TCSVLoadOptions& Options) {
  IMemDataSet ds = CreateMemDataSet("CSV");
  int columns = Parser.FieldCount();
  // A separator at the end of the first line makes no column.
  if (columns > 1 && CSVTrim(CSVFieldText(Parser, columns - 1, Options.CodePage)).empty()) --columns;
  for (int i = 0; i < columns; ++i) {
    std::string name;
    if (Options.HasHeader) name = Utf16ToUtf8(CSVTrim(CSVFieldText(Parser, i, Options.CodePage)));
    ds->AddField(mftUnicodeString, UniqueColumnName(ds, std::move(name), i + 1), mffNullable);
  }
  // 0 means no index. The range is checked against the column count after the trailing column was
  // dropped, and the 1-based number becomes a 0-based field index.
  if (Options.IndexColumn < 0 || Options.IndexColumn > columns)
    throw EDataSetIOException(
        Format("Cannot load dataset: index column %d is not one of the %d columns", Options.IndexColumn, columns));
  if (Options.IndexColumn > 0) ds->AddIndex(Options.IndexColumn - 1, mitOrderedNonUnique);
  return ds;
}

void AddCSVRecord(const IMemDataSet& DataSet, const TCSVParser& Parser, const TCSVLoadOptions& Options) {
  TMemRecord* rec = DataSet->AddRecord();
  // Taking the smaller count ignores values beyond the columns. Fields the line lacks are never
  // set, so they stay null.
  const int n = std::min(DataSet->GetFieldCount(), Parser.FieldCount());
  for (int i = 0; i < n; ++i) {
    std::u16string text = CSVFieldText(Parser, i, Options.CodePage);
    std::u16string_view value = CSVTrim(text);
    std::u16string upper;
    // The upper-cased copy is kept in upper so the view does not outlive its string.
    if (Options.UpperCase) value = upper = CSVUpper(value);
    // The comparison with NullText runs after trimming and upper-casing, so it sees the value as
    // it would be stored.
    if (value.empty() || value == Options.NullText) continue;
    rec->SetUnicodeStringField(i, value);
  }
}

IMemDataSet LoadCSVFromMemory(std::span<const uint8_t> Bytes, const TCSVLoadOptions& Options) {
  TCSVParser parser;
  parser.SetErrorName("LoadCSVDataSet");
  // Only the one Separator character splits fields; the parser's default of tab and semicolon is
  // replaced.
  parser.SetFieldSeparator(TCSVCharSet::Of(std::string_view(&Options.Separator, 1)));
  parser.SetQuotes(TCSVCharSet::Of(Options.Quotes));
  parser.SetMemory(Bytes.data(), Bytes.size());
  parser.Open();
  IMemDataSet ds;
  // ReadLine returns true once no line is left. The first line creates the dataset, and with a
  // header it is used only for names.
  while (!parser.ReadLine()) {
    if (!ds) {
      ds = MakeCSVColumns(parser, Options);
      if (Options.HasHeader) continue;
    }
    AddCSVRecord(ds, parser, Options);
  }
  // Input with no lines at all gives an empty "CSV" dataset without fields.
  return ds ? ds : CreateMemDataSet("CSV");
}

}  // namespace

IMemDataSet LoadCSVDataSet(const std::string& FileName, bool RaiseIfMissing, const TCSVLoadOptions& Options) {
  std::error_code ec;
  // Because the error_code overload is used, a failure to check the path is treated the same as a
  // missing file.
  if (!std::filesystem::exists(FileName, ec)) {
    if (!RaiseIfMissing) return {};
    throw EDataSetIOException(Format("Cannot load dataset from file: file \"%s\" does not exist", FileName));
  }
  TMemStream data;
  data.LoadFromFile(FileName);
  return LoadCSVFromMemory(data.Bytes(), Options);
}

IMemDataSet LoadCSVDataSet(TStream* Stream, const TCSVLoadOptions& Options) {
  if (!Stream) throw EDataSetIOException("Cannot load dataset from stream: stream not assigned");
  // Memory-backed streams are parsed straight from Peek without a copy. Any other stream is read
  // in chunks until Read returns 0.
  if (Stream->CanPeek() && (dynamic_cast<TMemStream*>(Stream) || dynamic_cast<TReadOnlyExternalBufferStream*>(Stream)))
    return LoadCSVFromMemory(Stream->Peek(), Options);
  TMemStream data;  // to the end of the data, whatever the stream says about its size
  std::vector<uint8_t> chunk(DefaultStreamBufferSize);
  while (std::size_t n = Stream->Read(chunk.data(), chunk.size())) data.WriteBuffer(chunk.data(), n);
  return LoadCSVFromMemory(data.Bytes(), Options);
}

// ---- writing -------------------------------------------------------------------------------

namespace {

bool CSVNeedsQuotes(std::u16string_view Value, const TCSVSaveOptions& Options) {
  // Only a space at either end forces quotes; other blanks at the ends do not.
  if (!Value.empty() && (Value.front() == u' ' || Value.back() == u' ')) return true;
  for (char16_t c : Value)
    if (c == static_cast<unsigned char>(Options.Separator) || c == static_cast<unsigned char>(Options.Quote) || c == u'\r' ||
        c == u'\n')
      return true;
  return false;
}

void AppendCSVValue(std::u16string& Line, std::u16string_view Value, const TCSVSaveOptions& Options) {
  if (!CSVNeedsQuotes(Value, Options)) {
    Line += Value;
    return;
  }
  // Each quote inside the value is doubled: a"b with quote " is written as "a""b".
  const char16_t quote = static_cast<unsigned char>(Options.Quote);
  Line.push_back(quote);
  for (char16_t c : Value) {
    Line.push_back(c);
    if (c == quote) Line.push_back(quote);
  }
  Line.push_back(quote);
}

void WriteCSVLine(TStream& Stream, std::u16string_view Line, const TCSVSaveOptions& Options) {
  // -2 writes every UTF-16 unit low byte first. Any other negative value gives UTF-8, and a code
  // page replaces characters it cannot encode with '?'.
  if (Options.CodePage == -2) {
    std::string bytes;
    bytes.reserve(Line.size() * 2);
    for (char16_t c : Line) bytes.push_back(static_cast<char>(c & 0xFF)), bytes.push_back(static_cast<char>(c >> 8));
    Stream.WriteBuffer(bytes.data(), bytes.size());
  } else {
    std::string bytes = Options.CodePage < 0 ? Utf16ToUtf8(Line) : EncodeText(Options.CodePage, Line, '?');
    Stream.WriteBuffer(bytes.data(), bytes.size());
  }
}

}  // namespace

void SaveCSVDataSet(const IMemDataSet& DataSet, TStream& Stream, const TCSVSaveOptions& Options) {
  const std::u16string lineBreak = Utf8ToUtf16(Options.LineBreak);
  const std::u16string nullText = Utf8ToUtf16(Options.NullText);
  const char16_t separator = static_cast<unsigned char>(Options.Separator);
  // The UTF-16LE byte-order mark is written once, before the header line.
  if (Options.CodePage == -2) Stream.WriteBuffer("\xFF\xFE", 2);
  std::u16string line;
  const int fields = DataSet->GetFieldCount();
  if (Options.Header) {
    for (int i = 0; i < fields; ++i) {
      if (i) line.push_back(separator);
      // Field names follow the same quoting rules as values.
      AppendCSVValue(line, Utf8ToUtf16(DataSet->GetFieldName(i)), Options);
    }
    line += lineBreak;
    WriteCSVLine(Stream, line, Options);
  }
  for (TMemRecord* rec : DataSet->All()) {
    line.clear();
    for (int i = 0; i < fields; ++i) {
      if (i) line.push_back(separator);
      // NullText is written as given, never quoted. With the default empty NullText, a null and an
      // empty string both come out as nothing between separators.
      if (rec->GetNull(i))
        line += nullText;
      else
        AppendCSVValue(line, rec->GetUnicodeStringFieldC(i).view(), Options);
    }
    // The line break is added before encoding, so it gets the same encoding as the values.
    line += lineBreak;
    WriteCSVLine(Stream, line, Options);
  }
}

}  // namespace kvt
