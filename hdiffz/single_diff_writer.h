// Writes HDiffPatch's single compressed diff ("HDIFFSF20", no compression) for
// a list of covers, streaming: the steps are planned first, since the header
// carries their total size, then written with the new data's literal bytes
// copied through in pieces.
#pragma once

#include "block_matcher.h"
#include "stream_io.h"

#include <cstdint>
#include <vector>

namespace hdiffz {

void WriteSingleCompressedDiff(const TInput& aNew, const TInput& aOld,
                               const std::vector<TCover>& aCovers, uint64_t aStepMemSize,
                               TOutput& aOut);

} // namespace hdiffz
