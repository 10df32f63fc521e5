// Enumeration names, encodings, the byte records and the memory map of the scale.
#include "Device/Scale/UnitDI4720HandlerModel.h"

#include <algorithm>
#include <cctype>

#include "DataSet/UnitStrings.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

namespace {

// Indexed by the enumerator's value, so the order must follow TDi4720Command exactly. A missing
// name leaves a null entry, which NameOf would return; an extra one does not compile.
constexpr const char* CommandNames[DI4720CommandCount] = {
    "cmdVersionSoftware", "cmdVersionWeightTable", "cmdDisplay",        "cmdLock",
    "cmdUnlock",          "cmdClearCount",         "cmdClearCurrentCount", "cmdEnableCC",
    "cmdDisableCC",       "cmdKeyPress",           "cmdGetData",        "cmdSetData",
    "cmdReset",           "cmdLiveCountStart",     "cmdLiveCountStop",  "cmdLiveCountError",
    "cmdResetState",      "cmdCountLine",          "cmdRefBank",        "cmdHardwareID",
    "cmdGetCount",        "cmdGetWeightTable",     "cmdGetMachineData", "cmdKeepLockedOn",
    "cmdKeepLockedOff",   "cmdCancelDownload",     "cmdWriteWeightTable"};

// Same rule as CommandNames, for TDI4720Key. KeyByName also scans this table, so its order decides
// which key a name finds.
constexpr const char* KeyNames[DI4720KeyCount] = {
    "kMENU", "kITEM",  "kCLR",    "kRIGHT", "kOK",  "kLEFT", "kPOWER", "kFunction_key",
    "kBACK", "kSEVEN", "kEIGHT",  "kNINE",  "kFOUR", "kFIVE", "kSIX",  "kONE",
    "kTWO",  "kTHREE", "kZERO",   "kDECIMAL", "kNEW", "kCUR",  "kPRINT", "kSCALE",
    "kBANK", "kSEND",  "kTARE",   "kREF",   "kMS",  "kTIME", "kNEXT",  "kMR"};

template <std::size_t N>
const char* NameOf(const char* const (&Names)[N], unsigned Value) noexcept {
  // The bound check makes any value at or past N return "?" instead of reading past the array.
  return Value < N ? Names[Value] : "?";
}

bool EqualNoCase(std::string_view A, std::string_view B) noexcept {
  // The size test comes first because the three-iterator std::equal reads as many characters of B
  // as A has. The cast to unsigned char keeps bytes above 0x7F out of std::tolower's undefined
  // range.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Nearest integer of N / D (D > 0), ties to the even one.
int64_t DivideRoundHalfEven(int64_t N, int64_t D) noexcept {
  // C++ division truncates toward zero, so for a negative N the remainder is negative too.
  int64_t q = N / D, r = N % D;
  // This turns q and r into floor division with r in 0..D-1. For example, N = -1250 and D = 100
  // becomes q = -13, r = 50, then rounds to -12.
  if (r < 0) r += D, --q;
  // Rounds up past the half, or at exactly half when q is odd. For example, 1350/100 gives q = 13,
  // r = 50, so the result is 14.
  if (2 * r > D || (2 * r == D && (q & 1))) ++q;
  return q;
}

// Counts every code unit up to a space as blank, including NUL and control characters.
bool IsBlank(char16_t c) noexcept { return c <= u' '; }

std::u16string TrimmedText(std::span<const uint8_t> Bytes) {
  std::u16string text = Utf8ToUtf16(ScaleText(Bytes));
  auto first = std::find_if_not(text.begin(), text.end(), IsBlank);
  // base() turns the reverse iterator into one past the last non-blank. When all are blank, first
  // is end and last is begin, so the empty result follows.
  auto last = std::find_if_not(text.rbegin(), text.rend(), IsBlank).base();
  return first < last ? std::u16string(first, last) : std::u16string();
}

std::string WithSeparator(std::span<const uint8_t> Bytes, bool Separate, const TFormatSettings& Settings) {
  std::u16string text = TrimmedText(Bytes);
  // The separator goes two characters from the end: "1234" becomes "12.34". A one-character text
  // gets it in front: "5" becomes ".5".
  if (Separate && !text.empty()) text.insert(text.size() < 2 ? 0 : text.size() - 2, 1, Settings.DecimalSeparator);
  return Utf16ToUtf8(text);
}

// Compares exactly the four bytes of OKTrailer, so Handshake must hold at least four bytes.
bool TrailerAt(const uint8_t* Handshake) noexcept { return std::equal(OKTrailer.begin(), OKTrailer.end(), Handshake); }

template <class TRecord>
TRecord RecordFrom(std::span<const uint8_t> Bytes, const char* Name) {
  // Longer spans are accepted and their extra bytes ignored. Only a short span raises the
  // assertion.
  if (Bytes.size() < sizeof(TRecord))
    RaiseAssertion(Format("%s needs %d bytes, got %d", Name, int(sizeof(TRecord)), int(Bytes.size())), DI4720Module);
  TRecord record;
  // The records are packed byte arrays, so a byte copy fills every field whatever the span's
  // alignment.
  std::memcpy(&record, Bytes.data(), sizeof(TRecord));
  return record;
}

}  // namespace

// ---- names ----------------------------------------------------------------------------------

const char* CommandName(TDi4720Command Command) noexcept { return NameOf(CommandNames, Command); }

const char* CommandStateName(TDI4720CommandState State) noexcept {
  // The order must follow TDI4720CommandState, as with CommandNames.
  static constexpr const char* names[] = {"csInProcess",        "csSuccess",           "csFailedOnDevice",
                                          "csFailedWrongState", "csFailedNotConnected", "csFailedData",
                                          "csFailedNoAnswer",   "csFailedCancelled"};
  return NameOf(names, State);
}

const char* MachineStateName(TDI4720MachineState State) noexcept {
  static constexpr const char* names[] = {"msDisconnected", "msReady", "msBusy"};
  return NameOf(names, State);
}

const char* ProtocolModeName(TProtocolMode Mode) noexcept {
  static constexpr const char* names[] = {"pm4720", "pm4700AndAbove", "pmUnknown"};
  return NameOf(names, Mode);
}

const char* KeyName(TDI4720Key Key) noexcept { return NameOf(KeyNames, Key); }

std::optional<TDI4720Key> KeyByName(std::string_view Name) noexcept {
  for (int i = 0; i < DI4720KeyCount; ++i) {
    std::string_view name = KeyNames[i];
    // Tries the full name, then the name without its first character. "menu" matches "MENU", and
    // the first match in table order wins.
    if (EqualNoCase(Name, name) || EqualNoCase(Name, name.substr(1))) return static_cast<TDI4720Key>(i);
  }
  return std::nullopt;
}

// ---- encodings --------------------------------------------------------------------------------

std::string UnpackCurrency(uint32_t Packed) {
  // Bit 15 is ignored. For 0x16B2 the groups are 5, 21 and 18, giving 'E', 'U' and 'R'.
  return {static_cast<char>(((Packed >> 10) & 0x1F) + 0x40), static_cast<char>(((Packed >> 5) & 0x1F) + 0x40),
          static_cast<char>((Packed & 0x1F) + 0x40)};
}

std::optional<uint16_t> PackCurrency(std::string_view Letters) noexcept {
  if (Letters.size() != 3) return std::nullopt;
  uint16_t packed = 0;
  for (char c : Letters) {
    const auto u = static_cast<unsigned char>(c);
    // Limiting letters to 0x40..0x5F keeps each value in 5 bits. The three shifts then fill bits
    // 14..0 and leave bit 15 clear. Lowercase letters are rejected.
    if (u < 0x40 || u > 0x5F) return std::nullopt;
    packed = static_cast<uint16_t>(packed << 5 | (u - 0x40));
  }
  return packed;
}

int64_t CodeMantissaThousandths(uint8_t Code) noexcept {
  static constexpr int64_t mantissa[16] = {-1000, 100, 200, 300, 400, 500, 600, -1000,
                                           800,   250, 125, -1000, -1000, -1000, -1000, -1000};
  // Masking the low nibble keeps the index within the 16 entries for every byte.
  return mantissa[Code & 0x0F];
}

int64_t CodePower(uint8_t Code) noexcept {
  // High nibble 6 is 10 000 000 (not 1 000 000), as the scale has it.
  static constexpr int64_t power[16] = {1, 10, 100, 1000, 10000, 100000, 10000000, 100000000,
                                        1000000000, -1, -1, -1, -1, -1, -1, -1};
  // A uint8_t shifted right by 4 is 0..15, so every code indexes the table.
  return power[Code >> 4];
}

double CodeValue(uint8_t Code) noexcept {
  // The product is taken in integers before the division. Code 0x21 gives 100 x 100 / 1000 = 10.0.
  // The marker entries give negative values.
  return static_cast<double>(CodeMantissaThousandths(Code) * CodePower(Code)) / 1000.0;
}

int64_t CoinCodeHundredths(uint8_t Code) noexcept {
  // value x 0.1 x 100 = mantissa/1000 x power x 10 = mantissa x power / 100.
  return DivideRoundHalfEven(CodeMantissaThousandths(Code) * CodePower(Code), 100);
}

int64_t NoteCodeHundredths(uint8_t Code) noexcept {
  // value x 10 x 100 = mantissa/1000 x power x 1000.
  return CodeMantissaThousandths(Code) * CodePower(Code);
}

std::string ItemTypeName(uint8_t Typ) {
  switch (Typ) {
    case ItemCoin: return "Coin";
    case ItemNote: return "Note";
    case ItemCup: return "Cup";
    case ItemTillcup: return "Tillcup";
    case ItemAutoroll: return "Autoroll";
    case ItemRoll: return "Roll";
    case ItemBag: return "Bag";
    case ItemAutobag: return "Autobag";
    case ItemBundle: return "Bundle";
    case ItemClip: return "Clip";
    case ItemSleeve: return "Sleeve";
    // Types 3 to 6 (voucher, token, CC) have no case here and come out as "T3" to "T6".
    default: return Format("T%d", Typ);
  }
}

uint8_t EncodeBcd(int Value) {
  // Checked before packing, since a value of 100 or more would not fit two nibbles.
  if (Value < 0 || Value > 99) RaiseAssertion(Format("BCD value out of range: %d", Value), DI4720Module);
  return static_cast<uint8_t>((Value / 10) << 4 | (Value % 10));
}

std::optional<TDateTime> DecodeBcdDateTime(std::span<const uint8_t> Bytes) {
  // Only the first six bytes are read. Nibbles above 9 decode to larger numbers and are left for
  // TryEncodeDate and TryEncodeTime to reject.
  if (Bytes.size() < 6) return std::nullopt;
  TDateTime date, time;
  if (!TryEncodeDate(2000 + DecodeBcd(Bytes[0]), DecodeBcd(Bytes[1]), DecodeBcd(Bytes[2]), date) ||
      !TryEncodeTime(DecodeBcd(Bytes[3]), DecodeBcd(Bytes[4]), DecodeBcd(Bytes[5]), 0, time))
    return std::nullopt;
  return date + time;
}

std::array<uint8_t, 6> EncodeBcdDateTime(TDateTime Value) {
  TDateParts date;
  TTimeParts time;
  DecodeDateTime(Value, date, time);
  // A year outside 2000..2099 puts Year - 2000 outside 0..99, so EncodeBcd raises the assertion.
  return {EncodeBcd(date.Year - 2000), EncodeBcd(date.Month), EncodeBcd(date.Day),
          EncodeBcd(time.Hour),        EncodeBcd(time.Minute), EncodeBcd(time.Second)};
}

std::string FormatHundredths(int64_t Hundredths) {
  // Negating in unsigned arithmetic keeps the smallest int64_t from overflowing. For example, -125
  // gives magnitude 125 and the text "-1.25".
  const uint64_t magnitude = Hundredths < 0 ? 0 - static_cast<uint64_t>(Hundredths) : static_cast<uint64_t>(Hundredths);
  return Format("%s%u.%02u", Hundredths < 0 ? "-" : "", magnitude / 100, magnitude % 100);
}

std::string VoucherName(uint8_t Typ, uint32_t Amount, uint32_t Count, double FirmwareVersion) {
  // Older firmware reports the sum of all pieces, so it is divided by Count. Amount 1000 with
  // Count 2 on firmware 2.0 gives "V-5.00". A zero Count divides by 1 instead.
  const double divisor = FirmwareVersion > 2.019 || Count == 0 ? 1.0 : static_cast<double>(Count);
  // Any Typ other than ItemVoucher is named with "T-".
  return (Typ == ItemVoucher ? "V-" : "T-") + FloatToStrFixed(static_cast<double>(Amount) / 100.0 / divisor, 2);
}

std::string ScaleText(std::span<const uint8_t> Bytes) {
  std::u16string text;
  text.reserve(Bytes.size());
  // Each byte becomes exactly one UTF-16 unit, which is why the reservation equals the byte count.
  for (uint8_t b : Bytes) text.push_back(Windows1252ToUnicode(b));
  return Utf16ToUtf8(text);
}

// ---- records ------------------------------------------------------------------------------------

TDI4720Display TDI4720Display::FromBytes(std::span<const uint8_t> Bytes) {
  return RecordFrom<TDI4720Display>(Bytes, "TDI4720Display");
}
bool TDI4720Display::HasOKTrailer() const noexcept { return TrailerAt(Handshake); }
std::string TDI4720Display::GetCountText() const { return Utf16ToUtf8(TrimmedText(CountText)); }
std::string TDI4720Display::GetValueText(const TFormatSettings& Settings) const {
  // The separator is inserted only when display symbol bit 17 is set. Bits 9 and 13 gate the
  // message and total texts below.
  return WithSeparator(ValueText, Symbol(17), Settings);
}
std::string TDI4720Display::GetMessageText(const TFormatSettings& Settings) const {
  return WithSeparator(MessageText, Symbol(9), Settings);
}
std::string TDI4720Display::GetTotalText(const TFormatSettings& Settings) const {
  return WithSeparator(TotalText, Symbol(13), Settings);
}
std::string TDI4720Display::GetCurrText() const { return Utf16ToUtf8(TrimmedText(CurrText)); }

TCountRecord4720Live TCountRecord4720Live::FromBytes(std::span<const uint8_t> Bytes) {
  return RecordFrom<TCountRecord4720Live>(Bytes, "TCountRecord4720Live");
}
bool TCountRecord4720Live::HasOKTrailer() const noexcept { return TrailerAt(Handshake); }

TRefBankRecordLive TRefBankRecordLive::FromBytes(std::span<const uint8_t> Bytes) {
  return RecordFrom<TRefBankRecordLive>(Bytes, "TRefBankRecordLive");
}
bool TRefBankRecordLive::HasOKTrailer() const noexcept { return TrailerAt(Handshake); }

TDI4720MachineData TDI4720MachineData::FromBytes(std::span<const uint8_t> Bytes) {
  return RecordFrom<TDI4720MachineData>(Bytes, "TDI4720MachineData");
}

// Needs at least CountBlockLength (1044) bytes, for example one count slot read from
// GetStartOfCount.
TCountBlock4720 TCountBlock4720::FromBytes(std::span<const uint8_t> Bytes) {
  return RecordFrom<TCountBlock4720>(Bytes, "TCountBlock4720");
}

}  // namespace kvt
