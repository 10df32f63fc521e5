#include "App/UnitLiveCountFold.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDataSetIO.h"
#include "MessageSystem/UnitMessageSystemLog.h"

namespace kvt {

namespace {

constexpr int IDIndex = 0;  // the hash index of "ID:int#"

// Display item types whose ID row shows the count text and whose quantity is meaningless:
// cheques, tokens, weighing, free count and the unnamed type 15.
bool CountIsTheID(int ItemType) noexcept { return ItemType == 10 || ItemType >= 12; }

// The series mark beside the ID title: the first 16-bit word of the symbol bytes as the
// scale's memory holds it (least significant byte first); its two top bits name the series.
std::string VersionMark(const TDI4720Display& Display) {
  const uint32_t word = Display.Symbols.Data[0] | uint32_t(Display.Symbols.Data[1]) << 8;
  switch (word >> 14) {
    case 1: return "1";
    case 2: return "2";
    default: return {};
  }
}

std::string TwoDigits(uint32_t Number) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u", Number);
  return text;
}

// The name an item line gets; vouchers, tokens, cards and cheques are found by it.
std::string ItemName(const TCountRecord4720Live& Line, double FirmwareVersion) {
  const uint32_t count = Line.Count.Value();
  switch (Line.Typ) {
    case ItemVoucher:
    case ItemToken: return VoucherName(Line.Typ, Line.DenomValue.Value(), count, FirmwareVersion);
    case ItemCC: return "CC" + TwoDigits(count);
    case ItemCC2: return "C-" + TwoDigits(count);
    default: return FormatHundredths(Line.DenomValue.Value());
  }
}

bool FoundByName(uint8_t Typ) noexcept { return Typ >= ItemVoucher && Typ <= ItemCC2; }

// A 32-bit unsigned amount of the scale in a fixed row: Count when it fits the signed field,
// else Denom with Count empty.
void SetAmount(TMemRecord& Row, uint32_t Amount) {
  if (Amount <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    Row.SetIntField(cfCount, static_cast<int32_t>(Amount));
    Row.SetNull(cfDenom);
    return;
  }
  Row.SetNull(cfCount);
  Row.SetInt64Field(cfDenom, Amount);
}

}  // namespace

TLiveDisplayRows LiveDisplayRows(const TDI4720Display& Display, const TFormatSettings& Settings) {
  TLiveDisplayRows rows;
  const int type = static_cast<int>((Display.Symbols.Value() >> 20) & 0x0F);
  rows.ItemType = type;
  if (CountIsTheID(type)) {
    rows.ID = Display.GetCountText();
    rows.Quantity = "-";
  } else {
    rows.ID = Display.GetValueText(Settings);
    rows.Quantity = Display.GetCountText();
  }
  rows.Value = Display.GetMessageText(Settings);
  rows.Total = Display.GetTotalText(Settings);
  rows.VersionMark = VersionMark(Display);
  return rows;
}

TLiveCount::TLiveCount(TDateTime Created) : FData(CreateCountDataset(Created)) {}

TMemRecord& TLiveCount::Fixed(int32_t ID) const {
  TMemRecord* row = FData->ByInteger(IDIndex, ID);
  if (!row) RaiseAssertion(Format("The live count has no row %d.", ID), LiveCountModule);
  return *row;
}

TMemRecord& TLiveCount::ItemRecord(const TCountRecord4720Live& Line, const std::string& Name, bool ByName) {
  const int64_t denom = Line.DenomValue.Value();
  const int32_t content = static_cast<int32_t>(Line.Content.Value());
  int32_t largest = 0;
  for (TMemRecord* rec = FData->First(); rec; rec = rec->Next()) {
    const int32_t id = rec->GetIntField(cfID);
    largest = std::max(largest, id);
    if (id <= 0) continue;
    const bool same = ByName ? rec->GetUtf8FieldC(cfName) == Name
                             : rec->GetInt64Field(cfDenom) == denom && rec->GetByteField(cfTyp) == Line.Typ &&
                                   rec->GetByteField(cfVersion) == Line.Version &&
                                   rec->GetIntField(cfPackageCount) == content;
    if (same) return *rec;
  }
  TMemRecord* row = FData->AddRecord({largest + 1, nullptr, Line.Typ, Line.Version, denom, nullptr, content});
  row->SetUtf8FieldC(cfName, Name);
  return *row;
}

bool TLiveCount::FoldLine(const TCountRecord4720Live& Line, double FirmwareVersion) {
  if (Line.Typ == 0) return false;
  const bool byName = FoundByName(Line.Typ);
  TMemRecord& row = ItemRecord(Line, ItemName(Line, FirmwareVersion), byName);
  const int32_t n = static_cast<int32_t>(Line.Count.Value());
  if (Line.Typ == ItemCC || Line.Typ == ItemCC2) {
    // One record per card or cheque number: present while its amount is not 0.
    row.SetIntField(cfCount, Line.DenomValue.Value() != 0 ? 1 : 0);
    row.SetInt64Field(cfDenom, Line.DenomValue.Value());
  } else {
    row.SetIntField(cfCount, n);
  }
  if (row.GetIntField(cfCount) == 0) row.Free();
  SetAmount(Fixed(CountRowTotal), Line.SubTotal.Value());
  Fixed(CountRowCurrency).SetUtf8FieldC(cfName, Line.Currency());
  FEmpty = false;
  return true;
}

void TLiveCount::FoldRefBank(const TRefBankRecordLive& RefBank) {
  Fixed(CountRowReference).SetIntField(cfCount, static_cast<int32_t>(RefBank.Reference.Value()));
  SetAmount(Fixed(CountRowBank), RefBank.Bank.Value());
  if (RefBank.Item.Value() != 0) Fixed(CountRowCurrency).SetUtf8FieldC(cfName, RefBank.Currency());
  FEmpty = false;
}

std::optional<int64_t> TLiveCount::AmountTooLarge() const {
  for (int32_t id : {CountRowTotal, CountRowBank}) {
    const TMemRecord& row = Fixed(id);
    if (row.GetNull(cfCount)) return row.GetInt64Field(cfDenom);
  }
  return std::nullopt;
}

IMemDataSet TLiveCount::Snapshot(TDateTime Moment) const {
  IMemDataSet copy = CopyDataSet(FData);
  copy->SetTimestamp(Moment);
  return copy;
}

}  // namespace kvt
