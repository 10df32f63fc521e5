// Connections and transactions.

#include "Store/UnitDatabaseAccessPrivate.h"

#include <ibase.h>

#include <algorithm>
#include <cstdlib>

namespace kvt {

using dbaccess::TStatus;

namespace {

// Returns `given` when it is non-empty, else the environment variable when it is set and
// non-empty, else `fallback`. For example, an empty User with ISC_USER unset or set to "" gives
// "SYSDBA".
std::string FromEnvironment(const std::string& given, const char* variable, const char* fallback) {
  if (!given.empty()) return given;
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return fallback;
}

// Decodes an integer of `length` bytes from an info buffer through isc_portable_integer. Info()
// uses it both for the 2-byte item lengths and for the item values.
unsigned InfoInteger(const unsigned char* data, unsigned length) {
  return static_cast<unsigned>(isc_portable_integer(data, static_cast<short>(length)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TDBDatabase::TDBDatabase(TDBConnectParams params)
    : FParams(std::move(params)), FName(ParseDatabaseName(FParams.DatabaseName)) {}

// Detach runs first, while the provider still exists. Transactions that outlive this object then
// get a null database, so their Database() raises dekUsage instead of touching a destroyed object.
TDBDatabase::~TDBDatabase() {
  Detach();
  for (TDBTransaction* transaction : FTransactions) transaction->FDatabase = nullptr;
  if (FProvider != nullptr) FProvider->release();
}

void TDBDatabase::Attach() { Open(false, {}); }

void TDBDatabase::Create(const TDBCreateParams& params) { Open(true, params); }

// Builds the connection parameter block and then attaches or creates. A failing TStatus call
// throws before FAttachment is assigned, so a failed Open leaves the object closed and it can be
// opened again.
void TDBDatabase::Open(bool create, const TDBCreateParams& createParams) {
  if (FAttachment != nullptr) dbaccess::ThrowUsage("The database \"" + FParams.DatabaseName + "\" is already open");
  TStatus status;
  // The dispatcher is fetched once and kept for later opens; the destructor releases it.
  if (FProvider == nullptr) FProvider = dbaccess::Master()->getDispatcher();

  auto dpb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::DPB);
  dpb->insertString(&status, isc_dpb_user_name, FromEnvironment(FParams.User, "ISC_USER", "SYSDBA").c_str());
  // The password is added only when non-empty, so with no password given and ISC_PASSWORD unset
  // the embedded engine receives none.
  const std::string password = FromEnvironment(FParams.Password, "ISC_PASSWORD", "");
  if (!password.empty()) dpb->insertString(&status, isc_dpb_password, password.c_str());
  if (!FParams.CharacterSet.empty()) dpb->insertString(&status, isc_dpb_lc_ctype, FParams.CharacterSet.c_str());
  // A local file goes to the engine inside this process only: without this the client library
  // would fall back to a server on localhost when the engine cannot be loaded.
  dpb->insertString(&status, isc_dpb_config, FName.Remote ? "Providers=Remote" : "Providers=Engine12");
  // These options count only when creating: page size, dialect 3, forced writes and the default
  // character set.
  if (create) {
    dpb->insertInt(&status, isc_dpb_page_size, static_cast<int>(createParams.PageSize));
    dpb->insertInt(&status, isc_dpb_sql_dialect, SQL_DIALECT_V6);
    dpb->insertInt(&status, isc_dpb_force_write, createParams.ForcedWrites ? 1 : 0);
    if (!createParams.DefaultCharacterSet.empty())
      dpb->insertString(&status, isc_dpb_set_db_charset, createParams.DefaultCharacterSet.c_str());
  }
  const unsigned length = dpb->getBufferLength(&status);
  const unsigned char* buffer = dpb->getBuffer(&status);
  const char* name = FParams.DatabaseName.c_str();
  FAttachment = create ? FProvider->createDatabase(&status, name, length, buffer)
                       : FProvider->attachDatabase(&status, name, length, buffer);
}

// The order matters: listeners are cancelled first so no handler runs during teardown, then
// statements are freed, then transactions are rolled back. These steps run even when not
// connected.
void TDBDatabase::Detach() {
  for (auto& listener : FListeners) {
    dbaccess::CancelEventState(*listener);
    dbaccess::DetachEventState(*listener);
  }
  FListeners.clear();
  for (TDBStatement* statement : FStatements) statement->Free();
  for (TDBTransaction* transaction : FTransactions) transaction->Rollback();
  if (FAttachment == nullptr) return;
  try {
    TStatus status;
    // If detach throws, the catch releases the interface itself, so FAttachment is cleared in both
    // cases.
    FAttachment->detach(&status);  // releases the interface on success
  } catch (const EDatabaseError&) {
    FAttachment->release();  // a lost connection: nothing left to tell the engine
  }
  FAttachment = nullptr;
}

Firebird::IAttachment* TDBDatabase::Handle() const {
  if (FAttachment == nullptr) dbaccess::ThrowUsage("The database \"" + FParams.DatabaseName + "\" is not open");
  return FAttachment;
}

TDBDatabaseInfo TDBDatabase::Info() {
  const unsigned char items[] = {isc_info_page_size,    isc_info_ods_version,      isc_info_ods_minor_version,
                                 isc_info_forced_writes, isc_info_db_sql_dialect, isc_info_firebird_version,
                                 isc_info_end};
  unsigned char buffer[512] = {};
  TStatus status;
  Handle()->getInfo(&status, sizeof items, items, sizeof buffer, buffer);

  TDBDatabaseInfo info;
  // Each entry is a one-byte tag, a two-byte length and then the data. For example, a page size
  // entry with length 4 moves p forward by 7. The loop stops at isc_info_end, at truncation, or
  // when an entry would run past the buffer.
  for (const unsigned char* p = buffer; p + 3 <= buffer + sizeof buffer && *p != isc_info_end;) {
    const unsigned char item = *p;
    const unsigned length = InfoInteger(p + 1, 2);
    const unsigned char* data = p + 3;
    if (item == isc_info_truncated || data + length > buffer + sizeof buffer) break;
    switch (item) {
      case isc_info_page_size: info.PageSize = InfoInteger(data, length); break;
      case isc_info_ods_version: info.OdsMajor = InfoInteger(data, length); break;
      case isc_info_ods_minor_version: info.OdsMinor = InfoInteger(data, length); break;
      case isc_info_forced_writes: info.ForcedWrites = InfoInteger(data, length) != 0; break;
      case isc_info_db_sql_dialect: info.Dialect = InfoInteger(data, length); break;
      case isc_info_firebird_version:  // count, then length-prefixed texts: keep the first
        // data[0] is the number of texts and data[1] is the length of the first. For example, with
        // length 30, count 2 and a first text of 20 bytes: 2+20 ≤ 30, so 20 bytes are copied.
        if (length >= 2 && data[0] >= 1 && 2u + data[1] <= length)
          info.EngineVersion.assign(reinterpret_cast<const char*>(data + 2), data[1]);
        break;
      default: break;
    }
    p = data + length;
  }
  return info;
}

// ---------------------------------------------------------------------------------------------

TDBTransaction::TDBTransaction(TDBDatabase& db, TDBTransactionOptions options)
    : FDatabase(&db), FOptions(options) {
  // Registering here lets the database roll this transaction back on Detach and clear FDatabase
  // when the database is destroyed.
  db.FTransactions.push_back(this);
}

TDBTransaction::~TDBTransaction() {
  Rollback();
  // The transaction unregisters only when its database still exists; otherwise the database has
  // already nulled FDatabase.
  if (FDatabase != nullptr) std::erase(FDatabase->FTransactions, this);
}

TDBDatabase& TDBTransaction::Database() const {
  if (FDatabase == nullptr) dbaccess::ThrowUsage("The transaction's database no longer exists");
  return *FDatabase;
}

// The transaction is read committed with record versions, and it waits on locks for at most
// LockTimeoutSeconds. Database() and Handle() raise dekUsage when the database object is gone or
// not open.
void TDBTransaction::Start() {
  if (FHandle != nullptr) dbaccess::ThrowUsage("The transaction is already active");
  Firebird::IAttachment* attachment = Database().Handle();
  TStatus status;
  auto tpb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::TPB);
  tpb->insertTag(&status, FOptions.ReadOnly ? isc_tpb_read : isc_tpb_write);
  tpb->insertTag(&status, isc_tpb_read_committed);
  tpb->insertTag(&status, isc_tpb_rec_version);
  tpb->insertTag(&status, isc_tpb_wait);
  tpb->insertInt(&status, isc_tpb_lock_timeout, static_cast<int>(FOptions.LockTimeoutSeconds));
  FHandle = attachment->startTransaction(&status, tpb->getBufferLength(&status), tpb->getBuffer(&status));
}

void TDBTransaction::EnsureStarted() {
  if (FHandle == nullptr) Start();
}

void TDBTransaction::Commit() {
  if (FHandle == nullptr) return;
  TStatus status;
  // When commit throws, the next line is skipped, so FHandle stays set and the transaction remains
  // active.
  FHandle->commit(&status);  // releases the interface on success; on failure it stays active
  FHandle = nullptr;
}

void TDBTransaction::Rollback() noexcept {
  if (FHandle == nullptr) return;
  try {
    TStatus status;
    FHandle->rollback(&status);
  } catch (...) {
    // A failed rollback still releases the interface, so the handle is cleared either way and
    // nothing escapes this noexcept method.
    FHandle->release();
  }
  FHandle = nullptr;
}

// Statements get the handle through here, which starts the transaction lazily on first use.
Firebird::ITransaction* TDBTransaction::Handle() {
  EnsureStarted();
  return FHandle;
}

// ---------------------------------------------------------------------------------------------

TDBTransactionGuard::TDBTransactionGuard(TDBTransaction& transaction) : FTransaction(transaction) {
  FTransaction.EnsureStarted();
}

TDBTransactionGuard::~TDBTransactionGuard() {
  // Without a Commit, for example when an exception unwinds the scope, the whole transaction is
  // rolled back, including work begun before the guard.
  if (!FDone) FTransaction.Rollback();
}

void TDBTransactionGuard::Commit() {
  FTransaction.Commit();
  FDone = true;
}

}  // namespace kvt
