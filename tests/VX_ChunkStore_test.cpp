// The store a build is published into: a manifest that describes the build
// exactly, each chunk stored once, and chunks that are not what their name
// says refused before any byte of them is used.
#include "VX_ChunkStore.h"

#include "TestSupport.h"
#include "VX_Chunker.h"
#include "VX_Release.h"
#include "VX_Utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

namespace {

// The C++ standard fixes this generator's sequence, so a size and a seed give the same bytes on
// each run. Another seed gives other content of the same size, which the refusal test below relies
// on.
QByteArray Random(qsizetype aSize, unsigned aSeed) {
  std::mt19937_64 generator(aSeed);
  QByteArray data(aSize, Qt::Uninitialized);
  for (char& c : data)
    c = static_cast<char>(generator() % 16); // compressible, like game data
  return data;
}

// Counts what lies on disk, so that the store's own count in TVXStoreAdded can be checked against
// it. The search goes into subfolders, and a folder that does not exist gives 0.
qsizetype ChunkFiles(const QString& aPublished) {
  qsizetype count = 0;
  QDirIterator it(aPublished + QStringLiteral("/store/chunks"), QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++count;
  }
  return count;
}

} // namespace

TEST(VXChunkStore, ABuildIsDescribedExactlyAndEachChunkStoredOnce) {
  QTemporaryDir build;
  QTemporaryDir published;
  // A chunk holds at most kVXChunkMax, 4 MiB, so 9 MiB has to be cut into at least three chunks,
  // whatever the bytes are.
  const QByteArray pak = Random(9 * 1024 * 1024, 1);
  FileWriteWhole(build.filePath(QStringLiteral("data/big.pak")), pak);
  FileWriteWhole(build.filePath(QStringLiteral("data/copy.pak")), pak); // same chunks again
  FileWriteWhole(build.filePath(QStringLiteral("version")), "r101\r\n");
  FileWriteWhole(build.filePath(QStringLiteral("empty.txt")), QByteArray());
  ASSERT_TRUE(QDir().mkpath(build.filePath(QStringLiteral("saves/slot"))));
  // A fatal assertion inside a helper leaves only that helper, so the test looks for one itself
  // before it publishes a half-made build.
  ASSERT_FALSE(HasFatalFailure());

  TVXStoreAdded added;
  const TVXManifest manifest =
      StoreBuild(build.path(), published.path(), QStringLiteral("r101"), &added);
  EXPECT_EQ(manifest.Version, QStringLiteral("r101"));
  // The empty folder saves\slot is kept too. Names use backslashes on each platform, a folder ends
  // in one, and a parent comes before its children.
  EXPECT_EQ(manifest.Folders, (QStringList{QStringLiteral("data\\"), QStringLiteral("saves\\"),
                                           QStringLiteral("saves\\slot\\")}));
  QStringList names;
  for (const TVXManifestFile& file : manifest.Files)
    names << file.Name;
  // The order is by name, not by time of writing: version was written before empty.txt. The
  // indexes 0 to 2 used in this test depend on it.
  EXPECT_EQ(names, (QStringList{QStringLiteral("data\\big.pak"), QStringLiteral("data\\copy.pak"),
                                QStringLiteral("empty.txt"), QStringLiteral("version")}));
  const TVXManifestFile& big = manifest.Files[0];
  EXPECT_EQ(big.Size, pak.size());
  EXPECT_EQ(big.Md5,
            QString::fromLatin1(QCryptographicHash::hash(pak, QCryptographicHash::Md5).toHex()));
  ASSERT_GT(big.Chunks.size(), 1);
  EXPECT_EQ(manifest.Files[1].Chunks, big.Chunks);
  EXPECT_TRUE(manifest.Files[2].Chunks.isEmpty());

  // Every chunk unpacks to its bytes, in order; the copy added none.
  QByteArray rebuilt;
  for (const TVXManifestChunk& chunk : big.Chunks)
    rebuilt += ChunkDecompress(FileLoad(published.filePath(ChunkRelPath(chunk.Hash))), chunk);
  EXPECT_EQ(rebuilt, pak);
  // copy.pak repeats chunks already stored and empty.txt has none, so only the 6 bytes of version
  // add one more.
  EXPECT_EQ(added.Chunks, big.Chunks.size() + 1); // and "version"'s
  EXPECT_EQ(ChunkFiles(published.path()), added.Chunks);

  // Published again: nothing new; the manifest reads back.
  TVXStoreAdded again;
  EXPECT_EQ(StoreBuild(build.path(), published.path(), QStringLiteral("r101"), &again), manifest);
  EXPECT_EQ(again.Chunks, 0);
  StoreManifestWrite(published.path(), manifest);
  EXPECT_EQ(ManifestParse(FileLoad(published.filePath(ManifestRelPath(QStringLiteral("r101"))))),
            manifest);
}

TEST(VXChunkStore, AChunkThatIsNotWhatItsNameSaysIsRefused) {
  const QByteArray data = Random(300000, 2);
  TVXSha256 sha;
  sha.Add(data.constData(), data.size());
  const TVXManifestChunk chunk{sha.Result(), data.size()};
  const QByteArray packed = ChunkCompress(data);
  // The intact chunk has to pass first, or the refusals below would prove nothing.
  ASSERT_EQ(ChunkDecompress(packed, chunk), data);

  // This has the same length as data, so the size cannot give it away and the hash has to.
  const QByteArray other = ChunkCompress(Random(300000, 3));
  QByteArray flipped = packed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  // Unpacks to 300001 bytes where the entry says 300000.
  const QByteArray larger = ChunkCompress(data + QByteArray(1, 'x'));
  const std::pair<const char*, QByteArray> cases[] = {
      {"other content", other},
      {"damaged", flipped},
      {"announces more bytes", larger},
      {"cut short", packed.left(packed.size() - 10)},
      {"not zstd", QByteArray("plain text")},
  };
  const QString expected =
      QStringLiteral("Chunk %1 is damaged").arg(QString::fromLatin1(chunk.Hash.toHex()));
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // A lambda cannot capture a structured binding before C++20, so it gets a plain reference.
    const QByteArray& input = bytes;
    EXPECT_EQ(ErrorTextOf([&] { ChunkDecompress(input, chunk); }), expected);
  }
}

TEST(VXChunkStore, LinksAndNamesThatMayNotTravelAreRefused) {
  QTemporaryDir build;
  QTemporaryDir published;
  FileWriteWhole(build.filePath(QStringLiteral(".updater/journal")), "x");
  EXPECT_TRUE(ErrorTextOf([&] {
                StoreBuild(build.path(), published.path(), QStringLiteral("r1"));
              }).startsWith(QStringLiteral("The build holds a name that may not travel")));
#ifndef Q_OS_WIN
  QTemporaryDir linked;
  ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), linked.filePath(QStringLiteral("l"))));
  EXPECT_TRUE(ErrorTextOf([&] {
                StoreBuild(linked.path(), published.path(), QStringLiteral("r1"));
              }).startsWith(QStringLiteral("The build holds a link")));
#endif
}
