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

// Checks every "Fernvale Alpha <version>.zip" or ".7z" directly in
// aReleaseFolder: its name must be the one its version gives, and a patch
// must be a zip that passes PatchArchiveCheck. Raises
// on the first broken archive, naming it and why, before anything is written.
// Then copies the archives into aOutFolder (made if missing; archives already
// there with the same content stay) and writes the list last, through a
// temporary file renamed over it, so that the list never names an archive
// that is not yet in place. Each entry's url is aBaseUrl, "/" and the
// archive's name, percent-encoded. Archives of earlier runs stay in
// aOutFolder: a player may still be fetching one.
// With aSigning, the signed release document (every archive of the list by
// name, size and SHA-256, and per branch the newest build with the archives
// that reach it; a version one above the folder's previous document's, or the
// signing time in seconds since 1970 when that is more, and never above
// kVXReleaseVersionMax) is written after the list: first the one file that
// carries it with its signature, then the two apart. The secret key is
// checked before anything is written. The out folder is locked
// (PublishLockPath) from reading the previous version to the last write; a
// second run raises at once, naming the lock.
void ReleasePublish(const QString& aReleaseFolder, const QUrl& aBaseUrl, const QString& aOutFolder,
                    const TVXLogEvent& aOnLog, const TVXReleaseSigning* aSigning = nullptr);

// The lock file of a publish into aOutFolder; it exists while a run holds it.
QString PublishLockPath(const QString& aOutFolder);

// Whether aUrl can be a base for download URLs: absolute http or https with a
// host, and no query, fragment or user name.
bool IsPublishBaseUrl(const QUrl& aUrl);
