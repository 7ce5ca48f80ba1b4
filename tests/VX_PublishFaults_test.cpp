// A signed publish cut short at each of its file-system steps (the preload
// library of tests/faultinject): what stays in the folder is the previous
// release or the new one, never a document beside another run's signature,
// a document naming a manifest that is not there or a manifest naming a chunk
// that is not, and the next publish runs.
#include "TestSupport.h"
#include "VX_ChunkStore.h"
#include "VX_Manifest.h"
#include "VX_Publish.h"
#include "VX_Release.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kBaseUrl = QStringLiteral("https://updates.example.org/fernvale/");

struct TRun {
  bool Cut = false; // killed, or failed by the injected error
  QString Error;
};

class PublishFaults : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + ProgramFile("fvtool"),
                            fTool.filePath(ProgramFile("fvtool"))));
    ReleaseKeyGenerate(fKeys.filePath(QStringLiteral("k")), fKeys.filePath(QStringLiteral("p")));
    fTrusted = ReleaseKeysFromText(
        QString::fromLatin1(ReadWholeFile(fKeys.filePath(QStringLiteral("p")))));
    // Full builds, which publish puts into the store: r101 shares a file with r100.
    for (const int revision : {100, 101}) {
      SevenZipPack(fBuilds.filePath(QStringLiteral("Fernvale Alpha r%1.7z").arg(revision)),
                   {{QStringLiteral("Fernvale.exe"), "exe " + QByteArray::number(revision)},
                    {QStringLiteral("data/shared.bin"), RandomBytes(300000, 1)},
                    {QStringLiteral("data/own.bin"), RandomBytes(300000, revision)},
                    {QStringLiteral("version"), "r" + QByteArray::number(revision) + "\r\n"}},
                   QStringLiteral("7z"));
      ASSERT_FALSE(HasFatalFailure());
    }
    Place(QStringLiteral("Fernvale Alpha r100.7z"));
  }

  // Puts the build of that name into the release folder.
  void Place(const QString& aName) const {
    ASSERT_TRUE(QFile::copy(fBuilds.filePath(aName), fRelease.filePath(aName)));
  }

  QString Out() const { return fOut.filePath(QStringLiteral("public")); }
  QString Api(const char* aName) const {
    return QFileInfo(QDir(Out()).filePath(QLatin1String(kVXFileListPath))).absolutePath() +
           QLatin1Char('/') + QLatin1String(aName);
  }

  // One publish; aFaults are the preload library's settings, none for a plain run.
  TRun Publish(const QStringList& aFaults = {}) const {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!aFaults.isEmpty()) {
      environment.insert(QStringLiteral("LD_PRELOAD"),
                         QStringLiteral(VX_TESTLIB_DIR "/libfaultinject.so"));
      // The out folder, which a plain run made before: 7-Zip, which the
      // library is loaded into too, unpacks beside it.
      environment.insert(QStringLiteral("FI_ROOT"), QFileInfo(Out()).canonicalFilePath());
      for (const QString& setting : aFaults)
        environment.insert(setting.section(QLatin1Char('='), 0, 0),
                           setting.section(QLatin1Char('='), 1));
    }
    process.setProcessEnvironment(environment);
    process.start(fTool.filePath(ProgramFile("fvtool")),
                  {QStringLiteral("publish"), fRelease.path(), QStringLiteral("--base-url"),
                   kBaseUrl, QStringLiteral("--out"), Out(), QStringLiteral("--sign-key"),
                   fKeys.filePath(QStringLiteral("k"))});
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0,
            QString::fromLocal8Bit(process.readAllStandardError())};
  }

  // The store as a run with no faults leaves it before r101 is published:
  // without r101's manifest and the chunks only it names.
  void StoreWithoutR101() const {
    QFile::remove(fRelease.filePath(QStringLiteral("Fernvale Alpha r101.7z")));
    QFile::remove(QDir(PublishStoreRoot(Out())).filePath(ManifestRelPath(QStringLiteral("r101"))));
    if (!QFileInfo::exists(QDir(Out()).filePath(QLatin1String(kVXFileListPath))))
      return;
    QProcess prune;
    prune.start(fTool.filePath(ProgramFile("fvtool")), {QStringLiteral("prune"), Out()});
    ASSERT_TRUE(prune.waitForFinished(60000));
    ASSERT_EQ(prune.exitCode(), 0) << prune.readAllStandardError().toStdString();
  }

  // The release a keyed launcher reads from the folder: its version and
  // number of archives. Every archive and manifest it names lies there as it
  // names it, and every chunk a manifest of the store names is there.
  std::pair<int64_t, qsizetype> Standing() const {
    QByteArray document;
    QByteArray signature;
    ReleaseSignedSplit(ReadWholeFile(Api(kVXReleaseSignedFile)), document, signature);
    const TVXReleaseDocument release =
        ReleaseAccept(document, signature, fTrusted, 0, QDateTime::currentDateTimeUtc());
    for (const TVXReleaseArchive& archive : release.Archives)
      EXPECT_EQ(FileSha256Get(QDir(Out()).filePath(archive.Name)), archive.Sha256)
          << archive.Name.toStdString();
    const QDir store(PublishStoreRoot(Out()));
    for (const TVXReleaseArchive& manifest : release.Manifests)
      EXPECT_EQ(FileSha256Get(store.filePath(manifest.Name)), manifest.Sha256)
          << manifest.Name.toStdString();
    EXPECT_EQ(release.Manifests.size(), release.Archives.size());
    QDirIterator manifests(store.filePath(QLatin1String(kVXStoreManifestsFolder)),
                           {QStringLiteral("*.manifest")}, QDir::Files);
    while (manifests.hasNext())
      for (const TVXManifestFile& file : ManifestParse(ReadWholeFile(manifests.next())).Files)
        for (const TVXManifestChunk& chunk : file.Chunks)
          EXPECT_TRUE(QFileInfo::exists(store.filePath(ChunkRelPath(chunk.Hash))))
              << manifests.filePath().toStdString();
    EXPECT_TRUE(
        QJsonDocument::fromJson(ReadWholeFile(QDir(Out()).filePath(QLatin1String(kVXFileListPath))))
            .isArray());
    return {release.Version, release.Archives.size()};
  }

  QTemporaryDir fTool;
  QTemporaryDir fKeys;
  QTemporaryDir fBuilds;
  QTemporaryDir fRelease;
  QTemporaryDir fOut;
  TVXReleaseKeys fTrusted;
};

} // namespace

TEST_F(PublishFaults, ACutLeavesThePreviousReleaseOrTheNewOne) {
  const QString newer = QStringLiteral("Fernvale Alpha r101.7z");
  const struct {
    const char* name;
    QStringList faults;
  } kinds[] = {
      {"killed before a rename or link",
       {QStringLiteral("FI_OPS=rename,link"), QStringLiteral("FI_ACTION=kill")}},
      {"a full disk at a write",
       {QStringLiteral("FI_OPS=create,write,fsync"), QStringLiteral("FI_ACTION=errno"),
        QStringLiteral("FI_ERRNO=ENOSPC")}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Every step of this kind a whole run takes, counted by a run that is not cut.
    StoreWithoutR101();
    ASSERT_FALSE(Publish().Cut);
    Place(newer);
    const QString countFile = fKeys.filePath(QStringLiteral("count"));
    ASSERT_FALSE(Publish(kind.faults + QStringList{QStringLiteral("FI_NTH=1000000"),
                                                   QStringLiteral("FI_COUNT_FILE=") + countFile})
                     .Cut);
    const int steps = ReadWholeFile(countFile).trimmed().toInt();
    ASSERT_GE(steps, 4);
    int cuts = 0;
    for (int step = 1; step <= steps; ++step) {
      SCOPED_TRACE(step);
      // The previous release names one archive, the new one two; each run
      // stores r101 anew.
      StoreWithoutR101();
      ASSERT_FALSE(Publish().Cut);
      Place(newer);
      const auto [before, beforeArchives] = Standing();
      ASSERT_EQ(beforeArchives, 1);
      const TRun run = Publish(kind.faults + QStringList{QStringLiteral("FI_NTH=%1").arg(step)});
      const auto [after, afterArchives] = Standing();
      // The previous release, or the whole new one.
      EXPECT_TRUE((after == before && afterArchives == 1) || (after > before && afterArchives == 2))
          << after << " " << afterArchives;
      if (!run.Cut)
        continue; // a step whose failure does not matter, such as syncing the lock
      ++cuts;
      // The lock of a run that died holds nobody back.
      ASSERT_FALSE(Publish().Cut);
      EXPECT_GT(Standing().first, after);
    }
    EXPECT_GE(cuts, 4);
  }
}
