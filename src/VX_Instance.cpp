#include "VX_Instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

const QByteArray kShowRequest = "show\n";
const QByteArray kShowAnswer = "shown\n";

// Windows gives the foreground only to the process the user last acted in:
// the starting one lets the first take it.
void ForegroundHandOver() {
#ifdef Q_OS_WIN
  AllowSetForegroundWindow(ASFW_ANY);
#endif
}

} // namespace

QString InstanceSocketName(const QString& aLockName) {
  const QByteArray digest =
      QCryptographicHash::hash(aLockName.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
  return QStringLiteral("fernvale-launcher-") + QString::fromLatin1(digest);
}

TVXInstanceServer::TVXInstanceServer(const QString& aSocketName, std::function<void()> aOnShow)
    : fServer(std::make_unique<QLocalServer>()), fOnShow(std::move(aOnShow)) {
  fServer->setSocketOptions(QLocalServer::UserAccessOption);
  if (!fServer->listen(aSocketName)) {
    QLocalServer::removeServer(aSocketName);
    fServer->listen(aSocketName);
  }
  QObject::connect(fServer.get(), &QLocalServer::newConnection, fServer.get(), [this] {
    while (QLocalSocket* socket = fServer->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine())
          return;
        if (socket->readLine(64) != kShowRequest) {
          socket->abort();
          return;
        }
        if (fOnShow)
          fOnShow();
        socket->write(kShowAnswer);
        socket->disconnectFromServer();
      });
    }
  });
}

TVXInstanceServer::~TVXInstanceServer() = default;

bool TVXInstanceServer::Listening() const {
  return fServer->isListening();
}

bool InstanceShowAsk(const QString& aSocketName, int aTimeoutMs) {
  QLocalSocket socket;
  // The first launcher takes its lock before it listens: while it starts,
  // there is no one to answer yet.
  const QDeadlineTimer deadline(aTimeoutMs);
  for (;;) {
    socket.connectToServer(aSocketName);
    if (socket.waitForConnected(int(deadline.remainingTime())))
      break;
    socket.abort();
    if (deadline.remainingTime() < 100)
      return false;
    QThread::msleep(100);
  }
  ForegroundHandOver();
  socket.write(kShowRequest);
  if (!socket.waitForBytesWritten(aTimeoutMs))
    return false;
  // The answer may come with the end of the connection.
  while (!socket.canReadLine() && socket.waitForReadyRead(aTimeoutMs)) {
  }
  return socket.canReadLine() && socket.readLine(64) == kShowAnswer;
}
