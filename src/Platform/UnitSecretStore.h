#pragma once
// Where the program keeps the password of a database on a server: in the desktop's keyring
// (the Secret Service on the session bus, through libsecret) where one runs, else in a file
// of its own that only the user may read (mode 0600). Never in the settings file.
//
//   TSecretStore secrets({.FallbackFile = configDir + "/database-passwords"});
//   secrets.Store({"cash-server:/srv/kvt/KVT.fdb", "kasse"}, password);   // blocking: not on the GUI thread
//   std::optional<std::string> password = secrets.Lookup({"cash-server:/srv/kvt/KVT.fdb", "kasse"});
//
// Every call may wait on the session bus (a keyring being unlocked, a service started on
// demand): the application calls them off its GUI thread.

#include <optional>
#include <string>

namespace kvt::platform {

struct TSecretKey {
  std::string Database;  // "host:path" as the settings name it
  std::string User;
};

enum class TSecretPlace { Keyring, File };

class TSecretStore {
public:
  struct TOptions {
    std::string FallbackFile;  // the user-only file
    bool UseKeyring = true;    // false: the file only
  };
  explicit TSecretStore(TOptions Options);

  // The password, from the keyring where it answers, else from the file; nothing when
  // neither holds one.
  std::optional<std::string> Lookup(const TSecretKey& Key) const;
  // Into the keyring where one runs (and out of the file), else into the file. Returns
  // where it went. Raises std::runtime_error when neither can take it.
  TSecretPlace Store(const TSecretKey& Key, const std::string& Password) const;
  // Removes the password from both.
  void Clear(const TSecretKey& Key) const;
  // A Secret Service answers on the session bus.
  bool KeyringAvailable() const;

private:
  TOptions FOptions;
};

// "keyring" or "file", for messages and logs.
const char* SecretPlaceName(TSecretPlace Place) noexcept;

}  // namespace kvt::platform
