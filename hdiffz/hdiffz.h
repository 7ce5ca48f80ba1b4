/* The hdiffz library: HDiffPatch single compressed diffs over caller streams.
 * The four exports are looked up by name at run time; the records are laid out
 * as HDiffPatch's own, at the platform's native pointer size. */
#ifndef HDIFFZ_H
#define HDIFFZ_H

#include <stdint.h>

#ifdef _WIN32
#define HDIFFZ_API __declspec(dllexport)
#else
#define HDIFFZ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hdiffz_TStreamInput {
  void* streamImport;
  uint64_t streamSize;
  int32_t (*read)(const struct hdiffz_TStreamInput* stream, uint64_t readFromPos,
                  unsigned char* out_data, unsigned char* out_data_end);
  void* privateData;
} hdiffz_TStreamInput;

typedef struct hdiffz_TStreamOutput {
  void* streamImport;
  uint64_t streamSize;
  int32_t (*read_writed)(const struct hdiffz_TStreamOutput* stream, uint64_t readFromPos,
                         unsigned char* out_data, unsigned char* out_data_end);
  int32_t (*write)(const struct hdiffz_TStreamOutput* stream, uint64_t writeToPos,
                   const unsigned char* data, const unsigned char* data_end);
} hdiffz_TStreamOutput;

typedef struct hdiffz_TMTSets {
  uint32_t threadNum;
  uint32_t threadNumForSearch;
  int32_t newDataIsMTSafe;
  int32_t oldDataIsMTSafe;
  int32_t newAndOldDataIsMTSameRes;
} hdiffz_TMTSets;

typedef struct hdiffz_TSingleCompressedDiffInfo {
  uint64_t newDataSize;
  uint64_t oldDataSize;
  uint64_t uncompressedSize;
  uint64_t compressedSize;
  uint64_t diffDataPos;
  uint64_t coverCount;
  uint64_t stepMemSize;
  char compressType[264];
} hdiffz_TSingleCompressedDiffInfo;

/* Memory mode. No compression plug-in is supported: the compression plug-in must be null. */
HDIFFZ_API void create_single_compressed_diff(
    const unsigned char* newData, const unsigned char* newData_end, const unsigned char* oldData,
    const unsigned char* oldData_end, const hdiffz_TStreamOutput* out_diff,
    const void* compressPlugin, int32_t kMinSingleMatchScore, uint32_t patchStepMemSize,
    uint8_t isUseBigCacheMatch, void* ICoverLinesListener, uint32_t threadNum);

/* Stream mode: both inputs are read through their callbacks in pieces of at
 * most 1 MiB, never whole, and the diff is written front to back in pieces of
 * at most 1 MiB. Matching keeps about 12 bytes per kMatchBlockSize bytes of old
 * data. threadNumForSearch threads search (threadNum when it is 0); the diff's
 * bytes do not depend on the thread count. Calls into one stream never
 * overlap, nor into both when newAndOldDataIsMTSameRes is set. A refused read
 * or write ends the diff there. The compression plug-in must be null. */
HDIFFZ_API void create_single_compressed_diff_stream(
    const hdiffz_TStreamInput* newData, const hdiffz_TStreamInput* oldData,
    const hdiffz_TStreamOutput* out_diff, const void* compressPlugin, int32_t kMatchBlockSize,
    uint32_t patchStepMemSize, const hdiffz_TMTSets* mtsets);

/* Returns 1 on success. */
HDIFFZ_API int32_t getSingleCompressedDiffInfo(hdiffz_TSingleCompressedDiffInfo* out_diffInfo,
                                               const hdiffz_TStreamInput* singleCompressedDiff,
                                               uint64_t diffInfo_pos);

/* Returns 1 on success. decompressPlugin and coversListener must be null. */
HDIFFZ_API int32_t patch_single_compressed_diff(
    const hdiffz_TStreamOutput* out_newData, const hdiffz_TStreamInput* oldData,
    const hdiffz_TStreamInput* singleCompressedDiff, uint64_t diffData_pos,
    uint64_t uncompressedSize, uint64_t compressedSize, void* decompressPlugin, uint64_t coverCount,
    uint32_t stepMemSize, unsigned char* temp_cache, unsigned char* temp_cache_end,
    void* coversListener);

#ifdef __cplusplus
}
#endif

#endif
