#pragma once
// Patch archives as zip files read from disk: members by name ignoring ASCII
// letter case, stored or deflated, read as streams, compared with files or
// written out.
#include <QByteArray>
#include <QFileDevice>
#include <QHash>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

struct zip;
struct zip_file;

// A member read whole into memory is a small control file at most; game files
// are streamed and have no such bound.
constexpr qint64 kVXZipMemberSizeMax = 2147483647;

// One opened member as a sequential stream of its uncompressed size. It never
// yields more than the archive announces; a damaged member fails at its end.
class TZipMemberStream : public QIODevice {
public:
  TZipMemberStream(zip_file* aFile, qint64 aSize);
  ~TZipMemberStream() override;
  TZipMemberStream(const TZipMemberStream&) = delete;
  TZipMemberStream& operator=(const TZipMemberStream&) = delete;

  bool isSequential() const override { return true; }
  qint64 size() const override { return fSize; }
  std::optional<QString> ReadError() const { return fReadError; }

protected:
  qint64 readData(char* aData, qint64 aMaxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

private:
  zip_file* fFile;
  qint64 fSize;
  qint64 fPosition = 0;
  bool fAtEnd = false;
  std::optional<QString> fReadError;
};

class TVXZipReader {
public:
  // The file must stay unchanged while the reader lives. Raises "Zip archive
  // could not be opened - <reason>"; an archive holding a link or a name twice
  // (ignoring letter case) is refused here, before anything is read.
  explicit TVXZipReader(const QString& aFilename);
  // Data in memory is no file name.
  explicit TVXZipReader(const QByteArray&) = delete;
  ~TVXZipReader();
  TVXZipReader(const TVXZipReader&) = delete;
  TVXZipReader& operator=(const TVXZipReader&) = delete;

  // Members, folder entries included.
  int32_t Count() const;
  // The member's whole content. A member announcing more than aSizeMax bytes
  // is refused before anything is read.
  QByteArray Read(const QString& aMember, qint64 aSizeMax = kVXZipMemberSizeMax);
  // Reads the member through in blocks, which tests its checksum; raises when
  // it is missing or damaged.
  void Check(const QString& aMember);
  // Compares the member with a file, reading both in blocks.
  bool EqualsFile(const QString& aMember, const QString& aFilename);
  // Writes the member to a temporary file beside aFilename and renames it over
  // aFilename, so that the target is never left half written. The Unix mode
  // stored with the member, if any, becomes the file's.
  void ExtractTo(const QString& aMember, const QString& aFilename);
  // Writes the member into aFile, open for writing, which takes the member's
  // Unix mode; nothing is forced to disk (the caller does that for many
  // files at once). Returns the member's size as the archive announces it.
  qint64 WriteTo(const QString& aMember, QFileDevice& aFile);
  // The Unix mode stored with the member, within the user's umask, as
  // ExtractTo gives it; none when the member carries none.
  std::optional<unsigned> MemberMode(const QString& aMember) const;
  // A sequential stream of the member's content.
  std::unique_ptr<TZipMemberStream> Open(const QString& aMember);

  [[noreturn]] static void ReadFail(const QString& aMember, const std::optional<QString>& aReason);

private:
  // Refuses links and names twice, and fills fIndex.
  void MembersIndex();
  int64_t IndexOf(const QString& aMember) const;
  std::unique_ptr<TZipMemberStream> Open(const QString& aMember, int64_t aIndex);
  std::optional<unsigned> UnixMode(int64_t aIndex) const;

  zip* fArchive = nullptr;
  // The process's umask, read once: every member with a mode needs it.
  mutable std::optional<unsigned> fUmask;
  // ASCII-lower-cased name to its member: a patch of tens of thousands of
  // files looks up each of them several times.
  QHash<QByteArray, int64_t> fIndex;
};
