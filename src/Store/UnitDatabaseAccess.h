#pragma once

// Thin access layer over the Firebird 3 client library (OO API): process set-up, connections,
// transactions, prepared statements with positional parameters, typed reads of result rows,
// named events and the error class. The count store is written against this layer only; no
// Firebird header leaks out of it.
//
// Threads: a database object and everything made from it (transactions, statements) is used
// by one thread at a time. Event handlers are the exception: they run on a Firebird thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Firebird {
class IAttachment;
class IProvider;
class ITransaction;
class IStatement;
class IMessageMetadata;
class IResultSet;
class IService;
}

namespace kvt {

// ---------------------------------------------------------------------------------------------
// Errors

// What an error means to the caller, so the store can word its own message.
enum class TDBErrorKind {
  dekOther,            // any other engine error
  dekSetup,            // the process could not be prepared (lock directory)
  dekUsage,            // the layer was used wrongly (bad identifier, parameter without value, ...)
  dekInUse,            // another program has the database file open
  dekBadDatabaseFile,  // the file is no database, truncated, corrupt or of another on-disk version
  dekFileNotFound,     // the file or its directory does not exist
  dekNoAccess,         // the operating system refused access to the file
  dekUniqueViolation,  // a primary or unique key would be duplicated
  dekTruncation,       // a text does not fit its column or parameter
  dekNumericRange,     // a number does not fit its column or the requested type
  dekMalformedText,    // a text is not valid in its character set (not UTF-8)
  dekUpdateConflict,   // a lock conflict, deadlock or update conflict with another transaction
  dekConnection,       // the server cannot be reached or the connection was lost
  dekLogin,            // the server refused the user name or password
};

// The one error class of the layer. what() is the engine's own text (one line per status
// entry, continuation lines start with "-") or the layer's text for its own errors.
class EDatabaseError : public std::runtime_error {
 public:
  // An error the layer detects itself.
  EDatabaseError(TDBErrorKind kind, const std::string& text);
  // An error reported by the engine: its formatted text and the codes of its status vector.
  EDatabaseError(const std::string& text, std::vector<std::int64_t> gdsCodes, int sqlCode,
                 std::string sqlState, int osError);

  TDBErrorKind Kind() const { return FKind; }
  // The first engine error code (isc_...), 0 for errors of the layer.
  std::int64_t GdsCode() const { return FGdsCodes.empty() ? 0 : FGdsCodes.front(); }
  const std::vector<std::int64_t>& GdsCodes() const { return FGdsCodes; }
  bool Has(std::int64_t gdsCode) const;
  int SqlCode() const { return FSqlCode; }
  const std::string& SqlState() const { return FSqlState; }
  // The operating system's error number the engine reported (ENOENT, EACCES, ...), else 0.
  int OsError() const { return FOsError; }

 private:
  TDBErrorKind FKind;
  std::vector<std::int64_t> FGdsCodes;
  int FSqlCode = 0;
  std::string FSqlState;
  int FOsError = 0;
};

// ---------------------------------------------------------------------------------------------
// Process set-up and names

// Sets FIREBIRD_LOCK to a private directory of the current user (created with mode 0700)
// unless the variable is already set. The engine's default lock directory is shared by all
// users and one user's lock files can lock the others out. Runs once per process; every
// entry point of the layer calls it before its first Firebird call.
void PrepareFirebirdProcess();

// "$XDG_RUNTIME_DIR/kvt/firebird-lock" when the runtime directory is given and exists,
// else "/tmp/kvt-<uid>/firebird-lock".
std::filesystem::path DefaultFirebirdLockDirectory(const char* xdgRuntimeDir, unsigned uid);

// Creates the directories from below `base` down to `dir` with mode 0700. An existing one must
// be a real directory owned by the current user; group and other permissions are removed.
void EnsurePrivateDirectory(const std::filesystem::path& base, const std::filesystem::path& dir);

// The Firebird installation the client library uses (plug-ins, messages, firebird.conf).
std::string FirebirdRootDirectory();

// A database name: a local file, or "host:path" / "host/port:path" for a database on a server
// ("[ipv6]/port:path" works as well). A single letter before the colon is not taken as a host.
struct TDBName {
  bool Remote = false;
  std::string Server;  // "host" or "host/port"; empty for a local file
  std::string Path;    // the file, local or on the server
};
TDBName ParseDatabaseName(std::string_view name);

// Quotes a column or table name for statement text. Only plain SQL identifiers are accepted
// (letters, digits, "_" and "$", not starting with a digit, at most 31 characters), so a name
// can never change the statement; anything else raises EDatabaseError (dekUsage).
std::string QuoteIdentifier(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Connections

struct TDBConnectParams {
  std::string DatabaseName;  // see TDBName
  std::string User;          // empty: $ISC_USER, else "SYSDBA"
  std::string Password;      // empty: $ISC_PASSWORD, else none (the embedded engine needs none)
  std::string CharacterSet = "UTF8";  // connection character set
};

struct TDBCreateParams {
  unsigned PageSize = 4096;
  std::string DefaultCharacterSet = "UTF8";  // empty: the database gets none
  bool ForcedWrites = true;
};

struct TDBDatabaseInfo {
  unsigned PageSize = 0;
  unsigned OdsMajor = 0;
  unsigned OdsMinor = 0;
  unsigned Dialect = 0;
  bool ForcedWrites = false;
  std::string EngineVersion;  // e.g. "LI-V3.0.11.33703 Firebird 3.0"
};

class TDBTransaction;
class TDBStatement;
class TDBEventListener;
struct TDBEventState;

class TDBDatabase {
 public:
  explicit TDBDatabase(TDBConnectParams params);
  ~TDBDatabase();
  TDBDatabase(const TDBDatabase&) = delete;
  TDBDatabase& operator=(const TDBDatabase&) = delete;

  // A local file is opened by the engine inside this process (never over the network); a
  // server name connects to that server.
  void Attach();
  // Creates the database (the file must not exist) and stays connected to it.
  void Create(const TDBCreateParams& params = {});
  // Cancels the event listeners, frees the prepared statements, rolls back open transactions
  // and disconnects. Never throws. Transaction and statement objects stay valid (their use
  // raises EDatabaseError); the engine would hang closing a cursor of a closed connection.
  void Detach();
  bool Connected() const { return FAttachment != nullptr; }
  bool Remote() const { return FName.Remote; }
  const TDBConnectParams& Params() const { return FParams; }
  TDBDatabaseInfo Info();

 private:
  friend class TDBTransaction;
  friend class TDBStatement;
  friend class TDBEventListener;

  Firebird::IAttachment* Handle() const;
  void Open(bool create, const TDBCreateParams& createParams);

  TDBConnectParams FParams;
  TDBName FName;
  Firebird::IProvider* FProvider = nullptr;
  Firebird::IAttachment* FAttachment = nullptr;
  std::vector<TDBTransaction*> FTransactions;
  std::vector<TDBStatement*> FStatements;
  std::vector<std::shared_ptr<TDBEventState>> FListeners;
};

// ---------------------------------------------------------------------------------------------
// Transactions

struct TDBTransactionOptions {
  bool ReadOnly = false;
  unsigned LockTimeoutSeconds = 10;  // how long a write waits for another transaction's lock
};

// A read-committed transaction that can be started, committed and started again. Statements
// start it when it is not active. Destroying it rolls back what was not committed.
class TDBTransaction {
 public:
  explicit TDBTransaction(TDBDatabase& db, TDBTransactionOptions options = {});
  ~TDBTransaction();
  TDBTransaction(const TDBTransaction&) = delete;
  TDBTransaction& operator=(const TDBTransaction&) = delete;

  void Start();  // raises dekUsage when already active
  void EnsureStarted();
  bool Active() const { return FHandle != nullptr; }
  // Does nothing when not active. When the commit fails the transaction stays active.
  void Commit();
  // Does nothing when not active. Never throws: a failed rollback ends the transaction anyway.
  void Rollback() noexcept;
  TDBDatabase& Database() const;

 private:
  friend class TDBDatabase;
  friend class TDBStatement;
  Firebird::ITransaction* Handle();

  TDBDatabase* FDatabase;
  TDBTransactionOptions FOptions;
  Firebird::ITransaction* FHandle = nullptr;
};

// Scope of one unit of work on a (possibly long-lived) transaction: starts it if needed and
// rolls it back when the scope is left without Commit, for instance by an exception.
class TDBTransactionGuard {
 public:
  explicit TDBTransactionGuard(TDBTransaction& transaction);
  ~TDBTransactionGuard();
  TDBTransactionGuard(const TDBTransactionGuard&) = delete;
  TDBTransactionGuard& operator=(const TDBTransactionGuard&) = delete;
  void Commit();

 private:
  TDBTransaction& FTransaction;
  bool FDone = false;
};

// ---------------------------------------------------------------------------------------------
// Statements

enum class TDBType {
  dbtUnknown,    // arrays and other types the layer does not read
  dbtSmallInt,
  dbtInteger,    // also count(*) and gen_id(), which the engine returns as BIGINT
  dbtBigInt,
  dbtNumeric,    // NUMERIC/DECIMAL: an integer type with a negative scale
  dbtFloat,
  dbtDouble,
  dbtDate,
  dbtTime,
  dbtTimestamp,
  dbtChar,
  dbtVarChar,
  dbtBlob,
  dbtBoolean,
};

enum class TDBStatementKind { dskSelect, dskInsert, dskUpdate, dskDelete, dskDDL, dskExecProcedure, dskOther };

// Character set numbers of the engine that matter here.
inline constexpr unsigned DBCharSetNone = 0;
inline constexpr unsigned DBCharSetOctets = 1;
inline constexpr unsigned DBCharSetUtf8 = 4;

struct TDBColumn {
  std::string Name;       // the alias: the name a select gives the column
  std::string FieldName;  // the table column or expression (COUNT, GEN_ID, ...)
  std::string Relation;   // the table; empty for an expression
  TDBType Type = TDBType::dbtUnknown;
  unsigned SqlType = 0;   // the engine's type code without the null bit (SQL_INT64 for count(*))
  int SubType = 0;        // blob sub-type: 1 is text
  int Scale = 0;          // negative for NUMERIC/DECIMAL
  unsigned Length = 0;    // bytes in the row: characters × bytes per character for text
  unsigned CharSet = 0;
  bool Nullable = false;
  // CHAR/VARCHAR: the declared number of characters.
  unsigned CharLength() const;
};

// A prepared statement with positional parameters (0-based here, "?" in the text). For a
// select, Execute opens the cursor and Fetch steps through the rows; the getters read the
// current row. Getters return 0, "" or false for null. A statement must not outlive its
// transaction.
class TDBStatement {
  friend class TDBDatabase;

 public:
  TDBStatement(TDBTransaction& transaction, std::string_view sql);
  ~TDBStatement();
  TDBStatement(const TDBStatement&) = delete;
  TDBStatement& operator=(const TDBStatement&) = delete;

  TDBStatementKind Kind() const { return FKind; }
  bool HasCursor() const { return FHasCursor; }  // yields rows: Execute, then Fetch

  unsigned ParamCount() const { return static_cast<unsigned>(FParams.size()); }
  void SetNull(unsigned index);
  void SetInt32(unsigned index, std::int32_t value);
  void SetInt64(unsigned index, std::int64_t value);
  void SetDouble(unsigned index, double value);
  void SetSingle(unsigned index, float value);
  void SetBoolean(unsigned index, bool value);
  // Text as UTF-8 bytes (at most 32765 bytes; the engine rejects invalid UTF-8 in a UTF8
  // column). For longer texts use SetBlobText.
  void SetText(unsigned index, std::string_view utf8);
  // Text written through a blob, for BLOB SUB_TYPE TEXT columns of any length.
  void SetBlobText(unsigned index, std::string_view utf8);
  // A date-time as days since 1899-12-30 with the time of day as fraction.
  void SetDateTime(unsigned index, double dateTime);
  void ClearParams();

  void Execute();
  bool Fetch();
  void Close();
  std::uint64_t RowsAffected();

  unsigned ColumnCount() const { return static_cast<unsigned>(FColumns.size()); }
  const TDBColumn& Column(unsigned index) const;
  std::optional<unsigned> FindColumn(std::string_view name) const;

  bool IsNull(unsigned index) const;
  // SMALLINT, INTEGER, BIGINT; a value outside the 32-bit range raises dekNumericRange.
  std::int32_t AsInt32(unsigned index) const;
  std::int64_t AsInt64(unsigned index) const;
  // Any number, NUMERIC/DECIMAL scaled.
  double AsDouble(unsigned index) const;
  bool AsBoolean(unsigned index) const;
  // CHAR (padded to its declared characters), VARCHAR, and blobs (read whole).
  std::string AsText(unsigned index) const;
  // CHAR and VARCHAR without a copy: valid until the next Fetch or Execute.
  std::string_view TextView(unsigned index) const;
  // DATE, TIME, TIMESTAMP as days since 1899-12-30.
  double AsDateTime(unsigned index) const;

 private:
  struct TNull {};
  struct TBlobText { std::string Text; };
  struct TDateTimeValue { double Value; };
  using TValue = std::variant<std::monostate, TNull, std::int32_t, std::int64_t, double, float,
                              bool, std::string, TBlobText, TDateTimeValue>;

  void SetParam(unsigned index, TValue value);
  void ReadColumns();
  void Free() noexcept;
  void CheckPrepared() const;
  std::vector<unsigned char> BuildInput(Firebird::IMessageMetadata*& metadata);
  std::int64_t IntegerValue(unsigned index, const char* wanted) const;
  std::string ReadBlob(const unsigned char* field) const;
  const unsigned char* Field(unsigned index) const;
  [[noreturn]] void WrongType(unsigned index, const char* wanted) const;

  TDBTransaction& FTransaction;
  Firebird::IStatement* FStatement = nullptr;
  Firebird::IMessageMetadata* FInMeta = nullptr;
  Firebird::IMessageMetadata* FOutMeta = nullptr;
  Firebird::IResultSet* FCursor = nullptr;
  TDBStatementKind FKind = TDBStatementKind::dskOther;
  bool FHasCursor = false;
  bool FExecuted = false;
  bool FRowValid = false;
  std::vector<TValue> FParams;
  std::vector<TDBColumn> FColumns;
  std::vector<unsigned> FOffsets;
  std::vector<unsigned> FNullOffsets;
  std::vector<unsigned char> FRow;
};

// ---------------------------------------------------------------------------------------------
// Named events

// Called on a Firebird thread with the names of the events that were committed since the last
// call (each name once, however often it was posted). It must return quickly and must not
// block or use the database: hand the names over to the thread that owns the store.
using TDBEventHandler = std::function<void(const std::vector<std::string>& names)>;

// The same with the number of commits that posted each event since the last call (several
// posts of one name inside one transaction count once).
struct TDBEventCount {
  std::string Name;
  std::uint32_t Count = 0;
};
using TDBEventCountHandler = std::function<void(const std::vector<TDBEventCount>& events)>;

// Interest in named events on a connection, re-registered after every delivery. The
// constructor returns once the engine has confirmed the registration, so every event
// committed afterwards is delivered. Destroying or cancelling the listener, or detaching the
// database, stops deliveries; once that returns the handler is not running and never runs
// again.
class TDBEventListener {
 public:
  TDBEventListener(TDBDatabase& db, std::vector<std::string> names, TDBEventHandler handler);
  TDBEventListener(TDBDatabase& db, std::vector<std::string> names, TDBEventCountHandler handler);
  ~TDBEventListener();
  TDBEventListener(const TDBEventListener&) = delete;
  TDBEventListener& operator=(const TDBEventListener&) = delete;

  void Cancel();
  bool Active() const;

 private:
  std::shared_ptr<TDBEventState> FState;
};

// Posts a named event inside the transaction; listeners get it when the transaction commits,
// not at all when it rolls back. Names are 1 to 127 bytes.
void PostEvent(TDBTransaction& transaction, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Services: backups, restores and validation done by the engine itself

// Receives a logical backup's bytes as the engine produces them. Throwing stops the backup
// (the exception passes on to the caller of Backup).
using TDBBackupSink = std::function<void(std::span<const unsigned char> bytes)>;
// Fills `buffer` with the next bytes of a logical backup and returns how many; 0 at the end.
using TDBBackupSource = std::function<std::size_t(std::span<unsigned char> buffer)>;

// An attachment to the service manager of the engine that holds a database: the engine inside
// this process for a local file (never a server on localhost), the server for "host:path".
// Each call starts one service and returns when it has ended; the engine's errors raise
// EDatabaseError. Database names are given as for TDBConnectParams and must be on the
// engine this object is attached to. An object is used by one thread at a time; any number
// may run at once, also beside connections to the same database (a backup runs while the
// program writes).
class TDBServices {
 public:
  // Attaches to the engine of params.DatabaseName (its user and password are used).
  explicit TDBServices(const TDBConnectParams& params);
  ~TDBServices();
  TDBServices(const TDBServices&) = delete;
  TDBServices& operator=(const TDBServices&) = delete;

  // A logical backup of the database, in the engine's transportable backup format, of one
  // consistent snapshot: what was committed when it started. The bytes are streamed to
  // `sink`, so the backup of a database on a server lands on this machine.
  void Backup(const std::string& databaseName, const TDBBackupSink& sink);
  // Creates a new database (the file must not exist) from a logical backup read from
  // `source`. The backup's own page size is kept unless `pageSize` is given.
  void Restore(const TDBBackupSource& source, const std::string& databaseName, unsigned pageSize = 0);
  // Full validation of every page and record of a database no one else has open (the
  // repair action's validation). A damaged database raises EDatabaseError of kind
  // dekBadDatabaseFile whose text is the engine's summary of what it found.
  void Validate(const std::string& databaseName);
  // A physical backup (level 0: every page) into `file`, written by the engine on its own
  // side (on the server for a database on a server), and the database made back from it.
  void PhysicalBackup(const std::string& databaseName, const std::string& file);
  void PhysicalRestore(const std::string& file, const std::string& databaseName);

  // Detaches; never throws. Called by the destructor.
  void Detach() noexcept;

 private:
  void Start(std::span<const unsigned char> spb);
  std::string PathOnEngine(const std::string& databaseName) const;
  void WaitForEnd();

  TDBName FName;
  Firebird::IProvider* FProvider = nullptr;
  Firebird::IService* FService = nullptr;
};

}  // namespace kvt
