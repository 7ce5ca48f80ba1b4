#include "TestSupport.h"
#include "VX_Instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// A name no other run of the tests listens under.
QString TestSocketName(const char* aWhat) {
  return InstanceSocketName(QStringLiteral("VX_Instance_test %1 %2")
                                .arg(QLatin1String(aWhat))
                                .arg(QCoreApplication::applicationPid()));
}

// Asks on a thread of its own, as a second process would, while this thread
// serves the first's socket.
bool AskServed(const QString& aName) {
  std::future<bool> asked =
      std::async(std::launch::async, [aName] { return InstanceShowAsk(aName); });
  EXPECT_TRUE(WaitUntil(
      [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return asked.get();
}

} // namespace

TEST(VXInstance, ALaterStartHasTheFirstShowItselfEachTime) {
  const QString name = TestSocketName("show");
  int shown = 0;
  TVXInstanceServer first(name, [&] { ++shown; });
  ASSERT_TRUE(first.Listening());
  EXPECT_TRUE(AskServed(name));
  EXPECT_TRUE(AskServed(name));
  EXPECT_EQ(shown, 2);
}

TEST(VXInstance, WithNoFirstTheAskFails) {
  EXPECT_FALSE(InstanceShowAsk(TestSocketName("none"), 1000));
}

TEST(VXInstance, NamesAreShortAndOnePerLauncher) {
  const QString a = InstanceSocketName(QStringLiteral("-home-player-Fernvale-Launcher"));
  EXPECT_EQ(a, InstanceSocketName(QStringLiteral("-home-player-Fernvale-Launcher")));
  EXPECT_NE(a, InstanceSocketName(QStringLiteral("-home-player-Fernvale2-Launcher")));
  EXPECT_LE(a.size(), 48);
}

#ifdef Q_OS_UNIX
// A launcher that was killed leaves its socket's file; the next takes the name.
TEST(VXInstance, TheNameOfAKilledLauncherIsTakenOver) {
  const QString name = TestSocketName("stale");
  const QString path = QDir::tempPath() + QLatin1Char('/') + name;
  FileWriteWhole(path, "left behind");
  int shown = 0;
  TVXInstanceServer first(name, [&] { ++shown; });
  EXPECT_TRUE(first.Listening());
  EXPECT_TRUE(AskServed(name));
  EXPECT_EQ(shown, 1);
}
#endif
