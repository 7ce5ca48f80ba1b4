// An install checked against its manifest, damaged in each way a player's
// disk or hands can damage it: what is found, and the intact chunks it still
// holds for a repair to copy.
#include "VX_Verify.h"

#include "TestSupport.h"
#include "VX_ChunkStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {

// One row of the table below. Apply damages a freshly built game folder, and the lists hold the
// names the report must give, written as the manifest writes them: backslashes between folders,
// and one at the end of a folder's name.
struct TDamage {
  const char* Name;
  std::function<void(const QDir& aGame)> Apply;
  QStringList Missing;
  QStringList Changed;
  QStringList FoldersMissing;
  QStringList Extra;
  qsizetype PakChunksLost = 0;
};

} // namespace

TEST(VXVerify, EachDamageIsFoundAndIntactChunksAreSeeds) {
  const QByteArray pak = RandomBytes(12 * 1024 * 1024, 1);
  // The published install and the game folder of each row come from this one builder, so before
  // Apply runs a game folder holds what the manifest describes.
  const auto build = [&](const QString& aRoot) {
    FileWriteWhole(aRoot + QStringLiteral("/data/big.pak"), pak);
    FileWriteWhole(aRoot + QStringLiteral("/data/maps/forest.map"), "forest");
    FileWriteWhole(aRoot + QStringLiteral("/config.ini"), "[video]\nfull=1\n");
    FileWriteWhole(aRoot + QStringLiteral("/version"), "r101\r\n");
  };
  QTemporaryDir published;
  QTemporaryDir original;
  build(original.path());
  // A fatal assertion inside a helper returns from that helper alone, so the test has to ask here
  // whether to stop.
  ASSERT_FALSE(HasFatalFailure());
  const TVXManifest manifest =
      StoreBuild(original.path(), published.path(), QStringLiteral("r101"));
  const auto pakEntry = std::find_if(
      manifest.Files.cbegin(), manifest.Files.cend(),
      [](const TVXManifestFile& aFile) { return aFile.Name == QStringLiteral("data\\big.pak"); });
  ASSERT_NE(pakEntry, manifest.Files.cend());
  const qsizetype pakChunks = pakEntry->Chunks.size();
  // With several chunks, losing one and losing all of them are different results, which the rows
  // below rely on.
  ASSERT_GT(pakChunks, 4);

  const std::vector<TDamage> damages = {
      {"intact", [](const QDir&) {}, {}, {}, {}, {}},
      {"bytes flipped in the pak",
       [&](const QDir& aGame) {
         // ReadWrite opens without truncating, so four bytes in the middle are overwritten and the
         // size stays at 12 MiB. One chunk is expected to be lost.
         QFile file(aGame.filePath(QStringLiteral("data/big.pak")));
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         file.seek(6 * 1024 * 1024);
         file.write("XXXX");
       },
       {},
       {QStringLiteral("data\\big.pak")},
       {},
       {},
       1},
      {"a file deleted",
       [](const QDir& aGame) { QFile::remove(aGame.filePath(QStringLiteral("version"))); },
       {QStringLiteral("version")},
       {},
       {},
       {}},
      {"a folder deleted",
       [](const QDir& aGame) {
         QDir(aGame.filePath(QStringLiteral("data/maps"))).removeRecursively();
       },
       {QStringLiteral("data\\maps\\forest.map")},
       {},
       {QStringLiteral("data\\maps\\")},
       {}},
      {"a file truncated",
       [&](const QDir& aGame) {
         // The first 100 bytes are expected to hold no whole chunk, so the row counts all of the
         // pak's chunks as lost.
         FileWriteWhole(aGame.filePath(QStringLiteral("data/big.pak")), pak.left(100));
       },
       {},
       {QStringLiteral("data\\big.pak")},
       {},
       {},
       pakChunks},
      {"a file replaced by a folder",
       [](const QDir& aGame) {
         // The file has to go first, as no folder can be made under a name that a file holds. The
         // name is then expected twice: missing as a file, extra as what stands in its place.
         QFile::remove(aGame.filePath(QStringLiteral("config.ini")));
         QDir().mkpath(aGame.filePath(QStringLiteral("config.ini/x")));
       },
       {QStringLiteral("config.ini")},
       {},
       {},
       {QStringLiteral("config.ini")}},
      {"a config edited",
       [](const QDir& aGame) {
         // The new text is as long as the old one, so the size alone would not show the edit.
         FileWriteWhole(aGame.filePath(QStringLiteral("config.ini")), "[video]\nfull=0\n");
       },
       {},
       {QStringLiteral("config.ini")},
       {},
       {}},
      {"the player's own files beside",
       [](const QDir& aGame) {
         // Neither name is in the manifest, and still the row expects an empty Extra and an intact
         // install.
         FileWriteWhole(aGame.filePath(QStringLiteral("data/maps/notes.mi")), "mine");
         FileWriteWhole(aGame.filePath(QStringLiteral("saves/slot1.sav")), "mine");
       },
       {},
       {},
       {},
       {}},
  };
  for (const TDamage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    QTemporaryDir game;
    build(game.path());
    damage.Apply(QDir(game.path()));
    ASSERT_FALSE(HasFatalFailure());
    qint64 progress = 0;
    const TVXVerifyReport report =
        VerifyInstall(game.path(), manifest, [&](qint64 aRead) { progress = aRead; });
    EXPECT_EQ(report.Missing, damage.Missing);
    EXPECT_EQ(report.Changed, damage.Changed);
    EXPECT_EQ(report.FoldersMissing, damage.FoldersMissing);
    EXPECT_EQ(report.Extra, damage.Extra);
    EXPECT_EQ(report.Intact(), damage.Missing.isEmpty() && damage.Changed.isEmpty() &&
                                   damage.FoldersMissing.isEmpty() && damage.Extra.isEmpty());
    EXPECT_EQ(progress, report.BytesRead);
    // All but the chunk holding the damage are still there to copy.
    qsizetype seeds = 0;
    // Seeds are looked up by hash, once per chunk entry of the pak: the flipped row must find
    // pakChunks - 1 of them, the truncated row none.
    for (const TVXManifestChunk& chunk : pakEntry->Chunks)
      seeds += report.Seeds.contains(chunk.Hash) ? 1 : 0;
    EXPECT_EQ(seeds, pakChunks - damage.PakChunksLost);
  }
}
