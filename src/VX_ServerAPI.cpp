#include "VX_ServerAPI.h"

#include "VX_Error.h"
#include "VX_UISync.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace {

const char* const kApiPath = "index.php/apps/reruvudevize/api/1.0/";
const int kRequestTimeout = 10000; // ms
const qint64 kReadBufferSize = 2097152;
const qint64 kProgressStep = 1048576;
// An inactivity limit for downloads, so a stalled server cannot hold the
// patcher forever; the short content then tells the caller.
const int kDownloadTimeout = 30000; // ms

// The system's proxy settings, except that this machine is always reached directly.
class TVXProxyFactory : public QNetworkProxyFactory {
public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& aQuery) override {
    const QString host = aQuery.peerHostName();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        QHostAddress(host).isLoopback())
      return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return systemProxyForQuery(aQuery);
  }
};

void InternetSetUp(QNetworkAccessManager& aManager) {
  aManager.setProxyFactory(new TVXProxyFactory);
}

// Never towards a less safe scheme; HTTP/1.1 so that replies carry their status text.
void RequestSetUp(QNetworkRequest& aRequest, const QString& aUserAgent, int aTimeout) {
  aRequest.setHeader(QNetworkRequest::UserAgentHeader, aUserAgent);
  aRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::NoLessSafeRedirectPolicy);
  aRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  aRequest.setTransferTimeout(aTimeout);
}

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
  return QStringLiteral(VX_SERVER_ORIGIN "/") + QLatin1String(kApiPath);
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
  int Timeout = 0; // ms

  int StatusCode() const { return fStatusCode; }
  QString StatusText() const { return fStatusText; }
  QString Content() const { return fContent; }

  // Blocks until the answer is complete, the time-out has passed or the
  // transfer failed. A failure, and any status of 500 or more, raises.
  void Execute();
  // Ends a running Execute with an error, and makes every later one fail at once.
  void Cancel();

private:
  int fStatusCode = 0;
  QString fStatusText;
  QString fContent;
  std::mutex fReplyCS;
  QPointer<QNetworkReply> fReply;
  bool fCancelled = false;
};

void TVXRESTRequest::Execute() {
  fStatusCode = 0;
  fStatusText.clear();
  fContent.clear();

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

  if (!reply->isFinished()) {
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }
  bool cancelled = false;
  {
    std::lock_guard lock(fReplyCS);
    cancelled = fCancelled;
  }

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
  fContent = QString::fromUtf8(reply->readAll());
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
}

TVXServerAPI::~TVXServerAPI() {
  fShared->fClosed = true;
  fShared->fRESTRequest.Cancel();
}

void TVXServerAPI::FileListGet(TVXRequestDoneEvent aOnDone, TVXRequestFailEvent aOnFail) {
  RequestAsync(TRESTRequestMethod::rmGET, QStringLiteral("fv_files"), std::move(aOnDone),
               std::move(aOnFail));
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

void TVXServerAPI::Request2(TShared& aShared, TRESTRequestMethod aMethod, const QString& aResource,
                            const TVXRequestDoneEvent& aOnDone,
                            const TVXRequestFailEvent& aOnFail) {
  try {
    int statusCode = 0;
    QString statusText;
    QString resContent;
    {
      std::lock_guard lock(aShared.fRestCS);
      TVXRESTRequest& request = aShared.fRESTRequest;
      request.Method = aMethod;
      request.Resource = aResource;
      request.Params.clear();
      request.Execute();
      statusCode = request.StatusCode();
      statusText = request.StatusText();
      resContent = request.Content();
    }
    if (statusCode != 200)
      throw EVXError(
          QStringLiteral("Bad reply code %1 - %2").arg(QString::number(statusCode), statusText));
    UIThreadRun(aShared.fClosed, [&] { aOnDone(resContent); });
  } catch (...) {
    const QString message = ErrorMessageOf(std::current_exception());
    UIThreadRun(aShared.fClosed, [&] { aOnFail(message); });
  }
}

namespace {

// Waits for data or the end of the transfer, then reads what has come, up to
// aSize bytes. Gives 0 at the end and after a failure.
qint64 InternetReadFile(QNetworkReply& aReply, char* aBuffer, qint64 aSize) {
  if (aReply.bytesAvailable() == 0 && !aReply.isFinished()) {
    QEventLoop loop;
    QObject::connect(&aReply, &QIODevice::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(&aReply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return std::max<qint64>(aReply.read(aBuffer, aSize), 0);
}

} // namespace

void TVXServerAPI::FileGet(const QString& aUrl, QIODevice& aStream,
                           const TVXDownloadProgressEvent& aOnProgress) {
  VXAssert(aStream.size() == 0, QString(), "VX_ServerAPI", 151);
  std::vector<char> buffer(kReadBufferSize);

  QNetworkAccessManager internet;
  InternetSetUp(internet);
  QNetworkRequest request{QUrl(aUrl)};
  RequestSetUp(request, fClientName, kDownloadTimeout);
  // Declared after the manager, so it is closed first on every way out.
  const std::unique_ptr<QNetworkReply> url(internet.get(request));

  qint64 mark = 0;
  qint64 read = 0;
  do {
    // At most one call per pass: reads of more than 1 MiB leave the mark behind.
    if (aStream.size() >= mark) {
      aOnProgress();
      mark += kProgressStep;
    }
    read = InternetReadFile(*url, buffer.data(), kReadBufferSize);
    if (read > 0 && aStream.write(buffer.data(), read) != read)
      throw EVXError(QStringLiteral("Stream write error"));
  } while (read > 0);
  aOnProgress();
}
