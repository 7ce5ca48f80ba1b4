// Old-file check benchmark: where checking a patch's old file on a second
// thread, beside the patch, starts to pay. For files of one size after
// another, each diffed from a slightly edited copy by the real adapter, every
// file is patched twice, in alternating rounds: once with its MD5 taken
// first, as the patcher does below its threshold, and once with the MD5
// taken on a second thread while the patch runs, as it does above it. Both
// read the old file from the page cache and write the result to disk.
//
//   bench_oldcheck    prints the time per file of both and their ratio
//
// BENCH_OLDCHECK_SCALE (default 1) scales what each size's files hold together, 128 MiB.
// Run from the build's bin folder, beside the diff library (bench/oldcheck.sh).
#include "BenchSupport.h"
#include "VX_HDiffPatch.h"
#include "VX_Utils.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace Bench;

constexpr int kRounds = 5;

// One patch of aOld by aDiff into aNew, as the patcher stages it.
QByteArray Patch(TVXHDiffPatch& aAdapter, const QString& aOld, const QString& aDiff,
                 const QString& aNew) {
  QFile old(aOld);
  QFile diff(aDiff);
  QFile result(aNew);
  if (!old.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !diff.open(QIODevice::ReadOnly) ||
      !result.open(QIODevice::WriteOnly | QIODevice::Truncate))
    Fail("cannot open the files of " + aOld.toStdString());
  return aAdapter.PatchApply(old, diff, result);
}

int RunAll(const QString&) {
  const QString folder = TempFolderMake(QStringLiteral("bench-oldcheck"));
  const double total = 128.0 * 1048576.0 * EnvironmentScale("BENCH_OLDCHECK_SCALE");
  TVXHDiffPatch adapter(1, nullptr);
  TTable table({{"old file size", 0, true},
                {"files"},
                {"checked first"},
                {"checked beside the patch"},
                {"beside / first"}});
  TRandom random(0x01DC'4ECC'2026'0001ULL);
  for (const qint64 size :
       {16LL << 10, 64LL << 10, 256LL << 10, 1LL << 20, 4LL << 20, 16LL << 20}) {
    const int count = std::max(4, static_cast<int>(total / static_cast<double>(size)));
    std::fprintf(stderr, "%d files of %s ...\n", count, MiBText(double(size), 3).c_str());
    QStringList olds;
    for (int i = 0; i < count; ++i) {
      QByteArray old(static_cast<qsizetype>(size), Qt::Uninitialized);
      for (char& c : old)
        c = static_cast<char>(random.Byte());
      QByteArray edited = old;
      edited[edited.size() / 2] = static_cast<char>(edited[edited.size() / 2] ^ 1);
      QByteArray diff;
      adapter.PatchCreate(old, edited, diff);
      const QString name = folder + QStringLiteral("/f%1").arg(i);
      WriteFile(name, old);
      WriteFile(name + ".diff", diff);
      olds << name;
    }
    double first = 1e300;
    double beside = 1e300;
    for (int round = 0; round < kRounds; ++round) {
      QElapsedTimer timer;
      timer.start();
      for (const QString& old : olds) {
        const QString digest = FileHashGet(old);
        Patch(adapter, old, old + ".diff", old + ".new");
        if (digest.isEmpty())
          Fail("no digest");
      }
      first = std::min(first, static_cast<double>(timer.nsecsElapsed()) / 1e3 / count);
      timer.restart();
      for (const QString& old : olds) {
        std::future<QString> digest =
            std::async(std::launch::async, [old] { return FileHashGet(old); });
        Patch(adapter, old, old + ".diff", old + ".new");
        if (digest.get().isEmpty())
          Fail("no digest");
      }
      beside = std::min(beside, static_cast<double>(timer.nsecsElapsed()) / 1e3 / count);
    }
    table.Add({MiBText(double(size), 3), std::to_string(count), Fixed(first, 0) + " us",
               Fixed(beside, 0) + " us", Fixed(beside / first, 2) + "x"});
    for (const QString& old : olds)
      for (const QString& suffix : {QString(), QStringLiteral(".diff"), QStringLiteral(".new")})
        QFile::remove(old + suffix);
  }
  std::printf(
      "Best of %d alternating rounds per size; each file's old copy is in the page cache\n\n",
      kRounds);
  table.Print();
  TempFolderRelease(folder, "BENCH_UPDATE_KEEP");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  return Main(argc, argv, RunAll, {}, "bench_oldcheck");
}
