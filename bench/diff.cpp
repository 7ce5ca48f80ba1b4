// Diff benchmark: time, peak memory and diff size of the diff library next to
// xdelta3 and zstd --patch-from, first on a generated pair of 64 MiB files, then
// on large generated pairs (256 MiB, 1 GiB and 4 GiB by default) on disk.
//
//   bench_diff                            whole run, prints the tables (the default)
//   bench_diff gen DIR                    writes DIR/old.bin and DIR/new.bin (64 MiB)
//   bench_diff gen-big DIR MIB            the same at MIB MiB, written as it is made
//   bench_diff create OLD NEW DIFF        one adapter diff, in this process
//   bench_diff apply OLD DIFF NEW         one adapter apply, in this process
//   bench_diff create-stream OLD NEW DIFF the library's stream diff over files
//   bench_diff create-memory OLD NEW DIFF the library's suffix-array diff in memory
//   bench_diff apply-stream OLD DIFF NEW  the library's patcher over files
//
// BENCH_DIFF_SIZES lists the large pairs' sizes in MiB ("" for none);
// BENCH_DIFF_SKIP_PAIR leaves out the 64 MiB pair. The adapter loads its
// library from the current folder: run from the build's bin folder. Every
// timed step runs in a child process of its own, so that its peak resident
// size (VmHWM at its exit) belongs to that step alone.
#include "BenchSupport.h"
#include "VX_HDiffPatch.h"
#include "VX_Utils.h"
#include "hdiffz.h"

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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Bench;

constexpr size_t kFileSize = size_t{64} << 20;
constexpr uint64_t kSeed = 0x5EED'F00D'2024'0002ULL;
constexpr int kEditCount = 300;
constexpr uint32_t kStepMemSize = 262144;

// Game data is a mix: already-compressed assets (noise), text and scripts,
// tables of records with slowly changing fields, and zero padding. One piece
// of one kind at a time, so that large files can be written as they grow.
void AppendOldPiece(TRandom& aRandom, std::vector<uint8_t>& aData) {
  static const std::array<const char*, 16> kWords = {
      "player", "quest", "item",  "health", "damage", "level", "texture", "sound",
      "= ",     "true",  "false", "{\n",    "}\n",    "  ",    "spawn",   "region"};
  const size_t length = aRandom.Range(4096, 262144);
  switch (aRandom.Next() % 10) {
  case 0:
  case 1:
  case 2: // compressed asset
    for (size_t i = 0; i < length; ++i)
      aData.push_back(aRandom.Byte());
    break;
  case 3:
  case 4:
  case 5: // text
    for (size_t i = 0; i < length;) {
      const char* word = kWords[aRandom.Next() % kWords.size()];
      const size_t wordLength = std::strlen(word);
      aData.insert(aData.end(), word, word + wordLength);
      aData.push_back(aRandom.Next() % 8 == 0 ? '\n' : ' ');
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
      aData.insert(aData.end(), bytes, bytes + sizeof(fields));
    }
    break;
  }
  default: // padding
    aData.insert(aData.end(), length / 8, 0);
    break;
  }
}

std::vector<uint8_t> MakeOld(TRandom& aRandom) {
  std::vector<uint8_t> data;
  data.reserve(kFileSize);
  while (data.size() < kFileSize)
    AppendOldPiece(aRandom, data);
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

// ---- Large pairs, written as they are made ----

constexpr uint64_t kBigSeed = 0x5EED'F00D'2024'0003ULL;
constexpr int kBigEditCount = 1000;
constexpr size_t kIoChunk = size_t{8} << 20;

// A file read and written at absolute positions.
class TFile {
public:
  TFile(const std::string& aPath, int aFlags) : fPath(aPath) {
    fHandle = ::open(aPath.c_str(), aFlags | O_CLOEXEC, 0644);
    if (fHandle < 0)
      Fail("cannot open " + aPath);
  }
  ~TFile() { ::close(fHandle); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  uint64_t Size() const {
    struct stat info {};
    if (::fstat(fHandle, &info) != 0)
      Fail("cannot stat " + fPath);
    return static_cast<uint64_t>(info.st_size);
  }
  bool Read(uint64_t aPos, unsigned char* aOut, size_t aCount) const {
    while (aCount > 0) {
      const ssize_t done = ::pread(fHandle, aOut, aCount, static_cast<off_t>(aPos));
      if (done <= 0)
        return false;
      aOut += done;
      aPos += static_cast<uint64_t>(done);
      aCount -= static_cast<size_t>(done);
    }
    return true;
  }
  bool Write(uint64_t aPos, const unsigned char* aData, size_t aCount) const {
    while (aCount > 0) {
      const ssize_t done = ::pwrite(fHandle, aData, aCount, static_cast<off_t>(aPos));
      if (done <= 0)
        return false;
      aData += done;
      aPos += static_cast<uint64_t>(done);
      aCount -= static_cast<size_t>(done);
    }
    return true;
  }

private:
  std::string fPath;
  int fHandle = -1;
};

// The new file as pieces of the old one: copied, copied with changed values,
// or fresh bytes.
struct TPiece {
  enum TKind { kCopy, kBump, kFresh } kind = kCopy;
  uint64_t from = 0; // old position, or where in the fresh stream
  uint64_t length = 0;
};

uint8_t FreshByte(uint64_t aIndex) {
  uint64_t z = (aIndex + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<uint8_t>(z >> 56);
}

// Splits the piece holding new position aPos there; returns the index of the
// piece that starts at aPos.
size_t SplitAt(std::vector<TPiece>& aPieces, uint64_t aPos) {
  uint64_t start = 0;
  for (size_t i = 0; i < aPieces.size(); ++i) {
    if (start == aPos)
      return i;
    if (aPos < start + aPieces[i].length) {
      TPiece tail = aPieces[i];
      const uint64_t cut = aPos - start;
      aPieces[i].length = cut;
      tail.from += cut;
      tail.length -= cut;
      aPieces.insert(aPieces.begin() + static_cast<ptrdiff_t>(i) + 1, tail);
      return i + 1;
    }
    start += aPieces[i].length;
  }
  return aPieces.size();
}

// 0.5 % of the bytes changed in 1,000 places (overwrites with fresh bytes,
// values changed in place, inserts, deletes), then a fresh block inserted and
// a block moved from the first quarter into the last.
std::vector<TPiece> PlanNew(uint64_t aOldSize, TRandom& aRandom) {
  const uint64_t editLength = std::max<uint64_t>(1, aOldSize / 200 / kBigEditCount);
  std::vector<uint64_t> positions(kBigEditCount);
  for (uint64_t& position : positions)
    position = aRandom.Range(0, static_cast<size_t>(aOldSize - 1));
  std::sort(positions.begin(), positions.end());

  std::vector<TPiece> pieces;
  uint64_t from = 0;
  uint64_t fresh = 0;
  for (const uint64_t position : positions) {
    if (position < from)
      continue;
    pieces.push_back({TPiece::kCopy, from, position - from});
    from = position;
    const uint64_t length =
        std::min<uint64_t>(aRandom.Range(editLength / 2, editLength * 3 / 2), aOldSize - from);
    switch (aRandom.Next() % 4) {
    case 0: // overwrite
      pieces.push_back({TPiece::kFresh, fresh, length});
      fresh += length;
      from += length;
      break;
    case 1: // values changed in place
      pieces.push_back({TPiece::kBump, from, length});
      from += length;
      break;
    case 2: // insert
      pieces.push_back({TPiece::kFresh, fresh, length});
      fresh += length;
      break;
    default: // delete
      from += length;
      break;
    }
  }
  pieces.push_back({TPiece::kCopy, from, aOldSize - from});

  uint64_t newSize = 0;
  for (const TPiece& piece : pieces)
    newSize += piece.length;
  const uint64_t inserted = aOldSize / 256;
  const size_t at = SplitAt(pieces, aRandom.Range(static_cast<size_t>(newSize / 3),
                                                  static_cast<size_t>(newSize * 2 / 3)));
  pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(at), {TPiece::kFresh, fresh, inserted});
  newSize += inserted;

  const uint64_t moved = aOldSize / 64;
  const uint64_t source = aRandom.Range(0, static_cast<size_t>(newSize / 4));
  const size_t first = SplitAt(pieces, source);
  const size_t last = SplitAt(pieces, source + moved);
  const std::vector<TPiece> block(pieces.begin() + static_cast<ptrdiff_t>(first),
                                  pieces.begin() + static_cast<ptrdiff_t>(last));
  pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(first),
               pieces.begin() + static_cast<ptrdiff_t>(last));
  const size_t target = SplitAt(pieces, aRandom.Range(static_cast<size_t>(newSize * 3 / 4),
                                                      static_cast<size_t>(newSize - moved)));
  pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(target), block.begin(), block.end());
  return pieces;
}

int GenerateBig(const QString& aFolder, uint64_t aSize) {
  const std::string dir = aFolder.toStdString();
  TRandom random(kBigSeed);
  {
    const TFile old(dir + "/old.bin", O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<uint8_t> data;
    uint64_t written = 0;
    while (written < aSize) {
      while (data.size() < kIoChunk)
        AppendOldPiece(random, data);
      const auto count = static_cast<size_t>(std::min<uint64_t>(data.size(), aSize - written));
      if (!old.Write(written, data.data(), count))
        Fail("cannot write old.bin");
      written += count;
      data.erase(data.begin(), data.begin() + static_cast<ptrdiff_t>(count));
    }
  }
  const TFile old(dir + "/old.bin", O_RDONLY);
  const TFile result(dir + "/new.bin", O_WRONLY | O_CREAT | O_TRUNC);
  std::vector<uint8_t> buffer(kIoChunk);
  uint64_t written = 0;
  for (const TPiece& piece : PlanNew(aSize, random))
    for (uint64_t done = 0; done < piece.length;) {
      const auto count = static_cast<size_t>(std::min<uint64_t>(kIoChunk, piece.length - done));
      if (piece.kind == TPiece::kFresh) {
        for (size_t i = 0; i < count; ++i)
          buffer[i] = FreshByte(piece.from + done + i);
      } else {
        if (!old.Read(piece.from + done, buffer.data(), count))
          Fail("cannot read old.bin");
        if (piece.kind == TPiece::kBump)
          for (size_t i = 0; i < count; i += 4)
            ++buffer[i];
      }
      if (!result.Write(written, buffer.data(), count))
        Fail("cannot write new.bin");
      written += count;
      done += count;
    }
  return 0;
}

// ---- The library over files, with no whole file in memory ----

struct TFileInput {
  hdiffz_TStreamInput stream{};
  explicit TFileInput(const TFile& aFile) {
    stream.streamImport = const_cast<TFile*>(&aFile);
    stream.streamSize = aFile.Size();
    stream.read = [](const hdiffz_TStreamInput* aStream, uint64_t aPos, unsigned char* aOut,
                     unsigned char* aOutEnd) -> int32_t {
      return static_cast<const TFile*>(aStream->streamImport)
          ->Read(aPos, aOut, static_cast<size_t>(aOutEnd - aOut));
    };
  }
};

struct TFileOutput {
  hdiffz_TStreamOutput stream{};
  explicit TFileOutput(const TFile& aFile, uint64_t aSize = 0) {
    stream.streamImport = const_cast<TFile*>(&aFile);
    stream.streamSize = aSize;
    stream.write = [](const hdiffz_TStreamOutput* aStream, uint64_t aPos,
                      const unsigned char* aData, const unsigned char* aDataEnd) -> int32_t {
      return static_cast<const TFile*>(aStream->streamImport)
          ->Write(aPos, aData, static_cast<size_t>(aDataEnd - aData));
    };
  }
};

// The stream diff as the launcher asks for it: match block 8 below 60 MB of
// old data, 64 above, one search thread per core.
int CreateStream(const QString& aOld, const QString& aNew, const QString& aDiff) {
  const TFile old(aOld.toStdString(), O_RDONLY);
  const TFile current(aNew.toStdString(), O_RDONLY);
  const TFile diff(aDiff.toStdString(), O_WRONLY | O_CREAT | O_TRUNC);
  const TFileInput oldInput(old);
  const TFileInput newInput(current);
  const TFileOutput diffOutput(diff);
  const auto threads = static_cast<uint32_t>(QThread::idealThreadCount());
  const hdiffz_TMTSets sets{threads, threads, 1, 1, 0};
  const int32_t blockSize = old.Size() < 60000000 ? 8 : 64;
  create_single_compressed_diff_stream(&newInput.stream, &oldInput.stream, &diffOutput.stream,
                                       nullptr, blockSize, kStepMemSize, &sets);
  if (QFileInfo(aDiff).size() == 0)
    Fail("no diff made");
  return 0;
}

// The suffix-array diff of both files in memory.
int CreateMemory(const QString& aOld, const QString& aNew, const QString& aDiff) {
  const QByteArray oldData = ReadFile(aOld);
  const QByteArray newData = ReadFile(aNew);
  QByteArray diff;
  hdiffz_TStreamOutput output{};
  output.streamImport = &diff;
  output.write = [](const hdiffz_TStreamOutput* aStream, uint64_t aPos, const unsigned char* aData,
                    const unsigned char* aDataEnd) -> int32_t {
    auto* bytes = static_cast<QByteArray*>(aStream->streamImport);
    bytes->resize(static_cast<qsizetype>(aPos));
    bytes->append(reinterpret_cast<const char*>(aData), aDataEnd - aData);
    return 1;
  };
  const auto* oldBytes = reinterpret_cast<const unsigned char*>(oldData.constData());
  const auto* newBytes = reinterpret_cast<const unsigned char*>(newData.constData());
  create_single_compressed_diff(newBytes, newBytes + newData.size(), oldBytes,
                                oldBytes + oldData.size(), &output, nullptr, 6, kStepMemSize, 0,
                                nullptr, 1);
  if (diff.isEmpty())
    Fail("no diff made");
  WriteFile(aDiff, diff);
  return 0;
}

int ApplyStream(const QString& aOld, const QString& aDiff, const QString& aNew) {
  const TFile old(aOld.toStdString(), O_RDONLY);
  const TFile diff(aDiff.toStdString(), O_RDONLY);
  const TFile result(aNew.toStdString(), O_WRONLY | O_CREAT | O_TRUNC);
  const TFileInput oldInput(old);
  const TFileInput diffInput(diff);
  hdiffz_TSingleCompressedDiffInfo info{};
  if (getSingleCompressedDiffInfo(&info, &diffInput.stream, 0) != 1)
    Fail("not a diff");
  const TFileOutput sized(result, info.newDataSize);
  std::vector<unsigned char> cache(static_cast<size_t>(info.stepMemSize) + (size_t{3} << 20));
  if (patch_single_compressed_diff(&sized.stream, &oldInput.stream, &diffInput.stream,
                                   info.diffDataPos, info.uncompressedSize, info.compressedSize,
                                   nullptr, info.coverCount,
                                   static_cast<uint32_t>(info.stepMemSize), cache.data(),
                                   cache.data() + cache.size(), nullptr) != 1)
    Fail("the patch failed");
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

// The 64 MiB pair: every tool's diff size, and the library's stream diff next
// to its suffix-array diff of both files in memory.
void RunPair(const std::string& aSelf) {
  const QString folder = TempFolderMake(QStringLiteral("bench-diff"));
  const std::string dir = folder.toStdString();
  const std::string oldPath = dir + "/old.bin";
  const std::string newPath = dir + "/new.bin";
  const std::string log = dir + "/log.txt";
  const std::string threads = std::to_string(QThread::idealThreadCount());

  std::printf("bench_diff: generating the file pair in %s\n", dir.c_str());
  Measure({aSelf, "gen", dir}, log);
  std::printf("  old %s, new %s, %d scattered edits and a 1 MiB moved block\n",
              MiBText(QFileInfo(folder + QStringLiteral("/old.bin")).size(), 2).c_str(),
              MiBText(QFileInfo(folder + QStringLiteral("/new.bin")).size(), 2).c_str(),
              kEditCount);
  std::printf("  hdiffz runs with %s threads; xdelta3 and zstd run single-threaded\n",
              threads.c_str());

  const std::vector<TTool> tools = {
      {"hdiffz (adapter)",
       {aSelf, "create", "OLD", "NEW", "DIFF"},
       {aSelf, "apply", "OLD", "DIFF", "RESULT"}},
      {"hdiffz stream",
       {aSelf, "create-stream", "OLD", "NEW", "DIFF"},
       {aSelf, "apply-stream", "OLD", "DIFF", "RESULT"}},
      {"hdiffz memory",
       {aSelf, "create-memory", "OLD", "NEW", "DIFF"},
       {aSelf, "apply-stream", "OLD", "DIFF", "RESULT"}},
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
  qint64 streamZipped = 0;
  qint64 memoryZipped = 0;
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

    const qint64 zipped = QFileInfo(QString::fromStdString(zipPath)).size();
    if (tool.name == "hdiffz stream")
      streamZipped = zipped;
    if (tool.name == "hdiffz memory")
      memoryZipped = zipped;
    table.Add({tool.name, Fixed(create.seconds, 2), Fixed(create.peakMiB, 1),
               Fixed(apply.seconds, 2), Fixed(apply.peakMiB, 1),
               std::to_string(QFileInfo(QString::fromStdString(diffPath)).size()),
               std::to_string(zipped)});
    QFile::remove(QString::fromStdString(resultPath));
  }

  std::printf("\n");
  table.Print();
  std::printf("\nAll results equal new. Sizes in bytes; zipped with zip -9 (deflate).\n");
  std::printf(
      "Stream diff zipped / suffix-array diff zipped: %s (goal <= 1.02)\n\n",
      Fixed(static_cast<double>(streamZipped) / static_cast<double>(memoryZipped), 3).c_str());
  TempFolderRelease(folder, "BENCH_DIFF_KEEP");
}

// A large pair on disk: the library's stream diff next to zstd -3 (and xdelta3
// up to 1 GiB) in the same run, so that the figures are ratios.
void RunBig(const std::string& aSelf, uint64_t aMiB, TTable& aTable) {
  const QString folder = TempFolderMake(QStringLiteral("bench-diff-big"));
  const std::string dir = folder.toStdString();
  const std::string oldPath = dir + "/old.bin";
  const std::string newPath = dir + "/new.bin";
  const std::string log = dir + "/log.txt";
  const uint64_t size = aMiB << 20;

  std::printf("bench_diff: generating a %s pair in %s\n", MiBText(size, 0).c_str(), dir.c_str());
  Measure({aSelf, "gen-big", dir, std::to_string(aMiB)}, log);
  const double oldMiB = MiB(QFileInfo(QString::fromStdString(oldPath)).size());
  // Each timed step starts with nothing left to write back, so that none pays
  // for the writes of the one before.
  std::printf("  cp of new ...\n");
  ::sync();
  const TRun copy = Measure({"cp", newPath, dir + "/copy.bin"}, log);
  QFile::remove(QString::fromStdString(dir + "/copy.bin"));

  std::vector<TTool> tools = {
      {"hdiffz stream",
       {aSelf, "create-stream", "OLD", "NEW", "DIFF"},
       {aSelf, "apply-stream", "OLD", "DIFF", "RESULT"}},
      {"zstd -3 --long=31",
       {"zstd", "-q", "-f", "-3", "--long=31", "--patch-from=OLD", "NEW", "-o", "DIFF"},
       {"zstd", "-q", "-f", "-d", "--long=31", "--patch-from=OLD", "DIFF", "-o", "RESULT"}},
  };
  if (aMiB <= 1024)
    tools.push_back({"xdelta3",
                     {"xdelta3", "-e", "-f", "-B", "1073741824", "-s", "OLD", "NEW", "DIFF"},
                     {"xdelta3", "-d", "-f", "-B", "1073741824", "-s", "OLD", "DIFF", "RESULT"}});

  std::vector<TRun> creates;
  int index = 0;
  const size_t firstRow = aTable.Rows();
  for (const TTool& tool : tools) {
    const std::string diffPath = dir + "/out" + std::to_string(index) + ".diff";
    const std::string resultPath = dir + "/result.bin";
    const bool peer = index > 0;
    ++index;
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"OLD", oldPath}, {"NEW", newPath}, {"DIFF", diffPath}, {"RESULT", resultPath}};
    std::printf("  %s: create ...\n", tool.name.c_str());
    // A peer may refuse a size (zstd takes no more than 2 GB of old data).
    bool refused = false;
    ::sync();
    const TRun create = Measure(Substitute(tool.create, paths), log, peer ? &refused : nullptr);
    if (refused) {
      aTable.Add({MiBText(size, 0), tool.name, "refused", "", "", "", "", "", "", ""});
      QFile::remove(QString::fromStdString(diffPath));
      continue;
    }
    creates.push_back(create);
    std::printf("  %s: apply ...\n", tool.name.c_str());
    ::sync();
    const TRun apply = Measure(Substitute(tool.apply, paths), log);
    if (!FilesEqual(QString::fromStdString(resultPath), QString::fromStdString(newPath)))
      Fail(tool.name + ": the applied result differs from new");
    QFile::remove(QString::fromStdString(resultPath));
    const qint64 diffSize = QFileInfo(QString::fromStdString(diffPath)).size();
    QFile::remove(QString::fromStdString(diffPath));
    const bool zstd = tool.name.rfind("zstd", 0) == 0;
    aTable.Add({MiBText(size, 0), tool.name, Fixed(create.seconds, 2), zstd ? "1.00" : "",
                Fixed(create.peakMiB, 1), Fixed(create.peakMiB / oldMiB, 3),
                Fixed(apply.seconds, 2), Fixed(apply.seconds / copy.seconds, 2),
                Fixed(apply.peakMiB, 1), std::to_string(diffSize)});
    // The stream diff's ratio to zstd is known once zstd has run.
    if (zstd)
      aTable.FixCell(firstRow, 3, Fixed(creates[0].seconds / create.seconds, 2));
  }
  aTable.Add({MiBText(size, 0), "cp of new", "", "", "", "", Fixed(copy.seconds, 2), "1.00",
              Fixed(copy.peakMiB, 1), ""});
  TempFolderRelease(folder, "BENCH_DIFF_KEEP");
}

int RunAll(const QString& aSelf) {
  const std::string self = aSelf.toStdString();
  if (!qEnvironmentVariableIsSet("BENCH_DIFF_SKIP_PAIR"))
    RunPair(self);

  // Sizes in MiB; BENCH_DIFF_SIZES="" leaves the large pairs out.
  const QString sizes =
      qEnvironmentVariable("BENCH_DIFF_SIZES", QStringLiteral("256,1024,4096")).trimmed();
  if (sizes.isEmpty())
    return 0;
  TTable table({{"pair", 9, true},
                {"tool", 18, true},
                {"create s", 8},
                {"create / zstd -3", 16},
                {"create peak MiB", 15},
                {"peak / old", 10},
                {"apply s", 7},
                {"apply / cp", 10},
                {"apply peak MiB", 14},
                {"diff size", 11}});
  for (const QString& size : sizes.split(QLatin1Char(','), Qt::SkipEmptyParts))
    RunBig(self, size.trimmed().toULongLong(), table);
  std::printf("\n");
  table.Print();
  std::printf("\nhdiffz: block 64, %d threads; zstd and xdelta3 single-threaded. All results "
              "equal new.\nGoals: create / zstd -3 <= 0.6, peak / old <= 0.3, apply peak <= "
              "32 MiB, apply / cp <= 2.\n",
              QThread::idealThreadCount());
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
        [](const QStringList& aArgs) { return Apply(aArgs[0], aArgs[1], aArgs[2]); }},
       {QStringLiteral("gen-big"), 2,
        [](const QStringList& aArgs) {
          return GenerateBig(aArgs[0], aArgs[1].toULongLong() << 20);
        }},
       {QStringLiteral("create-stream"), 3,
        [](const QStringList& aArgs) { return CreateStream(aArgs[0], aArgs[1], aArgs[2]); }},
       {QStringLiteral("create-memory"), 3,
        [](const QStringList& aArgs) { return CreateMemory(aArgs[0], aArgs[1], aArgs[2]); }},
       {QStringLiteral("apply-stream"), 3,
        [](const QStringList& aArgs) { return ApplyStream(aArgs[0], aArgs[1], aArgs[2]); }}},
      "bench_diff [gen DIR | gen-big DIR MIB | create OLD NEW DIFF | apply OLD DIFF NEW |\n"
      "            create-stream OLD NEW DIFF | create-memory OLD NEW DIFF | apply-stream OLD DIFF "
      "NEW]");
}
