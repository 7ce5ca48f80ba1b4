/*
 * Runs helper programs for the tests and reads what they print. Off Windows each program is a
 * child QProcess; on Windows a JSON request goes over a local TCP connection, which then carries
 * the program's output, and closing it ends the program. Both kinds of channel are QIODevices, so
 * ReadLine is the same code for the two. Start comes first, then any number of ReadLine calls,
 * then Stop or WaitForEnd; TestLinuxProgramRun does a whole run by itself and shares only the
 * request or command building.
 */
#include "TestLinuxProgram.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

namespace {

#ifdef Q_OS_WIN
// Opens a connection to the runner and sends the request.
bool RunnerRequest(QTcpSocket& aSocket, const QString& aMode, const QString& aProgram,
                   const QStringList& aArguments, const QString& aFolder) {
  // ok is false both when the variable is unset and when it is not a number.
  bool ok = false;
  const int port = qEnvironmentVariableIntValue("VX_LINUX_RUNNER", &ok);
  if (!ok) {
    ADD_FAILURE() << "VX_LINUX_RUNNER is not set: run the tests with scripts/test-windows.sh";
    return false;
  }
  aSocket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
  if (!aSocket.waitForConnected(30000)) {
    ADD_FAILURE() << "no Linux runner on port " << port;
    return false;
  }
  const QJsonObject request{{QStringLiteral("mode"), aMode},
                            {QStringLiteral("program"), aProgram},
                            {QStringLiteral("args"), QJsonArray::fromStringList(aArguments)},
                            {QStringLiteral("cwd"), aFolder}};
  // Compact JSON holds no raw line break, so the '\n' marks the end of the request.
  aSocket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  return aSocket.waitForBytesWritten(30000);
}
#else
// The first entry is the program and the rest its arguments. Scripts get their interpreter in
// front; another name, such as "openssl", is started as it stands.
QStringList Command(const QString& aProgram, const QStringList& aArguments) {
  if (aProgram == QLatin1String("devserver"))
    return QStringList{QStringLiteral(VX_PYTHON3), QStringLiteral(VX_DEVSERVER_SCRIPT)} +
           aArguments;
  if (aProgram == QLatin1String("faultproxy"))
    return QStringList{QStringLiteral(VX_PYTHON3), QStringLiteral(VX_FAULTPROXY_SCRIPT)} +
           aArguments;
  if (aProgram == QLatin1String("serve-nginx"))
    return QStringList{QStringLiteral("bash"),
                       QStringLiteral(VX_SOURCE_DIR "/scripts/serve-nginx.sh")} +
           aArguments;
  return QStringList{aProgram} + aArguments;
}
#endif

} // namespace

// Stop asks the program to end first, where the destructor of QProcess would kill it at once.
TTestLinuxProgram::~TTestLinuxProgram() {
  if (IsRunning())
    Stop();
}

void TTestLinuxProgram::Start(const QString& aProgram, const QStringList& aArguments) {
#ifdef Q_OS_WIN
  // Drops a connection left from an earlier Start, as connectToHost needs an unconnected socket.
  fChannel.abort();
  RunnerRequest(fChannel, QStringLiteral("serve"), aProgram, aArguments, QString());
#else
  const QStringList command = Command(aProgram, aArguments);
  fChannel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  fChannel.start(command.first(), command.mid(1));
#endif
}

// The timeout holds for each wait, so a line that comes in pieces can take longer in all. The line
// keeps its '\n'; after a timeout the result is whatever had arrived, perhaps part of a line.
QByteArray TTestLinuxProgram::ReadLine(int aTimeoutMs) {
  while (!fChannel.canReadLine() && fChannel.waitForReadyRead(aTimeoutMs)) {
  }
  return fChannel.readLine();
}

bool TTestLinuxProgram::IsRunning() const {
#ifdef Q_OS_WIN
  return fChannel.state() != QAbstractSocket::UnconnectedState;
#else
  return fChannel.state() != QProcess::NotRunning;
#endif
}

bool TTestLinuxProgram::Stop() {
#ifdef Q_OS_WIN
  // The runner ends the program when our end closes for writing, and closes
  // the connection once the program is gone.
  if (fChannel.state() != QAbstractSocket::ConnectedState) {
    fChannel.abort();
    return true;
  }
  // shutdown works on the raw socket, past Qt's write buffer, so that must be emptied first. Only
  // the sending half closes; the other stays open to show when the runner closes.
  fChannel.flush();
  ::shutdown(SOCKET(fChannel.socketDescriptor()), SD_SEND);
  while (fChannel.state() == QAbstractSocket::ConnectedState && fChannel.waitForReadyRead(20000))
    fChannel.readAll();
  // Taken before abort, which leaves the socket unconnected in either case.
  const bool ended = fChannel.state() != QAbstractSocket::ConnectedState;
  fChannel.abort();
  return ended;
#else
  fChannel.terminate();
  if (fChannel.waitForFinished(10000))
    return true;
  fChannel.kill();
  fChannel.waitForFinished(10000);
  return false;
#endif
}

void TTestLinuxProgram::WaitForEnd(int aTimeoutMs) {
#ifdef Q_OS_WIN
  if (fChannel.state() != QAbstractSocket::UnconnectedState)
    fChannel.waitForDisconnected(aTimeoutMs);
#else
  fChannel.waitForFinished(aTimeoutMs);
#endif
}

int TestLinuxProgramRun(const QString& aProgram, const QStringList& aArguments,
                        const QString& aFolder, QByteArray* aOutput) {
#ifdef Q_OS_WIN
  QTcpSocket socket;
  if (!RunnerRequest(socket, QStringLiteral("run"), aProgram, aArguments, aFolder))
    return -1;
  while (!socket.canReadLine() && socket.waitForReadyRead(300000)) {
  }
  // With no reply the line is empty, the object has no members, and the exit code becomes the -1
  // given as default below.
  const QJsonObject reply = QJsonDocument::fromJson(socket.readLine()).object();
  if (aOutput != nullptr)
    *aOutput = reply.value(QStringLiteral("output")).toString().toUtf8();
  return reply.value(QStringLiteral("exit")).toInt(-1);
#else
  QProcess process;
  process.setWorkingDirectory(aFolder);
  process.setProcessChannelMode(QProcess::MergedChannels);
  const QStringList command = Command(aProgram, aArguments);
  process.start(command.first(), command.mid(1));
  // A failed start, a crash and a timeout all give -1, with the output so far.
  if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit) {
    if (aOutput != nullptr)
      *aOutput = process.readAll();
    return -1;
  }
  if (aOutput != nullptr)
    *aOutput = process.readAll();
  return process.exitCode();
#endif
}
