// Updates cut short at each file-system step, each in a process of its own: a
// chain of two patches made by the real maker, served by the development
// server and applied through the real window (tests/faultinject/update_runner),
// with the preload library of tests/faultinject counting the steps below the
// game folder and killing the process at, or failing, one of them; and the
// states a power cut at any step of a recorded update can leave (TestPowerCut).
#include "TestPowerCut.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "VX_Error.h"
#include "VX_HDiffPatch.h"
#include "VX_Launcher.h"
#include "VX_Patcher.h"
#include "VX_Patchmaker.h"
#include "VX_Publish.h"
#include "VX_Release.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

struct TEntry {
  QByteArray data;
  unsigned mode = 0644;
  bool operator==(const TEntry&) const = default;
};
using TTree = std::map<QString, TEntry>; // relative name with "/" -> content and mode

// A small game: every kind of script line, a launcher that replaces itself,
// files of several modes, a folder that goes and a file that a folder
// replaces.
TTree Build(int aRevision) {
  const QByteArray revision = QByteArray::number(aRevision);
  TTree tree;
  tree[QStringLiteral("version")] = {"r" + revision + "\r\n"};
  tree[QStringLiteral("Fernvale.exe")] = {"#!/bin/sh\necho r" + revision + "\n", 0755};
  tree[QStringLiteral("data/big.pak")] = {RandomBytes(120000, 7) + revision};
  tree[QStringLiteral("data/maps/meadow.map")] = {"meadow " + revision, 0640};
  tree[QStringLiteral("data/same.txt")] = {"the same in every build", 0600};
  tree[QLatin1String(kVXLauncherFile)] = {aRevision == 100 ? "launcher one" : "launcher two", 0755};
  if (aRevision == 100)
    tree[QStringLiteral("data/old/gone.txt")] = {"soon gone"};
  if (aRevision == 100)
    tree[QStringLiteral("data/slot")] = {"a file where a folder comes"};
  else
    tree[QStringLiteral("data/slot/saved.txt")] = {"saved in r" + revision};
  if (aRevision >= 101)
    tree[QStringLiteral("tools/run.sh")] = {"#!/bin/sh\nexit 0\n", 0755};
  if (aRevision >= 102)
    tree[QStringLiteral("notes.txt")] = {"notes of r102"};
  return tree;
}

// Built once each: the random part is costly to make for every state checked.
const TTree& BuildOf(int aRevision) {
  static std::map<int, TTree> builds;
  auto it = builds.find(aRevision);
  if (it == builds.end())
    it = builds.emplace(aRevision, Build(aRevision)).first;
  return it->second;
}

unsigned ModeOf(const QString& aPath) {
  struct stat info {};
  if (::stat(QFile::encodeName(aPath).constData(), &info) != 0)
    return 0;
  return info.st_mode & 07777;
}

void TreeWrite(const QString& aRoot, const TTree& aTree) {
  for (const auto& [name, entry] : aTree) {
    const QString path = aRoot + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(entry.data), entry.data.size());
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), entry.mode), 0);
  }
}

// Every file below aRoot but the diff library, hidden ones included; folders
// as "name/", without content or mode.
TTree TreeRead(const QString& aRoot) {
  TTree tree;
  QDirIterator it(aRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = QDir(aRoot).relativeFilePath(path);
    // The launcher's working folder itself, and the release floor, which
    // outlives every update; anything else left in it shows.
    if (name == QLatin1String(kVXWorkFolder) ||
        QFileInfo(path) == QFileInfo(ReleaseStatePath(aRoot)))
      continue;
    if (it.fileInfo().isDir())
      tree[name + QLatin1Char('/')] = {{}, 0};
    else if (name != QLatin1String(kVXHDiffLibraryName))
      tree[name] = {ReadWholeFile(path), ModeOf(path)};
  }
  return tree;
}

// The build's folders, as TreeRead gives them.
TTree WithFolders(TTree aBuild) {
  TTree folders;
  for (const auto& [name, entry] : aBuild)
    for (qsizetype slash = name.indexOf(QLatin1Char('/')); slash >= 0;
         slash = name.indexOf(QLatin1Char('/'), slash + 1))
      folders[name.left(slash + 1)] = {{}, 0};
  aBuild.merge(folders);
  return aBuild;
}

// What sets the game folder apart from a build, one line per file: none when
// it is that build byte for byte and mode for mode. The launcher an update set
// aside may be there (the next start removes it), as it was.
QStringList Differences(TTree aGame, const TTree& aBuild) {
  const TTree build = WithFolders(aBuild);
  QStringList differences;
  const auto setAside = aGame.find(QLatin1String(kVXLauncherOldFile));
  if (setAside != aGame.end()) {
    if (!(setAside->second == BuildOf(100).at(QLatin1String(kVXLauncherFile))))
      differences << QStringLiteral("set-aside launcher is not the replaced one");
    aGame.erase(setAside);
  }
  for (const auto& [name, entry] : aGame) {
    const auto wanted = build.find(name);
    if (wanted == build.end())
      differences << QStringLiteral("extra: ") + name;
    else if (wanted->second.data != entry.data)
      differences << QStringLiteral("other content: ") + name;
    else if (wanted->second.mode != entry.mode)
      differences << QStringLiteral("mode %1 instead of %2: %3")
                         .arg(entry.mode, 0, 8)
                         .arg(wanted->second.mode, 0, 8)
                         .arg(name);
  }
  for (const auto& [name, entry] : build)
    if (aGame.find(name) == aGame.end())
      differences << QStringLiteral("missing: ") + name;
  return differences;
}

// Copies a folder with its files' modes, empty folders included.
void FolderCopy(const QString& aFrom, const QString& aTo) {
  QDirIterator it(aFrom, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString target = aTo + QLatin1Char('/') + QDir(aFrom).relativeFilePath(path);
    if (it.fileInfo().isDir())
      ASSERT_TRUE(QDir().mkpath(target)) << target.toStdString();
    else
      ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()) && QFile::copy(path, target))
          << target.toStdString();
  }
}

bool VersionLike(const QString& aPath) {
  static const QRegularExpression kVersionLike(QStringLiteral("r\\d|wip"),
                                               QRegularExpression::CaseInsensitiveOption);
  return kVersionLike.match(aPath).hasMatch();
}

// r100, r101 and r102 and the two patches between them, made once by the real
// maker; served as the whole chain or as its first link alone.
class TRelease {
public:
  TRelease() {
    // Versions are read from the whole path: the folder's name must not look like one.
    do
      fDir = std::make_unique<QTemporaryDir>();
    while (VersionLike(fDir->path()));
    TTestGameFolder workshop; // the maker loads the diff library from here
    workshop.InstallDiffLibrary();
    for (int revision : {100, 101, 102}) {
      const QString top = QStringLiteral("Fernvale Alpha r%1").arg(revision);
      TreeWrite(workshop.FilePath(top), Build(revision));
      EXPECT_EQ(ProcessRun(QStringLiteral(VX_SEVENZIP_PATH),
                           {QStringLiteral("a"), QStringLiteral("-bd"), Path(top + ".7z"),
                            workshop.FilePath(top)},
                           false, true, false),
                0);
    }
    for (int revision : {101, 102}) {
      bool done = false;
      TVXPatchmaker maker(
          Path(QStringLiteral("Fernvale Alpha r%1.7z").arg(revision)), nullptr,
          [&done] { done = true; }, nullptr, 0);
      EXPECT_TRUE(WaitUntil([&] { return maker.Finished(); }, 120000));
      EXPECT_TRUE(done);
    }
    for (const char* folder : {"chain", "first"})
      QDir().mkpath(Path(QLatin1String(folder)));
    for (const char* patch : {"Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip"})
      EXPECT_TRUE(QFile::copy(Path(patch), Path(QStringLiteral("chain/") + patch))) << patch;
    EXPECT_TRUE(QFile::copy(Path("Fernvale Alpha r100-r101.zip"),
                            Path("first/Fernvale Alpha r100-r101.zip")));
    // The updating program, copied here so that its logs stay here too.
    EXPECT_TRUE(QFile::copy(QStringLiteral(VX_TESTLIB_DIR "/update_runner"), Runner()));
  }
  QString Path(const QString& aName) const { return fDir->filePath(aName); }
  QString Runner() const { return Path(QStringLiteral("update_runner")); }

private:
  std::unique_ptr<QTemporaryDir> fDir;
};

const TRelease& Release() {
  static const TRelease release;
  return release;
}

// Settings of the preload library, "NAME=value" each; none runs the update plainly.
using TFaults = QStringList;

struct TRun {
  bool Killed = false;
  int ExitCode = -1;
  QString Log; // the window's log as the update left it
};

// A game folder, at r100 with the diff library unless copied from another.
class TGame {
public:
  TGame() {
    TreeWrite(Path(), Build(100));
    EXPECT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + QLatin1String(kVXHDiffLibraryName),
                            fDir.filePath(QLatin1String(kVXHDiffLibraryName))));
  }
  // A copy of another game folder as it is now.
  explicit TGame(const QString& aFrom) { FolderCopy(aFrom, Path()); }
  // Without links: the launcher names its files by the real path.
  QString Path() const {
    return fMount.isEmpty() ? QFileInfo(fDir.path()).canonicalFilePath() : fMount;
  }
  // From now on the game is reached through aMount, a mount of its folder.
  void ReachThrough(const QString& aMount) { fMount = QFileInfo(aMount).canonicalFilePath(); }
  QString Folder() const { return fDir.path(); }
  TTree Tree() const { return TreeRead(Path()); }

  // Starts the launcher here, updates with what aServer offers and waits for the end.
  // aKeys: the release keys the launcher trusts, as text; none: it checks no release.
  TRun Update(const TTestServer& aServer, const TFaults& aFaults = {},
              const QString& aKeys = QString()) const {
    QProcess process;
    process.setProgram(Release().Runner());
    process.setArguments(aKeys.isEmpty() ? QStringList{aServer.ApiAddress()}
                                         : QStringList{aServer.ApiAddress(), aKeys});
    process.setWorkingDirectory(Path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!aFaults.isEmpty()) {
      environment.insert(QStringLiteral("LD_PRELOAD"),
                         QStringLiteral(VX_TESTLIB_DIR "/libfaultinject.so"));
      environment.insert(QStringLiteral("FI_ROOT"), Path());
      for (const QString& setting : aFaults)
        environment.insert(setting.section(QLatin1Char('='), 0, 0),
                           setting.section(QLatin1Char('='), 1));
    }
    process.setProcessEnvironment(environment);
    process.start();
    EXPECT_TRUE(process.waitForFinished(300000));
    TRun run;
    run.Killed = process.exitStatus() == QProcess::CrashExit;
    run.ExitCode = process.exitCode();
    run.Log = QString::fromLocal8Bit(process.readAllStandardOutput()) +
              QString::fromLocal8Bit(process.readAllStandardError());
    return run;
  }

  // The steps of a whole update of kinds aKinds ("any" or a list such as
  // "write,rename"), one line each: "<n> <kind> <path below the game folder>".
  QStringList Steps(const TTestServer& aServer, const QString& aKinds,
                    const TFaults& aFaults = {}) const {
    QTemporaryDir counts;
    const QString trace = counts.filePath(QStringLiteral("trace"));
    const TRun run = Update(
        aServer,
        TFaults{QStringLiteral("FI_OPS=") + aKinds, QStringLiteral("FI_TRACE_FILE=") + trace,
                QStringLiteral("FI_COUNT_FILE=") + counts.filePath(QStringLiteral("count"))} +
            aFaults);
    EXPECT_EQ(run.ExitCode, 0) << run.Log.toStdString();
    QStringList steps = QString::fromLocal8Bit(ReadWholeFile(trace)).split(QLatin1Char('\n'));
    steps.removeAll(QString());
    EXPECT_EQ(ReadWholeFile(counts.filePath(QStringLiteral("count"))).trimmed().toLongLong(),
              steps.size());
    return steps;
  }

private:
  QTemporaryDir fDir;
  QString fMount;
};

// A FUSE mount of a folder (Debian's bindfs), as a player's NTFS or exFAT
// drive through ntfs-3g or exfat-fuse; unmounted at the end. Why() says why
// there is none where the machine does not allow one.
class TFuseMount {
public:
  explicit TFuseMount(const QString& aFolder) {
    if (QStandardPaths::findExecutable(QStringLiteral("bindfs")).isEmpty()) {
      fWhy = QStringLiteral("bindfs is not installed");
      return;
    }
    if (!QFileInfo(QStringLiteral("/dev/fuse")).exists()) {
      fWhy = QStringLiteral("this machine has no /dev/fuse");
      return;
    }
    QProcess bindfs;
    bindfs.setProcessChannelMode(QProcess::MergedChannels);
    bindfs.start(QStringLiteral("bindfs"), {aFolder, fPoint.path()});
    if (!bindfs.waitForFinished(30000) || bindfs.exitCode() != 0) {
      fWhy = QStringLiteral("bindfs could not mount: ") +
             QString::fromLocal8Bit(bindfs.readAll()).trimmed();
      return;
    }
    fMounted = true;
  }
  ~TFuseMount() {
    if (fMounted && QProcess::execute(QStringLiteral("fusermount3"), {"-u", fPoint.path()}) != 0)
      QProcess::execute(QStringLiteral("umount"), {fPoint.path()});
  }
  TFuseMount(const TFuseMount&) = delete;
  TFuseMount& operator=(const TFuseMount&) = delete;

  QString Point() const { return fPoint.path(); }
  QString Why() const { return fWhy; }
  bool Mounted() const { return fMounted; }

private:
  QTemporaryDir fPoint;
  bool fMounted = false;
  QString fWhy;
};

class PatcherFaults : public ::testing::Test {
protected:
  void SetUp() override { Release(); }
};

// The step (counted from 1) halfway through the first link's commit, between
// the journal's rename into place and its removal: a kill there leaves the
// journal with some of its steps done. aFaults: further settings of the run.
qsizetype StepInTheCommit(const TTestServer& aFirst, const TFaults& aFaults) {
  const TGame counted;
  const QStringList steps = counted.Steps(aFirst, QStringLiteral("any"), aFaults);
  const QString journal = QRegularExpression::escape(
      QDir(counted.Path()).relativeFilePath(TVXWorkArea(counted.Path()).JournalPath()));
  const qsizetype written =
      steps.indexOf(QRegularExpression(QStringLiteral("^\\d+ rename ") + journal + '$'));
  const qsizetype removed =
      steps.indexOf(QRegularExpression(QStringLiteral("^\\d+ unlink ") + journal + '$'));
  EXPECT_GT(written, 0) << steps.join('\n').toStdString();
  EXPECT_GT(removed, written + 1) << steps.join('\n').toStdString();
  return (written + removed + 1) / 2 + 1;
}

// What is wrong with a state a power cut left, once the next start has
// finished what it found there; "" when nothing. aLaunchers: the builds whose
// launcher may start next; aBuilds: the builds the game may be at then.
QString PowerCutFault(const TPowerCutState& aState, const QList<int>& aLaunchers,
                      const QList<int>& aBuilds, const QString& aFolder, int64_t aFloor) {
  // The launcher that starts next stands whole under its own name.
  const auto launcher = aState.find(QLatin1String(kVXLauncherFile));
  bool whole = false;
  for (const int revision : aLaunchers)
    whole = whole || (launcher != aState.end() && !launcher->second.Folder &&
                      TEntry{launcher->second.Data, launcher->second.Mode} ==
                          BuildOf(revision).at(QLatin1String(kVXLauncherFile)));
  if (!whole)
    return QStringLiteral("no whole launcher under its own name");
  QDir(aFolder).removeRecursively();
  if (!QDir().mkpath(aFolder))
    return QStringLiteral("cannot make ") + aFolder;
  TPowerCut::Materialise(aState, aFolder);
  try {
    TVXWorkArea(aFolder).Recover();
    // The floor of accepted releases never falls back.
    if (const int64_t floor = ReleaseSeenLoad(aFolder); floor < aFloor)
      return QStringLiteral("release floor %1, lower than %2").arg(floor).arg(aFloor);
  } catch (const EVXError& e) {
    return QStringLiteral("the next start failed: ") + e.Message();
  }
  TTree tree = TreeRead(aFolder);
  // A download cut short stays with its record for the next run to resume;
  // its hash is checked before it is used.
  const QString download = QLatin1String(kVXWorkFolder) + QStringLiteral("/download");
  const QString record = download + QStringLiteral(".record");
  if (tree.count(download) != 0 && tree.count(record) != 0) {
    tree.erase(download);
    tree.erase(record);
  }
  QStringList closest;
  for (const int revision : aBuilds) {
    const QStringList differences = Differences(tree, BuildOf(revision));
    if (differences.isEmpty())
      return {};
    if (closest.isEmpty() || differences.size() < closest.size())
      closest = differences;
  }
  return closest.join(QStringLiteral("; "));
}

enum class TCutCase { OneLink, Chain, DuringRecovery, SignedLink };

struct TCutRow {
  const char* Name;
  TCutCase Case;
  TDurability Mode;
  // Syncs no state needs in this run, as "<sync> after <the step before it>".
  std::vector<const char*> Redundant = {};
  // Run through a real FUSE mount of the game folder instead of a pretended one.
  bool Mounted = false;
};

void PrintTo(const TCutRow& aRow, std::ostream* aStream) {
  *aStream << aRow.Name;
}

class PatcherPowerCuts : public ::testing::TestWithParam<TCutRow> {
protected:
  void SetUp() override { Release(); }
};

} // namespace

TEST_F(PatcherFaults, KilledAtAnyStepOfTheFirstLinkTheNextStartEndsAtTheNewestBuild) {
  const TTestServer first(Release().Path(QStringLiteral("first")));
  const TTestServer chain(Release().Path(QStringLiteral("chain")));
  QStringList steps;
  {
    const TGame counted;
    steps = counted.Steps(first, QStringLiteral("any"));
    EXPECT_EQ(Differences(counted.Tree(), Build(101)), QStringList{});
  }
  ASSERT_FALSE(steps.isEmpty());
  // One more: the first link whole, the second one not begun.
  steps << QStringLiteral("the second link");
  for (qsizetype step = 1; step <= steps.size(); ++step) {
    SCOPED_TRACE("killed before " + steps[step - 1].toStdString());
    const TGame game;
    const TRun killed = game.Update(
        chain, {QStringLiteral("FI_NTH=%1").arg(step), QStringLiteral("FI_ACTION=kill")});
    EXPECT_TRUE(killed.Killed) << killed.Log.toStdString();
    const TRun again = game.Update(chain);
    EXPECT_EQ(again.ExitCode, 0) << again.Log.toStdString();
    EXPECT_EQ(Differences(game.Tree(), Build(102)), QStringList{});
  }
}

TEST_F(PatcherFaults, DiskFullAtAnyWriteFailsWithTheMessageAndLeavesTheRevisionBeforeThePatch) {
  const TTestServer first(Release().Path(QStringLiteral("first")));
  const TTestServer chain(Release().Path(QStringLiteral("chain")));
  const qsizetype firstLinkWrites = TGame().Steps(first, QStringLiteral("write")).size();
  const QStringList writes = TGame().Steps(chain, QStringLiteral("write"));
  ASSERT_GT(firstLinkWrites, 0);
  ASSERT_GT(writes.size(), firstLinkWrites);
  for (qsizetype step = 1; step <= writes.size(); ++step) {
    SCOPED_TRACE("no space at " + writes[step - 1].toStdString());
    const TGame game;
    const TRun run =
        game.Update(chain, {QStringLiteral("FI_OPS=write"), QStringLiteral("FI_NTH=%1").arg(step),
                            QStringLiteral("FI_ACTION=errno"), QStringLiteral("FI_ERRNO=ENOSPC")});
    EXPECT_EQ(run.ExitCode, 1) << run.Log.toStdString();
    EXPECT_TRUE(
        run.Log.contains(QRegularExpression(QStringLiteral("^Not enough disk space to update: \\S"),
                                            QRegularExpression::MultilineOption)))
        << run.Log.toStdString();
    EXPECT_EQ(Differences(game.Tree(), Build(step <= firstLinkWrites ? 100 : 101)), QStringList{});
  }
}

// A fault of this computer ends with what the player can do about it, not
// with the advice to fetch the whole game, which would meet it again.
TEST_F(PatcherFaults, LocalFaultsSayWhatThePlayerCanDo) {
  const TTestServer first(Release().Path(QStringLiteral("first")));
  const struct {
    const char* ops;
    int error;
    const char* reason;
    const char* advice;
  } cases[] = {
      {"rename", EPERM, "Operation not permitted",
       "Make the file or folder named above writable (clear its read-only mark) and close any "
       "program that uses it, then press \"Update\" again"},
      {"rename", EROFS, "Read-only file system",
       "Make the file or folder named above writable (clear its read-only mark) and close any "
       "program that uses it, then press \"Update\" again"},
      {"rename", ETXTBSY, "Text file busy",
       "Close the game and any program that uses the file named above, then press \"Update\" "
       "again"},
      {"write", ENOSPC, "No space left on device", "Free up disk space on the drive of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const TGame game;
    const TRun run = game.Update(
        first, {QStringLiteral("FI_OPS=%1").arg(QLatin1String(c.ops)), QStringLiteral("FI_NTH=1"),
                QStringLiteral("FI_ACTION=errno"), QStringLiteral("FI_ERRNO=%1").arg(c.error)});
    EXPECT_EQ(run.ExitCode, 1) << run.Log.toStdString();
    EXPECT_TRUE(run.Log.contains(QLatin1String(c.reason))) << run.Log.toStdString();
    EXPECT_TRUE(run.Log.contains(QLatin1String(c.advice))) << run.Log.toStdString();
    EXPECT_FALSE(run.Log.contains(QStringLiteral("Please download full game version")))
        << run.Log.toStdString();
  }
}

TEST_F(PatcherFaults, KilledAgainAtAnyStepOfFinishingACommitTheStartAfterEndsAtTheNewestBuild) {
  const TTestServer first(Release().Path(QStringLiteral("first")));
  const TTestServer chain(Release().Path(QStringLiteral("chain")));
  const qsizetype firstLinkSteps = TGame().Steps(first, QStringLiteral("any")).size();
  // The earliest kill that leaves a commit to finish leaves all of it.
  std::unique_ptr<TGame> pending;
  QString journal; // below the game folder
  for (qsizetype step = 1; step <= firstLinkSteps && !pending; ++step) {
    auto game = std::make_unique<TGame>();
    game->Update(chain, {QStringLiteral("FI_NTH=%1").arg(step), QStringLiteral("FI_ACTION=kill")});
    const QString path = TVXWorkArea(game->Path()).JournalPath();
    journal = QDir(game->Path()).relativeFilePath(path);
    if (QFile::exists(path))
      pending = std::move(game);
  }
  ASSERT_TRUE(pending) << "no kill left a commit to finish";
  // The next start's steps up to the end of that commit.
  const QStringList restart = TGame(pending->Path()).Steps(chain, QStringLiteral("any"));
  const qsizetype commitEnd = restart.indexOf(QRegularExpression(
      QStringLiteral("^\\d+ (unlink|rename) ") + QRegularExpression::escape(journal) + '$'));
  ASSERT_GE(commitEnd, 0) << restart.join('\n').toStdString();
  for (qsizetype step = 1; step <= commitEnd + 1; ++step) {
    SCOPED_TRACE("killed again before " + restart[step - 1].toStdString());
    const TGame game(pending->Path());
    const TRun killed = game.Update(
        chain, {QStringLiteral("FI_NTH=%1").arg(step), QStringLiteral("FI_ACTION=kill")});
    EXPECT_TRUE(killed.Killed) << killed.Log.toStdString();
    const TRun again = game.Update(chain);
    EXPECT_EQ(again.ExitCode, 0) << again.Log.toStdString();
    EXPECT_EQ(Differences(game.Tree(), Build(102)), QStringList{});
  }
}

// A run is recorded step by step; every state a power cut at any step can
// leave, under the mode's durability, must start as one whole build. And
// every sync the run makes is needed: without it, some state goes wrong.
TEST_P(PatcherPowerCuts, EveryStateACutLeavesStartsAsOneBuildAndEverySyncIsNeeded) {
  const TCutRow& row = GetParam();
  const TTestServer first(Release().Path(QStringLiteral("first")));
  const TTestServer chain(Release().Path(QStringLiteral("chain")));
  TGame game;
  std::unique_ptr<TFuseMount> mount;
  if (row.Mounted) {
    mount = std::make_unique<TFuseMount>(game.Folder());
    if (!mount->Mounted())
      GTEST_SKIP() << mount->Why().toStdString();
    game.ReachThrough(mount->Point());
  }
  // A signed link: the game has accepted an earlier release, and the update
  // raises the floor again.
  const QTemporaryDir keys;
  const QTemporaryDir published;
  std::unique_ptr<TTestServer> signedServer;
  QString trusted;
  int64_t floor = 0;
  if (row.Case == TCutCase::SignedLink) {
    const QString secret = keys.filePath(QStringLiteral("secret"));
    ReleaseKeyGenerate(secret, keys.filePath(QStringLiteral("public")));
    trusted = QString::fromLatin1(FileLoad(keys.filePath(QStringLiteral("public")))).trimmed();
    signedServer = std::make_unique<TTestServer>(published.path());
    const QTemporaryDir patches;
    ASSERT_TRUE(QFile::copy(Release().Path(QStringLiteral("Fernvale Alpha r100-r101.zip")),
                            patches.filePath(QStringLiteral("Fernvale Alpha r100-r101.zip"))));
    TVXReleaseSigning signing;
    signing.SecretKeyFile = secret;
    ReleasePublish(patches.path(), QUrl(signedServer->Origin() + QStringLiteral("/files")),
                   published.path(), nullptr, &signing);
    floor = 1;
    const TVXReleaseKeys trustedKeys = ReleaseKeysFromText(trusted);
    ReleaseFloorStore(game.Path(), {}, trustedKeys, trustedKeys.first(), floor);
  }
  TPowerCut cut(game.Path(), {QLatin1String(kVXHDiffLibraryName)});
  const QTemporaryDir records;
  TFaults mode;
  // Windows forces each file and folder on its own, as on a FUSE drive.
  if (row.Mode != TDurability::Linux && !row.Mounted)
    mode << QStringLiteral("FI_FAKE_FUSE=1");
  const TTestServer* server = &first;
  QList<int> builds{100, 101};
  qsizetype recoveryStart = -1; // the cuts come after this step
  switch (row.Case) {
  case TCutCase::OneLink:
    break;
  case TCutCase::SignedLink:
    server = signedServer.get();
    break;
  case TCutCase::Chain:
    server = &chain;
    builds << 102;
    break;
  case TCutCase::DuringRecovery: {
    // Killed in the commit, with what it left unsynced recorded too; the
    // next start, offered the first link alone, finishes the commit and
    // nothing follows. Where the journal was on disk only the new build will do.
    const qsizetype step = StepInTheCommit(first, mode);
    ASSERT_FALSE(HasFailure());
    const QString record = records.filePath(QStringLiteral("killed"));
    const TRun killed = game.Update(first, TFaults{QStringLiteral("FI_NTH=%1").arg(step),
                                                   QStringLiteral("FI_ACTION=kill"),
                                                   QStringLiteral("FI_RECORD_FILE=") + record} +
                                               mode);
    ASSERT_TRUE(killed.Killed) << killed.Log.toStdString();
    ASSERT_TRUE(QFile::exists(TVXWorkArea(game.Path()).JournalPath()));
    cut.RecordLoad(record);
    recoveryStart = cut.StepCount() - 1;
    // With folder flushes failing, nothing forced the journal's name to
    // disk: the metadata log may still lose it, and the old build with it.
    builds = row.Mode == TDurability::WindowsOrder ? QList<int>{100, 101} : QList<int>{101};
    break;
  }
  }
  const QList<int> launchers = row.Case == TCutCase::DuringRecovery ? QList<int>{100, 101} : builds;
  const QString record = records.filePath(QStringLiteral("record"));
  const TRun run =
      game.Update(*server, TFaults{QStringLiteral("FI_RECORD_FILE=") + record} + mode, trusted);
  ASSERT_EQ(run.ExitCode, 0) << run.Log.toStdString();
  ASSERT_EQ(Differences(game.Tree(), BuildOf(builds.last())), QStringList{});
  cut.RecordLoad(record);
  ASSERT_GT(cut.StepCount(), recoveryStart + 1);
  // The record replayed whole is the folder as the run left it.
  TTree replayed;
  for (const auto& [name, node] : cut.Final())
    if (name != QLatin1String(kVXWorkFolder))
      replayed[node.Folder ? name + QLatin1Char('/') : name] = {node.Data, node.Mode};
  TTree left = game.Tree();
  // The release floor as well, which the tree leaves out.
  if (const QString floorFile = ReleaseStatePath(game.Path()); QFile::exists(floorFile))
    left[QDir(game.Path()).relativeFilePath(floorFile)] = {ReadWholeFile(floorFile),
                                                           ModeOf(floorFile)};
  QStringList unlike;
  for (const auto& [name, entry] : left)
    if (replayed.find(name) == replayed.end() || !(replayed.at(name) == entry))
      unlike << name;
  for (const auto& [name, entry] : replayed)
    if (left.find(name) == left.end())
      unlike << name;
  ASSERT_EQ(unlike, QStringList{}) << "not as the record replayed says";

  // States are written out on a memory file system where there is one: the
  // recovery's syncs cost nothing there.
  const QString scratchBase = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                  ? QStringLiteral("/dev/shm")
                                  : QDir::tempPath();
  const QTemporaryDir scratch(scratchBase + QStringLiteral("/fernvale-cut-XXXXXX"));
  ASSERT_TRUE(scratch.isValid());
  const QString folder = scratch.filePath(QStringLiteral("game"));
  QHash<QByteArray, QString> verdicts; // state -> its fault, "" for none
  // Once the raised floor is on disk (its folder forced after the rename),
  // no cut may lower it again.
  qsizetype floorRaised = cut.StepCount();
  if (floor > 0)
    for (qsizetype step = 1; step < cut.StepCount(); ++step)
      if (cut.StepText(step - 1).endsWith(QStringLiteral(" -> .updater/release-seen")) &&
          cut.StepText(step) == QStringLiteral("fsync folder .updater")) {
        floorRaised = step;
        break;
      }
  const int64_t floorAfter = ReleaseSeenLoad(game.Path());
  const auto faultOf = [&](const TPowerCutState& aState, const QByteArray& aKey, qsizetype aCut) {
    const bool raised = aCut > floorRaised;
    const QByteArray key = aKey + (raised ? "+" : "-");
    auto verdict = verdicts.find(key);
    if (verdict == verdicts.end())
      verdict = verdicts.insert(
          key, PowerCutFault(aState, launchers, builds, folder, raised ? floorAfter : floor));
    return *verdict;
  };
  const auto stepText = [&](qsizetype aCut) {
    return aCut < cut.StepCount() ? cut.StepText(aCut) : QStringLiteral("the end");
  };

  int wrong = 0;
  const qsizetype states =
      cut.States(row.Mode, -1, recoveryStart,
                 [&](const TPowerCutState& aState, const QByteArray& aKey, qsizetype aCut) {
                   const QString fault = faultOf(aState, aKey, aCut);
                   if (!fault.isEmpty() && ++wrong <= 5)
                     ADD_FAILURE() << "cut before step " << aCut << " ("
                                   << stepText(aCut).toStdString() << "): " << fault.toStdString();
                   return true;
                 });
  EXPECT_EQ(wrong, 0) << "states that went wrong";

  const QList<qsizetype> syncs = cut.Syncs(row.Mode);
  qsizetype mutations = 0;
  QStringList unneeded;
  QStringList redundant;
  for (const char* label : row.Redundant)
    redundant << QString::fromUtf8(label);
  for (const qsizetype sync : syncs) {
    if (sync <= recoveryStart)
      continue;
    ++mutations;
    bool needed = false;
    cut.States(row.Mode, sync, sync,
               [&](const TPowerCutState& aState, const QByteArray& aKey, qsizetype aCut) {
                 needed = !faultOf(aState, aKey, aCut).isEmpty();
                 return !needed;
               });
    if (needed)
      continue;
    qsizetype before = sync - 1;
    while (before >= 0 && syncs.contains(before))
      --before;
    // A file made without a name is known by its inode, which differs each run.
    static const QRegularExpression kInode(QStringLiteral("#\\d+"));
    QString label = cut.StepText(sync) + QStringLiteral(" after ") +
                    (before >= 0 ? cut.StepText(before) : QStringLiteral("the start"));
    label.replace(kInode, QStringLiteral("#N"));
    if (redundant.removeOne(label))
      continue;
    unneeded << QStringLiteral("sync %1 (%2) is not needed by any state").arg(sync).arg(label);
  }
  EXPECT_EQ(unneeded, QStringList{});
  EXPECT_EQ(redundant, QStringList{}) << "syncs listed as not needed that a state needs";
  std::printf("%s: %lld steps, %lld states, %lld checked with the mutations, %lld syncs left out "
              "one at a time\n",
              row.Name, static_cast<long long>(cut.StepCount()), static_cast<long long>(states),
              static_cast<long long>(verdicts.size()), static_cast<long long>(mutations));
  RecordProperty("states", static_cast<int>(states));
  RecordProperty("mutations", static_cast<int>(mutations));
}

// Syncs no state of one run needs, each needed elsewhere:
// - the game folder's after the working folder is made: on a FUSE drive; on
//   others the syncfs before the journal takes it along;
// - the working folder's after the last journal is removed: a journal that
//   comes back is finished again to the same end, until a later update, as
//   the second link of the chain, stages files under the same numbers;
// - the start's syncs of what the killed run made durable already: the
//   journal's name, and the folders it made (a kill can come only after them).
const char* const kMadeWorkingFolder = "fsync folder . after mkdir .updater";
const char* const kLastJournalRemoved = "fsync folder .updater after unlink .updater/journal";
const std::vector<const char*> kMadeBeforeTheKill = {
    "fsync folder .updater after rename .updater/6 -> tools/run.sh",
    "fsync folder data after rename .updater/6 -> tools/run.sh",
    "fsync folder . after rename .updater/6 -> tools/run.sh"};

// The raised floor's file is forced twice before its rename: by the fsync
// that also carries a mode where one is given, and by the fdatasync of
// QSaveFile's own commit; either alone is enough here.
const std::vector<const char*> kFloorForcedTwice = {
    "fsync .updater/#N (deleted) after write .updater/#N (deleted)",
    "fdatasync .updater/#N (deleted) after write .updater/#N (deleted)"};

std::vector<const char*> Joined(std::vector<const char*> aFirst, const char* aLast) {
  aFirst.push_back(aLast);
  return aFirst;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatcherPowerCuts,
    ::testing::Values(
        TCutRow{"OneLinkLinux",
                TCutCase::OneLink,
                TDurability::Linux,
                {kMadeWorkingFolder, kLastJournalRemoved}},
        TCutRow{"OneLinkFuse", TCutCase::OneLink, TDurability::Fuse, {kLastJournalRemoved}},
        TCutRow{"ChainLinux",
                TCutCase::Chain,
                TDurability::Linux,
                {kMadeWorkingFolder, kLastJournalRemoved}},
        TCutRow{"ChainFuse", TCutCase::Chain, TDurability::Fuse, {kLastJournalRemoved}},
        TCutRow{"OneLinkFuseMounted",
                TCutCase::OneLink,
                TDurability::Fuse,
                {kLastJournalRemoved},
                true},
        TCutRow{"DuringRecoveryLinux", TCutCase::DuringRecovery, TDurability::Linux,
                Joined(kMadeBeforeTheKill, kLastJournalRemoved)},
        TCutRow{"DuringRecoveryFuse", TCutCase::DuringRecovery, TDurability::Fuse,
                Joined(kMadeBeforeTheKill, kLastJournalRemoved)},
        TCutRow{"SignedLinkLinux", TCutCase::SignedLink, TDurability::Linux,
                Joined(kFloorForcedTwice, kLastJournalRemoved)},
        TCutRow{"SignedLinkFuse", TCutCase::SignedLink, TDurability::Fuse,
                Joined(kFloorForcedTwice, kLastJournalRemoved)},
        TCutRow{"OneLinkWindowsOrder", TCutCase::OneLink, TDurability::WindowsOrder},
        TCutRow{"ChainWindowsOrder", TCutCase::Chain, TDurability::WindowsOrder},
        TCutRow{"DuringRecoveryWindowsOrder", TCutCase::DuringRecovery, TDurability::WindowsOrder}),
    [](const ::testing::TestParamInfo<TCutRow>& aInfo) { return std::string(aInfo.param.Name); });
