#include "TestServer.h"
#include "TestSupport.h"
#include "VX_Error.h"
#include "VX_ServerAPI.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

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
      // From 500 on, the network stack's own message.
      {server.ApiAddress("_status/503/"), {}, "Service Unavailable"},
      {server.ApiAddress("_status/500/"), {}, "Internal Server Error"},
      {closedOrigin, {}, "refused"},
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

  // The same for downloads: nothing but what the content shows.
  QByteArray data;
  QBuffer stream(&data);
  stream.open(QIODevice::ReadWrite);
  TVXServerAPI api(server.ApiAddress(), kClientName);
  api.FileGet(server.FileUrl("any.zip"), stream, [] {});
  EXPECT_TRUE(data.isEmpty());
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
  api.FileGet(entry["url"].toString(), stream, [&] { ++progressCalls; });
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
    api.FileGet(server.FileUrl("big.zip", "_pace/500000/100/"), stream, [&] {
      sizesAtProgress << stream.size();
      onCallingThread = onCallingThread && QThread::currentThread() == patcher.get();
    });
  }));
  patcher->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return patcher->isFinished(); }, 60000));

  EXPECT_EQ(data, archive);
  EXPECT_TRUE(onCallingThread);
  ASSERT_EQ(sizesAtProgress.size(), 5);
  const qint64 MiB = 1048576;
  EXPECT_EQ(sizesAtProgress[0], 0);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(sizesAtProgress[i] >= i * MiB && sizesAtProgress[i] < (i + 1) * MiB)
        << i << ": " << sizesAtProgress[i];
  EXPECT_EQ(sizesAtProgress[4], 3500000);
}

TEST(VXServerAPI, FileGetIntoANonEmptyStreamAssertsBeforeAnyTraffic) {
  QTemporaryDir root;
  TTestServer server(root.path());
  TVXServerAPI api(server.ApiAddress(), kClientName);
  QByteArray data("z");
  QBuffer stream(&data);
  stream.open(QIODevice::ReadWrite);
  int progressCalls = 0;
  EXPECT_EQ(ErrorTextOf(
                [&] { api.FileGet(server.FileUrl("any.zip"), stream, [&] { ++progressCalls; }); }),
            QStringLiteral("Assertion failure (src\\VX_ServerAPI, line 151)"));
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(data, QByteArray("z"));
  EXPECT_TRUE(server.Requests().isEmpty());
}

// A failed transfer raises nothing: what arrived is all the caller gets.
TEST(VXServerAPI, FileGetFailuresShowInTheContentOnly) {
  QTemporaryDir root;
  TTestServer server(root.path());
  const struct {
    QString url;
    QByteArray content;
  } cases[] = {
      {"http://no-such-host.invalid/x", {}},
      {QStringLiteral("http://127.0.0.1:%1/x.zip").arg(ClosedPort()), {}},
      {server.FileUrl("missing.zip"), "not found\n"},
      {server.FileUrl("any.zip", "_status/503/"), "status on request\n"},
  };
  TVXServerAPI api(server.ApiAddress(), kClientName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    QByteArray data;
    QBuffer stream(&data);
    stream.open(QIODevice::ReadWrite);
    int progressCalls = 0;
    EXPECT_EQ(ErrorTextOf([&] { api.FileGet(c.url, stream, [&] { ++progressCalls; }); }),
              QString());
    EXPECT_EQ(progressCalls, 2);
    EXPECT_EQ(data, c.content);
  }
}
