// Process set-up, database names, identifier quoting and the error class.

#include "Store/UnitDatabaseAccessPrivate.h"

#include <ibase.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kvt {

namespace {

bool Contains(const std::vector<std::int64_t>& codes, std::int64_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool HasAny(const std::vector<std::int64_t>& codes, std::initializer_list<std::int64_t> wanted) {
  return std::any_of(wanted.begin(), wanted.end(), [&](std::int64_t c) { return Contains(codes, c); });
}

// Maps the status codes to what they mean for the caller. Order matters: the most specific
// meaning first ("already opened" arrives wrapped in a generic I/O error).
TDBErrorKind Classify(const std::vector<std::int64_t>& codes, const std::string& text, int osError) {
  // The first match decides the kind. A status that carries both a unique violation and a lost
  // connection is reported as dekUniqueViolation.
  if (Contains(codes, isc_already_opened)) return TDBErrorKind::dekInUse;
  // A file shorter than its header page is reported as a plain text, not by its own code.
  if (HasAny(codes, {isc_bad_db_format, isc_wrong_ods, isc_badodsver, isc_db_corrupt}) ||
      text.find("File size is less than expected") != std::string::npos)
    return TDBErrorKind::dekBadDatabaseFile;
  if (HasAny(codes, {isc_unique_key_violation, isc_no_dup})) return TDBErrorKind::dekUniqueViolation;
  if (Contains(codes, isc_string_truncation)) return TDBErrorKind::dekTruncation;
  if (HasAny(codes, {isc_malformed_string, isc_transliteration_failed}))
    return TDBErrorKind::dekMalformedText;
  if (HasAny(codes, {isc_numeric_out_of_range, isc_arith_except})) return TDBErrorKind::dekNumericRange;
  if (HasAny(codes, {isc_update_conflict, isc_deadlock, isc_lock_conflict, isc_lock_timeout}))
    return TDBErrorKind::dekUpdateConflict;
  if (HasAny(codes, {isc_login, isc_login_error})) return TDBErrorKind::dekLogin;
  if (HasAny(codes, {isc_network_error, isc_net_connect_err, isc_net_connect_listen_err,
                     isc_net_lookup_err, isc_net_read_err, isc_net_write_err, isc_conn_lost,
                     isc_lost_db_connection, isc_shutdown, isc_att_shutdown}))
    return TDBErrorKind::dekConnection;
  // An I/O error gets a specific kind only through its operating system error. For example, ENOSPC
  // falls through to dekOther.
  if (Contains(codes, isc_io_error)) {
    if (osError == ENOENT || osError == ENOTDIR) return TDBErrorKind::dekFileNotFound;
    if (osError == EACCES || osError == EPERM || osError == EROFS) return TDBErrorKind::dekNoAccess;
  }
  return TDBErrorKind::dekOther;
}

// A server sends the operating system's error as its text (in English, the server's C
// locale) instead of the number.
int OsErrorFromText(std::string_view text) {
  // The whole text must equal a message exactly. Any other wording yields 0, meaning no OS error
  // is known.
  static const std::pair<std::string_view, int> known[] = {
      {"No such file or directory", ENOENT}, {"Not a directory", ENOTDIR},  {"Permission denied", EACCES},
      {"Operation not permitted", EPERM},    {"Read-only file system", EROFS},
  };
  for (const auto& [message, number] : known)
    if (text == message) return number;
  return 0;
}

// A text in double quotes. (Built by appending: "\"" + text trips a false -Wrestrict of
// GCC 12 at -O3.)
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

// The dekSetup kind makes Reason in the store pass this text to the user unchanged.
[[noreturn]] void ThrowSetup(const std::filesystem::path& dir, const std::string& reason) {
  throw EDatabaseError(TDBErrorKind::dekSetup,
                       "Cannot prepare the Firebird lock directory \"" + dir.string() + "\": " + reason);
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "host", "host.domain", "[ipv6]", each optionally followed by "/port" or "/service".
bool IsServerPart(std::string_view s) {
  if (s.size() < 2) return false;  // "C:" is a drive letter, not a host
  std::size_t pos = 0;
  // "[]" (pos 1) and a missing "]" are rejected. Otherwise pos moves past the bracket.
  if (s.front() == '[') {
    pos = s.find(']');
    if (pos == std::string_view::npos || pos == 1) return false;
    ++pos;
  } else {
    // A host name must start with a letter or a digit and may then contain dots and dashes.
    if (!IsAsciiLetter(s.front()) && !IsAsciiDigit(s.front())) return false;
    while (pos < s.size() && (IsAsciiLetter(s[pos]) || IsAsciiDigit(s[pos]) || s[pos] == '.' || s[pos] == '-'))
      ++pos;
  }
  if (pos == s.size()) return true;
  // After the host, only the end of the text or "/" followed by a non-empty port or service name
  // is accepted. For example, "srv/3050" passes, while "srv/" and "srv:x" fail.
  if (s[pos] != '/' || pos + 1 == s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(pos) + 1, s.end(),
                     [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '-'; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

EDatabaseError::EDatabaseError(TDBErrorKind kind, const std::string& text)
    : std::runtime_error(text), FKind(kind) {}

EDatabaseError::EDatabaseError(const std::string& text, std::vector<std::int64_t> gdsCodes, int sqlCode,
                               std::string sqlState, int osError)
    : std::runtime_error(text),
      FKind(Classify(gdsCodes, text, osError)),
      FGdsCodes(std::move(gdsCodes)),
      FSqlCode(sqlCode),
      FSqlState(std::move(sqlState)),
      FOsError(osError) {}

bool EDatabaseError::Has(std::int64_t gdsCode) const { return Contains(FGdsCodes, gdsCode); }

// ---------------------------------------------------------------------------------------------

std::filesystem::path DefaultFirebirdLockDirectory(const char* xdgRuntimeDir, unsigned uid) {
  std::error_code ec;
  // Only an absolute XDG_RUNTIME_DIR that exists as a directory is used. Otherwise, for uid 1000,
  // the result is "/tmp/kvt-1000/firebird-lock".
  if (xdgRuntimeDir != nullptr && *xdgRuntimeDir == '/' && std::filesystem::is_directory(xdgRuntimeDir, ec))
    return std::filesystem::path(xdgRuntimeDir) / "kvt" / "firebird-lock";
  return std::filesystem::path("/tmp") / ("kvt-" + std::to_string(uid)) / "firebird-lock";
}

void EnsurePrivateDirectory(const std::filesystem::path& base, const std::filesystem::path& dir) {
  // The directory must lie strictly below base. Base itself and any path that climbs out of it
  // with ".." are refused.
  const std::filesystem::path relative = dir.lexically_relative(base);
  if (relative.empty() || relative.native().starts_with(".."))
    ThrowSetup(dir, "it is not below \"" + base.string() + "\"");
  std::filesystem::path current = base;
  // Each component from below base down to dir is created with mode 0700. An existing one is
  // accepted and then checked. lstat does not follow links, so a link is seen as itself. Base is
  // not checked.
  for (const auto& part : relative) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) ThrowSetup(dir, std::strerror(errno));
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) ThrowSetup(dir, std::strerror(errno));
    // A symbolic link or a directory planted by another user in a shared place like /tmp
    // would let that user see or block our lock files.
    if (!S_ISDIR(info.st_mode)) ThrowSetup(dir, Quoted(current.string()) + " is not a directory");
    if (info.st_uid != ::geteuid())
      ThrowSetup(dir, Quoted(current.string()) + " belongs to another user");
    // Group and other permission bits are cleared on a directory we own that is too open.
    if ((info.st_mode & 077) != 0 && ::chmod(current.c_str(), 0700) != 0)
      ThrowSetup(dir, std::strerror(errno));
  }
}

void PrepareFirebirdProcess() {
  static std::once_flag once;
  // Runs at most once per process. A FIREBIRD_LOCK value already set and not empty is left alone.
  std::call_once(once, [] {
    const char* existing = std::getenv("FIREBIRD_LOCK");
    if (existing != nullptr && *existing != '\0') return;
    const std::filesystem::path dir = DefaultFirebirdLockDirectory(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
    // Base is two levels above dir, for example "/tmp", so both "kvt-<uid>" and "firebird-lock"
    // are created and checked. setenv with 0 does not replace a value set in the meantime.
    EnsurePrivateDirectory(dir.parent_path().parent_path(), dir);
    ::setenv("FIREBIRD_LOCK", dir.c_str(), 0);
  });
}

std::string FirebirdRootDirectory() { return dbaccess::Master()->getConfigManager()->getRootDirectory(); }

TDBName ParseDatabaseName(std::string_view name) {
  TDBName result;
  std::size_t colon = name.find(':');
  // For "[::1]:/db/c.fdb", only the colon after "]" separates the server. An opening "[" without a
  // "]" makes the whole name local.
  if (!name.empty() && name.front() == '[') {  // the colons of an IPv6 address do not count
    const std::size_t bracket = name.find(']');
    colon = bracket == std::string_view::npos ? std::string_view::npos : name.find(':', bracket);
  }
  // "srv:/data/c.fdb" gives server "srv" and path "/data/c.fdb". "C:\c.fdb" stays local, because
  // "C" is too short to be a host.
  if (colon != std::string_view::npos && IsServerPart(name.substr(0, colon))) {
    result.Remote = true;
    result.Server = std::string(name.substr(0, colon));
    result.Path = std::string(name.substr(colon + 1));
  } else {
    result.Path = std::string(name);
  }
  return result;
}

std::string QuoteIdentifier(std::string_view name) {
  constexpr std::size_t MaxIdentifierLength = 31;
  // Plain means 1 to 31 characters, no leading digit, and only ASCII letters, digits, "_" or "$".
  // The name is quoted as given, so its case must match the stored name: "counts" does not name
  // COUNTS.
  const bool plain = !name.empty() && name.size() <= MaxIdentifierLength && !IsAsciiDigit(name.front()) &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '$';
                     });
  if (!plain) dbaccess::ThrowUsage("Not a plain SQL identifier: " + Quoted(name));
  return Quoted(name);
}

// ---------------------------------------------------------------------------------------------

namespace dbaccess {

Firebird::IMaster* Master() {
  // The lock directory is set in the environment before the master interface is obtained for the
  // first time. The function-local static then keeps that one interface.
  PrepareFirebirdProcess();
  static Firebird::IMaster* const master = Firebird::fb_get_master_interface();
  return master;
}

Firebird::IUtil* Util() { return Master()->getUtilInterface(); }

TStatus::TStatus() : BaseStatusWrapper(Master()->getStatus()) {}

TStatus::~TStatus() { dispose(); }

void TStatus::checkException(TStatus* status) {
  // Only a status marked dirty that carries errors throws. Warnings alone pass through.
  if (status->dirty && (status->getState() & Firebird::IStatus::STATE_ERRORS) != 0)
    throw MakeError(status->status);
}

EDatabaseError MakeError(Firebird::IStatus* status) {
  // The engine's formatted message is cut to the buffer. Trailing newlines and spaces are then
  // removed.
  char text[2048] = {};
  Util()->formatStatus(text, sizeof text, status);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();

  const intptr_t* vector = status->getErrors();
  std::vector<std::int64_t> codes;
  int osError = 0;
  // Each entry is a tag and one value, except isc_arg_cstring, which carries a length and a
  // pointer (three slots). A numeric isc_arg_unix always sets osError. A text error is consulted
  // only while osError is still 0.
  for (std::size_t i = 0; vector[i] != isc_arg_end;) {
    const intptr_t tag = vector[i];
    if (tag == isc_arg_cstring) {  // length and text
      i += 3;
      continue;
    }
    if (tag == isc_arg_gds) codes.push_back(vector[i + 1]);
    if (tag == isc_arg_unix) osError = static_cast<int>(vector[i + 1]);
    if ((tag == isc_arg_interpreted || tag == isc_arg_string) && osError == 0)
      osError = OsErrorFromText(reinterpret_cast<const char*>(vector[i + 1]));
    i += 2;
  }
  // SQLSTATE is five characters plus the terminating zero.
  char sqlState[6] = {};
  fb_sqlstate(sqlState, vector);
  return EDatabaseError(message, std::move(codes), isc_sqlcode(vector), sqlState, osError);
}

void ThrowUsage(const std::string& text) { throw EDatabaseError(TDBErrorKind::dekUsage, text); }

TXpbBuilder NewXpbBuilder(TStatus& status, unsigned kind) {
  // The builder starts empty (null buffer, length 0). Kind selects which parameter block it
  // builds.
  return TXpbBuilder(Util()->getXpbBuilder(&status, kind, nullptr, 0));
}

}  // namespace dbaccess
}  // namespace kvt
