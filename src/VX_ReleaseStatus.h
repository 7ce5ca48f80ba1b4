#pragma once
// What a release offers the players of each branch: its newest build and the
// patches that lead there. The publisher's view of it: the status of a
// published folder, and withdrawing a patch from a release folder.
#include "VX_HDiffPatch.h"
#include "VX_Release.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

// The folder of a release folder that withdrawn patches are moved to;
// publish reads only archives directly in the release folder.
extern const char* const kVXWithdrawnFolder;

// Where the players of one branch are brought.
struct TVXBranchWays {
  TVXGameBranch Branch = gbUnknown;
  int32_t Build = 0; // the newest revision any archive of the branch reaches
  QString FullBuild; // the archive of its full build; empty when there is none
  // Per revision below Build from which patches lead there: the archives of
  // the way of the smallest total size, as the launcher picks it, in the
  // order they are applied.
  std::map<int32_t, QStringList> Ways;
};

// Per branch that any of aArchives (by name and size) belongs to.
std::vector<TVXBranchWays> ReleaseWaysOf(const QList<TVXReleaseArchive>& aArchives);

// Logs what the published folder aOutFolder offers: the signed release's
// version, times and days left, then per branch the newest build and the
// ways there (of the signed release's targets; of the file list when the
// folder is unsigned). Returns why the release is due: it expires within
// aDays of aNow or has expired; empty when it is not, or the folder is
// unsigned. Raises when aOutFolder holds no file list or its release cannot
// be read.
QString PublishedStatus(const QString& aOutFolder, int aDays, const QDateTime& aNow,
                        const TVXLogEvent& aOnLog);

// Takes the patch aName out of the next publish of aReleaseFolder: moves it
// into kVXWithdrawnFolder there, and logs which players lose their way to the
// newest build and what they get instead. Raises, moving nothing, when aName
// is no patch archive of the folder, or one of its name was withdrawn before.
void ReleaseWithdraw(const QString& aReleaseFolder, const QString& aName,
                     const TVXLogEvent& aOnLog);
