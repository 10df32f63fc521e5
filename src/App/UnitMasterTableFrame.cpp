#include "App/UnitMasterTableFrame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <stdexcept>

#include "App/UnitFrameParts.h"
#include "App/UnitImages.h"
#include "App/UnitTranslate.h"
#include "App/UnitUIServices.h"
#include "DataSet/UnitDataSetIO.h"
#include "Store/UnitDI4720Database.h"
#include "Visual/UnitDataSetList.h"
#include "Visual/UnitFlatStyle.h"

namespace kvt {

namespace {

constexpr std::string_view UsersTable = "USERS";
constexpr int ColumnWidth = 120;

// The store's privileges with their names in the user's language.
IMemDataSet TranslatedPrivileges() {
  IMemDataSet privileges = TMSDatabase4720::PrivilegesList();
  for (TMemRecord* rec : privileges->All()) {
    const QString key = QStringLiteral("Privilege_") + QString::fromStdString(rec->GetUtf8FieldC(1));
    rec->SetUtf8FieldC(1, Translate(key).toStdString());
  }
  return privileges;
}

TMemRecord* UserByID(const IMemDataSet& Users, int32_t ID) {
  return Users->ByInteger(Users->GetPrimaryKeyIndex(), ID);
}

}  // namespace

TfraMasterTables::TfraMasterTables(QWidget* Owner, const TFrameContext& Context)
    : QWidget(Owner), FContext(Context) {
  setObjectName(QStringLiteral("fraMasterTables"));
  if (!FContext.Store) throw std::logic_error("The users frame needs the count store (UnitMasterTableFrame)");
  FUsers = FContext.Store->UserList();
  FStored = CopyDataSet(FUsers);
  FFirstName = FUsers->GetFieldIndexRaise("FIRSTNAME");
  FState = FUsers->GetFieldIndexRaise("STATE");
  FPrivileges = TranslatedPrivileges();

  // The title spans the frame; below it the grid and, under the grid's right edge, Add and
  // Delete, as the settings put Save and Undo under what they act on. The grid grows with the
  // frame up to its design width and no wider: four short columns need no more.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  pnlUsersTitle = FrameTitle(QStringLiteral("[Users]"), this);
  page->addWidget(pnlUsersTitle);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(45, 4, 45, 16);
  page->addLayout(row, 1);
  auto* column = new QWidget(this);
  column->setMaximumWidth(800);
  row->addWidget(column, 1);
  row->addStretch(0);
  auto* panels = new QVBoxLayout(column);
  panels->setContentsMargins(0, 0, 0, 0);
  panels->setSpacing(0);
  pnlUsers = new QWidget(column);
  pnlUsers->setObjectName(QStringLiteral("pnlUsers"));
  panels->addWidget(pnlUsers, 1);
  pnlUsersCommands = new QWidget(column);
  pnlUsersCommands->setObjectName(QStringLiteral("pnlUsersCommands"));
  pnlUsersCommands->setFixedHeight(73);
  pnlUsersCommands->setAutoFillBackground(true);
  pnlUsersCommands->setPalette(QPalette(QColor(228, 228, 228)));
  panels->addWidget(pnlUsersCommands);

  FUsersView = MakeView();
  FUsersList = CreateDataSetList(FUsersView, pnlUsers);
  FUsersList->setObjectName(QStringLiteral("lstUsers"));
  FUsersList->SetEditable(true);
  FUsersList->SetEditOnDblClick(true);
  FUsersList->SetSelectedIntoView(true);
  FUsersList->SetChangeDelay(0);  // Delete follows the focus at once; nothing heavy hangs on it
  FUsersList->OnChange = [this](TDataSetList&, TMemRecord* Rec) { FocusChanged(Rec); };

  FUserBar = CreateCommandBar(pnlUsersCommands, false);
  FUserAdd = &CreateCommandButton(*FUserBar, QStringLiteral("Add"), Icon::Add, 50, true, true, [this](auto&) { DoAdd(); });
  FUserDel =
      &CreateCommandButton(*FUserBar, QStringLiteral("Delete"), Icon::Delete, 50, true, false, [this](auto&) { DoDelete(); });
  setTabOrder(FUsersList, FUserBar);
  TranslateComponent(this);
}

TfraMasterTables::~TfraMasterTables() {
  // A name still being typed is stored while the frame is whole; nothing is written after.
  FUsersList->CommitEdit();
  FUsersView->SetEditEvent({});
  FUsersList->OnChange = {};
}

IMemDataView TfraMasterTables::MakeView() {
  IMemDataView view = CreateDataView(FUsers);
  const auto text = [&](const char* Key, const char* Field, TMemViewColumnFlags Flags) {
    TMemViewColumn& column = view->AddColumn()->Initialize(Translate(QString::fromLatin1(Key)).toStdU16String(),
                                                            FUsers->GetFieldIndexRaise(Field), ColumnWidth,
                                                            Flags | cfEditable | cfAnsiStringIsUTF8);
    // What the column holds and not a character more: the write would refuse it.
    column.SetMaxLength(FContext.Store->TextColumnLength(UsersTable, Field));
  };
  text("EmployeeID", "EMPLOYEEID", {});
  text("FirstName", "FIRSTNAME", {});
  text("LastName", "LASTNAME", cfAutoSize);  // the longest names get the grid's remaining width
  view->AddColumn()
      ->Initialize(Translate(QStringLiteral("Privilege")).toStdU16String(), FUsers->GetFieldIndexRaise("PRIVILEGE"),
                   ColumnWidth, cfEditable | cfInvisible)
      .SetEnumDataset(FPrivileges, 1, 0);
  view->SetFilterEvent([this](TMemRecord* Rec, bool& Continue) {
    Continue = Rec->GetNull(FState) || Rec->GetIntField(FState) != UserStateRetired;
  });
  view->SetEditEvent([this](TMemRecord* Rec, int) { UserEdited(Rec); });
  return view;
}

void TfraMasterTables::LoadUsers(int32_t SelectID) {
  IMemDataSet users;
  try {
    users = FContext.Store->UserList();
  } catch (const std::exception& error) {
    ShowError(error.what());
    return;
  }
  FUsers = users;
  FStored = CopyDataSet(FUsers);
  if (!FUsersView->UpdateDataset(FUsers)) {
    FUsersView = MakeView();
    FUsersList->SetDataView(FUsersView);
  }
  FUsersList->UpdateViewByKey(int64_t(SelectID));
}

void TfraMasterTables::FocusChanged(TMemRecord* Rec) { FUserDel->SetEnabled(Rec != nullptr); }

void TfraMasterTables::DoAdd() {
  FUsersList->CommitEdit();
  int32_t id = 0;
  try {
    id = FContext.Store->GetNextID();
  } catch (const std::exception& error) {
    ShowError(error.what());
    return;
  }
  TMemRecord* rec = FUsers->AddRecord({id});
  FUsersView->SetRecordState(rec, mrsAdded);  // not in the database until its first edit
  FUsersList->UpdateView(rec, false);
  FUsersList->setFocus();
}

void TfraMasterTables::UserEdited(TMemRecord* Rec) {
  try {
    FContext.Store->UserInsOrUpd(Rec);
  } catch (const std::exception& error) {
    FWriteFailed = true;
    ShowError(error.what());
    ShowStoredRow(Rec);
    return;
  }
  FUsersView->SetRecordState(Rec, mrsUnchanged);
  if (TMemRecord* stored = UserByID(FStored, Rec->GetIntField(0))) stored->Free();
  FStored->CopyRecord(Rec);
}

void TfraMasterTables::ShowStoredRow(TMemRecord* Rec) {
  const TMemRecord* stored = UserByID(FStored, Rec->GetIntField(0));
  for (int f = 1; f < FUsers->GetFieldCount(); ++f) {
    if (stored && !stored->GetNull(f))
      Rec->SetUtf8FieldC(f, stored->GetUtf8FieldC(f));
    else
      Rec->SetNull(f);
  }
}

void TfraMasterTables::DoDelete() {
  FUsersList->CommitEdit();
  TMemRecord* rec = FUsersList->FocusedLine();
  if (!rec) return;
  const QString firstName = rec->GetNull(FFirstName) ? QString() : QString::fromUtf8(rec->ViewAnsiStringField(FFirstName));
  if (!FContext.Services().Confirm(this, TranslateText(QStringLiteral("Users_DeleteQuestion")).arg(firstName))) return;
  // The focus goes to the user that takes the row's place (the one above for the last row).
  const int row = FUsersList->GetRowByRecord(rec);
  TMemRecord* next = FUsersList->GetRecordFromRow(row + 1);
  if (!next) next = FUsersList->GetRecordFromRow(row - 1);
  if (FUsersView->GetRecordState(rec) == mrsAdded) {
    rec->Free();  // never stored: there is nothing to retire
  } else if (!Retire(rec)) {
    return;
  }
  FUsersList->UpdateView(next, false);
  FUsersList->setFocus();
}

bool TfraMasterTables::Retire(TMemRecord* Rec) {
  // Only STATE is written, from a record of its own: the row on screen changes only once the
  // database has taken it.
  const int32_t id = Rec->GetIntField(0);
  try {
    IMemDataSet change = FContext.Store->UserListEmpty();
    change->AddRecord({id})->SetIntFieldN("STATE", UserStateRetired);
    FContext.Store->UserUpdate(change->First());
  } catch (const std::exception& error) {
    // The row may be gone or changed: show what the database holds now.
    ShowError(error.what());
    LoadUsers(id);
    return false;
  }
  Rec->SetIntField(FState, UserStateRetired);
  if (TMemRecord* stored = UserByID(FStored, id)) stored->SetIntField(FState, UserStateRetired);
  return true;
}

bool TfraMasterTables::IsBusy() {
  FWriteFailed = false;
  FUsersList->CommitEdit();
  return FWriteFailed;
}

void TfraMasterTables::ShowError(const char* Text) { FContext.Services().ShowError(this, QString::fromUtf8(Text)); }

}  // namespace kvt
