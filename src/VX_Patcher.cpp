#include "VX_Patcher.h"

#include "VX_Error.h"
#include "VX_Utils.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <array>

// ---- Patch script ----

namespace {

const std::array<QLatin1String, 3> kActionWords = {QLatin1String("add"), QLatin1String("del"),
                                                   QLatin1String("patch")};

const QLatin1String kFieldSeparator("  :  ");

// Blanks and control characters (codes up to 32) off both ends; inner ones stay.
QString TrimControls(QStringView aText) {
  qsizetype first = 0;
  qsizetype last = aText.size();
  while (first < last && aText.at(first).unicode() <= 32)
    ++first;
  while (last > first && aText.at(last - 1).unicode() <= 32)
    --last;
  return aText.mid(first, last - first).toString();
}

// A byte-order mark picks UTF-8 or UTF-16; without one the text is in the
// system's 8-bit encoding, which is UTF-8 here.
QString TextFromBytes(const QByteArray& aData) {
  QStringConverter::Encoding encoding = QStringConverter::Utf8;
  qsizetype bomSize = 0;
  if (aData.startsWith("\xEF\xBB\xBF")) {
    bomSize = 3;
  } else if (aData.startsWith("\xFF\xFE")) {
    encoding = QStringConverter::Utf16LE;
    bomSize = 2;
  } else if (aData.startsWith("\xFE\xFF")) {
    encoding = QStringConverter::Utf16BE;
    bomSize = 2;
  }
  QStringDecoder decoder(encoding, QStringConverter::Flag::ConvertInitialBom);
  return decoder(aData.mid(bomSize));
}

// CR LF, LF and CR each end a line; a break at the very end adds no empty line.
QStringList TextLines(const QString& aText) {
  QStringList lines;
  qsizetype start = 0;
  qsizetype i = 0;
  while (i < aText.size()) {
    const QChar c = aText.at(i);
    if (c != u'\r' && c != u'\n') {
      ++i;
      continue;
    }
    lines.append(aText.mid(start, i - start));
    i += (c == u'\r' && i + 1 < aText.size() && aText.at(i + 1) == u'\n') ? 2 : 1;
    start = i;
  }
  if (start < aText.size())
    lines.append(aText.mid(start));
  return lines;
}

} // namespace

TVXPatchAction ActionFromText(const QString& aText) {
  for (size_t i = 0; i < kActionWords.size(); ++i)
    if (aText.compare(kActionWords[i], Qt::CaseInsensitive) == 0)
      return static_cast<TVXPatchAction>(i);
  throw EVXError(QStringLiteral("Unexpected TVXPatchAction = \"%1\"").arg(aText));
}

TVXPatchOperation TVXPatchOperation::NewAdd(const QString& aFilename) {
  TVXPatchOperation operation;
  operation.Act = paAdd;
  operation.FilenameTo = aFilename;
  return operation;
}

TVXPatchOperation TVXPatchOperation::NewDelete(const QString& aFilename,
                                               const QString& aFilenameHash) {
  TVXPatchOperation operation;
  operation.Act = paDelete;
  operation.FilenameFrom = aFilename;
  operation.FilenameFromHash = aFilenameHash;
  return operation;
}

TVXPatchOperation TVXPatchOperation::NewPatch(const QString& aFilenameFrom,
                                              const QString& aFilenameFromHash,
                                              const QString& aFilenameDiff,
                                              const QString& aFilenameToHash) {
  TVXPatchOperation operation;
  operation.Act = paPatch;
  operation.FilenameFrom = aFilenameFrom;
  operation.FilenameFromHash = aFilenameFromHash;
  operation.FilenameTo = aFilenameDiff;
  operation.FilenameToHash = aFilenameToHash;
  return operation;
}

TVXPatchOperation TVXPatchOperation::NewFromLine(const QString& aLine) {
  // A missing colon counts as one past the end of the line, so the last field
  // present runs to the end and the ones after it are empty. Colons after the
  // fourth belong to the last field.
  std::array<qsizetype, 4> colons{};
  qsizetype from = 0;
  for (qsizetype& colon : colons) {
    const qsizetype found = aLine.indexOf(u':', from);
    colon = found < 0 ? aLine.size() : found;
    from = colon + 1;
  }
  const QStringView line(aLine);
  const auto piece = [&](qsizetype aStart, qsizetype aEnd) {
    aStart = std::min(aStart, line.size());
    return TrimControls(line.mid(aStart, std::max<qsizetype>(aEnd - aStart, 0)));
  };
  TVXPatchOperation operation;
  operation.Act = ActionFromText(piece(0, colons[0]));
  operation.FilenameFrom = piece(colons[0] + 1, colons[1]);
  operation.FilenameFromHash = piece(colons[1] + 1, colons[2]);
  operation.FilenameTo = piece(colons[2] + 1, colons[3]);
  operation.FilenameToHash = piece(colons[3] + 1, line.size());
  return operation;
}

QString TVXPatchOperation::ToLine() const {
  return QString(kActionWords[Act]).leftJustified(6) + kFieldSeparator + FilenameFrom +
         kFieldSeparator + FilenameFromHash + kFieldSeparator + FilenameTo + kFieldSeparator +
         FilenameToHash;
}

void TVXPatchScript::LoadFromStream(QIODevice& aStream) {
  const QStringList lines = TextLines(TextFromBytes(aStream.readAll()));
  for (const QString& line : lines)
    append(TVXPatchOperation::NewFromLine(line));
}

void TVXPatchScript::SaveToFile(const QString& aFilename) const {
  QByteArray text;
  for (const TVXPatchOperation& operation : *this)
    text += operation.ToLine().toUtf8() + "\r\n";
  QFile file(aFilename);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    FileOpenFail(aFilename, file.errorString());
  if (file.write(text) != text.size())
    throw EVXError(file.errorString());
}

bool TVXPatchScript::ContainsFileDelete(const QString& aFilename) const {
  for (const TVXPatchOperation& operation : *this)
    if (operation.Act == paDelete && operation.FilenameFrom == aFilename)
      return true;
  return false;
}
