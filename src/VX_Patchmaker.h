#pragma once
// The publishers' patch maker: from the newest full-build archive and the next
// older one beside it to the patch archive that the updater applies.
#include "VX_Bundles.h"
#include "VX_GameVersion.h"
#include "VX_HDiffPatch.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QThread;
class TVXPatchScript;

using TVXPatchmakerDoneEvent = std::function<void()>;
using TVXPatchmakerFailEvent = std::function<void(const QString& aText)>;

// The pause after "Done!" that keeps the window's last lines readable.
constexpr int kVXPatchmakerClosingPauseMs = 3000;

// What a run is asked for beyond its new build.
struct TVXPatchmakerOptions {
  // The old build's revision; 0: the newest older full build of the new
  // build's branch.
  int32_t From = 0;
  // Plans, diffs and packs the patch to measure it, then removes everything
  // it made: no archive is written and nothing beside the builds changes.
  bool DryRun = false;
  // Logs the patch's summary before "Done!" (a dry run always does).
  bool Summary = false;
};

// Runs on its own thread from construction on. Every log text and the done
// callback are handed to the UI thread, and the thread waits until they ran.
// A failure goes to the fail callback, or without one is logged as its message
// alone; the done callback is not run then.
// The callbacks must not free the maker themselves (the thread is waiting for
// them); the owner frees it afterwards, for instance when its window closes.
// aFileThreadCount files are diffed at once (0: one per processor); the
// archive and the log are the same for any count.
// Builds are checked before anything is made: each build's "version" file
// names the build's own version (where either build has one), the old build
// is of the new one's branch and older, and the patch does something. A
// refused run leaves the folder as it found it.
class TVXPatchmaker {
public:
  TVXPatchmaker(const QString& aLatestBuild, TVXLogEvent aOnLog, TVXPatchmakerDoneEvent aOnSuccess,
                TVXPatchmakerFailEvent aOnFail = nullptr,
                int aClosingPauseMs = kVXPatchmakerClosingPauseMs, int aFileThreadCount = 0,
                const TVXPatchmakerOptions& aOptions = {});
  // Sets the terminate request and waits for the thread, serving its hand-offs
  // to the UI thread meanwhile, so that freeing it mid-run cannot lock up.
  ~TVXPatchmaker();
  TVXPatchmaker(const TVXPatchmaker&) = delete;
  TVXPatchmaker& operator=(const TVXPatchmaker&) = delete;

  // True once the run has ended: success, failure or a quiet end.
  bool Finished() const;

private:
  void Execute();
  void Run();
  bool Terminated() const;
  void DoLog(const QString& aText);
  // The same lines, in as few hand-offs to the UI thread as keep it responsive.
  void DoLogLines(const QStringList& aTexts);

  void OldBuildFind();
  // Raises naming both builds when the old one cannot lead to the new one.
  void OldBuildCheck() const;
  void BuildUnpack(const QString& aArchive, const QString& aFolder);
  QString BuildFolderFix(const QString& aFolder);
  // Raises when a build's "version" file names another version than its
  // archive's name, or only one of the builds has one.
  void BuildVersionsCheck() const;
  // What the staged patch holds, while both builds are still unpacked.
  void SummaryMeasure();
  void SummaryLog(qint64 aArchiveSize);
  // After a terminate request: the folders this run made go again.
  void MadeFoldersDelete();
  // Runs aCheck; when it raises, the folders this run made go first.
  void RefusingMadeFoldersDelete(const std::function<void()>& aCheck);

  void ScriptBuild(const QString& aOldFolder, const QString& aNewFolder);
  void FilesAddDelete(bool aDeletions, const QString& aBase, const QString& aOther,
                      const QString& aRelFolder);
  struct TFileDiff;
  class TFileList;
  // The files of the old build, in the script's order.
  void FilesPatchList(const QString& aBase, const QString& aRelFolder, TFileList& aFiles);
  // Diffs them on worker threads; logs, script lines and the first failure
  // come in the script's order, as one thread would give them.
  void FilesPatch(TFileList& aFiles);
  void FilePatch(TFileDiff& aFile, const QString& aRel) const;
  // After aFailed failed: what the files after it staged goes again.
  void FilesPatchUndo(const TFileList& aFiles, size_t aFailed) const;
  void ControlFilesWrite();
  void PatchPack(const QString& aFolder, const QString& aArchive);

  // Paths below are relative names with backslashes; these give what the file
  // system sees.
  QString PathOf(const QString& aRelative) const;
  QString StagingPath(const QString& aRelative) const;

  QString fRootPath; // ends in the platform's separator
  TVXLogEvent fOnLog;
  TVXPatchmakerDoneEvent fOnSuccess;
  TVXPatchmakerFailEvent fOnFail;
  int fClosingPauseMs;
  int fFileThreadCount;
  TVXPatchmakerOptions fOptions;
  std::unique_ptr<TVXHDiffPatch> fHDiffPatch;
  TVXBundle fNewBuild;
  QString fNewFolder;
  TVXBundle fOldBuild;
  QString fOldFolder;
  TVXGameVersion fPatchVersion;
  QString fPatchFolder;
  std::unique_ptr<TVXPatchScript> fScript;
  QStringList fMadeFolders; // full paths
  struct TSummary;
  std::unique_ptr<TSummary> fSummary; // with a summary only

  std::unique_ptr<QThread> fThread;
};

// The direct mode: "diff" makes aPatch from aFrom to aTo and tests it; "patch"
// applies aPatch to aFrom and writes aTo, refusing an old file or a result of
// another size than the diff's header names. Logs the adapter's lines and
// "Done" at the end; raises on any failure, leaving no output file behind.
void PatchmakerDirectRun(const QString& aOperation, const QString& aFrom, const QString& aTo,
                         const QString& aPatch, const TVXLogEvent& aOnLog);

// A full build's archive, unpacked and checked as the maker and the publisher
// (for the content store) take it.
// Unpacks aArchive into aFolder with 7-Zip (VX_SEVENZIP_PATH), started with
// an argument list, never through a shell; raises "7-Zip failed with exit
// code N".
void BuildArchiveUnpack(const QString& aArchive, const QString& aFolder);
// The one top folder a build archive may hold: the name of aFolder's only
// subfolder when aFolder holds no file and no other folder; empty when the
// build lies in aFolder itself.
QString BuildTopFolderOf(const QString& aFolder);
// Raises when the build unpacked in aFolder holds a link or a name a patch
// cannot carry, naming it relative to aShownFrom.
void BuildNamesCheck(const QString& aFolder, const QString& aShownFrom);
