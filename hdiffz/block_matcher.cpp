#include "block_matcher.h"

#include <atomic>
#include <bit>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace hdiffz {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
// Old data is hashed, and new data searched, in pieces of these sizes. The
// search pieces are fixed so that the covers do not depend on the thread count.
// Each thread's pieces and windows sit beside the block table at the diff's
// peak: kept small, as larger ones read no faster.
constexpr uint64_t kHashChunk = uint64_t{256} << 10;
constexpr uint64_t kSegment = uint64_t{8} << 20;
constexpr size_t kNewWindow = size_t{256} << 10;
constexpr size_t kOldWindow = size_t{256} << 10;
constexpr size_t kCompareStep = size_t{64} << 10;
// A match shorter than this costs more in the diff than the bytes it saves.
constexpr uint64_t kMinMatch = 16;
// Larger blocks are told apart by their start: hashing the rest would cost
// time for each old byte and find no more.
constexpr size_t kMaxKey = 64;
// A candidate is first compared over this many bytes, read apart from the
// old window: most wrong guesses end there without moving it.
constexpr size_t kProbe = 64;
// Past an exact match a cover goes on through changed bytes while the same
// bytes outweigh them: each changed byte counts kMiss against one equal byte,
// and the walk gives up once kDrop below its best. A run of kCleanRun equal
// bytes ends the changed stretch.
constexpr int64_t kMiss = 2;
constexpr int64_t kDrop = 32;
constexpr uint64_t kCleanRun = 32;

// A polynomial hash over the first bytes of a block (at most kMaxKey), the
// same whether computed at once over old blocks or rolled byte by byte over
// the new data.
class TRollingHash {
public:
  explicit TRollingHash(size_t aWidth) : fWidth(aWidth) {
    for (size_t i = 0; i < aWidth; ++i)
      fOutFactor *= kPrime;
    fLaneFactor = kPrime * kPrime * kPrime * kPrime;
  }

  uint64_t Block(const unsigned char* aData) const {
    if (fWidth % 4 != 0) {
      uint64_t h = 0;
      for (size_t i = 0; i < fWidth; ++i)
        h = h * kPrime + aData[i];
      return h;
    }
    // Four independent lanes: the same sum, without one long multiply chain.
    uint64_t lanes[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < fWidth; i += 4)
      for (size_t r = 0; r < 4; ++r)
        lanes[r] = lanes[r] * fLaneFactor + aData[i + r];
    return ((lanes[0] * kPrime + lanes[1]) * kPrime + lanes[2]) * kPrime + lanes[3];
  }

  size_t Width() const { return fWidth; }

  uint64_t Roll(uint64_t aHash, unsigned char aOut, unsigned char aIn) const {
    return aHash * kPrime + aIn - aOut * fOutFactor;
  }

  // Spreads the polynomial's weak low bits over the whole word.
  static uint64_t Mix(uint64_t aHash) {
    aHash ^= aHash >> 33;
    aHash *= 0xFF51AFD7ED558CCDULL;
    aHash ^= aHash >> 33;
    aHash *= 0xC4CEB9FE1A85EC53ULL;
    return aHash ^ (aHash >> 33);
  }

private:
  static constexpr uint64_t kPrime = 0x100000001B3ULL * 0x9E3779B1ULL | 1;
  size_t fWidth;
  uint64_t fOutFactor = 1;
  uint64_t fLaneFactor = 1;
};

// Runs aWork(0 .. aCount-1) on aCount threads, this one included; the first
// failure is raised once all are done.
void RunParallel(unsigned aCount, const std::function<void(unsigned)>& aWork) {
  std::vector<std::exception_ptr> failures(aCount);
  std::vector<std::thread> threads;
  auto guarded = [&](unsigned aIndex) {
    try {
      aWork(aIndex);
    } catch (...) {
      failures[aIndex] = std::current_exception();
    }
  };
  for (unsigned i = 1; i < aCount; ++i)
    threads.emplace_back(guarded, i);
  guarded(0);
  for (std::thread& thread : threads)
    thread.join();
  for (const std::exception_ptr& failure : failures)
    if (failure)
      std::rethrow_exception(failure);
}

// Zeroed slots for a table read and written at random. On Linux they sit on
// huge pages where the system allows: on small pages nearly every lookup of a
// large table also misses the address cache, which costs more than the read.
class TSlots {
public:
  TSlots() = default;
  explicit TSlots(uint64_t aCount) : fBytes(static_cast<size_t>(aCount * sizeof(uint64_t))) {
    if (aCount == 0)
      return;
#ifdef __linux__
    void* data =
        ::mmap(nullptr, fBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
      throw std::bad_alloc();
    ::madvise(data, fBytes, MADV_HUGEPAGE);
    fData = static_cast<uint64_t*>(data);
#else
    fData = new uint64_t[static_cast<size_t>(aCount)]();
#endif
  }
  ~TSlots() {
    Free();
  }
  TSlots(const TSlots&) = delete;
  TSlots& operator=(const TSlots&) = delete;
  TSlots& operator=(TSlots&& aOther) noexcept {
    Free();
    fData = std::exchange(aOther.fData, nullptr);
    fBytes = std::exchange(aOther.fBytes, 0);
    return *this;
  }

  uint64_t& operator[](uint64_t aIndex) {
    return fData[aIndex];
  }
  uint64_t operator[](uint64_t aIndex) const {
    return fData[aIndex];
  }

private:
  void Free() {
    if (fData == nullptr)
      return;
#ifdef __linux__
    ::munmap(fData, fBytes);
#else
    delete[] fData;
#endif
    fData = nullptr;
  }

  uint64_t* fData = nullptr;
  size_t fBytes = 0;
};

// One slot per block plus half as many free: the block number and 32 bits of
// its hash. Of equal blocks only the first is kept, so runs of one value do
// not make long probe chains.
class TBlockIndex {
public:
  TBlockIndex(const TInput& aOld, size_t aBlockSize, const TRollingHash& aHash, unsigned aThreads)
      : fBlockSize(aBlockSize) {
    // A block's key may reach into the next block: a short block still only
    // finds matches worth a cover.
    const size_t width = aHash.Width();
    if (aOld.Size() < width)
      return;
    const uint64_t blocks = (aOld.Size() - width) / aBlockSize + 1;
    fCapacity = blocks + blocks / 2 + 1;
    fSlots = TSlots(fCapacity);

    const uint64_t chunkBlocks = std::max<uint64_t>(1, kHashChunk / aBlockSize);
    std::vector<std::vector<uint64_t>> hashes(aThreads);
    std::vector<std::vector<unsigned char>> buffers(aThreads);
    for (uint64_t round = 0; round < blocks; round += chunkBlocks * aThreads) {
      RunParallel(aThreads, [&](unsigned aIndex) {
        const uint64_t first = round + aIndex * chunkBlocks;
        const uint64_t last = std::min(blocks, first + chunkBlocks);
        hashes[aIndex].clear();
        if (first >= last)
          return;
        std::vector<unsigned char>& buffer = buffers[aIndex];
        buffer.resize(static_cast<size_t>((last - first - 1) * aBlockSize + width));
        aOld.Read(first * aBlockSize, buffer.data(), buffer.size());
        for (size_t at = 0; at + width <= buffer.size(); at += aBlockSize)
          hashes[aIndex].push_back(TRollingHash::Mix(aHash.Block(buffer.data() + at)));
      });
      // In block order, so that the first of equal blocks is the one kept.
      uint64_t block = round;
      for (const std::vector<uint64_t>& chunk : hashes) {
        constexpr size_t kAhead = 16;
        for (size_t i = 0; i < chunk.size(); ++i, ++block) {
#if defined(__GNUC__)
          if (i + kAhead < chunk.size())
            __builtin_prefetch(&fSlots[Bucket(chunk[i + kAhead])], 1);
#endif
          Insert(chunk[i], block);
        }
      }
    }
  }

  // The old position of a block with this (mixed) hash, or kNone.
  uint64_t Find(uint64_t aMixed) const {
    if (fCapacity == 0)
      return kNone;
    const auto check = static_cast<uint32_t>(aMixed >> 32);
    for (uint64_t at = Bucket(aMixed);; at = at + 1 == fCapacity ? 0 : at + 1) {
      const uint64_t slot = fSlots[at];
      if (slot == 0)
        return kNone;
      if (static_cast<uint32_t>(slot >> 32) == check)
        return ((slot & 0xFFFFFFFFu) - 1) * fBlockSize;
    }
  }

private:
  uint64_t Bucket(uint64_t aMixed) const {
    return aMixed % fCapacity;
  }

  void Insert(uint64_t aMixed, uint64_t aBlock) {
    const auto check = static_cast<uint32_t>(aMixed >> 32);
    for (uint64_t at = Bucket(aMixed);; at = at + 1 == fCapacity ? 0 : at + 1) {
      uint64_t& slot = fSlots[at];
      if (slot == 0) {
        slot = (uint64_t{check} << 32) | (aBlock + 1);
        return;
      }
      if (static_cast<uint32_t>(slot >> 32) == check)
        return;
    }
  }

  size_t fBlockSize;
  uint64_t fCapacity = 0;
  TSlots fSlots;
};

size_t Mismatch(const unsigned char* aLeft, const unsigned char* aRight, size_t aCount) {
  size_t i = 0;
  for (; i + 8 <= aCount; i += 8) {
    uint64_t left;
    uint64_t right;
    std::memcpy(&left, aLeft + i, 8);
    std::memcpy(&right, aRight + i, 8);
    if (left != right)
      return i + static_cast<size_t>(std::countr_zero(left ^ right)) / 8;
  }
  while (i < aCount && aLeft[i] == aRight[i])
    ++i;
  return i;
}

// One thread's search over segments of the new data.
class TSearcher {
public:
  TSearcher(const TInput& aNew, const TInput& aOld, const TBlockIndex& aIndex,
            const TRollingHash& aHash)
      : fNew(aNew), fOld(aOld), fIndex(aIndex), fHash(aHash), fKey(aHash.Width()),
        fNewWindow(aNew, kNewWindow), fOldWindow(aOld, kOldWindow), fProbe(kProbe) {}

  void Search(uint64_t aStart, uint64_t aEnd, std::vector<TCover>& aOut) {
    fOut = &aOut;
    fLimit = std::min(fNew.Size(), aEnd + fKey);
    fBackLimit = aStart > fKey ? aStart - fKey : 0;
    fHaveDiagonal = false;
    uint64_t pos = aStart;
    while (pos < aEnd && pos + fKey <= fNew.Size()) {
      const unsigned char* data = fNewWindow.Forward(pos, kCompareStep);
      size_t ahead = fNewWindow.Ahead();
      uint64_t hash = fHash.Block(data);
      for (;;) {
        const uint64_t candidate = fIndex.Find(TRollingHash::Mix(hash));
        if (candidate != kNone) {
          if (TryMatch(pos, candidate))
            break; // pos is past the new cover
          // The comparisons may have moved the window.
          data = fNewWindow.Forward(pos, kCompareStep);
          ahead = fNewWindow.Ahead();
        }
        if (pos + 1 >= aEnd || pos + fKey >= fNew.Size()) {
          pos = aEnd;
          break;
        }
        if (ahead <= fKey) {
          data = fNewWindow.Forward(pos, kCompareStep);
          ahead = fNewWindow.Ahead();
        }
        hash = fHash.Roll(hash, data[0], data[fKey]);
        ++data;
        --ahead;
        ++pos;
      }
    }
  }

private:
  // Equal bytes forward from (aNew, aOld), at most aMax.
  uint64_t ForwardEqual(uint64_t aNew, uint64_t aOld, uint64_t aMax) {
    uint64_t done = 0;
    while (done < aMax) {
      const unsigned char* left = fNewWindow.Forward(aNew + done, kCompareStep);
      const size_t leftCount = fNewWindow.Ahead();
      const unsigned char* right = fOldWindow.Forward(aOld + done, kCompareStep);
      const size_t rightCount = fOldWindow.Ahead();
      const auto count =
          static_cast<size_t>(std::min<uint64_t>({leftCount, rightCount, aMax - done}));
      const size_t same = Mismatch(left, right, count);
      done += same;
      if (same < count)
        break;
    }
    return done;
  }

  // Equal bytes backward from before (aNew, aOld), at most aMax.
  uint64_t BackwardEqual(uint64_t aNew, uint64_t aOld, uint64_t aMax) {
    uint64_t done = 0;
    while (done < aMax) {
      const unsigned char* left = fNewWindow.Backward(aNew - done);
      const size_t leftCount = fNewWindow.Behind();
      const unsigned char* right = fOldWindow.Backward(aOld - done);
      const size_t rightCount = fOldWindow.Behind();
      const auto count =
          static_cast<size_t>(std::min<uint64_t>({leftCount, rightCount, aMax - done}));
      size_t same = 0;
      while (same < count &&
             left[-1 - static_cast<ptrdiff_t>(same)] == right[-1 - static_cast<ptrdiff_t>(same)])
        ++same;
      done += same;
      if (same < count)
        break;
    }
    return done;
  }

  // Equal bytes from (aPos, aOld), at most aMax. The first ones come from a
  // small read (or the old window, when it holds them), so that a wrong
  // guess does not move the old window.
  uint64_t MatchLength(uint64_t aPos, uint64_t aOld, uint64_t aMax) {
    const auto count = static_cast<size_t>(std::min<uint64_t>(kProbe, aMax));
    const unsigned char* data = fNewWindow.Forward(aPos, count);
    const unsigned char* old = fOldWindow.Holding(aOld, count);
    if (old == nullptr) {
      fOld.Read(aOld, fProbe.data(), count);
      old = fProbe.data();
    }
    const size_t same = Mismatch(data, old, count);
    if (same < count || same == aMax)
      return same;
    return same + ForwardEqual(aPos + same, aOld + same, aMax - same);
  }

  struct TWalk {
    uint64_t length = 0;   // of the stretch taken
    uint64_t dirtyEnd = 0; // changed bytes lie before it
    bool goesOn = false;   // ended in a clean run: the walk may go on after it
  };

  // Past a match on one diagonal: how far the cover may go on through changed bytes.
  TWalk Walk(uint64_t aNew, uint64_t aOld) {
    const uint64_t max = std::min(fLimit - aNew, fOld.Size() - aOld);
    int64_t score = 0;
    int64_t best = 0;
    TWalk atBest;
    uint64_t at = 0;
    uint64_t lastChanged = kNone;
    while (at < max) {
      const uint64_t same = ForwardEqual(aNew + at, aOld + at, max - at);
      if (same >= kCleanRun && lastChanged != kNone) {
        if (score + static_cast<int64_t>(same) > best)
          return {at + same, lastChanged + 1, at + same < max};
        return atBest;
      }
      score += static_cast<int64_t>(same);
      at += same;
      if (score > best) {
        best = score;
        atBest = {at, lastChanged == kNone ? 0 : lastChanged + 1, false};
      }
      if (at >= max)
        break;
      score -= kMiss;
      lastChanged = at;
      ++at;
      if (score < best - kDrop)
        break;
    }
    return atBest;
  }

  bool TryMatch(uint64_t& aPos, uint64_t aCandidate) {
    const uint64_t limit = fLimit - aPos;
    uint64_t bestOld = kNone;
    uint64_t bestLength = 0;
    // The last cover's diagonal first: runs of equal blocks point at the
    // first of them, the diagonal at the right one.
    if (fHaveDiagonal && fDiagonalOld + (aPos - fDiagonalNew) < fOld.Size()) {
      bestOld = fDiagonalOld + (aPos - fDiagonalNew);
      bestLength = MatchLength(aPos, bestOld, std::min(limit, fOld.Size() - bestOld));
    }
    if (aCandidate != bestOld) {
      const uint64_t length =
          MatchLength(aPos, aCandidate, std::min(limit, fOld.Size() - aCandidate));
      if (length > bestLength) {
        bestOld = aCandidate;
        bestLength = length;
      }
    }
    if (bestOld == kNone || bestLength < std::max<uint64_t>(fKey, kMinMatch))
      return false;

    const uint64_t back = BackwardEqual(aPos, bestOld, std::min(aPos - fBackLimit, bestOld));
    TCover cover;
    cover.newPos = aPos - back;
    cover.oldPos = bestOld - back;
    cover.length = back + bestLength;
    for (;;) {
      const uint64_t newEnd = cover.newPos + cover.length;
      const TWalk walk = Walk(newEnd, cover.oldPos + cover.length);
      if (walk.length == 0)
        break;
      if (walk.dirtyEnd > 0) {
        if (cover.dirtyEnd > cover.dirtyBegin) {
          // One changed stretch per cover: the next one starts a cover of its own.
          Emit(cover);
          cover = TCover{cover.oldPos + cover.length, newEnd, 0, 0, 0};
        }
        cover.dirtyBegin = cover.length;
        cover.dirtyEnd = cover.length + walk.dirtyEnd;
      }
      cover.length += walk.length;
      if (!walk.goesOn)
        break;
    }
    Emit(cover);
    aPos = cover.newPos + cover.length;
    return true;
  }

  void Emit(const TCover& aCover) {
    fOut->push_back(aCover);
    fBackLimit = aCover.newPos + aCover.length;
    fHaveDiagonal = true;
    fDiagonalNew = fBackLimit;
    fDiagonalOld = aCover.oldPos + aCover.length;
  }

  const TInput& fNew;
  const TInput& fOld;
  const TBlockIndex& fIndex;
  const TRollingHash& fHash;
  size_t fKey;
  TWindow fNewWindow;
  TWindow fOldWindow;
  std::vector<unsigned char> fProbe;
  std::vector<TCover>* fOut = nullptr;
  uint64_t fLimit = 0;
  uint64_t fBackLimit = 0;
  bool fHaveDiagonal = false;
  uint64_t fDiagonalNew = 0;
  uint64_t fDiagonalOld = 0;
};

// Covers of neighbouring segments may overlap by what one found past its end:
// the later one gives way.
void Append(std::vector<TCover>& aCovers, TCover aCover) {
  const uint64_t lastEnd = aCovers.empty() ? 0 : aCovers.back().newPos + aCovers.back().length;
  if (aCover.newPos < lastEnd) {
    const uint64_t cut = lastEnd - aCover.newPos;
    if (cut >= aCover.length)
      return;
    aCover.newPos += cut;
    aCover.oldPos += cut;
    aCover.length -= cut;
    aCover.dirtyBegin = std::max(aCover.dirtyBegin, cut) - cut;
    aCover.dirtyEnd = std::max(aCover.dirtyEnd, cut) - cut;
  }
  aCovers.push_back(aCover);
}

} // namespace

std::vector<TCover> FindCovers(const TInput& aNew, const TInput& aOld, size_t aBlockSize,
                               unsigned aThreadCount) {
  // Block numbers are kept in 32 bits: very large old data gets larger blocks.
  const uint64_t maxBlocks = 0xFFFFFFFEu;
  size_t blockSize = std::max<size_t>(aBlockSize, 4);
  if (aOld.Size() / blockSize > maxBlocks)
    blockSize = static_cast<size_t>((aOld.Size() / maxBlocks + 4) & ~uint64_t{3});
  const unsigned threads = std::max(1u, aThreadCount);

  const TRollingHash hash(std::min(std::max<size_t>(blockSize, kMinMatch), kMaxKey));
  const TBlockIndex index(aOld, blockSize, hash, threads);

  const uint64_t segments = (aNew.Size() + kSegment - 1) / kSegment;
  std::vector<std::vector<TCover>> found(static_cast<size_t>(segments));
  std::atomic<uint64_t> next{0};
  const auto workers =
      static_cast<unsigned>(std::min<uint64_t>(threads, std::max<uint64_t>(segments, 1)));
  RunParallel(workers, [&](unsigned) {
    TSearcher searcher(aNew, aOld, index, hash);
    for (uint64_t segment = next++; segment < segments; segment = next++)
      searcher.Search(segment * kSegment, std::min(aNew.Size(), (segment + 1) * kSegment),
                      found[static_cast<size_t>(segment)]);
  });

  std::vector<TCover> covers;
  for (std::vector<TCover>& segment : found) {
    for (const TCover& cover : segment)
      Append(covers, cover);
    segment = {};
  }
  return covers;
}

} // namespace hdiffz
