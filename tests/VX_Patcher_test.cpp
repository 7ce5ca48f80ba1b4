/*
 * Checks the text form of patch operations, the loading and saving of patch scripts, and the
 * recovery of a half-finished commit from its journal. The operation and script tests share one
 * sample, held both as objects and as exact lines, so either side can be compared with the other.
 * The journal tests build a small game folder, carry out part of a commit by hand, then let
 * TVXPatcher::JournalRecover finish or clean up and compare the whole folder tree. The journal
 * text, the prepared folder and the manual steps describe the same commit and have to be changed
 * together.
 */
#include "TestSupport.h"
#include "VX_Launcher.h"
#include "VX_Patcher.h"
#include "VX_Utils.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringEncoder>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TVXPatchOperation, outside the anonymous one. Failed comparisons then print the fields
// instead of raw bytes.
void PrintTo(const TVXPatchOperation& aOperation, std::ostream* aOut) {
  *aOut << "{" << static_cast<int>(aOperation.Act) << ", \""
        << aOperation.FilenameFrom.toStdString() << "\", \""
        << aOperation.FilenameFromHash.toStdString() << "\", \""
        << aOperation.FilenameTo.toStdString() << "\", \""
        << aOperation.FilenameToHash.toStdString() << "\"}";
}

namespace {

const QString kHashOld = "0123456789abcdef0123456789abcdef";
const QString kHashNew = "fedcba9876543210fedcba9876543210";

// Loads a script from memory. An error during loading would lose the partly filled script, so
// tests that inspect what was read before a failure use their own stream.
TVXPatchScript ScriptFromBytes(const QByteArray& aBytes) {
  // QBuffer needs a pointer to a non-const array that outlives it, hence the local copy.
  QByteArray data = aBytes;
  QBuffer stream(&data);
  stream.open(QIODevice::ReadOnly);
  TVXPatchScript script;
  script.LoadFromStream(stream);
  return script;
}

// The three operations of the sample script, and their lines.
const TVXPatchOperation kSample[] = {
    TVXPatchOperation::NewDelete("Data\\Old file.txt", kHashOld),
    TVXPatchOperation::NewAdd("Data\\Über\\"),
    TVXPatchOperation::NewPatch("Fernvale.exe", kHashOld, "Fernvale.exe.patch", kHashNew)};
// Same order as kSample, index by index. The action word is padded so that the first colon follows
// eight characters, and empty fields keep their separators, so the spaces at the line ends count.
// The Ü is stored as UTF-8: loading tests use these bytes directly, the others decode them first.
const char* const kSampleLines[] = {
    "del     :  Data\\Old file.txt  :  0123456789abcdef0123456789abcdef  :    :  ",
    "add     :    :    :  Data\\Über\\  :  ",
    "patch   :  Fernvale.exe  :  0123456789abcdef0123456789abcdef  :  Fernvale.exe.patch  :  "
    "fedcba9876543210fedcba9876543210"};

} // namespace

TEST(VXPatcherOperation, LinesOfEveryActionRoundTrip) {
  const struct {
    TVXPatchOperation operation;
    const char* line;
  } cases[] = {
      {kSample[0], kSampleLines[0]},
      {kSample[1], kSampleLines[1]},
      {kSample[2], kSampleLines[2]},
      {TVXPatchOperation::NewAdd("Data\\Maps\\x.map"),
       "add     :    :    :  Data\\Maps\\x.map  :  "},
      {TVXPatchOperation::NewDelete("Old\\", ""), "del     :  Old\\  :    :    :  "},
      {TVXPatchOperation::NewPatch("a b.txt", kHashOld, "a b.txt.patch", ""),
       "patch   :  a b.txt  :  0123456789abcdef0123456789abcdef  :  a b.txt.patch  :  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.operation.ToLine(), QString::fromUtf8(c.line));
    // Parses what ToLine produced rather than the literal, so both directions must agree even on
    // trailing empty fields.
    EXPECT_EQ(TVXPatchOperation::NewFromLine(c.operation.ToLine()), c.operation) << c.line;
  }
}

TEST(VXPatcherOperation, LinesWrittenByHand) {
  // Spaces, tabs and a stray carriage return around a field are dropped, while those inside it
  // stay, as in "a  b.txt". The action word ignores case but the hashes keep theirs. Missing
  // fields become empty: "aDD" has no colon at all and still gives an add with an empty name.
  const struct {
    const char* line;
    TVXPatchOperation operation;
  } cases[] = {
      {"\tpatch\t:\t a.txt \t:  H1 :a.txt.patch:   h2  \t\r",
       TVXPatchOperation::NewPatch("a.txt", "H1", "a.txt.patch", "h2")},
      {"PATCH:My Docs\\a  b.txt:h::",
       TVXPatchOperation::NewPatch("My Docs\\a  b.txt", "h", "", "")},
      {"Del : x.txt : h", TVXPatchOperation::NewDelete("x.txt", "h")},
      {"aDD", TVXPatchOperation::NewAdd("")},
      // Three colons: the fourth field runs to the end of the line.
      {"add : : : new file.txt", TVXPatchOperation::NewAdd("new file.txt")},
      // Colons after the fourth belong to the last field.
      {"patch:a:b:c:d:e", TVXPatchOperation::NewPatch("a", "b", "c", "d:e")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TVXPatchOperation::NewFromLine(QString::fromUtf8(c.line)), c.operation) << c.line;
}

TEST(VXPatcherOperation, UnknownActionWords) {
  // The word is trimmed but otherwise reported as written: " \tDelete : a" gives "Delete", which
  // fails because only the whole word "del" matches. A space within the word is not skipped
  // either, so "ad d" is not "add".
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"update  :  a  :  b  :  c  :  d", "Unexpected TVXPatchAction = \"update\""},
      {" \tDelete : a", "Unexpected TVXPatchAction = \"Delete\""},
      {"", "Unexpected TVXPatchAction = \"\""},
      {"   :  a  :  b  :  c  :  d", "Unexpected TVXPatchAction = \"\""},
      {"ad d : a", "Unexpected TVXPatchAction = \"ad d\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorTextOf([&] { TVXPatchOperation::NewFromLine(QString::fromUtf8(c.line)); }),
              QString::fromUtf8(c.error));
}

TEST(VXPatcherOperation, ActionWords) {
  EXPECT_EQ(ActionFromText("add"), paAdd);
  EXPECT_EQ(ActionFromText("DEL"), paDelete);
  EXPECT_EQ(ActionFromText("PaTcH"), paPatch);
}

TEST(VXPatcherScript, LoadsEncodingsAndLineEnds) {
  const QByteArray lines[] = {QByteArray(kSampleLines[0]), QByteArray(kSampleLines[1]),
                              QByteArray(kSampleLines[2])};
  // Encodes the sample with a leading byte order mark, which is what tells the loader the byte
  // order. There is no line break at the end.
  const auto utf16 = [&](QStringConverter::Encoding aEncoding) {
    QStringEncoder encoder(aEncoding, QStringConverter::Flag::WriteBom);
    return QByteArray(encoder(QString::fromUtf8(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2])));
  };
  const struct {
    const char* name;
    QByteArray text;
  } cases[] = {
      {"CR LF", lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n"},
      {"LF, no break at the end", lines[0] + "\n" + lines[1] + "\n" + lines[2]},
      {"CR", lines[0] + "\r" + lines[1] + "\r" + lines[2] + "\r"},
      {"mixed", lines[0] + "\n" + lines[1] + "\r" + lines[2] + "\r\n"},
      {"UTF-8 mark", "\xEF\xBB\xBF" + lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n"},
      {"UTF-16 LE mark", utf16(QStringConverter::Utf16LE)},
      {"UTF-16 BE mark", utf16(QStringConverter::Utf16BE)},
  };
  for (const auto& c : cases) {
    const TVXPatchScript script = ScriptFromBytes(c.text);
    // Stops the test here on a wrong count, because at() below must not be called with an index
    // past the end.
    ASSERT_EQ(script.size(), 3) << c.name;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(script.at(i), kSample[i]) << c.name << " " << i;
  }
  // No bytes means no lines, so this is an empty script and not the error that an empty line
  // between two others causes.
  EXPECT_TRUE(ScriptFromBytes("").isEmpty());
}

TEST(VXPatcherScript, LoadReadsFromStreamPositionAndAppends) {
  QByteArray data = "skipped\r\n" + QByteArray(kSampleLines[1]) + "\r\n";
  QBuffer stream(&data);
  stream.open(QIODevice::ReadOnly);
  TVXPatchScript script;
  // "skipped\r\n" is 7 + 2 = 9 bytes, so reading starts at the add line. Had the loader rewound
  // the stream, the word "skipped" would raise an error.
  stream.seek(9);
  script.LoadFromStream(stream);
  // Going back to the same line shows that a second load keeps the earlier operations and does not
  // merge duplicates.
  stream.seek(9);
  script.LoadFromStream(stream);
  ASSERT_EQ(script.size(), 2);
  EXPECT_EQ(script.at(0), kSample[1]);
  EXPECT_EQ(script.at(1), kSample[1]);
}

TEST(VXPatcherScript, LoadStopsAtFirstBadLine) {
  // In both cases a good line comes first and another good one follows the bad one. Exactly one
  // operation may remain: what was read before the error is kept, and nothing after it is added.
  const struct {
    const char* name;
    QByteArray text;
    const char* error;
  } cases[] = {
      {"unknown word", QByteArray(kSampleLines[0]) + "\r\nupdate : a\r\n" + kSampleLines[1],
       "Unexpected TVXPatchAction = \"update\""},
      {"empty line", QByteArray(kSampleLines[0]) + "\r\n\r\n" + kSampleLines[1],
       "Unexpected TVXPatchAction = \"\""},
  };
  for (const auto& c : cases) {
    QByteArray data = c.text;
    QBuffer stream(&data);
    stream.open(QIODevice::ReadOnly);
    TVXPatchScript script;
    EXPECT_EQ(ErrorTextOf([&] { script.LoadFromStream(stream); }), QString::fromUtf8(c.error))
        << c.name;
    ASSERT_EQ(script.size(), 1) << c.name;
    EXPECT_EQ(script.at(0), kSample[0]) << c.name;
  }
}

TEST(VXPatcherScript, SavesLinesWithCrLfAndNoMark) {
  TTestGameFolder folder;
  // The old content is longer than the saved script, so any x left behind it would show that the
  // file was not truncated.
  folder.WriteFile("script", QByteArray(1000, 'x'));
  TVXPatchScript script;
  for (const TVXPatchOperation& operation : kSample)
    script.append(operation);
  script.SaveToFile(folder.FilePath("script"));
  const QByteArray expected =
      QByteArray(kSampleLines[0]) + "\r\n" + kSampleLines[1] + "\r\n" + kSampleLines[2] + "\r\n";
  EXPECT_EQ(folder.ReadFile("script"), expected);

  QFile file(folder.FilePath("script"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  TVXPatchScript loaded;
  loaded.LoadFromStream(file);
  EXPECT_EQ(loaded, script);

  // An empty script still replaces the file, leaving it with zero bytes.
  TVXPatchScript().SaveToFile(folder.FilePath("script"));
  EXPECT_EQ(folder.ReadFile("script"), QByteArray());
}

// A script that does not reach the disk whole is an error, also when only the
// final flush fails.
TEST(VXPatcherScript, SaveFailures) {
  TTestGameFolder folder;
  TVXPatchScript script;
  for (const TVXPatchOperation& operation : kSample)
    script.append(operation);
  // The first path fails on opening, since its folder does not exist. The second is a Linux device
  // that opens normally but refuses the data with "no space left", so the failure appears only on
  // writing.
  const struct {
    QString path;
    QString error;
  } cases[] = {
      {folder.FilePath("missing/script"),
       QStringLiteral("Cannot open file \"%1\". No such file or directory")
           .arg(folder.FilePath("missing/script"))},
      {"/dev/full", "Cannot write file \"/dev/full\". No space left on device"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorTextOf([&] { script.SaveToFile(c.path); }), c.error) << c.path.toStdString();
}

TEST(VXPatcherScript, ContainsFileDeleteComparesExactly) {
  TVXPatchScript script;
  // An empty script contains no deletes.
  EXPECT_FALSE(script.ContainsFileDelete("Data\\a.txt"));
  script.append(TVXPatchOperation::NewDelete("Data\\a.txt", kHashOld));
  script.append(TVXPatchOperation::NewPatch("Data\\b.txt", kHashOld, "Data\\b.txt.patch", ""));
  script.append(TVXPatchOperation::NewAdd("Data\\c.txt"));
  script.append(TVXPatchOperation::NewDelete("Old\\", ""));
  // Letter case, the kind of slash and a trailing backslash all matter: "Old\\" is found, "Old" is
  // not. Names that occur only in a patch or an add do not count.
  const struct {
    const char* name;
    bool contained;
  } cases[] = {{"Data\\a.txt", true},  {"data\\a.txt", false}, {"Data/a.txt", false},
               {"Data\\b.txt", false}, {"Data\\c.txt", false}, {"Old\\", true},
               {"Old", false}};
  for (const auto& c : cases)
    EXPECT_EQ(script.ContainsFileDelete(c.name), c.contained) << c.name;
}

// ---- Journal ----

namespace {

// Every entry below the folder: folders end in "/", files show their content.
QStringList TreeOf(const QString& aRoot) {
  QStringList lines;
  // Hidden and system entries are included so that leftovers of a recovery cannot go unnoticed.
  QDirIterator it(aRoot, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = QDir(aRoot).relativeFilePath(path);
    lines << (it.fileInfo().isDir() ? name + "/" : name + "=" + ReadWholeFile(path));
  }
  // The iterator promises no order, so the lines are sorted; expected lists have to be sorted the
  // same way before comparing.
  lines.sort();
  return lines;
}

// kJournal is built from these at start-up. Objects at namespace scope are initialised in order of
// definition within a file, so these must stay above it.
const QString kOld = QLatin1String(kVXLauncherOldFile);
const QString kNew = QLatin1String(kVXLauncherFile);
const QString kStage = QLatin1String(kVXStagingSuffix);

// A folder as the commit finds it: every new file staged beside its target.
void PreparedWrite(const TTestGameFolder& aGame) {
  // The digits tell versions apart: a1 and L1 are the present contents, a2 and L2 the staged ones.
  // b.txt and the empty folder Old are there to be deleted, and New/c.txt has no earlier version.
  aGame.WriteFile("a.txt", "a1");
  aGame.WriteFile("a.txt" + kStage, "a2");
  aGame.WriteFile("b.txt", "b");
  QDir().mkpath(aGame.FilePath("Old"));
  QDir().mkpath(aGame.FilePath("New"));
  aGame.WriteFile("New/c.txt" + kStage, "c");
  aGame.WriteFile(kNew, "L1");
  aGame.WriteFile(kNew + kStage, "L2");
}

// The journal of that commit, and what each of its steps does.
const QByteArray kJournal = "rename\ta.txt" + kStage.toUtf8() +
                            "\ta.txt\n"
                            "delete\tb.txt\n"
                            "mkdir\tNew/\n"
                            "rename\tNew/c.txt" +
                            kStage.toUtf8() +
                            "\tNew/c.txt\n"
                            "aside\t" +
                            kNew.toUtf8() + "\t" + kOld.toUtf8() + "\nrename\t" + kNew.toUtf8() +
                            kStage.toUtf8() + "\t" + kNew.toUtf8() +
                            "\n"
                            "rmdir\tOld/\n"
                            "end";

// QFile::rename does not overwrite, so the target is removed first; a missing target, as with
// New/c.txt, is fine. The ASSERT leaves only this helper, and the calling test goes on.
void RenameOver(const TTestGameFolder& aGame, const QString& aFrom, const QString& aTo) {
  QFile::remove(aGame.FilePath(aTo));
  ASSERT_TRUE(QFile::rename(aGame.FilePath(aFrom), aGame.FilePath(aTo)));
}

// One entry for each journal line before "end", in the same order. The mkdir entry does nothing
// because PreparedWrite already made New to hold the staged file.
const std::vector<std::function<void(const TTestGameFolder&)>> kStepsByHand = {
    [](const TTestGameFolder& g) { RenameOver(g, "a.txt" + kStage, "a.txt"); },
    [](const TTestGameFolder& g) { QFile::remove(g.FilePath("b.txt")); },
    [](const TTestGameFolder&) {},
    [](const TTestGameFolder& g) { RenameOver(g, "New/c.txt" + kStage, "New/c.txt"); },
    [](const TTestGameFolder& g) { FileSetAside(g.FilePath(kNew), g.FilePath(kOld)); },
    [](const TTestGameFolder& g) { RenameOver(g, kNew + kStage, kNew); },
    [](const TTestGameFolder& g) { QDir().rmdir(g.FilePath("Old")); },
};

} // namespace

// Cut after any number of its steps, the journal is carried to the same end
// at the next start, and once more changes nothing.
TEST(VXPatcherJournal, ReplayFinishesFromEveryCut) {
  // The tree lists neither the journal nor staged files, so recovery has to remove them too. The
  // old launcher content L1 must survive under kOld.
  QStringList expected = {"New/", "New/c.txt=c", "a.txt=a2", kNew + "=L2", kOld + "=L1"};
  expected.sort();
  // The upper bound is included: with seven steps the cuts run from 0, nothing done, to 7,
  // everything done but the journal still present. At cut 6 the launcher is already L2 and L1 lies
  // aside; repeating the aside step blindly would put L2 over L1, which the expected tree would
  // reveal.
  for (size_t cut = 0; cut <= kStepsByHand.size(); ++cut) {
    TTestGameFolder game;
    PreparedWrite(game);
    for (size_t i = 0; i < cut; ++i)
      kStepsByHand[i](game);
    // Holds the full list whatever the cut, so recovery must find out from the folder itself which
    // steps are already done.
    game.WriteFile(QLatin1String(kVXJournalFile), kJournal);

    EXPECT_TRUE(TVXPatcher::JournalRecover(game.Path())) << cut;
    EXPECT_EQ(TreeOf(game.Path()), expected) << cut;
    // The first call consumed the journal, so this one has nothing to finish and returns false.
    EXPECT_FALSE(TVXPatcher::JournalRecover(game.Path())) << cut;
    EXPECT_EQ(TreeOf(game.Path()), expected) << cut;
  }
}

// Without a journal in place the prepare never ended: its staged files and
// the half-written journal go, the rest stays as it was.
TEST(VXPatcherJournal, StagedFilesWithoutJournalAreRemoved) {
  TTestGameFolder game;
  PreparedWrite(game);
  // The first 20 bytes under the temporary name stand for a journal whose writing was interrupted.
  // It must be discarded, not replayed.
  game.WriteFile(QLatin1String(kVXJournalFile) + ".tmp", kJournal.left(20));
  game.WriteFile(QLatin1String(kVXDownloadFile), "PK");

  EXPECT_FALSE(TVXPatcher::JournalRecover(game.Path()));
  // The downloaded file is gone as well. The folder New stays although it is now empty, and a.txt,
  // b.txt and the launcher keep their old contents because no step was carried out.
  QStringList expected = {"New/", "Old/", "a.txt=a1", "b.txt=b", kNew + "=L1"};
  expected.sort();
  EXPECT_EQ(TreeOf(game.Path()), expected);
}
