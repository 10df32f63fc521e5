#pragma once
// TCSVParser: reads delimited text line by line from a file, a stream or a block of
// memory, as 8-bit characters or as UTF-16 (little-endian), and hands out the fields of
// the current line. Fields are kept as positions in the source (or in the read buffer),
// never copied or rewritten: text is made only when a field is asked for, and a field
// in quotes is unescaped then. The source bytes are never written to.
//
//   TCSVParser p;
//   p.SetFilename("export.csv");
//   p.SetFieldSeparator(TCSVCharSet::Of(";"));
//   p.SetQuotes(TCSVCharSet::Of("\""));
//   p.SetActive(true);
//   while (!p.ReadLine())                       // true: no further line
//     for (int i = 0; i < p.FieldCount(); ++i) use(p.GetFieldU(i));
//
// Rules, the same for 8-bit and UTF-16 data (in UTF-16 only code units below 256 can be
// separators or quotes):
// - a field separator ends a field, a line separator ends the field and the line; a line
//   separator followed by a different one (CR LF, LF CR) is one line break, two equal
//   ones make an empty line (one empty field);
// - a quote character opens a quoted field only as a field's first character; the field
//   runs to the next such quote, where a doubled quote stands for one quote; after the
//   closing quote only a separator or the end of the data may follow ("Syntax error");
//   a quote elsewhere is an ordinary character;
// - a field still open in quotes at the end of the data is a syntax error;
// - data that ends with a line break has no empty line after it: the next ReadLine
//   returns true; at the end FieldCount is 0 and ReadLine keeps returning true;
// - UTF-16 data with an odd number of bytes raises "Odd byte at the end of UTF-16 data"
//   when the parser reaches that byte (a cut file must not pass as complete).
// File and stream sources are read into a buffer of BufferSize bytes; a line (with its
// line break) must fit into it ("Line too long"). Memory sources are parsed in place.
//
// A parser belongs to one thread. Errors are ECSVParserException; every text starts
// with ErrorName ("TCSVParser").

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitStreams.h"
#include "DataSet/UnitStrings.h"

namespace kvt {

class ECSVParserException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum TCSVParserMethod : uint8_t { cpmNone, cpmFile, cpmStream, cpmMemory };

// A set of character codes 0 to 255.
class TCSVCharSet {
public:
  constexpr TCSVCharSet() noexcept = default;
  // The set of the bytes of Chars ("\t;").
  static TCSVCharSet Of(std::string_view Chars) noexcept;
  bool Contains(unsigned Code) const noexcept { return Code < 256 && ((FBits[Code >> 6] >> (Code & 63)) & 1) != 0; }
  void Include(uint8_t Code) noexcept { FBits[Code >> 6] |= uint64_t(1) << (Code & 63); }
  bool Empty() const noexcept { return FBits[0] == 0 && FBits[1] == 0 && FBits[2] == 0 && FBits[3] == 0; }
  friend bool operator==(const TCSVCharSet&, const TCSVCharSet&) noexcept = default;

private:
  std::array<uint64_t, 4> FBits{};
};

class TCSVParser {
public:
  static constexpr std::size_t DefaultBufferSize = 1048576;
  static constexpr std::size_t MinimumBufferSize = 8192;
  static constexpr int DefaultMaxFieldCount = 64000;

  TCSVParser();
  ~TCSVParser();
  TCSVParser(const TCSVParser&) = delete;
  TCSVParser& operator=(const TCSVParser&) = delete;

  // ---- sources and settings (each setter raises "%s: Active." while open)
  const std::string& Filename() const noexcept { return FFilename; }
  void SetFilename(const std::string& Value);
  // The stream is read from its current position and must outlive the open parser.
  // A memory stream is parsed in place, as a memory block from its position on.
  TStream* Stream() const noexcept { return FStream; }
  void SetStream(TStream* Value);
  // Parses Size bytes at Start in place; they must stay unchanged while open.
  void SetMemory(const void* Start, std::size_t Size);
  TCSVParserMethod Method() const noexcept { return FMethod; }

  const std::string& ErrorName() const noexcept { return FErrorName; }
  void SetErrorName(std::string_view Value) { FErrorName = Value; }
  std::size_t BufferSize() const noexcept { return FBufferSize; }
  // At least MinimumBufferSize; smaller values are raised to it.
  void SetBufferSize(std::size_t Value);
  int MaxFieldCount() const noexcept { return FMaxFieldCount; }
  // May change while open, but never below the current line's field count (and never
  // below 1).
  void SetMaxFieldCount(int Value);
  const TCSVCharSet& WhiteSpace() const noexcept { return FWhiteSpace; }
  void SetWhiteSpace(const TCSVCharSet& Value);
  const TCSVCharSet& FieldSeparator() const noexcept { return FFieldSeparator; }
  void SetFieldSeparator(const TCSVCharSet& Value);
  const TCSVCharSet& LineSeparator() const noexcept { return FLineSeparator; }
  void SetLineSeparator(const TCSVCharSet& Value);
  const TCSVCharSet& Quotes() const noexcept { return FQuotes; }
  void SetQuotes(const TCSVCharSet& Value);
  // Read sources without a byte-order mark as UTF-16.
  bool DefaultToUnicode() const noexcept { return FDefaultUnicode; }
  void SetDefaultToUnicode(bool Value);

  // ---- open and close
  bool Active() const noexcept { return FActive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() noexcept;

  // ---- reading
  // Reads the next line: false when a line was read, true at the end of the data.
  bool ReadLine();
  int FieldCount() const noexcept { return FFieldCount; }
  int LineCount() const noexcept { return FLineCount; }
  bool Unicode() const noexcept { return FUnicode; }
  // The current line as it stands in the source (separators and quotes included, line
  // break excluded); the pointers stay valid until the next ReadLine or Close.
  const uint8_t* LineStart() const noexcept { return FData + FLineStart; }
  const uint8_t* LineEnd() const noexcept { return FData + FLineStart + FLineEnd; }
  TUnicodeString LastLine() const;
  TAnsiString LastLineA() const;
  // The first character of the current line, 0 for an empty line.
  char16_t FirstChar() const noexcept;

  // Field Index of the current line ("%s: Field index out of bounds." outside 0 to
  // FieldCount - 1). 8-bit data is decoded through the system 8-bit code page, UTF-16
  // data is encoded into it for the 8-bit forms.
  TUnicodeString GetFieldU(int Index) const;
  TAnsiString GetFieldA(int Index) const;
  // The 8-bit field with Prefix in front; an empty field gives empty text.
  TAnsiString GetFieldPrefix(int Index, char Prefix) const;
  // The field without making a string: 8-bit bytes as they stand in the source, or
  // unescaped into Scratch when the field holds doubled quotes (8-bit data only); UTF-16
  // code units, always put into Scratch (the source may be unaligned).
  std::string_view GetFieldView(int Index, std::string& Scratch) const { return FieldBytes(FieldAt(Index), Scratch); }
  std::u16string_view GetFieldViewU(int Index, std::u16string& Scratch) const { return FieldUnits(FieldAt(Index), Scratch); }
  TUnicodeString Field(int Index) const { return GetFieldU(Index); }
  TAnsiString FieldA(int Index) const { return GetFieldA(Index); }
  TUnicodeString FieldU(int Index) const { return GetFieldU(Index); }

private:
  // One field: byte offsets from the line start; Quote is the quote character when
  // the field holds doubled quotes to unescape, else 0.
  struct TFieldPos {
    std::size_t Start;
    std::size_t End;
    char16_t Quote;
  };
  enum TCharCode : uint8_t { ccOther = 0, ccField = 1, ccQuote = 2, ccLine = 3 };

  void CheckInactive() const;
  [[noreturn]] void Raise(std::string_view Text) const;
  [[noreturn]] void RaiseOnLine(std::string_view Text) const;
  void OpenSource();
  void DetectByteOrderMark();
  void BuildCodes() noexcept;
  std::size_t ReadSource(uint8_t* Into, std::size_t Count);
  bool Refill();
  // True when the Count bytes at line offset Pos are there, refilling as needed.
  bool Have(std::size_t Pos, std::size_t Count);
  void AddField(std::size_t Start, std::size_t End, char16_t Quote);
  void EndLine(std::size_t Pos, unsigned Separator) noexcept;
  template <int U>
  bool ParseLine();
  template <int U>
  bool ParseQuoted(std::size_t& Pos, unsigned Quote);
  template <int U>
  void SkipPendingLineBreak();
  std::u16string_view FieldUnits(const TFieldPos& F, std::u16string& Scratch) const;
  std::string_view FieldBytes(const TFieldPos& F, std::string& Scratch) const;
  const TFieldPos& FieldAt(int Index) const;

  std::string FFilename;
  bool FActive = false;
  TCSVParserMethod FMethod = cpmNone;
  bool FUnicode = false;
  std::unique_ptr<TFileStream> FFile;
  std::size_t FBufferSize = DefaultBufferSize;
  std::unique_ptr<uint8_t[]> FBuffer;
  const uint8_t* FData = nullptr;  // buffer or memory block
  std::size_t FFill = 0;           // bytes valid at FData
  std::size_t FEnd = 0;            // end of the whole code units at FData
  std::size_t FPointer = 0;        // parse position (offset at FData)
  int FMaxFieldCount = DefaultMaxFieldCount;
  std::size_t FLineStart = 0;      // offset at FData
  std::size_t FLineEnd = 0;        // offset from the line start
  int FFieldCount = 0;
  int FLineCount = 0;
  std::vector<TFieldPos> FFields;  // the field room: starts at 64, doubles
  TCSVCharSet FFieldSeparator, FLineSeparator, FWhiteSpace, FQuotes;
  bool FDefaultUnicode = false;
  TStream* FStream = nullptr;
  const uint8_t* FMemory = nullptr;
  std::size_t FMemorySize = 0;
  std::string FErrorName = "TCSVParser";
  bool FEOF = false;
  unsigned FPendingBreak = 0;      // line separator that ended the last line (pair look-ahead)
  std::array<uint8_t, 256> FCodes{};
};

}  // namespace kvt
