// The scale's byte records: packed currency codes, denomination code bytes, BCD dates,
// stored count blocks, live packets, the display and the machine data.
#pragma once

#include "ScaleProtocol.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::sim::scale {

// Item types as the scale numbers them.
enum TItemType : std::uint8_t {
  itCoin = 1,
  itNote = 2,
  itVoucher = 3,
  itToken = 4,
  itCard = 5,
  itCheque = 6,
  itCup = 247,
  itTillcup = 248,
  itAutoroll = 249,
  itRoll = 250,
  itBag = 251,
  itAutobag = 252,
  itBundle = 253,
  itClip = 254,
  itSleeve = 255,
};

// The display numbers what it counts in four bits of its own (0 coins, 1 notes, 2 autoroll
// coins, ... 9 cards, 10 cheques, 11 vouchers, 12 tokens, 13 weighing); a line's item type
// as the display shows it. Cups are weighed; a type the display has no number for is 15.
std::uint8_t DisplayItemType(std::uint8_t type);

// "Coin", "Roll", ... or a number; nullopt for an unknown name.
std::optional<std::uint8_t> ItemTypeByName(std::string_view name);
bool IsCoinLike(std::uint8_t type);   // coins and coin packages (1, 247-252)
bool IsNoteLike(std::uint8_t type);   // notes and note packages (2, 253-255)

// Three letters A-Z, 5 bits each (code minus 0x40), bits 14-10, 9-5, 4-0. Throws otherwise.
std::uint16_t PackCurrency(std::string_view letters);
std::string UnpackCurrency(std::uint16_t packed);

// The code byte of a denomination given in hundredths of the currency unit: low nibble
// the mantissa, high nibble the power of ten, the value then scaled by 0.1 for coins and
// by 10 for notes. nullopt when no code gives that value.
std::optional<std::uint8_t> DenominationCode(std::uint32_t hundredths, bool coin);

std::uint8_t ToBcd(int value);

struct TDateTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// "2024-05-21" and "10:30" or "10:30:15"; throws on anything else.
TDateTime ParseDateTime(std::string_view date, std::string_view time);

// Six BCD bytes (year - 2000, month, day, hour, minute, second).
std::array<std::uint8_t, 6> BcdStamp(const TDateTime& when);

inline constexpr std::size_t kCountBlockSize = 1044;
inline constexpr std::size_t kCountRecordSize = 13;
inline constexpr std::size_t kCountRecordSlots = 79;
inline constexpr std::uint16_t kFirstCountAddress = 0x8031;
inline constexpr int kMaxStoredCounts = 30;

// One 13-byte record of a stored count, with its fields as stored.
struct TCountRecord {
  std::uint8_t type = 0;
  std::uint16_t currency = 0;   // packed
  std::uint32_t valueField = 0; // 24 bits; code byte, package content << 8 | code, or amount
  std::uint32_t subtotal = 0;
  std::uint16_t count = 0;
  std::uint8_t version = 0;
};

struct TStoredCount {
  std::uint8_t blockId = 0;
  std::optional<TDateTime> when;  // none: date and time fields stay 0
  std::uint16_t reference = 0;
  std::uint32_t total = 0;
  std::uint32_t bank = 0;         // 24 bits
  std::vector<TCountRecord> records;
};

// The 1044-byte block: header (block id, date LE16, time LE24, spare, reference BE16),
// 79 records of 13 bytes, footer (spare, total LE32, bank LE24). Throws for more than 79
// records.
std::array<std::uint8_t, kCountBlockSize> EncodeCountBlock(const TStoredCount& count);
std::uint16_t CountBlockAddress(int position);

// Live packets, each a 2-byte big-endian header, a body and the OK trailer.
inline constexpr std::uint16_t kLiveDisplayHeader = 0x1000;
inline constexpr std::uint16_t kLiveLineHeader = 0x1001;
inline constexpr std::uint16_t kLiveResetHeader = 0x1002;
inline constexpr std::uint16_t kLiveRefBankHeader = 0x1003;
inline constexpr std::uint16_t kLiveErrorHeader = 0x1004;

struct TLiveLine {
  std::uint8_t type = itCoin;
  std::uint16_t currency = 0;     // packed
  std::uint32_t denomination = 0; // hundredths, 24 bits
  std::uint32_t subtotal = 0;     // running total of the current count, hundredths
  std::uint16_t count = 0;
  std::uint8_t version = 0;
  std::uint16_t content = 0;      // package content (pieces), 0 for loose items
};

TBytes LiveDisplayPacket(std::span<const std::uint8_t, kDisplaySize> display, std::uint16_t header = kLiveDisplayHeader);
TBytes LiveLinePacket(const TLiveLine& line, std::uint16_t header = kLiveLineHeader);
TBytes LiveResetPacket(std::uint16_t header = kLiveResetHeader);
TBytes LiveRefBankPacket(std::uint32_t reference, std::uint32_t bank, std::uint16_t currency,
                         std::uint16_t header = kLiveRefBankHeader);
// The two error bytes carry `code` least significant byte first.
TBytes LiveErrorPacket(std::uint16_t code, std::uint16_t header = kLiveErrorHeader);

// The display: count (4), value (7), message (10), total (9) and currency (3) texts, and
// 24 symbol bits (big-endian). Digits are right-aligned, the message left-aligned.
struct TDisplay {
  std::string count, value, message, total, currency;
  std::uint32_t symbols = 0;
};
inline constexpr std::uint32_t kSymbolMessageDecimals = 1u << 9;
inline constexpr std::uint32_t kSymbolTotalDecimals = 1u << 13;
inline constexpr std::uint32_t kSymbolValueDecimals = 1u << 17;
inline constexpr int kSymbolItemTypeShift = 20;  // bits 20-23: the item type being counted

std::array<std::uint8_t, kDisplaySize> EncodeDisplay(const TDisplay& display);

inline constexpr std::size_t kMachineDataSize = 49;
struct TMachineData {
  std::uint8_t summaryCount = 0;
  std::uint16_t date0 = 0;
  std::uint8_t keyConfig = 0;
  std::uint8_t cviConfig = 0;     // bits 0x30: CC option on
  std::uint16_t serial = 0;
  std::uint16_t status = 0;
  std::uint16_t version = 0;
  std::uint16_t onTime = 0;
  std::uint16_t powerUp = 0;
  std::uint16_t disCharge = 0;
};
inline constexpr std::size_t kSummaryCountOffset = 31;
inline constexpr std::size_t kCviConfigOffset = 36;
inline constexpr std::uint8_t kCviCcBits = 0x30;

std::array<std::uint8_t, kMachineDataSize> EncodeMachineData(const TMachineData& data);

}  // namespace kvt::sim::scale
