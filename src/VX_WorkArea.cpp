#include "VX_WorkArea.h"

#include "VX_Error.h"
#include "VX_Launcher.h"
#include "VX_PatchScript.h"
#include "VX_Utils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>

#include <array>
#include <optional>

namespace {

const char* const kDownloadFile = "download";
const char* const kDownloadRecordFile = "download.record";
const char* const kJournalFile = "journal";
const char* const kTemporarySuffix = ".tmp";
const char* const kReleaseFloorFile = "release-seen";

// What launchers before the working folder kept in the game folder itself.
const char* const kLegacyJournal = "update.journal";
const char* const kLegacyJournalTemporary = "update.journal.tmp";
const char* const kLegacyDownload = "update.download";
const char* const kLegacyStagingSuffix = ".update-new";

// A script has at most 200,000 lines of names of 4096 characters at most,
// but no real one comes near; a journal beyond this is not ours.
constexpr qint64 kJournalSizeMax = 128 * 1048576;
constexpr int32_t kStageMax = 99999999;

// Indexed by TVXJournalAction.
const std::array<QLatin1String, 6> kStepWords = {QLatin1String("mkdir"), QLatin1String("rename"),
                                                 QLatin1String("aside"), QLatin1String("delete"),
                                                 QLatin1String("rmdir"), QLatin1String("purge")};
const QByteArray kJournalEnd("end");

// The file at aPath, made or emptied, holding aText.
void FileWriteWhole(const QString& aPath, const QByteArray& aText) {
  QFile file(aPath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    FileOpenFail(aPath, file.errorString());
  if (file.write(aText) != aText.size() || !file.flush() || file.error() != QFileDevice::NoError)
    FileWriteFail(aPath, file.errorString());
}

QString ParentOf(const QString& aPath) {
  return QFileInfo(QDir::cleanPath(aPath)).path();
}

std::optional<TVXJournalAction> ActionOf(const QByteArray& aWord) {
  for (size_t i = 0; i < kStepWords.size(); ++i)
    if (aWord == QByteArray(kStepWords[i].data(), kStepWords[i].size()))
      return static_cast<TVXJournalAction>(i);
  return std::nullopt;
}

// Names travel percent-encoded: no tab, line break or other byte of a name
// can split a step.
QByteArray NameEncoded(const QString& aName) {
  return QUrl::toPercentEncoding(aName, "\\ ");
}

std::optional<int32_t> StageOf(const QByteArray& aText) {
  bool ok = false;
  const int32_t stage = aText.toInt(&ok);
  if (!ok || stage < 0 || stage > kStageMax || QByteArray::number(stage) != aText)
    return std::nullopt;
  return stage;
}

bool IsFolderAction(TVXJournalAction aAction) {
  return aAction == jaFolderMake || aAction == jaFolderDelete || aAction == jaFolderPurge;
}

// A journal may name only what a patch may name, each as its step needs it.
bool IsStepAllowed(const TVXJournalStep& aStep) {
  if (aStep.Action == jaAside)
    return aStep.Name == QLatin1String(kVXLauncherFile);
  return IsPatchNameAllowed(aStep.Name) && IsFolderName(aStep.Name) == IsFolderAction(aStep.Action);
}

// The step lines of a journal; none without its end line: written whole
// through a rename, a journal without one is not ours.
std::optional<QList<QByteArray>> StepLines(const QByteArray& aText) {
  QList<QByteArray> lines = aText.split('\n');
  if (lines.isEmpty() || lines.last() != kJournalEnd)
    return std::nullopt;
  lines.removeLast();
  return lines;
}

// The steps of a journal as this launcher writes it; none when the text is
// not one.
std::optional<TVXJournal> JournalParse(const QByteArray& aText) {
  const std::optional<QList<QByteArray>> lines = StepLines(aText);
  if (!lines)
    return std::nullopt;
  TVXJournal steps;
  steps.reserve(lines->size());
  for (const QByteArray& line : *lines) {
    const QList<QByteArray> fields = line.split('\t');
    const std::optional<TVXJournalAction> action = ActionOf(fields.value(0));
    if (!action)
      return std::nullopt;
    TVXJournalStep step;
    step.Action = *action;
    const qsizetype expected = (*action == jaRename) ? 3 : 2;
    if (fields.size() != expected)
      return std::nullopt;
    if (*action == jaRename || *action == jaAside) {
      const std::optional<int32_t> stage = StageOf(fields.at(1));
      if (!stage)
        return std::nullopt;
      step.Stage = *stage;
    }
    step.Name = *action == jaAside ? QString::fromLatin1(kVXLauncherFile)
                                   : QUrl::fromPercentEncoding(fields.last());
    steps.append(step);
  }
  return steps;
}

// The journal launchers before the working folder wrote into the game folder:
// "<kind>\t<name>[\t<name>]" with slashes, staged files beside their targets.
std::optional<TVXJournal> LegacyJournalParse(const QByteArray& aText) {
  const std::optional<QList<QByteArray>> lines = StepLines(aText);
  if (!lines)
    return std::nullopt;
  TVXJournal steps;
  for (const QByteArray& line : *lines) {
    const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
    const std::optional<TVXJournalAction> action = ActionOf(fields.value(0).toUtf8());
    if (!action || *action == jaFolderPurge)
      return std::nullopt;
    TVXJournalStep step;
    step.Action = *action;
    step.Name = SlashesToBackslashes(fields.value(1));
    const qsizetype expected = (*action == jaRename || *action == jaAside) ? 3 : 2;
    if (fields.size() != expected)
      return std::nullopt;
    if (*action == jaRename) {
      if (fields.at(1) != fields.at(2) + QLatin1String(kLegacyStagingSuffix))
        return std::nullopt;
      step.Name = SlashesToBackslashes(fields.at(2));
    } else if (*action == jaAside) {
      if (fields.at(1) != QLatin1String(kVXLauncherFile) ||
          fields.at(2) != QLatin1String(kVXLauncherOldFile))
        return std::nullopt;
    }
    if (!IsStepAllowed(step))
      return std::nullopt;
    steps.append(step);
  }
  return steps;
}

} // namespace

// Whether the folder's tree holds nothing but files that may stay behind.
bool HoldsOnlyIgnorable(const QString& aFolder) {
  QDirIterator it(aFolder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    const QFileInfo info = it.fileInfo();
    if ((info.isSymLink() || !info.isDir()) && !IsIgnorableName(info.fileName()))
      return false;
  }
  return true;
}

TVXWorkArea::TVXWorkArea(const QString& aRootPath)
    : fRootPath(QDir(aRootPath).absolutePath() + QLatin1Char('/')) {}

QString TVXWorkArea::Path() const {
  return fRootPath + QLatin1String(kVXWorkFolder);
}

QString TVXWorkArea::DownloadPath() const {
  return Path() + QLatin1Char('/') + QLatin1String(kDownloadFile);
}

QString TVXWorkArea::DownloadRecordPath() const {
  return Path() + QLatin1Char('/') + QLatin1String(kDownloadRecordFile);
}

std::optional<TVXDownloadRecord> TVXWorkArea::DownloadRecordRead() const {
  const QFileInfo info(DownloadRecordPath());
  if (!info.isFile() || info.isSymLink() || info.size() > 65536)
    return std::nullopt;
  QByteArray text;
  try {
    text = FileLoad(DownloadRecordPath(), 65536);
  } catch (const EVXError&) {
    return std::nullopt; // a download that cannot be resumed starts from 0
  }
  const QJsonObject json = QJsonDocument::fromJson(text).object();
  TVXDownloadRecord record;
  record.Url = json.value(QLatin1String("url")).toString();
  record.Size = static_cast<qint64>(json.value(QLatin1String("size")).toDouble());
  record.Sha256 = QByteArray::fromHex(json.value(QLatin1String("sha256")).toString().toLatin1());
  record.Validator = json.value(QLatin1String("validator")).toString().toLatin1();
  if (record.Url.isEmpty() || record.Size <= 0 || record.Validator.isEmpty())
    return std::nullopt;
  return record;
}

void TVXWorkArea::DownloadRecordWrite(const TVXDownloadRecord& aRecord) const {
  const QJsonObject json{{QLatin1String("url"), aRecord.Url},
                         {QLatin1String("size"), static_cast<double>(aRecord.Size)},
                         {QLatin1String("sha256"), QString::fromLatin1(aRecord.Sha256.toHex())},
                         {QLatin1String("validator"), QString::fromLatin1(aRecord.Validator)}};
  const QString temporary = DownloadRecordPath() + QLatin1String(kTemporarySuffix);
  auto removeTemporary = qScopeGuard([&] { QFile::remove(temporary); });
  FileWriteWhole(temporary, QJsonDocument(json).toJson(QJsonDocument::Compact));
  FileRenameOver(temporary, DownloadRecordPath());
  removeTemporary.dismiss();
}

void TVXWorkArea::DownloadForget() const {
  // The record first: a download file without one is never resumed.
  QFile::remove(DownloadRecordPath());
  QFile::remove(DownloadPath());
}

QString TVXWorkArea::StagePath(int32_t aStage) const {
  return Path() + QLatin1Char('/') + QString::number(aStage);
}

QString TVXWorkArea::JournalPath() const {
  return Path() + QLatin1Char('/') + QLatin1String(kJournalFile);
}

QString TVXWorkArea::ChunksPath() const {
  return Path() + QStringLiteral("/chunks");
}

void TVXWorkArea::ChunksClear() const {
  const QFileInfo info(ChunksPath());
  if (info.isDir() && !info.isSymLink())
    FolderDelete(ChunksPath());
}

QString TVXWorkArea::ReleaseFloorPath() const {
  return Path() + QLatin1Char('/') + QLatin1String(kReleaseFloorFile);
}

QString TVXWorkArea::FullPath(const QString& aName) const {
  return fRootPath + BackslashesToSlashes(aName);
}

QString TVXWorkArea::StagedFileOf(const TVXJournalStep& aStep) const {
  return aStep.Stage >= 0 ? StagePath(aStep.Stage)
                          : FullPath(aStep.Name) + QLatin1String(kLegacyStagingSuffix);
}

bool TVXWorkArea::Recover() {
  bool finished = false;
  const QFileInfo area(Path());
  if (!area.exists() && !area.isSymLink()) {
    finished = LegacyRecover();
  } else if (QFileInfo::exists(JournalPath())) {
    const QString shown = NativePath(JournalPath());
    const std::optional<TVXJournal> steps = JournalParse(FileLoad(JournalPath(), kJournalSizeMax));
    if (!steps)
      throw EVXError(QStringLiteral("Update journal \"%1\" is damaged").arg(shown));
    for (const TVXJournalStep& step : *steps)
      if (!IsStepAllowed(step))
        throw EVXError(QStringLiteral("Update journal \"%1\" is refused: unsafe file name (%2)")
                           .arg(shown, ControlsShown(step.Name)));
    JournalRunAt(*steps, JournalPath());
    finished = true;
  }
  Clear(finished);
  return finished;
}

bool TVXWorkArea::LegacyRecover() const {
  bool finished = false;
  const QString journal = fRootPath + QLatin1String(kLegacyJournal);
  if (QFileInfo(journal).isFile()) {
    // A file of that name that is no journal of ours is the game's own.
    std::optional<TVXJournal> steps;
    try {
      steps = LegacyJournalParse(FileLoad(journal, kJournalSizeMax));
    } catch (const EVXError&) {
    }
    if (steps) {
      JournalRunAt(*steps, journal);
      finished = true;
    }
  }
  // A prepare cut short left its staged files beside their targets, and the
  // download or the journal's temporary file at the top.
  const QString download = fRootPath + QLatin1String(kLegacyDownload);
  const QString temporary = fRootPath + QLatin1String(kLegacyJournalTemporary);
  if (QFileInfo::exists(download) || QFileInfo::exists(temporary)) {
    QDirIterator it(fRootPath, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList staged;
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.endsWith(QLatin1String(kLegacyStagingSuffix)))
        staged << path;
    }
    staged << download << temporary;
    for (const QString& path : std::as_const(staged))
      QFile::remove(path);
  }
  return finished;
}

void TVXWorkArea::Clear(bool aCommitted) const {
  const QFileInfo info(Path());
  // Nothing but this launcher makes that name; whatever stands there is taken away.
  if (info.isSymLink() || (info.exists() && !info.isDir()))
    QFile::remove(Path());
  if (!QFileInfo(Path()).isDir()) {
    if (!QDir().mkdir(Path()))
      throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(Path())));
    FolderSyncToDisk(fRootPath);
    return;
  }
  // A download cut short stays with its record, to be resumed; a whole one
  // goes, as does any after a commit: its archive was applied.
  const QFileInfo download(DownloadPath());
  const std::optional<TVXDownloadRecord> record =
      download.isFile() && !download.isSymLink() ? DownloadRecordRead() : std::nullopt;
  const bool resumable = !aCommitted && record && download.size() < record->Size;
  const QFileInfoList entries = QDir(Path()).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const QString path = entry.absoluteFilePath();
    const bool kept = path == ReleaseFloorPath() ||
                      (resumable && (path == DownloadPath() || path == DownloadRecordPath()));
    if (kept && entry.isFile() && !entry.isSymLink())
      continue;
    // Fetched chunks too, until a run that used them succeeds.
    if (!aCommitted && path == ChunksPath() && entry.isDir() && !entry.isSymLink())
      continue;
    if (entry.isDir() && !entry.isSymLink())
      FolderDelete(entry.absoluteFilePath());
    else
      QFile::remove(entry.absoluteFilePath());
  }
}

void TVXWorkArea::JournalWrite(const TVXJournal& aSteps, const QStringList& aStaged) const {
  // Every staged file, and its name, is durable before the journal that names it.
  FilesSyncToDisk(Path(), aStaged);
  QByteArray text;
  for (const TVXJournalStep& step : aSteps) {
    text += QByteArray(kStepWords[step.Action].data(), kStepWords[step.Action].size()) + '\t';
    if (step.Action == jaRename || step.Action == jaAside)
      text += QByteArray::number(step.Stage);
    if (step.Action == jaRename)
      text += '\t';
    if (step.Action != jaAside)
      text += NameEncoded(step.Name);
    text += '\n';
  }
  text += kJournalEnd;
  // Complete and on disk before the first rename, or not there at all.
  const QString temporary = JournalPath() + QLatin1String(kTemporarySuffix);
  auto removeTemporary = qScopeGuard([&] { QFile::remove(temporary); });
  FileWriteWhole(temporary, text);
  FileSyncToDisk(temporary);
  FileRenameOver(temporary, JournalPath());
  removeTemporary.dismiss();
}

QString TVXWorkArea::LauncherAsidePath() const {
  return FullPath(QLatin1String(kVXLauncherOldFile));
}

bool TVXWorkArea::LauncherRestartNeeded(const TVXJournal& aSteps) const {
  if (RunningProgramReplaceable())
    return false;
  const QString launcher = FullPath(QLatin1String(kVXLauncherFile));
  for (const TVXJournalStep& step : aSteps)
    if (step.Action == jaAside && QFileInfo::exists(StagedFileOf(step)) &&
        FileIsRunningImage(launcher))
      return true;
  return false;
}

bool TVXWorkArea::RecoverNeedsLauncherRestart() const {
  if (!QFileInfo::exists(JournalPath()))
    return false;
  std::optional<TVXJournal> steps;
  try {
    steps = JournalParse(FileLoad(JournalPath(), kJournalSizeMax));
  } catch (const EVXError&) {
    return false; // the recovery reports it
  }
  return steps && LauncherRestartNeeded(*steps);
}

void TVXWorkArea::JournalRun(const TVXJournal& aSteps) const {
  JournalRunAt(aSteps, JournalPath());
}

void TVXWorkArea::JournalRunAt(const TVXJournal& aSteps, const QString& aJournal) const {
  // The journal's own name is made durable before its first step.
  FolderSyncToDisk(ParentOf(aJournal));
  // Every step can be carried out again: a rename whose staged file is gone
  // was done, deletions of what is gone change nothing.
  QSet<QString> folders;
  for (const TVXJournalStep& step : aSteps) {
    const QString path = QDir::cleanPath(FullPath(step.Name));
    switch (step.Action) {
    case jaFolderMake:
      if (!QDir().mkpath(path))
        throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(path)));
      // On disk before anything is renamed into it: a rename made durable
      // without the folder's own name would lose the staged file with it.
      FolderSyncToDisk(ParentOf(path));
      break;
    case jaRename:
      if (QFileInfo::exists(StagedFileOf(step)))
        FileRenameOver(StagedFileOf(step), path);
      break;
    case jaAside:
      // Only while the new launcher still waits to be renamed in, and only a
      // running launcher: once this process runs from the set-aside name, the
      // file under the launcher's name runs nowhere and is simply replaced.
      if (QFileInfo::exists(StagedFileOf(step)) && QFileInfo::exists(path) &&
          !FileIsRunningImage(LauncherAsidePath())) {
        // Moving it away would leave no launcher under its name until the
        // rename: a process started from the set-aside copy finishes this.
        if (LauncherRestartNeeded({step}))
          throw EVXError(
              QStringLiteral("Cannot replace the running launcher \"%1\"").arg(NativePath(path)));
        FileSetAside(path, LauncherAsidePath());
      }
      break;
    case jaDelete:
      // Failures are ignored, as they always were; but the running launcher,
      // which Windows cannot delete, is moved out of the way.
      if (QFileInfo(path).isFile() && !QFile::remove(path) &&
          step.Name == QLatin1String(kVXLauncherFile) && FileIsRunningImage(path)) {
        try {
          FileRenameOver(path, LauncherAsidePath());
        } catch (const EVXError&) {
          // Left in place, as any other file that cannot be deleted.
        }
      }
      break;
    case jaFolderPurge:
      // Ignorable files go with a folder that a file takes the place of.
      if (QFileInfo(path).isDir() && HoldsOnlyIgnorable(path))
        FolderDelete(path);
      [[fallthrough]];
    case jaFolderDelete:
      // A folder holding ignorable files simply stays.
      if (QFileInfo(path).isDir())
        QDir().rmdir(path);
      break;
    }
    folders << ParentOf(path);
  }
  // The game folder itself is synced last by FilesSyncToDisk: not twice.
  folders.remove(QDir::cleanPath(fRootPath));
  QStringList touched;
  for (const QString& folder : std::as_const(folders))
    if (QFileInfo(folder).isDir())
      touched << folder;
  FilesSyncToDisk(fRootPath, touched);
  if (!QFile::remove(aJournal) && QFileInfo::exists(aJournal))
    throw EVXError(QStringLiteral("Cannot delete file \"%1\"").arg(NativePath(aJournal)));
  FolderSyncToDisk(ParentOf(aJournal));
}
