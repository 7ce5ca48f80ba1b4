#pragma once
// A game folder seen before an install from the content store: whether it
// holds no game and may take one, and what the store's way to a build
// downloads, to weigh against a patch chain.
#include "VX_Manifest.h"

#include <QString>
#include <QStringList>

// The entries directly in aRoot that are neither the launcher's own (its
// program, its libraries and their plugin folders, the working folder, the
// logs, files a system leaves behind) nor, with aTarget, of the build that
// is to be installed there; at most aMax, by name.
QStringList FolderForeignEntries(const QString& aRoot, const TVXManifest* aTarget = nullptr,
                                 int aMax = 3);

// Whether aRoot holds no game: no "version" file, no game exe and nothing
// but the launcher's own entries. Only such a folder is installed into, so a
// launcher started from a home or download folder never fills it.
bool FolderHoldsNoGame(const QString& aRoot);

// What the store's way to aTarget downloads at most: the unpacked size of
// the chunks of aTarget, each once, that aInstalled (the build the folder
// holds, trusted as its manifest says, none for an empty folder) lacks.
qint64 StoreDownloadSize(const TVXManifest& aTarget, const TVXManifest* aInstalled);

// The size of aTarget's files together.
qint64 ManifestFilesSize(const TVXManifest& aTarget);
