// The chunk fetcher (TVXChunkFetcher) as the command-line tool runs it: from
// main, without an event loop. bench/fetch.sh makes the store, serves it and
// runs this against curl.
//
//   bench_fetch make FOLDER MIB
//       a store of MIB chunks of 1 MiB under FOLDER, listed in FOLDER/chunks.txt
//       ("<sha-256 hex> <size>" a line)
//   bench_fetch fetch BASEURL LIST OUT PARALLEL
//       fetches the listed chunks into OUT; prints the seconds it took and
//       the process's peak memory in MiB
//   bench_fetch download URL SIZE OUT
//       downloads one archive as the patcher does (TVXServerAPI::FileGet,
//       its tries included) into OUT; prints the seconds and the tries
//       again it logged (bench/faults.sh)
#include "BenchSupport.h"
#include "VX_ChunkFetcher.h"
#include "VX_ChunkStore.h"
#include "VX_Release.h"
#include "VX_ServerAPI.h"

#include <QElapsedTimer>
#include <QFile>

#include <cstring>

using namespace Bench;

namespace {

constexpr qsizetype kChunkSize = 1048576;

// Bytes of 6 random bits, which pack to about 3/4 like much of a game's data:
// unpacking costs about what it costs on real chunks.
QByteArray ChunkBytes(TRandom& aRandom) {
  QByteArray data(kChunkSize, Qt::Uninitialized);
  for (qsizetype i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t value = aRandom.Next() & 0x3F3F3F3F3F3F3F3FULL;
    std::memcpy(data.data() + i, &value, 8);
  }
  return data;
}

int Make(const QStringList& aArgs) {
  const QString folder = aArgs[0];
  const int count = aArgs[1].toInt();
  TRandom random(7);
  QByteArray list;
  for (int i = 0; i < count; ++i) {
    const QByteArray data = ChunkBytes(random);
    TVXSha256 sha;
    sha.Add(data.constData(), data.size());
    const QByteArray hash = sha.Result();
    WriteFile(folder + QLatin1Char('/') + ChunkRelPath(hash), ChunkCompress(data));
    list += hash.toHex() + ' ' + QByteArray::number(data.size()) + '\n';
  }
  WriteFile(folder + QStringLiteral("/chunks.txt"), list);
  return 0;
}

int Fetch(const QStringList& aArgs) {
  QList<TVXManifestChunk> chunks;
  for (const QByteArray& line : ReadFile(aArgs[1]).split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() == 2)
      chunks.append({QByteArray::fromHex(fields[0]), fields[1].toLongLong()});
  }
  TVXChunkFetchOptions options;
  options.Parallel = aArgs[3].toInt();
  TVXChunkFetcher fetcher(aArgs[0], QStringLiteral("Launcher"), TVXServerLimits(), options);
  QElapsedTimer timer;
  timer.start();
  fetcher.Fetch(chunks, aArgs[2]);
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  std::printf("%.3f %.1f\n", seconds, static_cast<double>(PeakKiB()) / 1024.0);
  return 0;
}

int Download(const QStringList& aArgs) {
  TVXServerAPI api(QStringLiteral("http://127.0.0.1/"), QStringLiteral("Launcher"));
  QFile file(aArgs[2]);
  if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
    Fail("cannot write " + aArgs[2].toStdString());
  int notices = 0;
  TVXDownloadOptions options;
  options.OnNotice = [&](const QString&) { ++notices; };
  QElapsedTimer timer;
  timer.start();
  api.FileGet(
      aArgs[0], file, [] {}, aArgs[1].toLongLong(), QByteArray(), options);
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  std::printf("%.3f %d\n", seconds, notices);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string usage = "bench_fetch make FOLDER MIB | fetch BASEURL LIST OUT PARALLEL | "
                            "download URL SIZE OUT (bench/fetch.sh, bench/faults.sh run it)";
  return Main(
      argc, argv, [&](const QString&) -> int { Fail("usage: " + usage); },
      {{QStringLiteral("make"), 2, Make},
       {QStringLiteral("fetch"), 4, Fetch},
       {QStringLiteral("download"), 3, Download}},
      usage);
}
