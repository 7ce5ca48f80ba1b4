// Diff benchmark: time, peak memory and diff size of the diff adapter next to
// xdelta3 and zstd --patch-from, on a generated pair of 64 MiB files.
//
//   bench_diff                      whole run, prints the table (the default)
//   bench_diff gen DIR              writes DIR/old.bin and DIR/new.bin
//   bench_diff create OLD NEW DIFF  one adapter diff, in this process
//   bench_diff apply OLD DIFF NEW   one adapter apply, in this process
//
// The adapter loads its library from the current folder: run from the build's
// bin folder. Every timed step runs in a child process of its own, so that its
// peak resident size (VmHWM at its exit) belongs to that step alone.
#include "BenchSupport.h"
#include "VX_HDiffPatch.h"
#include "VX_Utils.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Bench;

constexpr size_t kFileSize = size_t{64} << 20;
constexpr uint64_t kSeed = 0x5EED'F00D'2024'0002ULL;
constexpr int kEditCount = 300;

// Game data is a mix: already-compressed assets (noise), text and scripts,
// tables of records with slowly changing fields, and zero padding.
std::vector<uint8_t> MakeOld(TRandom& aRandom) {
  static const std::array<const char*, 16> kWords = {
      "player", "quest", "item",  "health", "damage", "level", "texture", "sound",
      "= ",     "true",  "false", "{\n",    "}\n",    "  ",    "spawn",   "region"};
  std::vector<uint8_t> data;
  data.reserve(kFileSize);
  while (data.size() < kFileSize) {
    const size_t length = aRandom.Range(4096, 262144);
    switch (aRandom.Next() % 10) {
    case 0:
    case 1:
    case 2: // compressed asset
      for (size_t i = 0; i < length; ++i)
        data.push_back(aRandom.Byte());
      break;
    case 3:
    case 4:
    case 5: // text
      for (size_t i = 0; i < length;) {
        const char* word = kWords[aRandom.Next() % kWords.size()];
        const size_t wordLength = std::strlen(word);
        data.insert(data.end(), word, word + wordLength);
        data.push_back(aRandom.Next() % 8 == 0 ? '\n' : ' ');
        i += wordLength + 1;
      }
      break;
    case 6:
    case 7:
    case 8: { // records: id, counter, flags, a random field
      uint32_t id = static_cast<uint32_t>(aRandom.Next());
      for (size_t i = 0; i < length; i += 16) {
        const uint32_t fields[4] = {id++, static_cast<uint32_t>(i / 16 * 3),
                                    static_cast<uint32_t>(aRandom.Next() % 4),
                                    static_cast<uint32_t>(aRandom.Next())};
        const auto* bytes = reinterpret_cast<const uint8_t*>(fields);
        data.insert(data.end(), bytes, bytes + sizeof(fields));
      }
      break;
    }
    default: // padding
      data.insert(data.end(), length / 8, 0);
      break;
    }
  }
  data.resize(kFileSize);
  return data;
}

// A few hundred scattered overwrites, small inserts and deletes, then one moved block.
std::vector<uint8_t> MakeNew(const std::vector<uint8_t>& aOld, TRandom& aRandom) {
  std::vector<size_t> positions(kEditCount);
  for (size_t& position : positions)
    position = aRandom.Range(0, aOld.size() - 1);
  std::sort(positions.begin(), positions.end());

  std::vector<uint8_t> data;
  data.reserve(aOld.size() + aOld.size() / 16);
  size_t from = 0;
  for (const size_t position : positions) {
    if (position < from)
      continue;
    data.insert(data.end(), aOld.begin() + static_cast<ptrdiff_t>(from),
                aOld.begin() + static_cast<ptrdiff_t>(position));
    from = position;
    switch (aRandom.Next() % 3) {
    case 0: { // overwrite: a new asset piece, or changed values in place
      const size_t length = std::min(aRandom.Range(1, 4096), aOld.size() - from);
      const bool fresh = aRandom.Next() % 2 == 0;
      for (size_t i = 0; i < length; ++i)
        data.push_back(fresh ? aRandom.Byte()
                             : static_cast<uint8_t>(aOld[from + i] + (i % 4 == 0 ? 1 : 0)));
      from += length;
      break;
    }
    case 1: { // insert
      const size_t length = aRandom.Range(1, 512);
      for (size_t i = 0; i < length; ++i)
        data.push_back(aRandom.Byte());
      break;
    }
    default: // delete
      from += std::min(aRandom.Range(1, 512), aOld.size() - from);
      break;
    }
  }
  data.insert(data.end(), aOld.begin() + static_cast<ptrdiff_t>(from), aOld.end());

  // Move 1 MiB from the first quarter into the last.
  const size_t blockSize = size_t{1} << 20;
  const size_t source = aRandom.Range(0, data.size() / 4);
  const std::vector<uint8_t> block(data.begin() + static_cast<ptrdiff_t>(source),
                                   data.begin() + static_cast<ptrdiff_t>(source + blockSize));
  data.erase(data.begin() + static_cast<ptrdiff_t>(source),
             data.begin() + static_cast<ptrdiff_t>(source + blockSize));
  const size_t target = aRandom.Range(data.size() * 3 / 4, data.size());
  data.insert(data.begin() + static_cast<ptrdiff_t>(target), block.begin(), block.end());
  return data;
}

QByteArray Bytes(const std::vector<uint8_t>& aData) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(aData.data()),
                                 static_cast<qsizetype>(aData.size()));
}

int Generate(const QString& aFolder) {
  TRandom random(kSeed);
  const std::vector<uint8_t> oldData = MakeOld(random);
  const std::vector<uint8_t> newData = MakeNew(oldData, random);
  WriteFile(aFolder + QStringLiteral("/old.bin"), Bytes(oldData));
  WriteFile(aFolder + QStringLiteral("/new.bin"), Bytes(newData));
  return 0;
}

void OpenRead(QFile& aFile) {
  if (!aFile.open(QIODevice::ReadOnly))
    Fail("cannot read " + aFile.fileName().toStdString());
}

std::unique_ptr<TVXHDiffPatch> MakeAdapter() {
  // Quiet unless asked: the log would land in the timed step's output.
  const bool verbose = qEnvironmentVariableIsSet("BENCH_DIFF_VERBOSE");
  return std::make_unique<TVXHDiffPatch>(QThread::idealThreadCount(),
                                         [verbose](const QString& aText) {
                                           if (verbose)
                                             std::fprintf(stderr, "%s\n", qPrintable(aText));
                                         });
}

// Inputs go in as files, as the launcher would stream them; the output is the
// adapter's in-memory result written out.
int Create(const QString& aOld, const QString& aNew, const QString& aDiff) {
  QFile oldFile(aOld);
  QFile newFile(aNew);
  OpenRead(oldFile);
  OpenRead(newFile);
  QByteArray diff;
  MakeAdapter()->PatchCreate(oldFile, newFile, diff);
  WriteFile(aDiff, diff);
  return 0;
}

int Apply(const QString& aOld, const QString& aDiff, const QString& aNew) {
  QFile oldFile(aOld);
  QFile diffFile(aDiff);
  OpenRead(oldFile);
  OpenRead(diffFile);
  QByteArray result;
  MakeAdapter()->PatchApply(oldFile, diffFile, result);
  WriteFile(aNew, result);
  return 0;
}

struct TTool {
  std::string name;
  std::vector<std::string> create; // OLD NEW DIFF stand in for the paths
  std::vector<std::string> apply;  // OLD DIFF RESULT stand in for the paths
};

int RunAll(const QString& aSelf) {
  const QString folder = TempFolderMake(QStringLiteral("bench-diff"));
  const std::string dir = folder.toStdString();
  const std::string oldPath = dir + "/old.bin";
  const std::string newPath = dir + "/new.bin";
  const std::string log = dir + "/log.txt";
  const std::string self = aSelf.toStdString();
  const std::string threads = std::to_string(QThread::idealThreadCount());

  std::printf("bench_diff: generating the file pair in %s\n", dir.c_str());
  Measure({self, "gen", dir}, log);
  std::printf("  old %s, new %s, %d scattered edits and a 1 MiB moved block\n",
              MiBText(QFileInfo(folder + QStringLiteral("/old.bin")).size(), 2).c_str(),
              MiBText(QFileInfo(folder + QStringLiteral("/new.bin")).size(), 2).c_str(),
              kEditCount);
  std::printf("  hdiffz runs with %s threads; xdelta3 and zstd run single-threaded\n",
              threads.c_str());

  const std::vector<TTool> tools = {
      {"hdiffz (adapter)",
       {self, "create", "OLD", "NEW", "DIFF"},
       {self, "apply", "OLD", "DIFF", "RESULT"}},
      {"xdelta3",
       {"xdelta3", "-e", "-f", "-s", "OLD", "NEW", "DIFF"},
       {"xdelta3", "-d", "-f", "-s", "OLD", "DIFF", "RESULT"}},
      {"zstd -3 --long=27",
       {"zstd", "-q", "-f", "-3", "--long=27", "--patch-from=OLD", "NEW", "-o", "DIFF"},
       {"zstd", "-q", "-f", "-d", "--long=27", "--patch-from=OLD", "DIFF", "-o", "RESULT"}},
      {"zstd -19 --long=27",
       {"zstd", "-q", "-f", "-19", "--long=27", "--patch-from=OLD", "NEW", "-o", "DIFF"},
       {"zstd", "-q", "-f", "-d", "--long=27", "--patch-from=OLD", "DIFF", "-o", "RESULT"}},
  };

  TTable table({{"tool", 20, true},
                {"create s", 8},
                {"create peak MiB", 15},
                {"apply s", 7},
                {"apply peak MiB", 14},
                {"diff size", 13},
                {"diff size zipped", 17}});
  int index = 0;
  for (const TTool& tool : tools) {
    const std::string diffPath = dir + "/out" + std::to_string(index) + ".diff";
    const std::string resultPath = dir + "/result" + std::to_string(index) + ".bin";
    const std::string zipPath = dir + "/out" + std::to_string(index) + ".zip";
    ++index;
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"OLD", oldPath}, {"NEW", newPath}, {"DIFF", diffPath}, {"RESULT", resultPath}};
    std::printf("  %s: create ...\n", tool.name.c_str());
    const TRun create = Measure(Substitute(tool.create, paths), log);
    std::printf("  %s: apply ...\n", tool.name.c_str());
    const TRun apply = Measure(Substitute(tool.apply, paths), log);
    if (!FilesEqual(QString::fromStdString(resultPath), QString::fromStdString(newPath)))
      Fail(tool.name + ": the applied result differs from new");
    Measure({"zip", "-9", "-q", "-j", zipPath, diffPath}, log);

    table.Add({tool.name, Fixed(create.seconds, 2), Fixed(create.peakMiB, 1),
               Fixed(apply.seconds, 2), Fixed(apply.peakMiB, 1),
               std::to_string(QFileInfo(QString::fromStdString(diffPath)).size()),
               std::to_string(QFileInfo(QString::fromStdString(zipPath)).size())});
    QFile::remove(QString::fromStdString(resultPath));
  }

  std::printf("\n");
  table.Print();
  std::printf("\nAll results equal new. Sizes in bytes; zipped with zip -9 (deflate).\n");

  TempFolderRelease(folder, "BENCH_DIFF_KEEP");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  return Main(
      argc, argv, RunAll,
      {{QStringLiteral("gen"), 1, [](const QStringList& aArgs) { return Generate(aArgs[0]); }},
       {QStringLiteral("create"), 3,
        [](const QStringList& aArgs) { return Create(aArgs[0], aArgs[1], aArgs[2]); }},
       {QStringLiteral("apply"), 3,
        [](const QStringList& aArgs) { return Apply(aArgs[0], aArgs[1], aArgs[2]); }}},
      "bench_diff [gen DIR | create OLD NEW DIFF | apply OLD DIFF NEW]");
}
