/*
 * Writes the PDF object model as text: each Write appends the object and one blank. A dictionary
 * stream passes through SetStream (raw, pssDecoded), then Encode (filters and Length, pssEncode),
 * then Write; writing before Encode throws. FlateEncode compresses in a single zlib call, and
 * FromText picks single-byte or UTF-16BE strings.
 */
#include "PDF/UnitPDFObjects.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "PDF/UnitPDFNumbers.h"

namespace kvt {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Bytes that must be written as #xx inside a name: PDF delimiters, '#' itself, blanks and control
// codes, and DEL.
bool IsNameDelimiter(unsigned char C) {
  switch (C) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%': case '#':
      return true;
    default:
      return C <= ' ' || C == 127;
  }
}

// Big-endian, as UTF-16BE text strings require.
void AppendUtf16Unit(std::string& Out, uint32_t Unit) {
  Out += static_cast<char>(Unit >> 8);
  Out += static_cast<char>(Unit & 0xFF);
}

}  // namespace

void TPDFNull::Write(std::string& Out) const { Out += "null "; }

void TPDFBoolean::Write(std::string& Out) const { Out += FValue ? "true " : "false "; }

void TPDFInteger::Write(std::string& Out) const {
  Out += std::to_string(FValue);
  Out += ' ';
}

void TPDFReal::Write(std::string& Out) const {
  AppendPDFReal(Out, FValue);
  Out += ' ';
}

// "A B" is written "/A#20B "; bytes of 128 and above are copied unchanged.
void TPDFName::Write(std::string& Out) const {
  Out += '/';
  for (const char c : FValue) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 128 && IsNameDelimiter(b)) {
      Out += '#';
      Out += HexDigits[b >> 4];
      Out += HexDigits[b & 15];
    } else {
      Out += c;
    }
  }
  Out += ' ';
}

std::unique_ptr<TPDFString> TPDFString::FromText(std::u32string_view Text) {
  std::string bytes;
  // If every character is below 256, each is written as one byte with no byte-order mark; any
  // character from 256 up switches the whole string to UTF-16BE.
  if (std::all_of(Text.begin(), Text.end(), [](char32_t c) { return c < 256; })) {
    for (const char32_t c : Text) bytes += static_cast<char>(c);
  } else {
    bytes = "\xFE\xFF";
    for (const char32_t c : Text) {
      // U+1F600 becomes D83D DE00, because 0xF600 >> 10 is 0x3D and 0xF600 & 0x3FF is 0x200.
      // Values past U+10FFFF become U+FFFD.
      if (c >= 0x10000 && c <= 0x10FFFF) {
        AppendUtf16Unit(bytes, 0xD800 + ((c - 0x10000) >> 10));
        AppendUtf16Unit(bytes, 0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        AppendUtf16Unit(bytes, c > 0x10FFFF ? 0xFFFD : c);
      }
    }
  }
  return std::make_unique<TPDFString>(std::move(bytes));
}

void AppendEscapedStringByte(std::string& Out, char C) {
  switch (C) {
    case '\b': Out += "\\b"; break;
    case '\t': Out += "\\t"; break;
    case '\n': Out += "\\n"; break;
    case '\f': Out += "\\f"; break;
    case '\r': Out += "\\r"; break;
    // Angle brackets are escaped too; every other byte, including NUL and bytes above 127, is
    // copied as it is.
    case '(': case ')': case '<': case '>': case '\\':
      Out += '\\';
      Out += C;
      break;
    default: Out += C;
  }
}

void TPDFString::Write(std::string& Out) const {
  Out += '(';
  for (const char c : FBytes) AppendEscapedStringByte(Out, c);
  Out += ") ";
}

void TPDFHexString::Write(std::string& Out) const {
  Out += '<';
  for (const char c : FBytes) {
    const auto b = static_cast<unsigned char>(c);
    Out += HexDigits[b >> 4];
    Out += HexDigits[b & 15];
  }
  Out += "> ";
}

// Dates are written as literal strings.
void TPDFDateTime::Write(std::string& Out) const { TPDFString(PDFDateText(FTime)).Write(Out); }

// Written as "12 0 R ".
void TPDFReference::Write(std::string& Out) const {
  Out += std::to_string(FNumber);
  Out += ' ';
  Out += std::to_string(FGeneration);
  Out += " R ";
}

// Items bring their own trailing blanks, giving "[ 1 2 ] ".
void TPDFArray::Write(std::string& Out) const {
  Out += "[ ";
  for (const auto& item : FItems) item->Write(Out);
  Out += "] ";
}

TPDFArray& TPDFArray::Add(TPDFObjectPtr Item) {
  FItems.push_back(std::move(Item));
  return *this;
}
TPDFArray& TPDFArray::AddInt(int32_t Value) { return Add(std::make_unique<TPDFInteger>(Value)); }
TPDFArray& TPDFArray::AddReal(double Value) { return Add(std::make_unique<TPDFReal>(Value)); }
TPDFArray& TPDFArray::AddRef(int32_t Number) { return Add(std::make_unique<TPDFReference>(Number)); }
TPDFArray& TPDFArray::AddName(std::string Value) { return Add(std::make_unique<TPDFName>(std::move(Value))); }

std::unique_ptr<TPDFArray> TPDFArray::OfReals(std::initializer_list<double> Values) {
  auto array = std::make_unique<TPDFArray>();
  for (const double v : Values) array->AddReal(v);
  return array;
}

void TPDFDictionary::Write(std::string& Out) const {
  // A stream set by SetStream must pass through Encode first, since only Encode applies the
  // filters and sets Length.
  if (FStreamState == pssDecoded) throw EPDFError("Stream not encoded before serializing");
  Out += "<<\n";
  for (const auto& [key, value] : FEntries) {
    TPDFName(key).Write(Out);
    // Dropping the blank after the key joins a name value directly to it, as in "/Type/Page".
    if (value->IsName()) Out.pop_back();
    value->Write(Out);
    // Replaces the value's trailing blank, so each entry ends its own line.
    Out.back() = '\n';
  }
  Out += ">>\n";
  if (FStreamState == pssEncode) {
    Out += "stream\n";
    Out += FStream;
    Out += "\nendstream\n";
  }
}

// Linear search: a replaced entry keeps its position and new keys go to the end, which keeps the
// output byte-stable.
TPDFDictionary& TPDFDictionary::Set(std::string_view Key, TPDFObjectPtr Value) {
  for (auto& entry : FEntries) {
    if (entry.first == Key) {
      entry.second = std::move(Value);
      return *this;
    }
  }
  FEntries.emplace_back(std::string(Key), std::move(Value));
  return *this;
}

TPDFDictionary& TPDFDictionary::SetName(std::string_view Key, std::string Value) {
  return Set(Key, std::make_unique<TPDFName>(std::move(Value)));
}
TPDFDictionary& TPDFDictionary::SetInt(std::string_view Key, int32_t Value) {
  return Set(Key, std::make_unique<TPDFInteger>(Value));
}
TPDFDictionary& TPDFDictionary::SetReal(std::string_view Key, double Value) {
  return Set(Key, std::make_unique<TPDFReal>(Value));
}
TPDFDictionary& TPDFDictionary::SetRef(std::string_view Key, int32_t Number) {
  return Set(Key, std::make_unique<TPDFReference>(Number));
}
TPDFDictionary& TPDFDictionary::SetString(std::string_view Key, std::string Bytes) {
  return Set(Key, std::make_unique<TPDFString>(std::move(Bytes)));
}

// Returns a non-owning pointer into the entry, or nullptr; the pointer becomes invalid when the
// key is set again or removed.
TPDFObject* TPDFDictionary::Get(std::string_view Key) const {
  for (const auto& entry : FEntries) {
    if (entry.first == Key) return entry.second.get();
  }
  return nullptr;
}

bool TPDFDictionary::Remove(std::string_view Key) {
  const auto it = std::find_if(FEntries.begin(), FEntries.end(), [&](const auto& e) { return e.first == Key; });
  if (it == FEntries.end()) return false;
  FEntries.erase(it);
  return true;
}

// Sets pssDecoded even after an Encode, so Encode must run again before writing.
void TPDFDictionary::SetStream(std::string RawBytes) {
  FStream = std::move(RawBytes);
  FStreamState = pssDecoded;
}

void TPDFDictionary::Encode() {
  // Dictionaries without a stream and streams already encoded are left alone, so a second call
  // does not compress twice.
  if (FStreamState != pssDecoded) return;
  std::vector<std::string> filters;
  if (auto* name = GetAs<TPDFName>("Filter")) {
    filters.push_back(name->Value());
  } else if (auto* array = GetAs<TPDFArray>("Filter")) {
    // The array lists decode filters in order, so encoding walks it from the end and the
    // first-listed filter is applied last. Without a Filter entry the bytes stay raw and only
    // Length is set.
    for (std::size_t i = array->Count(); i-- > 0;) {
      auto* item = dynamic_cast<TPDFName*>(array->Item(i));
      if (!item) throw EPDFError("Filter array holds a non-name");
      filters.push_back(item->Value());
    }
  }
  for (const auto& filter : filters) {
    if (filter != "FlateDecode") throw EPDFError("Unsupported stream filter: " + filter);
    FStream = FlateEncode(FStream);
  }
  SetInt("Length", static_cast<int32_t>(FStream.size()));
  FStreamState = pssEncode;
}

std::string FlateEncode(std::string_view Raw) {
  z_stream z{};
  // Level 9 with the default zlib wrapper, the format FlateDecode reads.
  if (deflateInit(&z, 9) != Z_OK) throw EPDFError("TPDFSCFlate.Encode 1");
  // deflateBound covers every input, including the tiny ones for which a fixed
  // percentage margin is too small.
  std::string out(deflateBound(&z, static_cast<uLong>(Raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Raw.data()));
  z.avail_in = static_cast<uInt>(Raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One Z_FINISH call is enough because the buffer sized by deflateBound holds the whole output;
  // any result other than Z_STREAM_END is an error.
  const int result = deflate(&z, Z_FINISH);
  const uLong written = z.total_out;
  if (result != Z_STREAM_END) {
    deflateEnd(&z);
    throw EPDFError("TPDFSCFlate.Encode 2");
  }
  if (deflateEnd(&z) != Z_OK) throw EPDFError("TPDFSCFlate.Encode 3");
  // Shrinks the buffer to the bytes deflate actually produced.
  out.resize(written);
  return out;
}

}  // namespace kvt
