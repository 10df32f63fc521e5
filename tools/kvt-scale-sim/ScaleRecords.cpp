/*
 * Encodes the scale's record formats: stored count blocks, live packets, the 36-byte display, the
 * machine data and packed currencies. Numbers in records are written big-endian by PutBig, while
 * the count block's date, time and totals and the live error code are little-endian via PutLittle.
 * Each live packet is a 2-byte header, a body and the OK trailer, built by Packet. The helpers for
 * dates, BCD and denomination codes convert script text and values into the fields these encoders
 * fill.
 */
#include "ScaleRecords.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace kvt::sim::scale {

namespace {

struct TTypeName {
  std::uint8_t type;
  std::string_view name;
};
constexpr std::array<TTypeName, 15> kTypeNames{{
    {itCoin, "Coin"}, {itNote, "Note"}, {itVoucher, "Voucher"}, {itToken, "Token"},
    {itCard, "Card"}, {itCheque, "Cheque"}, {itCup, "Cup"}, {itTillcup, "Tillcup"},
    {itAutoroll, "Autoroll"}, {itRoll, "Roll"}, {itBag, "Bag"}, {itAutobag, "Autobag"},
    {itBundle, "Bundle"}, {itClip, "Clip"}, {itSleeve, "Sleeve"},
}};

// Mantissa by low nibble and power of ten by high nibble, in thousandths so that the
// 0.125 mantissa stays exact; 0 marks codes that do not occur.
constexpr std::array<std::uint64_t, 16> kMantissaThousandths{0, 100, 200, 300, 400, 500, 600, 0, 800, 250, 125, 0, 0, 0, 0, 0};
// The table goes straight from 10^5 to 10^7, so a high nibble of 6 stands for 10^7.
constexpr std::array<std::uint64_t, 9> kPower{1, 10, 100, 1000, 10000, 100000, 10000000, 100000000, 1000000000};

void PutBig(std::uint8_t* at, std::uint64_t value, int width) {
  // Writes the low width bytes of value, most significant first. Any higher bits are dropped.
  for (int i = width - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<std::uint8_t>(value);
}
void PutLittle(std::uint8_t* at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i, value >>= 8) at[i] = static_cast<std::uint8_t>(value);
}

void PutRecord(std::uint8_t* at, const TCountRecord& r) {
  at[0] = r.type;
  PutBig(&at[1], r.currency, 2);
  PutBig(&at[3], r.valueField, 3);
  PutBig(&at[6], r.subtotal, 4);
  // Together with the version byte this writes 13 bytes: type, currency (2), value field (3),
  // subtotal (4), count (2), version.
  PutBig(&at[10], r.count, 2);
  at[12] = r.version;
}

TBytes Packet(std::uint16_t header, std::span<const std::uint8_t> body) {
  TBytes bytes;
  bytes.reserve(2 + body.size() + kOkTrailer.size());
  bytes.push_back(static_cast<std::uint8_t>(header >> 8));
  bytes.push_back(static_cast<std::uint8_t>(header));
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.insert(bytes.end(), kOkTrailer.begin(), kOkTrailer.end());
  // A packet with an empty body, such as the live reset, is just the header and the trailer: 6
  // bytes.
  return bytes;
}

int ParseField(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be digits. Empty fields, signs that from_chars rejects, and trailing
  // characters all throw.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("bad date or time field: " + std::string(text));
  return value;
}

std::vector<int> SplitFields(std::string_view text, char separator) {
  std::vector<int> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    // Splits on every separator, so "12:30" gives {12, 30}, while "12::30" throws on its empty
    // middle field.
    fields.push_back(ParseField(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

void PutText(std::uint8_t* at, std::size_t width, std::string_view text, bool rightAligned) {
  // Overlong text loses its front when right-aligned, keeping the low digits ("12345" in width 4
  // becomes "2345"), and loses its end when left-aligned.
  if (text.size() > width) text = rightAligned ? text.substr(text.size() - width) : text.substr(0, width);
  std::fill_n(at, width, ' ');
  std::size_t offset = rightAligned ? width - text.size() : 0;
  std::copy(text.begin(), text.end(), at + offset);
}

}  // namespace

std::uint8_t DisplayItemType(std::uint8_t type) {
  switch (type) {
    case itCoin: return 0;
    case itNote: return 1;
    case itAutoroll: return 2;
    case itRoll: return 3;
    case itBag: return 4;
    case itAutobag: return 5;
    case itBundle: return 6;
    case itClip: return 7;
    case itSleeve: return 8;
    case itCard: return 9;
    case itCheque: return 10;
    case itVoucher: return 11;
    case itToken: return 12;
    case itCup:
    case itTillcup: return 13;
    // This is the item-type nibble of the display symbols. Both cup types share 13, and any
    // unlisted type becomes 15.
    default: return 15;
  }
}

std::optional<std::uint8_t> ItemTypeByName(std::string_view name) {
  for (const TTypeName& entry : kTypeNames) {
    if (name.size() == entry.name.size() &&
        std::equal(name.begin(), name.end(), entry.name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return entry.type;
  }
  return std::nullopt;
}

// Coin-like covers itCoin and the range of type codes from itCup to itAutobag, so it depends on
// the enum's order.
bool IsCoinLike(std::uint8_t type) { return type == itCoin || (type >= itCup && type <= itAutobag); }
bool IsNoteLike(std::uint8_t type) { return type == itNote || type >= itBundle; }

std::uint16_t PackCurrency(std::string_view letters) {
  if (letters.size() != 3) throw std::invalid_argument("a currency has three letters: " + std::string(letters));
  std::uint16_t packed = 0;
  for (char c : letters) {
    if (c < 'A' || c > 'Z') throw std::invalid_argument("a currency is written in A-Z: " + std::string(letters));
    // Each letter A-Z becomes 1-26 in five bits, with the first letter highest: "EUR" gives 5 <<
    // 10 | 21 << 5 | 18 = 0x16B2. Bit 15 stays 0.
    packed = static_cast<std::uint16_t>(packed << 5 | (c - 0x40));
  }
  return packed;
}

std::string UnpackCurrency(std::uint16_t packed) {
  return {static_cast<char>(((packed >> 10) & 31) + 0x40), static_cast<char>(((packed >> 5) & 31) + 0x40),
          static_cast<char>((packed & 31) + 0x40)};
}

std::optional<std::uint8_t> DenominationCode(std::uint32_t hundredths, bool coin) {
  // value in hundredths = mantissa × power × (coin ? 0.1 : 10) × 100
  //                     = mantissaThousandths × power × (coin ? 1 : 100) / 100
  for (std::size_t high = 0; high < kPower.size(); ++high) {
    for (std::size_t low = 0; low < kMantissaThousandths.size(); ++low) {
      // Mantissa codes 0, 7 and 11-15 are skipped.
      if (kMantissaThousandths[low] == 0) continue;
      std::uint64_t scaled = kMantissaThousandths[low] * kPower[high] * (coin ? 1 : 100);
      // Powers are tried from the smallest up, so the first match wins. Example: a coin of 200
      // hundredths needs mantissa × power = 20000, found at mantissa 200 with power 100, giving
      // code 0x22.
      if (scaled % 100 == 0 && scaled / 100 == hundredths) return static_cast<std::uint8_t>(high << 4 | low);
    }
  }
  return std::nullopt;
}

std::uint8_t ToBcd(int value) {
  if (value < 0 || value > 99) throw std::invalid_argument("BCD holds 0 to 99");
  // Example: 47 becomes 0x47.
  return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10));
}

TDateTime ParseDateTime(std::string_view date, std::string_view time) {
  std::vector<int> d = SplitFields(date, '-');
  std::vector<int> t = SplitFields(time, ':');
  // No field is range-checked here. BcdStamp rejects out-of-range values through ToBcd, while
  // EncodeCountBlock masks them into their bit fields.
  if (d.size() != 3 || t.size() < 2 || t.size() > 3) throw std::invalid_argument("dates are YYYY-MM-DD and times HH:MM[:SS]");
  return TDateTime{d[0], d[1], d[2], t[0], t[1], t.size() == 3 ? t[2] : 0};
}

std::array<std::uint8_t, 6> BcdStamp(const TDateTime& when) {
  // Only years 2000 to 2099 fit, because year − 2000 must lie in 0 to 99.
  return {ToBcd(when.year - 2000), ToBcd(when.month), ToBcd(when.day), ToBcd(when.hour), ToBcd(when.minute), ToBcd(when.second)};
}

std::array<std::uint8_t, kCountBlockSize> EncodeCountBlock(const TStoredCount& count) {
  if (count.records.size() > kCountRecordSlots) throw std::invalid_argument("a stored count holds at most 79 records");
  std::array<std::uint8_t, kCountBlockSize> block{};
  block[0] = count.blockId;
  if (count.when) {
    const TDateTime& w = *count.when;
    // The date is year − 2000 in bits 0-6, month in bits 7-10 and day in bits 11-15, stored
    // little-endian. Out-of-range values are masked, not refused.
    PutLittle(&block[1], ((w.year - 2000) & 0x7F) | (w.month & 0xF) << 7 | (w.day & 0x1F) << 11, 2);
    // The time is seconds in bits 0-5, minutes in 6-11 and hours in 12-16. Example: 13:45:30 gives
    // 30 | 45 << 6 | 13 << 12 = 0xDB5E, written as 5E DB 00.
    PutLittle(&block[3], (w.second & 0x3F) | (w.minute & 0x3F) << 6 | (w.hour & 0x1F) << 12, 3);
  }
  PutBig(&block[7], count.reference, 2);
  std::uint8_t* record = &block[9];
  for (const TCountRecord& r : count.records) {
    PutRecord(record, r);
    record += kCountRecordSize;
  }
  // Total and bank sit after the record area and are little-endian, unlike the big-endian
  // reference and records. Byte 1036 itself stays 0.
  PutLittle(&block[1036 + 1], count.total, 4);
  PutLittle(&block[1036 + 5], count.bank, 3);
  return block;
}

std::uint16_t CountBlockAddress(int position) {
  if (position < 0 || position >= kMaxStoredCounts) throw std::invalid_argument("count positions run from 0 to 29");
  // Blocks follow each other without gaps: position n lies n × kCountBlockSize bytes after the
  // first count address.
  return static_cast<std::uint16_t>(kFirstCountAddress + kCountBlockSize * static_cast<std::size_t>(position));
}

TBytes LiveDisplayPacket(std::span<const std::uint8_t, kDisplaySize> display, std::uint16_t header) {
  return Packet(header, display);
}

TBytes LiveLinePacket(const TLiveLine& line, std::uint16_t header) {
  // A live line is a count record (the value field holding the denomination in
  // hundredths) followed by the package content.
  std::array<std::uint8_t, 15> body{};
  // The denomination goes into the 3-byte value field, so any bits above 24 are dropped.
  PutRecord(body.data(), TCountRecord{line.type, line.currency, line.denomination, line.subtotal, line.count, line.version});
  PutBig(&body[13], line.content, 2);
  return Packet(header, body);
}

TBytes LiveResetPacket(std::uint16_t header) { return Packet(header, {}); }

TBytes LiveRefBankPacket(std::uint32_t reference, std::uint32_t bank, std::uint16_t currency, std::uint16_t header) {
  std::array<std::uint8_t, 9> body{};
  // The body is a 3-byte reference, a 4-byte bank and a 2-byte currency, all big-endian: 9 bytes.
  PutBig(&body[0], reference, 3);
  PutBig(&body[3], bank, 4);
  PutBig(&body[7], currency, 2);
  return Packet(header, body);
}

TBytes LiveErrorPacket(std::uint16_t code, std::uint16_t header) {
  std::array<std::uint8_t, 2> body{};
  // The error code is little-endian, unlike the header before it.
  PutLittle(body.data(), code, 2);
  return Packet(header, body);
}

std::array<std::uint8_t, kDisplaySize> EncodeDisplay(const TDisplay& display) {
  std::array<std::uint8_t, kDisplaySize> bytes{};
  // Fields are laid out as count 0-3, value 4-10, message 11-20, total 21-29 and currency 30-32,
  // each padded with spaces.
  PutText(&bytes[0], 4, display.count, true);
  PutText(&bytes[4], 7, display.value, true);
  PutText(&bytes[11], 10, display.message, false);
  PutText(&bytes[21], 9, display.total, true);
  PutText(&bytes[30], 3, display.currency, false);
  // Only the low 24 bits of the symbol flags fit the last three bytes.
  PutBig(&bytes[33], display.symbols & 0xFFFFFF, 3);
  return bytes;
}

std::array<std::uint8_t, kMachineDataSize> EncodeMachineData(const TMachineData& data) {
  std::array<std::uint8_t, kMachineDataSize> bytes{};
  // Bytes not written here stay 0. Every 2-byte field is big-endian at a fixed offset.
  bytes[kSummaryCountOffset] = data.summaryCount;
  PutBig(&bytes[33], data.date0, 2);
  bytes[35] = data.keyConfig;
  bytes[kCviConfigOffset] = data.cviConfig;
  PutBig(&bytes[37], data.serial, 2);
  PutBig(&bytes[39], data.status, 2);
  PutBig(&bytes[41], data.version, 2);
  PutBig(&bytes[43], data.onTime, 2);
  PutBig(&bytes[45], data.powerUp, 2);
  PutBig(&bytes[47], data.disCharge, 2);
  return bytes;
}

}  // namespace kvt::sim::scale
