#include "VX_Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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

void TVXLogFile::Append(const QString& aText) const {
  QByteArray bytes;
  for (const QString& line : LogLinesOf(aText))
    bytes += line.toLocal8Bit() + "\r\n";
  QDir().mkpath(QFileInfo(fName).absolutePath());
  QFile file(fName);
  if (file.open(QIODevice::WriteOnly | QIODevice::Append))
    file.write(bytes);
}
