// The scale's records and encodings, and the conversion of a stored count, against the
// protocol's worked examples.
#include <gtest/gtest.h>

#include <cstring>

#include "DeviceTestSupport.h"

namespace kvt::test {
namespace {

TEST(DI4720Encodings, ByteGroupsKeepTheirByteOrder) {
  TBigEndian24 be{{0x01, 0x02, 0x03}};
  TLittleEndian24 le{{0x01, 0x02, 0x03}};
  EXPECT_EQ(be.Value(), 0x010203u);
  EXPECT_EQ(le.Value(), 0x030201u);
  TLittleEndian32 total{};
  total.SetValue(0xA1B2C3D4);
  EXPECT_EQ(std::vector<uint8_t>(total.Data, total.Data + 4), Bytes({0xD4, 0xC3, 0xB2, 0xA1}));
  TBigEndian16 word{};
  word.SetValue(0x16B2);
  EXPECT_EQ(std::vector<uint8_t>(word.Data, word.Data + 2), Bytes({0x16, 0xB2}));
}

// Three letters are packed five bits each, with A as 1 and the first letter highest. GBP is 7<<10
// | 2<<5 | 16, and EUR gives 5<<10 | 21<<5 | 18 = 0x16B2. Zero unpacks to three '@', the character
// just before 'A'.
TEST(DI4720Encodings, PackedCurrency) {
  EXPECT_EQ(UnpackCurrency(0x16B2), "EUR");
  EXPECT_EQ(UnpackCurrency(0), "@@@");
  EXPECT_EQ(PackCurrency("EUR"), 0x16B2);
  EXPECT_EQ(PackCurrency("GBP"), uint16_t(7 << 10 | 2 << 5 | 16));
  // Packing refuses anything but exactly three upper-case letters and returns an empty result
  // instead of a code.
  for (const char* bad : {"EU", "EURO", "eur", "E1R"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PackCurrency(bad));
  }
}

// One code byte yields both a coin value and a note value in hundredths. The note value is 100
// times the coin value before rounding, so only the coin value of a code that falls between whole
// hundredths is rounded.
TEST(DI4720Encodings, DenominationCodeBytes) {
  struct TCase {
    uint8_t Code;
    int64_t Coin, Note;
  };
  const TCase cases[] = {
      {0x15, 50, 5000},            // 0.50 coin, 50 note
      {0x25, 500, 50000},          // 5.00 coin, 500 note
      {0x01, 1, 100},              // 0.01 coin, 1 note
      {0x1A, 12, 1250},            // 0.125 x 10 as a coin is 12.5 hundredths: ties to even give 12
      {0x3A, 1250, 125000},        // 0.125 x 1000
      {0x19, 25, 2500},            // 0.25 x 10
      {0x61, 10000000, 1000000000}, // high nibble 6 is 10 000 000
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(CoinCodeHundredths(c.Code), c.Coin);
    EXPECT_EQ(NoteCodeHundredths(c.Code), c.Note);
  }
  // With high nibble 2, mantissa A lands on a whole 125 hundredths, so no rounding happens.
  EXPECT_EQ(CoinCodeHundredths(0x2A), 125);  // 12.5 x 10 hundredths is exact
  EXPECT_EQ(CodeValue(0x15), 5.0);
  // A code with low nibble 0 has no value; CodeValue signals it with a negative number rather than
  // an exception.
  EXPECT_LT(CodeValue(0x10), 0);  // a mantissa that does not occur
}

// Known type bytes map to names; any other byte, including 0, becomes 'T' followed by its decimal
// value.
TEST(DI4720Encodings, ItemTypeNames) {
  EXPECT_EQ(ItemTypeName(1), "Coin");
  EXPECT_EQ(ItemTypeName(2), "Note");
  EXPECT_EQ(ItemTypeName(247), "Cup");
  EXPECT_EQ(ItemTypeName(250), "Roll");
  EXPECT_EQ(ItemTypeName(255), "Sleeve");
  EXPECT_EQ(ItemTypeName(3), "T3");
  EXPECT_EQ(ItemTypeName(0), "T0");
}

// Six BCD bytes hold a two-digit year (read here as 20xx), then month, day, hour, minute and
// second. Decoding checks the calendar: 29 February 2024 passes, while 30 February, month 13 and
// an all-zero date give no value.
TEST(DI4720Encodings, BcdDatesAndAmounts) {
  auto date = DecodeBcdDateTime(Bytes({0x24, 0x02, 0x29, 0x10, 0x30, 0x00}));
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, EncodeDateTime(2024, 2, 29, 10, 30, 0));
  EXPECT_FALSE(DecodeBcdDateTime(Bytes({0x24, 0x02, 0x30, 0x10, 0x30, 0x00})));
  EXPECT_FALSE(DecodeBcdDateTime(Bytes({0x24, 0x13, 0x01, 0, 0, 0})));
  EXPECT_FALSE(DecodeBcdDateTime(Bytes({0, 0, 0, 0, 0, 0})));
  const auto encoded = EncodeBcdDateTime(EncodeDateTime(2023, 11, 20, 14, 15, 59));
  EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.end()), Bytes({0x23, 0x11, 0x20, 0x14, 0x15, 0x59}));
  // Encoding the year 2100 raises the assertion instead of returning bytes.
  EXPECT_THROW(EncodeBcdDateTime(EncodeDate(2100, 1, 1)), EMessageSystemAssertion);

  // Hundredths print with two decimals, a leading 0 below one unit, and the sign in front.
  EXPECT_EQ(FormatHundredths(50), "0.50");
  EXPECT_EQ(FormatHundredths(50000), "500.00");
  EXPECT_EQ(FormatHundredths(5), "0.05");
  EXPECT_EQ(FormatHundredths(-125), "-1.25");
}

// Lookup by name accepts the name with or without its 'k' prefix and in any case; an unknown name
// gives an empty result. The other enum names come back spelled as in code.
TEST(DI4720Encodings, KeyNames) {
  EXPECT_STREQ(KeyName(kMENU), "kMENU");
  EXPECT_STREQ(KeyName(kMR), "kMR");
  EXPECT_EQ(KeyByName("kOK"), kOK);
  EXPECT_EQ(KeyByName("ok"), kOK);
  EXPECT_EQ(KeyByName("function_key"), kFunction_key);
  EXPECT_FALSE(KeyByName("kNOPE"));
  EXPECT_STREQ(ProtocolModeName(pm4700AndAbove), "pm4700AndAbove");
  EXPECT_STREQ(CommandName(cmdKeepLockedOff), "cmdKeepLockedOff");
}

// Builds a display frame: every byte is a space first, so each text is left-aligned and padded
// with spaces. A text longer than its field is cut to the field width with no terminator. The
// handshake carries the OK trailer, so HasOKTrailer holds.
TDI4720Display MakeDisplay(const char* Count, const char* Value, const char* Message, const char* Total,
                           uint32_t Symbols) {
  TDI4720Display d;
  std::memset(&d, ' ', sizeof d);
  auto put = [](uint8_t* field, std::size_t width, const char* text) { std::memcpy(field, text, std::min(width, std::strlen(text))); };
  put(d.CountText, 4, Count);
  put(d.ValueText, 7, Value);
  put(d.MessageText, 10, Message);
  put(d.TotalText, 9, Total);
  put(d.CurrText, 3, "EUR");
  d.Symbols.SetValue(Symbols);
  std::memcpy(d.Handshake, OKTrailer.data(), 4);
  return d;
}

// The getters trim the padding. A set symbol bit inserts the decimal separator before the last two
// digits of its text: 1250 becomes 12.50 and 99950 becomes 999.50.
TEST(DI4720Display, TextsAreTrimmedAndGetTheirSeparator) {
  const TDI4720Display plain = MakeDisplay("  12", "   1250", "READY", "    99950", 0);
  EXPECT_EQ(plain.GetCountText(), "12");
  EXPECT_EQ(plain.GetValueText(), "1250");
  EXPECT_EQ(plain.GetMessageText(), "READY");
  EXPECT_EQ(plain.GetTotalText(), "99950");
  EXPECT_EQ(plain.GetCurrText(), "EUR");
  EXPECT_TRUE(plain.HasOKTrailer());

  const TDI4720Display marked = MakeDisplay("  12", "   1250", "     50", "    99950", 1u << 17 | 1u << 9 | 1u << 13);
  EXPECT_EQ(marked.GetValueText(), "12.50");
  EXPECT_EQ(marked.GetMessageText(), ".50");  // two digits or fewer: the separator leads
  EXPECT_EQ(marked.GetTotalText(), "999.50");
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  // The separator comes from the format settings passed in; without them a point is used.
  EXPECT_EQ(marked.GetValueText(comma), "12,50");

  // Each text has its own symbol bit.
  const TDI4720Display valueOnly = MakeDisplay("1", "1250", "50", "99950", 1u << 17);
  // Bit 17 belongs to the value text. With it alone, message and total keep their plain digits,
  // and an empty value text stays empty despite the bit.
  EXPECT_EQ(valueOnly.GetValueText(), "12.50");
  EXPECT_EQ(valueOnly.GetMessageText(), "50");
  EXPECT_EQ(valueOnly.GetTotalText(), "99950");
  EXPECT_EQ(MakeDisplay("", "", "", "", 1u << 17).GetValueText(), "");
}

TEST(DI4720Records, LiveRecordsReadFromBytes) {
  // Coin 0.50 EUR: value 50, subtotal 2000, count 40, version 1, content 0.
  const auto line = WithTrailer(Bytes({0x01, 0x16, 0xB2, 0x00, 0x00, 0x32, 0x00, 0x00, 0x07, 0xD0, 0x00, 0x28, 0x01, 0x00, 0x00}));
  // The bytes traced: type 01, currency 16 B2, value 00 00 32 (50, three bytes big-endian),
  // subtotal 00 00 07 D0 (2000), count 00 28 (40), version 01, two content bytes, then the
  // four-byte trailer, 19 bytes in all.
  const TCountRecord4720Live record = TCountRecord4720Live::FromBytes(line);
  EXPECT_EQ(record.Typ, 1);
  EXPECT_EQ(record.Currency(), "EUR");
  EXPECT_EQ(record.DenomValue.Value(), 50u);
  EXPECT_EQ(record.SubTotal.Value(), 2000u);
  EXPECT_EQ(record.Count.Value(), 40u);
  EXPECT_EQ(record.Version, 1);
  EXPECT_TRUE(record.HasOKTrailer());
  // A line one byte short of the 19 is refused with an assertion rather than read past its end.
  EXPECT_THROW(TCountRecord4720Live::FromBytes(std::span(line).first(18)), EMessageSystemAssertion);

  // Reference 00 04 B3 is 1203, bank 00 00 00 03 is 3, and the currency follows as EUR.
  const auto refBank = WithTrailer(Bytes({0x00, 0x04, 0xB3, 0x00, 0x00, 0x00, 0x03, 0x16, 0xB2}));
  const TRefBankRecordLive rb = TRefBankRecordLive::FromBytes(refBank);
  EXPECT_EQ(rb.Reference.Value(), 1203u);
  EXPECT_EQ(rb.Bank.Value(), 3u);
  EXPECT_EQ(rb.Currency(), "EUR");

  // A 49-byte machine record with only the fields under test set. Byte 31 is the summary count,
  // byte 36 decides CC (0x20 reads as enabled, 0x0F as disabled), and bytes 37 and 38 are the
  // serial, big-endian 0x04D2 = 1234.
  std::vector<uint8_t> machine(49, 0);
  machine[31] = 7;
  machine[36] = 0x20;
  machine[37] = 0x04, machine[38] = 0xD2;
  const TDI4720MachineData data = TDI4720MachineData::FromBytes(machine);
  EXPECT_EQ(data.SummaryCount, 7);
  EXPECT_TRUE(data.CCEnabled());
  EXPECT_EQ(data.Serial.Value(), 1234u);
  machine[36] = 0x0F;
  EXPECT_FALSE(TDI4720MachineData::FromBytes(machine).CCEnabled());
}

// Each model has its own map, and -1 marks a region the model lacks. Device code 0 gives the empty
// layout, 4730 gets no packages region, and code 0 has no machine data address.
TEST(DI4720MemoryMap, LayoutsByDeviceCode) {
  EXPECT_EQ(MemoryLayoutOf(4700), (TKVTMemoryLayout{0, 0x3CF0, 0x6BD0, -1, -1, 0x7FF0, 0x7FF8}));
  EXPECT_EQ(MemoryLayoutOf(4710), (TKVTMemoryLayout{0, 0x36B0, 0x6590, 0x7C10, 0x7E90, 0x7FF0, 0x7FF8}));
  EXPECT_EQ(MemoryLayoutOf(4720), (TKVTMemoryLayout{0, 0x3CF0, -1, -1, -1, 0x7FF0, 0x7FF8}));
  EXPECT_EQ(MemoryLayoutOf(0), TKVTMemoryLayout{});
  EXPECT_EQ(MemoryLayoutOf(4730).Packages, -1);
  EXPECT_EQ(MachineDataAddressOf(4700), 0x7E00);
  EXPECT_EQ(MachineDataAddressOf(4720), 0x8000);
  EXPECT_FALSE(MachineDataAddressOf(0));
}

// ---- stored counts -----------------------------------------------------------------------------

TCountBlock4720 EmptyBlock() {
  // Zeroing leaves every slot with type 0, which the conversion skips, and leaves a header date
  // that decodes to no timestamp.
  TCountBlock4720 block;
  std::memset(&block, 0, sizeof block);
  return block;
}

// Fills one record slot. The currency must be one PackCurrency accepts, since its result is
// dereferenced.
void SetRecord(TCountBlock4720& Block, int Slot, uint8_t Typ, uint32_t Value, uint16_t Count, uint8_t Version = 1,
               const char* Currency = "EUR") {
  TCountRecord4720& r = Block.Records[Slot];
  r.Typ = Typ;
  r.Item.SetValue(*PackCurrency(Currency));
  r.Value.SetValue(Value);
  r.Count.SetValue(Count);
  r.Version = Version;
}

// Rows are found by field 0, the ID: fixed rows by their CountRow constants, record rows by their
// slot number.
TMemRecord* Row(const IMemDataSet& Ds, int32_t Id) { return Ds->ByInteger(0, Id); }
std::string Name(const IMemDataSet& Ds, int32_t Id) { return Row(Ds, Id)->GetUtf8FieldC(cfName); }

TEST(DI4720CountDataset, CreatedWithItsFixedRows) {
  const TDateTime when = EncodeDateTime(2024, 5, 21, 10, 30, 15);
  IMemDataSet ds = CreateCountDataset(when);
  EXPECT_EQ(ds->GetName(), "Count");
  EXPECT_EQ(ds->GetTimestamp(), when);
  ASSERT_EQ(ds->GetFieldCount(), 8);
  EXPECT_EQ(ds->GetFieldName(cfPackageCount), "PackageCount");
  EXPECT_EQ(ds->GetFieldType(cfDenom), mftInt64);
  ASSERT_EQ(ds->GetRecordCount(), 4);
  EXPECT_EQ(ds->First()->GetIntField(cfID), CountRowCurrency);
  EXPECT_EQ(Name(ds, CountRowCurrency), "???");
  EXPECT_TRUE(Row(ds, CountRowCurrency)->GetNull(cfCount));
  for (auto [id, name] : {std::pair{CountRowReference, "Reference"}, {CountRowTotal, "Total"}, {CountRowBank, "Bank"}}) {
    EXPECT_EQ(Name(ds, id), name);
    EXPECT_EQ(Row(ds, id)->GetIntField(cfCount), 0);
    EXPECT_TRUE(Row(ds, id)->GetNull(cfManual));
  }
}

TEST(DI4720CountDataset, StoredCountWorkedExamples) {
  TCountBlock4720 block = EmptyBlock();
  // Packed date: year minus 2000 in the low seven bits, month from bit 7, day from bit 11. Packed
  // time: seconds in the low six bits, minutes from bit 6, hours from bit 12. Together they give
  // 2024-05-21 10:30:15.
  block.Header.Date.SetValue(24 | 5 << 7 | 21 << 11);
  block.Header.Time.SetValue(15 | 30 << 6 | 10 << 12);
  block.Header.Reference.SetValue(1201);
  block.Footer.Total.SetValue(123456);
  block.Footer.Bank.SetValue(3);
  SetRecord(block, 0, 1, 0x15, 62);              // coin 0.50
  SetRecord(block, 1, 2, 0x25, 4, 2);            // note 500, version 2
  SetRecord(block, 2, 250, 0x002815, 3);         // roll of 40 x 0.50
  SetRecord(block, 3, 250, 0x05, 1);             // roll of 0.05
  SetRecord(block, 4, 5, 4590, 12);              // CC entry
  SetRecord(block, 5, 5, 0, 3);                  // CC entry without amount: removed
  SetRecord(block, 7, 1, 0x1A, 1, 1, "GBP");     // 0.125 x 10 coin; the last record decides the currency
  // The argument is the firmware version. Traced results: a roll value's upper byte 0x28 is the
  // package count 40 and its code 0x15 the 0.50 denomination. A type 5 entry keeps its amount as
  // Denom and is named CC plus its count, while one with amount 0 gets no row. Slot 6 stays type
  // 0, so six record rows follow the four fixed ones.
  const IMemDataSet ds = block.ToCountResult(2.02);

  EXPECT_EQ(ds->GetTimestamp(), EncodeDateTime(2024, 5, 21, 10, 30, 15));
  EXPECT_EQ(Name(ds, CountRowCurrency), "GBP");
  EXPECT_EQ(Row(ds, CountRowReference)->GetIntField(cfCount), 1201);
  EXPECT_EQ(Row(ds, CountRowTotal)->GetIntField(cfCount), 123456);
  EXPECT_EQ(Row(ds, CountRowBank)->GetIntField(cfCount), 3);

  struct TExpect {
    int Slot;
    int64_t Denom;
    const char* Name;
  };
  for (const TExpect& e : {TExpect{0, 50, "0.50"}, {1, 50000, "500.00"}, {2, 50, "Roll_0.50"}, {3, 5, "Roll_0.05"},
                           {4, 4590, "CC12"}, {7, 12, "0.12"}}) {
    SCOPED_TRACE(e.Slot);
    TMemRecord* row = Row(ds, e.Slot);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->GetInt64Field(cfDenom), e.Denom);
    EXPECT_EQ(row->GetUtf8FieldC(cfName), e.Name);
  }
  EXPECT_EQ(Row(ds, 0)->GetIntField(cfCount), 62);
  EXPECT_EQ(Row(ds, 1)->GetByteField(cfVersion), 2);
  EXPECT_EQ(Row(ds, 2)->GetIntField(cfPackageCount), 40);
  EXPECT_EQ(Row(ds, 2)->GetByteField(cfTyp), 250);
  // Coins carry no package count; only the roll row sets one.
  EXPECT_TRUE(Row(ds, 0)->GetNull(cfPackageCount));
  EXPECT_TRUE(Row(ds, 4)->GetNull(cfCount));  // CC entries carry no count
  EXPECT_EQ(Row(ds, 5), nullptr);
  EXPECT_EQ(ds->GetRecordCount(), 4 + 6);
}

// Value 0x0003E8 is 1000 hundredths and the voucher count is 2. Under 2.01 the name shows the
// amount per piece, 1000 / 2 = 5.00; under 2.02 it shows the full 10.00. A count of 0 divides by 1
// instead of failing, and Denom keeps the raw 1000 either way.
TEST(DI4720CountDataset, VoucherAmountsDependOnTheFirmware) {
  TCountBlock4720 block = EmptyBlock();
  SetRecord(block, 0, 3, 0x0003E8, 2);  // voucher, 10.00 in all
  SetRecord(block, 1, 4, 0x0003E8, 0);  // token, count 0: divided by 1
  EXPECT_EQ(Name(block.ToCountResult(2.01), 0), "V-5.00");
  EXPECT_EQ(Name(block.ToCountResult(2.02), 0), "V-10.00");
  EXPECT_EQ(Name(block.ToCountResult(2.01), 1), "T-10.00");
  EXPECT_EQ(block.ToCountResult(2.01)->ByInteger(0, 0)->GetInt64Field(cfDenom), 1000);
}

// An all-zero header has no valid date, so the dataset is stamped with the time of conversion,
// checked between two readings of Now.
TEST(DI4720CountDataset, InvalidHeaderDateGivesTheCurrentTime) {
  const TCountBlock4720 block = EmptyBlock();
  EXPECT_FALSE(block.Timestamp());
  const TDateTime before = Now();
  const TDateTime stamp = block.ToCountResult(2.02)->GetTimestamp();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, Now());
}

// 0x80000001 exceeds the largest signed 32-bit value, so Count stays null and the 64-bit Denom
// field holds the total; the record rows are still built.
TEST(DI4720CountDataset, TotalBeyond32BitsIsKeptInDenom) {
  // A total of 2^31 hundredths or more does not fit the Count field; the count is kept.
  TCountBlock4720 block = EmptyBlock();
  block.Footer.Total.SetValue(0x80000001u);
  SetRecord(block, 0, 2, 0x15, 1);
  const IMemDataSet ds = block.ToCountResult(2.02);
  TMemRecord* total = Row(ds, CountRowTotal);
  EXPECT_TRUE(total->GetNull(cfCount));
  EXPECT_EQ(total->GetInt64Field(cfDenom), 0x80000001LL);
  EXPECT_NE(Row(ds, 0), nullptr);
}

// Count() views the data as a count block only when the state is csSuccess and the command is
// cmdGetCount; failing either condition gives no block.
TEST(DI4720CountDataset, BlockFromTheResponse) {
  TCountBlock4720 block = EmptyBlock();
  SetRecord(block, 0, 1, 0x15, 62);
  TDI4720ResponseMessage response;
  const auto bytes = RecordBytes(block);
  response.FData.assign(bytes.begin(), bytes.end());
  response.FCommand = cmdGetCount;
  EXPECT_FALSE(response.Count());  // not yet successful
  response.FState = csSuccess;
  ASSERT_TRUE(response.Count());
  EXPECT_EQ(response.Count()->Records[0].Count.Value(), 62u);
  response.FCommand = cmdGetData;
  EXPECT_FALSE(response.Count());
}

}  // namespace
}  // namespace kvt::test
