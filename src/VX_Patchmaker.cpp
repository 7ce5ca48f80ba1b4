#include "VX_Patchmaker.h"

#include "VX_Error.h"
#include "VX_Mutex.h"
#include "VX_PatchScript.h"
#include "VX_UISync.h"
#include "VX_Utils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const kModule = "VX_Patchmaker";
// The build setting is written with slashes on every platform.
const QString kSevenZip = QDir::toNativeSeparators(QStringLiteral(VX_SEVENZIP_PATH));
const QString kScriptName = QStringLiteral("script");
const QString kVersionName = QStringLiteral("version");
constexpr int kPauseSliceMs = 50;
constexpr qsizetype kLogLinesPerHandOff = 256;
constexpr qint64 kDigestsBesideSize = 64 * 1024 * 1024;
constexpr qint64 kAheadSize = 1024 * 1024;
constexpr size_t kSummaryItems = 10;

// Relative names keep backslashes (they are the script's text); Qt takes "/"
// on every platform.
QString FileSystemName(const QString& aRelative) {
  return BackslashesToSlashes(aRelative);
}

QString Shown(const QString& aPath) {
  return QDir::toNativeSeparators(aPath);
}

// As archive names show it: "wip" marks the unstable branch.
QString BranchName(TVXGameBranch aBranch) {
  return aBranch == gbUnstable ? QStringLiteral("wip") : QStringLiteral("stable");
}

QString CountShown(qsizetype aCount, const char* aWhat) {
  return QStringLiteral("%1 %2%3")
      .arg(aCount)
      .arg(QLatin1String(aWhat))
      .arg(aCount == 1 ? "" : "s");
}

QString SizeShown(qint64 aSize) {
  const QString bytes = QStringLiteral("%1 bytes").arg(aSize);
  return aSize < 1000 ? bytes : QStringLiteral("%1 (%2)").arg(bytes, SizeToText(aSize));
}

// Names directly in aFolder, ordered as an NTFS listing orders them: by the
// upper-cased name, so the same builds always give the same script.
QStringList ListingOf(const QString& aFolder, bool aFolders) {
  const QDir dir(aFolder);
  if (!dir.exists())
    throw EVXError(
        QStringLiteral("Cannot list \"%1\". The specified path was not found").arg(Shown(aFolder)));
  if (!QFileInfo(aFolder).isReadable())
    throw EVXError(QStringLiteral("Cannot list \"%1\". Access denied").arg(Shown(aFolder)));
  // Links never get here (BuildCheck refuses them); never followed all the same.
  const QDir::Filters kind = aFolders ? QDir::Dirs | QDir::NoSymLinks : QDir::Files;
  const QStringList names = dir.entryList(kind | QDir::Hidden | QDir::NoDotAndDotDot);
  std::vector<std::pair<QString, QString>> keyed;
  keyed.reserve(static_cast<size_t>(names.size()));
  for (const QString& name : names)
    keyed.emplace_back(name.toUpper(), name);
  std::sort(keyed.begin(), keyed.end());
  QStringList result;
  result.reserve(names.size());
  for (const auto& [key, name] : keyed)
    result.append(name);
  return result;
}

bool IsFile(const QString& aPath) {
  const QFileInfo info(aPath);
  return info.exists() && !info.isDir();
}

bool IsFolder(const QString& aPath) {
  return QFileInfo(aPath).isDir();
}

void FolderMake(const QString& aPath) {
  // Files are staged on several threads, often into one new folder. On
  // Windows, Qt's mkpath fails when another thread makes one of the missing
  // parents at the same moment.
  static std::mutex lock;
  const std::lock_guard hold(lock);
  if (!QDir().mkpath(aPath))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(Shown(aPath)));
}

// One maker at a time per folder: two would share the unpack and staging
// folders and the archive's name, and both report "Done!".
class TFolderLockHold {
public:
  explicit TFolderLockHold(const QString& aFolder) {
    if (!TryFolderLock(aFolder, fHandle))
      throw EVXError(
          QStringLiteral("Another patch maker is working in \"%1\"").arg(Shown(aFolder)));
  }
  ~TFolderLockHold() { InstanceUnlock(fHandle); }
  TFolderLockHold(const TFolderLockHold&) = delete;
  TFolderLockHold& operator=(const TFolderLockHold&) = delete;

private:
  TVXLockHandle fHandle = kVXNoLock;
};

// Where the diff adapter's lines go on a worker thread: the list of the file
// being diffed, logged when the file's turn in the script comes. A plain
// pointer: MinGW frees thread-local storage before destructors run there.
thread_local QStringList* tFileLog = nullptr;

// Threads that are told to stop and joined on every way out, failures too.
class TWorkers {
public:
  TWorkers(int aCount, std::mutex& aLock, bool& aStop, const std::function<void()>& aWork)
      : fLock(aLock), fStop(aStop) {
    try {
      for (int i = 0; i < aCount; ++i)
        fThreads.emplace_back(aWork);
    } catch (...) {
      Join();
      throw;
    }
  }
  ~TWorkers() { Join(); }
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

private:
  void Join() {
    {
      const std::lock_guard guard(fLock);
      fStop = true;
    }
    for (std::thread& thread : fThreads)
      thread.join();
    fThreads.clear();
  }

  std::mutex& fLock;
  bool& fStop;
  std::vector<std::thread> fThreads;
};

// Removes folders on a thread of its own while the run goes on; freeing it
// waits for the end, so no path out of the run leaves them half removed.
class TFoldersDelete {
public:
  explicit TFoldersDelete(QStringList aFolders)
      : fFolders(std::move(aFolders)), fThread([this] {
          for (const QString& folder : fFolders)
            FolderDelete(folder);
        }) {}
  ~TFoldersDelete() {
    fThread.join();
    // Windows keeps a name of a file that another program holds open, as
    // 7-Zip does the staged second names of unpacked files: they go now.
    for (const QString& folder : fFolders)
      FolderDelete(folder);
  }
  TFoldersDelete(const TFoldersDelete&) = delete;
  TFoldersDelete& operator=(const TFoldersDelete&) = delete;

private:
  const QStringList fFolders;
  std::thread fThread;
};

void SevenZipRun(const QStringList& aArguments) {
  const int64_t exitCode = ProcessRun(kSevenZip, aArguments, true, true, false);
  if (exitCode != 0)
    throw EVXError(QString::asprintf("7-Zip failed with exit code %d", static_cast<int>(exitCode)));
}

} // namespace

TVXPatchmaker::TVXPatchmaker(const QString& aLatestBuild, TVXLogEvent aOnLog,
                             TVXPatchmakerDoneEvent aOnSuccess, TVXPatchmakerFailEvent aOnFail,
                             int aClosingPauseMs, int aFileThreadCount,
                             const TVXPatchmakerOptions& aOptions)
    : fOnLog(std::move(aOnLog)), fOnSuccess(std::move(aOnSuccess)), fOnFail(std::move(aOnFail)),
      fClosingPauseMs(aClosingPauseMs),
      fFileThreadCount(aFileThreadCount > 0 ? aFileThreadCount : QThread::idealThreadCount()),
      fOptions(aOptions) {
  fNewBuild.Filename = aLatestBuild;
  fNewBuild.Version = TVXGameVersion::NewFromString(aLatestBuild);
  fThread.reset(QThread::create([this] { Execute(); }));
  fThread->setObjectName(QStringLiteral("TVXPatchmaker"));
  fThread->start();
}

TVXPatchmaker::~TVXPatchmaker() {
  fThread->requestInterruption();
  ThreadWaitServing(*fThread);
}

bool TVXPatchmaker::Finished() const {
  return fThread->isFinished();
}

bool TVXPatchmaker::Terminated() const {
  return fThread->isInterruptionRequested();
}

void TVXPatchmaker::DoLog(const QString& aText) {
  if (fOnLog)
    SyncToUI([this, &aText] { fOnLog(aText); });
}

void TVXPatchmaker::DoLogLines(const QStringList& aTexts) {
  if (!fOnLog)
    return;
  // A round trip to the UI thread costs more than a line; a few hundred at a
  // time keep the window answering.
  for (qsizetype at = 0; at < aTexts.size(); at += kLogLinesPerHandOff)
    SyncToUI([this, &aTexts, at] {
      for (qsizetype i = at; i < std::min(at + kLogLinesPerHandOff, aTexts.size()); ++i)
        fOnLog(aTexts[i]);
    });
}

QString TVXPatchmaker::PathOf(const QString& aRelative) const {
  return fRootPath + FileSystemName(aRelative);
}

QString TVXPatchmaker::StagingPath(const QString& aRelative) const {
  return PathOf(fPatchFolder + aRelative);
}

void TVXPatchmaker::Execute() {
  QString failure;
  try {
    Run();
  } catch (...) {
    failure = ErrorMessageOf(std::current_exception());
  }
  fHDiffPatch.reset();
  fScript.reset();
  if (failure.isEmpty())
    return;
  try {
    if (fOnFail)
      SyncToUI([this, &failure] { fOnFail(failure); });
    else
      DoLog(failure);
  } catch (...) {
    // Nowhere left to report it.
  }
}

void TVXPatchmaker::Run() {
  fHDiffPatch =
      std::make_unique<TVXHDiffPatch>(QThread::idealThreadCount(), [this](const QString& aText) {
        if (tFileLog != nullptr)
          tFileLog->append(aText);
        else
          DoLog(aText);
      });
  fScript = std::make_unique<TVXPatchScript>();

  DoLog(QString(40, QLatin1Char('-')));
  DoLog(QStringLiteral("Source argument - \"%1\"").arg(fNewBuild.Filename));
  if (!IsFile(fNewBuild.Filename))
    throw EVXError(QStringLiteral("Source file not found"));

  qsizetype separator = fNewBuild.Filename.lastIndexOf(QLatin1Char('/'));
#ifdef Q_OS_WIN
  separator = std::max(separator, fNewBuild.Filename.lastIndexOf(QLatin1Char('\\')));
#endif
  fRootPath = fNewBuild.Filename.left(separator + 1);
  if (fRootPath.isEmpty())
    throw EVXError(QStringLiteral("Could not extract folder from source file path"));

  const TFolderLockHold lock(fRootPath);

  DoLog(QStringLiteral("New version - \"%1\"").arg(fNewBuild.Version.GetVersionString()));
  OldBuildFind();
  OldBuildCheck();

  fPatchVersion.Branch = fNewBuild.Version.Branch;
  fPatchVersion.VersionFrom = fOldBuild.Version.VersionTo;
  fPatchVersion.VersionTo = fNewBuild.Version.VersionTo;
  const QString versionText = fPatchVersion.GetVersionString();
  fPatchFolder = QStringLiteral("Fernvale Alpha %1\\").arg(versionText);
  const QString newUnpack = QStringLiteral("_tmp%1\\").arg(fNewBuild.Version.VersionTo);
  const QString oldUnpack = QStringLiteral("_tmp%1\\").arg(fOldBuild.Version.VersionTo);
  // A dry run packs into a folder of its own, never over an archive.
  const QString trialFolder = QStringLiteral("_trial%1\\").arg(fNewBuild.Version.VersionTo);
  QStringList folders = {fPatchFolder, newUnpack, oldUnpack};
  if (fOptions.DryRun)
    folders << trialFolder;
  // Folders this run did not make are neither used nor removed: whoever made
  // them may still need them.
  for (const QString& folder : std::as_const(folders)) {
    const QFileInfo info(PathOf(folder));
    if (info.exists() || info.isSymLink())
      throw EVXError(QStringLiteral("\"%1\" is left from another run: remove it and start again")
                         .arg(Shown(PathOf(folder))));
  }
  const QString archiveName =
      QStringLiteral("Fernvale Alpha ") + versionText + QStringLiteral(".zip");
  const QString archive =
      fOptions.DryRun ? PathOf(trialFolder) + archiveName : fRootPath + archiveName;

  DoLog(QStringLiteral("Unpacking new build to \"%1\"").arg(newUnpack));
  BuildUnpack(fNewBuild.Filename, PathOf(newUnpack));
  DoLog(QStringLiteral("Unpacking old build to \"%1\"").arg(oldUnpack));
  BuildUnpack(fOldBuild.Filename, PathOf(oldUnpack));

  fNewFolder = BuildFolderFix(newUnpack);
  fOldFolder = BuildFolderFix(oldUnpack);
  DoLog(QStringLiteral("Fixed new path to \"%1\"").arg(fNewFolder));
  DoLog(QStringLiteral("Fixed old path to \"%1\"").arg(fOldFolder));
  // A refused build leaves nothing behind: the next run needs none of it.
  RefusingMadeFoldersDelete([this] {
    BuildNamesCheck(PathOf(fNewFolder), fRootPath);
    BuildNamesCheck(PathOf(fOldFolder), fRootPath);
    BuildVersionsCheck();
  });

  DoLog(QStringLiteral("Creating patch folder - \"%1\"").arg(fPatchFolder));
  fMadeFolders.append(PathOf(fPatchFolder));
  FolderMake(PathOf(fPatchFolder));
  if (Terminated())
    return MadeFoldersDelete();

  ScriptBuild(fOldFolder, fNewFolder);
  if (Terminated())
    return MadeFoldersDelete();
  RefusingMadeFoldersDelete([this] {
    if (fScript->isEmpty())
      throw EVXError(
          QStringLiteral("The builds \"%1\" and \"%2\" hold the same files: a patch from %3 to "
                         "%4 would change nothing, and players would be offered it again at "
                         "every start. Pack the new build from the new game files and start again")
              .arg(QFileInfo(fOldBuild.Filename).fileName(),
                   QFileInfo(fNewBuild.Filename).fileName(), fOldBuild.Version.GetVersionString(),
                   fNewBuild.Version.GetVersionString()));
  });
  if (fOptions.Summary || fOptions.DryRun)
    SummaryMeasure();

  DoLog(QStringLiteral("Deleting version folders ... please wait ..."));
  {
    // The builds go on a thread of their own while the patch is packed and
    // the run ends: nothing staged depends on them, as added files are second
    // names of their own. The closing pause ends no earlier than their deletion.
    std::optional<TFoldersDelete> unpacked(std::in_place,
                                           QStringList{PathOf(oldUnpack), PathOf(newUnpack)});
    if (!Terminated()) {
      ControlFilesWrite();
      if (fOptions.DryRun) {
        fMadeFolders.append(PathOf(trialFolder));
        FolderMake(PathOf(trialFolder));
        DoLog(QStringLiteral("Dry run: packing \"%1\" to measure it").arg(Shown(archive)));
      } else {
        // Only now: a refused or failed run keeps an earlier archive of the name.
        QFile::remove(archive);
        DoLog(QStringLiteral("Packaging \"%1\"").arg(Shown(archive)));
      }
      PatchPack(PathOf(fPatchFolder), archive);
    }
    if (Terminated()) {
      unpacked.reset();
      return MadeFoldersDelete();
    }
    const qint64 archiveSize = FileSizeGet(archive);

    std::optional<TFoldersDelete> staged;
    if (fOptions.DryRun) {
      unpacked.reset();
      MadeFoldersDelete();
      SummaryLog(archiveSize);
      DoLog(QStringLiteral("Dry run: nothing was written; without --dry-run the patch is \"%1\"")
                .arg(archiveName));
    } else {
      DoLog(QStringLiteral("Deleting patch folder - \"%1\"").arg(Shown(PathOf(fPatchFolder))));
      // The archive is complete: the staged files go the same way.
      staged.emplace(QStringList{PathOf(fPatchFolder)});
      DoLog(QStringLiteral("Created patch archive - \"%1\"").arg(archiveName));
      if (fOptions.Summary)
        SummaryLog(archiveSize);
    }
    DoLog(QStringLiteral("\r\nDone!"));

    // Keeps the last lines readable; an owner going away must not wait for
    // it, nor get a done call while it is being freed.
    for (int waited = 0; waited < fClosingPauseMs; waited += kPauseSliceMs) {
      if (Terminated())
        return;
      QThread::msleep(kPauseSliceMs);
    }
  }
  if (Terminated())
    return;
  if (fOnSuccess)
    SyncToUI(fOnSuccess);
}

void TVXPatchmaker::OldBuildFind() {
  fOldBuild = TVXBundle();
  QStringList candidates;
  for (const QString& name : ListingOf(fRootPath, false))
    if (name.endsWith(QStringLiteral(".7z"), Qt::CaseInsensitive))
      candidates.append(name);

  // The newest older build of the new build's branch (or the one --from
  // names); one of another branch only where the branch has none, to be
  // refused naming it.
  TVXBundle otherBranch;
  DoLog(QStringLiteral("Searching for older builds:"));
  for (const QString& name : candidates) {
    const QString path = fRootPath + name;
    const TVXGameVersion version = TVXGameVersion::NewFromString(path.chopped(3));
    if (version.Branch == gbUnknown || version.VersionFrom != 0 ||
        version.VersionTo >= fNewBuild.Version.VersionTo)
      continue;
    DoLog(QStringLiteral("Build \"%1\" - version \"%2\"").arg(name, version.GetVersionString()));
    if (fOptions.From != 0 && version.VersionTo != fOptions.From)
      continue;
    TVXBundle& best = version.Branch == fNewBuild.Version.Branch ? fOldBuild : otherBranch;
    if (best.Version.VersionTo < version.VersionTo) {
      best.Filename = path;
      best.Version = version;
    }
  }
  if (fOldBuild.Version.VersionTo == 0)
    fOldBuild = otherBranch;
  DoLog(QStringLiteral("Older build found - \"%1\"").arg(fOldBuild.Version.GetVersionString()));
}

void TVXPatchmaker::OldBuildCheck() const {
  const QString newName = QFileInfo(fNewBuild.Filename).fileName();
  const QString newVersion = fNewBuild.Version.GetVersionString();
  if (fOptions.From != 0 && fNewBuild.Version.VersionTo != 0 &&
      fOptions.From >= fNewBuild.Version.VersionTo)
    throw EVXError(QStringLiteral("The new build \"%1\" (%2) is not newer than the old build r%3 "
                                  "that --from names: a patch leads from an older build to a "
                                  "newer one. Give --from a revision below %4")
                       .arg(newName, newVersion)
                       .arg(fOptions.From)
                       .arg(fNewBuild.Version.VersionTo));
  if (fOldBuild.Version.VersionTo == 0) {
    if (fOptions.From == 0)
      throw EVXError(QStringLiteral("Could not find old version to make a diff from"));
    const TVXGameVersion wanted{0, fOptions.From, fNewBuild.Version.Branch};
    throw EVXError(QStringLiteral("Could not find old version to make a diff from: --from r%1 "
                                  "needs the full build \"Fernvale Alpha %2.7z\" beside the new "
                                  "build, in \"%3\"")
                       .arg(fOptions.From)
                       .arg(wanted.GetVersionString(), Shown(QDir::cleanPath(fRootPath))));
  }
  if (fOldBuild.Version.Branch != fNewBuild.Version.Branch)
    throw EVXError(
        QStringLiteral(
            "Wrong branch: the new build \"%1\" is of the branch \"%2\", the old "
            "build \"%3\" of the branch \"%4\", and a patch never leads from one branch to "
            "another. Publish the first build of a branch as a full build only; its "
            "patches start from it")
            .arg(newName, BranchName(fNewBuild.Version.Branch),
                 QFileInfo(fOldBuild.Filename).fileName(), BranchName(fOldBuild.Version.Branch)));
}

void TVXPatchmaker::BuildUnpack(const QString& aArchive, const QString& aFolder) {
  fMadeFolders.append(aFolder);
  BuildArchiveUnpack(aArchive, aFolder);
}

void TVXPatchmaker::BuildVersionsCheck() const {
  struct TSide {
    const TVXBundle& Build;
    const QString& Folder;
  };
  const TSide sides[] = {{fNewBuild, fNewFolder}, {fOldBuild, fOldFolder}};
  // A game that keeps no "version" file in either build is taken as it is.
  if (std::none_of(std::begin(sides), std::end(sides), [this](const TSide& aSide) {
        return IsFile(PathOf(aSide.Folder) + kVersionName);
      }))
    return;
  for (const TSide& side : sides) {
    const QString name = QFileInfo(side.Build.Filename).fileName();
    const QString named = side.Build.Version.GetVersionString();
    if (!IsFile(PathOf(side.Folder) + kVersionName))
      throw EVXError(QStringLiteral("The build \"%1\" has no \"version\" file, which the other "
                                    "build has: players who get it could not be updated again. "
                                    "Write \"%2\" into its \"version\" file, pack the build "
                                    "again and start again")
                         .arg(name, named));
    const TVXGameVersion file = TVXGameVersion::NewFromPath(PathOf(side.Folder));
    if (file != side.Build.Version)
      throw EVXError(
          QStringLiteral("The build \"%1\" is %2 by its name, but its \"version\" "
                         "file says %3. Write \"%2\" into its \"version\" file (or "
                         "name the archive after the version it holds), pack the build "
                         "again and start again")
              .arg(name, named,
                   file.VersionTo == 0 ? QStringLiteral("no version") : file.GetVersionString()));
  }
}

void TVXPatchmaker::RefusingMadeFoldersDelete(const std::function<void()>& aCheck) {
  try {
    aCheck();
  } catch (...) {
    MadeFoldersDelete();
    throw;
  }
}

void TVXPatchmaker::MadeFoldersDelete() {
  for (const QString& folder : std::as_const(fMadeFolders))
    FolderDelete(folder);
  fMadeFolders.clear();
}

QString TVXPatchmaker::BuildFolderFix(const QString& aFolder) {
  const QString top = BuildTopFolderOf(PathOf(aFolder));
  return top.isEmpty() ? aFolder : aFolder + top + QLatin1Char('\\');
}

// One per file of the old build: kept small, as a build may hold many. Its
// name is in the list's text, its folder's in the list's folders.
struct TVXPatchmaker::TFileDiff {
  qint64 Size = 0;
  // What the worker that diffs it leaves, when it leaves anything.
  struct TResult {
    QStringList Log;
    std::optional<TVXPatchOperation> Operation;
    std::exception_ptr Error;
    bool FolderMade = false;
    QString Staged; // the diff, once written
  };
  std::unique_ptr<TResult> Result;
  qsizetype NameEnd = 0;
  uint32_t Folder = 0;
  bool Done = false;
};

// The old build's files in the script's order. It stays whole while the
// largest file is diffed, so it holds no string per file: the names stand one
// after the other in one text, and each folder's name is kept once.
class TVXPatchmaker::TFileList {
public:
  // Files come folder by folder.
  void Add(const QString& aRelFolder, const QString& aName, qint64 aSize) {
    if (fFolders.empty() || fFolders.back() != aRelFolder)
      fFolders.push_back(aRelFolder);
    fNames += aName;
    TFileDiff& file = fFiles.emplace_back();
    file.Size = aSize;
    file.NameEnd = fNames.size();
    file.Folder = static_cast<uint32_t>(fFolders.size() - 1);
  }
  // No more to add: the text keeps no room to grow.
  void Close() { fNames.squeeze(); }

  size_t size() const { return fFiles.size(); }
  TFileDiff& operator[](size_t aIndex) { return fFiles[aIndex]; }
  const TFileDiff& operator[](size_t aIndex) const { return fFiles[aIndex]; }
  // The relative name, with backslashes.
  QString RelOf(size_t aIndex) const {
    const TFileDiff& file = fFiles[aIndex];
    const qsizetype begin = aIndex == 0 ? 0 : fFiles[aIndex - 1].NameEnd;
    const QStringView name = QStringView(fNames).sliced(begin, file.NameEnd - begin);
    const QString& folder = fFolders[file.Folder];
    QString rel;
    rel.reserve(folder.size() + name.size());
    return rel.append(folder).append(name);
  }

private:
  QString fNames;
  std::vector<QString> fFolders;
  // Grown in blocks: no copy of the whole, nor room for as many again.
  std::deque<TFileDiff> fFiles;
};

void TVXPatchmaker::ScriptBuild(const QString& aOldFolder, const QString& aNewFolder) {
  const QString oldRoot = PathOf(aOldFolder);
  const QString newRoot = PathOf(aNewFolder);
  FilesAddDelete(true, oldRoot, newRoot, QString());
  FilesAddDelete(false, newRoot, oldRoot, QString());
  TFileList files;
  FilesPatchList(oldRoot, QString(), files);
  files.Close();
  FilesPatch(files);
  QStringList lines;
  lines.reserve(fScript->size());
  for (const TVXPatchOperation& operation : *fScript)
    lines << operation.ToLine();
  DoLogLines(lines);
}

void TVXPatchmaker::FilesAddDelete(bool aDeletions, const QString& aBase, const QString& aOther,
                                   const QString& aRelFolder) {
  const QString baseFolder = aBase + FileSystemName(aRelFolder);
  const QString otherFolder = aOther + FileSystemName(aRelFolder);
  for (const QString& name : ListingOf(baseFolder, true))
    FilesAddDelete(aDeletions, aBase, aOther, aRelFolder + name + QLatin1Char('\\'));

  if (!aDeletions && !IsFolder(otherFolder)) {
    VXAssert(IsFolder(baseFolder), QStringLiteral("\"%1\" does not exist").arg(Shown(baseFolder)),
             kModule, 154);
    // A deeper addition may have made it already; then it needs no line.
    if (!IsFolder(StagingPath(aRelFolder))) {
      FolderMake(StagingPath(aRelFolder));
      fScript->append(TVXPatchOperation::NewAdd(aRelFolder));
    }
  }

  for (const QString& name : ListingOf(baseFolder, false)) {
    const QString rel = aRelFolder + name;
    if (IsFile(aOther + FileSystemName(rel)))
      continue;
    const QString source = aBase + FileSystemName(rel);
    if (aDeletions) {
      fScript->append(TVXPatchOperation::NewDelete(rel, FileHashGet(source)));
      continue;
    }
    const QString target = StagingPath(rel);
    VXAssert(IsFile(source), QStringLiteral("\"%1\" does not exist").arg(Shown(source)), kModule,
             186);
    VXAssert(!QFileInfo::exists(target),
             QStringLiteral("\"%1\" should not exist").arg(Shown(target)), kModule, 187);
    FolderMake(QFileInfo(target).absolutePath());
    // The unpacked build goes anyway: a second name of its file costs no copy.
    // Either way the permissions come along, so executables stay executable.
    if (!FileLinkOrCopy(source, target))
      throw EVXError(
          QStringLiteral("Failed to copy \"%1\" to \"%2\"").arg(Shown(source), Shown(target)));
    fScript->append(TVXPatchOperation::NewAdd(rel));
  }

  if (aDeletions && !IsFolder(otherFolder))
    fScript->append(TVXPatchOperation::NewDelete(aRelFolder, QString()));
}

void TVXPatchmaker::FilesPatchList(const QString& aBase, const QString& aRelFolder,
                                   TFileList& aFiles) {
  const QString baseFolder = aBase + FileSystemName(aRelFolder);
  for (const QString& name : ListingOf(baseFolder, true))
    FilesPatchList(aBase, aRelFolder + name + QLatin1Char('\\'), aFiles);
  for (const QString& name : ListingOf(baseFolder, false))
    aFiles.Add(aRelFolder, name, QFileInfo(baseFolder + name).size());
}

void TVXPatchmaker::FilesPatch(TFileList& aFiles) {
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  const int threads =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(fFileThreadCount), aFiles.size()));
  // On several threads large files go first, the largest first: one started
  // last would keep a core busy alone. The others keep the script's order, so
  // that a result is logged once made, not held beside the large diffs until
  // its turn comes. One thread keeps the script's order throughout.
  const auto ahead = [&aFiles, threads](size_t aIndex) {
    return threads > 1 && aFiles[aIndex].Size >= kAheadSize;
  };
  std::vector<size_t> large;
  for (size_t i = 0; i < aFiles.size(); ++i)
    if (ahead(i))
      large.push_back(i);
  std::stable_sort(large.begin(), large.end(), [&aFiles](size_t aLeft, size_t aRight) {
    return aFiles[aLeft].Size > aFiles[aRight].Size;
  });
  std::mutex lock;
  std::condition_variable changed;
  size_t nextLarge = 0;
  size_t next = 0;
  size_t firstFailed = kNone;
  bool stop = false;
  // The next file to start, kNone once all have; under the lock.
  const auto take = [&]() -> size_t {
    if (nextLarge < large.size())
      return large[nextLarge++];
    while (next < aFiles.size() && ahead(next))
      ++next;
    return next < aFiles.size() ? next++ : kNone;
  };
  const auto work = [&] {
    for (;;) {
      size_t index = kNone;
      {
        const std::lock_guard guard(lock);
        // One thread would have stopped at a failure: nothing after it starts.
        while (index == kNone || index > firstFailed) {
          if (stop)
            return;
          index = take();
          if (index == kNone)
            return;
        }
      }
      TFileDiff& file = aFiles[index];
      try {
        FilePatch(file, aFiles.RelOf(index));
      } catch (...) {
        if (!file.Result)
          file.Result = std::make_unique<TFileDiff::TResult>();
        file.Result->Error = std::current_exception();
      }
      tFileLog = nullptr;
      {
        const std::lock_guard guard(lock);
        file.Done = true;
        if (file.Result && file.Result->Error)
          firstFailed = std::min(firstFailed, index);
      }
      changed.notify_all();
    }
  };

  size_t failed = kNone;
  {
    const TWorkers workers(threads, lock, stop, work);
    QStringList lines;
    for (size_t i = 0; i < aFiles.size(); ++i) {
      bool nextDone = false;
      {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return aFiles[i].Done; });
        nextDone = i + 1 < aFiles.size() && aFiles[i + 1].Done;
      }
      const TFileDiff::TResult* result = aFiles[i].Result.get();
      if (result != nullptr)
        lines << result->Log;
      const bool error = result != nullptr && result->Error;
      // Lines wait only while the next file's are ready too.
      if (error || !nextDone || lines.size() >= kLogLinesPerHandOff) {
        DoLogLines(lines);
        lines.clear();
      }
      if (error) {
        failed = i;
        break;
      }
      if (result != nullptr && result->Operation)
        fScript->append(*result->Operation);
      aFiles[i].Result.reset();
    }
    DoLogLines(lines);
  }
  if (failed != kNone) {
    FilesPatchUndo(aFiles, failed);
    std::rethrow_exception(aFiles[failed].Result->Error);
  }
}

void TVXPatchmaker::FilePatch(TFileDiff& aFile, const QString& aRel) const {
  const QString oldFile = PathOf(fOldFolder) + FileSystemName(aRel);
  const QString newFile = PathOf(fNewFolder) + FileSystemName(aRel);
  if (!IsFile(oldFile) || !IsFile(newFile) || FilesEqual(oldFile, newFile))
    return;
  aFile.Result = std::make_unique<TFileDiff::TResult>();
  TFileDiff::TResult& result = *aFile.Result;
  tFileLog = &result.Log;
  const QString diffName = aRel + QStringLiteral(".patch");
  // Straight from file to file: no game file is ever held whole.
  const QString target = StagingPath(diffName);
  VXAssert(!QFileInfo::exists(target), QString(), kModule, 302);
  FolderMake(QFileInfo(target).absolutePath());
  result.FolderMade = true;
  // A large file's digests are read beside its diff, on the cores the diff
  // leaves idle at times; a small one's in turn. Either way a failure is
  // raised in the same order.
  const std::launch digests =
      aFile.Size >= kDigestsBesideSize ? std::launch::async : std::launch::deferred;
  std::future<QString> newHash = std::async(digests, [&newFile] { return FileHashGet(newFile); });
  std::future<QString> oldHash = std::async(digests, [&oldFile] { return FileHashGet(oldFile); });
  fHDiffPatch->PatchCreate(oldFile, newFile, target);
  result.Staged = target;
  const QString newDigest = newHash.get();
  {
    QFile old(oldFile);
    QFile diffFile(target);
    for (QFile* file : {&old, &diffFile})
      if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        FileOpenFail(file->fileName(), file->errorString());
    // Buffered: read in the pieces the library writes, however small.
    QFile expected(newFile);
    if (!expected.open(QIODevice::ReadOnly))
      FileOpenFail(expected.fileName(), expected.errorString());
    fHDiffPatch->PatchTest(old, diffFile, expected);
  }
  // The new mode rides along with the diff, as an added file's does.
  QFile::setPermissions(target, QFileInfo(newFile).permissions());
  result.Operation = TVXPatchOperation::NewPatch(aRel, oldHash.get(), diffName, newDigest);
}

void TVXPatchmaker::FilesPatchUndo(const TFileList& aFiles, size_t aFailed) const {
  const auto parentOf = [](const QString& aPath) {
    return aPath.left(std::max<qsizetype>(aPath.lastIndexOf(QLatin1Char('/')), 0));
  };
  const QString root = QDir::cleanPath(PathOf(fPatchFolder));
  // The failed file's folder stays, as it would have with one thread.
  std::set<QString> kept;
  if (aFiles[aFailed].Result->FolderMade)
    for (QString folder = parentOf(QDir::cleanPath(StagingPath(aFiles.RelOf(aFailed))));
         folder.size() > root.size(); folder = parentOf(folder))
      kept.insert(folder);
  std::set<QString> folders;
  for (size_t i = aFailed + 1; i < aFiles.size(); ++i) {
    const TFileDiff::TResult* result = aFiles[i].Result.get();
    if (result == nullptr || !result->FolderMade)
      continue;
    if (!result->Staged.isEmpty())
      QFile::remove(result->Staged);
    for (QString folder = parentOf(QDir::cleanPath(StagingPath(aFiles.RelOf(i))));
         folder.size() > root.size(); folder = parentOf(folder))
      if (kept.count(folder) == 0)
        folders.insert(folder);
  }
  // Deepest first; a folder still holding anything (an earlier diff, an
  // added file) refuses to go.
  std::vector<QString> deepestFirst(folders.begin(), folders.end());
  std::sort(
      deepestFirst.begin(), deepestFirst.end(),
      [](const QString& aLeft, const QString& aRight) { return aLeft.size() > aRight.size(); });
  for (const QString& folder : deepestFirst)
    QDir().rmdir(folder);
}

void TVXPatchmaker::ControlFilesWrite() {
  // A top-level game file of the same name would be overwritten and lost; one
  // differing in letter case only would be taken for it, as the patcher looks
  // member names up without regard to ASCII case.
  const QStringList staged =
      QDir(PathOf(fPatchFolder))
          .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& entry : staged)
    for (const QString& name : {kScriptName, kVersionName})
      if (entry.toLatin1().toLower() == name.toLatin1())
        throw EVXError(
            QStringLiteral("The new build's file \"%1\" cannot travel in a patch").arg(entry));
  fScript->SaveToFile(StagingPath(kScriptName));
  fPatchVersion.SaveToFile(PathOf(fPatchFolder));
}

// What the summary tells of a patch.
struct TVXPatchmaker::TSummary {
  struct TItem {
    qint64 Size = 0; // staged: the added file or the diff
    QString Action;
    QString Name;
  };
  qsizetype AddedFiles = 0;
  qsizetype AddedFolders = 0;
  qsizetype PatchedFiles = 0;
  qsizetype DeletedFiles = 0;
  qsizetype DeletedFolders = 0;
  std::vector<TItem> Largest; // the largest first
};

void TVXPatchmaker::SummaryMeasure() {
  fSummary = std::make_unique<TSummary>();
  TSummary& summary = *fSummary;
  std::set<QString> newFolders;
  std::vector<TSummary::TItem> items;
  for (const TVXPatchOperation& operation : std::as_const(*fScript)) {
    switch (operation.Act) {
    case paAdd:
      if (!IsFolderName(operation.FilenameTo)) {
        ++summary.AddedFiles;
        items.push_back({QFileInfo(StagingPath(operation.FilenameTo)).size(), QStringLiteral("add"),
                         operation.FilenameTo});
        break;
      }
      // A new folder within a new folder has no line of its own.
      for (qsizetype end = operation.FilenameTo.indexOf(QLatin1Char('\\')); end >= 0;
           end = operation.FilenameTo.indexOf(QLatin1Char('\\'), end + 1))
        if (!IsFolder(PathOf(fOldFolder + operation.FilenameTo.left(end + 1))))
          newFolders.insert(operation.FilenameTo.left(end + 1));
      break;
    case paPatch:
      ++summary.PatchedFiles;
      items.push_back({QFileInfo(StagingPath(operation.FilenameTo)).size(), QStringLiteral("patch"),
                       operation.FilenameFrom});
      break;
    case paDelete:
      ++(IsFolderName(operation.FilenameFrom) ? summary.DeletedFolders : summary.DeletedFiles);
      break;
    }
  }
  summary.AddedFolders = static_cast<qsizetype>(newFolders.size());
  const auto kept = static_cast<std::ptrdiff_t>(std::min(items.size(), kSummaryItems));
  std::partial_sort(items.begin(), items.begin() + kept, items.end(),
                    [](const TSummary::TItem& aLeft, const TSummary::TItem& aRight) {
                      return aLeft.Size != aRight.Size ? aLeft.Size > aRight.Size
                                                       : aLeft.Name < aRight.Name;
                    });
  items.resize(static_cast<size_t>(kept));
  summary.Largest = std::move(items);
}

void TVXPatchmaker::SummaryLog(qint64 aArchiveSize) {
  const TSummary& summary = *fSummary;
  const qint64 fullSize = FileSizeGet(fNewBuild.Filename);
  const QString share =
      fullSize > 0 ? QString::number(100.0 * double(aArchiveSize) / double(fullSize), 'f', 1)
                   : QStringLiteral("-");
  QStringList lines = {
      QStringLiteral("Summary of \"Fernvale Alpha %1.zip\":").arg(fPatchVersion.GetVersionString()),
      QStringLiteral("  added: %1, %2")
          .arg(CountShown(summary.AddedFiles, "file"), CountShown(summary.AddedFolders, "folder")),
      QStringLiteral("  patched: %1").arg(CountShown(summary.PatchedFiles, "file")),
      QStringLiteral("  deleted: %1, %2")
          .arg(CountShown(summary.DeletedFiles, "file"),
               CountShown(summary.DeletedFolders, "folder")),
      QStringLiteral("  size: %1, %2% of the new full build \"%3\" (%4)")
          .arg(SizeShown(aArchiveSize), share, QFileInfo(fNewBuild.Filename).fileName(),
               SizeShown(fullSize)),
  };
  if (!summary.Largest.empty())
    lines << QStringLiteral("  largest items, as staged before packing:");
  for (const TSummary::TItem& item : summary.Largest)
    lines << QStringLiteral("    %1  %2  %3")
                 .arg(item.Action.leftJustified(5), item.Name, SizeShown(item.Size));
  DoLogLines(lines);
}

void TVXPatchmaker::PatchPack(const QString& aFolder, const QString& aArchive) {
  // 7-Zip keeps a relative folder's path in the member names ("builds/x/*"
  // gives builds/x/script), so the folder goes to it as a full path.
  SevenZipRun({QStringLiteral("a"), QStringLiteral("-tzip"), aArchive,
               QDir(aFolder).absoluteFilePath(QStringLiteral("*"))});
}

void PatchmakerDirectRun(const QString& aOperation, const QString& aFrom, const QString& aTo,
                         const QString& aPatch, const TVXLogEvent& aOnLog) {
  // File to file, nothing held whole; outputs take their names only once
  // complete and checked.
  if (aOperation == QLatin1String("diff")) {
    const QString staged = aPatch + QStringLiteral(".new");
    try {
      TVXHDiffPatch patch(QThread::idealThreadCount(), aOnLog);
      patch.PatchCreate(aFrom, aTo, staged);
      patch.PatchTest(aFrom, staged, aTo);
      FileRenameOver(staged, aPatch);
    } catch (...) {
      QFile::remove(staged);
      throw;
    }
  } else if (aOperation == QLatin1String("patch")) {
    QFile fileOld(aFrom);
    QFile fileDiff(aPatch);
    for (QFile* file : {&fileOld, &fileDiff})
      if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        FileOpenFail(file->fileName(), file->errorString());
    TVXHDiffPatch patch(1, aOnLog);
    // A bare diff holds no digest of its old file: the sizes in its header
    // are all there is to catch a wrong old file or a damaged diff.
    const TVXDiffSizes sizes = patch.DiffSizesGet(fileDiff);
    if (static_cast<quint64>(fileOld.size()) != sizes.Old)
      throw EVXError(QStringLiteral("The old file has %1 bytes, the diff was made for %2 bytes")
                         .arg(fileOld.size())
                         .arg(sizes.Old));
    QSaveFile fileNew(aTo);
    if (!fileNew.open(QIODevice::WriteOnly))
      FileOpenFail(aTo, fileNew.errorString());
    patch.PatchApply(fileOld, fileDiff, fileNew);
    if (static_cast<quint64>(fileNew.size()) != sizes.New)
      throw EVXError(QStringLiteral("The diff gave %1 bytes, its header announces %2 bytes")
                         .arg(fileNew.size())
                         .arg(sizes.New));
    if (!fileNew.commit())
      FileWriteFail(aTo, fileNew.errorString());
  } else {
    return;
  }
  if (aOnLog)
    aOnLog(QStringLiteral("Done"));
}

void BuildArchiveUnpack(const QString& aArchive, const QString& aFolder) {
  SevenZipRun(
      {QStringLiteral("x"), aArchive, QStringLiteral("-o") + aFolder, QStringLiteral("-y")});
}

QString BuildTopFolderOf(const QString& aFolder) {
  if (!ListingOf(aFolder, false).isEmpty())
    return QString();
  const QStringList subfolders = ListingOf(aFolder, true);
  return subfolders.size() == 1 ? subfolders.first() : QString();
}

void BuildNamesCheck(const QString& aFolder, const QString& aShownFrom) {
  // Script fields are split at ":" and names at "\\" (Windows cannot hold
  // either in a name), and trimmed of blanks and control characters; a link
  // would be left out or followed out of the build.
  const QDir build(aFolder);
  QDirIterator items(build.path(),
                     QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
  while (items.hasNext()) {
    const QFileInfo item = items.nextFileInfo();
    const QString name = item.fileName();
    const QString shown = ControlsShown(Shown(QDir(aShownFrom).relativeFilePath(item.filePath())));
    const auto refuse = [&](const QString& aWhy) {
      throw EVXError(
          QStringLiteral("The name \"%1\" cannot travel in a patch: %2").arg(shown, aWhy));
    };
    if (item.isSymLink())
      throw EVXError(
          QStringLiteral("The link \"%1\" cannot travel in a patch: the build must hold what it "
                         "points to")
              .arg(shown));
    if (name.contains(QLatin1Char(':')) || name.contains(QLatin1Char('\\')))
      refuse(QStringLiteral("names must not hold \":\" or \"\\\""));
    if (HasControlCharacter(name))
      refuse(QStringLiteral("names must not hold control characters"));
    if (name.front().unicode() <= 32 || name.back().unicode() <= 32)
      refuse(QStringLiteral("names must not begin or end with a blank"));
    if (IsReservedName(build.relativeFilePath(item.filePath())))
      refuse(QStringLiteral("the launcher keeps its own files under that name"));
  }
}
