// Signed releases benchmark: what the checks cost. The update of one patch
// archive of BENCH_RELEASE_GIB GiB (default 1, adding one file of random data)
// from the development server, with the archive's SHA-256 checked as it
// downloads and without, in alternating runs; and the signature check and
// reading of a release document of 10,000 archives.
#include "BenchSupport.h"
#include "VX_Bundles.h"
#include "VX_HDiffPatch.h"
#include "VX_Patcher.h"
#include "VX_Release.h"
#include "VX_ServerAPI.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Bench;

namespace {

// The name has spaces, so the update's URL carries it percent-encoded, while zip and the bundle
// take it as it is.
const QString kArchive = QStringLiteral("Fernvale Alpha r1-r2.zip");
constexpr int kRuns = 3;
constexpr int kDocumentArchives = 10000;
constexpr int kDocumentRuns = 50;

// Takes a copy, so sorting leaves the caller's list in run order. The list must not be empty. With
// 3 values it returns the middle one; with 50 it returns index 25, the upper of the two middle
// values.
double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  return aValues[aValues.size() / 2];
}

// The patch: "script", "version" and data/big.pak, stored, as the maker packs it.
void PatchMake(const QString& aFolder, qint64 aBytes) {
  const QString work = aFolder + QStringLiteral("/patch");
  QDir().mkpath(work + QStringLiteral("/data"));
  TRandom random(20);
  BigFileWrite(work + QStringLiteral("/data/big.pak"), aBytes, random,
               [](TRandom& aRandom, qsizetype aSize) {
                 QByteArray data(aSize, Qt::Uninitialized);
                 // The bound keeps the last 8-byte copy inside the buffer: for a size of 24 the
                 // copies start at 0, 8 and 16.
                 for (qsizetype i = 0; i + 8 <= aSize; i += 8) {
                   const uint64_t value = aRandom.Next();
                   std::memcpy(data.data() + i, &value, 8);
                 }
                 return data;
               });
  TVXPatchScript script;
  // The folder's entry, with its trailing backslash, stands before the file inside it, so a script
  // worked through in order has the folder first.
  script.append(TVXPatchOperation::NewAdd(QStringLiteral("data\\")));
  script.append(TVXPatchOperation::NewAdd(QStringLiteral("data\\big.pak")));
  script.SaveToFile(work + QStringLiteral("/script"));
  TVXGameVersion::NewFromString(QStringLiteral("r1-r2")).SaveToFile(work + QLatin1Char('/'));
  // zip does not create the folder of its output file, so it has to exist before zip starts.
  QDir().mkpath(aFolder + QStringLiteral("/server"));
  QProcess zip;
  // Running inside the work folder puts "script", "version" and "data" at the archive's root,
  // without a leading path.
  zip.setWorkingDirectory(work);
  zip.start(QStringLiteral("zip"),
            {QStringLiteral("-0"), QStringLiteral("-q"), QStringLiteral("-r"),
             aFolder + QStringLiteral("/server/") + kArchive, QStringLiteral("script"),
             QStringLiteral("version"), QStringLiteral("data")});
  // The -1 lifts QProcess's default limit of 30 seconds, which a large archive could exceed. If
  // zip cannot be started, the wait returns false and the exit code is not looked at.
  if (!zip.waitForFinished(-1) || zip.exitCode() != 0)
    Fail("zip failed");
  FolderDelete(work);
}

// Starts the server on port 0 and returns the port it prints as its first line. The caller must
// keep aServer alive while downloading, since the server is told to exit when its standard input
// closes.
int ServerStart(QProcess& aServer, const QString& aRoot) {
  aServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  aServer.start(QStringLiteral("python3"),
                {qEnvironmentVariable("VX_DEVSERVER"), QStringLiteral("--root"), aRoot,
                 QStringLiteral("--port"), QStringLiteral("0"),
                 QStringLiteral("--exit-on-stdin-eof")});
  // One read may bring only part of the line, so this waits until a whole one is there. A timeout
  // or the server's exit ends the loop too; empty text then converts to port 0, which is refused
  // below.
  while (!aServer.canReadLine() && aServer.waitForReadyRead(60000)) {
  }
  const int port = aServer.readLine().trimmed().toInt();
  if (port <= 0)
    Fail("the development server did not start");
  return port;
}

// One update of a game at r1 in aGame; the seconds it took.
double UpdateRun(const QString& aGame, const QString& aUrl, qint64 aSize,
                 const QByteArray& aSha256) {
  // Each run starts from an emptied folder, since the run before left an updated game there. All
  // of this preparation stays outside the timed part.
  FolderDelete(aGame);
  QDir().mkpath(aGame);
  WriteFile(aGame + QStringLiteral("/version"), "r1\r\n");
  QFile::copy(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                  QLatin1String(kVXHDiffLibraryName),
              aGame + QLatin1Char('/') + QLatin1String(kVXHDiffLibraryName));
  TVXBundle bundle;
  bundle.Location = blServer;
  bundle.Filename = kArchive;
  bundle.Url2 = aUrl;
  bundle.Size = aSize;
  bundle.Version = TVXGameVersion::NewFromString(QStringLiteral("r1-r2"));
  bundle.Sha256 = aSha256;
  TVXPatchChain chain;
  // The chain holds the address of the local bundle, so the bundle has to outlive the patcher.
  chain.append(&bundle);
  TVXServerAPI api(QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("Launcher"));
  // This applies to the whole process and is set anew for each run, because the folder has just
  // been deleted and made again.
  QDir::setCurrent(aGame);
  QString failure;
  bool done = false;
  QElapsedTimer timer;
  timer.start();
  {
    // The inner block destroys the patcher before the clock is read, so its shutdown counts
    // towards the time, and its callbacks cannot outlive the locals they hold by reference.
    TVXPatcher patcher(
        aGame + QLatin1Char('/'), &api, &chain, [](const QString&, float) {}, [&] { done = true; },
        [&](const QString& aText) { failure = aText; });
    patcher.WaitServing();
  }
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (!done)
    Fail("the update failed: " + failure.toStdString());
  return seconds;
}

void UpdateBench(const QString& aFolder) {
  const double gib = EnvironmentScale("BENCH_RELEASE_GIB");
  // The scale may be a fraction: 0.25 gives 268435456 bytes.
  const qint64 bytes = static_cast<qint64>(gib * 1073741824.0);
  std::printf("Making a patch archive adding %s of random data ...\n", MiBText(bytes, 0).c_str());
  PatchMake(aFolder, bytes);
  const QString archive = aFolder + QStringLiteral("/server/") + kArchive;
  const qint64 size = QFileInfo(archive).size();
  QElapsedTimer hashTimer;
  hashTimer.start();
  // This one pass gives both the digest that the checked runs compare against and the time of
  // hashing alone, shown in the last row.
  const QByteArray sha256 = FileSha256Get(archive);
  const double hashSeconds = static_cast<double>(hashTimer.nsecsElapsed()) / 1e9;
  QProcess server;
  const int port = ServerStart(server, aFolder + QStringLiteral("/server"));
  // The port is filled in before the encoded name is appended, so the "%20" in that name is not
  // taken for a placeholder of arg().
  const QString url = QStringLiteral("http://127.0.0.1:%1/files/").arg(port) +
                      QString::fromLatin1(QUrl::toPercentEncoding(kArchive));
  std::vector<double> plain;
  std::vector<double> checked;
  // Both kinds run in each round, so a slow drift of the machine affects them about equally.
  for (int run = 0; run < kRuns; ++run) {
    plain.push_back(UpdateRun(aFolder + QStringLiteral("/game"), url, size, QByteArray()));
    checked.push_back(UpdateRun(aFolder + QStringLiteral("/game"), url, size, sha256));
    std::printf("  run %d: without keys %s s, with keys %s s\n", run + 1,
                Fixed(plain.back(), 2).c_str(), Fixed(checked.back(), 2).c_str());
  }
  // Closing the input and asking the process to terminate both end the server; the wait lets it
  // exit before its QProcess is destroyed.
  server.closeWriteChannel();
  server.terminate();
  server.waitForFinished(10000);
  const double without = Median(plain);
  const double with = Median(checked);
  TTable table({{"update of one archive", 0, true},
                {"median of " + std::to_string(kRuns) + " runs", 0, false}});
  table.Add({"archive size", MiBText(size, 0)});
  table.Add({"without keys", Fixed(without, 2) + " s"});
  table.Add({"with keys (SHA-256 while downloading)", Fixed(with, 2) + " s"});
  // Medians of 4.0 s and 4.2 s print as 5.0 %; noise can make the figure negative.
  table.Add({"difference", Fixed((with / without - 1.0) * 100.0, 1) + " %"});
  table.Add({"SHA-256 of the archive alone, from disk", Fixed(hashSeconds, 2) + " s"});
  table.Print();
}

void DocumentBench(const QString& aFolder) {
  TVXReleaseDocument document;
  document.Version = 1765800000;
  document.SignedAt = QDateTime::currentDateTimeUtc();
  document.ExpiresAt = document.SignedAt.addDays(30);
  // Each entry differs in name, size and digest: the first is r1-r2 with size 1000000, the last
  // r10000-r10001 with size 1009999.
  for (int i = 0; i < kDocumentArchives; ++i)
    document.Archives.append(
        {QStringLiteral("Fernvale Alpha r%1-r%2.zip").arg(i + 1).arg(i + 2), 1000000 + i,
         QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256)});
  const QString secret = aFolder + QStringLiteral("/key");
  ReleaseKeyGenerate(secret, secret + QStringLiteral(".pub"));
  const TVXReleaseKeys keys =
      ReleaseKeysFromText(QString::fromLatin1(ReadFile(secret + QStringLiteral(".pub"))));
  // The signature covers exactly these bytes, so they are made once and the same array goes to
  // signing and to both timed calls.
  const QByteArray bytes = document.ToBytes();
  const QByteArray signature = ReleaseSign(bytes, secret);
  std::vector<double> verifyOnly;
  std::vector<double> accept;
  // The wrong key comes first, so acceptance has to get past a failed check before the right key
  // matches. That makes it the costlier case of a list of two keys.
  const TVXReleaseKeys otherFirst = {QByteArray(32, '\x01'), keys.first()};
  for (int run = 0; run < kDocumentRuns; ++run) {
    QElapsedTimer timer;
    timer.start();
    // A document by no trusted key is refused after the signature check alone.
    try {
      // The exception is the expected result here, and the measured time includes throwing and
      // catching it.
      ReleaseAccept(bytes, signature, {QByteArray(32, '\x01')}, 0, QDateTime::currentDateTimeUtc());
      Fail("a wrong key was accepted");
    } catch (const EVXError&) {
    }
    verifyOnly.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    timer.restart();
    const TVXReleaseDocument accepted =
        ReleaseAccept(bytes, signature, otherFirst, 0, QDateTime::currentDateTimeUtc());
    accept.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    // Checks that the timed call really read the whole list.
    if (accepted.Archives.size() != kDocumentArchives)
      Fail("the document lost archives");
  }
  TTable table({{"release document of 10,000 archives", 0, true},
                {"median of " + std::to_string(kDocumentRuns) + " runs", 0, false}});
  table.Add({"document size", MiBText(bytes.size(), 2)});
  table.Add({"signature check only (refused)", Fixed(Median(verifyOnly), 2) + " ms"});
  table.Add({"accepted: two keys tried, then read", Fixed(Median(accept), 2) + " ms"});
  table.Print();
}

} // namespace

int main(int argc, char** argv) {
  return Main(
      argc, argv,
      [](const QString&) {
        const QString folder = TempFolderMake(QStringLiteral("bench-release"));
        // This goes first because the update benchmark changes the working directory of the
        // process.
        DocumentBench(folder);
        UpdateBench(folder);
        TempFolderRelease(folder, "BENCH_KEEP");
        return 0;
      },
      {}, "bench_release");
}
