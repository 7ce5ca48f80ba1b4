/*
 * Tells whether a folder is free to take a game, and adds up what a build costs to download and to
 * hold. Entries are compared by their top-level names through FileNameKey, so that the launcher's
 * own and those of a target build are passed over and the rest count as foreign. The two size
 * functions work from manifests alone and do not look at the disk.
 */
#include "VX_Install.h"

#include "VX_Launcher.h"
#include "VX_PatchScript.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

const QLatin1String kLogsFolder("logs");

bool IsLibraryName(const QString& aName) {
  const QString name = aName.toLower();
  return name.endsWith(QLatin1String(".dll")) || name.endsWith(QLatin1String(".so")) ||
         name.contains(QLatin1String(".so."));
}

// A folder of the launcher's plugins ("platforms", "tls"): libraries only.
bool HoldsOnlyLibraries(const QString& aFolder) {
  const QFileInfoList entries = QDir(aFolder).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                            QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries)
    if (entry.isSymLink() || !entry.isFile() || !IsLibraryName(entry.fileName()))
      return false;
  return true;
}

// A real folder is ours by the working folder's name, by the logs name or by holding nothing but
// libraries; an empty folder passes that last test too. A link to a folder skips this branch and
// is judged by its name, as a file is.
bool IsLaunchersOwn(const QFileInfo& aEntry) {
  const QString key = FileNameKey(aEntry.fileName());
  if (aEntry.isDir() && !aEntry.isSymLink()) {
    if (key == FileNameKey(QFileInfo(TVXWorkArea(aEntry.absolutePath()).Path()).fileName()) ||
        key == FileNameKey(kLogsFolder))
      return true;
    return HoldsOnlyLibraries(aEntry.absoluteFilePath());
  }
  if (IsIgnorableName(aEntry.fileName()) || IsLibraryName(aEntry.fileName()))
    return true;
  // The running program's own name covers a launcher that was renamed.
  const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  for (const QString& own :
       {QString::fromLatin1(kVXLauncherFile), QString::fromLatin1(kVXLauncherOldFile),
        QStringLiteral("fvtool"), QStringLiteral("fvtool.exe"), exe})
    if (!own.isEmpty() && key == FileNameKey(own))
      return true;
  return false;
}

} // namespace

QStringList FolderForeignEntries(const QString& aRoot, const TVXManifest* aTarget, int aMax) {
  QSet<QString> built;
  if (aTarget != nullptr) {
    // Manifest names are split at backslashes and their first part is kept: "data\maps\a.bin"
    // gives "data", the entry a listing of aRoot shows.
    for (const TVXManifestFile& file : aTarget->Files)
      built.insert(FileNameKey(file.Name.section(QLatin1Char('\\'), 0, 0)));
    for (const QString& folder : aTarget->Folders)
      built.insert(FileNameKey(folder.section(QLatin1Char('\\'), 0, 0)));
  }
  QStringList foreign;
  const QFileInfoList entries = QDir(aRoot).entryInfoList(
      QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& entry : entries) {
    if (IsLaunchersOwn(entry) || built.contains(FileNameKey(entry.fileName())))
      continue;
    foreign << entry.fileName();
    if (foreign.size() >= aMax)
      break;
  }
  return foreign;
}

bool FolderHoldsNoGame(const QString& aRoot) {
  const QDir root(aRoot);
  return !QFileInfo::exists(root.filePath(QStringLiteral("version"))) &&
         !QFileInfo::exists(root.filePath(QLatin1String(kVXGameExe))) &&
         FolderForeignEntries(aRoot, nullptr, 1).isEmpty();
}

qint64 StoreDownloadSize(const TVXManifest& aTarget, const TVXManifest* aInstalled) {
  QSet<QByteArray> held;
  if (aInstalled != nullptr)
    for (const TVXManifestFile& file : aInstalled->Files)
      for (const TVXManifestChunk& chunk : file.Chunks)
        held.insert(chunk.Hash);
  qint64 size = 0;
  for (const TVXManifestFile& file : aTarget.Files)
    for (const TVXManifestChunk& chunk : file.Chunks)
      if (!held.contains(chunk.Hash)) {
        // Added at once, so that a chunk repeated within the target counts once: with h1 of 100
        // bytes in two files and h2 already installed, the sum is 100.
        held.insert(chunk.Hash);
        size += chunk.Size;
      }
  return size;
}

qint64 ManifestFilesSize(const TVXManifest& aTarget) {
  qint64 size = 0;
  for (const TVXManifestFile& file : aTarget.Files)
    size += file.Size;
  return size;
}
