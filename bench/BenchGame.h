// The generated game that the update and maker benchmarks share: its data,
// and its builds of a real size written to disk. Inline, as BenchSupport.h.
#pragma once

#include "BenchSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>

namespace Bench {

constexpr uint64_t kGameSeed = 0x5EED'F00D'2024'0007ULL;

// Game data: compressed assets (noise) between runs of text and tables.
inline QByteArray MakeData(TRandom& aRandom, qsizetype aSize) {
  static const char* const kWords[] = {"player ", "quest ",  "item ",   "health = ", "damage ",
                                       "level ",  "texture", "{\n",     "}\n",       "spawn ",
                                       "region ", "true\n",  "false\n", "sound ",    "  "};
  QByteArray data;
  data.reserve(aSize);
  while (data.size() < aSize) {
    const qsizetype length = std::min(aRandom.SizeRange(512, 65536), aSize - data.size());
    if (aRandom.Next() % 2 == 0) {
      for (qsizetype i = 0; i < length; i += 8) {
        const uint64_t value = aRandom.Next();
        data.append(reinterpret_cast<const char*>(&value),
                    static_cast<qsizetype>(std::min<qsizetype>(8, length - i)));
      }
    } else {
      while (data.size() < aSize && length > 0) {
        data.append(kWords[aRandom.Next() % std::size(kWords)]);
        if (aRandom.Next() % 64 == 0)
          break;
      }
    }
  }
  data.truncate(aSize);
  return data;
}

// A new version of a file: a few edits, inserts and deletes spread over it.
// aChanged, when given, grows by the bytes they overwrite, insert or delete.
inline QByteArray Edit(TRandom& aRandom, const QByteArray& aOld, qint64* aChanged = nullptr) {
  QByteArray data = aOld;
  const int edits = 4 + static_cast<int>(data.size() / (1 << 20)) * 2;
  for (int i = 0; i < edits && !data.isEmpty(); ++i) {
    const qsizetype at = aRandom.SizeRange(0, data.size() - 1);
    const qsizetype length = std::min<qsizetype>(aRandom.SizeRange(1, 2048), data.size() - at);
    if (aChanged != nullptr)
      *aChanged += length;
    switch (aRandom.Next() % 3) {
    case 0:
      data.replace(at, length, MakeData(aRandom, length));
      break;
    case 1:
      data.insert(at, MakeData(aRandom, length));
      break;
    default:
      data.remove(at, length);
      break;
    }
  }
  return data;
}

// BENCH_GAME_SCALE (default 0.05) of the game a real update meets: 20,000 files
// in 420 folders, about 1 GB of them, and one 1 GiB pak; the next build edits
// 2,000 files, adds 1,000, deletes 500 and edits the pak in 300 places. And
// 30,000 tiny files added to a game.
inline double GameScale() {
  return qEnvironmentVariableIsSet("BENCH_GAME_SCALE") ? EnvironmentScale("BENCH_GAME_SCALE")
                                                       : 0.05;
}

constexpr int kGameFiles = 20000;
constexpr int kGameFolders = 420;
constexpr double kGameSmallBytes = 1e9;
constexpr double kGamePakBytes = 1073741824.0;
constexpr int kGameEdited = 2000;
constexpr int kGameAdded = 1000;
constexpr int kGameDeleted = 500;
constexpr int kGamePakEdits = 300;
constexpr int kTinyFiles = 30000;

inline int Scaled(int aCount, double aScale) {
  return std::max(1, static_cast<int>(aCount * aScale));
}

inline QString GameName(int aFile, int aFolders, const char* aStem) {
  return QStringLiteral("Content/Folder%1/%2%3.dat")
      .arg(aFile % aFolders, 3, 10, QChar('0'))
      .arg(QLatin1String(aStem))
      .arg(aFile, 5, 10, QChar('0'));
}

// Each file from a seed of its own: no build is ever held in memory.
inline QByteArray GameFile(uint64_t aSeed, int aFile, qsizetype aMean) {
  TRandom random(aSeed ^ (uint64_t(aFile) * 0x9E3779B97F4A7C15ULL));
  return MakeData(random, random.SizeRange(aMean / 2, aMean * 3 / 2));
}

// What the next build does to the game, as relative names with "/".
struct TGameChanges {
  QStringList Deleted;
  QStringList Added;
  QStringList Changed;
};

// Writes the game's two builds as aDir/r1 and aDir/r2. Edited and deleted files
// spread evenly over the folders, never the same.
inline TGameChanges GameBuildsWrite(const QString& aDir, double aScale) {
  const int files = Scaled(kGameFiles, aScale);
  const int folders = Scaled(kGameFolders, aScale);
  const auto mean = static_cast<qsizetype>(kGameSmallBytes * aScale / files);
  const int edited = Scaled(kGameEdited, aScale);
  const int deleted = Scaled(kGameDeleted, aScale);
  TGameChanges changes;
  for (int i = 0; i < files; ++i) {
    const QString name = GameName(i, folders, "asset");
    const QByteArray data = GameFile(kGameSeed, i, mean);
    WriteFile(aDir + "/r1/" + name, data);
    if (i % (files / edited) == 0 && i / (files / edited) < edited) {
      TRandom random(kGameSeed + 1 + uint64_t(i));
      WriteFile(aDir + "/r2/" + name, Edit(random, data));
      changes.Changed << name;
    } else if (i % (files / deleted) == 1 && i / (files / deleted) < deleted) {
      changes.Deleted << name;
    } else {
      WriteFile(aDir + "/r2/" + name, data);
    }
  }
  for (int i = 0; i < Scaled(kGameAdded, aScale); ++i) {
    const QString name = GameName(i, folders, "added");
    WriteFile(aDir + "/r2/" + name, GameFile(kGameSeed + 2, i, mean));
    changes.Added << name;
  }
  const QString pak = QStringLiteral("Content/Paks/game.pak");
  TRandom random(kGameSeed + 3);
  BigFileWrite(aDir + "/r1/" + pak, static_cast<qint64>(kGamePakBytes * aScale), random, MakeData);
  BigFileEdit(aDir + "/r1/" + pak, aDir + "/r2/" + pak, kGamePakEdits, random, MakeData);
  changes.Changed << pak;
  return changes;
}

// aDir/r1 holds one file, aDir/r2 that and aCount tiny files more.
inline TGameChanges TinyBuildsWrite(const QString& aDir, int aCount) {
  WriteFile(aDir + "/r1/Fernvale.exe", "exe");
  WriteFile(aDir + "/r2/Fernvale.exe", "exe");
  TGameChanges changes;
  for (int i = 0; i < aCount; ++i) {
    const QString name = GameName(i, Scaled(kGameFolders, double(aCount) / kTinyFiles), "tiny");
    TRandom random(kGameSeed + 4 + uint64_t(i));
    WriteFile(aDir + "/r2/" + name, MakeData(random, random.SizeRange(16, 1024)));
    changes.Added << name;
  }
  return changes;
}

} // namespace Bench
