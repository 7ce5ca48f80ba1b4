// One whole patcher run of any archive, as a local bundle from r1 to r2,
// against a small game folder at r1 inside the sandbox, then the next start's
// recovery. Nothing outside the game folder may change, and the run ends in
// exactly one of done or fail.
#include "FuzzSupport.h"
#include "VX_Bundles.h"
#include "VX_Error.h"
#include "VX_Patcher.h"
#include "VX_ServerAPI.h"
#include "VX_WorkArea.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace {

const QString kArchiveName = QStringLiteral("Fernvale Alpha r1-r2.zip");

// The game at r1 (fuzz/game-r1), afresh for every run.
void GameReset(const QString& aGame) {
  QDir(aGame).removeRecursively();
  const QString source = QStringLiteral(VX_FUZZ_DIR "/game-r1");
  QDirIterator it(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      FuzzFail(QStringLiteral("cannot read %1").arg(path));
    FuzzFileWrite(aGame + QLatin1Char('/') + QDir(source).relativeFilePath(path), file.readAll());
  }
  FuzzLibraryInstall(aGame);
}

QByteArray FileRead(const QString& aPath) {
  QFile file(aPath);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const QString game = FuzzSandbox() + QStringLiteral("/game");
  GameReset(game);
  FuzzLibraryPreload(game);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const QString sandbox = FuzzSandbox();
  const QString game = sandbox + QStringLiteral("/game");
  const QString store = sandbox + QStringLiteral("/store");
  const QString sentinel = sandbox + QStringLiteral("/sentinel");
  static const bool prepared = [&] {
    FuzzFileWrite(sentinel, QByteArrayLiteral("untouched"));
    return QDir().mkpath(store);
  }();
  (void)prepared;
  static TVXServerAPI api(QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("Launcher"));

  const QString previous = QDir::currentPath();
  GameReset(game);
  QDir::setCurrent(game);
  const QByteArray data = FuzzBytes(aData, aSize);
  const QString archive = store + QLatin1Char('/') + kArchiveName;
  FuzzFileWrite(archive, data);

  TVXBundle bundle;
  bundle.Location = blLocal;
  bundle.Filename = kArchiveName;
  bundle.Size = static_cast<int32_t>(aSize);
  bundle.Url2 = archive;
  bundle.Version = TVXGameVersion::NewFromString(QStringLiteral("r1-r2"));
  TVXPatchChain chain;
  chain.append(&bundle);
  int ends = 0;
  {
    // No application object: the callbacks run on the patcher's own thread.
    TVXPatcher patcher(
        game, &api, &chain, [](const QString&, float) {}, [&] { ++ends; },
        [&](const QString&) { ++ends; });
    patcher.WaitServing();
  }
  FuzzCheck(ends == 1, QStringLiteral("%1 end callbacks").arg(ends));
  // The next start finishes what the run left, under the same watch.
  try {
    TVXWorkArea(game).Recover();
  } catch (const EVXError&) {
  }
  QDir::setCurrent(previous);
  FuzzCheck(FuzzEntries(sandbox) == QStringList({QStringLiteral("game"), QStringLiteral("sentinel"),
                                                 QStringLiteral("store")}),
            QStringLiteral("written beside the game folder"));
  FuzzCheck(FileRead(sentinel) == "untouched", QStringLiteral("sentinel changed"));
  FuzzCheck(FuzzEntries(store) == QStringList({kArchiveName}) && FileRead(archive) == data,
            QStringLiteral("archive folder changed"));
  return 0;
}
