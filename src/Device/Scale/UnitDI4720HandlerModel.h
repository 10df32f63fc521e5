#pragma once
// The scale's vocabulary: commands, outcomes, machine states, keys, the byte records in
// which the scale reports its display, live count lines, stored counts and machine data,
// the memory layout of each model, and the conversion of a stored count into the count
// dataset. Plain data and pure functions over bytes: nothing here touches a port or the
// message bus, so the protocol handler, the frames, the tools and the tests share it.
//
// Scale numbers are big-endian unless a record names little-endian groups (the header
// and footer of a stored count).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitFormat.h"

namespace kvt {

// Source module named by the assertions and log lines of the scale model.
inline constexpr std::string_view DI4720Module = "UnitDI4720Handler";

// ---- enumerations -------------------------------------------------------------------

// The command of a command message, and the kind of a response.
enum TDi4720Command : uint8_t {
  cmdVersionSoftware,     // 0
  cmdVersionWeightTable,  // 1
  cmdDisplay,             // 2
  cmdLock,                // 3
  cmdUnlock,              // 4
  cmdClearCount,          // 5
  cmdClearCurrentCount,   // 6
  cmdEnableCC,            // 7
  cmdDisableCC,           // 8
  cmdKeyPress,            // 9
  cmdGetData,             // 10
  cmdSetData,             // 11
  cmdReset,               // 12
  cmdLiveCountStart,      // 13
  cmdLiveCountStop,       // 14
  cmdLiveCountError,      // 15
  cmdResetState,          // 16
  cmdCountLine,           // 17
  cmdRefBank,             // 18
  cmdHardwareID,          // 19
  cmdGetCount,            // 20
  cmdGetWeightTable,      // 21
  cmdGetMachineData,      // 22
  cmdKeepLockedOn,        // 23
  cmdKeepLockedOff,       // 24
  cmdCancelDownload,      // 25: ends a running download or write (no frame of its own)
  cmdWriteWeightTable     // 26: writes the changed bytes of the weight table (a TWritePlan)
};
inline constexpr int DI4720CommandCount = 27;

// The outcome carried by a response.
enum TDI4720CommandState : uint8_t {
  csInProcess,           // 0
  csSuccess,             // 1
  csFailedOnDevice,      // 2
  csFailedWrongState,    // 3
  csFailedNotConnected,  // 4
  csFailedData,          // 5
  csFailedNoAnswer,      // 6: the scale did not answer within the command's time-out
  csFailedCancelled      // 7: the caller cancelled the download
};

enum TDI4720MachineState : uint8_t { msDisconnected, msReady, msBusy };

enum TProtocolMode : uint8_t { pm4720, pm4700AndAbove, pmUnknown };

// The scale's keys, sent as their ordinal byte.
enum TDI4720Key : uint8_t {
  kMENU, kITEM, kCLR, kRIGHT, kOK, kLEFT, kPOWER, kFunction_key,
  kBACK, kSEVEN, kEIGHT, kNINE, kFOUR, kFIVE, kSIX, kONE,
  kTWO, kTHREE, kZERO, kDECIMAL, kNEW, kCUR, kPRINT, kSCALE,
  kBANK, kSEND, kTARE, kREF, kMS, kTIME, kNEXT, kMR
};
inline constexpr int DI4720KeyCount = 32;

// The slot of a count stored in the scale: 0..29.
using TMSCountPosition = int;
inline constexpr int MSCountPositionCount = 30;

// Enumerator names as written in log lines and by the tools ("cmdGetCount", "pm4720",
// "kMENU"); "?" for a value outside the enumeration.
const char* CommandName(TDi4720Command Command) noexcept;
const char* CommandStateName(TDI4720CommandState State) noexcept;
const char* MachineStateName(TDI4720MachineState State) noexcept;
const char* ProtocolModeName(TProtocolMode Mode) noexcept;
const char* KeyName(TDI4720Key Key) noexcept;
// The key of a name ("kMENU", also without the leading "k", any letter case).
std::optional<TDI4720Key> KeyByName(std::string_view Name) noexcept;

// ---- byte groups ----------------------------------------------------------------------

// N bytes of an unsigned number in a fixed byte order, unaligned (records are packed).
template <std::size_t N, bool BigEndian>
struct TByteGroup {
  static_assert(N >= 1 && N <= 4);
  uint8_t Data[N];

  constexpr uint32_t Value() const noexcept {
    uint32_t v = 0;
    for (std::size_t i = 0; i < N; ++i) v = (v << 8) | Data[BigEndian ? i : N - 1 - i];
    return v;
  }
  constexpr void SetValue(uint32_t v) noexcept {
    for (std::size_t i = 0; i < N; ++i) Data[BigEndian ? N - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
  }
};
using TBigEndian16 = TByteGroup<2, true>;
using TBigEndian24 = TByteGroup<3, true>;
using TBigEndian32 = TByteGroup<4, true>;
using TLittleEndian16 = TByteGroup<2, false>;
using TLittleEndian24 = TByteGroup<3, false>;
using TLittleEndian32 = TByteGroup<4, false>;

// Big-endian numbers at the front of a byte span (the span must be long enough).
constexpr uint32_t ReadBE16(const uint8_t* p) noexcept { return uint32_t(p[0]) << 8 | p[1]; }
constexpr uint32_t ReadBE24(const uint8_t* p) noexcept { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
constexpr uint32_t ReadBE32(const uint8_t* p) noexcept { return uint32_t(p[0]) << 24 | ReadBE24(p + 1); }
constexpr void WriteBE16(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void WriteBE32(uint8_t* p, uint32_t v) noexcept {
  WriteBE16(p, v >> 16);
  WriteBE16(p + 2, v);
}

// ---- encodings ---------------------------------------------------------------------------

// Packed currency code: bits 14-10, 9-5 and 4-0 hold three letters, each as its code minus
// 0x40 ("EUR" is 0x16B2). Unpacking adds 0x40 to each group, so 0 gives "@@@".
std::string UnpackCurrency(uint32_t Packed);
// Three characters from "@" (0x40) to "_" (0x5F); anything else gives nothing.
std::optional<uint16_t> PackCurrency(std::string_view Letters) noexcept;

// The denomination code byte: mantissa chosen by the low nibble, power of ten by the
// high nibble. Mantissas in thousandths (0.125 is 125); -1000 and -1 mark codes that do
// not occur, as the scale's tables do.
int64_t CodeMantissaThousandths(uint8_t Code) noexcept;
int64_t CodePower(uint8_t Code) noexcept;
// Mantissa x power, in currency units before the coin (x 0.1) or note (x 10) scaling.
double CodeValue(uint8_t Code) noexcept;
// Amounts in hundredths of the currency unit, rounded to nearest with ties to even
// (0.125 x 10 as a coin is 12.5 hundredths and gives 12), computed exactly in integers.
int64_t CoinCodeHundredths(uint8_t Code) noexcept;
int64_t NoteCodeHundredths(uint8_t Code) noexcept;

// Item type byte and its name: 1 "Coin", 2 "Note", 247 "Cup" ... 255 "Sleeve", any other
// value n "T" followed by n.
std::string ItemTypeName(uint8_t Typ);
inline constexpr uint8_t ItemCoin = 1, ItemNote = 2, ItemVoucher = 3, ItemToken = 4, ItemCC = 5, ItemCC2 = 6;
inline constexpr uint8_t ItemCup = 247, ItemTillcup = 248, ItemAutoroll = 249, ItemRoll = 250, ItemBag = 251,
                         ItemAutobag = 252, ItemBundle = 253, ItemClip = 254, ItemSleeve = 255;

// BCD byte: tens in the high nibble, units in the low one (nibbles are not checked).
constexpr int DecodeBcd(uint8_t B) noexcept { return (B >> 4) * 10 + (B & 0x0F); }
// 0..99 (an assertion otherwise).
uint8_t EncodeBcd(int Value);
// Six BCD bytes: year minus 2000, month, day, hour, minute, second. Nothing when they
// do not form a valid date and time.
std::optional<TDateTime> DecodeBcdDateTime(std::span<const uint8_t> Bytes);
// The six BCD bytes of a date and time from 2000 to 2099 (an assertion otherwise).
std::array<uint8_t, 6> EncodeBcdDateTime(TDateTime Value);

// An amount in hundredths as "%.2f" with a "." whatever the locale ("0.50", "-1.25").
std::string FormatHundredths(int64_t Hundredths);
// The name of a voucher ("V-5.00") or token ("T-5.00") of Amount hundredths and Count pieces.
// Firmware up to 2.019 reports the sum of the pieces, later firmware one piece's value.
std::string VoucherName(uint8_t Typ, uint32_t Amount, uint32_t Count, double FirmwareVersion);

// 8-bit text of the scale (single-byte characters, Windows-1252) as UTF-8.
std::string ScaleText(std::span<const uint8_t> Bytes);

// ---- records ----------------------------------------------------------------------------

inline constexpr std::array<uint8_t, 4> OKTrailer = {0x4F, 0x4B, 0x0D, 0x0A};  // "OK\r\n"

// The scale's display (40 bytes), as the display command and live display packets report it.
struct TDI4720Display {
  uint8_t CountText[4];
  uint8_t ValueText[7];
  uint8_t MessageText[10];
  uint8_t TotalText[9];
  uint8_t CurrText[3];
  TBigEndian24 Symbols;  // one bit per display symbol, bit 0 least significant
  uint8_t Handshake[4];  // the OK trailer

  static TDI4720Display FromBytes(std::span<const uint8_t> Bytes);
  bool HasOKTrailer() const noexcept;
  bool Symbol(int Bit) const noexcept { return (Symbols.Value() >> Bit) & 1; }

  // Texts trimmed of surrounding blanks; the value, message and total texts get the
  // decimal separator of Settings before their last two characters when their symbol
  // bit (17, 9, 13) is set.
  std::string GetCountText() const;
  std::string GetValueText(const TFormatSettings& Settings = InvariantFormatSettings()) const;
  std::string GetMessageText(const TFormatSettings& Settings = InvariantFormatSettings()) const;
  std::string GetTotalText(const TFormatSettings& Settings = InvariantFormatSettings()) const;
  std::string GetCurrText() const;
};

// One count record of a stored count (13 bytes); also the front of a live count line.
struct TCountRecord4720 {
  uint8_t Typ;            // 0: empty slot
  TBigEndian16 Item;      // packed currency code
  TBigEndian24 Value;     // meaning depends on the type (see ToCountResult)
  TBigEndian32 SubTotal;  // not used by the conversion
  TBigEndian16 Count;
  uint8_t Version;
};

// A live count line (19 bytes).
struct TCountRecord4720Live {
  uint8_t Typ;
  TBigEndian16 Item;        // packed currency code
  TBigEndian24 DenomValue;
  TBigEndian32 SubTotal;
  TBigEndian16 Count;
  uint8_t Version;
  TBigEndian16 Content;     // package content
  uint8_t Handshake[4];

  static TCountRecord4720Live FromBytes(std::span<const uint8_t> Bytes);
  bool HasOKTrailer() const noexcept;
  std::string Currency() const { return UnpackCurrency(Item.Value()); }
};

// Live reference and bank (13 bytes).
struct TRefBankRecordLive {
  TBigEndian24 Reference;
  TBigEndian32 Bank;
  TBigEndian16 Item;  // packed currency code
  uint8_t Handshake[4];

  static TRefBankRecordLive FromBytes(std::span<const uint8_t> Bytes);
  bool HasOKTrailer() const noexcept;
  std::string Currency() const { return UnpackCurrency(Item.Value()); }
};

// The machine data (49 bytes), read from the scale's memory.
struct TDI4720MachineData {
  uint8_t Unused[31];
  uint8_t SummaryCount;  // counts stored in the scale
  uint8_t Unused2;
  TBigEndian16 Date0;
  uint8_t KeyConfig;
  uint8_t CVIConfig;
  TBigEndian16 Serial;
  TBigEndian16 Status;
  TBigEndian16 Version;
  TBigEndian16 OnTime;
  TBigEndian16 PowerUP;
  TBigEndian16 DisChrg;

  static TDI4720MachineData FromBytes(std::span<const uint8_t> Bytes);
  // The CC option counts as on when either bit of 0x30 is set.
  bool CCEnabled() const noexcept { return (CVIConfig & 0x30) != 0; }
};

struct TCountHeader4720 {
  uint8_t BlockID;
  TLittleEndian16 Date;  // bits 0-6 year - 2000, 7-10 month, 11-15 day
  TLittleEndian24 Time;  // bits 0-5 second, 6-11 minute, 12-16 hour
  uint8_t Unused;
  TBigEndian16 Reference;
};

struct TCountFooter4720 {
  uint8_t Unused;
  TLittleEndian32 Total;
  TLittleEndian24 Bank;
};

inline constexpr int CountRecordsPerBlock = 79;

// One count stored in the scale (1044 bytes).
struct TCountBlock4720 {
  TCountHeader4720 Header;
  TCountRecord4720 Records[CountRecordsPerBlock];
  TCountFooter4720 Footer;

  static TCountBlock4720 FromBytes(std::span<const uint8_t> Bytes);
  // The header's date and time, or nothing when they are not a valid date and time.
  std::optional<TDateTime> Timestamp() const;
  // The count dataset of this count (see CreateCountDataset). DeviceVersion is the
  // scale's firmware version; it decides how voucher and token amounts are read.
  IMemDataSet ToCountResult(double DeviceVersion) const;
};

static_assert(sizeof(TDI4720Display) == 40 && alignof(TDI4720Display) == 1);
static_assert(sizeof(TCountRecord4720) == 13 && sizeof(TCountRecord4720Live) == 19);
static_assert(sizeof(TRefBankRecordLive) == 13 && sizeof(TDI4720MachineData) == 49);
static_assert(sizeof(TCountHeader4720) == 9 && sizeof(TCountFooter4720) == 8);
static_assert(sizeof(TCountBlock4720) == 1044 && alignof(TCountBlock4720) == 1);

// The bytes of a record, for building replies and fixtures.
template <class TRecord>
std::array<uint8_t, sizeof(TRecord)> RecordBytes(const TRecord& Record) noexcept {
  std::array<uint8_t, sizeof(TRecord)> bytes;
  std::memcpy(bytes.data(), &Record, sizeof(TRecord));
  return bytes;
}

// ---- memory map ----------------------------------------------------------------------------

// Addresses in the scale's memory; -1 = absent. (`Donominations` is the scale's own spelling.)
struct TKVTMemoryLayout {
  int32_t Donominations = -1;
  int32_t Packages = -1;
  int32_t VouchersTokens = -1;
  int32_t Overlays = -1;
  int32_t BankRef = -1;
  int32_t RegionName = -1;
  int32_t DateTime = -1;
  friend bool operator==(const TKVTMemoryLayout&, const TKVTMemoryLayout&) = default;
};
inline constexpr uint32_t WeightTableImageSize = 0x8000;
inline constexpr uint32_t RegionNameAddress = 0x7FF0;
inline constexpr uint32_t DateTimeAddress = 0x7FF8;
// The region name: 8 single-byte characters from RegionNameAddress.
inline constexpr uint32_t RegionNameLength = DateTimeAddress - RegionNameAddress;
inline constexpr uint16_t MachineDataLength = 49;
inline constexpr uint16_t CountBlockLength = 1044;
inline constexpr uint16_t FirstCountAddress = 0x8031;

// ---- models --------------------------------------------------------------------------------

// The scale models, and what differs between them. One row per model, in the order of the
// enumeration; every other part of the program asks this table.
enum TScaleModel : uint8_t { sm4700, sm4710, sm4720 };
inline constexpr int ScaleModelCount = 3;

struct TScaleModelFacts {
  uint32_t DeviceCode;
  TKVTMemoryLayout Layout;
  uint16_t MachineDataAddress;
};
inline constexpr std::array<TScaleModelFacts, ScaleModelCount> ScaleModels = {{
    {4700, {0, 0x3CF0, 0x6BD0, -1, -1, 0x7FF0, 0x7FF8}, 0x7E00},
    {4710, {0, 0x36B0, 0x6590, 0x7C10, 0x7E90, 0x7FF0, 0x7FF8}, 0x8000},
    {4720, {0, 0x3CF0, -1, -1, -1, 0x7FF0, 0x7FF8}, 0x8000},
}};

constexpr bool ScaleModelTableIsSound() noexcept {
  constexpr uint32_t codes[ScaleModelCount] = {4700, 4710, 4720};
  for (int m = 0; m < ScaleModelCount; ++m) {
    const TScaleModelFacts& f = ScaleModels[std::size_t(m)];
    if (f.DeviceCode != codes[m]) return false;
    // The trailer of every table lies where the download reads it; the regular entries
    // and the package entries fit the table's image; the machine data lies behind it or
    // in the 4700's unused space below the trailer.
    if (f.Layout.RegionName != int32_t(RegionNameAddress) || f.Layout.DateTime != int32_t(DateTimeAddress)) return false;
    if (f.Layout.Donominations != 0 || f.Layout.Packages <= 0 || f.Layout.Packages >= int32_t(RegionNameAddress)) return false;
    if (f.MachineDataAddress + MachineDataLength > FirstCountAddress) return false;
  }
  return true;
}
static_assert(ScaleModelTableIsSound(), "the model table must follow the order of TScaleModel and fit the memory map");

constexpr std::optional<TScaleModel> ScaleModelOf(uint32_t DeviceCode) noexcept {
  for (int m = 0; m < ScaleModelCount; ++m)
    if (ScaleModels[std::size_t(m)].DeviceCode == DeviceCode) return static_cast<TScaleModel>(m);
  return std::nullopt;
}
// The layout of a device code (4700, 4710, 4720; every other code: all -1).
constexpr TKVTMemoryLayout MemoryLayoutOf(uint32_t DeviceCode) noexcept {
  const std::optional<TScaleModel> model = ScaleModelOf(DeviceCode);
  return model ? ScaleModels[*model].Layout : TKVTMemoryLayout{};
}
// Where the machine data lies: 0x7E00 on the 4700, 0x8000 on the 4710 and 4720, nothing else.
constexpr std::optional<uint16_t> MachineDataAddressOf(uint32_t DeviceCode) noexcept {
  const std::optional<TScaleModel> model = ScaleModelOf(DeviceCode);
  if (!model) return std::nullopt;
  return ScaleModels[*model].MachineDataAddress;
}

// The scale's USB identity: one vendor, a product id per generation of its electronics.
inline constexpr std::string_view ScaleUsbVendor = "04D8";
struct TScaleUsbProduct {
  std::string_view ProductID;
  std::string_view FoundText;  // logged when a port with this identity is found
};
inline constexpr std::array<TScaleUsbProduct, 2> ScaleUsbProducts = {{
    {"000A", "Vardane PIC24 VID/PID found."},
    {"000B", "Vardane ARM VID/PID found."},
}};
// The product of a port's USB identity when it is the scale's, else null.
constexpr const TScaleUsbProduct* ScaleUsbProductOf(std::string_view VendorID, std::string_view ProductID) noexcept {
  if (VendorID != ScaleUsbVendor) return nullptr;
  for (const TScaleUsbProduct& product : ScaleUsbProducts)
    if (product.ProductID == ProductID) return &product;
  return nullptr;
}

// ---- the count dataset ----------------------------------------------------------------------
// Shared by every source of counts: DataSet/UnitCountDataSet.h.


}  // namespace kvt
