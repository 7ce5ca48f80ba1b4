#include "VX_ZipReader.h"

#include "TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zip.h>

#include <utility>
#include <vector>

namespace {

using TMembers = std::vector<std::pair<QString, QByteArray>>;

void ZipWrite(const QString& aPath, const TMembers& aMembers) {
  int error = 0;
  zip_t* archive =
      zip_open(QFile::encodeName(aPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  for (const auto& [name, data] : aMembers) {
    zip_source_t* source =
        zip_source_buffer(archive, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    ASSERT_GE(zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8), 0)
        << name.toStdString();
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// The member's content, or the error its lookup raised.
QString LookUp(TVXZipReader& aReader, const QString& aName) {
  QString content;
  const QString error = ErrorTextOf([&] { content = QString::fromUtf8(aReader.Read(aName)); });
  return error.isEmpty() ? content : error;
}

} // namespace

// Only A-Z and a-z are taken for each other: letters beyond ASCII, the
// Turkish dotless and dotted i among them, match only as they are.
TEST(ZipReader, MembersAreFoundIgnoringAsciiLetterCaseOnly) {
  QTemporaryDir dir;
  const QString path = dir.filePath("p.zip");
  ZipWrite(path, {{"Data/Map.BIN", "map"},
                  {"Ärger.txt", "upper umlaut"},
                  {"ärger.txt", "lower umlaut"},
                  {"FILE", "file"},
                  {"folder/", ""}});
  TVXZipReader reader(path);
  const std::pair<const char*, QString> cases[] = {
      {"Data/Map.BIN", "map"},
      {"data/map.bin", "map"},
      {"DATA/MAP.BIN", "map"},
      {"Ärger.TXT", "upper umlaut"},
      {"ärger.TXT", "lower umlaut"},
      {"file", "file"},
      {"fıle", "File \"fıle\" not found in zip archive"},
      {"FİLE", "File \"FİLE\" not found in zip archive"},
      {"Data\\Map.BIN", "File \"Data\\Map.BIN\" not found in zip archive"},
      {"Data/Map.BIN ", "File \"Data/Map.BIN \" not found in zip archive"},
      {"Data/Map", "File \"Data/Map\" not found in zip archive"},
      {"FOLDER/", ""},
      {"", "File \"\" not found in zip archive"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(LookUp(reader, QString::fromUtf8(name)), expected) << name;
  EXPECT_EQ(reader.Count(), 5);
}

// A name twice in other ASCII letter case would mean different files to
// readers that take the first and those that take the last.
TEST(ZipReader, NameTwiceInOtherAsciiLetterCaseIsRefused) {
  const std::pair<TMembers, QString> cases[] = {
      {{{"a.txt", "1"}, {"A.TXT", "2"}}, "File \"A.TXT\" is more than once in zip archive"},
      {{{"Dir/", ""}, {"b", "b"}, {"dir/", ""}}, "File \"dir/\" is more than once in zip archive"},
      {{{"x/Y.bin", "1"}, {"z", "z"}, {"X/y.BIN", "2"}, {"x/y.bin", "3"}},
       "File \"X/y.BIN\" is more than once in zip archive"},
      {{{"Ä.txt", "1"}, {"ä.txt", "2"}}, ""},
  };
  for (const auto& [members, expected] : cases) {
    QTemporaryDir dir;
    const QString path = dir.filePath("p.zip");
    ZipWrite(path, members);
    EXPECT_EQ(ErrorTextOf([&] { TVXZipReader reader(path); }), expected)
        << members[0].first.toStdString();
  }
}

// Every member of a large archive is found as itself, whatever case it is
// asked in, and names that differ in one place find nothing.
TEST(ZipReader, EveryMemberOfALargeArchiveIsFound) {
  QTemporaryDir dir;
  const QString path = dir.filePath("p.zip");
  TMembers members;
  for (int i = 0; i < 30000; ++i)
    members.emplace_back(QStringLiteral("Folder%1/File%2.dat").arg(i % 420).arg(i),
                         QByteArray::number(i));
  ZipWrite(path, members);
  TVXZipReader reader(path);
  ASSERT_EQ(reader.Count(), 30000);
  for (int i = 0; i < 30000; ++i) {
    const QString name =
        i % 2 == 0 ? members[size_t(i)].first.toUpper() : members[size_t(i)].first.toLower();
    ASSERT_EQ(reader.Read(name), QByteArray::number(i)) << name.toStdString();
  }
  EXPECT_EQ(LookUp(reader, "Folder1/File420.dat"), "File \"Folder1/File420.dat\" not found in zip "
                                                   "archive");
}
