// The zip reader over any bytes: opened, counted, members looked up by the
// names the archive holds (in another letter case too), read, compared with a
// file and extracted into the sandbox, which must stay the only place written.
#include "FuzzSupport.h"
#include "VX_Error.h"
#include "VX_ZipReader.h"

#include <QDir>

#include <zip.h>

#include <set>

namespace {

constexpr int kNamesMax = 16;

// The names an archive holds, as libzip lists them: what a script would name.
QStringList NamesOf(const QByteArray& aData) {
  QStringList names = {QStringLiteral("script"), QStringLiteral("version")};
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(
      aData.constData(), static_cast<zip_uint64_t>(aData.size()), 0, &error);
  zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr && source != nullptr)
    zip_source_free(source);
  if (archive != nullptr) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count && names.size() < kNamesMax; ++i)
      if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0))
        names << QString::fromUtf8(name);
    zip_discard(archive);
  }
  zip_error_fini(&error);
  return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const QByteArray data = FuzzBytes(aData, aSize);
  const QString out = FuzzSandbox() + QStringLiteral("/out");
  const QString compared = FuzzSandbox() + QStringLiteral("/compared");
  static const bool prepared = [&] {
    FuzzFileWrite(compared, QByteArrayLiteral("r1-r2\r\n"));
    return QDir().mkpath(out);
  }();
  (void)prepared;
  // The reader works on a file, as the patcher's download is one.
  const QString archive = FuzzSandbox() + QStringLiteral("/archive.zip");
  FuzzFileWrite(archive, data);
  try {
    TVXZipReader reader(archive);
    FuzzCheck(reader.Count() >= 0, QStringLiteral("negative count"));
    std::set<QString> extracted;
    int n = 0;
    for (const QString& name : NamesOf(data)) {
      for (const QString& asked : {name, name.toUpper()}) {
        try {
          const QByteArray content = reader.Read(asked);
          FuzzCheck(content.size() <= kVXZipMemberSizeMax, QStringLiteral("oversized read"));
        } catch (const EVXError&) {
        }
        try {
          (void)reader.EqualsFile(asked, compared);
        } catch (const EVXError&) {
        }
      }
      const QString target = QStringLiteral("m%1").arg(n++);
      try {
        reader.ExtractTo(name, out + QLatin1Char('/') + target);
        extracted.insert(target);
      } catch (const EVXError&) {
      }
    }
    // Only the members extracted whole: no temporary file stays behind.
    for (const QString& entry : FuzzEntries(out))
      FuzzCheck(extracted.count(entry) == 1, QStringLiteral("stray file %1").arg(entry));
  } catch (const EVXError&) {
  }
  for (const QString& entry : FuzzEntries(out))
    QFile::remove(out + QLatin1Char('/') + entry);
  FuzzCheck(FuzzEntries(FuzzSandbox()) ==
                QStringList({QStringLiteral("archive.zip"), QStringLiteral("compared"),
                             QStringLiteral("out")}),
            QStringLiteral("written outside the extraction folder"));
  return 0;
}
