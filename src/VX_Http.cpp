/*
 * Keeps the HTTP rules for downloads in one place: how requests are prepared, which addresses and
 * redirects are accepted, how slow a reply may be, and when a failed try is worth repeating.
 * ReplyWait runs an event loop until there is something to read, while the pace checks it is given
 * count bytes per time window. After a failure, MayPass tells passing trouble from final,
 * RetryAfterMs reads the server's wished wait, TVXRetries::Next turns it into a pause and
 * PauseCancellable sleeps it. Failures travel as EVXError text, and DownloadFailAdvice picks its
 * advice by matching the wording made here, so the two must change together.
 */
#include "VX_Http.h"

#include "VX_Error.h"
#include "VX_ServerAPI.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

const int kMaxRedirects = 10;
// A download slower than this over a whole window fails, so a server that
// stalls or trickles cannot hold the patcher for ever.
const qint64 kSlowBytes = 16384;
const qint64 kSlowWindow = 15000; // ms
// Bounds how late a cancel is noticed, both in ReplyWait's loop and in PauseCancellable's sleep.
const qint64 kCancelPollMs = 50;
// No pause between tries is longer, whatever the policy.
const qint64 kBackoffMaxMs = 30000;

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
  // The manager takes ownership of the factory, so it is not deleted here.
  aManager.setProxyFactory(new TVXProxyFactory);
}

void RequestSetUp(QNetworkRequest& aRequest, const QString& aUserAgent, int aTimeout) {
  aRequest.setHeader(QNetworkRequest::UserAgentHeader, aUserAgent);
  // Under this policy Qt follows redirects itself, except from https to http. RedirectTarget has
  // something to judge only when a reply arrives with its redirect status unfollowed.
  aRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::NoLessSafeRedirectPolicy);
  aRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  aRequest.setTransferTimeout(aTimeout);
}

// An empty result means the address is accepted; otherwise the text is a reason to put into an
// error message.
QString UrlRefusal(const QUrl& aUrl, bool aSecureOnly) {
  const QString scheme = aUrl.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
    return QStringLiteral("only http and https are allowed");
  if (aSecureOnly && scheme != QLatin1String("https"))
    return QStringLiteral("the file list came over https, so downloads must too");
  return {};
}

// Gives nothing when the reply is no redirect, the next address when it is an acceptable one, and
// throws when it must not be followed. A 304, or a 302 without a Location, counts as no redirect.
std::optional<QUrl> RedirectTarget(const QNetworkReply& aReply, const QUrl& aFrom, int aHops,
                                   bool aSecureOnly) {
  const int code = aReply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray location = aReply.rawHeader("Location");
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (!redirect || location.isEmpty())
    return std::nullopt;
  const QUrl target = aFrom.resolved(QUrl::fromEncoded(location));
  QString reason = UrlRefusal(target, aSecureOnly);
  // Holds even when aSecureOnly is false: a chain may start on http, but once on https it stays
  // there.
  if (reason.isEmpty() && aFrom.scheme() == QLatin1String("https") &&
      target.scheme() != QLatin1String("https"))
    reason = QStringLiteral("redirects never leave https");
  if (!reason.isEmpty())
    throw EVXError(
        QStringLiteral("Redirect to \"%1\" refused - %2").arg(target.toDisplayString(), reason));
  // The test is for equality, so the caller must count hops from 0 in steps of one: 0 to 9 pass
  // and 10 throws.
  if (aHops == kMaxRedirects)
    throw EVXError(QStringLiteral("Too many redirects"));
  return target;
}

// DownloadFailAdvice searches for this wording with the digits right after it. A reply without a
// status gives code 0.
QString ReplyCodeText(const QNetworkReply& aReply) {
  return QStringLiteral("Bad reply code %1 - %2")
      .arg(aReply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
      .arg(aReply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

QString OriginOf(const QUrl& aUrl) {
  return aUrl
      .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString()
      .toLower();
}

QString WebPageRefusal(const QNetworkReply& aReply) {
  const QString type = aReply.header(QNetworkRequest::ContentTypeHeader).toString();
  // Compares only the start, since the header often goes on with "; charset=utf-8". A missing type
  // passes.
  if (type.startsWith(QLatin1String("text/html"), Qt::CaseInsensitive))
    return QStringLiteral("Unexpected content type \"%1\"").arg(type);
  return {};
}

// The clock starts at construction, so time spent between making a check and waiting on the reply
// counts against the first window.
TVXPaceCheck::TVXPaceCheck(qint64 aBytesMin, qint64 aWindowMs, QString aFailure)
    : fBytesMin(aBytesMin), fWindowMs(aWindowMs), fFailure(std::move(aFailure)) {
  fWindow.start();
}

// Windows follow one another rather than slide: nothing is judged until one is full, then the
// count starts again from 0. With StallCheck's minimum, 16383 bytes fail and 16384 pass. After a
// failure the window is not restarted, so a further call throws again unless enough bytes have
// been added.
void TVXPaceCheck::Check() {
  if (fWindow.elapsed() < fWindowMs)
    return;
  if (fBytes < fBytesMin) {
    fTripped = true;
    throw EVXError(fFailure);
  }
  fWindow.restart();
  fBytes = 0;
}

qint64 TVXPaceCheck::MsLeft() const {
  // A window may already be overrun; the floor of 0 keeps ReplyWait from setting a timer with a
  // negative time.
  return std::max<qint64>(fWindowMs - fWindow.elapsed(), 0);
}

// The byte minimum is fixed whatever the window, so a shorter window demands a higher speed: over
// 15000 ms it is about 1092 bytes per second.
TVXPaceCheck StallCheck(qint64 aWindowMs) {
  return TVXPaceCheck(kSlowBytes, aWindowMs,
                      QStringLiteral("Download too slow: less than %1 bytes in %2 s")
                          .arg(kSlowBytes)
                          .arg(static_cast<double>(aWindowMs) / 1000.0));
}

// Turns a rate into bytes per window: 50000 bytes per second over 60000 ms needs 3000000.
// Multiplying before dividing keeps windows under a second from rounding to 0.
TVXPaceCheck AverageCheck(const TVXServerLimits& aLimits) {
  return TVXPaceCheck(
      aLimits.DownloadAverageMin * aLimits.DownloadAverageWindowMs / 1000,
      aLimits.DownloadAverageWindowMs,
      QStringLiteral("Download too slow: less than %1 bytes per second on average over %2 s")
          .arg(aLimits.DownloadAverageMin)
          .arg(aLimits.DownloadAverageWindowMs / 1000.0));
}

// Returns when aReady holds or the reply has finished, even with a network error, which the caller
// must look at itself. A cancel aborts the reply before throwing; a failed pace check leaves it
// running for the caller to end.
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
    // Sleeps no longer than the nearest window's end; without this a silent server, which sends no
    // signal, would be judged late.
    for (const TVXPaceCheck* pace : aChecks)
      wait = std::min(wait, pace->MsLeft());
    // A fresh loop each round is also the receiver of the signals and the timer, so its
    // destruction drops them all and none can fire into a later round.
    QEventLoop loop;
    QObject::connect(&aReply, &QIODevice::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(&aReply, &QNetworkReply::metaDataChanged, &loop, &QEventLoop::quit);
    QObject::connect(&aReply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(std::chrono::milliseconds(wait), &loop, &QEventLoop::quit);
    loop.exec();
    check();
  }
  // Also runs when the loop was never entered, so a cancel or a full, slow window still throws
  // although data is ready.
  check();
}

void PauseCancellable(qint64 aMs, const std::atomic<bool>* aCancel) {
  QElapsedTimer waited;
  waited.start();
  // What is left is measured from the clock, not summed from the slices, so sleeps that overrun do
  // not add up. The calling thread is blocked and handles no events meanwhile.
  for (qint64 left = aMs; left > 0; left = aMs - waited.elapsed()) {
    if (aCancel != nullptr && *aCancel)
      throw EVXError(QStringLiteral("Cancelled"));
    QThread::msleep(static_cast<unsigned long>(std::min(left, kCancelPollMs)));
  }
  // Catches a cancel set during the last slice, or when aMs is 0 or less and the loop is skipped.
  if (aCancel != nullptr && *aCancel)
    throw EVXError(QStringLiteral("Cancelled"));
}

bool MayPass(QNetworkReply::NetworkError aError) {
  switch (aError) {
  case QNetworkReply::ConnectionRefusedError:
  case QNetworkReply::RemoteHostClosedError: // a reset, too
  case QNetworkReply::TimeoutError:
  case QNetworkReply::TemporaryNetworkFailureError:
  case QNetworkReply::NetworkSessionFailedError:
  case QNetworkReply::ProxyConnectionRefusedError:
  case QNetworkReply::ProxyConnectionClosedError:
  case QNetworkReply::ProxyTimeoutError:
    return true;
  // Whatever is not listed, such as an unknown host or a failed TLS handshake, counts as final.
  default:
    return false;
  }
}

bool MayPass(int aStatus) {
  return aStatus == 408 || aStatus == 429 || aStatus >= 500;
}

// Gives -1 for a missing or unreadable value, which loses to the launcher's own pause in
// TVXRetries::Next. "120" gives 120000, and a date already past gives 0. The cap on seconds keeps
// the multiplication from overflowing.
qint64 RetryAfterMs(const QByteArray& aValue) {
  const QByteArray value = aValue.trimmed();
  if (value.isEmpty())
    return -1;
  bool number = false;
  const qint64 seconds = value.toLongLong(&number);
  if (number)
    return seconds < 0 ? -1 : std::min<qint64>(seconds, 1LL << 40) * 1000;
  // "Wed, 21 Oct 2015 07:28:00 GMT", the one form HTTP sends.
  QDateTime at = QLocale::c().toDateTime(QString::fromLatin1(value),
                                         QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
  // GMT was matched as plain text, so the time was read as local; this keeps its digits and
  // declares them UTC.
  at.setTimeZone(QTimeZone::utc());
  if (!at.isValid())
    return -1;
  return std::max<qint64>(QDateTime::currentDateTimeUtc().msecsTo(at), 0);
}

// Grants one more try and returns the pause before it, or throws when tries or waiting time are
// used up. Only granted pauses count towards WaitMaxMs, not time spent downloading; 0 there means
// no limit.
qint64 TVXRetries::Next(const QString& aWhy, qint64 aAskedMs) {
  const bool timeSpent = fPolicy.WaitMaxMs > 0 && fWaited >= fPolicy.WaitMaxMs;
  if (fTries >= fPolicy.Tries || timeSpent)
    throw EVXError(QStringLiteral("%1 (%2 tries)").arg(aWhy).arg(fTries));
  qint64 pause = fPolicy.BackoffMs;
  for (int i = 1; i < fTries && pause < kBackoffMaxMs; ++i)
    pause *= 2;
  pause = std::min(pause, kBackoffMaxMs);
  // Takes off up to half at random so that many clients do not return together. With BackoffMs
  // 1000 and fTries 3 the pause doubles twice to 4000, then lands between 2000 and 4000.
  pause -= QRandomGenerator::global()->bounded(static_cast<int>(pause / 2) + 1);
  if (aAskedMs > pause) {
    // Fails at once rather than retry sooner than the server asked. The seconds shown are rounded
    // up: 1500 ms reads as 2.
    if (fPolicy.WaitMaxMs > 0 && aAskedMs > fPolicy.WaitMaxMs - fWaited)
      throw EVXError(
          QStringLiteral("%1 - the server asks to wait %2 s, longer than the launcher waits")
              .arg(aWhy)
              .arg((aAskedMs + 999) / 1000));
    pause = aAskedMs;
  }
  if (fPolicy.WaitMaxMs > 0)
    pause = std::min(pause, std::max<qint64>(fPolicy.WaitMaxMs - fWaited, 0));
  fWaited += pause;
  ++fTries;
  return pause;
}

QString DownloadFailAdvice(const QString& aFailure, bool aKept) {
  // A 4xx other than 408 and 429 is final: the server lacks the file for now.
  static const QRegularExpression kRefused(QStringLiteral("Bad reply code 4\\d\\d"));
  static const QRegularExpression kTrouble(QStringLiteral("Bad reply code 5\\d\\d"));
  // Added to every advice below except the one for a refused file, where pressing "Update" again
  // is not what is advised.
  const QString goesOn =
      aKept ? QStringLiteral(": the download goes on from where it stopped") : QString();
  if (kRefused.match(aFailure).hasMatch())
    return QStringLiteral("\r\nThe update server does not give this file now: press \"Version "
                          "check\" later");
  if (kTrouble.match(aFailure).hasMatch())
    return QStringLiteral("\r\nThe update server has trouble: press \"Update\" again later") +
           goesOn;
  // A network that wants a sign-in first answers with its own page.
  if (aFailure.contains(QLatin1String("content type \"text/html")))
    return QStringLiteral("\r\nThe network answered with a web page: sign in to your network, "
                          "then press \"Update\" again") +
           goesOn;
  // Catches everything else, including timeouts and the pace checks' "Download too slow".
  return QStringLiteral("\r\nCheck the connection to the internet, then press \"Update\" again") +
         goesOn;
}
