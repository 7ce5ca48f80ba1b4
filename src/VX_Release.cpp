/*
 * Turns a list of archives into a signed release document and, on the other side, decides whether
 * a document that arrives may be believed. ToBytes writes the JSON, ReleaseSign signs exactly
 * those bytes, and ReleaseAccept checks the signature over them before NewFromBytes parses
 * anything. The version accepted last is kept per signing key in a state file: ReleaseFloorsLoad
 * and ReleaseFloorOf give the bound that ReleaseAccept takes, and ReleaseFloorStore raises it
 * afterwards, a step the caller must make. The SHA-256 half hashes files in blocks through the
 * platform's crypto library, so that an archive can be compared with its entry. Failures are
 * raised as EVXError, not returned.
 */
#include "VX_Release.h"

#include "VX_BuildSettings.h"
#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>

#include <sodium.h>

#ifdef Q_OS_WIN
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <limits>
#include <vector>

// The first two names are the document and its signature apart; the third is the single file with
// both, in the form ReleaseSignedJoin makes.
const char* const kVXReleaseFile = "fv_release";
const char* const kVXReleaseSignatureFile = "fv_release.sig";
const char* const kVXReleaseSignedFile = "fv_release.signed";
const char* const kVXReleaseMismatch =
    "Updates are blocked: the archive is not the one the signed release lists (its SHA-256 "
    "differs)";

namespace {

// Names what a document is, so that no other signed text of the publisher's
// key passes for one.
const QLatin1String kFormat("fernvale-release-1");
constexpr qint64 kHashBlockSize = 1048576;
// Longest entry name EntriesFromJson takes, in UTF-16 units as QString counts them.
constexpr qsizetype kNameLengthMax = 4096;
// A public key file is one line of base64; this leaves room for blanks.
constexpr qint64 kPublicKeyFileMax = 4096;

// sodium_init may be called again and again: it returns 1 when the library is ready already, so
// only a negative result is a failure and each entry point can simply call this first.
void SodiumInit() {
  if (sodium_init() < 0)
    throw EVXError(QStringLiteral("The crypto library could not be initialised"));
}

QString Shown(const QString& aPath) {
  return QDir::toNativeSeparators(QFileInfo(aPath).absoluteFilePath());
}

// Whether a file holds what keygen writes as the public key: one line of
// base64 of 32 bytes.
bool IsPublicKeyFile(const QString& aPath) {
  try {
    ReleasePublicKeyLoad(aPath);
    return true;
  } catch (const EVXError&) {
    return false; // then the secret key's own complaint stands
  }
}

// The key bytes of a secret key file, wiped when this goes.
class TSecretKey {
public:
  // Reads the 32-byte seed and derives the key pair from it. When this raises, the destructor does
  // not run, but fSecret then still holds only zeros, since the pair is derived only from a seed
  // of the right size.
  explicit TSecretKey(const QString& aSecretFile) {
    SodiumInit();
    QByteArray seed;
    try {
      seed = FileLoad(aSecretFile, crypto_sign_SEEDBYTES);
    } catch (const EVXError&) {
      // The two files of a pair are easily mixed up.
      if (IsPublicKeyFile(aSecretFile))
        throw EVXError(QStringLiteral("\"%1\" is a public key (as keygen writes it), not the "
                                      "secret key: give the secret key file")
                           .arg(Shown(aSecretFile)));
      throw;
    }
    // The result is noted first so that the seed is wiped on both ways out, before the wrong size
    // is raised.
    const bool usable = seed.size() == crypto_sign_SEEDBYTES;
    if (usable)
      crypto_sign_seed_keypair(fPublic, fSecret,
                               reinterpret_cast<const unsigned char*>(seed.data()));
    sodium_memzero(seed.data(), static_cast<size_t>(seed.size()));
    if (!usable)
      throw EVXError(QStringLiteral("\"%1\" is no secret key file (it must hold a 32-byte key)")
                         .arg(Shown(aSecretFile)));
  }
  ~TSecretKey() { sodium_memzero(fSecret, sizeof fSecret); }
  // A copy would be a second place holding the secret, so the key stays in one object.
  TSecretKey(const TSecretKey&) = delete;
  TSecretKey& operator=(const TSecretKey&) = delete;

  // Points into this object, so it must not be used after the key is gone.
  const unsigned char* Secret() const { return fSecret; }
  QByteArray Public() const {
    return QByteArray(reinterpret_cast<const char*>(fPublic), sizeof fPublic);
  }

private:
  unsigned char fPublic[crypto_sign_PUBLICKEYBYTES] = {};
  // In libsodium's layout this is the seed followed by the public key, 64 bytes, which is why the
  // file needs to hold the seed alone.
  unsigned char fSecret[crypto_sign_SECRETKEYBYTES] = {};
};

// Whether users other than the file's owner may read it. Windows guards
// files by access lists that a mode cannot describe; there the owner's folder
// is trusted.
bool IsReadableByOthers(const QString& aPath) {
#ifdef Q_OS_WIN
  Q_UNUSED(aPath);
  return false;
#else
  return (QFile::permissions(aPath) & (QFile::ReadGroup | QFile::ReadOther)) != 0;
#endif
}

// Marked noreturn so that the parsers can treat whatever follows a failed check as reached only
// with good values.
[[noreturn]] void Malformed(const QString& aReason) {
  throw EVXError(QStringLiteral("Release document malformed - ") + aReason);
}

QDateTime TimeFromText(const QJsonValue& aValue, const char* aField) {
  // Qt gives a text ending in "Z" the UTC spec, while one without a zone is taken as local time
  // and refused here; otherwise an expiry would depend on the time zone of the machine reading it.
  const QDateTime time = QDateTime::fromString(aValue.toString(), Qt::ISODate);
  if (!aValue.isString() || !time.isValid() || time.timeSpec() != Qt::UTC)
    Malformed(QStringLiteral("\"%1\" is not a UTC time").arg(QLatin1String(aField)));
  return time;
}

// A whole number from aMinimum to kVXReleaseVersionMax. The JSON reader keeps
// an integer literal as a 64-bit integer, never through a double, so a number
// beyond the bound is refused rather than rounded into it.
int64_t WholeFromJson(const QJsonValue& aValue, const char* aField, int64_t aMinimum) {
  // A fraction such as 1.5 or a value of another type comes back as -1, which lies below the
  // minimum of 1 the callers ask for. The isDouble test holds for integers as well, as JSON has
  // one number type.
  const int64_t number = aValue.toInteger(-1);
  if (!aValue.isDouble() || number < aMinimum || number > kVXReleaseVersionMax)
    Malformed(QStringLiteral("\"%1\" is not a whole number from %2 to %3")
                  .arg(QLatin1String(aField))
                  .arg(aMinimum)
                  .arg(kVXReleaseVersionMax));
  return number;
}

const QLatin1String kStable("stable");
const QLatin1String kUnstable("unstable");

// Any branch but gbUnstable is written as "stable", so a target must carry one of the two known
// branches before it gets here.
QString BranchText(TVXGameBranch aBranch) {
  return aBranch == gbUnstable ? kUnstable : kStable;
}

// Cuts the extension at the last point only, so that points within the version survive; a name
// without a point is read whole.
TVXGameVersion ArchiveVersion(const QString& aName) {
  const qsizetype point = aName.lastIndexOf(QLatin1Char('.'));
  return TVXGameVersion::NewFromString(point < 0 ? aName : aName.left(point));
}

// Reads the targets and holds them against aNames, the names of the document's own archives, so a
// target can't point to a file for which the document gives no size and hash.
QList<TVXReleaseTarget> TargetsFromJson(const QJsonValue& aValue, const QSet<QString>& aNames) {
  if (!aValue.isArray())
    Malformed(QStringLiteral("\"targets\" is not an array"));
  QList<TVXReleaseTarget> targets;
  for (const QJsonValue& item : aValue.toArray()) {
    // An item that is no object becomes an empty one, whose missing branch is then refused below.
    const QJsonObject entry = item.toObject();
    TVXReleaseTarget target;
    const QString branch = entry.value(QLatin1String("branch")).toString();
    target.Branch = branch == kStable ? gbStable : branch == kUnstable ? gbUnstable : gbUnknown;
    // With each branch allowed once, TargetOf may stop at its first match.
    if (target.Branch == gbUnknown ||
        std::any_of(targets.begin(), targets.end(),
                    [&](const TVXReleaseTarget& t) { return t.Branch == target.Branch; }))
      Malformed(QStringLiteral("a target needs a branch of its own, \"%1\" or \"%2\"")
                    .arg(kStable, kUnstable));
    const int64_t build = entry.value(QLatin1String("build")).toInteger(-1);
    // The range is checked while the number is still 64 bits wide; the cast below would otherwise
    // cut a larger one to some other revision.
    if (build < 1 || build > std::numeric_limits<int32_t>::max())
      Malformed(QStringLiteral("the %1 target's \"build\" is no revision").arg(branch));
    target.Build = static_cast<int32_t>(build);
    const QJsonValue archives = entry.value(QLatin1String("archives"));
    if (!archives.isArray())
      Malformed(QStringLiteral("the %1 target's \"archives\" is not an array").arg(branch));
    for (const QJsonValue& name : archives.toArray()) {
      // Only archives of its own branch that end at or below its build:
      // a link never leads a player onto another branch.
      const TVXGameVersion version = ArchiveVersion(name.toString());
      // For a stable target with build 120, an archive ending at 120 or 110 passes, one ending at
      // 125 or belonging to the unstable branch does not.
      if (!aNames.contains(name.toString()) || version.Branch != target.Branch ||
          version.VersionTo > target.Build)
        Malformed(QStringLiteral("the %1 target names \"%2\", which is no archive of it")
                      .arg(branch, name.toString()));
      target.Archives.append(name.toString());
    }
    targets.append(target);
  }
  return targets;
}

// ISODate carries whole seconds, so milliseconds are dropped and a time read back can be slightly
// earlier than the one given.
QString TimeText(const QDateTime& aTime) {
  return aTime.toUTC().toString(Qt::ISODate);
}

QJsonArray EntriesToJson(const QList<TVXReleaseArchive>& aEntries) {
  QJsonArray entries;
  for (const TVXReleaseArchive& entry : aEntries)
    entries.append(QJsonObject{{QStringLiteral("name"), entry.Name},
                               {QStringLiteral("size"), QJsonValue(qint64(entry.Size))},
                               {QStringLiteral("sha256"), QLatin1String(entry.Sha256.toHex())}});
  return entries;
}

// The entries of "archives" or "manifests" (aKind, in the singular for
// messages): each a name, a size and a SHA-256, no name twice.
QList<TVXReleaseArchive> EntriesFromJson(const QJsonValue& aValue, const char* aField,
                                         const char* aKind, qsizetype aCountMax) {
  if (!aValue.isArray())
    Malformed(QStringLiteral("\"%1\" is not an array").arg(QLatin1String(aField)));
  // The count is checked before the entries are walked; an empty array passes and gives an empty
  // list.
  const QJsonArray entries = aValue.toArray();
  if (entries.size() > aCountMax)
    Malformed(QStringLiteral("more than %1 %2").arg(aCountMax).arg(QLatin1String(aField)));
  QList<TVXReleaseArchive> result;
  QSet<QString> names;
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const QJsonObject entry = entries.at(i).toObject();
    TVXReleaseArchive archive;
    archive.Name = entry.value(QLatin1String("name")).toString();
    archive.Size = WholeFromJson(entry.value(QLatin1String("size")), "size", 1);
    const QByteArray hex = entry.value(QLatin1String("sha256")).toString().toLatin1();
    // fromHex skips characters that are no hex digits and takes capitals too. Turning the bytes
    // back into text and comparing leaves one accepted spelling: 64 lowercase digits with nothing
    // between them.
    archive.Sha256 = QByteArray::fromHex(hex);
    if (archive.Name.isEmpty() || archive.Name.size() > kNameLengthMax ||
        archive.Sha256.size() != 32 || archive.Sha256.toHex() != hex)
      Malformed(QStringLiteral("%1 %2 needs a name and a SHA-256 in hex")
                    .arg(QLatin1String(aKind))
                    .arg(i));
    // Two entries of one name would leave it open which one counts.
    if (names.contains(archive.Name))
      Malformed(QStringLiteral("\"%1\" is listed twice").arg(archive.Name));
    names.insert(archive.Name);
    result.append(archive);
  }
  return result;
}

} // namespace

TVXReleaseKeys VXReleaseKeysDefault() {
  return ReleaseKeysFromText(QString::fromLatin1(VXBuildReleaseKeys()));
}

// Keys may be separated by semicolons, blanks or line ends in any mix. A text without keys gives
// an empty list, with which ReleaseAccept refuses every document; one bad key refuses the whole
// text rather than being skipped.
TVXReleaseKeys ReleaseKeysFromText(const QString& aText) {
  static const QRegularExpression kSeparators(QStringLiteral("[;\\s]+"));
  TVXReleaseKeys keys;
  for (const QString& text : aText.split(kSeparators, Qt::SkipEmptyParts)) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != crypto_sign_PUBLICKEYBYTES)
      throw EVXError(
          QStringLiteral("\"%1\" is not a public key (32 bytes in base64)").arg(text.left(64)));
    keys.append(decoded.decoded);
  }
  return keys;
}

// The pointer leads into Archives, so it holds only while the document lives and that list is
// unchanged; null means the name is not listed.
const TVXReleaseArchive* TVXReleaseDocument::Find(const QString& aName) const {
  for (const TVXReleaseArchive& archive : Archives)
    if (archive.Name == aName)
      return &archive;
  return nullptr;
}

const TVXReleaseArchive* TVXReleaseDocument::FindManifest(const QString& aName) const {
  for (const TVXReleaseArchive& manifest : Manifests)
    if (manifest.Name == aName)
      return &manifest;
  return nullptr;
}

const TVXReleaseTarget* TVXReleaseDocument::TargetOf(TVXGameBranch aBranch) const {
  for (const TVXReleaseTarget& target : Targets)
    if (target.Branch == aBranch)
      return &target;
  return nullptr;
}

// For each branch, finds the newest revision and the archives that lead to it. With full builds
// 100 and 120 and patches 100-110, 110-120 and 90-105, the build is 120 and its archives are the
// full build 120 and the patches 110-120 and 100-110. A VersionFrom of 0 marks a full build.
QList<TVXReleaseTarget> ReleaseTargetsOf(const QList<TVXReleaseArchive>& aArchives) {
  struct TNamed {
    QString Name;
    TVXGameVersion Version;
  };
  std::vector<TNamed> named;
  named.reserve(static_cast<size_t>(aArchives.size()));
  for (const TVXReleaseArchive& archive : aArchives)
    named.push_back({archive.Name, ArchiveVersion(archive.Name)});
  QList<TVXReleaseTarget> targets;
  for (const TVXGameBranch branch : {gbStable, gbUnstable}) {
    // The highest end counts whether a patch or a full build has it, so a target can consist of
    // patches alone. A branch without archives gets no target.
    TVXReleaseTarget target;
    target.Branch = branch;
    for (const TNamed& archive : named)
      if (archive.Version.Branch == branch)
        target.Build = std::max(target.Build, archive.Version.VersionTo);
    if (target.Build == 0)
      continue;
    // Back from the build: a patch counts once a revision it ends at does.
    // Patches only go forward, so one pass from the highest end down finds them all.
    std::vector<const TNamed*> patches;
    // Entries that do not go forward are left out: the single pass below relies on each patch
    // starting lower than it ends.
    for (const TNamed& archive : named)
      if (archive.Version.Branch == branch && archive.Version.VersionFrom != 0 &&
          archive.Version.VersionFrom < archive.Version.VersionTo)
        patches.push_back(&archive);
    // When a patch ending at some revision is looked at, every patch that starts at that revision
    // ends higher and has been seen already, so its end is either in the reached set by now or
    // never will be.
    std::stable_sort(patches.begin(), patches.end(), [](const TNamed* a, const TNamed* b) {
      return a->Version.VersionTo > b->Version.VersionTo;
    });
    QSet<int32_t> reached{target.Build};
    QSet<QString> reaching;
    for (const TNamed* patch : patches)
      if (reached.contains(patch->Version.VersionTo)) {
        // In the example above 110-120 adds 110, which lets 100-110 in and adds 100; 90-105 stays
        // out because nothing leads on from 105.
        reached.insert(patch->Version.VersionFrom);
        reaching.insert(patch->Name);
      }
    // Walks the archives in the order given rather than the sorted patches, so the target's list
    // follows the document's. Full builds older than the target are dropped here.
    for (const TNamed& archive : named)
      if (archive.Version.Branch == branch &&
          (reaching.contains(archive.Name) ||
           (archive.Version.VersionFrom == 0 && archive.Version.VersionTo == target.Build)))
        target.Archives.append(archive.Name);
    targets.append(target);
  }
  return targets;
}

// The signature covers these bytes to the last blank, so what is signed must be stored and sent
// unchanged. SignedBy is not written: ReleaseAccept sets it from the key that verified.
QByteArray TVXReleaseDocument::ToBytes() const {
  QJsonArray targets;
  for (const TVXReleaseTarget& target : Targets)
    targets.append(
        QJsonObject{{QStringLiteral("branch"), BranchText(target.Branch)},
                    {QStringLiteral("build"), QJsonValue(qint64(target.Build))},
                    {QStringLiteral("archives"), QJsonArray::fromStringList(target.Archives)}});
  // Integers, never doubles: a version is written as exactly the number it is.
  const QJsonObject document{{QStringLiteral("format"), kFormat},
                             {QStringLiteral("version"), QJsonValue(qint64(Version))},
                             {QStringLiteral("signed"), TimeText(SignedAt)},
                             {QStringLiteral("expires"), TimeText(ExpiresAt)},
                             {QStringLiteral("archives"), EntriesToJson(Archives)},
                             {QStringLiteral("targets"), targets},
                             {QStringLiteral("manifests"), EntriesToJson(Manifests)}};
  return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

// Checks form and bounds only, not the signature, the age or the expiry; those are ReleaseAccept's
// part. Raises on the first thing wrong, so a caller gets a whole document or none.
TVXReleaseDocument TVXReleaseDocument::NewFromBytes(const QByteArray& aBytes) {
  if (aBytes.size() > kVXReleaseSizeMax)
    Malformed(QStringLiteral("larger than %1 bytes").arg(kVXReleaseSizeMax));
  QJsonParseError error;
  const QJsonDocument json = QJsonDocument::fromJson(aBytes, &error);
  if (error.error != QJsonParseError::NoError)
    Malformed(QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset));
  if (!json.isObject())
    Malformed(QStringLiteral("JSON object expected"));
  const QJsonObject object = json.object();
  // Tested before the other fields, so that a document of another kind is refused for its format
  // and not for some field it lacks.
  if (object.value(QLatin1String("format")).toString() != kFormat)
    Malformed(QStringLiteral("\"format\" is not \"%1\"").arg(kFormat));
  TVXReleaseDocument document;
  document.Version = WholeFromJson(object.value(QLatin1String("version")), "version", 1);
  document.SignedAt = TimeFromText(object.value(QLatin1String("signed")), "signed");
  document.ExpiresAt = TimeFromText(object.value(QLatin1String("expires")), "expires");
  document.Archives = EntriesFromJson(object.value(QLatin1String("archives")), "archives",
                                      "archive", kVXReleaseArchivesMax);
  QSet<QString> names;
  for (const TVXReleaseArchive& archive : std::as_const(document.Archives))
    names.insert(archive.Name);
  // Only an absent field has the targets worked out from the archives. One that is present but
  // wrong, null included, goes to TargetsFromJson and is refused.
  const QJsonValue targets = object.value(QLatin1String("targets"));
  document.Targets =
      targets.isUndefined() ? ReleaseTargetsOf(document.Archives) : TargetsFromJson(targets, names);
  // Absent from documents of publishes before the store.
  const QJsonValue manifests = object.value(QLatin1String("manifests"));
  if (!manifests.isUndefined())
    document.Manifests =
        EntriesFromJson(manifests, "manifests", "manifest", kVXReleaseManifestsMax);
  // Manifests go through the same entry reader as archives, which takes any name, so the narrower
  // rules for their names and sizes are applied here.
  for (const TVXReleaseArchive& manifest : std::as_const(document.Manifests)) {
    if (ManifestVersionOf(manifest.Name).isEmpty())
      Malformed(QStringLiteral("\"%1\" is no manifest of the store (store/manifests/<version of "
                               "a full build>.manifest)")
                    .arg(manifest.Name));
    if (manifest.Size > kVXManifestTextMax)
      Malformed(QStringLiteral("\"%1\" is larger than a manifest can be (%2 bytes)")
                    .arg(manifest.Name)
                    .arg(kVXManifestTextMax));
  }
  return document;
}

// Makes a key pair and writes each half to a new file. Both paths are tested before a key is made,
// so an existing file on either side leaves nothing behind.
void ReleaseKeyGenerate(const QString& aSecretFile, const QString& aPublicFile) {
  SodiumInit();
  // exists() follows links and says false for one whose target is gone, so links are asked for
  // separately.
  for (const QString& path : {aSecretFile, aPublicFile})
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
      throw EVXError(QStringLiteral("\"%1\" exists already; a key file is never overwritten")
                         .arg(Shown(path)));
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  unsigned char seed[crypto_sign_SEEDBYTES];
  crypto_sign_keypair(publicKey, secretKey);
  // Only the seed goes to disk; TSecretKey derives the same pair from it again. The long form is
  // wiped as soon as the seed is taken.
  crypto_sign_ed25519_sk_to_seed(seed, secretKey);
  sodium_memzero(secretKey, sizeof secretKey);
  // Created with its final mode in one step, and only if it does not exist:
  // the key is never readable by others, not even for a moment.
  QFile secret(aSecretFile);
  // NewOnly makes the open fail if a file has appeared since the test above. The flush brings a
  // full disk to light here, while the failure can still be reported.
  const bool written =
      secret.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                  QFile::ReadOwner | QFile::WriteOwner) &&
      secret.write(reinterpret_cast<const char*>(seed), sizeof seed) == qint64(sizeof seed) &&
      secret.flush();
  sodium_memzero(seed, sizeof seed);
  if (!written) {
    // Taken before close and remove, which can replace the error text.
    const QString reason = secret.errorString();
    // If the file is not open, the open itself failed and whatever lies at that path is not ours
    // to remove.
    if (secret.isOpen()) {
      secret.close();
      secret.remove();
    }
    FileWriteFail(aSecretFile, reason);
  }
  secret.close();
  const QByteArray line =
      QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey).toBase64() + '\n';
  // Giving the same path for both halves ends here as well: NewOnly refuses the file just made,
  // and the secret is removed again.
  QFile publicFile(aPublicFile);
  if (!publicFile.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
      publicFile.write(line) != line.size() || !publicFile.flush()) {
    const QString reason = publicFile.errorString();
    // A secret without its public half is of no use; it was made just now.
    QFile::remove(aSecretFile);
    FileWriteFail(aPublicFile, reason);
  }
}

// Loading comes first, so a wrong or unreadable file is named as such before its permissions are
// looked at. The key itself is wiped on return.
void ReleaseSecretKeyCheck(const QString& aSecretFile) {
  const TSecretKey key(aSecretFile);
  // As ssh does with its keys: a key others can read may be theirs already.
  if (IsReadableByOthers(aSecretFile))
    throw EVXError(QStringLiteral("\"%1\" can be read by others than its owner; make it "
                                  "readable by its owner only (chmod 600) and think of the key as "
                                  "leaked if others could have read it")
                       .arg(Shown(aSecretFile)));
}

QByteArray ReleasePublicKeyOf(const QString& aSecretFile) {
  return TSecretKey(aSecretFile).Public();
}

QByteArray ReleasePublicKeyLoad(const QString& aPublicFile) {
  // Stands outside the try, so that a file that cannot be read keeps its own error instead of
  // being called no key file.
  const QString text = QString::fromLatin1(FileLoad(aPublicFile, kPublicKeyFileMax));
  try {
    // Exactly one key is wanted: an empty file or two keys fall through to the error at the end.
    const TVXReleaseKeys keys = ReleaseKeysFromText(text);
    if (keys.size() == 1)
      return keys.first();
  } catch (const EVXError&) {
    // Told below, naming the file rather than quoting its text.
  }
  throw EVXError(QStringLiteral("\"%1\" is no public key file (one line of base64, as keygen "
                                "writes it)")
                     .arg(Shown(aPublicFile)));
}

// Returns the 64 signature bytes as one line of 88 base64 characters. Who may read the key file is
// not looked at here; that is ReleaseSecretKeyCheck's part.
QByteArray ReleaseSign(const QByteArray& aDocument, const QString& aSecretFile) {
  const TSecretKey key(aSecretFile);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(aDocument.data()),
                       static_cast<unsigned long long>(aDocument.size()), key.Secret());
  return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature).toBase64() + '\n';
}

// The order matters: nothing of the document is parsed until its raw bytes have been verified.
// aHighestSeen is the floor from the stored state; accepting a document does not raise it.
TVXReleaseDocument ReleaseAccept(const QByteArray& aDocument, const QByteArray& aSignature,
                                 const TVXReleaseKeys& aKeys, int64_t aHighestSeen,
                                 const QDateTime& aNow) {
  SodiumInit();
  if (aDocument.size() > kVXReleaseSizeMax)
    throw EVXError(
        QStringLiteral("the release document is larger than %1 bytes").arg(kVXReleaseSizeMax));
  // The line end that ReleaseSign adds must go, since strict decoding refuses it. A signature that
  // is too long is not decoded at all, and its empty result fails the length test below.
  const auto signature = aSignature.size() > kVXReleaseSignatureSizeMax
                             ? QByteArray::FromBase64Result{}
                             : QByteArray::fromBase64Encoding(
                                   aSignature.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!signature || signature.decoded.size() != crypto_sign_BYTES)
    throw EVXError(QStringLiteral("the release signature is not a signature"));
  QByteArray signedBy;
  // The first key that verifies is kept, since the floor is stored under it. A key of another
  // length is passed over because libsodium reads a fixed 32 bytes from the pointer.
  for (const QByteArray& key : aKeys)
    if (signedBy.isEmpty() && key.size() == crypto_sign_PUBLICKEYBYTES &&
        crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature.decoded.constData()),
            reinterpret_cast<const unsigned char*>(aDocument.constData()),
            static_cast<unsigned long long>(aDocument.size()),
            reinterpret_cast<const unsigned char*>(key.constData())) == 0)
      signedBy = key;
  if (signedBy.isEmpty())
    throw EVXError(
        QStringLiteral("the release document does not carry a signature of a trusted key"));

  TVXReleaseDocument document;
  try {
    document = TVXReleaseDocument::NewFromBytes(aDocument);
  } catch (const EVXError& e) {
    throw EVXError(QStringLiteral("the signed document is unusable: ") + e.Message());
  }
  document.SignedBy = signedBy;
  // An equal version passes, so the release in use can be accepted again on each check: after 12
  // was seen, 11 is refused and 12 is not.
  if (document.Version < aHighestSeen)
    throw EVXError(QStringLiteral("release %1 is older than release %2, which this game folder "
                                  "accepted before")
                       .arg(document.Version)
                       .arg(aHighestSeen));
  // The moment of expiry itself counts as expired.
  if (document.ExpiresAt <= aNow)
    throw EVXError(QStringLiteral("release %1 expired at %2 (signed at %3)")
                       .arg(document.Version)
                       .arg(TimeText(document.ExpiresAt), TimeText(document.SignedAt)));
  return document;
}

// Trimming leaves the signature without a line end of its own, so the first newline of the joined
// file is the border. The document follows byte for byte, as the signature needs.
QByteArray ReleaseSignedJoin(const QByteArray& aDocument, const QByteArray& aSignature) {
  return aSignature.trimmed() + '\n' + aDocument;
}

// Splits at the first newline only, as the document has newlines too. Nothing is verified here, so
// both parts still have to go through ReleaseAccept. The signature is assigned first, so aSigned
// must not be the same object as aSignature.
void ReleaseSignedSplit(const QByteArray& aSigned, QByteArray& aDocument, QByteArray& aSignature) {
  const qsizetype end = aSigned.indexOf('\n');
  if (end < 0 || end > kVXReleaseSignatureSizeMax)
    throw EVXError(QStringLiteral("the release signature is not a signature"));
  aSignature = aSigned.left(end);
  aDocument = aSigned.mid(end + 1);
}

QString ReleaseStatePath(const QString& aRootPath) {
  return TVXWorkArea(aRootPath).ReleaseFloorPath();
}

// Reads one line per key: the key in base64, a blank, the version. No file means no floors yet,
// but a damaged or empty file raises: taking it for zero would let older releases in again.
TVXReleaseFloors ReleaseFloorsLoad(const QString& aRootPath) {
  const QString path = ReleaseStatePath(aRootPath);
  TVXReleaseFloors floors;
  if (!QFileInfo::exists(path))
    return floors;
  // A key line is 44 characters of base64, a space and at most 16 digits.
  constexpr qsizetype kKeysMax = 1000;
  const QByteArray text = FileLoad(path, kKeysMax * 64);
  const auto damaged = [&] {
    return EVXError(QStringLiteral("\"%1\" does not hold a release version").arg(Shown(path)));
  };
  const auto version = [&](const QByteArray& aText) {
    bool number = false;
    const int64_t value = aText.toLongLong(&number);
    // Launchers before the bound took 2^53 itself.
    if (!number || value < 0 || value > kVXReleaseVersionMax + 1)
      throw damaged();
    return value;
  };
  const QList<QByteArray> lines = text.trimmed().split('\n');
  // One bare number: what launchers stored before floors were kept per key.
  if (lines.size() == 1 && !lines.first().contains(' ')) {
    // The empty key stands for a floor that belongs to no key in particular; ReleaseFloorOf counts
    // it whatever keys are asked for.
    floors.insert(QByteArray(), version(lines.first().trimmed()));
    return floors;
  }
  for (const QByteArray& line : lines) {
    const QList<QByteArray> fields = line.trimmed().split(' ');
    const auto key =
        QByteArray::fromBase64Encoding(fields.value(0), QByteArray::AbortOnBase64DecodingErrors);
    // Two blanks in a row make a third, empty field, so such a line counts as damaged too.
    if (fields.size() != 2 || !key || key.decoded.size() != crypto_sign_PUBLICKEYBYTES)
      throw damaged();
    floors.insert(key.decoded, version(fields.at(1)));
  }
  return floors;
}

// Only the keys given count. With 40 stored for key A and 25 for key B, asking for B alone gives
// 25, so a high version signed by A does not hold back releases signed by B.
int64_t ReleaseFloorOf(const TVXReleaseFloors& aFloors, const TVXReleaseKeys& aKeys) {
  int64_t floor = aFloors.value(QByteArray(), 0);
  for (const QByteArray& key : aKeys)
    floor = std::max(floor, aFloors.value(key, 0));
  return floor;
}

// Writes the whole state anew with aSignedBy's floor set to aVersion, other keys' floors included.
// The version is not compared with the old floor: it must come from a document that ReleaseAccept
// passed against that floor.
void ReleaseFloorStore(const QString& aRootPath, TVXReleaseFloors aFloors,
                       const TVXReleaseKeys& aKeys, const QByteArray& aSignedBy, int64_t aVersion) {
  // A floor without a key is handed to each key given and then dropped, since it has no line form
  // beside keyed ones. From a bare 30 with keys A and B and release 31 signed by A, the file gets
  // A 31 and B 30.
  if (aFloors.contains(QByteArray())) {
    const int64_t earlier = aFloors.take(QByteArray());
    for (const QByteArray& key : aKeys)
      aFloors[key] = std::max(aFloors.value(key, 0), earlier);
  }
  aFloors[aSignedBy] = aVersion;
  QByteArray text;
  for (auto it = aFloors.cbegin(); it != aFloors.cend(); ++it)
    text +=
        it.key().toBase64() + ' ' + QByteArray::number(static_cast<qlonglong>(it.value())) + '\n';
  const QString path = ReleaseStatePath(aRootPath);
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(Shown(folder)));
  FileWriteAtomic(path, text);
  // The rise itself is lost in a power cut until its folder's entry is on disk.
  FolderSyncToDisk(folder);
}

// The highest floor of any key on record, also of keys that ReleaseFloorOf would not be asked
// about; 0 when nothing was accepted yet.
int64_t ReleaseSeenLoad(const QString& aRootPath) {
  int64_t highest = 0;
  for (const int64_t floor : ReleaseFloorsLoad(aRootPath))
    highest = std::max(highest, floor);
  return highest;
}

#ifdef Q_OS_WIN
// The system's own crypto provider (CNG): no library to ship beside the exe.
struct TVXSha256::TState {
  BCRYPT_ALG_HANDLE Algorithm = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
  // The hash goes before the provider it was made from. This runs too when the constructor of
  // TVXSha256 raises halfway, as fState is complete by then, hence the null tests.
  ~TState() {
    if (Hash != nullptr)
      BCryptDestroyHash(Hash);
    if (Algorithm != nullptr)
      BCryptCloseAlgorithmProvider(Algorithm, 0);
  }
};

TVXSha256::TVXSha256() : fState(std::make_unique<TState>()) {
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&fState->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    throw EVXError(QStringLiteral("SHA-256 is not available"));
  Reset();
}

// A CNG hash made this way is spent once finished, so each digest gets a new one from the same
// provider.
void TVXSha256::Reset() {
  if (fState->Hash != nullptr)
    BCryptDestroyHash(fState->Hash);
  // Cleared before the new one is made, so that a failure there does not leave a destroyed handle
  // for the destructor to destroy again.
  fState->Hash = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(fState->Algorithm, &fState->Hash, nullptr, 0, nullptr, 0, 0)))
    throw EVXError(QStringLiteral("SHA-256 is not available"));
}

void TVXSha256::Add(const char* aData, qint64 aSize) {
  // CNG takes at most 4 GiB a call.
  while (aSize > 0) {
    // Goes in pieces of at most 1 GiB, which fit a ULONG: 2.5 GiB take three calls. A size of zero
    // or less adds nothing.
    const auto piece = static_cast<ULONG>(std::min<qint64>(aSize, 1 << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(
            fState->Hash, reinterpret_cast<PUCHAR>(const_cast<char*>(aData)), piece, 0)))
      throw EVXError(QStringLiteral("SHA-256 is not available"));
    aData += piece;
    aSize -= piece;
  }
}

// Returns the digest of all bytes added since the last reset and starts afresh, so one object can
// hash several inputs in turn; asked again at once it gives the digest of no bytes.
QByteArray TVXSha256::Result() {
  QByteArray digest(32, '\0');
  if (!BCRYPT_SUCCESS(BCryptFinishHash(fState->Hash, reinterpret_cast<PUCHAR>(digest.data()),
                                       static_cast<ULONG>(digest.size()), 0)))
    throw EVXError(QStringLiteral("SHA-256 is not available"));
  Reset();
  return digest;
}
#else
struct TVXSha256::TState {
  // May be null when memory is short; the constructor tests for it, and freeing a null context
  // does nothing.
  EVP_MD_CTX* Context = EVP_MD_CTX_new();
  ~TState() { EVP_MD_CTX_free(Context); }
};

TVXSha256::TVXSha256() : fState(std::make_unique<TState>()) {
  if (fState->Context == nullptr)
    throw EVXError(QStringLiteral("Out of memory"));
  Reset();
}

void TVXSha256::Reset() {
  // Initialising the same context again drops whatever was added before, so no new one is needed
  // per digest.
  if (EVP_DigestInit_ex(fState->Context, EVP_sha256(), nullptr) != 1)
    throw EVXError(QStringLiteral("SHA-256 is not available"));
}

void TVXSha256::Add(const char* aData, qint64 aSize) {
  if (aSize > 0 && EVP_DigestUpdate(fState->Context, aData, static_cast<size_t>(aSize)) != 1)
    throw EVXError(QStringLiteral("SHA-256 is not available"));
}

QByteArray TVXSha256::Result() {
  // The buffer has room for the longest digest OpenSSL knows; size then tells how much was filled,
  // 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(fState->Context, digest, &size) != 1)
    throw EVXError(QStringLiteral("SHA-256 is not available"));
  Reset();
  return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(size));
}

#endif

// Defined here, where TState is complete, because the unique_ptr has to delete it.
TVXSha256::~TVXSha256() = default;

// An empty aSha256 means there is no hash to hold the file to: the check passes without reading
// it. Otherwise the whole file is read, so the cost grows with its size.
void ReleaseArchiveCheck(const QString& aFilename, const QByteArray& aSha256) {
  if (!aSha256.isEmpty() && FileSha256Get(aFilename) != aSha256)
    throw EVXError(QLatin1String(kVXReleaseMismatch));
}

QByteArray FileSha256Get(const QString& aFilename) {
  QFile file(aFilename);
  if (!file.open(QIODevice::ReadOnly))
    FileOpenFail(aFilename, file.errorString());
  TVXSha256 hash;
  std::vector<char> buffer(static_cast<size_t>(kHashBlockSize));
  for (;;) {
    // read gives 0 at the end and a negative number on an error. Keeping them apart stops a file
    // that breaks off midway from getting the hash of its first part; an empty file gets the
    // digest of no bytes.
    const qint64 n = file.read(buffer.data(), kHashBlockSize);
    if (n < 0)
      throw EVXError(FileReadFailText(aFilename, file.errorString()));
    if (n == 0)
      break;
    hash.Add(buffer.data(), n);
  }
  return hash.Result();
}
