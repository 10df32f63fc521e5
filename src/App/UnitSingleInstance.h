#pragma once
// One KVT per settings file (and so per user and database). The first start holds a lock
// file and listens on a local socket beside it; a second start finds the lock, asks the
// first through the socket to bring its window forward, tells its user that KVT already
// runs and ends, before it touches a serial port or the database.
//
// Both live in $XDG_RUNTIME_DIR/kvt (else /tmp/kvt-<uid>), named after a hash of the
// settings file's path. A lock left by a program that crashed is stale (its process is
// gone) and is taken over.

#include <QLockFile>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace kvt {

class TSingleInstance {
public:
  explicit TSingleInstance(const QString& SettingsPath);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // This is the first start: it holds the lock and listens.
  bool First() const { return FLock.isLocked(); }
  // A second start: asks the first to show its window. False when it could not be reached
  // (it may be starting up or ending).
  bool ActivateFirst() const;

  // The first start: a second one asked to see the window (GUI thread).
  std::function<void()> FOnActivate;

  // The socket's path for a settings file.
  static QString SocketPath(const QString& SettingsPath);

private:
  QString FSocketPath;
  QLockFile FLock;
  std::unique_ptr<QLocalServer> FServer;
};

}  // namespace kvt
