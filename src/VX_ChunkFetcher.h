#pragma once
// Chunks of a content store (VX_ChunkStore) fetched over HTTP into a folder,
// several at once, each checked before its name appears; what a repair
// (VX_Repair) then reads for the chunks an install lacks.
#include "VX_Manifest.h"
#include "VX_ServerAPI.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// How chunks are fetched; the defaults are the measured choice (bench/fetch.sh).
struct TVXChunkFetchOptions {
  // Requests at once, each over a connection of its own kept from request to
  // request. Each waits a round trip for its answer and then unpacks, checks
  // and writes its chunk: with 20 ms added to each request, 1, 2, 4 and 8 at
  // once fetched 1 MiB chunks at 32, 58, 96 and 136 MiB/s, and without, 8
  // went as fast as 4 on two cores. Each adds at most one chunk in memory.
  int Parallel = 8;
  // Per chunk and origin, for failures that may pass (MayPass of VX_Http, and
  // a stalled transfer), paused as TVXRetryPolicy says; a Retry-After of a
  // 429 or 503 lengthens the pause. An install makes hundreds of requests:
  // with 15 % of them failing, 4 tries lose one of 256 chunks in about one
  // install of eight (bench/faults.sh met it), 8 in fewer than one of ten
  // thousand.
  int Tries = 8;
  // The pause before the second try (TVXRetryPolicy::BackoffMs).
  int BackoffMs = 250;
};

// Told each chunk's hash once its file is in place; on the fetch's threads.
using TVXChunkArrived = std::function<void(const QByteArray& aHash)>;

class TVXChunkFetcher {
public:
  // aBaseUrl: the published folder's URL (ending with "/"), or several
  // separated by ";" (mirrors, tried in order for each chunk); a chunk's URL
  // is aBaseUrl + ChunkRelPath(hash). Only http and https; from https,
  // redirects only to https. aClientName is sent as the user agent.
  TVXChunkFetcher(const QString& aBaseUrl, const QString& aClientName,
                  const TVXServerLimits& aLimits = TVXServerLimits(),
                  const TVXChunkFetchOptions& aOptions = {});

  // Fetches every chunk of aChunks (one of the same hash once) into aFolder,
  // made if missing, as a file named by its hash in hex that holds its
  // unpacked bytes; each is checked (ChunkDecompress) before it is written
  // under a temporary name and renamed, so a file of that name is always a
  // whole, checked chunk. A chunk whose file is there already is not fetched
  // (FetchedChunkRead checks it when it is used).
  //
  // The calling thread blocks, and needs no event loop: the requests run on
  // threads of their own, Parallel at once, so that at most Parallel chunks
  // are in memory (each at most kVXChunkMax unpacked, plus what the server
  // sent). aProgress, when given, is called on the calling thread with the
  // unpacked bytes of the distinct chunks done so far (those found there
  // included), at most about 10 times a second and once at the end. aCancel,
  // when given and set, ends the fetch soon with "Cancelled": it is looked at
  // every 50 ms, every request is ended, and a chunk being written is finished.
  //
  // A failure that may pass is tried again after a pause, up to Tries times;
  // other statuses, 404 among them, and other failures are final at once.
  // A chunk whose fetch fails on one origin is fetched from the next. An
  // answer that is not the chunk (or is longer than the chunk can pack to,
  // cut off there) is fetched once more, asking caches to check with the
  // server; a second one raises "Chunk <hash in hex> is damaged on the
  // server". The first final failure stops every request and raises "Chunk
  // <hash in hex> could not be fetched: <why>" (the status, or the network's
  // error); the chunks done so far stay. Raises "Download too slow: ..." when
  // the whole fetch is slower than aLimits allow. aOnChunk, when given, is
  // told of each chunk in place (those found there first, on the calling
  // thread), so that its files can be rebuilt while the fetch goes on.
  void Fetch(const QList<TVXManifestChunk>& aChunks, const QString& aFolder,
             const std::function<void(qint64 aBytesDone)>& aProgress = {},
             const std::atomic<bool>* aCancel = nullptr, const TVXChunkArrived& aOnChunk = {});

private:
  QStringList fBaseUrls;
  QString fClientName;
  TVXServerLimits fLimits;
  TVXChunkFetchOptions fOptions;
};

// The bytes of the chunk fetched into aFolder, checked against its size and
// hash; raises "Chunk <hash> is damaged" (as ChunkDecompress words it) when
// its file is missing, short or different.
QByteArray FetchedChunkRead(const QString& aFolder, const TVXManifestChunk& aChunk);
// Whether aFolder holds the chunk whole; a file of its name that does not
// (a write a power cut tore) is removed, to be fetched again.
bool FetchedChunkKept(const QString& aFolder, const TVXManifestChunk& aChunk);
