// The database password: the Secret Service through libsecret, else a user-only file.
#include "Platform/UnitSecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

#ifndef KVT_NO_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace kvt::platform {

namespace {

namespace fs = std::filesystem;

// ---- the file: one line per password, "database<TAB>user<TAB>password as hex" -------------------

using TEntries = std::map<std::pair<std::string, std::string>, std::string>;

// Each byte becomes two lowercase hex digits, e.g. "A\t" gives "4109", so tabs or newlines in a
// password cannot break the line format.
std::string ToHex(const std::string& Text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : Text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::optional<std::string> FromHex(const std::string& Hex) {
  // An odd length cannot be whole bytes and rejects the entry.
  if (Hex.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < Hex.size(); i += 2) {
    unsigned value = 0;
    // Reads the next pair as one byte; "zz" fails and rejects the whole password.
    if (std::sscanf(Hex.c_str() + i, "%2x", &value) != 1) return std::nullopt;
    text += static_cast<char>(value);
  }
  return text;
}

TEntries ReadEntries(const std::string& File) {
  TEntries entries;
  // A missing or unreadable file gives an empty map.
  std::ifstream in(File);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first two tabs; everything after the second is the hex password. Lines with
    // fewer tabs or bad hex are dropped.
    const std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    if (auto password = FromHex(line.substr(second + 1)))
      entries[{line.substr(0, first), line.substr(first + 1, second - first - 1)}] = *password;
  }
  return entries;
}

// A new file readable by the user only, synced and renamed over the old one.
void WriteEntries(const std::string& File, const TEntries& Entries) {
  // Creates the parent directory; create_directories throws on failure.
  fs::create_directories(fs::path(File).parent_path());
  std::string content;
  for (const auto& [key, password] : Entries) content += key.first + '\t' + key.second + '\t' + ToHex(password) + '\n';
  const std::string temporary = File + ".tmp";
  // A creation mode applies only to a new file, so a leftover temporary file keeps its old bits
  // until the fchmod below.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary);
  ::fchmod(fd, S_IRUSR | S_IWUSR);  // an older temporary file may have had other bits
  // A short write or a failed fsync counts as failure; syncing before the rename means the renamed
  // file holds the data.
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  // rename replaces the old file in one step; on failure the temporary file is removed and the
  // error raised.
  if (!written || ::rename(temporary.c_str(), File.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + File);
  }
}

#ifndef KVT_NO_LIBSECRET
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};  // the unnamed attributes and the private fields stay zero
    made.name = "de.vardane.kvt.Database";
    made.flags = SECRET_SCHEMA_NONE;
    // These attribute names must match the ones passed to the lookup, store and clear calls below.
    made.attributes[0] = {"database", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

struct TErrorGuard {
  GError* Error = nullptr;
  // Frees any error libsecret reported, on whatever path leaves the scope.
  ~TErrorGuard() {
    if (Error) g_error_free(Error);
  }
};

bool SessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}
#endif

}  // namespace

const char* SecretPlaceName(TSecretPlace Place) noexcept { return Place == TSecretPlace::Keyring ? "keyring" : "file"; }

TSecretStore::TSecretStore(TOptions Options) : FOptions(std::move(Options)) {}

bool TSecretStore::KeyringAvailable() const {
#ifndef KVT_NO_LIBSECRET
  // Without a session bus libsecret would try to start one (and fail slowly).
  if (!FOptions.UseKeyring || !SessionBus()) return false;
  // Every call asks the bus again, so Lookup, Store and Clear each repeat this check.
  TErrorGuard guard;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &guard.Error);
  if (!service) return false;
  g_object_unref(service);
  return true;
#else
  return false;
#endif
}

std::optional<std::string> TSecretStore::Lookup(const TSecretKey& Key) const {
#ifndef KVT_NO_LIBSECRET
  // A keyring miss or error falls through to the file.
  if (KeyringAvailable()) {
    TErrorGuard guard;
    gchar* password = secret_password_lookup_sync(Schema(), nullptr, &guard.Error, "database", Key.Database.c_str(),
                                                  "user", Key.User.c_str(), nullptr);
    if (password) {
      std::string value = password;
      secret_password_free(password);
      return value;
    }
  }
#endif
  const TEntries entries = ReadEntries(FOptions.FallbackFile);
  const auto found = entries.find({Key.Database, Key.User});
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

TSecretPlace TSecretStore::Store(const TSecretKey& Key, const std::string& Password) const {
#ifndef KVT_NO_LIBSECRET
  if (KeyringAvailable()) {
    TErrorGuard guard;
    const std::string label = "KVT count database " + Key.Database + " (" + Key.User + ")";
    if (secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), Password.c_str(), nullptr,
                                   &guard.Error, "database", Key.Database.c_str(), "user", Key.User.c_str(),
                                   nullptr)) {
      // Once the keyring holds the password, any copy in the file is removed; the file is
      // rewritten only when a copy existed.
      TEntries entries = ReadEntries(FOptions.FallbackFile);
      if (entries.erase({Key.Database, Key.User}) > 0) WriteEntries(FOptions.FallbackFile, entries);
      return TSecretPlace::Keyring;
    }
  }
#endif
  // Reached when no keyring answers or storing in it failed.
  TEntries entries = ReadEntries(FOptions.FallbackFile);
  entries[{Key.Database, Key.User}] = Password;
  WriteEntries(FOptions.FallbackFile, entries);
  return TSecretPlace::File;
}

void TSecretStore::Clear(const TSecretKey& Key) const {
#ifndef KVT_NO_LIBSECRET
  if (KeyringAvailable()) {
    TErrorGuard guard;
    // Keyring errors are ignored here; the file is cleared in any case.
    secret_password_clear_sync(Schema(), nullptr, &guard.Error, "database", Key.Database.c_str(), "user",
                               Key.User.c_str(), nullptr);
  }
#endif
  TEntries entries = ReadEntries(FOptions.FallbackFile);
  if (entries.erase({Key.Database, Key.User}) > 0) WriteEntries(FOptions.FallbackFile, entries);
}

}  // namespace kvt::platform
