/*
 * Converts between UTF-16 text and the single-byte code pages of the generated table, and looks
 * code pages up by alias. Each page is expanded lazily, at most once. Forward maps each byte to a
 * code point by decoding the page's run-length words. Reverse maps each code point to a byte
 * through a two-level table built from Forward: the high byte of the code point picks a 256-entry
 * page, and the low byte picks the slot. The alias index is a dataset keyed by the upper-cased
 * ASCII name; it is built on first use, and InitCodePages forces that early.
 */
#include "DataSet/UnitCodePages.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "DataSet/UnitCodePagesTable.h"
#include "DataSet/UnitFormat.h"

namespace kvt {

// Ties the public page count to the generated table, so CheckNumber's range and the size of the
// Page array both match CodePageSources.
static_assert(CodePageCount == detail::CodePageCount);

namespace codepages_detail {

constexpr int32_t NoCharacter = -1;
constexpr int16_t NoByte = -1;

using TReversePage = std::array<int16_t, 256>;

// One code page, expanded on first use: byte -> code point, and code point -> byte
// through 256 pages selected by the high byte (unused pages share one page of NoByte).
struct TCodePage {
  // Each table has its own once_flag, so concurrent first uses of one page expand it exactly once
  // and later callers read it without locking.
  std::once_flag ForwardOnce;
  std::array<int32_t, 256> Forward{};
  std::once_flag ReverseOnce;
  // Per high byte of a code point, a pointer to a 256-entry byte page; pages that get an entry are
  // owned by ReversePages, all others point at the shared EmptyReversePage.
  std::array<const int16_t*, 256> Reverse{};
  std::vector<std::unique_ptr<TReversePage>> ReversePages;
};

constexpr TReversePage MakeEmptyPage() {
  TReversePage page{};
  for (auto& slot : page) slot = NoByte;
  return page;
}
constexpr TReversePage EmptyReversePage = MakeEmptyPage();

// A function-local static, so all pages are default-constructed on the first call; callers must
// run CheckNumber first because the index is not checked here.
TCodePage& Page(int number) {
  static std::array<TCodePage, CodePageCount> pages;
  return pages[static_cast<std::size_t>(number)];
}

void CheckNumber(int number) {
  if (number < 0 || number >= CodePageCount) throw EUnicodeException(Format("Invalid Codepage ID: %d", number));
}

// Example: the words 3, 0x41, 258, 0x20AC, 0x00A0, 514 give bytes 0-2 the code points 0x41-0x43,
// bytes 3 and 4 the code points 0x20AC and 0xA0, and bytes 5 and 6 no character. Any bytes the
// words leave out also get NoCharacter, and the b < 256 checks stop an over-long page at 256
// bytes.
void Expand(int number, std::array<int32_t, 256>& forward) {
  const detail::TCodePageSource& source = detail::CodePageSources[number];
  const uint16_t* w = detail::CodePageWords + source.WordOffset;
  const uint16_t* end = w + source.WordCount;
  std::size_t b = 0;
  while (w < end && b < 256) {
    const unsigned word = *w++;
    if (word <= 256) {
      const int32_t start = *w++;
      for (unsigned k = 0; k < word && b < 256; ++k) forward[b++] = start + static_cast<int32_t>(k);
    } else if (word <= 512) {
      for (unsigned k = 0; k < word - 256 && b < 256; ++k) forward[b++] = *w++;
    } else {
      for (unsigned k = 0; k < word - 512 && b < 256; ++k) forward[b++] = NoCharacter;
    }
  }
  while (b < 256) forward[b++] = NoCharacter;
}

const std::array<int32_t, 256>& Forward(int number) {
  CheckNumber(number);
  TCodePage& page = Page(number);
  std::call_once(page.ForwardOnce, [&] { Expand(number, page.Forward); });
  return page.Forward;
}

const std::array<const int16_t*, 256>& Reverse(int number) {
  // Forward is called first: it checks the number and guarantees the forward table exists before
  // the reverse build reads it.
  const std::array<int32_t, 256>& forward = Forward(number);
  TCodePage& page = Page(number);
  std::call_once(page.ReverseOnce, [&] {
    std::array<TReversePage*, 256> pages{};
    // Ascending byte order: where two bytes map to one code point the higher one wins.
    for (int b = 0; b < 256; ++b) {
      const int32_t cp = forward[static_cast<std::size_t>(b)];
      if (cp == NoCharacter) continue;
      // Example: code point 0x20AC selects the page for 0x20 and sets its slot 0xAC to the byte.
      TReversePage*& target = pages[static_cast<std::size_t>(cp >> 8)];
      if (!target) {
        page.ReversePages.push_back(std::make_unique<TReversePage>(EmptyReversePage));
        target = page.ReversePages.back().get();
      }
      (*target)[static_cast<std::size_t>(cp & 0xFF)] = static_cast<int16_t>(b);
    }
    for (std::size_t high = 0; high < 256; ++high)
      page.Reverse[high] = pages[high] ? pages[high]->data() : EmptyReversePage.data();
  });
  return page.Reverse;
}

std::string UpperAscii(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// Duplicate aliases raise: UpperName carries a unique index, so no alias may repeat across all
// pages, even with different ASCII case. Empty segments between bars are skipped, so an unnamed
// page adds no rows.
IMemDataSet BuildNameIndex() {
  IMemDataSet names = CreateMemDataSet("CodePages", "UpperName:astr#Name:astr;CodePage:int");
  for (int number = 0; number < CodePageCount; ++number) {
    std::string_view list = detail::CodePageSources[number].Names;
    while (!list.empty()) {
      const std::size_t bar = list.find('|');
      const std::string_view name = list.substr(0, bar);
      list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
      if (name.empty()) continue;
      names->AddRecord({UpperAscii(name), name, number});
    }
  }
  return names;
}

}  // namespace codepages_detail

const IMemDataSet& CodePageNameIndex() {
  static const IMemDataSet names = codepages_detail::BuildNameIndex();
  return names;
}

void InitCodePages() { CodePageNameIndex(); }

int CodePageByName(std::string_view Name) {
  const std::string upper = codepages_detail::UpperAscii(Name);
  // Index 0 is the unique index on UpperName, and field 2 is CodePage, so matching ignores ASCII
  // case. An unknown name gives -1.
  const TMemRecord* rec = CodePageNameIndex()->ByAnsiString(0, upper);
  return rec ? rec->GetIntField(2) : -1;
}

int CodePageByName(std::u16string_view Name) {
  std::string ascii;
  ascii.reserve(Name.size());
  for (char16_t c : Name) {
    if (c >= 0x80) return -1;  // every code page name is ASCII
    ascii.push_back(static_cast<char>(c));
  }
  return CodePageByName(ascii);
}

std::string EncodeText(int CodePage, std::u16string_view Text, char Replacement) {
  // The number is checked before the empty-text shortcut, so an invalid page raises even for empty
  // input.
  codepages_detail::CheckNumber(CodePage);
  if (Text.empty()) return {};
  const std::array<const int16_t*, 256>& reverse = codepages_detail::Reverse(CodePage);
  // The output has exactly one byte per UTF-16 unit; a unit with no byte in the page, including
  // every surrogate the page does not map, becomes Replacement.
  std::string out(Text.size(), '\0');
  char* o = out.data();
  for (char16_t u : Text) {
    const int16_t b = reverse[u >> 8][u & 0xFF];
    *o++ = b < 0 ? Replacement : static_cast<char>(b);
  }
  return out;
}

std::optional<char16_t> CodePageCharacter(int CodePage, uint8_t B) {
  // Forward checks the number. A byte the page leaves without a character gives nullopt.
  const int32_t cp = codepages_detail::Forward(CodePage)[B];
  if (cp == codepages_detail::NoCharacter) return std::nullopt;
  return static_cast<char16_t>(cp);
}

std::string_view CodePageNames(int CodePage) {
  codepages_detail::CheckNumber(CodePage);
  return detail::CodePageSources[CodePage].Names;
}

}  // namespace kvt
