// Finds where the new data repeats the old: a hash of every aligned block of
// the old data, searched by a rolling hash over the new data. Memory is about
// 12 bytes per old block; the data itself is only read, in windows.
#pragma once

#include "stream_io.h"

#include <cstdint>
#include <vector>

namespace hdiffz {

// New bytes [newPos, newPos + length) are old bytes [oldPos, ...) plus a
// difference that is zero outside [newPos + dirtyBegin, newPos + dirtyEnd).
struct TCover {
  uint64_t oldPos = 0;
  uint64_t newPos = 0;
  uint64_t length = 0;
  uint64_t dirtyBegin = 0;
  uint64_t dirtyEnd = 0;
};

// Covers in new-position order, not overlapping in the new data. The result
// depends on the data and the block size only, never on the thread count.
std::vector<TCover> FindCovers(const TInput& aNew, const TInput& aOld, size_t aBlockSize,
                               unsigned aThreadCount);

} // namespace hdiffz
