// The messages of the serial port service without a port: COM strings, defaults, the
// write message's empty payload, the hexadecimal log form.
#include <gtest/gtest.h>

#include "DataSet/UnitFormat.h"
#include "Device/SerialTestSupport.h"

namespace kvt::test {
namespace {

// readBack is COMString() after parsing, always the rate, a space, then bits, parity and stop
// bits. A null readBack marks a text that must throw.
TEST(SerialCOMString, ParsesSlashCommaAndSpaceAlike) {
  struct TCase {
    const char* text;
    int32_t baud;
    TSerialBits bits;
    TSerialParity parity;
    TSerialStopBits stop;
    const char* readBack;
  };
  const TCase cases[] = {
      {"9600/8N1", 9600, 8, spNone, ssOne, "9600 8N1"},
      {"9600,8N1", 9600, 8, spNone, ssOne, "9600 8N1"},
      {"9600 8N1", 9600, 8, spNone, ssOne, "9600 8N1"},
      {"19200 7E2", 19200, 7, spEven, ssTwo, "19200 7E2"},
      {"4800,8O1.5", 4800, 8, spOdd, ssOneAndHalf, "4800 8O1.5"},
      {"1200/5M1", 1200, 5, spMark, ssOne, "1200 5M1"},
      // The first space wins over a comma or slash.
      {"300 6N2/x", 0, 0, spNone, ssOne, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TSerialConnectMessage m;
    if (!c.readBack) {
      EXPECT_THROW(m.SetCOMString(c.text), ESerialException);
      continue;
    }
    m.SetCOMString(c.text);
    EXPECT_EQ(m.BaudRate(), c.baud);
    EXPECT_EQ(m.ByteSize(), c.bits);
    EXPECT_EQ(m.Parity(), c.parity);
    EXPECT_EQ(m.Stopbits(), c.stop);
    EXPECT_EQ(m.COMString(), c.readBack);
  }
}

// Each malformed text throws one of three types and keeps the earlier settings. Only
// ESerialException carries the text in brackets.
TEST(SerialCOMString, RefusesMalformedTextsAndChangesNothing) {
  enum TError { Invalid, Range, Conversion };
  struct TCase {
    const char* text;
    TError error;
  };
  const TCase cases[] = {
      {"9600/8n1", Invalid},   // parity letters are upper case
      {"9600/8N3", Invalid},   // no such stop bits
      {"9600/8N", Invalid},    // too short
      {"9600", Invalid},       // no separator
      {"9600-8N1", Invalid},   // not a separator
      {"", Invalid},
      {"9600/8N1.5x", Invalid},
      {"9600/9N1", Range},     // nine data bits
      {"9600/4N1", Range},
      {"fast/8N1", Conversion},
      {"9600/xN1", Conversion},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    TSerialConnectMessage m;
    // Known settings before the bad text, so the final check can see that nothing changed.
    m.SetCOMString("19200 7E2");
    try {
      m.SetCOMString(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ESerialException& e) {
      EXPECT_EQ(c.error, Invalid);
      EXPECT_EQ(std::string(e.what()), "Invalid serial COM string: [" + std::string(c.text) + "]");
    } catch (const ESerialRangeError&) {
      EXPECT_EQ(c.error, Range);
    } catch (const EConvertError&) {
      EXPECT_EQ(c.error, Conversion);
    }
    EXPECT_EQ(m.COMString(), "19200 7E2");
  }
}

// A default message differs from a new TSerial: DTR and RTS are disabled. Its limits follow the
// same rule as TSerial's, with XOn at three quarters and XOff at half of 8192 (6144 and 4096).
TEST(SerialConnectMessage, DefaultsAndCreateDefault) {
  const TSerialConnectMessage plain;
  EXPECT_EQ(plain.FReceiver, SID_SERIAL);
  EXPECT_EQ(plain.COMPort(), 1);
  EXPECT_EQ(plain.COMString(), "9600 8N1");
  EXPECT_EQ(plain.DTR(), sDTRDisable);
  EXPECT_EQ(plain.RTS(), sRTSDisable);
  EXPECT_EQ(plain.RxBufferSize(), 8192);
  EXPECT_EQ(plain.TxBufferSize(), 8192);
  EXPECT_EQ(plain.XOnLimit(), 6144);
  EXPECT_EQ(plain.XOffLimit(), 4096);
  EXPECT_TRUE(plain.Options().Empty());

  const TGUID sender = NewGUID();
  // CreateDefault stores the comma form in its space form and throws on a string without a
  // separator.
  const auto m = TSerialConnectMessage::CreateDefault(7, 0x1234567890LL, sender, "19200,7E2");
  EXPECT_EQ(m->FReceiver, SID_SERIAL);
  EXPECT_EQ(m->FSender, sender);
  EXPECT_EQ(m->COMPort(), 7);
  EXPECT_EQ(m->ID(), 0x1234567890LL);
  EXPECT_EQ(m->COMString(), "19200 7E2");
  EXPECT_THROW(TSerialConnectMessage::CreateDefault(7, 1, sender, "9600"), ESerialException);

  // Clone keeps both the line settings and the sender.
  const auto copy = m->Clone();
  EXPECT_EQ(static_cast<TSerialConnectMessage&>(*copy).COMString(), "19200 7E2");
  EXPECT_EQ(static_cast<TSerialConnectMessage&>(*copy).FSender, sender);

  TSerialConnectMessage bits;
  // The message's setter throws ESerialRangeError for nine bits, and five is accepted.
  EXPECT_THROW(bits.SetByteSize(9), ESerialRangeError);
  bits.SetByteSize(5);
  EXPECT_EQ(bits.ByteSize(), 5);
}

TEST(SerialOptions, SetOperations) {
  TSerialOptions options{soOutX, soInX};
  EXPECT_TRUE(options.Contains(soOutX));
  EXPECT_FALSE(options.Contains(soAbortOnError));
  options.Include(soAbortOnError);
  options.Exclude(soOutX);
  EXPECT_EQ(options, (TSerialOptions{soInX, soAbortOnError}));
}

// Two upper-case hex digits per byte, one space between bytes, none at the end. An empty span
// gives an empty string.
TEST(SerialHexText, TwoUpperCaseDigitsPerByte) {
  const uint8_t ok[] = {'O', 'K', '\r', '\n'};
  EXPECT_EQ(SerialHexText(ok), "4F 4B 0D 0A");
  const uint8_t edges[] = {0x00, 0xFF, 0xA5};
  EXPECT_EQ(SerialHexText(edges), "00 FF A5");
  EXPECT_EQ(SerialHexText({}), "");
}

// The part is the text after the marker: four characters in these IDs, fewer when the string ends
// first, and empty when the marker is missing.
TEST(SerialHardwareID, VidAndPidFollowTheirMarkers) {
  EXPECT_EQ(HardwareIDPart("USB\\VID_04D8&PID_000A", "VID_"), "04D8");
  EXPECT_EQ(HardwareIDPart("USB\\VID_04D8&PID_000A", "PID_"), "000A");
  EXPECT_EQ(HardwareIDPart("USB\\VID_04D8", "PID_"), "");
  EXPECT_EQ(HardwareIDPart("", "VID_"), "");
  EXPECT_EQ(HardwareIDPart("USB\\VID_04", "VID_"), "04");
}

// A stand-in for the service that counts what reaches SID_SERIAL.
class TWriteCatcher : public TMessageHandler {
public:
  // Declaring SID_SERIAL routes messages addressed to the serial service here, and the write
  // message is registered to ProcessSerialWriteMessage.
  TWriteCatcher() {
    DeclareServiceIDs({SID_SERIAL});
    KVT_PROCESS(SerialWriteMessage);
  }
  void ProcessSerialWriteMessage(TSerialWriteMessage& M) { Writes.emplace_back(M.ID(), M.Data()); }
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> Writes;
};

using SerialWriteMessage = TBusTest;

// Empty payloads of both overloads send nothing. The third call passes an explicit length of 5, so
// its zero byte and 0xFF stay in the payload.
TEST_F(SerialWriteMessage, EmptyPayloadSendsNothing) {
  auto catcher = TMessageHandler::CreateAndAttach<TWriteCatcher>(FBus->MainThreadEndPoint());
  TSerialWriteMessage::SendWriteMessage(std::span<const uint8_t>(), 5);
  TSerialWriteMessage::SendWriteMessage(std::string_view(), 5);
  TSerialWriteMessage::SendWriteMessage(std::string_view("\x24MS\x00\xFF", 5), 6);
  const uint8_t bytes[] = {1, 2};
  TSerialWriteMessage::SendWriteMessage(bytes, 7);
  Pump();
  // Only IDs 6 and 7 arrive, in the order they were sent.
  ASSERT_EQ(catcher->Writes.size(), 2u);
  EXPECT_EQ(catcher->Writes[0].first, 6);
  EXPECT_EQ(catcher->Writes[0].second, (std::vector<uint8_t>{0x24, 'M', 'S', 0x00, 0xFF}));
  EXPECT_EQ(catcher->Writes[1].first, 7);
  EXPECT_EQ(catcher->Writes[1].second, (std::vector<uint8_t>{1, 2}));
  // The catcher detaches before the fixture's bus goes away.
  catcher->Detach();
}

}  // namespace
}  // namespace kvt::test
