/*
 * Runs the patch maker over small builds packed with 7-Zip in a temporary folder, then checks its
 * log, the zip it makes and what is left on disk. A test fills the folder with build archives,
 * runs the maker until it finishes, and compares the collected lines and zip members with script
 * lines and hashes worked out here. The fixture owns the folder; tests with several cases replace
 * it so that nothing carries over from one case to the next. Some tests instead free the maker
 * early, or start a second one from inside the first one's log callback.
 */
#include "TestSupport.h"
#include "VX_HDiffPatch.h"
#include "VX_Patchmaker.h"
#include "VX_Utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

// The packer's path is fixed when the tests are built. BuildMake uses it to pack the test builds.
const QString kSevenZip = QStringLiteral(VX_SEVENZIP_PATH);
// The maker logs a row of 40 dashes as its first line, before the source argument.
const QString kDashes = QString(40, QLatin1Char('-'));

// One item of a build: a file with its bytes, or an empty folder (name ending in "/").
struct TItem {
  QString name;
  QByteArray data;
  // Adds the owner, group and other execute bits before packing, so a test can follow them through
  // the maker as mode bits 0111.
  bool executable = false;
};
using TTree = std::vector<TItem>;

// What one run told its callbacks. It must outlive the maker, whose callbacks write into it by
// reference.
struct TRun {
  QStringList log;
  // A counter and not a flag, so that a second call of the done callback would show as 2. A failed
  // or freed run is expected to leave it at 0.
  int doneCount = 0;
};

struct TMember {
  QByteArray data;
  uint32_t mode = 0; // Unix mode as stored by the packer
};

// Gives the digest as lowercase hex, the form script lines carry.
QString Md5(const QByteArray& aData) {
  return QString::fromLatin1(QCryptographicHash::hash(aData, QCryptographicHash::Md5).toHex());
}

// A script line written out here, not by the script code under test.
QString Line(const char* aWord, const QString& aFrom, const QString& aFromHash, const QString& aTo,
             const QString& aToHash) {
  // The word is padded to six characters, so "add" becomes "add" and three blanks, and empty
  // fields keep their separators. An add line for A\f thus has two empty fields before the name
  // and one after it, and ends in two blanks. The arguments are filled in together, so a "%1"
  // inside a file name would not be expanded again.
  return QStringLiteral("%1  :  %2  :  %3  :  %4  :  %5")
      .arg(QString::fromLatin1(aWord).leftJustified(6), aFrom, aFromHash, aTo, aToHash);
}
// Only the fourth field, the target name, is filled; an added file is listed without a hash. A
// folder is passed with a closing backslash, as in "E\".
QString AddLine(const QString& aName) {
  return Line("add", QString(), QString(), aName, QString());
}
// The old file's hash goes with the name in the source fields, and both target fields stay empty.
QString DelLine(const QString& aName, const QByteArray& aData) {
  return Line("del", aName, Md5(aData), QString(), QString());
}
// A folder has no bytes to hash, so the name stands alone. The closing backslash in aName is what
// tells it from a file.
QString DelFolderLine(const QString& aName) {
  return Line("del", aName, QString(), QString(), QString());
}
// The source fields hold the old file's name and hash. The target fields hold the diff's name and
// the hash of the new file, not of the diff: "data\a.bin" is paired with "data\a.bin.patch" and
// the digest of aNew.
QString PatchLine(const QString& aName, const QByteArray& aOld, const QByteArray& aNew) {
  return Line("patch", aName, Md5(aOld), aName + QStringLiteral(".patch"), Md5(aNew));
}

// The maker's own lines: what the diff adapter logs is left out.
QStringList MakerLines(const QStringList& aLog) {
  // The pattern is anchored at the start and lists the adapter's line beginnings. A new adapter
  // message that matches none of them would turn up among the maker's lines and break the exact
  // comparisons.
  static const QRegularExpression adapter(QStringLiteral(
      "^(Loading \"|Linked |DLL self-test|Creating diff_stream|  \\.\\. |Applying diff|Verifying "
      "diff)"));
  QStringList result;
  for (const QString& line : aLog)
    if (!adapter.match(line).hasMatch())
      result << line;
  return result;
}

// Reads the whole archive into memory, keyed by member name. Folders appear as names ending in "/"
// with empty data. If the archive does not open, the test is marked as failed and the map comes
// back empty, so callers must check for a member before they use at().
std::map<QString, TMember> ZipRead(const QString& aPath) {
  std::map<QString, TMember> result;
  int error = 0;
  zip_t* archive = zip_open(aPath.toLocal8Bit().constData(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << aPath.toStdString() << " as a zip: " << error;
    return result;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    TMember member;
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    member.data.resize(static_cast<qsizetype>(stat.size));
    // Folders and empty files have size 0 and need no read. For the others the buffer already has
    // its full size, because zip_fread writes straight into it.
    if (stat.size > 0) {
      zip_file_t* file = zip_fopen_index(archive, i, 0);
      EXPECT_EQ(zip_fread(file, member.data.data(), stat.size),
                static_cast<zip_int64_t>(stat.size));
      zip_fclose(file);
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, i, 0, &system, &attributes);
    // For Unix entries the upper 16 bits of the attributes are the mode: 0x81ED0000 gives 0x81ED,
    // which is octal 100755, and its execute bits are 0111. Entries from other systems keep mode
    // 0.
    if (system == ZIP_OPSYS_UNIX)
      member.mode = attributes >> 16;
    // The name points into memory owned by the archive, so it is copied here, before zip_close.
    result[QString::fromUtf8(stat.name)] = member;
  }
  zip_close(archive);
  return result;
}

// The names come in the map's order, which compares code units, so capitals sort before small
// letters: "E/" and "Fernvale.exe.patch" stand before "data/". Expected lists must be written in
// that order.
QStringList NamesOf(const std::map<QString, TMember>& aMembers) {
  QStringList names;
  for (const auto& [name, member] : aMembers)
    names << name;
  return names;
}

// Checks a diff by its effect: the old bytes and the diff must give back the new bytes. The tests
// therefore don't depend on how the diff itself is encoded.
QByteArray DiffApply(const QByteArray& aOld, const QByteArray& aDiff) {
  TVXHDiffPatch patch(1, nullptr);
  QByteArray result;
  patch.PatchApply(aOld, aDiff, result);
  return result;
}

// The archive's bytes with its times zeroed: the DOS time and date of each
// header and the payloads of the time fields 7-Zip adds (NTFS, extended and
// Info-ZIP). Two runs never stage their diffs in the same instant.
QByteArray ZipTimesCleared(QByteArray aZip) {
  // aZip is taken by value, and data() detaches it from the caller's array, so the zeroing below
  // changes this copy alone.
  auto* data = reinterpret_cast<unsigned char*>(aZip.data());
  const auto size = static_cast<size_t>(aZip.size());
  // Zip numbers are stored low byte first: the bytes 34 12 read as 0x1234. Putting them together
  // byte by byte works at odd offsets and on any byte order.
  const auto u16 = [data](size_t aAt) {
    return static_cast<size_t>(data[aAt] | data[aAt + 1] << 8);
  };
  const auto u32 = [&](size_t aAt) { return u16(aAt) | u16(aAt + 2) << 16; };
  const auto clear = [data](size_t aAt, size_t aCount) { std::memset(data + aAt, 0, aCount); };
  // Walks a header's extra fields, each a two-byte id, a two-byte length and a payload. Only
  // payloads are zeroed; ids and lengths stay, so a difference in the fields' layout still shows.
  const auto extrasClear = [&](size_t aAt, size_t aEnd) {
    while (aAt + 4 <= aEnd) {
      const size_t id = u16(aAt);
      const size_t length = u16(aAt + 2);
      // The count is cut to what is left before aEnd, so a length running past the block can't
      // make the clearing go beyond it.
      if (id == 0x000a || id == 0x5455 || id == 0x5855)
        clear(aAt + 4, std::min(length, aEnd - aAt - 4));
      // Steps over the four header bytes and the payload: a field at offset 100 with length 32
      // leads on to offset 136.
      aAt += 4 + length;
    }
  };
  // The closing record is at least 22 bytes long and may be followed by a comment, so the search
  // begins 22 bytes before the end and goes backwards until the signature matches.
  size_t end = size >= 22 ? size - 22 : 0;
  while (end > 0 && u32(end) != 0x06054b50)
    --end;
  // The size is tested first, so a buffer under 22 bytes is never read. The signature is tested
  // again because the loop also stops at offset 0 without a match.
  if (size < 22 || u32(end) != 0x06054b50) {
    ADD_FAILURE() << "no end of central directory";
    return aZip;
  }
  // The closing record holds the offset of the central directory at 16 and the number of entries
  // at 10. The loop below follows the directory, since it lists each member and points to its
  // local header.
  size_t at = u32(end + 16);
  for (size_t entry = 0; entry < u16(end + 10) && at + 46 <= size; ++entry) {
    if (u32(at) != 0x02014b50) {
      ADD_FAILURE() << "bad central directory entry";
      return aZip;
    }
    const size_t name = u16(at + 28);
    const size_t extra = u16(at + 30);
    // Time and date are two bytes each, side by side, so four bytes clear both. In the central
    // entry they start at offset 12, in the local header at offset 10.
    clear(at + 12, 4);
    extrasClear(at + 46 + name, std::min(at + 46 + name + extra, size));
    // Each member has a second header in front of its data, with times of its own. Its name and
    // extra lengths are read again from there, because the local extra block may differ in length
    // from the central one.
    const size_t local = u32(at + 42);
    if (local + 30 <= size && u32(local) == 0x04034b50) {
      const size_t localName = u16(local + 26);
      clear(local + 10, 4);
      extrasClear(local + 30 + localName, std::min(local + 30 + localName + u16(local + 28), size));
    }
    // The next entry follows the fixed 46 bytes, the name, the extra block and the comment. With a
    // name of 10, an extra block of 36 and no comment, that is 92 bytes further on.
    at += 46 + name + extra + u16(at + 32);
  }
  return aZip;
}

// The log with what differs from run to run left out: the diffs' durations,
// where the library was loaded and the run's folder.
QStringList LogComparable(const QStringList& aLog, const QString& aRoot) {
  static const QRegularExpression variable(QStringLiteral(" in \\d+ms$| at \"\\$[0-9A-F]+\"$"));
  QStringList result;
  // Each line is taken as a copy, since replace() edits in place. The folder is replaced in both
  // spellings, as the maker may log it with "/" or with the platform's separators.
  for (QString line : aLog)
    result << line.replace(variable, QString())
                  .replace(aRoot, QStringLiteral("<root>/"))
                  .replace(QDir::toNativeSeparators(aRoot), QStringLiteral("<root>/"));
  return result;
}

// Every file below aRoot with its digest, and every folder. The builds' 7-Zip
// archives hold their files' times, so only their names count.
QStringList TreeOf(const QString& aRoot) {
  // Fields are split at blanks and the last one is dropped for archives. The cut is made from the
  // right because the archive names hold blanks themselves: "Fernvale Alpha r100.7z" must stay
  // whole.
  QStringList result = FolderState(aRoot);
  for (QString& line : result)
    if (line.section(QLatin1Char(' '), 0, -2).endsWith(QStringLiteral(".7z")))
      line = line.section(QLatin1Char(' '), 0, -2);
  return result;
}

// Lists one level only, files and folders alike, sorted by name. Hidden entries are included, so a
// leftover with a leading dot would show up as well.
QStringList FolderEntries(const QString& aPath) {
  return QDir(aPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

class VXPatchmaker : public ::testing::Test {
protected:
  // Gives each test a folder with the diff library already in it. Tests that loop over cases call
  // FolderFresh again for each case that needs a clean start.
  void SetUp() override { FolderFresh(); }

  // Versions are read from the whole path, so the random part of the folder's
  // name must not hold an "r" with digits or "wip".
  void FolderFresh() {
    // Letter case is ignored here, so a random name holding "R7" or "Wip" is thrown away too and
    // another folder is made.
    static const QRegularExpression versionLike(QStringLiteral("r\\d|wip"),
                                                QRegularExpression::CaseInsensitiveOption);
    do {
      // The old folder is let go before the next one is created, so the two never exist side by
      // side.
      fFolder.reset();
      fFolder = std::make_unique<TTestGameFolder>();
    } while (versionLike.match(fFolder->Path()).hasMatch());
    fFolder->InstallDiffLibrary();
  }

  // Ends in "/", so names are appended directly. Paths kept from before a call of FolderFresh
  // point to the old folder, so ask again after it.
  QString Root() const { return fFolder->Path() + QLatin1Char('/'); }

  // Packs aTree with 7-Zip as aArchive; with aTopFolder the archive holds that
  // one folder with the tree inside.
  // aLinks: links to make in the tree, name and target, stored as links.
  void BuildMake(const QString& aArchive, const TTree& aTree, const QString& aTopFolder = {},
                 const std::vector<std::pair<QString, QString>>& aLinks = {}) {
    // The tree is laid out in a scratch folder within the test's folder and packed from there. An
    // ASSERT that fails in this helper ends only the helper: the test is marked as failed but goes
    // on.
    const QString source = Root() + QStringLiteral("build-source/");
    const QString inside = aTopFolder.isEmpty() ? source : source + aTopFolder + QLatin1Char('/');
    for (const TItem& item : aTree) {
      const QString path = inside + item.name;
      if (item.name.endsWith(QLatin1Char('/'))) {
        ASSERT_TRUE(QDir().mkpath(path));
        continue;
      }
      ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      ASSERT_EQ(file.write(item.data), item.data.size());
      // Closing writes out buffered bytes; without it the packer could read a file that is still
      // short.
      file.close();
      if (item.executable) {
        ASSERT_TRUE(file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup |
                                        QFile::ExeOther));
      }
    }
    // Links come after the files, so their folders and targets are usually there already. The
    // target is passed on as given and so is relative to the link's own folder: "inner" for
    // "data/linked" means "data/inner".
    for (const auto& [name, target] : aLinks) {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(inside + name).absolutePath()));
      ASSERT_TRUE(QFile::link(target, inside + name)) << name.toStdString();
    }
    // The "*" makes member names start below the scratch folder, so aTopFolder, if given, becomes
    // the one entry at the archive's top. With -snl links are stored as links; otherwise 7-Zip
    // would pack what they point to.
    ASSERT_EQ(ProcessRun(kSevenZip,
                         {QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-snl"),
                          Root() + aArchive, source + QLatin1Char('*')},
                         false, true, false),
              0);
    // Must go before the next call, or the old build's files would be packed into the new one. It
    // would also show up in the tests that list the folder.
    FolderDelete(source);
  }

  // aThreads: files diffed at once (0: the maker's choice).
  TRun MakerRun(const QString& aArgument, int aThreads = 0,
                int aClosingPauseMs = kVXPatchmakerClosingPauseMs) {
    // Declared before the maker, so it is destroyed after it and the callbacks never write to a
    // dead object.
    TRun run;
    TVXPatchmaker maker(
        aArgument, [&run](const QString& aText) { run.log << aText; }, [&run] { ++run.doneCount; },
        nullptr, aClosingPauseMs, aThreads);
    // qWaitFor keeps the event loop turning while it waits, up to two minutes. It is an EXPECT, so
    // after a timeout the caller still gets the lines logged so far.
    EXPECT_TRUE(QTest::qWaitFor([&] { return maker.Finished(); }, 120000));
    return run;
  }

  // Builds with many changed files in several folders and one larger one,
  // which the maker diffs first; each of aTaken is a changed file whose diff's
  // name an added file of the new build takes.
  void ManyChangedBuildsMake(const QStringList& aTaken = {}) {
    TTree oldTree;
    TTree newTree;
    for (int i = 0; i < 40; ++i) {
      // The folder is i % 5 and the number has two digits: i = 6 gives "f1/m06.bin" and i = 37
      // gives "f2/m37.bin". The files of one folder are thus spread over the whole range of sizes.
      const QString name = QStringLiteral("f%1/m%2.bin").arg(i % 5).arg(i, 2, 10, QLatin1Char('0'));
      // Sizes go from 2000 bytes for i = 0 to 60500 for i = 39, so size order and script order
      // differ. The same call must give the same bytes each time, as the thread tests compare runs
      // over builds made anew.
      const QByteArray before = RandomBytes(2000 + 1500 * i, 100 + static_cast<unsigned>(i));
      QByteArray after = before;
      // Leaves out i = 2, 5, ... 38, which are 13 files, so 27 of the 40 change. The insertion
      // point wanders with i but stays inside the file: for i = 6 it is 5982 of 11000.
      if (i % 3 != 2) // a third stays as it was
        after.insert((i * 997) % before.size(), "edited");
      oldTree.push_back({name, before});
      // Every seventh file is executable in the new build alone. Files 14 and 35 change in this
      // way but keep their bytes, and the count of diffs expected by the thread test leaves no
      // room for them.
      newTree.push_back({name, after, i % 7 == 0});
    }
    const QByteArray large = RandomBytes(3000000, 150);
    oldTree.push_back({QStringLiteral("zbig/large.bin"), large});
    // Puts 6 bytes in place of 100 near the first third, so the large file changes in content and
    // in length. It is the 28th changed file.
    newTree.push_back(
        {QStringLiteral("zbig/large.bin"), large.left(1000000) + "edited" + large.mid(1000100)});
    oldTree.push_back({QStringLiteral("f2/gone.txt"), "gone"});
    newTree.push_back({QStringLiteral("f1/new.txt"), "new"});
    // The added file sits exactly where the maker would write the diff of the taken file, which
    // makes that one diff fail.
    for (const QString& taken : aTaken)
      newTree.push_back({taken + QStringLiteral(".patch"), "game data"});
    BuildMake(QStringLiteral("Fernvale Alpha r100.7z"), oldTree);
    BuildMake(QStringLiteral("Fernvale Alpha r200.7z"), newTree);
  }

  // Replaced by FolderFresh. A maker still working in the folder must be gone before that.
  std::unique_ptr<TTestGameFolder> fFolder;
};

// ---- The whole road ----

TEST_F(VXPatchmaker, MakesThePatchArchiveOfTwoBuilds) {
  // The changed files cover three kinds of edit: single bytes flipped at equal length here, 14
  // bytes put into the middle of a.bin (65536 to 65550), and a line appended to grow.log.
  const QByteArray exeOld = RandomBytes(40000, 1);
  QByteArray exeNew = exeOld;
  exeNew[100] = static_cast<char>(exeNew[100] ^ 0x55);
  exeNew[30000] = static_cast<char>(exeNew[30000] ^ 0x55);
  const QByteArray aOld = RandomBytes(65536, 2);
  const QByteArray aNew = aOld.left(20000) + QByteArray("inserted block") + aOld.mid(20000);
  const QByteArray growOld = "line 1\n";
  const QByteArray growNew = "line 1\nline 2\n";
  const QByteArray same = RandomBytes(1000, 3);

  // The old build sits in one top folder; the new one has files at its top.
  BuildMake(QStringLiteral("Fernvale Alpha r100.7z"),
            {{QStringLiteral("Fernvale.exe"), exeOld, true},
             {QStringLiteral("readme.txt"), "read me"},
             {QStringLiteral("grow.log"), growOld},
             {QStringLiteral("data/a.bin"), aOld},
             {QStringLiteral("data/same.bin"), same},
             {QStringLiteral("data/gone.txt"), "gone"},
             {QStringLiteral("X/k"), "k"},
             {QStringLiteral("X/Y/h"), "h"}},
            QStringLiteral("Fernvale Alpha r100"));
  BuildMake(QStringLiteral("Fernvale Alpha r200.7z"),
            {{QStringLiteral("Fernvale.exe"), exeNew, true},
             {QStringLiteral("readme.txt"), "read me"},
             {QStringLiteral("grow.log"), growNew},
             {QStringLiteral("data/a.bin"), aNew},
             {QStringLiteral("data/same.bin"), same},
             {QStringLiteral("data/new.txt"), "new"},
             {QStringLiteral("A/B/g"), "g"},
             {QStringLiteral("A/f"), "f"},
             {QStringLiteral("E/"), {}},
             {QStringLiteral("tools/run.sh"), "#!/bin/sh\n", true}});
  // An archive of the same name, left from an earlier run, is replaced.
  fFolder->WriteFile(QStringLiteral("Fernvale Alpha r100-r200.zip"), "not a zip");

  // The argument names the new build alone; the maker has to find r100 beside it by itself.
  const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"));

  // Case-insensitive listing: A, data, E, tools; deletions post-order; a new
  // folder holding a new folder has no line of its own.
  const QStringList script = {
      DelLine(QStringLiteral("data\\gone.txt"), "gone"),
      DelLine(QStringLiteral("X\\Y\\h"), "h"),
      DelFolderLine(QStringLiteral("X\\Y\\")),
      DelLine(QStringLiteral("X\\k"), "k"),
      DelFolderLine(QStringLiteral("X\\")),
      AddLine(QStringLiteral("A\\B\\")),
      AddLine(QStringLiteral("A\\B\\g")),
      AddLine(QStringLiteral("A\\f")),
      AddLine(QStringLiteral("data\\new.txt")),
      AddLine(QStringLiteral("E\\")),
      AddLine(QStringLiteral("tools\\")),
      AddLine(QStringLiteral("tools\\run.sh")),
      PatchLine(QStringLiteral("data\\a.bin"), aOld, aNew),
      PatchLine(QStringLiteral("Fernvale.exe"), exeOld, exeNew),
      PatchLine(QStringLiteral("grow.log"), growOld, growNew),
  };
  // Named after the builds' common name and both versions, and placed next to them. The staging
  // folder has the same name without ".zip".
  const QString archive = Root() + QStringLiteral("Fernvale Alpha r100-r200.zip");
  QStringList expected = {
      kDashes,
      QStringLiteral("Source argument - \"%1Fernvale Alpha r200.7z\"").arg(Root()),
      QStringLiteral("New version - \"r200\""),
      QStringLiteral("Searching for older builds:"),
      QStringLiteral("Build \"Fernvale Alpha r100.7z\" - version \"r100\""),
      QStringLiteral("Older build found - \"r100\""),
      QStringLiteral("Unpacking new build to \"_tmp200\\\""),
      QStringLiteral("Unpacking old build to \"_tmp100\\\""),
      QStringLiteral("Fixed new path to \"_tmp200\\\""),
      QStringLiteral("Fixed old path to \"_tmp100\\Fernvale Alpha r100\\\""),
      QStringLiteral("Creating patch folder - \"Fernvale Alpha r100-r200\\\""),
  };
  // The script's lines are also logged, one by one, between the creation of the patch folder and
  // the deletion of the unpacked builds. The same list is compared with the script member below.
  expected << script;
  expected << QStringLiteral("Deleting version folders ... please wait ...")
           << QStringLiteral("Packaging \"%1\"").arg(NativePath(archive))
           << QStringLiteral("Deleting patch folder - \"%1\"")
                  .arg(NativePath(Root() + QStringLiteral("Fernvale Alpha r100-r200/")))
           << QStringLiteral("Created patch archive - \"Fernvale Alpha r100-r200.zip\"")
           << QStringLiteral("\r\nDone!");
  // Compares the whole list, so a missing, extra or swapped line fails as well as a changed one.
  EXPECT_EQ(MakerLines(run.log), expected);
  EXPECT_EQ(run.doneCount, 1);
  EXPECT_TRUE(run.log.contains(QStringLiteral("DLL self-test - Ok")));

  const std::map<QString, TMember> members = ZipRead(archive);
  EXPECT_EQ(NamesOf(members),
            QStringList({"A/", "A/B/", "A/B/g", "A/f", "E/", "Fernvale.exe.patch", "data/",
                         "data/a.bin.patch", "data/new.txt", "grow.log.patch", "script", "tools/",
                         "tools/run.sh", "version"}));
  // The members are fetched with at(), which throws for a missing name. A wrong count has already
  // been reported above, so the test stops here with that clearer message.
  if (members.size() != 14)
    return;
  // Lines end in CR LF on every platform, the last one included.
  EXPECT_EQ(members.at("script").data, (script.join(QStringLiteral("\r\n")) + "\r\n").toUtf8());
  EXPECT_EQ(members.at("version").data, QByteArray("r100-r200\r\n"));
  EXPECT_EQ(members.at("A/B/g").data, QByteArray("g"));
  EXPECT_EQ(members.at("data/new.txt").data, QByteArray("new"));
  EXPECT_EQ(DiffApply(aOld, members.at("data/a.bin.patch").data), aNew);
  EXPECT_EQ(DiffApply(exeOld, members.at("Fernvale.exe.patch").data), exeNew);
  EXPECT_EQ(DiffApply(growOld, members.at("grow.log.patch").data), growNew);
#ifndef Q_OS_WIN // Windows keeps no mode bits
  // Modes travel: what was executable stays so, the rest does not become so.
  EXPECT_EQ(members.at("tools/run.sh").mode & 0111, 0111u);
  EXPECT_EQ(members.at("Fernvale.exe.patch").mode & 0111, 0111u);
  EXPECT_EQ(members.at("data/new.txt").mode & 0111, 0u);
#endif

  // Only the builds, the library and the new archive are left.
  EXPECT_EQ(FolderEntries(Root()),
            QStringList({"Fernvale Alpha r100-r200.zip", "Fernvale Alpha r100.7z",
                         "Fernvale Alpha r200.7z", QLatin1String(kVXHDiffLibraryName)}));
}

// Files are diffed on several threads at once; the archive and the log are
// those of one thread.
TEST_F(VXPatchmaker, AnyThreadCountGivesTheSameArchiveAndLog) {
  struct TResult {
    QStringList log;
    QByteArray archive;
  };
  // The first entry comes from the single-threaded run and is the yardstick for the others.
  std::vector<TResult> results;
  for (const int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    // Each thread count gets its own folder and freshly packed builds, so no run finds the archive
    // of the one before. That is why the folder's path has to be taken out of the logs.
    FolderFresh();
    ManyChangedBuildsMake();

    const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"), threads, 0);

    EXPECT_EQ(run.doneCount, 1);
    const QString archive = Root() + QStringLiteral("Fernvale Alpha r100-r200.zip");
    const std::map<QString, TMember> members = ZipRead(archive);
    // Looks first for the diff of the large file, the one that is taken up out of script order.
    ASSERT_EQ(members.count(QStringLiteral("zbig/large.bin.patch")), 1u);
    EXPECT_EQ(members.count(QStringLiteral("f1/new.txt")), 1u);
    // Expects 27 small files and the large one. No taken names are passed in this test, so each
    // ".patch" member is a real diff.
    EXPECT_EQ(std::count_if(members.begin(), members.end(),
                            [](const auto& aMember) { return aMember.first.endsWith(".patch"); }),
              28);
    results.push_back({LogComparable(run.log, Root()), ZipTimesCleared(ReadWholeFile(archive))});
  }
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i].log, results[0].log);
    // A failure here prints just the number of the run; EXPECT_EQ would print the bytes of both
    // archives.
    EXPECT_TRUE(results[i].archive == results[0].archive) << "archive of run " << i;
  }
}

// A file that fails among many diffed at once fails the run as it would on one
// thread: the first failure in the script's order is the one reported, after
// the lines of the files before it, and what is left on disk is the same.
TEST_F(VXPatchmaker, FirstFailureInScriptOrderEndsARunOnManyThreads) {
  // The larger file, diffed first, fails too, but comes last in the script.
  const QStringList taken = {QStringLiteral("f1/m06.bin"), QStringLiteral("zbig/large.bin")};
  struct TResult {
    QStringList log;
    QStringList tree;
  };
  // Holds the single-threaded run first and the four-threaded one second.
  std::vector<TResult> results;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    FolderFresh();
    ManyChangedBuildsMake(taken);

    const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"), threads, 0);

    EXPECT_EQ(run.doneCount, 0);
    ASSERT_FALSE(run.log.isEmpty());
    // The failure is reported as the last line. Both taken files fail in the same way, so this
    // text alone doesn't tell which one was reported; the comparison of the logs does.
    EXPECT_EQ(run.log.last(), QStringLiteral("Assertion failure (src\\VX_Patchmaker, line 302)"));
    const QString staging = Root() + QStringLiteral("Fernvale Alpha r100-r200/");
    // m30 and m01 come before m06 in the script, so their diffs must be on disk. m30 has 47000
    // bytes against 11000 for m06, so it is there even though it is the bigger job.
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("f0/m30.bin.patch")));
    EXPECT_TRUE(QFileInfo::exists(staging + QStringLiteral("f1/m01.bin.patch")));
    // Larger than the failing file, so diffed before it on several threads.
    EXPECT_FALSE(QFileInfo::exists(staging + QStringLiteral("f2/m37.bin.patch")));
    // The script never gets as far as f4, so not even its folder may remain, whatever other
    // threads had begun.
    EXPECT_FALSE(QFileInfo::exists(staging + QStringLiteral("f4/")));
    results.push_back({LogComparable(run.log, Root()), TreeOf(Root())});
  }
  // An ASSERT that fails in the loop leaves the test, so both entries exist here.
  EXPECT_EQ(results[1].log, results[0].log);
  EXPECT_EQ(results[1].tree, results[0].tree);
}

TEST_F(VXPatchmaker, MemberNamesNeverCarryThePathTheBuildsWereGivenBy) {
  // Fernvale.exe is the same in both builds, so data/a.bin is the only file with a diff and the
  // list of members stays short.
  const QByteArray exe = RandomBytes(5000, 4);
  const TTree oldTree = {{QStringLiteral("Fernvale.exe"), exe, true},
                         {QStringLiteral("data/a.bin"), RandomBytes(3000, 5)}};
  const TTree newTree = {{QStringLiteral("Fernvale.exe"), exe, true},
                         {QStringLiteral("data/a.bin"), RandomBytes(3000, 6)}};
  // The working folder is the test's folder; member names never carry the
  // path the builds were given by.
  const struct {
    const char* name;
    QString folder; // where the builds lie, within the test's folder
    bool relative;  // the argument is relative to the working folder
  } cases[] = {
      {"full path", {}, false},
      {"relative path", QStringLiteral("builds/"), true},
      {"relative path from here", QStringLiteral("./builds/"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderFresh();
    if (!c.folder.isEmpty()) {
      ASSERT_TRUE(QDir().mkpath(Root() + c.folder));
    }
    // Both builds have one top folder, "Fernvale", which must be missing from the member names
    // just like the folder of the builds.
    BuildMake(c.folder + QStringLiteral("Fernvale Alpha r100.7z"), oldTree,
              QStringLiteral("Fernvale"));
    BuildMake(c.folder + QStringLiteral("Fernvale Alpha r200.7z"), newTree,
              QStringLiteral("Fernvale"));
    // The builds are always made through the full path. Only the argument turns relative, and then
    // it counts from the working folder.
    const QString folder = c.relative ? c.folder : Root() + c.folder;

    const TRun run = MakerRun(folder + QStringLiteral("Fernvale Alpha r200.7z"));

    EXPECT_EQ(run.doneCount, 1) << run.log.join('\n').toStdString();
    const std::map<QString, TMember> members =
        ZipRead(Root() + c.folder + QStringLiteral("Fernvale Alpha r100-r200.zip"));
    EXPECT_EQ(NamesOf(members), QStringList({"data/", "data/a.bin.patch", "script", "version"}));
  }
}

// ---- Choice of the base build ----

TEST_F(VXPatchmaker, ChoosesTheNewestOlderFullBuild) {
  const struct {
    const char* name;
    QStringList builds; // real builds whose base.txt holds their own name
    QStringList others; // further files that are not builds
    QStringList listed; // the "Build" lines, in this order
    QString base;
    QString archive;
  } cases[] = {
      {"newest older wins, newer ignored",
       {"Fernvale Alpha r100.7z", "Fernvale Alpha r150.7z"},
       {"Fernvale Alpha r300.7z"},
       {"Fernvale Alpha r100.7z", "Fernvale Alpha r150.7z"},
       "Fernvale Alpha r150.7z",
       "Fernvale Alpha r150-r200.zip"},
      {"a newer build of the other branch is passed over",
       {"Fernvale Alpha r100.7z", "Fernvale Alpha r150.7z"},
       {"Fernvale Alpha wip r180.7z"},
       {"Fernvale Alpha r100.7z", "Fernvale Alpha r150.7z", "Fernvale Alpha wip r180.7z"},
       "Fernvale Alpha r150.7z",
       "Fernvale Alpha r150-r200.zip"},
      {"equal versions: first in case-insensitive order",
       {"Fernvale Alpha r150 B.7z", "Fernvale Alpha r150 a.7z"},
       {},
       {"Fernvale Alpha r150 a.7z", "Fernvale Alpha r150 B.7z"},
       "Fernvale Alpha r150 a.7z",
       "Fernvale Alpha r150-r200.zip"},
      {"patches and other kinds never qualify, .7Z does",
       {"Fernvale Alpha r100.7z", "Fernvale Alpha r150.7Z"},
       {"Fernvale Alpha r100-r180.7z", "Fernvale Alpha r190.zip"},
       {"Fernvale Alpha r100.7z", "Fernvale Alpha r150.7Z"},
       "Fernvale Alpha r150.7Z",
       "Fernvale Alpha r150-r200.zip"},
  };
  // The new build is r200 in each case and r150 is the version to be chosen; what changes is which
  // rivals lie beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderFresh();
    for (const QString& build : c.builds)
      BuildMake(build, {{QStringLiteral("base.txt"), build.toUtf8()}});
    // These files are no archives. If the maker chose one as its base, unpacking would fail and
    // the run would not be done.
    for (const QString& other : c.others)
      fFolder->WriteFile(other, "not a build");
    BuildMake(QStringLiteral("Fernvale Alpha r200.7z"), {{QStringLiteral("base.txt"), "new"}});

    const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"));

    QStringList listed;
    // Takes the text between the first pair of quotes, which is the file name, and leaves out the
    // version quoted after it.
    for (const QString& line : run.log)
      if (line.startsWith(QStringLiteral("Build \"")))
        listed << line.section(QLatin1Char('"'), 1, 1);
    EXPECT_EQ(listed, c.listed);
    EXPECT_TRUE(run.log.contains(QStringLiteral("Older build found - \"r150\"")));
    EXPECT_EQ(run.doneCount, 1);
    const std::map<QString, TMember> members = ZipRead(Root() + c.archive);
    ASSERT_TRUE(members.count("script")) << run.log.join('\n').toStdString();
    // base.txt holds the name of its own build, so the old hash in this line proves which archive
    // was unpacked. That settles the case of two r150 builds, where the version alone could not.
    // By code units "B" would come before "a"; the expected order ignores case.
    EXPECT_EQ(QString::fromUtf8(members.at("script").data),
              PatchLine(QStringLiteral("base.txt"), c.base.toUtf8(), "new") + "\r\n");
  }
}

// ---- Runs that fail ----

TEST_F(VXPatchmaker, FailsBeforeUnpackingWhenNoBaseQualifies) {
  const QString newBuild = QStringLiteral("Fernvale Alpha r200.7z");
  const struct {
    const char* name;
    QStringList files;
    bool relative; // the bare file name instead of the full path
    bool library;
    QStringList after; // the lines after "Source argument"
  } cases[] = {
      {"no such build", {}, false, true, {"Source file not found"}},
      {"bare file name",
       {"Fernvale Alpha r200.7z"},
       true,
       true,
       {"Could not extract folder from source file path"}},
      {"older builds on the other branch only",
       {"Fernvale Alpha r200.7z", "Fernvale Alpha wip r150.7z", "Fernvale Alpha wip r180.7z"},
       false,
       true,
       {"New version - \"r200\"", "Searching for older builds:",
        "Build \"Fernvale Alpha wip r150.7z\" - version \"wip r150\"",
        "Build \"Fernvale Alpha wip r180.7z\" - version \"wip r180\"",
        "Older build found - \"wip r180\"",
        "Wrong branch: the new build \"Fernvale Alpha r200.7z\" is of the branch \"stable\", "
        "the old build \"Fernvale Alpha wip r180.7z\" of the branch \"wip\", and a patch never "
        "leads from one branch to another. Publish the first build of a branch as a full build "
        "only; its patches start from it"}},
      {"only newer builds, patches and unversioned archives",
       {"Fernvale Alpha r200.7z", "Fernvale Alpha r300.7z", "Fernvale Alpha r100-r150.7z",
        "Fernvale Alpha.7z"},
       false,
       true,
       {"New version - \"r200\"", "Searching for older builds:", "Older build found - \"Unknown\"",
        "Could not find old version to make a diff from"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderFresh();
    // The contents are no archive, so a run that tried to unpack one would end in a 7-Zip failure
    // and not in the expected line.
    for (const QString& file : c.files)
      fFolder->WriteFile(file, "never unpacked");
    const QString argument = c.relative ? newBuild : Root() + newBuild;

    const TRun run = MakerRun(argument);

    // The argument is logged as it was given, so the bare file name shows without a folder.
    QStringList expected = {kDashes, QStringLiteral("Source argument - \"%1\"").arg(argument)};
    expected << c.after;
    EXPECT_EQ(MakerLines(run.log), expected);
    EXPECT_EQ(run.doneCount, 0);
    // Nothing may be added or removed: the files put there and the library are the whole listing.
    // The list is sorted because FolderEntries sorts by name.
    QStringList left = c.files;
    left << QLatin1String(kVXHDiffLibraryName);
    left.sort();
    EXPECT_EQ(FolderEntries(Root()), left);
  }
}

TEST_F(VXPatchmaker, MissingDiffLibraryFailsTheRun) {
  QFile::remove(fFolder->FilePath(QLatin1String(kVXHDiffLibraryName)));
  fFolder->WriteFile(QStringLiteral("Fernvale Alpha r200.7z"), "never unpacked");
  const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"));
  // Compares the raw log, not MakerLines: the error is the only line, so the library is looked for
  // before even the dashes are written.
  EXPECT_EQ(
      run.log,
      QStringList{QStringLiteral("Error - %1 not found").arg(QLatin1String(kVXHDiffLibraryName))});
  EXPECT_EQ(run.doneCount, 0);
}

TEST_F(VXPatchmaker, FailureKeepsWhatWasMade) {
  const QByteArray aOld = RandomBytes(4000, 6);
  // The new file is the old one with 4 bytes added, enough to make it a patch entry.
  const QByteArray aNew = aOld + "more";
  // A file at the top keeps the comparison at the archive's top level.
  const TItem top = {QStringLiteral("Fernvale.exe"), "exe"};
  const TTree oldTree = {top, {QStringLiteral("data/a.bin"), aOld}};
  // Relative to the test's folder, with the closing "/", so that kept names can be appended.
  const QString staging = QStringLiteral("Fernvale Alpha r100-r200/");
  const struct {
    const char* name;
    bool oldCorrupt;
    TTree newTree;
    QString blocker; // a folder made where the archive goes
    QString failure; // a pattern for the last line
    // Files that must still be there afterwards, relative to the test's folder. What stays depends
    // on how far the run got: the new build is unpacked before the old one, additions are staged
    // before diffs, and the unpacked builds are deleted before packing.
    QStringList kept;
  } cases[] = {
      {"corrupt old build",
       true,
       {top, {QStringLiteral("data/a.bin"), aNew}},
       {},
       QStringLiteral("7-Zip failed with exit code [1-9][0-9]*"),
       {"_tmp200/data/a.bin"}},
      {"packing fails",
       false,
       {top, {QStringLiteral("data/a.bin"), aNew}},
       QStringLiteral("Fernvale Alpha r100-r200.zip"),
       QStringLiteral("7-Zip failed with exit code [1-9][0-9]*"),
       {staging + "data/a.bin.patch", staging + "script", staging + "version"}},
      {"an added file takes the diff's name",
       false,
       {top,
        {QStringLiteral("data/a.bin"), aNew},
        {QStringLiteral("data/a.bin.patch"), "game data"}},
       {},
       QRegularExpression::escape(
           QStringLiteral("Assertion failure (src\\VX_Patchmaker, line 302)")),
       {staging + "data/a.bin.patch", "_tmp100/data/a.bin", "_tmp200/data/a.bin"}},
      {"a top-level game file named like a control file",
       false,
       {top, {QStringLiteral("data/a.bin"), aNew}, {QStringLiteral("script"), "game script"}},
       {},
       QRegularExpression::escape(
           QStringLiteral("The new build's file \"script\" cannot travel in a patch")),
       {staging + "script", staging + "data/a.bin.patch"}},
#ifndef Q_OS_WIN // where letter case counts: on Windows "Version" is the version file
      {"one named like a control file but for letter case",
       false,
       {top, {QStringLiteral("data/a.bin"), aNew}, {QStringLiteral("Version"), "game version"}},
       {},
       QRegularExpression::escape(
           QStringLiteral("The new build's file \"Version\" cannot travel in a patch")),
       {staging + "Version", staging + "data/a.bin.patch"}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderFresh();
    if (c.oldCorrupt)
      fFolder->WriteFile(QStringLiteral("Fernvale Alpha r100.7z"), RandomBytes(300, 7));
    else
      BuildMake(QStringLiteral("Fernvale Alpha r100.7z"), oldTree);
    BuildMake(QStringLiteral("Fernvale Alpha r200.7z"), c.newTree);
    if (!c.blocker.isEmpty()) {
      // A folder under the archive's name can't be overwritten by a file, so packing has to fail
      // after staging is complete.
      ASSERT_TRUE(QDir().mkpath(Root() + c.blocker));
    }

    const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"));

    const QStringList lines = MakerLines(run.log);
    ASSERT_FALSE(lines.isEmpty());
    // The pattern must match the whole line. Fixed texts are therefore escaped in the table, as
    // their brackets, dots and backslashes would otherwise act as pattern signs; the exit code is
    // left open but can't be 0.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.failure))
                    .match(lines.last())
                    .hasMatch())
        << lines.last().toStdString();
    EXPECT_FALSE(lines.contains(QStringLiteral("\r\nDone!")));
    EXPECT_EQ(run.doneCount, 0);
    // isFile() and not just exists, since a folder of that name would not be proof of a kept file.
    for (const QString& kept : c.kept)
      EXPECT_TRUE(QFileInfo(Root() + kept).isFile()) << kept.toStdString();
  }
}

// ---- What the maker refuses before it stages anything ----

TEST_F(VXPatchmaker, BuildsHoldingWhatAPatchCannotCarryAreRefused) {
  // With a file beside the data folder no build has a single top folder, so the messages name
  // paths directly below _tmp200 or _tmp100.
  const TItem top = {QStringLiteral("Fernvale.exe"), "exe"};
  const TTree oldTree = {top, {QStringLiteral("data/a.bin"), "old"}};
  const TTree newTree = {top, {QStringLiteral("data/a.bin"), "new"}};
  using TLinks = std::vector<std::pair<QString, QString>>;
  // Each case adds one unfit item to a pair of builds that differ only in data/a.bin. The expected
  // failure is written with "/" and brought to the platform's form below.
  const struct {
    const char* name;
    TTree newExtra;
    TLinks newLinks;
    TLinks oldLinks;
    QString failure;
  } cases[] = {
      {"a colon in a file name",
       {{QStringLiteral("data/a:b.txt"), "x"}},
       {},
       {},
       QStringLiteral("The name \"_tmp200/data/a:b.txt\" cannot travel in a patch: names must "
                      "not hold \":\" or \"\\\"")},
      {"a backslash in a folder name",
       {{QStringLiteral("maps\\north/m.map"), "x"}},
       {},
       {},
       QStringLiteral("The name \"_tmp200/maps\\north\" cannot travel in a patch: names must "
                      "not hold \":\" or \"\\\"")},
      {"a tab in a file name",
       {{QStringLiteral("data/a\tb.txt"), "x"}},
       {},
       {},
       QStringLiteral("The name \"_tmp200/data/a\\x09b.txt\" cannot travel in a patch: names "
                      "must not hold control characters")},
      {"a blank before a file name",
       {{QStringLiteral("data/ lead.txt"), "x"}},
       {},
       {},
       QStringLiteral("The name \"_tmp200/data/ lead.txt\" cannot travel in a patch: names "
                      "must not begin or end with a blank")},
      {"a blank after a folder name",
       {{QStringLiteral("maps /m.map"), "x"}},
       {},
       {},
       QStringLiteral("The name \"_tmp200/maps \" cannot travel in a patch: names must not "
                      "begin or end with a blank")},
      {"the launcher's working folder",
       {{QStringLiteral(".updater/journal"), "x"}},
       {},
       {},
       QStringLiteral("The name \"_tmp200/.updater\" cannot travel in a patch: the launcher "
                      "keeps its own files under that name")},
      {"the launcher's working folder in other letters, as a file",
       {{QStringLiteral(".Updater"), "x"}},
       {},
       {},
       QStringLiteral("The name \"_tmp200/.Updater\" cannot travel in a patch: the launcher "
                      "keeps its own files under that name")},
      {"a linked folder in the new build",
       {{QStringLiteral("data/inner/s.dat"), "s"}},
       {{QStringLiteral("data/linked"), QStringLiteral("inner")}},
       {},
       QStringLiteral("The link \"_tmp200/data/linked\" cannot travel in a patch: the build must "
                      "hold what it points to")},
      {"a linked file in the old build",
       {},
       {},
       {{QStringLiteral("data/b.bin"), QStringLiteral("a.bin")}},
       QStringLiteral("The link \"_tmp100/data/b.bin\" cannot travel in a patch: the build must "
                      "hold what it points to")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef Q_OS_WIN
    // Names Windows cannot hold, and links Qt makes as shortcuts there: no
    // build on Windows has them.
    if (!c.oldLinks.empty() || !c.newLinks.empty() ||
        std::any_of(c.newExtra.begin(), c.newExtra.end(), [](const TItem& aItem) {
          // Matches a colon, a backslash, a tab, or a blank just before "/". The name with a
          // leading blank doesn't match, so that case runs on Windows as well, as do the two for
          // the launcher's folder.
          return aItem.name.contains(QRegularExpression(QStringLiteral("[:\\\\\t]| /")));
        }))
      continue;
#endif
    FolderFresh();
    BuildMake(QStringLiteral("Fernvale Alpha r100.7z"), oldTree, {}, c.oldLinks);
    TTree tree = newTree;
    tree.insert(tree.end(), c.newExtra.begin(), c.newExtra.end());
    BuildMake(QStringLiteral("Fernvale Alpha r200.7z"), tree, {}, c.newLinks);

    const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"));

    const QStringList lines = MakerLines(run.log);
    ASSERT_FALSE(lines.isEmpty());
    // The name shows with the platform's separators.
    QString failure = c.failure;
    // Finds the text between the first two quotes. In the colon case it starts at 10 and is 20
    // characters long. Only this part is converted, because the rule after it quotes separators of
    // its own that must stay as written.
    const qsizetype quoted = failure.indexOf(u'"') + 1;
    const qsizetype length = failure.indexOf(u'"', quoted) - quoted;
    failure.replace(quoted, length, QDir::toNativeSeparators(failure.mid(quoted, length)));
    EXPECT_EQ(lines.last(), failure);
    // The refusal must come before staging starts, so the line that announces the patch folder may
    // not appear.
    EXPECT_FALSE(lines.contains(QStringLiteral("Creating patch folder - \"Fernvale Alpha "
                                               "r100-r200\\\"")));
    EXPECT_EQ(run.doneCount, 0);
    // What it unpacked goes too: the next run must not find it in its way.
    EXPECT_EQ(FolderEntries(Root()),
              QStringList({"Fernvale Alpha r100.7z", "Fernvale Alpha r200.7z",
                           QLatin1String(kVXHDiffLibraryName)}));
  }
}

// A folder the run would unpack or stage into, but did not make, may belong
// to a run still going on elsewhere: it stays as it is, and so does the rest.
TEST_F(VXPatchmaker, FoldersOfAnotherRunAreLeftAlone) {
  // Covers the staging folder and both unpacking folders. Their names follow from the versions
  // r100 and r200, so two runs over the same pair of builds would meet in them.
  for (const char* folder : {"Fernvale Alpha r100-r200", "_tmp200", "_tmp100"}) {
    SCOPED_TRACE(folder);
    FolderFresh();
    BuildMake(QStringLiteral("Fernvale Alpha r100.7z"), {{QStringLiteral("a.bin"), "old"}});
    BuildMake(QStringLiteral("Fernvale Alpha r200.7z"), {{QStringLiteral("a.bin"), "new"}});
    const QString theirs = QLatin1String(folder) + QStringLiteral("/theirs.txt");
    fFolder->WriteFile(theirs, "theirs");
    const QStringList before = FolderEntries(Root());

    const TRun run = MakerRun(Root() + QStringLiteral("Fernvale Alpha r200.7z"));

    EXPECT_EQ(MakerLines(run.log).last(),
              QStringLiteral("\"%1\" is left from another run: remove it and start again")
                  .arg(NativePath(Root() + QLatin1String(folder) + u'/')));
    EXPECT_EQ(run.doneCount, 0);
    // The same names as before means that folders the run made itself are gone again. With _tmp100
    // in the way, for example, a _tmp200 left behind would show here.
    EXPECT_EQ(FolderEntries(Root()), before);
    EXPECT_EQ(FolderEntries(Root() + QLatin1String(folder)), QStringList{"theirs.txt"});
  }
}

// A second maker on the same folder (the real program, another process),
// started while the first one works, fails at once and touches nothing; the
// first one goes on to a good archive.
TEST_F(VXPatchmaker, SecondMakerOnTheSameFolderFailsAtOnce) {
  // Kept in variables because the first maker's diff is applied to them at the end.
  const QByteArray aOld = RandomBytes(5000, 11);
  const QByteArray aNew = aOld + "tail";
  BuildMake(QStringLiteral("Fernvale Alpha r100.7z"), {{QStringLiteral("a.bin"), aOld}});
  BuildMake(QStringLiteral("Fernvale Alpha r200.7z"), {{QStringLiteral("a.bin"), aNew}});
  // The second maker gets a program folder of its own, with the library beside it. Its logs are
  // then found there, apart from the builds' folder, whose listing must not change.
  QTemporaryDir program;
  ASSERT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + ProgramFile("Launcher"),
                          program.filePath(ProgramFile("Launcher"))));
  ASSERT_TRUE(QFile::copy(QStringLiteral(VX_BIN_DIR "/") + QLatin1String(kVXHDiffLibraryName),
                          program.filePath(QLatin1String(kVXHDiffLibraryName))));
  // The line that marks the moment for the second start: the first maker has unpacked both builds
  // and is about to stage.
  const QString creating = QStringLiteral("Creating patch folder - \"Fernvale Alpha r100-r200\\\"");
  const QString refusal =
      QStringLiteral("Another patch maker is working in \"%1\"").arg(NativePath(Root()));
  QByteArray secondLog;
  TRun first;
  {
    TVXPatchmaker maker(
        Root() + QStringLiteral("Fernvale Alpha r200.7z"),
        [&](const QString& aText) {
          // Each line is recorded before the check, so the list is complete even for the line at
          // which the second maker is started.
          first.log << aText;
          if (aText != creating)
            return;
          // The first maker waits in this line while the second one runs.
          const QStringList before = FolderEntries(Root());
          QProcess second;
          second.setProgram(program.filePath(ProgramFile("Launcher")));
          second.setArguments({Root() + QStringLiteral("Fernvale Alpha r200.7z")});
          second.setWorkingDirectory(program.path());
          QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
          // Lets the program run without a display.
          environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
          second.setProcessEnvironment(environment);
          second.start();
          EXPECT_TRUE(second.waitForStarted());
          EXPECT_TRUE(QTest::qWaitFor(
              [&] {
                // The log files are read in full on every poll, so the text is emptied first;
                // otherwise it would pile up. Waiting also ends at "Done!", so a second maker that
                // wrongly gets through fails the checks below without using up the minute.
                secondLog.clear();
                const QDir logs(program.filePath("logs"));
                for (const QString& name : logs.entryList(QDir::Files))
                  secondLog += ReadWholeFile(logs.filePath(name));
                return secondLog.contains(refusal.toUtf8()) || secondLog.contains("Done!");
              },
              60000));
          second.kill(); // its window stays open after a failure
          second.waitForFinished();
          // Compared while the first maker is still held, so any change to the folder's entries
          // would come from the second one.
          EXPECT_EQ(FolderEntries(Root()), before);
        },
        [&] { ++first.doneCount; });
    // Ends on success or on failure of the first maker. Leaving the block destroys it before its
    // archive is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.doneCount == 1 || maker.Finished(); }, 120000));
  }
  // The line ending belongs to the check, so the refusal must be a complete line with nothing
  // after the folder's name.
  EXPECT_TRUE(secondLog.contains(refusal.toUtf8() + "\r\n")) << secondLog.toStdString();
  EXPECT_FALSE(secondLog.contains("Unpacking"));
  EXPECT_EQ(first.doneCount, 1);
  const std::map<QString, TMember> members =
      ZipRead(Root() + QStringLiteral("Fernvale Alpha r100-r200.zip"));
  ASSERT_EQ(members.count(QStringLiteral("a.bin.patch")), 1u);
  EXPECT_EQ(DiffApply(aOld, members.at(QStringLiteral("a.bin.patch")).data), aNew);
}

// ---- Freeing the maker mid-run ----

TEST_F(VXPatchmaker, FreeingMidRunEndsQuietly) {
  // The builds are made once and shared by all cases, since each case must leave the folder fit
  // for the next. Both files are random and 200000 bytes long, so they have little in common.
  BuildMake(QStringLiteral("Fernvale Alpha r100.7z"),
            {{QStringLiteral("data/a.bin"), RandomBytes(200000, 8)}});
  BuildMake(QStringLiteral("Fernvale Alpha r200.7z"),
            {{QStringLiteral("data/a.bin"), RandomBytes(200000, 9)}});
  const struct {
    const char* name;
    QString after; // free once this line is logged; empty: at once
  } cases[] = {
      {"at once", {}},
      {"while unpacking", QStringLiteral("Unpacking old build to \"_tmp100\\\"")},
      {"during the closing pause", QStringLiteral("\r\nDone!")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives the block below, so the checks see what was logged up to the moment the maker was
    // destroyed.
    TRun run;
    {
      TVXPatchmaker maker(
          Root() + QStringLiteral("Fernvale Alpha r200.7z"),
          [&run](const QString& aText) { run.log << aText; }, [&run] { ++run.doneCount; });
      // With no line to wait for, the block ends straight after construction and the maker is
      // destroyed before the test has turned its event loop.
      if (!c.after.isEmpty()) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return run.log.contains(c.after); }, 120000));
      }
    }
    // This holds for the closing pause too: "Done!" is already logged then, but the callback has
    // not come yet and must not come after the maker is gone.
    EXPECT_EQ(run.doneCount, 0);
    if (c.after != QStringLiteral("\r\nDone!")) {
      EXPECT_FALSE(run.log.contains(QStringLiteral("\r\nDone!")));
    }
    // The folders it made go with it, so the next run finds none in its way.
    for (const QString& entry : FolderEntries(Root()))
      EXPECT_TRUE(entry.endsWith(QStringLiteral(".7z")) || entry.endsWith(QStringLiteral(".zip")) ||
                  entry == QLatin1String(kVXHDiffLibraryName))
          << entry.toStdString();
    // The case that reaches "Done!" leaves a finished archive. Removing it brings the folder back
    // to the builds and the library; if there is none, the call does nothing.
    QFile::remove(Root() + QStringLiteral("Fernvale Alpha r100-r200.zip"));
  }
}

} // namespace
