#include "single_diff_writer.h"

#include <functional>
#include <utility>

namespace hdiffz {
namespace {

// The patcher reads each step into memory of the header's step size; less than
// its own stream cache is refused there too.
constexpr uint64_t kMinStepMemSize = 4096;
// Planned steps are kept for the writing pass up to this size; beyond it they
// are planned a second time while written.
constexpr uint64_t kKeptStepsLimit = uint64_t{8} << 20;
// The patcher's zero-run and literal-run counts are at most this.
constexpr uint64_t kMaxRun = (uint64_t{1} << 31) - 1;
constexpr size_t kDiffPiece = size_t{64} << 10;

// HDiffPatch's variable-length integer: big-endian groups of 7 bits, the top
// bit of each byte saying that more follow; the first byte may carry a tag in
// its high bits.
void PackUInt(std::vector<unsigned char>& aOut, uint64_t aValue, unsigned aTag = 0,
              unsigned aTagBits = 0) {
  const uint64_t firstMax = (uint64_t{1} << (7 - aTagBits)) - 1;
  unsigned char rest[10];
  size_t restCount = 0;
  while (aValue > firstMax) {
    rest[restCount++] = static_cast<unsigned char>(aValue & 127);
    aValue >>= 7;
  }
  aOut.push_back(static_cast<unsigned char>(aValue | (uint64_t{aTag} << (8 - aTagBits)) |
                                            (uint64_t{restCount != 0} << (7 - aTagBits))));
  while (restCount > 0) {
    --restCount;
    aOut.push_back(static_cast<unsigned char>(rest[restCount] | (restCount != 0 ? 128 : 0)));
  }
}

size_t PackedSize(uint64_t aValue) {
  size_t size = 1;
  while (aValue > 127) {
    aValue >>= 7;
    ++size;
  }
  return size;
}

// The step's difference bytes: alternating counts of zero bytes and of
// literal bytes (followed by those bytes), starting with zeros.
class TRle0 {
public:
  void Zeros(uint64_t aCount) {
    if (fInValues)
      EndValues();
    fZeros += aCount;
  }
  void Value(unsigned char aByte) {
    if (!fInValues)
      EndZeros();
    fValues.push_back(aByte);
  }
  std::vector<unsigned char> Finish() {
    if (fInValues)
      EndValues();
    else
      EndZeros();
    std::vector<unsigned char> code = std::move(fCode);
    *this = TRle0();
    return code;
  }

  uint64_t SizeWithZeros(uint64_t aCount) const {
    return fInValues ? fCode.size() + ValuesCost(fValues.size()) + ZerosCost(aCount)
                     : fCode.size() + ZerosCost(fZeros + aCount);
  }
  uint64_t SizeWithValue() const {
    return fInValues ? fCode.size() + ValuesCost(fValues.size() + 1)
                     : fCode.size() + ZerosCost(fZeros) + ValuesCost(1);
  }

private:
  static uint64_t Splits(uint64_t aCount) { return aCount > 0 ? (aCount - 1) / kMaxRun : 0; }
  static uint64_t ZerosCost(uint64_t aCount) {
    const uint64_t splits = Splits(aCount);
    return splits * (PackedSize(kMaxRun) + 1) + PackedSize(aCount - splits * kMaxRun);
  }
  static uint64_t ValuesCost(uint64_t aCount) {
    const uint64_t splits = Splits(aCount);
    const uint64_t last = aCount - splits * kMaxRun;
    return splits * (PackedSize(kMaxRun) + kMaxRun + 1) + PackedSize(last) + last;
  }

  // A run longer than the patcher takes goes out in parts, an empty run of
  // the other kind between them.
  void EndZeros() {
    while (fZeros > kMaxRun) {
      PackUInt(fCode, kMaxRun);
      PackUInt(fCode, 0);
      fZeros -= kMaxRun;
    }
    PackUInt(fCode, fZeros);
    fZeros = 0;
    fInValues = true;
  }
  void EndValues() {
    size_t done = 0;
    while (fValues.size() - done > kMaxRun) {
      PackUInt(fCode, kMaxRun);
      fCode.insert(fCode.end(), fValues.begin() + static_cast<ptrdiff_t>(done),
                   fValues.begin() + static_cast<ptrdiff_t>(done + kMaxRun));
      PackUInt(fCode, 0);
      done += kMaxRun;
    }
    PackUInt(fCode, fValues.size() - done);
    fCode.insert(fCode.end(), fValues.begin() + static_cast<ptrdiff_t>(done), fValues.end());
    fValues.clear();
    fInValues = false;
  }

  std::vector<unsigned char> fCode;
  uint64_t fZeros = 0;
  std::vector<unsigned char> fValues;
  bool fInValues = false;
};

// A step as written: its two sizes, its cover records and difference code;
// then the literal new bytes before each of its covers.
struct TStep {
  std::vector<unsigned char> head;
  std::vector<std::pair<uint64_t, uint64_t>> literals; // new position, length
  uint64_t memSize = 0;
  uint64_t Size() const {
    uint64_t size = head.size();
    for (const auto& literal : literals)
      size += literal.second;
    return size;
  }
};

using TStepSink = std::function<void(TStep&&)>;

// Cuts the covers into steps that each fit the patcher's step memory, a cover
// split in two where it does not fit whole.
class TStepBuilder {
public:
  TStepBuilder(const TInput& aNew, const TInput& aOld, uint64_t aStepMemSize, TStepSink aSink)
      : fNew(aNew), fOld(aOld), fLimit(aStepMemSize), fSink(std::move(aSink)),
        fNewBytes(kDiffPiece), fOldBytes(kDiffPiece) {}

  void Build(const std::vector<TCover>& aCovers) {
    for (const TCover& cover : aCovers)
      Add(cover);
    // The last cover is empty and ends at the new data's end: the patcher
    // copies the literal bytes before it.
    const uint64_t newSize = fNew.Size();
    if (aCovers.empty() || fLastNewEnd < newSize)
      Add(TCover{fLastOldEnd, newSize, 0, 0, 0});
    if (!fCovers.empty())
      EndStep();
  }
  uint64_t CoverCount() const { return fCoverCount; }

private:
  void Add(TCover aCover) {
    for (;;) {
      const std::vector<unsigned char> bound = Record(aCover);
      if (fCovers.size() + bound.size() + fRle.SizeWithZeros(0) > fLimit) {
        if (fCovers.empty())
          throw TStreamFailure("step memory too small");
        EndStep();
        continue;
      }
      const uint64_t budget = fLimit - fCovers.size() - bound.size();
      const uint64_t taken = Consume(aCover, budget);
      if (taken == 0 && aCover.length > 0) {
        if (fCovers.empty())
          throw TStreamFailure("step memory too small");
        EndStep();
        continue;
      }
      TCover piece = aCover;
      piece.length = taken;
      const std::vector<unsigned char> record = Record(piece);
      fCovers.insert(fCovers.end(), record.begin(), record.end());
      if (piece.newPos > fLastNewEnd)
        fStep.literals.emplace_back(fLastNewEnd, piece.newPos - fLastNewEnd);
      fLastOldEnd = piece.oldPos + piece.length;
      fLastNewEnd = piece.newPos + piece.length;
      ++fCoverCount;
      if (taken == aCover.length)
        return;
      aCover.oldPos += taken;
      aCover.newPos += taken;
      aCover.length -= taken;
      aCover.dirtyBegin = std::max(aCover.dirtyBegin, taken) - taken;
      aCover.dirtyEnd = std::max(aCover.dirtyEnd, taken) - taken;
      EndStep();
    }
  }

  std::vector<unsigned char> Record(const TCover& aCover) const {
    std::vector<unsigned char> record;
    if (aCover.oldPos >= fLastOldEnd)
      PackUInt(record, aCover.oldPos - fLastOldEnd, 0, 1);
    else
      PackUInt(record, fLastOldEnd - aCover.oldPos, 1, 1);
    PackUInt(record, aCover.newPos - fLastNewEnd);
    PackUInt(record, aCover.length);
    return record;
  }

  // Adds the cover's difference bytes to the step while the code stays within
  // aBudget; returns how many were added.
  uint64_t Consume(const TCover& aCover, uint64_t aBudget) {
    uint64_t at = 0;
    const uint64_t dirtyBegin = std::min(aCover.dirtyBegin, aCover.length);
    const uint64_t dirtyEnd = std::min(std::max(aCover.dirtyEnd, dirtyBegin), aCover.length);
    auto zeros = [&](uint64_t aCount) {
      if (aCount == 0 || fRle.SizeWithZeros(aCount) > aBudget)
        return false;
      fRle.Zeros(aCount);
      at += aCount;
      return true;
    };
    if (at < dirtyBegin && !zeros(dirtyBegin - at))
      return at;
    while (at < dirtyEnd) {
      const auto count = static_cast<size_t>(std::min<uint64_t>(kDiffPiece, dirtyEnd - at));
      fNew.Read(aCover.newPos + at, fNewBytes.data(), count);
      fOld.Read(aCover.oldPos + at, fOldBytes.data(), count);
      for (size_t i = 0; i < count; ++i) {
        const auto difference = static_cast<unsigned char>(fNewBytes[i] - fOldBytes[i]);
        if (difference == 0) {
          if (!zeros(1))
            return at;
        } else {
          if (fRle.SizeWithValue() > aBudget)
            return at;
          fRle.Value(difference);
          ++at;
        }
      }
    }
    if (at < aCover.length)
      zeros(aCover.length - at);
    return at;
  }

  void EndStep() {
    const std::vector<unsigned char> code = fRle.Finish();
    PackUInt(fStep.head, fCovers.size());
    PackUInt(fStep.head, code.size());
    fStep.head.insert(fStep.head.end(), fCovers.begin(), fCovers.end());
    fStep.head.insert(fStep.head.end(), code.begin(), code.end());
    fStep.memSize = fCovers.size() + code.size();
    fSink(std::move(fStep));
    fStep = TStep();
    fCovers.clear();
  }

  const TInput& fNew;
  const TInput& fOld;
  uint64_t fLimit;
  TStepSink fSink;
  std::vector<unsigned char> fNewBytes;
  std::vector<unsigned char> fOldBytes;
  TStep fStep;
  std::vector<unsigned char> fCovers;
  TRle0 fRle;
  uint64_t fLastOldEnd = 0;
  uint64_t fLastNewEnd = 0;
  uint64_t fCoverCount = 0;
};

class TStepWriter {
public:
  // Literals are new bytes: never more than the new data at once.
  TStepWriter(const TInput& aNew, TOutput& aOut)
      : fNew(aNew), fOut(aOut),
        fBuffer(static_cast<size_t>(std::min<uint64_t>(kMaxPiece, aNew.Size()))) {}
  void Write(const TStep& aStep) {
    fOut.Write(aStep.head);
    for (const auto& [pos, length] : aStep.literals)
      for (uint64_t done = 0; done < length;) {
        const auto count = static_cast<size_t>(std::min<uint64_t>(kMaxPiece, length - done));
        fNew.Read(pos + done, fBuffer.data(), count);
        fOut.Write(fBuffer.data(), count);
        done += count;
      }
  }

private:
  const TInput& fNew;
  TOutput& fOut;
  std::vector<unsigned char> fBuffer;
};

} // namespace

void WriteSingleCompressedDiff(const TInput& aNew, const TInput& aOld,
                               const std::vector<TCover>& aCovers, uint64_t aStepMemSize,
                               TOutput& aOut) {
  if (aStepMemSize < kMinStepMemSize)
    throw TStreamFailure("step memory too small");

  uint64_t bodySize = 0;
  uint64_t maxStepMem = 0;
  uint64_t keptSize = 0;
  bool keep = true;
  std::vector<TStep> kept;
  TStepBuilder planner(aNew, aOld, aStepMemSize, [&](TStep&& aStep) {
    bodySize += aStep.Size();
    maxStepMem = std::max(maxStepMem, aStep.memSize);
    keptSize += aStep.head.size() + aStep.literals.size() * sizeof(aStep.literals[0]);
    if (keep && keptSize > kKeptStepsLimit) {
      keep = false;
      kept = {};
    }
    if (keep)
      kept.push_back(std::move(aStep));
  });
  planner.Build(aCovers);

  std::vector<unsigned char> header;
  static const char kType[] = "HDIFFSF20&";
  header.insert(header.end(), kType, kType + sizeof(kType) - 1);
  header.push_back(0); // no compression: an empty type name
  PackUInt(header, aNew.Size());
  PackUInt(header, aOld.Size());
  PackUInt(header, planner.CoverCount());
  PackUInt(header, maxStepMem);
  PackUInt(header, bodySize);
  PackUInt(header, 0);
  aOut.Write(header);

  TStepWriter writer(aNew, aOut);
  if (keep) {
    for (const TStep& step : kept)
      writer.Write(step);
  } else {
    TStepBuilder again(aNew, aOld, aStepMemSize, [&](TStep&& aStep) { writer.Write(aStep); });
    again.Build(aCovers);
  }
  aOut.Flush();
  if (aOut.Written() != header.size() + bodySize)
    throw TStreamFailure("the diff's body differs from its plan");
}

} // namespace hdiffz
