/*
 * Keeps one running program per settings file: the constructor hashes the settings file's absolute
 * path into a socket path, takes a lock file beside it, and listens on the local socket only after
 * winning that lock. A later start that loses the lock calls ActivateFirst to send a single
 * request line. The listener calls FOnActivate when that line matches, then closes the connection.
 */
#include "App/UnitSingleInstance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace kvt {

namespace {

const QByteArray ActivateRequest = "activate\n";
constexpr int HandOverMs = 2000;  // a first start busy in a long step answers later

QString RuntimeDirectory() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime + QStringLiteral("/kvt");
  return QDir::tempPath() + QStringLiteral("/kvt-%1").arg(::getuid());
}

}  // namespace

QString TSingleInstance::SocketPath(const QString& SettingsPath) {
  const QByteArray key = QFileInfo(SettingsPath).absoluteFilePath().toUtf8();
  // Only 16 hex digits of the SHA-256 name the socket; one settings path always maps to the same
  // socket.
  const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
  return RuntimeDirectory() + QStringLiteral("/instance-") + QString::fromLatin1(hash);
}

TSingleInstance::TSingleInstance(const QString& SettingsPath)
    : FSocketPath(SocketPath(SettingsPath)), FLock(FSocketPath + QStringLiteral(".lock")) {
  QDir().mkpath(QFileInfo(FSocketPath).absolutePath());
  // The folder is opened to its owner alone.
  QFile::setPermissions(QFileInfo(FSocketPath).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  FLock.setStaleLockTime(0);  // stale only when its process is gone
  // Losing the lock leaves FServer null and First() false.
  if (!FLock.tryLock(0)) return;
  // A socket left by a crashed first start is ours to replace: we hold the lock.
  QLocalServer::removeServer(FSocketPath);
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(FSocketPath)) {
    qWarning("The instance socket %s could not be opened: %s", qPrintable(FSocketPath), qPrintable(server->errorString()));
    return;  // no hand-over then; the lock still keeps a second start out
  }
  QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [this] {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        // A partial line waits for a later readyRead; any full line, matching or not, ends the
        // connection.
        if (!socket->canReadLine()) return;
        if (socket->readLine() == ActivateRequest && FOnActivate) FOnActivate();
        socket->disconnectFromServer();
      });
    }
  });
  // The slot reads FServer, which is set here before the event loop can deliver newConnection.
  FServer = std::move(server);
}

TSingleInstance::~TSingleInstance() {
  if (FServer) FServer->close();
}

bool TSingleInstance::ActivateFirst() const {
  QLocalSocket socket;
  socket.connectToServer(FSocketPath);
  // Each wait is bounded by HandOverMs, so an unreachable first start gives false within about two
  // of them.
  if (!socket.waitForConnected(HandOverMs)) return false;
  socket.write(ActivateRequest);
  return socket.waitForBytesWritten(HandOverMs);
}

}  // namespace kvt
