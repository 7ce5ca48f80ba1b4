#pragma once
// The catalogue of archives the updater could use (server entries and zip files
// in the game folder), and the plan of patches from the installed revision to
// the newest one of its branch.
#include "VX_GameVersion.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class QJsonObject;
struct TVXReleaseDocument;

// The largest server file list taken, in bytes of its text and in entries.
constexpr qsizetype kVXFileListSizeMax = 16 * 1048576;
constexpr qsizetype kVXFileListEntriesMax = 100000;

enum TVXBundleLocation : uint8_t { blServer, blLocal };

// One full build or patch archive. A plain bundle is blank (blServer, empty
// texts, Size 0, empty version); the patch maker fills one itself.
class TVXBundle {
public:
  // An entry of the server's file list: "name", "size" and "url"; what is
  // missing or unusable gives empty text or 0.
  static TVXBundle CreateFromJson(const QJsonObject& aJson);
  // A zip file in the game folder; raises when the file does not exist.
  static TVXBundle CreateFromLocalFile(const QString& aFilename);

  TVXBundleLocation Location = blServer;
  QString Filename;
  int64_t Size = 0;       // bytes; 64-bit, as archives may pass 2 GiB
  QString Url2;           // download URL, or the full path of a local file
  TVXGameVersion Version; // read from Filename without its extension
  QByteArray Sha256;      // from the signed release; empty where releases are not checked
};

// Owns its bundles, in the order they were added: server ones first, then
// local ones. Where bundles tie, the earlier one wins.
class TVXBundles {
public:
  TVXBundles() = default;
  TVXBundles(const TVXBundles&) = delete;
  TVXBundles& operator=(const TVXBundles&) = delete;

  int Count() const { return static_cast<int>(fList.size()); }

  // Replaces the content with the bundles of the server's JSON array. Raises
  // when the body is not a JSON array or exceeds the limits above, 64 levels of
  // nesting or a million values (leaving the list empty), or when an element
  // is not an object or has a name or URL of more than 4096 characters
  // (keeping the bundles before it). Every bundle taken from the list before
  // is freed.
  void LoadFromJsonString(const QString& aJson);
  // Adds every "*.zip" file (any letter case) directly in the folder aPath.
  void AppendFromLocal(const QString& aPath);
  // Keeps only the bundles aRelease lists under their name with their size,
  // each taking its SHA-256 from there; returns one line per bundle left out,
  // saying why, the first few by name and the rest in one line.
  QStringList KeepReleased(const TVXReleaseDocument& aRelease);
  // Adds a bundle known by its name and size only, with no URL: a full build
  // the signed release names, which the launcher names but never fetches.
  const TVXBundle* AppendNamed(const QString& aName, int64_t aSize);
  // The first bundle of aBranch with the highest VersionTo, full build or
  // patch alike; nullptr when the branch has none. Still owned by the list.
  const TVXBundle* FindLatestVersion(TVXGameBranch aBranch) const;

private:
  friend class TVXPatchChain;
  const TVXBundle& GetItem(int aIndex) const;

  std::vector<std::unique_ptr<TVXBundle>> fList;
};

// Outcome of a planning.
enum TVXPatchChainType : uint8_t {
  pcNoUpdateNeeded,  // installed revision is the newest of its branch, or newer
  pcCanPatch,        // the chain leads from the installed revision to the newest
  pcNeedFullVersion, // the chain holds only the newest bundle of the branch
  pcUnknownVersion,  // unknown installed branch, or no bundle of that branch
  pcServerError,     // no file list available
  pcBlocked,         // the release failed its signature checks: nothing is offered
  pcFromStore,       // the content store brings the newest build (TVXLauncher::StoreWay)
  pcUnknown          // planning under way
};

// The planned bundles in the order they are applied. The bundles belong to the
// list they were planned from, which must not be reloaded while this is read.
class TVXPatchChain : public QList<const TVXBundle*> {
public:
  // Plans anew; aFileList is nullptr when the file list could not be fetched.
  // The target is the newest bundle of aBranch; the links are bundles of
  // aBranch (a full build leads from revision 0). Where several ways lead
  // there, the one of the smallest total size is taken (see VX_Bundles.cpp).
  void TryToAssemble(TVXGameBranch aBranch, int32_t aVersionFrom, const TVXBundles* aFileList);
  // Plans anew from a signed release: the target is aRelease's newest build
  // of aBranch, the links are the patches its target names (never of another
  // branch), the cheapest way by the sizes the release gives, each taken from
  // aFileList (filtered by KeepReleased) for its URL. When aFileList lacks a
  // link the plan needs, the chain is pcBlocked and the reason (completing
  // "Updates are blocked: ") is returned; otherwise the empty text.
  QString TryToAssembleSigned(TVXGameBranch aBranch, int32_t aVersionFrom,
                              const TVXReleaseDocument& aRelease, TVXBundles& aFileList);
  // Empties the chain: updates are blocked.
  void Block();
  // Empties the chain: the content store's way is taken instead.
  void FromStore();
  TVXPatchChainType ChainType() const { return fChainType; }
  int Count() const { return static_cast<int>(size()); }
  // One line "from -> to (size)" per bundle, joined with CR LF.
  QString GetChainAsString() const;
  // What the chain downloads: its archives' sizes together.
  qint64 TotalSize() const;

private:
  int32_t fVersionFrom = 0;
  TVXPatchChainType fChainType = pcNoUpdateNeeded;
};
