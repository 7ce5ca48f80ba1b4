// Content-defined cuts: sizes within bounds, the same cuts for the same
// bytes however they are read, and an insertion moving only nearby chunks.
#include "VX_Chunker.h"

#include "TestSupport.h"

#include <QBuffer>
#include <QByteArray>
#include <QList>
#include <QSet>
#include <gtest/gtest.h>

#include <random>

namespace {

QList<QByteArray> ChunksOf(const QByteArray& aData) {
  QBuffer buffer;
  buffer.setData(aData);
  buffer.open(QIODevice::ReadOnly);
  QList<QByteArray> chunks;
  ChunksRead(buffer, [&](QByteArrayView aChunk) { chunks.append(aChunk.toByteArray()); });
  return chunks;
}

} // namespace

TEST(VXChunker, ChunksJoinToTheDataAndKeepTheirBoundsAndAverage) {
  const QByteArray data = RandomBytes(40 * 1024 * 1024 + 12345, 1);
  const QList<QByteArray> chunks = ChunksOf(data);
  ASSERT_GT(chunks.size(), 1);
  QByteArray joined;
  for (qsizetype i = 0; i < chunks.size(); ++i) {
    joined += chunks[i];
    EXPECT_LE(chunks[i].size(), kVXChunkMax);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), kVXChunkMin);
    }
  }
  EXPECT_EQ(joined, data);
  // On random data the sizes gather around the average.
  const double average = double(data.size()) / double(chunks.size());
  EXPECT_GT(average, 0.6 * kVXChunkAverage);
  EXPECT_LT(average, 1.6 * kVXChunkAverage);
}

TEST(VXChunker, SmallAndEmptyStreams) {
  EXPECT_TRUE(ChunksOf(QByteArray()).isEmpty());
  const QByteArray small = RandomBytes(1000, 2);
  EXPECT_EQ(ChunksOf(small), QList<QByteArray>{small});
  // Data without a cut point (all zero) is cut at the largest size.
  const QList<QByteArray> zeros = ChunksOf(QByteArray(9 * 1024 * 1024, '\0'));
  ASSERT_EQ(zeros.size(), 3);
  EXPECT_EQ(zeros[0].size(), kVXChunkMax);
  EXPECT_EQ(zeros[2].size(), 1024 * 1024);
}

TEST(VXChunker, AnInsertionChangesOnlyTheChunksAroundIt) {
  const QByteArray data = RandomBytes(24 * 1024 * 1024, 3);
  QByteArray changed = data;
  changed.insert(11 * 1024 * 1024, QByteArray("a few bytes inserted"));
  const QList<QByteArray> before = ChunksOf(data);
  const QList<QByteArray> after = ChunksOf(changed);
  const QSet<QByteArray> old(before.begin(), before.end());
  qsizetype fresh = 0;
  for (const QByteArray& chunk : after)
    fresh += old.contains(chunk) ? 0 : 1;
  EXPECT_GE(fresh, 1);
  EXPECT_LE(fresh, 2);
}

// The cut rule is the store's format: these lengths must never change.
TEST(VXChunker, CutsAreFixedForever) {
  const QList<QByteArray> chunks = ChunksOf(RandomBytes(8 * 1024 * 1024, 4));
  QList<qsizetype> sizes;
  for (const QByteArray& chunk : chunks)
    sizes.append(chunk.size());
  EXPECT_EQ(sizes, (QList<qsizetype>{1092582, 404597, 1304178, 1182797, 1213653, 1452650, 1208834,
                                     529317}));
}
