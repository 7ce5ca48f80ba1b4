#include "VX_ChunkFetcher.h"

#include "VX_ChunkStore.h"
#include "VX_Chunker.h"
#include "VX_Error.h"
#include "VX_Http.h"
#include "VX_Utils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <zstd.h>

namespace {

// How often the calling thread looks at aCancel and at the whole fetch's pace.
constexpr int kPollMs = 50;
// The least time between two progress calls.
constexpr qint64 kProgressMs = 100;

QString HexOf(const QByteArray& aHash) {
  return QString::fromLatin1(aHash.toHex());
}

QString FetchedChunkPath(const QString& aFolder, const QByteArray& aHash) {
  return QDir(aFolder).filePath(HexOf(aHash));
}

// Why one request did not bring its chunk, and what may follow.
enum class TVXMissKind { mkMayPass, mkDamaged, mkFinal };
struct TVXMiss {
  TVXMissKind Kind;
  QString Why;
  qint64 AskedMs = -1; // the pause the server asked for
};

TVXMiss NetworkMiss(const QNetworkReply& aReply) {
  return {MayPass(aReply.error()) ? TVXMissKind::mkMayPass : TVXMissKind::mkFinal,
          aReply.errorString()};
}

// Raised inside a worker once the fetch stops; never seen outside.
struct TVXStopped {};

// What the calling thread and the workers share, under Lock unless atomic.
struct TVXFetchState {
  std::mutex Lock;
  std::condition_variable Changed; // a worker ended, or the fetch stops
  const QList<TVXManifestChunk>* Chunks = nullptr;
  QList<qsizetype> Todo; // indices into Chunks
  qsizetype Next = 0;
  qint64 BytesDone = 0; // unpacked, of the distinct chunks done
  std::atomic<qint64> BytesReceived{0};
  int Running = 0; // workers
  bool Stopping = false;
  bool Cancelled = false;
  QString Failure;                     // the first final failure
  std::vector<QNetworkReply*> Replies; // each worker's running request, or none

  // The first cause sticks; every running request is ended on its thread.
  void Stop(const QString& aFailure, bool aCancelled) {
    if (Stopping)
      return;
    Stopping = true;
    Failure = aFailure;
    Cancelled = aCancelled;
    for (QNetworkReply* reply : Replies)
      if (reply != nullptr)
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    Changed.notify_all();
  }
};

// What every worker of one fetch is told.
struct TVXFetchSetup {
  QStringList BaseUrls; // each ends with "/"; tried in order
  QString ClientName;
  QString Folder;
  int Tries = 1;
  int BackoffMs = 0;
  TVXChunkArrived OnChunk; // may be empty
};

// One thread's share of a fetch: chunks taken from the list one after the
// other, over one connection kept from request to request.
class TVXFetchWorker {
public:
  TVXFetchWorker(TVXFetchState& aState, size_t aSlot, const TVXFetchSetup& aSetup)
      : fState(aState), fSlot(aSlot), fSetup(aSetup) {
    InternetSetUp(fInternet);
  }

  void Run() {
    for (;;) {
      qsizetype index = 0;
      {
        std::lock_guard lock(fState.Lock);
        if (fState.Stopping || fState.Next == fState.Todo.size())
          return;
        index = fState.Todo[fState.Next++];
      }
      const TVXManifestChunk& chunk = (*fState.Chunks)[index];
      ChunkFetch(chunk);
      if (fSetup.OnChunk)
        fSetup.OnChunk(chunk.Hash);
      std::lock_guard lock(fState.Lock);
      fState.BytesDone += chunk.Size;
    }
  }

private:
  // Forgets a request before it is deleted, so that a stop never reaches a deleted one.
  struct TVXReplyRelease {
    TVXFetchWorker* Worker;
    void operator()(QNetworkReply* aReply) const {
      {
        std::lock_guard lock(Worker->fState.Lock);
        Worker->fState.Replies[Worker->fSlot] = nullptr;
      }
      delete aReply;
    }
  };
  using TVXReply = std::unique_ptr<QNetworkReply, TVXReplyRelease>;

  // A chunk is named by its hash: every origin's copy is as good, so one
  // that fails on an origin is fetched from the next.
  void ChunkFetch(const TVXManifestChunk& aChunk) {
    for (qsizetype origin = 0;; ++origin) {
      try {
        ChunkFetchFrom(aChunk, fSetup.BaseUrls[origin]);
        return;
      } catch (const EVXError&) {
        if (origin + 1 == fSetup.BaseUrls.size() || Stopping())
          throw;
      }
    }
  }

  void ChunkFetchFrom(const TVXManifestChunk& aChunk, const QString& aBaseUrl) {
    const QString hex = HexOf(aChunk.Hash);
    const QUrl url(aBaseUrl + ChunkRelPath(aChunk.Hash));
    // What the chunk packs to at worst; anything longer is not the chunk.
    const auto bodyMax = static_cast<qint64>(ZSTD_compressBound(static_cast<size_t>(aChunk.Size)));
    bool refetched = false;
    TVXRetries retries({fSetup.Tries, fSetup.BackoffMs, 0});
    for (;;) {
      std::optional<TVXMiss> miss;
      QByteArray data;
      try {
        const QByteArray body = Request(url, bodyMax, refetched);
        try {
          data = ChunkDecompress(body, aChunk);
        } catch (const EVXError&) {
          throw TVXMiss{TVXMissKind::mkDamaged, {}};
        }
      } catch (const TVXMiss& aMiss) {
        miss = aMiss;
      }
      if (!miss) {
        FileWriteAtomic(FetchedChunkPath(fSetup.Folder, aChunk.Hash), data);
        return;
      }
      if (Stopping())
        throw TVXStopped();
      switch (miss->Kind) {
      case TVXMissKind::mkDamaged:
        if (refetched)
          throw EVXError(QStringLiteral("Chunk %1 is damaged on the server").arg(hex));
        refetched = true;
        break;
      case TVXMissKind::mkFinal:
        throw EVXError(QStringLiteral("Chunk %1 could not be fetched: %2").arg(hex, miss->Why));
      case TVXMissKind::mkMayPass: {
        qint64 pause = 0;
        try {
          pause = retries.Next(miss->Why, miss->AskedMs);
        } catch (const EVXError& error) {
          throw EVXError(
              QStringLiteral("Chunk %1 could not be fetched: %2").arg(hex, error.Message()));
        }
        if (!Pause(pause))
          throw TVXStopped();
        // A connection that broke is never taken again.
        fInternet.clearConnectionCache();
        break;
      }
      }
    }
  }

  // The whole body of a 200 answer for aUrl, of at most aBodyMax bytes; raises TVXMiss.
  QByteArray Request(const QUrl& aUrl, qint64 aBodyMax, bool aFresh) {
    TVXPaceCheck stall = StallCheck();
    const TVXReply reply = Open(aUrl, aFresh, stall);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
      throw NetworkMiss(*reply);
    if (status.toInt() != 200)
      throw TVXMiss{MayPass(status.toInt()) ? TVXMissKind::mkMayPass : TVXMissKind::mkFinal,
                    ReplyCodeText(*reply), RetryAfterMs(reply->rawHeader("Retry-After"))};
    const QString page = WebPageRefusal(*reply);
    if (!page.isEmpty())
      throw TVXMiss{TVXMissKind::mkFinal, page};
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 announced = length.isValid() ? length.toLongLong() : -1;
    if (announced > aBodyMax)
      throw TVXMiss{TVXMissKind::mkDamaged, {}};

    // One byte more than allowed is room enough to see a body too long.
    QByteArray body(static_cast<qsizetype>(aBodyMax + 1), Qt::Uninitialized);
    qint64 got = 0;
    for (;;) {
      Wait(
          *reply, [&] { return reply->bytesAvailable() > 0; }, stall);
      // An aborted request is closed to reads, whatever it still holds.
      if (!reply->isOpen() || reply->bytesAvailable() <= 0)
        break;
      const qint64 read = reply->read(body.data() + got, body.size() - got);
      if (read <= 0)
        break;
      got += read;
      stall.Add(read);
      fState.BytesReceived += read;
      // Cut off here: deleting the reply ends the transfer.
      if (got > aBodyMax)
        throw TVXMiss{TVXMissKind::mkDamaged, {}};
    }
    if (reply->error() != QNetworkReply::NoError)
      throw NetworkMiss(*reply);
    if (announced >= 0 && got != announced)
      throw TVXMiss{
          TVXMissKind::mkMayPass,
          QStringLiteral("The answer ended after %1 of %2 bytes").arg(got).arg(announced)};
    body.truncate(static_cast<qsizetype>(got));
    return body;
  }

  // Sends the request, following redirects ourselves so each target is
  // judged, and returns once the final answer's head (or its failure) is in.
  TVXReply Open(const QUrl& aUrl, bool aFresh, TVXPaceCheck& aStall) {
    QUrl current = aUrl;
    for (int hops = 0;; ++hops) {
      QNetworkRequest request(current);
      RequestSetUp(request, fSetup.ClientName, 0);
      request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::ManualRedirectPolicy);
      // The stored bytes themselves: they are packed already.
      request.setRawHeader("Accept-Encoding", "identity");
      // A cache between us and the server checks its copy with the server.
      if (aFresh)
        request.setRawHeader("Cache-Control", "no-cache");
      TVXReply reply(fInternet.get(request), TVXReplyRelease{this});
      reply->setReadBufferSize(kVXReplyBufferSize);
      bool stopping = false;
      {
        std::lock_guard lock(fState.Lock);
        stopping = fState.Stopping;
        fState.Replies[fSlot] = reply.get();
      }
      if (stopping)
        throw TVXStopped();
      Wait(
          *reply,
          [&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); },
          aStall);
      std::optional<QUrl> target;
      try {
        // From https, only to https: RedirectTarget sees to that.
        target = RedirectTarget(*reply, current, hops, false);
      } catch (const EVXError& error) {
        throw TVXMiss{TVXMissKind::mkFinal, error.Message()};
      }
      if (!target)
        return reply;
      current = *target;
    }
  }

  // A transfer that stalls is one that may pass.
  void Wait(QNetworkReply& aReply, const std::function<bool()>& aReady, TVXPaceCheck& aStall) {
    try {
      ReplyWait(aReply, aReady, {&aStall});
    } catch (const EVXError& error) {
      throw TVXMiss{TVXMissKind::mkMayPass, error.Message()};
    }
  }

  // False when the fetch stops meanwhile.
  bool Pause(qint64 aMs) {
    std::unique_lock lock(fState.Lock);
    return !fState.Changed.wait_for(lock, std::chrono::milliseconds(aMs),
                                    [&] { return fState.Stopping; });
  }

  bool Stopping() {
    std::lock_guard lock(fState.Lock);
    return fState.Stopping;
  }

  TVXFetchState& fState;
  const size_t fSlot;
  const TVXFetchSetup& fSetup;
  QNetworkAccessManager fInternet;
};

} // namespace

TVXChunkFetcher::TVXChunkFetcher(const QString& aBaseUrl, const QString& aClientName,
                                 const TVXServerLimits& aLimits,
                                 const TVXChunkFetchOptions& aOptions)
    : fClientName(aClientName), fLimits(aLimits), fOptions(aOptions) {
  for (const QString& base : aBaseUrl.split(QLatin1Char(';'), Qt::SkipEmptyParts))
    fBaseUrls << (base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/'));
  VXAssert(fOptions.Parallel >= 1 && fOptions.Tries >= 1 && fOptions.BackoffMs >= 0,
           QStringLiteral("Chunk fetch options out of range"), "VX_ChunkFetcher", __LINE__);
}

void TVXChunkFetcher::Fetch(const QList<TVXManifestChunk>& aChunks, const QString& aFolder,
                            const std::function<void(qint64 aBytesDone)>& aProgress,
                            const std::atomic<bool>* aCancel, const TVXChunkArrived& aOnChunk) {
  for (const QString& base : fBaseUrls) {
    const QString refusal = UrlRefusal(QUrl(base), false);
    if (!refusal.isEmpty())
      throw EVXError(QStringLiteral("Chunk store URL \"%1\" refused - %2").arg(base, refusal));
  }
  if (fBaseUrls.isEmpty())
    throw EVXError(
        QStringLiteral("Chunk store URL \"\" refused - only http and https are allowed"));
  const auto cancelled = [&] { return aCancel != nullptr && aCancel->load(); };
  if (cancelled())
    throw EVXError(QStringLiteral("Cancelled"));
  if (!QDir().mkpath(aFolder))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(aFolder)));

  TVXFetchState state;
  state.Chunks = &aChunks;
  QSet<QByteArray> seen;
  for (qsizetype i = 0; i < aChunks.size(); ++i) {
    const TVXManifestChunk& chunk = aChunks[i];
    VXAssert(chunk.Hash.size() == 32 && chunk.Size >= 1 && chunk.Size <= kVXChunkMax,
             QStringLiteral("Not a chunk of a manifest"), "VX_ChunkFetcher", __LINE__);
    if (seen.contains(chunk.Hash))
      continue;
    seen.insert(chunk.Hash);
    if (QFileInfo::exists(FetchedChunkPath(aFolder, chunk.Hash))) {
      state.BytesDone += chunk.Size;
      if (aOnChunk)
        aOnChunk(chunk.Hash);
    } else
      state.Todo.append(i);
  }

  const TVXFetchSetup setup{fBaseUrls,      fClientName,        aFolder,
                            fOptions.Tries, fOptions.BackoffMs, aOnChunk};
  const auto workers =
      static_cast<size_t>(std::min<qsizetype>(fOptions.Parallel, state.Todo.size()));
  state.Replies.assign(workers, nullptr);
  std::vector<std::unique_ptr<QThread>> threads;
  // On every way out, the workers have ended before the state goes.
  const auto join = qScopeGuard([&] {
    {
      std::lock_guard lock(state.Lock);
      state.Stop(QString(), false);
    }
    for (const std::unique_ptr<QThread>& thread : threads)
      thread->wait();
  });
  for (size_t slot = 0; slot < workers; ++slot) {
    threads.emplace_back(QThread::create([&state, &setup, slot] {
      try {
        TVXFetchWorker(state, slot, setup).Run();
      } catch (...) {
        std::lock_guard lock(state.Lock);
        if (!state.Stopping) // else it is how the stop reached this worker
          state.Stop(ErrorMessageOf(std::current_exception()), false);
      }
      std::lock_guard lock(state.Lock);
      --state.Running;
      state.Changed.notify_all();
    }));
    threads.back()->setObjectName(QStringLiteral("TVXChunkFetcher.Fetch %1").arg(slot));
    {
      std::lock_guard lock(state.Lock);
      ++state.Running;
    }
    threads.back()->start();
  }

  TVXPaceCheck average = AverageCheck(fLimits);
  qint64 counted = 0;
  qint64 reported = -1;
  QElapsedTimer sinceReport;
  sinceReport.start();
  for (;;) {
    qint64 done = 0;
    bool stopping = false;
    {
      std::unique_lock lock(state.Lock);
      if (state.Changed.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                 [&] { return state.Running == 0; }))
        break;
      if (cancelled())
        state.Stop(QString(), true);
      done = state.BytesDone;
      stopping = state.Stopping;
    }
    if (stopping)
      continue;
    const qint64 received = state.BytesReceived;
    average.Add(received - counted);
    counted = received;
    average.Check();
    if (aProgress && done != reported && sinceReport.elapsed() >= kProgressMs) {
      aProgress(done);
      reported = done;
      sinceReport.restart();
    }
  }
  qint64 done = 0;
  {
    std::lock_guard lock(state.Lock);
    if (!state.Failure.isEmpty())
      throw EVXError(state.Failure);
    if (state.Cancelled)
      throw EVXError(QStringLiteral("Cancelled"));
    done = state.BytesDone;
  }
  if (aProgress)
    aProgress(done);
}

QByteArray FetchedChunkRead(const QString& aFolder, const TVXManifestChunk& aChunk) {
  const QString path = FetchedChunkPath(aFolder, aChunk.Hash);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (!file.exists())
      throw EVXError(ChunkDamagedText(aChunk.Hash));
    FileOpenFail(path, file.errorString());
  }
  // One byte more than the chunk shows a file too long.
  const QByteArray data = file.read(aChunk.Size + 1);
  if (file.error() != QFileDevice::NoError)
    throw EVXError(FileReadFailText(path, file.errorString()));
  if (!ChunkMatches(data, aChunk))
    throw EVXError(ChunkDamagedText(aChunk.Hash));
  return data;
}

bool FetchedChunkKept(const QString& aFolder, const TVXManifestChunk& aChunk) {
  const QString path = FetchedChunkPath(aFolder, aChunk.Hash);
  if (!QFileInfo::exists(path))
    return false;
  try {
    FetchedChunkRead(aFolder, aChunk);
    return true;
  } catch (const EVXError&) {
    QFile::remove(path);
    return false;
  }
}
