#include "VX_Release.h"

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
#include <cmath>
#include <vector>

const char* const kVXReleaseFile = "fv_release";
const char* const kVXReleaseSignatureFile = "fv_release.sig";
const char* const kVXReleaseMismatch =
    "Updates are blocked: the archive is not the one the signed release lists (its SHA-256 "
    "differs)";

namespace {

// Names what a document is, so that no other signed text of the publisher's
// key passes for one.
const QLatin1String kFormat("fernvale-release-1");
constexpr qint64 kHashBlockSize = 1048576;
constexpr qsizetype kNameLengthMax = 4096;

void SodiumInit() {
  if (sodium_init() < 0)
    throw EVXError(QStringLiteral("The crypto library could not be initialised"));
}

QString Shown(const QString& aPath) {
  return QDir::toNativeSeparators(QFileInfo(aPath).absoluteFilePath());
}

// The key bytes of a secret key file, wiped when this goes.
class TSecretKey {
public:
  explicit TSecretKey(const QString& aSecretFile) {
    SodiumInit();
    QByteArray seed = FileLoad(aSecretFile, crypto_sign_SEEDBYTES);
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
  TSecretKey(const TSecretKey&) = delete;
  TSecretKey& operator=(const TSecretKey&) = delete;

  const unsigned char* Secret() const { return fSecret; }

private:
  unsigned char fPublic[crypto_sign_PUBLICKEYBYTES] = {};
  unsigned char fSecret[crypto_sign_SECRETKEYBYTES] = {};
};

[[noreturn]] void Malformed(const QString& aReason) {
  throw EVXError(QStringLiteral("Release document malformed - ") + aReason);
}

QDateTime TimeFromText(const QJsonValue& aValue, const char* aField) {
  const QDateTime time = QDateTime::fromString(aValue.toString(), Qt::ISODate);
  if (!aValue.isString() || !time.isValid() || time.timeSpec() != Qt::UTC)
    Malformed(QStringLiteral("\"%1\" is not a UTC time").arg(QLatin1String(aField)));
  return time;
}

// A whole number that JSON carries exactly, at least aMinimum.
int64_t WholeFromJson(const QJsonValue& aValue, const char* aField, int64_t aMinimum) {
  constexpr double kExactLimit = 9007199254740992.0; // 2^53
  const double number = aValue.toDouble(-1.0);
  if (!aValue.isDouble() || number != std::trunc(number) || number < double(aMinimum) ||
      number > kExactLimit)
    Malformed(QStringLiteral("\"%1\" is not a whole number of at least %2")
                  .arg(QLatin1String(aField))
                  .arg(aMinimum));
  return static_cast<int64_t>(number);
}

QString TimeText(const QDateTime& aTime) {
  return aTime.toUTC().toString(Qt::ISODate);
}

} // namespace

TVXReleaseKeys VXReleaseKeysDefault() {
#ifdef VX_RELEASE_KEYS
  return ReleaseKeysFromText(QStringLiteral(VX_RELEASE_KEYS));
#else
  return {};
#endif
}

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

const TVXReleaseArchive* TVXReleaseDocument::Find(const QString& aName) const {
  for (const TVXReleaseArchive& archive : Archives)
    if (archive.Name == aName)
      return &archive;
  return nullptr;
}

QByteArray TVXReleaseDocument::ToBytes() const {
  QJsonArray archives;
  for (const TVXReleaseArchive& archive : Archives)
    archives.append(QJsonObject{{QStringLiteral("name"), archive.Name},
                                {QStringLiteral("size"), static_cast<double>(archive.Size)},
                                {QStringLiteral("sha256"), QLatin1String(archive.Sha256.toHex())}});
  const QJsonObject document{{QStringLiteral("format"), kFormat},
                             {QStringLiteral("version"), static_cast<double>(Version)},
                             {QStringLiteral("signed"), TimeText(SignedAt)},
                             {QStringLiteral("expires"), TimeText(ExpiresAt)},
                             {QStringLiteral("archives"), archives}};
  return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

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
  if (object.value(QLatin1String("format")).toString() != kFormat)
    Malformed(QStringLiteral("\"format\" is not \"%1\"").arg(kFormat));
  TVXReleaseDocument document;
  document.Version = WholeFromJson(object.value(QLatin1String("version")), "version", 1);
  document.SignedAt = TimeFromText(object.value(QLatin1String("signed")), "signed");
  document.ExpiresAt = TimeFromText(object.value(QLatin1String("expires")), "expires");
  const QJsonValue archives = object.value(QLatin1String("archives"));
  if (!archives.isArray())
    Malformed(QStringLiteral("\"archives\" is not an array"));
  const QJsonArray entries = archives.toArray();
  if (entries.size() > kVXReleaseArchivesMax)
    Malformed(QStringLiteral("more than %1 archives").arg(kVXReleaseArchivesMax));
  QSet<QString> names;
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const QJsonObject entry = entries.at(i).toObject();
    TVXReleaseArchive archive;
    archive.Name = entry.value(QLatin1String("name")).toString();
    archive.Size = WholeFromJson(entry.value(QLatin1String("size")), "size", 1);
    const QByteArray hex = entry.value(QLatin1String("sha256")).toString().toLatin1();
    archive.Sha256 = QByteArray::fromHex(hex);
    if (archive.Name.isEmpty() || archive.Name.size() > kNameLengthMax ||
        archive.Sha256.size() != 32 || archive.Sha256.toHex() != hex)
      Malformed(QStringLiteral("archive %1 needs a name and a SHA-256 in hex").arg(i));
    // Two entries of one name would leave it open which one counts.
    if (names.contains(archive.Name))
      Malformed(QStringLiteral("\"%1\" is listed twice").arg(archive.Name));
    names.insert(archive.Name);
    document.Archives.append(archive);
  }
  return document;
}

void ReleaseKeyGenerate(const QString& aSecretFile, const QString& aPublicFile) {
  SodiumInit();
  for (const QString& path : {aSecretFile, aPublicFile})
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
      throw EVXError(QStringLiteral("\"%1\" exists already; a key file is never overwritten")
                         .arg(Shown(path)));
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  unsigned char seed[crypto_sign_SEEDBYTES];
  crypto_sign_keypair(publicKey, secretKey);
  crypto_sign_ed25519_sk_to_seed(seed, secretKey);
  sodium_memzero(secretKey, sizeof secretKey);
  // Created with its final mode in one step, and only if it does not exist:
  // the key is never readable by others, not even for a moment.
  QFile secret(aSecretFile);
  const bool written =
      secret.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                  QFile::ReadOwner | QFile::WriteOwner) &&
      secret.write(reinterpret_cast<const char*>(seed), sizeof seed) == qint64(sizeof seed) &&
      secret.flush();
  sodium_memzero(seed, sizeof seed);
  if (!written) {
    const QString reason = secret.errorString();
    if (secret.isOpen()) {
      secret.close();
      secret.remove();
    }
    FileWriteFail(aSecretFile, reason);
  }
  secret.close();
  const QByteArray line =
      QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey).toBase64() + '\n';
  QFile publicFile(aPublicFile);
  if (!publicFile.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
      publicFile.write(line) != line.size() || !publicFile.flush()) {
    const QString reason = publicFile.errorString();
    // A secret without its public half is of no use; it was made just now.
    QFile::remove(aSecretFile);
    FileWriteFail(aPublicFile, reason);
  }
}

void ReleaseSecretKeyCheck(const QString& aSecretFile) {
  const TSecretKey key(aSecretFile);
}

QByteArray ReleaseSign(const QByteArray& aDocument, const QString& aSecretFile) {
  const TSecretKey key(aSecretFile);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(aDocument.data()),
                       static_cast<unsigned long long>(aDocument.size()), key.Secret());
  return QByteArray(reinterpret_cast<const char*>(signature), sizeof signature).toBase64() + '\n';
}

TVXReleaseDocument ReleaseAccept(const QByteArray& aDocument, const QByteArray& aSignature,
                                 const TVXReleaseKeys& aKeys, int64_t aHighestSeen,
                                 const QDateTime& aNow) {
  SodiumInit();
  if (aDocument.size() > kVXReleaseSizeMax)
    throw EVXError(
        QStringLiteral("the release document is larger than %1 bytes").arg(kVXReleaseSizeMax));
  const auto signature = aSignature.size() > kVXReleaseSignatureSizeMax
                             ? QByteArray::FromBase64Result{}
                             : QByteArray::fromBase64Encoding(
                                   aSignature.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!signature || signature.decoded.size() != crypto_sign_BYTES)
    throw EVXError(QStringLiteral("the release signature is not a signature"));
  bool trusted = false;
  for (const QByteArray& key : aKeys)
    if (key.size() == crypto_sign_PUBLICKEYBYTES &&
        crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature.decoded.constData()),
            reinterpret_cast<const unsigned char*>(aDocument.constData()),
            static_cast<unsigned long long>(aDocument.size()),
            reinterpret_cast<const unsigned char*>(key.constData())) == 0)
      trusted = true;
  if (!trusted)
    throw EVXError(
        QStringLiteral("the release document does not carry a signature of a trusted key"));

  TVXReleaseDocument document;
  try {
    document = TVXReleaseDocument::NewFromBytes(aDocument);
  } catch (const EVXError& e) {
    throw EVXError(QStringLiteral("the signed document is unusable: ") + e.Message());
  }
  if (document.Version < aHighestSeen)
    throw EVXError(QStringLiteral("release %1 is older than release %2, which this game folder "
                                  "accepted before")
                       .arg(document.Version)
                       .arg(aHighestSeen));
  if (document.ExpiresAt <= aNow)
    throw EVXError(QStringLiteral("release %1 expired at %2 (signed at %3)")
                       .arg(document.Version)
                       .arg(TimeText(document.ExpiresAt), TimeText(document.SignedAt)));
  return document;
}

QString ReleaseStatePath(const QString& aRootPath) {
  return TVXWorkArea(aRootPath).ReleaseFloorPath();
}

int64_t ReleaseSeenLoad(const QString& aRootPath) {
  const QString path = ReleaseStatePath(aRootPath);
  if (!QFileInfo::exists(path))
    return 0;
  bool number = false;
  const int64_t version = FileLoad(path, 64).trimmed().toLongLong(&number);
  if (!number || version < 0)
    throw EVXError(QStringLiteral("\"%1\" does not hold a release version").arg(Shown(path)));
  return version;
}

void ReleaseSeenStore(const QString& aRootPath, int64_t aVersion) {
  const QString path = ReleaseStatePath(aRootPath);
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(Shown(folder)));
  FileWriteAtomic(path, QByteArray::number(static_cast<qlonglong>(aVersion)) + '\n');
  // The rise itself is lost in a power cut until its folder's entry is on disk.
  FolderSyncToDisk(folder);
}

#ifdef Q_OS_WIN
// The system's own crypto provider (CNG): no library to ship beside the exe.
struct TVXSha256::TState {
  BCRYPT_ALG_HANDLE Algorithm = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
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

void TVXSha256::Reset() {
  if (fState->Hash != nullptr)
    BCryptDestroyHash(fState->Hash);
  fState->Hash = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(fState->Algorithm, &fState->Hash, nullptr, 0, nullptr, 0, 0)))
    throw EVXError(QStringLiteral("SHA-256 is not available"));
}

void TVXSha256::Add(const char* aData, qint64 aSize) {
  // CNG takes at most 4 GiB a call.
  while (aSize > 0) {
    const auto piece = static_cast<ULONG>(std::min<qint64>(aSize, 1 << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(
            fState->Hash, reinterpret_cast<PUCHAR>(const_cast<char*>(aData)), piece, 0)))
      throw EVXError(QStringLiteral("SHA-256 is not available"));
    aData += piece;
    aSize -= piece;
  }
}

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
  EVP_MD_CTX* Context = EVP_MD_CTX_new();
  ~TState() { EVP_MD_CTX_free(Context); }
};

TVXSha256::TVXSha256() : fState(std::make_unique<TState>()) {
  if (fState->Context == nullptr)
    throw EVXError(QStringLiteral("Out of memory"));
  Reset();
}

void TVXSha256::Reset() {
  if (EVP_DigestInit_ex(fState->Context, EVP_sha256(), nullptr) != 1)
    throw EVXError(QStringLiteral("SHA-256 is not available"));
}

void TVXSha256::Add(const char* aData, qint64 aSize) {
  if (aSize > 0 && EVP_DigestUpdate(fState->Context, aData, static_cast<size_t>(aSize)) != 1)
    throw EVXError(QStringLiteral("SHA-256 is not available"));
}

QByteArray TVXSha256::Result() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(fState->Context, digest, &size) != 1)
    throw EVXError(QStringLiteral("SHA-256 is not available"));
  Reset();
  return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(size));
}

#endif

TVXSha256::~TVXSha256() = default;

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
    const qint64 n = file.read(buffer.data(), kHashBlockSize);
    if (n < 0)
      throw EVXError(FileReadFailText(aFilename, file.errorString()));
    if (n == 0)
      break;
    hash.Add(buffer.data(), n);
  }
  return hash.Result();
}
