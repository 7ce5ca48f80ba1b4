/*
 * Compares an installed build with its manifest and records where on disk each chunk found could
 * be copied from. Manifest files and then seed files share one index range; two threads draw
 * indexes from an atomic counter, and each result goes into its own slot. A manifest file is
 * hashed at the manifest's bounds and, if it differs, read again from the start and cut anew. Once
 * the threads have joined, a single loop merges the slots in index order, so the report does not
 * depend on which thread finished first.
 */
#include "VX_Verify.h"

#include "VX_Chunker.h"
#include "VX_Error.h"
#include "VX_Release.h"
#include "VX_Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 2;

struct TFileResult {
  enum { Intact, Missing, Changed } State = Intact;
  QList<std::pair<QByteArray, qint64>> Seeds; // hash, offset
  qint64 BytesRead = 0;
};

[[noreturn]] void ReadFail(const QFile& aFile) {
  throw EVXError(FileReadFailText(aFile.fileName(), aFile.errorString()));
}

// Cuts aFile from where it stands as the store cuts, each chunk a seed.
void SeedsCut(QFile& aFile, TFileResult& aResult, const std::function<void(qint64)>& aRead) {
  TVXSha256 sha;
  qint64 offset = aFile.pos();
  ChunksRead(aFile, [&](QByteArrayView aChunk) {
    sha.Add(aChunk.data(), aChunk.size());
    aResult.Seeds.append({sha.Result(), offset});
    // Advanced only after the seed is stored: chunks of 100 and 50 bytes from position 0 give
    // offsets 0 and 100.
    offset += aChunk.size();
    aRead(aChunk.size());
    aResult.BytesRead += aChunk.size();
  });
}

// Hashes the file at the manifest's chunk bounds; a file that differs is
// cut anew, as the store cuts, so that chunks moved by an insertion are
// still found.
TFileResult FileCheck(const QString& aPath, const TVXManifestFile& aFile,
                      const std::function<void(qint64)>& aRead) {
  TFileResult result;
  const QFileInfo info(aPath);
  // A link is never followed: it could lead anywhere, endless devices too.
  if (!info.isFile() || info.isSymLink()) {
    result.State = TFileResult::Missing;
    return result;
  }
  QFile file(aPath);
  if (!file.open(QIODevice::ReadOnly))
    FileOpenFail(aPath, file.errorString());
  // Another size already proves a change, so the hashing is skipped and the file goes straight to
  // the new cut.
  bool same = info.size() == aFile.Size;
  if (same) {
    TVXSha256 sha;
    QByteArray buffer;
    qint64 offset = 0;
    for (const TVXManifestChunk& chunk : aFile.Chunks) {
      buffer.resize(chunk.Size);
      if (file.read(buffer.data(), chunk.Size) != chunk.Size)
        ReadFail(file);
      aRead(chunk.Size);
      result.BytesRead += chunk.Size;
      sha.Add(buffer.constData(), chunk.Size);
      if (sha.Result() != chunk.Hash) {
        same = false;
        break;
      }
      result.Seeds.append({chunk.Hash, offset});
      offset += chunk.Size;
    }
  }
  if (same)
    return result;
  result.State = TFileResult::Changed;
  // The new cut starts at 0 and finds its own seeds, so the earlier ones go. BytesRead stays: 200
  // bytes hashed before a mismatch in a 300-byte file count as 500 in all.
  result.Seeds.clear();
  if (!file.seek(0))
    ReadFail(file);
  SeedsCut(file, result, aRead);
  return result;
}

// A file of the build installed before that the new one does not have: only
// the chunks it holds count.
TFileResult SeedFileCheck(const QString& aPath, const std::function<void(qint64)>& aRead) {
  // State stays Intact even when the file is gone, so a seed file never enters Missing or Changed.
  TFileResult result;
  const QFileInfo info(aPath);
  if (!info.isFile() || info.isSymLink())
    return result;
  QFile file(aPath);
  if (!file.open(QIODevice::ReadOnly))
    FileOpenFail(aPath, file.errorString());
  SeedsCut(file, result, aRead);
  return result;
}

} // namespace

QString InstallPathOf(const QString& aRoot, const QString& aName) {
  return QDir(aRoot).filePath(BackslashesToSlashes(aName));
}

TVXVerifyReport VerifyInstall(const QString& aRoot, const TVXManifest& aManifest,
                              const std::function<void(qint64 aBytesRead)>& aProgress,
                              const QStringList& aSeedFiles) {
  TVXVerifyReport report;
  for (const QString& folder : aManifest.Folders) {
    // Without the trailing separator: a file there is seen as one.
    const QFileInfo info(InstallPathOf(aRoot, folder.chopped(1)));
    // A link to a folder passes isDir(), hence the second test. It is listed both as missing and
    // as an extra entry in the way.
    if (!info.isDir() || info.isSymLink()) {
      report.FoldersMissing << folder;
      if (info.exists() || info.isSymLink())
        report.Extra << folder.chopped(1);
    }
  }
  const qsizetype built = aManifest.Files.size();
  const qsizetype count = built + aSeedFiles.size();
  // Sized before the threads start and never resized, so they can write different elements without
  // a lock.
  std::vector<TFileResult> results(static_cast<size_t>(count));
  std::atomic<qsizetype> next{0};
  std::atomic<qint64> read{0};
  std::mutex reporting;
  std::exception_ptr failure;
  const auto bytesRead = [&](qint64 aBytes) {
    const qint64 total = read += aBytes;
    if (aProgress) {
      const std::lock_guard lock(reporting);
      aProgress(total);
    }
  };
  const auto work = [&] {
    try {
      for (qsizetype i = next++; i < count; i = next++) {
        results[static_cast<size_t>(i)] =
            i < built ? FileCheck(InstallPathOf(aRoot, aManifest.Files[i].Name), aManifest.Files[i],
                                  bytesRead)
                      : SeedFileCheck(InstallPathOf(aRoot, aSeedFiles[i - built]), bytesRead);
      }
    } catch (...) {
      // An exception leaving a thread's function would end the program, so the first one is kept
      // for the caller.
      const std::lock_guard lock(reporting);
      if (!failure)
        failure = std::current_exception();
      next = count; // the other thread stops too
    }
  };
  {
    // The calling thread is the second worker. Leaving this block joins the other, so failure and
    // results are read afterwards without a lock.
    std::vector<std::jthread> threads;
    for (int t = 1; t < kThreads; ++t)
      threads.emplace_back(work);
    work();
  }
  if (failure)
    std::rethrow_exception(failure);
  for (qsizetype i = 0; i < count; ++i) {
    const TFileResult& result = results[static_cast<size_t>(i)];
    const QString& name = i < built ? aManifest.Files[i].Name : aSeedFiles[i - built];
    report.BytesRead += result.BytesRead;
    if (result.State == TFileResult::Missing) {
      report.Missing << name;
      // Missing also covers a folder or link under that name; exists() is false for a dangling
      // link, so isSymLink() is asked too.
      const QFileInfo info(InstallPathOf(aRoot, name));
      if (info.exists() || info.isSymLink())
        report.Extra << name; // something else where the file goes
    } else if (result.State == TFileResult::Changed) {
      report.Changed << name;
    }
    // The first place found for a hash wins, so manifest files come before seed files.
    for (const auto& [hash, offset] : result.Seeds)
      if (!report.Seeds.contains(hash))
        report.Seeds.insert(hash, {InstallPathOf(aRoot, name), offset});
  }
  return report;
}
