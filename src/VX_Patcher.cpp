#include "VX_Patcher.h"

#include "VX_Bundles.h"
#include "VX_Error.h"
#include "VX_GameVersion.h"
#include "VX_HDiffPatch.h"
#include "VX_Launcher.h"
#include "VX_ServerAPI.h"
#include "VX_UISync.h"
#include "VX_Utils.h"
#include "VX_ZipReader.h"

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

// ---- Patcher ----

namespace {

const char* const kModule = "VX_Patcher";

// Limits on what a downloaded patch may hold; beyond them it is refused whole,
// before it can cost much memory or time.
constexpr qint64 kScriptMemberSizeMax = 32 * 1048576;
constexpr qsizetype kNameLengthMax = 4096;

} // namespace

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
  for (const TVXPatchOperation& operation : aScript) {
    const bool fromUsed = operation.Act != paAdd;
    const bool toUsed = operation.Act != paDelete;
    for (const auto& [name, used] :
         {std::pair{&operation.FilenameFrom, fromUsed}, std::pair{&operation.FilenameTo, toUsed}}) {
      // Shown cut short: the whole name would flood the log.
      if (name->size() > kNameLengthMax)
        throw EVXError(QStringLiteral("File name in patch longer than %1 characters (%2...)")
                           .arg(kNameLengthMax)
                           .arg(name->left(64)));
      if ((used || !name->isEmpty()) && !IsSafeRelativeName(*name))
        throw EVXError(QStringLiteral("Unsafe file name in patch (%1)").arg(*name));
    }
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
      JournalRun(fRootPath, journal);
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
  const QString journalTemporary = JournalTemporaryPath(fRootPath);
  auto undo = qScopeGuard([&] {
    QFile::remove(journalTemporary);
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
      // A write the disk dropped unnoticed shows as a file of another size.
      const qint64 written = QFileInfo(stagePath).size();
      const qint64 expected = aArchive.Open(name)->size();
      if (written != expected)
        FileWriteFail(stagePath,
                      QStringLiteral("%1 of %2 bytes written").arg(written).arg(expected));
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
    else if (fields.value(0) == QLatin1String(kStepDelete) &&
             renamedLater.contains(fields.value(1)))
      journal.removeAt(i);
  }
  // Until the journal is in place nothing is committed: a failure up to here
  // takes every staged file back.
  JournalWrite(fRootPath, journal);
  undo.dismiss();
  return journal;
}

void TVXPatcher::PatchStage(TVXZipReader& aArchive, const TVXPatchOperation& aOperation,
                            const QString& aSource, [[maybe_unused]] const QString& aPath,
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

QString TVXPatcher::JournalTemporaryPath(const QString& aRootPath) {
  return aRootPath + QLatin1String(kVXJournalFile) + QStringLiteral(".tmp");
}

void TVXPatcher::JournalWrite(const QString& aRootPath, const QStringList& aSteps) {
  // Complete and on disk before the first rename, or not there at all.
  const QString temporary = JournalTemporaryPath(aRootPath);
  QByteArray text;
  for (const QString& step : aSteps)
    text += step.toUtf8() + '\n';
  text += kJournalEnd;
  {
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      FileOpenFail(temporary, file.errorString());
    if (file.write(text) != text.size() || !file.flush() || file.error() != QFileDevice::NoError)
      FileWriteFail(temporary, file.errorString());
  }
  FileSyncToDisk(temporary);
  FileRenameOver(temporary, aRootPath + QLatin1String(kVXJournalFile));
}

void TVXPatcher::JournalRun(const QString& aRootPath, const QStringList& aSteps) {
  const QString journalPath = aRootPath + QLatin1String(kVXJournalFile);
  // The journal's own name is made durable before its first step.
  FolderSyncToDisk(aRootPath);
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
  FileSetAside(aLauncher, aAside);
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
    JournalRun(root, steps);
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
  orphans << JournalTemporaryPath(root) << root + QLatin1String(kVXDownloadFile);
  for (const QString& path : std::as_const(orphans))
    QFile::remove(path);
  return finished;
}
