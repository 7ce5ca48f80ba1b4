/*
 * Turns a build folder into content-named, compressed chunks and a manifest, and turns such chunks
 * back into checked bytes. Building walks the folder, hashes each piece ChunksRead hands over, and
 * stages those the store lacks in a batch, which gives them their names only after a sync. The
 * manifest is returned, not written: StoreManifestWrite comes second, so that a manifest in the
 * store finds its chunks there. ChunkDecompress goes the other way and accepts only the size and
 * hash the manifest gives.
 */
#include "VX_ChunkStore.h"

#include "VX_Chunker.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_PatchScript.h"
#include "VX_Release.h"
#include "VX_Utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <zstd.h>

const char* const kVXStoreChunksFolder = "store/chunks";
const char* const kVXStoreManifestsFolder = "store/manifests";

namespace {

// Chosen by measurement on the benchmark game (see the README's benchmarks).
constexpr int kLevel = 9;

// Qt's flags are laid out in hex digits, not octal ones, so each is mapped by itself: read and
// write for the owner plus read for group and others give 0400 + 0200 + 040 + 04 = 0644.
unsigned ModeOf(const QFileInfo& aInfo) {
  const QFile::Permissions p = aInfo.permissions();
  unsigned mode = 0;
  const std::pair<QFile::Permission, unsigned> bits[] = {
      {QFile::ReadOwner, 0400}, {QFile::WriteOwner, 0200}, {QFile::ExeOwner, 0100},
      {QFile::ReadGroup, 040},  {QFile::WriteGroup, 020},  {QFile::ExeGroup, 010},
      {QFile::ReadOther, 04},   {QFile::WriteOther, 02},   {QFile::ExeOther, 01}};
  for (const auto& [permission, bit] : bits)
    if (p.testFlag(permission))
      mode |= bit;
  return mode;
}

} // namespace

// The first two hex digits also name a subfolder, which spreads the chunks over at most 256
// folders: a hash starting with ab12 lies in store/chunks/ab.
QString ChunkRelPath(const QByteArray& aHash) {
  const QString hex = QString::fromLatin1(aHash.toHex());
  return QStringLiteral("%1/%2/%3.zst").arg(QLatin1String(kVXStoreChunksFolder), hex.left(2), hex);
}

QString ManifestRelPath(const QString& aVersion) {
  return QStringLiteral("%1/%2.manifest").arg(QLatin1String(kVXStoreManifestsFolder), aVersion);
}

QString ManifestVersionOf(const QString& aRelPath) {
  const QString prefix = QLatin1String(kVXStoreManifestsFolder) + QLatin1Char('/');
  const QLatin1String suffix(".manifest");
  if (!aRelPath.startsWith(prefix) || !aRelPath.endsWith(suffix))
    return QString();
  // The prefix ends in a slash and the suffix holds none, so the two cannot overlap and this
  // length is never negative.
  const QString text = aRelPath.mid(prefix.size(), aRelPath.size() - prefix.size() - suffix.size());
  const TVXGameVersion version = TVXGameVersion::NewFromString(text);
  // Printing the parsed version must give the same text back, so another spelling of a version is
  // no manifest name; nor is one with a VersionFrom.
  if (version.Branch == gbUnknown || version.VersionFrom != 0 || version.GetVersionString() != text)
    return QString();
  return text;
}

namespace {

QByteArray CompressAt(QByteArrayView aData, int aLevel) {
  // Room for the worst case, so that compressing cannot fail for want of space; the unused rest is
  // cut off below.
  QByteArray out(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(aData.size()))),
                 Qt::Uninitialized);
  const size_t size = ZSTD_compress(out.data(), static_cast<size_t>(out.size()), aData.data(),
                                    static_cast<size_t>(aData.size()), aLevel);
  if (ZSTD_isError(size))
    throw EVXError(QStringLiteral("Cannot compress a chunk: %1")
                       .arg(QString::fromLatin1(ZSTD_getErrorName(size))));
  out.truncate(static_cast<qsizetype>(size));
  return out;
}

} // namespace

QByteArray ChunkCompress(QByteArrayView aData) {
  return CompressAt(aData, kLevel);
}

bool ChunkMatches(QByteArrayView aData, const TVXManifestChunk& aChunk) {
  // The cheap test comes first: data of the wrong length is never hashed.
  if (aData.size() != aChunk.Size)
    return false;
  TVXSha256 hash;
  hash.Add(aData.data(), aData.size());
  return hash.Result() == aChunk.Hash;
}

QString ChunkDamagedText(const QByteArray& aHash) {
  return QStringLiteral("Chunk %1 is damaged").arg(QString::fromLatin1(aHash.toHex()));
}

QByteArray ChunkDecompress(QByteArrayView aCompressed, const TVXManifestChunk& aChunk) {
  const auto damaged = [&] { return EVXError(ChunkDamagedText(aChunk.Hash)); };
  // The frame must say its size, and say the manifest's: nothing larger is
  // ever unpacked.
  const unsigned long long announced =
      ZSTD_getFrameContentSize(aCompressed.data(), static_cast<size_t>(aCompressed.size()));
  // A frame without a size, or bytes that are no frame, come back as one of the two highest 64-bit
  // values, which equal no real chunk size and so fail here too.
  if (announced != static_cast<unsigned long long>(aChunk.Size))
    throw damaged();
  QByteArray data(aChunk.Size, Qt::Uninitialized);
  const size_t size = ZSTD_decompress(data.data(), static_cast<size_t>(data.size()),
                                      aCompressed.data(), static_cast<size_t>(aCompressed.size()));
  // The announced size speaks for the first frame only; further data behind it overruns the fixed
  // buffer, which zstd reports as an error. The hash is what proves the content.
  if (ZSTD_isError(size) || size != static_cast<size_t>(aChunk.Size) || !ChunkMatches(data, aChunk))
    throw damaged();
  return data;
}

namespace {

// New chunks are written under a temporary name without forcing each one:
// a batch reaches the disk at once (one syncfs on Linux) before the names
// appear, so that a chunk's name never stands for less than the whole chunk.
// What a failure leaves unnamed goes.
class TChunkBatch {
public:
  explicit TChunkBatch(const QString& aStore) : fStore(aStore) {}
  // A finished Commit leaves this list empty. Whoever skips the last Commit loses the chunks still
  // staged.
  ~TChunkBatch() {
    for (const auto& [temporary, target] : std::as_const(fPending))
      QFile::remove(temporary);
  }
  // A copy's destructor would delete temporary files that the other batch still has to rename.
  TChunkBatch(const TChunkBatch&) = delete;
  TChunkBatch& operator=(const TChunkBatch&) = delete;

  // Whether the chunk at aTarget is written or on its way.
  bool Holds(const QString& aTarget) const {
    // Staged chunks are not yet visible under their own names, so fTargets answers for them.
    // Without it a chunk repeated within a batch would be staged twice, and the second rename
    // would find its temporary file gone.
    return fTargets.contains(aTarget) || QFileInfo::exists(aTarget);
  }
  void Add(const QString& aTarget, const QByteArray& aData) {
    const QString folder = QFileInfo(aTarget).absolutePath();
    if (!fFolders.contains(folder)) {
      QDir().mkpath(folder);
      fFolders.insert(folder);
    }
    // The suffix is one "fvtool prune" takes for a cut write's.
    const QString temporary = aTarget + QStringLiteral(".staged");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(aData) != aData.size())
      FileWriteFail(temporary, file.errorString());
    fPending.append({temporary, aTarget});
    fTargets.insert(aTarget);
    if (fPending.size() >= kBatch)
      Commit();
  }
  void Commit() {
    if (fPending.isEmpty())
      return;
    QStringList written;
    for (const auto& [temporary, target] : std::as_const(fPending))
      written << temporary;
    FilesSyncToDisk(fStore, written + fFolders.values());
    while (!fPending.isEmpty()) {
      const auto [temporary, target] = fPending.takeLast();
      FileRenameOver(temporary, target);
    }
    // The renames changed the folders, so these are synced again to make the new names last.
    FilesSyncToDisk(fStore, fFolders.values());
    // From here on Holds finds these chunks by their names on disk.
    fTargets.clear();
  }

private:
  // Bounds how many chunks wait unnamed: 3000 new ones make two commits within Add, and the
  // caller's last Commit takes the remaining 952.
  static constexpr qsizetype kBatch = 1024;
  QString fStore;
  QList<std::pair<QString, QString>> fPending; // temporary name, chunk name
  QSet<QString> fTargets;
  // Kept across commits, so each folder is made once, and each Commit syncs all the folders used
  // so far.
  QSet<QString> fFolders;
};

} // namespace

TVXManifest StoreBuild(const QString& aBuild, const QString& aPublished, const QString& aVersion,
                       TVXStoreAdded* aAdded) {
  return detail::StoreBuildAtLevel(aBuild, aPublished, aVersion, kLevel, aAdded);
}

// The level changes only the packed bytes. Names are hashes of the unpacked ones, so a chunk
// stored earlier at another level is kept as it is.
TVXManifest detail::StoreBuildAtLevel(const QString& aBuild, const QString& aPublished,
                                      const QString& aVersion, int aLevel, TVXStoreAdded* aAdded) {
  TVXManifest manifest;
  manifest.Version = aVersion;
  // Relative names are taken against the absolute path the walk reports.
  const QString build = QFileInfo(aBuild).absoluteFilePath();
  const QDir root(build);
  QStringList files;
  QDirIterator it(build, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    const QString rel = root.relativeFilePath(info.filePath());
    // Tested before isDir, which follows links and would take a link to a folder for a folder.
    if (info.isSymLink())
      throw EVXError(QStringLiteral("The build holds a link: \"%1\"").arg(rel));
    if (info.isDir())
      manifest.Folders.append(SlashesToBackslashes(rel) + QLatin1Char('\\'));
    else
      files.append(rel);
  }
  std::sort(manifest.Folders.begin(), manifest.Folders.end());
  std::sort(files.begin(), files.end());
  for (const QString& folder : std::as_const(manifest.Folders))
    if (!IsPatchNameAllowed(folder))
      throw EVXError(QStringLiteral("The build holds a name that may not travel: \"%1\"")
                         .arg(ControlsShown(folder)));
  // One hasher serves all chunks of all files, so this relies on Result leaving it ready for the
  // next chunk.
  TVXSha256 sha;
  TChunkBatch batch(aPublished);
  for (const QString& rel : std::as_const(files)) {
    TVXManifestFile entry;
    entry.Name = SlashesToBackslashes(rel);
    if (!IsPatchNameAllowed(entry.Name))
      throw EVXError(QStringLiteral("The build holds a name that may not travel: \"%1\"")
                         .arg(ControlsShown(rel)));
    const QString path = root.filePath(rel);
    entry.Mode = ModeOf(QFileInfo(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      FileOpenFail(path, file.errorString());
    QCryptographicHash md5(QCryptographicHash::Md5);
    ChunksRead(file, [&](QByteArrayView aChunk) {
      md5.addData(aChunk);
      sha.Add(aChunk.data(), aChunk.size());
      const TVXManifestChunk chunk{sha.Result(), aChunk.size()};
      entry.Size += chunk.Size;
      // Listed before the test for a known chunk, since the manifest needs each piece in file
      // order, repeats included: pieces of 1000 and 500 bytes give two entries and a Size of 1500.
      entry.Chunks.append(chunk);
      const QString target = QDir(aPublished).filePath(ChunkRelPath(chunk.Hash));
      if (batch.Holds(target))
        return; // content-named: what is there is this chunk
      const QByteArray compressed = CompressAt(aChunk, aLevel);
      batch.Add(target, compressed);
      if (aAdded != nullptr) {
        // Added to, never reset, so the caller sets the start values; chunks the store already
        // held do not count.
        ++aAdded->Chunks;
        aAdded->Bytes += compressed.size();
      }
    });
    entry.Md5 = QString::fromLatin1(md5.result().toHex());
    manifest.Files.append(std::move(entry));
  }
  // Names the last, unfilled batch; without it the destructor would delete chunks the returned
  // manifest lists.
  batch.Commit();
  return manifest;
}

// The path depends on the manifest's Version alone, so writing a version again goes to the same
// file.
void StoreManifestWrite(const QString& aPublished, const TVXManifest& aManifest) {
  const QString target = QDir(aPublished).filePath(ManifestRelPath(aManifest.Version));
  QDir().mkpath(QFileInfo(target).absolutePath());
  FileWriteAtomic(target, ManifestText(aManifest));
}
