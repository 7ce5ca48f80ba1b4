// The C++ side of bench/install.sh, which runs the benchmark itself: the game
// of bench/BenchGame.h in a series of releases, the store's need between two
// of them, and the launcher's update of a player behind.
//
//   bench_install builds DIR SCALE COUNT
//                       DIR/r100 .. DIR/r<99+COUNT>, each with its "version"
//                       file; each release after r100 edits a hundredth of
//                       the small files, adds half a hundredth, deletes a
//                       quarter of one, edits the pak in 30 places and the exe
//                       in a few (the game at SCALE of BenchGame.h)
//   bench_install need PUBLISHED FROM TO
//                       what the store's way from FROM to TO downloads:
//                       "<unpacked bytes> <packed bytes> <chunks>", the
//                       chunks of TO's manifest that FROM's lacks, each once
//   bench_install update URL GAMEDIR
//                       the launcher's version check and update of GAMEDIR
//                       from the server at URL, as the window drives them; its
//                       log lines, then "seconds <s>"
#include "BenchGame.h"
#include "BenchSupport.h"
#include "VX_ChunkStore.h"
#include "VX_HDiffPatch.h"
#include "VX_Install.h"
#include "VX_Launcher.h"
#include "VX_Manifest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <unistd.h>

#include <cstdio>
#include <optional>

namespace {

using namespace Bench;

constexpr int kFirstRevision = 100;
// What each release changes, at scale 1 (of 20,000 files and a 1 GiB pak).
constexpr int kReleaseEdited = 200;
constexpr int kReleaseAdded = 100;
constexpr int kReleaseDeleted = 50;
constexpr int kReleasePakEdits = 30;
constexpr double kExeBytes = 64.0 * 1048576;

const QString kPak = QStringLiteral("Content/Paks/game.pak");
const QString kExe = QStringLiteral("Fernvale.exe");

// Unchanged files are hard links to the previous build's: the builds share
// their disk space, and a changed file is written under a new inode.
void Link(const QString& aFrom, const QString& aTo) {
  QDir().mkpath(QFileInfo(aTo).absolutePath());
  if (::link(QFile::encodeName(aFrom).constData(), QFile::encodeName(aTo).constData()) != 0)
    Fail("cannot link " + aTo.toStdString());
}

int BuildsWrite(const QString& aDir, double aScale, int aCount) {
  const int files = Scaled(kGameFiles, aScale);
  const int folders = Scaled(kGameFolders, aScale);
  const auto mean = static_cast<qsizetype>(kGameSmallBytes * aScale / files);
  QStringList names;
  const auto revisionDir = [&](int aRevision) { return aDir + "/r" + QString::number(aRevision); };
  const auto versionWrite = [&](int aRevision) {
    WriteFile(revisionDir(aRevision) + "/version", "r" + QByteArray::number(aRevision) + "\r\n");
  };
  const QString first = revisionDir(kFirstRevision);
  for (int i = 0; i < files; ++i) {
    names << GameName(i, folders, "asset");
    WriteFile(first + "/" + names.last(), GameFile(kGameSeed, i, mean));
  }
  TRandom random(kGameSeed + 5);
  BigFileWrite(first + "/" + kPak, static_cast<qint64>(kGamePakBytes * aScale), random, MakeData);
  WriteFile(first + "/" + kExe, MakeData(random, static_cast<qsizetype>(kExeBytes * aScale)));
  versionWrite(kFirstRevision);

  int nextAdded = 0;
  for (int release = 1; release < aCount; ++release) {
    const QString old = revisionDir(kFirstRevision + release - 1);
    const QString build = revisionDir(kFirstRevision + release);
    // Each release touches other files: a stride through the list from an
    // offset of its own.
    const int edited = Scaled(kReleaseEdited, aScale);
    const int deleted = Scaled(kReleaseDeleted, aScale);
    QSet<qsizetype> editedAt;
    QSet<qsizetype> deletedAt;
    for (int i = 0; i < edited; ++i)
      editedAt.insert((release * 7 + i * (names.size() / edited)) % names.size());
    for (int i = 0; i < deleted; ++i) {
      const qsizetype at = (release * 13 + 3 + i * (names.size() / deleted)) % names.size();
      if (!editedAt.contains(at))
        deletedAt.insert(at);
    }
    QStringList kept;
    for (qsizetype i = 0; i < names.size(); ++i) {
      const QString& name = names[i];
      if (deletedAt.contains(i))
        continue;
      kept << name;
      if (editedAt.contains(i))
        WriteFile(build + "/" + name, Edit(random, ReadFile(old + "/" + name)));
      else
        Link(old + "/" + name, build + "/" + name);
    }
    for (int i = 0; i < Scaled(kReleaseAdded, aScale); ++i, ++nextAdded) {
      kept << GameName(nextAdded, folders, "added");
      WriteFile(build + "/" + kept.last(), GameFile(kGameSeed + 2, nextAdded, mean));
    }
    names = kept;
    BigFileEdit(old + "/" + kPak, build + "/" + kPak, kReleasePakEdits, random, MakeData);
    WriteFile(build + "/" + kExe, Edit(random, ReadFile(old + "/" + kExe)));
    versionWrite(kFirstRevision + release);
  }
  return 0;
}

TVXManifest ManifestRead(const QString& aPublished, const QString& aVersion) {
  return ManifestParse(
      ReadFile(aPublished + "/index.php/apps/reruvudevize/api/1.0/" + ManifestRelPath(aVersion)));
}

int NeedPrint(const QString& aPublished, const QString& aFrom, const QString& aTo) {
  const TVXManifest from = ManifestRead(aPublished, aFrom);
  const TVXManifest to = ManifestRead(aPublished, aTo);
  QSet<QByteArray> held;
  for (const TVXManifestFile& file : from.Files)
    for (const TVXManifestChunk& chunk : file.Chunks)
      held.insert(chunk.Hash);
  qint64 packed = 0;
  int chunks = 0;
  for (const TVXManifestFile& file : to.Files)
    for (const TVXManifestChunk& chunk : file.Chunks) {
      if (held.contains(chunk.Hash))
        continue;
      held.insert(chunk.Hash);
      packed +=
          QFileInfo(aPublished + "/index.php/apps/reruvudevize/api/1.0/" + ChunkRelPath(chunk.Hash))
              .size();
      ++chunks;
    }
  std::printf("%lld %lld %d\n", static_cast<long long>(StoreDownloadSize(to, &from)),
              static_cast<long long>(packed), chunks);
  return 0;
}

int UpdateRun(const QString& aUrl, const QString& aGame) {
  // The patcher loads the diff library from the game folder.
  const QString library = aGame + "/" + QLatin1String(kVXHDiffLibraryName);
  if (!QFileInfo::exists(library) &&
      !QFile::copy(QCoreApplication::applicationDirPath() + "/" + kVXHDiffLibraryName, library))
    Fail("cannot copy the diff library");
  QDir::setCurrent(aGame);
  QElapsedTimer timer;
  timer.start();
  TVXLauncher launcher(aUrl);
  std::optional<int> result;
  const auto finish = [&](int aCode) {
    result = aCode;
    QCoreApplication::exit(aCode);
  };
  const auto line = [](const QString& aText) {
    std::printf("%s\n", aText.toUtf8().constData());
    std::fflush(stdout);
  };
  launcher.VersionCheck(line, [&] {
    const TVXPatchChainType type = launcher.PatchChain().ChainType();
    if (type != pcCanPatch && type != pcFromStore) {
      line(QStringLiteral("bench: nothing to update (plan %1)").arg(int(type)));
      finish(1);
      return;
    }
    launcher.UpdateGame(
        [&](const QString& aText, float) {
          if (!aText.isEmpty())
            line(aText);
        },
        [&] { finish(0); },
        [&](const QString& aText) {
          line("bench: failed: " + aText);
          finish(1);
        });
  });
  const int code = result ? *result : QCoreApplication::exec();
  std::printf("seconds %.3f\n", static_cast<double>(timer.elapsed()) / 1000.0);
  return code;
}

} // namespace

int main(int argc, char** argv) {
  return Main(
      argc, argv, [](const QString&) -> int { Fail("run bench/install.sh"); },
      {{"builds", 3,
        [](const QStringList& aArgs) {
          return BuildsWrite(aArgs[0], aArgs[1].toDouble(), aArgs[2].toInt());
        }},
       {"need", 3,
        [](const QStringList& aArgs) { return NeedPrint(aArgs[0], aArgs[1], aArgs[2]); }},
       {"update", 2, [](const QStringList& aArgs) { return UpdateRun(aArgs[0], aArgs[1]); }}},
      "bench_install builds DIR SCALE COUNT | need PUBLISHED FROM TO | update URL GAMEDIR");
}
