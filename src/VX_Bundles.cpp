#include "VX_Bundles.h"

#include "VX_Error.h"
#include "VX_Release.h"
#include "VX_Utils.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

namespace {

// Beyond these a file list is refused whole before the JSON reader builds it:
// its nodes cost far more memory than their text.
constexpr int kJsonDepthMax = 64;
constexpr qsizetype kJsonValuesMax = 1000000;
constexpr qsizetype kTextLengthMax = 4096;

// One pass over the text, strings skipped: nesting, entries of the top array
// and values in all (containers and separated items) within their limits.
void JsonShapeCheck(QByteArrayView aJson) {
  if (aJson.size() > kVXFileListSizeMax)
    throw EVXError(QStringLiteral("File list larger than %1 bytes").arg(kVXFileListSizeMax));
  bool inString = false;
  bool escaped = false;
  int depth = 0;
  qsizetype values = 0;
  qsizetype entries = 1;
  for (const char c : aJson) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
    case '"':
      inString = true;
      break;
    case '[':
    case '{':
      if (++depth > kJsonDepthMax)
        throw EVXError(QStringLiteral("File list nested deeper than %1 levels").arg(kJsonDepthMax));
      ++values;
      break;
    case ']':
    case '}':
      --depth;
      break;
    case ',':
      ++values;
      if (depth == 1 && ++entries > kVXFileListEntriesMax)
        throw EVXError(
            QStringLiteral("File list with more than %1 entries").arg(kVXFileListEntriesMax));
      break;
    default:
      break;
    }
    if (values > kJsonValuesMax)
      throw EVXError(QStringLiteral("File list with more than %1 values").arg(kJsonValuesMax));
  }
}

TVXGameVersion VersionFromFilename(const QString& aFilename) {
  const qsizetype point = aFilename.lastIndexOf(QLatin1Char('.'));
  return TVXGameVersion::NewFromString(point < 0 ? aFilename : aFilename.left(point));
}

// A size that is no whole number or lies beyond 2^53 (where a JSON number
// stops being exact) gives 0, which the patcher refuses, rather than a
// rounded or wrapped-around value.
int64_t SizeFromJson(const QJsonValue& aValue) {
  constexpr double kExactLimit = 9007199254740992.0; // 2^53
  if (!aValue.isDouble())
    return 0;
  const double size = aValue.toDouble();
  if (size != std::trunc(size) || size < -kExactLimit || size > kExactLimit)
    return 0;
  return static_cast<int64_t>(size);
}

// One archive as a step of a plan: from one revision to another, at its size.
struct TLink {
  int32_t From = 0;
  int32_t To = 0;
  int64_t Size = 0;
};

// What a way costs, compared member by member: a link of unknown size (0 or
// less, as an unusable list entry gives) counts before any size, so it is
// taken only where nothing else leads; then the bytes to fetch; then the
// number of links.
struct TWayCost {
  int64_t Unknown = 0;
  int64_t Size = 0;
  int64_t Links = 0;

  auto operator<=>(const TWayCost&) const = default;

  TWayCost Plus(const TLink& aLink) const {
    TWayCost result = *this;
    ++result.Links;
    if (aLink.Size <= 0)
      ++result.Unknown;
    else // saturating: a list may name 100,000 archives of up to 2^53 bytes
      result.Size = Size > std::numeric_limits<int64_t>::max() - aLink.Size
                        ? std::numeric_limits<int64_t>::max()
                        : Size + aLink.Size;
    return result;
  }
};

// The indices into aLinks of the cheapest way from aFrom to aTo, in the order
// they are applied; empty when none leads there. Of ways that cost the same,
// the one whose last links come first in aLinks is taken, so a list that
// offers one way only is planned as it always was. Every link adds to the
// cost, so a way never holds a loop; n log n in the number of links.
std::vector<size_t> CheapestWay(const std::vector<TLink>& aLinks, int32_t aFrom, int32_t aTo) {
  QHash<int32_t, std::vector<size_t>> leaving;
  for (size_t i = 0; i < aLinks.size(); ++i)
    if (aLinks[i].From != aLinks[i].To)
      leaving[aLinks[i].From].push_back(i);
  struct TReached {
    TWayCost Cost;
    size_t Link = 0; // the last link of the way; none at aFrom
    bool Done = false;
  };
  QHash<int32_t, TReached> reached;
  reached.insert(aFrom, TReached());
  using TEntry = std::pair<TWayCost, int32_t>;
  std::priority_queue<TEntry, std::vector<TEntry>, std::greater<>> open;
  open.emplace(TWayCost(), aFrom);
  while (!open.empty()) {
    const auto [cost, at] = open.top();
    open.pop();
    TReached& here = reached[at];
    if (here.Done || here.Cost < cost)
      continue;
    here.Done = true;
    if (at == aTo)
      break;
    for (const size_t link : leaving.value(at)) {
      const TWayCost next = cost.Plus(aLinks[link]);
      const auto there = reached.find(aLinks[link].To);
      if (there == reached.end()) {
        reached.insert(aLinks[link].To, TReached{next, link, false});
      } else if (there->Done || there->Cost < next || (there->Cost == next && there->Link < link)) {
        continue;
      } else {
        *there = TReached{next, link, false};
      }
      open.emplace(next, aLinks[link].To);
    }
  }
  const auto end = reached.constFind(aTo);
  if (aFrom == aTo || end == reached.cend() || !end->Done)
    return {};
  std::vector<size_t> way;
  for (int32_t at = aTo; at != aFrom; at = aLinks[way.back()].From)
    way.push_back(reached.value(at).Link);
  std::reverse(way.begin(), way.end());
  return way;
}

} // namespace

TVXBundle TVXBundle::CreateFromJson(const QJsonObject& aJson) {
  TVXBundle bundle;
  bundle.Location = blServer;
  bundle.Filename = aJson.value(QLatin1String("name")).toString();
  bundle.Size = SizeFromJson(aJson.value(QLatin1String("size")));
  bundle.Url2 = aJson.value(QLatin1String("url")).toString();
  bundle.Version = VersionFromFilename(bundle.Filename);
  return bundle;
}

TVXBundle TVXBundle::CreateFromLocalFile(const QString& aFilename) {
  TVXBundle bundle;
  bundle.Location = blLocal;
  bundle.Filename = QFileInfo(aFilename).fileName();
  bundle.Size = FileSizeGet(aFilename);
  bundle.Url2 = aFilename;
  bundle.Version = VersionFromFilename(bundle.Filename);
  return bundle;
}

void TVXBundles::LoadFromJsonString(const QString& aJson) {
  fList.clear();
  const QByteArray json = aJson.toUtf8();
  JsonShapeCheck(json);
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError)
    throw EVXError(QStringLiteral("%1 at offset %2").arg(error.errorString()).arg(error.offset));
  if (!document.isArray())
    throw EVXError(QStringLiteral("JSON array expected"));
  const QJsonArray entries = document.array();
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const QJsonValue entry = entries.at(i);
    if (!entry.isObject())
      throw EVXError(QStringLiteral("JSON object expected at index %1").arg(i));
    auto bundle = std::make_unique<TVXBundle>(TVXBundle::CreateFromJson(entry.toObject()));
    if (bundle->Filename.size() > kTextLengthMax || bundle->Url2.size() > kTextLengthMax)
      throw EVXError(QStringLiteral("Name or URL longer than %1 characters at index %2")
                         .arg(kTextLengthMax)
                         .arg(i));
    fList.push_back(std::move(bundle));
  }
}

void TVXBundles::AppendFromLocal(const QString& aPath) {
  QString folder = aPath;
  if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')) &&
      !folder.endsWith(QDir::separator()))
    folder += QLatin1Char('/');
  // Without QDir::CaseSensitive the mask ignores letter case. Archives are
  // taken in the order the file system lists them.
  const QStringList names =
      QDir(aPath).entryList({QStringLiteral("*.zip")}, QDir::Files | QDir::Hidden, QDir::Unsorted);
  for (const QString& name : names)
    fList.push_back(std::make_unique<TVXBundle>(TVXBundle::CreateFromLocalFile(folder + name)));
}

QStringList TVXBundles::KeepReleased(const TVXReleaseDocument& aRelease) {
  // Beyond these the log gets one line for the rest: a list of a hundred
  // thousand strangers must not flood it.
  constexpr qsizetype kLeftOutNamed = 5;
  QHash<QString, const TVXReleaseArchive*> released;
  released.reserve(aRelease.Archives.size());
  for (const TVXReleaseArchive& archive : aRelease.Archives)
    released.insert(archive.Name, &archive);
  QStringList leftOut;
  qsizetype unnamed = 0;
  std::vector<std::unique_ptr<TVXBundle>> kept;
  for (auto& bundle : fList) {
    const QString where = bundle->Location == blLocal ? QStringLiteral("local archive")
                                                      : QStringLiteral("server archive");
    const TVXReleaseArchive* listed = released.value(bundle->Filename, nullptr);
    const bool named = leftOut.size() < kLeftOutNamed;
    if (listed == nullptr) {
      if (named)
        leftOut.append(QStringLiteral("Left out %1 \"%2\": the signed release does not list it")
                           .arg(where, bundle->Filename));
      else
        ++unnamed;
    } else if (listed->Size != bundle->Size) {
      if (named)
        leftOut.append(QStringLiteral("Left out %1 \"%2\": %3 bytes, the signed release lists %4")
                           .arg(where, bundle->Filename)
                           .arg(bundle->Size)
                           .arg(listed->Size));
      else
        ++unnamed;
    } else {
      bundle->Sha256 = listed->Sha256;
      kept.push_back(std::move(bundle));
    }
  }
  if (unnamed > 0)
    leftOut.append(QStringLiteral("Left out %1 more archives that the signed release does not "
                                  "list, or lists with another size")
                       .arg(unnamed));
  fList = std::move(kept);
  return leftOut;
}

const TVXBundle* TVXBundles::AppendNamed(const QString& aName, int64_t aSize) {
  auto bundle = std::make_unique<TVXBundle>();
  bundle->Filename = aName;
  bundle->Size = aSize;
  bundle->Version = VersionFromFilename(aName);
  fList.push_back(std::move(bundle));
  return fList.back().get();
}

const TVXBundle* TVXBundles::FindLatestVersion(TVXGameBranch aBranch) const {
  const TVXBundle* latest = nullptr;
  for (const auto& bundle : fList)
    if (bundle->Version.Branch == aBranch &&
        (latest == nullptr || bundle->Version.VersionTo > latest->Version.VersionTo))
      latest = bundle.get();
  return latest;
}

const TVXBundle& TVXBundles::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count())
    throw EVXError(QStringLiteral("Argument out of range"));
  return *fList[static_cast<size_t>(aIndex)];
}

void TVXPatchChain::TryToAssemble(TVXGameBranch aBranch, int32_t aVersionFrom,
                                  const TVXBundles* aFileList) {
  clear();
  fChainType = pcUnknown;
  fVersionFrom = aVersionFrom;
  if (aBranch == gbUnknown) {
    fChainType = pcUnknownVersion;
    return;
  }
  if (aFileList == nullptr) {
    fChainType = pcServerError;
    return;
  }
  const TVXBundle* target = aFileList->FindLatestVersion(aBranch);
  if (target == nullptr) {
    fChainType = pcUnknownVersion;
    return;
  }
  if (target->Version.VersionTo <= fVersionFrom) {
    fChainType = pcNoUpdateNeeded;
    return;
  }
  // Links of the player's branch only, full builds leading from revision 0;
  // an archive offered twice (on the server and in the game folder) is one
  // link, the first offer.
  std::vector<TLink> links;
  std::vector<const TVXBundle*> offers;
  QSet<QString> names;
  for (int i = 0; i < aFileList->Count(); ++i) {
    const TVXBundle& bundle = aFileList->GetItem(i);
    if (bundle.Version.Branch != aBranch || names.contains(bundle.Filename))
      continue;
    names.insert(bundle.Filename);
    links.push_back({bundle.Version.VersionFrom, bundle.Version.VersionTo, bundle.Size});
    offers.push_back(&bundle);
  }
  const std::vector<size_t> way = CheapestWay(links, fVersionFrom, target->Version.VersionTo);
  if (way.empty()) {
    append(target);
    fChainType = pcNeedFullVersion;
    return;
  }
  for (const size_t link : way)
    append(offers[link]);
  fChainType = pcCanPatch;
}

QString TVXPatchChain::TryToAssembleSigned(TVXGameBranch aBranch, int32_t aVersionFrom,
                                           const TVXReleaseDocument& aRelease,
                                           TVXBundles& aFileList) {
  clear();
  fChainType = pcUnknown;
  fVersionFrom = aVersionFrom;
  const TVXReleaseTarget* target = aBranch == gbUnknown ? nullptr : aRelease.TargetOf(aBranch);
  if (target == nullptr) {
    fChainType = pcUnknownVersion;
    return QString();
  }
  if (target->Build <= fVersionFrom) {
    fChainType = pcNoUpdateNeeded;
    return QString();
  }
  // The cheapest way over the patches of the target, by the sizes the
  // signed release gives.
  QHash<QString, const TVXReleaseArchive*> released;
  released.reserve(aRelease.Archives.size());
  for (const TVXReleaseArchive& archive : aRelease.Archives)
    released.insert(archive.Name, &archive);
  std::vector<TLink> links;
  std::vector<const TVXReleaseArchive*> archives;
  const TVXReleaseArchive* full = nullptr;
  for (const QString& name : target->Archives) {
    const TVXReleaseArchive* archive = released.value(name, nullptr);
    const TVXGameVersion version = VersionFromFilename(name);
    if (archive == nullptr || version.Branch != aBranch || version.VersionTo > target->Build)
      continue;
    if (version.VersionFrom == 0) {
      if (version.VersionTo == target->Build)
        full = archive;
      continue;
    }
    if (version.VersionFrom < version.VersionTo) {
      links.push_back({version.VersionFrom, version.VersionTo, archive->Size});
      archives.push_back(archive);
    }
  }
  QList<const TVXReleaseArchive*> way;
  for (const size_t link : CheapestWay(links, fVersionFrom, target->Build))
    way.append(archives[link]);
  const TVXGameVersion build{0, target->Build, aBranch};
  QHash<QString, const TVXBundle*> offered;
  for (int i = aFileList.Count() - 1; i >= 0; --i)
    offered.insert(aFileList.GetItem(i).Filename, &aFileList.GetItem(i));
  if (way.isEmpty()) {
    // No patch path from here: the player needs the full build, which is
    // named, never fetched, so the list need not offer it.
    const QString name = full != nullptr ? full->Name : build.GetVersionString();
    const TVXBundle* bundle = offered.value(name, nullptr);
    append(bundle != nullptr ? bundle : aFileList.AppendNamed(name, full ? full->Size : 0));
    fChainType = pcNeedFullVersion;
    return QString();
  }
  for (const TVXReleaseArchive* link : way) {
    const TVXBundle* bundle = offered.value(link->Name, nullptr);
    if (bundle == nullptr) {
      Block();
      return QStringLiteral("the server does not offer release %1, which the signed release "
                            "names (\"%2\" is missing)")
          .arg(build.GetVersionString(), link->Name);
    }
    append(bundle);
  }
  fChainType = pcCanPatch;
  return QString();
}

void TVXPatchChain::Block() {
  clear();
  fChainType = pcBlocked;
}

void TVXPatchChain::FromStore() {
  clear();
  fChainType = pcFromStore;
}

qint64 TVXPatchChain::TotalSize() const {
  qint64 size = 0;
  for (const TVXBundle* bundle : *this)
    size += bundle->Size;
  return size;
}

QString TVXPatchChain::GetChainAsString() const {
  QStringList lines;
  for (const TVXBundle* bundle : *this)
    lines.append(QStringLiteral("%1 -> %2 (%3)")
                     .arg(bundle->Version.VersionFrom)
                     .arg(bundle->Version.VersionTo)
                     .arg(SizeToText(bundle->Size)));
  return lines.join(QStringLiteral("\r\n"));
}
