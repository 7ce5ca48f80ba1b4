#include "VX_HDiffPatch.h"

#include "VX_Error.h"
#include "VX_Utils.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLibrary>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#ifdef Q_OS_WIN
const char* const kVXHDiffLibraryName = "hdiffz.dll";
#else
const char* const kVXHDiffLibraryName = "libhdiffz.so";
#endif

namespace {

const char* const kModule = "VX_HDiffPatch";
constexpr uint32_t kPatchStepMemSize = 262144;
constexpr qsizetype kPatchCacheSize = 524288;
constexpr qint64 kBigOldSize = 60000000;

// The largest result a diff may announce: the largest game file, whose size
// fits 32 signed bits.
constexpr uint64_t kNewSizeMax = 2147483647;

// Where writes of the running apply must end: never beyond the size its diff
// announced, however the diff's covers lie.
thread_local uint64_t tWriteEnd = std::numeric_limits<uint64_t>::max();

// An error raised inside a callback cannot travel through the library's C code:
// it waits here and is raised once the library call has returned.
thread_local std::optional<QString> tPendingError;

void RaisePendingError() {
  if (tPendingError) {
    const QString message = *tPendingError;
    tPendingError.reset();
    throw EVXError(message);
  }
}

int32_t CountOf(const unsigned char* aBegin, const unsigned char* aEnd) {
  return static_cast<int32_t>(aEnd - aBegin);
}

extern "C" int32_t StreamRead(const TStreamInput* aStream, uint64_t readFromPos,
                              unsigned char* aOutData, unsigned char* aOutDataEnd) {
  const int32_t count = CountOf(aOutData, aOutDataEnd);
  if (count <= 0)
    return 0;
  QIODevice* stream = aStream->ss;
  if (!stream->seek(static_cast<qint64>(readFromPos)))
    return 0;
  // A short read would feed undefined bytes to the library: report it as failure.
  if (stream->read(reinterpret_cast<char*>(aOutData), count) != count)
    return 0;
  return count;
}

extern "C" int32_t StreamWrite(const TStreamOutput* aStream, uint64_t aWriteToPos,
                               const unsigned char* aData, const unsigned char* aDataEnd) {
  const int32_t count = CountOf(aData, aDataEnd);
  if (count < 0 || aWriteToPos > tWriteEnd || uint64_t(count) > tWriteEnd - aWriteToPos)
    return 0;
  QByteArray* ms = aStream->ms;
  const auto end = static_cast<qsizetype>(aWriteToPos) + count;
  if (ms->size() < end)
    ms->resize(end);
  std::memcpy(ms->data() + static_cast<qsizetype>(aWriteToPos), aData, static_cast<size_t>(count));
  const_cast<TStreamOutput*>(aStream)->StreamSize = static_cast<uint64_t>(ms->size());
  return count;
}

extern "C" int32_t StreamReadWrite(const TStreamOutput*, uint64_t, unsigned char*, unsigned char*) {
  tPendingError = VXAssertText(QStringLiteral("No one has used it yet"), kModule, 46);
  return 0;
}

TStreamInput InputFor(QIODevice& aStream) {
  TStreamInput result;
  result.StreamSize = static_cast<uint64_t>(aStream.size());
  result.R = &StreamRead;
  result.ss = &aStream;
  return result;
}

TStreamOutput OutputFor(QByteArray& aStream) {
  TStreamOutput result;
  result.StreamSize = 0;
  result.RW = &StreamReadWrite;
  result.W = &StreamWrite;
  result.ms = &aStream;
  return result;
}

// A result of a size no game file can have is refused before any work.
void DiffInfoCheck(const TSingleCompressedDiffInfo& aInfo) {
  if (aInfo.newDataSize > kNewSizeMax)
    throw EVXError(QStringLiteral("fDLLInfoDiff error - new size %1").arg(aInfo.newDataSize));
}

// Bounds the writes of one apply; the previous bound comes back on every way out.
class TWriteEndGuard {
public:
  explicit TWriteEndGuard(uint64_t aEnd) : fPrevious(tWriteEnd) { tWriteEnd = aEnd; }
  ~TWriteEndGuard() { tWriteEnd = fPrevious; }
  TWriteEndGuard(const TWriteEndGuard&) = delete;
  TWriteEndGuard& operator=(const TWriteEndGuard&) = delete;

private:
  uint64_t fPrevious;
};

QString SizeText(qint64 aSize) {
  return SizeToText(
      static_cast<int32_t>(std::min<qint64>(aSize, std::numeric_limits<int32_t>::max())));
}

class TReadBuffer {
public:
  explicit TReadBuffer(const QByteArray& aData) {
    fBuffer.setData(aData);
    fBuffer.open(QIODevice::ReadOnly);
  }
  QIODevice& Device() { return fBuffer; }

private:
  QBuffer fBuffer;
};

} // namespace

// Dropping the handle releases the library, on every path out of construction too.
void TVXHDiffPatch::TLibraryRelease::operator()(QLibrary* aLib) const {
  if (aLib->isLoaded())
    aLib->unload();
  delete aLib;
}

TVXHDiffPatch::TVXHDiffPatch(int aThreadCount, TVXLogEvent aOnLog)
    : fThreadCount(aThreadCount), fOnLog(std::move(aOnLog)) {
  DLLLoad(QString::fromLatin1(kVXHDiffLibraryName));
  DLLSelfTest();
}

TVXHDiffPatch::~TVXHDiffPatch() = default;

void TVXHDiffPatch::Log(const QString& aText) const {
  if (fOnLog)
    fOnLog(aText);
}

void TVXHDiffPatch::DLLLoad(const QString& aLibName) {
  const QFileInfo file(aLibName);
  if (!file.isFile())
    throw EVXError(QStringLiteral("Error - %1 not found").arg(aLibName));

  Log(QStringLiteral("Loading \"%1\"").arg(aLibName));

  // The library is the one in the current (game) folder: loaded by its full
  // path, so that no other copy on the search path can stand in for it.
  std::unique_ptr<QLibrary, TLibraryRelease> lib(new QLibrary(file.absoluteFilePath()));
  lib->setLoadHints(QLibrary::ResolveAllSymbolsHint);
  errno = 0;
  if (!lib->load())
    throw EVXError(QStringLiteral("DLL was NOT loaded - %1").arg(errno));

  struct TEntry {
    const char* name;
    QFunctionPointer address;
  };
  TEntry entries[] = {{"create_single_compressed_diff", nullptr},
                      {"create_single_compressed_diff_stream", nullptr},
                      {"getSingleCompressedDiffInfo", nullptr},
                      {"patch_single_compressed_diff", nullptr}};
  for (TEntry& entry : entries) {
    entry.address = lib->resolve(entry.name);
    if (entry.address == nullptr)
      throw EVXError(QStringLiteral("Could not get process address in the DLL"));
  }
  fDLLCreateDiff = reinterpret_cast<TDLLCreateDiff>(entries[0].address);
  fDLLCreateDiffStream = reinterpret_cast<TDLLCreateDiffStream>(entries[1].address);
  fDLLInfoDiff = reinterpret_cast<TDLLInfoDiff>(entries[2].address);
  fDLLPatchDiff = reinterpret_cast<TDLLPatchDiff>(entries[3].address);
  fLibHandle = std::move(lib);

  for (const TEntry& entry : entries)
    Log(QString::asprintf(
        "Linked %s at \"$%.8llX\"", entry.name,
        static_cast<unsigned long long>(reinterpret_cast<quintptr>(entry.address))));
}

void TVXHDiffPatch::DLLSelfTest() {
  const QByteArray oldText = QByteArrayLiteral("01234567890123456789ABCDefgh");
  const QByteArray newText = QByteArrayLiteral("01234012340123401234abcdEFGH");
  QByteArray diff;
  PatchCreate(oldText, newText, diff);
  QByteArray result;
  PatchApply(oldText, diff, result);
  if (result != newText)
    throw EVXError(QStringLiteral("DLL self-test - Fail"));
  Log(QStringLiteral("DLL self-test - Ok"));
}

void TVXHDiffPatch::PatchCreate(QIODevice& aStreamOld, QIODevice& aStreamNew,
                                QByteArray& aStreamDiff) {
  QElapsedTimer timer;
  timer.start();
  VXAssert(aStreamDiff.isEmpty(), QStringLiteral("Diff stream must be empty"), kModule, 348);

  const TStreamInput streamOld = InputFor(aStreamOld);
  const TStreamInput streamNew = InputFor(aStreamNew);
  TStreamOutput streamDiff = OutputFor(aStreamDiff);

  Log(QStringLiteral("Creating diff_stream for %1 <-> %2")
          .arg(SizeText(aStreamOld.size()), SizeText(aStreamNew.size())));

  TMTSets mtsets;
  mtsets.threadNum = static_cast<uint32_t>(fThreadCount);
  mtsets.threadNumForSearch = static_cast<uint32_t>(fThreadCount);
  mtsets.newDataIsMTSafe = 1;
  mtsets.oldDataIsMTSafe = 1;
  mtsets.newAndOldDataIsMTSameRes = 1;

  const int32_t kMatchBlockSize = aStreamOld.size() < kBigOldSize ? 8 : 64;

  fDLLCreateDiffStream(&streamNew, &streamOld, &streamDiff, nullptr, kMatchBlockSize,
                       kPatchStepMemSize, &mtsets);
  RaisePendingError();

  Log(QStringLiteral("  .. created %1 in %2ms")
          .arg(SizeText(aStreamDiff.size()))
          .arg(timer.elapsed()));
}

void TVXHDiffPatch::PatchApply(QIODevice& aStreamOld, QIODevice& aStreamDiff,
                               QByteArray& aStreamNew) {
  QElapsedTimer timer;
  timer.start();
  Log(QStringLiteral("Applying diff for %1 + %2")
          .arg(SizeText(aStreamOld.size()), SizeText(aStreamDiff.size())));

  const TStreamInput streamOld = InputFor(aStreamOld);
  const TStreamInput streamDiff = InputFor(aStreamDiff);

  VXAssert(aStreamNew.isEmpty(), QStringLiteral("New stream must be empty"), kModule, 413);
  TStreamOutput streamNew = OutputFor(aStreamNew);

  TSingleCompressedDiffInfo info;
  const int32_t infoResult = fDLLInfoDiff(&info, &streamDiff, 0);
  RaisePendingError();
  if (infoResult != 1)
    throw EVXError(QStringLiteral("fDLLInfoDiff error - %1").arg(infoResult));

  std::vector<unsigned char> cache(kPatchCacheSize);
  if (info.stepMemSize > std::numeric_limits<uint32_t>::max())
    throw EVXError(
        QStringLiteral("fDLLInfoDiff error - step memory size %1").arg(info.stepMemSize));
  DiffInfoCheck(info);

  const TWriteEndGuard writeEnd(info.newDataSize);
  const int32_t patchResult = fDLLPatchDiff(
      &streamNew, &streamOld, &streamDiff, info.diffDataPos, info.uncompressedSize,
      info.compressedSize, nullptr, info.coverCount, static_cast<uint32_t>(info.stepMemSize),
      cache.data(), cache.data() + cache.size(), nullptr);
  RaisePendingError();
  if (patchResult != 1)
    throw EVXError(QStringLiteral("fDLLPatchDiff error - %1").arg(patchResult));

  Log(QStringLiteral("  .. applied %1 in %2ms")
          .arg(SizeText(aStreamDiff.size()))
          .arg(timer.elapsed()));
}

TVXDiffSizes TVXHDiffPatch::DiffSizesGet(QIODevice& aStreamDiff) {
  const TStreamInput streamDiff = InputFor(aStreamDiff);
  TSingleCompressedDiffInfo info;
  const int32_t infoResult = fDLLInfoDiff(&info, &streamDiff, 0);
  RaisePendingError();
  if (infoResult != 1)
    throw EVXError(QStringLiteral("fDLLInfoDiff error - %1").arg(infoResult));
  return {info.oldDataSize, info.newDataSize};
}

void TVXHDiffPatch::PatchTest(QIODevice& aStreamOld, QIODevice& aStreamDiff,
                              const QByteArray& aStreamNew) {
  QByteArray scratch;
  PatchApply(aStreamOld, aStreamDiff, scratch);
  if (scratch.size() != aStreamNew.size())
    throw EVXError(QStringLiteral("Size mismatch"));
  Log(QStringLiteral("Verifying diff for %1 + %2 == %3")
          .arg(SizeText(aStreamOld.size()), SizeText(aStreamDiff.size()),
               SizeText(aStreamNew.size())));
  if (scratch != aStreamNew)
    throw EVXError(QStringLiteral("Contents mismatch"));
}

void TVXHDiffPatch::PatchCreate(const QByteArray& aOld, const QByteArray& aNew, QByteArray& aDiff) {
  TReadBuffer streamOld(aOld);
  TReadBuffer streamNew(aNew);
  PatchCreate(streamOld.Device(), streamNew.Device(), aDiff);
}

void TVXHDiffPatch::PatchApply(const QByteArray& aOld, const QByteArray& aDiff, QByteArray& aNew) {
  TReadBuffer streamOld(aOld);
  TReadBuffer streamDiff(aDiff);
  PatchApply(streamOld.Device(), streamDiff.Device(), aNew);
}

void TVXHDiffPatch::PatchTest(const QByteArray& aOld, const QByteArray& aDiff,
                              const QByteArray& aNew) {
  TReadBuffer streamOld(aOld);
  TReadBuffer streamDiff(aDiff);
  PatchTest(streamOld.Device(), streamDiff.Device(), aNew);
}

TVXDiffSizes TVXHDiffPatch::DiffSizesGet(const QByteArray& aDiff) {
  TReadBuffer streamDiff(aDiff);
  return DiffSizesGet(streamDiff.Device());
}
