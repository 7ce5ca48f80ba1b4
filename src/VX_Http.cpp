#include "VX_Http.h"

#include "VX_Error.h"
#include "VX_ServerAPI.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

const int kMaxRedirects = 10;
// A download slower than this over a whole window fails, so a server that
// stalls or trickles cannot hold the patcher for ever.
const qint64 kSlowBytes = 16384;
const qint64 kSlowWindow = 15000; // ms
const qint64 kCancelPollMs = 50;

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

} // namespace

void InternetSetUp(QNetworkAccessManager& aManager) {
  aManager.setProxyFactory(new TVXProxyFactory);
}

void RequestSetUp(QNetworkRequest& aRequest, const QString& aUserAgent, int aTimeout) {
  aRequest.setHeader(QNetworkRequest::UserAgentHeader, aUserAgent);
  aRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::NoLessSafeRedirectPolicy);
  aRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  aRequest.setTransferTimeout(aTimeout);
}

QString UrlRefusal(const QUrl& aUrl, bool aSecureOnly) {
  const QString scheme = aUrl.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
    return QStringLiteral("only http and https are allowed");
  if (aSecureOnly && scheme != QLatin1String("https"))
    return QStringLiteral("the file list came over https, so downloads must too");
  return {};
}

std::optional<QUrl> RedirectTarget(const QNetworkReply& aReply, const QUrl& aFrom, int aHops,
                                   bool aSecureOnly) {
  const int code = aReply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray location = aReply.rawHeader("Location");
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (!redirect || location.isEmpty())
    return std::nullopt;
  const QUrl target = aFrom.resolved(QUrl::fromEncoded(location));
  QString reason = UrlRefusal(target, aSecureOnly);
  if (reason.isEmpty() && aFrom.scheme() == QLatin1String("https") &&
      target.scheme() != QLatin1String("https"))
    reason = QStringLiteral("redirects never leave https");
  if (!reason.isEmpty())
    throw EVXError(
        QStringLiteral("Redirect to \"%1\" refused - %2").arg(target.toDisplayString(), reason));
  if (aHops == kMaxRedirects)
    throw EVXError(QStringLiteral("Too many redirects"));
  return target;
}

QString ReplyCodeText(const QNetworkReply& aReply) {
  return QStringLiteral("Bad reply code %1 - %2")
      .arg(aReply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
      .arg(aReply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

QString WebPageRefusal(const QNetworkReply& aReply) {
  const QString type = aReply.header(QNetworkRequest::ContentTypeHeader).toString();
  if (type.startsWith(QLatin1String("text/html"), Qt::CaseInsensitive))
    return QStringLiteral("Unexpected content type \"%1\"").arg(type);
  return {};
}

TVXPaceCheck::TVXPaceCheck(qint64 aBytesMin, qint64 aWindowMs, QString aFailure)
    : fBytesMin(aBytesMin), fWindowMs(aWindowMs), fFailure(std::move(aFailure)) {
  fWindow.start();
}

void TVXPaceCheck::Check() {
  if (fWindow.elapsed() < fWindowMs)
    return;
  if (fBytes < fBytesMin)
    throw EVXError(fFailure);
  fWindow.restart();
  fBytes = 0;
}

qint64 TVXPaceCheck::MsLeft() const {
  return std::max<qint64>(fWindowMs - fWindow.elapsed(), 0);
}

TVXPaceCheck StallCheck() {
  return TVXPaceCheck(kSlowBytes, kSlowWindow,
                      QStringLiteral("Download too slow: less than %1 bytes in %2 s")
                          .arg(kSlowBytes)
                          .arg(kSlowWindow / 1000));
}

TVXPaceCheck AverageCheck(const TVXServerLimits& aLimits) {
  return TVXPaceCheck(
      aLimits.DownloadAverageMin * aLimits.DownloadAverageWindowMs / 1000,
      aLimits.DownloadAverageWindowMs,
      QStringLiteral("Download too slow: less than %1 bytes per second on average over %2 s")
          .arg(aLimits.DownloadAverageMin)
          .arg(aLimits.DownloadAverageWindowMs / 1000.0));
}

void ReplyWait(QNetworkReply& aReply, const std::function<bool()>& aReady,
               std::initializer_list<TVXPaceCheck*> aChecks, const std::atomic<bool>* aCancel) {
  const auto check = [&] {
    if (aCancel != nullptr && *aCancel) {
      aReply.abort();
      throw EVXError(QStringLiteral("Cancelled"));
    }
    for (TVXPaceCheck* pace : aChecks)
      pace->Check();
  };
  while (!aReady() && !aReply.isFinished()) {
    // The player's stop is looked at often enough to feel immediate.
    qint64 wait = aCancel != nullptr ? kCancelPollMs : kSlowWindow;
    for (const TVXPaceCheck* pace : aChecks)
      wait = std::min(wait, pace->MsLeft());
    QEventLoop loop;
    QObject::connect(&aReply, &QIODevice::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(&aReply, &QNetworkReply::metaDataChanged, &loop, &QEventLoop::quit);
    QObject::connect(&aReply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(std::chrono::milliseconds(wait), &loop, &QEventLoop::quit);
    loop.exec();
    check();
  }
  check();
}
