#pragma once
// The launcher's own working folder in the game folder (kVXWorkFolder): the
// archive being downloaded or applied with the record of what it is, the
// staged files of the patch being prepared, and the journal of the patch
// being committed. No patch can name anything in it.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// Steps of a commit, carried out in order; each one can be carried out again.
enum TVXJournalAction : uint8_t {
  jaFolderMake,   // make the folder Name (its parent exists by then)
  jaRename,       // staged file Stage over the file Name, while it is staged
  jaAside,        // the running launcher set aside while staged file Stage waits
  jaDelete,       // the file Name, if there
  jaFolderDelete, // the folder Name, if empty
  jaFolderPurge,  // the folder Name with what it holds, if that is only ignorable files
};

struct TVXJournalStep {
  TVXJournalAction Action = jaFolderMake;
  // Relative to the game folder as scripts write names: backslashes, and a
  // trailing one for a folder. The launcher's own name for jaAside.
  QString Name;
  // The staged file's number in the working folder; -1 for a file staged
  // beside its target as "<target>.update-new", as launchers before the
  // working folder did.
  int32_t Stage = -1;

  bool operator==(const TVXJournalStep&) const = default;
};
using TVXJournal = QList<TVXJournalStep>;

// Whether the folder's tree holds nothing but files that may stay behind
// (IsIgnorableName): a commit removes such a folder where a file goes.
bool HoldsOnlyIgnorable(const QString& aFolder);

// What the archive in the download file is, so that a later run resumes
// it only for the same archive from the same file on the server.
struct TVXDownloadRecord {
  QString Url;
  qint64 Size = 0;
  QByteArray Sha256;    // empty where releases are not checked
  QByteArray Validator; // the server file's ETag or Last-Modified its first bytes came with

  bool operator==(const TVXDownloadRecord&) const = default;
};

class TVXWorkArea {
public:
  explicit TVXWorkArea(const QString& aRootPath);

  QString Path() const;
  // The archive being downloaded or applied.
  QString DownloadPath() const;
  // Beside the download file: its TVXDownloadRecord.
  QString DownloadRecordPath() const;
  // A new or patched file waiting for the commit.
  QString StagePath(int32_t aStage) const;
  QString JournalPath() const;
  // Chunks of the content store fetched for a repair, an install or an
  // update, each named by its hash; kept by a sweep that finishes no commit,
  // so that a run cut short fetches none of them again.
  QString ChunksPath() const;
  // Removes ChunksPath with what it holds: the run they served is done.
  void ChunksClear() const;
  // The highest release version this game folder accepted: the one file of
  // the folder that outlives an update, kept by every sweep.
  QString ReleaseFloorPath() const;

  // At every launcher start and before every update: carries an unfinished
  // commit to its end (true when there was one), then empties the folder but
  // for the release floor, a download cut short with its record (to be
  // resumed) and the fetched chunks, neither of them after a commit it
  // finished, making it when missing. A game folder updated before the
  // working folder existed has its journal finished and staging files
  // removed once. Raises when a step cannot be carried out, or when the
  // journal is damaged or names a file a patch could not name; the journal
  // then stays, and nothing else is done.
  bool Recover();
  // Written through a temporary file and renamed in place: from then on the
  // commit is decided. aStaged, the files its steps rename in, reach the disk
  // first, all at once.
  void JournalWrite(const TVXJournal& aSteps, const QStringList& aStaged = {}) const;
  // Carries the steps out, makes every change durable, removes the journal.
  void JournalRun(const TVXJournal& aSteps) const;
  // The record of the download file; none when missing or unreadable.
  std::optional<TVXDownloadRecord> DownloadRecordRead() const;
  // Written through a temporary file and renamed in place, so that a record
  // is whole or absent.
  void DownloadRecordWrite(const TVXDownloadRecord& aRecord) const;
  // Removes the record, then the download file.
  void DownloadForget() const;

  // Whether carrying aSteps out replaces the launcher this process runs
  // from, which Windows allows only to a process started from elsewhere:
  // the running one then leaves the journal to a copy of itself.
  bool LauncherRestartNeeded(const TVXJournal& aSteps) const;
  // The same for the journal an interrupted update left; false when none.
  bool RecoverNeedsLauncherRestart() const;

private:
  // The game folder as launchers before the working folder left it.
  bool LegacyRecover() const;
  void JournalRunAt(const TVXJournal& aSteps, const QString& aJournal) const;
  QString FullPath(const QString& aName) const;
  QString LauncherAsidePath() const;
  QString StagedFileOf(const TVXJournalStep& aStep) const;
  // aCommitted: a commit was just finished, so the download was applied.
  void Clear(bool aCommitted) const;

  QString fRootPath; // ends with "/"
};
