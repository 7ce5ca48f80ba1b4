#pragma once
// Helpers shared by the tests: real temporary folders and the built libraries.
#include "VX_GameVersion.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <QStringList>

#include <functional>
#include <map>
#include <ostream>

// A temporary folder that is the current folder while the object lives.
class TTestGameFolder {
public:
  TTestGameFolder();
  ~TTestGameFolder();
  TTestGameFolder(const TTestGameFolder&) = delete;
  TTestGameFolder& operator=(const TTestGameFolder&) = delete;

  QString Path() const { return fDir.path(); }
  QString FilePath(const QString& aName) const { return fDir.filePath(aName); }
  // Copies the built diff library (or another built one) in under the game's name.
  void InstallDiffLibrary(const QString& aBuiltPath = QString());
  void WriteFile(const QString& aName, const QByteArray& aData) const;
  QByteArray ReadFile(const QString& aName) const;

private:
  QTemporaryDir fDir;
  QString fPreviousCurrent;
};

// The file name of one of our programs: "Launcher.exe" on Windows.
QString ProgramFile(const char* aName);

QString FixturePath(const QString& aName);
QByteArray ReadFixture(const QString& aName);
QByteArray ReadWholeFile(const QString& aPath);
// Random bytes of a fixed seed, so failures repeat.
QByteArray RandomBytes(qsizetype aSize, unsigned aSeed);
// Every folder below aRoot ("name/") and every file with its MD5 ("name <md5>"),
// relative and sorted: what a run changed there.
QStringList FolderState(const QString& aRoot);
// Writes aData as the whole file aPath, making its folder; a failure fails the test.
void FileWriteWhole(const QString& aPath, const QByteArray& aData);
// Writes the content store of the build unpacked in aBuild, as version
// aVersion, into the published folder aPublished, where publishing puts it.
void StoreWrite(const QString& aBuild, const QString& aPublished, const QString& aVersion);
// The file of aPublished's store that holds the chunk of hash aHash.
QString StoreChunkPath(const QString& aPublished, const QByteArray& aHash);
// Packs a tree of files (relative names with "/") with the 7-Zip of the
// build setting into aArchive, stored uncompressed; aType is 7-Zip's archive
// type ("7z", "zip"). A failure fails the test.
void SevenZipPack(const QString& aArchive, const std::map<QString, QByteArray>& aFiles,
                  const QString& aType);
// Spins the event loop (so workers' hand-offs to this, the UI thread, are
// served) until aCondition holds or aTimeoutMs pass; says whether it holds.
// Use it instead of Qt Test's QTRY_ macros, which do not fail a GoogleTest test.
bool WaitUntil(const std::function<bool()>& aCondition, int aTimeoutMs = 15000);

// Runs aAction and returns the EVXError text it raised, or "" when it raised none.
QString ErrorTextOf(const std::function<void()>& aAction);

// Readable values in failure messages.
void PrintTo(const QString& aText, std::ostream* aStream);
void PrintTo(const QByteArray& aBytes, std::ostream* aStream);
void PrintTo(const QStringList& aTexts, std::ostream* aStream);
void PrintTo(const TVXGameVersion& aVersion, std::ostream* aStream);

// A version value of three parts, for tables of expected results.
TVXGameVersion Version(int32_t aFrom, int32_t aTo, TVXGameBranch aBranch);
