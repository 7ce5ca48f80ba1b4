#pragma once
// Patch archives as zip files: members by name ignoring ASCII letter case,
// stored or deflated, read whole, compared with files or written out.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

struct zip;
class TZipMemberStream;

// No member of a patch is larger than the largest game file, whose size fits
// 32 signed bits.
constexpr qint64 kVXZipMemberSizeMax = 2147483647;

class TVXZipReader {
public:
  // aData must stay unchanged while the reader lives. Raises "Zip archive could
  // not be opened - <reason>".
  explicit TVXZipReader(const QByteArray& aData);
  ~TVXZipReader();
  TVXZipReader(const TVXZipReader&) = delete;
  TVXZipReader& operator=(const TVXZipReader&) = delete;

  // Members, folder entries included.
  int32_t Count() const;
  // The member's whole content. A member announcing more than aSizeMax bytes
  // is refused before anything is read; none yields more than it announces.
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

private:
  int64_t IndexOf(const QString& aMember) const;
  std::unique_ptr<TZipMemberStream> Open(const QString& aMember, qint64 aSizeMax);
  std::unique_ptr<TZipMemberStream> Open(const QString& aMember, int64_t aIndex, qint64 aSizeMax);
  std::optional<unsigned> UnixMode(int64_t aIndex) const;

  zip* fArchive = nullptr;
};
