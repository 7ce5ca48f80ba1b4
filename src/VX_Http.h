#pragma once
// What the program's HTTP clients (VX_ServerAPI, VX_ChunkFetcher) share: how a
// request is set up and which proxy it takes, which URLs and redirects they
// follow, how a status is worded, and the floors on a server's pace below
// which a transfer fails.
#include <QElapsedTimer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
struct TVXServerLimits;

// What the network thread holds for a download before it waits for us: small
// pieces stay in the allocator's reused memory, while larger ones are mapped
// and unmapped afresh each time, which halves the throughput.
constexpr qint64 kVXReplyBufferSize = 262144;

// The system's proxy settings, except that this machine is always reached directly.
void InternetSetUp(QNetworkAccessManager& aManager);
// Never towards a less safe scheme; HTTP/1.1 so that replies carry their status
// text; aTimeout ms of silence end the transfer (0: never).
void RequestSetUp(QNetworkRequest& aRequest, const QString& aUserAgent, int aTimeout);

// Why a download from aUrl is refused, or nothing: only http and https, and
// with aSecureOnly only https.
QString UrlRefusal(const QUrl& aUrl, bool aSecureOnly);
// Where a reply to a request for aFrom, hop aHops of its redirects, sends the
// client; nothing when it is no redirect. Raises "Redirect to "<url>" refused
// - <why>" for a target UrlRefusal refuses or one that leaves https, and "Too
// many redirects" past the tenth hop.
std::optional<QUrl> RedirectTarget(const QNetworkReply& aReply, const QUrl& aFrom, int aHops,
                                   bool aSecureOnly);
// "Bad reply code 404 - Not Found".
QString ReplyCodeText(const QNetworkReply& aReply);
// Why an answer of aReply is not a file but a web page (an error or
// maintenance page answered with 200), or nothing.
QString WebPageRefusal(const QNetworkReply& aReply);

// A floor on how fast a transfer goes: when a whole window of aWindowMs has
// brought fewer than aBytesMin bytes, Check raises aFailure. The first window
// starts with the object.
class TVXPaceCheck {
public:
  TVXPaceCheck(qint64 aBytesMin, qint64 aWindowMs, QString aFailure);
  void Add(qint64 aBytes) { fBytes += aBytes; }
  // Raises at the end of a window too poor; starts the next window at the end
  // of any other.
  void Check();
  // Until the current window ends; never negative.
  qint64 MsLeft() const;

private:
  qint64 fBytesMin;
  qint64 fWindowMs;
  QString fFailure;
  QElapsedTimer fWindow;
  qint64 fBytes = 0;
};

// A stalled transfer: less than 16 KiB in 15 s.
TVXPaceCheck StallCheck();
// A transfer slower on average than aLimits allow.
TVXPaceCheck AverageCheck(const TVXServerLimits& aLimits);

// Runs the calling thread's events until aReady holds or aReply has ended,
// running each of aChecks whenever a window of theirs ends (they raise).
// When aCancel is set, aborts the reply and raises "Cancelled" within 50 ms.
void ReplyWait(QNetworkReply& aReply, const std::function<bool()>& aReady,
               std::initializer_list<TVXPaceCheck*> aChecks,
               const std::atomic<bool>* aCancel = nullptr);
