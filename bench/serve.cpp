// The launcher's own download: TVXServerAPI::FileGet of one URL into a file,
// as the patcher does. bench/serve.sh runs it against curl for the same file.
//
//   bench_serve URL SIZE OUT     prints the seconds the download took
#include "BenchSupport.h"
#include "VX_ServerAPI.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList arguments = application.arguments();
  if (arguments.size() != 4)
    Bench::Fail("usage: bench_serve URL SIZE OUT");
  QFile out(arguments[3]);
  if (!out.open(QIODevice::ReadWrite | QIODevice::Truncate))
    Bench::Fail("cannot write " + arguments[3].toStdString());
  TVXServerAPI api(QStringLiteral("http://127.0.0.1/"), QStringLiteral("Launcher"));
  QElapsedTimer timer;
  timer.start();
  try {
    api.FileGet(
        arguments[1], out, [] {}, arguments[2].toLongLong());
    out.flush();
  } catch (const EVXError& error) {
    Bench::Fail(error.Message().toStdString());
  }
  std::printf("%.3f\n", static_cast<double>(timer.nsecsElapsed()) / 1e9);
  return 0;
}
