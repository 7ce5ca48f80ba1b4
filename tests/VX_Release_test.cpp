// The release document's checks with keys made at test time: what a launcher
// accepts, and every way a document or signature is refused.
#include "TestSupport.h"
#include "VX_Manifest.h"
#include "VX_Release.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// A key pair made by the real key generation in a temporary folder.
class TKeyPair {
public:
  // The public key goes through the same text reader as the build setting, so a change to the
  // format that key generation writes shows up here. The secret key stays a file, because signing
  // takes its path.
  TKeyPair() {
    ReleaseKeyGenerate(Secret(), fDir.filePath(QStringLiteral("public")));
    fPublic = ReleaseKeysFromText(
        QString::fromLatin1(ReadWholeFile(fDir.filePath(QStringLiteral("public")))));
  }
  QString Secret() const { return fDir.filePath(QStringLiteral("secret")); }
  // Needs the one key the constructor read; first() on an empty list is not allowed.
  const QByteArray& Public() const { return fPublic.first(); }

private:
  // Deletes the folder with both key files when the pair goes, so a pair has to outlive each
  // signing done with its Secret() path.
  QTemporaryDir fDir;
  TVXReleaseKeys fPublic;
};

// A fixed time in whole seconds: the expected messages spell out dates derived from it, and the
// times written into a document are compared for equality after reading.
const QDateTime kNow = QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);

// A well-formed document that is valid at kNow: signed a day before, expiring 29 days after. Tests
// spoil one thing in it at a time. Targets stay empty here, and the sizes and hashes describe no
// real files.
TVXReleaseDocument Document(int64_t aVersion) {
  TVXReleaseDocument document;
  document.Version = aVersion;
  document.SignedAt = kNow.addDays(-1);
  document.ExpiresAt = kNow.addDays(29);
  document.Archives = {{QStringLiteral("Fernvale Alpha r100-r101.zip"), 1234,
                        QCryptographicHash::hash("one", QCryptographicHash::Sha256)},
                       {QStringLiteral("Fernvale Alpha r101-r102.zip"), 99,
                        QCryptographicHash::hash("two", QCryptographicHash::Sha256)}};
  document.Manifests = {{QStringLiteral("store/manifests/r100.manifest"), 5000,
                         QCryptographicHash::hash("m100", QCryptographicHash::Sha256)},
                        {QStringLiteral("store/manifests/wip r7.manifest"), 70,
                         QCryptographicHash::hash("m7", QCryptographicHash::Sha256)}};
  return document;
}

} // namespace

TEST(VXRelease, SignedDocumentReadsBackAsWritten) {
  const TKeyPair key;
  const QByteArray bytes = Document(7).ToBytes();
  // The highest version seen is 7 as well: a release equal to it is still accepted, so a launcher
  // can read the same release again. Only a lower one counts as a rollback, as 5 against 6 does
  // further down.
  const TVXReleaseDocument accepted =
      ReleaseAccept(bytes, ReleaseSign(bytes, key.Secret()), {key.Public()}, 7, kNow);
  EXPECT_EQ(accepted.Version, 7);
  EXPECT_EQ(accepted.SignedAt, kNow.addDays(-1));
  EXPECT_EQ(accepted.ExpiresAt, kNow.addDays(29));
  ASSERT_EQ(accepted.Archives.size(), 2);
  const TVXReleaseArchive* second = accepted.Find(QStringLiteral("Fernvale Alpha r101-r102.zip"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Size, 99);
  EXPECT_EQ(second->Sha256, QCryptographicHash::hash("two", QCryptographicHash::Sha256));
  // Lookup is by exact spelling, case included.
  EXPECT_EQ(accepted.Find(QStringLiteral("fernvale alpha r101-r102.zip")), nullptr);
  ASSERT_EQ(accepted.Manifests.size(), 2);
  const TVXReleaseArchive* wip =
      accepted.FindManifest(QStringLiteral("store/manifests/wip r7.manifest"));
  ASSERT_NE(wip, nullptr);
  EXPECT_EQ(wip->Size, 70);
  EXPECT_EQ(wip->Sha256, QCryptographicHash::hash("m7", QCryptographicHash::Sha256));
  EXPECT_EQ(accepted.FindManifest(QStringLiteral("store/manifests/r101.manifest")), nullptr);
  // Archives and manifests are looked up apart: a manifest the document does list is not found as
  // an archive.
  EXPECT_EQ(accepted.Find(QStringLiteral("store/manifests/r100.manifest")), nullptr);
}

// A launcher that trusts an old and a new key takes releases signed by either:
// how a publisher rotates keys.
TEST(VXRelease, AnyTrustedKeySigns) {
  const TKeyPair oldKey;
  const TKeyPair newKey;
  const QByteArray bytes = Document(3).ToBytes();
  // ErrorTextOf gives an empty text when the call raises no error, so comparing with QString()
  // means accepted.
  for (const TKeyPair* signer : {&oldKey, &newKey})
    EXPECT_EQ(ErrorTextOf([&] {
                ReleaseAccept(bytes, ReleaseSign(bytes, signer->Secret()),
                              {oldKey.Public(), newKey.Public()}, 0, kNow);
              }),
              QString());
}

TEST(VXRelease, RefusalsNameTheirReason) {
  const TKeyPair key;
  const TKeyPair stranger;
  const QByteArray bytes = Document(5).ToBytes();
  const QByteArray signature = ReleaseSign(bytes, key.Secret());
  // Documents with bad content are signed with the trusted key; otherwise the signature check
  // would refuse them first and the check under test would not be reached.
  const auto signedBy = [&](const QByteArray& aBytes) { return ReleaseSign(aBytes, key.Secret()); };
  TVXReleaseDocument expired = Document(5);
  // The moment of expiry itself is already too late: a document that expires exactly at the
  // current time is refused.
  expired.ExpiresAt = kNow;
  TVXReleaseDocument twice = Document(5);
  twice.Archives.append(twice.Archives.first());
  QByteArray badHash = bytes;
  // Puts zz before each hash in the document; the message names archive 0 as the first one met.
  // QByteArray::fromHex skips characters that are not hex and would still yield 32 bytes here, so
  // checking the decoded length alone would let this through.
  badHash.replace("\"sha256\": \"", "\"sha256\": \"zz");
  // The document with one more manifest entry of this name and size.
  const auto manifest = [](const char* aName, int64_t aSize = 10) {
    // The added entry has a hash of the right length and by default a small size, so the refusal
    // can come only from its name, or from the size where a case passes one.
    TVXReleaseDocument document = Document(5);
    document.Manifests.append({QLatin1String(aName), aSize, QByteArray(32, 'm')});
    return document.ToBytes();
  };
  // insert replaces the array under the existing key with an object. The document is then written
  // anew, so its signature has to be made over these new bytes.
  QJsonObject manifestsObject = QJsonDocument::fromJson(bytes).object();
  manifestsObject.insert(QStringLiteral("manifests"), QJsonObject{});
  const QByteArray manifestsNoArray = QJsonDocument(manifestsObject).toJson();
  const QString noManifest = QStringLiteral(
      "the signed document is unusable: Release document malformed - \"%1\" is no manifest of "
      "the store (store/manifests/<version of a full build>.manifest)");
  // Trailing spaces keep the JSON valid and the signature matches, which leaves the size as the
  // one reason to refuse.
  const QByteArray huge = bytes + QByteArray(kVXReleaseSizeMax, ' ');
  // Each case departs from an acceptable call in one respect. The space added in "other bytes"
  // changes nothing in the JSON, yet the signature covers the exact bytes and no longer fits. The
  // first four characters in "not base64" are exchanged, so the length stays right and only the
  // alphabet is wrong.
  const struct {
    const char* name;
    QByteArray document;
    QByteArray signature;
    int64_t highestSeen;
    QString message;
  } cases[] = {
      {"another key", bytes, ReleaseSign(bytes, stranger.Secret()), 0,
       QStringLiteral("the release document does not carry a signature of a trusted key")},
      {"other bytes", bytes + ' ', signature, 0,
       QStringLiteral("the release document does not carry a signature of a trusted key")},
      {"no signature", bytes, "", 0, QStringLiteral("the release signature is not a signature")},
      {"not base64", bytes, "@@@@" + signature.mid(4), 0,
       QStringLiteral("the release signature is not a signature")},
      {"short", bytes, signature.left(40) + "==", 0,
       QStringLiteral("the release signature is not a signature")},
      {"too large", huge, signedBy(huge), 0,
       QStringLiteral("the release document is larger than 16777216 bytes")},
      {"rollback", bytes, signature, 6,
       QStringLiteral("release 5 is older than release 6, which this game folder accepted before")},
      {"expired", expired.ToBytes(), signedBy(expired.ToBytes()), 0,
       QStringLiteral(
           "release 5 expired at 2026-12-15T12:00:00Z (signed at 2026-12-14T12:00:00Z)")},
      {"signed garbage", "[1, 2]", signedBy("[1, 2]"), 0,
       QStringLiteral("the signed document is unusable: Release document malformed - JSON object "
                      "expected")},
      {"listed twice", twice.ToBytes(), signedBy(twice.ToBytes()), 0,
       QStringLiteral("the signed document is unusable: Release document malformed - \"Fernvale "
                      "Alpha r100-r101.zip\" is listed twice")},
      {"bad hash", badHash, signedBy(badHash), 0,
       QStringLiteral("the signed document is unusable: Release document malformed - archive 0 "
                      "needs a name and a SHA-256 in hex")},
      {"manifests not an array", manifestsNoArray, signedBy(manifestsNoArray), 0,
       QStringLiteral("the signed document is unusable: Release document malformed - "
                      "\"manifests\" is not an array")},
      {"manifest listed twice", manifest("store/manifests/r100.manifest"),
       signedBy(manifest("store/manifests/r100.manifest")), 0,
       QStringLiteral("the signed document is unusable: Release document malformed - "
                      "\"store/manifests/r100.manifest\" is listed twice")},
      {"manifest up and out", manifest("store/manifests/../r100.manifest"),
       signedBy(manifest("store/manifests/../r100.manifest")), 0,
       noManifest.arg(QStringLiteral("store/manifests/../r100.manifest"))},
      {"manifest from the root", manifest("/store/manifests/r101.manifest"),
       signedBy(manifest("/store/manifests/r101.manifest")), 0,
       noManifest.arg(QStringLiteral("/store/manifests/r101.manifest"))},
      {"manifest of a patch", manifest("store/manifests/r100-r101.manifest"),
       signedBy(manifest("store/manifests/r100-r101.manifest")), 0,
       noManifest.arg(QStringLiteral("store/manifests/r100-r101.manifest"))},
      {"manifest of another spelling", manifest("store/manifests/r0101.manifest"),
       signedBy(manifest("store/manifests/r0101.manifest")), 0,
       noManifest.arg(QStringLiteral("store/manifests/r0101.manifest"))},
      {"manifest of an archive's name", manifest("Fernvale Alpha r101.7z"),
       signedBy(manifest("Fernvale Alpha r101.7z")), 0,
       noManifest.arg(QStringLiteral("Fernvale Alpha r101.7z"))},
      {"manifest larger than any",
       manifest("store/manifests/r101.manifest", kVXManifestTextMax + 1),
       signedBy(manifest("store/manifests/r101.manifest", kVXManifestTextMax + 1)), 0,
       QStringLiteral("the signed document is unusable: Release document malformed - "
                      "\"store/manifests/r101.manifest\" is larger than a manifest can be "
                      "(268435456 bytes)")},
  };
  // Whole messages are compared, so a case refused for some other reason than its own fails too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorTextOf([&] {
                ReleaseAccept(c.document, c.signature, {key.Public()}, c.highestSeen, kNow);
              }),
              c.message);
  }
  // Nothing is accepted without a key.
  EXPECT_NE(ErrorTextOf([&] { ReleaseAccept(bytes, signature, {}, 0, kNow); }), QString());
}

TEST(VXRelease, KeysFromTheBuildSettingsText) {
  const TKeyPair one;
  const TKeyPair two;
  const QString text = QString::fromLatin1(one.Public().toBase64() + ";" + two.Public().toBase64());
  EXPECT_EQ(ReleaseKeysFromText(text), (TVXReleaseKeys{one.Public(), two.Public()}));
  EXPECT_EQ(ReleaseKeysFromText(QString()), TVXReleaseKeys());
  // The hex form of a key is 64 characters that are all valid base64 as well, but they decode to
  // 48 bytes, so it is the length that gives it away.
  for (const QString& bad : {QStringLiteral("abc"), QString::fromLatin1(one.Public().toHex())})
    EXPECT_EQ(ErrorTextOf([&] { ReleaseKeysFromText(bad); }),
              QStringLiteral("\"%1\" is not a public key (32 bytes in base64)").arg(bad));
}

// The build setting VX_RELEASE_KEYS reaches the program as its trusted keys
// (none in a development build).
TEST(VXRelease, TheBuildSettingNamesTheTrustedKeys) {
  EXPECT_EQ(VXReleaseKeysDefault(), ReleaseKeysFromText(QStringLiteral(VX_TEST_RELEASE_KEYS)));
}

TEST(VXRelease, HighestSeenVersionIsKeptInTheUpdatersFolderPerKey) {
  const TKeyPair oldKey;
  const TKeyPair newKey;
  const TVXReleaseKeys both{oldKey.Public(), newKey.Public()};
  TTestGameFolder game;
  // A game folder without the state file has seen nothing: the floor is 0, which holds back no
  // release.
  EXPECT_EQ(ReleaseSeenLoad(game.Path()), 0);
  EXPECT_EQ(ReleaseStatePath(game.Path()), game.FilePath(QStringLiteral(".updater/release-seen")));
  ReleaseFloorStore(game.Path(), {}, both, oldKey.Public(), kVXReleaseVersionMax);
  // The floors loaded from the file are passed in again so that the old key's entry survives this
  // store. Each signer now has its own floor: the maximum for the old key, 1765800000 for the new
  // one.
  ReleaseFloorStore(game.Path(), ReleaseFloorsLoad(game.Path()), both, newKey.Public(), 1765800000);
  const TVXReleaseFloors floors = ReleaseFloorsLoad(game.Path());
  // Exact at the top, and a launcher without the old key is not bound by it.
  EXPECT_EQ(ReleaseFloorOf(floors, both), kVXReleaseVersionMax);
  // The floor is the highest among the keys asked for. With the old key no longer trusted its
  // maximum drops out, and releases of the new key from 1765800000 on are accepted again.
  EXPECT_EQ(ReleaseFloorOf(floors, {newKey.Public()}), 1765800000);
  EXPECT_EQ(ReleaseSeenLoad(game.Path()), kVXReleaseVersionMax);

  // The one number of an earlier launcher binds every key until the next
  // release is stored, and then each key this launcher trusts.
  game.WriteFile(QStringLiteral(".updater/release-seen"), "1765800000\n");
  EXPECT_EQ(ReleaseFloorOf(ReleaseFloorsLoad(game.Path()), {newKey.Public()}), 1765800000);
  ReleaseFloorStore(game.Path(), ReleaseFloorsLoad(game.Path()), {newKey.Public()}, newKey.Public(),
                    1765800001);
  // The store trusted the new key alone, so the single number was not carried over to the old key,
  // which is back at 0.
  EXPECT_EQ(ReleaseFloorOf(ReleaseFloorsLoad(game.Path()), {oldKey.Public()}), 0);
  EXPECT_EQ(ReleaseFloorOf(ReleaseFloorsLoad(game.Path()), {newKey.Public()}), 1765800001);

  // In turn: no number at all, a key that decodes to 3 bytes, a version beyond the bound, and a
  // key without a version.
  for (const QByteArray& damaged :
       {QByteArray("seven"), QByteArray("AAAA 5\n"),
        newKey.Public().toBase64() + " 9007199254740993\n", newKey.Public().toBase64() + "\n"}) {
    SCOPED_TRACE(damaged.toStdString());
    game.WriteFile(QStringLiteral(".updater/release-seen"), damaged);
    // A damaged file is an error and not a floor of 0, since 0 would let an older release pass as
    // new.
    EXPECT_FALSE(ErrorTextOf([&] { ReleaseFloorsLoad(game.Path()); }).isEmpty());
  }
}

// Versions are whole 64-bit numbers, written and read exactly up to the
// bound and refused beyond it; documents of earlier publishes, without
// targets, get the targets their archives give.
TEST(VXRelease, VersionsAreExactAndTargetsNameEachBranchsNewestBuild) {
  const TKeyPair key;
  // The bound is 2^53 - 1, up to which a double holds each whole number exactly; the values at the
  // top would be the first to show a loss on the way through JSON.
  for (const int64_t version : {kVXReleaseVersionMax - 1, kVXReleaseVersionMax}) {
    const QByteArray bytes = Document(version).ToBytes();
    EXPECT_TRUE(bytes.contains("\"version\": " + QByteArray::number(qint64(version))));
    EXPECT_EQ(
        ReleaseAccept(bytes, ReleaseSign(bytes, key.Secret()), {key.Public()}, 0, kNow).Version,
        version);
  }
  // Read as a double, 9007199254740993 turns into 9007199254740992, and 18446744073709551616 is
  // 2^64, which wraps to 0 in 64 bits. The last one is refused although it is written with a
  // fraction.
  for (const QByteArray& beyond :
       {QByteArray("9007199254740992"), QByteArray("9007199254740993"),
        QByteArray("18446744073709551616"), QByteArray("9007199254740993.0")}) {
    SCOPED_TRACE(beyond.toStdString());
    QByteArray bytes = Document(5).ToBytes();
    // Edited before signing, so the signature fits. The replacement relies on the exact spacing
    // ToBytes writes; if it found nothing, the document would be accepted and the comparison below
    // would fail.
    bytes.replace("\"version\": 5", "\"version\": " + beyond);
    EXPECT_EQ(ErrorTextOf([&] {
                ReleaseAccept(bytes, ReleaseSign(bytes, key.Secret()), {key.Public()}, 0, kNow);
              }),
              QStringLiteral("the signed document is unusable: Release document malformed - "
                             "\"version\" is not a whole number from 1 to 9007199254740991"));
  }

  TVXReleaseDocument document = Document(5);
  for (const char* name : {"Fernvale Alpha r102.7z", "Fernvale Alpha r99-r100.zip",
                           "Fernvale Alpha r90-r101.zip", "Fernvale Alpha wip r101-r103.zip"})
    document.Archives.append({QLatin1String(name), 1, QByteArray(32, 'x')});
  // An archive counts for the build it leads to: r101-r102 and the full r102 both give 102. The
  // wip archive goes to the unstable branch, so its 103 does not raise the stable build.
  const QList<TVXReleaseTarget> targets = ReleaseTargetsOf(document.Archives);
  ASSERT_EQ(targets.size(), 2);
  EXPECT_EQ(targets[0].Branch, gbStable);
  EXPECT_EQ(targets[0].Build, 102);
  // The target lists the whole branch in document order, including r99-r100 and r90-r101, which do
  // not end at build 102.
  EXPECT_EQ(targets[0].Archives,
            QStringList({"Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip",
                         "Fernvale Alpha r102.7z", "Fernvale Alpha r99-r100.zip",
                         "Fernvale Alpha r90-r101.zip"}));
  EXPECT_EQ(targets[1].Branch, gbUnstable);
  EXPECT_EQ(targets[1].Build, 103);
  document.Targets = targets;
  EXPECT_EQ(TVXReleaseDocument::NewFromBytes(document.ToBytes()).Targets.at(1).Archives,
            QStringList({"Fernvale Alpha wip r101-r103.zip"}));
  // A document of an earlier publish: no targets, no manifests. One of a
  // later publish: keys this reader does not know are passed over.
  QJsonObject earlier = QJsonDocument::fromJson(document.ToBytes()).object();
  // With the key gone the reader has to derive the targets from the archive names, and the result
  // must equal what ReleaseTargetsOf gave above.
  earlier.remove(QStringLiteral("targets"));
  earlier.remove(QStringLiteral("manifests"));
  earlier.insert(QStringLiteral("later"), QJsonArray{1, QStringLiteral("two")});
  // NewFromBytes only parses, so no signature is needed for these documents.
  const TVXReleaseDocument read = TVXReleaseDocument::NewFromBytes(QJsonDocument(earlier).toJson());
  ASSERT_EQ(read.Targets.size(), 2);
  EXPECT_EQ(read.Targets[0].Archives, targets[0].Archives);
  EXPECT_TRUE(read.Manifests.isEmpty());
  // A target never names an archive of another branch.
  document.Targets[0].Archives.append(QStringLiteral("Fernvale Alpha wip r101-r103.zip"));
  // The appended archive is in the document, but under the unstable branch, so being listed is not
  // enough. ToBytes writes the mismatch without complaint; the reader refuses it.
  EXPECT_TRUE(ErrorTextOf([&] {
                TVXReleaseDocument::NewFromBytes(document.ToBytes());
              }).contains(QStringLiteral("which is no archive of it")));
}
