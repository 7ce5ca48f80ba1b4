#include "VX_Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

QStringList LogLinesOf(const QString& aText) {
  static const QRegularExpression kBreak(QStringLiteral("\r\n|\r|\n"));
  return aText.split(kBreak);
}

QString CommandLineText(const QStringList& aArguments) {
  QStringList parts;
  for (const QString& argument : aArguments)
    parts << (argument.isEmpty() || argument.contains(QLatin1Char(' '))
                  ? QLatin1Char('"') + argument + QLatin1Char('"')
                  : argument);
  return parts.join(QLatin1Char(' '));
}

TVXLogFile::TVXLogFile()
    : fName(QCoreApplication::applicationDirPath() + QStringLiteral("/logs/Launcher_") +
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")) +
            QStringLiteral(".log")) {}

TVXLogFile::~TVXLogFile() = default;

void TVXLogFile::Append(const QString& aText) const {
  QByteArray bytes;
  for (const QString& line : LogLinesOf(aText))
    bytes += line.toLocal8Bit() + "\r\n";
  const std::lock_guard lock(fCS);
  if (fFile && !StillInPlace())
    fFile.reset();
  if (!fFile) {
    QDir().mkpath(QFileInfo(fName).absolutePath());
    // Unbuffered appends: each line reaches the file at once, after those
    // of other runs sharing it.
    auto file = std::make_unique<QFile>(fName);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
      return;
    fFile = std::move(file);
  }
  fFile->write(bytes);
}

// A log whose file or folder was moved or deleted while open would take the
// lines where nobody looks; one stat a line is far cheaper than an open.
bool TVXLogFile::StillInPlace() const {
#ifdef Q_OS_UNIX
  struct stat opened {};
  struct stat named {};
  return ::fstat(fFile->handle(), &opened) == 0 &&
         ::stat(QFile::encodeName(fName).constData(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
#else
  // Windows keeps a file that is open, and its folders, where they are.
  return true;
#endif
}
