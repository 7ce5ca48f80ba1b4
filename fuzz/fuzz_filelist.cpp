// The server's file list: its body as the REST client hands it over, loaded
// into the bundle list, then a chain planned from it as after a version check.
#include "FuzzSupport.h"
#include "VX_Bundles.h"
#include "VX_Error.h"

#include <array>

namespace {

// What a completed planning promises about its chain.
void ChainCheck(const TVXPatchChain& aChain, const TVXBundles& aList, TVXGameBranch aBranch,
                int32_t aFrom) {
  const TVXBundle* latest = aList.FindLatestVersion(aBranch);
  switch (aChain.ChainType()) {
  case pcCanPatch:
    FuzzCheck(!aChain.isEmpty() && latest != nullptr, QStringLiteral("empty chain can patch"));
    FuzzCheck(aChain.first()->Version.VersionFrom == aFrom, QStringLiteral("chain start"));
    for (int i = 1; i < aChain.Count(); ++i)
      FuzzCheck(aChain.at(i)->Version.VersionFrom == aChain.at(i - 1)->Version.VersionTo,
                QStringLiteral("chain link %1").arg(i));
    FuzzCheck(aChain.last()->Version.VersionTo == latest->Version.VersionTo,
              QStringLiteral("chain end"));
    FuzzCheck(aChain.Count() <= aList.Count(), QStringLiteral("chain repeats a bundle"));
    break;
  case pcNeedFullVersion:
    FuzzCheck(aChain.Count() == 1 && aChain.first() == latest, QStringLiteral("full version"));
    break;
  case pcNoUpdateNeeded:
  case pcUnknownVersion:
    FuzzCheck(aChain.isEmpty(), QStringLiteral("chain of a plan without patches"));
    break;
  default:
    FuzzFail(QStringLiteral("planning did not complete"));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  TVXBundles list;
  try {
    list.LoadFromJsonString(QString::fromUtf8(FuzzBytes(aData, aSize)));
  } catch (const EVXError&) {
    // Refused; what was loaded before the error is still planned over below.
  }
  TVXPatchChain chain;
  std::array<int32_t, 3> froms = {0, 100, -1};
  if (list.Count() > 0)
    froms[2] = list.FindLatestVersion(gbStable) != nullptr ? 1 : 2;
  for (const TVXGameBranch branch : {gbStable, gbUnstable, gbUnknown})
    for (const int32_t from : froms) {
      chain.TryToAssemble(branch, from, &list);
      if (branch != gbUnknown)
        ChainCheck(chain, list, branch, from);
      (void)chain.GetChainAsString();
    }
  return 0;
}
