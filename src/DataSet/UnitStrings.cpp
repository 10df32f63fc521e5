/*
 * Implements the heap blocks behind the shared string handles and the conversions between 8-bit
 * and UTF-16 text. AllocStringRep lays out one block: a header whose count starts at 1 and which
 * records the length, then the characters, then a zero character. The TSharedString constructor
 * copies text into such a block, and empty input keeps the null handle, so no block is made for
 * it. Utf8ToUtf16 decodes one sequence at a time with DecodeUtf8 and passes each byte that does
 * not start a valid sequence to Windows1252ToUnicode, while Utf16ToUtf8 joins surrogate pairs and
 * writes lone surrogates as U+FFFD. AnsiToUnicode skips decoding when the input is pure ASCII.
 */
#include "DataSet/UnitStrings.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kvt {

namespace detail {

void* AllocStringRep(std::size_t length, std::size_t charSize) {
  // The header stores the length as uint32_t, so longer strings throw here instead of being
  // truncated.
  if (length > UINT32_MAX) throw std::length_error("string too long");
  // The block holds the header plus length+1 characters; for example, 3 UTF-16 characters need the
  // header size plus 8 bytes.
  void* block = std::malloc(sizeof(TStringRep) + (length + 1) * charSize);
  if (!block) throw std::bad_alloc();
  // Placement new starts the atomic count at 1 for the handle that will own the block.
  auto* rep = ::new (block) TStringRep{{1}, static_cast<uint32_t>(length)};
  // Zeroes the single character after the text, so c_str is terminated before the text is copied
  // in.
  std::memset(reinterpret_cast<char*>(rep + 1) + length * charSize, 0, charSize);
  return rep;
}

void FreeStringRep(TStringRep* rep) noexcept {
  // The header was built with placement new, so it is destroyed explicitly before the malloc
  // memory is freed.
  rep->~TStringRep();
  std::free(rep);
}

}  // namespace detail

template <class CharT>
TSharedString<CharT>::TSharedString(view_type text) {
  // Empty text leaves FRep null, which is how the empty string is represented.
  if (text.empty()) return;
  auto* rep = static_cast<detail::TStringRep*>(detail::AllocStringRep(text.size(), sizeof(CharT)));
  std::memcpy(static_cast<void*>(rep + 1), text.data(), text.size() * sizeof(CharT));
  FRep = rep;
}

template class TSharedString<char>;
template class TSharedString<char16_t>;

namespace {

// Windows-1252 codes 0x80..0x9F; the five undefined codes stand for themselves.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0 if invalid.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  // Reads byte k of the sequence as unsigned; for k of 1 or more it is called only after the
  // bounds check below.
  auto b = [&](std::size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t c = b(0);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates; for example E0 80 80 decodes to
  // 0, which is below 0x800, so 0 is returned.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // For example, U+1F600 becomes 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and the low
    // unit 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

char16_t Windows1252ToUnicode(uint8_t c) noexcept {
  // Only 0x80 to 0x9F differ from Latin-1; every other byte maps to the same code unit.
  return (c >= 0x80 && c <= 0x9F) ? Cp1252High[c - 0x80] : static_cast<char16_t>(c);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      // An invalid byte is consumed alone, so the following byte is tried again as a possible lead
      // byte.
      out.push_back(Windows1252ToUnicode(static_cast<uint8_t>(text[i])));
      ++i;
    } else {
      AppendUtf16(out, cp);
      i += len;
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is
      // skipped.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

TUnicodeString AnsiToUnicode(std::string_view text) {
  bool ascii = true;
  // The loop always scans the whole string; it does not stop at the first non-ASCII byte.
  for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (!ascii) return TUnicodeString(Utf8ToUtf16(text));
  // ASCII bytes equal their UTF-16 code units, so widening each char gives the same result as
  // decoding.
  std::u16string wide(text.begin(), text.end());
  return TUnicodeString(wide);
}

TAnsiString UnicodeToAnsi(std::u16string_view text) { return TAnsiString(Utf16ToUtf8(text)); }

}  // namespace kvt
