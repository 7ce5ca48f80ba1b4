/*
 * Exercises TVXHDiffPatch, which loads a diff library at run time and creates, applies and
 * verifies patches through it. Its constructor looks for the library, loads it, links its exports
 * and runs a self-test, and a failure at each of these steps has its own text; for this reason a
 * test installs a library, real or a stub, in its TTestGameFolder before it makes an adapter.
 * PatchCreate, PatchApply and PatchTest then take byte arrays or file paths, the first two open
 * devices as well, and they report failure by raising. Adapters alive together share one loaded
 * library, so several tests ask the system loader whether it is still there.
 */
#include "TestSupport.h"
#include "VX_Error.h"
#include "VX_HDiffPatch.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

const QString kLibrary = QLatin1String(kVXHDiffLibraryName);
#ifdef Q_OS_WIN
const QString kStubPattern = QStringLiteral(VX_TESTLIB_DIR "/hdiffz_%1.dll");
#else
const QString kStubPattern = QStringLiteral(VX_TESTLIB_DIR "/libhdiffz_%1.so");
#endif

QString StubPath(const char* aName) {
  return kStubPattern.arg(QLatin1String(aName));
}

// Sink hands out a function that keeps a pointer to this object, so a TLogged must outlive the
// adapter that logs into it and must not be moved meanwhile. The tests declare it before the
// adapter.
struct TLogged {
  QStringList lines;
  TVXLogEvent Sink() {
    return [this](const QString& aText) { lines << aText; };
  }
};

// Asks the system loader without loading anything, so the question does not change the answer.
bool LibraryIsLoaded(const QString& aPath) {
#ifdef Q_OS_WIN
  // GetModuleHandleW adds no reference to the module, so there is nothing to release afterwards.
  return GetModuleHandleW(reinterpret_cast<LPCWSTR>(
             QDir::toNativeSeparators(QFileInfo(aPath).absoluteFilePath()).utf16())) != nullptr;
#else
  // RTLD_NOLOAD gives a handle only if the library is already loaded, but that handle counts as a
  // reference. Without the dlclose below, the check itself would keep the library loaded and later
  // checks would fail.
  void* handle = ::dlopen(aPath.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    return false;
  ::dlclose(handle);
  return true;
#endif
}

} // namespace

TEST(VXHDiffPatch, MissingLibraryFailsBeforeLoading) {
  TTestGameFolder folder;
  TLogged log;
  EXPECT_EQ(ErrorTextOf([&] { TVXHDiffPatch patch(1, log.Sink()); }),
            QStringLiteral("Error - %1 not found").arg(kLibrary));
  // The file is looked for before the "Loading" line is logged, so a missing library leaves the
  // log empty.
  EXPECT_TRUE(log.lines.isEmpty());
}

TEST(VXHDiffPatch, LibraryLackingAnExportIsRefusedAndReleased) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary(StubPath("partial"));
  TLogged log;
  EXPECT_EQ(ErrorTextOf([&] { TVXHDiffPatch patch(1, log.Sink()); }),
            QStringLiteral("Could not get process address in the DLL"));
  // The refusal comes before a single "Linked" line has been logged.
  EXPECT_EQ(log.lines, QStringList{QStringLiteral("Loading \"%1\"").arg(kLibrary)});
  // A constructor that throws never gets its destructor run, so it has to unload the library
  // itself on the way out.
  EXPECT_FALSE(LibraryIsLoaded(folder.FilePath(kLibrary)));
}

TEST(VXHDiffPatch, LibraryTheLoaderRefusesIsReportedInTheLoadersWords) {
  TTestGameFolder folder;
  // The file exists, so the "not found" check passes, but its content is no library and the system
  // loader turns it down.
  folder.WriteFile(kLibrary, QByteArray(4096, 'x'));
  // A null log event is accepted and means no logging.
  const QString text = ErrorTextOf([&] { TVXHDiffPatch patch(1, nullptr); });
  const QString path = QFileInfo(folder.FilePath(kLibrary)).absoluteFilePath();
#ifdef Q_OS_WIN
  // Qt's words around the system's message, which names no file.
  EXPECT_TRUE(text.startsWith(QStringLiteral("DLL was NOT loaded - Cannot load library %1: ")
                                  .arg(QDir::toNativeSeparators(path))))
      << text.toStdString();
#else
  EXPECT_EQ(text, QStringLiteral("DLL was NOT loaded - %1: invalid ELF header").arg(path));
#endif
}

TEST(VXHDiffPatch, LibraryFailingTheSelfTestIsRefusedAndReleased) {
  TTestGameFolder folder;
  // This stub loads and links, so the self-test is the only step left to refuse it. The library
  // has to be released even that late.
  folder.InstallDiffLibrary(StubPath("wrong"));
  EXPECT_EQ(ErrorTextOf([&] { TVXHDiffPatch patch(1, nullptr); }),
            QStringLiteral("DLL self-test - Fail"));
  EXPECT_FALSE(LibraryIsLoaded(folder.FilePath(kLibrary)));
}

TEST(VXHDiffPatch, HealthyStartLogsLoadLinksAndSelfTest) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TLogged log;
  {
    // The inner scope ends the adapter's life while the folder and the log are still there to be
    // checked.
    TVXHDiffPatch patch(1, log.Sink());
    EXPECT_TRUE(LibraryIsLoaded(folder.FilePath(kLibrary)));
  }
  EXPECT_FALSE(LibraryIsLoaded(folder.FilePath(kLibrary)));
  // One pattern for each log line, in order: load, four links, then the self-test, which creates a
  // diff and applies it. The self-test data is 28 bytes on both sides; addresses, diff sizes and
  // times vary, so those are matched by their shape.
  const QStringList patterns = {
      QStringLiteral(R"(^Loading "%1"$)").arg(QRegularExpression::escape(kLibrary)),
      R"(^Linked create_single_compressed_diff at "\$[0-9A-F]{8,}"$)",
      R"(^Linked create_single_compressed_diff_stream at "\$[0-9A-F]{8,}"$)",
      R"(^Linked getSingleCompressedDiffInfo at "\$[0-9A-F]{8,}"$)",
      R"(^Linked patch_single_compressed_diff at "\$[0-9A-F]{8,}"$)",
      R"(^Creating diff_stream for 28b <-> 28b$)",
      R"(^  \.\. created \d+b in \d+ms$)",
      R"(^Applying diff for 28b \+ \d+b$)",
      R"(^  \.\. applied \d+b in \d+ms$)",
      R"(^DLL self-test - Ok$)"};
  // The counts must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(log.lines.size(), patterns.size()) << log.lines.join('\n').toStdString();
  for (qsizetype i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(QRegularExpression(patterns[i]).match(log.lines[i]).hasMatch())
        << log.lines[i].toStdString();
}

// Adapters alive together share the loaded library: freeing either one
// leaves it loaded and working for the other, the last one unloads it, and a
// new adapter then loads it again.
TEST(VXHDiffPatch, TwoAdaptersFreedInEitherOrderLeaveTheSurvivorWorking) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  const QString library = folder.FilePath(kLibrary);
  const QByteArray oldData = RandomBytes(200000, 3);
  QByteArray newData = oldData;
  // Five bytes are replaced by five and four are added, so the new data is 200004 bytes long and
  // nearly the same as the old.
  newData.replace(1000, 5, "fresh").append("tail");
  for (const bool firstFreedFirst : {true, false}) {
    auto first = std::make_unique<TVXHDiffPatch>(1, nullptr);
    auto second = std::make_unique<TVXHDiffPatch>(2, nullptr);
    // References pick the roles, so both orders of freeing go through the same steps.
    std::unique_ptr<TVXHDiffPatch>& freed = firstFreedFirst ? first : second;
    std::unique_ptr<TVXHDiffPatch>& survivor = firstFreedFirst ? second : first;
    freed.reset();
    ASSERT_TRUE(LibraryIsLoaded(library)) << firstFreedFirst;
    QByteArray diff;
    survivor->PatchCreate(oldData, newData, diff);
    QByteArray result;
    survivor->PatchApply(oldData, diff, result);
    EXPECT_EQ(result, newData) << firstFreedFirst;
    survivor.reset();
    // Being unloaded here also makes the next round start with a library that has to be loaded
    // afresh.
    EXPECT_FALSE(LibraryIsLoaded(library)) << firstFreedFirst;
  }
  QByteArray diff;
  // Locals are destroyed in reverse order, so this adapter is gone before the folder its library
  // was installed in.
  TVXHDiffPatch again(1, nullptr);
  again.PatchCreate(oldData, newData, diff);
  EXPECT_TRUE(LibraryIsLoaded(library));
}

TEST(VXHDiffPatch, HandsTheLibraryTheDesignValues) {
  TTestGameFolder folder;
  // The diff from this stub holds seven 32-bit words, 28 bytes, that show the arguments it was
  // given, and then 3 more bytes, as many as "new" has.
  folder.InstallDiffLibrary(StubPath("echo"));
  TVXHDiffPatch patch(1, nullptr);
  const struct {
    qsizetype oldSize;
    int32_t blockSize;
  } cases[] = {{59999999, 8}, {60000000, 64}};
  for (const auto& c : cases) {
    QByteArray diff;
    patch.PatchCreate(QByteArray(c.oldSize, 'o'), QByteArrayLiteral("new"), diff);
    // This has to be a fatal check, since the words below are read straight from the buffer.
    ASSERT_EQ(diff.size(), 28 + 3);
    const auto* words = reinterpret_cast<const int32_t*>(diff.constData());
    EXPECT_EQ(words[0], c.blockSize) << c.oldSize;
    EXPECT_EQ(words[1], 262144);                  // patch step memory
    EXPECT_EQ(words[2], 1);                       // threads
    EXPECT_EQ(words[3], 1);                       // search threads
    EXPECT_EQ(words[4] + words[5] + words[6], 3); // the three flags as whole words
  }
}

// Only applying is tested here, against stored results. An adapter that understood nothing but its
// own diffs would pass a round trip and still fail this.
TEST(VXHDiffPatch, AppliesDiffsMadeByHDiffPatch4) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TVXHDiffPatch patch(1, nullptr);
  const struct {
    const char* diff;
    const char* oldFile;
    const char* newFile;
  } cases[] = {{"binary.m.hdiff", "binary.old", "binary.new"},
               {"binary.s64.hdiff", "binary.old", "binary.new"},
               {"text.m.hdiff", "text.old", "text.new"},
               {"text.s64.hdiff", "text.old", "text.new"},
               {"fromempty.m.hdiff", "empty.old", "fromempty.new"}};
  for (const auto& c : cases) {
    const QString dir = QStringLiteral("hdiffpatch/");
    QByteArray result;
    patch.PatchApply(ReadFixture(dir + c.oldFile), ReadFixture(dir + c.diff), result);
    EXPECT_EQ(result, ReadFixture(dir + c.newFile)) << c.diff;
  }
}

TEST(VXHDiffPatch, OwnDiffsRoundTripInTheSharedFormat) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TVXHDiffPatch patch(1, nullptr);
  QByteArray edited = RandomBytes(300000, 11);
  // The last changed byte is at 39 * 7001 = 273039, within the 300000. The 14 bytes inserted
  // afterwards shift all that follows, so matches have to be found at moved positions too.
  for (int i = 0; i < 40; ++i)
    edited[i * 7001] = static_cast<char>(i);
  edited.insert(150000, "inserted bytes");
  const struct {
    QByteArray oldData;
    QByteArray newData;
  } cases[] = {{ReadFixture("hdiffpatch/binary.old"), ReadFixture("hdiffpatch/binary.new")},
               {ReadFixture("hdiffpatch/text.old"), ReadFixture("hdiffpatch/text.new")},
               {QByteArray(), ReadFixture("hdiffpatch/fromempty.new")},
               {ReadFixture("hdiffpatch/text.old"), QByteArray()},
               {RandomBytes(300000, 11), edited}};
  for (const auto& c : cases) {
    QByteArray diff;
    // PatchCreate refuses a diff that is not empty, so each case brings a new one. The prefix
    // below is given with its length, 11, because its last byte is a zero that a plain C string
    // would lose.
    patch.PatchCreate(c.oldData, c.newData, diff);
    // Magic and "no compression", as every HDiffPatch 4.x patcher expects.
    EXPECT_TRUE(diff.startsWith(QByteArray("HDIFFSF20&\0", 11))) << diff.left(16).toStdString();
    QByteArray result;
    patch.PatchApply(c.oldData, diff, result);
    EXPECT_EQ(result, c.newData);
    // PatchTest returns nothing to compare: a mismatch would raise and so fail the test.
    patch.PatchTest(c.oldData, diff, c.newData);
  }
}

TEST(VXHDiffPatch, FailuresCarryTheirTextsAndLeaveTheInstanceUsable) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TVXHDiffPatch patch(1, nullptr);
  const QByteArray oldData = ReadFixture("hdiffpatch/text.old");
  const QByteArray newData = ReadFixture("hdiffpatch/text.new");
  QByteArray diff;
  patch.PatchCreate(oldData, newData, diff);

  // One array serves as the output of both calls, and the check after them shows that a refused
  // output keeps its content.
  QByteArray notEmpty("x");
  EXPECT_EQ(ErrorTextOf([&] { patch.PatchCreate(oldData, newData, notEmpty); }),
            QStringLiteral("Diff stream must be empty (src\\VX_HDiffPatch, line 348)"));
  EXPECT_EQ(ErrorTextOf([&] { patch.PatchApply(oldData, diff, notEmpty); }),
            QStringLiteral("New stream must be empty (src\\VX_HDiffPatch, line 413)"));
  EXPECT_EQ(notEmpty, QByteArray("x"));

  // The same array is used for both failing calls. Had the first one left bytes in it, the second
  // would complain about a new stream that is not empty.
  QByteArray result;
  EXPECT_EQ(ErrorTextOf([&] { patch.PatchApply(oldData, RandomBytes(4096, 5), result); }),
            QStringLiteral("fDLLInfoDiff error - 0"));
  // With only the last 5 bytes gone the diff's header is intact, so the information step passes
  // and the patching itself fails. The code at the end of the text is left open.
  EXPECT_TRUE(ErrorTextOf([&] {
                patch.PatchApply(oldData, diff.left(diff.size() - 5), result);
              }).startsWith(QStringLiteral("fDLLPatchDiff error - ")));

  QByteArray longer = newData + "!";
  EXPECT_EQ(ErrorTextOf([&] { patch.PatchTest(oldData, diff, longer); }),
            QStringLiteral("Size mismatch"));
  QByteArray changed = newData;
  // Flips the lowest bit of one byte in the middle. The length stays the same, so only the
  // comparison of contents can notice.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  EXPECT_EQ(ErrorTextOf([&] { patch.PatchTest(oldData, diff, changed); }),
            QStringLiteral("Contents mismatch"));

  // After six failures the same adapter still has to accept a correct diff.
  patch.PatchTest(oldData, diff, newData);
}

TEST(VXHDiffPatch, InputsAreReadAtAbsolutePositions) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TVXHDiffPatch patch(1, nullptr);
  QByteArray oldData = ReadFixture("hdiffpatch/binary.old");
  QByteArray newData = ReadFixture("hdiffpatch/binary.new");
  QBuffer oldStream(&oldData);
  QBuffer newStream(&newData);
  oldStream.open(QIODevice::ReadOnly);
  newStream.open(QIODevice::ReadOnly);
  // Neither stream is left at its start. Code that read on from the current position would miss
  // the first 100 bytes of the old data, and the result below would differ.
  oldStream.seek(100);
  newStream.seek(oldStream.size() / 2);
  QByteArray diff;
  patch.PatchCreate(oldStream, newStream, diff);
  QByteArray result;
  // Works on the complete old data, so the diff must have been made from all of it.
  patch.PatchApply(oldData, diff, result);
  EXPECT_EQ(result, newData);
}

TEST(VXHDiffPatch, FileFormsMatchTheMemoryFormsWhateverTheThreadCount) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TVXHDiffPatch single(1, nullptr);
  // At least four threads, even on a machine with fewer cores, so the comparison is always between
  // one thread and several.
  TVXHDiffPatch many(std::max(4, QThread::idealThreadCount()), nullptr);
  QByteArray edited = RandomBytes(3000000, 12);
  // The last changed byte is at 399 * 7001 = 2793399, within the 3000000.
  for (int i = 0; i < 400; ++i)
    edited[i * 7001] = static_cast<char>(i);
  edited.insert(1500000, "inserted bytes");
  const struct {
    QByteArray oldData;
    QByteArray newData;
  } cases[] = {{ReadFixture("hdiffpatch/binary.old"), ReadFixture("hdiffpatch/binary.new")},
               {QByteArray(), ReadFixture("hdiffpatch/fromempty.new")},
               {ReadFixture("hdiffpatch/text.old"), QByteArray()},
               {RandomBytes(3000000, 12), edited}};
  for (const auto& c : cases) {
    folder.WriteFile("old.bin", c.oldData);
    folder.WriteFile("new.bin", c.newData);
    // Clears the result of the round before, so that it cannot be taken for this one's. diff.bin
    // is left in place, and creating a patch has to replace it completely for the comparison below
    // to hold.
    QFile::remove(folder.FilePath("out.bin"));
    QByteArray memoryDiff;
    // The diff made in memory with one thread is the reference for the file form with many.
    single.PatchCreate(c.oldData, c.newData, memoryDiff);
    many.PatchCreate(folder.FilePath("old.bin"), folder.FilePath("new.bin"),
                     folder.FilePath("diff.bin"));
    // The same builds always give the same patch, on any machine.
    EXPECT_EQ(folder.ReadFile("diff.bin"), memoryDiff);
    many.PatchApply(folder.FilePath("old.bin"), folder.FilePath("diff.bin"),
                    folder.FilePath("out.bin"));
    EXPECT_EQ(folder.ReadFile("out.bin"), c.newData);
    many.PatchTest(folder.FilePath("old.bin"), folder.FilePath("diff.bin"),
                   folder.FilePath("new.bin"));
  }
}

TEST(VXHDiffPatch, FileTestComparesSizeAndDigest) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TVXHDiffPatch patch(1, nullptr);
  const QByteArray newData = ReadFixture("hdiffpatch/text.new");
  folder.WriteFile("old.bin", ReadFixture("hdiffpatch/text.old"));
  folder.WriteFile("new.bin", newData);
  patch.PatchCreate(folder.FilePath("old.bin"), folder.FilePath("new.bin"),
                    folder.FilePath("diff.bin"));
  QByteArray changed = newData;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  // One byte more and one byte less both stop at the size. The changed byte keeps the size and is
  // left to the digest, and the last case, with an empty error text, must raise nothing.
  const struct {
    QByteArray expected;
    const char* error;
  } cases[] = {{newData + "!", "Size mismatch"},
               {newData.chopped(1), "Size mismatch"},
               {changed, "Contents mismatch"},
               {newData, ""}};
  for (const auto& c : cases) {
    // Only the expected file changes between rounds; the old file and the diff stay as they are.
    folder.WriteFile("expected.bin", c.expected);
    EXPECT_EQ(ErrorTextOf([&] {
                patch.PatchTest(folder.FilePath("old.bin"), folder.FilePath("diff.bin"),
                                folder.FilePath("expected.bin"));
              }),
              QLatin1String(c.error));
  }
}

TEST(VXHDiffPatch, RefusedWritesRaise) {
  TTestGameFolder folder;
  folder.InstallDiffLibrary();
  TVXHDiffPatch patch(1, nullptr);
  // Two unrelated random blocks have next to nothing in common, so the diff has to carry almost
  // all of the new data.
  const QByteArray oldData = RandomBytes(200000, 3);
  const QByteArray newData = RandomBytes(200000, 4);
  QByteArray diff;
  patch.PatchCreate(oldData, newData, diff);
  // QBuffer takes only a pointer to a mutable array. The cast does no harm because the buffer is
  // opened for reading only.
  QBuffer oldStream(const_cast<QByteArray*>(&oldData));
  oldStream.open(QIODevice::ReadOnly);
  QBuffer diffStream(&diff);
  diffStream.open(QIODevice::ReadOnly);
  // The device opens normally and then refuses the data with "no space left", so the failure
  // arises while the patch is being applied.
  QFile full(QStringLiteral("/dev/full"));
  ASSERT_TRUE(full.open(QIODevice::WriteOnly));
  // The write error, with its path and the system's reason, has to come through in place of the
  // general "fDLLPatchDiff error" text.
  EXPECT_EQ(ErrorTextOf([&] { patch.PatchApply(oldStream, diffStream, full); }),
            QStringLiteral("Cannot write file \"/dev/full\". No space left on device"));
}
