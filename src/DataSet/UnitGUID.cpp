/*
 * Converts TGUID to and from the braced 38-character hexadecimal text, in narrow and UTF-16 form
 * through shared templates, makes random version 4 GUIDs, copies GUIDs to and from 16 raw bytes
 * and hashes them. Parsing checks length, braces and hyphens first, then reads the fields' digits
 * in order. NewGUID and HashGUID both go through the byte copies, so their bytes follow the host's
 * field order.
 */
#include "DataSet/UnitGUID.h"

#include <sys/random.h>

#include <cstring>
#include <random>

#include "DataSet/UnitFormat.h"

namespace kvt {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";
// Positions of the hyphens in the 38-character form.
constexpr int DashPositions[4] = {9, 14, 19, 24};

// The string starts filled with '-', so each ++pos steps over a hyphen slot; put writes the
// highest nibble first, so Data2 0x1A2B becomes "1A2B".
template <class CharT>
std::basic_string<CharT> ToText(const TGUID& g) {
  std::basic_string<CharT> s(38, CharT('-'));
  s[0] = CharT('{');
  s[37] = CharT('}');
  int pos = 1;
  auto put = [&](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) s[pos++] = CharT(HexDigits[(value >> (i * 4)) & 0xF]);
  };
  put(g.Data1, 8);
  ++pos;
  put(g.Data2, 4);
  ++pos;
  put(g.Data3, 4);
  ++pos;
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  ++pos;
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  return s;
}

// Both letter cases count; -1 marks anything else.
int HexValue(char32_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// Reads 8, 4 and 4 digits, then eight pairs, 32 in all, skipping the hyphens checked above; result
// is written only when every digit is valid.
template <class CharT>
bool ParseText(std::basic_string_view<CharT> s, TGUID& result) noexcept {
  if (s.size() != 38 || s[0] != CharT('{') || s[37] != CharT('}')) return false;
  for (int p : DashPositions)
    if (s[p] != CharT('-')) return false;
  std::size_t pos = 1;
  auto get = [&](int digits, uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos == 9 || pos == 14 || pos == 19 || pos == 24) ++pos;
      int h = HexValue(static_cast<char32_t>(s[pos++]));
      if (h < 0) return false;
      value = (value << 4) | static_cast<uint64_t>(h);
    }
    return true;
  };
  uint64_t v;
  TGUID g;
  if (!get(8, v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!get(4, v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!get(4, v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  for (auto& b : g.Data4) {
    if (!get(2, v)) return false;
    b = static_cast<uint8_t>(v);
  }
  result = g;
  return true;
}

}  // namespace

std::string GUIDToString(const TGUID& guid) { return ToText<char>(guid); }
std::u16string GUIDToUnicode(const TGUID& guid) { return ToText<char16_t>(guid); }

bool TryStringToGUID(std::string_view text, TGUID& result) noexcept { return ParseText(text, result); }
bool TryStringToGUID(std::u16string_view text, TGUID& result) noexcept { return ParseText(text, result); }

TGUID StringToGUID(std::string_view text) {
  TGUID g;
  if (!TryStringToGUID(text, g)) throw EConvertError("String is not a valid GUID");
  return g;
}

TGUID StringToGUID(std::u16string_view text) {
  TGUID g;
  if (!TryStringToGUID(text, g)) throw EConvertError("String is not a valid GUID");
  return g;
}

// getrandom may return fewer bytes than asked, hence the loop; on failure std::random_device fills
// the rest, one byte per draw. Then the top nibble of Data3 becomes 4 and the top two bits of
// Data4[0] become 10.
TGUID NewGUID() {
  uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      // No kernel random source: fall back to the library's.
      std::random_device rd;
      for (; got < sizeof bytes; ++got) bytes[got] = static_cast<uint8_t>(rd());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  TGUID g = GUIDFromBytes(bytes);
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // variant 1
  return g;
}

std::array<uint8_t, 16> GUIDBytes(const TGUID& guid) noexcept {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &guid.Data1, 4);
  std::memcpy(b.data() + 4, &guid.Data2, 2);
  std::memcpy(b.data() + 6, &guid.Data3, 2);
  std::memcpy(b.data() + 8, guid.Data4.data(), 8);
  return b;
}

// Reads 16 bytes from bytes.
TGUID GUIDFromBytes(const uint8_t* bytes) noexcept {
  TGUID g;
  std::memcpy(&g.Data1, bytes, 4);
  std::memcpy(&g.Data2, bytes + 4, 2);
  std::memcpy(&g.Data3, bytes + 6, 2);
  std::memcpy(g.Data4.data(), bytes + 8, 8);
  return g;
}

// Mixes the two 64-bit halves with multiplies and shifted xors; equal GUIDs give equal hashes.
std::size_t HashGUID(const TGUID& guid) noexcept {
  uint64_t w[2];
  std::memcpy(w, GUIDBytes(guid).data(), 16);
  uint64_t h = w[0] * 0x9E3779B97F4A7C15ULL ^ (w[1] + 0x632BE59BD9B4E019ULL + (w[0] >> 29));
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

}  // namespace kvt
