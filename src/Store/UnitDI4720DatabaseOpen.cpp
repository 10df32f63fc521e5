// Opening the count database: connecting or creating the file, the schema and its upgrade
// steps, the clear errors of a failed opening, and the facts about an open database.

#include <cstdlib>
#include <filesystem>

#include "DataSet/UnitFormat.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "Store/UnitDI4720Database.h"

namespace kvt {

namespace {

constexpr std::string_view StoreModuleName = "UnitDI4720Database";
// The password the count databases on servers were set up with; the embedded engine checks
// none. $ISC_PASSWORD or the settings override it.
constexpr const char* DefaultPassword = "pinwheel7";

constexpr std::string_view CreateCounts =
    "CREATE TABLE COUNTS (\r\nID INTEGER NOT NULL,\r\nSTATUS INTEGER NOT NULL,\r\n\"WHEN\" INTEGER NOT NULL,\r\n"
    "TOTAL INTEGER NOT NULL,\r\nCURRENCY VARCHAR(10) NOT NULL,\r\nBANK INTEGER,\r\nREFERENCE VARCHAR(10),\r\n"
    "COMMENT VARCHAR(255),\r\nDRAWERID INTEGER,\r\nUSERID INTEGER,\r\nDETAILS VARCHAR(4096) NOT NULL,\r\n"
    "SOURCE VARCHAR(20))";
constexpr std::string_view CreateUsers =
    "CREATE TABLE USERS (\r\nID INTEGER NOT NULL,\r\nFIRSTNAME VARCHAR(80),\r\nLASTNAME VARCHAR(80),\r\n"
    "EMPLOYEEID VARCHAR(80),\r\nPRIVILEGE INTEGER)";
constexpr std::string_view CreateDrawers =
    "CREATE TABLE DRAWERS (\r\nID INTEGER NOT NULL,\r\nNAME VARCHAR(80),\r\nDESCRIPTION VARCHAR(255))";
constexpr std::string_view CreateLocations =
    "CREATE TABLE LOCATIONS (\r\nID INTEGER NOT NULL,\r\nNAME VARCHAR(80),\r\nDESCRIPTION VARCHAR(255))";
constexpr std::string_view CreateSerials =
    "CREATE TABLE SERIALS (\r\nID INTEGER NOT NULL,\r\nCOUNTID INTEGER NOT NULL,\r\nCURRENCY VARCHAR(10) NOT NULL,\r\n"
    "DENOMVALUE INTEGER NOT NULL,\r\nSERIAL VARCHAR(255))";

// Uses the given value first, then the environment variable if it is set and not empty, and
// otherwise the fallback. For example, an empty Settings.User with ISC_USER unset gives "SYSDBA".
std::string Setting(const std::string& Given, const char* Variable, const char* Fallback) {
  if (!Given.empty()) return Given;
  const char* value = std::getenv(Variable);
  return value != nullptr && *value != '\0' ? value : Fallback;
}

// The first line of the engine's text.
std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

// Why the database could not be opened, in words for the user.
std::string Reason(const EDatabaseError& Error) {
  // Known kinds get a fixed sentence. dekSetup comes from the lock-directory preparation, whose
  // whole text is already meant for the user. Any other kind keeps only the engine's first line,
  // because the rest is engine detail that OpenFailed logs separately.
  switch (Error.Kind()) {
    case TDBErrorKind::dekInUse: return "the database is in use by another program";
    case TDBErrorKind::dekBadDatabaseFile: return "the file is no database of this program or it is damaged";
    case TDBErrorKind::dekNoAccess: return "access to the file was refused";
    case TDBErrorKind::dekFileNotFound: return "the file does not exist";
    case TDBErrorKind::dekConnection: return "the database server cannot be reached";
    case TDBErrorKind::dekLogin: return "the server refused the user name or password";
    case TDBErrorKind::dekSetup: return Error.what();
    default: return FirstLine(Error.what());
  }
}

}  // namespace

bool TMSDatabase4720::Connected() const { return FDB != nullptr && FDB->Connected(); }

// Gives 0 for an unknown table, an unknown column, or a column whose character length was null (a
// column that is not text). FColumns is filled by ReadColumns and emptied by Disconnect, so the
// result is also 0 while no database is open.
int TMSDatabase4720::TextColumnLength(std::string_view Table, std::string_view Column) const {
  const auto table = FColumns.find(Table);
  if (table == FColumns.end()) return 0;
  for (const TColumnInfo& column : table->second)
    if (column.Name == Column) return column.CharLength;
  return 0;
}

void TMSDatabase4720::OpenDB() {
  if (Connected()) return;
  // Steps are reset so the open log and Facts report only what this opening did.
  FSteps = {};
  Connect();
  try {
    PrepareSchema();
    ReadColumns();
  } catch (const EDatabaseError& error) {
    // OpenFailed disconnects and throws EStoreOpenError, so no code after this catch runs after a
    // schema failure. Remote() is read here because the database is still attached at this point.
    OpenFailed(FDB->Remote() ? sofServerFailed : sofConnectFailed, &error,
               Format("The count database \"%s\" could not be prepared: %s.", FDB->Params().DatabaseName,
                      Reason(error)));
  } catch (...) {
    // Any other exception also detaches first, so Connected() is never left true for a schema that
    // was not prepared.
    Disconnect();
    throw;
  }
  LogWrite(lcSystem, llNormal,
           Format("Count database \"%s\" open%s%s%s%s%s.", FDB->Params().DatabaseName,
                  FSteps.DatabaseCreated ? ", file created" : "", FSteps.CountsCreated ? ", counts table created" : "",
                  FSteps.SerialsCreated ? ", serials table added" : "",
                  FSteps.UserStateAdded ? ", user state added" : "", FSteps.AuditCreated ? ", audit trail added" : ""),
           StoreModuleName, "TMSDatabase4720.OpenDB");
  // Listening starts only for a database on a server, and only once ShareEvents has created the
  // shared state.
  if (FShared && FDB->Remote()) StartListening();
}

// Step by step, each failure with its exit code: a local file is created when it does not
// exist (its folder must); an existing file or a database on a server is connected to.
TDBConnectParams StoreConnectParams(const TMSDatabaseSettings& Settings) {
  TDBConnectParams params;
  params.User = Setting(Settings.User, "ISC_USER", "SYSDBA");
  params.Password = Setting(Settings.Password, "ISC_PASSWORD", DefaultPassword);
  params.CharacterSet = "UTF8";
  params.DatabaseName = Settings.DatabaseName;
  // A local name is made absolute and normalised, so the folder check and the logs use the full
  // path. For example, "data/c.fdb" run from "/srv" becomes "/srv/data/c.fdb". If absolute()
  // fails, the name stays as given.
  if (!ParseDatabaseName(Settings.DatabaseName).Remote) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(Settings.DatabaseName, ec).lexically_normal();
    if (!ec) params.DatabaseName = path.string();
  }
  return params;
}

void TMSDatabase4720::Connect() {
  const TDBConnectParams params = StoreConnectParams(FSettings);
  const bool remote = ParseDatabaseName(params.DatabaseName).Remote;
  if (!remote) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(params.DatabaseName).parent_path();
    // This check runs before any engine call, so a missing folder gives sofNoDirectory instead of
    // an engine error. No FDB exists yet when OpenFailed throws here.
    if (!std::filesystem::is_directory(folder, ec))
      OpenFailed(sofNoDirectory, nullptr,
                 Format("The count database \"%s\" cannot be opened: its folder \"%s\" does not exist.",
                        params.DatabaseName, folder.string()));
  }
  AttachOrCreate(params, remote);
  // The single transaction is created only after a successful attach or create. PrepareSchema,
  // ReadColumns and Facts all work through it.
  FT = std::make_unique<TDBTransaction>(*FDB);
}

void TMSDatabase4720::AttachOrCreate(const TDBConnectParams& Params, bool Remote) {
  FDB = std::make_unique<TDBDatabase>(Params);
  const std::string& name = Params.DatabaseName;
  std::error_code ec;
  // True only for a local name whose existence check succeeded and found nothing. If the check
  // itself fails (ec set), missing stays false, so an attach is tried and its own error is
  // reported.
  const bool missing = !Remote && !std::filesystem::exists(name, ec) && !ec;
  if (!missing) {
    try {
      FDB->Attach();
      return;
    } catch (const EDatabaseError& error) {
      // OpenFailed throws, so a remote failure ends here. The test that follows therefore applies
      // only to local files.
      if (Remote)
        OpenFailed(sofServerFailed, &error,
                   Format("The count database \"%s\" on the server could not be opened: %s.", name, Reason(error)));
      // Another program in between may have removed the file; anything else is final. (A
      // file that is in use or damaged is never created anew.)
      if (error.Kind() != TDBErrorKind::dekFileNotFound)
        OpenFailed(sofConnectFailed, &error,
                   Format("The count database \"%s\" could not be opened: %s.", name, Reason(error)));
    }
  }
  // Reached when the file was missing, or when the attach reported dekFileNotFound for a file that
  // existed a moment earlier.
  try {
    FDB->Create(TDBCreateParams{});
    FSteps.DatabaseCreated = true;
  } catch (const EDatabaseError& error) {
    // A create failure counts as sofCreateFailed only if the file was missing at the start. In the
    // other case the first failure was the attach, so it is sofConnectFailed.
    OpenFailed(missing ? sofCreateFailed : sofConnectFailed, &error,
               Format("The count database \"%s\" could not be created: %s.", name, Reason(error)));
  }
}

// The five tables with the generator, and the upgrade of older layouts (SERIALS,
// USERS.STATE and the audit trail came later). A table's rows can be written only once its creation is
// committed, so the work is committed before the store is used.
void TMSDatabase4720::PrepareSchema() {
  TDBTransaction& t = *FT;
  // The generator is created only together with COUNTS, so a database that already has COUNTS is
  // assumed to have NEWIDS too.
  if (!TableExists(t, "COUNTS")) {
    ExecuteSQL(t, "CREATE GENERATOR NEWIDS");
    ExecuteSQL(t, CreateCounts);
    ExecuteSQL(t, "ALTER TABLE COUNTS ADD CONSTRAINT PK_COUNTS PRIMARY KEY (ID)");
    FSteps.CountsCreated = true;
  }
  if (!TableExists(t, "USERS")) {
    ExecuteSQL(t, CreateUsers);
    ExecuteSQL(t, CreateDrawers);
    ExecuteSQL(t, CreateLocations);
    FSteps.UsersCreated = true;
  }
  if (!TableExists(t, "SERIALS")) {
    ExecuteSQL(t, CreateSerials);
    FSteps.SerialsCreated = true;
  }
  // Records whether this opening had to add the column. An existing STATE is left unchanged.
  FSteps.UserStateAdded = AddFieldIfMissing(t, "USERS", "STATE", "INTEGER");
  if (!TableExists(t, "AUDIT")) {
    CreateAuditTable(t);
    FSteps.AuditCreated = true;
  }
  // All steps are committed together. If the commit fails, the rollback undoes every step, and the
  // next opening finds the same tables missing and repeats them.
  try {
    t.Commit();
  } catch (...) {
    t.Rollback();
    throw;
  }
}

// The columns of the tables the store writes, with the length of the text columns.
void TMSDatabase4720::ReadColumns() {
  // Each row is trimmed (table, column, character length). The order is by table, then field
  // position, so each table's list follows the column order.
  IMemDataSet ds = ExecuteSQL(*FT,
                              "select trim(rf.RDB$RELATION_NAME) as TABLE_NAME, trim(rf.RDB$FIELD_NAME) as "
                              "COLUMN_NAME, f.RDB$CHARACTER_LENGTH as CHARACTERS from RDB$RELATION_FIELDS rf join "
                              "RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE where rf.RDB$RELATION_NAME in "
                              "('COUNTS', 'USERS', 'DRAWERS', 'SERIALS') order by 1, rf.RDB$FIELD_POSITION",
                              {}, esoAnsiStrings);
  // The map is emptied before filling, so opening again after a disconnect does not append a
  // second copy of each column.
  FColumns.clear();
  for (TMemRecord* rec : ds->All())
    FColumns[std::string(rec->ViewAnsiStringField(0))].push_back(
        {std::string(rec->ViewAnsiStringField(1)), rec->GetNull(2) ? 0 : rec->GetIntField(2)});
}

// The log line puts the engine's text after the user's text, while the exception keeps the two
// apart. Without a cause (only the folder check), the exception's kind is dekFileNotFound.
void TMSDatabase4720::OpenFailed(TStoreOpenFailure Code, const EDatabaseError* Cause, const std::string& Text) {
  Disconnect();
  const std::string engineText = Cause != nullptr ? Cause->what() : std::string();
  LogWrite(lcError, llMinimal, engineText.empty() ? Text : Text + " " + engineText, StoreModuleName,
           "TMSDatabase4720.OpenDB");
  throw EStoreOpenError(Code, Cause != nullptr ? Cause->Kind() : TDBErrorKind::dekFileNotFound, Text, engineText);
}

void TMSDatabase4720::Disconnect() noexcept {
  // The listener and the transaction both work on *FDB, so they are released before the database
  // is detached and freed. Every step tolerates a store that is not open, which lets the
  // destructor and OpenFailed call this at any time.
  FListener.reset();
  FT.reset();
  if (FDB) FDB->Detach();
  FDB.reset();
  FCountsShape = nullptr;
  FColumns.clear();
}

// ---------------------------------------------------------------------------------------------

TStoreFacts TMSDatabase4720::Facts() {
  // Opens on demand, so Facts can throw the same EStoreOpenError that OpenDB throws.
  OpenDB();
  TStoreFacts facts;
  facts.DatabaseName = FDB->Params().DatabaseName;
  facts.Info = FDB->Info();
  facts.Steps = FSteps;
  IMemDataSet charset = ExecuteSQL(
      *FT, "select coalesce(trim(RDB$CHARACTER_SET_NAME), 'NONE') as CHARSET from RDB$DATABASE", {}, esoAnsiStrings);
  // coalesce turns a database without a default character set into 'NONE', so the single row
  // always has a value.
  facts.DefaultCharacterSet = charset->First()->GetAnsiStringField(0).str();
  IMemDataSet tables = ExecuteSQL(*FT,
                                  "select trim(RDB$RELATION_NAME) as NAME from RDB$RELATIONS where "
                                  "coalesce(RDB$SYSTEM_FLAG, 0) = 0 and RDB$VIEW_BLR is null order by 1",
                                  {}, esoAnsiStrings);
  for (TMemRecord* rec : tables->All()) {
    const std::string table(rec->ViewAnsiStringField(0));
    facts.Tables.push_back(table);
    // Catalog names are trimmed and quoted so they match as stored. A name that QuoteIdentifier
    // rejects ends Facts with a dekUsage error.
    IMemDataSet rows = ExecuteSQL(*FT, "select count(*) as TABLE_ROWS from " + QuoteIdentifier(table));
    facts.RowCounts[table] = rows->First()->GetIntField(0);
  }
  // An increment of 0 reads the generator's current value without advancing it.
  IMemDataSet generator = ExecuteSQL(*FT, "select gen_id( NEWIDS, 0 ) as LAST_ID from RDB$DATABASE");
  facts.GeneratorValue = generator->First()->GetInt64FieldC(0);
  return facts;
}

}  // namespace kvt
