// Update benchmark: a generated game of about 230 MiB in three builds (r100,
// r101, r102), two patch archives made with the diff adapter and libzip, served
// by the development server on 127.0.0.1, and one patcher run over the chain of
// both: wall time, throughput of game data written, peak memory against the
// design's bound (archive plus three times the largest patched file).
//
//   bench_update                     whole run, prints the table (the default)
//   bench_update apply ROOT OUT [URL SIZE VERSION]...
//                                    one patcher run in this process; figures to OUT
//   bench_update crash RUNNER PRELOAD
//                                    the same chain (with "version" files), updated through
//                                    the real window by RUNNER (tests/faultinject), killed by
//                                    the PRELOAD library at every file-system step or at
//                                    BENCH_CRASH_POINTS evenly spread ones, BENCH_CRASH_ROUNDS
//                                    times (default 1), each followed at once by a start that
//                                    only recovers and one that updates: how many end at r102,
//                                    how many leave a file of no revision, how many restarts
//                                    end by a signal (bench/crash.sh). BENCH_CRASH_DISPLAY=xvfb
//                                    puts the window on an Xvfb of the run's own, which resets
//                                    when its last client leaves, as under xvfb-run, with a
//                                    window finder polling it; otherwise it is offscreen
//
// BENCH_UPDATE_SCALE (default 1) scales file count and sizes; BENCH_BIG_FILE_GIB adds one file
// of that many GiB, changed in 300 places, and a cp of it as the peer, then its change alone as
// a link of its own against md5sum of the old file, cp and md5sum of the copy; BENCH_UPDATE_KEEP
// keeps the files; VX_DEVSERVER names scripts/devserver.py. The patcher loads its diff library from
// the current folder, which the run makes the game folder; the library is copied there from the
// folder of this program (run from the build's bin folder; bench/update.sh does).
#include "BenchGame.h"
#include "BenchSupport.h"
#include "VX_Bundles.h"
#include "VX_HDiffPatch.h"
#include "VX_Patcher.h"
#include "VX_ServerAPI.h"
#include "VX_Utils.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Bench;

constexpr uint64_t kSeed = 0x5EED'F00D'2024'0007ULL;
constexpr int kFileCount = 800;
constexpr double kSmallMiB = 130;            // spread over the small files
const std::vector<int> kLargeMiB = {64, 32}; // the first changes in r101, the second in r102
constexpr double kChangedShare = 0.03;
constexpr int kAddedCount = 10;
constexpr int kDeletedCount = 10;

double Scale() {
  return std::max(0.01, EnvironmentScale("BENCH_UPDATE_SCALE"));
}

// A build: relative names with "/" to contents on disk below a folder.
using TNames = QStringList;

struct TLink {
  QString Name; // archive file name
  QString Version;
  qint64 ArchiveSize = 0;
  qint64 Written = 0;        // bytes the patcher writes: added files and patch results
  qint64 LargestPatched = 0; // the larger of old and new
  int Operations = 0;
};

// Writes the patch archive from aOld to aNew, given which names were deleted,
// added and changed, as the patch maker would (deletions, additions, patches).
TLink PatchArchiveWrite(const QString& aOld, const QString& aNew, const TNames& aDeleted,
                        const TNames& aAdded, const TNames& aChanged, const QString& aVersion,
                        const QString& aArchive, TVXHDiffPatch& aAdapter) {
  TLink link;
  link.Name = QFileInfo(aArchive).fileName();
  link.Version = aVersion;
  TVXPatchScript script;
  std::vector<std::pair<QString, QByteArray>> members;
  const auto backslashed = [](QString aName) { return aName.replace('/', '\\'); };
  for (const QString& name : aDeleted)
    script << TVXPatchOperation::NewDelete(backslashed(name), FileHashGet(aOld + "/" + name));
  for (const QString& name : aAdded) {
    script << TVXPatchOperation::NewAdd(backslashed(name));
    members.emplace_back(name, ReadFile(aNew + "/" + name));
    link.Written += members.back().second.size();
  }
  // Diffed file to file: one changed file may be larger than memory.
  const QString diffFile = QFileInfo(aArchive).absolutePath() + "/../diff.tmp";
  for (const QString& name : aChanged) {
    const qint64 oldSize = QFileInfo(aOld + "/" + name).size();
    const qint64 newSize = QFileInfo(aNew + "/" + name).size();
    aAdapter.PatchCreate(aOld + "/" + name, aNew + "/" + name, diffFile);
    script << TVXPatchOperation::NewPatch(backslashed(name), FileHashGet(aOld + "/" + name),
                                          backslashed(name) + ".patch",
                                          FileHashGet(aNew + "/" + name));
    members.emplace_back(name + ".patch", ReadFile(diffFile));
    QFile::remove(diffFile);
    link.Written += newSize;
    link.LargestPatched = std::max({link.LargestPatched, oldSize, newSize});
  }
  link.Operations = static_cast<int>(script.size());
  QByteArray scriptText;
  for (const TVXPatchOperation& operation : script)
    scriptText += operation.ToLine().toUtf8() + "\r\n";
  members.emplace_back("script", scriptText);
  members.emplace_back("version", aVersion.toUtf8() + "\r\n");

  int error = 0;
  zip_t* archive =
      zip_open(QFile::encodeName(aArchive).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr)
    Fail("cannot create " + aArchive.toStdString());
  for (const auto& [name, data] : members) {
    zip_source_t* source =
        zip_source_buffer(archive, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    const zip_int64_t index = zip_file_add(archive, name.toUtf8().constData(), source, 0);
    if (index < 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 5) != 0)
      Fail("cannot add " + name.toStdString());
  }
  if (zip_close(archive) != 0)
    Fail("cannot write " + aArchive.toStdString());
  link.ArchiveSize = QFileInfo(aArchive).size();
  return link;
}

void CopyTree(const QString& aFrom, const QString& aTo, const TNames& aNames) {
  for (const QString& name : aNames) {
    QDir().mkpath(QFileInfo(aTo + "/" + name).absolutePath());
    if (!QFile::copy(aFrom + "/" + name, aTo + "/" + name))
      Fail("cannot copy " + name.toStdString());
  }
}

// Three builds: r101 changes a share of r100's files (the first large one
// among them), adds and deletes some; r102 does the same to r101.
// With aVersionFiles each build has its "version" file, which each patch changes,
// so that the launcher can plan the chain.
std::vector<TLink> Generate(const QString& aDir, TVXHDiffPatch& aAdapter, TNames& aFinalNames,
                            bool aVersionFiles = false) {
  const double scale = Scale();
  TRandom random(kSeed);
  const auto count = static_cast<int>(kFileCount * scale);
  const double smallBytes = kSmallMiB * scale * 1048576.0;
  TNames names;
  std::vector<QByteArray> contents;
  for (int i = 0; i < count; ++i) {
    names << QStringLiteral("Data/Pack%1/file%2.dat")
                 .arg(i % 20, 2, 10, QChar('0'))
                 .arg(i, 4, 10, QChar('0'));
    // Sizes vary around the mean: half to one and a half of it.
    const auto mean = static_cast<qsizetype>(smallBytes / count);
    contents.push_back(MakeData(random, random.SizeRange(mean / 2, mean * 3 / 2)));
  }
  for (size_t i = 0; i < kLargeMiB.size(); ++i) {
    names << QStringLiteral("Data/large%1.pak").arg(i);
    contents.push_back(MakeData(random, static_cast<qsizetype>(kLargeMiB[i] * scale * 1048576.0)));
  }
  names << "Fernvale.exe";
  contents.push_back(MakeData(random, static_cast<qsizetype>(8 * scale * 1048576.0)));

  std::vector<TLink> links;
  std::map<QString, QByteArray> build;
  for (qsizetype i = 0; i < names.size(); ++i)
    build[names[i]] = contents[static_cast<size_t>(i)];
  const auto versionText = [](int aRevision) {
    return "r" + QByteArray::number(aRevision) + "\r\n";
  };
  if (aVersionFiles)
    build["version"] = versionText(100);
  const auto writeBuild = [&](const QString& aFolder) {
    for (const auto& [name, data] : build)
      WriteFile(aFolder + "/" + name, data);
  };
  writeBuild(aDir + "/r100");
  // With BENCH_BIG_FILE_GIB, one more file of that size, changed in r101 only.
  const QString bigName = QStringLiteral("Data/big.pak");
  const qint64 bigBytes = BigFileBytes();
  if (bigBytes > 0)
    BigFileWrite(aDir + "/r100/" + bigName, bigBytes, random, MakeData);
  for (int step = 0; step < 2; ++step) {
    TNames deleted;
    TNames added;
    TNames changed;
    QStringList small;
    for (const auto& [name, data] : build)
      if (name.contains("/file"))
        small.push_back(name);
    const auto changeCount =
        static_cast<qsizetype>(static_cast<double>(small.size()) * kChangedShare);
    for (qsizetype i = 0; i < changeCount; ++i)
      changed << small[random.SizeRange(0, small.size() - 1)];
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    changed << QStringLiteral("Data/large%1.pak").arg(step) << "Fernvale.exe";
    for (int i = 0; i < kDeletedCount * scale; ++i) {
      const QString name = small[random.SizeRange(0, small.size() - 1)];
      if (std::find(changed.begin(), changed.end(), name) == changed.end() &&
          std::find(deleted.begin(), deleted.end(), name) == deleted.end())
        deleted << name;
    }
    for (int i = 0; i < kAddedCount * scale; ++i)
      added << QStringLiteral("Data/New%1/added%2.dat").arg(101 + step).arg(i);
    for (const QString& name : deleted)
      build.erase(name);
    for (const QString& name : changed)
      build[name] = Edit(random, build[name]);
    for (const QString& name : added)
      build[name] = MakeData(random, random.SizeRange(262144, 2097152));
    if (aVersionFiles) {
      changed << "version";
      build["version"] = versionText(101 + step);
    }
    const QString from = aDir + QStringLiteral("/r%1").arg(100 + step);
    const QString to = aDir + QStringLiteral("/r%1").arg(101 + step);
    writeBuild(to);
    if (bigBytes > 0 && step == 0) {
      BigFileEdit(from + "/" + bigName, to + "/" + bigName, 300, random, MakeData);
      changed << bigName;
    } else if (bigBytes > 0 && ::link(QFile::encodeName(from + "/" + bigName).constData(),
                                      QFile::encodeName(to + "/" + bigName).constData()) != 0) {
      Fail("cannot link " + bigName.toStdString());
    }
    const QString version = QStringLiteral("r%1-r%2").arg(100 + step).arg(101 + step);
    links.push_back(PatchArchiveWrite(from, to, deleted, added, changed, version,
                                      aDir + "/server/Fernvale Alpha " + version + ".zip",
                                      aAdapter));
  }
  aFinalNames.clear();
  for (const auto& [name, data] : build)
    aFinalNames << name;
  if (bigBytes > 0)
    aFinalNames << bigName;
  return links;
}

// ---- One patcher run, in a process of its own ----

int Apply(const QStringList& aArgs) {
  const QString root = aArgs[0];
  const QString out = aArgs[1];
  std::vector<TVXBundle> bundles;
  for (qsizetype i = 2; i + 2 < aArgs.size(); i += 3) {
    TVXBundle bundle;
    bundle.Location = blServer;
    bundle.Url2 = aArgs[i];
    bundle.Filename = QUrl(aArgs[i]).fileName();
    bundle.Size = aArgs[i + 1].toLongLong();
    bundle.Version = TVXGameVersion::NewFromString(aArgs[i + 2]);
    bundles.push_back(bundle);
  }
  TVXPatchChain chain;
  for (const TVXBundle& bundle : bundles)
    chain.append(&bundle);
  TVXServerAPI api(QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("Launcher"));
  QDir::setCurrent(root);
  QString failure;
  bool done = false;
  QElapsedTimer timer;
  timer.start();
  {
    TVXPatcher patcher(
        root, &api, &chain, [](const QString&, float) {}, [&] { done = true; },
        [&](const QString& aText) { failure = aText; });
    patcher.WaitServing();
  }
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (!done)
    Fail("the update failed: " + failure.toStdString());
  WriteFile(out, QByteArray::number(seconds, 'f', 3) + " " + QByteArray::number(PeakKiB()) + "\n");
  return 0;
}

// ---- The whole run ----

// Bytes on disk below a folder, as du counts them.
qint64 DiskUse(const QString& aFolder) {
  qint64 total = 0;
  for (QDirIterator it(aFolder, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    struct stat info {};
    if (::lstat(QFile::encodeName(it.next()).constData(), &info) == 0)
      total += static_cast<qint64>(info.st_blocks) * 512;
  }
  return total;
}

// The most a folder held on disk while aWork ran, above what it held before.
qint64 PeakDiskGrowth(const QString& aFolder, const std::function<void()>& aWork) {
  const qint64 before = DiskUse(aFolder);
  std::atomic<qint64> peak{before};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      const qint64 now = DiskUse(aFolder);
      if (now > peak)
        peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  aWork();
  stop = true;
  sampler.join();
  return peak - before;
}

// The development server over aRoot on a free port; the port.
int ServerStart(QProcess& aServer, const QString& aRoot) {
  aServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  const QString devserver = qEnvironmentVariable("VX_DEVSERVER");
  if (devserver.isEmpty())
    Fail("VX_DEVSERVER must name scripts/devserver.py (bench/update.sh sets it)");
  aServer.start("python3", {devserver, "--root", aRoot, "--port", "0", "--exit-on-stdin-eof"});
  while (!aServer.canReadLine() && aServer.waitForReadyRead(60000)) {
  }
  const int port = aServer.readLine().trimmed().toInt();
  if (port <= 0)
    Fail("the development server did not start");
  return port;
}

void ServerStop(QProcess& aServer) {
  aServer.closeWriteChannel();
  aServer.terminate();
  aServer.waitForFinished(10000);
}

// The figures the child wrote: it times itself, without its start and end.
QByteArray RunChild(const std::vector<std::string>& aArgs, const QString& aOut) {
  Measure(aArgs);
  return ReadFile(aOut).trimmed();
}

// The one changed large file alone, a link of its own: the script line and
// diff of aName taken from the archive aFrom, written as aTo.
TLink LargeLinkWrite(const QString& aFrom, const QString& aName, const QString& aTo) {
  int error = 0;
  zip_t* from = zip_open(QFile::encodeName(aFrom).constData(), ZIP_RDONLY, &error);
  if (from == nullptr)
    Fail("cannot open " + aFrom.toStdString());
  const auto member = [&](const QString& aMember) {
    zip_stat_t info;
    zip_file_t* file = zip_fopen(from, aMember.toUtf8().constData(), 0);
    if (file == nullptr || zip_stat(from, aMember.toUtf8().constData(), 0, &info) != 0)
      Fail("no " + aMember.toStdString() + " in " + aFrom.toStdString());
    QByteArray data(static_cast<qsizetype>(info.size), Qt::Uninitialized);
    if (zip_fread(file, data.data(), info.size) != static_cast<zip_int64_t>(info.size))
      Fail("cannot read " + aMember.toStdString());
    zip_fclose(file);
    return data;
  };
  const QString backslashed = QString(aName).replace('/', '\\');
  QByteArray line;
  for (const QByteArray& scriptLine : member("script").split('\n'))
    if (scriptLine.startsWith("patch") && scriptLine.contains(backslashed.toUtf8() + " "))
      line = scriptLine.trimmed() + "\r\n";
  const std::vector<std::pair<QString, QByteArray>> members = {
      {"script", line}, {"version", "r100-r101\r\n"}, {aName + ".patch", member(aName + ".patch")}};
  zip_close(from);
  zip_t* to = zip_open(QFile::encodeName(aTo).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (to == nullptr || line.isEmpty())
    Fail("cannot write " + aTo.toStdString());
  for (const auto& [name, data] : members) {
    zip_source_t* source =
        zip_source_buffer(to, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    if (zip_file_add(to, name.toUtf8().constData(), source, 0) < 0)
      Fail("cannot add " + name.toStdString());
  }
  if (zip_close(to) != 0)
    Fail("cannot write " + aTo.toStdString());
  TLink link;
  link.Name = QFileInfo(aTo).fileName();
  link.Version = "r100-r101";
  link.ArchiveSize = QFileInfo(aTo).size();
  return link;
}

int RunAll(const QString& aSelf) {
  const QString folder = TempFolderMake(QStringLiteral("bench-update"));
  const QString library =
      QFileInfo(aSelf).absolutePath() + "/" + QLatin1String(kVXHDiffLibraryName);
  std::fprintf(stderr, "generating builds and patches in %s ...\n", qPrintable(folder));
  QDir().mkpath(folder + "/server");
  QDir::setCurrent(QFileInfo(aSelf).absolutePath());
  TNames finalNames;
  std::vector<TLink> links;
  {
    TVXHDiffPatch adapter(2, nullptr);
    links = Generate(folder, adapter, finalNames);
  }
  // The game folder is r100 with the diff library beside it.
  TNames r100;
  QDir base(folder + "/r100");
  for (QDirIterator it(base.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    r100 << base.relativeFilePath(it.next());
  CopyTree(folder + "/r100", folder + "/game", r100);
  QFile::copy(library, folder + "/game/" + QLatin1String(kVXHDiffLibraryName));
  QDir(folder + "/empty").mkpath(".");
  QFile::copy(library, folder + "/empty/" + QLatin1String(kVXHDiffLibraryName));

  QProcess server;
  const int port = ServerStart(server, folder + "/server");

  std::vector<std::string> args = {aSelf.toStdString(), "apply", (folder + "/game").toStdString(),
                                   (folder + "/figures.txt").toStdString()};
  for (const TLink& link : links) {
    args.push_back(QStringLiteral("http://127.0.0.1:%1/files/%2")
                       .arg(port)
                       .arg(QString::fromLatin1(QUrl::toPercentEncoding(link.Name)))
                       .toStdString());
    args.push_back(std::to_string(link.ArchiveSize));
    args.push_back(link.Version.toStdString());
  }
  std::fprintf(stderr, "applying ...\n");
  QList<QByteArray> figures;
  const qint64 diskGrowth = PeakDiskGrowth(
      folder + "/game", [&] { figures = RunChild(args, folder + "/figures.txt").split(' '); });
  const QList<QByteArray> baseline =
      RunChild({aSelf.toStdString(), "apply", (folder + "/empty").toStdString(),
                (folder + "/baseline.txt").toStdString()},
               folder + "/baseline.txt")
          .split(' ');
  ServerStop(server);

  // The result must be the newest build, byte for byte.
  for (const QString& name : finalNames)
    if (!FilesEqual(folder + "/game/" + name, folder + "/r102/" + name))
      Fail("differs from r102: " + name.toStdString());

  // The peer for throughput: cp of the same new bytes to a new file in the same folder.
  qint64 copied = 0;
  double copySeconds = 0;
  if (BigFileBytes() > 0) {
    const QString from = folder + "/game/Data/big.pak";
    const QString to = folder + "/game/Data/big.pak.copy";
    copied = QFileInfo(from).size();
    copySeconds = Measure({"cp", from.toStdString(), to.toStdString()}).seconds;
    QFile::remove(to);
  }

  // The large file's change alone, against what a user would do by hand to
  // the same bytes, one step after the other: digest the old file, copy it,
  // digest the copy. Both start synced and end with a sync.
  double largeSeconds = 0;
  double largePeerSeconds = 0;
  double largePeerSyncSeconds = 0;
  if (BigFileBytes() > 0) {
    const QString large = folder + "/large";
    QDir().mkpath(large + "/server");
    QDir().mkpath(large + "/game/Data");
    const TLink link = LargeLinkWrite(folder + "/server/" + links[0].Name, "Data/big.pak",
                                      large + "/server/Fernvale Alpha r100-r101.zip");
    const QString old = large + "/game/Data/big.pak";
    if (!QFile::copy(folder + "/r100/Data/big.pak", old))
      Fail("cannot copy the large file");
    QFile::copy(library, large + "/game/" + QLatin1String(kVXHDiffLibraryName));
    const QString copy = old + ".copy";
    // Both read the old file from the page cache: it was just written.
    Measure({"sync"});
    QElapsedTimer timer;
    timer.start();
    Measure({"md5sum", old.toStdString()}, (large + "/md5sum.log").toStdString());
    Measure({"cp", old.toStdString(), copy.toStdString()});
    Measure({"md5sum", copy.toStdString()}, (large + "/md5sum.log").toStdString());
    largePeerSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    Measure({"sync"});
    largePeerSyncSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    QFile::remove(copy);
    QProcess largeServer;
    const int largePort = ServerStart(largeServer, large + "/server");
    Measure({"sync"});
    timer.restart();
    RunChild({aSelf.toStdString(), "apply", (large + "/game").toStdString(),
              (large + "/figures.txt").toStdString(),
              QStringLiteral("http://127.0.0.1:%1/files/%2")
                  .arg(largePort)
                  .arg(QString::fromLatin1(QUrl::toPercentEncoding(link.Name)))
                  .toStdString(),
              std::to_string(link.ArchiveSize), link.Version.toStdString()},
             large + "/figures.txt");
    Measure({"sync"});
    largeSeconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    ServerStop(largeServer);
    if (!FilesEqual(old, folder + "/r101/Data/big.pak"))
      Fail("the large file differs from r101");
    FolderDelete(large);
  }

  const double seconds = figures[0].toDouble();
  const double peak = figures[1].toDouble() * 1024.0;
  const double base0 = baseline[1].toDouble() * 1024.0;
  qint64 written = 0;
  double bound = 0;
  TTable linkTable({{"link", 0, true},
                    {"operations"},
                    {"archive"},
                    {"written"},
                    {"largest patched"},
                    {"bound"}});
  for (const TLink& link : links) {
    const double linkBound = double(link.ArchiveSize) + 3.0 * double(link.LargestPatched);
    bound = std::max(bound, linkBound);
    written += link.Written;
    linkTable.Add({link.Version.toStdString(), std::to_string(link.Operations),
                   MiBText(link.ArchiveSize, 1), MiBText(link.Written, 1),
                   MiBText(link.LargestPatched, 1), MiBText(linkBound, 1)});
  }
  linkTable.Print();
  TTable measureTable({{"measure", 0, true}, {"value"}});
  measureTable.Add({"wall time, both links (download, verify, apply)", Fixed(seconds, 2) + " s"});
  measureTable.Add({"game data written", MiBText(written, 1)});
  measureTable.Add(
      {"throughput of game data written", Fixed(MiB(written) / seconds, 1) + " MiB/s"});
  if (copied > 0) {
    const double copyRate = MiB(copied) / copySeconds;
    measureTable.Add({"cp of the large new file, same folder", MiBText(copied, 1) + " in " +
                                                                   Fixed(copySeconds, 2) + " s, " +
                                                                   Fixed(copyRate, 1) + " MiB/s"});
    measureTable.Add(
        {"update throughput / cp throughput", Fixed(MiB(written) / seconds / copyRate, 2) + "x"});
  }
  if (largeSeconds > 0) {
    measureTable.Add(
        {"the large file's change alone (update + sync)", Fixed(largeSeconds, 2) + " s"});
    measureTable.Add(
        {"peer: md5sum old; cp old new; md5sum new", Fixed(largePeerSeconds, 2) + " s"});
    measureTable.Add({"the same + sync", Fixed(largePeerSyncSeconds, 2) + " s"});
    measureTable.Add(
        {"large file update / peer + sync", Fixed(largeSeconds / largePeerSyncSeconds, 2) + "x"});
    measureTable.Add(
        {"large file update / peer without sync", Fixed(largeSeconds / largePeerSeconds, 2) + "x"});
  }
  measureTable.Add({"peak resident memory", MiBText(peak, 1)});
  measureTable.Add({"within 96 MiB, whatever the file and archive sizes",
                    peak <= 96 * 1048576.0 ? "yes" : "no"});
  measureTable.Add({"of it the process at rest (library loaded, empty chain)", MiBText(base0, 1)});
  measureTable.Add({"peak above rest", MiBText(peak - base0, 1)});
  measureTable.Add({"bound: archive + 3 x largest patched file", MiBText(bound, 1)});
  measureTable.Add({"within bound", peak - base0 <= bound ? "yes" : "no"});
  measureTable.Add({"peak disk use of the game folder above its start", MiBText(diskGrowth, 1)});
  std::printf("\n");
  measureTable.Print();
  TempFolderRelease(folder, "BENCH_UPDATE_KEEP");
  return 0;
}

// ---- A game of a real size, against standard tools ----

TNames TreeNames(const QString& aRoot) {
  TNames names;
  const QDir base(aRoot);
  for (QDirIterator it(aRoot, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    names << base.relativeFilePath(it.next());
  names.sort();
  return names;
}

// The patch from aDir/r1 to aDir/r2, with the "version" files that let the
// launcher plan it: r100 and r101.
TLink BuildsLink(const QString& aDir, const TNames& aDeleted, const TNames& aAdded, TNames aChanged,
                 TVXHDiffPatch& aAdapter) {
  WriteFile(aDir + "/r1/version", "r100\r\n");
  WriteFile(aDir + "/r2/version", "r101\r\n");
  aChanged << "version";
  return PatchArchiveWrite(aDir + "/r1", aDir + "/r2", aDeleted, aAdded, aChanged, "r100-r101",
                           aDir + "/server/Fernvale Alpha r100-r101.zip", aAdapter);
}

// Writes r1 and r2 of the game below aDir and the patch between them into
// aDir/server; the patch's link.
TLink GameGenerate(const QString& aDir, double aScale, TVXHDiffPatch& aAdapter) {
  const TGameChanges changes = GameBuildsWrite(aDir, aScale);
  return BuildsLink(aDir, changes.Deleted, changes.Added, changes.Changed, aAdapter);
}

// r1 holds one file, r2 that and aCount tiny files more: the patch adds them.
TLink TinyGenerate(const QString& aDir, int aCount, TVXHDiffPatch& aAdapter) {
  return BuildsLink(aDir, {}, TinyBuildsWrite(aDir, aCount).Added, {}, aAdapter);
}

double Timed(const std::vector<std::string>& aArgs) {
  return Measure(aArgs).seconds;
}

// The update of a copy of aDir/r1 to r2 from the development server, followed
// by a sync, in seconds: in this process's patcher, or with aRunner through the
// real window. The result is checked against r2.
double GameUpdate(const QString& aSelf, const QString& aDir, const TLink& aLink,
                  const QString& aRunner = QString()) {
  const QString game = aDir + (aRunner.isEmpty() ? "/game" : "/window");
  CopyTree(aDir + "/r1", game, TreeNames(aDir + "/r1"));
  QFile::copy(QFileInfo(aSelf).absolutePath() + "/" + QLatin1String(kVXHDiffLibraryName),
              game + "/" + QLatin1String(kVXHDiffLibraryName));
  QProcess server;
  const int port = ServerStart(server, aDir + "/server");
  std::vector<std::string> args;
  if (aRunner.isEmpty()) {
    args = {aSelf.toStdString(),
            "apply",
            game.toStdString(),
            (aDir + "/figures.txt").toStdString(),
            QStringLiteral("http://127.0.0.1:%1/files/%2")
                .arg(port)
                .arg(QString::fromLatin1(QUrl::toPercentEncoding(aLink.Name)))
                .toStdString(),
            std::to_string(aLink.ArchiveSize),
            aLink.Version.toStdString()};
  } else {
    // Its logs go beside it, out of the game folder; it updates the current folder.
    QFile::copy(aRunner, aDir + "/update_runner");
    QFile::setPermissions(aDir + "/update_runner", QFile::permissions(aRunner));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QDir::setCurrent(game);
    args = {(aDir + "/update_runner").toStdString(),
            QStringLiteral("http://127.0.0.1:%1/index.php/apps/reruvudevize/api/1.0/")
                .arg(port)
                .toStdString()};
  }
  // A profile of each update, to see where its time goes (not timed then).
  if (qEnvironmentVariableIsSet("BENCH_PERF")) {
    const std::string out = qEnvironmentVariable("BENCH_PERF").toStdString() + "-" +
                            QFileInfo(aDir).fileName().toStdString() +
                            (aRunner.isEmpty() ? "-alone" : "-window");
    args.insert(args.begin(),
                {"perf", "record", "--call-graph", "dwarf,32768", "-F", "499", "-o", out, "--"});
  }
  Timed({"sync"});
  QElapsedTimer timer;
  timer.start();
  Measure(args, (aDir + "/update.log").toStdString());
  Timed({"sync"});
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  QDir::setCurrent(QFileInfo(aSelf).absolutePath());
  ServerStop(server);
  TNames updated = TreeNames(game);
  updated.removeAll(QLatin1String(kVXHDiffLibraryName));
  if (updated != TreeNames(aDir + "/r2"))
    Fail("the updated game holds other files than r2");
  for (const QString& name : updated)
    if (!FilesEqual(game + "/" + name, aDir + "/r2/" + name))
      Fail("differs from r2: " + name.toStdString());
  FolderDelete(game);
  return seconds;
}

// A command and a sync after it, in seconds, with the disk synced before.
double SyncedPeer(const std::vector<std::string>& aArgs) {
  Timed({"sync"});
  return Timed(aArgs) + Timed({"sync"});
}

// With aRunner (tests/faultinject's update_runner) each update is measured
// through the real window too.
int RunGame(const QString& aSelf, const QString& aRunner) {
  const double scale = GameScale();
  const QString folder = TempFolderMake(QStringLiteral("bench-game"));
  QDir::setCurrent(QFileInfo(aSelf).absolutePath());
  TTable table({{"case", 0, true}, {"launcher"}, {"peer", 0, true}, {"peer time"}, {"ratio"}});
  const auto add = [&](const std::string& aCase, double aOurs, const std::string& aPeer,
                       double aPeerSeconds) {
    table.Add({aCase, Fixed(aOurs, 2) + " s", aPeer, Fixed(aPeerSeconds, 2) + " s",
               Fixed(aOurs / aPeerSeconds, 2) + "x"});
  };
  TVXHDiffPatch adapter(2, nullptr);

  const QString game = folder + "/game-case";
  QDir().mkpath(game + "/server");
  std::fprintf(stderr, "generating the game at scale %g in %s ...\n", scale, qPrintable(game));
  const TLink gameLink = GameGenerate(game, scale, adapter);
  std::fprintf(stderr, "updating it (%d operations, %s patch) ...\n", gameLink.Operations,
               MiBText(gameLink.ArchiveSize, 1).c_str());
  const double gameSeconds = GameUpdate(aSelf, game, gameLink);
  const double gameWindowSeconds =
      aRunner.isEmpty() ? 0 : GameUpdate(aSelf, game, gameLink, aRunner);
  const double copySeconds =
      SyncedPeer({"cp", "-a", (game + "/r2").toStdString(), (game + "/copy").toStdString()});
  add("game of " + std::to_string(TreeNames(game + "/r1").size()) + " files with a " +
          MiBText(kGamePakBytes * scale, 0) + " pak: update of " +
          std::to_string(gameLink.Operations) + " operations, " + MiBText(gameLink.ArchiveSize, 1) +
          " patch",
      gameSeconds, "cp -a of the new build + sync", copySeconds);
  if (!aRunner.isEmpty())
    add("the same, through the window", gameWindowSeconds, "the same", copySeconds);
  FolderDelete(game);

  const QString tiny = folder + "/tiny-case";
  QDir().mkpath(tiny + "/server");
  const int tinyCount = Scaled(kTinyFiles, scale);
  std::fprintf(stderr, "generating %d tiny files in %s ...\n", tinyCount, qPrintable(tiny));
  const TLink tinyLink = TinyGenerate(tiny, tinyCount, adapter);
  // 7-Zip's own archive of the same files, stored as the build would be.
  Measure({"7zz", "a", "-bd", "-mx1", (tiny + "/tiny.7z").toStdString(),
           (tiny + "/r2/Content").toStdString()},
          (tiny + "/7zz.log").toStdString());
  std::fprintf(stderr, "updating it ...\n");
  const double tinySeconds = GameUpdate(aSelf, tiny, tinyLink);
  const double tinyWindowSeconds =
      aRunner.isEmpty() ? 0 : GameUpdate(aSelf, tiny, tinyLink, aRunner);
  const double unpackSeconds =
      SyncedPeer({"7zz", "x", "-bd", "-y", "-bso0", (tiny + "/tiny.7z").toStdString(),
                  "-o" + (tiny + "/unpacked").toStdString()});
  add("update adding " + std::to_string(tinyCount) + " tiny files", tinySeconds,
      "7zz x of the same files + sync", unpackSeconds);
  if (!aRunner.isEmpty())
    add("the same, through the window", tinyWindowSeconds, "the same", unpackSeconds);

  std::printf("Game scale %g (BENCH_GAME_SCALE); each time includes a sync after it\n\n", scale);
  table.Print();
  TempFolderRelease(folder, "BENCH_UPDATE_KEEP");
  return 0;
}

// ---- Killed updates ----

// A build as names and contents' digests.
using TDigests = std::map<QString, QString>;

TDigests DigestsOf(const QString& aRoot, const QStringList& aLeaveOut = {}) {
  TDigests digests;
  const QDir base(aRoot);
  for (QDirIterator it(aRoot, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString name = base.relativeFilePath(it.next());
    if (!aLeaveOut.contains(name))
      digests[name] = FileHashGet(it.filePath());
  }
  return digests;
}

// Files of aGame whose content is that of no build under its name, or that
// no build has. Which link a kill cut cannot be told by its step alone: the
// download's writes vary with the network's pieces.
int OutsideBuilds(const TDigests& aGame, const std::vector<TDigests>& aBuilds) {
  int outside = 0;
  for (const auto& file : aGame)
    if (std::none_of(aBuilds.begin(), aBuilds.end(), [&](const TDigests& aBuild) {
          const auto found = aBuild.find(file.first);
          return found != aBuild.end() && found->second == file.second;
        }))
      ++outside;
  return outside;
}

class TCrashRun {
public:
  TCrashRun(const QString& aFolder, const QString& aRunner, const QString& aPreload)
      : fFolder(aFolder), fRunner(aRunner), fPreload(aPreload) {}

  QString Game() const { return fFolder + "/game"; }

  void GameReset(const TNames& aNames) const {
    FolderDelete(Game());
    CopyTree(fFolder + "/r100", Game(), aNames);
    QFile::copy(fFolder + "/" + QLatin1String(kVXHDiffLibraryName),
                Game() + "/" + QLatin1String(kVXHDiffLibraryName));
  }

  // The window goes on this X display; offscreen when empty.
  void DisplaySet(const QString& aDisplay) { fDisplay = aDisplay; }
  QString Display() const { return fDisplay; }

  // One start of the launcher in the game folder, updating from aPort's
  // server; aFaults go to the preload library. The signal that ended it, or 0.
  int Start(int aPort, const QStringList& aFaults = {}) const {
    QProcess process;
    process.setProgram(fRunner);
    process.setArguments(
        {QStringLiteral("http://127.0.0.1:%1/index.php/apps/reruvudevize/api/1.0/").arg(aPort)});
    process.setWorkingDirectory(Game());
    process.setStandardOutputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", fDisplay.isEmpty() ? "offscreen" : "xcb");
    if (!fDisplay.isEmpty())
      environment.insert("DISPLAY", fDisplay);
    if (!aFaults.isEmpty()) {
      environment.insert("LD_PRELOAD", fPreload);
      environment.insert("FI_ROOT", QFileInfo(Game()).canonicalFilePath());
      for (const QString& setting : aFaults)
        environment.insert(setting.section('=', 0, 0), setting.section('=', 1));
    }
    process.setProcessEnvironment(environment);
    process.start();
    if (!process.waitForFinished(600000))
      Fail("the launcher did not end");
    // Qt reports the signal as the exit code of a crashed process.
    return process.exitStatus() == QProcess::CrashExit ? process.exitCode() : 0;
  }

  // The file-system steps of a whole update from r100 with aPort's server.
  long Steps(const TNames& aNames, int aPort) const {
    GameReset(aNames);
    Start(aPort, {"FI_COUNT_FILE=" + fFolder + "/steps.txt"});
    return ReadFile(fFolder + "/steps.txt").trimmed().toLong();
  }

private:
  QString fFolder;
  QString fRunner;
  QString fPreload;
  QString fDisplay;
};

// An Xvfb of the run's own, started as xvfb-run starts it: it resets when its
// last client leaves, and drops connections that come meanwhile. Its display.
QString XvfbStart(QProcess& aXvfb) {
  aXvfb.start(QStringLiteral("Xvfb"),
              {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
  QByteArray number;
  while (!number.contains('\n') && aXvfb.waitForReadyRead(30000))
    number += aXvfb.readAllStandardOutput();
  if (!number.contains('\n'))
    Fail("Xvfb did not start");
  return QStringLiteral(":") + QString::fromLatin1(number.trimmed());
}

int RunCrash(const QStringList& aArgs) {
  const QString runner = QFileInfo(aArgs[0]).absoluteFilePath();
  const QString preload = QFileInfo(aArgs[1]).absoluteFilePath();
  const QString library = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + "/" +
                          QLatin1String(kVXHDiffLibraryName);
  const QString folder = TempFolderMake(QStringLiteral("bench-crash"));
  std::fprintf(stderr, "generating builds and patches in %s ...\n", qPrintable(folder));
  for (const char* sub : {"/server", "/first", "/none"})
    QDir().mkpath(folder + sub);
  TNames finalNames;
  std::vector<TLink> links;
  {
    TVXHDiffPatch adapter(2, nullptr);
    links = Generate(folder, adapter, finalNames, true);
  }
  QFile::copy(folder + "/server/" + links[0].Name, folder + "/first/" + links[0].Name);
  QFile::copy(library, folder + "/" + QLatin1String(kVXHDiffLibraryName));
  // The launcher's logs go beside it: into this folder.
  QFile::copy(runner, folder + "/update_runner");
  TCrashRun run(folder, folder + "/update_runner", preload);
  QProcess xvfb;
  QProcess finder;
  const QString display = qEnvironmentVariable("BENCH_CRASH_DISPLAY");
  if (display == QLatin1String("xvfb")) {
    run.DisplaySet(XvfbStart(xvfb));
    // Short-lived clients beside the launcher, as the window finder of
    // scripts/demo-headless.sh: the server resets whenever the last of them,
    // or the killed launcher, leaves.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", run.Display());
    finder.setProcessEnvironment(environment);
    finder.start("sh", {"-c", "while :; do xdotool search --name Launcher >/dev/null 2>&1; "
                              "sleep 0.1; done"});
  } else if (!display.isEmpty()) {
    Fail("BENCH_CRASH_DISPLAY takes only \"xvfb\"");
  }
  TNames r100;
  for (QDirIterator it(folder + "/r100", QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    r100 << QDir(folder + "/r100").relativeFilePath(it.next());
  const std::vector<TDigests> builds = {DigestsOf(folder + "/r100"), DigestsOf(folder + "/r101"),
                                        DigestsOf(folder + "/r102")};
  // Neither the diff library nor the launcher's logs are the game's.
  const QStringList notGame = {QLatin1String(kVXHDiffLibraryName)};

  QProcess chainServer;
  QProcess firstServer;
  QProcess noneServer;
  const int chain = ServerStart(chainServer, folder + "/server");
  const int first = ServerStart(firstServer, folder + "/first");
  const int none = ServerStart(noneServer, folder + "/none");

  const long steps = run.Steps(r100, chain);
  if (DigestsOf(run.Game(), notGame) != builds[2])
    Fail("the update without faults does not end at r102");
  const long firstSteps = run.Steps(r100, first);
  bool given = false;
  const long wanted = qEnvironmentVariableIntValue("BENCH_CRASH_POINTS", &given);
  const long points = given && wanted > 0 ? std::min(steps, wanted) : steps;
  const long rounds = std::max(1, qEnvironmentVariableIntValue("BENCH_CRASH_ROUNDS"));
  std::fprintf(stderr,
               "%ld steps (%ld of the first link); killing at %ld of them, %ld round(s)%s ...\n",
               steps, firstSteps, points, rounds,
               run.Display().isEmpty() ? "" : qPrintable(" on Xvfb " + run.Display()));

  long killed = 0;
  long correct = 0;
  long tornAtKill = 0;
  long outsideAfterStart = 0;
  long wholeAfterStart = 0;
  long restartsSignalled = 0;
  QStringList failures;
  QStringList signalled;
  // A restart ended by a signal: the step it followed and the signal.
  const auto restart = [&](long aStep, int aPort) {
    if (const int signal = run.Start(aPort); signal != 0) {
      ++restartsSignalled;
      signalled << QStringLiteral("%1 (signal %2)").arg(aStep).arg(signal);
    }
  };
  for (long i = 0; i < points * rounds; ++i) {
    // Evenly spread, the first and the last step included.
    const long step = points == 1 ? 1 : 1 + (i % points) * (steps - 1) / (points - 1);
    run.GameReset(r100);
    if (run.Start(chain, {"FI_NTH=" + QString::number(step), "FI_ACTION=kill"}) == SIGKILL)
      ++killed;
    // Right after the kill: a game file torn between revisions. Names of no
    // build (the update's own files) are for the next start to clear. On the
    // display the restart follows at once instead, as a player's does, while
    // the server may still be resetting.
    if (run.Display().isEmpty()) {
      TDigests atKill = DigestsOf(run.Game(), notGame);
      std::erase_if(atKill, [&](const auto& aEntry) {
        return std::none_of(builds.begin(), builds.end(),
                            [&](const TDigests& aBuild) { return aBuild.contains(aEntry.first); });
      });
      if (OutsideBuilds(atKill, builds) > 0)
        ++tornAtKill;
    }
    // A start with nothing to update: only what every start does first.
    restart(step, none);
    const TDigests afterStart = DigestsOf(run.Game(), notGame);
    if (OutsideBuilds(afterStart, builds) > 0)
      ++outsideAfterStart;
    if (std::find(builds.begin(), builds.end(), afterStart) != builds.end())
      ++wholeAfterStart;
    restart(step, chain);
    if (DigestsOf(run.Game(), notGame) == builds[2])
      ++correct;
    else
      failures << QString::number(step);
    if ((i + 1) % 20 == 0 || i + 1 == points * rounds)
      std::fprintf(stderr, "%ld/%ld\n", i + 1, points * rounds);
  }
  ServerStop(chainServer);
  ServerStop(firstServer);
  ServerStop(noneServer);
  if (xvfb.state() != QProcess::NotRunning) {
    finder.kill();
    finder.waitForFinished();
    xvfb.terminate();
    xvfb.waitForFinished();
  }

  TTable table({{"measure", 0, true}, {"value"}});
  table.Add({"file-system steps of the chain (first link)",
             std::to_string(steps) + " (" + std::to_string(firstSteps) + ")"});
  table.Add({points == steps ? "kill points: every step" : "kill points, evenly spread",
             std::to_string(points)});
  table.Add({"rounds", std::to_string(rounds)});
  table.Add({"window", run.Display().isEmpty() ? "offscreen" : "Xvfb, resetting"});
  table.Add({"runs killed there", std::to_string(killed)});
  table.Add({"restarts ended by a signal (goal: none)", std::to_string(restartsSignalled)});
  table.Add({"ended at r102 after a restart (goal: all)", std::to_string(correct)});
  table.Add({"left a file of no revision after the restart's start (goal: none)",
             std::to_string(outsideAfterStart)});
  table.Add({"whole revision after the restart's start", std::to_string(wholeAfterStart)});
  table.Add({"torn file right after the kill",
             run.Display().isEmpty() ? std::to_string(tornAtKill) : "not looked at"});
  table.Print();
  if (!failures.isEmpty())
    std::printf("\nnot at r102 after killing at step: %s\n", qPrintable(failures.join(' ')));
  if (!signalled.isEmpty())
    std::printf("\nrestarts ended by a signal after killing at step: %s\n",
                qPrintable(signalled.join(QStringLiteral(", "))));
  TempFolderRelease(folder, "BENCH_UPDATE_KEEP");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const auto game = [](const QStringList& aArgs) {
    return RunGame(QCoreApplication::applicationFilePath(),
                   aArgs.isEmpty() ? QString() : QFileInfo(aArgs[0]).absoluteFilePath());
  };
  return Main(argc, argv, RunAll,
              {{QStringLiteral("apply"), 2, Apply, true},
               {QStringLiteral("crash"), 2, RunCrash},
               {QStringLiteral("game"), 0, game},
               {QStringLiteral("game"), 1, game}},
              "bench_update [apply ROOT OUT [URL SIZE VERSION]... | crash RUNNER PRELOAD | game "
              "[RUNNER]]");
}
