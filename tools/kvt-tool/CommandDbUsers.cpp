// kvt-tool db users add/rename/delete: the users of the count store, written through the
// store's own operations, so its checks (a name longer than its column) and its events apply
// as they do in the program.
//
//   kvt-tool db users add --first Anna --last Berg --employee-id E-100    prints the new ID
//   kvt-tool db users rename 7 --last Nord
//   kvt-tool db users delete 7            retires the user (STATE 1); the row stays, since
//                                         counts keep naming it
#include <iostream>
#include <optional>
#include <string>

#include "DbCommon.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

struct TUserColumns {
  std::optional<std::string> First, Last, EmployeeID;
  bool Empty() const { return !First && !Last && !EmployeeID; }
};

// One record of the USERS shape with the ID and only the columns to write: a write leaves
// the others as they are.
IMemDataSet UserChange(TMSDatabase4720& Store, int32_t ID, const TUserColumns& Columns) {
  IMemDataSet change = Store.UserListEmpty();
  TMemRecord* rec = change->AddRecord({ID});
  if (Columns.First) rec->SetAnsiStringFieldN("FIRSTNAME", *Columns.First);
  if (Columns.Last) rec->SetAnsiStringFieldN("LASTNAME", *Columns.Last);
  if (Columns.EmployeeID) rec->SetAnsiStringFieldN("EMPLOYEEID", *Columns.EmployeeID);
  return change;
}

void CheckUserExists(TMSDatabase4720& Store, int32_t ID) {
  const IMemDataSet users = Store.UserList();
  if (users->ByInteger(users->GetPrimaryKeyIndex(), ID) == nullptr)
    throw TUserError("there is no user with ID " + std::to_string(ID));
}

int AddUser(const TDbOptions& Options, const TUserColumns& Columns) {
  const auto store = OpenStore(Options, true);
  const int32_t id = store->GetNextID();
  store->UserInsOrUpd(UserChange(*store, id, Columns)->First());
  if (Options.Json)
    Print({{"id", id}});
  else
    std::cout << id << '\n';
  return exitOk;
}

int RenameUser(const TDbOptions& Options, int32_t ID, const TUserColumns& Columns) {
  if (Columns.Empty()) throw TUsageError("rename: give --first, --last or --employee-id");
  const auto store = OpenStore(Options, false);
  CheckUserExists(*store, ID);
  store->UserUpdate(UserChange(*store, ID, Columns)->First());
  return exitOk;
}

int RetireUser(const TDbOptions& Options, int32_t ID) {
  const auto store = OpenStore(Options, false);
  CheckUserExists(*store, ID);
  const IMemDataSet change = UserChange(*store, ID, {});
  change->First()->SetIntFieldN("STATE", UserStateRetired);
  store->UserUpdate(change->First());
  return exitOk;
}

}  // namespace

void RegisterDbUserCommands(CLI::App* users, const std::shared_ptr<TDbOptions>& options) {
  auto columns = std::make_shared<TUserColumns>();
  auto id = std::make_shared<int32_t>(0);
  const auto names = [&columns](CLI::App* sub, bool required) {
    sub->add_option("--first", columns->First, "First name")->required(required);
    sub->add_option("--last", columns->Last, "Last name")->required(required);
    sub->add_option("--employee-id", columns->EmployeeID, "Employee ID (a text)");
  };

  CLI::App* add = AddSubcommand(users, "add", "Add a user; prints its ID", options);
  names(add, true);
  SetAction(add, [=] { return AddUser(*options, *columns); });

  CLI::App* rename = AddSubcommand(users, "rename", "Change a user's names or employee ID", options);
  rename->add_option("ID", *id, "The user's ID")->required();
  names(rename, false);
  SetAction(rename, [=] { return RenameUser(*options, *id, *columns); });

  CLI::App* retire =
      AddSubcommand(users, "delete", "Retire a user: no longer offered, still named on its counts", options);
  retire->add_option("ID", *id, "The user's ID")->required();
  SetAction(retire, [=] { return RetireUser(*options, *id); });
}

}  // namespace kvt::tool
