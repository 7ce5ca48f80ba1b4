#include "VX_HDiffPatch.h"

#include "VX_Error.h"
#include "VX_Utils.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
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
// The library's own least part of its cache, and how many parts it makes.
constexpr uint64_t kPatchCachePartMin = 4096;
constexpr uint64_t kPatchCacheParts = 3;
constexpr qint64 kComparePieceSize = 65536;
constexpr qint64 kBigOldSize = 60000000;
// A sequential diff keeps its first bytes, which the header step reads before
// the patch step starts again from the header's end.
constexpr qint64 kSequentialHeadSize = 65536;
// A result held in memory is a whole game file at most.
constexpr uint64_t kMemoryNewSizeMax = 2147483647;

// An error raised inside a callback cannot travel through the library's C code:
// it waits here and is raised once the library call has returned. A flag, not
// an object: MinGW frees a thread's thread-local storage before it runs the
// destructors of what lives there.
thread_local bool tUnusedStreamCalled = false;

void RaisePendingError() {
  if (tUnusedStreamCalled) {
    tUnusedStreamCalled = false;
    throw EVXError(VXAssertText(QStringLiteral("No one has used it yet"), kModule, 46));
  }
}

QString DeviceName(const QIODevice& aDevice) {
  const auto* file = qobject_cast<const QFileDevice*>(&aDevice);
  return file != nullptr ? file->fileName() : QString();
}

QString ReadFailText(const QIODevice& aDevice) {
  const QString name = DeviceName(aDevice);
  const QString reason =
      aDevice.errorString().isEmpty() ? QStringLiteral("Read error") : aDevice.errorString();
  return name.isEmpty() ? reason : FileReadFailText(name, reason);
}

QString WriteFailText(const QIODevice& aDevice) {
  const QString name = DeviceName(aDevice);
  const QString reason =
      aDevice.errorString().isEmpty() ? QStringLiteral("Write error") : aDevice.errorString();
  return name.isEmpty() ? reason : FileWriteFailText(name, reason);
}

} // namespace

// What the library reads from: a stream read at absolute positions, perhaps
// from several of the library's threads at once. A sequential stream is read
// front to back; only its first bytes can be read again.
class TVXDiffSource {
public:
  explicit TVXDiffSource(QIODevice& aDevice) : fDevice(aDevice) {}

  TStreamInput Input() {
    TStreamInput result;
    result.StreamSize = static_cast<uint64_t>(std::max<qint64>(fDevice.size(), 0));
    result.R = &Read;
    result.ss = this;
    return result;
  }

  void RaiseError() const {
    if (fError)
      throw EVXError(*fError);
  }

private:
  static int32_t Read(const TStreamInput* aStream, uint64_t readFromPos, unsigned char* aOutData,
                      unsigned char* aOutDataEnd) {
    const qint64 count = aOutDataEnd - aOutData;
    if (count <= 0)
      return 0;
    TVXDiffSource& self = *aStream->ss;
    const std::lock_guard<std::mutex> lock(self.fLock);
    const bool done = self.fDevice.isSequential()
                          ? self.ReadSequential(static_cast<qint64>(readFromPos),
                                                reinterpret_cast<char*>(aOutData), count)
                          : self.ReadAt(static_cast<qint64>(readFromPos),
                                        reinterpret_cast<char*>(aOutData), count);
    // A short read would feed undefined bytes to the library: report it as failure.
    if (!done) {
      if (!self.fError)
        self.fError = ReadFailText(self.fDevice);
      return 0;
    }
    return static_cast<int32_t>(std::min<qint64>(count, std::numeric_limits<int32_t>::max()));
  }

  bool ReadExact(char* aData, qint64 aCount) {
    while (aCount > 0) {
      const qint64 n = fDevice.read(aData, aCount);
      if (n <= 0)
        return false;
      aData += n;
      aCount -= n;
      fConsumed += n;
    }
    return true;
  }

  bool ReadAt(qint64 aPos, char* aData, qint64 aCount) {
    return fDevice.seek(aPos) && ReadExact(aData, aCount);
  }

  bool ReadSequential(qint64 aPos, char* aData, qint64 aCount) {
    // The head grows while reads stay inside it.
    const qint64 headEnd = std::min(aPos + aCount, kSequentialHeadSize);
    if (headEnd > fHead.size() && fConsumed == fHead.size()) {
      const qint64 old = fHead.size();
      fHead.resize(headEnd);
      if (!ReadExact(fHead.data() + old, headEnd - old))
        return false;
    }
    if (aPos < fHead.size()) {
      const qint64 n = std::min(aCount, fHead.size() - aPos);
      std::memcpy(aData, fHead.constData() + aPos, static_cast<size_t>(n));
      aPos += n;
      aData += n;
      aCount -= n;
    }
    if (aCount == 0)
      return true;
    if (aPos < fConsumed) {
      fError = QStringLiteral("Diff read out of order");
      return false;
    }
    char skip[16384];
    while (fConsumed < aPos)
      if (!ReadExact(skip, std::min<qint64>(sizeof skip, aPos - fConsumed)))
        return false;
    return ReadExact(aData, aCount);
  }

  QIODevice& fDevice;
  std::mutex fLock;
  QByteArray fHead;
  qint64 fConsumed = 0; // sequential: bytes taken from the device so far
  std::optional<QString> fError;
};

// What the library writes to: memory, written anywhere; or a stream, written
// front to back and digested on the way; or only a digest; or nothing, the
// bytes compared with an expected stream instead.
class TVXDiffSink {
public:
  explicit TVXDiffSink(QByteArray& aMemory) : fMemory(&aMemory) {}
  explicit TVXDiffSink(QIODevice* aDevice) : fDevice(aDevice) {}
  struct TCompare {};
  TVXDiffSink(TCompare, QIODevice& aExpected)
      : fExpected(&aExpected), fCompareBuffer(kComparePieceSize) {}

  TStreamOutput Output() {
    TStreamOutput result;
    result.StreamSize = 0;
    result.RW = &ReadWrite;
    result.W = &Write;
    result.ms = this;
    return result;
  }

  qint64 Size() const { return fSize; }
  bool IsEmpty() const {
    return fMemory != nullptr ? fMemory->isEmpty() : fDevice == nullptr || fDevice->size() == 0;
  }
  QByteArray Digest() const { return fHash.result(); }
  // Comparing: whether any byte written differed from the expected stream's,
  // or that stream ended first.
  bool Differs() const { return fDiffers; }
  bool IsMemory() const { return fMemory != nullptr; }
  // Writes past the size the diff announced fail, however its covers lie.
  void WriteEndSet(uint64_t aEnd) { fWriteEnd = aEnd; }

  // A buffered file fails at its flush at the latest.
  void RaiseError() {
    auto* file = qobject_cast<QFileDevice*>(fDevice);
    if (!fError && file != nullptr && !file->flush())
      fError = WriteFailText(*file);
    if (fError)
      throw EVXError(*fError);
  }

private:
  static int32_t Write(const TStreamOutput* aStream, uint64_t aWriteToPos,
                       const unsigned char* aData, const unsigned char* aDataEnd) {
    const qint64 count = aDataEnd - aData;
    TVXDiffSink& self = *aStream->ms;
    const std::lock_guard<std::mutex> lock(self.fLock);
    const auto position = static_cast<qint64>(aWriteToPos);
    const char* data = reinterpret_cast<const char*>(aData);
    if (count < 0 || aWriteToPos > self.fWriteEnd ||
        static_cast<uint64_t>(count) > self.fWriteEnd - aWriteToPos ||
        (self.fMemory != nullptr ? !self.WriteMemory(position, data, count)
                                 : !self.WriteStream(position, data, count)))
      return 0;
    self.fSize = std::max(self.fSize, position + count);
    const_cast<TStreamOutput*>(aStream)->StreamSize = static_cast<uint64_t>(self.fSize);
    return static_cast<int32_t>(std::min<qint64>(count, std::numeric_limits<int32_t>::max()));
  }

  static int32_t ReadWrite(const TStreamOutput*, uint64_t, unsigned char*, unsigned char*) {
    tUnusedStreamCalled = true;
    return 0;
  }

  // Writes may arrive at any position and overlap earlier ones.
  bool WriteMemory(qint64 aPos, const char* aData, qint64 aCount) {
    const qint64 end = aPos + aCount;
    if (end > std::numeric_limits<qsizetype>::max() / 2) {
      fError = QStringLiteral("Out of memory");
      return false;
    }
    if (fMemory->size() < end)
      fMemory->resize(end);
    std::memcpy(fMemory->data() + aPos, aData, static_cast<size_t>(aCount));
    return true;
  }

  bool WriteStream(qint64 aPos, const char* aData, qint64 aCount) {
    if (aPos != fSize) {
      fError = QStringLiteral("Diff output written out of order");
      return false;
    }
    if (fExpected != nullptr)
      return Compare(aData, aCount);
    if (fDevice != nullptr) {
      while (aCount > 0) {
        const qint64 n = fDevice->write(aData, aCount);
        if (n <= 0) {
          fError = WriteFailText(*fDevice);
          return false;
        }
        fHash.addData(QByteArrayView(aData, n));
        aData += n;
        aCount -= n;
      }
      return true;
    }
    fHash.addData(QByteArrayView(aData, aCount));
    return true;
  }

  // A difference does not stop the library: the size it ends at is checked
  // first, as with a digest.
  bool Compare(const char* aData, qint64 aCount) {
    // In pieces: a write may be large, the buffer stays small.
    while (!fDiffers && aCount > 0) {
      const qint64 piece = std::min<qint64>(aCount, kComparePieceSize);
      qint64 got = 0;
      while (got < piece) {
        const qint64 n = fExpected->read(fCompareBuffer.data() + got, piece - got);
        if (n < 0) {
          fError = ReadFailText(*fExpected);
          return false;
        }
        if (n == 0)
          break;
        got += n;
      }
      fDiffers = got != piece ||
                 std::memcmp(fCompareBuffer.data(), aData, static_cast<size_t>(piece)) != 0;
      aData += piece;
      aCount -= piece;
    }
    return true;
  }

  QByteArray* fMemory = nullptr;
  QIODevice* fDevice = nullptr;
  QIODevice* fExpected = nullptr;
  // Only a comparing sink has one: a diff being made beside a large one
  // should not hold it.
  std::vector<char> fCompareBuffer;
  bool fDiffers = false;
  std::mutex fLock;
  qint64 fSize = 0;
  uint64_t fWriteEnd = std::numeric_limits<uint64_t>::max();
  QCryptographicHash fHash{QCryptographicHash::Md5};
  std::optional<QString> fError;
};

namespace {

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

void OpenRead(QFile& aFile) {
  // Unbuffered: the library reads in large blocks at positions of its own.
  if (!aFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    FileOpenFail(aFile.fileName(), aFile.errorString());
}

void OpenWrite(QSaveFile& aFile) {
  if (!aFile.open(QIODevice::WriteOnly))
    FileOpenFail(aFile.fileName(), aFile.errorString());
}

void Commit(QSaveFile& aFile) {
  if (!aFile.commit())
    FileWriteFail(aFile.fileName(), aFile.errorString());
}

} // namespace

namespace {

// Adapters of one process share one loaded copy of each library file, counted
// here: freeing one adapter never unloads the library under another (diffs
// made in parallel hold several), and the last one out unloads it.
struct TLoadedLibraries {
  std::mutex CS;
  QHash<QString, std::weak_ptr<QLibrary>> ByPath;
};

TLoadedLibraries& LoadedLibraries() {
  // Never destroyed: an adapter may still be freed while statics go.
  static auto* const libraries = new TLoadedLibraries;
  return *libraries;
}

// Qt wraps the system loader's message as "Cannot load library <path>:
// (<message>)"; the message alone already names the file.
QString LoaderMessage(const QLibrary& aLibrary) {
  static const QRegularExpression kWrapped(QStringLiteral("^Cannot load library .*: \\((.*)\\)$"));
  const QString text = aLibrary.errorString();
  const QRegularExpressionMatch match = kWrapped.match(text);
  return match.hasMatch() ? match.captured(1) : text;
}

// The library loaded from aPath, shared with every adapter that holds it now.
std::shared_ptr<QLibrary> LibraryShare(const QString& aPath) {
  TLoadedLibraries& libraries = LoadedLibraries();
  const std::lock_guard lock(libraries.CS);
  if (std::shared_ptr<QLibrary> held = libraries.ByPath.value(aPath).lock())
    return held;
  auto lib = std::make_unique<QLibrary>(aPath);
  lib->setLoadHints(QLibrary::ResolveAllSymbolsHint);
  // The loader's own words: an error number means nothing after a failed load.
  if (!lib->load())
    throw EVXError(QStringLiteral("DLL was NOT loaded - %1").arg(LoaderMessage(*lib)));
  std::shared_ptr<QLibrary> shared(lib.release(), [aPath](QLibrary* aLib) {
    TLoadedLibraries& all = LoadedLibraries();
    const std::lock_guard release(all.CS);
    // A user that came in meanwhile loaded a copy of its own and keeps it.
    const auto entry = all.ByPath.constFind(aPath);
    if (entry != all.ByPath.constEnd() && entry->expired())
      all.ByPath.erase(entry);
    aLib->unload();
    delete aLib;
  });
  libraries.ByPath.insert(aPath, shared);
  return shared;
}

} // namespace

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
  std::shared_ptr<QLibrary> lib = LibraryShare(file.absoluteFilePath());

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

void TVXHDiffPatch::Create(QIODevice& aStreamOld, QIODevice& aStreamNew, TVXDiffSink& aSink) {
  QElapsedTimer timer;
  timer.start();
  VXAssert(aSink.IsEmpty(), QStringLiteral("Diff stream must be empty"), kModule, 348);

  TVXDiffSource sourceOld(aStreamOld);
  TVXDiffSource sourceNew(aStreamNew);
  const TStreamInput streamOld = sourceOld.Input();
  const TStreamInput streamNew = sourceNew.Input();
  TStreamOutput streamDiff = aSink.Output();

  Log(QStringLiteral("Creating diff_stream for %1 <-> %2")
          .arg(SizeToText(aStreamOld.size()), SizeToText(aStreamNew.size())));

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
  sourceOld.RaiseError();
  sourceNew.RaiseError();
  aSink.RaiseError();

  Log(QStringLiteral("  .. created %1 in %2ms").arg(SizeToText(aSink.Size())).arg(timer.elapsed()));
}

void TVXHDiffPatch::Apply(QIODevice& aStreamOld, QIODevice& aStreamDiff, TVXDiffSink& aSink) {
  QElapsedTimer timer;
  timer.start();
  Log(QStringLiteral("Applying diff for %1 + %2")
          .arg(SizeToText(aStreamOld.size()), SizeToText(aStreamDiff.size())));

  TVXDiffSource sourceOld(aStreamOld);
  TVXDiffSource sourceDiff(aStreamDiff);
  const TStreamInput streamOld = sourceOld.Input();
  const TStreamInput streamDiff = sourceDiff.Input();

  VXAssert(aSink.IsEmpty(), QStringLiteral("New stream must be empty"), kModule, 413);
  TStreamOutput streamNew = aSink.Output();

  TSingleCompressedDiffInfo info;
  const int32_t infoResult = fDLLInfoDiff(&info, &streamDiff, 0);
  RaisePendingError();
  sourceDiff.RaiseError();
  if (infoResult != 1)
    throw EVXError(QStringLiteral("fDLLInfoDiff error - %1").arg(infoResult));

  if (aSink.IsMemory() && info.newDataSize > kMemoryNewSizeMax)
    throw EVXError(QStringLiteral("fDLLInfoDiff error - new size %1").arg(info.newDataSize));
  aSink.WriteEndSet(info.newDataSize);

  if (info.stepMemSize > std::numeric_limits<uint32_t>::max())
    throw EVXError(
        QStringLiteral("fDLLInfoDiff error - step memory size %1").arg(info.stepMemSize));
  // Past the step memory the library buffers three streams in equal parts: a
  // part larger than the largest stream is never filled, and a small file's
  // test runs beside a large file's diff.
  const uint64_t largest =
      std::max<uint64_t>({static_cast<uint64_t>(aStreamOld.size()),
                          static_cast<uint64_t>(aStreamDiff.size()), info.newDataSize});
  const uint64_t part = std::clamp<uint64_t>(largest, kPatchCachePartMin, kPatchCacheSize);
  std::vector<unsigned char> cache(static_cast<size_t>(
      std::min<uint64_t>(kPatchCacheSize, info.stepMemSize + kPatchCacheParts * part)));

  const int32_t patchResult = fDLLPatchDiff(
      &streamNew, &streamOld, &streamDiff, info.diffDataPos, info.uncompressedSize,
      info.compressedSize, nullptr, info.coverCount, static_cast<uint32_t>(info.stepMemSize),
      cache.data(), cache.data() + cache.size(), nullptr);
  RaisePendingError();
  sourceOld.RaiseError();
  sourceDiff.RaiseError();
  aSink.RaiseError();
  if (patchResult != 1)
    throw EVXError(QStringLiteral("fDLLPatchDiff error - %1").arg(patchResult));

  Log(QStringLiteral("  .. applied %1 in %2ms")
          .arg(SizeToText(aStreamDiff.size()))
          .arg(timer.elapsed()));
}

void TVXHDiffPatch::Test(QIODevice& aStreamOld, QIODevice& aStreamDiff, qint64 aNewSize,
                         const QByteArray& aNewDigest) {
  TVXDiffSink scratch(nullptr);
  Apply(aStreamOld, aStreamDiff, scratch);
  if (scratch.Size() != aNewSize)
    throw EVXError(QStringLiteral("Size mismatch"));
  Log(QStringLiteral("Verifying diff for %1 + %2 == %3")
          .arg(SizeToText(aStreamOld.size()), SizeToText(aStreamDiff.size()),
               SizeToText(aNewSize)));
  if (scratch.Digest() != aNewDigest)
    throw EVXError(QStringLiteral("Contents mismatch"));
}

void TVXHDiffPatch::PatchTest(QIODevice& aStreamOld, QIODevice& aStreamDiff,
                              QIODevice& aStreamNew) {
  TVXDiffSink sink(TVXDiffSink::TCompare{}, aStreamNew);
  Apply(aStreamOld, aStreamDiff, sink);
  if (sink.Size() != aStreamNew.size())
    throw EVXError(QStringLiteral("Size mismatch"));
  Log(QStringLiteral("Verifying diff for %1 + %2 == %3")
          .arg(SizeToText(aStreamOld.size()), SizeToText(aStreamDiff.size()),
               SizeToText(aStreamNew.size())));
  if (sink.Differs())
    throw EVXError(QStringLiteral("Contents mismatch"));
}

TVXDiffSizes TVXHDiffPatch::DiffSizesGet(QIODevice& aStreamDiff) {
  TVXDiffSource sourceDiff(aStreamDiff);
  const TStreamInput streamDiff = sourceDiff.Input();
  TSingleCompressedDiffInfo info;
  const int32_t infoResult = fDLLInfoDiff(&info, &streamDiff, 0);
  RaisePendingError();
  sourceDiff.RaiseError();
  if (infoResult != 1)
    throw EVXError(QStringLiteral("fDLLInfoDiff error - %1").arg(infoResult));
  return {info.oldDataSize, info.newDataSize};
}

void TVXHDiffPatch::PatchCreate(QIODevice& aStreamOld, QIODevice& aStreamNew,
                                QByteArray& aStreamDiff) {
  TVXDiffSink sink(aStreamDiff);
  Create(aStreamOld, aStreamNew, sink);
}

void TVXHDiffPatch::PatchCreate(QIODevice& aStreamOld, QIODevice& aStreamNew,
                                QIODevice& aStreamDiff) {
  TVXDiffSink sink(&aStreamDiff);
  Create(aStreamOld, aStreamNew, sink);
}

void TVXHDiffPatch::PatchApply(QIODevice& aStreamOld, QIODevice& aStreamDiff,
                               QByteArray& aStreamNew) {
  TVXDiffSink sink(aStreamNew);
  Apply(aStreamOld, aStreamDiff, sink);
}

QByteArray TVXHDiffPatch::PatchApply(QIODevice& aStreamOld, QIODevice& aStreamDiff,
                                     QIODevice& aStreamNew) {
  TVXDiffSink sink(&aStreamNew);
  Apply(aStreamOld, aStreamDiff, sink);
  return sink.Digest();
}

void TVXHDiffPatch::PatchTest(QIODevice& aStreamOld, QIODevice& aStreamDiff,
                              const QByteArray& aStreamNew) {
  QByteArray scratch;
  PatchApply(aStreamOld, aStreamDiff, scratch);
  if (scratch.size() != aStreamNew.size())
    throw EVXError(QStringLiteral("Size mismatch"));
  Log(QStringLiteral("Verifying diff for %1 + %2 == %3")
          .arg(SizeToText(aStreamOld.size()), SizeToText(aStreamDiff.size()),
               SizeToText(aStreamNew.size())));
  if (scratch != aStreamNew)
    throw EVXError(QStringLiteral("Contents mismatch"));
}

void TVXHDiffPatch::PatchTest(QIODevice& aStreamOld, QIODevice& aStreamDiff, qint64 aNewSize,
                              const QByteArray& aNewDigest) {
  Test(aStreamOld, aStreamDiff, aNewSize, aNewDigest);
}

void TVXHDiffPatch::PatchCreate(const QString& aFileOld, const QString& aFileNew,
                                const QString& aFileDiff) {
  QFile fileOld(aFileOld);
  OpenRead(fileOld);
  QFile fileNew(aFileNew);
  OpenRead(fileNew);
  QSaveFile fileDiff(aFileDiff);
  OpenWrite(fileDiff);
  PatchCreate(fileOld, fileNew, fileDiff);
  Commit(fileDiff);
}

void TVXHDiffPatch::PatchApply(const QString& aFileOld, const QString& aFileDiff,
                               const QString& aFileNew) {
  QFile fileOld(aFileOld);
  OpenRead(fileOld);
  QFile fileDiff(aFileDiff);
  OpenRead(fileDiff);
  QSaveFile fileNew(aFileNew);
  OpenWrite(fileNew);
  PatchApply(fileOld, fileDiff, fileNew);
  Commit(fileNew);
}

void TVXHDiffPatch::PatchTest(const QString& aFileOld, const QString& aFileDiff,
                              const QString& aFileNew) {
  QFile fileOld(aFileOld);
  OpenRead(fileOld);
  QFile fileDiff(aFileDiff);
  OpenRead(fileDiff);
  // Buffered: it is read in the pieces the library writes, however small.
  QFile fileNew(aFileNew);
  if (!fileNew.open(QIODevice::ReadOnly))
    FileOpenFail(fileNew.fileName(), fileNew.errorString());
  PatchTest(fileOld, fileDiff, fileNew);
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
