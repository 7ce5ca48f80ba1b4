#include "TestServer.h"
#include "TestSupport.h"
#include "VX_Error.h"
#include "VX_Release.h"
#include "VX_ServerAPI.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

const QString kClientName = QStringLiteral("Launcher");

// What the callbacks of one FileListGet saw.
struct TOutcome {
  int DoneCalls = 0;
  int FailCalls = 0;
  QString Content;
  QString Message;
  bool OnUIThread = true;
};

bool OnUIThread() {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TVXRequestDoneEvent DoneInto(const std::shared_ptr<TOutcome>& aOutcome) {
  return [aOutcome](const QString& aContent) {
    ++aOutcome->DoneCalls;
    aOutcome->Content = aContent;
    aOutcome->OnUIThread = aOutcome->OnUIThread && OnUIThread();
  };
}

TVXRequestFailEvent FailInto(const std::shared_ptr<TOutcome>& aOutcome) {
  return [aOutcome](const QString& aMessage) {
    ++aOutcome->FailCalls;
    aOutcome->Message = aMessage;
    aOutcome->OnUIThread = aOutcome->OnUIThread && OnUIThread();
  };
}

// Runs the UI thread's event loop until the request's thread has ended and let
// go of its callbacks, so every callback it was going to run has run.
void WaitForRequestEnd(const std::shared_ptr<TOutcome>& aOutcome, int aTimeout = 30000) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return aOutcome.use_count() == 1; }, aTimeout));
}

std::shared_ptr<TOutcome> FileListOf(const QString& aServerAddress) {
  TVXServerAPI api(aServerAddress, kClientName);
  auto outcome = std::make_shared<TOutcome>();
  api.FileListGet(DoneInto(outcome), FailInto(outcome));
  WaitForRequestEnd(outcome);
  return outcome;
}

void ExpectDone(const TOutcome& aOutcome, const QString& aContent) {
  EXPECT_EQ(aOutcome.DoneCalls, 1);
  EXPECT_EQ(aOutcome.FailCalls, 0) << aOutcome.Message.toStdString();
  EXPECT_EQ(aOutcome.Content, aContent);
  EXPECT_TRUE(aOutcome.OnUIThread);
}

void ExpectFail(const TOutcome& aOutcome) {
  EXPECT_EQ(aOutcome.DoneCalls, 0);
  EXPECT_EQ(aOutcome.FailCalls, 1);
  EXPECT_FALSE(aOutcome.Message.isEmpty());
  EXPECT_TRUE(aOutcome.OnUIThread);
}

// A port of 127.0.0.1 on which nobody listens.
int ClosedPort() {
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
  return probe.serverPort();
}

// The certificate authority this test process trusts, made once.
const TTestCertificates& TrustedCertificates() {
  static const TTestCertificates certificates;
  static const bool trusted = (certificates.Trust(), true);
  (void)trusted;
  return certificates;
}

// What one download brought: the data, the error's text, and the stream's size
// at every progress call.
struct TDownload {
  QByteArray Data;
  QString Error;
  QList<qint64> Progress;
};

TDownload Download(TVXServerAPI& aApi, const QString& aUrl, qint64 aSize,
                   const QByteArray& aSha256 = QByteArray(), QStringList* aNotices = nullptr) {
  TDownload result;
  QBuffer stream(&result.Data);
  stream.open(QIODevice::ReadWrite);
  TVXDownloadOptions options;
  options.OnNotice = [&](const QString& aText) {
    if (aNotices != nullptr)
      *aNotices << aText;
  };
  result.Error = ErrorTextOf([&] {
    aApi.FileGet(
        aUrl, stream, [&] { result.Progress << stream.size(); }, aSize, aSha256, options);
  });
  return result;
}

// Three tries, 10 ms apart at first, at most 1.5 s of pauses in all; a
// stall shows after 1 s.
TVXServerLimits FastRetries() {
  TVXServerLimits limits;
  limits.DownloadRetry = {3, 10, 1500};
  limits.DownloadStallMs = 1000;
  return limits;
}

} // namespace

TEST(VXServerAPI, ServerAddressOfTheBuild) {
  EXPECT_EQ(VXServerAddressDefault(),
            QStringLiteral(VX_SERVER_ORIGIN "/index.php/apps/reruvudevize/api/1.0/"));
}

TEST(VXServerAPI, FileListRequestOnTheWire) {
  QTemporaryDir root;
  TTestServer server(root.path());
  ExpectDone(*FileListOf(server.ApiAddress()), QStringLiteral("[]"));

  const QList<QJsonObject> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1);
  const QJsonObject request = requests[0];
  EXPECT_EQ(request["method"].toString(), QStringLiteral("GET"));
  EXPECT_EQ(request["path"].toString(),
            QStringLiteral("/index.php/apps/reruvudevize/api/1.0/fv_files"));
  const QJsonObject headers = request["headers"].toObject();
  EXPECT_EQ(headers["Accept"].toString(), QStringLiteral("application/json"));
  EXPECT_EQ(headers["Accept-Charset"].toString(), QStringLiteral("UTF-8"));
  EXPECT_EQ(headers["Accept-Encoding"].toString(), QStringLiteral("identity"));
  EXPECT_EQ(headers["User-Agent"].toString(), kClientName);
  EXPECT_FALSE(headers.contains("Content-Length"));
}

// Answers that the client hands on as they are: a redirect is followed, and
// judging the body is the done callback's business.
TEST(VXServerAPI, SuccessfulAnswers) {
  QTemporaryDir root;
  TTestServer server(root.path());
  const struct {
    const char* directives;
    const char* content;
  } cases[] = {{"", "[]"},
               {"_redirect/", "[]"},
               {"_redirect/_redirect/", "[]"},
               {"_notjson/", "<html>maintenance</html>\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    ExpectDone(*FileListOf(server.ApiAddress(QString::fromLatin1(c.directives))),
               QString::fromLatin1(c.content));
  }
}

TEST(VXServerAPI, FailuresReachTheFailCallback) {
  QTemporaryDir root;
  TTestServer server(root.path());
  const QString closedOrigin = QStringLiteral("http://127.0.0.1:%1/").arg(ClosedPort());
  const struct {
    QString address;
    QString message;   // exact, when not empty
    QString contained; // otherwise a part of it
  } cases[] = {
      {server.ApiAddress("_status/404/"), "Bad reply code 404 - Not Found", {}},
      {server.ApiAddress("_status/403/"), "Bad reply code 403 - Forbidden", {}},
      {server.ApiAddress("_status/302/"), "Bad reply code 302 - Found", {}},
      {server.ApiAddress("_status/201/"), "Bad reply code 201 - Created", {}},
      {server.ApiAddress("_status/400/"), "Bad reply code 400 - Bad Request", {}},
      {server.ApiAddress("_status/401/"), "Bad reply code 401 - Unauthorized", {}},
      // Filed by the network stack among proxy failures, yet a status like any other.
      {server.ApiAddress("_status/407/"), "Bad reply code 407 - Proxy Authentication Required", {}},
      {server.ApiAddress("_status/304/"), "Bad reply code 304 - Not Modified", {}},
      // Server errors and failures to connect, after their tries, say what to do.
      {server.ApiAddress("_status/503/"),
       "The update server is having trouble (HTTP 503): try again later",
       {}},
      {server.ApiAddress("_status/500/"),
       "The update server is having trouble (HTTP 500): try again later",
       {}},
      {closedOrigin,
       "The update server cannot be reached (Connection refused): check your internet "
       "connection, then press \"Version check\"",
       {}},
      {"http://no-such-host.invalid/", {}, "no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    const auto outcome = FileListOf(c.address);
    ExpectFail(*outcome);
    if (!c.message.isEmpty())
      EXPECT_EQ(outcome->Message, c.message);
    else
      EXPECT_TRUE(outcome->Message.contains(c.contained, Qt::CaseInsensitive) &&
                  !outcome->Message.startsWith(QStringLiteral("Bad reply code")))
          << outcome->Message.toStdString();
  }
}

TEST(VXServerAPI, SlowReplyTimesOut) {
  QTemporaryDir root;
  TTestServer server(root.path());
  const QString address = server.ApiAddress("_delay/15000/");
  const auto outcome = FileListOf(address);
  ExpectFail(*outcome);
  EXPECT_EQ(outcome->Message,
            QStringLiteral("Request to %1fv_files timed out after 10000 ms").arg(address));
}

TEST(VXServerAPI, ErrorOfTheDoneCallbackGoesToTheFailCallback) {
  QTemporaryDir root;
  TTestServer server(root.path());
  TVXServerAPI api(server.ApiAddress(), kClientName);
  auto outcome = std::make_shared<TOutcome>();
  api.FileListGet(
      [outcome](const QString& aContent) {
        ++outcome->DoneCalls;
        outcome->Content = aContent;
        throw EVXError(QStringLiteral("x"));
      },
      FailInto(outcome));
  WaitForRequestEnd(outcome);
  EXPECT_EQ(outcome->DoneCalls, 1);
  EXPECT_EQ(outcome->Content, QStringLiteral("[]"));
  EXPECT_EQ(outcome->FailCalls, 1);
  EXPECT_EQ(outcome->Message, QStringLiteral("x"));
}

TEST(VXServerAPI, ErrorOfTheFailCallbackEndsOnlyItsThread) {
  QTemporaryDir root;
  TTestServer server(root.path());
  TVXServerAPI api(server.ApiAddress("_status/404/"), kClientName);
  auto outcome = std::make_shared<TOutcome>();
  api.FileListGet(DoneInto(outcome), [outcome](const QString& aMessage) {
    ++outcome->FailCalls;
    outcome->Message = aMessage;
    throw EVXError(QStringLiteral("y"));
  });
  WaitForRequestEnd(outcome);
  EXPECT_EQ(outcome->FailCalls, 1);
  EXPECT_EQ(outcome->DoneCalls, 0);
}

// The second exchange starts only once the first is over: the server never
// sees both at once, although each takes a while.
TEST(VXServerAPI, RequestsInARowSerialise) {
  QTemporaryDir root;
  TTestServer server(root.path());
  TVXServerAPI api(server.ApiAddress("_delay/1000/"), kClientName);
  auto first = std::make_shared<TOutcome>();
  auto second = std::make_shared<TOutcome>();
  api.FileListGet(DoneInto(first), FailInto(first));
  api.FileListGet(DoneInto(second), FailInto(second));
  WaitForRequestEnd(first);
  WaitForRequestEnd(second);
  ExpectDone(*first, QStringLiteral("[]"));
  ExpectDone(*second, QStringLiteral("[]"));
  const QList<QJsonObject> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2);
  for (const QJsonObject& request : requests)
    EXPECT_EQ(request["in_flight"].toInt(), 1);
}

TEST(VXServerAPI, DestroyingTheClientWhileARequestRunsDropsItsCallbacks) {
  QTemporaryDir root;
  TTestServer server(root.path());
  auto outcome = std::make_shared<TOutcome>();
  {
    TVXServerAPI api(server.ApiAddress("_delay/3000/"), kClientName);
    api.FileListGet(DoneInto(outcome), FailInto(outcome));
    api.FileListGet(DoneInto(outcome), FailInto(outcome));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() == 1; }, 30000));
  }
  WaitForRequestEnd(outcome);
  EXPECT_EQ(outcome->DoneCalls, 0);
  EXPECT_EQ(outcome->FailCalls, 0);
  // The request waiting for its turn never went out.
  EXPECT_EQ(server.Requests().size(), 1);
}

TEST(VXServerAPI, HttpsWithATrustedAuthority) {
  const TTestCertificates& certificates = TrustedCertificates();
  QTemporaryDir root;
  TTestServer server(root.path(), &certificates);
  ExpectDone(*FileListOf(server.ApiAddress()), QStringLiteral("[]"));
  ExpectDone(*FileListOf(server.ApiAddress("_redirect/")), QStringLiteral("[]"));
}

TEST(VXServerAPI, HttpsWithAnUntrustedCertificateIsRefused) {
  TrustedCertificates(); // another authority is trusted, just not this one
  const TTestCertificates untrusted;
  QTemporaryDir root;
  TTestServer server(root.path(), &untrusted);
  const auto outcome = FileListOf(server.ApiAddress());
  ExpectFail(*outcome);
  EXPECT_TRUE(outcome->Message.contains(QStringLiteral("SSL handshake failed")))
      << outcome->Message.toStdString();
  EXPECT_TRUE(server.Requests().isEmpty());

  // The same for downloads.
  TVXServerAPI api(server.ApiAddress(), kClientName);
  const TDownload download = Download(api, server.FileUrl("any.zip"), 10);
  EXPECT_TRUE(download.Error.contains(QStringLiteral("SSL handshake failed")))
      << download.Error.toStdString();
  EXPECT_TRUE(download.Data.isEmpty());
  EXPECT_TRUE(server.Requests().isEmpty());
}

TEST(VXServerAPI, RedirectFromHttpsToHttpIsRefused) {
  QTemporaryDir root;
  TTestServer plain(root.path());
  TTestServer secure(root.path(), &TrustedCertificates());
  const auto outcome =
      FileListOf(secure.ApiAddress(QStringLiteral("_redirect-to/http/%1/").arg(plain.Port())));
  ExpectFail(*outcome);
  EXPECT_EQ(secure.Requests().size(), 1);
  EXPECT_TRUE(plain.Requests().isEmpty());
}

// The list names archives that FileGet then fetches whole.
TEST(VXServerAPI, ListedArchivesDownload) {
  TTestGameFolder root;
  const QByteArray archive = RandomBytes(70000, 11);
  root.WriteFile("Fernvale Alpha r12345.zip", archive);
  root.WriteFile("notes.txt", "not an archive");
  TTestServer server(root.Path());
  const auto outcome = FileListOf(server.ApiAddress());
  ASSERT_EQ(outcome->DoneCalls, 1) << outcome->Message.toStdString();
  const QJsonArray list = QJsonDocument::fromJson(outcome->Content.toUtf8()).array();
  ASSERT_EQ(list.size(), 1);
  const QJsonObject entry = list[0].toObject();
  EXPECT_EQ(entry["name"].toString(), QStringLiteral("Fernvale Alpha r12345.zip"));
  EXPECT_EQ(entry["size"].toInt(), 70000);

  TVXServerAPI api(server.ApiAddress(), kClientName);
  QByteArray data;
  QBuffer stream(&data);
  stream.open(QIODevice::ReadWrite);
  int progressCalls = 0;
  api.FileGet(
      entry["url"].toString(), stream, [&] { ++progressCalls; }, entry["size"].toInt());
  EXPECT_EQ(data, archive);
  EXPECT_EQ(progressCalls, 2);
  EXPECT_EQ(server.Requests().last()["headers"].toObject()["User-Agent"].toString(), kClientName);
}

// 3,500,000 bytes arriving in reads well below 1 MiB: one call before the first
// read, one at the first pass past each MiB, one at the end.
TEST(VXServerAPI, FileGetProgressMarks) {
  TTestGameFolder root;
  const QByteArray archive = RandomBytes(3500000, 5);
  root.WriteFile("big.zip", archive);
  TTestServer server(root.Path());
  TVXServerAPI api(server.ApiAddress(), kClientName);

  QByteArray data;
  QBuffer stream(&data);
  stream.open(QIODevice::ReadWrite);
  QList<qint64> sizesAtProgress;
  bool onCallingThread = true;
  std::unique_ptr<QThread> patcher(QThread::create([&] {
    api.FileGet(
        server.FileUrl("big.zip", "_pace/500000/100/"), stream,
        [&] {
          sizesAtProgress << stream.size();
          onCallingThread = onCallingThread && QThread::currentThread() == patcher.get();
        },
        archive.size());
  }));
  patcher->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return patcher->isFinished(); }, 60000));

  EXPECT_EQ(data, archive);
  EXPECT_TRUE(onCallingThread);
  // One report at the start, one per MiB, one at the end; a slow stretch
  // may add reports between them.
  ASSERT_GE(sizesAtProgress.size(), 5);
  const qint64 MiB = 1048576;
  EXPECT_EQ(sizesAtProgress.first(), 0);
  EXPECT_TRUE(std::is_sorted(sizesAtProgress.begin(), sizesAtProgress.end()));
  for (qint64 i = 1; i <= 3; ++i)
    EXPECT_TRUE(std::any_of(sizesAtProgress.begin(), sizesAtProgress.end(), [&](qint64 aSize) {
      return aSize >= i * MiB && aSize < (i + 1) * MiB;
    })) << i;
  EXPECT_EQ(sizesAtProgress.last(), 3500000);
}

TEST(VXServerAPI, FileGetIntoANonEmptyStreamAssertsBeforeAnyTraffic) {
  QTemporaryDir root;
  TTestServer server(root.path());
  TVXServerAPI api(server.ApiAddress(), kClientName);
  QByteArray data("z");
  QBuffer stream(&data);
  stream.open(QIODevice::ReadWrite);
  int progressCalls = 0;
  EXPECT_EQ(ErrorTextOf([&] {
              api.FileGet(
                  server.FileUrl("any.zip"), stream, [&] { ++progressCalls; }, 1);
            }),
            QStringLiteral("Assertion failure (src\\VX_ServerAPI, line 151)"));
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(data, QByteArray("z"));
  EXPECT_TRUE(server.Requests().isEmpty());
}

// Failures before any answer raise the network's own message; URLs of other
// schemes are refused before any traffic.
TEST(VXServerAPI, FileGetFailuresRaise) {
  QTemporaryDir root;
  TTestServer server(root.path());
  const int closedPort = ClosedPort();
  const struct {
    QString url;
    QString message;
  } cases[] = {
      {"http://no-such-host.invalid/x.zip", "Host no-such-host.invalid not found"},
      {QStringLiteral("http://127.0.0.1:%1/x.zip").arg(closedPort), "Connection refused (3 tries)"},
      {"file:///etc/passwd",
       "Download URL \"file:///etc/passwd\" refused - only http and https are allowed"},
      {"ftp://127.0.0.1/x.zip",
       "Download URL \"ftp://127.0.0.1/x.zip\" refused - only http and https are allowed"},
      {"/etc/passwd", "Download URL \"/etc/passwd\" refused - only http and https are allowed"},
  };
  TVXServerAPI api(server.ApiAddress(), kClientName);
  api.LimitsSet(FastRetries());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    const TDownload download = Download(api, c.url, 10);
    EXPECT_EQ(download.Error, c.message);
    EXPECT_TRUE(download.Data.isEmpty());
  }
  EXPECT_TRUE(server.Requests().isEmpty());
}

// From a file list that came over https, downloads and their redirects stay on
// https; from one over http, both schemes serve.
TEST(VXServerAPI, DownloadSchemeFollowsTheFileList) {
  TTestGameFolder root;
  const QByteArray archive = RandomBytes(50000, 21);
  root.WriteFile("a.zip", archive);
  TTestServer plain(root.Path());
  TTestServer secure(root.Path(), &TrustedCertificates());
  const QString toPlain = QStringLiteral("_redirect-to/http/%1/").arg(plain.Port());
  const QString toSecure = QStringLiteral("_redirect-to/https/%1/").arg(secure.Port());
  const QString refusedReason =
      QStringLiteral(" refused - the file list came over https, so downloads must too");
  const struct {
    QString list;
    QString url;
    QString message; // empty: the download succeeds
  } cases[] = {
      {plain.ApiAddress(), plain.FileUrl("a.zip"), {}},
      {plain.ApiAddress(), secure.FileUrl("a.zip"), {}},
      {plain.ApiAddress(), plain.FileUrl("a.zip", toSecure), {}},
      {secure.ApiAddress(), secure.FileUrl("a.zip"), {}},
      {secure.ApiAddress(), plain.FileUrl("a.zip"),
       "Download URL \"" + plain.FileUrl("a.zip") + "\"" + refusedReason},
      {secure.ApiAddress(), secure.FileUrl("a.zip", toPlain),
       "Redirect to \"" + plain.FileUrl("a.zip") + "\"" + refusedReason},
      {plain.ApiAddress(), plain.FileUrl("a.zip", QStringLiteral("_redirect/").repeated(10)), {}},
      {plain.ApiAddress(), plain.FileUrl("a.zip", QStringLiteral("_redirect/").repeated(11)),
       "Too many redirects"},
      {plain.ApiAddress(), secure.FileUrl("a.zip", toPlain),
       "Redirect to \"" + plain.FileUrl("a.zip") + "\" refused - redirects never leave https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.list + " " + c.url).toStdString());
    TVXServerAPI api(c.list, kClientName);
    const TDownload download = Download(api, c.url, archive.size());
    EXPECT_EQ(download.Error, c.message);
    EXPECT_EQ(download.Data, c.message.isEmpty() ? archive : QByteArray());
  }
}

// The offset of a "bytes=N-" range, or -1.
qint64 RangeStart(const QJsonObject& aRequest) {
  static const QRegularExpression kRange(QStringLiteral("^bytes=(\\d+)-$"));
  const QRegularExpressionMatch match =
      kRange.match(aRequest["headers"].toObject()["Range"].toString());
  return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// A transfer that breaks off goes on where it stopped (or somewhat before:
// the network stack may drop what it had not handed over), with a byte range
// that names the file it began with; a server without ranges sends it afresh.
TEST(VXServerAPI, BrokenDownloadResumes) {
  TTestGameFolder root;
  const QByteArray archive = RandomBytes(3500000, 31);
  root.WriteFile("big.zip", archive);
  TTestServer server(root.Path());
  const struct {
    const char* directives;
    qsizetype requests;
    bool ranged;
  } cases[] = {
      {"_drop/1500000/", 2, true},
      {"_drop/1000000/_drop/2000000/_drop/3000000/", 4, true},
      // Ended by closing, without a length: only the listed size tells.
      {"_nolength/_drop/1500000/", 2, true},
      {"_noranges/_drop/1500000/", 2, false},
  };
  TVXServerAPI api(server.ApiAddress(), kClientName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    const qsizetype before = server.Requests().size();
    const TDownload download =
        Download(api, server.FileUrl("big.zip", QString::fromLatin1(c.directives)), archive.size());
    EXPECT_EQ(download.Error, QString());
    EXPECT_TRUE(download.Data == archive);
    const QList<QJsonObject> requests = server.Requests().mid(before);
    ASSERT_EQ(requests.size(), c.requests);
    qint64 last = 0;
    for (qsizetype i = 0; i < requests.size(); ++i) {
      const QJsonObject headers = requests[i]["headers"].toObject();
      const qint64 start = RangeStart(requests[i]);
      if (i > 0 && c.ranged) {
        EXPECT_GT(start, last) << i;
        last = start;
      } else {
        EXPECT_EQ(start, -1) << i;
      }
      EXPECT_EQ(headers.contains("If-Range"), start >= 0) << i;
      EXPECT_EQ(headers["Accept-Encoding"].toString(), QStringLiteral("identity"));
    }
    // Progress goes on from where it was, except for a fresh start.
    ASSERT_FALSE(download.Progress.isEmpty());
    EXPECT_EQ(download.Progress.last(), archive.size());
    EXPECT_EQ(std::is_sorted(download.Progress.begin(), download.Progress.end()), c.ranged);
    EXPECT_EQ(download.Progress.count(0), c.ranged ? 1 : 2)
        << QDebug::toString(download.Progress).toStdString();
  }
}

// Failures that may pass are tried again, each try logged once and resumed
// where the last one broke off; others are final at once.
TEST(VXServerAPI, DownloadFailuresThatMayPassAreTriedAgain) {
  TTestGameFolder root;
  const QByteArray archive = RandomBytes(300000, 51);
  root.WriteFile("a.zip", archive);
  TTestServer server(root.Path());
  TTestFaultProxy proxy(server.Port(),
                        {"429", "drop:100000", "pass", "503", "stall:4000", "pass", "503", "404"},
                        QStringLiteral("/files/"));
  const QString closed = QStringLiteral("http://127.0.0.1:%1/files/a.zip").arg(ClosedPort());
  const struct {
    QString url;
    QString message; // empty: the download succeeds
    int notices;     // tries again, each logged once
    QString notice;  // the first of them
  } cases[] = {
      {server.FileUrl("a.zip", "_fail/2/503/"),
       {},
       2,
       "Download interrupted (Bad reply code 503 - Service Unavailable), trying again in "},
      {server.FileUrl("a.zip", "_fail/1/408/"), {}, 1, "Download interrupted (Bad reply code 408"},
      // 429 with Retry-After: 1, then a connection closed inside the body,
      // resumed from there.
      {proxy.Origin() + "/files/a.zip",
       {},
       2,
       "Download interrupted (Bad reply code 429 - Too Many Requests), trying again in 1 s"},
      // 503, then a stall after 4 KiB, resumed from there.
      {proxy.Origin() + "/files/a.zip", {}, 2, "Download interrupted (Bad reply code 503"},
      // A 404 is final, also after a failure that may pass.
      {proxy.Origin() + "/files/a.zip", "Bad reply code 404 - Not Found", 1,
       "Download interrupted (Bad reply code 503"},
      {server.FileUrl("a.zip", "_fail/9/500/"),
       "Bad reply code 500 - Internal Server Error (3 tries)",
       2,
       {}},
      {closed, "Connection refused (3 tries)", 2, "Download interrupted (Connection refused)"},
  };
  TVXServerAPI api(server.ApiAddress(), kClientName);
  api.LimitsSet(FastRetries());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    QStringList notices;
    const TDownload download = Download(api, c.url, archive.size(), QByteArray(), &notices);
    EXPECT_EQ(download.Error, c.message);
    EXPECT_EQ(download.Data == archive, c.message.isEmpty());
    EXPECT_EQ(notices.size(), c.notices) << notices.join('\n').toStdString();
    if (!c.notice.isEmpty() && !notices.isEmpty()) {
      EXPECT_TRUE(notices.first().startsWith(c.notice)) << notices.first().toStdString();
    }
  }
  // Through the proxy, the tries after a break asked only for the rest:
  // what passed adds up to the file twice, not more than the 100,000
  // bytes the drop passed on again.
  // The stalled answer is logged once the proxy gives up on it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return proxy.Requests().size() == 8; }, 10000));
  qint64 relayed = 0;
  int ranged = 0;
  for (const QJsonObject& request : proxy.Requests()) {
    relayed += request["sent"].toInteger();
    ranged += RangeStart(request) > 0 ? 1 : 0;
  }
  EXPECT_EQ(ranged, 2);
  EXPECT_GE(relayed, 2 * archive.size());
  EXPECT_LT(relayed, 2 * archive.size() + 50000);
}

// A Retry-After beyond what is left of the time bound ends the download at once.
TEST(VXServerAPI, ARetryAfterBeyondTheBoundGivesUp) {
  TTestGameFolder root;
  root.WriteFile("a.zip", RandomBytes(1000, 52));
  TTestServer server(root.Path());
  TTestFaultProxy proxy(server.Port(), {"429"});
  TVXServerAPI api(server.ApiAddress(), kClientName);
  TVXServerLimits limits = FastRetries();
  limits.DownloadRetry.WaitMaxMs = 500;
  api.LimitsSet(limits);
  QStringList notices;
  const TDownload download = Download(api, proxy.Origin() + "/files/a.zip", 1000, {}, &notices);
  EXPECT_EQ(download.Error, QStringLiteral("Bad reply code 429 - Too Many Requests - the server "
                                           "asks to wait 1 s, longer than the launcher waits"));
  EXPECT_TRUE(notices.isEmpty());
  EXPECT_EQ(proxy.Requests().size(), 1);
}

// The file changes on the server between the break and the resumption: the
// server sends the new file whole, and that is what the download holds.
TEST(VXServerAPI, FileChangedBeforeTheResumptionComesWhole) {
  TTestGameFolder root;
  const QByteArray older = RandomBytes(3500000, 41);
  const QByteArray newer = RandomBytes(3500000, 42);
  root.WriteFile("big.zip", older);
  TTestServer server(root.Path());
  TVXServerAPI api(server.ApiAddress(), kClientName);
  QByteArray data;
  QBuffer stream(&data);
  stream.open(QIODevice::ReadWrite);
  QList<qint64> progress;
  api.FileGet(
      server.FileUrl("big.zip", "_drop/1500000/"), stream,
      [&] {
        progress << stream.size();
        if (progress.size() == 2) {
          // Replaced beside, as a publisher would: the answer under way keeps the old file.
          QSaveFile file(root.FilePath("big.zip"));
          ASSERT_TRUE(file.open(QIODevice::WriteOnly));
          file.write(newer);
          ASSERT_TRUE(file.commit());
          QFile touched(root.FilePath("big.zip"));
          ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
          ASSERT_TRUE(touched.setFileTime(QDateTime::currentDateTime().addSecs(60),
                                          QFileDevice::FileModificationTime));
        }
      },
      older.size());
  EXPECT_TRUE(data == newer);
  const QList<QJsonObject> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_TRUE(RangeStart(requests[1]) > 0 && RangeStart(requests[1]) <= 1500000);
  // A fresh start shows from 0 again.
  EXPECT_EQ(progress.count(0), 2) << QDebug::toString(progress).toStdString();
}

namespace {

// The status and Content-Type of a request sent as written, path unnormalised.
std::pair<int, QByteArray> RawRequest(int aPort, const QByteArray& aMethod,
                                      const QByteArray& aPath) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(aPort));
  EXPECT_TRUE(socket.waitForConnected(10000));
  socket.write(aMethod + " " + aPath + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray answer;
  while (socket.waitForReadyRead(10000))
    answer += socket.readAll();
  const QList<QByteArray> lines = answer.left(answer.indexOf("\r\n\r\n")).split('\n');
  QByteArray type;
  for (const QByteArray& line : lines)
    if (line.toLower().startsWith("content-type:"))
      type = line.mid(13).trimmed();
  return {lines.value(0).split(' ').value(1).toInt(), type};
}

const char* const kNoNginx = "nginx is not installed (scripts/setup.sh installs it)";

} // namespace

// A published folder served by nginx: the list and the archive as they are,
// and, behind a connection that breaks, the archive's rest by byte range.
TEST(VXServerAPI, NginxServesTheListAndResumableArchives) {
  if (!TTestNginx::Available())
    GTEST_SKIP() << kNoNginx;
  TTestGameFolder published;
  const QString name = QStringLiteral("Fernvale Alpha r7.zip");
  const QByteArray archive = RandomBytes(3500000, 51);
  published.WriteFile(name, archive);
  TTestNginx nginx(published.Path());
  nginx.FileListWrite();

  const auto outcome = FileListOf(nginx.ApiAddress());
  ASSERT_EQ(outcome->DoneCalls, 1) << outcome->Message.toStdString();
  const QJsonArray list = QJsonDocument::fromJson(outcome->Content.toUtf8()).array();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0]["url"].toString(), nginx.FileUrl(name));
  EXPECT_EQ(list[0]["size"].toInteger(), archive.size());

  TVXServerAPI api(nginx.ApiAddress(), kClientName);
  const TDownload whole = Download(api, nginx.FileUrl(name), archive.size());
  EXPECT_EQ(whole.Error, QString());
  EXPECT_TRUE(whole.Data == archive);

  // The development server relays nginx's answers and breaks the first one.
  QTemporaryDir empty;
  TTestServer relay(empty.path());
  const TDownload resumed = Download(api,
                                     QStringLiteral("%1/_drop/1500000/_proxy/%2/%3")
                                         .arg(relay.Origin())
                                         .arg(nginx.Port())
                                         .arg(QString::fromLatin1(QUrl::toPercentEncoding(name))),
                                     archive.size());
  EXPECT_EQ(resumed.Error, QString());
  EXPECT_TRUE(resumed.Data == archive);
  EXPECT_TRUE(std::is_sorted(resumed.Progress.begin(), resumed.Progress.end()));
  const QList<QJsonObject> requests = relay.Requests();
  ASSERT_EQ(requests.size(), 2);
  const QJsonObject headers = requests[1]["headers"].toObject();
  EXPECT_TRUE(RangeStart(requests[1]) > 0 && RangeStart(requests[1]) <= 1500000);
  EXPECT_TRUE(headers["If-Range"].toString().startsWith('"')) << "nginx's ETag";
}

TEST(VXServerAPI, NginxServesOnlyThePublishedFolder) {
  if (!TTestNginx::Available())
    GTEST_SKIP() << kNoNginx;
  QTemporaryDir parent;
  const QString folder = parent.filePath("published");
  const auto put = [](const QString& aPath, const QByteArray& aData) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(aPath).absolutePath()));
    QFile file(aPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(aData);
  };
  put(folder + "/Fernvale Alpha r7.zip", "zip");
  put(folder + "/.hidden", "hidden");
  put(folder + "/docs/readme.txt", "inside");
  put(parent.filePath("outside.txt"), "outside");
  ASSERT_TRUE(QFile::link(parent.filePath("outside.txt"), folder + "/inside-link.zip"));
  TTestNginx nginx(folder);
  nginx.FileListWrite();
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"GET", "/Fernvale%20Alpha%20r7.zip", 200, "application/zip"},
      {"GET", "/index.php/apps/reruvudevize/api/1.0/fv_files", 200,
       "application/json; charset=utf-8"},
      {"GET", "/", 404, "text/html"},
      {"GET", "/docs/", 404, "text/html"},
      {"GET", "/../outside.txt", 400, "text/html"},
      {"GET", "/%2e%2e/outside.txt", 400, "text/html"},
      {"GET", "/inside-link.zip", 404, "text/html"},
      {"GET", "/.hidden", 404, "text/html"},
      {"POST", "/Fernvale%20Alpha%20r7.zip", 403, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto [status, type] = RawRequest(nginx.Port(), c.method, c.path);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(type, QByteArray(c.type));
  }
}

// The SHA-256 covers exactly the file's bytes however they came: in one go,
// resumed with a range, or started afresh; one byte off is refused.
TEST(VXServerAPI, DownloadIsCheckedAgainstItsSha256HoweverItCame) {
  TTestGameFolder root;
  const QByteArray archive = RandomBytes(3500000, 37);
  root.WriteFile("big.zip", archive);
  TTestServer server(root.Path());
  const QByteArray right = QCryptographicHash::hash(archive, QCryptographicHash::Sha256);
  QByteArray wrong = right;
  wrong[31] = static_cast<char>(wrong[31] ^ 1);
  TVXServerAPI api(server.ApiAddress(), kClientName);
  for (const char* directives :
       {"", "_drop/1500000/", "_noranges/_drop/1500000/", "_drop/1000000/_drop/3000000/"}) {
    SCOPED_TRACE(directives);
    const QString url = server.FileUrl("big.zip", QString::fromLatin1(directives));
    const TDownload good = Download(api, url, archive.size(), right);
    EXPECT_EQ(good.Error, QString());
    EXPECT_TRUE(good.Data == archive);
    EXPECT_EQ(Download(api, url, archive.size(), wrong).Error, QLatin1String(kVXReleaseMismatch));
  }
}

// Several resources in one go, each with its exact bytes or its own failure.
TEST(VXServerAPI, ResourcesComeTogetherWithTheirExactBytesOrTheirFailure) {
  QTemporaryDir root;
  const QString api = root.filePath(QStringLiteral("index.php/apps/reruvudevize/api/1.0"));
  ASSERT_TRUE(QDir().mkpath(api));
  static const char kDocument[] = "not UTF-8: \xff\xfe\x80 and a NUL \0 inside";
  const QByteArray document(kDocument, sizeof kDocument - 1);
  QFile file(api + QStringLiteral("/fv_release"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(document);
  file.close();
  TTestServer server(root.path());
  TVXServerAPI client(server.ApiAddress(), kClientName);
  auto answers = std::make_shared<QList<TVXResource>>();
  client.ResourcesGet(
      {QStringLiteral("fv_files"), QStringLiteral("fv_release"), QStringLiteral("fv_release.sig")},
      [answers](const QList<TVXResource>& aAnswers) { *answers = aAnswers; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers.use_count() == 1; }, 30000));
  ASSERT_EQ(answers->size(), 3);
  EXPECT_EQ(answers->at(0).Error, QString());
  EXPECT_EQ(answers->at(0).Content, QByteArray("[]"));
  EXPECT_EQ(answers->at(1).Error, QString());
  EXPECT_TRUE(answers->at(1).Content == document);
  EXPECT_EQ(answers->at(2).Error, QStringLiteral("Bad reply code 404 - Not Found"));
  EXPECT_TRUE(answers->at(2).Content.isEmpty());
}

// With several origins, the resources of one call come from one of them:
// the first whose answers show no failure of the server or the way to it.
// A download from an origin that fails goes on from the next, from 0.
TEST(VXServerAPI, OneOriginAtATimeAndDownloadsGoOnFromTheNext) {
  TTestGameFolder first;
  TTestGameFolder second;
  const QByteArray archive = RandomBytes(200000, 61);
  first.WriteFile("a.zip", archive);
  second.WriteFile("a.zip", archive);
  second.WriteFile("b.zip", "only here");
  TTestServer one(first.Path());
  TTestServer two(second.Path());
  // The first origin answers the list but not the release, and no archive.
  TTestFaultProxy release(one.Port(), {"503", "503", "503"}, QStringLiteral("fv_release"));
  TTestFaultProxy archives(one.Port(), {"drop:50000", "404"}, QStringLiteral("/files/"));
  const QString closed = QStringLiteral("http://127.0.0.1:%1/").arg(ClosedPort());
  const struct {
    QString addresses;
    qsizetype entries; // of the list that came
  } cases[] = {
      {one.ApiAddress(), 1},
      {closed + ";" + two.ApiAddress(), 2},
      {release.ApiAddress() + ";" + two.ApiAddress(), 2},
      {two.ApiAddress() + ";" + one.ApiAddress(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.toStdString());
    TVXServerAPI client(c.addresses, kClientName);
    auto answers = std::make_shared<QList<TVXResource>>();
    client.ResourcesGet({QStringLiteral("fv_files"), QStringLiteral("fv_release")},
                        [answers](const QList<TVXResource>& aAnswers) { *answers = aAnswers; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.use_count() == 1; }, 30000));
    ASSERT_EQ(answers->size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(answers->at(0).Content).array().size(), c.entries);
    EXPECT_EQ(answers->at(1).Status, 404);
  }

  // The list came from the first origin; its archive there breaks off, then
  // is missing: the second origin serves it.
  TVXServerAPI client(archives.ApiAddress() + ";" + two.ApiAddress(), kClientName);
  client.LimitsSet(FastRetries());
  QStringList notices;
  const TDownload download =
      Download(client, archives.Origin() + "/files/a.zip", archive.size(), {}, &notices);
  EXPECT_EQ(download.Error, QString());
  EXPECT_TRUE(download.Data == archive);
  ASSERT_EQ(notices.size(), 2);
  EXPECT_EQ(notices[1], QStringLiteral("Download from %1 failed (Bad reply code 404 - Not Found), "
                                       "going on from %2")
                            .arg(archives.Origin(), two.Origin()));
  EXPECT_EQ(two.Requests().last()["path"].toString(), QStringLiteral("/files/a.zip"));
  EXPECT_EQ(RangeStart(two.Requests().last()), -1);
}
