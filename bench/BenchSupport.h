// What the benchmarks share. Each bench/*.cpp is a program of its own, so this
// stays a header of inline functions.
#pragma once

#include "VX_Error.h"
#include "VX_Utils.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Bench {

// SplitMix64: fixed output for a fixed seed on every platform, so every run
// measures the same data.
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
  // The same draw, for Qt's signed sizes.
  qsizetype SizeRange(qsizetype aLow, qsizetype aHigh) {
    return static_cast<qsizetype>(Range(static_cast<size_t>(aLow), static_cast<size_t>(aHigh)));
  }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }
  // In [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

private:
  uint64_t fState;
};

// Prefixed with the program's name, which the child runs share.
[[noreturn]] inline void Fail(const std::string& aText) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, aText.c_str());
  std::exit(1);
}

// A positive factor from the environment; 1 when unset or not one.
inline double EnvironmentScale(const char* aName) {
  bool ok = false;
  const double scale = qEnvironmentVariable(aName).toDouble(&ok);
  return ok && scale > 0 ? scale : 1.0;
}

template <typename T> double MiB(T aBytes) {
  return static_cast<double>(aBytes) / 1048576.0;
}

inline std::string Fixed(double aValue, int aDecimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", aDecimals, aValue);
  return text;
}

template <typename T> std::string MiBText(T aBytes, int aDecimals) {
  return Fixed(MiB(aBytes), aDecimals) + " MiB";
}

// ---- Files and folders ----

inline void WriteFile(const QString& aPath, const QByteArray& aData) {
  QDir().mkpath(QFileInfo(aPath).absolutePath());
  QFile file(aPath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(aData) != aData.size())
    Fail("cannot write " + aPath.toStdString());
}

inline QByteArray ReadFile(const QString& aPath) {
  QFile file(aPath);
  if (!file.open(QIODevice::ReadOnly))
    Fail("cannot read " + aPath.toStdString());
  return file.readAll();
}

// A new folder below $TMPDIR. The launcher reads a version from a whole path,
// so the folder's name must not look like one.
inline QString TempFolderMake(const QString& aName) {
  const QString tmpRoot = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"));
  static const QRegularExpression versionLike(QStringLiteral("r\\d|wip"),
                                              QRegularExpression::CaseInsensitiveOption);
  for (;;) {
    QByteArray pattern = (tmpRoot + "/" + aName + QStringLiteral(".XXXXXX")).toLocal8Bit();
    if (mkdtemp(pattern.data()) == nullptr)
      Fail("cannot make a temporary folder");
    const QString folder = QString::fromLocal8Bit(pattern);
    if (!versionLike.match(folder).hasMatch())
      return folder;
    QDir().rmdir(folder);
  }
}

// Deletes the folder, unless aKeepVariable is set: then says where it is.
inline void TempFolderRelease(const QString& aFolder, const char* aKeepVariable) {
  if (qEnvironmentVariableIsSet(aKeepVariable))
    std::printf("Files kept in %s\n", qPrintable(aFolder));
  else
    FolderDelete(aFolder);
}

// ---- One large file, written and edited in pieces ----

// The size asked for in BENCH_BIG_FILE_GIB; 0 when unset, so default runs stay small.
inline qint64 BigFileBytes() {
  bool ok = false;
  const double gib = qEnvironmentVariable("BENCH_BIG_FILE_GIB").toDouble(&ok);
  return ok && gib > 0 ? static_cast<qint64>(gib * 1073741824.0) : 0;
}

using TContentMaker = std::function<QByteArray(TRandom& aRandom, qsizetype aSize)>;

// Never the whole file in memory: it is meant to exceed the bounds measured.
inline void BigFileWrite(const QString& aPath, qint64 aSize, TRandom& aRandom,
                         const TContentMaker& aContent) {
  QDir().mkpath(QFileInfo(aPath).absolutePath());
  QFile file(aPath);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    Fail("cannot write " + aPath.toStdString());
  constexpr qint64 kPiece = 1 << 20;
  for (qint64 done = 0; done < aSize;) {
    const QByteArray piece =
        aContent(aRandom, static_cast<qsizetype>(std::min(kPiece, aSize - done)));
    if (file.write(piece) != piece.size())
      Fail("cannot write " + aPath.toStdString());
    done += piece.size();
  }
}

// A new version of aOld: aEdits overwrites, inserts and deletes of up to 2 KiB
// at scattered places, copied through in pieces. aChanged, when given, grows
// by the bytes they overwrite, insert or delete.
inline void BigFileEdit(const QString& aOld, const QString& aNew, int aEdits, TRandom& aRandom,
                        const TContentMaker& aContent, qint64* aChanged = nullptr) {
  QFile in(aOld);
  QFile out(aNew);
  QDir().mkpath(QFileInfo(aNew).absolutePath());
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    Fail("cannot edit " + aOld.toStdString());
  const qint64 size = in.size();
  std::vector<qint64> positions(static_cast<size_t>(aEdits));
  for (qint64& position : positions)
    position = static_cast<qint64>(aRandom.Range(0, static_cast<size_t>(size - 1)));
  std::sort(positions.begin(), positions.end());
  QByteArray buffer(1 << 22, '\0');
  const auto copyTo = [&](qint64 aEnd) {
    while (in.pos() < aEnd) {
      const qint64 got = in.read(buffer.data(), std::min<qint64>(buffer.size(), aEnd - in.pos()));
      if (got <= 0 || out.write(buffer.constData(), got) != got)
        Fail("cannot edit " + aOld.toStdString());
    }
  };
  for (const qint64 position : positions) {
    if (position < in.pos())
      continue;
    copyTo(position);
    const auto length = static_cast<qint64>(aRandom.Range(1, 2048));
    const qint64 kind = static_cast<qint64>(aRandom.Next() % 3);
    if (aChanged != nullptr)
      *aChanged += kind == 2 ? std::min(length, size - in.pos()) : length;
    if (kind != 2 && out.write(aContent(aRandom, static_cast<qsizetype>(length))) != length)
      Fail("cannot write " + aNew.toStdString());
    if (kind != 1)
      in.seek(std::min(in.pos() + length, size));
  }
  copyTo(size);
}

// ---- Child runs ----

// The high-water mark of a live process image ("self" or a process id), in
// KiB. Unlike ru_maxrss it starts anew at exec: the parent's size at the fork
// does not count.
inline qint64 PeakKiB(const QString& aProcess = QStringLiteral("self")) {
  const QString name = QStringLiteral("/proc/%1/status").arg(aProcess);
  for (const QByteArray& line : ReadFile(name).split('\n'))
    if (line.startsWith("VmHWM:"))
      return line.mid(6).trimmed().split(' ').first().toLongLong();
  Fail("no VmHWM in " + name.toStdString());
}

struct TRun {
  double seconds = 0;
  double peakMiB = 0; // of the program alone, not of its own children
};

// The data argument of ptrace() is a pointer in name only.
inline void* PtraceData(long aValue) {
  return reinterpret_cast<void*>(aValue);
}

// Runs a program without a shell, its output appended to aLog (left to ours
// when empty); fails unless it exits with 0, or, given aRefused, says so there. A zombie has no
// VmHWM left, so the child is traced to stop it at its exit, its memory still mapped, and read it
// there. Where tracing is refused, ru_maxrss is all there is.
inline TRun Measure(const std::vector<std::string>& aArgs, const std::string& aLog = {},
                    bool* aRefused = nullptr) {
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
    // Only async-signal-safe calls: the parent may have threads.
    if (!aLog.empty()) {
      const int log = open(aLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (log < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0)
        _exit(126);
    }
    // The stop lets the parent set its options before the exec.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
      raise(SIGSTOP);
    execvp(argv[0], argv.data());
    _exit(127);
  }

  int status = 0;
  rusage usage{};
  bool traced = false;
  qint64 peakKiB = -1;
  for (;;) {
    if (wait4(child, &status, 0, &usage) != child) {
      if (errno == EINTR)
        continue;
      Fail("wait4 failed");
    }
    if (!WIFSTOPPED(status))
      break;
    const int event = status >> 16;
    long signal = WSTOPSIG(status);
    if (event == PTRACE_EVENT_EXIT) {
      peakKiB = PeakKiB(QString::number(child));
      signal = 0;
    } else if (event != 0) {
      signal = 0;
    } else if (signal == SIGSTOP && !traced) {
      traced = true;
      // Refused options leave no exit stop: the fallback below.
      ptrace(PTRACE_SETOPTIONS, child, nullptr,
             PtraceData(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
      signal = 0;
    }
    // Passes on the child's own signals; should it be gone, wait4 says so.
    ptrace(PTRACE_CONT, child, nullptr, PtraceData(signal));
  }
  const auto stop = std::chrono::steady_clock::now();
  if (aRefused != nullptr)
    *aRefused = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  if (aRefused == nullptr && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    std::string command;
    for (const std::string& arg : aArgs)
      command += arg + " ";
    Fail("failed: " + command + (aLog.empty() ? "" : "(see " + aLog + ")"));
  }
  if (peakKiB < 0) {
    static bool warned = false;
    if (!warned)
      std::fprintf(stderr, "%s: cannot trace children; their peak memory includes ours\n",
                   program_invocation_short_name);
    warned = true;
    peakKiB = usage.ru_maxrss; // KiB on Linux
  }
  return {std::chrono::duration<double>(stop - start).count(),
          static_cast<double>(peakKiB) / 1024.0};
}

// Puts the values in for the keys that end an argument, as in "--patch-from=OLD".
inline std::vector<std::string>
Substitute(std::vector<std::string> aArgs,
           const std::vector<std::pair<std::string, std::string>>& aValues) {
  for (std::string& arg : aArgs)
    for (const auto& [key, value] : aValues) {
      const size_t at = arg.find(key);
      if (at != std::string::npos && at + key.size() == arg.size())
        arg.replace(at, key.size(), value);
    }
  return aArgs;
}

// ---- Tables ----

struct TColumn {
  std::string title;
  int width = 0; // 0: unpadded, with the alignment in the rule instead
  bool left = false;
};

// A markdown table, printed whole once its rows are in.
class TTable {
public:
  explicit TTable(std::vector<TColumn> aColumns) : fColumns(std::move(aColumns)) {}
  void Add(std::vector<std::string> aCells) { fRows.push_back(std::move(aCells)); }
  size_t Rows() const { return fRows.size(); }
  // For a figure known only once later rows are measured.
  void FixCell(size_t aRow, size_t aColumn, std::string aText) {
    fRows.at(aRow).at(aColumn) = std::move(aText);
  }
  void Print() const {
    std::vector<std::string> titles;
    std::string rule = "|";
    for (const TColumn& column : fColumns) {
      titles.push_back(column.title);
      if (column.width > 0)
        rule += std::string(static_cast<size_t>(column.width) + 2, '-') + "|";
      else
        rule += column.left ? "---|" : "---:|";
    }
    PrintLine(titles);
    std::printf("%s\n", rule.c_str());
    for (const std::vector<std::string>& row : fRows)
      PrintLine(row);
  }

private:
  void PrintLine(const std::vector<std::string>& aCells) const {
    std::string line = "|";
    for (size_t i = 0; i < aCells.size() && i < fColumns.size(); ++i) {
      const auto width = static_cast<size_t>(fColumns[i].width);
      const std::string padding(aCells[i].size() < width ? width - aCells[i].size() : 0, ' ');
      line += " " + (fColumns[i].left ? aCells[i] + padding : padding + aCells[i]) + " |";
    }
    std::printf("%s\n", line.c_str());
  }

  std::vector<TColumn> fColumns;
  std::vector<std::vector<std::string>> fRows;
};

// ---- The way in ----

struct TCommand {
  QString name;
  qsizetype argCount; // after the name
  std::function<int(const QStringList& aArgs)> run;
  bool orMore = false;
};

// Without arguments the whole run, given this program's path to start its
// steps with; otherwise the matching command, run in this process.
inline int Main(int argc, char** argv, const std::function<int(const QString& aSelf)>& aRunAll,
                const std::vector<TCommand>& aCommands, const std::string& aUsage) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  try {
    if (args.size() == 1)
      return aRunAll(QCoreApplication::applicationFilePath());
    const qsizetype count = args.size() - 2;
    for (const TCommand& command : aCommands)
      if (args[1] == command.name &&
          (count == command.argCount || (command.orMore && count > command.argCount)))
        return command.run(args.mid(2));
  } catch (const EVXError& error) {
    Fail(error.Message().toStdString());
  }
  Fail("usage: " + aUsage);
}

} // namespace Bench
