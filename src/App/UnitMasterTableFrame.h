#pragma once
// TfraMasterTables: the users of the count store (operators), edited in place in a grid.
//
// A double-click (or typing) on a cell edits it; each edit is written at once, so a user
// added with Add reaches the database with its first edit, and one added and left alone
// never does. Delete asks, then retires the user (STATE 1): users are never removed, since
// counts keep their USERID and the count overview still names them.
//
// A write the database refuses is shown, and the row shows what is stored again; the edit
// boxes take no more characters than the columns hold.

#include <QWidget>

#include <cstdint>

#include "App/UnitBusy.h"
#include "App/UnitFrameContext.h"
#include "DataSet/UnitDataSet.h"
#include "DataView/UnitDataView.h"

namespace kvt {

class TDataSetList;
class TModernBar;
class TModernBarButton;

class TfraMasterTables : public QWidget, public IBusy {
public:
  // Uses the context's store (it lists the users at once: a store that cannot be read
  // raises, and the frame is not made) and UI services.
  TfraMasterTables(QWidget* Owner, const TFrameContext& Context);
  ~TfraMasterTables() override;

  // Stores a name still being typed. True only when that write failed (the user was told
  // and sees the stored row again), so the frame stays on screen.
  bool IsBusy() override;

  // A new user with the next identifier, focused for typing; stored with its first edit.
  void DoAdd();
  // Asks, then retires the focused user; one never stored is only dropped from the list.
  void DoDelete();

  // The USERS rows as read, retired ones included (the view leaves them out).
  const IMemDataSet& Users() const { return FUsers; }
  TDataSetList* Grid() const { return FUsersList; }
  TModernBarButton* btnAdd() const { return FUserAdd; }
  TModernBarButton* btnDelete() const { return FUserDel; }

private:
  IMemDataView MakeView();
  // Reads the users again and shows them, focusing the user with SelectID if listed.
  void LoadUsers(int32_t SelectID);
  void UserEdited(TMemRecord* Rec);
  // Puts the stored values of Rec's user back into Rec (nulls for a user never stored).
  void ShowStoredRow(TMemRecord* Rec);
  // Writes STATE 1, then sets it in Rec; false (told, stored rows shown again) on failure.
  bool Retire(TMemRecord* Rec);
  void FocusChanged(TMemRecord* Rec);
  void ShowError(const char* Text);

  TFrameContext FContext;
  IMemDataSet FUsers;
  // The users as the database holds them (as read and as written since): what a row shows
  // again after a write was refused, also when the database cannot be read.
  IMemDataSet FStored;
  IMemDataSet FPrivileges;
  IMemDataView FUsersView;
  QWidget* pnlUsersTitle = nullptr;
  QWidget* pnlUsers = nullptr;
  QWidget* pnlUsersCommands = nullptr;
  TDataSetList* FUsersList = nullptr;
  TModernBar* FUserBar = nullptr;
  TModernBarButton* FUserAdd = nullptr;
  TModernBarButton* FUserDel = nullptr;
  // Field numbers of the columns in FUsers.
  int FFirstName = -1, FState = -1;
  // Set when a write failed since IsBusy began.
  bool FWriteFailed = false;
};

}  // namespace kvt
