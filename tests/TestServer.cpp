/*
 * Runs helper programs for network tests: a development server, a proxy that injects faults in
 * front of a local server, and nginx over a published folder, with throwaway certificates for
 * HTTPS. Each constructor starts its program and blocks on the first line of output, which gives
 * the port or confirms the one chosen here; addresses are then built from that port. The server
 * and the proxy write a request log into a temporary folder, which is parsed afresh whenever a
 * test asks for the requests. Startup failures are recorded as non-fatal test failures, so an
 * object can exist without a working server behind it. Destructors stop whatever is still running.
 */
#include "TestServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// A failing command marks the test as failed and shows the program's output, but does not end the
// sequence: the openssl calls after it still run. File names in aArguments are relative to
// aFolder.
void OpensslRun(const QString& aFolder, const QStringList& aArguments) {
  QByteArray output;
  EXPECT_EQ(TestLinuxProgramRun(QStringLiteral("openssl"), aArguments, aFolder, &output), 0)
      << "openssl " << aArguments.join(' ').toStdString() << ": " << output.toStdString();
}

} // namespace

// The order matters: the authority's key and certificate come first, then the server's key and
// request, and last the signing, which reads all of these and server.ext.
TTestCertificates::TTestCertificates() {
  EXPECT_TRUE(fDir.isValid());
  const QString folder = fDir.path();
  QFile extensions(fDir.filePath(QStringLiteral("server.ext")));
  EXPECT_TRUE(extensions.open(QIODevice::WriteOnly));
  // Clients compare the host they connect to with subjectAltName, so both the address and the name
  // are listed. The extensions go in through a file at signing time, since the request made below
  // carries none.
  extensions.write("basicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // Closing flushes the buffered text to disk, so that openssl, a separate process, sees the whole
  // file.
  extensions.close();
  // Shared by both keys. With -nodes they are stored unencrypted, so neither openssl nor the
  // servers ask for a passphrase.
  const QStringList ecKey = {
      QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
      QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  OpensslRun(folder,
             QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
                 << ecKey
                 << QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=Fernvale Test CA"),
                                QStringLiteral("-addext"),
                                QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                QStringLiteral("-addext"),
                                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
  OpensslRun(folder, QStringList{QStringLiteral("req")}
                         << ecKey
                         << QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                        QStringLiteral("-out"), QStringLiteral("server.csr"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")});
  OpensslRun(folder,
             {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
              QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
              QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
              QStringLiteral("server.ext"), QStringLiteral("-out"), QStringLiteral("server.pem")});
}

// The ASSERT returns from this method only; the caller runs on unless it checks for the failure
// itself. An unreadable CA file gives an empty list and stops here, before the default
// configuration is touched.
void TTestCertificates::Trust() const {
  const QList<QSslCertificate> authorities = QSslCertificate::fromPath(CaFile());
  ASSERT_EQ(authorities.size(), 1);
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  configuration.addCaCertificates(authorities);
  QSslConfiguration::setDefaultConfiguration(configuration);
}

TTestServer::TTestServer(const QString& aRootFolder, const TTestCertificates* aTls)
    : fTls(aTls != nullptr) {
  EXPECT_TRUE(fLogDir.isValid());
  QStringList arguments = {QStringLiteral("--root"), aRootFolder, QStringLiteral("--port"),
                           QStringLiteral("0"), QStringLiteral("--log"),
                           fLogDir.filePath(QStringLiteral("requests.log")),
                           // Our end of its stdin closes with us, however we end.
                           QStringLiteral("--exit-on-stdin-eof")};
  if (aTls != nullptr)
    arguments << QStringLiteral("--tls-cert") << aTls->CertFile() << QStringLiteral("--tls-key")
              << aTls->KeyFile();
  fProcess.Start(QStringLiteral("devserver"), arguments);
  // Its first line is the port it listens on.
  bool ok = false;
  // Reading this line also waits until the server is up. Empty or non-numeric output leaves ok
  // false and fPort 0.
  fPort = fProcess.ReadLine().trimmed().toInt(&ok);
  EXPECT_TRUE(ok && fPort > 0) << "the development server did not start";
}

// A server that has already ended is not reported here. fProcess is declared after fLogDir and so
// destroyed before it: the log folder outlives the process object.
TTestServer::~TTestServer() {
  if (fProcess.IsRunning() && !fProcess.Stop())
    ADD_FAILURE() << "the development server did not stop";
}

QString TTestServer::Origin() const {
  return QStringLiteral("%1://127.0.0.1:%2")
      .arg(fTls ? QStringLiteral("https") : QStringLiteral("http"))
      .arg(fPort);
}

QString TTestServer::ApiAddress(const QString& aDirectives) const {
  return Origin() + QStringLiteral("/") + aDirectives +
         QStringLiteral("index.php/apps/reruvudevize/api/1.0/");
}

// Percent-encoding covers "/" too, so aName stays a single path segment: "a b.zip" becomes
// "a%20b.zip".
QString TTestServer::FileUrl(const QString& aName, const QString& aDirectives) const {
  return Origin() + QStringLiteral("/") + aDirectives + QStringLiteral("files/") +
         QString::fromLatin1(QUrl::toPercentEncoding(aName));
}

namespace {

// The JSON lines of a request log.
QList<QJsonObject> RequestsLogged(const QString& aLog) {
  // A log that cannot be opened gives an empty list, the same result as no requests at all.
  QList<QJsonObject> result;
  QFile log(aLog);
  if (!log.open(QIODevice::ReadOnly))
    return result;
  while (!log.atEnd()) {
    const QByteArray line = log.readLine().trimmed();
    // A line that is not a JSON object still adds an empty object, so the count follows the
    // non-empty lines of the log.
    if (!line.isEmpty())
      result << QJsonDocument::fromJson(line).object();
  }
  return result;
}

} // namespace

QList<QJsonObject> TTestServer::Requests() const {
  return RequestsLogged(fLogDir.filePath(QStringLiteral("requests.log")));
}

TTestFaultProxy::TTestFaultProxy(int aUpstreamPort, const QStringList& aPlan,
                                 const QString& aMatch) {
  EXPECT_TRUE(fLogDir.isValid());
  // The plan travels as one argument: {"pass", "503", "close"} becomes "pass,503,close", so an
  // action cannot itself contain a comma.
  QStringList arguments = {QStringLiteral("--upstream"),
                           QString::number(aUpstreamPort),
                           QStringLiteral("--plan"),
                           aPlan.join(QLatin1Char(',')),
                           QStringLiteral("--log"),
                           fLogDir.filePath(QStringLiteral("requests.log")),
                           QStringLiteral("--exit-on-stdin-eof")};
  if (!aMatch.isEmpty())
    arguments << QStringLiteral("--match") << aMatch;
  fProcess.Start(QStringLiteral("faultproxy"), arguments);
  bool ok = false;
  fPort = fProcess.ReadLine().trimmed().toInt(&ok);
  EXPECT_TRUE(ok && fPort > 0) << "the fault proxy did not start";
}

TTestFaultProxy::~TTestFaultProxy() {
  if (fProcess.IsRunning() && !fProcess.Stop())
    ADD_FAILURE() << "the fault proxy did not stop";
}

QString TTestFaultProxy::Origin() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(fPort);
}

QString TTestFaultProxy::ApiAddress() const {
  return Origin() + QStringLiteral("/index.php/apps/reruvudevize/api/1.0/");
}

QList<QJsonObject> TTestFaultProxy::Requests() const {
  return RequestsLogged(fLogDir.filePath(QStringLiteral("requests.log")));
}

bool TTestNginx::Available() {
#ifdef Q_OS_WIN
  return true; // on the Linux side, where scripts/test-windows.sh installs it
#else
  // /usr/sbin is often missing from an ordinary user's PATH, hence the second look at the usual
  // place.
  return !QStandardPaths::findExecutable(QStringLiteral("nginx")).isEmpty() ||
         QFileInfo(QStringLiteral("/usr/sbin/nginx")).isExecutable();
#endif
}

TTestNginx::TTestNginx(const QString& aPublishedFolder, const TTestCertificates* aTls)
    : fFolder(aPublishedFolder), fTls(aTls != nullptr) {
  QByteArray line;
  // nginx cannot pick a port itself: it gets one that was free a moment ago,
  // and another when someone took that one meanwhile.
  for (int attempt = 0; attempt < 3 && !line.startsWith("serving "); ++attempt) {
    {
      // Listening without a port lets the system choose a free one. The inner scope destroys the
      // probe, which releases the port before nginx tries to bind it.
      QTcpServer probe;
      EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
      fPort = probe.serverPort();
    }
    QStringList arguments = {fFolder, QStringLiteral("--port"), QString::number(fPort),
                             QStringLiteral("--exit-on-stdin-eof")};
    if (aTls != nullptr)
      arguments << QStringLiteral("--tls-cert") << aTls->CertFile() << QStringLiteral("--tls-key")
                << aTls->KeyFile();
    fProcess.Start(QStringLiteral("serve-nginx"), arguments);
    line = fProcess.ReadLine();
    // The failed run has to be over before fProcess is started again in the next round.
    if (!line.startsWith("serving "))
      fProcess.WaitForEnd();
  }
  EXPECT_TRUE(line.startsWith("serving ")) << "nginx did not start";
}

TTestNginx::~TTestNginx() {
  if (fProcess.IsRunning() && !fProcess.Stop())
    ADD_FAILURE() << "nginx did not stop";
}

QString TTestNginx::Origin() const {
  return QStringLiteral("%1://127.0.0.1:%2")
      .arg(fTls ? QStringLiteral("https") : QStringLiteral("http"))
      .arg(fPort);
}

QString TTestNginx::ApiAddress() const {
  return Origin() + QStringLiteral("/index.php/apps/reruvudevize/api/1.0/");
}

QString TTestNginx::FileUrl(const QString& aName) const {
  return Origin() + QStringLiteral("/") + QString::fromLatin1(QUrl::toPercentEncoding(aName));
}

// Call this once the archives are in place, and again after they change or for another server
// object: the sizes are taken now, and the URLs hold this object's port and scheme.
void TTestNginx::FileListWrite() const {
  QJsonArray list;
  // Names sort the list; subfolders are not searched. QDir matches the pattern without regard to
  // case, so "A.ZIP" is listed too.
  const QFileInfoList archives =
      QDir(fFolder).entryInfoList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name);
  for (const QFileInfo& archive : archives)
    list.append(QJsonObject{{QStringLiteral("name"), archive.fileName()},
                            {QStringLiteral("size"), archive.size()},
                            {QStringLiteral("url"), FileUrl(archive.fileName())}});
  // The path below the folder mirrors ApiAddress(), so a plain static file answers the request for
  // "fv_files" there.
  const QString path = fFolder + QStringLiteral("/index.php/apps/reruvudevize/api/1.0/fv_files");
  EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(QJsonDocument(list).toJson());
}
