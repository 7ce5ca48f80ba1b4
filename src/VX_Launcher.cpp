/*
 * Plans and runs updates, installs and repairs of the game in one folder. VersionCheck fetches the
 * list of versions, with release keys also the signed release, and settles on a patch chain, the
 * content store or neither; UpdateGame then runs what the type of fPatchChain says. Planning over
 * long lists and manifests happens on detached threads, which bring their results back through
 * DeliverToUI. Callbacks hold fSelf weakly and do nothing once the launcher is gone. Updates and
 * repairs share fCancel, which UpdateGame and Repair reset as they start. The rest starts the
 * game, restarts the launcher and keeps its instance lock.
 */
#include "VX_Launcher.h"

#include "VX_Cancel.h"
#include "VX_ChunkFetcher.h"
#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_Http.h"
#include "VX_Install.h"
#include "VX_Mutex.h"
#include "VX_Patcher.h"
#include "VX_Repairer.h"
#include "VX_ServerAPI.h"
#include "VX_StoreWays.h"
#include "VX_UISync.h"
#include "VX_Utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>
#include <string>
#endif

#ifdef Q_OS_WIN
const char* const kVXLauncherFile = "Launcher.exe";
const char* const kVXLauncherOldFile = "Launcher_old.exe";
#else
const char* const kVXLauncherFile = "Launcher";
const char* const kVXLauncherOldFile = "Launcher_old";
#endif
const char* const kVXGameExe = "Fernvale.exe";

namespace {

const char* const kClientName = "Launcher";
// Tells a launcher started to finish an update which process to wait for.
const char* const kRestartVariable = "FERNVALE_LAUNCHER_RESTART_AFTER";
constexpr int kRestartWaitMs = 60000;

const QString kBlockedAdviceDefault = QStringLiteral(
    "The game stays as it is and can be played; updates resume once the server offers a "
    "release signed by the publisher");

// The answers of a signed check, in the order they are asked for.
enum TSignedAnswer { saList, saSigned, saDocument, saSignature };

// One for the process, not for each TVXLauncher: TryLauncherInstanceLock fills it and
// LauncherInstanceUnlock gives it back.
TVXLockHandle gLauncherLock = kVXNoLock;

// The running exe as the system reports it; available before any Qt object.
QString ExeFilePath() {
#if defined(Q_OS_LINUX)
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#elif defined(Q_OS_WIN)
  // Qt knows the exe's path only once the application object exists; the
  // path may pass MAX_PATH, so the buffer grows until it fits.
  std::wstring path(MAX_PATH, L'\0');
  // GetModuleFileNameW answers with the full buffer size when it had to cut the path, so a length
  // below that size is the proof of a whole one. A path of 300 characters fails at 260 and fits at
  // 520.
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0)
      return QString();
    if (length < path.size())
      return QString::fromWCharArray(path.data(), length);
    path.resize(path.size() * 2);
  }
#else
  return QCoreApplication::applicationFilePath();
#endif
}

// From a planning thread: aDeliver runs on the UI thread while the launcher
// that started the thread lives.
void DeliverToUI(const std::weak_ptr<TVXLauncher*>& aSelf,
                 const std::function<void(TVXLauncher&)>& aDeliver) {
  // The owner is looked up inside the synced call and not before it, since the launcher may be
  // destroyed while this thread waits for its turn. The callers' lambdas capture locals of the
  // thread by reference, which relies on SyncToUI returning after the call has run.
  try {
    SyncToUI([&] {
      if (auto owner = aSelf.lock(); owner && *owner)
        aDeliver(**owner);
    });
  } catch (...) {
    // Raised by a callback on the UI thread: it ends this thread and nothing else.
  }
}

// The log's line when planning keeps the patches.
QString PatchesTakenText(const QString& aTarget, qint64 aChain, qint64 aStore) {
  return QStringLiteral("The patches bring version %1 with %2 to download, the content store with "
                        "up to %3: the update takes the patches")
      .arg(aTarget, SizeToText(aChain), SizeToText(aStore));
}

} // namespace

namespace {

// A captive portal's or a proxy's page answered for the list: the player's
// text says so instead of the parser's complaint.
void ListLoad(TVXBundles& aBundles, const QString& aJson) {
  // The text is looked at for a page after the parser has failed, so a list that loads is not
  // judged by its first character. Failures of anything else pass on with the parser's own words.
  try {
    aBundles.LoadFromJsonString(aJson);
  } catch (const EVXError&) {
    if (aJson.trimmed().startsWith(QLatin1Char('<')))
      throw EVXError(QLatin1String(kVXWebPageText));
    throw;
  }
}

// Texts made for the player stand alone; other failures are named as the server's.
QString ListFailText(const QString& aMessage) {
  // Both texts hold a %1 that was filled in before the message came here, so the part in front of
  // it is what can be compared. A text such as "No answer from %1" would be recognised by "No
  // answer from ".
  const QString unreachable = QLatin1String(kVXUnreachableText);
  const QString trouble = QLatin1String(kVXServerTroubleText);
  if (aMessage.startsWith(unreachable.left(unreachable.indexOf(QLatin1String("%1")))) ||
      aMessage.startsWith(trouble.left(trouble.indexOf(QLatin1String("%1")))) ||
      aMessage == QLatin1String(kVXWebPageText))
    return aMessage;
  return QStringLiteral("Update server error: ") + aMessage;
}

} // namespace

// The game folder is the working directory at this moment, with a slash at its end because file
// names are appended to it directly; a later change of directory does not move it. fServerAPI is
// built from the member fServerAddress, which therefore has to be declared before it. fSelf holds
// a pointer to this object that the destructor can clear for whoever keeps a weak copy.
TVXLauncher::TVXLauncher(const QString& aServerAddress, const TVXReleaseKeys& aReleaseKeys,
                         const TVXServerLimits& aLimits)
    : fServerAddress(aServerAddress.isEmpty() ? VXServerAddressDefault() : aServerAddress),
      fLimits(aLimits),
      fServerAPI(std::make_unique<TVXServerAPI>(fServerAddress, QLatin1String(kClientName))),
      fPatchChain(std::make_unique<TVXPatchChain>()), fCancel(std::make_unique<TVXCancel>()),
      fBundles(std::make_unique<TVXBundles>()),
      fRootPath(QDir::current().absolutePath() + QLatin1Char('/')), fReleaseKeys(aReleaseKeys),
      fSelf(std::make_shared<TVXLauncher*>(this)) {
  fServerAPI->LimitsSet(aLimits);
}

// fSelf is cleared before anything is torn down, so that a callback arriving from here on finds
// null instead of a launcher half gone.
TVXLauncher::~TVXLauncher() {
  *fSelf = nullptr;
  // The workers go before the objects they were given: both hold fCancel as a plain pointer, and
  // the patcher also holds fServerAPI and fPatchChain. Their callbacks are detached first, since
  // those would lead back into this object or its window.
  if (fRepairer) {
    fRepairer->CallbacksDetach();
    fRepairer.reset();
  }
  if (fPatcher) {
    // A running update finishes with nobody to report to; the objects it uses
    // stay until it has.
    fPatcher->CallbacksDetach();
    fPatcher.reset();
  }
  // The chain goes before the list whose bundles it refers to.
  fPatchChain.reset();
  fBundles.reset();
  fServerAPI.reset();
}

TVXGameVersion TVXLauncher::GameVersionGet() const {
  return TVXGameVersion::NewFromPath(fRootPath);
}

TVXGameVersion TVXLauncher::InstalledVersion() const {
  try {
    return GameVersionGet();
  } catch (const EVXError&) {
    // The window reports the read error; planning goes on as without a file.
    return TVXGameVersion();
  }
}

void TVXLauncher::VersionCheck(TVXTextEvent aOnProgress, TVXDoneEvent aOnDone) {
  // What the last check found is dropped before anything is asked. StoreConsider takes its target
  // from fRelease when there is one, and StoreRun works from fStoreWay, so leftovers would mix an
  // old plan into the new one.
  fStoreWay.reset();
  fRelease.reset();
  const TVXGameVersion installed = InstalledVersion();
  // An install needs both: no version that can be read and a folder without foreign entries.
  // PlannedFrom and the store's planning go by this flag until the next check.
  fInstallHere = installed.Branch == gbUnknown && FolderHoldsNoGame(fRootPath);
  // No known version, yet the folder holds something: the server is not asked, the chain is
  // assembled without a list, and aOnDone runs before this method returns.
  if (installed.Branch == gbUnknown && !fInstallHere) {
    fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, nullptr);
    aOnDone();
    return;
  }
  aOnProgress(QStringLiteral("Checking for available versions .."));
  // Both arguments are moved from here, so the rest of the method has to call through the shared
  // copies, which the handlers of success and failure hold together.
  auto onProgress = std::make_shared<TVXTextEvent>(std::move(aOnProgress));
  auto onDone = std::make_shared<TVXDoneEvent>(std::move(aOnDone));
  std::weak_ptr<TVXLauncher*> self = fSelf;
  if (!fReleaseKeys.isEmpty()) {
    // The document and its signature in one file, and apart as publishes
    // before that file wrote them.
    fServerAPI->ResourcesGet({QStringLiteral("fv_files"), QLatin1String(kVXReleaseSignedFile),
                              QLatin1String(kVXReleaseFile),
                              QLatin1String(kVXReleaseSignatureFile)},
                             [self, onProgress, onDone](const QList<TVXResource>& aAnswers) {
                               if (auto owner = self.lock(); owner && *owner)
                                 (*owner)->SignedFilesReceived(aAnswers, *onProgress, *onDone);
                             });
    return;
  }
  (*onProgress)(QStringLiteral("Releases are not checked for a signature: this launcher was "
                               "built without release keys"));
  fServerAPI->FileListGet(
      [self, onProgress, onDone](const QString& aJson) {
        if (auto owner = self.lock(); owner && *owner)
          (*owner)->FileListReceived(aJson, *onProgress, *onDone);
      },
      [self, onProgress, onDone](const QString& aMessage) {
        if (auto owner = self.lock(); owner && *owner)
          (*owner)->FileListFailed(aMessage, *onProgress, *onDone);
      });
}

void TVXLauncher::FileListReceived(const QString& aJson, const TVXTextEvent& aOnProgress,
                                   const TVXDoneEvent& aOnDone) {
  // The folder's own archives join the server's list before the chain is assembled over both.
  // StoreConsider takes over from there, and it or a step after it calls aOnDone.
  ListLoad(*fBundles, aJson);
  fBundles->AppendFromLocal(fRootPath);
  aOnProgress(QStringLiteral("Successfully acquired list of versions from the server"));
  const TVXGameVersion from = PlannedFrom();
  fPatchChain->TryToAssemble(from.Branch, from.VersionTo, fBundles.get());
  StoreConsider(aOnProgress, aOnDone);
}

void TVXLauncher::FileListFailed(const QString& aMessage, const TVXTextEvent& aOnProgress,
                                 const TVXDoneEvent& aOnDone) {
  // The common end for a list that could not be fetched, read or planned over. The chain is
  // assembled without bundles, the store is not considered, and aOnDone still runs because the
  // check is over.
  aOnProgress(ListFailText(aMessage));
  const TVXGameVersion from = PlannedFrom();
  fPatchChain->TryToAssemble(from.Branch, from.VersionTo, nullptr);
  aOnDone();
}

// What the planning thread hands to SignedPlanReceived. Chain refers to bundles owned by Bundles,
// so the two have to travel together. With ListError set the other fields are not used; with
// Blocked set the list and the chain are still taken over, but the check ends there.
struct TVXLauncher::TSignedPlan {
  std::unique_ptr<TVXBundles> Bundles = std::make_unique<TVXBundles>();
  std::unique_ptr<TVXPatchChain> Chain = std::make_unique<TVXPatchChain>();
  // Lines for the log, as KeepReleased returns them.
  QStringList LeftOut;
  QString ListError;
  QString Blocked;
};

void TVXLauncher::SignedFilesReceived(const QList<TVXResource>& aAnswers,
                                      const TVXTextEvent& aOnProgress,
                                      const TVXDoneEvent& aOnDone) {
  // The list is judged before the release: without it there is nothing to plan, and trouble with
  // the release files is then not reported.
  const TVXResource& list = aAnswers.at(saList);
  if (!list.Error.isEmpty()) {
    FileListFailed(list.Error, aOnProgress, aOnDone);
    return;
  }
  // A page in place of the list stands in place of the release too: no
  // refusal of the release is the player's business then.
  if (list.Content.trimmed().startsWith('<')) {
    FileListFailed(QLatin1String(kVXWebPageText), aOnProgress, aOnDone);
    return;
  }
  // Set back before the check, because ReleaseCheck puts its own advice here when the record of
  // floors cannot be read, and that advice must not outlast its cause.
  fBlockedAdvice = kBlockedAdviceDefault;
  TVXReleaseDocument release;
  try {
    release = ReleaseCheck(aAnswers);
  } catch (...) {
    Blocked(ErrorMessageOf(std::current_exception()), aOnProgress, aOnDone);
    return;
  }
  // fRelease steers the store's planning after this and is cleared by the next VersionCheck. The
  // version and dates beside it are kept for UpdateRefusal, which compares the expiry with the
  // clock again later.
  fRelease = release;
  fReleaseVersion = release.Version;
  fReleaseSignedAt = release.SignedAt;
  fReleaseExpiresAt = release.ExpiresAt;
  aOnProgress(QStringLiteral("Release %1 is signed by the publisher (valid until %2)")
                  .arg(release.Version)
                  .arg(release.ExpiresAt.toString(Qt::ISODate)));

  // Reading a list of up to a hundred thousand entries and planning over it
  // happen on a thread of their own, so the window stays responsive; the
  // outcome replaces the list and the chain on the UI thread.
  const TVXGameVersion installed = PlannedFrom();
  std::weak_ptr<TVXLauncher*> self = fSelf;
  auto onProgress = std::make_shared<TVXTextEvent>(aOnProgress);
  auto onDone = std::make_shared<TVXDoneEvent>(aOnDone);
  // The thread gets copies of the folder, the list's bytes and the release, and no pointer to the
  // launcher but the weak one. It can therefore run to its end after the launcher has been
  // destroyed.
  DetachedThreadStart(
      QStringLiteral("TVXLauncher.SignedPlan"),
      [self, onProgress, onDone, installed, root = fRootPath, content = list.Content, release] {
        TSignedPlan plan;
        try {
          ListLoad(*plan.Bundles, QString::fromUtf8(content));
          plan.Bundles->AppendFromLocal(root);
          // Runs after the local archives were added and before the chain is assembled: archives
          // found in the folder go through the release as the server's do, and the chain is
          // planned over what is left.
          plan.LeftOut = plan.Bundles->KeepReleased(release);
          plan.Blocked = plan.Chain->TryToAssembleSigned(installed.Branch, installed.VersionTo,
                                                         release, *plan.Bundles);
        } catch (...) {
          // Failures of loading, filtering and planning alike end as a list error, which
          // SignedPlanReceived passes to FileListFailed.
          plan.ListError = ErrorMessageOf(std::current_exception());
        }
        DeliverToUI(self, [&](TVXLauncher& aOwner) {
          aOwner.SignedPlanReceived(plan, *onProgress, *onDone);
        });
      });
}

void TVXLauncher::SignedPlanReceived(TSignedPlan& aPlan, const TVXTextEvent& aOnProgress,
                                     const TVXDoneEvent& aOnDone) {
  if (!aPlan.ListError.isEmpty()) {
    FileListFailed(aPlan.ListError, aOnProgress, aOnDone);
    return;
  }
  for (const QString& line : aPlan.LeftOut)
    aOnProgress(line);
  aOnProgress(QStringLiteral("Successfully acquired list of versions from the server"));
  // The chain refers to bundles of its own list: both are replaced together.
  // The chain object stays, as the window and the last patcher know it.
  *fPatchChain = *aPlan.Chain;
  // Moving the pointer leaves the TVXBundles object at its address, so what the chain copied above
  // refers to stays valid. The old list is freed here, after the chain has stopped referring to
  // it.
  fBundles = std::move(aPlan.Bundles);
  if (!aPlan.Blocked.isEmpty()) {
    aOnProgress(QStringLiteral("Updates are blocked: ") + aPlan.Blocked);
    aOnDone();
    return;
  }
  StoreConsider(aOnProgress, aOnDone);
}

void TVXLauncher::Blocked(const QString& aReason, const TVXTextEvent& aOnProgress,
                          const TVXDoneEvent& aOnDone) {
  // The last check's plan goes together with its list: the chain is blocked and the bundles it was
  // made from are dropped. aOnDone still runs, since a refusal ends the check as an ordinary
  // result does.
  fPatchChain->Block();
  fBundles = std::make_unique<TVXBundles>();
  aOnProgress(QStringLiteral("Updates are blocked: ") + aReason);
  aOnDone();
}

TVXReleaseDocument TVXLauncher::ReleaseCheck(const QList<TVXResource>& aAnswers) {
  QByteArray document;
  QByteArray signature;
  // The separate files count when the combined one could not be fetched, and not when it was
  // fetched and turns out bad. Document and signature thus come from the same source, not one from
  // each.
  const TVXResource& both = aAnswers.at(saSigned);
  if (both.Error.isEmpty()) {
    ReleaseSignedSplit(both.Content, document, signature);
  } else {
    // A folder of an earlier publish: the two files apart.
    const TVXResource& alone = aAnswers.at(saDocument);
    const TVXResource& its = aAnswers.at(saSignature);
    if (!alone.Error.isEmpty())
      throw EVXError(QStringLiteral("the release document could not be fetched - ") + alone.Error);
    if (!its.Error.isEmpty())
      throw EVXError(QStringLiteral("the release signature could not be fetched - ") + its.Error);
    document = alone.Content;
    signature = its.Content;
  }
  TVXReleaseFloors floors;
  try {
    floors = ReleaseFloorsLoad(fRootPath);
  } catch (...) {
    // Only the player can tell a damaged record from a tampered one; deleting
    // it gives up the rollback floor until the next accepted release.
    fBlockedAdvice =
        QStringLiteral("The game stays as it is and can be played; to resume updates, delete "
                       "\"%1\" and press \"Version check\"")
            .arg(QDir::toNativeSeparators(ReleaseStatePath(fRootPath)));
    throw;
  }
  const int64_t floor = ReleaseFloorOf(floors, fReleaseKeys);
  // The floor goes into the same call as the signature and the time, and a refusal leaves by
  // exception before the record is touched. Afterwards the record is written when it would change:
  // a signer without a floor reads as -1, so its first release is stored, while accepting version
  // 7 again over a floor of 7 writes nothing unless an entry without a key remains.
  const TVXReleaseDocument release =
      ReleaseAccept(document, signature, fReleaseKeys, floor, QDateTime::currentDateTimeUtc());
  // Only now that every check has passed does the signer's floor rise.
  if (release.Version != floors.value(release.SignedBy, -1) || floors.contains(QByteArray()))
    ReleaseFloorStore(fRootPath, floors, fReleaseKeys, release.SignedBy, release.Version);
  return release;
}

QString TVXLauncher::UpdateRefusal() {
  // A launcher may stay open past the end of the release it accepted, so the date is tested again
  // here; UpdateGame does not test it, so this has to be asked first. Without keys, or with
  // neither patches nor the store planned, there is nothing to refuse. A release whose expiry
  // equals the present moment counts as expired. A refusal also blocks the chain, so another
  // VersionCheck is needed to go on.
  if (fReleaseKeys.isEmpty() ||
      (fPatchChain->ChainType() != pcCanPatch && fPatchChain->ChainType() != pcFromStore))
    return QString();
  if (fReleaseExpiresAt > QDateTime::currentDateTimeUtc())
    return QString();
  fPatchChain->Block();
  fBlockedAdvice = kBlockedAdviceDefault;
  return QStringLiteral("Updates are blocked: release %1 expired at %2 (signed at %3)")
      .arg(fReleaseVersion)
      .arg(fReleaseExpiresAt.toUTC().toString(Qt::ISODate),
           fReleaseSignedAt.toUTC().toString(Qt::ISODate));
}

bool TVXLauncher::IsGameExists() const {
  return QFileInfo(fRootPath + QLatin1String(kVXGameExe)).isFile();
}

void TVXLauncher::GameRun() const {
#ifdef Q_OS_WIN
  // Through the shell, as Explorer starts it: a game whose manifest asks for
  // elevation gets the system's prompt instead of a refusal. It runs on
  // after we close.
  const std::wstring file =
      QDir::toNativeSeparators(fRootPath + QLatin1String(kVXGameExe)).toStdWString();
  const std::wstring folder = QDir::toNativeSeparators(fRootPath).toStdWString();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // SEE_MASK_NOASYNC has the shell finish the start before the call returns, which matters when
  // the launcher closes right after; SEE_MASK_FLAG_NO_UI keeps it from showing an error box. The
  // strings behind lpFile and lpDirectory are locals of this method and have to live until the
  // call is over.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&info);
#else
  // Started directly, never through a shell; it runs on after we close.
  QProcess::startDetached(fRootPath + QLatin1String(kVXGameExe), {}, fRootPath);
#endif
}

void TVXLauncher::UpdateGame(TVXProgressEvent aOnProgress, TVXDoneEvent aOnDone,
                             TVXTextEvent aOnFail) {
  // A cancel from the last run must not end this one. The reset stands here and not in UpdateRun,
  // which also continues a run after a repair: a cancel asked for during the repair has to stay in
  // force.
  fCancel->Reset();
  if (fPatchChain->ChainType() == pcFromStore) {
    StoreRun(aOnProgress, std::move(aOnDone), std::move(aOnFail));
    return;
  }
  UpdateRun(std::move(aOnProgress), std::move(aOnDone), std::move(aOnFail), true);
}

bool TVXLauncher::Cancel() {
  return fCancel->Request();
}

// A run that is committing, or was already asked to stop, takes no further cancel.
bool TVXLauncher::CancelPossible() const {
  return !fCancel->Committing() && !fCancel->Requested();
}

bool TVXLauncher::CancelRequested() const {
  return fCancel->Requested();
}

// Starts a patcher over the planned chain, which has to be one of patches. Success goes straight
// to aOnDone, while a failure passes through UpdateFailed first. aMayRepair is true for the first
// attempt and false for the one after a repair, so a run holds at most one repair and one new
// attempt.
void TVXLauncher::UpdateRun(TVXProgressEvent aOnProgress, TVXDoneEvent aOnDone,
                            TVXTextEvent aOnFail, bool aMayRepair) {
  VXAssert(fPatchChain->ChainType() == pcCanPatch, QString(), "VX_Launcher", 146);
  std::weak_ptr<TVXLauncher*> self = fSelf;
  auto onFail = [self, aOnProgress, aOnDone, aOnFail, aMayRepair](const QString& aText) {
    if (auto owner = self.lock(); owner && *owner)
      (*owner)->UpdateFailed(aText, aOnProgress, aOnDone, aOnFail, aMayRepair);
  };
  // The last run's thread has ended: its end callback is what calls here.
  fPatcher = std::make_unique<TVXPatcher>(fRootPath, fServerAPI.get(), fPatchChain.get(),
                                          aOnProgress, std::move(aOnDone), std::move(onFail),
                                          fCancel.get(), fOnTransfer);
}

void TVXLauncher::UpdateFailed(const QString& aText, const TVXProgressEvent& aOnProgress,
                               const TVXDoneEvent& aOnDone, const TVXTextEvent& aOnFail,
                               bool aMayRepair) {
  // A repair is worth trying when this is the first attempt, the patcher found the installed files
  // to differ from what it expected, and nobody has cancelled. In any other case the failure is
  // reported as it came.
  if (!aMayRepair || !fPatcher || !fPatcher->InstallDiffers() || fCancel->Requested()) {
    aOnFail(aText);
    return;
  }
  // Just the first line is shown as progress, while the whole text is kept for aOnFail: "Read
  // error\r\nCheck the disk" shows "Read error" here.
  aOnProgress(aText.section(QStringLiteral("\r\n"), 0, 0), 0.0f);
  aOnProgress(QStringLiteral("The game files are checked against their build before the update "
                             "goes on"),
              0.0f);
  std::weak_ptr<TVXLauncher*> self = fSelf;
  // The way on after a repair is a full VersionCheck and then UpdateRun without the right to
  // repair. The new check replaces the chain that failed, because it was planned before the files
  // changed. If the repair fails, the player is given the update's own failure, with the repair's
  // reason shown as progress.
  RepairStart(
      aOnProgress,
      [self, aText, aOnProgress, aOnDone, aOnFail](TVXInstallState aState) {
        auto owner = self.lock();
        if (!owner || !*owner)
          return;
        // Without a repair a new attempt has no better ground than the first, so the update's
        // failure stands.
        if (aState != TVXInstallState::Repaired) {
          aOnFail(aText);
          return;
        }
        aOnProgress(QStringLiteral("The update goes on from the repaired version"), 0.0f);
        (*owner)->VersionCheck([aOnProgress](const QString& aLine) { aOnProgress(aLine, 0.0f); },
                               [self, aOnProgress, aOnDone, aOnFail] {
                                 auto again = self.lock();
                                 if (!again || !*again)
                                   return;
                                 // The new check may have planned something other than patches,
                                 // which UpdateRun would refuse by its assertion; the run then
                                 // ends through aOnDone.
                                 if ((*again)->PatchChain().ChainType() == pcCanPatch)
                                   (*again)->UpdateRun(aOnProgress, aOnDone, aOnFail, false);
                                 else
                                   aOnDone();
                               });
      },
      [aText, aOnProgress, aOnFail](const QString& aReason, bool aNoStore) {
        // Without a store the update's own failure is all there is to say.
        if (!aNoStore)
          aOnProgress(QStringLiteral("The repair failed: ") + aReason, 0.0f);
        aOnFail(aText);
      });
}

void TVXLauncher::Repair(TVXProgressEvent aOnProgress,
                         std::function<void(TVXInstallState aState)> aOnDone, TVXTextEvent aOnFail,
                         bool aRepair) {
  // Not left to RepairStart, because UpdateFailed calls that in the middle of a run, where a
  // cancel already given must still count.
  fCancel->Reset();
  // The flag dropped here says that there is nothing to repair from. It matters to UpdateFailed,
  // which then keeps quiet about the repair; here the text is reported either way.
  RepairStart(
      aOnProgress, std::move(aOnDone), [aOnFail](const QString& aText, bool) { aOnFail(aText); },
      aRepair);
}

void TVXLauncher::RepairStart(const TVXProgressEvent& aOnProgress,
                              std::function<void(TVXInstallState aState)> aOnDone,
                              TRepairFailEvent aOnFail, bool aRepair) {
  const TVXGameVersion installed = InstalledVersion();
  if (installed.Branch == gbUnknown) {
    aOnFail(QStringLiteral("The installed game version is unknown: there is no build to check "
                           "the game files against"),
            true);
    return;
  }
  // Rebuilt from the installed build and branch with 0 in the first field, the same form
  // StoreConsider uses, since manifests are looked up by this string.
  const QString version =
      TVXGameVersion{0, installed.VersionTo, installed.Branch}.GetVersionString();
  aOnProgress(QStringLiteral("Fetching the description of version %1 from the server").arg(version),
              0.0f);
  // The manifest takes the place the list has in a version check. The release files so keep their
  // indexes of TSignedAnswer, and ReleaseCheck can read these answers unchanged.
  QStringList resources{ManifestRelPath(version)};
  if (!fReleaseKeys.isEmpty())
    resources << QLatin1String(kVXReleaseSignedFile) << QLatin1String(kVXReleaseFile)
              << QLatin1String(kVXReleaseSignatureFile);
  std::weak_ptr<TVXLauncher*> self = fSelf;
  fServerAPI->ResourcesGet(
      resources, [self, version, aRepair, aOnProgress, onDone = std::move(aOnDone),
                  onFail = std::move(aOnFail)](const QList<TVXResource>& aAnswers) {
        if (auto owner = self.lock(); owner && *owner)
          (*owner)->ManifestReceived(aAnswers, version, aRepair, aOnProgress, onDone, onFail);
      });
}

void TVXLauncher::ManifestReceived(const QList<TVXResource>& aAnswers, const QString& aVersion,
                                   bool aRepair, const TVXProgressEvent& aOnProgress,
                                   const std::function<void(TVXInstallState)>& aOnDone,
                                   const TRepairFailEvent& aOnFail) {
  const TVXResource& manifest = aAnswers.at(saList);
  // Checked anew from this request instead of taken from fRelease, which is empty when no version
  // check has accepted a release.
  std::optional<TVXReleaseDocument> release;
  if (!fReleaseKeys.isEmpty()) {
    try {
      release = ReleaseCheck(aAnswers);
    } catch (...) {
      aOnFail(QStringLiteral("Updates are blocked: ") + ErrorMessageOf(std::current_exception()),
              false);
      return;
    }
  }
  if (const QString refusal = ManifestRefusal(manifest, aVersion, release ? &*release : nullptr);
      !refusal.isEmpty()) {
    // Without a store a repair has nothing to go by.
    const bool absent = release ? release->FindManifest(ManifestRelPath(aVersion)) == nullptr
                                : manifest.Status == 404;
    // Absence is judged by the release's listing when there is one and by a 404 otherwise. A
    // manifest that timed out or does not match is not absent, so after a failed update the player
    // also hears why the repair failed.
    aOnFail(refusal, absent);
    return;
  }
  // Stays null when aRepair is false, so the repairer is given nothing to fetch chunks with.
  std::unique_ptr<TVXChunkFetcher> fetcher;
  if (aRepair)
    fetcher =
        std::make_unique<TVXChunkFetcher>(fServerAddress, QLatin1String(kClientName), fLimits);
  // The old repairer is destroyed before the new one is made. With the assignment below alone, the
  // new one would be constructed over the same folder while the old one still existed.
  fRepairer.reset();
  // Shared by the two callbacks, which outlive this method. After a report of 0.4 a line of text
  // is passed on with 0.4, so the bar does not jump back; a report of progress goes out with an
  // empty text.
  auto bar = std::make_shared<float>(0.0f);
  fRepairer = std::make_unique<TVXRepairer>(
      fRootPath, manifest.Content, aVersion, std::move(fetcher),
      // Lines go with the bar where the last report left it.
      [aOnProgress, bar](const QString& aText) { aOnProgress(aText, *bar); },
      [aOnProgress, bar](float aProgress) {
        *bar = aProgress;
        aOnProgress(QString(), aProgress);
      },
      aOnDone, [aOnFail](const QString& aText) { aOnFail(aText, false); }, std::nullopt,
      fCancel.get(), fOnTransfer);
}

QString TVXLauncher::ManifestRefusal(const TVXResource& aAnswer, const QString& aVersion,
                                     const TVXReleaseDocument* aRelease) const {
  // Under a release its listing comes first: a version it does not name is refused whatever the
  // server answered, and the bytes fetched must match the listed size and SHA-256. Without one an
  // answer that arrived is accepted as it is, and a 404 is worded apart from other failures. An
  // empty result means the manifest may be used.
  if (aRelease != nullptr) {
    const TVXReleaseArchive* listed = aRelease->FindManifest(ManifestRelPath(aVersion));
    if (listed == nullptr)
      return QStringLiteral("The signed release holds no description of version %1").arg(aVersion);
    if (!aAnswer.Error.isEmpty())
      return QStringLiteral("The description of version %1 could not be fetched - %2")
          .arg(aVersion, aAnswer.Error);
    TVXSha256 sha;
    sha.Add(aAnswer.Content.constData(), aAnswer.Content.size());
    if (aAnswer.Content.size() != listed->Size || sha.Result() != listed->Sha256)
      return QStringLiteral("The description of version %1 is not the one the signed release "
                            "lists")
          .arg(aVersion);
    return QString();
  }
  if (aAnswer.Error.isEmpty())
    return QString();
  return aAnswer.Status == 404
             ? QStringLiteral("The server holds no description of version %1").arg(aVersion)
             : QStringLiteral("The description of version %1 could not be fetched - %2")
                   .arg(aVersion, aAnswer.Error);
}

TVXGameVersion TVXLauncher::PlannedFrom() const {
  // An install is planned as build 0 of the stable branch, which decides the branch StoreConsider
  // takes the newest build from. In the other case the version is read from the folder again at
  // each call.
  if (fInstallHere)
    return TVXGameVersion{0, 0, gbStable};
  return InstalledVersion();
}

void TVXLauncher::StoreConsider(const TVXTextEvent& aOnProgress, const TVXDoneEvent& aOnDone) {
  const TVXGameVersion from = PlannedFrom();
  const TVXPatchChainType type = fPatchChain->ChainType();
  // For an installed game the store is weighed against patches or stands in where the chain has no
  // way of its own; other chain types end the check here. An install goes on whatever the chain's
  // type is.
  const bool planned = type == pcCanPatch || type == pcNeedFullVersion || type == pcUnknownVersion;
  if (from.Branch == gbUnknown || (!fInstallHere && !planned)) {
    aOnDone();
    return;
  }
  // An install may have its build named in fInstallTarget; 0 there means the newest one, as it
  // does for an update. A signed release answers that by its own target for the branch and not by
  // the newest bundle of the list.
  int32_t target = fInstallHere ? fInstallTarget : 0;
  if (target == 0) {
    if (fRelease) {
      if (const TVXReleaseTarget* newest = fRelease->TargetOf(from.Branch))
        target = newest->Build;
    } else if (const TVXBundle* newest = fBundles->FindLatestVersion(from.Branch)) {
      target = newest->Version.VersionTo;
    }
  }
  // A branch without a build leaves the target at 0 and ends here. So does an update that would
  // not lead forward: with build 120 installed, targets 120 and 115 both stop, and 121 goes on. An
  // install accepts any positive build.
  if (target <= 0 || (!fInstallHere && target <= from.VersionTo)) {
    aOnDone();
    return;
  }
  const QString targetVersion = TVXGameVersion{0, target, from.Branch}.GetVersionString();
  // Empty for an install, which is how StoreManifestsGet and StoreManifestsReceived know that
  // there is no second manifest to ask for or to read.
  const QString fromVersion =
      fInstallHere ? QString() : TVXGameVersion{0, from.VersionTo, from.Branch}.GetVersionString();
  auto onProgress = std::make_shared<TVXTextEvent>(aOnProgress);
  auto onDone = std::make_shared<TVXDoneEvent>(aOnDone);
  std::weak_ptr<TVXLauncher*> self = fSelf;
  // The publisher's ways weigh a planned chain against the store with a
  // file of a few lines instead of two manifests. A signed release does not
  // list them: a keyed launcher takes the manifests.
  if (!fInstallHere && type == pcCanPatch && !fRelease) {
    fServerAPI->ResourcesGet(
        {StoreWaysRelPath(targetVersion)},
        [self, targetVersion, fromVersion, onProgress, onDone](const QList<TVXResource>& aAnswers) {
          if (auto owner = self.lock(); owner && *owner)
            (*owner)->StoreWaysReceived(aAnswers.at(0), targetVersion, fromVersion, *onProgress,
                                        *onDone);
        });
    return;
  }
  StoreManifestsGet(targetVersion, fromVersion, *onProgress, *onDone);
}

void TVXLauncher::StoreWaysReceived(const TVXResource& aAnswer, const QString& aTarget,
                                    const QString& aFrom, const TVXTextEvent& aOnProgress,
                                    const TVXDoneEvent& aOnDone) {
  // A shortcut that can decide for the patches and not for the store. It needs a file made for
  // this target that lists the installed build, and a chain no larger than the size given there:
  // 30 MB against 45 keeps the patches without fetching a manifest. At 60 MB the manifests are
  // fetched, as they are when the file is missing or cannot be read. The entry is tested for
  // existence before its size is read.
  if (aAnswer.Error.isEmpty()) {
    try {
      const TVXStoreWays ways = StoreWaysParse(aAnswer.Content);
      const auto need = ways.From.constFind(aFrom);
      const qint64 chain = fPatchChain->TotalSize();
      if (ways.Version == aTarget && need != ways.From.cend() && chain <= *need) {
        aOnProgress(PatchesTakenText(aTarget, chain, *need));
        aOnDone();
        return;
      }
    } catch (const EVXError&) {
      // Weighed from the manifests instead.
    }
  }
  StoreManifestsGet(aTarget, aFrom, aOnProgress, aOnDone);
}

void TVXLauncher::StoreManifestsGet(const QString& aTarget, const QString& aFrom,
                                    const TVXTextEvent& aOnProgress, const TVXDoneEvent& aOnDone) {
  // The target's manifest comes first and the installed one second; StoreManifestsReceived reads
  // the answers by these positions.
  QStringList resources{ManifestRelPath(aTarget)};
  if (!aFrom.isEmpty())
    resources << ManifestRelPath(aFrom);
  auto onProgress = std::make_shared<TVXTextEvent>(aOnProgress);
  auto onDone = std::make_shared<TVXDoneEvent>(aOnDone);
  std::weak_ptr<TVXLauncher*> self = fSelf;
  fServerAPI->ResourcesGet(
      resources, [self, aTarget, aFrom, onProgress, onDone](const QList<TVXResource>& aAnswers) {
        if (auto owner = self.lock(); owner && *owner)
          (*owner)->StoreManifestsReceived(aAnswers, aTarget, aFrom, *onProgress, *onDone);
      });
}

// What the store's way takes, made from the manifests off the UI thread:
// a manifest may list a hundred thousand files.
struct TVXLauncher::TStoreWeighed {
  std::unique_ptr<TVXStoreWay> Way; // none when the store cannot serve
  QString Refusal;                  // why not, when the player is told
};

void TVXLauncher::StoreManifestsReceived(const QList<TVXResource>& aAnswers, const QString& aTarget,
                                         const QString& aFrom, const TVXTextEvent& aOnProgress,
                                         const TVXDoneEvent& aOnDone) {
  // This pointer leads into fRelease, which a new check resets, so it is used up before the thread
  // starts and is not handed to it.
  const TVXReleaseDocument* release = fRelease ? &*fRelease : nullptr;
  const TVXResource& target = aAnswers.at(0);
  if (const QString refusal = ManifestRefusal(target, aTarget, release); !refusal.isEmpty()) {
    // A server without a store (or a release that lists none) is no news.
    const bool absent = release != nullptr
                            ? release->FindManifest(ManifestRelPath(aTarget)) == nullptr
                            : target.Status == 404;
    if (!absent)
      aOnProgress(refusal);
    // A refusal here concerns the store alone. The chain planned before stays as it is, and the
    // game can still be updated by patches if it allows that.
    aOnDone();
    return;
  }
  // An installed manifest that is not the listed one is planned as if the
  // folder held nothing of use.
  QByteArray installedText;
  // aFrom is tested first because the second answer exists just when it was asked for.
  if (!aFrom.isEmpty() && ManifestRefusal(aAnswers.at(1), aFrom, release).isEmpty())
    installedText = aAnswers.at(1).Content;
  std::weak_ptr<TVXLauncher*> self = fSelf;
  auto onProgress = std::make_shared<TVXTextEvent>(aOnProgress);
  auto onDone = std::make_shared<TVXDoneEvent>(aOnDone);
  DetachedThreadStart(
      QStringLiteral("TVXLauncher.StoreWeigh"),
      [self, onProgress, onDone, aTarget, aFrom, targetText = target.Content, installedText] {
        TStoreWeighed weighed;
        try {
          const TVXManifest manifest = ManifestOfVersion(targetText, aTarget);
          std::optional<TVXManifest> installed;
          // An installed manifest that cannot be read costs nothing but the saving: the whole
          // target then counts as download. A target manifest that cannot be read leaves through
          // the outer catch and refuses the store.
          if (!installedText.isEmpty()) {
            try {
              installed = ManifestOfVersion(installedText, aFrom);
            } catch (const EVXError&) {
            }
          }
          auto way = std::make_unique<TVXStoreWay>();
          way->Version = aTarget;
          way->Manifest = targetText;
          // StoreRun passes this on in any case, so without a usable manifest it names the version
          // and lists no files.
          way->Installed = installed ? *installed : TVXManifest{aFrom, {}, {}};
          way->Download = StoreDownloadSize(manifest, installed ? &*installed : nullptr);
          // Room for the fetched chunks and for the whole files beside them: 300 MB to download
          // for a build of 1000 MB asks for 1300 MB.
          way->Space = way->Download + ManifestFilesSize(manifest);
          // Set last, after the steps that may raise, so a Way that is present is complete;
          // StoreWeighedReceived goes by that.
          weighed.Way = std::move(way);
        } catch (...) {
          weighed.Refusal = ErrorMessageOf(std::current_exception());
        }
        DeliverToUI(self, [&](TVXLauncher& aOwner) {
          aOwner.StoreWeighedReceived(weighed, *onProgress, *onDone);
        });
      });
}

void TVXLauncher::StoreWeighedReceived(TStoreWeighed& aWeighed, const TVXTextEvent& aOnProgress,
                                       const TVXDoneEvent& aOnDone) {
  if (!aWeighed.Way) {
    aOnProgress(aWeighed.Refusal);
    aOnDone();
    return;
  }
  std::unique_ptr<TVXStoreWay> way = std::move(aWeighed.Way);
  const QString& target = way->Version;
  // An install takes the store whatever the list offers: a full build is
  // never applied as a link.
  if (fPatchChain->ChainType() == pcCanPatch && !fInstallHere) {
    const qint64 chain = fPatchChain->TotalSize();
    // A tie goes to the patches: with 200 MB from the store, a chain of 200 MB is kept and a
    // larger one gives way.
    if (chain <= way->Download) {
      aOnProgress(PatchesTakenText(target, chain, way->Download));
      aOnDone();
      return;
    }
    aOnProgress(QStringLiteral("The content store brings version %1 with up to %2 to download, "
                               "the patches with %3: the update takes the content store")
                    .arg(target, SizeToText(way->Download), SizeToText(chain)));
  } else if (!fInstallHere) {
    aOnProgress(QStringLiteral("The content store brings version %1 with up to %2 to download")
                    .arg(target, SizeToText(way->Download)));
  }
  // The two belong together: FromStore marks the chain for UpdateGame, which then calls StoreRun,
  // and that asserts that the way is there.
  fStoreWay = std::move(way);
  fPatchChain->FromStore();
  aOnDone();
}

void TVXLauncher::StoreRun(const TVXProgressEvent& aOnProgress, TVXDoneEvent aOnDone,
                           TVXTextEvent aOnFail) {
  VXAssert(fStoreWay != nullptr, QString(), "VX_Launcher", __LINE__);
  // Destroyed ahead of its successor, as in ManifestReceived, so that two repairers do not exist
  // over one folder.
  fRepairer.reset();
  auto bar = std::make_shared<float>(0.0f);
  // The store's way is run by the repairer, which is given the target's manifest and the installed
  // one; a repair passes nothing in place of the latter. Whatever state it ends in is reported as
  // done. A failed download is recognised by its wording, "Chunk " at the start and " could not be
  // fetched: " further on, so that message and this test have to change together.
  fRepairer = std::make_unique<TVXRepairer>(
      fRootPath, fStoreWay->Manifest, fStoreWay->Version,
      std::make_unique<TVXChunkFetcher>(fServerAddress, QLatin1String(kClientName), fLimits),
      [aOnProgress, bar](const QString& aText) { aOnProgress(aText, *bar); },
      [aOnProgress, bar](float aProgress) {
        *bar = aProgress;
        aOnProgress(QString(), aProgress);
      },
      [onDone = std::move(aOnDone)](TVXInstallState) { onDone(); },
      [onFail = std::move(aOnFail)](const QString& aText) {
        // Fetched chunks stay for the next run.
        onFail(aText.startsWith(QLatin1String("Chunk ")) &&
                       aText.contains(QLatin1String(" could not be fetched: "))
                   ? aText + DownloadFailAdvice(aText, true)
                   : aText);
      },
      fStoreWay->Installed, fCancel.get(), fOnTransfer);
}

void TVXLauncher::LauncherRestart(const QStringList& aArguments) const {
  // A copy, not a second name: the file a process runs from is held as a
  // whole, under every name it has.
  const QString aside = fRootPath + QLatin1String(kVXLauncherOldFile);
  const QString temporary = aside + QStringLiteral(".tmp");
  // QFile::copy does not overwrite, so a temporary left by an interrupted restart would make the
  // copy fail.
  QFile::remove(temporary);
  if (!QFile::copy(ExeFilePath(), temporary))
    throw EVXError(QStringLiteral("Cannot copy \"%1\" to \"%2\"")
                       .arg(NativePath(ExeFilePath()), NativePath(temporary)));
  // The copy reaches the disk under its temporary name before it is renamed, and the folder is
  // synced after. An interruption in between so leaves no half-written program under the final
  // name.
  FileSyncToDisk(temporary);
  FileRenameOver(temporary, aside);
  FolderSyncToDisk(fRootPath);
  QProcess successor;
  successor.setProgram(aside);
  // The first argument is taken to be the program's own name, as QCoreApplication::arguments gives
  // it, and is left out because QProcess supplies it.
  successor.setArguments(aArguments.mid(1));
  successor.setWorkingDirectory(fRootPath);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Set in the successor's environment and not in ours. It carries our process id, which
  // LauncherRestartWait reads at the other end.
  environment.insert(QLatin1String(kRestartVariable),
                     QString::number(QCoreApplication::applicationPid()));
  successor.setProcessEnvironment(environment);
  // The successor starts while this process still runs and then waits for it to end, so the caller
  // has to quit soon after this returns.
  if (!successor.startDetached())
    throw EVXError(
        QStringLiteral("Cannot start \"%1\". %2").arg(NativePath(aside), successor.errorString()));
}

// True means that this start follows a restart, not that the predecessor is known to have ended: a
// value that is no positive number skips the wait, and the wait itself is bounded by
// kRestartWaitMs, one minute.
bool TVXLauncher::LauncherRestartWait() {
  const QByteArray predecessor = qgetenv(kRestartVariable);
  if (predecessor.isEmpty())
    return false;
  // Not passed on to the game or to a later restart.
  qunsetenv(kRestartVariable);
  bool ok = false;
  const qint64 pid = predecessor.toLongLong(&ok);
  if (ok && pid > 0)
    ProcessEndWait(pid, kRestartWaitMs);
  return true;
}

bool TVXLauncher::TryLauncherInstanceLock() {
  return TryInstanceLock(LauncherInstanceName(), gLauncherLock);
}

// Made from the running program's path. On Linux that path is canonical, so a start through a link
// gets the same name as a direct one.
QString TVXLauncher::LauncherInstanceName() {
  return InstanceLockName(ExeFilePath());
}

void TVXLauncher::LauncherInstanceUnlock() {
  InstanceUnlock(gLauncherLock);
}
