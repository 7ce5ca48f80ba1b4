#pragma once
// The Linux programs the tests use (the development server, nginx, openssl,
// 7-Zip for test archives). On Linux they are started directly; the Windows
// build of the tests, running under Wine, has them started on the Linux side
// by scripts/linux-runner.py (whose port is in VX_LINUX_RUNNER), as a Windows
// process there would lose their exit code and output.
#include <QByteArray>
#include <QIODevice>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

// "devserver" (scripts/devserver.py), "faultproxy" (scripts/faultproxy.py),
// "serve-nginx" (scripts/serve-nginx.sh), "openssl" or "7zz".
class TTestLinuxProgram {
public:
  TTestLinuxProgram() = default;
  ~TTestLinuxProgram();
  TTestLinuxProgram(const TTestLinuxProgram&) = delete;
  TTestLinuxProgram& operator=(const TTestLinuxProgram&) = delete;

  // Starts it; its standard output is read below, its error output passes
  // through to ours. It stops when Stop is called or this process ends.
  void Start(const QString& aProgram, const QStringList& aArguments);
  // The next line of its standard output, waiting up to aTimeoutMs for it;
  // empty when it ended without one.
  QByteArray ReadLine(int aTimeoutMs = 60000);
  bool IsRunning() const;
  // Ends it and waits until it has; false when it had to be killed.
  bool Stop();
  // Waits for a program that ends by itself.
  void WaitForEnd(int aTimeoutMs = 10000);

private:
#ifdef Q_OS_WIN
  QTcpSocket fChannel;
#else
  QProcess fChannel;
#endif
};

// Runs a program to its end in aFolder; returns its exit code (-1 when it
// could not start or crashed) and its standard output and error in aOutput.
int TestLinuxProgramRun(const QString& aProgram, const QStringList& aArguments,
                        const QString& aFolder, QByteArray* aOutput = nullptr);
