/*
 * Converts the tab-separated translation source into a dataset and builds rows to append to it.
 * SourceAsUtf8 first brings either encoding to UTF-8 without a byte-order mark.
 * ParseTranslationSource then takes the first non-empty line as the column names, and
 * TranslationSourceLine copies the existing file's encoding and line ending.
 */
#include "App/UnitTranslationSource.h"

#include <vector>

#include "DataSet/UnitStrings.h"

namespace kvt {

namespace {

// Only the little-endian mark FF FE counts; anything else, including input shorter than two bytes,
// is read as UTF-8.
bool HasUtf16Bom(std::span<const uint8_t> Bytes) noexcept {
  return Bytes.size() >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE;
}

// The whole source as UTF-8 without a byte-order mark.
std::string SourceAsUtf8(std::span<const uint8_t> Bytes) {
  if (HasUtf16Bom(Bytes)) {
    std::u16string wide;
    wide.reserve((Bytes.size() - 2) / 2);
    // Pairs bytes low first after the two-byte mark; a trailing odd byte has no partner and is
    // dropped.
    for (std::size_t i = 2; i + 1 < Bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(Bytes[i] | (Bytes[i + 1] << 8)));
    return Utf16ToUtf8(wide);
  }
  std::string_view text(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
  // Without this, a UTF-8 byte-order mark would become part of the first column's name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return std::string(text);
}

// Every tab starts a new cell, so "a\t\tb" gives three cells with an empty middle one, and a line
// without tabs gives one cell.
std::vector<std::string_view> SplitCells(std::string_view Line) {
  std::vector<std::string_view> cells;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t tab = Line.find('\t', pos);
    cells.push_back(Line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
    if (tab == std::string_view::npos) return cells;
    pos = tab + 1;
  }
}

}  // namespace

TTranslationSourceEncoding DetectTranslationSourceEncoding(std::span<const uint8_t> Bytes) noexcept {
  return HasUtf16Bom(Bytes) ? TTranslationSourceEncoding::Utf16LE : TTranslationSourceEncoding::Utf8;
}

IMemDataSet ParseTranslationSource(std::span<const uint8_t> Bytes) {
  const std::string text = SourceAsUtf8(Bytes);
  IMemDataSet table = CreateMemDataSet("Translations");
  int columns = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // Lets CRLF files parse like LF files; otherwise each row's last cell would end in a carriage
    // return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const std::vector<std::string_view> cells = SplitCells(line);
    if (columns == 0) {
      if (cells.front().empty()) throw EDatasetException("Translation source: the key column has no name");
      for (std::string_view name : cells) table->AddField(mftUnicodeString, name);
      table->AddIndex(cells.front(), 0, mitUnorderedUnique);
      columns = static_cast<int>(cells.size());
      continue;
    }
    if (cells.front().empty()) continue;
    // The key column carries the unique index made from the header, so a later row with the same
    // key is skipped and the first row wins.
    if (table->ByUnicodeString(0, Utf8ToUtf16(cells.front()))) continue;
    TMemRecord* rec = table->AddRecord();
    // Cells beyond the header's column count are ignored, and a short row leaves its remaining
    // fields unset.
    for (int i = 0; i < columns && i < static_cast<int>(cells.size()); ++i)
      rec->SetUtf8FieldC(i, cells[static_cast<std::size_t>(i)]);
  }
  if (columns == 0) throw EDatasetException("Translation source: no header row");
  return table;
}

std::string TranslationSourceLine(std::span<const uint8_t> Existing, std::string_view Key, std::string_view Text) {
  const std::string_view existing(reinterpret_cast<const char*>(Existing.data()), Existing.size());
  const bool utf16 = HasUtf16Bom(Existing);
  const bool crlf = utf16 ? existing.find(std::string_view("\r\0\n\0", 4)) != std::string_view::npos
                          : existing.find("\r\n") != std::string_view::npos;
  std::string line;
  // The break comes first, so the result can be appended straight after the file's last row.
  line.append(crlf ? "\r\n" : "\n").append(Key).append("\t").append(Text);
  if (!utf16) return line;
  std::string wide;
  for (char16_t c : Utf8ToUtf16(line)) {
    wide.push_back(static_cast<char>(c & 0xFF));
    wide.push_back(static_cast<char>(c >> 8));
  }
  return wide;
}

}  // namespace kvt
