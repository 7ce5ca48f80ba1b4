#include "TestSupport.h"
#include "VX_Launcher.h"
#include "VX_PatchScript.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Every entry below the folder: folders end in "/", files show their content.
QStringList TreeOf(const QString& aRoot) {
  QStringList lines;
  QDirIterator it(aRoot, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = QDir(aRoot).relativeFilePath(path);
    lines << (it.fileInfo().isDir() ? name + "/" : name + "=" + ReadWholeFile(path));
  }
  lines.sort();
  return lines;
}

QStringList Sorted(QStringList aLines) {
  aLines.sort();
  return aLines;
}

const QString kOld = QLatin1String(kVXLauncherOldFile);
const QString kNew = QLatin1String(kVXLauncherFile);
const QString kArea = QLatin1String(kVXWorkFolder);

// A folder as the commit finds it: every new file staged in the working folder.
void PreparedWrite(const TTestGameFolder& aGame) {
  aGame.WriteFile("a.txt", "a1");
  aGame.WriteFile(kArea + "/0", "a2");
  aGame.WriteFile("b.txt", "b");
  QDir().mkpath(aGame.FilePath("Old"));
  aGame.WriteFile("Gone/crash.log.txt", "log");
  aGame.WriteFile("Gone/Sub/map.MI", "mi");
  aGame.WriteFile(kArea + "/3", "c");
  aGame.WriteFile(kNew, "L1");
  aGame.WriteFile(kArea + "/4", "L2");
  aGame.WriteFile(kArea + "/5", "Gone is a file now");
}

// The journal of that commit, and what each of its steps does.
const TVXJournal kJournal = {{jaRename, "a.txt", 0},
                             {jaDelete, "b.txt", -1},
                             {jaFolderMake, "New\\", -1},
                             {jaRename, "New\\c.txt", 3},
                             {jaAside, kNew, 4},
                             {jaRename, kNew, 4},
                             {jaFolderDelete, "Old\\", -1},
                             {jaFolderPurge, "Gone\\", -1},
                             {jaRename, "Gone", 5}};

void RenameOver(const TTestGameFolder& aGame, const QString& aFrom, const QString& aTo) {
  QFile::remove(aGame.FilePath(aTo));
  ASSERT_TRUE(QFile::rename(aGame.FilePath(aFrom), aGame.FilePath(aTo)));
}

const std::vector<std::function<void(const TTestGameFolder&)>> kStepsByHand = {
    [](const TTestGameFolder& g) { RenameOver(g, kArea + "/0", "a.txt"); },
    [](const TTestGameFolder& g) { QFile::remove(g.FilePath("b.txt")); },
    [](const TTestGameFolder& g) { QDir().mkpath(g.FilePath("New")); },
    [](const TTestGameFolder& g) { RenameOver(g, kArea + "/3", "New/c.txt"); },
    [](const TTestGameFolder& g) { FileSetAside(g.FilePath(kNew), g.FilePath(kOld)); },
    [](const TTestGameFolder& g) { RenameOver(g, kArea + "/4", kNew); },
    [](const TTestGameFolder& g) { QDir().rmdir(g.FilePath("Old")); },
    [](const TTestGameFolder& g) { QDir(g.FilePath("Gone")).removeRecursively(); },
    [](const TTestGameFolder& g) { RenameOver(g, kArea + "/5", "Gone"); },
};

const QStringList kCommitted = Sorted({kArea + "/", "Gone=Gone is a file now", "New/",
                                       "New/c.txt=c", "a.txt=a2", kNew + "=L2", kOld + "=L1"});

} // namespace

// Cut after any number of its steps, the journal is carried to the same end
// at the next start, and once more changes nothing.
TEST(VXWorkArea, ReplayFinishesFromEveryCut) {
  ASSERT_EQ(kStepsByHand.size(), static_cast<size_t>(kJournal.size()));
  for (size_t cut = 0; cut <= kStepsByHand.size(); ++cut) {
    SCOPED_TRACE(cut);
    TTestGameFolder game;
    PreparedWrite(game);
    const TVXWorkArea area(game.Path());
    area.JournalWrite(kJournal);
    for (size_t i = 0; i < cut; ++i)
      kStepsByHand[i](game);

    TVXWorkArea again(game.Path());
    EXPECT_TRUE(again.Recover());
    EXPECT_EQ(TreeOf(game.Path()), kCommitted);
    EXPECT_FALSE(again.Recover());
    EXPECT_EQ(TreeOf(game.Path()), kCommitted);
  }
}

// Names travel through the journal as they are, whatever they hold.
TEST(VXWorkArea, NamesRoundTripThroughTheJournal) {
  TTestGameFolder game;
  const TVXWorkArea area(game.Path());
  TVXWorkArea(game.Path()).Recover();
  const QStringList names = {"a%09b.txt", "Über\\x y.txt", "100%.txt", "p\\q%5Cr"};
  TVXJournal steps;
  for (int32_t i = 0; i < names.size(); ++i) {
    game.WriteFile(kArea + "/" + QString::number(i), names[i].toUtf8());
    steps.append({jaRename, names[i], i});
  }
  steps.prepend({jaFolderMake, "p\\", -1});
  steps.prepend({jaFolderMake, "Über\\", -1});
  area.JournalWrite(steps);
  TVXWorkArea(game.Path()).Recover();
  EXPECT_EQ(TreeOf(game.Path()),
            Sorted({kArea + "/", "a%09b.txt=a%09b.txt", "Über/", "Über/x y.txt=Über\\x y.txt",
                    "100%.txt=100%.txt", "p/", "p/q%5Cr=p\\q%5Cr"}));
}

// Without a journal in place the prepare never ended: the working folder is
// emptied but for the release floor, the game folder stays as it was.
TEST(VXWorkArea, StagedFilesWithoutJournalAreRemoved) {
  TTestGameFolder game;
  PreparedWrite(game);
  game.WriteFile(kArea + "/release-seen", "7\n");
  game.WriteFile(kArea + "/journal.tmp", "rename\t0\ta.t");
  game.WriteFile(kArea + "/download", "PK");
  game.WriteFile(kArea + "/sub/x", "x");
  const QStringList before = TreeOf(game.Path());

  EXPECT_FALSE(TVXWorkArea(game.Path()).Recover());
  QStringList expected;
  for (const QString& line : before)
    if (!line.startsWith(kArea + "/") || line == kArea + "/" ||
        line.startsWith(kArea + "/release-seen"))
      expected << line;
  EXPECT_EQ(TreeOf(game.Path()), expected);
}

// A journal on disk is input like any patch: one that names what no patch
// may name, or that is not a whole journal, is refused whole and nothing is
// done, inside the game folder or beside it.
TEST(VXWorkArea, HostileJournalIsRefusedWhole) {
  const QString refused = "is refused: unsafe file name";
  const struct {
    QByteArray journal;
    QString error; // after "Update journal "<path>" "
  } cases[] = {
      {"rename\t0\t..%5Coutside%5Cpwned\nend", refused + " (..\\outside\\pwned)"},
      {"rename\t0\t../outside/pwned\nend", refused + " (../outside/pwned)"},
      {"rename\t0\t%2Fabs\nend", refused + " (/abs)"},
      {"rename\t0\tFernvale.exe%09..%5Cescaped\nend", refused + " (Fernvale.exe\\x09..\\escaped)"},
      {"delete\tsave.dat%0Ax\nend", refused + " (save.dat\\x0ax)"},
      {"rename\t0\t.UPDATER%5Cjournal\nend", refused + " (.UPDATER\\journal)"},
      {"mkdir\tdir\nend", refused + " (dir)"},
      {"rename\t0\tdir%5C\nend", refused + " (dir\\)"},
      {"delete\tFernvale.exe\nrmdir\t..%5C\nend", refused + " (..\\)"},
      {"rename\t0\tFernvale.exe", "is damaged"},
      {"rename\t-1\tFernvale.exe\nend", "is damaged"},
      {"rename\t0x1\tFernvale.exe\nend", "is damaged"},
      {"rename\tFernvale.exe\nend", "is damaged"},
      {"unlink\tFernvale.exe\nend", "is damaged"},
      {"delete\tFernvale.exe\textra\nend", "is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal.toStdString());
    QTemporaryDir sandbox;
    ASSERT_TRUE(QDir().mkpath(sandbox.filePath("game/" + kArea)));
    ASSERT_TRUE(QDir().mkpath(sandbox.filePath("outside")));
    const auto write = [&](const QString& aName, const QByteArray& aData) {
      QFile file(sandbox.filePath(aName));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(aData);
    };
    write("game/Fernvale.exe", "game");
    write("game/save.dat", "save");
    write("game/" + kArea + "/0", "payload");
    write("game/" + kArea + "/journal", c.journal);
    const QStringList before = TreeOf(sandbox.path());

    TVXWorkArea area(sandbox.filePath("game"));
    EXPECT_EQ(
        ErrorTextOf([&] { area.Recover(); }),
        QStringLiteral("Update journal \"%1\" ").arg(QDir::toNativeSeparators(area.JournalPath())) +
            c.error);
    EXPECT_EQ(TreeOf(sandbox.path()), before);
  }
}

// A game folder last updated before the working folder existed: its journal
// is finished once, and staged files of a prepare cut short are removed once;
// a game file that only bears such a name is the game's own.
TEST(VXWorkArea, LegacyLayoutIsRecoveredOnce) {
  TTestGameFolder game;
  game.WriteFile("a.txt", "a1");
  game.WriteFile("a.txt.update-new", "a2");
  game.WriteFile("Data/x.update-new", "half written");
  game.WriteFile("update.download", "PK");
  game.WriteFile("update.journal", "rename\ta.txt.update-new\ta.txt\nend");
  EXPECT_TRUE(TVXWorkArea(game.Path()).Recover());
  EXPECT_EQ(TreeOf(game.Path()), Sorted({kArea + "/", "Data/", "a.txt=a2"}));

  // From now on those names are the game's like any other.
  game.WriteFile("update.journal", "rename\tb.update-new\tb\nend");
  game.WriteFile("b.update-new", "b");
  game.WriteFile("update.download", "game data");
  const QStringList kept = TreeOf(game.Path());
  EXPECT_FALSE(TVXWorkArea(game.Path()).Recover());
  EXPECT_EQ(TreeOf(game.Path()), kept);
}

TEST(VXWorkArea, LegacyFileThatIsNoJournalIsLeftAlone) {
  for (const QByteArray& text :
       {QByteArray("my notes"), QByteArray("rename\tpayload\t../outside/pwned\nend"),
        QByteArray("rename\tx.update-new\ty\nend")}) {
    SCOPED_TRACE(text.toStdString());
    TTestGameFolder game;
    game.WriteFile("update.journal", text);
    game.WriteFile("x.update-new", "x");
    EXPECT_FALSE(TVXWorkArea(game.Path()).Recover());
    EXPECT_EQ(TreeOf(game.Path()),
              Sorted({kArea + "/", "update.journal=" + text, "x.update-new=x"}));
  }
}

// A download cut short stays with a whole record, to be resumed; without
// one (or with one cut short by a kill) it goes, and so does a lone record.
TEST(VXWorkArea, ADownloadStaysOnlyWithItsRecord) {
  const TVXDownloadRecord record{QStringLiteral("http://127.0.0.1:8080/files/a b.zip"), 5000,
                                 QByteArray(32, 'x'), "\"1f-2a\""};
  const struct {
    const char* name;
    bool download;
    const char* recordText; // nullptr: the record as written; "": none
    bool kept;
  } cases[] = {
      {"download and record", true, nullptr, true},
      {"download alone", true, "", false},
      {"record cut short", true, "{\"url\":\"http://127.0.0.1:8080/fi", false},
      {"record without a validator", true, "{\"url\":\"http://x/a.zip\",\"size\":5}", false},
      {"record alone", false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTestGameFolder game;
    TVXWorkArea area(game.Path());
    area.Recover();
    if (c.download)
      game.WriteFile(kArea + "/download", "PK\3\4 part");
    if (c.recordText == nullptr)
      area.DownloadRecordWrite(record);
    else if (*c.recordText != '\0')
      game.WriteFile(kArea + "/download.record", c.recordText);
    EXPECT_FALSE(area.Recover());
    EXPECT_EQ(QFileInfo::exists(area.DownloadPath()), c.kept);
    EXPECT_EQ(QFileInfo::exists(area.DownloadRecordPath()), c.kept);
    const std::optional<TVXDownloadRecord> read = area.DownloadRecordRead();
    EXPECT_EQ(read.has_value(), c.kept);
    if (read) {
      EXPECT_TRUE(*read == record);
    }
  }
}
