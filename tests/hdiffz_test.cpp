// The diff library through its C face: stream diffs over callback streams,
// applied by the library's own patcher.
#include "TestSupport.h"
#include "hdiffz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kStepMemSize = 262144;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// An input stream whose bytes come from a function of their position, so that
// a stream can be far larger than the memory it takes.
class TSource {
public:
  using TFill = std::function<void(uint64_t aPos, unsigned char* aOut, size_t aCount)>;

  TSource(uint64_t aSize, TFill aFill) : fFill(std::move(aFill)) {
    fStream.streamImport = this;
    fStream.streamSize = aSize;
    fStream.read = &TSource::Read;
  }
  explicit TSource(const QByteArray& aData)
      : TSource(static_cast<uint64_t>(aData.size()),
                [aData](uint64_t aPos, unsigned char* aOut, size_t aCount) {
                  std::memcpy(aOut, aData.constData() + aPos, aCount);
                }) {}

  const hdiffz_TStreamInput* Stream() const { return &fStream; }
  size_t LargestRead() const { return fLargest; }
  // The read after this many succeeds no more.
  void FailAfter(int aReads) { fReadsLeft = aReads; }

private:
  static int32_t Read(const hdiffz_TStreamInput* aStream, uint64_t aPos, unsigned char* aOut,
                      unsigned char* aOutEnd) {
    auto* self = static_cast<TSource*>(aStream->streamImport);
    const auto count = static_cast<size_t>(aOutEnd - aOut);
    if (self->fReadsLeft-- == 0 || aPos > aStream->streamSize || count > aStream->streamSize - aPos)
      return 0;
    self->fFill(aPos, aOut, count);
    size_t largest = self->fLargest;
    while (count > largest && !self->fLargest.compare_exchange_weak(largest, count)) {
    }
    return 1;
  }

  hdiffz_TStreamInput fStream{};
  TFill fFill;
  std::atomic<size_t> fLargest{0};
  std::atomic<int> fReadsLeft{-1};
};

// An output stream that keeps its bytes, or only checks them against a
// function of their position; it records how it was written.
class TSink {
public:
  using TCheck = std::function<bool(uint64_t aPos, const unsigned char* aData, size_t aCount)>;

  explicit TSink(TCheck aCheck = nullptr) : fCheck(std::move(aCheck)) {
    fStream.streamImport = this;
    fStream.write = &TSink::Write;
  }
  const hdiffz_TStreamOutput* Stream() const { return &fStream; }
  const QByteArray& Bytes() const { return fBytes; }
  uint64_t End() const { return fEnd; }
  int Pieces() const { return fPieces; }
  size_t LargestPiece() const { return fLargest; }
  bool InOrder() const { return fInOrder; }
  bool Matches() const { return fMatches; }
  void FailAfter(int aWrites) { fWritesLeft = aWrites; }
  int WritesAfterRefusal() const { return fWritesAfterRefusal; }

private:
  static int32_t Write(const hdiffz_TStreamOutput* aStream, uint64_t aPos,
                       const unsigned char* aData, const unsigned char* aDataEnd) {
    auto* self = static_cast<TSink*>(aStream->streamImport);
    if (self->fRefused)
      ++self->fWritesAfterRefusal;
    if (self->fWritesLeft-- == 0) {
      self->fRefused = true;
      return 0;
    }
    const auto count = static_cast<size_t>(aDataEnd - aData);
    self->fInOrder = self->fInOrder && aPos == self->fEnd;
    if (self->fCheck)
      self->fMatches = self->fMatches && self->fCheck(aPos, aData, count);
    else
      self->fBytes.append(reinterpret_cast<const char*>(aData), static_cast<qsizetype>(count));
    self->fEnd = aPos + count;
    self->fStream.streamSize = self->fEnd;
    ++self->fPieces;
    self->fLargest = std::max(self->fLargest, count);
    return 1;
  }

  hdiffz_TStreamOutput fStream{};
  TCheck fCheck;
  QByteArray fBytes;
  uint64_t fEnd = 0;
  int fPieces = 0;
  size_t fLargest = 0;
  bool fInOrder = true;
  bool fMatches = true;
  int fWritesLeft = -1;
  bool fRefused = false;
  int fWritesAfterRefusal = 0;
};

void StreamDiff(const TSource& aOld, const TSource& aNew, TSink& aDiff, int32_t aBlockSize,
                uint32_t aThreads) {
  const hdiffz_TMTSets sets{aThreads, aThreads, 1, 1, 0};
  create_single_compressed_diff_stream(aNew.Stream(), aOld.Stream(), aDiff.Stream(), nullptr,
                                       aBlockSize, kStepMemSize, &sets);
}

QByteArray StreamDiff(const QByteArray& aOld, const QByteArray& aNew, int32_t aBlockSize,
                      uint32_t aThreads) {
  const TSource oldSource(aOld);
  const TSource newSource(aNew);
  TSink diff;
  StreamDiff(oldSource, newSource, diff, aBlockSize, aThreads);
  return diff.Bytes();
}

// Applies with the library's patcher; false when it refuses.
bool Apply(const TSource& aOld, const TSource& aDiff, TSink& aNew) {
  hdiffz_TSingleCompressedDiffInfo info{};
  if (getSingleCompressedDiffInfo(&info, aDiff.Stream(), 0) != 1)
    return false;
  std::vector<unsigned char> cache(info.stepMemSize + 3 * (size_t{1} << 20));
  return patch_single_compressed_diff(
             aNew.Stream(), aOld.Stream(), aDiff.Stream(), info.diffDataPos, info.uncompressedSize,
             info.compressedSize, nullptr, info.coverCount, static_cast<uint32_t>(info.stepMemSize),
             cache.data(), cache.data() + cache.size(), nullptr) == 1;
}

QByteArray Apply(const QByteArray& aOld, const QByteArray& aDiff) {
  const TSource oldSource(aOld);
  const TSource diffSource(aDiff);
  TSink result;
  if (!Apply(oldSource, diffSource, result))
    return QByteArrayLiteral("<refused>");
  return result.Bytes();
}

// Old data with scattered overwrites, small changes in place, inserts and a
// deletion: what a game update does to its files.
QByteArray Edited(const QByteArray& aOld, unsigned aSeed) {
  QByteArray data = aOld;
  const QByteArray noise = RandomBytes(4096, aSeed);
  for (qsizetype at = 1000; at + 5000 < data.size(); at += 97001) {
    switch ((at / 97001) % 4) {
    case 0:
      data.replace(at, 300, noise.left(300));
      break;
    case 1: // values changed in place: every fourth byte
      for (qsizetype i = 0; i < 2000; i += 4)
        data[at + i] = static_cast<char>(data[at + i] + 1);
      break;
    case 2:
      data.insert(at, noise.mid(1000, 700));
      break;
    default:
      data.remove(at, 500);
      break;
    }
  }
  return data;
}

} // namespace

TEST(HDiffz, StreamDiffsOfTheSharedPairsApply) {
  const QByteArray random = RandomBytes(3 << 20, 7);
  const struct {
    const char* name;
    QByteArray oldData;
    QByteArray newData;
  } cases[] = {
      {"binary", ReadFixture("hdiffpatch/binary.old"), ReadFixture("hdiffpatch/binary.new")},
      {"text", ReadFixture("hdiffpatch/text.old"), ReadFixture("hdiffpatch/text.new")},
      {"from empty", QByteArray(), ReadFixture("hdiffpatch/fromempty.new")},
      {"to empty", ReadFixture("hdiffpatch/text.old"), QByteArray()},
      {"both empty", QByteArray(), QByteArray()},
      {"edited", random, Edited(random, 3)},
      {"reordered", random, random.mid(2 << 20) + random.left(2 << 20)},
      {"zeros", QByteArray(1 << 20, 0), QByteArray(3 << 20, 0)},
  };
  for (const auto& c : cases)
    for (const int32_t blockSize : {8, 64}) {
      const QByteArray diff = StreamDiff(c.oldData, c.newData, blockSize, 2);
      // Magic and "no compression", as every HDiffPatch 4.x patcher expects.
      ASSERT_TRUE(diff.startsWith(QByteArray("HDIFFSF20&\0", 11))) << c.name;
      EXPECT_EQ(Apply(c.oldData, diff), c.newData) << c.name << " block " << blockSize;
    }
}

TEST(HDiffz, StreamDiffsFindTheSharedBytes) {
  const QByteArray oldData = RandomBytes(3 << 20, 9);
  const QByteArray newData = Edited(oldData, 4);
  for (const int32_t blockSize : {8, 64}) {
    const QByteArray diff = StreamDiff(oldData, newData, blockSize, 1);
    // About 30 KiB of the new data is fresh; what is left is cover records.
    EXPECT_LT(diff.size(), 48 * 1024) << blockSize;
    EXPECT_EQ(Apply(oldData, diff), newData);
  }
}

TEST(HDiffz, ThreadCountLeavesTheDiffUnchanged) {
  // Several search segments, with changes on and near their borders.
  QByteArray oldData = RandomBytes(12 << 20, 21);
  oldData.replace(5 << 20, 1 << 20, QByteArray(1 << 20, 0));
  QByteArray newData = Edited(oldData, 5);
  newData.insert((8 << 20) - 3, "border");
  const QByteArray single = StreamDiff(oldData, newData, 64, 1);
  EXPECT_EQ(StreamDiff(oldData, newData, 64, 2), single);
  EXPECT_EQ(StreamDiff(oldData, newData, 64, 3), single);
  EXPECT_EQ(Apply(oldData, single), newData);
}

TEST(HDiffz, InputsAreReadAndTheDiffWrittenInBoundedPieces) {
  const QByteArray oldData = RandomBytes(4 << 20, 31);
  // Mostly fresh bytes, so that the diff is several MiB.
  QByteArray newData = RandomBytes(5 << 20, 32);
  newData.append(oldData);
  const TSource oldSource(oldData);
  const TSource newSource(newData);
  TSink diff;
  StreamDiff(oldSource, newSource, diff, 64, 2);
  EXPECT_LE(oldSource.LargestRead(), size_t{1} << 20);
  EXPECT_LE(newSource.LargestRead(), size_t{1} << 20);
  EXPECT_GT(diff.Pieces(), 5);
  EXPECT_LE(diff.LargestPiece(), size_t{1} << 20);
  EXPECT_TRUE(diff.InOrder());
  EXPECT_EQ(Apply(oldData, diff.Bytes()), newData);
}

TEST(HDiffz, RefusedReadsAndWritesEndTheDiffQuietly) {
  const QByteArray oldData = RandomBytes(3 << 20, 41);
  const QByteArray newData = RandomBytes(2 << 20, 42) + Edited(oldData, 6);
  const struct {
    const char* name;
    int oldReads;
    int newReads;
    int writes;
  } cases[] = {{"old read", 1, -1, -1},    {"late old read", 20, -1, -1},
               {"new read", -1, 0, -1},    {"late new read", -1, 5, -1},
               {"first write", -1, -1, 0}, {"later write", -1, -1, 1}};
  for (const auto& c : cases) {
    TSource oldSource(oldData);
    TSource newSource(newData);
    TSink diff;
    oldSource.FailAfter(c.oldReads);
    newSource.FailAfter(c.newReads);
    diff.FailAfter(c.writes);
    StreamDiff(oldSource, newSource, diff, 64, 2);
    EXPECT_EQ(diff.WritesAfterRefusal(), 0) << c.name;
    EXPECT_EQ(Apply(oldData, diff.Bytes()), QByteArrayLiteral("<refused>")) << c.name;
  }
}

// Both streams above 4 GiB, old and new positions beyond it in the covers, the
// new data's literal bytes read from beyond it and the patcher's output
// written there: each position a 32-bit count would wrap.
TEST(HDiffz, StreamsAbove4GiBKeepTheirPositions) {
  const uint64_t zeros = 4 * kGiB + 12345;
  const uint64_t tail = uint64_t{3} << 20;
  // Beyond the zeros: 8-byte words numbered by position, so every block differs.
  auto pattern = [&](uint64_t aPos, unsigned char* aOut, size_t aCount, uint64_t aShift) {
    const uint64_t at = aPos + aShift;
    const auto zeroCount =
        static_cast<size_t>(std::min<uint64_t>(aCount, std::max(zeros, at) - at));
    std::memset(aOut, 0, zeroCount);
    for (size_t i = zeroCount; i < aCount; ++i)
      aOut[i] = static_cast<unsigned char>(((at + i) / 8 * 0x9E3779B97F4A7C15ULL) >>
                                           (8 * ((at + i) % 8)));
  };
  const TSource oldSource(zeros + tail, [&](uint64_t aPos, unsigned char* aOut, size_t aCount) {
    pattern(aPos, aOut, aCount, 0);
  });
  // New: the same, with 2 MiB of fresh bytes inserted 1 MiB past the zeros.
  const uint64_t insertAt = zeros + (uint64_t{1} << 20);
  const uint64_t inserted = uint64_t{2} << 20;
  auto newBytes = [&](uint64_t aPos, unsigned char* aOut, size_t aCount) {
    for (size_t done = 0; done < aCount;) {
      const uint64_t at = aPos + done;
      if (at < insertAt) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(aCount - done, insertAt - at));
        pattern(at, aOut + done, count, 0);
        done += count;
      } else if (at < insertAt + inserted) {
        aOut[done++] = static_cast<unsigned char>((at * 2654435761u) >> 13);
      } else {
        const size_t count = aCount - done;
        pattern(at - inserted, aOut + done, count, 0);
        done += count;
      }
    }
  };
  const uint64_t newSize = zeros + tail + inserted;
  const TSource newSource(newSize, newBytes);

  TSink diffSink;
  StreamDiff(oldSource, newSource, diffSink, 4096, 2);
  EXPECT_TRUE(diffSink.InOrder());
  EXPECT_GT(diffSink.Pieces(), 2);
  const QByteArray diff = diffSink.Bytes();
  EXPECT_GT(diff.size(), qsizetype{2} << 20);
  EXPECT_LT(diff.size(), qsizetype{3} << 20);

  const TSource diffSource(diff);
  std::vector<unsigned char> expected;
  TSink result([&](uint64_t aPos, const unsigned char* aData, size_t aCount) {
    expected.resize(aCount);
    newBytes(aPos, expected.data(), aCount);
    return std::memcmp(expected.data(), aData, aCount) == 0;
  });
  ASSERT_TRUE(Apply(oldSource, diffSource, result));
  EXPECT_EQ(result.End(), newSize);
  EXPECT_TRUE(result.InOrder());
  EXPECT_TRUE(result.Matches());
}
