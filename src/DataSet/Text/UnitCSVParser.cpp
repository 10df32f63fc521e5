/*
 * Splits delimited text into lines and fields from a file, a stream or a memory block, in 8-bit or
 * UTF-16LE form. Setters work only while inactive. SetActive(true) opens the source, reads the
 * byte-order mark and builds a per-byte class table. Each ReadLine then records the fields of one
 * line as offsets from the line start, over data used in place or over a buffer that Refill moves
 * and tops up on demand. The field and line accessors decode from these offsets, so their results
 * describe only the most recent ReadLine. Parsing code is templated on the unit size U, 1 or 2
 * bytes.
 */
#include "DataSet/Text/UnitCSVParser.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

// Reads into the buffer are asked in whole multiples of ReadGranule where room allows. The field
// table starts with InitialFieldRoom slots and grows by doubling.
constexpr std::size_t ReadGranule = 4096;
constexpr std::size_t InitialFieldRoom = 64;

// With U == 2 a unit is read little-endian, so the caller must make sure both bytes are available.
template <int U>
unsigned CSVUnitAt(const uint8_t* p) noexcept {
  if constexpr (U == 1)
    return *p;
  else
    return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8);  // UTF-16LE
}

}  // namespace

TCSVCharSet TCSVCharSet::Of(std::string_view Chars) noexcept {
  TCSVCharSet set;
  for (char c : Chars) set.Include(static_cast<uint8_t>(c));
  return set;
}

// Defaults: tab or semicolon separates fields, CR or LF ends lines, and no quote characters are
// set.
TCSVParser::TCSVParser()
    : FFieldSeparator(TCSVCharSet::Of("\t;")), FLineSeparator(TCSVCharSet::Of("\r\n")), FWhiteSpace(TCSVCharSet::Of(" ")) {}

TCSVParser::~TCSVParser() { Close(); }

// ---- settings ----------------------------------------------------------------------

void TCSVParser::Raise(std::string_view Text) const { throw ECSVParserException(FErrorName + ": " + std::string(Text)); }

// Text is a format whose %d receives the 1-based number of the line being parsed, since FLineCount
// counts only completed lines.
void TCSVParser::RaiseOnLine(std::string_view Text) const { Raise(Format(Text, FLineCount + 1)); }

void TCSVParser::CheckInactive() const {
  if (FActive) Raise("Active.");
}

void TCSVParser::SetFilename(const std::string& Value) {
  CheckInactive();
  FFilename = Value;
  FMethod = Value.empty() ? cpmNone : cpmFile;
}

void TCSVParser::SetStream(TStream* Value) {
  CheckInactive();
  FStream = Value;
  FMethod = Value ? cpmStream : cpmNone;
}

void TCSVParser::SetMemory(const void* Start, std::size_t Size) {
  CheckInactive();
  FMemory = static_cast<const uint8_t*>(Start);
  // A null Start gives an empty source whatever Size says.
  FMemorySize = Start ? Size : 0;
  FMethod = cpmMemory;
}

void TCSVParser::SetBufferSize(std::size_t Value) {
  CheckInactive();
  FBufferSize = std::max(Value, MinimumBufferSize);
}

// This is not restricted to inactive parsers, but it cannot go below 1 or below the field count of
// the current line.
void TCSVParser::SetMaxFieldCount(int Value) {
  if (Value < 1 || Value < FFieldCount)
    throw std::runtime_error(Format("Max field count cannot be set to [%s], which is smaller than current field count of [%s]",
                                    IntToStr(Value), IntToStr(FFieldCount)));
  FMaxFieldCount = Value;
}

void TCSVParser::SetWhiteSpace(const TCSVCharSet& Value) {
  CheckInactive();
  FWhiteSpace = Value;
}

void TCSVParser::SetFieldSeparator(const TCSVCharSet& Value) {
  CheckInactive();
  FFieldSeparator = Value;
}

void TCSVParser::SetLineSeparator(const TCSVCharSet& Value) {
  CheckInactive();
  FLineSeparator = Value;
}

void TCSVParser::SetQuotes(const TCSVCharSet& Value) {
  CheckInactive();
  FQuotes = Value;
}

void TCSVParser::SetDefaultToUnicode(bool Value) {
  CheckInactive();
  FDefaultUnicode = Value;
}

// ---- open and close ------------------------------------------------------------------

void TCSVParser::SetActive(bool Value) {
  if (Value == FActive) return;
  if (!Value) {
    Close();
    return;
  }
  if (FMethod == cpmNone) Raise("No data source.");
  // If opening or mark detection throws, Close undoes the partial open before the exception goes
  // on.
  try {
    OpenSource();
    DetectByteOrderMark();
  } catch (...) {
    Close();
    throw;
  }
  BuildCodes();
  // The field table starts at 64 slots, or fewer when the maximum field count is lower.
  FFields.assign(std::min<std::size_t>(InitialFieldRoom, static_cast<std::size_t>(FMaxFieldCount)), TFieldPos{});
  FFieldCount = 0;
  FLineCount = 0;
  FLineEnd = 0;
  FPendingBreak = 0;
  FActive = true;
}

// Dropping the buffer here invalidates any views into the data. The destructor relies on this
// being noexcept.
void TCSVParser::Close() noexcept {
  FActive = false;
  FFile.reset();
  FBuffer.reset();
  FData = nullptr;
  FFill = FEnd = FPointer = FLineStart = FLineEnd = 0;
  FFieldCount = 0;
  FLineCount = 0;
  FFields.clear();
  FEOF = false;
  FUnicode = false;
  FPendingBreak = 0;
}

void TCSVParser::OpenSource() {
  FFill = FEnd = FPointer = FLineStart = 0;
  FEOF = false;
  const uint8_t* block = nullptr;
  std::size_t blockSize = 0;
  // Memory and memory-backed streams are used in place: FData points into the caller's bytes,
  // which must stay alive while the parser is active. FEOF is set so Refill never runs, and there
  // is no FBuffer.
  bool inPlace = FMethod == cpmMemory;
  if (FMethod == cpmMemory) {
    block = FMemory;
    blockSize = FMemorySize;
  } else if (FMethod == cpmStream && (dynamic_cast<TMemStream*>(FStream) || dynamic_cast<TReadOnlyExternalBufferStream*>(FStream))) {
    std::span<const uint8_t> bytes = FStream->Peek();
    block = bytes.data();
    blockSize = bytes.size();
    inPlace = true;
  }
  if (inPlace) {
    FData = block;
    FFill = block ? blockSize : 0;
    FEOF = true;
    return;
  }
  if (FMethod == cpmFile) {
    FFile = std::make_unique<TFileStream>(FFilename, TFileMode::OpenRead);
    ::posix_fadvise(FFile->Handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  FBuffer = std::make_unique<uint8_t[]>(FBufferSize);
  FData = FBuffer.get();
  // A short read is not the end: read until the longest byte-order mark is in.
  while (FFill < 3) {
    std::size_t n = ReadSource(FBuffer.get() + FFill, FBufferSize - FFill);
    if (n == 0) {
      FEOF = true;
      break;
    }
    FFill += n;
  }
}

void TCSVParser::DetectByteOrderMark() {
  FUnicode = FDefaultUnicode;
  // FF FE marks UTF-16LE and EF BB BF marks UTF-8, and FLineStart skips the mark. Without a mark,
  // SetDefaultToUnicode decides.
  if (FFill >= 2 && FData[0] == 0xFF && FData[1] == 0xFE) {
    FUnicode = true;
    FLineStart = 2;
  } else if (FFill >= 3 && FData[0] == 0xEF && FData[1] == 0xBB && FData[2] == 0xBF) {
    FUnicode = false;
    FLineStart = 3;
  }
  FPointer = FLineStart;
  const std::size_t unit = FUnicode ? 2 : 1;
  // FEnd is rounded down to whole units. For example, in UTF-16 with FFill 7 after a 2-byte mark,
  // FEnd is 2 + 4 = 6, and the last byte waits for its partner.
  FEnd = FLineStart + (FFill - FLineStart) / unit * unit;
}

void TCSVParser::BuildCodes() noexcept {
  // A character in several sets takes the last of field separator, quote, line separator.
  for (unsigned c = 0; c < 256; ++c) {
    uint8_t code = ccOther;
    if (FFieldSeparator.Contains(c)) code = ccField;
    if (FQuotes.Contains(c)) code = ccQuote;
    if (FLineSeparator.Contains(c)) code = ccLine;
    FCodes[c] = code;
  }
}

std::size_t TCSVParser::ReadSource(uint8_t* Into, std::size_t Count) {
  return FFile ? FFile->Read(Into, Count) : FStream->Read(Into, Count);
}

// Moves the current (partial) line to the start of the buffer and reads more. False at
// the end of the data. Field positions are offsets from the line start, so they survive.
bool TCSVParser::Refill() {
  // Data used in place has no buffer, so it never refills.
  if (FEOF || !FBuffer) return false;
  uint8_t* buffer = FBuffer.get();
  if (FLineStart > 0) {
    // Dropping the finished lines shifts every buffer offset by FLineStart, while field offsets,
    // being relative to the line start, stay correct.
    std::memmove(buffer, buffer + FLineStart, FFill - FLineStart);
    FFill -= FLineStart;
    FEnd -= FLineStart;
    FPointer -= FLineStart;
    FLineStart = 0;
  }
  const std::size_t unit = FUnicode ? 2 : 1;
  for (;;) {
    const std::size_t room = FBufferSize - FFill;
    // No room means the current line alone fills the whole buffer.
    if (room == 0) RaiseOnLine("Line too long: %d");
    // Whole granules while there is room for one; below that, all of the room.
    const std::size_t ask = room >= ReadGranule ? room / ReadGranule * ReadGranule : room;
    const std::size_t n = ReadSource(buffer + FFill, ask);
    if (n == 0) {
      FEOF = true;
      return false;
    }
    FFill += n;
    // In UTF-16 an odd byte of a short read waits for its partner.
    const std::size_t end = FLineStart + (FFill - FLineStart) / unit * unit;
    // If the read only added the first byte of a UTF-16 unit, FEnd does not move and the loop
    // reads again.
    if (end > FEnd) {
      FEnd = end;
      return true;
    }
  }
}

bool TCSVParser::Have(std::size_t Pos, std::size_t Count) {
  // Pos is relative to the line start. True once Count bytes from Pos lie before FEnd, refilling
  // as often as needed.
  while (FLineStart + Pos + Count > FEnd) {
    if (!Refill()) {
      // At the end of the data, a byte left between FEnd and FFill is half of a UTF-16 unit.
      if (FFill > FEnd) RaiseOnLine("Odd byte at the end of UTF-16 data on line %d.");
      return false;
    }
  }
  return true;
}

// ---- parsing ------------------------------------------------------------------------------

void TCSVParser::AddField(std::size_t Start, std::size_t End, char16_t Quote) {
  if (static_cast<std::size_t>(FFieldCount) == FFields.size()) {
    // A full table doubles in size, capped at FMaxFieldCount; a line needing more fields than that
    // raises.
    if (FFieldCount >= FMaxFieldCount) RaiseOnLine("Too many fields on line %d.");
    FFields.resize(std::min(FFields.size() * 2, static_cast<std::size_t>(FMaxFieldCount)));
  }
  FFields[static_cast<std::size_t>(FFieldCount++)] = TFieldPos{Start, End, Quote};
}

void TCSVParser::EndLine(std::size_t Pos, unsigned Separator) noexcept {
  FLineEnd = Pos;
  // FPointer moves past the separator unit. Separator 0 means the data ended without a line break.
  FPointer = FLineStart + Pos + (Separator ? (FUnicode ? 2 : 1) : 0);
  FPendingBreak = Separator;
  ++FLineCount;
}

// The partner of a CR LF (or LF CR) pair is taken only now, when the previous line may be
// dropped from the buffer: a line break at the very end of a full buffer must not make the
// line "too long", and the partner read by a refill must not start an empty line.
template <int U>
void TCSVParser::SkipPendingLineBreak() {
  FLineStart = FPointer;
  const unsigned previous = FPendingBreak;
  FPendingBreak = 0;
  if (!previous || !Have(0, U)) return;
  const unsigned c = CSVUnitAt<U>(FData + FLineStart);
  // Only a different line character counts as a pair partner. "a\r\n\r\nb" gives "a", an empty
  // line, then "b"; "a\r\rb" likewise gives an empty line between them.
  if (c != previous && c < 256 && FCodes[c] == ccLine) {
    FPointer += U;
    FLineStart = FPointer;
  }
}

// A field in quotes from Pos (at its opening quote). True when the line ended with it;
// false when a field separator followed, Pos then at the next field.
template <int U>
bool TCSVParser::ParseQuoted(std::size_t& Pos, unsigned Quote) {
  // Pos moves past the opening quote, so the content starts after it. A doubled quote anywhere
  // marks the field, and extraction later turns each pair into one quote.
  Pos += U;
  const std::size_t contentStart = Pos;
  bool doubled = false;
  for (;;) {
    for (;;) {  // to the next quote
      // The pointers are recomputed on every pass, because Have may refill and move the data in
      // the buffer.
      const uint8_t* base = FData + FLineStart;
      const uint8_t* p = base + Pos;
      const uint8_t* e = FData + FEnd;
      if constexpr (U == 1) {
        const void* hit = std::memchr(p, static_cast<int>(Quote), static_cast<std::size_t>(e - p));
        p = hit ? static_cast<const uint8_t*>(hit) : e;
      } else {
        while (p < e && CSVUnitAt<2>(p) != Quote) p += 2;
      }
      Pos = static_cast<std::size_t>(p - base);
      if (p < e) break;
      // Have fails only when the data ends while the quote is still open.
      if (!Have(Pos, U)) RaiseOnLine("Syntax error on line %d.");  // quote still open at the end
    }
    const std::size_t closing = Pos;
    Pos += U;
    // A closing quote as the last unit of the data ends both the field and the line.
    if (!Have(Pos, U)) {
      AddField(contentStart, closing, doubled ? static_cast<char16_t>(Quote) : 0);
      EndLine(Pos, 0);
      return true;
    }
    const unsigned c = CSVUnitAt<U>(FData + FLineStart + Pos);
    if (c == Quote) {  // a doubled quote: one quote inside the field
      doubled = true;
      Pos += U;
      continue;
    }
    AddField(contentStart, closing, doubled ? static_cast<char16_t>(Quote) : 0);
    const uint8_t code = c < 256 ? FCodes[c] : uint8_t(ccOther);
    if (code == ccField) {
      Pos += U;
      return false;
    }
    if (code == ccLine) {
      EndLine(Pos, c);
      return true;
    }
    // Any other character after a closing quote, as in "ab"c, is rejected.
    RaiseOnLine("Syntax error on line %d.");
  }
}

template <int U>
bool TCSVParser::ParseLine() {
  SkipPendingLineBreak<U>();
  FFieldCount = 0;
  FLineEnd = 0;
  // No data left: true tells ReadLine's caller that there are no more lines. From here on, false
  // always means a line was read.
  if (!Have(0, U)) return true;
  std::size_t pos = 0, fieldStart = 0;
  for (;;) {
    // For example, data "a;" ending right after the separator gives a second, empty field.
    if (!Have(pos, U)) {  // the data ends after a field separator
      AddField(fieldStart, pos, 0);
      EndLine(pos, 0);
      return false;
    }
    unsigned c = CSVUnitAt<U>(FData + FLineStart + pos);
    // A quote counts only at the start of a field; inside an unquoted field, quotes are ordinary
    // characters.
    if (c < 256 && FCodes[c] == ccQuote) {
      if (ParseQuoted<U>(pos, c)) return false;
      fieldStart = pos;
      continue;
    }
    for (;;) {  // to the next separator; field and line separators have odd codes
      const uint8_t* base = FData + FLineStart;
      const uint8_t* p = base + pos;
      const uint8_t* e = FData + FEnd;
      if constexpr (U == 1) {
        while (p < e && (FCodes[*p] & 1) == 0) ++p;
      } else {
        for (; p < e; p += 2) {
          const unsigned u = CSVUnitAt<2>(p);
          if (u < 256 && (FCodes[u] & 1) != 0) break;
        }
      }
      pos = static_cast<std::size_t>(p - base);
      if (p < e) break;
      if (!Have(pos, U)) {
        AddField(fieldStart, pos, 0);
        EndLine(pos, 0);
        return false;
      }
    }
    c = CSVUnitAt<U>(FData + FLineStart + pos);
    AddField(fieldStart, pos, 0);
    // The scan stops only on a unit below 256, so c indexes FCodes safely here.
    if (FCodes[c] == ccLine) {
      EndLine(pos, c);
      return false;
    }
    pos += U;
    fieldStart = pos;
  }
}

bool TCSVParser::ReadLine() {
  if (!FActive) Raise("Not active.");
  // True means no more lines. FUnicode picks the unit size for the whole source.
  return FUnicode ? ParseLine<2>() : ParseLine<1>();
}

// ---- fields --------------------------------------------------------------------------------

const TCSVParser::TFieldPos& TCSVParser::FieldAt(int Index) const {
  if (Index < 0 || Index >= FFieldCount) Raise("Field index out of bounds.");
  return FFields[static_cast<std::size_t>(Index)];
}

std::string_view TCSVParser::FieldBytes(const TFieldPos& F, std::string& Scratch) const {
  // The view points into the buffer and stays valid only until the next ReadLine or Close. Quoted
  // fields are copied into Scratch with each quote pair collapsed.
  const char* p = reinterpret_cast<const char*>(FData + FLineStart);
  std::string_view raw(p + F.Start, F.End - F.Start);
  if (!F.Quote) return raw;
  Scratch.clear();
  Scratch.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Scratch.push_back(raw[i]);
    if (static_cast<uint8_t>(raw[i]) == F.Quote) ++i;  // the pair stands for one quote
  }
  return Scratch;
}

std::u16string_view TCSVParser::FieldUnits(const TFieldPos& F, std::u16string& Scratch) const {
  const uint8_t* p = FData + FLineStart;
  Scratch.clear();
  Scratch.reserve((F.End - F.Start) / 2);
  // Start and End are byte offsets, stepped two at a time. After a quote in a marked field, its
  // partner is skipped.
  for (std::size_t i = F.Start; i < F.End; i += 2) {
    const char16_t u = static_cast<char16_t>(CSVUnitAt<2>(p + i));
    Scratch.push_back(u);
    if (F.Quote && u == F.Quote) i += 2;
  }
  return Scratch;
}

TUnicodeString TCSVParser::GetFieldU(int Index) const {
  const TFieldPos& f = FieldAt(Index);
  if (FUnicode) {
    std::u16string scratch;
    return TUnicodeString(FieldUnits(f, scratch));
  }
  std::string scratch;
  return AnsiToUnicode(FieldBytes(f, scratch));
}

TAnsiString TCSVParser::GetFieldA(int Index) const {
  const TFieldPos& f = FieldAt(Index);
  if (FUnicode) {
    std::u16string scratch;
    return UnicodeToAnsi(FieldUnits(f, scratch));
  }
  std::string scratch;
  return TAnsiString(FieldBytes(f, scratch));
}

TAnsiString TCSVParser::GetFieldPrefix(int Index, char Prefix) const {
  TAnsiString field = GetFieldA(Index);
  // An empty field gets no prefix.
  if (field.empty()) return field;
  std::string text(1, Prefix);
  text += field.view();
  return TAnsiString(text);
}

TUnicodeString TCSVParser::LastLine() const {
  // Before any line, and after ReadLine has reported the end, the field count is 0 and the result
  // is empty. Otherwise the text runs from the line start to FLineEnd, without the line break and
  // with quotes as written.
  if (!FActive || FFieldCount == 0) return {};
  if (!FUnicode) return AnsiToUnicode(std::string_view(reinterpret_cast<const char*>(LineStart()), FLineEnd));
  std::u16string scratch;
  return TUnicodeString(FieldUnits(TFieldPos{0, FLineEnd, 0}, scratch));
}

TAnsiString TCSVParser::LastLineA() const {
  if (!FActive || FFieldCount == 0) return {};
  if (FUnicode) return UnicodeToAnsi(LastLine().view());
  return TAnsiString(std::string_view(reinterpret_cast<const char*>(LineStart()), FLineEnd));
}

char16_t TCSVParser::FirstChar() const noexcept {
  // A line that is empty up to its break gives 0.
  if (!FActive || FFieldCount == 0 || FLineEnd == 0) return 0;
  return static_cast<char16_t>(FUnicode ? CSVUnitAt<2>(LineStart()) : CSVUnitAt<1>(LineStart()));
}

}  // namespace kvt
