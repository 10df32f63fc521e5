// The messages of the serial port service and the COM string of the connect message.
#include "Device/Serial/UnitSerialHandler.h"

#include <iterator>
#include <utility>

#include "DataSet/UnitFormat.h"
#include "Device/Serial/UnitSerialHandlerInternal.h"
#include "MessageSystem/UnitMessageLogging.h"

namespace kvt {

namespace {

// Each letter's index is its TSerialParity value, so COMString prints by indexing and SetCOMString
// parses by find: 'N' is at index 2, which is spNone.
constexpr std::string_view ParityLetters = "EMNO";  // in TSerialParity order
// SetCOMString compares the whole text after the parity letter against these, so "1.5" matches
// only exactly and "8N1 " with a trailing space is refused.
constexpr std::string_view StopBitTexts[] = {"1", "1.5", "2"};  // in TSerialStopBits order

[[noreturn]] void InvalidCOMString(std::string_view Text) {
  throw ESerialException(Format("Invalid serial COM string: [%s]", Text));
}

// SetByteSize and SetCOMString both check through here, so the 5..8 range is refused in the same
// way before any field is stored.
void CheckBits(TSerialBits Bits) {
  if (Bits < 5 || Bits > 8) throw ESerialRangeError(Format("Data bits out of range 5..8: [%d]", Bits));
}

}  // namespace

namespace serial {

// Where takes its default at the caller, so the logged location names the function that called
// Log, not this one.
void Log(TLogLevel Level, TLogCategory Category, const std::string& Text, std::source_location Where) {
  TLogging::LogMessage(Level, Category, 0, TLogText(Text, Where));
}

}  // namespace serial

namespace {

// The Linux counterparts, indexed by TSerialParity, TSerialStopBits, TSerialDTR and
// TSerialRTS; a value outside its enumeration gets the default the caller names.
constexpr platform::TParity LinuxParity[] = {platform::TParity::Even, platform::TParity::Mark, platform::TParity::None,
                                             platform::TParity::Odd};
constexpr platform::TStopBits LinuxStopBits[] = {platform::TStopBits::One, platform::TStopBits::OneAndHalf,
                                                 platform::TStopBits::Two};
constexpr platform::TDtrControl LinuxDtr[] = {platform::TDtrControl::Disable, platform::TDtrControl::Enable,
                                              platform::TDtrControl::Handshake};
constexpr platform::TRtsControl LinuxRts[] = {platform::TRtsControl::Disable, platform::TRtsControl::Enable,
                                              platform::TRtsControl::Handshake, platform::TRtsControl::Toggle};
// One entry per enumerator: adding an enumerator without its Linux entry stops the build instead
// of silently mapping to the default in LinuxValue.
static_assert(std::size(LinuxParity) == spOdd + 1 && std::size(LinuxStopBits) == ssTwo + 1 &&
              std::size(LinuxDtr) == sDTRHandshake + 1 && std::size(LinuxRts) == sRTSToggle + 1);

// The unsigned comparison keeps a value cast beyond the enumeration from reading past the table;
// such a value yields Default.
template <class T, std::size_t N>
T LinuxValue(const T (&Table)[N], unsigned Value, T Default) noexcept {
  return Value < N ? Table[Value] : Default;
}

}  // namespace

// Options with a termios counterpart become flags in Settings; the other four are only named in
// Unsupported for the log.
TSerialLineRequest SerialLineRequest(const TSerialLine& Line) {
  TSerialLineRequest request;
  platform::TLineSettings& s = request.Settings;
  s.baudRate = static_cast<uint32_t>(Line.BaudRate);
  s.dataBits = Line.ByteSize;
  s.parity = LinuxValue(LinuxParity, Line.Parity, platform::TParity::None);
  s.stopBits = LinuxValue(LinuxStopBits, Line.StopBits, platform::TStopBits::One);
  s.dtr = LinuxValue(LinuxDtr, Line.DTR, platform::TDtrControl::Disable);
  s.rts = LinuxValue(LinuxRts, Line.RTS, platform::TRtsControl::Disable);
  s.parityCheck = Line.Options.Contains(soParityChecking);
  s.ctsFlow = Line.Options.Contains(soOutxCtsFlow);
  s.dsrFlow = Line.Options.Contains(soOutxDsrFlow);
  s.dsrSensitivity = Line.Options.Contains(soDsrSensitivity);
  s.xonXoffOutput = Line.Options.Contains(soOutX);
  s.xonXoffInput = Line.Options.Contains(soInX);
  // The fixed list order fixes the text order, and a space goes only between names: with
  // DiscardNullBytes and AbortOnError set, Unsupported is "DiscardNullBytes AbortOnError".
  for (auto [option, name] : {std::pair{soTXContinueOnXoff, "TXContinueOnXoff"}, {soErrorChar, "ErrorChar"},
                              {soDiscardNullBytes, "DiscardNullBytes"}, {soAbortOnError, "AbortOnError"}}) {
    if (!Line.Options.Contains(option)) continue;
    if (!request.Unsupported.empty()) request.Unsupported += ' ';
    request.Unsupported += name;
  }
  return request;
}

// A value outside the enumeration, such as a cast byte, falls through the switch to "?".
const char* SerialEventName(TSerialEvent Event) noexcept {
  switch (Event) {
    case seConnectFailed: return "seConnectFailed";
    case seConnected: return "seConnected";
    case seDisconnect: return "seDisconnect";
    case seRXData: return "seRXData";
    case seTXData: return "seTXData";
  }
  return "?";
}

// High nibble first, with a space before every byte but the first: {0x4F, 0x0D} gives "4F 0D", and
// an empty span gives an empty string. The reservation of three characters per byte covers the
// text.
std::string SerialHexText(std::span<const uint8_t> Bytes) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(Bytes.size() * 3);
  for (uint8_t byte : Bytes) {
    if (!text.empty()) text += ' ';
    text += Digits[byte >> 4];
    text += Digits[byte & 0x0F];
  }
  return text;
}

// ---- TSerialConnectMessage -------------------------------------------------------------------

std::unique_ptr<TSerialConnectMessage> TSerialConnectMessage::CreateDefault(int32_t COMPort, int64_t ID,
                                                                            const TGUID& Sender,
                                                                            std::string_view COMString) {
  // If SetCOMString throws, the unique_ptr frees the half-built message and nothing is returned.
  auto message = std::make_unique<TSerialConnectMessage>();
  message->FID = ID;
  message->FSender = Sender;
  message->FCOMPort = COMPort;
  message->SetCOMString(COMString);
  return message;
}

void TSerialConnectMessage::SetByteSize(TSerialBits Bits) {
  CheckBits(Bits);
  FBits = Bits;
}

// Values outside their enumerations print as '?' instead of indexing past the tables. For example,
// 19200, 7, spEven and ssOneAndHalf give "19200 7E1.5".
std::string TSerialConnectMessage::COMString() const {
  const char parity = FParity < ParityLetters.size() ? ParityLetters[FParity] : '?';
  const std::string_view stop = FStopBits <= ssTwo ? StopBitTexts[FStopBits] : "?";
  return Format("%d %d%c%s", FBaudRate, FBits, parity, stop);
}

// A space is looked for first, then a comma, then a slash. At least three characters must follow
// the separator (digit, letter, stop bits). For "9600/8N1" the separator is at 4 and the size is
// 8, which is at least 4 + 4.
void TSerialConnectMessage::SetCOMString(std::string_view Text) {
  std::size_t separator = Text.find(' ');
  if (separator == std::string_view::npos) separator = Text.find(',');
  if (separator == std::string_view::npos) separator = Text.find('/');
  if (separator == std::string_view::npos || Text.size() < separator + 4) InvalidCOMString(Text);

  // Every part is parsed into locals and the fields are assigned only after the last check, so a
  // throw at any step leaves the message unchanged.
  const int32_t baudRate = StrToInt(Text.substr(0, separator));
  // Only one character is read for the data bits, so a two-digit value cannot pass.
  const char bitsDigit = Text[separator + 1];
  if (bitsDigit < '0' || bitsDigit > '9')
    throw EConvertError(Format("'%s' is not a valid integer value", Text.substr(separator + 1, 1)));
  const TSerialBits bits = bitsDigit - '0';
  CheckBits(bits);
  // Only upper-case E, M, N or O is found; the position found is cast directly to TSerialParity.
  const std::size_t parity = ParityLetters.find(Text[separator + 2]);
  if (parity == std::string_view::npos) InvalidCOMString(Text);
  const std::string_view stopText = Text.substr(separator + 3);
  std::size_t stop = 0;
  while (stop <= ssTwo && StopBitTexts[stop] != stopText) ++stop;
  if (stop > ssTwo) InvalidCOMString(Text);

  FBaudRate = baudRate;
  FBits = bits;
  FParity = static_cast<TSerialParity>(parity);
  FStopBits = static_cast<TSerialStopBits>(stop);
}

// ---- the other messages ------------------------------------------------------------------------

std::unique_ptr<TSerialDisconnectMessage> TSerialDisconnectMessage::CreateDefault(int32_t COMPort,
                                                                                  const TGUID& Sender) {
  auto message = std::make_unique<TSerialDisconnectMessage>();
  message->FCOMPort = COMPort;
  message->FSender = Sender;
  return message;
}

void TSerialWriteMessage::SendWriteMessage(std::span<const uint8_t> Data, int64_t ID) {
  // An empty payload sends no message, so the service never sees an empty write.
  if (Data.empty()) return;
  auto message = std::make_unique<TSerialWriteMessage>();
  message->FData.assign(Data.begin(), Data.end());
  message->FID = ID;
  MessageSystem().Send(std::move(message));
}

void TSerialWriteMessage::SendWriteMessage(std::string_view Data, int64_t ID) {
  // The string's bytes are reinterpreted as they are; no encoding conversion happens.
  SendWriteMessage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Data.data()), Data.size()), ID);
}

// Data is taken by value and moved into the message, so a caller passing an rvalue hands over its
// buffer without a copy.
void TSerialMessage::SendEventMessage(const TGUID& Receiver, TSerialEvent Event, std::vector<uint8_t> Data, int64_t ID,
                                      uint32_t Error) {
  auto message = std::make_unique<TSerialMessage>();
  message->FReceiver = Receiver;
  message->FEvent = Event;
  message->FData = std::move(Data);
  message->FID = ID;
  message->FLastError = Error;
  MessageSystem().Send(std::move(message));
}

}  // namespace kvt
