#pragma once
// What the store's way to a branch's newest build downloads from each older
// build the store holds, as the publisher worked it out from the manifests:
// a launcher weighs the patches against it without fetching two manifests.
//
//   store/ways/<version>.ways
//
//   fernvale-store-ways 1
//   version r108
//   from r100 113246208
//   from r101 112197632
//   end
//
// The sizes are StoreDownloadSize (VX_Install) of the build against the
// older one: unpacked bytes, at most. The file only weighs two ways that are
// each checked on their own; nothing is taken from it but the choice.
#include <QByteArray>
#include <QMap>
#include <QString>

struct TVXStoreWays {
  QString Version;            // the build the ways lead to
  QMap<QString, qint64> From; // by the older build's version
};

// Relative to the published folder, with "/".
QString StoreWaysRelPath(const QString& aVersion);

QByteArray StoreWaysText(const TVXStoreWays& aWays);
// Raises "Store ways are damaged: ..." on anything but the text above, at
// most kVXStoreWaysTextMax bytes.
TVXStoreWays StoreWaysParse(const QByteArray& aText);
constexpr qint64 kVXStoreWaysTextMax = 4 << 20;

// Writes, for the newest build of each branch the store at aPublished holds,
// its ways from every older build of that branch there, unless its file says
// that already; removes the files of builds that are no longer the newest.
// Each file whole or not at all. Returns how many files it wrote.
qsizetype StoreWaysWrite(const QString& aPublished);
