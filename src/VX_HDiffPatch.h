#pragma once
// The one gate to binary diffs: loads the diff library from the current folder,
// proves it works, and makes, applies and tests diffs between in-memory data,
// streams or files.
#include "VX_HDiffPatchTypes.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>

class QLibrary;

// The diff library's file name in the game folder.
extern const char* const kVXHDiffLibraryName;

using TVXLogEvent = std::function<void(const QString& aText)>;

// Sizes a diff's header names: the old data it was made from, the new data it gives.
struct TVXDiffSizes {
  quint64 Old = 0;
  quint64 New = 0;
};

class TVXHDiffPatch {
public:
  // Loads and self-tests the library; raises on failure, leaving nothing loaded.
  // aThreadCount goes to the library when a diff is made; the diff's bytes do
  // not depend on it.
  TVXHDiffPatch(int aThreadCount, TVXLogEvent aOnLog);
  virtual ~TVXHDiffPatch();
  TVXHDiffPatch(const TVXHDiffPatch&) = delete;
  TVXHDiffPatch& operator=(const TVXHDiffPatch&) = delete;

  // Inputs are read at absolute positions; their current positions are neither
  // used nor restored. Old and new inputs must allow positioning; a diff input
  // may be sequential (a zip member), as the diff is read front to back.
  // Outputs must be empty. A read or write that a stream refuses raises.

  // Memory outputs: the whole result is held.
  void PatchCreate(QIODevice& aStreamOld, QIODevice& aStreamNew, QByteArray& aStreamDiff);
  void PatchApply(QIODevice& aStreamOld, QIODevice& aStreamDiff, QByteArray& aStreamNew);
  // Raises unless applying the diff to old gives exactly aStreamNew.
  void PatchTest(QIODevice& aStreamOld, QIODevice& aStreamDiff, const QByteArray& aStreamNew);

  // Raises as PatchApply does on a diff whose header cannot be read.
  TVXDiffSizes DiffSizesGet(QIODevice& aStreamDiff);

  // Stream outputs, written front to back: nothing is held whole.
  void PatchCreate(QIODevice& aStreamOld, QIODevice& aStreamNew, QIODevice& aStreamDiff);
  // Returns the MD5 digest (raw 16 bytes) of what it wrote.
  QByteArray PatchApply(QIODevice& aStreamOld, QIODevice& aStreamDiff, QIODevice& aStreamNew);
  // Raises unless applying the diff gives aNewSize bytes of MD5 aNewDigest
  // (raw); the result is digested on the way, never stored.
  void PatchTest(QIODevice& aStreamOld, QIODevice& aStreamDiff, qint64 aNewSize,
                 const QByteArray& aNewDigest);
  // Raises unless applying the diff gives exactly the bytes of aStreamNew,
  // which is read front to back beside the result: no digest to compute.
  void PatchTest(QIODevice& aStreamOld, QIODevice& aStreamDiff, QIODevice& aStreamNew);

  // File forms over the stream forms. Outputs are written beside and renamed
  // over their name once complete.
  void PatchCreate(const QString& aFileOld, const QString& aFileNew, const QString& aFileDiff);
  void PatchApply(const QString& aFileOld, const QString& aFileDiff, const QString& aFileNew);
  void PatchTest(const QString& aFileOld, const QString& aFileDiff, const QString& aFileNew);

  // Byte-array conveniences over the stream forms.
  void PatchCreate(const QByteArray& aOld, const QByteArray& aNew, QByteArray& aDiff);
  void PatchApply(const QByteArray& aOld, const QByteArray& aDiff, QByteArray& aNew);
  void PatchTest(const QByteArray& aOld, const QByteArray& aDiff, const QByteArray& aNew);
  TVXDiffSizes DiffSizesGet(const QByteArray& aDiff);

private:
  void Log(const QString& aText) const;
  void DLLLoad(const QString& aLibName);
  void DLLSelfTest();
  void Create(QIODevice& aStreamOld, QIODevice& aStreamNew, TVXDiffSink& aSink);
  void Apply(QIODevice& aStreamOld, QIODevice& aStreamDiff, TVXDiffSink& aSink);
  void Test(QIODevice& aStreamOld, QIODevice& aStreamDiff, qint64 aNewSize,
            const QByteArray& aNewDigest);

  int fThreadCount;
  TVXLogEvent fOnLog;
  // Shared with the process's other adapters; dropping it releases the library,
  // on every path out of construction too.
  std::shared_ptr<QLibrary> fLibHandle;
  TDLLCreateDiff fDLLCreateDiff = nullptr;
  TDLLCreateDiffStream fDLLCreateDiffStream = nullptr;
  TDLLInfoDiff fDLLInfoDiff = nullptr;
  TDLLPatchDiff fDLLPatchDiff = nullptr;
};
