#include "VX_Repairer.h"

#include "VX_Cancel.h"
#include "VX_ChunkFetcher.h"
#include "VX_Error.h"
#include "VX_Repair.h"
#include "VX_Utils.h"
#include "VX_Verify.h"
#include "VX_WorkArea.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace {

// Shares of the bar: the check, then the download; the commit takes the rest.
constexpr double kVerifyShare = 0.5;
constexpr double kFetchShare = 0.45;

// Reports a fraction only when it moved by a step the bar can show.
class TProgressThrottle {
public:
  explicit TProgressThrottle(const TVXRepairProgressEvent& aProgress) : fProgress(aProgress) {}
  void operator()(double aFraction) {
    if (!fProgress || aFraction < fLast + 0.002)
      return;
    fLast = aFraction;
    fProgress(static_cast<float>(std::min(aFraction, 1.0)));
  }

private:
  const TVXRepairProgressEvent& fProgress;
  double fLast = -1.0;
};

// The manifest's files by name.
QHash<QString, const TVXManifestFile*> FilesByName(const TVXManifest& aManifest) {
  QHash<QString, const TVXManifestFile*> files;
  for (const TVXManifestFile& file : aManifest.Files)
    files.insert(file.Name, &file);
  return files;
}

// The chunks the rebuilt files need that the folder does not hold, each
// once, in the order the files are rebuilt (missing, then changed): each can
// be as soon as its own have come.
QList<TVXManifestChunk> ChunksToFetch(const QHash<QString, const TVXManifestFile*>& aFiles,
                                      const TVXVerifyReport& aReport) {
  QList<TVXManifestChunk> chunks;
  QSet<QByteArray> taken;
  for (const QStringList* list : {&aReport.Missing, &aReport.Changed})
    for (const QString& name : *list)
      for (const TVXManifestChunk& chunk : aFiles.value(name)->Chunks)
        if (!aReport.Seeds.contains(chunk.Hash) && !taken.contains(chunk.Hash)) {
          taken.insert(chunk.Hash);
          chunks.append(chunk);
        }
  return chunks;
}

// The chunks in place so far, for the rebuild that waits for them.
class TChunkArrivals {
public:
  void Arrived(const QByteArray& aHash) {
    const std::lock_guard lock(fLock);
    fHere.insert(aHash);
    fChanged.notify_all();
  }
  // No chunk arrives after this.
  void End() {
    const std::lock_guard lock(fLock);
    fEnded = true;
    fChanged.notify_all();
  }
  // Until the chunk is in place or the fetch has ended.
  void Wait(const QByteArray& aHash) {
    std::unique_lock lock(fLock);
    fChanged.wait(lock, [&] { return fEnded || fHere.contains(aHash); });
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  QSet<QByteArray> fHere;
  bool fEnded = false;
};

qint64 ChunksSize(const QList<TVXManifestChunk>& aChunks) {
  qint64 size = 0;
  for (const TVXManifestChunk& chunk : aChunks)
    size += chunk.Size;
  return size;
}

void ReportLog(const TVXVerifyReport& aReport, const TVXRepairLogEvent& aLog) {
  for (const QString& name : aReport.FoldersMissing)
    aLog(QStringLiteral("Missing folder: %1").arg(name));
  for (const QString& name : aReport.Missing)
    aLog(QStringLiteral("Missing: %1").arg(name));
  for (const QString& name : aReport.Changed)
    aLog(QStringLiteral("Changed: %1").arg(name));
  for (const QString& name : aReport.Extra)
    aLog(QStringLiteral("In the way: %1").arg(name));
}

} // namespace

TVXInstallState InstallVerify(const QString& aRoot, const TVXManifest& aManifest,
                              TVXChunkFetcher* aFetcher, const TVXRepairLogEvent& aLog,
                              const TVXRepairProgressEvent& aProgress,
                              const TVXManifest* aInstalled, const TVXTransferEvent& aTransfer,
                              TVXCancel* aCancel) {
  const auto cancelCheck = [aCancel] {
    if (aCancel)
      aCancel->Check();
  };
  TVXWorkArea area(aRoot);
  if (area.Recover())
    aLog(QStringLiteral("The interrupted update was finished"));
  qint64 total = 0;
  for (const TVXManifestFile& file : aManifest.Files)
    total += file.Size;
  const bool install = aInstalled != nullptr && aInstalled->Version.isEmpty();
  const QString sizes =
      QStringLiteral("%1 files, %2").arg(aManifest.Files.size()).arg(SizeToText(total));
  if (aInstalled == nullptr)
    aLog(QStringLiteral("Checking the game files against version %1 (%2)")
             .arg(aManifest.Version, sizes));
  else if (install)
    aLog(QStringLiteral("Installing version %1 (%2)").arg(aManifest.Version, sizes));
  else
    aLog(QStringLiteral("Checking the game files of version %1 for what version %2 can reuse (%3)")
             .arg(aInstalled->Version, aManifest.Version, sizes));
  const QStringList obsolete =
      aInstalled != nullptr ? ObsoleteNames(*aInstalled, aManifest) : QStringList();
  QStringList seedFiles;
  for (const QString& name : obsolete)
    if (!name.endsWith(QLatin1Char('\\')))
      seedFiles << name;
  TProgressThrottle progress(aProgress);
  const double verifyShare = aFetcher != nullptr ? kVerifyShare : 1.0;
  const TVXVerifyReport found = VerifyInstall(
      aRoot, aManifest,
      [&](qint64 aRead) {
        cancelCheck();
        progress(total > 0 ? verifyShare * double(aRead) / double(total) : 0.0);
      },
      seedFiles);
  bool obsoleteThere = false;
  for (const QString& name : obsolete)
    obsoleteThere = obsoleteThere || QFileInfo::exists(InstallPathOf(aRoot, name));
  if (found.Intact() && !obsoleteThere) {
    area.ChunksClear();
    aLog(QStringLiteral("All %1 files are intact").arg(aManifest.Files.size()));
    return TVXInstallState::Intact;
  }
  // Windows replaces no file a process runs from: a repair leaves the running
  // launcher to the update that brings its successor; an install or update
  // sets it aside and restarts to finish its commit.
  TVXVerifyReport report = found;
  if (aInstalled == nullptr && !RunningProgramReplaceable()) {
    const QString running = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    report.Changed.removeIf([&](const QString& aName) {
      if (QFileInfo(InstallPathOf(aRoot, aName)).canonicalFilePath() != running)
        return false;
      aLog(QStringLiteral("The running launcher (%1) differs from the build; it stays until the "
                          "next update replaces it")
               .arg(aName));
      return true;
    });
  }
  // An install or an update names what it writes in its summary, not file by file.
  if (aInstalled == nullptr)
    ReportLog(report, aLog);
  if (report.Intact() && !obsoleteThere)
    return TVXInstallState::Intact;
  if (aInstalled == nullptr)
    aLog(QStringLiteral("%1 files missing, %2 changed, %3 folders missing")
             .arg(report.Missing.size())
             .arg(report.Changed.size())
             .arg(report.FoldersMissing.size()));
  if (aFetcher == nullptr)
    return TVXInstallState::Damaged;

  // Looked up by name: an install rebuilds every file.
  const QHash<QString, const TVXManifestFile*> files = FilesByName(aManifest);
  const QList<TVXManifestChunk> chunks = ChunksToFetch(files, report);
  const qint64 fetchSize = ChunksSize(chunks);
  const QString chunksFolder = area.ChunksPath();
  qint64 kept = 0;
  for (const TVXManifestChunk& chunk : chunks)
    if (FetchedChunkKept(chunksFolder, chunk))
      kept += chunk.Size;
  qint64 written = 0;
  for (const QStringList* list : {&report.Missing, &report.Changed})
    for (const QString& name : *list)
      written += files.value(name)->Size;
  // The chunks are kept unpacked beside the files they make: both at once.
  FreeSpaceRequire(aRoot, static_cast<quint64>(fetchSize - kept + written),
                   install ? QStringLiteral("Not enough disk space to install: ")
                           : QStringLiteral("Not enough disk space to update: "));
  const QString fromKept =
      kept > 0 ? QStringLiteral(" (%1 of it downloaded before)").arg(SizeToText(kept)) : QString();
  if (aInstalled == nullptr)
    aLog(QStringLiteral("Repairing: %1 to download%2, the rest from the game's own files")
             .arg(SizeToText(fetchSize), fromKept));
  else
    aLog(QStringLiteral("%1 to download%2, %3 files to write")
             .arg(SizeToText(fetchSize), fromKept)
             .arg(report.Missing.size() + report.Changed.size()));
  // The files are rebuilt on a thread of their own as their chunks arrive:
  // an install writes its files while it downloads, not after.
  TChunkArrivals arrivals;
  std::optional<TVXRepairStage> stage;
  std::exception_ptr stageFailure;
  std::atomic<bool> stageFailed{false};
  const std::unique_ptr<QThread> stager(QThread::create([&] {
    try {
      stage.emplace(RepairStage(
          aRoot, aManifest, report,
          [&](const TVXManifestChunk& aChunk) {
            // A chunk the fetch ended without reads as missing; a fetch that
            // failed tells its own reason.
            arrivals.Wait(aChunk.Hash);
            return FetchedChunkRead(chunksFolder, aChunk);
          },
          obsolete));
    } catch (...) {
      stageFailure = std::current_exception();
      stageFailed = true;
    }
  }));
  stager->setObjectName(QStringLiteral("InstallVerify.Stage"));
  stager->start();
  {
    // On every way out the stager has ended before what it uses goes.
    const auto stagerJoin = qScopeGuard([&] {
      arrivals.End();
      stager->wait();
    });
    aFetcher->Fetch(
        chunks, chunksFolder,
        [&](qint64 aDone) {
          // A rebuild that failed ends the download: its reason is the one told.
          if (stageFailed)
            std::rethrow_exception(stageFailure);
          progress(kVerifyShare +
                   (fetchSize > 0 ? kFetchShare * double(aDone) / double(fetchSize) : kFetchShare));
          if (aTransfer)
            aTransfer(aDone, fetchSize);
        },
        aCancel ? aCancel->Flag() : nullptr,
        [&](const QByteArray& aHash) { arrivals.Arrived(aHash); });
  }
  if (stageFailure)
    std::rethrow_exception(stageFailure);
  const TVXCommitSection commit(aCancel);
  const TVXRepairResult result = RepairCommit(*stage);
  area.ChunksClear();
  progress(1.0);
  if (aInstalled == nullptr)
    aLog(QStringLiteral("Repaired %1 files and %2 folders (%3 downloaded, %4 from the game's "
                        "own files)")
             .arg(result.Files)
             .arg(result.Folders)
             .arg(SizeToText(result.BytesFetched), SizeToText(result.BytesCopied)));
  else if (install)
    aLog(QStringLiteral("Installed version %1: %2 files (%3 downloaded)")
             .arg(aManifest.Version)
             .arg(result.Files)
             .arg(SizeToText(result.BytesFetched)));
  else
    aLog(QStringLiteral("Updated to version %1: %2 files written (%3 downloaded, %4 from the "
                        "game's own files)")
             .arg(aManifest.Version)
             .arg(result.Files)
             .arg(SizeToText(result.BytesFetched), SizeToText(result.BytesCopied)));
  return TVXInstallState::Repaired;
}

QStringList ObsoleteNames(const TVXManifest& aInstalled, const TVXManifest& aTarget) {
  QSet<QString> kept;
  for (const TVXManifestFile& file : aTarget.Files)
    kept.insert(FileNameKey(file.Name));
  for (const QString& folder : aTarget.Folders)
    kept.insert(FileNameKey(folder.chopped(1)));
  QStringList names;
  for (const TVXManifestFile& file : aInstalled.Files)
    if (!kept.contains(FileNameKey(file.Name)))
      names << file.Name;
  // Parents come first in a manifest: the deepest go first here.
  for (auto folder = aInstalled.Folders.crbegin(); folder != aInstalled.Folders.crend(); ++folder)
    if (!kept.contains(FileNameKey(folder->chopped(1))))
      names << *folder;
  return names;
}

TVXManifest ManifestOfVersion(const QByteArray& aText, const QString& aVersion) {
  TVXManifest manifest = ManifestParse(aText);
  if (manifest.Version != aVersion)
    throw EVXError(QStringLiteral("Manifest is damaged: it describes version %1, not %2")
                       .arg(manifest.Version, aVersion));
  return manifest;
}

TVXRepairer::TVXRepairer(const QString& aRoot, const QByteArray& aManifestText,
                         const QString& aVersion, std::unique_ptr<TVXChunkFetcher> aFetcher,
                         TVXRepairLogEvent aOnLog, TVXRepairProgressEvent aOnProgress,
                         std::function<void(TVXInstallState aState)> aOnDone,
                         std::function<void(const QString& aText)> aOnFail,
                         std::optional<TVXManifest> aInstalled, TVXCancel* aCancel,
                         TVXTransferEvent aOnTransfer)
    : fRoot(aRoot), fManifestText(aManifestText), fVersion(aVersion),
      fInstalled(std::move(aInstalled)), fFetcher(std::move(aFetcher)), fOnLog(std::move(aOnLog)),
      fOnProgress(std::move(aOnProgress)), fOnDone(std::move(aOnDone)), fOnFail(std::move(aOnFail)),
      fCancel(aCancel), fOnTransfer(std::move(aOnTransfer)) {
  setObjectName(QStringLiteral("TVXRepairer"));
  start();
}

TVXRepairer::~TVXRepairer() {
  ThreadWaitServing(*this);
  fUIQueue.Drain();
}

void TVXRepairer::run() {
  const auto post = [this](std::function<void()> aAction) {
    fUIQueue.Post([this, action = std::move(aAction)] {
      if (!fCallbacksDetached)
        action();
    });
  };
  try {
    const TVXManifest manifest = ManifestOfVersion(fManifestText, fVersion);
    fManifestText.clear();
    const TVXInstallState state = InstallVerify(
        fRoot, manifest, fFetcher.get(),
        [&](const QString& aText) { post([this, aText] { fOnLog(aText); }); },
        [&](float aProgress) { post([this, aProgress] { fOnProgress(aProgress); }); },
        fInstalled ? &*fInstalled : nullptr,
        [&](qint64 aDone, qint64 aTotal) {
          if (fOnTransfer)
            post([this, aDone, aTotal] { fOnTransfer(aDone, aTotal); });
        },
        fCancel);
    post([this, state] { fOnDone(state); });
  } catch (...) {
    // With an installed build to start from the run is an update or an install.
    const QString text = !fCancel || !fCancel->Requested()
                             ? ErrorMessageOf(std::current_exception())
                         : fInstalled ? QStringLiteral("Update cancelled")
                                      : QStringLiteral("Repair cancelled");
    post([this, text] { fOnFail(text); });
  }
}
