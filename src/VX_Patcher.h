#pragma once
// Patch archives: the operations of a patch and the script text that carries
// them, written by the patch maker and read by the patcher.
#include <QIODevice>
#include <QList>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// ---- Patch script ----

enum TVXPatchAction : uint8_t { paAdd, paDelete, paPatch };

// "add", "del" or "patch" in any ASCII letter case; raises
// Unexpected TVXPatchAction = "<word>" for anything else.
TVXPatchAction ActionFromText(const QString& aText);

// One line of a script. Names are relative to the game folder, with
// backslashes between levels on every platform and a trailing backslash for a
// folder; hashes are MD5 in lower-case hex. Fields an action does not use stay
// empty.
struct TVXPatchOperation {
  TVXPatchAction Act = paAdd;
  QString FilenameFrom;
  QString FilenameFromHash;
  QString FilenameTo;     // the new file or folder, or the diff's archive member
  QString FilenameToHash; // empty: the patched file is taken unchecked

  static TVXPatchOperation NewAdd(const QString& aFilename);
  static TVXPatchOperation NewDelete(const QString& aFilename, const QString& aFilenameHash);
  static TVXPatchOperation NewPatch(const QString& aFilenameFrom, const QString& aFilenameFromHash,
                                    const QString& aFilenameDiff, const QString& aFilenameToHash);
  // Fields are split at the first four colons and trimmed of blanks and control
  // characters; missing fields are empty. Raises on an unknown action word.
  static TVXPatchOperation NewFromLine(const QString& aLine);
  // "<action padded to 6>  :  from  :  from hash  :  to  :  to hash"
  QString ToLine() const;

  bool operator==(const TVXPatchOperation&) const = default;
};

// More lines than any real patch has; a script beyond it is refused whole.
constexpr qsizetype kVXPatchScriptLinesMax = 200000;

// The operations of a patch, in the order they are checked and carried out.
class TVXPatchScript : public QList<TVXPatchOperation> {
public:
  // Appends the operations of the text from the stream's position to its end.
  // A byte-order mark picks UTF-8 or UTF-16, otherwise UTF-8; CR LF, LF and CR
  // end lines. Stops at the first bad line, keeping the lines before it; a
  // text of more than kVXPatchScriptLinesMax lines adds nothing.
  void LoadFromStream(QIODevice& aStream);
  // One line per operation, each ended by CR LF, no byte-order mark.
  void SaveToFile(const QString& aFilename) const;
  // Exact comparison, letter case and separators included.
  bool ContainsFileDelete(const QString& aFilename) const;
};

// ---- Patch archive check ----

struct TVXGameVersion;

// Checks a patch archive as an update reads it, before any game folder is
// touched: it opens as a zip, its "version" member names aVersion, its script
// parses and names nothing outside the game folder, and every member the
// script takes is there and reads back whole. Raises the update's own message
// on the first fault; returns the number of operations.
// aArchive is the archive file's path; it is read in pieces, never whole.
int PatchArchiveCheck(const QString& aArchive, const TVXGameVersion& aVersion);

// ---- Patcher ----

// Files the patcher keeps in the game folder while it works; other tools and
// tests rely on these names, keep them stable.
// - "update.download": the archive being applied, removed on every way out.
// - "<target>.update-new": a new or patched file staged beside its target
//   (same folder), renamed over the target when the patch is committed.
// - "update.journal": the renames and deletions of the patch being committed,
//   written through "update.journal.tmp" and an atomic rename; it exists only
//   from the moment every staged file is complete until the commit has ended.
//   A launcher start finishes an existing journal, then removes staging files
//   that no journal names.
extern const char* const kVXDownloadFile;
extern const char* const kVXStagingSuffix;
extern const char* const kVXJournalFile;

class TVXBundle;
class TVXHDiffPatch;
class TVXPatchChain;
class TVXServerAPI;
class TVXZipReader;

// Stages of one link of the chain; psDone1 only closes the fraction table.
enum TVXPatchStage : uint8_t { psDownloading, psLoading, psVerifying, psPatching, psDone, psDone1 };

// Text and the fraction 0..1 of the whole chain.
using TVXPatchProgressEvent = std::function<void(const QString& aText, float aProgress)>;
using TVXPatchDoneEvent = std::function<void()>;
using TVXPatchFailEvent = std::function<void(const QString& aText)>;

// Downloads, verifies and applies a patch chain on a thread of its own, which
// starts on construction. Every callback runs on the UI thread while the
// worker waits; after any number of progress calls exactly one of done or fail
// runs. The server client, the chain and its bundles must outlive the thread.
class TVXPatcher final : public QThread {
public:
  // aRootPath is the game folder; relative names of the scripts go below it.
  TVXPatcher(const QString& aRootPath, TVXServerAPI* aServerAPI, const TVXPatchChain* aPatchChain,
             TVXPatchProgressEvent aOnProgress, TVXPatchDoneEvent aOnDone,
             TVXPatchFailEvent aOnFail);
  // Waits for the thread like WaitServing: call it on the UI thread, and never
  // from inside one of the patcher's own callbacks (the worker waits for it).
  ~TVXPatcher() override;
  TVXPatcher(const TVXPatcher&) = delete;
  TVXPatcher& operator=(const TVXPatcher&) = delete;

  bool IsFinished() const { return isFinished(); }
  // Waits for the thread to end while the UI thread goes on running the
  // patcher's hand-offs (a plain wait would deadlock on the first one).
  void WaitServing();
  // On the UI thread: no callback runs after this returns; the run goes on.
  void CallbacksDetach();

  // Files that may stay behind in a folder a patch deletes: names ending in
  // ".mi" or ".log.txt", any letter case.
  static bool IsIgnorableFile(const QString& aFilename);

  // At every launcher start, before anything reads the game folder: carries
  // an unfinished journal to its end (true when there was one), then removes
  // staged files no journal names and a left-over download. Raises when a
  // step cannot be carried out; the journal then stays for the next start.
  static bool JournalRecover(const QString& aRootPath);

private:
  void run() override;
  void Execute();
  void SyncProgress(const QString& aText, float aProgressSub);
  void SyncDone();
  void SyncFail(const QString& aError);
  // The archive's path: the download file, or a local bundle's own file.
  QString DownloadPatch(const TVXBundle& aBundle, const QString& aDownloadPath);
  void CheckPatchVersion(const TVXBundle& aBundle, TVXZipReader& aArchive);
  void LoadScript(TVXZipReader& aArchive, TVXPatchScript& aScript);
  void VerifyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript);
  // Raises when the added and patched files will not fit on the disk.
  void FreeSpaceCheck(TVXZipReader& aArchive, const TVXPatchScript& aScript);
  // Stages every new and patched file, writes the journal and returns its
  // steps, the renames and deletions in script order; on failure nothing
  // stays behind.
  QStringList ApplyOperations(TVXZipReader& aArchive, const TVXPatchScript& aScript);
  // aSource holds the file's content by now (aPath, or a file staged for it).
  void PatchStage(TVXZipReader& aArchive, const TVXPatchOperation& aOperation,
                  const QString& aSource, const QString& aPath, const QString& aStagePath);
  static QString JournalTemporaryPath(const QString& aRootPath);
  // Writes the journal through its temporary file and renames it in place.
  static void JournalWrite(const QString& aRootPath, const QStringList& aSteps);
  // Carries the journal's steps out, syncs, removes it.
  static void JournalRun(const QString& aRootPath, const QStringList& aSteps);
  static void LauncherSetAside(const QString& aLauncher, const QString& aAside);
  void VerifyNames(const TVXPatchScript& aScript) const;
  // Root path followed by the name, backslashes turned into "/".
  QString FullPath(const QString& aRelativeName) const;
  // Root-relative and backslash-separated, letter case as on disk.
  QString RelativeName(const QString& aFullPath) const;

  QString fRootPath; // ends with "/"
  TVXServerAPI* fServerAPI;
  const TVXPatchChain* fPatchChain;
  std::unique_ptr<TVXHDiffPatch> fHDiffPatch; // only while Execute runs
  int32_t fPatchCount = 0;
  int32_t fPatchNum = 0;
  TVXPatchStage fPatchStage = psDownloading;
  TVXPatchProgressEvent fOnProgress;
  TVXPatchDoneEvent fOnDone;
  TVXPatchFailEvent fOnFail;
  std::atomic<bool> fCallbacksDetached{false};
};
