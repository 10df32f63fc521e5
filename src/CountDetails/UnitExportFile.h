#pragma once
// Writing exported rows to a file: a semicolon (or tab, comma, any one character)
// separated text in a chosen encoding, or an XLSX workbook with one sheet "Data". The
// export options dialog asks the user for the choices; this is what it then does, free of
// Qt so that kvt-tool and the tests write the same bytes.
//
//   std::vector<TExportRow> rows = {{{"TYPE"}, {"VALUE"}}, {{"COIN"}, {"12.50", TExportCellKind::Number}}};
//   SaveToFile("/tmp/count.csv", rows, {.Format = TExportFileFormat::CSV, .Encoding = "UTF-8"});
//
// Rows are cell texts, never one text to be split again: a ";" inside a comment stays in its
// cell. Text files quote a field that holds the separator, a double quote, CR or LF.
// Workbooks turn a cell into a number only when it is a plain number (see PlainNumber), so
// "0012" and a 17-digit serial stay text. Every file is written beside its target and renamed
// over it when complete: a failed export leaves the old file as it was, and a target that is
// read-only is refused, never replaced.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvt {

// Unknown encoding names.
class EExportError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TExportCellKind : uint8_t {
  Auto,    // a number cell when the text is a plain number, else text
  Text,    // always text
  Number   // a number cell whenever the text reads as a number at all
};

struct TExportCell {
  std::string Text;  // UTF-8
  TExportCellKind Kind = TExportCellKind::Auto;
};
using TExportRow = std::vector<TExportCell>;

// The dialog's file formats, by their index in its list.
enum class TExportFileFormat : uint8_t { Excel = 0, CSV = 1 };

struct TExportFileOptions {
  TExportFileFormat Format = TExportFileFormat::Excel;
  char16_t Separator = u';';
  // "Unicode" (UTF-16 little-endian), "UTF-8" (both without byte-order mark) or the name
  // of a single-byte code page ("ISO-8859-15", "KOI8-R"); characters it lacks become "?".
  std::string Encoding = "Unicode";
  // Text files only, written as given before and after the rows (UTF-8).
  std::string Header{};
  std::string Footer{};
  // What separates the decimals of a number cell's text.
  char16_t DecimalSeparator = u'.';
};

// The encodings the export offers, in the order of its list; an index outside it gives
// "Unicode".
std::span<const std::string_view> ExportEncodingNames();
std::string_view ExportEncodingName(int Index);

// A plain number: an optional "-", digits without a superfluous leading zero, optionally
// the decimal separator and at least one digit, at most 15 significant digits (what a
// spreadsheet keeps exactly). Integers come back as int64_t, others as double.
using TExportNumber = std::variant<int64_t, double>;
std::optional<TExportNumber> PlainNumber(std::string_view Text, char16_t DecimalSeparator);

// The rows as text: cells joined by the separator, every line ended by CR LF, a cell that
// holds the separator, a double quote, CR or LF put in double quotes with its double
// quotes doubled. UTF-8.
std::string ExportCSVText(std::span<const TExportRow> Rows, char16_t Separator);
// UTF-8 text in an export encoding (ExportFileOptions::Encoding). Raises EExportError for
// a name that is neither "Unicode", "UTF-8" nor a known code page.
std::string EncodeExportText(std::string_view Utf8, std::string_view Encoding);

// Raises EFCreateError when FileName names an existing file that may not be written (its
// permissions forbid it, for anyone, or for this user): such a file is the user's to keep.
void CheckReplaceable(const std::string& FileName);
// Replaces FileName with Bytes (after CheckReplaceable), atomically.
void WriteFileReplacing(const std::string& FileName, std::string_view Bytes);

// Writes the rows as the options say. Text: Header, the rows, Footer, in the encoding.
// Excel: the rows on sheet "Data" from cell A1, an empty cell for an empty text.
void SaveToFile(const std::string& FileName, std::span<const TExportRow> Rows, const TExportFileOptions& Options);

}  // namespace kvt
