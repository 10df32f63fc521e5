/*
 * Turns rows of UTF-8 cells into export files, either CSV text through ExportCSVText and
 * EncodeExportText or an XLSX workbook through TExcelFiller, both reached from SaveToFile. Number
 * detection is shared: SplitNumber checks the shape, NumberOf converts the digits, and PlainNumber
 * or AnyNumber decides, according to the cell kind, whether a workbook cell becomes a number. Both
 * writers call CheckReplaceable first and write through TAtomicFileStream, committing only after
 * everything was written.
 */
#include "CountDetails/UnitExportFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "DataSet/Archive/UnitDataXLSX.h"
#include "DataSet/UnitCodePages.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitStreams.h"
#include "DataSet/UnitStrings.h"

namespace kvt {

namespace {

// Index 0 is the fallback of ExportEncodingName; EncodeExportText handles the first two names
// itself and sends the others through CodePageByName.
constexpr std::array<std::string_view, 7> EncodingNames = {
    "Unicode", "UTF-8", "ISO-8859-1", "ISO-8859-15", "Windows-1250", "Windows-1253", "KOI8-R"};

// A spreadsheet keeps 15 significant digits of a number; more would change the value.
constexpr std::size_t MaxSignificantDigits = 15;

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

bool EqualNoCase(std::string_view A, std::string_view B) {
  return std::equal(A.begin(), A.end(), B.begin(), B.end(), [](char X, char Y) {
    // Only ASCII letters are folded, which is enough for the encoding names.
    return (X >= 'a' && X <= 'z' ? X - 32 : X) == (Y >= 'a' && Y <= 'z' ? Y - 32 : Y);
  });
}

// The separator may be any UTF-16 unit, so it is compared as its UTF-8 bytes, which can be more
// than one.
std::string Utf8Of(char16_t C) { return Utf16ToUtf8(std::u16string_view(&C, 1)); }

// The parts of a number text: sign, integer digits, fraction digits (without the separator).
struct TNumberParts {
  bool Negative = false;
  std::string_view Integer;
  std::string_view Fraction;
};

// Sign ("-", and "+" when Lenient), one or more digits, optionally the separator and one
// or more digits; nothing else.
std::optional<TNumberParts> SplitNumber(std::string_view Text, std::string_view Separator, bool Lenient) {
  TNumberParts parts;
  if (!Text.empty() && (Text.front() == '-' || (Lenient && Text.front() == '+'))) {
    parts.Negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  // The count of leading digits; a text such as "-" or ".5" has none and is rejected.
  const std::size_t digits = static_cast<std::size_t>(std::find_if_not(Text.begin(), Text.end(), IsDigit) - Text.begin());
  if (digits == 0) return std::nullopt;
  parts.Integer = Text.substr(0, digits);
  Text.remove_prefix(digits);
  if (Text.empty()) return parts;
  // With a comma as separator, "12.50" stops here and is no number.
  if (!Text.starts_with(Separator)) return std::nullopt;
  Text.remove_prefix(Separator.size());
  // A separator must be followed by digits only, so "12," and "12,5x" fail.
  if (Text.empty() || !std::all_of(Text.begin(), Text.end(), IsDigit)) return std::nullopt;
  parts.Fraction = Text;
  return parts;
}

// The value of checked parts: an integer when there is no fraction and it fits, else a double.
std::optional<TExportNumber> NumberOf(const TNumberParts& Parts) {
  // The text is rebuilt with "." as separator, since from_chars reads only that.
  std::string text = Parts.Negative ? "-" : "";
  text.append(Parts.Integer);
  if (Parts.Fraction.empty()) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An integer too large for int64_t fails here and is read again as a double:
    // "9223372036854775808" becomes about 9.22e18.
    if (error == std::errc() && end == text.data() + text.size()) return value;
  }
  if (!Parts.Fraction.empty()) (text += '.').append(Parts.Fraction);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Any number a text reads as, for cells the caller marked as numbers.
std::optional<TExportNumber> AnyNumber(std::string_view Text, char16_t DecimalSeparator) {
  // Lenient: a leading "+" and leading zeros are allowed and no digit limit applies, so with a
  // comma separator "+0012,5" reads as 12.5.
  const auto parts = SplitNumber(Text, Utf8Of(DecimalSeparator), true);
  return parts ? NumberOf(*parts) : std::nullopt;
}

bool NeedsQuotes(std::string_view Cell, std::string_view Separator) {
  // The separator is searched as a string, since it may be several UTF-8 bytes.
  return Cell.find(Separator) != std::string_view::npos || Cell.find_first_of("\"\r\n") != std::string_view::npos;
}

void AppendCSVCell(std::string& Out, std::string_view Cell, std::string_view Separator) {
  if (!NeedsQuotes(Cell, Separator)) {
    Out.append(Cell);
    return;
  }
  Out += '"';
  for (const char c : Cell) {
    // Each double quote is doubled, so a"b is written as "a""b".
    if (c == '"') Out += '"';
    Out += c;
  }
  Out += '"';
}

std::string Utf16LittleEndian(std::u16string_view Text) {
  std::string bytes;
  bytes.reserve(Text.size() * 2);
  for (const char16_t unit : Text) {
    // Low byte first; characters outside the BMP are already surrogate pairs and are written unit
    // by unit.
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

void SetExportCell(TExcelFiller& Xlsx, int Col, int Row, const TExportCell& Cell, char16_t DecimalSeparator) {
  // An empty text writes no cell at all, leaving a gap in the row.
  if (Cell.Text.empty()) return;
  std::optional<TExportNumber> number;
  // The Text kind leaves number empty, so such a cell always becomes a string cell.
  if (Cell.Kind == TExportCellKind::Auto) number = PlainNumber(Cell.Text, DecimalSeparator);
  if (Cell.Kind == TExportCellKind::Number) number = AnyNumber(Cell.Text, DecimalSeparator);
  if (!number) {
    Xlsx.SetCell(Col, Row, std::u16string_view(Utf8ToUtf16(Cell.Text)));
    return;
  }
  // int64_t and double select the matching SetCell overload.
  std::visit([&](auto value) { Xlsx.SetCell(Col, Row, value); }, *number);
}

void SaveWorkbook(const std::string& FileName, std::span<const TExportRow> Rows, char16_t DecimalSeparator) {
  // Rows are numbered from 0, so ExcelMaxRow + 1 rows fill a sheet; more are refused before the
  // target is touched.
  if (Rows.size() > static_cast<std::size_t>(ExcelMaxRow) + 1)
    throw EExcelFiller("The export has more rows than a sheet holds.");
  CheckReplaceable(FileName);
  TAtomicFileStream file(FileName);
  {
    TWriteOnlyBufferStream out(file);
    TExcelFiller xlsx(out);
    xlsx.AddSheet(u"Data");
    for (std::size_t row = 0; row < Rows.size(); ++row)
      for (std::size_t col = 0; col < Rows[row].size(); ++col)
        SetExportCell(xlsx, static_cast<int>(col), static_cast<int>(row), Rows[row][col], DecimalSeparator);
    xlsx.Finish();
    out.Close();
  }
  file.Commit();
}

}  // namespace

std::span<const std::string_view> ExportEncodingNames() { return EncodingNames; }

std::string_view ExportEncodingName(int Index) {
  // An index out of range, a negative one included, gives "Unicode".
  return Index >= 0 && Index < static_cast<int>(EncodingNames.size()) ? EncodingNames[static_cast<std::size_t>(Index)]
                                                                       : EncodingNames[0];
}

std::optional<TExportNumber> PlainNumber(std::string_view Text, char16_t DecimalSeparator) {
  const auto parts = SplitNumber(Text, Utf8Of(DecimalSeparator), false);
  if (!parts) return std::nullopt;
  // A leading zero is allowed only as the single integer digit: "0,5" passes, "0012" stays text.
  if (parts->Integer.size() > 1 && parts->Integer.front() == '0') return std::nullopt;  // "0012"
  std::string digits(parts->Integer);
  digits.append(parts->Fraction);
  // Significant digits are counted from the first non-zero one over integer and fraction together,
  // trailing zeros included: "0.0012500" counts 5.
  const std::size_t first = digits.find_first_not_of('0');
  // A minus with all digits zero, as in "-0" or "-0.00", is refused; "0" alone is a number.
  if (first == std::string::npos && parts->Negative) return std::nullopt;  // "-0" is no number one would write
  if (first != std::string::npos && digits.size() - first > MaxSignificantDigits) return std::nullopt;
  return NumberOf(*parts);
}

std::string ExportCSVText(std::span<const TExportRow> Rows, char16_t Separator) {
  const std::string separator = Utf8Of(Separator);
  std::string text;
  for (const TExportRow& row : Rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Cell kinds do not matter here; every cell is written as its text.
      if (i > 0) text += separator;
      AppendCSVCell(text, row[i].Text, separator);
    }
    // Each row ends with CR LF, an empty row and the last one included.
    text += "\r\n";
  }
  return text;
}

std::string EncodeExportText(std::string_view Utf8, std::string_view Encoding) {
  const std::u16string text = Utf8ToUtf16(Utf8);
  // Both Unicode forms go through UTF-16, so UTF-8 output is re-encoded rather than copied.
  if (EqualNoCase(Encoding, "Unicode")) return Utf16LittleEndian(text);
  if (EqualNoCase(Encoding, "UTF-8")) return Utf16ToUtf8(text);
  const int codePage = CodePageByName(Encoding);
  if (codePage < 0) throw EExportError(Format("Unknown encoding: %s", Encoding));
  // Characters the code page lacks become "?".
  return EncodeText(codePage, text, '?');
}

void CheckReplaceable(const std::string& FileName) {
  struct stat st {};
  // Only existing paths are judged; when stat fails, the later create reports the problem.
  if (::stat(FileName.c_str(), &st) != 0) return;  // a new file: creating it says what is wrong
  const char* reason = nullptr;
  if (S_ISDIR(st.st_mode))
    reason = "It is a folder";
  else if (!S_ISREG(st.st_mode))
    reason = "It is not a regular file";
  else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(FileName.c_str(), W_OK) != 0)
    reason = "The file is read-only";
  if (reason != nullptr) throw EFCreateError(Format("Cannot create file \"%s\". %s", FileName, reason));
}

void WriteFileReplacing(const std::string& FileName, std::string_view Bytes) {
  CheckReplaceable(FileName);
  TAtomicFileStream file(FileName);
  file.WriteBuffer(Bytes.data(), Bytes.size());
  file.Commit();
}

void SaveToFile(const std::string& FileName, std::span<const TExportRow> Rows, const TExportFileOptions& Options) {
  if (Options.Format == TExportFileFormat::Excel) {
    SaveWorkbook(FileName, Rows, Options.DecimalSeparator);
    return;
  }
  // Header and footer are encoded together with the rows; the workbook path ignores them, along
  // with Separator and Encoding.
  const std::string text = Options.Header + ExportCSVText(Rows, Options.Separator) + Options.Footer;
  WriteFileReplacing(FileName, EncodeExportText(text, Options.Encoding));
}

}  // namespace kvt
