#include "TestSupport.h"
#include "VX_Mutex.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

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
