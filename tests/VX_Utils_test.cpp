/*
 * Exercises the shared helpers against real files in temporary folders and in-memory streams:
 * error texts, size texts, comparing, hashing, measuring, deleting, linking and running programs.
 * Failures are checked through ErrorTextOf, which turns a raised error into its text and gives an
 * empty string when nothing was raised. Several cases depend on Linux paths such as /dev/shm and
 * /bin/sh.
 */
#include "TestSupport.h"
#include "VX_Error.h"
#include "VX_Utils.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>

// An empty message falls back to "Assertion failure", and a condition that holds raises nothing.
TEST(VXError, AssertionTextNamesModuleAndLine) {
  EXPECT_EQ(ErrorTextOf([] { VXAssert(false, QString(), "VX_Launcher", 146); }),
            QStringLiteral("Assertion failure (src\\VX_Launcher, line 146)"));
  EXPECT_EQ(ErrorTextOf([] {
              VXAssert(false, QStringLiteral("Diff stream must be empty"), "VX_HDiffPatch", 348);
            }),
            QStringLiteral("Diff stream must be empty (src\\VX_HDiffPatch, line 348)"));
  EXPECT_EQ(ErrorTextOf([] { VXAssert(true, QString(), "VX_Launcher", 1); }), QString());
  // Place markers inside the message must come out untouched. If the message were put in first and
  // the module and line filled in by later arg calls, its own %1 would be replaced.
  EXPECT_EQ(VXAssertText(QStringLiteral("100%1 done %2"), "VX_Patcher", 501),
            QStringLiteral("100%1 done %2 (src\\VX_Patcher, line 501)"));
}

TEST(VXUtils, SizeToText) {
  // Halves round to the even number: 1500 is 1.5 and gives 2kb, 2500 is 2.5 and also gives 2kb,
  // 3500 gives 4kb. The unit is picked from the byte count before rounding, so 999500 reads 1000kb
  // and not 1mb.
  const struct {
    int64_t size;
    const char* text;
  } cases[] = {{999, "999b"},
               {1000, "1kb"},
               {1499, "1kb"},
               {1500, "2kb"},
               {2500, "2kb"},
               {3500, "4kb"},
               {999499, "999kb"},
               {999500, "1000kb"},
               {1000000, "1mb"},
               {2500000, "2mb"},
               {-5, "-5b"},
               {0, "0b"},
               {28, "28b"},
               {999999999, "1000mb"},
               // No unit above "mb", whatever the size.
               {4294967296, "4295mb"},
               {5368709120000, "5368709mb"}};
  for (const auto& c : cases)
    EXPECT_EQ(SizeToText(c.size).toStdString(), c.text) << c.size;
}

TEST(VXUtils, BackslashesToSlashes) {
  EXPECT_EQ(BackslashesToSlashes(QStringLiteral("data\\maps\\")), QStringLiteral("data/maps/"));
  EXPECT_EQ(BackslashesToSlashes(QStringLiteral("plain.txt")), QStringLiteral("plain.txt"));
}

TEST(VXUtils, StreamsEqualAtBlockEdges) {
  // The sizes sit on and just past multiples of 16384. The flipped bytes are the last of a full
  // 16384, the very first, and the single byte left over in 16385, so a comparison that skips an
  // edge or a short last read is caught.
  const struct {
    qsizetype size1;
    qsizetype size2;
    qsizetype flipAt; // -1: none
    bool equal;
  } cases[] = {{0, 0, -1, true},
               {16384, 16384, -1, true},
               {32768, 32768, -1, true},
               {16385, 16385, -1, true},
               {16384, 16384, 16383, false},
               {32768, 32768, 0, false},
               {16385, 16385, 16384, false},
               {100, 101, -1, false}};
  for (const auto& c : cases) {
    QByteArray a = RandomBytes(c.size1, 7);
    QByteArray b = RandomBytes(c.size2, 7);
    // One changed bit is enough to make the streams differ.
    if (c.flipAt >= 0)
      b[c.flipAt] = static_cast<char>(b[c.flipAt] ^ 1);
    QBuffer s1(&a);
    QBuffer s2(&b);
    s1.open(QIODevice::ReadOnly);
    s2.open(QIODevice::ReadOnly);
    EXPECT_EQ(StreamsEqual(s1, s2), c.equal) << c.size1 << " " << c.flipAt;
    if (c.size1 != c.size2) { // nothing is read when the sizes differ
      EXPECT_EQ(s1.pos(), 0);
    }
  }
}

TEST(VXUtils, FilesEqualAndFileEqualsStream) {
  TTestGameFolder folder;
  const QByteArray data = RandomBytes(32768, 3);
  QByteArray other = data;
  // Only the last byte differs, so the comparison has to reach the end of the file to notice.
  other[32767] = static_cast<char>(other[32767] ^ 0x80);
  folder.WriteFile("a", data);
  folder.WriteFile("b", data);
  folder.WriteFile("c", other);
  EXPECT_TRUE(FilesEqual(folder.FilePath("a"), folder.FilePath("b")));
  EXPECT_FALSE(FilesEqual(folder.FilePath("a"), folder.FilePath("c")));

  QByteArray copy = other;
  QBuffer stream(&copy);
  stream.open(QIODevice::ReadOnly);
  EXPECT_TRUE(FileEqualsStream(folder.FilePath("c"), stream));
  EXPECT_TRUE(stream.isOpen()); // the caller's stream stays open

  // A file that cannot be opened raises an error; it doesn't count as "not equal".
  const QString missing =
      ErrorTextOf([&] { FilesEqual(folder.FilePath("a"), folder.FilePath("none")); });
  EXPECT_TRUE(missing.startsWith(QStringLiteral("Cannot open file \""))) << missing.toStdString();
}

TEST(VXUtils, FileHashGetMatchesMd5) {
  TTestGameFolder folder;
  // The empty file has a hash too, that of no bytes at all. The last text is 80 bytes long, more
  // than one 64-byte MD5 block.
  const struct {
    const char* content;
    const char* md5;
  } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
               {"a", "0cc175b9c0f1b6a831c399e269772661"},
               {"abc", "900150983cd24fb0d6963f7d28e17f72"},
               {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
               {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& c : cases) {
    folder.WriteFile("f", QByteArray(c.content));
    EXPECT_EQ(FileHashGet(folder.FilePath("f")).toStdString(), c.md5) << c.content;
  }
  EXPECT_TRUE(ErrorTextOf([&] {
                FileHashGet(folder.FilePath("missing"));
              }).startsWith(QStringLiteral("Cannot open file")));
}

TEST(VXUtils, FileSizeGet) {
  TTestGameFolder folder;
  folder.WriteFile("data.bin", QByteArray(1234, 'x'));
  QDir().mkdir(folder.FilePath("sub"));
  EXPECT_EQ(FileSizeGet(folder.FilePath("data.bin")), 1234);
  // A folder is reported just like a missing file, and the text names only the last part of the
  // path.
  EXPECT_EQ(ErrorTextOf([&] { FileSizeGet(folder.FilePath("sub")); }),
            QStringLiteral("sub could not be found. Check that data.pack exists"));
  EXPECT_EQ(ErrorTextOf([&] { FileSizeGet(folder.FilePath("nope.zip")); }),
            QStringLiteral("nope.zip could not be found. Check that data.pack exists"));

  QFile big(folder.FilePath("big"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  // 5 GiB is 5368709120 bytes, which does not fit in 32 bits; cut to 32 bits it would come back as
  // 1073741824.
  ASSERT_TRUE(big.resize(qint64(5) << 30)); // sparse
  big.close();
  EXPECT_EQ(FileSizeGet(folder.FilePath("big")), qint64(5) << 30);
}

TEST(VXUtils, FolderDeleteRemovesTreeButNotLinkTargets) {
  TTestGameFolder folder;
  folder.WriteFile("tree/a/b/file.txt", "x");
  folder.WriteFile("outside/keep.txt", "keep");
  // A read-only file inside the tree must not stop the deletion.
  QFile readOnly(folder.FilePath("tree/a/ro.txt"));
  ASSERT_TRUE(readOnly.open(QIODevice::WriteOnly));
  readOnly.close();
  readOnly.setPermissions(QFileDevice::ReadOwner);
  // Following this link while deleting would empty the outside folder, which is why keep.txt is
  // read again afterwards.
  ASSERT_TRUE(QFile::link(folder.FilePath("outside"), folder.FilePath("tree/a/link")));

  FolderDelete(folder.FilePath("tree/"));
  EXPECT_FALSE(QDir(folder.FilePath("tree")).exists());
  EXPECT_EQ(folder.ReadFile("outside/keep.txt"), QByteArray("keep"));

  // A folder given as a link: the link goes, what it points at stays.
  ASSERT_TRUE(QFile::link(folder.FilePath("outside"), folder.FilePath("linked")));
  // With the slash at the end the system would resolve the path to the folder behind the link, so
  // the deletion must still act on the link itself.
  FolderDelete(folder.FilePath("linked/"));
  // Asks about the link itself, because an exists check would follow it to the target.
  EXPECT_FALSE(QFileInfo(folder.FilePath("linked")).isSymLink());
  EXPECT_EQ(folder.ReadFile("outside/keep.txt"), QByteArray("keep"));

  FolderDelete(folder.FilePath("never-was/")); // quietly
}

// A second name where the volume allows it; across volumes (Linux's
// /dev/shm is memory, not the disk) a copy; never over a file that is there.
TEST(VXUtils, FileLinkOrCopyLinksOnOneVolumeAndCopiesAcrossVolumes) {
  TTestGameFolder folder;
  QTemporaryDir otherVolume(QStringLiteral("/dev/shm/fernvale-XXXXXX"));
  ASSERT_TRUE(otherVolume.isValid());
  const QByteArray data = RandomBytes(70000, 21);
  // Counts the names a file has on its volume: 2 means source and target are one file, 1 means the
  // target stands on its own.
  const auto linkCount = [](const QString& aPath) {
    return std::filesystem::hard_link_count(QFile::encodeName(aPath).toStdString());
  };
  const struct {
    const char* name;
    QString source;
    bool taken; // a file is at the target already
    bool result;
    uintmax_t links; // of the target afterwards
  } cases[] = {
      {"same volume", folder.FilePath("source/run.sh"), false, true, 2},
      {"another volume", otherVolume.filePath("run.sh"), false, true, 1},
      {"target taken", folder.FilePath("source/run.sh"), true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString target = folder.FilePath("staged/run.sh");
    // All cases use the same target, so what the previous one left must go first; otherwise the
    // second case would find its target taken. Removing a file that isn't there just returns
    // false.
    QFile::remove(target);
    QFile::remove(c.source);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(c.source).absolutePath()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
    {
      QFile source(c.source);
      ASSERT_TRUE(source.open(QIODevice::WriteOnly));
      ASSERT_EQ(source.write(data), data.size());
    }
    // The execute bit shows whether a copy carries the mode over. Qt reports the rights of the
    // owner and of the current user as separate flags, so both are set for the comparison below to
    // hold.
    const QFileDevice::Permissions mode =
        QFile::permissions(c.source) | QFileDevice::ExeOwner | QFileDevice::ExeUser;
    ASSERT_TRUE(QFile::setPermissions(c.source, mode));
    if (c.taken)
      folder.WriteFile("staged/run.sh", "theirs");

    EXPECT_EQ(FileLinkOrCopy(c.source, target), c.result);

    // A refused call leaves the existing file's content as it was, and its link count stays 1.
    EXPECT_EQ(ReadWholeFile(target), c.taken ? QByteArray("theirs") : data);
    EXPECT_EQ(linkCount(target), c.links);
    if (!c.taken) {
      EXPECT_EQ(QFile::permissions(target), mode);
    }
    EXPECT_EQ(ReadWholeFile(c.source), data);
  }
}

TEST(VXUtils, ProcessRunReturnsExitCodeWithoutShell) {
  TTestGameFolder folder;
  // The program's own exit code is returned unchanged.
  EXPECT_EQ(ProcessRun("/bin/sh", {"-c", "exit 3"}, false, true, false), 3);
  EXPECT_EQ(ProcessRun("/bin/true", {}, true, true, true), 0);
  // A program that cannot be started gives -1 and raises no error.
  EXPECT_EQ(ProcessRun(folder.FilePath("no-such-program"), {}, false, true, false), -1);
  // An argument is passed as it is: no shell sees the ";" or the "$".
  EXPECT_EQ(ProcessRun("/usr/bin/touch", {folder.FilePath("a; touch b $HOME")}, false, true, false),
            0);
  EXPECT_TRUE(QFile::exists(folder.FilePath("a; touch b $HOME")));
  EXPECT_FALSE(QFile::exists(folder.FilePath("b")));
}
