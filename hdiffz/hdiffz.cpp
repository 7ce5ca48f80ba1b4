// The four exports over the HDiffPatch sources. The library's own entry points
// are renamed at compile time (hdp_...), so the exported names are free for the
// parameter lists of the C interface that callers load by name.
#include "libHDiffPatch/HDiff/diff.h"
#include "libHDiffPatch/HPatch/patch.h"

#include <cstring>
#include <vector>

#undef create_single_compressed_diff
#undef create_single_compressed_diff_stream
#undef getSingleCompressedDiffInfo
#undef patch_single_compressed_diff

#include "hdiffz.h"

#if HDIFFPATCH_VERSION_MAJOR >= 4
#define HDIFFZ_NATIVE_STREAM_DIFF 1
#else
#define HDIFFZ_NATIVE_STREAM_DIFF 0
#endif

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
    stream.read_writed = nullptr;
    stream.write = &OutputBridge::Write;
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

bool ReadAll(const hdiffz_TStreamInput* aStream, std::vector<unsigned char>& aOut) {
  aOut.resize(static_cast<size_t>(aStream->streamSize));
  const size_t kChunk = 1 << 20;
  for (size_t pos = 0; pos < aOut.size(); pos += kChunk) {
    const size_t len = std::min(kChunk, aOut.size() - pos);
    if (aStream->read(aStream, pos, aOut.data() + pos, aOut.data() + pos + len) == 0)
      return false;
  }
  return true;
}

bool WriteAll(const hdiffz_TStreamOutput* aStream, const std::vector<unsigned char>& aData) {
  if (aData.empty())
    return true;
  return aStream->write(aStream, 0, aData.data(), aData.data() + aData.size()) != 0;
}

const unsigned char* Ptr(const std::vector<unsigned char>& aData) {
  static const unsigned char kEmpty = 0;
  return aData.empty() ? &kEmpty : aData.data();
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
#if HDIFFZ_NATIVE_STREAM_DIFF
    InputBridge newBridge(newData);
    InputBridge oldBridge(oldData);
    OutputBridge diffBridge(out_diff);
    hdiff_TMTSets_s sets{};
    sets.threadNum = mtsets ? mtsets->threadNum : 1;
    sets.threadNumForSearch = mtsets ? mtsets->threadNumForSearch : 1;
    sets.newDataIsMTSafe = mtsets && mtsets->newDataIsMTSafe != 0;
    sets.oldDataIsMTSafe = mtsets && mtsets->oldDataIsMTSafe != 0;
    sets.newAndOldDataIsMTSameRes = mtsets && mtsets->newAndOldDataIsMTSameRes != 0;
    hdp_create_single_compressed_diff_stream(
        &newBridge.stream, &oldBridge.stream, &diffBridge.stream, nullptr,
        static_cast<size_t>(kMatchBlockSize), patchStepMemSize, &sets);
#else
    // 3.1.x has no stream form of the single compressed diff: both inputs are
    // read whole and matched in memory, which gives the same format (and a
    // smaller diff than block matching would).
    (void)kMatchBlockSize;
    (void)mtsets;
    std::vector<unsigned char> newBytes;
    std::vector<unsigned char> oldBytes;
    if (!ReadAll(newData, newBytes) || !ReadAll(oldData, oldBytes))
      return;
    std::vector<unsigned char> diff;
    hdp_create_single_compressed_diff(Ptr(newBytes), Ptr(newBytes) + newBytes.size(), Ptr(oldBytes),
                                      Ptr(oldBytes) + oldBytes.size(), diff, nullptr, nullptr,
                                      kMinSingleMatchScore_default, patchStepMemSize);
    WriteAll(out_diff, diff);
#endif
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
