// Code page names, encoding, and the tables of the code pages the CSV export offers
// checked byte by byte against the system's iconv(3).
#include <gtest/gtest.h>

#include <iconv.h>

#include <map>
#include <optional>
#include <set>

#include "DataSet/UnitCodePages.h"
#include "DataSetIOTestUtil.h"

using namespace kvt;

namespace {

TEST(CodePages, NamesAreMatchedInAnyLetterCase) {
  const struct {
    std::string_view Name;
    int Expected;
  } cases[] = {
      {"latin9", 12},    {"LATIN9", 12},       {"ISO-8859-15", 12},  {"ISO_8869-15", 12},
      {"ISO-8859-1", 0}, {"latin1", 0},        {"windows-1250", 34}, {"CP1250", 34},
      {"WinLatin2", 34}, {"windows-1253", 37}, {"KOI8-R", 95},       {"cskoi8r", 95},
      {"NextStep", 97},  {"ibm037", 43},       {"utf-8", -1},        {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CodePageByName(c.Name), c.Expected);
  }
  EXPECT_EQ(CodePageByName(std::u16string_view(u"Latin-9")), 12);
  EXPECT_EQ(CodePageByName(std::u16string_view(u"latin9\u00E9")), -1);
  EXPECT_EQ(CodePageNames(95), "KOI8-R|csKOI8R");
  EXPECT_EQ(CodePageNames(45), "");
}

TEST(CodePages, EncodesOneBytePerCodeUnitWithTheReplacementWhereThereIsNone) {
  const int latin9 = CodePageByName("ISO-8859-15"), latin1 = CodePageByName("ISO-8859-1"),
            koi8 = CodePageByName("KOI8-R");
  EXPECT_EQ(EncodeText(latin9, u"\u20AC", '?'), "\xA4");
  EXPECT_EQ(EncodeText(latin1, u"\u20AC", '?'), "?");
  EXPECT_EQ(EncodeText(koi8, u"\u20AC", '?'), "?");
  EXPECT_EQ(EncodeText(latin9, u"\u0160", '?'), "\xA6");
  EXPECT_EQ(EncodeText(koi8, u"\u041F\u0440\u0438", '?'), "\xF0\xD2\xC9");
  // A surrogate pair is two code units and gets two replacements.
  EXPECT_EQ(EncodeText(latin1, u"a\U0001F600b", '_'), "a__b");
  EXPECT_EQ(EncodeText(latin1, u"", '?'), "");
  EXPECT_RAISES(EUnicodeException, EncodeText(98, u"x", '?'), "Invalid Codepage ID: 98");
  EXPECT_RAISES(EUnicodeException, EncodeText(-1, u"", '?'), "Invalid Codepage ID: -1");
}

TEST(CodePages, EveryCharacterOfEveryPageEncodesToItsHighestByte) {
  for (int cp = 0; cp < CodePageCount; ++cp) {
    SCOPED_TRACE(cp);
    std::map<char16_t, int> highest;
    for (int b = 0; b < 256; ++b)
      if (auto ch = CodePageCharacter(cp, static_cast<uint8_t>(b))) highest[*ch] = b;
    std::u16string text;
    std::string expected;
    for (auto [ch, b] : highest) text += ch, expected += static_cast<char>(b);
    EXPECT_EQ(EncodeText(cp, text, '?'), expected);
    EXPECT_GE(highest.size(), 94u);
  }
}

// The table of `page` checked against iconv's converter `iconvName` over all 256 bytes.
// Returns the bytes where the two differ, with our code point (nullopt: no character).
std::map<int, std::optional<char16_t>> DifferencesFromIconv(int page, const char* iconvName) {
  iconv_t cd = iconv_open("UTF-16LE", iconvName);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << iconvName;
  std::map<int, std::optional<char16_t>> differences;
  for (int b = 0; b < 256; ++b) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in = static_cast<char>(b);
    char16_t out[4] = {};
    char* ip = &in;
    char* op = reinterpret_cast<char*>(out);
    std::size_t il = 1, ol = sizeof out;
    std::optional<char16_t> theirs;
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1)) {
      iconv(cd, nullptr, nullptr, &op, &ol);
      EXPECT_EQ(ol, sizeof out - 2) << "byte " << b;
      theirs = out[0];
    }
    const std::optional<char16_t> ours = CodePageCharacter(page, static_cast<uint8_t>(b));
    if (ours != theirs) differences[b] = ours;
    // Encoding goes back to the byte wherever the character has one byte only.
    if (ours && ours == theirs) {
      EXPECT_EQ(EncodeText(page, std::u16string(1, *ours), '?').front(), static_cast<char>(b));
    }
  }
  iconv_close(cd);
  return differences;
}

TEST(CodePages, ExportedPagesMatchIconvExceptWhereTheyKeepTheirOwnMapping) {
  using TDiff = std::map<int, std::optional<char16_t>>;
  // Windows code pages give the bytes that their standard leaves undefined the code point
  // of the same number; windows-1253 maps three of them into the private use area.
  const TDiff windows1250 = {{0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x90, 0x90}, {0x98, 0x98}};
  TDiff windows1253;
  for (int b : {0x81, 0x88, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x98, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F})
    windows1253[b] = static_cast<char16_t>(b);
  windows1253[0xAA] = 0xF8F9;
  windows1253[0xD2] = 0xF8FA;
  windows1253[0xFF] = 0xF8FB;
  const struct {
    const char* Name;
    const char* Iconv;
    TDiff Expected;
  } pages[] = {
      {"ISO-8859-1", "ISO-8859-1", {}},
      {"ISO-8859-15", "ISO-8859-15", {}},
      {"windows-1250", "CP1250", windows1250},
      {"windows-1253", "CP1253", windows1253},
      {"KOI8-R", "KOI8-R", {}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.Name);
    EXPECT_EQ(DifferencesFromIconv(CodePageByName(p.Name), p.Iconv), p.Expected);
  }
}

TEST(CodePages, OlderEditionsKeepTheirCharacters) {
  const int greek = CodePageByName("ISO_8859-7:1987"), mac = CodePageByName("MacRoman");
  EXPECT_EQ(CodePageCharacter(greek, 0xA3), u'\u0373');
  EXPECT_EQ(CodePageCharacter(greek, 0xA4), u'\u0374');
  EXPECT_EQ(CodePageCharacter(greek, 0xA5), u'\u0375');
  EXPECT_EQ(CodePageCharacter(greek, 0xAE), u'\u037E');
  EXPECT_EQ(CodePageCharacter(greek, 0xAA), std::nullopt);
  EXPECT_EQ(CodePageCharacter(mac, 0xBD), u'\u2126');
  EXPECT_EQ(CodePageCharacter(mac, 0xDB), u'\u00A4');
  EXPECT_EQ(CodePageCharacter(mac, 0xF0), std::nullopt);
}

TEST(CodePages, NameIndexHoldsEveryNameOnce) {
  const IMemDataSet& names = CodePageNameIndex();
  std::set<int> pages;
  for (TMemRecord* rec : names->All()) pages.insert(rec->GetIntField(2));
  EXPECT_EQ(pages.size(), 97u);  // every page but the unnamed one
  EXPECT_FALSE(pages.count(45));
  TMemRecord* rec = names->ByAnsiString(0, "LATIN-9");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->GetAnsiStringField(1), "Latin-9");
}

}  // namespace
