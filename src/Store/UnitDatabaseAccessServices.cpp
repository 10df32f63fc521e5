// Services: logical backups streamed out of the engine and restores streamed into it, full
// validation, and physical (page-level) backups.
//
// A service is started on the service manager attachment and then polled with query calls
// until it ends. A backup to "stdout" hands its bytes back in the answers to
// isc_info_svc_to_eof; a restore from "stdin" asks for bytes with isc_info_svc_stdin and
// gets them in the next query's send items (tagged isc_info_svc_line: the engine of this
// version reads no other tag there; 0 bytes mean the end). The engine reports a service's
// failure as the error of a query call.

#include "Store/UnitDatabaseAccessPrivate.h"

#include <ibase.h>

#include <algorithm>
#include <cstdlib>

namespace kvt {

using dbaccess::TStatus;

namespace {

// The answers of one query call. The engine takes buffer lengths as 16-bit numbers: 64 KiB
// would be 0, and every answer "truncated".
constexpr std::size_t QueryBufferSize = 32 * 1024;
// Bytes offered to a restore per query: an item's length has 16 bits.
constexpr std::size_t MaxStdinChunk = 32 * 1024;
// How long one query waits for output before it answers "not ready" (seconds).
constexpr unsigned QueryTimeoutSeconds = 1;

std::uint16_t Read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t Read32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Put16(std::vector<unsigned char>& out, std::size_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

// The send items of a query: wait at most QueryTimeoutSeconds for output, and hand the
// service the bytes it asked for (a restore's input; none left is the end of it).
std::vector<unsigned char> SendItems(std::span<const unsigned char> input = {}, bool withInput = false) {
  std::vector<unsigned char> items{isc_info_svc_timeout};
  Put16(items, 4);
  for (unsigned shift = 0; shift < 32; shift += 8)
    items.push_back(static_cast<unsigned char>((QueryTimeoutSeconds >> shift) & 0xFF));
  if (withInput) {
    items.push_back(isc_info_svc_line);
    Put16(items, input.size());
    items.insert(items.end(), input.begin(), input.end());
  }
  items.push_back(isc_info_end);
  return items;
}

// What one query answered.
struct TQueryAnswer {
  std::vector<unsigned char> Data;  // output of isc_info_svc_to_eof or isc_info_svc_line
  std::uint32_t StdinWanted = 0;    // bytes the service asks for
  bool Pending = false;             // the service runs on: no output yet, or more to come
};

TQueryAnswer ParseAnswer(const unsigned char* p, const unsigned char* end) {
  TQueryAnswer answer;
  while (p < end && *p != isc_info_end) {
    const unsigned char item = *p++;
    switch (item) {
      case isc_info_svc_to_eof:
      case isc_info_svc_line: {
        if (end - p < 2) return answer;
        const std::uint16_t length = Read16(p);
        p += 2;
        if (end - p < length) return answer;
        answer.Data.insert(answer.Data.end(), p, p + length);
        p += length;
        if (length > 0) answer.Pending = true;
        break;
      }
      case isc_info_svc_stdin:
        if (end - p < 4) return answer;
        answer.StdinWanted = Read32(p);
        p += 4;
        if (answer.StdinWanted > 0) answer.Pending = true;
        break;
      case isc_info_truncated:
      case isc_info_svc_timeout:
      case isc_info_data_not_ready: answer.Pending = true; break;
      default:
        dbaccess::ThrowUsage("The service manager answered with the unknown item " + std::to_string(item));
    }
  }
  return answer;
}

// The repair tool's messages: facility 3 of the engine's message codes.
bool IsRepairToolMessage(std::int64_t Code) {
  constexpr std::int64_t First = 335544320 + (3 << 16);
  return Code >= First && Code < First + (1 << 16);
}

// Adds a string the way a service's start block takes it.
void InsertName(dbaccess::TXpbBuilder& spb, TStatus& status, unsigned char tag, const std::string& text) {
  spb->insertString(&status, tag, text.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TDBServices::TDBServices(const TDBConnectParams& params) : FName(ParseDatabaseName(params.DatabaseName)) {
  TStatus status;
  auto spb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::SPB_ATTACH);
  const char* user = std::getenv("ISC_USER");
  const char* password = std::getenv("ISC_PASSWORD");
  spb->insertString(&status, isc_spb_user_name,
                    !params.User.empty() ? params.User.c_str() : user != nullptr && *user != '\0' ? user : "SYSDBA");
  const std::string pass = !params.Password.empty() ? params.Password : password != nullptr ? password : "";
  if (!pass.empty()) spb->insertString(&status, isc_spb_password, pass.c_str());
  // As for connections: a local database goes to the engine in this process only.
  spb->insertString(&status, isc_spb_config, FName.Remote ? "Providers=Remote" : "Providers=Engine12");
  const std::string service = FName.Remote ? FName.Server + ":service_mgr" : "service_mgr";
  FProvider = dbaccess::Master()->getDispatcher();
  FService = FProvider->attachServiceManager(&status, service.c_str(), spb->getBufferLength(&status),
                                             spb->getBuffer(&status));
}

TDBServices::~TDBServices() {
  Detach();
  if (FProvider != nullptr) FProvider->release();
}

void TDBServices::Detach() noexcept {
  if (FService == nullptr) return;
  try {
    TStatus status;
    FService->detach(&status);  // releases the interface on success
  } catch (...) {
    FService->release();
  }
  FService = nullptr;
}

std::string TDBServices::PathOnEngine(const std::string& databaseName) const {
  const TDBName name = ParseDatabaseName(databaseName);
  if (name.Remote != FName.Remote || name.Server != FName.Server)
    dbaccess::ThrowUsage("The database \"" + databaseName + "\" is not on the engine of this service attachment");
  return name.Path;
}

void TDBServices::Start(std::span<const unsigned char> spb) {
  if (FService == nullptr) dbaccess::ThrowUsage("The service manager attachment was closed");
  TStatus status;
  FService->start(&status, static_cast<unsigned>(spb.size()), spb.data());
}

// Polls a service that produces only text (which is not needed) until it ends.
void TDBServices::WaitForEnd() {
  const std::vector<unsigned char> send = SendItems();
  const unsigned char receive[] = {isc_info_svc_line};
  std::vector<unsigned char> buffer(QueryBufferSize);
  for (;;) {
    TStatus status;
    FService->query(&status, static_cast<unsigned>(send.size()), send.data(), sizeof receive, receive,
                    static_cast<unsigned>(buffer.size()), buffer.data());
    if (!ParseAnswer(buffer.data(), buffer.data() + buffer.size()).Pending) return;
  }
}

void TDBServices::Backup(const std::string& databaseName, const TDBBackupSink& sink) {
  TStatus status;
  auto spb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::SPB_START);
  spb->insertTag(&status, isc_action_svc_backup);
  InsertName(spb, status, isc_spb_dbname, PathOnEngine(databaseName));
  InsertName(spb, status, isc_spb_bkp_file, "stdout");
  Start({spb->getBuffer(&status), spb->getBufferLength(&status)});

  const std::vector<unsigned char> send = SendItems();
  const unsigned char receive[] = {isc_info_svc_to_eof};
  std::vector<unsigned char> buffer(QueryBufferSize);
  for (;;) {
    FService->query(&status, static_cast<unsigned>(send.size()), send.data(), sizeof receive, receive,
                    static_cast<unsigned>(buffer.size()), buffer.data());
    const TQueryAnswer answer = ParseAnswer(buffer.data(), buffer.data() + buffer.size());
    if (!answer.Data.empty()) sink(answer.Data);
    if (!answer.Pending) return;
  }
}

void TDBServices::Restore(const TDBBackupSource& source, const std::string& databaseName, unsigned pageSize) {
  TStatus status;
  auto spb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::SPB_START);
  spb->insertTag(&status, isc_action_svc_restore);
  InsertName(spb, status, isc_spb_bkp_file, "stdin");
  InsertName(spb, status, isc_spb_dbname, PathOnEngine(databaseName));
  spb->insertInt(&status, isc_spb_options, isc_spb_res_create);
  if (pageSize != 0) spb->insertInt(&status, isc_spb_res_page_size, static_cast<int>(pageSize));
  Start({spb->getBuffer(&status), spb->getBufferLength(&status)});

  const unsigned char receive[] = {isc_info_svc_stdin, isc_info_svc_line};
  std::vector<unsigned char> buffer(QueryBufferSize);
  std::vector<unsigned char> chunk;
  std::uint32_t wanted = 0;
  for (;;) {
    std::size_t length = 0;
    if (wanted > 0) {
      chunk.resize(std::min<std::size_t>(wanted, MaxStdinChunk));
      length = std::min(source(chunk), chunk.size());
    }
    const std::vector<unsigned char> send = SendItems(std::span(chunk).first(length), wanted > 0);
    FService->query(&status, static_cast<unsigned>(send.size()), send.data(), sizeof receive, receive,
                    static_cast<unsigned>(buffer.size()), buffer.data());
    const TQueryAnswer answer = ParseAnswer(buffer.data(), buffer.data() + buffer.size());
    wanted = answer.StdinWanted;
    if (!answer.Pending) return;
  }
}

void TDBServices::Validate(const std::string& databaseName) {
  TStatus status;
  auto spb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::SPB_START);
  spb->insertTag(&status, isc_action_svc_repair);
  InsertName(spb, status, isc_spb_dbname, PathOnEngine(databaseName));
  spb->insertInt(&status, isc_spb_options, isc_spb_rpr_validate_db | isc_spb_rpr_full);
  try {
    Start({spb->getBuffer(&status), spb->getBufferLength(&status)});
    WaitForEnd();
  } catch (const EDatabaseError& error) {
    // What the validation found comes as the repair tool's own messages ("Summary of
    // validation errors", "Number of data page errors : 1"): the database is damaged.
    if (IsRepairToolMessage(error.GdsCode())) throw EDatabaseError(TDBErrorKind::dekBadDatabaseFile, error.what());
    throw;
  }
}

void TDBServices::PhysicalBackup(const std::string& databaseName, const std::string& file) {
  TStatus status;
  auto spb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::SPB_START);
  spb->insertTag(&status, isc_action_svc_nbak);
  InsertName(spb, status, isc_spb_dbname, PathOnEngine(databaseName));
  InsertName(spb, status, isc_spb_nbk_file, file);
  spb->insertInt(&status, isc_spb_nbk_level, 0);
  Start({spb->getBuffer(&status), spb->getBufferLength(&status)});
  WaitForEnd();
}

void TDBServices::PhysicalRestore(const std::string& file, const std::string& databaseName) {
  TStatus status;
  auto spb = dbaccess::NewXpbBuilder(status, Firebird::IXpbBuilder::SPB_START);
  spb->insertTag(&status, isc_action_svc_nrest);
  InsertName(spb, status, isc_spb_dbname, PathOnEngine(databaseName));
  InsertName(spb, status, isc_spb_nbk_file, file);
  Start({spb->getBuffer(&status), spb->getBufferLength(&status)});
  WaitForEnd();
}

}  // namespace kvt
