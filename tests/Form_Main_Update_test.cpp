// "Update" end to end through the real window: a release set made by the real
// patch maker, served by the development server, applied by the patcher.
#include "Form_Main.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "VX_Launcher.h"
#include "VX_Patcher.h"
#include "VX_Patchmaker.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

struct TEntry {
  QByteArray data;
  bool executable = false;
  bool operator==(const TEntry&) const = default;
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

// Builds r100, r101 and r102 and the two patches between them, made once by
// the real maker for every test of this program.
class TRelease {
public:
  TRelease() {
    // Versions are read from the whole path: the folder's name must not look like one.
    do
      fDir = std::make_unique<QTemporaryDir>();
    while (VersionLike(fDir->path()));
    TTestGameFolder workshop; // the maker loads the diff library from here
    workshop.InstallDiffLibrary();
    for (int revision : {100, 101, 102}) {
      const QString top = QStringLiteral("Fernvale Alpha r%1").arg(revision);
      TreeWrite(workshop.FilePath(top), Build(revision));
      EXPECT_EQ(ProcessRun(QStringLiteral(VX_SEVENZIP_PATH),
                           {QStringLiteral("a"), QStringLiteral("-bd"), Path(top + ".7z"),
                            workshop.FilePath(top)},
                           false, true, false),
                0);
    }
    for (int revision : {101, 102}) {
      bool done = false;
      TVXPatchmaker maker(Path(QStringLiteral("Fernvale Alpha r%1.7z").arg(revision)), nullptr,
                          [&done] { done = true; });
      EXPECT_TRUE(WaitUntil([&] { return maker.Finished(); }, 120000));
      EXPECT_TRUE(done);
    }
    QDir().mkpath(Path("server"));
    for (const char* patch : {"Fernvale Alpha r100-r101.zip", "Fernvale Alpha r101-r102.zip"})
      EXPECT_TRUE(QFile::copy(Path(patch), Path(QStringLiteral("server/") + patch))) << patch;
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

} // namespace

TEST_F(FormMainUpdate, ChainOfTwoLinksBringsTheGameToTheNewestBuild) {
  TTestServer server(Release().Path("server"));
  auto form = StartLauncher(server);
  ASSERT_TRUE(form->btnUpdate->isEnabled()) << LogLines(*form).join('\n').toStdString();

  form->btnUpdate->click();
  EXPECT_FALSE(form->btnUpdate->isEnabled());
  EXPECT_FALSE(form->btnVersionCheck->isEnabled());
  EXPECT_FALSE(form->btnLaunch->isEnabled());
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));

  ASSERT_TRUE(WaitUntil(
      [&] { return LogLines(*form).contains(QStringLiteral("You have the latest game version")); },
      60000))
      << LogLines(*form).join('\n').toStdString();
  EXPECT_EQ(form->lbVersion->text(), QStringLiteral("Current game version: \"r102\""));
  EXPECT_EQ(GameTree(), ExpectedAtR102());
  EXPECT_TRUE(form->btnLaunch->isEnabled());
  EXPECT_TRUE(form->btnVersionCheck->isEnabled());
  EXPECT_FALSE(form->btnUpdate->isEnabled());
  EXPECT_EQ(form->pbProgress->value(), 0);
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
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
  ASSERT_TRUE(WaitUntil(
      [&] { return LogLines(*form).contains(QStringLiteral("You have the latest game version")); },
      60000));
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
  ASSERT_TRUE(WaitUntil([&] { return form->btnUpdate->isEnabled(); }, 60000));

  EXPECT_EQ(LogLines(*form).mid(LogLines(*form).size() - 3),
            (QStringList{QStringLiteral("Zip archive could not be opened - Not a zip archive"),
                         QStringLiteral("Patch could not be applied automatically"),
                         QStringLiteral("Please download full game version")}));
  EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
  EXPECT_TRUE(form->btnVersionCheck->isEnabled());
  EXPECT_TRUE(form->btnLaunch->isEnabled());
  EXPECT_EQ(form->pbProgress->value(), 75); // the second link downloaded whole: (1 + 0.5) / 2
  EXPECT_EQ(fGame.ReadFile(QStringLiteral("version")), QByteArray("r101\r\n"));
  EXPECT_FALSE(QFile::exists(TVXWorkArea(fGame.Path()).DownloadPath()));

  // "Update" again works on the same chain and turns the bar green.
  form->btnUpdate->click();
  EXPECT_EQ(form->BarColor(), QColor(0, 128, 0));
  ASSERT_TRUE(WaitUntil([&] { return form->btnUpdate->isEnabled(); }, 60000));
  EXPECT_EQ(form->BarColor(), QColor(255, 0, 0));
}

// The window stays, says why, and closes itself when the update has ended,
// whichever way it ends.
TEST_F(FormMainUpdate, ClosingTheWindowDuringAnUpdateClosesItAfterwards) {
  QTemporaryDir brokenServer;
  QFile::copy(Release().Path("server/Fernvale Alpha r100-r101.zip"),
              brokenServer.filePath("Fernvale Alpha r100-r101.zip"));
  QFile page(brokenServer.filePath("Fernvale Alpha r101-r102.zip"));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<html><body>502 Bad Gateway</body></html>");
  page.close();
  const struct {
    QString serverFolder;
    const char* lastLine;
    const char* version;
  } cases[] = {{Release().Path("server"), "Done", "r102\r\n"},
               {brokenServer.path(), "Please download full game version", "r101\r\n"}};
  for (const auto& c : cases) {
    TreeWrite(fGame.Path(), Build(100));
    QFile::remove(fGame.FilePath(QLatin1String(kVXLauncherOldFile)));
    QFile::remove(fGame.FilePath(QStringLiteral("notes.txt")));
    TTestServer server(c.serverFolder);
    auto form = StartLauncher(server);
    ASSERT_TRUE(form->btnUpdate->isEnabled());
    form->btnUpdate->click();
    form->close();
    form->close(); // said once
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(LogLines(*form).count(QStringLiteral("Closing after the update has finished")), 1);
    EXPECT_FALSE(form->btnLaunch->isEnabled());
    EXPECT_FALSE(form->btnUpdate->isEnabled());
    EXPECT_FALSE(form->btnVersionCheck->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return !form->isVisible(); }, 60000)) << c.lastLine;
    EXPECT_EQ(LogLines(*form).last(), QLatin1String(c.lastLine));
    EXPECT_TRUE(ReadWholeFile(form->LogName()).contains("Closing after the update has finished"));
    EXPECT_EQ(fGame.ReadFile(QStringLiteral("version")), QByteArray(c.version));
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
  ASSERT_TRUE(WaitUntil(
      [&] { return LogLines(*form).contains(QStringLiteral("You have the latest game version")); },
      60000))
      << LogLines(*form).join('\n').toStdString();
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
  ASSERT_TRUE(WaitUntil([&] { return form->btnUpdate->isEnabled(); }, 60000));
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
TEST(FormMainUpdateNames, FolderBecomesAFileThenAHostileLinkIsRefused) {
  std::unique_ptr<QTemporaryDir> release;
  do
    release = std::make_unique<QTemporaryDir>();
  while (VersionLike(release->path()));
  const auto path = [&](const QString& aName) { return release->filePath(aName); };
  const TTree r200 = {{"version", {"r200\r\n"}}, {"old/a.txt", {"a"}}, {"game.dat", {"g"}}};
  const TTree r201 = {{"version", {"r201\r\n"}}, {"old", {"now a file"}}, {"game.dat", {"g"}}};
  {
    TTestGameFolder workshop; // the maker loads the diff library from here
    workshop.InstallDiffLibrary();
    for (const auto& [revision, tree] : {std::pair{200, r200}, std::pair{201, r201}}) {
      const QString top = QStringLiteral("Fernvale Alpha r%1").arg(revision);
      TreeWrite(workshop.FilePath(top), tree);
      ASSERT_EQ(ProcessRun(QStringLiteral(VX_SEVENZIP_PATH),
                           {"a", "-bd", path(top + ".7z"), workshop.FilePath(top)}, false, true,
                           false),
                0);
    }
    bool done = false;
    TVXPatchmaker maker(path("Fernvale Alpha r201.7z"), nullptr, [&done] { done = true; });
    ASSERT_TRUE(WaitUntil([&] { return maker.Finished(); }, 120000));
    ASSERT_TRUE(done);
  }
  QDir().mkpath(path("server"));
  ASSERT_TRUE(QFile::copy(path("Fernvale Alpha r200-r201.zip"),
                          path("server/Fernvale Alpha r200-r201.zip")));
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
