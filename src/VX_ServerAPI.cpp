#include "VX_ServerAPI.h"

#include "VX_BuildSettings.h"

#include "VX_Error.h"
#include "VX_Http.h"
#include "VX_Release.h"
#include "VX_UISync.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDevice>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace {

const char* const kApiPath = "index.php/apps/reruvudevize/api/1.0/";
const int kRequestTimeout = 10000; // ms
const qint64 kReadBufferSize = 2097152;
const qint64 kProgressStep = 1048576;
// A slow line still shows its pace this often.
const qint64 kProgressMs = 250;
// A download that breaks off is resumed this many times at most.
const int kDownloadRetries = 3;
// A REST answer is held whole in memory; the largest the program takes is
// that of the largest file list it reads.
const qint64 kReplySizeMax = 16 * 1048576;

const char* MethodVerb(TRESTRequestMethod aMethod) {
  switch (aMethod) {
  case TRESTRequestMethod::rmPOST:
    return "POST";
  case TRESTRequestMethod::rmPUT:
    return "PUT";
  case TRESTRequestMethod::rmGET:
    return "GET";
  case TRESTRequestMethod::rmDELETE:
    return "DELETE";
  case TRESTRequestMethod::rmPATCH:
    return "PATCH";
  }
  return "GET";
}

} // namespace

QString VXServerAddressDefault() {
  return QString::fromUtf8(VXBuildServerOrigin()) + QLatin1Char('/') + QLatin1String(kApiPath);
}

// The connection settings every REST call is made with.
struct TVXRESTClient {
  QByteArray Accept;
  QByteArray AcceptCharset;
  QByteArray AcceptEncoding;
  QString BaseURL;
  QByteArray ContentType;
  bool HandleRedirects = false;
  QString UserAgent;
};

// The one request object, set up anew and executed by each REST call. It is
// used under the client's lock only; Cancel may come from any thread.
class TVXRESTRequest {
public:
  TRESTRequestMethod Method = TRESTRequestMethod::rmGET;
  QString Resource;
  QUrlQuery Params;
  QByteArray Accept;
  QByteArray AcceptCharset;
  TVXRESTClient* Client = nullptr;
  int Timeout = 0;              // ms of silence
  std::atomic<int> Deadline{0}; // ms for the whole call; set from any thread

  int StatusCode() const { return fStatusCode; }
  QString StatusText() const { return fStatusText; }
  QString Content() const { return QString::fromUtf8(fBody); }
  // The answer's exact bytes, for what is signed.
  QByteArray Body() const { return fBody; }

  // Blocks until the answer is complete, the time-out has passed or the
  // transfer failed. A failure, and any status of 500 or more, raises.
  void Execute();
  // Ends a running Execute with an error, and makes every later one fail at once.
  void Cancel();

private:
  int fStatusCode = 0;
  QString fStatusText;
  QByteArray fBody;
  std::mutex fReplyCS;
  QPointer<QNetworkReply> fReply;
  bool fCancelled = false;
};

void TVXRESTRequest::Execute() {
  fStatusCode = 0;
  fStatusText.clear();
  fBody.clear();

  QUrl url(Client->BaseURL + Resource);
  if (!Params.isEmpty())
    url.setQuery(Params);
  QNetworkRequest request(url);
  RequestSetUp(request, Client->UserAgent, Timeout);
  request.setRawHeader("Accept", Accept.isEmpty() ? Client->Accept : Accept);
  request.setRawHeader("Accept-Charset",
                       AcceptCharset.isEmpty() ? Client->AcceptCharset : AcceptCharset);
  // Set by hand, so the network stack neither asks for nor unpacks compressed answers.
  request.setRawHeader("Accept-Encoding", Client->AcceptEncoding);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       Client->HandleRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                               : QNetworkRequest::ManualRedirectPolicy);

  QNetworkAccessManager manager;
  InternetSetUp(manager);
  std::unique_ptr<QNetworkReply> reply;
  {
    std::lock_guard lock(fReplyCS);
    if (fCancelled)
      throw EVXError(QStringLiteral("Operation canceled"));
    if (Method == TRESTRequestMethod::rmGET) {
      reply.reset(manager.get(request));
    } else {
      request.setHeader(QNetworkRequest::ContentTypeHeader, Client->ContentType);
      reply.reset(manager.sendCustomRequest(request, MethodVerb(Method), QByteArray()));
    }
    fReply = reply.get();
  }
  struct TForget {
    TVXRESTRequest* fOwner;
    ~TForget() {
      std::lock_guard lock(fOwner->fReplyCS);
      fOwner->fReply = nullptr;
    }
  } forget{this};

  // An answer beyond the limit is cut off as it arrives, not read to its end.
  bool tooLarge = false;
  QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                   [&](qint64 aReceived, qint64 aTotal) {
                     if (!tooLarge && (aReceived > kReplySizeMax || aTotal > kReplySizeMax)) {
                       tooLarge = true;
                       reply->abort();
                     }
                   });
  // Silence alone is timed out by the transfer time-out; an answer that
  // trickles in is cut off here.
  bool overdue = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&] {
    overdue = true;
    reply->abort();
  });
  if (!reply->isFinished()) {
    deadline.start(Deadline.load());
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }
  bool cancelled = false;
  {
    std::lock_guard lock(fReplyCS);
    cancelled = fCancelled;
  }

  if (tooLarge)
    throw EVXError(QStringLiteral("Reply larger than %1 bytes").arg(kReplySizeMax));
  if (overdue)
    throw EVXError(QStringLiteral("Request to %1 did not complete within %2 s")
                       .arg(url.toDisplayString())
                       .arg(Deadline.load() / 1000.0));
  const QNetworkReply::NetworkError error = reply->error();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A complete exchange is one with a status and no failure below HTTP (the
  // network stack files statuses of 400 and more as errors of their own kinds,
  // 407 among the proxy ones).
  const bool answered =
      status.isValid() &&
      (error == QNetworkReply::NoError || error >= QNetworkReply::ContentAccessDenied ||
       error == QNetworkReply::ProxyAuthenticationRequiredError);
  if (!answered) {
    if (error == QNetworkReply::OperationCanceledError && !cancelled)
      throw EVXError(QStringLiteral("Request to %1 timed out after %2 ms")
                         .arg(url.toDisplayString())
                         .arg(Timeout));
    throw EVXError(reply->errorString());
  }
  fStatusCode = status.toInt();
  fStatusText = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  if (fStatusCode >= 500)
    throw EVXError(reply->errorString());
  fBody = reply->readAll();
}

void TVXRESTRequest::Cancel() {
  std::lock_guard lock(fReplyCS);
  fCancelled = true;
  if (fReply)
    QMetaObject::invokeMethod(fReply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
}

// Destroyed in reverse order: the request, then the client, then the lock.
struct TVXServerAPI::TShared {
  std::atomic<bool> fClosed{false};
  std::mutex fRestCS;
  TVXRESTClient fRESTClient;
  TVXRESTRequest fRESTRequest;
};

namespace {

// Runs aAction on the UI thread and waits for it; an error it raises is raised
// here. Once the client is closed, it runs nothing: the owners of the callbacks
// may be gone. The check is made on the UI thread, where the client is destroyed.
void UIThreadRun(const std::atomic<bool>& aClosed, const std::function<void()>& aAction) {
  if (aClosed)
    return;
  SyncToUI([&] {
    if (!aClosed)
      aAction();
  });
}

} // namespace

TVXServerAPI::TVXServerAPI(const QString& aServerAddress, const QString& aClientName)
    : fServerAddress(aServerAddress), fClientName(aClientName),
      fShared(std::make_shared<TShared>()) {
  TVXRESTClient& client = fShared->fRESTClient;
  client.Accept = "application/json";
  client.AcceptCharset = "UTF-8";
  client.AcceptEncoding = "identity";
  client.BaseURL = aServerAddress;
  client.ContentType = "application/x-www-form-urlencoded";
  client.HandleRedirects = true;
  client.UserAgent = aClientName;

  TVXRESTRequest& request = fShared->fRESTRequest;
  request.Accept = "application/json";
  request.AcceptCharset = "UTF-8";
  request.Client = &client;
  request.Timeout = kRequestTimeout;
  request.Deadline = fLimits.RequestDeadlineMs;
}

void TVXServerAPI::LimitsSet(const TVXServerLimits& aLimits) {
  fLimits = aLimits;
  fShared->fRESTRequest.Deadline = aLimits.RequestDeadlineMs;
}

TVXServerAPI::~TVXServerAPI() {
  fShared->fClosed = true;
  fShared->fRESTRequest.Cancel();
}

void TVXServerAPI::FileListGet(TVXRequestDoneEvent aOnDone, TVXRequestFailEvent aOnFail) {
  RequestAsync(TRESTRequestMethod::rmGET, QStringLiteral("fv_files"), std::move(aOnDone),
               std::move(aOnFail));
}

void TVXServerAPI::ResourcesGet(const QStringList& aResources, TVXResourcesDoneEvent aOnDone) {
  QThread* thread = QThread::create([shared = fShared, aResources, onDone = std::move(aOnDone)] {
    QList<TVXResource> answers;
    for (const QString& resource : aResources) {
      TVXResource answer;
      try {
        answer.Content = Fetch(*shared, TRESTRequestMethod::rmGET, resource, &answer.Status);
      } catch (...) {
        answer.Error = ErrorMessageOf(std::current_exception());
      }
      answers.append(answer);
    }
    try {
      UIThreadRun(shared->fClosed, [&] { onDone(answers); });
    } catch (...) {
      // Raised by the callback: it ends this thread and nothing else.
    }
  });
  thread->setObjectName(QStringLiteral("TVXServerAPI.ResourcesGet"));
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

void TVXServerAPI::RequestAsync(TRESTRequestMethod aMethod, const QString& aResource,
                                TVXRequestDoneEvent aOnDone, TVXRequestFailEvent aOnFail) {
  QThread* thread = QThread::create([shared = fShared, aMethod, aResource,
                                     onDone = std::move(aOnDone), onFail = std::move(aOnFail)] {
    try {
      Request2(*shared, aMethod, aResource, onDone, onFail);
    } catch (...) {
      // Raised by the fail callback: it ends this thread and nothing else.
    }
  });
  thread->setObjectName(QStringLiteral("TVXServerAPI.RequestAsync (%1)").arg(aResource));
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

QByteArray TVXServerAPI::Fetch(TShared& aShared, TRESTRequestMethod aMethod,
                               const QString& aResource, int* aStatus) {
  int statusCode = 0;
  QString statusText;
  QByteArray body;
  {
    std::lock_guard lock(aShared.fRestCS);
    TVXRESTRequest& request = aShared.fRESTRequest;
    request.Method = aMethod;
    request.Resource = aResource;
    request.Params.clear();
    request.Execute();
    statusCode = request.StatusCode();
    statusText = request.StatusText();
    body = request.Body();
  }
  if (aStatus != nullptr)
    *aStatus = statusCode;
  if (statusCode != 200)
    throw EVXError(
        QStringLiteral("Bad reply code %1 - %2").arg(QString::number(statusCode), statusText));
  return body;
}

void TVXServerAPI::Request2(TShared& aShared, TRESTRequestMethod aMethod, const QString& aResource,
                            const TVXRequestDoneEvent& aOnDone,
                            const TVXRequestFailEvent& aOnFail) {
  try {
    const QString resContent = QString::fromUtf8(Fetch(aShared, aMethod, aResource));
    UIThreadRun(aShared.fClosed, [&] { aOnDone(resContent); });
  } catch (...) {
    const QString message = ErrorMessageOf(std::current_exception());
    UIThreadRun(aShared.fClosed, [&] { aOnFail(message); });
  }
}

namespace {

// Empties a stream for a fresh start: files and memory buffers, the two kinds
// downloads are written to.
void StreamRestart(QIODevice& aStream) {
  bool done = false;
  if (auto* file = qobject_cast<QFileDevice*>(&aStream))
    done = file->resize(0) && file->seek(0);
  else if (auto* buffer = qobject_cast<QBuffer*>(&aStream)) {
    buffer->buffer().clear();
    done = buffer->seek(0);
  }
  if (!done)
    throw EVXError(QStringLiteral("Stream write error"));
}

// One download with its resumptions: the state kept between its attempts.
class TVXDownload {
public:
  TVXDownload(const QString& aClientName, const QUrl& aUrl, bool aSecureOnly, QIODevice& aStream,
              qint64 aSize, const TVXDownloadProgressEvent& aOnProgress, const QByteArray& aSha256,
              const TVXServerLimits& aLimits, const std::atomic<bool>* aCancel)
      : fClientName(aClientName), fUrl(aUrl), fSecureOnly(aSecureOnly), fStream(aStream),
        fSize(aSize), fOnProgress(aOnProgress), fBuffer(kReadBufferSize), fSha256(aSha256),
        fAverage(AverageCheck(aLimits)), fCancel(aCancel) {
    fSinceReport.start();
    InternetSetUp(fInternet);
    if (!fSha256.isEmpty())
      fHash = std::make_unique<TVXSha256>();
  }

  void Run() {
    for (int retries = 0; !Attempt(); ++retries) {
      fRetrying = true;
      if (retries == kDownloadRetries)
        throw EVXError(QStringLiteral("Download incomplete: %1 of %2 bytes received")
                           .arg(fStream.size())
                           .arg(fSize));
      if (!fRanges)
        Restart();
      // A connection that broke is never taken again.
      fInternet.clearConnectionCache();
    }
    // Every byte written was hashed as it came, resumed pieces included.
    if (fHash && fHash->Result() != fSha256)
      throw EVXError(QLatin1String(kVXReleaseMismatch));
    fOnProgress();
  }

private:
  // Whether the file is complete; false when the transfer broke off.
  bool Attempt() {
    const qint64 held = fStream.size();
    const std::unique_ptr<QNetworkReply> reply = Open(held);
    if (!AnswerCheck(*reply, held))
      return false;
    qint64 read = 0;
    do {
      WaitFor(*reply, [&] { return reply->bytesAvailable() > 0; });
      // At most one call per pass: reads of more than 1 MiB leave the mark behind.
      const bool marked = fStream.size() >= fMark;
      if (marked || (read > 0 && fSinceReport.hasExpired(kProgressMs))) {
        fOnProgress();
        if (marked)
          fMark += kProgressStep;
        fSinceReport.restart();
      }
      read = std::max<qint64>(reply->read(fBuffer.data(), kReadBufferSize), 0);
      fStall.Add(read);
      fAverage.Add(read);
      if (fStream.size() + read > fSize)
        throw EVXError(QStringLiteral("Download larger than the listed %1 bytes").arg(fSize));
      if (read > 0 && fStream.write(fBuffer.data(), read) != read)
        throw EVXError(QStringLiteral("Stream write error"));
      if (fHash)
        fHash->Add(fBuffer.data(), read);
    } while (read > 0);
    return fStream.size() == fSize;
  }

  // Sends the request, following redirects ourselves so each target is
  // judged, and returns once the final answer's head (or its failure) is in.
  std::unique_ptr<QNetworkReply> Open(qint64 aHeld) {
    QUrl current = fUrl;
    for (int hops = 0;; ++hops) {
      QNetworkRequest request(current);
      RequestSetUp(request, fClientName, 0);
      request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::ManualRedirectPolicy);
      // Offsets and sizes count the file's own bytes, never a compressed form.
      request.setRawHeader("Accept-Encoding", "identity");
      if (aHeld > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(aHeld) + "-");
        // A file changed since comes whole instead of as a mismatched rest.
        if (!fValidator.isEmpty())
          request.setRawHeader("If-Range", fValidator);
      }
      std::unique_ptr<QNetworkReply> reply(fInternet.get(request));
      reply->setReadBufferSize(kVXReplyBufferSize);
      WaitFor(*reply,
              [&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); });
      const std::optional<QUrl> target = RedirectTarget(*reply, current, hops, fSecureOnly);
      if (!target)
        return reply;
      current = *target;
    }
  }

  // Judges the answer's head. False when none came on a retry; raises
  // when the answer is not the listed file.
  bool AnswerCheck(QNetworkReply& aReply, qint64 aHeld) {
    const QVariant status = aReply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      if (!fRetrying)
        throw EVXError(aReply.errorString());
      return false;
    }
    const int code = status.toInt();
    const bool partial = aHeld > 0 && code == 206;
    if (code != 200 && !partial)
      throw EVXError(ReplyCodeText(aReply));
    const QString page = WebPageRefusal(aReply);
    if (!page.isEmpty())
      throw EVXError(page);

    qint64 announced = -1;
    if (partial) {
      // "bytes <first>-<last>/<total>": the rest must start where ours ends.
      static const QRegularExpression kRange(QStringLiteral("^bytes (\\d+)-\\d+/(\\d+)$"));
      const QString range = QString::fromLatin1(aReply.rawHeader("Content-Range"));
      const QRegularExpressionMatch match = kRange.match(range);
      if (!match.hasMatch() || match.captured(1).toLongLong() != aHeld)
        throw EVXError(QStringLiteral("Bad Content-Range \"%1\"").arg(range));
      announced = match.captured(2).toLongLong();
    } else {
      if (aHeld > 0)
        Restart();
      const QVariant length = aReply.header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid())
        announced = length.toLongLong();
      fRanges = aReply.rawHeader("Accept-Ranges").toLower().contains("bytes");
      const QByteArray tag = aReply.rawHeader("ETag");
      fValidator =
          !tag.isEmpty() && !tag.startsWith("W/") ? tag : aReply.rawHeader("Last-Modified");
    }
    if (announced >= 0 && announced != fSize)
      throw EVXError(QStringLiteral("Server announces %1 bytes instead of the listed %2")
                         .arg(announced)
                         .arg(fSize));
    return true;
  }

  void Restart() {
    StreamRestart(fStream);
    fMark = 0;
    if (fHash)
      fHash->Reset();
  }

  // Until aReady holds or the transfer has ended; raises when the server is too slow.
  void WaitFor(QNetworkReply& aReply, const std::function<bool()>& aReady) {
    ReplyWait(aReply, aReady, {&fAverage, &fStall}, fCancel);
  }

  const QString& fClientName;
  const QUrl fUrl;
  const bool fSecureOnly;
  QIODevice& fStream;
  const qint64 fSize;
  const TVXDownloadProgressEvent& fOnProgress;
  std::vector<char> fBuffer;
  QNetworkAccessManager fInternet;
  qint64 fMark = 0;
  bool fRetrying = false;
  bool fRanges = false;             // the server offered byte ranges
  QByteArray fValidator;            // the file's ETag or date, to resume only the same file
  const QByteArray fSha256;         // empty: the download is not checked
  std::unique_ptr<TVXSha256> fHash; // of the bytes written so far
  TVXPaceCheck fAverage;
  TVXPaceCheck fStall = StallCheck();
  const std::atomic<bool>* fCancel;
  QElapsedTimer fSinceReport;
};

} // namespace

void TVXServerAPI::FileGet(const QString& aUrl, QIODevice& aStream,
                           const TVXDownloadProgressEvent& aOnProgress, qint64 aSize,
                           const QByteArray& aSha256, const std::atomic<bool>* aCancel) {
  VXAssert(aStream.size() == 0, QString(), "VX_ServerAPI", 151);
  const QUrl url(aUrl);
  const bool secureOnly = fServerAddress.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
  const QString refusal = UrlRefusal(url, secureOnly);
  if (!refusal.isEmpty())
    throw EVXError(QStringLiteral("Download URL \"%1\" refused - %2").arg(aUrl, refusal));
  TVXDownload(fClientName, url, secureOnly, aStream, aSize, aOnProgress, aSha256, fLimits, aCancel)
      .Run();
}
