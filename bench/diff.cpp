// Diff benchmark: time, peak memory and diff size of the diff adapter next to
// xdelta3 and zstd --patch-from, on a generated pair of 64 MiB files.
//
//   bench_diff                      whole run, prints the table (the default)
//   bench_diff gen DIR              writes DIR/old.bin and DIR/new.bin
//   bench_diff create OLD NEW DIFF  one adapter diff, in this process
//   bench_diff apply OLD DIFF NEW   one adapter apply, in this process
//
// The adapter loads its library from the current folder: run from the build's
// bin folder. Every timed step runs in a child process of its own, so that the
// peak resident size reported by wait4() belongs to that step alone.
#include "VX_Error.h"
#include "VX_HDiffPatch.h"
#include "VX_Utils.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kFileSize = size_t{64} << 20;
constexpr uint64_t kSeed = 0x5EED'F00D'2024'0002ULL;
constexpr int kEditCount = 300;

// SplitMix64: fixed output for a fixed seed on every platform.
class TRandom {
public:
  explicit TRandom(uint64_t aSeed) : fState(aSeed) {}
  uint64_t Next() {
    uint64_t z = (fState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // In [aLow, aHigh].
  size_t Range(size_t aLow, size_t aHigh) {
    return aLow + static_cast<size_t>(Next() % (aHigh - aLow + 1));
  }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }

private:
  uint64_t fState;
};

[[noreturn]] void Fail(const std::string& aText) {
  std::fprintf(stderr, "bench_diff: %s\n", aText.c_str());
  std::exit(1);
}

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

void WriteFile(const QString& aName, const char* aData, qint64 aSize) {
  QFile file(aName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(aData, aSize) != aSize)
    Fail("cannot write " + aName.toStdString());
}

void Generate(const QString& aFolder) {
  TRandom random(kSeed);
  const std::vector<uint8_t> oldData = MakeOld(random);
  const std::vector<uint8_t> newData = MakeNew(oldData, random);
  WriteFile(aFolder + QStringLiteral("/old.bin"), reinterpret_cast<const char*>(oldData.data()),
            static_cast<qint64>(oldData.size()));
  WriteFile(aFolder + QStringLiteral("/new.bin"), reinterpret_cast<const char*>(newData.data()),
            static_cast<qint64>(newData.size()));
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
void Create(const QString& aOld, const QString& aNew, const QString& aDiff) {
  QFile oldFile(aOld);
  QFile newFile(aNew);
  OpenRead(oldFile);
  OpenRead(newFile);
  QByteArray diff;
  MakeAdapter()->PatchCreate(oldFile, newFile, diff);
  WriteFile(aDiff, diff.constData(), diff.size());
}

void Apply(const QString& aOld, const QString& aDiff, const QString& aNew) {
  QFile oldFile(aOld);
  QFile diffFile(aDiff);
  OpenRead(oldFile);
  OpenRead(diffFile);
  QByteArray result;
  MakeAdapter()->PatchApply(oldFile, diffFile, result);
  WriteFile(aNew, result.constData(), result.size());
}

struct TRun {
  double seconds = 0;
  double peakMiB = 0;
};

// Runs a program without a shell; its output goes to aLog.
TRun Measure(const std::vector<std::string>& aArgs, const std::string& aLog) {
  std::vector<char*> argv;
  for (const std::string& arg : aArgs)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0)
    Fail("fork failed");
  if (child == 0) {
    if (std::freopen(aLog.c_str(), "a", stdout) == nullptr ||
        dup2(fileno(stdout), fileno(stderr)) < 0)
      _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child)
    Fail("wait4 failed");
  const auto stop = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string& arg : aArgs)
      command += arg + " ";
    Fail("failed: " + command + "(see " + aLog + ")");
  }
  TRun result;
  result.seconds = std::chrono::duration<double>(stop - start).count();
  result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB on Linux
  return result;
}

struct TTool {
  std::string name;
  std::vector<std::string> create; // OLD NEW DIFF stand in for the paths
  std::vector<std::string> apply;  // OLD DIFF RESULT stand in for the paths
};

std::vector<std::string> Substitute(std::vector<std::string> aArgs, const std::string& aOld,
                                    const std::string& aNew, const std::string& aDiff,
                                    const std::string& aResult) {
  for (std::string& arg : aArgs) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"OLD", aOld},
                                     {"NEW", aNew},
                                     {"DIFF", aDiff},
                                     {"RESULT", aResult}}) {
      const size_t at = arg.find(key);
      if (at != std::string::npos && (at + key.size() == arg.size()))
        arg.replace(at, key.size(), value);
    }
  }
  return aArgs;
}

std::string MiB(qint64 aBytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f MiB", static_cast<double>(aBytes) / 1048576.0);
  return text;
}

int RunAll(const QString& aSelf) {
  const QString tmpRoot = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"));
  QByteArray pattern = (tmpRoot + QStringLiteral("/bench-diff.XXXXXX")).toLocal8Bit();
  if (mkdtemp(pattern.data()) == nullptr)
    Fail("cannot make a temporary folder");
  const QString folder = QString::fromLocal8Bit(pattern);
  const std::string dir = folder.toStdString();
  const std::string oldPath = dir + "/old.bin";
  const std::string newPath = dir + "/new.bin";
  const std::string log = dir + "/log.txt";
  const std::string self = aSelf.toStdString();
  const std::string threads = std::to_string(QThread::idealThreadCount());

  std::printf("bench_diff: generating the file pair in %s\n", dir.c_str());
  Measure({self, "gen", dir}, log);
  std::printf("  old %s, new %s, %d scattered edits and a 1 MiB moved block\n",
              MiB(QFileInfo(folder + QStringLiteral("/old.bin")).size()).c_str(),
              MiB(QFileInfo(folder + QStringLiteral("/new.bin")).size()).c_str(), kEditCount);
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

  std::vector<std::string> rows;
  int index = 0;
  for (const TTool& tool : tools) {
    const std::string diffPath = dir + "/out" + std::to_string(index) + ".diff";
    const std::string resultPath = dir + "/result" + std::to_string(index) + ".bin";
    const std::string zipPath = dir + "/out" + std::to_string(index) + ".zip";
    ++index;
    std::printf("  %s: create ...\n", tool.name.c_str());
    const TRun create =
        Measure(Substitute(tool.create, oldPath, newPath, diffPath, resultPath), log);
    std::printf("  %s: apply ...\n", tool.name.c_str());
    const TRun apply = Measure(Substitute(tool.apply, oldPath, newPath, diffPath, resultPath), log);
    if (!FilesEqual(QString::fromStdString(resultPath), QString::fromStdString(newPath)))
      Fail(tool.name + ": the applied result differs from new");
    Measure({"zip", "-9", "-q", "-j", zipPath, diffPath}, log);

    char row[256];
    std::snprintf(row, sizeof(row), "| %-20s | %8.2f | %15.1f | %7.2f | %14.1f | %13lld | %17lld |",
                  tool.name.c_str(), create.seconds, create.peakMiB, apply.seconds, apply.peakMiB,
                  static_cast<long long>(QFileInfo(QString::fromStdString(diffPath)).size()),
                  static_cast<long long>(QFileInfo(QString::fromStdString(zipPath)).size()));
    rows.emplace_back(row);
    QFile::remove(QString::fromStdString(resultPath));
  }

  std::printf("\n| %-20s | %8s | %15s | %7s | %14s | %13s | %17s |\n", "tool", "create s",
              "create peak MiB", "apply s", "apply peak MiB", "diff size", "diff size zipped");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(22, '-').c_str(),
              std::string(10, '-').c_str(), std::string(17, '-').c_str(),
              std::string(9, '-').c_str(), std::string(16, '-').c_str(),
              std::string(15, '-').c_str(), std::string(19, '-').c_str());
  for (const std::string& row : rows)
    std::printf("%s\n", row.c_str());
  std::printf("\nAll results equal new. Sizes in bytes; zipped with zip -9 (deflate).\n");

  if (qEnvironmentVariableIsSet("BENCH_DIFF_KEEP"))
    std::printf("Files kept in %s\n", dir.c_str());
  else
    FolderDelete(folder);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  try {
    if (args.size() == 1)
      return RunAll(QCoreApplication::applicationFilePath());
    if (args.size() == 3 && args[1] == QLatin1String("gen")) {
      Generate(args[2]);
      return 0;
    }
    if (args.size() == 5 && args[1] == QLatin1String("create")) {
      Create(args[2], args[3], args[4]);
      return 0;
    }
    if (args.size() == 5 && args[1] == QLatin1String("apply")) {
      Apply(args[2], args[3], args[4]);
      return 0;
    }
  } catch (const EVXError& error) {
    Fail(error.Message().toStdString());
  }
  Fail("usage: bench_diff [gen DIR | create OLD NEW DIFF | apply OLD DIFF NEW]");
}
