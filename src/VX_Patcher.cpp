#include "VX_Patcher.h"

#include "VX_Bundles.h"
#include "VX_Cancel.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_HDiffPatch.h"
#include "VX_Http.h"
#include "VX_Launcher.h"
#include "VX_Release.h"
#include "VX_ServerAPI.h"
#include "VX_UISync.h"
#include "VX_Utils.h"
#include "VX_ZipReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char* const kModule = "VX_Patcher";

// Start of each stage within one link; a stage ends where the next begins.
constexpr std::array<float, 6> kStageFractions = {0.0f, 0.5f, 0.5f, 0.6f, 1.0f, 1.0f};

// Old files from this size on are checked beside their patch, on a second
// thread (bench/oldcheck.sh): on two cores the hand-off costs more than it
// saves up to about 256 KiB, and wins from 1 MiB on. A smaller file is
// checked up front and its patch reads it back from the page cache.
constexpr qint64 kOldFileAsideMin = 1 << 20;

const char* const kNoSpacePrefix = "Not enough disk space to update: ";

const QLatin1String kFailAdvice("\r\nPatch could not be applied automatically"
                                "\r\nPlease download full game version");

// Whether aFailure carries the system's text for any of aErrors.
bool SaysErrno(const QString& aFailure, std::initializer_list<int> aErrors) {
  for (const int error : aErrors)
    if (aFailure.contains(QString::fromLocal8Bit(std::strerror(error))))
      return true;
  return false;
}

// What the player can do about a failure: faults of this computer and its
// network are theirs to mend, and a full game download would not mend them;
// anything else is the patch's, which only a full version replaces.
QString FailAdvice(const QString& aFailure, const QString& aRootPath, bool aSpaceFreeable,
                   bool aNetFailed, bool aDownloadKept) {
  if (aFailure.startsWith(QLatin1String(kNoSpacePrefix)) && aSpaceFreeable)
    return QStringLiteral("\r\nFree up disk space on the drive of \"%1\", then press \"Update\" "
                          "again")
        .arg(NativePath(aRootPath));
  if (SaysErrno(aFailure, {EBUSY, ETXTBSY}) ||
      aFailure.contains(QLatin1String("used by another process")))
    return QStringLiteral("\r\nClose the game and any program that uses the file named above, "
                          "then press \"Update\" again");
  // Windows refuses to replace a read-only file with "Access is denied".
  if (SaysErrno(aFailure, {EACCES, EPERM, EROFS}) ||
      aFailure.contains(QLatin1String("Access is denied")) ||
      aFailure.startsWith(QLatin1String("Cannot write to ")))
    return QStringLiteral("\r\nMake the file or folder named above writable (clear its "
                          "read-only mark) and close any program that uses it, then press "
                          "\"Update\" again");
  if (aNetFailed)
    return DownloadFailAdvice(aFailure, aDownloadKept);
  return kFailAdvice;
}

// A file that writes all it is given or fails with the system's reason: a
// short write is retried, so a full disk shows as its own error. What it
// writes starts for the disk as it goes (see writeData).
class TWholeWriteFile : public QFile {
public:
  using QFile::QFile;

protected:
  qint64 writeData(const char* aData, qint64 aSize) override {
    qint64 done = 0;
    while (done < aSize) {
      const qint64 n = QFile::writeData(aData + done, aSize - done);
      if (n <= 0)
        return done > 0 ? done : -1;
      done += n;
    }
    // A large file goes to the disk while the rest is made, so the sync
    // before the journal finds it written.
    fUnsent += done;
    if (fUnsent >= kWritebackStep) {
      FileWritebackStart(*this);
      fUnsent = 0;
    }
    return done;
  }

private:
  static constexpr qint64 kWritebackStep = 16 << 20;
  qint64 fUnsent = 0;
};

// What the game folder will hold when the commit reaches a step: the disk as
// it is now, overlaid with the steps planned before it. Paths are full, with
// slashes and without a trailing one.
class TPlannedTree {
public:
  enum TKind : uint8_t { tkAbsent, tkFile, tkFolder };

  explicit TPlannedTree(const QString& aRootPath) : fRoot(QDir::cleanPath(aRootPath)) {}

  TKind KindOf(const QString& aPath) const {
    for (QString path = aPath; path.size() > fRoot.size(); path = ParentOf(path)) {
      const auto planned = fPlanned.constFind(Key(path));
      if (planned == fPlanned.cend())
        continue;
      // Nothing lies below a name that is gone or has become a file.
      if (path != aPath)
        return *planned == tkFolder ? DiskKindOf(aPath) : tkAbsent;
      return *planned;
    }
    return DiskKindOf(aPath);
  }

  void Set(const QString& aPath, TKind aKind) {
    fPlanned.insert(Key(aPath), aKind);
    fChildren[Key(ParentOf(aPath))].insert(aPath);
    if (aKind == tkAbsent)
      fEmptied.insert(Key(aPath));
    // A folder that receives anything is no longer one that may simply go.
    for (QString path = ParentOf(aPath); path.size() > fRoot.size(); path = ParentOf(path))
      fPurgeable.remove(Key(path));
  }

  // A folder the script deletes: gone when nothing is left in it; when only
  // files that may stay behind are, it stays, unless a file needs its place
  // (aStep is then purged).
  void FolderDelete(const QString& aPath, qsizetype aStep) {
    if (KindOf(aPath) != tkFolder)
      return;
    bool empty = true;
    bool ignorable = true;
    for (const auto& [path, kind] : EntriesOf(aPath)) {
      empty = false;
      if (kind == tkFolder ? !fPurgeable.contains(Key(path))
                           : !IsIgnorableName(QFileInfo(path).fileName()))
        ignorable = false;
    }
    if (empty)
      Set(aPath, tkAbsent);
    else if (ignorable)
      fPurgeable.insert(Key(aPath), aStep);
  }

  // The step to purge so that the folder at aPath is gone, if there is one.
  std::optional<qsizetype> PurgeStepOf(const QString& aPath) const {
    const auto it = fPurgeable.constFind(Key(aPath));
    return it == fPurgeable.cend() ? std::nullopt : std::optional<qsizetype>(*it);
  }

private:
  static QString ParentOf(const QString& aPath) { return aPath.left(aPath.lastIndexOf(u'/')); }
  static TKind DiskKindOf(const QString& aPath) {
    const QFileInfo info(aPath);
    return info.isDir() ? tkFolder : (info.exists() || info.isSymLink()) ? tkFile : tkAbsent;
  }
  static QString Key(const QString& aPath) { return FileNameKey(aPath); }

  QList<std::pair<QString, TKind>> EntriesOf(const QString& aFolder) const {
    QSet<QString> paths;
    bool emptied = false;
    for (QString path = aFolder; path.size() > fRoot.size() && !emptied; path = ParentOf(path))
      emptied = fEmptied.contains(Key(path));
    if (!emptied) {
      const QStringList names = QDir(aFolder).entryList(QDir::AllEntries | QDir::Hidden |
                                                        QDir::System | QDir::NoDotAndDotDot);
      for (const QString& name : names)
        paths.insert(aFolder + QLatin1Char('/') + name);
    }
    for (const QString& path : fChildren.value(Key(aFolder)))
      paths.insert(path);
    QList<std::pair<QString, TKind>> entries;
    for (const QString& path : std::as_const(paths))
      if (const TKind kind = KindOf(path); kind != tkAbsent)
        entries.append({path, kind});
    return entries;
  }

  QString fRoot;
  QHash<QString, TKind> fPlanned;
  QHash<QString, QSet<QString>> fChildren;
  QSet<QString> fEmptied;
  QHash<QString, qsizetype> fPurgeable; // folder -> the step that deletes it
};

// Raises when the commit could not write the file at aPath.
void WritableCheck(const QString& aPath) {
#ifdef Q_OS_WIN
  // A folder's read-only mark does not stop writes; a file's stops its replacement.
  const QFileInfo target(aPath);
  if (target.isFile() && !target.isWritable())
    throw EVXError(QStringLiteral("Cannot write to \"%1\"").arg(NativePath(aPath)));
#else
  const QFileInfo folder(QFileInfo(aPath).path());
  if (folder.isDir() && !folder.isWritable())
    throw EVXError(QStringLiteral("Cannot write to \"%1\"").arg(NativePath(folder.filePath())));
#endif
}

[[noreturn]] void PatchedFileDiffers(const QString& aName) {
  throw EVXError(QStringLiteral("File that needs to be patched (%1) is different").arg(aName));
}

quint64 SaturatingAdd(quint64 aA, quint64 aB) {
  return aA > std::numeric_limits<quint64>::max() - aB ? std::numeric_limits<quint64>::max()
                                                       : aA + aB;
}

// What a file of aSize bytes takes on a disk of aBlock-byte blocks.
quint64 BlocksRounded(quint64 aSize, quint64 aBlock) {
  const quint64 rest = aSize % aBlock;
  return rest == 0 ? aSize : SaturatingAdd(aSize, aBlock - rest);
}

quint64 DiskBlockSize(const QString& aPath) {
  const QStorageInfo storage(aPath);
  return static_cast<quint64>(std::max(storage.blockSize(), 1));
}

#ifdef Q_OS_UNIX
std::optional<mode_t> FileModeGet(const QString& aFilename) {
  struct stat info {};
  if (::stat(QFile::encodeName(aFilename).constData(), &info) != 0)
    return std::nullopt;
  return static_cast<mode_t>(info.st_mode & 07777);
}
#endif

} // namespace

TVXPatcher::TVXPatcher(const QString& aRootPath, TVXServerAPI* aServerAPI,
                       const TVXPatchChain* aPatchChain, TVXPatchProgressEvent aOnProgress,
                       TVXPatchDoneEvent aOnDone, TVXPatchFailEvent aOnFail, TVXCancel* aCancel,
                       TVXTransferEvent aOnTransfer)
    : fRootPath(QDir(aRootPath).absolutePath() + QLatin1Char('/')), fWorkArea(fRootPath),
      fServerAPI(aServerAPI), fPatchChain(aPatchChain), fOnProgress(std::move(aOnProgress)),
      fOnDone(std::move(aOnDone)), fOnFail(std::move(aOnFail)), fCancel(aCancel),
      fOnTransfer(std::move(aOnTransfer)) {
  setObjectName(QStringLiteral("TVXPatcher"));
  start();
}

TVXPatcher::~TVXPatcher() {
  WaitServing();
}

void TVXPatcher::WaitServing() {
  ThreadWaitServing(*this);
  // What the worker handed over last is still to be shown.
  if (QThread::currentThread() == thread())
    fUIQueue.Drain();
}

void TVXPatcher::CallbacksDetach() {
  fCallbacksDetached = true;
}

bool TVXPatcher::IsIgnorableFile(const QString& aFilename) {
  return IsIgnorableName(aFilename);
}

void TVXPatcher::run() {
  Execute();
}

QString TVXPatcher::FullPath(const QString& aRelativeName) const {
  return fRootPath + BackslashesToSlashes(aRelativeName);
}

QString TVXPatcher::RelativeName(const QString& aFullPath) const {
  return SlashesToBackslashes(QDir(fRootPath).relativeFilePath(aFullPath));
}

void TVXPatcher::SyncProgress(const QString& aText, float aProgressSub) {
  const float start = kStageFractions[fPatchStage];
  const float width = kStageFractions[fPatchStage + 1] - start;
  const auto inner = static_cast<float>(double(start) + double(width) * double(aProgressSub));
  const int32_t divisor = fPatchCount > 1 ? fPatchCount : 1;
  const auto fraction = static_cast<float>((double(fPatchNum) + double(inner)) / divisor);
  // A report the window could not take stops the run at the next one.
  if (const std::exception_ptr error = fUIQueue.Error())
    std::rethrow_exception(error);
  auto report = [this, aText, fraction] {
    if (!fCallbacksDetached && fOnProgress && !fUIQueue.Error())
      fOnProgress(aText, fraction);
  };
  // The download's reports are waited for: an error the window raises on one
  // fails the download, which waits on the network anyway.
  if (fPatchStage == psDownloading)
    fUIQueue.Send(report);
  else
    fUIQueue.Post(std::move(report));
}

void TVXPatcher::SyncTransfer(qint64 aDone, qint64 aTotal) {
  SyncProgress(QString(), static_cast<float>(double(aDone) / double(aTotal)));
  if (!fOnTransfer)
    return;
  // Waited for like the download's other reports, and after them.
  fUIQueue.Send([this, aDone, aTotal] {
    if (!fCallbacksDetached && !fUIQueue.Error())
      fOnTransfer(aDone, aTotal);
  });
}

void TVXPatcher::CancelCheck() const {
  if (fCancel)
    fCancel->Check();
}

// The end reports go after every progress report; a progress report the
// window could not take after the worker last looked fails the run.
void TVXPatcher::SyncDone() {
  fUIQueue.Post([this] {
    if (fCallbacksDetached)
      return;
    if (const std::exception_ptr error = fUIQueue.Error()) {
      if (fOnFail)
        fOnFail(ErrorMessageOf(error) + kFailAdvice);
    } else if (fOnDone) {
      fOnDone();
    }
  });
}

void TVXPatcher::SyncFail(const QString& aError) {
  fUIQueue.Post([this, aError] {
    if (!fCallbacksDetached && fOnFail)
      fOnFail(aError);
  });
}

void TVXPatcher::Execute() {
  std::optional<QString> failure;
  bool cancelled = false;
  // The downloaded archive goes on every way out but a download cut short,
  // which stays with its record to be resumed; so does one a killed run left.
  const QString downloadPath = fWorkArea.DownloadPath();
  auto removeDownload = qScopeGuard([&] {
    if (!fDownloadKept)
      fWorkArea.DownloadForget();
  });
  try {
    // A commit cut short is finished before anything is looked at.
    fWorkArea.Recover();
    fHDiffPatch = std::make_unique<TVXHDiffPatch>(1, [this](const QString& aText) {
      if (fHeldReports != nullptr)
        fHeldReports->append(aText);
      else
        SyncProgress(aText, 0.0f);
    });
    fPatchCount = static_cast<int32_t>(fPatchChain->Count());
    bool restart = false;
    for (int32_t i = 0; i < fPatchCount; ++i) {
      fPatchNum = i;
      CancelCheck();
      // The commit begins in ApplyOperations and ends with this link.
      const auto commitEnd = qScopeGuard([this] {
        if (fCancel)
          fCancel->CommitEnd();
      });
      const TVXBundle& bundle = *fPatchChain->at(i);
      VXAssert(bundle.Size >= 1, QString(), kModule, 501);
      const QString archivePath = DownloadPatch(bundle, downloadPath);
      TVXZipReader archive(archivePath);
      fPatchStage = psLoading;
      SyncProgress(QStringLiteral("Patch containing %1 entries").arg(archive.Count()), 0.0f);
      CheckPatchVersion(bundle, archive);
      TVXPatchScript script;
      LoadScript(archive, script);
      SyncProgress(QStringLiteral("Patch containing %1 operations").arg(script.size()), 0.0f);
      QList<int32_t> unchecked;
      CancelCheck();
      try {
        unchecked = VerifyOperations(archive, script);
      } catch (...) {
        fInstallDiffers = true;
        throw;
      }
      TVXJournal steps;
      try {
        steps = CommitPlan(script);
        FreeSpaceCheck(archive, script);
        ApplyOperations(archive, script, steps, unchecked);
      } catch (...) {
        // The old files' checks come before whatever failed here.
        try {
          OldFilesCheck(script, unchecked);
        } catch (...) {
          fInstallDiffers = true;
          throw;
        }
        throw;
      }
      // The commit is decided; the launcher's restart finishes it and goes on.
      restart = fWorkArea.LauncherRestartNeeded(steps);
      if (restart)
        break;
      fWorkArea.JournalRun(steps);
    }
    fPatchStage = psDone;
    SyncProgress(restart ? QStringLiteral("The launcher restarts to finish the update")
                         : QStringLiteral("Done"),
                 0.0f);
  } catch (...) {
    failure = ErrorMessageOf(std::current_exception());
    // Whichever write met the full disk, the user is told what to do about it.
    if (failure->contains(QString::fromLocal8Bit(std::strerror(ENOSPC))) &&
        !failure->startsWith(QLatin1String(kNoSpacePrefix)))
      failure = QLatin1String(kNoSpacePrefix) + *failure;
    if (fCancel && fCancel->Requested()) {
      cancelled = true;
      // What came of the archive is kept for the next run.
      removeDownload.dismiss();
    }
  }
  fHDiffPatch.reset();
  // The end callbacks run outside the guarded part, so that exactly one of
  // them runs; an error one of them raises has nobody left to go to.
  try {
    if (cancelled)
      SyncFail(QStringLiteral("Update cancelled"));
    else if (failure)
      SyncFail(*failure +
               FailAdvice(*failure, fRootPath, fSpaceFreeable, fDownloadNetFailed, fDownloadKept));
    else
      SyncDone();
  } catch (...) {
  }
}

QString TVXPatcher::DownloadPatch(const TVXBundle& aBundle, const QString& aDownloadPath) {
  fPatchStage = psDownloading;
  fDownloadKept = false;
  fDownloadNetFailed = false;
  SyncProgress(QStringLiteral("Downloading \"%1\" ..").arg(aBundle.Filename), 0.0f);
  QString archivePath;
  qint64 size = 0;
  if (aBundle.Location == blServer)
    DownloadSpaceCheck(aBundle, aDownloadPath);
  try {
    if (aBundle.Location == blServer) {
      size = ServerDownload(aBundle, aDownloadPath);
      archivePath = aDownloadPath;
    } else {
      // A local archive is read where it lies.
      QFile file(aBundle.Url2);
      if (!file.open(QIODevice::ReadOnly))
        FileOpenFail(aBundle.Url2, file.errorString());
      size = file.size();
      SyncProgress(QStringLiteral("Loaded %1/%2 bytes").arg(size).arg(aBundle.Size),
                   static_cast<float>(double(size) / double(aBundle.Size)));
      ReleaseArchiveCheck(aBundle.Url2, aBundle.Sha256);
      archivePath = aBundle.Url2;
    }
  } catch (...) {
    // Also errors of the reports' UI callbacks, whatever their type.
    throw EVXError(QStringLiteral("Failed to download \"%1\" - %2")
                       .arg(aBundle.Filename, ErrorMessageOf(std::current_exception())));
  }
  SyncProgress(QStringLiteral("Downloaded %1/%2 bytes").arg(size).arg(aBundle.Size), 1.0f);
  return archivePath;
}

qint64 TVXPatcher::ServerDownload(const TVXBundle& aBundle, const QString& aPath) {
  TVXDownloadRecord record{aBundle.Url2, aBundle.Size, aBundle.Sha256, {}};
  const std::optional<TVXDownloadRecord> kept = fWorkArea.DownloadRecordRead();
  const qint64 held = QFileInfo(aPath).size();
  bool resume = kept && kept->Url == record.Url && kept->Size == record.Size &&
                kept->Sha256 == record.Sha256 && held > 0 && held <= record.Size;
  for (;;) {
    if (resume) {
      record.Validator = kept->Validator;
      SyncProgress(
          QStringLiteral("Resuming the download at %1/%2 bytes").arg(held).arg(aBundle.Size), 0.0f);
    } else {
      fWorkArea.DownloadForget();
    }
    QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
    if (!resume)
      mode |= QIODevice::Truncate;
    // Unbuffered: a write the disk refuses is seen at once, with its reason.
    TWholeWriteFile file(aPath);
    if (!file.open(mode))
      FileOpenFail(aPath, file.errorString());
    const auto fraction = [&] {
      return static_cast<float>(double(file.size()) / double(aBundle.Size));
    };
    TVXDownloadOptions options;
    options.Validator = record.Validator;
    options.OnValidator = [&](const QByteArray& aValidator) {
      record.Validator = aValidator;
      // A file the server cannot resume is not kept for a later run.
      if (aValidator.isEmpty())
        QFile::remove(fWorkArea.DownloadRecordPath());
      else
        fWorkArea.DownloadRecordWrite(record);
    };
    options.OnNotice = [&](const QString& aText) { SyncProgress(aText, fraction()); };
    options.Cancel = fCancel ? fCancel->Flag() : nullptr;
    try {
      fServerAPI->FileGet(
          aBundle.Url2, file, [&] { SyncTransfer(file.size(), aBundle.Size); }, aBundle.Size,
          aBundle.Sha256, options);
      return file.size();
    } catch (...) {
      if (file.error() != QFileDevice::NoError)
        FileWriteFail(aPath, file.errorString());
      // The part kept from a killed run may not have reached the disk whole:
      // an archive it does not make is fetched once more, from 0.
      if (resume && ErrorMessageOf(std::current_exception()) == QLatin1String(kVXReleaseMismatch)) {
        resume = false;
        record.Validator.clear();
        continue;
      }
      // Not the network's: a file other than the listed one, a URL refused.
      const QString why = ErrorMessageOf(std::current_exception());
      fDownloadNetFailed = why != QLatin1String(kVXReleaseMismatch) &&
                           !why.startsWith(QLatin1String("Download URL \"")) &&
                           !why.startsWith(QLatin1String("Download larger than the listed")) &&
                           !why.startsWith(QLatin1String("Server announces "));
      // A part short of the whole waits, with its record, for the next run.
      fDownloadKept = file.size() > 0 && file.size() < aBundle.Size && !record.Validator.isEmpty();
      throw;
    }
  }
}

void TVXPatcher::CheckPatchVersion(const TVXBundle& aBundle, TVXZipReader& aArchive) {
  PatchVersionCheck(aBundle.Version, aArchive);
}

void TVXPatcher::LoadScript(TVXZipReader& aArchive, TVXPatchScript& aScript) {
  PatchScriptLoad(aArchive, aScript);
}

void TVXPatcher::VerifyNames(const TVXPatchScript& aScript) const {
  PatchNamesVerify(aScript);
}

QList<int32_t> TVXPatcher::VerifyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript) {
  fPatchStage = psVerifying;
  VerifyNames(aScript);
  QList<int32_t> unchecked;
  // Names an earlier operation gives other content: a patch of one reads
  // what is staged for it, so the file on disk is checked up front.
  QSet<QString> touched;
  const auto count = static_cast<int32_t>(aScript.size());
  for (int32_t i = 0; i < count; ++i) {
    const TVXPatchOperation& operation = aScript.at(i);
    try {
      switch (operation.Act) {
      case paAdd: {
        if (IsFolderName(operation.FilenameTo))
          break;
        const QString path = FullPath(operation.FilenameTo);
        touched.insert(FileNameKey(path));
        if (QFileInfo(path).isFile() &&
            !aArchive.EqualsFile(BackslashesToSlashes(operation.FilenameTo), path))
          throw EVXError(
              QStringLiteral("Different file (%1) already exists").arg(operation.FilenameTo));
        break;
      }
      case paDelete: {
        const QString path = FullPath(operation.FilenameFrom);
        if (IsFolderName(operation.FilenameFrom)) {
          if (!QFileInfo(path).isDir())
            break;
          const QFileInfoList files =
              QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
          for (const QFileInfo& file : files)
            if (!IsIgnorableFile(file.absoluteFilePath()) &&
                !aScript.ContainsFileDelete(RelativeName(file.absoluteFilePath())))
              throw EVXError(
                  QStringLiteral("Folder that needs to be deleted (%1) is not going to be empty")
                      .arg(operation.FilenameFrom));
          break;
        }
        touched.insert(FileNameKey(path));
        if (QFileInfo(path).isFile() && FileHashGet(path) != operation.FilenameFromHash)
          throw EVXError(QStringLiteral("File that needs to be deleted (%1) is different")
                             .arg(operation.FilenameFrom));
        break;
      }
      case paPatch: {
        // The library is loaded while patches are applied, so it cannot be one.
        if (FileNameKey(operation.FilenameFrom) == FileNameKey(QLatin1String(kVXHDiffLibraryName)))
          throw EVXError(QStringLiteral("Launcher DLL needs to be updated"));
        const QString path = FullPath(operation.FilenameFrom);
        const bool staged = touched.contains(FileNameKey(path));
        touched.insert(FileNameKey(path));
        if (!staged && QFileInfo(path).size() >= kOldFileAsideMin)
          unchecked.append(i);
        else if (FileHashGet(path) != operation.FilenameFromHash)
          PatchedFileDiffers(operation.FilenameFrom);
        break;
      }
      }
    } catch (...) {
      // An old file left for later that differs was the first error.
      OldFilesCheck(aScript, unchecked, i);
      throw;
    }
  }
  return unchecked;
}

void TVXPatcher::OldFilesCheck(const TVXPatchScript& aScript, QList<int32_t>& aUnchecked,
                               int32_t aBefore) const {
  while (!aUnchecked.isEmpty() && aUnchecked.constFirst() < aBefore) {
    const TVXPatchOperation& operation = aScript.at(aUnchecked.constFirst());
    if (FileHashGet(FullPath(operation.FilenameFrom)) != operation.FilenameFromHash)
      PatchedFileDiffers(operation.FilenameFrom);
    aUnchecked.removeFirst();
  }
}

TVXJournal TVXPatcher::CommitPlan(const TVXPatchScript& aScript) const {
  TVXJournal steps;
  TPlannedTree tree(fRootPath);
  const auto shown = [this](const QString& aPath) { return RelativeName(aPath); };
  const auto count = static_cast<int32_t>(aScript.size());
  for (int32_t i = 0; i < count; ++i) {
    const TVXPatchOperation& operation = aScript.at(i);
    // Every missing level of the folder part of FilenameTo, whatever the action.
    const QString toPath = FullPath(operation.FilenameTo);
    const QString toFolder = QDir::cleanPath(toPath.left(toPath.lastIndexOf(QLatin1Char('/'))));
    QStringList levels;
    for (QString level = toFolder; level.size() + 1 > fRootPath.size();
         level = level.left(level.lastIndexOf(QLatin1Char('/'))))
      levels.prepend(level);
    for (const QString& level : std::as_const(levels)) {
      switch (tree.KindOf(level)) {
      case TPlannedTree::tkFolder:
        continue;
      case TPlannedTree::tkFile:
        throw EVXError(
            QStringLiteral("File (%1) stands where the patch puts a folder").arg(shown(level)));
      case TPlannedTree::tkAbsent:
        steps.append({jaFolderMake, shown(level) + QLatin1Char('\\'), -1});
        tree.Set(level, TPlannedTree::tkFolder);
        break;
      }
    }

    const bool folder = operation.Act == paAdd ? IsFolderName(operation.FilenameTo)
                                               : IsFolderName(operation.FilenameFrom);
    if (operation.Act == paDelete) {
      const QString path = QDir::cleanPath(FullPath(operation.FilenameFrom));
      if (folder) {
        tree.FolderDelete(path, steps.size());
        steps.append({jaFolderDelete, operation.FilenameFrom, -1});
      } else {
        if (tree.KindOf(path) == TPlannedTree::tkFile)
          tree.Set(path, TPlannedTree::tkAbsent);
        steps.append({jaDelete, operation.FilenameFrom, -1});
      }
      continue;
    }
    if (folder) // a folder add is its levels
      continue;
    const QString& name = operation.Act == paAdd ? operation.FilenameTo : operation.FilenameFrom;
    const QString path = QDir::cleanPath(FullPath(name));
    if (tree.KindOf(path) == TPlannedTree::tkFolder) {
      const std::optional<qsizetype> purge = tree.PurgeStepOf(path);
      if (!purge)
        throw EVXError(
            QStringLiteral("Folder (%1) stands where the patch puts a file").arg(shown(path)));
      steps[*purge].Action = jaFolderPurge;
    }
    WritableCheck(path);
    tree.Set(path, TPlannedTree::tkFile);
    // The running launcher's file is set aside, never overwritten in place.
    if (operation.Act == paPatch && operation.FilenameFrom == QLatin1String(kVXLauncherFile))
      steps.append({jaAside, operation.FilenameFrom, i});
    steps.append({jaRename, name, i});
  }
  // A file deleted and later brought anew is replaced by the rename alone, so
  // that running the journal again after it ended cannot delete the new file.
  QSet<QString> renamedLater;
  for (qsizetype i = steps.size() - 1; i >= 0; --i) {
    if (steps.at(i).Action == jaRename)
      renamedLater << steps.at(i).Name;
    else if (steps.at(i).Action == jaDelete && renamedLater.contains(steps.at(i).Name))
      steps.removeAt(i);
  }
  return steps;
}

void TVXPatcher::FreeSpaceCheck(TVXZipReader& aArchive, const TVXPatchScript& aScript) {
  const quint64 block = DiskBlockSize(fRootPath);
  // Sizes a diff announces may be anything: the sum saturates.
  quint64 needed = 0;
  for (const TVXPatchOperation& operation : aScript) {
    if (operation.Act == paAdd && !IsFolderName(operation.FilenameTo)) {
      const qint64 size = aArchive.Open(BackslashesToSlashes(operation.FilenameTo))->size();
      needed = SaturatingAdd(needed,
                             BlocksRounded(static_cast<quint64>(std::max<qint64>(size, 0)), block));
    } else if (operation.Act == paPatch) {
      const std::unique_ptr<QIODevice> diff =
          aArchive.Open(BackslashesToSlashes(operation.FilenameTo));
      needed = SaturatingAdd(needed, BlocksRounded(fHDiffPatch->DiffSizesGet(*diff).New, block));
    }
  }
  SpaceNeed(needed);
}

void TVXPatcher::DownloadSpaceCheck(const TVXBundle& aBundle, const QString& aDownloadPath) {
  const quint64 block = DiskBlockSize(fRootPath);
  const auto size = BlocksRounded(static_cast<quint64>(std::max<int64_t>(aBundle.Size, 0)), block);
  // What the download file holds now is written over.
  const auto held = BlocksRounded(
      static_cast<quint64>(std::max<qint64>(QFileInfo(aDownloadPath).size(), 0)), block);
  // The staged files are known only from the archive; they take at least
  // what it packs (its members unpack, its diffs give whole files), which
  // refuses the hopeless case before the wait. FreeSpaceCheck has the last word.
  const quint64 download = size > held ? size - held : 0;
  SpaceNeed(SaturatingAdd(download, size));
}

void TVXPatcher::SpaceNeed(quint64 aNeeded) {
  // More than the whole disk holds is no room the player could make.
  const QStorageInfo storage(fRootPath);
  fSpaceFreeable = aNeeded <= static_cast<quint64>(std::max<qint64>(storage.bytesTotal(), 0));
  FreeSpaceRequire(fRootPath, aNeeded, QLatin1String(kNoSpacePrefix));
}

void TVXPatcher::ApplyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript,
                                 const TVXJournal& aSteps, QList<int32_t>& aUnchecked) {
  fPatchStage = psPatching;
  // Nothing under a game name changes here: every new or patched file is
  // staged in the working folder, and taken back on failure.
  QStringList staged;
  auto undo = qScopeGuard([&] {
    for (const QString& path : std::as_const(staged))
      QFile::remove(path);
  });
  // The patches of unchecked old files go first: a check that fails is
  // shown before any other operation's report, as when it was made up
  // front. Their own reports wait for their turn.
  QHash<int32_t, QStringList> prestaged; // operation -> its held reports
  while (!aUnchecked.isEmpty()) {
    const int32_t i = aUnchecked.constFirst();
    const TVXPatchOperation& operation = aScript.at(i);
    const QString stagePath = fWorkArea.StagePath(i);
    QStringList reports;
    if (PatchPrestage(aArchive, operation, FullPath(operation.FilenameFrom), stagePath, aUnchecked,
                      reports)) {
      staged << stagePath;
      prestaged.insert(i, reports);
    }
  }
  // What each name holds by now in script order: its staged file, or nothing
  // once deleted; names not here still hold what they held before.
  QHash<QString, QString> current;
  const auto count = static_cast<int32_t>(aScript.size());
  for (int32_t i = 0; i < count; ++i) {
    const TVXPatchOperation& operation = aScript.at(i);
    const float sub = static_cast<float>(double(i) / count);
    CancelCheck();
    switch (operation.Act) {
    case paAdd: {
      SyncProgress(QStringLiteral("Adding \"%1\"").arg(operation.FilenameTo), sub);
      if (IsFolderName(operation.FilenameTo))
        break;
      const QString member = BackslashesToSlashes(operation.FilenameTo);
      const QString stagePath = fWorkArea.StagePath(i);
      staged << stagePath;
      qint64 expected = 0;
      {
        // Unbuffered: a write the disk refuses is seen at once, with its reason.
        TWholeWriteFile file(stagePath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
          FileOpenFail(stagePath, file.errorString());
        expected = aArchive.WriteTo(member, file);
      }
      // A write the disk dropped unnoticed shows as a file of another size.
      const qint64 written = QFileInfo(stagePath).size();
      if (written != expected)
        FileWriteFail(stagePath,
                      QStringLiteral("%1 of %2 bytes written").arg(written).arg(expected));
      current[FullPath(operation.FilenameTo)] = stagePath;
      break;
    }
    case paDelete:
      if (!IsFolderName(operation.FilenameFrom))
        current[FullPath(operation.FilenameFrom)] = QString();
      break;
    case paPatch: {
      SyncProgress(QStringLiteral("Patching \"%1\"").arg(operation.FilenameFrom), sub);
      const QString path = FullPath(operation.FilenameFrom);
      if (const auto held = prestaged.constFind(i); held != prestaged.cend()) {
        for (const QString& text : *held)
          SyncProgress(text, 0.0f);
        current[path] = fWorkArea.StagePath(i);
        break;
      }
      const QString source = current.value(path, path);
      if (source.isEmpty() || !QFileInfo(source).isFile())
        throw EVXError(QStringLiteral("File does not exist"));
      const QString stagePath = fWorkArea.StagePath(i);
      staged << stagePath;
      PatchStage(aArchive, operation, source, path, stagePath);
      current[path] = stagePath;
      break;
    }
    }
  }
  // Until the journal is in place nothing is committed: a failure up to here
  // takes every staged file back, a stop asked for too.
  if (fCancel) {
    fCancel->CommitBegin();
    // The window learns that the run can no longer be stopped.
    SyncProgress(QString(), 1.0f);
  }
  fWorkArea.JournalWrite(aSteps, staged);
  undo.dismiss();
}

bool TVXPatcher::PatchPrestage(TVXZipReader& aArchive, const TVXPatchOperation& aOperation,
                               const QString& aPath, const QString& aStagePath,
                               QList<int32_t>& aUnchecked, QStringList& aReports) {
  // The check reads the file sequentially from the page cache the patch
  // fills, on the other core.
  std::future<QString> oldDigest =
      std::async(std::launch::async, [aPath] { return FileHashGet(aPath); });
  bool staged = true;
  {
    fHeldReports = &aReports;
    const auto release = qScopeGuard([this] { fHeldReports = nullptr; });
    try {
      PatchStage(aArchive, aOperation, aPath, aPath, aStagePath);
    } catch (...) {
      // Not swallowed: the patch is made again in its turn, after the
      // operations before it, and fails there with what it meets then.
      staged = false;
    }
  }
  auto removeStaged = qScopeGuard([&] { QFile::remove(aStagePath); });
  // What this check meets, a read error too, comes before any later one.
  QList<int32_t> later = std::exchange(aUnchecked, {});
  later.removeFirst();
  if (oldDigest.get() != aOperation.FilenameFromHash)
    PatchedFileDiffers(aOperation.FilenameFrom);
  aUnchecked = std::move(later);
  if (staged)
    removeStaged.dismiss();
  return staged;
}

void TVXPatcher::PatchStage(TVXZipReader& aArchive, const TVXPatchOperation& aOperation,
                            const QString& aSource, [[maybe_unused]] const QString& aPath,
                            const QString& aStagePath) {
  const QString member = BackslashesToSlashes(aOperation.FilenameTo);
  const std::unique_ptr<TZipMemberStream> diff = aArchive.Open(member);
  QFile oldFile(aSource);
  if (!oldFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    FileOpenFail(aSource, oldFile.errorString());
  TWholeWriteFile stageFile(aStagePath);
  if (!stageFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
    FileOpenFail(aStagePath, stageFile.errorString());
  QByteArray digest;
  try {
    digest = fHDiffPatch->PatchApply(oldFile, *diff, stageFile);
  } catch (...) {
    // A damaged member says so itself, better than the library's code.
    if (diff->ReadError())
      TVXZipReader::ReadFail(member, diff->ReadError());
    throw;
  }
  if (diff->ReadError())
    TVXZipReader::ReadFail(member, diff->ReadError());
#ifdef Q_OS_UNIX
  // The new file's mode travels with its diff; without one the old stays.
  std::optional<unsigned> mode = aArchive.MemberMode(member);
  if (!mode)
    mode = FileModeGet(aPath);
  if (mode && ::fchmod(stageFile.handle(), static_cast<mode_t>(*mode)) != 0)
    FileWriteFail(aStagePath, QString::fromLocal8Bit(std::strerror(errno)));
#endif
  if (!stageFile.flush())
    FileWriteFail(aStagePath, stageFile.errorString());
  stageFile.close();
  if (!aOperation.FilenameToHash.isEmpty() &&
      QString::fromLatin1(digest.toHex()) != aOperation.FilenameToHash)
    throw EVXError(QStringLiteral("Patched file (%1) does not match expected result")
                       .arg(aOperation.FilenameFrom));
}
