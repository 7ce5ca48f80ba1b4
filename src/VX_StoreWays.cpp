/*
 * Keeps, for each branch with at least two builds in a published store, a small text file that
 * gives the download size to its newest build from each older one. StoreWaysWrite groups the
 * manifests by branch, prices the updates and saves what StoreWaysText produces under the path
 * from StoreWaysRelPath. StoreWaysParse reads that same text back and raises on any departure from
 * it, so the writer and the parser must change together.
 */
#include "VX_StoreWays.h"

#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_Install.h"
#include "VX_Manifest.h"
#include "VX_Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <map>
#include <utility>

namespace {

const QByteArray kHeader = QByteArrayLiteral("fernvale-store-ways 1");
const char* const kWaysFolder = "store/ways";
const QLatin1String kWaysSuffix(".ways");

[[noreturn]] void Damaged(const QString& aWhy) {
  throw EVXError(QStringLiteral("Store ways are damaged: ") + aWhy);
}

// A build's version in its one spelling, as a manifest's name takes it.
bool IsVersion(const QString& aText) {
  // The round trip through a manifest path rejects a text that parses but is spelled differently,
  // so one build cannot appear under two keys.
  return !aText.isEmpty() && ManifestVersionOf(ManifestRelPath(aText)) == aText;
}

} // namespace

QString StoreWaysRelPath(const QString& aVersion) {
  return QLatin1String(kWaysFolder) + QLatin1Char('/') + aVersion + kWaysSuffix;
}

QByteArray StoreWaysText(const TVXStoreWays& aWays) {
  QByteArray text = kHeader + "\nversion " + aWays.Version.toUtf8() + '\n';
  for (auto from = aWays.From.cbegin(); from != aWays.From.cend(); ++from)
    text += "from " + from.key().toUtf8() + ' ' + QByteArray::number(from.value()) + '\n';
  return text + "end\n";
}

TVXStoreWays StoreWaysParse(const QByteArray& aText) {
  if (aText.size() > kVXStoreWaysTextMax)
    Damaged(QStringLiteral("larger than %1 bytes").arg(kVXStoreWaysTextMax));
  QList<QByteArray> lines = aText.split('\n');
  // The shortest valid text splits into four pieces: header, version, "end" and the empty piece
  // after the final newline. A missing final newline leaves the last piece non-empty.
  if (lines.size() < 4 || !lines.last().isEmpty())
    Damaged(QStringLiteral("cut short"));
  lines.removeLast();
  if (lines.first() != kHeader)
    Damaged(QStringLiteral("not of this format"));
  // Catches a text cut exactly at a line boundary, which still ends in a newline and so passes the
  // check above.
  if (lines.last() != "end")
    Damaged(QStringLiteral("cut short"));
  TVXStoreWays ways;
  const QByteArray& version = lines[1];
  ways.Version = QString::fromUtf8(version.mid(8));
  if (!version.startsWith("version ") || !IsVersion(ways.Version))
    Damaged(QStringLiteral("line 2 names no build"));
  for (qsizetype i = 2; i + 1 < lines.size(); ++i) {
    const QList<QByteArray> fields = lines[i].split(' ');
    // "from r100 123" or "from wip r7 123"
    if (fields.size() < 3 || fields.first() != "from")
      Damaged(QStringLiteral("line %1 is no way").arg(i + 1));
    bool ok = false;
    const qint64 size = fields.last().toLongLong(&ok);
    // A version may itself contain a space: "from wip r7 123" gives four fields, and the two
    // between the first and the last join back to "wip r7".
    const QString from = QString::fromUtf8(fields.mid(1, fields.size() - 2).join(' '));
    // Printing the number again rejects spellings such as "+5" or "007", which toLongLong accepts.
    // A repeated build is refused rather than overwriting the earlier size.
    if (!ok || size < 0 || QByteArray::number(size) != fields.last() || !IsVersion(from) ||
        ways.From.contains(from))
      Damaged(QStringLiteral("line %1 is no way").arg(i + 1));
    ways.From.insert(from, size);
  }
  return ways;
}

// The result counts files written, not files removed, so 0 can still mean that the folder changed.
// An error on the way leaves the outdated files in place, as they are removed last.
qsizetype StoreWaysWrite(const QString& aPublished) {
  const QDir manifests(QDir(aPublished).filePath(QLatin1String(kVXStoreManifestsFolder)));
  // By branch, the store's builds by revision.
  std::map<TVXGameBranch, std::map<int32_t, QString>> builds;
  for (const QString& name : manifests.entryList(QDir::Files, QDir::Name)) {
    const QString version =
        ManifestVersionOf(QLatin1String(kVXStoreManifestsFolder) + QLatin1Char('/') + name);
    if (version.isEmpty())
      continue;
    const TVXGameVersion parsed = TVXGameVersion::NewFromString(version);
    builds[parsed.Branch][parsed.VersionTo] = version;
  }
  const auto read = [&](const QString& aVersion) {
    return ManifestParse(
        FileLoad(QDir(aPublished).filePath(ManifestRelPath(aVersion)), kVXManifestTextMax));
  };
  const QDir folder(QDir(aPublished).filePath(QLatin1String(kWaysFolder)));
  QStringList kept;
  qsizetype written = 0;
  for (const auto& [branch, byRevision] : builds) {
    if (byRevision.size() < 2)
      continue;
    TVXStoreWays ways;
    ways.Version = byRevision.rbegin()->second;
    const TVXManifest newest = read(ways.Version);
    // Stops before the last entry, the newest build itself: with revisions 5, 7 and 9, the sizes
    // from 5 and 7 to 9 are stored.
    for (auto older = byRevision.begin(); std::next(older) != byRevision.end(); ++older) {
      const TVXManifest installed = read(older->second);
      ways.From.insert(older->second, StoreDownloadSize(newest, &installed));
    }
    if (!QDir().mkpath(folder.path()))
      throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(folder.path())));
    const QString path = QDir(aPublished).filePath(StoreWaysRelPath(ways.Version));
    // Noted before the comparison below, so that an unchanged file also survives the clean-up at
    // the end.
    kept << QFileInfo(path).fileName();
    // A publish that changes nothing leaves the store as it was.
    const QByteArray text = StoreWaysText(ways);
    QFile before(path);
    if (before.open(QIODevice::ReadOnly) && before.read(kVXStoreWaysTextMax + 1) == text)
      continue;
    // Windows does not let a file be replaced while it is open.
    before.close();
    FileWriteAtomic(path, text);
    ++written;
  }
  // The ways to a build that is no longer the newest are never read again.
  for (const QString& name : folder.entryList({QLatin1String("*") + kWaysSuffix}, QDir::Files))
    if (!kept.contains(name))
      QFile::remove(folder.filePath(name));
  return written;
}
