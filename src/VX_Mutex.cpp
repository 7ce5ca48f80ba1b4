#include "VX_Mutex.h"

#include "VX_Error.h"

#include <QCryptographicHash>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void RaiseSystemError(int aCode, const QString& aMessage) {
  throw EVXError(QStringLiteral("System Error.  Code: %1.\n%2").arg(aCode).arg(aMessage));
}

} // namespace

QString InstanceLockName(const QString& aExePath) {
  QString name = aExePath;
  name.replace(QLatin1Char('\\'), QLatin1Char('-'));
  name.replace(QLatin1Char('/'), QLatin1Char('-'));
  name.remove(QLatin1Char(':'));
  return name;
}

#ifdef Q_OS_WIN

bool TryInstanceLock(const QString& aName, TVXLockHandle& aHandle) {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<LPCWSTR>(aName.utf16()));
  if (handle == nullptr) {
    const DWORD code = GetLastError();
    RaiseSystemError(static_cast<int>(code), QStringLiteral("CreateEventW failed"));
  }
  const DWORD lastError = GetLastError();
  aHandle = handle;
  return lastError != ERROR_ALREADY_EXISTS;
}

void InstanceUnlock(TVXLockHandle& aHandle) {
  if (aHandle != kVXNoLock) {
    CloseHandle(aHandle);
    aHandle = kVXNoLock;
  }
}

#else

// An abstract-namespace socket: binding its name is atomic, it lives exactly as
// long as the descriptor, and it leaves nothing on disk. The user id keeps
// users apart.
bool TryInstanceLock(const QString& aName, TVXLockHandle& aHandle) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int code = errno;
    RaiseSystemError(code, QString::fromLocal8Bit(std::strerror(code)));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  QByteArray name =
      QStringLiteral("fernvale-launcher-%1-").arg(::getuid()).toUtf8() + aName.toUtf8();
  const size_t room = sizeof(address.sun_path) - 1;
  if (static_cast<size_t>(name.size()) > room) // long paths: a digest keeps the name unique
    name = name.left(static_cast<qsizetype>(room) - 33) + '-' +
           QCryptographicHash::hash(aName.toUtf8(), QCryptographicHash::Md5).toHex();
  std::memcpy(address.sun_path + 1, name.constData(), static_cast<size_t>(name.size()));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    aHandle = fd;
    return true;
  }
  const int code = errno;
  ::close(fd);
  if (code == EADDRINUSE)
    return false;
  RaiseSystemError(code, QString::fromLocal8Bit(std::strerror(code)));
}

void InstanceUnlock(TVXLockHandle& aHandle) {
  if (aHandle != kVXNoLock) {
    ::close(aHandle);
    aHandle = kVXNoLock;
  }
}

#endif
