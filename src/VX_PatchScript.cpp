#include "VX_PatchScript.h"

#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_Utils.h"
#include "VX_ZipReader.h"

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <array>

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

// Calls aLine for each line: CR LF, LF and CR each end one; a break at the
// very end adds no empty line.
template <typename TFunction> void LinesVisit(const QString& aText, TFunction aLine) {
  qsizetype start = 0;
  qsizetype i = 0;
  const QStringView text(aText);
  while (i < text.size()) {
    const QChar c = text.at(i);
    if (c != u'\r' && c != u'\n') {
      ++i;
      continue;
    }
    aLine(text.mid(start, i - start));
    i += (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ? 2 : 1;
    start = i;
  }
  if (start < text.size())
    aLine(text.mid(start));
}

QStringList TextLines(const QString& aText) {
  QStringList lines;
  LinesVisit(aText, [&](QStringView aLine) { lines.append(aLine.toString()); });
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
  const QString text = TextFromBytes(aStream.readAll());
  // Counted before any operation is made: an endless script costs no more
  // memory than its text.
  qsizetype count = 0;
  LinesVisit(text, [&](QStringView) { ++count; });
  if (count > kVXPatchScriptLinesMax)
    throw EVXError(QStringLiteral("Patch script longer than %1 lines").arg(kVXPatchScriptLinesMax));
  reserve(size() + count);
  LinesVisit(text,
             [&](QStringView aLine) { append(TVXPatchOperation::NewFromLine(aLine.toString())); });
}

void TVXPatchScript::SaveToFile(const QString& aFilename) const {
  QByteArray text;
  for (const TVXPatchOperation& operation : *this)
    text += operation.ToLine().toUtf8() + "\r\n";
  QFile file(aFilename);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    FileOpenFail(aFilename, file.errorString());
  // The flush too: a buffered write can fail only there.
  if (file.write(text) != text.size() || !file.flush())
    FileWriteFail(aFilename, file.errorString());
}

bool TVXPatchScript::ContainsFileDelete(const QString& aFilename) const {
  for (const TVXPatchOperation& operation : *this)
    if (operation.Act == paDelete && operation.FilenameFrom == aFilename)
      return true;
  return false;
}

// ---- Names ----

const char* const kVXWorkFolder = ".updater";

namespace {

constexpr qsizetype kNameLengthMax = 4096;

// Limits on what a downloaded patch may hold; beyond them it is refused whole,
// before it can cost much memory or time.
constexpr qint64 kScriptMemberSizeMax = 32 * 1048576;

// No root, drive, empty, "." or ".." segment on either separator. The one
// trailing backslash of a folder name is not a segment.
bool IsBelowRoot(const QString& aName) {
  QStringView name(aName);
  if (name.endsWith(u'\\'))
    name.chop(1);
  if (name.isEmpty())
    return false;
  qsizetype start = 0;
  for (qsizetype i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name.at(i) != u'\\' && name.at(i) != u'/')
      continue;
    const QStringView segment = name.mid(start, i - start);
    if (segment.isEmpty() || segment == u"." || segment == u".." || segment.contains(u':') ||
        segment.contains(QChar(0)))
      return false;
    start = i + 1;
  }
  return true;
}

} // namespace

bool IsIgnorableName(const QString& aFilename) {
  const QString name = aFilename.toLower();
  return name.endsWith(QLatin1String(".mi")) || name.endsWith(QLatin1String(".log.txt"));
}

bool IsFolderName(const QString& aName) {
  return aName.endsWith(u'\\');
}

bool HasControlCharacter(QStringView aText) {
  return std::any_of(aText.begin(), aText.end(),
                     [](QChar aChar) { return aChar.unicode() < 0x20 || aChar.unicode() == 0x7F; });
}

QString ControlsShown(const QString& aText) {
  QString shown;
  for (const QChar c : aText) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F)
      shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    else
      shown += c;
  }
  return shown;
}

bool IsReservedName(const QString& aName) {
  QStringView first(aName);
  for (qsizetype i = 0; i < first.size(); ++i)
    if (first.at(i) == u'\\' || first.at(i) == u'/') {
      first = first.left(i);
      break;
    }
  // Windows drops trailing dots and blanks of a name, and lists every long
  // name under a short alias too (".updater" as "UPDATE~1").
  while (!first.isEmpty() && (first.endsWith(u'.') || first.endsWith(u' ')))
    first.chop(1);
  if (first.compare(QLatin1String(kVXWorkFolder), Qt::CaseInsensitive) == 0)
    return true;
  static const QRegularExpression alias(QStringLiteral("^UPDATE~[0-9]+$"),
                                        QRegularExpression::CaseInsensitiveOption);
  return alias.match(first).hasMatch();
}

bool IsPatchNameAllowed(const QString& aName) {
  return aName.size() <= kNameLengthMax && IsBelowRoot(aName) && !HasControlCharacter(aName) &&
         !IsReservedName(aName);
}

// ---- Patch archives ----

TVXGameVersion PatchVersionCheck(const TVXGameVersion& aExpected, TVXZipReader& aArchive) {
  const QString text =
      TextLines(TextFromBytes(aArchive.Read(QStringLiteral("version"), kVXVersionFileSizeMax)))
          .join(QLatin1String("\r\n"));
  const TVXGameVersion version = TVXGameVersion::NewFromString(text.trimmed());
  if (version.VersionTo != aExpected.VersionTo)
    throw EVXError(QStringLiteral("Version in patch (%1) mismatches version in description (%2)")
                       .arg(version.VersionTo)
                       .arg(aExpected.VersionTo));
  return version;
}

void PatchScriptLoad(TVXZipReader& aArchive, TVXPatchScript& aScript) {
  QBuffer stream;
  stream.setData(aArchive.Read(QStringLiteral("script"), kScriptMemberSizeMax));
  stream.open(QIODevice::ReadOnly);
  aScript.LoadFromStream(stream);
}

void PatchNamesVerify(const TVXPatchScript& aScript) {
  for (qsizetype i = 0; i < aScript.size(); ++i) {
    const TVXPatchOperation& operation = aScript.at(i);
    const bool fromUsed = operation.Act != paAdd;
    const bool toUsed = operation.Act != paDelete;
    for (const auto& [name, used] :
         {std::pair{&operation.FilenameFrom, fromUsed}, std::pair{&operation.FilenameTo, toUsed}}) {
      if (!used && name->isEmpty())
        continue;
      // Shown cut short: the whole name would flood the log.
      if (name->size() > kNameLengthMax)
        throw EVXError(QStringLiteral("File name in patch longer than %1 characters (%2...)")
                           .arg(kNameLengthMax)
                           .arg(name->left(64)));
      // Checked first: a tab or line break in a name must not reach the log raw.
      if (HasControlCharacter(*name))
        throw EVXError(
            QStringLiteral("File name in patch holds a control character at line %1 (%2)")
                .arg(i + 1)
                .arg(ControlsShown(*name)));
      if (!IsBelowRoot(*name))
        throw EVXError(QStringLiteral("Unsafe file name in patch (%1)").arg(*name));
      if (IsReservedName(*name))
        throw EVXError(
            QStringLiteral("File name in patch is reserved for the launcher at line %1 (%2)")
                .arg(i + 1)
                .arg(*name));
    }
  }
}

int PatchArchiveCheck(const QString& aArchive, const TVXGameVersion& aVersion) {
  TVXZipReader archive(aArchive);
  const TVXGameVersion version = PatchVersionCheck(aVersion, archive);
  // Updates look at the target revision only; a published archive must be
  // what its name says in full.
  if (version != aVersion)
    throw EVXError(QStringLiteral("Version in patch (%1) mismatches its name (%2)")
                       .arg(version.GetVersionString(), aVersion.GetVersionString()));
  TVXPatchScript script;
  PatchScriptLoad(archive, script);
  PatchNamesVerify(script);
  for (const TVXPatchOperation& operation : script)
    if (operation.Act != paDelete && !IsFolderName(operation.FilenameTo))
      archive.Check(BackslashesToSlashes(operation.FilenameTo));
  return static_cast<int>(script.size());
}
