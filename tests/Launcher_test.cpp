// The real program as separate processes: the instance lock and the direct mode.
#include "TestSupport.h"
#include "VX_HDiffPatch.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#ifdef Q_OS_LINUX
#include <QStandardPaths>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#endif

namespace {

// A copy of the built program with the diff library, in a folder of its own.
class TInstalledLauncher {
public:
  TInstalledLauncher() {
    EXPECT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + ProgramFile("Launcher"), Exe()));
    EXPECT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + QLatin1String(kVXHDiffLibraryName),
                            fDir.filePath(QLatin1String(kVXHDiffLibraryName))));
  }
  QString Exe() const { return fDir.filePath(ProgramFile("Launcher")); }
  QString Path(const QString& aName) const { return fDir.filePath(aName); }
  // Every log line written so far, of all runs.
  QByteArray Logs() const {
    QByteArray all;
    const QDir logs(fDir.filePath(QStringLiteral("logs")));
    for (const QString& name : logs.entryList(QDir::Files, QDir::Name))
      all += ReadWholeFile(logs.filePath(name));
    return all;
  }

  // aEnvironment: "NAME=value" settings over the offscreen window's.
  std::unique_ptr<QProcess> Start(const QStringList& aArguments = {},
                                  const QStringList& aEnvironment = {}) const {
    auto process = std::make_unique<QProcess>();
    process->setProgram(Exe());
    process->setArguments(aArguments);
    process->setWorkingDirectory(fDir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString& setting : aEnvironment)
      environment.insert(setting.section(QLatin1Char('='), 0, 0),
                         setting.section(QLatin1Char('='), 1));
    process->setProcessEnvironment(environment);
    process->start();
    EXPECT_TRUE(process->waitForStarted());
    return process;
  }

private:
  QTemporaryDir fDir;
};

void Stop(QProcess& aProcess) {
  aProcess.kill();
  aProcess.waitForFinished();
}

// The first start runs in launcher mode with no "version" file: no request.
bool RunsItsWindow(const TInstalledLauncher& aLauncher, int aRuns) {
  return aLauncher.Logs().count("Commandline: ") == aRuns;
}

} // namespace

TEST(Launcher, SecondStartOfTheSameExeIsRefusedWithoutATrace) {
  TInstalledLauncher first;
  auto running = first.Start();
  ASSERT_TRUE(WaitUntil([&] { return RunsItsWindow(first, 1); }, 15000));

  for (const QStringList& arguments :
       {QStringList{}, QStringList{QStringLiteral("diff"), QStringLiteral("a"), QStringLiteral("b"),
                                   QStringLiteral("c")}}) {
    auto second = first.Start(arguments);
    QByteArray errors;
    EXPECT_TRUE(WaitUntil([&] {
      errors += second->readAllStandardError();
      return errors.contains("Launcher is already running");
    }));
    Stop(*second);
    EXPECT_TRUE(RunsItsWindow(first, 1)); // nothing logged by the refused start
  }
  EXPECT_EQ(running->state(), QProcess::Running);
  Stop(*running);
}

// The second start has the first bring its window to the front, and quits
// by itself; the player is not left to look for the first.
TEST(Launcher, SecondStartBringsTheFirstToTheFront) {
  TInstalledLauncher launcher;
  auto first = launcher.Start();
  ASSERT_TRUE(WaitUntil([&] { return RunsItsWindow(launcher, 1); }, 15000));
  auto second = launcher.Start();
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_TRUE(second->readAllStandardError().contains("Launcher is already running"));
  EXPECT_TRUE(WaitUntil([&] {
    return launcher.Logs().contains("Brought to the front by another start of the launcher");
  }));
  EXPECT_TRUE(RunsItsWindow(launcher, 1));
  EXPECT_EQ(first->state(), QProcess::Running);
  Stop(*first);
}

TEST(Launcher, CopiesInOtherFoldersRunSideBySide) {
  TInstalledLauncher a;
  TInstalledLauncher b;
  auto runningA = a.Start();
  auto runningB = b.Start();
  ASSERT_TRUE(WaitUntil([&] { return RunsItsWindow(a, 1) && RunsItsWindow(b, 1); }, 15000));
  Stop(*runningA);
  Stop(*runningB);
}

TEST(Launcher, AKilledLauncherLeavesNoLock) {
  TInstalledLauncher launcher;
  auto first = launcher.Start();
  ASSERT_TRUE(WaitUntil([&] { return RunsItsWindow(launcher, 1); }, 15000));
  Stop(*first); // SIGKILL: no chance to release anything itself
  auto again = launcher.Start();
  ASSERT_TRUE(WaitUntil([&] { return RunsItsWindow(launcher, 2); }, 15000));
  Stop(*again);
}

// Options the window toolkit knows are still arguments of ours: they choose
// the mode and are logged, as the process got them.
TEST(Launcher, ToolkitOptionsCountAsArguments) {
  const QStringList cases[] = {{QStringLiteral("-reverse")},
                               {QStringLiteral("-style"), QStringLiteral("Fusion")},
                               {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                                QStringLiteral("diff"), QStringLiteral("x"), QStringLiteral("y")}};
  for (const QStringList& arguments : cases) {
    TInstalledLauncher launcher;
    auto process = launcher.Start(arguments);
    // The maker mode, with the first argument as the build: there is none.
    ASSERT_TRUE(WaitUntil([&] { return launcher.Logs().contains("Source file not found"); }, 30000))
        << launcher.Logs().toStdString();
    const QByteArray logs = launcher.Logs();
    EXPECT_TRUE(
        logs.startsWith("Commandline: " + QDir::toNativeSeparators(launcher.Exe()).toLocal8Bit() +
                        ' ' + arguments.join(QLatin1Char(' ')).toLocal8Bit() + "\r\n"))
        << logs.toStdString();
    EXPECT_TRUE(logs.contains("Source argument - \"" + arguments.first().toLocal8Bit() + "\""));
    EXPECT_FALSE(logs.contains("Assertion failure"));
    Stop(*process);
  }
}

TEST(Launcher, DirectModeMakesAndAppliesADiff) {
  TInstalledLauncher launcher;
  QFile::copy(FixturePath(QStringLiteral("hdiffpatch/text.old")), launcher.Path("a.txt"));
  QFile::copy(FixturePath(QStringLiteral("hdiffpatch/text.new")), launcher.Path("b.txt"));

  auto diff = launcher.Start({QStringLiteral("diff"), QStringLiteral("a.txt"),
                              QStringLiteral("b.txt"), QStringLiteral("a.patch")});
  ASSERT_TRUE(diff->waitForFinished(30000));
  EXPECT_EQ(diff->exitCode(), 0);
  auto patch = launcher.Start({QStringLiteral("patch"), QStringLiteral("a.txt"),
                               QStringLiteral("c.txt"), QStringLiteral("a.patch")});
  ASSERT_TRUE(patch->waitForFinished(30000));
  EXPECT_EQ(ReadWholeFile(launcher.Path("c.txt")), ReadWholeFile(launcher.Path("b.txt")));
  EXPECT_EQ(launcher.Logs().count("\r\nDone\r\n"), 2);
}

TEST(Launcher, DirectModeWithAFileThatIsNotADiffStaysOpen) {
  TInstalledLauncher launcher;
  QFile::copy(FixturePath(QStringLiteral("hdiffpatch/text.old")), launcher.Path("a.txt"));
  QFile junk(launcher.Path("junk.patch"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("this is not a diff");
  junk.close();
  auto patch = launcher.Start({QStringLiteral("patch"), QStringLiteral("a.txt"),
                               QStringLiteral("c.txt"), QStringLiteral("junk.patch")});
  ASSERT_TRUE(
      WaitUntil([&] { return launcher.Logs().contains("ERROR: fDLLInfoDiff error - 0"); }, 30000));
  EXPECT_EQ(patch->state(), QProcess::Running);
  EXPECT_FALSE(QFile::exists(launcher.Path("c.txt")));
  Stop(*patch);
}

TEST(Launcher, MakerModeMakesThePatchArchiveAndCloses) {
  // Versions are read from the whole path: the folder must not look like one.
  std::unique_ptr<TInstalledLauncher> launcher;
  do
    launcher = std::make_unique<TInstalledLauncher>();
  while (QRegularExpression(QStringLiteral("r\\d|wip"), QRegularExpression::CaseInsensitiveOption)
             .match(launcher->Path(QString()))
             .hasMatch());
  for (int revision : {100, 200}) {
    const QString top = launcher->Path(QStringLiteral("Fernvale Alpha r%1").arg(revision));
    QDir().mkpath(top + QStringLiteral("/data"));
    QFile file(top + QStringLiteral("/data/map.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("map of r" + QByteArray::number(revision));
    file.close();
    ASSERT_EQ(QProcess::execute(QStringLiteral(VX_SEVENZIP_PATH),
                                {QStringLiteral("a"), QStringLiteral("-bd"), top + ".7z", top}),
              0);
    QDir(top).removeRecursively();
  }
  auto maker = launcher->Start({launcher->Path(QStringLiteral("Fernvale Alpha r200.7z"))});
  ASSERT_TRUE(maker->waitForFinished(60000));
  EXPECT_EQ(maker->exitCode(), 0);
  EXPECT_TRUE(QFile::exists(launcher->Path(QStringLiteral("Fernvale Alpha r100-r200.zip"))));
  EXPECT_TRUE(launcher->Logs().contains("\r\nDone!\r\n"));
}

#ifdef Q_OS_LINUX

namespace {

// An X display of the test's own: it drops each of its first aRefused
// connections once the client's setup request has come, as an X server does
// while it resets after its last client left, and hands every later one, byte
// for byte, to the real X server listening at aServerSocket. With no server it
// drops them all.
class TResettingDisplay {
public:
  explicit TResettingDisplay(int aRefused, const QByteArray& aServerSocket = QByteArray())
      : fRefused(aRefused), fServerSocket(aServerSocket) {
    fListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fListener, 0);
    // Where X servers keep their sockets: open to all, as they make it.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0)
      ::chmod("/tmp/.X11-unix", 01777);
    // A number no server uses: neither its socket file nor its abstract name.
    const QByteArray sockets = ReadWholeFile(QStringLiteral("/proc/net/unix"));
    for (int number = 600; number < 700 && fNumber < 0; ++number) {
      const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
      if (QFile::exists(QString::fromLatin1(path)) || sockets.contains("@" + path + "\n"))
        continue;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
      if (::bind(fListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        fNumber = number;
        fPath = path;
      }
    }
    EXPECT_GE(fNumber, 0);
    EXPECT_EQ(::listen(fListener, 16), 0);
    EXPECT_EQ(::pipe2(fWake, O_CLOEXEC), 0);
    fServer = std::thread([this] { Serve(); });
  }

  ~TResettingDisplay() {
    EXPECT_EQ(::write(fWake[1], "x", 1), 1);
    fServer.join();
    {
      const std::lock_guard lock(fCS);
      for (const int fd : fOpen)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& pump : fPumps)
      pump.join();
    ::close(fListener);
    ::unlink(fPath.constData());
    ::close(fWake[0]);
    ::close(fWake[1]);
  }

  QString Name() const { return QStringLiteral(":%1").arg(fNumber); }
  int Dropped() const { return fDropped; }

private:
  void Serve() {
    for (;;) {
      pollfd waits[2] = {{fListener, POLLIN, 0}, {fWake[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0)
        return;
      const int client = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      if (fRefused < 0 || fDropped < fRefused) {
        char setup[64];
        pollfd request = {client, POLLIN, 0};
        if (::poll(&request, 1, 10000) > 0)
          (void)::read(client, setup, sizeof setup);
        ::close(client);
        ++fDropped;
        continue;
      }
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, fServerSocket.constData(), size_t(fServerSocket.size()) + 1);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "the real X server is not there";
        ::close(server);
        ::close(client);
        continue;
      }
      {
        const std::lock_guard lock(fCS);
        fOpen << client << server;
      }
      fPumps.emplace_back([client, server] { Pump(client, server); });
    }
  }

  // Both ways until either side closes.
  static void Pump(int aClient, int aServer) {
    char buffer[65536];
    for (;;) {
      pollfd ends[2] = {{aClient, POLLIN, 0}, {aServer, POLLIN, 0}};
      if (::poll(ends, 2, -1) < 0)
        break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0)
          continue;
        const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
        open = got > 0 && ::write(ends[1 - i].fd, buffer, size_t(got)) == got;
      }
      if (!open)
        break;
    }
    ::shutdown(aClient, SHUT_RDWR);
    ::shutdown(aServer, SHUT_RDWR);
  }

  const int fRefused;
  const QByteArray fServerSocket;
  int fListener = -1;
  int fNumber = -1;
  QByteArray fPath;
  int fWake[2] = {-1, -1};
  std::atomic<int> fDropped{0};
  std::thread fServer;
  std::list<std::thread> fPumps;
  std::mutex fCS;
  QList<int> fOpen;
};

// Xvfb on a display it picks itself, without MIT-SHM, whose shared memory a
// byte-for-byte hand-over cannot carry, and never resetting. Its socket.
QByteArray XvfbStart(QProcess& aXvfb) {
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  if (xvfb.isEmpty()) {
    ADD_FAILURE() << "Xvfb is missing (scripts/setup.sh installs it)";
    return QByteArray();
  }
  aXvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                     QStringLiteral("tcp"), QStringLiteral("-noreset"),
                     QStringLiteral("-extension"), QStringLiteral("MIT-SHM"),
                     QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24")});
  QByteArray number;
  // The display's number comes once the server accepts connections.
  while (!number.contains('\n') && aXvfb.waitForReadyRead(30000))
    number += aXvfb.readAllStandardOutput();
  EXPECT_TRUE(number.contains('\n')) << "Xvfb did not start";
  return "/tmp/.X11-unix/X" + number.trimmed();
}

const QStringList kOnX = {QStringLiteral("QT_QPA_PLATFORM=xcb")};

} // namespace

// An X server resetting after its last client left (the launcher, killed,
// was that client) drops the connections that come meanwhile; the restart
// then ended with SIGABRT before its first log line.
TEST(Launcher, WindowOpensOnADisplayThatDropsItsFirstConnections) {
  QProcess xvfb;
  const QByteArray server = XvfbStart(xvfb);
  ASSERT_FALSE(server.isEmpty());
  {
    const TResettingDisplay display(3, server);
    TInstalledLauncher launcher;
    QFile::copy(FixturePath(QStringLiteral("hdiffpatch/text.old")), launcher.Path("a.txt"));
    QFile::copy(FixturePath(QStringLiteral("hdiffpatch/text.new")), launcher.Path("b.txt"));
    // The direct mode's window closes itself when its diff is made.
    auto diff = launcher.Start({QStringLiteral("diff"), QStringLiteral("a.txt"),
                                QStringLiteral("b.txt"), QStringLiteral("a.patch")},
                               kOnX + QStringList{QStringLiteral("DISPLAY=") + display.Name()});
    ASSERT_TRUE(diff->waitForFinished(60000));
    EXPECT_EQ(diff->exitStatus(), QProcess::NormalExit) << diff->readAllStandardError().data();
    EXPECT_EQ(diff->exitCode(), 0);
    EXPECT_EQ(display.Dropped(), 3);
    EXPECT_TRUE(launcher.Logs().contains("\r\nDone\r\n")) << launcher.Logs().data();
    EXPECT_TRUE(QFile::exists(launcher.Path("a.patch")));
  }
  xvfb.terminate();
  xvfb.waitForFinished();
}

TEST(Launcher, WithoutADisplayItEndsSayingWhyInsteadOfAborting) {
  const TResettingDisplay display(-1);
  TInstalledLauncher launcher;
  auto process =
      launcher.Start({}, kOnX + QStringList{QStringLiteral("DISPLAY=") + display.Name()});
  ASSERT_TRUE(process->waitForFinished(60000));
  EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process->exitCode(), 1);
  const QByteArray reason = "Cannot open the window: the X display \"" + display.Name().toLatin1() +
                            "\" accepts no connection";
  EXPECT_TRUE(process->readAllStandardError().contains(reason));
  const QByteArray logs = launcher.Logs();
  EXPECT_TRUE(logs.startsWith("Commandline: ")) << logs.data();
  EXPECT_TRUE(logs.contains(reason + "\r\n")) << logs.data();
  EXPECT_GT(display.Dropped(), 1); // tried again before giving up
}

#endif
