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

#include <cmath>
#include <limits>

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
  QStringList leftOut;
  std::vector<std::unique_ptr<TVXBundle>> kept;
  for (auto& bundle : fList) {
    const QString where = bundle->Location == blLocal ? QStringLiteral("local archive")
                                                      : QStringLiteral("server archive");
    const TVXReleaseArchive* listed = aRelease.Find(bundle->Filename);
    if (listed == nullptr) {
      leftOut.append(QStringLiteral("Left out %1 \"%2\": the signed release does not list it")
                         .arg(where, bundle->Filename));
    } else if (listed->Size != bundle->Size) {
      leftOut.append(QStringLiteral("Left out %1 \"%2\": %3 bytes, the signed release lists %4")
                         .arg(where, bundle->Filename)
                         .arg(bundle->Size)
                         .arg(listed->Size));
    } else {
      bundle->Sha256 = listed->Sha256;
      kept.push_back(std::move(bundle));
    }
  }
  fList = std::move(kept);
  return leftOut;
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
  AppendLinksFrom(*aFileList, fVersionFrom);
  if (isEmpty() || last()->Version.VersionTo != target->Version.VersionTo) {
    clear();
    append(target);
    fChainType = pcNeedFullVersion;
    return;
  }
  fChainType = pcCanPatch;
}

// Greedy: at each revision the first bundle that starts there is taken, with
// no going back, and the search goes on past the target as long as links lead
// on. Branch and location do not matter. A first match already in the chain
// ends the search, so links that lead back to an earlier revision cannot loop.
// The first bundle of each start is found once, so long lists plan in linear time.
void TVXPatchChain::AppendLinksFrom(const TVXBundles& aFileList, int32_t aVersion) {
  QHash<int32_t, const TVXBundle*> firstFrom;
  for (int i = aFileList.Count() - 1; i >= 0; --i)
    firstFrom.insert(aFileList.GetItem(i).Version.VersionFrom, &aFileList.GetItem(i));
  QSet<const TVXBundle*> taken;
  for (;;) {
    const TVXBundle* next = firstFrom.value(aVersion, nullptr);
    if (next == nullptr || taken.contains(next))
      return;
    taken.insert(next);
    append(next);
    aVersion = next->Version.VersionTo;
  }
}

void TVXPatchChain::Block() {
  clear();
  fChainType = pcBlocked;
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
