// The four exports over the HDiffPatch sources. The library's own entry points
// are renamed at compile time (hdp_...), so the exported names are free for the
// parameter lists of the C interface that callers load by name.
#include "libHDiffPatch/HDiff/diff.h"
#include "libHDiffPatch/HPatch/patch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#undef create_single_compressed_diff
#undef create_single_compressed_diff_stream
#undef getSingleCompressedDiffInfo
#undef patch_single_compressed_diff

#include "block_matcher.h"
#include "hdiffz.h"
#include "single_diff_writer.h"
#include "stream_io.h"

namespace {

// Callers' records are never handed to the library directly: a bridge of the
// library's own layout forwards each call, so the callers' records only need to
// match the interface, not the library's internals.
struct InputBridge {
  hpatch_TStreamInput stream{};
  const hdiffz_TStreamInput* caller = nullptr;

  explicit InputBridge(const hdiffz_TStreamInput* aCaller) : caller(aCaller) {
    stream.streamImport = this;
    stream.streamSize = aCaller->streamSize;
    stream.read = &InputBridge::Read;
  }

  static hpatch_BOOL Read(const hpatch_TStreamInput* aStream, hpatch_StreamPos_t aPos,
                          unsigned char* aData, unsigned char* aDataEnd) {
    const auto* self = static_cast<const InputBridge*>(aStream->streamImport);
    if (aDataEnd == aData)
      return hpatch_TRUE;
    return self->caller->read(self->caller, aPos, aData, aDataEnd) != 0;
  }
};

struct OutputBridge {
  hpatch_TStreamOutput stream{};
  const hdiffz_TStreamOutput* caller = nullptr;

  explicit OutputBridge(const hdiffz_TStreamOutput* aCaller) : caller(aCaller) {
    stream.streamImport = this;
    stream.streamSize = aCaller->streamSize;
    stream.read_writed = &OutputBridge::ReadWrited;
    stream.write = &OutputBridge::Write;
  }

  static hpatch_BOOL ReadWrited(const hpatch_TStreamOutput* aStream, hpatch_StreamPos_t aPos,
                                unsigned char* aData, unsigned char* aDataEnd) {
    const auto* self = static_cast<const OutputBridge*>(aStream->streamImport);
    if (self->caller->read_writed == nullptr)
      return hpatch_FALSE;
    return self->caller->read_writed(self->caller, aPos, aData, aDataEnd) != 0;
  }

  // The caller keeps its size equal to what was written; the patcher checks at
  // the end that it wrote exactly the stream's size.
  static hpatch_BOOL Write(const hpatch_TStreamOutput* aStream, hpatch_StreamPos_t aPos,
                           const unsigned char* aData, const unsigned char* aDataEnd) {
    auto* self = static_cast<OutputBridge*>(aStream->streamImport);
    if (aDataEnd == aData)
      return hpatch_TRUE;
    if (self->caller->write(self->caller, aPos, aData, aDataEnd) == 0)
      return hpatch_FALSE;
    self->stream.streamSize = self->caller->streamSize;
    return hpatch_TRUE;
  }
};

bool WriteAll(const hdiffz_TStreamOutput* aStream, const std::vector<unsigned char>& aData) {
  if (aData.empty())
    return true;
  return aStream->write(aStream, 0, aData.data(), aData.data() + aData.size()) != 0;
}

} // namespace

extern "C" {

HDIFFZ_API void create_single_compressed_diff(
    const unsigned char* newData, const unsigned char* newData_end, const unsigned char* oldData,
    const unsigned char* oldData_end, const hdiffz_TStreamOutput* out_diff,
    const void* compressPlugin, int32_t kMinSingleMatchScore, uint32_t patchStepMemSize,
    uint8_t isUseBigCacheMatch, void* ICoverLinesListener, uint32_t threadNum) {
  (void)isUseBigCacheMatch;
  (void)threadNum;
  if (compressPlugin != nullptr || ICoverLinesListener != nullptr || out_diff == nullptr)
    return;
  try {
    std::vector<unsigned char> diff;
    hdp_create_single_compressed_diff(newData, newData_end, oldData, oldData_end, diff, nullptr,
                                      nullptr, kMinSingleMatchScore, patchStepMemSize);
    WriteAll(out_diff, diff);
  } catch (...) {
    // Nothing crosses the C boundary; the caller finds no usable diff.
  }
}

HDIFFZ_API void create_single_compressed_diff_stream(
    const hdiffz_TStreamInput* newData, const hdiffz_TStreamInput* oldData,
    const hdiffz_TStreamOutput* out_diff, const void* compressPlugin, int32_t kMatchBlockSize,
    uint32_t patchStepMemSize, const hdiffz_TMTSets* mtsets) {
  if (compressPlugin != nullptr || newData == nullptr || oldData == nullptr || out_diff == nullptr)
    return;
  try {
    // Reads never overlap within one stream, nor across both when they share
    // one resource: a caller's stream may seek before it reads.
    std::mutex newLock;
    std::mutex oldLock;
    const bool shared =
        newData == oldData || (mtsets != nullptr && mtsets->newAndOldDataIsMTSameRes != 0);
    const hdiffz::TInput newInput(*newData, newLock);
    const hdiffz::TInput oldInput(*oldData, shared ? newLock : oldLock);
    hdiffz::TOutput output(*out_diff);
    uint32_t threads = 1;
    if (mtsets != nullptr)
      threads = mtsets->threadNumForSearch != 0 ? mtsets->threadNumForSearch : mtsets->threadNum;
    const std::vector<hdiffz::TCover> covers =
        hdiffz::FindCovers(newInput, oldInput, static_cast<size_t>(std::max(kMatchBlockSize, 1)),
                           std::min<uint32_t>(std::max<uint32_t>(threads, 1), 64));
    hdiffz::WriteSingleCompressedDiff(newInput, oldInput, covers, patchStepMemSize, output);
  } catch (...) {
    // Nothing crosses the C boundary; the caller finds no usable diff.
  }
}

HDIFFZ_API int32_t getSingleCompressedDiffInfo(hdiffz_TSingleCompressedDiffInfo* out_diffInfo,
                                               const hdiffz_TStreamInput* singleCompressedDiff,
                                               uint64_t diffInfo_pos) {
  if (out_diffInfo == nullptr || singleCompressedDiff == nullptr)
    return 0;
  InputBridge diffBridge(singleCompressedDiff);
  hpatch_singleCompressedDiffInfo info{};
  if (!hdp_getSingleCompressedDiffInfo(&info, &diffBridge.stream, diffInfo_pos))
    return 0;
  out_diffInfo->newDataSize = info.newDataSize;
  out_diffInfo->oldDataSize = info.oldDataSize;
  out_diffInfo->uncompressedSize = info.uncompressedSize;
  out_diffInfo->compressedSize = info.compressedSize;
  out_diffInfo->diffDataPos = info.diffDataPos;
  out_diffInfo->coverCount = info.coverCount;
  out_diffInfo->stepMemSize = info.stepMemSize;
  static_assert(sizeof(out_diffInfo->compressType) >= sizeof(info.compressType));
  std::memcpy(out_diffInfo->compressType, info.compressType, sizeof(info.compressType));
  return 1;
}

HDIFFZ_API int32_t patch_single_compressed_diff(
    const hdiffz_TStreamOutput* out_newData, const hdiffz_TStreamInput* oldData,
    const hdiffz_TStreamInput* singleCompressedDiff, uint64_t diffData_pos,
    uint64_t uncompressedSize, uint64_t compressedSize, void* decompressPlugin, uint64_t coverCount,
    uint32_t stepMemSize, unsigned char* temp_cache, unsigned char* temp_cache_end,
    void* coversListener) {
  // Diffs are written without compression; a plug-in cannot be supplied
  // through this interface.
  if (decompressPlugin != nullptr || coversListener != nullptr || out_newData == nullptr ||
      oldData == nullptr || singleCompressedDiff == nullptr)
    return 0;
  if (compressedSize != 0)
    return 0;
  try {
    OutputBridge newBridge(out_newData);
    InputBridge oldBridge(oldData);
    InputBridge diffBridge(singleCompressedDiff);
#if HDIFFPATCH_VERSION_MAJOR >= 4
    return hdp_patch_single_compressed_diff(&newBridge.stream, &oldBridge.stream,
                                            &diffBridge.stream, diffData_pos, uncompressedSize,
                                            compressedSize, nullptr, coverCount, stepMemSize,
                                            temp_cache, temp_cache_end, nullptr)
               ? 1
               : 0;
#else
    return hdp_patch_single_compressed_diff(
               &newBridge.stream, &oldBridge.stream, &diffBridge.stream, diffData_pos,
               uncompressedSize, nullptr, coverCount, stepMemSize, temp_cache, temp_cache_end)
               ? 1
               : 0;
#endif
  } catch (...) {
    return 0;
  }
}

} // extern "C"
