/*
 * Gives the fuzz targets their folders, files and failure exit. FuzzSandbox makes its folder on
 * the first call, and later calls return the same path. Setup errors and broken checks both end in
 * FuzzFail, which aborts instead of throwing, so a target's catch of EVXError cannot swallow them.
 */
#include "FuzzSupport.h"

#include "VX_HDiffPatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

QString FuzzSandbox() {
  static const std::unique_ptr<QTemporaryDir> dir = [] {
    auto made =
        std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vxfuzz-XXXXXX"));
    if (!made->isValid())
      FuzzFail(QStringLiteral("no temporary folder"));
    return made;
  }();
  return dir->path();
}

void FuzzLibraryInstall(const QString& aFolder) {
  const QString name = QLatin1String(kVXHDiffLibraryName);
  const QString source = QStringLiteral(VX_BIN_DIR "/") + name;
  const QString target = aFolder + QLatin1Char('/') + name;
  // A hard link: a patch that replaces the file renames over the link and
  // never writes into the built library.
  QFile::remove(target);
  // Linking fails across file systems, where the copy takes over; both refuse an existing target,
  // hence the removal above.
  if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0 &&
      !QFile::copy(source, target))
    FuzzFail(QStringLiteral("cannot install %1").arg(source));
}

void FuzzLibraryPreload(const QString& aFolder) {
  FuzzLibraryInstall(aFolder);
  const QString path = aFolder + QLatin1Char('/') + QLatin1String(kVXHDiffLibraryName);
  // The handle is never closed, so the library stays mapped even after a later install removes
  // this file.
  if (::dlopen(QFile::encodeName(path).constData(), RTLD_NOW) == nullptr)
    FuzzFail(QStringLiteral("cannot load %1").arg(path));
}

QByteArray FuzzFixture(const QString& aName) {
  QFile file(QStringLiteral(VX_FIXTURES_DIR "/") + aName);
  if (!file.open(QIODevice::ReadOnly))
    FuzzFail(QStringLiteral("no fixture %1").arg(aName));
  return file.readAll();
}

void FuzzFileWrite(const QString& aPath, const QByteArray& aData) {
  QDir().mkpath(QFileInfo(aPath).absolutePath());
  QFile file(aPath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(aData) != aData.size())
    FuzzFail(QStringLiteral("cannot write %1").arg(aPath));
}

// QDir::System also lists broken links and special files, so comparisons of a whole folder notice
// them.
QStringList FuzzEntries(const QString& aFolder) {
  return QDir(aFolder).entryList(
      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void FuzzFail(const QString& aText) {
  std::fprintf(stderr, "FUZZ FAULT: %s\n", aText.toLocal8Bit().constData());
  std::fflush(stderr);
  // No destructors run on abort, so the sandbox folder stays on disk after a failure.
  std::abort();
}
