/*
 * Sorts count items into display groups, computes each item's amount and description, and builds
 * the details of one count. The Groups table ties item types to groups and to the cash or non-cash
 * total. ItemValue and ItemDescription read a record by its type and also serve as the calculated
 * fields of the details' copy. The constructor runs in a fixed order: check the layout, copy and
 * sort, sum the totals, then build one filtered view per group, the serial view and the summary
 * view.
 */
#include "CountDetails/UnitCountDetails.h"

#include <array>
#include <cstdlib>

#include "DataSet/UnitCountDataSet.h"
#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitStrings.h"

namespace kvt {

namespace {

constexpr uint8_t CoinTypes[] = {citCoin};
constexpr uint8_t NoteTypes[] = {citNote};
constexpr uint8_t CoinPackageTypes[] = {citCoinRoll, citCoinBag};
constexpr uint8_t NotePackageTypes[] = {citNoteBundle, citNoteClip, citNoteSleeve};
constexpr uint8_t CardTypes[] = {citCard};
constexpr uint8_t ChequeTypes[] = {citCheque};
constexpr uint8_t VoucherTypes[] = {citVoucher};
constexpr uint8_t TokenTypes[] = {citToken};
// Cups, till cups, automatic rolls and bags: coin containers of coin machines. Their amount
// is cash like the packages'.
constexpr uint8_t ContainerTypes[] = {citCup, citTillCup, citAutoRoll, citAutoBag};

// CoinPackages, NotePackages and Containers pick groups by position in this table, so reordering
// it changes which groups count as packages or containers.
constexpr std::array<TCountGroup, 9> Groups = {{
    {"Coins", "Denomination", CoinTypes, true},
    {"Banknotes", "Denomination", NoteTypes, true},
    {"Coin_packages", "Package", CoinPackageTypes, true},
    {"Banknote_packages", "Package", NotePackageTypes, true},
    {"Payment_cards", "ID", CardTypes, false},
    {"Cheques", "ID", ChequeTypes, false},
    {"Vouchers", "ID", VoucherTypes, false},
    {"Tokens", "ID", TokenTypes, false},
    {"Coin_containers", "Package", ContainerTypes, true},
}};

const TCountGroup& CoinPackages() { return Groups[2]; }
const TCountGroup& NotePackages() { return Groups[3]; }
const TCountGroup& Containers() { return Groups[8]; }

constexpr std::string_view ValueFieldName = "Value";
constexpr std::string_view DescriptionFieldName = "Description";

// Null numeric fields read as 0, so an item without a Count has an amount of 0 rather than
// failing.
int64_t IntOf(const TMemRecord& Item, int Field) { return Item.GetNull(Field) ? 0 : Item.GetIntField(Field); }
int64_t DenomOf(const TMemRecord& Item) { return Item.GetNull(cfDenom) ? 0 : Item.GetInt64Field(cfDenom); }
std::optional<uint8_t> TypOf(const TMemRecord& Item) {
  if (Item.GetNull(cfTyp)) return std::nullopt;
  return Item.GetByteField(cfTyp);
}
// The pieces in one package when the item says (live counts of coin containers do).
std::optional<int64_t> PackageCountOf(const TMemRecord& Item) {
  // Zero or negative counts as unset. A container with PackageCount 0 is then valued as one
  // package per piece and described by its denomination alone.
  const int64_t count = IntOf(Item, cfPackageCount);
  if (count <= 0) return std::nullopt;
  return count;
}

// Groups are compared by address, since each exists only once, in the Groups table.
bool IsPackage(const TCountGroup& Group) { return &Group == &CoinPackages() || &Group == &NotePackages(); }

// Overflow of a line's amount throws with the item's ID instead of wrapping.
int64_t Times(int64_t A, int64_t B, const TMemRecord& Item) {
  int64_t product = 0;
  if (__builtin_mul_overflow(A, B, &product))
    throw ECountDetailsError(Format("The amount of item %d of the count is out of range.", Item.GetIntField(cfID)));
  return product;
}

int64_t Plus(int64_t A, int64_t B) {
  int64_t sum = 0;
  if (__builtin_add_overflow(A, B, &sum)) throw ECountDetailsError("The count's total is out of range.");
  return sum;
}

// Denom 20, PackageCount 50 and '.' give "0.20 x 50".
std::u16string PackageDescription(int64_t Denom, int64_t PackageCount, char16_t DecimalSeparator) {
  return Utf8ToUtf16(HundredthsText(Denom, DecimalSeparator) + " x " + std::to_string(PackageCount));
}

// The calculated fields. The decimal separator the description writes is the tag of its
// field, so the dataset carries everything its fields need and outlives no object.
void CalcValue(TMemRecord* Sender, int, bool& IsNull, int64_t& Value) {
  const auto value = ItemValue(*Sender);
  // Items without an amount, such as the fixed rows, get a null Value rather than 0.
  IsNull = !value;
  Value = value.value_or(0);
}

void CalcDescription(TMemRecord* Sender, int Field, bool&, TUnicodeString& Value) {
  // The separator comes from the field tag that PrepareCount sets, so ',' turns Denom 50 into
  // "0,50".
  const auto separator = static_cast<char16_t>(Sender->DataSet()->GetFieldTag(Field));
  Value = TUnicodeString(ItemDescription(*Sender, separator));
}

// The fields the details read, by the count dataset's own layout.
void CheckCountLayout(const TMemDataSet& Count) {
  // A fresh count dataset is the reference. The calculated fields land at positions 8 and 9 only
  // if the count has exactly these fields in this order.
  const IMemDataSet model = CreateMemDataSet("Count", CountDataSetSpecification);
  bool same = Count.GetFieldCount() == model->GetFieldCount();
  for (int f = 0; same && f < model->GetFieldCount(); ++f)
    same = Count.GetFieldName(f) == model->GetFieldName(f) && Count.GetFieldType(f) == model->GetFieldType(f);
  if (!same) throw ECountDetailsError("The dataset is no count: its fields differ from a count's.");
}

TMemRecord& FixedRow(TMemDataSet& Count, int32_t ID, std::string_view Name) {
  // A linear scan: rows with a null ID are passed over, and the first row with the ID is used.
  for (TMemRecord* rec : Count.All())
    if (!rec->GetNull(cfID) && rec->GetIntField(cfID) == ID) return *rec;
  throw ECountDetailsError(Format("The count has no %s row (ID %d).", Name, ID));
}

}  // namespace

bool TCountGroup::Holds(uint8_t Typ) const noexcept {
  for (const uint8_t t : Types)
    if (t == Typ) return true;
  return false;
}

std::span<const TCountGroup> CountGroups() { return Groups; }

// Each type appears in one group's list only, so the first match is the only one.
const TCountGroup* CountGroupOf(uint8_t Typ) noexcept {
  for (const TCountGroup& group : Groups)
    if (group.Holds(Typ)) return &group;
  return nullptr;
}

std::optional<int64_t> ItemValue(const TMemRecord& Item) {
  const auto typ = TypOf(Item);
  const TCountGroup* group = typ ? CountGroupOf(*typ) : nullptr;
  if (group == nullptr) return std::nullopt;
  const int64_t denom = DenomOf(Item);
  // Cards and cheques count once at their denomination, whatever Count says; a cheque with Denom
  // 1999 is worth 1999.
  if (*typ == citCard || *typ == citCheque) return denom;
  const int64_t pieces = Times(denom, IntOf(Item, cfCount), Item);
  // A coin roll with Denom 20, Count 2 and PackageCount 50 is worth 20 x 2 x 50 = 2000; a
  // container without a PackageCount is worth Denom x Count only.
  if (IsPackage(*group)) return Times(pieces, IntOf(Item, cfPackageCount), Item);
  if (group == &Containers()) return Times(pieces, PackageCountOf(Item).value_or(1), Item);
  return pieces;
}

std::u16string ItemDescription(const TMemRecord& Item, char16_t DecimalSeparator) {
  const auto typ = TypOf(Item);
  const TCountGroup* group = typ ? CountGroupOf(*typ) : nullptr;
  if (group == nullptr) return u"???";
  const int64_t denom = DenomOf(Item);
  if (*typ == citCoin || *typ == citNote) return Utf8ToUtf16(HundredthsText(denom, DecimalSeparator));
  if (IsPackage(*group)) return PackageDescription(denom, IntOf(Item, cfPackageCount), DecimalSeparator);
  if (group == &Containers()) {
    if (const auto packageCount = PackageCountOf(Item)) return PackageDescription(denom, *packageCount, DecimalSeparator);
    return Utf8ToUtf16(HundredthsText(denom, DecimalSeparator));
  }
  // Vouchers, tokens, cards and cheques are described by their Name, which is empty when null.
  return Item.GetNull(cfName) ? std::u16string() : std::u16string(Item.ViewUnicodeStringField(cfName));
}

std::string HundredthsText(int64_t Hundredths, char16_t DecimalSeparator) {
  // Through unsigned, so that the smallest int64 has a magnitude too.
  const uint64_t magnitude = Hundredths < 0 ? 0 - static_cast<uint64_t>(Hundredths) : static_cast<uint64_t>(Hundredths);
  // For -105 the magnitude is 105, giving "-", then "1", the separator and "05".
  std::string text = Hundredths < 0 ? "-" : "";
  text += std::to_string(magnitude / 100);
  text += Utf16ToUtf8(std::u16string_view(&DecimalSeparator, 1));
  const uint64_t cents = magnitude % 100;
  // Both hundredths digits are always written, so 7 becomes "0.07".
  text += static_cast<char>('0' + cents / 10);
  text += static_cast<char>('0' + cents % 10);
  return text;
}

TCountDetails::TCountDetails(TCountDetailsData Data, const TFormatSettings& Settings, TCountDetailsTexts Texts)
    : FData(std::move(Data)), FSettings(Settings), FTexts(std::move(Texts)) {
  // The totals and blocks read the prepared copy, and the calculated fields rely on the layout
  // check, so these steps must stay in this order.
  if (!FData.Count) throw ECountDetailsError("There is no count to show.");
  CheckCountLayout(*FData.Count);
  PrepareCount();
  SumTotals();
  MakeBlocks();
  MakeSerialView();
  MakeSummaryView();
}

void TCountDetails::PrepareCount() {
  // Working on a copy keeps the caller's dataset free of calculated fields and in its own order.
  FCount = CopyDataSet(FData.Count);
  FCount->AddCalcInt64Field(ValueFieldName, TMemCalcInt64Event(&CalcValue));
  FCount->AddCalcStringField(DescriptionFieldName, TMemCalcUnicodeStringEvent(&CalcDescription));
  // The tag must be set before any description is calculated.
  FCount->SetFieldTag(CountDescriptionField, FSettings.DecimalSeparator);
  // Sorting by type and then denomination keeps each group's rows together in ascending
  // denomination.
  FCount->Sort({"Typ", "Denom", "Version", "ID"});
  if (FData.Serials) {
    FSerials = CopyDataSet(FData.Serials);
    FSerials->Sort("ID");
  }
}

void TCountDetails::SumTotals() {
  TMemDataSet& count = *FCount;
  const TMemRecord& currency = FixedRow(count, CountRowCurrency, "currency");
  const TMemRecord& reference = FixedRow(count, CountRowReference, "Reference");
  // The total row only has to exist; its fields are not read.
  FixedRow(count, CountRowTotal, "Total");
  const TMemRecord& bank = FixedRow(count, CountRowBank, "Bank");
  FTotals.Currency = currency.GetNull(cfName) ? std::string() : currency.GetUtf8FieldC(cfName);
  // These placeholder names mean no currency is known, so HeaderRows leaves the currency out.
  if (FTotals.Currency == "???" || FTotals.Currency == "@@@") FTotals.Currency.clear();
  FTotals.Reference = static_cast<int32_t>(IntOf(reference, cfCount));
  FTotals.Bank = IntOf(bank, cfCount);
  for (TMemRecord* item : count.All()) {
    const auto value = ItemValue(*item);
    // Fixed rows and unknown types have no amount and are skipped; for every other item, TypOf and
    // CountGroupOf are known to succeed.
    if (!value) continue;
    int64_t& sum = CountGroupOf(*TypOf(*item))->Cash ? FTotals.Cash : FTotals.NonCash;
    sum = Plus(sum, *value);
  }
  // Checks that Cash + NonCash - Bank fits in 64 bits, so the Total() shown later cannot wrap; the
  // result itself is discarded.
  Plus(Plus(FTotals.Cash, FTotals.NonCash), -FTotals.Bank);  // Total() must not overflow either
}

TMemViewColumn& TCountDetails::AddColumn(TMemDataView& View) const {
  TMemViewColumn& column = *View.AddColumn();
  // Every column formats with the same locale settings that AmountText uses.
  column.SetFormatSettings(FSettings);
  return column;
}

void TCountDetails::MakeBlocks() {
  for (const TCountGroup& group : Groups) {
    // Every group gets a block, even one without items, so Blocks() has one entry per group, in
    // table order.
    TCountBlock block{.Group = &group, .Title = FTexts[group.CaptionKey], .View = CreateDataView(FCount)};
    TMemDataView& view = *block.View;
    AddColumn(view).Initialize(Utf8ToUtf16(FTexts[group.FirstColumnKey]), CountDescriptionField, 100, cfAutoSize);
    AddColumn(view).Initialize(Utf8ToUtf16(FTexts["Quantity"]), cfCount, 100, TMemViewColumnFlags(), taRightJustify);
    AddColumn(view)
        .Initialize(Utf8ToUtf16(FTexts["Value"]), CountValueField, 100, cfValueInCents, taRightJustify)
        .SetFormatString("%.2f");
    // The filter captures the group's address; the Groups table has static storage, so the pointer
    // outlives the view.
    const TCountGroup* shown = &group;
    view.SetFilterEvent([shown](TMemRecord* Rec, bool& Pass) {
      const auto typ = TypOf(*Rec);
      Pass = typ && shown->Holds(*typ);
    });
    // Rows, pieces and value come from a direct pass over the copy, not through the view. Pieces
    // sums Count for cards and cheques too, although their value ignores it.
    for (TMemRecord* item : FCount->All()) {
      const auto typ = TypOf(*item);
      if (!typ || !group.Holds(*typ)) continue;
      ++block.Rows;
      block.Pieces = Plus(block.Pieces, IntOf(*item, cfCount));
      block.Value = Plus(block.Value, ItemValue(*item).value_or(0));
    }
    FBlocks.push_back(std::move(block));
  }
}

void TCountDetails::MakeSerialView() {
  // No view is built for a missing or empty serial list, so SerialView() then stays
  // default-constructed.
  if (!HasSerials()) return;
  FSerialView = CreateDataView(FSerials);
  AddColumn(*FSerialView)
      .Initialize(Utf8ToUtf16(FTexts["Denomination"]), FSerials->GetFieldIndexRaise("DENOMVALUE"), 100,
                  cfValueInCents | cfAutoSize | cfSortOnValue)
      .SetFormatString("%.2f");
  AddColumn(*FSerialView).Initialize(Utf8ToUtf16(FTexts["Serial"]), FSerials->GetFieldIndexRaise("SERIAL"), 200);
}

void TCountDetails::MakeSummaryView() {
  IMemDataSet summary = CreateMemDataSet("Summary", "Name:str;Value:str");
  const std::pair<std::string_view, int64_t> rows[] = {{"Bank", FTotals.Bank},
                                                       {"Cash", FTotals.Cash},
                                                       {"Non_Cash", FTotals.NonCash},
                                                       {"Total", FTotals.Total()}};
  // Amounts are formatted here, so the summary's Value column holds finished text with the
  // locale's separator.
  for (const auto& [key, amount] : rows) summary->AddRecord({Utf8ToUtf16(FTexts[key]), Utf8ToUtf16(AmountText(amount))});
  FSummaryView = CreateDataView(summary);
  AddColumn(*FSummaryView).Initialize(Utf8ToUtf16(FTexts["Totals"]), 0, 100);
  AddColumn(*FSummaryView).Initialize(Utf8ToUtf16(FTexts["Value"]), 1, 100, TMemViewColumnFlags(), taRightJustify);
}

std::string TCountDetails::ReferenceText() const {
  // A reference of 0 or below shows as "-"; 4711 gives "Ref: 4711", with "Ref" translated.
  const std::string number = FTotals.Reference < 1 ? std::string("-") : std::to_string(FTotals.Reference);
  return FTexts["Ref"] + ": " + number;
}

std::vector<std::pair<std::string, std::string>> TCountDetails::HeaderRows() const {
  std::vector<std::pair<std::string, std::string>> rows;
  if (!FTotals.Currency.empty()) rows.emplace_back(FTexts["Currency"], FTotals.Currency);
  if (!FData.User.empty()) rows.emplace_back(FTexts["User"], FData.User);
  // A value of 99 or below is taken as no date.
  if (FData.When > 99) rows.emplace_back(FTexts["When"], DateTimeToStr(FData.When, FSettings));
  // Any non-zero reference is listed, negative ones included.
  if (FTotals.Reference != 0) rows.emplace_back(FTexts["Reference"], std::to_string(FTotals.Reference));
  if (!FData.Comment.empty()) rows.emplace_back(FTexts["Comment"], FData.Comment);
  return rows;
}

}  // namespace kvt
