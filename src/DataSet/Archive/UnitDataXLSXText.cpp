// The text forms of an XLSX cell: column letters, numbers and escaped texts.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "DataSet/Archive/UnitDataXLSX.h"

namespace kvt {

std::string ExcelColumnName(int Col) {
  if (Col < 0 || Col > ExcelMaxColumn) throw EExcelFiller("Invalid column number");
  if (Col < 26) return std::string(1, char('A' + Col));
  return {char('A' + (Col - 26) / 26), char('A' + (Col - 26) % 26)};
}

namespace {

// Writes the significant digits and the decimal exponent (Value = d.ddd x 10^Exponent)
// the way cells show numbers. Scientific is to_chars's form "d.ddde+XX" or "de-XX".
std::string ExcelNumberFromScientific(std::string_view Scientific) {
  std::string out;
  if (Scientific.front() == '-') {
    out += '-';
    Scientific.remove_prefix(1);
  }
  const std::size_t e = Scientific.find('e');
  int exponent = 0;
  std::from_chars(Scientific.data() + e + 1 + (Scientific[e + 1] == '+'), Scientific.data() + Scientific.size(),
                  exponent);
  std::string digits;
  for (char c : Scientific.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = int(digits.size());

  if (exponent < -2) {  // below 0.01: d[.ddd]E-x
    out += digits[0];
    if (n > 1) out.append(".").append(digits, 1);
    return out.append("E-").append(std::to_string(-exponent));
  }
  if (exponent < 0) return out.append("0.").append(std::size_t(-exponent - 1), '0').append(digits);
  if (n > exponent + 1) return out.append(digits, 0, std::size_t(exponent + 1)).append(".").append(digits, std::size_t(exponent + 1));
  const int zeros = exponent + 1 - n;  // an integer: digits followed by zeros
  if (zeros >= 3) return out.append(digits).append("E").append(std::to_string(zeros));
  return out.append(digits).append(std::size_t(zeros), '0');
}

template <class F>
std::string ExcelNumberTextOf(F Value, int Precision) {
  if (!std::isfinite(Value)) throw EExcelFiller("Invalid number");
  if (Value == 0) return "0";
  char buffer[64];
  const auto result = Precision > 0
                          ? std::to_chars(buffer, buffer + sizeof buffer, Value, std::chars_format::scientific, Precision)
                          : std::to_chars(buffer, buffer + sizeof buffer, Value, std::chars_format::scientific);
  return ExcelNumberFromScientific(std::string_view(buffer, std::size_t(result.ptr - buffer)));
}

bool IsHexDigit16(char16_t c) noexcept {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// "_xHHHH_" at Text[i]: a reader would take it for an escaped character.
bool IsEscapeLookalike(std::u16string_view Text, std::size_t i) noexcept {
  if (i + 7 > Text.size() || Text[i + 1] != u'x' || Text[i + 6] != u'_') return false;
  for (std::size_t k = 2; k < 6; ++k)
    if (!IsHexDigit16(Text[i + k])) return false;
  return true;
}

void AppendHexEscape(std::string& Out, unsigned Code) {
  static constexpr char hex[] = "0123456789ABCDEF";
  Out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) Out += hex[(Code >> shift) & 0xF];
  Out += '_';
}

void AppendUtf8Char(std::string& Out, char32_t c) {
  if (c < 0x800) {
    Out += char(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    Out += char(0xE0 | (c >> 12));
    Out += char(0x80 | ((c >> 6) & 0x3F));
  } else {
    Out += char(0xF0 | (c >> 18));
    Out += char(0x80 | ((c >> 12) & 0x3F));
    Out += char(0x80 | ((c >> 6) & 0x3F));
  }
  Out += char(0x80 | (c & 0x3F));
}

}  // namespace

std::string ExcelNumberText(double Value) { return ExcelNumberTextOf(Value, 14); }
// A single has no 15 significant digits of its own: its shortest exact form keeps 0.1f
// from showing as 0.100000001490116.
std::string ExcelNumberText(float Value) { return ExcelNumberTextOf(Value, 0); }

void AppendExcelText(std::string& Out, std::u16string_view Text) {
  const std::size_t n = Text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t c = Text[i];
    if (c >= 0x80) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && Text[i + 1] >= 0xDC00 && Text[i + 1] <= 0xDFFF) {
        AppendUtf8Char(Out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (Text[i + 1] - 0xDC00));
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        AppendUtf8Char(Out, 0xFFFD);  // a lone surrogate has no UTF-8 form
      } else if (c >= 0xFFFE) {
        AppendHexEscape(Out, c);  // not a character of XML
      } else {
        AppendUtf8Char(Out, c);
      }
      continue;
    }
    switch (c) {
      case u'&': Out += "&#38;"; break;
      case u'<': Out += "&#60;"; break;
      case u'>': Out += "&#62;"; break;
      case u'"': Out += "&#34;"; break;  // the same text serves in attributes
      case u'\t': Out += "&#9;"; break;
      case u'\r': Out += "&#13;"; break;  // a literal CR would be read back as LF
      case u'\n': Out += '\n'; break;
      case u'_':
        if (IsEscapeLookalike(Text, i)) Out += "_x005F";
        Out += '_';
        break;
      default:
        if (c < 0x20)
          AppendHexEscape(Out, c);  // no character reference for these is allowed in XML 1.0
        else
          Out += char(c);
    }
  }
}

}  // namespace kvt
