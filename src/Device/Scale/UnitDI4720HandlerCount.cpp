// A stored count's byte block as the count dataset the rest of the program stores and shows.
#include <limits>

#include "DataSet/UnitStrings.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

namespace {

TUnicodeString Text(std::string_view Utf8) { return TUnicodeString(Utf8ToUtf16(Utf8)); }

bool IsCoinPackage(uint8_t Typ) noexcept { return Typ == ItemRoll || Typ == ItemBag; }
bool IsNotePackage(uint8_t Typ) noexcept { return Typ == ItemBundle || Typ == ItemClip || Typ == ItemSleeve; }

// The amount of a record in hundredths; PackageCount is set for packages.
int64_t RecordDenom(const TCountRecord4720& Record, TMemRecord& Row) {
  const uint8_t code = Record.Value.Data[2];
  const bool coin = Record.Typ == ItemCoin || IsCoinPackage(Record.Typ);
  const bool note = Record.Typ == ItemNote || IsNotePackage(Record.Typ);
  if (IsCoinPackage(Record.Typ) || IsNotePackage(Record.Typ))
    Row.SetIntField(cfPackageCount, static_cast<int32_t>(ReadBE16(Record.Value.Data)));
  if (coin) return CoinCodeHundredths(code);
  if (note) return NoteCodeHundredths(code);
  return Record.Value.Value();
}

std::string RecordName(const TCountRecord4720& Record, int64_t Denom, double DeviceVersion) {
  const uint32_t count = Record.Count.Value();
  switch (Record.Typ) {
    case ItemVoucher:
    case ItemToken: return VoucherName(Record.Typ, Record.Value.Value(), count, DeviceVersion);
    case ItemCC: return "CC" + std::to_string(count);
    case ItemCC2: return "C-" + std::to_string(count);
    default:
      if (IsCoinPackage(Record.Typ) || IsNotePackage(Record.Typ))
        return ItemTypeName(Record.Typ) + "_" + FormatHundredths(Denom);
      return FormatHundredths(Denom);
  }
}

// The total of a stored count is 32 bits unsigned; the Count field is signed. A total
// that does not fit is kept in the row's 64-bit Denom field (Count stays empty) instead
// of losing the whole count.
void SetTotal(TMemRecord& Row, uint32_t Total) {
  if (Total <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    Row.SetIntField(cfCount, static_cast<int32_t>(Total));
    return;
  }
  Row.SetNull(cfCount);
  Row.SetInt64Field(cfDenom, Total);
  LogWrite(lcWarning, llNormal, Format("Count total %u does not fit the Count field; kept in Denom.", Total),
           DI4720Module, "TCountBlock4720.ToCountResult");
}

}  // namespace

std::optional<TDateTime> TCountBlock4720::Timestamp() const {
  const uint32_t date = Header.Date.Value(), time = Header.Time.Value();
  TDateTime d, t;
  if (!TryEncodeDate(2000 + int(date & 0x7F), int((date >> 7) & 0xF), int(date >> 11), d) ||
      !TryEncodeTime(int((time >> 12) & 0x1F), int((time >> 6) & 0x3F), int(time & 0x3F), 0, t))
    return std::nullopt;
  return d + t;
}

IMemDataSet TCountBlock4720::ToCountResult(double DeviceVersion) const {
  IMemDataSet ds = CreateCountDataset(Timestamp().value_or(Now()));
  const int idIndex = 0;  // the hash index of "ID:int#"
  TMemRecord* currency = ds->First();
  ds->ByInteger(idIndex, CountRowReference)->SetIntField(cfCount, static_cast<int32_t>(Header.Reference.Value()));
  SetTotal(*ds->ByInteger(idIndex, CountRowTotal), Footer.Total.Value());
  ds->ByInteger(idIndex, CountRowBank)->SetIntField(cfCount, static_cast<int32_t>(Footer.Bank.Value()));
  for (int i = 0; i < CountRecordsPerBlock; ++i) {
    const TCountRecord4720& record = Records[i];
    if (record.Typ == 0) continue;
    currency->SetUnicodeStringField(cfName, Text(UnpackCurrency(record.Item.Value())));
    TMemRecord* row = ds->AddRecord({i, nullptr, record.Typ, record.Version});
    const int64_t denom = RecordDenom(record, *row);
    row->SetInt64Field(cfDenom, denom);
    if (record.Typ != ItemCC && record.Typ != ItemCC2) row->SetIntField(cfCount, static_cast<int32_t>(record.Count.Value()));
    row->SetUnicodeStringField(cfName, Text(RecordName(record, denom, DeviceVersion)));
    if (denom == 0) row->Free();
  }
  return ds;
}

}  // namespace kvt
