#pragma once
// The development update server (scripts/devserver.py) for tests: a real HTTP
// or HTTPS server on a free port of 127.0.0.1, for as long as the object lives.
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "TestLinuxProgram.h"

// A certificate authority and a server certificate it signed, for 127.0.0.1
// and localhost, made with openssl in a temporary folder.
class TTestCertificates {
public:
  TTestCertificates();
  QString CaFile() const { return fDir.filePath(QStringLiteral("ca.pem")); }
  QString CertFile() const { return fDir.filePath(QStringLiteral("server.pem")); }
  QString KeyFile() const { return fDir.filePath(QStringLiteral("server.key")); }
  // Adds the authority to the process's default TLS configuration, which every
  // later connection uses. There is no way back within the process.
  void Trust() const;

private:
  QTemporaryDir fDir;
};

class TTestServer {
public:
  // Serves the *.zip files of aRootFolder; with aTls over HTTPS.
  explicit TTestServer(const QString& aRootFolder, const TTestCertificates* aTls = nullptr);
  ~TTestServer();
  TTestServer(const TTestServer&) = delete;
  TTestServer& operator=(const TTestServer&) = delete;

  int Port() const { return fPort; }
  // "http://127.0.0.1:<port>" (or https).
  QString Origin() const;
  // The REST API's base address, ending with "/". aDirectives (such as
  // "_status/404/" or "_delay/12000/", see devserver.py) go in front of the path.
  QString ApiAddress(const QString& aDirectives = QString()) const;
  // The download URL of a file of the root folder.
  QString FileUrl(const QString& aName, const QString& aDirectives = QString()) const;
  // Every request received so far, in order: "method", "path", "headers",
  // "in_flight", "client_port" (one per connection).
  QList<QJsonObject> Requests() const;

private:
  bool fTls;
  QTemporaryDir fLogDir;
  TTestLinuxProgram fProcess;
  int fPort = 0;
};

// The fault proxy (scripts/faultproxy.py) in front of a server of 127.0.0.1,
// on a free port of its own, for as long as the object lives.
class TTestFaultProxy {
public:
  // Requests whose path holds aMatch (all, when empty) take aPlan's actions
  // ("pass", a status, "drop:N", "stall:MS", "close") in order.
  TTestFaultProxy(int aUpstreamPort, const QStringList& aPlan, const QString& aMatch = QString());
  ~TTestFaultProxy();
  TTestFaultProxy(const TTestFaultProxy&) = delete;
  TTestFaultProxy& operator=(const TTestFaultProxy&) = delete;

  int Port() const { return fPort; }
  // "http://127.0.0.1:<port>".
  QString Origin() const;
  QString ApiAddress() const;
  // Every request relayed so far, in order: "method", "path", "headers",
  // "action", and "sent", the body bytes it passed on.
  QList<QJsonObject> Requests() const;

private:
  QTemporaryDir fLogDir;
  TTestLinuxProgram fProcess;
  int fPort = 0;
};

// A published folder (the archives and the file list) served by nginx through
// scripts/serve-nginx.sh on a free port of 127.0.0.1, for as long as the
// object lives.
class TTestNginx {
public:
  // Whether nginx is installed; tests skip when it is not.
  static bool Available();
  explicit TTestNginx(const QString& aPublishedFolder, const TTestCertificates* aTls = nullptr);
  ~TTestNginx();
  TTestNginx(const TTestNginx&) = delete;
  TTestNginx& operator=(const TTestNginx&) = delete;

  int Port() const { return fPort; }
  QString Origin() const;
  QString ApiAddress() const;
  // The URL of a file at the top of the folder.
  QString FileUrl(const QString& aName) const;
  // Writes the folder's file list: one entry per *.zip at its top, by name,
  // with this server's URLs.
  void FileListWrite() const;

private:
  QString fFolder;
  bool fTls;
  TTestLinuxProgram fProcess;
  int fPort = 0;
};
