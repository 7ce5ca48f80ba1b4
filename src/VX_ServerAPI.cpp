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
// A REST call is tried a couple of times before its origin counts as failed.
const TVXRetryPolicy kRestRetry{3, 500, 5000};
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

const char* const kVXUnreachableText =
    "The update server cannot be reached (%1): check your internet connection, then press "
    "\"Version check\"";
const char* const kVXServerTroubleText =
    "The update server is having trouble (HTTP %1): try again later";
const char* const kVXWebPageText =
    "The network answered with a web page: sign in to your network, then press \"Version check\"";

QString VXServerAddressDefault() {
  QStringList addresses;
  for (const QString& origin :
       QString::fromUtf8(VXBuildServerOrigin()).split(QLatin1Char(';'), Qt::SkipEmptyParts))
    addresses << origin.trimmed() + QLatin1Char('/') + QLatin1String(kApiPath);
  return addresses.join(QLatin1Char(';'));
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
  // After a failed Execute: the network's error when no answer came
  // (NoError when one did, or the call was cut short by us), and the
  // pause an answer's Retry-After asked for.
  QNetworkReply::NetworkError NetworkError() const { return fNetworkError; }
  qint64 AskedMs() const { return fAskedMs; }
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
  QNetworkReply::NetworkError fNetworkError = QNetworkReply::NoError;
  qint64 fAskedMs = -1;
  QString fStatusText;
  QByteArray fBody;
  std::mutex fReplyCS;
  QPointer<QNetworkReply> fReply;
  bool fCancelled = false;
};

void TVXRESTRequest::Execute() {
  fStatusCode = 0;
  fNetworkError = QNetworkReply::NoError;
  fAskedMs = -1;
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
    if (!cancelled)
      fNetworkError = error;
    throw EVXError(reply->errorString());
  }
  fStatusCode = status.toInt();
  fAskedMs = RetryAfterMs(reply->rawHeader("Retry-After"));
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
  QStringList fAddresses; // set once, before any request
  // The origin the last REST call's answers came from.
  std::atomic<qsizetype> fServedBy{0};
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
    : fAddresses(aServerAddress.split(QLatin1Char(';'), Qt::SkipEmptyParts)),
      fClientName(aClientName), fShared(std::make_shared<TShared>()) {
  // A request to no origin fails as an empty address always has.
  if (fAddresses.isEmpty())
    fAddresses << QString();
  fShared->fAddresses = fAddresses;
  TVXRESTClient& client = fShared->fRESTClient;
  client.Accept = "application/json";
  client.AcceptCharset = "UTF-8";
  client.AcceptEncoding = "identity";
  client.BaseURL = fAddresses.first();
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
  DetachedThreadStart(QStringLiteral("TVXServerAPI.ResourcesGet"), [shared = fShared, aResources,
                                                                    onDone = std::move(aOnDone)] {
    const QList<TVXResource> answers = FetchAll(*shared, TRESTRequestMethod::rmGET, aResources);
    try {
      UIThreadRun(shared->fClosed, [&] { onDone(answers); });
    } catch (...) {
      // Raised by the callback: it ends this thread and nothing else.
    }
  });
}

void TVXServerAPI::RequestAsync(TRESTRequestMethod aMethod, const QString& aResource,
                                TVXRequestDoneEvent aOnDone, TVXRequestFailEvent aOnFail) {
  DetachedThreadStart(QStringLiteral("TVXServerAPI.RequestAsync (%1)").arg(aResource),
                      [shared = fShared, aMethod, aResource, onDone = std::move(aOnDone),
                       onFail = std::move(aOnFail)] {
                        try {
                          Request2(*shared, aMethod, aResource, onDone, onFail);
                        } catch (...) {
                          // Raised by the fail callback: it ends this thread and nothing else.
                        }
                      });
}

namespace {

// Failures of the way to the server, which the player's connection may cause.
bool Unreachable(QNetworkReply::NetworkError aError) {
  return MayPass(aError) || aError == QNetworkReply::HostNotFoundError ||
         aError == QNetworkReply::UnknownNetworkError ||
         aError == QNetworkReply::ProxyNotFoundError;
}

// A REST answer that failed in a way another origin may not: no answer, or
// a server error.
bool OriginFailed(const TVXResource& aAnswer) {
  return !aAnswer.Error.isEmpty() && (aAnswer.Status == 0 || MayPass(aAnswer.Status));
}

} // namespace

QByteArray TVXServerAPI::Fetch(TShared& aShared, const QString& aBase, TRESTRequestMethod aMethod,
                               const QString& aResource, int* aStatus) {
  TVXRetries retries(kRestRetry);
  for (;;) {
    int statusCode = 0;
    QString statusText;
    QByteArray body;
    QString why;
    bool mayPass = false;
    bool unreachable = false;
    qint64 asked = -1;
    {
      std::lock_guard lock(aShared.fRestCS);
      TVXRESTRequest& request = aShared.fRESTRequest;
      aShared.fRESTClient.BaseURL = aBase;
      request.Method = aMethod;
      request.Resource = aResource;
      request.Params.clear();
      try {
        request.Execute();
      } catch (const EVXError& error) {
        why = error.Message();
        mayPass = MayPass(request.NetworkError());
        unreachable = Unreachable(request.NetworkError());
      }
      statusCode = request.StatusCode();
      statusText = request.StatusText();
      body = request.Body();
      asked = request.AskedMs();
    }
    if (aStatus != nullptr)
      *aStatus = statusCode;
    if (why.isEmpty() && statusCode == 200)
      return body;
    if (why.isEmpty())
      why = QStringLiteral("Bad reply code %1 - %2").arg(QString::number(statusCode), statusText);
    if (statusCode != 0)
      mayPass = MayPass(statusCode);
    if (unreachable)
      why = QString::fromLatin1(kVXUnreachableText).arg(why);
    if (!mayPass || aShared.fClosed)
      throw EVXError(why);
    qint64 pause = 0;
    try {
      pause = retries.Next(why, asked);
    } catch (const EVXError&) {
      throw EVXError(why);
    }
    QThread::msleep(static_cast<unsigned long>(pause));
  }
}

QList<TVXResource> TVXServerAPI::FetchAll(TShared& aShared, TRESTRequestMethod aMethod,
                                          const QStringList& aResources) {
  QList<TVXResource> answers;
  for (qsizetype origin = 0; origin < aShared.fAddresses.size(); ++origin) {
    answers.clear();
    for (const QString& resource : aResources) {
      TVXResource answer;
      try {
        answer.Content =
            Fetch(aShared, aShared.fAddresses[origin], aMethod, resource, &answer.Status);
      } catch (...) {
        answer.Error = ErrorMessageOf(std::current_exception());
      }
      answers.append(answer);
    }
    // The list and the release that covers it never come from two origins.
    if (std::none_of(answers.cbegin(), answers.cend(), OriginFailed) || aShared.fClosed) {
      aShared.fServedBy = origin;
      return answers;
    }
  }
  // Every origin failed: a server error says what the player can do.
  for (TVXResource& answer : answers)
    if (answer.Status != 0 && MayPass(answer.Status))
      answer.Error = QString::fromLatin1(kVXServerTroubleText).arg(answer.Status);
  return answers;
}

void TVXServerAPI::Request2(TShared& aShared, TRESTRequestMethod aMethod, const QString& aResource,
                            const TVXRequestDoneEvent& aOnDone,
                            const TVXRequestFailEvent& aOnFail) {
  try {
    const TVXResource answer = FetchAll(aShared, aMethod, {aResource}).first();
    if (!answer.Error.isEmpty())
      throw EVXError(answer.Error);
    const QString resContent = QString::fromUtf8(answer.Content);
    UIThreadRun(aShared.fClosed, [&] { aOnDone(resContent); });
  } catch (...) {
    const QString message = ErrorMessageOf(std::current_exception());
    UIThreadRun(aShared.fClosed, [&] { aOnFail(message); });
  }
}

namespace {

// Empties a stream for a fresh start: files and memory buffers, the two kinds
// downloads are written to. False when it could not.
bool StreamRestart(QIODevice& aStream) {
  if (auto* file = qobject_cast<QFileDevice*>(&aStream))
    return file->resize(0) && file->seek(0);
  if (auto* buffer = qobject_cast<QBuffer*>(&aStream)) {
    buffer->buffer().clear();
    return buffer->seek(0);
  }
  return false;
}

// Why one try of a download ended without the whole file, when that may pass.
struct TVXTryFailure {
  QString Why;
  qint64 AskedMs = -1; // the pause the server asked for
};

// "3", "0.5": a pause in seconds as the log shows it, never below 0.1.
QString SecondsText(qint64 aMs) {
  return QString::number(double(std::max<qint64>(aMs, 100)) / 1000.0, 'g', 2);
}

// One download from one URL with its tries: the state kept between them.
class TVXDownload {
public:
  TVXDownload(const QString& aClientName, const QUrl& aUrl, bool aSecureOnly, QIODevice& aStream,
              qint64 aSize, const TVXDownloadProgressEvent& aOnProgress, const QByteArray& aSha256,
              const TVXServerLimits& aLimits, const TVXDownloadOptions& aOptions)
      : fClientName(aClientName), fUrl(aUrl), fSecureOnly(aSecureOnly), fStream(aStream),
        fSize(aSize), fOnProgress(aOnProgress), fBuffer(kReadBufferSize), fSha256(aSha256),
        fLimits(aLimits), fOptions(aOptions), fAverage(AverageCheck(aLimits)),
        fStall(StallCheck(aLimits.DownloadStallMs)) {
    fSinceReport.start();
    InternetSetUp(fInternet);
    if (!fSha256.isEmpty())
      fHash = std::make_unique<TVXSha256>();
  }

  void Run() {
    if (fStream.size() > 0)
      Resume();
    TVXRetries retries(fLimits.DownloadRetry);
    while (fStream.size() < fSize) {
      const std::optional<TVXTryFailure> failure = Attempt();
      if (!failure)
        continue;
      const qint64 pause = retries.Next(failure->Why, failure->AskedMs);
      if (fOptions.OnNotice)
        fOptions.OnNotice(QStringLiteral("Download interrupted (%1), trying again in %2 s")
                              .arg(failure->Why, SecondsText(pause)));
      PauseCancellable(pause, fOptions.Cancel);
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

  bool StreamFailed() const { return fStreamFailed; }

private:
  // The stream holds the file's first bytes from an earlier run: they are
  // hashed, and the rest is asked for with their validator.
  void Resume() {
    fValidator = fOptions.Validator;
    fRanges = true;
    if (!fStream.seek(0))
      StreamFail();
    for (qint64 done = 0; done < fStream.size();) {
      const qint64 read = fStream.read(fBuffer.data(), kReadBufferSize);
      if (read <= 0)
        StreamFail();
      if (fHash)
        fHash->Add(fBuffer.data(), read);
      done += read;
    }
    if (!fStream.seek(fStream.size()))
      StreamFail();
    fMark = (fStream.size() / kProgressStep + 1) * kProgressStep;
    fOnProgress();
  }

  // One request for what the stream lacks; nothing when it brought all, the
  // failure when it broke off in a way that may pass. Raises on the others.
  std::optional<TVXTryFailure> Attempt() {
    fStall = StallCheck(fLimits.DownloadStallMs);
    try {
      const qint64 held = fStream.size();
      const std::unique_ptr<QNetworkReply> reply = Open(held);
      if (std::optional<TVXTryFailure> failure = AnswerCheck(*reply, held))
        return failure;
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
          StreamFail();
        if (fHash)
          fHash->Add(fBuffer.data(), read);
      } while (read > 0);
      if (fStream.size() == fSize)
        return std::nullopt;
      if (reply->error() != QNetworkReply::NoError && !MayPass(reply->error()))
        throw EVXError(reply->errorString());
      return TVXTryFailure{QStringLiteral("Download incomplete: %1 of %2 bytes received")
                               .arg(fStream.size())
                               .arg(fSize)};
    } catch (const EVXError& error) {
      // A stalled transfer may pass; one too slow on average does not.
      if (!fStall.Tripped())
        throw;
      return TVXTryFailure{error.Message()};
    }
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

  // Judges the answer's head: the failure when it may pass; raises when
  // the answer is not the listed file.
  std::optional<TVXTryFailure> AnswerCheck(QNetworkReply& aReply, qint64 aHeld) {
    const QVariant status = aReply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      if (!MayPass(aReply.error()))
        throw EVXError(aReply.errorString());
      return TVXTryFailure{aReply.errorString()};
    }
    const int code = status.toInt();
    const bool partial = aHeld > 0 && code == 206;
    if (code != 200 && !partial) {
      if (!MayPass(code))
        throw EVXError(ReplyCodeText(aReply));
      return TVXTryFailure{ReplyCodeText(aReply), RetryAfterMs(aReply.rawHeader("Retry-After"))};
    }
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
    if (!partial && fOptions.OnValidator)
      fOptions.OnValidator(fRanges ? fValidator : QByteArray());
    return std::nullopt;
  }

  void Restart() {
    fStreamFailed = !StreamRestart(fStream);
    if (fStreamFailed)
      StreamFail();
    fMark = 0;
    if (fHash)
      fHash->Reset();
  }

  [[noreturn]] void StreamFail() {
    fStreamFailed = true;
    throw EVXError(QStringLiteral("Stream write error"));
  }

  // Until aReady holds or the transfer has ended; raises when the server is too slow.
  void WaitFor(QNetworkReply& aReply, const std::function<bool()>& aReady) {
    ReplyWait(aReply, aReady, {&fAverage, &fStall}, fOptions.Cancel);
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
  bool fRanges = false;             // the server offered byte ranges
  bool fStreamFailed = false;       // the stream refused a write: no origin can help
  QByteArray fValidator;            // the file's ETag or date, to resume only the same file
  const QByteArray fSha256;         // empty: the download is not checked
  std::unique_ptr<TVXSha256> fHash; // of the bytes written so far
  const TVXServerLimits& fLimits;
  const TVXDownloadOptions& fOptions;
  TVXPaceCheck fAverage;
  TVXPaceCheck fStall;
  QElapsedTimer fSinceReport;
};

} // namespace

QStringList TVXServerAPI::MirrorUrls(const QString& aUrl) const {
  const QUrl url(aUrl);
  const QString origin = OriginOf(url);
  QStringList origins;
  for (const QString& address : fAddresses)
    origins << OriginOf(QUrl(address));
  if (!origins.contains(origin))
    return {aUrl};
  // The origin that served the list first, then the others in their order.
  const QString servedBy = origins.value(fShared->fServedBy);
  origins.removeAll(servedBy);
  origins.prepend(servedBy);
  QStringList urls{aUrl};
  for (const QString& other : std::as_const(origins)) {
    if (other == origin)
      continue;
    QUrl mirror(other);
    mirror.setPath(url.path(QUrl::FullyEncoded), QUrl::StrictMode);
    mirror.setQuery(url.query(QUrl::FullyEncoded), QUrl::StrictMode);
    urls << mirror.toString(QUrl::FullyEncoded);
  }
  return urls;
}

void TVXServerAPI::FileGet(const QString& aUrl, QIODevice& aStream,
                           const TVXDownloadProgressEvent& aOnProgress, qint64 aSize,
                           const QByteArray& aSha256, const TVXDownloadOptions& aOptions) {
  VXAssert(aStream.size() == 0 || !aOptions.Validator.isEmpty(), QString(), "VX_ServerAPI", 151);
  const QString listAddress = fAddresses.value(fShared->fServedBy);
  const bool secureOnly = listAddress.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
  const QString refusal = UrlRefusal(QUrl(aUrl), secureOnly);
  if (!refusal.isEmpty())
    throw EVXError(QStringLiteral("Download URL \"%1\" refused - %2").arg(aUrl, refusal));
  const QStringList urls = MirrorUrls(aUrl);
  TVXDownloadOptions options = aOptions;
  for (qsizetype i = 0;; ++i) {
    TVXDownload download(fClientName, QUrl(urls[i]), secureOnly, aStream, aSize, aOnProgress,
                         aSha256, fLimits, options);
    try {
      download.Run();
      return;
    } catch (const EVXError& error) {
      if (i + 1 == urls.size() || download.StreamFailed() ||
          (options.Cancel != nullptr && *options.Cancel))
        throw;
      // Another origin's file has another validator: it comes from 0.
      if (!StreamRestart(aStream))
        throw EVXError(QStringLiteral("Stream write error"));
      options.Validator.clear();
      if (options.OnNotice)
        options.OnNotice(
            QStringLiteral("Download from %1 failed (%2), going on from %3")
                .arg(OriginOf(QUrl(urls[i])), error.Message(), OriginOf(QUrl(urls[i + 1]))));
    }
  }
}
