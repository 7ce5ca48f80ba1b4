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

  std::unique_ptr<QProcess> Start(const QStringList& aArguments = {}) const {
    auto process = std::make_unique<QProcess>();
    process->setProgram(Exe());
    process->setArguments(aArguments);
    process->setWorkingDirectory(fDir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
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
