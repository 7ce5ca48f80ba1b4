#pragma once
// Power cuts replayed from a run recorded by the preload library
// (tests/faultinject, FI_RECORD_FILE): the states a disk may hold when the
// power goes at any step of that run, under a model of what each sync makes
// durable. Linux only, as the preload library is.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <vector>

// What each sync makes durable. Both: a file's data and mode after fsync or
// fdatasync of it; a name change (create, rename, link, unlink, mkdir, rmdir)
// after fsync of the folder it changes (a rename's or a link's: the target's);
// sync_file_range nothing. Linux: syncfs everything before it; Fuse: syncfs
// nothing (it sends a FUSE file system nothing); WindowsOrder: NTFS as a
// Windows program meets it, folder flushes failing (they make nothing
// durable) and name changes reaching the disk in the order they were made,
// through the file system's own log. A name whose folder is not in a state is
// lost with it, as is what a removed folder still held. Writes that append
// to one file one right after the other are one step.
enum class TDurability { Linux, Fuse, WindowsOrder };

// One name of a state: a folder, or a file (names of one File are hard links).
struct TPowerCutNode {
  bool Folder = false;
  int File = -1;
  QByteArray Data;
  unsigned Mode = 0;
};
// Relative names with "/" -> what they are; parents sort before their content.
using TPowerCutState = std::map<QString, TPowerCutNode>;

class TPowerCut {
public:
  // The folder at aRoot as it stands now, before the recorded run; aSkipped
  // (relative names) are left out.
  TPowerCut(const QString& aRoot, const QStringList& aSkipped);
  // Reads the record of a run in that folder.
  void RecordLoad(const QString& aRecordFile);

  qsizetype StepCount() const { return static_cast<qsizetype>(fSteps.size()); }
  // The steps that make something durable under aMode (fsync, fdatasync,
  // syncfs), in order.
  QList<qsizetype> Syncs(TDurability aMode) const;
  // "fsync .updater/journal.tmp", "fsync folder data", "syncfs ."
  QString StepText(qsizetype aStep) const;

  using TVisit =
      std::function<bool(const TPowerCutState& aState, const QByteArray& aKey, qsizetype aCut)>;
  // Calls aVisit once for each distinct state a cut before step aCut > aFrom
  // can leave: the durable part alone; with each in-order prefix of what is
  // pending; with the pending name changes but not the pending data (files
  // at their durable content, or empty); with all pending but one. aIgnored
  // (-1: none) is a sync whose effect is left out. Stops when aVisit returns
  // false. Returns the number of distinct states visited.
  qsizetype States(TDurability aMode, qsizetype aIgnored, qsizetype aFrom,
                   const TVisit& aVisit) const;

  // The folder as the recorded run left it: every step replayed.
  TPowerCutState Final() const;

  // Writes aState into the existing empty folder aFolder.
  static void Materialise(const TPowerCutState& aState, const QString& aFolder);

private:
  enum class TKind {
    Create,
    Truncate,
    Write,
    Chmod,
    Rename,
    Link,
    Unlink,
    Mkdir,
    Rmdir,
    Fsync,
    Fdatasync,
    Syncfs,
    RangeSync
  };
  struct TStep {
    TKind Kind = TKind::Create;
    int File = -1;
    bool Folder = false;
    qint64 Number = 0; // mode, length or offset
    QString Path;
    QString Target;
    QByteArray Data;
  };
  struct TContent {
    QByteArray Data;
    unsigned Mode = 0;
  };

  static bool IsData(TKind aKind);
  static bool IsName(TKind aKind);
  static QString ParentOf(const QString& aName);
  QString NameFolder(const TStep& aStep) const;
  bool Covers(const TStep& aSync, const TStep& aStep, TDurability aMode) const;
  int FileOf(quint64 aInode);
  int FileNew(quint64 aInode, unsigned aMode);
  const TContent& ContentOf(int aFile, const std::vector<qsizetype>& aSteps) const;
  // The state with the steps before aCut that aIncluded marks; files in
  // aEmptied hold nothing.
  TPowerCutState Build(const std::vector<bool>& aIncluded, qsizetype aCut,
                       const QList<int>& aEmptied) const;
  static QByteArray KeyOf(const TPowerCutState& aState);

  std::map<QString, int> fInitial; // name -> file, or -1 for a folder
  QHash<int, TContent> fBase;      // each file's content before its first recorded step
  QHash<quint64, int> fFileOfInode;
  std::vector<TStep> fSteps;
  mutable QHash<QByteArray, TContent> fContents; // by file and the steps applied
};
