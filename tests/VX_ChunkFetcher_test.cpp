// Chunks fetched from a real HTTP server on 127.0.0.1 (the development
// server, whose directives break answers on purpose): every chunk arrives
// checked or the fetch fails naming it, and a file under a chunk's name is
// always that whole chunk.
#include "VX_ChunkFetcher.h"

#include "TestServer.h"
#include "TestSupport.h"
#include "VX_ChunkStore.h"
#include "VX_Chunker.h"
#include "VX_Release.h"
#include "VX_Utils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace {

const QString kClientName = QStringLiteral("Launcher");

// A published folder whose store holds chunks of random bytes.
class TTestStore {
public:
  // aSizes: each chunk's size.
  explicit TTestStore(const QList<qsizetype>& aSizes) {
    EXPECT_TRUE(fDir.isValid());
    for (qsizetype i = 0; i < aSizes.size(); ++i) {
      const QByteArray data = RandomBytes(aSizes[i], static_cast<unsigned>(i + 1));
      TVXSha256 sha;
      sha.Add(data.constData(), data.size());
      Chunks.append({sha.Result(), data.size()});
      Data.append(data);
      FileWriteWhole(StoredPath(i), ChunkCompress(data));
    }
  }
  QString Path() const { return fDir.path(); }
  // The chunk's packed file on the server.
  QString StoredPath(qsizetype aIndex) const {
    return fDir.filePath(ChunkRelPath(Chunks[aIndex].Hash));
  }

  QList<TVXManifestChunk> Chunks;
  QList<QByteArray> Data;

private:
  QTemporaryDir fDir;
};

QList<qsizetype> Sizes(qsizetype aCount, qsizetype aSize) {
  return QList<qsizetype>(aCount, aSize);
}

QString Hex(const TVXManifestChunk& aChunk) {
  return QString::fromLatin1(aChunk.Hash.toHex());
}

// The server's requests for one chunk, whatever directives came before its path.
QList<QJsonObject> RequestsFor(const TTestServer& aServer, const TVXManifestChunk& aChunk) {
  QList<QJsonObject> result;
  for (const QJsonObject& request : aServer.Requests())
    if (request["path"].toString().endsWith(ChunkRelPath(aChunk.Hash)))
      result << request;
  return result;
}

// The entries of a folder, hidden ones included.
QStringList Entries(const QString& aFolder) {
  return QDir(aFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A port of 127.0.0.1 on which nobody listens.
int ClosedPort() {
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
  return probe.serverPort();
}

// Every message Qt logs while the object lives, from any thread: a fetch,
// retries included, logs nothing.
class TTestQtMessages {
public:
  TTestQtMessages() {
    {
      std::lock_guard lock(fLock);
      fMessages.clear();
    }
    fPrevious = qInstallMessageHandler(&Catch);
  }
  ~TTestQtMessages() { qInstallMessageHandler(fPrevious); }
  static QStringList Taken() {
    std::lock_guard lock(fLock);
    return fMessages;
  }

private:
  static void Catch(QtMsgType, const QMessageLogContext&, const QString& aText) {
    std::lock_guard lock(fLock);
    fMessages << aText;
  }
  static inline std::mutex fLock;
  static inline QStringList fMessages;
  QtMessageHandler fPrevious = nullptr;
};

TVXChunkFetchOptions Options(int aParallel, int aTries = 4, int aBackoffMs = 10) {
  TVXChunkFetchOptions options;
  options.Parallel = aParallel;
  options.Tries = aTries;
  options.BackoffMs = aBackoffMs;
  return options;
}

// The error text of one fetch, and how long it took.
struct TFetchRun {
  QString Error;
  qint64 Ms = 0;
};

TFetchRun FetchInto(const QString& aBaseUrl, const QList<TVXManifestChunk>& aChunks,
                    const QString& aFolder, const TVXChunkFetchOptions& aOptions,
                    const std::atomic<bool>* aCancel = nullptr) {
  TTestQtMessages messages;
  TVXChunkFetcher fetcher(aBaseUrl, kClientName, TVXServerLimits(), aOptions);
  QElapsedTimer timer;
  timer.start();
  TFetchRun run;
  run.Error = ErrorTextOf([&] { fetcher.Fetch(aChunks, aFolder, {}, aCancel); });
  run.Ms = timer.elapsed();
  EXPECT_EQ(messages.Taken(), QStringList());
  return run;
}

} // namespace

// Many chunks, some listed twice, from a server that answers each after a
// pause: each comes once, checked, over at most Parallel requests at once,
// with the calling thread a plain thread without an event loop.
TEST(VXChunkFetcher, EveryChunkArrivesCheckedAndOnce) {
  QList<qsizetype> sizes;
  for (int i = 0; i < 23; ++i)
    sizes << 1000 + i * 7919;
  sizes << kVXChunkMax << 1;
  TTestStore store(sizes);
  TTestServer server(store.Path());
  QTemporaryDir target;
  const QString folder = target.filePath(QStringLiteral("made/here"));
  QList<TVXManifestChunk> listed = store.Chunks;
  listed << store.Chunks.mid(3, 5) << store.Chunks.first();
  std::reverse(listed.begin(), listed.end());
  qint64 total = 0;
  for (const TVXManifestChunk& chunk : store.Chunks)
    total += chunk.Size;
  ASSERT_FALSE(HasFatalFailure());

  TTestQtMessages messages;
  QList<qint64> progress;
  bool progressOnCaller = true;
  QString error;
  QElapsedTimer timer;
  timer.start();
  std::thread caller([&] {
    const std::thread::id self = std::this_thread::get_id();
    TVXChunkFetcher fetcher(server.Origin() + QStringLiteral("/_delay/40/"), kClientName,
                            TVXServerLimits(), Options(4));
    error = ErrorTextOf([&] {
      fetcher.Fetch(listed, folder, [&](qint64 aDone) {
        progress << aDone;
        progressOnCaller = progressOnCaller && std::this_thread::get_id() == self;
      });
    });
  });
  caller.join();
  const qint64 elapsed = timer.elapsed();

  EXPECT_EQ(error, QString());
  for (qsizetype i = 0; i < store.Chunks.size(); ++i)
    EXPECT_EQ(FetchedChunkRead(folder, store.Chunks[i]), store.Data[i]) << i;
  EXPECT_EQ(Entries(folder).size(), store.Chunks.size()); // no temporary left
  int inFlightMost = 0;
  QSet<int> connections;
  const QList<QJsonObject> requests = server.Requests();
  EXPECT_EQ(requests.size(), store.Chunks.size());
  for (const TVXManifestChunk& chunk : store.Chunks)
    EXPECT_EQ(RequestsFor(server, chunk).size(), 1) << Hex(chunk).toStdString();
  for (const QJsonObject& request : requests) {
    inFlightMost = std::max(inFlightMost, request["in_flight"].toInt());
    connections.insert(request["client_port"].toInt());
    EXPECT_EQ(request["headers"].toObject()["User-Agent"].toString(), kClientName);
  }
  EXPECT_GE(inFlightMost, 2);
  EXPECT_LE(inFlightMost, 4);
  EXPECT_LE(connections.size(), 4); // each kept from request to request

  ASSERT_FALSE(progress.isEmpty());
  EXPECT_TRUE(progressOnCaller);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.last(), total);
  EXPECT_LE(progress.size(), elapsed / 100 + 2);
  EXPECT_EQ(messages.Taken(), QStringList());
}

// A chunk whose file is there is taken as it is: never asked for, and
// checked only when read.
TEST(VXChunkFetcher, ChunksThereAlreadyAreNotRequested) {
  TTestStore store(Sizes(6, 5000));
  TTestServer server(store.Path());
  QTemporaryDir folder;
  FileWriteWhole(folder.filePath(Hex(store.Chunks[1])), store.Data[1]);
  FileWriteWhole(folder.filePath(Hex(store.Chunks[2])), "not the chunk");
  ASSERT_FALSE(HasFatalFailure());

  QList<qint64> progress;
  TVXChunkFetcher fetcher(server.Origin() + QStringLiteral("/"), kClientName, TVXServerLimits(),
                          Options(2));
  fetcher.Fetch(store.Chunks.mid(0, 3), folder.path(), [&](qint64 aDone) { progress << aDone; });
  fetcher.Fetch(store.Chunks, folder.path());

  EXPECT_EQ(progress.last(), 3 * 5000); // those found there count as done
  for (qsizetype i = 0; i < store.Chunks.size(); ++i)
    EXPECT_EQ(RequestsFor(server, store.Chunks[i]).size(), i == 1 || i == 2 ? 0 : 1) << i;
  EXPECT_EQ(ErrorTextOf([&] { FetchedChunkRead(folder.path(), store.Chunks[2]); }),
            QStringLiteral("Chunk %1 is damaged").arg(Hex(store.Chunks[2])));
  EXPECT_EQ(FetchedChunkRead(folder.path(), store.Chunks[5]), store.Data[5]);
}

TEST(VXChunkFetcher, FetchedChunkReadRefusesWhatIsNotTheChunk) {
  TTestStore store(Sizes(1, 3000));
  const TVXManifestChunk& chunk = store.Chunks[0];
  const QByteArray& data = store.Data[0];
  QByteArray changed = data;
  changed[7] = static_cast<char>(changed[7] ^ 1);
  const struct {
    const char* name;
    std::optional<QByteArray> content; // none: no file
  } cases[] = {{"missing", std::nullopt},
               {"short", data.chopped(1)},
               {"long", data + 'x'},
               {"changed", changed},
               {"empty", QByteArray()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir folder;
    if (c.content)
      FileWriteWhole(folder.filePath(Hex(chunk)), *c.content);
    EXPECT_EQ(ErrorTextOf([&] { FetchedChunkRead(folder.path(), chunk); }),
              QStringLiteral("Chunk %1 is damaged").arg(Hex(chunk)));
  }
}

// Each try answered by a failure that may pass, until the last: the chunks
// come, after pauses that double, and nothing is logged. A redirect is followed.
TEST(VXChunkFetcher, FailuresThatMayPassAreTriedAgain) {
  TTestStore store(Sizes(3, 20000));
  TTestServer server(store.Path());
  const struct {
    const char* directives;
    int requests;   // per chunk
    qint64 pauseMs; // at least, in all: each pause is half its length or more
  } cases[] = {{"_fail/2/503/", 3, 50 + 100}, {"_fail/3/500/", 4, 50 + 100 + 200},
               {"_fail/1/429/", 2, 50},       {"_fail/1/408/", 2, 50},
               {"_drop/5000/", 2, 50}, // the connection closed inside the body
               {"_redirect/", 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    const qsizetype before = server.Requests().size();
    QTemporaryDir folder;
    const TFetchRun run =
        FetchInto(server.Origin() + QStringLiteral("/") + QLatin1String(c.directives), store.Chunks,
                  folder.path(), Options(3, 4, 100));
    EXPECT_EQ(run.Error, QString());
    EXPECT_GE(run.Ms, c.pauseMs);
    for (qsizetype i = 0; i < store.Chunks.size(); ++i)
      EXPECT_EQ(FetchedChunkRead(folder.path(), store.Chunks[i]), store.Data[i]);
    EXPECT_EQ(server.Requests().size() - before, c.requests * store.Chunks.size());
  }
}

// A failure that cannot pass, or one that did not pass in all tries, ends
// the fetch naming the chunk and why, with nothing under its name.
TEST(VXChunkFetcher, FinalFailuresNameTheChunk) {
  TTestStore store(Sizes(1, 4000));
  const TVXManifestChunk& chunk = store.Chunks[0];
  TTestServer server(store.Path());
  const QString origin = server.Origin() + QStringLiteral("/");
  const QString path = ChunkRelPath(chunk.Hash);
  const QString closed = QStringLiteral("http://127.0.0.1:%1/").arg(ClosedPort());
  const struct {
    QString base;
    QString why;
    int requests;
  } cases[] = {
      {origin + "_status/404/", "Bad reply code 404 - Not Found", 1},
      {origin + "_status/403/", "Bad reply code 403 - Forbidden", 1},
      {origin + "_fail/9/503/", "Bad reply code 503 - Service Unavailable (3 tries)", 3},
      {origin + "_html/", "Unexpected content type \"text/html\"", 1},
      {origin + "_redirect-to/ftp/21/",
       "Redirect to \"ftp://127.0.0.1:21/" + path + "\" refused - only http and https are allowed",
       1},
      {closed, "Connection refused (3 tries)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.toStdString());
    const qsizetype before = RequestsFor(server, chunk).size();
    QTemporaryDir folder;
    const TFetchRun run = FetchInto(c.base, store.Chunks, folder.path(), Options(2, 3));
    EXPECT_EQ(run.Error,
              QStringLiteral("Chunk %1 could not be fetched: %2").arg(Hex(chunk), c.why));
    EXPECT_EQ(RequestsFor(server, chunk).size() - before, c.requests);
    EXPECT_EQ(Entries(folder.path()), QStringList());
  }
  EXPECT_EQ(
      ErrorTextOf([&] {
        TVXChunkFetcher(QStringLiteral("ftp://127.0.0.1/store/"), kClientName)
            .Fetch(store.Chunks, QDir::tempPath());
      }),
      QStringLiteral(
          "Chunk store URL \"ftp://127.0.0.1/store/\" refused - only http and https are allowed"));
}

// The first final failure ends the requests running beside it: chunks sent
// slowly are given up at once, and none is written.
TEST(VXChunkFetcher, AFinalFailureStopsTheOthers) {
  TTestStore store(Sizes(12, 64000));
  QFile::remove(store.StoredPath(0));
  TTestServer server(store.Path());
  QTemporaryDir folder;
  // Each chunk would take 6 s at 1 KiB per 100 ms; the missing one fails at once.
  const TFetchRun run = FetchInto(server.Origin() + QStringLiteral("/_pace/1024/100/"),
                                  store.Chunks, folder.path(), Options(4));
  EXPECT_EQ(run.Error,
            QStringLiteral("Chunk %1 could not be fetched: Bad reply code 404 - Not Found")
                .arg(Hex(store.Chunks[0])));
  EXPECT_LT(run.Ms, 3000);
  EXPECT_LE(server.Requests().size(), 4);
  EXPECT_EQ(Entries(folder.path()), QStringList());
}

// A fetch slower on the whole than the limits allow fails, its requests ended.
TEST(VXChunkFetcher, AFetchBelowTheAverageSpeedFails) {
  TTestStore store(Sizes(4, 20000));
  TTestServer server(store.Path());
  QTemporaryDir folder;
  // 4 requests at 200 bytes a second each.
  TVXChunkFetcher fetcher(server.Origin() + QStringLiteral("/_pace/100/500/"), kClientName,
                          {60000, 1000, 1000, {}, 15000}, Options(4));
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(
      ErrorTextOf([&] { fetcher.Fetch(store.Chunks, folder.path()); }),
      QStringLiteral("Download too slow: less than 1000 bytes per second on average over 1 s"));
  EXPECT_LT(timer.elapsed(), 10000); // not the 100 s the chunks would take
  EXPECT_EQ(Entries(folder.path()), QStringList());
}

// An answer that is not the chunk, or would unpack to more than it (cut off
// as soon as it passes what the chunk packs to at worst), is asked for once
// more past any cache, then refused; nothing is written under its name.
TEST(VXChunkFetcher, AnswersThatAreNotTheChunkAreRefusedAfterOneMoreTry) {
  TTestStore store(Sizes(4, 30000));
  TTestServer server(store.Path());
  const qsizetype bad = 2;
  const TVXManifestChunk& chunk = store.Chunks[bad];
  const QByteArray packed = ChunkCompress(store.Data[bad]);
  QByteArray changed = store.Data[bad];
  changed[100] = static_cast<char>(changed[100] ^ 1);
  const struct {
    const char* name;
    QByteArray stored;      // what the server holds for the chunk
    const char* directives; // for every chunk
  } cases[] = {
      {"other bytes", ChunkCompress(changed), ""},
      {"not zstd", RandomBytes(packed.size(), 99), ""},
      {"cut short", packed.left(packed.size() / 2), ""},
      {"longer than it packs to, said up front", packed, "_extra/10000000/"},
      // 100 MB at 64 KiB per 20 ms, were it read to its end: half a minute.
      {"longer than it packs to, streamed", packed, "_nolength/_pace/65536/20/_extra/100000000/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileWriteWhole(store.StoredPath(bad), c.stored);
    const qsizetype before = RequestsFor(server, chunk).size();
    QTemporaryDir folder;
    const TFetchRun run =
        FetchInto(server.Origin() + QStringLiteral("/") + QLatin1String(c.directives), {chunk},
                  folder.path(), Options(2));
    EXPECT_EQ(run.Error, QStringLiteral("Chunk %1 is damaged on the server").arg(Hex(chunk)));
    EXPECT_LT(run.Ms, 10000);
    const QList<QJsonObject> requests = RequestsFor(server, chunk).mid(before);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[0]["headers"].toObject().contains("Cache-Control"));
    EXPECT_EQ(requests[1]["headers"].toObject()["Cache-Control"].toString(),
              QStringLiteral("no-cache"));
    EXPECT_EQ(Entries(folder.path()), QStringList());
  }
}

// Cancelled while requests wait for the server, while a worker pauses
// before its next try, or before it starts: "Cancelled" soon, nothing written.
TEST(VXChunkFetcher, CancelEndsTheFetchSoon) {
  TTestStore store(Sizes(6, 2000));
  TTestServer server(store.Path());
  const struct {
    const char* name;
    const char* directives;
    int backoffMs;
    int cancelAfterMs; // -1: set before the fetch
  } cases[] = {{"waiting for answers", "_delay/30000/", 10, 300},
               {"pausing between tries", "_status/503/", 60000, 300},
               {"before the start", "", 10, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qsizetype before = server.Requests().size();
    QTemporaryDir folder;
    std::atomic<bool> cancel{c.cancelAfterMs < 0};
    std::thread canceller([&] {
      if (c.cancelAfterMs >= 0) {
        QThread::msleep(static_cast<unsigned long>(c.cancelAfterMs));
        cancel = true;
      }
    });
    const TFetchRun run =
        FetchInto(server.Origin() + QStringLiteral("/") + QLatin1String(c.directives), store.Chunks,
                  folder.path(), Options(3, 4, c.backoffMs), &cancel);
    canceller.join();
    EXPECT_EQ(run.Error, QStringLiteral("Cancelled"));
    EXPECT_LT(run.Ms, c.cancelAfterMs + 2000);
    EXPECT_EQ(Entries(folder.path()), QStringList());
    if (c.cancelAfterMs < 0) {
      EXPECT_EQ(server.Requests().size(), before);
    }
  }
}
