#pragma once
// The program's one client of the update server: the file list from its REST
// API on a request thread of its own, and plain downloads by URL.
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
};

enum class TRESTRequestMethod { rmPOST, rmPUT, rmGET, rmDELETE, rmPATCH };

// The REST API's base address of this build: its origin is a build setting,
// the path is fixed. Ends with "/".
QString VXServerAddressDefault();

class TVXServerAPI {
public:
  // aServerAddress ends with "/"; aClientName is sent as the user agent.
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

  // Downloads aUrl, a file of aSize bytes, into aStream (an empty file or
  // memory buffer) on the calling thread. aOnProgress runs before the first
  // read, about once per MiB received or every quarter second while bytes
  // come, and at the end. A transfer that breaks
  // off is resumed with byte ranges, or started afresh (aStream emptied) where
  // the server has none, a few times. Raises when the URL or a redirect is not
  // http(s) (only https when the file list is), when the server cannot be
  // reached, on any status but 200, on a web page, on a size other than aSize,
  // and when the server is too slow; what aStream holds then is no file.
  // With aSha256 (32 bytes) the bytes are hashed as they arrive, and a file of
  // another SHA-256 raises once it is complete, before anyone reads it.
  // aCancel, when set, ends the download within 50 ms with "Cancelled";
  // aStream keeps what came.
  void FileGet(const QString& aUrl, QIODevice& aStream, const TVXDownloadProgressEvent& aOnProgress,
               qint64 aSize, const QByteArray& aSha256 = QByteArray(),
               const std::atomic<bool>* aCancel = nullptr);

  // Before any request, on the UI thread.
  void LimitsSet(const TVXServerLimits& aLimits);

private:
  struct TShared;

  void RequestAsync(TRESTRequestMethod aMethod, const QString& aResource,
                    TVXRequestDoneEvent aOnDone, TVXRequestFailEvent aOnFail);
  // One GET's body; raises on failure and on any status but 200, which
  // aStatus, when given, receives.
  static QByteArray Fetch(TShared& aShared, TRESTRequestMethod aMethod, const QString& aResource,
                          int* aStatus = nullptr);
  static void Request2(TShared& aShared, TRESTRequestMethod aMethod, const QString& aResource,
                       const TVXRequestDoneEvent& aOnDone, const TVXRequestFailEvent& aOnFail);

  QString fServerAddress;
  QString fClientName;
  TVXServerLimits fLimits;
  // The lock and the REST objects; request threads share them, so a request
  // still running when this client goes away finds them intact.
  std::shared_ptr<TShared> fShared;
};
