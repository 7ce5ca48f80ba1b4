#include "VX_Utils.h"

#include "VX_Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QStringDecoder>
#include <QThread>

#include <array>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>

#include <string>
#include <thread>
#endif

namespace {

void ProcessSetup(QProcess& aProcess, bool aShowWindow, bool aLowPriority) {
#ifdef Q_OS_WIN
  // A console child given our standard handles, or pipes of ours, kept the
  // launcher's own exit from finishing (seen under Wine); the maker logs each
  // step itself.
  aShowWindow = false;
#endif
  aProcess.setProcessChannelMode(aShowWindow ? QProcess::ForwardedChannels
                                             : QProcess::SeparateChannels);
  if (!aShowWindow) {
    aProcess.setStandardOutputFile(QProcess::nullDevice());
    aProcess.setStandardErrorFile(QProcess::nullDevice());
  }
  aProcess.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
  if (aLowPriority)
    aProcess.setChildProcessModifier([] { (void)::setpriority(PRIO_PROCESS, 0, 5); });
#else
  (void)aLowPriority;
#endif
}

} // namespace

int64_t ProcessRun(const QString& aProgram, const QStringList& aArguments, bool aShowWindow,
                   bool aWait, bool aLowPriority) {
  QProcess process;
  process.setProgram(aProgram);
  process.setArguments(aArguments);
  ProcessSetup(process, aShowWindow, aLowPriority);
  if (!aWait) {
    qint64 pid = 0;
    return process.startDetached(&pid) ? pid : 0;
  }
  process.start();
  if (!process.waitForStarted(-1))
    return -1;
  process.waitForFinished(-1);
  if (process.exitStatus() != QProcess::NormalExit)
    return -1;
  return process.exitCode();
}

int64_t FileSizeGet(const QString& aFilename) {
  const QFileInfo info(aFilename);
  if (!info.exists() || info.isDir())
    throw EVXError(info.fileName() +
                   QStringLiteral(" could not be found. Check that data.pack exists"));
  const qint64 size = info.size();
  return size < 0 ? -1 : size;
}

bool StreamsEqual(QIODevice& aStream1, QIODevice& aStream2) {
  constexpr qint64 kBlock = 16384;
  if (aStream1.size() != aStream2.size())
    return false;
  const qint64 n = aStream1.size();
  std::array<char, kBlock> buffer1;
  std::array<char, kBlock> buffer2;
  for (qint64 i = 0; i <= n / kBlock; ++i) {
    const qint64 length = std::min(kBlock, n - i * kBlock);
    if (length <= 0)
      break;
    // A short read counts as a difference: the sizes already matched.
    if (aStream1.read(buffer1.data(), length) != length)
      return false;
    if (aStream2.read(buffer2.data(), length) != length)
      return false;
    if (std::memcmp(buffer1.data(), buffer2.data(), static_cast<size_t>(length)) != 0)
      return false;
  }
  return true;
}

void FileOpenFail(const QString& aFilename, const QString& aReason) {
  throw EVXError(
      QStringLiteral("Cannot open file \"%1\". %2")
          .arg(QDir::toNativeSeparators(QFileInfo(aFilename).absoluteFilePath()), aReason));
}

QString FileWriteFailText(const QString& aFilename, const QString& aReason) {
  return QStringLiteral("Cannot write file \"%1\". %2")
      .arg(QDir::toNativeSeparators(QFileInfo(aFilename).absoluteFilePath()), aReason);
}

void FileWriteFail(const QString& aFilename, const QString& aReason) {
  throw EVXError(FileWriteFailText(aFilename, aReason));
}

QString FileReadFailText(const QString& aFilename, const QString& aReason) {
  return QStringLiteral("Read error on \"%1\". %2")
      .arg(QDir::toNativeSeparators(QFileInfo(aFilename).absoluteFilePath()), aReason);
}

namespace {

void OpenForRead(QFile& aFile) {
  if (!aFile.open(QIODevice::ReadOnly))
    FileOpenFail(aFile.fileName(), aFile.errorString());
}

} // namespace

bool FilesEqual(const QString& aFilename1, const QString& aFilename2) {
  QFile file1(aFilename1);
  OpenForRead(file1);
  QFile file2(aFilename2);
  OpenForRead(file2);
  return StreamsEqual(file1, file2);
}

bool FileEqualsStream(const QString& aFilename, QIODevice& aStream) {
  QFile file(aFilename);
  OpenForRead(file);
  return StreamsEqual(file, aStream);
}

void FolderDelete(const QString& aFolder) {
  if (aFolder.isEmpty())
    return;
  // A folder that is itself a link: only the link goes. removeRecursively
  // would empty its target, as the trailing separator leads through it.
  const QString path = QDir::cleanPath(aFolder);
  if (QFileInfo(path).isSymLink()) {
    QFile::remove(path);
    return;
  }
  QDir dir(path);
  if (!dir.exists())
    return;
  // Inside the tree removeRecursively removes links and never descends through them.
  dir.removeRecursively();
}

namespace {

[[noreturn]] void FileReadFail(const QFile& aFile) {
  throw EVXError(FileReadFailText(aFile.fileName(), aFile.errorString()));
}

} // namespace

QByteArray FileLoad(const QString& aFilename, qint64 aSizeMax) {
  QFile file(aFilename);
  OpenForRead(file);
  QByteArray data = aSizeMax < 0 ? file.readAll() : file.read(aSizeMax + 1);
  if (file.error() != QFileDevice::NoError)
    FileReadFail(file);
  if (aSizeMax >= 0 && data.size() > aSizeMax)
    throw EVXError(QStringLiteral("\"%1\" is larger than %2 bytes")
                       .arg(QDir::toNativeSeparators(QFileInfo(aFilename).absoluteFilePath()))
                       .arg(aSizeMax));
  return data;
}

void FileModeSet([[maybe_unused]] QFileDevice& aFile,
                 [[maybe_unused]] const std::optional<unsigned>& aMode) {
#ifdef Q_OS_UNIX
  if (aMode && ::fchmod(aFile.handle(), static_cast<mode_t>(*aMode)) != 0)
    FileWriteFail(aFile.fileName(), QString::fromLocal8Bit(std::strerror(errno)));
#endif
}

void FileCommitWithMode(QSaveFile& aFile, const QString& aFilename,
                        const std::optional<unsigned>& aMode) {
  FileModeSet(aFile, aMode);
  // commit() flushes too, but a write failing there goes unreported: the
  // last buffered block is written and checked here, then forced to disk.
  if (!aFile.flush() || aFile.error() != QFileDevice::NoError)
    FileWriteFail(aFilename, aFile.errorString());
#ifdef Q_OS_UNIX
  if (::fsync(aFile.handle()) != 0)
    FileWriteFail(aFilename, QString::fromLocal8Bit(std::strerror(errno)));
#endif
  if (!aFile.commit())
    FileWriteFail(aFilename, aFile.errorString());
}

void FileWriteAtomic(const QString& aFilename, const QByteArray& aData,
                     const std::optional<unsigned>& aMode) {
  QSaveFile file(aFilename);
  if (!file.open(QIODevice::WriteOnly) || file.write(aData) != aData.size())
    FileWriteFail(aFilename, file.errorString());
  FileCommitWithMode(file, aFilename, aMode);
}

QString NativePath(const QString& aPath) {
  return QDir::toNativeSeparators(QFileInfo(aPath).absoluteFilePath());
}

QString FileNameKey(const QString& aName) {
#ifdef Q_OS_WIN
  return aName.toLower();
#else
  return aName;
#endif
}

int ProcessFinish(int aCode) {
#ifdef Q_OS_WIN
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(aCode));
#endif
  return aCode;
}

namespace {

[[noreturn]] void RenameFail(const QString& aFrom, const QString& aTo, const QString& aReason) {
  throw EVXError(QStringLiteral("Cannot rename \"%1\" to \"%2\". %3")
                     .arg(NativePath(aFrom), NativePath(aTo), aReason));
}

#ifdef Q_OS_WIN
// The path for the wide calls: absolute, with backslashes, and in the form
// that passes MAX_PATH whatever the system's long-path setting.
std::wstring WidePath(const QString& aPath) {
  QString path = NativePath(aPath);
  if (path.startsWith(QLatin1String("\\\\?\\")))
    return path.toStdWString();
  if (path.startsWith(QLatin1String("\\\\")))
    path = QStringLiteral("\\\\?\\UNC\\") + path.mid(2);
  else
    path = QStringLiteral("\\\\?\\") + path;
  return path.toStdWString();
}

QString SystemMessage(DWORD aCode) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, aCode, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  QString message = length ? QString::fromWCharArray(text, length).trimmed()
                           : QStringLiteral("System error %1").arg(aCode);
  LocalFree(text);
  return message;
}

// Another program holding a file open without sharing it (the game still
// running, an antivirus scan) makes these codes; such a hold usually ends
// within moments.
bool IsHeldByAnother(DWORD aCode) {
  return aCode == ERROR_SHARING_VIOLATION || aCode == ERROR_LOCK_VIOLATION ||
         aCode == ERROR_ACCESS_DENIED;
}

constexpr int kInUseTries = 50;
constexpr std::chrono::milliseconds kInUsePause(100);

// MoveFileExW with the given flags, tried again for about five seconds while
// another program holds one of the files.
void MoveRetrying(const QString& aFrom, const QString& aTo, DWORD aFlags) {
  const std::wstring from = WidePath(aFrom);
  const std::wstring to = WidePath(aTo);
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kInUseTries; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), aFlags))
      return;
    code = GetLastError();
    if (!IsHeldByAnother(code))
      break;
    std::this_thread::sleep_for(kInUsePause);
  }
  if (IsHeldByAnother(code) && QFileInfo::exists(aTo))
    RenameFail(aFrom, aTo,
               QStringLiteral("\"%1\" is in use by another program. Close the program using it, "
                              "then try again.")
                   .arg(NativePath(aTo)));
  RenameFail(aFrom, aTo, SystemMessage(code));
}
#endif

} // namespace

void FileRenameOver(const QString& aFrom, const QString& aTo) {
#ifdef Q_OS_WIN
  // Write-through: the rename is on disk when the call returns.
  MoveRetrying(aFrom, aTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
  std::error_code error;
  std::filesystem::rename(QFile::encodeName(aFrom).toStdString(),
                          QFile::encodeName(aTo).toStdString(), error);
  if (error)
    RenameFail(aFrom, aTo, QString::fromLocal8Bit(error.message()));
#endif
}

bool RunningProgramReplaceable() {
#ifdef Q_OS_WIN
  return false;
#else
  return true;
#endif
}

bool ProcessEndWait(int64_t aPid, int aTimeoutMs) {
#ifdef Q_OS_WIN
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(aPid));
  if (process == nullptr)
    return true; // gone already
  const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(aTimeoutMs));
  ::CloseHandle(process);
  return waited != WAIT_TIMEOUT;
#else
  QElapsedTimer timer;
  timer.start();
  while (::kill(static_cast<pid_t>(aPid), 0) == 0 || errno == EPERM) {
    if (timer.elapsed() >= aTimeoutMs)
      return false;
    QThread::msleep(20);
  }
  return true;
#endif
}

namespace {

#ifdef Q_OS_WIN
struct TFileId {
  DWORD Volume = 0;
  DWORD IndexHigh = 0;
  DWORD IndexLow = 0;
  bool operator==(const TFileId&) const = default;
};

std::optional<TFileId> FileIdOf(const std::wstring& aPath) {
  // No access asked and every sharing allowed: nobody's rename or delete is held up.
  const HANDLE handle = CreateFileW(aPath.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!known)
    return std::nullopt;
  return TFileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::optional<TFileId> RunningImageIdTake() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size())
    return std::nullopt;
  path.resize(length);
  return FileIdOf(path);
}

// Taken as the program is loaded: the path Windows keeps for the image is the
// one it was started under, which an update may since have given to another file.
const std::optional<TFileId> gRunningImageId = RunningImageIdTake();
#endif

} // namespace

bool FileIsRunningImage(const QString& aFile) {
#ifdef Q_OS_WIN
  const std::optional<TFileId> file = FileIdOf(WidePath(aFile));
  return file && gRunningImageId && *file == *gRunningImageId;
#else
  // /proc/self/exe follows the running file through renames and second names.
  struct stat file {};
  struct stat image {};
  return ::stat(QFile::encodeName(aFile).constData(), &file) == 0 &&
         ::stat("/proc/self/exe", &image) == 0 && file.st_dev == image.st_dev &&
         file.st_ino == image.st_ino;
#endif
}

namespace {

bool LinkMake(const QString& aSource, const QString& aTarget) {
#ifdef Q_OS_WIN
  return CreateHardLinkW(WidePath(aTarget).c_str(), WidePath(aSource).c_str(), nullptr) != 0;
#else
  return ::link(QFile::encodeName(aSource).constData(), QFile::encodeName(aTarget).constData()) ==
         0;
#endif
}

} // namespace

bool FileLinkOrCopy(const QString& aSource, const QString& aTarget) {
  // Another volume, or one without links (FAT): QFile::copy keeps the permissions.
  return LinkMake(aSource, aTarget) || QFile::copy(aSource, aTarget);
}

void FileSetAside(const QString& aFile, const QString& aAside) {
  QFile::remove(aAside);
  if (LinkMake(aFile, aAside))
    return;
  if (!QFile::copy(aFile, aAside))
    throw EVXError(
        QStringLiteral("Cannot link \"%1\" to \"%2\"").arg(NativePath(aFile), NativePath(aAside)));
  // A copy's data reaches the disk before anything relies on it.
  FileSyncToDisk(aAside);
}

namespace {

void SyncToDisk(const QString& aPath, bool aFolder) {
#ifdef Q_OS_UNIX
  const int fd = ::open(QFile::encodeName(aPath).constData(),
                        O_RDONLY | O_CLOEXEC | (aFolder ? O_DIRECTORY : 0));
  if (fd < 0 || ::fsync(fd) != 0) {
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
      ::close(fd);
    FileWriteFail(aPath, reason);
  }
  ::close(fd);
#else
  // FlushFileBuffers wants a handle with write access; a folder opens only
  // with backup semantics.
  const std::wstring path = WidePath(aPath);
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, aFolder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Some file systems (FAT, network shares) give no write handle on a
    // folder; their renames were written through already.
    if (aFolder)
      return;
    FileWriteFail(aPath, SystemMessage(GetLastError()));
  }
  const bool flushed = FlushFileBuffers(handle);
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!flushed && !(aFolder && (code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED)))
    FileWriteFail(aPath, SystemMessage(code));
#endif
}

} // namespace

void FileSyncToDisk(const QString& aFilename) {
  SyncToDisk(aFilename, false);
}

void FolderSyncToDisk(const QString& aFolder) {
  SyncToDisk(aFolder, true);
}

void FilesSyncToDisk(const QString& aFolder, const QStringList& aFiles) {
#ifdef Q_OS_LINUX
  const int fd = ::open(QFile::encodeName(aFolder).constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0)
    FileWriteFail(aFolder, QString::fromLocal8Bit(std::strerror(errno)));
  const auto closeFolder = qScopeGuard([fd] { ::close(fd); });
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0)
    FileWriteFail(aFolder, QString::fromLocal8Bit(std::strerror(errno)));
  // syncfs sends a FUSE file system (ntfs-3g, exfat-fuse: players' Windows
  // drives) nothing at all; there each file and folder is forced on its own.
  constexpr __fsword_t kFuseMagic = 0x65735546;
  if (volume.f_type != kFuseMagic) {
    if (::syncfs(fd) != 0)
      FileWriteFail(aFolder, QString::fromLocal8Bit(std::strerror(errno)));
    return;
  }
#endif
  for (const QString& path : aFiles)
    SyncToDisk(path, QFileInfo(path).isDir());
  FolderSyncToDisk(aFolder);
}

void FileWritebackStart([[maybe_unused]] const QFileDevice& aFile) {
#ifdef Q_OS_LINUX
  if (aFile.handle() >= 0)
    ::sync_file_range(aFile.handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

QString FileHashGet(const QString& aFilename) {
  QFile file(aFilename);
  OpenForRead(file);
  QCryptographicHash hash(QCryptographicHash::Md5);
  // Streamed in blocks: the same digest without holding the file in memory.
  if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
    FileReadFail(file);
  return QString::fromLatin1(hash.result().toHex());
}

QString BackslashesToSlashes(const QString& aText) {
  QString result = aText;
  return result.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString SlashesToBackslashes(const QString& aText) {
  QString result = aText;
  return result.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString TextFromBytes(const QByteArray& aData) {
  QStringConverter::Encoding encoding = QStringConverter::Utf8;
  qsizetype bomSize = 0;
  if (aData.startsWith("\xEF\xBB\xBF")) {
    bomSize = 3;
  } else if (aData.startsWith("\xFF\xFE")) {
    encoding = QStringConverter::Utf16LE;
    bomSize = 2;
  } else if (aData.startsWith("\xFE\xFF")) {
    encoding = QStringConverter::Utf16BE;
    bomSize = 2;
  }
  QStringDecoder decoder(encoding, QStringConverter::Flag::ConvertInitialBom);
  return decoder(aData.mid(bomSize));
}

QString SizeToText(int64_t aSize) {
  // nearbyint follows the current rounding mode, the default being nearest-even.
  if (aSize < 1000)
    return QString::number(aSize) + QStringLiteral("b");
  if (aSize < 1000000)
    return QString::number(static_cast<long long>(std::nearbyint(double(aSize) / 1000.0))) +
           QStringLiteral("kb");
  return QString::number(static_cast<long long>(std::nearbyint(double(aSize) / 1000000.0))) +
         QStringLiteral("mb");
}

void FreeSpaceRequire(const QString& aFolder, quint64 aNeeded, const QString& aPrefix) {
  QStorageInfo storage(aFolder);
  storage.refresh();
  const qint64 available = storage.bytesAvailable();
  if (available < 0 || aNeeded <= static_cast<quint64>(available))
    return;
  const quint64 missing = aNeeded - static_cast<quint64>(available);
  const auto shown = static_cast<int64_t>(
      std::min<quint64>(missing, static_cast<quint64>(std::numeric_limits<int64_t>::max())));
  throw EVXError(
      aPrefix +
      QStringLiteral("%1 more needed in \"%2\"").arg(SizeToText(shown), NativePath(aFolder)));
}
