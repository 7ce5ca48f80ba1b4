#include "VX_Patcher.h"

#include "VX_Bundles.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_HDiffPatch.h"
#include "VX_Launcher.h"
#include "VX_ServerAPI.h"
#include "VX_UISync.h"
#include "VX_Utils.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>
#include <QStorageInfo>

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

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

QString NativePath(const QString& aPath) {
  return QDir::toNativeSeparators(QFileInfo(aPath).absoluteFilePath());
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

// ---- Patch archive reader ----

namespace {

const char* const kModule = "VX_Patcher";
constexpr qint64 kCopyBufferSize = 1048576;
// The file type bits of a Unix mode, as zip archives store it.
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixTypeLink = 0120000;

// The process's umask. Read, not set and restored: umask() would change it
// for a moment for every thread. Group and other write when it is unknown.
unsigned UserUmask() {
#ifdef Q_OS_LINUX
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("Umask:")) {
        bool ok = false;
        const unsigned value = line.mid(6).trimmed().toUInt(&ok, 8);
        if (ok)
          return value & 0777;
      }
#endif
  return 022u;
}

// Only A-Z and a-z are taken for each other; every other byte, those of
// UTF-8 sequences included, must be equal.
bool AsciiEqualNoCase(QByteArrayView aText1, QByteArrayView aText2) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return aText1.size() == aText2.size() &&
         std::equal(aText1.begin(), aText1.end(), aText2.begin(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

QString ZipErrorText(zip_error_t* aError) {
  return QString::fromUtf8(zip_error_strerror(aError));
}

// Reads one opened member as a sequential stream of its uncompressed size, so
// that a large added file is compared without being held in memory.
class TZipMemberStream : public QIODevice {
public:
  TZipMemberStream(zip_file_t* aFile, qint64 aSize) : fFile(aFile), fSize(aSize) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  ~TZipMemberStream() override { zip_fclose(fFile); }
  TZipMemberStream(const TZipMemberStream&) = delete;
  TZipMemberStream& operator=(const TZipMemberStream&) = delete;

  bool isSequential() const override { return true; }
  qint64 size() const override { return fSize; }
  std::optional<QString> ReadError() const { return fReadError; }

protected:
  qint64 readData(char* aData, qint64 aMaxSize) override {
    qint64 total = 0;
    while (total < aMaxSize) {
      const zip_int64_t n =
          zip_fread(fFile, aData + total, static_cast<zip_uint64_t>(aMaxSize - total));
      if (n < 0) {
        fReadError = ZipErrorText(zip_file_get_error(fFile));
        return total > 0 ? total : -1;
      }
      if (n == 0) {
        fAtEnd = true;
        break;
      }
      total += n;
    }
    fPosition += total;
    // The checksum is tested only when the reader meets the member's end, so
    // a reader that stops at the announced size goes on to meet it.
    if (!fAtEnd && fPosition >= fSize) {
      char extra = 0;
      const zip_int64_t n = zip_fread(fFile, &extra, 1);
      if (n < 0) {
        fReadError = ZipErrorText(zip_file_get_error(fFile));
      } else if (n > 0) {
        // More content than the archive announces.
        zip_error_t error;
        zip_error_init_with_code(&error, ZIP_ER_INCONS);
        fReadError = ZipErrorText(&error);
        zip_error_fini(&error);
      }
      fAtEnd = true;
    }
    return total;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

private:
  zip_file_t* fFile;
  qint64 fSize;
  qint64 fPosition = 0;
  bool fAtEnd = false;
  std::optional<QString> fReadError;
};

} // namespace

// A zip archive read from a file: members by name ignoring ASCII letter case,
// stored or deflated, read as streams.
class TVXZipReader {
public:
  // The file must stay unchanged while the reader lives.
  // Data in memory is no file name.
  explicit TVXZipReader(const QByteArray&) = delete;
  explicit TVXZipReader(const QString& aFilename) {
    zip_error_t error;
    zip_error_init(&error);
    // An empty download is not an archive, although libzip would open it as one.
    const bool empty = QFileInfo(aFilename).size() == 0;
    if (empty)
      zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    zip_source_t* source =
        empty ? nullptr
              : zip_source_file_create(QFile::encodeName(aFilename).constData(), 0, -1, &error);
    if (source != nullptr) {
      fArchive = zip_open_from_source(source, ZIP_RDONLY, &error);
      if (fArchive == nullptr)
        zip_source_free(source);
    }
    if (fArchive == nullptr) {
      const QString text = ZipErrorText(&error);
      zip_error_fini(&error);
      throw EVXError(QStringLiteral("Zip archive could not be opened - %1").arg(text));
    }
    zip_error_fini(&error);
    try {
      MembersCheck();
    } catch (...) {
      zip_discard(fArchive);
      throw;
    }
  }
  ~TVXZipReader() { zip_discard(fArchive); }
  TVXZipReader(const TVXZipReader&) = delete;
  TVXZipReader& operator=(const TVXZipReader&) = delete;

  int32_t Count() const { return static_cast<int32_t>(zip_get_num_entries(fArchive, 0)); }

  // The member's whole content.
  QByteArray Read(const QString& aMember) {
    const std::unique_ptr<TZipMemberStream> stream = Open(aMember);
    QByteArray data(static_cast<qsizetype>(stream->size()), Qt::Uninitialized);
    if (stream->read(data.data(), data.size()) != data.size() || stream->ReadError())
      ReadFail(aMember, stream->ReadError());
    return data;
  }

  // Reads the member through in blocks, which tests its checksum; raises when
  // it is missing or damaged.
  void Check(const QString& aMember) {
    const std::unique_ptr<TZipMemberStream> stream = Open(aMember);
    std::vector<char> buffer(static_cast<size_t>(kCopyBufferSize));
    for (;;) {
      const qint64 n = stream->read(buffer.data(), kCopyBufferSize);
      if (n < 0 || stream->ReadError())
        ReadFail(aMember, stream->ReadError());
      if (n == 0)
        break;
    }
  }

  // Compares the member with a file, reading both in blocks.
  bool EqualsFile(const QString& aMember, const QString& aFilename) {
    const std::unique_ptr<TZipMemberStream> stream = Open(aMember);
    const bool equal = FileEqualsStream(aFilename, *stream);
    if (stream->ReadError())
      ReadFail(aMember, stream->ReadError());
    return equal;
  }

  // Writes the member to a temporary file beside aFilename and renames it over
  // aFilename, so that the target is never left half written. The Unix mode
  // stored with the member, if any, becomes the file's.
  void ExtractTo(const QString& aMember, const QString& aFilename) {
    const zip_int64_t index = IndexOf(aMember);
    const std::unique_ptr<TZipMemberStream> stream = Open(aMember, index);
    QSaveFile file(aFilename);
    if (!file.open(QIODevice::WriteOnly))
      FileWriteFail(aFilename, file.errorString());
    std::vector<char> buffer(static_cast<size_t>(kCopyBufferSize));
    for (;;) {
      const qint64 n = stream->read(buffer.data(), kCopyBufferSize);
      if (n < 0 || stream->ReadError())
        ReadFail(aMember, stream->ReadError());
      if (n == 0)
        break;
      if (file.write(buffer.data(), n) != n)
        FileWriteFail(aFilename, file.errorString());
    }
    FileCommitWithMode(file, aFilename, UnixMode(index));
  }

  // The Unix mode stored with the member, as ExtractTo gives it; none when
  // the member carries none.
  std::optional<unsigned> MemberMode(const QString& aMember) const {
    return UnixMode(IndexOf(aMember));
  }

  // A sequential stream of the member's content.
  std::unique_ptr<TZipMemberStream> Open(const QString& aMember) {
    return Open(aMember, IndexOf(aMember));
  }

  [[noreturn]] static void ReadFail(const QString& aMember, const std::optional<QString>& aReason) {
    throw EVXError(QStringLiteral("File \"%1\" could not be read from zip archive - %2")
                       .arg(aMember, aReason.value_or(QStringLiteral("Read error"))));
  }

private:
  // Members are looked up by name ignoring ASCII case, first match taken,
  // while other zip readers take the last: a name that occurs twice would
  // mean different files to different readers. A link would be written as a
  // file holding the link's text. Both are refused before anything changes.
  void MembersCheck() const {
    const zip_int64_t count = zip_get_num_entries(fArchive, 0);
    QSet<QByteArray> seen;
    for (zip_int64_t index = 0; index < count; ++index) {
      const char* name = zip_get_name(fArchive, static_cast<zip_uint64_t>(index), 0);
      if (name == nullptr)
        throw EVXError(QStringLiteral("Zip archive could not be opened - %1")
                           .arg(ZipErrorText(zip_get_error(fArchive))));
      const QString shown = QString::fromUtf8(name);
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(fArchive, static_cast<zip_uint64_t>(index), 0, &opsys,
                                           &attributes) == 0 &&
          opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixTypeLink)
        throw EVXError(QStringLiteral("Link \"%1\" in zip archive is not supported").arg(shown));
      QByteArray key(name);
      for (char& c : key)
        if (c >= 'A' && c <= 'Z')
          c = char(c - 'A' + 'a');
      if (seen.contains(key))
        throw EVXError(QStringLiteral("File \"%1\" is more than once in zip archive").arg(shown));
      seen.insert(key);
    }
  }

  // The first member of that name. Not libzip's own case-blind lookup: it
  // folds case by the C library's locale, which in a Turkish one keeps "I"
  // apart from "i".
  zip_int64_t IndexOf(const QString& aMember) const {
    const QByteArray wanted = aMember.toUtf8();
    const zip_int64_t count = zip_get_num_entries(fArchive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
      const char* name = zip_get_name(fArchive, static_cast<zip_uint64_t>(index), 0);
      if (name != nullptr && AsciiEqualNoCase(wanted, name))
        return index;
    }
    throw EVXError(QStringLiteral("File \"%1\" not found in zip archive").arg(aMember));
  }

  std::unique_ptr<TZipMemberStream> Open(const QString& aMember, zip_int64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(fArchive, static_cast<zip_uint64_t>(index), 0, &stat) != 0)
      ReadFail(aMember, ZipErrorText(zip_get_error(fArchive)));
    if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
      throw EVXError(QStringLiteral("Unsupported compression method (%1) of \"%2\" in zip archive")
                         .arg(stat.comp_method)
                         .arg(aMember));
    const auto size = static_cast<qint64>((stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0);
    zip_file_t* file = zip_fopen_index(fArchive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr)
      ReadFail(aMember, ZipErrorText(zip_get_error(fArchive)));
    return std::make_unique<TZipMemberStream>(file, size);
  }

  // Only the permission bits, within the user's umask: a download never
  // grants set-id rights nor makes a file writable for others. None where the
  // member carries no Unix mode.
  std::optional<unsigned> UnixMode(zip_int64_t aIndex) const {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(fArchive, static_cast<zip_uint64_t>(aIndex), 0, &opsys,
                                         &attributes) != 0 ||
        opsys != ZIP_OPSYS_UNIX)
      return std::nullopt;
    const unsigned mode = (attributes >> 16) & 0777;
    if (mode == 0)
      return std::nullopt;
    return mode & ~UserUmask();
  }

  zip_t* fArchive = nullptr;
};

// ---- Patcher ----

const char* const kVXDownloadFile = "update.download";
const char* const kVXStagingSuffix = ".update-new";
const char* const kVXJournalFile = "update.journal";

namespace {

// Start of each stage within one link; a stage ends where the next begins.
constexpr std::array<float, 6> kStageFractions = {0.0f, 0.5f, 0.5f, 0.6f, 1.0f, 1.0f};

const char* const kNoSpacePrefix = "Not enough disk space to update: ";

// Journal steps: a kind and one or two root-relative names, tab-separated,
// one per line, and a last line that marks the journal complete.
const char* const kStepFolder = "mkdir";
const char* const kStepRename = "rename";
const char* const kStepAside = "aside";
const char* const kStepDelete = "delete";
const char* const kStepFolderDelete = "rmdir";
const char* const kJournalEnd = "end";

QString JournalStep(const char* aKind, const QString& aName, const QString& aTo = QString()) {
  QString step = QLatin1String(aKind) + QLatin1Char('\t') + aName;
  if (!aTo.isEmpty())
    step += QLatin1Char('\t') + aTo;
  return step;
}

// A file that writes all it is given or fails with the system's reason: a
// short write is retried, so a full disk shows as its own error.
class TWholeWriteFile : public QFile {
public:
  using QFile::QFile;

protected:
  qint64 writeData(const char* aData, qint64 aSize) override {
    qint64 done = 0;
    while (done < aSize) {
      const qint64 n = QFile::writeData(aData + done, aSize - done);
      if (n <= 0)
        return done > 0 ? done : -1;
      done += n;
    }
    return done;
  }
};

// Makes the folder with every missing level, noting each level made.
void FolderMake(const QString& aFolder, QStringList& aMade) {
  QStringList missing;
  for (QString folder = QDir::cleanPath(aFolder); !QFileInfo(folder).exists();
       folder = QFileInfo(folder).path())
    missing.prepend(folder);
  for (const QString& folder : std::as_const(missing)) {
    if (!QDir().mkdir(folder))
      throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(folder)));
    aMade << folder;
  }
}

const QLatin1String kFailAdvice("\r\nPatch could not be applied automatically"
                                "\r\nPlease download full game version");

// A name from a downloaded script must stay below the game folder: no root,
// drive, empty, "." or ".." segment on either separator. The one trailing
// backslash of a folder name is not a segment.
bool IsSafeRelativeName(const QString& aName) {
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

bool IsFolderName(const QString& aName) {
  return aName.endsWith(u'\\');
}

// Returns the version the member names.
TVXGameVersion PatchVersionCheck(const TVXGameVersion& aExpected, TVXZipReader& aArchive) {
  const QString text = TextLines(TextFromBytes(aArchive.Read(QStringLiteral("version"))))
                           .join(QLatin1String("\r\n"));
  const TVXGameVersion version = TVXGameVersion::NewFromString(text.trimmed());
  if (version.VersionTo != aExpected.VersionTo)
    throw EVXError(QStringLiteral("Version in patch (%1) mismatches version in description (%2)")
                       .arg(version.VersionTo)
                       .arg(aExpected.VersionTo));
  return version;
}

void PatchScriptLoad(TVXZipReader& aArchive, TVXPatchScript& aScript) {
  QByteArray data = aArchive.Read(QStringLiteral("script"));
  QBuffer stream(&data);
  stream.open(QIODevice::ReadOnly);
  aScript.LoadFromStream(stream);
}

void PatchNamesVerify(const TVXPatchScript& aScript) {
  for (const TVXPatchOperation& operation : aScript) {
    const bool fromUsed = operation.Act != paAdd;
    const bool toUsed = operation.Act != paDelete;
    for (const auto& [name, used] :
         {std::pair{&operation.FilenameFrom, fromUsed}, std::pair{&operation.FilenameTo, toUsed}})
      if ((used || !name->isEmpty()) && !IsSafeRelativeName(*name))
        throw EVXError(QStringLiteral("Unsafe file name in patch (%1)").arg(*name));
  }
}

#ifdef Q_OS_UNIX
std::optional<mode_t> FileModeGet(const QString& aFilename) {
  struct stat info {};
  if (::stat(QFile::encodeName(aFilename).constData(), &info) != 0)
    return std::nullopt;
  return static_cast<mode_t>(info.st_mode & 07777);
}
#endif

} // namespace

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

TVXPatcher::TVXPatcher(const QString& aRootPath, TVXServerAPI* aServerAPI,
                       const TVXPatchChain* aPatchChain, TVXPatchProgressEvent aOnProgress,
                       TVXPatchDoneEvent aOnDone, TVXPatchFailEvent aOnFail)
    : fRootPath(QDir(aRootPath).absolutePath() + QLatin1Char('/')), fServerAPI(aServerAPI),
      fPatchChain(aPatchChain), fOnProgress(std::move(aOnProgress)), fOnDone(std::move(aOnDone)),
      fOnFail(std::move(aOnFail)) {
  setObjectName(QStringLiteral("TVXPatcher"));
  start();
}

TVXPatcher::~TVXPatcher() {
  WaitServing();
}

void TVXPatcher::WaitServing() {
  ThreadWaitServing(*this);
}

void TVXPatcher::CallbacksDetach() {
  fCallbacksDetached = true;
}

bool TVXPatcher::IsIgnorableFile(const QString& aFilename) {
  const QString name = aFilename.toLower();
  return name.endsWith(QLatin1String(".mi")) || name.endsWith(QLatin1String(".log.txt"));
}

void TVXPatcher::run() {
  Execute();
}

QString TVXPatcher::FullPath(const QString& aRelativeName) const {
  return fRootPath + BackslashesToSlashes(aRelativeName);
}

QString TVXPatcher::RelativeName(const QString& aFullPath) const {
  return SlashesToBackslashes(QDir(fRootPath).relativeFilePath(aFullPath));
}

void TVXPatcher::SyncProgress(const QString& aText, float aProgressSub) {
  const float start = kStageFractions[fPatchStage];
  const float width = kStageFractions[fPatchStage + 1] - start;
  const auto inner = static_cast<float>(double(start) + double(width) * double(aProgressSub));
  const int32_t divisor = fPatchCount > 1 ? fPatchCount : 1;
  const auto fraction = static_cast<float>((double(fPatchNum) + double(inner)) / divisor);
  SyncToUI([&] {
    if (!fCallbacksDetached && fOnProgress)
      fOnProgress(aText, fraction);
  });
}

void TVXPatcher::SyncDone() {
  SyncToUI([&] {
    if (!fCallbacksDetached && fOnDone)
      fOnDone();
  });
}

void TVXPatcher::SyncFail(const QString& aError) {
  SyncToUI([&] {
    if (!fCallbacksDetached && fOnFail)
      fOnFail(aError);
  });
}

void TVXPatcher::Execute() {
  std::optional<QString> failure;
  // The downloaded archive goes on every way out; one left by a killed run
  // goes at the next start (JournalRecover).
  const QString downloadPath = fRootPath + QLatin1String(kVXDownloadFile);
  const auto removeDownload = qScopeGuard([&] { QFile::remove(downloadPath); });
  try {
    fHDiffPatch = std::make_unique<TVXHDiffPatch>(
        1, [this](const QString& aText) { SyncProgress(aText, 0.0f); });
    fPatchCount = static_cast<int32_t>(fPatchChain->Count());
    for (int32_t i = 0; i < fPatchCount; ++i) {
      fPatchNum = i;
      const TVXBundle& bundle = *fPatchChain->at(i);
      VXAssert(bundle.Size >= 1, QString(), kModule, 501);
      const QString archivePath = DownloadPatch(bundle, downloadPath);
      TVXZipReader archive(archivePath);
      fPatchStage = psLoading;
      SyncProgress(QStringLiteral("Patch containing %1 entries").arg(archive.Count()), 0.0f);
      CheckPatchVersion(bundle, archive);
      TVXPatchScript script;
      LoadScript(archive, script);
      SyncProgress(QStringLiteral("Patch containing %1 operations").arg(script.size()), 0.0f);
      VerifyOperations(archive, script);
      FreeSpaceCheck(archive, script);
      const QStringList journal = ApplyOperations(archive, script);
      JournalRun(fRootPath, journal, true);
    }
    fPatchStage = psDone;
    SyncProgress(QStringLiteral("Done"), 0.0f);
  } catch (...) {
    failure = ErrorMessageOf(std::current_exception());
    // Whichever write met the full disk, the user is told what to do about it.
    if (failure->contains(QString::fromLocal8Bit(std::strerror(ENOSPC))) &&
        !failure->startsWith(QLatin1String(kNoSpacePrefix)))
      failure = QLatin1String(kNoSpacePrefix) + *failure;
  }
  fHDiffPatch.reset();
  // The end callbacks run outside the guarded part, so that exactly one of
  // them runs; an error one of them raises has nobody left to go to.
  try {
    if (failure)
      SyncFail(*failure + kFailAdvice);
    else
      SyncDone();
  } catch (...) {
  }
}

QString TVXPatcher::DownloadPatch(const TVXBundle& aBundle, const QString& aDownloadPath) {
  fPatchStage = psDownloading;
  SyncProgress(QStringLiteral("Downloading \"%1\" ..").arg(aBundle.Filename), 0.0f);
  QString archivePath;
  qint64 size = 0;
  try {
    if (aBundle.Location == blServer) {
      // Unbuffered: a write the disk refuses is seen at once, with its reason.
      TWholeWriteFile file(aDownloadPath);
      if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        FileOpenFail(aDownloadPath, file.errorString());
      try {
        fServerAPI->FileGet(
            aBundle.Url2, file,
            [&] {
              SyncProgress(
                  QStringLiteral("Downloading %1/%2 bytes").arg(file.size()).arg(aBundle.Size),
                  static_cast<float>(double(file.size()) / double(aBundle.Size)));
            },
            aBundle.Size);
      } catch (...) {
        if (file.error() != QFileDevice::NoError)
          FileWriteFail(aDownloadPath, file.errorString());
        throw;
      }
      size = file.size();
      archivePath = aDownloadPath;
    } else {
      // A local archive is read where it lies.
      QFile file(aBundle.Url2);
      if (!file.open(QIODevice::ReadOnly))
        FileOpenFail(aBundle.Url2, file.errorString());
      size = file.size();
      SyncProgress(QStringLiteral("Loaded %1/%2 bytes").arg(size).arg(aBundle.Size),
                   static_cast<float>(double(size) / double(aBundle.Size)));
      archivePath = aBundle.Url2;
    }
  } catch (...) {
    // Also errors of the reports' UI callbacks, whatever their type.
    throw EVXError(QStringLiteral("Failed to download \"%1\" - %2")
                       .arg(aBundle.Filename, ErrorMessageOf(std::current_exception())));
  }
  SyncProgress(QStringLiteral("Downloaded %1/%2 bytes").arg(size).arg(aBundle.Size), 1.0f);
  return archivePath;
}

void TVXPatcher::CheckPatchVersion(const TVXBundle& aBundle, TVXZipReader& aArchive) {
  PatchVersionCheck(aBundle.Version, aArchive);
}

void TVXPatcher::LoadScript(TVXZipReader& aArchive, TVXPatchScript& aScript) {
  PatchScriptLoad(aArchive, aScript);
}

void TVXPatcher::VerifyNames(const TVXPatchScript& aScript) const {
  PatchNamesVerify(aScript);
}

void TVXPatcher::VerifyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript) {
  fPatchStage = psVerifying;
  VerifyNames(aScript);
  for (const TVXPatchOperation& operation : aScript) {
    switch (operation.Act) {
    case paAdd: {
      if (IsFolderName(operation.FilenameTo))
        break;
      const QString path = FullPath(operation.FilenameTo);
      if (QFileInfo(path).isFile() &&
          !aArchive.EqualsFile(BackslashesToSlashes(operation.FilenameTo), path))
        throw EVXError(
            QStringLiteral("Different file (%1) already exists").arg(operation.FilenameTo));
      break;
    }
    case paDelete: {
      const QString path = FullPath(operation.FilenameFrom);
      if (IsFolderName(operation.FilenameFrom)) {
        if (!QFileInfo(path).isDir())
          break;
        const QFileInfoList files =
            QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& file : files)
          if (!IsIgnorableFile(file.absoluteFilePath()) &&
              !aScript.ContainsFileDelete(RelativeName(file.absoluteFilePath())))
            throw EVXError(
                QStringLiteral("Folder that needs to be deleted (%1) is not going to be empty")
                    .arg(operation.FilenameFrom));
      } else if (QFileInfo(path).isFile() && FileHashGet(path) != operation.FilenameFromHash) {
        throw EVXError(QStringLiteral("File that needs to be deleted (%1) is different")
                           .arg(operation.FilenameFrom));
      }
      break;
    }
    case paPatch:
      // The library is loaded while patches are applied, so it cannot be one.
      if (operation.FilenameFrom == QLatin1String(kVXHDiffLibraryName))
        throw EVXError(QStringLiteral("Launcher DLL needs to be updated"));
      if (FileHashGet(FullPath(operation.FilenameFrom)) != operation.FilenameFromHash)
        throw EVXError(QStringLiteral("File that needs to be patched (%1) is different")
                           .arg(operation.FilenameFrom));
      break;
    }
  }
}

void TVXPatcher::FreeSpaceCheck(TVXZipReader& aArchive, const TVXPatchScript& aScript) {
  qint64 needed = 0;
  for (const TVXPatchOperation& operation : aScript) {
    if (operation.Act == paAdd && !IsFolderName(operation.FilenameTo)) {
      needed += aArchive.Open(BackslashesToSlashes(operation.FilenameTo))->size();
    } else if (operation.Act == paPatch) {
      const std::unique_ptr<QIODevice> diff =
          aArchive.Open(BackslashesToSlashes(operation.FilenameTo));
      needed += static_cast<qint64>(fHDiffPatch->DiffSizesGet(*diff).New);
    }
  }
  QStorageInfo storage(fRootPath);
  storage.refresh();
  const qint64 available = storage.bytesAvailable();
  if (available >= 0 && needed > available)
    throw EVXError(QLatin1String(kNoSpacePrefix) +
                   QStringLiteral("%1 more needed in \"%2\"")
                       .arg(SizeToText(needed - available), NativePath(fRootPath)));
}

QStringList TVXPatcher::ApplyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript) {
  fPatchStage = psPatching;
  // Nothing under a real name changes here: every new or patched file is
  // staged beside its target, and the folders made for them are taken back
  // on failure. The renames and deletions come back as the journal's steps.
  QStringList staged;
  QStringList madeFolders;
  auto undo = qScopeGuard([&] {
    for (const QString& path : std::as_const(staged))
      QFile::remove(path);
    for (auto it = madeFolders.crbegin(); it != madeFolders.crend(); ++it)
      QDir().rmdir(*it);
  });
  QStringList journal;
  // What each name holds by now in script order: its staged file, or nothing
  // once deleted; names not here still hold what they held before.
  QHash<QString, QString> current;
  const auto count = static_cast<int32_t>(aScript.size());
  for (int32_t i = 0; i < count; ++i) {
    const TVXPatchOperation& operation = aScript.at(i);
    const float sub = static_cast<float>(double(i) / count);
    const QString toPath = FullPath(operation.FilenameTo);
    FolderMake(toPath.left(toPath.lastIndexOf(QLatin1Char('/')) + 1), madeFolders);

    switch (operation.Act) {
    case paAdd: {
      SyncProgress(QStringLiteral("Adding \"%1\"").arg(operation.FilenameTo), sub);
      const QString name = BackslashesToSlashes(operation.FilenameTo);
      if (IsFolderName(operation.FilenameTo)) {
        journal << JournalStep(kStepFolder, name);
        break;
      }
      const QString stagePath = toPath + QLatin1String(kVXStagingSuffix);
      staged << stagePath;
      aArchive.ExtractTo(name, stagePath);
      FileSyncToDisk(stagePath);
      journal << JournalStep(kStepRename, name + QLatin1String(kVXStagingSuffix), name);
      current[toPath] = stagePath;
      break;
    }
    case paDelete: {
      const QString name = BackslashesToSlashes(operation.FilenameFrom);
      const bool folder = IsFolderName(operation.FilenameFrom);
      journal << JournalStep(folder ? kStepFolderDelete : kStepDelete, name);
      if (!folder)
        current[FullPath(operation.FilenameFrom)] = QString();
      break;
    }
    case paPatch: {
      SyncProgress(QStringLiteral("Patching \"%1\"").arg(operation.FilenameFrom), sub);
      const QString name = BackslashesToSlashes(operation.FilenameFrom);
      const QString path = FullPath(operation.FilenameFrom);
      const QString source = current.value(path, path);
      if (source.isEmpty() || !QFileInfo(source).isFile())
        throw EVXError(QStringLiteral("File does not exist"));
      const QString stagePath = path + QLatin1String(kVXStagingSuffix);
      staged << stagePath;
      PatchStage(aArchive, operation, source, path, stagePath);
      // The running launcher's file is set aside, never overwritten in place.
      if (operation.FilenameFrom == QLatin1String(kVXLauncherFile))
        journal << JournalStep(kStepAside, name, QLatin1String(kVXLauncherOldFile));
      journal << JournalStep(kStepRename, name + QLatin1String(kVXStagingSuffix), name);
      current[path] = stagePath;
      break;
    }
  }
}
// A file deleted and later brought anew is replaced by the rename alone, so
// that running the journal again after it ended cannot delete the new file.
QSet<QString> renamedLater;
for (qsizetype i = journal.size() - 1; i >= 0; --i) {
  const QStringList fields = journal.at(i).split(QLatin1Char('\t'));
  if (fields.value(0) == QLatin1String(kStepRename))
    renamedLater << fields.value(2);
  else if (fields.value(0) == QLatin1String(kStepDelete) && renamedLater.contains(fields.value(1)))
    journal.removeAt(i);
}
undo.dismiss();
return journal;
}

void TVXPatcher::PatchStage(TVXZipReader& aArchive, const TVXPatchOperation& aOperation,
                            const QString& aSource, const QString& aPath,
                            const QString& aStagePath) {
  const QString member = BackslashesToSlashes(aOperation.FilenameTo);
  const std::unique_ptr<TZipMemberStream> diff = aArchive.Open(member);
  QFile oldFile(aSource);
  if (!oldFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    FileOpenFail(aSource, oldFile.errorString());
  QFile stageFile(aStagePath);
  if (!stageFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
    FileOpenFail(aStagePath, stageFile.errorString());
  QByteArray digest;
  try {
    digest = fHDiffPatch->PatchApply(oldFile, *diff, stageFile);
  } catch (...) {
    // A damaged member says so itself, better than the library's code.
    if (diff->ReadError())
      TVXZipReader::ReadFail(member, diff->ReadError());
    throw;
  }
  if (diff->ReadError())
    TVXZipReader::ReadFail(member, diff->ReadError());
#ifdef Q_OS_UNIX
  // The new file's mode travels with its diff; without one the old stays.
  std::optional<unsigned> mode = aArchive.MemberMode(member);
  if (!mode)
    mode = FileModeGet(aPath);
  if (mode && ::fchmod(stageFile.handle(), static_cast<mode_t>(*mode)) != 0)
    FileWriteFail(aStagePath, QString::fromLocal8Bit(std::strerror(errno)));
#endif
  if (!stageFile.flush())
    FileWriteFail(aStagePath, stageFile.errorString());
  stageFile.close();
  if (!aOperation.FilenameToHash.isEmpty() &&
      QString::fromLatin1(digest.toHex()) != aOperation.FilenameToHash)
    throw EVXError(QStringLiteral("Patched file (%1) does not match expected result")
                       .arg(aOperation.FilenameFrom));
  FileSyncToDisk(aStagePath);
}

// ---- Journal ----

void TVXPatcher::JournalRun(const QString& aRootPath, const QStringList& aSteps, bool aWrite) {
  const QString journalPath = aRootPath + QLatin1String(kVXJournalFile);
  if (aWrite) {
    // Complete and on disk before the first rename, or not there at all.
    const QString temporary = journalPath + QStringLiteral(".tmp");
    QByteArray text;
    for (const QString& step : aSteps)
      text += step.toUtf8() + '\n';
    text += kJournalEnd;
    {
      QFile file(temporary);
      if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        FileOpenFail(temporary, file.errorString());
      if (file.write(text) != text.size() || !file.flush())
        FileWriteFail(temporary, file.errorString());
    }
    FileSyncToDisk(temporary);
    FileRenameOver(temporary, journalPath);
    FolderSyncToDisk(aRootPath);
  }
  // Every step can be carried out again: a rename whose staged file is gone
  // was done, deletions of what is gone change nothing.
  QSet<QString> folders{aRootPath};
  for (const QString& step : aSteps) {
    const QStringList fields = step.split(QLatin1Char('\t'));
    const QString kind = fields.value(0);
    const QString from = aRootPath + fields.value(1);
    const QString to = aRootPath + fields.value(2);
    if (kind == QLatin1String(kStepFolder)) {
      if (!QDir().mkpath(from))
        throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(from)));
    } else if (kind == QLatin1String(kStepRename)) {
      if (QFileInfo::exists(from))
        FileRenameOver(from, to);
      folders << QFileInfo(to).absolutePath();
    } else if (kind == QLatin1String(kStepAside)) {
      // Only while the new launcher still waits under its staging name.
      if (QFileInfo::exists(from + QLatin1String(kVXStagingSuffix)) && QFileInfo::exists(from))
        LauncherSetAside(from, to);
    } else if (kind == QLatin1String(kStepDelete)) {
      // Failures are ignored, as they always were.
      if (QFileInfo(from).isFile())
        QFile::remove(from);
    } else if (kind == QLatin1String(kStepFolderDelete)) {
      // A folder holding ignorable files simply stays.
      if (QFileInfo(from).isDir())
        QDir().rmdir(from);
    }
  }
  for (const QString& folder : std::as_const(folders))
    if (QFileInfo(folder).isDir())
      FolderSyncToDisk(folder);
  if (!QFile::remove(journalPath) && QFileInfo::exists(journalPath))
    throw EVXError(QStringLiteral("Cannot delete file \"%1\"").arg(NativePath(journalPath)));
  FolderSyncToDisk(aRootPath);
}

void TVXPatcher::LauncherSetAside(const QString& aLauncher, const QString& aAside) {
  QFile::remove(aAside);
#ifdef Q_OS_WIN
  // A running exe cannot be replaced, only moved: the rename of the new one
  // follows at once.
  if (!QFile::rename(aLauncher, aAside))
    throw EVXError(QStringLiteral("Cannot rename \"%1\" to \"%2\"")
                       .arg(NativePath(aLauncher), NativePath(aAside)));
#else
  // A second name for the running file: "Launcher" never goes missing, the
  // rename of the new one replaces it in one step.
  if (::link(QFile::encodeName(aLauncher).constData(), QFile::encodeName(aAside).constData()) != 0)
    throw EVXError(QStringLiteral("Cannot link \"%1\" to \"%2\". %3")
                       .arg(NativePath(aLauncher), NativePath(aAside),
                            QString::fromLocal8Bit(std::strerror(errno))));
#endif
}

bool TVXPatcher::JournalRecover(const QString& aRootPath) {
  const QString root = QDir(aRootPath).absolutePath() + QLatin1Char('/');
  bool finished = false;
  QFile journal(root + QLatin1String(kVXJournalFile));
  if (journal.exists()) {
    if (!journal.open(QIODevice::ReadOnly))
      FileOpenFail(journal.fileName(), journal.errorString());
    QStringList steps = QString::fromUtf8(journal.readAll()).split(QLatin1Char('\n'));
    journal.close();
    // Written whole through a rename: a journal without its end is not ours.
    if (steps.isEmpty() || steps.last() != QLatin1String(kJournalEnd))
      throw EVXError(
          QStringLiteral("Update journal \"%1\" is damaged").arg(NativePath(journal.fileName())));
    steps.removeLast();
    JournalRun(root, steps, false);
    finished = true;
  }
  // Staged files that no journal names come from a prepare that never ended.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  QStringList orphans;
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(QLatin1String(kVXStagingSuffix)))
      orphans << path;
  }
  orphans << root + QLatin1String(kVXJournalFile) + QStringLiteral(".tmp")
          << root + QLatin1String(kVXDownloadFile);
  for (const QString& path : std::as_const(orphans))
    QFile::remove(path);
  return finished;
}
