#include "VX_Publish.h"

#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_Manifest.h"
#include "VX_PatchScript.h"
#include "VX_Patchmaker.h"
#include "VX_Utils.h"

#include <QDir>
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
#include <optional>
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

// Every full build of aArchives whose manifest the store lacks, one at a
// time, so that the disk holds one unpacked build at most.
void StoreBuildsAdd(const std::vector<TArchive>& aArchives, const QString& aOutFolder,
                    const std::function<void(const QString&)>& aLog) {
  const QString storeRoot = PublishStoreRoot(aOutFolder);
  std::optional<TUnpackFolder> unpack; // made when a build needs it
  int unpacked = 0;
  for (const TArchive& archive : aArchives) {
    if (!IsFullBuild7z(archive))
      continue;
    const QString version = archive.Version.GetVersionString();
    if (QFileInfo::exists(QDir(storeRoot).filePath(ManifestRelPath(version)))) {
      aLog(QStringLiteral("Store: %1: in place").arg(version));
      continue;
    }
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

// The version of the document a folder holds from an earlier run, or 0: the
// signed file where there is one, else the document a run before it wrote.
int64_t PreviousReleaseVersion(const QString& aApiFolder) {
  const QString both = QDir(aApiFolder).filePath(QLatin1String(kVXReleaseSignedFile));
  const QString alone = QDir(aApiFolder).filePath(QLatin1String(kVXReleaseFile));
  const bool joined = QFileInfo::exists(both);
  if (!joined && !QFileInfo::exists(alone))
    return 0;
  const QString path = joined ? both : alone;
  try {
    QByteArray document = FileLoad(path, kVXReleaseSizeMax + kVXReleaseSignatureSizeMax);
    if (joined) {
      QByteArray signature;
      ReleaseSignedSplit(QByteArray(document), document, signature);
    }
    return TVXReleaseDocument::NewFromBytes(document).Version;
  } catch (...) {
    throw EVXError(QStringLiteral("The earlier release document \"%1\" cannot be read, so the "
                                  "new one's version is unknown: %2")
                       .arg(Shown(path), ErrorMessageOf(std::current_exception())));
  }
}

// The document over the archives as they lie in the out folder, and its
// signature. The one file that carries both appears in one rename; the two
// files apart follow for launchers that read only those.
void ReleaseSignedWrite(const std::vector<TArchive>& aArchives, const QDir& aOut,
                        const QString& aApiFolder, const QString& aStoreRoot,
                        int64_t aPreviousVersion, const TVXReleaseSigning& aSigning,
                        const std::function<void(const QString&)>& aLog) {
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
  QStringList targets;
  for (const TVXReleaseTarget& target : document.Targets)
    targets.append(TVXGameVersion{0, target.Build, target.Branch}.GetVersionString());
  aLog(QStringLiteral("Signed release %1 of %2 archives, valid until %3")
           .arg(document.Version)
           .arg(document.Archives.size())
           .arg(document.ExpiresAt.toString(Qt::ISODate)));
  aLog(QStringLiteral("The signed release brings players to %1")
           .arg(targets.join(QStringLiteral(", "))));
  aLog(QStringLiteral("The signed release lists the store's %1 manifests")
           .arg(document.Manifests.size()));
}

} // namespace

bool IsPublishBaseUrl(const QUrl& aUrl) {
  const QString scheme = aUrl.scheme();
  return aUrl.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !aUrl.host().isEmpty() && !aUrl.hasQuery() && !aUrl.hasFragment() &&
         aUrl.userInfo().isEmpty();
}

void ReleasePublish(const QString& aReleaseFolder, const QUrl& aBaseUrl, const QString& aOutFolder,
                    const TVXLogEvent& aOnLog, const TVXReleaseSigning* aSigning) {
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

  const QDir out(aOutFolder);
  if (!QDir().mkpath(out.absolutePath()))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(Shown(out.absolutePath())));
  // From reading the previous version to the last rename.
  const TPublishLock lock(aOutFolder);
  const int64_t previousVersion = aSigning != nullptr ? PreviousReleaseVersion(apiFolder) : 0;
  // The store first: no list or document of this run names a build before
  // its manifest and chunks are in place.
  StoreBuildsAdd(archives, aOutFolder, log);
  QString base = aBaseUrl.toString(QUrl::FullyEncoded);
  while (base.endsWith(QLatin1Char('/')))
    base.chop(1);
  QJsonArray list;
  for (const TArchive& archive : archives) {
    const QString target = out.filePath(archive.Name);
    if (SameFile(archive.Path, target) ||
        (QFileInfo(target).isFile() && FilesEqual(archive.Path, target))) {
      log(QStringLiteral("In place \"%1\"").arg(archive.Name));
    } else {
      FileCopyAtomic(archive.Path, target);
      log(QStringLiteral("Copied \"%1\"").arg(archive.Name));
    }
    list.append(QJsonObject{
        {QStringLiteral("name"), archive.Name},
        {QStringLiteral("size"), static_cast<double>(archive.Size)},
        {QStringLiteral("url"),
         base + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(archive.Name))}});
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

QString PublishLockPath(const QString& aOutFolder) {
  return QDir(aOutFolder).filePath(QStringLiteral(".fvtool-publish.lock"));
}

QString PublishStoreRoot(const QString& aOutFolder) {
  return QFileInfo(QDir(aOutFolder).filePath(QLatin1String(kVXFileListPath))).absolutePath();
}

TVXStorePruned StorePrune(const QString& aOutFolder, const TVXLogEvent& aOnLog) {
  const auto log = [&](const QString& aText) {
    if (aOnLog)
      aOnLog(aText);
  };
  const QString listPath = QDir(aOutFolder).filePath(QLatin1String(kVXFileListPath));
  if (!QFileInfo(listPath).isFile())
    throw EVXError(QStringLiteral("\"%1\" is no published folder: it holds no file list \"%2\"")
                       .arg(Shown(aOutFolder), Shown(listPath)));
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
