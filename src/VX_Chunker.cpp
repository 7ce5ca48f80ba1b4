#include "VX_Chunker.h"

#include "VX_Error.h"
#include "VX_Utils.h"

#include <QByteArray>
#include <QFileDevice>
#include <QIODevice>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

// 256 fixed pseudo-random values (splitmix64 from a fixed seed): changing
// them would cut every file anew and share no chunk with earlier stores.
constexpr std::array<uint64_t, 256> GearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x4665726e76616c65; // "Fernvale"
  for (uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = GearTable();

// The hash's top bits hold the most recent bytes' influence. Before the
// average size the harder mask (two more bits) makes a cut rarer, after it
// the easier one makes it likelier: sizes crowd around the average
// ("normalised chunking").
constexpr uint64_t TopBits(int aCount) {
  return ~uint64_t{0} << (64 - aCount);
}
constexpr uint64_t kMaskHard = TopBits(22);
constexpr uint64_t kMaskEasy = TopBits(18);

} // namespace

qsizetype ChunkCut(const uchar* aData, qsizetype aSize) {
  if (aSize <= kVXChunkMin)
    return aSize;
  const qsizetype end = std::min(aSize, kVXChunkMax);
  const qsizetype middle = std::min(end, kVXChunkAverage);
  uint64_t hash = 0;
  // The hash depends on the last 64 bytes only: starting it 64 bytes before
  // the smallest cut gives the same cuts as hashing from the chunk's start.
  qsizetype i = kVXChunkMin - 64;
  for (; i < kVXChunkMin; ++i)
    hash = (hash << 1) + kGear[aData[i]];
  for (; i < middle; ++i) {
    hash = (hash << 1) + kGear[aData[i]];
    if ((hash & kMaskHard) == 0)
      return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[aData[i]];
    if ((hash & kMaskEasy) == 0)
      return i + 1;
  }
  return end;
}

void ChunksRead(QIODevice& aStream, const std::function<void(QByteArrayView aChunk)>& aChunk) {
  // Two largest chunks: one being cut, one being read behind it.
  QByteArray buffer(2 * kVXChunkMax, Qt::Uninitialized);
  qsizetype start = 0;
  qsizetype filled = 0;
  bool ended = false;
  for (;;) {
    if (!ended && filled - start < kVXChunkMax) {
      if (start > 0) {
        std::memmove(buffer.data(), buffer.constData() + start,
                     static_cast<size_t>(filled - start));
        filled -= start;
        start = 0;
      }
      while (filled < buffer.size()) {
        const qint64 got = aStream.read(buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
          const auto* file = qobject_cast<QFileDevice*>(&aStream);
          throw EVXError(
              FileReadFailText(file ? file->fileName() : QString(), aStream.errorString()));
        }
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
    const qsizetype length = ChunkCut(data, filled - start);
    aChunk(QByteArrayView(buffer.constData() + start, length));
    start += length;
  }
}
