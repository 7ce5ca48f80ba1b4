#include "VX_Publish.h"

#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_PatchScript.h"
#include "VX_Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>

#include <algorithm>
#include <functional>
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
                        const QString& aApiFolder, int64_t aPreviousVersion,
                        const TVXReleaseSigning& aSigning,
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
  const QString apiFolder =
      QFileInfo(QDir(aOutFolder).filePath(QLatin1String(kVXFileListPath))).absolutePath();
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
  // One run at a time in a folder, from reading the previous version to the
  // last rename: two runs would sign one version twice, or leave a document
  // of one beside a signature of the other.
  QLockFile lock(PublishLockPath(aOutFolder));
  lock.setStaleLockTime(0); // a run of many gigabytes is no stale lock
  if (!lock.tryLock(0)) {
    qint64 pid = 0;
    QString host;
    QString program;
    lock.getLockInfo(&pid, &host, &program);
    throw EVXError(
        lock.error() == QLockFile::LockFailedError
            ? QStringLiteral("Another publish is writing \"%1\": it holds the lock \"%2\" "
                             "(process %3 on %4)")
                  .arg(Shown(out.absolutePath()), Shown(PublishLockPath(aOutFolder)))
                  .arg(pid)
                  .arg(host)
            : QStringLiteral("Cannot create the lock \"%1\"")
                  .arg(Shown(PublishLockPath(aOutFolder))));
  }
  const int64_t previousVersion = aSigning != nullptr ? PreviousReleaseVersion(apiFolder) : 0;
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
    ReleaseSignedWrite(archives, out, apiFolder, previousVersion, *aSigning, log);
}

QString PublishLockPath(const QString& aOutFolder) {
  return QDir(aOutFolder).filePath(QStringLiteral(".fvtool-publish.lock"));
}
