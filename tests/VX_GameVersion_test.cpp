/*
 * Pins down how TVXGameVersion finds revision numbers and a branch in free text, forms them back
 * into text and keeps that text in a file called version. Tables of cases drive most tests:
 * NewFromString and GetVersionString are checked against each other, and the file tests let
 * NewFromPath read what the test or SaveToFile has written into a TTestGameFolder. A version that
 * lacks a needed part has the form "Unknown", and that text reads back as the empty version.
 */
#include "TestSupport.h"
#include "VX_GameVersion.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <gtest/gtest.h>

#include <ostream>

// A number counts only right after a small r, while wip is found in either case and inside a
// longer word. One number goes into the second field and leaves the first 0; two fill both in
// order, so r12r34 gives 12 and 34; none or three give the empty version. In r12-13 the 13 has no
// r and is passed over.
TEST(VXGameVersion, ParsesTextsAndFormsThemBack) {
  // A number above 2147483647 becomes 0 but still takes its place: r99999999999-r5 is read as 0
  // and 5, and so has the form r5.
  const struct {
    const char* text;
    TVXGameVersion version;
    const char* form;
  } cases[] = {
      {"Fernvale Alpha r12345", Version(0, 12345, gbStable), "r12345"},
      {"Fernvale Alpha wip r100-r101", Version(100, 101, gbUnstable), "wip r100-r101"},
      {"WIP r7", Version(0, 7, gbUnstable), "wip r7"},
      {"wiped r5", Version(0, 5, gbUnstable), "wip r5"},
      {"r5 (Wip)", Version(0, 5, gbUnstable), "wip r5"},
      {"R12345", TVXGameVersion(), "Unknown"},
      {"r 12345", TVXGameVersion(), "Unknown"},
      {"r1 r2 r3", TVXGameVersion(), "Unknown"},
      {"wip r1 r2 r3", TVXGameVersion(), "Unknown"},
      {"wip", TVXGameVersion(), "Unknown"},
      {"", TVXGameVersion(), "Unknown"},
      {"Unknown", TVXGameVersion(), "Unknown"},
      {"r12-13", Version(0, 12, gbStable), "r12"},
      {"rr12", Version(0, 12, gbStable), "r12"},
      {"r12r34", Version(12, 34, gbStable), "r12-r34"},
      {"r007", Version(0, 7, gbStable), "r7"},
      {"r2147483647", Version(0, 2147483647, gbStable), "r2147483647"},
      {"r2147483648", Version(0, 0, gbStable), "Unknown"},
      {"r99999999999", Version(0, 0, gbStable), "Unknown"},
      {"r99999999999-r5", Version(0, 5, gbStable), "r5"},
  };
  for (const auto& c : cases) {
    const TVXGameVersion version = TVXGameVersion::NewFromString(QString::fromUtf8(c.text));
    EXPECT_EQ(version, c.version) << c.text;
    EXPECT_EQ(version.GetVersionString().toStdString(), c.form) << c.text;
    // A text form other than "Unknown" reads back as the same version.
    if (version.GetVersionString() != QLatin1String("Unknown")) {
      EXPECT_EQ(TVXGameVersion::NewFromString(version.GetVersionString()), version) << c.text;
    }
  }
}

// The second number and a known branch are required, the first number is not: 100 with 0 has no
// form, 0 with 5 is r5.
TEST(VXGameVersion, TextFormNeedsRevisionAndBranch) {
  const struct {
    TVXGameVersion version;
    const char* form;
  } cases[] = {
      {Version(100, 0, gbStable), "Unknown"},     {Version(0, 5, gbUnknown), "Unknown"},
      {Version(100, 0, gbUnstable), "Unknown"},   {Version(0, 5, gbStable), "r5"},
      {Version(100, 200, gbStable), "r100-r200"}, {Version(100, 200, gbUnstable), "wip r100-r200"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.version.GetVersionString().toStdString(), c.form);
}

TEST(VXGameVersion, ReadsVersionFileOfFolder) {
  // The encoder writes the byte order mark ahead of the text. Its call returns only a proxy, and
  // the conversion to QByteArray does the encoding.
  const auto utf16 = [](QStringConverter::Encoding aEncoding, const char* aText) {
    QStringEncoder encoder(aEncoding, QStringConverter::Flag::WriteBom);
    return QByteArray(encoder(QString::fromUtf8(aText)));
  };
  // The whole file is searched, not just its first line: two numbers on two lines make a range,
  // and a third one empties the result.
  const struct {
    const char* name;
    QByteArray content;
    TVXGameVersion version;
  } cases[] = {
      {"blanks and blank lines", "  wip r55 \t\r\n\r\n\r\n", Version(0, 55, gbUnstable)},
      {"blank lines first, LF", "\n\n r12345\n", Version(0, 12345, gbStable)},
      {"numbers on two lines", "r100\rr101\r", Version(100, 101, gbStable)},
      {"three numbers in the file", "r100\r\nr101\r\nr102\r\n", TVXGameVersion()},
      {"empty", "", TVXGameVersion()},
      {"UTF-8 mark", "\xEF\xBB\xBFwip r9\r\n", Version(0, 9, gbUnstable)},
      {"UTF-16 LE mark", utf16(QStringConverter::Utf16LE, "r100-r101\r\n"),
       Version(100, 101, gbStable)},
      {"UTF-16 BE mark", utf16(QStringConverter::Utf16BE, "wip r7\r\n"), Version(0, 7, gbUnstable)},
  };
  for (const auto& c : cases) {
    TTestGameFolder folder;
    folder.WriteFile("version", c.content);
    EXPECT_EQ(TVXGameVersion::NewFromPath(folder.Path() + "/"), c.version) << c.name;
  }
}

// One line is all the file holds: 4096 bytes are read, one more is refused.
TEST(VXGameVersion, VersionFileOverTheLimitRaises) {
  TTestGameFolder folder;
  // The 4 bytes of text and 4092 blanks make exactly 4096, the largest size still accepted.
  folder.WriteFile("version", "r7\r\n" + QByteArray(4092, ' '));
  EXPECT_EQ(TVXGameVersion::NewFromPath(folder.Path() + "/"), Version(0, 7, gbStable));
  folder.WriteFile("version", "r7\r\n" + QByteArray(100 << 20, '\n'));
  EXPECT_EQ(ErrorTextOf([&] { TVXGameVersion::NewFromPath(folder.Path() + "/"); }),
            QStringLiteral("\"%1\" is larger than 4096 bytes")
                .arg(QDir::toNativeSeparators(folder.FilePath("version"))));
}

TEST(VXGameVersion, MissingVersionFileGivesEmptyVersion) {
  TTestGameFolder folder;
  EXPECT_EQ(TVXGameVersion::NewFromPath(folder.Path() + "/"), TVXGameVersion());
  // The name is appended as it is: no separator is added.
  folder.WriteFile("gameversion", "r5\r\n");
  // "/game" and "version" join to the path of gameversion, the file just written.
  EXPECT_EQ(TVXGameVersion::NewFromPath(folder.Path() + "/game"), Version(0, 5, gbStable));
  ASSERT_TRUE(QDir(folder.Path()).mkdir("sub"));
  ASSERT_TRUE(QDir(folder.Path()).mkdir("sub/version"));
  // A folder called version counts as a missing file and raises nothing.
  EXPECT_EQ(TVXGameVersion::NewFromPath(folder.Path() + "/sub/"), TVXGameVersion());
}

TEST(VXGameVersion, SavesOneAsciiLineAndReadsItBack) {
  const struct {
    TVXGameVersion version;
    QByteArray bytes;
    TVXGameVersion readBack;
  } cases[] = {
      {Version(0, 55, gbUnstable), "wip r55\r\n", Version(0, 55, gbUnstable)},
      {Version(100, 200, gbStable), "r100-r200\r\n", Version(100, 200, gbStable)},
      {Version(100, 0, gbStable), "Unknown\r\n", TVXGameVersion()},
  };
  for (const auto& c : cases) {
    TTestGameFolder folder;
    // The earlier content is longer than any new line, so a save that did not truncate the file
    // would leave a tail behind.
    folder.WriteFile("version", "a longer earlier content to be replaced\r\n");
    c.version.SaveToFile(folder.Path() + "/");
    EXPECT_EQ(folder.ReadFile("version"), c.bytes);
    EXPECT_EQ(TVXGameVersion::NewFromPath(folder.Path() + "/"), c.readBack);
  }
}

TEST(VXGameVersion, SaveIntoMissingFolderRaises) {
  TTestGameFolder folder;
  const QString text =
      ErrorTextOf([&] { Version(0, 1, gbStable).SaveToFile(folder.Path() + "/missing/"); });
  EXPECT_TRUE(text.startsWith(QLatin1String("Cannot open file"))) << text.toStdString();
}

TEST(VXGameVersion, SaveOntoAFullDiskRaises) {
  TTestGameFolder folder;
  // /dev/full can be opened but refuses written data for lack of space, so the error has to come
  // from writing. SaveToFile takes a folder and adds the name itself, hence the link.
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), folder.FilePath(QStringLiteral("version"))));
  const QString text =
      ErrorTextOf([&] { Version(0, 1, gbStable).SaveToFile(folder.Path() + "/"); });
  EXPECT_TRUE(text.startsWith(QLatin1String("Cannot write file"))) << text.toStdString();
}
