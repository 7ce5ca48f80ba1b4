// The real window on the offscreen platform, in each of its modes.
#include "Form_Main.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "VX_Launcher.h"
#include "VX_Patcher.h"
#include "VX_WorkArea.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

namespace {

// An empty log still gives a list of one empty string, so callers may take last() before a line
// has been logged.
QStringList LogLines(const TForm1& aForm) {
  return aForm.meLog->toPlainText().split(QLatin1Char('\n'));
}

// The message box the window opened last, or null.
QMessageBox* OpenMessageBox() {
  // A box that was closed but not yet deleted is still among the top-level widgets, so visibility
  // decides whether it counts as open.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
      return box;
  return nullptr;
}

// The widget list is a copy, so closing boxes while walking it is fine. Events queued by the
// closing are handled before the test goes on, and a later OpenMessageBox() then finds a box of
// its own step and not this one.
void CloseMessageBoxes() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget))
      box->close();
  QCoreApplication::processEvents();
}

// An address where nothing listens: a port taken and given back.
QString UnreachableAddress() {
  // Port 0 lets the system pick a free port. The number has to be read before close(), after which
  // serverPort() gives 0. A request to the closed loopback port is refused at once instead of
  // running into a timeout, and the ServerUnreachable case expects exactly that error text.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return QStringLiteral("http://127.0.0.1:%1/index.php/apps/reruvudevize/api/1.0/").arg(port);
}

// Two log lines joined by a line feed: the outcome table splits them, while the unreadable
// "version" test compares the log with the whole text.
const QString kUnknownVersionText =
    QStringLiteral("There is no information on the server about your game version.\n"
                   "You may need to download full game version from the website or Discord");
const QString kServerErrorText = QStringLiteral(
    "You may need to retry or check and download full game version from the website or Discord");
// This test build has no release keys.
const QString kUncheckedText = QStringLiteral(
    "Releases are not checked for a signature: this launcher was built without release keys");

// Counts the events of one type that reach an object while the counter lives.
class TEventCounter : public QObject {
public:
  // The count belongs to the caller and is held by reference, so it must outlive the counter. Qt
  // drops the event filter by itself when the counter is destroyed.
  TEventCounter(QObject* aWatched, QEvent::Type aType, int& aCount) : fType(aType), fCount(aCount) {
    aWatched->installEventFilter(this);
  }

protected:
  // The base class returns false, which passes the event on: a counted paint still reaches the
  // widget and is carried out.
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override {
    if (aEvent->type() == fType)
      ++fCount;
    return QObject::eventFilter(aWatched, aEvent);
  }

private:
  QEvent::Type fType;
  int& fCount;
};

} // namespace

// Pins the fixed layout pixel by pixel. The address leads nowhere because nothing checked here
// depends on an answer from the server.
TEST(FormMain, LayoutOfTheLauncherScreen) {
  TTestGameFolder game;
  TForm1 form({QStringLiteral("Launcher")}, UnreachableAddress());
  EXPECT_EQ(form.size(), QSize(625, 442));
  EXPECT_EQ(form.minimumSize(), form.maximumSize()); // fixed frame
  form.show();
  // Integer centres of a window and a screen can differ by a pixel through rounding. The Manhattan
  // length adds both axes, so an offset of (1, 0) passes while (1, 1) gives 2 and fails.
  const QPoint offCentre = form.frameGeometry().center() - form.screen()->geometry().center();
  EXPECT_LE(offCentre.manhattanLength(), 1) << offCentre.x() << ", " << offCentre.y();
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Fernvale Alpha launcher"));
  EXPECT_EQ(form.btnLaunch->geometry(), QRect(496, 384, 113, 41));
  EXPECT_EQ(form.btnVersionCheck->geometry(), QRect(16, 384, 113, 41));
  EXPECT_EQ(form.btnUpdate->geometry(), QRect(136, 384, 113, 41));
  EXPECT_EQ(form.btnRepair->geometry(), QRect(256, 384, 113, 41));
  EXPECT_EQ(form.btnRepair->text(), QStringLiteral("Repair"));
  EXPECT_EQ(form.pbProgress->geometry(), QRect(376, 384, 113, 25));
  EXPECT_EQ(form.meLog->geometry(), QRect(16, 264, 593, 105));
  EXPECT_EQ(form.lbVersion->geometry(), QRect(16, 232, 593, 25));
  EXPECT_EQ(form.btnLaunch->text(), QStringLiteral("Play!"));
  EXPECT_TRUE(form.btnLaunch->font().bold());
  EXPECT_TRUE(form.meLog->isReadOnly());
  EXPECT_FALSE(form.imgFV->isHidden());
  EXPECT_TRUE(form.imgVXR->isHidden());
  EXPECT_FALSE(form.imgFV->pixmap().isNull());
  EXPECT_EQ(form.pbProgress->maximum(), 100);
  // The Tab key goes from "Play!" to "Version check", although "Play!" stands at the right end of
  // the row.
  EXPECT_EQ(form.btnLaunch->nextInFocusChain(), form.btnVersionCheck);
}

struct TOutcomeCase;
// Declared ahead of the struct's use as a test parameter, so that GoogleTest finds it by
// argument-dependent lookup and names the case in messages instead of dumping the bytes of the
// struct.
void PrintTo(const TOutcomeCase& aCase, std::ostream* aStream);

// One start of the launcher: what lies in the game folder and on the server, and what the window
// must show once its version check has ended.
struct TOutcomeCase {
  const char* name;
  const char* installed; // contents of "version", or null for none
  // Names of archives put in the folder the test server serves, 1500 bytes each.
  QStringList serverFiles;
  // Names of files put in the game folder itself, 2500 bytes each. An archive here can take part
  // in the update just as one on the server can.
  QStringList localFiles;
  // False points the window at an address where nothing listens; the test server is started all
  // the same but is not asked.
  bool serverUp;
  // Compared right after construction, before an answer can have been handled.
  QString label;
  // The complete log in order: an additional, absent or reordered line fails the case.
  QStringList log;
  bool updateEnabled;
};

void PrintTo(const TOutcomeCase& aCase, std::ostream* aStream) {
  *aStream << aCase.name;
}

class FormMainOutcome : public ::testing::TestWithParam<TOutcomeCase> {};

// The constructor of the window starts the version check, so the folders are filled and the server
// is running before the window is made. The server is also declared first, and so outlives the
// window that talks to it.
TEST_P(FormMainOutcome, LabelLogAndButtons) {
  const TOutcomeCase& c = GetParam();
  TTestGameFolder game;
  QTemporaryDir archives;
  for (const QString& name : c.serverFiles) {
    QFile file(archives.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The size shows up in the log: ChainOfPatches expects "2kb" for this 1500-byte archive and
    // also for the local one of 2500 bytes. That fits units of 1000 bytes with halves rounded to
    // the even number: 1.5 and 2.5 both give 2.
    file.write(QByteArray(1500, 'z'));
  }
  for (const QString& name : c.localFiles)
    game.WriteFile(name, QByteArray(2500, 'l'));
  // Null means no "version" file at all, which is a different state from a file with empty
  // contents.
  if (c.installed)
    game.WriteFile(QStringLiteral("version"), c.installed);
  TTestServer server(archives.path());

  TForm1 form({QStringLiteral("Launcher")},
              c.serverUp ? server.ApiAddress() : UnreachableAddress());
  // Read before the wait below, so the label has to come from the local "version" file during
  // construction and not from the server's answer.
  EXPECT_EQ(form.lbVersion->text(), c.label);
  // The button is disabled while a check runs, so its being enabled again marks the end of the
  // check and the point where the log is complete.
  ASSERT_TRUE(WaitUntil([&] { return form.btnVersionCheck->isEnabled(); }, 15000));
  EXPECT_EQ(LogLines(form), c.log);
  EXPECT_EQ(form.btnUpdate->isEnabled(), c.updateEnabled);
  EXPECT_TRUE(form.btnLaunch->isEnabled());
  // Files without a "version" file mean a game of unknown version, for which the server must not
  // be asked. An empty folder is excluded here, because there the launcher does ask, looking for a
  // game to install.
  if (!c.installed && !c.localFiles.isEmpty()) {
    EXPECT_TRUE(server.Requests().isEmpty());
  }
}

// In ChainOfPatches the server's r100-r101 and the local r101-r102 join into a path from r100 to
// r102, which is offered although a full r102 exists too. In NeedFullVersion the one patch,
// r90-r95, does not start at r100, so the full archive is named and "Update" stays disabled. The
// case names become parts of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormMainOutcome,
    ::testing::Values(
        // A game without its "version" file: nothing to ask the server.
        TOutcomeCase{"NoVersionFile",
                     nullptr,
                     {},
                     {QStringLiteral("Fernvale.exe")},
                     true,
                     QStringLiteral("Current game version: \"Unknown\""),
                     kUnknownVersionText.split(QLatin1Char('\n')),
                     false},
        // An empty folder, and a server without a store to install from.
        TOutcomeCase{"EmptyFolderNothingToInstall",
                     nullptr,
                     {QStringLiteral("Fernvale Alpha r101-r102.zip")},
                     {},
                     true,
                     QStringLiteral("Current game version: \"Unknown\""),
                     {QStringLiteral("Checking for available versions .."),
                      QStringLiteral("Releases are not checked for a signature: this launcher was "
                                     "built without release keys"),
                      QStringLiteral("Successfully acquired list of versions from the server"),
                      QStringLiteral("There is no game in this folder, and the server offers none "
                                     "to install here."),
                      QStringLiteral("You may need to retry later or download the full game "
                                     "version from the website or Discord")},
                     false},
        TOutcomeCase{"ServerUnreachable",
                     "r100",
                     {},
                     {},
                     false,
                     QStringLiteral("Current game version: \"r100\""),
                     {QStringLiteral("Checking for available versions .."), kUncheckedText,
                      QStringLiteral("The update server cannot be reached (Connection refused): "
                                     "check your internet connection, then press \"Version "
                                     "check\""),
                      kServerErrorText},
                     false},
        TOutcomeCase{"ChainOfPatches",
                     "r100",
                     {QStringLiteral("Fernvale Alpha r100-r101.zip"),
                      QStringLiteral("Fernvale Alpha r102.zip")},
                     {QStringLiteral("Fernvale Alpha r101-r102.zip")},
                     true,
                     QStringLiteral("Current game version: \"r100\""),
                     {QStringLiteral("Checking for available versions .."), kUncheckedText,
                      QStringLiteral("Successfully acquired list of versions from the server"),
                      QStringLiteral("There is a newer version out! Patch available:"),
                      QStringLiteral("100 -> 101 (2kb)"), QStringLiteral("101 -> 102 (2kb)")},
                     true},
        TOutcomeCase{"NeedFullVersion",
                     "r100",
                     {QStringLiteral("Fernvale Alpha r102.zip"),
                      QStringLiteral("Fernvale Alpha r90-r95.zip")},
                     {},
                     true,
                     QStringLiteral("Current game version: \"r100\""),
                     {QStringLiteral("Checking for available versions .."), kUncheckedText,
                      QStringLiteral("Successfully acquired list of versions from the server"),
                      QStringLiteral("There is a newer version out (Fernvale Alpha r102.zip)! You "
                                     "need a full version download")},
                     false},
        TOutcomeCase{"Latest",
                     "r102",
                     {QStringLiteral("Fernvale Alpha r101-r102.zip")},
                     {},
                     true,
                     QStringLiteral("Current game version: \"r102\""),
                     {QStringLiteral("Checking for available versions .."), kUncheckedText,
                      QStringLiteral("Successfully acquired list of versions from the server"),
                      QStringLiteral("You have the latest game version")},
                     false}),
    [](const auto& aInfo) { return std::string(aInfo.param.name); });

TEST(FormMain, VersionCheckDisablesButtonsWhileItRuns) {
  TTestGameFolder game;
  game.WriteFile(QStringLiteral("version"), "r100");
  QTemporaryDir archives;
  TTestServer server(archives.path());
  // The server holds its answer back for 1500 ms, which leaves time to look at the buttons while
  // the check is still under way.
  TForm1 form({QStringLiteral("Launcher")}, server.ApiAddress(QStringLiteral("_delay/1500/")));
  EXPECT_FALSE(form.btnVersionCheck->isEnabled());
  EXPECT_FALSE(form.btnUpdate->isEnabled());
  // Playing does not depend on the check, so this button stays usable during it.
  EXPECT_TRUE(form.btnLaunch->isEnabled());
  ASSERT_TRUE(WaitUntil([&] { return form.btnVersionCheck->isEnabled(); }, 15000));
}

TEST(FormMain, ClosingDuringAVersionCheckIsSafe) {
  TTestGameFolder game;
  game.WriteFile(QStringLiteral("version"), "r100");
  QTemporaryDir archives;
  TTestServer server(archives.path());
  {
    // The delay of 1000 ms is meant to outlast this block, so the window is destroyed with its
    // request still open. The wait of 1500 ms afterwards then covers the moment of the answer.
    TForm1 form({QStringLiteral("Launcher")}, server.ApiAddress(QStringLiteral("_delay/1000/")));
    form.show();
    form.close();
  }
  // The answer arrives after the window is gone and reaches nobody.
  QTest::qWait(1500);
  // There is no value to compare: the test passes by getting here, since a late answer that
  // touched the destroyed window could crash during the wait.
  SUCCEED();
}

TEST(FormMain, PlayWithoutGameExeShowsError) {
  TTestGameFolder game;
  TForm1 form({QStringLiteral("Launcher")}, UnreachableAddress());
  form.show();
  // click() comes back with the message box still showing, so the box must be opened without a
  // nested event loop of its own; a blocking one would hang the test here.
  form.btnLaunch->click();
  QMessageBox* box = OpenMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Game exe not found"));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Error"));
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  // A failed start keeps the launcher open, unlike a successful one, which hides the window.
  EXPECT_TRUE(form.isVisible());
  CloseMessageBoxes();
}

// An update's reports move the bar to the nearest whole percent (halves to the
// even one), and a burst of them, as a fast update sends, is painted once.
TEST(FormMain, ProgressReportsMoveTheBarAndABurstIsPaintedOnce) {
  TTestGameFolder game;
  TForm1 form({QStringLiteral("Launcher")}, UnreachableAddress());
  form.show();
  // The first paint of a newly shown window has to be over before the counter is installed, or it
  // would be counted along with the burst.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QCoreApplication::processEvents();
  int paints = 0;
  TEventCounter counter(form.pbProgress, QEvent::Paint, paints);

  // 0.125 and 0.375 are exact in binary, so they make true ties: 12.5 goes down to 12 and 37.5 up
  // to 38, both even. 0.994 gives 99.4 and so 99. Fractions above 1 stop at 100, negative ones at
  // 0, and NaN, which fails every ordered comparison, must also end at 0.
  const struct {
    float Fraction;
    int Position;
  } cases[] = {{0.125f, 12},
               {0.375f, 38},
               {0.5f, 50},
               {0.994f, 99},
               {1.5f, 100},
               {-0.25f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {0.3f, 30}};
  for (const auto& c : cases) {
    // The step text carries the expected position, which lets the end of the log be checked
    // against the last cases.
    form.UpdateProgress(QStringLiteral("step %1").arg(c.Position), c.Fraction);
    // The value changes within the call; the repaint alone is put off until the event loop runs.
    EXPECT_EQ(form.pbProgress->value(), c.Position) << c.Fraction;
  }
  // No events have been handled since the burst began, so a count above zero would mean that a
  // report forces its own repaint.
  EXPECT_EQ(paints, 0);
  EXPECT_TRUE(WaitUntil([&] { return paints > 0; }));
  // The eight pending repaints must have been merged into one.
  EXPECT_EQ(paints, 1);
  EXPECT_EQ(LogLines(form).mid(LogLines(form).size() - 2),
            QStringList({QStringLiteral("step 0"), QStringLiteral("step 30")}));
}

TEST(FormMain, PlayStartsTheGameInTheGameFolderAndCloses) {
  TTestGameFolder game;
#ifdef Q_OS_WIN
  // Started through the shell: a real program.
  ASSERT_TRUE(QFile::copy(QStringLiteral(VX_TESTLIB_DIR "/fake_game.exe"),
                          game.FilePath(QStringLiteral("Fernvale.exe"))));
#else
  // The script stands in for the game and writes down its working folder, which shows where the
  // launcher started it.
  game.WriteFile(QStringLiteral("Fernvale.exe"), "#!/bin/sh\npwd > started.txt\n");
  // The written file needs the execute permission, or the system would refuse to start it as a
  // program.
  QFile::setPermissions(game.FilePath(QStringLiteral("Fernvale.exe")),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
#endif
  TForm1 form({QStringLiteral("Launcher")}, UnreachableAddress());
  form.show();
  form.btnLaunch->click();
  EXPECT_FALSE(form.isVisible());
  // The shell creates the file before pwd writes to it, so its existence proves nothing about its
  // contents; those are awaited separately below.
  ASSERT_TRUE(WaitUntil([&] { return QFile::exists(game.FilePath(QStringLiteral("started.txt"))); },
                        10000));
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Both sides are brought to one form: separators become slashes, the line end is trimmed,
        // and canonicalPath() resolves links in the path of the temporary folder.
        return QDir::fromNativeSeparators(
                   QString::fromUtf8(game.ReadFile(QStringLiteral("started.txt")).trimmed())) ==
               QDir(game.Path()).canonicalPath();
      },
      5000))
      << (game.ReadFile(QStringLiteral("started.txt")).trimmed()).toStdString();
}

// A "version" file that exists but cannot be read: the error, naming the
// file, is reported as a message, at start and on "Version check", and the
// launcher goes on as without a version.
TEST(FormMain, UnreadableVersionFileIsReportedAndTheWindowStays) {
  TTestGameFolder game;
  // Opens, but every read fails, even for root.
  ASSERT_TRUE(
      QFile::link(QStringLiteral("/proc/self/mem"), game.FilePath(QStringLiteral("version"))));
  TForm1 form({QStringLiteral("Launcher")}, UnreachableAddress());
  form.show();
  // The first pass looks at the box raised by the constructor, the second at the one raised by the
  // button. Everything expected is the same for both.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1)
      form.btnVersionCheck->click();
    QMessageBox* box = OpenMessageBox();
    ASSERT_NE(box, nullptr) << attempt;
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->text(),
              QStringLiteral("Read error on \"%1\". Input/output error")
                  .arg(QDir::toNativeSeparators(
                      QFileInfo(game.FilePath(QStringLiteral("version"))).absoluteFilePath())));
    // Without this the second pass could find the first box again and pass with no new report
    // made.
    CloseMessageBoxes();
    EXPECT_TRUE(form.isVisible());
    EXPECT_NE(form.Launcher(), nullptr);
    EXPECT_EQ(form.lbVersion->text(), QStringLiteral("Current game version: \"Unknown\""));
    // The whole log is compared, so the second check must replace the text of the first instead of
    // adding to it.
    EXPECT_EQ(form.meLog->toPlainText(), kUnknownVersionText);
    EXPECT_TRUE(form.btnVersionCheck->isEnabled());
    EXPECT_FALSE(form.btnUpdate->isEnabled());
  }
}

// The set-aside launcher goes at start only while a launcher stands in its
// place: one started by hand without "Launcher" beside it keeps its file.
TEST(FormMain, OldLauncherFileIsDeletedAtStartOnlyBesideALauncher) {
  // With "Launcher" present the old file must be gone; without it the old file must remain. The
  // expected existence is therefore the negation of launcherThere.
  for (const bool launcherThere : {true, false}) {
    TTestGameFolder game;
    game.WriteFile(QLatin1String(kVXLauncherOldFile), "old");
    if (launcherThere)
      game.WriteFile(QLatin1String(kVXLauncherFile), "new");
    TForm1 form({QStringLiteral("Launcher")}, UnreachableAddress());
    EXPECT_EQ(QFile::exists(game.FilePath(QLatin1String(kVXLauncherOldFile))), !launcherThere);
  }
}

// An update whose commit was cut short is finished before the version check
// reads the "version" file, and the log says so: a journal of the working
// folder, and one a launcher before the working folder left in the game folder.
TEST(FormMain, InterruptedUpdateIsFinishedBeforeTheVersionCheck) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy layout" : "working folder");
    TTestGameFolder game;
    game.WriteFile("version", "r1");
    // Supplies the paths of the journal and of the numbered staged files, so the test does not
    // repeat how the working folder is laid out.
    const TVXWorkArea area(game.Path());
    QString journal = area.JournalPath();
    if (legacy) {
      journal = game.FilePath("update.journal");
      game.WriteFile("version.update-new", "r2");
      // The fields of a journal line are separated by tabs: the action, the source and the target.
      // This older form names the staged file itself, while the newer one below gives its number.
      game.WriteFile("update.journal", "rename\tversion.update-new\tversion\nend");
    } else {
      ASSERT_TRUE(QDir().mkpath(area.Path()));
      // Stage number 3 matches the 3 in the journal line below. WriteFile() is given names
      // relative to the game folder, so the absolute path is converted first.
      game.WriteFile(QDir(game.Path()).relativeFilePath(area.StagePath(3)), "r2");
      game.WriteFile(QDir(game.Path()).relativeFilePath(journal), "rename\t3\tversion\nend");
    }
    TForm1 form({QStringLiteral("Launcher")}, UnreachableAddress());
    // The label already says r2 when the constructor returns, although "version" held r1: the
    // pending rename was done before the file was read.
    EXPECT_EQ(form.lbVersion->text(), QStringLiteral("Current game version: \"r2\""));
    EXPECT_TRUE(form.meLog->toPlainText().startsWith("Finished the update that was interrupted\n"));
    // The same line ends with a line feed in the window and with a carriage return and line feed
    // in the log file.
    EXPECT_TRUE(
        ReadWholeFile(form.LogName()).contains("Finished the update that was interrupted\r\n"));
    // The journal must go once its work is done, or the next start would take the update for an
    // interrupted one again.
    EXPECT_FALSE(QFile::exists(journal));
    EXPECT_FALSE(QFile::exists(game.FilePath("version.update-new")));
    // The version check's request ends before the window does, so that its
    // thread is gone before the process ends.
    EXPECT_TRUE(WaitUntil([&] { return form.btnVersionCheck->isEnabled(); }, 15000));
    // The condition is never true, so this is a plain pause of half a second, and its result is
    // ignored on purpose.
    WaitUntil([] { return false; }, 500);
  }
}

// A commit that cannot be finished (here a file of the patch meets a folder
// the player filled) never locks the player out: the window says what failed
// and what to do, "Play!" starts the game, and "Version check" tries again.
TEST(FormMain, UnfinishedUpdateLeavesTheGamePlayableAndIsRetried) {
  TTestGameFolder game;
  game.WriteFile("version", "r1");
  game.WriteFile(QStringLiteral("Fernvale.exe"), "#!/bin/sh\ntouch started.txt\n");
  QFile::setPermissions(game.FilePath(QStringLiteral("Fernvale.exe")),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // The file makes "maps" a folder that is not empty, so the staged file number 1 cannot be
  // renamed onto it.
  game.WriteFile("maps/mine.txt", "the player's");
  const TVXWorkArea area(game.Path());
  ASSERT_TRUE(QDir().mkpath(area.Path()));
  game.WriteFile(QDir(game.Path()).relativeFilePath(area.StagePath(0)), "r2");
  game.WriteFile(QDir(game.Path()).relativeFilePath(area.StagePath(1)), "map file");
  // Two renames are pending: 0 becomes "version" and 1 becomes "maps". The second is the one that
  // meets the obstacle.
  game.WriteFile(QDir(game.Path()).relativeFilePath(area.JournalPath()),
                 "rename\t0\tversion\nrename\t1\tmaps\nend");

  auto form =
      std::make_unique<TForm1>(QStringList{QStringLiteral("Launcher")}, UnreachableAddress());
  form->show();
  const QString log = form->meLog->toPlainText();
  EXPECT_TRUE(
      log.startsWith("The update that was interrupted could not be finished: Cannot rename"))
      << log.toStdString();
  EXPECT_TRUE(log.contains("press \"Version check\" to try again")) << log.toStdString();
  EXPECT_TRUE(form->btnVersionCheck->isEnabled());
  EXPECT_FALSE(form->btnUpdate->isEnabled());
  EXPECT_TRUE(form->btnLaunch->isEnabled());
  // The journal has to survive the failure, since it is what "Version check" works from when it
  // tries again.
  EXPECT_TRUE(QFile::exists(area.JournalPath()));

  // The player moves the folder away and checks again: the commit ends.
  ASSERT_TRUE(QDir(game.Path()).rename("maps", "maps-mine"));
  // The retry finishes within the click, so the results are checked straight away. It has to cope
  // with whatever the first attempt had already moved.
  form->btnVersionCheck->click();
  EXPECT_TRUE(form->meLog->toPlainText().startsWith("Finished the update that was interrupted"));
  // "maps" is now a file with the staged contents, while the player's folder lives on under its
  // new name.
  EXPECT_EQ(game.ReadFile("maps"), QByteArray("map file"));
  EXPECT_EQ(form->lbVersion->text(), QStringLiteral("Current game version: \"r2\""));
  EXPECT_FALSE(QFile::exists(area.JournalPath()));

  form->btnLaunch->click();
  EXPECT_TRUE(WaitUntil([&] { return QFile::exists(game.FilePath(QStringLiteral("started.txt"))); },
                        10000));
}

// Direct mode takes three file names after the mode word, as the round trip below shows; here
// there are two.
TEST(FormMain, DirectModeWithWrongArgumentCountStartsNoMode) {
  TTestGameFolder game;
  TForm1 form({QStringLiteral("Launcher"), QStringLiteral("patch"), QStringLiteral("a"),
               QStringLiteral("b")});
  form.show();
  QMessageBox* box = OpenMessageBox();
  ASSERT_NE(box, nullptr);
  // The text is compared whole, including the source name and the number in it, so a change to
  // that wording breaks this test.
  EXPECT_EQ(box->text(), QStringLiteral("Assertion failure (src\\Form_Main, line 64)"));
  EXPECT_EQ(form.Launcher(), nullptr);
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Launcher"));
  EXPECT_NE(form.btnUpdate, nullptr); // still the launcher layout, nothing behind it
  CloseMessageBoxes();
}

// "Diff" with a capital is not the mode word "diff". As a single argument it is taken as the
// source for the patchmaker, whose window has no launcher controls, so their pointers are null.
TEST(FormMain, FirstArgumentIsComparedExactly) {
  TTestGameFolder game;
  TForm1 form({QStringLiteral("Launcher"), QStringLiteral("Diff")});
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Fernvale Alpha patchmaker"));
  EXPECT_EQ(form.btnLaunch, nullptr);
  EXPECT_EQ(form.Launcher(), nullptr);
}

TEST(FormMain, DirectModeDiffThenPatchRoundTrip) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile(QStringLiteral("a.bin"), ReadFixture(QStringLiteral("hdiffpatch/binary.old")));
  game.WriteFile(QStringLiteral("b.bin"), ReadFixture(QStringLiteral("hdiffpatch/binary.new")));
  {
    // The order is old file, new file, then the patch to write. The bare names are looked up in
    // the game folder.
    TForm1 form({QStringLiteral("Launcher"), QStringLiteral("diff"), QStringLiteral("a.bin"),
                 QStringLiteral("b.bin"), QStringLiteral("a.patch")});
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Fernvale Alpha direct"));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.btnUpdate, nullptr);
    EXPECT_EQ(form.meLog->geometry(), QRect(16, 16, 593, 410));
    // Success closes the window by itself. The form object still exists afterwards, so its log can
    // be read.
    ASSERT_TRUE(WaitUntil([&] { return !form.isVisible(); }, 20000));
    const QStringList lines = LogLines(form);
    EXPECT_EQ(lines.mid(0, 4), (QStringList{QStringLiteral("diff:"), QStringLiteral("a.bin"),
                                            QStringLiteral("b.bin"), QStringLiteral("a.patch")}));
    EXPECT_EQ(lines.last(), QStringLiteral("Done"));
  }
  {
    // With "patch" the middle name is the output: a.bin and a.patch are read and c.bin is written.
    TForm1 form({QStringLiteral("Launcher"), QStringLiteral("patch"), QStringLiteral("a.bin"),
                 QStringLiteral("c.bin"), QStringLiteral("a.patch")});
    form.show();
    ASSERT_TRUE(WaitUntil([&] { return !form.isVisible(); }, 20000));
    EXPECT_EQ(LogLines(form).last(), QStringLiteral("Done"));
  }
  // Applying the patch must give back the new file byte for byte.
  EXPECT_EQ(game.ReadFile(QStringLiteral("c.bin")), game.ReadFile(QStringLiteral("b.bin")));
}

TEST(FormMain, DirectModeFailureKeepsTheWindowAndSaysWhy) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile(QStringLiteral("a.bin"), "old");
  // An empty file is not a valid patch, so the run fails while reading the patch's information,
  // before output is produced.
  game.WriteFile(QStringLiteral("empty.patch"), QByteArray());
  TForm1 form({QStringLiteral("Launcher"), QStringLiteral("patch"), QStringLiteral("a.bin"),
               QStringLiteral("c.bin"), QStringLiteral("empty.patch")});
  form.show();
  ASSERT_TRUE(WaitUntil(
      [&] { return LogLines(form).last() == QStringLiteral("ERROR: fDLLInfoDiff error - 0"); },
      20000))
      << (LogLines(form).last()).toStdString();
  // The window stays so that the user can read the error; a successful run would have closed it.
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(QFile::exists(game.FilePath(QStringLiteral("c.bin"))));
  EXPECT_FALSE(LogLines(form).contains(QStringLiteral("Done")));
}

TEST(FormMain, LogFileNameFirstLineAndLineEnds) {
  TTestGameFolder game;
  // The arguments are chosen for quoting: one plain, one with a space and one empty. They also
  // make a wrong count for "patch", which raises the box closed next.
  TForm1 form(
      {QStringLiteral("Launcher"), QStringLiteral("patch"), QStringLiteral("x y"), QString()},
      UnreachableAddress());
  CloseMessageBoxes();
  const QFileInfo log(form.LogName());
  // The logs lie beside the program, not in the game folder.
  EXPECT_EQ(log.absolutePath(), QCoreApplication::applicationDirPath() + QStringLiteral("/logs"));
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral(R"(^Launcher_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$)"))
          .match(log.fileName())
          .hasMatch())
      << log.fileName().toStdString();

  // The text already has a carriage return and line feed inside it; the file must not end up with
  // a doubled carriage return.
  form.Log(QStringLiteral("first\r\nsecond"));
  const QByteArray content = ReadWholeFile(form.LogName());
  // Runs in the same second share a file: look at this run's part.
  const qsizetype start = content.lastIndexOf("Commandline: ");
  ASSERT_GE(start, 0);
  // Arguments with a space and empty ones get quotes, the plain ones do not, so the command line
  // can be split again without doubt.
  EXPECT_EQ(content.mid(start), QByteArray("Commandline: Launcher patch \"x y\" \"\"\r\n"
                                           "first\r\nsecond\r\n"));
  EXPECT_EQ(LogLines(form).mid(LogLines(form).size() - 2),
            (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(FormMain, LogFolderIsMadeAgainWhenMissing) {
  TTestGameFolder game;
  TForm1 form({QStringLiteral("Launcher"), QStringLiteral("patch")});
  CloseMessageBoxes();
  const QString folder = QFileInfo(form.LogName()).absolutePath();
  // The process number keeps test programs that run at the same time from choosing the same name.
  const QString moved =
      folder + QStringLiteral("-moved-") + QString::number(QCoreApplication::applicationPid());
  ASSERT_TRUE(QDir().rename(folder, moved));
  form.Log(QStringLiteral("after"));
  // The whole file is compared: earlier lines went away with the moved folder, and the new file
  // starts with this one.
  EXPECT_EQ(ReadWholeFile(form.LogName()), QByteArray("after\r\n"));
  // Put back what other test programs may still be writing to.
  for (const QString& name : QDir(moved).entryList(QDir::Files))
    QFile::rename(moved + QLatin1Char('/') + name, folder + QLatin1Char('/') + name);
  // QFile::rename() does not overwrite, so the moved copy of this run's log, whose name is taken
  // again, stays behind and is removed here with the folder.
  QDir(moved).removeRecursively();
}

// The log file stays open between lines, yet a file deleted or moved aside
// meanwhile is made again under its name, and the old one keeps what it had.
TEST(FormMain, LogFileGoneBetweenLinesIsMadeAgain) {
  // ASSERT_TRUE returns from the function it stands in, here the lambda, which therefore must
  // return void; the test itself goes on after such a failure.
  const std::pair<const char*, std::function<void(const QString&)>> cases[] = {
      {"deleted", [](const QString& aLog) { ASSERT_TRUE(QFile::remove(aLog)); }},
      {"moved aside", [](const QString& aLog) { ASSERT_TRUE(QFile::rename(aLog, aLog + ".old")); }},
  };
  for (const auto& [what, action] : cases) {
    TTestGameFolder game;
    TForm1 form({QStringLiteral("Launcher"), QStringLiteral("patch")});
    CloseMessageBoxes();
    const QString log = form.LogName();
    form.Log(QStringLiteral("first"));
    // The end alone is compared, because the file can also hold the command line and the lines of
    // another run in the same second.
    ASSERT_TRUE(ReadWholeFile(log).endsWith("first\r\n")) << what;
    action(log);
    form.Log(QStringLiteral("second\nthird"));
    // Both lines must be in the new file and nothing else, with the line feed between them turned
    // into a carriage return and line feed.
    EXPECT_EQ(ReadWholeFile(log), QByteArray("second\r\nthird\r\n")) << what;
    // True in the "moved aside" case; it shows that the second write did not follow the open
    // handle into the renamed file.
    if (QFile::exists(log + ".old")) {
      EXPECT_TRUE(ReadWholeFile(log + ".old").endsWith("first\r\n")) << what;
      // Put back what other test programs may still be writing to.
      QFile::remove(log);
      QFile::rename(log + ".old", log);
    }
  }
}

TEST(FormMain, MakerModeIsAResizableLogView) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  // A single argument that is no mode word selects the patchmaker. The path does not exist, so the
  // run ends early with an error.
  TForm1 form({QStringLiteral("Launcher"), QStringLiteral("/no/such/folder/Fernvale Alpha r5.7z")});
  form.show();
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Fernvale Alpha patchmaker"));
  EXPECT_EQ(form.btnLaunch, nullptr);
  EXPECT_EQ(form.imgFV, nullptr);
  // A window of fixed size has equal limits, as the launcher and direct modes do; here there must
  // be room between them.
  EXPECT_LT(form.minimumSize().width(), form.maximumSize().width());
  ASSERT_TRUE(WaitUntil([&] {
    return form.meLog->toPlainText().contains(QStringLiteral("Source file not found"));
  })) << form.meLog->toPlainText().toStdString();
  EXPECT_TRUE(form.isVisible()); // a failed run leaves the log open
  form.resize(800, 600);
  // The log keeps a margin of 16 pixels on each side, so 800 by 600 leaves 768 by 568.
  EXPECT_EQ(form.meLog->geometry(), QRect(16, 16, 800 - 32, 600 - 32));
}
