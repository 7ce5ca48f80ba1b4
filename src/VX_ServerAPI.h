#pragma once
// The program's one client of the update server: the file list from its REST
// API on a request thread of its own, and plain downloads by URL.
#include "VX_Http.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

// Runs on the UI thread with the response body.
using TVXRequestDoneEvent = std::function<void(const QString& aContent)>;
// Runs on the UI thread with the failure's message.
using TVXRequestFailEvent = std::function<void(const QString& aMessage)>;
// Runs on the downloading thread; it reads the stream's size itself.
using TVXDownloadProgressEvent = std::function<void()>;

// What a download is told besides its file, and what it tells back.
struct TVXDownloadOptions {
  // The validator (ETag, or Last-Modified) the bytes the stream holds already
  // came with: the download resumes after them while the server's file still
  // has it, and starts afresh from 0 when it does not.
  QByteArray Validator;
  // Runs on the downloading thread when an answer that starts the file from 0
  // names its validator (empty: none, or no byte ranges to resume with),
  // before the first of its bytes is written.
  std::function<void(const QByteArray& aValidator)> OnValidator;
  // Runs on the downloading thread with one line for each try again and each
  // change of origin ("Download interrupted (<why>), trying again in 3 s").
  std::function<void(const QString& aText)> OnNotice;
  // Set by another thread to stop the download (see FileGet).
  const std::atomic<bool>* Cancel = nullptr;
};

// One answer of ResourcesGet: the exact bytes of a 200 answer, or why none came.
struct TVXResource {
  QByteArray Content;
  QString Error;  // empty when the resource came
  int Status = 0; // the HTTP status; 0 when no answer came
};
// Runs on the UI thread with one answer per resource asked for, in order.
using TVXResourcesDoneEvent = std::function<void(const QList<TVXResource>& aResources)>;

// How long the server may take. Besides these, a REST call fails after 10 s
// of silence and a download when less than 16 KiB came in 15 s.
struct TVXServerLimits {
  // The whole of one REST call, however steadily its answer trickles in.
  int RequestDeadlineMs = 60000;
  // A download's average over each window of this length: a patch of 1 GiB
  // takes at most a day at this pace, not weeks.
  qint64 DownloadAverageMin = 16384; // bytes per second
  int DownloadAverageWindowMs = 120000;
  // A download's tries on one origin, for failures that may pass (MayPass,
  // and a stalled transfer).
  TVXRetryPolicy DownloadRetry;
  // Less than 16 KiB in this long is a stalled download.
  int DownloadStallMs = 15000;
};

// The player's texts for a REST call that failed: no server could be
// reached, each answered with a server error, or a web page came instead.
extern const char* const kVXUnreachableText;
extern const char* const kVXServerTroubleText; // "%1": the status
extern const char* const kVXWebPageText;

enum class TRESTRequestMethod { rmPOST, rmPUT, rmGET, rmDELETE, rmPATCH };

// The REST API's base address of this build: its origin is a build setting,
// the path is fixed. Ends with "/"; several (mirrors) are separated by ";".
QString VXServerAddressDefault();

class TVXServerAPI {
public:
  // aServerAddress ends with "/"; several, separated by ";", are origins
  // tried in order: every REST call's resources come from one of them, the
  // first that neither fails to answer nor answers with a server error (5xx,
  // 408, 429) after a couple of tries. aClientName is sent as the user agent.
  TVXServerAPI(const QString& aServerAddress, const QString& aClientName);
  // Does not wait for running requests: they are cancelled, and their
  // callbacks are dropped, so none runs once this returns. Call it on the UI thread.
  ~TVXServerAPI();
  TVXServerAPI(const TVXServerAPI&) = delete;
  TVXServerAPI& operator=(const TVXServerAPI&) = delete;

  // GET <address>fv_files on a self-freeing thread; returns at once. Exactly one
  // callback runs on the UI thread, except that an error raised by aOnDone is
  // handed to aOnFail after it. The UI thread must keep its event loop running
  // and never wait for the request.
  void FileListGet(TVXRequestDoneEvent aOnDone, TVXRequestFailEvent aOnFail);
  // GETs each of aResources below the address, one after the other on one
  // self-freeing thread (so a release and the list it covers are fetched
  // together), and hands every answer to aOnDone on the UI thread, failed
  // ones with their message. Same limits and rules as FileListGet.
  void ResourcesGet(const QStringList& aResources, TVXResourcesDoneEvent aOnDone);

  // Downloads aUrl, a file of aSize bytes, into aStream (a readable and
  // writable file or memory buffer, empty unless aOptions names the
  // validator of what it holds) on the calling thread. aOnProgress runs
  // before the first read, about once per MiB received or every quarter
  // second while bytes come, and at the end.
  // A failure that may pass (refused, reset or stalled connections, statuses
  // 408, 429 and 5xx) is tried again as aLimits' DownloadRetry says, each
  // try resumed with a byte range that names the file's first answer
  // (If-Range), or started afresh (aStream emptied) where the server has
  // none. Where the URL's origin is the one the last REST call came from, a
  // download that fails on it goes on from the other origins, from 0.
  // Raises when the URL or a redirect is not http(s) (only https when the
  // file list is), when the server cannot be reached, on a status but 200
  // and 206 that cannot pass, on a web page, on a size other than aSize, and
  // when the server is too slow; what aStream holds then is no file. With
  // aSha256 (32 bytes) the bytes are hashed as they arrive (those held
  // already first), and a file of another SHA-256 raises once it is
  // complete, before anyone reads it. aOptions.Cancel, when set, ends the
  // download within 50 ms with "Cancelled", pauses between tries included;
  // aStream keeps what came.
  void FileGet(const QString& aUrl, QIODevice& aStream, const TVXDownloadProgressEvent& aOnProgress,
               qint64 aSize, const QByteArray& aSha256 = QByteArray(),
               const TVXDownloadOptions& aOptions = {});

  // Before any request, on the UI thread.
  void LimitsSet(const TVXServerLimits& aLimits);

private:
  struct TShared;

  void RequestAsync(TRESTRequestMethod aMethod, const QString& aResource,
                    TVXRequestDoneEvent aOnDone, TVXRequestFailEvent aOnFail);
  // One GET's body from the origin at aBase, with a couple of tries for
  // failures that may pass; raises on failure and on any status but 200,
  // which aStatus, when given, receives.
  static QByteArray Fetch(TShared& aShared, const QString& aBase, TRESTRequestMethod aMethod,
                          const QString& aResource, int* aStatus = nullptr);
  // The answers for aResources, all from one origin: the first whose
  // answers show no failure of the server or the way to it.
  static QList<TVXResource> FetchAll(TShared& aShared, TRESTRequestMethod aMethod,
                                     const QStringList& aResources);
  static void Request2(TShared& aShared, TRESTRequestMethod aMethod, const QString& aResource,
                       const TVXRequestDoneEvent& aOnDone, const TVXRequestFailEvent& aOnFail);
  // aUrl, then the same path on every other origin when aUrl's origin is the
  // one the last REST call came from.
  QStringList MirrorUrls(const QString& aUrl) const;

  QStringList fAddresses;
  QString fClientName;
  TVXServerLimits fLimits;
  // The lock and the REST objects; request threads share them, so a request
  // still running when this client goes away finds them intact.
  std::shared_ptr<TShared> fShared;
};
