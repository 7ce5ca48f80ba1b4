#include "VX_Mutex.h"

#include "VX_Error.h"

#include <QCryptographicHash>
#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

// The exe's path may be longer than the system takes for an object's name
// (MAX_PATH): such a name keeps its head and a digest of the whole, which
// keeps it unique.
QString LockNameWithin(const QString& aName, qsizetype aRoom) {
  if (aName.size() <= aRoom)
    return aName;
  return aName.left(aRoom - 33) + QLatin1Char('-') +
         QString::fromLatin1(
             QCryptographicHash::hash(aName.toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace

// A named event in the session's own namespace (Local\): the system drops
// it with the last handle, and a launcher of another session, or of another
// user, never sees it.
bool TryInstanceLock(const QString& aName, TVXLockHandle& aHandle) {
  const QString name = QStringLiteral("Local\\") + LockNameWithin(aName, 200);
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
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

// A hidden file in the folder, opened without sharing: a second opener is
// refused, and the file goes when the handle closes.
bool TryFolderLock(const QString& aFolder, TVXLockHandle& aHandle) {
  const QString name = QDir::toNativeSeparators(aFolder + QStringLiteral("/.patchmaker.lock"));
  HANDLE handle =
      CreateFileW(reinterpret_cast<LPCWSTR>(name.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION)
      return false;
    RaiseSystemError(static_cast<int>(code), QStringLiteral("CreateFileW failed"));
  }
  aHandle = handle;
  return true;
}

#else

namespace {

// Raises the system's error for the last failed call.
[[noreturn]] void RaiseErrno() {
  const int code = errno;
  RaiseSystemError(code, QString::fromLocal8Bit(std::strerror(code)));
}

QByteArray HomeFolder() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return qgetenv("HOME");
}

// The user's own folder for lock files: inside the session's runtime folder,
// which only its user can write to; without one, inside the user's home. No
// other user can make or hold a file there.
QByteArray LockFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  struct stat runtimeInfo {};
  const bool runtimeUsable = runtime.startsWith('/') &&
                             ::stat(runtime.constData(), &runtimeInfo) == 0 &&
                             S_ISDIR(runtimeInfo.st_mode) && runtimeInfo.st_uid == ::getuid();
  const QByteArray base = runtimeUsable ? runtime : HomeFolder() + "/.cache";
  if (!base.startsWith('/'))
    RaiseSystemError(ENOENT, QStringLiteral("No runtime or home folder for the instance lock"));
  const QByteArray folder = base + "/fernvale-launcher";
  ::mkdir(base.constData(), 0700); // the home's .cache may be missing; errors show below
  if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
    RaiseErrno();
  struct stat info {};
  if (::lstat(folder.constData(), &info) != 0)
    RaiseErrno();
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 022) != 0)
    RaiseSystemError(EPERM, QStringLiteral("\"%1\" is not a private folder of this user")
                                .arg(QFile::decodeName(folder)));
  return folder;
}

// Takes an exclusive lock on the open descriptor without waiting; it stays
// held through aHandle, or the descriptor is closed again.
bool TryFlock(int aFd, TVXLockHandle& aHandle) {
  if (::flock(aFd, LOCK_EX | LOCK_NB) == 0) {
    aHandle = aFd;
    return true;
  }
  const int code = errno;
  ::close(aFd);
  if (code == EWOULDBLOCK)
    return false;
  RaiseSystemError(code, QString::fromLocal8Bit(std::strerror(code)));
}

} // namespace

// An flock on a file of the user's own lock folder: taking it is atomic, the
// system drops it with the last descriptor, also on a crash, and the file
// left behind holds no state.
bool TryInstanceLock(const QString& aName, TVXLockHandle& aHandle) {
  QByteArray name = QFile::encodeName(aName);
  constexpr qsizetype kRoom = 200; // well below the file system's name limit
  if (name.size() > kRoom)         // long paths: a digest keeps the name unique
    name = name.left(kRoom - 33) + '-' +
           QCryptographicHash::hash(aName.toUtf8(), QCryptographicHash::Md5).toHex();
  const QByteArray path = LockFolder() + '/' + name + ".lock";
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    RaiseErrno();
  return TryFlock(fd, aHandle);
}

void InstanceUnlock(TVXLockHandle& aHandle) {
  if (aHandle != kVXNoLock) {
    ::close(aHandle);
    aHandle = kVXNoLock;
  }
}

// An flock on the folder itself: nothing is written into it.
bool TryFolderLock(const QString& aFolder, TVXLockHandle& aHandle) {
  const int fd = ::open(QFile::encodeName(aFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    RaiseErrno();
  return TryFlock(fd, aHandle);
}

#endif
