#include "TestSupport.h"
#include "VX_Mutex.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

TEST(VXMutex, LockNameFromExePath) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"C:\\Games\\Fernvale\\Launcher.exe", "C-Games-Fernvale-Launcher.exe"},
               {"\\\\server\\share\\Launcher.exe", "--server-share-Launcher.exe"},
               {"/home/ann/Fernvale/Launcher", "-home-ann-Fernvale-Launcher"},
               {"/opt/Mixed Case/Launcher", "-opt-Mixed Case-Launcher"}};
  for (const auto& c : cases)
    EXPECT_EQ(InstanceLockName(QString::fromUtf8(c.path)).toStdString(), c.name);
}

TEST(VXMutex, SecondLockOfANameIsRefusedUntilReleased) {
  const QString name =
      QStringLiteral("-test-lock-") + QString::number(QCoreApplication::applicationPid());
  TVXLockHandle first = kVXNoLock;
  TVXLockHandle second = kVXNoLock;
  ASSERT_TRUE(TryInstanceLock(name, first));
  EXPECT_FALSE(TryInstanceLock(name, second));

  TVXLockHandle other = kVXNoLock;
  EXPECT_TRUE(TryInstanceLock(name + QStringLiteral("-elsewhere"), other));

  // A refused attempt may keep the system's handle (Windows keeps the event's
  // handle), which holds the name on its own.
  InstanceUnlock(second);
  InstanceUnlock(first);
  EXPECT_EQ(first, kVXNoLock);
  InstanceUnlock(first); // harmless twice
  EXPECT_TRUE(TryInstanceLock(name, second));
  InstanceUnlock(second);
  InstanceUnlock(other);
}

TEST(VXMutex, VeryLongNamesStayDistinct) {
  const QString base = QString(300, QLatin1Char('x'));
  TVXLockHandle a = kVXNoLock;
  TVXLockHandle b = kVXNoLock;
  ASSERT_TRUE(TryInstanceLock(base + QStringLiteral("a"), a));
  EXPECT_TRUE(TryInstanceLock(base + QStringLiteral("b"), b));
  InstanceUnlock(a);
  InstanceUnlock(b);
}

#ifdef Q_OS_WIN

// The lock is a named event of the user's session, under the name derived
// from the path, where any process of the session finds it; a name too long
// for the system is shortened, not refused.
TEST(VXMutex, LockIsANamedEventOfTheSession) {
  const QString pid = QString::number(QCoreApplication::applicationPid());
  const struct {
    QString name;
    bool findable; // under "Local\" and its own name
  } cases[] = {{QStringLiteral("C-Games-Fernvale-") + pid + QStringLiteral("-Launcher.exe"), true},
               {QStringLiteral("C-Spiele-Fernvale-\u00e9t\u00e9-") + pid, true},
               {QStringLiteral("C-") + QString(400, QLatin1Char('x')) + pid, false}};
  for (const auto& c : cases) {
    TVXLockHandle handle = kVXNoLock;
    ASSERT_TRUE(TryInstanceLock(c.name, handle)) << c.name.toStdString();
    const QString local = QStringLiteral("Local\\") + c.name;
    HANDLE found = OpenEventW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(local.utf16()));
    EXPECT_EQ(found != nullptr, c.findable) << c.name.toStdString();
    if (found != nullptr)
      CloseHandle(found);
    InstanceUnlock(handle);
    found = OpenEventW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(local.utf16()));
    EXPECT_EQ(found, nullptr) << "released: " << c.name.toStdString();
    if (found != nullptr)
      CloseHandle(found);
  }
}

#else

namespace {

// Sets or clears an environment variable while it lives.
class TEnvironmentValue {
public:
  TEnvironmentValue(const char* aName, const QByteArray& aValue)
      : fName(aName), fHad(qEnvironmentVariableIsSet(aName)), fOld(qgetenv(aName)) {
    if (aValue.isNull())
      qunsetenv(aName);
    else
      qputenv(aName, aValue);
  }
  ~TEnvironmentValue() {
    if (fHad)
      qputenv(fName, fOld);
    else
      qunsetenv(fName);
  }

private:
  const char* fName;
  bool fHad;
  QByteArray fOld;
};

} // namespace

// With the session's runtime folder and without one (then a folder of the
// user's home), the lock excludes, is released, and stays inside the user's
// own folder.
TEST(VXMutex, LockLivesInTheUsersOwnFolder) {
  QTemporaryDir runtime;
  ASSERT_TRUE(QFile::setPermissions(runtime.path(),
                                    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString name =
      QStringLiteral("-test-own-") + QString::number(QCoreApplication::applicationPid());
  for (const QByteArray& folder : {QFile::encodeName(runtime.path()), QByteArray()}) {
    TEnvironmentValue value("XDG_RUNTIME_DIR", folder);
    TVXLockHandle first = kVXNoLock;
    TVXLockHandle second = kVXNoLock;
    ASSERT_TRUE(TryInstanceLock(name, first)) << folder.constData();
    EXPECT_FALSE(TryInstanceLock(name, second));
    InstanceUnlock(first);
    EXPECT_TRUE(TryInstanceLock(name, second));
    InstanceUnlock(second);
  }
  EXPECT_FALSE(QDir(runtime.path())
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                   .isEmpty());
}

// Another local user can take no lock of ours. Here one offers a runtime
// folder of its own, in which it already holds the lock file of our name,
// and then tries to open and hold the lock file we made: our lock is still
// ours, and theirs cannot be had.
TEST(VXMutex, AnotherUserCannotHoldOurLock) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  const QString name =
      QStringLiteral("-test-other-") + QString::number(QCoreApplication::applicationPid());
  QTemporaryDir shared;
  ASSERT_TRUE(QFile::setPermissions(shared.path(), QFileDevice::Permissions(0x7777)));
  const QByteArray squat = QFile::encodeName(shared.path()) + "/runtime";
  const QByteArray squatFolder = squat + "/fernvale-launcher";
  const QByteArray squatLock = squatFolder + "/" + QFile::encodeName(name) + ".lock";
  const QByteArray ourLock = QFile::encodeName(QDir::homePath()) + "/.cache/fernvale-launcher/" +
                             QFile::encodeName(name) + ".lock";
  int ready[2];
  int locked[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: this is a copy of a threaded process.
    ::close(ready[0]);
    ::close(locked[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(1);
    ::umask(0);
    if (::mkdir(squat.constData(), 0777) != 0 || ::mkdir(squatFolder.constData(), 0777) != 0)
      ::_exit(2);
    const int squatted = ::open(squatLock.constData(), O_RDWR | O_CREAT, 0666);
    if (squatted < 0 || ::flock(squatted, LOCK_EX | LOCK_NB) != 0)
      ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1 || ::read(locked[0], &byte, 1) != 1)
      ::_exit(4);
    // Ours exists by now: it can be neither opened nor held.
    const int theirs = ::open(ourLock.constData(), O_RDONLY);
    byte = (theirs >= 0 && ::flock(theirs, LOCK_EX | LOCK_NB) == 0) ? 'T' : 'F';
    if (::write(ready[1], &byte, 1) != 1)
      ::_exit(5);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(locked[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  TVXLockHandle handle = kVXNoLock;
  {
    TEnvironmentValue value("XDG_RUNTIME_DIR", squat);
    EXPECT_TRUE(TryInstanceLock(name, handle));
  }
  ASSERT_TRUE(QFile::exists(QFile::decodeName(ourLock)));
  ASSERT_EQ(::write(locked[1], &byte, 1), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'F') << "the other user holds our lock file";
  TVXLockHandle second = kVXNoLock;
  EXPECT_FALSE(TryInstanceLock(name, second));
  InstanceUnlock(handle);
  ::close(ready[0]);
  ::close(locked[1]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the other user could not set up: " << WEXITSTATUS(status);
}

#endif
