#pragma once
// The signed release document: every archive of a release by name, size and
// SHA-256, the newest build of each branch with the archives that reach it, a
// version number that only goes up and an expiry time, signed with Ed25519 by
// the publisher's offline key. A launcher built with public keys plans from
// such a document and applies only archives it lists.
#include "VX_GameVersion.h"

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

// The document and its detached signature, beside the file list under the
// API folder, as launchers before kVXReleaseSignedFile read them.
extern const char* const kVXReleaseFile;
extern const char* const kVXReleaseSignatureFile;
// The signature's line, then the document's exact bytes: one file, so that
// the two always come from the same publish.
extern const char* const kVXReleaseSignedFile;

// The largest document taken, in bytes, in archives (as the file list) and
// in manifests of the content store, and the largest signature file.
constexpr qsizetype kVXReleaseSizeMax = 16 * 1048576;
constexpr qsizetype kVXReleaseArchivesMax = 100000;
constexpr qsizetype kVXReleaseManifestsMax = 100000;
constexpr qsizetype kVXReleaseSignatureSizeMax = 4096;
// The highest release version: 2^53 - 1, which every JSON reader (the
// launchers already shipped among them) reads exactly.
constexpr int64_t kVXReleaseVersionMax = 9007199254740991;
// How long a document stays valid unless the publisher says otherwise.
constexpr int kVXReleaseValidDaysDefault = 30;

// Raw 32-byte Ed25519 public keys.
using TVXReleaseKeys = QList<QByteArray>;

// This build's trusted keys (the build setting VX_RELEASE_KEYS); empty when
// it has none, and then releases are not checked.
TVXReleaseKeys VXReleaseKeysDefault();
// Public keys in standard base64, separated by ";" or blanks. Raises naming
// the first one that is not 32 bytes of base64.
TVXReleaseKeys ReleaseKeysFromText(const QString& aText);

// An archive beside the list, or a manifest of the content store (named
// relative to the API folder: "store/manifests/r100.manifest").
struct TVXReleaseArchive {
  QString Name;
  int64_t Size = 0;
  QByteArray Sha256; // 32 bytes
};

// What a player of one branch is brought to: its newest build and the
// archives of that branch that lead there (patches whose links end at Build,
// and the full build of Build), in the document's order.
struct TVXReleaseTarget {
  TVXGameBranch Branch = gbUnknown;
  int32_t Build = 0;
  QStringList Archives;
};

// The targets the archives of aArchives give: per branch the highest revision
// any of them reaches, and the archives that reach it.
QList<TVXReleaseTarget> ReleaseTargetsOf(const QList<TVXReleaseArchive>& aArchives);

struct TVXReleaseDocument {
  int64_t Version = 0;
  QDateTime SignedAt; // UTC, whole seconds
  QDateTime ExpiresAt;
  QList<TVXReleaseArchive> Archives;
  // Written by every publish since targets exist; for a document of an
  // earlier publish, read as ReleaseTargetsOf(Archives).
  QList<TVXReleaseTarget> Targets;
  // Every manifest the store held when it was signed; listed by every signed
  // publish since the store exists, empty for a document of an earlier one.
  QList<TVXReleaseArchive> Manifests;
  // The trusted key whose signature ReleaseAccept found; not part of the bytes.
  QByteArray SignedBy;

  // The archive of exactly that name, or nullptr.
  const TVXReleaseArchive* Find(const QString& aName) const;
  // The manifest of exactly that name ("store/manifests/r100.manifest"), or nullptr.
  const TVXReleaseArchive* FindManifest(const QString& aName) const;
  // The target of aBranch, or nullptr.
  const TVXReleaseTarget* TargetOf(TVXGameBranch aBranch) const;
  // The bytes that are signed: indented JSON, archives and manifests in
  // their order.
  QByteArray ToBytes() const;
  // Raises "Release document malformed - ..." on anything but a document
  // ToBytes could have written, and beyond the limits above; keys it does not
  // know are passed over, so that launchers read documents of later
  // publishes. Call it only on bytes whose signature has been checked.
  static TVXReleaseDocument NewFromBytes(const QByteArray& aBytes);
};

// Makes a key pair: aSecretFile receives the 32-byte RFC 8032 seed, created
// with mode 0600, aPublicFile one line of base64. Raises, writing nothing,
// when either file exists already: a secret key is never overwritten.
void ReleaseKeyGenerate(const QString& aSecretFile, const QString& aPublicFile);
// The content of a signature file: base64 of the detached signature of
// exactly aDocument by the secret key file's key, one line.
QByteArray ReleaseSign(const QByteArray& aDocument, const QString& aSecretFile);
// Raises unless the secret key file holds a usable key that only its owner
// can read (checked before a publisher writes anything).
void ReleaseSecretKeyCheck(const QString& aSecretFile);

// The raw public half of a secret key file's key; raises as
// ReleaseSecretKeyCheck does on a file that holds no key.
QByteArray ReleasePublicKeyOf(const QString& aSecretFile);
// The raw key of a public key file as ReleaseKeyGenerate writes it; raises
// naming the file when it holds no single key.
QByteArray ReleasePublicKeyLoad(const QString& aPublicFile);

// The content of kVXReleaseSignedFile, and its two parts again; raises when
// aSigned has no signature line.
QByteArray ReleaseSignedJoin(const QByteArray& aDocument, const QByteArray& aSignature);
void ReleaseSignedSplit(const QByteArray& aSigned, QByteArray& aDocument, QByteArray& aSignature);

// What the launcher checks before it reads a release: the signature over the
// document's exact bytes by one of aKeys first, then the document's form, its
// version against aHighestSeen (the floor of aKeys, ReleaseFloorOf) and its
// expiry against aNow. Raises the reason of the first refusal; the reasons
// complete "Updates are blocked: ".
TVXReleaseDocument ReleaseAccept(const QByteArray& aDocument, const QByteArray& aSignature,
                                 const TVXReleaseKeys& aKeys, int64_t aHighestSeen,
                                 const QDateTime& aNow);

// The file in which a game folder keeps, per signing key, the highest release
// version it accepted, in the updater's own working folder: one line
// "<public key in base64> <version>" per key. A leaked key can push its own
// floor to the top, but a launcher that no longer trusts it no longer reads it.
QString ReleaseStatePath(const QString& aRootPath);
// By public key. The empty key holds the one number launchers before per-key
// floors stored; it counts for every key.
using TVXReleaseFloors = QMap<QByteArray, int64_t>;
// Empty when none was stored; raises when the file cannot be read or is
// damaged.
TVXReleaseFloors ReleaseFloorsLoad(const QString& aRootPath);
// The floor a release signed by any of aKeys must reach: the highest of theirs.
int64_t ReleaseFloorOf(const TVXReleaseFloors& aFloors, const TVXReleaseKeys& aKeys);
// Raises aSignedBy's floor to aVersion; a number of an earlier launcher
// becomes the floor of each of aKeys. Makes the working folder when needed;
// replaces the file atomically.
void ReleaseFloorStore(const QString& aRootPath, TVXReleaseFloors aFloors,
                       const TVXReleaseKeys& aKeys, const QByteArray& aSignedBy, int64_t aVersion);
// The highest floor of any key; 0 when none was stored.
int64_t ReleaseSeenLoad(const QString& aRootPath);

// SHA-256 of a stream fed in pieces (the system's crypto library, several
// times faster than a portable one on archives of gigabytes).
class TVXSha256 {
public:
  TVXSha256();
  ~TVXSha256();
  TVXSha256(const TVXSha256&) = delete;
  TVXSha256& operator=(const TVXSha256&) = delete;
  void Reset();
  void Add(const char* aData, qint64 aSize);
  // 32 bytes; the object is reset afterwards.
  QByteArray Result();

private:
  struct TState;
  std::unique_ptr<TState> fState;
};

// SHA-256 of a whole file, read in pieces; raises when it cannot be read.
QByteArray FileSha256Get(const QString& aFilename);

// Why an archive whose SHA-256 differs from the signed release's is refused.
extern const char* const kVXReleaseMismatch;
// Raises kVXReleaseMismatch when aSha256 is given and the file's differs.
void ReleaseArchiveCheck(const QString& aFilename, const QByteArray& aSha256);
