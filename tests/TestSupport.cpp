/*
 * Gives tests real files, processes and events to work on: scratch folders, whole-file reads and
 * writes, archives packed by 7-Zip, published chunk stores, and printers for failure messages. The
 * writers use ASSERT_ macros, which return only from the helper itself, so a caller that must not
 * go on has to ask HasFatalFailure. TTestGameFolder moves the current folder of the whole process,
 * so nested objects have to go in reverse order of their making.
 */
#include "TestSupport.h"

#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_HDiffPatch.h"
#include "VX_Publish.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <random>

// The old current folder is read in the initializer list, before the body moves the process away
// from it.
TTestGameFolder::TTestGameFolder() : fPreviousCurrent(QDir::currentPath()) {
  EXPECT_TRUE(fDir.isValid());
  QDir::setCurrent(fDir.path());
}

// Steps out before fDir is destroyed, which happens after this body and deletes the tree; Windows
// does not delete a folder that is still a current one.
TTestGameFolder::~TTestGameFolder() {
  QDir::setCurrent(fPreviousCurrent);
}

void TTestGameFolder::InstallDiffLibrary(const QString& aBuiltPath) {
  const QString source = aBuiltPath.isEmpty()
                             ? QStringLiteral(VX_BIN_DIR "/") + QLatin1String(kVXHDiffLibraryName)
                             : aBuiltPath;
  const QString target = FilePath(QLatin1String(kVXHDiffLibraryName));
  // QFile::copy never overwrites, so an earlier copy has to go first; that there may be none is no
  // error.
  QFile::remove(target);
  ASSERT_TRUE(QFile::copy(source, target)) << source.toStdString();
}

void TTestGameFolder::WriteFile(const QString& aName, const QByteArray& aData) const {
  const QString path = FilePath(aName);
  // Names may hold folders, as in "sub/a.zip", and opening a file does not make them.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(aData), aData.size());
}

QByteArray TTestGameFolder::ReadFile(const QString& aName) const {
  return ReadWholeFile(FilePath(aName));
}

QString FixturePath(const QString& aName) {
  return QStringLiteral(VX_FIXTURES_DIR "/") + aName;
}

QByteArray ReadWholeFile(const QString& aPath) {
  QFile file(aPath);
  if (!file.open(QIODevice::ReadOnly)) {
    // Does not stop the test: the caller goes on with an empty array, just as for an empty file.
    ADD_FAILURE() << "cannot read " << aPath.toStdString();
    return {};
  }
  return file.readAll();
}

QStringList FolderState(const QString& aRoot) {
  QStringList state;
  const QDir root(aRoot);
  QDirIterator items(aRoot, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
  while (items.hasNext()) {
    const QFileInfo item = items.nextFileInfo();
    const QString name = root.relativeFilePath(item.filePath());
    if (item.isDir())
      state << name + QLatin1Char('/');
    else
      state << name + QLatin1Char(' ') +
                   QString::fromLatin1(QCryptographicHash::hash(ReadWholeFile(item.filePath()),
                                                                QCryptographicHash::Md5)
                                           .toHex());
  }
  // QDirIterator promises no order, so two states can be compared only once sorted.
  state.sort();
  return state;
}

QByteArray ReadFixture(const QString& aName) {
  return ReadWholeFile(FixturePath(aName));
}

QByteArray RandomBytes(qsizetype aSize, unsigned aSeed) {
  // The C++ standard fixes the output of mt19937 for a seed, so the bytes are the same on all
  // platforms.
  std::mt19937 generator(aSeed);
  QByteArray result(aSize, Qt::Uninitialized);
  for (qsizetype i = 0; i < aSize; ++i)
    result[i] = static_cast<char>(generator() & 0xFF);
  return result;
}

void FileWriteWhole(const QString& aPath, const QByteArray& aData) {
  QDir().mkpath(QFileInfo(aPath).absolutePath());
  QFile file(aPath);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << aPath.toStdString();
  ASSERT_EQ(file.write(aData), aData.size());
}

void SevenZipPack(const QString& aArchive, const std::map<QString, QByteArray>& aFiles,
                  const QString& aType) {
  QTemporaryDir source;
  for (const auto& [name, data] : aFiles) {
    FileWriteWhole(source.filePath(name), data);
    // A failed write returned only from FileWriteWhole; this stops before an incomplete tree is
    // packed.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  QProcess zip;
  zip.start(QStringLiteral(VX_SEVENZIP_PATH),
            {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mx0"),
             QStringLiteral("-t") + aType, aArchive, source.path() + QStringLiteral("/*")});
  ASSERT_TRUE(zip.waitForFinished(60000));
  ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().toStdString();
}

QString ErrorTextOf(const std::function<void()>& aAction) {
  try {
    // Other exception types pass through to the caller.
    aAction();
  } catch (const EVXError& e) {
    return e.Message();
  }
  return QString();
}

bool WaitUntil(const std::function<bool()>& aCondition, int aTimeoutMs) {
  QDeadlineTimer deadline(aTimeoutMs);
  // The condition comes before the deadline, so one that already holds succeeds even with a
  // timeout of 0, and it is asked once more after the last sleep.
  while (!aCondition()) {
    if (deadline.hasExpired())
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents leaves out objects waiting on deleteLater, so their deletion is delivered
    // here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

void PrintTo(const QString& aText, std::ostream* aStream) {
  *aStream << '"' << aText.toStdString() << '"';
}

void PrintTo(const QByteArray& aBytes, std::ostream* aStream) {
  // Cut before escaping, so line ends can make the printed text longer than 400 characters.
  QByteArray shown = aBytes.left(400);
  shown.replace("\r", "\\r").replace("\n", "\\n");
  *aStream << '"' << shown.toStdString() << (aBytes.size() > 400 ? "...\"" : "\"");
}

void PrintTo(const QStringList& aTexts, std::ostream* aStream) {
  *aStream << '{';
  for (const QString& text : aTexts) {
    PrintTo(text, aStream);
    *aStream << "; ";
  }
  *aStream << '}';
}

void PrintTo(const TVXGameVersion& aVersion, std::ostream* aStream) {
  *aStream << "{" << aVersion.VersionFrom << ", " << aVersion.VersionTo << ", "
           << static_cast<int>(aVersion.Branch) << "}";
}

TVXGameVersion Version(int32_t aFrom, int32_t aTo, TVXGameBranch aBranch) {
  TVXGameVersion version;
  version.VersionFrom = aFrom;
  version.VersionTo = aTo;
  version.Branch = aBranch;
  return version;
}

QString ProgramFile(const char* aName) {
#ifdef Q_OS_WIN
  return QLatin1String(aName) + QStringLiteral(".exe");
#else
  return QLatin1String(aName);
#endif
}

void StoreWrite(const QString& aBuild, const QString& aPublished, const QString& aVersion) {
  const QString root = PublishStoreRoot(aPublished);
  // StoreBuild is an argument and so finishes first: if it raises, no manifest is written.
  StoreManifestWrite(root, StoreBuild(aBuild, root, aVersion));
}

QString StoreChunkPath(const QString& aPublished, const QByteArray& aHash) {
  return QDir(PublishStoreRoot(aPublished)).filePath(ChunkRelPath(aHash));
}
