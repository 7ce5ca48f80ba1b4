#pragma once
// Verify and repair of an installed build from start to end: the files
// checked against the build's manifest, what differs named in the log, the
// chunks the folder lacks fetched from the store, the rebuilt files
// committed. The tool runs it on its own thread; the window on the
// repairer's thread.
#include "VX_Manifest.h"
#include "VX_Rate.h"
#include "VX_UISync.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class TVXCancel;
class TVXChunkFetcher;

using TVXRepairLogEvent = std::function<void(const QString& aText)>;
// The fraction 0..1 of the whole run.
using TVXRepairProgressEvent = std::function<void(float aProgress)>;

enum class TVXInstallState { Intact, Repaired, Damaged };

// Finishes an interrupted commit, checks the install at aRoot against
// aManifest and logs each file missing or changed and each entry in the way.
// With aFetcher it then repairs what it found; without, the result is
// Damaged where anything differs. Raises when a file cannot be read, a chunk
// cannot be had, the disk lacks room for the chunks and the rebuilt files, a
// rebuilt file is wrong or the commit fails: nothing of the install changed
// then but what the finished commit brought. Fetched chunks stay in the
// working folder until a run succeeds, so that a run cut short and started
// again fetches none twice. aTransfer gets the fetch's bytes. A stop asked
// for through aCancel before the files are rebuilt raises "Cancelled".
// With aInstalled, the run takes the folder from that build to aManifest: the
// files aInstalled has and aManifest lacks give their chunks and go with the
// commit. An aInstalled without a version is an install into a folder that
// holds no game.
TVXInstallState InstallVerify(const QString& aRoot, const TVXManifest& aManifest,
                              TVXChunkFetcher* aFetcher, const TVXRepairLogEvent& aLog,
                              const TVXRepairProgressEvent& aProgress = {},
                              const TVXManifest* aInstalled = nullptr,
                              const TVXTransferEvent& aTransfer = {}, TVXCancel* aCancel = nullptr);

// What a build's files that aInstalled has and aTarget lacks: files, then
// folders (a trailing backslash) deepest first; names compared as the file
// system compares them.
QStringList ObsoleteNames(const TVXManifest& aInstalled, const TVXManifest& aTarget);

// The manifest of aVersion ("r100", "wip r7") from the text a server gave:
// raises "Manifest is damaged: ..." as ManifestParse, or when it describes
// another build.
TVXManifest ManifestOfVersion(const QByteArray& aText, const QString& aVersion);

// Runs ManifestOfVersion and InstallVerify with a fetcher on a thread of its
// own, which starts on construction; with aInstalled, the manifest of the
// build installed before, as InstallVerify takes it. Callbacks run on the UI thread in the
// order handed over; after any number of log and progress calls exactly one
// of done and fail runs; a stop asked for through aCancel fails the run with
// "Repair cancelled". aCancel must outlive the thread.
class TVXRepairer final : public QThread {
public:
  TVXRepairer(const QString& aRoot, const QByteArray& aManifestText, const QString& aVersion,
              std::unique_ptr<TVXChunkFetcher> aFetcher, TVXRepairLogEvent aOnLog,
              TVXRepairProgressEvent aOnProgress,
              std::function<void(TVXInstallState aState)> aOnDone,
              std::function<void(const QString& aText)> aOnFail,
              std::optional<TVXManifest> aInstalled = std::nullopt, TVXCancel* aCancel = nullptr,
              TVXTransferEvent aOnTransfer = {});
  // Waits for the thread while serving its hand-offs; on the UI thread.
  ~TVXRepairer() override;
  TVXRepairer(const TVXRepairer&) = delete;
  TVXRepairer& operator=(const TVXRepairer&) = delete;

  // On the UI thread: no callback runs after this returns; the run goes on.
  void CallbacksDetach() { fCallbacksDetached = true; }

private:
  void run() override;

  QString fRoot;
  QByteArray fManifestText;
  QString fVersion;
  std::optional<TVXManifest> fInstalled;
  std::unique_ptr<TVXChunkFetcher> fFetcher;
  TVXRepairLogEvent fOnLog;
  TVXRepairProgressEvent fOnProgress;
  std::function<void(TVXInstallState)> fOnDone;
  std::function<void(const QString&)> fOnFail;
  TVXCancel* fCancel;
  TVXTransferEvent fOnTransfer;
  std::atomic<bool> fCallbacksDetached{false};
  TVXUIQueue fUIQueue; // made on the UI thread with the repairer
};
