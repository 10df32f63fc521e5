// The object model's written forms, number texts and stream encoding.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>

#include "PDF/UnitPDFNumbers.h"
#include "PDF/UnitPDFObjects.h"

namespace kvt {
namespace {

// Collects an object's Write output into a string for comparison.
std::string Written(const TPDFObject& Object) {
  std::string out;
  Object.Write(out);
  return out;
}

// zlib uncompress fails unless the output fits in Size bytes, so callers pass an upper bound; the
// result is trimmed to the length actually produced.
std::string Inflate(const std::string& Compressed, std::size_t Size) {
  std::string out(Size, '\0');
  uLongf length = static_cast<uLongf>(Size);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(Compressed.data()),
                       static_cast<uLong>(Compressed.size())),
            Z_OK);
  out.resize(length);
  return out;
}

TEST(PDFObjects, ScalarsWriteTheirFormsWithOneTrailingBlank) {
  EXPECT_EQ(Written(TPDFNull()), "null ");
  EXPECT_EQ(Written(TPDFBoolean(true)), "true ");
  EXPECT_EQ(Written(TPDFBoolean(false)), "false ");
  EXPECT_EQ(Written(TPDFInteger(-42)), "-42 ");
  EXPECT_EQ(Written(TPDFReal(0.5)), "0.5 ");
  // A blank, '#' and parentheses in names become #hh escapes, while byte E4 is written as it is.
  EXPECT_EQ(Written(TPDFName("A b#(c)")), "/A#20b#23#28c#29 ");
  EXPECT_EQ(Written(TPDFName("\xE4")), "/\xE4 ");
  EXPECT_EQ(Written(TPDFHexString("\x01\xAB")), "<01AB> ");
  EXPECT_EQ(Written(TPDFReference(12)), "12 0 R ");
}

TEST(PDFObjects, StringEscapesAreThoseOfTheFormat) {
  // Carriage return is "\r"; a bare "\c" would be read as the letter c.
  EXPECT_EQ(Written(TPDFString("a\rb\nc\td\be\ff(g)h<i>j\\k")), "(a\\rb\\nc\\td\\be\\ff\\(g\\)h\\<i\\>j\\\\k) ");
}

TEST(PDFObjects, TextStringsAreLatinBytesOrUtf16WithSurrogates) {
  EXPECT_EQ(TPDFString::FromText(U"Z\u00E4hlung")->Bytes(), "Z\xE4hlung");
  // Text beyond Latin-1 becomes FE FF followed by UTF-16BE, with U+1F600 as the surrogate pair
  // D83D DE00.
  EXPECT_EQ(TPDFString::FromText(U"\u03A3\U0001F600")->Bytes(), std::string("\xFE\xFF\x03\xA3\xD8\x3D\xDE\x00", 8));
}

TEST(PDFObjects, ContainersSeparateItemsBySingleBlanks) {
  TPDFArray array;
  array.AddInt(0).AddReal(595.27).AddName("PDF").AddRef(3);
  EXPECT_EQ(Written(array), "[ 0 595.27 /PDF 3 0 R ] ");
  TPDFDictionary dict;
  dict.SetName("Type", "Page").SetInt("Count", 2).SetRef("Parent", 1);
  dict.SetInt("Count", 3);  // replaces, keeps its place
  EXPECT_EQ(Written(dict), "<<\n/Type/Page\n/Count 3\n/Parent 1 0 R\n>>\n");
}

// The offset is in minutes east of UTC and is written as hours'minutes': -210 gives -03'30' and
// 345 gives +05'45'.
TEST(PDFObjects, CreationDateCarriesTheOffsetToUtc) {
  const struct {
    int Offset;
    const char* Expected;
  } cases[] = {{60, "(D:20250303140509+01'00') "},
               {-300, "(D:20250303140509-05'00') "},
               {-210, "(D:20250303140509-03'30') "},
               {0, "(D:20250303140509+00'00') "},
               {345, "(D:20250303140509+05'45') "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Offset);
    EXPECT_EQ(Written(TPDFDateTime(TPDFTime{2025, 3, 3, 14, 5, 9, c.Offset})), c.Expected);
  }
}

// Six significant digits in fixed notation: 123456.7 rounds to 123457 and 0.1234567 to 0.123457.
// Values that round to zero, NaN and infinity all give "0".
TEST(PDFNumbers, RealsAreFixedNotationWithSixSignificantDigits) {
  const struct {
    double Value;
    const char* Expected;
  } cases[] = {{0, "0"},          {1, "1"},           {-1.5, "-1.5"},        {595.275, "595.275"},
               {123456.7, "123457"}, {0.1234567, "0.123457"}, {1e-05, "0.00001"}, {-1e-07, "0"},
               {1e12, "1000000000000"}, {std::nan(""), "0"}, {std::numeric_limits<double>::infinity(), "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(PDFReal(c.Value), c.Expected);
  }
}

// Values are divided by 100 with trailing zeros dropped: 12340 gives 123.4, 12300 gives 123 and
// 12305 keeps 123.05.
TEST(PDFNumbers, HundredthsBecomePointsWithoutTrailingZeros) {
  const struct {
    int64_t Value;
    const char* Expected;
  } cases[] = {{12345, "123.45"}, {12340, "123.4"}, {12300, "123"}, {12305, "123.05"}, {-5, "-0.05"}, {0, "0"}, {-12300, "-123"}};
  for (const auto& c : cases) {
    std::string out;
    AppendHundredths(out, c.Value);
    EXPECT_EQ(out, c.Expected) << c.Value;
  }
}

// Channels are divided by 255 and rounded to three places: 128 gives 0.502 and 1 gives 0.004.
TEST(PDFNumbers, ColourChannelsAreFractionsOfOne) {
  for (const auto& [channel, expected] : std::vector<std::pair<int, std::string>>{{0, "0"}, {255, "1"}, {128, "0.502"}, {1, "0.004"}}) {
    std::string out;
    AppendColourChannel(out, channel);
    EXPECT_EQ(out, expected) << channel;
  }
}

// Writing the stream before Encode throws. Encode compresses it and sets Length to the compressed
// size, and inflating must give back the original text.
TEST(PDFObjects, RawStreamsRefuseToBeWrittenAndEncodeSetsLength) {
  TPDFDictionary stream;
  stream.SetName("Filter", "FlateDecode");
  stream.SetStream("BT /F1 10 Tf (Total) Tj ET");
  std::string out;
  EXPECT_THROW(
      {
        try {
          stream.Write(out);
        } catch (const EPDFError& e) {
          EXPECT_STREQ(e.what(), "Stream not encoded before serializing");
          throw;
        }
      },
      EPDFError);
  stream.Encode();
  EXPECT_EQ(stream.GetAs<TPDFInteger>("Length")->Value(), static_cast<int32_t>(stream.StreamBytes().size()));
  EXPECT_EQ(Inflate(stream.StreamBytes(), 100), "BT /F1 10 Tf (Total) Tj ET");
}

TEST(PDFObjects, FlateHandlesInputsOfEverySize) {
  // Tiny inputs need more room than a fixed percentage of their size.
  for (const std::size_t size : {0u, 1u, 2u, 7u, 300u, 70000u}) {
    std::string raw;
    // The bytes are derived from the index, so each run compresses the same data.
    for (std::size_t i = 0; i < size; ++i) raw += static_cast<char>((i * 2654435761u) >> 13);
    // One spare byte gives uncompress room, and size 0 must round-trip to an empty string.
    EXPECT_EQ(Inflate(FlateEncode(raw), size + 1), raw) << size;
  }
}

}  // namespace
}  // namespace kvt
