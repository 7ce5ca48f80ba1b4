#pragma once
// An installed build checked against its manifest: which files are missing
// or differ, and which of the manifest's chunks the folder already holds
// intact somewhere (the seeds a repair copies instead of downloading).
#include "VX_Manifest.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

struct TVXChunkSeed {
  QString Path; // a file of the game folder
  qint64 Offset = 0;
};

struct TVXVerifyReport {
  QStringList Missing; // manifest files that are not there as files
  QStringList Changed; // of another size or content
  // Folders of the manifest that are not there as folders, and entries that
  // stand where the manifest has the other kind: what a repair must move.
  QStringList FoldersMissing;
  QStringList Extra;
  QHash<QByteArray, TVXChunkSeed> Seeds; // by chunk hash
  qint64 BytesRead = 0;
  bool Intact() const {
    return Missing.isEmpty() && Changed.isEmpty() && FoldersMissing.isEmpty() && Extra.isEmpty();
  }
};

// Where the manifest's name aName (backslashes) stands below aRoot.
QString InstallPathOf(const QString& aRoot, const QString& aName);

// Reads every file aManifest names below aRoot, on two threads; files it does
// not name are left alone, but for aSeedFiles (names as a manifest writes
// them): files of the build installed before, cut only for the chunks they
// hold. aProgress, when given, gets the bytes read so far (from either
// thread, never at once). Raises only when a file that is there cannot be
// read.
TVXVerifyReport VerifyInstall(const QString& aRoot, const TVXManifest& aManifest,
                              const std::function<void(qint64 aBytesRead)>& aProgress = {},
                              const QStringList& aSeedFiles = {});
