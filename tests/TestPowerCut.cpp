/*
 * Works out what a folder can look like when the power fails during a recorded run of file
 * operations. The constructor reads the folder as it was before the run, and RecordLoad then adds
 * the steps. States finds for each moment which steps are durable, has Build apply those with
 * various choices of the others, and passes each distinct result to a callback; Materialise writes
 * such a result to disk. Files are known by number and not by name, so their data follows them
 * through renames and links.
 */
#include "TestPowerCut.h"

#include "VX_Error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// Larger than any cut, so a step no sync covers is pending at each of them.
constexpr qsizetype kNever = std::numeric_limits<qsizetype>::max();

// The record's words for the kinds of step, in the order of TKind.
const char* const kKindNames[] = {"create",    "truncate", "write",          "chmod", "rename",
                                  "link",      "unlink",   "mkdir",          "rmdir", "fsync",
                                  "fdatasync", "syncfs",   "sync_file_range"};

[[noreturn]] void RecordDamaged(const QString& aWhy) {
  throw EVXError(QStringLiteral("The step record is damaged: ") + aWhy);
}

// The flush brings out write errors that buffering would hide. The mode is set last and on the
// open file, so the umask does not change it and a read-only mode cannot hinder the writing.
void WholeFileWrite(const QString& aPath, const QByteArray& aData, unsigned aMode) {
  QFile file(aPath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(aData) != aData.size() ||
      !file.flush())
    throw EVXError(QStringLiteral("Cannot write \"%1\"").arg(aPath));
  if (::fchmod(file.handle(), static_cast<mode_t>(aMode)) != 0)
    throw EVXError(QStringLiteral("Cannot set the mode of \"%1\"").arg(aPath));
}

} // namespace

// Fills fInitial, from name relative to aRoot to file number. aSkipped is compared with whole
// relative names: what lies in a skipped folder is still read, but Build leaves out names whose
// folder is missing.
TPowerCut::TPowerCut(const QString& aRoot, const QStringList& aSkipped) {
  const QDir root(aRoot);
  QDirIterator it(aRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = root.relativeFilePath(path);
    if (aSkipped.contains(name))
      continue;
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
      throw EVXError(QStringLiteral("Cannot look at \"%1\"").arg(path));
    if (S_ISDIR(info.st_mode)) {
      // -1 stands for a folder; file numbers start at 0.
      fInitial[name] = -1;
      continue;
    }
    // Hard links of the folder are one file.
    const auto known = fFileOfInode.constFind(info.st_ino);
    if (known != fFileOfInode.cend()) {
      fInitial[name] = *known;
      continue;
    }
    const int file = FileNew(info.st_ino, info.st_mode & 07777);
    QFile content(path);
    if (!content.open(QIODevice::ReadOnly))
      throw EVXError(QStringLiteral("Cannot read \"%1\"").arg(path));
    fBase[file].Data = content.readAll();
    fInitial[name] = file;
  }
}

// The number is the count of files so far, so the third file gets 2. A known inode is pointed at
// the new file, while steps already loaded keep the old number: inodes are used again after a file
// is deleted.
int TPowerCut::FileNew(quint64 aInode, unsigned aMode) {
  const int file = static_cast<int>(fBase.size());
  fBase.insert(file, TContent{{}, aMode});
  fFileOfInode.insert(aInode, file);
  return file;
}

int TPowerCut::FileOf(quint64 aInode) {
  const auto known = fFileOfInode.constFind(aInode);
  // A file below the folder that was left out of it: empty, as far as we know.
  return known != fFileOfInode.cend() ? *known : FileNew(aInode, 0644);
}

// A step is a header line of seven fields (kind, inode, folder flag, number, and the lengths of
// path, target and data), followed by those three parts with nothing between them. For example
// "write 12 0 5 3 0 2", a line break and "a/bhi" puts "hi" at offset 5 of "a/b". Call it once per
// record; steps are added after those already loaded.
void TPowerCut::RecordLoad(const QString& aRecordFile) {
  QFile file(aRecordFile);
  if (!file.open(QIODevice::ReadOnly))
    throw EVXError(QStringLiteral("Cannot read \"%1\"").arg(aRecordFile));
  const QByteArray record = file.readAll();
  // Each record stands on its own: nothing joins across two.
  const size_t loaded = fSteps.size();
  qsizetype at = 0;
  while (at < record.size()) {
    const qsizetype end = record.indexOf('\n', at);
    if (end < 0)
      RecordDamaged(QStringLiteral("a header without its end"));
    const QList<QByteArray> fields = record.mid(at, end - at).split(' ');
    if (fields.size() != 7)
      RecordDamaged(QString::fromLatin1(record.mid(at, end - at)));
    const quint64 inode = fields[1].toULongLong();
    const bool folder = fields[2] == "1";
    const qint64 number = fields[3].toLongLong();
    const qsizetype pathLength = fields[4].toLongLong();
    const qsizetype targetLength = fields[5].toLongLong();
    const qsizetype dataLength = fields[6].toLongLong();
    at = end + 1;
    // Checked before cutting, as mid would just return less than was asked for.
    if (at + pathLength + targetLength + dataLength > record.size())
      RecordDamaged(QStringLiteral("a step cut short"));
    TStep step;
    step.Folder = folder;
    step.Number = number;
    // The lengths count encoded bytes, so the parts are cut out before they are decoded.
    step.Path = QFile::decodeName(record.mid(at, pathLength));
    step.Target = QFile::decodeName(record.mid(at + pathLength, targetLength));
    step.Data = record.mid(at + pathLength + targetLength, dataLength);
    at += pathLength + targetLength + dataLength;
    // Handled before the lookup below, which does not know this word. Registering the inode lets
    // later writes and a link find the file.
    if (fields[0] == "tmpfile") {
      // A file without a name yet: nothing to apply until it gets one.
      FileNew(inode, static_cast<unsigned>(number));
      continue;
    }
    const auto kind = std::find(std::begin(kKindNames), std::end(kKindNames), fields[0]);
    if (kind == std::end(kKindNames))
      RecordDamaged(QString::fromLatin1(fields[0]));
    // The position in kKindNames is the enum value: "rename" is at 4 and must be the fifth kind.
    step.Kind = static_cast<TKind>(kind - std::begin(kKindNames));
    switch (step.Kind) {
    case TKind::Create:
      // A new number even for a known inode, which may have belonged to a deleted file.
      step.File = FileNew(inode, static_cast<unsigned>(number));
      break;
    case TKind::Mkdir:
    case TKind::Rmdir:
    case TKind::Unlink:
    case TKind::Syncfs:
      break;
    case TKind::Fsync:
    case TKind::Fdatasync:
    case TKind::Rename:
      // A folder's inode is not a file's; FileOf would make up an empty file for it.
      if (!folder)
        step.File = FileOf(inode);
      break;
    default:
      step.File = FileOf(inode);
      break;
    }
    // Appends to one file, one right after the other, are one step: the
    // pieces a stream is written in.
    if (step.Kind == TKind::Write && fSteps.size() > loaded) {
      // A write of 4 bytes at 0 followed by one at 4 becomes a single write at 0. States then has
      // no cut between the two pieces. The test against loaded keeps the last step of an earlier
      // record out of this.
      TStep& last = fSteps.back();
      if (last.Kind == TKind::Write && last.File == step.File &&
          last.Number + last.Data.size() == step.Number) {
        last.Data += step.Data;
        continue;
      }
    }
    fSteps.push_back(std::move(step));
  }
}

// Indices of the steps that count as syncs in this mode; each can be given to States as aIgnored
// to see what depends on it. WindowsOrder leaves out folder syncs and syncfs, which cover nothing
// there according to Covers.
QList<qsizetype> TPowerCut::Syncs(TDurability aMode) const {
  QList<qsizetype> syncs;
  for (qsizetype i = 0; i < StepCount(); ++i) {
    const TStep& step = fSteps[static_cast<size_t>(i)];
    const bool sync =
        step.Kind == TKind::Fsync || step.Kind == TKind::Fdatasync || step.Kind == TKind::Syncfs;
    if (sync &&
        !(aMode == TDurability::WindowsOrder && (step.Folder || step.Kind == TKind::Syncfs)))
      syncs << i;
  }
  return syncs;
}

// Gives texts such as "rename a -> b" or "fsync folder data".
QString TPowerCut::StepText(qsizetype aStep) const {
  const TStep& step = fSteps[static_cast<size_t>(aStep)];
  QString text = QLatin1String(kKindNames[static_cast<int>(step.Kind)]);
  if (step.Folder && (step.Kind == TKind::Fsync || step.Kind == TKind::Fdatasync))
    text += QStringLiteral(" folder");
  if (!step.Path.isEmpty())
    text += QLatin1Char(' ') + step.Path;
  if (!step.Target.isEmpty())
    text += QStringLiteral(" -> ") + step.Target;
  return text;
}

// Steps that change a file itself, its mode included; a sync of that file covers them.
bool TPowerCut::IsData(TKind aKind) {
  return aKind == TKind::Truncate || aKind == TKind::Write || aKind == TKind::Chmod;
}

// Steps that change an entry in a folder; a sync of the folder covers them, a sync of the file
// does not.
bool TPowerCut::IsName(TKind aKind) {
  return aKind == TKind::Create || aKind == TKind::Rename || aKind == TKind::Link ||
         aKind == TKind::Unlink || aKind == TKind::Mkdir || aKind == TKind::Rmdir;
}

// "a/b/c" gives "a/b", and "a" gives ".", the top folder, which has no entry of its own in a
// state.
QString TPowerCut::ParentOf(const QString& aName) {
  const qsizetype slash = aName.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QStringLiteral(".") : aName.left(slash);
}

// A rename or link counts for the folder that gets the new name: moving "a/x" to "b/x" becomes
// durable with a sync of "b", not of "a".
QString TPowerCut::NameFolder(const TStep& aStep) const {
  return ParentOf(aStep.Kind == TKind::Rename || aStep.Kind == TKind::Link ? aStep.Target
                                                                           : aStep.Path);
}

// Tells whether aSync makes aStep durable. It does not look at their order; States asks only about
// steps before the sync.
bool TPowerCut::Covers(const TStep& aSync, const TStep& aStep, TDurability aMode) const {
  switch (aSync.Kind) {
  case TKind::Syncfs:
    return aMode == TDurability::Linux && (IsData(aStep.Kind) || IsName(aStep.Kind));
  case TKind::Fsync:
  case TKind::Fdatasync:
    if (aSync.Folder)
      return aMode != TDurability::WindowsOrder && IsName(aStep.Kind) &&
             NameFolder(aStep) == aSync.Path;
    // Compared by file number, so a sync made under another name of the file counts too.
    return IsData(aStep.Kind) && aStep.File == aSync.File;
  default:
    return false;
  }
}

// Applies the given data steps, in order, to the file's starting content. Results are kept under a
// key such as "2,5,7" for file 2 with steps 5 and 7, since many states share them. The reference
// points into that cache; Build copies from it before asking for the next file.
const TPowerCut::TContent& TPowerCut::ContentOf(int aFile,
                                                const std::vector<qsizetype>& aSteps) const {
  QByteArray key = QByteArray::number(aFile);
  for (const qsizetype step : aSteps)
    key += ',' + QByteArray::number(step);
  const auto cached = fContents.constFind(key);
  if (cached != fContents.cend())
    return *cached;
  TContent content = fBase.value(aFile);
  for (const qsizetype index : aSteps) {
    const TStep& step = fSteps[static_cast<size_t>(index)];
    switch (step.Kind) {
    case TKind::Write: {
      const qsizetype end = step.Number + step.Data.size();
      // An earlier write may be absent from this state, so the gap before this one is filled with
      // zeros: 2 bytes at offset 4 of an empty file make it 6 long.
      if (content.Data.size() < end)
        content.Data.append(QByteArray(end - content.Data.size(), '\0'));
      content.Data.replace(step.Number, step.Data.size(), step.Data);
      break;
    }
    case TKind::Truncate:
      // Cutting to a greater length extends the file with zeros.
      if (content.Data.size() > step.Number)
        content.Data.truncate(step.Number);
      else
        content.Data.append(QByteArray(step.Number - content.Data.size(), '\0'));
      break;
    case TKind::Chmod:
      content.Mode = static_cast<unsigned>(step.Number);
      break;
    default:
      break;
    }
  }
  return *fContents.insert(key, content);
}

// Applies the steps before aCut that aIncluded marks, so aIncluded needs at least aCut entries.
// Names are worked out first and contents afterwards, per file. Files in aEmptied get no data but
// keep their mode.
TPowerCutState TPowerCut::Build(const std::vector<bool>& aIncluded, qsizetype aCut,
                                const QList<int>& aEmptied) const {
  std::map<QString, int> names = fInitial;
  QHash<int, std::vector<qsizetype>> applied; // file -> its data steps in the state
  for (qsizetype i = 0; i < aCut; ++i) {
    if (!aIncluded[static_cast<size_t>(i)])
      continue;
    const TStep& step = fSteps[static_cast<size_t>(i)];
    switch (step.Kind) {
    case TKind::Create:
    case TKind::Link:
      names[step.Kind == TKind::Link ? step.Target : step.Path] = step.File;
      break;
    case TKind::Rename:
      if (step.Folder) {
        // The folder and what it holds, under the new name.
        const QString prefix = step.Path + QLatin1Char('/');
        // Collected apart, so the loop cannot meet a name it has just moved. The prefix ends in
        // '/', so renaming "a" moves "a/x" but not "ab".
        std::map<QString, int> moved;
        for (auto it = names.begin(); it != names.end();) {
          if (it->first == step.Path || it->first.startsWith(prefix)) {
            moved[step.Target + it->first.mid(step.Path.size())] = it->second;
            it = names.erase(it);
          } else {
            ++it;
          }
        }
        names.merge(moved);
      } else {
        // The old name goes only if it still means this file; with other steps left out it may
        // belong to another or be missing.
        const auto from = names.find(step.Path);
        if (from != names.end() && from->second == step.File)
          names.erase(from);
        names[step.Target] = step.File;
      }
      break;
    case TKind::Unlink: {
      const auto it = names.find(step.Path);
      // Removes files only; a folder under this name stays.
      if (it != names.end() && it->second >= 0)
        names.erase(it);
      break;
    }
    case TKind::Mkdir:
      // emplace leaves an existing entry alone, such as a file whose removal is not in this state.
      names.emplace(step.Path, -1);
      break;
    case TKind::Rmdir: {
      // Its name gone from its parent, whatever it still held is out of
      // reach: a removal inside it may not be in this state.
      const auto it = names.find(step.Path);
      if (it == names.end() || it->second >= 0)
        break;
      const QString prefix = step.Path + QLatin1Char('/');
      names.erase(it);
      // The map is sorted, so all names below the folder stand together from here on.
      auto inside = names.lower_bound(prefix);
      while (inside != names.end() && inside->first.startsWith(prefix))
        inside = names.erase(inside);
      break;
    }
    case TKind::Truncate:
    case TKind::Write:
    case TKind::Chmod:
      // Data steps are gathered by file number in recorded order, so a rename between two writes
      // makes no difference to the content.
      applied[step.File].push_back(i);
      break;
    default:
      break;
    }
  }
  TPowerCutState state;
  // Sorted order puts "a" before "a/b", so the parent is already settled when a name comes up, and
  // leaving out a folder also leaves out everything under it.
  for (const auto& [name, file] : names) {
    // A name whose folder is gone, or is a file, went with it (lost+found).
    const QString parent = ParentOf(name);
    if (parent != QLatin1String(".")) {
      const auto folder = state.find(parent);
      if (folder == state.end() || !folder->second.Folder)
        continue;
    }
    TPowerCutNode node;
    if (file < 0) {
      node.Folder = true;
    } else {
      const TContent& content = ContentOf(file, applied.value(file));
      node.File = file;
      node.Data = aEmptied.contains(file) ? QByteArray() : content.Data;
      node.Mode = content.Mode;
    }
    state.emplace(name, node);
  }
  return state;
}

// Two states with the same key count as one. Data enters by its size and a hash with a fixed seed.
// The file number is not part of it, so states that differ only in which names are hard links are
// the same.
QByteArray TPowerCut::KeyOf(const TPowerCutState& aState) {
  QCryptographicHash hash(QCryptographicHash::Sha1);
  for (const auto& [name, node] : aState) {
    hash.addData(name.toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    const quint64 fields[] = {node.Folder ? 1u : 0u, node.Mode,
                              static_cast<quint64>(node.Data.size()), qHash(node.Data, 0)};
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(fields), sizeof fields));
  }
  return hash.result();
}

// Calls aVisit once for each distinct state until it returns false, and returns the number of
// calls. A cut is the number of steps already made: the first is just after step aFrom, and -1
// starts with the untouched folder. The sync at aIgnored makes nothing durable. Take create "a",
// write, fsync of the file, fsync of the folder, in Linux mode: at cut 3 the write is durable but
// the name still pending, so "a" is either missing or complete.
qsizetype TPowerCut::States(TDurability aMode, qsizetype aIgnored, qsizetype aFrom,
                            const TVisit& aVisit) const {
  const qsizetype count = StepCount();
  // Where each step becomes durable: the first sync after it that covers it.
  std::vector<qsizetype> durableAt(static_cast<size_t>(count), kNever);
  for (qsizetype j = 0; j < count; ++j) {
    const TStep& sync = fSteps[static_cast<size_t>(j)];
    if (j == aIgnored)
      continue;
    for (qsizetype i = 0; i < j; ++i)
      if (durableAt[static_cast<size_t>(i)] == kNever &&
          Covers(sync, fSteps[static_cast<size_t>(i)], aMode))
        durableAt[static_cast<size_t>(i)] = j;
  }
  QSet<QByteArray> seen;
  qsizetype visited = 0;
  bool going = true;
  // seen spans all cuts, so a state is reported with the first cut that gives it.
  const auto offer = [&](const TPowerCutState& aState, qsizetype aCut) {
    const QByteArray key = KeyOf(aState);
    if (seen.contains(key))
      return;
    seen.insert(key);
    ++visited;
    going = aVisit(aState, key, aCut);
  };
  for (qsizetype cut = std::max<qsizetype>(aFrom + 1, 0); cut <= count && going; ++cut) {
    std::vector<bool> durable(static_cast<size_t>(cut), false);
    QList<qsizetype> pending;
    for (qsizetype i = 0; i < cut; ++i) {
      const TStep& step = fSteps[static_cast<size_t>(i)];
      if (!IsData(step.Kind) && !IsName(step.Kind))
        continue;
      // The covering sync must itself lie before the cut, so that it has finished.
      if (durableAt[static_cast<size_t>(i)] < cut)
        durable[static_cast<size_t>(i)] = true;
      else
        pending << i;
    }
    // The least that can be left: only what is durable.
    offer(Build(durable, cut, {}), cut);
    // Each in-order prefix of what is pending.
    std::vector<bool> included = durable;
    for (const qsizetype i : std::as_const(pending)) {
      if (!going)
        break;
      included[static_cast<size_t>(i)] = true;
      offer(Build(included, cut, {}), cut);
    }
    // With nothing pending, the state above is the only one for this cut.
    if (pending.isEmpty())
      continue;
    // The pending name changes without the pending data: files at their
    // durable content, or of no length.
    std::vector<bool> names = durable;
    QList<int> emptied;
    for (const qsizetype i : std::as_const(pending)) {
      const TStep& step = fSteps[static_cast<size_t>(i)];
      if (IsName(step.Kind))
        names[static_cast<size_t>(i)] = true;
      else if (!emptied.contains(step.File))
        emptied << step.File;
    }
    if (going)
      offer(Build(names, cut, {}), cut);
    // Only files with pending data lose their content here; the others keep theirs.
    if (going && !emptied.isEmpty())
      offer(Build(names, cut, emptied), cut);
    // All that is pending but one; a metadata log keeps name changes in order.
    for (const qsizetype i : std::as_const(pending)) {
      if (!going)
        break;
      if (aMode == TDurability::WindowsOrder && IsName(fSteps[static_cast<size_t>(i)].Kind))
        continue;
      // The prefix loop above has left everything pending included, so one step is taken out and
      // put back each time.
      included[static_cast<size_t>(i)] = false;
      offer(Build(included, cut, {}), cut);
      included[static_cast<size_t>(i)] = true;
    }
  }
  return visited;
}

// The folder as the run left it, with no power cut.
TPowerCutState TPowerCut::Final() const {
  return Build(std::vector<bool>(fSteps.size(), true), StepCount(), {});
}

// aFolder must exist and hold none of the state's folders, as mkdir fails on one that is there.
// The map's order creates each folder before what is in it.
void TPowerCut::Materialise(const TPowerCutState& aState, const QString& aFolder) {
  QHash<int, QString> written; // file -> its first name, for hard links
  for (const auto& [name, node] : aState) {
    const QString path = aFolder + QLatin1Char('/') + name;
    if (node.Folder) {
      if (!QDir().mkdir(path))
        throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(path));
      continue;
    }
    // Names of one file share data and mode, so later ones become links to the first. If linking
    // fails, the name gets a file of its own with the same content.
    const auto first = written.constFind(node.File);
    if (first != written.cend() &&
        ::link(QFile::encodeName(*first).constData(), QFile::encodeName(path).constData()) == 0)
      continue;
    WholeFileWrite(path, node.Data, node.Mode);
    written.insert(node.File, path);
  }
}
