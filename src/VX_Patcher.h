#pragma once
// The patcher thread: downloads, verifies and applies a patch chain.
#include "VX_PatchScript.h"
#include "VX_Rate.h"
#include "VX_UISync.h"
#include "VX_WorkArea.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

class TVXBundle;
class TVXCancel;
class TVXHDiffPatch;
class TVXPatchChain;
class TVXServerAPI;
class TVXZipReader;

// Stages of one link of the chain; psDone1 only closes the fraction table.
enum TVXPatchStage : uint8_t { psDownloading, psLoading, psVerifying, psPatching, psDone, psDone1 };

// Text and the fraction 0..1 of the whole chain.
using TVXPatchProgressEvent = std::function<void(const QString& aText, float aProgress)>;
using TVXPatchDoneEvent = std::function<void()>;
using TVXPatchFailEvent = std::function<void(const QString& aText)>;

// Downloads, verifies and applies a patch chain on a thread of its own, which
// starts on construction. Every callback runs on the UI thread, in the order
// the worker handed it over; the worker waits only for the download's reports.
// After any number of progress calls exactly one of done or fail runs. The
// server client, the chain and its bundles, and the stop request must outlive
// the thread.
//
// A stop asked for through aCancel ends the run before its next commit with
// fail("Update cancelled"): nothing of that link is committed, and the
// archive being downloaded stays in the working folder. aOnTransfer gets a
// download's bytes as they come (no log line each).
class TVXPatcher final : public QThread {
public:
  // aRootPath is the game folder; relative names of the scripts go below it.
  TVXPatcher(const QString& aRootPath, TVXServerAPI* aServerAPI, const TVXPatchChain* aPatchChain,
             TVXPatchProgressEvent aOnProgress, TVXPatchDoneEvent aOnDone,
             TVXPatchFailEvent aOnFail, TVXCancel* aCancel = nullptr,
             TVXTransferEvent aOnTransfer = {});
  // Waits for the thread like WaitServing: call it on the UI thread, and never
  // from inside one of the patcher's own callbacks (the worker waits for it).
  ~TVXPatcher() override;
  TVXPatcher(const TVXPatcher&) = delete;
  TVXPatcher& operator=(const TVXPatcher&) = delete;

  bool IsFinished() const { return isFinished(); }
  // Waits for the thread to end while the UI thread goes on running the
  // patcher's hand-offs (a plain wait would deadlock on a waited-for one),
  // then runs those still queued.
  void WaitServing();
  // On the UI thread: no callback runs after this returns; the run goes on.
  void CallbacksDetach();

  // After a failure: whether it was met checking the installed files against
  // what a patch expects of them, which a repair of the installed build mends
  // where the files drifted.
  bool InstallDiffers() const { return fInstallDiffers; }

  // Files that may stay behind in a folder a patch deletes (IsIgnorableName).
  static bool IsIgnorableFile(const QString& aFilename);

private:
  void run() override;
  void Execute();
  void SyncProgress(const QString& aText, float aProgressSub);
  // A download's bytes: the bar moves, the transfer callback gets them.
  void SyncTransfer(qint64 aDone, qint64 aTotal);
  void CancelCheck() const;
  void SyncDone();
  void SyncFail(const QString& aError);
  // The archive's path: the download file, or a local bundle's own file.
  QString DownloadPatch(const TVXBundle& aBundle, const QString& aDownloadPath);
  // Downloads aBundle into aPath, resuming the part a run before left there
  // when its record names the same archive; returns the size.
  qint64 ServerDownload(const TVXBundle& aBundle, const QString& aPath);
  void CheckPatchVersion(const TVXBundle& aBundle, TVXZipReader& aArchive);
  void LoadScript(TVXZipReader& aArchive, TVXPatchScript& aScript);
  // Raises on the first operation that cannot be done. The old files of
  // patches are checked here, but for large ones whose name no earlier
  // operation touches: those are returned by index, ascending, to be checked
  // while they are read for their patch.
  QList<int32_t> VerifyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript);
  // Raises as the check up front would have on the first old file of
  // aUnchecked, below index aBefore, that differs; those found equal leave it.
  void OldFilesCheck(const TVXPatchScript& aScript, QList<int32_t>& aUnchecked,
                     int32_t aBefore = std::numeric_limits<int32_t>::max()) const;
  // The commit's steps in script order, checked against what each will meet
  // when its turn comes; raises, before anything is written, on a step that
  // could not be carried out. Changes nothing.
  TVXJournal CommitPlan(const TVXPatchScript& aScript) const;
  // Raises when the staged files will not fit on the disk.
  void FreeSpaceCheck(TVXZipReader& aArchive, const TVXPatchScript& aScript);
  // Before a download: raises when the archive and the least its staging
  // takes will not fit.
  void DownloadSpaceCheck(const TVXBundle& aBundle, const QString& aDownloadPath);
  // Raises "Not enough disk space to update: ..." when aNeeded bytes more
  // than the disk holds free are needed.
  void SpaceNeed(quint64 aNeeded);
  // Stages every new and patched file in the working folder (operation i as
  // stage i) and writes the journal of aSteps; on failure nothing stays behind.
  // The old files of aUnchecked are checked first, each beside its patch.
  void ApplyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript,
                       const TVXJournal& aSteps, QList<int32_t>& aUnchecked);
  // Stages the patch of the first of aUnchecked while a second thread checks
  // its old file, aPath; raises only what the check meets, which takes it
  // from aUnchecked once passed. The diff library's reports go to aReports.
  // Whether the patch was staged: one that failed is made again in its
  // turn, where its error shows as it always did.
  bool PatchPrestage(TVXZipReader& aArchive, const TVXPatchOperation& aOperation,
                     const QString& aPath, const QString& aStagePath, QList<int32_t>& aUnchecked,
                     QStringList& aReports);
  // aSource holds the file's content by now (aPath, or a file staged for it).
  void PatchStage(TVXZipReader& aArchive, const TVXPatchOperation& aOperation,
                  const QString& aSource, const QString& aPath, const QString& aStagePath);
  void VerifyNames(const TVXPatchScript& aScript) const;
  // Root path followed by the name, backslashes turned into "/".
  QString FullPath(const QString& aRelativeName) const;
  // Root-relative and backslash-separated, letter case as on disk.
  QString RelativeName(const QString& aFullPath) const;

  QString fRootPath; // ends with "/"
  TVXWorkArea fWorkArea;
  TVXServerAPI* fServerAPI;
  const TVXPatchChain* fPatchChain;
  std::unique_ptr<TVXHDiffPatch> fHDiffPatch; // only while Execute runs
  int32_t fPatchCount = 0;
  int32_t fPatchNum = 0;
  TVXPatchStage fPatchStage = psDownloading;
  // Where the diff library's reports wait while a patch is made ahead of its
  // turn; none: they are shown at once.
  QStringList* fHeldReports = nullptr;
  TVXPatchProgressEvent fOnProgress;
  TVXPatchDoneEvent fOnDone;
  TVXPatchFailEvent fOnFail;
  TVXCancel* fCancel;
  TVXTransferEvent fOnTransfer;
  std::atomic<bool> fCallbacksDetached{false};
  std::atomic<bool> fInstallDiffers{false};
  bool fSpaceFreeable = true;      // false when a patch needs more than the disk
  bool fDownloadKept = false;      // the last download failed short and stays to be resumed
  bool fDownloadNetFailed = false; // the last download failed on the network or the server
  TVXUIQueue fUIQueue;             // made on the UI thread with the patcher
};
