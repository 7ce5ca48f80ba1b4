#pragma once
// The signed release document: every archive of a release by name, size and
// SHA-256, a version number that only goes up and an expiry time, signed with
// Ed25519 by the publisher's offline key. A launcher built with public keys
// applies only archives a document signed by one of them lists.
#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

// The document and its detached signature, beside the file list under the
// API folder.
extern const char* const kVXReleaseFile;
extern const char* const kVXReleaseSignatureFile;

// The largest document taken, in bytes and in archives (as the file list),
// and the largest signature file.
constexpr qsizetype kVXReleaseSizeMax = 16 * 1048576;
constexpr qsizetype kVXReleaseArchivesMax = 100000;
constexpr qsizetype kVXReleaseSignatureSizeMax = 4096;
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

struct TVXReleaseArchive {
  QString Name;
  int64_t Size = 0;
  QByteArray Sha256; // 32 bytes
};

struct TVXReleaseDocument {
  int64_t Version = 0;
  QDateTime SignedAt; // UTC, whole seconds
  QDateTime ExpiresAt;
  QList<TVXReleaseArchive> Archives;

  // The archive of exactly that name, or nullptr.
  const TVXReleaseArchive* Find(const QString& aName) const;
  // The bytes that are signed: indented JSON, archives in their order.
  QByteArray ToBytes() const;
  // Raises "Release document malformed - ..." on anything but a document
  // ToBytes could have written, and beyond the limits above. Call it only on
  // bytes whose signature has been checked.
  static TVXReleaseDocument NewFromBytes(const QByteArray& aBytes);
};

// Makes a key pair: aSecretFile receives the 32-byte RFC 8032 seed, created
// with mode 0600, aPublicFile one line of base64. Raises, writing nothing,
// when either file exists already: a secret key is never overwritten.
void ReleaseKeyGenerate(const QString& aSecretFile, const QString& aPublicFile);
// The content of a signature file: base64 of the detached signature of
// exactly aDocument by the secret key file's key, one line.
QByteArray ReleaseSign(const QByteArray& aDocument, const QString& aSecretFile);
// Raises unless the secret key file holds a usable key (checked before a
// publisher writes anything).
void ReleaseSecretKeyCheck(const QString& aSecretFile);

// What the launcher checks before it reads a release: the signature over the
// document's exact bytes by one of aKeys first, then the document's form, its
// version against aHighestSeen (the highest this game folder accepted) and its
// expiry against aNow. Raises the reason of the first refusal; the reasons
// complete "Updates are blocked: ".
TVXReleaseDocument ReleaseAccept(const QByteArray& aDocument, const QByteArray& aSignature,
                                 const TVXReleaseKeys& aKeys, int64_t aHighestSeen,
                                 const QDateTime& aNow);

// The file in which a game folder keeps the highest release version it
// accepted, in the updater's own working folder.
QString ReleaseStatePath(const QString& aRootPath);
// 0 when none was stored; raises when the file cannot be read or is not a number.
int64_t ReleaseSeenLoad(const QString& aRootPath);
// Makes the working folder when needed; replaces the file atomically.
void ReleaseSeenStore(const QString& aRootPath, int64_t aVersion);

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
