#pragma once

// TMSDatabase4720: the count store, the one component that talks to the database. It keeps
// the counts (from the scale and from money counters), the banknote serial numbers of a
// count, the users and the cash drawers, and hides SQL from the rest of the system: query
// results come back as datasets, and records of such datasets go back in for insertion and
// update.
//
//   TMSDatabase4720 store({.DatabaseName = dataDir + "/KVT.fdb"});
//   store.RegisterEvent("COUNT", TNamedEvent(this, &TfraCountOverview::CountsChanged));
//   IMemDataSet counts = store.CountList();          // opens (creates, upgrades) on first use
//   TMemRecord* rec = counts->First();
//   rec->SetIntFieldN("STATUS", 2);
//   store.CountUpdate(rec, false);
//
// Threads: the store is used by one thread (the main thread); its events are raised on that
// thread, synchronously, right after the commit of the write that caused them. On a database
// shared over a server, ShareEvents lets other cash desks' writes arrive as the same events.
//
// Errors: opening failures raise EStoreOpenError (with the exit code the application ends
// with); engine errors pass on as EDatabaseError, the store's own as EStoreError. A failed
// operation rolls its transaction back, changes nothing and raises no event.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitEvents.h"
#include "Store/UnitDatabaseAccess.h"
#include "Store/UnitDatabaseUtilities.h"
#include "Store/UnitStoreAudit.h"

namespace kvt {

class TMSDatabase4720;

// A handler of the store's named events: (the store, the full event name).
using TNamedEvent = TEvent<void(TMSDatabase4720* Sender, std::string_view Event)>;

// The events, dotted: a handler registered for "COUNT" also receives "COUNT.INSERT" and
// "COUNT.UPDATE".
inline constexpr std::string_view evCountInsert = "COUNT.INSERT";
inline constexpr std::string_view evCountUpdate = "COUNT.UPDATE";
inline constexpr std::string_view evSerialInsert = "SERIAL.INSERT";
inline constexpr std::string_view evUserInsert = "USER.INSERT";
inline constexpr std::string_view evUserUpdate = "USER.UPDATE";
inline constexpr std::string_view evDrawerInsert = "DRAWER.INSERT";
inline constexpr std::string_view evDrawerUpdate = "DRAWER.UPDATE";

// USERS.STATE of a retired user. Users are never removed: counts keep their USERID, and a
// retired user is no longer offered, but still named on those counts.
inline constexpr int32_t UserStateRetired = 1;

// The exit codes of the application when the database cannot be opened.
enum TStoreOpenFailure : int {
  sofCreateFailed = 1000,   // a new local database could not be created
  sofConnectFailed = 1001,  // an existing local database could not be opened
  sofServerFailed = 1002,   // the database on a server could not be opened
  sofNoDirectory = 1003,    // the folder of a local database does not exist
};

// The database could not be opened. what() says why in words for the user; the application
// shows it, logs it and ends with ExitCode(). EngineText() is the engine's own report.
class EStoreOpenError : public EStoreError {
 public:
  EStoreOpenError(TStoreOpenFailure ExitCode, TDBErrorKind Cause, const std::string& Text, std::string EngineText);
  TStoreOpenFailure ExitCode() const { return FExitCode; }
  TDBErrorKind Cause() const { return FCause; }
  const std::string& EngineText() const { return FEngineText; }

 private:
  TStoreOpenFailure FExitCode;
  TDBErrorKind FCause;
  std::string FEngineText;
};

struct TMSDatabaseSettings {
  // A local file (a relative name is taken from the current directory when the database is
  // opened), or "host:path" / "host/port:path" for a database on a server.
  std::string DatabaseName = "KVT.fdb";
  std::string User;      // empty: $ISC_USER, else "SYSDBA"
  std::string Password;  // empty: $ISC_PASSWORD, else the password the installations were set up with
};

// How the store connects: the user and password of the settings, else $ISC_USER and
// $ISC_PASSWORD, else the installation's; a local file's name made absolute.
TDBConnectParams StoreConnectParams(const TMSDatabaseSettings& Settings);

// What OpenDB found missing and made.
struct TStoreSchemaSteps {
  bool DatabaseCreated = false;  // the file did not exist
  bool CountsCreated = false;    // generator NEWIDS, table COUNTS with its primary key
  bool UsersCreated = false;     // tables USERS, DRAWERS, LOCATIONS
  bool SerialsCreated = false;   // table SERIALS
  bool UserStateAdded = false;   // column USERS.STATE
  bool AuditCreated = false;     // table AUDIT (with generator AUDITIDS)
};

// Facts about an open database, for diagnostics.
struct TStoreFacts {
  std::string DatabaseName;  // as connected (absolute for a local file)
  TDBDatabaseInfo Info;
  std::string DefaultCharacterSet;
  std::vector<std::string> Tables;  // the user tables, sorted
  std::int64_t GeneratorValue = 0;  // the last identifier NEWIDS handed out
  std::map<std::string, std::int64_t> RowCounts;
  TStoreSchemaSteps Steps;  // of the last OpenDB
};

// Who the store's audit rows name.
struct TStoreAuditSettings {
  std::string Desk = {};  // the "Desk" setting; empty: the machine's host name
  std::function<std::time_t()> Clock = {};  // UTC seconds; empty: the system clock
};

// Runs a call on the thread that uses the store, later; must not block (it is called on an
// engine thread).
using TStoreThreadPost = std::function<void(std::function<void()> Call)>;

class TMSDatabase4720 {
 public:
  explicit TMSDatabase4720(TMSDatabaseSettings Settings = {}, TStoreAuditSettings Audit = {});
  ~TMSDatabase4720();
  TMSDatabase4720(const TMSDatabase4720&) = delete;
  TMSDatabase4720& operator=(const TMSDatabase4720&) = delete;

  // ---- events
  void RegisterEvent(std::string_view EventName, const TNamedEvent& Event);
  // Removes every registration of this handler (routine and object) under the name.
  void UnregisterEvent(std::string_view EventName, const TNamedEvent& Event);
  // On a database on a server: other programs' writes arrive as this store's events too,
  // raised through Post on the store's thread (call before or after opening). Own writes are
  // raised once, directly. Local files are opened by one program only and need nothing.
  void ShareEvents(TStoreThreadPost Post);

  // ---- connection
  // Connects, creating the database file and the missing tables and columns. Does nothing
  // when connected. Raises EStoreOpenError.
  void OpenDB();
  bool Connected() const;
  const std::string& DatabaseName() const { return FSettings.DatabaseName; }
  // What the store connects with: a store of its own on a worker thread (a second
  // connection, never this one) is made from them.
  const TMSDatabaseSettings& Settings() const { return FSettings; }
  const TStoreSchemaSteps& SchemaSteps() const { return FSteps; }
  TStoreFacts Facts();
  // The most characters a text column holds (USERS.FIRSTNAME: 80), as the open database
  // declares it; 0 for a column that is no text or unknown, or while not connected. Editors
  // take it as their limit, so nothing is typed that the write would refuse.
  int TextColumnLength(std::string_view Table, std::string_view Column) const;

  // ---- operations (every one opens the database first)
  int32_t GetNextID();
  IMemDataSet CountList();
  // No rows, the COUNTS columns: callers add records for CountInsert.
  IMemDataSet CountListEmpty();
  // Every count with every column but DETAILS, for lists of many counts: DETAILS is most of a
  // row, and a list reads a count's details only when one is viewed, exported or printed.
  // ExtraFields (a field specification, "CHECKED:int;SEARCH:astr") are added after the
  // columns, null in every row, for the caller's own bookkeeping.
  IMemDataSet CountListWithoutDetails(std::string_view ExtraFields = {});
  // The DETAILS text of one count; raises EStoreError when there is no such count.
  std::string CountDetailsText(int32_t CountID);
  void CountInsert(TMemRecord* Rec);
  // Raises "COUNT.UPDATE" only when Update is true.
  void CountUpdate(TMemRecord* Rec, bool Update);
  // The number of counts waiting for approval.
  int32_t GetCountNew();
  // The IDs of counts with a serial number matching the search text ("*" and "?" are
  // wildcards); an empty text gives an empty dataset without touching the database.
  IMemDataSet CountIDs(std::string_view SearchString);
  IMemDataSet DrawerList();
  void DrawerInsert(TMemRecord* Rec);
  void DrawerUpdate(TMemRecord* Rec);
  // Texts are UTF-8. Returns the new serial's ID.
  int32_t SerialInsert(int32_t CountID, std::string_view Currency, std::string_view Serial,
                       int32_t DenomValueInCents);
  IMemDataSet SerialList(int32_t CountID);
  // The ID of a count row with exactly these WHEN, SOURCE, TOTAL, CURRENCY and DETAILS (the
  // lowest when there are several), 0 when there is none: a count stored before the program
  // was stopped, told from a new one.
  int32_t FindCount(int32_t When, std::string_view Source, int32_t Total, std::string_view Currency,
                    std::string_view Details);
  // The ID and DETAILS of every count row with exactly these columns (a REFERENCE that is
  // empty and a BANK that is absent match null), lowest ID first.
  IMemDataSet CountsWithColumns(int32_t When, std::string_view Source, int32_t Total, std::optional<int32_t> Bank,
                                std::string_view Currency, std::string_view Reference);
  IMemDataSet UserList();
  // No rows, the USERS columns: a record of it holding the ID and only the columns to write
  // changes those and leaves the others (UserInsert, UserUpdate).
  IMemDataSet UserListEmpty();
  // The IDs of users whose first name, last name or employee ID match the search text.
  IMemDataSet UserIDs(std::string_view SearchString);
  void UserInsert(TMemRecord* Rec);
  void UserUpdate(TMemRecord* Rec);
  void UserInsOrUpd(TMemRecord* Rec);
  // (0, "Default") and (1, "Admin"), no database needed.
  static IMemDataSet PrivilegesList();

  // ---- audit trail (every write above inserts its rows inside its own transaction)
  // CountInsert with the event its audit row names (aeCountDownloaded for a count taken
  // from the scale's memory; CountInsert alone writes aeCountStored).
  void CountInsert(TMemRecord* Rec, std::string_view AuditEvent);
  // CountInsert of a new count whose ID the write takes from the generator itself, in its own
  // transaction (one commit instead of GetNextID's and the insert's); sets field 0 of Rec and
  // returns the ID.
  int32_t CountInsertNew(TMemRecord* Rec, std::string_view AuditEvent = aeCountStored);
  // The audit rows, oldest first (see ReadAuditRows).
  IMemDataSet AuditList(const TAuditFilter& Filter = {});
  // The audit rows of one count: its history.
  IMemDataSet CountHistory(int32_t CountID);
  // Writes one row that no change of the store's tables carries (a backup made, a restore
  // done), in a transaction of its own.
  void AuditEvent(const TAuditRow& Row);
  const TAuditContext& AuditContext() const { return FAudit; }

 private:
  struct TColumnInfo {
    std::string Name;
    int CharLength = 0;  // text columns: characters; else 0
  };
  struct TShared;
  class TEventRecord;

  template <class F>
  auto Run(F&& Operation) -> decltype(Operation());
  void Connect();
  void AttachOrCreate(const TDBConnectParams& Params, bool Remote);
  void PrepareSchema();
  void ReadColumns();
  void Disconnect() noexcept;
  [[noreturn]] void OpenFailed(TStoreOpenFailure Code, const EDatabaseError* Cause, const std::string& Text);

  std::vector<int> WriteFields(const TMemRecord& Rec, std::string_view Table, bool Update) const;
  void CheckTextLengths(const TMemRecord& Rec, std::string_view Table, const std::vector<int>& Fields) const;
  enum class TWriteKind { wkInsert, wkInsertNewID, wkUpdate };
  void WriteRecord(std::string_view Table, TMemRecord* Rec, TWriteKind Kind, std::string_view Event, bool Fire,
                   std::string_view AuditEvent = {});
  int32_t NextIDInTransaction();
  std::vector<TFieldChange> LockCurrentValues(std::string_view Table, const TMemRecord& Rec,
                                              const std::vector<int>& Fields);
  std::vector<TAuditRow> InsertAuditRowsFor(std::string_view Table, const TMemRecord& Rec,
                                            std::string_view AuditEvent);
  IMemDataSet Query(std::string_view SQL, std::span<const TMemValue> Params, uint32_t Options);
  IMemDataSet SearchIDs(std::string_view SQL, std::string_view SearchString, int Parameters);

  void FireEvent(std::string_view EventName);
  bool PostSharedEvent(std::string_view EventName);
  void SharedEventFailed(std::string_view EventName) noexcept;
  void StartListening();

  TMSDatabaseSettings FSettings;
  TAuditContext FAudit;
  std::unique_ptr<TDBDatabase> FDB;
  std::unique_ptr<TDBTransaction> FT;
  IMemDataSet FEvents;
  TStoreSchemaSteps FSteps;
  std::map<std::string, std::vector<TColumnInfo>, std::less<>> FColumns;
  IMemDataSet FCountsShape;  // CountListEmpty's result, kept while connected
  std::shared_ptr<TShared> FShared;
  std::unique_ptr<TDBEventListener> FListener;
};

}  // namespace kvt
