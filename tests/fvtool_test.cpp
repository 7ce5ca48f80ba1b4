// The command-line tool as a separate process: making, publishing, single
// diffs, and its usage.
#include "TestServer.h"
#include "TestSupport.h"
#include "VX_Bundles.h"
#include "VX_ChunkStore.h"
#include "VX_HDiffPatch.h"
#include "VX_Manifest.h"
#include "VX_Patcher.h"
#include "VX_Publish.h"
#include "VX_Release.h"
#include "VX_ServerAPI.h"
#include "VX_WorkArea.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <sys/stat.h>

namespace {

// Drives the built fvtool binary as a child process and judges it by its exit code, its two output
// streams, its log and the files it leaves on disk. Fixtures prepare a folder with the tool, a
// release folder and, further down, a published store, a game folder and a server; derived
// fixtures call the SetUp of their base first. Many tests take a snapshot of a folder, run a
// command and compare, so a refused or dry run shows up if it changes anything. Results are also
// fed to the launcher's own classes for bundles, patch chains, releases and patching, which proves
// that what the tool writes can be read. The exit codes used are 0 for success, 1 for a refused or
// failed run and 2 for wrong usage.
const QString kBaseUrl = QStringLiteral("https://updates.example.org/fernvale/");

// What one run of the tool gave. The exit code starts at -1, a value none of the tests expects
// from a run that ended normally, so a crash can't pass for success, failure or bad usage.
struct TResult {
  int exitCode = -1;
  QString out;
  QString err;
};

// Creates missing parent folders first, so callers can name files in folders that don't exist yet,
// and replaces a file already there. The ASSERT macros leave only this helper: when one fails the
// test is marked as failed, but the caller goes on with its next line.
void FileWrite(const QString& aPath, const QByteArray& aData) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(aPath).absolutePath()));
  QFile file(aPath);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(aData), aData.size());
}

// A temporary folder whose path holds nothing that reads as a version: the
// maker reads versions from the whole path.
std::unique_ptr<QTemporaryDir> CleanTemporaryDir() {
  // The match ignores case, so a path holding "R2" or "Wip" is thrown away as well. Such a piece
  // could be taken for a revision or a branch and would make a test fail by chance.
  static const QRegularExpression versionLike(QStringLiteral("r\\d|wip"),
                                              QRegularExpression::CaseInsensitiveOption);
  std::unique_ptr<QTemporaryDir> dir;
  // The new folder is made while the last one still exists, so the same name can't be drawn twice
  // in a row. A retry changes just the random part of the name: the system's temporary path itself
  // must not match the pattern, or the loop doesn't end.
  do
    dir = std::make_unique<QTemporaryDir>();
  while (versionLike.match(dir->path()).hasMatch());
  return dir;
}

using TFiles = std::map<QString, QByteArray>;

// A copy of the built tool with the diff library, in a folder of its own, and
// a release folder beside it.
class Fvtool : public ::testing::Test {
protected:
  // The tool runs from a copy because its logs folder is looked for beside the program: with a
  // folder per test, Logs() sees what this test's runs wrote and nothing older. The diff library
  // is copied next to the program under the name the code expects. A failed copy is fatal, as
  // later checks would then report misleading errors.
  void SetUp() override {
    ASSERT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + ProgramFile("fvtool"),
                            fToolDir.filePath(ProgramFile("fvtool"))));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + QLatin1String(kVXHDiffLibraryName),
                            fToolDir.filePath(QLatin1String(kVXHDiffLibraryName))));
    fRelease = CleanTemporaryDir();
  }

  // Runs in the release folder, so that relative paths name its files.
  TResult Run(const QStringList& aArguments) const {
    // The process object is local, so a run has ended, or is killed by the destructor, before the
    // result is used. Arguments go as a list without a shell, which is why names with spaces such
    // as "Fernvale Alpha r101.7z" need no quoting.
    QProcess process;
    process.setWorkingDirectory(fRelease->path());
    process.start(fToolDir.filePath(ProgramFile("fvtool")), aArguments);
    // Three minutes is a limit against a hanging tool, not an expected duration. EXPECT is used
    // since ASSERT can't appear in a function that returns a value.
    EXPECT_TRUE(process.waitForFinished(180000));
    // Windows' C library ends text lines with CR LF.
    const auto text = [](const QByteArray& aBytes) {
      return QString::fromLocal8Bit(aBytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    };
    // exitCode() means nothing after a crash, so the exit status is asked first and a crash is
    // reported as -1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            text(process.readAllStandardOutput()), text(process.readAllStandardError())};
  }

  // Without a name this gives the release folder itself. The path is absolute, while the tests
  // often pass bare file names to Run, which resolves them through the working directory.
  QString Release(const QString& aName = QString()) const { return fRelease->filePath(aName); }

  // Joins the log files in the order of their names and keeps their bytes as they are, so checks
  // on the log must spell out CR LF, unlike those on TResult, where line ends are reduced to LF.
  // Without a logs folder the result is empty, which the usage test relies on.
  QByteArray Logs() const {
    QByteArray all;
    const QDir logs(fToolDir.filePath(QStringLiteral("logs")));
    for (const QString& name : logs.entryList(QDir::Files, QDir::Name))
      all += ReadWholeFile(logs.filePath(name));
    return all;
  }

  // Two full builds of a tiny game, as the maker finds them.
  void BuildsMake() const {
    SevenZipPack(Release(QStringLiteral("Fernvale Alpha r100.7z")), Build(100),
                 QStringLiteral("7z"));
    SevenZipPack(Release(QStringLiteral("Fernvale Alpha r101.7z")), Build(101),
                 QStringLiteral("7z"));
  }

  // Contents of the two builds, by file name. From r100 to r101 the program and one byte of the
  // map change, new.txt appears and old.txt goes: two patched files, one added and one deleted,
  // which makes the 4 operations the publish test expects. The map comes from the same seed both
  // times, so the byte at 5000 is its sole difference. Any revision other than 101 gives the r100
  // contents.
  static std::map<QString, QByteArray> Build(int aRevision) {
    QByteArray map = RandomBytes(20000, 1);
    if (aRevision == 101) {
      map[5000] = static_cast<char>(map[5000] ^ 0x55);
      return {{QStringLiteral("Fernvale.exe"), "exe 101"},
              {QStringLiteral("data/map.bin"), map},
              {QStringLiteral("data/new.txt"), "new"}};
    }
    return {{QStringLiteral("Fernvale.exe"), "exe 100"},
            {QStringLiteral("data/map.bin"), map},
            {QStringLiteral("data/old.txt"), "old"}};
  }

  // Holds the program, the diff library and the logs. It stays the same for the whole test, so
  // logs add up over several runs.
  QTemporaryDir fToolDir;
  // A pointer, so that a test can swap in a fresh release folder for each of its cases. Assigning
  // a new one deletes the old folder with its contents, and paths taken from Release() before that
  // no longer lead anywhere.
  std::unique_ptr<QTemporaryDir> fRelease;
};

// ---- make ----

TEST_F(Fvtool, MakeWritesThePatchAndItsLogAndEndsAtDone) {
  BuildsMake();
  // Just the new build is named; the tool has to find r100 beside it on its own, which the next
  // checks confirm through the "Older build found" line.
  const TResult result = Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r101.7z")});
  EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
  EXPECT_EQ(result.err, QString());
  EXPECT_TRUE(result.out.contains(QStringLiteral("Older build found - \"r100\"\n")));
  EXPECT_TRUE(result.out.contains(
      QStringLiteral("Created patch archive - \"Fernvale Alpha r100-r101.zip\"\n")));
  EXPECT_TRUE(result.out.endsWith(QStringLiteral("\nDone!\n")));
  EXPECT_TRUE(QFileInfo(Release(QStringLiteral("Fernvale Alpha r100-r101.zip"))).isFile());
  const QByteArray logs = Logs();
  EXPECT_TRUE(logs.startsWith("Commandline: "));
  // The same line as in the console output, but with CR LF, since Logs() hands back raw bytes.
  EXPECT_TRUE(logs.contains("Older build found - \"r100\"\r\n"));
  EXPECT_TRUE(logs.endsWith("\r\nDone!\r\n"));
}

TEST_F(Fvtool, MakeFailuresGoToStandardErrorWithAFailingExitCode) {
  struct TCase {
    const char* name;
    const char* argument;
    const char* error;
  };
  const TCase cases[] = {
      {"damaged build archive", "Fernvale Alpha r101.7z", "7-Zip failed with exit code 2"},
      {"missing build", "Fernvale Alpha r102.7z", "Source file not found"},
      {"no older build", "Fernvale Alpha r100.7z",
       "Could not find old version to make a diff from"},
  };
  BuildsMake();
  // Cutting the archive in half keeps its name valid, so the run gets past the search for builds
  // and fails in 7-Zip. The other two cases are not touched by this: r102 doesn't exist, and r100
  // is whole but has no older build beside it.
  QByteArray damaged = ReadWholeFile(Release(QStringLiteral("Fernvale Alpha r101.7z")));
  damaged.truncate(damaged.size() / 2);
  FileWrite(Release(QStringLiteral("Fernvale Alpha r101.7z")), damaged);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult result = Run({QStringLiteral("make"), QString::fromLatin1(c.argument)});
    EXPECT_EQ(result.exitCode, 1);
    // 7-Zip's own complaints come first.
    EXPECT_TRUE(
        result.err.endsWith(QLatin1Char('\n') + QString::fromLatin1(c.error) + QLatin1Char('\n')) ||
        result.err == QString::fromLatin1(c.error) + QLatin1Char('\n'))
        << result.err.toStdString();
    // The message must appear on standard error alone. A script that reads just that stream then
    // gets the whole reason, and standard output carries no sign of success.
    EXPECT_FALSE(result.out.contains(QLatin1String(c.error)));
    EXPECT_TRUE(result.out.contains(QStringLiteral("Source argument - ")));
    EXPECT_FALSE(result.out.contains(QStringLiteral("Done!")));
    // The log keeps growing over the cases. As each case has a message of its own, finding it
    // still proves that this run logged it.
    EXPECT_TRUE(Logs().contains(QByteArray(c.error) + "\r\n"));
  }
}

// Mistakes the maker refuses before it makes a patch: each ends with its
// message on standard error and exit code 1, and leaves the release folder as
// it was, an earlier archive of the patch's name included.
TEST_F(Fvtool, MakeRefusesMistakenBuildsAndWritesNothing) {
  // Base files shared by the builds below. Two builds made without a version and without another
  // program text are therefore equal file by file, which the "same files" case needs.
  const TFiles game = {{QStringLiteral("Fernvale.exe"), "exe"},
                       {QStringLiteral("data/map.bin"), RandomBytes(5000, 3)}};
  // An empty version leaves the "version" file out altogether instead of writing an empty one. The
  // CR LF after the version matches the form a game folder holds.
  const auto build = [&game](const QByteArray& aVersion, const QByteArray& aExe = "exe") {
    TFiles files = game;
    files[QStringLiteral("Fernvale.exe")] = aExe;
    if (!aVersion.isEmpty())
      files[QStringLiteral("version")] = aVersion + "\r\n";
    return files;
  };
  const QString r106 = QStringLiteral("Fernvale Alpha r106.7z");
  const QString r107 = QStringLiteral("Fernvale Alpha r107.7z");
  const QString make = QStringLiteral("make");
  struct TCase {
    const char* name;
    std::map<QString, TFiles> builds;
    QStringList arguments;
    QString error;
  };
  // Each case breaks one rule and keeps the rest in order, so the expected message can come from
  // that rule alone. For example, the second case gives r107 its own program text: without it the
  // two builds would differ in the version file only. Both spellings, "--from r107" and
  // "--from=r105", are used. The "%1" in one message stands for the release folder, which doesn't
  // exist yet when this table is built.
  const std::vector<TCase> cases = {
      {"version file naming the old build",
       {{r106, build("r106")}, {r107, build("r106")}},
       {make, r107},
       QStringLiteral("The build \"Fernvale Alpha r107.7z\" is r107 by its name, but its "
                      "\"version\" file says r106. Write \"r107\" into its \"version\" file (or "
                      "name the archive after the version it holds), pack the build again and "
                      "start again")},
      {"version file missing from the new build",
       {{r106, build("r106")}, {r107, build({}, "exe 107")}},
       {make, r107},
       QStringLiteral("The build \"Fernvale Alpha r107.7z\" has no \"version\" file, which the "
                      "other build has: players who get it could not be updated again. Write "
                      "\"r107\" into its \"version\" file, pack the build again and start again")},
      {"builds holding the same files",
       {{r106, build({})}, {r107, build({})}},
       {make, r107},
       QStringLiteral("The builds \"Fernvale Alpha r106.7z\" and \"Fernvale Alpha r107.7z\" hold "
                      "the same files: a patch from r106 to r107 would change nothing, and "
                      "players would be offered it again at every start. Pack the new build "
                      "from the new game files and start again")},
      {"old build not older",
       {{r106, build("r106")}, {r107, build("r107", "exe 107")}},
       {make, r107, QStringLiteral("--from"), QStringLiteral("r107")},
       QStringLiteral("The new build \"Fernvale Alpha r107.7z\" (r107) is not newer than the old "
                      "build r107 that --from names: a patch leads from an older build to a "
                      "newer one. Give --from a revision below 107")},
      {"no full build of the revision --from names",
       {{r106, build("r106")}, {r107, build("r107", "exe 107")}},
       {make, r107, QStringLiteral("--from=r105")},
       QStringLiteral("Could not find old version to make a diff from: --from r105 needs the "
                      "full build \"Fernvale Alpha r105.7z\" beside the new build, in \"%1\"")},
      {"a branch's first build made as a patch",
       {{r106, build("r106")},
        {QStringLiteral("Fernvale Alpha wip r107.7z"), build("wip r107", "exe 107")}},
       {make, QStringLiteral("Fernvale Alpha wip r107.7z")},
       QStringLiteral("Wrong branch: the new build \"Fernvale Alpha wip r107.7z\" is of the branch "
                      "\"wip\", the old build \"Fernvale Alpha r106.7z\" of the branch "
                      "\"stable\", and a patch never leads from one branch to another. Publish "
                      "the first build of a branch as a full build only; its patches start from "
                      "it")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case: builds left from the last one could be picked up as the older
    // build and change the outcome.
    fRelease = CleanTemporaryDir();
    for (const auto& [name, files] : c.builds)
      SevenZipPack(Release(name), files, QStringLiteral("7z"));
    // Lies under the very name that a patch from r106 to r107 would get. If a refused run deleted
    // or replaced it, the comparison with the snapshot would show it.
    FileWrite(Release(QStringLiteral("Fernvale Alpha r106-r107.zip")), "an earlier patch");
    const QStringList before = FolderState(Release());

    const TResult result = Run(c.arguments);

    EXPECT_EQ(result.exitCode, 1);
    // The folder is filled in here because it changes with each case. QString::replace is used on
    // a copy, and texts without the mark stay as they are, while arg() would warn about them.
    EXPECT_EQ(result.err,
              QString(c.error).replace(QStringLiteral("%1"), QDir::toNativeSeparators(Release())) +
                  QLatin1Char('\n'));
    EXPECT_FALSE(result.out.contains(QStringLiteral("Done!")));
    EXPECT_EQ(FolderState(Release()), before);
  }
}

// The summary's counts on a small case: a folder within a new folder counts,
// though the script gives it no line of its own.
TEST_F(Fvtool, MakeSummaryCountsWhatThePatchDoes) {
  const QByteArray map = RandomBytes(20000, 1);
  QByteArray changedMap = map;
  changedMap[5000] = static_cast<char>(changedMap[5000] ^ 0x55);
  // Chosen so that each count of the summary is known. maps/north/m.map brings one file and two
  // folders, maps and maps\north; gone/old.txt takes one file and the folder gone with it; the
  // program and the map, which differs in one byte, are the two patched files.
  SevenZipPack(Release(QStringLiteral("Fernvale Alpha r100.7z")),
               {{QStringLiteral("Fernvale.exe"), "exe 100"},
                {QStringLiteral("data/map.bin"), map},
                {QStringLiteral("gone/old.txt"), "old"}},
               QStringLiteral("7z"));
  SevenZipPack(Release(QStringLiteral("Fernvale Alpha r101.7z")),
               {{QStringLiteral("Fernvale.exe"), "exe 101"},
                {QStringLiteral("data/map.bin"), changedMap},
                {QStringLiteral("maps/north/m.map"), "north"}},
               QStringLiteral("7z"));

  const TResult result = Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r101.7z"),
                              QStringLiteral("--summary")});

  ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
  const QStringList lines = result.out.split(QLatin1Char('\n'));
  // Position of the summary's heading. The checks below count lines from here: counts at +1 to +3,
  // size at +4, a heading at +5, the items at +6 to +8, an empty line at +9 and "Done!" at +10. A
  // line added to the summary shifts them.
  const qsizetype at =
      lines.indexOf(QStringLiteral("Summary of \"Fernvale Alpha r100-r101.zip\":"));
  // Fatal, because indexOf gives -1 for a missing heading and the offsets would then point at
  // unrelated lines from the top of the output.
  ASSERT_GE(at, 0) << result.out.toStdString();
  EXPECT_EQ(lines.mid(at + 1, 3), QStringList({QStringLiteral("  added: 1 file, 2 folders"),
                                               QStringLiteral("  patched: 2 files"),
                                               QStringLiteral("  deleted: 1 file, 1 folder")}));
  const qint64 patchSize =
      QFileInfo(Release(QStringLiteral("Fernvale Alpha r100-r101.zip"))).size();
  const qint64 fullSize = QFileInfo(Release(QStringLiteral("Fernvale Alpha r101.7z"))).size();
  // Captures the patch size, the percentage and the size of the full build. The ".*" after the
  // first "bytes" leaves room for more text there, so only these three numbers are tied to the
  // files on disk.
  const QRegularExpressionMatch size =
      QRegularExpression(QStringLiteral("^  size: (\\d+) bytes.*, ([0-9.]+)% of the new full build "
                                        "\"Fernvale Alpha r101\\.7z\" \\((\\d+) bytes"))
          .match(lines.value(at + 4));
  ASSERT_TRUE(size.hasMatch()) << lines.value(at + 4).toStdString();
  EXPECT_EQ(size.captured(1).toLongLong(), patchSize);
  EXPECT_EQ(size.captured(3).toLongLong(), fullSize);
  // The tolerance of 0.05 is half a step of the first decimal: a true share of 12.34 printed as
  // 12.3 is 0.04 off and passes, while 12.4 would not.
  EXPECT_NEAR(size.captured(2).toDouble(), 100.0 * double(patchSize) / double(fullSize), 0.05);
  EXPECT_EQ(lines.value(at + 5), QStringLiteral("  largest items, as staged before packing:"));
  // Reduces each item line to its action and file name: simplified() folds the padding into single
  // spaces and section() keeps the first two words. That works since none of these names holds a
  // space. The list is sorted before comparing, so this test doesn't fix the order of the items by
  // size; capital F sorts before d.
  QStringList items;
  for (const QString& line : lines.mid(at + 6, 3))
    items << line.simplified().section(QLatin1Char(' '), 0, 1);
  items.sort();
  EXPECT_EQ(items, QStringList({QStringLiteral("add maps\\north\\m.map"),
                                QStringLiteral("patch Fernvale.exe"),
                                QStringLiteral("patch data\\map.bin")}));
  EXPECT_EQ(lines.value(at + 9), QString());
  EXPECT_EQ(lines.value(at + 10), QStringLiteral("Done!"));
}

// A dry run plans, diffs and measures the patch and prints its summary, and
// leaves the release folder byte for byte as it was.
TEST_F(Fvtool, MakeDryRunPrintsTheSummaryAndWritesNothing) {
  BuildsMake();
  // Taken after the builds are packed and before the run, so it covers exactly what the dry run
  // could change.
  const QStringList before = FolderState(Release());

  const TResult result = Run({QStringLiteral("make"), QStringLiteral("--dry-run"),
                              QStringLiteral("Fernvale Alpha r101.7z")});

  EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
  EXPECT_EQ(FolderState(Release()), before);
  // No folder is counted here, as data exists in both builds and keeps the map, even though one
  // file in it comes and one goes.
  EXPECT_TRUE(result.out.contains(QStringLiteral("Summary of \"Fernvale Alpha r100-r101.zip\":\n"
                                                 "  added: 1 file, 0 folders\n"
                                                 "  patched: 2 files\n"
                                                 "  deleted: 1 file, 0 folders\n")))
      << result.out.toStdString();
  EXPECT_TRUE(result.out.endsWith(QStringLiteral(
      "Dry run: nothing was written; without --dry-run the patch is \"Fernvale Alpha "
      "r100-r101.zip\"\n\nDone!\n")));
  EXPECT_FALSE(result.out.contains(QStringLiteral("Created patch archive")));
}

// A direct patch that skips a build, made with --from, is the launcher's plan
// where it fetches less than the way through the build between.
TEST_F(Fvtool, DirectPatchMadeWithFromIsPlannedWhenCheaper) {
  // Random bytes hardly compress, so the sizes of the patches follow the sizes of the data. The
  // way over r104 has to carry the 300000 bytes of movie.bin, while the direct patch holds little
  // more than small diffs; that gap makes the choice of the planner certain.
  const QByteArray map = RandomBytes(20000, 1);
  QByteArray changedMap = map;
  changedMap[700] = static_cast<char>(changedMap[700] ^ 0x55);
  // r104 brings a large file that r105 takes away again.
  const std::map<int, TFiles> builds = {
      {103, {{QStringLiteral("Fernvale.exe"), "exe 103"}, {QStringLiteral("data/map.bin"), map}}},
      {104,
       {{QStringLiteral("Fernvale.exe"), "exe 104"},
        {QStringLiteral("data/map.bin"), map},
        {QStringLiteral("data/movie.bin"), RandomBytes(300000, 2)}}},
      {105,
       {{QStringLiteral("Fernvale.exe"), "exe 105"}, {QStringLiteral("data/map.bin"), changedMap}}},
  };
  for (const auto& [revision, files] : builds)
    SevenZipPack(Release(QStringLiteral("Fernvale Alpha r%1.7z").arg(revision)), files,
                 QStringLiteral("7z"));
  // These two runs make the steps r103-r104 and r104-r105, since without --from the build just
  // before is taken. They must come first, so that the planner later has a real choice between two
  // steps and one.
  ASSERT_EQ(Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r104.7z")}).exitCode, 0);
  ASSERT_EQ(Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r105.7z")}).exitCode, 0);

  const TResult direct = Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r105.7z"),
                              QStringLiteral("--from"), QStringLiteral("r103")});

  ASSERT_EQ(direct.exitCode, 0) << direct.err.toStdString();
  EXPECT_TRUE(direct.out.contains(QStringLiteral("Older build found - \"r103\"\n")));
  EXPECT_TRUE(direct.out.contains(
      QStringLiteral("Created patch archive - \"Fernvale Alpha r103-r105.zip\"\n")));
  TVXBundles bundles;
  // Plans from the archives in the folder, without a server, through the same classes the launcher
  // uses.
  bundles.AppendFromLocal(Release());
  TVXPatchChain chain;
  chain.TryToAssemble(gbStable, 103, &bundles);
  // Fatal together with the count below, because first() on an empty chain would not be valid.
  ASSERT_EQ(chain.ChainType(), pcCanPatch);
  ASSERT_EQ(chain.Count(), 1);
  EXPECT_EQ(chain.first()->Filename, QStringLiteral("Fernvale Alpha r103-r105.zip"));
  // From r104 the one way stays.
  chain.TryToAssemble(gbStable, 104, &bundles);
  ASSERT_EQ(chain.Count(), 1);
  EXPECT_EQ(chain.first()->Filename, QStringLiteral("Fernvale Alpha r104-r105.zip"));
}

// ---- publish ----

TEST_F(Fvtool, PublishLaysOutTheMakersReleaseForAStaticServer) {
  BuildsMake();
  ASSERT_EQ(Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r101.7z")}).exitCode, 0);
  // A file that is no archive of the game. It must show up neither in the out folder nor in the
  // list.
  FileWrite(Release(QStringLiteral("notes.txt")), "not published");

  const TResult result =
      Run({QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url"), kBaseUrl});
  ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
  EXPECT_TRUE(result.out.contains(
      QStringLiteral("Checked \"Fernvale Alpha r100-r101.zip\" - patch r100-r101, 4 operations\n")))
      << result.out.toStdString();

  // The default output folder, with the archives as they are.
  const QDir out(Release(QStringLiteral("public")));
  // In the order of the file list: the full builds by revision, then the patch. A listing of the
  // folder by name differs, because "-" sorts before "." and so "r100-r101.zip" comes before
  // "r100.7z"; the check below therefore reorders the entries.
  const QStringList names = {QStringLiteral("Fernvale Alpha r100.7z"),
                             QStringLiteral("Fernvale Alpha r101.7z"),
                             QStringLiteral("Fernvale Alpha r100-r101.zip")};
  EXPECT_EQ(out.entryList(QDir::Files, QDir::Name), QStringList({names[2], names[0], names[1]}));
  const QJsonArray list =
      QJsonDocument::fromJson(ReadWholeFile(out.filePath(QLatin1String(kVXFileListPath)))).array();
  ASSERT_EQ(list.size(), 3);
  for (qsizetype i = 0; i < list.size(); ++i) {
    const QJsonObject entry = list.at(i).toObject();
    EXPECT_EQ(entry.value(QStringLiteral("name")).toString(), names[i]);
    // The published copies must equal the release files byte for byte, and the size in the list
    // must be the true one.
    EXPECT_EQ(ReadWholeFile(out.filePath(names[i])), ReadWholeFile(Release(names[i])));
    EXPECT_EQ(entry.value(QStringLiteral("size")).toInteger(), QFileInfo(Release(names[i])).size());
    // Spaces in the names have to be escaped as "%20" in the address, while the "name" field keeps
    // them. QUrl::fileName() further down decodes the address again and must give the plain name.
    EXPECT_EQ(entry.value(QStringLiteral("url")).toString(),
              QStringLiteral("https://updates.example.org/fernvale/") +
                  QString(names[i]).replace(QLatin1Char(' '), QStringLiteral("%20")));
  }

  // What the launcher makes of the list.
  TVXBundles bundles;
  // Loads the list just as text, so this part proves its format without a web server.
  bundles.LoadFromJsonString(
      QString::fromUtf8(ReadWholeFile(out.filePath(QLatin1String(kVXFileListPath)))));
  TVXPatchChain chain;
  chain.TryToAssemble(gbStable, 100, &bundles);
  ASSERT_EQ(chain.ChainType(), pcCanPatch);
  EXPECT_EQ(chain.first()->Filename, names[2]);
  EXPECT_EQ(QUrl(chain.first()->Url2).fileName(), names[2]);
}

// The published folder as nginx serves it, read and applied by the launcher's
// own client and patcher.
TEST_F(Fvtool, PublishedFolderServedByNginxUpdatesAGame) {
  // Skips instead of failing where the server program is not installed, so the remaining tests
  // still run on such a machine.
  if (!TTestNginx::Available())
    GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
  BuildsMake();
  ASSERT_EQ(Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r101.7z")}).exitCode, 0);
  const QString published = Release(QStringLiteral("www"));
  // The server needs the folder before it starts, and publish needs the server's address for its
  // links. Hence the order: make the folder, start nginx on it, then publish into it.
  ASSERT_TRUE(QDir().mkpath(published));
  TTestNginx nginx(published);
  const TResult publish = Run({QStringLiteral("publish"), Release(), QStringLiteral("--base-url"),
                               nginx.Origin(), QStringLiteral("--out"), published});
  ASSERT_EQ(publish.exitCode, 0) << publish.err.toStdString();

  TTestGameFolder game;
  game.InstallDiffLibrary();
  for (const auto& [name, data] : Build(100))
    game.WriteFile(name, data);
  // Build() leaves the version file out, so the installed version is written by hand. It has to
  // name r100, the start of the patch.
  game.WriteFile(QStringLiteral("version"), "r100\r\n");

  TVXServerAPI api(nginx.ApiAddress(), QStringLiteral("Launcher"));
  // The callbacks write into these locals by reference, so they are declared ahead of the call and
  // must live until the wait below is over.
  TVXBundles bundles;
  bool listed = false;
  api.FileListGet(
      [&](const QString& aContent) {
        bundles.LoadFromJsonString(aContent);
        listed = true;
      },
      [&](const QString& aMessage) { ADD_FAILURE() << aMessage.toStdString(); });
  ASSERT_TRUE(WaitUntil([&] { return listed; }, 30000));
  TVXPatchChain chain;
  chain.TryToAssemble(gbStable, 100, &bundles);
  ASSERT_EQ(chain.ChainType(), pcCanPatch);

  bool done = false;
  QString failure;
  // Takes the chain and the client by pointer. Being declared after both, it is destroyed before
  // them, which must stay so if these lines are moved.
  TVXPatcher patcher(
      game.Path(), &api, &chain, nullptr, [&] { done = true; },
      [&](const QString& aText) { failure = aText; });
  // Ends on success or failure alike, so a failed update reports its own text at once instead of
  // running into the time limit.
  ASSERT_TRUE(WaitUntil([&] { return done || !failure.isEmpty(); }, 60000));
  ASSERT_TRUE(done) << failure.toStdString();
  // Checks the files against the r101 contents, not against the archive, so the whole way from
  // packing to patching is covered. The deleted file needs the check after the loop, as Build(101)
  // doesn't mention it.
  for (const auto& [name, data] : Build(101))
    EXPECT_EQ(game.ReadFile(name), data) << name.toStdString();
  EXPECT_FALSE(QFileInfo::exists(game.FilePath(QStringLiteral("data/old.txt"))));
}

TEST_F(Fvtool, PublishRefusesAFolderWithABrokenArchiveAndWritesNothing) {
  // Must be found again as plain bytes in the finished zip, where the "damaged member" case
  // changes one of them.
  const QByteArray data = "game data that is long enough to be found in the archive";
  const QString md5Data = QStringLiteral("0123456789abcdef0123456789abcdef");
  // Builds the members of a patch archive: the given files plus the two that describe it, "script"
  // and "version". Passing a version that disagrees with the archive's name is how the two
  // mismatch cases are made. The map is taken by value, so each case gets its own.
  const auto patch = [](const QString& aScript, const QString& aVersion,
                        std::map<QString, QByteArray> aMembers) {
    aMembers[QStringLiteral("script")] = aScript.toUtf8();
    aMembers[QStringLiteral("version")] = aVersion.toUtf8() + "\r\n";
    return aMembers;
  };
  // A correct script line that adds one file. The name stands in the fourth field, with
  // backslashes, while the archive member uses a slash. Cases that test something else use this
  // line, so the script is not what fails.
  const QString addLine = QStringLiteral("add     :    :    :  data\\new.bin  :  \r\n");
  struct TCase {
    const char* name;
    QString archive;
    std::map<QString, QByteArray> members; // none: the archive is not a zip
    QString error;
  };
  const std::vector<TCase> cases = {
      {"name that is no version", QStringLiteral("Fernvale Alpha r100-r101 (2).zip"),
       patch(addLine, QStringLiteral("r100-r101"), {{QStringLiteral("data/new.bin"), data}}),
       QStringLiteral("The name is not of the form \"Fernvale Alpha <version>.zip\"")},
      {"not a zip",
       QStringLiteral("Fernvale Alpha r100-r101.zip"),
       {},
       QStringLiteral("Zip archive could not be opened - Not a zip archive")},
      {"version member of another revision", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(addLine, QStringLiteral("r100-r102"), {{QStringLiteral("data/new.bin"), data}}),
       QStringLiteral("Version in patch (102) mismatches version in description (101)")},
      {"version member of another start", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(addLine, QStringLiteral("r99-r101"), {{QStringLiteral("data/new.bin"), data}}),
       QStringLiteral("Version in patch (r99-r101) mismatches its name (r100-r101)")},
      {"script line that does not parse", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(QStringLiteral("copy  :  a  :  :  b  :\r\n"), QStringLiteral("r100-r101"), {}),
       QStringLiteral("Unexpected TVXPatchAction = \"copy\"")},
      {"script missing an added file", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(addLine, QStringLiteral("r100-r101"), {}),
       QStringLiteral("File \"data/new.bin\" not found in zip archive")},
      {"script missing a diff", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(QStringLiteral("patch  :  a.bin  :  %1  :  a.bin.patch  :  %1\r\n").arg(md5Data),
             QStringLiteral("r100-r101"), {}),
       QStringLiteral("File \"a.bin.patch\" not found in zip archive")},
      {"unsafe name", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(QStringLiteral("add     :    :    :  ..\\evil.bin  :  \r\n"),
             QStringLiteral("r100-r101"), {{QStringLiteral("evil.bin"), data}}),
       QStringLiteral("Unsafe file name in patch (..\\evil.bin)")},
      {"name in the launcher's working folder", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(QStringLiteral("add     :    :    :  .UPDATER\\journal  :  \r\n"),
             QStringLiteral("r100-r101"), {{QStringLiteral(".UPDATER/journal"), data}}),
       QStringLiteral("File name in patch is reserved for the launcher at line 1 "
                      "(.UPDATER\\journal)")},
      {"tab in a name", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(addLine + QStringLiteral("del     :  save.dat\tx  :  %1  :    :  \r\n").arg(md5Data),
             QStringLiteral("r100-r101"), {{QStringLiteral("data/new.bin"), data}}),
       QStringLiteral("File name in patch holds a control character at line 2 (save.dat\\x09x)")},
      {"damaged member", QStringLiteral("Fernvale Alpha r100-r101.zip"),
       patch(addLine, QStringLiteral("r100-r101"), {{QStringLiteral("data/new.bin"), data}}),
       QStringLiteral("File \"data/new.bin\" could not be read from zip archive - CRC error")},
      {"patch as 7z", QStringLiteral("Fernvale Alpha r100-r101.7z"),
       patch(addLine, QStringLiteral("r100-r101"), {{QStringLiteral("data/new.bin"), data}}),
       QStringLiteral("A patch must be a zip archive")},
  };
  // A good full build beside it does not save the folder, and nothing of it
  // reaches the store.
  const QTemporaryDir builds;
  // Packed once outside the release folder and copied in for each case, because the loop replaces
  // that folder every time.
  const QString fullBuild = builds.filePath(QStringLiteral("Fernvale Alpha r100.7z"));
  SevenZipPack(fullBuild, Build(100), QStringLiteral("7z"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fRelease = CleanTemporaryDir();
    ASSERT_TRUE(QFile::copy(fullBuild, Release(QStringLiteral("Fernvale Alpha r100.7z"))));
    const QString archive = Release(c.archive);
    if (c.members.empty()) {
      FileWrite(archive, "PK but not a zip");
    } else {
      // The suffix decides the format, so the case "patch as 7z" really holds a 7z archive and not
      // a zip with another name.
      SevenZipPack(archive, c.members,
                   c.archive.endsWith(QLatin1String(".7z")) ? QStringLiteral("7z")
                                                            : QStringLiteral("zip"));
    }
    if (QString::fromLatin1(c.name) == QLatin1String("damaged member")) {
      QByteArray bytes = ReadWholeFile(archive);
      // The archive is changed after it was packed, so its stored checksum still belongs to the
      // old bytes. Turning the first "g" into "G" keeps length and structure intact: the zip opens
      // normally, and the fault appears only when the member is read in full.
      const qsizetype at = bytes.indexOf(data);
      ASSERT_GE(at, 0); // stored, not compressed
      bytes[at] = 'G';
      FileWrite(archive, bytes);
    }
    const TResult result = Run({QStringLiteral("publish"), Release(), QStringLiteral("--base-url"),
                                kBaseUrl, QStringLiteral("--out"), QStringLiteral("out")});
    EXPECT_EQ(result.exitCode, 1);
    // The whole text of standard error is compared, so a second message or a warning on that
    // stream would fail the test too.
    EXPECT_EQ(result.err,
              QStringLiteral("ERROR: \"%1\" cannot be published: %2\n").arg(c.archive, c.error));
    EXPECT_FALSE(QFileInfo::exists(Release(QStringLiteral("out"))));
    // Hidden entries are listed as well, which catches lock files and unpack folders left behind.
    // The expected order holds because "r100-r101" sorts before "r100.", for both suffixes used
    // here.
    EXPECT_EQ(QDir(Release()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({c.archive, QStringLiteral("Fernvale Alpha r100.7z")}));
  }
}

// ---- the content store ----

namespace {

// Every file below aFolder by relative name, with its size and time of change.
std::map<QString, std::pair<qint64, qint64>> FilesBelow(const QString& aFolder) {
  // Comparing two of these maps shows added, removed and resized files and, through the time in
  // milliseconds, files that were written again with the same bytes. That is how the tests prove a
  // second publish leaves the store untouched.
  std::map<QString, std::pair<qint64, qint64>> files;
  QDirIterator it(aFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info = it.nextFileInfo();
    files[QDir(aFolder).relativeFilePath(info.filePath())] = {
        info.size(), info.lastModified().toMSecsSinceEpoch()};
  }
  return files;
}

// Being a set, it counts a chunk once even when several files, or several places of one file, use
// it. Its size can therefore be compared with the number of chunk files on disk.
std::set<QByteArray> ChunksOf(const TVXManifest& aManifest) {
  std::set<QByteArray> chunks;
  for (const TVXManifestFile& file : aManifest.Files)
    for (const TVXManifestChunk& chunk : file.Chunks)
      chunks.insert(chunk.Hash);
  return chunks;
}

} // namespace

// Two full builds that share most of a large file: the store of the published
// folder, as a launcher would fetch it relative to its server address.
class FvtoolStore : public Fvtool {
protected:
  // The ten inserted bytes move everything behind them, so the edit made at 6000000 lies at
  // 6000010 in the new file. Chunks cut at fixed offsets would all differ from the insertion on;
  // the low limit on new chunks in the first test holds only if the cuts follow the content.
  void SetUp() override {
    Fvtool::SetUp();
    QByteArray pak = RandomBytes(8 * 1048576, 3);
    fPak100 = pak;
    // Edited in a few places: two bytes changed, ten inserted.
    pak[1000000] = static_cast<char>(pak[1000000] ^ 0x5A);
    pak[6000000] = static_cast<char>(pak[6000000] ^ 0x5A);
    pak.insert(3500000, "inserted!!");
    fPak101 = pak;
    SevenZipPack(Release(QStringLiteral("Fernvale Alpha r100.7z")),
                 {{QStringLiteral("Fernvale.exe"), "exe 100"},
                  {QStringLiteral("data/big.pak"), fPak100},
                  {QStringLiteral("data/old.txt"), "old"},
                  {QStringLiteral("version"), "r100\r\n"}},
                 QStringLiteral("7z"));
    // In one top folder, as builds are often packed.
    const QString top = QStringLiteral("Fernvale Alpha r101/");
    // The top folder must vanish on the way into the store: the manifest is expected to name
    // "data\big.pak", without "Fernvale Alpha r101" before it. Otherwise the two builds would
    // share no file names.
    SevenZipPack(Release(QStringLiteral("Fernvale Alpha r101.7z")),
                 {{top + QStringLiteral("Fernvale.exe"), "exe 101"},
                  {top + QStringLiteral("data/big.pak"), fPak101},
                  {top + QStringLiteral("data/new.txt"), "new"},
                  {top + QStringLiteral("version"), "r101\r\n"}},
                 QStringLiteral("7z"));
  }

  // Leaves out --out, so the result goes to the default folder "public" in the release folder, the
  // one Out() names.
  TResult Publish(const QStringList& aMore = {}) const {
    return Run(QStringList{QStringLiteral("publish"), QStringLiteral("."),
                           QStringLiteral("--base-url"), kBaseUrl} +
               aMore);
  }
  QString Out() const { return Release(QStringLiteral("public")); }
  // Paths are relative to the folder that holds the file list, not to the out folder itself. The
  // helpers for manifest and chunk paths build on the same root, so their results can be passed in
  // directly.
  QString Store(const QString& aRelative = QString()) const {
    return QDir(PublishStoreRoot(Out())).filePath(aRelative);
  }
  TVXManifest Manifest(const QString& aVersion) const {
    return ManifestParse(ReadWholeFile(Store(ManifestRelPath(aVersion))));
  }
  // Sorted, because the names come out of a map, so two results can be compared as lists. It
  // counts whatever lies in the chunks folder, including files that are no chunks, as the prune
  // test makes use of.
  QStringList ChunkFiles() const {
    QStringList files;
    for (const auto& [name, state] : FilesBelow(Store(QLatin1String(kVXStoreChunksFolder))))
      files << name;
    return files;
  }
  // The unpack folders of runs, beside the out folder.
  QStringList Leftovers() const {
    // The leading dot makes these entries hidden on Unix, so QDir::Hidden is needed to see them at
    // all.
    return QDir(Release()).entryList({QStringLiteral(".fvtool-unpack-*")},
                                     QDir::AllEntries | QDir::Hidden);
  }

  // The contents that were packed, kept so that a file put together again from chunks can be
  // compared with its source.
  QByteArray fPak100;
  QByteArray fPak101;
};

TEST_F(FvtoolStore, PublishStoresEachFullBuildOnceAndTheSignedReleaseListsTheManifests) {
  const TResult first = Publish();
  ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
  // Below the API folder, where the launcher's server address points.
  EXPECT_EQ(PublishStoreRoot(Out()),
            QFileInfo(QDir(Out()).filePath(QLatin1String(kVXFileListPath))).absolutePath());
  EXPECT_TRUE(QFileInfo::exists(QDir(Out()).filePath(
      QStringLiteral("index.php/apps/reruvudevize/api/1.0/store/manifests/r100.manifest"))));

  const TVXManifest r100 = Manifest(QStringLiteral("r100"));
  const TVXManifest r101 = Manifest(QStringLiteral("r101"));
  EXPECT_EQ(r100.Version, QStringLiteral("r100"));
  EXPECT_EQ(r101.Version, QStringLiteral("r101"));
  QStringList names;
  for (const TVXManifestFile& file : r101.Files)
    names << file.Name;
  // Expects names with backslashes, sorted, and without the top folder of the r101 archive. The
  // check of the large file below takes the second entry of this list.
  EXPECT_EQ(names, QStringList({QStringLiteral("Fernvale.exe"), QStringLiteral("data\\big.pak"),
                                QStringLiteral("data\\new.txt"), QStringLiteral("version")}));
  // Every chunk either names is there and unpacks to its bytes; the large
  // file comes back whole.
  for (const TVXManifest* manifest : {&r100, &r101})
    for (const TVXManifestFile& file : manifest->Files) {
      QByteArray data;
      // Rebuilds each file the way a launcher would: fetch the chunks in the order of the
      // manifest, unpack them and join them. The joined size must be that of the manifest.
      for (const TVXManifestChunk& chunk : file.Chunks)
        data += ChunkDecompress(ReadWholeFile(Store(ChunkRelPath(chunk.Hash))), chunk);
      EXPECT_EQ(data.size(), file.Size) << file.Name.toStdString();
      if (file.Name == QLatin1String("data\\big.pak")) {
        // Written as a plain comparison, so a mismatch doesn't print 8 MiB of random bytes, as
        // EXPECT_EQ would.
        EXPECT_TRUE(data == (manifest == &r100 ? fPak100 : fPak101));
      }
    }

  // Each chunk once; the second build added only what its edits changed.
  const std::set<QByteArray> chunks100 = ChunksOf(r100);
  const std::set<QByteArray> chunks101 = ChunksOf(r101);
  std::set<QByteArray> all = chunks100;
  all.insert(chunks101.begin(), chunks101.end());
  // The chunks that r101 alone uses: the size of the union less that of r100. With 20 chunks in
  // r100 and 24 in the union, 4 are new. The number has to come back in the tool's own report
  // below.
  const qsizetype new101 = static_cast<qsizetype>(all.size() - chunks100.size());
  EXPECT_EQ(ChunkFiles().size(), static_cast<qsizetype>(all.size()));
  const TVXManifestFile& pak = r101.Files[1];
  // Counts new chunks of the large file by itself, apart from those of the small files. At least
  // one must be new, since the file changed, and at most two for each of the three edits.
  qsizetype pakNew = 0;
  for (const TVXManifestChunk& chunk : pak.Chunks)
    pakNew += chunks100.count(chunk.Hash) == 0 ? 1 : 0;
  EXPECT_GE(pak.Chunks.size(), 6);
  EXPECT_GE(pakNew, 1);
  EXPECT_LE(pakNew, 6); // three edits, each in one chunk or across a cut
  EXPECT_TRUE(first.out.contains(
      QStringLiteral("Store: r100: 4 files, %1 chunks new (").arg(chunks100.size())))
      << first.out.toStdString();
  // Ties both numbers in the tool's line to the manifests: the new chunks, and the rest of r101's
  // distinct chunks as already stored. The size in MiB is matched by its form only.
  const QRegularExpression line101(
      QStringLiteral("\nStore: r101: 4 files, %1 chunks new \\([0-9.]+ MiB\\), %2 already stored\n")
          .arg(new101)
          .arg(static_cast<qsizetype>(chunks101.size()) - new101));
  EXPECT_TRUE(line101.match(first.out).hasMatch()) << first.out.toStdString();
  EXPECT_TRUE(Leftovers().isEmpty());

  // Publishing again, signed, adds and changes nothing in the store.
  const auto before = FilesBelow(Store(QStringLiteral("store")));
  // The keys lie in a folder of their own, so they are not part of the release folder the tool
  // reads.
  QTemporaryDir keys;
  ASSERT_EQ(Run({QStringLiteral("keygen"), keys.filePath("k"), keys.filePath("k.pub")}).exitCode,
            0);
  const TResult again = Publish({QStringLiteral("--sign-key"), keys.filePath("k")});
  ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
  EXPECT_TRUE(again.out.contains(QStringLiteral("Store: r100: in place\nStore: r101: in place\n")))
      << again.out.toStdString();
  // Includes the times of change, so writing the same files again would fail here even though the
  // bytes agree.
  EXPECT_EQ(FilesBelow(Store(QStringLiteral("store"))), before);
  EXPECT_TRUE(Leftovers().isEmpty());

  // The signed document lists every manifest of the store as it lies there.
  QByteArray bytes;
  QByteArray signature;
  // Reads the result as a launcher does: split the joined file into document and signature, then
  // accept it with the public key made above. A wrong signature would stop the test here, before
  // the manifests are compared.
  ReleaseSignedSplit(ReadWholeFile(Store(QLatin1String(kVXReleaseSignedFile))), bytes, signature);
  const TVXReleaseDocument release =
      ReleaseAccept(bytes, signature,
                    ReleaseKeysFromText(QString::fromLatin1(ReadWholeFile(keys.filePath("k.pub")))),
                    0, QDateTime::currentDateTimeUtc());
  ASSERT_EQ(release.Manifests.size(), 2);
  for (const QString& version : {QStringLiteral("r100"), QStringLiteral("r101")}) {
    SCOPED_TRACE(version.toStdString());
    // Looks the manifest up by its path relative to the store root. Size and SHA-256 are taken
    // from the file on disk, so the signature also covers the bytes of each manifest, and through
    // its hashes the chunks.
    const TVXReleaseArchive* manifest = release.FindManifest(ManifestRelPath(version));
    ASSERT_NE(manifest, nullptr);
    const QByteArray text = ReadWholeFile(Store(ManifestRelPath(version)));
    EXPECT_EQ(manifest->Size, text.size());
    EXPECT_EQ(manifest->Sha256, QCryptographicHash::hash(text, QCryptographicHash::Sha256));
  }
  EXPECT_TRUE(
      again.out.contains(QStringLiteral("The signed release lists the store's 2 manifests")));

  // A full build 7-Zip cannot unpack stops the run before anything of it is
  // stored, and leaves no unpacked files behind.
  QByteArray broken = ReadWholeFile(Release(QStringLiteral("Fernvale Alpha r101.7z")));
  broken.truncate(broken.size() / 2);
  FileWrite(Release(QStringLiteral("Fernvale Alpha r102.7z")), broken);
  // Signed again on purpose: an unsigned publish over a signed release is refused for that reason
  // alone, and the test would then not reach the broken archive.
  const TResult refused = Publish({QStringLiteral("--sign-key"), keys.filePath("k")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(refused.err.endsWith(
      QStringLiteral("ERROR: \"Fernvale Alpha r102.7z\" cannot be stored: 7-Zip failed with exit "
                     "code 2\n")))
      << refused.err.toStdString();
  // The store must equal the snapshot taken before the second publish, although r100 and r101 in
  // the same run were fine.
  EXPECT_EQ(FilesBelow(Store(QStringLiteral("store"))), before);
  EXPECT_TRUE(Leftovers().isEmpty());
}

TEST_F(FvtoolStore, PruneRemovesExactlyTheChunksNoManifestNames) {
  ASSERT_EQ(Publish().exitCode, 0);
  // The state a prune has to return to: after the extra files are added below, exactly these
  // chunks must remain.
  const QStringList published = ChunkFiles();
  const std::set<QByteArray> chunks100 = ChunksOf(Manifest(QStringLiteral("r100")));
  const std::set<QByteArray> chunks101 = ChunksOf(Manifest(QStringLiteral("r101")));

  // A chunk no manifest names, and what writes cut short leave: they go;
  // files of other names stay.
  const QByteArray orphan = QCryptographicHash::hash("orphan", QCryptographicHash::Sha256);
  // A well-formed chunk at the path its hash gives. Nothing is wrong with it except that no
  // manifest mentions it, so its removal shows that the manifests decide.
  FileWrite(Store(ChunkRelPath(orphan)), ChunkCompress("orphan"));
  const QString named = Store(ChunkRelPath(*chunks100.begin()));
  // A chunk's name with a short random suffix, as an interrupted write leaves it. With the
  // manifest's remainder in the next line, this makes the 2 temporary files of the report;
  // notes.txt in the same folder fits neither pattern and has to stay.
  FileWrite(named + QStringLiteral(".aB3xYz"), "half a chunk");
  FileWrite(Store(ManifestRelPath(QStringLiteral("r102"))) + QStringLiteral(".Qw12Er"), "half");
  FileWrite(QFileInfo(named).absolutePath() + QStringLiteral("/notes.txt"), "the publisher's");
  const TResult pruned = Run({QStringLiteral("prune"), QStringLiteral("public")});
  ASSERT_EQ(pruned.exitCode, 0) << pruned.err.toStdString();
  EXPECT_TRUE(pruned.out.contains(QStringLiteral("Removed 1 chunks (0.0 MiB) that no manifest "
                                                 "names\n")))
      << pruned.out.toStdString();
  EXPECT_TRUE(pruned.out.contains(QStringLiteral("Removed 2 temporary files")));
  EXPECT_FALSE(QFileInfo::exists(Store(ChunkRelPath(orphan))));
  // Takes notes.txt out of the listing and compares the rest with the first state, so one check
  // covers both that the orphan and the half chunk are gone and that no needed chunk went with
  // them.
  QStringList left = ChunkFiles();
  left.removeOne(
      QDir(Store(QLatin1String(kVXStoreChunksFolder)))
          .relativeFilePath(QFileInfo(named).absolutePath() + QStringLiteral("/notes.txt")));
  EXPECT_EQ(left, published);
  EXPECT_FALSE(QFileInfo::exists(Store(ManifestRelPath(QStringLiteral("r102"))) +
                                 QStringLiteral(".Qw12Er")));

  // A build's manifest removed: the chunks only it named go, the shared stay.
  ASSERT_TRUE(QFile::remove(Store(ManifestRelPath(QStringLiteral("r101")))));
  // Chunks named by r101 and not by r100. With its manifest removed, these are what the second
  // prune must delete, and the report must give this number.
  qsizetype only101 = 0;
  for (const QByteArray& hash : chunks101)
    only101 += chunks100.count(hash) == 0 ? 1 : 0;
  const TResult second = Run({QStringLiteral("prune"), Out()});
  ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
  EXPECT_TRUE(second.out.contains(QStringLiteral("Removed %1 chunks (").arg(only101)));
  for (const QByteArray& hash : chunks100)
    EXPECT_TRUE(QFileInfo::exists(Store(ChunkRelPath(hash))));
  // One more than r100's chunks, for the file that is not a chunk.
  EXPECT_EQ(ChunkFiles().size(), static_cast<qsizetype>(chunks100.size()) + 1); // and notes.txt

  // Refused, removing nothing: a manifest that cannot be read, a folder that
  // is not published, a publish at work.
  FileWrite(Store(ChunkRelPath(orphan)), ChunkCompress("orphan"));
  // A manifest cut off in the middle of its version line. As its chunks can't be known, a prune
  // that went on could delete what that build needs, so the run has to stop.
  FileWrite(Store(ManifestRelPath(QStringLiteral("r102"))), "fernvale-manifest 1\nversion r1");
  // Creating the object doesn't take the lock; that happens in the last case. The lock is released
  // when the test ends.
  QLockFile held(PublishLockPath(Out()));
  // The order counts: the damaged manifest stays in place for the first two cases and must be
  // removed before the lock case, or the run could fail for the wrong reason.
  const struct {
    const char* name;
    QString folder;
    QString error;
  } refusals[] = {
      {"damaged manifest", Out(),
       QStringLiteral("r102.manifest\" cannot be read, so the chunks it names are unknown; "
                      "nothing was removed: Manifest is damaged")},
      {"no published folder", Release(), QStringLiteral("is no published folder")},
      {"a publish at work", Out(), QStringLiteral("Another publish is writing")},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    if (QLatin1String(c.name) == QLatin1String("a publish at work")) {
      ASSERT_TRUE(QFile::remove(Store(ManifestRelPath(QStringLiteral("r102")))));
      // Held by the test's own process, which stands for a second publish at work as far as the
      // child process can tell.
      ASSERT_TRUE(held.tryLock(0));
    }
    const TResult refused = Run({QStringLiteral("prune"), c.folder});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(c.error)) << refused.err.toStdString();
    // The orphan would be deleted by a prune that runs, so its presence shows after each refusal
    // that nothing was removed.
    EXPECT_TRUE(QFileInfo::exists(Store(ChunkRelPath(orphan))));
  }
}

// ---- diff and patch ----

class FvtoolDirect : public Fvtool {
protected:
  // The files are written after the base has made the release folder. Their contents are ready by
  // then, as members are initialised before SetUp runs.
  void SetUp() override {
    Fvtool::SetUp();
    FileWrite(Release(QStringLiteral("old.bin")), fOld);
    FileWrite(Release(QStringLiteral("new.bin")), fNew);
  }
  // Must stay declared before fNew, which is computed from it: members are initialised in the
  // order of their declaration.
  const QByteArray fOld = RandomBytes(50, 7);
  // 30 old bytes, 8 inserted ones and the remaining 20 make 58 bytes against 50. Both sizes are
  // small enough to take one byte in the diff's header, which the size test depends on.
  const QByteArray fNew = fOld.left(30) + "inserted" + fOld.mid(30);
};

TEST_F(FvtoolDirect, DiffAndPatchMakeTheNewFileAgain) {
  const TResult diff = Run({QStringLiteral("diff"), QStringLiteral("old.bin"),
                            QStringLiteral("new.bin"), QStringLiteral("d.patch")});
  EXPECT_EQ(diff.exitCode, 0) << diff.err.toStdString();
  // The files were given by relative names, but the output shows the full path, so the tool
  // resolves names against its working directory.
  EXPECT_TRUE(diff.out.startsWith(QStringLiteral("diff:\n") + Release(QStringLiteral("old.bin"))));
  EXPECT_TRUE(diff.out.endsWith(QStringLiteral("\nDone\n")));
  const TResult patch = Run({QStringLiteral("patch"), QStringLiteral("old.bin"),
                             QStringLiteral("result.bin"), QStringLiteral("d.patch")});
  EXPECT_EQ(patch.exitCode, 0) << patch.err.toStdString();
  EXPECT_TRUE(patch.out.endsWith(QStringLiteral("\nDone\n")));
  EXPECT_EQ(ReadWholeFile(Release(QStringLiteral("result.bin"))), fNew);
  // One "Done" for each of the two runs, counted over the whole log.
  EXPECT_EQ(Logs().count("\r\nDone\r\n"), 2);
}

TEST_F(FvtoolDirect, PatchRefusesSizesOtherThanTheDiffsHeaderNames) {
  ASSERT_EQ(Run({QStringLiteral("diff"), QStringLiteral("old.bin"), QStringLiteral("new.bin"),
                 QStringLiteral("d.patch")})
                .exitCode,
            0);
  const QByteArray diff = ReadWholeFile(Release(QStringLiteral("d.patch")));
  // After the type text and its end, the header starts with the new size, then
  // the old one; both fit one byte here.
  const qsizetype sizes = diff.indexOf('\0') + 1;
  // Checks the assumed layout before the test edits it: 58 at the first place and 50 at the
  // second. If the header's form changed, the test stops here instead of damaging some other byte.
  ASSERT_EQ(diff.at(sizes), char(fNew.size()));
  ASSERT_EQ(diff.at(sizes + 1), char(fOld.size()));
  QByteArray longer = diff;
  // Raises the announced size from 58 to 59 and leaves the rest alone, so the diff still yields 58
  // bytes and only the comparison at the end can notice.
  longer[sizes] = char(fNew.size() + 1);
  FileWrite(Release(QStringLiteral("longer.patch")), longer);
  // One byte longer than the file the diff was made from, 51 instead of 50.
  FileWrite(Release(QStringLiteral("grown.bin")), fOld + "x");

  struct TCase {
    const char* name;
    const char* old;
    const char* diff;
    QString error;
  };
  // The three points at which a patch can be refused: the old file doesn't fit the header, the
  // result doesn't fit the header, or the diff isn't one at all. For the last, the new file itself
  // is passed as the diff.
  const TCase cases[] = {
      {"old file of another size", "grown.bin", "d.patch",
       QStringLiteral("The old file has %1 bytes, the diff was made for %2 bytes")
           .arg(fOld.size() + 1)
           .arg(fOld.size())},
      {"header naming a size the diff does not give", "old.bin", "longer.patch",
       QStringLiteral("The diff gave %1 bytes, its header announces %2 bytes")
           .arg(fNew.size())
           .arg(fNew.size() + 1)},
      {"not a diff", "old.bin", "new.bin", QStringLiteral("fDLLInfoDiff error - 0")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult result = Run({QStringLiteral("patch"), QString::fromLatin1(c.old),
                                QStringLiteral("result.bin"), QString::fromLatin1(c.diff)});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, QStringLiteral("ERROR: ") + c.error + QLatin1Char('\n'));
    EXPECT_FALSE(result.out.contains(QStringLiteral("Done")));
    // No output file may remain, not even in the second case, where the tool finds out only after
    // the diff has given its bytes.
    EXPECT_FALSE(QFileInfo::exists(Release(QStringLiteral("result.bin"))));
  }
}

// ---- verify and repair ----

// A game at r100 whose build's content store a development server serves;
// the tool checks and repairs it.
class FvtoolVerify : public Fvtool {
protected:
  // The store is made from a second copy of the game that is deleted when SetUp returns; verify
  // and repair can therefore get their data from the server alone. The server is started last,
  // when the store is complete.
  void SetUp() override {
    Fvtool::SetUp();
    GameWrite(fGame.path());
    QTemporaryDir build;
    GameWrite(build.path());
    StoreWrite(build.path(), fServed.path(), QStringLiteral("r100"));
    fServer = std::make_unique<TTestServer>(fServed.path());
  }

  // Writes the files and also two folders without files, data/empty and saves. They can't come
  // from a file's path, so they show that folders are part of a build in their own right.
  static void GameWrite(const QString& aRoot) {
    for (const auto& [name, data] : Game())
      FileWrite(QDir(aRoot).filePath(name), data);
    for (const char* folder : {"data/empty", "saves"})
      ASSERT_TRUE(QDir(aRoot).mkpath(QLatin1String(folder)));
  }

  // Six files, the number the tool reports as intact. The large one is 3 MiB, so that damage in it
  // touches only part of its data, and "map b" is short text whose MD5 the install test looks up
  // in the manifest.
  static std::map<QString, QByteArray> Game() {
    return {{QStringLiteral("version"), "r100\r\n"},
            {QStringLiteral("Fernvale.exe"), "exe 100"},
            {QStringLiteral("config.ini"), "[video]\nwidth=1920\n"},
            {QStringLiteral("data/big.pak"), RandomBytes(3 * 1024 * 1024, 3)},
            {QStringLiteral("data/maps/a.map"), RandomBytes(70000, 4)},
            {QStringLiteral("data/maps/b.map"), "map b"}};
  }

  // Every file and folder of the game, with the content of each file.
  std::map<QString, QByteArray> Tree(const QString& aRoot) const {
    // Folders get a fixed marker instead of content, so an empty folder, a missing one and a
    // folder in the place of a file all make a difference. The launcher's working folder .updater
    // is left out, since runs may create it without changing the game; tests that care about it
    // check it separately.
    std::map<QString, QByteArray> tree;
    QDirIterator it(aRoot, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString name = QDir(aRoot).relativeFilePath(path);
      if (!name.startsWith(QLatin1String(".updater")))
        tree[name] = QFileInfo(path).isDir() ? QByteArray("<folder>") : ReadWholeFile(path);
    }
    return tree;
  }

  // Checks the game folder against the store on the server; --repair goes into the options.
  TResult Verify(const QStringList& aOptions = {}) const {
    return Run(QStringList{QStringLiteral("verify"), fGame.path(), QStringLiteral("--server"),
                           fServer->ApiAddress()} +
               aOptions);
  }

  // The path of a file in the damaged game, not to be confused with the overload without
  // arguments, which gives the contents of the intact one.
  QString Game(const QString& aName) const { return fGame.filePath(aName); }

  QTemporaryDir fGame;
  QTemporaryDir fServed;
  // Declared after the folder it serves, so it is destroyed before that folder is deleted.
  std::unique_ptr<TTestServer> fServer;
};

TEST_F(FvtoolVerify, EveryKindOfDamageIsFoundAndRepairedToTheExactBuild) {
  QTemporaryDir pristine;
  GameWrite(pristine.path());
  // The state each repair has to restore, read from a second copy of the game that is never
  // damaged.
  const auto build = Tree(pristine.path());
  {
    // Starts from an undamaged folder, to make sure that what is found later comes from the damage
    // and not from the setup.
    const TResult intact = Verify();
    EXPECT_EQ(intact.exitCode, 0) << intact.err.toStdString();
    EXPECT_TRUE(intact.out.contains(QStringLiteral("All 6 files are intact\n")));
  }
  struct TDamage {
    const char* Name;
    std::function<void()> Do;
    QStringList Found;
  };
  // Changes one bit and keeps the size, so a check that looked at sizes only would miss it.
  const auto flip = [this](qsizetype aAt) {
    QByteArray pak = ReadWholeFile(Game(QStringLiteral("data/big.pak")));
    pak[aAt] = static_cast<char>(pak[aAt] ^ 1);
    FileWrite(Game(QStringLiteral("data/big.pak")), pak);
  };
  // The cases run one after another on the same folder, and each builds on the full repair of the
  // one before. The expected lines are those that must be in the report; others may be there too,
  // as with the deleted folder, where a.map is also missing but not listed here.
  const std::vector<TDamage> damages = {
      {"bytes flipped in the pak",
       [&] { flip(1500000); },
       {QStringLiteral("Changed: data\\big.pak")}},
      {"a file deleted",
       [&] { QFile::remove(Game(QStringLiteral("data/maps/a.map"))); },
       {QStringLiteral("Missing: data\\maps\\a.map")}},
      {"a folder deleted",
       [&] { QDir(Game(QStringLiteral("data/maps"))).removeRecursively(); },
       {QStringLiteral("Missing folder: data\\maps\\"),
        QStringLiteral("Missing: data\\maps\\b.map")}},
      {"a file truncated",
       [&] { QFile::resize(Game(QStringLiteral("data/big.pak")), 1000000); },
       {QStringLiteral("Changed: data\\big.pak")}},
      {"a file replaced by a folder",
       [&] {
         // The file has to go first, because mkpath can't create a folder where a file of that
         // name exists. The report must then name both facts: the file is missing, and something
         // lies in its way.
         QFile::remove(Game(QStringLiteral("config.ini")));
         QDir().mkpath(Game(QStringLiteral("config.ini")));
       },
       {QStringLiteral("Missing: config.ini"), QStringLiteral("In the way: config.ini")}},
      {"a config edited",
       [&] { FileWrite(Game(QStringLiteral("config.ini")), "[video]\nwidth=800\n"); },
       {QStringLiteral("Changed: config.ini")}},
  };
  for (const TDamage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    damage.Do();
    // Taken after the damage, so the run without --repair can be shown to be a pure check.
    const auto damaged = Tree(fGame.path());
    const TResult found = Verify();
    EXPECT_EQ(found.exitCode, 1) << found.err.toStdString();
    for (const QString& line : damage.Found)
      EXPECT_TRUE(found.out.contains(line + QLatin1Char('\n'))) << found.out.toStdString();
    EXPECT_EQ(Tree(fGame.path()), damaged); // a check changes nothing

    const TResult repaired = Verify({QStringLiteral("--repair")});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.out.toStdString() << repaired.err.toStdString();
    EXPECT_TRUE(repaired.out.contains(QStringLiteral("Repaired ")));
    // The whole tree is compared, not just the damaged file: a repair must neither leave remains
    // of its own nor touch its neighbours.
    EXPECT_EQ(Tree(fGame.path()), build);
  }
  // A player's own files are left alone and do not count as damage.
  FileWrite(Game(QStringLiteral("saves/slot1.mi")), "saved");
  FileWrite(Game(QStringLiteral("mods/extra.pak")), "a mod");
  EXPECT_EQ(Verify({QStringLiteral("--repair")}).exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Game(QStringLiteral("mods/extra.pak"))), QByteArray("a mod"));
}

TEST_F(FvtoolVerify, WithoutAStoreOrAVersionItFailsAndChangesNothing) {
  // Leaves something to repair, so a run that changed files in spite of its error would show in
  // the comparison.
  QFile::remove(Game(QStringLiteral("Fernvale.exe")));
  const auto before = Tree(fGame.path());
  // Serves an empty release folder: the server answers, but has no manifest for r100.
  const TTestServer empty(fRelease->path());
  const TResult noStore = Run({QStringLiteral("verify"), fGame.path(), QStringLiteral("--repair"),
                               QStringLiteral("--server"), empty.ApiAddress()});
  EXPECT_EQ(noStore.exitCode, 1);
  EXPECT_EQ(noStore.err,
            QStringLiteral("ERROR: The server holds no description of version r100\n"));
  QFile::remove(Game(QStringLiteral("version")));
  const TResult noVersion = Verify({QStringLiteral("--repair")});
  EXPECT_EQ(noVersion.exitCode, 1);
  EXPECT_TRUE(noVersion.err.startsWith(QStringLiteral("ERROR: The installed game version is "
                                                      "unknown")));
  // The program is still missing in the expected state, and the version file too, which the test
  // itself removed. Nothing may have been repaired in either run.
  auto expected = before;
  expected.erase(QStringLiteral("version"));
  EXPECT_EQ(Tree(fGame.path()), expected);
}

#ifndef Q_OS_WIN
TEST_F(FvtoolVerify, KilledAtAnyStepOfARepairTheNextRunEndsAtTheBuild) {
  QTemporaryDir pristine;
  GameWrite(pristine.path());
  const auto build = Tree(pristine.path());
  // Causes three kinds of damage at once, so a repair has to change a file, make a folder and
  // create files. It is applied again before each kill, and must be the same every time for the
  // step numbers to fit.
  const auto damage = [this] {
    QByteArray pak = ReadWholeFile(Game(QStringLiteral("data/big.pak")));
    pak[100] = static_cast<char>(pak[100] ^ 1);
    FileWrite(Game(QStringLiteral("data/big.pak")), pak);
    QDir(Game(QStringLiteral("data/maps"))).removeRecursively();
    QFile::remove(Game(QStringLiteral("config.ini")));
  };
  // Runs the tool with a library loaded ahead of the C library, controlled through environment
  // variables. The root is given as a canonical path, because the temporary folder may be reached
  // through a symbolic link. A kill by signal counts as CrashExit and comes back as -1.
  const auto run = [&](const QStringList& aFaults) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       QStringLiteral(VX_TESTLIB_DIR "/libfaultinject.so"));
    environment.insert(QStringLiteral("FI_ROOT"), QFileInfo(fGame.path()).canonicalFilePath());
    // Splits at the first "=" only; what follows stays whole, so a path that itself holds "=" gets
    // through.
    for (const QString& setting : aFaults)
      environment.insert(setting.section(QLatin1Char('='), 0, 0),
                         setting.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.start(fToolDir.filePath(ProgramFile("fvtool")),
                  {QStringLiteral("verify"), fGame.path(), QStringLiteral("--repair"),
                   QStringLiteral("--server"), fServer->ApiAddress()});
    EXPECT_TRUE(process.waitForFinished(60000));
    return process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
  };
  // Every run but the first finds the working folder made.
  EXPECT_EQ(Verify().exitCode, 0);
  damage();
  QTemporaryDir counts;
  const QString count = counts.filePath(QStringLiteral("count"));
  // The first run does no harm: it completes the repair and writes the number of steps into the
  // file. That number is the upper bound of the loop below.
  ASSERT_EQ(run({QStringLiteral("FI_COUNT_FILE=") + count}), 0);
  ASSERT_EQ(Tree(fGame.path()), build);
  const int steps = ReadWholeFile(count).trimmed().toInt();
  // If the library were not loaded, the count would be missing and read as 0, and the loop would
  // pass without testing anything.
  ASSERT_GT(steps, 5);
  for (int step = 1; step <= steps; ++step) {
    SCOPED_TRACE(step);
    damage();
    // Each step must really be reached: -1 stands for the kill, and a run that ended before that
    // step would give 0. The next run then goes without the library and has to finish the build
    // from whatever was left.
    EXPECT_EQ(run({QStringLiteral("FI_NTH=%1").arg(step), QStringLiteral("FI_ACTION=kill")}), -1);
    EXPECT_EQ(Verify({QStringLiteral("--repair")}).exitCode, 0);
    EXPECT_EQ(Tree(fGame.path()), build);
  }
}
#endif

// ---- install ----

// The store of r100 (the game of FvtoolVerify) served with a list whose
// newest build is r100; an empty folder to install into.
class FvtoolInstall : public FvtoolVerify {
protected:
  // Both small archives are written once the base has set up the store and the server, and before
  // a test asks for the list. Their contents are no archives at all, so an install that did fetch
  // and open one would fail.
  void SetUp() override {
    FvtoolVerify::SetUp();
    // Named by the list only: an install never fetches them, however small.
    FileWrite(QDir(fServed.path()).filePath(QStringLiteral("Fernvale Alpha r99-r100.zip")), "zip");
    FileWrite(QDir(fServed.path()).filePath(QStringLiteral("Fernvale Alpha r100.zip")), "full");
    QTemporaryDir pristine;
    GameWrite(pristine.path());
    fBuild = Tree(pristine.path());
  }

  TResult Install(const QString& aFolder) const {
    return Run(
        {QStringLiteral("install"), aFolder, QStringLiteral("--server"), fServer->ApiAddress()});
  }

  // The chunk requests the server has answered so far.
  qsizetype ChunkRequests() const {
    // contains() gives a bool, which adds 1 for a request to a chunk's path and 0 for others such
    // as the list or the manifest.
    qsizetype count = 0;
    for (const QJsonObject& request : fServer->Requests())
      count += request.value(QStringLiteral("path")).toString().contains(QLatin1String("/chunks/"));
    return count;
  }

  // The same once the requests of a process just ended have all come in.
  qsizetype SettledChunkRequests() const {
    // Waits until two counts, 300 ms apart, are the same. For counts of 5, 7 and 7 it takes two
    // waits and returns 7. The start value of -1 forces at least one wait. A killed client can
    // leave requests the server has yet to record, which is why a single count right after the
    // kill could be too low.
    qsizetype seen = -1;
    for (qsizetype now = ChunkRequests(); now != seen; now = ChunkRequests()) {
      seen = now;
      WaitUntil([] { return false; }, 300);
    }
    return seen;
  }

  std::map<QString, QByteArray> fBuild;
};

TEST_F(FvtoolInstall, AnEmptyFolderGetsTheNewestBuildAndOtherFoldersAreRefused) {
  QTemporaryDir place;
  const QString folder = place.filePath(QStringLiteral("Fernvale"));
  // The launcher's own files may be there already.
  FileWrite(QDir(folder).filePath(ProgramFile("Launcher")), "the launcher");
  FileWrite(QDir(folder).filePath(QStringLiteral("platforms/libqxcb.so")), "a plugin");
  const TResult installed = Install(folder);
  ASSERT_EQ(installed.exitCode, 0) << installed.err.toStdString();
  EXPECT_TRUE(installed.out.contains(QStringLiteral("Installed version r100: 6 files")))
      << installed.out.toStdString();
  // The game's files are added to what was there: the launcher and its plugin keep their contents,
  // and the folder platforms stays.
  auto expected = fBuild;
  expected[ProgramFile("Launcher")] = "the launcher";
  expected[QStringLiteral("platforms")] = "<folder>";
  expected[QStringLiteral("platforms/libqxcb.so")] = "a plugin";
  EXPECT_EQ(Tree(folder), expected);
  // Once the game stands, the chunks fetched for it must be gone, as they would take up space a
  // second time.
  EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral(".updater/chunks"))));

  struct TCase {
    const char* name;
    std::map<QString, QByteArray> files;
    QString error;
  };
  // A folder with foreign files, where the message names its entries, and one where a lone version
  // file is enough to count as an installed game.
  const std::vector<TCase> cases = {
      {"a home folder",
       {{QStringLiteral("Documents/letter.txt"), "dear"}, {QStringLiteral(".bashrc"), "set"}},
       QStringLiteral("holds files that are not the game's (\".bashrc\", \"Documents\"): the game "
                      "is installed only into an empty folder\n")},
      {"an installed game",
       {{QStringLiteral("version"), "r100\r\n"}},
       QStringLiteral("holds a game already: the launcher updates it\n")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir other;
    for (const auto& [name, data] : c.files)
      FileWrite(other.filePath(name), data);
    const auto before = Tree(other.path());
    const TResult refused = Install(other.path());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.endsWith(c.error)) << refused.err.toStdString();
    EXPECT_EQ(Tree(other.path()), before);
    // Needed in addition to the tree, which leaves .updater out: a refused install must not create
    // its working folder either.
    EXPECT_FALSE(QFileInfo::exists(other.filePath(QStringLiteral(".updater"))));
  }
}

// The files are rebuilt while chunks still come: a rebuild that fails ends
// the download with its own reason, and nothing of the game is written.
TEST_F(FvtoolInstall, AFileThatDiffersFromItsManifestEndsTheInstallWithNothingWritten) {
  const QString manifest =
      QDir(PublishStoreRoot(fServed.path())).filePath(ManifestRelPath(QStringLiteral("r100")));
  // The manifest holds MD5 values in hex, and this is the one for data/maps/b.map.
  const QByteArray md5 = QCryptographicHash::hash("map b", QCryptographicHash::Md5).toHex();
  QByteArray text = ReadWholeFile(manifest);
  // Without this check a changed format would make the replacement do nothing, and the install
  // would then succeed for no visible reason.
  ASSERT_TRUE(text.contains(md5));
  // The new value has the same 32 hex characters, so the manifest still parses and its chunks are
  // all served. The error can therefore appear only when the finished file is compared.
  FileWrite(manifest, text.replace(md5, QByteArray(32, '0')));
  QTemporaryDir folder;
  const TResult failed = Install(folder.path());
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.err.contains(QStringLiteral("does not match its MD5")))
      << failed.err.toStdString();
  EXPECT_TRUE(Tree(folder.path()).empty());
  // Without a journal no commit was decided, so a later run has nothing half done to complete.
  EXPECT_FALSE(QFileInfo::exists(TVXWorkArea(folder.path()).JournalPath()));
}

#ifndef Q_OS_WIN
TEST_F(FvtoolInstall, KilledAtAnyStepTheNextRunFinishesWithoutFetchingAChunkTwice) {
  QTemporaryDir place;
  const QString folder = place.filePath(QStringLiteral("game"));
  ASSERT_TRUE(QDir().mkpath(folder));
  // The same method as in the repair test, here with the install command and the new folder as the
  // root.
  const auto run = [&](const QStringList& aFaults) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       QStringLiteral(VX_TESTLIB_DIR "/libfaultinject.so"));
    environment.insert(QStringLiteral("FI_ROOT"), QFileInfo(folder).canonicalFilePath());
    for (const QString& setting : aFaults)
      environment.insert(setting.section(QLatin1Char('='), 0, 0),
                         setting.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.start(
        fToolDir.filePath(ProgramFile("fvtool")),
        {QStringLiteral("install"), folder, QStringLiteral("--server"), fServer->ApiAddress()});
    EXPECT_TRUE(process.waitForFinished(60000));
    return process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
  };
  // Removes the working folder too, so kept chunks of one round can't help the next and each round
  // begins from nothing.
  const auto empty = [&] {
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
  };
  QTemporaryDir counts;
  const QString count = counts.filePath(QStringLiteral("count"));
  const qsizetype before = ChunkRequests();
  ASSERT_EQ(run({QStringLiteral("FI_COUNT_FILE=") + count}), 0);
  ASSERT_EQ(Tree(folder), fBuild);
  // The number of chunk requests of a full, undisturbed install, which the later rounds are
  // measured against.
  const qsizetype chunks = ChunkRequests() - before;
  const int steps = ReadWholeFile(count).trimmed().toInt();
  ASSERT_GT(steps, 5);
  // The fetch repeats one kind of step for every chunk: a sample of it, and
  // every step of the commit at the end.
  const int stride = std::max(1, (steps - 15) / 25);
  // With 140 steps the stride is 125 / 25 = 5: steps 5, 10 and so on to 125 are tried, then each
  // one from 126 to 140, which makes 40 rounds. With fewer than 65 steps the stride is 1 and none
  // is skipped.
  for (int step = 1; step <= steps; ++step) {
    if (step <= steps - 15 && step % stride != 0)
      continue;
    SCOPED_TRACE(step);
    empty();
    const qsizetype start = ChunkRequests();
    EXPECT_EQ(run({QStringLiteral("FI_NTH=%1").arg(step), QStringLiteral("FI_ACTION=kill")}), -1);
    // Chunk requests made before the kill. Waiting for the count to settle keeps late ones from
    // being charged to the second run.
    const qsizetype killed = SettledChunkRequests() - start;
    // Whole chunks in the working folder: named by their hash alone.
    const qsizetype kept =
        QDir(QDir(folder).filePath(QStringLiteral(".updater/chunks")))
            .entryList({QStringLiteral("????????????????????????????????????????????????????????"
                                       "????????")},
                       QDir::Files)
            .size();
    // A decided commit is finished; otherwise only what was not kept is fetched.
    const bool decided = QFileInfo::exists(TVXWorkArea(folder).JournalPath());
    // Killed once the commit was done: the folder holds the game.
    const bool done = !decided && Tree(folder) == fBuild;
    // What the kill left behind has to be read before this call, since the second run uses up the
    // kept chunks and removes the journal.
    const TResult again = Install(folder);
    // If the first run had already finished the game, the second is refused with 1, as the folder
    // holds a game by then. In the other cases it has to complete the install.
    EXPECT_EQ(again.exitCode, done ? 1 : 0) << again.err.toStdString();
    EXPECT_EQ(Tree(folder), fBuild);
    // Of 8 chunks with 3 kept, the second run must ask for 5. With a decided commit or a finished
    // game it asks for none, as the data is already in place.
    EXPECT_EQ(SettledChunkRequests() - start - killed, decided || done ? 0 : chunks - kept);
  }
}
#endif

// ---- usage ----

// ---- keygen and signed publishing ----

namespace {

// The mask drops the file type and keeps the permission bits together with the set-id and sticky
// bits. The struct starts zeroed, so a failed stat gives 0 and not random bits.
unsigned ModeOf(const QString& aPath) {
  struct stat info {};
  EXPECT_EQ(::stat(QFile::encodeName(aPath).constData(), &info), 0);
  return info.st_mode & 07777;
}

} // namespace

TEST_F(Fvtool, KeygenMakesAnOwnerOnlySecretAndNeverOverwritesAKey) {
  const TResult made =
      Run({QStringLiteral("keygen"), QStringLiteral("release.key"), QStringLiteral("release.pub")});
  ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
  const QString secret = Release(QStringLiteral("release.key"));
  const QByteArray seed = ReadWholeFile(secret);
  // The secret file holds 32 raw bytes, without text or line end around them.
  EXPECT_EQ(seed.size(), 32);
  EXPECT_EQ(ModeOf(secret), 0600u);
  // The secret must not leak into the console output or the log; both are searched for its base64
  // form.
  EXPECT_FALSE(made.out.contains(QString::fromLatin1(seed.toBase64())));
  EXPECT_FALSE(Logs().contains(seed.toBase64()));
  const QByteArray line = ReadWholeFile(Release(QStringLiteral("release.pub")));
  EXPECT_TRUE(line.endsWith('\n'));
  EXPECT_EQ(line.count('\n'), 1);
  const TVXReleaseKeys trusted = ReleaseKeysFromText(QString::fromLatin1(line));
  ASSERT_EQ(trusted.size(), 1);
  // The pair belongs together.
  const TVXReleaseDocument document{1,
                                    QDateTime::currentDateTimeUtc().addSecs(-5),
                                    QDateTime::currentDateTimeUtc().addDays(1),
                                    {},
                                    {},
                                    {},
                                    {}};
  // Signs a document with the new secret and accepts it with the new public key; an empty error
  // text means the two match. The signing time lies five seconds back and the expiry a day ahead,
  // so the present is within the period even if the clock ticks between the calls.
  EXPECT_EQ(ErrorTextOf([&] {
              ReleaseAccept(document.ToBytes(), ReleaseSign(document.ToBytes(), secret), trusted, 0,
                            QDateTime::currentDateTimeUtc());
            }),
            QString());

  // Either file already there: refused, nothing written or changed.
  const struct {
    const char* secret;
    const char* publicFile;
  } again[] = {{"release.key", "other.pub"}, {"other.key", "release.pub"}};
  // In each case one half exists and the other is new. The tool has to check both before it
  // writes, or it would leave half a pair behind, which the two checks on "other" files would
  // find.
  for (const auto& c : again) {
    SCOPED_TRACE(c.secret);
    const TResult refused =
        Run({QStringLiteral("keygen"), QLatin1String(c.secret), QLatin1String(c.publicFile)});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("exists already; a key file is never "
                                                    "overwritten")))
        << refused.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Release(QStringLiteral("other.pub"))));
    EXPECT_FALSE(QFileInfo::exists(Release(QStringLiteral("other.key"))));
  }
  // A plain comparison, so a failure doesn't print the key.
  EXPECT_TRUE(ReadWholeFile(secret) == seed);
  EXPECT_EQ(ModeOf(secret), 0600u);
  EXPECT_EQ(ReadWholeFile(Release(QStringLiteral("release.pub"))), line);
}

TEST_F(Fvtool, SignedPublishCoversEveryListedArchiveAndGoesUpEachTime) {
  BuildsMake();
  ASSERT_EQ(Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r101.7z")}).exitCode, 0);
  QTemporaryDir keys;
  ASSERT_EQ(Run({QStringLiteral("keygen"), keys.filePath("k"), keys.filePath("k.pub")}).exitCode,
            0);
  const TVXReleaseKeys trusted =
      ReleaseKeysFromText(QString::fromLatin1(ReadWholeFile(keys.filePath("k.pub"))));
  const QDir out(Release(QStringLiteral("public")));
  // The release document lies in the same folder as the file list, deep below the out folder.
  const QString api = QFileInfo(out.filePath(QLatin1String(kVXFileListPath))).absolutePath();

  // Without a key: no release document, as before signing existed.
  ASSERT_EQ(
      Run({QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url"), kBaseUrl})
          .exitCode,
      0);
  EXPECT_FALSE(QFileInfo::exists(api + QStringLiteral("/fv_release")));
  EXPECT_FALSE(QFileInfo::exists(api + QStringLiteral("/fv_release.sig")));

  int64_t previous = 0;
  // Two signed publishes of the same archives, first with the default validity and then with two
  // days. The option is left out in the first round, so that round proves the default itself.
  for (const int days : {kVXReleaseValidDaysDefault, 2}) {
    SCOPED_TRACE(days);
    QStringList arguments = {QStringLiteral("publish"),    QStringLiteral("."),
                             QStringLiteral("--base-url"), kBaseUrl,
                             QStringLiteral("--sign-key"), keys.filePath("k")};
    if (days != kVXReleaseValidDaysDefault)
      arguments << QStringLiteral("--valid-days=%1").arg(days);
    const TResult result = Run(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const TVXReleaseDocument release =
        ReleaseAccept(ReadWholeFile(api + QStringLiteral("/fv_release")),
                      ReadWholeFile(api + QStringLiteral("/fv_release.sig")), trusted, 0,
                      QDateTime::currentDateTimeUtc());
    // The number must rise even though the archives are unchanged, because a launcher tells a
    // newer release by it.
    EXPECT_GT(release.Version, previous);
    previous = release.Version;
    EXPECT_EQ(release.SignedAt.daysTo(release.ExpiresAt), days);
    EXPECT_LE(release.SignedAt.secsTo(QDateTime::currentDateTimeUtc()), 120);
    EXPECT_TRUE(result.out.contains(
        QStringLiteral("Signed release %1 of 3 archives, valid until ").arg(release.Version)))
        << result.out.toStdString();
    // Every archive of the list, by name, size and SHA-256 of the published file.
    const QJsonArray list =
        QJsonDocument::fromJson(ReadWholeFile(out.filePath(QLatin1String(kVXFileListPath))))
            .array();
    // Entries are compared by position, so the signed document has to keep the order of the file
    // list. The hash is taken from the published copy, the file a player downloads.
    ASSERT_EQ(release.Archives.size(), list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
      const QString name = list.at(i).toObject().value(QStringLiteral("name")).toString();
      const TVXReleaseArchive& archive = release.Archives.at(i);
      EXPECT_EQ(archive.Name, name);
      EXPECT_EQ(archive.Size, list.at(i).toObject().value(QStringLiteral("size")).toInteger());
      EXPECT_EQ(archive.Sha256, QCryptographicHash::hash(ReadWholeFile(out.filePath(name)),
                                                         QCryptographicHash::Sha256));
    }
  }

  // A key file that is none stops the run before anything is written.
  FileWrite(Release(QStringLiteral("not-a-key")), "short");
  const TResult refused =
      Run({QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url"), kBaseUrl,
           QStringLiteral("--out"), QStringLiteral("fresh"), QStringLiteral("--sign-key"),
           QStringLiteral("not-a-key")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(refused.err.contains(QStringLiteral("is no secret key file")))
      << refused.err.toStdString();
  // The key is checked before the out folder is created.
  EXPECT_FALSE(QFileInfo::exists(Release(QStringLiteral("fresh"))));
  const TResult usage =
      Run({QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url"), kBaseUrl,
           QStringLiteral("--valid-days"), QStringLiteral("3")});
  // An option that makes no sense without another one counts as wrong usage, hence 2 and not 1.
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_TRUE(usage.err.contains(QStringLiteral("--valid-days needs --sign-key")));
}

// One publish at a time per folder, with a key only its owner reads, and a
// version that stays within what every reader takes exactly.
TEST_F(Fvtool, SignedPublishIsOneLockedStep) {
  SevenZipPack(Release(QStringLiteral("Fernvale Alpha r100.7z")), Build(100), QStringLiteral("7z"));
  QTemporaryDir keys;
  ASSERT_EQ(Run({QStringLiteral("keygen"), keys.filePath("k"), keys.filePath("k.pub")}).exitCode,
            0);
  const TVXReleaseKeys trusted =
      ReleaseKeysFromText(QString::fromLatin1(ReadWholeFile(keys.filePath("k.pub"))));
  const QString out = Release(QStringLiteral("public"));
  const QString api = QFileInfo(QDir(out).filePath(QLatin1String(kVXFileListPath))).absolutePath();
  const QStringList publish = {QStringLiteral("publish"),    QStringLiteral("."),
                               QStringLiteral("--base-url"), kBaseUrl,
                               QStringLiteral("--sign-key"), keys.filePath("k")};
  // What a launcher reads: the joined file, and the two apart, alike.
  const auto released = [&] {
    QByteArray document;
    QByteArray signature;
    // The joined file and the two separate ones must say the same, whichever a launcher reads.
    // Only the signatures are trimmed, as a line end around them doesn't matter.
    ReleaseSignedSplit(ReadWholeFile(api + QStringLiteral("/fv_release.signed")), document,
                       signature);
    EXPECT_EQ(document, ReadWholeFile(api + QStringLiteral("/fv_release")));
    EXPECT_EQ(signature.trimmed(),
              ReadWholeFile(api + QStringLiteral("/fv_release.sig")).trimmed());
    return ReleaseAccept(document, signature, trusted, 0, QDateTime::currentDateTimeUtc()).Version;
  };

  // Two at once: the second to come fails at once, naming the lock, or
  // follows the first; either way one consistent release stands.
  {
    QProcess first;
    QProcess second;
    // Both are started before either is waited for, so they can really overlap.
    for (QProcess* run : {&first, &second}) {
      run->setWorkingDirectory(Release());
      run->start(fToolDir.filePath(ProgramFile("fvtool")), publish);
    }
    // Counts the successful runs. One or two are both right, depending on timing; a run that
    // failed must give the lock as its reason.
    int done = 0;
    for (QProcess* run : {&first, &second}) {
      ASSERT_TRUE(run->waitForFinished(60000));
      const QString err = QString::fromLocal8Bit(run->readAllStandardError());
      if (run->exitCode() == 0)
        ++done;
      else
        EXPECT_TRUE(err.contains(QStringLiteral("Another publish is writing")))
            << err.toStdString();
    }
    EXPECT_GE(done, 1);
  }
  const int64_t standing = released();
  // The lock file is gone after the runs, so it doesn't get in the way of the next one.
  EXPECT_FALSE(QFileInfo::exists(PublishLockPath(out)));

  // The current document with its version raised to the highest permitted one, 9007199254740991 or
  // 2^53 - 1, up to which each whole number fits a double exactly. The next publish would have to
  // go one higher and must refuse. This works on the text, so it depends on the document's
  // spelling of "version".
  QByteArray top = TVXReleaseDocument::NewFromBytes(ReadWholeFile(api + "/fv_release")).ToBytes();
  top.replace(QByteArray("\"version\": ") + QByteArray::number(qint64(standing)),
              QByteArray("\"version\": ") + QByteArray::number(qint64(kVXReleaseVersionMax)));
  QLockFile held(PublishLockPath(out));
  const struct {
    const char* name;
    std::function<void()> before;
    QString error;
  } refusals[] = {
      {"a lock held by another run", [&] { ASSERT_TRUE(held.tryLock(0)); },
       QStringLiteral("Another publish is writing \"%1\": it holds the lock \"%2\"")
           .arg(QDir::toNativeSeparators(out), QDir::toNativeSeparators(PublishLockPath(out)))},
#ifndef Q_OS_WIN
      {"a secret key others can read",
       [&] {
         QFile::setPermissions(keys.filePath("k"),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
       },
       QStringLiteral("can be read by others than its owner")},
#endif
      {"no version left above the last one",
       [&] { FileWrite(api + QStringLiteral("/fv_release.signed"), "not checked\n" + top); },
       QStringLiteral("leaves no higher one: a release version is at most 9007199254740991")},
  };
  // The last case leaves a changed release file behind, so it has to stay last; the effects of the
  // others are undone at the end of the loop.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Runs ahead of the snapshot, as one of the cases rewrites the very file that is compared.
    c.before();
    const QByteArray before = ReadWholeFile(api + QStringLiteral("/fv_release.signed"));
    const TResult refused = Run(publish);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(c.error)) << refused.err.toStdString();
    EXPECT_EQ(ReadWholeFile(api + QStringLiteral("/fv_release.signed")), before);
    // Undoes the lock and the open permissions after each case, whichever applied, so the next
    // refusal has one cause only. Unlocking a lock that isn't held does nothing.
    held.unlock();
    QFile::setPermissions(keys.filePath("k"), QFile::ReadOwner | QFile::WriteOwner);
  }
}

// ---- the publisher's guards, status and withdraw ----

// A release of two builds and their patch, published signed once, with a
// second key pair beside the publisher's.
class FvtoolGuards : public Fvtool {
protected:
  // Prepares the archives and two key pairs, "k" and "other". Publishing is left to the tests, as
  // some need a folder that isn't published yet.
  void SetUp() override {
    Fvtool::SetUp();
    BuildsMake();
    ASSERT_EQ(Run({QStringLiteral("make"), QStringLiteral("Fernvale Alpha r101.7z")}).exitCode, 0);
    for (const char* name : {"k", "other"})
      ASSERT_EQ(
          Run({QStringLiteral("keygen"), Key(name), Key(name) + QStringLiteral(".pub")}).exitCode,
          0);
  }

  TResult Publish(const QStringList& aMore = {}) const {
    return Run(QStringList{QStringLiteral("publish"), QStringLiteral("."),
                           QStringLiteral("--base-url"), kBaseUrl} +
               aMore);
  }
  QString Key(const char* aName) const { return fKeys.filePath(QLatin1String(aName)); }
  // A path in the default out folder; without a name, the folder itself.
  QString Out(const QString& aName = QString()) const {
    return QDir(Release(QStringLiteral("public"))).filePath(aName);
  }
  // A path in the folder of the file list, where the release files lie too.
  QString Api(const char* aName) const {
    return QDir(PublishStoreRoot(Out())).filePath(QLatin1String(aName));
  }
  // The names from the unsigned file list, in its order. It shows what a publish offers, as
  // opposed to what still lies in the out folder.
  QStringList ListNames() const {
    QStringList names;
    for (const QJsonValue& entry :
         QJsonDocument::fromJson(ReadWholeFile(Out(QLatin1String(kVXFileListPath)))).array())
      names << entry.toObject().value(QStringLiteral("name")).toString();
    return names;
  }

  // Outside the release folder, so snapshots of that folder are not affected by the keys.
  QTemporaryDir fKeys;
  const QString fPatch = QStringLiteral("Fernvale Alpha r100-r101.zip");
};

// Each mistake is refused with its message and exit code 1, the release and
// out folders left as they were; its flag (or the right key) lets it through.
TEST_F(FvtoolGuards, PublisherMistakesAreRefusedAndWriteNothing) {
  ASSERT_EQ(Publish({QStringLiteral("--sign-key"), Key("k")}).exitCode, 0);
  const QString outPatch = QDir::toNativeSeparators(Out(fPatch));
  // Describes a run that must be refused and the one that must pass: "prepare" sets the scene and
  // may be empty, "arguments" and "error" belong to the refusal, "override" and "overridden" to
  // the run let through.
  struct TCase {
    const char* name;
    std::function<void()> prepare;
    QStringList arguments;
    QString error;
    QStringList override;
    QString overridden; // a line of the run let through
  };
  // The cases share one published folder, and each passing run leaves it in order for the next. In
  // the last one, the changed file in the out folder is brought back to the right bytes by
  // --replace.
  const std::vector<TCase> cases = {
      {"unsigned over a signed release",
       {},
       {},
       QStringLiteral("\"%1\" holds a signed release, and this publish has no --sign-key: "
                      "launchers built with release keys would keep planning from that release "
                      "and never see this run's archives. Give --sign-key, or --unsigned to write "
                      "the list alone")
           .arg(QDir::toNativeSeparators(Api(kVXReleaseSignedFile))),
       {QStringLiteral("--unsigned")},
       QStringLiteral("Warning: the signed release \"%1\" stays as it was: launchers built with "
                      "release keys keep planning from it and do not see this run's archives")
           .arg(QDir::toNativeSeparators(Api(kVXReleaseSignedFile)))},
      {"a key other than --expect-key names",
       {},
       {QStringLiteral("--sign-key"), Key("other"), QStringLiteral("--expect-key"),
        Key("k") + QStringLiteral(".pub")},
       QStringLiteral("The secret key \"%1\" is not the one of the public key \"%2.pub\" "
                      "(--expect-key): launchers that trust that key would refuse this release. "
                      "Sign with the secret key of that pair")
           .arg(QDir::toNativeSeparators(Key("other")), QDir::toNativeSeparators(Key("k"))),
       {QStringLiteral("--sign-key"), Key("k"), QStringLiteral("--expect-key"),
        Key("k") + QStringLiteral(".pub")},
       QStringLiteral("Signed release ")},
      {"the public key given as the secret one",
       {},
       {QStringLiteral("--sign-key"), Key("k") + QStringLiteral(".pub")},
       QStringLiteral("\"%1.pub\" is a public key (as keygen writes it), not the secret key: give "
                      "the secret key file")
           .arg(QDir::toNativeSeparators(Key("k"))),
       {QStringLiteral("--sign-key"), Key("k")},
       QStringLiteral("Signed release ")},
      {"an archive of the out folder with other bytes",
       [&] { FileWrite(Out(fPatch), "an earlier patch of that name"); },
       {QStringLiteral("--sign-key"), Key("k")},
       QStringLiteral("\"%1\" holds other bytes than the archive of that name in the release "
                      "folder: players may be fetching it, or hold part of it. Give the new "
                      "archive a version of its own, or --replace to overwrite it")
           .arg(outPatch),
       {QStringLiteral("--sign-key"), Key("k"), QStringLiteral("--replace")},
       QStringLiteral("Replaced \"%1\"").arg(fPatch)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare)
      c.prepare();
    // Taken after the case's preparation, so the comparison shows what the refused run did and not
    // what the test changed.
    const QStringList before = FolderState(Release());

    const TResult refused = Publish(c.arguments);

    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, QStringLiteral("ERROR: ") + c.error + QLatin1Char('\n'));
    EXPECT_FALSE(refused.out.contains(QStringLiteral("Done")));
    EXPECT_EQ(FolderState(Release()), before);

    const QByteArray signedBefore = ReadWholeFile(Api(kVXReleaseSignedFile));
    const TResult through = Publish(c.override);
    EXPECT_EQ(through.exitCode, 0) << through.err.toStdString();
    EXPECT_TRUE(through.out.contains(c.overridden)) << through.out.toStdString();
    // After a passing run the published patch must equal the one in the release folder, which in
    // the last case proves that the file was in fact replaced.
    EXPECT_EQ(ReadWholeFile(Out(fPatch)), ReadWholeFile(Release(fPatch)));
    // Only --unsigned leaves the signed release alone; the other passing runs sign anew and so
    // change that file.
    if (c.override == QStringList{QStringLiteral("--unsigned")}) {
      EXPECT_EQ(ReadWholeFile(Api(kVXReleaseSignedFile)), signedBefore);
    }
  }

  // Warned of, and the run goes on: a document that expires within a week, a
  // build no patch reaches from the one before it.
  SevenZipPack(Release(QStringLiteral("Fernvale Alpha r102.7z")), Build(100), QStringLiteral("7z"));
  // Three days of validity lie below the week from which the warning starts. The warnings go to
  // standard output, the exit code stays 0, and the new build is in the list nonetheless.
  const TResult warned =
      Publish({QStringLiteral("--sign-key"), Key("k"), QStringLiteral("--valid-days=3")});
  EXPECT_EQ(warned.exitCode, 0) << warned.err.toStdString();
  for (const QString& warning :
       {QStringLiteral("Warning: the signed release expires in 3 days: publish again before then, "
                       "or launchers stop updating"),
        QStringLiteral("Warning: no patch leads from r101 to r102: players at r101 cannot update "
                       "by patch and are told to download the full build \"Fernvale Alpha "
                       "r102.7z\". Make the patch (\"fvtool make\"), unless that is meant")})
    EXPECT_TRUE(warned.out.contains(warning + QLatin1Char('\n'))) << warned.out.toStdString();
  EXPECT_TRUE(warned.out.endsWith(QStringLiteral("\nDone\n")));
  EXPECT_TRUE(ListNames().contains(QStringLiteral("Fernvale Alpha r102.7z")));
  // Players at r100 still have the patch to r101. The gap is between r101 and r102, and it must be
  // reported once, at the place where it is.
  EXPECT_FALSE(warned.out.contains(QStringLiteral("no patch leads from r100")));
}

// A dry run reads only: into a missing out folder and into a published one,
// every file below the release folder (the out folder, its lock and the
// unpack folders beside it included) stays as it was.
TEST_F(FvtoolGuards, PublishDryRunSaysWhatWouldChangeAndWritesNothing) {
  const QStringList dryRun = {QStringLiteral("--dry-run"), QStringLiteral("--sign-key"), Key("k")};
  // Not constant, because it is taken again after the real publish for the second dry run.
  QStringList before = FolderState(Release());
  const TResult first = Publish(dryRun);
  ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
  EXPECT_EQ(FolderState(Release()), before);
  EXPECT_FALSE(QFileInfo::exists(Out()));
  // Complete lines, each checked with its line end. Nothing is published yet, so the store counts
  // start at 0, and the manifests named as 2 are those the real run would add.
  for (const QString& line :
       {QStringLiteral("Would copy \"Fernvale Alpha r100.7z\""),
        QStringLiteral("Would copy \"%1\"").arg(fPatch),
        QStringLiteral("Store: r101: would be added (the real run unpacks, checks and cuts it)"),
        QStringLiteral("Store: 2 builds would be added, 0 manifests are there; it holds 0 chunk "
                       "files"),
        QStringLiteral("The signed release would bring players to r101"),
        QStringLiteral("The signed release would list the store's 2 manifests"),
        QStringLiteral("Dry run: nothing was written\nDone")})
    EXPECT_TRUE(first.out.contains(line + QLatin1Char('\n'))) << first.out.toStdString();
  EXPECT_TRUE(first.out.contains(QStringLiteral("there is none yet")));
  EXPECT_TRUE(first.out.contains(QStringLiteral(", in place of none\n")));

  ASSERT_EQ(Publish({QStringLiteral("--sign-key"), Key("k")}).exitCode, 0);
  // The next release: a new build without its patch, the old patch gone, a
  // file of the out folder changed.
  SevenZipPack(Release(QStringLiteral("Fernvale Alpha r102.7z")), Build(100), QStringLiteral("7z"));
  // With the patch gone from the release folder, its published copy must be reported as left out
  // of the list, and r100 has no way to r101 any more.
  ASSERT_TRUE(QFile::remove(Release(fPatch)));
  FileWrite(Out(QStringLiteral("Fernvale Alpha r100.7z")), "other bytes");
  before = FolderState(Release());
  // Needs --replace since the copy of r100 in the out folder was changed. The run without it, at
  // the end of the test, must be refused.
  const TResult second = Publish(dryRun + QStringList{QStringLiteral("--replace")});
  ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
  EXPECT_EQ(FolderState(Release()), before);
  // Checked without a line end, as some entries are just the beginning of a longer line.
  for (const QString& line :
       {QStringLiteral("Would replace \"Fernvale Alpha r100.7z\""),
        QStringLiteral("In place \"Fernvale Alpha r101.7z\""),
        QStringLiteral("Would copy \"Fernvale Alpha r102.7z\""),
        QStringLiteral("Would leave \"%1\" out of the list (its file stays in the out folder)")
            .arg(fPatch),
        QStringLiteral("Store: r100: in place"),
        QStringLiteral("Store: r102: would be added (the real run unpacks, checks and cuts it)"),
        QStringLiteral("Store: 1 builds would be added, 2 manifests are there; it holds "),
        QStringLiteral("Warning: no patch leads from r100 to r101"),
        QStringLiteral("The signed release would bring players to r102"),
        QStringLiteral("Dry run: nothing was written\nDone")})
    EXPECT_TRUE(second.out.contains(line)) << second.out.toStdString();
  // Both numbers are 3 for different reasons: the list holds r100, r101 and the patch now, and
  // would hold r100, r101 and r102.
  EXPECT_TRUE(second.out.contains(QStringLiteral("would name 3 archives (it names 3 now)")));
  EXPECT_TRUE(QRegularExpression(QStringLiteral(", in place of release \\d+\n"))
                  .match(second.out)
                  .hasMatch());
  // The guards hold in a dry run too.
  const TResult refused = Publish(dryRun);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(refused.err.contains(QStringLiteral("--replace to overwrite it")));
  EXPECT_EQ(FolderState(Release()), before);
}

TEST_F(FvtoolGuards, StatusShowsTheReleaseAndFailsWhenItIsDue) {
  const QString status = QStringLiteral("status");
  // Asked before the first publish, when the out folder doesn't exist.
  const TResult none = Run({status, Out()});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, QStringLiteral("ERROR: \"%1\" is no published folder: it holds no file list "
                                     "\"%2\"\n")
                          .arg(QDir::toNativeSeparators(Out()),
                               QDir::toNativeSeparators(Out(QLatin1String(kVXFileListPath)))));

  ASSERT_EQ(Publish().exitCode, 0);
  const TResult unsignedFolder = Run({status, QStringLiteral("public")});
  // An unsigned folder is a valid state, so status reports it and succeeds.
  EXPECT_EQ(unsignedFolder.exitCode, 0) << unsignedFolder.err.toStdString();
  EXPECT_TRUE(unsignedFolder.out.startsWith(
      QStringLiteral("\"%1\" is unsigned: it holds no signed release, and launchers built with "
                     "release keys do not update from it\n")
          .arg(QDir::toNativeSeparators(Out()))))
      << unsignedFolder.out.toStdString();
  // The part of the output on branches and ways to update. It must be the same for the unsigned
  // and the signed folder, so it is checked in both places.
  const QString ways = QStringLiteral("Branch stable: newest build r101, full build \"Fernvale "
                                      "Alpha r101.7z\"\n  from r100: %1\n")
                           .arg(fPatch);
  EXPECT_TRUE(unsignedFolder.out.endsWith(ways)) << unsignedFolder.out.toStdString();

  ASSERT_EQ(
      Publish({QStringLiteral("--sign-key"), Key("k"), QStringLiteral("--valid-days=10")}).exitCode,
      0);
  // The expected text needs the times and the number of this very release, so they are read back
  // from the file and not computed.
  const TVXReleaseDocument document =
      PublishedReleaseRead(PublishedReleasePath(Release(QStringLiteral("public"))));
  const TResult fine = Run({status, Out()});
  EXPECT_EQ(fine.exitCode, 0) << fine.err.toStdString();
  EXPECT_EQ(fine.err, QString());
  // "10.0" holds although a few seconds have passed since the signing: to one decimal, the figure
  // would change only after more than an hour.
  EXPECT_EQ(fine.out, QStringLiteral("Signed release %1, signed at %2, expires at %3: 10.0 days "
                                     "left\n")
                              .arg(document.Version)
                              .arg(document.SignedAt.toString(Qt::ISODate),
                                   document.ExpiresAt.toString(Qt::ISODate)) +
                          ways);

  // Due within the days given: the same text, then the reason and exit code 1.
  const TResult due =
      Run({status, Out(), QStringLiteral("--expires-within"), QStringLiteral("11")});
  // The release has just under 10 days left, which is within 11. The report itself must not
  // change, so a script can use the exit code while a person reads the same text.
  EXPECT_EQ(due.exitCode, 1);
  EXPECT_EQ(due.out, fine.out);
  EXPECT_EQ(due.err, QStringLiteral("ERROR: The signed release expires within 11 days: publish "
                                    "again (the same archives will do) before %1, or launchers "
                                    "stop updating\n")
                         .arg(document.ExpiresAt.toString(Qt::ISODate)));
  ASSERT_EQ(
      Publish({QStringLiteral("--sign-key"), Key("k"), QStringLiteral("--valid-days=3")}).exitCode,
      0);
  // Three days left fail under the default limit, while ten passed above, so the default lies in
  // between. With a limit of 2 the same release passes again.
  EXPECT_EQ(Run({status, Out()}).exitCode, 1);
  EXPECT_EQ(Run({status, Out(), QStringLiteral("--expires-within=2")}).exitCode, 0);
}

// A withdrawn patch leaves the next publish; the players it strands are
// named with what they get instead.
TEST_F(FvtoolGuards, WithdrawTakesAPatchOutOfTheNextPublishAndNamesWhomItStrands) {
  const QString withdraw = QStringLiteral("withdraw");
  ASSERT_EQ(Publish({QStringLiteral("--sign-key"), Key("k")}).exitCode, 0);

  const TResult moved = Run({withdraw, QStringLiteral("."), fPatch});
  ASSERT_EQ(moved.exitCode, 0) << moved.err.toStdString();
  // The full output is compared, as it tells the publisher what the step means for players: r100
  // has no other way to r101 here and falls back to the full build.
  EXPECT_EQ(moved.out,
            QStringLiteral("Moved \"%1\" to \"%2\": the next publish leaves it out\n"
                           "Players at r100 are stranded: no other patch leads them to r101. They "
                           "are told to download the full build \"Fernvale Alpha r101.7z\"\n"
                           "A copy an earlier publish put in its out folder stays there (a player "
                           "may be fetching it), but the file list and the signed release of the "
                           "next publish no longer name it: launchers no longer plan through it\n"
                           "Done\n")
                .arg(fPatch, QDir::toNativeSeparators(Release(QStringLiteral("withdrawn")))));
  EXPECT_FALSE(QFileInfo::exists(Release(fPatch)));
  EXPECT_TRUE(QFileInfo::exists(Release(QStringLiteral("withdrawn/") + fPatch)));

  const TResult next = Publish({QStringLiteral("--sign-key"), Key("k")});
  ASSERT_EQ(next.exitCode, 0) << next.err.toStdString();
  EXPECT_EQ(ListNames(), QStringList({QStringLiteral("Fernvale Alpha r100.7z"),
                                      QStringLiteral("Fernvale Alpha r101.7z")}));
  EXPECT_EQ(PublishedReleaseRead(Api(kVXReleaseSignedFile)).Find(fPatch), nullptr);
  // The next publish drops the patch from the list and from the signed release but keeps the file,
  // so a download in progress can finish.
  EXPECT_TRUE(QFileInfo::exists(Out(fPatch)));
  EXPECT_TRUE(next.out.contains(QStringLiteral("Warning: no patch leads from r100 to r101")));

  // Refused, moving nothing: a full build, a name not in the folder, one
  // withdrawn before.
  FileWrite(Release(fPatch), "a patch of the withdrawn one's name");
  // The third name exists both in the release folder and among the withdrawn files, because the
  // line above wrote it again. Moving it would overwrite the earlier one, which is why the tool
  // refuses.
  const struct {
    const char* name;
    QString error;
  } refusals[] = {
      {"Fernvale Alpha r101.7z",
       QStringLiteral("\"Fernvale Alpha r101.7z\" is a full build: withdraw takes patches only, as "
                      "a full build is what players fall back to where no patch leads")},
      {"Fernvale Alpha r101-r102.zip",
       QStringLiteral("\"Fernvale Alpha r101-r102.zip\" is no archive in the release folder "
                      "\"%1\": give the name of a patch there")
           .arg(QDir::toNativeSeparators(Release()))},
      {"Fernvale Alpha r100-r101.zip",
       QStringLiteral("\"%1\" exists already: an archive of that name was withdrawn before. "
                      "Remove that one first")
           .arg(QDir::toNativeSeparators(Release(QStringLiteral("withdrawn/") + fPatch)))},
  };
  const QStringList before = FolderState(Release());
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const TResult refused = Run({withdraw, QStringLiteral("."), QLatin1String(c.name)});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, QStringLiteral("ERROR: ") + c.error + QLatin1Char('\n'));
    EXPECT_EQ(FolderState(Release()), before);
  }

  // Where another way leads there, the players it served take that one, the
  // cheapest by size as the launcher plans.
  fRelease = CleanTemporaryDir();
  // The files hold nothing but filler of a chosen size, which is enough here because the planning
  // goes by names and sizes. The direct patch costs 50 and the way over r101 100 + 100 = 200,
  // still less than a full build of 500. With the direct patch withdrawn, the two steps are what
  // remains.
  for (const auto& [name, size] : std::map<QString, int>{{QStringLiteral("r100.7z"), 500},
                                                         {QStringLiteral("r102.7z"), 500},
                                                         {QStringLiteral("r100-r101.zip"), 100},
                                                         {QStringLiteral("r101-r102.zip"), 100},
                                                         {QStringLiteral("r100-r102.zip"), 50}})
    FileWrite(Release(QStringLiteral("Fernvale Alpha ") + name), QByteArray(size, 'x'));
  const TResult direct = Run({withdraw, Release(), QStringLiteral("Fernvale Alpha r100-r102.zip")});
  ASSERT_EQ(direct.exitCode, 0) << direct.err.toStdString();
  // The expected text runs on into "A copy", so no line about stranded players can stand between
  // them.
  EXPECT_TRUE(direct.out.contains(
      QStringLiteral("\nPlayers at r100 take another way to r102: Fernvale Alpha r100-r101.zip, "
                     "Fernvale Alpha r101-r102.zip\nA copy ")))
      << direct.out.toStdString();
}

TEST_F(Fvtool, BadUsageExitsWithTwoAndHelpWithZero) {
  // One mistake per entry: no command or an unknown one, too few or too many operands, an option
  // the command doesn't know, an option without its value, or a value of the wrong form. "--from
  // 103" lacks the "r", "--repair=yes" gives a value to a switch, and an address must be complete
  // and not ftp. Options that need or exclude each other are covered by the two publish entries
  // with keys. None of the files named here needs to exist.
  const std::vector<QStringList> bad = {
      {},
      {QStringLiteral("unpack")},
      {QStringLiteral("make")},
      {QStringLiteral("make"), QStringLiteral("a.7z"), QStringLiteral("b.7z")},
      {QStringLiteral("make"), QStringLiteral("--fast"), QStringLiteral("a.7z")},
      {QStringLiteral("make"), QStringLiteral("--from"), QStringLiteral("103"),
       QStringLiteral("a.7z")},
      {QStringLiteral("diff"), QStringLiteral("a"), QStringLiteral("b")},
      {QStringLiteral("patch"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
       QStringLiteral("d")},
      {QStringLiteral("publish"), QStringLiteral(".")},
      {QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url")},
      {QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url"),
       QStringLiteral("ftp://example.org/")},
      {QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url=/relative")},
      {QStringLiteral("diff"), QStringLiteral("--out"), QStringLiteral("x"), QStringLiteral("a"),
       QStringLiteral("b"), QStringLiteral("c")},
      {QStringLiteral("verify")},
      {QStringLiteral("verify"), QStringLiteral("."), QStringLiteral("--repair=yes")},
      {QStringLiteral("verify"), QStringLiteral("."), QStringLiteral("--server"),
       QStringLiteral("ftp://example.org/")},
      {QStringLiteral("prune")},
      {QStringLiteral("prune"), QStringLiteral("a"), QStringLiteral("b")},
      {QStringLiteral("prune"), QStringLiteral("--base-url=https://example.org/"),
       QStringLiteral("a")},
      {QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url"), kBaseUrl,
       QStringLiteral("--expect-key"), QStringLiteral("k.pub")},
      {QStringLiteral("publish"), QStringLiteral("."), QStringLiteral("--base-url"), kBaseUrl,
       QStringLiteral("--sign-key"), QStringLiteral("k"), QStringLiteral("--unsigned")},
      {QStringLiteral("status"), QStringLiteral("."), QStringLiteral("--expires-within=soon")},
      {QStringLiteral("status"), QStringLiteral("."), QStringLiteral("--dry-run")},
      {QStringLiteral("withdraw"), QStringLiteral(".")},
  };
  for (const QStringList& arguments : bad) {
    SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
    const TResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 2);
    // Usage errors start with "fvtool: ", unlike the "ERROR: " of runs that fail later, and
    // nothing goes to standard output.
    EXPECT_TRUE(result.err.startsWith(QStringLiteral("fvtool: ")));
    EXPECT_EQ(result.out, QString());
  }
  // Checked after the whole loop: the arguments are judged before a log is opened, so wrong calls
  // leave no log behind.
  EXPECT_TRUE(Logs().isEmpty());

  // Help is asked for and therefore goes to standard output with exit code 0. Only the beginning
  // of each text is compared, so the explanation after the usage line can change freely.
  const std::vector<std::pair<QStringList, QString>> helps = {
      {{QStringLiteral("--help")}, QStringLiteral("Usage: fvtool <command>")},
      {{QStringLiteral("make"), QStringLiteral("--help")},
       QStringLiteral("Usage: fvtool make <new build .7z>\n")},
      {{QStringLiteral("publish"), QStringLiteral("-h")},
       QStringLiteral("Usage: fvtool publish <release folder> --base-url URL [--out FOLDER]\n")},
      {{QStringLiteral("diff"), QStringLiteral("--help")},
       QStringLiteral("Usage: fvtool diff <old> <new> <diff>\n")},
      {{QStringLiteral("patch"), QStringLiteral("--help")},
       QStringLiteral("Usage: fvtool patch <old> <new> <diff>\n")},
      {{QStringLiteral("prune"), QStringLiteral("--help")},
       QStringLiteral("Usage: fvtool prune <published folder>\n")},
      {{QStringLiteral("status"), QStringLiteral("--help")},
       QStringLiteral("Usage: fvtool status <published folder> [--expires-within N]\n")},
      {{QStringLiteral("withdraw"), QStringLiteral("--help")},
       QStringLiteral("Usage: fvtool withdraw <release folder> <archive name>\n")},
  };
  for (const auto& [arguments, start] : helps) {
    SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
    const TResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.startsWith(start));
    EXPECT_EQ(result.err, QString());
  }
  // The help of patch has to state this limit, since the diff's header lets the tool compare sizes
  // but not the contents of the old file.
  EXPECT_TRUE(Run({QStringLiteral("patch"), QStringLiteral("--help")})
                  .out.contains(QStringLiteral("no checksum of the old file")));
}

} // namespace
