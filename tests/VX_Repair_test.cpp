// A damaged install rebuilt to its build from the chunks it still holds and
// a store; a store that serves a wrong chunk changes nothing.
#include "VX_Repair.h"

#include "TestSupport.h"
#include "VX_ChunkStore.h"
#include "VX_PatchScript.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

namespace {

// Relative names ("name/" for a folder) -> content.
std::map<QString, QByteArray> TreeOf(const QString& aRoot) {
  std::map<QString, QByteArray> tree;
  // Folders are listed as well as files, so an empty one such as saves still counts in a
  // comparison, and hidden entries cannot slip through.
  QDirIterator it(aRoot, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    const QString name = QDir(aRoot).relativeFilePath(info.filePath());
    // The work folder lies inside the install, so its entries would otherwise count as differences
    // from the original.
    if (name.startsWith(QLatin1String(kVXWorkFolder)))
      continue;
    // The slash gives a folder another key than a file of the same name: "saves/" replaced by a
    // file "saves" shows as a difference, although both could be empty.
    tree[info.isDir() ? name + '/' : name] =
        info.isDir() ? QByteArray() : FileLoad(info.filePath());
  }
  return tree;
}

class VXRepair : public ::testing::Test {
protected:
  void SetUp() override {
    Build(fOriginal.path());
    ASSERT_FALSE(HasFatalFailure());
    fManifest = StoreBuild(fOriginal.path(), fStore.path(), QStringLiteral("r101"));
  }
  // Writes the original and each game copy from the same fPak, so before any damage the trees are
  // equal.
  void Build(const QString& aRoot) {
    FileWriteWhole(aRoot + QStringLiteral("/data/big.pak"), fPak);
    FileWriteWhole(aRoot + QStringLiteral("/data/maps/forest.map"), "forest");
    FileWriteWhole(aRoot + QStringLiteral("/config.ini"), "[video]\nfull=1\n");
    FileWriteWhole(aRoot + QStringLiteral("/version"), "r101\r\n");
    QDir().mkpath(aRoot + QStringLiteral("/saves"));
  }
  QByteArray Fetch(const TVXManifestChunk& aChunk) {
    // Counts the chunk's size from the manifest, not the size of the stored file, to match what
    // BytesFetched reports.
    fFetched += aChunk.Size;
    return ChunkDecompress(FileLoad(QDir(fStore.path()).filePath(ChunkRelPath(aChunk.Hash))),
                           aChunk);
  }

  const QByteArray fPak = RandomBytes(12 * 1024 * 1024, 1);
  QTemporaryDir fOriginal;
  QTemporaryDir fStore;
  TVXManifest fManifest;
  qint64 fFetched = 0;
};

} // namespace

TEST_F(VXRepair, EachDamageIsRepairedToTheBuildFetchingOnlyWhatIsGone) {
  const std::pair<const char*, std::function<void(const QDir&)>> damages[] = {
      {"bytes flipped in the pak",
       [](const QDir& aGame) {
         QFile file(aGame.filePath(QStringLiteral("data/big.pak")));
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         // Overwrites four bytes in the middle without changing the file's length, so only its
         // content gives the damage away.
         file.seek(6 * 1024 * 1024);
         file.write("XXXX");
       }},
      {"a file deleted",
       [](const QDir& aGame) { QFile::remove(aGame.filePath(QStringLiteral("version"))); }},
      {"a folder deleted",
       [](const QDir& aGame) { QDir(aGame.filePath(QStringLiteral("data"))).removeRecursively(); }},
      {"a file truncated",
       [](const QDir& aGame) {
         FileWriteWhole(aGame.filePath(QStringLiteral("config.ini")), "[vi");
       }},
      {"a file replaced by a folder of leftovers",
       [](const QDir& aGame) {
         // The file has to go first, since a folder cannot be created under a name that is taken.
         QFile::remove(aGame.filePath(QStringLiteral("config.ini")));
         FileWriteWhole(aGame.filePath(QStringLiteral("config.ini/old.log.txt")), "log");
       }},
      {"a folder replaced by a file",
       [](const QDir& aGame) {
         QDir(aGame.filePath(QStringLiteral("saves"))).removeRecursively();
         FileWriteWhole(aGame.filePath(QStringLiteral("saves")), "in the way");
       }},
      {"a config edited",
       [](const QDir& aGame) {
         // As long as the original, 15 bytes, so a check of sizes alone would miss the edit.
         FileWriteWhole(aGame.filePath(QStringLiteral("config.ini")), "[video]\nfull=0\n");
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    QTemporaryDir game;
    Build(game.path());
    damage(QDir(game.path()));
    // A failed ASSERT inside a damage leaves only its lambda; this stops the test too.
    ASSERT_FALSE(HasFatalFailure());
    // The fixture is shared by all the damages, so the count restarts for each.
    fFetched = 0;
    const TVXVerifyReport report = VerifyInstall(game.path(), fManifest);
    ASSERT_FALSE(report.Intact());
    const TVXRepairResult result =
        RepairInstall(game.path(), fManifest, report,
                      [&](const TVXManifestChunk& aChunk) { return Fetch(aChunk); });
    // Equal maps rule out missing, altered and extra entries alike, so leftovers such as
    // config.ini/old.log.txt must be gone too.
    EXPECT_EQ(TreeOf(game.path()), TreeOf(fOriginal.path()));
    EXPECT_TRUE(VerifyInstall(game.path(), fManifest).Intact());
    EXPECT_EQ(result.BytesFetched, fFetched);
    // Of the pak, only the damaged chunk travels.
    if (QLatin1String(name) == QLatin1String("bytes flipped in the pak")) {
      // The pak has 12 MiB: with at most 4 MiB fetched, over 8 MiB must come from the damaged
      // install itself.
      EXPECT_GT(result.BytesCopied, 8 * 1024 * 1024);
      EXPECT_LE(fFetched, 4 * 1024 * 1024);
    }
    EXPECT_FALSE(QFile::exists(TVXWorkArea(game.path()).JournalPath()));
  }
}

TEST_F(VXRepair, AWrongChunkFromTheStoreChangesNothing) {
  QTemporaryDir game;
  Build(game.path());
  // With the pak gone, its chunks have to come from the store, including the wrong one.
  QFile::remove(game.filePath(QStringLiteral("data/big.pak")));
  FileWriteWhole(game.filePath(QStringLiteral("config.ini")), "edited");
  ASSERT_FALSE(HasFatalFailure());
  const auto before = TreeOf(game.path());
  const TVXVerifyReport report = VerifyInstall(game.path(), fManifest);
  // The store's copy of one chunk was replaced by another's.
  const TVXManifestChunk& victim = fManifest.Files[1].Chunks[1]; // data\big.pak
  // The chunks are picked by position, so this pins the position to the pak.
  ASSERT_EQ(fManifest.Files[1].Name, QStringLiteral("data\\big.pak"));
  const QString victimPath = QDir(fStore.path()).filePath(ChunkRelPath(victim.Hash));
  FileWriteAtomic(
      victimPath,
      FileLoad(QDir(fStore.path()).filePath(ChunkRelPath(fManifest.Files[1].Chunks[0].Hash))));
  const QString error = ErrorTextOf([&] {
    RepairInstall(game.path(), fManifest, report,
                  [&](const TVXManifestChunk& aChunk) { return Fetch(aChunk); });
  });
  EXPECT_EQ(error,
            QStringLiteral("Chunk %1 is damaged").arg(QString::fromLatin1(victim.Hash.toHex())));
  // The edited config.ini stays edited as well: one bad chunk holds back the whole repair, not
  // just the pak.
  EXPECT_EQ(TreeOf(game.path()), before);
  EXPECT_EQ(QDir(TVXWorkArea(game.path()).Path()).entryList(QDir::Files), QStringList{});
}
