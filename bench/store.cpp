// Content store benchmark, on the game of bench/BenchGame.h in three builds:
// r1 is its first build; r2 and r3 each edit another tenth of the small files
// and the pak in 300 places (scaled). Each figure stands beside a peer run of
// the same run, BENCH_STORE_ROUNDS times in turn (default 3), as medians:
//
//   verify    VerifyInstall of r1 against its manifest, and of r2 against r1's
//             (its changed files cut anew), against openssl dgst -sha256 of
//             every file, two at a time; the verifying process's peak memory
//             above its peak before the verify
//   publish   StoreBuild of r1 into an empty store and of r2 into r1's, each
//             with a sync, against 7zz x of r1 packed with 7zz a -mx5, and sync
//   size      the store of the three builds on disk against the compressed size
//             of its distinct chunks; r1's chunk data against its 7z archive
//   choices   the chunk data, CPU and time of StoreBuild at zstd levels 3 to
//             19, of r1 and of a build of text; for three chunk sizes, what r2
//             stores beyond r1 against the bytes its edits changed, and the
//             size of r1's manifest
//   repair    a copy of r1 with its pak damaged in 3 places, 100 small files
//             deleted and 10 edited, repaired by InstallVerify from r1's store
//             served by nginx on loopback (scripts/serve-nginx.sh): the bytes
//             nginx sent for chunks, plus the manifest's size, against the
//             compressed size of the chunks that hold the damage (those of the
//             damaged files found intact nowhere in the install, each once)
//             plus the manifest's size; its time against InstallVerify without
//             a fetcher on the same damaged copy, run first; its peak memory
//             above the process's peak before it. One run.
//
//   bench_store                                   whole run (the default)
//   bench_store verify ROOT MANIFEST OUT          one VerifyInstall; figures to OUT
//   bench_store repair ROOT MANIFEST BASEURL OUT  one InstallVerify, repairing from
//                                                 BASEURL's store ("-": none); figures to OUT
//   bench_store store BUILD PUBLISHED VERSION LEVEL OUT
//                                                 one StoreBuild and its manifest
//                                                 written; LEVEL "store" is the store's own
//
// BENCH_STORE_SCALE (default 0.1) scales the game: at 1 it is 20,000 files in
// 420 folders (about 1 GB) and one 1 GiB pak, and the run needs about 14 GB in
// $TMPDIR. The choices run on builds of their own at BENCH_STORE_CHOICE_SCALE
// (default the smaller of 0.1 and the run's; none at 0). BENCH_STORE_KEEP keeps
// the files. BENCH_STORE_ONLY=repair makes r1 alone, stores it and measures
// the repair only.
#include "BenchGame.h"
#include "BenchSupport.h"
#include "VX_ChunkFetcher.h"
#include "VX_ChunkStore.h"
#include "VX_Chunker.h"
#include "VX_Manifest.h"
#include "VX_Release.h"
#include "VX_Repairer.h"
#include "VX_Verify.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTcpServer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Bench;

const QString kPak = QStringLiteral("Content/Paks/game.pak");
constexpr int kEditedEvery = 10; // a tenth of the small files, another tenth each build
const std::vector<int> kLevels = {3, 6, 9, 12, 19};
constexpr int kStoreLevel = 9; // kLevel of VX_ChunkStore.cpp

double Scale() {
  return qEnvironmentVariableIsSet("BENCH_STORE_SCALE") ? EnvironmentScale("BENCH_STORE_SCALE")
                                                        : 0.1;
}

// The choices' builds: those of the run, or smaller ones when it is large;
// none at 0.
double ChoiceScale(double aScale) {
  if (!qEnvironmentVariableIsSet("BENCH_STORE_CHOICE_SCALE"))
    return std::min(aScale, 0.1);
  return qEnvironmentVariable("BENCH_STORE_CHOICE_SCALE").toDouble() == 0
             ? 0
             : EnvironmentScale("BENCH_STORE_CHOICE_SCALE");
}

int Rounds() {
  return std::max(1, qEnvironmentVariableIsSet("BENCH_STORE_ROUNDS")
                         ? qEnvironmentVariableIntValue("BENCH_STORE_ROUNDS")
                         : 3);
}

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  const size_t middle = aValues.size() / 2;
  return aValues.size() % 2 == 1 ? aValues[middle] : (aValues[middle - 1] + aValues[middle]) / 2;
}

double Seconds(const QElapsedTimer& aTimer) {
  return static_cast<double>(aTimer.nsecsElapsed()) / 1e9;
}

std::string Ratio(double aOurs, double aPeer) {
  return Fixed(aOurs / aPeer, 2) + "x";
}

// ---- The builds ----

struct TBuilds {
  int Files = 0;
  qint64 PakBytes = 0;
  // What the edits of r2 and r3 changed ([0] is r1's: nothing).
  std::array<qint64, 3> SmallChanged{};
  std::array<qint64, 3> PakChanged{};
};

QString BuildDir(const QString& aDir, int aBuild) {
  return aDir + QStringLiteral("/r%1").arg(aBuild + 1);
}

void Link(const QString& aFrom, const QString& aTo) {
  QDir().mkpath(QFileInfo(aTo).absolutePath());
  if (::link(QFile::encodeName(aFrom).constData(), QFile::encodeName(aTo).constData()) != 0)
    Fail("cannot link " + aTo.toStdString());
}

// r1, r2 and r3 (or the first aCount of them) below aDir. A file a build
// leaves as it was is a hard link to the last build's: the builds share their
// disk space.
TBuilds BuildsWrite(const QString& aDir, double aScale, int aCount = 3) {
  TBuilds builds;
  builds.Files = Scaled(kGameFiles, aScale);
  const int folders = Scaled(kGameFolders, aScale);
  const auto mean = static_cast<qsizetype>(kGameSmallBytes * aScale / builds.Files);
  for (int i = 0; i < builds.Files; ++i) {
    const QString name = GameName(i, folders, "asset");
    QByteArray data = GameFile(kGameSeed, i, mean);
    WriteFile(BuildDir(aDir, 0) + "/" + name, data);
    for (int build = 1; build < aCount; ++build) {
      const QString path = BuildDir(aDir, build) + "/" + name;
      if (i % kEditedEvery == (build - 1) * kEditedEvery / 2) {
        TRandom random(kGameSeed + 1 + uint64_t(build) * 1000003 + uint64_t(i));
        data = Edit(random, data, &builds.SmallChanged[static_cast<size_t>(build)]);
        WriteFile(path, data);
      } else {
        Link(BuildDir(aDir, build - 1) + "/" + name, path);
      }
    }
  }
  // The pak's edits as dense as in the update benchmark's full-size game.
  builds.PakBytes = static_cast<qint64>(kGamePakBytes * aScale);
  TRandom random(kGameSeed + 3);
  BigFileWrite(BuildDir(aDir, 0) + "/" + kPak, builds.PakBytes, random, MakeData);
  for (int build = 1; build < aCount; ++build)
    BigFileEdit(BuildDir(aDir, build - 1) + "/" + kPak, BuildDir(aDir, build) + "/" + kPak,
                Scaled(kGamePakEdits, aScale), random, MakeData,
                &builds.PakChanged[static_cast<size_t>(build)]);
  return builds;
}

// Relative names with "/" of the files below aRoot, sorted.
QStringList FileNames(const QString& aRoot) {
  QStringList names;
  const QDir base(aRoot);
  for (QDirIterator it(aRoot, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
    names << base.relativeFilePath(it.next());
  names.sort();
  return names;
}

// Bytes on disk below a folder, itself and its folders included, as du counts them.
qint64 DiskUse(const QString& aFolder) {
  qint64 total = 0;
  const auto add = [&](const QString& aPath) {
    struct stat info {};
    if (::lstat(QFile::encodeName(aPath).constData(), &info) == 0)
      total += static_cast<qint64>(info.st_blocks) * 512;
  };
  add(aFolder);
  for (QDirIterator it(aFolder,
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
       it.hasNext();)
    add(it.next());
  return total;
}

// Bytes of the files below a folder.
qint64 FilesBytes(const QString& aFolder) {
  qint64 total = 0;
  for (QDirIterator it(aFolder, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    it.next();
    total += it.fileInfo().size();
  }
  return total;
}

TVXManifest ManifestRead(const QString& aPublished, const QString& aVersion) {
  return ManifestParse(ReadFile(aPublished + "/" + ManifestRelPath(aVersion)));
}

// ---- Child runs ----

int VerifyRun(const QStringList& aArgs) {
  const TVXManifest manifest = ManifestParse(ReadFile(aArgs[1]));
  const qint64 before = PeakKiB();
  QElapsedTimer timer;
  timer.start();
  const TVXVerifyReport report = VerifyInstall(aArgs[0], manifest);
  const double seconds = Seconds(timer);
  const qint64 after = PeakKiB();
  WriteFile(aArgs[2], QByteArray::number(seconds, 'f', 3) + " " + QByteArray::number(before) + " " +
                          QByteArray::number(after) + " " + QByteArray::number(report.BytesRead) +
                          " " + QByteArray::number(report.Changed.size() + report.Missing.size()) +
                          "\n");
  return 0;
}

int StoreRun(const QStringList& aArgs) {
  TVXStoreAdded added;
  QElapsedTimer timer;
  timer.start();
  const TVXManifest manifest =
      aArgs[3] == QLatin1String("store")
          ? StoreBuild(aArgs[0], aArgs[1], aArgs[2], &added)
          : detail::StoreBuildAtLevel(aArgs[0], aArgs[1], aArgs[2], aArgs[3].toInt(), &added);
  StoreManifestWrite(aArgs[1], manifest);
  const double seconds = Seconds(timer);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpu = [](const timeval& aTime) {
    return static_cast<double>(aTime.tv_sec) + static_cast<double>(aTime.tv_usec) / 1e6;
  };
  WriteFile(aArgs[4], QByteArray::number(seconds, 'f', 3) + " " + QByteArray::number(added.Chunks) +
                          " " + QByteArray::number(added.Bytes) + " " +
                          QByteArray::number(cpu(usage.ru_utime) + cpu(usage.ru_stime), 'f', 3) +
                          "\n");
  return 0;
}

struct TVerifyFigures {
  double Seconds = 0;       // the whole process
  double VerifySeconds = 0; // VerifyInstall alone
  double BeforeMiB = 0;     // the process's peak before VerifyInstall
  double AfterMiB = 0;      // and after it
  qint64 BytesRead = 0;
  int Differing = 0;
};

TVerifyFigures VerifyMeasure(const QString& aSelf, const QString& aRoot, const QString& aManifest,
                             const QString& aOut) {
  TVerifyFigures figures;
  figures.Seconds = Measure({aSelf.toStdString(), "verify", aRoot.toStdString(),
                             aManifest.toStdString(), aOut.toStdString()})
                        .seconds;
  const QList<QByteArray> fields = ReadFile(aOut).trimmed().split(' ');
  if (fields.size() != 5)
    Fail("the verify run wrote no figures");
  figures.VerifySeconds = fields.at(0).toDouble();
  figures.BeforeMiB = fields.at(1).toDouble() / 1024.0;
  figures.AfterMiB = fields.at(2).toDouble() / 1024.0;
  figures.BytesRead = fields.at(3).toLongLong();
  figures.Differing = fields.at(4).toInt();
  return figures;
}

struct TStoreFigures {
  double Seconds = 0; // the whole process and a sync after it
  double PeakMiB = 0;
  qint64 Chunks = 0;
  qint64 Bytes = 0;
  double CpuSeconds = 0; // the process's, user and system
};

TStoreFigures StoreMeasure(const QString& aSelf, const QString& aBuild, const QString& aPublished,
                           const QString& aVersion, const QString& aLevel, const QString& aOut) {
  Measure({"sync"});
  const TRun run =
      Measure({aSelf.toStdString(), "store", aBuild.toStdString(), aPublished.toStdString(),
               aVersion.toStdString(), aLevel.toStdString(), aOut.toStdString()});
  TStoreFigures figures;
  figures.Seconds = run.seconds + Measure({"sync"}).seconds;
  figures.PeakMiB = run.peakMiB;
  const QList<QByteArray> fields = ReadFile(aOut).trimmed().split(' ');
  if (fields.size() != 4)
    Fail("the store run wrote no figures");
  figures.Chunks = fields.at(1).toLongLong();
  figures.Bytes = fields.at(2).toLongLong();
  figures.CpuSeconds = fields.at(3).toDouble();
  return figures;
}

int RepairRun(const QStringList& aArgs) {
  const TVXManifest manifest = ManifestParse(ReadFile(aArgs[1]));
  std::unique_ptr<TVXChunkFetcher> fetcher;
  if (aArgs[2] != QLatin1String("-"))
    fetcher = std::make_unique<TVXChunkFetcher>(aArgs[2], QStringLiteral("bench_store"));
  const qint64 before = PeakKiB();
  QElapsedTimer timer;
  timer.start();
  const TVXInstallState state =
      InstallVerify(aArgs[0], manifest, fetcher.get(), [](const QString&) {});
  const double seconds = Seconds(timer);
  const qint64 after = PeakKiB();
  if (state != (fetcher ? TVXInstallState::Repaired : TVXInstallState::Damaged))
    Fail("InstallVerify did not find the install damaged, or did not repair it");
  WriteFile(aArgs[3], QByteArray::number(seconds, 'f', 3) + " " + QByteArray::number(before) + " " +
                          QByteArray::number(after) + "\n");
  return 0;
}

// ---- The repair ----

constexpr int kRepairDeleted = 100;
constexpr int kRepairEdited = 10;
constexpr int kRepairPakPlaces = 3;
constexpr qint64 kRepairPakBytes = 4096; // overwritten at each place
constexpr qint64 kRepairEditBytes = 64;  // overwritten in each edited file

// What the damage left of r1 in its copy: the files deleted, and the byte
// ranges overwritten in the others (offset, length), by manifest name.
struct TDamage {
  QSet<QString> Deleted;
  std::map<QString, std::vector<std::pair<qint64, qint64>>> Overwritten;
};

// A copy of r1 at aCopy, its files hard links to r1's but for those damaged:
// the pak overwritten in kRepairPakPlaces places, kRepairDeleted small files
// deleted, kRepairEdited overwritten in their middle, spread over the build.
TDamage DamageWrite(const QString& aR1, const QString& aCopy, const TVXManifest& aManifest) {
  Measure({"cp", "-al", aR1.toStdString(), aCopy.toStdString()});
  TDamage damage;
  TRandom random(kGameSeed + 5);
  const auto overwrite = [&](const QString& aName, qint64 aSize, int aPlaces, qint64 aBytes) {
    // A file of its own first, so that r1's stays as it is.
    const QString path = InstallPathOf(aCopy, aName);
    const QString fresh = path + ".damaged";
    if (!QFile::copy(path, fresh) || !QFile::remove(path) || !QFile::rename(fresh, path))
      Fail("cannot copy " + path.toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
      Fail("cannot open " + path.toStdString());
    const qint64 length = std::min(aBytes, aSize);
    for (int place = 0; place < aPlaces; ++place) {
      const qint64 offset = (aSize - length) * (place + 1) / (aPlaces + 1);
      QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
      for (char& byte : bytes)
        byte = static_cast<char>(random.Byte());
      if (!file.seek(offset) || file.write(bytes) != length)
        Fail("cannot damage " + path.toStdString());
      damage.Overwritten[aName].push_back({offset, length});
    }
  };
  QList<const TVXManifestFile*> small;
  for (const TVXManifestFile& file : aManifest.Files) {
    if (QString(file.Name).replace(QLatin1Char('\\'), QLatin1Char('/')) == kPak)
      overwrite(file.Name, file.Size, kRepairPakPlaces, kRepairPakBytes);
    else if (file.Size > 0)
      small.append(&file);
  }
  const qsizetype count = small.size();
  if (count < 2 * (kRepairDeleted + kRepairEdited))
    Fail("too few small files for the repair's damage");
  for (int k = 0; k < kRepairDeleted; ++k) {
    const QString& name = small.at(k * count / kRepairDeleted)->Name;
    if (!QFile::remove(InstallPathOf(aCopy, name)))
      Fail("cannot delete " + name.toStdString());
    damage.Deleted.insert(name);
  }
  for (int k = 0; k < kRepairEdited; ++k) {
    qsizetype at = k * count / kRepairEdited + count / (2 * kRepairEdited);
    while (damage.Deleted.contains(small.at(at)->Name))
      ++at;
    overwrite(small.at(at)->Name, small.at(at)->Size, 1, kRepairEditBytes);
  }
  return damage;
}

// The compressed bytes in aStore of the chunks that hold the damage: the
// chunks of deleted files and those overlapping an overwritten range, unless
// the same chunk lies intact elsewhere in the install; each once.
qint64 DamageChunkBytes(const TVXManifest& aManifest, const TDamage& aDamage, const QString& aStore,
                        qint64* aChunks) {
  QSet<QByteArray> intact;
  QSet<QByteArray> lost;
  for (const TVXManifestFile& file : aManifest.Files) {
    const bool deleted = aDamage.Deleted.contains(file.Name);
    const auto ranges = aDamage.Overwritten.find(file.Name);
    qint64 offset = 0;
    for (const TVXManifestChunk& chunk : file.Chunks) {
      bool hit = deleted;
      if (ranges != aDamage.Overwritten.end())
        for (const auto& [start, length] : ranges->second)
          hit = hit || (start < offset + chunk.Size && offset < start + length);
      (hit ? lost : intact).insert(chunk.Hash);
      offset += chunk.Size;
    }
  }
  qint64 bytes = 0;
  *aChunks = 0;
  for (const QByteArray& hash : lost)
    if (!intact.contains(hash)) {
      const QFileInfo info(aStore + "/" + ChunkRelPath(hash));
      if (!info.exists())
        Fail("the store lacks chunk " + hash.toHex().toStdString());
      bytes += info.size();
      ++*aChunks;
    }
  return bytes;
}

// scripts/serve-nginx.sh serving aFolder on a free port of 127.0.0.1 while the
// object lives; its run folder (and access log) below aRun.
class TNginx {
public:
  TNginx(const QString& aFolder, const QString& aRun) : fRun(aRun) {
    QDir().mkpath(fRun);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), fRun);
    fProcess.setProcessEnvironment(environment);
    fProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fProcess.setProgram(QStringLiteral(VX_SOURCE_DIR "/scripts/serve-nginx.sh"));
    // nginx cannot pick a port itself: one that was free a moment ago, again
    // when someone took it meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
      {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
          Fail("no free port");
        fPort = probe.serverPort();
      }
      fProcess.setArguments({aFolder, QStringLiteral("--port"), QString::number(fPort),
                             QStringLiteral("--exit-on-stdin-eof")});
      fProcess.start();
      if (!fProcess.waitForStarted())
        Fail("cannot start scripts/serve-nginx.sh");
      while (!fProcess.canReadLine() && fProcess.waitForReadyRead(30000)) {
      }
      if (fProcess.readLine().startsWith("serving "))
        return;
      Stop();
    }
    Fail("nginx did not start");
  }
  ~TNginx() { Stop(); }
  TNginx(const TNginx&) = delete;
  TNginx& operator=(const TNginx&) = delete;

  QString BaseUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(fPort); }

  // The body bytes nginx sent for chunks, by its access log, and the requests.
  qint64 ChunkBytesSent(qint64* aRequests) const {
    qint64 bytes = 0;
    *aRequests = 0;
    const QStringList runs = QDir(fRun).entryList({QStringLiteral("serve-nginx.*")}, QDir::Dirs);
    if (runs.size() != 1)
      Fail("no single nginx run folder in " + fRun.toStdString());
    // combined: ... "GET /store/chunks/ab/<hash>.zst HTTP/1.1" 200 12345 "-" "agent"
    for (const QByteArray& line : ReadFile(fRun + "/" + runs.first() + "/access.log").split('\n')) {
      const QList<QByteArray> parts = line.split('"');
      if (parts.size() < 3 || !parts.at(1).startsWith("GET /store/chunks/"))
        continue;
      const QList<QByteArray> fields = parts.at(2).simplified().split(' ');
      if (fields.size() != 2 || fields.at(0) != "200")
        Fail("nginx answered a chunk request with " + parts.at(2).simplified().toStdString());
      bytes += fields.at(1).toLongLong();
      ++*aRequests;
    }
    return bytes;
  }

private:
  void Stop() {
    if (fProcess.state() == QProcess::NotRunning)
      return;
    fProcess.closeWriteChannel();
    if (!fProcess.waitForFinished(10000)) {
      fProcess.terminate();
      fProcess.waitForFinished();
    }
  }

  QString fRun;
  QProcess fProcess;
  quint16 fPort = 0;
};

struct TRepairFigures {
  qint64 DamageBytes = 0; // the chunks that hold the damage, compressed
  qint64 DamageChunks = 0;
  qint64 ManifestBytes = 0;
  qint64 SentBytes = 0; // nginx's body bytes for chunks
  qint64 Requests = 0;
  double Seconds = 0;       // InstallVerify with the fetcher
  double VerifySeconds = 0; // and without, first
  double BeforeMiB = 0;     // the repairing process's peak before InstallVerify
  double AfterMiB = 0;      // and after it
  double VerifyBeforeMiB = 0;
  double VerifyAfterMiB = 0;
};

TRepairFigures RepairMeasure(const QString& aSelf, const QString& aFolder, const QString& aR1,
                             const QString& aStore, const QString& aOut) {
  std::fprintf(stderr, "repair ...\n");
  TRepairFigures figures;
  const QString manifestPath = aStore + "/" + ManifestRelPath("r1");
  const TVXManifest manifest = ManifestParse(ReadFile(manifestPath));
  const QString copy = aFolder + "/damaged";
  const TDamage damage = DamageWrite(aR1, copy, manifest);
  figures.DamageBytes = DamageChunkBytes(manifest, damage, aStore, &figures.DamageChunks);
  figures.ManifestBytes = QFileInfo(manifestPath).size();
  const auto run = [&](const QString& aBaseUrl, double& aSeconds, double& aBefore, double& aAfter) {
    Measure({aSelf.toStdString(), "repair", copy.toStdString(), manifestPath.toStdString(),
             aBaseUrl.toStdString(), aOut.toStdString()});
    const QList<QByteArray> fields = ReadFile(aOut).trimmed().split(' ');
    if (fields.size() != 3)
      Fail("the repair run wrote no figures");
    aSeconds = fields.at(0).toDouble();
    aBefore = fields.at(1).toDouble() / 1024.0;
    aAfter = fields.at(2).toDouble() / 1024.0;
  };
  run(QStringLiteral("-"), figures.VerifySeconds, figures.VerifyBeforeMiB, figures.VerifyAfterMiB);
  {
    TNginx nginx(aStore, aFolder + "/nginx");
    run(nginx.BaseUrl(), figures.Seconds, figures.BeforeMiB, figures.AfterMiB);
    figures.SentBytes = nginx.ChunkBytesSent(&figures.Requests);
  }
  for (const QString& name : damage.Deleted)
    if (!QFileInfo::exists(InstallPathOf(copy, name)))
      Fail("the repair did not bring back " + name.toStdString());
  FolderDelete(copy);
  FolderDelete(aFolder + "/nginx");
  return figures;
}

TTable GoalsTable() {
  return TTable({{"measure", 0, true},
                 {"store"},
                 {"peer", 0, true},
                 {"peer figure"},
                 {"ratio"},
                 {"per round", 0, true},
                 {"goal"},
                 {"met"}});
}

std::string Met(bool aMet) {
  return aMet ? "yes" : "no";
}

void RepairRows(const TRepairFigures& aRepair, TTable& aGoals) {
  const qint64 fetched = aRepair.SentBytes + aRepair.ManifestBytes;
  const qint64 needed = aRepair.DamageBytes + aRepair.ManifestBytes;
  const double bytesRatio = double(fetched) / double(needed);
  const double over = aRepair.Seconds - aRepair.VerifySeconds;
  const double overMiB = aRepair.AfterMiB - aRepair.BeforeMiB;
  aGoals.Add(
      {"repair of r1 with its pak damaged in " + std::to_string(kRepairPakPlaces) + " places, " +
           std::to_string(kRepairDeleted) + " small files deleted, " +
           std::to_string(kRepairEdited) + " edited: bytes fetched (nginx's, for " +
           std::to_string(aRepair.Requests) + " chunks) + the manifest",
       MiBText(fetched, 2),
       "the chunks that hold the damage (" + std::to_string(aRepair.DamageChunks) +
           "), compressed, each once, + the manifest (" + MiBText(aRepair.ManifestBytes, 2) + ")",
       MiBText(needed, 2), Fixed(bytesRatio, 3) + "x", "-", "<= 1.2x", Met(bytesRatio <= 1.2)});
  aGoals.Add({"repair time (InstallVerify with the fetcher, nginx on loopback)",
              Fixed(aRepair.Seconds, 2) + " s",
              "InstallVerify without a fetcher, of the same damaged copy, first",
              Fixed(aRepair.VerifySeconds, 2) + " s", "+" + Fixed(over, 2) + " s", "-", "<= +2 s",
              Met(over <= 2.0)});
  aGoals.Add({"repair memory: peak above the peak before InstallVerify (" +
                  MiBText(aRepair.BeforeMiB * 1048576.0, 1) + "); without a fetcher",
              Fixed(overMiB, 1) + " MiB", "-",
              Fixed(aRepair.VerifyAfterMiB - aRepair.VerifyBeforeMiB, 1) + " MiB", "-", "-",
              "<= 64 MiB", Met(overMiB <= 64)});
}

// openssl's SHA-256 of every file below aRoot, two processes at a time.
double OpensslMeasure(const QString& aRoot) {
  return Measure({"sh", "-c",
                  "find \"$1\" -type f -print0 | xargs -0 -P2 -n 200 openssl dgst -sha256 "
                  ">/dev/null",
                  "sh", aRoot.toStdString()})
      .seconds;
}

// 7zz x of aArchive into aTarget and a sync, then the copy goes.
double UnpackMeasure(const QString& aArchive, const QString& aTarget) {
  Measure({"sync"});
  const double seconds = Measure({"7zz", "x", "-bd", "-y", "-bso0", aArchive.toStdString(),
                                  "-o" + aTarget.toStdString()})
                             .seconds +
                         Measure({"sync"}).seconds;
  FolderDelete(aTarget);
  return seconds;
}

// ---- A measurement copy of the chunker, with its sizes as parameters ----
//
// The store's cut rule (src/VX_Chunker.cpp) fixes its sizes: they belong to
// the store's format. This copy of it serves only to measure other sizes; the
// run checks that at the store's sizes it cuts as the store does. Its masks
// follow the average as the store's do: two bits more before it, two fewer
// after.

struct TChunkSizes {
  qsizetype Min = 0;
  qsizetype Average = 0;
  qsizetype Max = 0;
};

constexpr std::array<uint64_t, 256> GearCopy() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x4665726e76616c65;
  for (uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGearCopy = GearCopy();

qsizetype CutCopy(const uchar* aData, qsizetype aSize, const TChunkSizes& aSizes) {
  if (aSize <= aSizes.Min)
    return aSize;
  const int bits = std::countr_zero(static_cast<uint64_t>(aSizes.Average));
  const uint64_t hard = ~uint64_t{0} << (64 - (bits + 2));
  const uint64_t easy = ~uint64_t{0} << (64 - (bits - 2));
  const qsizetype end = std::min(aSize, aSizes.Max);
  const qsizetype middle = std::min(end, aSizes.Average);
  uint64_t hash = 0;
  qsizetype i = aSizes.Min - 64;
  for (; i < aSizes.Min; ++i)
    hash = (hash << 1) + kGearCopy[aData[i]];
  for (; i < middle; ++i) {
    hash = (hash << 1) + kGearCopy[aData[i]];
    if ((hash & hard) == 0)
      return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGearCopy[aData[i]];
    if ((hash & easy) == 0)
      return i + 1;
  }
  return end;
}

void ChunksReadCopy(QFile& aFile, const TChunkSizes& aSizes,
                    const std::function<void(QByteArrayView aChunk)>& aChunk) {
  QByteArray buffer(2 * aSizes.Max, Qt::Uninitialized);
  qsizetype start = 0;
  qsizetype filled = 0;
  bool ended = false;
  for (;;) {
    if (!ended && filled - start < aSizes.Max) {
      if (start > 0) {
        std::memmove(buffer.data(), buffer.constData() + start,
                     static_cast<size_t>(filled - start));
        filled -= start;
        start = 0;
      }
      while (filled < buffer.size()) {
        const qint64 got = aFile.read(buffer.data() + filled, buffer.size() - filled);
        if (got < 0)
          Fail("cannot read " + aFile.fileName().toStdString());
        if (got == 0) {
          ended = true;
          break;
        }
        filled += got;
      }
    }
    if (start == filled)
      return;
    const auto* data = reinterpret_cast<const uchar*>(buffer.constData()) + start;
    const qsizetype length = CutCopy(data, filled - start, aSizes);
    aChunk(QByteArrayView(buffer.constData() + start, length));
    start += length;
  }
}

// A build cut at aSizes: its manifest (digests left out: they do not change
// its size) and its chunks, each once, handed to aNew when aKnown lacks them.
TVXManifest BuildCut(const QString& aRoot, const TChunkSizes& aSizes, QSet<QByteArray>& aKnown,
                     const std::function<void(const QString& aName, QByteArrayView aChunk)>& aNew) {
  TVXManifest manifest;
  manifest.Version = QFileInfo(aRoot).fileName();
  QSet<QString> folders;
  TVXSha256 sha;
  for (const QString& name : FileNames(aRoot)) {
    for (QString folder = QFileInfo(name).path(); folder != QLatin1String(".");
         folder = QFileInfo(folder).path())
      folders.insert(folder.replace('/', '\\') + '\\');
    TVXManifestFile file;
    file.Name = QString(name).replace('/', '\\');
    file.Md5 = QString(32, '0');
    QFile in(aRoot + "/" + name);
    if (!in.open(QIODevice::ReadOnly))
      Fail("cannot read " + name.toStdString());
    ChunksReadCopy(in, aSizes, [&](QByteArrayView aChunk) {
      sha.Add(aChunk.data(), aChunk.size());
      const QByteArray hash = sha.Result();
      file.Size += aChunk.size();
      file.Chunks.append({hash, aChunk.size()});
      if (!aKnown.contains(hash)) {
        aKnown.insert(hash);
        aNew(name, aChunk);
      }
    });
    manifest.Files.append(file);
  }
  manifest.Folders = QStringList(folders.begin(), folders.end());
  manifest.Folders.sort();
  return manifest;
}

// ---- The choices ----

QString LevelStore(const QString& aDir, int aLevel) {
  return aDir + QStringLiteral("/store-level%1").arg(aLevel);
}

TTable LevelTable() {
  return TTable({{"build", 0, true},
                 {"zstd level", 0, true},
                 {"chunk data"},
                 {"against level " + std::to_string(kStoreLevel)},
                 {"StoreBuild CPU"},
                 {"StoreBuild + sync"},
                 {"unpack + SHA-256 of every chunk"},
                 {"StoreBuild peak memory"}});
}

// The rows of aTable for the build aBuild (aCase) stored at each zstd level,
// each into a store of its own made by LevelStore(aStores, level). The store
// at the store's own level stays when aKeepOurs.
void LevelsMeasure(const QString& aSelf, const QString& aBuild, const QString& aStores,
                   const std::string& aCase, bool aKeepOurs, TTable& aTable, const QString& aOut) {
  const size_t first = aTable.Rows();
  std::vector<qint64> bytes;
  for (const int level : kLevels) {
    std::fprintf(stderr, "%s at zstd level %d ...\n", aCase.c_str(), level);
    const QString published = LevelStore(aStores, level);
    const TStoreFigures figures =
        StoreMeasure(aSelf, aBuild, published, "r1", QString::number(level), aOut);
    const TVXManifest manifest = ManifestRead(published, "r1");
    QSet<QByteArray> unpacked;
    QElapsedTimer timer;
    timer.start();
    for (const TVXManifestFile& file : manifest.Files)
      for (const TVXManifestChunk& chunk : file.Chunks)
        if (!unpacked.contains(chunk.Hash)) {
          unpacked.insert(chunk.Hash);
          ChunkDecompress(ReadFile(published + "/" + ChunkRelPath(chunk.Hash)), chunk);
        }
    const double unpackSeconds = Seconds(timer);
    if (level != kStoreLevel || !aKeepOurs)
      FolderDelete(published);
    bytes.push_back(figures.Bytes);
    aTable.Add({bytes.size() == 1 ? aCase + ", " + MiBText(FilesBytes(aBuild), 1) : "",
                std::to_string(level) + (level == kStoreLevel ? " (the store's)" : ""),
                MiBText(figures.Bytes, 1), "", Fixed(figures.CpuSeconds, 2) + " s",
                Fixed(figures.Seconds, 2) + " s", Fixed(unpackSeconds, 2) + " s",
                Fixed(figures.PeakMiB, 1) + " MiB"});
  }
  const auto ours = std::find(kLevels.begin(), kLevels.end(), kStoreLevel) - kLevels.begin();
  for (size_t i = 0; i < bytes.size(); ++i)
    aTable.FixCell(first + i, 3, Ratio(double(bytes[i]), double(bytes[static_cast<size_t>(ours)])));
}

// Text and tables, as scripts, settings and translations are: data that
// compresses, where the game's assets are nearly all noise.
QByteArray TextData(TRandom& aRandom, qsizetype aSize) {
  static const char* const kWords[] = {"player ", "quest ",  "item ",   "health = ", "damage ",
                                       "level ",  "texture", "{\n",     "}\n",       "spawn ",
                                       "region ", "true\n",  "false\n", "sound ",    "  "};
  QByteArray data;
  data.reserve(aSize + 64);
  while (data.size() < aSize) {
    if (aRandom.Next() % 4 == 0)
      data += "record " + QByteArray::number(aRandom.Range(0, 99999)) + ", " +
              QByteArray::number(aRandom.Range(0, 9999)) + "\n";
    else
      data += kWords[aRandom.Next() % std::size(kWords)];
  }
  data.truncate(aSize);
  return data;
}

// A build of aScale times 5,000 files of 16 to 256 KiB of text: the level's
// choice on data it can make smaller.
void TextBuildWrite(const QString& aRoot, double aScale) {
  const int files = Scaled(5000, aScale);
  TRandom random(kGameSeed + 5);
  for (int i = 0; i < files; ++i)
    WriteFile(aRoot + "/" + GameName(i, Scaled(kGameFolders, aScale), "text"),
              TextData(random, random.SizeRange(16384, 262144)));
}

TTable SizeTable() {
  return TTable({{"min / average / max", 0, true},
                 {"r1 chunks"},
                 {"r1 manifest"},
                 {"r1 chunk data"},
                 {"r2 stores beyond r1"},
                 {"compressed"},
                 {"edits changed"},
                 {"ratio"},
                 {"small files"},
                 {"pak"}});
}

// The rows of aTable: what aDir's r2 stores beyond its r1 at each chunk size,
// by the measurement copy of the cut rule, which must cut as the store does
// at the store's sizes.
void SizesMeasure(const QString& aDir, const TBuilds& aBuilds, TTable& aTable) {
  const std::vector<TChunkSizes> sizes = {{64 * 1024, 256 * 1024, 1024 * 1024},
                                          {kVXChunkMin, kVXChunkAverage, kVXChunkMax},
                                          {1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024}};
  const QString storeR1Folder = LevelStore(aDir, kStoreLevel);
  const TVXManifest storeR1 = ManifestRead(storeR1Folder, "r1");
  const qint64 storeR1Bytes = FilesBytes(storeR1Folder + "/store/chunks");
  for (const TChunkSizes& size : sizes) {
    const auto label = [](qsizetype aBytes) {
      return aBytes >= 1048576 ? std::to_string(aBytes / 1048576) + "M"
                               : std::to_string(aBytes / 1024) + "K";
    };
    const std::string name =
        label(size.Min) + " / " + label(size.Average) + " / " + label(size.Max);
    std::fprintf(stderr, "chunk sizes %s ...\n", name.c_str());
    QSet<QByteArray> known;
    qint64 r1Data = 0;
    const TVXManifest first =
        BuildCut(BuildDir(aDir, 0), size, known, [&](const QString&, QByteArrayView aChunk) {
          r1Data += ChunkCompress(aChunk).size();
        });
    qint64 chunks = 0;
    for (const TVXManifestFile& file : first.Files)
      chunks += file.Chunks.size();
    if (size.Min == kVXChunkMin && size.Average == kVXChunkAverage && size.Max == kVXChunkMax) {
      // The copy must cut as the store does.
      for (qsizetype i = 0; i < first.Files.size(); ++i)
        if (first.Files[i].Chunks != storeR1.Files.at(i).Chunks)
          Fail("the measurement copy of the cut rule cuts " + first.Files[i].Name.toStdString() +
               " otherwise than the store");
      if (r1Data != storeR1Bytes)
        Fail("the measurement copy's chunk data differs from the store's");
    }
    qint64 beyond = 0;
    qint64 beyondPak = 0;
    qint64 beyondCompressed = 0;
    BuildCut(BuildDir(aDir, 1), size, known, [&](const QString& aName, QByteArrayView aChunk) {
      beyond += aChunk.size();
      if (aName == kPak)
        beyondPak += aChunk.size();
      beyondCompressed += ChunkCompress(aChunk).size();
    });
    const qint64 changed = aBuilds.SmallChanged[1] + aBuilds.PakChanged[1];
    aTable.Add({name, std::to_string(chunks), MiBText(ManifestText(first).size(), 2),
                MiBText(r1Data, 1), MiBText(beyond, 1), MiBText(beyondCompressed, 1),
                MiBText(changed, 2), Fixed(double(beyond) / double(changed), 1) + "x",
                Fixed(double(beyond - beyondPak) / double(aBuilds.SmallChanged[1]), 1) + "x",
                Fixed(double(beyondPak) / double(aBuilds.PakChanged[1]), 1) + "x"});
  }

  FolderDelete(storeR1Folder);
}

// ---- The whole run ----

int RunAll(const QString& aSelf) {
  const double scale = Scale();
  const int rounds = Rounds();
  const QString folder = TempFolderMake(QStringLiteral("bench-store"));
  const QString out = folder + "/figures.txt";
  const QString only = qEnvironmentVariable("BENCH_STORE_ONLY");
  if (!only.isEmpty() && only != QLatin1String("repair"))
    Fail("BENCH_STORE_ONLY takes only \"repair\"");
  const bool repairOnly = !only.isEmpty();
  std::fprintf(stderr, "generating %s of the game at scale %g in %s ...\n",
               repairOnly ? "one build" : "three builds", scale, qPrintable(folder));
  const TBuilds builds = BuildsWrite(folder, scale, repairOnly ? 1 : 3);
  const QString r1 = BuildDir(folder, 0);
  const QString r2 = BuildDir(folder, 1);
  const QString r3 = BuildDir(folder, 2);
  const qint64 r1Bytes = FilesBytes(r1);
  const QString store = folder + "/store";

  if (repairOnly) {
    std::fprintf(stderr, "storing r1 ...\n");
    StoreMeasure(aSelf, r1, store, "r1", "store", out);
    const TRepairFigures repair = RepairMeasure(aSelf, folder, r1, store, out);
    TTable goals = GoalsTable();
    RepairRows(repair, goals);
    std::printf("Game scale %g (BENCH_STORE_SCALE): %d files of %s and a %s pak; the repair "
                "only (BENCH_STORE_ONLY), one run\n\n",
                scale, builds.Files, MiBText(r1Bytes - builds.PakBytes, 0).c_str(),
                MiBText(builds.PakBytes, 0).c_str());
    goals.Print();
    TempFolderRelease(folder, "BENCH_STORE_KEEP");
    return 0;
  }

  std::fprintf(stderr, "packing r1 with 7zz a -mx5 ...\n");
  const QString archive = folder + "/r1.7z";
  const double packSeconds =
      Measure({"7zz", "a", "-bd", "-mx5", archive.toStdString(), (r1 + "/*").toStdString()},
              (folder + "/7zz.log").toStdString())
          .seconds;
  const qint64 archiveBytes = QFileInfo(archive).size();

  // ---- Publish, in rounds; the first round's store takes r3 too ----
  std::vector<double> unpackTimes;
  std::vector<double> freshTimes;
  std::vector<double> nextTimes;
  std::vector<double> freshCpu;
  std::vector<double> nextCpu;
  std::string freshRounds;
  std::string nextRounds;
  TStoreFigures stored[3];
  double storePeakMiB = 0;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "publish, round %d of %d ...\n", round + 1, rounds);
    const QString published = round == 0 ? store : folder + "/store-again";
    unpackTimes.push_back(UnpackMeasure(archive, folder + "/unpacked"));
    const TStoreFigures fresh = StoreMeasure(aSelf, r1, published, "r1", "store", out);
    const TStoreFigures next = StoreMeasure(aSelf, r2, published, "r2", "store", out);
    freshTimes.push_back(fresh.Seconds);
    nextTimes.push_back(next.Seconds);
    freshCpu.push_back(fresh.CpuSeconds);
    nextCpu.push_back(next.CpuSeconds);
    freshRounds += (freshRounds.empty() ? "" : " ") + Ratio(fresh.Seconds, unpackTimes.back());
    nextRounds += (nextRounds.empty() ? "" : " ") + Ratio(next.Seconds, unpackTimes.back());
    storePeakMiB = std::max({storePeakMiB, fresh.PeakMiB, next.PeakMiB});
    if (round == 0) {
      stored[0] = fresh;
      stored[1] = next;
      stored[2] = StoreMeasure(aSelf, r3, published, "r3", "store", out);
    } else {
      FolderDelete(published);
    }
  }

  // ---- The store of three builds against its distinct chunks ----
  TTable buildTable({{"build", 0, true},
                     {"files"},
                     {"bytes"},
                     {"edits changed"},
                     {"new chunks"},
                     {"their bytes"},
                     {"compressed"},
                     {"manifest"}});
  QSet<QByteArray> seen;
  qint64 ideal = 0;
  for (int build = 0; build < 3; ++build) {
    const QString version = QStringLiteral("r%1").arg(build + 1);
    const TVXManifest manifest = ManifestRead(store, version);
    qint64 newChunks = 0;
    qint64 newRaw = 0;
    qint64 newCompressed = 0;
    qint64 bytes = 0;
    for (const TVXManifestFile& file : manifest.Files) {
      bytes += file.Size;
      for (const TVXManifestChunk& chunk : file.Chunks) {
        if (seen.contains(chunk.Hash))
          continue;
        seen.insert(chunk.Hash);
        ++newChunks;
        newRaw += chunk.Size;
        newCompressed += QFileInfo(store + "/" + ChunkRelPath(chunk.Hash)).size();
      }
    }
    if (newChunks != stored[build].Chunks || newCompressed != stored[build].Bytes)
      Fail("StoreBuild of " + version.toStdString() + " wrote other chunks than it added");
    ideal += newCompressed;
    const size_t b = static_cast<size_t>(build);
    buildTable.Add({version.toStdString(), std::to_string(manifest.Files.size()), MiBText(bytes, 1),
                    build == 0 ? "-" : MiBText(builds.SmallChanged[b] + builds.PakChanged[b], 2),
                    std::to_string(newChunks), MiBText(newRaw, 1), MiBText(newCompressed, 1),
                    MiBText(QFileInfo(store + "/" + ManifestRelPath(version)).size(), 2)});
  }
  qint64 chunkFiles = 0;
  for (QDirIterator it(store + "/store/chunks", QDir::Files, QDirIterator::Subdirectories);
       it.hasNext(); it.next())
    ++chunkFiles;
  if (chunkFiles != seen.size())
    Fail("the store holds " + std::to_string(chunkFiles) + " chunk files for " +
         std::to_string(seen.size()) + " distinct chunks");
  const qint64 storeDisk = DiskUse(store);
  const qint64 storeFiles = FilesBytes(store);

  // ---- Verify, in rounds ----
  const QString manifestR1 = store + "/" + ManifestRelPath("r1");
  std::vector<double> verifyOurs;
  std::vector<double> verifyPeer;
  std::vector<double> verifyAlone;
  std::vector<double> changedOurs;
  std::vector<double> changedPeer;
  std::string verifyRounds;
  std::string changedRounds;
  double verifyOverMiB = 0;
  double verifyBaseMiB = 0;
  double changedOverMiB = 0;
  OpensslMeasure(r1); // both start from a page cache that holds the builds
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "verify, round %d of %d ...\n", round + 1, rounds);
    verifyPeer.push_back(OpensslMeasure(r1));
    const TVerifyFigures intact = VerifyMeasure(aSelf, r1, manifestR1, out);
    if (intact.Differing != 0 || intact.BytesRead != r1Bytes)
      Fail("r1 does not verify against its own manifest");
    verifyOurs.push_back(intact.Seconds);
    verifyAlone.push_back(intact.VerifySeconds);
    verifyRounds += (verifyRounds.empty() ? "" : " ") + Ratio(intact.Seconds, verifyPeer.back());
    verifyOverMiB = std::max(verifyOverMiB, intact.AfterMiB - intact.BeforeMiB);
    verifyBaseMiB = intact.BeforeMiB;
    changedPeer.push_back(OpensslMeasure(r2));
    const TVerifyFigures changed = VerifyMeasure(aSelf, r2, manifestR1, out);
    if (changed.Differing != (builds.Files + kEditedEvery - 1) / kEditedEvery + 1)
      Fail("r2 against r1's manifest: " + std::to_string(changed.Differing) + " files differ");
    changedOurs.push_back(changed.Seconds);
    changedRounds +=
        (changedRounds.empty() ? "" : " ") + Ratio(changed.Seconds, changedPeer.back());
    changedOverMiB = std::max(changedOverMiB, changed.AfterMiB - changed.BeforeMiB);
  }

  // ---- The repair of r1, damaged, from the store ----
  const TRepairFigures repair = RepairMeasure(aSelf, folder, r1, store, out);

  // ---- The choices, on these builds or smaller ones ----
  const double choiceScale = ChoiceScale(scale);
  QString choice = folder;
  TBuilds choiceBuilds = builds;
  TTable levelTable = LevelTable();
  TTable sizeTable = SizeTable();
  if (choiceScale > 0 && choiceScale != scale) {
    choice = folder + "/choice";
    std::fprintf(stderr, "generating three builds at scale %g for the choices ...\n", choiceScale);
    choiceBuilds = BuildsWrite(choice, choiceScale);
  }
  if (choiceScale > 0) {
    LevelsMeasure(aSelf, BuildDir(choice, 0), choice, "the game's r1", true, levelTable, out);
    TextBuildWrite(choice + "/text", choiceScale);
    LevelsMeasure(aSelf, choice + "/text", choice + "/text-store", "text and tables", false,
                  levelTable, out);
    SizesMeasure(choice, choiceBuilds, sizeTable);
  }

  // ---- The tables ----
  const auto yes = Met;
  const double verifyRatio = Median(verifyOurs) / Median(verifyPeer);
  const double freshRatio = Median(freshTimes) / Median(unpackTimes);
  const double nextRatio = Median(nextTimes) / Median(unpackTimes);
  const double storeRatio = double(storeDisk) / double(ideal);
  const double archiveRatio = double(stored[0].Bytes) / double(archiveBytes);
  TTable goals = GoalsTable();
  goals.Add({"verify of r1 (VerifyInstall, whole process; " + Fixed(Median(verifyAlone), 2) +
                 " s in VerifyInstall)",
             Fixed(Median(verifyOurs), 2) + " s",
             "openssl dgst -sha256 of every file, two at a time",
             Fixed(Median(verifyPeer), 2) + " s", Fixed(verifyRatio, 2) + "x", verifyRounds,
             "<= 1.0x", yes(verifyRatio <= 1.0)});
  goals.Add({"verify of r2 against r1's manifest (its changed files cut anew)",
             Fixed(Median(changedOurs), 2) + " s", "the same, of r2",
             Fixed(Median(changedPeer), 2) + " s",
             Fixed(Median(changedOurs) / Median(changedPeer), 2) + "x", changedRounds, "-", "-"});
  goals.Add({"verify memory: peak above the peak before VerifyInstall (" +
                 MiBText(verifyBaseMiB * 1048576.0, 1) + "), r1 / r2",
             Fixed(verifyOverMiB, 1) + " / " + Fixed(changedOverMiB, 1) + " MiB", "-", "-", "-",
             "-", "<= 64 MiB", yes(std::max(verifyOverMiB, changedOverMiB) <= 64)});
  goals.Add({"store of r1, r2, r3 on disk (du), against its distinct chunks' compressed size",
             MiBText(storeDisk, 1), "the chunks' bytes, each once", MiBText(ideal, 1),
             Fixed(storeRatio, 3) + "x", "-", "<= 1.1x", yes(storeRatio <= 1.1)});
  goals.Add({"r1's chunk data (zstd " + std::to_string(kStoreLevel) + ")",
             MiBText(stored[0].Bytes, 1), "7zz a -mx5 of r1 (" + Fixed(packSeconds, 1) + " s)",
             MiBText(archiveBytes, 1), Fixed(archiveRatio, 3) + "x", "-", "<= 1.15x",
             yes(archiveRatio <= 1.15)});
  goals.Add({"StoreBuild of r1 into an empty store, + sync (its CPU " + Fixed(Median(freshCpu), 2) +
                 " s)",
             Fixed(Median(freshTimes), 2) + " s", "7zz x of r1's 7z, + sync",
             Fixed(Median(unpackTimes), 2) + " s", Fixed(freshRatio, 2) + "x", freshRounds,
             "<= 1.5x", yes(freshRatio <= 1.5)});
  goals.Add(
      {"StoreBuild of r2 into r1's store, + sync (its CPU " + Fixed(Median(nextCpu), 2) + " s)",
       Fixed(Median(nextTimes), 2) + " s", "the same", Fixed(Median(unpackTimes), 2) + " s",
       Fixed(nextRatio, 2) + "x", nextRounds, "<= 1.5x", yes(nextRatio <= 1.5)});
  RepairRows(repair, goals);

  std::printf("Game scale %g (BENCH_STORE_SCALE): %d files of %s and a %s pak; r2 and r3 each "
              "edit every %dth small file and the pak in %d places; %d round(s) "
              "(BENCH_STORE_ROUNDS), medians\n\n",
              scale, builds.Files, MiBText(r1Bytes - builds.PakBytes, 0).c_str(),
              MiBText(builds.PakBytes, 0).c_str(), kEditedEvery, Scaled(kGamePakEdits, scale),
              rounds);
  goals.Print();
  std::printf("\nThe store of three builds: %s in %lld chunk files and 3 manifests, %s on disk; "
              "StoreBuild's peak memory %s\n\n",
              MiBText(storeFiles, 1).c_str(), static_cast<long long>(chunkFiles),
              MiBText(storeDisk, 1).c_str(), MiBText(storePeakMiB * 1048576.0, 1).c_str());
  buildTable.Print();
  if (choiceScale > 0) {
    std::printf("\nzstd level, at scale %g (BENCH_STORE_CHOICE_SCALE), one run each: the game's "
                "r1, and a build of text; CPU is the StoreBuild process's own, user + system\n\n",
                choiceScale);
    levelTable.Print();
    std::printf("\nChunk sizes, on the same game (a measurement copy of the cut rule; the store's "
                "are 256K / 1M / 4M): what r2 stores beyond r1 against the bytes its edits "
                "changed\n\n");
    sizeTable.Print();
  }
  TempFolderRelease(folder, "BENCH_STORE_KEEP");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  return Main(argc, argv, RunAll,
              {{QStringLiteral("verify"), 3, VerifyRun},
               {QStringLiteral("store"), 5, StoreRun},
               {QStringLiteral("repair"), 4, RepairRun}},
              "bench_store [verify ROOT MANIFEST OUT | store BUILD PUBLISHED VERSION LEVEL OUT | "
              "repair ROOT MANIFEST BASEURL OUT]");
}
