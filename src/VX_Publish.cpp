#include "VX_Publish.h"

#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_Manifest.h"
#include "VX_PatchScript.h"
#include "VX_Patchmaker.h"
#include "VX_StoreWays.h"
#include "VX_Utils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

const char* const kVXFileListPath = "index.php/apps/reruvudevize/api/1.0/fv_files";

namespace {

const QLatin1String kNamePrefix("Fernvale Alpha ");
constexpr qint64 kCopyBlockSize = 1048576;

struct TArchive {
  QString Name;
  QString Path;
  qint64 Size = 0;
  TVXGameVersion Version;
};

bool IsArchiveName(const QString& aName) {
  return aName.startsWith(kNamePrefix) &&
         (aName.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive) ||
          aName.endsWith(QLatin1String(".7z"), Qt::CaseInsensitive));
}

QString Shown(const QString& aPath) {
  return QDir::toNativeSeparators(aPath);
}

// Checks one archive; returns a line on what it holds.
QString ArchiveCheck(TArchive& aArchive) {
  const qsizetype point = aArchive.Name.lastIndexOf(QLatin1Char('.'));
  const QString stem = aArchive.Name.left(point);
  aArchive.Version = TVXGameVersion::NewFromString(stem);
  // Only the name the maker gives: "copy of r100" or "r100 (2)" would pass
  // for a second r100 and shadow the real one in the launcher's planning.
  if (aArchive.Version.Branch == gbUnknown ||
      stem != kNamePrefix + aArchive.Version.GetVersionString())
    throw EVXError(QStringLiteral("The name is not of the form \"%1<version>%2\"")
                       .arg(kNamePrefix, aArchive.Name.mid(point)));
  const bool zip =
      aArchive.Name.mid(point).compare(QLatin1String(".zip"), Qt::CaseInsensitive) == 0;
  // Full builds are only named to players, never applied by the launcher.
  if (aArchive.Version.VersionFrom == 0)
    return QStringLiteral("full build %1").arg(aArchive.Version.GetVersionString());
  if (!zip)
    throw EVXError(QStringLiteral("A patch must be a zip archive"));
  const int operations = PatchArchiveCheck(aArchive.Path, aArchive.Version);
  return QStringLiteral("patch %1, %2 operations")
      .arg(aArchive.Version.GetVersionString())
      .arg(operations);
}

bool SameFile(const QString& aPath1, const QString& aPath2) {
  const QString canonical = QFileInfo(aPath1).canonicalFilePath();
  return !canonical.isEmpty() && canonical == QFileInfo(aPath2).canonicalFilePath();
}

// Through a temporary file renamed over the target: a player never gets half
// an archive.
void FileCopyAtomic(const QString& aSource, const QString& aTarget) {
  QFile source(aSource);
  if (!source.open(QIODevice::ReadOnly))
    FileOpenFail(aSource, source.errorString());
  QSaveFile target(aTarget);
  if (!target.open(QIODevice::WriteOnly))
    FileWriteFail(aTarget, target.errorString());
  std::vector<char> buffer(static_cast<size_t>(kCopyBlockSize));
  for (;;) {
    const qint64 n = source.read(buffer.data(), kCopyBlockSize);
    if (n < 0)
      throw EVXError(QStringLiteral("Read error on \"%1\". %2")
                         .arg(Shown(QFileInfo(aSource).absoluteFilePath()), source.errorString()));
    if (n == 0)
      break;
    if (target.write(buffer.data(), n) != n)
      FileWriteFail(aTarget, target.errorString());
  }
  if (!target.commit())
    FileWriteFail(aTarget, target.errorString());
}

// The publish lock of an out folder, held while this lives. One run at a
// time in a folder: two would sign one version twice, leave a document of one
// beside a signature of the other, or prune chunks a publish is storing.
class TPublishLock {
public:
  explicit TPublishLock(const QString& aOutFolder) : fLock(PublishLockPath(aOutFolder)) {
    fLock.setStaleLockTime(0); // a run of many gigabytes is no stale lock
    if (fLock.tryLock(0))
      return;
    qint64 pid = 0;
    QString host;
    QString program;
    fLock.getLockInfo(&pid, &host, &program);
    throw EVXError(
        fLock.error() == QLockFile::LockFailedError
            ? QStringLiteral("Another publish is writing \"%1\": it holds the lock \"%2\" "
                             "(process %3 on %4)")
                  .arg(Shown(QDir(aOutFolder).absolutePath()), Shown(PublishLockPath(aOutFolder)))
                  .arg(pid)
                  .arg(host)
            : QStringLiteral("Cannot create the lock \"%1\"")
                  .arg(Shown(PublishLockPath(aOutFolder))));
  }

private:
  QLockFile fLock;
};

QString MebibytesText(qint64 aBytes) {
  return QStringLiteral("%1 MiB").arg(static_cast<double>(aBytes) / 1048576.0, 0, 'f', 1);
}

bool IsFullBuild7z(const TArchive& aArchive) {
  return aArchive.Version.VersionFrom == 0 &&
         aArchive.Name.endsWith(QLatin1String(".7z"), Qt::CaseInsensitive);
}

// A folder of one run's unpacked builds, beside the out folder where one can
// be made there (the same disk as the store, as a rule), else in the
// system's temporary folder; removed with what it holds on every way out.
class TUnpackFolder {
public:
  explicit TUnpackFolder(const QString& aOutFolder) {
    const QString beside = QFileInfo(QDir(aOutFolder).absolutePath()).absolutePath();
    for (const QString& base : {beside, QDir::tempPath()}) {
      QTemporaryDir made(QDir(base).filePath(QStringLiteral(".fvtool-unpack-XXXXXX")));
      if (!made.isValid())
        continue;
      made.setAutoRemove(false); // FolderDelete follows no link out of it
      fPath = made.path();
      return;
    }
    throw EVXError(QStringLiteral("Cannot create a folder to unpack builds in, beside \"%1\" or "
                                  "in \"%2\"")
                       .arg(Shown(beside), Shown(QDir::tempPath())));
  }
  ~TUnpackFolder() { FolderDelete(fPath); }
  TUnpackFolder(const TUnpackFolder&) = delete;
  TUnpackFolder& operator=(const TUnpackFolder&) = delete;

  const QString& Path() const { return fPath; }

private:
  QString fPath;
};

// One full build into the store below aStoreRoot: unpacked into aFolder,
// checked, its missing chunks written, then its manifest. Returns the log line.
QString StoreBuildAdd(const TArchive& aArchive, const QString& aStoreRoot, const QString& aFolder) {
  const QString version = aArchive.Version.GetVersionString();
  BuildArchiveUnpack(aArchive.Path, aFolder);
  const QString top = BuildTopFolderOf(aFolder);
  const QString build = top.isEmpty() ? aFolder : QDir(aFolder).filePath(top);
  BuildNamesCheck(build, build);
  // Its own word on what it is, where it has one: a manifest is named by the
  // archive, and the launcher reads the installed version from this file.
  if (QFileInfo(QDir(build).filePath(QStringLiteral("version"))).isFile()) {
    const TVXGameVersion said = TVXGameVersion::NewFromPath(build + QLatin1Char('/'));
    if (said != aArchive.Version)
      throw EVXError(QStringLiteral("Its \"version\" file says \"%1\", its name \"%2\"")
                         .arg(said.GetVersionString(), version));
  }
  TVXStoreAdded added;
  const TVXManifest manifest = StoreBuild(build, aStoreRoot, version, &added);
  // The chunks are all in place: only now may a manifest name them.
  StoreManifestWrite(aStoreRoot, manifest);
  QSet<QByteArray> chunks;
  for (const TVXManifestFile& file : manifest.Files)
    for (const TVXManifestChunk& chunk : file.Chunks)
      chunks.insert(chunk.Hash);
  return QStringLiteral("Store: %1: %2 files, %3 chunks new (%4), %5 already stored")
      .arg(version)
      .arg(manifest.Files.size())
      .arg(added.Chunks)
      .arg(MebibytesText(added.Bytes))
      .arg(chunks.size() - added.Chunks);
}

// Whether the store holds a full build's manifest; logs it when it does.
bool IsStored(const TArchive& aArchive, const QString& aStoreRoot,
              const std::function<void(const QString&)>& aLog) {
  const QString version = aArchive.Version.GetVersionString();
  if (!QFileInfo::exists(QDir(aStoreRoot).filePath(ManifestRelPath(version))))
    return false;
  aLog(QStringLiteral("Store: %1: in place").arg(version));
  return true;
}

// Every full build of aArchives whose manifest the store lacks, one at a
// time, so that the disk holds one unpacked build at most.
void StoreBuildsAdd(const std::vector<TArchive>& aArchives, const QString& aOutFolder,
                    const std::function<void(const QString&)>& aLog) {
  const QString storeRoot = PublishStoreRoot(aOutFolder);
  std::optional<TUnpackFolder> unpack; // made when a build needs it
  int unpacked = 0;
  for (const TArchive& archive : aArchives) {
    if (!IsFullBuild7z(archive) || IsStored(archive, storeRoot, aLog))
      continue;
    const QString version = archive.Version.GetVersionString();
    if (!unpack)
      unpack.emplace(aOutFolder);
    const QString folder = QDir(unpack->Path()).filePath(QString::number(++unpacked));
    try {
      aLog(QStringLiteral("Unpacking \"%1\" for the store").arg(archive.Name));
      aLog(StoreBuildAdd(archive, storeRoot, folder));
    } catch (...) {
      throw EVXError(QStringLiteral("\"%1\" cannot be stored: %2")
                         .arg(archive.Name, ErrorMessageOf(std::current_exception())));
    }
    FolderDelete(folder);
  }
}

// The folder of the store's manifests.
QString ManifestsFolder(const QString& aStoreRoot) {
  return QDir(aStoreRoot).filePath(QLatin1String(kVXStoreManifestsFolder));
}

// The version a file name there gives; empty for a name no manifest has
// (leftovers of cut writes, files of others).
QString ManifestVersionOfFile(const QString& aName) {
  return ManifestVersionOf(QLatin1String(kVXStoreManifestsFolder) + QLatin1Char('/') + aName);
}

// A manifest of the store, read and checked whole: its text, and what it says.
TVXManifest StoreManifestRead(const QString& aStoreRoot, const QString& aName, QByteArray& aText) {
  const QString path = QDir(ManifestsFolder(aStoreRoot)).filePath(aName);
  aText = FileLoad(path, kVXManifestTextMax);
  TVXManifest manifest = ManifestParse(aText);
  if (manifest.Version != ManifestVersionOfFile(aName))
    throw EVXError(QStringLiteral("It describes build \"%1\"").arg(manifest.Version));
  return manifest;
}

// Every manifest the store holds, by name, size and SHA-256, each read back
// and checked before it is signed.
QList<TVXReleaseArchive> StoreManifestsList(const QString& aStoreRoot) {
  QList<TVXReleaseArchive> manifests;
  const QDir folder(ManifestsFolder(aStoreRoot));
  for (const QString& name : folder.entryList(QDir::Files, QDir::Name)) {
    if (ManifestVersionOfFile(name).isEmpty())
      continue;
    QByteArray text;
    try {
      StoreManifestRead(aStoreRoot, name, text);
    } catch (...) {
      throw EVXError(
          QStringLiteral("The store's manifest \"%1\" cannot be signed: %2")
              .arg(Shown(folder.filePath(name)), ErrorMessageOf(std::current_exception())));
    }
    TVXSha256 hash;
    hash.Add(text.constData(), text.size());
    manifests.append({QLatin1String(kVXStoreManifestsFolder) + QLatin1Char('/') + name, text.size(),
                      hash.Result()});
  }
  if (manifests.size() > kVXReleaseManifestsMax)
    throw EVXError(QStringLiteral("The store holds %1 manifests; a signed release lists at most %2")
                       .arg(manifests.size())
                       .arg(kVXReleaseManifestsMax));
  return manifests;
}

// Whether aName is what QSaveFile names its temporary file for aTarget:
// aTarget, a dot and six letters or digits.
bool IsLeftoverOf(const QString& aName, const std::function<bool(const QString&)>& aTarget) {
  constexpr qsizetype kTail = 7;
  if (aName.size() <= kTail || aName.at(aName.size() - kTail) != QLatin1Char('.'))
    return false;
  for (qsizetype i = aName.size() - kTail + 1; i < aName.size(); ++i) {
    const char16_t c = aName.at(i).unicode();
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
      return false;
  }
  return aTarget(aName.chopped(kTail));
}

// The version of the document a folder holds from an earlier run, or 0.
int64_t PreviousReleaseVersion(const QString& aOutFolder) {
  const QString path = PublishedReleasePath(aOutFolder);
  if (path.isEmpty())
    return 0;
  try {
    return PublishedReleaseRead(path).Version;
  } catch (...) {
    throw EVXError(QStringLiteral("The earlier release document \"%1\" cannot be read, so the "
                                  "new one's version is unknown: %2")
                       .arg(Shown(path), ErrorMessageOf(std::current_exception())));
  }
}

QString VersionText(TVXGameBranch aBranch, int32_t aRevision) {
  return TVXGameVersion{0, aRevision, aBranch}.GetVersionString();
}

// Whether patches of aPatches (start to end) lead from aFrom to aTo.
bool PatchesReach(const std::multimap<int32_t, int32_t>& aPatches, int32_t aFrom, int32_t aTo) {
  std::set<int32_t> reached{aFrom};
  // Patches only go forward: one pass in the order of their starts.
  for (const auto& [from, to] : aPatches)
    if (reached.count(from) != 0 && to <= aTo)
      reached.insert(to);
  return reached.count(aTo) != 0;
}

// Per branch, each build that no patch reaches from the build before it (a
// branch's first build needs none): players at the one before are told to
// download a full build.
QStringList ChainGapsOf(const std::vector<TArchive>& aArchives) {
  QStringList warnings;
  for (const TVXGameBranch branch : {gbStable, gbUnstable}) {
    std::set<int32_t> builds;
    std::multimap<int32_t, int32_t> patches;
    std::map<int32_t, QString> fullBuilds;
    for (const TArchive& archive : aArchives) {
      const TVXGameVersion& version = archive.Version;
      if (version.Branch != branch)
        continue;
      builds.insert(version.VersionTo);
      if (version.VersionFrom == 0) {
        fullBuilds[version.VersionTo] = archive.Name;
      } else {
        builds.insert(version.VersionFrom);
        patches.emplace(version.VersionFrom, version.VersionTo);
      }
    }
    int32_t previous = 0;
    for (const int32_t build : builds) {
      if (previous != 0 && !PatchesReach(patches, previous, build)) {
        const auto full = fullBuilds.find(build);
        warnings.append(
            QStringLiteral("Warning: no patch leads from %1 to %2: players at %1 cannot update "
                           "by patch%3. Make the patch (\"fvtool make\"), unless that is meant")
                .arg(VersionText(branch, previous), VersionText(branch, build),
                     full == fullBuilds.end()
                         ? QString()
                         : QStringLiteral(" and are told to download the full build \"%1\"")
                               .arg(full->second)));
      }
      previous = build;
    }
  }
  return warnings;
}

// A new document's version and times, before its archives are added.
TVXReleaseDocument ReleaseDocumentStart(int64_t aPreviousVersion,
                                        const TVXReleaseSigning& aSigning) {
  TVXReleaseDocument document;
  const QDateTime now =
      aSigning.SignedAt.isValid() ? aSigning.SignedAt : QDateTime::currentDateTimeUtc();
  document.SignedAt = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
  document.ExpiresAt = document.SignedAt.addDays(aSigning.ValidDays);
  // Rises with the time too, so a folder rebuilt from nothing still goes up.
  document.Version = std::max<int64_t>(aPreviousVersion + 1, document.SignedAt.toSecsSinceEpoch());
  if (document.Version > kVXReleaseVersionMax)
    throw EVXError(QStringLiteral("The earlier release's version %1 leaves no higher one: a "
                                  "release version is at most %2")
                       .arg(aPreviousVersion)
                       .arg(kVXReleaseVersionMax));
  return document;
}

QString TargetsText(const QList<TVXReleaseTarget>& aTargets) {
  QStringList targets;
  for (const TVXReleaseTarget& target : aTargets)
    targets.append(VersionText(target.Branch, target.Build));
  return targets.join(QStringLiteral(", "));
}

// The document over the archives as they lie in the out folder, and its
// signature. The one file that carries both appears in one rename; the two
// files apart follow for launchers that read only those.
void ReleaseSignedWrite(const std::vector<TArchive>& aArchives, const QDir& aOut,
                        const QString& aApiFolder, const QString& aStoreRoot,
                        int64_t aPreviousVersion, const TVXReleaseSigning& aSigning,
                        const std::function<void(const QString&)>& aLog) {
  TVXReleaseDocument document = ReleaseDocumentStart(aPreviousVersion, aSigning);
  for (const TArchive& archive : aArchives) {
    const QString path = aOut.filePath(archive.Name);
    document.Archives.append({archive.Name, FileSizeGet(path), FileSha256Get(path)});
  }
  document.Targets = ReleaseTargetsOf(document.Archives);
  document.Manifests = StoreManifestsList(aStoreRoot);
  const QByteArray bytes = document.ToBytes();
  const QByteArray signature = ReleaseSign(bytes, aSigning.SecretKeyFile);
  const QDir api(aApiFolder);
  FileWriteAtomic(api.filePath(QLatin1String(kVXReleaseSignedFile)),
                  ReleaseSignedJoin(bytes, signature));
  FileWriteAtomic(api.filePath(QLatin1String(kVXReleaseFile)), bytes);
  FileWriteAtomic(api.filePath(QLatin1String(kVXReleaseSignatureFile)), signature);
  aLog(QStringLiteral("Signed release %1 of %2 archives, valid until %3")
           .arg(document.Version)
           .arg(document.Archives.size())
           .arg(document.ExpiresAt.toString(Qt::ISODate)));
  aLog(
      QStringLiteral("The signed release brings players to %1").arg(TargetsText(document.Targets)));
  aLog(QStringLiteral("The signed release lists the store's %1 manifests")
           .arg(document.Manifests.size()));
}

// What a run does with an archive in the out folder.
enum class TPlacing { Copy, InPlace, Replace };

QJsonObject ListEntryOf(const TArchive& aArchive, const QUrl& aBaseUrl) {
  QString base = aBaseUrl.toString(QUrl::FullyEncoded);
  while (base.endsWith(QLatin1Char('/')))
    base.chop(1);
  return QJsonObject{
      {QStringLiteral("name"), aArchive.Name},
      {QStringLiteral("size"), static_cast<double>(aArchive.Size)},
      {QStringLiteral("url"),
       base + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(aArchive.Name))}};
}

// The archives the file list of an earlier run names; none where it is no
// JSON array (the real run writes it anew either way).
QStringList ListedNames(const QString& aListPath) {
  QStringList names;
  if (!QFileInfo(aListPath).isFile())
    return names;
  const QJsonArray list = QJsonDocument::fromJson(FileLoad(aListPath)).array();
  for (const QJsonValue& entry : list)
    names.append(entry.toObject().value(QStringLiteral("name")).toString());
  return names;
}

qsizetype FilesBelowCount(const QString& aFolder) {
  qsizetype count = 0;
  QDirIterator it(aFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++count;
  }
  return count;
}

// What a run would do, from reading alone: full builds are not cut, as that
// takes as long as storing them; their new chunks are counted by the real run.
void DryRunReport(const std::vector<TArchive>& aArchives, const std::vector<TPlacing>& aPlacings,
                  const QString& aOutFolder, const TVXReleaseSigning* aSigning,
                  const std::function<void(const QString&)>& aLog) {
  const QDir out(aOutFolder);
  QSet<QString> names;
  QList<TVXReleaseArchive> named;
  for (size_t i = 0; i < aArchives.size(); ++i) {
    const TArchive& archive = aArchives[i];
    aLog(QLatin1String(aPlacings[i] == TPlacing::InPlace   ? "In place \"%1\""
                       : aPlacings[i] == TPlacing::Replace ? "Would replace \"%1\""
                                                           : "Would copy \"%1\"")
             .arg(archive.Name));
    names.insert(archive.Name);
    named.append({archive.Name, archive.Size, {}});
  }
  const QString listPath = out.filePath(QLatin1String(kVXFileListPath));
  const QStringList listed = ListedNames(listPath);
  for (const QString& name : listed)
    if (!names.contains(name))
      aLog(QStringLiteral("Would leave \"%1\" out of the list (its file stays in the out folder)")
               .arg(name));
  aLog(QStringLiteral("File list \"%1\" would name %2 archives (%3)")
           .arg(Shown(listPath))
           .arg(aArchives.size())
           .arg(QFileInfo(listPath).isFile() ? QStringLiteral("it names %1 now").arg(listed.size())
                                             : QStringLiteral("there is none yet")));

  const QString storeRoot = PublishStoreRoot(aOutFolder);
  qsizetype added = 0;
  for (const TArchive& archive : aArchives) {
    if (!IsFullBuild7z(archive) || IsStored(archive, storeRoot, aLog))
      continue;
    aLog(QStringLiteral("Store: %1: would be added (the real run unpacks, checks and cuts it)")
             .arg(archive.Version.GetVersionString()));
    ++added;
  }
  qsizetype manifests = 0;
  for (const QString& name :
       QDir(ManifestsFolder(storeRoot)).entryList(QDir::Files | QDir::Hidden, QDir::Name))
    manifests += ManifestVersionOfFile(name).isEmpty() ? 0 : 1;
  aLog(QStringLiteral("Store: %1 builds would be added, %2 manifests are there; it holds %3 chunk "
                      "files")
           .arg(added)
           .arg(manifests)
           .arg(FilesBelowCount(QDir(storeRoot).filePath(QLatin1String(kVXStoreChunksFolder)))));

  if (aSigning != nullptr) {
    const int64_t previous = PreviousReleaseVersion(aOutFolder);
    const TVXReleaseDocument document = ReleaseDocumentStart(previous, *aSigning);
    aLog(QStringLiteral("Would sign release %1 of %2 archives, valid until %3, in place of %4")
             .arg(document.Version)
             .arg(named.size())
             .arg(document.ExpiresAt.toString(Qt::ISODate))
             .arg(previous == 0 ? QStringLiteral("none")
                                : QStringLiteral("release %1").arg(previous)));
    aLog(QStringLiteral("The signed release would bring players to %1")
             .arg(TargetsText(ReleaseTargetsOf(named))));
    aLog(QStringLiteral("The signed release would list the store's %1 manifests")
             .arg(manifests + added));
  }
  aLog(QStringLiteral("Dry run: nothing was written"));
}

} // namespace

bool IsPublishBaseUrl(const QUrl& aUrl) {
  const QString scheme = aUrl.scheme();
  return aUrl.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !aUrl.host().isEmpty() && !aUrl.hasQuery() && !aUrl.hasFragment() &&
         aUrl.userInfo().isEmpty();
}

void ReleasePublish(const QString& aReleaseFolder, const QUrl& aBaseUrl, const QString& aOutFolder,
                    const TVXLogEvent& aOnLog, const TVXReleaseSigning* aSigning,
                    const TVXPublishOptions& aOptions) {
  const auto log = [&](const QString& aText) {
    if (aOnLog)
      aOnLog(aText);
  };
  const QDir release(aReleaseFolder);
  if (!QFileInfo(aReleaseFolder).isDir())
    throw EVXError(QStringLiteral("Release folder \"%1\" not found").arg(Shown(aReleaseFolder)));
  if (!IsPublishBaseUrl(aBaseUrl))
    throw EVXError(QStringLiteral("Base URL \"%1\" is not an absolute http or https URL")
                       .arg(aBaseUrl.toString()));

  std::vector<TArchive> archives;
  for (const QString& name : release.entryList(QDir::Files | QDir::Hidden, QDir::Name))
    if (IsArchiveName(name))
      archives.push_back({name, release.filePath(name), QFileInfo(release.filePath(name)).size(),
                          TVXGameVersion()});
  if (archives.empty())
    throw EVXError(QStringLiteral("No \"%1...\" .zip or .7z archive in \"%2\"")
                       .arg(kNamePrefix, Shown(aReleaseFolder)));
  const QString apiFolder = PublishStoreRoot(aOutFolder);
  if (aSigning != nullptr) {
    if (aSigning->ValidDays < 1)
      throw EVXError(QStringLiteral("A release must stay valid for at least one day"));
    ReleaseSecretKeyCheck(aSigning->SecretKeyFile);
    if (!aOptions.ExpectKeyFile.isEmpty() &&
        ReleasePublicKeyOf(aSigning->SecretKeyFile) != ReleasePublicKeyLoad(aOptions.ExpectKeyFile))
      throw EVXError(QStringLiteral("The secret key \"%1\" is not the one of the public key \"%2\" "
                                    "(--expect-key): launchers that trust that key would refuse "
                                    "this release. Sign with the secret key of that pair")
                         .arg(Shown(aSigning->SecretKeyFile), Shown(aOptions.ExpectKeyFile)));
  }

  for (TArchive& archive : archives) {
    try {
      log(QStringLiteral("Checked \"%1\" - %2").arg(archive.Name, ArchiveCheck(archive)));
    } catch (...) {
      throw EVXError(QStringLiteral("\"%1\" cannot be published: %2")
                         .arg(archive.Name, ErrorMessageOf(std::current_exception())));
    }
  }
  // Newest last, a full build before the patches that end at its revision.
  std::sort(archives.begin(), archives.end(), [](const TArchive& a, const TArchive& b) {
    return std::tuple(a.Version.Branch, a.Version.VersionTo, a.Version.VersionFrom, a.Name) <
           std::tuple(b.Version.Branch, b.Version.VersionTo, b.Version.VersionFrom, b.Name);
  });

  // The guards read only: a refused run leaves every folder as it was.
  const QDir out(aOutFolder);
  const QString signedBefore = PublishedReleasePath(aOutFolder);
  if (aSigning == nullptr && !signedBefore.isEmpty()) {
    if (!aOptions.Unsigned)
      throw EVXError(QStringLiteral("\"%1\" holds a signed release, and this publish has no "
                                    "--sign-key: launchers built with release keys would keep "
                                    "planning from that release and never see this run's "
                                    "archives. Give --sign-key, or --unsigned to write the list "
                                    "alone")
                         .arg(Shown(signedBefore)));
    log(QStringLiteral("Warning: the signed release \"%1\" stays as it was: launchers built with "
                       "release keys keep planning from it and do not see this run's archives")
            .arg(Shown(signedBefore)));
  }
  std::vector<TPlacing> placings;
  for (const TArchive& archive : archives) {
    const QString target = out.filePath(archive.Name);
    TPlacing placing = TPlacing::Copy;
    if (SameFile(archive.Path, target) ||
        (QFileInfo(target).isFile() && FilesEqual(archive.Path, target)))
      placing = TPlacing::InPlace;
    else if (QFileInfo::exists(target))
      placing = TPlacing::Replace;
    if (placing == TPlacing::Replace && !aOptions.Replace)
      throw EVXError(QStringLiteral("\"%1\" holds other bytes than the archive of that name in the "
                                    "release folder: players may be fetching it, or hold part of "
                                    "it. Give the new archive a version of its own, or --replace "
                                    "to overwrite it")
                         .arg(Shown(target)));
    placings.push_back(placing);
  }
  for (const QString& warning : ChainGapsOf(archives))
    log(warning);
  if (aSigning != nullptr && aSigning->ValidDays <= kVXReleaseExpiryWarningDays)
    log(QStringLiteral("Warning: the signed release expires in %1 days: publish again before "
                       "then, or launchers stop updating")
            .arg(aSigning->ValidDays));

  if (aOptions.DryRun) {
    DryRunReport(archives, placings, aOutFolder, aSigning, log);
    return;
  }
  if (!QDir().mkpath(out.absolutePath()))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(Shown(out.absolutePath())));
  // From reading the previous version to the last rename.
  const TPublishLock lock(aOutFolder);
  const int64_t previousVersion = aSigning != nullptr ? PreviousReleaseVersion(aOutFolder) : 0;
  // The store first: no list or document of this run names a build before
  // its manifest and chunks are in place.
  StoreBuildsAdd(archives, aOutFolder, log);
  if (const qsizetype ways = StoreWaysWrite(PublishStoreRoot(aOutFolder)); ways > 0)
    log(QStringLiteral("The store's ways to the newest build of %1 branches written").arg(ways));
  QJsonArray list;
  for (size_t i = 0; i < archives.size(); ++i) {
    const TArchive& archive = archives[i];
    if (placings[i] == TPlacing::InPlace) {
      log(QStringLiteral("In place \"%1\"").arg(archive.Name));
    } else {
      FileCopyAtomic(archive.Path, out.filePath(archive.Name));
      log(QLatin1String(placings[i] == TPlacing::Replace ? "Replaced \"%1\"" : "Copied \"%1\"")
              .arg(archive.Name));
    }
    list.append(ListEntryOf(archive, aBaseUrl));
  }

  const QString listPath = out.filePath(QLatin1String(kVXFileListPath));
  if (!QDir().mkpath(QFileInfo(listPath).absolutePath()))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"")
                       .arg(Shown(QFileInfo(listPath).absolutePath())));
  // The list before the document: a launcher planning from the previous
  // document in between still finds the archives it names, as a publish
  // keeps the archives of earlier runs.
  FileWriteAtomic(listPath, QJsonDocument(list).toJson(QJsonDocument::Indented));
  log(QStringLiteral("File list \"%1\" names %2 archives").arg(Shown(listPath)).arg(list.size()));
  if (aSigning != nullptr)
    ReleaseSignedWrite(archives, out, apiFolder, PublishStoreRoot(aOutFolder), previousVersion,
                       *aSigning, log);
}

QString PublishedReleasePath(const QString& aOutFolder) {
  const QDir api(PublishStoreRoot(aOutFolder));
  for (const char* name : {kVXReleaseSignedFile, kVXReleaseFile})
    if (QFileInfo::exists(api.filePath(QLatin1String(name))))
      return api.filePath(QLatin1String(name));
  return QString();
}

TVXReleaseDocument PublishedReleaseRead(const QString& aPath) {
  QByteArray document = FileLoad(aPath, kVXReleaseSizeMax + kVXReleaseSignatureSizeMax);
  if (QFileInfo(aPath).fileName() == QLatin1String(kVXReleaseSignedFile)) {
    QByteArray signature;
    ReleaseSignedSplit(QByteArray(document), document, signature);
  }
  return TVXReleaseDocument::NewFromBytes(document);
}

QString PublishLockPath(const QString& aOutFolder) {
  return QDir(aOutFolder).filePath(QStringLiteral(".fvtool-publish.lock"));
}

QString PublishedListPath(const QString& aOutFolder) {
  const QString listPath = QDir(aOutFolder).filePath(QLatin1String(kVXFileListPath));
  if (!QFileInfo(listPath).isFile())
    throw EVXError(QStringLiteral("\"%1\" is no published folder: it holds no file list \"%2\"")
                       .arg(Shown(aOutFolder), Shown(listPath)));
  return listPath;
}

QString PublishStoreRoot(const QString& aOutFolder) {
  return QFileInfo(QDir(aOutFolder).filePath(QLatin1String(kVXFileListPath))).absolutePath();
}

TVXStorePruned StorePrune(const QString& aOutFolder, const TVXLogEvent& aOnLog) {
  const auto log = [&](const QString& aText) {
    if (aOnLog)
      aOnLog(aText);
  };
  PublishedListPath(aOutFolder);
  const TPublishLock lock(aOutFolder);
  const QString storeRoot = PublishStoreRoot(aOutFolder);

  // Every manifest read whole before anything goes: a chunk is removed only
  // when it is known that no manifest names it.
  QSet<QByteArray> named;
  QStringList leftovers;
  int manifests = 0;
  const QDir manifestsFolder(ManifestsFolder(storeRoot));
  for (const QString& name :
       manifestsFolder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
    if (IsLeftoverOf(name, [](const QString& aTarget) {
          return !ManifestVersionOfFile(aTarget).isEmpty();
        })) {
      leftovers.append(manifestsFolder.filePath(name));
      continue;
    }
    if (ManifestVersionOfFile(name).isEmpty())
      continue;
    QByteArray text;
    try {
      const TVXManifest manifest = StoreManifestRead(storeRoot, name, text);
      for (const TVXManifestFile& file : manifest.Files)
        for (const TVXManifestChunk& chunk : file.Chunks)
          named.insert(chunk.Hash);
    } catch (...) {
      throw EVXError(QStringLiteral("The store's manifest \"%1\" cannot be read, so the chunks it "
                                    "names are unknown; nothing was removed: %2")
                         .arg(Shown(manifestsFolder.filePath(name)),
                              ErrorMessageOf(std::current_exception())));
    }
    ++manifests;
  }

  TVXStorePruned pruned;
  const auto fileRemove = [](const QString& aPath) {
    if (!QFile::remove(aPath))
      throw EVXError(QStringLiteral("Cannot remove \"%1\"").arg(Shown(aPath)));
  };
  for (const QString& path : std::as_const(leftovers)) {
    fileRemove(path);
    ++pruned.Leftovers;
  }
  const QDir chunks(QDir(storeRoot).filePath(QLatin1String(kVXStoreChunksFolder)));
  qint64 kept = 0;
  for (const QString& sub : chunks.entryList(
           QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
    const QDir folder(chunks.filePath(sub));
    // A chunk file's name is its hash: taken only in the one spelling
    // ChunkRelPath gives, in the folder it gives.
    const auto hashOf = [&](const QString& aName) {
      const QByteArray hash = QByteArray::fromHex(aName.section(QLatin1Char('.'), 0, 0).toLatin1());
      return hash.size() == 32 && ChunkRelPath(hash) == QLatin1String(kVXStoreChunksFolder) +
                                                            QLatin1Char('/') + sub +
                                                            QLatin1Char('/') + aName
                 ? hash
                 : QByteArray();
    };
    for (const QString& name :
         folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
      const QString path = folder.filePath(name);
      const QByteArray hash = hashOf(name);
      if (hash.isEmpty()) {
        if (IsLeftoverOf(name,
                         [&](const QString& aTarget) { return !hashOf(aTarget).isEmpty(); })) {
          fileRemove(path);
          ++pruned.Leftovers;
        }
        continue;
      }
      if (named.contains(hash)) {
        ++kept;
        continue;
      }
      const qint64 size = QFileInfo(path).size();
      fileRemove(path);
      ++pruned.Chunks;
      pruned.Bytes += size;
    }
    // Fails, as it should, while the folder holds anything.
    chunks.rmdir(sub);
  }
  log(QStringLiteral("Removed %1 chunks (%2) that no manifest names")
          .arg(pruned.Chunks)
          .arg(MebibytesText(pruned.Bytes)));
  if (pruned.Leftovers > 0)
    log(QStringLiteral("Removed %1 temporary files that cut writes left").arg(pruned.Leftovers));
  log(QStringLiteral("Kept %1 chunks that the store's %2 manifests name").arg(kept).arg(manifests));
  return pruned;
}
