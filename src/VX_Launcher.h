#pragma once
// The update controller behind the launcher screen: installed version, version
// check and planning, game start, update start; and the launcher's own lock.
#include "VX_Bundles.h"
#include "VX_GameVersion.h"
#include "VX_Manifest.h"
#include "VX_Rate.h"
#include "VX_Release.h"
#include "VX_ServerAPI.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class TVXCancel;
class TVXPatcher;
class TVXRepairer;
enum class TVXInstallState;

// The launcher's own file and the name it is set aside under when an update
// replaces it, in the game folder.
extern const char* const kVXLauncherFile;
extern const char* const kVXLauncherOldFile;
// The game's exe in the game folder.
extern const char* const kVXGameExe;

using TVXTextEvent = std::function<void(const QString& aText)>;
using TVXDoneEvent = std::function<void()>;
// A text for the log, none when empty, and the bar's fraction 0..1 of the
// whole run.
using TVXProgressEvent = std::function<void(const QString& aText, float aProgress)>;

// The content store's way to a build, as planning took it.
struct TVXStoreWay {
  QString Version;     // the build it brings: "r108"
  QByteArray Manifest; // its manifest's text, checked as the release lists it
  // The installed build's manifest; one without files where the store has
  // none, one without a version for an install into an empty folder.
  TVXManifest Installed;
  qint64 Download = 0; // at most, unpacked
  qint64 Space = 0;    // free space needed at most: the chunks and the files they make
  bool Install() const { return Installed.Version.isEmpty(); }
};

class TVXLauncher {
public:
  // The game folder is the current folder at this moment. Sends nothing.
  // aServerAddress: the REST API's base address, or several separated by
  // ";" (origins tried in order, see TVXServerAPI); empty for this build's.
  // aReleaseKeys: the public keys whose signed releases are applied (this
  // build's by default); with none, releases are taken unchecked.
  // aLimits: how long the server may take.
  explicit TVXLauncher(const QString& aServerAddress = QString(),
                       const TVXReleaseKeys& aReleaseKeys = VXReleaseKeysDefault(),
                       const TVXServerLimits& aLimits = TVXServerLimits());
  virtual ~TVXLauncher();
  TVXLauncher(const TVXLauncher&) = delete;
  TVXLauncher& operator=(const TVXLauncher&) = delete;

  TVXServerAPI& ServerAPI() const { return *fServerAPI; }
  const TVXPatchChain& PatchChain() const { return *fPatchChain; }
  QString RootPath() const { return fRootPath; }

  // Read anew on every call; raises when the "version" file cannot be read.
  TVXGameVersion GameVersionGet() const;
  // Plans the chain from the installed version and the server's list. Both
  // callbacks run on the UI thread; aOnDone last. Without a known installed
  // version it finishes before returning, with no request. With release keys
  // the signed release is fetched with the list and checked first; a refusal
  // is reported through aOnProgress ("Updates are blocked: <why>") and leaves
  // the chain pcBlocked.
  void VersionCheck(TVXTextEvent aOnProgress, TVXDoneEvent aOnDone);
  bool IsGameExists() const;
  // Starts the game in the game folder, detached; nothing is waited for.
  void GameRun() const;
  // The store's way when the last check took it (the chain is pcFromStore),
  // else nullptr.
  const TVXStoreWay* StoreWay() const { return fStoreWay.get(); }
  // Whether the last check found a folder that holds no game
  // (FolderHoldsNoGame), planned as an install of the newest stable build.
  bool InstallHere() const { return fInstallHere; }
  // The build an install plans for instead of the newest; 0: the newest.
  void InstallTargetSet(int32_t aBuild) { fInstallTarget = aBuild; }

  // Why an update must not start now though the plan allows it ("Updates are
  // blocked: ..."), or the empty text: the signed release the plan came from
  // may have expired since the check. A refusal leaves the chain pcBlocked.
  QString UpdateRefusal();
  // What the window tells the player after a refusal: how updates resume.
  QString BlockedAdvice() const { return fBlockedAdvice; }
  // Starts the patcher on the planned chain, which must be pcCanPatch, or the
  // store's way when it is pcFromStore, and returns at once; its callbacks
  // run on the UI thread.
  void UpdateGame(TVXProgressEvent aOnProgress, TVXDoneEvent aOnDone, TVXTextEvent aOnFail);

  // Checks the installed build against its manifest in the server's content
  // store and repairs what differs; returns at once. Callbacks run on the UI
  // thread; aOnProgress gets the log's lines with the bar's fraction, and the
  // empty text when only the bar moves. With release keys a manifest is taken
  // only as the signed release lists it. Without aRepair the files are only
  // checked. Done gets what the run found or left.
  void Repair(TVXProgressEvent aOnProgress, std::function<void(TVXInstallState aState)> aOnDone,
              TVXTextEvent aOnFail, bool aRepair = true);

  // Asks the running update or repair to stop before its commit: it then
  // fails with "Update cancelled" or "Repair cancelled" and commits nothing
  // more. False when its commit has begun: it ends as it would have.
  bool Cancel();
  // Whether Cancel would be taken now, were a run going.
  bool CancelPossible() const;
  // Whether the last run was asked to stop.
  bool CancelRequested() const;
  // Where the downloads of the runs started from now on report their bytes.
  void TransferEventSet(TVXTransferEvent aOnTransfer) { fOnTransfer = std::move(aOnTransfer); }

  // Gives "Launcher_old" a copy of the running launcher, durable, and starts
  // it in the game folder with aArguments (the process's own: the first is
  // its program),
  // told to wait for this process; raises when it cannot. The caller ends
  // then: the copy replaces the launcher's file, which Windows refuses to the
  // process that runs from it.
  void LauncherRestart(const QStringList& aArguments) const;
  // In a launcher so started: waits for its predecessor to end; true when
  // this start is such a restart.
  static bool LauncherRestartWait();

  static bool TryLauncherInstanceLock();
  static void LauncherInstanceUnlock();
  // The instance lock's name: one per launcher file.
  static QString LauncherInstanceName();

private:
  // GameVersionGet, with an unreadable file taken as no version.
  TVXGameVersion InstalledVersion() const;
  // Continuations of a version check; they outlive nothing: a check still
  // pending when the controller goes never reaches it.
  void FileListReceived(const QString& aJson, const TVXTextEvent& aOnProgress,
                        const TVXDoneEvent& aOnDone);
  void FileListFailed(const QString& aMessage, const TVXTextEvent& aOnProgress,
                      const TVXDoneEvent& aOnDone);
  void SignedFilesReceived(const QList<TVXResource>& aAnswers, const TVXTextEvent& aOnProgress,
                           const TVXDoneEvent& aOnDone);
  // What the planning of a signed release hands back to the UI thread.
  struct TSignedPlan;
  void SignedPlanReceived(TSignedPlan& aPlan, const TVXTextEvent& aOnProgress,
                          const TVXDoneEvent& aOnDone);
  void Blocked(const QString& aReason, const TVXTextEvent& aOnProgress,
               const TVXDoneEvent& aOnDone);
  // The version planned from: the installed one, or revision 0 of the
  // stable branch for an install.
  TVXGameVersion PlannedFrom() const;
  // After the chain is planned: weighs the store's way against it, where the
  // store has the newest build, and takes the cheaper.
  void StoreConsider(const TVXTextEvent& aOnProgress, const TVXDoneEvent& aOnDone);
  void StoreWaysReceived(const TVXResource& aAnswer, const QString& aTarget, const QString& aFrom,
                         const TVXTextEvent& aOnProgress, const TVXDoneEvent& aOnDone);
  void StoreManifestsGet(const QString& aTarget, const QString& aFrom,
                         const TVXTextEvent& aOnProgress, const TVXDoneEvent& aOnDone);
  void StoreManifestsReceived(const QList<TVXResource>& aAnswers, const QString& aTarget,
                              const QString& aFrom, const TVXTextEvent& aOnProgress,
                              const TVXDoneEvent& aOnDone);
  struct TStoreWeighed;
  void StoreWeighedReceived(TStoreWeighed& aWeighed, const TVXTextEvent& aOnProgress,
                            const TVXDoneEvent& aOnDone);
  // Why the store's answer for the manifest aName is not to be taken, or the
  // empty text: fetched, and as the signed release lists it where releases
  // are checked.
  QString ManifestRefusal(const TVXResource& aAnswer, const QString& aVersion,
                          const TVXReleaseDocument* aRelease) const;
  void StoreRun(const TVXProgressEvent& aOnProgress, TVXDoneEvent aOnDone, TVXTextEvent aOnFail);
  // The release's checks; raises the reason for a refusal.
  TVXReleaseDocument ReleaseCheck(const QList<TVXResource>& aAnswers);

  // Why a repair could not run or failed; aNoStore when the server holds no
  // manifest of the installed build.
  using TRepairFailEvent = std::function<void(const QString& aText, bool aNoStore)>;
  void RepairStart(const TVXProgressEvent& aOnProgress,
                   std::function<void(TVXInstallState aState)> aOnDone, TRepairFailEvent aOnFail,
                   bool aRepair = true);
  void ManifestReceived(const QList<TVXResource>& aAnswers, const QString& aVersion, bool aRepair,
                        const TVXProgressEvent& aOnProgress,
                        const std::function<void(TVXInstallState)>& aOnDone,
                        const TRepairFailEvent& aOnFail);
  // An update whose check of the installed files failed repairs the build
  // once, where the server has its store, and starts again.
  void UpdateRun(TVXProgressEvent aOnProgress, TVXDoneEvent aOnDone, TVXTextEvent aOnFail,
                 bool aMayRepair);
  void UpdateFailed(const QString& aText, const TVXProgressEvent& aOnProgress,
                    const TVXDoneEvent& aOnDone, const TVXTextEvent& aOnFail, bool aMayRepair);

  QString fServerAddress;
  TVXServerLimits fLimits;
  std::unique_ptr<TVXServerAPI> fServerAPI;
  std::unique_ptr<TVXPatchChain> fPatchChain;
  // The stop request of the running update or repair; their threads use it.
  std::unique_ptr<TVXCancel> fCancel;
  TVXTransferEvent fOnTransfer;
  // The last update's patcher; it uses the chain, its bundles and the server
  // client, so it goes before them.
  std::unique_ptr<TVXPatcher> fPatcher;
  std::unique_ptr<TVXRepairer> fRepairer;
  std::unique_ptr<TVXBundles> fBundles;
  QString fRootPath;
  TVXReleaseKeys fReleaseKeys;
  // The signed release the chain was planned from: it must still be valid
  // when "Update" is pressed.
  int64_t fReleaseVersion = 0;
  QDateTime fReleaseSignedAt;
  QDateTime fReleaseExpiresAt;
  QString fBlockedAdvice;
  // The release the last check accepted, where releases are checked.
  std::optional<TVXReleaseDocument> fRelease;
  std::unique_ptr<TVXStoreWay> fStoreWay;
  bool fInstallHere = false;
  int32_t fInstallTarget = 0;
  // Cleared when the controller goes, so that late answers find nobody.
  std::shared_ptr<TVXLauncher*> fSelf;
};
