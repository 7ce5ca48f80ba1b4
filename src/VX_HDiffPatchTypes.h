/*
 * Fixes the memory layout and call signatures that the adapter and the separately loaded diff
 * library must agree on byte for byte. An input or output record carries a size and callbacks,
 * through which the library pulls the bytes it needs and pushes its results. Applying a diff takes
 * two steps: TDLLInfoDiff fills a TSingleCompressedDiffInfo, whose position, sizes and counts are
 * then handed one by one to TDLLPatchDiff. Reordering a field or changing its width makes the two
 * sides read different memory.
 */
#pragma once
// Records and entry types of the diff library's C interface, at the platform's
// native size. The library hands each record back to our stream callbacks,
// which find the stream in the field after the library's own.
#include <cstdint>

// The adapter's own ends of a stream: what the library reads from or writes to.
class TVXDiffSource;
class TVXDiffSink;

struct TStreamInput;
struct TStreamOutput;

extern "C" {
using TReadFunc = int32_t (*)(const TStreamInput* aStream, uint64_t readFromPos,
                              unsigned char* aOutData, unsigned char* aOutDataEnd);
using TReadWriteFunc = int32_t (*)(const TStreamOutput* aStream, uint64_t aReadFromPos,
                                   unsigned char* aOutData, unsigned char* aOutDataEnd);
using TWriteFunc = int32_t (*)(const TStreamOutput* aStream, uint64_t aWriteToPos,
                               const unsigned char* aData, const unsigned char* aDataEnd);
}

struct TStreamInput {
  void* streamImport = nullptr;
  uint64_t StreamSize = 0;
  TReadFunc R = nullptr;
  // Stays last: with 8-byte pointers the fields before it sit at offsets 0, 8 and 16, and putting
  // this one earlier would shift what the library reads.
  TVXDiffSource* ss = nullptr;
};

struct TStreamOutput {
  void* streamImport = nullptr;
  uint64_t StreamSize = 0;
  TReadWriteFunc RW = nullptr;
  TWriteFunc W = nullptr;
  TVXDiffSink* ms = nullptr;
};

struct TMTSets {
  uint32_t threadNum = 0;
  uint32_t threadNumForSearch = 0;
  int32_t newDataIsMTSafe = 0;
  int32_t oldDataIsMTSafe = 0;
  int32_t newAndOldDataIsMTSameRes = 0;
};

struct TSingleCompressedDiffInfo {
  uint64_t newDataSize = 0;
  uint64_t oldDataSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;
  uint64_t diffDataPos = 0;
  uint64_t coverCount = 0;
  // Held here in 64 bits, but TDLLPatchDiff takes it in 32, so a value above 4294967295 does not
  // fit that call.
  uint64_t stepMemSize = 0;
  char compressType[264] = {};
};

// Five 4-byte fields give 20 bytes; below, seven 8-byte fields and 264 characters give 56 + 264 =
// 320, so neither record has padding.
static_assert(sizeof(TMTSets) == 20);
static_assert(sizeof(TSingleCompressedDiffInfo) == 320);

extern "C" {
using TDLLCreateDiff = void (*)(const unsigned char* aNewData, const unsigned char* aNewDataEnd,
                                const unsigned char* aOldData, const unsigned char* aOldDataEnd,
                                const TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                int32_t kMinSingleMatchScore, uint32_t patchStepMemSize,
                                uint8_t isUseBigCacheMatch, void* ICoverLinesListener,
                                uint32_t threadNum);
using TDLLCreateDiffStream = void (*)(const TStreamInput* aNewData, const TStreamInput* aOldData,
                                      const TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                      int32_t kMatchBlockSize, uint32_t patchStepMemSize,
                                      const TMTSets* mtsets);
using TDLLInfoDiff = int32_t (*)(TSingleCompressedDiffInfo* aDiffInfo, const TStreamInput* aDiff,
                                 uint64_t aDiffInfoPos);
using TDLLPatchDiff = int32_t (*)(const TStreamOutput* aNewData, const TStreamInput* aOldData,
                                  const TStreamInput* aDiff, uint64_t diffData_pos,
                                  uint64_t uncompressedSize, uint64_t compressedSize,
                                  void* decompressPlugin, uint64_t coverCount, uint32_t stepMemSize,
                                  unsigned char* temp_cache, unsigned char* temp_cache_end,
                                  void* coversListener);
}
