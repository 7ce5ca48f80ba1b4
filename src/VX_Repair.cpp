#include "VX_Repair.h"

#include "VX_ChunkStore.h"
#include "VX_Error.h"
#include "VX_Launcher.h"
#include "VX_PatchScript.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

const QString kVersionName = QStringLiteral("version");

// A chunk read from where the folder holds it, if it is still what the
// report found there.
std::optional<QByteArray> SeedRead(const TVXChunkSeed& aSeed, const TVXManifestChunk& aChunk) {
  QFile file(aSeed.Path);
  if (!file.open(QIODevice::ReadOnly) || !file.seek(aSeed.Offset))
    return std::nullopt;
  QByteArray data = file.read(aChunk.Size);
  if (!ChunkMatches(data, aChunk))
    return std::nullopt;
  return data;
}

} // namespace

TVXRepairStage::TVXRepairStage(TVXRepairStage&& aOther) noexcept
    : fRoot(std::move(aOther.fRoot)), fSteps(std::move(aOther.fSteps)),
      fStaged(std::exchange(aOther.fStaged, {})), fResult(aOther.fResult) {}

TVXRepairStage::~TVXRepairStage() {
  for (const QString& path : std::as_const(fStaged))
    QFile::remove(path);
}

TVXRepairStage RepairStage(const QString& aRoot, const TVXManifest& aManifest,
                           const TVXVerifyReport& aReport, const TVXChunkFetch& aFetch,
                           const QStringList& aObsolete) {
  TVXRepairStage staging;
  staging.fRoot = aRoot;
  TVXRepairResult& result = staging.fResult;
  TVXJournal& steps = staging.fSteps;
  QStringList& staged = staging.fStaged;
  const TVXWorkArea area(aRoot);
  QHash<QString, const TVXManifestFile*> files;
  for (const TVXManifestFile& file : aManifest.Files)
    files.insert(file.Name, &file);

  // A file where a folder goes is in the way; a folder where a file goes may
  // hold only what a patch would remove with it.
  for (const QString& folder : aReport.FoldersMissing) {
    if (aReport.Extra.contains(folder.chopped(1)))
      steps.append({jaDelete, folder.chopped(1), -1});
    steps.append({jaFolderMake, folder, -1});
    ++result.Folders;
  }
  for (const QString& name : aReport.Extra) {
    if (!files.contains(name))
      continue;
    const QString path = InstallPathOf(aRoot, name);
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
      if (!HoldsOnlyIgnorable(path))
        throw EVXError(
            QStringLiteral("Folder (%1) stands where the build has a file").arg(NativePath(path)));
      steps.append({jaFolderPurge, name + QLatin1Char('\\'), -1});
    }
  }

  if (!QDir().mkpath(area.Path()))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(area.Path())));
  int32_t stage = 0;
  for (const QStringList* list : {&aReport.Missing, &aReport.Changed}) {
    for (const QString& name : *list) {
      const TVXManifestFile& file = *files.value(name);
      const QString target = area.StagePath(stage);
      staged << target;
      QFile out(target);
      if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        FileOpenFail(target, out.errorString());
      QCryptographicHash md5(QCryptographicHash::Md5);
      for (const TVXManifestChunk& chunk : file.Chunks) {
        std::optional<QByteArray> data;
        if (const auto seed = aReport.Seeds.constFind(chunk.Hash); seed != aReport.Seeds.cend())
          data = SeedRead(*seed, chunk);
        if (data) {
          result.BytesCopied += chunk.Size;
        } else {
          data = aFetch(chunk);
          result.BytesFetched += chunk.Size;
        }
        md5.addData(*data);
        if (out.write(*data) != data->size())
          FileWriteFail(target, out.errorString());
      }
      if (!out.flush())
        FileWriteFail(target, out.errorString());
      // On its way to the disk while the next is rebuilt: the commit's sync
      // then finds little left to write.
      FileWritebackStart(out);
      FileModeSet(out, file.Mode);
      out.close();
      if (QString::fromLatin1(md5.result().toHex()) != file.Md5)
        throw EVXError(QStringLiteral("Rebuilt file (%1) does not match its MD5").arg(name));
      // The running launcher's file is set aside, never overwritten in place.
      if (FileNameKey(name) == FileNameKey(QLatin1String(kVXLauncherFile)) &&
          QFileInfo::exists(InstallPathOf(aRoot, name)))
        steps.append({jaAside, name, stage});
      steps.append({jaRename, name, stage});
      ++stage;
      ++result.Files;
    }
  }
  for (const QString& name : aObsolete)
    steps.append({name.endsWith(QLatin1Char('\\')) ? jaFolderDelete : jaDelete, name, -1});
  // A folder whose "version" file names a build holds all of it.
  const auto version = std::find_if(steps.cbegin(), steps.cend(), [](const TVXJournalStep& aStep) {
    return aStep.Action == jaRename && FileNameKey(aStep.Name) == FileNameKey(kVersionName);
  });
  if (version != steps.cend()) {
    const TVXJournalStep last = *version;
    steps.erase(version);
    steps.append(last);
  }
  return staging;
}

TVXRepairResult RepairCommit(TVXRepairStage& aStage) {
  if (aStage.fSteps.isEmpty())
    return aStage.fResult;
  const TVXWorkArea area(aStage.fRoot);
  // From here on the repair is decided: a kill finishes it at the next start.
  area.JournalWrite(aStage.fSteps, aStage.fStaged);
  aStage.fStaged.clear();
  // A launcher that cannot replace itself leaves the commit to its restart.
  aStage.fResult.RestartLeft = area.LauncherRestartNeeded(aStage.fSteps);
  if (!aStage.fResult.RestartLeft)
    area.JournalRun(aStage.fSteps);
  return aStage.fResult;
}

TVXRepairResult RepairInstall(const QString& aRoot, const TVXManifest& aManifest,
                              const TVXVerifyReport& aReport, const TVXChunkFetch& aFetch,
                              const QStringList& aObsolete) {
  TVXRepairStage stage = RepairStage(aRoot, aManifest, aReport, aFetch, aObsolete);
  return RepairCommit(stage);
}
