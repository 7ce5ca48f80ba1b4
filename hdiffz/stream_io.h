// Bounded access to the callers' streams: every read and write goes through the
// callbacks in pieces of a fixed size, and a refused one raises TStreamFailure,
// which the C exports turn into their failure result.
#pragma once

#include "hdiffz.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace hdiffz {

struct TStreamFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest piece handed to a callback at once.
constexpr size_t kMaxPiece = size_t{1} << 20;

// A caller's input stream. Calls into one stream never overlap: the lock is
// shared with the other input when both use one resource.
class TInput {
public:
  TInput(const hdiffz_TStreamInput& aStream, std::mutex& aLock) : fStream(aStream), fLock(aLock) {}
  uint64_t Size() const { return fStream.streamSize; }

  void Read(uint64_t aPos, unsigned char* aOut, size_t aCount) const {
    if (aPos > Size() || aCount > Size() - aPos)
      throw TStreamFailure("read beyond the end of a stream");
    while (aCount > 0) {
      const size_t piece = std::min(aCount, kMaxPiece);
      {
        const std::lock_guard<std::mutex> hold(fLock);
        if (fStream.read(&fStream, aPos, aOut, aOut + piece) == 0)
          throw TStreamFailure("a stream refused a read");
      }
      aPos += piece;
      aOut += piece;
      aCount -= piece;
    }
  }

private:
  const hdiffz_TStreamInput& fStream;
  std::mutex& fLock;
};

// A window of one input, refilled around the positions asked for.
class TWindow {
public:
  // A fill never holds more than the input: a small one gets a small buffer.
  TWindow(const TInput& aInput, size_t aCapacity)
      : fInput(aInput), fBuffer(static_cast<size_t>(std::min<uint64_t>(aCapacity, aInput.Size()))),
        fCapacity(aCapacity) {}

  // Pointer to the byte at aPos, valid for Ahead() bytes forward; refills so
  // that at least min(aNeed, bytes to the end) follow aPos.
  const unsigned char* Forward(uint64_t aPos, size_t aNeed) {
    aNeed = static_cast<size_t>(std::min<uint64_t>(aNeed, fInput.Size() - aPos));
    if (aPos < fStart || aPos + aNeed > fStart + fLength) {
      // Some bytes behind stay: a match found just ahead is extended backwards.
      const uint64_t keep = std::min<uint64_t>(fCapacity / 16, aPos);
      Fill(aPos - keep);
    }
    fAt = aPos;
    return fBuffer.data() + (aPos - fStart);
  }
  size_t Ahead() const { return static_cast<size_t>(fStart + fLength - fAt); }

  // The bytes [aPos, aPos + aCount) if the window holds them, without a refill.
  const unsigned char* Holding(uint64_t aPos, size_t aCount) const {
    if (aPos < fStart || aPos + aCount > fStart + fLength)
      return nullptr;
    return fBuffer.data() + (aPos - fStart);
  }

  // Pointer just past the byte before aEnd, valid for Behind() bytes backward.
  const unsigned char* Backward(uint64_t aEnd) {
    if (aEnd <= fStart || aEnd > fStart + fLength)
      Fill(aEnd > fCapacity ? aEnd - fCapacity : 0);
    fAt = aEnd;
    return fBuffer.data() + (aEnd - fStart);
  }
  size_t Behind() const { return static_cast<size_t>(fAt - fStart); }

private:
  void Fill(uint64_t aStart) {
    fStart = aStart;
    fLength = static_cast<size_t>(std::min<uint64_t>(fCapacity, fInput.Size() - aStart));
    fInput.Read(fStart, fBuffer.data(), fLength);
  }

  const TInput& fInput;
  std::vector<unsigned char> fBuffer;
  size_t fCapacity;
  uint64_t fStart = 0;
  size_t fLength = 0;
  uint64_t fAt = 0;
};

// The caller's output, written front to back in pieces of at most kMaxPiece.
class TOutput {
public:
  explicit TOutput(const hdiffz_TStreamOutput& aStream) : fStream(aStream) {}

  void Write(const unsigned char* aData, size_t aCount) {
    while (aCount > 0) {
      const size_t piece = std::min(aCount, kMaxPiece - fBuffer.size());
      // Grown as written, up to a piece: most diffs are far smaller.
      if (fBuffer.size() + piece > fBuffer.capacity())
        fBuffer.reserve(
            std::min(kMaxPiece, std::max(fBuffer.capacity() * 2, fBuffer.size() + piece)));
      fBuffer.insert(fBuffer.end(), aData, aData + piece);
      aData += piece;
      aCount -= piece;
      if (fBuffer.size() == kMaxPiece)
        Flush();
    }
  }
  void Write(const std::vector<unsigned char>& aData) { Write(aData.data(), aData.size()); }

  void Flush() {
    if (fBuffer.empty())
      return;
    if (fStream.write(&fStream, fPos, fBuffer.data(), fBuffer.data() + fBuffer.size()) == 0)
      throw TStreamFailure("the output refused a write");
    fPos += fBuffer.size();
    fBuffer.clear();
  }
  uint64_t Written() const { return fPos + fBuffer.size(); }

private:
  const hdiffz_TStreamOutput& fStream;
  std::vector<unsigned char> fBuffer;
  uint64_t fPos = 0;
};

} // namespace hdiffz
