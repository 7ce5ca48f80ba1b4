/*
 * Works out, from archive names and sizes alone, the newest build of a branch and the cheapest
 * chains of patches from older revisions to it, and reports them to a publisher. PublishedStatus
 * and ReleaseWithdraw first gather a list of archives, from a signed release's targets, a file
 * list or a release folder, and hand it to ReleaseWaysOf. PublishedStatus logs the result and
 * returns a warning when the signed release has expired or soon will. ReleaseWithdraw moves a
 * patch aside once its checks have passed, then compares the ways with and without it to tell
 * which starting revisions are affected.
 */
#include "VX_ReleaseStatus.h"

#include "VX_Error.h"
#include "VX_Publish.h"
#include "VX_Utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

const char* const kVXWithdrawnFolder = "withdrawn";

namespace {

const QLatin1String kNamePrefix("Fernvale Alpha ");

// Cuts at the last point only, so points inside the version stay; a name without any point is
// parsed whole.
TVXGameVersion VersionOfName(const QString& aName) {
  const qsizetype point = aName.lastIndexOf(QLatin1Char('.'));
  return TVXGameVersion::NewFromString(point < 0 ? aName : aName.left(point));
}

QString VersionText(TVXGameBranch aBranch, int32_t aRevision) {
  return TVXGameVersion{0, aRevision, aBranch}.GetVersionString();
}

// Anything but gbUnstable reads as stable, which holds because callers pass only the two branches
// ReleaseWaysOf reports.
QString BranchText(TVXGameBranch aBranch) {
  return aBranch == gbUnstable ? QStringLiteral("wip") : QStringLiteral("stable");
}

// The archives directly in a release folder, as publish takes them.
QList<TVXReleaseArchive> ReleaseFolderArchives(const QDir& aFolder) {
  QList<TVXReleaseArchive> archives;
  for (const QFileInfo& file : aFolder.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
    const QString name = file.fileName();
    // The case of the prefix counts, that of the extension does not. Sha256 stays empty, as the
    // ways need just name and size.
    if (name.startsWith(kNamePrefix) &&
        (name.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive) ||
         name.endsWith(QLatin1String(".7z"), Qt::CaseInsensitive)))
      archives.append({name, file.size(), {}});
  }
  return archives;
}

// The archives a file list names, by name and size.
QList<TVXReleaseArchive> ListArchives(const QString& aListPath) {
  const QJsonDocument list = QJsonDocument::fromJson(FileLoad(aListPath));
  // Text that does not parse gives a null document, which is no array either, so broken JSON is
  // refused here too.
  if (!list.isArray())
    throw EVXError(
        QStringLiteral("The file list \"%1\" is no JSON array").arg(NativePath(aListPath)));
  QList<TVXReleaseArchive> archives;
  for (const QJsonValue& entry : list.array())
    archives.append({entry.toObject().value(QStringLiteral("name")).toString(),
                     entry.toObject().value(QStringLiteral("size")).toInteger(),
                     {}});
  return archives;
}

// The result points into aWays, so the vector must outlive it. A branch for which ReleaseWaysOf
// found no build has no entry and gives nullptr.
const TVXBranchWays* WaysOf(const std::vector<TVXBranchWays>& aWays, TVXGameBranch aBranch) {
  for (const TVXBranchWays& ways : aWays)
    if (ways.Branch == aBranch)
      return &ways;
  return nullptr;
}

} // namespace

std::vector<TVXBranchWays> ReleaseWaysOf(const QList<TVXReleaseArchive>& aArchives) {
  struct TPatch {
    const TVXReleaseArchive* Archive;
    TVXGameVersion Version;
  };
  std::vector<TVXBranchWays> all;
  for (const TVXGameBranch branch : {gbStable, gbUnstable}) {
    TVXBranchWays ways;
    ways.Branch = branch;
    // A multimap, because several patches may start at the same revision; those keep the order of
    // aArchives among themselves.
    std::multimap<int32_t, TPatch, std::greater<>> patches; // by start, highest first
    for (const TVXReleaseArchive& archive : aArchives) {
      const TVXGameVersion version = VersionOfName(archive.Name);
      if (version.Branch != branch)
        continue;
      ways.Build = std::max(ways.Build, version.VersionTo);
      // Full builds (start 0) and patches that do not go forward stay out: the single pass below
      // relies on each patch ending above its start.
      if (version.VersionFrom != 0 && version.VersionFrom < version.VersionTo)
        patches.emplace(version.VersionFrom, TPatch{&archive, version});
    }
    if (ways.Build == 0)
      continue;
    // Needs a second pass, since the newest build is known only after all archives were seen. A
    // full build of an older revision is not taken.
    for (const TVXReleaseArchive& archive : aArchives) {
      const TVXGameVersion version = VersionOfName(archive.Name);
      if (version.Branch == branch && version.VersionFrom == 0 && version.VersionTo == ways.Build)
        ways.FullBuild = archive.Name;
    }
    // Patches only go forward: taken from the highest start down, every way
    // from a patch's end is known when the patch is.
    std::map<int32_t, int64_t> costs{{ways.Build, 0}};
    // Example with newest build 110 and patches 100 to 110 (size 5), 90 to 100 (size 5) and 90 to
    // 110 (size 12): start 100 costs 5, then start 90 costs 5 + 5 = 10 through 100, which beats
    // the direct 12, so its way is the two small patches.
    for (const auto& [from, patch] : patches) {
      const auto rest = costs.find(patch.Version.VersionTo);
      // No way leads on from this patch's end to the newest build, so the patch is a dead end and
      // its start gets no entry through it.
      if (rest == costs.end())
        continue;
      const int64_t cost = rest->second + patch.Archive->Size;
      const auto known = costs.find(from);
      // On equal cost the way found first stays, so the result depends on the order of aArchives.
      if (known != costs.end() && known->second <= cost)
        continue;
      costs[from] = cost;
      QStringList way{patch.Archive->Name};
      // The newest build has a cost but no entry in Ways, so at() would throw for it; any other
      // end with a cost got its entry in the same step as that cost.
      if (patch.Version.VersionTo != ways.Build)
        way += ways.Ways.at(patch.Version.VersionTo);
      ways.Ways[from] = way;
    }
    all.push_back(ways);
  }
  return all;
}

QString PublishedStatus(const QString& aOutFolder, int aDays, const QDateTime& aNow,
                        const TVXLogEvent& aOnLog) {
  const auto log = [&](const QString& aText) {
    if (aOnLog)
      aOnLog(aText);
  };
  const QString listPath = PublishedListPath(aOutFolder);
  const QString path = PublishedReleasePath(aOutFolder);
  QList<TVXReleaseArchive> archives;
  QString due;
  if (path.isEmpty()) {
    log(QStringLiteral("\"%1\" is unsigned: it holds no signed release, and launchers built with "
                       "release keys do not update from it")
            .arg(NativePath(aOutFolder)));
    log(QStringLiteral("What the file list \"%1\" offers:").arg(NativePath(listPath)));
    archives = ListArchives(listPath);
  } else {
    TVXReleaseDocument document;
    try {
      document = PublishedReleaseRead(path);
    } catch (...) {
      throw EVXError(QStringLiteral("The signed release \"%1\" cannot be read: %2")
                         .arg(NativePath(path), ErrorMessageOf(std::current_exception())));
    }
    // Seconds, negative once the expiry time has passed; exactly 0 already counts as expired.
    const qint64 left = aNow.secsTo(document.ExpiresAt);
    log(QStringLiteral("Signed release %1, signed at %2, expires at %3: %4")
            .arg(document.Version)
            .arg(document.SignedAt.toString(Qt::ISODate), document.ExpiresAt.toString(Qt::ISODate),
                 left > 0 ? QStringLiteral("%1 days left").arg(double(left) / 86400.0, 0, 'f', 1)
                          : QStringLiteral("expired")));
    // With aDays 7 the second warning starts at 7 * 86400 = 604800 seconds left. The cast makes
    // the product 64-bit, so a large aDays does not overflow an int.
    if (left <= 0)
      due = QStringLiteral("The signed release expired at %1: launchers built with release keys "
                           "refuse to update until it is published again (the same archives will "
                           "do)")
                .arg(document.ExpiresAt.toString(Qt::ISODate));
    else if (left <= qint64(aDays) * 86400)
      due = QStringLiteral("The signed release expires within %1 days: publish again (the same "
                           "archives will do) before %2, or launchers stop updating")
                .arg(aDays)
                .arg(document.ExpiresAt.toString(Qt::ISODate));
    // Takes just the archives the targets name, not all the document lists; a name without an
    // entry in the document is passed over, as its size is unknown.
    for (const TVXReleaseTarget& target : document.Targets)
      for (const QString& name : target.Archives)
        if (const TVXReleaseArchive* archive = document.Find(name))
          archives.append(*archive);
  }
  for (const TVXBranchWays& ways : ReleaseWaysOf(archives)) {
    log(QStringLiteral("Branch %1: newest build %2, %3")
            .arg(BranchText(ways.Branch), VersionText(ways.Branch, ways.Build),
                 ways.FullBuild.isEmpty()
                     ? QStringLiteral("no full build")
                     : QStringLiteral("full build \"%1\"").arg(ways.FullBuild)));
    if (ways.Ways.empty())
      log(QStringLiteral("  no patch leads there"));
    for (const auto& [from, way] : ways.Ways)
      log(QStringLiteral("  from %1: %2")
              .arg(VersionText(ways.Branch, from), way.join(QStringLiteral(", "))));
  }
  return due;
}

void ReleaseWithdraw(const QString& aReleaseFolder, const QString& aName,
                     const TVXLogEvent& aOnLog) {
  const auto log = [&](const QString& aText) {
    if (aOnLog)
      aOnLog(aText);
  };
  const QDir release(aReleaseFolder);
  if (!QFileInfo(aReleaseFolder).isDir())
    throw EVXError(
        QStringLiteral("Release folder \"%1\" not found").arg(NativePath(aReleaseFolder)));
  // Listed before anything moves, so that both states can be compared afterwards without reading
  // the folder again.
  const QList<TVXReleaseArchive> before = ReleaseFolderArchives(release);
  QList<TVXReleaseArchive> after;
  for (const TVXReleaseArchive& archive : before)
    if (archive.Name != aName)
      after.append(archive);
  // Equal sizes mean nothing was filtered out. Past this check aName is a file name the listing
  // itself returned, so the paths built from it below stay directly inside their folders.
  if (after.size() == before.size())
    throw EVXError(QStringLiteral("\"%1\" is no archive in the release folder \"%2\": give the "
                                  "name of a patch there")
                       .arg(aName, NativePath(aReleaseFolder)));
  const TVXGameVersion version = VersionOfName(aName);
  if (version.Branch == gbUnknown)
    throw EVXError(QStringLiteral("\"%1\" is not named as a release's archive: \"%2<version>.zip\"")
                       .arg(aName, kNamePrefix));
  if (version.VersionFrom == 0)
    throw EVXError(QStringLiteral("\"%1\" is a full build: withdraw takes patches only, as a full "
                                  "build is what players fall back to where no patch leads")
                       .arg(aName));
  const QString withdrawn = release.filePath(QLatin1String(kVXWithdrawnFolder));
  const QString target = QDir(withdrawn).filePath(aName);
  // exists() follows links and is false for one whose target is gone, hence the separate link
  // test.
  if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
    throw EVXError(QStringLiteral("\"%1\" exists already: an archive of that name was withdrawn "
                                  "before. Remove that one first")
                       .arg(NativePath(target)));
  if (!QDir().mkpath(withdrawn))
    throw EVXError(QStringLiteral("Cannot create folder \"%1\"").arg(NativePath(withdrawn)));
  if (!QFile::rename(release.filePath(aName), target))
    throw EVXError(QStringLiteral("Cannot move \"%1\" to \"%2\"")
                       .arg(NativePath(release.filePath(aName)), NativePath(target)));
  log(QStringLiteral("Moved \"%1\" to \"%2\": the next publish leaves it out")
          .arg(aName, NativePath(withdrawn)));

  // These two vectors must stay alive to the end: was and now point into them.
  const std::vector<TVXBranchWays> waysBefore = ReleaseWaysOf(before);
  const std::vector<TVXBranchWays> waysAfter = ReleaseWaysOf(after);
  const TVXBranchWays* was = WaysOf(waysBefore, version.Branch);
  const TVXBranchWays* now = WaysOf(waysAfter, version.Branch);
  const QString build = VersionText(version.Branch, was->Build);
  if (now == nullptr || now->Build != was->Build) {
    log(QStringLiteral("It was the only archive that reaches %1: the newest build of the branch "
                       "becomes %2")
            .arg(build, now == nullptr ? QStringLiteral("none")
                                       : VersionText(version.Branch, now->Build)));
    // What is left leads to a different build and cannot stand in for a way to the old one.
    // Without now, each start below is reported as stranded.
    now = nullptr;
  }
  int changed = 0;
  // In the example of sizes above, withdrawing 90 to 100 touches start 90 alone, which falls back
  // to the direct patch of size 12; start 100 never used it and is skipped.
  for (const auto& [from, way] : was->Ways) {
    if (!way.contains(aName))
      continue;
    ++changed;
    const QString start = VersionText(version.Branch, from);
    const QStringList* other = nullptr;
    if (now != nullptr && now->Ways.count(from) != 0)
      other = &now->Ways.at(from);
    if (other != nullptr) {
      log(QStringLiteral("Players at %1 take another way to %2: %3")
              .arg(start, build, other->join(QStringLiteral(", "))));
    } else if (now != nullptr && !now->FullBuild.isEmpty()) {
      log(QStringLiteral("Players at %1 are stranded: no other patch leads them to %2. They are "
                         "told to download the full build \"%3\"")
              .arg(start, build, now->FullBuild));
    } else {
      log(QStringLiteral("Players at %1 are stranded: no other patch leads them to %2, and the "
                         "release folder holds no full build of it. Put one there before the "
                         "next publish")
              .arg(start, build));
    }
  }
  // Happens for a patch that no cheapest way used, such as the direct one of size 12 while the two
  // small ones are present.
  if (changed == 0)
    log(QStringLiteral("No player's way to %1 went through it").arg(build));
  log(QStringLiteral("A copy an earlier publish put in its out folder stays there (a player may be "
                     "fetching it), but the file list and the signed release of the next publish "
                     "no longer name it: launchers no longer plan through it"));
}
