#pragma once
// A release folder laid out for a static web server: the archives and the
// file list the launcher asks for, under the server's fixed API path.
#include "VX_HDiffPatch.h"
#include "VX_Release.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

// The file list's path below a published folder (and below the server's origin).
extern const char* const kVXFileListPath;

// How a published release is signed.
struct TVXReleaseSigning {
  QString SecretKeyFile;
  int ValidDays = kVXReleaseValidDaysDefault; // at least 1
  QDateTime SignedAt;                         // invalid: now
};

// A signed release that expires within this many days is warned of by
// publish, and counted as due by a publisher's status check.
constexpr int kVXReleaseExpiryWarningDays = 7;

// What a publisher asks of a run beyond the plain publish. The guards refuse
// a run, before anything is written, that would most likely be a mistake;
// each has its flag to say it is meant.
struct TVXPublishOptions {
  bool DryRun = false;   // check everything and say what would change, writing nothing
  bool Unsigned = false; // publish unsigned into a folder that holds a signed release
  bool Replace = false;  // overwrite archives of the out folder that hold other bytes
  QString ExpectKeyFile; // when set, the public key file the secret key must belong to
};

// Checks every "Fernvale Alpha <version>.zip" or ".7z" directly in
// aReleaseFolder: its name must be the one its version gives, and a patch
// must be a zip that passes PatchArchiveCheck. Raises
// on the first broken archive, naming it and why, before anything is written.
// Then puts every full build (".7z") whose manifest the content store below
// PublishStoreRoot lacks into the store: unpacked with 7-Zip into a temporary
// folder beside aOutFolder (or in the system's temporary folder when none can
// be made there; removed on every way out), its names checked as the maker
// checks them, and its "version" file, where it has one, checked against its
// name; then its missing chunks, then its manifest (StoreBuild,
// StoreManifestWrite). A build whose manifest is there writes nothing.
// Then copies the archives into aOutFolder (made if missing; archives already
// there with the same content stay) and writes the list last, through a
// temporary file renamed over it, so that the list never names an archive
// that is not yet in place. Each entry's url is aBaseUrl, "/" and the
// archive's name, percent-encoded. Archives of earlier runs stay in
// aOutFolder: a player may still be fetching one; so do the store's chunks
// and manifests (StorePrune removes the chunks no manifest names).
// With aSigning, the signed release document (every archive of the list by
// name, size and SHA-256, per branch the newest build with the archives that
// reach it, and every manifest the store holds by name, size and SHA-256,
// each read back first; a version one above the folder's previous
// document's, or the signing time in seconds since 1970 when that is more,
// and never above kVXReleaseVersionMax) is written after the list: first the
// one file that carries it with its signature, then the two apart. The secret
// key is checked before anything is written. The out folder is locked
// (PublishLockPath) from reading the previous version to the last write, the
// store's writes included; a second run raises at once, naming the lock.
// Before anything is written it also raises when, without aSigning, the out
// folder holds a signed release (unless aOptions.Unsigned: then it stays and
// a warning says so), when an archive of the out folder of the same name holds
// other bytes (unless aOptions.Replace), and when the secret key is not the
// one of aOptions.ExpectKeyFile. It warns ("Warning: ...") of a build that
// no patch reaches from the build before it on its branch, and of a signed
// release that expires within kVXReleaseExpiryWarningDays. With
// aOptions.DryRun it logs what the run would add, replace and leave out,
// reading only.
void ReleasePublish(const QString& aReleaseFolder, const QUrl& aBaseUrl, const QString& aOutFolder,
                    const TVXLogEvent& aOnLog, const TVXReleaseSigning* aSigning = nullptr,
                    const TVXPublishOptions& aOptions = {});

// The signed release a published folder holds (the joined file, else the
// document a run before it wrote), or an empty string when it holds none.
QString PublishedReleasePath(const QString& aOutFolder);
// The document of a PublishedReleasePath, its signature not checked (the
// publisher reads their own folder); raises when it cannot be read.
TVXReleaseDocument PublishedReleaseRead(const QString& aPath);

// The lock file of a publish into aOutFolder; it exists while a run holds it.
QString PublishLockPath(const QString& aOutFolder);

// The file list of the published folder aOutFolder; raises "... is no
// published folder" when it holds none.
QString PublishedListPath(const QString& aOutFolder);

// The folder below a published folder that holds the content store
// (kVXStoreChunksFolder, kVXStoreManifestsFolder): the API folder, beside the
// file list, so that a launcher finds the store relative to its server
// address ("<origin>/index.php/apps/reruvudevize/api/1.0/store/...").
QString PublishStoreRoot(const QString& aOutFolder);

// What StorePrune removed.
struct TVXStorePruned {
  qint64 Chunks = 0;    // chunk files no manifest names
  qint64 Bytes = 0;     // their size
  qint64 Leftovers = 0; // temporary files of writes cut short
};

// Removes from the store of the published folder aOutFolder every chunk that
// no manifest of the store names, and the temporary files that writes cut
// short left beside chunks and manifests; empty chunk folders go too. Files
// of any other name are left alone. Holds the publish lock (PublishLockPath)
// throughout, raising at once when a publish holds it. Raises, removing
// nothing, when aOutFolder holds no file list (it is no published folder) or
// a manifest of the store cannot be read: the chunks it names are unknown.
TVXStorePruned StorePrune(const QString& aOutFolder, const TVXLogEvent& aOnLog);

// Whether aUrl can be a base for download URLs: absolute http or https with a
// host, and no query, fragment or user name.
bool IsPublishBaseUrl(const QUrl& aUrl);
