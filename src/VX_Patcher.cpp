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
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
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

// Start of each stage within one link; a stage ends where the next begins.
constexpr std::array<float, 6> kStageFractions = {0.0f, 0.5f, 0.5f, 0.6f, 1.0f, 1.0f};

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

int PatchArchiveCheck(const QByteArray& aArchive, const TVXGameVersion& aVersion) {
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
  try {
    fHDiffPatch = std::make_unique<TVXHDiffPatch>(
        1, [this](const QString& aText) { SyncProgress(aText, 0.0f); });
    fPatchCount = static_cast<int32_t>(fPatchChain->Count());
    QByteArray archiveData;
    QBuffer archiveStream(&archiveData);
    for (int32_t i = 0; i < fPatchCount; ++i) {
      fPatchNum = i;
      const TVXBundle& bundle = *fPatchChain->at(i);
      VXAssert(bundle.Size >= 1, QString(), kModule, 501);
      DownloadPatch(bundle, archiveStream);
      TVXZipReader archive(archiveData);
      fPatchStage = psLoading;
      SyncProgress(QStringLiteral("Patch containing %1 entries").arg(archive.Count()), 0.0f);
      CheckPatchVersion(bundle, archive);
      TVXPatchScript script;
      LoadScript(archive, script);
      SyncProgress(QStringLiteral("Patch containing %1 operations").arg(script.size()), 0.0f);
      VerifyOperations(archive, script);
      ApplyOperations(archive, script);
    }
    archiveStream.close();
    archiveData = QByteArray();
    fPatchStage = psDone;
    SyncProgress(QStringLiteral("Done"), 0.0f);
  } catch (...) {
    failure = ErrorMessageOf(std::current_exception());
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

void TVXPatcher::DownloadPatch(const TVXBundle& aBundle, QBuffer& aToStream) {
  fPatchStage = psDownloading;
  aToStream.close();
  aToStream.buffer().clear();
  aToStream.open(QIODevice::ReadWrite);
  SyncProgress(QStringLiteral("Downloading \"%1\" ..").arg(aBundle.Filename), 0.0f);
  try {
    if (aBundle.Location == blServer) {
      aToStream.buffer().reserve(aBundle.Size);
      fServerAPI->FileGet(
          aBundle.Url2, aToStream,
          [&] {
            SyncProgress(
                QStringLiteral("Downloading %1/%2 bytes").arg(aToStream.size()).arg(aBundle.Size),
                static_cast<float>(double(aToStream.size()) / aBundle.Size));
          },
          aBundle.Size);
    } else {
      aToStream.buffer() = FileLoad(aBundle.Url2);
      SyncProgress(QStringLiteral("Loaded %1/%2 bytes").arg(aToStream.size()).arg(aBundle.Size),
                   static_cast<float>(double(aToStream.size()) / aBundle.Size));
    }
    aToStream.seek(0);
  } catch (...) {
    // Also errors of the reports' UI callbacks, whatever their type.
    throw EVXError(QStringLiteral("Failed to download \"%1\" - %2")
                       .arg(aBundle.Filename, ErrorMessageOf(std::current_exception())));
  }
  SyncProgress(QStringLiteral("Downloaded %1/%2 bytes").arg(aToStream.size()).arg(aBundle.Size),
               1.0f);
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

void TVXPatcher::ApplyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript) {
  fPatchStage = psPatching;
  const auto count = static_cast<int32_t>(aScript.size());
  for (int32_t i = 0; i < count; ++i) {
    const TVXPatchOperation& operation = aScript.at(i);
    const float sub = static_cast<float>(double(i) / count);
    const QString toPath = FullPath(operation.FilenameTo);
    const QString folder = toPath.left(toPath.lastIndexOf(QLatin1Char('/')) + 1);
    if (!QDir().mkpath(folder))
      throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(folder)));

    switch (operation.Act) {
    case paAdd:
      SyncProgress(QStringLiteral("Adding \"%1\"").arg(operation.FilenameTo), sub);
      if (!IsFolderName(operation.FilenameTo))
        aArchive.ExtractTo(BackslashesToSlashes(operation.FilenameTo), toPath);
      break;
    case paDelete: {
      // Failures are ignored: a folder holding ignorable files simply stays.
      const QString path = FullPath(operation.FilenameFrom);
      const QFileInfo info(path);
      if (IsFolderName(operation.FilenameFrom)) {
        if (info.isDir())
          QDir().rmdir(path);
      } else if (info.isFile()) {
        QFile::remove(path);
      }
      break;
    }
    case paPatch: {
      SyncProgress(QStringLiteral("Patching \"%1\"").arg(operation.FilenameFrom), sub);
      const QString path = FullPath(operation.FilenameFrom);
      if (!QFileInfo(path).isFile())
        throw EVXError(QStringLiteral("File does not exist"));
      QByteArray result;
      {
        const QByteArray diff = aArchive.Read(BackslashesToSlashes(operation.FilenameTo));
        const QByteArray old = FileLoad(path);
        fHDiffPatch->PatchApply(old, diff, result);
      }
      std::optional<unsigned> mode;
#ifdef Q_OS_UNIX
      mode = FileModeGet(path);
#endif
      // The running launcher can be moved but not overwritten in place.
      if (operation.FilenameFrom == QLatin1String(kVXLauncherFile))
        QFile::rename(fRootPath + QLatin1String(kVXLauncherFile),
                      fRootPath + QLatin1String(kVXLauncherOldFile));
      FileWriteAtomic(path, result, mode);
      result = QByteArray();
      if (!operation.FilenameToHash.isEmpty() && FileHashGet(path) != operation.FilenameToHash)
        throw EVXError(QStringLiteral("Patched file (%1) does not match expected result")
                           .arg(operation.FilenameFrom));
      break;
    }
    }
  }
}
