// Reading the binary dataset stream. The input is untrusted: every count and length is
// checked against the bytes that remain before anything is allocated, and every value
// is checked against its field's range.
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "DataSet/UnitDataSetIOInternal.h"

namespace kvt {

namespace dsio_detail {

// ---- text rules ------------------------------------------------------------------------

int64_t Utf8ToUtf16Length(std::string_view text) noexcept {
  // Walks the bytes once without writing anything, so a caller can size a buffer before DecodeUtf8
  // fills it. Each ASCII byte counts one unit, and each accepted multi-byte sequence counts one
  // unit, or two when it needs a surrogate pair. For example, "é" (C3 A9) gives cp 0xE9 and 1
  // unit, while F0 9F 98 80 builds cp 0x1F600 and counts 2.
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  int64_t units = 0;
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p, ++units;
      continue;
    }
    int len;
    uint32_t cp, min;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above only code
    // points past U+10FFFF. Those bytes, and stray continuation bytes 80..BF, fall through to -1.
    // The mask keeps the payload bits of the lead byte, and min is the smallest code point that
    // needs this many bytes.
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07, min = 0x10000;
    else
      return -1;
    // A sequence cut off by the end of the text is rejected here, before any of its continuation
    // bytes is read.
    if (end - p < len) return -1;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    // The min check catches overlong three- and four-byte forms: E0 80 80 yields cp 0, which is
    // below 0x800. F4 90 80 80 yields 0x110000 and fails the upper bound.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    p += len;
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

// Relies on text having passed Utf8ToUtf16Length. No byte is checked here, the sequence length
// comes from the lead byte alone, and out must have room for exactly the counted units.
void DecodeUtf8(std::string_view text, char16_t* out) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      *out++ = c;
      ++p;
      continue;
    }
    const int len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // 0xFF >> (len + 1) gives 0x1F, 0x0F or 0x07, the same lead-byte masks the length scan used.
    uint32_t cp = c & (0xFFu >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
    p += len;
    // Code points past the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its top
    // ten bits 0x3D give D83D and its low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(cp);
    }
  }
}

// Counts the bytes EncodeUtf8 will write: 1, 2 or 3 per BMP unit by range, and 4 for a high
// surrogate followed by a low one, both consumed together. A low surrogate on its own, or a high
// one at the end or before anything else, ends the scan with -1. For example, u"aé€" gives 1 + 2 +
// 3 = 6.
int64_t Utf16ToUtf8Length(std::u16string_view text) noexcept {
  int64_t bytes = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = text[i];
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (u < 0xD800 || u > 0xDFFF) {
      bytes += 3;
    } else if (u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      return -1;
    }
  }
  return bytes;
}

// Expects text accepted by Utf16ToUtf8Length and out sized to that length; the unit after a high
// surrogate is taken as its low half without a check.
void EncodeUtf8(std::u16string_view text, char* out) noexcept {
  auto* o = reinterpret_cast<uint8_t*>(out);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t cp = text[i];
    if (cp < 0x80) {
      *o++ = static_cast<uint8_t>(cp);
      continue;
    }
    // Joins the pair into one code point, so from here on cp alone decides between the two-,
    // three- and four-byte forms; every form ends with the shared last continuation byte.
    if (cp >= 0xD800 && cp <= 0xDBFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    if (cp < 0x800) {
      *o++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      *o++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
      *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      *o++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
      *o++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    }
    *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
}

// ---- reading bytes ---------------------------------------------------------------------

// Reads from the bytes a stream holds in memory (Peek/Consume). A stream that cannot
// peek is read through a buffered stream, and afterwards set to the position right
// after the last byte used. Offsets in errors are stream positions.
class TStreamReader {
public:
  // The start position and total size are taken once. A stream that throws EStreamError for either
  // leaves the start at 0 or the size at -1, and with an unknown size FTotal stays Unknown. A
  // stream that cannot peek gets a read-only buffer around it, which may read ahead of the bytes
  // actually used.
  explicit TStreamReader(TStream& Stream) : FOrigin(Stream) {
    FStart = PositionOf(Stream);
    const int64_t size = SizeOf(Stream);
    if (size >= FStart) FTotal = static_cast<uint64_t>(size - FStart);
    if (Stream.CanPeek()) {
      FSource = &Stream;
    } else {
      FBuffered = std::make_unique<TReadOnlyBufferStream>(Stream);
      FSource = FBuffered.get();
    }
  }
  TStreamReader(const TStreamReader&) = delete;
  TStreamReader& operator=(const TStreamReader&) = delete;
  // Consumes the part of the current window that was read, so a peeking source advances exactly
  // past the used bytes. A buffer put in between may have taken more from the origin, so the
  // origin is moved back to Offset(). This runs on errors too.
  ~TStreamReader() {
    FSource->Consume(static_cast<std::size_t>(FCur - FWindow));
    if (FBuffered) {
      try {
        FOrigin.SetPosition(Offset());
      } catch (const std::exception&) {
        // A stream that cannot seek back keeps the bytes read ahead.
      }
    }
  }

  // Bytes used are those consumed in earlier windows plus those read from the current one.
  int64_t Offset() const noexcept { return FStart + FConsumed + (FCur - FWindow); }
  uint64_t Used() const noexcept { return static_cast<uint64_t>(FConsumed + (FCur - FWindow)); }
  // Bytes left in the stream (the maximum when the stream cannot tell).
  uint64_t Remaining() const noexcept { return FTotal == Unknown ? Unknown : FTotal - std::min(FTotal, Used()); }

  // Every format error goes through here with the position where the offending item began, taken
  // before the item was read.
  [[noreturn]] void Fail(const std::string& What, int64_t At) const {
    throw EDataSetIOException(Format("MemDataSet: Invalid file format: %s at byte %d.", What, At));
  }
  // Count items of at least ItemSize bytes each must fit into what remains.
  void CheckCount(uint64_t Count, uint64_t ItemSize, const char* What, int64_t At) const {
    // Dividing instead of multiplying keeps Count * ItemSize from overflowing. With 3000 bytes
    // left, 1000 four-byte items fail because 1000 > 750. With an unknown size the check passes,
    // and reads fail at the end of the stream instead.
    if (Count > Remaining() / ItemSize)
      Fail(Format("%s %u exceeds the %u bytes that remain", What, Count, Remaining()), At);
  }

  uint8_t Byte() {
    // An empty window after Refill means the stream has no more bytes.
    if (FCur == FEnd && !Refill()) throw EReadError("Stream read error");
    return *FCur++;
  }

  uint64_t Varint() {
    const uint8_t* p = FCur;
    // With ten bytes in the window, the length of the longest varint, the loop reads without
    // checking for the window's end. Nine seven-bit groups cover shifts 0 to 56, and a tenth byte
    // can only hold bit 63.
    if (FEnd - p >= 10) {
      uint64_t value = 0;
      for (unsigned shift = 0; shift < 63; shift += 7) {
        const uint8_t b = *p++;
        value |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) {
          FCur = p;
          return value;
        }
      }
      const uint8_t last = *p++;
      // FCur still points at the varint's first byte here, so an error names the varint's start,
      // as VarintSlow does.
      CheckLastVarintByte(last);
      FCur = p;
      return value | static_cast<uint64_t>(last) << 63;
    }
    // Near the end of a window, the bytes are taken one at a time through Byte, which refills
    // across windows.
    return VarintSlow();
  }

  // Copies Count bytes as they lie in the stream, possibly across several windows; callers rely on
  // the little-endian layout required by the shared header.
  void Fixed(void* Out, std::size_t Count) {
    auto* o = static_cast<uint8_t*>(Out);
    while (Count > 0) {
      if (FCur == FEnd && !Refill()) throw EReadError("Stream read error");
      const std::size_t n = std::min(Count, static_cast<std::size_t>(FEnd - FCur));
      std::memcpy(o, FCur, n);
      FCur += n, o += n, Count -= n;
    }
  }

  // Count bytes (already checked against Remaining): in place when the window holds
  // them, else copied into Scratch. Valid until the next read.
  std::string_view View(std::size_t Count, std::string& Scratch) {
    // When the whole item lies in the current window, a view into it avoids any copy.
    if (static_cast<std::size_t>(FEnd - FCur) >= Count) {
      const auto* p = reinterpret_cast<const char*>(FCur);
      FCur += Count;
      return {p, Count};
    }
    // Scratch is overwritten, so an earlier view that pointed into it is no longer usable.
    Scratch.clear();
    // Grows with the bytes that actually arrive when the stream cannot tell its size.
    while (Scratch.size() < Count) {
      if (FCur == FEnd && !Refill()) throw EReadError("Stream read error");
      const std::size_t n = std::min(Count - Scratch.size(), static_cast<std::size_t>(FEnd - FCur));
      Scratch.append(reinterpret_cast<const char*>(FCur), n);
      FCur += n;
    }
    return Scratch;
  }

  // Skips window by window without copying, and throws EReadError if the stream ends first.
  void Skip(uint64_t Count) {
    while (Count > 0) {
      if (FCur == FEnd && !Refill()) throw EReadError("Stream read error");
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(Count, static_cast<uint64_t>(FEnd - FCur)));
      FCur += n, Count -= n;
    }
  }

  // Marks an unknown stream size in FTotal; Remaining passes it through unchanged.
  static constexpr uint64_t Unknown = std::numeric_limits<uint64_t>::max();

private:
  static int64_t PositionOf(TStream& s) {
    try {
      return s.GetPosition();
    } catch (const EStreamError&) {
      return 0;
    }
  }
  static int64_t SizeOf(TStream& s) {
    try {
      return s.GetSize();
    } catch (const EStreamError&) {
      return -1;
    }
  }

  // Commits the bytes read from the old window before peeking, so the source hands out the next
  // unread bytes. FConsumed keeps Offset and Used counting across windows.
  bool Refill() {
    FSource->Consume(static_cast<std::size_t>(FCur - FWindow));
    FConsumed += FCur - FWindow;
    const std::span<const uint8_t> window = FSource->Peek();
    FWindow = FCur = window.data();
    FEnd = FWindow + window.size();
    return !window.empty();
  }

  void CheckLastVarintByte(uint8_t last) const {
    // The tenth byte may only be 0 or 1: a set high bit would mean an eleventh byte, and anything
    // above 1 would shift bits past 64. The largest uint64, for example, is nine 0xFF bytes
    // followed by 0x01.
    if (last & 0x80) Fail("varint longer than 10 bytes", Offset());
    if (last > 1) Fail("varint above 64 bits", Offset());
  }

  uint64_t VarintSlow() {
    // The position is taken before reading, so an error names where the varint began rather than
    // the byte that failed.
    const int64_t at = Offset();
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
      const uint8_t b = Byte();
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return value;
    }
    const uint8_t last = Byte();
    if (last & 0x80) Fail("varint longer than 10 bytes", at);
    if (last > 1) Fail("varint above 64 bits", at);
    return value | static_cast<uint64_t>(last) << 63;
  }

  // FOrigin is the caller's stream and is repositioned in the destructor. FSource is either
  // FOrigin or FBuffered, whichever receives Peek and Consume.
  TStream& FOrigin;
  std::unique_ptr<TReadOnlyBufferStream> FBuffered;
  TStream* FSource = nullptr;
  // FWindow..FEnd is the span the source last returned from Peek, and FCur is the next unread byte
  // in it; all three are null until the first Refill.
  const uint8_t* FWindow = nullptr;
  const uint8_t* FCur = nullptr;
  const uint8_t* FEnd = nullptr;
  int64_t FConsumed = 0;  // bytes consumed before the current window
  int64_t FStart = 0;     // stream position of the first byte
  uint64_t FTotal = Unknown;
};

// ---- reading a dataset ---------------------------------------------------------------------

class TDataSetReader {
public:
  // UnDouble may be null. FTypes is filled by Fields and used by Indexes and Records, so the
  // public methods must run in stream order: Signature, Header, Fields, Indexes, Records.
  TDataSetReader(TStreamReader& In, TAnsiStringSet* UnDouble) : FIn(In), FUnDouble(UnDouble) {}

  bool Signature();
  void Header(TMemDataSet& DataSet);
  void Fields(TMemDataSet& DataSet, bool CollateNatural);
  void Indexes(TMemDataSet& DataSet, bool MakeIndexStatic);
  void Records(TMemDataSet& DataSet);

private:
  int32_t Int32(const char* What);
  uint64_t Count(uint64_t MinimumItemSize, const char* What);
  std::string Name();
  TUnicodeString UnicodeText();
  TAnsiString AnsiBytes();
  void Record(TMemDataSet& DataSet);
  void Value(TMemRecord* Rec, int Field);

  TStreamReader& FIn;
  TAnsiStringSet* FUnDouble;
  std::vector<TMemFieldType> FTypes;
  std::vector<uint8_t> FNull;
  std::vector<uint8_t> FBool;
  std::string FScratch;
};

// Any read error or malformed varint counts as a missing signature, so a short or foreign stream
// surfaces as the unknown-version error.
bool TDataSetReader::Signature() {
  try {
    return FIn.Varint() == DataSetStreamSignature;
  } catch (const EStreamError&) {
    return false;
  } catch (const EDataSetIOException&) {
    return false;
  }
}

int32_t TDataSetReader::Int32(const char* What) {
  const int64_t at = FIn.Offset();
  // Values are zigzag-coded so that small negatives stay short: 0, -1, 1 and -2 are stored as 0,
  // 1, 2 and 3.
  const int64_t value = UnZigZag(FIn.Varint());
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    FIn.Fail(Format("%s %d out of range", What, value), at);
  return static_cast<int32_t>(value);
}

// Counts are limited to int32 and to what the remaining bytes can hold at MinimumItemSize each,
// before any reserve or loop uses them.
uint64_t TDataSetReader::Count(uint64_t MinimumItemSize, const char* What) {
  const int64_t at = FIn.Offset();
  const uint64_t count = FIn.Varint();
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    FIn.Fail(Format("%s %u out of range", What, count), at);
  FIn.CheckCount(count, MinimumItemSize, What, at);
  return count;
}

std::string TDataSetReader::Name() {
  const int64_t at = FIn.Offset();
  const uint64_t z = FIn.Varint();
  // The low bit of z gives the encoding. Odd means UTF-8 of (z >> 1) + 1 bytes, the writer's
  // negated byte count: 5 bytes are written as ZigZag(-5) = 9, and 9 >> 1 plus 1 gives 5 back.
  // Even means z >> 1 UTF-16 units.
  if (z & 1) {
    const uint64_t bytes = (z >> 1) + 1;
    FIn.CheckCount(bytes, 1, "text length", at);
    const std::string_view text = FIn.View(static_cast<std::size_t>(bytes), FScratch);
    if (Utf8ToUtf16Length(text) < 0) FIn.Fail("invalid UTF-8 in text", at);
    return std::string(text);
  }
  const uint64_t units = z >> 1;
  FIn.CheckCount(units, 2, "text length", at);
  // The unit count is at most the remaining bytes divided by 2, so doubling it cannot overflow.
  const std::string_view bytes = FIn.View(static_cast<std::size_t>(units * 2), FScratch);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  // The stored units are copied as they are, which matches char16_t only on the little-endian
  // target the shared header requires.
  std::memcpy(wide.data(), bytes.data(), bytes.size());
  // Names are held as UTF-8, which cannot carry a lone surrogate, so such a name fails the load
  // rather than being altered.
  if (Utf16ToUtf8Length(wide) < 0) FIn.Fail("lone surrogate in a name", at);
  return Utf16ToUtf8(wide);
}

// Field values keep any UTF-16 code units, lone surrogates included: a dataset can hold
// them and a file written from it must read back.
TUnicodeString TDataSetReader::UnicodeText() {
  const int64_t at = FIn.Offset();
  const uint64_t z = FIn.Varint();
  // Zero is the empty text in both encodings, so no string storage is allocated for it.
  if (z == 0) return {};
  if (z & 1) {
    const uint64_t bytes = (z >> 1) + 1;
    FIn.CheckCount(bytes, 1, "text length", at);
    const std::string_view text = FIn.View(static_cast<std::size_t>(bytes), FScratch);
    // The scan both checks the bytes and gives the exact size of the storage that DecodeUtf8 then
    // fills.
    const int64_t units = Utf8ToUtf16Length(text);
    if (units < 0) FIn.Fail("invalid UTF-8 in text", at);
    void* raw = detail::AllocStringRep(static_cast<std::size_t>(units), sizeof(char16_t));
    TUnicodeString result = TUnicodeString::Adopt(raw);
    DecodeUtf8(text, const_cast<char16_t*>(result.data()));
    return result;
  }
  const uint64_t units = z >> 1;
  FIn.CheckCount(units, 2, "text length", at);
  const std::string_view bytes = FIn.View(static_cast<std::size_t>(units * 2), FScratch);
  void* raw = detail::AllocStringRep(static_cast<std::size_t>(units), sizeof(char16_t));
  TUnicodeString result = TUnicodeString::Adopt(raw);
  std::memcpy(const_cast<char16_t*>(result.data()), bytes.data(), bytes.size());
  return result;
}

TAnsiString TDataSetReader::AnsiBytes() {
  const int64_t at = FIn.Offset();
  const uint64_t length = FIn.Varint();
  // A zero length returns an empty string without reading any bytes.
  if (length == 0) return {};
  FIn.CheckCount(length, 1, "byte string length", at);
  const std::string_view bytes = FIn.View(static_cast<std::size_t>(length), FScratch);
  // When a set was given, each string goes through its UnDouble; otherwise a string is built from
  // the bytes.
  return FUnDouble ? FUnDouble->UnDouble(bytes) : TAnsiString(bytes);
}

// The header holds the name, a zigzag tag, an eight-byte double timestamp, and a length-prefixed
// reserved block that is skipped unread.
void TDataSetReader::Header(TMemDataSet& DataSet) {
  DataSet.SetName(Name());
  DataSet.SetTag(Int32("dataset tag"));
  double timestamp;
  FIn.Fixed(&timestamp, sizeof timestamp);
  DataSet.SetTimestamp(timestamp);
  const int64_t at = FIn.Offset();
  const uint64_t reserved = FIn.Varint();
  FIn.CheckCount(reserved, 1, "reserved length", at);
  FIn.Skip(reserved);
}

void TDataSetReader::Fields(TMemDataSet& DataSet, bool CollateNatural) {
  // A field entry takes at least 4 bytes: type, name, flags, tag.
  const uint64_t count = Count(4, "field count");
  // Count has already bounded the reserve, so a forged count cannot allocate beyond what the
  // stream holds.
  FTypes.reserve(static_cast<std::size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const int64_t at = FIn.Offset();
    const uint64_t type = FIn.Varint();
    // The writer stores the type as one byte, which reads back as the same varint while it is
    // below 0x80.
    if (type > MaxFieldType) FIn.Fail(Format("field type %u", type), at);
    std::string name = Name();
    const int64_t flagsAt = FIn.Offset();
    const uint64_t flags = FIn.Varint();
    if (flags & ~KnownFieldFlags) FIn.Fail(Format("field flags %u", flags), flagsAt);
    // The calculated flag is dropped, so fields that were calculated when saved come back as
    // ordinary fields holding the saved values.
    auto fieldFlags = static_cast<TMemFieldFlags>(flags) & ~mffCalculated;
    const auto fieldType = static_cast<TMemFieldType>(type);
    // CollateNatural adds natural collation to every string field, on top of the flags in the
    // stream.
    if (CollateNatural && (fieldType == mftAnsiString || fieldType == mftUnicodeString))
      fieldFlags |= mffCollateNatural;
    const int field = DataSet.AddField(fieldType, name, fieldFlags);
    // The tag follows the flags in the stream and needs the new field's number, so it is read only
    // after AddField.
    DataSet.SetFieldTag(field, Int32("field tag"));
    FTypes.push_back(fieldType);
  }
}

void TDataSetReader::Indexes(TMemDataSet& DataSet, bool MakeIndexStatic) {
  // An index entry takes at least 3 bytes: type, name, field.
  const uint64_t count = Count(3, "index count");
  for (uint64_t i = 0; i < count; ++i) {
    const int64_t at = FIn.Offset();
    const uint8_t type = FIn.Byte();
    if (type == mitNone || type > MaxIndexType) FIn.Fail(Format("index type %d", type), at);
    std::string name = Name();
    const int64_t fieldAt = FIn.Offset();
    const uint64_t field = FIn.Varint();
    // A field number beyond the fields is the dataset's own "Field index out of range".
    if (field > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      FIn.Fail(Format("index field %u out of range", field), fieldAt);
    auto indexType = static_cast<TMemIndexType>(type);
    // Static indexes take neither GUID nor boolean keys: such an index stays maintained
    // rather than making the whole load fail.
    const bool staticKey = field < FTypes.size() && FTypes[field] != mftGUID && FTypes[field] != mftBoolean;
    // With MakeIndexStatic, both unique kinds become mitOrderedUniqueStatic and ordered non-unique
    // becomes mitOrderedNonUniqueStatic. Any other kind, and any index on a GUID or boolean field
    // or on a field number past FTypes, is added with the type in the stream.
    if (MakeIndexStatic && staticKey) {
      if (indexType == mitUnorderedUnique || indexType == mitOrderedUnique)
        indexType = mitOrderedUniqueStatic;
      else if (indexType == mitOrderedNonUnique)
        indexType = mitOrderedNonUniqueStatic;
    }
    DataSet.AddIndex(name, static_cast<int>(field), indexType);
  }
}

void TDataSetReader::Records(TMemDataSet& DataSet) {
  const int64_t at = FIn.Offset();
  // The record count is not read through Count, because a dataset without fields needs a limit of
  // its own.
  const uint64_t count = FIn.Varint();
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    FIn.Fail(Format("record count %u out of range", count), at);
  if (!FTypes.empty()) {
    FIn.CheckCount(count, 1, "record count", at);  // each record has a bit string
  } else if (count > MaxRecordsWithoutFields) {
    // Records without fields take no bytes, so the stream cannot vouch for their number.
    FIn.Fail(Format("record count %u without fields", count), at);
  }
  // The null and boolean buffers are sized once here and reused by every Record call.
  FNull.resize(FTypes.size());
  FBool.resize(FTypes.size());
  for (uint64_t i = 0; i < count; ++i) Record(DataSet);
}

// Each record's bit string starts on a new byte and is read from the lowest bit up. All of it
// precedes the record's values, so the bits are gathered first. For an integer, a true boolean and
// a null string, the bits 0, 0, 1, 1 make the byte 0x0C.
void TDataSetReader::Record(TMemDataSet& DataSet) {
  TMemRecord* rec = DataSet.AddRecord();
  const std::size_t fields = FTypes.size();
  uint8_t bits = 0;
  unsigned left = 0;
  auto next = [&]() -> bool {
    if (left == 0) bits = FIn.Byte(), left = 8;
    const bool bit = bits & 1;
    bits >>= 1;
    --left;
    return bit;
  };
  for (std::size_t i = 0; i < fields; ++i) {
    FNull[i] = next();
    // A boolean's value bit follows its null bit only when it is not null; a null boolean takes
    // one bit.
    if (!FNull[i] && FTypes[i] == mftBoolean) FBool[i] = next();
  }
  for (std::size_t i = 0; i < fields; ++i) {
    if (FNull[i]) continue;
    // Boolean values come from the bit string and take no bytes of their own.
    if (FTypes[i] == mftBoolean)
      rec->SetBoolField(static_cast<int>(i), FBool[i] != 0);
    else
      Value(rec, static_cast<int>(i));
  }
}

void TDataSetReader::Value(TMemRecord* Rec, int Field) {
  switch (FTypes[static_cast<std::size_t>(Field)]) {
    // Each case reads the encoding the writer's Value uses for the type: zigzag varints for
    // integer, int64 and currency; raw little-endian bytes for single, double and GUID; a varint
    // for word; and one raw byte for byte.
    case mftInteger: Rec->SetIntField(Field, Int32("integer")); return;
    case mftInt64: Rec->SetInt64Field(Field, UnZigZag(FIn.Varint())); return;
    case mftAnsiString: Rec->SetAnsiStringField(Field, AnsiBytes()); return;
    case mftUnicodeString: Rec->SetUnicodeStringField(Field, UnicodeText()); return;
    case mftSingle: {
      float v;
      FIn.Fixed(&v, 4);
      Rec->SetSingleField(Field, v);
      return;
    }
    case mftDouble: {
      double v;
      FIn.Fixed(&v, 8);
      Rec->SetDoubleField(Field, v);
      return;
    }
    // Currency travels as its scaled 64-bit value and is rebuilt with FromScaled.
    case mftCurrency: Rec->SetCurrencyField(Field, TCurrency::FromScaled(UnZigZag(FIn.Varint()))); return;
    case mftGUID: {
      TGUID v;
      FIn.Fixed(&v, 16);
      Rec->SetGUIDField(Field, v);
      return;
    }
    case mftWord: {
      const int64_t at = FIn.Offset();
      const uint64_t v = FIn.Varint();
      // A word is a varint that must fit in 16 bits; 65536 and above fail at the varint's start.
      if (v > 0xFFFF) FIn.Fail(Format("word %u out of range", v), at);
      Rec->SetWordField(Field, static_cast<uint16_t>(v));
      return;
    }
    case mftByte: Rec->SetByteField(Field, FIn.Byte()); return;
    // Booleans never reach here, and any other type reads nothing.
    default: return;
  }
}

}  // namespace dsio_detail

// Reads the signature, header, fields, indexes and records into a new dataset. FDataSet is set
// after the header, so FOnEditDataSet, called between indexes and records, sees the fields and
// indexes. On any exception, FDataSet and the string set are cleared and the exception is rethrown
// after the reader has repositioned the stream.
void TDataSetBinaryStreamer::LoadFromStream(bool UnDouble, bool MakeIndexStatic, bool CollateNatural) {
  FDataSet = nullptr;
  FMakeIndexesStatic = MakeIndexStatic;
  FUnDouble = UnDouble ? std::make_unique<TAnsiStringSet>() : nullptr;
  try {
    dsio_detail::TStreamReader in(*FStream);
    dsio_detail::TDataSetReader reader(in, FUnDouble.get());
    if (!reader.Signature()) throw EDataSetIOException(dsio_detail::UnknownVersion);
    IMemDataSet ds = CreateMemDataSet();
    reader.Header(*ds);
    // The record class is set before any field or record is added.
    if (FClass) ds->SetRecordClass(FClass);
    FDataSet = ds;
    reader.Fields(*ds, CollateNatural);
    reader.Indexes(*ds, MakeIndexStatic);
    if (FOnEditDataSet) FOnEditDataSet(*this);
    reader.Records(*ds);
    // Indexes are rebuilt once, after all records are in.
    ds->RebuildIndexes();
  } catch (...) {
    FDataSet = nullptr;
    FUnDouble.reset();
    throw;
  }
  // The string set serves only this load.
  FUnDouble.reset();
}

}  // namespace kvt
