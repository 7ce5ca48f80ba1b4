/*
 * Publishes small builds of two branches into a temporary folder, has StoreWaysWrite derive the
 * ways from that folder alone, and compares the parsed result with StoreDownloadSize taken over
 * the same manifests. A second test pins the text format byte for byte, reads it back, and checks
 * that slightly wrong texts raise an error instead of being read in part.
 */
#include "TestSupport.h"
#include "VX_ChunkStore.h"
#include "VX_Install.h"
#include "VX_Manifest.h"
#include "VX_StoreWays.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

// The publisher's ways are the sizes the launcher would work out from the
// two manifests, for the newest build of each branch only.
TEST(VXStoreWays, EachBranchsNewestBuildGetsItsWayFromEveryOlderOne) {
  QTemporaryDir published;
  std::map<QString, TVXManifest> manifests;
  // RandomBytes repeats its bytes for the same arguments, so r100 and r101 share a.pak while r102
  // replaces it.
  const std::map<QString, std::map<QString, QByteArray>> builds = {
      {QStringLiteral("r100"), {{"version", "r100\r\n"}, {"a.pak", RandomBytes(300000, 1)}}},
      {QStringLiteral("r101"),
       {{"version", "r101\r\n"}, {"a.pak", RandomBytes(300000, 1)}, {"b.map", "b"}}},
      {QStringLiteral("r102"), {{"version", "r102\r\n"}, {"a.pak", RandomBytes(300000, 2)}}},
      {QStringLiteral("wip r7"), {{"version", "wip r7\r\n"}, {"c.map", "c"}}},
  };
  for (const auto& [version, files] : builds) {
    QTemporaryDir build;
    for (const auto& [name, data] : files)
      FileWriteWhole(QDir(build.path()).filePath(name), data);
    manifests[version] = StoreBuild(build.path(), published.path(), version);
    // StoreWaysWrite gets nothing but the folder, so each manifest has to be in it before the
    // call.
    StoreManifestWrite(published.path(), manifests[version]);
  }
  // Left by an earlier publish, when r101 was the newest.
  FileWriteWhole(QDir(published.path()).filePath(StoreWaysRelPath(QStringLiteral("r101"))), "old");

  EXPECT_EQ(StoreWaysWrite(published.path()), 1); // "wip" has one build: no way
  EXPECT_EQ(StoreWaysWrite(published.path()), 0); // nothing changed: nothing written
  EXPECT_FALSE(
      QFileInfo::exists(QDir(published.path()).filePath(StoreWaysRelPath(QStringLiteral("r101")))));
  const TVXStoreWays ways = StoreWaysParse(
      ReadWholeFile(QDir(published.path()).filePath(StoreWaysRelPath(QStringLiteral("r102")))));
  EXPECT_EQ(ways.Version, QStringLiteral("r102"));
  const TVXManifest& newest = manifests[QStringLiteral("r102")];
  // Whole maps are compared, so a way from r102 to itself or from the other branch would fail too.
  EXPECT_EQ(ways.From,
            (QMap<QString, qint64>{
                {QStringLiteral("r100"), StoreDownloadSize(newest, &manifests["r100"])},
                {QStringLiteral("r101"), StoreDownloadSize(newest, &manifests["r101"])}}));
}

TEST(VXStoreWays, OnlyTheExactTextIsRead) {
  TVXStoreWays ways;
  ways.Version = QStringLiteral("wip r7");
  // A size of 0 is a valid way and must survive the round trip.
  ways.From = {{QStringLiteral("wip r5"), 12}, {QStringLiteral("wip r6"), 0}};
  const QByteArray text = StoreWaysText(ways);
  EXPECT_EQ(text, "fernvale-store-ways 1\nversion wip r7\nfrom wip r5 12\nfrom wip r6 0\nend\n");
  const TVXStoreWays read = StoreWaysParse(text);
  EXPECT_EQ(read.Version, ways.Version);
  EXPECT_EQ(read.From, ways.From);
  // Each text breaks one rule, in this order: missing end line, other format number, capital in
  // the version, negative size, leading zero, path characters in a version, and the same version
  // listed twice.
  for (const QByteArray& damaged : {
           QByteArray("fernvale-store-ways 1\nversion r7\nfrom r5 12\n"),
           QByteArray("fernvale-store-ways 2\nversion r7\nfrom r5 12\nend\n"),
           QByteArray("fernvale-store-ways 1\nversion R7\nfrom r5 12\nend\n"),
           QByteArray("fernvale-store-ways 1\nversion r7\nfrom r5 -12\nend\n"),
           QByteArray("fernvale-store-ways 1\nversion r7\nfrom r5 012\nend\n"),
           QByteArray("fernvale-store-ways 1\nversion r7\nfrom ../r5 12\nend\n"),
           QByteArray("fernvale-store-ways 1\nversion r7\nfrom r5 12\nfrom r5 13\nend\n"),
       }) {
    SCOPED_TRACE(damaged.toStdString());
    EXPECT_TRUE(ErrorTextOf([&] {
                  StoreWaysParse(damaged);
                }).startsWith(QStringLiteral("Store ways are damaged: ")));
  }
}
