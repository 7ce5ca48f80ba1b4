#pragma once
// Shared file and process routines. None keeps state.
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

class QFileDevice;
class QSaveFile;

// Starts aProgram with aArguments (never through a shell). With aWait it blocks
// until the program ends and returns its exit code, or -1 when it could not be
// started or did not exit normally. Without aWait it returns the new process's
// id, or 0 when it could not be started. aShowWindow lets the program's output
// through to ours; aLowPriority lowers its scheduling priority.
int64_t ProcessRun(const QString& aProgram, const QStringList& aArguments, bool aShowWindow,
                   bool aWait, bool aLowPriority);

// Size of a file; raises "<name> could not be found. Check that data.pack exists"
// when there is no such file (a folder does not count); -1 when the entry
// cannot be read. 64-bit: game files and archives may pass 2 GiB.
int64_t FileSizeGet(const QString& aFilename);

// Compares from the current positions on, in blocks of 16384 bytes.
bool StreamsEqual(QIODevice& aStream1, QIODevice& aStream2);
bool FilesEqual(const QString& aFilename1, const QString& aFilename2);
bool FileEqualsStream(const QString& aFilename, QIODevice& aStream);

// Removes a folder tree; links inside it are removed, never followed. Failures
// are ignored: whatever cannot be removed stays.
void FolderDelete(const QString& aFolder);

// The whole file; raises the platform's error when it cannot be opened or read,
// and when it holds more than aSizeMax bytes (when given).
QByteArray FileLoad(const QString& aFilename, qint64 aSizeMax = -1);

// Replaces the file's content through a temporary file beside it, renamed over
// it: a failure never leaves half a file. aMode, when given, becomes the
// file's permission bits (Unix).
void FileWriteAtomic(const QString& aFilename, const QByteArray& aData,
                     const std::optional<unsigned>& aMode = std::nullopt);
// The last step of such a write made through aFile.
void FileCommitWithMode(QSaveFile& aFile, const QString& aFilename,
                        const std::optional<unsigned>& aMode);

// aMode, when given, becomes the open file's permission bits (Unix).
void FileModeSet(QFileDevice& aFile, const std::optional<unsigned>& aMode);

// Renames aFrom to aTo in one step, replacing a file at aTo; raises
// "Cannot rename "<from>" to "<to>". <reason>" on failure. On Windows the
// rename is written through, and a file held open by another program is
// waited for a few seconds; then the reason names the file and asks to close
// the program using it. Both files stay as they were.
void FileRenameOver(const QString& aFrom, const QString& aTo);

// Gives aFile the further name aAside, replacing a file there, and makes it
// durable: a second name where the file system has them, else a copy. aFile
// stays in place, so that a successor replaces it in one rename; on Windows
// that rename fails while aFile runs as a program (see RunningProgramReplaceable).
// Raises "Cannot link ..." when neither works.
void FileSetAside(const QString& aFile, const QString& aAside);

// Whether a rename may replace the file a process runs from: not on Windows,
// where such a file can only be moved away itself.
bool RunningProgramReplaceable();

// Waits up to aTimeoutMs for the process aPid to end; false when it still runs.
bool ProcessEndWait(int64_t aPid, int aTimeoutMs);

// Whether aFile, under whatever name it has now, is the program file this
// process runs from.
bool FileIsRunningImage(const QString& aFile);

// Gives aTarget, where nothing is, the bytes and permissions of aSource: as a
// second name of the same file where the file system allows one (same volume,
// hard links supported), else as a copy. False when neither works. Both names
// then share one file: neither may be written to afterwards.
bool FileLinkOrCopy(const QString& aSource, const QString& aTarget);

// Data of a file, or the entries of a folder, reach the disk before this
// returns; raises the platform's error when it cannot.
void FileSyncToDisk(const QString& aFilename);
void FolderSyncToDisk(const QString& aFolder);
// Everything written so far to the file system that holds aFolder reaches the
// disk, aFolder's own entries included: one syncfs on Linux, where forcing
// many files one by one costs a disk round trip each; elsewhere, and on a
// FUSE file system, which syncfs does not reach, each of aFiles (files or
// folders), then aFolder.
void FilesSyncToDisk(const QString& aFolder, const QStringList& aFiles);
// Starts writing the changed pages of an open file to the disk and returns at
// once: a sync later finds them written. A hint; nothing where the system has
// no such call.
void FileWritebackStart(const QFileDevice& aFile);

// MD5 of the whole file as 32 lower-case hex digits.
QString FileHashGet(const QString& aFilename);

QString BackslashesToSlashes(const QString& aText);
// Relative names of files found on disk take backslashes, as scripts hold them.
QString SlashesToBackslashes(const QString& aText);

// Text of a file's bytes: a byte-order mark picks UTF-8 or UTF-16 (and is
// dropped); without one the bytes are the system's 8-bit text, UTF-8 here.
QString TextFromBytes(const QByteArray& aData);

// "999b", "2kb", "1000kb", "3mb": rounded to nearest, halves to even; no
// unit above "mb" (4 GiB gives "4295mb").
QString SizeToText(int64_t aSize);

// The absolute path with the platform's separators, as messages show it.
QString NativePath(const QString& aPath);

// Raises aPrefix + "<size> more needed in \"<folder>\"" when the disk of aFolder
// has less than aNeeded bytes free; an unknown free space passes.
void FreeSpaceRequire(const QString& aFolder, quint64 aNeeded, const QString& aPrefix);

// How the file system compares a name: Windows finds a name in any letter case.
QString FileNameKey(const QString& aName);

// The exit code of a run whose every file and window is closed. On Windows the
// process ends right here: under Wine the unloading of the libraries at exit
// now and then never finished.
int ProcessFinish(int aCode);

// The platform's "cannot open" error for a file, as raised by the routines above.
[[noreturn]] void FileOpenFail(const QString& aFilename, const QString& aReason);
// "Cannot write file "<full path>". <reason>".
[[noreturn]] void FileWriteFail(const QString& aFilename, const QString& aReason);
QString FileWriteFailText(const QString& aFilename, const QString& aReason);
// "Read error on "<full path>". <reason>".
QString FileReadFailText(const QString& aFilename, const QString& aReason);
