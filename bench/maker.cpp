// Patch-maker benchmark: a generated pair of full builds (about 500 MiB in
// 3,000 files, 3 % of them changed, a few large ones up to 64 MiB) packed with
// 7-Zip, then one maker run timed by phase, with its peak memory and archive
// size, next to xdelta3 and zstd --patch-from over the same changed files.
//
//   bench_maker                 whole run, prints the table (the default)
//   bench_maker game            the game of bench/game.sh (BENCH_GAME_SCALE, default 0.05)
//                               and 30,000 tiny added files, each against 7zz x of both
//                               builds one after the other, in the same run
//   bench_maker gen DIR         writes DIR/old, DIR/new and DIR/changed.txt
//   bench_maker run ARCHIVE OUT one maker run in this process; phase times to OUT
//
// BENCH_MAKER_THREADS sets how many files the maker diffs at once (default:
// one per processor).
// BENCH_MAKER_SCALE (default 1) scales file count and sizes; BENCH_BIG_FILE_GIB adds one
// changed file of that many GiB (builds then stored with -mx0, the file left out of the other
// tools' runs); BENCH_MAKER_KEEP
// keeps the files. The maker loads its diff library from the current folder:
// run from the build's bin folder (bench/maker.sh does).
#include "BenchGame.h"
#include "BenchSupport.h"
#include "VX_Patchmaker.h"
#include "VX_Utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Bench;

// Generate draws sizes, the choice of changed and deleted files, names, contents and edits from
// one TRandom started with this seed. A draw added, removed or moved anywhere shifts all that
// follow it, so the builds and the figures measured on them stop being comparable with earlier
// runs.
constexpr uint64_t kSeed = 0x5EED'F00D'2024'0006ULL;
constexpr double kTotalMiB = 500;
constexpr int kFileCount = 3000;
constexpr double kChangedShare = 0.03;
// These sizes lead the file list of Generate, so entry 0 becomes Fernvale.exe. They sum to 224
// MiB, which leaves 276 of the 500 MiB to the small files at scale 1. The largest has to stay
// first and among the changed ones, because RunAll prints front() as the largest changed file.
const std::vector<int> kLargeMiB = {64, 48, 40, 32, 24, 16}; // the first four change
constexpr int kLargeChanged = 4;
constexpr int kAddedCount = 15;
constexpr int kDeletedCount = 15;
const QString kSevenZip = QStringLiteral(VX_SEVENZIP_PATH);
// FileName makes paths of the form group/s<digit>/f<index>, so this one cannot collide with a
// generated file. RunAll also uses it to take the large file out of the other tools' list.
const QString kBigName = QStringLiteral("data/big.pak");

// RunAll and its "gen" child both read the scale from the environment; it is not passed as an
// argument. The sizes RunAll prints hold only while both processes see the same value.
double Scale() {
  return EnvironmentScale("BENCH_MAKER_SCALE");
}

// Game data is a mix: compressed assets (noise), text, tables of records and padding.
QByteArray Content(size_t aSize, TRandom& aRandom) {
  static const char* const kWords[] = {"player", "quest", "item", "health", "damage", "level",
                                       "= ",     "true",  "{\n",  "}\n",    "spawn",  "region"};
  QByteArray data;
  data.reserve(static_cast<qsizetype>(aSize));
  // Pieces of 1 to 128 KiB, with the four kinds equally likely, are added until the size is
  // reached. The last piece usually runs past the end, and the truncate below cuts it back to
  // exactly aSize.
  while (static_cast<size_t>(data.size()) < aSize) {
    const size_t length = aRandom.Range(1024, 131072);
    switch (aRandom.Next() % 4) {
    case 0:
      for (size_t i = 0; i < length; i += 8) {
        const uint64_t value = aRandom.Next();
        data.append(reinterpret_cast<const char*>(&value), 8);
      }
      break;
    case 1:
      for (size_t i = 0; i < length;) {
        const char* word = kWords[aRandom.Next() % std::size(kWords)];
        data.append(word);
        data.append(aRandom.Next() % 8 == 0 ? '\n' : ' ');
        // The count covers the word and the one separator appended after it, so the piece ends at
        // the first word that reaches length.
        i += std::strlen(word) + 1;
      }
      break;
    case 2: {
      uint32_t id = static_cast<uint32_t>(aRandom.Next());
      // A record is 16 bytes: a running id, a multiple of 3, a value from 0 to 3 and a random
      // number. The third record, at i = 32, has 6 as its second field. Neighbouring records thus
      // resemble one another without being equal.
      for (size_t i = 0; i < length; i += 16) {
        const uint32_t fields[4] = {id++, static_cast<uint32_t>(i / 16 * 3),
                                    static_cast<uint32_t>(aRandom.Next() % 4),
                                    static_cast<uint32_t>(aRandom.Next())};
        data.append(reinterpret_cast<const char*>(fields), sizeof(fields));
      }
      break;
    }
    default:
      // Padding is an eighth of the drawn length, so it makes up about 4 % of the data although a
      // quarter of the pieces are padding. As length is at least 1024, at least 128 bytes are
      // added and the loop moves on.
      data.append(static_cast<qsizetype>(length / 8), '\0');
      break;
    }
  }
  data.truncate(static_cast<qsizetype>(aSize));
  return data;
}

// Scattered overwrites, inserts and deletes, about one per 200 KiB.
QByteArray Edited(const QByteArray& aOld, TRandom& aRandom) {
  // A file of 1 MiB gets 1 + 5 = 6 edits. The cap of 300 takes effect from about 58 MiB, so the 64
  // MiB file gets 300 where the formula would give 328. The old data must not be empty, as size()
  // - 1 below would wrap around; the small files of Generate have at least 16 bytes.
  const size_t editCount = std::min<size_t>(300, 1 + static_cast<size_t>(aOld.size()) / 204800);
  std::vector<size_t> positions(editCount);
  for (size_t& position : positions)
    position = aRandom.Range(0, static_cast<size_t>(aOld.size()) - 1);
  // The loop copies the old data from front to back with "from" as its read position, which needs
  // the edits in ascending order.
  std::sort(positions.begin(), positions.end());
  QByteArray data;
  data.reserve(aOld.size() + 65536);
  size_t from = 0;
  for (const size_t position : positions) {
    // An earlier overwrite or delete may already have passed this position. After an overwrite of
    // 500 bytes at 1000, "from" is 1500 and an edit at 1200 is dropped, so a file can get fewer
    // edits than editCount.
    if (position < from)
      continue;
    data.append(aOld.constData() + from, static_cast<qsizetype>(position - from));
    from = position;
    const size_t length = aRandom.Range(1, 2048);
    switch (aRandom.Next() % 3) {
    case 0:
      data.append(Content(length, aRandom));
      // An overwrite adds new bytes and skips as many old ones. Near the end of the file the skip
      // stops at the end while the new bytes are written in full, so the file may grow a little.
      from = std::min(from + length, static_cast<size_t>(aOld.size()));
      break;
    case 1:
      // An insert leaves "from" where it is, so the old bytes at this position follow the new
      // ones.
      data.append(Content(length, aRandom));
      break;
    default:
      from = std::min(from + length, static_cast<size_t>(aOld.size()));
      break;
    }
  }
  // The rest after the last edit. The clamps above keep "from" at or below the old size, so the
  // length is zero at worst, never negative.
  data.append(aOld.constData() + from,
              static_cast<qsizetype>(aOld.size() - static_cast<qsizetype>(from)));
  return data;
}

// The index alone makes the name unique, since group and subfolder are drawn at random. The
// extension goes with the group: index 42 in group "maps" and subfolder 3 gives maps/s3/f0042.map.
// A call takes two random numbers, which counts for the sequence of draws in Generate.
QString FileName(int aIndex, TRandom& aRandom) {
  static const char* const kGroups[] = {"data", "maps", "sound", "textures", "scripts", "ui"};
  static const char* const kKinds[] = {".pak", ".map", ".ogg", ".dds", ".lua", ".xml"};
  const size_t group = aRandom.Next() % std::size(kGroups);
  return QStringLiteral("%1/s%2/f%3%4")
      .arg(QLatin1String(kGroups[group]))
      .arg(aRandom.Next() % 10)
      .arg(aIndex, 4, 10, QLatin1Char('0'))
      .arg(QLatin1String(kKinds[group]));
}

// Both trees sit in one top folder, as a build archive usually holds them.
int Generate(const QString& aFolder) {
  const double scale = Scale();
  TRandom random(kSeed);
  // The minimum of 10 leaves small files beside the six large ones, and the minimum on the next
  // line makes at least one small file change. At scale 1 there are 3000 files and 90 changed
  // ones, 4 large and 86 small.
  const int count = std::max(10, static_cast<int>(kFileCount * scale));
  const int changedCount = std::max(kLargeChanged + 1, static_cast<int>(count * kChangedShare));

  std::vector<size_t> sizes;
  double largeBytes = 0;
  for (const int mib : kLargeMiB) {
    sizes.push_back(static_cast<size_t>(mib * scale * 1048576));
    largeBytes += static_cast<double>(sizes.back());
  }
  std::vector<double> smallWeights;
  double weightSum = 0;
  for (int i = static_cast<int>(kLargeMiB.size()); i < count; ++i) {
    // The exponent is uniform, so as many files fall between 1 and 32 as between 32 and 1024: a
    // draw of 0.5 gives 32. Most of the small files' bytes thus sit in a minority of them.
    smallWeights.push_back(std::exp(random.Unit() * std::log(1024.0))); // 1 to 1024, log-uniform
    weightSum += smallWeights.back();
  }
  // The small files share what the large ones leave, in proportion to their weights. Rounding down
  // and the minimum of 16 bytes make the sum approximate.
  const double smallBytes = kTotalMiB * scale * 1048576 - largeBytes;
  for (const double weight : smallWeights)
    sizes.push_back(std::max<size_t>(16, static_cast<size_t>(smallBytes * weight / weightSum)));

  // Changed: the first large files and small ones picked at random.
  std::vector<bool> changed(sizes.size(), false);
  for (int i = 0; i < kLargeChanged; ++i)
    changed[static_cast<size_t>(i)] = true;
  // The large files marked above already count as picked. An index drawn twice is drawn again, so
  // the number of changed files is exactly changedCount.
  for (int picked = kLargeChanged; picked < changedCount;) {
    const size_t index = random.Range(kLargeMiB.size(), sizes.size() - 1);
    if (!changed[index]) {
      changed[index] = true;
      ++picked;
    }
  }
  std::vector<bool> deleted(sizes.size(), false);
  for (int picked = 0; picked < kDeletedCount;) {
    const size_t index = random.Range(kLargeMiB.size(), sizes.size() - 1);
    // A deleted file must not also be a changed one. It would be missing from the new build and
    // from changed.txt, and fewer files than changedCount would be left to diff.
    if (!changed[index] && !deleted[index]) {
      deleted[index] = true;
      ++picked;
    }
  }

  const QString oldRoot = aFolder + QStringLiteral("/old/Fernvale/");
  const QString newRoot = aFolder + QStringLiteral("/new/Fernvale/");
  QFile list(aFolder + QStringLiteral("/changed.txt"));
  if (!list.open(QIODevice::WriteOnly))
    Fail("cannot write changed.txt");
  // The stream is declared after the file and so is destroyed before it, which flushes the last
  // names while the file is still open. The names are relative to the Fernvale folder, as RunAll
  // puts the old or new root before them.
  QTextStream changedList(&list);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const QString name =
        i == 0 ? QStringLiteral("Fernvale.exe") : FileName(static_cast<int>(i), random);
    const QByteArray oldData = Content(sizes[i], random);
    WriteFile(oldRoot + name, oldData);
    if (deleted[i])
      continue;
    if (changed[i]) {
      WriteFile(newRoot + name, Edited(oldData, random));
      changedList << name << '\n';
    } else {
      WriteFile(newRoot + name, oldData);
    }
  }
  for (int i = 0; i < kAddedCount; ++i)
    WriteFile(newRoot + QStringLiteral("added/a%1.dat").arg(i),
              Content(random.Range(1024, 262144), random));
  // With BENCH_BIG_FILE_GIB, one more changed file of that size, written in pieces.
  if (const qint64 bigBytes = BigFileBytes(); bigBytes > 0) {
    // The big-file helpers pass the random source first and the size second, the reverse of
    // Content.
    const auto content = [](TRandom& aRandom, qsizetype aSize) {
      return Content(static_cast<size_t>(aSize), aRandom);
    };
    BigFileWrite(oldRoot + kBigName, bigBytes, random, content);
    // The 300 edits are repeated as fixed text in the "Large file" line that RunAll prints, so the
    // two must change together.
    BigFileEdit(oldRoot + kBigName, newRoot + kBigName, 300, random, content);
    changedList << kBigName << '\n';
  }
  return 0;
}

// ---- One maker run, in this process ----

int MakerRun(const QString& aArchive, const QString& aOut) {
  // The clock starts before the maker is constructed, so its log lines and the total are timed
  // from there, setup included.
  QElapsedTimer clock;
  clock.start();
  std::map<QString, double> marks;
  // These are the beginnings of the maker's own log lines, so a change to its wording has to be
  // followed here. Their order counts too, since the spans below refer to them by index. If a line
  // comes more than once, its last time is kept.
  const QStringList keys = {QStringLiteral("Unpacking new build"),
                            QStringLiteral("Fixed new path"),
                            QStringLiteral("Creating patch folder"),
                            QStringLiteral("Deleting version folders"),
                            QStringLiteral("Packaging"),
                            QStringLiteral("Deleting patch folder"),
                            QStringLiteral("\r\nDone!")};
  bool done = false;
  double doneCall = 0;
  QString lastLine;
  // An unset variable reads as 0, and that 0 is handed to the maker as it is.
  const int threads = qEnvironmentVariableIntValue("BENCH_MAKER_THREADS");
  TVXPatchmaker maker(
      aArchive,
      [&](const QString& aText) {
        for (const QString& key : keys)
          if (aText.startsWith(key))
            marks[key] = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        lastLine = aText;
        std::printf("%8.2f %s\n", static_cast<double>(clock.nsecsElapsed()) / 1e9,
                    qPrintable(aText));
      },
      [&] {
        done = true;
        doneCall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        QCoreApplication::quit();
      },
      nullptr, kVXPatchmakerClosingPauseMs, threads);
  // The done callback does not run when the maker fails, and without this poll the event loop
  // would then never return. The poll ends it within about 100 ms of the maker finishing, and
  // "done" tells the two outcomes apart afterwards.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (maker.Finished())
      QCoreApplication::quit();
  });
  poll.start(100);
  QCoreApplication::exec();
  if (!done)
    Fail("the maker failed: " + lastLine.toStdString());

  // The maker's own peak; its 7-Zip children are measured apart.
  const qint64 peakKiB = PeakKiB();
  QFile out(aOut);
  if (!out.open(QIODevice::WriteOnly))
    Fail("cannot write " + aOut.toStdString());
  QTextStream stream(&out);
  auto span = [&](const QString& aFrom, const QString& aTo) {
    // at() throws for a line that was never logged, so a missing phase ends the run instead of
    // showing up as a wrong time.
    return marks.at(aTo) - marks.at(aFrom);
  };
  // Folders are deleted during the closing pause: what is left of it past
  // the pause counts.
  const double total = std::max(marks.at(keys[6]), doneCall - kVXPatchmakerClosingPauseMs / 1000.0);
  // The time between "Fixed new path" and "Creating patch folder" belongs to no phase, so the
  // phases need not add up to the total. With "Done!" at 10 s, the done call at 14 s and a pause
  // of 3 s, the total is 11 s. RunAll and MakerMeasure look these lines up by their first word.
  stream << "unpack " << span(keys[0], keys[1]) << '\n'
         << "walk " << span(keys[2], keys[3]) << '\n'
         << "delete " << span(keys[3], keys[4]) << '\n'
         << "pack " << span(keys[4], keys[5]) << '\n'
         << "total " << total << '\n'
         << "makerMiB " << static_cast<double>(peakKiB) / 1024.0 << '\n';
  return 0;
}

// ---- The whole run ----

struct TTool {
  std::string name;
  // A placeholder may also be part of a longer argument, as in --patch-from=OLD.
  std::vector<std::string> create; // OLD NEW DIFF stand in for the paths
};

// Adds up the file sizes of a folder and its subfolders. The count, when asked for, is of files
// and leaves folders out. A nested call sets its own count from zero, hence the separate "inner"
// that is added afterwards.
qint64 TreeSize(const QString& aFolder, int* aCount = nullptr) {
  qint64 total = 0;
  int count = 0;
  QDir dir(aFolder);
  for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
    if (info.isDir()) {
      int inner = 0;
      total += TreeSize(info.filePath(), &inner);
      count += inner;
    } else {
      total += info.size();
      ++count;
    }
  }
  if (aCount != nullptr)
    *aCount = count;
  return total;
}

// Sizes of the zip's ".patch" members: the maker's diffs as packed.
qint64 PatchMembersSize(const QString& aArchive, int* aCount) {
  int error = 0;
  zip_t* archive = zip_open(aArchive.toLocal8Bit().constData(), ZIP_RDONLY, &error);
  if (archive == nullptr)
    Fail("cannot open the patch archive");
  qint64 total = 0;
  *aCount = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // The packed sizes come from the archive's directory, so nothing is unpacked. The count is as
  // important as the sum: the callers compare it with the number of files they changed.
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    if (QString::fromUtf8(stat.name).endsWith(QStringLiteral(".patch"))) {
      total += static_cast<qint64>(stat.comp_size);
      ++*aCount;
    }
  }
  zip_close(archive);
  return total;
}

// Generates the builds, packs them, runs the maker and then puts the same changed files through
// the other tools. Generator and maker are this same program started again as "gen" and "run", so
// the maker's peak memory does not include what the other steps use. Results come back through
// changed.txt and phases.txt in the temporary folder.
int RunAll(const QString& aSelf) {
  const QString folder = TempFolderMake(QStringLiteral("bench-maker"));
  const std::string dir = folder.toStdString();
  const std::string log = dir + "/log.txt";
  const std::string self = aSelf.toStdString();
  const QString builds = folder + QStringLiteral("/builds/");
  QDir().mkpath(builds);

  std::printf("bench_maker: scale %.2f, working in %s\n", Scale(), dir.c_str());
  std::printf("  generating the builds ...\n");
  const TRun generate = Measure({self, "gen", dir}, log);
  int fileCount = 0;
  const qint64 buildBytes = TreeSize(folder + QStringLiteral("/old"), &fileCount);
  QStringList changed;
  {
    QFile list(folder + QStringLiteral("/changed.txt"));
    if (!list.open(QIODevice::ReadOnly))
      Fail("no changed.txt");
    changed = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  qint64 changedBytes = 0;
  for (const QString& name : changed)
    changedBytes += QFileInfo(folder + QStringLiteral("/new/Fernvale/") + name).size();
  std::printf("  old build %.1f MiB in %d files; %lld changed files, %.1f MiB new; %.1f s\n",
              MiB(buildBytes), fileCount, static_cast<long long>(changed.size()), MiB(changedBytes),
              generate.seconds);

  // A large file is stored, not compressed: packing it would outlast the run measured.
  const bool big = BigFileBytes() > 0;
  const std::string level = big ? "-mx0" : "-mx1";
  std::printf("  packing both builds with 7-Zip (%s) ...\n", level.c_str());
  for (const char* side : {"old", "new"}) {
    const std::string archive =
        builds.toStdString() +
        (std::strcmp(side, "old") == 0 ? "Fernvale Alpha r100.7z" : "Fernvale Alpha r200.7z");
    Measure({kSevenZip.toStdString(), "a", "-t7z", level, archive, dir + "/" + side + "/*"}, log);
  }

  std::printf("  running the maker ...\n");
  const std::string phases = dir + "/phases.txt";
  const TRun maker =
      Measure({self, "run", builds.toStdString() + "Fernvale Alpha r200.7z", phases}, log);
  std::map<std::string, double> phase;
  {
    QFile file(QString::fromStdString(phases));
    if (!file.open(QIODevice::ReadOnly))
      Fail("no phase times");
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
      phase[line.section(' ', 0, 0).toStdString()] = line.section(' ', 1, 1).toDouble();
  }
  const QString archive = builds + QStringLiteral("Fernvale Alpha r100-r200.zip");
  int patchCount = 0;
  const qint64 patchBytes = PatchMembersSize(archive, &patchCount);
  // Without one diff for each changed file, the maker's row in the table would stand for other
  // work than the rows of the other tools.
  if (patchCount != changed.size())
    Fail("the archive holds " + std::to_string(patchCount) + " diffs for " +
         std::to_string(changed.size()) + " changed files");
  std::printf("  7-Zip unpacking the new build alone, for its peak memory ...\n");
  const TRun unpack =
      Measure({kSevenZip.toStdString(), "x", builds.toStdString() + "Fernvale Alpha r200.7z",
               "-o" + dir + "/unpacked", "-y"},
              log);
  FolderDelete(folder + QStringLiteral("/unpacked"));

  // The same changed files through the other tools, one file at a time; the
  // large one is left out, as those tools hold a whole file in memory.
  QStringList toolNames = changed;
  toolNames.removeAll(kBigName);
  // A window of 2^27 bytes is 128 MiB, which spans the largest changed file of 64 MiB at scale 1,
  // so zstd can find matches across the whole old file.
  const std::vector<TTool> tools = {
      {"xdelta3 -9", {"xdelta3", "-e", "-9", "-f", "-s", "OLD", "NEW", "DIFF"}},
      {"zstd -19 --long=27",
       {"zstd", "-q", "-f", "-19", "--long=27", "--patch-from=OLD", "NEW", "-o", "DIFF"}},
  };
  struct TRow {
    std::string name;
    double seconds;
    double peakMiB;
    qint64 zipped;
  };
  std::vector<TRow> rows;
  for (size_t t = 0; t < tools.size(); ++t) {
    std::printf("  %s over the changed files ...\n", tools[t].name.c_str());
    const QString out = folder + QStringLiteral("/tool%1/").arg(t);
    TRow row{tools[t].name, 0, 0, 0};
    for (const QString& name : toolNames) {
      const QString diff = out + name + QStringLiteral(".diff");
      // The diffs mirror the folders of the build, which have to exist before the tool writes its
      // output.
      QDir().mkpath(QFileInfo(diff).absolutePath());
      const TRun run = Measure(
          Substitute(tools[t].create,
                     {{"OLD", (folder + QStringLiteral("/old/Fernvale/") + name).toStdString()},
                      {"NEW", (folder + QStringLiteral("/new/Fernvale/") + name).toStdString()},
                      {"DIFF", diff.toStdString()}}),
          log);
      // The tools run one after another, so their times add up while the peak is that of the
      // largest single run. The zip step further down is left out of the time.
      row.seconds += run.seconds;
      row.peakMiB = std::max(row.peakMiB, run.peakMiB);
    }
    const QString zip = folder + QStringLiteral("/tool%1.zip").arg(t);
    Measure({kSevenZip.toStdString(), "a", "-tzip", zip.toStdString(), out.toStdString() + "*"},
            log);
    row.zipped = QFileInfo(zip).size();
    rows.push_back(row);
  }
  {
    const QString out = folder + QStringLiteral("/raw/");
    for (const QString& name : toolNames) {
      // Hard links put just the changed files in a folder of their own without copying them. This
      // row shows what sending the new files whole would cost, and its time is that of the zip run
      // itself.
      QDir().mkpath(QFileInfo(out + name).absolutePath());
      if (::link((folder + QStringLiteral("/new/Fernvale/") + name).toLocal8Bit().constData(),
                 (out + name).toLocal8Bit().constData()) != 0)
        Fail("cannot link " + name.toStdString());
    }
    const QString zip = folder + QStringLiteral("/raw.zip");
    const TRun run = Measure(
        {kSevenZip.toStdString(), "a", "-tzip", zip.toStdString(), out.toStdString() + "*"}, log);
    rows.push_back({"as they are (zip)", run.seconds, run.peakMiB, QFileInfo(zip).size()});
  }

  std::printf("\nMaker run: %d files, %.1f MiB per build, %lld changed (%.1f MiB), %d added, "
              "%d deleted\n\n",
              fileCount, MiB(buildBytes), static_cast<long long>(changed.size()), MiB(changedBytes),
              kAddedCount, kDeletedCount);
  TTable phaseTable({{"maker phase", 34, true}, {"wall s", 10}});
  const std::pair<const char*, const char*> phaseRows[] = {{"unpack both builds (7-Zip)", "unpack"},
                                                           {"walk and diffs", "walk"},
                                                           {"delete unpack folders", "delete"},
                                                           {"pack (7-Zip, zip)", "pack"},
                                                           {"whole run up to \"Done!\"", "total"}};
  for (const auto& [label, key] : phaseRows)
    phaseTable.Add({label, Fixed(phase[key], 2)});
  phaseTable.Print();
  std::printf(
      "\nPeak memory: maker process %.1f MiB (largest changed file %d MiB); 7-Zip unpacking "
      "one build %.1f MiB\n",
      phase["makerMiB"],
      big ? static_cast<int>(MiB(BigFileBytes())) : static_cast<int>(kLargeMiB.front() * Scale()),
      unpack.peakMiB);
  // The limit of 1.2 GiB, 1228.8 MiB, changes only the wording here; a peak above it does not fail
  // the run.
  if (big)
    std::printf("Large file: %.2f GiB changed in 300 places; maker peak %.1f MiB, %s 1.2 GiB; "
                "whole run %.1f s\n",
                static_cast<double>(BigFileBytes()) / 1073741824.0, phase["makerMiB"],
                phase["makerMiB"] <= 1.2 * 1024 ? "within" : "above", phase["total"]);
  std::printf("Patch archive: %.2f MiB (%lld bytes); its %d diffs %.2f MiB packed\n\n",
              MiB(QFileInfo(archive).size()), static_cast<long long>(QFileInfo(archive).size()),
              patchCount, MiB(patchBytes));

  TTable sizeTable({{"changed files as", 24, true},
                    {"zipped bytes", 12},
                    {"zipped MiB", 15},
                    {"time s", 9},
                    {"peak MiB", 9}});
  // The maker's size is the sum of its packed diffs alone, while the other rows give the size of a
  // whole zip file with its headers.
  rows.insert(rows.begin(), {"hdiffz diffs (maker)", phase["walk"], phase["makerMiB"], patchBytes});
  for (const TRow& row : rows)
    sizeTable.Add({row.name, std::to_string(row.zipped), Fixed(MiB(row.zipped), 2),
                   Fixed(row.seconds, 2), Fixed(row.peakMiB, 1)});
  sizeTable.Print();
  std::printf(
      "\nMaker time for hdiffz is the whole walk (comparing all %d files, diffs, tests and\n"
      "hashes); the others are the diff runs alone, one process per file. Zips by 7-Zip.\n"
      "Whole maker process incl. 3 s pause: %.1f s.\n",
      fileCount, maker.seconds);
  if (big)
    std::printf("The large file is in the maker's row only.\n");

  TempFolderRelease(folder, "BENCH_MAKER_KEEP");
  return 0;
}

// ---- A game of a real size, against 7-Zip ----

// The maker's peer: what it must do before it can compare anything, 7zz x of
// both builds one after the other.
double UnpackBoth(const QString& aBuilds, const QString& aOut, const std::string& aLog) {
  // Data still waiting to be written, such as the freshly packed builds, would otherwise go to
  // disk during the timed run and slow it down. MakerMeasure does the same before the maker, so
  // both sides start alike.
  Measure({"sync"});
  double seconds = 0;
  for (const char* build : {"Fernvale Alpha r100", "Fernvale Alpha r200"})
    seconds += Measure({kSevenZip.toStdString(), "x", (aBuilds + build + ".7z").toStdString(),
                        "-o" + (aOut + "/" + build).toStdString(), "-y"},
                       aLog)
                   .seconds;
  // Deleting comes after the timing and so does not count. It also lets the next round unpack into
  // an empty place.
  FolderDelete(aOut);
  return seconds;
}

struct TMakerFigures {
  // The values are seconds except "makerMiB", which is the peak memory.
  std::map<std::string, double> phase;
  int diffs = 0;
};

// One maker run in a child process, its figures, the archive checked against
// what the builds hold.
TMakerFigures MakerMeasure(const QString& aSelf, const QString& aDir,
                           const TGameChanges& aChanges) {
  const QString builds = aDir + "/builds/";
  Measure({"sync"});
  const std::string phases = (aDir + "/phases.txt").toStdString();
  Measure({aSelf.toStdString(), "run", (builds + "Fernvale Alpha r200.7z").toStdString(), phases},
          (aDir + "/maker.log").toStdString());
  TMakerFigures figures;
  QFile file(QString::fromStdString(phases));
  if (!file.open(QIODevice::ReadOnly))
    Fail("no phase times");
  for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
    figures.phase[line.section(' ', 0, 0).toStdString()] = line.section(' ', 1, 1).toDouble();
  const QString archive = builds + "Fernvale Alpha r100-r200.zip";
  if (PatchMembersSize(archive, &figures.diffs) < 0 || figures.diffs != aChanges.Changed.size())
    Fail("the archive holds " + std::to_string(figures.diffs) + " diffs for " +
         std::to_string(aChanges.Changed.size()) + " changed files");
  // The next round has to start without this archive, both to do the full work again and to have
  // its own result counted.
  QFile::remove(archive);
  // Both the work folder and the folder of the archives are searched for the maker's temporary and
  // patch folders. One left behind would take up space and could affect the next round.
  if (QDir(aDir).entryList({"_tmp*", "Fernvale Alpha r100-r200"}, QDir::Dirs).size() +
          QDir(builds).entryList({"_tmp*", "Fernvale Alpha r100-r200"}, QDir::Dirs).size() >
      0)
    Fail("the maker left folders behind");
  return figures;
}

// Both builds of aDir (r1, r2) packed as the maker finds them; the trees go.
void BuildsPack(const QString& aDir, const std::string& aLog) {
  QDir().mkpath(aDir + "/builds");
  for (const auto& [tree, build] :
       {std::pair{"r1", "Fernvale Alpha r100"}, std::pair{"r2", "Fernvale Alpha r200"}}) {
    Measure({kSevenZip.toStdString(), "a", "-t7z", "-mx1",
             (aDir + "/builds/" + build + ".7z").toStdString(),
             (aDir + "/" + tree + "/*").toStdString()},
            aLog);
    FolderDelete(aDir + "/" + tree);
  }
}

// Measures two cases in turn, the game and the many tiny files. For each it writes two trees,
// packs them, and alternates the peer and the maker on the same archives. Progress goes to stderr,
// so stdout carries just the final table.
int RunGame() {
  const QString self = QCoreApplication::applicationFilePath();
  const double scale = GameScale();
  const QString folder = TempFolderMake(QStringLiteral("bench-maker-game"));
  const std::string log = (folder + "/log.txt").toStdString();
  // The machine may be shared: BENCH_MAKER_ROUNDS runs the peer and the maker
  // in turn that many times; the figures are means, the ratio that of sums.
  const int rounds = std::max(1, qEnvironmentVariableIntValue("BENCH_MAKER_ROUNDS"));
  TTable table({{"case", 0, true},
                {"maker"},
                {"peer: 7zz x of both builds"},
                {"ratio"},
                {"ratio per round", 0, true},
                {"maker peak MiB"},
                {"unpack / walk / delete / pack s", 0, true}});
  const auto measure = [&](const std::string& aCase, const QString& aDir,
                           const TGameChanges& aChanges) {
    double ours = 0;
    double peer = 0;
    double peak = 0;
    std::string perRound;
    std::map<std::string, double> phases;
    for (int round = 0; round < rounds; ++round) {
      const double peerSeconds = UnpackBoth(aDir + "/builds/", aDir + "/peer", log);
      const TMakerFigures figures = MakerMeasure(self, aDir, aChanges);
      const double oursSeconds = figures.phase.at("total");
      std::fprintf(stderr, "  round %d: maker %.2f s, peer %.2f s\n", round + 1, oursSeconds,
                   peerSeconds);
      ours += oursSeconds;
      peer += peerSeconds;
      peak = std::max(peak, figures.phase.at("makerMiB"));
      perRound += (perRound.empty() ? "" : " ") + Fixed(oursSeconds / peerSeconds, 2);
      // Dividing before adding gives the mean: with two rounds, walks of 10 s and 14 s add 5 and
      // 7, which makes 12 s.
      for (const char* key : {"unpack", "walk", "delete", "pack"})
        phases[key] += figures.phase.at(key) / rounds;
    }
    // Sums weigh long rounds more than short ones. Maker times of 10 and 30 s against peer times
    // of 10 and 20 s give 40 / 30 = 1.33x, where the mean of the two ratios would be 1.25.
    table.Add({aCase, Fixed(ours / rounds, 2) + " s", Fixed(peer / rounds, 2) + " s",
               Fixed(ours / peer, 2) + "x", perRound, Fixed(peak, 1),
               Fixed(phases["unpack"], 1) + " / " + Fixed(phases["walk"], 1) + " / " +
                   Fixed(phases["delete"], 1) + " / " + Fixed(phases["pack"], 1)});
  };

  const QString game = folder + "/game";
  std::fprintf(stderr, "generating the game at scale %g in %s ...\n", scale, qPrintable(game));
  TGameChanges gameChanges = GameBuildsWrite(game, scale);
  // As the update benchmark's builds: a file at the top, so that the build's
  // root is the archive's.
  WriteFile(game + "/r1/version", "r100\r\n");
  WriteFile(game + "/r2/version", "r200\r\n");
  // The two version files differ, so the maker writes a diff for them as well. Without this entry
  // the count check in MakerMeasure would be off by one.
  gameChanges.Changed << "version";
  const int gameFiles = Scaled(kGameFiles, scale);
  BuildsPack(game, log);
  std::fprintf(stderr, "unpacking both builds, then the maker ...\n");
  measure("game of " + std::to_string(gameFiles) + " files and a " +
              MiBText(kGamePakBytes * scale, 0) +
              " pak: " + std::to_string(gameChanges.Changed.size()) + " changed, " +
              std::to_string(gameChanges.Added.size()) + " added, " +
              std::to_string(gameChanges.Deleted.size()) + " deleted",
          game, gameChanges);
  // With BENCH_MAKER_KEEP the builds stay, for profiles of the maker alone.
  const bool keep = qEnvironmentVariableIsSet("BENCH_MAKER_KEEP");
  // The game's archives go before the tiny files are generated, so the two cases do not need disk
  // space at the same time.
  if (!keep)
    FolderDelete(game);

  const QString tiny = folder + "/tiny";
  const int tinyCount = Scaled(kTinyFiles, scale);
  std::fprintf(stderr, "generating %d tiny files in %s ...\n", tinyCount, qPrintable(tiny));
  const TGameChanges tinyChanges = TinyBuildsWrite(tiny, tinyCount);
  BuildsPack(tiny, log);
  std::fprintf(stderr, "unpacking both builds, then the maker ...\n");
  measure(std::to_string(tinyCount) + " tiny files added", tiny, tinyChanges);
  if (!keep)
    FolderDelete(tiny);

  std::printf("Game scale %g (BENCH_GAME_SCALE), %d round(s) (BENCH_MAKER_ROUNDS); builds packed "
              "with 7zz -mx1; maker time up to \"Done!\", or to its done call less the closing "
              "pause when later\n\n",
              scale, rounds);
  table.Print();
  TempFolderRelease(folder, "BENCH_MAKER_KEEP");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // RunAll is the default and gets the path of this program. The number after a command is how
  // many arguments it takes. "gen" and "run" are also what RunAll and MakerMeasure start as child
  // processes, so their names and arguments have to match those calls.
  return Main(
      argc, argv, RunAll,
      {{QStringLiteral("game"), 0, [](const QStringList&) { return RunGame(); }},
       {QStringLiteral("gen"), 1, [](const QStringList& aArgs) { return Generate(aArgs[0]); }},
       {QStringLiteral("run"), 2,
        [](const QStringList& aArgs) { return MakerRun(aArgs[0], aArgs[1]); }}},
      "bench_maker [game | gen DIR | run ARCHIVE OUT]");
}
