#include "VX_Launcher.h"

#include "VX_ChunkFetcher.h"
#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_Mutex.h"
#include "VX_Patcher.h"
#include "VX_Repairer.h"
#include "VX_ServerAPI.h"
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

TVXLockHandle gLauncherLock = kVXNoLock;

// The running exe as the system reports it; available before any Qt object.
QString ExeFilePath() {
#if defined(Q_OS_LINUX)
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#elif defined(Q_OS_WIN)
  // Qt knows the exe's path only once the application object exists; the
  // path may pass MAX_PATH, so the buffer grows until it fits.
  std::wstring path(MAX_PATH, L'\0');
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

} // namespace

namespace {

// A captive portal's or a proxy's page answered for the list: the player's
// text says so instead of the parser's complaint.
void ListLoad(TVXBundles& aBundles, const QString& aJson) {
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
  const QString unreachable = QLatin1String(kVXUnreachableText);
  const QString trouble = QLatin1String(kVXServerTroubleText);
  if (aMessage.startsWith(unreachable.left(unreachable.indexOf(QLatin1String("%1")))) ||
      aMessage.startsWith(trouble.left(trouble.indexOf(QLatin1String("%1")))) ||
      aMessage == QLatin1String(kVXWebPageText))
    return aMessage;
  return QStringLiteral("Update server error: ") + aMessage;
}

} // namespace

TVXLauncher::TVXLauncher(const QString& aServerAddress, const TVXReleaseKeys& aReleaseKeys,
                         const TVXServerLimits& aLimits)
    : fServerAddress(aServerAddress.isEmpty() ? VXServerAddressDefault() : aServerAddress),
      fLimits(aLimits),
      fServerAPI(std::make_unique<TVXServerAPI>(fServerAddress, QLatin1String(kClientName))),
      fPatchChain(std::make_unique<TVXPatchChain>()), fBundles(std::make_unique<TVXBundles>()),
      fRootPath(QDir::current().absolutePath() + QLatin1Char('/')), fReleaseKeys(aReleaseKeys),
      fSelf(std::make_shared<TVXLauncher*>(this)) {
  fServerAPI->LimitsSet(aLimits);
}

TVXLauncher::~TVXLauncher() {
  *fSelf = nullptr;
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
  const TVXGameVersion installed = InstalledVersion();
  if (installed.Branch == gbUnknown) {
    fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, nullptr);
    aOnDone();
    return;
  }
  aOnProgress(QStringLiteral("Checking for available versions .."));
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
  ListLoad(*fBundles, aJson);
  fBundles->AppendFromLocal(fRootPath);
  aOnProgress(QStringLiteral("Successfully acquired list of versions from the server"));
  const TVXGameVersion installed = InstalledVersion();
  fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, fBundles.get());
  aOnDone();
}

void TVXLauncher::FileListFailed(const QString& aMessage, const TVXTextEvent& aOnProgress,
                                 const TVXDoneEvent& aOnDone) {
  aOnProgress(ListFailText(aMessage));
  const TVXGameVersion installed = InstalledVersion();
  fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, nullptr);
  aOnDone();
}

struct TVXLauncher::TSignedPlan {
  std::unique_ptr<TVXBundles> Bundles = std::make_unique<TVXBundles>();
  std::unique_ptr<TVXPatchChain> Chain = std::make_unique<TVXPatchChain>();
  QStringList LeftOut;
  QString ListError;
  QString Blocked;
};

void TVXLauncher::SignedFilesReceived(const QList<TVXResource>& aAnswers,
                                      const TVXTextEvent& aOnProgress,
                                      const TVXDoneEvent& aOnDone) {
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
  fBlockedAdvice = kBlockedAdviceDefault;
  TVXReleaseDocument release;
  try {
    release = ReleaseCheck(aAnswers);
  } catch (...) {
    Blocked(ErrorMessageOf(std::current_exception()), aOnProgress, aOnDone);
    return;
  }
  fReleaseVersion = release.Version;
  fReleaseSignedAt = release.SignedAt;
  fReleaseExpiresAt = release.ExpiresAt;
  aOnProgress(QStringLiteral("Release %1 is signed by the publisher (valid until %2)")
                  .arg(release.Version)
                  .arg(release.ExpiresAt.toString(Qt::ISODate)));

  // Reading a list of up to a hundred thousand entries and planning over it
  // happen on a thread of their own, so the window stays responsive; the
  // outcome replaces the list and the chain on the UI thread.
  const TVXGameVersion installed = InstalledVersion();
  std::weak_ptr<TVXLauncher*> self = fSelf;
  auto onProgress = std::make_shared<TVXTextEvent>(aOnProgress);
  auto onDone = std::make_shared<TVXDoneEvent>(aOnDone);
  QThread* planner = QThread::create(
      [self, onProgress, onDone, installed, root = fRootPath, content = list.Content, release] {
        TSignedPlan plan;
        try {
          ListLoad(*plan.Bundles, QString::fromUtf8(content));
          plan.Bundles->AppendFromLocal(root);
          plan.LeftOut = plan.Bundles->KeepReleased(release);
          plan.Blocked = plan.Chain->TryToAssembleSigned(installed.Branch, installed.VersionTo,
                                                         release, *plan.Bundles);
        } catch (...) {
          plan.ListError = ErrorMessageOf(std::current_exception());
        }
        try {
          SyncToUI([&] {
            if (auto owner = self.lock(); owner && *owner)
              (*owner)->SignedPlanReceived(plan, *onProgress, *onDone);
          });
        } catch (...) {
          // Raised by a callback on the UI thread: it ends this thread and nothing else.
        }
      });
  planner->setObjectName(QStringLiteral("TVXLauncher.SignedPlan"));
  QObject::connect(planner, &QThread::finished, planner, &QObject::deleteLater);
  planner->start();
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
  fBundles = std::move(aPlan.Bundles);
  if (!aPlan.Blocked.isEmpty())
    aOnProgress(QStringLiteral("Updates are blocked: ") + aPlan.Blocked);
  aOnDone();
}

void TVXLauncher::Blocked(const QString& aReason, const TVXTextEvent& aOnProgress,
                          const TVXDoneEvent& aOnDone) {
  fPatchChain->Block();
  fBundles = std::make_unique<TVXBundles>();
  aOnProgress(QStringLiteral("Updates are blocked: ") + aReason);
  aOnDone();
}

TVXReleaseDocument TVXLauncher::ReleaseCheck(const QList<TVXResource>& aAnswers) {
  QByteArray document;
  QByteArray signature;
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
  const TVXReleaseDocument release =
      ReleaseAccept(document, signature, fReleaseKeys, floor, QDateTime::currentDateTimeUtc());
  // Only now that every check has passed does the signer's floor rise.
  if (release.Version != floors.value(release.SignedBy, -1) || floors.contains(QByteArray()))
    ReleaseFloorStore(fRootPath, floors, fReleaseKeys, release.SignedBy, release.Version);
  return release;
}

QString TVXLauncher::UpdateRefusal() {
  if (fReleaseKeys.isEmpty() || fPatchChain->ChainType() != pcCanPatch)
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
  UpdateRun(std::move(aOnProgress), std::move(aOnDone), std::move(aOnFail), true);
}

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
                                          aOnProgress, std::move(aOnDone), std::move(onFail));
}

void TVXLauncher::UpdateFailed(const QString& aText, const TVXProgressEvent& aOnProgress,
                               const TVXDoneEvent& aOnDone, const TVXTextEvent& aOnFail,
                               bool aMayRepair) {
  if (!aMayRepair || !fPatcher || !fPatcher->InstallDiffers()) {
    aOnFail(aText);
    return;
  }
  aOnProgress(aText.section(QStringLiteral("\r\n"), 0, 0), 0.0f);
  aOnProgress(QStringLiteral("The game files are checked against their build before the update "
                             "goes on"),
              0.0f);
  std::weak_ptr<TVXLauncher*> self = fSelf;
  RepairStart(
      aOnProgress,
      [self, aText, aOnProgress, aOnDone, aOnFail](TVXInstallState aState) {
        auto owner = self.lock();
        if (!owner || !*owner)
          return;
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
  const QString version =
      TVXGameVersion{0, installed.VersionTo, installed.Branch}.GetVersionString();
  aOnProgress(QStringLiteral("Fetching the description of version %1 from the server").arg(version),
              0.0f);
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
  const QString name = ManifestRelPath(aVersion);
  if (!fReleaseKeys.isEmpty()) {
    TVXReleaseDocument release;
    try {
      release = ReleaseCheck(aAnswers);
    } catch (...) {
      aOnFail(QStringLiteral("Updates are blocked: ") + ErrorMessageOf(std::current_exception()),
              false);
      return;
    }
    const TVXReleaseArchive* listed = release.FindManifest(name);
    if (listed == nullptr) {
      aOnFail(QStringLiteral("The signed release holds no description of version %1").arg(aVersion),
              true);
      return;
    }
    if (!manifest.Error.isEmpty()) {
      aOnFail(QStringLiteral("The description of version %1 could not be fetched - %2")
                  .arg(aVersion, manifest.Error),
              false);
      return;
    }
    TVXSha256 sha;
    sha.Add(manifest.Content.constData(), manifest.Content.size());
    if (manifest.Content.size() != listed->Size || sha.Result() != listed->Sha256) {
      aOnFail(QStringLiteral("The description of version %1 is not the one the signed release "
                             "lists")
                  .arg(aVersion),
              false);
      return;
    }
  } else if (!manifest.Error.isEmpty()) {
    const bool absent = manifest.Status == 404;
    aOnFail(absent ? QStringLiteral("The server holds no description of version %1").arg(aVersion)
                   : QStringLiteral("The description of version %1 could not be fetched - %2")
                         .arg(aVersion, manifest.Error),
            absent);
    return;
  }
  std::unique_ptr<TVXChunkFetcher> fetcher;
  if (aRepair)
    fetcher =
        std::make_unique<TVXChunkFetcher>(fServerAddress, QLatin1String(kClientName), fLimits);
  fRepairer.reset();
  auto bar = std::make_shared<float>(0.0f);
  fRepairer = std::make_unique<TVXRepairer>(
      fRootPath, manifest.Content, aVersion, std::move(fetcher),
      // Lines go with the bar where the last report left it.
      [aOnProgress, bar](const QString& aText) { aOnProgress(aText, *bar); },
      [aOnProgress, bar](float aProgress) {
        *bar = aProgress;
        aOnProgress(QString(), aProgress);
      },
      aOnDone, [aOnFail](const QString& aText) { aOnFail(aText, false); });
}

void TVXLauncher::LauncherRestart(const QStringList& aArguments) const {
  // A copy, not a second name: the file a process runs from is held as a
  // whole, under every name it has.
  const QString aside = fRootPath + QLatin1String(kVXLauncherOldFile);
  const QString temporary = aside + QStringLiteral(".tmp");
  QFile::remove(temporary);
  if (!QFile::copy(ExeFilePath(), temporary))
    throw EVXError(QStringLiteral("Cannot copy \"%1\" to \"%2\"")
                       .arg(NativePath(ExeFilePath()), NativePath(temporary)));
  FileSyncToDisk(temporary);
  FileRenameOver(temporary, aside);
  FolderSyncToDisk(fRootPath);
  QProcess successor;
  successor.setProgram(aside);
  successor.setArguments(aArguments.mid(1));
  successor.setWorkingDirectory(fRootPath);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QLatin1String(kRestartVariable),
                     QString::number(QCoreApplication::applicationPid()));
  successor.setProcessEnvironment(environment);
  if (!successor.startDetached())
    throw EVXError(
        QStringLiteral("Cannot start \"%1\". %2").arg(NativePath(aside), successor.errorString()));
}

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
  return TryInstanceLock(InstanceLockName(ExeFilePath()), gLauncherLock);
}

void TVXLauncher::LauncherInstanceUnlock() {
  InstanceUnlock(gLauncherLock);
}
