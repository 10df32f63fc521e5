// The currency frame: its layout, the three grids, installing a table, the operator's checks
// and edits, and the file commands. The exchange with the scale is in
// UnitCurrencyFrameScale.cpp.
#include "App/UnitCurrencyFrame.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <set>

#include "App/UnitDownload.h"
#include "App/UnitFrameParts.h"
#include "App/UnitImages.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageTimer.h"
#include "Visual/LumoControls.h"
#include "Visual/UnitDataSetList.h"

namespace kvt {

namespace {

// "DenomView" fields.
enum : int { dvID, dvKey, dvVersion, dvActive, dvCurrency, dvTyp, dvValue };
// "Currencies" fields.
enum : int { cuCurrency, cuCheckState };
// Detail fields (TDenom4720::GetDetailDataset) and their view columns.
enum : int { deID, deDescription, deContent, deWeight, deSD };
// These are column positions in the order BuildGrids adds them, not field numbers. DetailEdited
// receives these positions, while the de* values index the record.
enum : int { dcolDescription, dcolContent, dcolWeight, dcolSD };

constexpr int ChangeDelayMs = 150;
// This name has eight characters. SetData gives it to any table whose name has a different length.
constexpr std::string_view DefaultRegionName = "  EUROPE";
// The package columns of the denomination grid: kind and caption key.
constexpr std::array<std::pair<int, const char*>, 5> PackageColumns = {
    {{250, "Roll"}, {251, "Bag"}, {253, "Bundle"}, {254, "Clip"}, {255, "Sleeve"}}};
// A package sub-text of this value marks a mixed package. Its cell gets "Mixed", and both versions
// use slot 1.
constexpr int MixedMarker = 3;

std::u16string U16(const QString& Text) { return Text.toStdU16String(); }

// Only coins and notes get a currency in the denomination view. All other items are hidden by its
// filter and left out of the currency list.
bool IsCoinOrNote(const TDenom4720& D) { return D.GetTyp() == ItemCoin || D.GetTyp() == ItemNote; }

// The version a row shows exists when its reference weight is above 0.
bool VersionExists(const TDenom4720& D, int Version) {
  return D.GetDoubleFieldNC(Version == 1 ? "WeightRef1" : "WeightRef2") > 0;
}

// The package slot a row of Version shows and edits: slot 1 for version 1 and for a mixed
// package (marker 3), slot 2 otherwise.
bool UsesSlot1(const TDenom4720& D, int Kind, int Version) {
  // Example: a version 2 row whose slot-1 sub-text is 3 shows and edits slot 1. Without the mixed
  // marker it would use slot 2.
  return Version == 1 || D.GetPackageSubText1(Kind) == MixedMarker;
}

// Sets a flag for a scope (the frame's own check changes are no operator's).
class TGuard {
public:
  // The old value is restored, not false, so a nested guard leaves the outer scope's flag still
  // set.
  explicit TGuard(bool& Flag) : FFlag(Flag), FOld(Flag) { FFlag = true; }
  ~TGuard() { FFlag = FOld; }
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;

private:
  bool& FFlag;
  bool FOld;
};

// Shortest decimal form ("6.5", "0.018").
QString ShortNumber(double Value) { return QString::number(Value, 'g', 15); }

}  // namespace

// FDenomTypes must exist before BuildLayout, because MakeDenomView binds the Type column to it.
// The ping and the detach in the destructor happen only when a router is present.
TfraCurrency::TfraCurrency(QWidget* Owner, const TFrameContext& Context) : QWidget(Owner), FContext(Context) {
  setObjectName(QStringLiteral("fraCurrency"));
  KVT_PROCESS(PingMessage);
  KVT_PROCESS(DI4720ResponseMessage);
  FOfficial = LoadOfficialTable(DenominationsFile());
  FDenomTypes = CreateMemDataSet("DenomTypes", "ID:int#Name:str");
  // These two rows are the names for the Type column's enum lookup, which reads the name from
  // field 1 by the ID in field 0.
  FDenomTypes->AddRecord({1, U16(Translate(QStringLiteral("Coin")))});
  FDenomTypes->AddRecord({2, U16(Translate(QStringLiteral("Note")))});
  BuildLayout();
  TranslateComponent(this);
  if (FContext.Router) {
    FID = FContext.Router->AttachComponent(*this);
    FAttached = true;
    FPingID = TMessageTimer::SendPing(FID, 250, 0, 250);
  }
  UpdateCommands();
}

TfraCurrency::~TfraCurrency() {
  // Without a router nothing was attached or pinged, so there is nothing to undo.
  if (!FAttached) return;
  TMessageTimer::Cancel(FPingID);
  // Nothing may stay locked behind a frame that goes (the window keeps a busy frame, so
  // this is only the program's end).
  if (FLocked) {
    TDI4720::KeepLocked(false);
    TDI4720::Unlock(nullptr);
  }
  if (FContext.Router) FContext.Router->DetachComponent(*this);
}

// ---- layout ------------------------------------------------------------------------------------

namespace {

// A bordered panel (no title) for a grid.
TLumoPanel* GridPanel(QWidget* Parent) {
  auto* panel = new TLumoPanel(Parent);
  panel->SetTitleVisible(false);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(1, 1, 1, 1);
  return panel;
}

// The indent of the section headers, so the controls line up under them.
QWidget* Indented(QWidget* Child, QWidget* Parent) {
  auto* holder = new QWidget(Parent);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(45, 4, 8, 4);
  layout->addWidget(Child);
  return holder;
}

}  // namespace

// The left column (fixed at 330 wide) holds the status, the currency grid, the hidden settings and
// the two command bars. The right side holds the denomination grid and the fixed-height detail
// grid.
void TfraCurrency::BuildLayout() {
  auto* page = new QHBoxLayout(this);
  page->setContentsMargins(0, 0, 8, 0);
  auto* pnlCurrencies = new QWidget(this);
  pnlCurrencies->setObjectName(QStringLiteral("pnlCurrencies"));
  pnlCurrencies->setFixedWidth(330);
  auto* left = new QVBoxLayout(pnlCurrencies);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(2);
  left->addWidget(SectionHeader(QStringLiteral("[Currency_Table]"), pnlCurrencies));
  lblStatus = PlainLabel(pnlCurrencies);
  lblStatus->setAlignment(Qt::AlignCenter);
  lblStatus->setMinimumHeight(54);
  left->addWidget(Indented(lblStatus, pnlCurrencies));
  left->addWidget(SectionHeader(QStringLiteral("[Currency]"), pnlCurrencies));
  TLumoPanel* currencyPanel = GridPanel(pnlCurrencies);
  currencyPanel->setMinimumHeight(60);
  left->addWidget(Indented(currencyPanel, pnlCurrencies), 1);
  // The settings (the CC option) only where the scale has them: a 4720.
  pnlSettings = new QWidget(pnlCurrencies);
  auto* settings = new QVBoxLayout(pnlSettings);
  settings->setContentsMargins(0, 0, 0, 0);
  settings->addWidget(SectionHeader(QStringLiteral("[Settings]"), pnlSettings));
  cbCCChecques = new QCheckBox(QStringLiteral("[CC_Checques]"), pnlSettings);
  settings->addWidget(Indented(cbCCChecques, pnlSettings));
  // UpdateCommands shows the settings only when the connected device reports code 4720.
  pnlSettings->setVisible(false);
  left->addWidget(pnlSettings);
  connect(cbCCChecques, &QCheckBox::clicked, this, [this] {
    // A click marks the option as known and the table as unsaved. The save buttons then follow
    // through UpdateCommands.
    FCCKnown = true;
    FNotSaved = true;
    UpdateCommands();
  });

  auto* pnlButtons = new QWidget(pnlCurrencies);
  pnlButtons->setObjectName(QStringLiteral("pnlButtons"));
  auto* buttons = new QVBoxLayout(pnlButtons);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  // Each command area is a header plus a fixed-height bar holding two buttons.
  const auto commandArea = [&](const QString& Header) {
    buttons->addWidget(SectionHeader(Header, pnlButtons));
    auto* area = new QWidget(pnlButtons);
    area->setFixedHeight(73);
    buttons->addWidget(area);
    return CreateCommandBar(area, true);
  };
  TModernBar* fileBar = commandArea(QStringLiteral("[File]"));
  FSaveToFile = &CreateCommandButton(*fileBar, QStringLiteral("Backup"), Icon::Backup, 100, true, false,
                                     [this](auto&) { DoBackup(); });
  FLoadFromFile = &CreateCommandButton(*fileBar, QStringLiteral("Restore"), Icon::Restore, 100, true, false,
                                       [this](auto&) { DoRestore(); });
  TModernBar* deviceBar = commandArea(QStringLiteral("[Vardane_4720]"));
  FSaveToDevice = &CreateCommandButton(*deviceBar, QStringLiteral("SaveToMS"), Icon::SaveToScale, 100, true, false,
                                       [this](auto&) { DoSaveToMS(); });
  FLoadFromDevice = &CreateCommandButton(*deviceBar, QStringLiteral("LoadFromMS"), Icon::Export, 100, true, false,
                                         [this](auto&) { DoLoadFromMS(); });
  left->addWidget(pnlButtons);
  page->addWidget(pnlCurrencies);

  auto* right = new QVBoxLayout;
  right->setSpacing(2);
  lblDenominations = SectionHeader(QStringLiteral("[Denominations]"), this);
  right->addWidget(lblDenominations);
  TLumoPanel* denomPanel = GridPanel(this);
  denomPanel->setMinimumHeight(60);
  right->addWidget(denomPanel, 1);
  TLumoPanel* detailPanel = GridPanel(this);
  detailPanel->setFixedHeight(198);
  right->addWidget(detailPanel);
  page->addLayout(right, 1);

  // The grids must exist before the tab order is set, because it names them.
  BuildGrids(currencyPanel, denomPanel, detailPanel);
  // Tab follows the reading order: currencies, CC option, the two bars, then the grids.
  setTabOrder(FCurrencyList, cbCCChecques);
  setTabOrder(cbCCChecques, fileBar);
  setTabOrder(fileBar, deviceBar);
  setTabOrder(deviceBar, FDenomList);
  setTabOrder(FDenomList, FDetailList);
}

void TfraCurrency::BuildGrids(QWidget* Currencies, QWidget* Denominations, QWidget* Details) {
  // The check-box columns draw only the box, so their text is cleared.
  const auto blank = [](TMemViewColumn&, TMemRecord*, std::u16string& Text) { Text.clear(); };

  FCurrency = CreateMemDataSet("Currencies", "Currency:astr*CheckState:bool");
  FCurrencyView = CreateDataView(FCurrency);
  FCurrencyView->AddColumn()->Initialize(U16(Translate(QStringLiteral("Active"))), cuCheckState, 55).OnGetDisplayString = blank;
  FCurrencyView->AddColumn()->Initialize(U16(Translate(QStringLiteral("Currency"))), cuCurrency, 65,
                                         cfAutoSize | cfDefaultSorted);
  FCurrencyList = CreateDataSetList(FCurrencyView, Currencies);
  FCurrencyList->setObjectName(QStringLiteral("lstCurrencies"));
  FCurrencyList->SetCheckBoxField(cuCheckState);
  // Multi-select lets one check apply to the whole selection (see CurrencyChecked). The delay
  // spaces out OnChange while focus moves.
  FCurrencyList->SetMultiSelect(true);
  FCurrencyList->SetChangeDelay(ChangeDelayMs);
  FCurrencyList->OnChange = [this](TDataSetList&, TMemRecord*) { CurrencyFocused(); };
  FCurrencyList->OnChecked = [this](TDataSetList&, TMemRecord* Rec) { CurrencyChecked(Rec); };

  // There are two rows per denomination, one for each version. Their IDs are filled in
  // BuildDenomView.
  FDenom2 = CreateMemDataSet("DenomView", "ID:int#Key:int;Denom:byte;Active:bool;Currency:astr;Typ:byte;Value:dbl");
  FDenomView = MakeDenomView();
  FDenomList = CreateDataSetList(FDenomView, Denominations);
  FDenomList->setObjectName(QStringLiteral("lstDenominations"));
  FDenomList->SetCheckBoxField(dvActive);
  // Moving the focus in the denomination grid refreshes the detail grid below it.
  FDenomList->OnChange = [this](TDataSetList&, TMemRecord*) { ShowDetails(); };
  FDenomList->OnChecked = [this](TDataSetList&, TMemRecord* Rec) { DenominationChecked(Rec); };

  FDetails = CreateMemDataSet("Details", "ID:int#Description:str;Content:word;Weight:dbl;SD:dbl");
  FDetailView = CreateDataView(FDetails);
  // The description in the operator's language (the table's own is English).
  FDetailView->AddColumn()->Initialize(U16(Translate(QStringLiteral("Description"))), deDescription, 200).OnGetDisplayString =
      [this](TMemViewColumn&, TMemRecord* Rec, std::u16string& Text) { Text = U16(DetailDescription(Rec->GetIntField(deID))); };
  // Content, Weight and S.D. are the only editable columns, and the two calibration columns start
  // hidden.
  FDetailView->AddColumn()->Initialize(U16(Translate(QStringLiteral("Content"))), deContent, 60, cfEditable);
  FDetailView->AddColumn()->Initialize(U16(Translate(QStringLiteral("Weight Cal."))), deWeight, 100, cfEditable | cfHidden);
  FDetailView->AddColumn()->Initialize(U16(Translate(QStringLiteral("S.D. Cal."))), deSD, 100, cfEditable | cfHidden);
  // Edits arrive with the view column's position, matching the dcol values.
  FDetailView->SetEditEvent([this](TMemRecord* Rec, int Column) { DetailEdited(Rec, Column); });
  FDetailList = CreateDataSetList(FDetailView, Details);
  FDetailList->setObjectName(QStringLiteral("lstDetails"));
  FDetailList->SetEditable(true);
  FDetailList->SetChangeDelay(ChangeDelayMs);
}

IMemDataView TfraCurrency::MakeDenomView() {
  // Every column after Type reads the dvVersion field but draws its text from the table's
  // denomination. The rows themselves hold only keys, flags and sort values.
  IMemDataView view = CreateDataView(FDenom2);
  const auto column = [&](const char* Key, int Field, int Width, TMemViewColumnFlags Flags = {},
                          TMemAlignment Alignment = taLeftJustify) -> TMemViewColumn& {
    return view->AddColumn()->Initialize(U16(Translate(QString::fromLatin1(Key))), Field, Width, Flags, Alignment);
  };
  column("Active", dvActive, 55).OnGetDisplayString = [](TMemViewColumn&, TMemRecord*, std::u16string& Text) {
    Text.clear();
  };
  column("Type", dvTyp, 60).SetEnumDataset(FDenomTypes, 1, 0);
  column("Value", dvValue, 80, cfDefaultSorted, taRightJustify).SetFormatString("%.2f");
  column("Version", dvVersion, 80, cfSortOnValue).OnGetDisplayString = [this](TMemViewColumn&, TMemRecord* Row,
                                                                              std::u16string& Text) {
    const TDenom4720* d = DenomOf(Row);
    const int version = Row->GetByteField(dvVersion);
    // A version 2 row shows "2". A version 1 row shows "1" only when a version 2 exists, and is
    // blank otherwise.
    Text = !d ? u"" : version == 2 ? u"2" : VersionExists(*d, 2) ? u"1" : u"";
  };
  column("Weight", dvVersion, 80, cfSortOnValue).OnGetDisplayString = [this](TMemViewColumn&, TMemRecord* Row,
                                                                             std::u16string& Text) {
    const TDenom4720* d = DenomOf(Row);
    if (!d) return;
    const int version = Row->GetByteField(dvVersion);
    // The cell shows a calibrated weight above 0 if there is one. Otherwise it shows "Official"
    // when the version has a reference weight, and "-" when it has none.
    const double calibrated = d->GetDoubleFieldNC(version == 1 ? "WeightCal1" : "WeightCal2");
    if (calibrated > 0) Text = U16(ShortNumber(calibrated));
    else if (VersionExists(*d, version)) Text = U16(Translate(QStringLiteral("Official")));
    else Text = u"-";
  };
  // Each package column carries its kind as a tag, so one display lambda serves all five.
  for (const auto& [kind, key] : PackageColumns) {
    TMemViewColumn& c = column(key, dvVersion, 60, cfSortOnValue, taRightJustify);
    c.SetTag(kind);
    c.OnGetDisplayString = [this](TMemViewColumn& Sender, TMemRecord* Row, std::u16string& Text) {
      const TDenom4720* d = DenomOf(Row);
      if (!d) return;
      const int kind = Sender.Tag(), version = Row->GetByteField(dvVersion);
      const bool slot1 = UsesSlot1(*d, kind, version);
      const int content = slot1 ? d->GetPackageContent1(kind) : d->GetPackageContent2(kind);
      const int marker = slot1 ? d->GetPackageSubText1(kind) : d->GetPackageSubText2(kind);
      // A content of 0 means no package of this kind, and the cell stays empty.
      if (content == 0) return;
      QString text = QString::number(content);
      if (marker == MixedMarker) text += QLatin1Char(' ') + Translate(QStringLiteral("Mixed"));
      Text = U16(text);
    };
  }
  // Only rows of the focused currency whose version exists pass. This hides non-coin/note rows
  // (null currency) and the version 2 row of a single-version denomination.
  view->SetFilterEvent([this](TMemRecord* Row, bool& Continue) {
    const TDenom4720* d = DenomOf(Row);
    Continue = d && !Row->GetNull(dvCurrency) && Row->ViewAnsiStringField(dvCurrency) == FCurrencyActive &&
               VersionExists(*d, Row->GetByteField(dvVersion));
  });
  return view;
}

// ---- installing a table ---------------------------------------------------------------------------

void TfraCurrency::SetData(IMemDataSet Data, TSetDataOptions Options) {
  if (Data && Data->GetName().size() != 8) Data->SetName(DefaultRegionName);
  // The operator is asked only when a merge was requested and an official table was loaded. Each
  // question shows the table's name and date beside the official table's.
  if (Data && Options.Has(sdoMergeWithOfficial) && FOfficial.Table) {
    const auto question = [this, &Data](const char* Key) {
      const QString text = TranslateText(QString::fromLatin1(Key))
                               .arg(QString::fromStdString(Data->GetName()).trimmed(),
                                    QString::fromStdString(DateToStr(Data->GetTimestamp())),
                                    QString::fromStdString(FOfficial.Table->GetName()).trimmed(),
                                    QString::fromStdString(DateToStr(FOfficial.Date)));
      return Ask(text);
    };
    MergeWithOfficial(Data, FOfficial, Options,
                      {[&] { return question("Merge_OK"); }, [&] { return question("Merge_OK_Package250"); }});
  }
  FDenoms = Data;
  BuildCurrencies();
  BuildDenomView();
  // n is 1 for a plain read from the device, 2 for a merged table and 3 for both. Only n == 1
  // counts as matching the scale, so any other source leaves the table marked unsaved.
  const int n = (Options.Has(sdoReadFromDevice) ? 1 : 0) + (Options.Has(sdoMergedWithOfficial) ? 2 : 0);
  FNotSaved = n != 1;
  if (Options.Has(sdoUpdateMessage)) SetBaseStatus(Options);
  UpdateCommands();
}

void TfraCurrency::SetBaseStatus(TSetDataOptions Options) {
  const int n = (Options.Has(sdoReadFromDevice) ? 1 : 0) + (Options.Has(sdoMergedWithOfficial) ? 2 : 0);
  // n (0 to 3) selects one of four status texts. The version date and the region are added once a
  // table is present.
  FBaseStatus = TranslateText(QStringLiteral("Load_Status_%1").arg(n));
  if (!FDenoms) return;
  FBaseStatus += QLatin1Char('\n') + Translate(QStringLiteral("WTVersion")) + QStringLiteral(": ") +
                 QString::fromStdString(DateToStr(FDenoms->GetTimestamp())) + QLatin1Char('\n') +
                 Translate(QStringLiteral("Region")) + QStringLiteral(": ") +
                 QString::fromStdString(FDenoms->GetName()).trimmed();
}

void TfraCurrency::BuildCurrencies() {
  FCurrency->Clear();
  // A std::set keeps the codes unique and sorted, so the currency list and its first entry follow
  // code order.
  std::set<std::string> codes;
  if (FDenoms)
    for (TMemRecord* r : FDenoms->All()) {
      const auto& d = static_cast<const TDenom4720&>(*r);
      if (IsCoinOrNote(d)) codes.insert(d.GetCurrency());
    }
  for (const std::string& code : codes) FCurrency->AddRecord({std::string_view(code)});
  for (const std::string& code : codes) UpdateCurrencyCheck(code);
  // The focused currency survives a rebuild when its code still exists. Otherwise the first code
  // becomes focused, or none when the table has no coins or notes.
  if (!codes.contains(FCurrencyActive)) FCurrencyActive = codes.empty() ? std::string() : *codes.begin();
  {
    // The guard turns the check events raised by UpdateView into no-ops. CurrencyFocused is then
    // called directly.
    const TGuard guard(FDoNotRecurse);
    FCurrencyList->UpdateView(FCurrency->ByAnsiString(0, FCurrencyActive), false);
  }
  CurrencyFocused();
}

void TfraCurrency::BuildDenomView() {
  FDenom2->Clear();
  int id = 1;
  if (FDenoms)
    for (TMemRecord* r : FDenoms->All()) {
      const auto& d = static_cast<const TDenom4720&>(*r);
      for (int version : {1, 2}) {
        // The IDs run 1, 2, 3 and so on. A denomination's version 1 row always has the odd ID and
        // its version 2 row the next one, which DenominationChecked relies on to find the twin.
        TMemRecord* row = FDenom2->AddRecord({id++, d.GetKey(), version, d.GetNewActive()});
        if (!IsCoinOrNote(d)) continue;
        row->SetAnsiStringField(dvCurrency, d.GetCurrency());
        row->SetByteField(dvTyp, d.GetTyp());
        row->SetDoubleField(dvValue, d.GetDenomValue());
      }
    }
  const TGuard guard(FDoNotRecurse);
  FDenomList->UpdateView(nullptr, false);
  ShowDetails();
}

TDenom4720* TfraCurrency::DenomOf(TMemRecord* Row) const {
  if (!Row || !FDenoms) return nullptr;
  // The row's key finds the denomination through the table's primary key. There is no result for a
  // null row or when no table is loaded.
  return static_cast<TDenom4720*>(FDenoms->ByInteger(FDenoms->GetPrimaryKeyIndex(), Row->GetIntField(dvKey)));
}

void TfraCurrency::FocusCurrency(std::string_view Currency) {
  if (TMemRecord* rec = FCurrency->ByAnsiString(0, Currency)) {
    FCurrencyList->UpdateView(rec, false);
    // Focusing alone is followed by a forced OnChange, which runs CurrencyFocused for the new
    // currency.
    FCurrencyList->ForceOnChange();
  }
}

// ---- checks ------------------------------------------------------------------------------------

void TfraCurrency::CurrencyFocused() {
  TMemRecord* focused = FCurrencyList->FocusedLine();
  FCurrencyActive = focused ? std::string(focused->ViewAnsiStringField(cuCurrency)) : std::string();
  {
    const TGuard guard(FDoNotRecurse);
    // The check boxes are refreshed from each denomination's pending flag under the guard. The
    // following UpdateView then re-filters on the new FCurrencyActive.
    for (TMemRecord* row : FDenom2->All())
      if (const TDenom4720* d = DenomOf(row)) row->SetBoolField(dvActive, d->GetNewActive());
    FDenomList->UpdateView(nullptr, false);
  }
  lblDenominations->setText(FCurrencyActive.empty()
                                ? Translate(QStringLiteral("Denominations"))
                                : Translate(QStringLiteral("DenominationActive_%s")).arg(QString::fromStdString(FCurrencyActive)));
  ShowDetails();
}

void TfraCurrency::UpdateCurrencyCheck(const std::string& Currency) {
  TMemRecord* rec = FCurrency->ByAnsiString(0, Currency);
  if (!rec || !FDenoms) return;
  int active = 0, all = 0;
  for (TMemRecord* r : FDenoms->All()) {
    const auto& d = static_cast<const TDenom4720&>(*r);
    if (!IsCoinOrNote(d) || d.GetCurrency() != Currency) continue;
    ++all;
    active += d.GetNewActive();
  }
  // Example: 3 of 5 denominations active gives dlMixed, which is stored as a null CheckState.
  const TdlCheckState state = active == 0 ? dlUnchecked : active == all ? dlChecked : dlMixed;
  if (state == dlMixed) rec->SetNull(cuCheckState);
  else rec->SetBoolField(cuCheckState, state == dlChecked);
  const TGuard guard(FDoNotRecurse);
  FCurrencyList->SetChecked(rec, state);
}

void TfraCurrency::CurrencyChecked(TMemRecord* Rec) {
  if (FDoNotRecurse || !FDenoms) return;
  std::vector<TMemRecord*> rows;
  // A null Rec means the header box, which applies to every row. A row inside the selection
  // applies to the whole selection; any other row applies to itself alone.
  if (!Rec) rows = FCurrencyList->AllNodes();
  else if (const std::vector<TMemRecord*> selected = FCurrencyList->SelectedNodes();
           std::find(selected.begin(), selected.end(), Rec) != selected.end())
    rows = selected;
  else rows = {Rec};
  const TdlCheckState state = Rec ? FCurrencyList->IsChecked(Rec) : FCurrencyList->HeaderCheckState();
  // A mixed state is not a choice between active and inactive, so nothing changes.
  if (state == dlMixed) return;
  const bool active = state == dlChecked;
  std::set<std::string> currencies;
  for (TMemRecord* row : rows) currencies.insert(std::string(row->ViewAnsiStringField(cuCurrency)));
  for (TMemRecord* r : FDenoms->All()) {
    auto& d = static_cast<TDenom4720&>(*r);
    // Only the pending flag changes here. ApplyPendingActive copies it into the flag that is
    // saved.
    if (IsCoinOrNote(d) && currencies.contains(d.GetCurrency())) d.SetNewActive(active);
  }
  for (const std::string& currency : currencies) UpdateCurrencyCheck(currency);
  CurrencyFocused();
  FNotSaved = true;
  UpdateCommands();
}

void TfraCurrency::DenominationChecked(TMemRecord* Rec) {
  if (FDoNotRecurse) return;
  TDenom4720* d = DenomOf(Rec);
  if (!d) return;
  const bool active = FDenomList->IsChecked(Rec) == dlChecked;
  d->SetNewActive(active);
  // Both versions of a denomination share its flag.
  const int32_t other = Rec->GetIntField(dvID) + (Rec->GetByteField(dvVersion) == 1 ? 1 : -1);
  if (TMemRecord* twin = FDenom2->ByInteger(0, other)) {
    twin->SetBoolField(dvActive, active);
    // The twin's check is set under the guard, so it does not come back here as an operator's
    // check.
    const TGuard guard(FDoNotRecurse);
    FDenomList->SetChecked(twin, active ? dlChecked : dlUnchecked);
  }
  UpdateCurrencyCheck(d->GetCurrency());
  FNotSaved = true;
  UpdateCommands();
}

void TfraCurrency::ApplyPendingActive() {
  if (!FDenoms) return;
  bool changed = false;
  for (TMemRecord* r : FDenoms->All()) {
    auto& d = static_cast<TDenom4720&>(*r);
    if (d.GetActive() == d.GetNewActive()) continue;
    d.SetActive(d.GetNewActive());
    changed = true;
  }
  // The view is rebuilt only when some flag actually changed.
  if (changed) BuildDenomView();
}

// ---- details ------------------------------------------------------------------------------------

void TfraCurrency::ShowDetails() {
  TMemRecord* row = FDenomList->FocusedLine();
  const TDenom4720* d = DenomOf(row);
  // With nothing focused, an empty table of the same fields gives the detail grid zero rows.
  FDetails = d ? d->GetDetailDataset(row->GetByteField(dvVersion))
               : CreateMemDataSet("Details", "ID:int#Description:str;Content:word;Weight:dbl;SD:dbl");
  FDetailView->UpdateDataset(FDetails);
  FDetailList->UpdateView(nullptr, false);
}

QString TfraCurrency::DetailDescription(int Kind) const {
  // Package kinds are named by their column caption. Any other ID describes the focused
  // denomination, with the ID shown as the version number when a second version exists.
  for (const auto& [kind, key] : PackageColumns)
    if (kind == Kind) return Translate(QString::fromLatin1(key));
  const TDenom4720* d = DenomOf(FDenomList->FocusedLine());
  if (!d) return {};
  QString text = QStringLiteral("%1 %2 %3")
                     .arg(QString::fromStdString(d->GetCurrency()),
                          Translate(QString::fromLatin1(d->GetTyp() == ItemCoin ? "Coin" : "Note")),
                          QString::number(d->GetDenomValue(), 'g', 15));
  if (VersionExists(*d, 2)) text += QStringLiteral(" %1 %2").arg(Translate(QStringLiteral("Version"))).arg(Kind);
  return text;
}

void TfraCurrency::DetailEdited(TMemRecord* Rec, int Column) {
  TMemRecord* row = FDenomList->FocusedLine();
  TDenom4720* d = DenomOf(row);
  if (!d || !Rec) return;
  const int kind = Rec->GetIntField(deID), version = row->GetByteField(dvVersion);
  // IDs from FirstPackageKind up are packages, and lower IDs are the denomination's own rows.
  const bool package = kind >= FirstPackageKind;
  if (Column == dcolContent) {
    const int content = Rec->GetNull(deContent) ? 0 : Rec->GetWordField(deContent);
    const bool slot1 = package && UsesSlot1(*d, kind, version);
    // Content can only be edited on a package row, and only with a value IsValidPackageContent
    // accepts. Anything else puts back the stored value, or null for 0.
    if (!package || !TDenom4720::IsValidPackageContent(content)) {
      // The cell shows again what the table holds (the row itself stays: the grid still
      // uses it once this returns).
      const int kept = !package ? 0 : slot1 ? d->GetPackageContent1(kind) : d->GetPackageContent2(kind);
      if (kept == 0) Rec->SetNull(deContent);
      else Rec->SetWordField(deContent, uint16_t(kept));
      if (package) Tell(Translate(QStringLiteral("Value_Too_Large")));
      FDetailList->viewport()->update();
      return;
    }
    if (slot1) d->SetPackageContent1(kind, content);
    else d->SetPackageContent2(kind, content);
    if (content == 0) {  // an empty package is no package: its marker goes too
      if (slot1) d->SetPackageSubText1(kind, 0);
      else d->SetPackageSubText2(kind, 0);
    }
  } else if (Column == dcolWeight || Column == dcolSD) {
    const bool weight = Column == dcolWeight;
    const int field = weight ? deWeight : deSD;
    const double value = Rec->GetNull(field) ? 0 : Rec->GetDoubleField(field);
    const bool valid = weight ? TDenom4720::IsValidWeight(value) : TDenom4720::IsValidDeviation(value);
    // An invalid weight or deviation is stored as 0 and the cell is cleared. For non-package rows
    // the field name is built from the row ID, for example ID 2 writes "WeightCal2".
    const double stored = valid ? value : 0;
    if (!package) d->SetDoubleFieldNC((weight ? "WeightCal" : "SDCal") + std::to_string(kind), stored);
    else if (weight) d->SetPackageWeight2(kind, stored);
    else d->SetPackageSD2(kind, stored);
    if (!valid) {
      Rec->SetNull(field);
      Tell(Translate(QStringLiteral("Value_Too_Large")));
    }
  } else {
    // Other columns change nothing, so the table is not marked unsaved.
    return;
  }
  FNotSaved = true;
  FDenomList->viewport()->update();
  FDetailList->viewport()->update();
  UpdateCommands();
}

// ---- commands and status ------------------------------------------------------------------------

void TfraCurrency::UpdateCommands() {
  // Save to file needs a loaded table, and both file commands need FState below dcReadTable. Save
  // to the scale also needs a connection and at least one denomination flagged active.
  const bool loaded = FDenoms && FCurrency->GetRecordCount() > 0;
  bool anyActive = false;
  if (FDenoms)
    for (TMemRecord* r : FDenoms->All()) anyActive = anyActive || static_cast<const TDenom4720&>(*r).GetNewActive();
  FSaveToFile->SetEnabled(loaded && FState < dcReadTable);
  FLoadFromFile->SetEnabled(FState < dcReadTable);
  FSaveToDevice->SetEnabled(loaded && FState == dcConnected && anyActive);
  FLoadFromDevice->SetEnabled(FState == dcConnected);
  pnlSettings->setVisible(FState != dcUnconnected && TDI4720::ConnectedDeviceCode() == 4720);
  cbCCChecques->setEnabled(FState < dcReadTable);

  const QString status = StatusWithProgress();
  // The label is touched only when the text differs from the one last shown.
  if (status != FShownStatus) {
    FShownStatus = status;
    lblStatus->setText(status);
  }
  // FAutoLoaded limits this to one automatic read per frame, made on the first connected update
  // while no currencies are loaded.
  if (FCurrency->GetRecordCount() == 0 && FState == dcConnected && !FAutoLoaded) {
    FAutoLoaded = true;
    DoLoadFromMS();
  }
}

QString TfraCurrency::StatusWithProgress() const {
  QString status = FBaseStatus.isEmpty() ? Translate(QStringLiteral("No_Table_Loaded_Yet")) : FBaseStatus;
  if (FNotSaved && FState != dcUnconnected) status += QLatin1Char('\n') + TranslateText(QStringLiteral("Changed_Not_Saved"));
  if (FState == dcReadTable || FState == dcWriteTable) {
    QString line = Translate(QString::fromLatin1(FState == dcReadTable ? "Reading_Table" : "Writing_Table"));
    // Example: reading 12 of 40 records adds "Reading_Table 12/40". With no total known, no count
    // is shown.
    if (FProgressTotal > 0) line += QStringLiteral(" %1/%2").arg(FProgressDone).arg(FProgressTotal);
    status += QLatin1Char('\n') + line;
  }
  return status;
}

void TfraCurrency::DoBackup() {
  // Nothing is saved without a table or while the scale is being read or written.
  if (!FDenoms || FState >= dcReadTable) return;
  TFileChoice choice;
  choice.Mode = TFileChoice::TMode::Save;
  choice.Title = Translate(QStringLiteral("Save_Denominations"));
  choice.Filters = {Translate(QStringLiteral("Denominations")) + QStringLiteral(" (*.mds)")};
  choice.DefaultSuffix = QStringLiteral("mds");
  const QString name = FContext.Services().ChooseFile(this, choice);
  if (name.isEmpty()) return;
  // The file keeps the flags as chosen. The table on screen is the same table, so whether it
  // differs from the scale's (the status's mark) does not change.
  ApplyPendingActive();
  // On failure the error is logged and shown, and the table on screen stays as it is.
  try {
    SaveDataSetToFile(FDenoms, name.toStdString());
  } catch (const std::exception& error) {
    TLogging::Error("The weight table could not be saved to [%s]: %s", name.toStdString(), std::string(error.what()));
    FContext.Services().ShowError(this, TranslateText(QStringLiteral("Denominations_Not_Saved")).arg(name, QString::fromUtf8(error.what())));
  }
  UpdateCommands();
}

void TfraCurrency::DoRestore() {
  if (FState >= dcReadTable) return;
  TFileChoice choice;
  choice.Mode = TFileChoice::TMode::Open;
  choice.Filters = {Translate(QStringLiteral("Denominations")) + QStringLiteral(" (*.mds)"),
                    Translate(QStringLiteral("Weighttable")) + QStringLiteral(" (*.bin)")};
  const QString name = FContext.Services().ChooseFile(this, choice);
  if (name.isEmpty()) return;
  IMemDataSet table;
  try {
    // The suffix test ignores case, so ".BIN" files load as weight tables too.
    if (QFileInfo(name).suffix().compare(QStringLiteral("bin"), Qt::CaseInsensitive) == 0) {
      const std::vector<uint8_t> bytes = ReadFileToBytes(name.toStdString(), WeightTableImageSize);
      // A whole memory image keeps its region name; a weight-table file has its own tail.
      if (bytes.size() == WeightTableImageSize) table = TDenom4720::LoadFromImage(bytes);
      else if (!bytes.empty()) table = TDenom4720::LoadFromBin(bytes, dbfWithTimestamp);
    } else {
      table = TDenom4720::LoadFromFile(name.toStdString());
      // A file that reads but fails CheckDataset is treated like an unreadable one.
      if (!TDenom4720::CheckDataset(table)) table = nullptr;
    }
  } catch (const std::exception& error) {
    TLogging::Warning("The weight table [%s] could not be read: %s", name.toStdString(), std::string(error.what()));
    table = nullptr;
  }
  // Every failure, whether thrown, empty or invalid, ends in the same message, and the current
  // table stays.
  if (!table) {
    Tell(TranslateText(QStringLiteral("Invalid_Denominations_File")));
    return;
  }
  // A restored table is merged with the official one when the operator agrees. Since it was not
  // read from the device, it is marked unsaved.
  SetData(table, {sdoMergeWithOfficial, sdoUpdateMessage, sdoReadFromFile});
}

void TfraCurrency::Tell(const QString& Text) { FContext.Services().ShowMessage(this, Text); }

}  // namespace kvt
