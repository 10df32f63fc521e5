/*
 * Shows the counts of the store in two grids over one shared dataset: the counts waiting for
 * approval and the approved ones, filtered by a period and a search text. Reload reads the list on
 * a worker through the shared reader. ShowLists then replaces the dataset, rebuilds the field
 * indexes and both views, and puts back the checks remembered by count ID. The store's COUNT and
 * USER events queue a reload of the counts or of the users. Approve, Delete and edits write
 * through the store. View, Export and Print use the focused or checked rows. A chain of ping
 * messages polls the download of counts from the scale.
 */
#include "App/UnitCountOverview.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "App/UnitBackups.h"
#include "App/UnitCountDetailsFrame.h"
#include "App/UnitCountDownload.h"
#include "App/UnitExportCSVOptions.h"
#include "App/UnitFrameParts.h"
#include "App/UnitImages.h"
#include "App/UnitQtText.h"
#include "App/UnitReportOutput.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "CountDetails/UnitCountDetailsReport.h"
#include "DataSet/Text/UnitLocales.h"
#include "Device/Scale/UnitDI4720Handler.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Store/UnitStoreReader.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitLumoEdit.h"

namespace kvt {

namespace {

// Each handled ping sends the next one and polls the download once, so the download is polled
// about four times a second.
constexpr int PingMs = 250;
// Delay after the last typed date or search character before the approved list is filtered again;
// each change restarts the single-shot timer.
constexpr int RefreshFilterMs = 350;
constexpr int WaitingListHeight = 200;
constexpr int CommandPanelHeight = 73;
// The status numbers that ChangeStatus writes; StatusDeleted also chooses the log word and the
// error heading.
constexpr int32_t StatusApproved = 2;
constexpr int32_t StatusDeleted = 3;

// A widget that reports a double-click (the list of counts waiting: its header toggles it,
// its command panel reads the lists again).
template <class TBase>
class TDoubleClickable : public TBase {
public:
  using TBase::TBase;
  // Called before the base class handles the double-click; when empty, only the base behaviour
  // runs.
  std::function<void()> FOnDoubleClick;

protected:
  void mouseDoubleClickEvent(QMouseEvent* Event) override {
    if (FOnDoubleClick) FOnDoubleClick();
    TBase::mouseDoubleClickEvent(Event);
  }
};

// "%d of %d" of the translation table with its two numbers, whatever else the text holds.
QString OfText(int Current, int Total) {
  QString text = Translate(QStringLiteral("%d_of_%d"));
  for (const int number : {Current, Total}) {
    // Each pass replaces the first "%d" still left, Current first and then Total: "%d of %d" with
    // 3 and 7 gives "3 of 7". With a single "%d", Total is dropped, and with none the text stays
    // as it is.
    const qsizetype at = text.indexOf(QStringLiteral("%d"));
    if (at < 0) break;
    text.replace(at, 2, QString::number(number));
  }
  return text;
}

const TFormatSettings& UserFormatSettings() {
  // A static local: computed once, on first use, from the environment's locale and shared by every
  // frame; later changes reach a frame only through SetFormatSettings.
  static const TFormatSettings settings = TLocales::FormatSettingsOf(TLocales::EnvironmentLocaleName());
  return settings;
}

}  // namespace

TfraCountOverview::TfraCountOverview(QWidget* Owner, const TFrameContext& Context)
    : QWidget(Owner), FContext(Context), FFormat(UserFormatSettings()), FToday([] { return Today(); }) {
  setObjectName(QStringLiteral("fraCountOverview"));
  KVT_PROCESS(PingMessage);
  // Without a store there is no reader, so Reload and DoPrint do nothing, and RunSearch filters by
  // the text alone.
  if (FContext.Store) FReader = std::make_shared<TStoreReader>(FContext.Store->Settings());

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  auto* header = new TDoubleClickable<QLabel>(QStringLiteral("[To_Be_Approved]"), this);
  header->setObjectName(QStringLiteral("pnlToBeApprovedHeader"));
  header->FOnDoubleClick = [this] { pnlToBeApprovedHeaderDblClick(); };
  lblToBeApproved = header;
  page->addWidget(lblToBeApproved);
  pnlNew = new QWidget(this);
  pnlNew->setObjectName(QStringLiteral("pnlNew"));
  auto* newLayout = new QVBoxLayout(pnlNew);
  newLayout->setContentsMargins(0, 0, 0, 0);
  newLayout->setSpacing(0);
  page->addWidget(pnlNew);
  lblCounts = SectionHeader(QStringLiteral("[Counts]"), this);
  page->addWidget(lblCounts);
  auto* done = new QWidget(this);
  done->setObjectName(QStringLiteral("pnlDone"));
  // Stretch factor 1: the approved list takes whatever height is left after the fixed 200-pixel
  // waiting grid and the 73-pixel command panels.
  page->addWidget(done, 1);
  page->addWidget(MakeCommandsPanel());

  // The header looks like the other section headers of the program.
  const QLabel* look = SectionHeader(QString(), this);
  // The copied values come from a throwaway header built only for this and deleted right after.
  lblToBeApproved->setFont(look->font());
  lblToBeApproved->setContentsMargins(look->contentsMargins());
  lblToBeApproved->setStyleSheet(look->styleSheet());
  delete look;

  auto* waitingGrid = new QWidget(pnlNew);
  waitingGrid->setFixedHeight(WaitingListHeight);
  newLayout->addWidget(waitingGrid);
  // Double-clicking this panel reads the lists again (pnlCommandsAproveDblClick).
  auto* aprove = new TDoubleClickable<QWidget>(pnlNew);
  aprove->setObjectName(QStringLiteral("pnlCommandsAprove"));
  aprove->FOnDoubleClick = [this] { pnlCommandsAproveDblClick(); };
  aprove->setFixedHeight(CommandPanelHeight);
  pnlCommandsAprove = aprove;
  newLayout->addWidget(pnlCommandsAprove);

  FApproveBar = CreateCommandBar(pnlCommandsAprove, false);
  FApproveBar->SetRightMargin(0);
  FViewAppr = &CreateCommandButton(*FApproveBar, QStringLiteral("View"), Icon::View, 100, true, false,
                                   [this](auto&) { DoView(true); });
  FApprove = &CreateCommandButton(*FApproveBar, QStringLiteral("Approve"), Icon::Approve, 100, true, false,
                                  [this](auto&) { DoApprove(); });
  FDelete = &CreateCommandButton(*FApproveBar, QStringLiteral("Delete"), Icon::Delete, 100, true, false,
                                 [this](auto&) { DoDelete(); });

  // The grids exist from the start, over an empty list of the listing's shape.
  FCountsData = CreateMemDataSet();
  // MakeView looks up every column by name, so even the empty dataset carries all the listing's
  // fields; ShowLists later replaces it with loaded data.
  FCountsData->AddFields(
      "ID:int#STATUS:int;WHEN:int;TOTAL:int;CURRENCY:astr;BANK:int;REFERENCE:astr;COMMENT:astr;DRAWERID:int;"
      "USERID:int;SOURCE:astr");
  FCountsData->AddFields(CountListExtraFields);
  // FFields holds field indexes into the current FCountsData, so it has to be rebuilt whenever
  // that dataset is replaced, as ShowLists does.
  FFields = std::make_unique<TCountListFields>(*FCountsData);
  // Created once and never replaced, because the user columns of both views refer to it; LoadUsers
  // refills its rows.
  FUsers = CreateMemDataSet("Users", "ID:int#FIRSTNAME:astr;LASTNAME:astr;EMPLOYEEID:astr;PRIVILEGE:int;STATE:int");
  // Filled before the views are built, so the user column has names from the first paint.
  LoadUsers();
  FCountsViewNew = MakeView(FCountsData, true);
  FCountsViewDone = MakeView(FCountsData, false);
  FCountsListNew = CreateDataSetList(FCountsViewNew, waitingGrid);
  FCountsListDone = CreateDataSetList(FCountsViewDone, done);
  MakeGrids();

  // Single-shot, so a quick series of changes filters only once, 350 ms after the last one.
  tmrRefreshFilter.setSingleShot(true);
  tmrRefreshFilter.setInterval(RefreshFilterMs);
  connect(&tmrRefreshFilter, &QTimer::timeout, this, [this] { tmrRefreshFilterTimer(); });

  // Needs the command panel and both grids to exist. It sets the default period, sets FPeriod and
  // filters the approved list.
  FillPeriods();
  TranslateComponent(this);
  setTabOrder(FCountsListNew, FApproveBar);
  setTabOrder(FApproveBar, FCountsListDone);
  setTabOrder(FCountsListDone, cmbRangeMethod);
  setTabOrder(cmbRangeMethod, dtpReportFrom);
  setTabOrder(dtpReportFrom, dtpReportTo);
  setTabOrder(dtpReportTo, edSearch);
  setTabOrder(edSearch, edTotalSum);
  setTabOrder(edTotalSum, FCountsBar);

  // The destructor unregisters only when FEventsRegistered is set, that is, only when there was a
  // store here.
  if (FContext.Store) {
    FContext.Store->RegisterEvent("COUNT", TNamedEvent(this, &TfraCountOverview::CountsChanged));
    FContext.Store->RegisterEvent("USER", TNamedEvent(this, &TfraCountOverview::UsersChanged));
    FEventsRegistered = true;
    Reload();
  }
  // Returns early when the context has no router or no intake, so there may be no download and no
  // ping.
  StartDownload();
}

TfraCountOverview::~TfraCountOverview() {
  FLoadJob.Cancel();
  FSearchJob.Cancel();
  if (FEventsRegistered) {
    // Exceptions from unregistering are swallowed so that the destructor never throws.
    try {
      FContext.Store->UnregisterEvent("COUNT", TNamedEvent(this, &TfraCountOverview::CountsChanged));
      FContext.Store->UnregisterEvent("USER", TNamedEvent(this, &TfraCountOverview::UsersChanged));
    } catch (...) {
    }
  }
  if (FContext.Router) {
    TMessageTimer::Cancel(FPingID);
    FContext.Router->DetachComponent(*this);
  }
  // FDownload is empty when StartDownload returned early.
  TCountDownload::Release(std::move(FDownload));
}

// ---- layout ------------------------------------------------------------------------------------

QWidget* TfraCountOverview::MakeCommandsPanel() {
  pnlCommands = new QWidget(this);
  pnlCommands->setObjectName(QStringLiteral("pnlCommands"));
  pnlCommands->setFixedHeight(CommandPanelHeight);
  auto* row = new QHBoxLayout(pnlCommands);
  row->setContentsMargins(45, 0, 0, 0);
  auto* filters = new QGridLayout;
  filters->setVerticalSpacing(2);
  cmbRangeMethod = new QComboBox(pnlCommands);
  cmbRangeMethod->setObjectName(QStringLiteral("cmbRangeMethod"));
  cmbRangeMethod->setToolTip(QStringLiteral("[ReportRangeHint]"));
  cmbRangeMethod->setMaxVisibleItems(12);
  cmbRangeMethod->setMinimumWidth(130);
  dtpReportFrom = new TLumoDateEdit(pnlCommands);
  dtpReportFrom->setObjectName(QStringLiteral("dtpReportFrom"));
  dtpReportTo = new TLumoDateEdit(pnlCommands);
  dtpReportTo->setObjectName(QStringLiteral("dtpReportTo"));
  for (TLumoDateEdit* edit : {dtpReportFrom, dtpReportTo}) {
    edit->setFixedWidth(110);
    edit->FOnChange = [this](TLumoDateEdit&) { DatesChanged(); };
  }
  edSearch = new QLineEdit(pnlCommands);
  edSearch->setObjectName(QStringLiteral("edSearch"));
  edSearch->setClearButtonEnabled(true);
  edSearch->setMinimumWidth(160);
  edTotalSum = new QLineEdit(pnlCommands);
  edTotalSum->setObjectName(QStringLiteral("edTotalSum"));
  edTotalSum->setReadOnly(true);
  edTotalSum->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  edTotalSum->setFixedWidth(110);
  // Each caption goes in row 0 above its field in row 1, one grid column per field, in this order;
  // the buddy links the caption to its field.
  const std::pair<const char*, QWidget*> fields[] = {{"[Period]", cmbRangeMethod},
                                                    {"[PeriodFrom]", dtpReportFrom},
                                                    {"[PeriodTo]", dtpReportTo},
                                                    {"[Search]", edSearch},
                                                    {"[TotalSum]", edTotalSum}};
  int column = 0;
  for (const auto& [caption, field] : fields) {
    auto* label = new QLabel(QString::fromLatin1(caption), pnlCommands);
    label->setBuddy(field);
    filters->addWidget(label, 0, column);
    filters->addWidget(field, 1, column);
    ++column;
  }
  row->addLayout(filters);
  row->setAlignment(filters, Qt::AlignVCenter);
  row->addStretch(1);
  auto* barPanel = new QWidget(pnlCommands);
  // 3 * 80 + 8 = 248 pixels wide, with the height of the command panel.
  barPanel->setFixedSize(3 * 80 + 8, CommandPanelHeight);
  row->addWidget(barPanel);
  FCountsBar = CreateCommandBar(barPanel, false);
  FCountsBar->SetRightMargin(0);
  FView = &CreateCommandButton(*FCountsBar, QStringLiteral("View"), Icon::View, 100, true, false,
                               [this](auto&) { DoView(false); });
  FExport = &CreateCommandButton(*FCountsBar, QStringLiteral("Export"), Icon::Export, 100, true, false,
                                 [this](auto&) { DoExport(); });
  FPrint = &CreateCommandButton(*FCountsBar, QStringLiteral("Print"), Icon::Print, 100, true, false,
                                [this](auto&) { DoPrint(); });

  connect(cmbRangeMethod, &QComboBox::currentIndexChanged, this, [this] { cmbRangeMethodChange(); });
  connect(edSearch, &QLineEdit::textChanged, this, [this] { edSearchChange(); });
  return pnlCommands;
}

// Builds a new view over Data on every call, so the caller has to hand it to its grid. The waiting
// view gets editable Comment and User columns, a choice of users that leaves out state 1, the
// WaitingCountShown filter and the edit event. The approved view filters by FPeriod and FSearch.
// WriteEdit maps a waiting-view column index back to its field, so the column order here matters.
IMemDataView TfraCountOverview::MakeView(const IMemDataSet& Data, bool Waiting) {
  const TMemDataSet& ds = *Data;
  IMemDataView view = CreateDataView(Data);
  const auto add = [&](const char* Caption, const char* Field, int Width, TMemViewColumnFlags Flags,
                       TMemAlignment Alignment, std::string_view Format) {
    TMemViewColumn& column = view->AddColumn()->Initialize(Translate(QString::fromLatin1(Caption)).toStdU16String(),
                                                           ds.GetFieldIndexRaise(Field), Width, Flags, Alignment);
    column.SetFormatString(Format);
    column.SetFormatSettings(FFormat);
    column.SetFieldName(QString::fromLatin1(Field).toStdU16String());
    return &column;
  };
  // Date and Time both show WHEN; only Date is the default sort, descending, so the newest counts
  // come first.
  add("Date", "WHEN", 110, cfIsDateTime | cfDefaultDescending | TMemViewColumnFlags(cfDefaultSorted), taLeftJustify,
      "dd-mm-yyyy");
  add("Time", "WHEN", 80, cfIsDateTime | cfDefaultDescending, taLeftJustify, "hh:mm:ss");
  add("Currency", "CURRENCY", 80, {}, taLeftJustify, {});
  add("Bank", "BANK", 80, cfValueInCents | cfHideZeroValues, taRightJustify, "%.2f");
  add("Total", "TOTAL", 80, cfValueInCents, taRightJustify, "%.2f");
  add("Reference", "REFERENCE", 80, {}, taLeftJustify, {});
  add("Comment", "COMMENT", 160, Waiting ? TMemViewColumnFlags(cfEditable) : TMemViewColumnFlags(), taLeftJustify, {});
  TMemViewColumn* user =
      add("User", "USERID", 80, Waiting ? TMemViewColumnFlags(cfEditable) : TMemViewColumnFlags(), taLeftJustify, {});
  // The user column shows the FIRSTNAME of the FUsers row matching USERID.
  user->SetEnumDataset(FUsers, FUsers->GetFieldIndexRaise("FIRSTNAME"), 0);
  if (Waiting) {
    // Retired users are not offered (their name still shows on their counts).
    const int state = FUsers->GetFieldIndexRaise("STATE");
    user->OnEnumFilter = [state](TMemRecord* Rec, bool& Continue) {
      // Continue keeps a user as a choice: every state but 1 is offered, and so is a missing
      // state.
      Continue = Rec->GetNull(state) || Rec->GetIntField(state) != 1;
    };
  }
  if (Waiting) {
    // The filters read *FFields when they run, so they follow the FFields that ShowLists rebuilds.
    view->SetFilterEvent([this](TMemRecord* Rec, bool& Continue) { Continue = WaitingCountShown(*Rec, *FFields); });
    view->SetEditEvent([this](TMemRecord* Rec, int Column) { WriteEdit(Rec, Column); });
  } else {
    view->SetFilterEvent(
        [this](TMemRecord* Rec, bool& Continue) { Continue = ApprovedCountShown(*Rec, *FFields, FPeriod, FSearch); });
  }
  return view;
}

void TfraCountOverview::MakeGrids() {
  for (TDataSetList* grid : {FCountsListNew, FCountsListDone}) {
    grid->SetCheckBoxField(FFields->Checked);
    grid->SetCheckBoxInHeader(true);
    // A null Rec means the header box changed every row, and CheckChanged then walks all nodes.
    grid->OnChecked = [this](TDataSetList& Grid, TMemRecord* Rec) { CheckChanged(Grid, Rec); };
    grid->OnChange = [this](TDataSetList&, TMemRecord*) { UpdateButtons(); };
  }
  FCountsListNew->setObjectName(QStringLiteral("FCountsListNew"));
  FCountsListDone->setObjectName(QStringLiteral("FCountsListDone"));
  FCountsListNew->SetEditable(true);
  FCountsListNew->SetEditOnDblClick(true);
}

void TfraCountOverview::FillPeriods() {
  // Blocked so that adding items and setting the index don't each call cmbRangeMethodChange; it is
  // called once at the end.
  const QSignalBlocker block(cmbRangeMethod);
  for (const char* key : CountPeriodKeys()) cmbRangeMethod->addItem(Translate(QString::fromLatin1(key)));
  // The combo index is cast straight to TCountPeriod, so the items must keep the order of
  // CountPeriodKeys and of the enum.
  cmbRangeMethod->setCurrentIndex(int(TCountPeriod::ThisYear));
  for (TLumoDateEdit* edit : {dtpReportFrom, dtpReportTo}) {
    edit->SetFormatSettings(FFormat);
    edit->SetTodaySource(FToday);
  }
  cmbRangeMethodChange();
}

// The views copy FFormat into their columns when they are built, so both are rebuilt. The period
// is computed again because the first day of the week may have changed.
void TfraCountOverview::SetFormatSettings(const TFormatSettings& Settings) {
  FFormat = Settings;
  for (TLumoDateEdit* edit : {dtpReportFrom, dtpReportTo}) edit->SetFormatSettings(FFormat);
  FCountsViewNew = MakeView(FCountsData, true);
  FCountsViewDone = MakeView(FCountsData, false);
  FCountsListNew->SetDataView(FCountsViewNew);
  FCountsListDone->SetDataView(FCountsViewDone);
  cmbRangeMethodChange();
}

void TfraCountOverview::SetTodaySource(TTodaySource Source) {
  FToday = std::move(Source);
  for (TLumoDateEdit* edit : {dtpReportFrom, dtpReportTo}) edit->SetTodaySource(FToday);
  // Computes the period's dates again from the new source of today.
  cmbRangeMethodChange();
}

// ---- the lists -----------------------------------------------------------------------------------

void TfraCountOverview::Reload() {
  if (!FReader) return;
  // Only one load runs at a time. A request made while one runs sets FReloadAgain, and the done or
  // failed handler then starts one more load. Several requests during one load end in a single
  // reload.
  if (FLoadJob.Running()) {
    FReloadAgain = true;
    return;
  }
  FReloadAgain = false;
  // Captures the shared reader and not the frame, so the read and PrepareCountList never touch the
  // widget.
  FLoadJob = RunInBackground(this, [reader = FReader](TJobControl&) {
    IMemDataSet list =
        reader->Run([](TMSDatabase4720& Store) { return Store.CountListWithoutDetails(CountListExtraFields); });
    PrepareCountList(list);
    return list;
  });
  FLoadJob.OnDone([this](IMemDataSet List) {
    ShowLists(std::move(List));
    if (FReloadAgain) Reload();
  });
  FLoadJob.OnFailed([this](const QString& Why) {
    FContext.Services().ShowError(this, Why);
    if (FReloadAgain) Reload();
  });
}

void TfraCountOverview::ShowLists(IMemDataSet Data) {
  ++FLoads;
  FCountsData = std::move(Data);
  FFields = std::make_unique<TCountListFields>(*FCountsData);
  // Checks are kept by count ID, so they survive the new rows that a load brings.
  FChecked.Apply(*FCountsData, *FFields);
  // Rebuilt because the old views refer to the replaced dataset.
  FCountsViewNew = MakeView(FCountsData, true);
  FCountsViewDone = MakeView(FCountsData, false);
  FCountsListNew->SetDataView(FCountsViewNew);
  FCountsListDone->SetDataView(FCountsViewDone);
  ShowTotal();
  UpdateButtons();
}

void TfraCountOverview::RefreshApproved() {
  // Filters only the approved list again; the waiting list and its checks are left as they are.
  FCountsListDone->UpdateView(nullptr, false);
  ShowTotal();
  UpdateButtons();
}

void TfraCountOverview::LoadUsers() {
  if (!FContext.Store) return;
  try {
    const IMemDataSet users = FContext.Store->UserList();
    // The views keep the lookup dataset: its rows are replaced in place.
    FUsers->Clear();
    // Only the fields whose names exist in both datasets are copied, as text; a missing or null
    // field stays unset. If UserList throws, the old rows stay, because Clear has not run yet.
    for (TMemRecord* rec : users->All()) {
      TMemRecord* copy = FUsers->AddRecord();
      for (int f = 0; f < FUsers->GetFieldCount(); ++f) {
        const int from = users->GetFieldIndex(FUsers->GetFieldName(f));
        if (from >= 0 && !rec->GetNull(from)) copy->SetUtf8FieldC(f, rec->GetUtf8FieldC(from));
      }
    }
  } catch (const std::exception& error) {
    TLogging::Error("The users could not be read: %s", std::string(error.what()));
  }
}

// Raised inside the writer's call (a grid's edit, the intake storing a count, Approve): the
// lists are read once that call has returned.
void TfraCountOverview::CountsChanged(TMSDatabase4720*, std::string_view Event) {
  // Every count event reloads the lists, but only an insert opens the waiting panel again.
  const bool inserted = Event == evCountInsert;
  QMetaObject::invokeMethod(
      this,
      [this, inserted] {
        if (inserted) pnlNew->setVisible(true);
        Reload();
      },
      Qt::QueuedConnection);
}

void TfraCountOverview::UsersChanged(TMSDatabase4720*, std::string_view) {
  // Users are reloaded in place, and a repaint is enough for the user columns to show new names
  // without rebuilding the views.
  QMetaObject::invokeMethod(
      this,
      [this] {
        LoadUsers();
        FCountsListNew->viewport()->update();
        FCountsListDone->viewport()->update();
      },
      Qt::QueuedConnection);
}

// ---- checks, buttons, the total -------------------------------------------------------------------

void TfraCountOverview::CheckChanged(TDataSetList& Grid, TMemRecord* Rec) {
  const TCountListFields& f = *FFields;
  if (Rec != nullptr) {
    // The state is remembered by count ID, so ShowLists can apply it to the rows of the next load.
    FChecked.Set(Rec->GetIntField(f.ID), Grid.IsChecked(Rec) == dlChecked);
  } else {
    for (TMemRecord* row : Grid.AllNodes()) FChecked.Set(row->GetIntField(f.ID), Grid.IsChecked(row) == dlChecked);
  }
  // The total depends only on the checks of the approved list.
  if (&Grid == FCountsListDone) ShowTotal();
  UpdateButtons();
}

void TfraCountOverview::UpdateButtons() {
  // Anything but unchecked, so a single checked row is enough to enable Approve and Delete.
  const bool waitingChecked = FCountsListNew->HeaderCheckState() != dlUnchecked;
  // View works on the focused row, whatever is checked.
  FViewAppr->SetEnabled(FCountsListNew->FocusedLine() != nullptr);
  FApprove->SetEnabled(waitingChecked);
  FDelete->SetEnabled(waitingChecked);
  const bool approvedChecked = FCountsListDone->HeaderCheckState() != dlUnchecked;
  FView->SetEnabled(FCountsListDone->FocusedLine() != nullptr);
  FExport->SetEnabled(approvedChecked);
  FPrint->SetEnabled(approvedChecked);
}

void TfraCountOverview::ShowTotal() {
  const std::vector<TMemRecord*> checked = FCountsListDone->CheckedNodes();
  // Sums the checked approved rows and writes the sum with the user's decimal separator.
  edTotalSum->setText(QString::fromStdString(HundredthsText(TotalOf(checked, *FFields), FFormat.DecimalSeparator)));
}

TfraCountDetails* TfraCountOverview::DetailsView() const noexcept { return FDetailsView.data(); }

std::vector<int32_t> TfraCountOverview::WaitingIDs() const { return IDsOf(FCountsListNew->AllNodes(), *FFields); }
std::vector<int32_t> TfraCountOverview::ApprovedIDs() const { return IDsOf(FCountsListDone->AllNodes(), *FFields); }
std::vector<int32_t> TfraCountOverview::CheckedWaitingIDs() const {
  return IDsOf(FCountsListNew->CheckedNodes(), *FFields);
}
std::vector<int32_t> TfraCountOverview::CheckedApprovedIDs() const {
  return IDsOf(FCountsListDone->CheckedNodes(), *FFields);
}
// True while a load or a search runs, or while a filter change waits for the timer.
bool TfraCountOverview::Loading() const { return FLoadJob.Running() || FSearchJob.Running() || tmrRefreshFilter.isActive(); }

// ---- approve, delete, edits ----------------------------------------------------------------------

void TfraCountOverview::DoApprove() { ChangeStatus(StatusApproved); }
void TfraCountOverview::DoDelete() { ChangeStatus(StatusDeleted); }

void TfraCountOverview::ChangeStatus(int32_t Status) {
  if (!FContext.Store) return;
  const std::vector<int32_t> ids = CheckedWaitingIDs();
  if (ids.empty()) return;
  // Successes are logged and forgotten, and the lists are reloaded, even when some counts failed.
  const TStatusUpdates result = SetCountsStatus(*FContext.Store, ids, Status);
  for (int32_t id : result.Updated) TLogging::Normal("Count %d %s", id, Status == StatusDeleted ? "deleted" : "approved");
  // Moved to the other list (or to none): its check there starts as that list's does.
  FChecked.Forget(result.Updated);
  // Stay disabled until the reload's ShowLists calls UpdateButtons.
  FApprove->SetEnabled(false);
  FDelete->SetEnabled(false);
  Reload();
  if (!result.Failed.empty()) {
    QStringList lines;
    // One line per failed count, "id: reason", under the translated heading.
    for (const auto& [id, why] : result.Failed) lines << QString::number(id) + QStringLiteral(": ") + QString::fromStdString(why);
    FContext.Services().ShowError(this, TranslateText(QString::fromLatin1(Status == StatusDeleted ? "Delete_Failed" : "Approve_Failed")) +
                                            QLatin1Char('\n') + lines.join(QLatin1Char('\n')));
  }
}

// An edited cell of the first list: only that column is written (with the event), so
// whatever another desk changed in the row stays.
void TfraCountOverview::WriteEdit(TMemRecord* Rec, int Column) {
  if (!FContext.Store || Rec == nullptr) return;
  // The column index belongs to the waiting view; its field index points into FCountsData. The
  // target is then found by field name in the store's own empty listing, whose field order may
  // differ.
  const TMemViewColumn* column = FCountsViewNew->GetColumn(Column);
  const int field = column->FieldIndex();
  try {
    // A one-row dataset that holds only the ID and the edited field; every other field stays
    // unset.
    const IMemDataSet rows = FContext.Store->CountListEmpty();
    TMemRecord* rec = rows->AddRecord();
    rec->SetIntFieldNC("ID", Rec->GetIntField(FFields->ID));
    const int target = rows->GetFieldIndexRaise(FCountsData->GetFieldName(field));
    // A cleared cell leaves the target field unset.
    if (!Rec->GetNull(field)) rec->SetUtf8FieldC(target, Rec->GetUtf8FieldC(field));
    FContext.Store->CountUpdate(rec, true);
  } catch (const std::exception& error) {
    FContext.Services().ShowError(this, QString::fromStdString(error.what()));
    // After a failed write, the reload shows the stored value again in place of the edit.
    Reload();
  }
}

// ---- view, export, print -------------------------------------------------------------------------

namespace {

// What a printed count shows besides its details, taken from its row before the print dialog
// opens (a reload may replace the rows meanwhile).
struct TPrintedCount {
  int32_t ID = 0;
  TDateTime When = 0;
  std::string User;
  std::string Comment;
};

// The first name of the count's user, as the lists show it.
std::string OverviewUserName(TMemDataSet& Users, const TMemRecord& Rec, int UserField) {
  // Empty when the count has no user or when no FUsers row carries that ID in its first field.
  if (Rec.GetNull(UserField)) return {};
  const TMemRecord* user = Users.ByInteger(0, Rec.GetIntField(UserField));
  return user ? std::string(user->GetUtf8FieldC(Users.GetFieldIndexRaise("FIRSTNAME"))) : std::string();
}

}  // namespace

void TfraCountOverview::DoView(bool Waiting) {
  TMemRecord* rec = (Waiting ? FCountsListNew : FCountsListDone)->FocusedLine();
  // The details are read at once through the context's store, not on a worker.
  if (rec == nullptr || !FContext.Store) return;
  const TCountListFields& f = *FFields;
  const int32_t id = rec->GetIntField(f.ID);
  TCountDetailsData data;
  try {
    data.Count = DecodeCountDetails(FContext.Store->CountDetailsText(id));
    data.Serials = FContext.Store->SerialList(id);
  } catch (const std::exception& error) {
    FContext.Services().ShowError(this, QString::fromStdString(error.what()));
    return;
  }
  // Time, user and comment come from the list row; the count details and serial numbers come from
  // the store.
  data.When = DecodeWhen(rec->GetIntField(f.When));
  data.User = OverviewUserName(*FUsers, *rec, f.User);
  if (!rec->GetNull(f.Comment)) data.Comment = std::string(rec->GetUtf8FieldC(f.Comment));
  // Any previous details frame is deleted before a new one is built, so only one is shown at a
  // time.
  delete FDetailsView.data();
  auto* view = new TfraCountDetails(this, FContext);
  view->SetFormatSettings(FFormat);
  try {
    view->SetData(std::move(data));
    view->SetHistory(FContext.Store->CountHistory(id));
  } catch (const std::exception& error) {
    // On failure the new frame is deleted; the previous one is already gone.
    delete view;
    FContext.Services().ShowError(this, QString::fromStdString(error.what()));
    return;
  }
  FDetailsView = view;
  // Covers the whole overview; resizeEvent keeps it that size.
  view->setGeometry(rect());
  view->show();
  view->raise();
  view->setFocus();
}

void TfraCountOverview::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  if (FDetailsView) FDetailsView->setGeometry(rect());
}

// The rows are taken before the options dialog opens: what is exported is what was checked
// when Export was pressed.
void TfraCountOverview::DoExport() {
  std::vector<TExportRow> rows = CheckedRowsForExport(*FCountsListDone);
  if (rows.size() < 2) return;
  FExportJob = TfrmExportCSVOptions::ExportRows(this, FContext, std::move(rows));
  FExportJob.OnFailed([this](const QString& Why) { FContext.Services().ShowError(this, Why); });
}

// One report with a page group per checked count; the details are read by the frame's own
// store on the printing worker.
void TfraCountOverview::DoPrint() {
  if (!FReader) return;
  const TCountListFields& f = *FFields;
  std::vector<TPrintedCount> counts;
  // Each checked approved row is copied here; the details themselves are read later, on the
  // worker.
  for (TMemRecord* rec : FCountsListDone->CheckedNodes()) {
    TPrintedCount& count = counts.emplace_back();
    count.ID = rec->GetIntField(f.ID);
    count.When = DecodeWhen(rec->GetIntField(f.When));
    count.User = OverviewUserName(*FUsers, *rec, f.User);
    if (!rec->GetNull(f.Comment)) count.Comment = std::string(rec->GetUtf8FieldC(f.Comment));
  }
  if (counts.empty()) return;
  TPrintChoice choice;
  if (!FContext.Services().ChoosePrint(this, choice)) return;
  TCountDetailsTexts texts = TranslatedCountDetailsTexts();
  // The title is copied before texts is moved into the fill lambda.
  std::string title = texts["Counting_Result"];
  // The lambda owns its counts, texts and format and shares only the reader, so it never touches
  // the frame or its rows. Each count gets its own reader call and adds its own page group through
  // BuildReport.
  auto fill = [reader = FReader, counts = std::move(counts), texts = std::move(texts),
               format = FFormat](TRawTableReport& Report) {
    for (const TPrintedCount& count : counts) {
      TCountDetailsData data{.When = count.When, .User = count.User, .Comment = count.Comment};
      reader->Run([&](TMSDatabase4720& Store) {
        data.Count = DecodeCountDetails(Store.CountDetailsText(count.ID));
        data.Serials = Store.SerialList(count.ID);
      });
      BuildReport(Report, TCountDetails(std::move(data), format, texts));
    }
  };
  FPrintJob = PrintReportInBackground(this, std::move(title), std::move(fill), choice);
  FPrintJob.OnFailed([this](const QString& Why) { FContext.Services().ShowError(this, Why); });
}

// ---- period and search ---------------------------------------------------------------------------

void TfraCountOverview::cmbRangeMethodChange() {
  // The clamp turns an index of -1, from an empty combo, into period 0.
  const auto period = TCountPeriod(std::clamp(cmbRangeMethod->currentIndex(), 0, CountPeriodCount - 1));
  const bool select = period == TCountPeriod::Select;
  dtpReportFrom->setEnabled(select);
  dtpReportTo->setEnabled(select);
  // When the period gives a range of days, the edits are set with their handlers detached, so that
  // setting them doesn't restart the timer.
  if (const std::optional<TDayRange> days = PeriodDays(period, FToday(), FFormat.FirstDayOfWeek)) {
    const auto onFrom = std::exchange(dtpReportFrom->FOnChange, nullptr);
    const auto onTo = std::exchange(dtpReportTo->FOnChange, nullptr);
    dtpReportFrom->SetDate(days->From);
    dtpReportTo->SetDate(days->To);
    dtpReportFrom->FOnChange = onFrom;
    dtpReportTo->FOnChange = onTo;
  }
  // A chosen period shows at once; typed dates wait for the typing to end.
  FPeriod = WhenRangeOf({dtpReportFrom->GetDate(), dtpReportTo->GetDate()});
  RefreshApproved();
}

void TfraCountOverview::DatesChanged() {
  // FPeriod changes at once, but the list is filtered only when the timer fires.
  FPeriod = WhenRangeOf({dtpReportFrom->GetDate(), dtpReportTo->GetDate()});
  tmrRefreshFilter.start();
}

void TfraCountOverview::edSearchChange() {
  // The text waits in FSearchPending; FSearchShown holds the text that the list last filtered by.
  FSearchPending = edSearch->text();
  tmrRefreshFilter.start();
}

void TfraCountOverview::tmrRefreshFilterTimer() {
  tmrRefreshFilter.stop();
  // Compared by SearchKey, so texts with the same key just filter again, as after a date change. A
  // search still running is replaced by a new one.
  if (SearchKey(FSearchPending) == SearchKey(FSearchShown) && !FSearchJob.Running()) return RefreshApproved();
  RunSearch(FSearchPending);
}

// The serial numbers and the users matching the text are searched on a worker; the list
// shows the new search once both are known.
void TfraCountOverview::RunSearch(const QString& Text) {
  // Any earlier search still running is cancelled first.
  FSearchJob.Cancel();
  const std::string key = SearchKey(Text);
  // An empty key, or no reader, sets the text without matches and filters at once, with no store
  // query.
  if (key.empty() || !FReader) {
    FSearch.SetText(Text);
    FSearchShown = Text;
    return RefreshApproved();
  }
  FSearchJob = RunInBackground(this, [reader = FReader, key](TJobControl&) {
    return reader->Run([&](TMSDatabase4720& Store) {
      // The IDs of the counts matching the key and of the users matching it, each from the first
      // field of its result.
      return std::pair(Store.CountIDs(key)->AsIntegerArray(0), Store.UserIDs(key)->AsIntegerArray(0));
    });
  });
  FSearchJob.OnDone([this, Text](std::pair<std::vector<int32_t>, std::vector<int32_t>> Found) {
    // Text and matches are set together, so the list never shows the new text with old matches.
    FSearch.SetText(Text);
    FSearch.SetMatches(Found.first, Found.second);
    FSearchShown = Text;
    RefreshApproved();
  });
}

// ---- headers ----------------------------------------------------------------------------------------

void TfraCountOverview::pnlToBeApprovedHeaderDblClick() { pnlNew->setVisible(!pnlNew->isVisible()); }

void TfraCountOverview::pnlCommandsAproveDblClick() { Reload(); }

void TfraCountOverview::ShowApproveHeader(const QString& State) {
  const QString title = Translate(QStringLiteral("To_Be_Approved"));
  // With an empty State only the title shows; otherwise, for example, "To be approved: 3 of 7".
  lblToBeApproved->setText(State.isEmpty() ? title : title + QStringLiteral(": ") + State);
}

// ---- the scale ----------------------------------------------------------------------------------------

void TfraCountOverview::StartDownload() {
  if (!FContext.Router || !FContext.Intake) return;
  // FID is where the pings are sent.
  FID = FContext.Router->AttachComponent(*this);
  FDownload = std::make_unique<TCountDownload>(*FContext.Intake, *FContext.Router,
                                               [this] { return FContext.Services().IsControlDown(); });
  FDownload->FOnProgress = [this](int Current, int Total) { ShowApproveHeader(OfText(Current, Total)); };
  FDownload->FOnFinished = [this](int Counts) {
    // Shows Download_None when no count arrived; only then does the panel stay as it was and no
    // backup start.
    ShowApproveHeader(Translate(QString::fromLatin1(Counts > 0 ? "Download_Done" : "Download_None")));
    if (Counts > 0) pnlNew->setVisible(true);
    // The counts that left the scale's memory are backed up at once (in the background).
    if (Counts > 0 && FContext.Backups && !FContext.Backups->BackupNow(true))
      TLogging::Warning("No backup after the download: another backup or restore runs");
  };
  FDownload->FOnFailed = [this](const std::string& Why) { FContext.Services().ShowError(this, QString::fromStdString(Why)); };
  FDownload->FOnScaleFailed = [this] { ShowApproveHeader(Translate(QStringLiteral("Download_Failed"))); };
  // The first ping. Each handled ping sends the next, so cancelling FPingID in the destructor ends
  // the chain.
  FPingID = TMessageTimer::SendPing(FID, PingMs);
}

void TfraCountOverview::ProcessPingMessage(TPingMessage&) {
  FPingID = TMessageTimer::SendPing(FID, PingMs);
  // Every poll hands the download the current state from TDI4720::GetState.
  if (FDownload) FDownload->Poll(TDI4720::GetState());
}

bool TfraCountOverview::IsBusy() {
  // True only while a download runs, and then the busy message is shown too, so the caller asks
  // once per action.
  if (!FDownload || !FDownload->Running()) return false;
  FContext.Services().ShowMessage(this, TranslateText(QStringLiteral("Download_Busy")));
  return true;
}

}  // namespace kvt
