// "Update" end to end through the real window: a release set made by the real
// patch maker, served by the development server, applied by the patcher.
#include "Form_Main.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "VX_ChunkStore.h"
#include "VX_Launcher.h"
#include "VX_Patcher.h"
#include "VX_Patchmaker.h"
#include "VX_Publish.h"
#include "VX_Release.h"
#include "VX_StoreWays.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

struct TEntry {
  QByteArray data;
  bool executable = false;
  bool operator==(const TEntry& aOther) const {
#ifdef Q_OS_WIN // Windows keeps no mode bits
    return data == aOther.data;
#else
    return data == aOther.data && executable == aOther.executable;
#endif
  }
};
using TTree = std::map<QString, TEntry>; // relative name with "/" -> content

QByteArray Pak(char aFill, const QByteArray& aTail) {
  return QByteArray(300000, aFill) + aTail;
}

TTree Build(int aRevision) {
  TTree tree;
  tree[QStringLiteral("version")] = {QStringLiteral("r%1\r\n").arg(aRevision).toLatin1()};
  tree[QStringLiteral("Fernvale.exe")] = {
      "#!/bin/sh\necho r" + QByteArray::number(aRevision) + "\n", true};
  tree[QStringLiteral("data/big.pak")] = {Pak('p', QByteArray::number(aRevision))};
  tree[QStringLiteral("data/maps/meadow.map")] = {"meadow " + QByteArray::number(aRevision)};
  // The launcher changes once, from r100 to r101.
  tree[QLatin1String(kVXLauncherFile)] = {aRevision == 100 ? "launcher one" : "launcher two", true};
  if (aRevision == 100)
    tree[QStringLiteral("data/old/gone.txt")] = {"soon gone"};
  if (aRevision >= 101)
    tree[QStringLiteral("tools/run.sh")] = {"#!/bin/sh\nexit 0\n", true};
  if (aRevision >= 102)
    tree[QStringLiteral("notes.txt")] = {"notes of r102"};
  return tree;
}

void TreeWrite(const QString& aRoot, const TTree& aTree) {
  for (const auto& [name, entry] : aTree) {
    const QString path = aRoot + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(entry.data);
    file.close();
    QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                              QFile::ReadOther | QFile::ReadUser | QFile::WriteUser;
    if (entry.executable)
      mode |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser;
    file.setPermissions(mode);
  }
}

TTree TreeRead(const QString& aRoot, const QStringList& aLeaveOut) {
  TTree tree;
  QDirIterator it(aRoot, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = QDir(aRoot).relativeFilePath(path);
    if (aLeaveOut.contains(name))
      continue;
    tree[name] = {ReadWholeFile(path), QFileInfo(path).isExecutable()};
  }
  return tree;
}

bool VersionLike(const QString& aPath) {
  static const QRegularExpression kVersionLike(QStringLiteral("r\\d|wip"),
                                               QRegularExpression::CaseInsensitiveOption);
  return kVersionLike.match(aPath).hasMatch();
}

// A folder for a release set: versions are read from the whole path, so its
// name must not look like one.
std::unique_ptr<QTemporaryDir> ReleaseFolder() {
  std::unique_ptr<QTemporaryDir> folder;
  do
    folder = std::make_unique<QTemporaryDir>();
  while (VersionLike(folder->path()));
  return folder;
}

// Packs each build as "Fernvale Alpha r<N>.7z" into aFolder and makes the
// patch from each to the next with the real maker, into aFolder/server.
void ReleaseMake(const QTemporaryDir& aFolder, const std::vector<std::pair<int, TTree>>& aBuilds) {
  TTestGameFolder workshop; // the maker loads the diff library from here
  workshop.InstallDiffLibrary();
  for (const auto& [revision, tree] : aBuilds) {
    const QString top = QStringLiteral("Fernvale Alpha r%1").arg(revision);
    TreeWrite(workshop.FilePath(top), tree);
    // The fastest level: builds holding programs are large.
    ASSERT_EQ(ProcessRun(QStringLiteral(VX_SEVENZIP_PATH),
                         {QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-mx=1"),
                          aFolder.filePath(top + ".7z"), workshop.FilePath(top)},
                         false, true, false),
              0);
  }
  QDir().mkpath(aFolder.filePath(QStringLiteral("server")));
  for (size_t i = 1; i < aBuilds.size(); ++i) {
    bool done = false;
    QString failure;
    TVXPatchmaker maker(
        aFolder.filePath(QStringLiteral("Fernvale Alpha r%1.7z").arg(aBuilds[i].first)), nullptr,
        [&done] { done = true; }, [&failure](const QString& aText) { failure = aText; });
    ASSERT_TRUE(WaitUntil([&] { return maker.Finished(); }, 120000));
    ASSERT_TRUE(done) << failure.toStdString();
    const QString patch = QStringLiteral("Fernvale Alpha r%1-r%2.zip")
                              .arg(aBuilds[i - 1].first)
                              .arg(aBuilds[i].first);
    ASSERT_TRUE(QFile::copy(aFolder.filePath(patch), aFolder.filePath("server/" + patch)));
  }
}

// Builds r100, r101 and r102 and the two patches between them, made once by
// the real maker for every test of this program.
class TRelease {
public:
  TRelease() : fDir(ReleaseFolder()) {
    ReleaseMake(*fDir, {{100, Build(100)}, {101, Build(101)}, {102, Build(102)}});
  }
  QString Path(const QString& aName) const { return fDir->filePath(aName); }

private:
  std::unique_ptr<QTemporaryDir> fDir;
};

const TRelease& Release() {
  static const TRelease release;
  return release;
}

QStringList LogLines(const TForm1& aForm) {
  return aForm.meLog->toPlainText().split(QLatin1Char('\n'));
}

// A game folder at r100 with the diff library, current while it lives.
class FormMainUpdate : public ::testing::Test {
protected:
  void SetUp() override {
    Release();
    TreeWrite(fGame.Path(), Build(100));
    fGame.InstallDiffLibrary();
  }

  std::unique_ptr<TForm1> StartLauncher(const TTestServer& aServer) {
    return StartLauncher(aServer.ApiAddress());
  }
  std::unique_ptr<TForm1> StartLauncher(const QString& aApiAddress) {
    auto form = std::make_unique<TForm1>(QStringList{QStringLiteral("Launcher")}, aApiAddress);
    form->show();
    EXPECT_TRUE(WaitUntil([&] { return form->btnVersionCheck->isEnabled(); }));
    return form;
  }

  // The game as it should be at r102: the launcher replaced itself once.
  TTree ExpectedAtR102() const {
    TTree expected = Build(102);
    expected[QLatin1String(kVXLauncherOldFile)] = Build(100)[QLatin1String(kVXLauncherFile)];
    return expected;
  }

  TTree GameTree() const { return TreeRead(fGame.Path(), {QLatin1String(kVXHDiffLibraryName)}); }

  TTestGameFolder fGame;
};

// A served folder with both patches and, if asked, the content store of r100.
class TServedRelease {
public:
  explicit TServedRelease(bool aStore) {
    for (const char* name : {"Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip"})
      EXPECT_TRUE(QFile::copy(Release().Path(QStringLiteral("server/") + name),
                              fDir.filePath(QLatin1String(name))));
    if (aStore) {
      QTemporaryDir build;
      TreeWrite(build.path(), Build(100));
      StoreWrite(build.path(), fDir.path(), QStringLiteral("r100"));
    }
  }
  QString Path() const { return fDir.path(); }

private:
  QTemporaryDir fDir;
};

void BytesFlip(const TTestGameFolder& aGame, const QString& aName, qsizetype aAt) {
  QByteArray data = aGame.ReadFile(aName);
  data[aAt] = static_cast<char>(data[aAt] ^ 0x5a);
  aGame.WriteFile(aName, data);
}

// Waits until the log says the game is at the newest build; the log file
// tells why not.
::testing::AssertionResult LatestReached(const TForm1& aForm) {
  if (WaitUntil(
          [&] {
            return LogLines(aForm).contains(QStringLiteral("You have the latest game version"));
          },
          60000))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ReadWholeFile(aForm.LogName()).toStdString();
}

bool Logged(const TForm1& aForm, const char* aLine) {
  return ReadWholeFile(aForm.LogName()).contains(QByteArray(aLine) + "\r\n");
}

// No run goes and "Update" can start one; it reads "Cancel" while one runs.
bool UpdateOffered(const TForm1& aForm) {
  return aForm.btnUpdate->text() == QLatin1String("Update") && aForm.btnUpdate->isEnabled();
}

bool RunEnded(const TForm1& aForm) {
  return aForm.btnUpdate->text() == QLatin1String("Update");
}

// The run has ended and the plan that follows a failure has been made.
bool Settled(const TForm1& aForm) {
  return RunEnded(aForm) && aForm.btnVersionCheck->isEnabled();
}

// Gives aFolder, served by aServer, a file list of its archives (as a
// published folder's own) whose download URLs carry aDirectives; the server
// reads it anew for each check.
void FileListWrite(const TTestServer& aServer, const QString& aFolder,
                   const std::function<QString(qint64 aSize)>& aDirectives) {
  QJsonArray entries;
  const QStringList names =
      QDir(aFolder).entryList({QStringLiteral("*.zip")}, QDir::Files, QDir::Name);
  for (const QString& name : names) {
    const qint64 size = QFileInfo(QDir(aFolder).filePath(name)).size();
    entries.append(QJsonObject{{QStringLiteral("name"), name},
                               {QStringLiteral("size"), size},
                               {QStringLiteral("url"), aServer.FileUrl(name, aDirectives(size))}});
  }
  const QString api = aFolder + QStringLiteral("/index.php/apps/reruvudevize/api/1.0");
  QDir().mkpath(api);
  FileWriteWhole(api + QStringLiteral("/fv_files"), QJsonDocument(entries).toJson());
}

// Each archive sent in 40 pieces a tenth of a second apart: about 4 s.
QString Slowly(qint64 aSize) {
  return QStringLiteral("_pace/%1/100/").arg(std::max<qint64>(aSize / 40, 1));
}

QString AtOnce(qint64) {
  return QString();
}

QMessageBox* CloseQuestionOf(const TForm1& aForm) {
  EXPECT_TRUE(
      WaitUntil([&] { return aForm.CloseQuestion() && aForm.CloseQuestion()->isVisible(); }));
  return aForm.CloseQuestion();
}

} // namespace

TEST_F(FormMainUpdate, ChainOfTwoLinksBringsTheGameToTheNewestBuild) {
  TTestServer server(Release().Path("server"));
  auto form = StartLauncher(server);
  ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();

  form->btnUpdate->click();
  EXPECT_EQ(form->btnUpdate->text(), QStringLiteral("Cancel"));
  EXPECT_TRUE(form->btnUpdate->isEnabled());
  EXPECT_FALSE(form->btnVersionCheck->isEnabled());
  EXPECT_FALSE(form->btnLaunch->isEnabled());
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));

  ASSERT_TRUE(LatestReached(*form)) << LogLines(*form).join('\n').toStdString();
  EXPECT_EQ(form->lbVersion->text(), QStringLiteral("Current game version: \"r102\""));
  EXPECT_EQ(GameTree(), ExpectedAtR102());
  EXPECT_TRUE(form->btnLaunch->isEnabled());
  EXPECT_TRUE(form->btnVersionCheck->isEnabled());
  EXPECT_FALSE(form->btnUpdate->isEnabled());
  EXPECT_EQ(form->btnUpdate->text(), QStringLiteral("Update"));
  EXPECT_EQ(form->pbProgress->value(), 0);
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
  EXPECT_TRUE(form->lbStatus->text().isEmpty());
  // The screen shows the follow-up check only; the file keeps the update.
  const QByteArray logFile = ReadWholeFile(form->LogName());
  EXPECT_TRUE(logFile.contains("Patching \"data\\big.pak\"\r\n"));
  EXPECT_FALSE(LogLines(*form).contains(QStringLiteral("Done")));
}

TEST_F(FormMainUpdate, LocalBundleTakesPartInTheChain) {
  QTemporaryDir serverFolder;
  QFile::copy(Release().Path("server/Fernvale Alpha r101-r102.zip"),
              serverFolder.filePath("Fernvale Alpha r101-r102.zip"));
  QFile::copy(Release().Path("server/Fernvale Alpha r100-r101.zip"),
              fGame.FilePath("Fernvale Alpha r100-r101.zip"));
  TTestServer server(serverFolder.path());
  auto form = StartLauncher(server);
  ASSERT_TRUE(form->btnUpdate->isEnabled());
  form->btnUpdate->click();
  ASSERT_TRUE(LatestReached(*form));
  const QByteArray logFile = ReadWholeFile(form->LogName());
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("Loaded (\\d+)/\\1 bytes\r\nDownloaded \\1/\\1 bytes"))
          .match(QString::fromLatin1(logFile))
          .hasMatch());
  TTree game = GameTree();
  game.erase(QStringLiteral("Fernvale Alpha r100-r101.zip"));
  EXPECT_EQ(game, ExpectedAtR102());
}

TEST_F(FormMainUpdate, ErrorPageAsSecondLinkFailsRedAndKeepsTheFirstLink) {
  QTemporaryDir serverFolder;
  QFile::copy(Release().Path("server/Fernvale Alpha r100-r101.zip"),
              serverFolder.filePath("Fernvale Alpha r100-r101.zip"));
  QFile page(serverFolder.filePath("Fernvale Alpha r101-r102.zip"));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<html><body>502 Bad Gateway</body></html>");
  page.close();
  TTestServer server(serverFolder.path());
  auto form = StartLauncher(server);
  form->btnUpdate->click();
  ASSERT_TRUE(WaitUntil([&] { return UpdateOffered(*form); }, 60000))
      << LogLines(*form).join('\n').toStdString();

  // The failure stays on screen, and the plan is made anew from r101 below it.
  const QStringList log = LogLines(*form);
  const qsizetype failed =
      log.indexOf(QStringLiteral("Zip archive could not be opened - Not a zip archive"));
  ASSERT_GE(failed, 0) << log.join('\n').toStdString();
  EXPECT_EQ(log.mid(failed, 3),
            (QStringList{QStringLiteral("Zip archive could not be opened - Not a zip archive"),
                         QStringLiteral("Patch could not be applied automatically"),
                         QStringLiteral("Please download full game version")}));
  EXPECT_EQ(log.mid(log.size() - 2), (QStringList{QStringLiteral("There is a newer version out! "
                                                                 "Patch available:"),
                                                  QStringLiteral("101 -> 102 (41b)")}))
      << log.join('\n').toStdString();
  EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
  EXPECT_TRUE(form->btnVersionCheck->isEnabled());
  EXPECT_TRUE(form->btnLaunch->isEnabled());
  EXPECT_EQ(form->pbProgress->value(), 75); // the second link downloaded whole: (1 + 0.5) / 2
  EXPECT_EQ(fGame.ReadFile(QStringLiteral("version")), QByteArray("r101\r\n"));
  EXPECT_FALSE(QFile::exists(TVXWorkArea(fGame.Path()).DownloadPath()));

  // "Update" again goes from r101: the first link is not applied twice.
  form->btnUpdate->click();
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
  ASSERT_TRUE(WaitUntil([&] { return UpdateOffered(*form); }, 60000));
  EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
  EXPECT_FALSE(form->meLog->toPlainText().contains(QStringLiteral("already exists")))
      << form->meLog->toPlainText().toStdString();
  EXPECT_TRUE(form->meLog->toPlainText().endsWith(QStringLiteral("101 -> 102 (41b)")));
  EXPECT_EQ(fGame.ReadFile(QStringLiteral("version")), QByteArray("r101\r\n"));
}

// "Cancel" stops a slow download at once: nothing changes in the game, what
// came stays for the next run, and the next "Update" finishes.
TEST_F(FormMainUpdate, CancelStopsTheDownloadAndTheNextUpdateFinishes) {
  TServedRelease served(false);
  TTestServer server(served.Path());
  FileListWrite(server, served.Path(), Slowly);
  auto form = StartLauncher(server);
  ASSERT_TRUE(UpdateOffered(*form)) << LogLines(*form).join('\n').toStdString();

  form->btnUpdate->click();
  EXPECT_EQ(form->btnUpdate->text(), QStringLiteral("Cancel"));
  EXPECT_TRUE(form->btnUpdate->isEnabled());
  // The pace shows once it is measured, on the status line, not in the log.
  static const QRegularExpression kPace(
      QStringLiteral("^Downloading [\\d.]+ k?B of [\\d.]+ kB, [\\d.]+ k?B/s, [\\w ]+ left$"),
      QRegularExpression::CaseInsensitiveOption);
  ASSERT_TRUE(WaitUntil([&] { return kPace.match(form->lbStatus->text()).hasMatch(); }, 30000))
      << form->lbStatus->text().toStdString();
  EXPECT_FALSE(form->meLog->toPlainText().contains(QStringLiteral(" bytes")))
      << form->meLog->toPlainText().toStdString();
  const QString download = TVXWorkArea(fGame.Path()).DownloadPath();
  ASSERT_TRUE(WaitUntil([&] { return QFileInfo(download).size() > 0; }));
  FileListWrite(server, served.Path(), AtOnce);

  QElapsedTimer clock;
  clock.start();
  form->btnUpdate->click();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(*form); }, 60000));
  EXPECT_LT(clock.elapsed(), 2000) << "a tenth of a second apart, the pieces stop at once";
  EXPECT_TRUE(LogLines(*form).contains(QStringLiteral("Update cancelled")))
      << LogLines(*form).join('\n').toStdString();
  TTree game = GameTree();
  EXPECT_EQ(game.erase(QStringLiteral(".updater/download")), 1u);
  // With its record, to be resumed by a later run.
  EXPECT_EQ(game.erase(QStringLiteral(".updater/download.record")), 1u);
  EXPECT_EQ(game, Build(100));
  const qint64 kept = QFileInfo(download).size();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, QFileInfo(served.Path() + "/Fernvale Alpha r100-r101.zip").size());
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
  EXPECT_TRUE(form->btnLaunch->isEnabled());
  EXPECT_TRUE(form->lbStatus->text().isEmpty());

  // Planned anew before "Update" can start again.
  ASSERT_TRUE(WaitUntil([&] { return UpdateOffered(*form); }, 60000));
  EXPECT_TRUE(form->btnVersionCheck->isEnabled());
  form->btnUpdate->click();
  ASSERT_TRUE(LatestReached(*form)) << LogLines(*form).join('\n').toStdString();
  EXPECT_EQ(GameTree(), ExpectedAtR102());
}

// Closing the window while an update downloads asks first: "No" lets it go
// on, the window staying; "Yes" stops it and closes once it has stopped.
TEST_F(FormMainUpdate, ClosingDuringADownloadAsksWhetherToCancel) {
  for (const bool cancel : {false, true}) {
    TreeWrite(fGame.Path(), Build(100));
    QFile::remove(fGame.FilePath(QLatin1String(kVXLauncherOldFile)));
    QFile::remove(fGame.FilePath(QStringLiteral("notes.txt")));
    QFile::remove(fGame.FilePath(QStringLiteral("tools/run.sh")));
    TServedRelease served(false);
    TTestServer server(served.Path());
    FileListWrite(server, served.Path(), Slowly);
    auto form = StartLauncher(server);
    ASSERT_TRUE(UpdateOffered(*form));
    form->btnUpdate->click();
    form->close();
    form->close(); // asked once
    QMessageBox* question = CloseQuestionOf(*form);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(),
              QStringLiteral("The update is not finished. Cancel it and close the launcher?"));
    const QWidgetList windows = QApplication::topLevelWidgets();
    EXPECT_EQ(std::count_if(windows.cbegin(), windows.cend(),
                            [](QWidget* aWidget) {
                              return qobject_cast<QMessageBox*>(aWidget) && aWidget->isVisible();
                            }),
              1);
    EXPECT_TRUE(form->isVisible());
    question->button(cancel ? QMessageBox::Yes : QMessageBox::No)->click();
    if (cancel) {
      ASSERT_TRUE(WaitUntil([&] { return !form->isVisible(); }, 30000));
      EXPECT_TRUE(Logged(*form, "Update cancelled"));
      EXPECT_EQ(GameTree(), Build(100));
    } else {
      ASSERT_TRUE(LatestReached(*form)) << LogLines(*form).join('\n').toStdString();
      EXPECT_TRUE(form->isVisible());
      EXPECT_EQ(GameTree(), ExpectedAtR102());
    }
    EXPECT_FALSE(Logged(*form, "Closing after the update has finished"));
  }
}

TEST_F(FormMainUpdate, DestroyingTheWindowDuringAnUpdateLetsItFinish) {
  TTestServer server(Release().Path("server"));
  auto form = StartLauncher(server);
  ASSERT_TRUE(form->btnUpdate->isEnabled());
  form->btnUpdate->click();
  form.reset(); // waits for the patcher, which reports to nobody now
  EXPECT_EQ(GameTree(), ExpectedAtR102());
  EXPECT_FALSE(QFile::exists(TVXWorkArea(fGame.Path()).DownloadPath()));
}

// The release published as static files and served by nginx over HTTPS, with
// a certificate authority made for the test.
TEST_F(FormMainUpdate, ChainFromNginxOverHttps) {
  if (!TTestNginx::Available())
    GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
  static const TTestCertificates certificates;
  certificates.Trust();
  QTemporaryDir published;
  for (const char* patch : {"Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip"})
    ASSERT_TRUE(QFile::copy(Release().Path(QStringLiteral("server/") + patch),
                            published.filePath(QLatin1String(patch))));
  TTestNginx nginx(published.path(), &certificates);
  nginx.FileListWrite();

  auto form = StartLauncher(nginx.ApiAddress());
  ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();
  form->btnUpdate->click();
  ASSERT_TRUE(LatestReached(*form)) << LogLines(*form).join('\n').toStdString();
  EXPECT_EQ(GameTree(), ExpectedAtR102());
  const QString logFile = QString::fromUtf8(ReadWholeFile(form->LogName()));
  EXPECT_EQ(logFile.count(QRegularExpression(QStringLiteral("Downloaded (\\d+)/\\1 bytes"))), 2);
}

// An archive larger than its listed size (here a local one that grew after
// the check) gives fractions above 1: the bar goes to its end rather than
// ignoring them.
TEST_F(FormMainUpdate, ProgressBeyondTheListedSizeFillsTheBar) {
  QTemporaryDir emptyServer;
  fGame.WriteFile(QStringLiteral("Fernvale Alpha r100-r101.zip"), "tiny");
  TTestServer server(emptyServer.path());
  auto form = StartLauncher(server);
  ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();
  fGame.WriteFile(QStringLiteral("Fernvale Alpha r100-r101.zip"), RandomBytes(3 * 1048576, 7));
  QList<int> positions;
  QObject::connect(form->pbProgress, &QProgressBar::valueChanged,
                   [&](int aValue) { positions.append(aValue); });
  form->btnUpdate->click();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(*form); }, 60000));
  EXPECT_TRUE(LogLines(*form).contains(QStringLiteral("Loaded 3145728/4 bytes")))
      << LogLines(*form).join('\n').toStdString();
  EXPECT_TRUE(positions.contains(100)) << positions.size();
  for (int position : positions)
    EXPECT_TRUE(position >= 0 && position <= 100) << position;
}

// Through the window, a chain of two links: the maker's own patch turns a
// folder into a file while the player's crash log is still inside it, and the
// next link is a hostile archive that plants a journal and puts a file where
// its own folder stands. The first applies, the second is refused with its
// message, the game stays at the first's revision, and a new start reaches
// its version check.
TEST_F(FormMainUpdate, AnOldFileThatDiffersIsRepairedFromTheStoreAndTheUpdateGoesOn) {
  const QString patchFails =
      QStringLiteral("File that needs to be patched (data\\big.pak) is different");
  // Without a store the update stops as it always has, with the game as it was.
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store ? "with a store" : "without a store");
    TreeWrite(fGame.Path(), Build(100));
    BytesFlip(fGame, QStringLiteral("data/big.pak"), 10);
    const TTree damaged = GameTree();
    TServedRelease served(store);
    TTestServer server(served.Path());
    auto form = StartLauncher(server);
    ASSERT_TRUE(form->btnUpdate->isEnabled());
    form->btnUpdate->click();
    if (store) {
      ASSERT_TRUE(LatestReached(*form));
      EXPECT_EQ(GameTree(), ExpectedAtR102());
      EXPECT_TRUE(Logged(*form, "Changed: data\\big.pak"));
      EXPECT_TRUE(Logged(*form, "The update goes on from the repaired version"));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return form->BarColor() == QColor(255, 0, 0); }, 60000));
      EXPECT_TRUE(LogLines(*form).contains(patchFails));
      EXPECT_EQ(GameTree(), damaged);
    }
    EXPECT_EQ(ReadWholeFile(form->LogName()).contains(patchFails.toLatin1()), true);
  }
}

TEST_F(FormMainUpdate, RepairRestoresTheBuildAndLeavesThePlayersOwnFiles) {
  TServedRelease served(true);
  TTestServer server(served.Path());
  BytesFlip(fGame, QStringLiteral("data/big.pak"), 299990);
  ASSERT_TRUE(QFile::remove(fGame.FilePath(QStringLiteral("data/maps/meadow.map"))));
  ASSERT_TRUE(QDir(fGame.FilePath(QStringLiteral("data/old"))).removeRecursively());
  fGame.WriteFile(QStringLiteral("Fernvale.exe"), "#!/bin/sh\necho edited\n");
  const TTree players{{QStringLiteral("save.mi"), {"slot 1"}},
                      {QStringLiteral("data/maps/notes.log.txt"), {"a log"}},
                      {QStringLiteral("mods/extra.pak"), {"a mod"}}};
  TreeWrite(fGame.Path(), players);

  auto form = StartLauncher(server);
  ASSERT_TRUE(form->btnRepair->isEnabled());
  form->btnRepair->click();
  EXPECT_FALSE(form->btnRepair->isEnabled());
  EXPECT_EQ(form->btnUpdate->text(), QStringLiteral("Cancel"));
  EXPECT_FALSE(form->btnLaunch->isEnabled());
  ASSERT_TRUE(WaitUntil([&] { return form->btnRepair->isEnabled(); }, 60000));
  const QStringList log = LogLines(*form);
  for (const char* line :
       {"Changed: data\\big.pak", "Changed: Fernvale.exe", "Missing: data\\maps\\meadow.map",
        "Missing folder: data\\old\\", "Missing: data\\old\\gone.txt"})
    EXPECT_TRUE(log.contains(QLatin1String(line))) << line << "\n" << log.join('\n').toStdString();
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
  EXPECT_EQ(form->pbProgress->value(), form->pbProgress->maximum());
  TTree expected = Build(100);
  expected.insert(players.begin(), players.end());
  EXPECT_EQ(GameTree(), expected);
  // The update it offered before stays offered.
  EXPECT_TRUE(UpdateOffered(*form));
}

// "Cancel" stops a repair while it fetches: no file changes, the chunks
// that came stay for the next one, and the bar does not turn red.
TEST_F(FormMainUpdate, CancelStopsARepairBeforeItChangesAnything) {
  TTree build = Build(100);
  build[QStringLiteral("data/noise.bin")] = {RandomBytes(3 * 1048576, 5)};
  TreeWrite(fGame.Path(), build);
  QTemporaryDir served;
  {
    QTemporaryDir folder;
    TreeWrite(folder.path(), build);
    StoreWrite(folder.path(), served.path(), QStringLiteral("r100"));
  }
  TTestServer server(served.path());
  ASSERT_TRUE(QFile::remove(fGame.FilePath(QStringLiteral("data/noise.bin"))));
  const TTree damaged = GameTree();
  // Each chunk comes at 160 kB/s.
  auto form = StartLauncher(server.ApiAddress(QStringLiteral("_pace/16384/100/")));
  ASSERT_TRUE(form->btnRepair->isEnabled()) << LogLines(*form).join('\n').toStdString();

  form->btnRepair->click();
  ASSERT_TRUE(WaitUntil(
      [&] { return form->lbStatus->text().startsWith(QStringLiteral("Downloading ")); }, 30000))
      << LogLines(*form).join('\n').toStdString();
  form->btnUpdate->click();
  ASSERT_TRUE(WaitUntil([&] { return RunEnded(*form); }, 30000));
  EXPECT_EQ(LogLines(*form).last(), QStringLiteral("Repair cancelled"));
  TTree game = GameTree();
  std::erase_if(game, [](const auto& aEntry) { return aEntry.first.startsWith(".updater/"); });
  EXPECT_EQ(game, damaged);
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
  EXPECT_TRUE(form->btnRepair->isEnabled());
  EXPECT_TRUE(form->btnLaunch->isEnabled());
}

TEST_F(FormMainUpdate, AChunkChangedOnTheServerFailsTheRepairNamingItAndChangesNothing) {
  TServedRelease served(true);
  TTestServer server(served.Path());
  BytesFlip(fGame, QStringLiteral("data/big.pak"), 10);
  const TTree damaged = GameTree();
  // The pak's first chunk, the one the flip damaged, replaced on the server.
  QTemporaryDir build;
  TreeWrite(build.path(), Build(100));
  QTemporaryDir other;
  const TVXManifest manifest = StoreBuild(build.path(), other.path(), QStringLiteral("r100"));
  const auto pak =
      std::find_if(manifest.Files.begin(), manifest.Files.end(),
                   [](const auto& aFile) { return aFile.Name == QLatin1String("data\\big.pak"); });
  ASSERT_NE(pak, manifest.Files.end());
  const QByteArray hash = pak->Chunks.first().Hash;
  FileWriteWhole(StoreChunkPath(served.Path(), hash),
                 ChunkCompress(QByteArray(pak->Chunks.first().Size, 'x')));

  auto form = StartLauncher(server);
  form->btnRepair->click();
  ASSERT_TRUE(WaitUntil([&] { return form->btnRepair->isEnabled(); }, 60000));
  EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
  EXPECT_TRUE(form->meLog->toPlainText().contains(QString::fromLatin1(hash.toHex())))
      << form->meLog->toPlainText().toStdString();
  EXPECT_EQ(GameTree(), damaged);
  EXPECT_FALSE(QFileInfo::exists(TVXWorkArea(fGame.Path()).JournalPath()));
}

// An empty folder is offered the newest build of the store; a folder of
// someone's own files is refused and left as it is.
TEST_F(FormMainUpdate, AnEmptyFolderIsOfferedAnInstallAndAFolderOfOtherFilesIsRefused) {
  for (const QString& name :
       QDir(fGame.Path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
    if (name == QLatin1String(kVXHDiffLibraryName))
      continue;
    const QString path = fGame.FilePath(name);
    ASSERT_TRUE(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
  }
  TServedRelease served(false);
  QTemporaryDir build;
  TreeWrite(build.path(), Build(102));
  StoreWrite(build.path(), served.Path(), QStringLiteral("r102"));
  TTestServer server(served.Path());
  {
    fGame.WriteFile(QStringLiteral("holiday.jpg"), "a photo");
    auto form = StartLauncher(server);
    EXPECT_TRUE(form->meLog->toPlainText().contains(
        QStringLiteral("This folder holds files that are not the game's (\"holiday.jpg\")")))
        << form->meLog->toPlainText().toStdString();
    EXPECT_FALSE(form->btnUpdate->isEnabled());
    EXPECT_EQ(GameTree(), (TTree{{QStringLiteral("holiday.jpg"), {"a photo"}}}));
    EXPECT_FALSE(QFileInfo::exists(fGame.FilePath(QStringLiteral(".updater"))));
    ASSERT_TRUE(QFile::remove(fGame.FilePath(QStringLiteral("holiday.jpg"))));
  }
  auto form = StartLauncher(server);
  ASSERT_TRUE(WaitUntil([&] { return form->btnUpdate->isEnabled(); }));
  EXPECT_EQ(form->btnUpdate->text(), QStringLiteral("Install"));
  EXPECT_TRUE(form->meLog->toPlainText().contains(
      QStringLiteral("There is no game in this folder yet. Press \"Install\" to install version "
                     "r102: up to ")))
      << form->meLog->toPlainText().toStdString();
  // A chunk the store lacks ends the install with advice a full version
  // would not mend, and writes no game file.
  QTemporaryDir other;
  const TVXManifest manifest = StoreBuild(build.path(), other.path(), QStringLiteral("r102"));
  const QString chunk = StoreChunkPath(served.Path(), manifest.Files.last().Chunks.first().Hash);
  const QByteArray chunkData = ReadWholeFile(chunk);
  ASSERT_TRUE(QFile::remove(chunk));
  form->btnUpdate->click();
  ASSERT_TRUE(WaitUntil([&] { return form->BarColor() == QColor(255, 0, 0); }, 60000));
  EXPECT_TRUE(form->meLog->toPlainText().contains(
      QStringLiteral("Bad reply code 404 - Not Found\nThe update server does not give this file "
                     "now: press \"Version check\" later")))
      << form->meLog->toPlainText().toStdString();
  // The chunks fetched stay for the next try.
  for (const auto& [name, file] : GameTree())
    EXPECT_TRUE(name.startsWith(QLatin1String(".updater/"))) << name.toStdString();
  FileWriteWhole(chunk, chunkData);
  ASSERT_TRUE(WaitUntil([&] { return form->btnUpdate->isEnabled(); }));
  form->btnUpdate->click();
  ASSERT_TRUE(LatestReached(*form));
  EXPECT_EQ(GameTree(), Build(102));
  EXPECT_EQ(form->btnUpdate->text(), QStringLiteral("Update"));
  EXPECT_EQ(form->lbVersion->text(), QStringLiteral("Current game version: \"r102\""));
}

// A player two builds behind: the content store's way when the patches
// download more, the patches when they download less.
TEST_F(FormMainUpdate, APlayerBehindTakesTheWayThatDownloadsLess) {
  for (const bool largePatches : {true, false}) {
    SCOPED_TRACE(largePatches ? "large patches" : "small patches");
    TreeWrite(fGame.Path(), Build(100));
    QFile::remove(fGame.FilePath(QLatin1String(kVXLauncherOldFile)));
    QDir(fGame.FilePath(QStringLiteral("tools"))).removeRecursively();
    QFile::remove(fGame.FilePath(QStringLiteral("notes.txt")));
    TServedRelease served(true);
    if (largePatches)
      // Named by the list with their size; the store's way never fetches them.
      for (const char* name : {"Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip"})
        FileWriteWhole(QDir(served.Path()).filePath(QLatin1String(name)),
                       RandomBytes(2 * 1048576, 7));
    for (const int revision : {100, 102}) {
      QTemporaryDir build;
      TreeWrite(build.path(), Build(revision));
      StoreWrite(build.path(), served.Path(), QStringLiteral("r%1").arg(revision));
    }
    // As a publish leaves them: the ways to r102 weigh it without manifests.
    ASSERT_EQ(StoreWaysWrite(PublishStoreRoot(served.Path())), 1);
    TTestServer server(served.Path());
    auto form = StartLauncher(server);
    ASSERT_TRUE(WaitUntil([&] { return form->btnUpdate->isEnabled(); }));
    const QString way = largePatches ? QStringLiteral(": the update takes the content store")
                                     : QStringLiteral(": the update takes the patches");
    EXPECT_TRUE(form->meLog->toPlainText().contains(way))
        << form->meLog->toPlainText().toStdString();
    form->btnUpdate->click();
    ASSERT_TRUE(LatestReached(*form));
    // Either way sets the running launcher's file aside.
    EXPECT_EQ(GameTree(), ExpectedAtR102());
    qsizetype archives = 0;
    qsizetype chunks = 0;
    qsizetype manifests = 0;
    for (const QJsonObject& request : server.Requests()) {
      const QString path = request.value(QStringLiteral("path")).toString();
      archives += path.endsWith(QLatin1String(".zip"));
      chunks += path.contains(QLatin1String("/chunks/"));
      manifests += path.endsWith(QLatin1String(".manifest"));
    }
    EXPECT_EQ(archives, largePatches ? 0 : 2);
    EXPECT_EQ(chunks > 0, largePatches);
    // The patches are kept on the ways alone; the store's way reads both.
    EXPECT_EQ(manifests, largePatches ? 2 : 0);
  }
}

namespace {

// Quick tries, so that a table of faults runs in seconds: 8 tries 100 ms
// apart at first, a stall seen after 1 s.
TVXServerLimits QuickRetries(int aTries = 8) {
  TVXServerLimits limits;
  limits.DownloadRetry = {aTries, 100, 120000};
  limits.DownloadStallMs = 1000;
  return limits;
}

int LinesStartingWith(const QByteArray& aLog, const QByteArray& aStart) {
  int count = 0;
  for (const QByteArray& line : aLog.split('\n'))
    count += line.startsWith(aStart) ? 1 : 0;
  return count;
}

// A port of 127.0.0.1 on which nobody listens.
int ClosedPort() {
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
  return probe.serverPort();
}

} // namespace

class FormMainNetwork : public FormMainUpdate {
protected:
  std::unique_ptr<TForm1> Start(const QString& aAddresses, const TVXServerLimits& aLimits) {
    auto form = std::make_unique<TForm1>(QStringList{QStringLiteral("Launcher")}, aAddresses,
                                         nullptr, TVXReleaseKeys(), aLimits);
    form->show();
    EXPECT_TRUE(WaitUntil([&] { return form->btnVersionCheck->isEnabled(); }, 30000));
    return form;
  }

  // Updates to the end; false when it failed (the update is offered again).
  bool Update(TForm1& aForm) {
    EXPECT_TRUE(aForm.btnUpdate->isEnabled()) << LogLines(aForm).join('\n').toStdString();
    aForm.btnUpdate->click();
    const auto latest = [&] {
      return LogLines(aForm).contains(QStringLiteral("You have the latest game version"));
    };
    // Done, or ended and checked again.
    EXPECT_TRUE(WaitUntil(
        [&] { return latest() || (RunEnded(aForm) && aForm.btnVersionCheck->isEnabled()); },
        120000));
    return latest();
  }
};

// The whole chain through a network that drops connections, answers 503 and
// 429 and stalls: every fault is logged once, and the update ends at r102.
TEST_F(FormMainNetwork, AnUpdateThroughAFaultyNetworkEndsAtTheNewestBuild) {
  TTestServer server(Release().Path("server"));
  TTestFaultProxy proxy(server.Port(),
                        {"drop:0.3", "503", "429", "pass", "stall:3000", "drop:0.6", "pass"},
                        QStringLiteral("/files/"));
  auto form = Start(proxy.ApiAddress(), QuickRetries());
  ASSERT_TRUE(Update(*form)) << LogLines(*form).join('\n').toStdString();
  EXPECT_EQ(GameTree(), ExpectedAtR102());
  const QByteArray log = ReadWholeFile(form->LogName());
  EXPECT_EQ(LinesStartingWith(log, "Download interrupted ("), 5) << log.toStdString();
  EXPECT_TRUE(log.contains("Download interrupted (Bad reply code 429 - Too Many Requests), trying "
                           "again in 1 s\r\n"));
  // Every try after the first of each archive asked for the rest only.
  int ranged = 0;
  for (const QJsonObject& request : proxy.Requests())
    ranged += request["headers"].toObject().contains("Range") ? 1 : 0;
  EXPECT_EQ(ranged, 5);
}

// Several origins: a dead first one, or one whose archives are missing,
// gives way to the next, and the update ends at r102.
TEST_F(FormMainNetwork, AFailingOriginGivesWayToTheNext) {
  TTestServer server(Release().Path("server"));
  TTestFaultProxy missing(server.Port(), {"404", "404"}, QStringLiteral("/files/"));
  const QString dead =
      QStringLiteral("http://127.0.0.1:%1/index.php/apps/reruvudevize/api/1.0/").arg(ClosedPort());
  const struct {
    const char* name;
    QString addresses;
    const char* logged; // a line's start
  } cases[] = {
      {"dead first origin", dead + ";" + server.ApiAddress(), nullptr},
      {"archives missing on the first origin", missing.ApiAddress() + ";" + server.ApiAddress(),
       "Download from http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeWrite(fGame.Path(), Build(100));
    auto form = Start(c.addresses, QuickRetries());
    ASSERT_TRUE(Update(*form)) << LogLines(*form).join('\n').toStdString();
    EXPECT_EQ(GameTree(), ExpectedAtR102());
    if (c.logged != nullptr) {
      EXPECT_EQ(LinesStartingWith(ReadWholeFile(form->LogName()), c.logged), 2);
    }
  }
}

// Failures of the version check say what the player can do.
TEST_F(FormMainNetwork, AFailedCheckSaysWhatThePlayerCanDo) {
  TTestServer server(Release().Path("server"));
  const struct {
    QString address;
    QString line;
  } cases[] = {
      // A captive portal's page instead of the list.
      {server.ApiAddress("_notjson/"), QLatin1String(kVXWebPageText)},
      {server.ApiAddress("_status/503/"),
       QStringLiteral("The update server is having trouble (HTTP 503): try again later")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    auto form = Start(c.address, QuickRetries());
    EXPECT_TRUE(LogLines(*form).contains(c.line)) << LogLines(*form).join('\n').toStdString();
    EXPECT_FALSE(form->btnUpdate->isEnabled());
  }
}

// A download cut short stays in the working folder with its record; the
// next launcher resumes it where it stopped, or, when the file changed on
// the server since, downloads it from 0; either way the update ends at r102.
TEST_F(FormMainNetwork, ADownloadCutShortIsResumedByTheNextLauncher) {
  const struct {
    const char* name;
    bool changed;
  } cases[] = {{"same file", false}, {"file changed on the server", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeWrite(fGame.Path(), Build(100));
    QFile::remove(fGame.FilePath(QLatin1String(kVXLauncherOldFile)));
    const TServedRelease served(false);
    TTestServer server(served.Path());
    const QString first = QStringLiteral("Fernvale Alpha r100-r101.zip");
    const qint64 size = QFileInfo(served.Path() + "/" + first).size();
    // The first archive's answer breaks off; one try only, so the run fails
    // there, as a killed one would stop.
    TTestFaultProxy proxy(server.Port(), {"drop:0.4"}, QStringLiteral("/files/"));
    qint64 held = 0;
    {
      auto form = Start(proxy.ApiAddress(), QuickRetries(1));
      ASSERT_FALSE(Update(*form));
      held = QFileInfo(fGame.FilePath(".updater/download")).size();
      ASSERT_GT(held, 0);
      ASSERT_LT(held, size);
      ASSERT_TRUE(QFileInfo::exists(fGame.FilePath(".updater/download.record")));
    }
    if (c.changed) {
      QFile archive(served.Path() + "/" + first);
      ASSERT_TRUE(archive.open(QIODevice::ReadWrite));
      ASSERT_TRUE(archive.setFileTime(QDateTime::currentDateTime().addSecs(60),
                                      QFileDevice::FileModificationTime));
    }
    const qsizetype before = proxy.Requests().size();
    auto form = Start(proxy.ApiAddress(), QuickRetries());
    // The start kept the part and its record.
    ASSERT_EQ(QFileInfo(fGame.FilePath(".updater/download")).size(), held);
    ASSERT_TRUE(Update(*form)) << LogLines(*form).join('\n').toStdString();
    EXPECT_EQ(GameTree(), ExpectedAtR102());
    // Only the missing bytes came, or the whole changed file.
    QList<QJsonObject> requests;
    for (const QJsonObject& request : proxy.Requests().mid(before))
      if (request["path"].toString().endsWith(QStringLiteral("r100-r101.zip")))
        requests << request;
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["headers"].toObject()["Range"].toString(),
              QStringLiteral("bytes=%1-").arg(held));
    EXPECT_EQ(requests[0]["sent"].toInteger(), c.changed ? size : size - held);
    EXPECT_FALSE(QFileInfo::exists(fGame.FilePath(".updater/download")));
    EXPECT_FALSE(QFileInfo::exists(fGame.FilePath(".updater/download.record")));
  }
}

TEST(FormMainUpdateNames, FolderBecomesAFileThenAHostileLinkIsRefused) {
  const std::unique_ptr<QTemporaryDir> release = ReleaseFolder();
  const auto path = [&](const QString& aName) { return release->filePath(aName); };
  const TTree r200 = {{"version", {"r200\r\n"}}, {"old/a.txt", {"a"}}, {"game.dat", {"g"}}};
  const TTree r201 = {{"version", {"r201\r\n"}}, {"old", {"now a file"}}, {"game.dat", {"g"}}};
  ReleaseMake(*release, {{200, r200}, {201, r201}});
  ASSERT_FALSE(HasFatalFailure());
  TreeWrite(path("hostile"), {{"script",
                               {"add     :    :    :  update.journal  :  \r\n"
                                "add     :    :    :  payload  :  \r\n"
                                "add     :    :    :  d\\  :  \r\n"
                                "add     :    :    :  d  :  \r\n"}},
                              {"version", {"r201-r202\r\n"}},
                              {"update.journal", {"rename\tpayload\t../outside/pwned\nend"}},
                              {"payload", {"pwned"}},
                              {"d", {"file"}}});
  QProcess zip;
  zip.setWorkingDirectory(path("hostile"));
  zip.start(QStringLiteral(VX_SEVENZIP_PATH),
            {"a", "-tzip", "-bd", path("server/Fernvale Alpha r201-r202.zip"), "."});
  ASSERT_TRUE(zip.waitForFinished(60000) && zip.exitCode() == 0);

  TTestGameFolder game;
  TreeWrite(game.Path(), r200);
  game.InstallDiffLibrary();
  game.WriteFile("old/crash.log.txt", "the player's crash");
  TTestServer server(path("server"));
  {
    auto form =
        std::make_unique<TForm1>(QStringList{QStringLiteral("Launcher")}, server.ApiAddress());
    form->show();
    ASSERT_TRUE(WaitUntil([&] { return form->btnUpdate->isEnabled(); }))
        << LogLines(*form).join('\n').toStdString();
    form->btnUpdate->click();
    ASSERT_TRUE(WaitUntil([&] { return form->BarColor() == QColor(255, 0, 0); }, 60000))
        << LogLines(*form).join('\n').toStdString();
    EXPECT_TRUE(
        LogLines(*form).contains(QStringLiteral("Folder (d) stands where the patch puts a file")))
        << LogLines(*form).join('\n').toStdString();
  }
  EXPECT_EQ(TreeRead(game.Path(), {QLatin1String(kVXHDiffLibraryName)}), r201);
  EXPECT_FALSE(QFileInfo::exists(QDir(game.Path()).absoluteFilePath("../outside")));

  auto again =
      std::make_unique<TForm1>(QStringList{QStringLiteral("Launcher")}, server.ApiAddress());
  EXPECT_TRUE(WaitUntil([&] { return again->btnUpdate->isEnabled(); }))
      << LogLines(*again).join('\n').toStdString();
  EXPECT_EQ(again->lbVersion->text(), QStringLiteral("Current game version: \"r201\""));
}

// ---- Signed releases ----

namespace {

// A key pair made at test time by the real key generation; no key is committed.
class TTestKey {
public:
  TTestKey() {
    ReleaseKeyGenerate(Secret(), fDir.filePath(QStringLiteral("public")));
    fTrusted = ReleaseKeysFromText(
        QString::fromLatin1(ReadWholeFile(fDir.filePath(QStringLiteral("public")))));
  }
  QString Secret() const { return fDir.filePath(QStringLiteral("secret")); }
  const TVXReleaseKeys& Trusted() const { return fTrusted; }

private:
  QTemporaryDir fDir;
  TVXReleaseKeys fTrusted;
};

const TTestKey& PublisherKey() {
  static const TTestKey key;
  return key;
}

const QString kPatch1 = QStringLiteral("Fernvale Alpha r100-r101.zip");
const QString kPatch2 = QStringLiteral("Fernvale Alpha r101-r102.zip");

// A folder laid out by the real publishing, served as it is by the
// development server; the attacks change it as a server or mirror could.
class TSignedServer {
public:
  TSignedServer() : fServer(fFolder.path()) {}

  // Publishes these patches of the release, signed by the publisher's key
  // unless aSigning names another.
  void Publish(const QStringList& aPatches, TVXReleaseSigning aSigning = {}) const {
    QTemporaryDir release;
    for (const QString& patch : aPatches)
      ASSERT_TRUE(
          QFile::copy(Release().Path(QStringLiteral("server/") + patch), release.filePath(patch)));
    if (aSigning.SecretKeyFile.isEmpty())
      aSigning.SecretKeyFile = PublisherKey().Secret();
    ReleasePublish(release.path(), QUrl(fServer.Origin() + QStringLiteral("/files")),
                   fFolder.path(), nullptr, &aSigning);
  }
  QString Path(const QString& aName) const { return fFolder.filePath(aName); }
  QString Folder() const { return fFolder.path(); }
  // A file beside the list.
  QString Api(const char* aName) const {
    return QFileInfo(Path(QLatin1String(kVXFileListPath))).absolutePath() + QLatin1Char('/') +
           QLatin1String(aName);
  }
  QString FileUrl(const QString& aName, const QString& aDirectives = QString()) const {
    return fServer.FileUrl(aName, aDirectives);
  }
  // Changes the list's entry of aName (which must be there) through aChange.
  void ListEntryChange(const QString& aName,
                       const std::function<void(QJsonObject&)>& aChange) const {
    QJsonArray list =
        QJsonDocument::fromJson(ReadWholeFile(Path(QLatin1String(kVXFileListPath)))).array();
    bool found = false;
    for (qsizetype i = 0; i < list.size(); ++i) {
      QJsonObject entry = list.at(i).toObject();
      if (entry.value(QStringLiteral("name")).toString() != aName)
        continue;
      found = true;
      aChange(entry);
      if (entry.isEmpty())
        list.removeAt(i);
      else
        list.replace(i, entry);
      break;
    }
    EXPECT_TRUE(found) << aName.toStdString();
    FileWriteAtomic(Path(QLatin1String(kVXFileListPath)), QJsonDocument(list).toJson());
  }
  // The release as a launcher reads it: from the one file, or the two apart.
  QByteArray Document() const {
    QByteArray document;
    QByteArray signature;
    ReleaseSignedSplit(ReadWholeFile(Api(kVXReleaseSignedFile)), document, signature);
    return document;
  }
  QByteArray Signature() const {
    QByteArray document;
    QByteArray signature;
    ReleaseSignedSplit(ReadWholeFile(Api(kVXReleaseSignedFile)), document, signature);
    return signature;
  }
  // Puts a document and a signature in place in both forms, as a server could.
  void ReleaseWrite(const QByteArray& aDocument, const QByteArray& aSignature) const {
    FileWriteAtomic(Api(kVXReleaseSignedFile), ReleaseSignedJoin(aDocument, aSignature));
    FileWriteAtomic(Api(kVXReleaseFile), aDocument);
    FileWriteAtomic(Api(kVXReleaseSignatureFile), aSignature);
  }
  void ListEntryAdd(const QString& aName) const {
    QJsonArray list =
        QJsonDocument::fromJson(ReadWholeFile(Path(QLatin1String(kVXFileListPath)))).array();
    list.append(QJsonObject{{QStringLiteral("name"), aName},
                            {QStringLiteral("size"), QFileInfo(Path(aName)).size()},
                            {QStringLiteral("url"), FileUrl(aName)}});
    FileWriteAtomic(Path(QLatin1String(kVXFileListPath)), QJsonDocument(list).toJson());
  }
  QString ApiAddress(const QString& aDirectives = QString()) const {
    return fServer.ApiAddress(aDirectives);
  }
  // The published document changed by aChange, signed again by aSigner.
  void ReleaseForge(const TTestKey& aSigner,
                    const std::function<void(TVXReleaseDocument&)>& aChange) const {
    TVXReleaseDocument document = TVXReleaseDocument::NewFromBytes(Document());
    aChange(document);
    const QByteArray bytes = document.ToBytes();
    ReleaseWrite(bytes, ReleaseSign(bytes, aSigner.Secret()));
  }

private:
  QTemporaryDir fFolder;
  TTestServer fServer;
};

// One byte of a file turned over, its size kept.
void ByteFlip(const QString& aPath) {
  QFile file(aPath);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  const qint64 middle = file.size() / 2;
  file.seek(middle);
  const char byte = file.read(1).at(0);
  file.seek(middle);
  file.write(QByteArray(1, static_cast<char>(byte ^ 0x20)));
}

class FormMainSigned : public FormMainUpdate {
protected:
  std::unique_ptr<TForm1> StartSigned(const TSignedServer& aServer,
                                      const TVXReleaseKeys& aKeys = PublisherKey().Trusted(),
                                      const QString& aDirectives = QString(),
                                      const TVXServerLimits& aLimits = TVXServerLimits(),
                                      int aTimeoutMs = 15000) {
    auto form = std::make_unique<TForm1>(QStringList{QStringLiteral("Launcher")},
                                         aServer.ApiAddress(aDirectives), nullptr, aKeys, aLimits);
    form->show();
    EXPECT_TRUE(WaitUntil([&] { return form->btnVersionCheck->isEnabled(); }, aTimeoutMs));
    return form;
  }

  // The game without the updater's own record and a local archive a case put there.
  TTree SignedGameTree() const {
    return TreeRead(fGame.Path(), {QLatin1String(kVXHDiffLibraryName),
                                   QStringLiteral(".updater/release-seen"), kPatch1});
  }
};

} // namespace

TEST_F(FormMainSigned, AStoreIsTrustedOnlyAsTheSignedReleaseListsIt) {
  const auto storeWrite = [](const TSignedServer& aServer) {
    QTemporaryDir build;
    TreeWrite(build.path(), Build(100));
    StoreWrite(build.path(), aServer.Folder(), QStringLiteral("r100"));
  };
  const QString manifest = QStringLiteral("store/manifests/r100.manifest");
  {
    SCOPED_TRACE("listed: the update repairs and goes on");
    const TSignedServer server;
    storeWrite(server);
    server.Publish({kPatch1, kPatch2});
    EXPECT_NE(TVXReleaseDocument::NewFromBytes(server.Document()).FindManifest(manifest), nullptr);
    BytesFlip(fGame, QStringLiteral("data/big.pak"), 10);
    auto form = StartSigned(server);
    ASSERT_TRUE(form->btnUpdate->isEnabled());
    form->btnUpdate->click();
    ASSERT_TRUE(LatestReached(*form));
    EXPECT_EQ(SignedGameTree(), ExpectedAtR102());
    EXPECT_TRUE(Logged(*form, "Changed: data\\big.pak"));
  }
  const struct {
    const char* Name;
    std::function<void(const TSignedServer&)> Prepare;
    QString Refusal;
  } refused[] = {
      {"not listed",
       [&](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         storeWrite(aServer);
       },
       QStringLiteral("The signed release holds no description of version r100")},
      {"changed after signing",
       [&](const TSignedServer& aServer) {
         storeWrite(aServer);
         aServer.Publish({kPatch1, kPatch2});
         QFile file(aServer.Api("store/manifests/r100.manifest"));
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write("\n");
       },
       QStringLiteral("The description of version r100 is not the one the signed release lists")},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.Name);
    // Each row's server signs anew, from release 1.
    QFile::remove(fGame.FilePath(QStringLiteral(".updater/release-seen")));
    QFile::remove(fGame.FilePath(QLatin1String(kVXLauncherOldFile)));
    TreeWrite(fGame.Path(), Build(100));
    BytesFlip(fGame, QStringLiteral("data/big.pak"), 10);
    const TTree damaged = SignedGameTree();
    const TSignedServer server;
    row.Prepare(server);
    auto form = StartSigned(server);
    form->btnRepair->click();
    ASSERT_TRUE(WaitUntil([&] { return form->btnRepair->isEnabled(); }, 60000));
    EXPECT_TRUE(LogLines(*form).contains(row.Refusal)) << LogLines(*form).join('\n').toStdString();
    EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
    EXPECT_EQ(SignedGameTree(), damaged);
  }
}

TEST_F(FormMainSigned, SignedChainBringsTheGameToTheNewestBuild) {
  const TSignedServer server;
  server.Publish({kPatch1, kPatch2});
  const TVXReleaseDocument published = TVXReleaseDocument::NewFromBytes(server.Document());
  auto form = StartSigned(server);
  ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();
  EXPECT_TRUE(LogLines(*form).contains(
      QStringLiteral("Release %1 is signed by the publisher (valid until %2)")
          .arg(published.Version)
          .arg(published.ExpiresAt.toString(Qt::ISODate))))
      << LogLines(*form).join('\n').toStdString();
  EXPECT_EQ(ReleaseSeenLoad(fGame.Path()), published.Version);

  form->btnUpdate->click();
  ASSERT_TRUE(LatestReached(*form)) << LogLines(*form).join('\n').toStdString();
  EXPECT_EQ(SignedGameTree(), ExpectedAtR102());
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
}

// A launcher built without keys updates as before, and says so.
TEST_F(FormMainSigned, WithoutKeysReleasesAreTakenUncheckedAndTheLogSaysSo) {
  const TSignedServer server;
  server.Publish({kPatch1, kPatch2});
  auto form = StartSigned(server, {});
  EXPECT_TRUE(form->btnUpdate->isEnabled());
  EXPECT_TRUE(LogLines(*form).contains(QStringLiteral(
      "Releases are not checked for a signature: this launcher was built without release keys")));
  EXPECT_FALSE(QFileInfo::exists(ReleaseStatePath(fGame.Path())));
}

// Each attack is refused with its reason, in the window and the log, and the
// game stays at r100 with "Play!" usable.
TEST_F(FormMainSigned, AttacksAreRefusedAndTheGameStaysAsItIs) {
  static const TTestKey stranger;
  const QString mismatch = QRegularExpression::escape(QLatin1String(kVXReleaseMismatch));
  const QString notTrusted = QStringLiteral(
      "^Updates are blocked: the release document does not carry a signature of a trusted key$");
  const auto sizeOf = [](const QString& aPath) { return QFileInfo(aPath).size(); };
  const struct {
    const char* name;
    std::function<void(const TSignedServer&)> attack;
    bool offersUpdate; // the attack shows only when the archive comes
    QString message;   // a pattern of one line of the window's log
    bool accepted;     // the document passed, and the game folder keeps its version
  } cases[] = {
      {"a changed byte in an archive of the same size",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         ByteFlip(aServer.Path(kPatch1));
       },
       true, mismatch, true},
      {"a changed file list",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         QFile::copy(aServer.Path(kPatch1), aServer.Path(QStringLiteral("other.zip")));
         ByteFlip(aServer.Path(QStringLiteral("other.zip")));
         aServer.ListEntryChange(kPatch1, [&](QJsonObject& aEntry) {
           aEntry[QStringLiteral("url")] = aServer.FileUrl(QStringLiteral("other.zip"));
         });
       },
       true, mismatch, true},
      {"a document signed by another key",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2}, {stranger.Secret(), 30, {}});
       },
       false, notTrusted, false},
      {"a signature over other bytes",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         const QByteArray earlier = aServer.Signature();
         aServer.Publish({kPatch1, kPatch2});
         aServer.ReleaseWrite(aServer.Document(), earlier);
       },
       false, notTrusted, false},
      {"an older document after a newer one was accepted",
       [this](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         const QByteArray document = aServer.Document();
         const QByteArray signature = aServer.Signature();
         aServer.Publish({kPatch1, kPatch2});
         StartSigned(aServer).reset();
         aServer.ReleaseWrite(document, signature);
       },
       false,
       QStringLiteral("^Updates are blocked: release (\\d+) is older than release \\d+, which this "
                      "game folder accepted before$"),
       true},
      {"an expired document",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2},
                         {QString(), 30, QDateTime::currentDateTimeUtc().addDays(-31)});
       },
       false,
       QStringLiteral("^Updates are blocked: release \\d+ expired at .* \\(signed at .*\\)$"),
       false},
      {"an archive the document does not list",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch2});
         QFile::copy(Release().Path(QStringLiteral("server/") + kPatch1), aServer.Path(kPatch1));
         aServer.ListEntryAdd(kPatch1);
       },
       false,
       QStringLiteral("^Left out server archive \"Fernvale Alpha r100-r101\\.zip\": the signed "
                      "release does not list it$"),
       true},
      {"a listed archive of another size",
       [&](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         QFile file(aServer.Path(kPatch1));
         file.open(QIODevice::Append);
         file.write("x");
         file.close();
         aServer.ListEntryChange(kPatch1, [&](QJsonObject& aEntry) {
           aEntry[QStringLiteral("size")] = sizeOf(aServer.Path(kPatch1));
         });
       },
       false,
       QStringLiteral("^Left out server archive \"Fernvale Alpha r100-r101\\.zip\": (\\d+) bytes, "
                      "the signed release lists (\\d+)$"),
       true},
      {"a local archive the document does not list",
       [this](const TSignedServer& aServer) {
         aServer.Publish({kPatch2});
         QFile::copy(Release().Path(QStringLiteral("server/") + kPatch1), fGame.FilePath(kPatch1));
       },
       false,
       QStringLiteral("^Left out local archive \"Fernvale Alpha r100-r101\\.zip\": the signed "
                      "release does not list it$"),
       true},
      {"a changed local archive the document lists",
       [this](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         aServer.ListEntryChange(kPatch1, [](QJsonObject& aEntry) { aEntry = QJsonObject(); });
         QFile::copy(Release().Path(QStringLiteral("server/") + kPatch1), fGame.FilePath(kPatch1));
         ByteFlip(fGame.FilePath(kPatch1));
       },
       true, mismatch, true},
      {"a missing document",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         QFile::remove(aServer.Api(kVXReleaseSignedFile));
         QFile::remove(aServer.Api(kVXReleaseFile));
       },
       false,
       QStringLiteral("^Updates are blocked: the release document could not be fetched - Bad "
                      "reply code 404 - Not Found$"),
       false},
      {"a missing signature",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         QFile::remove(aServer.Api(kVXReleaseSignedFile));
         QFile::remove(aServer.Api(kVXReleaseSignatureFile));
       },
       false,
       QStringLiteral("^Updates are blocked: the release signature could not be fetched - Bad "
                      "reply code 404 - Not Found$"),
       false},
      {"a download longer than listed",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         aServer.ListEntryChange(kPatch1, [&](QJsonObject& aEntry) {
           aEntry[QStringLiteral("url")] =
               aServer.FileUrl(kPatch1, QStringLiteral("_extra/65536/_nolength/"));
         });
       },
       true, QStringLiteral("Download larger than the listed \\d+ bytes"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(fGame.FilePath(QStringLiteral(".updater"))).removeRecursively();
    QFile::remove(fGame.FilePath(kPatch1));
    const TSignedServer server;
    c.attack(server);
    auto form = StartSigned(server);
    if (c.offersUpdate) {
      ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();
      form->btnUpdate->click();
      ASSERT_TRUE(WaitUntil([&] { return Settled(*form); }, 60000));
      EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
    } else {
      EXPECT_FALSE(form->btnUpdate->isEnabled());
    }
    // On the screen and in the log file alike.
    const QRegularExpression message(c.message, QRegularExpression::MultilineOption);
    const QString screen = form->meLog->toPlainText();
    EXPECT_TRUE(message.match(screen).hasMatch()) << screen.toStdString();
    const QString logFile =
        QString::fromUtf8(ReadWholeFile(form->LogName())).remove(QLatin1Char('\r'));
    EXPECT_TRUE(message.match(logFile).hasMatch()) << logFile.toStdString();
    EXPECT_EQ(QFileInfo::exists(ReleaseStatePath(fGame.Path())), c.accepted);
    EXPECT_EQ(SignedGameTree(), Build(100));
    EXPECT_FALSE(QFile::exists(TVXWorkArea(fGame.Path()).DownloadPath()));
    EXPECT_TRUE(form->btnLaunch->isEnabled());
    EXPECT_EQ(form->lbVersion->text(), QStringLiteral("Current game version: \"r100\""));
  }
}

// What a hostile server, or a stolen key, can make a player reach: only what
// the signed release names, and never a silent "latest" or an attacker's
// choice of message.
TEST_F(FormMainSigned, TheSignedReleaseDecidesWhatAPlayerReaches) {
  static const TTestKey newKey;
  const QString wipPatch = QStringLiteral("Fernvale Alpha wip r101-r102.zip");
  const QString fullBuild = QStringLiteral("Fernvale Alpha r102.7z");
  const QString signedLine = QStringLiteral("^Release \\d+ is signed by the publisher");
  const struct {
    const char* name;
    std::function<void(const TSignedServer&)> attack;
    TVXReleaseKeys keys; // empty: the publisher's
    QString directives;
    TVXServerLimits limits;
    QString message;   // a pattern of one line of the window's log
    QString forbidden; // a pattern no line may match
    bool offersUpdate;
  } cases[] = {
      {"the list withholds the newest build",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         aServer.ListEntryChange(kPatch2, [](QJsonObject& aEntry) { aEntry = QJsonObject(); });
       },
       {},
       QString(),
       {},
       QStringLiteral("^Updates are blocked: the server does not offer release r102, which the "
                      "signed release names \\(\"Fernvale Alpha r101-r102\\.zip\" is missing\\)$"),
       QStringLiteral("latest game version|Patch available"),
       false},
      {"the list withholds a middle link",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         aServer.ListEntryChange(kPatch1, [](QJsonObject& aEntry) { aEntry = QJsonObject(); });
       },
       {},
       QString(),
       {},
       QStringLiteral("^Updates are blocked: the server does not offer release r102, which the "
                      "signed release names \\(\"Fernvale Alpha r100-r101\\.zip\" is missing\\)$"),
       QStringLiteral("full version download"),
       false},
      {"a link onto another branch",
       [&](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         QFile::copy(aServer.Path(kPatch2), aServer.Path(wipPatch));
         FileWriteAtomic(aServer.Path(fullBuild), "a full build");
         aServer.ListEntryChange(kPatch2, [](QJsonObject& aEntry) { aEntry = QJsonObject(); });
         aServer.ListEntryAdd(wipPatch);
         aServer.ListEntryAdd(fullBuild);
         aServer.ReleaseForge(PublisherKey(), [&](TVXReleaseDocument& aDocument) {
           aDocument.Archives.removeIf(
               [](const TVXReleaseArchive& aArchive) { return aArchive.Name == kPatch2; });
           for (const QString& name : {wipPatch, fullBuild})
             aDocument.Archives.append(
                 {name, QFileInfo(aServer.Path(name)).size(), FileSha256Get(aServer.Path(name))});
           aDocument.Targets = ReleaseTargetsOf(aDocument.Archives);
         });
       },
       {},
       QString(),
       {},
       QStringLiteral(
           "^There is a newer version out \\(Fernvale Alpha r102\\.7z\\)! You need a full "
           "version download$"),
       QStringLiteral("Patch available"),
       false},
      {"a floor pushed to the top by an old key, then a launcher with only the new key",
       [&](const TSignedServer& aServer) {
         const TSignedServer stolen;
         stolen.Publish({kPatch1, kPatch2});
         stolen.ReleaseForge(PublisherKey(), [](TVXReleaseDocument& aDocument) {
           aDocument.Version = kVXReleaseVersionMax;
         });
         TVXReleaseKeys both = PublisherKey().Trusted();
         both += newKey.Trusted();
         StartSigned(stolen, both).reset();
         EXPECT_EQ(ReleaseSeenLoad(fGame.Path()), kVXReleaseVersionMax);
         aServer.Publish({kPatch1, kPatch2}, {newKey.Secret(), 30, {}});
         // A launcher that still trusts the leaked key stays bound by it.
         auto bound = StartSigned(aServer, both);
         EXPECT_FALSE(bound->btnUpdate->isEnabled());
       },
       newKey.Trusted(),
       QString(),
       {},
       signedLine,
       QStringLiteral("Updates are blocked"),
       true},
      {"a version beyond 2^53",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         aServer.ReleaseForge(PublisherKey(), [](TVXReleaseDocument& aDocument) {
           aDocument.Version = kVXReleaseVersionMax + 2;
         });
       },
       {},
       QString(),
       {},
       QStringLiteral("^Updates are blocked: the signed document is unusable: Release document "
                      "malformed - \"version\" is not a whole number from 1 to "
                      "9007199254740991$"),
       QStringLiteral("is signed by the publisher"),
       false},
      {"a server that drips its answers",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
       },
       {},
       QStringLiteral("_pace/1/500/"),
       {2000, 16384, 120000, {}, 15000},
       QStringLiteral("^Update server error: Request to http://127\\.0\\.0\\.1:\\d+/_pace/1/500/"
                      "index\\.php/apps/reruvudevize/api/1\\.0/fv_files did not complete within "
                      "2 s$"),
       QStringLiteral("is signed by the publisher"),
       false},
      {"a list of 100,000 entries",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         const QString listPath = aServer.Path(QLatin1String(kVXFileListPath));
         QJsonArray list = QJsonDocument::fromJson(ReadWholeFile(listPath)).array();
         for (qsizetype i = list.size(); i < kVXFileListEntriesMax; ++i)
           list.append(
               QJsonObject{{QStringLiteral("name"), QStringLiteral("stranger %1.zip").arg(i)},
                           {QStringLiteral("size"), 1000},
                           {QStringLiteral("url"), aServer.FileUrl(kPatch1)}});
         FileWriteAtomic(listPath, QJsonDocument(list).toJson(QJsonDocument::Compact));
         // A document of ten thousand archives too, each listed with another size.
         aServer.ReleaseForge(PublisherKey(), [](TVXReleaseDocument& aDocument) {
           for (int i = 2; i < 10002; ++i)
             aDocument.Archives.append(
                 {QStringLiteral("stranger %1.zip").arg(i), 999, QByteArray(32, 's')});
         });
       },
       {},
       QString(),
       {},
       QStringLiteral("^Left out 99993 more archives that the signed release does not list, or "
                      "lists with another size$"),
       QStringLiteral("stranger 7\\.zip"),
       true},
      {"a damaged record of accepted releases",
       [this](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         fGame.WriteFile(QStringLiteral(".updater/release-seen"), "seven");
       },
       {},
       QString(),
       {},
       QStringLiteral("^The game stays as it is and can be played; to resume updates, delete "
                      "\".*release-seen\" and press \"Version check\"$"),
       QStringLiteral("updates resume once the server"),
       false},
      {"a folder of an earlier publish, without the joined file",
       [](const TSignedServer& aServer) {
         aServer.Publish({kPatch1, kPatch2});
         QFile::remove(aServer.Api(kVXReleaseSignedFile));
       },
       {},
       QString(),
       {},
       signedLine,
       QStringLiteral("Updates are blocked"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(fGame.FilePath(QStringLiteral(".updater"))).removeRecursively();
    const TSignedServer server;
    c.attack(server);
    // Generous: the list of 100,000 entries is read and planned on a worker.
    auto form = StartSigned(server, c.keys.isEmpty() ? PublisherKey().Trusted() : c.keys,
                            c.directives, c.limits, 120000);
    const QString screen = form->meLog->toPlainText();
    EXPECT_TRUE(
        QRegularExpression(c.message, QRegularExpression::MultilineOption).match(screen).hasMatch())
        << screen.toStdString();
    EXPECT_FALSE(QRegularExpression(c.forbidden).match(screen).hasMatch()) << screen.toStdString();
    EXPECT_EQ(form->btnUpdate->isEnabled(), c.offersUpdate) << screen.toStdString();
    EXPECT_LE(screen.count(QStringLiteral("Left out ")), 6);
    EXPECT_TRUE(form->btnLaunch->isEnabled());
    if (c.offersUpdate) {
      form->btnUpdate->click();
      ASSERT_TRUE(LatestReached(*form)) << LogLines(*form).join('\n').toStdString();
      EXPECT_EQ(SignedGameTree(), ExpectedAtR102());
      TreeWrite(fGame.Path(), Build(100));
      for (const QString& name : {QStringLiteral("tools/run.sh"), QStringLiteral("notes.txt"),
                                  QString::fromLatin1(kVXLauncherOldFile)})
        QFile::remove(fGame.FilePath(name));
    } else {
      EXPECT_EQ(SignedGameTree(), Build(100));
    }
  }
}

// A release that expires after the check is refused when "Update" is
// pressed, as the check would refuse it, and nothing is fetched.
TEST_F(FormMainSigned, AReleaseThatExpiredSinceTheCheckIsRefusedAtUpdate) {
  const TSignedServer server;
  const QDateTime expires = QDateTime::currentDateTimeUtc().addSecs(15);
  server.Publish({kPatch1, kPatch2}, {QString(), 1, expires.addDays(-1)});
  auto form = StartSigned(server);
  ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();
  ASSERT_TRUE(
      WaitUntil([&] { return QDateTime::currentDateTimeUtc() > expires.addSecs(1); }, 60000));
  form->btnUpdate->click();
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^Updates are blocked: release \\d+ expired at .* \\(signed at "
                                 ".*\\)$"),
                  QRegularExpression::MultilineOption)
                  .match(form->meLog->toPlainText())
                  .hasMatch())
      << form->meLog->toPlainText().toStdString();
  EXPECT_FALSE(form->btnUpdate->isEnabled());
  EXPECT_TRUE(form->btnVersionCheck->isEnabled());
  EXPECT_TRUE(form->btnLaunch->isEnabled());
  EXPECT_EQ(SignedGameTree(), Build(100));
}

// A download that keeps the short window's floor but whose average over the
// longer window is too low fails, naming the speed it waited for.
TEST_F(FormMainSigned, ADownloadBelowTheAverageSpeedFails) {
  const TSignedServer server;
  server.Publish({kPatch1, kPatch2});
  server.ListEntryChange(kPatch1, [&](QJsonObject& aEntry) {
    aEntry[QStringLiteral("url")] = server.FileUrl(kPatch1, QStringLiteral("_pace/100/500/"));
  });
  auto form =
      StartSigned(server, PublisherKey().Trusted(), QString(), {60000, 1000, 2000, {}, 15000});
  ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();
  form->btnUpdate->click();
  ASSERT_TRUE(WaitUntil([&] { return Settled(*form); }, 60000));
  EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
  EXPECT_TRUE(form->meLog->toPlainText().contains(
      QStringLiteral("Download too slow: less than 1000 bytes per second on average over 2 s")))
      << form->meLog->toPlainText().toStdString();
  // The part downloaded stays, with its record, for the next update to resume.
  TTree game = SignedGameTree();
  EXPECT_EQ(game.erase(QStringLiteral(".updater/download")), 1u);
  EXPECT_EQ(game.erase(QStringLiteral(".updater/download.record")), 1u);
  EXPECT_EQ(game, Build(100));
}

namespace {

// The launcher as a player starts it: the update runner (tests/faultinject)
// under the launcher's name in the game folder, so that the program updating
// the game runs from the game's own launcher file. Each build's launcher is
// that program with its revision appended: every link changes it.
TTree LauncherBuild(int aRevision, bool aWithLauncher) {
  TTree tree;
  tree[QStringLiteral("version")] = {QStringLiteral("r%1\r\n").arg(aRevision).toLatin1()};
  tree[QStringLiteral("data/game.dat")] = {"game data " + QByteArray::number(aRevision)};
  if (aWithLauncher)
    tree[QLatin1String(kVXLauncherFile)] = {
        ReadWholeFile(QStringLiteral(VX_TESTLIB_DIR "/") + ProgramFile("update_runner")) +
            "launcher r" + QByteArray::number(aRevision),
        true};
  return tree;
}

struct TLauncherChainCase {
  const char* Name;
  std::vector<bool> LauncherIn; // in r100, r101, ...
};

void PrintTo(const TLauncherChainCase& aCase, std::ostream* aOut) {
  *aOut << aCase.Name;
}

class FormMainLauncherChain : public ::testing::TestWithParam<TLauncherChainCase> {};

// Starts the game's launcher in its folder and waits for it and for any
// launcher it restarted to end: on Windows the running launcher hands its
// own replacement to a copy of itself under the set-aside name, which the
// system will not delete while it runs.
void LauncherStartAndWait(const TTestGameFolder& aGame, const QStringList& aArguments) {
  QProcess launcher;
  launcher.setProgram(aGame.FilePath(QLatin1String(kVXLauncherFile)));
  launcher.setArguments(aArguments);
  launcher.setWorkingDirectory(aGame.Path());
  launcher.setProcessChannelMode(QProcess::MergedChannels);
  launcher.start();
  // Well inside the test's own time-out, so that what it wrote is shown.
  const bool ended = launcher.waitForFinished(120000);
  if (!ended)
    launcher.kill();
  EXPECT_TRUE(ended && launcher.exitStatus() == QProcess::NormalExit && launcher.exitCode() == 0)
      << launcher.readAll().toStdString();
  // Taken away once it no longer runs, as the next start would.
  if (!RunningProgramReplaceable()) {
    const QString aside = aGame.FilePath(QLatin1String(kVXLauncherOldFile));
    EXPECT_TRUE(WaitUntil([&] { return QFile::remove(aside) || !QFile::exists(aside); }, 120000))
        << "a restarted launcher still runs";
  }
}

} // namespace

// Each link brings a new launcher while the one the player started still
// runs: only that one is set aside, the later ones are replaced where they
// stand, and the next start leaves nothing behind.
TEST_P(FormMainLauncherChain, EndsAtTheNewestLauncherAndTheNextStartLeavesNothing) {
  const std::vector<bool>& launcherIn = GetParam().LauncherIn;
  std::vector<std::pair<int, TTree>> builds;
  for (size_t i = 0; i < launcherIn.size(); ++i)
    builds.emplace_back(100 + static_cast<int>(i),
                        LauncherBuild(100 + static_cast<int>(i), launcherIn[i]));
  const std::unique_ptr<QTemporaryDir> release = ReleaseFolder();
  ReleaseMake(*release, builds);
  ASSERT_FALSE(HasFatalFailure());
  TTestServer server(release->filePath(QStringLiteral("server")));
  TTestGameFolder game;
  TreeWrite(game.Path(), builds.front().second);
  game.InstallDiffLibrary();

  const auto start = [&] { LauncherStartAndWait(game, {server.ApiAddress()}); };
  // The game's files, without the diff library and the launchers' logs.
  const auto tree = [&] {
    TTree files = TreeRead(game.Path(), {QLatin1String(kVXHDiffLibraryName)});
    std::erase_if(
        files, [](const auto& aEntry) { return aEntry.first.startsWith(QStringLiteral("logs/")); });
    return files;
  };

  start();
  TTree updated = tree();
  updated.erase(QLatin1String(kVXLauncherOldFile));
  EXPECT_EQ(updated, builds.back().second);
  start();
  EXPECT_EQ(tree(), builds.back().second);
}

// Killed once the commit that replaces the running launcher is decided (a
// power cut there leaves the same): the launcher under its own name is still
// the old one, and its next start finishes the commit, restarting from a
// copy where the system will not let it replace its own file.
TEST(FormMainLauncherRestart, AStartAfterAKilledCommitFinishesItAndLeavesTheNewLauncher) {
  TTestGameFolder game;
  TreeWrite(game.Path(), LauncherBuild(100, true));
  game.InstallDiffLibrary();
  const TTree newest = LauncherBuild(101, true);
  const TVXWorkArea area(game.Path());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(QDir().mkpath(area.Path()));
  const QStringList staged{area.StagePath(0), area.StagePath(1)};
  const QString names[] = {QLatin1String(kVXLauncherFile), QStringLiteral("version")};
  for (int i = 0; i < 2; ++i) {
    QFile file(staged[i]);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(newest.at(names[i]).data);
    if (newest.at(names[i]).executable)
      file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup |
                          QFile::ExeOther);
  }
  area.JournalWrite({{jaAside, names[0], 0}, {jaRename, names[0], 0}, {jaRename, names[1], 1}},
                    staged);
  const std::unique_ptr<QTemporaryDir> release = ReleaseFolder();
  ReleaseMake(*release, {{100, LauncherBuild(100, true)}, {101, newest}});
  ASSERT_FALSE(HasFatalFailure());
  const TTestServer server(release->filePath(QStringLiteral("server")));
  // Finished, the game is at the newest build: nothing is left to fetch.
  LauncherStartAndWait(game, {server.ApiAddress()});
  EXPECT_FALSE(QFile::exists(area.JournalPath()));
  TTree tree = TreeRead(game.Path(), {QLatin1String(kVXHDiffLibraryName)});
  std::erase_if(tree, [](const auto& aEntry) {
    return aEntry.first.startsWith(QStringLiteral("logs/")) ||
           aEntry.first.startsWith(QLatin1String(kVXWorkFolder)) ||
           aEntry.first == QLatin1String(kVXLauncherOldFile);
  });
  TTree expected = LauncherBuild(100, true);
  for (const QString& name : names)
    expected[name] = newest.at(name);
  EXPECT_EQ(tree, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormMainLauncherChain,
    ::testing::Values(TLauncherChainCase{"EachLinkPatchesIt", {true, true, true, true}},
                      TLauncherChainCase{"DeletedThenAddedAfreshThenPatched",
                                         {true, false, true, true}}),
    [](const ::testing::TestParamInfo<TLauncherChainCase>& aInfo) { return aInfo.param.Name; });
