/*
 * Writes a build's manifest as line-based text and reads such text back, raising an error at the
 * first line that breaks a rule. The writer puts out the header, version, folders, files with
 * their chunks, and the end line, without checking any values. The reader takes one line at a time
 * from a moving position and picks the branch by the line's first word. A chunk belongs to the
 * last file line above it, so a file's chunk total can be checked only when the next file or the
 * end line arrives.
 */
#include "VX_Manifest.h"

#include "VX_Chunker.h"
#include "VX_Error.h"
#include "VX_PatchScript.h"
#include "VX_Utils.h"

#include <QSet>

#include <optional>

namespace {

const QByteArray kHeader = QByteArrayLiteral("fernvale-manifest 1");
const QByteArray kEnd = QByteArrayLiteral("end");

bool IsLowerHex(QByteArrayView aText, qsizetype aLength) {
  if (aText.size() != aLength)
    return false;
  for (const char c : aText)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// A decimal number without sign or leading zero, at most aMax.
std::optional<qint64> NumberOf(QByteArrayView aText, qint64 aMax) {
  if (aText.isEmpty() || aText.size() > 19 || (aText.size() > 1 && aText.front() == '0'))
    return std::nullopt;
  qint64 value = 0;
  for (const char c : aText) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > aMax)
    return std::nullopt;
  return value;
}

// Serves one parse: the position, line count and seen names are never reset, and the finished
// manifest is moved out. It keeps only a reference to the text, which must outlive it.
class TParser {
public:
  explicit TParser(const QByteArray& aText) : fText(aText) {}

  TVXManifest Parse() {
    if (fText.size() > kVXManifestTextMax)
      Fail(QStringLiteral("larger than %1 bytes").arg(kVXManifestTextMax));
    if (!fText.endsWith('\n'))
      Fail(QStringLiteral("not whole"));
    Expect(Line() == kHeader, QStringLiteral("not a manifest of this format"));
    const QByteArray version = Line();
    // The prefix is 8 bytes, so the version itself has 1 to 56. Reading as Latin-1 maps each byte
    // to one character, which lets control bytes be found before the UTF-8 is known to be valid.
    Expect(version.startsWith("version ") && version.size() > 8 && version.size() <= 64 &&
               !HasControlCharacter(QString::fromLatin1(version)),
           QStringLiteral("no version"));
    fManifest.Version = QString::fromUtf8(version.mid(8));
    // Invalid UTF-8 decodes to replacement characters, which encode back to different bytes.
    Expect(fManifest.Version.toUtf8() == version.mid(8), QStringLiteral("no version"));
    // Points into fManifest.Files, where an append may move the elements, so it is set anew after
    // each one.
    TVXManifestFile* file = nullptr;
    qint64 chunked = 0;
    const auto fileEnd = [&] {
      if (file != nullptr)
        Expect(chunked == file->Size,
               QStringLiteral("the chunks of \"%1\" do not add up to its size").arg(file->Name));
    };
    for (;;) {
      const QByteArray line = Line();
      if (line == kEnd)
        break;
      const QList<QByteArray> fields = line.split(' ');
      const QByteArray& kind = fields.at(0);
      if (kind == "chunk") {
        Expect(file != nullptr && fields.size() == 3 && IsLowerHex(fields.at(1), 64),
               QStringLiteral("a malformed chunk"));
        const std::optional<qint64> size = NumberOf(fields.at(2), kVXChunkMax);
        // Keeps chunked from passing the file's size: with 300001 bytes and a first chunk of
        // 262144, the next may have at most 37857. An empty file can take no chunk.
        Expect(size && *size > 0 && chunked + *size <= file->Size,
               QStringLiteral("a chunk of a wrong size"));
        chunked += *size;
        file->Chunks.append({QByteArray::fromHex(fields.at(1)), *size});
      } else if (kind == "folder") {
        Expect(fManifest.Files.isEmpty(), QStringLiteral("a folder after the files"));
        const QString name = NameOf(line, 1);
        Expect(IsFolderName(name), QStringLiteral("a folder name without a trailing backslash"));
        Expect(fManifest.Folders.size() < kVXManifestEntriesMax,
               QStringLiteral("too many folders"));
        fManifest.Folders.append(name);
      } else if (kind == "file") {
        // A name may hold blanks and so split into more than five fields; NameOf therefore takes
        // it from the line.
        Expect(fields.size() >= 5, QStringLiteral("a malformed file"));
        const std::optional<qint64> size = NumberOf(fields.at(1), kVXManifestFileSizeMax);
        Expect(size.has_value(), QStringLiteral("a file size past the limit"));
        // Must run before file and chunked change over to the new file. The error then names the
        // earlier file but carries this line's number.
        fileEnd();
        bool modeOk = false;
        const unsigned mode = fields.at(2).toUInt(&modeOk, 8);
        // Writing the number back refuses other spellings of the same mode, such as "0644" for
        // "644".
        Expect(modeOk && mode <= 07777 && QByteArray::number(mode, 8) == fields.at(2),
               QStringLiteral("a malformed mode"));
        Expect(IsLowerHex(fields.at(3), 32), QStringLiteral("a malformed MD5"));
        const QString name = NameOf(line, 4);
        Expect(!IsFolderName(name), QStringLiteral("a file name with a trailing backslash"));
        Expect(fManifest.Files.size() < kVXManifestEntriesMax, QStringLiteral("too many files"));
        fManifest.Files.append({name, *size, mode, QString::fromLatin1(fields.at(3)), {}});
        file = &fManifest.Files.last();
        chunked = 0;
      } else {
        Fail(QStringLiteral("an unknown line"));
      }
    }
    // No further file line follows the last file, so its total is checked here.
    fileEnd();
    Expect(fPosition == fText.size(), QStringLiteral("lines after its end"));
    return std::move(fManifest);
  }

private:
  [[noreturn]] void Fail(const QString& aWhy) const {
    throw EVXError(QStringLiteral("Manifest is damaged: %1 (line %2)").arg(aWhy).arg(fLine));
  }
  void Expect(bool aHolds, const QString& aWhy) const {
    if (!aHolds)
      Fail(aWhy);
  }

  // Counts the line before looking for its end, so an error about a missing line carries that
  // line's number.
  QByteArray Line() {
    const qsizetype end = fText.indexOf('\n', fPosition);
    ++fLine;
    if (end < 0)
      Fail(QStringLiteral("not whole"));
    QByteArray line = fText.mid(fPosition, end - fPosition);
    fPosition = end + 1;
    return line;
  }

  // The name that fills the line after aFields single-blank fields.
  QString NameOf(const QByteArray& aLine, int aFields) {
    // For a file line, four steps pass the kind, size, mode and MD5. A bare "folder" has no blank:
    // indexOf gives -1, at stays 0 and the check below refuses it.
    qsizetype at = 0;
    for (int i = 0; i < aFields; ++i)
      at = aLine.indexOf(' ', at) + 1;
    const QByteArray bytes = aLine.mid(at);
    const QString name = QString::fromUtf8(bytes);
    Expect(at > 0 && name.toUtf8() == bytes && IsPatchNameAllowed(name),
           QStringLiteral("a name a patch may not name"));
    // In any letter case: the same manifest serves Windows players.
    const QString key = name.toCaseFolded();
    // Folders and files share this set.
    Expect(!fNames.contains(key), QStringLiteral("\"%1\" twice").arg(name));
    fNames.insert(key);
    return name;
  }

  const QByteArray& fText;
  qsizetype fPosition = 0;
  qsizetype fLine = 0;
  QSet<QString> fNames;
  TVXManifest fManifest;
};

} // namespace

QByteArray ManifestText(const TVXManifest& aManifest) {
  QByteArray text = kHeader + "\nversion " + aManifest.Version.toUtf8() + '\n';
  for (const QString& folder : aManifest.Folders)
    text += "folder " + folder.toUtf8() + '\n';
  for (const TVXManifestFile& file : aManifest.Files) {
    text += "file " + QByteArray::number(file.Size) + ' ' + QByteArray::number(file.Mode, 8) + ' ' +
            file.Md5.toLatin1() + ' ' + file.Name.toUtf8() + '\n';
    for (const TVXManifestChunk& chunk : file.Chunks)
      text += "chunk " + chunk.Hash.toHex() + ' ' + QByteArray::number(chunk.Size) + '\n';
  }
  return text + kEnd + '\n';
}

TVXManifest ManifestParse(const QByteArray& aText) {
  return TParser(aText).Parse();
}
