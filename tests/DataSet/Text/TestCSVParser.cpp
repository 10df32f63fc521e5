// The delimited-text parser: one table of inputs read from memory, from a stream in one
// piece and from a stream that hands out 1 byte (or an odd 4095 bytes) per read, so that
// every refill boundary falls everywhere once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DataSet/Text/UnitCSVParser.h"
#include "DataSetTestUtil.h"

using namespace kvt;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// A stream over bytes that returns at most Chunk bytes per read (a pipe, a slow disk).
class TChunkedStream : public TStream {
public:
  TChunkedStream(std::string Bytes, std::size_t Chunk) : FBytes(std::move(Bytes)), FChunk(Chunk) {}
  std::size_t Read(void* Buffer, std::size_t Count) override {
    // Hands out the smallest of the request, the chunk and the bytes left, and returns 0 once
    // everything has been read.
    std::size_t n = std::min({Count, FChunk, FBytes.size() - FPos});
    std::memcpy(Buffer, FBytes.data() + FPos, n);
    FPos += n;
    return n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  // Seek ignores its arguments and only reports the position, so this stream cannot be rewound.
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(FPos); }
  void SetSize(int64_t) override {}

private:
  std::string FBytes;
  std::size_t FChunk;
  std::size_t FPos = 0;
};

// Writes each code unit little-endian, low byte first. With the FF FE mark, u"a" becomes FF FE 61
// 00.
std::string Utf16(std::u16string_view text, bool bom = true) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF)), out.push_back(static_cast<char>(c >> 8));
  return out;
}

struct TCase {
  const char* Name;
  std::string Bytes;
  std::string Quotes;
  std::size_t BufferSize;
  // These are the expected rows when Error is empty. Otherwise they are the rows read before the
  // error was raised.
  TRows Lines;        // fields as UTF-8 (GetFieldU)
  std::string Error;  // expected error text instead
  // Passed to SetDefaultToUnicode, which decides how data without a byte-order mark is read.
  bool DefaultUnicode = false;
};

// Reads everything; the error text if one is raised.
TRows ReadAll(TCSVParser& p, std::string& error) {
  TRows rows;
  try {
    p.Open();
    // ReadLine returns false while it has read a line and true at the end. LineCount must match
    // the number of rows read so far.
    while (!p.ReadLine()) {
      std::vector<std::string> fields;
      for (int i = 0; i < p.FieldCount(); ++i) fields.push_back(Utf16ToUtf8(p.GetFieldU(i).view()));
      rows.push_back(fields);
      EXPECT_EQ(p.LineCount(), static_cast<int>(rows.size()));
    }
    // Once the end is reached, another ReadLine still reports the end with no fields.
    EXPECT_TRUE(p.ReadLine()) << "the end stays the end";
    EXPECT_EQ(p.FieldCount(), 0);
  } catch (const ECSVParserException& e) {
    // Any parser error ends the read; the rows gathered so far are still returned for comparison.
    error = e.what();
  }
  return rows;
}

std::vector<TCase> ParserCases() {
  // With a buffer of 8192, these 8191 characters plus CR fill the buffer exactly, so the LF
  // arrives only in the next refill. One more "y" leaves no line break inside the buffer, which
  // makes the line too long.
  const std::string longLine(8191, 'x');
  // 64000 separators split the line into 64001 empty fields. The 1 MiB buffer makes the field
  // limit, not the line length, the cause of the error.
  std::string manyFields(64000, ';');  // 64001 fields
  std::vector<TCase> cases = {
      {"two fields and CR LF", "a;b\r\n", "", 8192, {{"a", "b"}}, ""},
      {"two CRs make an empty line", "a\r\rb", "", 8192, {{"a"}, {""}, {"b"}}, ""},
      {"LF CR is one break, LF LF two", "a\n\rb\n\nc", "", 8192, {{"a"}, {"b"}, {""}, {"c"}}, ""},
      {"empty source", "", "", 8192, {}, ""},
      {"only a line break", "\r\n", "", 8192, {{""}}, ""},
      {"trailing separator", "a;\tb;", "", 8192, {{"a", "", "b", ""}}, ""},
      {"doubled quote", "\"x\"\"y\"\r\n", "\"", 8192, {{"x\"y"}}, ""},
      {"quoted separators and breaks", "\"a;b\r\nc\";d\r\n\"\"", "\"", 8192, {{"a;b\r\nc", "d"}, {""}}, ""},
      {"quote inside a field is ordinary", "a\"b;c\"", "\"", 8192, {{"a\"b", "c\""}}, ""},
      {"quote at the end of the data", "\"a\"", "\"", 8192, {{"a"}}, ""},
      {"many doubled quotes", "\"" + std::string(600, '"') + "\"", "\"", 8192, {{std::string(300, '"')}}, ""},
      {"quotes are ordinary by default", "\"x\"\"y\"", "", 8192, {{"\"x\"\"y\""}}, ""},
      {"letter after a closing quote", "a\n\"x\"y", "\"", 8192, {{"a"}}, "TCSVParser: Syntax error on line 2."},
      {"quote still open at the end", "\"abc;\r\n", "\"", 8192, {}, "TCSVParser: Syntax error on line 1."},
      {"UTF-8 mark", "\xEF\xBB\xBF\xC3\xA9;b", "", 8192, {{"\xC3\xA9", "b"}}, ""},
      {"UTF-8 mark wins over the default", "\xEF\xBB\xBFz", "", 8192, {{"z"}}, "", true},
      {"UTF-16 mark without the default", Utf16(u"a;b\r\n\u00E9"), "", 8192, {{"a", "b"}, {"\xC3\xA9"}}, ""},
      // U+013B has the low byte of ";" and U+220A that of LF: neither separates.
      {"UTF-16 units above 255 never separate", Utf16(u"\u013B;\u220A"), "", 8192, {{"\xC4\xBB", "\xE2\x88\x8A"}}, ""},
      {"UTF-16 quotes", Utf16(u"\"a\"\"\";b"), "\"", 8192, {{"a\"", "b"}}, ""},
      {"UTF-16 by default", Utf16(u"q;r", false), "", 8192, {{"q", "r"}}, "", true},
      {"UTF-16 odd trailing byte", Utf16(u"ab\r\n") + "c", "", 8192, {{"ab"}}, "TCSVParser: Odd byte at the end of UTF-16 data on line 2."},
      {"one byte is no byte-order mark", "\xFF", "", 8192, {{"\xC3\xBF"}}, ""},
      {"two bytes FF EF are no mark", "\xEF\xBB", "", 8192, {{"\xC3\xAF\xC2\xBB"}}, ""},
      {"mark alone", "\xFF\xFE", "", 8192, {}, ""},
      {"CR at the last byte of a full buffer", longLine + "\r\nb", "", 8192, {{longLine}, {"b"}}, ""},
      {"line fills the buffer", longLine + "y\r\n", "", 8192, {}, "TCSVParser: Line too long: 1"},
      {"64001 fields", manyFields, "", 1 << 20, {}, "TCSVParser: Too many fields on line 1."},
  };
  return cases;
}

TEST(CSVParser, TableOfInputsFromEverySource) {
  for (const TCase& c : ParserCases()) {
    // Chunk 0 means the memory source. 1 and 4095 move refill boundaries through every position. 1
    // << 30 delivers everything in one read.
    for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(4095), std::size_t(1) << 30}) {
      SCOPED_TRACE(std::string(c.Name) + ", chunk " + std::to_string(chunk));
      if (chunk == 1 && c.Bytes.size() > 20000) continue;  // the 64001 fields: one pass is enough
      // The too-long error comes only from a stream's buffer, so memory sources skip that case.
      if (chunk == 0 && c.Error.find("too long") != std::string::npos) continue;  // memory has no buffer limit
      TCSVParser p;
      // An empty Quotes string means no quote characters, so quotes are read as ordinary text.
      p.SetQuotes(TCSVCharSet::Of(c.Quotes));
      p.SetBufferSize(c.BufferSize);
      p.SetDefaultToUnicode(c.DefaultUnicode);
      // The stream is built for every chunk size, but is attached only when chunk is not 0.
      TChunkedStream stream(c.Bytes, chunk);
      if (chunk == 0)
        p.SetMemory(c.Bytes.data(), c.Bytes.size());
      else
        p.SetStream(&stream);
      std::string error;
      TRows rows = ReadAll(p, error);
      EXPECT_EQ(error, c.Error);
      EXPECT_EQ(rows, c.Lines);
    }
  }
}

// Unquoting must not write into the caller's memory; bytes stays equal to text. LastLineA and
// LastLine return the raw line without its break, with quotes still doubled.
TEST(CSVParser, MemorySourceIsNeverWrittenAndLastLineIsTheSourceText) {
  const std::string text = "\"a\"\"b\";\"c\"\r\nnext";
  std::string bytes = text;
  TCSVParser p;
  p.SetQuotes(TCSVCharSet::Of("\""));
  p.SetMemory(bytes.data(), bytes.size());
  p.Open();
  ASSERT_FALSE(p.ReadLine());
  EXPECT_EQ(p.GetFieldA(0).str(), "a\"b");
  EXPECT_EQ(p.LastLineA().str(), "\"a\"\"b\";\"c\"");
  EXPECT_EQ(Utf16ToUtf8(p.LastLine().view()), "\"a\"\"b\";\"c\"");
  EXPECT_EQ(p.FirstChar(), u'"');
  EXPECT_EQ(bytes, text);
  ASSERT_FALSE(p.ReadLine());
  EXPECT_EQ(p.LastLineA().str(), "next");
}

TEST(CSVParser, FieldAccessForms) {
  // The first line has three fields, the middle one empty. The empty second line has one field and
  // a FirstChar of 0.
  const std::string bytes = Utf16(u"\u00E9t\u00E9;;x\r\n\r\n");
  TCSVParser p;
  p.SetMemory(bytes.data(), bytes.size());
  p.Open();
  ASSERT_FALSE(p.ReadLine());
  EXPECT_TRUE(p.Unicode());
  EXPECT_EQ(p.GetFieldA(0).str(), "\xC3\xA9t\xC3\xA9");       // UTF-16 to the 8-bit code page
  // The prefix is added only to a non-empty field; an empty field gives an empty result.
  EXPECT_EQ(p.GetFieldPrefix(2, '=').str(), "=x");
  EXPECT_TRUE(p.GetFieldPrefix(1, '=').empty());
  // Indices outside 0..FieldCount()-1 raise, on both sides.
  EXPECT_RAISES(ECSVParserException, p.GetFieldU(3), "TCSVParser: Field index out of bounds.");
  EXPECT_RAISES(ECSVParserException, p.GetFieldU(-1), "TCSVParser: Field index out of bounds.");
  ASSERT_FALSE(p.ReadLine());
  EXPECT_EQ(p.FieldCount(), 1);
  EXPECT_EQ(p.FirstChar(), 0);
}

TEST(CSVParser, FieldRoomGrowsAndTheLimitIsChecked) {
  std::string line;
  // 300 numbers, each followed by ";", then "end", give 301 fields.
  for (int i = 0; i < 300; ++i) line += std::to_string(i) + ";";
  line += "end";
  TCSVParser p;
  p.SetMemory(line.data(), line.size());
  p.Open();
  ASSERT_FALSE(p.ReadLine());
  ASSERT_EQ(p.FieldCount(), 301);
  EXPECT_EQ(p.GetFieldA(299).str(), "299");
  EXPECT_EQ(p.GetFieldA(300).str(), "end");
  // The limit cannot drop below the field count of the current line while the parser is open.
  // After Close, a smaller limit is accepted.
  EXPECT_RAISES(std::runtime_error, p.SetMaxFieldCount(300),
                "Max field count cannot be set to [300], which is smaller than current field count of [301]");
  p.Close();
  p.SetMaxFieldCount(3);
  p.SetErrorName("Import");
  p.Open();
  // The error name replaces "TCSVParser" as the prefix of the message.
  EXPECT_RAISES(ECSVParserException, p.ReadLine(), "Import: Too many fields on line 1.");
}

TEST(CSVParser, StateErrors) {
  TCSVParser p;
  EXPECT_RAISES(ECSVParserException, p.Open(), "TCSVParser: No data source.");
  EXPECT_RAISES(ECSVParserException, p.ReadLine(), "TCSVParser: Not active.");
  p.SetMemory("a", 1);
  p.Open();
  // Source, quote and buffer settings are rejected while the parser is open.
  EXPECT_RAISES(ECSVParserException, p.SetQuotes(TCSVCharSet::Of("'")), "TCSVParser: Active.");
  EXPECT_RAISES(ECSVParserException, p.SetFilename("x.csv"), "TCSVParser: Active.");
  EXPECT_RAISES(ECSVParserException, p.SetBufferSize(1 << 16), "TCSVParser: Active.");
  p.Close();
  p.SetFilename("/nonexistent/kvt.csv");
  // A missing file fails in Open, not in SetFilename, and leaves the parser inactive.
  EXPECT_THROW(p.Open(), EFOpenError);
  EXPECT_FALSE(p.Active());
}

TEST(CSVParser, ReadsAFileAndReopensFromTheStart) {
  const std::string path = std::string(KVT_BINARY_DIR) + "/csv-parser-test.csv";
  {
    TFileStream f(path, TFileMode::Create);
    std::string text;
    // 5000 lines run far past the 8192-byte buffer, so many refills happen. Without quote
    // characters, "q" keeps its quotes.
    for (int i = 0; i < 5000; ++i) text += "line" + std::to_string(i) + "\t\"q\"\r\n";
    f.WriteBuffer(text.data(), text.size());
  }
  TCSVParser p;
  p.SetFilename(path);
  p.SetBufferSize(8192);
  // The second pass checks that Close followed by Open starts again from the first line of the
  // file.
  for (int pass = 0; pass < 2; ++pass) {
    p.Open();
    int lines = 0;
    while (!p.ReadLine()) {
      ASSERT_EQ(p.GetFieldA(0).str(), "line" + std::to_string(lines));
      ASSERT_EQ(p.GetFieldA(1).str(), "\"q\"");
      ++lines;
    }
    EXPECT_EQ(lines, 5000);
    p.Close();
  }
}

}  // namespace
