#include "VX_GameVersion.h"

#include "VX_Error.h"
#include "VX_Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kVersionFilename = QStringLiteral("version");

// Too large for 32 bits gives 0, as the version then carries no revision.
int32_t RevisionFromDigits(const QString& aDigits) {
  bool ok = false;
  const int value = aDigits.toInt(&ok, 10);
  return ok ? value : 0;
}

bool IsAsciiDigit(QChar aChar) {
  return aChar >= u'0' && aChar <= u'9';
}

} // namespace

TVXGameVersion TVXGameVersion::NewFromString(const QString& aString) {
  // Each run of ASCII digits right after an "r" is a number; at most three
  // count. A plain scan: versions are parsed on worker threads too, and once
  // per entry of a long file list.
  TVXGameVersion result;
  QStringList numbers;
  const qsizetype length = aString.size();
  for (qsizetype i = 0; i + 1 < length && numbers.size() < 3; ++i) {
    if (aString.at(i) != u'r' || !IsAsciiDigit(aString.at(i + 1)))
      continue;
    qsizetype end = i + 1;
    while (end < length && IsAsciiDigit(aString.at(end)))
      ++end;
    numbers.append(aString.mid(i + 1, end - i - 1));
    i = end - 1;
  }
  if (numbers.size() == 1) {
    result.VersionTo = RevisionFromDigits(numbers.at(0));
  } else if (numbers.size() == 2) {
    result.VersionFrom = RevisionFromDigits(numbers.at(0));
    result.VersionTo = RevisionFromDigits(numbers.at(1));
  } else {
    return result;
  }
  result.Branch =
      aString.contains(QStringLiteral("wip"), Qt::CaseInsensitive) ? gbUnstable : gbStable;
  return result;
}

TVXGameVersion TVXGameVersion::NewFromPath(const QString& aPath) {
  const QString filename = aPath + kVersionFilename;
  const QFileInfo info(filename);
  if (!info.exists() || info.isDir())
    return TVXGameVersion();
  // Errors name the file: a bare system text would not say which one failed.
  // One line is all it holds; anything far longer is no version file.
  const QByteArray data = FileLoad(filename, kVXVersionFileSizeMax);
  // The whole file counts, so the version may sit on any line. Line ends and
  // outer blanks cannot change which "r"-numbers or "wip" are found.
  return NewFromString(TextFromBytes(data));
}

QString TVXGameVersion::GetRangeString() const {
  if (VersionFrom == 0)
    return QStringLiteral("r%1").arg(VersionTo);
  return QStringLiteral("r%1-r%2").arg(VersionFrom).arg(VersionTo);
}

QString TVXGameVersion::GetVersionString() const {
  if (VersionTo == 0 || Branch == gbUnknown)
    return QStringLiteral("Unknown");
  if (Branch == gbUnstable)
    return QStringLiteral("wip ") + GetRangeString();
  return GetRangeString();
}

void TVXGameVersion::SaveToFile(const QString& aPath) const {
  const QString filename = aPath + kVersionFilename;
  QFile file(filename);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    FileOpenFail(filename, file.errorString());
  const QByteArray line = GetVersionString().toLatin1() + "\r\n";
  // The write is buffered: only the flush tells whether it reached the disk.
  if (file.write(line) != line.size() || !file.flush())
    FileWriteFail(filename, file.errorString());
}
