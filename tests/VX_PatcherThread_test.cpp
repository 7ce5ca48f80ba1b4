#include "TestServer.h"
#include "TestSupport.h"
#include "VX_Bundles.h"
#include "VX_Error.h"
#include "VX_HDiffPatch.h"
#include "VX_Launcher.h"
#include "VX_Patcher.h"
#include "VX_ServerAPI.h"
#include "VX_Utils.h"
#include "VX_WorkArea.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <zip.h>

#include <sys/stat.h>
#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <clocale>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const QString kAdvice = "\r\nPatch could not be applied automatically"
                        "\r\nPlease download full game version";
const QString kNetAdvice = "\r\nCheck the connection to the internet, then press \"Update\" again";
const QString kGoesOn = ": the download goes on from where it stopped";
const QString kLib = QLatin1String(kVXHDiffLibraryName);

// "Cannot open file" of a missing file, with the platform's path and reason.
QString OpenFailText(const QString& aPath) {
  QFile probe(aPath);
  EXPECT_FALSE(probe.open(QIODevice::ReadOnly));
  return QStringLiteral("Cannot open file \"%1\". %2").arg(NativePath(aPath), probe.errorString());
}

QString Md5(const QByteArray& aData) {
  return QString::fromLatin1(QCryptographicHash::hash(aData, QCryptographicHash::Md5).toHex());
}

// Windows keeps no mode bits: there every file reads as mode 0, and setting
// one changes nothing, so trees compare by their names and bytes.
unsigned ModeOf(const QString& aPath) {
#ifdef Q_OS_WIN
  (void)aPath;
  return 0;
#else
  struct stat info {};
  EXPECT_EQ(::stat(QFile::encodeName(aPath).constData(), &info), 0) << aPath.toStdString();
  return info.st_mode & 07777;
#endif
}

// The file's identity on its volume, whatever its name.
uint64_t InodeOf(const QString& aPath) {
#ifdef Q_OS_WIN
  HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(aPath).utf16()), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << aPath.toStdString();
  EXPECT_TRUE(GetFileInformationByHandle(handle, &info)) << aPath.toStdString();
  CloseHandle(handle);
  return (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
#else
  struct stat info {};
  EXPECT_EQ(::stat(QFile::encodeName(aPath).constData(), &info), 0) << aPath.toStdString();
  return info.st_ino;
#endif
}

void ModeSet(const QString& aPath, unsigned aMode) {
#ifdef Q_OS_WIN
  (void)aPath;
  (void)aMode;
#else
  ASSERT_EQ(::chmod(QFile::encodeName(aPath).constData(), aMode), 0) << aPath.toStdString();
#endif
}

// Every entry under a folder, but the diff library: a folder's name ends in
// "/", a file's line carries its mode and digest. Equal texts mean byte- and
// mode-identical trees.
QString TreeText(const QString& aRoot) {
  QStringList lines;
  QDirIterator it(aRoot, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = QDir(aRoot).relativeFilePath(path);
    // The launcher's working folder itself; anything left in it shows.
    if (name == kLib || name == QLatin1String(kVXWorkFolder))
      continue;
    if (it.fileInfo().isDir())
      lines << name + "/";
    else
      lines << QStringLiteral("%1 %2 %3")
                   .arg(name)
                   .arg(ModeOf(path), 4, 8, QLatin1Char('0'))
                   .arg(Md5(ReadWholeFile(path)));
  }
  lines.sort();
  return lines.join('\n');
}

// A file of a build: its bytes and, when set, its mode.
struct TFile {
  QByteArray Data;
  std::optional<unsigned> Mode;
};
using TTree = std::map<QString, TFile>; // "/" names; a name ending in "/" is a folder

void TreeWrite(const QString& aRoot, const TTree& aTree) {
  for (const auto& [name, file] : aTree) {
    const QString path = aRoot + "/" + name;
    if (name.endsWith('/')) {
      ASSERT_TRUE(QDir().mkpath(path));
      continue;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(file.Data), file.Data.size());
    out.close();
    if (file.Mode)
      ModeSet(path, *file.Mode);
  }
}

QString TreeTextOf(const TTree& aTree) {
  QTemporaryDir dir;
  TreeWrite(dir.path(), aTree);
  return TreeText(dir.path());
}

struct TMember {
  QString Name;
  QByteArray Data;
  std::optional<unsigned> Mode = std::nullopt; // none: made on DOS, without Unix mode
  int32_t Method = ZIP_CM_DEFLATE;
};

// A mode without file type bits is a regular file's.
unsigned UnixAttributes(unsigned aMode) {
  return ((aMode & 0170000) != 0 ? aMode : 0100000u | aMode) << 16;
}

void ZipWrite(const QString& aPath, const std::vector<TMember>& aMembers) {
  int error = 0;
  zip_t* archive =
      zip_open(QFile::encodeName(aPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  for (const TMember& member : aMembers) {
    zip_source_t* source = zip_source_buffer(archive, member.Data.constData(),
                                             static_cast<zip_uint64_t>(member.Data.size()), 0);
    const zip_int64_t index =
        zip_file_add(archive, member.Name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << member.Name.toStdString();
    const auto i = static_cast<zip_uint64_t>(index);
    ASSERT_EQ(zip_set_file_compression(archive, i, member.Method, 0), 0);
    ASSERT_EQ(zip_file_set_external_attributes(archive, i, 0,
                                               member.Mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                               member.Mode ? UnixAttributes(*member.Mode) : 0u),
              0);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// A patch archive: its script and the members its operations name. Diffs are
// made by the real adapter, which the game folder must hold.
class TPatch {
public:
  explicit TPatch(const char* aVersion) : fVersion(QByteArray(aVersion) + "\r\n") {}

  TPatch& Add(const QString& aName, const QByteArray& aData,
              std::optional<unsigned> aMode = std::nullopt) {
    fScript << TVXPatchOperation::NewAdd(aName);
    return Member({BackslashesToSlashes(aName), aData, aMode});
  }
  TPatch& AddFolder(const QString& aName) { return Operation(TVXPatchOperation::NewAdd(aName)); }
  TPatch& Delete(const QString& aName, const QByteArray& aOld = QByteArray()) {
    return Operation(TVXPatchOperation::NewDelete(aName, aName.endsWith('\\') ? "" : Md5(aOld)));
  }
  // aMode: the new file's mode, which the diff's member carries.
  TPatch& Patch(const QString& aName, const QByteArray& aOld, const QByteArray& aNew,
                bool aWithResultHash = true, std::optional<unsigned> aMode = std::nullopt) {
    QByteArray diff;
    TVXHDiffPatch(1, nullptr).PatchCreate(aOld, aNew, diff);
    fScript << TVXPatchOperation::NewPatch(aName, Md5(aOld), aName + ".patch",
                                           aWithResultHash ? Md5(aNew) : QString());
    return Member({BackslashesToSlashes(aName + ".patch"), diff, aMode});
  }
  TPatch& Operation(const TVXPatchOperation& aOperation) {
    fScript << aOperation;
    return *this;
  }
  TPatch& Member(const TMember& aMember) {
    fMembers.push_back(aMember);
    return *this;
  }
  // Drops a member made so far, or the "script" or "version" member.
  TPatch& Without(const QString& aMember) {
    std::erase_if(fMembers, [&](const TMember& m) { return m.Name == aMember; });
    fWithout << aMember;
    return *this;
  }
  QByteArray MemberData(const QString& aMember) const {
    for (const TMember& member : fMembers)
      if (member.Name == aMember)
        return member.Data;
    ADD_FAILURE() << aMember.toStdString();
    return {};
  }
  TPatch& ScriptLine(const QByteArray& aLine) {
    fExtraLines += aLine + "\r\n";
    return *this;
  }

  std::vector<TMember> Members() const {
    std::vector<TMember> members;
    QByteArray script;
    for (const TVXPatchOperation& operation : fScript)
      script += operation.ToLine().toUtf8() + "\r\n";
    if (!fWithout.contains("script"))
      members.push_back({"script", script + fExtraLines, std::nullopt});
    if (!fWithout.contains("version"))
      members.push_back({"version", fVersion, std::nullopt});
    members.insert(members.end(), fMembers.begin(), fMembers.end());
    return members;
  }
  // Replaces bytes of the written archive, for a damaged member.
  TPatch& Damage(const QByteArray& aFrom, const QByteArray& aTo) {
    fDamage = {aFrom, aTo};
    return *this;
  }
  // Makes the archive announce another content size for a member.
  TPatch& Announce(const QByteArray& aMember, uint32_t aSize) {
    fAnnounced = {aMember, aSize};
    return *this;
  }
  void WriteZip(const QString& aPath) const {
    ZipWrite(aPath, Members());
    QFile file(aPath);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray data = file.readAll();
    if (!fDamage.first.isEmpty()) {
      const qsizetype at = data.indexOf(fDamage.first);
      ASSERT_GE(at, 0);
      data.replace(at, fDamage.first.size(), fDamage.second);
    }
    if (fAnnounced) {
      // The size field of the member's local and central headers.
      const auto u16 = [&](qsizetype aAt) {
        return qsizetype(uchar(data[aAt])) | qsizetype(uchar(data[aAt + 1])) << 8;
      };
      const std::pair<QByteArray, std::array<qsizetype, 3>> headers[] = {
          {"PK\x03\x04", {22, 26, 30}}, {"PK\x01\x02", {24, 28, 46}}};
      for (const auto& [signature, at] : headers) {
        int found = 0;
        for (qsizetype i = data.indexOf(signature); i >= 0; i = data.indexOf(signature, i + 1)) {
          if (data.mid(i + at[2], u16(i + at[1])) != fAnnounced->first)
            continue;
          for (int b = 0; b < 4; ++b)
            data[i + at[0] + b] = char((fAnnounced->second >> (8 * b)) & 0xFF);
          ++found;
        }
        ASSERT_EQ(found, 1) << signature.toHex().toStdString();
      }
    }
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(data), data.size());
  }
  // Packed by the real 7-Zip from a staging folder, as the patch maker does.
  void Write7z(const QString& aPath) const {
    QTemporaryDir staging;
    for (const TMember& member : Members()) {
      TreeWrite(staging.path(), {{member.Name, {member.Data, member.Mode}}});
    }
    QProcess zip;
    zip.setWorkingDirectory(staging.path());
    zip.start(QStringLiteral(VX_SEVENZIP_PATH), {"a", "-tzip", "-bd", aPath, "."});
    ASSERT_TRUE(zip.waitForFinished(60000));
    ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardOutput().toStdString();
  }

private:
  QByteArray fVersion;
  QList<TVXPatchOperation> fScript;
  std::vector<TMember> fMembers;
  QStringList fWithout;
  QByteArray fExtraLines;
  std::pair<QByteArray, QByteArray> fDamage;
  std::optional<std::pair<QByteArray, uint32_t>> fAnnounced;
};

TVXBundle LocalBundle(const QString& aPath, const char* aVersion) {
  TVXBundle bundle;
  bundle.Location = blLocal;
  bundle.Filename = QFileInfo(aPath).fileName();
  bundle.Size = static_cast<int32_t>(QFileInfo(aPath).size());
  bundle.Url2 = aPath;
  bundle.Version = TVXGameVersion::NewFromString(aVersion);
  return bundle;
}

TVXBundle ServerBundle(const TTestServer& aServer, const QString& aFolder, const QString& aName,
                       const char* aVersion, const QString& aDirectives = QString()) {
  TVXBundle bundle;
  bundle.Location = blServer;
  bundle.Filename = aName;
  bundle.Size = static_cast<int32_t>(QFileInfo(aFolder + "/" + aName).size());
  bundle.Url2 = aServer.FileUrl(aName, aDirectives);
  bundle.Version = TVXGameVersion::NewFromString(aVersion);
  return bundle;
}

struct TRun {
  QList<std::pair<QString, float>> Progress;
  QList<std::pair<qint64, qint64>> Transfers; // bytes done, of
  int DoneCalls = 0;
  QStringList Fails;
  bool OnUIThread = true;

  QStringList Texts() const {
    QStringList texts;
    for (const auto& [text, fraction] : Progress)
      texts << text;
    return texts;
  }
  std::optional<float> FractionOf(const QString& aText) const {
    for (const auto& [text, fraction] : Progress)
      if (text == aText)
        return fraction;
    return std::nullopt;
  }
};

TRun RunPatcher(const QString& aRoot, const QList<const TVXBundle*>& aBundles,
                TVXServerAPI* aServerAPI = nullptr) {
  TVXServerAPI localOnly("http://127.0.0.1:9/", "Launcher");
  TVXPatchChain chain;
  for (const TVXBundle* bundle : aBundles)
    chain.append(bundle);
  TRun run;
  const auto onUI = [&run] {
    run.OnUIThread = run.OnUIThread && QThread::currentThread() == qApp->thread();
  };
  TVXPatcher patcher(
      aRoot, aServerAPI != nullptr ? aServerAPI : &localOnly, &chain,
      [&](const QString& aText, float aFraction) {
        onUI();
        run.Progress.append({aText, aFraction});
      },
      [&] {
        onUI();
        ++run.DoneCalls;
      },
      [&](const QString& aText) {
        onUI();
        run.Fails << aText;
      },
      nullptr,
      [&](qint64 aDone, qint64 aTotal) {
        onUI();
        run.Transfers.append({aDone, aTotal});
      });
  patcher.WaitServing();
  EXPECT_TRUE(patcher.IsFinished());
  EXPECT_TRUE(run.OnUIThread);
  EXPECT_EQ(run.DoneCalls + run.Fails.size(), 1);
  return run;
}

// The builds of the chain tests: r100, r101, r102.
const QByteArray kExe100 = RandomBytes(300000, 1);
QByteArray Edited(QByteArray aData, qsizetype aAt, const QByteArray& aInsert) {
  return aData.insert(aAt, aInsert);
}
const QByteArray kExe101 = Edited(kExe100, 1000, "new code");
const QByteArray kMapA100 = RandomBytes(120000, 2);
const QByteArray kMapA101 = Edited(kMapA100, 50000, "tree");
const QByteArray kMapB = RandomBytes(5000, 3);
const QByteArray kBin101 = RandomBytes(40000, 4);
const QByteArray kBin102 = Edited(kBin101, 0, "header");
const QByteArray kReadme100 = "Fernvale\r\n";
const QByteArray kReadme102 = "Fernvale, the second edition\r\n";
const QByteArray kMapC = RandomBytes(70000, 5);

// An old file this large is checked while its patch runs, on a second thread.
const QByteArray kLargeOld = RandomBytes(5 << 20, 30);
// Results the patch makes from the old file's first bytes, so that it ends
// before the check does, and from much new data, so that it ends after it.
const QByteArray kLargeShortNew = kLargeOld.left(4096);
const QByteArray kLargeLongNew = Edited(kLargeOld, 1 << 20, "edit") + RandomBytes(16 << 20, 31);
QByteArray ByteChanged(QByteArray aData) {
  aData[aData.size() / 2] = char(aData[aData.size() / 2] ^ 1);
  return aData;
}

TTree Build100() {
  return {{"Fernvale.exe", {kExe100, 0755}},          {"version", {"r100\r\n", std::nullopt}},
          {"readme.txt", {kReadme100, 0600}},         {"Data/Maps/a.map", {kMapA100, std::nullopt}},
          {"Data/Maps/b.map", {kMapB, std::nullopt}}, {"Data/Old/x.txt", {"x", std::nullopt}},
          {"Data/Old/y.txt", {"y", std::nullopt}}};
}

TPatch Patch100To101() {
  TPatch patch("r100-r101");
  patch.Delete("Data\\Maps\\b.map", kMapB)
      .Delete("Data\\Old\\x.txt", "x")
      .Delete("Data\\Old\\y.txt", "y")
      .Delete("Data\\Old\\")
      .AddFolder("Data\\Empty\\")
      .Add("Data\\New\\Deep\\c.bin", kBin101, 0750)
      .Add("tools\\run.sh", "#!/bin/sh\n", 0755)
      .Add("tools\\notes.txt", "notes", std::nullopt)
      .Patch("Fernvale.exe", kExe100, kExe101)
      .Patch("Data\\Maps\\a.map", kMapA100, kMapA101)
      .Patch("version", "r100\r\n", "r101\r\n");
  return patch;
}

TTree Build101(unsigned aNewFileMode) {
  return {{"Fernvale.exe", {kExe101, 0755}},
          {"version", {"r101\r\n", std::nullopt}},
          {"readme.txt", {kReadme100, 0600}},
          {"Data/Maps/a.map", {kMapA101, std::nullopt}},
          {"Data/Empty/", {}},
          {"Data/New/Deep/c.bin", {kBin101, 0750}},
          {"tools/run.sh", {"#!/bin/sh\n", 0755}},
          {"tools/notes.txt", {"notes", aNewFileMode}}};
}

TPatch Patch101To102() {
  TPatch patch("r101-r102");
  patch.Delete("tools\\run.sh", "#!/bin/sh\n")
      .Delete("tools\\notes.txt", "notes")
      .Delete("tools\\")
      .Add("Data\\Maps\\c.map", kMapC, 0640)
      .Patch("readme.txt", kReadme100, kReadme102, false, 0600)
      .Patch("Data\\New\\Deep\\c.bin", kBin101, kBin102, true, 0750)
      .Patch("version", "r101\r\n", "r102\r\n");
  return patch;
}

TTree Build102() {
  return {{"Fernvale.exe", {kExe101, 0755}},       {"version", {"r102\r\n", std::nullopt}},
          {"readme.txt", {kReadme102, 0600}},      {"Data/Maps/a.map", {kMapA101, std::nullopt}},
          {"Data/Maps/c.map", {kMapC, 0640}},      {"Data/Empty/", {}},
          {"Data/New/Deep/c.bin", {kBin102, 0750}}};
}

// The mode a file gets when it is created here without one of its own.
unsigned NewFileMode() {
  QTemporaryDir dir;
  TreeWrite(dir.path(), {{"f", {"", std::nullopt}}});
  return ModeOf(dir.filePath("f"));
}

} // namespace

// Two links from the server: the first packed by libzip (mixed letter case in
// member names, stored and deflated), the second by the real 7-Zip. The
// folder ends byte- and mode-identical to the newest build.
TEST(PatcherThread, ChainOfTwoLinksFromServerMatchesNewestBuild) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  TreeWrite(game.Path(), Build100());
  QTemporaryDir serverRoot;
  TPatch first = Patch100To101();
  const QByteArray mapDiff = first.MemberData("Data/Maps/a.map.patch");
  first.Without("Data/Maps/a.map.patch")
      .Member({"DATA/maps/A.MAP.PATCH", mapDiff, std::nullopt, ZIP_CM_STORE});
  first.WriteZip(serverRoot.filePath("Fernvale Alpha r100-r101.zip"));
  Patch101To102().Write7z(serverRoot.filePath("Fernvale Alpha r101-r102.zip"));
  TTestServer server(serverRoot.path());
  TVXServerAPI api(server.ApiAddress(), "Launcher");
  const TVXBundle link1 =
      ServerBundle(server, serverRoot.path(), "Fernvale Alpha r100-r101.zip", "r100-r101");
  const TVXBundle link2 =
      ServerBundle(server, serverRoot.path(), "Fernvale Alpha r101-r102.zip", "r101-r102");

  const TRun run = RunPatcher(game.Path(), {&link1, &link2}, &api);

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf(Build102()));
  const QStringList texts = run.Texts();
  EXPECT_EQ(texts.count("Downloading \"Fernvale Alpha r100-r101.zip\" .."), 1);
  EXPECT_EQ(texts.count("Downloading \"Fernvale Alpha r101-r102.zip\" .."), 1);
  EXPECT_EQ(texts.last(), "Done");
  EXPECT_FLOAT_EQ(run.Progress.last().second, 1.0f);
  // Two links: the first's download ends at 0.5 / 2, the second's first add
  // comes at (1 + 0.6 + 0.4 * 3/7) / 2.
  EXPECT_FLOAT_EQ(*run.FractionOf(QStringLiteral("Downloaded %1/%1 bytes").arg(link1.Size)), 0.25f);
  EXPECT_FLOAT_EQ(*run.FractionOf("Adding \"Data\\Maps\\c.map\""), (1.6f + 0.4f * 3 / 7) / 2);
  EXPECT_FLOAT_EQ(*run.FractionOf("Patch containing 7 operations"), 0.75f);
  EXPECT_EQ(server.Requests().size(), 2);
}

// A local archive is loaded, not downloaded, and reported with the same numbers twice.
TEST(PatcherThread, LocalBundleReportsLoadedThenDownloaded) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  TreeWrite(game.Path(), Build100());
  QTemporaryDir store;
  const QString path = store.filePath("Fernvale Alpha r100-r101.zip");
  Patch100To101().WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r100-r101");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf(Build101(NewFileMode())));
  const QStringList texts = run.Texts();
  const qsizetype at = texts.indexOf("Downloading \"Fernvale Alpha r100-r101.zip\" ..");
  ASSERT_GT(at, 0) << "the adapter's own lines come first";
  const QString numbers = QStringLiteral("%1/%1 bytes").arg(bundle.Size);
  EXPECT_EQ(texts.mid(at, 5),
            QStringList({"Downloading \"Fernvale Alpha r100-r101.zip\" ..", "Loaded " + numbers,
                         "Downloaded " + numbers, "Patch containing 8 entries",
                         "Patch containing 11 operations"}));
  for (qsizetype i = 0; i < at; ++i)
    EXPECT_FLOAT_EQ(run.Progress[i].second, 0.0f) << texts[i].toStdString();
  EXPECT_FLOAT_EQ(run.Progress[at].second, 0.0f);
  for (qsizetype i = at + 1; i < at + 5; ++i)
    EXPECT_FLOAT_EQ(run.Progress[i].second, 0.5f) << texts[i].toStdString();
  EXPECT_EQ(texts.last(), "Done");
  EXPECT_FLOAT_EQ(run.Progress.last().second, 1.0f);
}

// A download that breaks off twice is resumed: its byte counts go on from
// where they were, and the patch applies as if nothing had happened.
TEST(PatcherThread, BrokenDownloadResumesWhereItWas) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("version", "r1\r\n");
  QTemporaryDir serverRoot;
  const QByteArray big = RandomBytes(3500000, 61);
  TPatch("r1-r2").Add("big.bin", big).WriteZip(serverRoot.filePath("Fernvale Alpha r1-r2.zip"));
  TTestServer server(serverRoot.path());
  TVXServerAPI api(server.ApiAddress(), "Launcher");
  const TVXBundle bundle = ServerBundle(server, serverRoot.path(), "Fernvale Alpha r1-r2.zip",
                                        "r1-r2", "_drop/1200000/_drop/2400000/");

  const TRun run = RunPatcher(game.Path(), {&bundle}, &api);

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_TRUE(game.ReadFile("big.bin") == big);
  EXPECT_EQ(server.Requests().size(), 3);
  QList<qint64> received;
  for (const auto& [done, total] : run.Transfers) {
    received << done;
    EXPECT_EQ(total, bundle.Size);
  }
  EXPECT_FALSE(run.Texts().contains(QRegularExpression(QStringLiteral("^Downloading \\d"))))
      << "the log gets no line per piece";
  EXPECT_GE(received.size(), 4) << "one at the start, then about one per MiB";
  EXPECT_EQ(received.count(0), 1);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
  EXPECT_TRUE(run.Texts().contains(QStringLiteral("Downloaded %1/%1 bytes").arg(bundle.Size)));
}

TEST(PatcherThread, EmptyChainLoadsTheLibraryAndIsDone) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  const TRun run = RunPatcher(game.Path(), {});
  EXPECT_EQ(run.DoneCalls, 1);
  ASSERT_FALSE(run.Progress.isEmpty());
  EXPECT_EQ(run.Progress.first().first, "Loading \"" + kLib + "\"");
  EXPECT_EQ(run.Progress.last().first, "Done");
  EXPECT_FLOAT_EQ(run.Progress.last().second, 1.0f);
}

// A delete, an add, a patch and an add: reports at 1/4, 2/4 and 3/4 of the
// patching stage; the delete reports nothing; the adapter's lines come at its start.
TEST(PatcherThread, FourOperationsReportQuarters) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("gone.txt", "gone");
  game.WriteFile("p.bin", kMapB);
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2")
      .Delete("gone.txt", "gone")
      .Add("a.txt", "a")
      .Patch("p.bin", kMapB, kBin101)
      .Add("b.txt", "b")
      .WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  const QStringList texts = run.Texts();
  const qsizetype first = texts.indexOf("Adding \"a.txt\"");
  const qsizetype patching = texts.indexOf("Patching \"p.bin\"");
  const qsizetype last = texts.indexOf("Adding \"b.txt\"");
  ASSERT_TRUE(first > 0 && patching > first && last > patching + 1)
      << texts.join('\n').toStdString();
  EXPECT_EQ(texts[first - 1], "Patch containing 4 operations");
  EXPECT_FLOAT_EQ(run.Progress[first].second, 0.7f);
  EXPECT_FLOAT_EQ(run.Progress[patching].second, 0.8f);
  EXPECT_FLOAT_EQ(run.Progress[last].second, 0.9f);
  for (qsizetype i = patching + 1; i < last; ++i)
    EXPECT_FLOAT_EQ(run.Progress[i].second, 0.6f) << texts[i].toStdString();
  EXPECT_EQ(game.ReadFile("p.bin"), kBin101);
  EXPECT_FALSE(QFile::exists(game.FilePath("gone.txt")));
}

// A window that stops taking reports after the download does not hold the
// update: the worker ends while the window is still on its first "Adding"
// line, and the window then shows every text, with its fraction and in its
// order, as one that keeps up does, and only then the one end report.
TEST(PatcherThread, WorkerNeverWaitsForTheWindowAfterTheDownload) {
  const auto patchWrite = [](const QString& aPath) {
    TPatch patch("r1-r2");
    patch.Delete("gone.txt", "gone").Patch("p.bin", kMapB, kBin101);
    for (int i = 0; i < 40; ++i)
      patch.Add(QStringLiteral("Data\\f%1.txt").arg(i), QByteArray::number(i));
    patch.WriteZip(aPath);
  };
  const auto gameMake = [](TTestGameFolder& aGame) {
    aGame.InstallDiffLibrary();
    aGame.WriteFile("gone.txt", "gone");
    aGame.WriteFile("p.bin", kMapB);
  };
  // The adapter's lines name the milliseconds they took.
  const auto comparable = [](QList<std::pair<QString, float>> aProgress) {
    static const QRegularExpression kTime(QStringLiteral(" in \\d+ms$"));
    for (auto& [text, fraction] : aProgress)
      text.replace(kTime, QStringLiteral(" in Nms"));
    return aProgress;
  };
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TRun keepingUp;
  std::optional<TVXBundle> bundle;
  {
    TTestGameFolder game;
    gameMake(game);
    patchWrite(path);
    bundle = LocalBundle(path, "r1-r2");
    keepingUp = RunPatcher(game.Path(), {&*bundle});
    ASSERT_EQ(keepingUp.DoneCalls, 1) << keepingUp.Fails.join('\n').toStdString();
  }

  TTestGameFolder game;
  gameMake(game);
  TVXServerAPI api("http://127.0.0.1:9/", "Launcher");
  TVXPatchChain chain;
  chain.append(&*bundle);
  TRun stalled;
  bool endedWhileStalled = false;
  bool endAfterEveryText = true;
  TVXPatcher* running = nullptr;
  TVXPatcher patcher(
      game.Path(), &api, &chain,
      [&](const QString& aText, float aFraction) {
        endAfterEveryText = endAfterEveryText && stalled.DoneCalls == 0;
        stalled.Progress.append({aText, aFraction});
        if (aText.startsWith("Adding ") && !endedWhileStalled) {
          // Not serving events: a window busy elsewhere.
          QDeadlineTimer deadline(60000);
          while (!running->IsFinished() && !deadline.hasExpired())
            QThread::msleep(5);
          endedWhileStalled = running->IsFinished();
        }
      },
      [&] { ++stalled.DoneCalls; }, [&](const QString& aText) { stalled.Fails << aText; });
  running = &patcher;
  patcher.WaitServing();

  EXPECT_TRUE(endedWhileStalled);
  EXPECT_TRUE(endAfterEveryText);
  ASSERT_EQ(stalled.DoneCalls, 1) << stalled.Fails.join('\n').toStdString();
  EXPECT_TRUE(stalled.Fails.isEmpty());
  EXPECT_EQ(comparable(stalled.Progress), comparable(keepingUp.Progress));
  EXPECT_EQ(game.ReadFile("p.bin"), kBin101);
  EXPECT_EQ(game.ReadFile("Data/f39.txt"), "39");
}

// An error the window raises on a report after the download fails the run
// with its text, once: no done, and no report after the one that failed.
TEST(PatcherThread, ErrorOfAReportAfterTheDownloadFailsTheRunOnce) {
  const char* const failingTexts[] = {"Patch containing 3 operations", "Adding \"a.txt\"",
                                      "Adding \"c.txt\"", "Done"};
  for (const char* failing : failingTexts) {
    TTestGameFolder game;
    game.InstallDiffLibrary();
    QTemporaryDir store;
    const QString path = store.filePath("p.zip");
    TPatch("r1-r2").Add("a.txt", "a").Add("b.txt", "b").Add("c.txt", "c").WriteZip(path);
    const TVXBundle bundle = LocalBundle(path, "r1-r2");
    TVXServerAPI api("http://127.0.0.1:9/", "Launcher");
    TVXPatchChain chain;
    chain.append(&bundle);
    QStringList texts;
    QStringList ends;
    TVXPatcher patcher(
        game.Path(), &api, &chain,
        [&](const QString& aText, float) {
          texts << aText;
          if (aText == QLatin1String(failing))
            throw EVXError("no room for the log");
        },
        [&] { ends << "done"; }, [&](const QString& aText) { ends << aText; });
    patcher.WaitServing();
    EXPECT_EQ(ends, QStringList{"no room for the log" + kAdvice}) << failing;
    EXPECT_EQ(texts.last(), QLatin1String(failing));
  }
}

// ---- Refusals before anything changes ----

struct TRefusal {
  const char* Label;
  std::function<void(TTestGameFolder&, TPatch&)> Setup;
  std::function<QString(const TTestGameFolder&)> Message;
};

void PrintTo(const TRefusal& aCase, std::ostream* aOut) {
  *aOut << aCase.Label;
}

// Windows finds the library by a name in other letters too; elsewhere that
// name is an ordinary file.
TRefusal LibraryInOtherLetterCase() {
#ifdef Q_OS_WIN
  return {
      "DiffLibraryInOtherLetterCaseIsTheLibrary",
      [](TTestGameFolder&, TPatch& aPatch) { aPatch.Patch(kLib.toUpper(), "as shipped", "next"); },
      [](const TTestGameFolder&) { return QStringLiteral("Launcher DLL needs to be updated"); }};
#else
  return {"DiffLibraryInOtherLetterCaseIsAnOrdinaryFile",
          [](TTestGameFolder& aGame, TPatch& aPatch) {
            aGame.WriteFile(kLib.toUpper(), "changed");
            aPatch.Patch(kLib.toUpper(), "as shipped", "next");
          },
          [](const TTestGameFolder&) {
            return QStringLiteral("File that needs to be patched (%1) is different")
                .arg(kLib.toUpper());
          }};
#endif
}

class PatcherThreadRefusal : public testing::TestWithParam<TRefusal> {};

// The patch starts with operations that would change the folder; the refused
// operation comes last, so a folder left unchanged proves nothing ran early.
TEST_P(PatcherThreadRefusal, FailsWithItsTextAndChangesNothing) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("keep.txt", "keep");
  game.WriteFile("p.bin", kMapB);
  TPatch patch("r1-r2");
  patch.Add("added.txt", "added").Delete("keep.txt", "keep").Patch("p.bin", kMapB, kBin101);
  GetParam().Setup(game, patch);
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  patch.WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");
  const QString before = TreeText(game.Path());

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.Fails.size(), 1);
  EXPECT_EQ(run.Fails[0], GetParam().Message(game) + kAdvice);
  EXPECT_EQ(TreeText(game.Path()), before);
  EXPECT_FALSE(run.Texts().contains("Adding \"added.txt\""));
}

QString Fixed(const char* aText) {
  return QString::fromUtf8(aText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherThreadRefusal,
    testing::Values(
        TRefusal{"VersionMemberDisagrees",
                 [](TTestGameFolder&, TPatch& aPatch) {
                   aPatch.Without("version").Member({"version", "r7\r\n"});
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("Version in patch (7) mismatches version in description (2)");
                 }},
        TRefusal{"StoredMemberDamaged",
                 [](TTestGameFolder&, TPatch& aPatch) {
                   aPatch.Without("version")
                       .Member({"version", "r1-r2\r\n", std::nullopt, ZIP_CM_STORE})
                       .Damage("r1-r2\r\n", "r1-r7\r\n");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File \"version\" could not be read from zip archive - CRC error");
                 }},
        TRefusal{"MemberLongerThanAnnounced",
                 [](TTestGameFolder&, TPatch& aPatch) { aPatch.Announce("version", 5); },
                 [](const TTestGameFolder&) {
                   return Fixed("File \"version\" could not be read from zip archive - Zip archive "
                                "inconsistent");
                 }},
        TRefusal{"ScriptMemberMissing",
                 [](TTestGameFolder&, TPatch& aPatch) { aPatch.Without("script"); },
                 [](const TTestGameFolder&) {
                   return Fixed("File \"script\" not found in zip archive");
                 }},
        TRefusal{
            "UnknownAction",
            [](TTestGameFolder&, TPatch& aPatch) {
              aPatch.ScriptLine("update  :  x  :    :    :  ");
            },
            [](const TTestGameFolder&) { return Fixed("Unexpected TVXPatchAction = \"update\""); }},
        TRefusal{"AddedFileDiffersOnDisk",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("Data/late.txt", "mine");
                   aPatch.Add("Data\\late.txt", "theirs");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("Different file (Data\\late.txt) already exists");
                 }},
        TRefusal{"DeletedFolderNotGoingToBeEmpty",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("Old/listed.txt", "l");
                   aGame.WriteFile("Old/stray.dat", "s");
                   aPatch.Delete("Old\\listed.txt", "l").Delete("Old\\");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("Folder that needs to be deleted (Old\\) is not going to be empty");
                 }},
        TRefusal{"DeletedFileDiffers",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("d.txt", "changed by the player");
                   aPatch.Delete("d.txt", "as shipped");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be deleted (d.txt) is different");
                 }},
        TRefusal{"DiffLibraryPatched",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aPatch.Patch(kLib, aGame.ReadFile(kLib), "new library");
                 },
                 [](const TTestGameFolder&) { return Fixed("Launcher DLL needs to be updated"); }},
        LibraryInOtherLetterCase(),
        TRefusal{"PatchedFileDiffers",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("q.bin", "changed");
                   aPatch.Patch("q.bin", "as shipped", "next");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (q.bin) is different");
                 }},
        TRefusal{"LargePatchedFileDiffersAndThePatchEndsFirst",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aPatch.Patch("big.bin", kLargeOld, kLargeShortNew);
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        // The patch runs through and its result differs too: the old file is named.
        TRefusal{"LargePatchedFileDiffersAndTheCheckEndsFirst",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aPatch.Patch("big.bin", kLargeOld, kLargeLongNew);
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        // Shorter than the diff says: the library fails, the old file is named.
        TRefusal{"LargePatchedFileCutShortFailsThePatch",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", kLargeOld.left(kLargeOld.size() - 4096));
                   aPatch.Patch("big.bin", kLargeOld, kLargeLongNew);
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        // The old files' checks keep their place among the other refusals.
        TRefusal{"LargePatchedFileDiffersBeforeAnAddedFileThatDiffers",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aGame.WriteFile("late.txt", "mine");
                   aPatch.Patch("big.bin", kLargeOld, kLargeShortNew).Add("late.txt", "theirs");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        TRefusal{"AddedFileDiffersBeforeALargePatchedFileThatDiffers",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aGame.WriteFile("late.txt", "mine");
                   aPatch.Add("late.txt", "theirs").Patch("big.bin", kLargeOld, kLargeShortNew);
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("Different file (late.txt) already exists");
                 }},
        TRefusal{"LargePatchedFileDiffersBeforeASmallOneThatDiffers",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aGame.WriteFile("q.bin", "changed");
                   aPatch.Patch("big.bin", kLargeOld, kLargeShortNew)
                       .Patch("q.bin", "as shipped", "next");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        TRefusal{"SmallPatchedFileDiffersBeforeALargeOneThatDiffers",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aGame.WriteFile("q.bin", "changed");
                   aPatch.Patch("q.bin", "as shipped", "next")
                       .Patch("big.bin", kLargeOld, kLargeShortNew);
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (q.bin) is different");
                 }},
        TRefusal{"FirstOfTwoLargePatchedFilesThatDiffer",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big2.bin", ByteChanged(kLargeOld));
                   aGame.WriteFile("big1.bin", ByteChanged(kLargeOld));
                   aPatch.Patch("big2.bin", kLargeOld, kLargeShortNew)
                       .Patch("big1.bin", kLargeOld, kLargeShortNew);
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big2.bin) is different");
                 }},
        TRefusal{"LargePatchedFileDiffersBeforeTheDiffLibraryPatched",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aPatch.Patch("big.bin", kLargeOld, kLargeShortNew)
                       .Patch(kLib, aGame.ReadFile(kLib), "new library");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        // Found while the sizes are summed, before anything is staged.
        TRefusal{"LargePatchedFileDiffersBeforeAMissingMember",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aPatch.Patch("big.bin", kLargeOld, kLargeShortNew)
                       .Add("lost.txt", "lost")
                       .Without("lost.txt");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        // Found while the commit is planned, before anything is staged.
        TRefusal{"LargePatchedFileDiffersBeforeAFileWhereAFolderGoes",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   aGame.WriteFile("big.bin", ByteChanged(kLargeOld));
                   aGame.WriteFile("stand", "a file");
                   aPatch.Patch("big.bin", kLargeOld, kLargeShortNew).Add("stand\\in.txt", "in");
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File that needs to be patched (big.bin) is different");
                 }},
        TRefusal{"PatchedFileMissing",
                 [](TTestGameFolder&, TPatch& aPatch) {
                   aPatch.Patch("Data\\missing.bin", "old", "new");
                 },
                 [](const TTestGameFolder& aGame) {
                   return OpenFailText(aGame.FilePath("Data/missing.bin"));
                 }},
        TRefusal{"UnsupportedCompressionMethod",
                 [](TTestGameFolder& aGame, TPatch& aPatch) {
                   // Present on disk, so that verification reads the member.
                   aGame.WriteFile("added.txt", "added");
                   aPatch.Without("added.txt")
                       .Member({"added.txt", "added", std::nullopt, ZIP_CM_BZIP2});
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("Unsupported compression method (12) of \"added.txt\" in zip "
                                "archive");
                 }},
        // Other zip readers take the last of two names; this one would take the first.
        TRefusal{"MemberNameTwiceInOtherLetterCase",
                 [](TTestGameFolder&, TPatch& aPatch) {
                   aPatch.Member({"ADDED.txt", "not what the first one says"});
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("File \"ADDED.txt\" is more than once in zip archive");
                 }},
        TRefusal{"LinkMember",
                 [](TTestGameFolder&, TPatch& aPatch) {
                   aPatch.Without("added.txt").Member({"added.txt", "/etc/passwd", 0120777});
                 },
                 [](const TTestGameFolder&) {
                   return Fixed("Link \"added.txt\" in zip archive is not supported");
                 }}));

#ifndef Q_OS_WIN // Windows keeps no mode bits
// Modes from the archive: an added file and a patched one take their
// member's mode, within the user's umask and without set-id bits; a member
// without one leaves a patched file its old mode.
TEST(PatcherThread, FilesTakeTheirMembersModesWithinTheUmask) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  for (const char* name : {"tool", "keep", "open"}) {
    game.WriteFile(name, name);
    ModeSet(game.FilePath(name), 0640);
  }
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2")
      .Add("shared.dat", "shared", 0777)
      .Add("setid", "setid", 06755)
      .Patch("tool", "tool", "tool 2", true, 0755)
      .Patch("keep", "keep", "keep 2")
      .Patch("open", "open", "open 2", true, 04777)
      .WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");
  const mode_t previous = ::umask(027);

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ::umask(previous);
  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  const struct {
    const char* name;
    unsigned mode;
  } expected[] = {
      {"shared.dat", 0750}, {"setid", 0750}, {"tool", 0750}, {"keep", 0640}, {"open", 0750}};
  for (const auto& e : expected)
    EXPECT_EQ(ModeOf(game.FilePath(e.name)), e.mode) << e.name;
}
#endif

// Names that would reach outside the game folder; each refuses the whole patch.
struct TUnsafeName {
  TVXPatchOperation Operation;
  const char* Name; // the one the message names
};

void PrintTo(const TUnsafeName& aCase, std::ostream* aOut) {
  *aOut << aCase.Operation.ToLine().toStdString();
}

class PatcherThreadUnsafeName : public testing::TestWithParam<TUnsafeName> {};

TEST_P(PatcherThreadUnsafeName, RefusesThePatch) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("keep.txt", "keep");
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2")
      .Add("added.txt", "added")
      .Delete("keep.txt", "keep")
      .Operation(GetParam().Operation)
      .WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");
  const QString before = TreeText(game.Path());

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.Fails.size(), 1);
  EXPECT_EQ(
      run.Fails[0],
      QStringLiteral("Unsafe file name in patch (%1)").arg(QString::fromUtf8(GetParam().Name)) +
          kAdvice);
  EXPECT_EQ(TreeText(game.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PatcherThreadUnsafeName,
    testing::Values(
        TUnsafeName{TVXPatchOperation::NewAdd("..\\evil.txt"), "..\\evil.txt"},
        TUnsafeName{TVXPatchOperation::NewAdd("../evil.txt"), "../evil.txt"},
        TUnsafeName{TVXPatchOperation::NewAdd("Data\\..\\..\\evil.txt"), "Data\\..\\..\\evil.txt"},
        TUnsafeName{TVXPatchOperation::NewAdd("\\evil.txt"), "\\evil.txt"},
        TUnsafeName{TVXPatchOperation::NewAdd("/tmp/evil"), "/tmp/evil"},
        TUnsafeName{TVXPatchOperation::NewAdd("Data\\\\evil.txt"), "Data\\\\evil.txt"},
        TUnsafeName{TVXPatchOperation::NewAdd(".\\evil.txt"), ".\\evil.txt"},
        TUnsafeName{TVXPatchOperation::NewAdd("..\\"), "..\\"},
        TUnsafeName{TVXPatchOperation::NewAdd("Data\\\\"), "Data\\\\"},
        TUnsafeName{TVXPatchOperation::NewAdd("\\"), "\\"},
        TUnsafeName{TVXPatchOperation::NewAdd(""), ""},
        TUnsafeName{TVXPatchOperation::NewDelete("..\\keep.txt", ""), "..\\keep.txt"},
        TUnsafeName{TVXPatchOperation::NewDelete("..\\", ""), "..\\"},
        TUnsafeName{TVXPatchOperation::NewPatch("..\\x.bin", "", "ok.txt.patch", ""), "..\\x.bin"},
        TUnsafeName{TVXPatchOperation::NewPatch("ok.txt", "", "..\\x.bin.patch", ""),
                    "..\\x.bin.patch"}));

// ---- Archives that aim at the launcher's own files ----

// The game at r1 inside a sandbox: nothing outside the game folder may change.
class TSandboxedGame {
public:
  TSandboxedGame() {
    QDir().mkpath(Game());
    Write("outside/sentinel", "untouched");
    Write("game/Fernvale.exe", "game");
    Write("game/save.dat", "save");
    Write("game/version", "r1\r\n");
    QFile::copy(QStringLiteral(VX_BIN_DIR "/") + kLib, Game() + "/" + kLib);
    fPrevious = QDir::currentPath();
    QDir::setCurrent(Game());
  }
  ~TSandboxedGame() { QDir::setCurrent(fPrevious); }
  TSandboxedGame(const TSandboxedGame&) = delete;
  TSandboxedGame& operator=(const TSandboxedGame&) = delete;

  QString Game() const { return fSandbox.filePath("game"); }
  QString Sandbox() const { return fSandbox.path(); }
  void Write(const QString& aName, const QByteArray& aData) const {
    TreeWrite(fSandbox.path(), {{aName, {aData, std::nullopt}}});
  }

private:
  QTemporaryDir fSandbox;
  QString fPrevious;
};

// Files keep their modes; folders are made as they come.
void FolderCopy(const QString& aFrom, const QString& aTo) {
  QDirIterator it(aFrom, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString target = aTo + "/" + QDir(aFrom).relativeFilePath(path);
    if (it.fileInfo().isDir())
      ASSERT_TRUE(QDir().mkpath(target));
    else
      ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()) && QFile::copy(path, target));
  }
}

struct THostile {
  const char* Label;
  std::function<void(TSandboxedGame&, TPatch&)> Setup;
  QString Message;                            // empty: the patch applies
  std::map<QString, QByteArray> Changed = {}; // files the patch adds, below the sandbox
};

void PrintTo(const THostile& aCase, std::ostream* aOut) {
  *aOut << aCase.Label;
}

class PatcherThreadHostile : public testing::TestWithParam<THostile> {};

// Each archive ends with its message (or applies, where nothing hostile is
// left of it), nothing outside the game folder changes, the folder is at one
// revision, and the next start finishes cleanly.
TEST_P(PatcherThreadHostile, EndsWithItsMessageAndTheNextStartIsClean) {
  TSandboxedGame game;
  TPatch patch("r1-r2");
  GetParam().Setup(game, patch);
  const QString path = game.Sandbox() + "/store/p.zip";
  QDir().mkpath(game.Sandbox() + "/store");
  patch.WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");
  TVXWorkArea(game.Game()).Recover(); // the launcher's start
  QTemporaryDir before;
  FolderCopy(game.Sandbox(), before.path());
  for (const auto& [name, data] : GetParam().Changed)
    TreeWrite(before.path(), {{name, {data, std::nullopt}}});
  const QString expected = TreeText(before.path());

  const TRun run = RunPatcher(game.Game(), {&bundle});

  if (GetParam().Message.isEmpty()) {
    EXPECT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  } else {
    ASSERT_EQ(run.Fails.size(), 1);
    EXPECT_EQ(run.Fails[0], GetParam().Message + kAdvice);
  }
  EXPECT_EQ(TreeText(game.Sandbox()), expected);
  EXPECT_EQ(ErrorTextOf([&] { TVXWorkArea(game.Game()).Recover(); }), QString());
  EXPECT_EQ(TreeText(game.Sandbox()), expected);
}

const QByteArray kPlantedJournal = "rename\tpayload\t../outside/pwned\nend";

INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherThreadHostile,
    testing::Values(
        // An added "update.journal" is a game file now; the folder that the
        // next file needs is refused before anything is staged.
        THostile{"PlantedJournalThenFileOverFolder",
                 [](TSandboxedGame&, TPatch& aPatch) {
                   aPatch.Add("update.journal", kPlantedJournal)
                       .Add("payload", "pwned")
                       .AddFolder("d\\")
                       .Add("d", "file");
                 },
                 "Folder (d) stands where the patch puts a file"},
        THostile{"JournalInTheWorkingFolder",
                 [](TSandboxedGame&, TPatch& aPatch) {
                   aPatch.Add(".updater\\journal", "rename\t0\t..%5Coutside%5Cpwned\nend")
                       .Add(".updater\\0", "pwned");
                 },
                 "File name in patch is reserved for the launcher at line 1 (.updater\\journal)"},
        THostile{"WorkingFolderInCapitals",
                 [](TSandboxedGame&, TPatch& aPatch) { aPatch.Add(".UPDATER\\journal", "x"); },
                 "File name in patch is reserved for the launcher at line 1 (.UPDATER\\journal)"},
        THostile{"WorkingFolderInMixedCase",
                 [](TSandboxedGame&, TPatch& aPatch) { aPatch.AddFolder(".Updater\\"); },
                 "File name in patch is reserved for the launcher at line 1 (.Updater\\)"},
        THostile{
            "WorkingFolderWithATrailingDot",
            [](TSandboxedGame&, TPatch& aPatch) { aPatch.Delete(".updater.\\download", "PK"); },
            "File name in patch is reserved for the launcher at line 1 (.updater.\\download)"},
        THostile{
            "WorkingFolderByItsShortName",
            [](TSandboxedGame&, TPatch& aPatch) { aPatch.Patch("UPDATE~1\\journal", "a", "b"); },
            "File name in patch is reserved for the launcher at line 1 (UPDATE~1\\journal)"},
        THostile{"TabInAnAddedName",
                 [](TSandboxedGame&, TPatch& aPatch) {
                   aPatch.ScriptLine("add     :    :    :  Fernvale.exe\t..\\escaped  :  ");
                 },
                 "File name in patch holds a control character at line 1 "
                 "(Fernvale.exe\\x09..\\escaped)"},
        THostile{"TabInADeletedName",
                 [](TSandboxedGame&, TPatch& aPatch) {
                   aPatch.Add("new.txt", "new")
                       .ScriptLine(
                           "del     :  save.dat\tx  :  0123456789abcdef0123456789abcdef  :    :  ");
                 },
                 "File name in patch holds a control character at line 2 (save.dat\\x09x)"},
        THostile{"DeleteCharacter",
                 [](TSandboxedGame&, TPatch& aPatch) { aPatch.Add("a\x7f.txt", "x"); },
                 "File name in patch holds a control character at line 1 (a\\x7f.txt)"},
        // Names of the old layout mean nothing now: each file gets its own bytes.
        THostile{"StagingNameBesideItsTarget",
                 [](TSandboxedGame&, TPatch& aPatch) {
                   aPatch.Add("a.update-new", "member one").Add("a", "member two");
                 },
                 "",
                 {{"game/a.update-new", "member one"}, {"game/a", "member two"}}},
        THostile{"GameFilesWithTheOldWorkingNames",
                 [](TSandboxedGame& aGame, TPatch& aPatch) {
                   aGame.Write("game/update.download", "game data");
                   aGame.Write("game/update.journal.tmp", "game data");
                   aGame.Write("game/Data/x.update-new", "game data");
                   aPatch.Add("new.txt", "new");
                 },
                 "",
                 {{"game/new.txt", "new"}}},
        THostile{"FolderOverAPlayersFile",
                 [](TSandboxedGame& aGame, TPatch& aPatch) {
                   aGame.Write("game/notes", "the player's");
                   aPatch.Add("notes\\today.txt", "x");
                 },
                 "File (notes) stands where the patch puts a folder"},
        THostile{"FileOverAFolderThatKeepsAPlayersFile",
                 [](TSandboxedGame& aGame, TPatch& aPatch) {
                   aGame.Write("game/old/a.txt", "a");
                   aGame.Write("game/old/sub/mine.sav", "the player's");
                   aPatch.Delete("old\\a.txt", "a").Delete("old\\").Add("old", "file");
                 },
                 "Folder (old) stands where the patch puts a file"}));

// A folder that becomes a file while the player's crash logs are still in it:
// the logs go with the folder, and the update ends at the new build.
TEST(PatcherThread, FolderBecomesAFileAndTakesIgnorableFilesWithIt) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("old/a.txt", "a");
  game.WriteFile("old/crash.log.txt", "log");
  game.WriteFile("old/sub/map.mi", "mi");
  game.WriteFile("keep/crash.log.txt", "log");
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2")
      .Delete("old\\a.txt", "a")
      .Delete("old\\sub\\")
      .Delete("old\\")
      .Delete("keep\\")
      .Add("old", "now a file")
      .WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf({{"old", {"now a file", std::nullopt}},
                                               {"keep/crash.log.txt", {"log", std::nullopt}}}));
}

// ---- Failures while preparing ----

struct TApplyFailure {
  const char* Label;
  std::function<void(TTestGameFolder&, TPatch&)> Setup;
  const char* Message;
};

void PrintTo(const TApplyFailure& aCase, std::ostream* aOut) {
  *aOut << aCase.Label;
}

class PatcherThreadApplyFailure : public testing::TestWithParam<TApplyFailure> {};

// Whatever fails while the new files are produced, the folder stays byte for
// byte as it was: no operation of the patch is done, nothing staged is left,
// and neither are the downloaded archive or folders made for new files.
TEST_P(PatcherThreadApplyFailure, LeavesTheFolderAsItWas) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("p.bin", kMapB);
  game.WriteFile("gone.txt", "gone");
  TPatch patch("r1-r2");
  patch.Delete("gone.txt", "gone").Add("Data\\Deep\\added.txt", "added");
  GetParam().Setup(game, patch);
  patch.Add("never.txt", "never");
  QTemporaryDir serverRoot;
  const QString name = "Fernvale Alpha r1-r2.zip";
  patch.WriteZip(serverRoot.filePath(name));
  TTestServer server(serverRoot.path());
  TVXServerAPI api(server.ApiAddress(), "Launcher");
  const TVXBundle bundle = ServerBundle(server, serverRoot.path(), name, "r1-r2");
  const QString before = TreeText(game.Path());

  const TRun run = RunPatcher(game.Path(), {&bundle}, &api);

  ASSERT_EQ(run.Fails.size(), 1);
  EXPECT_EQ(run.Fails[0], QString::fromUtf8(GetParam().Message) + kAdvice);
  EXPECT_EQ(TreeText(game.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherThreadApplyFailure,
    testing::Values(
        TApplyFailure{"ResultDiffers",
                      [](TTestGameFolder&, TPatch& aPatch) {
                        aPatch.Patch("p.bin", kMapB, kBin101);
                        aPatch.Without("p.bin.patch");
                        QByteArray diff;
                        TVXHDiffPatch(1, nullptr).PatchCreate(kMapB, kBin102, diff);
                        aPatch.Member({"p.bin.patch", diff});
                      },
                      "Patched file (p.bin) does not match expected result"},
        TApplyFailure{"FileDeletedEarlierInTheScript",
                      [](TTestGameFolder&, TPatch& aPatch) {
                        aPatch.Delete("p.bin", kMapB).Patch("p.bin", kMapB, kBin101);
                      },
                      "File does not exist"},
        TApplyFailure{"LargeResultDiffers",
                      [](TTestGameFolder& aGame, TPatch& aPatch) {
                        aGame.WriteFile("big.bin", kLargeOld);
                        aPatch.Patch("big.bin", kLargeOld, kLargeShortNew);
                        aPatch.Without("big.bin.patch");
                        QByteArray diff;
                        TVXHDiffPatch(1, nullptr).PatchCreate(kLargeOld, kLargeOld.left(100), diff);
                        aPatch.Member({"big.bin.patch", diff});
                      },
                      "Patched file (big.bin) does not match expected result"},
        // A large file's patch is made ahead of its turn; its failure
        // still comes after those of the operations before it.
        TApplyFailure{"FailureBeforeALargeResultThatDiffers",
                      [](TTestGameFolder& aGame, TPatch& aPatch) {
                        aGame.WriteFile("big.bin", kLargeOld);
                        aPatch.Delete("p.bin", kMapB).Patch("p.bin", kMapB, kBin101);
                        aPatch.Patch("big.bin", kLargeOld, kLargeShortNew);
                        aPatch.Without("big.bin.patch");
                        QByteArray diff;
                        TVXHDiffPatch(1, nullptr).PatchCreate(kLargeOld, kLargeOld.left(100), diff);
                        aPatch.Member({"big.bin.patch", diff});
                      },
                      "File does not exist"},
        TApplyFailure{"DiffMemberMissing",
                      [](TTestGameFolder&, TPatch& aPatch) {
                        aPatch.Patch("p.bin", kMapB, kBin101).Without("p.bin.patch");
                      },
                      "File \"p.bin.patch\" not found in zip archive"},
        TApplyFailure{"AddedFileMemberMissing",
                      [](TTestGameFolder&, TPatch& aPatch) {
                        aPatch.Add("Sub\\lost.txt", "lost").Without("Sub/lost.txt");
                      },
                      "File \"Sub/lost.txt\" not found in zip archive"}));

// ---- Large old files, checked beside their patch ----

struct TLargeOld {
  const char* Label;
  QByteArray New;
};

void PrintTo(const TLargeOld& aCase, std::ostream* aOut) {
  *aOut << aCase.Label;
}

class PatcherThreadLargeOld : public testing::TestWithParam<TLargeOld> {};

// Whichever of the patch and its old file's check ends first, the file is
// patched, and the window reads every report in script order with its
// fraction, the diff library's too.
TEST_P(PatcherThreadLargeOld, IsPatchedAndReportedInScriptOrder) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("big.bin", kLargeOld);
  game.WriteFile("p.bin", kMapB);
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2")
      .Add("added.txt", "added")
      .Patch("big.bin", kLargeOld, GetParam().New)
      .Patch("p.bin", kMapB, kBin101)
      .WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf({{"added.txt", {"added", std::nullopt}},
                                               {"big.bin", {GetParam().New, std::nullopt}},
                                               {"p.bin", {kBin101, std::nullopt}}}));
  QStringList texts = run.Texts();
  texts.replaceInStrings(QRegularExpression("\\d+[a-z]*"), "N");
  const qsizetype first = texts.indexOf("Adding \"added.txt\"");
  ASSERT_GE(first, 0) << texts.join('\n').toStdString();
  EXPECT_EQ(texts.mid(first, 8),
            (QStringList{"Adding \"added.txt\"", "Patching \"big.bin\"", "Applying diff for N + N",
                         "  .. applied N in N", "Patching \"p.bin\"", "Applying diff for N + N",
                         "  .. applied N in N", "Done"}));
  const std::array<float, 8> fractions = {
      0.6f, 0.6f + 0.4f / 3, 0.6f, 0.6f, 0.6f + 0.8f / 3, 0.6f, 0.6f, 1.0f};
  for (qsizetype i = 0; i < qsizetype(fractions.size()) && first + i < run.Progress.size(); ++i)
    EXPECT_FLOAT_EQ(run.Progress[first + i].second, fractions[size_t(i)])
        << texts[first + i].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, PatcherThreadLargeOld,
                         testing::Values(TLargeOld{"PatchEndsFirst", kLargeShortNew},
                                         TLargeOld{"CheckEndsFirst", kLargeLongNew}));

#ifdef Q_OS_LINUX
// ---- A full disk ----

// A small file system of its own for the game folder; needs the right to mount.
class TSmallDisk {
public:
  explicit TSmallDisk(qint64 aSize) {
    const QByteArray options = "size=" + QByteArray::number(aSize);
    fMounted = ::mount("tmpfs", QFile::encodeName(fDir.path()).constData(), "tmpfs", 0,
                       options.constData()) == 0;
  }
  ~TSmallDisk() {
    if (fMounted)
      ::umount2(QFile::encodeName(fDir.path()).constData(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Mounted() const { return fMounted; }
  QString Path() const { return fDir.path(); }

private:
  QTemporaryDir fDir;
  bool fMounted = false;
};

struct TDiskFull {
  const char* Label;
  bool FromServer;
  QByteArray AddedData;
  const char* MessageStart;
};

void PrintTo(const TDiskFull& aCase, std::ostream* aOut) {
  *aOut << aCase.Label;
}

class PatcherThreadDiskFull : public testing::TestWithParam<TDiskFull> {};

// Too little room is found before anything is staged when the patch's sizes
// tell it, and otherwise by the write the disk refuses; either way the user
// reads why and nothing has changed.
TEST_P(PatcherThreadDiskFull, FailsWithTheReasonAndChangesNothing) {
  const QString library = QStringLiteral(VX_BIN_DIR "/") + kLib;
  const qint64 libSize = QFileInfo(library).size();
  TSmallDisk disk(libSize + 400 * 1024);
  if (!disk.Mounted())
    GTEST_SKIP() << "no right to mount a file system here";
  const QString root = disk.Path() + "/game";
  ASSERT_TRUE(QDir().mkpath(root));
  ASSERT_TRUE(QFile::copy(library, root + "/" + kLib));
  TreeWrite(root, {{"keep.txt", {"keep", std::nullopt}}});
  const QString cwd = QDir::currentPath();
  QDir::setCurrent(root);
  const auto back = qScopeGuard([&] { QDir::setCurrent(cwd); });

  TPatch patch("r1-r2");
  patch.Add("big.bin", GetParam().AddedData);
  QTemporaryDir serverRoot;
  const QString name = "Fernvale Alpha r1-r2.zip";
  QTemporaryDir store;
  const QString local = store.filePath(name);
  patch.WriteZip(GetParam().FromServer ? serverRoot.filePath(name) : local);
  TTestServer server(serverRoot.path());
  TVXServerAPI api(server.ApiAddress(), "Launcher");
  const TVXBundle bundle = GetParam().FromServer
                               ? ServerBundle(server, serverRoot.path(), name, "r1-r2")
                               : LocalBundle(local, "r1-r2");
  const QString before = TreeText(root);

  const TRun run = RunPatcher(root, {&bundle}, &api);

  ASSERT_EQ(run.Fails.size(), 1);
  EXPECT_TRUE(run.Fails[0].startsWith(QLatin1String(GetParam().MessageStart)))
      << run.Fails[0].toStdString();
  // The player is told what to free and where, not to fetch the whole game.
  EXPECT_TRUE(run.Fails[0].endsWith(
      QStringLiteral("\r\nFree up disk space on the drive of \"%1/\", then press \"Update\" again")
          .arg(root)))
      << run.Fails[0].toStdString();
  EXPECT_EQ(TreeText(root), before);
  // An archive too large for the disk is refused before it is fetched.
  if (GetParam().FromServer) {
    EXPECT_TRUE(run.Fails[0].contains(QRegularExpression(
        QStringLiteral("^Not enough disk space to update: \\d+kb more needed in \""))))
        << run.Fails[0].toStdString();
    EXPECT_TRUE(server.Requests().isEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherThreadDiskFull,
    testing::Values(TDiskFull{"ArchiveDoesNotFit", true, RandomBytes(600 * 1024, 21),
                              "Not enough disk space to update: "},
                    TDiskFull{"AddedFileDoesNotFit", false, RandomBytes(600 * 1024, 22),
                              "Not enough disk space to update: "}));

#endif

// ---- Limits on hostile patches ----

// A diff header by hand: magic, no compression type, then the sizes as
// HDiffPatch's varints (7 bits a byte, most significant first).
QByteArray DiffHeader(uint64_t aNewSize, uint64_t aOldSize) {
  const auto packed = [](uint64_t aValue) {
    QByteArray bytes(1, char(aValue & 0x7F));
    while ((aValue >>= 7) != 0)
      bytes.prepend(char(0x80 | (aValue & 0x7F)));
    return bytes;
  };
  return QByteArray("HDIFFSF20&", 10) + '\0' + packed(aNewSize) + packed(aOldSize) + packed(1) +
         packed(64) + packed(3) + packed(0) + QByteArray(3, '\0');
}

// A real diff whose header announces a result of one byte: the varint of the
// new size is rewritten in place, padded with zero groups.
QByteArray DiffAnnouncingOneByte(const QByteArray& aOld, const QByteArray& aNew) {
  QByteArray diff;
  TVXHDiffPatch(1, nullptr).PatchCreate(aOld, aNew, diff);
  const qsizetype at = diff.indexOf('\0') + 1; // after the magic and empty type
  qsizetype length = 1;
  while (uchar(diff[at + length - 1]) & 0x80)
    ++length;
  diff.replace(at, length, QByteArray(length - 1, char(0x80)) + char(1));
  return diff;
}

struct TLimit {
  const char* Label;
  std::function<void(TPatch&)> Setup; // its operations come first in the script
  QString Message;
  bool MessageIsPrefix = false; // the rest depends on the machine
};

void PrintTo(const TLimit& aCase, std::ostream* aOut) {
  *aOut << aCase.Label;
}

class PatcherThreadLimit : public testing::TestWithParam<TLimit> {};

// Each refusal comes before anything of the patch is applied, so the folder is
// unchanged. Big inputs are made here and deflate to little.
TEST_P(PatcherThreadLimit, RefusesThePatchAndChangesNothing) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("keep.txt", "keep");
  game.WriteFile("p.bin", kMapB);
  TPatch patch("r1-r2");
  GetParam().Setup(patch);
  patch.Add("added.txt", "added").Delete("keep.txt", "keep");
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  patch.WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");
  const QString before = TreeText(game.Path());

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.Fails.size(), 1);
  if (GetParam().MessageIsPrefix) {
    EXPECT_TRUE(run.Fails[0].startsWith(GetParam().Message)) << run.Fails[0].toStdString();
    EXPECT_TRUE(run.Fails[0].endsWith(kAdvice)) << run.Fails[0].toStdString();
  } else {
    EXPECT_EQ(run.Fails[0], GetParam().Message + kAdvice);
  }
  EXPECT_EQ(TreeText(game.Path()), before);
}

const QByteArray kLineBreaks(1000000, '\n');

INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherThreadLimit,
    testing::Values(
        TLimit{"ScriptOfAMillionLines", [](TPatch& aPatch) { aPatch.ScriptLine(kLineBreaks); },
               "Patch script longer than 200000 lines"},
        TLimit{"ScriptOneLineOverTheLimit",
               [](TPatch& aPatch) { aPatch.ScriptLine(kLineBreaks.left(199998)); },
               "Patch script longer than 200000 lines"},
        TLimit{"ScriptAtTheLimitIsRead",
               [](TPatch& aPatch) { aPatch.ScriptLine(kLineBreaks.left(199997)); },
               "Unexpected TVXPatchAction = \"\""},
        TLimit{"ScriptOver32MiB",
               [](TPatch& aPatch) {
                 aPatch.Without("script").Member({"script", QByteArray(33554433, '\n')});
               },
               "File \"script\" in zip archive is larger than 33554432 bytes"},
        TLimit{"ScriptAnnouncedAsOneGiB",
               [](TPatch& aPatch) { aPatch.Announce("script", 1u << 30); },
               "File \"script\" in zip archive is larger than 33554432 bytes"},
        TLimit{"ScriptInflatingBeyondItsAnnouncedSize",
               [](TPatch& aPatch) {
                 aPatch.Without("script").Member({"script", QByteArray(16 << 20, '\n')});
                 aPatch.Announce("script", 100);
               },
               "File \"script\" could not be read from zip archive - Zip archive inconsistent"},
        TLimit{"VersionOver4KiB",
               [](TPatch& aPatch) {
                 aPatch.Without("version").Member(
                     {"version", "r1-r2\r\n" + QByteArray(4090, ' '), std::nullopt});
               },
               "File \"version\" in zip archive is larger than 4096 bytes"},
        TLimit{"VersionAnnouncedAs100MiB",
               [](TPatch& aPatch) { aPatch.Announce("version", 100u << 20); },
               "File \"version\" in zip archive is larger than 4096 bytes"},
        TLimit{"NameOf100000Characters",
               [](TPatch& aPatch) {
                 aPatch.Operation(TVXPatchOperation::NewAdd(QString(100000, 'n')));
               },
               "File name in patch longer than 4096 characters (" + QString(64, 'n') + "...)"},
        TLimit{"DiffAnnouncingATerabyte",
               [](TPatch& aPatch) {
                 aPatch.Operation(
                     TVXPatchOperation::NewPatch("p.bin", Md5(kMapB), "p.bin.patch", Md5(kBin101)));
                 aPatch.Member({"p.bin.patch", DiffHeader(1ull << 40, kMapB.size())});
               },
               // Streamed to disk, so the disk is what bounds it.
               "Not enough disk space to update: ", true},
        TLimit{"DiffsAnnouncingMoreThan63BitsTogether",
               [](TPatch& aPatch) {
                 for (const char* member : {"p.bin.patch", "q.bin.patch"}) {
                   aPatch.Operation(
                       TVXPatchOperation::NewPatch("p.bin", Md5(kMapB), member, Md5(kBin101)));
                   aPatch.Member({member, DiffHeader(1ull << 62, kMapB.size())});
                 }
               },
               "Not enough disk space to update: ", true},
        TLimit{"DiffWritingBeyondItsAnnouncedSize",
               [](TPatch& aPatch) {
                 aPatch.Operation(
                     TVXPatchOperation::NewPatch("p.bin", Md5(kMapB), "p.bin.patch", Md5(kBin101)));
                 aPatch.Member({"p.bin.patch", DiffAnnouncingOneByte(kMapB, kBin101)});
               },
               "fDLLPatchDiff error - 0"},
        TLimit{"AddedFileShorterThanAnnounced",
               [](TPatch& aPatch) { aPatch.Add("big.bin", "big").Announce("big.bin", 1u << 20); },
               "File \"big.bin\" could not be read from zip archive - Zip archive inconsistent"}));

// ---- The second link fails; the first stays applied ----

struct TBrokenLink {
  const char* Label;
  std::function<TVXBundle(const TTestServer&, const QString& aFolder, const QString& aName)> Bundle;
  std::function<QString(const QString& aFolder)> Message;
  // A fault of the network or the server is not mended by a full version.
  QString Advice = kAdvice;
};

void PrintTo(const TBrokenLink& aCase, std::ostream* aOut) {
  *aOut << aCase.Label;
}

class PatcherThreadBrokenSecondLink : public testing::TestWithParam<TBrokenLink> {};

// The second link served with the development server's aDirectives.
std::function<TVXBundle(const TTestServer&, const QString&, const QString&)>
ServedWith(const char* aDirectives) {
  return [aDirectives](const TTestServer& aServer, const QString& aFolder, const QString& aName) {
    return ServerBundle(aServer, aFolder, aName, "r101-r102", QString::fromLatin1(aDirectives));
  };
}

// The download failure of the second link; %1 in aReason is its size, %2 one more.
std::function<QString(const QString&)> DownloadFailure(const char* aReason) {
  return [aReason](const QString& aFolder) {
    const qint64 size = QFileInfo(aFolder + "/Fernvale Alpha r101-r102.zip").size();
    QString reason = QString::fromLatin1(aReason);
    if (reason.contains(QLatin1String("%2")))
      reason = reason.arg(size).arg(size + 1);
    else if (reason.contains(QLatin1String("%1")))
      reason = reason.arg(size);
    return QStringLiteral("Failed to download \"Fernvale Alpha r101-r102.zip\" - ") + reason;
  };
}

TEST_P(PatcherThreadBrokenSecondLink, FailsAndKeepsTheFirst) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  TreeWrite(game.Path(), Build100());
  QTemporaryDir serverRoot;
  Patch100To101().WriteZip(serverRoot.filePath("Fernvale Alpha r100-r101.zip"));
  Patch101To102().WriteZip(serverRoot.filePath("Fernvale Alpha r101-r102.zip"));
  TTestServer server(serverRoot.path());
  TVXServerAPI api(server.ApiAddress(), "Launcher");
  // Four tries, quickly; a stall shows after 1 s.
  TVXServerLimits limits;
  limits.DownloadRetry = {4, 10, 1000};
  limits.DownloadStallMs = 1000;
  api.LimitsSet(limits);
  const TVXBundle link1 =
      ServerBundle(server, serverRoot.path(), "Fernvale Alpha r100-r101.zip", "r100-r101");
  const TVXBundle link2 =
      GetParam().Bundle(server, serverRoot.path(), "Fernvale Alpha r101-r102.zip");

  const TRun run = RunPatcher(game.Path(), {&link1, &link2}, &api);

  ASSERT_EQ(run.Fails.size(), 1);
  EXPECT_EQ(run.Fails[0], GetParam().Message(serverRoot.path()) + GetParam().Advice);
  // A part downloaded stays only with its record, for the next run to resume.
  const TVXWorkArea area(game.Path());
  EXPECT_EQ(QFileInfo::exists(area.DownloadPath()), QFileInfo::exists(area.DownloadRecordPath()));
  QFile::remove(area.DownloadRecordPath());
  QFile::remove(area.DownloadPath());
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf(Build101(NewFileMode())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatcherThreadBrokenSecondLink,
    testing::Values(
        TBrokenLink{"SizeZero",
                    [](const TTestServer& aServer, const QString& aFolder, const QString& aName) {
                      TVXBundle bundle = ServerBundle(aServer, aFolder, aName, "r101-r102");
                      bundle.Size = 0;
                      return bundle;
                    },
                    [](const QString&) {
                      return QStringLiteral("Assertion failure (src\\VX_Patcher, line 501)");
                    }},
        TBrokenLink{"LocalFileVanished",
                    [](const TTestServer&, const QString& aFolder, const QString& aName) {
                      const TVXBundle bundle = LocalBundle(aFolder + "/" + aName, "r101-r102");
                      EXPECT_TRUE(QFile::remove(bundle.Url2));
                      return bundle;
                    },
                    [](const QString& aFolder) {
                      return QStringLiteral("Failed to download \"Fernvale Alpha r101-r102.zip\" "
                                            "- ") +
                             OpenFailText(aFolder +
                                          QStringLiteral("/Fernvale Alpha r101-r102.zip"));
                    }},
        TBrokenLink{"ErrorStatus", ServedWith("_status/500/"),
                    DownloadFailure("Bad reply code 500 - Internal Server Error (4 tries)"),
                    "\r\nThe update server has trouble: press \"Update\" again later"},
        TBrokenLink{
            "NotFound", ServedWith("_status/404/"),
            DownloadFailure("Bad reply code 404 - Not Found"),
            "\r\nThe update server does not give this file now: press \"Version check\" later"},
        TBrokenLink{"WebPageWithStatus200", ServedWith("_html/"),
                    DownloadFailure("Unexpected content type \"text/html\""),
                    "\r\nThe network answered with a web page: sign in to your network, then press "
                    "\"Update\" again"},
        // Each answer breaks off after 2000 bytes: four tries bring 8000.
        TBrokenLink{"FewerBytesThanContentLength", ServedWith("_cut/2000/"),
                    DownloadFailure("Download incomplete: 8000 of %1 bytes received (4 tries)"),
                    kNetAdvice + kGoesOn},
        TBrokenLink{"ClosedMidBodyWithoutLength", ServedWith("_nolength/_cut/2000/"),
                    DownloadFailure("Download incomplete: 8000 of %1 bytes received (4 tries)"),
                    kNetAdvice + kGoesOn},
        TBrokenLink{"BrokenWithoutRanges", ServedWith("_noranges/_cut/2000/"),
                    DownloadFailure("Download incomplete: 2000 of %1 bytes received (4 tries)"),
                    kNetAdvice},
        TBrokenLink{"MoreThanListedAnnounced", ServedWith("_extra/1/"),
                    DownloadFailure("Server announces %2 bytes instead of the listed %1")},
        TBrokenLink{"MoreThanListedWithoutLength", ServedWith("_nolength/_extra/1/"),
                    DownloadFailure("Download larger than the listed %1 bytes")},
        TBrokenLink{"OneByteASecond", ServedWith("_pace/1/1000/"),
                    DownloadFailure("Download too slow: less than 16384 bytes in 1 s (4 tries)"),
                    kNetAdvice + kGoesOn},
        TBrokenLink{"FileUrl",
                    [](const TTestServer& aServer, const QString& aFolder, const QString& aName) {
                      TVXBundle bundle = ServerBundle(aServer, aFolder, aName, "r101-r102");
                      bundle.Url2 = "file://" + aFolder + "/" + aName;
                      return bundle;
                    },
                    [](const QString& aFolder) {
                      return QStringLiteral("Failed to download \"Fernvale Alpha r101-r102.zip\" "
                                            "- Download URL \"file://%1/Fernvale Alpha "
                                            "r101-r102.zip\" refused - only http and https are "
                                            "allowed")
                          .arg(aFolder);
                    }}));

// Member names match without regard to ASCII letter case whatever the
// locale: in a Turkish one the C library does not take "I" for "i".
TEST(PatcherThread, MemberNamesMatchIgnoringAsciiCaseInAnyLocale) {
  QTemporaryDir locales;
  QProcess localedef;
  localedef.start("localedef", {"-i", "tr_TR", "-f", "UTF-8", locales.filePath("tr_TR.UTF-8")});
  // The locale's source comes with Debian's "locales" (scripts/setup.sh).
  ASSERT_TRUE(localedef.waitForFinished(60000) && localedef.exitCode() == 0)
      << "no Turkish locale can be made here: " << localedef.readAllStandardError().toStdString();
  struct TLocale {
    QByteArray SavedLocpath = qgetenv("LOCPATH");
    std::string Saved = std::setlocale(LC_ALL, nullptr);
    ~TLocale() {
      std::setlocale(LC_ALL, Saved.c_str());
      if (SavedLocpath.isNull())
        qunsetenv("LOCPATH");
      else
        qputenv("LOCPATH", SavedLocpath);
    }
  } restore;
  qputenv("LOCPATH", QFile::encodeName(locales.path()));
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "the Turkish locale cannot be set";

  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("Info.txt", "old info");
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  QByteArray diff;
  TVXHDiffPatch(1, nullptr).PatchCreate("old info", "new info", diff);
  const QByteArray script =
      TVXPatchOperation::NewAdd("Big\\Item.txt").ToLine().toUtf8() + "\r\n" +
      TVXPatchOperation::NewPatch("Info.txt", Md5("old info"), "Info.txt.patch", Md5("new info"))
          .ToLine()
          .toUtf8() +
      "\r\n";
  ZipWrite(path, {{"SCRIPT", script},
                  {"VERSION", "r1-r2\r\n"},
                  {"BIG/ITEM.TXT", "item"},
                  {"INFO.TXT.PATCH", diff}});
  const TVXBundle bundle = LocalBundle(path, "r1-r2");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_EQ(game.ReadFile("Big/Item.txt"), "item");
  EXPECT_EQ(game.ReadFile("Info.txt"), "new info");
}

// Whatever error the UI raises while a download is reported, it is reported
// as a failed download.
TEST(PatcherThread, ErrorsOfDownloadReportsBecomeDownloadFailures) {
  const std::function<void()> throwers[] = {
      [] { throw EVXError("no room for the log"); },
      [] { throw std::runtime_error("no room for the log"); },
  };
  for (const auto& thrower : throwers) {
    TTestGameFolder game;
    game.InstallDiffLibrary();
    QTemporaryDir store;
    const QString path = store.filePath("p.zip");
    TPatch("r1-r2").Add("a.txt", "a").WriteZip(path);
    const TVXBundle bundle = LocalBundle(path, "r1-r2");
    TVXServerAPI api("http://127.0.0.1:9/", "Launcher");
    TVXPatchChain chain;
    chain.append(&bundle);
    QStringList fails;
    TVXPatcher patcher(
        game.Path(), &api, &chain,
        [&](const QString& aText, float) {
          if (aText.startsWith("Loaded "))
            thrower();
        },
        [] {}, [&](const QString& aText) { fails << aText; });
    patcher.WaitServing();
    EXPECT_EQ(fails, QStringList{"Failed to download \"p.zip\" - no room for the log" + kAdvice});
    EXPECT_FALSE(QFile::exists(game.FilePath("a.txt")));
  }
}

TEST(PatcherThread, MissingLibraryFailsBeforeAnyDownload) {
  TTestGameFolder game;
  TreeWrite(game.Path(), Build100());
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  ZipWrite(path, {{"version", "r100-r101\r\n"}, {"script", ""}});
  const TVXBundle bundle = LocalBundle(path, "r100-r101");
  const QString before = TreeText(game.Path());

  const TRun run = RunPatcher(game.Path(), {&bundle});

  EXPECT_EQ(run.Fails, QStringList{"Error - " + kLib + " not found" + kAdvice});
  EXPECT_TRUE(run.Progress.isEmpty());
  EXPECT_EQ(TreeText(game.Path()), before);
}

// The first run stops at a patch whose diff the archive lacks and leaves the
// folder at r100; the mended archive then goes through.
TEST(PatcherThread, RepeatedRunAfterAStoppedRunCompletes) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  TreeWrite(game.Path(), Build100());
  QTemporaryDir serverRoot;
  const QString name = "Fernvale Alpha r100-r101.zip";
  TPatch broken = Patch100To101();
  broken.Without("Fernvale.exe.patch");
  broken.WriteZip(serverRoot.filePath(name));
  TTestServer server(serverRoot.path());
  TVXServerAPI api(server.ApiAddress(), "Launcher");
  const TVXBundle first = ServerBundle(server, serverRoot.path(), name, "r100-r101");

  const TRun stopped = RunPatcher(game.Path(), {&first}, &api);
  ASSERT_EQ(stopped.Fails.size(), 1);
  EXPECT_EQ(stopped.Fails[0], "File \"Fernvale.exe.patch\" not found in zip archive" + kAdvice);
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf(Build100()));

  Patch100To101().WriteZip(serverRoot.filePath(name));
  const TVXBundle mended = ServerBundle(server, serverRoot.path(), name, "r100-r101");
  const TRun repeated = RunPatcher(game.Path(), {&mended}, &api);

  ASSERT_EQ(repeated.DoneCalls, 1) << repeated.Fails.join('\n').toStdString();
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf(Build101(NewFileMode())));
}

// A patch of the launcher sets the running file aside first; both end side by
// side, the new one with the old one's mode. An added file of that name is
// an ordinary file.
TEST(PatcherThread, LauncherPatchSetsTheRunningFileAside) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  const QString launcher = QLatin1String(kVXLauncherFile);
  const QByteArray oldLauncher = RandomBytes(50000, 8);
  const QByteArray newLauncher = Edited(oldLauncher, 100, "v2");
  game.WriteFile(launcher, oldLauncher);
  ModeSet(game.FilePath(launcher), 0755);
  const uint64_t runningInode = InodeOf(game.FilePath(launcher));
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2").Patch(launcher, oldLauncher, newLauncher).WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_EQ(game.ReadFile(QLatin1String(kVXLauncherOldFile)), oldLauncher);
  // The running file itself takes the second name (on Windows, is moved there).
  EXPECT_EQ(InodeOf(game.FilePath(QLatin1String(kVXLauncherOldFile))), runningInode);
  EXPECT_EQ(game.ReadFile(launcher), newLauncher);
#ifndef Q_OS_WIN // Windows keeps no mode bits
  EXPECT_EQ(ModeOf(game.FilePath(launcher)), 0755u);
#endif
}

// Ignorable files may stay in a deleted folder, and so may subfolders; the
// folder then stays too.
TEST(PatcherThread, DeletedFolderKeepsIgnorableFilesAndSubfolders) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("Maps/map.MI", "m");
  game.WriteFile("Maps/game.LOG.TXT", "l");
  game.WriteFile("Saves/slot.sav", "s");
  game.WriteFile("Saves/Keep/deep.dat", "d");
  game.WriteFile("Gone/a.txt", "a");
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2")
      .Delete("Maps\\")
      .Delete("Saves\\slot.sav", "s")
      .Delete("Saves\\")
      .Delete("Gone\\a.txt", "a")
      .Delete("Gone\\")
      .WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  EXPECT_EQ(TreeText(game.Path()), TreeTextOf({{"Maps/map.MI", {"m", std::nullopt}},
                                               {"Maps/game.LOG.TXT", {"l", std::nullopt}},
                                               {"Saves/Keep/deep.dat", {"d", std::nullopt}}}));
}

// Detached callbacks run no more, while the run itself goes on to its end.
TEST(PatcherThread, DetachedCallbacksAreNotCalled) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  game.WriteFile("p.bin", kMapB);
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2").Patch("p.bin", kMapB, kBin101).WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");
  TVXServerAPI api("http://127.0.0.1:9/", "Launcher");
  TVXPatchChain chain;
  chain.append(&bundle);
  int calls = 0;
  {
    TVXPatcher patcher(
        game.Path(), &api, &chain, [&](const QString&, float) { ++calls; }, [&] { ++calls; },
        [&](const QString&) { ++calls; });
    patcher.CallbacksDetach();
  } // the destructor waits, serving the hand-offs
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(game.ReadFile("p.bin"), kBin101);
}

TEST(PatcherThread, IsIgnorableFile) {
  const std::pair<const char*, bool> cases[] = {{"map.mi", true},         {"Data/MAP.MI", true},
                                                {"game.log.txt", true},   {"/g/Game.LOG.TXT", true},
                                                {"map.mix", false},       {"log.txt", false},
                                                {"game.log", false},      {"mi", false},
                                                {"a.log.txt.bak", false}, {".mi", true},
                                                {"game-log.txt", false},  {"", false}};
  for (const auto& [name, ignorable] : cases)
    EXPECT_EQ(TVXPatcher::IsIgnorableFile(QString::fromUtf8(name)), ignorable) << name;
}

#ifdef Q_OS_WIN
// ---- Windows: files held by other programs, long and non-ASCII names ----

// Another program holds a file of the patch open without letting it be
// replaced (the game still running, an antivirus scan): the update waits a
// few seconds, then fails naming the file and asking to close the program.
// Nothing is lost: once the file is free, the next start finishes the update.
TEST(PatcherThreadWindows, FileHeldByAnotherProgramFailsNamingItAndIsFinishedLater) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  TreeWrite(game.Path(), Build100());
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  Patch100To101().WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r100-r101");
  const QString held =
      QDir::toNativeSeparators(QFileInfo(game.FilePath("Data/Maps/a.map")).absoluteFilePath());
  QProcess holder;
  holder.start(QStringLiteral(VX_TESTLIB_DIR "/fake_game.exe"), {QStringLiteral("hold"), held});
  while (!holder.canReadLine() && holder.waitForReadyRead(30000)) {
  }
  ASSERT_EQ(holder.readLine().trimmed(), "held");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  holder.closeWriteChannel();
  EXPECT_TRUE(holder.waitForFinished(30000));
  ASSERT_EQ(run.Fails.size(), 1);
  EXPECT_TRUE(run.Fails[0].contains(
      QStringLiteral("\"%1\" is in use by another program. Close the program using it, then "
                     "try again.")
          .arg(held)))
      << run.Fails[0].toStdString();
  EXPECT_TRUE(TVXWorkArea(game.Path()).Recover());
  QTemporaryDir expected;
  TreeWrite(expected.path(), Build101(NewFileMode()));
  EXPECT_EQ(TreeText(game.Path()), TreeText(expected.path()));
}

// Paths past MAX_PATH (260 characters) and names outside ASCII are patched,
// added and deleted like any other.
TEST(PatcherThreadWindows, LongAndNonAsciiPathsAreUpdated) {
  TTestGameFolder game;
  game.InstallDiffLibrary();
  QString deep = QStringLiteral("Donn\u00e9es");
  for (const char letter : {'d', 'e', 'f', 'g', 'h'})
    deep += QLatin1Char('/') + QString(50, QLatin1Char(letter));
  deep += QLatin1Char('/');
  ASSERT_GT(QFileInfo(game.FilePath(deep)).absoluteFilePath().size(), 300);
  const QString map = deep + QStringLiteral("karte-\u00f6\u6f22.map");
  const QString added = deep + QStringLiteral("neu-\u00fc.txt");
  const QString gone = deep + QStringLiteral("alt-\u00e4.txt");
  const QByteArray mapOld = RandomBytes(30000, 31);
  const QByteArray mapNew = Edited(mapOld, 7000, "changed");
  TreeWrite(game.Path(), {{"version", {"r1\r\n", std::nullopt}},
                          {map, {mapOld, std::nullopt}},
                          {gone, {"old", std::nullopt}}});
  QTemporaryDir store;
  const QString path = store.filePath("p.zip");
  TPatch("r1-r2")
      .Patch(SlashesToBackslashes(map), mapOld, mapNew)
      .Add(SlashesToBackslashes(added), "new", std::nullopt)
      .Delete(SlashesToBackslashes(gone), "old")
      .Patch("version", "r1\r\n", "r2\r\n")
      .WriteZip(path);
  const TVXBundle bundle = LocalBundle(path, "r1-r2");

  const TRun run = RunPatcher(game.Path(), {&bundle});

  ASSERT_EQ(run.DoneCalls, 1) << run.Fails.join('\n').toStdString();
  QTemporaryDir expected;
  TreeWrite(expected.path(), {{"version", {"r2\r\n", std::nullopt}},
                              {map, {mapNew, std::nullopt}},
                              {added, {"new", std::nullopt}}});
  EXPECT_EQ(TreeText(game.Path()), TreeText(expected.path()));
}
#endif
