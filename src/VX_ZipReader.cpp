#include "VX_ZipReader.h"

#include "VX_Error.h"
#include "VX_Utils.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <zip.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

namespace {

// Extraction goes block by block through the disk cache; a small block is as fast.
constexpr qint64 kExtractBlockSize = 65536;
// The file type bits of a Unix mode, as zip archives store it.
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixTypeLink = 0120000;

// The process's umask. Read, not set and restored: umask() would change it
// for a moment for every thread. Group and other write when it is unknown.
unsigned UserUmask() {
#ifdef Q_OS_LINUX
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("Umask:")) {
        bool ok = false;
        const unsigned value = line.mid(6).trimmed().toUInt(&ok, 8);
        if (ok)
          return value & 0777;
      }
#endif
  return 022u;
}

// Only A-Z and a-z are taken for each other; every other byte, those of
// UTF-8 sequences included, stays as it is.
QByteArray AsciiLower(QByteArray aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return aText;
}

QString ZipErrorText(zip_error_t* aError) {
  return QString::fromUtf8(zip_error_strerror(aError));
}

QString InconsistentText() {
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_INCONS);
  const QString text = ZipErrorText(&error);
  zip_error_fini(&error);
  return text;
}

} // namespace

// ---- Member stream ----

TZipMemberStream::TZipMemberStream(zip_file* aFile, qint64 aSize) : fFile(aFile), fSize(aSize) {
  open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

TZipMemberStream::~TZipMemberStream() {
  zip_fclose(fFile);
}

qint64 TZipMemberStream::readData(char* aData, qint64 aMaxSize) {
  // Never past the announced size: a member that inflates without end is cut
  // there and fails below.
  aMaxSize = std::min(aMaxSize, fSize - fPosition);
  qint64 total = 0;
  while (total < aMaxSize) {
    const zip_int64_t n =
        zip_fread(fFile, aData + total, static_cast<zip_uint64_t>(aMaxSize - total));
    if (n < 0) {
      fReadError = ZipErrorText(zip_file_get_error(fFile));
      return total > 0 ? total : -1;
    }
    if (n == 0) {
      fAtEnd = true;
      // Less content than the archive announces.
      if (fPosition + total < fSize && !fReadError)
        fReadError = InconsistentText();
      break;
    }
    total += n;
  }
  fPosition += total;
  // The checksum is tested only when the reader meets the member's end, so
  // a reader that stops at the announced size goes on to meet it.
  if (!fAtEnd && fPosition >= fSize) {
    char extra = 0;
    const zip_int64_t n = zip_fread(fFile, &extra, 1);
    if (n < 0) {
      fReadError = ZipErrorText(zip_file_get_error(fFile));
    } else if (n > 0) {
      // More content than the archive announces.
      fReadError = InconsistentText();
    }
    fAtEnd = true;
  }
  return total;
}

// ---- Reader ----

TVXZipReader::TVXZipReader(const QString& aFilename) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty download is not an archive, although libzip would open it as one.
  const bool empty = QFileInfo(aFilename).size() == 0;
  if (empty)
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
  zip_source_t* source =
      empty ? nullptr
            : zip_source_file_create(QFile::encodeName(aFilename).constData(), 0, -1, &error);
  if (source != nullptr) {
    fArchive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (fArchive == nullptr)
      zip_source_free(source);
  }
  if (fArchive == nullptr) {
    const QString text = ZipErrorText(&error);
    zip_error_fini(&error);
    throw EVXError(QStringLiteral("Zip archive could not be opened - %1").arg(text));
  }
  zip_error_fini(&error);
  try {
    MembersIndex();
  } catch (...) {
    zip_discard(fArchive);
    throw;
  }
}

TVXZipReader::~TVXZipReader() {
  zip_discard(fArchive);
}

int32_t TVXZipReader::Count() const {
  return static_cast<int32_t>(zip_get_num_entries(fArchive, 0));
}

QByteArray TVXZipReader::Read(const QString& aMember, qint64 aSizeMax) {
  const std::unique_ptr<TZipMemberStream> stream = Open(aMember);
  if (stream->size() > aSizeMax)
    throw EVXError(QStringLiteral("File \"%1\" in zip archive is larger than %2 bytes")
                       .arg(aMember)
                       .arg(aSizeMax));
  // Grown as the content arrives, not by the announced size alone.
  QByteArray data;
  data.reserve(static_cast<qsizetype>(std::min(stream->size(), kExtractBlockSize)));
  for (;;) {
    const qint64 want = std::min(kExtractBlockSize, stream->size() - data.size());
    if (want <= 0)
      break;
    const qsizetype at = data.size();
    data.resize(at + static_cast<qsizetype>(want));
    const qint64 n = stream->read(data.data() + at, want);
    if (n < 0 || stream->ReadError())
      ReadFail(aMember, stream->ReadError());
    data.resize(at + static_cast<qsizetype>(n));
    if (n == 0)
      break;
  }
  if (data.size() != stream->size() || stream->ReadError())
    ReadFail(aMember, stream->ReadError());
  return data;
}

// Reads the member to its end in blocks, handing each to aOnBlock; reaching
// the end tests its checksum.
static void ReadThrough(TZipMemberStream& aStream, const QString& aMember,
                        const std::function<void(const char*, qint64)>& aOnBlock) {
  // Sized by the member and left unfilled: a patch of many small files
  // would otherwise clear a whole block for each.
  const qint64 size = std::clamp<qint64>(aStream.size(), 1, kExtractBlockSize);
  const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  for (;;) {
    const qint64 n = aStream.read(buffer.get(), size);
    if (n < 0 || aStream.ReadError())
      TVXZipReader::ReadFail(aMember, aStream.ReadError());
    if (n == 0)
      break;
    aOnBlock(buffer.get(), n);
  }
}

void TVXZipReader::Check(const QString& aMember) {
  ReadThrough(*Open(aMember), aMember, [](const char*, qint64) {});
}

bool TVXZipReader::EqualsFile(const QString& aMember, const QString& aFilename) {
  const std::unique_ptr<TZipMemberStream> stream = Open(aMember);
  const bool equal = FileEqualsStream(aFilename, *stream);
  if (stream->ReadError())
    ReadFail(aMember, stream->ReadError());
  return equal;
}

void TVXZipReader::ExtractTo(const QString& aMember, const QString& aFilename) {
  const zip_int64_t index = IndexOf(aMember);
  const std::unique_ptr<TZipMemberStream> stream = Open(aMember, index);
  QSaveFile file(aFilename);
  if (!file.open(QIODevice::WriteOnly))
    FileWriteFail(aFilename, file.errorString());
  ReadThrough(*stream, aMember, [&](const char* aData, qint64 aCount) {
    if (file.write(aData, aCount) != aCount)
      FileWriteFail(aFilename, file.errorString());
  });
  FileCommitWithMode(file, aFilename, UnixMode(index));
}

qint64 TVXZipReader::WriteTo(const QString& aMember, QFileDevice& aFile) {
  const zip_int64_t index = IndexOf(aMember);
  const std::unique_ptr<TZipMemberStream> stream = Open(aMember, index);
  ReadThrough(*stream, aMember, [&](const char* aData, qint64 aCount) {
    if (aFile.write(aData, aCount) != aCount)
      FileWriteFail(aFile.fileName(), aFile.errorString());
  });
  if (!aFile.flush())
    FileWriteFail(aFile.fileName(), aFile.errorString());
  FileModeSet(aFile, UnixMode(index));
  return stream->size();
}

std::optional<unsigned> TVXZipReader::MemberMode(const QString& aMember) const {
  return UnixMode(IndexOf(aMember));
}

std::unique_ptr<TZipMemberStream> TVXZipReader::Open(const QString& aMember) {
  return Open(aMember, IndexOf(aMember));
}

void TVXZipReader::ReadFail(const QString& aMember, const std::optional<QString>& aReason) {
  throw EVXError(QStringLiteral("File \"%1\" could not be read from zip archive - %2")
                     .arg(aMember, aReason.value_or(QStringLiteral("Read error"))));
}

// Members are looked up by name ignoring ASCII case, first match taken,
// while other zip readers take the last: a name that occurs twice would
// mean different files to different readers. A link would be written as a
// file holding the link's text. Both are refused before anything changes.
void TVXZipReader::MembersIndex() {
  const zip_int64_t count = zip_get_num_entries(fArchive, 0);
  fIndex.reserve(static_cast<qsizetype>(std::min<zip_int64_t>(count, 1 << 20)));
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(fArchive, static_cast<zip_uint64_t>(index), 0);
    if (name == nullptr)
      throw EVXError(QStringLiteral("Zip archive could not be opened - %1")
                         .arg(ZipErrorText(zip_get_error(fArchive))));
    const QString shown = QString::fromUtf8(name);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(fArchive, static_cast<zip_uint64_t>(index), 0, &opsys,
                                         &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixTypeLink)
      throw EVXError(QStringLiteral("Link \"%1\" in zip archive is not supported").arg(shown));
    QByteArray key = AsciiLower(QByteArray(name));
    if (fIndex.contains(key))
      throw EVXError(QStringLiteral("File \"%1\" is more than once in zip archive").arg(shown));
    fIndex.insert(std::move(key), index);
  }
}

// The first member of that name. Not libzip's own case-blind lookup: it
// folds case by the C library's locale, which in a Turkish one keeps "I"
// apart from "i".
int64_t TVXZipReader::IndexOf(const QString& aMember) const {
  const auto found = fIndex.constFind(AsciiLower(aMember.toUtf8()));
  if (found != fIndex.constEnd())
    return *found;
  throw EVXError(QStringLiteral("File \"%1\" not found in zip archive").arg(aMember));
}

std::unique_ptr<TZipMemberStream> TVXZipReader::Open(const QString& aMember, int64_t aIndex) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(fArchive, static_cast<zip_uint64_t>(aIndex), 0, &stat) != 0)
    ReadFail(aMember, ZipErrorText(zip_get_error(fArchive)));
  if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 ||
      (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
    throw EVXError(QStringLiteral("Unsupported compression method (%1) of \"%2\" in zip archive")
                       .arg(stat.comp_method)
                       .arg(aMember));
  const zip_uint64_t size = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
  if (size > static_cast<zip_uint64_t>(std::numeric_limits<qint64>::max()))
    ReadFail(aMember, QStringLiteral("Size out of range"));
  zip_file_t* file = zip_fopen_index(fArchive, static_cast<zip_uint64_t>(aIndex), 0);
  if (file == nullptr)
    ReadFail(aMember, ZipErrorText(zip_get_error(fArchive)));
  return std::make_unique<TZipMemberStream>(file, static_cast<qint64>(size));
}

// Only the permission bits, within the user's umask: a download never
// grants set-id rights nor makes a file writable for others. None where the
// member carries no Unix mode.
std::optional<unsigned> TVXZipReader::UnixMode(int64_t aIndex) const {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(fArchive, static_cast<zip_uint64_t>(aIndex), 0, &opsys,
                                       &attributes) != 0 ||
      opsys != ZIP_OPSYS_UNIX)
    return std::nullopt;
  const unsigned mode = (attributes >> 16) & 0777;
  if (mode == 0)
    return std::nullopt;
  if (!fUmask)
    fUmask = UserUmask();
  return mode & ~*fUmask;
}
