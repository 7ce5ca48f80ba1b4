#pragma once
// What the program's HTTP clients (VX_ServerAPI, VX_ChunkFetcher) share: how a
// request is set up and which proxy it takes, which URLs and redirects they
// follow, how a status is worded, the floors on a server's pace below which a
// transfer fails, and how failures that may pass are tried again.
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>

class QNetworkAccessManager;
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
// "http://host:port" of aUrl, lower case, the port written only when given.
QString OriginOf(const QUrl& aUrl);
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
  // Whether Check has raised.
  bool Tripped() const { return fTripped; }

private:
  qint64 fBytesMin;
  qint64 fWindowMs;
  QString fFailure;
  QElapsedTimer fWindow;
  qint64 fBytes = 0;
  bool fTripped = false;
};

// A stalled transfer: less than 16 KiB in a window of aWindowMs (15 s).
TVXPaceCheck StallCheck(qint64 aWindowMs = 15000);
// A transfer slower on average than aLimits allow.
TVXPaceCheck AverageCheck(const TVXServerLimits& aLimits);

// Runs the calling thread's events until aReady holds or aReply has ended,
// running each of aChecks whenever a window of theirs ends (they raise).
// When aCancel is set, aborts the reply and raises "Cancelled" within 50 ms.
void ReplyWait(QNetworkReply& aReply, const std::function<bool()>& aReady,
               std::initializer_list<TVXPaceCheck*> aChecks,
               const std::atomic<bool>* aCancel = nullptr);

// Sleeps aMs on the calling thread; when aCancel is set, raises "Cancelled"
// within 50 ms.
void PauseCancellable(qint64 aMs, const std::atomic<bool>* aCancel);

// Failures that may pass: the server or the way to it busy for a moment
// (refused, reset or timed out connections; statuses 408, 429 and 5xx).
bool MayPass(QNetworkReply::NetworkError aError);
bool MayPass(int aStatus);
// The pause, in ms, a Retry-After value asks for (seconds, or an HTTP date);
// -1 when it asks for none.
qint64 RetryAfterMs(const QByteArray& aValue);

// How a request whose failure may pass is tried again.
struct TVXRetryPolicy {
  int Tries = 8; // in all, the first included
  // The pause before the second try; it doubles for each try after, each
  // pause between its half and its whole, at random, so that clients turned
  // away together do not come back together.
  int BackoffMs = 1000;
  // All pauses of one request together; 0: no bound but the tries.
  qint64 WaitMaxMs = 120000;
};

// The tries of one request under a policy.
class TVXRetries {
public:
  explicit TVXRetries(const TVXRetryPolicy& aPolicy) : fPolicy(aPolicy) {}
  // After a failed try for aWhy: the pause before the next, in ms, the
  // server's aAskedMs (Retry-After, -1 for none) where it asks for more than
  // the backoff. Raises "<aWhy> (<n> tries)" when the tries are spent, and
  // "<aWhy> - the server asks to wait <s> s, longer than the launcher waits"
  // when its pause passes what is left of the bound.
  qint64 Next(const QString& aWhy, qint64 aAskedMs = -1);
  // Tries made so far.
  int Tries() const { return fTries; }

private:
  TVXRetryPolicy fPolicy;
  int fTries = 1;
  qint64 fWaited = 0;
};

// What a player is told after a download the network or the server ended
// with aFailure (a final status, trouble on the server, a sign-in page, a
// connection lost): the advice's line after CR LF; aKept when what came stays
// for the next try.
QString DownloadFailAdvice(const QString& aFailure, bool aKept);
