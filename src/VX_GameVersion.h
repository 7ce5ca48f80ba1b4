#pragma once
// Revision numbers and branch of a build or a patch, as read from archive names
// and from the one-line "version" file of a game folder.
#include <QString>

#include <cstdint>

// The largest "version" file read; a larger one is refused.
constexpr qint64 kVXVersionFileSizeMax = 4096;

enum TVXGameBranch : uint8_t { gbUnknown, gbStable, gbUnstable };

// A plain value. Anything that cannot be read gives the empty version
// (0, 0, gbUnknown); parsing never raises.
struct TVXGameVersion {
  int32_t VersionFrom = 0; // 0 for a full build
  int32_t VersionTo = 0;
  TVXGameBranch Branch = gbUnknown;

  // One "r"-number gives a full build, two give a patch; any other count gives
  // the empty version. "wip" anywhere, in any letter case, means gbUnstable.
  static TVXGameVersion NewFromString(const QString& aString);
  // Reads aPath + "version"; aPath ends with a separator. A missing file gives
  // the empty version; a file that cannot be read, or is larger than
  // kVXVersionFileSizeMax, raises.
  static TVXGameVersion NewFromPath(const QString& aPath);

  // "r12345", "r100-r101", "wip r12345", or "Unknown".
  QString GetVersionString() const;
  // Writes aPath + "version": the text form and CR LF, plain ASCII.
  void SaveToFile(const QString& aPath) const;

  bool operator==(const TVXGameVersion&) const = default;

private:
  QString GetRangeString() const;
};
