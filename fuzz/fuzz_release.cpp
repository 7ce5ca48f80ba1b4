// The signed release: a document and a signature file from the server. No
// input of the fuzzer can carry a valid signature, so every one must be
// refused; the document's reader, which the launcher reaches only with a
// signature that checked, is fed the same bytes directly.
#include "FuzzSupport.h"
#include "VX_Error.h"
#include "VX_Release.h"

#include <QDateTime>
#include <QFile>

namespace {

// Made once per run, as every test makes its keys; no key is committed.
const TVXReleaseKeys& Keys() {
  static const TVXReleaseKeys keys = [] {
    const QString folder = FuzzSandbox() + QStringLiteral("/key");
    ReleaseKeyGenerate(folder, folder + QStringLiteral(".pub"));
    QFile file(folder + QStringLiteral(".pub"));
    FuzzCheck(file.open(QIODevice::ReadOnly), QStringLiteral("key file unreadable"));
    return ReleaseKeysFromText(QString::fromLatin1(file.readAll()));
  }();
  return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const QByteArray bytes = FuzzBytes(aData, aSize);
  // The first line is the signature file, the rest the document.
  const qsizetype end = bytes.indexOf('\n');
  const QByteArray signature = end < 0 ? QByteArray() : bytes.left(end + 1);
  const QByteArray document = end < 0 ? bytes : bytes.mid(end + 1);
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1765800000, Qt::UTC);
  try {
    ReleaseAccept(document, signature, Keys(), 0, now);
    FuzzFail(QStringLiteral("a release without a valid signature was accepted"));
  } catch (const EVXError&) {
  }

  TVXReleaseDocument read;
  try {
    read = TVXReleaseDocument::NewFromBytes(document);
  } catch (const EVXError&) {
    return 0;
  }
  FuzzCheck(document.size() <= kVXReleaseSizeMax, QStringLiteral("oversized document read"));
  FuzzCheck(read.Archives.size() <= kVXReleaseArchivesMax, QStringLiteral("too many archives"));
  // What was read writes back to a document that reads the same.
  const TVXReleaseDocument again = TVXReleaseDocument::NewFromBytes(read.ToBytes());
  FuzzCheck(again.Version == read.Version && again.SignedAt == read.SignedAt &&
                again.ExpiresAt == read.ExpiresAt && again.Archives.size() == read.Archives.size(),
            QStringLiteral("document does not read back"));
  for (qsizetype i = 0; i < read.Archives.size(); ++i) {
    const TVXReleaseArchive& a = read.Archives.at(i);
    const TVXReleaseArchive& b = again.Archives.at(i);
    FuzzCheck(a.Name == b.Name && a.Size == b.Size && a.Sha256 == b.Sha256 &&
                  read.Find(a.Name) == &a,
              QStringLiteral("archive %1 does not read back").arg(i));
  }
  return 0;
}
